// Every program against bad input, run as the real program: files that cannot
// be opened, read or written, short and odd-length files, standard input that
// ends early, bad integer answers, long names, blanks around names and blank
// answers. For each case: the exit status, standard error (one clear line
// naming the file or the answer and the cause on a failure, empty otherwise)
// and exactly what the output file holds afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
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
