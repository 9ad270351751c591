// The loader on the tools' own images: every image quorvex and quorvex-batch make is accepted
// and decrypts to its firmware, read whole or in pieces; every change to one is refused, each
// with the status of what it breaks.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <image/image_format.h>

#include "firmware_kit.h"
#include "fleet.h"
#include "hex_text.h"
#include "loader_runs.h"
#include "verify_runs.h"

namespace {

using loader_runs::Bytes;
using loader_runs::Device;

// The digest of tests/data/test_only_rsa2048_pkcs1.der's key record: the "hash:" line quorvex
// prints for it (the README's demo), pinned here as a device pins it, not read from a run.
const char kTestKeyPin[] = "4037a3343178862febd2e24fe612abe391699e64cc92c8f952c94c3a5a457a85";

std::array<uint8_t, 32> digest_of(const uint8_t *data, size_t length) {
    std::array<uint8_t, 32> digest{};
    mbedtls_sha256_ret(data, length, digest.data(), 0);
    return digest;
}

std::array<uint8_t, 32> test_key_pin() {
    const Bytes pin = hex_text::from_hex(kTestKeyPin);
    std::array<uint8_t, 32> out{};
    std::copy(pin.begin(), pin.end(), out.begin());
    return out;
}

Device device_of(const verify_runs::VerifyWorkspace &space) {
    Device device;
    device.key = space.key();
    device.pin = test_key_pin();
    return device;
}

// An image quorvex made, its body and the device it is for.
struct Made {
    Bytes image, body;
    Device device;
};

Made make_image(size_t body_len, uint32_t image_addr = DEFAULT_LOAD_ADDR, uint32_t seed = 1) {
    verify_runs::VerifyWorkspace space(seed);
    const Bytes plain = firmware_kit::seeded_firmware(body_len, image_addr, seed + 100);
    const std::string digest = space.package(plain, "fw.sec");
    EXPECT_EQ(digest, kTestKeyPin);
    return {tool_runner::read_file(space.file("fw.sec")), Bytes(plain.begin(), plain.end() - 48),
            device_of(space)};
}

// Every body length class (mod 4 and mod 16) and a few KiB, whole and in pieces that split
// words and blocks; the counter base moved off zero for some; what the loader reports.
TEST(LoaderImages, QuorvexImagesDecryptToTheirFirmware) {
    const struct {
        size_t body_len;
        uint32_t image_addr;
    } cases[] = {{1, DEFAULT_LOAD_ADDR},          {2, DEFAULT_LOAD_ADDR + 4},
                 {3, DEFAULT_LOAD_ADDR + 0x1001}, {4, DEFAULT_LOAD_ADDR},
                 {15, DEFAULT_LOAD_ADDR},         {16, DEFAULT_LOAD_ADDR + 0x20000},
                 {17, DEFAULT_LOAD_ADDR},         {1001, 0xFFFFF000u},
                 {4096, DEFAULT_LOAD_ADDR},       {4099, DEFAULT_LOAD_ADDR + 3}};
    for (const auto &c : cases) {
        const Made made = make_image(c.body_len, c.image_addr, static_cast<uint32_t>(c.body_len));
        for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{64}, size_t{1000}}) {
            const loader_runs::Run run = loader_runs::load(made.image, made.device, piece);
            ASSERT_EQ(run.status, LOADER_OK) << c.body_len << " in pieces of " << piece;
            EXPECT_EQ(run.plain, made.body) << c.body_len << " in pieces of " << piece;
            EXPECT_EQ(run.info.body_len, c.body_len);
            EXPECT_EQ(run.info.image_addr, c.image_addr);
            EXPECT_EQ(run.info.counter_base, c.image_addr - DEFAULT_LOAD_ADDR);
            EXPECT_EQ(run.info.key_bytes_signed, (4 - c.body_len % 4) % 4);
        }
    }
}

