#include "verifier/option_table.h"

#include <text/hex.h>

#include <stdexcept>
#include <string>

#include <image/base_address.h>
#include <image/image_format.h>

namespace verifier {

namespace {

// Only a whole hexadecimal number: a release gate that read 0x1O000000 as 0x00000001, as
// quorvex's reading does, would check another image than the one meant. The parser refuses the
// rest as an invalid value, with what is wrong.
struct BaseAddrReader {
    std::string operator()(const std::string &text) const {
        std::string error;
        if (!image_format::read_whole_base_address(text, error))
            throw cmdline::refused_value(error);
        return text;
    }
};

struct DigestReader {
    std::string operator()(const std::string &text) const {
        if (!text::parse_digest_hex(text)) throw std::invalid_argument("digest");
        return text;
    }
};

}  // namespace

void register_verify_options(cmdline::parser &parser) {
    parser.add_option<std::string>("image", 'm', "path of the secure firmware image to check", true,
                                   "");
    parser.add_option<std::string>("firmware_key", 'e',
                                   "name of the 32-byte firmware_key: decrypt and check every byte",
                                   false, "");
    parser.add_option<std::string>("base_addr", 'a',
                                   "base_addr the image was made with, hex format", false,
                                   text::hex32(DEFAULT_LOAD_ADDR), BaseAddrReader{});
    parser.add_option<std::string>(
        "plain_output", 'o', "path to write the decrypted plain firmware (needs firmware_key)",
        false, "");
    parser.add_option<std::string>("pubkey_hash", 'k',
                                   "64 hex digits: the device's pinned digest of the key record",
                                   false, "", DigestReader{});
    parser.add_option<std::string>("signature_key", 's',
                                   "RSA private or public key file, or pkcs11: URI of a key on a "
                                   "token, the image must be signed with",
                                   false, "");
    parser.add_option<int>("product_id", 'i', "product id the image must carry", false, 0,
                           cmdline::make_range_reader(0, 65535));
    parser.add_option<std::string>(
        "firmware_sha256", 'd',
        "64 hex digits: SHA-256 of the plain firmware, body and infoheader (needs firmware_key)",
        false, "", DigestReader{});
    // No letter: giving up the signer pin should be spelled out.
    parser.add_flag("any_signer", 0,
                    "accept a signer that neither pubkey_hash nor signature_key pins (inspection)");
    parser.add_flag("json", 'j', "print the report as one JSON object");
    // No letter either: a release gate's script should say it in words.
    parser.add_flag("strict", 0,
                    "a check that warns fails the image; plain_output only on a full pass");
    parser.add_flag("version", 0, "print the version and exit");
}

}  // namespace verifier
