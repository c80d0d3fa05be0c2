// Sample-rate conversion through libsamplerate's best sinc converter. The
// converter's output does not depend on the processor (it has no run-time
// choice of SIMD code), so converted input codes to the same bits on every
// machine; feeding it in fixed pieces makes the output independent of how a
// caller splits its input as well.
#include "resampler.h"

#include <samplerate.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "audio_input.h"

namespace celpkit::audio {

// Converts a signal of any length by collecting it into pieces of kPiece floats and running each
// through the converter. push may be called repeatedly and keeps an incomplete piece in pending_;
// finish fills that piece with silence, drains the converter and cuts the output to the rounded
// length. Neither the converter nor the counters are reset afterwards, so each signal needs its
// own MonoResampler, as resample makes one. toSamples16 is independent of this state.
void MonoResampler::StateDeleter::operator()(SRC_STATE* s) const { src_delete(s); }

MonoResampler::MonoResampler(double fromRate, double toRate) : ratio_(toRate / fromRate) {
    // Written as !(rate > 0) so that NaN is refused too.
    if (!(fromRate > 0) || !(toRate > 0) || !std::isfinite(fromRate) || !std::isfinite(toRate))
        throw std::invalid_argument("sample rates must be positive");
    if (!src_is_valid_ratio(ratio_))
        throw std::invalid_argument("cannot convert " + std::to_string(fromRate) + " Hz to " +
                                    std::to_string(toRate) + " Hz (rates more than 256 times apart)");
    int error = 0;
    state_.reset(src_new(SRC_SINC_BEST_QUALITY, 1, &error));
    if (!state_) throw std::runtime_error(std::string("resampler: ") + src_strerror(error));
    pending_.reserve(kPiece);
    // Room for the output of one piece plus a margin: from 48000 to 8000 Hz that is 683 + 1024
    // values. process loops, so a larger output would take more rounds but lose nothing.
    output_.resize(static_cast<size_t>(std::ceil(kPiece * ratio_)) + 1024);
}

MonoResampler::~MonoResampler() = default;

void MonoResampler::process(const float* in, size_t count, bool last, std::vector<double>& out) {
    for (;;) {
        SRC_DATA data{};
        data.data_in = in;
        data.input_frames = static_cast<long>(count);
        data.data_out = output_.data();
        data.output_frames = static_cast<long>(output_.size());
        data.end_of_input = last ? 1 : 0;
        data.src_ratio = ratio_;
        const int error = src_process(state_.get(), &data);
        if (error != 0) throw std::runtime_error(std::string("resampler: ") + src_strerror(error));
        out.insert(out.end(), output_.begin(), output_.begin() + data.output_frames_gen);
        outputs_ += static_cast<uint64_t>(data.output_frames_gen);
        in += data.input_frames_used;
        count -= static_cast<size_t>(data.input_frames_used);
        // The converter may use only part of the input in one call, so the rest is offered again.
        // With last set there is no input left to count, and the loop ends only when a call yields
        // no more output.
        if (count == 0 && (!last || data.output_frames_gen == 0)) return;
    }
}

void MonoResampler::push(const double* values, size_t count, std::vector<double>& out) {
    inputs_ += count;
    for (size_t i = 0; i < count; ++i) {
        pending_.push_back(static_cast<float>(values[i]));
        if (pending_.size() == kPiece) {
            process(pending_.data(), pending_.size(), false, out);
            pending_.clear();
        }
    }
}

void MonoResampler::finish(std::vector<double>& out) {
    // The total comes from all inputs at once, so rounding does not add up over pieces: 44100
    // values from 44100 to 8000 Hz give 8000.
    const auto wanted = static_cast<uint64_t>(std::llround(static_cast<double>(inputs_) * ratio_));
    const size_t before = out.size();
    const uint64_t outputsBefore = outputs_;
    // Silence after the end until the converter has formed every wanted value.
    pending_.resize(kPiece, 0.0f);
    // Goes by what the converter has really delivered, since it holds values back for its filter.
    while (outputs_ < wanted) {
        process(pending_.data(), pending_.size(), false, out);
        pending_.assign(kPiece, 0.0f);
    }
    process(pending_.data(), 0, true, out);
    pending_.clear();
    // Only what this call appended can be cut; earlier output already belongs to the caller. With
    // 8000 wanted and 7300 delivered before, 700 are kept.
    const uint64_t keep = wanted > outputsBefore ? wanted - outputsBefore : 0;
    if (out.size() - before > keep) out.resize(before + static_cast<size_t>(keep));
}

std::vector<double> resample(const double* mono, size_t count, double fromRate, double toRate) {
    MonoResampler resampler(fromRate, toRate);
    std::vector<double> out;
    out.reserve(static_cast<size_t>(std::ceil(count * (toRate / fromRate))) + 16);
    resampler.push(mono, count, out);
    resampler.finish(out);
    return out;
}

void toSamples16(const double* values, size_t count, int16_t* out, uint64_t& clipped) {
    for (size_t i = 0; i < count; ++i) {
        const double r = std::round(values[i]);  // halves away from zero
        // The limits are tested after rounding, so 32767.4 becomes 32767 uncounted, while 32767.5
        // rounds to 32768 and counts as clipped.
        if (r > 32767.0) {
            out[i] = 32767;
            ++clipped;
        } else if (r < -32768.0) {
            out[i] = -32768;
            ++clipped;
        } else if (std::isnan(r)) {
            // NaN fails both comparisons above, and converting it to an integer would be
            // undefined, so it becomes silence and is counted.
            out[i] = 0;
            ++clipped;
        } else {
            out[i] = static_cast<int16_t>(r);
        }
    }
}

}  // namespace celpkit::audio
