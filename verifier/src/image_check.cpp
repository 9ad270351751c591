// The checks of one secure image, in the order a person reads them, over a buffer that also
// serves as working space: the signed data is assembled in it and the body decrypted in place,
// so a 1 MiB image costs one pass of the keystream and one SHA-256.
#include "verifier/image_check.h"

#include <text/hex.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <bytes/wipe.h>
#include <cipher/building_blocks.h>
#include <cipher/firmware_cipher.h>
#include <image/base_address.h>
#include <image/signed_data.h>

#include "header_checks.h"

namespace verifier {
namespace {

using bytes::load_u16;
using bytes::load_u32;
using bytes::WipedArray;

constexpr size_t kWordBytes = 4;
constexpr size_t kBlockBytes = 16;

void add(VerifyReport &report, CheckId id, Verdict result, std::string reason) {
    report.checks.push_back(CheckResult{id, result, std::move(reason)});
}

std::string bytes_text(size_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

VerifyReport refuse_length(size_t length) {
    VerifyReport report;
    std::string reason;
    if (length <= SECURE_HEADER_BYTES) {
        reason = "the image has " + bytes_text(length) +
                 "; a secure image holds at least one body byte and the 904-byte secure header";
    } else {
        reason = "the image is longer than the largest secure image (" +
                 std::to_string(max_image_bytes) + " bytes: a " + std::to_string(MAX_BODY_BYTES) +
                 "-byte body and the secure header)";
    }
    add(report, CheckId::length, Verdict::fail, reason);
    for (size_t i = static_cast<size_t>(CheckId::length) + 1; i < check_count; ++i) {
        add(report, static_cast<CheckId>(i), Verdict::skipped,
            "the image's length leaves no secure header to read");
    }
    return report;
}

void check_marker(VerifyReport &report, const uint8_t *header) {
    const uint32_t marker = load_u32(header + SH_MARKER);
    const uint16_t value = load_u16(header + SH_FIXED_VALUE);
    std::string problems;
    if (marker != SECURE_HEADER_MARKER) {
        problems = "the marker is " + text::hex32(marker) + ", not 0xDEADBEEF";
    }
    if (value != SECURE_HEADER_FIXED_VALUE) {
        if (!problems.empty()) problems += "; ";
        problems += "the value after the marker is " + std::to_string(value) + ", not 8";
    }
    if (problems.empty()) {
        add(report, CheckId::marker, Verdict::pass, "marker 0xDEADBEEF and the value 8 in place");
    } else {
        add(report, CheckId::marker, Verdict::fail, problems);
    }
}

void check_product_id(VerifyReport &report, const VerifyOptions &options, uint16_t id) {
    if (!options.product_id) {
        add(report, CheckId::product_id, Verdict::skipped, "no --product_id given");
    } else if (*options.product_id == id) {
        add(report, CheckId::product_id, Verdict::pass,
            "the image is for product " + std::to_string(id));
    } else {
        add(report, CheckId::product_id, Verdict::fail,
            "the image is for product " + std::to_string(id) + ", not " +
                std::to_string(*options.product_id));
    }
}

void check_key_identity(VerifyReport &report, const VerifyOptions &options, const uint8_t *header,
                        const ImageFields &fields) {
    if (!options.pubkey_hash) {
        add(report, CheckId::pubkey_hash, Verdict::skipped, "no --pubkey_hash given");
    } else if (*options.pubkey_hash == fields.record_digest) {
        add(report, CheckId::pubkey_hash, Verdict::pass,
            "the key record's digest is the pinned digest");
    } else {
        add(report, CheckId::pubkey_hash, Verdict::fail,
            "the key record's digest " + text::to_hex(fields.record_digest.data(), 32) +
                " is not the pinned " + text::to_hex(options.pubkey_hash->data(), 32));
    }
    if (!options.key) {
        add(report, CheckId::signature_key, Verdict::skipped, "no --signature_key given");
        return;
    }
    std::string mismatch;
    if (detail::record_holds_key(header, *options.key, mismatch)) {
        add(report, CheckId::signature_key, Verdict::pass,
            "the key record holds the given key's n and e");
    } else {
        add(report, CheckId::signature_key, Verdict::fail, mismatch);
    }
}

// Where the signed ciphertext ends: the body rounded up to 16 bytes. Its last 32-bit word is
// completed by the first tail bytes of the information header, encrypted; zeros follow.
struct BodyLayout {
    explicit BodyLayout(uint32_t body_len_)
        : body_len(body_len_),
          words(static_cast<uint32_t>(image_format::word_end(body_len_) / kWordBytes)),
          tail(words * kWordBytes - body_len_),
          padded_len(static_cast<uint32_t>(image_format::signed_length(body_len_))) {}
    uint32_t body_len;
    uint32_t words;
    uint32_t tail;
    uint32_t padded_len;
};

ImageFields read_fields(const uint8_t *header, uint32_t body_len, uint32_t base_addr) {
    ImageFields fields;
    fields.body_len = body_len;
    fields.image_addr = load_u32(header + SH_INFO_HEADER + INFO_IMAGE_ADDR);
    fields.base_addr = base_addr;
    fields.counter_base = fields.image_addr - base_addr;
    fields.product_id = load_u16(header + SH_PRODUCT_ID);
    std::memcpy(fields.ephemeral_x.data(), header + SH_EPHEMERAL_X, fields.ephemeral_x.size());
    std::memcpy(fields.ephemeral_y.data(), header + SH_EPHEMERAL_Y, fields.ephemeral_y.size());
    fields.modulus_bits = detail::modulus_bits(header);
    fields.exponent = load_u32(header + SH_PUBKEY_E);
    sha256_digest(header + SH_PUBKEY, RSA_DEVICE_PUBKEY_BYTES, fields.record_digest.data());
    return fields;
}

// A base address above image_addr wraps the counter base around 2^32: the image is no image for
// a device with that base address (quorvex-batch refuses to make one).
void check_counter_base(VerifyReport &report, const ImageFields &fields) {
    std::string error;
    if (image_format::counter_base_of(fields.image_addr, fields.base_addr, error)) {
        add(report, CheckId::counter_base, Verdict::pass,
            "image_addr " + text::hex32(fields.image_addr) + " is at or above the base address " +
                text::hex32(fields.base_addr));
    } else {
        add(report, CheckId::counter_base, Verdict::fail, error);
    }
}

// The checks that need neither the firmware key nor the body.
void check_header(VerifyReport &report, const VerifyOptions &options, const uint8_t *header,
                  const ImageFields &fields) {
    const uint8_t *info = header + SH_INFO_HEADER;
    if (info[INFO_TAG_0] == INFO_TAG_0_VALUE && info[INFO_TAG_1] == INFO_TAG_1_VALUE) {
        add(report, CheckId::info_tag, Verdict::pass, "the information header starts with D G");
    } else {
        add(report, CheckId::info_tag, Verdict::fail,
            "the information header starts with 0x" + text::to_hex(info, 1) + " 0x" +
                text::to_hex(info + 1, 1) + ", not D G (0x44 0x47)");
    }
    check_marker(report, header);
    check_product_id(report, options, fields.product_id);
    check_counter_base(report, fields);

    if (detail::ephemeral_point_valid(header)) {
        add(report, CheckId::ephemeral_point, Verdict::pass, "R is a point on P-256");
    } else {
        add(report, CheckId::ephemeral_point, Verdict::fail, "R is not a valid point on P-256");
    }

    std::string record_problems;
    if (detail::record_consistent(header, record_problems)) {
        add(report, CheckId::key_record, Verdict::pass,
            "a 256-byte odd modulus (" + std::to_string(fields.modulus_bits) + " bits), exponent " +
                std::to_string(fields.exponent) + ", rr and n0_inv match n");
    } else {
        add(report, CheckId::key_record, Verdict::fail, record_problems);
    }
    check_key_identity(report, options, header, fields);

    const uint8_t *zeros = header + SH_ZERO;
    if (std::all_of(zeros, zeros + SH_ZERO_BYTES, [](uint8_t b) { return b == 0; })) {
        add(report, CheckId::zero_bytes, Verdict::pass,
            "bytes 120 to 127 of the secure header are zero");
    } else {
        add(report, CheckId::zero_bytes, Verdict::fail,
            "bytes 120 to 127 of the secure header are not all zero");
    }
}

// What the signed bytes past the body, made with the key, confirm of it.
KeyConfirmation tail_confirmation(uint32_t tail) {
    switch (tail) {
        case 1:
            return KeyConfirmation::one_in_256;
        case 2:
            return KeyConfirmation::one_in_65536;
        case 3:
            return KeyConfirmation::one_in_2_24;
        default:
            return KeyConfirmation::none;
    }
}

// How rarely a wrong key gets that many signed bytes right.
const char *chance_text(uint32_t tail) { return tail == 1 ? "256" : tail == 2 ? "65,536" : "2^24"; }

// The PRESENT key from the firmware key and R, and with it the last word's signed bytes past
// the body: the header bytes that complete the word, re-encrypted with the keystream word that
// covers them (they end up in tail_word[4 - tail .. 4)). Reports "decrypt"; false without a key.
bool derive_key(VerifyReport &report, const VerifyOptions &options, const uint8_t *header,
                const BodyLayout &layout, uint32_t counter_base, uint8_t present_key[16],
                uint8_t tail_word[kWordBytes]) {
    if (options.firmware_key == nullptr) {
        add(report, CheckId::decrypt, Verdict::skipped, "no --firmware_key given");
        return false;
    }
    if (ecies_shared_key(options.firmware_key, header + SH_EPHEMERAL_X, header + SH_EPHEMERAL_Y,
                         present_key) != 0) {
        add(report, CheckId::decrypt, Verdict::fail,
            "the firmware key and R give no shared point (the key is not a P-256 private "
            "scalar, or R is not on the curve)");
        return false;
    }
    // Until the plain firmware's digest says more (confirm_key), the key is confirmed only as
    // far as the signed bytes made with it go: a warning.
    const KeyConfirmation confirmation = tail_confirmation(layout.tail);
    report.key_confirmation = confirmation;
    const std::string head =
        std::string("body decrypted; firmware key ") + key_confirmation_text(confirmation) + ": ";
    if (layout.tail == 0) {
        add(report, CheckId::decrypt, Verdict::warn,
            head +
                "the body's length is a multiple of 4, so no byte of the signed data is made "
                "with the key, and a wrong key decrypts to garbage unnoticed "
                "(--firmware_sha256 confirms the key)");
        return true;
    }
    std::memcpy(tail_word + (kWordBytes - layout.tail), header + SH_INFO_HEADER, layout.tail);
    present128_ctr_xor(present_key, counter_base + (layout.words - 1) * kWordBytes, tail_word,
                       tail_word, 1);
    add(report, CheckId::decrypt, Verdict::warn,
        head + "the signed data holds " + bytes_text(layout.tail) +
            " made with the key, which a wrong key also gets right once in " +
            chance_text(layout.tail) +
            ", and then passes the signature and decrypts to garbage (--firmware_sha256 "
            "confirms the key)");
    return true;
}

// A matching digest of the plain firmware confirms the key it was decrypted with.
void confirm_key(VerifyReport &report) {
    if (!report.decrypted) return;
    bool digest_matches = false;
    for (const CheckResult &check : report.checks) {
        digest_matches = digest_matches ||
                         (check.id == CheckId::firmware_sha256 && check.result == Verdict::pass);
    }
    if (!digest_matches) return;
    report.key_confirmation = KeyConfirmation::firmware_sha256;
    for (CheckResult &check : report.checks) {
        if (check.id != CheckId::decrypt) continue;
        check.result = Verdict::pass;
        check.reason = std::string("body decrypted; firmware key ") +
                       key_confirmation_text(KeyConfirmation::firmware_sha256) +
                       ": the plain firmware has the pinned SHA-256";
    }
}

// Assembles the signed data in the buffer (ciphertext, its extension to padded_len, header
// bytes 0 to 647) and checks the signature over it.
void check_signature(VerifyReport &report, uint8_t *buffer, const uint8_t *header,
                     const BodyLayout &layout, const uint8_t *tail_bytes, bool have_key) {
    std::memset(buffer + layout.body_len, 0, layout.padded_len - layout.body_len);
    std::memcpy(buffer + layout.body_len, tail_bytes, layout.tail);
    std::memcpy(buffer + layout.padded_len, header, SH_SIGNED_BYTES);
    uint8_t digest[FIRMWARE_CIPHER_DIGEST_BYTES];
    sha256_digest(buffer, layout.padded_len + SH_SIGNED_BYTES, digest);

    const std::string signed_data = "RSA-PSS-SHA-256 over the " +
                                    bytes_text(layout.padded_len + SH_SIGNED_BYTES) +
                                    " of signed data";
    rsa_device_pubkey record;
    std::memcpy(&record, header + SH_PUBKEY, sizeof record);
    switch (rsa_verify_pss(&record, digest, header + SH_SIGNATURE)) {
        case RSA_PSS_VALID:
            add(report, CheckId::signature, Verdict::pass,
                signed_data + " verifies under the key record");
            return;
        case RSA_PSS_INVALID:
            add(report, CheckId::signature, Verdict::fail,
                signed_data + " does not verify under the key record" +
                    (have_key && layout.tail > 0 ? " (the image was changed, or the firmware key "
                                                   "or base address is not the "
                                                   "one it was made with)"
                                                 : ""));
            return;
        default:  // RSA_PSS_UNUSABLE_KEY
            add(report, CheckId::signature, Verdict::skipped,
                "the key record's n and e are no RSA-2048 public key to verify with");
            return;
    }
}

// "44 47 "DG"": the bytes in hex, and as text when every one is a printable letter.
std::string bytes_named(const uint8_t *bytes, size_t count) {
    std::string hex_text, text;
    bool printable = true;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) hex_text += ' ';
        hex_text += text::to_hex(bytes + i, 1);
        printable = printable && bytes[i] > 0x20 && bytes[i] < 0x7F;
        text += static_cast<char>(bytes[i]);
    }
    return printable ? hex_text + " \"" + text + "\"" : hex_text;
}

// How the body of another length with our signed data differs from ours. Between the two ends,
// the bytes up to the next word boundary are the information header's first bytes (the header
// is public, so they can be named); any after that have zero ciphertext.
std::string sibling_text(uint32_t body_len, uint32_t other, const uint8_t *info) {
    const uint32_t low = std::min(body_len, other);
    const uint32_t high = std::max(body_len, other);
    const uint32_t split = std::min(high, static_cast<uint32_t>(image_format::word_end(low)));
    std::string bytes;
    if (split > low) bytes = bytes_named(info, split - low);
    if (high > split) {
        if (!bytes.empty()) bytes += " and ";
        bytes += bytes_text(high - split) + " whose ciphertext is zero";
    }
    const std::string text = bytes_text(other) + " (this one ";
    if (other < body_len) {
        return text + "without its last " + bytes_text(high - low) + ": " + bytes + ")";
    }
    return text + "followed by " + bytes + ")";
}

// The signature binds the body length only to its last 16 bytes: another image whose body ends
// elsewhere there can sign the same bytes, verify, and decrypt to another firmware, and the
// device's loader cannot tell them apart either. That is a property of the format, so it warns
// rather than fails, unless a matching --firmware_sha256 pinned the plain firmware, length and
// all: then no other body can pass. Without the keystream, whether a cut body signs the same
// depends on plain bytes the checker cannot see; what the ciphertext alone decides is still
// reported.
void check_length_bound(VerifyReport &report, const signed_data_siblings &siblings,
                        const uint8_t *header, const BodyLayout &layout, bool digest_matches) {
    const uint8_t *info = header + SH_INFO_HEADER;
    if (siblings.same != 0) {
        std::string others;
        for (const uint64_t length :
             image_format::sibling_lengths(layout.body_len, siblings.same)) {
            if (!others.empty()) others += " or ";
            others += sibling_text(layout.body_len, static_cast<uint32_t>(length), info);
        }
        const std::string same = "an image whose body has " + others + " has the same signed data";
        if (digest_matches) {
            add(report, CheckId::length_bound, Verdict::pass,
                "the pinned firmware digest binds the length, which the signature does not: " +
                    same + ", but not the plain firmware's SHA-256");
            return;
        }
        std::string reason = "the signature does not bind the body length: " + same +
                             ", verifies too and decrypts to another firmware; only "
                             "--firmware_sha256 tells them apart";
        if (siblings.unknown != 0) {
            reason += " (bodies of " +
                      image_format::sibling_lengths_text(layout.body_len, siblings.unknown) +
                      " bytes may too: telling needs --firmware_key)";
        }
        add(report, CheckId::length_bound, Verdict::warn, reason);
    } else if (siblings.unknown != 0) {
        add(report, CheckId::length_bound, Verdict::skipped,
            "whether a body of " +
                image_format::sibling_lengths_text(layout.body_len, siblings.unknown) +
                " bytes would have the same signed data depends on the plain body's last bytes: "
                "telling needs --firmware_key");
    } else {
        add(report, CheckId::length_bound, Verdict::pass,
            "no other body length has the same signed data: the signature binds the length");
    }
}

// The firmware_sha256 check, for the report after length_bound, which depends on it.
CheckResult firmware_digest_check(const VerifyOptions &options, bool decrypted,
                                  const std::vector<uint8_t> &plain) {
    if (!options.firmware_sha256) {
        return {CheckId::firmware_sha256, Verdict::skipped, "no --firmware_sha256 given"};
    }
    if (!decrypted) {
        return {CheckId::firmware_sha256, Verdict::skipped,
                "the body was not decrypted, so there is no plain firmware to compare"};
    }
    uint8_t digest[FIRMWARE_CIPHER_DIGEST_BYTES];
    sha256_digest(plain.data(), static_cast<uint32_t>(plain.size()), digest);
    const std::string what =
        "the plain firmware (body and information header, " + bytes_text(plain.size()) + ")";
    if (std::equal(digest, digest + sizeof digest, options.firmware_sha256->begin())) {
        return {CheckId::firmware_sha256, Verdict::pass, what + " has the pinned SHA-256"};
    }
    return {CheckId::firmware_sha256, Verdict::fail,
            what + " does not have the pinned SHA-256 " +
                text::to_hex(options.firmware_sha256->data(), 32) +
                ": the image holds another firmware, or the firmware key or base address is "
                "not the one it was made with"};
}

}  // namespace

