// celpkit._celpkit: the codec's C interface and the audio layer for Python.
//
// The Python package (celpkit/__init__.py) checks and converts its arguments
// and calls the functions here with exactly typed, contiguous arrays. Every
// loop over samples or codewords runs without the GIL; a stream object has a
// lock of its own, so one object used from two threads is safe (the calls
// take turns) and separate objects run in parallel.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_seam.h"
#include "celpkit/celpkit.h"
#include "celpkit/celpkit.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Naming c_style alone replaces pybind11's default forcecast flag, so an array that would need a
// lossy cast is refused instead of silently converted. C order matters because the functions here
// walk data() as one contiguous run.
template <typename T>
using Array = py::array_t<T, py::array::c_style>;

constexpr size_t kVector = CELPKIT_VECTOR_SIZE;

// Raises celpkit.IllegalCodewordError (a ValueError) for the value at
// `position` (from 0) of the codewords given to the call.
[[noreturn]] void raiseIllegal(size_t position, long long value) {
    // Importing and creating Python objects needs the GIL. Callers that scan without it therefore
    // leave their release block before they raise.
    py::object cls = py::module_::import("celpkit._errors").attr("IllegalCodewordError");
    py::object error = cls(position, value);
    // Sets the finished exception object as Python's current error; error_already_set then carries
    // it through the C++ frames back to the interpreter.
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw py::error_already_set();
}

// The position of the first value above 1023, or `count`.
size_t firstIllegal(const uint16_t* codewords, size_t count) {
    // Touches plain memory only, so it can run with or without the GIL. Callers compare the result
    // with count to learn whether a bad value was found.
    for (size_t k = 0; k < count; ++k)
        if (codewords[k] > 1023) return k;
    return count;
}

// Copies a C++ vector into a new NumPy array, which owns its memory; the vector can go away
// afterwards. Creating the array needs the GIL.
template <typename T>
Array<T> toArray(const std::vector<T>& v) {
    Array<T> out(static_cast<py::ssize_t>(v.size()));
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(T));
    return out;
}

// Describes where the samples came from. The samples themselves are returned beside this dict as
// an array, so they are not repeated in it.
py::dict inputInfo(const celpkit::python::CodecSamples& in) {
    return py::dict("clipped"_a = in.clipped, "source_rate"_a = in.sourceRate,
                    "source_channels"_a = in.sourceChannels, "source_frames"_a = in.sourceFrames,
                    "source_format"_a = in.sourceFormat);
}

// A C record in storage aligned to a cache line (the encoder runs some
// per cent faster so than at malloc's 16-byte alignment).
template <typename T>
class AlignedRecord {
public:
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 100 bytes become 128. The storage is uninitialised until the derived type's constructor
    // calls the library's init function.
    explicit AlignedRecord(size_t size)
        : size_(size), p_(static_cast<T*>(std::aligned_alloc(64, (size + 63) / 64 * 64))) {
        if (p_ == nullptr) throw std::bad_alloc();
    }
    // Storage from aligned_alloc is given back with free. No destructor of T runs, as the record
    // was set up by a C init function and not by a constructor.
    ~AlignedRecord() { std::free(p_); }
    // The object owns its storage; a copied pointer would be freed twice.
    AlignedRecord(const AlignedRecord&) = delete;
    AlignedRecord& operator=(const AlignedRecord&) = delete;
    T* get() const { return p_; }
    // The same pointer as get(). Both are const members yet hand out a writable record, so a const
    // object does not keep the record from changing.
    T* handle() const { return p_; }
    // The record's bytes (the stream's checkpoint) and their restoration.
    std::vector<unsigned char> save() const {
        // Copies size_ bytes, the size the library asked for, and not the padding added by the
        // rounded allocation. This is the length checkRecord later expects.
        const auto* b = reinterpret_cast<const unsigned char*>(p_);
        return {b, b + size_};
    }
    // Reads size_ bytes whatever the length of the string, so the caller must have run checkRecord
    // on it first.
    void restore(const std::string& bytes) { std::memcpy(static_cast<void*>(p_), bytes.data(), size_); }

private:
    size_t size_;
    T* p_;
};

// Storage comes first, from the base class, and the init call then makes it a fresh stream. An
// Encoder is thus ready for use as soon as it exists.
struct Encoder : AlignedRecord<celpkit_encoder> {
    Encoder() : AlignedRecord(celpkit_encoder_size()) { celpkit_encoder_init(get()); }
    uint64_t vectors() const { return celpkit_encoder_vectors(get()); }
};
// The default argument lets restore build a throwaway decoder just to compare its leading bytes;
// streams made for Python pass their own choice.
struct Decoder : AlignedRecord<celpkit_decoder> {
    explicit Decoder(bool postfilter = false) : AlignedRecord(celpkit_decoder_size()) {
        celpkit_decoder_init(get(), postfilter ? CELPKIT_POSTFILTER_ON : CELPKIT_POSTFILTER_OFF);
    }
    uint64_t vectors() const { return celpkit_decoder_vectors(get()); }
};
// Follows the same pattern: the base allocates by the library's size and the body initialises the
// record.
struct Scorer : AlignedRecord<celpkit_scorer> {
    Scorer() : AlignedRecord(celpkit_scorer_size()) { celpkit_scorer_init(get()); }
};

// ---------------------------------------------------------------------------
// Input conversion

