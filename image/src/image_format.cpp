// The secure-image format checked against the cipher's block layout at compile time: every
// offset of the secure header follows from the field before it, and the parts that the cipher
// lays out (the block's header bytes, its trailer, the device key record, the signature) have
// the cipher's sizes. Nothing here runs.
#include "image/image_format.h"

#include <cstddef>

namespace {

// Compares values of two different enumerations without the warning that comparing the
// enumerators themselves gives.
constexpr bool same(long a, long b) { return a == b; }

// The information header: the tag and the address inside it.
static_assert(INFO_TAG_1 < INFO_HEADER_BYTES && INFO_IMAGE_ADDR + 4 <= INFO_HEADER_BYTES, "");

// The part of the secure header that the packager fills in before encrypting, and that the
// cipher's output block carries: the information header, the marker, the fixed value 8, the id.
static_assert(SH_MARKER == SH_INFO_HEADER + INFO_HEADER_BYTES, "the marker follows the info");
static_assert(SH_FIXED_VALUE == SH_MARKER + 4 && SH_PRODUCT_ID == SH_FIXED_VALUE + 2, "");
static_assert(SH_CIPHER_HEADER_END == SH_PRODUCT_ID + 2, "the product id ends the block header");
static_assert(same(SH_CIPHER_HEADER_END, FIRMWARE_CIPHER_HEADER_BYTES),
              "the secure header starts with the header bytes the cipher's block carries");

// The block's trailer, copied as it is: R.x, R.y, the zero bytes.
static_assert(SH_EPHEMERAL_X == SH_CIPHER_HEADER_END, "R follows the block's header bytes");
static_assert(SH_EPHEMERAL_Y == SH_EPHEMERAL_X + FIRMWARE_CIPHER_SCALAR_BYTES, "");
static_assert(SH_ZERO == SH_EPHEMERAL_Y + FIRMWARE_CIPHER_SCALAR_BYTES, "");
static_assert(same(SH_ZERO_BYTES, FIRMWARE_CIPHER_ZERO_BYTES), "");
static_assert(SH_PUBKEY - SH_EPHEMERAL_X == FIRMWARE_CIPHER_TRAILER_BYTES,
              "the block's trailer is copied whole into the secure header");

// The device key record, byte for byte as the cipher lays it out.
static_assert(SH_PUBKEY == SH_ZERO + SH_ZERO_BYTES, "");
static_assert(SH_PUBKEY_N == SH_PUBKEY + offsetof(rsa_device_pubkey, n), "");
static_assert(SH_PUBKEY_E == SH_PUBKEY + offsetof(rsa_device_pubkey, e), "");
static_assert(SH_PUBKEY_RR == SH_PUBKEY + offsetof(rsa_device_pubkey, rr), "");
static_assert(SH_PUBKEY_N0_INV == SH_PUBKEY + offsetof(rsa_device_pubkey, n0_inv), "");
static_assert(SH_SIGNATURE == SH_PUBKEY + RSA_DEVICE_PUBKEY_BYTES, "the signature follows it");
static_assert(sizeof(rsa_device_pubkey) == RSA_DEVICE_PUBKEY_BYTES, "");

// The signature ends the header, and covers everything before it.
static_assert(SH_SIGNED_BYTES == SH_SIGNATURE, "");
static_assert(SECURE_HEADER_BYTES == SH_SIGNATURE + SIGNATURE_BYTES, "");

// The limits that the device's loader, the README and the scripts also state.
static_assert(MAX_BODY_BYTES % 16 == 0, "the largest body's block fills the buffer exactly");
static_assert(MAX_BODY_BYTES == 1048448 && SECURE_HEADER_BYTES == 904 && SECURE_IMAGE_GROWTH == 856,
              "the image format is an external interface: these values are fixed");

}  // namespace
