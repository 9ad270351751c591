// The Nettle engine's table: P-256 on Nettle (GnuTLS's crypto library) through its public
// interface, ecc_point_mul_g and ecc_point_mul, and RSA-PSS verification, whose arithmetic shares
// no code with mbedTLS's or libcrypto's. It has no signer: it is the library that recomputes every
// point another one made, and the audit's judge of images the others made.
//
// Nettle keeps its numbers in GMP's memory, and neither frees them zeroed. GMP's allocation
// functions are replaced once, before the first use, by ones that wipe what they free, so that
// no scalar or shared point stays behind in freed memory. Only Nettle uses GMP in these tools.
#include <gmp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <bytes/wipe.h>

#include "cipher/building_blocks.h"
#include "cipher/engine.h"
#include "p256_internal.h"

// Last: Nettle's headers name their functions by macros (sha256_digest among them), which would
// rename the declarations of the project's headers read after them.
// clang-format off
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/rsa.h>
// clang-format on

namespace {

constexpr size_t kScalarBytes = FIRMWARE_CIPHER_SCALAR_BYTES;
constexpr size_t kLimbs = kScalarBytes / sizeof(mp_limb_t);
static_assert(kScalarBytes % sizeof(mp_limb_t) == 0, "a coordinate is whole limbs");

void *allocate(size_t size) {
    void *memory = std::malloc(size);
    if (memory == nullptr) std::abort();  // what GMP itself does when memory runs out
    return memory;
}

void release(void *memory, size_t size) {
    if (memory == nullptr) return;
    bytes::wipe(memory, size);
    std::free(memory);
}

void *reallocate(void *memory, size_t old_size, size_t new_size) {
    void *moved = allocate(new_size);
    if (memory != nullptr) std::memcpy(moved, memory, old_size < new_size ? old_size : new_size);
    release(memory, old_size);
    return moved;
}

const ecc_curve *curve() {
    static std::once_flag wiping;
    std::call_once(wiping, [] { mp_set_memory_functions(allocate, reallocate, release); });
    return nettle_get_secp_256r1();
}

// A number read from 32 little-endian bytes into limbs the caller owns (and wipes): GMP's
// read-only view allocates nothing.
struct Number {
    mp_limb_t limbs[kLimbs];
    mpz_t value;
    explicit Number(const uint8_t bytes[32]) {
        for (size_t i = 0; i < kLimbs; ++i) {
            mp_limb_t limb = 0;
            for (size_t j = sizeof(mp_limb_t); j-- > 0;)
                limb = limb << 8 | bytes[i * sizeof limb + j];
            limbs[i] = limb;
        }
        mpz_roinit_n(value, limbs, static_cast<mp_size_t>(kLimbs));
    }
    ~Number() { bytes::wipe(limbs, sizeof limbs); }
    Number(const Number &) = delete;
    Number &operator=(const Number &) = delete;
};

// z as 32 little-endian bytes; false when it does not fit (it always does for a coordinate).
bool write_number(const mpz_t z, uint8_t out[32]) {
    if (mpz_sgn(z) < 0 || mpz_size(z) > kLimbs) return false;
    std::memset(out, 0, kScalarBytes);
    for (size_t i = 0; i < mpz_size(z); ++i) {
        const mp_limb_t limb = mpz_getlimbn(z, static_cast<mp_size_t>(i));
        for (size_t j = 0; j < sizeof limb; ++j)
            out[i * sizeof limb + j] = static_cast<uint8_t>(limb >> (8 * j));
    }
    return true;
}

// The affine coordinates of point, little-endian; y_out may be null. The numbers on the way are
// GMP's, freed through the wiping functions.
bool write_point(const ecc_point &point, uint8_t x_out[32], uint8_t *y_out) {
    mpz_t x;
    mpz_t y;
    mpz_init(x);
    mpz_init(y);
    ecc_point_get(&point, x, y);
    const bool ok = write_number(x, x_out) && (y_out == nullptr || write_number(y, y_out));
    mpz_clear(y);
    mpz_clear(x);
    return ok;
}

// The scalar k into s; false (nothing to wipe) when Nettle refuses it, which the caller's own
// check of k rules out.
bool read_scalar(const uint8_t k[32], ecc_scalar &s) {
    const Number scalar(k);
    return ecc_scalar_set(&s, scalar.value) == 1;
}

// Nettle's own check: both coordinates below the prime and on the curve.
bool read_point(const uint8_t x[32], const uint8_t y[32], ecc_point &point) {
    const Number px(x);
    const Number py(y);
    return ecc_point_set(&point, px.value, py.value) == 1;
}

int32_t nettle_base_multiply(const uint8_t k[32], uint8_t x[32], uint8_t y[32]) {
    const ecc_curve *p256 = curve();
    ecc_scalar s;
    ecc_point r;
    ecc_scalar_init(&s, p256);
    ecc_point_init(&r, p256);
    int32_t rc = FIRMWARE_CIPHER_ERR_POINT;
    if (read_scalar(k, s)) {
        ecc_point_mul_g(&r, &s);
        rc = write_point(r, x, y) ? FIRMWARE_CIPHER_OK : FIRMWARE_CIPHER_ERR_LIBRARY;
    }
    ecc_point_clear(&r);
    ecc_scalar_clear(&s);
    if (rc == FIRMWARE_CIPHER_ERR_LIBRARY) note_library_reason("Nettle gave no affine point");
    return rc;
}

int32_t nettle_shared_x(const uint8_t k[32], const uint8_t px[32], const uint8_t py[32],
                        uint8_t sx[32]) {
    const ecc_curve *p256 = curve();
    ecc_scalar s;
    ecc_point p;
    ecc_point r;
    ecc_scalar_init(&s, p256);
    ecc_point_init(&p, p256);
    ecc_point_init(&r, p256);
    int32_t rc = FIRMWARE_CIPHER_ERR_POINT;
    if (read_point(px, py, p) && read_scalar(k, s)) {
        ecc_point_mul(&r, &s, &p);
        rc = write_point(r, sx, nullptr) ? FIRMWARE_CIPHER_OK : FIRMWARE_CIPHER_ERR_LIBRARY;
    }
    ecc_point_clear(&r);
    ecc_point_clear(&p);
    ecc_scalar_clear(&s);
    if (rc == FIRMWARE_CIPHER_ERR_LIBRARY) note_library_reason("Nettle gave no affine point");
    return rc;
}

int32_t nettle_check_point(const uint8_t x[32], const uint8_t y[32]) {
    ecc_point point;
    ecc_point_init(&point, curve());
    const bool valid = read_point(x, y, point);
    ecc_point_clear(&point);
    return valid ? FIRMWARE_CIPHER_OK : FIRMWARE_CIPHER_ERR_POINT;
}

// A little-endian big number of any length, as GMP holds it (through the wiping functions).
void read_little_endian(mpz_t z, const uint8_t *bytes, size_t length) {
    mpz_import(z, length, -1, 1, 0, 0, bytes);
}

// A thread's last key, ready for the next check: an audit checks every image under one signer.
class PreparedKey {
  public:
    PreparedKey() {
        curve();  // GMP's wiping functions before its first number
        rsa_public_key_init(&key_);
    }
    ~PreparedKey() { rsa_public_key_clear(&key_); }
    PreparedKey(const PreparedKey &) = delete;
    PreparedKey &operator=(const PreparedKey &) = delete;

