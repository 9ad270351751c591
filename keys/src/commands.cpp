/*
 * The table that drives the command line: main runs the entry whose name equals the first
 * argument, and its help lists the entries in this order, padding each name to 12 columns, so a
 * longer name would break that padding.
 */
#include "keys/commands.h"

namespace keys {

const std::vector<Command> &all_commands() {
    static const std::vector<Command> commands = {
        {"signer", "a new RSA-2048 signing key, in a file or generated on a token", run_signer},
        {"record", "the signer's 520-byte device key record and its SHA-256", run_record},
        {"devices", "N device firmware keys and their manifest for quorvex-batch", run_devices},
        {"manifest", "the manifest for quorvex-batch of existing device keys", run_manifest},
        {"public", "a firmware key's public point, as the manifest takes it", run_public},
        {"import-ec", "an openssl P-256 private key as a firmware key", run_import_ec},
        {"export-ec", "a firmware key as an openssl P-256 private key", run_export_ec},
    };
    return commands;
}

}  // namespace keys
