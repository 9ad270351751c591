// quorvex-keys devices makes a fleet that quorvex-batch packages as it is: every key a valid
// scalar of its own, every manifest row that key's point, every image decrypting under its own
// key and under no other. quorvex-keys manifest writes the same rows for keys that exist.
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

// Past 99,999 the names take a sixth digit, every name of the run the same width; the longest
// name must still be a device name. Shown by the refusals, which come before any key is made.
TEST(KeysFleet, CountsPast99999WidenEveryName) {
    KeysWorkspace work;
    const std::string fleet = work.file("fleet");
    const std::string prefix(57, 'p');  // PREFIX-NNNNNN is then 64 characters, the most
    struct Case {
        std::string count;
        std::string prefix;
        std::string present;  // a key file already there ("": none)
        int code;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"100000", prefix, prefix + "-000001.key", 3, prefix + "-000001.key\" exists already"},
        {"100000", prefix, prefix + "-100000.key", 3, prefix + "-100000.key\" exists already"},
        {"99999", prefix + "q", prefix + "q-00001.key", 3, "q-00001.key\" exists already"},
        {"100000", prefix + "q", "", 1, "is 65 characters long, more than 64"},
        {"2147483647", std::string(54, 'p'), "", 1, "is 65 characters long, more than 64"},
        {"2147483648", "device", "", 1, "--count"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count + " " + c.present);
        tool_runner::fs::remove_all(fleet);
        if (!c.present.empty()) tool_runner::write_text(fleet + "/" + c.present, "taken");
        const auto result = work.keys({"devices", "-n", c.count, "-p", c.prefix, "-o", fleet});
        EXPECT_EQ(result.exit_code, c.code) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        if (!c.present.empty()) {
            EXPECT_EQ(tool_runner::entries(fleet), std::vector<std::string>{c.present});
        }
    }
}

// Keys of any origin, read back into the manifest that devices would have written: the same
// bytes for devices' own keys, openssl's point for a key imported from openssl.
TEST(KeysFleet, ManifestOfExistingKeysHasDevicesRows) {
    KeysWorkspace work;
    const std::string fleet = work.file("fleet");
    ASSERT_EQ(work.keys({"devices", "--count", "12", "--prefix", "unit", "-o", fleet}).exit_code,
              0);
    const std::string made = tool_runner::read_text(fleet + "/manifest.csv");
    const auto again = work.keys({"manifest", fleet, "-o", work.file("again.csv")});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "12 devices in " + work.file("again.csv") + "\n");
    EXPECT_EQ(tool_runner::read_text(work.file("again.csv")), made);
    EXPECT_EQ(mode_of(work.file("again.csv")), 0644u);

    // Names sort in byte order; other files are not keys; the manifest is written again.
    work.openssl(
        {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", work.file("ec.pem")});
    ASSERT_EQ(
        work.keys({"import-ec", work.file("ec.pem"), "-o", fleet + "/Gateway_2.key"}).exit_code, 0);
    work.write_text("fleet/notes.txt", "not a key");
    const auto with_import = work.keys({"manifest", fleet, "-o", work.file("again.csv")});
    ASSERT_EQ(with_import.exit_code, 0) << with_import.err;
    const std::string header = "device,public_key\n";
    EXPECT_EQ(tool_runner::read_text(work.file("again.csv")),
              header + "Gateway_2," + work.openssl_point(work.file("ec.pem")) + "\n" +
                  made.substr(header.size()));
}

// Nothing is written until every key file is a firmware key that can name a device, and the
// refusal names the file.
TEST(KeysFleet, ManifestRefusesABadKeyByName) {
    struct Case {
        std::string name;  // the one bad entry beside two good keys ("": none)
        Bytes content;
        int code;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"device-00002x.key", Bytes(31, 1), 2, "device-00002x.key\" has 31 bytes, not 32"},
        {"device-00003.key", Bytes(32, 0), 2, "device-00003.key\" is not a P-256 private scalar"},
        {"bad name.key", Bytes(32, 1), 2, "bad name.key\" does not name a device: has ' '"},
        {".hidden.key", Bytes(32, 1), 2, ".hidden.key\" does not name a device"},
        {"folder.key/inside", Bytes(32, 1), 3, "folder.key\": not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KeysWorkspace work;
        const std::string fleet = work.file("fleet");
        ASSERT_EQ(work.keys({"devices", "--count", "2", "-o", fleet}).exit_code, 0);
        work.write("fleet/" + c.name, c.content);
        const auto result = work.keys({"manifest", fleet, "-o", work.file("m.csv")});
        EXPECT_EQ(result.exit_code, c.code) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(tool_runner::fs::exists(work.file("m.csv")));
    }
    // The folder itself, and an output that would destroy a key.
    KeysWorkspace work;
    const std::string fleet = work.file("fleet");
    ASSERT_EQ(work.keys({"devices", "--count", "2", "-o", fleet}).exit_code, 0);
    const Bytes key = read_file(fleet + "/device-00001.key");
    tool_runner::fs::create_directories(work.file("empty"));
    tool_runner::fs::create_symlink(fleet + "/device-00001.key", work.file("link.csv"));
    const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
        {{work.file("empty"), "-o", work.file("m.csv")}, "holds no firmware key (NAME.key)"},
        {{work.file("missing"), "-o", work.file("m.csv")}, "No such file or directory"},
        {{fleet, "-o", fleet + "/device-00001.key"}, "is the same file as"},
        {{fleet, "-o", work.file("link.csv")}, "is the same file as"},
    };
    for (const auto &[args, says] : refusals) {
        SCOPED_TRACE(args[0] + " -o " + args[2]);
        std::vector<std::string> command = {"manifest"};
        command.insert(command.end(), args.begin(), args.end());
        const auto result = work.keys(command);
        EXPECT_EQ(result.exit_code, 3) << result.err;
        EXPECT_NE(result.err.find(says), std::string::npos) << result.err;
    }
    EXPECT_FALSE(tool_runner::fs::exists(work.file("m.csv")));
    EXPECT_EQ(read_file(fleet + "/device-00001.key"), key);
}

}  // namespace
