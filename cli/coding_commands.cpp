// celpkit encode and celpkit decode: one file to one file (either may be a
// pipe), or many files into a folder on many threads. The codec is used
// through its C interface, one stream record per file; many files are
// encoded in groups coded side by side (celpkit_encode_streams) and decoded
// in batches (batch_decoding.cpp).
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <type_traits>
#include <memory>
#include <thread>

#include "cli.h"

namespace celpkit::cli {

namespace {

// Carries out the encode and decode commands, from checked options to files put in place.
// runCoding() separates one input and output from many files into a folder; a single file goes
// through encodeFile() or decodeFile(), many through a group or batch function, or file by file
// when none is given. Preparing, coding and finishing are separate steps, so the single and
// many-file paths share the same checks and the same writing. Outputs are opened early and
// committed last, so a failure in between leaves the target as it was.
constexpr size_t kVectorsPerStep = 1600;  // one second of speech between progress updates

// Lets unique_ptr release the encoder through the C interface on every way out, exceptions
// included.
struct EncoderCloser {
    void operator()(celpkit_encoder* e) const { celpkit_encoder_destroy(e); }
};
struct DecoderCloser {
    void operator()(celpkit_decoder* d) const { celpkit_decoder_destroy(d); }
};

// Length as text with two decimals: 12345 samples at 8000 Hz give "1.54 s".
std::string seconds(uint64_t samples, double rate) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(samples) / rate);
    return text;
}

// Every sample coded, the last vector filled with zeros; or, with
// wholeBlocks, exactly what cwencode codes and keeps: the vectors of the
// whole 256-sample blocks, then the codewords of whole 256-codeword blocks.
// Sizes `samples` to the vectors to code and returns their number.
size_t vectorsToCode(std::vector<int16_t>& samples, bool wholeBlocks) {
    size_t vectors;
    if (wholeBlocks) {
        // With blocks of 256 samples, 2000 samples are cut to 1792, which hold 358 whole vectors
        // of five. finishEncode() later cuts those 358 codewords to 256. An input shorter than a
        // block leaves nothing to code.
        samples.resize(samples.size() / CELPKIT_BLOCK_SIZE * CELPKIT_BLOCK_SIZE);
        vectors = samples.size() / CELPKIT_VECTOR_SIZE;
    } else {
        // Rounded up so that a partial vector counts: 12 samples make (12 + 4) / 5 = 3 vectors,
        // and three zeros fill the last one.
        vectors = (samples.size() + CELPKIT_VECTOR_SIZE - 1) / CELPKIT_VECTOR_SIZE;
        samples.resize(vectors * CELPKIT_VECTOR_SIZE, 0);
    }
    return vectors;
}

// One file to encode: its output opened, its signal read and sized
// (vectorsToCode), room for its codewords.
struct EncodeJob {
    std::string input, output;
    // Stays uncommitted until finishEncode(); destroying the job before that drops the output.
    std::unique_ptr<OutputFile> out;
    audio::CodecInput signal;
    // One entry per vector to code, so its size also serves as the vector count for the encoder
    // calls.
    std::vector<uint16_t> codewords;
};

// Does all that can fail for one file before any coding starts. The same-file and terminal checks
// come before the output is opened, and the output is opened before the signal is read, so a bad
// target is noticed before a long read. A null `progress` means reading without a bar.
EncodeJob prepareEncode(const std::string& input, const std::string& output, const EncodeOptions& options,
                        Progress* progress) {
    refuseSameFile(output, {input});
    refuseTerminal(output);
    EncodeJob job;
    job.input = input;
    job.output = output;
    job.out = std::make_unique<OutputFile>(output);
    job.signal = readSignal(input, parseAudioType(options.type), progress);
    // Tested before vectorsToCode(), so an empty input is an error, while an input merely shorter
    // than a block gives an empty output with wholeBlocks.
    if (job.signal.samples.empty()) throw Failure(quoted(input) + ": no samples to code");
    job.codewords.assign(vectorsToCode(job.signal.samples, options.wholeBlocks), 0);
    return job;
}

