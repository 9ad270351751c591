// The individual checks on a secure header, each over the 904 header bytes; used by
// image_check.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <bytes/byte_order.h>
#include <cipher/building_blocks.h>
#include <image/image_format.h>

#include "verifier/image_check.h"

namespace verifier::detail {

using bytes::load_u16;
using bytes::load_u32;

// Bit length of the record's modulus (0 when it is zero).
size_t modulus_bits(const uint8_t header[SECURE_HEADER_BYTES]);

// Whether the key record is consistent: a 256-byte odd modulus, an odd exponent of at least 3
// whose high byte is zero, rr = 2^4096 mod n and n0_inv * n = -1 mod 2^32. False with what is
// wrong, as one sentence, in problems.
bool record_consistent(const uint8_t header[SECURE_HEADER_BYTES], std::string &problems);

// Whether the record holds key's n and e; false with how it differs in problems.
bool record_holds_key(const uint8_t header[SECURE_HEADER_BYTES], const SignerKey &key,
                      std::string &problems);

// Whether the ephemeral point is a valid public point on P-256.
inline bool ephemeral_point_valid(const uint8_t header[SECURE_HEADER_BYTES]) {
    return p256_check_point(header + SH_EPHEMERAL_X, header + SH_EPHEMERAL_Y) == FIRMWARE_CIPHER_OK;
}

}  // namespace verifier::detail
