// The base-address reading both tools share (strtoul's base-16 rules with a 32-bit limit) and
// the hexadecimal digit it is built on. The packager's ParseBaseAddr and the verifier's
// --base_addr are tested through their own messages in tests/packager and tests/verifier.
#include <text/hex.h>

#include <cctype>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <image/base_address.h>

#include "base_address_cases.h"

namespace {

// One case per text of the shared table: what strtoul(text, nullptr, 16) gives (C11 7.22.1.4),
// refused past 32 bits.
class ParseBaseAddressKnownAnswer : public testing::TestWithParam<base_address_cases::Case> {};

TEST_P(ParseBaseAddressKnownAnswer, FollowsStrtoulBase16WithA32BitLimit) {
    const base_address_cases::Case &c = GetParam();
    uint32_t value = 0x89ABCDEF;
    EXPECT_EQ(parse_base_address(c.text, value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 0x89ABCDEFu) << "a refusal must leave value untouched";
}

// The row's place and its text, letters and digits kept and the rest as _: "7_1000zz".
std::string row_name(const testing::TestParamInfo<base_address_cases::Case> &row) {
    std::string name = std::to_string(row.index) + "_";
    if (*row.param.text == '\0') return name + "empty";
    for (const char *c = row.param.text; *c != '\0'; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseBaseAddressKnownAnswer,
                         testing::ValuesIn(base_address_cases::kCases), row_name);

TEST(ParseBaseAddress, StopsAtTheFirstNulLikeStrtoul) {
    std::string text = "12";
    text += '\0';
    text += "34";
    uint32_t value = 0;
    ASSERT_TRUE(parse_base_address(text, value));
    EXPECT_EQ(value, 0x12u);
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
