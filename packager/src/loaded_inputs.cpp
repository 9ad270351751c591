/*
 * Loads a firmware image and a signing key into objects that lend them to the image builder. A
 * load works on local buffers and swaps them in at the end, so a refusal keeps what was held
 * before. The firmware becomes a PlainFirmware, the key a SigningKeySource; both carry pointers
 * into their owner, which must outlive their use.
 */
#include "packager/loaded_inputs.h"

#include <fileio/file_io.h>

#include <cerrno>
#include <cstring>
#include <new>

#include <bytes/byte_order.h>

#include "token_signing.h"

namespace packager {

FirmwareRefusal FirmwareFile::load(const std::string &path, fileio::ReadResult &read,
                                   std::vector<uint8_t> *output, uint32_t output_slack,
                                   uint8_t *info_header) {
    // A refusal for length, memory or tag keeps this status; the return value alone then tells the
    // reason.
    read = {fileio::ReadStatus::read, 0, 0};
    fileio::InputFile file;
    if (!file.open(path)) {
        read = file.open_result();
        return FirmwareRefusal::open_failed;
    }
    read.size = file.size();
    if (file.size() < INFO_HEADER_BYTES) return FirmwareRefusal::too_short;
    // body_len + 952 must stay a 32-bit count.
    if (file.size() - INFO_HEADER_BYTES > 0xFFFFFFFFu - kOutputSlack)
        return FirmwareRefusal::too_long;
    const uint32_t size = static_cast<uint32_t>(file.size());
    const uint32_t body_len = size - INFO_HEADER_BYTES;

    std::vector<uint8_t> data;
    std::vector<uint8_t> out;
    try {
        data.resize(size);
        if (output != nullptr) out.resize(static_cast<size_t>(body_len) + output_slack);
    } catch (const std::bad_alloc &) {
        return FirmwareRefusal::no_memory;
    }
    if (!file.read_from_start(data.data(), data.size())) {
        read = {fileio::ReadStatus::read_failed, errno, file.size()};
        return FirmwareRefusal::read_failed;
    }
    // The information header is the tail of the file, right behind the body.
    const uint8_t *info = data.data() + body_len;
    // Copied before the tag is checked, so the caller gets the header even with wrong_tag.
    if (info_header != nullptr) std::memcpy(info_header, info, INFO_HEADER_BYTES);
    if (info[INFO_TAG_0] != INFO_TAG_0_VALUE || info[INFO_TAG_1] != INFO_TAG_1_VALUE)
        return FirmwareRefusal::wrong_tag;
    data_.swap(data);
    body_len_ = body_len;
    if (output != nullptr) output->swap(out);
    return FirmwareRefusal::none;
}

uint32_t FirmwareFile::image_address() const {
    return data_.empty() ? 0 : bytes::load_u32(info_header() + INFO_IMAGE_ADDR);
}

PlainFirmware FirmwareFile::plain(uint32_t base_address) const {
    PlainFirmware plain;
    plain.data = data_.data();
    plain.body_len = body_len_;
    // Unsigned subtraction, modulo 2^32: image address 0x08004000 with base 0x08000000 gives
    // 0x4000.
    plain.counter_base = image_address() - base_address;
    return plain;
}

// Writes just these four fields; R, the public key record and the signature are filled in by
// ImageBuilder.
void start_secure_header(const uint8_t info_header[INFO_HEADER_BYTES], uint16_t product_id,
                         uint8_t secure_header[SECURE_HEADER_BYTES]) {
    std::memcpy(secure_header + SH_INFO_HEADER, info_header, INFO_HEADER_BYTES);
    bytes::store_u32(secure_header + SH_MARKER, SECURE_HEADER_MARKER);
    bytes::store_u16(secure_header + SH_FIXED_VALUE, SECURE_HEADER_FIXED_VALUE);
    bytes::store_u16(secure_header + SH_PRODUCT_ID, product_id);
}

// Holds one kind of key at a time: a successful load drops the other kind.
SigningKeyHolder::Loaded SigningKeyHolder::load(const std::string &path,
                                                const token::OpenOptions &options,
                                                std::string &error, fileio::ReadResult &read) {
    if (token::is_pkcs11_uri(path)) {
        std::unique_ptr<token::SigningKey> key = open_token_key(path, error, options);
        if (!key) return Loaded::token_refused;
        token_ = std::move(key);
        key_file_.clear();
        return Loaded::loaded;
    }
    // Read aside, so that a refused file leaves the key held before as it was.
    bytes::WipedVector file;
    read = fileio::read_file(path, UINT64_MAX, file.bytes);
    if (read.status != fileio::ReadStatus::read) return Loaded::file_unreadable;
    key_file_.bytes.swap(file.bytes);
    token_.reset();
    return Loaded::loaded;
}

// The pointers are borrowed. A builder made from them keeps the token pointer, so it must be gone
// before the next load or the end of this holder.
SigningKeySource SigningKeyHolder::source() const {
    SigningKeySource key;
    key.key_file = key_file_.bytes.data();
    key.key_file_length = key_file_.bytes.size();
    key.token = token_.get();
    return key;
}

}  // namespace packager
