// The signals that ask a tool to stop: SIGINT (a terminal's ^C), SIGTERM (what Kubernetes and
// Slurm send) and SIGHUP (a closed terminal). Blocking them per thread, and marking the sections
// that a stop must not cut short: after C_Login, say, SoftHSM2 rewrites its token file in place,
// and a process that dies then leaves the token unusable.
#pragma once

#include <signal.h>

namespace stop_signals {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The three signals as a set, for pthread_sigmask and sigwait.
sigset_t set();

// Blocks the three signals in this thread for the object's lifetime (errno kept). One that
// arrives meanwhile stays pending and is delivered, or taken by sigwait, afterwards.
class Blocked {
  public:
    Blocked();
    ~Blocked();
    Blocked(const Blocked &) = delete;
    Blocked &operator=(const Blocked &) = delete;

  private:
    sigset_t old_;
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
