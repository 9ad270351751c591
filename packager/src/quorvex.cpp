// FirmwarePackager. Every log line of the packager comes from this file, so glog names them
// "quorvex.cpp".
#include <fileio/file_io.h>
#include <text/errno_text.h>
#include <text/escape.h>
#include <text/hex.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <string_view>

#include <glog/logging.h>

#include <bytes/byte_order.h>
#include <bytes/wipe.h>
#include <cipher/building_blocks.h>
#include <cipher/engine.h>
#include <image/base_address.h>
#include <packager/firmware_key_file.h>
#include <packager/firmware_packager.h>
#include <packager/length_binding.h>

#include "packager/random_source.h"
#include "token_signing.h"

namespace {

bool report_save(const std::string &path, fileio::SaveResult result) {
    if (result.status == fileio::SaveStatus::saved) return true;
    LOG(ERROR) << fileio::save_failure(path, result);
    return false;
}

}  // namespace

// Draws the random scalar at once, so that EncryptAndSign has one without LoadRandNumber being
// called.
FirmwarePackager::FirmwarePackager() {
    // On failure the numbers are wiped: zero is no valid scalar, so the encryption then refuses
    // to run unless --rand_number supplies the numbers.
    std::string error;
    packager::ScalarSource source;
    if (!source.draw(rand_number_.data(), error)) LOG(ERROR) << error;
}

// Releasing memory does not clear it, so the secrets are overwritten first.
FirmwarePackager::~FirmwarePackager() {
    bytes::wipe(firmware_key_);
    bytes::wipe(rand_number_);
    bytes::wipe(sign_key_data_);
}

// Makes the builder on first need and keeps it for later builds, so the signing key is parsed
// once. LoadSigningKeyOnly drops it when the key changes.
bool FirmwarePackager::PrepareSigning() {
    if (builder_) return true;
    builder_ = packager::ImageBuilder::create(
        signing_key(), *firmwareCipher_engine_ops_of(FIRMWARE_CIPHER_ENGINE_MBEDTLS), true);
    if (!builder_) {
        LOG(ERROR) << packager::kSigningKeyRefused;
        return false;
    }
    return true;
}

// Lends both kinds of key without copying. ImageBuilder::create looks at the token first and turns
// to the file bytes when the token is null.
packager::SigningKeySource FirmwarePackager::signing_key() const {
    packager::SigningKeySource key;
    key.key_file = sign_key_data_.data();
    key.key_file_length = sign_key_data_.size();
    key.token = token_key_.get();
    return key;
}

packager::PlainFirmware FirmwarePackager::plain_firmware() const {
    packager::PlainFirmware plain;
    plain.data = firmware_data_.data();
    plain.body_len = body_len_;
    // Worked out at build time, so the base address may be set before or after the firmware is
    // loaded. The subtraction is modulo 2^32: 0x08004000 less 0x08000000 gives 0x4000.
    plain.counter_base = bytes::load_u32(info_header_.data() + INFO_IMAGE_ADDR) - load_addr_;
    return plain;
}

// Must come before LoadFirmware, which copies the id into the secure header. 0xFFFF is accepted;
// 0x10000 is refused and the former id stays.
bool FirmwarePackager::SetProductId(uint32_t value) {
    if (value > 0xFFFF) return false;
    product_id_ = static_cast<uint16_t>(value);
    return true;
}

// Replaces the scalar drawn by the constructor with 32 raw bytes from a file. Their range is not
// looked at here: the encryption checks it with p256_check_scalar. On failure the former scalar
// stays.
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

