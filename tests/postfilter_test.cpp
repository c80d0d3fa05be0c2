// The adaptive postfilter: its flat start, silence, the pitch search's tie
// rule, the pitch-tap threshold and in-place filtering.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codec.h"
#include "postfilter_internal.h"
#include "test_support.h"

using namespace celpkit;
using testsupport::fixture;
using testsupport::readSamples;

namespace {

using Vector = std::array<double, kVectorSize>;

// The decoded vectors of a codeword fixture, as the decoder program makes them.
std::vector<Vector> decodedVectors(const std::string& name) {
    std::vector<Vector> out;
    CodecState state;
    int32_t counter;
    codecInit(state, counter);
    for (int16_t cw : readSamples(fixture(name))) {
        Vector v;
        EXPECT_EQ(decodeVector(state, counter, cw, v.data(), 1), DecodeResult::Ok);
        out.push_back(v);
        counter = nextVectorCounter(counter);
    }
    return out;
}

PostfilterState freshPostfilter() {
    PostfilterState pf;
    std::memset(&pf, 0, sizeof pf);
    return pf;
}

// A postfilter record right after its first-call initialisation.
PostfilterState initialisedPostfilter() {
    PostfilterState pf = freshPostfilter();
    postfilterReset(pf);
    return pf;
}

double& residualAt(PostfilterState& pf, int n) { return pf.residual[n + 139]; }     // r[-139..100]
double& decimatedAt(PostfilterState& pf, int m) { return pf.decimated[m + 34]; }    // e[-34..25]
double& speechAt(PostfilterState& pf, int n) { return pf.speechHistory[n + 239]; }  // y[-239..5]

}  // namespace

