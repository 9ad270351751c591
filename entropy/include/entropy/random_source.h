// The platform's cryptographically secure random source, and the P-256 scalars drawn from it
// under a continuous health test: the one home of the tools' randomness (the signature's salt is
// mbedTLS's, seeded from the same kernel source inside the cipher library).
#ifndef QUORVEX_ENTROPY_RANDOM_SOURCE_H
#define QUORVEX_ENTROPY_RANDOM_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <bytes/wipe.h>

namespace entropy {

// Fills out with length bytes from getrandom(2), or /dev/urandom where the call is missing.
// Returns 0, or the errno of the failure (out is then not usable).
int draw_random_bytes(uint8_t *out, size_t length);

// draw_random_bytes as mbedTLS's f_rng (p_rng unused): 0, or MBEDTLS_ERR_ENTROPY_SOURCE_FAILED.
int mbedtls_random(void *unused, unsigned char *out, size_t length);

// P-256 private scalars (32 bytes, little-endian, 1 <= value < group order) from the platform's
// source, each 32-byte block compared with the one drawn before it, as a continuous test of a
// random generator does: a block that repeats (a source stuck on one value, or returning zeros)
// is a failure, and so is a source that yields no valid scalar in kMaxDraws blocks (about one
// draw in 2^32 is out of range). The first block a source draws is never used, only kept to be
// compared. One source per thread that draws; the kept block is wiped with it.
class ScalarSource {
  public:
    static constexpr int kMaxDraws = 8;

    // stopping, when set, is asked while the platform's source is not ready yet (early at boot):
    // a stop is so honoured while drawing.
    explicit ScalarSource(std::function<bool()> stopping = nullptr);
    ScalarSource(const ScalarSource &) = delete;
    ScalarSource &operator=(const ScalarSource &) = delete;

    // A new scalar into out; false, out wiped, with the reason ("random source failed: ...").
    bool draw(uint8_t out[32], std::string &error);

  private:
    bool next_block(uint8_t out[32], std::string &error);

    std::function<bool()> stopping_;
    bytes::Scalar previous_;
    bool primed_ = false;
};

}  // namespace entropy

#endif
