// The Montgomery values of the device record: n0_inv against known words and the defining
// property, rr against an exponentiation-free computation and in use in a Montgomery product.
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include "cipher/building_blocks.h"
#include "ecies_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kWords = 64;

struct Params {
    uint32_t n0_inv = 0;
    Bytes rr = Bytes(256);
    std::string printed;
};

Params run(const Bytes &n) {
    Params p;
    testing::internal::CaptureStdout();
    rsa_montgomery_params(n.data(), &p.n0_inv, p.rr.data());
    p.printed = testing::internal::GetCapturedStdout();
    return p;
}

// A 2048-bit odd modulus with the given low word; the top bytes are set so it has full size.
Bytes modulus_with_low_word(uint32_t m0) {
    Bytes n(256, 0x5C);
    for (int i = 0; i < 4; ++i) n[i] = static_cast<uint8_t>(m0 >> (8 * i));
    n[255] = 0xC3;
    return n;
}

// An mbedTLS integer for the length of a scope.
struct Mpi {
    mbedtls_mpi v;
    Mpi() { mbedtls_mpi_init(&v); }
    ~Mpi() { mbedtls_mpi_free(&v); }
    Mpi(const Mpi &) = delete;
    Mpi &operator=(const Mpi &) = delete;
};

// R mod n and R^2 mod n for R = 2^2048, with shifts, multiplication and reduction only.
void expected_powers(const Bytes &n_le, Bytes &r_le, Bytes &rr_le) {
    Mpi n, r, rr;
    r_le.assign(256, 0);
    rr_le.assign(256, 0);
    ASSERT_EQ(mbedtls_mpi_read_binary_le(&n.v, n_le.data(), 256), 0);
    ASSERT_EQ(mbedtls_mpi_lset(&r.v, 1), 0);
    ASSERT_EQ(mbedtls_mpi_shift_l(&r.v, 2048), 0);
    ASSERT_EQ(mbedtls_mpi_mod_mpi(&r.v, &r.v, &n.v), 0);
    ASSERT_EQ(mbedtls_mpi_mul_mpi(&rr.v, &r.v, &r.v), 0);
    ASSERT_EQ(mbedtls_mpi_mod_mpi(&rr.v, &rr.v, &n.v), 0);
    ASSERT_EQ(mbedtls_mpi_write_binary_le(&r.v, r_le.data(), 256), 0);
    ASSERT_EQ(mbedtls_mpi_write_binary_le(&rr.v, rr_le.data(), 256), 0);
}

// Word-level Montgomery product a * b * 2^-2048 mod n as a device verifier computes it, with
// n0_inv as its only precomputed constant; a, b < n, little-endian words.
std::vector<uint32_t> montgomery_product(const std::vector<uint32_t> &a,
                                         const std::vector<uint32_t> &b,
                                         const std::vector<uint32_t> &n, uint32_t n0_inv) {
    std::vector<uint64_t> t(kWords + 2, 0);
    for (int i = 0; i < kWords; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < kWords; ++j) {
            const uint64_t sum = t[j] + static_cast<uint64_t>(a[j]) * b[i] + carry;
            t[j] = static_cast<uint32_t>(sum);
            carry = sum >> 32;
        }
        uint64_t sum = t[kWords] + carry;
        t[kWords] = static_cast<uint32_t>(sum);
        t[kWords + 1] = sum >> 32;

        const uint32_t m = static_cast<uint32_t>(t[0]) * n0_inv;
        carry = (t[0] + static_cast<uint64_t>(m) * n[0]) >> 32;
        for (int j = 1; j < kWords; ++j) {
            sum = t[j] + static_cast<uint64_t>(m) * n[j] + carry;
            t[j - 1] = static_cast<uint32_t>(sum);
            carry = sum >> 32;
        }
        sum = t[kWords] + carry;
        t[kWords - 1] = static_cast<uint32_t>(sum);
        t[kWords] = t[kWords + 1] + (sum >> 32);
    }
    std::vector<uint32_t> result(t.begin(), t.begin() + kWords);
    // One conditional subtraction brings the result below n.
    bool at_least_n = t[kWords] != 0;
    if (!at_least_n) {
        at_least_n = true;
        for (int j = kWords - 1; j >= 0; --j) {
            if (result[j] != n[j]) {
                at_least_n = result[j] > n[j];
                break;
            }
        }
    }
    if (at_least_n) {
        int64_t borrow = 0;
        for (int j = 0; j < kWords; ++j) {
            const int64_t diff = static_cast<int64_t>(result[j]) - n[j] - borrow;
            result[j] = static_cast<uint32_t>(diff);
            borrow = diff < 0 ? 1 : 0;
        }
    }
    return result;
}

