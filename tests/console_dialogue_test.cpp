// Console dialogue: prompts on lines of their own, 80-character text answers,
// free-format integer answers and the end of input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "blockfile.h"
#include "console.h"

using namespace celpkit;

namespace {

// A console: answers fed from a string, prompts collected in a string.
class Console {
public:
    // The answers go into a temporary file with fwrite and an explicit length, so NUL bytes inside
    // them reach the reader. The rewind is needed between the writing and the first read: it takes
    // the stream back to its first byte.
    explicit Console(const std::string& answers) : in_(std::tmpfile()), out_(open_memstream(&data_, &size_)) {
        std::fwrite(answers.data(), 1, answers.size(), in_);
        std::rewind(in_);
    }
    // The order matters: closing out_ may still flush into the buffer and move it, so data_ is
    // final only after fclose. The buffer of open_memstream belongs to the caller and is released
    // with free.
    ~Console() {
        std::fclose(in_);
        std::fclose(out_);
        std::free(data_);
    }
    std::FILE* in() const { return in_; }
    std::FILE* out() const { return out_; }
    // data_ and size_ are only up to date after a flush or a close, hence the fflush before the
    // copy. The string holds everything written since the console was made, not just the last
    // prompt.
    std::string written() {
        std::fflush(out_);
        return std::string(data_, size_);
    }

private:
    std::FILE* in_;
    // data_ and size_ must stay declared before out_. Members are initialized in declaration
    // order, so their initial values are in place before open_memstream gets their addresses and
    // cannot overwrite what it stores.
    char* data_ = nullptr;
    size_t size_ = 0;
    std::FILE* out_;
};

// Takes at most 80 characters: for a longer text the unsigned 80 - text.size() wraps around to a
// huge count and the string constructor throws.
std::string padded(const std::string& text) { return text + std::string(80 - text.size(), ' '); }

}  // namespace

TEST(AskText, AnswersAreTheFirst80CharactersPaddedWithBlanks) {
    // Two different halves show which end is kept: the first 80 characters are 50 times a and 30
    // times b.
    const std::string hundred = std::string(50, 'a') + std::string(50, 'b');
    // One CR directly before the line end, or at the end of input, belongs to the line end and is
    // dropped; a CR elsewhere stays, so "two crs\r\r\n" keeps its first. With 80 x and "\r\n" the
    // CR is character 81 and must not count as part of the answer. Leading blanks are kept.
    const std::pair<std::string, std::string> cases[] = {
        {hundred + "\n", hundred.substr(0, 80)},
        {"\n", std::string(80, ' ')},
        {"name.raw\n", padded("name.raw")},
        {"  name.raw  \n", padded("  name.raw  ")},
        {"no line end", padded("no line end")},
        {"tab\tand cr\r\n", padded("tab\tand cr")},
        {"cr\rinside\n", padded("cr\rinside")},
        {"two crs\r\r\n", padded("two crs\r")},
        {"cr at the end of input\r", padded("cr at the end of input")},
        {std::string(80, 'x') + "\r\n", std::string(80, 'x')},
        {std::string(80, 'x') + "\n", std::string(80, 'x')},
    };
    for (const auto& [input, answer] : cases) {
        Console console(input);
        EXPECT_EQ(askText("Input file name: ", console.in(), console.out()), answer);
        // The prompt is written unchanged, with its trailing blank, and a line end follows it.
        EXPECT_EQ(console.written(), "Input file name: \n");
    }
}

