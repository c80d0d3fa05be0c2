// Helpers shared by the fuzz harnesses: checks that end the run with a
// message, a reader for the fuzzer's bytes, scratch files, and running a
// program's real main() in this process with answers on standard input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzsupport {

// Prints what failed and aborts, so that libFuzzer (or the replay driver)
// reports the input as a finding.
[[noreturn]] void checkFailed(const char* condition, const char* file, int line, const std::string& detail);

#define FUZZ_CHECK(condition, detail)                                                   \
    do {                                                                                \
        if (!(condition)) ::fuzzsupport::checkFailed(#condition, __FILE__, __LINE__, (detail)); \
    } while (0)

// Takes values from the front of the fuzzer's input; past its end every
// value is 0 and every byte run empty.
class FuzzBytes {
public:
    FuzzBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t remaining() const { return size_ - pos_; }
    uint8_t byte();
    int16_t int16le();
    uint32_t uint32le();
    uint64_t uint64le();
    // The next `count` bytes (fewer at the end of the input).
    std::string bytes(size_t count);
    std::string rest() { return bytes(remaining()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// `pattern` repeated (and cut) to exactly `size` bytes; zeros when empty.
std::string tile(const std::string& pattern, size_t size);

// Little-endian 16-bit values of `bytes`, sign-extended, for every complete
// pair of bytes.
std::vector<int32_t> values16(const std::string& bytes);

// Path of a scratch file of this process, in a folder of its own that goes
// at exit (or, after a libFuzzer run, with the next harness process).
// The path is short enough to be given as an 80-character answer.
std::string scratchPath(const std::string& name);
void writeBytes(const std::string& path, const std::string& bytes);
std::string readBytes(const std::string& path);

struct ProgramRun {
    int status = -1;
    std::string out;  // what the program wrote to standard output
    std::string err;  // what it wrote to standard error
};

// Runs a program's main() in this process with `answers` as standard input
// and standard output and error collected.
ProgramRun runMain(int (*programMain)(int, char**), const std::string& answers,
                   const std::vector<std::string>& args = {});

// What a program may write to standard error on a normal run: one warning
// line for each input whose bytes begin like a WAV or FLAC file (such a file
// is read as every file is). True when `err` is exactly that.
bool onlyAudioWarnings(const std::string& err, const std::vector<const std::string*>& inputs);

// Hex dump of a few values for messages.
std::string describe(const std::vector<int32_t>& values, size_t first, size_t count);

}  // namespace fuzzsupport
