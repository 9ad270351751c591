// The JSON report's strings: escaped, and repaired where the text is not UTF-8. Checked by what
// a JSON reader makes of them, whichever escapes the writer chose.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <verifier/report_format.h>

namespace {

TEST(ReportFormat, JsonStringsEscapeAndRepairText) {
    const std::string fffd = "\xef\xbf\xbd";  // U+FFFD, one per byte that is not UTF-8
    struct Row {
        std::string text;
        std::string read_back;
    };
    const Row rows[] = {
        {"plain", "plain"},
        {"a\"b\\c", "a\"b\\c"},
        {std::string("\n\t\x01\x7f", 4), std::string("\n\t\x01\x7f", 4)},
        {std::string("nul\0end", 7), std::string("nul\0end", 7)},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"\xff", fffd},
        {"\xc3", fffd},                        // cut short
        {"\xc0\xaf", fffd + fffd},             // overlong
        {"\xed\xa0\x80", fffd + fffd + fffd},  // surrogate
    };
    for (const Row &r : rows) {
        const std::string json = verifier::json_string(r.text);
        SCOPED_TRACE(json);
        // One string literal on one line, no raw control character in it.
        ASSERT_GE(json.size(), 2u);
        EXPECT_EQ(json.front(), '"');
        EXPECT_EQ(json.back(), '"');
        for (const char c : json) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
        const nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
        ASSERT_TRUE(value.is_string());
        EXPECT_EQ(value.get<std::string>(), r.read_back);
    }
}

}  // namespace
