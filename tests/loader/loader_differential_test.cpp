// The loader against the tools' verifier, a second implementation against the first: random
// images of every body length from 0 to 2 KiB and at the format's edges, each good, with a byte
// changed, under another device's key and with an edited record pinned again. Both must decide
// alike, and where both decrypt, to the same bytes (garbage included, for a wrong key that the
// format cannot see).
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <cipher/building_blocks.h>
#include <cipher/engine.h>
#include <image/image_format.h>
#include <packager/image_builder.h>
#include <quorvex/firmware_packager.h>
#include <verifier/image_check.h>

extern "C" {
#include "present.h"
}

#include "firmware_kit.h"
#include "loader_runs.h"
#include "tool_runner.h"
#include "verify_runs.h"

namespace {

using loader_runs::Bytes;

const std::string kSignKey = std::string(QUORVEX_TEST_DATA) + "/test_only_rsa2048_pkcs1.der";

// A scalar below 2^255: below the group order, and not 0.
Bytes scalar(std::mt19937 &random) { return verify_runs::firmware_key(random()); }

class Images {
  public:
    Images() {
        EXPECT_TRUE(packager_.LoadSignatureKey(kSignKey));
        builder_ = packager::ImageBuilder::create(
            packager_.signing_key(), *firmwareCipher_engine_ops_of(FIRMWARE_CIPHER_ENGINE_OPENSSL),
            false);
    }

    // The image of body for firmware key key, with R from random.
    Bytes make(const Bytes &body, uint32_t image_addr, uint16_t product_id, const Bytes &key,
               std::mt19937 &random) const {
        const Bytes plain = firmware_kit::plain_firmware(
            body, firmware_kit::info_header(image_addr, firmware_kit::seeded_bytes(48, random())));
        Bytes header(SECURE_HEADER_BYTES, 0);
        std::copy(plain.end() - INFO_HEADER_BYTES, plain.end(), header.begin());
        const uint8_t fixed[8] = {0xEF,
                                  0xBE,
                                  0xAD,
                                  0xDE,
                                  8,
                                  0,
                                  static_cast<uint8_t>(product_id),
                                  static_cast<uint8_t>(product_id >> 8)};
        std::copy(fixed, fixed + 8, header.begin() + SH_MARKER);
        packager::PlainFirmware firmware;
        firmware.data = plain.data();
        firmware.body_len = static_cast<uint32_t>(body.size());
        firmware.counter_base = image_addr - DEFAULT_LOAD_ADDR;
        Bytes output(body.size() + packager::kOutputSlack);
        const Bytes ephemeral = scalar(random);
        const packager::BuildResult built =
            builder_->build(firmware, packager::Recipient::of_scalar(key.data()), ephemeral.data(),
                            output.data(), header.data());
        EXPECT_EQ(built.status, packager::BuildStatus::built) << body.size();
        Bytes image(output.begin(), output.begin() + static_cast<long>(body.size()));
        image.insert(image.end(), header.begin(), header.end());
        return image;
    }

    std::array<uint8_t, 32> pin() const {
        std::array<uint8_t, 32> pin{};
        std::copy(builder_->record_sha256(), builder_->record_sha256() + 32, pin.begin());
        return pin;
    }

