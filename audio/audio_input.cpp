// Reading audio for the coder: files through libsndfile (or headerless
// 16-bit samples), mixed to mono, converted to 8 kHz and to 16-bit values.
#include "audio_input.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "resampler.h"

namespace celpkit::audio {

namespace {

// Brings any input to one CodecInput by two routes. Headerless bytes go through fromRawBytes,
// which only joins octets into samples. The rest passes block by block through a Builder, which
// mixes, resamples where needed, rounds and counts clipping. readAudioFile and readAudioBytes
// choose the route from the requested type, the name and the first octets, and hand libsndfile a
// descriptor or a set of memory callbacks. A Builder takes add as often as needed and then finish
// once, because finish drains the resampler and moves the result out.
constexpr double kFullScale = 32768.0;
constexpr size_t kFramesPerRead = 4096;

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

[[noreturn]] void fail(const std::string& name, const std::string& cause) {
    throw std::runtime_error(quoted(name) + ": " + cause);
}

// Gathers mono samples in file units and turns them into the coder's input.
class Builder {
public:
    // The resampler exists only for rates other than 8000, so 8 kHz input never meets the sinc
    // filter and keeps its values. The resampler's own constructor throws for rates it cannot
    // convert.
    Builder(int channels, double rate) : channels_(channels) {
        result_.sourceRate = rate;
        result_.sourceChannels = channels;
        if (channels < 1) throw std::invalid_argument("a signal needs at least one channel");
        if (rate != 8000.0) resampler_.emplace(rate, 8000.0);
    }

    // `scale` takes the values to file units (32768 for values in [-1, 1]).
    template <typename T>
    void add(const T* interleaved, size_t frames, double scale) {
        // mono_ is reused from block to block, so its memory is allocated once for blocks of equal
        // size.
        mono_.resize(frames);
        for (size_t f = 0; f < frames; ++f) {
            const T* frame = interleaved + f * static_cast<size_t>(channels_);
            double sum = 0.0;
            for (int c = 0; c < channels_; ++c) sum += static_cast<double>(frame[c]);
            // The mean is taken in double and rounded only in append. Stereo 16-bit values 1000
            // and 2001 give 1500.5, which becomes 1501 when no resampling comes between.
            mono_[f] = (channels_ == 1 ? sum : sum / channels_) * scale;
        }
        result_.sourceFrames += frames;
        if (resampler_) {
            converted_.clear();
            resampler_->push(mono_.data(), frames, converted_);
            append(converted_);
        } else {
            append(mono_);
        }
    }

    // Without this call the samples still held in the resampler would be missing from the end. The
    // Builder is spent afterwards, since its result has been moved away.
    CodecInput finish() {
        if (resampler_) {
            converted_.clear();
            resampler_->finish(converted_);
            append(converted_);
        }
        return std::move(result_);
    }

    // Lets callers set the format name, reserve room and read the running frame count before
    // finish; the reference must not be used for the result after that.
    CodecInput& result() { return result_; }

private:
    // Grows the vector first and converts straight into the new part. The clipped count is added
    // to, so it covers the whole signal and not just the last block.
    void append(const std::vector<double>& values) {
        const size_t at = result_.samples.size();
        result_.samples.resize(at + values.size());
        toSamples16(values.data(), values.size(), result_.samples.data() + at, result_.clipped);
    }

    int channels_;
    std::optional<MonoResampler> resampler_;
    std::vector<double> mono_, converted_;
    CodecInput result_;
};

}  // namespace

// Octets gathered before a failure stay in the vector, so a caller has to look at the return value
// before using them.
int readToEnd(int fd, std::vector<unsigned char>& bytes) {
    unsigned char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

namespace {

// Joins the octets by shifting, so the result is the same on hosts of either byte order: 0x34 0x12
// gives 4660, and 0xFF 0xFF gives -1. Five octets give two samples and oddByte 1. Empty input
// gives an empty signal and no error, unlike the libsndfile route.
CodecInput fromRawBytes(std::span<const unsigned char> bytes) {
    CodecInput input;
    input.sourceFormat = "raw";
    input.samples.resize(bytes.size() / 2);
    for (size_t i = 0; i < input.samples.size(); ++i)
        input.samples[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    input.sourceFrames = input.samples.size();
    input.oddByte = bytes.size() % 2;
    return input;
}

// unique_ptr calls this only for a non-null handle, so a failed open needs no special case.
struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// Asks libsndfile separately for the container and the sample encoding, since both are packed into
// one integer. An unknown container yields "audio"; an unknown encoding just leaves the second
// part out.
std::string formatName(int format) {
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof(info)) != 0 || info.name == nullptr) return "audio";
    std::string name = info.name;
    SF_FORMAT_INFO sub{};
    sub.format = format & SF_FORMAT_SUBMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE, &sub, sizeof(sub)) == 0 && sub.name != nullptr)
        name += std::string(", ") + sub.name;
    return name;
}

