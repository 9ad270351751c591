// The base-address rules as a table, for the readers themselves and for the tools that take the
// text from their command lines: quorvex's reading (strtoul's base-16 rules with a 32-bit limit)
// and the whole-number reading of quorvex-batch and quorvex-verify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace base_address_cases {

struct Case {
    const char *text;
    bool ok;         // quorvex's reading takes it
    uint32_t value;  // when ok
    size_t used;     // when ok: where strtoul stops, 0 when it found no digit
    bool whole;      // a whole hexadecimal number, which the other tools take (as value)
};

inline constexpr Case kCases[] = {
    {"0x2000000", true, 0x02000000, 9, true},
    {"2000000", true, 0x02000000, 7, true},
    {"0x01000000", true, 0x01000000, 10, true},
    {"01000000", true, 0x01000000, 8, true},
    {"0X7fffFFFF", true, 0x7FFFFFFF, 10, true},
    {"", true, 0, 0, false},
    {"zz", true, 0, 0, false},
    {"x10", true, 0, 0, false},
    {"0x", true, 0, 1, false},
    {"0xg", true, 0, 1, false},
    {"0X", true, 0, 1, false},
    {"0x0x10", true, 0, 3, false},
    {"1000zz", true, 0x1000, 4, false},
    {"0x1O000000", true, 1, 3, false},  // a letter O
    {"12 34", true, 0x12, 2, false},
    {"0x10 ", true, 0x10, 4, false},
    {" 0x10", true, 0x10, 5, false},
    {"+0x10", true, 0x10, 5, false},
    {"-1", true, 0xFFFFFFFF, 2, false},
    {"-0", true, 0, 2, false},
    {"-0x10", true, 0xFFFFFFF0, 5, false},
    {" +0X1f", true, 0x1f, 6, false},
    {"\t\n\v\f\r 10", true, 0x10, 8, false},
    {"ffffffff", true, 0xFFFFFFFF, 8, true},
    {"FFFFFFFF", true, 0xFFFFFFFF, 8, true},
    {"0000000000000001", true, 1, 16, true},
    {"0x000000000001", true, 1, 14, true},
    {"- 1", true, 0, 0, false},
    {"+-1", true, 0, 0, false},
    {"100000000", false, 0, 0, false},
    {"0x100000000", false, 0, 0, false},
    {"-100000000", false, 0, 0, false},
    {"fffffffff", false, 0, 0, false},
    {"0x123456789abcdef0", false, 0, 0, false},
};

// gtest's name for a row in a failure: its text.
inline void PrintTo(const Case &c, std::ostream *os) { *os << '"' << c.text << '"'; }

}  // namespace base_address_cases