TEST(Postfilter, FlatStart) {
    const std::vector<Vector> speech = decodedVectors("speech.cw");
    const std::vector<Vector> random = decodedVectors("random.cw");
    // A loud sawtooth of period 20 from the first sample.
    std::vector<Vector> sawtooth(100);
    for (size_t n = 0; n < sawtooth.size() * kVectorSize; ++n)
        sawtooth[n / kVectorSize][n % kVectorSize] = (static_cast<double>(n % 20) - 9.5) * 300.0;

    struct Case {
        const char* what;
        const Vector* vectors;
    };
    const Case cases[] = {{"speech from its start", speech.data()},
                          {"loud speech from vector 4000 on", speech.data() + 4000},
                          {"random codewords", random.data()},
                          {"periodic sawtooth", sawtooth.data()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PostfilterState pf = freshPostfilter();
        bool changedLater = false;
        for (int32_t n = 0; n < 60; ++n) {
            SCOPED_TRACE(n);
            const Vector& in = c.vectors[n];
            Vector out;
            postfilterVector(pf, n, in.data(), out.data());
            if (n <= 5) {
                // Every stage flat: the output is the input exactly.
                EXPECT_EQ(std::memcmp(out.data(), in.data(), sizeof out), 0);
                EXPECT_EQ(pf.agcScale, 1.0);
            } else {
                changedLater = changedLater || std::memcmp(out.data(), in.data(), sizeof out) != 0;
            }
            // The first pitch analysis never switches the long-term stage on:
            // its tap sums reach back beyond the ten samples it has seen.
            if (n == 2) {
                EXPECT_EQ(pf.ltpZeroCoeff, 0.0);
                EXPECT_EQ(pf.ltpGain, 1.0);
                EXPECT_GE(pf.pitchPeriod, 20);
                EXPECT_LE(pf.pitchPeriod, 140);
            }
            // The lag-50 guard holds the short-term stage flat through vector 11.
            if (n <= 11) {
                for (int k = 0; k <= 10; ++k) EXPECT_EQ(pf.lpcCoeffs[k], 0.0) << k;
                EXPECT_EQ(pf.tiltCoeff, 0.0);
            }
        }
        EXPECT_TRUE(changedLater);
    }
}

TEST(Postfilter, Silence) {
    // All-zero input from the start: zero output, no coefficients, the
    // searches keep their first candidates, the gain control stays at 1.
    PostfilterState pf = freshPostfilter();
    for (int32_t n = 0; n < 400; ++n) {
        const double in[kVectorSize] = {};
        double out[kVectorSize] = {7, 7, 7, 7, 7};
        postfilterVector(pf, n, in, out);
        for (double x : out) ASSERT_EQ(x, 0.0) << n;
        ASSERT_EQ(pf.agcScale, 1.0) << n;
    }
    EXPECT_EQ(pf.pitchPeriod, 20);
    EXPECT_EQ(pf.prevPitchPeriod, 20);
    EXPECT_EQ(pf.ltpZeroCoeff, 0.0);
    EXPECT_EQ(pf.ltpGain, 1.0);
    for (double a : pf.lpcCoeffs) EXPECT_EQ(a, 0.0);

    // Silence after speech: the filters ring (output > 1 in sum) while the
    // input is zero, so the level ratio is 0 and the gain control falls by
    // 1 % per sample.
    const std::vector<Vector> speech = decodedVectors("speech.cw");
    pf = freshPostfilter();
    // Stop right after the loudest vector.
    int32_t loudest = 0;
    auto level = [&](int32_t i) { return std::fabs(speech[i][3]) + std::fabs(speech[i][4]); };
    for (int32_t i = 0; i < static_cast<int32_t>(speech.size()); ++i)
        if (level(i) > level(loudest)) loudest = i;
    int32_t n = 0;
    for (; n <= loudest; ++n) {
        Vector out;
        postfilterVector(pf, n, speech[n].data(), out.data());
    }
    const double before = pf.agcScale;
    const double in[kVectorSize] = {};
    double out[kVectorSize];
    postfilterVector(pf, n, in, out);
    double sumOut = 0.0;
    for (double x : out) sumOut += std::fabs(x);
    ASSERT_GT(sumOut, 100.0);  // far above 1 before the gain control, too
    double expected = before;
    const double agcFactor = static_cast<double>(0.99f);
    for (int i = 0; i < kVectorSize; ++i) {
        expected = (1.0 - agcFactor) * 0.0 + agcFactor * expected;
        EXPECT_NE(out[i], 0.0) << i;
    }
    EXPECT_EQ(pf.agcScale, expected);
}

TEST(Postfilter, PitchSearchTiesKeepTheSmallestLag) {
    // A decimated residual with a spike every five samples ties the coarse
    // search at lags 5, 10, ..., 35 (the very same products at each); a
    // constant residual ties the fine search at every lag. The smallest lag
    // must win both: coarse lag 5, then period 20. (Largest-wins would give
    // 35 and 137..140, and then the previous-period check 44.)
    PostfilterState pf = initialisedPostfilter();
    for (int n = -139; n <= 100; ++n) residualAt(pf, n) = 1.0;
    for (int m = -34; m <= 20; ++m) decimatedAt(pf, m) = ((m % 5) + 5) % 5 == 0 ? 100.0 : 0.0;
    postfilterPitchAnalysis(pf);
    EXPECT_EQ(pf.pitchPeriod, 20);
    EXPECT_EQ(pf.prevPitchPeriod, 20);

    // All-zero correlations: the first lag of each search beats the floor.
    pf = initialisedPostfilter();
    postfilterPitchAnalysis(pf);
    EXPECT_EQ(pf.pitchPeriod, 20);
    EXPECT_EQ(pf.ltpZeroCoeff, 0.0);
    EXPECT_EQ(pf.ltpGain, 1.0);
}

TEST(Postfilter, PitchTapThreshold) {
    // With a silent residual the period is 20; then y[-20] = 1 and y[0] = t
    // give a tap energy of exactly 1 and a tap of exactly t.
    const double threshold = static_cast<double>(0.6f);  // 0.60000002384185791
    const double ltpFactor = static_cast<double>(0.15f);
    struct Case {
        double tap;
        double kept;  // the tap after clipping and the threshold
    };
    const Case cases[] = {
        {threshold, threshold},
        {0.6, 0.0},  // the double 0.6 lies below the single-precision threshold
        {std::nextafter(threshold, 0.0), 0.0},
        {std::nextafter(threshold, 1.0), std::nextafter(threshold, 1.0)},
        {0.75, 0.75},
        {1.0, 1.0},
        {3.0, 1.0},  // clipped to 1 before the threshold test
        {0.0, 0.0},
        {-0.5, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tap);
        PostfilterState pf = initialisedPostfilter();
        speechAt(pf, -20) = 1.0;
        speechAt(pf, 0) = c.tap;
        postfilterPitchAnalysis(pf);
        ASSERT_EQ(pf.pitchPeriod, 20);
        EXPECT_EQ(pf.ltpZeroCoeff, ltpFactor * c.kept);
        EXPECT_EQ(pf.ltpGain, 1.0 / (1.0 + ltpFactor * c.kept));
    }
}

TEST(Postfilter, InPlaceEqualsSeparateBuffers) {
    for (const char* name : {"speech.cw", "random.cw"}) {
        SCOPED_TRACE(name);
        const std::vector<Vector> vectors = decodedVectors(name);
        PostfilterState inPlace = freshPostfilter(), separate = freshPostfilter();
        for (int32_t n = 0; n < static_cast<int32_t>(vectors.size()); ++n) {
            Vector buffer = vectors[n];
            postfilterVector(inPlace, n, buffer.data(), buffer.data());
            const Vector input = vectors[n];
            Vector out;
            postfilterVector(separate, n, input.data(), out.data());
            ASSERT_EQ(std::memcmp(buffer.data(), out.data(), sizeof out), 0) << n;
            ASSERT_EQ(std::memcmp(input.data(), vectors[n].data(), sizeof input), 0) << n;
        }
        EXPECT_EQ(std::memcmp(&inPlace, &separate, sizeof inPlace), 0);
    }
}

TEST(Postfilter, RunsEqualVectorByVector) {
    // postfilterRun against postfilterVector: the same samples and the same
    // record, for every run length, every starting phase, through a start
    // of the stream inside a run (a counter back at 0) and on a fresh record.
    std::vector<Vector> input = decodedVectors("speech.cw");
    const std::vector<Vector> random = decodedVectors("random.cw");
    input.resize(std::min<size_t>(input.size(), 1500));
    input.insert(input.end(), random.begin(), random.begin() + std::min<size_t>(random.size(), 500));
    // Silence (the analysis then leaves its coefficients alone) and a
    // full-scale square wave (near-singular correlations) between speech.
    input.insert(input.end(), 160, Vector{});
    for (int n = 0; n < 160; ++n) {
        Vector v;
        for (int k = 0; k < kVectorSize; ++k) v[k] = ((n * kVectorSize + k) / 20) % 2 == 0 ? 4095.0 : -4095.0;
        input.push_back(v);
    }
    const std::vector<Vector> more = decodedVectors("speech.cw");
    input.insert(input.end(), more.begin(), more.begin() + std::min<size_t>(more.size(), 300));
    for (int32_t length = 1; length <= kPostfilterRunVectors; ++length) {
        PostfilterState plain = freshPostfilter(), run = freshPostfilter();
        int32_t counter = 0;
        size_t pos = 0;
        for (int piece = 0; pos < input.size(); ++piece) {
            // Every seventh piece starts with a counter of 0 (a stream
            // started again); the pieces move through every phase.
            const size_t n = std::min<size_t>(static_cast<size_t>(length) + piece % 3, input.size() - pos);
            const size_t count = std::min<size_t>(n, kPostfilterRunVectors);
            if (piece % 7 == 6) counter = 0;
            // A counter wrapping around inside a run (to 0, which does not
            // start the stream again); the plain calls wrap with it.
            if (piece % 7 == 3) counter = -2 - piece % 4;
            std::vector<double> expected(count * kVectorSize), got(count * kVectorSize);
            for (size_t v = 0; v < count; ++v) {
                std::memcpy(got.data() + v * kVectorSize, input[pos + v].data(), sizeof(Vector));
                postfilterVector(plain, static_cast<int32_t>(static_cast<uint32_t>(counter) + v), input[pos + v].data(),
                                 expected.data() + v * kVectorSize);
            }
            postfilterRun(run, counter, got.data(), static_cast<int32_t>(count));
            ASSERT_EQ(std::memcmp(expected.data(), got.data(), expected.size() * sizeof(double)), 0)
                << "length " << length << " at vector " << pos;
            ASSERT_EQ(std::memcmp(&plain, &run, sizeof plain), 0) << "length " << length << " at vector " << pos;
            counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + count);
            pos += count;
        }
    }
}

