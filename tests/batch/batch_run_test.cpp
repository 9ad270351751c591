// quorvex-batch end to end: a fleet of generated device key pairs, every image decrypted by the
// test-side decryptor with its own device's scalar and no other, and verified.
#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <verifier/image_check.h>

#include "fleet.h"

namespace {

using fleet::Bytes;
using fleet::Fleet;

// The secure header of an image, which ends it.
const uint8_t *secure_header(const Bytes &image) {
    return image.data() + image.size() - SECURE_HEADER_BYTES;
}

Bytes decrypt(const Bytes &image, const Bytes &scalar, size_t body_length) {
    const uint8_t *sh = secure_header(image);
    return quorvex_test::reference_decrypt(scalar.data(), sh + SH_EPHEMERAL_X, sh + SH_EPHEMERAL_Y,
                                           0, image.data(), body_length);
}

// The verifier's whole check list with the device's key, the plain firmware's digest and the
// record digest the report gives as the pin.
bool verifies(const Fleet &fleet, const Bytes &image, const fleet::Device &device,
              const std::string &record_sha256) {
    verifier::VerifyOptions options;
    options.firmware_key = device.scalar.data();
    options.product_id = fleet::kProductId;
    std::array<uint8_t, 32> pin{}, firmware{};
    const Bytes record = hex_text::from_hex(record_sha256);
    if (record.size() != 32) return false;
    std::copy(record.begin(), record.end(), pin.begin());
    std::copy(fleet.firmware_sha256.begin(), fleet.firmware_sha256.end(), firmware.begin());
    options.pubkey_hash = pin;
    options.firmware_sha256 = firmware;
    return verifier::verify_image_bytes(image.data(), image.size(), options).passed();
}

bool odd(size_t i) { return i % 2 == 1; }
bool all(size_t) { return true; }

TEST(BatchRun, EveryImageDecryptsWithItsOwnDeviceKeyOnly) {
    Fleet fleet(200);
    fleet.manifest("manifest.csv", odd);  // half by public point, half by key file
    const auto result = fleet.run({"-j", "4"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("200/200 done, 0 failed"), std::string::npos) << result.err;
    // The key record's values once, not once more for each of the four workers' contexts.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), ':'), 2) << result.out;
    EXPECT_EQ(result.out.rfind("const n: 0x", 0), 0u) << result.out;

    const std::vector<fleet::Line> lines = fleet.report();
    ASSERT_EQ(lines.size(), fleet.devices.size());
    std::map<std::string, fleet::Line> by_device;
    for (const fleet::Line &line : lines) {
        EXPECT_EQ(line.status, "ok") << line.device << ": " << line.error;
        EXPECT_TRUE(by_device.emplace(line.device, line).second) << line.device << " twice";
    }
    for (size_t i = 0; i < fleet.devices.size(); ++i) {
        const fleet::Device &device = fleet.devices[i];
        SCOPED_TRACE(device.name);
        const fleet::Line &line = by_device.at(device.name);
        const Bytes image = tool_runner::read_file(fleet.file("out/" + device.name + ".bin"));
        ASSERT_EQ(image.size(), fleet.plain.size() + SECURE_HEADER_BYTES);
        EXPECT_EQ(line.bytes, image.size());
        EXPECT_EQ(line.sha256, fleet::to_hex(fleet::sha256(image).data(), 32));
        EXPECT_EQ(decrypt(image, device.scalar, fleet.plain.size()), fleet.plain);
        const fleet::Device &other = fleet.devices[(i + 1) % fleet.devices.size()];
        EXPECT_NE(decrypt(image, other.scalar, fleet.plain.size()), fleet.plain);
        EXPECT_TRUE(verifies(fleet, image, device, line.record_sha256));
    }
    // No device's private scalar reaches the console, the log or the report, in either byte order.
    const std::string seen = result.out + result.err + tool_runner::read_log(fleet.path(), "INFO") +
                             tool_runner::read_text(fleet.file("out/report.jsonl"));
    for (size_t i = 1; i < fleet.devices.size(); i += 2) {
        const Bytes &scalar = fleet.devices[i].scalar;
        const Bytes reversed(scalar.rbegin(), scalar.rend());
        EXPECT_EQ(seen.find(fleet::to_hex(scalar.data(), 32)), std::string::npos);
        EXPECT_EQ(seen.find(fleet::to_hex(reversed.data(), 32)), std::string::npos);
    }
    // The verifier's own command line on a sample, as a release engineer would run it.
    for (size_t i = 0; i < fleet.devices.size(); i += 50) {
        const fleet::Device &device = fleet.devices[i];
        const auto verified =
            tool_runner::run(QUORVEX_VERIFY_BINARY,
                             {"-m", "out/" + device.name + ".bin", "-e", device.key_file, "-s",
                              fleet::kSignKey, "-i", std::to_string(fleet::kProductId), "-d",
                              fleet::to_hex(fleet.firmware_sha256.data(), 32)},
                             fleet.options());
        EXPECT_EQ(verified.exit_code, 0) << device.name << "\n" << verified.out << verified.err;
    }
}

// As many workers as --jobs allows, each with an image's temporary open while more images wait
// for their flush: every save finds room, none fails for want of a temporary.
TEST(BatchRun, TheMostWorkersAllowedAllSave) {
    Fleet fleet(1, 64);
    std::string text = "device,public_key\n";
    for (int i = 0; i < 400; ++i)
        text += "dev-" + std::to_string(i) + "," + fleet.devices[0].public_hex + "\n";
    tool_runner::write_text(fleet.file("manifest.csv"), text);
    const auto result = fleet.run({"-j", "128"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("400/400 done, 0 failed"), std::string::npos) << result.err;
    for (const std::string &name : tool_runner::entries(fleet.file("out")))
        EXPECT_TRUE(name[0] != '.' || name == ".quorvex-batch.lock") << name;
}

// The same device by key file and by public point: the images differ only where the random
// numbers enter (the ciphertext, R and the PSS signature), and both decrypt to the firmware.
TEST(BatchRun, KeyFileAndPublicPointRowsDifferOnlyInTheirRandomParts) {
    Fleet fleet(3);
    fleet.manifest("by_point.csv");
    fleet.manifest("by_file.csv", all);
    ASSERT_EQ(fleet.run({"-o", "a", "-j", "1"}, "by_point.csv").exit_code, 0);
    ASSERT_EQ(fleet.run({"-o", "b", "-j", "1"}, "by_file.csv").exit_code, 0);
    for (const fleet::Device &device : fleet.devices) {
        SCOPED_TRACE(device.name);
        const Bytes a = tool_runner::read_file(fleet.file("a/" + device.name + ".bin"));
        const Bytes b = tool_runner::read_file(fleet.file("b/" + device.name + ".bin"));
        ASSERT_EQ(a.size(), b.size());
        EXPECT_NE(a, b);
        EXPECT_EQ(decrypt(a, device.scalar, fleet.plain.size()), fleet.plain);
        EXPECT_EQ(decrypt(b, device.scalar, fleet.plain.size()), fleet.plain);
        const uint8_t *ha = secure_header(a);
        const uint8_t *hb = secure_header(b);
        EXPECT_TRUE(std::equal(ha, ha + SH_EPHEMERAL_X, hb));
        EXPECT_FALSE(std::equal(ha + SH_EPHEMERAL_X, ha + SH_ZERO, hb + SH_EPHEMERAL_X));
        EXPECT_TRUE(std::equal(ha + SH_ZERO, ha + SH_SIGNATURE, hb + SH_ZERO));
    }
    EXPECT_EQ(tool_runner::read_text(fleet.file("a/report.jsonl")).find("error"),
              std::string::npos);
}

// A 17-byte body leaves the signature unbound to the length (a 20-byte body signs the same): a
// batch says so once per image in its INFO log, never on the console.
TEST(BatchRun, TheLengthWarningGoesToTheInfoLog) {
    Fleet fleet(2, 17);
    fleet.manifest("manifest.csv");
    const auto result = fleet.run({"-j", "1"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string warning = "the signature does not bind the body length of 17 bytes";
    const std::string info = tool_runner::read_log(fleet.path(), "INFO");
    size_t count = 0;
    for (size_t at = info.find(warning); at != std::string::npos; at = info.find(warning, at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << info;
    EXPECT_EQ(result.err.find(warning), std::string::npos) << result.err;
}

}  // namespace