// The codewords written (whole blocks kept with wholeBlocks) and the file
// put in place; the summary line in many-files mode.
std::string finishEncode(EncodeJob& job, const EncodeOptions& options, Progress& progress, bool manyFiles) {
    // Auto is settled by the name of this output, so a single file named .bit is packed without
    // being asked for.
    const CodewordFormat format = codewordFormatFor(job.output, parseCodewordFormat(options.format));
    const audio::BitOrder order = parseBitOrder(options.bitOrder);
    std::vector<uint16_t>& codewords = job.codewords;
    if (options.wholeBlocks) codewords.resize(codewords.size() / CELPKIT_BLOCK_SIZE * CELPKIT_BLOCK_SIZE);
    job.out->write(codewordFileBytes(codewords, format, order));
    // Renaming is the last step that can touch the target; an exception in the write above leaves
    // the target unchanged.
    job.out->commit();

    const audio::CodecInput& signal = job.signal;
    std::string clipped;
    if (signal.clipped > 0) clipped = std::to_string(signal.clipped) + " samples clipped to 16 bits";
    // With a single file the clipping note is printed here and the returned line is empty; with
    // many files the note becomes part of the summary line.
    if (!manyFiles) {
        if (!clipped.empty() && !options.common.quiet) progress.message("celpkit: " + cli::quoted(job.input) + ": " + clipped);
        return "";
    }
    char source[160];
    // snprintf cuts a long format description to the buffer instead of running past it.
    std::snprintf(source, sizeof source, "%s of %g Hz %d-channel %s",
                  seconds(signal.sourceFrames, signal.sourceRate).c_str(), signal.sourceRate, signal.sourceChannels,
                  signal.sourceFormat.c_str());
    return job.input + " -> " + job.output + ": " + source + ", " + std::to_string(codewords.size()) + " codewords" +
           (clipped.empty() ? "" : ", " + clipped);
}

// Codes one file with an encoder of its own. The same progress bar first shows the reading, inside
// prepareEncode(), and is then restarted to count vectors.
std::string encodeFile(const std::string& input, const std::string& output, const EncodeOptions& options,
                       Progress& progress, bool manyFiles) {
    EncodeJob job = prepareEncode(input, output, options, &progress);
    const size_t vectors = job.codewords.size();
    std::unique_ptr<celpkit_encoder, EncoderCloser> encoder(celpkit_encoder_create());
    if (!encoder) throw Failure("out of memory for the encoder");
    progress.restart("encoding " + input, vectors);
    // The encoder carries its state from step to step, so the pieces form one stream. 4000 vectors
    // go as 1600, 1600 and 800; with no vectors the loop is skipped.
    for (size_t done = 0; done < vectors;) {
        const size_t n = std::min(kVectorsPerStep, vectors - done);
        const int code = celpkit_encoder_encode(encoder.get(), job.signal.samples.data() + done * CELPKIT_VECTOR_SIZE,
                                                n, job.codewords.data() + done);
        if (code != CELPKIT_OK) throw Failure(std::string("encoder: ") + celpkit_strerror(code));
        done += n;
        progress.add(n);
    }
    return finishEncode(job, options, progress, manyFiles);
}

// Many files encoded in groups: each thread takes up to kFilesPerGroup files
// at a time from the shared list and codes them side by side
// (celpkit_encode_streams), each file's codewords as coded alone.
constexpr size_t kFilesPerGroup = 4;

