// The batch's progress on standard error: on a terminal one line redrawn a few times a second,
// otherwise one summary line at the end (a log or a CI console wants no carriage returns).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace batch {

struct ProgressCounts {
    uint64_t done = 0;  // finished rows, ok, failed or already done
    uint64_t failed = 0;
    uint64_t skipped = 0;  // already done (--resume)
    uint64_t total = 0;    // the rows this run selects
    uint64_t remade = 0;   // had an ok line, made again: other inputs, or the image changed
};

// "12/200 done, 1 failed, 35.2 images/s, 0:05 left". The rate counts the images made, not the
// rows skipped or failed, over the seconds elapsed; no rate or time left before the first image.
std::string progress_text(const ProgressCounts &counts, double seconds);

// --check's: "12/200 checked, 1 would fail" (and the rows --resume would keep); no rate.
std::string check_progress_text(const ProgressCounts &counts);

// The line cut to a terminal of this many columns (no cut when columns is 0): a longer line
// would wrap, and the carriage return would then redraw only its last part.
std::string fit_to_width(const std::string &line, unsigned columns);

class Progress {
  public:
    // redraw: the line is redrawn (standard error is a terminal); otherwise only the summary.
    // checking: --check's words (check_progress_text).
    Progress(uint64_t total, bool redraw, bool checking = false);
    ~Progress();  // stops the redrawing
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void count_done() { done_.fetch_add(1, std::memory_order_relaxed); }
    void count_failed() {
        failed_.fetch_add(1, std::memory_order_relaxed);
        done_.fetch_add(1, std::memory_order_relaxed);
    }
    void count_skipped() {
        skipped_.fetch_add(1, std::memory_order_relaxed);
        done_.fetch_add(1, std::memory_order_relaxed);
    }
    void count_remade() { remade_.fetch_add(1, std::memory_order_relaxed); }
    ProgressCounts counts() const;

    // Runs write (which writes whole lines to standard error, a log line say) with the progress
    // line cleared before and drawn again after, so that the two never share a line.
    template <typename Write>
    void above(Write &&write) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (redraw_ && !finished_) clear_line();
        write();
        if (redraw_ && !finished_) write_line(false);
    }

    // Stops the redrawing and writes the last state as one line (with its line feed).
    void finish();

  private:
    void redraw_loop();
    void write_line(bool final_line);
    void clear_line();

    const uint64_t total_;
    const bool redraw_;
    const bool checking_;
    const std::chrono::steady_clock::time_point start_;
    std::atomic<uint64_t> done_{0};
    std::atomic<uint64_t> failed_{0};
    std::atomic<uint64_t> skipped_{0};
    std::atomic<uint64_t> remade_{0};
    // The terminal's line and what above writes; taken after AuditListing's, before glog's
    // (the map at the top of batch_run.cpp).
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace batch
