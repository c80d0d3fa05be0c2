// Copies between one stream's records and one lane of the batch state.
#include <cstring>

#include "batch_decoder.h"

namespace celpkit {
namespace {

template <size_t N>
void toLane(BatchLanes (&dst)[N], int lane, const double (&src)[N]) {
    for (size_t i = 0; i < N; ++i) dst[i][lane] = src[i];
}
template <size_t N>
void fromLane(double (&dst)[N], const BatchLanes (&src)[N], int lane) {
    for (size_t i = 0; i < N; ++i) dst[i] = src[i][lane];
}
// A history whose window starts `base` values into a longer buffer.
template <size_t N, size_t B>
void toLane(BatchLanes (&dst)[B], int base, int lane, const double (&src)[N]) {
    static_assert(B == N + kBatchSlack || B == N + kBatchGainSlack || B == N + kBatchResidualSlack);
    for (size_t i = 0; i < N; ++i) dst[static_cast<size_t>(base) + i][lane] = src[i];
}
// The last `current` values of such a history (five samples; none for the
// gain histories and the residual, whose kernels keep every value as the
// record has it) are the
// slots of the current vector, which the kernels leave behind when the
// window moves on; in a stream's record they hold what the values before
// them hold (the histories are aged by copying, which leaves the newest
// vector in both places).
template <size_t N, size_t B>
void fromLane(double (&dst)[N], const BatchLanes (&src)[B], int base, int lane, size_t current = 5) {
    static_assert(B == N + kBatchSlack || B == N + kBatchGainSlack || B == N + kBatchResidualSlack);
    for (size_t i = 0; i < N - current; ++i) dst[i] = src[static_cast<size_t>(base) + i][lane];
    for (size_t i = N - current; i < N; ++i) dst[i] = dst[i - current];
}

void postfilterToLane(BatchPostfilterLanes& p, int lane, const PostfilterState& s) {
    toLane(p.lpcHistory, p.historyBase, lane, s.lpcHistory);
    toLane(p.window, lane, s.window);
    toLane(p.recursiveCorr, lane, s.recursiveCorr);
    toLane(p.lpcCoeffs, lane, s.lpcCoeffs);
    toLane(p.reflectionCoeffs, lane, s.reflectionCoeffs);
    toLane(p.inverseMemory, lane, s.inverseMemory);
    toLane(p.residual, p.residualBase, lane, s.residual);
    p.residualPos[lane] = s.residualPos;
    toLane(p.lowpassState, lane, s.lowpassState);
    toLane(p.decimated, lane, s.decimated);
    p.prevPitchPeriod[lane] = s.prevPitchPeriod;
    toLane(p.poleFactors, lane, s.poleFactors);
    toLane(p.zeroFactors, lane, s.zeroFactors);
    toLane(p.speechHistory, p.historyBase, lane, s.speechHistory);
    p.pitchPeriod[lane] = s.pitchPeriod;
    p.ltpZeroCoeff[lane] = s.ltpZeroCoeff;
    p.ltpGain[lane] = s.ltpGain;
    toLane(p.zeroCoeffs, lane, s.zeroCoeffs);
    toLane(p.poleCoeffs, lane, s.poleCoeffs);
    p.tiltCoeff[lane] = s.tiltCoeff;
    toLane(p.zeroMemory, lane, s.zeroMemory);
    toLane(p.poleMemory, lane, s.poleMemory);
    p.agcScale[lane] = s.agcScale;
    p.initialised[lane] = s.initialised;
    p.expectedCounter[lane] = s.expectedCounter;
}

void postfilterFromLane(PostfilterState& s, const BatchPostfilterLanes& p, int lane) {
    fromLane(s.lpcHistory, p.lpcHistory, p.historyBase, lane);
    fromLane(s.window, p.window, lane);
    fromLane(s.recursiveCorr, p.recursiveCorr, lane);
    fromLane(s.lpcCoeffs, p.lpcCoeffs, lane);
    fromLane(s.reflectionCoeffs, p.reflectionCoeffs, lane);
    fromLane(s.inverseMemory, p.inverseMemory, lane);
    fromLane(s.residual, p.residual, p.residualBase, lane, 0);
    s.residualPos = p.residualPos[lane];
    fromLane(s.lowpassState, p.lowpassState, lane);
    fromLane(s.decimated, p.decimated, lane);
    s.prevPitchPeriod = p.prevPitchPeriod[lane];
    fromLane(s.poleFactors, p.poleFactors, lane);
    fromLane(s.zeroFactors, p.zeroFactors, lane);
    fromLane(s.speechHistory, p.speechHistory, p.historyBase, lane);
    s.pitchPeriod = p.pitchPeriod[lane];
    s.ltpZeroCoeff = p.ltpZeroCoeff[lane];
    s.ltpGain = p.ltpGain[lane];
    fromLane(s.zeroCoeffs, p.zeroCoeffs, lane);
    fromLane(s.poleCoeffs, p.poleCoeffs, lane);
    s.tiltCoeff = p.tiltCoeff[lane];
    fromLane(s.zeroMemory, p.zeroMemory, lane);
    fromLane(s.poleMemory, p.poleMemory, lane);
    s.agcScale = p.agcScale[lane];
    s.initialised = p.initialised[lane];
    s.expectedCounter = p.expectedCounter[lane];
}

}  // namespace

void batchLaneFromStream(BatchLanesState& lanes, int lane, const DecoderStream& stream) {
    BatchCodecLanes& c = lanes.codec;
    toLane(c.logGainHistory, c.gainBase, lane, stream.codec.gain.logGainHistory);
    toLane(c.gainAnalysisHistory, c.gainBase, lane, stream.codec.gain.gainAnalysisHistory);
    toLane(c.gainCoeffs, lane, stream.codec.gain.gainCoeffs);
    toLane(c.gainRecursiveCorr, lane, stream.codec.gain.gainRecursiveCorr);
    toLane(c.synthRecursiveCorr, lane, stream.codec.synth.synthRecursiveCorr);
    toLane(c.synthCoeffs, lane, stream.codec.synth.synthCoeffs);
    toLane(c.synthHistory, c.synthBase, lane, stream.codec.synth.synthHistory);
    lanes.vectorCounter[lane] = stream.vectorCounter;
    lanes.postfilterOn[lane] = stream.postfilterOn == 1 ? 1 : 0;
    // A lane without the postfilter computes one anyway (the lanes go
    // together); it starts from a zero record, which keeps every index and
    // value in range, and is never copied back.
    static const PostfilterState kZero{};
    postfilterToLane(lanes.postfilter, lane, stream.postfilterOn == 1 ? stream.postfilter : kZero);
}

void batchLaneToStream(const BatchLanesState& lanes, int lane, DecoderStream& stream) {
    const BatchCodecLanes& c = lanes.codec;
    fromLane(stream.codec.gain.logGainHistory, c.logGainHistory, c.gainBase, lane, 0);
    fromLane(stream.codec.gain.gainAnalysisHistory, c.gainAnalysisHistory, c.gainBase, lane, 0);
    fromLane(stream.codec.gain.gainCoeffs, c.gainCoeffs, lane);
    fromLane(stream.codec.gain.gainRecursiveCorr, c.gainRecursiveCorr, lane);
    fromLane(stream.codec.synth.synthRecursiveCorr, c.synthRecursiveCorr, lane);
    fromLane(stream.codec.synth.synthCoeffs, c.synthCoeffs, lane);
    fromLane(stream.codec.synth.synthHistory, c.synthHistory, c.synthBase, lane);
    stream.vectorCounter = lanes.vectorCounter[lane];
    if (stream.postfilterOn == 1) postfilterFromLane(stream.postfilter, lanes.postfilter, lane);
    // The lanes keep no concealment ring: give the record's what it can have.
    concealmentResync(stream.concealment, stream.codec.synth, stream.vectorCounter);
}

void batchLaneClear(BatchLanesState& lanes, int lane) {
    static const DecoderStream kFresh = [] {
        DecoderStream d;
        std::memset(static_cast<void*>(&d), 0, sizeof d);
        decoderInit(d, 0);
        return d;
    }();
    batchLaneFromStream(lanes, lane, kFresh);
}

}  // namespace celpkit
