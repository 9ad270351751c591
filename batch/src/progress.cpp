/*
 * Builds the batch's status line from its counters and writes it to standard error. With redraw
 * on, a background thread repaints one line in place until finish() or the destructor stops it;
 * otherwise finish() prints a single plain line. The counters are atomics read without the mutex,
 * which guards the stopping_ and finished_ flags.
 */
#include "batch/progress.h"

#include <fileio/file_io.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace batch {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

// Rounds to the nearest second, so 59.6 gives 1:00 and 3725 gives 1:02:05. Negative input becomes
// 0 first, because converting a negative double to an unsigned type is undefined.
std::string clock_text(double seconds) {
    const uint64_t whole = seconds < 0 ? 0 : static_cast<uint64_t>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(whole / 3600),
                      static_cast<unsigned long long>(whole / 60 % 60),
                      static_cast<unsigned long long>(whole % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(whole / 60),
                      static_cast<unsigned long long>(whole % 60));
    }
    return text;
}

// The whole text in one write where the kernel allows, so that a line is never split between two
// writers' bytes. A closed or full standard error is not the batch's failure.
void write_stderr(const std::string &text) {
    fileio::write_all(STDERR_FILENO,
                      {{reinterpret_cast<const uint8_t *>(text.data()), text.size()}});
}

// Returns 0 when standard error is not a terminal, which fit_to_width takes as no limit.
unsigned terminal_columns() {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace

// The rate counts only images made in this run. With 50 of 200 done, 10 of them skipped, none
// failed and 20 seconds gone, 40 were made at 2.0 images/s, and the 150 remaining give 1:15 left.
std::string progress_text(const ProgressCounts &counts, double seconds) {
    std::string text = std::to_string(counts.done) + "/" + std::to_string(counts.total) +
                       " done, " + std::to_string(counts.failed) + " failed";
    if (counts.skipped > 0) text += ", " + std::to_string(counts.skipped) + " already done";
    if (counts.remade > 0) text += ", " + std::to_string(counts.remade) + " remade";
    const uint64_t settled = counts.skipped + counts.failed;
    // The counters are loaded one after another while they may be changing, so settled can exceed
    // done for a moment; a plain unsigned subtraction would then wrap to a huge number.
    const uint64_t made = counts.done > settled ? counts.done - settled : 0;
    if (made > 0 && seconds > 0) {
        const double rate = static_cast<double>(made) / seconds;
        char rate_text[32];
        // Slow rates (a token that signs a few images a second) keep their digits.
        std::snprintf(rate_text, sizeof rate_text, rate < 1 ? "%.3f" : "%.1f", rate);
        text += std::string(", ") + rate_text + " images/s";
        if (counts.done < counts.total) {
            text +=
                ", " + clock_text(static_cast<double>(counts.total - counts.done) / rate) + " left";
        } else {
            text += ", " + clock_text(seconds) + " taken";
        }
    }
    return text;
}

std::string check_progress_text(const ProgressCounts &counts) {
    std::string text = std::to_string(counts.done) + "/" + std::to_string(counts.total) +
                       " checked, " + std::to_string(counts.failed) + " would fail";
    if (counts.skipped > 0) text += ", " + std::to_string(counts.skipped) + " already done";
    return text;
}

// At 80 columns a line of 79 bytes stays whole and one of 80 is cut to 79. Bytes are counted, not
// characters.
std::string fit_to_width(const std::string &line, unsigned columns) {
    // One column is kept free: a line that fills the last column wraps on some terminals.
    if (columns < 2 || line.size() < columns) return line;
    return line.substr(0, columns - 1);
}

Progress::Progress(uint64_t total, bool redraw, bool checking)
    : total_(total),
      redraw_(redraw),
      checking_(checking),
      start_(std::chrono::steady_clock::now()) {
    // Started in the body, once every member the loop uses has been constructed.
    if (redraw_) thread_ = std::thread([this] { redraw_loop(); });
}

Progress::~Progress() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Destroying a thread that is still joinable would end the process. After finish() there is
    // nothing left to join.
    if (thread_.joinable()) thread_.join();
}

ProgressCounts Progress::counts() const {
    ProgressCounts counts;
    counts.total = total_;
    counts.skipped = skipped_.load(std::memory_order_relaxed);
    counts.remade = remade_.load(std::memory_order_relaxed);
    counts.failed = failed_.load(std::memory_order_relaxed);
    counts.done = done_.load(std::memory_order_relaxed);
    return counts;
}

// The redraw thread calls this with mutex_ held, so it must not lock that mutex itself.
void Progress::write_line(bool final_line) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const std::string text = checking_ ? "quorvex-batch: check: " + check_progress_text(counts())
                                       : "quorvex-batch: " + progress_text(counts(), seconds);
    // On a terminal: back to the line's start and clear it, so a shorter line leaves no tail.
    if (redraw_) {
        write_stderr("\r\033[K" + fit_to_width(text, terminal_columns()) +
                     (final_line ? "\n" : ""));
    } else {
        write_stderr(text + "\n");
    }
}

void Progress::clear_line() { write_stderr("\r\033[K"); }

void Progress::redraw_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // The mutex is released while waiting. The condition ends the wait at once on stopping and
        // ignores spurious wakeups.
        wake_.wait_for(lock, kRedrawInterval, [this] { return stopping_; });
        if (!stopping_) write_line(false);
    }
}

void Progress::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second call prints nothing, so the final line appears once.
        if (finished_) return;
        finished_ = true;
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined with the mutex released, since the loop needs it to leave its wait. Only after the
    // join is the last line written, so no redraw can follow it.
    if (thread_.joinable()) thread_.join();
    write_line(true);
}

}  // namespace batch
