// quorvex-keys public: the public point of a firmware key, for the batch manifest or openssl.
#include <iostream>

#include "keys/command_options.h"
#include "keys/commands.h"
#include "keys/exit_codes.h"
#include "keys/key_forms.h"

namespace keys {

int run_public(int argc, const char *const *argv) {
    CommandOptions command("public", "FIRMWARE_KEY",
                           "The firmware key's public point: SEC1 uncompressed (04, X, Y) in "
                           "hexadecimal, as the manifest's public_key column takes it, or with "
                           "--pem a SubjectPublicKeyInfo.");
    command.parser().add_flag("pem", 0, "print a PEM public key instead");
    const int parsed = command.parse(argc, argv);
    if (parsed >= 0) return parsed;

    // The scalar is used to compute the public point; what goes to standard output is the text
    // made from that point.
    Scalar key;
    std::string error;
    const int read = read_firmware_key(command.operand(0), key, error);
    if (read != kDone) return fail(read, error);
    std::string text;
    const bool pem = command.parser().is_given("pem");
    // Both writers fill text and return false on failure, which is reported as memory running out,
    // since the key has been read and accepted by then.
    if (!(pem ? public_point_pem(key, text) : public_point_hex(key, text)))
        return fail(kFileOrToken, "out of memory");
    // The hexadecimal text gets its line end here, while the PEM text is printed exactly as it was
    // made.
    std::cout << text << (pem ? "" : "\n");
    return kDone;
}

}  // namespace keys