// Encodes the files in small groups on several threads and returns how many failed. Failures of
// single files are caught and counted here, so one bad input does not stop the others.
size_t encodeManyInGroups(const EncodeOptions& options, const std::vector<std::string>& outputs, Progress& progress,
                          unsigned threads) {
    const std::vector<std::string>& files = options.common.files;
    const size_t count = files.size();
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(count)));
    // Files a thread takes at a time: the files spread over the threads, up to a group.
    const size_t perGroup = std::min(kFilesPerGroup, std::max<size_t>(1, (count + threads - 1) / threads));
    std::atomic<size_t> next{0};
    std::atomic<size_t> failed{0};
    // Counts the file as done as well as failed, so that the bar still reaches the number of
    // files.
    auto fail = [&](const std::string& message) {
        progress.message("celpkit: " + message);
        ++failed;
        progress.add(1);
    };
    auto worker = [&] {
        for (;;) {
            // Claims a whole range in one atomic step, so no two threads get the same file. The
            // last range may be short: with 10 files in fours, the third starts at 8 and ends at
            // 10.
            const size_t first = next.fetch_add(perGroup);
            if (first >= count) return;
            const size_t end = std::min(count, first + perGroup);
            std::vector<EncodeJob> jobs;
            for (size_t i = first; i < end; ++i) {
                try {
                    // Without a Progress the reading shows no bar of its own; the shared bar
                    // counts files, not bytes.
                    jobs.push_back(prepareEncode(files[i], outputs[i], options, nullptr));
                } catch (const std::exception& e) {
                    fail(e.what());
                }
            }
            // Every file of this group failed in preparation and is already counted, so the next
            // group is taken.
            if (jobs.empty()) continue;
            std::vector<const int16_t*> samples;
            std::vector<size_t> vectors;
            std::vector<uint16_t*> codewords;
            for (EncodeJob& job : jobs) {
                // These pointers lead into buffers owned by `jobs`, which must not be grown or
                // resized until the encoder call has returned.
                samples.push_back(job.signal.samples.data());
                vectors.push_back(job.codewords.size());
                codewords.push_back(job.codewords.data());
            }
            const int code = celpkit_encode_streams(jobs.size(), samples.data(), vectors.data(), codewords.data());
            // The code stands for the whole call, so each job in the group is reported as failed.
            // The jobs are then destroyed without a commit.
            if (code != CELPKIT_OK) {
                const std::string message = std::string("encoder: ") + celpkit_strerror(code);
                for (size_t j = 0; j < jobs.size(); ++j) fail(cli::quoted(jobs[j].input) + ": " + message);
                continue;
            }
            for (EncodeJob& job : jobs) {
                try {
                    // finishEncode() needs a Progress; this disabled one keeps the shared bar in
                    // the hands of the lines below.
                    Progress quiet(false, "", 0);
                    const std::string line = finishEncode(job, options, quiet, true);
                    if (!options.common.quiet) progress.message(line);
                    // Comes after finishEncode(), so a file whose writing throws is counted once,
                    // by fail().
                    progress.add(1);
                } catch (const std::exception& e) {
                    fail(e.what());
                }
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    // The calling thread works as well, so one thread fewer is started.
    worker();
    for (auto& t : pool) t.join();
    progress.finish();
    return failed.load();
}

}  // namespace

// The decoding itself: codewords to 8 kHz samples.
std::vector<int16_t> decodeCodewords(std::span<const uint16_t> codewords, const DecodeOptions& options,
                                     const std::string& input, Progress& progress, std::span<const uint8_t> lost) {
    // An empty mask means that no loss was asked for; otherwise the mask needs one flag per
    // codeword, since both are read at the same offset below.
    if (!lost.empty() && lost.size() != codewords.size()) throw Failure("loss mask and codewords differ in length");
    std::vector<int16_t> samples(codewords.size() * CELPKIT_VECTOR_SIZE);
    std::unique_ptr<celpkit_decoder, DecoderCloser> decoder(
        celpkit_decoder_create(options.postfilter ? CELPKIT_POSTFILTER_ON : CELPKIT_POSTFILTER_OFF));
    if (!decoder) throw Failure("out of memory for the decoder");
    progress.restart("decoding " + input, codewords.size());
    // One decoder serves all steps, because its state has to run on from one piece of the stream
    // to the next.
    for (size_t done = 0; done < codewords.size();) {
        const size_t n = std::min(kVectorsPerStep, codewords.size() - done);
        size_t decoded = 0;
        int16_t* out = samples.data() + done * CELPKIT_VECTOR_SIZE;
        const int code = lost.empty()
                             ? celpkit_decoder_decode(decoder.get(), codewords.data() + done, n, out, &decoded)
                             : celpkit_decoder_decode_with_loss(decoder.get(), codewords.data() + done,
                                                                lost.data() + done, n, out, &decoded);
        // `done` counts whole earlier steps and `decoded` the codewords before the bad one in this
        // step: 1600 and 4 name codeword 1605. The samples made so far are given up with the
        // exception.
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
    // At the codec's own rate the samples pass through untouched, with no rounding, and `clipped`
    // keeps the caller's value.
    if (rate == CELPKIT_SAMPLE_RATE) return samples;
    std::vector<double> values(samples.begin(), samples.end());
    const std::vector<double> converted = audio::resample(values.data(), values.size(), CELPKIT_SAMPLE_RATE, rate);
    std::vector<int16_t> out(converted.size());
    // Resampling can overshoot the 16-bit range, so samples may be clipped here although the
    // decoder's output fitted.
    audio::toSamples16(converted.data(), converted.size(), out.data(), clipped);
    return out;
}

}  // namespace

// Shared by decodeFile() and the batch decoder, so both write files in the same way. It settles
// the audio type from the output's name, converts the rate, writes and commits, and returns the
// summary line, which is empty for a single file.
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
    // The duration is taken from the converted samples and the output rate, so it describes the
    // file as written.
    return input + " -> " + out.path() + ": " + std::to_string(codewords) + " codewords, " +
           seconds(samples.size(), options.rate) + " at " + std::to_string(options.rate) + " Hz" +
           (clippedText.empty() ? "" : ", " + clippedText);
}

