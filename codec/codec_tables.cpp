// Constant tables of the codec and the starting state of a stream.
#include <cmath>
#include <cstring>

#include "celpkit/codec.h"
#include "codec_internal.h"

namespace celpkit {
namespace {

// Hybrid windows, integers over 32768; entry 1 weights the newest sample.
constexpr int32_t kSynthWindowTable[105] = {
    1565,  3127,  4681,  6225,  7755,  9266,  10757, 12223, 13661, 15068, 16441, 17776, 19071, 20322, 21526,
    22682, 23786, 24835, 25828, 26761, 27634, 28444, 29188, 29866, 30476, 31016, 31486, 31884, 32208, 32460,
    32637, 32739, 32767, 32721, 32599, 32403, 32171, 31940, 31711, 31484, 31259, 31034, 30812, 30591, 30372,
    30154, 29938, 29724, 29511, 29299, 29089, 28881, 28674, 28468, 28264, 28062, 27861, 27661, 27463, 27266,
    27071, 26877, 26684, 26493, 26303, 26114, 25927, 25742, 25557, 25374, 25192, 25012, 24832, 24654, 24478,
    24302, 24128, 23955, 23784, 23613, 23444, 23276, 23109, 22943, 22779, 22616, 22454, 22293, 22133, 21974,
    21817, 21661, 21505, 21351, 21198, 21046, 20896, 20746, 20597, 20450, 20303, 20157, 20013, 19870, 19727};

// Rises to 32767 at entry 17 and then decays. Over four entries of the tail the squared weight
// falls by about 0.75, as in (19135 / 22096)^2, which matches gainDecay in buildTables; altering
// one without the other breaks that match.
constexpr int32_t kGainWindowTable[34] = {
    3026,  6025,  8973,  11845, 14615, 17261, 19759, 22088, 24228, 26162, 27872, 29344,
    30565, 31525, 32216, 32631, 32767, 32625, 32203, 31506, 30540, 29461, 28420, 27416,
    26448, 25514, 24613, 23743, 22905, 22096, 21315, 20562, 19836, 19135};

// Here the tail's squared weight halves over twenty entries: (19041 / 26927)^2 is about 0.5, the
// recursiveDecay that codecInit stores beside this window.
constexpr int32_t kWeightingWindowTable[60] = {
    1957,  3908,  5845,  7760,  9648,  11502, 13314, 15079, 16790, 18441, 20026, 21540,
    22976, 24331, 25599, 26775, 27856, 28837, 29715, 30487, 31150, 31702, 32141, 32464,
    32672, 32763, 32738, 32595, 32336, 31961, 31472, 30931, 30400, 29878, 29365, 28860,
    28364, 27877, 27398, 26927, 26465, 26010, 25563, 25124, 24693, 24268, 23851, 23442,
    23039, 22643, 22254, 21872, 21496, 21127, 20764, 20407, 20057, 19712, 19373, 19041};

// Excitation shapes, integers over 2048; entries 5s..5s+4 form shape s.
constexpr int32_t kShapeTable[640] = {
    668, -2950, -1254, -1790, -2553,
    -5032, -4577, -1045, 2908, 3318,
    -2819, -2677, -948, -2825, -4450,
    -6679, -340, 1482, -1276, 1262,
    -562, -6757, 1281, 179, -1274,
    -2512, -7130, -4925, 6913, 2411,
    -2478, -156, 4683, -3873, 0,
    -8208, 2140, -478, -2785, 533,
    1889, 2759, 1381, -6955, -5913,
    5082, -2460, -5778, 1797, 568,
    -2208, -3309, -4523, -6236, -7505,
    -2719, 4358, -2988, -1149, 2664,
    1259, 995, 2711, -2464, -10390,
    1722, -7569, -2742, 2171, -2329,
    1032, 747, -858, -7946, -12843,
    3106, 4856, -4193, -2541, 1035,
    1862, -960, -6628, 410, 5882,
    -2493, -2628, -4000, -60, 7202,
    -2672, 1446, 1536, -3831, 1233,
    -5302, 6912, 1589, -4187, 3665,
    -3456, -8170, -7709, 1384, 4698,
    -4699, -6209, -11176, 8104, 16830,
    930, 7004, 1269, -8977, 2567,
    4649, 11804, 3441, -5657, 1199,
    2542, -183, -8859, -7976, 3230,
    -2872, -2011, -9713, -8385, 12983,
    3086, 2140, -3680, -9643, -2896,
    -7609, 6515, -2283, -2522, 6332,
    -3333, -5620, -9130, -11131, 5543,
    -407, -6721, -17466, -2889, 11568,
    3692, 6796, -262, -10846, -1856,
    7275, 13404, -2989, -10595, 4936,
    244, -2219, 2656, 3776, -5412,
    -4043, -5934, 2131, 863, -2866,
    -3302, 1743, -2006, -128, -2052,
    -6361, 3342, -1583, -21, 1142,
    -3837, -1831, 6397, 2545, -2848,
    -9332, -6528, 5309, 1986, -2245,
    -4490, 748, 1935, -3027, -493,
    -9255, 5366, 3193, -4493, 1784,
    4784, -370, 1866, 1057, -1889,
    7342, -2690, -2577, 676, -611,
    -502, 2235, -1850, -1777, -2049,
    1011, 3880, -2465, 2209, -152,
    2592, 2829, 5588, 2839, -7306,
    -3049, -4918, 5955, 9201, -4447,
    697, 3908, 5798, -4451, -4644,
    -2121, 5444, -2570, 321, -1202,
    2846, -2086, 3532, 566, -708,
    -4279, 950, 4980, 3749, 452,
    -2484, 3502, 1719, -170, 238,
    -3435, 263, 2114, -2005, 2361,
    -7338, -1208, 9347, -1216, -4013,
    -13498, -439, 8028, -4232, 361,
    -3729, 5433, 2004, -4727, -1259,
    -3986, 7743, 8429, -3691, -987,
    5198, -423, 1150, -1281, 816,
    7409, 4109, -3949, 2690, 30,
    1246, 3055, -35, -1370, -246,
    -1489, 5635, -678, -2627, 3170,
    4830, -4585, 2008, -1062, 799,
    -129, 717, 4594, 14937, 10706,
    417, 2759, 1850, -5057, -1153,
    -3887, 7361, -5768, 4285, 666,
    1443, -938, 20, -2119, -1697,
    -3712, -3402, -2212, 110, 2136,
    -2952, 12, -1568, -3500, -1855,
    -1315, -1731, 1160, -558, 1709,
    88, -4569, 194, -454, -2957,
    -2839, -1666, -273, 2084, -155,
    -189, -2376, 1663, -1040, -2449,
    -2842, -1369, 636, -248, -2677,
    1517, 79, -3013, -3669, -973,
    1913, -2493, -5312, -749, 1271,
    -2903, -3324, -3756, -3690, -1829,
    -2913, -1547, -2760, -1406, 1124,
    1844, -1834, 456, 706, -4272,
    467, -4256, -1909, 1521, 1134,
    -127, -994, -637, -1491, -6494,
    873, -2045, -3828, -2792, -578,
    2311, -1817, 2632, -3052, 1968,
    641, 1194, 1893, 4107, 6342,
    -45, 1198, 2160, -1449, 2203,
    -2004, 1713, 3518, 2652, 4251,
    2936, -3968, 1280, 131, -1476,
    2827, 8, -1928, 2658, 3513,
    3199, -816, 2687, -1741, -1407,
    2948, 4029, 394, -253, 1298,
    4286, 51, -4507, -32, -659,
    3903, 5646, -5588, -2592, 5707,
    -606, 1234, -1607, -5187, 664,
    -525, 3620, -2192, -2527, 1707,
    4297, -3251, -2283, 812, -2264,
    5765, 528, -3287, 1352, 1672,
    2735, 1241, -1103, -3273, -3407,
    4033, 1648, -2965, -1174, 1444,
    74, 918, 1999, 915, -1026,
    -2496, -1605, 2034, 2950, 229,
    -2168, 2037, 15, -1264, -208,
    -3552, 1530, 581, 1491, 962,
    -2613, -2338, 3621, -1488, -2185,
    -1747, 81, 5538, 1432, -2257,
    -1019, 867, 214, -2284, -1510,
    -1684, 2816, -229, 2551, -1389,
    2707, 504, 479, 2783, -1009,
    2517, -1487, -1596, 621, 1929,
    -148, 2206, -4288, 1292, -1401,
    -527, 1243, -2731, 1909, 1280,
    2149, -1501, 3688, 610, -4591,
    3306, -3369, 1875, 3636, -1217,
    2574, 2513, 1449, -3074, -4979,
    814, 1826, -2497, 4234, -4077,
    1664, -220, 3418, 1002, 1115,
    781, 1658, 3919, 6130, 3140,
    1148, 4065, 1516, 815, 199,
    1191, 2489, 2561, 2421, 2443,
    770, -5915, 5515, -368, -3199,
    1190, 1047, 3742, 6927, -2089,
    292, 3099, 4308, -758, -2455,
    523, 3921, 4044, 1386, 85,
    4367, 1006, -1252, -1466, -1383,
    3852, 1579, -77, 2064, 868,
    5109, 2919, -202, 359, -509,
    3650, 3206, 2303, 1693, 1296,
    2905, -3907, 229, -1196, -2332,
    5977, -3585, 805, 3825, -3138,
    3746, -606, 53, -269, -3301,
    606, 2018, -1316, 4064, 398};

// The divisors are powers of two, so they are exact in single precision and dividing the table
// integers by them loses nothing in double.
constexpr double kWindowScale = static_cast<double>(32768.0f);
constexpr double kShapeScale = static_cast<double>(2048.0f);
constexpr double kFactorDivisor = static_cast<double>(16384.0f);

// Fills one table set from the integer tables above. The order matters where an entry is formed
// from an earlier one: the gain codebook builds on itself, and the scaled codebook needs both the
// gain and the shape codebooks finished.
CodecTables buildTables() {
    CodecTables t{};
    t.whiteNoiseCorrection = 1.00390625;
    // Slot i - 1 holds the factor of power i. Coefficient 0 is the constant 1 and has no factor,
    // so the powers start at 1.
    for (int i = 1; i <= 10; ++i) t.gainBandwidth[i - 1] = bandwidthFactor(0.90625, i);
    t.logGainMin = 0.0;
    // predictedGainExponent clamps to these limits and divides by 20, so exponents stay within 0
    // to 3 and excitation gains within 1 to 1000.
    t.logGainMax = 60.0;
    // Log-gains are kept with this offset taken off, and the predictor starts its sum from it to
    // put it back. That is why codecInit fills the history with its negative.
    t.logGainOffset = 32.0;
    // The factors shrink from 16192 / 16384 at power 1 to roughly 0.555 at power 50, so later
    // coefficients are damped more.
    for (int i = 1; i <= 50; ++i) t.synthBandwidth[i - 1] = bandwidthFactor(0.98828125, i);
    t.outputMin = -4095.0;
    t.outputMax = 4095.0;
    t.gainDecay = 0.75;
    // The tail of the synthesis window agrees with this value over twenty entries: (19727 /
    // 22779)^2 is about 0.75.
    t.synthDecay = 0.75;
    for (int i = 0; i < 105; ++i) t.synthWindow[i] = kSynthWindowTable[i] / kWindowScale;
    for (int i = 0; i < 34; ++i) t.gainWindow[i] = kGainWindowTable[i] / kWindowScale;
    // Magnitudes grow by 7/4 per step: 0.515625, 0.90234375, 1.5791015625 and 2.763427734375. Each
    // is exact in double.
    t.gainCodebook[0] = 0.515625;
    t.gainCodebook[1] = 0.90234375;
    t.gainCodebook[2] = t.gainCodebook[1] * 7.0 / 4.0;
    t.gainCodebook[3] = t.gainCodebook[2] * 7.0 / 4.0;
    // Entries 4 to 7 repeat entries 0 to 3 with the sign reversed, so in a gain index the bit
    // worth 4 is the sign and the low two bits pick the magnitude.
    t.gainCodebook[4] = -0.515625;
    t.gainCodebook[5] = -t.gainCodebook[1];
    t.gainCodebook[6] = -t.gainCodebook[2];
    t.gainCodebook[7] = -t.gainCodebook[3];
    for (int s = 0; s < 128; ++s)
        for (int k = 0; k < kVectorSize; ++k) t.shapeCodebook[s][k] = kShapeTable[5 * s + k] / kShapeScale;
    // A codeword is 8 * shape + gain, and its row holds the finished product, which
    // gainScaledExcitation then only multiplies by the excitation gain. Codeword 13 is shape 1
    // with gain 5, so its first value is -5032 / 2048 * -0.90234375, about 2.217.
    for (int s = 0; s < 128; ++s)
        for (int g = 0; g < 8; ++g)
            for (int k = 0; k < kVectorSize; ++k)
                t.scaledCodebook[8 * s + g][k] = t.gainCodebook[g] * t.shapeCodebook[s][k];
    return t;
}

}  // namespace

// Rounds the power to a multiple of 1/16384. For base 0.90625 and power 3 the product is exactly
// 12194.5, which nint takes away from zero to 12195, so the rounding of ties does affect the
// table. This runs while the tables are being built and must not call codecTables.
double bandwidthFactor(double base, int power) {
    // The power and the product are exact or within far less than a unit of
    // the last place of a half, so NINT of the double product is NINT of the
    // exact product (the tests check every factor against its integer).
    return nint(std::pow(base, power) * kFactorScale) / kFactorDivisor;
}

// The tables are built on the first call and shared by later ones. The language guarantees a
// single initialisation even when threads arrive together, and the reference stays valid until the
// program's static objects are destroyed.
const CodecTables& codecTables() {
    static const CodecTables tables = buildTables();
    return tables;
}

// Rounds to the nearest integer with ties away from zero, so 2.5 gives 3 and -2.5 gives -3. Values
// beyond the 32-bit range saturate, and a NaN fails both comparisons and gives 0.
int32_t nint(double x) {
    double r;
    if (x >= 0.0) {
        r = std::trunc(x + 0.5);
    } else if (x < 0.0) {
        r = std::trunc(x - 0.5);
    } else {
        return 0;  // not a number
    }
    // The limits are tested before the cast because converting an out-of-range double to an
    // integer is undefined behaviour.
    if (r >= 2147483647.0) return 2147483647;
    // Written as a subtraction because 2147483648 does not fit a 32-bit int, so its negation would
    // be an expression of a wider type.
    if (r <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int32_t>(r);
}

// Zeroes everything and then sets the nonzero starting values. The weighting window is scaled here
// directly from its integer table, and the factors are computed from local bases.
void codecInit(CodecState& state, int32_t& vectorCounter) {
    const CodecTables& t = codecTables();
    std::memset(&state, 0, sizeof state);
    vectorCounter = 0;

    GainState& g = state.gain;
    // The pointer sits 34 values into the array so that negative indices count back in time: h[-1]
    // is the newest past value and h[-34] the oldest.
    double* h = g.gainAnalysisHistory + 34;  // h[-34..0]
    double* lg = g.logGainHistory + 10;      // lg[-10..0]
    // Just the three newest analysis values are set; the 31 older ones keep the zero from the
    // memset.
    h[-1] = h[-2] = h[-3] = -t.logGainOffset;
    for (int n = -10; n <= -1; ++n) lg[n] = -t.logGainOffset;
    g.gainCoeffs[0] = 1.0;
    // Minus one at lag 1 makes the predictor repeat the last log-gain, since it subtracts b[i] *
    // lg[-i]. The starting history therefore predicts 32 - 32 = 0, a gain of 1.
    g.gainCoeffs[1] = -1.0;
    state.synth.synthCoeffs[0] = 1.0;

    WeightingState& w = state.weighting;
    // The bases are single-precision values widened to double, slightly off 0.9 and 0.6. At power
    // 1 they round to 14746 / 16384 and 9830 / 16384.
    const double zeroBase = static_cast<double>(0.9f);
    const double poleBase = static_cast<double>(0.6f);
    for (int i = 1; i <= 10; ++i) {
        w.zeroFactors[i - 1] = bandwidthFactor(zeroBase, i);
        w.poleFactors[i - 1] = bandwidthFactor(poleBase, i);
    }
    w.recursiveDecay = 0.5;
    for (int i = 0; i < 60; ++i) w.window[i] = kWeightingWindowTable[i] / kWindowScale;
    // With the other coefficients zero, weightVector returns its input unchanged until the filter
    // is first adapted.
    w.zeroCoeffs[0] = 1.0;
    w.poleCoeffs[0] = 1.0;
}

// The decoder span (GainState then SynthesisState) and the changing tail of
// WeightingState are each contiguous runs of doubles.
static_assert(sizeof(GainState) == 68 * sizeof(double));
static_assert(sizeof(SynthesisState) == 222 * sizeof(double));
static_assert(sizeof(WeightingState) == 224 * sizeof(double));
// The decoder snapshot is one memcpy over both structures, so synth has to follow gain with no
// gap.
static_assert(offsetof(CodecState, synth) == offsetof(CodecState, gain) + sizeof(GainState));
// Ties the byte length from zeroCoeffs through weightedInput to the snapshot's value count. A
// field added or resized inside that run stops the build until the count is changed too.
static_assert(offsetof(WeightingState, weightedInput) + sizeof(WeightingState::weightedInput) -
                  offsetof(WeightingState, zeroCoeffs) ==
              kWeightingSnapshotValues * sizeof(double));

// Addresses the bytes through the whole state rather than through gain, because the copy runs on
// past the end of that member.
void saveDecoderSnapshot(const CodecState& state, DecoderSnapshot& snapshot) {
    std::memcpy(snapshot.values, reinterpret_cast<const unsigned char*>(&state) + offsetof(CodecState, gain),
                sizeof snapshot.values);
}
// Puts back gain and synth together and leaves the weighting state alone; undoing a weighting step
// as well needs restoreWeightingSnapshot.
void restoreDecoderSnapshot(CodecState& state, const DecoderSnapshot& snapshot) {
    std::memcpy(reinterpret_cast<unsigned char*>(&state) + offsetof(CodecState, gain), snapshot.values,
                sizeof snapshot.values);
}
void saveWeightingSnapshot(const CodecState& state, WeightingSnapshot& snapshot) {
    std::memcpy(snapshot.values, reinterpret_cast<const unsigned char*>(&state.weighting) +
                offsetof(WeightingState, zeroCoeffs), sizeof snapshot.values);
}
// Writes from zeroCoeffs onward, so a field declared ahead of it is not restored and must already
// be set in the target state.
void restoreWeightingSnapshot(CodecState& state, const WeightingSnapshot& snapshot) {
    std::memcpy(reinterpret_cast<unsigned char*>(&state.weighting) + offsetof(WeightingState, zeroCoeffs),
                snapshot.values, sizeof snapshot.values);
}

}  // namespace celpkit
