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

// Two-step signing's files, JSON Lines too, one object per device.
//
// A signing request (--prepare writes one per unsigned image): "device"; "digest", the SHA-256
// that the signature covers (lowercase hex); "algorithm": "rsa-pss-sha256", with "mgf":
// "mgf1-sha256" and "salt_length": 32; the release fields of an ok line ("firmware_sha256",
// "product_id", "base_addr", "record_sha256", "device_key_sha256"); "unsigned", the unsigned
// image's path, and "unsigned_sha256", its file's digest. entry is the unsigned image as an ok
// line would record it (image, sha256, release).
std::string request_line(const ReportEntry &entry, const Sha256 &digest);
// A request line as the ok line of its unsigned image (image = its path, sha256 = its digest),
// or nothing when it is not one.
std::optional<ReportEntry> parse_request_line(std::string_view line);

// A signature line: "device" and "signature", the 256-byte RSASSA-PSS signature as RFC 8017 and
// openssl write it (big-endian), in hexadecimal of either case; any other field is ignored.
struct SignatureLine {
    std::string device;
    std::array<uint8_t, 256> signature{};  // least significant byte first, as the image holds it
};
// The line's signature, or nothing with why it is not one.
std::optional<SignatureLine> parse_signature_line(std::string_view line, std::string &why);

}  // namespace batch
