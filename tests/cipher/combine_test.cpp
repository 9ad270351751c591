// The assembly buffer: appends, skipped null pieces, the room check at the buffer's end and
// lengths whose 32-bit sum would wrap around.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/building_blocks.h"

namespace {

// Exercises appends to a bounded buffer, first to the process-wide one, whose length carries over
// from call to call, and then to one described by the caller. An append is taken whole or refused
// whole: a refusal prints this line and changes neither bytes nor length. As the process-wide
// buffer is shared state, every test here starts by resetting it. Expected contents are built
// separately and compared over the full buffer, so stray writes show as well.
const std::string kRefused = "not enough space for combine\n";

// One append after a prefill. The sum of both lengths decides whether it fits; the null flags
// decide only what is copied.
struct AppendCase {
    const char *name;
    uint32_t prefill;  // bytes already in the buffer
    // A null piece writes nothing, yet its length still counts. With 10 bytes left, a null 8 and a
    // real 2 fit and add 2 bytes, while a null 8 and a real 3 make 11 and are refused.
    bool first_null;
    uint32_t first_length;
    bool second_null;
    uint32_t second_length;
    // Must be false where only a 32-bit sum would fit: 0xFFFFFFFF + 2 wraps to 1.
    bool fits;
};

// Bytes a and b differ from each other and from the prefill and zero.
const AppendCase kCases[] = {
    {"both_pieces", 0, false, 3, false, 2, true},
    {"only_second_when_first_null", 0, true, 0, false, 56, true},
    {"only_first_when_second_null", 0, false, 32, true, 0, true},
    {"fills_exactly", COMBINE_BUF_BYTES - 10, false, 6, false, 4, true},
    {"one_byte_too_many", COMBINE_BUF_BYTES - 10, false, 6, false, 5, false},
    {"null_first_counts_its_length", COMBINE_BUF_BYTES - 10, true, 8, false, 2, true},
    {"null_first_length_refuses", COMBINE_BUF_BYTES - 10, true, 8, false, 3, false},
    {"full_buffer_takes_nothing", COMBINE_BUF_BYTES, false, 1, true, 0, false},
    {"full_buffer_empty_append", COMBINE_BUF_BYTES, true, 0, true, 0, true},
    {"sum_wraps_to_one", 0, true, 0xFFFFFFFFu, false, 2, false},
    {"sum_wraps_to_zero", 0, true, 0x80000000u, true, 0x80000000u, false},
    {"second_alone_too_long", 0, true, 0, true, COMBINE_BUF_BYTES + 1, false},
};

class CombineAppend : public testing::TestWithParam<AppendCase> {};

TEST_P(CombineAppend, AppendsOrRefusesWhole) {
    const AppendCase &c = GetParam();
    const std::vector<uint8_t> prefill(COMBINE_BUF_BYTES, 0x5A);
    // The largest real piece in the table is 56 bytes; a row with more than 64 needs longer
    // vectors here.
    const std::vector<uint8_t> a(64, 0xA1);
    const std::vector<uint8_t> b(64, 0xB2);

    combine_reset();
    combine(prefill.data(), c.prefill, nullptr, 0);
    ASSERT_EQ(combine_len, c.prefill);

    // Taken after the prefill and before the append under test, so for a refused row it is already
    // the full expectation.
    std::vector<uint8_t> expected(combine_buf, combine_buf + COMBINE_BUF_BYTES);
    uint32_t expected_len = c.prefill;
    if (c.fits) {
        if (!c.first_null) {
            std::fill_n(expected.begin() + expected_len, c.first_length, 0xA1);
            expected_len += c.first_length;
        }
        if (!c.second_null) {
            std::fill_n(expected.begin() + expected_len, c.second_length, 0xB2);
            expected_len += c.second_length;
        }
    }

    testing::internal::CaptureStdout();
    uint8_t *result = combine(c.first_null ? nullptr : a.data(), c.first_length,
                              c.second_null ? nullptr : b.data(), c.second_length);
    const std::string printed = testing::internal::GetCapturedStdout();

    // The start of the buffer is returned on a refusal too, so the result cannot tell a caller
    // that nothing was added; the length can.
    EXPECT_EQ(result, combine_buf);
    EXPECT_EQ(combine_len, expected_len);
    EXPECT_EQ(printed, c.fits ? "" : kRefused);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), combine_buf));
}

