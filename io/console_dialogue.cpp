// Console dialogue: one prompt per line, one answer per input line.
#include <cerrno>
#include <cstring>
#include <limits>

#include "blockfile.h"
#include "console.h"

namespace celpkit {

namespace {

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The prompt without its closing blank, for messages.
std::string promptName(std::string_view prompt) { return quoted(trimBlanks(prompt)); }

void ask(std::string_view prompt, std::FILE* out) {
    writeLine(prompt, out);
    flushDialogue(out);
}

[[noreturn]] void endOfInput(std::string_view prompt) {
    throw FatalError("no answer to " + promptName(prompt) + ": end of input");
}

// No file name and no number holds a NUL byte; a name would be cut there.
void refuseNulByte(const std::string& line, std::string_view prompt) {
    const size_t at = line.find('\0');
    if (at == std::string::npos) return;
    throw FatalError("answer to " + promptName(prompt) + " holds a NUL byte (character " + std::to_string(at + 1) +
                     ")");
}

bool isBlankLine(const std::string& line) { return line.find_first_not_of(' ') == std::string::npos; }

enum class IntegerAnswer { Valid, NotAnInteger, OutOfRange };

// Reads a free-format integer from the start of `line` (after blanks): an
// optional sign and decimal digits, ended by a blank, a comma, a slash or the
// end of the line; whatever follows is ignored.
IntegerAnswer parseInteger(const std::string& line, int32_t& value) {
    size_t i = line.find_first_not_of(' ');
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
        negative = line[i] == '-';
        ++i;
    }
    // The magnitude is clamped just above 2^31, which is enough to tell every
    // out-of-range answer from the largest valid ones.
    constexpr int64_t kLimit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
    int64_t magnitude = 0;
    size_t digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
        magnitude = magnitude * 10 + (line[i] - '0');
        if (magnitude > kLimit) magnitude = kLimit + 1;  // stays out of range, cannot overflow
    }
    if (digits == 0) return IntegerAnswer::NotAnInteger;
    if (i < line.size() && line[i] != ' ' && line[i] != ',' && line[i] != '/') return IntegerAnswer::NotAnInteger;
    int64_t result = negative ? -magnitude : magnitude;
    if (result > std::numeric_limits<int32_t>::max() || result < std::numeric_limits<int32_t>::min())
        return IntegerAnswer::OutOfRange;
    value = static_cast<int32_t>(result);
    return IntegerAnswer::Valid;
}

}  // namespace

bool readAnswerLine(std::FILE* in, std::string& line) {
    // Only the start of an answer can matter (80 characters of a name, an
    // integer after its blanks); the rest of a longer line is read and
    // dropped, so that input without line ends cannot exhaust memory.
    constexpr size_t kKeptCharacters = 1 << 20;
    // A carriage return just before the line end (a line from a system that
    // ends lines with CR LF) is not part of the answer; it is held back until
    // the next character shows whether the line ends there.
    line.clear();
    bool gotAny = false;
    bool heldReturn = false;
    for (;;) {
        int c = std::getc(in);
        if (c == EOF) {
            if (std::ferror(in)) {
                if (errno == EINTR) {
                    std::clearerr(in);
                    continue;
                }
                throw FatalError(std::string("cannot read standard input: ") + std::strerror(errno));
            }
            return gotAny;
        }
        gotAny = true;
        if (c == '\n') return true;
        if (heldReturn && line.size() < kKeptCharacters) line.push_back('\r');
        heldReturn = c == '\r';
        if (!heldReturn && line.size() < kKeptCharacters) line.push_back(static_cast<char>(c));
    }
}

std::string askText(std::string_view prompt, std::FILE* in, std::FILE* out) {
    ask(prompt, out);
    std::string line;
    if (!readAnswerLine(in, line)) endOfInput(prompt);
    refuseNulByte(line, prompt);
    line.resize(static_cast<size_t>(kNameLength), ' ');
    return line;
}

int32_t askInteger(std::string_view prompt, std::FILE* in, std::FILE* out) {
    ask(prompt, out);
    std::string line;
    do {
        if (!readAnswerLine(in, line)) endOfInput(prompt);
        refuseNulByte(line, prompt);
    } while (isBlankLine(line));
    int32_t value = 0;
    switch (parseInteger(line, value)) {
        case IntegerAnswer::Valid:
            return value;
        case IntegerAnswer::OutOfRange:
            throw FatalError("answer " + quoted(trimBlanks(line)) + " to " + promptName(prompt) +
                             " is outside the 32-bit integer range");
        case IntegerAnswer::NotAnInteger:
            break;
    }
    throw FatalError("answer " + quoted(trimBlanks(line)) + " to " + promptName(prompt) + " is not an integer");
}

namespace {

[[noreturn]] void failOutput(int error) {
    throw FatalError(std::string("cannot write standard output: ") +
                     (error != 0 ? std::strerror(error) : "write error"));
}

}  // namespace

// A failed write ends the program at once, while errno still names the cause
// (the stream only keeps that something failed).
void writeLine(std::string_view text, std::FILE* out) {
    errno = 0;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size()) failOutput(errno);
    if (std::fputc('\n', out) == EOF) failOutput(errno);
}

void flushDialogue(std::FILE* out) {
    errno = 0;
    if (std::fflush(out) != 0) failOutput(errno);
}

}  // namespace celpkit
