// Every program against bad input, run as the real program: files that cannot
// be opened, read or written, short and odd-length files, standard input that
// ends early, bad integer answers, long names, blanks around names and blank
// answers; outputs that are an input or a standard stream, file-size limits,
// CR LF line ends, NUL bytes in answers, standard output that cannot be
// written, WAV and FLAC inputs. For each case: the exit status, standard error (one clear line
// naming the file or the answer and the cause on a failure, empty otherwise)
// and exactly what the output file holds afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::fixture;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

enum class Slot { Input, Output, Integer };

struct Question {
    const char* prompt;
    Slot slot;
};

struct Program {
    const char* name;
    std::vector<Question> questions;
    // Contents of a good file for each input question (by question index),
    // cut from the fixtures: enough for several blocks of output.
    std::vector<std::string> (*goodFiles)();
};

std::string head(const char* name, size_t bytes) { return readFile(fixture(name)).substr(0, bytes); }

const Program kPrograms[] = {
    {"sigcompare",
     {{"Reference signal file name: ", Slot::Input}, {"Test signal file name: ", Slot::Input}},
     [] { return std::vector<std::string>{head("speech.raw", 4096), head("speech.pf0.raw", 4096)}; }},
    {"cwcompare",
     {{"Reference codewords file name: ", Slot::Input}, {"Test codewords file name: ", Slot::Input}},
     [] { return std::vector<std::string>{head("speech.cw", 2048), head("random.cw", 2048)}; }},
    {"cwdecode",
     {{"Input codeword file name: ", Slot::Input},
      {"Output signal file name: ", Slot::Output},
      {"Include adaptive postfilter (0/1): ", Slot::Integer}},
     [] { return std::vector<std::string>{head("speech.cw", 1024), "", ""}; }},
    {"wsnrmeter",
     {{"Input signal file name: ", Slot::Input}, {"Input codeword file name: ", Slot::Input}},
     [] { return std::vector<std::string>{head("speech.raw", 5120), head("speech.cw", 1024)}; }},
    {"cwencode",
     {{"Input signal file name: ", Slot::Input}, {"Output codeword file name: ", Slot::Output}},
     [] { return std::vector<std::string>{head("speech.raw", 8192), ""}; }},
};

const std::string kOldContents = "an output file from an earlier run\n";

// File contents compared without dumping kilobytes of binary: the sizes and
// the first differing byte.
void expectSameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return;
    size_t first = 0;
    while (first < actual.size() && first < expected.size() && actual[first] == expected[first]) ++first;
    ADD_FAILURE() << "file holds " << actual.size() << " bytes, expected " << expected.size()
                  << "; first difference at byte " << first;
}

std::string fileName(size_t question) { return "file" + std::to_string(question) + ".dat"; }

long fileQuestions(const Program& p) {
    return std::count_if(p.questions.begin(), p.questions.end(), [](const Question& q) { return q.slot != Slot::Integer; });
}

bool hasOutput(const Program& p) {
    return std::any_of(p.questions.begin(), p.questions.end(), [](const Question& q) { return q.slot == Slot::Output; });
}

size_t outputQuestion(const Program& p) {
    for (size_t i = 0; i < p.questions.size(); ++i)
        if (p.questions[i].slot == Slot::Output) return i;
    return p.questions.size();
}

std::string prompts(const Program& p, size_t count) {
    std::string s;
    for (size_t i = 0; i < count && i < p.questions.size(); ++i) s += std::string(p.questions[i].prompt) + "\n";
    return s;
}
std::string allPrompts(const Program& p) { return prompts(p, p.questions.size()); }

// The prompt without its closing blank, as messages quote it.
std::string promptText(const Question& q) {
    std::string s = q.prompt;
    return s.substr(0, s.size() - 1);
}

// A folder with the program's good input files and, if asked, an output file
// from an earlier run.
struct Scene {
    const Program& program;
    TempDir dir;

    explicit Scene(const Program& p, bool oldOutput = false) : program(p) {
        std::vector<std::string> files = p.goodFiles();
        for (size_t i = 0; i < p.questions.size(); ++i)
            if (p.questions[i].slot == Slot::Input) writeFile(dir / fileName(i), files[i]);
        if (oldOutput && hasOutput(p)) writeFile(dir / fileName(outputQuestion(p)), kOldContents);
    }

    // The good answers: the file names, 0 to the postfilter question.
    std::vector<std::string> answers() const {
        std::vector<std::string> a;
        for (size_t i = 0; i < program.questions.size(); ++i)
            a.push_back(program.questions[i].slot == Slot::Integer ? "0" : fileName(i));
        return a;
    }

    RunResult run(const std::vector<std::string>& answerLines, const std::vector<std::string>& args = {}) const {
        std::string input;
        for (const std::string& line : answerLines) input += line + "\n";
        return runRaw(input, args);
    }
    RunResult runRaw(const std::string& input, const std::vector<std::string>& args = {}) const {
        return testsupport::runProgram(program.name, input, args, dir.path());
    }

    fs::path output() const { return dir / fileName(outputQuestion(program)); }
    // The output file's contents, or "<none>" when it does not exist.
    std::string outputContents() const {
        if (!hasOutput(program)) return "";
        return fs::exists(output()) ? readFile(output()) : "<none>";
    }
};

