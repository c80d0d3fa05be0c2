// Two or more builds of the shared library side by side in one process.
//
//   celpkit_compare_builds JOB ROUNDS [LABEL=]LIBRARY...
//
// Each LIBRARY (a path to a libcelpkit.so, printed as LABEL where given) is
// loaded on its own; the same
// short job then runs on each build in turn, ROUNDS times, and each build's
// fastest, 5th-percentile and median real-time factors are printed with
// their ratios to the first build's. On a machine shared with other work a
// run is now and then far slower than the rest (a neighbour on the same
// core), and absolute figures drift; builds measured in turn, many short runs
// each, see the same machine, and their fastest runs are what to compare.
//
// JOB: decode, decode-postfilter, encode, rate, batch or batch-postfilter
// (16 streams), on the bundled speech codewords and samples. Every build
// must give the same output bit for bit: a difference is reported and the
// status is 1.
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "celpkit/celpkit.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "celpkit_compare_builds: %s\n", message.c_str());
    std::exit(2);
}

std::vector<int16_t> readValues(const char* name) {
    const std::string path = std::string(CELPKIT_FIXTURES) + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) fail("cannot open \"" + path + "\": " + std::strerror(errno));
    std::vector<int16_t> v;
    unsigned char pair[2];
    while (std::fread(pair, 1, 2, f) == 2) v.push_back(static_cast<int16_t>(pair[0] | pair[1] << 8));
    std::fclose(f);
    return v;
}

// The C API of one loaded build.
struct Build {
    std::string label;
    std::string path;
    void* handle = nullptr;
    decltype(&celpkit_decoder_create) decoderCreate;
    decltype(&celpkit_decoder_init) decoderInit;
    decltype(&celpkit_decoder_decode) decoderDecode;
    decltype(&celpkit_encoder_create) encoderCreate;
    decltype(&celpkit_encoder_init) encoderInit;
    decltype(&celpkit_encoder_encode) encoderEncode;
    decltype(&celpkit_scorer_create) scorerCreate;
    decltype(&celpkit_scorer_init) scorerInit;
    decltype(&celpkit_scorer_score) scorerScore;
    decltype(&celpkit_scorer_result) scorerResult;
    decltype(&celpkit_batch_create) batchCreate;
    decltype(&celpkit_batch_init) batchInit;
    decltype(&celpkit_batch_attach) batchAttach;
    decltype(&celpkit_batch_decode) batchDecode;
    celpkit_decoder* decoder = nullptr;
    celpkit_encoder* encoder = nullptr;
    celpkit_scorer* scorer = nullptr;
    celpkit_batch* batch = nullptr;

    template <typename F>
    void bind(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(handle, name));
        if (f == nullptr) fail("\"" + path + "\" has no " + name);
    }
    explicit Build(const std::string& argument) {
        const size_t equals = argument.find('=');
        path = equals == std::string::npos ? argument : argument.substr(equals + 1);
        label = equals == std::string::npos ? argument : argument.substr(0, equals);
        const std::string& p = path;
        // dlopen looks a name without a slash up in the library path.
        const std::string open = p.find('/') == std::string::npos ? "./" + p : p;
        handle = dlopen(open.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) fail(std::string("cannot load ") + dlerror());
        bind(decoderCreate, "celpkit_decoder_create");
        bind(decoderInit, "celpkit_decoder_init");
        bind(decoderDecode, "celpkit_decoder_decode");
        bind(encoderCreate, "celpkit_encoder_create");
        bind(encoderInit, "celpkit_encoder_init");
        bind(encoderEncode, "celpkit_encoder_encode");
        bind(scorerCreate, "celpkit_scorer_create");
        bind(scorerInit, "celpkit_scorer_init");
        bind(scorerScore, "celpkit_scorer_score");
        bind(scorerResult, "celpkit_scorer_result");
        bind(batchCreate, "celpkit_batch_create");
        bind(batchInit, "celpkit_batch_init");
        bind(batchAttach, "celpkit_batch_attach");
        bind(batchDecode, "celpkit_batch_decode");
        decoder = decoderCreate(0);
        encoder = encoderCreate();
        scorer = scorerCreate();
        batch = batchCreate();
        if (decoder == nullptr || encoder == nullptr || scorer == nullptr || batch == nullptr)
            fail("\"" + path + "\": out of memory");
    }
};

uint64_t hashBytes(const void* p, size_t n, uint64_t h = 1469598103934665603ULL) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
    return h;
}

constexpr int kLanes = CELPKIT_BATCH_LANES;
constexpr double kVectorsPerSecond = 1600.0;

struct Job {
    std::string name;
    std::vector<int16_t> samples;   // 5 a vector
    std::vector<uint16_t> codewords;
    std::vector<std::vector<uint16_t>> lanes;  // the batch's streams
    size_t vectors = 0;  // a run's, per stream
    int streams = 1;

