// A row's device key as the release binding names it, shared by the workers and the audit.
#pragma once

#include <string>

#include <cipher/engine.h>
#include <image/firmware_key_file.h>
#include <packager/image_builder.h>

#include "batch/manifest_reader.h"
#include "batch/report_line.h"
#include "batch/row_check.h"

namespace batch {

// The device one image is for: the row's point, or the scalar its firmware_key file holds (wiped
// when this goes or takes the next row).
class DeviceTarget {
  public:
    DeviceTarget() = default;
    ~DeviceTarget();
    DeviceTarget(const DeviceTarget &) = delete;
    DeviceTarget &operator=(const DeviceTarget &) = delete;

    // Takes the row's device key (its point, or its firmware_key file read) and gives that key's
    // fingerprint, a scalar's public point computed on engine. Otherwise the reason (naming the
    // key file, escaped), and whether the row's key or the engine failed.
    enum class Loaded { ok, refused, engine_failed };
    Loaded load(const ManifestRow &row, const DeviceKey &key,
                const firmwareCipher_engine_ops &engine, Sha256 &fingerprint, std::string &reason);
    packager::Recipient recipient() const;
    // The scalar of a firmware_key row, or null for a public_key row.
    const uint8_t *scalar() const { return by_point_ ? nullptr : scalar_.data(); }
    void wipe();

  private:
    bool by_point_ = false;
    bytes::Scalar scalar_;
    PublicPoint point_;
};

}  // namespace batch
