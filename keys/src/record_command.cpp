// quorvex-keys record: the device key record of a signing key, for the device's loader.
#include <fileio/file_io.h>

#include <iostream>
#include <stdexcept>

#include <token/token_key.h>

#include "keys/command_options.h"
#include "keys/commands.h"
#include "keys/device_record.h"
#include "keys/exit_codes.h"

namespace keys {

namespace {

// Runs inside the parser for --format: the exception makes a bad value a usage error during
// parsing, before any key is touched. The text is returned unchanged, so the option stays a string
// and run_record parses it again into a RecordForm.
struct FormReader {
    std::string operator()(const std::string &text) const {
        RecordForm form;
        if (!parse_record_form(text, form)) throw std::invalid_argument("format");
        return text;
    }
};

// The record of the KEY operand, a key file or a pkcs11: URI; a failure is printed.
int record_of_key_operand(const std::string &key, DeviceRecord &record) {
    std::string error;
    // A pkcs11: URI can carry a PIN, so messages show its redacted form and not the operand as
    // typed.
    if (token::is_pkcs11_uri(key)) {
        const int code = record_of_token_key(key, record, error);
        return code == kDone ? kDone : fail(code, token::redacted_uri(key) + ": " + error);
    }
    // The file may hold a private key, so its bytes go into a WipedVector and not a plain one.
    bytes::WipedVector file;
    int code = read_key_file(key, file, error);
    if (code != kDone) return fail(code, error);
    code = record_of_key_file(file, record, error);
    return code == kDone ? kDone : fail(code, "the key " + fileio::shown_path(key) + ": " + error);
}

}  // namespace

int run_record(int argc, const char *const *argv) {
    CommandOptions command(
        "record", "KEY|pkcs11:URI",
        "The signer's 520-byte device key record, exactly as in every image it signs, from an RSA "
        "private or public key file or a key on a token. With --output the record goes to the "
        "file and its SHA-256 is printed after \"hash:\"; without, --format writes the record to "
        "standard output, and with neither only the digest is printed.");
    cmdline::parser &parser = command.parser();
    parser.add_option<std::string>("format", 'f',
                                   "bin (the 520 bytes), hex, or c (a header for the loader)",
                                   false, "bin", FormReader{});
    parser.add_option<std::string>("output", 'o', "the file to write the record to", false, "");
    const int parsed = command.parse(argc, argv);
    if (parsed >= 0) return parsed;

    const std::string &key = command.operand(0);
    RecordForm form = RecordForm::bin;
    // The result can be ignored: FormReader has accepted any value given, and without one the text
    // is "bin", which form already holds.
    parse_record_form(parser.value_of<std::string>("format"), form);
    const bool to_file = parser.is_given("output");
    std::string error;
    // A token URI names no file the output could replace, so the comparison is made for a key file
    // alone.
    if (to_file && !token::is_pkcs11_uri(key) &&
        refuse_output_over_inputs(parser.value_of<std::string>("output"), {key}, error) != kDone)
        return fail(kFileOrToken, error);

    DeviceRecord record;
    const int made = record_of_key_operand(key, record);
    if (made != kDone) return made;
    if (!to_file) {
        // The default "bin" does not count as given, so a bare command prints the digest and does
        // not send 520 raw bytes to the terminal.
        std::cout << (parser.is_given("format") ? record_in_form(record, form)
                                                : digest_lines(record));
        return kDone;
    }
    // For bin the string holds raw bytes, zeros among them, so it is saved by its size and not as
    // terminated text.
    const std::string text = record_in_form(record, form);
    const int saved =
        save_output(parser.value_of<std::string>("output"),
                    reinterpret_cast<const uint8_t *>(text.data()), text.size(), false, error);
    if (saved != kDone) return fail(saved, error);
    // Printed after the save has succeeded, so a failed save shows no hash that could be pinned by
    // mistake.
    std::cout << digest_lines(record);
    return kDone;
}

}  // namespace keys