// The run with good answers, for comparing other runs with.
struct Reference {
    RunResult result;
    std::string output;
};
Reference goodRun(const Program& p) {
    Scene scene(p);
    Reference r{scene.run(scene.answers()), ""};
    r.output = scene.outputContents();
    EXPECT_EQ(r.result.exitStatus, 0) << p.name << ": " << r.result.err;
    EXPECT_EQ(r.result.err, "") << p.name;
    if (hasOutput(p)) {
        EXPECT_GT(r.output.size(), 0u) << p.name << ": the good run writes at least one block";
    }
    return r;
}

// A run that must do exactly what the good run did; the dialogue of the
// block-file layer, if any, comes between the prompts and the results.
void expectSameRun(const RunResult& result, const std::string& output, const Program& p, const Reference& reference,
                   const std::string& dialogue = "") {
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::string expected = reference.result.out;
    expected.insert(allPrompts(p).size(), dialogue);
    EXPECT_EQ(result.out, expected);
    expectSameBytes(output, reference.output);
}

// A failure: status 1, the prompts and nothing else on standard output, one
// line on standard error starting with the program name and mentioning every
// given text (the file or the answer, and the cause).
void expectFailure(const RunResult& result, const Program& p, const std::string& out,
                   const std::vector<std::string>& mentions) {
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, out);
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_EQ(result.err.rfind(std::string(p.name) + ": ", 0), 0u) << result.err;
    for (const std::string& m : mentions) EXPECT_NE(result.err.find(m), std::string::npos) << result.err << "  lacks: " << m;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

bool runningAsRoot() { return geteuid() == 0; }

}  // namespace

namespace {

// An input that cannot be opened or read ends the run before any block is
// written; an output file is then left as it was. `permissionCases` selects
// the cases that only a non-root user can meet.
void checkInputsThatCannotBeRead(bool permissionCases) {
    struct Bad {
        const char* what;
        std::string name;
        const char* cause;
        bool needsNonRoot;
    };
    const Bad bads[] = {
        {"missing file", "missing.dat", "No such file or directory", false},
        {"file in a missing folder", "nofolder/x.dat", "No such file or directory", false},
        {"directory", "folder", "Is a directory", false},
        {"tab before the name is part of it", "\tfile0.dat", "No such file or directory", false},
        {"unreadable file", "locked.dat", "Permission denied", true},
    };
    for (const Program& p : kPrograms) {
        for (size_t q = 0; q < p.questions.size(); ++q) {
            if (p.questions[q].slot != Slot::Input) continue;
            for (const Bad& bad : bads) {
                if (bad.needsNonRoot != permissionCases) continue;
                SCOPED_TRACE(std::string(p.name) + ", question " + std::to_string(q) + ": " + bad.what);
                Scene scene(p, true);
                fs::create_directory(scene.dir / "folder");
                writeFile(scene.dir / "locked.dat", readFile(scene.dir / fileName(q)));
                fs::permissions(scene.dir / "locked.dat", fs::perms::none);
                std::vector<std::string> answers = scene.answers();
                answers[q] = bad.name;
                RunResult result = scene.run(answers);
                expectFailure(result, p, allPrompts(p), {quoted(bad.name), bad.cause});
                EXPECT_EQ(scene.outputContents(), hasOutput(p) ? kOldContents : "");
            }
        }
    }
}

void checkOutputsThatCannotBeCreated(bool permissionCases) {
    struct Bad {
        const char* what;
        std::string name;
        const char* cause;
        bool needsNonRoot;
    };
    const Bad bads[] = {
        {"directory", "folder", "Is a directory", false},
        {"file in a missing folder", "nofolder/out.dat", "No such file or directory", false},
        {"read-only file", "readonly.dat", "Permission denied", true},
        {"file in a read-only folder", "lockedfolder/out.dat", "Permission denied", true},
    };
    for (const Program& p : kPrograms) {
        if (!hasOutput(p)) continue;
        for (const Bad& bad : bads) {
            if (bad.needsNonRoot != permissionCases) continue;
            SCOPED_TRACE(std::string(p.name) + ": " + bad.what);
            Scene scene(p);
            fs::create_directory(scene.dir / "folder");
            fs::create_directory(scene.dir / "lockedfolder");
            fs::permissions(scene.dir / "lockedfolder", fs::perms::owner_read | fs::perms::owner_exec);
            writeFile(scene.dir / "readonly.dat", kOldContents);
            fs::permissions(scene.dir / "readonly.dat", fs::perms::owner_read);
            std::vector<std::string> answers = scene.answers();
            answers[outputQuestion(p)] = bad.name;
            expectFailure(scene.run(answers), p, allPrompts(p), {quoted(bad.name), bad.cause});
            EXPECT_EQ(readFile(scene.dir / "readonly.dat"), kOldContents);
            EXPECT_TRUE(fs::is_empty(scene.dir / "folder"));
        }
    }
}

}  // namespace

TEST(BadInput, InputFilesThatCannotBeRead) { checkInputsThatCannotBeRead(false); }

