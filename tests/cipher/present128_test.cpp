// PRESENT-128 block cipher and the counter-mode keystream paths.
#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <bytes/byte_order.h>

#include "cipher/building_blocks.h"
#include "present_reference.h"

namespace {

using bytes8 = std::array<uint8_t, 8>;
using bytes16 = std::array<uint8_t, 16>;

// Asks the CPU directly and not the cipher code, so that a refused AVX2 path can be checked
// against a second opinion.
bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    // The builtin knows the name "avx2" only on x86 targets, hence the guard; elsewhere the answer
    // is a plain no.
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

bytes16 filled16(uint8_t value) {
    bytes16 b;
    b.fill(value);
    return b;
}

// The key as k127..k0: key byte 0 holds k7..k0.
present_reference::Key key_value(const bytes16 &key) {
    // The upper half is widened to Key before the shift, since shifting a 64-bit value by 64 would
    // be undefined.
    return present_reference::Key{bytes::load_u64(key.data() + 8)} << 64 |
           bytes::load_u64(key.data());
}

bytes8 filled8(uint8_t value) {
    bytes8 b;
    b.fill(value);
    return b;
}

// The PRESENT-128 test vectors, written in the standard's notation as 64-bit values b63..b0 and
// stored here little-endian, byte 0 = b7..b0. Each row is also checked against the bit-level
// model (tests/support/present_reference.h), so a wrong row cannot hide a wrong cipher.
struct KnownAnswer {
    // Shown by SCOPED_TRACE when a row fails; it plays no part in the comparison.
    const char *source;
    uint8_t key_byte;    // every key byte
    uint8_t block_byte;  // every block byte
    uint64_t expected;   // b63..b0
};

// Rows 1, 2 and 4: the published table (the cipher's designers; ISO/IEC 29192-2). Row 3: the copy
// of that table at hand prints 13238c710272a5f8, one bit from what the model and this routine
// both compute. The same key passes with block ff..ff (row 4) and block 0 passes with key 0
// (row 1), so the round keys and the layers are right, and the printed value is the copy's slip.
const KnownAnswer kKnownAnswers[] = {
    {"published: key 0, block 0", 0x00, 0x00, 0x96db702a2e6900afULL},
    {"published: key 0, block ff..ff", 0x00, 0xff, 0x3c6019e5e5edd563ULL},
    {"model: key ff..ff, block 0", 0xff, 0x00, 0x13238c710272a5d8ULL},
    {"published: key ff..ff, block ff..ff", 0xff, 0xff, 0x628d9fbd4218e5b4ULL},
};

class Present128KnownAnswer : public testing::TestWithParam<KnownAnswer> {};

TEST_P(Present128KnownAnswer, InPlaceAndOutOfPlace) {
    const KnownAnswer &v = GetParam();
    SCOPED_TRACE(v.source);
    const bytes16 key = filled16(v.key_byte);
    // The routine gets the copy, and the copy is compared with the original after each call, so a
    // key changed during encryption would be noticed.
    bytes16 key_copy = key;
    const bytes8 block = filled8(v.block_byte);
    bytes8 expected;
    // Shifting makes the byte order independent of the host: for 0x96db702a2e6900af, expected[0]
    // is 0xaf and expected[7] is 0x96.
    for (int i = 0; i < 8; ++i) expected[i] = static_cast<uint8_t>(v.expected >> (8 * i));

    // Judges the row itself, before the routine is held against it.
    EXPECT_EQ(present_reference::encrypt(key_value(key), bytes::load_u64(block.data())),
              v.expected);
    bytes8 out{};
    ASSERT_EQ(present128_encrypt_block(key_copy.data(), block.data(), out.data()), 0);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(key_copy, key);

    // Input and output are the same array here, which fails if output is stored before the whole
    // block has been read.
    bytes8 in_place = block;
    ASSERT_EQ(present128_encrypt_block(key_copy.data(), in_place.data(), in_place.data()), 0);
    EXPECT_EQ(in_place, expected);
    EXPECT_EQ(key_copy, key);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Present128KnownAnswer, testing::ValuesIn(kKnownAnswers),
                         [](const testing::TestParamInfo<KnownAnswer> &row) {
                             // The byte values appear in decimal, as in key_0_block_255; the four
                             // rows differ in this pair, so the names are unique.
                             return "key_" + std::to_string(row.param.key_byte) + "_block_" +
                                    std::to_string(row.param.block_byte);
                         });

// Random keys and blocks: the routine and the bit-level model agree on every one.
TEST(Present128Block, AgreesWithTheBitLevelModel) {
    // The fixed seed makes the case number in a failure message enough to find the same key and
    // block again.
    std::mt19937_64 random(20261231);
    for (int i = 0; i < 2000; ++i) {
        bytes16 key;
        bytes8 block;
        for (uint8_t &b : key) b = static_cast<uint8_t>(random());
        for (uint8_t &b : block) b = static_cast<uint8_t>(random());
        bytes8 out{};
        ASSERT_EQ(present128_encrypt_block(key.data(), block.data(), out.data()), 0);
        ASSERT_EQ(bytes::load_u64(out.data()),
                  present_reference::encrypt(key_value(key), bytes::load_u64(block.data())))
            << "case " << i;
    }
}

TEST(Present128Block, AbsentPointerLeavesOutputUntouched) {
    const bytes16 key{};
    const bytes8 block{};
    // Each round leaves out exactly one pointer: 0 the key, 1 the input block, 2 the output.
    for (int absent = 0; absent < 3; ++absent) {
        bytes8 out = filled8(0x5a);
        const int32_t status = present128_encrypt_block(absent == 0 ? nullptr : key.data(),
                                                        absent == 1 ? nullptr : block.data(),
                                                        absent == 2 ? nullptr : out.data());
        EXPECT_EQ(status, FIRMWARE_CIPHER_ERR_ARGUMENT) << "absent pointer " << absent;
        EXPECT_EQ(out, filled8(0x5a)) << "absent pointer " << absent;
    }
}

// ---- Keystream ----

const uint32_t kWrapBase = 0xFFFFFFFFu - 4 * 20 + 1;  // wraps after 20 words

// Words 0..words-1 of the keystream as computed by the one-block-per-word reference.
std::vector<uint8_t> reference_keystream(const bytes16 &key, uint32_t base, uint32_t words) {
    // XOR with zeros leaves the bare keystream, so the zeroed buffer serves as both input and
    // output. The size is computed in size_t because 4 * words could overflow 32 bits.
    std::vector<uint8_t> stream(4 * size_t{words}, 0);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(present128_ctr_xor_with(PRESENT128_CTR_REFERENCE, key.data(), base, stream.data(),
                                      stream.data(), words),
              0);
    return stream;
}

// Advances the caller's generator, so adding or moving a call changes all the data drawn after it.
std::vector<uint8_t> random_bytes(std::mt19937 &rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

class Keystream : public testing::TestWithParam<present128_ctr_impl> {
  protected:
    void SetUp() override {
        uint8_t probe[4] = {0};
        const bytes16 key{};
        // One word is encrypted to learn whether this path can run here. The portable path may not
        // refuse, and a refusal is accepted only on a CPU without AVX2; the skip then keeps the
        // test body from running.
        if (present128_ctr_xor_with(GetParam(), key.data(), 0, probe, probe, 1) != 0) {
            ASSERT_NE(GetParam(), PRESENT128_CTR_PORTABLE);
            ASSERT_FALSE(cpu_has_avx2()) << "AVX2 path refused on an AVX2 CPU";
            GTEST_SKIP() << "this CPU has no AVX2";
        }
    }
    // googletest builds a new fixture object for each test, so every test starts from this seed
    // whatever ran before it.
    std::mt19937 rng_{20240611};
};

TEST_P(Keystream, FirstWordIsLowHalfOfPublishedBlockMostSignificantByteFirst) {
    // Counter block 0 under key 0 encrypts to af 00 69 2e 2a 70 db 96 (published vector).
    const bytes16 key{};
    uint8_t word[4] = {0, 0, 0, 0};
    ASSERT_EQ(present128_ctr_xor_with(GetParam(), key.data(), 0, word, word, 1), 0);
    // The low half of the block is the value 0x2e6900af, held in the block's first four bytes as
    // af 00 69 2e. The keystream emits it the other way round, highest byte first.
    const uint8_t expected[4] = {0x2e, 0x69, 0x00, 0xaf};
    EXPECT_EQ(0, std::memcmp(word, expected, 4));
}

TEST_P(Keystream, EqualsReferenceForShortRunsAcrossPassesAndWrap) {
    // The counter rises by 4 per word, so the low two bits of the base stay as they are. From 238
    // the low byte overflows at word 5 (258), and from 1003 at word 6 (1027). kWrapBase is
    // 0xFFFFFFB0 and reaches 0 at word 20; 0xFFFFFFFF becomes 3 at word 1.
    const uint32_t bases[] = {0,
                              1,
                              4 * 59 + 2,
                              4 * 250 + 3,
                              kWrapBase,
                              0xFFFFFFFF,
                              0xFFFFFFFC,
                              static_cast<uint32_t>(rng_()),
                              static_cast<uint32_t>(rng_())};
    // Running each length from 1 to 75 meets every remainder that a pass of up to 75 words can
    // leave over.
    const uint32_t kMaxWords = 75;
    for (int key_round = 0; key_round < 2; ++key_round) {
        bytes16 key;
        for (uint8_t &b : key) b = static_cast<uint8_t>(rng_());
        const bytes16 key_before = key;
        for (uint32_t base : bases) {
            // Computed once at full length: a word depends only on the key and its own counter, so
            // a shorter run must match a prefix of this stream.
            const std::vector<uint8_t> stream = reference_keystream(key, base, kMaxWords);
            // One word more than the longest run, so that a write past the end can be seen even at
            // 75 words.
            const std::vector<uint8_t> plain = random_bytes(rng_, 4 * kMaxWords + 4);
            for (uint32_t words = 1; words <= kMaxWords; ++words) {
                SCOPED_TRACE(testing::Message() << "base " << base << ", words " << words);
                // The fill value marks bytes the call did not write; the loop over the tail looks
                // for it.
                std::vector<uint8_t> out(plain.size(), 0xA5);
                ASSERT_EQ(present128_ctr_xor_with(GetParam(), key.data(), base, plain.data(),
                                                  out.data(), words),
                          0);
                std::vector<uint8_t> in_place = plain;
                ASSERT_EQ(present128_ctr_xor_with(GetParam(), key.data(), base, in_place.data(),
                                                  in_place.data(), words),
                          0);
                for (size_t n = 0; n < 4 * size_t{words}; ++n) {
                    ASSERT_EQ(out[n], plain[n] ^ stream[n]) << "byte " << n;
                }
                for (size_t n = 4 * size_t{words}; n < out.size(); ++n) {
                    ASSERT_EQ(out[n], 0xA5) << "written past the end at " << n;
                }
                ASSERT_TRUE(std::equal(out.begin(), out.begin() + 4 * words, in_place.begin()));
                // In place, the bytes behind the run must still be the plaintext.
                ASSERT_TRUE(std::equal(plain.begin() + 4 * words, plain.end(),
                                       in_place.begin() + 4 * words));
            }
        }
        EXPECT_EQ(key, key_before);
    }
}

TEST_P(Keystream, OneMebibyteBodyAcrossTheWrap) {
    const uint32_t kWords = 262144;
    bytes16 key;
    for (uint8_t &b : key) b = static_cast<uint8_t>(rng_());
    // 2 * kWords is 0x80000, so the base is 0xFFF80001. At word 131072 the counter has risen by
    // 0x80000 and wraps to 1.
    const uint32_t base = 0u - 2 * kWords + 1;  // wraps half way through, low bits 01
    const std::vector<uint8_t> plain = random_bytes(rng_, 4 * size_t{kWords});

    std::vector<uint8_t> out = plain;
    ASSERT_EQ(present128_ctr_xor_with(GetParam(), key.data(), base, out.data(), out.data(), kWords),
              0);

    // The other fast path must agree on every word...
    const present128_ctr_impl other =
        GetParam() == PRESENT128_CTR_PORTABLE ? PRESENT128_CTR_AVX2 : PRESENT128_CTR_PORTABLE;
    std::vector<uint8_t> other_out(plain.size());
    // A non-zero status means that the other path is not available here. That comparison is then
    // left out, and the reference samples below still judge the result.
    if (present128_ctr_xor_with(other, key.data(), base, plain.data(), other_out.data(), kWords) ==
        0) {
        EXPECT_TRUE(out == other_out);
    }
    // ...and the reference on a spread of words (every 97th, and all around the wrap and the end).
    std::vector<uint32_t> samples;
    // 97 is odd, so the samples fall on every position within groups of 2, 4, 8 or any larger
    // power of two that the body holds many times over.
    for (uint32_t i = 0; i < kWords; i += 97) samples.push_back(i);
    for (uint32_t i = kWords / 2 - 300; i < kWords / 2 + 300; ++i) samples.push_back(i);
    for (uint32_t i = kWords - 300; i < kWords; ++i) samples.push_back(i);
    for (uint32_t i : samples) {
        // The sum wraps modulo 2^32 just as the counter does, so a single-word call at this base
        // yields word i of the long run.
        const std::vector<uint8_t> stream = reference_keystream(key, base + 4 * i, 1);
        for (int j = 0; j < 4; ++j) {
            ASSERT_EQ(out[4 * size_t{i} + j], plain[4 * size_t{i} + j] ^ stream[j]) << "word " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FastPaths, Keystream,
                         testing::Values(PRESENT128_CTR_PORTABLE, PRESENT128_CTR_AVX2,
                                         PRESENT128_CTR_AUTO),
                         [](const testing::TestParamInfo<present128_ctr_impl> &param_info) {
                             // The labels become part of the test names; the default branch stands
                             // for PRESENT128_CTR_AUTO, the one value left in the list above.
                             switch (param_info.param) {
                                 case PRESENT128_CTR_PORTABLE:
                                     return std::string("Portable");
                                 case PRESENT128_CTR_AVX2:
                                     return std::string("Avx2");
                                 default:
                                     return std::string("Auto");
                             }
                         });

TEST(KeystreamChoice, UnavailableOrAbsentLeavesOutputUntouched) {
    const bytes16 key{};
    const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t out[8];
    std::memset(out, 0x5a, sizeof out);
    const uint8_t untouched[8] = {0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};

    // 99 stands for a choice that is none of the paths; it must be refused like an absent pointer.
    EXPECT_EQ(
        present128_ctr_xor_with(static_cast<present128_ctr_impl>(99), key.data(), 0, in, out, 2),
        FIRMWARE_CIPHER_ERR_ARGUMENT);
    EXPECT_EQ(present128_ctr_xor_with(PRESENT128_CTR_PORTABLE, nullptr, 0, in, out, 2),
              FIRMWARE_CIPHER_ERR_ARGUMENT);
    EXPECT_EQ(present128_ctr_xor_with(PRESENT128_CTR_PORTABLE, key.data(), 0, nullptr, out, 2),
              FIRMWARE_CIPHER_ERR_ARGUMENT);
    // The refusal can be expected only where the CPU lacks AVX2; elsewhere this call would succeed
    // and write to out.
    if (!cpu_has_avx2()) {
        EXPECT_EQ(present128_ctr_xor_with(PRESENT128_CTR_AVX2, key.data(), 0, in, out, 2),
                  FIRMWARE_CIPHER_ERR_ARGUMENT);
    }
    // out is shared by all the calls and never refilled, so this one comparison covers every
    // refusal above.
    EXPECT_EQ(0, std::memcmp(out, untouched, sizeof out));
}

}  // namespace
