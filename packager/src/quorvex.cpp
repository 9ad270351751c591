// FirmwarePackager. Every log line of the packager comes from this file, so glog names them
// "quorvex.cpp".
#include <fileio/errno_text.h>
#include <fileio/file_io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>

#include <glog/logging.h>

#include <bytes/byte_order.h>
#include <bytes/wipe.h>
#include <cipher/building_blocks.h>
#include <cipher/firmware_cipher.h>
#include <image/base_address.h>
#include <image/signed_data.h>
#include <packager/firmware_packager.h>

#include "packager/random_source.h"
#include "token_signing.h"

namespace {

// An error kept for the caller instead of logged (FirmwarePackager::CollectMessages): the text is
// stored when the statement that streams it ends.
class ErrorText {
  public:
    explicit ErrorText(std::string &sink) : sink_(sink) {}
    ~ErrorText() { sink_ = text_.str(); }
    ErrorText(const ErrorText &) = delete;
    ErrorText &operator=(const ErrorText &) = delete;
    std::ostream &stream() { return text_; }

  private:
    std::string &sink_;
    std::ostringstream text_;
};

}  // namespace

// LOG(ERROR), or the collected error when errors (a std::string *) is set.
#define PACKAGER_ERROR(errors)                           \
    ((errors) != nullptr ? ErrorText(*(errors)).stream() \
                         : google::LogMessage(__FILE__, __LINE__, google::GLOG_ERROR).stream())

namespace {

// A token's pss_with_sha256 signing names its data on the shared key before signing
// (SigningKey::set_data_to_sign): the pair must not interleave between workers. The token
// serialises its signatures on one session anyway, so this costs no parallelism.
std::mutex g_token_signing;

constexpr uint32_t kOutputSlack = SECURE_HEADER_BYTES + INFO_HEADER_BYTES;  // body_len + 952
// The output buffer takes the encryption's output (it wants length + 168 bytes) and then the key
// record behind the block (at most length + 15 + 128 bytes long).
static_assert(kOutputSlack >= FIRMWARE_CIPHER_OUTPUT_SLACK &&
                  kOutputSlack >= 15 + FIRMWARE_CIPHER_BLOCK_OVERHEAD + RSA_DEVICE_PUBKEY_BYTES,
              "the output buffer holds the output block and the key record behind it");

// Checks the signature just made the way a device would: the record's own n and e, as placed in
// the secure header, over the signed data. Always with mbedTLS: a signature libcrypto made is so
// checked by the other library, which catches a fault in either.
bool signature_verifies(const uint8_t *signed_data, size_t signed_length, const uint8_t *header) {
    rsa_device_pubkey record;
    std::memcpy(&record, header + SH_PUBKEY, sizeof record);
    uint8_t hash[FIRMWARE_CIPHER_DIGEST_BYTES];
    sha256_digest_with(SHA256_IMPL_AUTO, signed_data, signed_length, hash);
    return rsa_verify_pss(&record, hash, header + SH_SIGNATURE) == RSA_PSS_VALID;
}

// The signature covers the ciphertext padded to 16 bytes, not the body length, so another body
// length can share the signed data: that image verifies too and decrypts to another firmware.
// Padding the body is the release engineer's remedy, so say so while the body is at hand.
// plain: the body and the information header; ciphertext: the encrypted whole words.
void warn_if_length_unbound(const uint8_t *plain, const uint8_t *ciphertext, uint32_t body_len,
                            bool to_info_log) {
    const auto padded = static_cast<uint32_t>(image_format::signed_length(body_len));
    const uint32_t base = padded - 16;
    const auto words_end = static_cast<uint32_t>(image_format::word_end(body_len));
    // The keystream is known where both the plain and the encrypted bytes are: up to the end of
    // the last word.
    uint8_t keystream[16] = {0};
    for (uint32_t at = base; at < words_end; ++at) {
        keystream[at - base] = plain[at] ^ ciphertext[at];
    }
    const uint8_t *info = plain + body_len;
    const signed_data_siblings siblings =
        find_signed_data_siblings(body_len, ciphertext + base, info, keystream, words_end - base);
    bytes::wipe(keystream, sizeof keystream);
    if (siblings.same == 0) return;

    const std::string lengths = image_format::sibling_lengths_text(body_len, siblings.same);
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02X %02X %02X", info[0], info[1], info[2]);
    std::ostringstream warning;
    warning << "the signature does not bind the body length of " << body_len
            << " bytes: an image with a body of " << lengths
            << " bytes has the same signed data and verifies too; pad the body to a multiple "
               "of 16 bytes that does not end with the information header's first bytes ("
            << prefix << ")";
    // A batch would repeat it on the console for every image: there it goes to the log only.
    if (to_info_log) {
        LOG(INFO) << warning.str();
    } else {
        LOG(WARNING) << warning.str();
    }
}

bool report_save(const std::string &path, fileio::SaveResult result, std::string *errors) {
    if (result.status == fileio::SaveStatus::saved) return true;
    PACKAGER_ERROR(errors) << fileio::save_failure(path, result);
    return false;
}

}  // namespace

