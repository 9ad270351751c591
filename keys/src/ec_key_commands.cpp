// quorvex-keys import-ec and export-ec: the firmware key to and from openssl's P-256 key files.
#include <fileio/file_io.h>

#include "keys/command_options.h"
#include "keys/commands.h"
#include "keys/exit_codes.h"
#include "keys/key_forms.h"

namespace keys {

namespace {

// Parses a conversion's command line: the input operand and --output, refused when they are
// the same file. Returns -1 to go on, else the exit code.
int parse_conversion(CommandOptions &command, int argc, const char *const *argv, std::string &input,
                     std::string &output) {
    // A parse result of 0 or more ends the command: --help gives kDone, which is 0, so only -1
    // means go on. After -1 there is exactly one operand, because both commands name one, and
    // operand(0) is there.
    const int parsed = command.parse(argc, argv);
    if (parsed >= 0) return parsed;
    input = command.operand(0);
    output = command.parser().value_of<std::string>("output");
    std::string error;
    // Checked before anything is read or saved, as the save would replace the only copy of the
    // input key.
    if (refuse_output_over_inputs(output, {input}, error) != kDone)
        return fail(kFileOrToken, error);
    return -1;
}

}  // namespace

int run_import_ec(int argc, const char *const *argv) {
    CommandOptions command("import-ec", "EC_KEY",
                           "An openssl P-256 private key (SEC1 or PKCS#8, PEM or DER, "
                           "unencrypted) as a 32-byte firmware key, mode 0600. Another curve or "
                           "kind of key is refused.");
    command.parser().add_option<std::string>("output", 'o', "the firmware key file to write", true,
                                             "");
    std::string input;
    std::string output;
    const int parsed = parse_conversion(command, argc, argv, input, output);
    if (parsed >= 0) return parsed;

    std::string error;
    // Holds the private key as the file has it, so it lives in a buffer that is wiped.
    bytes::WipedVector file;
    int code = read_key_file(input, file, error);
    if (code != kDone) return fail(code, error);
    Scalar key;
    code = scalar_from_ec_key(file, key, error);
    // The errors of scalar_from_ec_key speak of "its curve" or "its private value", so the file's
    // name goes in front; read_key_file's error is passed on as it is.
    if (code != kDone) return fail(code, "the key " + fileio::shown_path(input) + ": " + error);
    code = save_output(output, key.bytes, kScalarBytes, true, error);
    return code == kDone ? kDone : fail(code, error);
}

int run_export_ec(int argc, const char *const *argv) {
    CommandOptions command("export-ec", "FIRMWARE_KEY",
                           "A firmware key as an openssl P-256 private key with its public point, "
                           "mode 0600: SEC1 (RFC 5915), or PKCS#8 with --pkcs8; PEM when the file "
                           "name ends in .pem, else DER.");
    command.parser().add_option<std::string>("output", 'o', "the EC key file to write", true, "");
    command.parser().add_flag("pkcs8", 0, "write PKCS#8 instead of SEC1");
    std::string input;
    std::string output;
    const int parsed = parse_conversion(command, argc, argv, input, output);
    if (parsed >= 0) return parsed;

    std::string error;
    Scalar key;
    // The scalar's range is checked here, so a key of 0 or past the order is refused before
    // ec_key_file could report it as lack of memory.
    int code = read_firmware_key(input, key, error);
    if (code != kDone) return fail(code, error);
    bytes::WipedVector file;
    // The two choices are independent: --pkcs8 picks the structure, the output's name the
    // encoding. So out.PEM without the flag gives an "EC PRIVATE KEY" block.
    if (!ec_key_file(key, command.parser().is_given("pkcs8"), names_pem(output), file))
        return fail(kFileOrToken, "out of memory");
    // For PEM the size counts the trailing zero byte, which is saved with the text.
    code = save_output(output, file.bytes.data(), file.bytes.size(), true, error);
    return code == kDone ? kDone : fail(code, error);
}

}  // namespace keys