// quorvex-batch's images, for devices named by their public point and by their key file.
TEST(LoaderImages, BatchImagesOfBothRowFormsDecrypt) {
    fleet::Fleet fleet(4, 1001);
    fleet.manifest("manifest.csv", [](size_t i) { return i % 2 == 1; });
    const tool_runner::RunResult run = fleet.run({});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<fleet::Line> lines = fleet.report();
    ASSERT_EQ(lines.size(), fleet.devices.size());
    for (const fleet::Line &line : lines) {
        ASSERT_EQ(line.status, "ok") << line.device << " " << line.error;
        const auto device =
            std::find_if(fleet.devices.begin(), fleet.devices.end(),
                         [&](const fleet::Device &d) { return d.name == line.device; });
        ASSERT_NE(device, fleet.devices.end());
        Device loader_device;
        loader_device.key = device->scalar;
        loader_device.pin = test_key_pin();
        loader_device.product_id = fleet::kProductId;
        const loader_runs::Run loaded =
            loader_runs::load(fleet.read(line.image), loader_device, 100);
        ASSERT_EQ(loaded.status, LOADER_OK) << line.device;
        EXPECT_EQ(loaded.plain, fleet.plain) << line.device;
        // Another device's key: the three signed header bytes tell.
        loader_device.key = fleet.devices[(device - fleet.devices.begin() + 1) % 4].scalar;
        EXPECT_EQ(loader_runs::load(fleet.read(line.image), loader_device).status,
                  LOADER_ERR_SIGNATURE);
    }
}

struct Region {
    size_t from, to;  // secure header offsets, to exclusive
    loader_status status;
};

// Every byte of the image changed in turn, with the slot exactly the body: the status of the
// field it lands in. Two bodies: 17 bytes (three encrypted header bytes signed) and 32 (none).
TEST(LoaderImages, EveryChangedByteIsRefusedForItsField) {
    const Region regions[] = {
        {0, 2, LOADER_ERR_INFO_TAG},           {2, 12, LOADER_ERR_SIGNATURE},
        {12, 16, LOADER_ERR_PLACEMENT},  // image_addr
        {16, 48, LOADER_ERR_SIGNATURE},        {48, 54, LOADER_ERR_MARKER},
        {54, 56, LOADER_ERR_PRODUCT},          {56, 120, LOADER_ERR_POINT_OFF_CURVE},
        {120, 128, LOADER_ERR_ZERO_BYTES},     {128, 648, LOADER_ERR_PIN},
        {648, 904, LOADER_ERR_SIGNATURE_FORM},
    };
    for (size_t body_len : {size_t{17}, size_t{32}}) {
        Made made = make_image(body_len);
        made.device.slot_bytes = static_cast<uint32_t>(body_len);
        ASSERT_EQ(loader_runs::load(made.image, made.device).status, LOADER_OK);
        Bytes changed = made.image;
        for (size_t offset = 0; offset < changed.size(); ++offset) {
            loader_status expected = LOADER_ERR_SIGNATURE;  // the body
            for (const Region &r : regions) {
                if (offset >= body_len + r.from && offset < body_len + r.to) expected = r.status;
            }
            for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
                changed[offset] ^= flip;
                EXPECT_EQ(loader_runs::load(changed, made.device).status, expected)
                    << "body " << body_len << ", offset " << offset << ", flip " << int{flip};
                changed[offset] = made.image[offset];
            }
        }
    }
}

