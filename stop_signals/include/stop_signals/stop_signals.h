// The signals that ask a tool to stop: SIGINT (a terminal's ^C), SIGTERM (what Kubernetes and
// Slurm send) and SIGHUP (a closed terminal). The one home of their plumbing: their set, blocking
// them per thread, waiting for one, the handler that cleans up before the process dies of one,
// and the sections that a stop must not cut short: after C_Login, say, SoftHSM2 rewrites its
// token file in place, and a process that dies then leaves the token unusable.
#pragma once

#include <signal.h>

#include <chrono>

namespace stop_signals {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The three signals as a set.
sigset_t set();

// Blocks the three signals in the calling thread from now on, and so in every thread it starts
// afterwards (a new thread takes its creator's mask), for a process that takes them with
// wait_for_one: call it before any other thread starts, or one of those may be handed a signal.
void block_from_now_on();

// Unblocks the three signals in the calling thread from now on: for a process whose last thread
// that took them with wait_for_one has ended, so that a signal (one pending too) acts as its
// disposition says instead of waiting, blocked, for the process's end.
void unblock_from_now_on();

// Takes one of the three signals that is pending (blocked meanwhile, as block_from_now_on leaves
// them), waiting up to timeout for one to come: its number, or 0 when none came in time or
// another signal's handler interrupted the wait.
int wait_for_one(std::chrono::nanoseconds timeout);

// Blocks the three signals in this thread for the object's lifetime (errno kept). One that
// arrives meanwhile stays pending and is delivered, or taken by wait_for_one, afterwards.
class Blocked {
  public:
    Blocked();
    ~Blocked();
    Blocked(const Blocked &) = delete;
    Blocked &operator=(const Blocked &) = delete;

  private:
    sigset_t old_;
};

// While at least one of these lives, in any thread, each of the three signals whose disposition
// is the default gets a handler that calls cleanup and then lets the signal end the process, as
// the default would have (a parent sees it die of that signal). An ignored signal stays ignored
// (nohup), and one that another handler takes is left to it. The last one gone puts the
// dispositions back. cleanup runs in a signal handler, on whichever thread the signal lands:
// async-signal-safe calls only, no locks, no allocation. One cleanup per process: the first
// holder's is the one called.
class CleanupOnDeath {
  public:
    explicit CleanupOnDeath(void (*cleanup)());
    ~CleanupOnDeath();
    CleanupOnDeath(const CleanupOnDeath &) = delete;
    CleanupOnDeath &operator=(const CleanupOnDeath &) = delete;
};

// A section that a stop waits for: the signals blocked in this thread, and counted process-wide
// so that a thread that stops the process at once (a second ^C) first waits for held_sections()
// to come back to 0.
class Held {
  public:
    Held();
    ~Held();
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

  private:
    Blocked blocked_;
};

// The sections under way in the process; async-signal-safe.
int held_sections();

// Waits, sleeping in short steps, until no section is held or about timeout_ms have passed. True
// when none is held. Async-signal-safe.
bool wait_for_held_sections(int timeout_ms);

}  // namespace stop_signals
