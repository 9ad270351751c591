// FirmwarePackager, in quorvex's words. Every log line of the packager comes from this file, so
// glog names them "quorvex.cpp". The messages are quorvex's fixed texts, with the paths in them
// escaped; where a text names no cause, an INFO line after it does.
#include <fileio/file_io.h>
#include <text/escape.h>
#include <text/hex.h>

#include <iostream>
#include <string>
#include <string_view>

#include <glog/logging.h>

#include <bytes/wipe.h>
#include <cipher/building_blocks.h>
#include <cipher/engine.h>
#include <entropy/random_source.h>
#include <image/base_address.h>
#include <image/firmware_key_file.h>
#include <packager/length_binding.h>
#include <quorvex/firmware_packager.h>

namespace {

// What quorvex logs when the cipher library refuses the signing key.
constexpr char kSigningKeyRefused[] = "firmwareCipher_init failed!";

// An empty cause logs nothing, so callers can pass on the text they got without testing it.
void log_cause(const std::string &cause) {
    if (!cause.empty()) LOG(INFO) << "cause: " << cause;
}

void log_read_cause(const fileio::ReadResult &read) { log_cause(fileio::read_failure_cause(read)); }

// Turns a save's outcome into the bool that both Save operations return, logging a failure on the
// way.
bool report_save(const std::string &path, fileio::SaveResult result) {
    if (result.status == fileio::SaveStatus::saved) return true;
    LOG(ERROR) << fileio::save_failure(text::escaped(path), result);
    // "failed to open file: PATH" names no reason; the other failures' texts end with theirs.
    if (result.status == fileio::SaveStatus::open_failed)
        log_cause(fileio::save_failure_cause(result));
    return false;
}

// The sentence for a failed build, as quorvex words it.
std::string build_failure_text(const packager::BuildResult &result) {
    using packager::BuildStatus;
    const std::string engine = result.engine;
    const std::string checker = result.checker;
    switch (result.status) {
        // Not a failure, so it has no sentence of its own; EncryptAndSign tests for it before
        // asking for a text.
        case BuildStatus::built:
            break;
        case BuildStatus::firmware_key_invalid:
            return "firmware key is invalid: not a P-256 private scalar (0 or not below the group "
                   "order)";
        case BuildStatus::encryption_failed:
            return "firmwareCipher_ecies failed!";
        // A failed signature and an unavailable token share one sentence; the code, and the
        // details line EncryptAndSign logs when there is one, carry what else is known.
        case BuildStatus::signing_failed:
        case BuildStatus::token_unavailable:
            return "RSA signed failed error code " + std::to_string(result.code);
        case BuildStatus::signature_check_failed:
            return "signature check failed: the image would not verify";
        case BuildStatus::ephemeral_point_wrong:
            return "engine fault: " + engine + "'s ephemeral point R = d*G is not the one " +
                   checker + " computes; the device could not decrypt the image, which is not made";
        case BuildStatus::shared_point_wrong:
            return "engine fault: " + engine + "'s shared point is not the one " + checker +
                   " computes; the device could not decrypt the image, which is not made";
        // Unlike the two cases above, no mismatch was found here: the checker could not finish its
        // own computation, and the code is its status.
        case BuildStatus::proof_failed:
            return "the proof of the encryption failed: " + checker +
                   " could not compute the points (status " + std::to_string(result.code) + ")";
        case BuildStatus::stopped:
            return "stopped while the token was tried again";
    }
    // Outside the switch, which has no default label, so that a compiler can warn when a new
    // status lacks a case.
    return "the image could not be built";
}

}  // namespace

FirmwarePackager::FirmwarePackager() {
    // On failure the numbers are wiped: zero is no valid scalar, so the encryption then refuses
    // to run unless --rand_number supplies the numbers.
    std::string error;
    // A constructor has no result to return, so a failed draw is only logged; the object stays
    // usable once LoadRandNumber has supplied numbers.
    entropy::ScalarSource source;
    if (!source.draw(rand_number_.data(), error)) LOG(ERROR) << error;
}

// A plain memset here could be dropped by the compiler as a dead store, since nothing reads the
// members afterwards. The signing key's bytes sit in signing_key_ and are not touched here.
FirmwarePackager::~FirmwarePackager() {
    bytes::wipe(firmware_key_);
    bytes::wipe(rand_number_);
}

// Builds the signing context on first use and returns at once while builder_ is set. A failed
// build leaves builder_ null, so the next call tries again.
bool FirmwarePackager::PrepareSigning() {
    if (builder_) return true;
    std::string why;
    // The source from signing_key() is valid only until another key is loaded, so the builder must
    // not be kept past a load.
    builder_ = packager::ImageBuilder::create(
        signing_key(), *firmwareCipher_engine_ops_of(FIRMWARE_CIPHER_ENGINE_MBEDTLS), true, &why);
    if (!builder_) {
        LOG(ERROR) << kSigningKeyRefused;
        log_cause(why);
        return false;
    }
    return true;
}