template <typename T>
py::tuple toCodecInput(const Array<T>& frames, double rate) {
    // The rows are taken as interleaved frames, so the array must have frames in its first
    // dimension and channels in its second. A mono signal comes as shape (n, 1).
    if (frames.ndim() != 2) throw py::value_error("expected a 2-D array (frames, channels)");
    const size_t count = static_cast<size_t>(frames.shape(0));
    const int channels = static_cast<int>(frames.shape(1));
    if (channels < 1) throw py::value_error("an array with no channels");
    celpkit::python::CodecSamples in;
    {
        // The result is declared outside this block, so that the GIL is held again when the Python
        // objects are built from it.
        py::gil_scoped_release release;
        in = celpkit::python::toCodecSamples(frames.data(), count, channels, rate);
    }
    // The conversion sees a bare pointer, so the description of the source is completed here with
    // the frame count before resampling.
    in.sourceFrames = count;
    in.sourceFormat = "array";
    return py::make_tuple(toArray(in.samples), inputInfo(in));
}

// ---------------------------------------------------------------------------
// Encoder

class EncoderCore {
public:
    // Codewords for the whole vectors of what came before and `samples`;
    // up to four samples wait for the next call (or flush).
    Array<uint16_t> encode(const Array<int16_t>& samples) {
        // Size and pointer are read while the GIL is held; the block below then works on plain
        // memory.
        const size_t n = static_cast<size_t>(samples.size());
        const int16_t* in = samples.data();
        std::vector<uint16_t> codewords;
        {
            // The GIL is let go before the stream's lock is awaited, and the scope ends in reverse
            // order: the mutex is released first, then the GIL is taken back. A thread that waits
            // for the GIL here therefore no longer holds the mutex.
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex_);
            // Waiting samples count as the start of this input. With 3 waiting and 9 new ones the
            // total is 12, which makes 2 codewords and leaves 2 samples.
            const size_t total = pending_.size() + n;
            codewords.resize(total / kVector);
            size_t used = 0, made = 0;
            // Completes the waiting samples to one vector with the head of the input. With 3
            // waiting, 2 new samples are used, and the rest can be encoded straight from the
            // caller's array.
            if (!pending_.empty() && total >= kVector) {
                int16_t vector[kVector];
                const size_t have = pending_.size();
                std::copy(pending_.begin(), pending_.end(), vector);
                std::copy(in, in + (kVector - have), vector + have);
                used = kVector - have;
                // Emptied so that the bulk step below may run and the tail is later stored on its
                // own.
                pending_.clear();
                check(celpkit_encoder_encode_vector(encoder_.handle(), vector, &codewords[made++]));
            }
            const size_t whole = (n - used) / kVector;
            // If samples still wait here, the total was below five and there is no whole vector
            // left. The test on whole also keeps &codewords[made] from being formed past the end
            // when the first step made the only codeword.
            if (pending_.empty() && whole > 0) {
                check(celpkit_encoder_encode(encoder_.handle(), in + used, whole, &codewords[made]));
                used += whole * kVector;
            }
            // Stores the 0 to 4 samples left over, or adds a short input to those already waiting.
            // Either way fewer than five wait between calls, which flush and restore count on.
            pending_.insert(pending_.end(), in + used, in + n);
        }
        return toArray(codewords);
    }
    // The last vector, filled with zeros, when samples wait; then the stream
    // stands at a whole vector.
    Array<uint16_t> flush() {
        std::vector<uint16_t> codewords;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex_);
            // With nothing waiting, no vector is encoded and the result is an empty array, so a
            // second flush in a row adds no codeword.
            if (!pending_.empty()) {
                // One to four samples are copied over the front and the zeros behind them stay.
                // Two waiting samples a, b are encoded as a, b, 0, 0, 0.
                int16_t vector[kVector] = {0, 0, 0, 0, 0};
                std::copy(pending_.begin(), pending_.end(), vector);
                pending_.clear();
                uint16_t cw = 0;
                check(celpkit_encoder_encode_vector(encoder_.handle(), vector, &cw));
                codewords.push_back(cw);
            }
        }
        return toArray(codewords);
    }
    uint64_t vectors() {
        // Waits for the mutex with the GIL held. This works because encode and flush give up the
        // mutex before they ask for the GIL again.
        std::lock_guard<std::mutex> lock(mutex_);
        return encoder_.vectors();
    }
    size_t pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_.size();
    }
    py::tuple state() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Record and waiting samples are read under one lock, so both belong to the same point of
        // the stream. The record alone would lose up to four samples.
        const auto record = encoder_.save();
        return py::make_tuple(py::bytes(reinterpret_cast<const char*>(record.data()), record.size()),
                              toArray(pending_));
    }
    void restore(const py::bytes& record, const Array<int16_t>& pending) {
        // The conversion copies the full length, zero bytes included.
        const std::string bytes = record;
        // All checks come before the lock and before the first change, so a refused state leaves
        // the stream as it was. The temporary Encoder supplies the leading bytes to compare with.
        checkRecord(bytes, celpkit_encoder_size(), Encoder().save());
        // encode leaves at most four samples waiting, and flush copies them into an array of five,
        // so a longer list must not get in.
        if (pending.size() >= static_cast<py::ssize_t>(kVector)) throw py::value_error("not a saved encoder state");
        std::lock_guard<std::mutex> lock(mutex_);
        encoder_.restore(bytes);
        pending_.assign(pending.data(), pending.data() + pending.size());
    }

    // Turns a library error code into a C++ exception. It touches no Python object and can thus be
    // called without the GIL; pybind11 makes a RuntimeError of it once the release scope has been
    // left. The decoder, scorer and batch functions use it too.
    static void check(int code) {
        if (code != CELPKIT_OK) throw std::runtime_error(celpkit_strerror(code));
    }
    // A saved record must have the size of this build's record and begin
    // with the tag that a fresh record carries.
    static void checkRecord(const std::string& bytes, size_t size, const std::vector<unsigned char>& fresh) {
        // The size is compared first, so that memcmp does not run on a string shorter than the
        // record.
        if (bytes.size() != size || std::memcmp(bytes.data(), fresh.data(), 4) != 0)
            throw py::value_error("not a saved state of this celpkit build (record size or kind differs)");
    }