// Checks the size alone; whether the bytes are a valid scalar is decided in EncryptAndSign.
bool FirmwarePackager::LoadFirmwareKey(const std::string &firmware_key_path) {
    LOG(INFO) << "firmware_key_path: " << firmware_key_path;
    std::string error;
    // The progress digits are quorvex's console output.
    if (!packager::read_firmware_key(firmware_key_path, firmware_key_, error,
                                     [](int step) { std::cout << step << std::endl; })) {
        LOG(ERROR) << error;
        return false;
    }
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

// For a key file, success means the bytes were read. They are parsed later by PrepareSigning, so a
// malformed key is reported from EncryptAndSign.
bool FirmwarePackager::LoadSignatureKey(const std::string &sign_key_path,
                                        const token::OpenOptions &options) {
    log_sign_key_path(sign_key_path);
    if (!LoadSigningKeyOnly(sign_key_path, options)) return false;
    LOG(INFO) << "succeed LoadSignatureKey";
    return true;
}

bool FirmwarePackager::LoadSigningKeyOnly(const std::string &sign_key_path,
                                          const token::OpenOptions &options) {
    // The builder holds a raw pointer to the token key, so it has to go before token_key_ is
    // replaced or reset below. It also forces the next build to use the new key.
    builder_.reset();
    if (token::is_pkcs11_uri(sign_key_path)) {
        std::string error;
        // Opened into a local, so a token that refuses leaves token_key_ as it was.
        std::unique_ptr<token::SigningKey> key = open_token_key(sign_key_path, error, options);
        if (!key) {
            LOG(ERROR) << "signature key on the token: " << error;
            return false;
        }
        token_key_ = std::move(key);
        // clear() sets the size to zero but leaves the bytes in the buffer, hence the wipe before
        // it.
        bytes::wipe(sign_key_data_);
        sign_key_data_.clear();
    } else {
        if (!read_whole_file(sign_key_path, sign_key_data_)) {
            LOG(ERROR) << "sign_key_path open failed!";
            return false;
        }
        // A token key left here would win over the file just read, because ImageBuilder::create
        // prefers the token.
        token_key_.reset();
    }
    return true;
}

// The private key is loaded first: if the public key file then cannot be read, the result is false
// although the signing key has already changed.
bool FirmwarePackager::LoadSignatureKeyPair(const std::string &sign_key_path,
                                            const std::string &sign_pub_key_path) {
    log_sign_key_path(sign_key_path);
    LOG(INFO) << "sign_pub_key_path: " << sign_pub_key_path;
    if (!LoadSigningKeyOnly(sign_key_path, {})) return false;
    if (!read_whole_file(sign_pub_key_path, sign_pub_key_data_)) {
        LOG(ERROR) << "sign_pub_key_path open failed!";
        return false;
    }
    LOG(INFO) << "succeed LoadSignatureKeyPair";
    return true;
}

bool FirmwarePackager::ParseBaseAddr(const std::string &written) {
    uint32_t value;
    size_t used = 0;
    // used receives the number of characters that were read as the address. For a text of ten
    // characters with used at 8, the last two are named as ignored and the value still counts.
    if (!parse_base_address(written, value, &used)) {
        LOG(ERROR) << "invalid load_addr !" << written;
        return false;
    }
    // The reading stays as it is; a text it drops, or one without a digit, is still said.
    if (used == 0) {
        LOG(WARNING) << "base address " << text::quoted(written)
                     << " has no hexadecimal digit: read as " << text::hex32(value);
    } else if (used < written.size()) {
        LOG(WARNING) << "base address " << text::quoted(written) << " read as "
                     << text::hex32(value) << ": "
                     << text::quoted(std::string_view(written).substr(used)) << " ignored";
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
    // Has to precede the subtraction below, which would wrap to a huge count for a file shorter
    // than the header.
    if (file.size() < INFO_HEADER_BYTES) {
        LOG(ERROR) << "firmware is too short!";
        return false;
    }
    // body_len + 952 must stay a 32-bit count.
    if (file.size() - INFO_HEADER_BYTES > 0xFFFFFFFFu - packager::kOutputSlack) {
        LOG(ERROR) << "firmware is too long!";
        return false;
    }
    const uint32_t size = static_cast<uint32_t>(file.size());
    const uint32_t body_len = size - INFO_HEADER_BYTES;

    std::vector<uint8_t> data;
    std::vector<uint8_t> output;
    try {
        data.resize(size);
        // More than the body is needed: the encrypted block is longer than the body, and
        // ImageBuilder puts the public key record behind it for signing.
        output.resize(static_cast<size_t>(body_len) + packager::kOutputSlack);
    } catch (const std::bad_alloc &) {
        LOG(ERROR) << "not enough memory for the firmware!";
        return false;
    }
    if (!file.read_from_start(data.data(), data.size())) {
        LOG(ERROR) << "open firmware file failed!";
        return false;
    }
    // The file is the body followed by the information header, so the header starts at body_len.
    std::memcpy(info_header_.data(), data.data() + body_len, INFO_HEADER_BYTES);
    if (info_header_[INFO_TAG_0] != INFO_TAG_0_VALUE ||
        info_header_[INFO_TAG_1] != INFO_TAG_1_VALUE) {
        LOG(ERROR) << "firmware info not correct!";
        return false;
    }

    firmware_data_.swap(data);
    body_len_ = body_len;
    output_data_.swap(output);
    // The saved image takes just body_len bytes of the output. What lies beyond is working room
    // for the signature; the parts of it a device needs are copied into the secure header by
    // ImageBuilder.
    output_len_ = body_len;

    // Fills the fields known before encryption. ImageBuilder adds R, the public key record and the
    // signature to the same buffer, so this must run before EncryptAndSign.
    std::memcpy(secure_header_.data() + SH_INFO_HEADER, info_header_.data(), INFO_HEADER_BYTES);
    bytes::store_u32(secure_header_.data() + SH_MARKER, SECURE_HEADER_MARKER);
    bytes::store_u16(secure_header_.data() + SH_FIXED_VALUE, SECURE_HEADER_FIXED_VALUE);
    bytes::store_u16(secure_header_.data() + SH_PRODUCT_ID, product_id_);
    file.close();
    return true;
}

// Needs the firmware, the firmware key and the signing key loaded first. The result stays in
// output_data_ and secure_header_ for SaveSecureFirmwareAs.
bool FirmwarePackager::EncryptAndSign() {
    // With the scalar itself as recipient, the shared point is computed as k * R and no public
    // point is needed.
    const packager::Recipient device = packager::Recipient::of_scalar(firmware_key_.data());
    // A refused firmware key is named before the signing key is parsed.
    if (p256_check_scalar(firmware_key_.data()) != FIRMWARE_CIPHER_OK) {
        LOG(ERROR) << packager::build_failure_text({packager::BuildStatus::firmware_key_invalid});
        return false;
    }
    if (!PrepareSigning()) return false;
    const packager::BuildResult result = builder_->build(
        plain_firmware(), device, rand_number_.data(), output_data_.data(), secure_header_.data());
    if (result.status != packager::BuildStatus::built) {
        LOG(ERROR) << packager::build_failure_text(result);
        if (result.status == packager::BuildStatus::encryption_failed)
            LOG(INFO) << "error code: " << result.code;
        const std::string details = packager::build_failure_details(result);
        if (!details.empty()) LOG(INFO) << details;
        return false;
    }
    // Runs after a successful build because it needs the ciphertext. firmware_data_ still has the
    // information header behind the body, which the check reads too. A warning does not fail the
    // build.
    const std::string warning =
        packager::length_binding_warning(firmware_data_.data(), output_data_.data(), body_len_);
    if (!warning.empty()) LOG(WARNING) << warning;
    return true;
}

// Body first, then secure header: the same order in which ImageBuilder hashes the image file.
bool FirmwarePackager::SaveSecureFirmwareAs(const std::string &path) const {
    const std::vector<fileio::Piece> pieces = {{output_data_.data(), output_len_},
                                               {secure_header_.data(), secure_header_.size()}};
    return report_save(path, fileio::save_file(path, pieces, kSecureImageMode, true));
}

bool FirmwarePackager::SaveRandomAs(const std::string &path) const {
    std::vector<fileio::Piece> pieces = {{rand_number_.data(), rand_number_.size()}};
    // Readable and writable by the owner alone: this scalar and the device's public point are
    // enough to compute the shared secret.
    return report_save(path, fileio::save_file(path, pieces, 0600, false));
}