TEST(BadInput, UnreadableInputFiles) {
    if (runningAsRoot()) GTEST_SKIP() << "needs a non-root user: permissions do not apply to root";
    checkInputsThatCannotBeRead(true);
}

TEST(BadInput, OutputFilesThatCannotBeCreated) { checkOutputsThatCannotBeCreated(false); }

TEST(BadInput, OutputFilesWithoutWritePermission) {
    if (runningAsRoot()) GTEST_SKIP() << "needs a non-root user: permissions do not apply to root";
    checkOutputsThatCannotBeCreated(true);
}

// /dev/full accepts the open and fails the first block written; a run that
// writes no complete block succeeds.
TEST(BadInput, FullDeviceAsOutput) {
    for (const Program& p : kPrograms) {
        if (!hasOutput(p)) continue;
        SCOPED_TRACE(p.name);
        Scene scene(p);
        std::vector<std::string> answers = scene.answers();
        answers[outputQuestion(p)] = "/dev/full";
        expectFailure(scene.run(answers), p, allPrompts(p), {quoted("/dev/full"), "No space left on device"});

        writeFile(scene.dir / fileName(0), readFile(scene.dir / fileName(0)).substr(0, 511));
        RunResult nothingWritten = scene.run(answers);
        EXPECT_EQ(nothingWritten.exitStatus, 0);
        EXPECT_EQ(nothingWritten.err, "");
        EXPECT_EQ(nothingWritten.out, allPrompts(p));
    }
}

// A write that fails in the middle of a block (here: at a file size limit of
// 1300 bytes) keeps the complete blocks written before it and nothing else.
TEST(BadInput, FailedWriteKeepsTheEarlierCompleteBlocks) {
    for (const Program& p : kPrograms) {
        if (!hasOutput(p)) continue;
        SCOPED_TRACE(p.name);
        const Reference reference = goodRun(p);
        ASSERT_GE(reference.output.size(), 1536u) << "the good run must write at least three blocks";
        Scene scene(p, true);

        // The limit and the ignored signal are inherited by the program.
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limited = saved;
        limited.rlim_cur = 1300;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        sighandler_t savedHandler = signal(SIGXFSZ, SIG_IGN);
        RunResult result = scene.run(scene.answers());
        signal(SIGXFSZ, savedHandler);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

        expectFailure(result, p, allPrompts(p), {quoted(fileName(outputQuestion(p))), "File too large"});
        expectSameBytes(scene.outputContents(), reference.output.substr(0, 1024));
    }
}

// Only whole 512-byte blocks count: a file of 1, 511 or 513 bytes gives
// exactly the run of the same file cut to its last whole block, and an empty
// file gives the results of no data. An output file from an earlier run
// stays as it was when no complete block is written.
TEST(BadInput, EmptyShortAndOddLengthFiles) {
    const std::string noBlocks = "  SEG256  GLOB    MIN256  MIN128  MIN64   MIN32   MIN16   MIN8    MIN4  \n"
                                 "    .00     .00  200.00  200.00  200.00  200.00  200.00  200.00  200.00\n"
                                 " Min. segment:       0       0       0       0       0       0       0\n";
    const std::vector<std::pair<std::string, std::string>> emptyResults = {
        {"sigcompare", "\n" + noBlocks + "\nActive segments :          0\nTotal segments  :          0\n"},
        {"cwcompare", "          0 codewords compared\n          0 different codewords found\n"},
        {"cwdecode", ""},
        {"wsnrmeter", "          0 segments above threshold, WSNR =    0.000000E+00\n"},
        {"cwencode", ""},
    };
    for (const Program& p : kPrograms) {
        const std::string emptyResult =
            std::find_if(emptyResults.begin(), emptyResults.end(), [&](const auto& e) { return e.first == p.name; })
                ->second;
        for (size_t q = 0; q < p.questions.size(); ++q) {
            if (p.questions[q].slot != Slot::Input) continue;
            for (size_t size : {size_t{0}, size_t{1}, size_t{511}, size_t{512}, size_t{513}}) {
                SCOPED_TRACE(std::string(p.name) + ", question " + std::to_string(q) + ": " + std::to_string(size) +
                             " bytes");
                Scene shortScene(p, true);
                Scene cutScene(p, true);
                const std::string good = readFile(shortScene.dir / fileName(q));
                ASSERT_GE(good.size(), 1024u);
                writeFile(shortScene.dir / fileName(q), good.substr(0, size));
                writeFile(cutScene.dir / fileName(q), good.substr(0, size / 512 * 512));
                RunResult shortRun = shortScene.run(shortScene.answers());
                RunResult cutRun = cutScene.run(cutScene.answers());
                EXPECT_EQ(shortRun.exitStatus, 0) << shortRun.err;
                EXPECT_EQ(shortRun.err, "");
                EXPECT_EQ(shortRun.out, cutRun.out);
                expectSameBytes(shortScene.outputContents(), cutScene.outputContents());
                if (size < 512) {
                    EXPECT_EQ(shortRun.out, allPrompts(p) + emptyResult);
                    if (hasOutput(p)) expectSameBytes(shortScene.outputContents(), kOldContents);
                }
            }
        }
    }
}