const char *key_confirmation_text(KeyConfirmation confirmation) {
    switch (confirmation) {
        case KeyConfirmation::none:
            return "not confirmed";
        case KeyConfirmation::one_in_256:
            return "confirmed to 1 in 256";
        case KeyConfirmation::one_in_65536:
            return "confirmed to 1 in 65,536";
        case KeyConfirmation::one_in_2_24:
            return "confirmed to 1 in 2^24";
        case KeyConfirmation::firmware_sha256:
            return "confirmed by --firmware_sha256";
    }
    return "not confirmed";
}

VerifyReport::Outcome VerifyReport::result() const {
    bool signature_verified = false;
    bool signer_pinned = false;
    bool warned = false;
    for (const CheckResult &check : checks) {
        if (check.result == Verdict::fail) return Outcome::fail;
        warned = warned || check.result == Verdict::warn;
        if (check.result != Verdict::pass) continue;
        signature_verified = signature_verified || check.id == CheckId::signature;
        signer_pinned =
            signer_pinned || check.id == CheckId::pubkey_hash || check.id == CheckId::signature_key;
    }
    if (!signature_verified) return Outcome::unverified;
    if (!signer_pinned && !any_signer) return Outcome::unpinned;
    if (!warned) return Outcome::pass;
    return strict ? Outcome::warned_under_strict : Outcome::pass_with_warnings;
}