    const rsa_public_key *for_record(const rsa_device_pubkey &record) {
        if (ready_ && std::memcmp(n_, record.n, sizeof n_) == 0 &&
            std::memcmp(e_, record.e, sizeof e_) == 0)
            return &key_;
        read_little_endian(key_.n, record.n, sizeof record.n);
        read_little_endian(key_.e, record.e, sizeof record.e);
        ready_ = rsa_public_key_prepare(&key_) == 1 && key_.size == RSA_DEVICE_MODULUS_BYTES;
        std::memcpy(n_, record.n, sizeof n_);
        std::memcpy(e_, record.e, sizeof e_);
        return ready_ ? &key_ : nullptr;
    }

  private:
    rsa_public_key key_;
    uint8_t n_[sizeof rsa_device_pubkey::n] = {};
    uint8_t e_[sizeof rsa_device_pubkey::e] = {};
    bool ready_ = false;
};

int32_t nettle_verify_digest(const rsa_device_pubkey *record, const uint8_t digest[32],
                             const uint8_t signature[256]) {
    if (record == nullptr || digest == nullptr || signature == nullptr) return RSA_PSS_UNUSABLE_KEY;
    thread_local PreparedKey prepared;
    const rsa_public_key *key = prepared.for_record(*record);
    if (key == nullptr) return RSA_PSS_UNUSABLE_KEY;
    mpz_t s;
    mpz_init(s);
    read_little_endian(s, signature, RSA_SIGNATURE_BYTES);
    const int valid = rsa_pss_sha256_verify_digest(key, 32, digest, s);
    mpz_clear(s);
    return valid == 1 ? RSA_PSS_VALID : RSA_PSS_INVALID;
}

}  // namespace

// Its signature check is Nettle's own, so that the audit judges libcrypto's and mbedTLS's
// signatures by a third library; the image builder checks its own with the maker's table.
const firmwareCipher_engine_ops kNettleEngine = {FIRMWARE_CIPHER_ENGINE_NETTLE,
                                                 "Nettle",
                                                 nettle_base_multiply,
                                                 nettle_shared_x,
                                                 nettle_check_point,
                                                 nullptr,
                                                 nettle_verify_digest,
                                                 SHA256_IMPL_AUTO};
