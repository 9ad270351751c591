// quorvex-verify's command line, in the order the usage text lists the options.
#pragma once

#include <command_line/cmdline.h>

namespace verifier {

// Declares the options; the base address and the digests are refused by the parser when they do
// not parse, so that the usage names them.
void register_verify_options(cmdline::parser &parser);

}  // namespace verifier
