/*
 * Holds one row's device key at a time and gives a fingerprint of its public point, taken directly
 * from a public_key row or computed from a firmware_key file's scalar. load() must have returned
 * ok before recipient() or scalar() is used, since both follow the source that load() recorded.
 */
#include "device_key.h"

#include <fileio/file_io.h>

#include <bytes/wipe.h>
#include <cipher/building_blocks.h>

namespace batch {

DeviceTarget::~DeviceTarget() { wipe(); }

// by_point_ stays as it was, so after a wipe scalar() of a firmware_key row still points at the
// wiped bytes.
void DeviceTarget::wipe() { bytes::wipe(scalar_); }

packager::Recipient DeviceTarget::recipient() const {
    return by_point_ ? packager::Recipient::of_point(point_.x.data(), point_.y.data())
                     : packager::Recipient::of_scalar(scalar_.data());
}

DeviceTarget::Loaded DeviceTarget::load(const ManifestRow &row, const DeviceKey &key,
                                        const firmwareCipher_engine_ops &engine,
                                        Sha256 &fingerprint, std::string &reason) {
    // Done before the source is chosen, so that a public_key row does not keep the previous row's
    // scalar in memory.
    wipe();
    by_point_ = key.source == KeySource::public_key;
    if (by_point_) {
        point_ = key.point;
        fingerprint = point_fingerprint(point_.x.data(), point_.y.data());
        return Loaded::ok;
    }
    const std::string file = "firmware_key " + fileio::shown_path(row.firmware_key) + ": ";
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
    // The scalar has passed its check by now, so a failure here is told apart from a refused key.
    if (rc != FIRMWARE_CIPHER_OK) {
        wipe();
        reason = file + "its public point cannot be computed: " + library_failure(engine);
        return Loaded::engine_failed;
    }
    fingerprint = point_fingerprint(x, y);
    return Loaded::ok;
}

}  // namespace batch
