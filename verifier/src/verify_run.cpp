// quorvex-verify's run: the inputs read, the image checked, the report printed and the plain
// firmware written when asked.
#include "verifier/verify_run.h"

#include <fileio/file_io.h>
#include <fileio/same_file.h>
#include <text/escape.h>
#include <text/hex.h>

#include <iostream>
#include <string>
#include <vector>

#include <bytes/wipe.h>
#include <image/base_address.h>
#include <image/firmware_key_file.h>
#include <image/image_format.h>
#include <image/signer_key.h>
#include <quorvex_version.h>
#include <token/token_key.h>

#include "verifier/image_check.h"
#include "verifier/input_files.h"
#include "verifier/report_format.h"

namespace verifier {

namespace {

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
    key = image_format::signer_key_from_big_endian(values.modulus, values.exponent);
    return true;
}

}  // namespace

int print_version() {
    std::cout << "quorvex-verify " QUORVEX_VERSION "\n";
    return kAccepted;
}

int run_verify(const cmdline::parser &parser) {
    verifier::VerifyOptions options;
    // The option's reader has already refused what does not parse.
    image_format::parse_base_address(parser.value_of<std::string>("base_addr"), options.base_addr);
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
    bytes::Scalar firmware_key;
    if (parser.is_given("firmware_key")) {
        const std::string &path = parser.value_of<std::string>("firmware_key");
        const image_format::KeyFileRead read = image_format::read_firmware_key(path, firmware_key);
        if (read.status != image_format::KeyFileStatus::read)
            return fail_input(image_format::key_file_failure(shown(path), read));
        options.firmware_key = firmware_key.data();
    }
    if (parser.is_given("signature_key")) {
        const std::string &path = parser.value_of<std::string>("signature_key");
        verifier::SignerKey key;
        if (token::is_pkcs11_uri(path)) {
            // The token's sentences show its outside text (labels, ...) escaped already.
            if (!signer_key_from_token(path, key, error))
                return fail_input("the signature key " + shown(path) + ": " + error);
        } else if (!image_format::signer_key_from_path("the signature key", path, key, error)) {
            return fail_input(error);
        }
        options.key = key;
    }

    verifier::ReportSource source;
    source.image_path = parser.value_of<std::string>("image");
    // One byte past the largest image is enough to tell that a file is too long.
    wiped_bytes image;
    const fileio::ReadResult read =
        fileio::read_file(source.image_path, verifier::max_image_bytes + 1, image.bytes);
    source.image_bytes = static_cast<size_t>(read.size);
    if (read.status != fileio::ReadStatus::read) {
        return fail_input(fileio::read_failure("the image", source.image_path, read));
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

}  // namespace verifier