    // One run on `b`: its output's hash.
    uint64_t run(Build& b, std::vector<int16_t>& out, std::vector<uint16_t>& cwOut) const {
        int status = CELPKIT_OK;
        if (name == "decode" || name == "decode-postfilter") {
            const int pf = name == "decode-postfilter";
            b.decoderInit(b.decoder, pf);
            status = b.decoderDecode(b.decoder, codewords.data(), vectors, out.data(), nullptr);
            if (status == CELPKIT_OK) return hashBytes(out.data(), vectors * 5 * sizeof(int16_t));
        } else if (name == "encode") {
            b.encoderInit(b.encoder);
            status = b.encoderEncode(b.encoder, samples.data(), vectors, cwOut.data());
            if (status == CELPKIT_OK) return hashBytes(cwOut.data(), vectors * sizeof(uint16_t));
        } else if (name == "rate") {
            b.scorerInit(b.scorer);
            status = b.scorerScore(b.scorer, samples.data(), codewords.data(), vectors, nullptr);
            celpkit_wsnr_result r{};
            if (status == CELPKIT_OK) status = b.scorerResult(b.scorer, &r);
            if (status == CELPKIT_OK) {
                uint64_t h = hashBytes(&r.counted, sizeof r.counted);
                h = hashBytes(&r.vectors, sizeof r.vectors, h);
                return hashBytes(&r.wsnr_db, sizeof r.wsnr_db, h);
            }
        } else {
            const int pf = name == "batch-postfilter";
            b.batchInit(b.batch);
            b.decoderInit(b.decoder, pf);
            const uint16_t* cw[kLanes];
            int16_t* s[kLanes];
            size_t counts[kLanes];
            for (int l = 0; l < kLanes; ++l) {
                status = b.batchAttach(b.batch, l, b.decoder);
                if (status != CELPKIT_OK) break;
                cw[l] = lanes[l].data();
                s[l] = out.data() + l * vectors * 5;
                counts[l] = vectors;
            }
            if (status == CELPKIT_OK) status = b.batchDecode(b.batch, cw, counts, s, nullptr, nullptr);
            if (status == CELPKIT_OK) return hashBytes(out.data(), kLanes * vectors * 5 * sizeof(int16_t));
        }
        fail("\"" + b.path + "\": " + name + " failed (status " + std::to_string(status) + ")");
    }
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: celpkit_compare_builds JOB ROUNDS [LABEL=]LIBRARY...\n"
                     "  JOB: decode, decode-postfilter, encode, rate, batch, batch-postfilter\n");
        return 2;
    }
    Job job;
    job.name = argv[1];
    const int rounds = std::atoi(argv[2]);
    if (rounds < 1) fail(std::string("ROUNDS must be a positive number, not \"") + argv[2] + "\"");
    const std::vector<int16_t> cw = readValues("speech.cw");
    job.samples = readValues("speech.raw");
    job.codewords.assign(cw.begin(), cw.end());
    const size_t available = std::min(job.codewords.size(), job.samples.size() / 5);
    // Runs of a few milliseconds each.
    if (job.name == "decode" || job.name == "decode-postfilter") {
        job.vectors = 1600;
    } else if (job.name == "encode") {
        // Two seconds: the first half second alone, where the filters start
        // and the search scores near ties exactly far more often than later,
        // would weigh that part of the search too much.
        job.vectors = 3200;
    } else if (job.name == "rate") {
        job.vectors = 1600;
    } else if (job.name == "batch" || job.name == "batch-postfilter") {
        job.vectors = 800;
        job.streams = kLanes;
        // 16 different streams: the codewords from 16 different places.
        for (int l = 0; l < kLanes; ++l) {
            std::vector<uint16_t> lane(job.vectors);
            for (size_t i = 0; i < job.vectors; ++i) lane[i] = job.codewords[(l * 397 + i) % job.codewords.size()];
            job.lanes.push_back(lane);
        }
    } else {
        fail("unknown job \"" + job.name + "\"");
    }
    if (job.vectors > available) fail("the bundled speech is too short for the job");

    std::vector<Build> builds;
    for (int i = 3; i < argc; ++i) builds.emplace_back(argv[i]);
    std::vector<int16_t> out(static_cast<size_t>(kLanes) * job.vectors * 5);
    std::vector<uint16_t> cwOut(job.vectors);
    std::vector<std::vector<double>> rates(builds.size());
    std::vector<uint64_t> hashes(builds.size());
    const double audio = static_cast<double>(job.vectors) / kVectorsPerSecond * job.streams;
    for (size_t b = 0; b < builds.size(); ++b) hashes[b] = job.run(builds[b], out, cwOut);  // warm-up
    // Each round runs every build once, in turn, the order reversed every
    // other round; the ratio of two builds in one round sees the same state
    // of the machine.
    for (int r = 0; r < rounds; ++r)
        for (size_t n = 0; n < builds.size(); ++n) {
            const size_t b = r % 2 == 0 ? n : builds.size() - 1 - n;
            const auto t0 = std::chrono::steady_clock::now();
            job.run(builds[b], out, cwOut);
            const std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
            rates[b].push_back(audio / t.count());
        }

    std::printf(
        "%s, %d rounds of %.2f s of audio%s: real-time factors (fastest / 5th percentile / median), and the median "
        "of the ratios to the first build round by round\n",
        job.name.c_str(), rounds, audio, job.streams > 1 ? " over 16 streams" : "");
    bool same = true;
    for (size_t b = 0; b < builds.size(); ++b) {
        // The fastest runs are the highest factors.
        const double best = percentile(rates[b], 1.0), p5 = percentile(rates[b], 0.95),
                     median = percentile(rates[b], 0.5);
        std::printf("  %-24s %9.1f %9.1f %9.1f", builds[b].label.c_str(), best, p5, median);
        if (b > 0) {
            std::vector<double> ratios;
            for (int r = 0; r < rounds; ++r) ratios.push_back(rates[b][r] / rates[0][r]);
            std::printf("   %.3f x the first (%.3f to %.3f in the middle half of the rounds)", percentile(ratios, 0.5),
                        percentile(ratios, 0.25), percentile(ratios, 0.75));
        }
        if (hashes[b] != hashes[0]) {
            std::printf("   OUTPUT DIFFERS from the first");
            same = false;
        }
        std::printf("\n");
    }
    return same ? 0 : 1;
}
