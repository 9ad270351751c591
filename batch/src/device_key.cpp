#include "device_key.h"

#include <fcntl.h>
#include <fileio/descriptor.h>
#include <fileio/outside_text.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <mbedtls/sha256.h>

#include <bytes/wipe.h>
#include <cipher/building_blocks.h>

namespace batch {

// Digest of the pieces of one file, in order. Gathered into one buffer for the library's one-shot
// digest, which uses the CPU's SHA instructions where it has them: several times faster than
// mbedTLS's incremental one, on every image.
Sha256 sha256_of(const std::vector<fileio::Piece> &pieces) {
    size_t total = 0;
    for (const fileio::Piece &piece : pieces) total += piece.length;
    std::vector<uint8_t> whole;
    whole.reserve(total);
    for (const fileio::Piece &piece : pieces)
        whole.insert(whole.end(), piece.data, piece.data + piece.length);
    Sha256 digest{};
    sha256_digest_with(SHA256_IMPL_AUTO, whole.data(), whole.size(), digest.data());
    return digest;
}

// The SHA-256 of the regular file at path (a link is not followed), or nothing when it cannot be
// read whole.
std::optional<Sha256> file_sha256(const std::string &path) {
    const fileio::Descriptor file(
        open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.valid()) return std::nullopt;
    mbedtls_sha256_context context;
    mbedtls_sha256_init(&context);
    mbedtls_sha256_starts_ret(&context, 0);
    struct stat st;
    bool ok = fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
    std::vector<uint8_t> chunk(64 * 1024);
    while (ok) {
        const ssize_t n = read(file.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        mbedtls_sha256_update_ret(&context, chunk.data(), static_cast<size_t>(n));
    }
    Sha256 digest{};
    mbedtls_sha256_finish_ret(&context, digest.data());
    mbedtls_sha256_free(&context);
    if (!ok) return std::nullopt;
    return digest;
}

// SHA-256 of the SEC1 uncompressed point, 04 || X || Y big-endian, from little-endian
// coordinates: the device key's fingerprint whichever form the manifest gave.
Sha256 point_fingerprint(const uint8_t x[32], const uint8_t y[32]) {
    uint8_t sec1[65];
    sec1[0] = 0x04;
    std::reverse_copy(x, x + 32, sec1 + 1);
    std::reverse_copy(y, y + 32, sec1 + 33);
    Sha256 digest{};
    sha256_digest(sec1, sizeof sec1, digest.data());
    return digest;
}

DeviceTarget::~DeviceTarget() { wipe(); }

void DeviceTarget::wipe() { bytes::wipe(scalar_); }

packager::Recipient DeviceTarget::recipient() const {
    return by_point_ ? packager::Recipient::of_point(point_.x.data(), point_.y.data())
                     : packager::Recipient::of_scalar(scalar_.data());
}

bool DeviceTarget::load(const ManifestRow &row, const DeviceKey &key, Sha256 &fingerprint,
                        std::string &reason) {
    wipe();
    by_point_ = key.source == KeySource::public_key;
    if (by_point_) {
        point_ = key.point;
        fingerprint = point_fingerprint(point_.x.data(), point_.y.data());
        return true;
    }
    const std::string file = "firmware_key " + fileio::quoted(row.firmware_key, 256) + ": ";
    std::string error;
    if (!packager::read_firmware_key(row.firmware_key, scalar_, error)) {
        reason = file + error;
        return false;
    }
    uint8_t x[32];
    uint8_t y[32];
    if (p256_public_point(scalar_.data(), x, y) != 0) {
        wipe();
        reason = file + "not a P-256 private scalar";
        return false;
    }
    fingerprint = point_fingerprint(x, y);
    return true;
}

}  // namespace batch
