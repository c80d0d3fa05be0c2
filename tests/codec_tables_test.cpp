// Constant tables, bandwidth factors, starting state of a stream, the two
// snapshot spans and NINT.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec.h"
#include "codec_test_support.h"
#include "codec_internal.h"
#include "postfilter_internal.h"

using namespace celpkit;
using testsupport::freshState;
using testsupport::sameState;

namespace {

// Integer form of a table entry: the entry times its scale must be an exact
// integer.
std::vector<int64_t> integers(const double* values, int count, double scale) {
    // The scales passed in, 32768 and 2048, are powers of two, so the product is exact and a
    // fraction can come only from the entry itself. A failed check is not fatal: the truncated
    // value is still pushed, so the checksums are compared as well and both failures are reported.
    std::vector<int64_t> out;
    for (int i = 0; i < count; ++i) {
        const double scaled = values[i] * scale;
        EXPECT_EQ(scaled, std::trunc(scaled)) << "entry " << i << " is not an integer over " << scale;
        out.push_back(static_cast<int64_t>(scaled));
    }
    return out;
}

// The fields are 64 bits wide because the sums outgrow 32: the squares of one 105-entry window
// already add up to 67113955823.
struct Checksums {
    int64_t sum = 0, weighted = 0, squares = 0;
};

// Sum, position-weighted sum (positions from 1) and sum of squares: any
// changed, swapped or missing entry changes at least one of them.
Checksums checksums(const std::vector<int64_t>& v) {
    Checksums c;
    for (size_t i = 0; i < v.size(); ++i) {
        c.sum += v[i];
        // This is the sum that sees order. For {3, 5} it is 3 + 10 = 13 and for {5, 3} it is 5 + 6
        // = 11, while the plain sum stays 8 and the squares stay 34. Counting from 1 keeps the
        // first entry from being multiplied by zero.
        c.weighted += static_cast<int64_t>(i + 1) * v[i];
        c.squares += v[i] * v[i];
    }
    return c;
}

}  // namespace

