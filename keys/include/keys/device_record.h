// The signer's 520-byte device key record, exactly as quorvex writes it into every image, and
// its SHA-256 (the pin quorvex prints after "hash:"), in the forms a loader's build takes.
#ifndef QUORVEX_KEYS_DEVICE_RECORD_H
#define QUORVEX_KEYS_DEVICE_RECORD_H

#include <cstdint>
#include <string>
#include <vector>

#include <cipher/firmware_cipher.h>

#include "keys/key_files.h"

namespace keys {

struct DeviceRecord {
    rsa_device_pubkey record{};
    uint8_t digest[FIRMWARE_CIPHER_DIGEST_BYTES]{};
};

// From an RSA key file, private or public, in any form mbedTLS reads. kKeyRefused when it is no
// RSA key or one the record cannot hold (RSA-2048, exponent below 2^24).
int record_of_key_file(const bytes::WipedVector &file, DeviceRecord &out, std::string &error);

// From a key on a token: its public values (no PIN needed on most tokens). kFileOrToken when
// the token fails, kKeyRefused when the record cannot hold the key.
int record_of_token_key(const std::string &uri, DeviceRecord &out, std::string &error);

// From big-endian modulus and exponent, as a token shows them.
int record_of_values(const std::vector<uint8_t> &modulus, const std::vector<uint8_t> &exponent,
                     DeviceRecord &out, std::string &error);

// "hash:" and the digest in hexadecimal, each on its line, as quorvex prints them.
std::string digest_lines(const DeviceRecord &record);

enum class RecordForm { bin, hex, c };

// "bin", "hex" or "c"; false for anything else.
bool parse_record_form(const std::string &text, RecordForm &form);

// The record in that form: its 520 bytes; 1040 hexadecimal digits and a line end; or a C
// header with the record and its digest as const uint8_t arrays, their lengths and the digest
// as a comment.
std::string record_in_form(const DeviceRecord &record, RecordForm form);

}  // namespace keys

#endif
