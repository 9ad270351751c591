// quorvex-batch's command line, in the order the usage text lists the options.
#pragma once

#include <cmdline/cmdline.h>

namespace batch {

// The most worker threads --jobs accepts.
constexpr int kMaxJobs = 1024;

// Declares the options; --jobs defaults to the number of cores.
void register_batch_options(cmdline::parser &parser);

}  // namespace batch