std::vector<uint32_t> to_words(const Bytes &le) {
    std::vector<uint32_t> w(kWords);
    for (int i = 0; i < kWords; ++i) w[i] = quorvex_test::detail::load_le32(le.data() + 4 * i);
    return w;
}

bool less_than(const Bytes &a_le, const Bytes &b_le) {
    return std::lexicographical_compare(a_le.rbegin(), a_le.rend(), b_le.rbegin(), b_le.rend());
}

// n0_inv = -m0^-1 mod 2^32 for a low word m0, and the line the routine prints. Worked by hand
// from n0_inv * m0 = -1 mod 2^32: -1 * 1 = -1, 1 * -1 = -1, 3 * 0x55555555 = 0xFFFFFFFF.
struct LowWord {
    const char *name;
    uint32_t m0;
    uint32_t n0_inv;
    const char *line;
};

const LowWord kLowWords[] = {
    {"minus_one", 0xFFFFFFFFu, 0x00000001u, "const n: 0x00000001\n"},
    {"one", 0x00000001u, 0xFFFFFFFFu, "const n: 0xffffffff\n"},
    {"three", 0x00000003u, 0x55555555u, "const n: 0x55555555\n"},
};

void PrintTo(const LowWord &row, std::ostream *os) { *os << row.name; }

class MontgomeryConstantKnownAnswer : public testing::TestWithParam<LowWord> {};

TEST_P(MontgomeryConstantKnownAnswer, IsTheNegatedInverseOfTheLowWord) {
    const LowWord &row = GetParam();
    const Params p = run(modulus_with_low_word(row.m0));
    EXPECT_EQ(p.n0_inv, row.n0_inv);
    EXPECT_EQ(p.printed, row.line);
}

INSTANTIATE_TEST_SUITE_P(LowWords, MontgomeryConstantKnownAnswer, testing::ValuesIn(kLowWords),
                         [](const testing::TestParamInfo<LowWord> &row) {
                             return std::string(row.param.name);
                         });

TEST(MontgomeryConstant, TimesLowWordIsMinusOne) {
    std::mt19937 rng(20240601);
    for (int i = 0; i < 300; ++i) {
        const uint32_t m0 = static_cast<uint32_t>(rng()) | 1u;
        const Params p = run(modulus_with_low_word(m0));
        ASSERT_EQ(p.n0_inv * m0, 0xFFFFFFFFu) << std::hex << m0;
    }
}

class MontgomerySquare : public testing::Test {
  protected:
    static void check(const Bytes &n) {
        const Params p = run(n);
        Bytes r, rr;
        expected_powers(n, r, rr);
        EXPECT_EQ(p.rr, rr);
        EXPECT_TRUE(less_than(p.rr, n));
        // mont(1, rr) = rr * R^-1 = R mod n: the two values work together as a verifier uses them.
        std::vector<uint32_t> one(kWords, 0);
        one[0] = 1;
        EXPECT_EQ(montgomery_product(one, to_words(p.rr), to_words(n), p.n0_inv), to_words(r));
    }
};

TEST_F(MontgomerySquare, TestKeyModulus) {
    const Bytes key = quorvex_test::read_test_data("test_only_rsa2048_pkcs1.der");
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    ASSERT_EQ(mbedtls_pk_parse_key(&pk, key.data(), key.size(), nullptr, 0), 0);
    Bytes n_be(256);
    ASSERT_EQ(mbedtls_rsa_export_raw(mbedtls_pk_rsa(pk), n_be.data(), 256, nullptr, 0, nullptr, 0,
                                     nullptr, 0, nullptr, 0),
              0);
    mbedtls_pk_free(&pk);
    check(Bytes(n_be.rbegin(), n_be.rend()));
}

TEST_F(MontgomerySquare, RandomOddModuli) {
    std::mt19937 rng(7);
    for (int i = 0; i < 20; ++i) {
        Bytes n(256);
        for (uint8_t &b : n) b = static_cast<uint8_t>(rng());
        n[0] |= 1;
        n[255] |= 0x80;
        // A few shorter moduli: rr then has zero bytes at the top.
        if (i % 5 == 4) {
            std::fill(n.end() - 8, n.end(), 0);
            n[247] |= 0x80;
        }
        SCOPED_TRACE("modulus " + std::to_string(i));
        check(n);
    }
}

}  // namespace
