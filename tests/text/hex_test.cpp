// The digest reader the tools share: exactly 64 hexadecimal digits.
#include <text/hex.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Decodes one full-length string, checking byte order at both ends, then refuses four near misses.
TEST(TextCodec, DigestIsExactlySixtyFourHexDigits) {
    const std::string digits(64, 'a');
    const auto digest = text::parse_digest_hex("00FF" + std::string(60, '1'));
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ((*digest)[0], 0x00);
    EXPECT_EQ((*digest)[1], 0xFF);
    EXPECT_EQ((*digest)[31], 0x11);
    // 63 digits, 65 digits, then two of the right length with one bad character, which a length
    // check alone would accept.
    for (const std::string &refused :
         {digits.substr(1), digits + "a", " " + digits.substr(1), digits.substr(1) + "g"}) {
        EXPECT_FALSE(text::parse_digest_hex(refused).has_value()) << refused;
    }
}

}  // namespace
