// The JSON report's strings: escaped, and repaired where the text is not UTF-8.
#include <gtest/gtest.h>
#include <verifier/report_format.h>

#include <string>

namespace {

TEST(ReportFormat, JsonStringsEscapeAndRepairText) {
    struct Row {
        std::string text;
        std::string json;
    };
    const Row rows[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\n\t\x01\x7f", 4), "\"\\u000a\\u0009\\u0001\\u007f\""},
        {std::string("nul\0end", 7), "\"nul\\u0000end\""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"\xff", "\"\\ufffd\""},
        {"\xc3", "\"\\ufffd\""},                        // cut short
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
    };
    for (const Row &r : rows) EXPECT_EQ(verifier::json_string(r.text), r.json) << r.json;
}

}  // namespace
