#include "verifier/input_files.h"

#include <fcntl.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_io.h"

namespace verifier {
namespace {

std::string system_error(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Closes the descriptor when the scope ends.
struct file_descriptor {
    explicit file_descriptor(int fd_) : fd(fd_) {}
    ~file_descriptor() {
        if (fd >= 0) ::close(fd);
    }
    file_descriptor(const file_descriptor &) = delete;
    file_descriptor &operator=(const file_descriptor &) = delete;
    int fd;
};

bool read_all(int fd, uint8_t *data, size_t length) {
    while (length > 0) {
        const ssize_t got = ::read(fd, data, length);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) errno = EIO;  // the file shrank while being read
        if (got <= 0) return false;
        data += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

std::vector<uint8_t> little_endian(const mbedtls_mpi &value) {
    std::vector<uint8_t> bytes(mbedtls_mpi_size(&value));
    if (mbedtls_mpi_write_binary_le(&value, bytes.data(), bytes.size()) != 0) bytes.clear();
    return bytes;
}

// Parses the bytes as a private key, else as a public key; ctx is reset between the tries.
bool parse_any_key(mbedtls_pk_context &ctx, const uint8_t *data, size_t length) {
    if (mbedtls_pk_parse_key(&ctx, data, length, nullptr, 0) == 0) return true;
    mbedtls_pk_free(&ctx);
    mbedtls_pk_init(&ctx);
    if (mbedtls_pk_parse_public_key(&ctx, data, length) == 0) return true;
    mbedtls_pk_free(&ctx);
    mbedtls_pk_init(&ctx);
    return false;
}

}  // namespace

bool read_file(const std::string &path, size_t limit, std::vector<uint8_t> &contents,
               size_t &file_size, std::string &error) {
    file_descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        error = system_error("cannot open", path);
        return false;
    }
    struct stat info;
    if (::fstat(file.fd, &info) != 0) {
        error = system_error("cannot examine", path);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "cannot read " + path + ": not a regular file";
        return false;
    }
    file_size = static_cast<size_t>(info.st_size);
    contents.resize(file_size < limit ? file_size : limit);
    if (!read_all(file.fd, contents.data(), contents.size())) {
        error = system_error("cannot read", path);
        return false;
    }
    return true;
}

bool signer_key_from_file(const std::vector<uint8_t> &file, signer_key &key, std::string &error) {
    mbedtls_pk_context ctx;
    mbedtls_pk_init(&ctx);
    bool parsed = parse_any_key(ctx, file.data(), file.size());
    if (!parsed && (file.empty() || file.back() != 0)) {
        // PEM text reaches mbedTLS only with its terminating zero byte.
        // Sized once, so that no reallocation leaves an unwiped copy of the key behind.
        std::vector<uint8_t> text(file.size() + 1, 0);
        std::copy(file.begin(), file.end(), text.begin());
        parsed = parse_any_key(ctx, text.data(), text.size());
        mbedtls_platform_zeroize(text.data(), text.size());
    }
    bool ok = false;
    if (!parsed) {
        error = "the signature key is no unencrypted RSA key in DER or PEM form";
    } else if (mbedtls_pk_get_type(&ctx) != MBEDTLS_PK_RSA) {
        error = "the signature key is not an RSA key";
    } else {
        mbedtls_mpi n, e;
        mbedtls_mpi_init(&n);
        mbedtls_mpi_init(&e);
        if (mbedtls_rsa_export(mbedtls_pk_rsa(ctx), &n, nullptr, nullptr, nullptr, &e) == 0) {
            key.modulus = little_endian(n);
            key.exponent = little_endian(e);
            ok = !key.modulus.empty() && !key.exponent.empty();
        }
        mbedtls_mpi_free(&e);
        mbedtls_mpi_free(&n);
        if (!ok) error = "the signature key's modulus and exponent cannot be read";
    }
    mbedtls_pk_free(&ctx);
    return ok;
}

bool write_file_atomically(const std::string &path, const uint8_t *data, size_t length,
                           std::string &error) {
    const packager_io::SaveResult saved =
        packager_io::save_file(path, {{data, length}}, 0600, false);
    if (saved.status == packager_io::SaveStatus::saved) return true;
    errno = saved.error;
    error = system_error(saved.status == packager_io::SaveStatus::open_failed
                             ? "cannot create a file beside"
                             : "cannot write",
                         path);
    return false;
}

}  // namespace verifier