// Standard input that ends before an answer: the prompts so far, one message
// naming the question, status 1, no output file touched. A last answer
// without its line feed still counts.
TEST(BadInput, InputEndsBeforeEachAnswer) {
    for (const Program& p : kPrograms) {
        const Reference reference = goodRun(p);
        for (size_t given = 0; given < p.questions.size(); ++given) {
            SCOPED_TRACE(std::string(p.name) + ": " + std::to_string(given) + " answers");
            Scene scene(p, true);
            std::vector<std::string> answers = scene.answers();
            answers.resize(given);
            expectFailure(scene.run(answers), p, prompts(p, given + 1),
                          {quoted(promptText(p.questions[given])), "end of input"});
            EXPECT_EQ(scene.outputContents(), hasOutput(p) ? kOldContents : "");
        }
        {
            SCOPED_TRACE(std::string(p.name) + ": last answer without a line feed");
            Scene scene(p);
            std::string input;
            for (const std::string& a : scene.answers()) input += a + "\n";
            input.pop_back();
            RunResult result = scene.runRaw(input);
            expectSameRun(result, scene.outputContents(), p, reference);
        }
        // A blank file name and no argument: the layer asks "UNIT 10x? " and
        // the input ends there.
        for (size_t q = 0; q < p.questions.size(); ++q) {
            if (p.questions[q].slot == Slot::Integer) continue;
            SCOPED_TRACE(std::string(p.name) + ": input ends at the unit prompt for question " + std::to_string(q));
            Scene scene(p, true);
            std::vector<std::string> answers = scene.answers();
            answers[q] = "   ";
            const std::string unit = q == 0 ? "101" : "102";
            const std::string dialogue = "File name missing or blank - please enter file name\nUNIT " + unit + "? \n";
            // The files before this one are opened (and an input before an
            // output), nothing is written.
            expectFailure(scene.run(answers), p, allPrompts(p) + dialogue, {"unit " + unit, "end of input"});
            EXPECT_EQ(scene.outputContents(), hasOutput(p) ? kOldContents : "");
        }
    }
}

// The postfilter answer: an integer in free format; anything else, or a value
// outside 32 bits, is a failure before any file is opened.
TEST(BadInput, PostfilterAnswer) {
    const Program& decoder = kPrograms[2];
    ASSERT_STREQ(decoder.name, "cwdecode");
    const std::string withoutFilter = head("speech.pf0.raw", 5120);
    const std::string withFilter = head("speech.pf1.raw", 5120);

    struct Good {
        std::string answer;
        bool filtered;
    };
    const Good goods[] = {
        {"1", true},           {" 1", true},           {"+1", true},          {"01", true},
        {"1 2", true},         {"1,0", true},          {"1/", true},          {"\n  \n1", true},
        {"0", false},          {"2", false},           {"-1", false},         {"2147483647", false},
        {"-2147483648", false}, {"-0", false},
    };
    for (const Good& g : goods) {
        SCOPED_TRACE("answer " + g.answer);
        Scene scene(decoder);
        RunResult result = scene.run({fileName(0), fileName(1), g.answer});
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, allPrompts(decoder));
        expectSameBytes(scene.outputContents(), g.filtered ? withFilter : withoutFilter);
    }

    struct Bad {
        std::string answer;
        const char* cause;
    };
    const Bad bads[] = {
        {"abc", "not an integer"},
        {"1.5", "not an integer"},
        {"1x", "not an integer"},
        {"-", "not an integer"},
        {"+", "not an integer"},
        {"x1", "not an integer"},
        {"\t1", "not an integer"},
        {"2147483648", "outside the 32-bit integer range"},
        {"-2147483649", "outside the 32-bit integer range"},
        {"99999999999999999999999", "outside the 32-bit integer range"},
    };
    for (const Bad& b : bads) {
        for (bool oldOutput : {false, true}) {
            SCOPED_TRACE("answer " + b.answer + (oldOutput ? ", output exists" : ""));
            Scene scene(decoder, oldOutput);
            expectFailure(scene.run({fileName(0), fileName(1), b.answer}), decoder, allPrompts(decoder),
                          {quoted(b.answer), quoted(promptText(decoder.questions[2])), b.cause});
            EXPECT_EQ(scene.outputContents(), oldOutput ? kOldContents : "<none>");
        }
    }
}

