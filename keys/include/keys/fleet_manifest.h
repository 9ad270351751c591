// The manifest quorvex-batch takes for a fleet, as quorvex-keys writes it: a "device,public_key"
// header and one row a device, its name and its firmware key's public point. devices writes it
// for the keys it makes, manifest for keys that exist already; the same rows either way.
#ifndef QUORVEX_KEYS_FLEET_MANIFEST_H
#define QUORVEX_KEYS_FLEET_MANIFEST_H

#include <cstddef>
#include <string>

#include "keys/key_files.h"

namespace keys {

class FleetManifest {
  public:
    // The device's row, in the order of the calls. False when the point cannot be computed (out
    // of memory). The name must be a device name already (image/device_name.h).
    bool add(const std::string &device, const Scalar &key);

    size_t rows() const { return rows_; }

    // Saves it as a public file (save_output): kDone, or kFileOrToken with error.
    int save(const std::string &path, std::string &error) const;

  private:
    std::string text_ = "device,public_key\n";
    size_t rows_ = 0;
};

}  // namespace keys

#endif
