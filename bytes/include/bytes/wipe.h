// Wiping secrets: keys, random numbers, shared secrets and plain firmware are overwritten with
// zeros when they are no longer needed, in a way that the compiler cannot leave out
// (mbedtls_platform_zeroize).
#ifndef QUORVEX_BYTES_WIPE_H
#define QUORVEX_BYTES_WIPE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <mbedtls/platform_util.h>

namespace bytes {

// Zeroes length bytes at data; nothing for length 0 (data may then be null).
inline void wipe(void *data, size_t length) {
    if (length > 0) mbedtls_platform_zeroize(data, length);
}

// Zeroes the elements of a contiguous container of bytes (std::vector, std::array, std::string):
// its size, not its capacity.
template <typename Container>
inline void wipe(Container &container) {
    wipe(container.data(), container.size() * sizeof *container.data());
}

// N bytes, zeroed when they go out of scope on any path. A copy is a WipedArray too, wiped the
// same way, so that no copy of a secret outlives its use.
template <size_t N>
struct WipedArray {
    WipedArray() = default;
    WipedArray(const WipedArray &other) { std::memcpy(bytes, other.bytes, N); }
    WipedArray &operator=(const WipedArray &other) {
        std::memmove(bytes, other.bytes, N);
        return *this;
    }
    ~WipedArray() { wipe(bytes, N); }

    uint8_t *data() { return bytes; }
    const uint8_t *data() const { return bytes; }
    static constexpr size_t size() { return N; }
    uint8_t *begin() { return bytes; }
    uint8_t *end() { return bytes + N; }
    const uint8_t *begin() const { return bytes; }
    const uint8_t *end() const { return bytes + N; }
    bool operator==(const WipedArray &other) const {
        return std::memcmp(bytes, other.bytes, N) == 0;
    }
    bool operator!=(const WipedArray &other) const { return !(*this == other); }

    uint8_t bytes[N]{};
};

// The one type of a 32-byte secret scalar: a P-256 private key (a firmware key), the ephemeral
// random numbers. Little-endian, as every curve integer of the tools.
using Scalar = WipedArray<32>;

// A byte vector whose elements are zeroed when it goes out of scope. Size it once: a vector that
// grows leaves its old, unwiped storage behind.
struct WipedVector {
    WipedVector() = default;
    WipedVector(const WipedVector &) = delete;
    WipedVector &operator=(const WipedVector &) = delete;
    ~WipedVector() { wipe(bytes); }

    // Replaces the contents, the old ones wiped first.
    void assign(const uint8_t *data, size_t length) {
        wipe(bytes);
        bytes.assign(data, data + length);
    }
    // Wipes the contents and empties the vector.
    void clear() {
        wipe(bytes);
        bytes.clear();
    }
    uint8_t *data() { return bytes.data(); }
    size_t size() const { return bytes.size(); }

    std::vector<uint8_t> bytes;
};

}  // namespace bytes

#endif
