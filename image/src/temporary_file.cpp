#include "temporary_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace image_io {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// Written only with the signals blocked, read by the handler: no allocation, no locks there.
char g_path[PATH_MAX];
volatile sig_atomic_t g_armed = 0;  // g_path names a file of ours that must go on a signal
std::atomic<bool> g_taken{false};   // a TemporaryFile owns the buffer
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount];

extern "C" void remove_and_reraise(int signal_number) {
    const int saved_errno = errno;
    if (g_armed) unlink(g_path);
    g_armed = 0;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    // Delivered with the default action as soon as the handler returns and unblocks it.
    raise(signal_number);
    errno = saved_errno;
}

// Blocks the three signals for its lifetime, so that the buffer and the flag change together
// as the handler sees them.
class SignalsBlocked {
  public:
    SignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : kSignals) sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsBlocked() {
        const int saved_errno = errno;
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved_errno;
    }
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

  private:
    sigset_t old_;
};

void install_handlers() {
    struct sigaction handler {};
    handler.sa_handler = remove_and_reraise;
    sigemptyset(&handler.sa_mask);
    for (int s : kSignals) sigaddset(&handler.sa_mask, s);  // one cleanup at a time
    for (size_t i = 0; i < kSignalCount; ++i) {
        g_installed[i] = false;
        if (sigaction(kSignals[i], nullptr, &g_previous[i]) != 0) continue;
        if ((g_previous[i].sa_flags & SA_SIGINFO) != 0 || g_previous[i].sa_handler != SIG_DFL)
            continue;  // ignored, or someone else's: left alone
        g_installed[i] = sigaction(kSignals[i], &handler, nullptr) == 0;
    }
}

void restore_handlers() {
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (g_installed[i]) sigaction(kSignals[i], &g_previous[i], nullptr);
        g_installed[i] = false;
    }
}

}  // namespace

int TemporaryFile::create(const std::string &pattern) {
    if (owner_ || g_taken.exchange(true)) {
        errno = EBUSY;
        return -1;
    }
    owner_ = true;
    if (pattern.size() >= sizeof g_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    SignalsBlocked blocked;
    std::memcpy(g_path, pattern.c_str(), pattern.size() + 1);
    install_handlers();
    // mkstemp fills in the name in the buffer itself; armed only once the file is ours, so a
    // signal can never remove a file of that name that someone else made.
    const int fd = mkostemp(g_path, O_CLOEXEC);
    if (fd >= 0) g_armed = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return fd;
}

bool TemporaryFile::rename_to(const std::string &target) {
    if (!owner_ || !g_armed) {
        errno = EINVAL;
        return false;
    }
    // Blocked, so that a signal cannot remove the name after the rename has given it away.
    SignalsBlocked blocked;
    if (rename(g_path, target.c_str()) != 0) return false;
    g_armed = 0;
    return true;
}

TemporaryFile::~TemporaryFile() {
    if (!owner_) return;
    {
        SignalsBlocked blocked;
        if (g_armed) unlink(g_path);
        g_armed = 0;
        g_path[0] = '\0';
        restore_handlers();
    }
    g_taken = false;
}

}  // namespace image_io
