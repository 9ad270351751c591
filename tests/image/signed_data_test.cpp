// The signed data's lengths as the format lays them out, and the sibling lengths a mask names.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <image/signed_data.h>

namespace {

// Worked from the image layout: the signed ciphertext is the body rounded up to whole 16-byte
// cipher blocks, its last word ends at the body rounded up to 4 bytes; the largest
// body the format takes, and a 32-bit body whose rounding needs the 33rd bit.
struct Lengths {
    uint64_t body, signed_length, word_end;
};

void PrintTo(const Lengths &row, std::ostream *os) { *os << "body " << row.body; }

class SignedLengths : public testing::TestWithParam<Lengths> {};

TEST_P(SignedLengths, OfTheSignedCiphertextAndItsLastWord) {
    const Lengths &row = GetParam();
    EXPECT_EQ(image_format::signed_length(row.body), row.signed_length);
    EXPECT_EQ(image_format::word_end(row.body), row.word_end);
}

INSTANTIATE_TEST_SUITE_P(Bodies, SignedLengths,
                         testing::Values(Lengths{1, 16, 4}, Lengths{4, 16, 4}, Lengths{5, 16, 8},
                                         Lengths{16, 16, 16}, Lengths{17, 32, 20},
                                         Lengths{1048448, 1048448, 1048448},
                                         Lengths{0xFFFFFFFFu, 0x100000000u, 0x100000000u}),
                         [](const testing::TestParamInfo<Lengths> &row) {
                             return "body_" + std::to_string(row.param.body);
                         });

TEST(SignedData, SiblingLengthsShortestFirst) {
    // Body 17, L = 32: bit j names 32 - j bytes.
    EXPECT_EQ(image_format::sibling_lengths(17, 0), std::vector<uint64_t>{});
    EXPECT_EQ(image_format::sibling_lengths(17, 1u << 12), std::vector<uint64_t>{20});
    EXPECT_EQ(image_format::sibling_lengths(17, (1u << 15) | (1u << 12) | 1u),
              (std::vector<uint64_t>{17, 20, 32}));
    EXPECT_EQ(image_format::sibling_lengths_text(17, (1u << 12) | (1u << 8)), "20, 24");
    EXPECT_EQ(image_format::sibling_lengths_text(17, (1u << 12) | (1u << 8), " or "), "20 or 24");
}

}  // namespace
