#include "device_key.h"

#include <text/escape.h>

#include <algorithm>

#include <bytes/wipe.h>
#include <cipher/building_blocks.h>

namespace batch {

Sha256 point_fingerprint(const uint8_t x[32], const uint8_t y[32]) {
    uint8_t sec1[65];
    sec1[0] = 0x04;
    std::reverse_copy(x, x + 32, sec1 + 1);
    std::reverse_copy(y, y + 32, sec1 + 33);
    Sha256 digest{};
    sha256_digest(sec1, sizeof sec1, digest.data());
    return digest;
}

DeviceTarget::~DeviceTarget() { wipe(); }

void DeviceTarget::wipe() { bytes::wipe(scalar_); }

packager::Recipient DeviceTarget::recipient() const {
    return by_point_ ? packager::Recipient::of_point(point_.x.data(), point_.y.data())
                     : packager::Recipient::of_scalar(scalar_.data());
}

DeviceTarget::Loaded DeviceTarget::load(const ManifestRow &row, const DeviceKey &key,
                                        const firmwareCipher_engine_ops &engine,
                                        Sha256 &fingerprint, std::string &reason) {
    wipe();
    by_point_ = key.source == KeySource::public_key;
    if (by_point_) {
        point_ = key.point;
        fingerprint = point_fingerprint(point_.x.data(), point_.y.data());
        return Loaded::ok;
    }
    const std::string file = "firmware_key " + text::quoted(row.firmware_key, 256) + ": ";
    const image_format::KeyFileRead read =
        image_format::read_firmware_key(row.firmware_key, scalar_);
    if (read.status != image_format::KeyFileStatus::read) {
        reason = file + image_format::key_file_cause(read);
        return Loaded::refused;
    }
    if (p256_check_scalar(scalar_.data()) != FIRMWARE_CIPHER_OK) {
        wipe();
        reason = file + "not a P-256 private scalar";
        return Loaded::refused;
    }
    // The run's engine: a point only to fingerprint the key by, so mbedTLS's multiplication, at
    // thirty times the cost, is not worth it here.
    uint8_t x[32];
    uint8_t y[32];
    const int32_t rc = engine.base_multiply(scalar_.data(), x, y);
    if (rc != FIRMWARE_CIPHER_OK) {
        wipe();
        char why[256];
        firmwareCipher_library_reason(why, sizeof why);
        reason = file + "its public point cannot be computed: " + engine.library + ": " + why;
        return Loaded::engine_failed;
    }
    fingerprint = point_fingerprint(x, y);
    return Loaded::ok;
}

}  // namespace batch
