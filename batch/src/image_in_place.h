// An image in the output folder read back, and what --resume and the audit check of it against
// the release it should belong to: its header fields at their fixed offsets, and for the audit
// everything the device's loader checks (the signature under the release's own signer record),
// and, given the device's scalar, that it decrypts to the firmware.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <cipher/engine.h>
#include <packager/image_builder.h>

#include "batch/report_line.h"

namespace batch {

// What every image of one release holds.
struct ReleaseImage {
    packager::PlainFirmware plain;  // the firmware (body, then its information header)
    uint16_t product_id = 0;
    uint32_t base_addr = 0;  // for the messages; plain.counter_base is what the image uses
    Sha256 record_sha256{};  // of the signer's record
};

// Where a device's image lies in the output folder: OUT_DIR/DEVICE.bin.
std::string image_path(const std::string &out_dir, const std::string &device);

// An unsigned image's file (the image, then the 0 to 3 encrypted header bytes its signature
// covers and the image does not hold) split into the image and tail. False, file untouched, when
// its length is not that of an unsigned image of a body of body_len bytes.
bool split_unsigned(std::vector<uint8_t> &file, uint32_t body_len, std::vector<uint8_t> &tail);

// Reads the regular file at path whole into bytes (a symbolic link is not followed, nor a FIFO
// waited for). False with why, a predicate for the caller's subject ("is missing", "cannot be
// read: ...", "is not a regular file").
bool read_image(const std::string &path, std::vector<uint8_t> &bytes, std::string &why);

// --resume's check of an image whose digest matches its ok line: the fields that say which
// release made it, at their fixed offsets (the length, the information header and so the counter
// base, the product id, the signer record's digest). False with what differs.
bool made_by_release(const std::vector<uint8_t> &image, const ReleaseImage &release,
                     std::string &why);

// The file's SHA-256, and the digest's state after the whole 64-byte blocks of the body's first
// bytes, which the data the signature covers starts with too: one pass over the body for both.
struct ImageDigest {
    Sha256 file{};
    sha256_stream body_start{};
    size_t body_start_length = 0;
};
ImageDigest digest_image(const std::vector<uint8_t> &image, uint32_t body_len, sha256_impl impl);

// The SHA-256 that the image's signature covers: the ciphertext, signed_tail (the 0 to 3
// encrypted header bytes that complete the body's last word), zeros to the block, the first 648
// header bytes. digest: digest_image's of image, whose length the caller has checked.
Sha256 signed_data_digest(const std::vector<uint8_t> &image, const ReleaseImage &release,
                          const uint8_t *signed_tail, size_t signed_tail_length,
                          const ImageDigest &digest);

// The audit's check of an image that made_by_release has passed, the loader's checks that need
// no device secret: the marker and the fixed value, the zero bytes, R a point on P-256 (checker's
// own check), and the RSA-PSS signature over the signed data (the ciphertext, signed_tail, zeros to
// the block, the first 648 header bytes) under the record in the header. digest: digest_image's of
// image. False with what failed.
bool image_verifies(const std::vector<uint8_t> &image, const ReleaseImage &release,
                    const uint8_t *signed_tail, size_t signed_tail_length,
                    const firmwareCipher_engine_ops &checker, const ImageDigest &digest,
                    std::string &why);

// For a device whose scalar is known: the image decrypts to the firmware under the shared point
// k * R that the device takes, on checker. buffer is the caller's working room (reused across
// images). signed_tail receives the encrypted header bytes that complete the body's last word.
// False with what failed; nothing of the key or the plain firmware is in it.
bool image_decrypts(const std::vector<uint8_t> &image, const ReleaseImage &release,
                    const uint8_t scalar[32], const firmwareCipher_engine_ops &checker,
                    std::vector<uint8_t> &buffer, std::vector<uint8_t> &signed_tail,
                    std::string &why);

}  // namespace batch