TEST(CodecTables, IntegerSourceTables) {
    const CodecTables& t = codecTables();
    CodecState state = freshState();
    PostfilterState pf{};
    double vec[kVectorSize] = {};
    // One call on the fresh postfilter state has to come first, because the case table below reads
    // pf.window, which is expected to hold its values by then.
    postfilterVector(pf, 0, vec, vec);

    struct Case {
        const char* name;
        const double* values;
        int count;
        double scale;
        Checksums expected;
    };
    // The entries point into t, state and pf, so those objects must outlive the loop. The two
    // 105-entry windows share one set of checksums and must therefore agree with each other. The
    // shape codebook is walked as one flat run of 128 rows of 5, which gives the count of 640.
    const Case cases[] = {
        {"synthWindow", t.synthWindow, 105, 32768.0, {2560023, 138147834, 67113955823}},
        {"postfilter window", pf.window, 105, 32768.0, {2560023, 138147834, 67113955823}},
        {"gainWindow", t.gainWindow, 34, 32768.0, {809240, 15155819, 21293483726}},
        {"weighting window", state.weighting.window, 60, 32768.0, {1427581, 45885949, 37344229405}},
        {"shape codebook", &t.shapeCodebook[0][0], 640, 2048.0, {-79545, 49686912, 9577301031}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Checksums got = checksums(integers(c.values, c.count, c.scale));
        EXPECT_EQ(got.sum, c.expected.sum);
        EXPECT_EQ(got.weighted, c.expected.weighted);
        EXPECT_EQ(got.squares, c.expected.squares);
    }
    // A few landmarks: the peaks and the ends of the windows.
    EXPECT_EQ(t.synthWindow[0], 1565 / 32768.0);
    // Dividing an integer this small by 32768 is exact in a double, so plain equality is the right
    // comparison and no tolerance is needed.
    EXPECT_EQ(t.synthWindow[32], 32767 / 32768.0);
    EXPECT_EQ(t.synthWindow[104], 19727 / 32768.0);
    EXPECT_EQ(t.gainWindow[16], 32767 / 32768.0);
    EXPECT_EQ(state.weighting.window[25], 32763 / 32768.0);
    EXPECT_EQ(state.weighting.window[59], 19041 / 32768.0);
}

TEST(CodecTables, ScaledCodebook) {
    const CodecTables& t = codecTables();
    const double first[kVectorSize] = {0.168182373046875, -0.7427215576171875, -0.3157196044921875,
                                       -0.4506683349609375, -0.64276885986328125};
    // Row 127 as integers over 2048. Codeword 1023 is 8 * 127 + 7, so it must be this row times
    // gain 7, which is -2.763427734375.
    const double shape127[kVectorSize] = {606, 2018, -1316, 4064, 398};
    for (int k = 0; k < kVectorSize; ++k) {
        // Codeword 0 is shape 0 times gain 0. Its first component comes from 668 / 2048 =
        // 0.326171875, and times 0.515625 that is 0.168182373046875.
        EXPECT_EQ(t.scaledCodebook[0][k], first[k]) << k;
        EXPECT_EQ(t.scaledCodebook[1023][k], shape127[k] / 2048.0 * -2.763427734375) << k;
    }

    // Each of the first four gains is 1.75 times the one before it: 0.515625 is 33/64, and 33/64 *
    // 1.75 = 0.90234375. All eight have a short binary form, so the literals are exact.
    const double gains[8] = {0.515625, 0.90234375, 1.5791015625, 2.763427734375,
                             -0.515625, -0.90234375, -1.5791015625, -2.763427734375};
    for (int g = 0; g < 8; ++g) EXPECT_EQ(t.gainCodebook[g], gains[g]) << g;

    // Codeword 8s + g is shape s times gain g, and the upper four gains are
    // the negatives of the lower four.
    for (int s = 0; s < 128; ++s) {
        // The products of these gains and shape entries fit a double without rounding, so equality
        // holds bit for bit whichever way round they are multiplied. ASSERT stops the test at the
        // first mismatch; the loops cover 128 * 8 * 5 = 5120 values, and a wrong gain would
        // otherwise flood the log.
        for (int g = 0; g < 8; ++g)
            for (int k = 0; k < kVectorSize; ++k)
                ASSERT_EQ(t.scaledCodebook[8 * s + g][k], gains[g] * t.shapeCodebook[s][k])
                    << "s=" << s << " g=" << g << " k=" << k;
        for (int g = 0; g < 4; ++g)
            for (int k = 0; k < kVectorSize; ++k)
                ASSERT_EQ(t.scaledCodebook[8 * s + 4 + g][k], -t.scaledCodebook[8 * s + g][k])
                    << "s=" << s << " g=" << g << " k=" << k;
    }
    // Spot checks of shape rows against their integers.
    const int row21[kVectorSize] = {-4699, -6209, -11176, 8104, 16830};
    const int row61[kVectorSize] = {-129, 717, 4594, 14937, 10706};
    for (int k = 0; k < kVectorSize; ++k) {
        // Scaling back up by 2048 is exact, so the table value can be compared with the integer
        // directly.
        EXPECT_EQ(t.shapeCodebook[21][k] * 2048.0, row21[k]);
        EXPECT_EQ(t.shapeCodebook[61][k] * 2048.0, row61[k]);
    }
}

TEST(CodecTables, BandwidthFactorsAreTheListedIntegers) {
    const CodecTables& t = codecTables();
    CodecState state = freshState();
    PostfilterState pf{};
    double vec[kVectorSize] = {};
    postfilterVector(pf, 0, vec, vec);

    struct Case {
        const char* name;
        const double* factors;
        std::vector<int> numerators;
    };
    // The numerators are powers of a base, scaled by 16384 and rounded to the nearest integer. For
    // gainBandwidth the base is 0.90625: 0.90625 * 16384 = 14848, and its square gives 13456. For
    // the weighting poles 0.6 * 16384 = 9830.4 becomes 9830.
    const Case cases[] = {
        {"gainBandwidth", t.gainBandwidth, {14848, 13456, 12195, 11051, 10015, 9076, 8225, 7454, 6755, 6122}},
        {"synthBandwidth",
         t.synthBandwidth,
         {16192, 16002, 15815, 15629, 15446, 15265, 15086, 14910, 14735, 14562, 14391, 14223, 14056,
          13891, 13729, 13568, 13409, 13252, 13096, 12943, 12791, 12641, 12493, 12347, 12202, 12059,
          11918, 11778, 11640, 11504, 11369, 11236, 11104, 10974, 10845, 10718, 10593, 10468, 10346,
          10225, 10105, 9986,  9869,  9754,  9639,  9526,  9415,  9304,  9195,  9088}},
        {"weighting zeroFactors",
         state.weighting.zeroFactors,
         {14746, 13271, 11944, 10750, 9675, 8707, 7836, 7053, 6347, 5713}},
        {"weighting poleFactors", state.weighting.poleFactors, {9830, 5898, 3539, 2123, 1274, 764, 459, 275, 165, 99}},
        {"postfilter poleFactors", pf.poleFactors, {12288, 9216, 6912, 5184, 3888, 2916, 2187, 1640, 1230, 923}},
        {"postfilter zeroFactors", pf.zeroFactors, {10650, 6922, 4499, 2925, 1901, 1236, 803, 522, 339, 221}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer carries no length, so the list of numerators decides how many factors are
        // checked. Entry i holds power i + 1; the zeroth power, which is 1, is not part of the
        // table.
        for (size_t i = 0; i < c.numerators.size(); ++i)
            EXPECT_EQ(c.factors[i], c.numerators[i] / 16384.0) << "factor " << i + 1;
    }
    // 0.90625^3 x 16384 is exactly 12194.5: the half goes away from zero.
    EXPECT_EQ(std::pow(0.90625, 3) * 16384.0, 12194.5);
    // The tie must show up in the stored table as well as in the function: 12195 / 16384 is
    // 0.74432373046875, whereas rounding the half down would give 12194 / 16384.
    EXPECT_EQ(t.gainBandwidth[2], 0.74432373046875);
    EXPECT_EQ(bandwidthFactor(0.90625, 3), 12195 / 16384.0);
}

TEST(CodecTables, Constants) {
    const CodecTables& t = codecTables();
    // These values are exact in binary (1.00390625 is 257/256), so equality is meant literally.
    EXPECT_EQ(t.whiteNoiseCorrection, 1.00390625);
    EXPECT_EQ(t.gainDecay, 0.75);
    EXPECT_EQ(t.synthDecay, 0.75);
    EXPECT_EQ(t.logGainMin, 0.0);
    EXPECT_EQ(t.logGainMax, 60.0);
    EXPECT_EQ(t.logGainOffset, 32.0);
    EXPECT_EQ(t.outputMin, -4095.0);
    EXPECT_EQ(t.outputMax, 4095.0);
    EXPECT_EQ(freshState().weighting.recursiveDecay, 0.5);
}

TEST(CodecInit, StartingValues) {
    CodecState state;
    // Filling with a nonzero pattern makes a field that codecInit leaves alone visible in the
    // memcmp below, which compares the whole record, padding included.
    std::memset(&state, 0xA5, sizeof state);  // whatever was there before
    int32_t counter = 12345;
    codecInit(state, counter);
    EXPECT_EQ(counter, 0);

    // The record is filled completely: garbage before the call makes no difference.
    CodecState zeroed{};
    int32_t other = -7;
    codecInit(zeroed, other);
    EXPECT_EQ(std::memcmp(&state, &zeroed, sizeof state), 0);

    // lg[-10..-1] = -32, lg[0] = 0; h[-34..-4] = 0, h[-3..-1] = -32, h[0] = 0.
    for (int n = 0; n < 10; ++n) EXPECT_EQ(state.gain.logGainHistory[n], -32.0) << n;
    // Index n stands for lg[n - 10], so the eleventh entry is lg[0].
    EXPECT_EQ(state.gain.logGainHistory[10], 0.0);
    // Index n stands for h[n - 34], so 31 to 33 are h[-3] to h[-1] and 34 is h[0].
    for (int n = 0; n < 35; ++n)
        EXPECT_EQ(state.gain.gainAnalysisHistory[n], (n >= 31 && n <= 33) ? -32.0 : 0.0) << "h[" << n - 34 << "]";

    DecoderSnapshot snap;
    saveDecoderSnapshot(state, snap);
    EXPECT_EQ(sizeof snap.values, 290 * sizeof(double));
    int minus32 = 0, other_values = 0;
    for (size_t i = 0; i < kDecoderSnapshotValues; ++i) {
        const double v = snap.values[i];
        if (v == -32.0) ++minus32;
        else if (v != 0.0) ++other_values;
    }
    // Ten values come from lg[-10..-1] and three from h[-3..-1]. The three other values are the
    // ones at offsets 46, 47 and 119 checked below; a stray nonzero elsewhere in the span would
    // raise the count.
    EXPECT_EQ(minus32, 13);
    EXPECT_EQ(other_values, 3);
    // b[0] = 1, b[1] = -1 (offset 11 + 35), a[0] = 1 (offset 68 + 51).
    EXPECT_EQ(snap.values[46], 1.0);
    EXPECT_EQ(snap.values[47], -1.0);
    EXPECT_EQ(snap.values[68 + 51], 1.0);

    // The weighting filter is the identity and its histories are clear.
    WeightingSnapshot wsnap;
    saveWeightingSnapshot(state, wsnap);
    EXPECT_EQ(sizeof wsnap.values, 143 * sizeof(double));
    for (size_t i = 0; i < kWeightingSnapshotValues; ++i)
        EXPECT_EQ(wsnap.values[i], (i == 0 || i == 11) ? 1.0 : 0.0) << i;
}

TEST(CodecSnapshots, SpansAndRoundTrip) {
    // The spans run from lg[-10] to y[4] and from zeroCoeffs[0] to v[4].
    CodecState state = freshState();
    // Markers go into the first and last element of each span. If a field is added, removed or
    // moved inside a span, its last marker no longer lands on index 289 or 142.
    state.gain.logGainHistory[0] = 101.0;
    state.synth.synthHistory[119] = 102.0;
    state.weighting.zeroCoeffs[0] = 103.0;
    state.weighting.weightedInput[14] = 104.0;
    DecoderSnapshot snap;
    WeightingSnapshot wsnap;
    saveDecoderSnapshot(state, snap);
    saveWeightingSnapshot(state, wsnap);
    EXPECT_EQ(snap.values[0], 101.0);
    EXPECT_EQ(snap.values[289], 102.0);
    EXPECT_EQ(wsnap.values[0], 103.0);
    EXPECT_EQ(wsnap.values[142], 104.0);

    // Round trip on a state in mid-stream: everything the vector operations
    // change comes back bit for bit.
    state = freshState();
    const double input[kVectorSize] = {100.5, -20.25, 3.0, 700.0, -1.0 / 3.0};
    int32_t counter = 0;
    // The multiplier 389 is odd, so the 37 codewords are all different: counter 3 gives 1167 %
    // 1024 = 143. The counter ends at 37 and runs on in the second loop, as one continuous stream.
    for (; counter < 37; ++counter) {
        double error;
        ASSERT_EQ(scoreCodeword(state, counter, input, (counter * 389) % 1024, error), DecodeResult::Ok);
    }
    // The full copy also holds the fields outside both spans, so the final memcmp would show a
    // scoring step that changes something the snapshots do not carry.
    const CodecState before = state;
    saveDecoderSnapshot(state, snap);
    saveWeightingSnapshot(state, wsnap);
    for (int i = 0; i < 6; ++i, ++counter) {
        double error;
        scoreCodeword(state, counter, input, 1023 - i, error);
    }
    // Without this check the round trip would pass trivially if the six calls had changed nothing.
    ASSERT_NE(std::memcmp(&state, &before, sizeof state), 0);
    restoreDecoderSnapshot(state, snap);
    restoreWeightingSnapshot(state, wsnap);
    EXPECT_EQ(std::memcmp(&state, &before, sizeof state), 0);

    // A restore writes only its span: the constant fields stay as they are.
    state.weighting.window[0] = 5.0;
    // The stored value here is 99 / 16384, so 6.0 cannot be mistaken for it if a restore wrote too
    // far.
    state.weighting.poleFactors[9] = 6.0;
    restoreWeightingSnapshot(state, wsnap);
    restoreDecoderSnapshot(state, snap);
    EXPECT_EQ(state.weighting.window[0], 5.0);
    EXPECT_EQ(state.weighting.poleFactors[9], 6.0);
}

TEST(Nint, HalvesAwayFromZeroAndClamped) {
    struct Case {
        double x;
        int32_t expected;
    };
    // The method is to add 0.5 away from zero, then truncate. 1.4999999999999998 + 0.5 stays just
    // below 2 and gives 1, but 0.49999999999999994 + 0.5 rounds up to 1.0 and gives 1 too. Large
    // values must be clamped before the cast, since converting an out-of-range double to int32_t
    // is undefined. The minimum is written as -2147483647 - 1 because 2147483648 does not fit an
    // int.
    const Case cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {0.5, 1},
        {-0.5, -1},
        {0.0625 * 8.0, 1},   // a decoded 0.0625 is written as 1
        {-0.0625 * 8.0, -1},
        {0.06 * 8.0, 0},     // 0.48
        {-0.06 * 8.0, 0},
        {1.4999999999999998, 1},
        {2.5, 3},
        {-2.5, -3},
        {12194.5, 12195},
        {4095.0 * 8.0, 32760},
        {-4095.0 * 8.0, -32760},
        // x + 0.5 is rounded to double before it is truncated.
        {0.49999999999999994, 1},
        {-0.49999999999999994, -1},
        {2147483646.4, 2147483646},
        {2147483647.0, 2147483647},
        {1e10, 2147483647},
        {-2147483648.0, -2147483647 - 1},
        {-1e10, -2147483647 - 1},
        {1e300, 2147483647},
        {-1e300, -2147483647 - 1},
    };
    for (const Case& c : cases) EXPECT_EQ(nint(c.x), c.expected) << c.x;
}
