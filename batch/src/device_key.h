// A row's device key as the release binding names it, and the image digests that --resume and
// the audit compare: shared by the workers and the audit.
#pragma once

#include <fileio/file_io.h>

#include <optional>
#include <string>
#include <vector>

#include <packager/firmware_key_file.h>
#include <packager/image_builder.h>

#include "batch/manifest_reader.h"
#include "batch/report_line.h"
#include "batch/row_check.h"

namespace batch {

// SHA-256 of the SEC1 uncompressed point, 04 || X || Y big-endian, from little-endian
// coordinates: the device key's fingerprint whichever form the manifest gave.
Sha256 point_fingerprint(const uint8_t x[32], const uint8_t y[32]);

// The device one image is for: the row's point, or the scalar its firmware_key file holds (wiped
// when this goes or takes the next row).
class DeviceTarget {
  public:
    DeviceTarget() = default;
    ~DeviceTarget();
    DeviceTarget(const DeviceTarget &) = delete;
    DeviceTarget &operator=(const DeviceTarget &) = delete;

    // Takes the row's device key (its point, or its firmware_key file read) and gives that key's
    // fingerprint. False with the reason (naming the key file, escaped).
    bool load(const ManifestRow &row, const DeviceKey &key, Sha256 &fingerprint,
              std::string &reason);
    packager::Recipient recipient() const;
    void wipe();

  private:
    bool by_point_ = false;
    packager::Scalar scalar_{};
    PublicPoint point_;
};

// Digest of the pieces of one file, in order.
Sha256 sha256_of(const std::vector<fileio::Piece> &pieces);

// The SHA-256 of the regular file at path (a link is not followed), or nothing when it cannot be
// read whole.
std::optional<Sha256> file_sha256(const std::string &path);

}  // namespace batch
