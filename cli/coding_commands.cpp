// celpkit encode and celpkit decode: one file to one file (either may be a
// pipe), or many files into a folder on many threads. The codec is used
// through its C interface, one stream record per file.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <type_traits>
#include <memory>

#include "cli.h"

namespace celpkit::cli {

namespace {

constexpr size_t kVectorsPerStep = 1600;  // one second of speech between progress updates

struct EncoderCloser {
    void operator()(celpkit_encoder* e) const { celpkit_encoder_destroy(e); }
};
struct DecoderCloser {
    void operator()(celpkit_decoder* d) const { celpkit_decoder_destroy(d); }
};

std::string seconds(uint64_t samples, double rate) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(samples) / rate);
    return text;
}

// Every sample coded, the last vector filled with zeros; or, with
// wholeBlocks, exactly what cwencode codes and keeps: the vectors of the
// whole 256-sample blocks, then the codewords of whole 256-codeword blocks.
std::vector<uint16_t> encodeSamples(std::vector<int16_t>& samples, bool wholeBlocks, Progress& progress,
                                    const std::string& label) {
    size_t vectors;
    if (wholeBlocks) {
        samples.resize(samples.size() / CELPKIT_BLOCK_SIZE * CELPKIT_BLOCK_SIZE);
        vectors = samples.size() / CELPKIT_VECTOR_SIZE;
    } else {
        vectors = (samples.size() + CELPKIT_VECTOR_SIZE - 1) / CELPKIT_VECTOR_SIZE;
        samples.resize(vectors * CELPKIT_VECTOR_SIZE, 0);
    }
    std::vector<uint16_t> codewords(vectors);
    std::unique_ptr<celpkit_encoder, EncoderCloser> encoder(celpkit_encoder_create());
    if (!encoder) throw Failure("out of memory for the encoder");
    progress.restart(label, vectors);
    for (size_t done = 0; done < vectors;) {
        const size_t n = std::min(kVectorsPerStep, vectors - done);
        const int code = celpkit_encoder_encode(encoder.get(), samples.data() + done * CELPKIT_VECTOR_SIZE, n,
                                                codewords.data() + done);
        if (code != CELPKIT_OK) throw Failure(std::string("encoder: ") + celpkit_strerror(code));
        done += n;
        progress.add(n);
    }
    if (wholeBlocks) codewords.resize(codewords.size() / CELPKIT_BLOCK_SIZE * CELPKIT_BLOCK_SIZE);
    return codewords;
}

std::string encodeFile(const std::string& input, const std::string& output, const EncodeOptions& options,
                       Progress& progress, bool manyFiles) {
    refuseSameFile(output, {input});
    refuseTerminal(output);
    const CodewordFormat format = codewordFormatFor(output, parseCodewordFormat(options.format));
    const audio::BitOrder order = parseBitOrder(options.bitOrder);
    OutputFile out(output);
    audio::CodecInput signal = readSignal(input, parseAudioType(options.type), &progress);
    if (signal.samples.empty()) throw Failure(quoted(input) + ": no samples to code");
    const uint64_t sourceFrames = signal.sourceFrames;
    const std::vector<uint16_t> codewords = encodeSamples(signal.samples, options.wholeBlocks, progress, "encoding " + input);
    out.write(codewordFileBytes(codewords, format, order));
    out.commit();

    std::string clipped;
    if (signal.clipped > 0) clipped = std::to_string(signal.clipped) + " samples clipped to 16 bits";
    if (!manyFiles) {
        if (!clipped.empty() && !options.common.quiet) progress.message("celpkit: " + quoted(input) + ": " + clipped);
        return "";
    }
    char source[160];
    std::snprintf(source, sizeof source, "%s of %g Hz %d-channel %s", seconds(sourceFrames, signal.sourceRate).c_str(),
                  signal.sourceRate, signal.sourceChannels, signal.sourceFormat.c_str());
    return input + " -> " + output + ": " + source + ", " + std::to_string(codewords.size()) + " codewords" +
           (clipped.empty() ? "" : ", " + clipped);
}

}  // namespace

