// The OpenSSL engine's table: the P-256 multiplications on OpenSSL 3's libcrypto (R = k * G on
// its precomputed generator table, the shared point k * P) and the point check; the key file's
// signature through the context's libcrypto signer (openssl_signer.cpp).
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "cipher/firmware_cipher.h"
#include "openssl_signer.h"
#include "p256_internal.h"

namespace {

constexpr int kScalarBytes = FIRMWARE_CIPHER_SCALAR_BYTES;
constexpr int32_t kLibraryFailed = FIRMWARE_CIPHER_ERR_LIBRARY;  // out of memory, or an error

// One group and number context per thread, made at its first multiplication: libcrypto's
// objects are not to be shared between threads while they are used, and making them per image
// would cost more than the multiplications. The context is a secure one: its numbers are cleared
// when it is freed.
struct ThreadCurve {
    EC_GROUP *group = nullptr;
    BN_CTX *numbers = nullptr;
    BIGNUM *prime = nullptr;  // the field prime, for the coordinates' range check

    ThreadCurve() { make(); }
    ~ThreadCurve() { release(); }
    ThreadCurve(const ThreadCurve &) = delete;
    ThreadCurve &operator=(const ThreadCurve &) = delete;

    bool ready() {
        if (group == nullptr) make();  // a failed first try (out of memory): try again
        return group != nullptr;
    }

  private:
    void make() {
        numbers = BN_CTX_secure_new();
        group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        prime = BN_new();
        if (numbers == nullptr || group == nullptr || prime == nullptr ||
            EC_GROUP_get_curve(group, prime, nullptr, nullptr, numbers) != 1) {
            release();
            note_libcrypto_reason();
        }
    }
    void release() {
        BN_free(prime);
        EC_GROUP_free(group);
        BN_CTX_free(numbers);
        prime = nullptr;
        group = nullptr;
        numbers = nullptr;
    }
};

ThreadCurve *thread_curve() {
    thread_local ThreadCurve curve;
    return curve.ready() ? &curve : nullptr;
}

// The scalar as a secure, constant-time number; null when out of memory.
BIGNUM *read_scalar(const uint8_t k[32]) {
    BIGNUM *scalar = BN_secure_new();
    if (scalar == nullptr) return nullptr;
    if (BN_lebin2bn(k, kScalarBytes, scalar) == nullptr) {
        BN_clear_free(scalar);
        return nullptr;
    }
    BN_set_flags(scalar, BN_FLG_CONSTTIME);
    return scalar;
}

// The affine coordinates of point, little-endian; x_out or y_out may be null.
bool write_affine(const ThreadCurve &curve, const EC_POINT *point, uint8_t *x_out, uint8_t *y_out) {
    BN_CTX_start(curve.numbers);
    BIGNUM *x = BN_CTX_get(curve.numbers);
    BIGNUM *y = BN_CTX_get(curve.numbers);
    bool ok = y != nullptr &&
              EC_POINT_get_affine_coordinates(curve.group, point, x, y, curve.numbers) == 1 &&
              (x_out == nullptr || BN_bn2lebinpad(x, x_out, kScalarBytes) == kScalarBytes) &&
              (y_out == nullptr || BN_bn2lebinpad(y, y_out, kScalarBytes) == kScalarBytes);
    // For the shared point these are secrets, and the context hands its numbers out again.
    if (x != nullptr) BN_clear(x);
    if (y != nullptr) BN_clear(y);
    BN_CTX_end(curve.numbers);
    return ok;
}

int32_t openssl_base_multiply(const uint8_t k[32], uint8_t x[32], uint8_t y[32]) {
    ThreadCurve *curve = thread_curve();
    if (curve == nullptr) return kLibraryFailed;
    BIGNUM *scalar = read_scalar(k);
    EC_POINT *r = EC_POINT_new(curve->group);
    const bool ok = scalar != nullptr && r != nullptr &&
                    EC_POINT_mul(curve->group, r, scalar, nullptr, nullptr, curve->numbers) == 1 &&
                    write_affine(*curve, r, x, y);
    EC_POINT_free(r);
    BN_clear_free(scalar);
    if (!ok) note_libcrypto_reason();
    return ok ? 0 : kLibraryFailed;
}

// P = (px, py) when it is a valid public point: both coordinates below the prime (libcrypto
// would take p + y for y) and on the curve. Returns 0, FIRMWARE_CIPHER_ERR_POINT or a failure.
int32_t read_point(const ThreadCurve &curve, const uint8_t px[32], const uint8_t py[32],
                   EC_POINT *point) {
    BN_CTX_start(curve.numbers);
    BIGNUM *x = BN_CTX_get(curve.numbers);
    BIGNUM *y = BN_CTX_get(curve.numbers);
    int32_t rc = kLibraryFailed;
    if (y != nullptr && BN_lebin2bn(px, kScalarBytes, x) != nullptr &&
        BN_lebin2bn(py, kScalarBytes, y) != nullptr) {
        rc = FIRMWARE_CIPHER_ERR_POINT;
        if (BN_cmp(x, curve.prime) < 0 && BN_cmp(y, curve.prime) < 0 &&
            EC_POINT_set_affine_coordinates(curve.group, point, x, y, curve.numbers) == 1) {
            rc = 0;
        }
    }
    BN_CTX_end(curve.numbers);
    return rc;
}

// libcrypto checks the point again as it reads it: its public calls make no point without.
int32_t openssl_shared_x(const uint8_t k[32], const uint8_t px[32], const uint8_t py[32],
                         uint8_t sx[32]) {
    ThreadCurve *curve = thread_curve();
    if (curve == nullptr) return kLibraryFailed;
    EC_POINT *p = EC_POINT_new(curve->group);
    EC_POINT *s = EC_POINT_new(curve->group);
    int32_t rc = p == nullptr || s == nullptr ? kLibraryFailed : read_point(*curve, px, py, p);
    if (rc == 0) {
        BIGNUM *scalar = read_scalar(k);
        const bool ok = scalar != nullptr &&
                        EC_POINT_mul(curve->group, s, nullptr, p, scalar, curve->numbers) == 1 &&
                        write_affine(*curve, s, sx, nullptr);
        BN_clear_free(scalar);
        rc = ok ? 0 : kLibraryFailed;
    }
    EC_POINT_clear_free(s);
    EC_POINT_free(p);
    if (rc == kLibraryFailed) note_libcrypto_reason();
    ERR_clear_error();
    return rc;
}

int32_t openssl_check_point(const uint8_t x[32], const uint8_t y[32]) {
    ThreadCurve *curve = thread_curve();
    if (curve == nullptr) return kLibraryFailed;
    EC_POINT *point = EC_POINT_new(curve->group);
    const int32_t rc = point == nullptr ? kLibraryFailed : read_point(*curve, x, y, point);
    EC_POINT_free(point);
    if (rc == kLibraryFailed) note_libcrypto_reason();
    ERR_clear_error();
    return rc;
}

}  // namespace

const firmwareCipher_engine_ops kOpensslEngine = {FIRMWARE_CIPHER_ENGINE_OPENSSL,
                                                  "libcrypto",
                                                  openssl_base_multiply,
                                                  openssl_shared_x,
                                                  openssl_check_point,
                                                  rsa_sign_pss_digest,
                                                  rsa_verify_pss,
                                                  SHA256_IMPL_AUTO};
