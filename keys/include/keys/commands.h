// quorvex-keys' commands. Each takes its own arguments (argv[0] is the command's name) and
// returns the tool's exit code (keys/exit_codes.h).
#ifndef QUORVEX_KEYS_COMMANDS_H
#define QUORVEX_KEYS_COMMANDS_H

#include <vector>

namespace keys {

struct Command {
    const char *name;
    const char *summary;
    int (*run)(int argc, const char *const *argv);
};

int run_signer(int argc, const char *const *argv);
int run_record(int argc, const char *const *argv);
int run_devices(int argc, const char *const *argv);
int run_manifest(int argc, const char *const *argv);
int run_public(int argc, const char *const *argv);
int run_import_ec(int argc, const char *const *argv);
int run_export_ec(int argc, const char *const *argv);

// Every command, in the order the help lists them.
const std::vector<Command> &all_commands();

}  // namespace keys

#endif
