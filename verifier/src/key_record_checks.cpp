// Consistency of the device key record and its comparison with a given key.
#include <string>
#include <vector>

#include <mbedtls/bignum.h>

#include <bytes/big_number.h>
#include <cipher/firmware_cipher.h>

#include "header_checks.h"

namespace verifier::detail {
namespace {

// 2048 for the 256-byte modulus; twice this is the power of two that rr is computed from.
constexpr size_t kModulusBits = 8 * RSA_DEVICE_MODULUS_BYTES;

using bytes::BigNumber;

// The text stays empty exactly as long as no problem was added, which is what both record checks
// return on.
void append(std::string &text, const std::string &problem) {
    if (!text.empty()) text += "; ";
    text += problem;
}

// Length of a little-endian integer without its top zero bytes.
size_t significant_length(const uint8_t *bytes, size_t length) {
    while (length > 0 && bytes[length - 1] == 0) --length;
    return length;
}

// Compares values, not encodings: both sides are little-endian and top zero bytes don't count, so
// 01 00 01 00 in the record equals a key's 01 00 01.
bool same_integer(const uint8_t *a, size_t a_length, const std::vector<uint8_t> &b) {
    const size_t length = significant_length(a, a_length);
    if (length != significant_length(b.data(), b.size())) return false;
    for (size_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// Gives 0 for a zero number and for a failed read alike; record_consistent then reports the
// modulus as too short and leaves out the rr check.
size_t bits_of(const uint8_t *bytes, size_t length) {
    BigNumber number;
    if (mbedtls_mpi_read_binary_le(&number.value, bytes, length) != 0) return 0;
    return mbedtls_mpi_bitlen(&number.value);
}

// Whether rr = 2^4096 mod n; n must be non-zero.
bool rr_matches(const uint8_t *n_bytes, const uint8_t *rr_bytes) {
    // The chain stops at the first call that fails, and a failure counts as a mismatch, so a
    // library error can't pass for a matching rr.
    BigNumber n, rr, expected;
    if (mbedtls_mpi_read_binary_le(&n.value, n_bytes, RSA_DEVICE_MODULUS_BYTES) != 0 ||
        mbedtls_mpi_read_binary_le(&rr.value, rr_bytes, RSA_DEVICE_MODULUS_BYTES) != 0 ||
        mbedtls_mpi_lset(&expected.value, 1) != 0 ||
        mbedtls_mpi_shift_l(&expected.value, 2 * kModulusBits) != 0 ||
        mbedtls_mpi_mod_mpi(&expected.value, &expected.value, &n.value) != 0) {
        return false;
    }
    // rr has to be the fully reduced remainder: a stored rr + n is congruent but still refused.
    return mbedtls_mpi_cmp_mpi(&expected.value, &rr.value) == 0;
}

}  // namespace

size_t modulus_bits(const uint8_t header[SECURE_HEADER_BYTES]) {
    return bits_of(header + SH_PUBKEY_N, RSA_DEVICE_MODULUS_BYTES);
}

// Collects the problems instead of stopping at the first, so one run names them together; true
// means the text stayed empty.
bool record_consistent(const uint8_t header[SECURE_HEADER_BYTES], std::string &problems) {
    const uint8_t *n = header + SH_PUBKEY_N;
    const uint8_t *e = header + SH_PUBKEY_E;
    problems.clear();

    const size_t bits = modulus_bits(header);
    const bool n_odd = (n[0] & 1) != 0;
    // The packager takes any key whose modulus fills 256 bytes (2041 to 2048 bits).
    if (bits <= kModulusBits - 8) {
        // 2040 bits would fit in 255 bytes and is refused; 2041 is the smallest size that passes.
        append(problems,
               "n is a " + std::to_string(bits) + "-bit number, too short for a 256-byte modulus");
    }
    if (!n_odd) append(problems, "n is even");
    // The exponent is four bytes, least significant first, so e[3] is the top one and a passing
    // exponent is below 2^24.
    if (e[3] != 0) append(problems, "the exponent's high byte is not zero");
    const uint32_t exponent = load_u32(e);
    // 65537 passes; 1 is odd but below 3, and 2 is even.
    if ((exponent & 1) == 0 || exponent < 3) {
        append(problems, "the exponent " + std::to_string(exponent) + " is not odd and at least 3");
    }
    // n0_inv * m0 = -1 mod 2^32 (m0: the least significant word of n); even n has no such value.
    const uint32_t product = load_u32(header + SH_PUBKEY_N0_INV) * load_u32(n);
    // The unsigned product wraps, which gives the reduction mod 2^32: m0 = 3 with n0_inv =
    // 0x55555555 makes 0xFFFFFFFF and passes.
    if (n_odd && product != 0xFFFFFFFFu) append(problems, "n0_inv * n is not -1 mod 2^32");
    // A zero n has no remainder to compare with, and it is already reported as too short.
    if (bits > 0 && !rr_matches(n, header + SH_PUBKEY_RR)) {
        append(problems, "rr is not 2^4096 mod n");
    }
    return problems.empty();
}

// Only compares the record with the key, whose numbers are little-endian too; whether n0_inv and
// rr fit the modulus is record_consistent's part.
bool record_holds_key(const uint8_t header[SECURE_HEADER_BYTES], const SignerKey &key,
                      std::string &problems) {
    problems.clear();
    if (!same_integer(header + SH_PUBKEY_N, RSA_DEVICE_MODULUS_BYTES, key.modulus)) {
        append(problems, "the record's modulus is not the key's (a " +
                             std::to_string(bits_of(key.modulus.data(), key.modulus.size())) +
                             "-bit modulus)");
    }
    if (!same_integer(header + SH_PUBKEY_E, 4, key.exponent)) {
        append(problems, "the record's exponent " + std::to_string(load_u32(header + SH_PUBKEY_E)) +
                             " is not the key's");
    }
    return problems.empty();
}

}  // namespace verifier::detail
