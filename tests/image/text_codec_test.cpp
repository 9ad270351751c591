// The digest reader the tools share (exactly 64 hexadecimal digits), and the escaping of outside
// text before it reaches a terminal, a log or a text report.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <image/text_codec.h>

namespace {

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

struct EscapeCase {
    std::string value;
    std::string escaped;  // what escaped() gives
    std::string quoted;   // what quoted(value, 8) gives
};

// A line feed would forge a log or report line, ESC drives a terminal, a lone backslash would
// make "\x0a" typed by a user look like an escaped line feed.
TEST(TextCodec, OutsideTextCannotForgeALineOrReachTheTerminal) {
    const EscapeCase cases[] = {
        {"sensor-1.bin", "sensor-1.bin", "\"sensor-1\"..."},
        {"a\nresult: pass", "a\\x0aresult: pass", "\"a\\x0aresult\"..."},
        {"\x1b[2J\r", "\\x1b[2J\\x0d", "\"\\x1b[2J\\x0d\""},
        {"back\\x0a", "back\\\\x0a", "\"back\\\\x0a\""},
        {"say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
        {std::string("nul\0\xff", 5), "nul\\x00\\xff", "\"nul\\x00\\xff\""},
        {"", "", "\"\""},
    };
    for (const EscapeCase &c : cases) {
        EXPECT_EQ(image_text::escaped(c.value), c.escaped);
        EXPECT_EQ(image_text::quoted(c.value, 8), c.quoted);
        EXPECT_EQ(image_text::escaped(c.value).find_first_of("\n\r\x1b"), std::string::npos);
    }
    EXPECT_EQ(image_text::quoted_byte('/'), "'/'");
    EXPECT_EQ(image_text::quoted_byte('\n'), "\\x0a");
}

}  // namespace
