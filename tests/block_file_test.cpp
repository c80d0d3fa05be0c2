// The block-file layer: whole blocks only, 16-bit little-endian values, sign
// extension on reading, saturation on writing, cutting an existing output file
// at the first block, blank names and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "blockfile.h"
#include "program.h"
#include "test_support.h"

using namespace celpkit;
using testsupport::readFile;
using testsupport::readSamples;
using testsupport::TempDir;
using testsupport::writeFile;
using testsupport::writeSamples;

namespace {

// Standard input for the layer's console dialogue, fed from a string.
class InputText {
public:
    // tmpfile gives a real stream that the dialogue can read like standard input, and its file
    // disappears once it is closed.
    explicit InputText(const std::string& text) : file_(std::tmpfile()) {
        std::fwrite(text.data(), 1, text.size(), file_);
        // Reading starts at the current position, which lies behind the text after fwrite. The C
        // library also requires a positioning call between writing and reading on one stream.
        std::rewind(file_);
    }
    // The stream from get() dies with this object, so the object must outlive the open call that
    // reads from it.
    ~InputText() { std::fclose(file_); }
    std::FILE* get() const { return file_; }

private:
    std::FILE* file_;
};

// Standard output for the layer's console dialogue, collected in a string.
class OutputText {
public:
    // open_memstream keeps both addresses and updates the two members on flush and close. Members
    // initialise in order of declaration, so data_ and size_ get their null and zero before the
    // stream can write to them; keep file_ declared last.
    OutputText() : file_(open_memstream(&data_, &size_)) {}
    ~OutputText() {
        // Closing comes first because fclose still flushes into the buffer and may move it,
        // updating data_. After that the buffer belongs to the caller, who has to free it.
        std::fclose(file_);
        std::free(data_);
    }
    std::FILE* get() const { return file_; }
    std::string text() {
        // data_ and size_ are current only after a flush; without it the string could lack the
        // latest prompts. The result is a copy, so later output does not change it.
        std::fflush(file_);
        return std::string(data_, size_);
    }

private:
    // Owned by this object once the stream has set it, hence the free in the destructor. Any
    // further write to the stream makes the pointer and size stale until the next flush.
    char* data_ = nullptr;
    size_t size_ = 0;
    std::FILE* file_;
};

std::vector<int16_t> pattern(size_t count) {
    std::vector<int16_t> values(count);
    // Neighbouring values differ by 131, so a skipped, repeated or shifted value shows up in a
    // comparison. Value 0 is -30000, value 1 is -29869 and value 255 is 3405. From index 480 on,
    // 32880 no longer fits 16 bits and becomes -32656, so long patterns cover both signs again. A
    // shorter pattern is the start of a longer one.
    for (size_t i = 0; i < count; ++i) values[i] = static_cast<int16_t>(static_cast<int>(i) * 131 - 30000);
    return values;
}

// Reads the whole file through the layer; returns the values delivered and
// checks that the call after the last value raises endFlag without touching
// the value argument or the position.
std::vector<int32_t> readAll(const std::string& name) {
    BlockFile file;
    openBlockFile(file, kFirstUnit, name, kOpenRead);
    std::vector<int32_t> values;
    int32_t endFlag = 0;
    for (;;) {
        // Set afresh in each round, so that a call which reports the end but still stores
        // something is noticed.
        int32_t value = 12345;
        int32_t positionBefore = file.position;
        readBlockValue(file, value, endFlag);
        // The flag is looked at before the value is kept, because the call that raises it delivers
        // no value.
        if (endFlag == 1) {
            EXPECT_EQ(value, 12345);
            EXPECT_EQ(file.position, positionBefore);
            break;
        }
        values.push_back(value);
        // Guards against a reader that never raises the flag. The check is an EXPECT because an
        // ASSERT returns without a value, which does not compile in a function returning a vector;
        // the separate break is what ends the loop.
        EXPECT_LT(values.size(), 100000u) << "no end reported";
        if (values.size() >= 100000u) break;
    }
    closeBlockFile(file);
    return values;
}

// Takes 32-bit values so that tests can pass numbers outside the 16-bit range. Closing does not
// pad: values after the last full block of 256 do not reach the file.
void writeValues(const std::string& name, const std::vector<int32_t>& values) {
    BlockFile file;
    openBlockFile(file, kSecondUnit, name, kOpenWrite);
    for (int32_t v : values) writeBlockValue(file, v);
    closeBlockFile(file);
}

// Turns a FatalError into its text so that tests can compare whole messages. Other exceptions pass
// through and fail the test by themselves. An action that succeeds gives "(no failure)", which
// SameFileRefusals also uses as an expected result.
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const FatalError& error) {
        return error.what();
    }
    return "(no failure)";
}

}  // namespace

