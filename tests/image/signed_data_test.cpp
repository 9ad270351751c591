// The signed data's lengths as the format lays them out, and the sibling lengths a mask names.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <image/signed_data.h>

namespace {

TEST(SignedData, LengthsOfTheSignedCiphertext) {
    struct Case {
        uint64_t body, signed_length, word_end;
    } cases[] = {{1, 16, 4},
                 {4, 16, 4},
                 {5, 16, 8},
                 {16, 16, 16},
                 {17, 32, 20},
                 {1048448, 1048448, 1048448},
                 {0xFFFFFFFFu, 0x100000000u, 0x100000000u}};
    for (const Case &c : cases) {
        EXPECT_EQ(image_format::signed_length(c.body), c.signed_length) << c.body;
        EXPECT_EQ(image_format::word_end(c.body), c.word_end) << c.body;
    }
}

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