  private:
    FirmwarePackager packager_;
    std::unique_ptr<packager::ImageBuilder> builder_;
};

// The test key's own RSA-PSS signature over a changed image, for a body of whole 16-byte
// blocks (its signed data is then the image's first body_len + 648 bytes): an image whose record
// a signer broke and still signed, which only the record's own checks can refuse.
class Resigner {
  public:
    Resigner() {
        mbedtls_pk_init(&key_);
        const Bytes der = tool_runner::read_file(kSignKey);
        EXPECT_EQ(mbedtls_pk_parse_key(&key_, der.data(), der.size(), nullptr, 0), 0);
        mbedtls_rsa_set_padding(mbedtls_pk_rsa(key_), MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
    }
    ~Resigner() { mbedtls_pk_free(&key_); }
    Resigner(const Resigner &) = delete;
    Resigner &operator=(const Resigner &) = delete;

    void sign(Bytes &image, size_t body_len) {
        uint8_t hash[32], signature[256];
        mbedtls_sha256_ret(image.data(), body_len + SH_SIGNED_BYTES, hash, 0);
        ASSERT_EQ(mbedtls_rsa_rsassa_pss_sign_ext(mbedtls_pk_rsa(key_), salt_bytes, &random_,
                                                  MBEDTLS_MD_SHA256, 32, hash, 32, signature),
                  0);
        for (size_t i = 0; i < 256; ++i) image[body_len + SH_SIGNATURE + i] = signature[255 - i];
    }

  private:
    static int salt_bytes(void *random, unsigned char *out, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            out[i] = static_cast<unsigned char>((*static_cast<std::mt19937 *>(random))());
        }
        return 0;
    }
    mbedtls_pk_context key_;
    std::mt19937 random_{7};
};

struct Verdicts {
    bool verifier_passed;
    Bytes verifier_plain;  // the body, when it passed
    loader_runs::Run loader;
};

Verdicts decide(const Bytes &image, const loader_runs::Device &device) {
    verifier::VerifyOptions options;
    options.firmware_key = device.key.data();
    options.product_id = device.product_id;
    options.pubkey_hash = device.pin;
    std::vector<uint8_t> buffer = image;
    const verifier::VerifyReport report = verifier::verify_image(buffer, options);
    Verdicts v{report.passed(), {}, loader_runs::load(image, device, 61)};
    if (v.verifier_passed && report.decrypted) {
        v.verifier_plain.assign(buffer.begin(), buffer.end() - INFO_HEADER_BYTES);
    }
    return v;
}

// The loader refuses a body that would run past the end of the address space, which the tools
// allow; the tools refuse an image_addr below the base address, which this device's slot (the
// whole address space, from the base on around) allows. Everywhere else both must agree, and
// decrypt to the same bytes.
void expect_alike(const Bytes &image, const loader_runs::Device &device, const char *what,
                  size_t body_len) {
    const Verdicts v = decide(image, device);
    const uint32_t image_addr =
        image.size() >= SECURE_HEADER_BYTES
            ? image[image.size() - SECURE_HEADER_BYTES + 12] |
                  image[image.size() - SECURE_HEADER_BYTES + 13] << 8 |
                  image[image.size() - SECURE_HEADER_BYTES + 14] << 16 |
                  static_cast<uint32_t>(image[image.size() - SECURE_HEADER_BYTES + 15]) << 24
            : device.base_addr;
    if (image_addr < device.base_addr) {
        EXPECT_FALSE(v.verifier_passed) << what << ", body " << body_len;
        return;
    }
    const uint64_t counter_base = image_addr - device.base_addr;
    if (v.verifier_passed && counter_base + body_len > device.slot_bytes) {
        EXPECT_EQ(v.loader.status, LOADER_ERR_PLACEMENT) << what << ", body " << body_len;
        return;
    }
    ASSERT_EQ(v.loader.status == LOADER_OK, v.verifier_passed)
        << what << ", body " << body_len << ": loader status " << v.loader.status;
    if (v.verifier_passed) {
        ASSERT_EQ(v.loader.plain, v.verifier_plain) << what << ", body " << body_len;
    }
}

void compare_lengths(const std::vector<size_t> &lengths, uint32_t seed) {
    static const Images images;
    std::mt19937 random(seed);
    for (size_t body_len : lengths) {
        loader_runs::Device device;
        device.key = scalar(random);
        device.pin = images.pin();
        device.product_id = static_cast<uint16_t>(random());
        // The counter base 0, a few words in, anywhere (sometimes past the end of memory).
        const uint32_t choice = random() % 3;
        const uint32_t image_addr = choice == 0   ? uint32_t{DEFAULT_LOAD_ADDR}
                                    : choice == 1 ? DEFAULT_LOAD_ADDR + 4 * (random() % 256)
                                                  : static_cast<uint32_t>(random());
        if (body_len == 0) {
            // The tools make no such image: a header alone, from a body of 16.
            const Bytes image =
                images.make(Bytes(16, 1), image_addr, device.product_id, device.key, random);
            expect_alike(Bytes(image.end() - SECURE_HEADER_BYTES, image.end()), device, "empty", 0);
            continue;
        }
        const Bytes body = firmware_kit::seeded_bytes(body_len, random());
        const Bytes image = images.make(body, image_addr, device.product_id, device.key, random);
        expect_alike(image, device, "good", body_len);

        Bytes changed = image;
        changed[random() % changed.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        expect_alike(changed, device, "one bit changed", body_len);

        loader_runs::Device other = device;
        other.key = scalar(random);
        expect_alike(image, other, "another key", body_len);

        // A record whose rr or n0_inv is wrong, signed and pinned as it is: refused by both on
        // the record's values (the loader uses them, so without its checks it would decide on a
        // key the record does not hold).
        if (body_len % 16 == 0) {
            static Resigner resigner;
            Bytes edited = image;
            const size_t field = random() % 2 == 0 ? size_t{SH_PUBKEY_RR} + random() % 256
                                                   : size_t{SH_PUBKEY_N0_INV};
            edited[body_len + field] ^= 0x04;
            resigner.sign(edited, body_len);
            loader_runs::Device repinned = device;
            mbedtls_sha256_ret(edited.data() + body_len + SH_PUBKEY, RSA_DEVICE_PUBKEY_BYTES,
                               repinned.pin.data(), 0);
            expect_alike(edited, repinned, "record edited, signed and pinned", body_len);
            // The same signer's signature over the unchanged record: accepted by both.
            Bytes resigned = image;
            resigner.sign(resigned, body_len);
            expect_alike(resigned, device, "signed again", body_len);
        }
    }
}

class LoaderAgainstVerifier : public ::testing::TestWithParam<size_t> {};

// Every body length from 0 to 2047, 256 to a shard.
TEST_P(LoaderAgainstVerifier, EveryLengthDecidesAlike) {
    std::vector<size_t> lengths;
    for (size_t i = 0; i < 256; ++i) lengths.push_back(GetParam() * 256 + i);
    compare_lengths(lengths, static_cast<uint32_t>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Shards, LoaderAgainstVerifier, ::testing::Range(size_t{0}, size_t{8}));

// The edges: around 4 KiB and 64 KiB, and the longest body the format allows.
TEST(LoaderAgainstVerifierEdges, LongBodiesDecideAlike) {
    compare_lengths({4095, 4096, 4097, 65535, 65536, 65537, MAX_BODY_BYTES - 17, MAX_BODY_BYTES - 1,
                     MAX_BODY_BYTES},
                    99);
}

// The keystream, a batch of 32 words at a time, against the tools' counter mode with the
// counter wrapping: the loader's byte order of the counter and of the keystream is the format's.
TEST(LoaderAgainstVerifierEdges, KeystreamWordsMatchTheTools) {
    std::mt19937 random(5);
    for (uint32_t counter_base : {0u, 0x01000000u, 0xFFFFFFF0u, 0x12345678u}) {
        const Bytes key = firmware_kit::seeded_bytes(16, random());
        const Bytes zeros(4 * LD_PRESENT_LANES, 0);
        Bytes tools(zeros.size());
        present128_ctr_xor(key.data(), counter_base, zeros.data(), tools.data(), LD_PRESENT_LANES);
        uint64_t round_keys[LD_PRESENT_ROUND_KEYS];
        ld_present128_round_keys(round_keys, key.data());
        ld_present_lanes lanes;
        uint32_t words[LD_PRESENT_LANES];
        ld_present_keystream(round_keys, &lanes, counter_base, words);
        Bytes loader(zeros.size());
        for (uint32_t i = 0; i < LD_PRESENT_LANES; ++i) {
            for (uint32_t j = 0; j < 4; ++j)
                loader[4 * i + j] = static_cast<uint8_t>(words[i] >> (8 * j));
        }
        EXPECT_EQ(loader, tools) << counter_base;
    }
}

}  // namespace
