// The inputs every tool that makes images loads once and shares among its images: the plain
// firmware and the signing key. Nothing here logs: each tool words the refusals in its own
// messages (quorvex's are fixed texts; the batch names the cause), from what is returned here.
#ifndef QUORVEX_PACKAGER_LOADED_INPUTS_H
#define QUORVEX_PACKAGER_LOADED_INPUTS_H

#include <fileio/file_io.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <bytes/wipe.h>
#include <image/image_format.h>
#include <packager/image_builder.h>
#include <token/token_key.h>

namespace packager {

// Why a plain firmware was refused, in the order the checks run.
enum class FirmwareRefusal {
    none,
    open_failed,  // read says why (fileio::read_failure words it)
    too_short,    // no room for the 48-byte information header
    too_long,     // body + 952 bytes would not be a 32-bit count
    no_memory,    // the firmware, or the caller's output buffer, cannot be held
    read_failed,  // read says why (EIO: the file shrank while read)
    wrong_tag,    // the information header's tag bytes are not the format's
};

// A plain firmware file: the body, then its 48-byte information header.
class FirmwareFile {
  public:
    // Reads and checks the file; on a refusal nothing loaded before is changed. output, when
    // given, also receives the caller's output buffer (body + output_slack bytes), reserved in
    // the same step, so that a firmware too large to encrypt is refused as no_memory before it is
    // read (quorvex's order). info_header, when given, receives the file's information header
    // as soon as it is read, before its tag is checked (quorvex keeps a refused one so). read
    // says how the file's reading ended.
    FirmwareRefusal load(const std::string &path, fileio::ReadResult &read,
                         std::vector<uint8_t> *output = nullptr, uint32_t output_slack = 0,
                         uint8_t *info_header = nullptr);

    const std::vector<uint8_t> &data() const { return data_; }
    uint32_t body_len() const { return body_len_; }
    const uint8_t *info_header() const { return data_.data() + body_len_; }
    // The image address the information header holds.
    uint32_t image_address() const;
    // The firmware as ImageBuilder takes it, for a base address (the counter starts at the image
    // address less it).
    PlainFirmware plain(uint32_t base_address) const;

  private:
    std::vector<uint8_t> data_;
    uint32_t body_len_ = 0;
};

// The first 56 bytes of a secure header, which the caller of ImageBuilder::build sets: the
// information header, the marker, the fixed value and the product id.
void start_secure_header(const uint8_t info_header[INFO_HEADER_BYTES], uint16_t product_id,
                         uint8_t secure_header[SECURE_HEADER_BYTES]);

// The signing key as a run holds it: the whole bytes of a key file (secret: wiped when replaced
// and on destruction; parsed by ImageBuilder::create), or a key open on a token.
class SigningKeyHolder {
  public:
    enum class Loaded {
        loaded,
        file_unreadable,  // read says why
        token_refused,    // error: the token's reason (or why the key does not fit a device)
    };

    // A path that starts with "pkcs11:" (in any case) names a key on a token: it is opened with
    // options (module, token, login, exactly one private key) and refused unless it is RSA-2048
    // with an exponent below 2^24. Anything else is a file, read whole. On a refusal the key
    // held before stays as it was.
    Loaded load(const std::string &path, const token::OpenOptions &options, std::string &error,
                fileio::ReadResult &read);

    SigningKeySource source() const;
    const std::vector<uint8_t> &key_file() const { return key_file_.bytes; }
    token::SigningKey *token() const { return token_.get(); }

  private:
    bytes::WipedVector key_file_;
    std::unique_ptr<token::SigningKey> token_;
};

}  // namespace packager

#endif
