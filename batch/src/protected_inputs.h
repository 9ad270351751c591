// The files a batch reads (manifest, firmware, signing key, every row's firmware_key file, a
// token URI's pin-source file, the report), by identity, so that no image and no report ever
// replaces one of them, whatever path, link or hard link leads there.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace batch {

class ProtectedInputs {
  public:
    // Only files on this device can be reached through the output folder's paths; row key files
    // elsewhere are not kept (a fleet's keys seldom share the images' file system).
    void set_output_device(dev_t device) { output_device_ = device; }

    // Records the file at path (followed through links) as what, when it exists.
    void add(const std::string &path, const std::string &what);
    // A row's firmware_key file: kept only when it is on the output device.
    void add_row_key(const std::string &path);
    void add_identity(dev_t device, ino_t inode, const std::string &what);

    // What the file of this identity is ("the manifest", "a row's firmware_key file"), or
    // nothing when it is none of them.
    std::optional<std::string> find(dev_t device, ino_t inode) const;
    // The same for a path, followed through links; nothing when nothing is there.
    std::optional<std::string> find(const std::string &path) const;

  private:
    struct Named {
        dev_t device;
        ino_t inode;
        std::string what;
    };
    std::vector<Named> named_;
    std::set<std::pair<dev_t, ino_t>> row_keys_;
    dev_t output_device_ = 0;
};

// The device of path, or of its nearest existing parent when it does not exist yet (a folder the
// batch will create lands on its parent's file system).
bool device_of_future_path(const std::string &path, dev_t &device);

}  // namespace batch
