// celpkit for C++: RAII classes over the C interface (celpkit.h).
//
// Each class owns one record of the C interface (allocated once, when the
// object is made) and copies it when the object is copied, so a copy is an
// independent stream that continues exactly where the original stands.
// Spans go in, values and vectors come out. Errors are exceptions:
// celpkit::Error (a std::runtime_error) carries the C return code, and an
// illegal codeword in a call over many codewords throws
// celpkit::IllegalCodeword, which also says at which position it stood and
// how many were handled before it (the stream has then advanced by those).
//
//     #include <celpkit/celpkit.hpp>
//
//     celpkit::Decoder decoder(celpkit::Postfilter::On);
//     std::vector<int16_t> samples = decoder.decode(codewords);   // 5 per codeword
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "celpkit/celpkit.h"

namespace celpkit {

class Error : public std::runtime_error {
public:
    explicit Error(int code) : std::runtime_error(celpkit_strerror(code)), code_(code) {}
    Error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

class IllegalCodeword : public Error {
public:
    explicit IllegalCodeword(std::size_t position)
        : Error(CELPKIT_ERR_ILLEGAL_CODEWORD, "illegal codeword (above 1023) at position " + std::to_string(position)),
          position_(position) {}
    // Position of the illegal codeword in the span given, from 0; also the
    // number of codewords handled before it.
    std::size_t position() const noexcept { return position_; }

private:
    std::size_t position_;
};

namespace detail {

inline void check(int code) {
    if (code != CELPKIT_OK) throw Error(code);
}

// One C record in heap storage of its own size, copied byte for byte.
template <std::size_t (*SizeOf)()>
class Record {
public:
    Record() : bytes_(new unsigned char[SizeOf()]) {}
    Record(const Record& other) : Record() { std::memcpy(bytes_, other.bytes_, SizeOf()); }
    Record& operator=(const Record& other) {
        if (this != &other) std::memcpy(bytes_, other.bytes_, SizeOf());
        return *this;
    }
    Record(Record&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = nullptr; }
    Record& operator=(Record&& other) noexcept {
        std::swap(bytes_, other.bytes_);
        return *this;
    }
    ~Record() { delete[] bytes_; }

