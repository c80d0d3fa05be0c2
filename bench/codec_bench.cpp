// Speed of the codec operations, as real-time factors: audio seconds handled
// per second of run time on one core (1600 vectors make one second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "codec.h"

using namespace celpkit;

namespace {

// Measures decoding, codeword scoring and both encoder searches with Google Benchmark. Fixture
// files are read into memory and stretched or cut to a fixed length before the timed loop, so file
// access is not counted. Each timed pass calls codecInit and then walks the stream one vector at a
// time, advancing the counter with nextVectorCounter after the vector is done. The number of
// vectors handled then becomes the x_realtime counter.
constexpr double kVectorsPerSecond = 8000.0 / kVectorSize;

std::vector<int16_t> readValues(const char* name) {
    std::vector<int16_t> v;
    std::string path = std::string(CELPKIT_FIXTURES) + "/" + name;
    // Values are read in the machine's own byte order; an odd last byte is dropped, since fread
    // then reports no whole item.
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        int16_t x;
        while (std::fread(&x, 2, 1, f) == 1) v.push_back(x);
        std::fclose(f);
    }
    return v;
}

// Ten minutes of codewords: the bundled speech stream repeated, or uniform
// random codewords.
std::vector<int32_t> longStream(bool speech) {
    std::vector<int32_t> cw;
    const size_t n = 600 * 1600;
    if (speech) {
        auto base = readValues("speech.cw");
        while (cw.size() < n) cw.insert(cw.end(), base.begin(), base.end());
        // Whole copies overshoot n, so the last one is cut to leave exactly 960000 codewords.
        cw.resize(n);
    } else {
        // The fixed seed gives the same codewords on every run, so results stay comparable; the
        // remainder keeps them in 0..1023.
        std::mt19937 rng(7);
        for (size_t i = 0; i < n; ++i) cw.push_back(static_cast<int32_t>(rng() % 1024));
    }
    return cw;
}

void reportRealTime(benchmark::State& st, double vectors) {
    // kIsRate divides the audio seconds by the measured time: one pass over 960000 vectors is 600
    // s of audio, so a pass taking 2 s reports 300.
    st.counters["x_realtime"] = benchmark::Counter(vectors / kVectorsPerSecond, benchmark::Counter::kIsRate);
}

void BM_Decode(benchmark::State& st) {
    const bool speech = st.range(0) != 0;
    const bool postfilter = st.range(1) != 0;
    const auto stream = longStream(speech);
    CodecState state;
    PostfilterState pf{};
    double sink = 0.0;
    for (auto _ : st) {
        int32_t counter;
        codecInit(state, counter);
        for (int32_t cw : stream) {
            double v[kVectorSize];
            decodeVector(state, counter, cw, v, 1);
            // Filters in place and must see the same counter value as decodeVector, so the counter
            // advances only afterwards.
            if (postfilter) postfilterVector(pf, counter, v, v);
            sink += v[0];
            counter = nextVectorCounter(counter);
        }
    }
    // Using the sum keeps the compiler from discarding the decoded samples as unused.
    benchmark::DoNotOptimize(sink);
    reportRealTime(st, static_cast<double>(stream.size()) * st.iterations());
}
// The product runs four cases; the first list feeds range(0), the second range(1).
BENCHMARK(BM_Decode)->ArgsProduct({{1, 0}, {0, 1}})->ArgNames({"speech", "postfilter"})->Unit(benchmark::kMillisecond);

std::vector<double> speechSignal(size_t vectors) {
    auto base = readValues("speech.raw");
    std::vector<double> x;
    while (x.size() < vectors * kVectorSize)
        for (int16_t s : base) x.push_back(s / kSignalScale);
    x.resize(vectors * kVectorSize);
    return x;
}

// The WSNR meter's loop: score every codeword of the bundled speech stream.
void BM_ScoreCodewords(benchmark::State& st) {
    auto cw = readValues("speech.cw");
    // Sized from the codeword count, so every codeword has its kVectorSize samples to be scored
    // against.
    auto x = speechSignal(cw.size());
    CodecState state;
    double sink = 0.0;
    for (auto _ : st) {
        int32_t counter;
        codecInit(state, counter);
        for (size_t i = 0; i < cw.size(); ++i) {
            double e;
            scoreCodeword(state, counter, &x[i * kVectorSize], cw[i], e);
            sink += e;
            counter = nextVectorCounter(counter);
        }
    }
    benchmark::DoNotOptimize(sink);
    reportRealTime(st, static_cast<double>(cw.size()) * st.iterations());
}
BENCHMARK(BM_ScoreCodewords)->Unit(benchmark::kMillisecond);

// Encoding the bundled speech: the exhaustive search on its first 800
// vectors (half a second), the fast search on the whole 10 s repeated to 60 s.
void BM_EncodeExhaustive(benchmark::State& st) {
    const size_t n = 800;
    auto x = speechSignal(n);
    CodecState state;
    for (auto _ : st) {
        int32_t counter;
        codecInit(state, counter);
        for (size_t i = 0; i < n; ++i) {
            Codeword c;
            encodeVector(state, counter, &x[i * kVectorSize], c);
            counter = nextVectorCounter(counter);
        }
    }
    reportRealTime(st, static_cast<double>(n) * st.iterations());
}
BENCHMARK(BM_EncodeExhaustive)->Unit(benchmark::kMillisecond);

void BM_EncodeFast(benchmark::State& st) {
    // The argument is in seconds: 60 gives 96000 vectors per pass.
    const size_t n = static_cast<size_t>(st.range(0)) * 1600;
    auto x = speechSignal(n);
    CodecState state;
    FastSearchCache cache{};
    for (auto _ : st) {
        int32_t counter;
        codecInit(state, counter);
        for (size_t i = 0; i < n; ++i) {
            Codeword c;
            encodeVectorFast(state, cache, counter, &x[i * kVectorSize], c);
            counter = nextVectorCounter(counter);
        }
    }
    reportRealTime(st, static_cast<double>(n) * st.iterations());
}
BENCHMARK(BM_EncodeFast)->Arg(60)->ArgName("seconds")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
