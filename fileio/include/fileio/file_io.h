// Whole-file input and output for every tool, on POSIX descriptors: the one reader of input files
// and the one saver of output files. Nothing here logs: the callers own the messages, worded for
// a failed read by read_failure and for a failed save by save_failure_with_cause.
#ifndef QUORVEX_FILEIO_FILE_IO_H
#define QUORVEX_FILEIO_FILE_IO_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fileio/descriptor.h"

namespace fileio {

// How a read (read_file, open_regular_file) ended.
enum class ReadStatus {
    read,
    open_failed,  // error: why the path did not open
    not_regular,  // a directory, a FIFO, a socket or a device: never read, never waited for
    read_failed,  // error: why reading failed (EIO: the file shrank; ENOMEM: too large to hold)
};
struct ReadResult {
    ReadStatus status;
    int error;      // an errno value, or 0
    uint64_t size;  // the file's whole size, once it opened
};

// A file opened for reading, closed when this goes out of scope.
class InputFile {
  public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // Opens a regular file (links followed) for reading and takes its size. False when the file
    // is missing or unreadable, or is no regular file: a directory, a FIFO or a socket (never
    // waits for a writer), a device; open_result() then says which.
    bool open(const std::string &path);
    // How the last open ended, as open_regular_file says it.
    const ReadResult &open_result() const { return open_result_; }
    // After a failed open: the errno of opening or examining the path, or 0 when the path
    // opened but is no regular file.
    int open_error() const { return open_result_.error; }
    uint64_t size() const { return open_result_.size; }
    // Reads exactly count bytes from the start of the file into out; false on a short read
    // (errno is then EIO: the file shrank) or a failed one (errno tells why).
    bool read_from_start(uint8_t *out, size_t count);
    void close();

