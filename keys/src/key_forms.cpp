#include "keys/key_forms.h"

#include <text/hex.h>

#include <algorithm>
#include <vector>

#include <mbedtls/asn1.h>
#include <mbedtls/asn1write.h>
#include <mbedtls/ecp.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>

#include <cipher/building_blocks.h>
#include <image/signer_key.h>

#include "keys/exit_codes.h"

namespace keys {

namespace {

// Room for any key this tool writes: an RSA-2048 private key is about 1.2 KiB in DER.
constexpr size_t kDerRoom = 4096;
constexpr size_t kPemRoom = 2 * kDerRoom;

// The public point of the scalar into an EC key of the P-256 group: d and Q set.
bool fill_ec_key(const Scalar &scalar, PkContext &key) {
    uint8_t x[kScalarBytes];
    uint8_t y[kScalarBytes];
    if (mbedtls_pk_setup(key.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
        p256_public_point(scalar.bytes, x, y) != FIRMWARE_CIPHER_OK)
        return false;
    mbedtls_ecp_keypair *ec = mbedtls_pk_ec(*key.get());
    return mbedtls_ecp_group_load(&ec->grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
           mbedtls_mpi_read_binary_le(&ec->d, scalar.bytes, kScalarBytes) == 0 &&
           mbedtls_mpi_read_binary_le(&ec->Q.X, x, kScalarBytes) == 0 &&
           mbedtls_mpi_read_binary_le(&ec->Q.Y, y, kScalarBytes) == 0 &&
           mbedtls_mpi_lset(&ec->Q.Z, 1) == 0;
}

// Where an EC private key file (SEC1's ECPrivateKey, RFC 5915, alone or inside PKCS#8's
// PrivateKeyInfo, RFC 5208; DER, or PEM with either label) has its curve and its public point.
// mbedTLS's parser reads an uncompressed point only: one in another form it drops and computes
// from the private value, so that such a point would never be checked. This walk finds the
// point as written, in whatever form.
struct EcKeyLayout {
    bool explicit_curve = false;  // the curve's parameters spelled out, not named
    std::vector<uint8_t> point;   // the public point as written (SEC1 form), empty when absent
};

// The ECPrivateKey at *p: SEQUENCE { version 1, privateKey OCTET STRING, [0] parameters
// OPTIONAL, [1] publicKey BIT STRING OPTIONAL }.
bool read_ec_private_key(unsigned char *p, const unsigned char *end, EcKeyLayout &layout) {
    size_t length;
    int version;
    if (mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) !=
        0)
        return false;
    end = p + length;
    if (mbedtls_asn1_get_int(&p, end, &version) != 0 || version != 1 ||
        mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_OCTET_STRING) != 0)
        return false;
    p += length;
    const int context = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED;
    if (mbedtls_asn1_get_tag(&p, end, &length, context | 0) == 0) {
        layout.explicit_curve =
            length > 0 && *p == (MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE);
        p += length;
    }
    if (mbedtls_asn1_get_tag(&p, end, &length, context | 1) == 0) {
        if (mbedtls_asn1_get_bitstring_null(&p, p + length, &length) != 0) return false;
        layout.point.assign(p, p + length);
    }
    return true;
}

// The layout of a DER key: SEC1 as it is, or PKCS#8's SEQUENCE { version 0, AlgorithmIdentifier
// (its parameters the curve), privateKey OCTET STRING holding the ECPrivateKey }.
bool read_layout(unsigned char *der, size_t size, EcKeyLayout &layout) {
    if (read_ec_private_key(der, der + size, layout)) return true;
    unsigned char *p = der;
    size_t length;
    int version;
    mbedtls_asn1_buf algorithm;
    mbedtls_asn1_buf parameters;
    if (mbedtls_asn1_get_tag(&p, der + size, &length,
                             MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
        return false;
    const unsigned char *end = p + length;
    if (mbedtls_asn1_get_int(&p, end, &version) != 0 || version != 0 ||
        mbedtls_asn1_get_alg(&p, end, &algorithm, &parameters) != 0 ||
        mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_OCTET_STRING) != 0 ||
        !read_ec_private_key(p, p + length, layout))
        return false;
    layout.explicit_curve = layout.explicit_curve ||
                            parameters.tag == (MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE);
    return true;
}

bool ec_key_layout(const bytes::WipedVector &file, EcKeyLayout &layout) {
    // PEM is read from text that ends in a zero byte, as mbedTLS wants it.
    bytes::WipedVector text;  // sized once: a vector that grows leaves the key behind
    text.bytes.assign(file.bytes.size() + 1, 0);
    std::copy(file.bytes.begin(), file.bytes.end(), text.bytes.begin());
    for (const char *label : {"EC PRIVATE KEY", "PRIVATE KEY"}) {
        const std::string header = std::string("-----BEGIN ") + label + "-----";
        const std::string footer = std::string("-----END ") + label + "-----";
        mbedtls_pem_context pem;
        mbedtls_pem_init(&pem);
        size_t used = 0;
        const bool found = mbedtls_pem_read_buffer(&pem, header.c_str(), footer.c_str(),
                                                   text.bytes.data(), nullptr, 0, &used) == 0;
        const bool read = found && read_layout(pem.buf, pem.buflen, layout);
        mbedtls_pem_free(&pem);  // wipes the private value it decoded
        if (found) return read;
    }
    return read_layout(text.bytes.data(), file.bytes.size(), layout);
}

// Whether point, in any SEC1 form (RFC 5480's uncompressed 04 X Y, compressed 02 or 03 and X, or
// X9.62's hybrid 06 or 07, X and Y), is (x, y) (little-endian). The compressed forms give Y's
// parity in their first byte.
bool point_is(const std::vector<uint8_t> &point, const uint8_t *x, const uint8_t *y) {
    const auto equal = [](const uint8_t *big_endian, const uint8_t *little_endian) {
        for (size_t i = 0; i < kScalarBytes; ++i)
            if (big_endian[i] != little_endian[kScalarBytes - 1 - i]) return false;
        return true;
    };
    const size_t full = 1 + 2 * kScalarBytes;
    const uint8_t parity = y[0] & 1;
    if (point.size() == 1 + kScalarBytes && (point[0] == 2 || point[0] == 3))
        return point[0] - 2 == parity && equal(&point[1], x);
    if (point.size() == full && (point[0] == 4 || point[0] == 6 || point[0] == 7))
        return (point[0] == 4 || point[0] - 6 == parity) && equal(&point[1], x) &&
               equal(&point[1 + kScalarBytes], y);
    return false;
}

}  // namespace

int parse_key_of_type(const bytes::WipedVector &file, bool allow_public, mbedtls_pk_type_t type,
                      PkContext &key, std::string &error) {
    const char *kind = type == MBEDTLS_PK_RSA ? "an RSA key" : "an EC key";
    if (!image_format::parse_key_file(file.bytes, allow_public, *key.get())) {
        error = std::string("not an unencrypted ") + (allow_public ? "key" : "private key") +
                " in a form openssl writes (" +
                (type == MBEDTLS_PK_RSA ? "PKCS#1, PKCS#8, SubjectPublicKeyInfo" : "SEC1, PKCS#8") +
                "; DER or PEM), nor " + kind;
        return kKeyRefused;
    }
    if (mbedtls_pk_get_type(key.get()) != type) {
        error = std::string("a key of type ") + mbedtls_pk_get_name(key.get()) + ", not " + kind;
        return kKeyRefused;
    }
    return kDone;
}

int scalar_from_ec_key(const bytes::WipedVector &file, Scalar &scalar, std::string &error) {
    EcKeyLayout layout;
    const bool laid_out = ec_key_layout(file, layout);
    PkContext key;
    const int parsed = parse_key_of_type(file, false, MBEDTLS_PK_ECKEY, key, error);
    if (parsed != kDone && laid_out && layout.explicit_curve) {
        error =
            "its curve is given by explicit parameters (openssl's -param_enc explicit), "
            "which are not read; name the curve instead: openssl ec -param_enc named_curve";
        return kKeyRefused;
    }
    if (parsed != kDone) return parsed;
    if (!laid_out) {
        error = "it is not laid out as SEC1 or PKCS#8 say";
        return kKeyRefused;
    }
    const mbedtls_ecp_keypair *ec = mbedtls_pk_ec(*key.get());
    if (ec->grp.id != MBEDTLS_ECP_DP_SECP256R1) {
        const mbedtls_ecp_curve_info *curve = mbedtls_ecp_curve_info_from_grp_id(ec->grp.id);
        error = std::string("a key on curve ") + (curve ? curve->name : "(unknown)") +
                ", not on P-256 (secp256r1, prime256v1)";
        return kKeyRefused;
    }
    if (mbedtls_mpi_size(&ec->d) > kScalarBytes ||
        mbedtls_mpi_write_binary_le(&ec->d, scalar.bytes, kScalarBytes) != 0 ||
        p256_check_scalar(scalar.bytes) != FIRMWARE_CIPHER_OK) {
        bytes::wipe(scalar.bytes, kScalarBytes);
        error = "its private value is not a P-256 private scalar";
        return kKeyRefused;
    }
    // A file whose public point is another key's is damaged: the device would not match it.
    // The point as the file writes it, in any form (a file without one has nothing to match).
    uint8_t x[kScalarBytes];
    uint8_t y[kScalarBytes];
    if (p256_public_point(scalar.bytes, x, y) != FIRMWARE_CIPHER_OK ||
        (!layout.point.empty() && !point_is(layout.point, x, y))) {
        bytes::wipe(scalar.bytes, kScalarBytes);
        error = "its public point does not belong to its private value";
        return kKeyRefused;
    }
    return kDone;
}

int wrap_pkcs8(unsigned char *start, unsigned char *end, size_t length, mbedtls_pk_type_t type) {
    // PrivateKeyInfo ::= SEQUENCE { version 0, privateKeyAlgorithm, privateKey OCTET STRING },
    // written backwards as mbedTLS's own writers do.
    unsigned char *p = end - length;
    size_t total = length;
    int step = 0;
    auto add = [&](int result) {
        step = result;
        if (result >= 0) total += static_cast<size_t>(result);
        return result >= 0;
    };
    if (!add(mbedtls_asn1_write_len(&p, start, length)) ||
        !add(mbedtls_asn1_write_tag(&p, start, MBEDTLS_ASN1_OCTET_STRING)))
        return step;
    if (type == MBEDTLS_PK_ECKEY) {
        // The curve as the algorithm's parameters; the identifier's count includes them.
        const int curve = mbedtls_asn1_write_oid(&p, start, MBEDTLS_OID_EC_GRP_SECP256R1,
                                                 MBEDTLS_OID_SIZE(MBEDTLS_OID_EC_GRP_SECP256R1));
        if (curve < 0) return curve;
        if (!add(mbedtls_asn1_write_algorithm_identifier(
                &p, start, MBEDTLS_OID_EC_ALG_UNRESTRICTED,
                MBEDTLS_OID_SIZE(MBEDTLS_OID_EC_ALG_UNRESTRICTED), static_cast<size_t>(curve))))
            return step;
    } else if (!add(mbedtls_asn1_write_algorithm_identifier(
                   &p, start, MBEDTLS_OID_PKCS1_RSA, MBEDTLS_OID_SIZE(MBEDTLS_OID_PKCS1_RSA), 0))) {
        return step;
    }
    if (!add(mbedtls_asn1_write_int(&p, start, 0))) return step;
    const size_t content = total;
    if (!add(mbedtls_asn1_write_len(&p, start, content)) ||
        !add(mbedtls_asn1_write_tag(&p, start, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE)))
        return step;
    return static_cast<int>(total);
}

bool pem_of(const unsigned char *der, size_t length, const char *label, bytes::WipedVector &pem) {
    const std::string header = std::string("-----BEGIN ") + label + "-----\n";
    const std::string footer = std::string("-----END ") + label + "-----\n";
    pem.bytes.assign(kPemRoom, 0);
    size_t written = 0;
    if (mbedtls_pem_write_buffer(header.c_str(), footer.c_str(), der, length, pem.bytes.data(),
                                 pem.bytes.size(), &written) != 0)
        return false;
    // The count includes the zero byte; the rest of the buffer is zeros, so shrinking leaves no
    // secret behind.
    pem.bytes.resize(written);
    return true;
}

bool ec_key_file(const Scalar &scalar, bool pkcs8, bool pem, bytes::WipedVector &file) {
    PkContext key;
    if (!fill_ec_key(scalar, key)) return false;
    bytes::WipedVector der;
    der.bytes.assign(kDerRoom, 0);
    unsigned char *end = der.bytes.data() + der.bytes.size();
    int length = mbedtls_pk_write_key_der(key.get(), der.bytes.data(), der.bytes.size());
    if (length > 0 && pkcs8)
        length = wrap_pkcs8(der.bytes.data(), end, static_cast<size_t>(length), MBEDTLS_PK_ECKEY);
    if (length <= 0) return false;
    const unsigned char *start = end - length;
    if (pem)
        return pem_of(start, static_cast<size_t>(length), pkcs8 ? "PRIVATE KEY" : "EC PRIVATE KEY",
                      file);
    file.bytes.assign(start, static_cast<const unsigned char *>(end));
    return true;
}

bool public_point_hex(const Scalar &scalar, std::string &hex) {
    uint8_t x[kScalarBytes];
    uint8_t y[kScalarBytes];
    if (p256_public_point(scalar.bytes, x, y) != FIRMWARE_CIPHER_OK) return false;
    hex =
        "04" + text::le_integer_to_hex(x, kScalarBytes) + text::le_integer_to_hex(y, kScalarBytes);
    return true;
}

bool public_point_pem(const Scalar &scalar, std::string &pem) {
    PkContext key;
    if (!fill_ec_key(scalar, key)) return false;
    unsigned char buffer[kDerRoom] = {};
    if (mbedtls_pk_write_pubkey_pem(key.get(), buffer, sizeof buffer) != 0) return false;
    pem = reinterpret_cast<const char *>(buffer);
    return true;
}

}  // namespace keys