private:
    Encoder encoder_;
    // Samples that do not yet fill a vector, 0 to 4 between calls, oldest first.
    std::vector<int16_t> pending_;
    // Guards encoder_ and pending_ together, as they describe one position in the stream.
    std::mutex mutex_;
};

// One-shot encoding: every sample, the last vector filled with zeros.
Array<uint16_t> encodeAll(const Array<int16_t>& samples) {
    const size_t n = static_cast<size_t>(samples.size());
    // The vector count is rounded up: 12 samples give 3 codewords, the third from 2 samples and 3
    // zeros. No samples give an empty array.
    Array<uint16_t> out(static_cast<py::ssize_t>((n + kVector - 1) / kVector));
    // Taken while the GIL is held; the library then writes straight into the NumPy array, without
    // a copy at the end.
    uint16_t* cw = out.mutable_data();
    const int16_t* in = samples.data();
    {
        py::gil_scoped_release release;
        // The encoder belongs to this call alone, so no lock is needed and calls from several
        // threads run side by side.
        Encoder encoder;
        const size_t whole = n / kVector;
        if (whole > 0) EncoderCore::check(celpkit_encoder_encode(encoder.get(), in, whole, cw));
        // The same encoder goes on after the bulk call, so the padded vector continues the stream.
        // The codeword goes to index whole, the last place of the rounded-up array.
        if (n % kVector != 0) {
            int16_t vector[kVector] = {0, 0, 0, 0, 0};
            std::copy(in + whole * kVector, in + n, vector);
            EncoderCore::check(celpkit_encoder_encode_vector(encoder.get(), vector, cw + whole));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Decoder

void decodeInto(celpkit_decoder* decoder, const uint16_t* cw, size_t n, int16_t* out) {
    // An empty input is a valid request with nothing to do and does not reach the library.
    if (n == 0) return;
    // The library reports its progress here, but the count is not read: a failure is thrown for
    // the call as a whole.
    size_t done = 0;
    const int code = celpkit_decoder_decode(decoder, cw, n, out, &done);
    if (code != CELPKIT_OK) EncoderCore::check(code);
}

// Decoding with lost vectors: lost[i] != 0 conceals vector i (its codeword
// is not looked at). The caller (celpkit.decode) has checked that every
// received codeword is legal and that both arrays have one length.
void checkLossArrays(const Array<uint16_t>& codewords, const Array<uint8_t>& lost) {
    // Must come first, since the loop below uses one index for both arrays.
    if (lost.size() != codewords.size())
        throw py::value_error("lost: must have one flag per codeword (" + std::to_string(codewords.size()) +
                              "), not " + std::to_string(lost.size()));
    const uint16_t* cw = codewords.data();
    const uint8_t* l = lost.data();
    // Runs with the GIL held, so the error can be raised straight from the loop.
    for (py::ssize_t k = 0; k < codewords.size(); ++k)
        if (l[k] == 0 && cw[k] > 1023) raiseIllegal(static_cast<size_t>(k), cw[k]);
}

// Takes one flag for each codeword and otherwise behaves as decodeInto: nothing happens for n = 0
// and an error code is thrown.
void decodeLostInto(celpkit_decoder* decoder, const uint16_t* cw, const uint8_t* lost, size_t n, int16_t* out) {
    if (n == 0) return;
    size_t done = 0;
    const int code = celpkit_decoder_decode_with_loss(decoder, cw, lost, n, out, &done);
    if (code != CELPKIT_OK) EncoderCore::check(code);
}

// Checks every codeword first (an illegal one raises before anything is
// decoded), then runs `decode(codewords, count, samples)` without the GIL
// into a new array of five samples a codeword.
template <typename Decode>
Array<int16_t> decodeChecked(const Array<uint16_t>& codewords, Decode decode) {
    const size_t n = static_cast<size_t>(codewords.size());
    const uint16_t* cw = codewords.data();
    size_t bad;
    {
        py::gil_scoped_release release;
        // Scanned without the GIL; the result is n when the codewords are all legal. The exception
        // has to wait until this block is closed.
        bad = firstIllegal(cw, n);
    }
    if (bad < n) raiseIllegal(bad, cw[bad]);
    // Allocated only after the check and with the GIL held. Three codewords give room for 15
    // samples.
    Array<int16_t> out(static_cast<py::ssize_t>(n * kVector));
    int16_t* samples = out.mutable_data();
    {
        py::gil_scoped_release release;
        // The callable must not touch Python objects. If it throws, the GIL is taken back while
        // the stack unwinds and the new array is dropped.
        decode(cw, n, samples);
    }
    return out;
}

// The same with a loss mask (checked with the codewords first; a lost
// position's codeword is not looked at): `decode(codewords, lost, count,
// samples)` runs without the GIL.
template <typename Decode>
Array<int16_t> decodeLostChecked(const Array<uint16_t>& codewords, const Array<uint8_t>& lost, Decode decode) {
    // Raises before the output is allocated or the callable runs, so a stream behind it is not
    // advanced by a bad call.
    checkLossArrays(codewords, lost);
    const size_t n = static_cast<size_t>(codewords.size());
    Array<int16_t> out(static_cast<py::ssize_t>(n * kVector));
    int16_t* samples = out.mutable_data();
    {
        py::gil_scoped_release release;
        decode(codewords.data(), lost.data(), n, samples);
    }
    return out;
}

// A decoder whose state goes on from call to call, behind a lock of its own. It needs no buffer
// for leftovers as the encoder does, because one codeword gives a full vector of five samples.
class DecoderCore {
public:
    // The flag is stored beside the decoder so that Python can ask for it without reading the
    // record.
    explicit DecoderCore(bool postfilter) : postfilter_(postfilter), decoder_(postfilter) {}
    // Checks every codeword first: an illegal one raises and leaves the
    // stream as it was.
    Array<int16_t> decode(const Array<uint16_t>& codewords) {
        // The lock is taken inside the callable, after the codewords were checked, the array was
        // allocated and the GIL was released. It is thus held just for the decoding itself.
        return decodeChecked(codewords, [&](const uint16_t* cw, size_t n, int16_t* samples) {
            std::lock_guard<std::mutex> lock(mutex_);
            decodeInto(decoder_.handle(), cw, n, samples);
        });
    }
    Array<int16_t> decodeLost(const Array<uint16_t>& codewords, const Array<uint8_t>& lost) {
        // Works on the same decoder_ as decode, so calls with and without a loss mask can follow
        // each other in one stream.
        return decodeLostChecked(codewords, lost, [&](const uint16_t* cw, const uint8_t* l, size_t n, int16_t* samples) {
            std::lock_guard<std::mutex> lock(mutex_);
            decodeLostInto(decoder_.handle(), cw, l, n, samples);
        });
    }
    // Needs no lock: the value is set in the constructor and not changed afterwards.
    bool postfilter() const { return postfilter_; }
    uint64_t vectors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return decoder_.vectors();
    }
    py::bytes state() {
        // Keeps a decode in another thread from changing the record halfway through the copy.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto record = decoder_.save();
        return py::bytes(reinterpret_cast<const char*>(record.data()), record.size());
    }
    void restore(const py::bytes& record) {
        const std::string bytes = record;
        // Checked before the lock is taken, so a record of the wrong size or kind changes nothing.
        EncoderCore::checkRecord(bytes, celpkit_decoder_size(), Decoder().save());
        std::lock_guard<std::mutex> lock(mutex_);
        decoder_.restore(bytes);
    }

private:
    bool postfilter_;
    Decoder decoder_;
    std::mutex mutex_;
};

// Each call decodes from a fresh state, so the result depends on its arguments alone. The decoder
// is made inside the callable, after the codewords have passed the check, and needs no lock.
Array<int16_t> decodeAll(const Array<uint16_t>& codewords, bool postfilter) {
    return decodeChecked(codewords, [&](const uint16_t* cw, size_t n, int16_t* samples) {
        Decoder decoder(postfilter);
        decodeInto(decoder.handle(), cw, n, samples);
    });
}

// Many whole streams, each from its start, through the batch decoder (many
// streams side by side in vector lanes); the same samples as decodeAll on
// each. The codewords are checked first by the caller.
py::list decodeMany(const std::vector<Array<uint16_t>>& streams, bool postfilter) {
    const size_t n = streams.size();
    std::vector<const uint16_t*> in(n);
    std::vector<size_t> counts(n);
    std::vector<int16_t*> out(n);
    std::vector<Array<int16_t>> results;
    // Reserves the array handles. The pointers kept in out lead to the arrays' own data and not
    // into this vector.
    results.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t count = static_cast<size_t>(streams[i].size());
        const size_t bad = firstIllegal(streams[i].data(), count);
        // The position counts within stream i. As decoding starts after the loop, one bad codeword
        // stops the whole batch before any samples are made.
        if (bad < count) raiseIllegal(bad, streams[i].data()[bad]);
        in[i] = streams[i].data();
        counts[i] = count;
        results.emplace_back(static_cast<py::ssize_t>(count * kVector));
        out[i] = results.back().mutable_data();
    }
    if (n > 0) {
        // Released only now, since the loop above creates Python arrays. The arguments and results
        // keep the memory behind the raw pointers alive during the call.
        py::gil_scoped_release release;
        EncoderCore::check(celpkit_decode_streams(n, postfilter ? CELPKIT_POSTFILTER_ON : CELPKIT_POSTFILTER_OFF,
                                                  in.data(), counts.data(), out.data(), nullptr, nullptr));
    }
    py::list list;
    // Built after the release block, as appending needs the GIL. The order is that of the input
    // streams.
    for (auto& r : results) list.append(r);
    return list;
}

// Many whole signals (8 kHz int16, each a whole number of vectors: the
// caller pads the last one with zeros as encodeAll does) encoded side by side
// (celpkit_encode_streams); the codewords of encodeAll on each.
py::list encodeMany(const std::vector<Array<int16_t>>& signals) {
    const size_t n = signals.size();
    std::vector<const int16_t*> in(n);
    std::vector<size_t> counts(n);
    std::vector<uint16_t*> out(n);
    std::vector<Array<uint16_t>> results;
    results.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t samples = static_cast<size_t>(signals[i].size());
        // The counts below are in vectors, so a remainder would be dropped unnoticed. 12 samples
        // are refused; 15 make three vectors.
        if (samples % kVector != 0) throw py::value_error("signals: not whole vectors of five samples");
        in[i] = signals[i].data();
        counts[i] = samples / kVector;
        // One codeword for each vector, written by the library directly into the array.
        results.emplace_back(static_cast<py::ssize_t>(counts[i]));
        out[i] = results.back().mutable_data();
    }
    // An empty batch skips the library and returns an empty list.
    if (n > 0) {
        py::gil_scoped_release release;
        EncoderCore::check(celpkit_encode_streams(n, in.data(), counts.data(), out.data()));
    }
    py::list list;
    for (auto& r : results) list.append(r);
    return list;
}

