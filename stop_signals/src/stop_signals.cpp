#include "stop_signals/stop_signals.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace stop_signals {

namespace {

std::atomic<int> g_held{0};
static_assert(std::atomic<int>::is_always_lock_free, "read from signal handlers");

}  // namespace

sigset_t set() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : kSignals) sigaddset(&signals, s);
    return signals;
}

Blocked::Blocked() {
    const int saved_errno = errno;
    const sigset_t signals = set();
    pthread_sigmask(SIG_BLOCK, &signals, &old_);
    errno = saved_errno;
}

Blocked::~Blocked() {
    const int saved_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved_errno;
}

// Counted only once blocked, and uncounted before the signals come back, so that a handler on
// this thread never sees its own section.
Held::Held() { g_held.fetch_add(1); }

Held::~Held() { g_held.fetch_sub(1); }

int held_sections() { return g_held.load(); }

bool wait_for_held_sections(int timeout_ms) {
    const struct timespec step = {0, 1000000};  // 1 ms
    for (int waited = 0; g_held.load() != 0; ++waited) {
        if (waited >= timeout_ms) return false;
        nanosleep(&step, nullptr);
    }
    return true;
}

}  // namespace stop_signals