struct FirmwarePackager::CipherContext {
    explicit CipherContext(firmwareCipher_context *context) : value(context) {}
    ~CipherContext() { firmwareCipher_free(value); }
    CipherContext(const CipherContext &) = delete;
    CipherContext &operator=(const CipherContext &) = delete;
    firmwareCipher_context *value;
};

FirmwarePackager::FirmwarePackager()
    : firmware_data_(std::make_shared<const std::vector<uint8_t>>()) {
    DrawRandNumber();
}

FirmwarePackager::~FirmwarePackager() {
    WipeImageSecrets();
    bytes::wipe(sign_key_data_);
}

bool FirmwarePackager::DrawRandNumber() {
    // On failure the numbers are wiped: zero is no valid scalar, so the encryption then refuses
    // to run unless --rand_number supplies the numbers.
    const int error = draw_p256_scalar(rand_number_.data());
    if (error != 0) {
        PACKAGER_ERROR(errors_) << "random source failed: " << fileio::errno_text(error);
        return false;
    }
    return true;
}

void FirmwarePackager::CollectMessages(std::string *errors) { errors_ = errors; }

void FirmwarePackager::ShareInputsOf(const FirmwarePackager &loaded) {
    product_id_ = loaded.product_id_;
    load_addr_ = loaded.load_addr_;
    firmware_data_ = loaded.firmware_data_;
    body_len_ = loaded.body_len_;
    info_header_ = loaded.info_header_;
    secure_header_ = loaded.secure_header_;
    output_data_.assign(loaded.output_data_.size(), 0);
    output_len_ = loaded.output_len_;
    bytes::wipe(sign_key_data_);
    sign_key_data_ = loaded.sign_key_data_;
    token_key_ = loaded.token_key_;
    context_.reset();
}

void FirmwarePackager::SetFirmwarePublicPoint(const uint8_t x[32], const uint8_t y[32]) {
    bytes::wipe(firmware_key_);
    std::memcpy(point_x_.data(), x, point_x_.size());
    std::memcpy(point_y_.data(), y, point_y_.size());
    use_point_ = true;
}

void FirmwarePackager::WipeImageSecrets() {
    bytes::wipe(firmware_key_);
    bytes::wipe(rand_number_);
}

void FirmwarePackager::UseEngine(Engine engine) { engine_ = engine; }

bool FirmwarePackager::PrepareSigning(bool show_values) {
    if (context_) return true;
    const firmwareCipher_engine engine = engine_ == Engine::openssl
                                             ? FIRMWARE_CIPHER_ENGINE_OPENSSL
                                             : FIRMWARE_CIPHER_ENGINE_MBEDTLS;
    firmwareCipher_context *context =
        token_key_ ? token_cipher_context(*token_key_, show_values, engine)
                   : firmwareCipher_init_on(engine, sign_key_data_.data(), sign_key_data_.size(),
                                            show_values ? 1 : 0);
    if (context == nullptr) {
        PACKAGER_ERROR(errors_) << "firmwareCipher_init failed!";
        return false;
    }
    context_ = std::make_unique<CipherContext>(context);
    return true;
}