// A name is the first 80 characters of the answer (or of the command-line
// argument), blanks around them removed.
TEST(BadInput, LongNamesAreCutTo80Characters) {
    const std::string name80 = std::string(76, 'n') + ".dat";
    const std::string name79 = std::string(75, 'm') + ".dat";
    struct Case {
        const char* what;
        std::string file;    // the name the file has
        std::string answer;  // what is answered (or given as the argument)
    };
    const Case cases[] = {
        {"exactly 80 characters", name80, name80},
        {"81 characters", name80, name80 + "x"},
        {"200 characters", name80, name80 + std::string(120, 'y')},
        {"79 characters, a blank as the 80th, then more", name79, name79 + " tail"},
        {"80 characters after leading blanks are cut first", std::string(74, 'k') + ".dat",
         "  " + std::string(74, 'k') + ".datZZZ"},
    };
    for (const Program& p : kPrograms) {
        const Reference reference = goodRun(p);
        for (size_t q = 0; q < p.questions.size(); ++q) {
            if (p.questions[q].slot == Slot::Integer) continue;
            for (const Case& c : cases) {
                for (bool asArgument : {false, true}) {
                    SCOPED_TRACE(std::string(p.name) + ", question " + std::to_string(q) + ": " + c.what +
                                 (asArgument ? ", as argument" : ""));
                    Scene scene(p);
                    const bool output = p.questions[q].slot == Slot::Output;
                    if (!output) fs::rename(scene.dir / fileName(q), scene.dir / c.file);
                    std::vector<std::string> answers = scene.answers();
                    std::vector<std::string> args;
                    answers[q] = asArgument ? "" : c.answer;
                    if (asArgument) args.push_back(c.answer);
                    RunResult result = scene.run(answers, args);
                    EXPECT_EQ(result.exitStatus, 0) << result.err;
                    EXPECT_EQ(result.err, "");
                    EXPECT_EQ(result.out, reference.result.out);
                    if (output) {
                        ASSERT_TRUE(fs::exists(scene.dir / c.file)) << "no file under the cut name";
                        expectSameBytes(readFile(scene.dir / c.file), reference.output);
                        EXPECT_EQ(std::distance(fs::directory_iterator(scene.dir.path()), fs::directory_iterator()),
                                  fileQuestions(p))
                            << "a file under another name was created";
                    } else {
                        expectSameBytes(scene.outputContents(), reference.output);
                    }
                }
            }
        }
    }
}

// Blanks around a name are not part of it; a blank answer takes the next
// command-line argument, else the layer asks "UNIT 10x? " until it gets a
// name.
TEST(BadInput, BlanksAroundNamesAndBlankAnswers) {
    const std::string missing = "File name missing or blank - please enter file name\n";
    for (const Program& p : kPrograms) {
        const Reference reference = goodRun(p);
        const std::vector<size_t> fileQuestions = [&] {
            std::vector<size_t> v;
            for (size_t q = 0; q < p.questions.size(); ++q)
                if (p.questions[q].slot != Slot::Integer) v.push_back(q);
            return v;
        }();
        for (size_t q : fileQuestions) {
            const std::string unit = "UNIT " + std::string(q == 0 ? "101" : "102") + "? \n";
            struct Case {
                std::string what;
                std::string answer;
                std::vector<std::string> args;
                std::string followingLines;  // answers to the unit prompt
                std::string dialogue;        // what the layer writes
            };
            const Case cases[] = {
                {"blanks around the name", "   " + fileName(q) + "   ", {}, "", ""},
                {"empty answer, name from the argument", "", {fileName(q)}, "", ""},
                {"blank answer, argument with blanks around it", "    ", {"  " + fileName(q) + " "}, "", ""},
                {"empty answer, no argument", "", {}, fileName(q) + "\n", missing + unit},
                {"blank answer, blank argument", "  ", {"   "}, fileName(q) + "\n", missing + unit},
                {"blank answer, then blank lines at the unit prompt", " ", {}, "\n   \n " + fileName(q) + " \n",
                 missing + unit + unit + unit},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(p.name) + ", question " + std::to_string(q) + ": " + c.what);
                Scene scene(p);
                std::vector<std::string> answers = scene.answers();
                answers[q] = c.answer;
                std::string input;
                for (const std::string& a : answers) input += a + "\n";
                RunResult result = scene.runRaw(input + c.followingLines, c.args);
                expectSameRun(result, scene.outputContents(), p, reference, c.dialogue);
            }
        }
        {
            // Every file answer blank: the arguments are taken in order.
            SCOPED_TRACE(std::string(p.name) + ": all names from the arguments");
            Scene scene(p);
            std::vector<std::string> answers = scene.answers();
            std::vector<std::string> args;
            for (size_t q : fileQuestions) {
                args.push_back(answers[q]);
                answers[q] = "";
            }
            RunResult result = scene.run(answers, args);
            expectSameRun(result, scene.outputContents(), p, reference);
        }
    }
}

// A codeword outside 0..1023 stops the codec programs with "Illegal codeword
// encountered" and status 0; cwdecode's output keeps the complete blocks
// decoded before it and nothing else (an earlier file stays as it was when
// there are none).
TEST(BadInput, IllegalCodewords) {
    const std::string codewords = head("speech.cw", 1024);
    const std::string decoded = head("speech.pf0.raw", 5120);
    struct Case {
        size_t position;  // counted from 1
        int16_t value;
    };
    const Case cases[] = {{1, 1024}, {10, -1}, {52, 32767}, {60, -32768}, {200, 2000}, {512, 1024}};
    for (const Program& p : kPrograms) {
        if (std::string(p.name) != "cwdecode" && std::string(p.name) != "wsnrmeter") continue;
        const size_t codewordQuestion = std::string(p.name) == "cwdecode" ? 0 : 1;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ": " + std::to_string(c.value) + " as codeword " +
                         std::to_string(c.position));
            Scene scene(p, true);
            std::string bad = codewords;
            bad[2 * (c.position - 1)] = static_cast<char>(static_cast<uint16_t>(c.value) & 0xFF);
            bad[2 * (c.position - 1) + 1] = static_cast<char>(static_cast<uint16_t>(c.value) >> 8);
            writeFile(scene.dir / fileName(codewordQuestion), bad);
            RunResult result = scene.run(scene.answers());
            EXPECT_EQ(result.exitStatus, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.out, allPrompts(p) + "Illegal codeword encountered\n");
            if (hasOutput(p)) {
                const size_t blocks = (c.position - 1) * 5 / 256;
                expectSameBytes(scene.outputContents(), blocks == 0 ? kOldContents : decoded.substr(0, blocks * 512));
            }
        }
    }
}