// Random values of magnitudes over forty binary orders, and decoded speech.
std::vector<double> randomSignal(size_t n) {
    std::vector<double> random(n);
    uint64_t seed = 99;
    for (double& v : random) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        v = (static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5) * std::ldexp(1.0, static_cast<int>(seed % 40) - 20);
    }
    return random;
}
std::vector<double> speechSignal(size_t n) {
    std::vector<double> speech;
    for (const Vector& v : decodedVectors("speech.cw"))
        for (double s : v) speech.push_back(s);
    speech.resize(n);
    return speech;
}

TEST(Postfilter, PitchCorrelationFormsEqualThePlainSums) {
    // Every compiled form of the pitch searches' correlations against the
    // plain sum of each lag, on random and decoded signals, for the lag
    // ranges the searches use (the coarse 5..35 on 25 values, the fine
    // ones on 100) and every count of lags up to 31.
    const std::vector<double> random = randomSignal(400);
    const std::vector<double> speech = speechSignal(4000);
    struct Case {
        int n, lo, hi;
    };
    std::vector<Case> cases = {{25, 5, 35}, {100, 20, 26}, {100, 134, 140}, {100, 44, 56}};
    for (int count = 1; count <= 31; ++count) cases.push_back({100, 20, 20 + count - 1});
    for (const std::vector<double>* signal : {&random, &speech}) {
        for (size_t start = 150; start + 110 < signal->size(); start += 237) {
            const double* x = signal->data() + start;  // x[-150..]
            for (const Case& c : cases) {
                double expected[31], got[31];
                for (int k = c.lo; k <= c.hi; ++k) {
                    double s = 0.0;
                    for (int i = 1; i <= c.n; ++i) s = x[i - k] * x[i] + s;
                    expected[k - c.lo] = s;
                }
                for (KernelForm form : {KernelForm::Plain, KernelForm::Vector, KernelForm::Avx2}) {
                    if (!kernelFormAvailable(form)) continue;
                    pitchLagCorrelations(form, x, c.n, c.lo, c.hi, got);
                    ASSERT_EQ(std::memcmp(expected, got, (c.hi - c.lo + 1) * sizeof(double)), 0)
                        << kernelFormName(form) << " lags " << c.lo << ".." << c.hi;
                }
            }
        }
    }
}

