// Result-line layouts: list layout and formatted layout, character for
// character.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "console.h"

using namespace celpkit;

// The value is rounded to seven significant digits and then padded with zeros to six decimals:
// 123456.78f is stored as 123456.78125, becomes 123456.8 and prints as 123456.800000. Zero takes
// the exponent form, and negative zero loses its sign there, unlike small negative values in the
// formatted layout.
TEST(ListLayout, RealsHaveSevenSignificantDigitsInTheFormChosenBeforeRounding) {
    const std::pair<float, const char*> cases[] = {
        // Fixed-point form for 1 <= |x| < 10^7, positions after the seventh
        // significant digit written as 0.
        {12.5f, "12.500000"},
        {15.2f, "15.200000"},
        {-3.2f, "-3.200000"},
        {1.0f, "1.000000"},
        {-1.0f, "-1.000000"},
        {1.2345678f, "1.234568"},
        {123456.78f, "123456.800000"},
        {1234567.8f, "1234568.000000"},
        {9999999.0f, "9999999.000000"},
        {9.9999996f, "10.000000"},
        {1.0000001f, "1.000000"},
        // Ties on the exact binary value go to the even digit.
        {1234567.5f, "1234568.000000"},
        {1234568.5f, "1234568.000000"},
        {12345675.0f, "1.234568E+07"},
        {12345665.0f, "1.234566E+07"},
        // Exponent form below 1 and from 10^7 on.
        {0.5f, "5.000000E-01"},
        {-0.5f, "-5.000000E-01"},
        {0.0f, "0.000000E+00"},
        {-0.0f, "0.000000E+00"},
        {0.99999994f, "9.999999E-01"},
        {0.1f, "1.000000E-01"},
        {-0.001f, "-1.000000E-03"},
        {1.0e7f, "1.000000E+07"},
        {1.0e-40f, "9.999946E-41"},
        {std::numeric_limits<float>::max(), "3.402823E+38"},
    };
    // The value goes into the message because an expected text alone does not show which stored
    // float was being formatted.
    for (const auto& [value, text] : cases) EXPECT_EQ(formatListReal(value), text) << "value " << value;
}