bool FirmwarePackager::SetProductId(uint32_t value) {
    // Tested before the cast, which would keep just the low 16 bits: 65536 (0x10000) would become
    // product id 0. A negative int that the caller cast to uint32_t is caught too, as -1 arrives
    // as 0xFFFFFFFF.
    if (value > 0xFFFF) return false;
    product_id_ = static_cast<uint16_t>(value);
    return true;
}

namespace {

// A 32-byte file's read in quorvex's fixed texts: not_opened when it did not open (its cause on
// the line after), wrong when it opened but is not 32 bytes or could not be read.
bool read_or_logged(const image_format::KeyFileRead &read, const char *not_opened,
                    const char *wrong) {
    switch (read.status) {
        case image_format::KeyFileStatus::read:
            return true;
        case image_format::KeyFileStatus::open_failed:
            LOG(ERROR) << not_opened;
            log_cause(image_format::key_file_cause(read));
            return false;
        case image_format::KeyFileStatus::wrong_size:
        case image_format::KeyFileStatus::read_failed:
            LOG(ERROR) << wrong;
            return false;
    }
    return false;
}

}  // namespace

bool FirmwarePackager::LoadRandNumber(const std::string &r_file_path) {
    LOG(INFO) << "r_file_path: " << text::escaped(r_file_path);
    // The random numbers come in the same form as the firmware key, 32 raw bytes, so one reader
    // serves both and only the messages differ.
    return read_or_logged(image_format::read_firmware_key(r_file_path, rand_number_),
                          "open random numbers file failed!",
                          "invalid random size! should be 32 bytes");
}

// Success here speaks for the file's size and reading; whether the value is a valid P-256 scalar
// is tested in EncryptAndSign. std::endl flushes each digit, so the steps reached before a failure
// are already on the console.
bool FirmwarePackager::LoadFirmwareKey(const std::string &firmware_key_path) {
    LOG(INFO) << "firmware_key_path: " << text::escaped(firmware_key_path);
    // The progress digits are quorvex's console output.
    return read_or_logged(
        image_format::read_firmware_key(firmware_key_path, firmware_key_,
                                        [](int step) { std::cout << step << std::endl; }),
        "open firmware key file failed!", "invalid fwkey size!");
}

namespace {

void log_sign_key_path(const std::string &sign_key_path) {
    // A URI may carry pin-value: it is logged with the PIN hidden.
    LOG(INFO) << "sign_key_path: "
              << (token::is_pkcs11_uri(sign_key_path) ? token::redacted_uri(sign_key_path)
                                                      : text::escaped(sign_key_path));
}

}  // namespace

// The success line is logged here and not in LoadSigningKeyOnly, because the pair loader shares
// that helper and has its own line, due only after the public key is read too.
bool FirmwarePackager::LoadSignatureKey(const std::string &sign_key_path) {
    log_sign_key_path(sign_key_path);
    if (!LoadSigningKeyOnly(sign_key_path)) return false;
    LOG(INFO) << "succeed LoadSignatureKey";
    return true;
}

// The common part of both public loaders, which log the path beforehand. A token's refusal is
// explained in error and a file's in read, so each case below takes its cause from the matching
// one.
bool FirmwarePackager::LoadSigningKeyOnly(const std::string &sign_key_path) {
    std::string error;
    fileio::ReadResult read{};
    switch (signing_key_.load(sign_key_path, {}, error, read)) {
        case packager::SigningKeyHolder::Loaded::loaded:
            // The builder was made from the previous key. Without this reset PrepareSigning would
            // keep it, and EncryptAndSign would go on signing with the old key.
            builder_.reset();
            return true;
        case packager::SigningKeyHolder::Loaded::token_refused:
            LOG(ERROR) << "signature key on the token: " << error;
            return false;
        case packager::SigningKeyHolder::Loaded::file_unreadable:
            LOG(ERROR) << "sign_key_path open failed!";
            log_read_cause(read);
            return false;
    }
    return false;
}

bool FirmwarePackager::LoadSignatureKeyPair(const std::string &sign_key_path,
                                            const std::string &sign_pub_key_path) {
    log_sign_key_path(sign_key_path);
    LOG(INFO) << "sign_pub_key_path: " << text::escaped(sign_pub_key_path);
    if (!LoadSigningKeyOnly(sign_key_path)) return false;
    // The new signing key is already in place at this point, so a failure from here on does not
    // bring the earlier one back.
    const fileio::ReadResult read =
        fileio::read_file(sign_pub_key_path, UINT64_MAX, sign_pub_key_data_);
    if (read.status != fileio::ReadStatus::read) {
        LOG(ERROR) << "sign_pub_key_path open failed!";
        log_read_cause(read);
        return false;
    }
    LOG(INFO) << "succeed LoadSignatureKeyPair";
    return true;
}

