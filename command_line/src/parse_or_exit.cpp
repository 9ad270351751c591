/*
 * Runs a parse and ends the process unless the program can go on, printing the usage and, after a
 * failed parse, the first error.
 */
#include <cstdlib>
#include <iostream>

#include "command_line/cmdline.h"

namespace cmdline {

void parser::parse_or_exit(int argc, const char *const *argv) {
    if (options_by_name.count("help") == 0) {
        add_flag("help", '?', "print this message");
    }
    const bool ok = parse_args(argc, argv);
    enforce_outcome(argc, ok);
}

// A bare program call shows the usage instead of complaining about missing options.
void parser::enforce_outcome(int argc, bool ok) {
    // Help wins over errors: --help beside a bad argument still shows the usage and exits with 0.
    const bool help = is_given("help");
    if ((argc == 1 && !ok) || help) {
        if (help && help_on_stdout) {
            std::cout << usage_text() << std::flush;
        } else {
            std::cerr << usage_text();
        }
        std::exit(0);
    }
    if (!ok) {
        std::cerr << first_error() << std::endl << usage_text();
        std::exit(1);
    }
}

}  // namespace cmdline