// Many whole streams rated side by side (celpkit_score_streams): signal i
// (8 kHz int16) against codewords i, min(samples / 5, codewords) vectors
// each; the figures of ScorerCore on each stream alone. The codewords are
// checked first by the caller.
py::list scoreMany(const std::vector<Array<int16_t>>& signals, const std::vector<Array<uint16_t>>& codewords) {
    // One index serves both lists below, so they must be equally long. The arrays within a pair
    // may differ in length.
    if (signals.size() != codewords.size()) throw py::value_error("signals and codewords: one codeword array a signal");
    const size_t n = signals.size();
    std::vector<const int16_t*> x(n);
    std::vector<const uint16_t*> cw(n);
    std::vector<size_t> counts(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t nc = static_cast<size_t>(codewords[i].size());
        const size_t bad = firstIllegal(codewords[i].data(), nc);
        if (bad < nc) raiseIllegal(bad, codewords[i].data()[bad]);
        x[i] = signals[i].data();
        cw[i] = codewords[i].data();
        // 23 samples hold 4 whole vectors; with 6 codewords 4 are scored, and the last 3 samples
        // and 2 codewords are ignored.
        counts[i] = std::min(static_cast<size_t>(signals[i].size()) / kVector, nc);
    }
    std::vector<celpkit_wsnr_result> results(n);
    // The means come as doubles in an array of their own, because wsnr_db in the results is the
    // single precision figure. The dicts below give both.
    std::vector<double> means(n);
    if (n > 0) {
        py::gil_scoped_release release;
        EncoderCore::check(
            celpkit_score_streams(n, x.data(), cw.data(), counts.data(), results.data(), means.data(), nullptr, nullptr));
    }
    py::list list;
    // The keys are those of ScorerCore::result, so Python can treat both results alike.
    for (size_t i = 0; i < n; ++i)
        list.append(py::dict("vectors"_a = results[i].vectors, "counted"_a = results[i].counted, "wsnr"_a = means[i],
                             "wsnr_single"_a = static_cast<double>(results[i].wsnr_db)));
    return list;
}

