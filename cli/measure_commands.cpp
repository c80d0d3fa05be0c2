// celpkit rate, compare and cwcompare: the figures of wsnrmeter, sigcompare
// and cwcompare through the library's scorer and comparisons.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "cli.h"

namespace celpkit::cli {

namespace {

// Carries out three measuring commands: each reads its two inputs, limits them to the length they
// share, hands that part to a library scorer or comparison and prints a report. Several rate pairs
// take another path: they are split into groups, threads claim groups through an atomic counter,
// one library call scores a group, and finished groups are written in order under a mutex. A
// pair's failure is thrown when it is the only pair, but becomes a line on standard error and exit
// status 1 among many.
template <typename T>
void toWholeBlocks(std::vector<T>& values) {
    // The integer division rounds down, so a trailing partial block is dropped and an input
    // shorter than one block becomes empty.
    values.resize(values.size() / CELPKIT_BLOCK_SIZE * CELPKIT_BLOCK_SIZE);
}

int print(const std::string& report) {
    // The flush makes a write error that buffering would hide, such as a full disk, surface here
    // as a Failure.
    if (std::fputs(report.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
        throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));
    return 0;
}

}  // namespace

namespace {

// The vectors of one pair as rating takes them.
struct RateInput {
    std::vector<int16_t> samples;
    std::vector<uint16_t> codewords;
    // Vectors that both inputs can supply; scoring reads no further, whichever input is longer.
    size_t count = 0;
};

RateInput readRateInput(const MeasureOptions& options, const std::string& signalName, const std::string& codewordName) {
    RateInput in;
    in.samples = readSignal(signalName, parseAudioType(options.type)).samples;
    CodewordReading how{parseCodewordFormat(options.format), parseBitOrder(options.bitOrder), false};
    in.codewords = readCodewords(codewordName, how);
    // Each list is cut by its own length, and this must come before count is derived from them.
    if (options.wholeBlocks) {
        toWholeBlocks(in.samples);
        toWholeBlocks(in.codewords);
    }
    // Samples short of a full vector do not count. For vectors of five samples, 1003 samples and
    // 210 codewords give min(200, 210) = 200.
    in.count = std::min(in.samples.size() / CELPKIT_VECTOR_SIZE, in.codewords.size());
    return in;
}

std::string illegalCodeword(const std::string& codewordName, const RateInput& in, size_t scored) {
    // scored is the zero-based index of the offending codeword, hence the + 1; the signed cast
    // shows a value such as 65535 as -1.
    return quoted(codewordName) + ": codeword " + std::to_string(scored + 1) + " (counted from 1) is " +
           std::to_string(static_cast<int16_t>(in.codewords[scored])) + ", outside 0..1023";
}

// What rating a group of pairs gives, in the pairs' order: reports for
// standard output, messages for standard error.
struct GroupOutcome {
    std::vector<std::pair<bool, std::string>> lines;  // (to standard error, text)
    bool failed = false;
    // Set under the mutex of rateMany once the outcome is stored; writing stops at the first group
    // that lacks it.
    bool done = false;
};

// Pairs [first, first + n) read and rated side by side (celpkit_score_streams).
void rateGroup(const MeasureOptions& options, const std::vector<std::string>& names, size_t first, size_t n,
               GroupOutcome& out) {
    // Sized once and not grown afterwards, because the pointer arrays below point into these
    // vectors until scoring is over.
    std::vector<RateInput> inputs(n);
    std::vector<bool> read(n, false);
    std::vector<const int16_t*> samples(n, nullptr);
    std::vector<const uint16_t*> codewords(n, nullptr);
    std::vector<size_t> counts(n, 0), scored(n, 0);
    std::vector<int> codes(n, CELPKIT_OK);
    std::vector<celpkit_wsnr_result> results(n);
    for (size_t i = 0; i < n; ++i) {
        try {
            // Names alternate between signal and codeword file, so pair 3 is names[6] and
            // names[7].
            inputs[i] = readRateInput(options, names[2 * (first + i)], names[2 * (first + i) + 1]);
            read[i] = true;
        } catch (const Failure& e) {
            // An unreadable pair keeps its slot, so indices still match, and its default count of
            // 0 gives the scorer nothing to read there.
            out.lines.emplace_back(true, e.what());
            out.failed = true;
        }
        samples[i] = inputs[i].samples.data();
        codewords[i] = inputs[i].codewords.data();
        counts[i] = inputs[i].count;
    }
    const int code = celpkit_score_streams(n, samples.data(), codewords.data(), counts.data(), results.data(), nullptr,
                                           scored.data(), codes.data());
    // An illegal codeword concerns single pairs and is looked up in codes[i] below. Another error
    // concerns the whole call, so the throw gives up the group and rateMany records it.
    if (code != CELPKIT_OK && code != CELPKIT_ERR_ILLEGAL_CODEWORD)
        throw Failure(std::string("scorer: ") + celpkit_strerror(code));
    for (size_t i = 0; i < n; ++i) {
        if (!read[i]) continue;
        const std::string& signalName = names[2 * (first + i)];
        const std::string& codewordName = names[2 * (first + i) + 1];
        if (codes[i] != CELPKIT_OK) {
            out.lines.emplace_back(true, illegalCodeword(codewordName, inputs[i], scored[i]));
            out.failed = true;
            continue;
        }
        out.lines.emplace_back(false, rateReportOfPair(results[i], signalName, codewordName, options.json));
    }
}

// Several pairs: groups of up to a batch's worth read and rated side by side
// (celpkit_score_streams), the groups spread over the threads; the reports
// come out in the pairs' order as the groups end. A pair that cannot be read
// or has an illegal codeword is reported on standard error and the others go
// on; exit status 1 if any failed.
int rateMany(const MeasureOptions& options) {
    std::vector<std::string> names{options.first, options.second};
    names.insert(names.end(), options.more.begin(), options.more.end());
    if (names.size() % 2 != 0)
        throw UsageError("signals and codeword files go in pairs: " + quoted(names.back()) + " has no codeword file");
    // Signals and codeword files are counted together, so one pair cannot take both from standard
    // input either.
    if (std::count(names.begin(), names.end(), std::string("-")) > 1)
        throw UsageError("standard input (\"-\") can be read only once");
    const size_t pairs = names.size() / 2;
    unsigned threads = options.jobs == 0 ? defaultThreads() : options.jobs;
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(pairs)));
    // Pairs a group takes: the pairs spread over the threads, up to a batch.
    const size_t perGroup =
        std::min<size_t>(CELPKIT_BATCH_LANES, std::max<size_t>(1, (pairs + threads - 1) / threads));
    // Rounded up, so the last group may be short. If a batch has 16 lanes, 100 pairs on 4 threads
    // give perGroup min(16, 25) = 16 and 7 groups, the last with 4 pairs.
    const size_t groups = (pairs + perGroup - 1) / perGroup;
    std::vector<GroupOutcome> outcomes(groups);
    std::mutex lock;
    // The first group not yet written; like outcomes and the two write-error variables, the
    // workers touch it only while holding the lock.
    size_t nextToWrite = 0;
    bool writeFailed = false;
    std::string writeError;
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (;;) {
            const size_t g = next.fetch_add(1);
            if (g >= groups) return;
            GroupOutcome outcome;
            try {
                rateGroup(options, names, g * perGroup, std::min(perGroup, pairs - g * perGroup), outcome);
            } catch (const std::exception& e) {
                outcome.lines.emplace_back(true, e.what());
                outcome.failed = true;
            }
            std::lock_guard<std::mutex> guard(lock);
            outcomes[g] = std::move(outcome);
            outcomes[g].done = true;
            // Whichever worker closes the gap also writes the groups waiting behind it: if groups
            // 1 and 2 end before 0, the thread that ends 0 writes all three.
            for (; nextToWrite < groups && outcomes[nextToWrite].done; ++nextToWrite) {
                for (const auto& [toError, text] : outcomes[nextToWrite].lines) {
                    if (toError) {
                        std::fprintf(stderr, "celpkit rate: %s\n", text.c_str());
                    } else if (!writeFailed) {
                        // An exception leaving a worker thread would terminate the program, so the
                        // error is kept and thrown after the joins. Further reports are then
                        // skipped, but messages to standard error still go out.
                        try {
                            print(text);
                        } catch (const Failure& e) {
                            writeFailed = true;
                            writeError = e.what();
                        }
                    }
                }
                // Written text is released at once; only the failed flag is needed later, for the
                // exit status.
                outcomes[nextToWrite].lines.clear();
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
    // A failed write takes precedence over the exit status 1 of failed pairs.
    if (writeFailed) throw Failure(writeError);
    for (const GroupOutcome& o : outcomes)
        if (o.failed) return 1;
    return 0;
}

}  // namespace

int runRate(const MeasureOptions& options) {
    if (!options.more.empty()) return rateMany(options);
    audio::CodecInput signal = readSignal(options.first, parseAudioType(options.type));
    CodewordReading how{parseCodewordFormat(options.format), parseBitOrder(options.bitOrder), false};
    std::vector<uint16_t> codewords = readCodewords(options.second, how);
    if (options.wholeBlocks) {
        toWholeBlocks(signal.samples);
        toWholeBlocks(codewords);
    }
    const size_t count = std::min(signal.samples.size() / CELPKIT_VECTOR_SIZE, codewords.size());
    // The deleter frees the scorer on the throwing paths below as well.
    std::unique_ptr<celpkit_scorer, void (*)(celpkit_scorer*)> scorer(celpkit_scorer_create(), celpkit_scorer_destroy);
    if (!scorer) throw Failure("out of memory for the scorer");
    // Without a single whole vector nothing is scored, and the report shows the result of a fresh
    // scorer.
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
    // Only the common beginning is compared; the report still receives both full lengths, so that
    // it can tell when they differ.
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
    // Taken before the cut to whole blocks, so the report gives the lengths as read.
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
