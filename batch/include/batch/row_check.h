// The checks that fail one manifest row without stopping the batch: its device name and its key.
#pragma once

#include <string>

#include "batch/manifest_reader.h"
#include "batch/public_key.h"

namespace batch {

enum class KeySource { public_key, firmware_key };

struct DeviceKey {
    KeySource source = KeySource::public_key;
    PublicPoint point;  // for a public_key row; a firmware_key row names its file in the row
};

// "row 3 (line 5)": how every row-level reason starts.
std::string row_label(const ManifestRow &row);

// True when the row can be packaged, key set; otherwise false with the reason, naming the row,
// its line and the column (a bad device name, both or neither key filled, a malformed point, a
// key path with a zero byte). The device name is quoted with every unprintable byte escaped.
// The point of a public_key row is checked by the run's engine.
bool check_row(const ManifestRow &row, const firmwareCipher_engine_ops &engine, DeviceKey &key,
               std::string &reason);

}  // namespace batch