// The loss version of decodeAll: a fresh decoder for the call, made after the arrays have been
// checked.
Array<int16_t> decodeLostAll(const Array<uint16_t>& codewords, const Array<uint8_t>& lost, bool postfilter) {
    return decodeLostChecked(codewords, lost, [&](const uint16_t* cw, const uint8_t* l, size_t n, int16_t* samples) {
        Decoder decoder(postfilter);
        decodeLostInto(decoder.handle(), cw, l, n, samples);
    });
}

// Turns a packet length into vectors and a refusal by the library into a ValueError. A vector of 5
// samples lasts 0.625 ms at 8 kHz, so 2.5 ms are 4 vectors.
size_t packetVectors(double packetMs) {
    size_t vectors = 0;
    if (celpkit_packet_vectors(packetMs, &vectors) != CELPKIT_OK)
        throw py::value_error("packet_ms: " + std::to_string(packetMs) +
                              " ms is not a whole number of 5-sample vectors (2.5, 5, 10, 20, 30 ...)");
    return vectors;
}

// Simulated losses (celpkit_loss_model_*), one flag per vector.
Array<uint8_t> lossMask(size_t count, double rate, double burst, uint64_t seed, double packetMs) {
    // Done before the model is created, so a bad packet length leaves nothing to destroy.
    const size_t vectors = packetVectors(packetMs);
    // Packet length is given in vectors here. A null result stands for refused parameters and is
    // reported as a ValueError.
    celpkit_loss_model* model = celpkit_loss_model_create(rate, burst, seed, vectors);
    if (model == nullptr)
        throw py::value_error("rate and burst: the rate must be 0..1 (below 1 with bursts), the burst 0 "
                              "(independent) or at least 1 packet, and the rate at most burst / (burst + 1)");
    Array<uint8_t> out(static_cast<py::ssize_t>(count));
    if (count > 0) celpkit_loss_model_fill(model, count, out.mutable_data());
    // The model lives for this call only; a later call starts a new one from its own arguments and
    // does not continue this mask.
    celpkit_loss_model_destroy(model);
    return out;
}

// A pattern text (0 received / 1 lost per packet, whitespace ignored),
// repeated over `count` vectors.
Array<uint8_t> lossPattern(const std::string& text, size_t count, double packetMs) {
    const size_t vectors = packetVectors(packetMs);
    size_t packets = 0, bad = 0;
    // A first pass without an output buffer finds the number of packets. On failure, bad tells the
    // two cases apart: an index inside the text is a wrong character, while one at or past its end
    // means no packet was found.
    if (celpkit_loss_pattern_parse(text.data(), text.size(), nullptr, 0, &packets, &bad) != CELPKIT_OK) {
        if (bad >= text.size()) throw py::value_error("pattern: no packets (one 0 or 1 per packet)");
        throw py::value_error("pattern: character " + std::to_string(bad) + " is not 0, 1 or whitespace");
    }
    std::vector<uint8_t> pattern(packets);
    // The second pass reads the same text into a buffer of the counted size. Its return code is
    // not tested, as the first pass already accepted the text.
    celpkit_loss_pattern_parse(text.data(), text.size(), pattern.data(), pattern.size(), &packets, &bad);
    Array<uint8_t> out(static_cast<py::ssize_t>(count));
    // Each packet's flag is spread over its vectors: "01" with 2.5 ms packets gives four 0s, four
    // 1s, then four 0s again until count is reached.
    if (count > 0) celpkit_loss_pattern_expand(pattern.data(), packets, vectors, 0, count, out.mutable_data());
    return out;
}

