#include "batch/row_check.h"

#include <fileio/outside_text.h>

#include <image/device_name.h>

namespace batch {

std::string row_label(const ManifestRow &row) {
    return "row " + std::to_string(row.index) + " (line " + std::to_string(row.line) + ")";
}

std::string check_row(const ManifestRow &row, DeviceKey &key) {
    const std::string name_problem = image_format::device_name_problem(row.device);
    if (!name_problem.empty()) {
        return row_label(row) + ", column device: " + fileio::quoted(row.device) + " " +
               name_problem;
    }
    const bool has_point = !row.public_key.empty();
    const bool has_path = !row.firmware_key.empty();
    if (has_point == has_path) {
        return row_label(row) + ": " + (has_point ? "both" : "neither") +
               " of public_key and firmware_key filled; exactly one is needed";
    }
    if (has_path) {
        // open() would stop at the zero byte and read another file than the one written.
        if (row.firmware_key.find('\0') != std::string::npos) {
            return row_label(row) + ", column firmware_key: the path has a zero byte";
        }
        key.source = KeySource::firmware_key;
        return {};
    }
    std::string reason;
    const auto point = parse_public_point(row.public_key, reason);
    if (!point) return row_label(row) + ", column public_key: " + reason;
    key.source = KeySource::public_key;
    key.point = *point;
    return {};
}

}  // namespace batch
