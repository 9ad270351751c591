// Loads save_interposer.cpp's library into the runs of a test (see that file for its switches).
#ifndef QUORVEX_TESTS_SAVE_INTERPOSER_H
#define QUORVEX_TESTS_SAVE_INTERPOSER_H

#include <cstdlib>
#include <string>

#include "tool_runner.h"

namespace save_interposer {

// library: the interposer, or another test library (engine_faults.h); asan_options: more of
// ASAN_OPTIONS for the run (":name=value...").
inline void preload(tool_runner::RunOptions &options,
                    const std::string &library = QUORVEX_SAVE_INTERPOSER,
                    const std::string &asan_options = "") {
    options.set_env.push_back({"LD_PRELOAD", library});
    // A sanitizer build wants its runtime first among the libraries; the preloaded one is not.
    const char *asan = std::getenv("ASAN_OPTIONS");
    options.set_env.push_back({"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                                   ":verify_asan_link_order=0" + asan_options});
}

}  // namespace save_interposer

#endif
