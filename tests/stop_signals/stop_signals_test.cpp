// The stop signals' plumbing: blocked per thread and taken by wait_for_one, blocked for good in
// every thread started afterwards, and the handler that cleans up and then lets the signal end
// the process, leaving alone a signal that is ignored or someone else's. What ends a process runs
// in a child of the test's own; its cleanup and handlers tell the parent through a pipe.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stop_signals/stop_signals.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::atomic<bool> g_refuse_default{false};  // sigaction refuses to set SIG_DFL, when true

}  // namespace

extern "C" int sigaction(int number, const struct sigaction *action, struct sigaction *old) {
    using Real = int (*)(int, const struct sigaction *, struct sigaction *);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sigaction"));
    if (g_refuse_default.load() && action != nullptr && action->sa_handler == SIG_DFL) {
        errno = EINVAL;
        return -1;
    }
    return real(number, action, old);
}

namespace {

bool blocked_here(int number) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, number) == 1;
}

bool pending(int number) {
    sigset_t signals;
    sigpending(&signals);
    return sigismember(&signals, number) == 1;
}

TEST(StopSignals, ABlockedSignalWaitsUntilTakenAndTheMaskComesBack) {
    for (const int number : stop_signals::kSignals) {
        SCOPED_TRACE(number);
        ASSERT_FALSE(blocked_here(number));
        {
            const stop_signals::Blocked blocked;
            for (const int each : stop_signals::kSignals) EXPECT_TRUE(blocked_here(each));
            raise(number);
            EXPECT_TRUE(pending(number));
            EXPECT_EQ(stop_signals::wait_for_one(std::chrono::milliseconds(0)), number);
            EXPECT_FALSE(pending(number));
        }
        EXPECT_FALSE(blocked_here(number));
    }
}

TEST(StopSignals, WaitingForNoneEndsAfterTheTimeout) {
    const stop_signals::Blocked blocked;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_signals::wait_for_one(std::chrono::milliseconds(60)), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// How a child of the test ended, and what its pipe carried: a byte for each cleanup or handler run.
struct Ending {
    int status = 0;
    std::string told;
};

int g_pipe = -1;  // the child's end of the pipe

void tell(char what) { (void)!write(g_pipe, &what, 1); }

// Runs body in a child (which ends after 10 s at the latest, of SIGALRM) and returns how the child
// ended: with body's value, or of a signal.
Ending in_child(const std::function<int()> &body) {
    int ends[2];
    if (pipe(ends) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        g_pipe = ends[1];
        alarm(10);
        _exit(body());
    }
    close(ends[1]);
    Ending ending;
    char byte;
    while (read(ends[0], &byte, 1) == 1) ending.told += byte;
    close(ends[0]);
    waitpid(pid, &ending.status, 0);
    return ending;
}

TEST(StopSignals, BlockedForGoodInEveryThreadStartedAfterwards) {
    for (const int number : stop_signals::kSignals) {
        SCOPED_TRACE(number);
        const Ending ending = in_child([number] {
            stop_signals::block_from_now_on();
            bool in_thread = false;
            std::thread([&in_thread] {
                in_thread = true;
                for (const int each : stop_signals::kSignals) in_thread &= blocked_here(each);
            }).join();
            if (!in_thread) return 1;
            kill(getpid(), number);  // to the process: any thread could take it
            return stop_signals::wait_for_one(std::chrono::seconds(5)) == number ? 0 : 2;
        });
        ASSERT_TRUE(WIFEXITED(ending.status)) << ending.status;
        EXPECT_EQ(WEXITSTATUS(ending.status), 0);
    }
}

void cleanup() { tell('c'); }
extern "C" void their_handler(int) { tell('h'); }

// Each disposition a signal can have before a holder comes, and the holders' lifetimes.
TEST(StopSignals, TheCleanupRunsOnlyForADefaultDispositionThenTheSignalEndsTheProcess) {
    enum class Before { fallback, ignored, handled };
    const struct {
        const char *name;
        Before before;
        int holders;  // CleanupOnDeath objects made
        int gone;     // of them destroyed before the signal
        bool dies;    // of the signal
        std::string told;
    } cases[] = {
        {"one holder", Before::fallback, 1, 0, true, "c"},
        {"two holders, one gone", Before::fallback, 2, 1, true, "c"},
        {"every holder gone: the default again", Before::fallback, 2, 2, true, ""},
        {"ignored (nohup)", Before::ignored, 1, 0, false, ""},
        {"someone else's handler", Before::handled, 1, 0, false, "h"},
    };
    for (const auto &c : cases) {
        for (const int number : stop_signals::kSignals) {
            SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(number));
            const Ending ending = in_child([&c, number] {
                if (c.before == Before::ignored) signal(number, SIG_IGN);
                if (c.before == Before::handled) signal(number, their_handler);
                std::optional<stop_signals::CleanupOnDeath> holders[2];
                for (int i = 0; i < c.holders; ++i) holders[i].emplace(cleanup);
                for (int i = 0; i < c.gone; ++i) holders[i].reset();
                raise(number);
                return 0;
            });
            EXPECT_EQ(ending.told, c.told);
            if (c.dies) {
                ASSERT_TRUE(WIFSIGNALED(ending.status)) << ending.status;
                EXPECT_EQ(WTERMSIG(ending.status), number);
            } else {
                ASSERT_TRUE(WIFEXITED(ending.status)) << ending.status;
                EXPECT_EQ(WEXITSTATUS(ending.status), 0);
            }
        }
    }
}

// A handler that cannot give the signal its default back must not return to a process whose
// cleanup is done (nor run again and again): it ends the process with a shell's 128 + N.
TEST(StopSignals, AHandlerThatCannotRestoreTheDefaultStillEndsTheProcess) {
    for (const int number : stop_signals::kSignals) {
        SCOPED_TRACE(number);
        const Ending ending = in_child([number] {
            const stop_signals::CleanupOnDeath holder(cleanup);
            g_refuse_default = true;
            raise(number);
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(ending.status)) << ending.status;
        EXPECT_EQ(WEXITSTATUS(ending.status), 128 + number);
        EXPECT_EQ(ending.told, "c");
    }
}

}  // namespace
