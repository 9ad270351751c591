// The verifier's report as text for a person or as one JSON object for a script.
#pragma once

#include <cstddef>
#include <string>

#include "verifier/image_check.h"

namespace verifier {

// Where the report came from, shown at its top.
struct ReportSource {
    std::string image_path;
    size_t image_bytes = 0;
};

std::string format_text_report(const ReportSource &source, const VerifyReport &report);

// One JSON object and a line feed.
std::string format_json_report(const ReportSource &source, const VerifyReport &report);

// text as a JSON string literal, quotes included, as the JSON report writes it (nlohmann-json).
// Bytes that are not valid UTF-8 become U+FFFD, so any path gives valid JSON.
std::string json_string(const std::string &text);

}  // namespace verifier
