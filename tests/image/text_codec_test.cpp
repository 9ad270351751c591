// The text readers both tools share: base addresses and digests in hexadecimal.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <image/text_codec.h>

namespace {

// The packager's base-address rules (strtoul base 16, 32-bit limit): same text, same address.
TEST(TextCodec, BaseAddressFollowsTheRulesOfThePackager) {
    struct Row {
        const char *text;
        std::optional<uint32_t> value;
    };
    const Row rows[] = {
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
    for (const Row &r : rows) EXPECT_EQ(image_text::parse_base_addr(r.text), r.value) << r.text;
}

TEST(TextCodec, DigestIsExactlySixtyFourHexDigits) {
    const std::string digits(64, 'a');
    const auto digest = image_text::parse_digest_hex("00FF" + std::string(60, '1'));
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ((*digest)[0], 0x00);
    EXPECT_EQ((*digest)[1], 0xFF);
    EXPECT_EQ((*digest)[31], 0x11);
    for (const std::string &refused :
         {digits.substr(1), digits + "a", " " + digits.substr(1), digits.substr(1) + "g"}) {
        EXPECT_FALSE(image_text::parse_digest_hex(refused).has_value()) << refused;
    }
}

}  // namespace
