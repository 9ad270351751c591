// P-256 helpers: the validity of a private scalar and of a public point, and the public point of
// a scalar, for the packager, the ECIES code, the image checker and the batch's point reader.
#include <cstring>

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>

#include "cipher/building_blocks.h"
#include "cipher/firmware_cipher.h"
#include "p256_internal.h"

namespace {

// Scalars and coordinates cross these functions as 32-byte little-endian arrays and become mbedTLS
// numbers in between. The exported calls check their arguments, then reach the arithmetic through
// an engine's table found by firmwareCipher_engine_ops_of, or go straight to mbedTLS's point
// check. The three curve functions in mbedTLS's table first take the calling thread's group, so
// they need no lock around it. The exported calls report a bad point or scalar as
// FIRMWARE_CIPHER_ERR_POINT; a library failure on the mbedTLS path also leaves a reason for the
// thread.
constexpr size_t kScalarBytes = FIRMWARE_CIPHER_SCALAR_BYTES;

// The order n of the P-256 group, most significant byte first (FIPS 186-4, D.1.2.3).
const uint8_t kOrderBigEndian[kScalarBytes] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// One group per thread: mbedTLS writes the generator's table into the group it multiplies in.
struct ThreadGroup {
    mbedtls_ecp_group grp;
    // Result of the last load: grp may be used only while this is 0, which p256_thread_group
    // checks on each call.
    int status;
    ThreadGroup() {
        mbedtls_ecp_group_init(&grp);
        status = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1);
    }
    ~ThreadGroup() { mbedtls_ecp_group_free(&grp); }
    // grp owns heap memory, so a copied struct would free it twice.
    ThreadGroup(const ThreadGroup &) = delete;
    ThreadGroup &operator=(const ThreadGroup &) = delete;
};

}  // namespace

mbedtls_ecp_group *p256_thread_group() {
    thread_local ThreadGroup group;
    // A failed load is retried from an empty group, so one shortage of memory does not disable the
    // thread for good. The group stays owned by the thread_local object: callers must not free it.
    if (group.status != 0) {
        mbedtls_ecp_group_free(&group.grp);
        mbedtls_ecp_group_init(&group.grp);
        group.status = mbedtls_ecp_group_load(&group.grp, MBEDTLS_ECP_DP_SECP256R1);
    }
    return group.status == 0 ? &group.grp : nullptr;
}

// The caller initialises point and frees it, also after a failure. The pair (0, 0) is refused
// because it does not satisfy the curve equation.
int p256_read_point(const mbedtls_ecp_group *grp, const uint8_t x[32], const uint8_t y[32],
                    mbedtls_ecp_point *point) {
    int rc = mbedtls_mpi_read_binary_le(&point->X, x, kScalarBytes);
    if (rc == 0) rc = mbedtls_mpi_read_binary_le(&point->Y, y, kScalarBytes);
    // mbedtls_ecp_check_pubkey accepts affine coordinates only, so Z has to be 1 before the check.
    if (rc == 0) rc = mbedtls_mpi_lset(&point->Z, 1);
    if (rc == 0) rc = mbedtls_ecp_check_pubkey(grp, point);
    return rc;
}

int p256_multiply_base(mbedtls_ecp_group *grp, const mbedtls_mpi *d, uint8_t x[32], uint8_t y[32]) {
    mbedtls_ecp_point r;
    mbedtls_ecp_point_init(&r);
    int rc = mbedtls_ecp_mul(grp, &r, d, &grp->G, nullptr, nullptr);
    // The multiplication leaves r in affine form, so X and Y are the coordinates themselves; the
    // write pads a short value with zeros to 32 bytes.
    if (rc == 0) rc = mbedtls_mpi_write_binary_le(&r.X, x, kScalarBytes);
    if (rc == 0) rc = mbedtls_mpi_write_binary_le(&r.Y, y, kScalarBytes);
    mbedtls_ecp_point_free(&r);
    return rc;
}