TEST(BlockFileRead, DeliversOnlyWholeBlocks) {
    struct Case {
        size_t bytes;
        size_t delivered;
    };
    // A block is 512 bytes or 256 values, and a partial block at the end is ignored: 600 bytes
    // hold one block and 88 spare bytes, giving 256 values, and 1023 bytes give no more.
    const Case cases[] = {{0, 0}, {1, 0}, {511, 0}, {512, 256}, {600, 256}, {1023, 256}, {1024, 512}, {1536, 768}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // One value more than bytes / 2 makes sure that the resize below only ever shortens: for
        // 511 bytes, 256 values make 512 bytes, and the last one is cut off.
        std::vector<int16_t> values = pattern(c.bytes / 2 + 1);
        // Copies the values as they lie in memory, so the comparison below expects a little-endian
        // host.
        std::string bytes = std::string(reinterpret_cast<const char*>(values.data()), values.size() * 2);
        bytes.resize(c.bytes);
        writeFile(dir / "in.raw", bytes);
        std::vector<int32_t> got = readAll((dir / "in.raw").string());
        // Has to stop the test on a mismatch, since the loop below indexes values by the size of
        // got.
        ASSERT_EQ(got.size(), c.delivered);
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], values[i]) << "value " << i;
    }
}

TEST(BlockFileRead, DecodesLittleEndianWithSignExtension) {
    struct Case {
        unsigned char low, high;
        int32_t value;
    };
    // The low byte comes first: 0x34, 0x12 is 0x12 * 256 + 0x34 = 0x1234. Bit 7 of the high byte
    // is the sign, so 0x00, 0x80 is -32768, not 32768.
    const Case cases[] = {{0xFF, 0xFF, -1},    {0x00, 0x80, -32768}, {0xFF, 0x7F, 32767},
                          {0x01, 0x00, 1},     {0x34, 0x12, 0x1234}, {0x00, 0x01, 256},
                          {0xFE, 0xFF, -2},    {0x01, 0x80, -32767}};
    // Exactly one block, since a shorter file would deliver nothing. The cases fill the first 16
    // bytes and the rest stays zero.
    std::string bytes(512, '\0');
    for (size_t k = 0; k < std::size(cases); ++k) {
        bytes[2 * k] = static_cast<char>(cases[k].low);
        bytes[2 * k + 1] = static_cast<char>(cases[k].high);
    }
    TempDir dir;
    writeFile(dir / "in.raw", bytes);
    std::vector<int32_t> got = readAll((dir / "in.raw").string());
    ASSERT_EQ(got.size(), 256u);
    for (size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(got[k], cases[k].value) << "value " << k;
}

TEST(BlockFileRead, PositionWrapsAndReadingAfterTheEndFails) {
    TempDir dir;
    writeSamples(dir / "in.raw", pattern(256));
    BlockFile file;
    openBlockFile(file, kFirstUnit, (dir / "in.raw").string(), kOpenRead);
    int32_t value = 0, endFlag = 0;
    for (int i = 0; i < 256; ++i) {
        // position is the index within the block of the value to be read next, so it counts from 0
        // to 255 here.
        EXPECT_EQ(file.position, i);
        readBlockValue(file, value, endFlag);
    }
    // The last value of the block brings position back to 0, but the end is not reported yet. It
    // takes one more call to find that no block follows.
    EXPECT_EQ(file.position, 0);
    EXPECT_EQ(endFlag, 0);
    readBlockValue(file, value, endFlag);
    EXPECT_EQ(endFlag, 1);
    // The call that reports the end leaves the argument alone, so it still holds the last value,
    // 3405.
    EXPECT_EQ(value, pattern(256)[255]);
    // The first call past the data sets the flag, and a second one is an error that names the
    // file. The flag stays at 1 through that failure.
    std::string message = failureOf([&] { readBlockValue(file, value, endFlag); });
    EXPECT_NE(message.find("in.raw\""), std::string::npos) << message;
    EXPECT_EQ(endFlag, 1);
}

TEST(BlockFileWrite, WritesWholeBlocksAndCutsAnExistingFileAtTheFirstBlock) {
    struct Case {
        const char* what;
        size_t oldBytes;  // size of a file already there (SIZE_MAX: none)
        size_t values;
        size_t expectedBytes;  // SIZE_MAX: the old contents untouched
    };
    constexpr size_t kNone = SIZE_MAX;
    // The file is cut when the first full block is written, not when it is opened. 255 values
    // therefore leave an old file as it was and a new one empty, while 256 values over 10000 bytes
    // leave just 512. Of 767 values, two blocks or 512 values are kept and 255 are dropped.
    const Case cases[] = {
        {"300 values, new file", kNone, 300, 512},
        {"255 values, new file", kNone, 255, 0},
        {"255 values, existing file", 1000, 255, kNone},
        {"0 values, existing file", 700, 0, kNone},
        {"256 values over 10000 bytes", 10000, 256, 512},
        {"767 values over 10000 bytes", 10000, 767, 1024},
        {"512 values over 100 bytes", 100, 512, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, so that a "new file" case does not meet the output of the
        // case before.
        TempDir dir;
        const auto path = dir / "out.raw";
        std::string old;
        if (c.oldBytes != kNone) {
            old = std::string(c.oldBytes, '\x5A');
            writeFile(path, old);
        }
        std::vector<int16_t> values = pattern(c.values);
        writeValues(path.string(), std::vector<int32_t>(values.begin(), values.end()));
        ASSERT_TRUE(std::filesystem::exists(path));
        if (c.expectedBytes == kNone) {
            EXPECT_EQ(readFile(path), old);
            continue;
        }
        std::vector<int16_t> got = readSamples(path);
        ASSERT_EQ(got.size() * 2, c.expectedBytes);
        // The file must hold the start of the input. The size check above keeps got no longer than
        // values, so the end iterator stays in range.
        EXPECT_EQ(got, std::vector<int16_t>(values.begin(), values.begin() + static_cast<long>(got.size())));
    }
}

TEST(BlockFileRuns, SeveralValuesAtATimeAreOneAtATime) {
    // readBlockValues and writeBlockValues in runs of every length across
    // block boundaries: the values, positions and files of readBlockValue
    // and writeBlockValue one at a time, and the same end.
    TempDir dir;
    // Three blocks and 77 values over: reading delivers 768 values, and writing drops the same 77.
    const std::vector<int16_t> values = pattern(3 * 256 + 77);
    const std::string in = (dir / "in.raw").string();
    writeSamples(in, values);
    const std::vector<int32_t> one = readAll(in);
    for (int32_t run : {1, 2, 5, 7, 255, 256, 257, 600}) {
        SCOPED_TRACE(run);
        BlockFile file;
        openBlockFile(file, kFirstUnit, in, kOpenRead);
        std::vector<int32_t> got;
        int32_t endFlag = 0;
        std::vector<int32_t> chunk(static_cast<size_t>(run));
        // The call returns true for a complete run. When the end cuts a run short it returns false
        // and raises the flag, with the values before the end already in chunk.
        while (readBlockValues(file, chunk.data(), run, endFlag)) {
            got.insert(got.end(), chunk.begin(), chunk.end());
            // With runs of 257 the position is 1 after the first run and 2 after the second, so a
            // run may cross a block boundary at any offset.
            ASSERT_EQ(file.position, static_cast<int32_t>(got.size() % 256));
        }
        // With runs of 7, 109 full runs give 763 values and the failing call still delivers 5,
        // which are added below. With runs of 256 the remainder is 0 and nothing is added.
        EXPECT_EQ(endFlag, 1);
        // A run cut by the end delivered its values up to the last whole block.
        got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<long>((one.size() - got.size()) % run));
        EXPECT_EQ(got, one);
        closeBlockFile(file);

        const std::string out = (dir / "out.raw").string();
        BlockFile sink;
        openBlockFile(sink, kSecondUnit, out, kOpenWrite);
        // The last run is shortened to what is left: with runs of 600 the calls pass 600 and then
        // 245 values.
        for (size_t i = 0; i < values.size(); i += static_cast<size_t>(run))
            writeBlockValues(sink, values.data() + i, std::min(values.size() - i, static_cast<size_t>(run)));
        closeBlockFile(sink);
        const std::string expected = (dir / "expected.raw").string();
        writeValues(expected, std::vector<int32_t>(values.begin(), values.end()));
        EXPECT_EQ(readFile(out), readFile(expected));
    }
}

TEST(BlockFileWrite, SaturatesInsteadOfWrapping) {
    // The limits are chosen so that plain truncation to 16 bits would show: 65535 would become -1,
    // 65536 would become 0 and 32768 would become -32768. The smallest value is written as a
    // subtraction because 2147483648 does not fit an int.
    const std::pair<int32_t, int16_t> cases[] = {
        {32767, 32767},   {32768, 32767},     {65536, 32767},  {65535, 32767},       {2147483647, 32767},
        {-32768, -32768}, {-32769, -32768},   {-65536, -32768}, {-2147483647 - 1, -32768},
        {0, 0},           {-1, -1},           {1234, 1234}};
    // A full block is needed for anything to be written; the filler 7 also shows that values after
    // the saturated ones are unaffected.
    std::vector<int32_t> values(256, 7);
    for (size_t k = 0; k < std::size(cases); ++k) values[k] = cases[k].first;
    TempDir dir;
    writeValues((dir / "out.raw").string(), values);
    std::vector<int16_t> got = readSamples(dir / "out.raw");
    ASSERT_EQ(got.size(), 256u);
    for (size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(got[k], cases[k].second) << "input " << cases[k].first;
    EXPECT_EQ(got[255], 7);
}

TEST(BlockFileWrite, FullDeviceFailsAtTheFirstBlock) {
    BlockFile file;
    // /dev/full can be opened, but writing to it fails with "No space left on device".
    openBlockFile(file, kSecondUnit, "/dev/full", kOpenWrite);
    // These values are only collected in the block, so no failure may occur yet. Value 256
    // completes the block and causes the write that fails.
    for (int i = 0; i < 255; ++i) writeBlockValue(file, i);
    EXPECT_EQ(failureOf([&] { writeBlockValue(file, 255); }),
              "cannot write output file \"/dev/full\": No space left on device");
}

TEST(BlockFileOpen, NamesAreCutTo80CharactersAndBlanksAroundRemoved) {
    TempDir dir;
    const std::string prefix = dir.path().string() + "/";
    // Also keeps the subtractions of sizes below from going under zero, which would ask for an
    // enormous string.
    if (prefix.size() > 60) GTEST_SKIP() << "temporary folder name too long for 80-character names";
    // 76 characters of folder and padding plus the 4 of ".raw" make exactly 80.
    const std::string name80 = prefix + std::string(76 - prefix.size(), 'n') + ".raw";
    const std::string shortName = prefix + "short.raw";
    ASSERT_EQ(name80.size(), 80u);
    writeSamples(name80, pattern(256));
    writeSamples(shortName, pattern(256));
    // The cut is made before the blanks are removed. In the last case character 80 falls within
    // the 100 blanks, so "dropped" is gone and the blanks left at the end are trimmed.
    const std::pair<std::string, std::string> cases[] = {
        {name80, name80},
        {name80 + "X", name80},
        {name80 + "tail beyond the cut", name80},
        {"   " + shortName, shortName},
        {shortName + std::string(80 - shortName.size(), ' '), shortName},
        {"  " + shortName + std::string(100, ' ') + "dropped", shortName},
    };
    for (const auto& [answer, opened] : cases) {
        SCOPED_TRACE(answer);
        BlockFile file;
        EXPECT_NO_THROW(openBlockFile(file, kFirstUnit, answer, kOpenRead));
        EXPECT_EQ(file.name, opened);
        EXPECT_GE(file.fd, 0);
    }
}

TEST(BlockFileOpen, OnlyTheSpaceCharacterIsABlank) {
    // Blanks inside a name stay. Tabs and carriage returns belong to the name and also stop the
    // trimming: " a.raw\t " loses its outer spaces but keeps the tab.
    const std::pair<std::string, std::string> cases[] = {
        {"  a b  ", "a b"}, {"a", "a"}, {"", ""}, {"     ", ""}, {"\ta.raw", "\ta.raw"}, {"a.raw\r", "a.raw\r"},
        {" a.raw\t ", "a.raw\t"}};
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trimBlanks(text), trimmed) << '"' << text << '"';
}

// A blank name takes the next command-line argument not yet taken (cut to 80
// characters, blanks removed), else asks on the console until a name comes.
TEST(BlockFileOpen, BlankNamesTakeArgumentsThenAskOnTheConsole) {
    TempDir dir;
    const std::string good = (dir / "good.raw").string();
    writeSamples(good, pattern(256));
    const std::string missing = "File name missing or blank - please enter file name\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        size_t argsTaken;  // arguments already taken by earlier opens
        std::string input;
        std::string expectedOutput;
        size_t argsTakenAfter;
    };
    // The explanation is printed once and the unit question once per answer read. Three blank
    // answers before the name make four questions, and the line of 100 blanks counts as one answer
    // although it exceeds 80 characters. A blank argument is used up, moving next from 0 to 1, and
    // "later" is not tried in its place.
    const Case cases[] = {
        {"argument taken", {"  " + good + "  ", "other"}, 0, "", "", 1},
        {"second argument for the second open", {"first", good}, 1, "", "", 2},
        {"argument cut to 80 characters", {good + std::string(80 - good.size(), ' ') + "xyz"}, 0, "", "", 1},
        {"no arguments: one prompt", {}, 0, good + "\n", missing + "UNIT 101? \n", 0},
        {"arguments used up", {"x"}, 1, good + "\n", missing + "UNIT 101? \n", 1},
        {"blank argument is taken, then the console",
         {"     ", "later"}, 0, good + "\n", missing + "UNIT 101? \n", 1},
        {"blank answers repeat only the unit prompt", {}, 0, "\n   \n" + std::string(100, ' ') + "\n  " + good + "  \n",
         missing + "UNIT 101? \nUNIT 101? \nUNIT 101? \nUNIT 101? \n", 0},
        {"last answer without a line end", {}, 0, good, missing + "UNIT 101? \n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramArguments arguments;
        arguments.args = c.args;
        // Index of the first argument not yet taken; a value equal to the number of arguments
        // means none are left.
        arguments.next = c.argsTaken;
        InputText in(c.input);
        OutputText out;
        BlockFile file;
        // A name of 80 blanks counts as missing, just like the empty name in the next test.
        ASSERT_NO_THROW(openBlockFile(file, kFirstUnit, std::string(80, ' '), kOpenRead, &arguments, in.get(), out.get()));
        EXPECT_EQ(file.name, good);
        EXPECT_EQ(file.unit, kFirstUnit);
        EXPECT_EQ(out.text(), c.expectedOutput);
        EXPECT_EQ(arguments.next, c.argsTakenAfter);
    }
}

TEST(BlockFileOpen, EndOfInputDuringTheUnitPromptFails) {
    // No input at all, one blank answer, and a blank answer followed by blanks without a line end.
    // Each must end in a failure instead of asking forever.
    for (const std::string input : {"", "\n", "   \n  "}) {
        InputText in(input);
        OutputText out;
        BlockFile file;
        std::string message =
            failureOf([&] { openBlockFile(file, kSecondUnit, "", kOpenWrite, nullptr, in.get(), out.get()); });
        EXPECT_NE(message.find("102"), std::string::npos) << message;
        // Searching backwards from position 0 can match only at the start, so this checks a
        // prefix. Further unit questions may follow, as after the blank answer in the second
        // input.
        EXPECT_EQ(out.text().rfind("File name missing or blank - please enter file name\nUNIT 102? \n", 0), 0u);
    }
}

TEST(BlockFileOpen, FailuresNameTheFileAndTheCause) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    const std::string folder = (dir / "folder").string();
    const std::string missingFile = (dir / "missing.raw").string();
    const std::string inMissingFolder = (dir / "nofolder" / "out.raw").string();

    EXPECT_EQ(failureOf([&] { BlockFile f; openBlockFile(f, kFirstUnit, missingFile, kOpenRead); }),
              "cannot open input file \"" + missingFile + "\": No such file or directory");
    // The system refuses to open a folder for writing, whereas opening one for reading succeeds
    // and the first read fails. That is why the messages say "open" here and "read" in the last
    // check.
    EXPECT_EQ(failureOf([&] { BlockFile f; openBlockFile(f, kSecondUnit, folder, kOpenWrite); }),
              "cannot open output file \"" + folder + "\": Is a directory");
    EXPECT_EQ(failureOf([&] { BlockFile f; openBlockFile(f, kSecondUnit, inMissingFolder, kOpenWrite); }),
              "cannot open output file \"" + inMissingFolder + "\": No such file or directory");
    // A folder is no data: it fails as it is opened, before any output is.
    EXPECT_EQ(failureOf([&] { BlockFile f; openBlockFile(f, kFirstUnit, folder, kOpenRead); }),
              "cannot read input file \"" + folder + "\": Is a directory");
}

