// Which other body lengths share an image's signed data, against a model that builds the signed
// data of both images byte by byte: the ciphertext, the header bytes that complete the last word
// under the keystream of their position, zeros up to the next multiple of 16.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/building_blocks.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t rounded(uint32_t length, uint32_t unit) { return (length + unit - 1) / unit * unit; }

// The signed ciphertext part of an image whose body of length bytes encrypts to ciphertext.
Bytes signed_part(const Bytes &ciphertext, uint32_t length, const Bytes &keystream,
                  const uint8_t info[3]) {
    Bytes out(ciphertext.begin(), ciphertext.begin() + length);
    for (uint32_t at = length; at < rounded(length, 4); ++at) {
        out.push_back(static_cast<uint8_t>(info[at - length] ^ keystream[at]));
    }
    out.resize(rounded(length, 16), 0);
    return out;
}

// Bit j for every body of L - j bytes whose image (ciphertext: our signed data up to it, the
// only candidate) signs exactly what we sign.
uint16_t model_siblings(uint32_t length, const Bytes &ciphertext, const Bytes &keystream,
                        const uint8_t info[3]) {
    const Bytes ours = signed_part(ciphertext, length, keystream, info);
    const uint32_t end = rounded(length, 16);
    uint16_t same = 0;
    for (uint32_t j = 0; j < 16; ++j) {
        const uint32_t other = end - j;
        if (other != length && signed_part(ours, other, keystream, info) == ours) {
            same |= static_cast<uint16_t>(1u << j);
        }
    }
    return same;
}

enum class BodyEnd { random, header_prefix_1, header_prefix_2, header_prefix_3, zero_word };

// Bodies of 1 to 64 bytes, random and with the ends that make a sibling (the header's first
// bytes, a last word that encrypts to zeros, header bytes that encrypt to zeros), for headers
// with and without a repeated byte: with the whole keystream the answer is the model's, and
// with less of it nothing is claimed that is not so, and nothing that is so goes unmentioned.
TEST(SignedDataSiblings, AgreeWithTheModelForEveryShortBody) {
    std::mt19937 generator(7);
    const auto random_byte = [&generator] { return static_cast<uint8_t>(generator()); };
    size_t siblings_seen = 0, unknown_seen = 0;
    for (const uint8_t third : {uint8_t{0x00}, uint8_t{'D'}}) {
        const uint8_t info[3] = {'D', 'G', third};
        for (uint32_t length = 1; length <= 64; ++length) {
            for (const BodyEnd shape :
                 {BodyEnd::random, BodyEnd::header_prefix_1, BodyEnd::header_prefix_2,
                  BodyEnd::header_prefix_3, BodyEnd::zero_word}) {
                Bytes keystream(80);
                for (uint8_t &b : keystream) b = random_byte();
                Bytes body(length);
                for (uint8_t &b : body) b = random_byte();
                const uint32_t prefix = static_cast<uint32_t>(shape);
                if (shape != BodyEnd::random && shape != BodyEnd::zero_word) {
                    for (uint32_t i = 0; i < prefix && i < length; ++i) {
                        body[length - std::min(prefix, length) + i] = info[i];
                    }
                }
                Bytes ciphertext(length);
                for (uint32_t i = 0; i < length; ++i) ciphertext[i] = body[i] ^ keystream[i];
                if (shape == BodyEnd::zero_word) {
                    // The last whole word, and the header bytes after the body, encrypt to zero.
                    for (uint32_t i = length - std::min(length, 4u); i < length; ++i) {
                        ciphertext[i] = 0;
                    }
                    for (uint32_t at = length; at < rounded(length, 4); ++at) {
                        keystream[at] = info[at - length];
                    }
                }

                const uint32_t base = rounded(length, 16) - 16;
                const uint16_t expected = model_siblings(length, ciphertext, keystream, info);
                SCOPED_TRACE("length " + std::to_string(length) + " shape " +
                             std::to_string(prefix) + " third " + std::to_string(third));
                const signed_data_siblings full = find_signed_data_siblings(
                    length, ciphertext.data() + base, info, keystream.data() + base, 16);
                ASSERT_EQ(full.same, expected);
                ASSERT_EQ(full.unknown, 0);
                siblings_seen += expected != 0;

                for (const uint32_t known : {0u, rounded(length, 4) - base}) {
                    const signed_data_siblings part = find_signed_data_siblings(
                        length, ciphertext.data() + base, info,
                        known > 0 ? keystream.data() + base : nullptr, known);
                    EXPECT_EQ(part.same & ~expected, 0) << known;
                    EXPECT_EQ(expected & ~(part.same | part.unknown), 0) << known;
                    EXPECT_EQ(part.same & part.unknown, 0);
                    unknown_seen += part.unknown != 0;
                }
            }
        }
    }
    // The table reaches both answers, so neither half of the comparison is idle.
    EXPECT_GT(siblings_seen, 100u);
    EXPECT_GT(unknown_seen, 100u);
}

// The cases a release engineer meets, spelled out: a 4096-byte body ending in D G can be cut by
// 2 bytes; the cut image, 4094 bytes, can be extended back to 4096, and without the keystream
// that much is already certain; a body that fills its last 16 bytes and does not end in the
// header's first bytes has no sibling, which only the keystream can prove.
TEST(SignedDataSiblings, NamedCases) {
    const uint8_t info[3] = {'D', 'G', 0x00};
    Bytes keystream(4096);
    for (size_t i = 0; i < keystream.size(); ++i) keystream[i] = static_cast<uint8_t>(i * 7 + 3);
    Bytes body(4096, 0x5A);
    body[4094] = 'D';
    body[4095] = 'G';
    Bytes ciphertext(4096);
    for (size_t i = 0; i < 4096; ++i) ciphertext[i] = body[i] ^ keystream[i];
    const uint8_t *tail = ciphertext.data() + 4080;
    const uint8_t *key = keystream.data() + 4080;

    EXPECT_EQ(find_signed_data_siblings(4096, tail, info, key, 16).same, 1u << 2);  // 4094
    const signed_data_siblings cut = find_signed_data_siblings(4094, tail, info, key, 16);
    EXPECT_EQ(cut.same, 1u << 0);  // 4096 only: a body of 4095 would need G G
    EXPECT_EQ(find_signed_data_siblings(4094, tail, info, nullptr, 0).same & 1u, 1u);

    body[4095] = 'H';
    ciphertext[4095] = body[4095] ^ keystream[4095];
    const signed_data_siblings plain = find_signed_data_siblings(4096, tail, info, key, 16);
    EXPECT_EQ(plain.same, 0);
    EXPECT_EQ(plain.unknown, 0);
    const signed_data_siblings keyless = find_signed_data_siblings(4096, tail, info, nullptr, 0);
    EXPECT_EQ(keyless.same, 0);
    EXPECT_EQ(keyless.unknown, (1u << 1) | (1u << 2) | (1u << 3));  // cuts by 1 to 3 bytes
}

}  // namespace