// An integer fills 11 columns at the start of a line or after a text, and 12 after another number.
// In exponent form a real fills 15 columns at the start and 16 after another number. Texts keep
// their own blanks at both ends and get none added, and an empty list gives an empty line.
TEST(ListLayout, FieldsAndTheExtraBlankBeforeLaterNumbers) {
    // The smallest int is written as a subtraction because the literal 2147483648 does not fit a
    // 32-bit int, so negating it would give a wider type. Its 11 characters fill the integer field
    // exactly.
    const std::pair<std::string, std::string> cases[] = {
        {formatListLine({123, " segments above threshold, WSNR =", 15.2f}),
         "        123 segments above threshold, WSNR =       15.200000"},
        {formatListLine({"First error position: ", 300}), "First error position:         300"},
        {formatListLine({4096, " codewords compared"}), "       4096 codewords compared"},
        {formatListLine({0.0f}), "   0.000000E+00"},
        {formatListLine({1, 2, -3}), "          1           2          -3"},
        {formatListLine({-2147483647 - 1, 2147483647}), "-2147483648  2147483647"},
        {formatListLine({"a", 1, "b", 2.5f, "c"}), "a          1b        2.500000c"},
        {formatListLine({0.5f, -0.5f}), "   5.000000E-01   -5.000000E-01"},
        {formatListLine({"  SEG256", "  GLOB  "}), "  SEG256  GLOB  "},
        {formatListLine({}), ""},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(line, expected);
}

// Rounding comes before the width check. 99999.994 rounds to 99999.99, which just fits 8 columns,
// while 99999.996 rounds to 100000.00, needs 9 and becomes asterisks. A negative value that rounds
// to zero keeps its minus sign, and NaN and infinities fill the field with asterisks.
TEST(FormattedLayout, RealsRoundedWithoutLeadingZeroAndAsterisksWhenTooWide) {
    struct Case {
        double value;
        // The total number of columns, sign and point included: -.50 needs four, so it overflows a
        // width of 3.
        int width;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {0.5, 8, 2, "     .50"},
        {-0.5, 8, 2, "    -.50"},
        {0.0, 8, 2, "     .00"},
        {200.0, 8, 2, "  200.00"},
        {15.77, 8, 2, "   15.77"},
        {-12.14, 8, 2, "  -12.14"},
        {0.996, 8, 2, "    1.00"},
        {-0.996, 8, 2, "   -1.00"},
        {-0.004, 8, 2, "    -.00"},
        {0.004, 8, 2, "     .00"},
        {0.125, 8, 2, "     .12"},  // tie on the exact value: even digit
        {0.375, 8, 2, "     .38"},
        {2.675, 8, 2, "    2.67"},  // 2.675 is stored just below the tie
        {12345.678, 8, 2, "12345.68"},
        {-1234.567, 8, 2, "-1234.57"},
        {99999.994, 8, 2, "99999.99"},
        {99999.996, 8, 2, "********"},
        {-99999.99, 8, 2, "********"},
        {123456.7, 8, 2, "********"},
        {0.5, 3, 2, ".50"},
        {-0.5, 3, 2, "***"},
        {1e300, 8, 2, "********"},
        {std::nan(""), 8, 2, "********"},
        {std::numeric_limits<double>::infinity(), 8, 2, "********"},
        {-std::numeric_limits<double>::infinity(), 6, 1, "******"},
        {3.14159, 10, 4, "    3.1416"},
        {0.05, 6, 1, "    .1"},
    };
    for (const Case& c : cases) {
        // Each case is a line of one field, so blanks on the left can come only from that field's
        // padding.
        EXPECT_EQ(formatFormattedLine({FormatField::realField(c.value, c.width, c.decimals)}), c.text)
            << c.value << " in " << c.width << "." << c.decimals;
    }
}

// The minus sign counts towards the width: 12345678 fills 8 columns, but -12345678 needs 9 and
// turns into asterisks. A text takes just its own length, so "|" directly follows the number
// before it.
TEST(FormattedLayout, IntegersAndTextsFollowOneAnotherWithoutSeparators) {
    const std::pair<std::string, std::string> cases[] = {
        {formatFormattedLine({FormatField::integerField(249, 8)}), "     249"},
        {formatFormattedLine({FormatField::integerField(0, 8)}), "       0"},
        {formatFormattedLine({FormatField::integerField(-1234567, 8)}), "-1234567"},
        {formatFormattedLine({FormatField::integerField(12345678, 8)}), "12345678"},
        {formatFormattedLine({FormatField::integerField(123456789, 8)}), "********"},
        {formatFormattedLine({FormatField::integerField(-12345678, 8)}), "********"},
        {formatFormattedLine({FormatField::textField("  Min. segment:"), FormatField::integerField(3, 8),
                              FormatField::integerField(40, 8)}),
         "  Min. segment:       3      40"},
        {formatFormattedLine({FormatField::realField(15.77, 8, 2), FormatField::realField(-0.14, 8, 2),
                              FormatField::textField("|")}),
         "   15.77    -.14|"},
        {formatFormattedLine({}), ""},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(line, expected);
}

// Lines written to a stream: list lines whole, formatted lines without their
// first character, each with a line end.
TEST(ResultLines, WrittenLinesDropOnlyTheFirstCharacterOfFormattedLines) {
    // open_memstream stores the address and length of its growing buffer through these two
    // variables, so they must outlive the stream.
    char* data = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&data, &size);
    // Stops the test here on failure, since the writes below need a valid stream.
    ASSERT_NE(out, nullptr);
    // The formatted line starts with two blanks before 200.00; one is dropped, so the expected
    // text starts with one.
    writeFormattedLine({FormatField::realField(200.0, 8, 2), FormatField::realField(0.5, 8, 2)}, out);
    writeFormattedLine({FormatField::textField("  Min. segment:"), FormatField::integerField(0, 8)}, out);
    // An empty formatted line has no first character to drop and still yields its line end.
    writeFormattedLine({}, out);
    writeListLine({"Active segments :", 284}, out);
    writeListLine({}, out);
    writeLine("Files are identical", out);
    // Closing flushes the stream and brings data and size up to date; before that they need not
    // describe what was written.
    std::fclose(out);
    // Copied by length, so the comparison covers exactly the bytes written.
    std::string text(data, size);
    // The buffer belongs to the caller even after the stream is closed, and text already holds its
    // own copy.
    std::free(data);
    EXPECT_EQ(text,
              " 200.00     .50\n"
              " Min. segment:       0\n"
              "\n"
              "Active segments :        284\n"
              "\n"
              "Files are identical\n");
}