// ---------------------------------------------------------------------------
// Scorer

// The WSNR of a codeword stream against its signal, vector by vector. The
// sum of the vectors' dB values is kept here in the library's order, so that
// the mean is also available at full precision (the library gives it
// rounded to single precision, as wsnrmeter prints it).
class ScorerCore {
public:
    // Scores as many vectors as there are both five samples and a codeword
    // for (with what earlier calls left); the rest waits. Codewords are
    // checked first: an illegal one raises and changes nothing.
    py::object score(const Array<int16_t>& samples, const Array<uint16_t>& codewords, bool perVector) {
        const size_t ns = static_cast<size_t>(samples.size()), nc = static_cast<size_t>(codewords.size());
        const int16_t* s = samples.data();
        const uint16_t* c = codewords.data();
        size_t bad;
        {
            py::gil_scoped_release release;
            // The argument is scanned without the lock, as it does not involve the object's state.
            bad = firstIllegal(c, nc);
        }
        // Raised before either queue grows, so the samples of the call are not taken in either and
        // the call can be repeated with corrected codewords.
        if (bad < nc) raiseIllegal(bad, c[bad]);
        std::vector<celpkit_vector_score> scores;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex_);
            // Both queues are filled under the same lock, so two threads cannot pair the samples
            // of one call with the codewords of the other.
            samples_.insert(samples_.end(), s, s + ns);
            codewords_.insert(codewords_.end(), c, c + nc);
            // A null pointer tells scoreWaiting to keep only the totals, which saves a record for
            // each vector.
            scoreWaiting(perVector ? &scores : nullptr);
        }
        // The arrays are made here, with the GIL held again. Both branches are wrapped as
        // py::object because the conditional needs one type.
        return perVector ? py::object(scoreArrays(scores)) : py::object(py::none());
    }
    py::dict result() {
        std::lock_guard<std::mutex> lock(mutex_);
        celpkit_wsnr_result r{};
        EncoderCore::check(celpkit_scorer_result(scorer_.handle(), &r));
        // With no counted vector the mean is given as 0.0 and not as 0 / 0; the count beside it
        // tells this case from a true mean of zero.
        const double mean = counted_ > 0 ? dbSum_ / static_cast<double>(counted_) : 0.0;
        return py::dict("vectors"_a = r.vectors, "counted"_a = r.counted, "wsnr"_a = mean,
                        "wsnr_single"_a = static_cast<double>(r.wsnr_db));
    }
    std::pair<size_t, size_t> waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Samples first, then codewords. After a call to score, either fewer than five samples or
        // no codewords are left, since complete pairs are used up.
        return {samples_.size(), codewords_.size()};
    }
    py::tuple state() {
        std::lock_guard<std::mutex> lock(mutex_);
        // The tuple has the order of restore's parameters: record, samples, codewords, sum and
        // count. All are taken under one lock so that they agree with each other.
        const auto record = scorer_.save();
        return py::make_tuple(py::bytes(reinterpret_cast<const char*>(record.data()), record.size()),
                              toArray(samples_), toArray(codewords_), dbSum_, counted_);
    }
    void restore(const py::bytes& record, const Array<int16_t>& samples, const Array<uint16_t>& codewords,
                 double dbSum, uint64_t counted) {
        const std::string bytes = record;
        EncoderCore::checkRecord(bytes, celpkit_scorer_size(), Scorer().save());
        // Waiting codewords are later scored without another check, so they must meet the limit
        // that score applies to new ones.
        if (firstIllegal(codewords.data(), codewords.size()) < static_cast<size_t>(codewords.size()))
            throw py::value_error("not a saved scorer state");
        std::lock_guard<std::mutex> lock(mutex_);
        scorer_.restore(bytes);
        samples_.assign(samples.data(), samples.data() + samples.size());
        codewords_.assign(codewords.data(), codewords.data() + codewords.size());
        // The sum and count must go with the record; otherwise the mean formed here would cover
        // other vectors than the library's own result.
        dbSum_ = dbSum;
        counted_ = counted;
    }

private:
    // Expects the caller to hold mutex_. It touches no Python object, and score runs it without
    // the GIL.
    void scoreWaiting(std::vector<celpkit_vector_score>* scores) {
        // 12 samples and 5 codewords give 2 vectors; 2 samples and 3 codewords go on waiting.
        const size_t count = std::min(samples_.size() / kVector, codewords_.size());
        if (scores != nullptr) scores->reserve(count);
        for (size_t k = 0; k < count; ++k) {
            celpkit_vector_score score{};
            const int code = celpkit_scorer_score_vector(scorer_.handle(), &samples_[k * kVector], codewords_[k], &score);
            EncoderCore::check(code);
            // A vector that is not counted still uses up its samples and codeword and still
            // appears in the list, but does not enter the mean.
            if (score.counted) {
                dbSum_ += score.snr_db;
                ++counted_;
            }
            if (scores != nullptr) scores->push_back(score);
        }
        // Removed once after the loop, so the indices above stay valid and the remaining entries
        // are moved a single time.
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count * kVector));
        codewords_.erase(codewords_.begin(), codewords_.begin() + static_cast<std::ptrdiff_t>(count));
    }
    // Spreads the records over four arrays of equal length, where index k is the same vector in
    // each. It creates Python objects and so needs the GIL.
    static py::dict scoreArrays(const std::vector<celpkit_vector_score>& scores) {
        const auto n = static_cast<py::ssize_t>(scores.size());
        Array<double> snr(n), level(n), error(n);
        Array<bool> counted(n);
        for (py::ssize_t k = 0; k < n; ++k) {
            snr.mutable_data()[k] = scores[k].snr_db;
            level.mutable_data()[k] = scores[k].level;
            error.mutable_data()[k] = scores[k].error;
            counted.mutable_data()[k] = scores[k].counted != 0;
        }
        return py::dict("vector_snr"_a = snr, "vector_level"_a = level, "vector_error"_a = error,
                        "vector_counted"_a = counted);
    }

    Scorer scorer_;
    std::vector<int16_t> samples_;
    std::vector<uint16_t> codewords_;
    // Sum of snr_db over the counted_ vectors since the start of the stream; result divides one by
    // the other.
    double dbSum_ = 0.0;
    uint64_t counted_ = 0;
    // Guards the scorer record, both queues, the sum and the count, which must change together.
    std::mutex mutex_;
};

