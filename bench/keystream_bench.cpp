// Keystream throughput per implementation. The reference runs on a smaller body (it needs
// seconds per mebibyte); bytes per second compare across the sizes.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "cipher/building_blocks.h"

namespace {

// Encrypts the buffer in place, so each pass takes the previous pass's output as its input; bytes
// must be a multiple of 4.
void keystream(benchmark::State &state, present128_ctr_impl impl, uint32_t bytes) {
    const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    std::vector<uint8_t> body(bytes, 0x5a);
    // A one-word trial call: an implementation this CPU lacks returns non-zero, and the run is
    // skipped instead of timing calls that do nothing.
    if (present128_ctr_xor_with(impl, key, 0x01000000, body.data(), body.data(), 1) != 0) {
        state.SkipWithError("not available on this CPU");
        return;
    }
    for (auto _ : state) {
        // The length is in 4-byte words: 1 MiB is 262144 of them.
        present128_ctr_xor_with(impl, key, 0x01000000, body.data(), body.data(), bytes / 4);
        benchmark::DoNotOptimize(body.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

constexpr uint32_t kMebibyte = 1u << 20;

// 16384 bytes are 4096 words, so 4096 single-block encryptions per iteration, each repeating the
// key schedule.
BENCHMARK_CAPTURE(keystream, reference_16KiB, PRESENT128_CTR_REFERENCE, 16384u)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keystream, portable_1MiB, PRESENT128_CTR_PORTABLE, kMebibyte)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keystream, avx2_1MiB, PRESENT128_CTR_AVX2, kMebibyte)
    ->Unit(benchmark::kMillisecond);

}  // namespace