const uint8_t *FirmwarePackager::record_sha256() const {
    return context_ ? context_->value->pubkey_digest : nullptr;
}

bool FirmwarePackager::SetProductId(uint32_t value) {
    if (value > 0xFFFF) return false;
    product_id_ = static_cast<uint16_t>(value);
    return true;
}

bool FirmwarePackager::LoadRandNumber(const std::string &r_file_path) {
    LOG(INFO) << "r_file_path: " << r_file_path;
    fileio::InputFile file;
    if (!file.open(r_file_path)) {
        LOG(ERROR) << "open random numbers file failed!";
        return false;
    }
    Scalar loaded;
    if (file.size() != loaded.size() || !file.read_from_start(loaded.data(), loaded.size())) {
        bytes::wipe(loaded);
        LOG(ERROR) << "invalid random size! should be 32 bytes";
        return false;
    }
    file.close();
    rand_number_ = loaded;
    bytes::wipe(loaded);
    return true;
}

bool FirmwarePackager::LoadFirmwareKey(const std::string &firmware_key_path) {
    LOG(INFO) << "firmware_key_path: " << firmware_key_path;
    fileio::InputFile file;
    bool opened = file.open(firmware_key_path);
    // The progress digits are quorvex's console output; a run of many images prints none.
    const bool digits = errors_ == nullptr;
    if (digits) std::cout << "1" << std::endl;
    if (!opened) {
        PACKAGER_ERROR(errors_) << "open firmware key file failed!";
        return false;
    }
    if (digits) std::cout << "2" << std::endl;
    if (file.size() != firmware_key_.size()) {
        PACKAGER_ERROR(errors_) << "invalid fwkey size!";
        return false;
    }
    if (digits) std::cout << "3" << std::endl;
    if (digits) std::cout << "4" << std::endl;
    Scalar loaded;
    if (!file.read_from_start(loaded.data(), loaded.size())) {
        // The file shrank between measuring and reading it.
        bytes::wipe(loaded);
        PACKAGER_ERROR(errors_) << "invalid fwkey size!";
        return false;
    }
    firmware_key_ = loaded;
    use_point_ = false;
    bytes::wipe(loaded);
    if (digits) std::cout << "5" << std::endl;
    file.close();
    if (digits) std::cout << "6" << std::endl;
    return true;
}

namespace {

// Reads a whole file of any size (0 included) into out; false when it cannot be opened or read.
bool read_whole_file(const std::string &path, std::vector<uint8_t> &out) {
    return fileio::read_file(path, UINT64_MAX, out).status == fileio::ReadStatus::read;
}

}  // namespace

namespace {

void log_sign_key_path(const std::string &sign_key_path) {
    // A URI may carry pin-value: it is logged with the PIN hidden.
    LOG(INFO) << "sign_key_path: "
              << (token::is_pkcs11_uri(sign_key_path) ? token::redacted_uri(sign_key_path)
                                                      : sign_key_path);
}

}  // namespace

bool FirmwarePackager::LoadSignatureKey(const std::string &sign_key_path) {
    log_sign_key_path(sign_key_path);
    if (!LoadSigningKeyOnly(sign_key_path)) return false;
    LOG(INFO) << "succeed LoadSignatureKey";
    return true;
}

bool FirmwarePackager::LoadSigningKeyOnly(const std::string &sign_key_path) {
    context_.reset();
    if (token::is_pkcs11_uri(sign_key_path)) {
        std::string error;
        std::unique_ptr<token::SigningKey> key = open_token_key(sign_key_path, error);
        if (!key) {
            LOG(ERROR) << "signature key on the token: " << error;
            return false;
        }
        token_key_ = std::move(key);
        bytes::wipe(sign_key_data_);
        sign_key_data_.clear();
    } else {
        if (!read_whole_file(sign_key_path, sign_key_data_)) {
            LOG(ERROR) << "sign_key_path open failed!";
            return false;
        }
        token_key_.reset();
    }
    return true;
}

