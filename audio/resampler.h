// One mono sample-rate converter (libsamplerate, SRC_SINC_BEST_QUALITY) fed in
// pieces of a fixed size whatever pieces its caller hands over, so that the
// output depends on the input alone. Internal to the audio layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

typedef struct SRC_STATE_tag SRC_STATE;

namespace celpkit::audio {

class MonoResampler {
public:
    // Throws std::invalid_argument for rates that are not positive or more
    // than 256 times apart, std::runtime_error when the converter fails.
    MonoResampler(double fromRate, double toRate);
    ~MonoResampler();
    MonoResampler(const MonoResampler&) = delete;
    MonoResampler& operator=(const MonoResampler&) = delete;

    // Adds `count` values; whatever output is ready is appended to `out`.
    void push(const double* values, size_t count, std::vector<double>& out);
    // Ends the input and appends the rest of the output: in all
    // round(inputs * toRate / fromRate) values, the last ones formed with
    // silence after the end (the converter alone stops a little short).
    void finish(std::vector<double>& out);

    static constexpr size_t kPiece = 4096;  // input values per converter call

private:
    void process(const float* in, size_t count, bool last, std::vector<double>& out);

    struct StateDeleter {
        void operator()(SRC_STATE* s) const;
    };
    std::unique_ptr<SRC_STATE, StateDeleter> state_;
    double ratio_;
    uint64_t inputs_ = 0, outputs_ = 0;
    std::vector<float> pending_;
    std::vector<float> output_;
};

}  // namespace celpkit::audio
