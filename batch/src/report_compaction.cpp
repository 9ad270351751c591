/*
 * Rewrites a report so that one line for each device is left, its last. compact_report takes the
 * folder's lock, opens, stamps and locks the report, and has compact_report_lines read it twice
 * through each_line, first to find the last lines and then to copy them into memory. Only when the
 * stamp is still the same does it stage the new text and commit it over the same inode. The lock
 * comes before the open and the flush of the folder after the commit, and neither may move.
 */
#include "batch/report_compaction.h"

#include <fcntl.h>
#include <fileio/descriptor.h>
#include <fileio/file_io.h>
#include <sys/stat.h>
#include <text/errno_text.h>
#include <text/escape.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <glog/logging.h>

#include "batch/batch_run.h"
#include "batch/manifest_file.h"
#include "batch/output_lock.h"
#include "batch/report_file.h"
#include "batch/report_index.h"
#include "batch/report_line.h"
#include "batch/shard.h"
#include "line_reader.h"

namespace batch {

namespace {

constexpr char kFlag[] = "--compact-report";

// One reading of the report: take(index, line) for every whole line, false with the reason for
// one that is no report line or a failed read.
template <typename Take>
bool each_line(int fd, LineEnd &end, std::string &reason, Take take) {
    // Both readings use one descriptor, and the first leaves its offset at the end. The report
    // must therefore be seekable; a pipe fails here.
    if (lseek(fd, 0, SEEK_SET) != 0) {
        reason = "cannot read it: " + text::errno_text(errno);
        return false;
    }
    uint64_t index = 0;
    bool refused = false;
    int read_error = 0;
    const bool read = read_lines(
        fd, ReportIndex::kMaxLineBytes,
        [&](std::string_view line, uint64_t, bool overlong) {
            // The callback has no return value to stop read_lines with, so the lines after a
            // refused one are passed over and the first reason stands.
            if (refused) return;
            // The length is tested first, so take never sees an overlong line. The index counts
            // from 0 and the message from 1.
            if (overlong || !take(index, line)) {
                reason = "line " + std::to_string(index + 1) +
                         (overlong ? " is longer than any report line" : " is not a report line") +
                         "; refusing to compact it (only a torn last line is dropped)";
                refused = true;
            }
            ++index;
        },
        end, read_error);
    // A failed read replaces the reason of a line refused before it.
    if (!read) reason = "cannot read it: " + text::errno_text(read_error);
    return read && !refused;
}

}  // namespace

// Looks for an argument equal to the whole flag, wherever it stands after the program name; no
// parser is needed for it.
bool compaction_asked(int argc, const char *const *argv) {
    return std::any_of(argv + 1, argv + argc,
                       [](const char *argument) { return std::string(argument) == kFlag; });
}

void register_compaction_options(cmdline::parser &parser) {
    const std::string none;
    parser.add_flag("compact-report", 0,
                    "rewrite the report to the last line of each device, in the order they stand, "
                    "atomically and under the folder's lock");
    // The one required option. The optional ones default to an empty text, so compact_report asks
    // is_given instead of looking at their values.
    parser.add_option<std::string>("out_dir", 'o', "the folder of the images and their lock", true,
                                   none);
    parser.add_option<std::string>(
        "report", 'r',
        "the report, default OUT_DIR/report.jsonl (report-I-of-N.jsonl with --shard)", false, none);
    parser.add_option<std::string>("shard", 0, "I/N: the shard whose report and lock these are",
                                   false, none);
    parser.add_flag("version", 0, "print the version and exit");
    parser.add_flag("help", 0, "print this message");
}

bool compact_report_lines(int fd, CompactedReport &compacted, std::string &reason) {
    compacted = CompactedReport();
    // The first reading: each line's device, and each device's last line.
    std::unordered_map<std::string, uint32_t> ids;
    std::vector<uint32_t> device_of_line;
    std::vector<uint64_t> last_line;
    LineEnd end;
    const bool first = each_line(fd, end, reason, [&](uint64_t index, std::string_view line) {
        const std::optional<ReportEntry> entry = parse_report_line(line);
        if (!entry) return false;
        // A new device gets the next free place in last_line as its id; for a known one emplace
        // changes nothing and returns the id it has.
        const auto found = ids.emplace(entry->device, static_cast<uint32_t>(last_line.size()));
        if (found.second) last_line.push_back(index);
        last_line[found.first->second] = index;
        device_of_line.push_back(found.first->second);
        return true;
    });
    if (!first) return false;
    compacted.lines = device_of_line.size();
    // Taken before the second reading, which writes to the same end.
    compacted.torn_tail = end.torn;
    // The second: the lines themselves, those that are the last of their device.
    const bool second = each_line(fd, end, reason, [&](uint64_t index, std::string_view line) {
        // Guards the index below: a file that grew since the first reading has lines that
        // device_of_line does not know.
        if (index >= device_of_line.size()) return false;
        if (last_line[device_of_line[index]] != index) return true;
        compacted.text.append(line.data(), line.size()).push_back('\n');
        ++compacted.kept;
        return true;
    });
    if (!second) return false;
    // Each device has exactly one last line, so a smaller count means that the file lost lines
    // between the readings.
    if (compacted.kept != ids.size()) {
        reason = "it changed while it was read";
        return false;
    }
    return true;
}

int compact_report(const cmdline::parser &options) {
    Shard shard;
    if (options.is_given("shard")) {
        std::string why;
        const std::optional<Shard> parsed =
            parse_shard(options.value_of<std::string>("shard"), why);
        if (!parsed) {
            LOG(ERROR) << "--shard " << text::escaped(options.value_of<std::string>("shard"))
                       << ": " << why;
            return kCommandLineRefused;
        }
        shard = *parsed;
    }
    const std::string out_dir = normal_folder(options.value_of<std::string>("out_dir"));
    const std::string path = options.is_given("report") ? options.value_of<std::string>("report")
                                                        : default_report_path(out_dir, shard);
    const std::string name = "report " + text::escaped(path);
    std::string reason;
    // Held to the end: no batch of this folder and shard starts meanwhile, and none runs now.
    OutputLock lock;
    if (!lock.acquire(out_dir, shard, reason)) {
        LOG(ERROR) << reason;
        return kBatchRefused;
    }
    // O_NOFOLLOW makes open fail with ELOOP on a symbolic link, which the message below tells
    // apart. O_NONBLOCK keeps a FIFO from holding up the open until the check for a regular file
    // can refuse it.
    const fileio::Descriptor report(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat before;
    // The report's stamp (the manifest's kind), for telling that it stayed the same file,
    // unchanged, until the compacted one replaces it.
    ManifestStamp was;
    if (!report.valid() || fstat(report.get(), &before) != 0 ||
        !stamp_manifest(report.get(), was)) {
        LOG(ERROR) << name << ": cannot open it: "
                   << (errno == ELOOP ? std::string("a symbolic link, not followed")
                                      : text::errno_text(errno));
        return kBatchRefused;
    }
    if (!S_ISREG(before.st_mode)) {
        LOG(ERROR) << name << " is not a regular file";
        return kBatchRefused;
    }
    // A batch of another folder that appends to the same report (-r) holds it locked.
    struct flock shared {};
    // A read lock is what a descriptor opened read-only can take, and it still conflicts with the
    // write lock of ReportAppender::open. Zero start and length cover the whole file. POSIX drops
    // the lock as soon as this process closes any descriptor of the file.
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    if (fcntl(report.get(), F_SETLK, &shared) != 0) {
        LOG(ERROR) << name << " is in use by another quorvex-batch";
        return kBatchRefused;
    }
    CompactedReport compacted;
    if (!compact_report_lines(report.get(), compacted, reason)) {
        LOG(ERROR) << name << ": " << reason;
        return kBatchRefused;
    }
    ManifestStamp is;
    // Catches what the count of kept lines cannot, such as a line rewritten in place with the same
    // device.
    if (!stamp_manifest(report.get(), is) || !(was == is)) {
        LOG(ERROR) << name << ": it changed while it was read";
        return kBatchRefused;
    }
    const std::string counted = std::to_string(compacted.lines) + " lines, " +
                                std::to_string(compacted.kept) + " kept (the last of each device)" +
                                (compacted.torn_tail ? ", a torn last line dropped" : "");
    // Equal counts mean that no device has two lines, and an empty report passes too. A torn tail
    // alone still calls for a rewrite.
    if (compacted.kept == compacted.lines && !compacted.torn_tail) {
        std::cerr << "quorvex-batch: " << name << ": " << counted << "; already compact\n";
        return kAllOk;
    }
    // Replaces only the file read: one put there since is left as it is.
    fileio::StagedSave save;
    const dev_t device = before.st_dev;
    const ino_t inode = before.st_ino;
    // The piece points into compacted.text, which must stay as it is until the save is done.
    const std::vector<fileio::Piece> pieces = {
        {reinterpret_cast<const uint8_t *>(compacted.text.data()), compacted.text.size()}};
    fileio::SaveResult saved =
        save.stage_checked(path, pieces, 0666, [device, inode](const struct stat &found) {
            return S_ISREG(found.st_mode) && found.st_dev == device && found.st_ino == inode;
        });
    // Commits only what was staged. The result of whichever step ran last is judged by the one
    // test below.
    if (saved.status == fileio::SaveStatus::saved) saved = save.commit();
    if (saved.status != fileio::SaveStatus::saved) {
        LOG(ERROR) << name << ": "
                   << (saved.status == fileio::SaveStatus::refused
                           ? std::string("another file took its place while it was compacted; "
                                         "left as it is")
                           : fileio::save_failure_with_cause(path, saved));
        return kBatchRefused;
    }
    // The parent of a bare name such as report.jsonl is empty, which stands for the current
    // folder. Without this flush a crash could undo the replacement; if the flush fails, the
    // compacted report is already in place although the run returns kBatchRefused.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (!fileio::flush_folder(folder.empty() ? "." : folder)) {
        LOG(ERROR) << name << ": compacted, but its folder cannot be flushed to disk: "
                   << text::errno_text(errno);
        return kBatchRefused;
    }
    LOG(INFO) << name << " compacted: " << counted;
    std::cerr << "quorvex-batch: " << name << " compacted: " << counted << "\n";
    return kAllOk;
}

}  // namespace batch
