// SHA-256 (FIPS 180-4) in pieces, the one-shot digest on top of it, and the choice of the
// compression: the x86 SHA extensions where the CPU has them, else mbedTLS's.
#include <algorithm>
#include <cstring>

#include <mbedtls/sha256.h>

#include <bytes/wipe.h>

#include "cipher/building_blocks.h"
#include "cpu_features.h"
#include "sha256_shani.h"

namespace {

// Hashes data that arrives in pieces of any size. Start fixes the compression and loads the
// initial state, update compresses whole blocks and holds back the remainder, and finish pads,
// writes the digest and wipes the stream. The total length doubles as the fill level: length mod
// 64 is the number of bytes waiting in pending. The one-shot digests run the same three steps on a
// local stream.
constexpr size_t kBlockBytes = 64;

const uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// mbedTLS's compression of whole blocks, through a context that holds only the state.
void compress_portable(uint32_t state[8], const uint8_t *blocks, size_t count) {
    mbedtls_sha256_context context;
    mbedtls_sha256_init(&context);
    std::memcpy(context.state, state, sizeof context.state);
    for (size_t i = 0; i < count; ++i) {
        // Fails only on bad arguments, which cannot happen here.
        mbedtls_internal_sha256_process(&context, blocks + kBlockBytes * i);
    }
    std::memcpy(state, context.state, sizeof context.state);
    mbedtls_sha256_free(&context);  // zeroes it
}

void compress(sha256_stream *stream, const uint8_t *blocks, size_t count) {
    if (count == 0) return;
    if (stream->impl == SHA256_IMPL_SHANI) {
        sha256_shani_compress(stream->state, blocks, count);
    } else {
        compress_portable(stream->state, blocks, count);
    }
}

}  // namespace

extern "C" int32_t sha256_stream_start(sha256_stream *stream, sha256_impl impl) {
    if (stream == nullptr) return FIRMWARE_CIPHER_ERR_ARGUMENT;
    // AUTO is resolved before the check below, so the stream stores a concrete choice. An explicit
    // SHANI request on a CPU without the extensions is refused with the stream untouched.
    if (impl == SHA256_IMPL_AUTO)
        impl = cpu_has_sha_ni() ? SHA256_IMPL_SHANI : SHA256_IMPL_PORTABLE;
    if (impl != SHA256_IMPL_PORTABLE && (impl != SHA256_IMPL_SHANI || !cpu_has_sha_ni()))
        return FIRMWARE_CIPHER_ERR_ARGUMENT;
    std::memcpy(stream->state, kInitialState, sizeof kInitialState);
    stream->length = 0;
    std::memset(stream->pending, 0, sizeof stream->pending);
    stream->impl = impl;
    return FIRMWARE_CIPHER_OK;
}

extern "C" void sha256_stream_update(sha256_stream *stream, const uint8_t *data, size_t length) {
    if (length == 0) return;
    // Must be read before length grows, since it is derived from the old total.
    size_t held = static_cast<size_t>(stream->length % kBlockBytes);
    stream->length += length;
    if (held > 0) {
        // With 50 bytes held and 100 arriving, 14 complete the pending block, one block is
        // compressed straight from data, and 22 bytes are kept.
        const size_t taken = std::min(length, kBlockBytes - held);
        std::memcpy(stream->pending + held, data, taken);
        data += taken;
        length -= taken;
        held += taken;
        // Still short of a block: the bytes wait in pending for the next update or for finish.
        if (held < kBlockBytes) return;
        compress(stream, stream->pending, 1);
    }
    compress(stream, data, length / kBlockBytes);
    const size_t rest = length % kBlockBytes;
    // data has not moved past the whole blocks, so the remainder starts at length - rest. It goes
    // to the front of pending, whose earlier bytes have been compressed by now.
    if (rest > 0) std::memcpy(stream->pending, data + length - rest, rest);
}

extern "C" void sha256_stream_finish(sha256_stream *stream, uint8_t out[32]) {
    // The completion: 0x80, zeros up to 56 mod 64, the bit length big-endian.
    const size_t held = static_cast<size_t>(stream->length % kBlockBytes);
    uint8_t tail[2 * kBlockBytes] = {0};
    std::memcpy(tail, stream->pending, held);
    tail[held] = 0x80;
    // The marker and the length field need 9 bytes: 55 held bytes just fill one block, 56 spill
    // into a second.
    const size_t tail_length = held < 56 ? kBlockBytes : 2 * kBlockBytes;
    const uint64_t bits = stream->length << 3;
    for (int i = 0; i < 8; ++i) tail[tail_length - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    compress(stream, tail, tail_length / kBlockBytes);
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<uint8_t>(stream->state[i] >> (24 - 8 * j));
    }
    bytes::wipe(tail, sizeof tail);
    // This clears the state and the choice of compression too, so the stream needs a new start
    // before reuse.
    bytes::wipe(stream, sizeof *stream);
}

extern "C" int32_t sha256_digest_with(sha256_impl impl, const uint8_t *data, size_t length,
                                      uint8_t out[32]) {
    sha256_stream stream;
    const int32_t status = sha256_stream_start(&stream, impl);
    // On a refused implementation out is left unwritten.
    if (status != FIRMWARE_CIPHER_OK) return status;
    sha256_stream_update(&stream, data, length);
    sha256_stream_finish(&stream, out);
    return FIRMWARE_CIPHER_OK;
}

extern "C" void sha256_digest(const uint8_t *data, uint32_t length, uint8_t out[32]) {
    // The status can be dropped: AUTO resolves to a choice that start accepts, and the stream
    // pointer is not null.
    sha256_digest_with(SHA256_IMPL_AUTO, data, length, out);
}
