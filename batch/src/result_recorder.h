// Each device's result, shared by the workers and the committer: the report's lines under one
// lock, and the counts.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "batch/manifest_reader.h"
#include "batch/progress.h"
#include "batch/report_file.h"
#include "batch/report_line.h"

namespace batch {

// This many images in a row that fail in the engine (a multiplication, a signature or its check,
// a point the proof refuses) stop the run: a library that fails every image would otherwise
// write a failed line for every device of the release.
constexpr int kEngineFailuresToStop = 3;

// Each device's result, as the report's line and in the progress counts.
class ResultRecorder {
  public:
    // ok_lines: where the ok lines go, when not to the report (--prepare's requests).
    ResultRecorder(ReportAppender &report, Progress &progress, ReportAppender *ok_lines = nullptr)
        : report_(&report),
          progress_(progress),
          ok_lines_(ok_lines != nullptr ? ok_lines : &report) {}
    // For --check: the results counted and the failures logged, no line written anywhere.
    explicit ResultRecorder(Progress &progress) : progress_(progress) {}

    void failed(const ManifestRow &row, const std::string &reason);
    // A warning that is no row's failure, logged above the progress line.
    void warning(const std::string &text);
    // A failed line for an image the engine failed, counted: kEngineFailuresToStop of them with
    // no image built in between (engine_worked) stop the run (stop_run).
    void engine_failed(const ManifestRow &row, const std::string &reason);
    void engine_worked() { engine_failures_in_a_row_.store(0); }
    // An image made and in place, with its report_line. The line is held until write_held: the
    // lines of a group of saves go in one write, not one each.
    void ok(const std::string &line);
    // An ok line whose unsigned image (two-step signing) is to go once the report is on disk:
    // removed any earlier, a run killed before its line was written would lose it.
    void ok_then_remove(const std::string &line, const std::string &unsigned_path);
    // The unsigned images whose ok lines were written, for the run to remove after its flush.
    std::vector<std::string> take_removals();
    void write_held();
    void skipped() { progress_.count_skipped(); }
    // --check: the row would be made.
    void checked() { progress_.count_done(); }
    void remade() { progress_.count_remade(); }

    // Set when the report can no longer be written: the run stops.
    bool broken() const { return broken_.load(); }
    const std::string &broken_reason() const { return broken_reason_; }
    // The run cannot go on for a reason of its own (the random source, the engine): no new row
    // is taken, what is under way is finished, and the batch exits 3 with the first reason.
    void stop_run(const std::string &reason);
    bool run_stopped() const { return run_stopped_.load(); }
    std::string stop_reason() const;
    // Either: the workers take no further row.
    bool must_stop() const { return broken() || run_stopped(); }

    // For a process about to end at once: waits for a line being written, and lets no other
    // start, so that the report ends with a whole line.
    void close_for_exit();

  private:
    void append(const ReportEntry &entry);
    void write_locked(ReportAppender *to, const std::string &lines);

    ReportAppender *report_ = nullptr;  // none for --check
    Progress &progress_;
    ReportAppender *ok_lines_ = nullptr;
    // The appends and what is held for them; taken for good by close_for_exit. Lock order: the
    // map at the top of batch_run.cpp.
    std::mutex mutex_;
    std::atomic<bool> broken_{false};
    std::atomic<int> engine_failures_in_a_row_{0};
    std::atomic<bool> run_stopped_{false};
    mutable std::mutex stop_mutex_;
    std::string stop_reason_;  // the first reason, under stop_mutex_
    bool closed_ = false;
    std::string held_;                        // whole lines of ok images, not yet written
    std::vector<std::string> held_removals_;  // with those lines
    std::vector<std::string> removals_;       // with lines written
    std::string broken_reason_;  // written once under the lock, read after the workers end
};

}  // namespace batch
