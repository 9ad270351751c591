// SHA-256: known answers and agreement of every implementation with mbedTLS.
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <array>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "cipher/building_blocks.h"
#include "hex_text.h"

namespace {

using digest = std::array<uint8_t, 32>;

// Asked of CPUID directly (leaf 7, EBX bit 29), independently of the library's own check.
bool cpu_has_sha_ni() {
#if defined(__x86_64__) || defined(__i386__)
    // __get_cpuid_count returns 0 when leaf 7 lies above the highest leaf the CPU offers, so an
    // older CPU counts as having no SHA extensions and ebx is not consulted.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_SHA) != 0;
#else
    return false;
#endif
}

digest from_hex(const char *hex) {
    const std::vector<uint8_t> bytes = hex_text::from_hex(hex);
    digest d{};
    // The copy length is the smaller of the two sizes, so it stays inside both buffers; a shorter
    // text leaves the remaining bytes zero.
    std::copy_n(bytes.begin(), std::min(bytes.size(), d.size()), d.begin());
    return d;
}

digest mbedtls_reference(const uint8_t *data, size_t length) {
    digest d{};
    // The last argument 0 selects SHA-256; 1 would select SHA-224. EXPECT_EQ rather than
    // ASSERT_EQ, because the function returns a value and a fatal assertion can only be used where
    // the function returns void.
    EXPECT_EQ(mbedtls_sha256_ret(data, length, d.data(), 0), 0);
    return d;
}

// Skips an implementation this CPU does not have; the SHA-NI one only where CPUID agrees.
void skip_if_unavailable(sha256_impl impl) {
    // Probes with an empty message, so the return code alone tells whether the implementation can
    // run. The function returns void because ASSERT_* and GTEST_SKIP leave it by a plain return.
    digest probe{};
    if (sha256_digest_with(impl, nullptr, 0, probe.data()) != 0) {
        // Being unavailable is accepted for the SHA-NI implementation alone. If the automatic or
        // the portable choice refuses, the test fails instead of being skipped quietly.
        ASSERT_EQ(impl, SHA256_IMPL_SHANI);
        ASSERT_FALSE(cpu_has_sha_ni()) << "SHA-NI path refused on a SHA-NI CPU";
        GTEST_SKIP() << "this CPU has no SHA extensions";
    }
}

digest digest_with(sha256_impl impl, const uint8_t *data, size_t length) {
    digest d{};
    // The digest starts zeroed, so after a refusal the caller compares defined bytes and the
    // failed expectation here names the cause.
    EXPECT_EQ(sha256_digest_with(impl, data, length, d.data()), 0);
    return d;
}

class Sha256 : public testing::TestWithParam<sha256_impl> {
  protected:
    // gtest does not run the test body after a skip or a fatal failure in SetUp, so the bodies can
    // assume that the implementation works.
    void SetUp() override { skip_if_unavailable(GetParam()); }
    digest run(const uint8_t *data, size_t length) { return digest_with(GetParam(), data, length); }
};

// The result goes into gtest parameter names, which must be unique within a suite and hold only
// letters, digits and underscores.
std::string impl_name(sha256_impl impl) {
    switch (impl) {
        case SHA256_IMPL_PORTABLE:
            return "Mbedtls";
        case SHA256_IMPL_SHANI:
            return "ShaNi";
        default:
            return "Auto";
    }
}

const auto kImplementations =
    testing::Values(SHA256_IMPL_AUTO, SHA256_IMPL_PORTABLE, SHA256_IMPL_SHANI);

// The name becomes part of a test name, so it is limited to letters, digits and underscores. The
// message is a std::string because its length comes from size(), not from a terminator.
struct KnownAnswer {
    const char *name;
    const char *source;
    std::string message;
    const char *expected;
};

// The row for the empty message has to stay first: EmptyInputReadsNoData takes its expected digest
// from index 0.
const KnownAnswer kKnownAnswers[] = {
    {"empty", "NIST CAVP SHA256ShortMsg.rsp, Len = 0", "",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "NIST CSRC SHA-256 example (one block); FIPS 180-2 appendix B.1", "abc",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two_blocks_448_bits", "NIST CSRC SHA-256 example (two blocks); FIPS 180-2 appendix B.2",
     "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"million_a", "FIPS 180-2 appendix B.3", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// gtest finds this function by argument-dependent lookup and prints a row by its name and source,
// so the million-byte message stays out of the output.
void PrintTo(const KnownAnswer &vector, std::ostream *os) {
    *os << vector.name << " (" << vector.source << ")";
}

class Sha256KnownAnswer : public testing::TestWithParam<std::tuple<sha256_impl, KnownAnswer>> {
  protected:
    void SetUp() override { skip_if_unavailable(std::get<0>(GetParam())); }
};

TEST_P(Sha256KnownAnswer, Digest) {
    const auto &[impl, vector] = GetParam();
    SCOPED_TRACE(vector.source);
    EXPECT_EQ(digest_with(impl, reinterpret_cast<const uint8_t *>(vector.message.data()),
                          vector.message.size()),
              from_hex(vector.expected));
}

// Combine forms the cross product: 3 implementations times 4 vectors give 12 tests, with names
// such as ShaNi_two_blocks_448_bits.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256KnownAnswer,
    testing::Combine(kImplementations, testing::ValuesIn(kKnownAnswers)),
    [](const testing::TestParamInfo<std::tuple<sha256_impl, KnownAnswer>> &row) {
        return impl_name(std::get<0>(row.param)) + "_" + std::get<1>(row.param).name;
    });

// Length 0 does not read the data.
TEST_P(Sha256, EmptyInputReadsNoData) {
    EXPECT_EQ(run(nullptr, 0), from_hex(kKnownAnswers[0].expected));
}

// The comparison is for the implementations that are not mbedTLS itself.
class Sha256AgainstMbedtls : public Sha256 {};

TEST_P(Sha256AgainstMbedtls, AroundBlockBoundariesAndAtRandomLengthsAndOffsets) {
    std::mt19937 rng(7);
    // The longest random length is 5000 and the largest offset 15, so the furthest read ends at
    // byte 5015 of 5016.
    std::vector<uint8_t> data(5000 + 16);
    for (uint8_t &b : data) b = static_cast<uint8_t>(rng());

    // Padding needs one byte 0x80 and an 8-byte length. 55 bytes still fit one 64-byte block (55 +
    // 9 = 64), 56 spill into a second; 119 and 120 are the same edge one block later.
    std::vector<size_t> lengths = {55, 56, 63, 64, 65, 119, 120, 128, 520};
    for (int n = 0; n < 200; ++n) lengths.push_back(rng() % 5001);
    for (size_t length : lengths) {
        const size_t offset = rng() % 16;  // unaligned input
        EXPECT_EQ(run(data.data() + offset, length),
                  mbedtls_reference(data.data() + offset, length))
            << "length " << length << ", offset " << offset;
    }

    // 2^20 bytes are 16384 whole blocks, a long run with no partial block before the padding.
    std::vector<uint8_t> mebibyte(1 << 20);
    for (uint8_t &b : mebibyte) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(run(mebibyte.data(), mebibyte.size()),
              mbedtls_reference(mebibyte.data(), mebibyte.size()));
}

// In pieces of any size, and a copy that goes on from a common start, as mbedTLS hashes the
// whole: the buffering of a partial block is ours on every implementation.
TEST_P(Sha256, InPiecesAndFromACopiedStream) {
    std::mt19937 rng(11);
    std::vector<uint8_t> data(3000);
    for (uint8_t &b : data) b = static_cast<uint8_t>(rng());
    for (int round = 0; round < 100; ++round) {
        const size_t length = rng() % data.size();
        // common runs from 0 to length inclusive, so the copy may be taken from a fresh stream,
        // and the original may get an empty last update.
        const size_t common = length == 0 ? 0 : rng() % (length + 1);
        sha256_stream stream;
        ASSERT_EQ(sha256_stream_start(&stream, GetParam()), FIRMWARE_CIPHER_OK);
        for (size_t at = 0; at < common;) {
            // A piece is 0 to 129 bytes: empty updates occur and must change nothing, and pieces
            // over 64 bytes cross a block boundary. The minimum keeps the last piece from running
            // past common.
            const size_t piece = std::min<size_t>(common - at, rng() % 130);
            sha256_stream_update(&stream, data.data() + at, piece);
            at += piece;
        }
        // The copy must be taken before the original goes on. Both then hold the same partial
        // block, and what one is fed later must not show in the other.
        sha256_stream copy = stream;
        sha256_stream_update(&stream, data.data() + common, length - common);
        digest whole{};
        sha256_stream_finish(&stream, whole.data());
        EXPECT_EQ(whole, mbedtls_reference(data.data(), length)) << length << "/" << common;
        // The copy takes another ending: its digest is that of the other message.
        const uint8_t other[5] = {1, 2, 3, 4, 5};
        sha256_stream_update(&copy, other, sizeof other);
        std::vector<uint8_t> message(data.begin(), data.begin() + static_cast<long>(common));
        message.insert(message.end(), other, other + sizeof other);
        digest branched{};
        sha256_stream_finish(&copy, branched.data());
        EXPECT_EQ(branched, mbedtls_reference(message.data(), message.size()))
            << length << "/" << common;
    }
}

std::string impl_row_name(const testing::TestParamInfo<sha256_impl> &row) {
    return impl_name(row.param);
}

// Sha256AgainstMbedtls inherits the fixture but not the TEST_P bodies of Sha256, so each suite
// needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(Implementations, Sha256, kImplementations, impl_row_name);
INSTANTIATE_TEST_SUITE_P(FastPaths, Sha256AgainstMbedtls,
                         testing::Values(SHA256_IMPL_AUTO, SHA256_IMPL_SHANI), impl_row_name);

TEST(Sha256Digest, OneShotEntryAndUnknownImplementation) {
    const uint8_t abc[3] = {'a', 'b', 'c'};
    digest d{};
    sha256_digest(abc, 3, d.data());
    EXPECT_EQ(d, from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    digest untouched;
    // A non-zero fill makes a cleared or partly written output visible; the refused call has to
    // leave all 32 bytes at 0x5a.
    untouched.fill(0x5a);
    digest out = untouched;
    EXPECT_EQ(sha256_digest_with(static_cast<sha256_impl>(99), abc, 3, out.data()),
              FIRMWARE_CIPHER_ERR_ARGUMENT);
    EXPECT_EQ(out, untouched);
}

}  // namespace
