// The little-endian loads and stores: byte 0 least significant, any alignment, and every store
// read back by its load.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <bytes/byte_order.h>

namespace {

// Checks the byte layout of the fixed-width loads and stores against literal values in each
// direction, and then by round trips. The literals are needed because a round trip alone would
// also pass if load and store shared the same wrong byte order. The tests share no state and can
// run in any order.
TEST(ByteOrder, LoadsLeastSignificantByteFirst) {
    const uint8_t data[9] = {0xAA, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    // From offset 1, so that no load relies on alignment.
    EXPECT_EQ(bytes::load_u16(data + 1), 0x2301u);
    EXPECT_EQ(bytes::load_u32(data + 1), 0x67452301u);
    EXPECT_EQ(bytes::load_u64(data + 1), 0xEFCDAB8967452301ull);
    const uint8_t top[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(bytes::load_u16(top), 0xFFFFu);
    EXPECT_EQ(bytes::load_u32(top), 0xFFFFFFFFu);
    EXPECT_EQ(bytes::load_u64(top), ~0ull);
}

TEST(ByteOrder, StoresWriteExactlyTheirWidth) {
    // 0xEE occurs in none of the stored values, so a byte written before offset 1 or past the
    // value's width shows up in the whole-vector comparison.
    std::vector<uint8_t> out(10, 0xEE);
    bytes::store_u16(out.data() + 1, 0xBEEF);
    EXPECT_EQ(out,
              (std::vector<uint8_t>{0xEE, 0xEF, 0xBE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    out.assign(10, 0xEE);
    bytes::store_u32(out.data() + 1, 0xDEADBEEF);
    EXPECT_EQ(out,
              (std::vector<uint8_t>{0xEE, 0xEF, 0xBE, 0xAD, 0xDE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    out.assign(10, 0xEE);
    bytes::store_u64(out.data() + 1, 0x0123456789ABCDEFull);
    EXPECT_EQ(out,
              (std::vector<uint8_t>{0xEE, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0xEE}));
}

TEST(ByteOrder, StoreThenLoadIsTheIdentity) {
    uint8_t buffer[8];
    for (const uint64_t value : {0ull, 1ull, 0x8000000000000000ull, 0x0123456789ABCDEFull, ~0ull}) {
        bytes::store_u64(buffer, value);
        EXPECT_EQ(bytes::load_u64(buffer), value);
        // The cast keeps the low bits: 0x0123456789ABCDEF is stored as 0x89ABCDEF here and as
        // 0xCDEF below.
        bytes::store_u32(buffer, static_cast<uint32_t>(value));
        EXPECT_EQ(bytes::load_u32(buffer), static_cast<uint32_t>(value));
        bytes::store_u16(buffer, static_cast<uint16_t>(value));
        EXPECT_EQ(bytes::load_u16(buffer), static_cast<uint16_t>(value));
    }
}

}  // namespace
