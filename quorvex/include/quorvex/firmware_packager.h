// FirmwarePackager: everything one quorvex run works on, and the operations that load the
// inputs, encrypt and sign the firmware and write the secure image, in quorvex's messages.
//
// Every operation returns true on success; on false it has already logged its reason at ERROR
// severity (quorvex's fixed text; the cause, where the text has none, on an INFO line after it).
// Nothing here ends the process or throws.
//
// Curve integers (firmware key, random numbers, points) are 32-byte little-endian integers.
// The firmware key, the random numbers and the private-key bytes are wiped when the packager is
// destroyed and whenever a loader replaces them. The loading and the building are the shared
// ones of packager/ (FirmwareFile, SigningKeyHolder, ImageBuilder), which the batch uses too.
#ifndef QUORVEX_QUORVEX_FIRMWARE_PACKAGER_H
#define QUORVEX_QUORVEX_FIRMWARE_PACKAGER_H

#include <fileio/file_io.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <bytes/wipe.h>
#include <image/image_format.h>
#include <packager/image_builder.h>
#include <packager/loaded_inputs.h>
#include <token/token_key.h>

class FirmwarePackager {
  public:
    using Scalar = bytes::Scalar;

    // Draws the 32 random numbers from the platform's random source, redrawn until they are a
    // valid P-256 private scalar (1 <= value < group order, read little-endian).
    FirmwarePackager();
    ~FirmwarePackager();
    FirmwarePackager(const FirmwarePackager &) = delete;
    FirmwarePackager &operator=(const FirmwarePackager &) = delete;

    // Refuses values above 65535 (false, nothing stored, no message).
    bool SetProductId(uint32_t value);
    // Replaces the random numbers by a file of exactly 32 bytes.
    bool LoadRandNumber(const std::string &r_file_path);
    // Sets the firmware key from a file of exactly 32 bytes. Prints the progress digits 1 to 6
    // on standard output, one per line, as it goes.
    bool LoadFirmwareKey(const std::string &firmware_key_path);
    // Keeps the whole contents of both files; neither is examined here. A sign_key_path that
    // starts with "pkcs11:" (in any case) names a key on a token instead: it is opened here
    // (module, token, login, exactly one private key) and refused unless it is RSA-2048 with an
    // exponent below 2^24; EncryptAndSign then signs on the token.
    bool LoadSignatureKeyPair(const std::string &sign_key_path,
                              const std::string &sign_pub_key_path);
    // The signing key alone, as above, for a run that takes no public key file.
    bool LoadSignatureKey(const std::string &sign_key_path);
    // Sets the base address from hexadecimal text with strtoul's base-16 rules; refuses a value
    // above 0xFFFFFFFF on every platform.
    bool ParseBaseAddr(const std::string &text);
    // Reads a plain firmware (body, then the 48-byte information header), checks the header's
    // tag and starts the secure header. Uses the product id: call SetProductId first.
    bool LoadFirmware(const std::string &firmware_path);
    // Encrypts the body for the firmware key's public point, signs the result with the device
    // key record behind it, checks the signature and completes the secure header
    // (packager::ImageBuilder). The signing context (the parsed key and its record) is built on
    // the first call and kept for the next.
    bool EncryptAndSign();
    // Writes the ciphertext and the secure header. The file is replaced only once the new one is
    // complete; a failed save leaves an existing file as it was.
    bool SaveSecureFirmwareAs(const std::string &path) const;
    // A new secure image's mode (before the umask); a replaced one keeps its own.
    static constexpr mode_t kSecureImageMode = packager::kSecureImageMode;
    // Writes the 32 random numbers, in the form LoadRandNumber reads, with mode 0600.
    bool SaveRandomAs(const std::string &path) const;

    // The loaded inputs as ImageBuilder takes them: valid while this packager lives and loads
    // nothing new.
    packager::SigningKeySource signing_key() const { return signing_key_.source(); }
    packager::PlainFirmware plain_firmware() const { return firmware_.plain(load_addr_); }

    // Read-only views of the state, for checks and tests.
    const Scalar &firmware_key() const { return firmware_key_; }
    const std::vector<uint8_t> &firmware_data() const { return firmware_.data(); }
    uint32_t body_len() const { return firmware_.body_len(); }
    const std::array<uint8_t, INFO_HEADER_BYTES> &info_header() const { return info_header_; }
    const std::vector<uint8_t> &output_data() const { return output_data_; }
    uint32_t output_len() const { return output_len_; }
    const std::array<uint8_t, SECURE_HEADER_BYTES> &secure_header() const { return secure_header_; }
    uint16_t product_id() const { return product_id_; }
    const std::vector<uint8_t> &sign_pub_key_data() const { return sign_pub_key_data_; }
    const std::vector<uint8_t> &sign_key_data() const { return signing_key_.key_file(); }
    const Scalar &rand_number() const { return rand_number_; }
    uint32_t load_addr() const { return load_addr_; }

  private:
    bool LoadSigningKeyOnly(const std::string &sign_key_path);
    bool PrepareSigning();

    Scalar firmware_key_;
    packager::FirmwareFile firmware_;
    std::array<uint8_t, INFO_HEADER_BYTES> info_header_{};
    std::vector<uint8_t> output_data_;
    uint32_t output_len_ = 0;
    std::array<uint8_t, SECURE_HEADER_BYTES> secure_header_{};
    uint16_t product_id_ = 0;
    std::vector<uint8_t> sign_pub_key_data_;
    packager::SigningKeyHolder signing_key_;
    Scalar rand_number_;
    uint32_t load_addr_ = DEFAULT_LOAD_ADDR;
    std::unique_ptr<packager::ImageBuilder> builder_;
};

#endif
