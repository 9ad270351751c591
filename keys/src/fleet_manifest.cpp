/*
 * Gathers a row for each device in memory, its name and its key's public point in hexadecimal, and
 * saves them together as a public file; a failed add leaves the text unchanged.
 */
#include "keys/fleet_manifest.h"

#include <cstdint>

#include "keys/key_forms.h"

namespace keys {

bool FleetManifest::add(const std::string &device, const Scalar &key) {
    std::string point;
    if (!public_point_hex(key, point)) return false;
    text_ += device + "," + point + "\n";
    ++rows_;
    return true;
}

int FleetManifest::save(const std::string &path, std::string &error) const {
    return save_output(path, reinterpret_cast<const uint8_t *>(text_.data()), text_.size(), false,
                       error);
}

}  // namespace keys