// The files opened with one ProgramArguments record are known by device and
// inode: an output that is one of them is refused before it is opened, and
// so is an input that is an output already opened; two inputs may be the
// same file (a comparison of a file with itself).
TEST(BlockFileOpen, SameFileRefusals) {
    struct Open {
        std::string name;
        int32_t mode;
    };
    struct Case {
        const char* what;
        std::vector<Open> opens;  // all but the last succeed
        std::string failure;      // of the last open; empty: it succeeds too
    };
    // In the fourth case the output matches the second of two inputs under another spelling, so
    // comparing names or looking only at the first file would miss it. /dev/null is exempt: it may
    // be input and output at once.
    const Case cases[] = {
        {"output is the input", {{"a.raw", kOpenRead}, {"a.raw", kOpenWrite}},
         "output file \"a.raw\" refused: it is the input file \"a.raw\""},
        {"output through a hard link", {{"a.raw", kOpenRead}, {"hard.raw", kOpenWrite}},
         "output file \"hard.raw\" refused: it is the input file \"a.raw\""},
        {"output through a symbolic link", {{"link.raw", kOpenRead}, {"a.raw", kOpenWrite}},
         "output file \"a.raw\" refused: it is the input file \"link.raw\""},
        {"output is the second input", {{"b.raw", kOpenRead}, {"a.raw", kOpenRead}, {"./a.raw", kOpenWrite}},
         "output file \"./a.raw\" refused: it is the input file \"a.raw\""},
        {"output opened twice", {{"new.raw", kOpenWrite}, {"new.raw", kOpenWrite}},
         "output file \"new.raw\" refused: it is the output file \"new.raw\""},
        {"input is the output", {{"new.raw", kOpenWrite}, {"new.raw", kOpenRead}},
         "input file \"new.raw\" refused: it is the output file \"new.raw\""},
        {"two inputs are the same file", {{"a.raw", kOpenRead}, {"hard.raw", kOpenRead}}, ""},
        {"another output", {{"a.raw", kOpenRead}, {"b.raw", kOpenWrite}}, ""},
        {"/dev/null twice", {{"/dev/null", kOpenRead}, {"/dev/null", kOpenWrite}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeSamples(dir / "a.raw", pattern(512));
        writeSamples(dir / "b.raw", pattern(256));
        std::filesystem::create_hard_link(dir / "a.raw", dir / "hard.raw");
        // The target is relative to the folder of the link, so it leads to a.raw in the same
        // folder.
        std::filesystem::create_symlink("a.raw", dir / "link.raw");
        const std::string before = readFile(dir / "a.raw");
        // Joining paths does not normalise them, so "./a.raw" keeps its "./" and the message can
        // be checked for the name as given.
        const auto path = [&](const std::string& name) { return name[0] == '/' ? name : (dir / name).string(); };
        // Messages quote the names as given; the folder is cut off for the check.
        const auto local = [&](std::string message) {
            for (size_t at; (at = message.find(dir.path().string() + "/")) != std::string::npos;)
                message.erase(at, dir.path().string().size() + 1);
            return message;
        };
        // One record for all opens of a case, since it carries the files that later opens are
        // compared with.
        ProgramArguments arguments;
        std::vector<BlockFile> files(c.opens.size());
        // Written as i + 1 < size so that the last open is left out; a failure in these earlier
        // opens is not caught and ends the test.
        for (size_t i = 0; i + 1 < c.opens.size(); ++i)
            openBlockFile(files[i], 101, path(c.opens[i].name), c.opens[i].mode, &arguments);
        const Open& last = c.opens.back();
        const bool existed = std::filesystem::exists(path(last.name));
        const std::string failure = local(failureOf([&] {
            openBlockFile(files.back(), 102, path(last.name), last.mode, &arguments);
        }));
        EXPECT_EQ(failure, c.failure.empty() ? "(no failure)" : c.failure);
        if (!c.failure.empty()) {
            // A refused open leaves the record without a descriptor and neither creates nor
            // removes the file.
            EXPECT_EQ(files.back().fd, -1);
            EXPECT_EQ(std::filesystem::exists(path(last.name)), existed);
        }
        // Holds for the successful cases too, as no values are written. In the refused cases it
        // shows that the input was not cut.
        EXPECT_EQ(readFile(dir / "a.raw"), before);
    }
}

TEST(BlockFileOpen, PermissionFailures) {
    // Root passes these permission checks, so the opens below would succeed.
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
    TempDir dir;
    const auto locked = dir / "locked.raw";
    writeSamples(locked, pattern(256));
    // Mode 0 shuts out the owner as well, so it has to be set after the samples are written.
    chmod(locked.c_str(), 0);
    std::filesystem::create_directory(dir / "readonly");
    // The folder can be read and entered but not written, so creating out.raw in it is what fails.
    chmod((dir / "readonly").c_str(), 0555);
    const std::string inReadonly = (dir / "readonly" / "out.raw").string();
    EXPECT_EQ(failureOf([&] { BlockFile f; openBlockFile(f, kFirstUnit, locked.string(), kOpenRead); }),
              "cannot open input file \"" + locked.string() + "\": Permission denied");
    EXPECT_EQ(failureOf([&] { BlockFile f; openBlockFile(f, kSecondUnit, locked.string(), kOpenWrite); }),
              "cannot open output file \"" + locked.string() + "\": Permission denied");
    EXPECT_EQ(failureOf([&] { BlockFile f; openBlockFile(f, kSecondUnit, inReadonly, kOpenWrite); }),
              "cannot open output file \"" + inReadonly + "\": Permission denied");
}

// The program frame turns a failure into "<program>: <message>" on standard
// error and exit status 1, also when standard output cannot take the lines.
TEST(ProgramFrameDeathTest, FailuresEndWithStatusOne) {
    char name[] = "frame";
    char* argv[] = {name, nullptr};
    auto writeFullDevice = [](ProgramArguments&) {
        BlockFile file;
        openBlockFile(file, kFirstUnit, "/dev/full", kOpenWrite);
        // The 256th value completes the block and its write throws, so the return of 0 is not
        // reached.
        for (int i = 0; i < 256; ++i) writeBlockValue(file, i);
        return 0;
    };
    // EXPECT_EXIT runs the statement in a child process and matches the pattern against its
    // standard error; std::exit passes on the status returned by runProgram.
    EXPECT_EXIT(std::exit(runProgram("frame", 1, argv, writeFullDevice)), ::testing::ExitedWithCode(1),
                "^frame: cannot write output file \"/dev/full\": No space left on device\n$");
    // The line fits the buffer of stdout, so printf can succeed on a full device and the lambda
    // returns 0. The failure appears when the buffer is flushed, and runProgram must still turn it
    // into status 1.
    auto printLines = [](ProgramArguments&) {
        std::printf("a result line\n");
        return 0;
    };
    // The redirection happens in the child, so the output of the test program itself is untouched.
    // Status 99 keeps a failed redirection apart from the expected status 1.
    EXPECT_EXIT(
        {
            if (!std::freopen("/dev/full", "w", stdout)) std::_Exit(99);
            std::exit(runProgram("frame", 1, argv, printLines));
        },
        ::testing::ExitedWithCode(1), "^frame: cannot write standard output: No space left on device\n$");
    // The counterpart with a working standard output: the same lines give status 0 and leave
    // standard error empty.
    EXPECT_EXIT(std::exit(runProgram("frame", 1, argv, printLines)), ::testing::ExitedWithCode(0), "^$");
}
