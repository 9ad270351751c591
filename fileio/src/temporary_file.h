// A temporary file that SIGINT, SIGTERM and SIGHUP remove before the process dies of them, so that
// an interrupted save leaves no copy of what it was writing (the random numbers, a decrypted
// firmware). Nothing here logs or allocates in the signal handler.
#ifndef QUORVEX_FILEIO_TEMPORARY_FILE_H
#define QUORVEX_FILEIO_TEMPORARY_FILE_H

#include <stop_signals/stop_signals.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "fileio/descriptor.h"

namespace fileio {

// Up to kTemporarySlots at a time per process, from any threads: each path lives in a
// preallocated slot that the handler reads, whichever thread the signal lands on. While any
// exists, those of the three signals whose disposition is the default get stop_signals' handler
// (CleanupOnDeath), which removes every armed file before the process dies of the signal;
// ignored ones stay ignored (nohup).
constexpr int kTemporarySlots = 256;
// What a pattern ends in, as mkstemp takes it: the part made unique.
constexpr char kUniquePart[] = "XXXXXX";
constexpr size_t kUniqueLength = sizeof kUniquePart - 1;
class TemporaryFile {
  public:
    TemporaryFile() = default;
    // Removes the file unless it was renamed, and puts the signals back as they were.
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    // Creates a new file from pattern (ending in XXXXXX, as mkstemp takes it) with mode 0600 and
    // returns its descriptor, or none with errno set (EBUSY while every slot is taken,
    // ENAMETOOLONG for a pattern longer than a slot). In a dying process (the temporaries
    // removed), this, link_from and rename_to never return: they wait for the end.
    Descriptor create(const std::string &pattern);
    // Gives the unnamed file fd (made by open_unnamed) a name from pattern, found as create finds
    // one, and holds it as this temporary from then on. False with errno set.
    bool link_from(int fd, const std::string &pattern);
    // Renames the file to target; from then on it is no longer removed. False with errno set.
    bool rename_to(const std::string &target);

  private:
    template <typename Make>
    int hold(const std::string &pattern, Make make);

    int slot_ = -1;  // the slot this file holds, or -1
    // The signals' handler, which removes every armed file, while this file holds a slot.
    std::optional<stop_signals::CleanupOnDeath> cleanup_;
};

// A new file without a name in folder (O_TMPFILE), made with mode as open makes a file (the umask
// or the folder's default ACL applied): nothing of it is left when the process dies, however it
// dies, until link_unnamed names it; nor can another user open it before, mode or not. None with
// errno set where the file system has no such files, or where /proc cannot name them later.
Descriptor open_unnamed(const std::string &folder, mode_t mode);
// Names the unnamed file fd path; fails (EEXIST) when path names anything already, a dangling
// link included. False with errno set.
bool link_unnamed(int fd, const std::string &path);

// Removes every armed temporary and lets no new one be created, as the signal handler does, for
// a process that is about to end without it: its very last step, since a save that this cuts
// short, or one that starts after it, waits for the end instead of failing (with whatever locks
// its thread holds).
void remove_every_temporary();

}  // namespace fileio

#endif