VerifyReport verify_image(std::vector<uint8_t> &image, const VerifyOptions &options) {
    const size_t length = image.size();
    if (length <= SECURE_HEADER_BYTES || length > max_image_bytes) {
        VerifyReport report = refuse_length(length);
        report.any_signer = options.any_signer;
        report.strict = options.strict;
        return report;
    }

    VerifyReport report;
    report.any_signer = options.any_signer;
    report.strict = options.strict;
    const uint32_t body_len = static_cast<uint32_t>(length - SECURE_HEADER_BYTES);
    // Kept apart: the buffer's header region is overwritten while the signed data is assembled.
    uint8_t header[SECURE_HEADER_BYTES];
    std::memcpy(header, image.data() + body_len, SECURE_HEADER_BYTES);
    const ImageFields fields = read_fields(header, body_len, options.base_addr);
    report.fields = fields;
    add(report, CheckId::length, Verdict::pass,
        "a body of " + bytes_text(body_len) + ", then the 904-byte secure header");
    check_header(report, options, header, fields);

    BodyLayout layout(body_len);
    WipedArray<16> present_key;
    WipedArray<kWordBytes> tail;  // the signed bytes past the body, at its end
    const bool have_key = derive_key(report, options, header, layout, fields.counter_base,
                                     present_key.bytes, tail.bytes);
    if (layout.tail > 0 && !have_key) {
        add(report, CheckId::signature, Verdict::skipped,
            options.firmware_key == nullptr
                ? "the signed data holds " + bytes_text(layout.tail) +
                      " of the encrypted information header past the body of " +
                      bytes_text(body_len) + "; computing them needs --firmware_key"
                : std::string("without a shared point the signed bytes past the body are "
                              "unknown"));
    } else {
        check_signature(report, image.data(), header, layout,
                        tail.bytes + (kWordBytes - layout.tail), have_key);
    }

    WipedArray<kBlockBytes> keystream;  // over the last block of the signed data
    if (have_key) {
        present128_ctr_xor(present_key.bytes, fields.counter_base + layout.padded_len - kBlockBytes,
                           keystream.bytes, keystream.bytes, kBlockBytes / kWordBytes);
    }
    // Over the ciphertext, so before the body is decrypted in place; reported once the digest of
    // the plain firmware is known.
    const signed_data_siblings siblings = find_signed_data_siblings(
        layout.body_len, image.data() + layout.padded_len - kBlockBytes, header + SH_INFO_HEADER,
        have_key ? keystream.bytes : nullptr, have_key ? kBlockBytes : 0);

    if (have_key) {
        // The signed data assembled in the buffer completes the last word with its encrypted
        // header bytes, so the whole words decrypt in place to the body and those header bytes.
        uint8_t *buffer = image.data();
        present128_ctr_xor(present_key.bytes, fields.counter_base, buffer, buffer, layout.words);
        std::memcpy(buffer + body_len, header + SH_INFO_HEADER, INFO_HEADER_BYTES);
        image.resize(length - SECURE_IMAGE_GROWTH);
        report.decrypted = true;
    }
    CheckResult digest = firmware_digest_check(options, report.decrypted, image);
    check_length_bound(report, siblings, header, layout, digest.result == Verdict::pass);
    report.checks.push_back(std::move(digest));
    confirm_key(report);
    return report;
}

VerifyReport verify_image_bytes(const uint8_t *bytes, size_t length, const VerifyOptions &options) {
    std::vector<uint8_t> copy(bytes, bytes + length);
    VerifyReport report = verify_image(copy, options);
    bytes::wipe(copy);
    return report;
}

}  // namespace verifier
