// The per-image floor of a batch: what one more image costs in a long-running process, piece by
// piece and whole, per thread, on each engine (mbedTLS, quorvex's; OpenSSL, the batch's) and, for
// the multiplications, on Nettle, the library that proves every image's points. Every thread has
// its own signing context and P-256 group, as the batch's workers do. The pieces are the cipher
// library's calls; the whole image is the image builder's, as the batch's workers make it: the
// proof (Nettle's R and shared point) and the signature check (mbedTLS, so the other library for
// the OpenSSL engine) included. Wall time (UseRealTime) per image, so the rate with N threads
// reads as N / time.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <cipher/building_blocks.h>
#include <cipher/engine.h>
#include <cipher/firmware_cipher.h>
#include <image/image_format.h>
#include <packager/image_builder.h>

namespace {

constexpr uint32_t kBodyBytes = 4096;
constexpr uint32_t kCounterBase = 0x01000000;

constexpr firmwareCipher_engine kEngines[] = {FIRMWARE_CIPHER_ENGINE_MBEDTLS,
                                              FIRMWARE_CIPHER_ENGINE_OPENSSL};
// The engines that only multiply: the second library that proves every image's points.
constexpr firmwareCipher_engine kPointEngines[] = {FIRMWARE_CIPHER_ENGINE_NETTLE};

// One per engine and thread, made before any benchmark.
std::vector<firmwareCipher_context *> contexts[2];
std::vector<std::unique_ptr<packager::ImageBuilder>> builders[2];

const firmwareCipher_context *thread_context(firmwareCipher_engine engine,
                                             const benchmark::State &state) {
    return contexts[engine][static_cast<size_t>(state.thread_index())];
}

// Fixed scalars below the group order: the ephemeral d and the device's scalar.
struct Inputs {
    uint8_t d[32];
    uint8_t device_key[32];
    uint8_t qx[32], qy[32];
    uint8_t header[FIRMWARE_CIPHER_HEADER_BYTES] = {0};
    std::vector<uint8_t> body = std::vector<uint8_t>(kBodyBytes, 0x5A);
    explicit Inputs(firmwareCipher_engine engine = FIRMWARE_CIPHER_ENGINE_MBEDTLS) {
        for (int i = 0; i < 32; ++i) {
            d[i] = static_cast<uint8_t>(7 * i + 3);
            device_key[i] = static_cast<uint8_t>(0xC5 ^ (13 * i));
        }
        d[31] = 0x3C;
        device_key[31] = 0x61;
        p256_public_point_on(engine, device_key, qx, qy);
    }
};

// The output block with the record behind it, and its length: the signed data.
struct Block {
    std::vector<uint8_t> bytes;
    uint32_t length = 0;
    bool ok = false;
};

Block encrypt(const Inputs &in, const firmwareCipher_context *context) {
    Block block;
    block.bytes.resize(kBodyBytes + FIRMWARE_CIPHER_OUTPUT_SLACK + RSA_DEVICE_PUBKEY_BYTES);
    block.ok = firmwareCipher_ecies_on(context->engine, in.body.data(), kBodyBytes, in.header,
                                       block.bytes.data(), &block.length, in.d, in.qx, in.qy,
                                       kCounterBase) == FIRMWARE_CIPHER_OK;
    std::memcpy(block.bytes.data() + block.length, &context->pubkey, RSA_DEVICE_PUBKEY_BYTES);
    return block;
}

bool verify(const Block &block, const firmwareCipher_context *context,
            const uint8_t signature[256]) {
    uint8_t hash[32];
    sha256_digest_with(SHA256_IMPL_AUTO, block.bytes.data(), block.length + RSA_DEVICE_PUBKEY_BYTES,
                       hash);
    return rsa_verify_pss(&context->pubkey, hash, signature) == RSA_PSS_VALID;
}

void sign(benchmark::State &state, firmwareCipher_engine engine) {
    const firmwareCipher_context *context = thread_context(engine, state);
    const Inputs in;
    const Block block = encrypt(in, context);
    uint8_t signature[256];
    size_t length = 0;
    for (auto _ : state) {
        if (rsa_sign_pss(context, block.bytes.data(), block.length, signature, &length) != 0) {
            state.SkipWithError("rsa_sign_pss failed");
            break;
        }
        benchmark::DoNotOptimize(signature);
    }
}

// d * G, on the thread's cached table
void base_multiply(benchmark::State &state, firmwareCipher_engine engine) {
    const Inputs in;
    uint8_t x[32], y[32];
    for (auto _ : state) {
        if (p256_public_point_on(engine, in.d, x, y) != FIRMWARE_CIPHER_OK) {
            state.SkipWithError("p256_public_point failed");
            break;
        }
        benchmark::DoNotOptimize(x);
    }
}

void shared_multiply(benchmark::State &state, firmwareCipher_engine engine) {  // d * Q
    const Inputs in;
    uint8_t key[16];
    for (auto _ : state) {
        if (ecies_shared_key_on(engine, in.d, in.qx, in.qy, key) != FIRMWARE_CIPHER_OK) {
            state.SkipWithError("ecies_shared_key failed");
            break;
        }
        benchmark::DoNotOptimize(key);
    }
}

// The packager's self-check (mbedTLS), hash included.
void verify_signature(benchmark::State &state, firmwareCipher_engine engine) {
    const firmwareCipher_context *context = thread_context(engine, state);
    const Inputs in;
    const Block block = encrypt(in, context);
    uint8_t signature[256];
    size_t length = 0;
    rsa_sign_pss(context, block.bytes.data(), block.length, signature, &length);
    for (auto _ : state) {
        if (!verify(block, context, signature)) {
            state.SkipWithError("the signature does not verify");
            break;
        }
    }
}

void keystream_4KiB(benchmark::State &state, firmwareCipher_engine) {
    const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    std::vector<uint8_t> body(kBodyBytes, 0x5A);
    for (auto _ : state) {
        present128_ctr_xor(key, kCounterBase, body.data(), body.data(), kBodyBytes / 4);
        benchmark::DoNotOptimize(body.data());
        benchmark::ClobberMemory();
    }
}

// One whole image: the encryption (d * G, d * Q, keystream, assembly), the signature and its
// check; the floor a batch worker's time per image is measured against.
void image(benchmark::State &state, firmwareCipher_engine engine) {
    packager::ImageBuilder &builder = *builders[engine][static_cast<size_t>(state.thread_index())];
    const Inputs in;
    std::vector<uint8_t> plain = in.body;
    plain.resize(kBodyBytes + INFO_HEADER_BYTES, 0);
    packager::PlainFirmware firmware;
    firmware.data = plain.data();
    firmware.body_len = kBodyBytes;
    std::vector<uint8_t> output(kBodyBytes + packager::kOutputSlack);
    std::vector<uint8_t> header(SECURE_HEADER_BYTES, 0);
    const packager::Recipient device = packager::Recipient::of_point(in.qx, in.qy);
    for (auto _ : state) {
        if (builder.build(firmware, device, in.d, output.data(), header.data()).status !=
            packager::BuildStatus::built) {
            state.SkipWithError("the image failed");
            break;
        }
    }
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Usage: quorvex_image_bench [benchmark options] [--key=FILE] [--max_threads=N]
int main(int argc, char **argv) {
    std::string key_path = QUORVEX_BENCH_KEY;
    int max_threads = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--key=", 0) == 0) {
            key_path = arg.substr(6);
        } else if (arg.rfind("--max_threads=", 0) == 0) {
            max_threads = std::stoi(arg.substr(14));
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (max_threads < 1) max_threads = 1;
    const std::vector<uint8_t> key = read_file(key_path);

    // firmwareCipher_init prints the record's lines: keep them out of the benchmark's report.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    packager::SigningKeySource source;
    source.key_file = key.data();
    source.key_file_length = key.size();
    for (firmwareCipher_engine engine : kEngines) {
        for (int t = 0; t < max_threads; ++t) {
            contexts[engine].push_back(firmwareCipher_init_on(engine, key.data(), key.size(), 0));
            builders[engine].push_back(packager::ImageBuilder::create(
                source, *firmwareCipher_engine_ops_of(engine), false));
        }
    }
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    for (int engine = 0; engine < 2; ++engine) {
        for (int t = 0; t < max_threads; ++t) {
            if (contexts[engine][t] == nullptr || builders[engine][t] == nullptr) {
                std::fprintf(stderr, "cannot parse the signing key %s\n", key_path.c_str());
                return 1;
            }
        }
    }

    // floor/ENGINE/PIECE for what each engine does; the check and the keystream are the same
    // code on both (floor/PIECE).
    const struct {
        const char *name;
        void (*run)(benchmark::State &, firmwareCipher_engine);
        bool per_engine;
    } pieces[] = {{"sign", sign, true},
                  {"d_times_G", base_multiply, true},
                  {"d_times_Q", shared_multiply, true},
                  {"verify", verify_signature, false},
                  {"keystream_4KiB", keystream_4KiB, false},
                  {"image_4KiB", image, true}};
    const auto label = [](firmwareCipher_engine engine) -> std::string {
        switch (engine) {
            case FIRMWARE_CIPHER_ENGINE_OPENSSL:
                return "openssl/";
            case FIRMWARE_CIPHER_ENGINE_NETTLE:
                return "nettle/";
            default:
                return "mbedtls/";
        }
    };
    const auto add = [max_threads](const std::string &name,
                                   void (*run)(benchmark::State &, firmwareCipher_engine),
                                   firmwareCipher_engine engine) {
        benchmark::RegisterBenchmark(name.c_str(), run, engine)
            ->ThreadRange(1, max_threads)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    };
    for (const auto &piece : pieces) {
        for (firmwareCipher_engine engine : kEngines) {
            if (!piece.per_engine && engine != FIRMWARE_CIPHER_ENGINE_MBEDTLS) continue;
            add(std::string("floor/") + (piece.per_engine ? label(engine) : "") + piece.name,
                piece.run, engine);
        }
    }
    // The proof's own pieces: R again, and the shared point again, on its library.
    for (firmwareCipher_engine engine : kPointEngines) {
        add("floor/" + label(engine) + "d_times_G", base_multiply, engine);
        add("floor/" + label(engine) + "d_times_Q", shared_multiply, engine);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto &engine_contexts : contexts) {
        for (firmwareCipher_context *context : engine_contexts) firmwareCipher_free(context);
    }
    return 0;
}
