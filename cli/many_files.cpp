// Many files on many threads: each thread takes the next file, codes it with
// its own stream and reports one summary line.
#include <thread>

#include "cli.h"

namespace celpkit::cli {

// Runs independent jobs, known only by their index, on a small pool of threads and counts the ones
// that failed. Threads draw indices from one shared atomic counter, so a slow job holds up only
// its own thread, and job lines, errors and progress all go through one Progress object. The
// helpers give a default thread count and build an output path from an input name.
unsigned defaultThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

std::string derivedOutputName(const std::string& outDir, const std::string& input, const char* extension) {
    const auto slash = input.find_last_of('/');
    std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
    const auto dot = base.find_last_of('.');
    // With dot > 0 a name whose only dot comes first stays whole: .raw is kept, while a.b.raw
    // becomes a.b.
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    std::string dir = outDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/" + base + extension;
}

size_t runManyFiles(size_t count, unsigned threads, Progress& progress,
                    const std::function<std::string(size_t)>& job) {
    std::atomic<size_t> next{0};
    std::atomic<size_t> failed{0};
    auto worker = [&] {
        for (;;) {
            const size_t i = next.fetch_add(1);
            if (i >= count) return;
            try {
                const std::string line = job(i);
                if (!line.empty()) progress.message(line);
            } catch (const Failure& e) {
                progress.message(std::string("celpkit: ") + e.what());
                ++failed;
            } catch (const std::exception& e) {
                progress.message(std::string("celpkit: ") + e.what());
                ++failed;
            }
            progress.add(1);
        }
    };
    const unsigned n = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(count)));
    std::vector<std::thread> pool;
    // The calling thread works too, so only n - 1 threads are started.
    for (unsigned t = 1; t < n; ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
    progress.finish();
    return failed.load();
}

}  // namespace celpkit::cli
