// A row's device key as the release binding names it, and the image digests that --resume and
// the audit compare: shared by the workers and the audit.
#pragma once

#include <fileio/file_io.h>

#include <optional>
#include <string>
#include <vector>

#include <packager/firmware_packager.h>

#include "batch/manifest_reader.h"
#include "batch/report_line.h"
#include "batch/row_check.h"

namespace batch {

// SHA-256 of the SEC1 uncompressed point, 04 || X || Y big-endian, from little-endian
// coordinates: the device key's fingerprint whichever form the manifest gave.
Sha256 point_fingerprint(const uint8_t x[32], const uint8_t y[32]);

// Sets packager up to encrypt for the row's device (its point, or its firmware_key file read) and
// gives that device key's fingerprint. False with the reason (naming the key file, escaped).
bool load_device_key(FirmwarePackager &packager, const std::string &packager_errors,
                     const ManifestRow &row, const DeviceKey &key, Sha256 &fingerprint,
                     std::string &reason);

// Digest of the pieces of one file, in order.
Sha256 sha256_of(const std::vector<fileio::Piece> &pieces);

// The SHA-256 of the regular file at path (a link is not followed), or nothing when it cannot be
// read whole.
std::optional<Sha256> file_sha256(const std::string &path);

}  // namespace batch
