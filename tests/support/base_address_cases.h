// The base-address rules as a table, for the reader itself and for the tools that take the text
// from their command lines: strtoul's base-16 rules with a 32-bit limit.
#pragma once

#include <cstdint>
#include <ostream>

namespace base_address_cases {

struct Case {
    const char *text;
    bool ok;
    uint32_t value;  // when ok
};

inline constexpr Case kCases[] = {
    {"0x2000000", true, 0x02000000},
    {"2000000", true, 0x02000000},
    {"", true, 0},
    {"zz", true, 0},
    {"0x", true, 0},
    {"0xg", true, 0},
    {"0X", true, 0},
    {"1000zz", true, 0x1000},
    {"12 34", true, 0x12},
    {"-1", true, 0xFFFFFFFF},
    {"-0", true, 0},
    {"-0x10", true, 0xFFFFFFF0},
    {" +0X1f", true, 0x1f},
    {"\t\n\v\f\r 10", true, 0x10},
    {"ffffffff", true, 0xFFFFFFFF},
    {"FFFFFFFF", true, 0xFFFFFFFF},
    {"0000000000000001", true, 1},
    {"0x000000000001", true, 1},
    {"- 1", true, 0},
    {"+-1", true, 0},
    {"100000000", false, 0},
    {"-100000000", false, 0},
    {"fffffffff", false, 0},
    {"0x123456789abcdef0", false, 0},
};

// gtest's name for a row in a failure: its text.
inline void PrintTo(const Case &c, std::ostream *os) { *os << '"' << c.text << '"'; }

}  // namespace base_address_cases
