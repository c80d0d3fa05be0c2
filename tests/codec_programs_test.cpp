// cwdecode, wsnrmeter and cwencode as real programs: answers on standard
// input, output files and standard output compared byte for byte with the
// reference files, exit status and standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

using testsupport::fixture;
using testsupport::readFile;
using testsupport::readSamples;
using testsupport::runProgram;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::writeFile;
using testsupport::writeSamples;

namespace {

// The answers come from standard input and are not echoed, so the prompts follow one another
// directly in the expected output.
const std::string kDecodePrompts =
    "Input codeword file name: \nOutput signal file name: \nInclude adaptive postfilter (0/1): \n";
const std::string kMeterPrompts = "Input signal file name: \nInput codeword file name: \n";
const std::string kEncodePrompts = "Input signal file name: \nOutput codeword file name: \n";
const std::string kIllegal = "Illegal codeword encountered\n";

// A temporary folder holding copies of the fixtures the test names, so that
// the answers can be short relative names.
struct Workspace {
    TempDir dir;
    // The programs work on copies, which leaves the reference files untouched whatever a run does.
    // An empty list gives an empty folder, for tests that write their own input. A missing fixture
    // makes copy_file throw.
    explicit Workspace(std::initializer_list<const char*> fixtures) {
        for (const char* name : fixtures) std::filesystem::copy_file(fixture(name), dir / name);
    }
    // The program runs inside the temporary folder, where it finds the files by the short names
    // given as answers.
    RunResult run(const std::string& program, const std::string& answers) const {
        return runProgram(program, answers, {}, dir.path());
    }
    std::string read(const std::string& name) const { return readFile(dir / name); }
    bool exists(const std::string& name) const { return std::filesystem::exists(dir / name); }
};

// The count must not exceed the number of values, because the end iterator is not checked.
std::vector<int16_t> prefix(const std::vector<int16_t>& values, size_t count) {
    return std::vector<int16_t>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
}

// Unlike prefix, this one accepts a count beyond the end and then returns all the bytes.
std::string prefixBytes(const std::string& bytes, size_t count) { return bytes.substr(0, count); }

}  // namespace

