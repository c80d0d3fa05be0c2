// Audio files written by the program: 16-bit PCM in WAV or FLAC (libsndfile,
// into memory so that the same bytes can go to a file or a pipe), or
// headerless 16-bit little-endian samples.
#include <sndfile.h>

#include <algorithm>
#include <cstring>

#include "cli.h"

namespace celpkit::cli {

namespace {

// Settles the type of an output audio file from the request or the name's extension, and builds
// the complete file as bytes in memory. Raw samples are laid out by hand; WAV and FLAC go through
// libsndfile, which calls the sink functions as if they were a file. Those functions share one
// MemorySink, passed as the user pointer, and its position moves with each read, write and
// successful seek.
std::string lowerExtension(const std::string& name) {
    const auto dot = name.find_last_of('.');
    const auto slash = name.find_last_of('/');
    // A dot ahead of the last slash belongs to a folder: "takes.v2/out" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

struct MemorySink {
    std::vector<unsigned char> bytes;
    sf_count_t position = 0;
};
sf_count_t sinkLength(void* user) { return static_cast<sf_count_t>(static_cast<MemorySink*>(user)->bytes.size()); }
sf_count_t sinkSeek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<MemorySink*>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->position
                                                                          : static_cast<sf_count_t>(m->bytes.size());
    // A seek before the start is refused and leaves the position alone; one past the end is
    // allowed.
    if (base + offset < 0) return -1;
    m->position = base + offset;
    return m->position;
}
sf_count_t sinkRead(void* ptr, sf_count_t count, void* user) {
    auto* m = static_cast<MemorySink*>(user);
    const sf_count_t left = static_cast<sf_count_t>(m->bytes.size()) - m->position;
    // After a seek past the end, `left` is negative; the clamp turns that into a read of zero
    // bytes.
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, left));
    if (n > 0) std::memcpy(ptr, m->bytes.data() + m->position, static_cast<size_t>(n));
    m->position += n;
    return n;
}
sf_count_t sinkWrite(const void* ptr, sf_count_t count, void* user) {
    auto* m = static_cast<MemorySink*>(user);
    const size_t end = static_cast<size_t>(m->position + count);
    // The buffer grows but does not shrink, so going back to rewrite a header keeps the data
    // behind it. A gap left by a seek past the end is filled with zeros.
    if (end > m->bytes.size()) m->bytes.resize(end);
    std::memcpy(m->bytes.data() + m->position, ptr, static_cast<size_t>(count));
    m->position += count;
    return count;
}
sf_count_t sinkTell(void* user) { return static_cast<MemorySink*>(user)->position; }

}  // namespace

AudioType outputAudioType(const std::string& name, AudioType requested) {
    // An explicit type wins before the name is looked at, so it also gets past the refused
    // extensions below.
    if (requested != AudioType::Auto) return requested;
    const std::string ext = lowerExtension(name);
    if (ext == "flac") return AudioType::Flac;
    if (ext == "raw" || ext == "pcm" || ext == "s16") return AudioType::Raw;
    // Audio formats that are not written: a WAV file under such a name would
    // be mislabelled.
    for (const char* other : {"ogg", "oga", "opus", "mp3", "aif", "aiff", "aifc", "au", "snd", "caf", "w64", "rf64",
                              "m4a", "aac"})
        if (ext == other)
            throw UsageError("cannot write ." + ext + " files; name the output .wav, .flac or .raw, or give --type");
    return AudioType::Wav;
}

const char* audioExtension(AudioType type) {
    switch (type) {
        case AudioType::Flac: return ".flac";
        case AudioType::Raw: return ".raw";
        default: return ".wav";
    }
}

std::vector<unsigned char> audioFileBytes(std::span<const int16_t> samples, int rate, AudioType type) {
    if (type == AudioType::Raw) {
        std::vector<unsigned char> bytes(samples.size() * 2);
        for (size_t i = 0; i < samples.size(); ++i) {
            // The unsigned copy makes the shift well defined for negative samples: -2 becomes
            // 0xFFFE and is stored as FE, FF on a machine of either byte order.
            const auto v = static_cast<uint16_t>(samples[i]);
            bytes[2 * i] = static_cast<unsigned char>(v & 0xFF);
            bytes[2 * i + 1] = static_cast<unsigned char>(v >> 8);
        }
        return bytes;
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = (type == AudioType::Flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    MemorySink sink;
    sink.bytes.reserve(samples.size() * 2 + 64);
    SF_VIRTUAL_IO io{sinkLength, sinkSeek, sinkRead, sinkWrite, sinkTell};
    // libsndfile keeps the address of `sink` until sf_close(), so the sink must outlive the
    // handle.
    SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
    if (file == nullptr) throw Failure(std::string("cannot make the audio file: ") + sf_strerror(nullptr));
    const auto frames = static_cast<sf_count_t>(samples.size());
    const sf_count_t written = frames > 0 ? sf_writef_short(file, samples.data(), frames) : 0;
    // The error text is fetched while the handle is still open; after sf_close() it could no
    // longer be asked for.
    const std::string error = written == frames ? "" : sf_strerror(file);
    if (sf_close(file) != 0 || !error.empty())
        throw Failure("cannot make the audio file: " + (error.empty() ? std::string("libsndfile failed") : error));
    // The bytes are taken after sf_close(), which may still write buffered data and the final
    // header.
    return std::move(sink.bytes);
}

}  // namespace celpkit::cli