// Cut at either end, or lengthened: a header out of place, a body of another length.
TEST(LoaderImages, TruncatedAndLengthenedImagesAreRefused) {
    const Made made = make_image(33);
    for (size_t length = 1; length < made.image.size(); ++length) {
        const Bytes front(made.image.begin(), made.image.begin() + length);
        EXPECT_NE(loader_runs::load(front, made.device).status, LOADER_OK) << length;
        const Bytes back(made.image.end() - length, made.image.end());
        const loader_status expected =
            length <= SECURE_HEADER_BYTES ? LOADER_ERR_LENGTH : LOADER_ERR_SIGNATURE;
        EXPECT_EQ(loader_runs::load(back, made.device).status, expected) << length;
    }
    Bytes longer = made.image;
    longer.insert(longer.begin() + 33, uint8_t{0});
    EXPECT_EQ(loader_runs::load(longer, made.device).status, LOADER_ERR_SIGNATURE);
    // The longest body the format has, and one byte more, before the same header.
    for (const size_t body : {size_t{LOADER_MAX_BODY_BYTES}, size_t{LOADER_MAX_BODY_BYTES} + 1}) {
        Bytes huge(body, 0);
        huge.insert(huge.end(), made.image.end() - SECURE_HEADER_BYTES, made.image.end());
        Device device = made.device;
        device.slot_bytes = 0;  // the length is checked before the place
        EXPECT_EQ(loader_runs::load(huge, device).status,
                  body > LOADER_MAX_BODY_BYTES ? LOADER_ERR_LENGTH : LOADER_ERR_PLACEMENT)
            << body;
    }
}

// What the device holds, wrong: the key, the pin, the product, the slot.
TEST(LoaderImages, TheDevicesOwnValuesDecide) {
    const Made made = make_image(17, DEFAULT_LOAD_ADDR + 0x100);
    struct Case {
        const char *name;
        void (*change)(Device &);
        loader_status expected;
    };
    const Case cases[] = {
        {"another key", [](Device &d) { d.key = verify_runs::firmware_key(99); },
         LOADER_ERR_SIGNATURE},
        {"key 0", [](Device &d) { d.key.assign(32, 0); }, LOADER_ERR_FIRMWARE_KEY},
        {"key 2^256 - 1", [](Device &d) { d.key.assign(32, 0xFF); }, LOADER_ERR_FIRMWARE_KEY},
        {"another pin", [](Device &d) { d.pin[31] ^= 1; }, LOADER_ERR_PIN},
        {"another product", [](Device &d) { d.product_id = 4661; }, LOADER_ERR_PRODUCT},
        {"another base address", [](Device &d) { d.base_addr += 4; }, LOADER_ERR_SIGNATURE},
        {"a base above the image", [](Device &d) { d.base_addr += 0x104; }, LOADER_ERR_PLACEMENT},
        {"a slot one byte short", [](Device &d) { d.slot_bytes = 0x100 + 16; },
         LOADER_ERR_PLACEMENT},
        {"a slot that just fits", [](Device &d) { d.slot_bytes = 0x100 + 17; }, LOADER_OK},
    };
    for (const Case &c : cases) {
        Device device = made.device;
        c.change(device);
        EXPECT_EQ(loader_runs::load(made.image, device).status, c.expected) << c.name;
    }
    // A body of whole words signs no header byte: a wrong key is not seen, and decrypts to
    // garbage. The loader says so in key_bytes_signed.
    const Made whole = make_image(32);
    Device wrong = whole.device;
    wrong.key = verify_runs::firmware_key(99);
    const loader_runs::Run run = loader_runs::load(whole.image, wrong);
    EXPECT_EQ(run.status, LOADER_OK);
    EXPECT_EQ(run.info.key_bytes_signed, 0u);
    EXPECT_NE(run.plain, whole.body);
}

void set_coordinate(Bytes &image, size_t body_len, size_t field, const Bytes &value) {
    std::copy(value.begin(), value.end(), image.begin() + static_cast<long>(body_len + field));
}