bool FirmwarePackager::ParseBaseAddr(const std::string &written) {
    uint32_t value;
    // Receives how many characters the parser consumed, which is what tells a full reading from a
    // partial or an empty one.
    size_t used = 0;
    if (!image_format::parse_base_address(written, value, &used)) {
        LOG(ERROR) << "invalid load_addr !" << text::escaped(written);
        return false;
    }
    // The reading stays as it is; a text it drops, or one without a digit, is still said.
    if (used == 0) {
        LOG(WARNING) << "base address " << text::quoted(written)
                     << " has no hexadecimal digit: read as " << text::hex32(value);
    } else if (used < written.size()) {
        // For "8000zz" the value is 0x8000 and used is 4 of 6 characters, so the warning quotes
        // "zz" as ignored; the call still succeeds.
        LOG(WARNING) << "base address " << text::quoted(written) << " read as "
                     << text::hex32(value) << ": "
                     << text::quoted(std::string_view(written).substr(used)) << " ignored";
    }
    // Reached only after a successful parse, so a refused text leaves the earlier or default
    // address. plain_firmware() hands the address over at build time, so this may follow
    // LoadFirmware but must come before EncryptAndSign.
    load_addr_ = value;
    return true;
}

bool FirmwarePackager::LoadFirmware(const std::string &firmware_path) {
    LOG(INFO) << "firmware_path: " << text::escaped(firmware_path);
    fileio::ReadResult read{};
    // Filled as a local, so that a refusal leaves output_data_ as it was; firmware_ and
    // info_header_ are handed to the loader directly. The buffer needs its full size, slack
    // included, now: the build later gets it as a bare pointer and cannot grow it.
    std::vector<uint8_t> output;
    switch (
        firmware_.load(firmware_path, read, &output, packager::kOutputSlack, info_header_.data())) {
        case packager::FirmwareRefusal::none:
            break;
        case packager::FirmwareRefusal::open_failed:
        case packager::FirmwareRefusal::read_failed:
            LOG(ERROR) << "open firmware file failed!";
            log_read_cause(read);
            return false;
        case packager::FirmwareRefusal::too_short:
            LOG(ERROR) << "firmware is too short!";
            return false;
        case packager::FirmwareRefusal::too_long:
            LOG(ERROR) << "firmware is too long!";
            return false;
        case packager::FirmwareRefusal::no_memory:
            LOG(ERROR) << "not enough memory for the firmware!";
            return false;
        case packager::FirmwareRefusal::wrong_tag:
            LOG(ERROR) << "firmware info not correct!";
            return false;
    }
    // Hands the new buffer over without copying; the previous one is freed with the local on
    // return.
    output_data_.swap(output);
    // The body's length, not the buffer's size, which the slack can make larger.
    // SaveSecureFirmwareAs writes exactly this many bytes of it.
    output_len_ = firmware_.body_len();
    // A later SetProductId changes product_id_ but not the header started here.
    packager::start_secure_header(info_header_.data(), product_id_, secure_header_.data());
    return true;
}

// Needs a successful LoadFirmware first, which sizes output_data_ and starts secure_header_; the
// build then completes both in place. The plain body stays apart in firmware_, so a second call
// starts from it again and not from ciphertext.
bool FirmwarePackager::EncryptAndSign() {
    const packager::Recipient device = packager::Recipient::of_scalar(firmware_key_.data());
    // A refused firmware key is named before the signing key is parsed.
    if (p256_check_scalar(firmware_key_.data()) != FIRMWARE_CIPHER_OK) {
        LOG(ERROR) << build_failure_text({packager::BuildStatus::firmware_key_invalid});
        return false;
    }
    if (!PrepareSigning()) return false;
    const packager::BuildResult result = builder_->build(
        plain_firmware(), device, rand_number_.data(), output_data_.data(), secure_header_.data());
    if (result.status != packager::BuildStatus::built) {
        // The encryption's sentence holds no number, so its code gets a line of its own; the
        // signing and proof sentences already include theirs.
        LOG(ERROR) << build_failure_text(result);
        if (result.status == packager::BuildStatus::encryption_failed)
            LOG(INFO) << "error code: " << result.code;
        const std::string details = packager::build_failure_details(result);
        if (!details.empty()) LOG(INFO) << details;
        return false;
    }
    // Comes after the build because it takes both the plain body and the finished output. A text
    // here only warns: the image still counts as made.
    const std::string warning = packager::length_binding_warning(
        firmware_.data().data(), output_data_.data(), firmware_.body_len());
    if (!warning.empty()) LOG(WARNING) << warning;
    return true;
}

bool FirmwarePackager::SaveSecureFirmwareAs(const std::string &path) const {
    // The file is the ciphertext followed directly by the secure header: a 1000-byte body puts the
    // header at offset 1000. The pieces point into the members, so nothing is copied here.
    const std::vector<fileio::Piece> pieces = {{output_data_.data(), output_len_},
                                               {secure_header_.data(), secure_header_.size()}};
    return report_save(path, fileio::save_file(path, pieces, kSecureImageMode, true));
}

bool FirmwarePackager::SaveRandomAs(const std::string &path) const {
    std::vector<fileio::Piece> pieces = {{rand_number_.data(), rand_number_.size()}};
    // Readable by the owner alone, because these bytes are the scalar d behind the ephemeral
    // point: with d and the device's public point, the shared point can be computed without the
    // firmware key.
    return report_save(path, fileio::save_file(path, pieces, 0600, false));
}
