// celpkit_speed [REPEATS [JOB]]: the library's paths measured side by side with the
// literal reading of the codec (tests/literal) in one run, on one core. Each
// job runs the literal path and the library's path alternately REPEATS times
// (default 7); the medians give the real-time factors (seconds of 8 kHz
// audio per second of run time) and their ratio. Absolute figures drift with
// the load of a shared machine; the ratios of one run are what counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "celpkit/celpkit.h"
#include "codec_programs.h"
#include "batch_decoder.h"
#include "batch_scorer.h"
#include "stream_group_encoder.h"
#include "streams.h"
#include "literal_codec.h"

namespace {

// 8000 samples a second in vectors of five samples give 8000 / 5 = 1600 vectors, and so 1600
// codewords, a second.
constexpr double kVectorsPerSecond = 1600.0;

// Signals and codewords both come through here as signed 16-bit values; callers that need
// codewords cast them to uint16_t, which keeps the bit pattern. A file that cannot be opened ends
// the program with status 2, so callers get no error to handle.
std::vector<int16_t> readValues(const std::string& name) {
    std::vector<int16_t> v;
    const std::string path = std::string(CELPKIT_FIXTURES) + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "celpkit_speed: cannot open \"%s\"\n", path.c_str());
        std::exit(2);
    }
    // The value is put together from two bytes, so the result does not depend on the machine's
    // byte order: 0x34 0x12 gives 0x1234, and 0xFF 0xFF gives -1. An odd byte at the end makes
    // fread return 1 and is dropped.
    unsigned char pair[2];
    while (std::fread(pair, 1, 2, f) == 2) v.push_back(static_cast<int16_t>(pair[0] | (pair[1] << 8)));
    std::fclose(f);
    return v;
}

// `seconds` of codewords: the bundled speech stream from vector `offset` on,
// repeated.
std::vector<uint16_t> speechCodewords(double seconds, size_t offset) {
    // Read on the first call and kept, so the sixteen calls decodeJob makes for its lanes open the
    // file once per program run at most.
    static const std::vector<int16_t> base = readValues("speech.cw");
    // 20 s gives 20 * 1600 = 32000 codewords; a fraction of a vector is cut off.
    const size_t n = static_cast<size_t>(seconds * kVectorsPerSecond);
    std::vector<uint16_t> cw(n);
    // The modulo wraps the read position, so an offset near the end or a length beyond the
    // recording carries on from the first codeword.
    for (size_t i = 0; i < n; ++i) cw[i] = static_cast<uint16_t>(base[(offset + i) % base.size()]);
    return cw;
}