namespace {

// Decodes one file on its own, the path for a single file and for many files with simulated or
// given losses. Options and names are checked before the output is opened, and the output is
// opened before the codewords are read.
std::string decodeFile(const std::string& input, const std::string& output, const DecodeOptions& options,
                       Progress& progress, bool manyFiles) {
    refuseSameFile(output, {input});
    refuseTerminal(output);
    const AudioType type = outputAudioType(output, parseAudioType(options.type));
    // runDecode() tests the requested type alone; here the name has been taken into account, so
    // "out.raw" with the type left on auto is caught too.
    if (type == AudioType::Raw && options.rate != CELPKIT_SAMPLE_RATE)
        throw UsageError("headerless output is 8000 Hz only; write WAV or FLAC for --rate");
    OutputFile out(output);
    CodewordReading how{parseCodewordFormat(options.format), parseBitOrder(options.bitOrder), true};
    std::vector<uint16_t> codewords = readCodewords(input, how);
    if (codewords.empty()) throw Failure(quoted(input) + ": no codewords to decode");
    if (options.wholeBlocks) codewords.resize(codewords.size() / CELPKIT_BLOCK_SIZE * CELPKIT_BLOCK_SIZE);
    // The mask is made after the cut to whole blocks, so its length matches the codewords that are
    // decoded.
    const std::vector<uint8_t> lost = lossMask(options, codewords.size());
    const std::string lossText = lost.empty() ? "" : lossSummary(options, lost);
    if (!lossText.empty() && !manyFiles && !options.common.quiet)
        progress.message("celpkit: " + quoted(input) + ": " + lossText);
    // decodeCodewords() runs before finishDecodedFile() is entered, so an illegal codeword throws
    // before anything is written to the output.
    const std::string line = finishDecodedFile(input, out, codewords.size(),
                                               decodeCodewords(codewords, options, input, progress, lost), options,
                                               progress, manyFiles);
    // A single file has an empty line and has already shown its loss text above; with many files
    // the text is added to the summary.
    return line.empty() || lossText.empty() ? line : line + ", " + lossText;
}

// Output names for many files; two inputs must not give the same output.
std::vector<std::string> outputsFor(const CommonOptions& common, const char* extension) {
    std::vector<std::string> outputs;
    // Maps each output name to the first input that claimed it, so the message can name both
    // inputs.
    std::map<std::string, std::string> seen;
    for (const std::string& input : common.files) {
        if (input == "-") throw UsageError("standard input (-) cannot be one of many files");
        std::string output = derivedOutputName(common.outDir, input, extension);
        // emplace() leaves an existing entry alone and returns it: "a/x.cw" and "b/x.cw" both lead
        // to x in the output folder, and the second one is refused.
        auto [it, fresh] = seen.emplace(output, input);
        if (!fresh)
            throw UsageError("\"" + it->second + "\" and \"" + input + "\" would both be written to \"" + output + "\"");
        // Outputs keep the order of the inputs, so one index serves both lists.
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
        // Summary lines are for many files, so the result is not used; a failure leaves as an
        // exception instead of a return value.
        codeOne(common.files[0], common.files[1], options, progress, false);
        return 0;
    }
    if (common.files.empty()) throw UsageError("no input files");
    // The names first: a command line that cannot be used creates nothing.
    const std::vector<std::string> outputs = outputsFor(common, extension);
    // The output folder is made when it is missing.
    std::error_code error;
    // A folder that already exists is no error here. The check that follows covers a path that
    // exists but is something else.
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
    // The group and batch functions report single failures themselves and return their number; a
    // single failed file is enough for exit status 1.
    if (codeMany != nullptr) return codeMany(options, outputs, progress, threads) == 0 ? 0 : 1;
    const size_t failed = runManyFiles(
        common.files.size(), threads, progress, [&](size_t i) {
            // One per job, as the jobs run at the same time and each restarts its bar with its own
            // label and total.
            FileProgress quietProgress;
            std::string line = codeOne(common.files[i], outputs[i], options, quietProgress, true);
            // Quiet drops the summary line only; a failure is thrown by codeOne() and does not
            // pass through here.
            return common.quiet ? std::string() : line;
        });
    return failed == 0 ? 0 : 1;
}

}  // namespace

int runEncode(const EncodeOptions& options) {
    const CodewordFormat format = parseCodewordFormat(options.format);
    // The extension is used for names made in the output folder. Auto has no name to go by there,
    // so it becomes .cw; with a single file the given output name decides.
    return runCoding(options, "encoding", codewordExtension(format == CodewordFormat::Auto ? CodewordFormat::Cw : format),
                     encodeFile, encodeManyInGroups);
}

int runDecode(const DecodeOptions& options) {
    const AudioType type = parseAudioType(options.type);
    // Tested before any output or folder is created. With many files this is enough, because the
    // names get their extension from the same type.
    if (type == AudioType::Raw && options.rate != CELPKIT_SAMPLE_RATE)
        throw UsageError("headerless output is 8000 Hz only; write WAV or FLAC for --rate");
    // The batch decoder has no concealment: with lost packets, many files
    // go file by file.
    return runCoding(options, "decoding", audioExtension(type == AudioType::Auto ? AudioType::Wav : type), decodeFile,
                     lossAsked(options) ? nullptr : decodeManyInBatches);
}

}  // namespace celpkit::cli
