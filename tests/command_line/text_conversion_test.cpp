#include <limits>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "command_line/cmdline.h"

namespace {

struct int_text_case {
    const char *text;
    bool accepted;
    int value;
};

// Leading white space and a sign are part of a number; anything behind it is not.
const int_text_case int_text_cases[] = {
    {"12", true, 12},
    {" 12", true, 12},
    {"+7", true, 7},
    {"-3", true, -3},
    {"007", true, 7},
    {"0", true, 0},
    {"2147483647", true, std::numeric_limits<int>::max()},
    {"-2147483648", true, std::numeric_limits<int>::min()},
    {"12 ", false, 0},
    {"12\n", false, 0},
    {"12abc", false, 0},
    {"0x1F", false, 0},
    {"1e3", false, 0},
    {"1.5", false, 0},
    {"", false, 0},
    {" ", false, 0},
    {"-", false, 0},
    {"+", false, 0},
    {"--1", false, 0},
    {"abc", false, 0},
    {"2147483648", false, 0},
    {"-2147483649", false, 0},
    {"99999999999999999999", false, 0},
};

TEST(FromTextInt, AcceptsWholeDecimalNumbersOnly) {
    for (const auto &c : int_text_cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        if (c.accepted) {
            EXPECT_EQ(cmdline::from_text<int>(c.text), c.value);
        } else {
            EXPECT_THROW(cmdline::from_text<int>(c.text), std::bad_cast);
        }
    }
}

TEST(FromTextString, ReturnsAnyBytesUnchanged) {
    const std::string texts[] = {"", " padded ", "a=b", std::string("nul\0byte", 8), "\xff\x80"};
    for (const auto &text : texts) {
        EXPECT_EQ(cmdline::from_text<std::string>(text), text);
    }
}

TEST(ToText, WritesPlainDecimalAndStringsUnchanged) {
    EXPECT_EQ(cmdline::to_text<int>(0), "0");
    EXPECT_EQ(cmdline::to_text<int>(65535), "65535");
    EXPECT_EQ(cmdline::to_text<int>(-42), "-42");
    EXPECT_EQ(cmdline::to_text<int>(std::numeric_limits<int>::min()), "-2147483648");
    EXPECT_EQ(cmdline::to_text<std::string>(""), "");
    EXPECT_EQ(cmdline::to_text<std::string>("a b"), "a b");
    EXPECT_EQ(cmdline::type_label<int>(), "int");
    EXPECT_EQ(cmdline::type_label<std::string>(), "string");
}

TEST(RangeReader, BoundsAreInclusive) {
    const auto reader = cmdline::make_range_reader(0, 65535);
    EXPECT_EQ(reader("0"), 0);
    EXPECT_EQ(reader("65535"), 65535);
    EXPECT_EQ(reader(" +100"), 100);
    for (const char *text : {"-1", "65536", "2147483647", "-2147483648"}) {
        SCOPED_TRACE(text);
        try {
            reader(text);
            ADD_FAILURE() << "accepted";
        } catch (const cmdline::cmdline_error &e) {
            EXPECT_STREQ(e.what(), "range_error");
        }
    }
    // Conversion failures pass through unchanged.
    EXPECT_THROW(reader("12 "), std::bad_cast);
}

TEST(RangeReader, ComparesSigned) {
    const auto reader = cmdline::make_range_reader(-10, -5);
    EXPECT_EQ(reader("-10"), -10);
    EXPECT_EQ(reader("-5"), -5);
    EXPECT_THROW(reader("-11"), cmdline::cmdline_error);
    EXPECT_THROW(reader("-4"), cmdline::cmdline_error);
    EXPECT_THROW(reader("5"), cmdline::cmdline_error);
}

}  // namespace