// A name would be cut at a NUL byte (the system takes names up to their first
// NUL), so an answer holding one is refused rather than cut.
TEST(AskText, AnswersHoldingANulByteAreRefused) {
    // The strings are built with explicit lengths, as a plain literal would end at its first NUL.
    // Positions count from 1: in "s.raw" the NUL follows five characters and is character 6. The
    // last case has it at 101, so characters beyond the 80 that are kept are checked too. The
    // messages quote the prompt without its trailing blank.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("s.raw\0x\n", 8), "answer to \"Input file name:\" holds a NUL byte (character 6)"},
        {std::string("\0\n", 2), "answer to \"Input file name:\" holds a NUL byte (character 1)"},
        {std::string(100, 'n') + std::string("\0", 1), "answer to \"Input file name:\" holds a NUL byte (character 101)"},
    };
    for (const auto& [input, message] : cases) {
        Console console(input);
        try {
            askText("Input file name: ", console.in(), console.out());
            ADD_FAILURE() << "no failure";
        } catch (const FatalError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

TEST(AskText, EachAnswerComesFromTheNextLineAndEndOfInputFails) {
    // Three lines for four questions: an empty line is an answer of 80 blanks, and the last line
    // counts although it has no line end.
    Console console("first\n\nthird");
    EXPECT_EQ(askText("A: ", console.in(), console.out()), padded("first"));
    EXPECT_EQ(askText("B: ", console.in(), console.out()), padded(""));
    EXPECT_EQ(askText("C: ", console.in(), console.out()), padded("third"));
    try {
        askText("D: ", console.in(), console.out());
        ADD_FAILURE() << "no failure at the end of input";
    } catch (const FatalError& error) {
        EXPECT_STREQ(error.what(), "no answer to \"D:\": end of input");
    }
    // The prompt of the failed question is there as well, so it is written before the answer is
    // read.
    EXPECT_EQ(console.written(), "A: \nB: \nC: \nD: \n");
}

// A line far longer than anything an answer needs (here 3 MB without a line
// end until the very end) still gives its first 80 characters, and the next
// answer comes from the line after it.
TEST(AskText, VeryLongLinesAreReadToTheirEnd) {
    // 3 << 20 is 3145728, so the line has 3145732 characters before its end.
    const std::string line = "long" + std::string(3 << 20, 'x');
    Console console(line + "\n7\n");
    EXPECT_EQ(askText("A: ", console.in(), console.out()), line.substr(0, 80));
    // Getting 7 shows that the whole rest of the long line was consumed; otherwise this would read
    // an x and fail.
    EXPECT_EQ(askInteger("B: ", console.in(), console.out()), 7);
}

TEST(AskInteger, FreeFormatIntegers) {
    // Blank lines before the number are skipped, and a blank, a comma or a slash ends it: "12,3"
    // gives 12. The smallest value is written as -2147483647 - 1 because 2147483648 does not fit
    // an int.
    const std::pair<std::string, int32_t> cases[] = {
        {"1\n", 1},
        {" 1\n", 1},
        {"\n0\n", 0},
        {"   \n\n  -5 and the rest\n", -5},
        {"+7\n", 7},
        {"12,3\n", 12},
        {"4/\n", 4},
        {"007\n", 7},
        {"-0\n", 0},
        {"1", 1},
        {"2147483647\n", 2147483647},
        {"-2147483648\n", -2147483647 - 1},
        {"1\r\n", 1},
        {"\r\n0\r\n", 0},
        {"  3 \r\n", 3},
    };
    for (const auto& [input, value] : cases) {
        Console console(input);
        EXPECT_EQ(askInteger("Postfilter? ", console.in(), console.out()), value) << '"' << input << '"';
        // The prompt appears once, even where blank lines were skipped before the number.
        EXPECT_EQ(console.written(), "Postfilter? \n");
    }
}

TEST(AskInteger, AnythingElseFailsNamingTheAnswer) {
    // A tab is not a blank here, and a sign needs a digit right after it. Well-formed numbers
    // outside 32 bits get a message of their own, even those too long for 64 bits. A NUL is
    // refused also after a complete number ("1 \0", character 3) and on a line before the number.
    // Only one CR goes with the line end, so "1\r\r\n" leaves "1\r".
    const std::pair<std::string, std::string> cases[] = {
        {"abc\n", "answer \"abc\" to \"Postfilter?\" is not an integer"},
        {"1.5\n", "answer \"1.5\" to \"Postfilter?\" is not an integer"},
        {"1x\n", "answer \"1x\" to \"Postfilter?\" is not an integer"},
        {"-\n", "answer \"-\" to \"Postfilter?\" is not an integer"},
        {"+ 1\n", "answer \"+ 1\" to \"Postfilter?\" is not an integer"},
        {",5\n", "answer \",5\" to \"Postfilter?\" is not an integer"},
        {"\t1\n", "answer \"\t1\" to \"Postfilter?\" is not an integer"},
        {"2147483648\n", "answer \"2147483648\" to \"Postfilter?\" is outside the 32-bit integer range"},
        {"-2147483649\n", "answer \"-2147483649\" to \"Postfilter?\" is outside the 32-bit integer range"},
        {"99999999999999999999999\n",
         "answer \"99999999999999999999999\" to \"Postfilter?\" is outside the 32-bit integer range"},
        {"", "no answer to \"Postfilter?\": end of input"},
        {"\n  \n\n", "no answer to \"Postfilter?\": end of input"},
        {std::string("1\0\n", 3), "answer to \"Postfilter?\" holds a NUL byte (character 2)"},
        {std::string("\0\n1\n", 4), "answer to \"Postfilter?\" holds a NUL byte (character 1)"},
        {std::string("1 \0\n", 4), "answer to \"Postfilter?\" holds a NUL byte (character 3)"},
        {"1\r\r\n", "answer \"1\r\" to \"Postfilter?\" is not an integer"},
    };
    for (const auto& [input, message] : cases) {
        Console console(input);
        try {
            int32_t value = askInteger("Postfilter? ", console.in(), console.out());
            ADD_FAILURE() << '"' << input << "\" read as " << value;
        } catch (const FatalError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

TEST(AskInteger, RestOfTheLineIsDroppedBeforeTheNextAnswer) {
    // The empty line is skipped, 3 is taken and " 4 5" is dropped. If the rest of the line stayed,
    // the text question would get it instead of "name".
    Console console("\n 3 4 5\nname\n");
    EXPECT_EQ(askInteger("N: ", console.in(), console.out()), 3);
    EXPECT_EQ(askText("T: ", console.in(), console.out()), padded("name"));
    EXPECT_EQ(console.written(), "N: \nT: \n");
}