TEST(CwDecode, ReferenceOutputs) {
    Workspace ws({"speech.cw", "random.cw"});
    struct Case {
        const char* codewords;
        const char* answer;
        const char* reference;
    };
    // Only the answer 1 switches the postfilter on.
    const Case cases[] = {
        {"speech.cw", "0", "speech.pf0.raw"}, {"speech.cw", "1", "speech.pf1.raw"},
        {"random.cw", "0", "random.pf0.raw"}, {"random.cw", "1", "random.pf1.raw"},
        {"random.cw", "2", "random.pf0.raw"}, {"random.cw", "-1", "random.pf0.raw"},
        {"speech.cw", "2", "speech.pf0.raw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.codewords << " answer " << c.answer);
        // One answer to a line, in the order in which the program asks.
        const RunResult r = ws.run("cwdecode", std::string(c.codewords) + "\nout.raw\n" + c.answer + "\n");
        testsupport::expectCleanRun(r, kDecodePrompts);
        EXPECT_TRUE(ws.read("out.raw") == readFile(fixture(c.reference)));
        // Several cases share a reference file, so an output left over from an earlier case could
        // hide a run that wrote nothing.
        std::filesystem::remove(ws.dir / "out.raw");
    }
}

TEST(CwDecode, WholeBlocksOnly) {
    Workspace ws({});
    const std::vector<int16_t> random = readSamples(fixture("random.cw"));
    const std::string pf0 = readFile(fixture("random.pf0.raw"));
    const std::string pf1 = readFile(fixture("random.pf1.raw"));
    struct Case {
        size_t codewords;
        size_t outputBytes;
    };
    // 256 codewords give 1280 samples in five blocks; codewords that do not
    // fill a block are never read.
    const Case cases[] = {{0, 0}, {255, 0}, {256, 2560}, {300, 2560}, {511, 2560}, {512, 5120}, {767, 5120}};
    // 300 codewords hold one full block of 256, which gives 256 * 5 = 1280 samples or 2560 bytes,
    // and the other 44 are ignored. With 767 there are two full blocks and 5120 bytes.
    for (const Case& c : cases) {
        for (const char* answer : {"0", "1"}) {
            SCOPED_TRACE(testing::Message() << c.codewords << " codewords, answer " << answer);
            writeSamples(ws.dir / "in.cw", prefix(random, c.codewords));
            std::filesystem::remove(ws.dir / "out.raw");
            testsupport::expectCleanRun(ws.run("cwdecode", std::string("in.cw\nout.raw\n") + answer + "\n"), kDecodePrompts);
            // The output file must exist even when not a single block was decoded; it is then
            // empty.
            ASSERT_TRUE(ws.exists("out.raw"));
            EXPECT_TRUE(ws.read("out.raw") == prefixBytes(answer[0] == '1' ? pf1 : pf0, c.outputBytes));
        }
    }
}

TEST(CwDecode, IllegalCodeword) {
    Workspace ws({});
    const std::vector<int16_t> random = readSamples(fixture("random.cw"));
    const std::string pf0 = readFile(fixture("random.pf0.raw"));
    const std::string pf1 = readFile(fixture("random.pf1.raw"));
    // Longer than the largest expected output, 9 * 512 = 4608 bytes, so that an old tail left
    // behind new blocks would show.
    const std::string older(10000, 'x');
    struct Case {
        size_t position;  // of the bad value, from 1
        // Includes both ends of the 16-bit range. The check must look at the full value: the low
        // ten bits of 1024 and of -32768 are zero and would pass as a legal codeword.
        int16_t value;
        size_t outputBytes;
    };
    // The vectors before the bad value are decoded; only their complete
    // blocks of 256 samples reach the file.
    const Case cases[] = {
        {1, 1024, 0},        {10, 1024, 0},         {10, -1, 0},
        {60, 1024, 512},     {60, -1, 512},         {60, -32768, 512},
        {60, 32767, 512},    {52, 1024, 0},         {53, 1024, 512},
        {300, 1024, 5 * 512}, {512, -1, 9 * 512},
    };
    // A bad value at position p leaves (p - 1) * 5 samples. Position 52 gives 255, one short of a
    // block, and so 0 bytes; position 53 gives 260 and one block of 512 bytes. Position 300 gives
    // 1495 samples, which is 5 blocks, and position 512 gives 2555, which is 9.
    for (const Case& c : cases) {
        for (const char* answer : {"0", "1"}) {
            for (bool existing : {false, true}) {
                SCOPED_TRACE(testing::Message() << "value " << c.value << " at " << c.position << ", answer " << answer
                                                << (existing ? ", over an existing file" : ""));
                // Two full blocks of codewords, so that the bad value is always inside a block
                // that the program reads.
                std::vector<int16_t> codewords = prefix(random, 512);
                codewords[c.position - 1] = c.value;
                writeSamples(ws.dir / "in.cw", codewords);
                std::filesystem::remove(ws.dir / "out.raw");
                if (existing) writeFile(ws.dir / "out.raw", older);
                // The message follows the prompts in the expected output, and the run goes through
                // the same check as a successful one.
                testsupport::expectCleanRun(ws.run("cwdecode", std::string("in.cw\nout.raw\n") + answer + "\n"),
                            kDecodePrompts + kIllegal);
                ASSERT_TRUE(ws.exists("out.raw"));
                // A file that no block reached keeps what it held; the first
                // block written cuts it off.
                const std::string expected = prefixBytes(answer[0] == '1' ? pf1 : pf0, c.outputBytes);
                EXPECT_TRUE(ws.read("out.raw") == (existing && c.outputBytes == 0 ? older : expected));
            }
        }
    }
}

TEST(CwDecode, LimitedOutputRange) {
    // The loudest codeword over and over: without the postfilter every sample
    // lies within 8 x 4095.
    Workspace ws({});
    // 512 codewords are two full input blocks, so all of them are decoded, into 512 * 5 = 2560
    // samples.
    writeSamples(ws.dir / "loud.cw", std::vector<int16_t>(512, 171));
    testsupport::expectCleanRun(ws.run("cwdecode", "loud.cw\nout.raw\n0\n"), kDecodePrompts);
    const std::vector<int16_t> out = readSamples(ws.dir / "out.raw");
    ASSERT_EQ(out.size(), 2560u);
    bool reachesLimit = false;
    for (int16_t s : out) {
        ASSERT_GE(s, -32760);
        ASSERT_LE(s, 32760);
        // The bounds alone would also hold for a quiet signal. The limit of 8 * 4095 = 32760 has
        // to be reached at least once, or the test would say nothing about limiting.
        reachesLimit = reachesLimit || s == 32760 || s == -32760;
    }
    EXPECT_TRUE(reachesLimit);
}

TEST(WsnrMeter, ReferenceOutputs) {
    Workspace ws({"speech.raw", "speech.cw", "random.cw"});
    // The reference files hold the complete standard output, prompts included, so nothing is put
    // in front of them here.
    testsupport::expectCleanRun(ws.run("wsnrmeter", "speech.raw\nspeech.cw\n"), readFile(fixture("wsnrmeter.speech.out")));
    testsupport::expectCleanRun(ws.run("wsnrmeter", "speech.raw\nrandom.cw\n"), readFile(fixture("wsnrmeter.random.out")));
}

TEST(WsnrMeter, CountsAndLevels) {
    Workspace ws({});
    const std::vector<int16_t> random = readSamples(fixture("random.cw"));
    const std::string text = " segments above threshold, WSNR =";
    struct Case {
        const char* what;
        int16_t sample;     // constant signal value
        size_t samples;
        size_t codewords;
        std::string line;   // the whole result line, or its start
        // True if the line must match in full. False if only the count and the text are fixed and
        // the WSNR figure is left open.
        bool whole;
    };
    // The level is the sample value divided by 8, so 80 gives exactly 10 and 88 gives 11; only a
    // level above 10 counts, whatever the sign. 1536 samples make 307 complete vectors and one
    // sample that is left over. With 256 codewords the meter stops at 256 although the signal goes
    // on, and 255 samples do not fill a single block.
    const Case cases[] = {
        {"silence", 0, 2560, 512, "          0" + text + "    0.000000E+00\n", true},
        {"level exactly 10 does not count", 80, 2560, 512, "          0" + text + "    0.000000E+00\n", true},
        {"level exactly 10, negative samples", -80, 2560, 512, "          0" + text + "    0.000000E+00\n", true},
        {"level 11 counts", 88, 2560, 512, "        512" + text, false},
        {"signal ends inside a vector", 88, 1536, 512, "        307" + text, false},
        {"codewords end first", 88, 2560, 256, "        256" + text, false},
        {"signal shorter than a block", 88, 255, 512, "          0" + text + "    0.000000E+00\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeSamples(ws.dir / "in.raw", std::vector<int16_t>(c.samples, c.sample));
        writeSamples(ws.dir / "in.cw", prefix(random, c.codewords));
        const RunResult r = ws.run("wsnrmeter", "in.raw\nin.cw\n");
        // Checked piece by piece, since the complete output is not known in advance for the cases
        // with an open figure.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitStatus, 0);
        ASSERT_EQ(r.out.substr(0, kMeterPrompts.size()), kMeterPrompts);
        const std::string line = r.out.substr(kMeterPrompts.size());
        if (c.whole) {
            EXPECT_EQ(line, c.line);
        } else {
            // The figure itself is not compared, only its width through the length of the line.
            EXPECT_EQ(line.substr(0, c.line.size()), c.line);
            EXPECT_EQ(line.size(), c.line.size() + 17);  // " " + 15 columns + line end
        }
    }

    // An illegal codeword stops the meter: no result line.
    std::vector<int16_t> codewords = prefix(random, 512);
    // The 99 vectors before it are loud enough to count, so the missing result line is due to the
    // stop and not to an empty count.
    codewords[99] = 1024;
    writeSamples(ws.dir / "in.cw", codewords);
    writeSamples(ws.dir / "in.raw", std::vector<int16_t>(2560, 88));
    testsupport::expectCleanRun(ws.run("wsnrmeter", "in.raw\nin.cw\n"), kMeterPrompts + kIllegal);
}

TEST(CwEncode, ReproducesTheReferenceCodewords) {
    Workspace ws({"speech.raw"});
    testsupport::expectCleanRun(ws.run("cwencode", "speech.raw\nout.cw\n"), kEncodePrompts);
    EXPECT_TRUE(ws.read("out.cw") == readFile(fixture("speech.cw")));
}

TEST(CwEncode, WholeVectorsAndBlocks) {
    // The encoder is causal: a prefix of the reference signal encodes to a
    // prefix of the reference codewords, in whole blocks of 256.
    Workspace ws({});
    const std::vector<int16_t> speech = readSamples(fixture("speech.raw"));
    const std::string reference = readFile(fixture("speech.cw"));
    struct Case {
        size_t samples;
        size_t outputBytes;
    };
    // 1279 samples are one short of the 256 vectors that fill an output block, so nothing is
    // written. 1280 give 256 codewords or 512 bytes, the 4 extra samples of 1284 change nothing,
    // and 2563 give two blocks or 1024 bytes.
    const Case cases[] = {{0, 0}, {1279, 0}, {1280, 512}, {1284, 512}, {2563, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples");
        writeSamples(ws.dir / "in.raw", prefix(speech, c.samples));
        // Removing the old output makes sure that the file checked below was created by this run,
        // also in the cases where it must be empty.
        std::filesystem::remove(ws.dir / "out.cw");
        testsupport::expectCleanRun(ws.run("cwencode", "in.raw\nout.cw\n"), kEncodePrompts);
        ASSERT_TRUE(ws.exists("out.cw"));
        EXPECT_TRUE(ws.read("out.cw") == prefixBytes(reference, c.outputBytes));
    }
}
