/*
 * Turns each device's outcome into report text, progress counts and the flags that end a run.
 * Failed lines go to the report at once through append, while ok lines gather in held_ until
 * write_held sends them in one write. Both paths end in write_locked, which needs mutex_ held and
 * does nothing after a failed append or close_for_exit.
 */
#include "result_recorder.h"

#include <glog/logging.h>

namespace batch {

void ResultRecorder::failed(const ManifestRow &row, const std::string &reason) {
    progress_.above([&reason] { LOG(ERROR) << reason; });
    ReportEntry entry;
    entry.device = row.device;
    entry.status = DeviceStatus::failed;
    entry.error = reason;
    append(entry);
    progress_.count_failed();
}

void ResultRecorder::warning(const std::string &text) {
    progress_.above([&text] { LOG(WARNING) << text; });
}

void ResultRecorder::engine_failed(const ManifestRow &row, const std::string &reason) {
    failed(row, reason);
    // fetch_add returns the old count, so with a limit of 3 the third failure sees 2 and stops the
    // run. Later failures may call stop_run again, but its first reason stays.
    if (engine_failures_in_a_row_.fetch_add(1) + 1 >= kEngineFailuresToStop) {
        stop_run(std::to_string(kEngineFailuresToStop) +
                 " images in a row failed in the engine, the last: " + reason);
    }
}

void ResultRecorder::stop_run(const std::string &reason) {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    if (run_stopped_.load()) return;
    stop_reason_ = reason;
    run_stopped_.store(true);
}

std::string ResultRecorder::stop_reason() const {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    return stop_reason_;
}

void ResultRecorder::ok(const std::string &line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ += line;
    }
    progress_.count_done();
}

void ResultRecorder::ok_then_remove(const std::string &line, const std::string &unsigned_path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ += line;
        held_removals_.push_back(unsigned_path);
    }
    progress_.count_done();
}

std::vector<std::string> ResultRecorder::take_removals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(removals_);
}

void ResultRecorder::write_held() {
    std::lock_guard<std::mutex> lock(mutex_);
    write_locked(ok_lines_, held_);
    held_.clear();
    // Paths move on only if the write went through; after a failed one the unsigned images stay on
    // disk, since their lines may not be in the report.
    if (!broken_ && !closed_)
        removals_.insert(removals_.end(), held_removals_.begin(), held_removals_.end());
    held_removals_.clear();
}

void ResultRecorder::append(const ReportEntry &entry) {
    const std::string line = report_line(entry);
    std::lock_guard<std::mutex> lock(mutex_);
    write_locked(report_, line);
}

void ResultRecorder::write_locked(ReportAppender *to, const std::string &lines) {
    if (to == nullptr || lines.empty() || broken_ || closed_) return;
    std::string reason;
    if (!to->append(lines, reason)) {
        // Stored before the flag, so a thread that sees broken() true finds the reason complete.
        broken_reason_ = reason;
        broken_ = true;
    }
}

void ResultRecorder::close_for_exit() {
    // Held until the process ends: no line starts after this one.
    mutex_.lock();
    closed_ = true;
}

}  // namespace batch