// Borrows the handle; the caller closes it. Channels and rate are checked first because both are
// used as divisors further on.
CodecInput readSndfile(SNDFILE* file, const SF_INFO& info, const std::string& name, const ReadProgress& progress = {}) {
    if (info.channels < 1 || info.samplerate < 1) fail(name, "audio file without channels or sample rate");
    Builder builder(info.channels, static_cast<double>(info.samplerate));
    builder.result().sourceFormat = formatName(info.format);
    // Room for what the header announces, but no more than half an hour at
    // first: a header may claim far more than the file holds.
    if (info.frames > 0) {
        // The figure is in output samples: 441000 frames at 44100 Hz announce 80000, plus 16
        // spare. It only sizes the reservation, and a longer signal still grows the vector.
        const double announced = static_cast<double>(info.frames) * 8000.0 / info.samplerate + 16;
        builder.result().samples.reserve(static_cast<size_t>(std::min(announced, 8000.0 * 1800)));
    }
    // Whole-scale doubles: 16-bit values come as v / 32768 exactly, so that
    // 16-bit 8 kHz mono passes through unchanged.
    sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    // sf_readf_double counts in frames, not values, so the buffer needs room for every channel of
    // each frame.
    std::vector<double> buffer(kFramesPerRead * static_cast<size_t>(info.channels));
    for (;;) {
        // Reads until nothing more comes and does not count down info.frames, so a header with a
        // wrong length neither cuts the signal nor extends it.
        const sf_count_t got = sf_readf_double(file, buffer.data(), static_cast<sf_count_t>(kFramesPerRead));
        if (got < 0) fail(name, std::string("cannot read: ") + sf_strerror(file));
        if (got == 0) break;
        builder.add(buffer.data(), static_cast<size_t>(got), kFullScale);
        // Both figures are in frames of the source, not in 8 kHz samples, so they can be compared
        // with each other.
        if (progress) progress(builder.result().sourceFrames, info.frames > 0 ? static_cast<uint64_t>(info.frames) : 0);
    }
    // A read of zero frames can mean the end or an error. Without this test a file that breaks off
    // with a decoding error would pass as a shorter one.
    if (sf_error(file) != SF_ERR_NO_ERROR) fail(name, std::string("cannot read: ") + sf_strerror(file));
    return builder.finish();
}

// Never returns, so the callers can use the handle after their null check without an else branch.
[[noreturn]] void notAudio(const std::string& name, const char* why) {
    fail(name, std::string("not an audio file that can be read (") + why +
                   "); headerless 16-bit 8 kHz samples need a .raw, .pcm or .s16 name or the raw type");
}

// libsndfile over bytes in memory.
struct MemoryFile {
    // A view only: the bytes must outlive the SNDFILE that reads them. position stays between 0
    // and the size, because memSeek refuses other targets and memRead advances by no more than
    // what is left.
    std::span<const unsigned char> bytes;
    sf_count_t position = 0;
};

sf_count_t memLength(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }
// Seeking exactly to the end is allowed. A refused seek returns -1 and leaves the position where
// it was.
sf_count_t memSeek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<MemoryFile*>(user);
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->position : static_cast<sf_count_t>(m->bytes.size());
    const sf_count_t to = base + offset;
    if (to < 0 || to > static_cast<sf_count_t>(m->bytes.size())) return -1;
    m->position = to;
    return to;
}
// Gives fewer bytes than asked for near the end and 0 at the end. The copy is skipped for 0, so a
// null data pointer of an empty span never reaches memcpy.
sf_count_t memRead(void* ptr, sf_count_t count, void* user) {
    auto* m = static_cast<MemoryFile*>(user);
    const sf_count_t left = static_cast<sf_count_t>(m->bytes.size()) - m->position;
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, left));
    if (n > 0) std::memcpy(ptr, m->bytes.data() + m->position, static_cast<size_t>(n));
    m->position += n;
    return n;
}
// Fills the write slot of the callback table; the handle is opened with SFM_READ, and nothing is
// stored here.
sf_count_t memWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t memTell(void* user) { return static_cast<MemoryFile*>(user)->position; }

