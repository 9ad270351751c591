// quorvex-batch's command line, in the order the usage text lists the options.
#pragma once

#include <cmdline/cmdline.h>

namespace batch {

// The most worker threads --jobs accepts: each holds one image's temporary while it writes it,
// and a process may have only so many saves under way. Far more than the cores of a packaging
// machine, for work that keeps a core busy.
constexpr int kMaxJobs = 128;

// Declares the options; --jobs defaults to the number of cores.
void register_batch_options(cmdline::parser &parser);

}  // namespace batch
