// The outside signer's answers for --finish: a JSON Lines file, one signature line per device
// (report_line.h). Read once to find each device's last line, which is read again when its image
// is finished, so that a release of a million devices holds 16 bytes a device, not its signature.
#pragma once

#include <fileio/descriptor.h>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace batch {

class SignatureFile {
  public:
    // Opens and indexes the file: a regular file (a link is followed, a FIFO never waited for).
    // False with the reason when it cannot be read.
    bool open(const std::string &path, std::string &reason);

    // The device's signature (least significant byte first), from its last line; false with why
    // there is none ("no line for it", or what is wrong with its line). Several threads may ask.
    bool find(const std::string &device, std::array<uint8_t, 256> &signature,
              std::string &why) const;

  private:
    struct Place {
        uint64_t offset;
        uint32_t length;
    };
    fileio::Descriptor fd_;
    std::unordered_map<uint64_t, Place> last_line_;  // by the device name's 64-bit digest
};

}  // namespace batch
