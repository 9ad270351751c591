#include "batch/stop_request.h"

#include <fileio/file_io.h>
#include <stop_signals/stop_signals.h>
#include <unistd.h>

#include <chrono>

namespace batch {

namespace {

// How long a second signal waits for a token call under way: a login takes milliseconds, and a
// token that hangs must not make the process unstoppable but by SIGKILL.
constexpr int kHeldSectionWaitMs = 10000;

}  // namespace

StopRequest::StopRequest(LastWords last_words) : last_words_(std::move(last_words)) {
    stop_signals::block_from_now_on();
    thread_ = std::thread([this] { wait_for_signals(); });
}

StopRequest::~StopRequest() {
    done_.store(true);
    thread_.join();
}

void StopRequest::wait_for_signals() {
    // To see done_ at the end of the run soon: a run waits up to this long for its last step.
    constexpr std::chrono::milliseconds kPoll{5};
    while (!done_.load()) {
        const int number = stop_signals::wait_for_one(kPoll);
        if (number == 0) continue;  // none came in the poll's time
        int expected = 0;
        if (signal_.compare_exchange_strong(expected, number)) continue;  // the first
        stop_signals::wait_for_held_sections(kHeldSectionWaitMs);
        // The last words first: they close the report, so that no line starts after them, and
        // only then do the temporaries go, the very last step. A save that their removal cuts
        // short waits for the end (fileio) rather than fail, but were a line still to come, a
        // worker could report it failed.
        if (last_words_) last_words_(number);
        fileio::remove_temporaries_before_exit();
        _exit(128 + number);
    }
}

}  // namespace batch