// The first octets of a file that is plainly not headerless samples, though
// it is named so (a WAV, FLAC, Ogg or AIFF file): read for what it is.
bool startsLikeAudioFile(std::span<const unsigned char> head) {
    // The length test comes before memcmp, so a short or empty head simply does not match. The
    // furthest test ends at octet 12, which is why readAudioFile fetches 12.
    auto is = [&](size_t at, const char* magic) {
        const size_t n = std::strlen(magic);
        return head.size() >= at + n && std::memcmp(head.data() + at, magic, n) == 0;
    };
    return (is(0, "RIFF") && is(8, "WAVE")) || (is(0, "RIFX") && is(8, "WAVE")) || is(0, "fLaC") ||
           is(0, "OggS") || (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC")));
}

}  // namespace

// A dot before the last slash belongs to a folder, so "takes.raw/one" has no extension here. Case
// is ignored: "A.PCM" counts as raw.
bool hasRawExtension(const std::string& path) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == "raw" || ext == "pcm" || ext == "s16";
}

// The scale is 1 because the values already are in file units.
CodecInput toCodecInput(const int16_t* interleaved, size_t frames, int channels, double rate) {
    Builder builder(channels, rate);
    builder.result().sourceFormat = "16-bit samples";
    builder.add(interleaved, frames, 1.0);
    return builder.finish();
}

CodecInput toCodecInput(const double* interleaved, size_t frames, int channels, double rate) {
    Builder builder(channels, rate);
    builder.result().sourceFormat = "samples";
    builder.add(interleaved, frames, kFullScale);
    return builder.finish();
}

CodecInput readAudioBytes(std::span<const unsigned char> bytes, const std::string& name, InputType type) {
    // InputType::Raw skips the look at the content, so even a WAV file is then taken as samples,
    // header included.
    if (type == InputType::Raw || (type == InputType::Detect && hasRawExtension(name) && !startsLikeAudioFile(bytes)))
        return fromRawBytes(bytes);
    if (bytes.empty()) fail(name, "empty file, no audio in it");
    // Declared before the handle, so it is destroyed after it and the callbacks have valid data
    // until sf_close is done.
    MemoryFile memory{bytes};
    SF_VIRTUAL_IO io{memLength, memSeek, memRead, memWrite, memTell};
    SF_INFO info{};
    SndfilePtr file(sf_open_virtual(&io, SFM_READ, &info, &memory));
    // There is no handle to ask after a failed open; with a null pointer sf_strerror reports the
    // error of the last open.
    if (!file) notAudio(name, sf_strerror(nullptr));
    return readSndfile(file.get(), info, name);
}

CodecInput readAudioFile(const std::string& path, InputType type, const ReadProgress& progress) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(path, std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        fail(path, "cannot read: is a folder");
    }
    bool raw = type == InputType::Raw;
    if (!raw && hasRawExtension(path)) {
        unsigned char head[12];
        ssize_t got = 0;
        while (got < static_cast<ssize_t>(sizeof head)) {
            // pread leaves the file offset at 0, so whichever reader follows starts with the first
            // octet. On a pipe it fails, got stays 0 and the name alone decides for raw.
            const ssize_t n = ::pread(fd, head + got, sizeof head - static_cast<size_t>(got), got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        raw = !startsLikeAudioFile({head, static_cast<size_t>(got)});
    }
    if (raw) {
        std::vector<unsigned char> bytes;
        // Only for a regular file does st_size tell the length; for others the vector grows as
        // data comes.
        if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
        const int error = readToEnd(fd, bytes);
        ::close(fd);
        if (error != 0) fail(path, std::string("cannot read: ") + std::strerror(error));
        return fromRawBytes(bytes);
    }
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        ::close(fd);
        fail(path, "empty file, no audio in it");
    }
    // libsndfile gets a descriptor of its own, which it closes: when it
    // cannot open the file it closes the one it was given even if told not
    // to, and closing ours again could close another thread's file that
    // took its number meanwhile.
    struct FdCloser {
        // Closes our descriptor on every way out from here, including the exceptions thrown by
        // fail and readSndfile.
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    // The duplicate shares its file offset with fd, which is still at 0 here.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) fail(path, std::string("cannot read: ") + std::strerror(errno));
    SF_INFO info{};
    SndfilePtr file(sf_open_fd(own, SFM_READ, &info, SF_TRUE));
    if (!file) notAudio(path, sf_strerror(nullptr));
    CodecInput input = readSndfile(file.get(), info, path, progress);
    file.reset();
    return input;
}

}  // namespace celpkit::audio
