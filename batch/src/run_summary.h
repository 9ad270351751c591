// --summary-json: one JSON object that says how a run ended, saved atomically at its end for a
// script or a scheduler to read instead of the log. Standard output carries the signer record's
// values, so the summary goes to a file of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "batch/progress.h"

namespace batch {

struct RunSummary {
    std::string step;                      // "make", "prepare" or "finish"
    std::string shard;                     // "I/N", or empty for an unsharded run
    std::string report;                    // the report's path, once known
    std::optional<ProgressCounts> counts;  // once the rows were taken
    int signal = 0;                        // the stop signal, or 0
    std::string stop_reason;               // why the run stopped on its own (exit 3), if it did
    bool path_checked = false;  // the summary's path passed the run's checks: it may be saved
};

// The object, on one line with its line feed: exit_code, step, shard, report, total, done,
// made, failed, skipped, remade (null before the rows were taken), stopped, signal, stop_reason.
std::string summary_json(const RunSummary &summary, int exit_code);

// Whether path may take a summary: a new path, or a file that holds a summary (or nothing); a
// device or FIFO is written where it stands. False with why not: anything else, an input or an
// image say, is never replaced by one.
bool summary_may_replace(const std::string &path, std::string &why);

// Saves the summary through the saver: whole or not at all. False with the reason.
bool save_summary(const std::string &path, const RunSummary &summary, int exit_code,
                  std::string &reason);

}  // namespace batch
