// The loss options of `celpkit decode`: which vectors of a stream are lost,
// from a pattern file (--loss) or simulated (--loss-rate, --burst, --seed),
// in packets of --packet-ms. The library conceals the lost vectors
// (celpkit.h, "Lost vectors").
#include <cmath>
#include <cstdio>
#include <memory>

#include "cli.h"

namespace celpkit::cli {

namespace {

// Turns the loss options of a decode into one byte per codeword vector, non-zero where the vector
// is lost. A negative loss rate stands for "not given", so the rate also selects between
// simulation and pattern file. checkLossOptions rejects bad combinations up front, lossMask builds
// the mask for a stream of a given length, and lossSummary counts that mask back into packets. All
// three get the packet length from packetVectors, so mask and summary agree on where packets
// begin.
struct LossModelCloser {
    void operator()(celpkit_loss_model* m) const { celpkit_loss_model_destroy(m); }
};

// Converts the packet length to vectors. At 8000 samples a second a vector of five samples lasts
// 0.625 ms, so 10 ms gives 16 vectors and 2.5 ms gives 4.
size_t packetVectors(const DecodeOptions& options) {
    size_t vectors = 0;
    if (celpkit_packet_vectors(options.packetMs, &vectors) != CELPKIT_OK) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "--packet-ms %g is not a whole number of 5-sample vectors (2.5, 5, 10, 20, 30 ... ms)",
                      options.packetMs);
        throw UsageError(text);
    }
    return vectors;
}

}  // namespace

bool lossAsked(const DecodeOptions& options) { return !options.lossFile.empty() || options.lossRate >= 0.0; }

void checkLossOptions(const DecodeOptions& options) {
    if (!options.lossFile.empty() && options.lossRate >= 0.0)
        throw UsageError("--loss and --loss-rate exclude each other");
    if (options.lossRate < 0.0 && (options.burstGiven || options.seedGiven))
        throw UsageError("--burst and --seed go with --loss-rate");
    if (!lossAsked(options) && options.packetMsGiven) throw UsageError("--packet-ms goes with --loss or --loss-rate");
    if (!lossAsked(options)) return;
    // Called for its exception alone; the count is worked out again when a mask is built.
    packetVectors(options);
    if (options.lossRate >= 0.0) {
        // A trial model: creation fails for a rate and burst that do not fit together, for example
        // rate 0.8 with burst 3, where the limit is 3 / 4 = 0.75. It is destroyed at once, and
        // lossMask creates its own.
        celpkit_loss_model* model = celpkit_loss_model_create(options.lossRate, options.burst, options.seed, 1);
        if (model == nullptr) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "--loss-rate %g with --burst %g: the rate must be 0..1 (below 1 with bursts), the burst 0 "
                          "(independent losses) or at least 1 packet, and the rate at most burst / (burst + 1)",
                          options.lossRate, options.burst);
            throw UsageError(text);
        }
        celpkit_loss_model_destroy(model);
    }
}

std::vector<uint8_t> lossMask(const DecodeOptions& options, size_t count) {
    if (!lossAsked(options) || count == 0) return {};
    const size_t vectors = packetVectors(options);
    std::vector<uint8_t> lost(count);
    if (options.lossRate >= 0.0) {
        // A new model for each call, so every stream starts from the same seed.
        std::unique_ptr<celpkit_loss_model, LossModelCloser> model(
            celpkit_loss_model_create(options.lossRate, options.burst, options.seed, vectors));
        if (!model) throw UsageError("--loss-rate and --burst out of range");
        if (celpkit_loss_model_fill(model.get(), count, lost.data()) != CELPKIT_OK)
            throw Failure("the loss model could not fill its mask");
        return lost;
    }
    const std::vector<unsigned char> text = readAllBytes(options.lossFile);
    size_t packets = 0, bad = 0;
    const char* chars = reinterpret_cast<const char*>(text.data());
    // First pass with no output buffer: it yields the packet count that sizes the pattern, or in
    // bad the offset of the offending character.
    if (celpkit_loss_pattern_parse(chars, text.size(), nullptr, 0, &packets, &bad) != CELPKIT_OK) {
        if (bad >= text.size())
            throw Failure(quoted(options.lossFile) + ": no packets in the loss pattern (one 0 or 1 per packet)");
        size_t line = 1, column = 1;
        for (size_t i = 0; i < bad; ++i) {
            if (chars[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw Failure(quoted(options.lossFile) + ": line " + std::to_string(line) + ", column " +
                      std::to_string(column) + ": not 0, 1 or whitespace in the loss pattern");
    }
    std::vector<uint8_t> pattern(packets);
    celpkit_loss_pattern_parse(chars, text.size(), pattern.data(), pattern.size(), &packets, &bad);
    celpkit_loss_pattern_expand(pattern.data(), pattern.size(), vectors, 0, count, lost.data());
    return lost;
}

std::string lossSummary(const DecodeOptions& options, const std::vector<uint8_t>& lost) {
    const size_t vectors = packetVectors(options);
    size_t packets = 0, lostPackets = 0;
    // The first vector of a packet speaks for all of it. A shorter last packet counts too: 40
    // vectors in packets of 16 are looked at in 0, 16 and 32, so 3 packets.
    for (size_t v = 0; v < lost.size(); v += vectors) {
        ++packets;
        lostPackets += lost[v] != 0;
    }
    char text[160];
    std::snprintf(text, sizeof text, "%zu of %zu packets of %g ms lost (%.1f %%), concealed", lostPackets, packets,
                  options.packetMs, packets > 0 ? 100.0 * lostPackets / packets : 0.0);
    return text;
}

}  // namespace celpkit::cli