  private:
    Descriptor fd_;
    ReadResult open_result_{ReadStatus::read, 0, 0};
};

// Opens the regular file at path (links followed) for reading without waiting: anything else (a
// directory, a FIFO, a socket, a device) is refused as not_regular before a byte is read, and a
// FIFO without a writer does not hang the run. On success (status read, nothing read yet) fd
// holds the file at its start, blocking as usual, and info is what fstat says of it; a failed
// open or fstat gives open_failed and its errno. Without follow_link a symbolic link at path is
// refused (open_failed, ELOOP), for a file the caller must not be led elsewhere by.
ReadResult open_regular_file(const std::string &path, Descriptor &fd, struct stat &info,
                             bool follow_link = true);

// The one whole-file read: up to limit bytes of the regular file at path into contents (sized to
// what was read). contents' old bytes are wiped, and so are the new ones when reading fails: a
// key file's bytes are secret.
ReadResult read_file(const std::string &path, uint64_t limit, std::vector<uint8_t> &contents);

// read_file into the caller's buffer: up to capacity bytes, length set to how many were read. For
// a secret (a PIN) read into storage the caller has made and wipes: no copy of it is made on the
// way. The bytes are wiped when reading fails.
ReadResult read_file_into(const std::string &path, uint8_t *buffer, size_t capacity,
                          size_t &length);

// A path as every tool's message shows it: escaped and in quotes (text::quoted), whole up to 256
// bytes, far more than a path a user types.
std::string shown_path(const std::string &path);

// How every tool words a failed read of the file at path, what naming its part ("the manifest",
// or empty): "cannot read the manifest "PATH": CAUSE", the path as shown_path shows it, CAUSE the
// errno's words, "not a regular file", or, for a file that was read and turned out larger than
// max_bytes (status read), "larger than MAX bytes".
std::string read_failure(const std::string &what, const std::string &path, const ReadResult &result,
                         uint64_t max_bytes = UINT64_MAX);
// CAUSE alone, for a message that names the file already (quorvex's fixed texts).
std::string read_failure_cause(const ReadResult &result, uint64_t max_bytes = UINT64_MAX);
// The same for a read of an open file that failed with error (an errno value).
std::string read_failure(const std::string &what, const std::string &path, int error);
// The same for a file whose path the reader does not know: "cannot read the manifest: CAUSE".
std::string read_failure(const std::string &what, int error);

// One piece of an output file.
struct Piece {
    const uint8_t *data;
    size_t length;
};

enum class SaveStatus {
    saved,
    open_failed,   // neither the file nor its temporary could be created
    write_failed,  // writing, flushing, closing or renaming failed
    refused        // what holds the path may not be replaced (StagedSave::stage_checked)
};

struct SaveResult {
    SaveStatus status;
    int error;  // errno of the failing call; EEXIST when refused
};

// Writes the pieces to path, following symbolic links as opening it would. A target that does
// not exist yet is written to an unnamed file in its folder and named once complete and flushed
// (a death of any kind leaves nothing); a regular one, or a new one where the file system has no
// unnamed files, to a hidden temporary ".<name>.quorvex-tmp-XXXXXX" beside it, renamed over it
// once complete, flushed and closed. So a failure never leaves a truncated file nor destroys the
// old one; the temporary is removed on failure and on SIGINT, SIGTERM or SIGHUP.
// An existing file that may not be written is refused; one that may, in a directory where no
// temporary can be made or the rename is refused (a sticky directory), is written in place:
// its new length is reserved first, so that a full disk fails before the old content is touched,
// and a file system that cannot reserve space is refused (EOPNOTSUPP) rather than risked. A
// target that exists and is not a regular file (a device, a FIFO) is written in place, since
// renaming over it would replace the node itself; a path that names one of the process's own
// descriptors (/dev/stdout, /dev/fd/N) is written to that descriptor where it stands. New files get
// new_file_mode & ~umask; when keep_existing_mode is true a replaced regular file keeps its
// permission bits. When it is false (a secret's save) that mode holds on every path: a regular
// file written where it stands gets it before the first byte, and is refused (write_failed,
// EPERM), nothing written, when it is another user's; a FIFO loses the access the mode does not
// give before it is opened; a device keeps its mode.
SaveResult save_file(const std::string &path, const std::vector<Piece> &pieces,
                     mode_t new_file_mode, bool keep_existing_mode);

// Writes every piece to fd in order, again after a short write or EINTR. False, errno set, when
// a write fails (EIO for a write that wrote nothing).
bool write_all(int fd, const std::vector<Piece> &pieces);

// Waits until the folder's entries (new files, renames) are on disk. False, errno set, when the
// folder cannot be opened or flushed.
bool flush_folder(const std::string &path);

// quorvex's own line for a failed save of path, a fixed text that scripts know: "failed to open
// file: PATH" (without its cause), "refusing to replace file: PATH" or "failed to write file:
// PATH: CAUSE". path is used as given: a caller escapes outside text (text::escaped) first.
std::string save_failure(const std::string &path, const SaveResult &result);
// The cause of a failed save alone, the errno's words ("Not a directory"): the line quorvex adds
// to its fixed one.
std::string save_failure_cause(const SaveResult &result);
// How every other tool words a failed save of path, its cause always named: "failed to open
// file: "PATH": CAUSE", "refusing to replace file: "PATH": CAUSE" or "failed to write file:
// "PATH": CAUSE", the path as shown_path shows it.
std::string save_failure_with_cause(const std::string &path, const SaveResult &result);

class TemporaryFile;

// At most this many saves through a hidden temporary may be under way in one process at a time,
// across all threads (staged saves waiting for their commit included); one more fails with EBUSY.
constexpr int kMaxSavesUnderWay = 256;

// save_file's save in two steps, for a caller that makes many files: stage() writes the unnamed
// file or the hidden temporary, commit() flushes it to disk and names it or renames it into place.
// A caller can so leave the wait for the disk to another thread, and have a group of files flushed
// at once (commit_together), which waits about once for the whole group.
class StagedSave {
  public:
    StagedSave();
    // Removes the temporary unless it was committed.
    ~StagedSave();
    StagedSave(const StagedSave &) = delete;
    StagedSave &operator=(const StagedSave &) = delete;

    // How stage treats a symbolic link at the path.
    enum class Links {
        follow,  // saves to the file the link points to, as save_file and opening the path do
        replace  // replaces the link itself: nothing is written outside the path's folder, even
                 // when someone puts a link there while the save is under way
    };

