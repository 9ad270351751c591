// quorvex-verify's run, from a parsed command line to the report and the exit code.
#ifndef QUORVEX_VERIFIER_VERIFY_RUN_H
#define QUORVEX_VERIFIER_VERIFY_RUN_H

#include <command_line/cmdline.h>

namespace verifier {

enum ExitCode { kAccepted = 0, kCommandLine = 1, kRejected = 2, kInputOutput = 3 };

// Prints "quorvex-verify VERSION"; kAccepted.
int print_version();

// Reads the inputs the options name, checks the image, prints the report (text or JSON) and
// writes the plain firmware when asked; the exit code. Failures are told on standard error.
int run_verify(const cmdline::parser &parser);

}  // namespace verifier

#endif