INSTANTIATE_TEST_SUITE_P(Cases, CombineAppend, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AppendCase> &row) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and each must be unique.
                             return std::string(row.param.name);
                         });

TEST(Combine, SuccessiveAppendsFollowEachOther) {
    const uint8_t a[3] = {1, 2, 3};
    const uint8_t b[2] = {4, 5};
    const uint8_t c[1] = {6};
    combine_reset();
    combine(a, sizeof a, b, sizeof b);
    combine(nullptr, 0, c, sizeof c);
    ASSERT_EQ(combine_len, 6u);
    // The two zeros at the end show that nothing was written past the sixth byte and that the
    // reset cleared older contents.
    const uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 0, 0};
    EXPECT_TRUE(std::equal(expected, expected + 8, combine_buf));
}

TEST(Combine, ResetAfterFullBufferEmptiesIt) {
    // Filled with 0xFF so that a reset which cleared only the length would be caught.
    const std::vector<uint8_t> full(COMBINE_BUF_BYTES, 0xFF);
    combine_reset();
    combine(full.data(), COMBINE_BUF_BYTES, nullptr, 0);
    ASSERT_EQ(combine_len, static_cast<uint32_t>(COMBINE_BUF_BYTES));
    combine_reset();
    EXPECT_EQ(combine_len, 0u);
    EXPECT_TRUE(std::all_of(combine_buf, combine_buf + COMBINE_BUF_BYTES,
                            [](uint8_t byte) { return byte == 0; }));
}

}  // namespace

// A buffer of the caller's own: its capacity bounds the appends, and so does the 1 MiB limit
// when the capacity claims more; the process-wide buffer is not touched.
TEST(CombineTo, CapacityAndLimitBoundTheAppends) {
    struct Row {
        const char *name;
        // Also the real size of the storage. In the limit row 68 bytes are free in memory but only
        // 4 below the limit, so asking for 5 is refused by the limit alone.
        uint32_t capacity;
        uint32_t prefill;
        // 64 bits wide, so that a request above the 32-bit range can be put to the room check.
        uint64_t room_asked;
        bool fits;
    } rows[] = {
        {"exactly the capacity", 40, 30, 10, true},
        {"one past the capacity", 40, 30, 11, false},
        {"nothing more when full", 40, 40, 1, false},
        {"limit below a larger capacity", COMBINE_BUF_BYTES + 64u, COMBINE_BUF_BYTES - 4u, 5,
         false},
        {"above 32 bits", 40, 0, (uint64_t{1} << 32) + 1, false},
    };
    combine_reset();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> storage(row.capacity, 0x33);
        combine_buffer buffer{storage.data(), row.capacity, row.prefill};
        testing::internal::CaptureStdout();
        // The room check prints the refusal itself, and the append below prints it again, hence a
        // separate capture for each.
        EXPECT_EQ(combine_room(&buffer, row.room_asked), row.fits ? 1 : 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.fits ? "" : kRefused);
        // The append takes 32-bit lengths: 2^32 + 1 would be cut to 1, which fits, so this row
        // ends with the room check.
        if (row.room_asked > 0xFFFFFFFFu) continue;

        const std::vector<uint8_t> piece(static_cast<size_t>(row.room_asked), 0xC4);
        testing::internal::CaptureStdout();
        EXPECT_EQ(
            combine_to(&buffer, piece.data(), static_cast<uint32_t>(piece.size()), nullptr, 0),
            storage.data());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.fits ? "" : kRefused);
        EXPECT_EQ(buffer.length, row.prefill + (row.fits ? piece.size() : 0));
        std::vector<uint8_t> expected(row.capacity, 0x33);
        if (row.fits) std::fill_n(expected.begin() + row.prefill, piece.size(), 0xC4);
        EXPECT_EQ(storage, expected);
    }
    // Still empty from the reset before the loop, although the rows filled buffers of their own.
    EXPECT_EQ(combine_len, 0u);
    EXPECT_TRUE(std::all_of(combine_buf, combine_buf + COMBINE_BUF_BYTES,
                            [](uint8_t byte) { return byte == 0; }));
}