namespace {

int32_t mbedtls_base_multiply(const uint8_t k[32], uint8_t x[32], uint8_t y[32]) {
    mbedtls_ecp_group *group = p256_thread_group();
    if (group == nullptr) {
        note_mbedtls_reason(MBEDTLS_ERR_ECP_ALLOC_FAILED);
        return MBEDTLS_ERR_ECP_ALLOC_FAILED;
    }
    mbedtls_mpi d;
    mbedtls_mpi_init(&d);
    int rc = mbedtls_mpi_read_binary_le(&d, k, kScalarBytes);
    if (rc == 0) rc = p256_multiply_base(group, &d, x, y);
    mbedtls_mpi_free(&d);  // zeroes the scalar's limbs
    if (rc != 0) note_mbedtls_reason(rc);
    return rc;
}

// Multiplies the point (px, py) by k and keeps only the x coordinate of the result. A point that
// p256_read_point refuses ends the chain before the scalar is read, and sx is then left untouched.
int32_t mbedtls_shared_x(const uint8_t k[32], const uint8_t px[32], const uint8_t py[32],
                         uint8_t sx[32]) {
    mbedtls_ecp_group *group = p256_thread_group();
    if (group == nullptr) {
        note_mbedtls_reason(MBEDTLS_ERR_ECP_ALLOC_FAILED);
        return MBEDTLS_ERR_ECP_ALLOC_FAILED;
    }
    mbedtls_mpi d;
    mbedtls_ecp_point p;
    mbedtls_ecp_point s;
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&p);
    mbedtls_ecp_point_init(&s);
    // mbedTLS checks the point again in its multiplication: reading it here checks nothing more.
    int rc = p256_read_point(group, px, py, &p) == 0 ? 0 : FIRMWARE_CIPHER_ERR_POINT;
    if (rc == 0) rc = mbedtls_mpi_read_binary_le(&d, k, kScalarBytes);
    // No random callback: the result is a pure function of the inputs.
    if (rc == 0) rc = mbedtls_ecp_mul(group, &s, &d, &p, nullptr, nullptr);
    if (rc == 0) rc = mbedtls_mpi_write_binary_le(&s.X, sx, kScalarBytes);
    // mbedtls_mpi_free and mbedtls_ecp_point_free zero the limbs.
    mbedtls_ecp_point_free(&s);
    mbedtls_ecp_point_free(&p);
    mbedtls_mpi_free(&d);
    // A bad point is the input's fault, not the library's, so the thread's earlier reason stays as
    // it was.
    if (rc != 0 && rc != FIRMWARE_CIPHER_ERR_POINT) note_mbedtls_reason(rc);
    return rc;
}

// Returns FIRMWARE_CIPHER_ERR_LIBRARY when there is no group, which keeps "could not check" apart
// from "not valid".
int32_t mbedtls_check_point(const uint8_t x[32], const uint8_t y[32]) {
    const mbedtls_ecp_group *group = p256_thread_group();
    if (group == nullptr) {
        note_mbedtls_reason(MBEDTLS_ERR_ECP_ALLOC_FAILED);
        return FIRMWARE_CIPHER_ERR_LIBRARY;
    }
    mbedtls_ecp_point point;
    mbedtls_ecp_point_init(&point);
    const bool valid = p256_read_point(group, x, y, &point) == 0;
    mbedtls_ecp_point_free(&point);
    return valid ? FIRMWARE_CIPHER_OK : FIRMWARE_CIPHER_ERR_POINT;
}

}  // namespace

// The entries are positional and must follow the field order of firmwareCipher_engine_ops. The
// extern declaration in p256_internal.h gives this const object external linkage.
const firmwareCipher_engine_ops kMbedtlsEngine = {FIRMWARE_CIPHER_ENGINE_MBEDTLS,
                                                  "mbedTLS",
                                                  mbedtls_base_multiply,
                                                  mbedtls_shared_x,
                                                  mbedtls_check_point,
                                                  rsa_sign_pss_digest,
                                                  rsa_verify_pss,
                                                  SHA256_IMPL_AUTO};

