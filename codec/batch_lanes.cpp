// Copies between one stream's records and one lane of the batch state.
#include <cstring>

#include "batch_lane_copies.h"

namespace celpkit {
namespace {

// Loads one lane from a stream's record. The two histories go in at historyBase and the residual
// at residualBase. Those bases are one number for all lanes, so they are read here and left alone;
// changing them would shift the window of each other lane. postfilterFromLane mirrors this list,
// so a field added to one belongs in the other too, or it is lost on a round trip.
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

// The two histories use the default of five trailing values: for a window of N, dst[N - 5] is
// taken from dst[N - 10], and so on up to dst[N - 1] from dst[N - 6], not from the lane.
void postfilterFromLane(PostfilterState& s, const BatchPostfilterLanes& p, int lane) {
    fromLane(s.lpcHistory, p.lpcHistory, p.historyBase, lane);
    fromLane(s.window, p.window, lane);
    fromLane(s.recursiveCorr, p.recursiveCorr, lane);
    fromLane(s.lpcCoeffs, p.lpcCoeffs, lane);
    fromLane(s.reflectionCoeffs, p.reflectionCoeffs, lane);
    fromLane(s.inverseMemory, p.inverseMemory, lane);
    // The explicit 0 copies the window to its end. With the default, the five newest residual
    // values would be replaced by the five before them.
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

// gainBase places both gain histories, while synthBase moves separately, so the two windows may
// stand at different offsets in their buffers.
void codecToLane(BatchCodecLanes& c, int lane, const CodecState& s) {
    toLane(c.logGainHistory, c.gainBase, lane, s.gain.logGainHistory);
    toLane(c.gainAnalysisHistory, c.gainBase, lane, s.gain.gainAnalysisHistory);
    toLane(c.gainCoeffs, lane, s.gain.gainCoeffs);
    toLane(c.gainRecursiveCorr, lane, s.gain.gainRecursiveCorr);
    toLane(c.synthRecursiveCorr, lane, s.synth.synthRecursiveCorr);
    toLane(c.synthCoeffs, lane, s.synth.synthCoeffs);
    toLane(c.synthHistory, c.synthBase, lane, s.synth.synthHistory);
}

void codecFromLane(CodecState& s, const BatchCodecLanes& c, int lane) {
    fromLane(s.gain.logGainHistory, c.logGainHistory, c.gainBase, lane, 0);
    fromLane(s.gain.gainAnalysisHistory, c.gainAnalysisHistory, c.gainBase, lane, 0);
    fromLane(s.gain.gainCoeffs, c.gainCoeffs, lane);
    fromLane(s.gain.gainRecursiveCorr, c.gainRecursiveCorr, lane);
    fromLane(s.synth.synthRecursiveCorr, c.synthRecursiveCorr, lane);
    fromLane(s.synth.synthCoeffs, c.synthCoeffs, lane);
    // No 0 here, unlike the gain histories: after a step from synthBase 0 the base is 5, and the
    // window's last five slots await the next vector, so their contents must not reach the record.
    fromLane(s.synth.synthHistory, c.synthHistory, c.synthBase, lane);
}

void batchLaneFromStream(BatchLanesState& lanes, int lane, const DecoderStream& stream) {
    codecToLane(lanes.codec, lane, stream.codec);
    lanes.vectorCounter[lane] = stream.vectorCounter;
    // Any value other than 1 counts as off, the same test that picks the record below and decides
    // the copy back in batchLaneToStream.
    lanes.postfilterOn[lane] = stream.postfilterOn == 1 ? 1 : 0;
    // A lane without the postfilter computes one anyway (the lanes go
    // together); it starts from a zero record, which keeps every index and
    // value in range, and is never copied back.
    static const PostfilterState kZero{};
    postfilterToLane(lanes.postfilter, lane, stream.postfilterOn == 1 ? stream.postfilter : kZero);
}

// The stream's own postfilterOn decides whether its postfilter record is overwritten, so it must
// not change while the stream occupies the lane. The codec state and counter are restored first
// because the concealment resync reads both.
void batchLaneToStream(const BatchLanesState& lanes, int lane, DecoderStream& stream) {
    codecFromLane(stream.codec, lanes.codec, lane);
    stream.vectorCounter = lanes.vectorCounter[lane];
    if (stream.postfilterOn == 1) postfilterFromLane(stream.postfilter, lanes.postfilter, lane);
    // The lanes keep no concealment ring: give the record's what it can have.
    concealmentResync(stream.concealment, stream.codec.synth, stream.vectorCounter);
}

// Builds the fresh stream once, on the first call, and reuses it for every later clear.
void batchLaneClear(BatchLanesState& lanes, int lane) {
    static const DecoderStream kFresh = [] {
        DecoderStream d;
        std::memset(static_cast<void*>(&d), 0, sizeof d);
        decoderInit(d, 0);
        return d;
    }();
    // Loading it like any other stream puts the values at the current shared bases, so a lane can
    // be cleared while the others are mid-buffer.
    batchLaneFromStream(lanes, lane, kFresh);
}

}  // namespace celpkit
