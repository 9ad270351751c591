// One line of the batch report (JSON Lines): an object per device, written when its image is in
// place or its row has failed. The last line for a device is its state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace batch {

enum class DeviceStatus { ok, failed };

struct ReportEntry {
    std::string device;  // as the manifest wrote it, also when refused
    DeviceStatus status = DeviceStatus::failed;
    // ok lines only:
    std::string image;
    uint64_t bytes = 0;
    std::array<uint8_t, 32> sha256{};         // of the image file
    std::array<uint8_t, 32> record_sha256{};  // of the key record, as quorvex prints it
    // failed lines only:
    std::string error;
};

// The entry as one JSON object and a line feed. Bytes of the texts that are not UTF-8 become
// U+FFFD; control characters are escaped, so a line never holds a line feed of its own. (Device
// names that can be ok are ASCII, so the substitution never alters a name that resume uses.)
std::string report_line(const ReportEntry &entry);

// The entry of one line (without its line feed), or nothing when the line is not a report
// object: not JSON, a field missing or of the wrong type, an unknown status, a bad digest.
// Fields it does not know are ignored.
std::optional<ReportEntry> parse_report_line(std::string_view line);

}  // namespace batch