bool FirmwarePackager::LoadSignatureKeyPair(const std::string &sign_key_path,
                                            const std::string &sign_pub_key_path) {
    log_sign_key_path(sign_key_path);
    LOG(INFO) << "sign_pub_key_path: " << sign_pub_key_path;
    if (!LoadSigningKeyOnly(sign_key_path)) return false;
    if (!read_whole_file(sign_pub_key_path, sign_pub_key_data_)) {
        LOG(ERROR) << "sign_pub_key_path open failed!";
        return false;
    }
    LOG(INFO) << "succeed LoadSignatureKeyPair";
    return true;
}

bool FirmwarePackager::ParseBaseAddr(const std::string &text) {
    uint32_t value;
    if (!parse_base_address(text, value)) {
        LOG(ERROR) << "invalid load_addr !" << text;
        return false;
    }
    load_addr_ = value;
    return true;
}

bool FirmwarePackager::LoadFirmware(const std::string &firmware_path) {
    LOG(INFO) << "firmware_path: " << firmware_path;
    fileio::InputFile file;
    if (!file.open(firmware_path)) {
        LOG(ERROR) << "open firmware file failed!";
        return false;
    }
    if (file.size() < INFO_HEADER_BYTES) {
        LOG(ERROR) << "firmware is too short!";
        return false;
    }
    // body_len + 952 must stay a 32-bit count.
    if (file.size() - INFO_HEADER_BYTES > 0xFFFFFFFFu - kOutputSlack) {
        LOG(ERROR) << "firmware is too long!";
        return false;
    }
    const uint32_t size = static_cast<uint32_t>(file.size());
    const uint32_t body_len = size - INFO_HEADER_BYTES;

    std::vector<uint8_t> data;
    std::vector<uint8_t> output;
    try {
        data.resize(size);
        output.resize(static_cast<size_t>(body_len) + kOutputSlack);
    } catch (const std::bad_alloc &) {
        LOG(ERROR) << "not enough memory for the firmware!";
        return false;
    }
    if (!file.read_from_start(data.data(), data.size())) {
        LOG(ERROR) << "open firmware file failed!";
        return false;
    }
    std::memcpy(info_header_.data(), data.data() + body_len, INFO_HEADER_BYTES);
    if (info_header_[INFO_TAG_0] != INFO_TAG_0_VALUE ||
        info_header_[INFO_TAG_1] != INFO_TAG_1_VALUE) {
        LOG(ERROR) << "firmware info not correct!";
        return false;
    }

    firmware_data_ = std::make_shared<const std::vector<uint8_t>>(std::move(data));
    body_len_ = body_len;
    output_data_.swap(output);
    output_len_ = body_len;

    std::memcpy(secure_header_.data() + SH_INFO_HEADER, info_header_.data(), INFO_HEADER_BYTES);
    bytes::store_u32(secure_header_.data() + SH_MARKER, SECURE_HEADER_MARKER);
    bytes::store_u16(secure_header_.data() + SH_VALUE_8, SECURE_HEADER_VALUE_8);
    bytes::store_u16(secure_header_.data() + SH_PRODUCT_ID, product_id_);
    file.close();
    return true;
}