// R replaced: by the point at infinity, by points off the curve, by -R (on the curve, the same
// shared x, so only the signature can tell).
TEST(LoaderImages, EphemeralPointsOffTheCurveAreRefused) {
    const Made made = make_image(21);
    const size_t body = 21;
    const Bytes p = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                     0xFF, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                     0,    0,    1,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF};
    Bytes y(made.image.begin() + body + SH_EPHEMERAL_Y,
            made.image.begin() + body + SH_EPHEMERAL_Y + 32);
    Bytes minus_y(32);
    uint32_t borrow = 0;
    for (size_t i = 0; i < 32; ++i) {  // p - y
        const int d = p[i] - y[i] - static_cast<int>(borrow);
        minus_y[i] = static_cast<uint8_t>(d);
        borrow = d < 0;
    }
    struct Case {
        const char *name;
        Bytes x, y;
        loader_status expected;
    };
    const Bytes x(made.image.begin() + body + SH_EPHEMERAL_X,
                  made.image.begin() + body + SH_EPHEMERAL_X + 32);
    const Case cases[] = {
        {"(0, 0)", Bytes(32, 0), Bytes(32, 0), LOADER_ERR_POINT_INFINITY},
        {"(0, y)", Bytes(32, 0), y, LOADER_ERR_POINT_OFF_CURVE},
        {"(x, 0)", x, Bytes(32, 0), LOADER_ERR_POINT_OFF_CURVE},
        {"(p, y)", p, y, LOADER_ERR_POINT_OFF_CURVE},
        {"(x, p)", x, p, LOADER_ERR_POINT_OFF_CURVE},
        {"all ones", Bytes(32, 0xFF), Bytes(32, 0xFF), LOADER_ERR_POINT_OFF_CURVE},
        {"-R", x, minus_y, LOADER_ERR_SIGNATURE},
    };
    for (const Case &c : cases) {
        Bytes image = made.image;
        set_coordinate(image, body, SH_EPHEMERAL_X, c.x);
        set_coordinate(image, body, SH_EPHEMERAL_Y, c.y);
        EXPECT_EQ(loader_runs::load(image, made.device).status, c.expected) << c.name;
    }
}

// The record edited and pinned again, as a signer that made a broken record would have it
// pinned: the loader's own checks of the record's values refuse it, each with its status.
TEST(LoaderImages, RecordEditsAreRefusedEvenWhenPinned) {
    const Made made = make_image(19);
    const size_t record = 19 + SH_PUBKEY;
    struct Case {
        const char *name;
        size_t offset;  // in the record
        uint8_t flip;
        loader_status expected;
    };
    const Case cases[] = {
        {"n even", 0, 0x01, LOADER_ERR_RECORD_MODULUS},
        {"n of 2047 bits", 255, 0x80, LOADER_ERR_RECORD_MODULUS},
        {"n changed inside", 100, 0x10, LOADER_ERR_RECORD_RR},  // rr no longer matches it
        {"e even", 256, 0x01, LOADER_ERR_RECORD_EXPONENT},
        {"e of four bytes", 259, 0x01, LOADER_ERR_RECORD_EXPONENT},
        {"e = 65539", 256, 0x02, LOADER_ERR_SIGNATURE_FORM},
        {"rr low bit", 260, 0x01, LOADER_ERR_RECORD_RR},
        {"rr top bit", 515, 0x80, LOADER_ERR_RECORD_RR},
        {"n0_inv", 516, 0x02, LOADER_ERR_RECORD_N0_INV},
    };
    for (const Case &c : cases) {
        Bytes image = made.image;
        image[record + c.offset] ^= c.flip;
        Device device = made.device;
        EXPECT_EQ(loader_runs::load(image, device).status, LOADER_ERR_PIN) << c.name;
        device.pin = digest_of(image.data() + record, LOADER_RECORD_BYTES);
        EXPECT_EQ(loader_runs::load(image, device).status, c.expected) << c.name;
    }
}

