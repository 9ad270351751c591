/*
 * Writes and reads the JSON lines of reports and signing requests, and reads those of signatures.
 * The readers parse without exceptions and test a field's type before they take its value, so a
 * malformed line gives no result instead of a throw. Release fields are written by put_release and
 * read by entry_of under the same names, which must change together. parse_request_line renames
 * its fields to those of a report and lets entry_of do the rest.
 */
#include "batch/report_line.h"

#include <text/hex.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <image/base_address.h>

namespace batch {

namespace {

using nlohmann::json;

constexpr size_t kMaxSignedTailBytes = 3;

// Leaves digest as it was unless the field is there and holds a whole digest.
bool read_digest(const json &object, const char *name, std::array<uint8_t, 32> &digest) {
    const auto field = object.find(name);
    if (field == object.end() || !field->is_string()) return false;
    const auto value = text::parse_digest_hex(field->get<std::string>());
    if (!value) return false;
    digest = *value;
    return true;
}

// Takes JSON integers without a sign only: -1, 1.0 and "1" are refused. A number above max has
// already been stored in value when false is returned.
bool read_number(const json &object, const char *name, uint64_t max, uint64_t &value) {
    const auto field = object.find(name);
    if (field == object.end() || !field->is_number_unsigned()) return false;
    value = field->get<uint64_t>();
    return value <= max;
}

bool read_text(const json &object, const char *name, std::string &text) {
    const auto field = object.find(name);
    if (field == object.end() || !field->is_string()) return false;
    text = field->get<std::string>();
    return true;
}

std::string hex_of(const Sha256 &digest) { return text::to_hex(digest.data(), digest.size()); }

constexpr char kAlgorithm[] = "rsa-pss-sha256";

void put_release(json &object, const ReleaseBinding &release) {
    object["firmware_sha256"] = hex_of(release.firmware_sha256);
    object["product_id"] = release.product_id;
    object["base_addr"] = text::hex32(release.base_addr);
    object["record_sha256"] = hex_of(release.record_sha256);
    object["device_key_sha256"] = hex_of(release.device_key_sha256);
}

// A report line's entry from its parsed object, or none when it is not one.
std::optional<ReportEntry> entry_of(const json &object) {
    ReportEntry entry;
    std::string status;
    if (!read_text(object, "device", entry.device) || !read_text(object, "status", status)) {
        return std::nullopt;
    }
    // A failed line needs only device, status and error; other fields are not looked at.
    if (status == "failed") {
        entry.status = DeviceStatus::failed;
        if (!read_text(object, "error", entry.error)) return std::nullopt;
        return entry;
    }
    if (status != "ok") return std::nullopt;
    entry.status = DeviceStatus::ok;
    const auto bytes = object.find("bytes");
    if (bytes == object.end() || !bytes->is_number_unsigned()) return std::nullopt;
    entry.bytes = bytes->get<uint64_t>();
    if (!read_text(object, "image", entry.image) || !read_digest(object, "sha256", entry.sha256)) {
        return std::nullopt;
    }
    ReleaseBinding &release = entry.release;
    uint64_t product_id = 0;
    std::string base_addr;
    uint32_t base_value = 0;
    // One release field that is missing or wrong leaves the line an entry, but an unbound one. The
    // chain stops at the first such field, so release may be partly filled and means something
    // only when bound is true.
    entry.bound = read_digest(object, "firmware_sha256", release.firmware_sha256) &&
                  read_number(object, "product_id", 65535, product_id) &&
                  read_text(object, "base_addr", base_addr) &&
                  image_format::parse_base_address(base_addr, base_value) &&
                  read_digest(object, "record_sha256", release.record_sha256) &&
                  read_digest(object, "device_key_sha256", release.device_key_sha256);
    // Loses nothing when bound is true, since read_number has then held the value to 65535.
    release.product_id = static_cast<uint16_t>(product_id);
    release.base_addr = base_value;
    const auto tail = object.find("signed_tail");
    // A missing tail is fine, but one that is no text, no hexadecimal or longer than three bytes
    // refuses the whole line, unlike a bad release field.
    if (tail != object.end()) {
        if (!tail->is_string()) return std::nullopt;
        const auto tail_bytes = text::parse_hex(tail->get<std::string>(), kMaxSignedTailBytes);
        if (!tail_bytes) return std::nullopt;
        entry.signed_tail = *tail_bytes;
    }
    return entry;
}

}  // namespace

bool ReleaseBinding::operator==(const ReleaseBinding &other) const {
    return firmware_sha256 == other.firmware_sha256 && product_id == other.product_id &&
           base_addr == other.base_addr && record_sha256 == other.record_sha256 &&
           device_key_sha256 == other.device_key_sha256;
}

std::string report_line(const ReportEntry &entry) {
    json object;
    object["device"] = entry.device;
    if (entry.status == DeviceStatus::ok) {
        object["status"] = "ok";
        object["image"] = entry.image;
        object["bytes"] = entry.bytes;
        object["sha256"] = hex_of(entry.sha256);
        // entry.bound is not consulted: the release is written as it stands, so the caller must
        // have filled it.
        put_release(object, entry.release);
        if (!entry.signed_tail.empty())
            object["signed_tail"] =
                text::to_hex(entry.signed_tail.data(), entry.signed_tail.size());
    } else {
        object["status"] = "failed";
        object["error"] = entry.error;
    }
    // An indent of -1 keeps the object on one line, and JSON escapes line breaks inside strings,
    // so the newline added here is the only one. The replace handler puts U+FFFD for invalid
    // UTF-8, where the default would throw.
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<ReportEntry> parse_report_line(std::string_view line) {
    const json object = json::parse(line.begin(), line.end(), nullptr, false);
    if (!object.is_object()) return std::nullopt;  // a parse error is "discarded", not an object
    return entry_of(object);
}

// Two digests go out: digest is the parameter, while entry.sha256 goes under unsigned_sha256. The
// signed tail is not written.
std::string request_line(const ReportEntry &entry, const Sha256 &digest) {
    json object;
    object["device"] = entry.device;
    object["digest"] = hex_of(digest);
    object["algorithm"] = kAlgorithm;
    object["mgf"] = "mgf1-sha256";
    object["salt_length"] = 32;
    put_release(object, entry.release);
    object["unsigned"] = entry.image;
    object["unsigned_sha256"] = hex_of(entry.sha256);
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<ReportEntry> parse_request_line(std::string_view line) {
    json object = json::parse(line.begin(), line.end(), nullptr, false);
    std::string algorithm;
    if (!object.is_object() || !read_text(object, "algorithm", algorithm) ||
        algorithm != kAlgorithm)
        return std::nullopt;
    // Read as the ok line of the unsigned image: the same fields, under the names of a report.
    // A field that is there but is no text makes the line none (the JSON library would throw).
    std::string image;
    std::string image_sha256;
    // True for a field that is missing, which leaves text empty, and for one that is a string.
    const auto text_or_empty = [&object](const char *name, std::string &text) {
        return !object.contains(name) || read_text(object, name, text);
    };
    if (!text_or_empty("unsigned", image) || !text_or_empty("unsigned_sha256", image_sha256))
        return std::nullopt;
    // These four assignments replace fields of the same names that the line may have brought
    // along. The entry's bytes is therefore 0 and says nothing of the image's size, and the line's
    // digest is not read.
    object["status"] = "ok";
    object["image"] = image;
    object["sha256"] = image_sha256;
    object["bytes"] = uint64_t{0};  // a report's reading takes an unsigned number
    return entry_of(object);
}

// Tests run from the object to its fields, so why names the first thing wrong. It is a phrase
// without a subject, for the caller to complete.
std::optional<SignatureLine> parse_signature_line(std::string_view line, std::string &why) {
    const json object = json::parse(line.begin(), line.end(), nullptr, false);
    SignatureLine parsed;
    std::string hex;
    if (!object.is_object()) {
        why = "is not a JSON object";
        return std::nullopt;
    }
    if (!read_text(object, "device", parsed.device)) {
        why = "has no device";
        return std::nullopt;
    }
    if (!read_text(object, "signature", hex)) {
        why = "has no signature";
        return std::nullopt;
    }
    const auto bytes = text::parse_hex(hex, parsed.signature.size());
    // The length given to parse_hex is a maximum, so a shorter signature has to be refused by its
    // size.
    if (!bytes || bytes->size() != parsed.signature.size()) {
        why = "has a signature that is not 512 hexadecimal digits (a 256-byte RSA-2048 signature)";
        return std::nullopt;
    }
    // The text has the most significant byte first and the array the least: byte 255 of the text
    // becomes signature[0].
    std::reverse_copy(bytes->begin(), bytes->end(), parsed.signature.begin());
    return parsed;
}

}  // namespace batch
