// The verifier's text readers and its JSON string escaping.
#include <gtest/gtest.h>
#include <verifier/report_format.h>
#include <verifier/text_codec.h>

#include <optional>
#include <string>

namespace {

// The packager's base-address rules (strtoul base 16, 32-bit limit): same text, same address.
TEST(TextCodec, BaseAddressFollowsTheRulesOfThePackager) {
    struct row {
        const char *text;
        // Empty only when the number needs more than 32 bits, as 100000000 does with its 33; text
        // with no hex digits gives 0 instead, and parsing stops at the first character that is no
        // digit, so "12 34" gives 0x12.
        std::optional<uint32_t> value;
    };
    const row rows[] = {
        {"0x01000000", 0x01000000u},
        {"  +1f", 0x1Fu},
        {"-1", 0xFFFFFFFFu},
        {"0X", 0u},
        {"0xg", 0u},
        {"zz", 0u},
        {"", 0u},
        {"12 34", 0x12u},
        {"FFFFFFFF", 0xFFFFFFFFu},
        {"100000000", std::nullopt},
        {"-100000000", std::nullopt},
        {"0x000000000001", 1u},
    };
    for (const row &r : rows) EXPECT_EQ(verifier::parse_base_addr(r.text), r.value) << r.text;
}

TEST(TextCodec, DigestIsExactlySixtyFourHexDigits) {
    const std::string digits(64, 'a');
    // Four digits plus sixty make the required 64; the first pair lands in byte 0 and the last in
    // byte 31, and upper-case digits count.
    const auto digest = verifier::parse_digest_hex("00FF" + std::string(60, '1'));
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ((*digest)[0], 0x00);
    EXPECT_EQ((*digest)[1], 0xFF);
    EXPECT_EQ((*digest)[31], 0x11);
    // The first two have 63 and 65 characters; the last two keep 64, so only their space or "g"
    // can get them refused.
    for (const std::string &refused :
         {digits.substr(1), digits + "a", " " + digits.substr(1), digits.substr(1) + "g"}) {
        EXPECT_FALSE(verifier::parse_digest_hex(refused).has_value()) << refused;
    }
}

TEST(TextCodec, JsonStringsEscapeAndRepairText) {
    struct row {
        // A std::string with an explicit length keeps the bytes after an embedded NUL.
        std::string text;
        std::string json;
    };
    const row rows[] = {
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
    for (const row &r : rows) EXPECT_EQ(verifier::json_string(r.text), r.json) << r.json;
}

}  // namespace
