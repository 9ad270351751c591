// quorvex-batch's run: everything that can refuse the whole batch checked before any image, then
// one secure image per manifest row, made by worker threads that share the loaded firmware and
// signing key, each reported in the JSON Lines report once it is on disk.
#pragma once

#include <command_line/cmdline.h>

namespace batch {

// The batch's exit codes; a stop by a signal ends with 128 + the signal.
constexpr int kAllOk = 0;
constexpr int kCommandLineRefused = 1;
constexpr int kRowsFailed = 2;
constexpr int kBatchRefused = 3;  // before any image, or the run could not go on

// Runs the batch the parsed options describe; returns the exit code.
int run_batch(const cmdline::parser &options);

}  // namespace batch