    // For a path that names nothing yet or a regular file that may be written: writes the pieces
    // to the unnamed file or temporary save_file would use, with the mode save_file would give.
    // Refuses (open_failed) any other path, where save_file writes in place or says why not; a
    // caller that wants those cases handled calls save_file instead.
    SaveResult stage(const std::string &path, const std::vector<Piece> &pieces,
                     mode_t new_file_mode, bool keep_existing_mode, Links links = Links::follow);
    // Whether the file found at a save's path (lstat's view of it) may be replaced.
    using MayReplace = std::function<bool(const struct stat &found)>;
    // stage with links replaced and the mode of a replaced file kept, for a caller that saves
    // many new files into one folder: the path is not looked at before the commit, which names
    // the file where the name is free and otherwise replaces what holds it only when
    // may_replace allows (else refused). may_replace may so run on the committing thread. Where
    // the file system has no unnamed files, the path is checked at once and staged as stage does.
    SaveResult stage_checked(const std::string &path, const std::vector<Piece> &pieces,
                             mode_t new_file_mode, MayReplace may_replace);
    // Flushes the staged file to disk, names it (a new file) or renames it over the path, and
    // closes it. A file that appeared at the path since the stage is replaced, as by a rename
    // (after stage_checked, only when may_replace allows).
    SaveResult commit();
    // After a failed commit: true when the naming or the rename failed, the file being complete.
    bool rename_failed() const { return rename_failed_; }

  private:
    friend void commit_together(const std::vector<StagedSave *> &group,
                                const std::function<void(size_t, const SaveResult &)> &committed);
    // stage, trying an unnamed file for a new one only when may_be_unnamed (a caller that found
    // the folder has none does not ask again).
    SaveResult stage_in(const std::string &path, const std::vector<Piece> &pieces,
                        mode_t new_file_mode, bool keep_existing_mode, Links links,
                        bool may_be_unnamed);
    SaveResult close_and_rename(bool flushed);
    SaveResult write_staged(const std::vector<Piece> &pieces);
    SaveResult close_and_link(bool flushed);
    SaveResult replace_taken(const struct stat &found);
    SaveResult close_unnamed(SaveResult result);

    std::unique_ptr<TemporaryFile> temporary_;  // none while the staged file has no name
    Descriptor fd_;
    std::string target_;  // the path the temporary is renamed to
    dev_t device_ = 0;    // the staged file's file system
    // How a path taken at the commit is treated, as stage treated an existing file.
    MayReplace may_replace_;
    mode_t new_file_mode_ = 0;  // after the umask
    bool keep_existing_mode_ = false;
    bool follow_ = true;
    bool rename_failed_ = false;
};

// Commits a group of staged saves, flushing them to disk with one syncfs for the files of the
// group that share a file system, in place of a flush for each: the disk then waits about once
// for the whole group. A failed syncfs (a write error anywhere on that file system) falls back to
// committing each file on its own, which tells which of them failed. committed(i, result) is
// called for each file, in group order, as soon as it is renamed (or has failed), so that what
// follows a file's save (a report line) is not held back by the rest of the group.
void commit_together(const std::vector<StagedSave *> &group,
                     const std::function<void(size_t, const SaveResult &)> &committed);

// True when entry (a name in a folder) is one that a save to target_name in that folder can
// have left behind: its hidden temporary, marked and with mkstemp's six characters. A user's
// own dot-file (".NAME.backup") never is.
bool is_temporary_name(const std::string &entry, const std::string &target_name);
// The name of the file whose save can have left entry behind (".NAME.quorvex-tmp-XXXXXX" gives
// NAME), or nothing when entry is no such temporary.
std::optional<std::string> temporary_target(const std::string &entry);

// For a process that ends at once from an ordinary thread (not a signal handler), its stop
// signals blocked: removes every temporary of a save under way and lets no new one start. The
// last step before the end: a save that this cuts short never returns, in place of a failure
// that is not its own (a thread that holds a lock then holds it until the end).
void remove_temporaries_before_exit();

// The path that opening path for writing would create or replace: symbolic links followed to
// the last one's target, also when that target does not exist yet.
std::string link_target(const std::string &path);

}  // namespace fileio

#endif