bool FirmwarePackager::EncryptAndSign() {
    uint8_t qx[32] = {0}, qy[32] = {0};  // the given point; unused for a scalar
    if (use_point_) {
        std::memcpy(qx, point_x_.data(), sizeof qx);
        std::memcpy(qy, point_y_.data(), sizeof qy);
    } else if (p256_check_scalar(firmware_key_.data()) != FIRMWARE_CIPHER_OK) {
        // With the scalar at hand the encryption takes the shared point as k * R, the device's
        // way: no public point Q is needed.
        PACKAGER_ERROR(errors_) << "firmware key is invalid: not a P-256 private scalar (0 or not "
                                   "below the group order)";
        return false;
    }

    if (!PrepareSigning()) return false;
    const firmwareCipher_context *context = context_->value;

    bool ok = false;
    const uint32_t counter_base =
        bytes::load_u32(info_header_.data() + INFO_IMAGE_ADDR) - load_addr_;
    uint32_t n = 0;
    int32_t status =
        use_point_
            ? firmwareCipher_ecies_on(context->engine, firmware_data_->data(), body_len_,
                                      secure_header_.data(), output_data_.data(), &n,
                                      rand_number_.data(), qx, qy, counter_base)
            : firmwareCipher_ecies_for_key_on(
                  context->engine, firmware_data_->data(), body_len_, secure_header_.data(),
                  output_data_.data(), &n, rand_number_.data(), firmware_key_.data(), counter_base);
    // The block is L + 128 bytes; anything else would put the copies below out of place.
    const uint64_t expected =
        image_format::signed_length(body_len_) + FIRMWARE_CIPHER_BLOCK_OVERHEAD;
    if (status != 0 || n != expected) {
        PACKAGER_ERROR(errors_) << "firmwareCipher_ecies failed!";
        LOG(INFO) << "error code: " << status;
    } else {
        uint8_t *out = output_data_.data();
        std::memcpy(secure_header_.data() + SH_EPHEMERAL_X, out + n - FIRMWARE_CIPHER_TRAILER_BYTES,
                    2 * FIRMWARE_CIPHER_SCALAR_BYTES);
        std::memcpy(secure_header_.data() + SH_ZERO, out + n - SH_ZERO_BYTES, SH_ZERO_BYTES);
        std::memcpy(out + n, &context->pubkey, RSA_DEVICE_PUBKEY_BYTES);

        uint8_t signature[SIGNATURE_BYTES] = {0};
        size_t signature_length = 0;
        int32_t result;
        if (token_key_) {
            std::lock_guard<std::mutex> lock(g_token_signing);
            // A token that hashes for itself needs the data, not only the digest.
            token_key_->set_data_to_sign(out, n + RSA_DEVICE_PUBKEY_BYTES);
            result = rsa_sign_pss(context, out, n, signature, &signature_length);
        } else {
            result = rsa_sign_pss(context, out, n, signature, &signature_length);
        }
        if (result != 0 || signature_length != SIGNATURE_BYTES) {
            PACKAGER_ERROR(errors_) << "RSA signed failed error code " << result;
        } else {
            std::memcpy(secure_header_.data() + SH_PUBKEY, &context->pubkey,
                        RSA_DEVICE_PUBKEY_BYTES);
            std::memcpy(secure_header_.data() + SH_SIGNATURE, signature, SIGNATURE_BYTES);
            ok = signature_verifies(out, n + RSA_DEVICE_PUBKEY_BYTES, secure_header_.data());
            if (!ok)
                PACKAGER_ERROR(errors_) << "signature check failed: the image would not verify";
            if (ok)
                warn_if_length_unbound(firmware_data_->data(), out, body_len_, errors_ != nullptr);
        }
    }
    bytes::wipe(qx, sizeof qx);
    bytes::wipe(qy, sizeof qy);
    return ok;
}

std::vector<fileio::Piece> FirmwarePackager::SecureImagePieces() const {
    return {{output_data_.data(), output_len_}, {secure_header_.data(), secure_header_.size()}};
}

bool FirmwarePackager::SaveSecureFirmwareAs(const std::string &path) const {
    return report_save(path, fileio::save_file(path, SecureImagePieces(), kSecureImageMode, true),
                       errors_);
}

bool FirmwarePackager::SaveRandomAs(const std::string &path) const {
    std::vector<fileio::Piece> pieces = {{rand_number_.data(), rand_number_.size()}};
    return report_save(path, fileio::save_file(path, pieces, 0600, false), errors_);
}