    template <typename T>
    T* as() const {
        if (bytes_ == nullptr) throw Error(CELPKIT_ERR_NOT_INITIALIZED, "celpkit: use of a moved-from object");
        return reinterpret_cast<T*>(bytes_);
    }
    // The record's bytes (a checkpoint of the stream) and their restoration.
    std::vector<unsigned char> save() const { return {bytes_, bytes_ + SizeOf()}; }
    void restore(std::span<const unsigned char> saved) {
        if (saved.size() != SizeOf()) throw Error(CELPKIT_ERR_BAD_ARGUMENT, "celpkit: saved state of the wrong size");
        std::memcpy(bytes_, saved.data(), SizeOf());
    }

private:
    unsigned char* bytes_;
};

}  // namespace detail

enum class Postfilter : int { Off = CELPKIT_POSTFILTER_OFF, On = CELPKIT_POSTFILTER_ON };

// Decodes one stream of codewords into samples (file units, 8000 a second).
class Decoder {
public:
    explicit Decoder(Postfilter postfilter = Postfilter::Off) {
        detail::check(celpkit_decoder_init(handle(), static_cast<int>(postfilter)));
    }
    // Five samples for one codeword (throws IllegalCodeword at position 0).
    std::vector<int16_t> decodeVector(int32_t codeword) {
        std::vector<int16_t> samples(CELPKIT_VECTOR_SIZE);
        const int code = celpkit_decoder_decode_vector(handle(), codeword, samples.data());
        if (code == CELPKIT_ERR_ILLEGAL_CODEWORD) throw IllegalCodeword(0);
        detail::check(code);
        return samples;
    }
    // 5 * codewords.size() samples; an empty span gives none.
    std::vector<int16_t> decode(std::span<const uint16_t> codewords) {
        std::vector<int16_t> samples(codewords.size() * CELPKIT_VECTOR_SIZE);
        if (codewords.empty()) return samples;
        std::size_t done = 0;
        const int code = celpkit_decoder_decode(handle(), codewords.data(), codewords.size(), samples.data(), &done);
        if (code == CELPKIT_ERR_ILLEGAL_CODEWORD) throw IllegalCodeword(done);
        detail::check(code);
        return samples;
    }
    // Five samples for a lost vector (the concealment, celpkit.h).
    std::vector<int16_t> concealVector() {
        std::vector<int16_t> samples(CELPKIT_VECTOR_SIZE);
        detail::check(celpkit_decoder_conceal_vector(handle(), samples.data()));
        return samples;
    }
    // 5 * codewords.size() samples; vector i concealed where lost[i] != 0.
    // lost must be as long as codewords.
    std::vector<int16_t> decode(std::span<const uint16_t> codewords, std::span<const uint8_t> lost) {
        if (lost.size() != codewords.size())
            throw Error(CELPKIT_ERR_BAD_ARGUMENT, "celpkit: loss mask and codewords differ in length");
        std::vector<int16_t> samples(codewords.size() * CELPKIT_VECTOR_SIZE);
        if (codewords.empty()) return samples;
        std::size_t done = 0;
        const int code = celpkit_decoder_decode_with_loss(handle(), codewords.data(), lost.data(), codewords.size(),
                                                          samples.data(), &done);
        if (code == CELPKIT_ERR_ILLEGAL_CODEWORD) throw IllegalCodeword(done);
        detail::check(code);
        return samples;
    }
    uint64_t vectors() const { return celpkit_decoder_vectors(handle()); }
    std::vector<unsigned char> save() const { return record_.save(); }
    void restore(std::span<const unsigned char> saved) { record_.restore(saved); }
    celpkit_decoder* handle() const { return record_.as<celpkit_decoder>(); }

private:
    detail::Record<celpkit_decoder_size> record_;
};

// Simulated packet losses (celpkit_loss_model_*): mask(n) gives the next n
// vectors' flags, 1 lost. meanBurst 0: independent losses.
class LossModel {
public:
    LossModel(double lossRate, double meanBurst, uint64_t seed, std::size_t vectorsPerPacket) {
        detail::check(celpkit_loss_model_init(handle(), lossRate, meanBurst, seed, vectorsPerPacket));
    }
    std::vector<uint8_t> mask(std::size_t count) {
        std::vector<uint8_t> lost(count);
        if (count > 0) detail::check(celpkit_loss_model_fill(handle(), count, lost.data()));
        return lost;
    }
    celpkit_loss_model* handle() const { return record_.as<celpkit_loss_model>(); }

private:
    detail::Record<celpkit_loss_model_size> record_;
};

// Many whole streams decoded side by side in the lanes of the vector
// registers (celpkit_decode_streams): samples[i] are the samples of
// streams[i], bit for bit what Decoder::decode gives. A stream with an
// illegal codeword ends there and does not stop the others: its samples
// stop before it, and stoppedAt[i] is its position (otherwise -1).
struct DecodedStreams {
    std::vector<std::vector<int16_t>> samples;
    std::vector<std::ptrdiff_t> stoppedAt;
};

inline DecodedStreams decodeStreams(std::span<const std::vector<uint16_t>> streams,
                                    Postfilter postfilter = Postfilter::Off) {
    DecodedStreams out;
    const std::size_t n = streams.size();
    out.samples.resize(n);
    out.stoppedAt.assign(n, -1);
    if (n == 0) return out;
    std::vector<const uint16_t*> codewords(n);
    std::vector<std::size_t> counts(n), decoded(n);
    std::vector<int16_t*> samples(n);
    std::vector<int> status(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.samples[i].resize(streams[i].size() * CELPKIT_VECTOR_SIZE);
        codewords[i] = streams[i].data();
        counts[i] = streams[i].size();
        samples[i] = out.samples[i].data();
    }
    const int code = celpkit_decode_streams(n, static_cast<int>(postfilter), codewords.data(), counts.data(),
                                            samples.data(), decoded.data(), status.data());
    if (code != CELPKIT_OK && code != CELPKIT_ERR_ILLEGAL_CODEWORD) throw Error(code);
    for (std::size_t i = 0; i < n; ++i) {
        if (status[i] == CELPKIT_ERR_ILLEGAL_CODEWORD) {
            out.stoppedAt[i] = static_cast<std::ptrdiff_t>(decoded[i]);
            out.samples[i].resize(decoded[i] * CELPKIT_VECTOR_SIZE);
        }
    }
    return out;
}

// Many whole streams of samples encoded side by side on the calling thread
// (celpkit_encode_streams): codewords[i] are the codewords of the whole
// vectors of streams[i] (samples after the last whole vector are not coded),
// each what a fresh Encoder gives for them.
inline std::vector<std::vector<uint16_t>> encodeStreams(std::span<const std::vector<int16_t>> streams) {
    const std::size_t n = streams.size();
    std::vector<std::vector<uint16_t>> out(n);
    if (n == 0) return out;
    std::vector<const int16_t*> samples(n);
    std::vector<std::size_t> counts(n);
    std::vector<uint16_t*> codewords(n);
    for (std::size_t i = 0; i < n; ++i) {
        counts[i] = streams[i].size() / CELPKIT_VECTOR_SIZE;
        out[i].resize(counts[i]);
        samples[i] = streams[i].data();
        codewords[i] = out[i].data();
    }
    detail::check(celpkit_encode_streams(n, samples.data(), counts.data(), codewords.data()));
    return out;
}

// Encodes one stream of samples into codewords.
class Encoder {
public:
    Encoder() { detail::check(celpkit_encoder_init(handle())); }
    uint16_t encodeVector(std::span<const int16_t, CELPKIT_VECTOR_SIZE> samples) {
        uint16_t codeword = 0;
        detail::check(celpkit_encoder_encode_vector(handle(), samples.data(), &codeword));
        return codeword;
    }
    // One codeword per whole vector of `samples`; samples after the last
    // whole vector are not coded (keep them for the next call).
    std::vector<uint16_t> encode(std::span<const int16_t> samples) {
        std::vector<uint16_t> codewords(samples.size() / CELPKIT_VECTOR_SIZE);
        if (codewords.empty()) return codewords;
        detail::check(celpkit_encoder_encode(handle(), samples.data(), codewords.size(), codewords.data()));
        return codewords;
    }
    uint64_t vectors() const { return celpkit_encoder_vectors(handle()); }
    std::vector<unsigned char> save() const { return record_.save(); }
    void restore(std::span<const unsigned char> saved) { record_.restore(saved); }
    celpkit_encoder* handle() const { return record_.as<celpkit_encoder>(); }

private:
    detail::Record<celpkit_encoder_size> record_;
};

struct WsnrResult {
    uint64_t counted = 0;  // vectors above the threshold
    uint64_t vectors = 0;  // vectors scored
    float wsnrDb = 0.0f;
};

// The WSNR of a codeword stream against the signal it was made from.
class Scorer {
public:
    Scorer() { detail::check(celpkit_scorer_init(handle())); }
    celpkit_vector_score scoreVector(std::span<const int16_t, CELPKIT_VECTOR_SIZE> samples, int32_t codeword) {
        celpkit_vector_score score{};
        const int code = celpkit_scorer_score_vector(handle(), samples.data(), codeword, &score);
        if (code == CELPKIT_ERR_ILLEGAL_CODEWORD) throw IllegalCodeword(0);
        detail::check(code);
        return score;
    }
    // Scores min(samples.size() / 5, codewords.size()) vectors.
    void score(std::span<const int16_t> samples, std::span<const uint16_t> codewords) {
        const std::size_t count = std::min(samples.size() / CELPKIT_VECTOR_SIZE, codewords.size());
        if (count == 0) return;
        std::size_t done = 0;
        const int code = celpkit_scorer_score(handle(), samples.data(), codewords.data(), count, &done);
        if (code == CELPKIT_ERR_ILLEGAL_CODEWORD) throw IllegalCodeword(done);
        detail::check(code);
    }
    WsnrResult result() const {
        celpkit_wsnr_result r{};
        detail::check(celpkit_scorer_result(handle(), &r));
        return {r.counted, r.vectors, r.wsnr_db};
    }
    std::vector<unsigned char> save() const { return record_.save(); }
    void restore(std::span<const unsigned char> saved) { record_.restore(saved); }
    celpkit_scorer* handle() const { return record_.as<celpkit_scorer>(); }

private:
    detail::Record<celpkit_scorer_size> record_;
};

// Many streams rated side by side in the lanes of the vector registers
// (celpkit_score_streams): results[i] is what Scorer::score gives for
// signals[i] and codewords[i] alone (min(samples / 5, codewords) vectors),
// bit for bit. A stream with an illegal codeword ends there and does not
// stop the others: its result covers the vectors before it, and
// stoppedAt[i] is its position (otherwise -1). The two spans must be of one
// length (else Error with CELPKIT_ERR_BAD_ARGUMENT).
struct ScoredStreams {
    std::vector<WsnrResult> results;
    std::vector<std::ptrdiff_t> stoppedAt;
};

inline ScoredStreams scoreStreams(std::span<const std::vector<int16_t>> signals,
                                  std::span<const std::vector<uint16_t>> codewords) {
    if (signals.size() != codewords.size()) throw Error(CELPKIT_ERR_BAD_ARGUMENT);
    ScoredStreams out;
    const std::size_t n = signals.size();
    out.results.resize(n);
    out.stoppedAt.assign(n, -1);
    if (n == 0) return out;
    std::vector<const int16_t*> x(n);
    std::vector<const uint16_t*> cw(n);
    std::vector<std::size_t> counts(n), scored(n);
    std::vector<celpkit_wsnr_result> results(n);
    std::vector<int> status(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = signals[i].data();
        cw[i] = codewords[i].data();
        counts[i] = std::min(signals[i].size() / CELPKIT_VECTOR_SIZE, codewords[i].size());
    }
    const int code = celpkit_score_streams(n, x.data(), cw.data(), counts.data(), results.data(), nullptr,
                                           scored.data(), status.data());
    if (code != CELPKIT_OK && code != CELPKIT_ERR_ILLEGAL_CODEWORD) throw Error(code);
    for (std::size_t i = 0; i < n; ++i) {
        out.results[i] = {results[i].counted, results[i].vectors, results[i].wsnr_db};
        if (status[i] == CELPKIT_ERR_ILLEGAL_CODEWORD) out.stoppedAt[i] = static_cast<std::ptrdiff_t>(scored[i]);
    }
    return out;
}

// sigcompare's figures of a test signal against a reference.
class SignalComparison {
public:
    SignalComparison() { detail::check(celpkit_signal_comparison_init(handle())); }
    // Adds min(reference.size(), test.size()) samples of each.
    void add(std::span<const int16_t> reference, std::span<const int16_t> test) {
        const std::size_t count = std::min(reference.size(), test.size());
        if (count == 0) return;
        detail::check(celpkit_signal_comparison_add(handle(), reference.data(), test.data(), count));
    }
    celpkit_signal_comparison_result result() const {
        celpkit_signal_comparison_result r{};
        detail::check(celpkit_signal_comparison_result_get(handle(), &r));
        return r;
    }
    celpkit_signal_comparison* handle() const { return record_.as<celpkit_signal_comparison>(); }

private:
    detail::Record<celpkit_signal_comparison_size> record_;
};

// cwcompare's figures of a test codeword stream against a reference.
class CodewordComparison {
public:
    CodewordComparison() { detail::check(celpkit_codeword_comparison_init(handle())); }
    void add(std::span<const uint16_t> reference, std::span<const uint16_t> test) {
        const std::size_t count = std::min(reference.size(), test.size());
        if (count == 0) return;
        detail::check(celpkit_codeword_comparison_add(handle(), reference.data(), test.data(), count));
    }
    celpkit_codeword_comparison_result result() const {
        celpkit_codeword_comparison_result r{};
        detail::check(celpkit_codeword_comparison_result_get(handle(), &r));
        return r;
    }
    celpkit_codeword_comparison* handle() const { return record_.as<celpkit_codeword_comparison>(); }

private:
    detail::Record<celpkit_codeword_comparison_size> record_;
};

}  // namespace celpkit
