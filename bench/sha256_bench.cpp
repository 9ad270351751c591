// SHA-256 throughput: mbedTLS against the SHA extensions, over one mebibyte; OpenSSL's, which
// uses the same instructions where the CPU has them, as the measure of what they give here.
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "cipher/building_blocks.h"

namespace {

void sha256(benchmark::State &state, sha256_impl impl) {
    std::vector<uint8_t> data(1u << 20, 0xa5);
    uint8_t out[32];
    if (sha256_digest_with(impl, data.data(), 1, out) != 0) {
        state.SkipWithError("not available on this CPU");
        return;
    }
    for (auto _ : state) {
        sha256_digest_with(impl, data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
}

void sha256_openssl(benchmark::State &state) {
    std::vector<uint8_t> data(1u << 20, 0xa5);
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // fetched once, as a caller would
    if (md == nullptr) {
        state.SkipWithError("no SHA256 in libcrypto");
        return;
    }
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
}

BENCHMARK_CAPTURE(sha256, mbedtls_1MiB, SHA256_IMPL_PORTABLE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sha256, shani_1MiB, SHA256_IMPL_SHANI)->Unit(benchmark::kMillisecond);
BENCHMARK(sha256_openssl)->Name("sha256/openssl_1MiB")->Unit(benchmark::kMillisecond);

}  // namespace