// The steady clock does not jump when the system time is adjusted, so a difference of two readings
// is a true duration. Whatever f does counts, including the state initialisation at the start of a
// run.
double timeOf(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes its argument by value, so sorting leaves the caller's list in order. For an even count it
// averages the middle two: 10, 1, 3, 2 sorts to 1, 2, 3, 10 and gives 2.5. The list must not be
// empty; the lower limits put on the repeat counts see to that.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// One contestant in a job. run is called once a round, so it has to reset its own codec state
// first, or later rounds would start where the previous one ended. The closures hold references to
// the job's local variables and must not outlive the job.
struct Path {
    std::string name;
    // For several streams this is the sum over the streams: 16 streams of 20 s count as 320 s,
    // which makes the figures throughputs that can be divided by each other.
    double audioSeconds;          // audio handled by one run
    std::function<void()> run;
};

// Results keep the order of the paths they came from. The jobs pick them out by index for their
// closing ratios, so inserting or moving a path means changing those indices too.
struct Measured {
    std::string name;
    double realTime;  // median real-time factor
};

// Runs the paths alternately, `repeats` rounds, and returns each one's
// median real-time factor.
std::vector<Measured> measure(const std::vector<Path>& paths, int repeats) {
    std::vector<std::vector<double>> rates(paths.size());
    // Rounds are the outer loop, so the paths of one round run close together in time and a change
    // in machine load tends to touch them alike instead of falling on one path's whole series.
    for (int r = 0; r < repeats; ++r)
        for (size_t p = 0; p < paths.size(); ++p) rates[p].push_back(paths[p].audioSeconds / timeOf(paths[p].run));
    std::vector<Measured> out;
    for (size_t p = 0; p < paths.size(); ++p) out.push_back({paths[p].name, median(rates[p])});
    return out;
}

// Prints each figure and its ratio to the first path of the job.
void report(const std::vector<Measured>& m) {
    for (size_t i = 0; i < m.size(); ++i) {
        std::printf("  %-52s %10.1f x real time", m[i].name.c_str(), m[i].realTime);
        // The first path is the yardstick, so its own line carries no ratio.
        if (i > 0) std::printf("  %8.2f x the first", m[i].realTime / m[0].realTime);
        std::printf("\n");
    }
    std::fflush(stdout);
}

// Collects a value from the results of the in-memory runs. Since main reads the total at the end,
// the compiler cannot treat those results as unused and drop the work being timed.
int64_t sink = 0;

// Paths 0, 1 and 2 are the literal reading, the single stream and the batch; the closing ratio
// relies on these positions. Extra kernels are appended after them.
void decodeJob(int postfilter, int repeats) {
    const double seconds = 20.0;
    const int lanes = CELPKIT_BATCH_LANES;
    // One stream for the single-stream paths; for the batch, 16 different
    // streams (the speech codewords from 16 different places).
    std::vector<std::vector<uint16_t>> cw;
    // Lane l starts 397 * l codewords into the speech, from 0 for lane 0 to 5955 for lane 15, so
    // the lanes do not decode the same data in step.
    for (int l = 0; l < lanes; ++l) cw.push_back(speechCodewords(seconds, static_cast<size_t>(l) * 397));
    // Five samples a codeword: 32000 codewords need 160000 samples. Sizing by the first lane is
    // enough because the lanes have equal lengths.
    std::vector<std::vector<int16_t>> out(lanes, std::vector<int16_t>(cw[0].size() * 5));
    literal::Decoder* lit = new literal::Decoder;
    celpkit_decoder* dec = celpkit_decoder_create(postfilter);
    celpkit_batch* batch = celpkit_batch_create();
    // On whole cache lines, as celpkit_batch_create places a batch.
    celpkit::BatchDecoder* internal =
        new (std::aligned_alloc(64, (sizeof(celpkit::BatchDecoder) + 63) / 64 * 64)) celpkit::BatchDecoder;
    // The batch calls take one pointer and one count per lane. These arrays point into cw and out,
    // which must not be resized while the paths run.
    const uint16_t* cwp[CELPKIT_BATCH_LANES];
    int16_t* outp[CELPKIT_BATCH_LANES];
    size_t counts[CELPKIT_BATCH_LANES], decoded[CELPKIT_BATCH_LANES];
    int status[CELPKIT_BATCH_LANES];
    for (int l = 0; l < lanes; ++l) {
        cwp[l] = cw[l].data();
        outp[l] = out[l].data();
        counts[l] = cw[l].size();
    }
    std::vector<Path> paths = {
        {"literal reading", seconds,
         [&] {
             // Starting from a fresh state makes each round decode the same codewords under the
             // same conditions.
             literal::decoderInit(*lit, postfilter);
             literal::decode(*lit, cw[0].data(), cw[0].size(), out[0].data());
             sink += out[0][out[0].size() / 2];
         }},
        {"library, one stream (celpkit_decoder_decode)", seconds,
         [&] {
             celpkit_decoder_init(dec, postfilter);
             size_t done;
             celpkit_decoder_decode(dec, cw[0].data(), cw[0].size(), out[0].data(), &done);
             sink += out[0][out[0].size() / 2];
         }},
        {std::string("library, 16 streams (celpkit_batch_decode, ") + celpkit_batch_isa() + ")", seconds * lanes,
         [&] {
             // The single-stream path uses the same dec and leaves it advanced by a whole stream,
             // so it is initialised again before it is attached to the lanes.
             celpkit_batch_init(batch);
             celpkit_decoder_init(dec, postfilter);
             for (int l = 0; l < lanes; ++l) celpkit_batch_attach(batch, l, dec);
             celpkit_batch_decode(batch, cwp, counts, outp, decoded, status);
             sink += out[lanes - 1][out[0].size() / 2];
         }},
    };
    // Adds the kernels the library did not pick itself. With Avx2 as the library's choice, that
    // one is skipped because the batch path above already measures it, and Plain is added; a null
    // kernel is skipped as well.
    for (celpkit::BatchIsa isa : {celpkit::BatchIsa::Avx2, celpkit::BatchIsa::Plain}) {
        const celpkit::BatchStepKernel kernel = celpkit::batchKernelFor(isa);
        if (kernel == nullptr || isa == celpkit::batchKernelIsa()) continue;
        // kernel is captured by value because the loop variable is gone by the time measure calls
        // the closure; the rest is captured by reference and lives until the end of the job.
        paths.push_back({std::string("  the same with the ") + celpkit::batchIsaName(isa) + " kernel", seconds * lanes,
                         [&, kernel] {
                             // The order matters: the batch is reset first, then the lanes receive
                             // a fresh stream, then decoding starts.
                             celpkit::batchInit(*internal);
                             celpkit::DecoderStream fresh;
                             celpkit::decoderInit(fresh, postfilter);
                             for (int l = 0; l < lanes; ++l) celpkit::batchAttach(*internal, l, fresh);
                             bool illegal[CELPKIT_BATCH_LANES];
                             celpkit::batchDecode(*internal, kernel, cwp, counts, outp, decoded, illegal);
                             sink += out[lanes - 1][out[0].size() / 2];
                         }});
    }
    std::printf("decoding, postfilter %s (%.0f s of speech codewords a stream)\n", postfilter ? "on" : "off",
                seconds);
    const auto m = measure(paths, repeats);
    report(m);
    // Both figures are audio seconds per second of run time, so their quotient is the gain in
    // throughput from decoding 16 streams together.
    std::printf("  %-52s %10.2f x\n", "16 streams over one stream", m[2].realTime / m[1].realTime);
    celpkit_batch_destroy(batch);
    celpkit_decoder_destroy(dec);
    // The object was built by placement new in memory from aligned_alloc, so it is destroyed by
    // hand and released with free; delete would not match that allocation.
    internal->~BatchDecoder();
    std::free(internal);
    delete lit;
}

// The closing ratio divides path 3 by path 2: the first available side-by-side kernel by the same
// 16 streams scored in sequence.
void scoreJob(int repeats) {
    const auto x = readValues("speech.raw");
    const auto cwValues = readValues("speech.cw");
    // Limits the run to vectors that have both a codeword and five samples. With 12 samples and 3
    // codewords, n is min(3, 2) = 2.
    const size_t n = std::min(cwValues.size(), x.size() / 5);
    const std::vector<uint16_t> cw(cwValues.begin(), cwValues.begin() + static_cast<long>(n));
    const double seconds = static_cast<double>(n) / kVectorsPerSecond;
    literal::Scorer* lit = new literal::Scorer;
    celpkit_scorer* sc = celpkit_scorer_create();
    std::vector<Path> paths = {
        {"literal reading", seconds,
         [&] {
             literal::scorerInit(*lit);
             literal::score(*lit, x.data(), cw.data(), n);
             sink += static_cast<int64_t>(lit->counted);
         }},
        {"library (celpkit_scorer_score)", seconds,
         [&] {
             celpkit_scorer_init(sc);
             size_t done;
             celpkit_scorer_score(sc, x.data(), cw.data(), n, &done);
             sink += static_cast<int64_t>(done);
         }},
    };
    // 16 streams scored side by side: the speech and its codewords from 16
    // different places (each stream as long as the single one), against
    // scoring them one after another.
    const int lanes = celpkit::kBatchLanes;
    std::vector<std::vector<int16_t>> xs(lanes);
    std::vector<std::vector<uint16_t>> cws(lanes);
    const int16_t* xp[celpkit::kBatchLanes];
    const uint16_t* cwp[celpkit::kBatchLanes];
    size_t counts[celpkit::kBatchLanes], scored[celpkit::kBatchLanes];
    for (int l = 0; l < lanes; ++l) {
        // Each lane holds the same n vectors rotated to a different start. A codeword and its five
        // samples are copied from the same position, so the pairs stay matched across the wrap at
        // the end.
        const size_t from = static_cast<size_t>(l) * 397 % n;
        for (size_t i = 0; i < n; ++i) {
            const size_t at = (from + i) % n;
            cws[l].push_back(cw[at]);
            for (int k = 0; k < 5; ++k) xs[l].push_back(x[at * 5 + static_cast<size_t>(k)]);
        }
        xp[l] = xs[l].data();
        cwp[l] = cws[l].data();
        counts[l] = n;
    }
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up to
    // whole 64-byte lines: 100 bytes would become (100 + 63) / 64 * 64 = 128.
    celpkit::BatchScorer* batch =
        new (std::aligned_alloc(64, (sizeof(celpkit::BatchScorer) + 63) / 64 * 64)) celpkit::BatchScorer;
    // One scorer serves the 16 streams in turn and is reset before each, so no state passes from
    // one stream to the next.
    paths.push_back({"library, 16 streams one after another", seconds * lanes, [&] {
                         for (int l = 0; l < lanes; ++l) {
                             celpkit_scorer_init(sc);
                             size_t done;
                             celpkit_scorer_score(sc, xp[l], cwp[l], n, &done);
                             sink += static_cast<int64_t>(done);
                         }
                     }});
    // Unlike decodeJob, this measures each kernel that is available. The order of the list decides
    // which one lands at index 3 and enters the closing ratio.
    for (celpkit::BatchIsa isa : {celpkit::BatchIsa::Avx512, celpkit::BatchIsa::Avx2, celpkit::BatchIsa::Plain}) {
        const celpkit::BatchScoreKernelRef kernel = celpkit::batchScoreKernelFor(isa);
        if (kernel == nullptr) continue;
        paths.push_back({std::string("library, 16 streams side by side (batchScore, ") + celpkit::batchIsaName(isa) +
                             ")",
                         seconds * lanes, [&, kernel] {
                             celpkit::batchScorerInit(*batch);
                             celpkit::ScorerStream fresh;
                             celpkit::scorerInit(fresh);
                             for (int l = 0; l < lanes; ++l) celpkit::batchScorerAttach(*batch, l, fresh);
                             bool illegal[celpkit::kBatchLanes];
                             celpkit::batchScore(*batch, kernel, xp, cwp, counts, scored, illegal);
                             sink += static_cast<int64_t>(scored[lanes - 1]);
                         }});
    }
    std::printf("rating as wsnrmeter does (%.1f s of speech)\n", seconds);
    const auto m = measure(paths, repeats);
    report(m);
    // Three paths are always there; a fourth exists only if at least one kernel was available.
    if (m.size() > 3)
        std::printf("  %-52s %10.2f x\n", "16 streams side by side over one after another", m[3].realTime / m[2].realTime);
    batch->~BatchScorer();
    std::free(batch);
    celpkit_scorer_destroy(sc);
    delete lit;
}

// The closing ratios use fixed positions: 2 and 3 are two streams in sequence and side by side, 4
// and 5 the same for four streams, and 6 is celpkit_encode_streams.
void encodeJob(int repeats) {
    const auto x = readValues("speech.raw");
    const size_t all = x.size() / 5;
    const size_t few = 320;  // the exhaustive search: the first 0.2 s
    // Shared by the first two paths, which run one after the other; the literal search fills just
    // the first 320 entries. Its rate is still comparable, because each path divides its own audio
    // length by its own time.
    std::vector<uint16_t> cw(all);
    literal::Encoder* lit = new literal::Encoder;
    celpkit_encoder* enc = celpkit_encoder_create();
    std::vector<Path> paths = {
        {"literal exhaustive search", static_cast<double>(few) / kVectorsPerSecond,
         [&] {
             literal::encoderInit(*lit);
             literal::encode(*lit, x.data(), few, cw.data());
             sink += cw[few - 1];
         }},
        {"library (celpkit_encoder_encode, fast search)", static_cast<double>(all) / kVectorsPerSecond,
         [&] {
             celpkit_encoder_init(enc);
             celpkit_encoder_encode(enc, x.data(), all, cw.data());
             sink += cw[all - 1];
         }},
    };
    // Several streams: the speech from different places (rotated), coded
    // one after another and side by side.
    constexpr int kGroup = 4;
    std::vector<std::vector<int16_t>> xs(kGroup, std::vector<int16_t>(all * 5));
    std::vector<std::vector<int16_t>> cws(kGroup, std::vector<int16_t>(all));
    // Stream j is shifted by 3977 * j whole vectors, 19885 samples for j = 1, so vector boundaries
    // stay where they were. Samples beyond the last whole vector are left out.
    for (int j = 0; j < kGroup; ++j)
        for (size_t i = 0; i < all * 5; ++i) xs[j][i] = x[(i + static_cast<size_t>(j) * 5 * 3977) % (all * 5)];
    std::vector<celpkit::EncoderStream> streams(kGroup);
    celpkit::EncoderStream* sp[kGroup];
    const int16_t* xp[kGroup];
    int16_t* cp[kGroup];
    for (int j = 0; j < kGroup; ++j) {
        sp[j] = &streams[j];
        xp[j] = xs[j].data();
        cp[j] = cws[j].data();
    }
    const double groupSeconds = static_cast<double>(all) / kVectorsPerSecond;
    // Pushes the sequential path before the side-by-side one for each n, which gives the index
    // pairs 2, 3 and 4, 5 used below. The closures capture n by value, since it changes with each
    // pass.
    for (int n : {2, 4}) {
        paths.push_back({std::to_string(n) + " streams one after another (encodeVectors)", groupSeconds * n,
                         [&, n] {
                             for (int j = 0; j < n; ++j) {
                                 celpkit::encoderInit(*sp[j]);
                                 celpkit::encodeVectors(*sp[j], xp[j], all, cp[j]);
                             }
                             sink += cws[n - 1][all - 1];
                         }});
        paths.push_back({std::to_string(n) + " streams side by side (encodeVectorsGroup)", groupSeconds * n,
                         [&, n] {
                             // The streams are shared with the sequential path and still hold its
                             // final state, so they are reset before the group starts.
                             for (int j = 0; j < n; ++j) celpkit::encoderInit(*sp[j]);
                             celpkit::encodeVectorsGroup(sp, n, xp, all, cp);
                             sink += cws[n - 1][all - 1];
                         }});
    }
    std::vector<size_t> vectorCounts(kGroup, all);
    std::vector<uint16_t*> cwu(kGroup);
    // The same buffers seen as unsigned codewords. C++ allows access to an object through the
    // signed or unsigned counterpart of its type, so no copy is needed.
    for (int j = 0; j < kGroup; ++j) cwu[j] = reinterpret_cast<uint16_t*>(cp[j]);
    // No stream states are passed here, so there is nothing to initialise before the call, in
    // contrast to the paths above.
    paths.push_back({"4 streams by celpkit_encode_streams", groupSeconds * kGroup, [&] {
                         celpkit_encode_streams(kGroup, xp, vectorCounts.data(), cwu.data());
                         sink += cws[kGroup - 1][all - 1];
                     }});
    std::printf("encoding as cwencode does (%.1f s of speech; the exhaustive search on its first %.1f s)\n",
                static_cast<double>(all) / kVectorsPerSecond, static_cast<double>(few) / kVectorsPerSecond);
    // Half the requested rounds, but at least three: the default 7 gives 7 / 2 = 3, and 10 gives
    // 5.
    const auto m = measure(paths, std::max(3, repeats / 2));
    report(m);
    std::printf("  %-52s %10.2f x\n", "2 streams side by side over one after another", m[3].realTime / m[2].realTime);
    std::printf("  %-52s %10.2f x\n", "4 streams side by side over one after another", m[5].realTime / m[4].realTime);
    std::printf("  %-52s %10.2f x\n", "celpkit_encode_streams over one after another", m[6].realTime / m[4].realTime);
    celpkit_encoder_destroy(enc);
    delete lit;
}

// The dialogue programs' loops (cwdecode, wsnrmeter, cwencode: decodeStream,
// rateStreams, encodeStream on block files, as the programs run them after
// their dialogue) beside the literal reading on the same data.
void programJob(int repeats) {
    const double seconds = 20.0;
    const std::vector<uint16_t> cw = speechCodewords(seconds, 0);
    // mkstemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char cwName[] = "/tmp/celpkit_speed_XXXXXX";
    const int fd = mkstemp(cwName);
    if (fd < 0) {
        std::perror("celpkit_speed: temporary file");
        std::exit(2);
    }
    std::vector<unsigned char> bytes;
    // Low byte first, as in the speech files: 0x1234 is stored as 0x34 0x12.
    for (uint16_t c : cw) {
        bytes.push_back(static_cast<unsigned char>(c & 0xFF));
        bytes.push_back(static_cast<unsigned char>(c >> 8));
    }
    // A short write also counts as a failure; a cut-off file would give the program loop less
    // audio than the literal path it is compared with.
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::perror("celpkit_speed: temporary file");
        std::exit(2);
    }
    close(fd);
    // The program loops take file names, while x and scoredCw hold the same recordings in memory
    // for the literal paths.
    const std::string speechRaw = std::string(CELPKIT_FIXTURES) + "/speech.raw";
    const std::string speechCw = std::string(CELPKIT_FIXTURES) + "/speech.cw";
    const auto x = readValues("speech.raw");
    const auto scored = readValues("speech.cw");
    const size_t n = std::min(scored.size(), x.size() / 5);
    const std::vector<uint16_t> scoredCw(scored.begin(), scored.begin() + static_cast<long>(n));
    const double scoreSeconds = static_cast<double>(n) / kVectorsPerSecond;
    std::vector<int16_t> out(cw.size() * 5);
    literal::Decoder* lit = new literal::Decoder;
    literal::Scorer* litScorer = new literal::Scorer;
    literal::Encoder* litEncoder = new literal::Encoder;
    auto decodeProgram = [&](int postfilter) {
        // Inside this lambda sink is the output file and hides the running total of that name.
        // Both files are opened anew in each run, so reading starts at the first block again.
        celpkit::BlockFile in, sink;
        celpkit::openBlockFile(in, celpkit::kFirstUnit, cwName, celpkit::kOpenRead);
        celpkit::openBlockFile(sink, celpkit::kSecondUnit, "/dev/null", celpkit::kOpenWrite);
        // One decoder kept from run to run, and shared by both postfilter settings; decoderInit is
        // what makes each run start afresh.
        static celpkit::DecoderStream decoder;
        celpkit::decoderInit(decoder, postfilter);
        celpkit::decodeStream(in, sink, decoder);
        celpkit::closeBlockFile(in);
        celpkit::closeBlockFile(sink);
    };
    auto literalDecode = [&](int postfilter) {
        literal::decoderInit(*lit, postfilter);
        literal::decode(*lit, cw.data(), cw.size(), out.data());
        sink += out[out.size() / 2];
    };
    std::vector<Path> paths = {
        {"literal reading, postfilter off", seconds, [&] { literalDecode(0); }},
        {"cwdecode's loop, postfilter off", seconds, [&] { decodeProgram(0); }},
        {"literal reading, postfilter on", seconds, [&] { literalDecode(1); }},
        {"cwdecode's loop, postfilter on", seconds, [&] { decodeProgram(1); }},
        {"literal reading, rating", scoreSeconds,
         [&] {
             literal::scorerInit(*litScorer);
             literal::score(*litScorer, x.data(), scoredCw.data(), n);
             sink += static_cast<int64_t>(litScorer->counted);
         }},
        {"wsnrmeter's loop", scoreSeconds,
         [&] {
             celpkit::BlockFile signal, codewords;
             celpkit::openBlockFile(signal, celpkit::kFirstUnit, speechRaw, celpkit::kOpenRead);
             celpkit::openBlockFile(codewords, celpkit::kSecondUnit, speechCw, celpkit::kOpenRead);
             static celpkit::ScorerStream scorer;
             celpkit::scorerInit(scorer);
             celpkit::rateStreams(signal, codewords, scorer);
             sink += static_cast<int64_t>(scorer.count);
             celpkit::closeBlockFile(signal);
             celpkit::closeBlockFile(codewords);
         }},
        {"literal exhaustive search (first 0.2 s)", 320.0 / kVectorsPerSecond,
         [&] {
             // 320 codewords are 320 / 1600 = 0.2 s, the length this path is credited with. The
             // program loop beside it codes the whole recording, so the two compare by rate and
             // not by run time.
             std::vector<uint16_t> c(320);
             literal::encoderInit(*litEncoder);
             literal::encode(*litEncoder, x.data(), 320, c.data());
             sink += c[319];
         }},
        {"cwencode's loop", static_cast<double>(x.size() / 5) / kVectorsPerSecond,
         [&] {
             celpkit::BlockFile signal, codewords;
             celpkit::openBlockFile(signal, celpkit::kFirstUnit, speechRaw, celpkit::kOpenRead);
             celpkit::openBlockFile(codewords, celpkit::kSecondUnit, "/dev/null", celpkit::kOpenWrite);
             static celpkit::EncoderStream encoder;
             celpkit::encoderInit(encoder);
             celpkit::encodeStream(signal, codewords, encoder, false);
             celpkit::closeBlockFile(signal);
             celpkit::closeBlockFile(codewords);
         }},
    };
    std::printf("the dialogue programs' loops on block files (codewords of 20 s, speech of 10.4 s)\n");
    const auto m = measure(paths, std::max(3, repeats / 2));
    // Takes the eight results two at a time, so each program loop is set against the literal path
    // just before it and not against the first path, as report would do.
    for (size_t i = 0; i < m.size(); i += 2) {
        std::printf("  %-52s %10.1f x real time\n", m[i].name.c_str(), m[i].realTime);
        std::printf("  %-52s %10.1f x real time  %8.2f x the literal reading\n", m[i + 1].name.c_str(),
                    m[i + 1].realTime, m[i + 1].realTime / m[i].realTime);
    }
    std::fflush(stdout);
    // Removed only after measure has returned, because the decoding loops open the file by name in
    // each round.
    unlink(cwName);
    delete lit;
    delete litScorer;
    delete litEncoder;
}

// Returns the text of the first matching line, skipping the colon and the blank after it. If the
// file cannot be opened or has no such line, the loop ends and the fallback is used.
std::string machine() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown processor";
}

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for text that is not a number, so such an argument, like zero or a negative
    // one, becomes one round.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::printf("processor: %s; medians of %d alternating runs\n", machine().c_str(), repeats);
    // An optional second argument runs one job only: decode, rating or encode.
    const std::string only = argc > 2 ? argv[2] : "";
    // The names are compared exactly, and programs is accepted as well. An unknown name matches no
    // job, so just the processor line is printed.
    if (only.empty() || only == "decode") {
        decodeJob(CELPKIT_POSTFILTER_OFF, repeats);
        decodeJob(CELPKIT_POSTFILTER_ON, repeats);
    }
    if (only.empty() || only == "rating") scoreJob(repeats);
    if (only.empty() || only == "encode") encodeJob(repeats);
    if (only.empty() || only == "programs") programJob(repeats);
    // Reading the total here is what makes the collected results count as used. The status is 0
    // unless the sum happens to be exactly 42.
    return sink == 42 ? 1 : 0;
}
