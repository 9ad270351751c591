// Test-only, never linked into a tool: loaded with LD_PRELOAD into a built tool, it makes the
// libraries under the engines give wrong answers or fail, as a library with a carry bug, a fault
// or a broken random source would. QUORVEX_TEST_FAULT=WHAT:N faults every Nth matching call
// (1: every one), counted across the process's threads:
// - ephemeral: libcrypto's R = k * G (EC_POINT_mul with a scalar for the generator) comes back
//   as R + G, still a point on the curve but the wrong one;
// - shared: libcrypto's shared point k * P (EC_POINT_mul with a scalar for a point) as S + G;
// - mbedtls_shared: mbedTLS's multiplication of a point other than the generator (quorvex's
//   k * R) as S + G;
// - signature: a byte of libcrypto's RSA-PSS signature (EVP_PKEY_sign) flipped;
// - sign_error: EVP_PKEY_sign fails, with an error of libcrypto's random generator queued, as
//   when its generator cannot be seeded;
// - point_error: EC_POINT_mul fails, with an error queued;
// - random_zeros, random_constant, random_error, random_out_of_range, random_not_ready: a 32-byte
//   getrandom call (the tools' scalar draws; libcrypto seeds itself with other lengths) gives
//   zeros, one fixed block, EIO, blocks that differ but are all above the group order, or EAGAIN
//   (a source not ready yet, as early at boot).
// QUORVEX_TEST_RANDOM_LOG=PATH, with no fault or beside one: every 32-byte block getrandom gives is
// appended to PATH as a line of hexadecimal, so that a test can look for the scalars a tool drew
// in what it wrote; with random_not_ready, each refused draw appends "not ready", so that a test
// knows the tool is waiting.
#include <dlfcn.h>
#include <errno.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/randerr.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>

#include <mbedtls/ecp.h>

namespace {

template <typename Function>
Function next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// True for every Nth call of the fault the environment names what.
bool fault(const char *what) {
    static std::atomic<unsigned long> calls{0};
    const char *setting = getenv("QUORVEX_TEST_FAULT");
    if (setting == nullptr) return false;
    const std::string text = setting;
    const size_t colon = text.find(':');
    if (text.compare(0, colon, what) != 0) return false;
    const unsigned long every =
        colon == std::string::npos ? 1 : strtoul(text.c_str() + colon + 1, nullptr, 10);
    return (calls.fetch_add(1) + 1) % (every == 0 ? 1 : every) == 0;
}

void queue_error(int library, int reason) {
    ERR_new();
    ERR_set_debug("engine_faults.cpp", 0, "fault");
    ERR_set_error(library, reason, "injected by the test");
}

}  // namespace

extern "C" int EC_POINT_mul(const EC_GROUP *group, EC_POINT *r, const BIGNUM *n, const EC_POINT *q,
                            const BIGNUM *m, BN_CTX *ctx) {
    using Mul = int (*)(const EC_GROUP *, EC_POINT *, const BIGNUM *, const EC_POINT *,
                        const BIGNUM *, BN_CTX *);
    static const Mul real = next<Mul>("EC_POINT_mul");
    const bool of_generator = n != nullptr && q == nullptr;
    const bool of_point = n == nullptr && q != nullptr && m != nullptr;
    if ((of_generator || of_point) && fault("point_error")) {
        queue_error(ERR_LIB_EC, EC_R_POINT_ARITHMETIC_FAILURE);
        return 0;
    }
    const int ok = real(group, r, n, q, m, ctx);
    if (ok == 1 && ((of_generator && fault("ephemeral")) || (of_point && fault("shared"))))
        return EC_POINT_add(group, r, r, EC_GROUP_get0_generator(group), ctx);
    return ok;
}

extern "C" int EVP_PKEY_sign(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen,
                             const unsigned char *tbs, size_t tbslen) {
    using Sign = int (*)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t);
    static const Sign real = next<Sign>("EVP_PKEY_sign");
    if (sig != nullptr && fault("sign_error")) {
        queue_error(ERR_LIB_RAND, RAND_R_ERROR_RETRIEVING_ENTROPY);
        return 0;
    }
    const int ok = real(ctx, sig, siglen, tbs, tbslen);
    if (ok == 1 && sig != nullptr && *siglen > 10 && fault("signature")) sig[*siglen / 2] ^= 0x01;
    return ok;
}

extern "C" int mbedtls_ecp_mul(mbedtls_ecp_group *grp, mbedtls_ecp_point *R, const mbedtls_mpi *m,
                               const mbedtls_ecp_point *P,
                               int (*f_rng)(void *, unsigned char *, size_t), void *p_rng) {
    using Mul =
        int (*)(mbedtls_ecp_group *, mbedtls_ecp_point *, const mbedtls_mpi *,
                const mbedtls_ecp_point *, int (*)(void *, unsigned char *, size_t), void *);
    static const Mul real = next<Mul>("mbedtls_ecp_mul");
    const int rc = real(grp, R, m, P, f_rng, p_rng);
    if (rc != 0 || mbedtls_ecp_point_cmp(P, &grp->G) == 0 || !fault("mbedtls_shared")) return rc;
    // R + G, as 1 * R + 1 * G.
    mbedtls_mpi one;
    mbedtls_mpi_init(&one);
    mbedtls_ecp_point sum;
    mbedtls_ecp_point_init(&sum);
    int added = mbedtls_mpi_lset(&one, 1);
    if (added == 0) added = mbedtls_ecp_muladd(grp, &sum, &one, R, &one, &grp->G);
    if (added == 0) added = mbedtls_ecp_copy(R, &sum);
    mbedtls_ecp_point_free(&sum);
    mbedtls_mpi_free(&one);
    return added;
}

namespace {

// A line of QUORVEX_TEST_RANDOM_LOG, when it is set: block in hexadecimal, or "not ready".
void log_random_line(const unsigned char *block) {
    const char *log = getenv("QUORVEX_TEST_RANDOM_LOG");
    if (log == nullptr) return;
    static std::mutex writing;
    std::lock_guard<std::mutex> lock(writing);
    FILE *out = fopen(log, "a");
    if (out == nullptr) return;
    if (block == nullptr) fputs("not ready", out);
    for (size_t i = 0; block != nullptr && i < 32; ++i) fprintf(out, "%02x", block[i]);
    fputc('\n', out);
    fclose(out);
}

}  // namespace

extern "C" ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
    using Random = ssize_t (*)(void *, size_t, unsigned int);
    static const Random real = next<Random>("getrandom");
    if (length == 32) {
        if (fault("random_zeros")) {
            memset(buffer, 0, length);
            return static_cast<ssize_t>(length);
        }
        if (fault("random_constant")) {
            memset(buffer, 0x5A, length);
            return static_cast<ssize_t>(length);
        }
        if (fault("random_error")) {
            errno = EIO;
            return -1;
        }
        if (fault("random_out_of_range")) {
            static std::atomic<unsigned> count{0};
            memset(buffer, 0xFF, length);
            static_cast<unsigned char *>(buffer)[0] = static_cast<unsigned char>(count++);
            return static_cast<ssize_t>(length);
        }
        if (fault("random_not_ready")) {
            log_random_line(nullptr);
            errno = EAGAIN;
            return -1;
        }
    }
    const ssize_t got = real(buffer, length, flags);
    if (length == 32 && got == 32) log_random_line(static_cast<const unsigned char *>(buffer));
    return got;
}