namespace {

// Every file in the folder with its contents, to show that a run created,
// removed or changed nothing.
std::vector<std::pair<std::string, std::string>> folderContents(const fs::path& dir) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const fs::path relative = fs::relative(entry.path(), dir);
        if (entry.is_symlink())
            files.emplace_back(relative.string(), "-> " + fs::read_symlink(entry.path()).string());
        else if (entry.is_regular_file())
            files.emplace_back(relative.string(), readFile(entry.path()));
        else
            files.emplace_back(relative.string(), "<folder>");
    }
    std::sort(files.begin(), files.end());
    return files;
}

const Program& programNamed(const std::string& name) {
    for (const Program& p : kPrograms)
        if (name == p.name) return p;
    throw std::runtime_error("no program " + name);
}

// A shell command run in `dir`, for runs whose standard streams are files or
// devices; standard error is collected outside the folder.
struct ShellRun {
    int exitStatus;
    std::string err;
};
ShellRun runShell(const std::string& command, const fs::path& dir) {
    TempDir errDir;
    const std::string script = "cd '" + dir.string() + "' && { " + command + " ; } 2>'" +
                               (errDir / "err").string() + "'";
    const int status = std::system(script.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readFile(errDir / "err")};
}

std::string program(const std::string& name) { return "'" + testsupport::programPath(name) + "'"; }

}  // namespace

// An output that is the input, however it is named, or that is one of the
// program's standard streams, is refused before it is opened: status 1, one
// line naming the answer and the cause, the input untouched, nothing created
// or changed in the folder.
TEST(BadInput, OutputThatIsTheInputIsRefused) {
    const std::string name80 = std::string(76, 'i') + ".dat";
    struct Case {
        const char* what;
        std::string input;          // the input's name (the file is renamed to it)
        std::string output;         // the answer to the output question
        std::vector<std::string> args;
        std::string refusedName;    // the output's name as the message quotes it
        std::string cause;
    };
    const std::string absolute = "<absolute>";
    const Case cases[] = {
        {"the same name", "file0.dat", "file0.dat", {}, "file0.dat", "it is the input file \"file0.dat\""},
        {"through ./", "file0.dat", "./file0.dat", {}, "./file0.dat", "it is the input file \"file0.dat\""},
        {"through a path with ..", "file0.dat", "folder/../file0.dat", {}, "folder/../file0.dat", "it is the input file"},
        {"an absolute path", "file0.dat", absolute, {}, absolute, "it is the input file \"file0.dat\""},
        {"a symbolic link", "file0.dat", "symlink.dat", {}, "symlink.dat", "it is the input file \"file0.dat\""},
        {"a symbolic link to the folder", "file0.dat", "here/file0.dat", {}, "here/file0.dat", "it is the input file"},
        {"a hard link", "file0.dat", "hardlink.dat", {}, "hardlink.dat", "it is the input file \"file0.dat\""},
        {"an 84-character name cut to the input's 80", name80, name80 + "tail", {}, name80,
         "it is the input file \"" + name80 + "\""},
        {"a blank answer that takes the first argument, the input", "file0.dat", "", {"file0.dat", "out.dat"},
         "file0.dat", "it is the input file \"file0.dat\""},
        {"standard output", "file0.dat", "/dev/stdout", {}, "/dev/stdout", "standard output"},
        {"standard output by its descriptor", "file0.dat", "/proc/self/fd/1", {}, "/proc/self/fd/1",
         "standard output"},
        {"standard input", "file0.dat", "/dev/stdin", {}, "/dev/stdin", "standard input"},
        {"standard error", "file0.dat", "/dev/stderr", {}, "/dev/stderr", "standard error"},
    };
    for (const char* name : {"cwencode", "cwdecode"}) {
        const Program& p = programNamed(name);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.what);
            Scene scene(p);
            fs::rename(scene.dir / fileName(0), scene.dir / c.input);
            fs::create_directory(scene.dir / "folder");
            fs::create_symlink(c.input, scene.dir / "symlink.dat");
            fs::create_directory_symlink(".", scene.dir / "here");
            fs::create_hard_link(scene.dir / c.input, scene.dir / "hardlink.dat");
            const auto before = folderContents(scene.dir.path());
            std::vector<std::string> answers = scene.answers();
            answers[0] = c.input;
            answers[1] = c.output == absolute ? (scene.dir / c.input).string() : c.output;
            const std::string refused = c.refusedName == absolute ? answers[1] : c.refusedName;
            expectFailure(scene.run(answers, c.args), p, allPrompts(p),
                          {"output file " + quoted(refused) + " refused", c.cause});
            EXPECT_EQ(folderContents(scene.dir.path()), before);
        }
    }
}