// The decoding itself: codewords to 8 kHz samples.
std::vector<int16_t> decodeCodewords(std::span<const uint16_t> codewords, const DecodeOptions& options,
                                     const std::string& input, Progress& progress, std::span<const uint8_t> lost) {
    if (!lost.empty() && lost.size() != codewords.size()) throw Failure("loss mask and codewords differ in length");
    std::vector<int16_t> samples(codewords.size() * CELPKIT_VECTOR_SIZE);
    std::unique_ptr<celpkit_decoder, DecoderCloser> decoder(
        celpkit_decoder_create(options.postfilter ? CELPKIT_POSTFILTER_ON : CELPKIT_POSTFILTER_OFF));
    if (!decoder) throw Failure("out of memory for the decoder");
    progress.restart("decoding " + input, codewords.size());
    for (size_t done = 0; done < codewords.size();) {
        const size_t n = std::min(kVectorsPerStep, codewords.size() - done);
        size_t decoded = 0;
        int16_t* out = samples.data() + done * CELPKIT_VECTOR_SIZE;
        const int code = lost.empty()
                             ? celpkit_decoder_decode(decoder.get(), codewords.data() + done, n, out, &decoded)
                             : celpkit_decoder_decode_with_loss(decoder.get(), codewords.data() + done,
                                                                lost.data() + done, n, out, &decoded);
        if (code == CELPKIT_ERR_ILLEGAL_CODEWORD)
            throw Failure(quoted(input) + ": codeword " + std::to_string(done + decoded + 1) +
                          " (counted from 1) is outside 0..1023");
        if (code != CELPKIT_OK) throw Failure(std::string("decoder: ") + celpkit_strerror(code));
        done += n;
        progress.add(n);
    }
    return samples;
}

namespace {

std::vector<int16_t> toRate(const std::vector<int16_t>& samples, int rate, uint64_t& clipped) {
    if (rate == CELPKIT_SAMPLE_RATE) return samples;
    std::vector<double> values(samples.begin(), samples.end());
    const std::vector<double> converted = audio::resample(values.data(), values.size(), CELPKIT_SAMPLE_RATE, rate);
    std::vector<int16_t> out(converted.size());
    audio::toSamples16(converted.data(), converted.size(), out.data(), clipped);
    return out;
}

}  // namespace

std::string finishDecodedFile(const std::string& input, OutputFile& out, size_t codewords,
                              std::vector<int16_t> samples8k, const DecodeOptions& options, Progress& progress,
                              bool manyFiles) {
    const AudioType type = outputAudioType(out.path(), parseAudioType(options.type));
    uint64_t clipped = 0;
    const std::vector<int16_t> samples = toRate(samples8k, options.rate, clipped);
    out.write(audioFileBytes(samples, options.rate, type));
    out.commit();
    const std::string clippedText =
        clipped == 0 ? "" : std::to_string(clipped) + " samples clipped to 16 bits at " + std::to_string(options.rate) + " Hz";
    if (!manyFiles) {
        if (!clippedText.empty() && !options.common.quiet) progress.message("celpkit: " + quoted(out.path()) + ": " + clippedText);
        return "";
    }
    return input + " -> " + out.path() + ": " + std::to_string(codewords) + " codewords, " +
           seconds(samples.size(), options.rate) + " at " + std::to_string(options.rate) + " Hz" +
           (clippedText.empty() ? "" : ", " + clippedText);
}

