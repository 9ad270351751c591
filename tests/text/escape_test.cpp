// The escaping of outside text before it reaches a terminal, a log or a text report.
#include <text/escape.h>

#include <string>

#include <gtest/gtest.h>

namespace {

struct EscapeCase {
    std::string value;
    std::string escaped;  // what escaped() gives
    std::string quoted;   // what quoted(value, 8) gives
};

// A line feed would forge a log or report line, ESC drives a terminal, a lone backslash would
// make "\x0a" typed by a user look like an escaped line feed.
TEST(OutsideText, OutsideTextCannotForgeALineOrReachTheTerminal) {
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
        EXPECT_EQ(text::escaped(c.value), c.escaped);
        EXPECT_EQ(text::quoted(c.value, 8), c.quoted);
        EXPECT_EQ(text::escaped(c.value).find_first_of("\n\r\x1b"), std::string::npos);
    }
    EXPECT_EQ(text::quoted_byte('/'), "'/'");
    EXPECT_EQ(text::quoted_byte('\n'), "\\x0a");
}

}  // namespace
