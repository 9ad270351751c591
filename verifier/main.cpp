// quorvex-verify: checks a secure firmware image the way the device's loader will and reports
// every check. Exit codes: 0 the image is accepted (every check passed, or warned without
// --strict), 1 the command line was refused, 2 the image failed a check (or warned under
// --strict), its signature was not checked or its signer is not pinned, 3 an input could not be
// read or an output not written. Every outside text it prints (paths, URIs, the command line's
// own words) is escaped, so that none can add a line to the report or to a message.
#include <command_line/cmdline.h>
#include <fileio/same_file.h>
#include <fileio/standard_streams.h>
#include <text/escape.h>
#include <text/hex.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <bytes/wipe.h>
#include <image/base_address.h>
#include <image/image_format.h>
#include <quorvex_version.h>
#include <token/token_key.h>

#include "verifier/image_check.h"
#include "verifier/input_files.h"
#include "verifier/option_table.h"
#include "verifier/report_format.h"

namespace {

enum ExitCode { kAccepted = 0, kCommandLine = 1, kRejected = 2, kInputOutput = 3 };

constexpr size_t kFirmwareKeyBytes = 32;
constexpr size_t kKeyFileLimit = 64 * 1024;  // far above any RSA-2048 key file

int print_version() {
    std::cout << "quorvex-verify " QUORVEX_VERSION "\n";
    return kAccepted;
}

// Holds a file's bytes and wipes them when the scope ends: key files are secrets.
using wiped_bytes = bytes::WipedVector;

// A path or URI of the command line as the messages show it.
std::string shown(const std::string &path) {
    return text::escaped(token::is_pkcs11_uri(path) ? token::redacted_uri(path) : path);
}

int fail_input(const std::string &error) {
    std::cerr << "quorvex-verify: " << error << "\n";
    return kInputOutput;
}

// The n and e of a key on a token, little-endian as the image checks want them.
bool signer_key_from_token(const std::string &uri, verifier::SignerKey &key, std::string &error) {
    token::PublicKey values;
    if (!token::read_public_key(uri, values, error)) return false;
    key.modulus.assign(values.modulus.rbegin(), values.modulus.rend());
    key.exponent.assign(values.exponent.rbegin(), values.exponent.rend());
    return true;
}

int run(const cmdline::parser &parser) {
    verifier::VerifyOptions options;
    // The option's reader has already refused what does not parse.
    parse_base_address(parser.value_of<std::string>("base_addr"), options.base_addr);
    if (parser.is_given("product_id")) {
        options.product_id = static_cast<uint16_t>(parser.value_of<int>("product_id"));
    }
    if (parser.is_given("pubkey_hash")) {
        options.pubkey_hash = text::parse_digest_hex(parser.value_of<std::string>("pubkey_hash"));
    }
    if (parser.is_given("firmware_sha256")) {
        options.firmware_sha256 =
            text::parse_digest_hex(parser.value_of<std::string>("firmware_sha256"));
    }
    options.any_signer = parser.is_given("any_signer");
    options.strict = parser.is_given("strict");

    std::string error;
    size_t size = 0;
    wiped_bytes firmware_key;
    if (parser.is_given("firmware_key")) {
        const std::string &path = parser.value_of<std::string>("firmware_key");
        if (!verifier::read_file(path, kFirmwareKeyBytes + 1, firmware_key.bytes, size, error)) {
            return fail_input(error);
        }
        if (size != kFirmwareKeyBytes) {
            return fail_input("the firmware key " + shown(path) + " has " + std::to_string(size) +
                              " bytes, not 32");
        }
        options.firmware_key = firmware_key.bytes.data();
    }
    if (parser.is_given("signature_key")) {
        const std::string &path = parser.value_of<std::string>("signature_key");
        wiped_bytes key_file;
        verifier::SignerKey key;
        if (token::is_pkcs11_uri(path)) {
            if (!signer_key_from_token(path, key, error)) {
                // The token's texts (labels, ...) are outside text too.
                return fail_input("the signature key " + shown(path) + ": " + text::escaped(error));
            }
        } else if (!verifier::read_file(path, kKeyFileLimit + 1, key_file.bytes, size, error)) {
            return fail_input(error);
        } else if (size > kKeyFileLimit) {
            return fail_input("the signature key " + shown(path) + " is too large");
        } else if (!image_format::signer_key_from_file(key_file.bytes, key, error)) {
            return fail_input(error + ": " + shown(path));
        }
        options.key = key;
    }

    verifier::ReportSource source;
    source.image_path = parser.value_of<std::string>("image");
    // One byte past the largest image is enough to tell that a file is too long.
    wiped_bytes image;
    if (!verifier::read_file(source.image_path, verifier::max_image_bytes + 1, image.bytes,
                             source.image_bytes, error)) {
        return fail_input(error);
    }

    // Every input has been read, nothing written yet: an output over one of them would destroy it.
    if (parser.is_given("plain_output")) {
        const std::string &output = parser.value_of<std::string>("plain_output");
        for (const char *input : {"image", "firmware_key", "signature_key"}) {
            if (!parser.is_given(input)) continue;
            const std::string &path = parser.value_of<std::string>(input);
            // A key on a token is no file to overwrite, and its URI may carry a PIN.
            if (token::is_pkcs11_uri(path)) continue;
            if (fileio::same_file(output, path)) {
                return fail_input("--plain_output " + shown(output) + " is the same file as --" +
                                  input + " " + shown(path) + ", refusing to overwrite it");
            }
        }
    }

    const verifier::VerifyReport report = verifier::verify_image(image.bytes, options);
    const bool json = parser.is_given("json");
    std::cout << (json ? verifier::format_json_report(source, report)
                       : verifier::format_text_report(source, report));
    std::cout.flush();
    if (!report.passed()) {
        // An image whose signature could not be checked, or whose signer nothing pins, is not
        // accepted either.
        if (parser.is_given("plain_output")) {
            using Outcome = verifier::VerifyReport::Outcome;
            const Outcome result = report.result();
            std::cerr << "quorvex-verify: plain firmware not written: "
                      << (result == Outcome::fail       ? "the image failed a check"
                          : result == Outcome::unpinned ? "the signer is not pinned"
                          : result == Outcome::warned_under_strict
                              ? "a check warned, and --strict wants a full pass"
                              : "the signature was not checked")
                      << "\n";
        }
        return kRejected;
    }
    if (parser.is_given("plain_output") && report.decrypted) {
        const std::string &path = parser.value_of<std::string>("plain_output");
        if (!verifier::write_file_atomically(path, image.bytes.data(), image.bytes.size(), error)) {
            return fail_input(error);
        }
        if (!json) {
            std::cout << "plain firmware: " << shown(path) << " (" << image.bytes.size()
                      << " bytes)\n";
        }
    }
    return kAccepted;
}

}  // namespace

int main(int argc, char **argv) {
    // Before any file is opened, so that none of them can become the console.
    if (!fileio::ensure_standard_descriptors()) return kInputOutput;
    // --version alone needs none of the required options.
    if (argc == 2 && std::string(argv[1]) == "--version") return print_version();
    cmdline::parser parser;
    verifier::register_verify_options(parser);
    // A second -k or -e would otherwise silently replace the first: refused. The usage that is
    // asked for is output, and no argument echoed in a message can add a line to it.
    parser.refuse_repeated_options();
    parser.help_to_stdout();
    parser.escape_outside_text(text::escaped);
    parser.parse_or_exit(argc, argv);
    if (parser.is_given("version")) return print_version();
    for (const char *option : {"plain_output", "firmware_sha256"}) {
        if (parser.is_given(option) && !parser.is_given("firmware_key")) {
            std::cerr << "--" << option << " needs --firmware_key\n" << parser.usage_text();
            return kCommandLine;
        }
    }
    return run(parser);
}
