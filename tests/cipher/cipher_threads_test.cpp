// Many images at once, as the batch makes them: 8 threads of 50 images each, every thread with
// its own signing context used for all its images, every image for another device key, on each
// engine. Each encrypted block must equal the one a single-threaded mbedTLS run makes from the
// same inputs, decrypt under its own device's scalar, and carry a signature that verifies.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/building_blocks.h"
#include "cipher/firmware_cipher.h"
#include "cipher_engines.h"
#include "ecies_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kThreads = 8;
constexpr int kImagesPerThread = 50;
constexpr int kImages = kThreads * kImagesPerThread;
constexpr uint32_t kHeaderBytes = FIRMWARE_CIPHER_HEADER_BYTES;

// A scalar below the group order (top byte well under 0xFF), distinct for every seed.
Bytes scalar(uint32_t seed, uint8_t salt) {
    Bytes s(32);
    for (uint32_t i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>((seed * 131 + i * 29 + salt) ^ i);
    s[30] = static_cast<uint8_t>(seed);
    s[31] = 0x40 | (salt & 0x3F);
    return s;
}

// The inputs of image i: its device key (one per image), ephemeral scalar, body and counter.
struct Job {
    Bytes device_key;
    Bytes random;
    Bytes plain;  // 4 * ceil(length / 4) bytes
    uint32_t length;
    uint32_t counter_base;
    uint8_t header[kHeaderBytes];
};

Job make_job(int i) {
    Job job;
    job.device_key = scalar(static_cast<uint32_t>(i), 0x11);
    job.random = scalar(static_cast<uint32_t>(i), 0x27);
    job.length = 4096 - static_cast<uint32_t>(i % 7);  // whole, partial and short last words
    job.plain.resize((job.length + 3) / 4 * 4);
    for (size_t b = 0; b < job.plain.size(); ++b) {
        job.plain[b] = static_cast<uint8_t>(b * 7 + i * 13 + (b >> 9));
    }
    job.counter_base = 0x01000000u + 0x100u * static_cast<uint32_t>(i);
    for (uint32_t b = 0; b < kHeaderBytes; ++b) job.header[b] = static_cast<uint8_t>(i + b);
    return job;
}

struct Result {
    int32_t public_status = -100;
    int32_t encrypt_status = -100;
    int32_t sign_status = -100;
    Bytes block;  // the output block, then the device record behind it (the signed data)
    uint32_t block_length = 0;
    uint8_t signature[RSA_SIGNATURE_BYTES] = {0};
    size_t signature_length = 0;
};

// The packager's steps for one image: Q from the device's scalar, the encryption to Q, the
// record behind the block, the signature.
void package(const Job &job, const firmwareCipher_context *context, bool sign, Result &out) {
    uint8_t qx[32], qy[32];
    out.public_status = p256_public_point_on(context->engine, job.device_key.data(), qx, qy);
    if (out.public_status != FIRMWARE_CIPHER_OK) return;
    out.block.assign(job.length + FIRMWARE_CIPHER_OUTPUT_SLACK + RSA_DEVICE_PUBKEY_BYTES, 0);
    out.encrypt_status = firmwareCipher_ecies_on(context->engine, job.plain.data(), job.length,
                                                 job.header, out.block.data(), &out.block_length,
                                                 job.random.data(), qx, qy, job.counter_base);
    if (out.encrypt_status != FIRMWARE_CIPHER_OK) return;
    std::memcpy(out.block.data() + out.block_length, &context->pubkey, RSA_DEVICE_PUBKEY_BYTES);
    out.block.resize(out.block_length + RSA_DEVICE_PUBKEY_BYTES);
    if (sign) {
        out.sign_status = rsa_sign_pss(context, out.block.data(), out.block_length, out.signature,
                                       &out.signature_length);
    }
}

// The device's side with the library's own building blocks (fast enough for every image): the
// key from its own scalar and R, then the keystream.
Bytes decrypt(const Bytes &device_key, const Result &r, const Job &job) {
    const uint32_t padded = (job.length + 15) / 16 * 16;
    const uint8_t *rx = r.block.data() + padded + kHeaderBytes;
    uint8_t key[16];
    if (ecies_shared_key(device_key.data(), rx, rx + 32, key) != FIRMWARE_CIPHER_OK) return {};
    Bytes plain(r.block.begin(), r.block.begin() + job.plain.size());
    present128_ctr_xor(key, job.counter_base, plain.data(), plain.data(),
                       static_cast<uint32_t>(plain.size() / 4));
    return plain;
}

class CipherThreads : public testing::TestWithParam<firmwareCipher_engine> {};

TEST_P(CipherThreads, EightThreadsMakeTheImagesOneThreadMakes) {
    const Bytes key = quorvex_test::read_test_data("test_only_rsa2048_pkcs1.der");
    std::vector<Job> jobs;
    for (int i = 0; i < kImages; ++i) jobs.push_back(make_job(i));

    // The single-threaded run: the blocks to expect (the signature's salt is random, so the
    // signatures are checked by verifying them instead).
    testing::internal::CaptureStdout();
    firmwareCipher_context *single = firmwareCipher_init(key.data(), key.size());
    const std::string init_lines = testing::internal::GetCapturedStdout();
    ASSERT_NE(single, nullptr);
    std::vector<Result> expected(kImages);
    for (int i = 0; i < kImages; ++i) {
        package(jobs[i], single, false, expected[i]);
        ASSERT_EQ(expected[i].encrypt_status, FIRMWARE_CIPHER_OK) << "image " << i;
    }
    firmwareCipher_free(single);

    // The same images from 8 threads at once, released together; each parses its own key.
    std::vector<Result> results(kImages);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<firmwareCipher_context *> contexts(kThreads, nullptr);
    testing::internal::CaptureStdout();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                contexts[t] = firmwareCipher_init_on(GetParam(), key.data(), key.size(), 1);
                ++ready;
                while (!go.load()) std::this_thread::yield();
                if (contexts[t] == nullptr) return;
                for (int k = 0; k < kImagesPerThread; ++k) {
                    const int i = t * kImagesPerThread + k;
                    package(jobs[i], contexts[t], true, results[i]);
                }
            });
        }
        while (ready.load() < kThreads) std::this_thread::yield();
        go = true;
        for (std::thread &thread : threads) thread.join();
    }
    const std::string printed = testing::internal::GetCapturedStdout();

    // Every worker's init lines come out whole, never interleaved with another's.
    std::string eight_blocks;
    for (int t = 0; t < kThreads; ++t) eight_blocks += init_lines;
    EXPECT_EQ(printed, eight_blocks);

    for (int t = 0; t < kThreads; ++t) {
        ASSERT_NE(contexts[t], nullptr);
        EXPECT_EQ(std::memcmp(&contexts[t]->pubkey, &contexts[0]->pubkey, RSA_DEVICE_PUBKEY_BYTES),
                  0);
    }
    for (int i = 0; i < kImages; ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        const Result &r = results[i];
        ASSERT_EQ(r.public_status, FIRMWARE_CIPHER_OK);
        ASSERT_EQ(r.encrypt_status, FIRMWARE_CIPHER_OK);
        EXPECT_EQ(r.block, expected[i].block);
        EXPECT_EQ(decrypt(jobs[i].device_key, r, jobs[i]), jobs[i].plain);
        // Another device's scalar must not decrypt it.
        EXPECT_NE(decrypt(jobs[(i + 1) % kImages].device_key, r, jobs[i]), jobs[i].plain);

        ASSERT_EQ(r.sign_status, 0);
        EXPECT_EQ(r.signature_length, static_cast<size_t>(RSA_SIGNATURE_BYTES));
        uint8_t hash[32];
        sha256_digest(r.block.data(), static_cast<uint32_t>(r.block.size()), hash);
        EXPECT_EQ(rsa_verify_pss(&contexts[0]->pubkey, hash, r.signature), RSA_PSS_VALID);
    }
    // The device-side reference decryptor, which shares no code with the library, on the first
    // image of every thread.
    for (int t = 0; t < kThreads; ++t) {
        const int i = t * kImagesPerThread;
        const uint32_t padded = (jobs[i].length + 15) / 16 * 16;
        const uint8_t *rx = results[i].block.data() + padded + kHeaderBytes;
        const Bytes plain = quorvex_test::reference_decrypt(
            jobs[i].device_key.data(), rx, rx + 32, jobs[i].counter_base, results[i].block.data(),
            jobs[i].length);
        EXPECT_EQ(plain, Bytes(jobs[i].plain.begin(), jobs[i].plain.begin() + jobs[i].length))
            << "image " << i;
    }
    for (firmwareCipher_context *context : contexts) firmwareCipher_free(context);
}

INSTANTIATE_TEST_SUITE_P(Engines, CipherThreads, quorvex_test::kBothEngines,
                         quorvex_test::engine_name);

}  // namespace
