// quorvex-keys signer: a new signing key in a file, or generated inside a token.
#include <iostream>

#include <token/token_key.h>

#include "keys/command_options.h"
#include "keys/commands.h"
#include "keys/device_record.h"
#include "keys/exit_codes.h"
#include "keys/signing_key.h"

namespace keys {

namespace {

// The token makes the pair and hands back the modulus and exponent, which are all the record
// needs.
int signer_on_token(const std::string &uri) {
    token::PublicKey values;
    std::string error;
    if (!token::generate_signing_key(uri, values, error))
        return fail(kFileOrToken, token::redacted_uri(uri) + ": " + error);
    DeviceRecord record;
    // The pair exists on the token by this step, so a failure is reported as one of the new key
    // and not of its generation.
    const int made = record_of_values(values.modulus, values.exponent, record, error);
    if (made != kDone) return fail(made, "the new key on the token: " + error);
    std::cout << digest_lines(record);
    return kDone;
}

// The order matters: look for an existing file, generate, derive the record, save, then print. A
// key whose record cannot be made is therefore not saved, and a printed hash belongs to a key that
// is in the file.
int signer_in_file(const std::string &path) {
    std::string error;
    // Done first so that an occupied path is reported before time is spent on finding RSA primes.
    if (refuse_existing(path, error) != kDone) return fail(kFileOrToken, error);
    bytes::WipedVector file;
    if (!new_signing_key(names_pem(path), file))
        return fail(kFileOrToken, "generating the key failed (random source or memory)");
    // The record from the very bytes saved: what quorvex will read from the file.
    DeviceRecord record;
    int code = record_of_key_file(file, record, error);
    if (code == kDone) code = save_output(path, file.bytes.data(), file.bytes.size(), true, error);
    if (code != kDone) return fail(code, error);
    std::cout << digest_lines(record);
    return kDone;
}

}  // namespace

int run_signer(int argc, const char *const *argv) {
    CommandOptions command("signer", "",
                           "A new RSA-2048 signing key (e = 65537): PKCS#8, PEM when the file "
                           "name ends in .pem, else DER, mode 0600; or, for a pkcs11: URI, a key "
                           "pair generated on the token (private key sensitive, not extractable, "
                           "sign only), labelled with the URI's object and id. Prints the SHA-256 "
                           "of its device record after \"hash:\". Never replaces a file or a key.");
    command.parser().add_option<std::string>(
        "output", 'o', "the new key's file, or pkcs11: URI naming the new key", true, "");
    const int parsed = command.parse(argc, argv);
    if (parsed >= 0) return parsed;
    const std::string &output = command.parser().value_of<std::string>("output");
    // Anything that is not a pkcs11: URI is taken as a file path; either branch prints its own
    // digest or error and returns the exit code.
    return token::is_pkcs11_uri(output) ? signer_on_token(output) : signer_in_file(output);
}

}  // namespace keys
