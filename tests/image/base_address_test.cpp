// The base-address readings (quorvex's, strtoul's base-16 rules with a 32-bit limit, and the
// whole-number one of quorvex-batch and quorvex-verify), the counter base they give, and the
// hexadecimal digit they are built on. The tools are tested through their own messages in
// tests/quorvex, tests/batch and tests/verifier.
#include <text/hex.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <image/base_address.h>

#include "base_address_cases.h"

namespace {

// One case per text of the shared table: what strtoul(text, &end, 16) gives (C11 7.22.1.4),
// refused past 32 bits, and what the whole-number reading makes of the same text.
class BaseAddressKnownAnswer : public testing::TestWithParam<base_address_cases::Case> {};

TEST_P(BaseAddressKnownAnswer, FollowsStrtoulBase16WithA32BitLimit) {
    const base_address_cases::Case &c = GetParam();
    uint32_t value = 0x89ABCDEF;
    size_t used = 12345;
    EXPECT_EQ(image_format::parse_base_address(c.text, value, &used), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 0x89ABCDEFu) << "a refusal must leave value untouched";
    if (c.ok) {
        EXPECT_EQ(used, c.used);
    }
}

TEST_P(BaseAddressKnownAnswer, TheWholeNumberReadingTakesOnlyDigits) {
    const base_address_cases::Case &c = GetParam();
    std::string error;
    const std::optional<uint32_t> value = image_format::parse_whole_base_address(c.text, error);
    ASSERT_EQ(value.has_value(), c.whole) << error;
    // Where it takes a text, quorvex reads the same address from it.
    if (c.whole) {
        EXPECT_EQ(*value, c.value);
    } else {
        EXPECT_EQ(error.find("\" is no base address: "), error.rfind('"')) << error;
    }
}

// The row's place and its text, letters and digits kept and the rest as _: "7_1000zz".
std::string row_name(const testing::TestParamInfo<base_address_cases::Case> &row) {
    std::string name = std::to_string(row.index) + "_";
    if (*row.param.text == '\0') return name + "empty";
    for (const char *c = row.param.text; *c != '\0'; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Texts, BaseAddressKnownAnswer,
                         testing::ValuesIn(base_address_cases::kCases), row_name);

TEST(ParseBaseAddress, StopsAtTheFirstNulLikeStrtoul) {
    std::string text = "12";
    text += '\0';
    text += "34";
    uint32_t value = 0;
    size_t used = 0;
    ASSERT_TRUE(image_format::parse_base_address(text, value, &used));
    EXPECT_EQ(value, 0x12u);
    EXPECT_EQ(used, 2u);
    std::string error;
    EXPECT_FALSE(image_format::parse_whole_base_address(text, error));
    EXPECT_EQ(error,
              "\"12\\x0034\" is no base address: \\x00 (character 3) is not a hexadecimal "
              "digit");
}

// What is wrong, said once, with the text escaped: a refusal must neither hide the stray byte
// nor let the text add a line or a colour to the log.
TEST(ParseWholeBaseAddress, NamesWhatIsWrong) {
    struct Refusal {
        const char *text;
        const char *error;
    } refusals[] = {
        {"", "\"\" is no base address: it is empty"},
        {"0x", "\"0x\" is no base address: no hexadecimal digit follows 0x"},
        {"0X", "\"0X\" is no base address: no hexadecimal digit follows 0X"},
        {"0x1O000000",
         "\"0x1O000000\" is no base address: 'O' (character 4) is not a hexadecimal "
         "digit"},
        {" 0x10", "\" 0x10\" is no base address: ' ' (character 1) is not a hexadecimal digit"},
        {"-1", "\"-1\" is no base address: '-' (character 1) is not a hexadecimal digit"},
        {"0x100000000", "\"0x100000000\" is no base address: its value is above 0xFFFFFFFF"},
        // A stray character is the likelier mistake, so it wins over the size.
        {"0xfffffffffg",
         "\"0xfffffffffg\" is no base address: 'g' (character 12) is not a "
         "hexadecimal digit"},
        {"10\n\x1b[31m",
         "\"10\\x0a\\x1b[31m\" is no base address: \\x0a (character 3) is not a "
         "hexadecimal digit"},
    };
    for (const Refusal &r : refusals) {
        std::string error;
        EXPECT_FALSE(image_format::parse_whole_base_address(r.text, error)) << r.text;
        EXPECT_EQ(error, r.error);
    }
}

// The counter base, image_addr - base_addr, only where it does not wrap around 2^32.
TEST(CounterBaseOf, RefusesABaseAboveTheImageAddress) {
    struct Case {
        uint32_t image_addr;
        uint32_t base_addr;
        std::optional<uint32_t> counter_base;
        const char *wraps_to;  // when refused
    } cases[] = {
        {0x01000000, 0x01000000, 0, nullptr},
        {0x01000400, 0x01000000, 0x400, nullptr},
        {0xFFFFFFFF, 0, 0xFFFFFFFF, nullptr},
        {0, 0, 0, nullptr},
        {0x01000000, 0x01000001, std::nullopt, "0xFFFFFFFF"},
        {0x00800000, 0x01000000, std::nullopt, "0xFF800000"},
        {0, 0xFFFFFFF0, std::nullopt, "0x00000010"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.image_addr) + " - " + std::to_string(c.base_addr));
        std::string error;
        EXPECT_EQ(image_format::counter_base_of(c.image_addr, c.base_addr, error), c.counter_base);
        if (c.counter_base) continue;
        EXPECT_NE(error.find("is above image_addr"), std::string::npos) << error;
        EXPECT_NE(error.find("would wrap around to " + std::string(c.wraps_to)), std::string::npos)
            << error;
    }
    std::string error;
    ASSERT_FALSE(image_format::counter_base_of(0x00800000, 0x01000000, error));
    EXPECT_EQ(error,
              "the base address 0x01000000 is above image_addr 0x00800000, so the counter base "
              "(image_addr - base address) would wrap around to 0xFF800000");
}

TEST(HexDigitValue, ReadsEitherCaseAndNothingElse) {
    for (int c = -128; c < 128; ++c) {
        int expected = -1;
        if (c >= '0' && c <= '9') expected = c - '0';
        if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
        EXPECT_EQ(text::hex_digit_value(static_cast<char>(c)), expected) << c;
    }
}

}  // namespace
