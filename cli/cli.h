// The parts of the celpkit program, one file each: the command line
// (main.cpp), reading signals (audio_input.cpp), writing audio files
// (audio_output.cpp), codeword files (codeword_files.cpp), outputs written
// whole or not at all (atomic_output.cpp), many files on many threads
// (many_files.cpp), progress on the terminal (progress.cpp), measurement
// reports as text or JSON (reports.cpp), and the subcommands built from them
// (coding_commands.cpp, measure_commands.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_input.h"
#include "codeword_packing.h"
#include "celpkit/celpkit.h"

namespace celpkit::cli {

// A failure of one run or one file: a one-line message that names the file
// and the cause; exit status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A command line that cannot be used; exit status 2 with the usage.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string quoted(const std::string& name);  // "name", or standard input/output for "-"

// ---- reading signals (audio_input.cpp) ----
enum class AudioType { Auto, Raw, Wav, Flac };
AudioType parseAudioType(const std::string& text);  // "auto", "raw", "wav", "flac"
// Bytes of a file, or of standard input for "-".
std::vector<unsigned char> readAllBytes(const std::string& name);
// A signal at 8 kHz for the codec; "-" is standard input (raw only with
// AudioType::Raw, else its format is recognised from its content).
audio::CodecInput readSignal(const std::string& name, AudioType type, class Progress* progress = nullptr);

// ---- writing audio (audio_output.cpp) ----
// The type of an output audio file: the one asked for, else by extension
// (.flac FLAC, .raw/.pcm/.s16 headerless, anything else WAV).
AudioType outputAudioType(const std::string& name, AudioType requested);
const char* audioExtension(AudioType type);
// The file's bytes: 16-bit PCM WAV or FLAC at `rate`, or headerless 16-bit
// little-endian samples.
std::vector<unsigned char> audioFileBytes(std::span<const int16_t> samples, int rate, AudioType type);

// ---- codeword files (codeword_files.cpp) ----
enum class CodewordFormat { Auto, Cw, Bit };
CodewordFormat parseCodewordFormat(const std::string& text);  // "auto", "cw", "bit"
audio::BitOrder parseBitOrder(const std::string& text);        // "msb", "lsb"
// The format of a codeword file: the one asked for, else .bit packed and
// anything else (and "-") one codeword per 16-bit word.
CodewordFormat codewordFormatFor(const std::string& name, CodewordFormat requested);
const char* codewordExtension(CodewordFormat format);
struct CodewordReading {
    CodewordFormat format = CodewordFormat::Auto;
    audio::BitOrder order = audio::BitOrder::Msb;
    bool validate = true;  // values above 1023 are an error naming their position
};
std::vector<uint16_t> readCodewords(const std::string& name, const CodewordReading& how);
std::vector<unsigned char> codewordFileBytes(std::span<const uint16_t> codewords, CodewordFormat format,
                                             audio::BitOrder order);

// ---- outputs written whole or not at all (atomic_output.cpp) ----
// Refuses (Failure) an output that is the same file as one of the inputs, by
// device and inode (through symbolic and hard links).
void refuseSameFile(const std::string& output, const std::vector<std::string>& inputs);
// Refuses binary output to a terminal.
void refuseTerminal(const std::string& output);
// Cleans up named temporary files when the program is interrupted, and
// makes a write past the file-size limit fail instead of killing the program.
void installInterruptCleanup();

// An output file: written to a temporary file beside the target and renamed
// into place by commit(); without commit() (a failure, an interruption) the
// target stays as it was and no temporary file is left. "-" is standard
// output, written at once; so is an existing output that is not a regular
// file (/dev/null, /dev/stdout, a named pipe), which is never replaced.
class OutputFile {
public:
    explicit OutputFile(const std::string& path);  // creates the temporary file (fails early)
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    void write(std::span<const unsigned char> bytes);
    void commit();
    const std::string& path() const { return path_; }

private:
    void discard() noexcept;
    std::string path_;    // as given
    std::string target_;  // the file to replace (a symbolic link's target)
    std::string tempName_;
    int fd_ = -1;
    int slot_ = -1;        // registry slot of a named temporary file
    bool anonymous_ = false;
    bool direct_ = false;  // standard output, or a device, pipe or socket: written in place
    bool committed_ = false;
};

// ---- progress (progress.cpp) ----
// A bar on standard error when it is a terminal (and not switched off); all
// methods may be called from any thread.
class Progress {
public:
    Progress(bool enabled, std::string label, uint64_t total);
    ~Progress();
    void setTotal(uint64_t total);
    // A new phase: another label, nothing done yet.
    void restart(std::string label, uint64_t total);
    void add(uint64_t done);
    // Writes a line on standard error without garbling the bar.
    void message(const std::string& line);
    void finish();
    bool enabled() const { return enabled_; }

private:
    void draw(bool force);
    bool enabled_;
    std::string label_;
    std::atomic<uint64_t> total_, done_{0};
    std::mutex mutex_;
    std::chrono::steady_clock::time_point lastDraw_{};
    bool shown_ = false;
};
bool progressWanted(bool quiet);  // standard error is a terminal and not --quiet

// ---- many files (many_files.cpp) ----
// Runs job(i) for i in 0..count-1 on `threads` threads; each job returns its
// summary line or throws Failure. Summaries and failures go to standard error
// as the jobs end. Returns the number of jobs that failed.
size_t runManyFiles(size_t count, unsigned threads, Progress& progress,
                    const std::function<std::string(size_t)>& job);
unsigned defaultThreads();
// OUTDIR/stem of input + extension.
std::string derivedOutputName(const std::string& outDir, const std::string& input, const char* extension);

// ---- reports (reports.cpp) ----
struct SignalLengths {
    uint64_t reference = 0, test = 0;
};
std::string rateReport(const celpkit_wsnr_result& result, bool json);
// The report of one pair among several: the two names first (in JSON as the
// fields "signal" and "codewords" of a one-line object).
std::string rateReportOfPair(const celpkit_wsnr_result& result, const std::string& signal,
                             const std::string& codewords, bool json);
std::string compareReport(const celpkit_signal_comparison_result& result, SignalLengths lengths, bool json);
std::string cwcompareReport(const celpkit_codeword_comparison_result& result, SignalLengths lengths, bool json);

// ---- the subcommands (coding_commands.cpp, measure_commands.cpp) ----
struct CommonOptions {
    bool quiet = false;
    unsigned jobs = 0;      // 0: one thread per core
    std::string outDir;     // many-files mode when not empty
    std::vector<std::string> files;
};

struct EncodeOptions {
    CommonOptions common;
    std::string type = "auto";    // input audio type
    std::string format = "auto";  // output codeword format
    std::string bitOrder = "msb";
    bool wholeBlocks = false;
};
int runEncode(const EncodeOptions& options);

// Options of `celpkit decode`. Options that change how codewords become
// samples (loss and concealment, ...) join this record and decodeCodewords()
// in coding_commands.cpp.
struct DecodeOptions {
    CommonOptions common;
    bool postfilter = false;
    int rate = 8000;              // output sample rate
    std::string type = "auto";    // output audio type
    std::string format = "auto";  // input codeword format
    std::string bitOrder = "msb";
    bool wholeBlocks = false;
    // Lost packets (cli/loss_options.cpp): a pattern file of 0/1 per packet,
    // or losses simulated at a rate (fraction 0..1), independent (burst 0)
    // or in bursts of a mean length in packets, from a seed.
    std::string lossFile;
    double lossRate = -1.0;       // below 0: not simulated
    double burst = 0.0;
    uint64_t seed = 1;
    double packetMs = 10.0;
    bool burstGiven = false, seedGiven = false, packetMsGiven = false;
};
int runDecode(const DecodeOptions& options);
// Usage errors of the loss options (UsageError), before any file is touched.
void checkLossOptions(const DecodeOptions& options);
bool lossAsked(const DecodeOptions& options);
// The per-vector loss flags of a stream of `count` codewords (empty when no
// loss was asked for); a pattern file is read and repeated from its start
// for each stream, a simulation starts from its seed for each stream.
std::vector<uint8_t> lossMask(const DecodeOptions& options, size_t count);
// "5 of 100 packets of 10 ms lost (5.0 %), concealed".
std::string lossSummary(const DecodeOptions& options, const std::vector<uint8_t>& lost);
// The rest of decoding one file, once its 8 kHz samples are there: the
// output rate, the audio file, the rename into place; the summary line in
// many-files mode.
std::string finishDecodedFile(const std::string& input, OutputFile& out, size_t codewords,
                              std::vector<int16_t> samples8k, const DecodeOptions& options, Progress& progress,
                              bool manyFiles);
// Many files decoded in batches (batch_decoding.cpp): each thread keeps the
// lanes of one batch decoder filled with files; returns the failures.
size_t decodeManyInBatches(const DecodeOptions& options, const std::vector<std::string>& outputs, Progress& progress,
                           unsigned threads);
// Codewords (all legal or an error naming the first illegal one) to 8 kHz
// samples, five per codeword, with `progress` counting codewords.
// With a loss mask (lost[i] != 0: vector i lost, its codeword not looked at)
// the lost vectors are concealed.
std::vector<int16_t> decodeCodewords(std::span<const uint16_t> codewords, const DecodeOptions& options,
                                     const std::string& input, Progress& progress,
                                     std::span<const uint8_t> lost = {});

struct MeasureOptions {
    bool json = false;
    std::string type = "auto";    // signal audio type
    std::string format = "auto";  // codeword format
    std::string bitOrder = "msb";
    bool wholeBlocks = false;
    std::string first, second;
    std::vector<std::string> more;  // rate: further SIGNAL CODEWORDS pairs
    unsigned jobs = 0;              // rate with several pairs: threads (0: one per core)
};
int runRate(const MeasureOptions& options);
int runCompare(const MeasureOptions& options);
int runCwcompare(const MeasureOptions& options);

}  // namespace celpkit::cli
