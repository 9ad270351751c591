/*
 * Turns an RSA public key into the signer's device record and its SHA-256, then into text or bytes
 * for output. The key comes from a key file, from raw modulus and exponent bytes or from a token;
 * each path ends in record_of, the one place where the cipher library accepts or refuses the key.
 * The rendering functions take a record already filled in, so they run only after a kDone.
 */
#include "keys/device_record.h"

#include <text/hex.h>

#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>

#include <bytes/big_number.h>
#include <token/token_key.h>

#include "keys/exit_codes.h"
#include "keys/key_forms.h"

namespace keys {

namespace {

using Number = bytes::BigNumber;

const char kRefusal[] =
    "the device record holds only RSA-2048 keys with a public exponent below 2^24";

// Whatever code firmwareCipher_record fails with, the caller gets the same sentence and
// kKeyRefused.
int record_of(const mbedtls_mpi &n, const mbedtls_mpi &e, DeviceRecord &out, std::string &error) {
    if (firmwareCipher_record(&n, &e, &out.record, out.digest) == FIRMWARE_CIPHER_OK) return kDone;
    error = kRefusal;
    return kKeyRefused;
}

// One C array of the bytes, twelve to a line.
std::string c_array(const char *name, const uint8_t *data, size_t length) {
    std::string text =
        "static const uint8_t " + std::string(name) + "[" + std::to_string(length) + "] = {";
    // With 32 bytes, indexes 0, 12 and 24 start new lines, and the byte at 31 gets no comma.
    for (size_t i = 0; i < length; ++i) {
        text += i % 12 == 0 ? "\n    " : " ";
        text += "0x" + text::to_hex(data + i, 1) + (i + 1 < length ? "," : "");
    }
    return text + "\n};\n";
}

}  // namespace

// A public key file is enough here (allow_public is true), since the record needs only n and e.
int record_of_key_file(const bytes::WipedVector &file, DeviceRecord &out, std::string &error) {
    PkContext key;
    const int parsed = parse_key_of_type(file, true, MBEDTLS_PK_RSA, key, error);
    if (parsed != kDone) return parsed;
    Number n;
    Number e;
    // The null pointers skip p, q and d, so no private value is copied out of the parsed key.
    if (mbedtls_rsa_export(mbedtls_pk_rsa(*key.get()), &n.value, nullptr, nullptr, nullptr,
                           &e.value) != 0) {
        error = "the key's public values cannot be read";
        return kKeyRefused;
    }
    return record_of(n.value, e.value, out, error);
}

int record_of_values(const std::vector<uint8_t> &modulus, const std::vector<uint8_t> &exponent,
                     DeviceRecord &out, std::string &error) {
    Number n;
    Number e;
    // Both values are read as big-endian. Reading fails only when memory cannot be had, hence
    // kFileOrToken and not a refused key.
    if (mbedtls_mpi_read_binary(&n.value, modulus.data(), modulus.size()) != 0 ||
        mbedtls_mpi_read_binary(&e.value, exponent.data(), exponent.size()) != 0) {
        error = "out of memory";
        return kFileOrToken;
    }
    return record_of(n.value, e.value, out, error);
}

int record_of_token_key(const std::string &uri, DeviceRecord &out, std::string &error) {
    token::PublicKey values;
    if (!token::read_public_key(uri, values, error)) return kFileOrToken;
    return record_of_values(values.modulus, values.exponent, out, error);
}

std::string digest_lines(const DeviceRecord &record) {
    return "hash:\n" + text::to_hex(record.digest, sizeof record.digest) + "\n";
}

// The match is exact, so "BIN" is unknown; form is left as it was when false is returned.
bool parse_record_form(const std::string &text, RecordForm &form) {
    if (text == "bin") {
        form = RecordForm::bin;
    } else if (text == "hex") {
        form = RecordForm::hex;
    } else if (text == "c") {
        form = RecordForm::c;
    } else {
        return false;
    }
    return true;
}

std::string record_in_form(const DeviceRecord &record, RecordForm form) {
    // The struct's bytes as they lie in memory are the output, so its field order and layout are
    // the file format.
    const auto *bytes = reinterpret_cast<const uint8_t *>(&record.record);
    const size_t length = sizeof record.record;
    // The length is passed because the record may hold zero bytes, which would end a C string
    // early.
    if (form == RecordForm::bin) return std::string(reinterpret_cast<const char *>(bytes), length);
    if (form == RecordForm::hex) return text::to_hex(bytes, length) + "\n";
    const std::string digest = text::to_hex(record.digest, sizeof record.digest);
    return "/* The signer's device key record, as in every secure image it signs: n, e, rr and\n"
           " * n0_inv, each little-endian (made by quorvex-keys record).\n"
           " * SHA-256 of the record: " +
           digest +
           " */\n"
           "#ifndef QUORVEX_SIGNER_RECORD_H\n"
           "#define QUORVEX_SIGNER_RECORD_H\n\n"
           "#include <stdint.h>\n\n"
           "#define QUORVEX_SIGNER_RECORD_LENGTH " +
           std::to_string(length) +
           "u\n"
           "#define QUORVEX_SIGNER_RECORD_SHA256_LENGTH " +
           std::to_string(sizeof record.digest) + "u\n\n" +
           c_array("quorvex_signer_record", bytes, length) + "\n" +
           c_array("quorvex_signer_record_sha256", record.digest, sizeof record.digest) +
           "\n#endif\n";
}

}  // namespace keys
