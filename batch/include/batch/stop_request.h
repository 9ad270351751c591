// A clean stop on SIGINT, SIGTERM or SIGHUP: the first asks the batch to take no new rows and
// finish what is under way; a second ends the process at once, after any token call that may be
// rewriting the token's files (stop_signals::Held) and with every temporary removed.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace batch {

class StopRequest {
  public:
    // Called on the stop thread for a second signal, before the temporaries are removed and the
    // process ends with 128 + the signal: the caller's last words (closing the report, so that
    // no line starts after them; a log line; nothing that may wait for long).
    using LastWords = std::function<void(int signal_number)>;

    // Blocks the three signals in the calling thread, and so in every thread it starts from now
    // on: construct it before any other thread. Then waits for them on a thread of its own.
    explicit StopRequest(LastWords last_words);
    ~StopRequest();
    StopRequest(const StopRequest &) = delete;
    StopRequest &operator=(const StopRequest &) = delete;

    // The first signal's number, or 0 while none has come.
    int signal_number() const { return signal_.load(); }
    bool requested() const { return signal_number() != 0; }

  private:
    void wait_for_signals();

    LastWords last_words_;
    std::atomic<int> signal_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace batch