TEST(Postfilter, FineSearchSumsEqualThePlainSums) {
    // The fine search's three sums for each of its lags (the residual's
    // correlation, the speech's energy and cross sum at the lag), every
    // compiled form against the plain sums, for every lag range the search
    // can have: 7 lags around 4 kc, clamped to 20..140 at both ends.
    const std::vector<double> random = randomSignal(800);
    const std::vector<double> speech = speechSignal(6000);
    for (const std::vector<double>* signal : {&random, &speech}) {
        for (size_t start = 240; start + 110 < signal->size(); start += 311) {
            const double* y = signal->data() + start;  // y[-240..0]
            const double* r = signal->data() + signal->size() - 110;  // r[-139..100]
            for (int kc = kPitchMin / kDecimation; kc <= kPitchMax / kDecimation; ++kc) {
                const int lo = std::max(kPitchMin, 4 * kc - 3), hi = std::min(kPitchMax, 4 * kc + 3);
                double ec[7], eey[7], ecy[7];
                for (int k = lo; k <= hi; ++k) {
                    double c = 0.0, ey = 0.0, cy = 0.0;
                    for (int i = 1; i <= kPitchWindow; ++i) c = r[i - k] * r[i] + c;
                    for (int n = 1 - kPitchWindow; n <= 0; ++n) {
                        ey = y[n - k] * y[n - k] + ey;
                        cy = y[n - k] * y[n] + cy;
                    }
                    ec[k - lo] = c;
                    eey[k - lo] = ey;
                    ecy[k - lo] = cy;
                }
                for (KernelForm form : {KernelForm::Plain, KernelForm::Vector, KernelForm::Avx2}) {
                    if (!kernelFormAvailable(form)) continue;
                    double c[7], ey[7], cy[7];
                    fineSearchSums(form, r, y, lo, hi, c, ey, cy);
                    const size_t bytes = (hi - lo + 1) * sizeof(double);
                    ASSERT_EQ(std::memcmp(ec, c, bytes), 0) << kernelFormName(form) << " lags " << lo << ".." << hi;
                    ASSERT_EQ(std::memcmp(eey, ey, bytes), 0) << kernelFormName(form) << " lags " << lo << ".." << hi;
                    ASSERT_EQ(std::memcmp(ecy, cy, bytes), 0) << kernelFormName(form) << " lags " << lo << ".." << hi;
                }
            }
        }
    }
}

TEST(Postfilter, ShortTermLagSumsEqualThePlainSums) {
    // The short-term analysis's lags 0..10 and 50, over the window's
    // non-recursive and recursive positions, every compiled form against
    // the plain sum of each lag.
    const std::vector<double> random = randomSignal(800);
    const std::vector<double> speech = speechSignal(6000);
    constexpr HybridWindowShape shape = kSynthesisWindow;
    for (const std::vector<double>* signal : {&random, &speech}) {
        for (size_t start = 0; start + shape.length() <= signal->size(); start += 97) {
            const double* ws = signal->data() + start;
            const int parts[2][2] = {{1, shape.nonRecursive}, {shape.nonRecursive + 1, shape.nonRecursive + shape.recursive}};
            for (const auto& part : parts) {
                double expected[13];
                for (int k = 0; k <= 12; ++k) {
                    const int lag = k == 12 ? shape.order : k;
                    double s = 0.0;
                    for (int j = part[0]; j <= part[1]; ++j) s = ws[j + lag - 1] * ws[j - 1] + s;
                    expected[k] = s;
                }
                for (KernelForm form : {KernelForm::Plain, KernelForm::Vector, KernelForm::Avx2}) {
                    if (!kernelFormAvailable(form)) continue;
                    double got[13];
                    postfilterLagSums(form, ws, part[0], part[1], got);
                    ASSERT_EQ(std::memcmp(expected, got, 11 * sizeof(double)), 0) << kernelFormName(form);
                    ASSERT_EQ(std::memcmp(expected + 12, got + 12, sizeof(double)), 0) << kernelFormName(form);
                }
            }
        }
    }
}
