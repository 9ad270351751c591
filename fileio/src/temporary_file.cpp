#include "temporary_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <stop_signals/stop_signals.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <entropy/random_source.h>

namespace fileio {
namespace {

// A slot's path is written only while the slot is unarmed, and armed with a release store once
// complete, so the handler (acquire load, then unlink) never reads a half-written path. Lock-free
// atomics only there: no allocation, no locks.
// Constant-initialised (every member has an initialiser): the array lies in zero pages that
// a run never touches unless it saves, instead of being written at every start.
struct Slot {
    char path[PATH_MAX] = {};
    std::atomic<int> armed{0};       // path names a file of ours that must go on a signal
    std::atomic<bool> taken{false};  // a TemporaryFile holds the slot
};
Slot g_slots[kTemporarySlots];
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the flags");

// A handler on one thread can run while another thread is creating its temporary: between
// mkstemp making the file and the slot being armed the handler would miss it. So a dying process
// lets no new creation start, and its handler waits for those under way before it removes the
// armed files (seq_cst on both sides: either the creator sees g_dying or the handler sees it in
// g_creating).
std::atomic<int> g_dying{0};
std::atomic<int> g_creating{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler waits on the counter");

// Async-signal-safe: stop_signals' handler calls it before the process dies of the signal.
void remove_armed_files() {
    g_dying.store(1);
    while (g_creating.load() != 0) {
        const struct timespec pause = {0, 100000};
        nanosleep(&pause, nullptr);  // async-signal-safe; creation takes microseconds
    }
    for (Slot &slot : g_slots) {
        // A failed unlink cannot be acted upon in a dying process: the file stays, hidden.
        if (slot.armed.exchange(0, std::memory_order_acquire) != 0) (void)unlink(slot.path);
    }
}

// A dying process ends in a moment: a save that the removal of the temporaries cut short, or
// that starts after it, waits here for that end instead of failing. Its failure would not be the
// file's own, and its caller would report it as such (the batch, a failed line for its image).
[[noreturn]] void wait_for_the_end() {
    for (;;) {
        const struct timespec pause = {1, 0};
        nanosleep(&pause, nullptr);
    }
}

// The three signals blocked in this thread while a slot changes, so that this thread's own
// handler run cannot interrupt a slot half-changed. Another thread's handler only ever sees armed
// slots, whose paths are complete.
using SignalsBlocked = stop_signals::Blocked;

int take_slot() {
    for (int i = 0; i < kTemporarySlots; ++i) {
        if (!g_slots[i].taken.exchange(true, std::memory_order_acquire)) return i;
    }
    return -1;
}

// Six random letters and digits for a temporary's name, as mkstemp would choose them.
bool fill_unique(char *out) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t drawn[kUniqueLength];
    if (entropy::draw_random_bytes(drawn, sizeof drawn) != 0) return false;
    for (size_t i = 0; i < kUniqueLength; ++i) out[i] = kLetters[drawn[i] % (sizeof kLetters - 1)];
    return true;
}

}  // namespace

void remove_every_temporary() { remove_armed_files(); }

// Takes a slot for a file to be made from pattern by make(path), which fills in the XXXXXX in
// the slot itself and returns a descriptor or 0 once the file exists, or -1 with errno set. The
// slot is armed only once the file is ours, so a signal can never remove a file of that name that
// someone else made.
template <typename Make>
int TemporaryFile::hold(const std::string &pattern, Make make) {
    if (slot_ >= 0) {
        errno = EBUSY;
        return -1;
    }
    if (pattern.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    slot_ = take_slot();
    if (slot_ < 0) {
        errno = EBUSY;
        return -1;
    }
    Slot &slot = g_slots[slot_];
    SignalsBlocked blocked;
    cleanup_.emplace(remove_armed_files);
    g_creating.fetch_add(1);
    if (g_dying.load() != 0) {  // the temporaries are being removed: make none now
        g_creating.fetch_sub(1);
        wait_for_the_end();
    }
    std::memcpy(slot.path, pattern.c_str(), pattern.size() + 1);
    const int result = make(slot.path);
    if (result >= 0) slot.armed.store(1, std::memory_order_release);
    g_creating.fetch_sub(1);
    return result;
}

Descriptor TemporaryFile::create(const std::string &pattern) {
    return Descriptor(hold(pattern, [](char *path) { return mkostemp(path, O_CLOEXEC); }));
}

bool TemporaryFile::link_from(int fd, const std::string &pattern) {
    return hold(pattern, [fd](char *path) {
               const size_t length = std::strlen(path);
               if (length < kUniqueLength ||
                   std::strcmp(path + length - kUniqueLength, kUniquePart) != 0) {
                   errno = EINVAL;
                   return -1;
               }
               char *unique = path + length - kUniqueLength;
               // mkstemp's way of finding a free name, with link in place of open.
               for (int attempt = 0; attempt < 100; ++attempt) {
                   if (!fill_unique(unique)) return -1;
                   if (link_unnamed(fd, path)) return 0;
                   if (errno != EEXIST) return -1;
               }
               return -1;
           }) == 0;
}

bool TemporaryFile::rename_to(const std::string &target) {
    if (slot_ >= 0 && g_slots[slot_].armed.load() == 0 && g_dying.load() != 0)
        wait_for_the_end();  // removed by the dying process
    if (slot_ < 0 || g_slots[slot_].armed.load() == 0) {
        errno = EINVAL;
        return false;
    }
    Slot &slot = g_slots[slot_];
    // Blocked, so that a signal cannot remove the name after the rename has given it away. A
    // signal on another thread may still unlink the temporary before the rename, which then
    // waits for the end of the dying process.
    SignalsBlocked blocked;
    if (rename(slot.path, target.c_str()) != 0) {
        if (g_dying.load() != 0) wait_for_the_end();
        return false;
    }
    slot.armed.store(0);
    return true;
}

TemporaryFile::~TemporaryFile() {
    if (slot_ < 0) return;
    Slot &slot = g_slots[slot_];
    {
        SignalsBlocked blocked;
        // The path stays as it is: a handler that has just claimed the slot may still be reading
        // it. Only a creation, which a dying process no longer starts, rewrites it.
        // A file that will not go (its folder made read-only meanwhile) cannot be helped here:
        // a destructor has no one to tell. It is hidden and marked (is_temporary_name).
        if (slot.armed.exchange(0) != 0) (void)unlink(slot.path);
        cleanup_.reset();
    }
    slot.taken.store(false, std::memory_order_release);
}

Descriptor open_unnamed(const std::string &folder, mode_t mode) {
    // Naming the file later goes through /proc: without it (a bare chroot) the file could never
    // be named, so none is made.
    static const bool can_name = access("/proc/self/fd", X_OK) == 0;
    Descriptor fd;
    if (!can_name) {
        errno = EOPNOTSUPP;
        return fd;
    }
    do {
        fd.reset(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    } while (!fd.valid() && errno == EINTR);
    return fd;
}

bool link_unnamed(int fd, const std::string &path) {
    // linkat with AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH; the descriptor's /proc link does
    // the same for anyone.
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace fileio
