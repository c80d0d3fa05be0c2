// A literal reading of the codec, kept beside the library for two uses: the
// benchmarks measure the library's paths against it in the same run, and the
// tests compare the library's paths with it bit for bit.
//
// Everything here is written the plain way on purpose: arrays indexed as the
// algorithms number them, every history aged by copying, every analysis
// formed in full (all lags, every run), the recursion updating its
// coefficients in place, the search trying all 1024 codewords on whole
// copies of the state. Nothing is shared with the library's code except the
// constant tables (codecTables(), checked entry by entry by the table tests)
// and the type with the 64-bit significand that the weighting analysis sums
// in (long double on x86, its emulation elsewhere).
// Do not make it faster: its worth is that it is obviously the algorithm.
#pragma once

#include <cstddef>
#include <cstdint>

namespace literal {

// Offsets for arrays that the algorithms index from a negative number:
// an array x[-A..B] is stored as double x[A + B + 1] and read as x[A + n].
struct GainRecord {
    double lg[11];      // lg[-10..0]
    double h[35];       // h[-34..0]
    double b[11];       // b[0..10]
    double rrec[11];    // recursive part [0..10]
};

struct SynthesisRecord {
    double rrec[51];    // recursive part [0..50]
    double a[51];       // a[0..50]
    double y[120];      // y[-115..4]
};

struct WeightingRecord {
    double window[61];      // w[1..60] (index 0 unused)
    double zeroFactors[11]; // [1..10]
    double poleFactors[11]; // [1..10]
    double zeroCoeffs[11];  // [0..10]
    double poleCoeffs[11];  // [0..10]
    double d[15];           // d[-10..4]
    double u[15];           // u[-10..4]
    double rrec[11];        // [0..10]
    double s[65];           // s[-60..4]
    double v[15];           // v[-10..4]
};

struct PostfilterRecord {
    double x[110];          // lpcHistory x[-105..4]
    double window[106];     // w[1..105]
    double rrec[51];        // recursiveCorr [0..50]
    double a[11];           // lpcCoeffs a[0..10]
    double k[11];           // reflectionCoeffs k[1..10]
    double m[11];           // inverseMemory m[1..10]
    double r[240];          // residual r[-139..100]
    int32_t residualPos;
    double lp[4];           // lowpassState s[1..3]
    double e[60];           // decimated e[-34..25]
    int32_t prevPitchPeriod;
    double poleFactors[11]; // [1..10]
    double zeroFactors[11]; // [1..10]
    double y[245];          // speechHistory y[-239..5]
    int32_t pitchPeriod;
    double ltpB;            // ltpZeroCoeff
    double ltpG;            // ltpGain
    double zeroCoeffs[11];
    double poleCoeffs[11];
    double tilt;
    double zm[11];          // zeroMemory zm[1..10]
    double pm[11];          // poleMemory pm[1..10]
    double agcScale;
    int32_t started;        // 0 in a zero-filled record
    int32_t expected;       // the counter of the next vector
};

struct Codec {
    GainRecord gain;
    SynthesisRecord synth;
    WeightingRecord weighting;
};

// Starting values of a stream (the postfilter record sets itself up at
// vector 0).
void init(Codec& c);

// One vector: returns false (and changes nothing) for a codeword outside
// 0..1023.
bool decodeVector(Codec& c, int32_t v, int32_t cw, double out[5], int32_t limitOutput);
void postfilterVector(PostfilterRecord& p, int32_t v, const double in[5], double out[5]);
void weightedError(Codec& c, int32_t v, const double input[5], const double decoded[5], double& error);
void encodeVector(Codec& c, int32_t v, const double input[5], int32_t& cw);
bool scoreCodeword(Codec& c, int32_t v, const double input[5], int32_t cw, double& error);

// The programs' per-vector work on these records.
struct Decoder {
    Codec codec;
    PostfilterRecord postfilter;
    int32_t counter;
    int32_t postfilterOn;
};
void decoderInit(Decoder& d, int postfilter);
// Decodes up to `count` codewords into 5 * count samples (file units); stops
// before the first illegal codeword and returns the number decoded.
size_t decode(Decoder& d, const uint16_t* codewords, size_t count, int16_t* samples);

struct Scorer {
    Codec codec;
    int32_t counter;
    double dbSum;
    uint64_t counted;
};
void scorerInit(Scorer& s);
// Scores up to `count` vectors; stops before an illegal codeword and returns
// the number scored.
size_t score(Scorer& s, const int16_t* samples, const uint16_t* codewords, size_t count);
float scorerWsnr(const Scorer& s);

struct Encoder {
    Codec codec;
    int32_t counter;
};
void encoderInit(Encoder& e);
void encode(Encoder& e, const int16_t* samples, size_t vectors, uint16_t* codewords);

}  // namespace literal