// Standard output that is a file: an output that is the same file, by its
// name or as /dev/stdout, is refused; the file keeps what it held and
// receives only the dialogue that standard output was asked to take.
TEST(BadInput, OutputThatIsStandardOutputAsAFileIsRefused) {
    for (const char* name : {"cwencode", "cwdecode"}) {
        const Program& p = programNamed(name);
        for (const char* output : {"log.dat", "/dev/stdout"}) {
            for (const char* redirect : {">>", ">"}) {
                SCOPED_TRACE(std::string(name) + " " + redirect + " log.dat, output " + output);
                Scene scene(p);
                writeFile(scene.dir / "log.dat", kOldContents);
                std::vector<std::string> answers = scene.answers();
                answers[1] = output;
                std::string printf = "printf '";
                for (const std::string& a : answers) printf += a + "\\n";
                const ShellRun run = runShell(printf + "' | " + program(name) + " " + redirect + " log.dat",
                                              scene.dir.path());
                EXPECT_EQ(run.exitStatus, 1);
                EXPECT_EQ(run.err, std::string(name) + ": output file " + quoted(output) +
                                       " refused: it is the program's standard output, which carries the dialogue\n");
                const std::string kept = std::string(redirect) == ">>" ? kOldContents : "";
                EXPECT_EQ(readFile(scene.dir / "log.dat"), kept + allPrompts(p));
                EXPECT_EQ(readFile(scene.dir / fileName(0)), p.goodFiles()[0]);
            }
        }
    }
}

// Nothing can be lost in /dev/null: it stays a valid output also when
// standard output goes there too.
TEST(BadInput, NullDeviceAsOutputAndStandardOutput) {
    for (const char* name : {"cwencode", "cwdecode"}) {
        SCOPED_TRACE(name);
        const Program& p = programNamed(name);
        Scene scene(p);
        std::vector<std::string> answers = scene.answers();
        std::string printf = "printf '";
        for (size_t i = 0; i < answers.size(); ++i) printf += (i == 1 ? "/dev/null" : answers[i]) + "\\n";
        const ShellRun run = runShell(printf + "' | " + program(name) + " >/dev/null", scene.dir.path());
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, "");
    }
}

// An input that is a directory fails when it is opened: an output that did
// not exist is not created.
TEST(BadInput, DirectoryAsInputCreatesNoOutput) {
    for (const char* name : {"cwencode", "cwdecode"}) {
        SCOPED_TRACE(name);
        const Program& p = programNamed(name);
        Scene scene(p);
        fs::create_directory(scene.dir / "folder");
        std::vector<std::string> answers = scene.answers();
        answers[0] = "folder";
        expectFailure(scene.run(answers), p, allPrompts(p), {quoted("folder"), "Is a directory"});
        EXPECT_EQ(scene.outputContents(), "<none>");
    }
}

// A file-size limit, with SIGXFSZ at its default action (which would kill the
// program in the middle of a block): the write fails with a message and the
// output keeps exactly the whole blocks below the limit.
TEST(BadInput, FileSizeLimitKeepsWholeBlocksAndSaysSo) {
    for (const char* name : {"cwencode", "cwdecode"}) {
        const Program& p = programNamed(name);
        const Reference reference = goodRun(p);
        ASSERT_GE(reference.output.size(), 1536u);
        for (rlim_t limit : {rlim_t{1}, rlim_t{511}, rlim_t{512}, rlim_t{1300}, rlim_t{1535}}) {
            SCOPED_TRACE(std::string(name) + ": limit " + std::to_string(limit));
            Scene scene(p, true);
            rlimit saved{};
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
            rlimit limited = saved;
            limited.rlim_cur = limit;
            sighandler_t savedHandler = signal(SIGXFSZ, SIG_DFL);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
            RunResult result = scene.run(scene.answers());
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
            signal(SIGXFSZ, savedHandler);

            expectFailure(result, p, allPrompts(p), {quoted(fileName(1)), "File too large"});
            expectSameBytes(scene.outputContents(), reference.output.substr(0, limit / 512 * 512));
        }
    }
}

// Answers from a system that ends lines with CR LF: the CR is not part of the
// answer, so every run is the good run (names without a CR, the postfilter
// answer an integer); also at the unit prompt.
TEST(BadInput, AnswersWithCrLfLineEnds) {
    for (const Program& p : kPrograms) {
        const Reference reference = goodRun(p);
        {
            SCOPED_TRACE(std::string(p.name) + ": every answer");
            Scene scene(p);
            std::string input;
            for (const std::string& a : scene.answers()) input += a + "\r\n";
            const auto before = folderContents(scene.dir.path());
            RunResult result = scene.runRaw(input);
            expectSameRun(result, scene.outputContents(), p, reference);
            for (const auto& entry : fs::directory_iterator(scene.dir.path()))
                EXPECT_EQ(entry.path().filename().string().find('\r'), std::string::npos) << entry.path();
        }
        {
            SCOPED_TRACE(std::string(p.name) + ": the unit prompt");
            Scene scene(p);
            std::vector<std::string> answers = scene.answers();
            const std::string firstName = answers[0];
            answers[0] = "";
            std::string input;
            for (const std::string& a : answers) input += a + "\r\n";
            input += "\r\n" + firstName + "\r\n";  // a blank line, then the name
            const std::string unit = "UNIT 101? \n";
            RunResult result = scene.runRaw(input);
            expectSameRun(result, scene.outputContents(), p, reference,
                          "File name missing or blank - please enter file name\n" + unit + unit);
        }
    }
}

