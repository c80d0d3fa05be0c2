/*
 * Support for fuzz harnesses: it decodes raw input bytes into values, manages a per-process
 * scratch folder, and runs a program's main() in-process with its standard streams held in memory.
 * The byte reader moves one position forward through the input, and its multi-byte reads are built
 * on the single-byte one, so running out of data gives zeros instead of an error. The scratch
 * folder is created on first use, after folders of dead processes are cleared, and an exit handler
 * removes it. Failures end in an abort.
 */
#include "fuzz_support.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fuzzsupport {

void checkFailed(const char* condition, const char* file, int line, const std::string& detail) {
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s:%d: check failed: %s\n  %s\n", file, line, condition, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

uint8_t FuzzBytes::byte() { return pos_ < size_ ? data_[pos_++] : 0; }

// The two reads are separate statements because the operands of | have no fixed evaluation order.
// Bytes FE FF give 0xFFFE, which is -2; a lone last byte gets a zero high half.
int16_t FuzzBytes::int16le() {
    uint16_t low = byte();
    uint16_t high = byte();
    return static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
}

uint32_t FuzzBytes::uint32le() {
    uint32_t v = 0;
    // Widened before the shift: a byte of 0x80 or more, promoted to int, would overflow when
    // shifted by 24.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
    return v;
}

uint64_t FuzzBytes::uint64le() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
    return v;
}

std::string FuzzBytes::bytes(size_t count) {
    // Clamping keeps pos_ from passing size_, so the unsigned subtraction in remaining() can't
    // wrap.
    if (count > remaining()) count = remaining();
    std::string s(reinterpret_cast<const char*>(data_ + pos_), count);
    pos_ += count;
    return s;
}

std::string tile(const std::string& pattern, size_t size) {
    // An empty pattern would never lengthen s, and the loop below would not end.
    if (pattern.empty()) return std::string(size, '\0');
    std::string s;
    s.reserve(size);
    while (s.size() < size) s.append(pattern, 0, std::min(pattern.size(), size - s.size()));
    return s;
}

std::vector<int32_t> values16(const std::string& bytes) {
    std::vector<int32_t> v(bytes.size() / 2);
    for (size_t k = 0; k < v.size(); ++k) {
        // Going through uint8_t stops a negative char from spreading its sign over the high byte.
        // An odd last byte is dropped.
        auto raw = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * k]) |
                                         (static_cast<uint8_t>(bytes[2 * k + 1]) << 8));
        v[k] = static_cast<int16_t>(raw);
    }
    return v;
}

namespace {

constexpr const char* kFolderPrefix = "celpkit-fuzz-";

// Folders of this kind whose process is gone: libFuzzer ends its runs
// without running exit handlers, so every process removes what earlier ones
// left behind.
void removeStaleFolders(const std::filesystem::path& base) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kFolderPrefix, 0) != 0) continue;
        const std::string digits = name.substr(std::strlen(kFolderPrefix));
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(digits));
        // Signal 0 only probes for the process. Only ESRCH means it is gone; with EPERM it exists
        // under another user, so its folder stays.
        if (pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH) std::filesystem::remove_all(entry.path(), ec);
    }
}

// Never destroyed: the exit handler that removes the folder still needs it.
const std::string& scratchFolder() {
    static const std::string& folder = *new std::string([] {
        const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        removeStaleFolders(base);
        const std::filesystem::path path = base / (kFolderPrefix + std::to_string(getpid()));
        std::error_code ec;
        // A folder with this very pid can remain from an earlier process, and the stale sweep
        // skips it. It must go first, since create_directory returns false for an existing folder.
        std::filesystem::remove_all(path, ec);
        if (!std::filesystem::create_directory(path, ec)) {
            std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), ec.message().c_str());
            std::abort();
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchFolder(), ignored);
        });
        return path.string();
    }());
    return folder;
}

}  // namespace

std::string scratchPath(const std::string& name) {
    std::string path = scratchFolder() + "/" + name;
    FUZZ_CHECK(path.size() <= 80, "scratch path too long for an answer: " + path);
    return path;
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot create " + path);
    if (!bytes.empty()) FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(), path);
    // Buffered data may reach the disk only here, so a late write error shows up in fclose.
    FUZZ_CHECK(std::fclose(f) == 0, path);
}

std::string readBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    FUZZ_CHECK(static_cast<bool>(f), "cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

namespace {

// References, because a memory stream's pointer and size are settled only once it is closed;
// copies taken at the call would be stale. The buffer is malloc'd and freed here.
std::string drain(std::FILE* file, char*& data, size_t& size) {
    std::fclose(file);
    std::string s(data, size);
    std::free(data);
    return s;
}

}  // namespace

ProgramRun runMain(int (*programMain)(int, char**), const std::string& answers, const std::vector<std::string>& args) {
    // glibc's standard streams are plain variables: point them at memory for
    // the duration of the call.
    std::string input = answers;
    // fmemopen may refuse a zero size, so empty answers read from /dev/null, which gives end of
    // file at once.
    std::FILE* in = input.empty() ? std::fopen("/dev/null", "r") : fmemopen(input.data(), input.size(), "r");
    char* outData = nullptr;
    size_t outSize = 0;
    char* errData = nullptr;
    size_t errSize = 0;
    std::FILE* out = open_memstream(&outData, &outSize);
    std::FILE* err = open_memstream(&errData, &errSize);
    FUZZ_CHECK(in != nullptr && out != nullptr && err != nullptr, "cannot set up the standard streams");

    std::vector<std::string> argStore;
    argStore.push_back("program");
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argStore is complete, since its growth could move the strings.
    // The closing null isn't counted in argc.
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Pending harness output goes to the real streams before they are swapped.
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE* savedIn = stdin;
    std::FILE* savedOut = stdout;
    std::FILE* savedErr = stderr;
    stdin = in;
    stdout = out;
    stderr = err;
    ProgramRun run;
    run.status = programMain(static_cast<int>(argv.size()) - 1, argv.data());
    stdin = savedIn;
    stdout = savedOut;
    stderr = savedErr;

    std::fclose(in);
    run.out = drain(out, outData, outSize);
    run.err = drain(err, errData, errSize);
    return run;
}

// Only the number of warnings is matched to the inputs, not which file each names. With one fLaC
// input among three, exactly one complete warning line passes; with no audio input, err must be
// empty.
bool onlyAudioWarnings(const std::string& err, const std::vector<const std::string*>& inputs) {
    size_t audio = 0;
    for (const std::string* bytes : inputs) {
        const bool wav = bytes->size() >= 12 && bytes->compare(0, 4, "RIFF") == 0 && bytes->compare(8, 4, "WAVE") == 0;
        const bool flac = bytes->size() >= 4 && bytes->compare(0, 4, "fLaC") == 0;
        if (wav || flac) ++audio;
    }
    size_t lines = 0;
    size_t start = 0;
    while (start < err.size()) {
        const size_t end = err.find('\n', start);
        if (end == std::string::npos) return false;
        const std::string line = err.substr(start, end - start);
        if (line.find(": warning: input file ") == std::string::npos || line.find("sox -D ") == std::string::npos)
            return false;
        ++lines;
        start = end + 1;
    }
    return lines == audio;
}

// Decimal, each value followed by a blank, stopping at the end of the vector: {5, -2, 7} from 1
// with count 5 gives "-2 7 ".
std::string describe(const std::vector<int32_t>& values, size_t first, size_t count) {
    std::string s;
    for (size_t k = first; k < values.size() && k < first + count; ++k) s += std::to_string(values[k]) + " ";
    return s;
}

}  // namespace fuzzsupport
