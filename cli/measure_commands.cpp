// celpkit rate, compare and cwcompare: the figures of wsnrmeter, sigcompare
// and cwcompare through the library's scorer and comparisons.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli.h"

namespace celpkit::cli {

namespace {

template <typename T>
void toWholeBlocks(std::vector<T>& values) {
    values.resize(values.size() / CELPKIT_BLOCK_SIZE * CELPKIT_BLOCK_SIZE);
}

int print(const std::string& report) {
    if (std::fputs(report.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
        throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));
    return 0;
}

}  // namespace

int runRate(const MeasureOptions& options) {
    audio::CodecInput signal = readSignal(options.first, parseAudioType(options.type));
    CodewordReading how{parseCodewordFormat(options.format), parseBitOrder(options.bitOrder), false};
    std::vector<uint16_t> codewords = readCodewords(options.second, how);
    if (options.wholeBlocks) {
        toWholeBlocks(signal.samples);
        toWholeBlocks(codewords);
    }
    const size_t count = std::min(signal.samples.size() / CELPKIT_VECTOR_SIZE, codewords.size());
    std::unique_ptr<celpkit_scorer, void (*)(celpkit_scorer*)> scorer(celpkit_scorer_create(), celpkit_scorer_destroy);
    if (!scorer) throw Failure("out of memory for the scorer");
    if (count > 0) {
        size_t scored = 0;
        const int code = celpkit_scorer_score(scorer.get(), signal.samples.data(), codewords.data(), count, &scored);
        if (code == CELPKIT_ERR_ILLEGAL_CODEWORD)
            throw Failure(quoted(options.second) + ": codeword " + std::to_string(scored + 1) + " (counted from 1) is " +
                          std::to_string(static_cast<int16_t>(codewords[scored])) + ", outside 0..1023");
        if (code != CELPKIT_OK) throw Failure(std::string("scorer: ") + celpkit_strerror(code));
    }
    celpkit_wsnr_result result{};
    celpkit_scorer_result(scorer.get(), &result);
    return print(rateReport(result, options.json));
}

int runCompare(const MeasureOptions& options) {
    const AudioType type = parseAudioType(options.type);
    const audio::CodecInput reference = readSignal(options.first, type);
    const audio::CodecInput test = readSignal(options.second, type);
    const size_t common = std::min(reference.samples.size(), test.samples.size());
    std::unique_ptr<celpkit_signal_comparison, void (*)(celpkit_signal_comparison*)> comparison(
        celpkit_signal_comparison_create(), celpkit_signal_comparison_destroy);
    if (!comparison) throw Failure("out of memory for the comparison");
    if (common > 0) celpkit_signal_comparison_add(comparison.get(), reference.samples.data(), test.samples.data(), common);
    celpkit_signal_comparison_result result{};
    celpkit_signal_comparison_result_get(comparison.get(), &result);
    return print(compareReport(result, {reference.samples.size(), test.samples.size()}, options.json));
}

int runCwcompare(const MeasureOptions& options) {
    CodewordReading how{parseCodewordFormat(options.format), parseBitOrder(options.bitOrder), false};
    std::vector<uint16_t> reference = readCodewords(options.first, how);
    std::vector<uint16_t> test = readCodewords(options.second, how);
    const SignalLengths lengths{reference.size(), test.size()};
    if (options.wholeBlocks) {
        toWholeBlocks(reference);
        toWholeBlocks(test);
    }
    const size_t common = std::min(reference.size(), test.size());
    std::unique_ptr<celpkit_codeword_comparison, void (*)(celpkit_codeword_comparison*)> comparison(
        celpkit_codeword_comparison_create(), celpkit_codeword_comparison_destroy);
    if (!comparison) throw Failure("out of memory for the comparison");
    if (common > 0) celpkit_codeword_comparison_add(comparison.get(), reference.data(), test.data(), common);
    celpkit_codeword_comparison_result result{};
    celpkit_codeword_comparison_result_get(comparison.get(), &result);
    return print(cwcompareReport(result, lengths, options.json));
}

}  // namespace celpkit::cli