extern "C" const firmwareCipher_engine_ops *firmwareCipher_engine_ops_of(
    firmwareCipher_engine engine) {
    switch (engine) {
        case FIRMWARE_CIPHER_ENGINE_MBEDTLS:
            return &kMbedtlsEngine;
        case FIRMWARE_CIPHER_ENGINE_OPENSSL:
            return &kOpensslEngine;  // null without cipher_openssl
        case FIRMWARE_CIPHER_ENGINE_NETTLE:
            return &kNettleEngine;
    }
    // Reached by a value outside the enumeration; callers treat it like an engine that is not
    // linked in.
    return nullptr;
}

extern "C" int firmwareCipher_engine_available(firmwareCipher_engine engine) {
    return firmwareCipher_engine_ops_of(engine) != nullptr ? 1 : 0;
}

// Accepts 1 to n - 1. The first byte that differs from the order, from the top, decides: for the
// scalar 1, scalar[31] = 0 is below 0xFF, so it passes; 32 bytes of 0xFF match four bytes, then
// exceed 0x00 and fail.
extern "C" int32_t p256_check_scalar(const uint8_t scalar[32]) {
    if (scalar == nullptr) return FIRMWARE_CIPHER_ERR_ARGUMENT;
    bool zero = true;
    // Zero needs its own test, since the comparison below would accept it as less than the order.
    for (size_t i = 0; i < kScalarBytes; ++i) zero = zero && scalar[i] == 0;
    if (zero) return FIRMWARE_CIPHER_ERR_POINT;
    for (size_t i = 0; i < kScalarBytes; ++i) {
        const uint8_t byte = scalar[kScalarBytes - 1 - i];  // most significant first
        if (byte != kOrderBigEndian[i]) {
            return byte < kOrderBigEndian[i] ? FIRMWARE_CIPHER_OK : FIRMWARE_CIPHER_ERR_POINT;
        }
    }
    return FIRMWARE_CIPHER_ERR_POINT;  // equal to the order
}

extern "C" int32_t p256_public_point_on(firmwareCipher_engine engine, const uint8_t scalar[32],
                                        uint8_t x[32], uint8_t y[32]) {
    const firmwareCipher_engine_ops *points = firmwareCipher_engine_ops_of(engine);
    if (points == nullptr || scalar == nullptr || x == nullptr || y == nullptr) {
        return FIRMWARE_CIPHER_ERR_ARGUMENT;
    }
    // Checked before the engine is called, so a scalar out of range gives the same status with
    // every engine.
    if (p256_check_scalar(scalar) != FIRMWARE_CIPHER_OK) return FIRMWARE_CIPHER_ERR_POINT;
    // The engine writes here because it may fail with its output partly written; x and y change
    // only on success.
    uint8_t qx[kScalarBytes];
    uint8_t qy[kScalarBytes];
    const int32_t rc = points->base_multiply(scalar, qx, qy);
    if (rc == 0) {
        std::memcpy(x, qx, sizeof qx);
        std::memcpy(y, qy, sizeof qy);
    }
    return rc;
}

extern "C" int32_t p256_public_point(const uint8_t scalar[32], uint8_t x[32], uint8_t y[32]) {
    return p256_public_point_on(FIRMWARE_CIPHER_ENGINE_MBEDTLS, scalar, x, y);
}

extern "C" int32_t p256_check_point(const uint8_t x[32], const uint8_t y[32]) {
    if (x == nullptr || y == nullptr) return FIRMWARE_CIPHER_ERR_ARGUMENT;
    const int32_t rc = mbedtls_check_point(x, y);
    // Turns the table's general library status back into mbedTLS's allocation error, the cause
    // noted in mbedtls_check_point.
    return rc == FIRMWARE_CIPHER_ERR_LIBRARY ? MBEDTLS_ERR_ECP_ALLOC_FAILED : rc;
}
