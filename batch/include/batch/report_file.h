// The report file: opened once for the run, locked, its torn last line (a killed writer's) cut
// off, then read for --resume and appended to. Each append goes out in one write; a failed or
// short write cuts the file back to its last whole line, so that the report only ever holds whole
// lines. Not for concurrent use: one writer thread, or a lock around append.
#pragma once

#include <fileio/descriptor.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "batch/shard.h"

namespace batch {

class ReportAppender {
  public:
    // noun: what the file is called in its messages ("the report", "the signing requests").
    explicit ReportAppender(std::string noun = "the report") : noun_(std::move(noun)) {}
    ReportAppender(const ReportAppender &) = delete;
    ReportAppender &operator=(const ReportAppender &) = delete;

    // What a file of this identity is among the inputs ("the manifest"), or nothing: a report
    // that is an input is refused before a byte of it changes.
    using InputCheck = std::function<std::optional<std::string>(dev_t device, ino_t inode)>;

    // Opens path for reading and appending: a regular file, created when missing, or /dev/null.
    // A symbolic link, any other kind of file, an input, or a report another process holds is
    // refused. False, reason set, when it cannot be opened, locked or its torn last line cut.
    bool open(const std::string &path, std::string &reason, const InputCheck &is_input = {});
    // For --check: what open refuses, refused alike (also a file this process may not write, or
    // one another batch holds), but nothing is made, locked, cut or written. A missing file is
    // no refusal: created() then says that open would make it, and there is no descriptor.
    bool open_to_check(const std::string &path, std::string &reason,
                       const InputCheck &is_input = {});

    // The open report, positioned at its start, for reading it back (the descriptor stays ours).
    int descriptor() const { return fd_.get(); }
    // The file was created by open: its folder's entry must be flushed too.
    bool created() const { return created_; }
    // The report's identity, for the checks that no image replaces it.
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

    // Appends whole lines as report_line makes them, in one write. False, reason set, when
    // writing fails; the file then ends with its last whole line again (when the cut works).
    bool append(const std::string &line, std::string &reason);

    // Waits until the lines appended so far are on disk. False, reason set, when that fails.
    bool flush(std::string &reason);

  private:
    // The steps open and open_to_check share: the file opened with flags (and made, by open),
    // then refused when it is no regular file nor /dev/null, or is an input.
    bool open_checked(const std::string &path, int flags, struct stat &st, std::string &reason,
                      const InputCheck &is_input);
    // "... is in use by another quorvex-batch (pid N)".
    std::string held_by_another(const std::string &path) const;

    std::string noun_;
    fileio::Descriptor fd_;
    bool regular_ = false;
    bool created_ = false;
    off_t length_ = 0;  // of the whole lines written so far
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// The folder without a trailing slash, "." and ".." parts resolved as text: the form the report
// names images by, and its default path starts with.
std::string normal_folder(const std::string &path);

// Where a run's report goes unless -r says: OUT_DIR/report.jsonl, or OUT_DIR/report-I-of-N.jsonl
// for a shard, out_dir in normal form.
std::string default_report_path(const std::string &out_dir, const Shard &shard);

// Cuts fd's file after its last line feed (to nothing when it has none): what a writer killed
// mid-line left. False with errno set when reading or cutting fails; length set to the new size.
bool cut_torn_tail(int fd, off_t size, off_t &length);

}  // namespace batch
