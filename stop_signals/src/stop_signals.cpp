#include "stop_signals/stop_signals.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

namespace stop_signals {

namespace {

constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

std::atomic<int> g_held{0};
static_assert(std::atomic<int>::is_always_lock_free, "read from signal handlers");

// The handler's cleanup, read by the handler: a lock-free atomic, no lock.
std::atomic<void (*)()> g_cleanup{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free, "read from signal handlers");

// The count of CleanupOnDeath objects and the dispositions change together under this lock,
// never taken in the handler.
std::mutex g_handlers_lock;
int g_users = 0;
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount];

// Changing this thread's mask fails only for an unknown "how" or a bad pointer (EINVAL, EFAULT),
// neither of which these calls can pass: there is nothing to check.
void change_mask(int how, const sigset_t *signals, sigset_t *old) {
    (void)pthread_sigmask(how, signals, old);
}

extern "C" void clean_up_and_die(int signal_number) {
    const int saved_errno = errno;
    void (*const cleanup)() = g_cleanup.load();
    if (cleanup != nullptr) cleanup();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    // Once the handler returns and unblocks it, the signal raised again is delivered with the
    // default action: the process dies of it. Neither call fails for these signals (EINVAL is
    // for a number that names no signal); were one to fail all the same, the handler would come
    // back to a process whose cleanup is done and whose savers wait for the end, or run again
    // and again: it ends the process instead, with the status a shell gives a death by that
    // signal. Both, and _exit, are async-signal-safe.
    if (sigaction(signal_number, &fallback, nullptr) != 0 || raise(signal_number) != 0)
        _exit(128 + signal_number);
    errno = saved_errno;
}

}  // namespace

sigset_t set() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : kSignals) sigaddset(&signals, s);
    return signals;
}

void block_from_now_on() {
    const sigset_t signals = set();
    change_mask(SIG_BLOCK, &signals, nullptr);
}

void unblock_from_now_on() {
    const sigset_t signals = set();
    change_mask(SIG_UNBLOCK, &signals, nullptr);
}

int wait_for_one(std::chrono::nanoseconds timeout) {
    const sigset_t signals = set();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const struct timespec wait = {static_cast<time_t>(seconds.count()),
                                  static_cast<long>((timeout - seconds).count())};
    const int number = sigtimedwait(&signals, nullptr, &wait);
    return number > 0 ? number : 0;  // -1: EAGAIN (none in time) or EINTR
}

Blocked::Blocked() {
    const int saved_errno = errno;
    const sigset_t signals = set();
    change_mask(SIG_BLOCK, &signals, &old_);
    errno = saved_errno;
}

Blocked::~Blocked() {
    const int saved_errno = errno;
    change_mask(SIG_SETMASK, &old_, nullptr);
    errno = saved_errno;
}

CleanupOnDeath::CleanupOnDeath(void (*cleanup)()) {
    std::lock_guard<std::mutex> lock(g_handlers_lock);
    if (g_users++ != 0) return;
    g_cleanup.store(cleanup);
    struct sigaction handler {};
    handler.sa_handler = clean_up_and_die;
    sigemptyset(&handler.sa_mask);
    for (int s : kSignals) sigaddset(&handler.sa_mask, s);  // one cleanup at a time
    for (size_t i = 0; i < kSignalCount; ++i) {
        g_installed[i] = false;
        // A disposition that cannot be read is left alone, as someone else's would be.
        if (sigaction(kSignals[i], nullptr, &g_previous[i]) != 0) continue;
        if ((g_previous[i].sa_flags & SA_SIGINFO) != 0 || g_previous[i].sa_handler != SIG_DFL)
            continue;  // ignored, or someone else's: left alone
        g_installed[i] = sigaction(kSignals[i], &handler, nullptr) == 0;
    }
}

CleanupOnDeath::~CleanupOnDeath() {
    std::lock_guard<std::mutex> lock(g_handlers_lock);
    if (--g_users != 0) return;
    for (size_t i = 0; i < kSignalCount; ++i) {
        // The disposition read at the start, given back: valid, so the call cannot fail.
        if (g_installed[i]) (void)sigaction(kSignals[i], &g_previous[i], nullptr);
        g_installed[i] = false;
    }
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
