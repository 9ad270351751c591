/*
 * Checks a manifest as a whole before its rows are used: that it can be read, has rows, names no
 * device twice and does not change meanwhile. The first pass counts rows, hands each to the
 * caller's visitor and keeps one 64-bit digest per allowed device name. A second pass runs only
 * when some digest repeats, and compares the names themselves, since two names can share a digest.
 * Both passes go through each_row, which fills a summary and stops early when its visitor returns
 * false.
 */
#include "batch/manifest_scan.h"

#include <fileio/descriptor.h>
#include <fileio/file_io.h>
#include <text/errno_text.h>
#include <text/escape.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <image/device_name.h>

#include "batch/manifest_file.h"
#include "batch/manifest_reader.h"
#include "batch/row_check.h"
#include "device_hash.h"

namespace batch {

namespace {

// Visits every row of the manifest at path; false with the reason when it cannot be read.
template <typename Visit>
bool each_row(const std::string &path, ManifestSummary &summary, std::string &reason, Visit visit) {
    const fileio::Descriptor file = open_manifest(path, reason);
    if (!file.valid()) return false;
    summary = ManifestSummary();
    const auto unexamined = [&path, &reason] {
        reason = "cannot examine the manifest " + fileio::shown_path(path) + ": " +
                 text::errno_text(errno);
        return false;
    };
    // Stamped before the first row and again after the last, so that a change during the pass
    // shows as two unequal stamps.
    if (!stamp_manifest(file.get(), summary.stamp)) return unexamined();
    ManifestReader reader(file.get());
    ManifestRow row;
    for (;;) {
        const auto next = reader.next(row);
        if (next == ManifestReader::Next::error) {
            reason = reader.error();
            return false;
        }
        if (next == ManifestReader::Next::end) break;
        ++summary.rows;
        // A visitor that stops the pass sets the reason itself; the column flags below are then
        // not filled in.
        if (!visit(row)) return false;
    }
    summary.public_key_column = reader.has_public_key_column();
    summary.firmware_key_column = reader.has_firmware_key_column();
    ManifestStamp after;
    if (!stamp_manifest(file.get(), after)) return unexamined();
    if (!(after == summary.stamp)) {
        reason = "the manifest changed while it was being read";
        return false;
    }
    return true;
}

// Digests that occur more than once, sorted.
std::vector<uint64_t> repeated(std::vector<uint64_t> &digests) {
    std::sort(digests.begin(), digests.end());
    std::vector<uint64_t> twice;
    for (size_t i = 1; i < digests.size(); ++i) {
        // Sorting puts equal digests side by side: for 3, 5, 5, 5, 7 the second 5 is added and the
        // third is skipped because it is already the last one in twice.
        if (digests[i] == digests[i - 1] && (twice.empty() || twice.back() != digests[i])) {
            twice.push_back(digests[i]);
        }
    }
    return twice;
}

// One name met in the second pass and the label of its row, kept so that the message can point at
// both rows.
struct FirstSeen {
    std::string device;
    std::string label;
};

}  // namespace

bool scan_manifest(const std::string &path, ManifestSummary &summary, std::string &reason,
                   const std::function<void(const ManifestRow &)> &visit) {
    std::vector<uint64_t> digests;
    const bool read = each_row(path, summary, reason, [&](const ManifestRow &row) {
        if (visit) visit(row);
        if (image_format::device_name_allowed(row.device))
            digests.push_back(device_hash(row.device));
        return true;
    });
    if (!read) return false;
    if (summary.rows == 0) {
        reason = "the manifest has a header row but no device rows";
        return false;
    }
    const std::vector<uint64_t> candidates = repeated(digests);
    // Swapping with an empty vector gives the memory back before the second pass; clear() would
    // keep the capacity.
    std::vector<uint64_t>().swap(digests);
    if (candidates.empty()) return true;

    // Only names whose digest repeats are kept: in practice the duplicates themselves.
    std::unordered_map<uint64_t, std::vector<FirstSeen>> seen;
    bool duplicate = false;
    ManifestSummary second;
    const bool reread = each_row(path, second, reason, [&](const ManifestRow &row) {
        // The same filter as in the first pass, so both look at the same set of names.
        if (!image_format::device_name_allowed(row.device)) return true;
        const uint64_t digest = device_hash(row.device);
        if (!std::binary_search(candidates.begin(), candidates.end(), digest)) return true;
        auto &names = seen[digest];
        for (const auto &first : names) {
            if (first.device == row.device) {
                reason = "the manifest names device " + text::quoted(row.device) + " twice, in " +
                         first.label + " and " + row_label(row);
                duplicate = true;
                return false;
            }
        }
        names.push_back({row.device, row_label(row)});
        return true;
    });
    if (duplicate) return false;
    if (!reread) return false;
    // Each pass compares stamps only within itself; this catches a change made between the two.
    if (second.rows != summary.rows || !(second.stamp == summary.stamp)) {
        reason = "the manifest changed while it was being read";
        return false;
    }
    return true;
}

}  // namespace batch
