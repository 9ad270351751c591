/*
 * Reads images back and holds them against a release. An image is body_len bytes of ciphertext
 * with the secure header right behind. Its length has to be settled first, by split_unsigned or
 * made_by_release, since the later checks index the buffer without testing its size again.
 * digest_image keeps a hash state that signed_data_digest, called by image_verifies, carries on
 * from, and image_decrypts can supply the signed tail that image_verifies needs. No state is kept
 * between calls.
 */
#include "image_in_place.h"

#include <fileio/descriptor.h>
#include <fileio/file_io.h>
#include <sys/stat.h>
#include <text/errno_text.h>
#include <text/hex.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <bytes/byte_order.h>
#include <bytes/wipe.h>
#include <cipher/building_blocks.h>
#include <image/image_format.h>
#include <image/signed_data.h>

namespace batch {

namespace {

// The image must hold at least SECURE_HEADER_BYTES; with a shorter one the pointer would fall
// before the buffer.
const uint8_t *header_of(const std::vector<uint8_t> &image) {
    return image.data() + image.size() - SECURE_HEADER_BYTES;
}

}  // namespace

// The normalising works on the text alone, without a look at the disk: "./out" and "out/" with
// device d1 both give "out/d1.bin".
std::string image_path(const std::string &out_dir, const std::string &device) {
    return (std::filesystem::path(out_dir) / (device + ".bin")).lexically_normal().string();
}

bool split_unsigned(std::vector<uint8_t> &file, uint32_t body_len, std::vector<uint8_t> &tail) {
    const size_t image_bytes = size_t{body_len} + SECURE_HEADER_BYTES;
    // With body_len 10 the last word ends at 12, so the tail is 2 bytes; with 12 it is empty.
    const size_t tail_bytes = image_format::word_end(body_len) - body_len;
    if (file.size() != image_bytes + tail_bytes) return false;
    // The tail is copied out before the resize cuts it off.
    tail.assign(file.begin() + static_cast<long>(image_bytes), file.end());
    file.resize(image_bytes);
    return true;
}

bool read_image(const std::string &path, std::vector<uint8_t> &bytes, std::string &why) {
    fileio::Descriptor file;
    struct stat st;
    const fileio::ReadResult opened = fileio::open_regular_file(path, file, st, false);
    if (opened.status == fileio::ReadStatus::not_regular) {
        why = "is not a regular file";
        return false;
    }
    if (opened.status != fileio::ReadStatus::read) {
        why = opened.error == ENOENT ? "is missing"
                                     : "cannot be opened: " + text::errno_text(opened.error);
        return false;
    }
    // The size is the one found at opening: bytes appended later are not read, and an empty file
    // gives true with empty bytes, which leaves the length check to the caller.
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = read(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero before the expected size means the file got shorter since it was opened; without
        // this case the loop would never end.
        if (n <= 0) {
            why = n < 0 ? "cannot be read: " + text::errno_text(errno)
                        : std::string("shrank while it was read");
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool made_by_release(const std::vector<uint8_t> &image, const ReleaseImage &release,
                     std::string &why) {
    const uint64_t expected = uint64_t{release.plain.body_len} + SECURE_HEADER_BYTES;
    // First of all, because header_of and the fixed offsets below hold only for an image of this
    // length.
    if (image.size() != expected) {
        why = "the image is " + std::to_string(image.size()) + " bytes, not the " +
              std::to_string(expected) + " of this firmware's";
        return false;
    }
    const uint8_t *header = header_of(image);
    // In the plain firmware the information header follows the body directly.
    const uint8_t *info = release.plain.data + release.plain.body_len;
    const uint32_t image_addr = bytes::load_u32(header + SH_INFO_HEADER + INFO_IMAGE_ADDR);
    const uint32_t wanted_addr = bytes::load_u32(info + INFO_IMAGE_ADDR);
    // The comparison of the whole information header would catch this too; testing the address
    // first gives a more telling reason.
    if (image_addr != wanted_addr) {
        // Shown relative to the base: with base 0x11000000, an address of 0x11004000 is reported
        // as 0x4000.
        why = "its counter base is " + text::hex32(image_addr - release.base_addr) + ", not " +
              text::hex32(wanted_addr - release.base_addr) + " (another firmware's image address)";
        return false;
    }
    if (std::memcmp(header + SH_INFO_HEADER, info, INFO_HEADER_BYTES) != 0) {
        why = "its information header is not this firmware's";
        return false;
    }
    const uint16_t product_id = bytes::load_u16(header + SH_PRODUCT_ID);
    if (product_id != release.product_id) {
        why = "the image is for product " + std::to_string(product_id) + ", not " +
              std::to_string(release.product_id);
        return false;
    }
    // The release keeps just the digest of its signer's record, so the record in the header is
    // hashed to compare.
    Sha256 record{};
    sha256_digest(header + SH_PUBKEY, RSA_DEVICE_PUBKEY_BYTES, record.data());
    if (record != release.record_sha256) {
        why = "its signer record (SHA-256 " + text::to_hex(record.data(), record.size()) +
              ") is not this release's signer's";
        return false;
    }
    return true;
}

ImageDigest digest_image(const std::vector<uint8_t> &image, uint32_t body_len, sha256_impl impl) {
    ImageDigest digest;
    // Capped at the image's size, so that an image shorter than the body is still hashed without
    // reading past its end.
    const size_t body = std::min<size_t>(body_len, image.size());
    // For a body of 200 bytes this is 192: the last 8 are hashed separately by each digest that
    // starts from this state.
    digest.body_start_length = body - body % 64;
    sha256_stream_start(&digest.body_start, impl);
    sha256_stream_update(&digest.body_start, image.data(), digest.body_start_length);
    // The copy forks the hash: this one runs on to the end of the file, while body_start stays
    // unfinished for signed_data_digest.
    sha256_stream file = digest.body_start;
    sha256_stream_update(&file, image.data() + digest.body_start_length,
                         image.size() - digest.body_start_length);
    sha256_stream_finish(&file, digest.file.data());
    return digest;
}

Sha256 signed_data_digest(const std::vector<uint8_t> &image, const ReleaseImage &release,
                          const uint8_t *signed_tail, size_t signed_tail_length,
                          const ImageDigest &digest) {
    static const uint8_t zeros[16] = {0};
    const uint32_t body_len = release.plain.body_len;
    const uint8_t *header = header_of(image);
    // Works on a copy, so the caller's digest can be used again. It must come from digest_image
    // with this release's body_len: a larger start would wrap the subtraction below.
    sha256_stream signed_data = digest.body_start;
    const size_t start = digest.body_start_length;
    sha256_stream_update(&signed_data, image.data() + start, body_len - start);
    sha256_stream_update(&signed_data, signed_tail, signed_tail_length);
    // With body_len 10 the tail fills bytes 10 and 11 and the zeros begin at 12. The gap must not
    // exceed the 16 bytes of the array.
    sha256_stream_update(&signed_data, zeros,
                         image_format::signed_length(body_len) - image_format::word_end(body_len));
    sha256_stream_update(&signed_data, header, SH_SIGNED_BYTES);
    Sha256 signed_digest{};
    sha256_stream_finish(&signed_data, signed_digest.data());
    return signed_digest;
}

bool image_verifies(const std::vector<uint8_t> &image, const ReleaseImage &release,
                    const uint8_t *signed_tail, size_t signed_tail_length,
                    const firmwareCipher_engine_ops &checker, const ImageDigest &digest,
                    std::string &why) {
    const uint8_t *header = header_of(image);
    // The plain comparisons come before the point check and the signature, so a malformed header
    // is refused without any curve or RSA work.
    if (bytes::load_u32(header + SH_MARKER) != SECURE_HEADER_MARKER ||
        bytes::load_u16(header + SH_FIXED_VALUE) != SECURE_HEADER_FIXED_VALUE) {
        why = "its secure header has no marker 0xDEADBEEF and value 8";
        return false;
    }
    if (std::any_of(header + SH_ZERO, header + SH_ZERO + SH_ZERO_BYTES,
                    [](uint8_t b) { return b != 0; })) {
        why = "bytes 120 to 127 of its secure header are not zero";
        return false;
    }
    if (checker.check_point(header + SH_EPHEMERAL_X, header + SH_EPHEMERAL_Y) !=
        FIRMWARE_CIPHER_OK) {
        why = "its ephemeral point R is not a point on P-256";
        return false;
    }
    const uint32_t body_len = release.plain.body_len;
    const size_t tail_needed = image_format::word_end(body_len) - body_len;
    // A tail of another length would shift the zeros and the header in the signed data, and the
    // signature would fail for a reason that hides the cause.
    if (signed_tail_length != tail_needed) {
        why = "its ok line does not carry the " + std::to_string(tail_needed) +
              " signed bytes that complete the body's last word, which checking its signature "
              "needs without the device's key";
        return false;
    }
    const Sha256 signed_digest =
        signed_data_digest(image, release, signed_tail, signed_tail_length, digest);
    // Copied into a real record because the header's bytes in the vector have no guaranteed
    // alignment for the struct.
    rsa_device_pubkey record;
    std::memcpy(&record, header + SH_PUBKEY, sizeof record);
    if (checker.verify_digest(&record, signed_digest.data(), header + SH_SIGNATURE) !=
        RSA_PSS_VALID) {
        why = "its RSA-PSS signature does not verify under its signer record";
        return false;
    }
    return true;
}

bool image_decrypts(const std::vector<uint8_t> &image, const ReleaseImage &release,
                    const uint8_t scalar[32], const firmwareCipher_engine_ops &checker,
                    std::vector<uint8_t> &buffer, std::vector<uint8_t> &signed_tail,
                    std::string &why) {
    const uint8_t *header = header_of(image);
    // The firmware encrypted again under the shared point k * R that the device takes: the same
    // ciphertext, and the encrypted header bytes that complete the last word.
    uint8_t key[16];
    const int32_t rc = ecies_shared_key_on(checker.id, scalar, header + SH_EPHEMERAL_X,
                                           header + SH_EPHEMERAL_Y, key);
    if (rc != FIRMWARE_CIPHER_OK) {
        why = "its shared point cannot be computed with the device's key (status " +
              std::to_string(rc) + ")";
        return false;
    }
    const uint32_t body_len = release.plain.body_len;
    // With body_len 10 this is 3 words, 12 bytes: the cipher runs over whole words and takes the
    // first 2 bytes of the information header along.
    const uint32_t words = static_cast<uint32_t>(image_format::word_end(body_len) / 4);
    buffer.resize(4 * static_cast<size_t>(words));
    present128_ctr_xor(key, release.plain.counter_base, release.plain.data, buffer.data(), words);
    // Wiped before the result is looked at, so a match and a mismatch both leave no key on the
    // stack.
    bytes::wipe(key, sizeof key);
    const bool same = std::memcmp(buffer.data(), image.data(), body_len) == 0;
    // Set on a mismatch as well. The comparison above stops at body_len, since the image does not
    // hold these bytes.
    signed_tail.assign(buffer.begin() + body_len, buffer.end());
    if (!same) {
        why = "it does not decrypt to the firmware with the device's key";
        return false;
    }
    return true;
}

}  // namespace batch