namespace {

std::string decodeFile(const std::string& input, const std::string& output, const DecodeOptions& options,
                       Progress& progress, bool manyFiles) {
    refuseSameFile(output, {input});
    refuseTerminal(output);
    const AudioType type = outputAudioType(output, parseAudioType(options.type));
    if (type == AudioType::Raw && options.rate != CELPKIT_SAMPLE_RATE)
        throw UsageError("headerless output is 8000 Hz only; write WAV or FLAC for --rate");
    OutputFile out(output);
    CodewordReading how{parseCodewordFormat(options.format), parseBitOrder(options.bitOrder), true};
    std::vector<uint16_t> codewords = readCodewords(input, how);
    if (codewords.empty()) throw Failure(quoted(input) + ": no codewords to decode");
    if (options.wholeBlocks) codewords.resize(codewords.size() / CELPKIT_BLOCK_SIZE * CELPKIT_BLOCK_SIZE);
    const std::vector<uint8_t> lost = lossMask(options, codewords.size());
    const std::string lossText = lost.empty() ? "" : lossSummary(options, lost);
    if (!lossText.empty() && !manyFiles && !options.common.quiet)
        progress.message("celpkit: " + quoted(input) + ": " + lossText);
    const std::string line = finishDecodedFile(input, out, codewords.size(),
                                               decodeCodewords(codewords, options, input, progress, lost), options,
                                               progress, manyFiles);
    return line.empty() || lossText.empty() ? line : line + ", " + lossText;
}

// Output names for many files; two inputs must not give the same output.
std::vector<std::string> outputsFor(const CommonOptions& common, const char* extension) {
    std::vector<std::string> outputs;
    std::map<std::string, std::string> seen;
    for (const std::string& input : common.files) {
        if (input == "-") throw UsageError("standard input (-) cannot be one of many files");
        std::string output = derivedOutputName(common.outDir, input, extension);
        auto [it, fresh] = seen.emplace(output, input);
        if (!fresh)
            throw UsageError("\"" + it->second + "\" and \"" + input + "\" would both be written to \"" + output + "\"");
        outputs.push_back(std::move(output));
    }
    return outputs;
}

// Many files go through `codeMany` when there is one (decoding: in batches),
// else file by file on the threads.
template <typename Options, typename CodeOne>
int runCoding(const Options& options, const char* label, const char* extension, CodeOne codeOne,
              std::type_identity_t<size_t (*)(const Options&, const std::vector<std::string>&, Progress&, unsigned)>
                  codeMany) {
    const CommonOptions& common = options.common;
    if (common.outDir.empty()) {
        if (common.files.size() != 2) throw UsageError("expected INPUT and OUTPUT (or -d OUTDIR with the inputs)");
        Progress progress(progressWanted(common.quiet), std::string(label) + " " + common.files[0], 0);
        codeOne(common.files[0], common.files[1], options, progress, false);
        return 0;
    }
    if (common.files.empty()) throw UsageError("no input files");
    // The names first: a command line that cannot be used creates nothing.
    const std::vector<std::string> outputs = outputsFor(common, extension);
    // The output folder is made when it is missing.
    std::error_code error;
    std::filesystem::create_directories(common.outDir, error);
    if (error || !std::filesystem::is_directory(common.outDir))
        throw Failure("cannot use output folder " + quoted(common.outDir) + ": " +
                      (error ? error.message() : std::string("not a folder")));
    Progress progress(progressWanted(common.quiet), std::string(label) + " " + std::to_string(common.files.size()) + " files",
                      common.files.size());
    // Per-file progress is counted in vectors; the many-files bar counts files.
    struct FileProgress : Progress {
        FileProgress() : Progress(false, "", 0) {}
    };
    const unsigned threads = common.jobs == 0 ? defaultThreads() : common.jobs;
    if (codeMany != nullptr) return codeMany(options, outputs, progress, threads) == 0 ? 0 : 1;
    const size_t failed = runManyFiles(
        common.files.size(), threads, progress, [&](size_t i) {
            FileProgress quietProgress;
            std::string line = codeOne(common.files[i], outputs[i], options, quietProgress, true);
            return common.quiet ? std::string() : line;
        });
    return failed == 0 ? 0 : 1;
}

}  // namespace

int runEncode(const EncodeOptions& options) {
    const CodewordFormat format = parseCodewordFormat(options.format);
    return runCoding(options, "encoding", codewordExtension(format == CodewordFormat::Auto ? CodewordFormat::Cw : format),
                     encodeFile, nullptr);
}

int runDecode(const DecodeOptions& options) {
    const AudioType type = parseAudioType(options.type);
    if (type == AudioType::Raw && options.rate != CELPKIT_SAMPLE_RATE)
        throw UsageError("headerless output is 8000 Hz only; write WAV or FLAC for --rate");
    // The batch decoder has no concealment: with lost packets, many files
    // go file by file.
    return runCoding(options, "decoding", audioExtension(type == AudioType::Auto ? AudioType::Wav : type), decodeFile,
                     lossAsked(options) ? nullptr : decodeManyInBatches);
}

}  // namespace celpkit::cli
