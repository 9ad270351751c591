// quorvex-batch's command line, in the order the usage text lists the options.
#pragma once

#include <command_line/cmdline.h>

namespace batch {

// The most worker threads --jobs accepts: each holds one image's temporary while it writes it,
// and a process may have only so many saves under way. Far more than the cores of a packaging
// machine, for work that keeps a core busy.
constexpr int kMaxJobs = 128;

// The most sessions --token-sessions asks a token for: a network HSM's rate grows with the
// signatures in flight, each a session and a worker waiting for it.
constexpr int kMaxTokenSessions = kMaxJobs;

// Declares the options; --jobs defaults to the CPUs this process may use (usable_cpus.h).
void register_batch_options(cmdline::parser &parser);

}  // namespace batch
