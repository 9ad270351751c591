// One line of the batch report (JSON Lines): an object per device, written when its image is in
// place or its row has failed. The last line for a device is its state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace batch {

enum class DeviceStatus { ok, failed };

using Sha256 = std::array<uint8_t, 32>;

// What made an ok line's image: --resume keeps an image only when all of it is what the new run
// would use, so that a new release into the same folder never keeps the old one's images.
struct ReleaseBinding {
    Sha256 firmware_sha256{};  // of the plain firmware file, body and information header
    uint16_t product_id = 0;
    uint32_t base_addr = 0;      // the effective base address (the default when none given)
    Sha256 record_sha256{};      // of the signer's key record, as quorvex prints it
    Sha256 device_key_sha256{};  // of the device's SEC1 public point (04 || X || Y)

    bool operator==(const ReleaseBinding &other) const;
    bool operator!=(const ReleaseBinding &other) const { return !(*this == other); }
};

struct ReportEntry {
    std::string device;  // as the manifest wrote it, also when refused
    DeviceStatus status = DeviceStatus::failed;
    // ok lines only:
    std::string image;
    uint64_t bytes = 0;
    Sha256 sha256{};  // of the image file
    ReleaseBinding release;
    // False for an ok line written before lines carried what made the image: such an image is
    // always made again by --resume.
    bool bound = true;
    // The 1 to 3 encrypted bytes of the information header that complete the body's last word
    // when its length is not a multiple of 4: part of the signed data, not of the image (the
    // audit checks a public_key row's signature with them). Empty otherwise, and in older lines.
    std::vector<uint8_t> signed_tail;
    // failed lines only:
    std::string error;
};

// The entry as one JSON object and a line feed. Bytes of the texts that are not UTF-8 become
// U+FFFD; control characters are escaped, so a line never holds a line feed of its own. (Device
// names that can be ok are ASCII, so the substitution never alters a name that resume uses.)
std::string report_line(const ReportEntry &entry);

// The entry of one line (without its line feed), or nothing when the line is not a report
// object: not JSON, a field missing or of the wrong type, an unknown status, a bad digest.
// Fields it does not know are ignored; an ok line without the release fields reads with bound
// false.
std::optional<ReportEntry> parse_report_line(std::string_view line);

}  // namespace batch
