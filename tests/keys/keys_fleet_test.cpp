// quorvex-keys devices makes a fleet that quorvex-batch packages as it is: every key a valid
// scalar of its own, every manifest row that key's point, every image decrypting under its own
// key and under no other.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cipher/building_blocks.h>

#include "keys_workspace.h"

namespace {

using keys_workspace::hex_of;
using keys_workspace::KeysWorkspace;
using keys_workspace::mode_of;
using tool_runner::Bytes;
using tool_runner::read_file;

constexpr int kDevices = 1000;

std::string point_of(const Bytes &scalar) {
    uint8_t x[32];
    uint8_t y[32];
    if (p256_public_point(scalar.data(), x, y) != FIRMWARE_CIPHER_OK) return "";
    return "04" + hex_of(Bytes(std::rbegin(x), std::rend(x))) +
           hex_of(Bytes(std::rbegin(y), std::rend(y)));
}

TEST(KeysFleet, ThousandDevicesEachDecryptWithTheirOwnKey) {
    KeysWorkspace work;
    const std::string fleet = work.file("fleet");
    const auto made = work.keys(
        {"devices", "--count", std::to_string(kDevices), "--prefix", "unit", "-o", fleet});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(mode_of(fleet), 0700u);

    std::istringstream manifest(tool_runner::read_text(fleet + "/manifest.csv"));
    std::string line;
    ASSERT_TRUE(std::getline(manifest, line));
    EXPECT_EQ(line, "device,public_key");
    std::set<Bytes> distinct;
    int rows = 0;
    while (std::getline(manifest, line)) {
        ++rows;
        char name[24];
        std::snprintf(name, sizeof name, "unit-%05d", rows);
        SCOPED_TRACE(name);
        const std::string key_file = fleet + "/" + name + ".key";
        ASSERT_EQ(mode_of(key_file), 0600u);
        const Bytes scalar = read_file(key_file);
        ASSERT_EQ(scalar.size(), 32u);
        ASSERT_EQ(p256_check_scalar(scalar.data()), FIRMWARE_CIPHER_OK);
        distinct.insert(scalar);
        ASSERT_EQ(line, std::string(name) + "," + point_of(scalar));
    }
    EXPECT_EQ(rows, kDevices);
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kDevices));

    const auto batch = work.run(QUORVEX_BATCH_BINARY,
                                {"-m", fleet + "/manifest.csv", "-f", work.file("fw.bin"), "-s",
                                 keys_workspace::kSignKey, "-o", work.file("images"), "-i", "7"});
    ASSERT_EQ(batch.exit_code, 0) << batch.err;

    // Decrypted, the image must be the plain firmware byte for byte (--firmware_sha256).
    const Bytes plain = read_file(work.file("fw.bin"));
    Bytes plain_sha256(32);
    sha256_digest(plain.data(), static_cast<uint32_t>(plain.size()), plain_sha256.data());
    auto verify = [&](const std::string &image_device, const std::string &key_device) {
        return work
            .run(
                QUORVEX_VERIFY_BINARY,
                {"-m", work.file("images/" + image_device + ".bin"), "-s", keys_workspace::kSignKey,
                 "-e", fleet + "/" + key_device + ".key", "-d", hex_of(plain_sha256)})
            .exit_code;
    };
    for (const std::string device :
         {"unit-00001", "unit-00002", "unit-00417", "unit-00999", "unit-01000"})
        EXPECT_EQ(verify(device, device), 0) << device;
    // Another device's key does not open the image.
    EXPECT_EQ(verify("unit-00417", "unit-00418"), 2);
}

TEST(KeysFleet, AFleetFolderIsNeverWrittenOver) {
    KeysWorkspace work;
    const std::string fleet = work.file("fleet");
    ASSERT_EQ(work.keys({"devices", "--count", "2", "-o", fleet}).exit_code, 0);
    const Bytes key = read_file(fleet + "/device-00002.key");
    const std::string manifest = tool_runner::read_text(fleet + "/manifest.csv");

    // A larger run into the same folder would replace device 2's key: refused before any write.
    const auto again = work.keys({"devices", "--count", "3", "-o", fleet});
    EXPECT_EQ(again.exit_code, 3);
    EXPECT_NE(again.err.find("exists already"), std::string::npos);
    EXPECT_EQ(read_file(fleet + "/device-00002.key"), key);
    EXPECT_EQ(tool_runner::read_text(fleet + "/manifest.csv"), manifest);
    EXPECT_EQ(tool_runner::entries(fleet),
              (std::vector<std::string>{"device-00001.key", "device-00002.key", "manifest.csv"}));
}

}  // namespace
