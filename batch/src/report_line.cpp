#include "batch/report_line.h"

#include <nlohmann/json.hpp>

#include <image/text_codec.h>

namespace batch {

namespace {

using nlohmann::json;

bool read_digest(const json &object, const char *name, std::array<uint8_t, 32> &digest) {
    const auto field = object.find(name);
    if (field == object.end() || !field->is_string()) return false;
    const auto value = image_text::parse_digest_hex(field->get<std::string>());
    if (!value) return false;
    digest = *value;
    return true;
}

bool read_text(const json &object, const char *name, std::string &text) {
    const auto field = object.find(name);
    if (field == object.end() || !field->is_string()) return false;
    text = field->get<std::string>();
    return true;
}

}  // namespace

std::string report_line(const ReportEntry &entry) {
    json object;
    object["device"] = entry.device;
    if (entry.status == DeviceStatus::ok) {
        object["status"] = "ok";
        object["image"] = entry.image;
        object["bytes"] = entry.bytes;
        object["sha256"] = image_text::to_hex(entry.sha256.data(), entry.sha256.size());
        object["record_sha256"] =
            image_text::to_hex(entry.record_sha256.data(), entry.record_sha256.size());
    } else {
        object["status"] = "failed";
        object["error"] = entry.error;
    }
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<ReportEntry> parse_report_line(std::string_view line) {
    const json object = json::parse(line.begin(), line.end(), nullptr, false);
    if (!object.is_object()) return std::nullopt;  // a parse error is "discarded", not an object
    ReportEntry entry;
    std::string status;
    if (!read_text(object, "device", entry.device) || !read_text(object, "status", status)) {
        return std::nullopt;
    }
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
    if (!read_text(object, "image", entry.image) || !read_digest(object, "sha256", entry.sha256) ||
        !read_digest(object, "record_sha256", entry.record_sha256)) {
        return std::nullopt;
    }
    return entry;
}

}  // namespace batch