// ---------------------------------------------------------------------------
// Comparisons

py::dict compareSignals(const Array<int16_t>& reference, const Array<int16_t>& test, bool perBlock) {
    const size_t nr = static_cast<size_t>(reference.size()), nt = static_cast<size_t>(test.size());
    // The shorter signal decides, and a last partial block is left out. Inputs shorter than one
    // block give zero blocks, and the loop below does not run.
    const size_t blocks = std::min(nr, nt) / CELPKIT_BLOCK_SIZE;
    const int16_t* r = reference.data();
    const int16_t* t = test.data();
    // Left empty unless asked for; the loop below writes to them under the same condition.
    std::vector<double> snr(perBlock ? blocks : 0);
    std::vector<uint8_t> active(perBlock ? blocks : 0);
    celpkit_signal_comparison_result result{};
    {
        py::gil_scoped_release release;
        // Belongs to this call alone, so it needs no lock.
        celpkit::SignalComparison comparison;
        for (size_t b = 0; b < blocks; ++b) {
            double s = 0;
            int a = 0;
            EncoderCore::check(celpkit_signal_comparison_add_block(comparison.handle(), r + b * CELPKIT_BLOCK_SIZE,
                                                                   t + b * CELPKIT_BLOCK_SIZE, &s, &a));
            // s and a are this block's figures, whereas the comparison object gathers the totals
            // for the whole signal.
            if (perBlock) {
                snr[b] = s;
                active[b] = a != 0;
            }
        }
        result = comparison.result();
    }
    // Indexed with the library's status value, so the order of the names must follow that
    // enumeration.
    static const char* const kStatus[] = {"differ", "identical", "zero_reference"};
    // Entry j names the segment length of min_snr[j], halving from one entry to the next. The
    // loops below need an entry for each of the CELPKIT_SEGMENT_LENGTHS values.
    static const char* const kLengths[] = {"256", "128", "64", "32", "16", "8", "4"};
    // The global SNR is a figure in dB only when the signals differ. For identical signals or a
    // zero reference Python gets None, and the status tells which it was.
    py::dict d("status"_a = kStatus[result.status], "seg256"_a = result.seg_snr,
               "glob"_a = result.status == CELPKIT_SIGNALS_DIFFER ? py::object(py::float_(result.global_snr))
                                                                   : py::object(py::none()));
    for (int j = 0; j < CELPKIT_SEGMENT_LENGTHS; ++j) d[py::str(std::string("min") + kLengths[j])] = result.min_snr[j];
    for (int j = 0; j < CELPKIT_SEGMENT_LENGTHS; ++j)
        d[py::str(std::string("min") + kLengths[j] + "_segment")] = result.min_snr_block[j];
    d["active_segments"] = result.active_blocks;
    d["total_segments"] = result.total_blocks;
    // The full input lengths, not the part compared, so that the caller can see an unmatched tail.
    d["reference_samples"] = nr;
    d["test_samples"] = nt;
    if (perBlock) {
        d["block_snr"] = toArray(snr);
        Array<bool> a(static_cast<py::ssize_t>(blocks));
        // The flags were collected as plain bytes without the GIL and become NumPy bools here,
        // where it is held.
        for (size_t b = 0; b < blocks; ++b) a.mutable_data()[b] = active[b] != 0;
        d["block_active"] = a;
    }
    return d;
}

py::dict compareCodewords(const Array<uint16_t>& reference, const Array<uint16_t>& test) {
    const size_t nr = static_cast<size_t>(reference.size()), nt = static_cast<size_t>(test.size());
    celpkit_codeword_comparison_result r{};
    {
        py::gil_scoped_release release;
        celpkit::CodewordComparison comparison;
        // The two arrays are passed with their own lengths, and both lengths are returned below
        // beside the number compared.
        comparison.add({reference.data(), nr}, {test.data(), nt});
        r = comparison.result();
    }
    // A first difference of 0 means there was none and becomes None, so it cannot be mistaken for
    // an index. Positions count from 1: for (5, 6) against (5, 7) it is 2.
    return py::dict("compared"_a = r.compared, "different"_a = r.different,
                    "first_difference"_a = r.first_difference == 0 ? py::object(py::none())
                                                                   : py::object(py::int_(r.first_difference)),
                    "reference_codewords"_a = nr, "test_codewords"_a = nt);
}

// ---------------------------------------------------------------------------
// Files, resampling, packing

