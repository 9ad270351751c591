// quorvex-keys: makes and converts the keys the other tools take, with their code for every
// format. Exit codes: 0 done, 1 the command line was refused, 2 a key was refused, 3 a file or
// the token failed.
#include <fileio/standard_streams.h>
#include <text/escape.h>

#include <iostream>
#include <string>

#include <quorvex_version.h>

#include "keys/commands.h"
#include "keys/exit_codes.h"

namespace {

std::string overview() {
    std::string text =
        "usage: quorvex-keys COMMAND [options]\n"
        "       quorvex-keys COMMAND --help\n"
        "       quorvex-keys --version\n"
        "commands:\n";
    for (const keys::Command &command : keys::all_commands()) {
        const std::string name = command.name;
        text += "  " + name + std::string(12 - name.size(), ' ') + command.summary + "\n";
    }
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    // Before any file is opened, so that none of them can become the console.
    if (!fileio::ensure_standard_descriptors()) return keys::kFileOrToken;
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        std::cout << overview();
        return keys::kDone;
    }
    if (first == "--version") {
        std::cout << "quorvex-keys " QUORVEX_VERSION "\n";
        return keys::kDone;
    }
    for (const keys::Command &command : keys::all_commands()) {
        if (first == command.name) return command.run(argc - 1, argv + 1);
    }
    std::cerr << (first.empty()
                      ? "quorvex-keys: a command is needed\n"
                      : "quorvex-keys: unknown command " + text::quoted(first, 256) + "\n")
              << overview();
    return keys::kCommandLine;
}
