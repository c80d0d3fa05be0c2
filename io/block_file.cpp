// Block sample and codeword files: whole 512-byte blocks of little-endian
// 16-bit values, read and written through plain POSIX file descriptors so that
// every block costs exactly one read or write call (plus retries after a short
// transfer or an interrupted call).
#include "blockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "console.h"

namespace celpkit {

namespace {

constexpr size_t kBlockBytes = 2 * static_cast<size_t>(kBlockSize);

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

[[noreturn]] void failWithErrno(const std::string& what, const std::string& name, int error) {
    throw FatalError(what + " " + quoted(name) + ": " + std::strerror(error));
}

// The first kNameLength characters of `text`, blanks around them removed.
std::string nameFrom(std::string_view text) {
    return std::string(trimBlanks(text.substr(0, std::min(text.size(), static_cast<size_t>(kNameLength)))));
}

// A blank name: the next command-line argument not yet taken, else the
// console dialogue "UNIT <unit>? " repeated until a name is entered.
std::string substituteName(int32_t unit, ProgramArguments* arguments, std::FILE* in, std::FILE* out) {
    if (arguments != nullptr && arguments->next < arguments->args.size()) {
        std::string name = nameFrom(arguments->args[arguments->next]);
        ++arguments->next;
        if (!name.empty()) return name;
    }
    writeLine("File name missing or blank - please enter file name", out);
    const std::string prompt = "UNIT " + std::to_string(unit) + "? ";
    std::string line;
    for (;;) {
        writeLine(prompt, out);
        flushDialogue(out);
        if (!readAnswerLine(in, line))
            throw FatalError("no file name for unit " + std::to_string(unit) +
                             ": end of input before the answer");
        if (line.find('\0') != std::string::npos)
            throw FatalError("file name for unit " + std::to_string(unit) + " holds a NUL byte");
        std::string name = nameFrom(line);
        if (!name.empty()) return name;
    }
}

// Reads up to kBlockBytes bytes; returns how many arrived before the end of
// the file. Throws on a read error.
size_t readBlockBytes(BlockFile& file, unsigned char* bytes) {
    size_t got = 0;
    while (got < kBlockBytes) {
        ssize_t n = ::read(file.fd, bytes + got, kBlockBytes - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            failWithErrno("cannot read input file", file.name, errno);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// A block that could not be written whole is taken out of a regular file
// again, so that the file ends at the last complete block.
[[noreturn]] void failBlockWrite(BlockFile& file, size_t partial, int error) {
    struct stat info {};
    if (partial > 0 && ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode)) {
        off_t end = ::lseek(file.fd, 0, SEEK_CUR);
        if (end >= static_cast<off_t>(partial)) (void)::ftruncate(file.fd, end - static_cast<off_t>(partial));
    }
    failWithErrno("cannot write output file", file.name, error);
}

void writeBlockBytes(BlockFile& file, const unsigned char* bytes) {
    size_t done = 0;
    while (done < kBlockBytes) {
        ssize_t n = ::write(file.fd, bytes + done, kBlockBytes - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failBlockWrite(file, done, errno);
        }
        if (n == 0) failBlockWrite(file, done, ENOSPC);
        done += static_cast<size_t>(n);
    }
}

// The first block written replaces whatever an existing file held. Only a
// regular file can be cut; devices and pipes are written as they are.
void cutOldContents(BlockFile& file) {
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) failWithErrno("cannot write output file", file.name, errno);
    if (S_ISREG(info.st_mode)) {
        if (::ftruncate(file.fd, 0) != 0) failWithErrno("cannot write output file", file.name, errno);
        if (::lseek(file.fd, 0, SEEK_SET) < 0) failWithErrno("cannot write output file", file.name, errno);
    }
    file.cutPending = false;
}

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Why a file with `info` must not be opened for writing (or, when `writing`
// is false, for reading) next to the files already opened and the standard
// streams; an empty text when nothing is against it.
std::string conflictOf(const struct stat& info, bool writing, const ProgramArguments* arguments, std::FILE* in,
                       std::FILE* out) {
    // A character device that is not a terminal (/dev/null, /dev/zero) keeps
    // nothing that values written to it could spoil.
    if (arguments != nullptr && !S_ISCHR(info.st_mode)) {
        for (const OpenedFile& opened : arguments->opened) {
            if (opened.device != static_cast<uint64_t>(info.st_dev) ||
                opened.inode != static_cast<uint64_t>(info.st_ino))
                continue;
            if (opened.writing) return "it is the output file " + quoted(opened.name);
            if (writing) return "it is the input file " + quoted(opened.name);
        }
    }
    if (!writing) return {};
    struct Stream {
        int fd;
        const char* what;
    };
    const Stream streams[] = {
        {STDIN_FILENO, "standard input, where the answers come from"},
        {STDOUT_FILENO, "standard output, which carries the dialogue"},
        {STDERR_FILENO, "standard error, which carries the messages"},
        {in != nullptr ? ::fileno(in) : -1, "standard input, where the answers come from"},
        {out != nullptr ? ::fileno(out) : -1, "standard output, which carries the dialogue"},
    };
    for (const Stream& stream : streams) {
        struct stat streamInfo {};
        if (stream.fd < 0 || ::fstat(stream.fd, &streamInfo) != 0 || !sameObject(info, streamInfo)) continue;
        if (S_ISCHR(streamInfo.st_mode) && ::isatty(stream.fd) != 1) continue;
        return std::string("it is the program's ") + stream.what;
    }
    return {};
}

[[noreturn]] void refuse(const std::string& name, bool writing, const std::string& cause) {
    throw FatalError(std::string(writing ? "output" : "input") + " file " + quoted(name) + " refused: " + cause);
}

// A name as a shell word for the sox command of the warning below.
std::string shellWord(const std::string& name) {
    const bool plain = !name.empty() && name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789._/+-,:@%") == std::string::npos;
    if (plain) return name;
    std::string word = "'";
    for (char c : name) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// A WAV or FLAC file given as input is read like every file, as headerless
// 16-bit values; one line on standard error says so and how to convert it.
// Only files that can be read at an offset are looked at, so that nothing of
// a pipe is consumed.
void warnAboutAudioFile(int fd, const std::string& name) {
    unsigned char head[12];
    ssize_t n;
    do {
        n = ::pread(fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    const char* kind = nullptr;
    if (n >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) kind = "WAV";
    if (n >= 4 && std::memcmp(head, "fLaC", 4) == 0) kind = "FLAC";
    if (kind == nullptr) return;
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    std::string converted =
        (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) ? name.substr(0, dot) : name) +
        ".raw";
    if (converted == name) converted = name + ".raw";
    std::fprintf(stderr,
                 "%s: warning: input file %s is a %s file; it is read as headerless 16-bit values like every "
                 "file. To convert it: sox -D %s -r 8000 -c 1 -b 16 -e signed-integer -L %s\n",
                 program_invocation_short_name, quoted(name).c_str(), kind, shellWord(name).c_str(),
                 shellWord(converted).c_str());
    std::fflush(stderr);
}

int16_t saturate(int32_t value) {
    if (value > 32767) return 32767;
    if (value < -32768) return -32768;
    return static_cast<int16_t>(value);
}

}  // namespace

ProgramArguments::ProgramArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
}

BlockFile::~BlockFile() {
    if (fd >= 0) ::close(fd);
}

std::string_view trimBlanks(std::string_view text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

void openBlockFile(BlockFile& file, int32_t unit, std::string_view name, int32_t mode,
                   ProgramArguments* arguments, std::FILE* in, std::FILE* out) {
    if (file.fd >= 0) closeBlockFile(file);
    std::string fileName = nameFrom(name);
    if (fileName.empty()) fileName = substituteName(unit, arguments, in, out);

    file.unit = unit;
    file.position = 0;
    file.writing = (mode == kOpenWrite);
    file.reachedEnd = false;
    file.cutPending = file.writing;
    file.name = fileName;

    // An existing output is checked before it is opened, so that a refused
    // one is never created or touched; what was opened is checked again.
    struct stat info {};
    if (file.writing && ::stat(fileName.c_str(), &info) == 0) {
        const std::string conflict = conflictOf(info, true, arguments, in, out);
        if (!conflict.empty()) refuse(fileName, true, conflict);
    }

    int fd;
    do {
        fd = file.writing ? ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)
                          : ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) failWithErrno(file.writing ? "cannot open output file" : "cannot open input file", fileName, errno);
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        failWithErrno(file.writing ? "cannot open output file" : "cannot open input file", fileName, error);
    }
    if (!file.writing && S_ISDIR(info.st_mode)) {
        ::close(fd);
        failWithErrno("cannot read input file", fileName, EISDIR);
    }
    const std::string conflict = conflictOf(info, file.writing, arguments, in, out);
    if (!conflict.empty()) {
        ::close(fd);
        refuse(fileName, file.writing, conflict);
    }
    if (!file.writing) warnAboutAudioFile(fd, fileName);
    file.fd = fd;
    if (arguments != nullptr)
        arguments->opened.push_back(
            {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), file.writing, fileName});
}

void readBlockValue(BlockFile& file, int32_t& value, int32_t& endFlag) {
    if (file.fd < 0 || file.writing) throw FatalError("cannot read " + quoted(file.name) + ": not open for reading");
    if (file.position == 0) {
        if (file.reachedEnd)
            throw FatalError("cannot read input file " + quoted(file.name) + ": read again after its end");
        unsigned char bytes[kBlockBytes];
        if (readBlockBytes(file, bytes) < kBlockBytes) {
            file.reachedEnd = true;
            endFlag = 1;
            return;
        }
        for (int32_t i = 0; i < kBlockSize; ++i) {
            auto raw = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
            file.buffer[i] = static_cast<int16_t>(raw);
        }
    }
    value = file.buffer[file.position];
    ++file.position;
    if (file.position == kBlockSize) file.position = 0;
}

bool readBlockValues(BlockFile& file, int32_t* values, int32_t count, int32_t& endFlag) {
    int32_t i = 0;
    while (i < count) {
        if (file.position == 0 || file.fd < 0 || file.writing) {
            // A fetch (or a file that cannot be read): one value as always.
            readBlockValue(file, values[i], endFlag);
            if (endFlag == 1) return false;
            ++i;
            continue;
        }
        // The rest of the block in hand, as readBlockValue delivers it.
        const int32_t n = std::min(count - i, kBlockSize - file.position);
        std::copy(file.buffer + file.position, file.buffer + file.position + n, values + i);
        file.position += n;
        if (file.position == kBlockSize) file.position = 0;
        i += n;
    }
    return true;
}

void writeBlockValues(BlockFile& file, const int16_t* values, size_t count) {
    size_t i = 0;
    while (i < count) {
        if (file.fd < 0 || !file.writing || file.position == kBlockSize - 1) {
            // The value that completes a block (or a file that cannot be
            // written): as writeBlockValue writes it.
            writeBlockValue(file, values[i++]);
            continue;
        }
        // Values that stay in the block in hand.
        const size_t n = std::min(count - i, static_cast<size_t>(kBlockSize - 1 - file.position));
        std::copy(values + i, values + i + n, file.buffer + file.position);
        file.position += static_cast<int32_t>(n);
        i += n;
    }
}

void writeBlockValue(BlockFile& file, int32_t value) {
    if (file.fd < 0 || !file.writing)
        throw FatalError("cannot write " + quoted(file.name) + ": not open for writing");
    file.buffer[file.position] = value;
    if (file.position < kBlockSize - 1) {
        ++file.position;
        return;
    }
    unsigned char bytes[kBlockBytes];
    for (int32_t i = 0; i < kBlockSize; ++i) {
        auto raw = static_cast<uint16_t>(saturate(file.buffer[i]));
        bytes[2 * i] = static_cast<unsigned char>(raw & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(raw >> 8);
    }
    if (file.cutPending) cutOldContents(file);
    writeBlockBytes(file, bytes);
    file.position = 0;
}

void closeBlockFile(BlockFile& file) {
    if (file.fd < 0) return;
    int fd = file.fd;
    file.fd = -1;
    // Writes go straight to the file, so a failing close of an output file
    // (possible on network file systems) means data may have been lost.
    if (::close(fd) != 0 && file.writing && errno != EINTR)
        failWithErrno("cannot close output file", file.name, errno);
}

}  // namespace celpkit