// The calls in their order only; a refusal ends the image; the context holds no secret after
// the last byte, after a refusal or after loader_load.
TEST(LoaderImages, CallsInOrderAndNothingLeftBehind) {
    const Made made = make_image(40);
    const Device device = made.device;
    const loader_config config = device.config();
    const uint8_t *header = made.image.data() + 40;
    loader_image_info info{};
    Bytes out(40);
    loader_context ctx;
    const auto all_zero_but_stage = [&ctx] {
        const auto *bytes = reinterpret_cast<const uint8_t *>(&ctx);
        return std::all_of(bytes + 4, bytes + sizeof ctx, [](uint8_t b) { return b == 0; });
    };

    // Decrypting before the signature is checked, absorbing past the body, verifying early.
    ASSERT_EQ(loader_begin(&ctx, &config, 944, header, &info), LOADER_OK);
    EXPECT_EQ(loader_decrypt(&ctx, made.image.data(), out.data(), 4), LOADER_ERR_SEQUENCE);
    EXPECT_TRUE(all_zero_but_stage());
    EXPECT_EQ(loader_absorb(&ctx, made.image.data(), 4), LOADER_ERR_SEQUENCE);
    ASSERT_EQ(loader_begin(&ctx, &config, 944, header, &info), LOADER_OK);
    EXPECT_EQ(loader_absorb(&ctx, made.image.data(), 41), LOADER_ERR_BODY_LENGTH);
    ASSERT_EQ(loader_begin(&ctx, &config, 944, header, &info), LOADER_OK);
    ASSERT_EQ(loader_absorb(&ctx, made.image.data(), 39), LOADER_OK);
    EXPECT_EQ(loader_verify(&ctx), LOADER_ERR_BODY_LENGTH);
    EXPECT_TRUE(all_zero_but_stage());

    // The whole sequence, then past the end.
    ASSERT_EQ(loader_begin(&ctx, &config, 944, header, &info), LOADER_OK);
    ASSERT_EQ(loader_absorb(&ctx, made.image.data(), 0), LOADER_OK);
    ASSERT_EQ(loader_absorb(&ctx, made.image.data(), 40), LOADER_OK);
    ASSERT_EQ(loader_verify(&ctx), LOADER_OK);
    EXPECT_EQ(loader_verify(&ctx), LOADER_ERR_SEQUENCE);
    ASSERT_EQ(loader_begin(&ctx, &config, 944, header, &info), LOADER_OK);
    ASSERT_EQ(loader_absorb(&ctx, made.image.data(), 40), LOADER_OK);
    ASSERT_EQ(loader_verify(&ctx), LOADER_OK);
    EXPECT_EQ(loader_decrypt(&ctx, made.image.data(), out.data(), 41), LOADER_ERR_BODY_LENGTH);
    ASSERT_EQ(loader_begin(&ctx, &config, 944, header, &info), LOADER_OK);
    ASSERT_EQ(loader_absorb(&ctx, made.image.data(), 40), LOADER_OK);
    ASSERT_EQ(loader_verify(&ctx), LOADER_OK);
    ASSERT_EQ(loader_decrypt(&ctx, made.image.data(), out.data(), 40), LOADER_OK);
    EXPECT_EQ(out, made.body);
    EXPECT_TRUE(all_zero_but_stage());  // the round keys and keystream gone with the last byte
    EXPECT_EQ(loader_decrypt(&ctx, made.image.data(), out.data(), 1), LOADER_ERR_SEQUENCE);

    // No pointer where one is needed.
    loader_config no_key = config;
    no_key.firmware_key = nullptr;
    EXPECT_EQ(loader_begin(nullptr, &config, 944, header, &info), LOADER_ERR_ARGUMENT);
    EXPECT_EQ(loader_begin(&ctx, &no_key, 944, header, &info), LOADER_ERR_ARGUMENT);
    EXPECT_EQ(loader_begin(&ctx, &config, 944, header, nullptr), LOADER_ERR_ARGUMENT);
    ASSERT_EQ(loader_begin(&ctx, &config, 944, header, &info), LOADER_OK);
    EXPECT_EQ(loader_absorb(&ctx, nullptr, 1), LOADER_ERR_ARGUMENT);

    Bytes plain(40);
    ASSERT_EQ(loader_load(&ctx, &config, made.image.data(), 944, plain.data(), &info), LOADER_OK);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&ctx);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof ctx, [](uint8_t b) { return b == 0; }));
    // In place.
    Bytes image = made.image;
    ASSERT_EQ(loader_load(&ctx, &config, image.data(), 944, image.data(), &info), LOADER_OK);
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 40), made.body);
}

}  // namespace
