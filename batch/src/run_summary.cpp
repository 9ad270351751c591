/*
 * Builds the JSON object that tells how a run ended and saves it without overwriting a file that
 * is something else. save_summary first asks summary_may_replace about the path, then renders the
 * object with summary_json and hands the text to the saver. The refusals in why are phrases that
 * follow the option and path in the final message.
 */
#include "run_summary.h"

#include <fileio/file_io.h>
#include <sys/stat.h>
#include <text/errno_text.h>
#include <text/escape.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

namespace batch {

namespace {

// In the order a reader looks for them: how it ended first.
using json = nlohmann::ordered_json;

// A summary is a few hundred bytes; a file far larger is none.
constexpr uint64_t kMaxSummaryBytes = 64 * 1024;

json or_null(const std::string &text) { return text.empty() ? json(nullptr) : json(text); }

}  // namespace

std::string summary_json(const RunSummary &summary, int exit_code) {
    json object = {{"exit_code", exit_code},
                   {"step", summary.step},
                   {"shard", or_null(summary.shard)},
                   {"report", or_null(summary.report)}};
    // Null until the rows were taken; each count then becomes JSON null, which a script can tell
    // from a real 0.
    const ProgressCounts *counts = summary.counts ? &*summary.counts : nullptr;
    const auto count = [counts](uint64_t ProgressCounts::*field) {
        return counts != nullptr ? json(counts->*field) : json(nullptr);
    };
    object["total"] = count(&ProgressCounts::total);
    object["done"] = count(&ProgressCounts::done);
    // The subtraction is unsigned and relies on done including the failed and skipped rows: 10
    // done, 2 failed and 3 skipped give 5 made.
    object["made"] =
        counts != nullptr ? json(counts->done - counts->failed - counts->skipped) : json(nullptr);
    object["failed"] = count(&ProgressCounts::failed);
    object["skipped"] = count(&ProgressCounts::skipped);
    object["remade"] = count(&ProgressCounts::remade);
    object["stopped"] = summary.signal != 0;
    object["signal"] = summary.signal != 0 ? json(summary.signal) : json(nullptr);
    object["stop_reason"] = or_null(summary.stop_reason);
    // The replace handler matters for paths and reasons that are not valid UTF-8: with the default
    // handler dump would throw, here the bad bytes become replacement characters.
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool summary_may_replace(const std::string &path, std::string &why) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;  // a new file, made by the saver
        why = "cannot be examined: " + text::errno_text(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        why = "is a folder";
        return false;
    }
    if (!S_ISREG(st.st_mode)) return true;  // written where it stands, as the saver does
    std::vector<uint8_t> bytes;
    const fileio::ReadResult read = fileio::read_file(path, kMaxSummaryBytes + 1, bytes);
    if (read.status != fileio::ReadStatus::read) {
        why = "cannot be read: " + fileio::read_failure_cause(read);
        return false;
    }
    if (bytes.empty()) return true;
    // Above 65536 bytes nothing is parsed and the value is null. The last argument turns parse
    // exceptions off, so broken JSON gives a discarded value. Neither is an object, so both end in
    // the refusal below.
    const json object = bytes.size() <= kMaxSummaryBytes
                            ? json::parse(bytes.begin(), bytes.end(), nullptr, false)
                            : json();
    // Two keys that summary_json always writes mark a summary; their values are not looked at.
    if (object.is_object() && object.contains("exit_code") && object.contains("step")) return true;
    why = "holds something other than a summary; refusing to replace it";
    return false;
}

bool save_summary(const std::string &path, const RunSummary &summary, int exit_code,
                  std::string &reason) {
    const std::string shown = text::escaped(path);
    std::string why;
    if (!summary_may_replace(path, why)) {
        reason = "--summary-json " + shown + " " + why;
        return false;
    }
    const std::string text = summary_json(summary, exit_code);
    const fileio::SaveResult saved = fileio::save_file(
        path, {{reinterpret_cast<const uint8_t *>(text.data()), text.size()}}, 0666, true);
    if (saved.status == fileio::SaveStatus::saved) return true;
    reason = "--summary-json: " + fileio::save_failure_with_cause(path, saved);
    return false;
}

}  // namespace batch