py::tuple readAudio(const std::string& path, bool raw) {
    celpkit::python::CodecSamples in;
    {
        // File reading and conversion need no Python object. An exception from the seam passes
        // through this scope, which takes the GIL back before pybind11 translates it.
        py::gil_scoped_release release;
        in = celpkit::python::readAudio(path, raw);
    }
    return py::make_tuple(toArray(in.samples), inputInfo(in));
}

Array<double> resample(const Array<double>& samples, double fromRate, double toRate) {
    std::vector<double> out;
    {
        py::gil_scoped_release release;
        // Samples stay doubles in their own scale, with no rounding to 16 bits. An
        // std::invalid_argument thrown for the rates reaches Python as a ValueError.
        out = celpkit::python::resampleMono(samples.data(), static_cast<size_t>(samples.size()), fromRate, toRate);
    }
    return toArray(out);
}

py::bytes pack(const Array<uint16_t>& codewords, bool lsb) {
    const size_t n = static_cast<size_t>(codewords.size());
    // Checked here although the seam refuses such values as well, so that Python gets
    // IllegalCodewordError with the position counted from 0.
    const size_t bad = firstIllegal(codewords.data(), n);
    if (bad < n) raiseIllegal(bad, codewords.data()[bad]);
    std::vector<uint8_t> out;
    {
        py::gil_scoped_release release;
        out = celpkit::python::packCodewords(codewords.data(), n, lsb);
    }
    // Returned as bytes, ready to be written to a file; the constructor copies, so the vector may
    // go.
    return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
}

Array<uint16_t> unpack(const Array<uint8_t>& data, bool lsb) {
    std::vector<uint16_t> out;
    {
        py::gil_scoped_release release;
        // Any octets are accepted, since ten bits cannot exceed 1023. The flag must be the one
        // used for packing, as the data does not tell its bit order.
        out = celpkit::python::unpackCodewords(data.data(), static_cast<size_t>(data.size()), lsb);
    }
    return toArray(out);
}

}  // namespace

// Binds the functions and stream classes above. The strings are the names Python calls and the
// keywords it may use, so changing one means changing its callers too.
PYBIND11_MODULE(_celpkit, m) {
    m.doc() = "celpkit's codec library and audio layer (use the package celpkit, not this module)";
    m.def("version", &celpkit_version);
    // Gives the byte sizes that restore demands of a saved record, except for the other parts of
    // an encoder or scorer state.
    m.def("record_sizes", [] {
        return py::dict("decoder"_a = celpkit_decoder_size(), "encoder"_a = celpkit_encoder_size(),
                        "scorer"_a = celpkit_scorer_size());
    });
    // Two names for the two sample types, so the caller chooses the conversion and overload
    // resolution does not: int16 is taken as file units, double is scaled by 32768.
    m.def("to_codec_input_int16", &toCodecInput<int16_t>, "frames"_a, "rate"_a);
    m.def("to_codec_input_float", &toCodecInput<double>, "frames"_a, "rate"_a);
    m.def("encode", &encodeAll, "samples"_a);
    m.def("decode", &decodeAll, "codewords"_a, "postfilter"_a);
    m.def("encode_many", &encodeMany, "signals"_a);
    m.def("decode_many", &decodeMany, "streams"_a, "postfilter"_a);
    m.def("wsnr_many", &scoreMany, "signals"_a, "codewords"_a);
    m.def("batch_isa", &celpkit_batch_isa);
    m.def("decode_lost", &decodeLostAll, "codewords"_a, "lost"_a, "postfilter"_a);
    m.def("loss_mask", &lossMask, "count"_a, "rate"_a, "burst"_a, "seed"_a, "packet_ms"_a);
    m.def("loss_pattern", &lossPattern, "text"_a, "count"_a, "packet_ms"_a);
    m.def("compare", &compareSignals, "reference"_a, "test"_a, "per_block"_a);
    m.def("cwcompare", &compareCodewords, "reference"_a, "test"_a);
    m.def("read_audio", &readAudio, "path"_a, "raw"_a);
    m.def("resample", &resample, "samples"_a, "rate_from"_a, "rate_to"_a);
    m.def("pack", &pack, "codewords"_a, "lsb"_a);
    m.def("unpack", &unpack, "data"_a, "lsb"_a);

    // The methods of the three classes are bound without argument names, so Python must pass their
    // arguments by position.
    py::class_<EncoderCore>(m, "EncoderCore")
        .def(py::init<>())
        .def("encode", &EncoderCore::encode)
        .def("flush", &EncoderCore::flush)
        .def_property_readonly("vectors", &EncoderCore::vectors)
        .def_property_readonly("pending", &EncoderCore::pending)
        .def("state", &EncoderCore::state)
        .def("restore", &EncoderCore::restore);
    // The constructor's flag has no default here, so Python has to state the postfilter choice for
    // each stream.
    py::class_<DecoderCore>(m, "DecoderCore")
        .def(py::init<bool>())
        .def("decode", &DecoderCore::decode)
        .def("decode_lost", &DecoderCore::decodeLost)
        .def_property_readonly("postfilter", &DecoderCore::postfilter)
        .def_property_readonly("vectors", &DecoderCore::vectors)
        .def("state", &DecoderCore::state)
        .def("restore", &DecoderCore::restore);
    // score takes its per-vector flag as the third argument and returns None without it; the
    // totals are fetched through result.
    py::class_<ScorerCore>(m, "ScorerCore")
        .def(py::init<>())
        .def("score", &ScorerCore::score)
        .def("result", &ScorerCore::result)
        .def_property_readonly("waiting", &ScorerCore::waiting)
        .def("state", &ScorerCore::state)
        .def("restore", &ScorerCore::restore);
}
