// quorvex's packaging run, from a parsed command line to the secure image on disk.
#ifndef QUORVEX_QUORVEX_PACKAGING_RUN_H
#define QUORVEX_QUORVEX_PACKAGING_RUN_H

#include <command_line/cmdline.h>

// The exit codes of quorvex: 0 done, or one of these.
constexpr int kRefused = -1;     // missing or refused input, or a failed build or save (255)
constexpr int kLoadFailed = -2;  // the random numbers or a key could not be loaded (254)

// Loads the inputs the options name, builds the image and saves it (and the random numbers when
// asked); the exit code. Every failure has been logged by then.
int run_packaging(const cmdline::parser &options);

#endif
