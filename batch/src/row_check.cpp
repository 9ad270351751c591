/*
 * Checks one manifest row before its image is made and says where the device's key comes from. A
 * refused row leaves key untouched and gets a reason that starts with row_label.
 */
#include "batch/row_check.h"

#include <text/escape.h>

#include <image/device_name.h>

namespace batch {

std::string row_label(const ManifestRow &row) {
    return "row " + std::to_string(row.index) + " (line " + std::to_string(row.line) + ")";
}

bool check_row(const ManifestRow &row, const firmwareCipher_engine_ops &engine, DeviceKey &key,
               std::string &reason) {
    std::string why;
    if (!image_format::device_name_allowed(row.device, why)) {
        reason = row_label(row) + ", column device: " + text::quoted(row.device) + " " + why;
        return false;
    }
    const bool has_point = !row.public_key.empty();
    const bool has_path = !row.firmware_key.empty();
    // Equal flags mean both columns are filled or both are empty, and has_point alone then tells
    // which.
    if (has_point == has_path) {
        reason = row_label(row) + ": " + (has_point ? "both" : "neither") +
                 " of public_key and firmware_key filled; exactly one is needed";
        return false;
    }
    if (has_path) {
        // open() would stop at the zero byte and read another file than the one written.
        if (row.firmware_key.find('\0') != std::string::npos) {
            reason = row_label(row) + ", column firmware_key: the path has a zero byte";
            return false;
        }
        // Only the source is set here: key.point keeps its old value, and the path is not opened,
        // so a missing file is not noticed by this check.
        key.source = KeySource::firmware_key;
        return true;
    }
    const auto point = parse_public_point(row.public_key, engine, why);
    if (!point) {
        reason = row_label(row) + ", column public_key: " + why;
        return false;
    }
    key.source = KeySource::public_key;
    key.point = *point;
    return true;
}

}  // namespace batch
