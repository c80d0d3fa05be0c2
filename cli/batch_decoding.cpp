// Many codeword files decoded in batches: each thread owns one batch decoder
// of the library (CELPKIT_BATCH_LANES streams side by side in the vector
// registers) and keeps its lanes filled with files from a shared list; a
// file that ends, or stops at an illegal codeword, leaves its lane to the
// next. Each stream's samples are bit for bit those of decoding it alone.
#include <array>
#include <thread>
#include <memory>
#include <mutex>

#include "cli.h"

namespace celpkit::cli {

namespace {

// Decodes a list of codeword files on several threads, each advancing a set of lanes together. A
// worker draws file indices from a shared atomic counter, prepares a lane (output, codewords,
// sample buffer, attached stream), then decodes one step of its busy lanes per round. Lanes that
// end or stop are detached, finished or reported, and refilled in the next round. A failure of one
// file is counted and the work goes on; a failure of the batch decoder ends its worker and is
// thrown again after the threads have joined.
constexpr size_t kCodewordsPerStep = 4000;  // per lane and call: 2.5 s of speech

// Lets unique_ptr release the C object, also when an exception leaves the worker.
struct BatchCloser {
    void operator()(celpkit_batch* b) const { celpkit_batch_destroy(b); }
};
struct DecoderCloser {
    void operator()(celpkit_decoder* d) const { celpkit_decoder_destroy(d); }
};

struct Lane {
    bool busy = false;
    size_t file = 0;
    std::vector<uint16_t> codewords;
    std::vector<int16_t> samples;
    // Codewords decoded in completed steps; it also gives the offset of the next step in both
    // buffers.
    size_t done = 0;
    std::unique_ptr<OutputFile> out;
};

}  // namespace

size_t decodeManyInBatches(const DecodeOptions& options, const std::vector<std::string>& outputs, Progress& progress,
                           unsigned threads) {
    const std::vector<std::string>& files = options.common.files;
    const size_t count = files.size();
    // No more threads than files, and at least one even when `threads` or the list is empty.
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(count)));
    // Lanes a thread fills at most: the files spread over the threads, up to a full batch.
    const size_t lanesPerThread =
        std::min<size_t>(CELPKIT_BATCH_LANES, std::max<size_t>(1, (count + threads - 1) / threads));
    const int postfilter = options.postfilter ? CELPKIT_POSTFILTER_ON : CELPKIT_POSTFILTER_OFF;
    const CodewordReading how{parseCodewordFormat(options.format), parseBitOrder(options.bitOrder), true};
    std::atomic<size_t> next{0};
    std::atomic<size_t> failed{0};

    // A failed file also advances the bar, so that the bar still reaches the number of files.
    auto fail = [&](const std::string& message) {
        progress.message("celpkit: " + message);
        ++failed;
        progress.add(1);
    };
    // Progress is counted last: if finishing throws, the caller's handler calls fail(), and the
    // file is counted once. lane.file must be set before this is called.
    auto finish = [&](Lane& lane) {
        Progress quiet(false, "", 0);
        const std::string line = finishDecodedFile(files[lane.file], *lane.out, lane.codewords.size(),
                                                   std::move(lane.samples), options, quiet, true);
        if (!options.common.quiet) progress.message(line);
        progress.add(1);
    };

    auto worker = [&] {
        std::unique_ptr<celpkit_batch, BatchCloser> batch(celpkit_batch_create());
        // One decoder record per thread serves its lanes in turn: it is set up afresh before each
        // attach and handed over again at detach.
        std::unique_ptr<celpkit_decoder, DecoderCloser> decoder(celpkit_decoder_create(postfilter));
        if (!batch || !decoder) throw Failure("out of memory for the batch decoder");
        std::array<Lane, CELPKIT_BATCH_LANES> lanes;
        bool listEmpty = false;
        for (;;) {
            // Fill the empty lanes with the next files.
            size_t busy = 0;
            for (const Lane& lane : lanes) busy += lane.busy ? 1 : 0;
            for (int l = 0; l < CELPKIT_BATCH_LANES && busy < lanesPerThread && !listEmpty; ++l) {
                Lane& lane = lanes[static_cast<size_t>(l)];
                if (lane.busy) continue;
                // Keeps drawing files until one occupies this lane or the list runs out, so a file
                // that fails to open does not leave the lane idle for a step.
                for (;;) {
                    // The counter gives an index to one thread only. It may run past `count`,
                    // which the next test takes as the end of the list.
                    const size_t i = next.fetch_add(1);
                    if (i >= count) {
                        listEmpty = true;
                        break;
                    }
                    try {
                        // The check comes before the output is opened, and the output is opened
                        // before the codewords are read, so an unusable target fails early.
                        refuseSameFile(outputs[i], {files[i]});
                        lane.out = std::make_unique<OutputFile>(outputs[i]);
                        lane.codewords = readCodewords(files[i], how);
                        if (lane.codewords.empty()) throw Failure(quoted(files[i]) + ": no codewords to decode");
                        if (options.wholeBlocks)
                            lane.codewords.resize(lane.codewords.size() / CELPKIT_BLOCK_SIZE * CELPKIT_BLOCK_SIZE);
                        lane.file = i;
                        lane.done = 0;
                        // Sized for the whole stream at once, so the steps can write at their
                        // offsets without moving the buffer.
                        lane.samples.assign(lane.codewords.size() * CELPKIT_VECTOR_SIZE, 0);
                        if (lane.codewords.empty()) {  // --whole-blocks and less than a block
                            finish(lane);
                            lane.out.reset();
                            continue;
                        }
                        celpkit_decoder_init(decoder.get(), postfilter);
                        if (celpkit_batch_attach(batch.get(), l, decoder.get()) != CELPKIT_OK)
                            throw Failure("batch decoder: cannot attach a stream");
                        lane.busy = true;
                        ++busy;
                        break;
                    } catch (const std::exception& e) {
                        lane.out.reset();
                        fail(e.what());
                    }
                }
            }
            // The filling above stops with no busy lane only when the list is exhausted, so
            // nothing is left for this thread.
            if (busy == 0) return;

            // One step of every busy lane, side by side.
            const uint16_t* codewords[CELPKIT_BATCH_LANES] = {};
            // Idle lanes keep a count of zero and null pointers in this step.
            size_t counts[CELPKIT_BATCH_LANES] = {};
            int16_t* samples[CELPKIT_BATCH_LANES] = {};
            size_t decoded[CELPKIT_BATCH_LANES] = {};
            int status[CELPKIT_BATCH_LANES] = {};
            for (size_t l = 0; l < lanes.size(); ++l) {
                Lane& lane = lanes[l];
                if (!lane.busy) continue;
                // The last step takes what remains: 9000 codewords go as 4000, 4000 and 1000.
                counts[l] = std::min(kCodewordsPerStep, lane.codewords.size() - lane.done);
                codewords[l] = lane.codewords.data() + lane.done;
                samples[l] = lane.samples.data() + lane.done * CELPKIT_VECTOR_SIZE;
            }
            const int code = celpkit_batch_decode(batch.get(), codewords, counts, samples, decoded, status);
            // An illegal codeword concerns single lanes, told apart by `status` below; another
            // error code ends the worker.
            if (code != CELPKIT_OK && code != CELPKIT_ERR_ILLEGAL_CODEWORD)
                throw Failure(std::string("batch decoder: ") + celpkit_strerror(code));

            for (size_t l = 0; l < lanes.size(); ++l) {
                Lane& lane = lanes[l];
                if (!lane.busy) continue;
                const bool stopped = status[l] == CELPKIT_ERR_ILLEGAL_CODEWORD;
                // A stopped lane keeps its old count, because the message adds the position within
                // the step: 4000 done and 12 decoded name codeword 4013.
                if (!stopped) lane.done += counts[l];
                if (!stopped && lane.done < lane.codewords.size()) continue;
                celpkit_batch_detach(batch.get(), static_cast<int>(l), decoder.get());
                // The lane is given up before finishing is tried, so it is free for the next file
                // whether that works or throws.
                lane.busy = false;
                try {
                    if (stopped)
                        throw Failure(quoted(files[lane.file]) + ": codeword " +
                                      std::to_string(lane.done + decoded[l] + 1) + " (counted from 1) is outside 0..1023");
                    finish(lane);
                } catch (const std::exception& e) {
                    fail(e.what());
                }
                // An output not committed by now is dropped here, and its target stays as it was.
                lane.out.reset();
                lane.codewords = {};
                lane.samples = {};
            }
        }
    };

    std::vector<std::thread> pool;
    std::atomic<bool> broken{false};
    std::string brokenMessage;
    std::mutex brokenMutex;
    // An exception leaving a thread's function would end the program, so it is kept as text and
    // thrown again after the join.
    auto guarded = [&] {
        try {
            worker();
        } catch (const std::exception& e) {
            std::lock_guard lock(brokenMutex);
            broken = true;
            brokenMessage = e.what();
        }
    };
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(guarded);
    // The calling thread is a worker too, hence the pool starts counting at 1.
    guarded();
    for (auto& t : pool) t.join();
    progress.finish();
    // All threads have joined, so the message can be read without the lock.
    if (broken) throw Failure(brokenMessage);
    return failed.load();
}

}  // namespace celpkit::cli
