// Block sample and codeword files.
//
// Signal files and codeword files share one format: a headerless run of
// little-endian 16-bit two's complement values, moved in blocks of
// kBlockSize = 256 values (512 bytes). Only whole blocks count: a reader never
// sees the bytes of an incomplete last block and a writer only ever writes
// whole blocks, saturating each value to 16 bits as its block is written.
//
// Failures (a file that cannot be opened, read or written, or that is refused
// because writing it would destroy an input or mix with the dialogue; see
// openBlockFile) throw celpkit::FatalError with a one-line message naming the
// file and the cause; the programs turn it into a message on standard error
// and exit status 1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace celpkit {

inline constexpr int32_t kBlockSize = 256;
// The unit numbers of a program's files, as its prompts name them ("UNIT 101? "):
// the first file it opens and the second.
inline constexpr int32_t kFirstUnit = 101;
inline constexpr int32_t kSecondUnit = 102;
inline constexpr int32_t kOpenRead = 0;
inline constexpr int32_t kOpenWrite = 1;
// Length of a file-name answer; longer names are cut to this many characters.
inline constexpr int32_t kNameLength = 80;

// A failure that ends the program: message on standard error, exit status 1.
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file that a program has opened, known by its device and inode, so that
// an output can be told apart from the program's inputs whatever name, link or
// path reaches it.
struct OpenedFile {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool writing = false;
    std::string name;  // the name it was opened under (for messages)
};

// The program's command-line arguments, taken in order as the file names of
// answers left blank, and the files opened so far. The program owns one and
// passes it to every open.
struct ProgramArguments {
    std::vector<std::string> args;  // argv[1..], in order
    size_t next = 0;                // index of the next argument not yet taken
    std::vector<OpenedFile> opened; // every file opened with this record, in order

    ProgramArguments() = default;
    ProgramArguments(int argc, char** argv);
};

// One open block file, owned by the program that opened it.
struct BlockFile {
    int32_t unit = 0;              // kFirstUnit for the first file a program opens, kSecondUnit for the second
    int32_t buffer[kBlockSize]{};  // values of the current block
    int32_t position = 0;          // next value to deliver or store; 0: fetch / empty

    // Implementation details of the layer.
    int fd = -1;
    bool writing = false;
    bool reachedEnd = false;   // a fetch found no complete block
    bool cutPending = false;   // the first block written still has to cut the file
    std::string name;          // the file name as opened (for messages)

    BlockFile() = default;
    BlockFile(const BlockFile&) = delete;
    BlockFile& operator=(const BlockFile&) = delete;
    ~BlockFile();
};

// Opens `name` (an answer of up to 80 characters; blanks around it are not part
// of the name) and binds it to `file` as `unit`. mode kOpenWrite opens for
// writing, any other value for reading. A blank name takes the next
// command-line argument from `arguments` (if given), else asks on the console
// ("UNIT 101? ") until a non-blank name is entered.
//
// Refused with a FatalError, before anything is created or written:
//  - an output that is a file already opened with `arguments` (the same device
//    and inode, so also through "./", another path, a symbolic or hard link, a
//    name cut to 80 characters or an argument taken for a blank answer), and an
//    input that is an output already opened;
//  - an output that is the program's standard input, output or error (or the
//    dialogue's `in` and `out`), where prompts, answers and messages would mix
//    with the values; character devices other than terminals (/dev/null) are
//    let through, since nothing can be lost there;
//  - an input that is a directory.
// An input that begins like a WAV or FLAC file is read as every file is, after
// a one-line warning on standard error with the sox command that converts it.
void openBlockFile(BlockFile& file, int32_t unit, std::string_view name, int32_t mode,
                   ProgramArguments* arguments = nullptr, std::FILE* in = stdin,
                   std::FILE* out = stdout);

// Delivers the next value of the file, or sets endFlag to 1 when no complete
// block is left (value, position and buffer are then left as they were).
void readBlockValue(BlockFile& file, int32_t& value, int32_t& endFlag);

// Reads `count` values in order; stops as soon as endFlag is 1 and returns
// false then (the values already read are dropped by the caller), true when
// all `count` values were delivered.
bool readBlockValues(BlockFile& file, int32_t* values, int32_t count, int32_t& endFlag);

// Whether reading `count` more values fetches a block from the file (the
// block in hand has fewer left): a program that works on several values at a
// time finishes what it holds before such a read, so that a failing fetch
// finds the same output written as one value at a time would.
inline bool readFetches(const BlockFile& file, int32_t count) {
    return file.position == 0 || file.position + count > kBlockSize;
}

// Appends one value; a full block is saturated to 16 bits and written.
void writeBlockValue(BlockFile& file, int32_t value);
// writeBlockValue on each of `count` values in turn.
void writeBlockValues(BlockFile& file, const int16_t* values, size_t count);

// Closes the file; values that do not fill a block are dropped.
void closeBlockFile(BlockFile& file);

// Removes the blanks (space characters only) around a name.
std::string_view trimBlanks(std::string_view text);

}  // namespace celpkit
