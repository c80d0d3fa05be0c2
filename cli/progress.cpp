// A progress bar on standard error, for a person watching a terminal: drawn
// at most ten times a second, cleared at the end, never in the data.
#include <unistd.h>

#include <cstdio>

#include "cli.h"

namespace celpkit::cli {

// Keeps a one-line bar on standard error and lets ordinary messages share that line. Threads add
// to an atomic count and may then redraw; a mutex guards the label, the time of the last draw and
// the flag that a bar is on screen, which tells message and finish whether there is something to
// erase.
bool progressWanted(bool quiet) { return !quiet && ::isatty(STDERR_FILENO) == 1; }

Progress::Progress(bool enabled, std::string label, uint64_t total)
    : enabled_(enabled), label_(std::move(label)), total_(total) {}

Progress::~Progress() { finish(); }

void Progress::setTotal(uint64_t total) { total_.store(total); }

void Progress::restart(std::string label, uint64_t total) {
    {
        // The inner scope releases the mutex before draw, which tries to take it itself.
        std::lock_guard lock(mutex_);
        label_ = std::move(label);
        total_.store(total);
        done_.store(0);
    }
    if (enabled_) draw(true);
}

void Progress::add(uint64_t done) {
    done_.fetch_add(done);
    if (enabled_) draw(false);
}

void Progress::draw(bool force) {
    // A thread that finds the mutex taken skips the drawing instead of waiting; its count is
    // already added, so a later draw shows it.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && shown_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    const uint64_t total = total_.load();
    const uint64_t done = std::min(done_.load(), total);
    const int width = 30;
    // Cut to whole cells: 45 of 60 fills 22 of 30 and prints 75%.
    const int filled = total == 0 ? 0 : static_cast<int>(static_cast<double>(done) / total * width);
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[width] = '\0';
    std::fprintf(stderr, "\r\033[K%s [%s] %3d%%", label_.c_str(), bar,
                 total == 0 ? 0 : static_cast<int>(100.0 * static_cast<double>(done) / total));
    std::fflush(stderr);
    shown_ = true;
}

void Progress::message(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (shown_) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    // Lets the next add redraw at once, without the 100 ms wait.
    shown_ = false;
}

void Progress::finish() {
    std::lock_guard lock(mutex_);
    if (shown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    shown_ = false;
}

}  // namespace celpkit::cli
