#pragma once

#include "command_line/cmdline.h"

// Declares the tool's options, in the order the usage text lists them.
void register_tool_options(cmdline::parser &parser);
