// quorvex-verify: checks a secure firmware image the way the device's loader will and reports
// every check. Exit codes: 0 the image is accepted (every check passed, or warned without
// --strict), 1 the command line was refused, 2 the image failed a check (or warned under
// --strict), its signature was not checked or its signer is not pinned, 3 an input could not be
// read or an output not written. Every outside text it prints (paths, URIs, the command line's
// own words) is escaped, so that none can add a line to the report or to a message.
#include <command_line/cmdline.h>
#include <fileio/standard_streams.h>

#include <iostream>
#include <string>

#include "verifier/option_table.h"
#include "verifier/verify_run.h"

using verifier::kCommandLine;
using verifier::kInputOutput;
using verifier::print_version;

int main(int argc, char **argv) {
    // Before any file is opened, so that none of them can become the console.
    if (!fileio::ensure_standard_descriptors()) return kInputOutput;
    // --version alone needs none of the required options.
    if (argc == 2 && std::string(argv[1]) == "--version") return print_version();
    cmdline::parser parser;
    verifier::register_verify_options(parser);
    // A second -k or -e would otherwise silently replace the first: refused. The usage that is
    // asked for is output, and no argument echoed in a message can add a line to it.
    parser.make_strict();
    parser.parse_or_exit(argc, argv);
    if (parser.is_given("version")) return print_version();
    for (const char *option : {"plain_output", "firmware_sha256"}) {
        if (parser.is_given(option) && !parser.is_given("firmware_key")) {
            std::cerr << "--" << option << " needs --firmware_key\n" << parser.usage_text();
            return kCommandLine;
        }
    }
    return verifier::run_verify(parser);
}
