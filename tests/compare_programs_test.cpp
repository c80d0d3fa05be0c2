// sigcompare and cwcompare run as real programs: answers on standard input,
// standard output compared byte for byte, standard error and exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

using testsupport::fixture;
using testsupport::readFile;
using testsupport::runProgram;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::writeFile;
using testsupport::writeSamples;

namespace {

// The answers arrive on standard input and are not echoed, so the two prompts follow each other
// directly in the captured output.
const std::string kSigPrompts = "Reference signal file name: \nTest signal file name: \n";
const std::string kCwPrompts = "Reference codewords file name: \nTest codewords file name: \n";
// The nine columns match the nine figures of the line below it; the "Min. segment" line has seven,
// as SEG256 and GLOB have no minimum.
const std::string kTableHeader = "  SEG256  GLOB    MIN256  MIN128  MIN64   MIN32   MIN16   MIN8    MIN4  \n";

std::vector<int16_t> constant(size_t count, int16_t value) { return std::vector<int16_t>(count, value); }

std::vector<int16_t> concat(std::initializer_list<std::vector<int16_t>> parts) {
    std::vector<int16_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Values stay within 0 to 1023. Up to 1024 entries, the value at position p, counted from 1, is p
// - 1, which makes single changes easy to place.
std::vector<int16_t> ramp(size_t count) {
    std::vector<int16_t> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = static_cast<int16_t>(i % 1024);
    return values;
}

}  // namespace

TEST(ComparePrograms, ReferenceOutputs) {
    struct Case {
        const char* program;
        const char* answers;
        const char* expected;
    };
    const Case cases[] = {
        {"sigcompare", "speech.raw\nspeech.pf0.raw\n", "sigcompare.pf0.out"},
        {"sigcompare", "speech.raw\nspeech.pf1.raw\n", "sigcompare.pf1.out"},
        {"cwcompare", "speech.cw\nrandom.cw\n", "cwcompare.out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The programs run inside the fixture directory, so the bare file names in the answers
        // resolve there.
        testsupport::expectCleanRun(runProgram(c.program, c.answers, {}, fixture("")), readFile(fixture(c.expected)));
    }
}

TEST(SigCompare, Reports) {
    // Mixed run: block 1 has an error of 50 on its first 16 samples, block 2
    // one of 100 on its first 4 (the same energy, so ties keep block 1 for the
    // long segments while block 2 is worse for 8 and 4), block 3 no error,
    // block 4 a reference of mean power exactly 10000 (inactive, its segments
    // skipped) with the test at 0. The files end unevenly past block 4.
    std::vector<int16_t> mixedRef = concat({constant(768, 1000), constant(256, 100), constant(100, 1000)});
    std::vector<int16_t> mixedTest = mixedRef;
    // Error energy 16 * 50 * 50 = 40000 against 256 * 1000000 gives a ratio of 6400, or 38.06 dB
    // for the block. In its segments of 8 the ratio is 1000000 / 2500 = 400, or 26.02 dB.
    for (int i = 0; i < 16; ++i) mixedTest[i] += 50;
    // Error energy is 4 * 100 * 100 = 40000 again, but packed into 4 samples. The worst segment of
    // 8 has ratio 8000000 / 40000 = 200, or 23.01 dB, and the worst segment of 4 has 100, or 20.00
    // dB.
    for (int i = 256; i < 260; ++i) mixedTest[i] += 100;
    // This block adds 256 * 10000 = 2560000 of error. It is left out of the segment figures but
    // counts in GLOB: 770560000 / 2640000 is 24.65 dB.
    for (int i = 768; i < 1024; ++i) mixedTest[i] = 0;
    // The test file now has 50 samples past block 4 and the reference has 100; neither remainder
    // reaches the report.
    mixedTest.resize(1074);

    struct Case {
        const char* what;
        std::vector<int16_t> reference, test;
        std::string report;
    };
    // An active block without error counts as 200 dB, so SEG256 in the first case is (38.06 +
    // 38.06 + 200) / 3 = 92.04. The minima also start at 200.00 with segment 0, which is what
    // remains when no whole block can be read. "Min. segment" numbers the 256-sample block from 1,
    // even for the shorter segments, and a tie keeps the earlier block. In the third case the
    // silent block still adds its error to GLOB: 1000000 / 200 is 36.99 dB.
    const Case cases[] = {
        {"mixed blocks", mixedRef, mixedTest,
         kTableHeader +
             "  92.04   24.65   38.06   35.05   32.04   29.03   26.02   23.01   20.00\n"
             " Min. segment:       1       1       1       1       1       2       2\n"
             "\nActive segments :          3\nTotal segments  :          4\n"},
        {"exact threshold power is inactive", concat({constant(256, 100), constant(256, 101)}),
         concat({constant(256, 110), constant(256, 111)}),
         kTableHeader +
             "  20.09   20.04   20.09   20.09   20.09   20.09   20.09   20.09   20.09\n"
             " Min. segment:       2       2       2       2       2       2       2\n"
             "\nActive segments :          1\nTotal segments  :          2\n"},
        {"zero reference only at first", concat({constant(256, 0), constant(256, 1000)}),
         concat({constant(256, 10), constant(256, 1010)}),
         kTableHeader +
             "  40.00   36.99   40.00   40.00   40.00   40.00   40.00   40.00   40.00\n"
             " Min. segment:       2       2       2       2       2       2       2\n"
             "\nActive segments :          1\nTotal segments  :          2\n"},
        {"identical files", concat({constant(256, 1000), constant(256, 50), constant(10, 7)}),
         concat({constant(256, 1000), constant(256, 50), constant(10, 7)}),
         "Files are identical\n\nActive segments :          1\nTotal segments  :          2\n"},
        {"zero reference", constant(512, 0), ramp(700),
         "Zero input signal\n\nActive segments :          0\nTotal segments  :          2\n"},
        {"reference shorter than a block", constant(255, 1000), constant(1000, 900),
         kTableHeader +
             "    .00     .00  200.00  200.00  200.00  200.00  200.00  200.00  200.00\n"
             " Min. segment:       0       0       0       0       0       0       0\n"
             "\nActive segments :          0\nTotal segments  :          0\n"},
        {"empty test file", constant(1000, 1000), {},
         kTableHeader +
             "    .00     .00  200.00  200.00  200.00  200.00  200.00  200.00  200.00\n"
             " Min. segment:       0       0       0       0       0       0       0\n"
             "\nActive segments :          0\nTotal segments  :          0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case lets the same two file names be used again without
        // leftovers.
        TempDir dir;
        writeSamples(dir / "ref.raw", c.reference);
        writeSamples(dir / "test.raw", c.test);
        // sigcompare puts a blank line between its prompts and the report; cwcompare does not.
        testsupport::expectCleanRun(runProgram("sigcompare", "ref.raw\ntest.raw\n", {}, dir.path()), kSigPrompts + "\n" + c.report);
    }
}

TEST(CwCompare, Reports) {
    std::vector<int16_t> differing = ramp(1024);
    // The ramp holds 299 here, at position 300 counted from 1, which is the position the report
    // must name. The changes at 300 and 700 raise the count to 3 but must leave that first
    // position alone.
    differing[299] = 1;
    differing[300] = 2;
    differing[700] = -1;
    std::vector<int16_t> highBit = ramp(256);
    // 1029 and 5 have the same low ten bits, so this case passes only if the full 16-bit words are
    // compared.
    highBit[0] = 5 + 1024;
    std::vector<int16_t> five = ramp(256);
    five[0] = 5;

    struct Case {
        const char* what;
        std::vector<int16_t> reference, test;
        std::string report;
    };
    // Counting goes by whole blocks of 256 present in both files: 768 against 600 entries gives 2
    // blocks, so 512 are compared, and 255 entries give none. A length difference alone is not
    // reported as an error.
    const Case cases[] = {
        {"identical", ramp(512), ramp(512), "        512 codewords compared\n          0 different codewords found\n"},
        {"first difference at 300", ramp(1024), differing,
         "       1024 codewords compared\n          3 different codewords found\nFirst error position:         300\n"},
        {"test longer", ramp(512), ramp(768), "        512 codewords compared\n          0 different codewords found\n"},
        {"reference longer", ramp(768), ramp(600),
         "        512 codewords compared\n          0 different codewords found\n"},
        {"empty reference", {}, ramp(512), "          0 codewords compared\n          0 different codewords found\n"},
        {"test shorter than a block", ramp(512), ramp(255),
         "          0 codewords compared\n          0 different codewords found\n"},
        {"5 and 1029 differ", five, highBit,
         "        256 codewords compared\n          1 different codewords found\nFirst error position:           1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeSamples(dir / "ref.cw", c.reference);
        writeSamples(dir / "test.cw", c.test);
        testsupport::expectCleanRun(runProgram("cwcompare", "ref.cw\ntest.cw\n", {}, dir.path()), kCwPrompts + c.report);
    }
}

// Blank answers take the command-line arguments in order, then the console
// dialogue of the block-file layer.
TEST(ComparePrograms, BlankNamesFromArgumentsAndTheUnitPrompt) {
    TempDir dir;
    writeSamples(dir / "a.cw", ramp(512));
    // The longer ramp begins with the shorter one, so the one common block matches and a single
    // report serves all the cases below.
    writeSamples(dir / "b.cw", ramp(256));
    const std::string missing = "File name missing or blank - please enter file name\n";
    const std::string report = "        256 codewords compared\n          0 different codewords found\n";
    struct Case {
        const char* what;
        std::string answers;
        std::vector<std::string> args;
        std::string dialogue;  // what the layer writes between the prompts and the report
    };
    // A blank answer uses up the next argument, even a blank one, and the unit dialogue starts
    // only after both prompts. Without arguments the first two newlines answer the prompts, the
    // next two lines are blank for unit 101, and a.cw answers its third prompt; b.cw then works
    // without a final newline. In the last case "b.cw" plus 76 spaces is exactly 80 characters, so
    // the cut drops "tail" and trimming leaves the name.
    const Case cases[] = {
        {"both from arguments", "\n   \n", {"a.cw", "  b.cw  "}, ""},
        {"second answer blank takes the first argument", "a.cw\n\n", {"b.cw", "unused"}, ""},
        {"no arguments", "\n\n\n   \na.cw\nb.cw", {},
         missing + "UNIT 101? \nUNIT 101? \nUNIT 101? \n" + missing + "UNIT 102? \n"},
        {"one argument", "\n\nb.cw\n", {"a.cw"}, missing + "UNIT 102? \n"},
        {"blank argument", "\n\na.cw\n", {"  ", "b.cw"}, missing + "UNIT 101? \n"},
        {"long argument cut to 80", "\n\n", {"a.cw", "b.cw" + std::string(76, ' ') + "tail"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::expectCleanRun(runProgram("cwcompare", c.answers, c.args, dir.path()), kCwPrompts + c.dialogue + report);
    }
}

TEST(ComparePrograms, FailuresEndWithAMessageAndStatusOne) {
    TempDir dir;
    writeSamples(dir / "a.raw", ramp(512));
    // A directory can be opened for reading but not read, which leads to the "cannot read" message
    // instead of "cannot open".
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        const char* program;
        std::string answers;
        std::string out;
        std::string err;
    };
    // Both prompts appear even when the first file is missing, so the names are collected before a
    // file is opened. Names are trimmed before use, as the second case shows in its message. In
    // the last case unit 101 is asked three times: two answers are blank and the third meets the
    // end of input.
    const Case cases[] = {
        {"sigcompare", "missing.raw\na.raw\n", kSigPrompts,
         "sigcompare: cannot open input file \"missing.raw\": No such file or directory\n"},
        {"sigcompare", "a.raw\n  missing.raw  \n", kSigPrompts,
         "sigcompare: cannot open input file \"missing.raw\": No such file or directory\n"},
        {"cwcompare", "folder\na.raw\n", kCwPrompts, "cwcompare: cannot read input file \"folder\": Is a directory\n"},
        {"sigcompare", "a.raw\nfolder\n", kSigPrompts,
         "sigcompare: cannot read input file \"folder\": Is a directory\n"},
        {"sigcompare", "", "Reference signal file name: \n",
         "sigcompare: no answer to \"Reference signal file name:\": end of input\n"},
        {"cwcompare", "a.raw\n", kCwPrompts, "cwcompare: no answer to \"Test codewords file name:\": end of input\n"},
        {"cwcompare", "\na.raw\n\n  \n", kCwPrompts + "File name missing or blank - please enter file name\n"
                                                      "UNIT 101? \nUNIT 101? \nUNIT 101? \n",
         "cwcompare: no file name for unit 101: end of input before the answer\n"},
    };
    for (const Case& c : cases) {
        // The parentheses matter: they build a std::string first, since adding a string literal to
        // the const char* would not compile.
        SCOPED_TRACE(c.program + (": " + c.answers));
        RunResult result = runProgram(c.program, c.answers, {}, dir.path());
        // The output must stop at the prompts, so no part of a report is written before the
        // failure.
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.exitStatus, 1);
    }
}

TEST(ComparePrograms, UnreadableInputFails) {
    // Root can read a file whatever its mode, so the run would succeed and the expectations below
    // could not hold.
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
    TempDir dir;
    writeSamples(dir / "a.cw", ramp(512));
    writeSamples(dir / "locked.cw", ramp(512));
    // The permissions are removed after the samples are written, since the file could not be
    // opened for writing afterwards. The first file stays readable, so the message has to name the
    // second one.
    std::filesystem::permissions(dir / "locked.cw", std::filesystem::perms::none);
    RunResult result = runProgram("cwcompare", "a.cw\nlocked.cw\n", {}, dir.path());
    EXPECT_EQ(result.out, kCwPrompts);
    EXPECT_EQ(result.err, "cwcompare: cannot open input file \"locked.cw\": Permission denied\n");
    EXPECT_EQ(result.exitStatus, 1);
}