// A NUL byte in an answer would cut the name there (here to the input's name);
// it is refused and nothing is touched.
TEST(BadInput, AnswersHoldingANulByteAreRefused) {
    for (const Program& p : kPrograms) {
        for (size_t q = 0; q < p.questions.size(); ++q) {
            SCOPED_TRACE(std::string(p.name) + ", question " + std::to_string(q));
            Scene scene(p, true);
            std::vector<std::string> answers = scene.answers();
            answers[q] = p.questions[q].slot == Slot::Integer ? std::string("1\0", 2)
                                                                : fileName(0) + std::string("\0.x", 3);
            const auto before = folderContents(scene.dir.path());
            expectFailure(scene.run(answers), p, prompts(p, q + 1),
                          {"answer to " + quoted(promptText(p.questions[q])), "NUL byte"});
            EXPECT_EQ(folderContents(scene.dir.path()), before);
        }
    }
}

// Standard output that cannot be written: the message names the cause, and
// the program stops before it opens any file.
TEST(BadInput, StandardOutputThatCannotBeWritten) {
    struct Case {
        const char* redirect;
        const char* cause;
    };
    const Case cases[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
    for (const Program& p : kPrograms) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + " " + c.redirect);
            Scene scene(p);
            const auto before = folderContents(scene.dir.path());
            std::string printf = "printf '";
            for (const std::string& a : scene.answers()) printf += a + "\\n";
            const ShellRun run = runShell(printf + "' | " + program(p.name) + " " + c.redirect, scene.dir.path());
            EXPECT_EQ(run.exitStatus, 1);
            EXPECT_EQ(run.err, std::string(p.name) + ": cannot write standard output: " + c.cause + "\n");
            EXPECT_EQ(folderContents(scene.dir.path()), before);
        }
    }
}

namespace {

// Feeds `bytes` to the reader of the named pipe at `path` once one opens it
// (giving up after 30 s, so that a run that never opens it cannot hang).
std::thread feedPipe(const fs::path& path, const std::string& bytes) {
    return std::thread([path, bytes] {
        int fd = -1;
        for (int tries = 0; tries < 30000 && fd < 0; ++tries) {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) ::usleep(1000);
        }
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, 0);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    });
}

}  // namespace

// An input that begins like a WAV or FLAC file is read as every file is, with
// one warning line on standard error that gives the sox command: standard
// output, the exit status and the output file are those of the same bytes
// read through a pipe, where the layer does not look ahead.
TEST(BadInput, WavAndFlacInputsAreReadWithAWarning) {
    struct Header {
        const char* kind;
        std::string bytes;  // replaces the first bytes of the good file
    };
    const Header headers[] = {{"WAV", std::string("RIFF\x24\x10\x00\x00WAVE", 12)}, {"FLAC", "fLaC"}};
    struct Name {
        std::string file;
        std::string soxIn;
        std::string soxOut;
    };
    const Name names[] = {{"talk.wav", "talk.wav", "talk.raw"}, {"my talk.flac", "'my talk.flac'", "'my talk.raw'"}};
    for (const Program& p : kPrograms) {
        for (size_t q = 0; q < p.questions.size(); ++q) {
            if (p.questions[q].slot != Slot::Input) continue;
            for (const Header& h : headers) {
                for (const Name& n : names) {
                    SCOPED_TRACE(std::string(p.name) + ", question " + std::to_string(q) + ": " + h.kind + " " + n.file);
                    Scene fileScene(p, true), pipeScene(p, true);
                    std::string bytes = readFile(fileScene.dir / fileName(q));
                    bytes.replace(0, h.bytes.size(), h.bytes);
                    writeFile(fileScene.dir / n.file, bytes);
                    std::vector<std::string> answers = fileScene.answers();
                    answers[q] = n.file;
                    const RunResult fromFile = fileScene.run(answers);

                    ASSERT_EQ(::mkfifo((pipeScene.dir / n.file).c_str(), 0600), 0);
                    std::thread feeder = feedPipe(pipeScene.dir / n.file, bytes);
                    const RunResult fromPipe = pipeScene.run(answers);
                    feeder.join();

                    EXPECT_EQ(fromPipe.err, "");
                    EXPECT_EQ(fromFile.exitStatus, fromPipe.exitStatus);
                    EXPECT_EQ(fromFile.out, fromPipe.out);
                    expectSameBytes(fileScene.outputContents(), pipeScene.outputContents());
                    EXPECT_EQ(fromFile.err, std::string(p.name) + ": warning: input file " + quoted(n.file) + " is a " +
                                                h.kind +
                                                " file; it is read as headerless 16-bit values like every file. "
                                                "To convert it: sox -D " +
                                                n.soxIn + " -r 8000 -c 1 -b 16 -e signed-integer -L " + n.soxOut +
                                                "\n");
                }
            }
        }
    }
}
