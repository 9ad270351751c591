// The check of a whole manifest before any image is made: it must open, parse to its end, have
// a usable header and at least one row, and name no device twice (a second row for a device
// would overwrite the first's image). Row-level faults (row_check.h) do not stop it, and names
// that fail the name check are not compared: no image bears them, their rows fail on their own
// (a spreadsheet's trailing ",," rows must not refuse the batch). Every row counts, whatever the
// shard, so that all shards of one manifest agree.
//
// Memory: 8 bytes per row with a valid device name (a 64-bit digest of the name; up to twice
// that while the list grows), not the names. When two digests are equal, a second reading of
// the manifest keeps only the names behind those digests and compares them exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "batch/manifest_file.h"
#include "batch/manifest_reader.h"

namespace batch {

struct ManifestSummary {
    uint64_t rows = 0;  // data rows; the reading for the images must see the same count
    bool public_key_column = false;
    bool firmware_key_column = false;
    ManifestStamp stamp;  // the file as the check read it, unchanged from its start to its end
};

// True with the summary filled, or false with the reason the whole batch is refused.
// visit, when given, sees every row of the first reading, in order (the batch collects the
// firmware_key files there, to protect them).
bool scan_manifest(const std::string &path, ManifestSummary &summary, std::string &reason,
                   const std::function<void(const ManifestRow &)> &visit = {});

}  // namespace batch
