// Console dialogue and result-line layout shared by all programs.
//
// Every prompt is written on a line of its own; each answer is read from the
// next line of standard input. Result lines come in two layouts:
//  - list layout: integers right-aligned in 11 characters, single-precision
//    reals in 15 (12.500000, 5.000000E-01), one extra blank before every number
//    item but the first of the line;
//  - formatted layout: fields of given widths, reals with given decimals and no
//    leading zero below 1, asterisks when a value does not fit; the very first
//    character of a formatted line is not displayed.
//
// Input that ends before an answer, an integer answer that is not an integer
// and an answer that holds a NUL byte throw celpkit::FatalError. A carriage
// return just before the line end is not part of an answer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace celpkit {

// Writes `prompt` and a line end, reads the next line: its first 80
// characters, padded with blanks to 80.
std::string askText(std::string_view prompt, std::FILE* in = stdin, std::FILE* out = stdout);

// Writes `prompt` and a line end, reads one integer in free format: empty and
// all-blank lines are passed over; an optional sign and decimal digits, ended
// by a blank, a comma, a slash or the line end; the rest of that line is
// dropped.
int32_t askInteger(std::string_view prompt, std::FILE* in = stdin, std::FILE* out = stdout);

// Reads one line (without its line feed) into `line`. Returns false at the end
// of input before any character. Throws FatalError on a read error.
bool readAnswerLine(std::FILE* in, std::string& line);

// One item of a list line: a text, an integer or a single-precision real.
struct ListItem {
    enum class Kind { Text, Integer, Real } kind;
    std::string_view text{};
    int64_t integer = 0;
    float real = 0.0f;

    ListItem(const char* t) : kind(Kind::Text), text(t) {}
    ListItem(std::string_view t) : kind(Kind::Text), text(t) {}
    ListItem(int32_t i) : kind(Kind::Integer), integer(i) {}
    ListItem(int64_t i) : kind(Kind::Integer), integer(i) {}
    ListItem(uint64_t i) : kind(Kind::Integer), integer(static_cast<int64_t>(i)) {}
    ListItem(float r) : kind(Kind::Real), real(r) {}
};

// One field of a formatted line.
struct FormatField {
    enum class Kind { Text, Integer, Real } kind;
    std::string_view text{};
    int64_t integer = 0;
    double real = 0.0;
    int width = 0;
    int decimals = 0;

    static FormatField textField(std::string_view t) { return {Kind::Text, t, 0, 0.0, 0, 0}; }
    static FormatField integerField(int64_t v, int width) { return {Kind::Integer, {}, v, 0.0, width, 0}; }
    static FormatField realField(double v, int width, int decimals) {
        return {Kind::Real, {}, 0, v, width, decimals};
    }
};

// The list-layout text of one real (without its field padding).
std::string formatListReal(float x);

// The whole list line, without the line end.
std::string formatListLine(std::initializer_list<ListItem> items);

// The whole formatted line as laid out, without the line end. The first
// character is included here; writeFormattedLine leaves it out.
std::string formatFormattedLine(std::initializer_list<FormatField> fields);

void writeListLine(std::initializer_list<ListItem> items, std::FILE* out = stdout);
void writeFormattedLine(std::initializer_list<FormatField> fields, std::FILE* out = stdout);

// Writes one line (text and a line end) to `out`.
void writeLine(std::string_view text, std::FILE* out = stdout);

// Pushes the prompts written so far out to the user.
void flushDialogue(std::FILE* out = stdout);

// writeLine and flushDialogue throw FatalError "cannot write standard output:
// <cause>" when `out` does not take the text.

}  // namespace celpkit
