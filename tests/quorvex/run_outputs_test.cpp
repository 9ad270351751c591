// Successful packaging runs, end to end: the secure image a device would receive (decrypted
// with the firmware key and checked against the signer's key), the console lines, the saved
// random numbers and the output directories.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <cipher/firmware_cipher.h>

#include "ecies_reference.h"
#include "hex_text.h"
#include "packaging_inputs.h"

namespace {

using packaging_inputs::Bytes;
using packaging_inputs::PackagingWorkspace;

using hex_text::to_hex;

// What a device does with an image: decrypt with firmware key * R and check the signature over
// the ciphertext extended to a multiple of 16 and the header's first 648 bytes.
struct ImageCheck {
    Bytes body;  // the decrypted body
    bool signature_ok;
};

ImageCheck check_image(const Bytes &image, uint32_t body_length, uint32_t counter_base) {
    const uint8_t *sh = image.data() + body_length;
    const Bytes key = packaging_inputs::test_firmware_key();
    const uint8_t *rx = sh + SH_EPHEMERAL_X;
    const uint8_t *ry = sh + SH_EPHEMERAL_Y;

    // The last partial word also encrypted the information header's first bytes: rebuild those
    // ciphertext bytes (the keystream is its own inverse), then the zero tail up to 16.
    const uint32_t words_bytes = (body_length + 3) / 4 * 4;
    const uint32_t L = (body_length + 15) / 16 * 16;
    Bytes signed_data(image.begin(), image.begin() + body_length);
    if (words_bytes > body_length) {
        Bytes padded(words_bytes, 0);
        std::copy(sh, sh + (words_bytes - body_length), padded.begin() + body_length);
        const Bytes encrypted = quorvex_test::reference_decrypt(key.data(), rx, ry, counter_base,
                                                                padded.data(), words_bytes);
        signed_data.insert(signed_data.end(), encrypted.begin() + body_length, encrypted.end());
    }
    signed_data.resize(L, 0);
    signed_data.insert(signed_data.end(), sh, sh + SH_SIGNED_BYTES);

    ImageCheck result;
    result.body = quorvex_test::reference_decrypt(key.data(), rx, ry, counter_base,
                                                  signed_data.data(), body_length);
    result.signature_ok =
        quorvex_test::pss_verifies(sh + SH_PUBKEY_N, sh + SH_PUBKEY_E, signed_data.data(),
                                   signed_data.size(), sh + SH_SIGNATURE);
    return result;
}

TEST(PackagingRun, WritesAnImageTheDeviceAccepts) {
    PackagingWorkspace w(1024);
    const std::vector<std::string> before = tool_runner::entries(w.path());
    const tool_runner::RunResult result = w.run(PackagingWorkspace::args());
    ASSERT_TRUE(result.exited);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(tool_runner::read_log(w.path(), "ERROR").empty());

    std::vector<std::string> after = tool_runner::entries(w.path());
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    EXPECT_EQ(added, (std::vector<std::string>{"log_quorvex", "out.bin"}));

    const Bytes image = tool_runner::read_file(w.file("out.bin"));
    ASSERT_EQ(image.size(), 1024u + 48u + 856u);
    const uint8_t *sh = image.data() + 1024;
    EXPECT_EQ(Bytes(sh, sh + 48), packaging_inputs::info_header(0x01000000));
    EXPECT_EQ(Bytes(sh + 48, sh + 56), (Bytes{0xEF, 0xBE, 0xAD, 0xDE, 0x08, 0x00, 0x34, 0x12}));
    EXPECT_EQ(Bytes(sh + SH_ZERO, sh + SH_PUBKEY), Bytes(8, 0));
    EXPECT_EQ(Bytes(sh + SH_PUBKEY_E, sh + SH_PUBKEY_RR), (Bytes{1, 0, 1, 0}));

    // Console: the key's progress digits, then the library's public lines; the digest printed
    // is that of the key record in the image.
    uint8_t digest[32];
    ASSERT_EQ(mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), sh + SH_PUBKEY,
                         RSA_DEVICE_PUBKEY_BYTES, digest),
              0);
    const std::string head = "1\n2\n3\n4\n5\n6\nconst n: 0x";
    const std::string tail = "\nhash:\n" + to_hex(digest, sizeof digest) + "\n";
    ASSERT_EQ(result.out.size(), head.size() + 8 + tail.size()) << result.out;
    EXPECT_EQ(result.out.substr(0, head.size()), head);
    const std::string n0_inv = result.out.substr(head.size(), 8);
    EXPECT_EQ(n0_inv.find_first_not_of("0123456789abcdef"), std::string::npos) << n0_inv;
    EXPECT_EQ(result.out.substr(head.size() + 8), tail);

    const ImageCheck device = check_image(image, 1024, 0);
    EXPECT_EQ(device.body, packaging_inputs::body_bytes(1024));
    EXPECT_TRUE(device.signature_ok);
    // For a body that is a multiple of 16 the signed data is the image's own first bytes.
    EXPECT_TRUE(quorvex_test::pss_verifies(sh + SH_PUBKEY_N, sh + SH_PUBKEY_E, image.data(),
                                           1024 + SH_SIGNED_BYTES, sh + SH_SIGNATURE));

    // The packager's reasons are logged at INFO from its own module.
    const std::vector<std::string> info = packaging_inputs::logged(w.path(), "INFO");
    EXPECT_NE(std::find(info.begin(), info.end(), "quorvex.cpp] firmware_path: fw.bin"),
              info.end());
}

TEST(PackagingRun, CountsFromTheBaseAddress) {
    struct Case {
        uint32_t body_length;
        uint32_t image_addr;
        const char *base_addr;  // nullptr: the default 0x01000000
        uint32_t counter_base;
    } cases[] = {
        {64, 0x01000000, nullptr, 0},
        {64, 0x01000400, nullptr, 0x400},
        {64, 0x08001000, "0x08000000", 0x1000},
        {64, 0x00000100, "ffffff00", 0x200},  // image_addr below load_addr: wraps around
        {17, 0x01000010, nullptr, 0x10},      // the signed ciphertext runs 15 bytes past the body
        {1, 0x20000000, "20000000", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.body_length) + " bytes at " + std::to_string(c.image_addr));
        PackagingWorkspace w(c.body_length, c.image_addr);
        std::vector<std::string> extra;
        if (c.base_addr != nullptr) extra = {"--base_addr", c.base_addr};
        ASSERT_EQ(w.run(PackagingWorkspace::args(extra)).exit_code, 0);
        const Bytes image = tool_runner::read_file(w.file("out.bin"));
        ASSERT_EQ(image.size(), c.body_length + 904u);
        const ImageCheck device = check_image(image, c.body_length, c.counter_base);
        EXPECT_EQ(device.body, packaging_inputs::body_bytes(c.body_length));
        EXPECT_TRUE(device.signature_ok);
    }
}

// quorvex reads every base address as it always has (strtoul's rules: the same image, the same
// exit code), and says in a WARNING when it dropped text or found no digit, which the other tools
// refuse. A base above image_addr still wraps around, as quorvex defines it.
TEST(PackagingRun, ReadsBaseAddressesAsBeforeAndWarnsOfDroppedText) {
    struct Case {
        const char *base_addr;
        int exit_code;
        uint32_t counter_base;            // image_addr 0x01000000 less the value read
        std::vector<std::string> logged;  // WARNING and above
    } cases[] = {
        {"0x01000000", 0, 0, {}},
        {"01000000", 0, 0, {}},
        {"0x1O000000",
         0,
         0x00FFFFFF,
         {"quorvex.cpp] base address \"0x1O000000\" read as 0x00000001: \"O000000\" ignored"}},
        {"zz",
         0,
         0x01000000,
         {"quorvex.cpp] base address \"zz\" has no hexadecimal digit: read as 0x00000000"}},
        {"",
         0,
         0x01000000,
         {"quorvex.cpp] base address \"\" has no hexadecimal digit: read as 0x00000000"}},
        {"0x",
         0,
         0x01000000,
         {"quorvex.cpp] base address \"0x\" read as 0x00000000: \"x\" ignored"}},
        {"0x100000000",
         255,
         0,
         {"quorvex.cpp] invalid load_addr !0x100000000",
          "main.cpp] failed to parse base addr!0x100000000"}},
        {" 0x10", 0, 0x00FFFFF0, {}},
        {"0x10 ",
         0,
         0x00FFFFF0,
         {"quorvex.cpp] base address \"0x10 \" read as 0x00000010: \" \" ignored"}},
        {"+0x10", 0, 0x00FFFFF0, {}},
        {"-1", 0, 0x01000001, {}},
        {"0x01000001", 0, 0xFFFFFFFF, {}},  // above image_addr: wraps around
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("--base_addr \"") + c.base_addr + "\"");
        PackagingWorkspace w(32);
        ASSERT_EQ(w.run(PackagingWorkspace::args({"--base_addr", c.base_addr})).exit_code,
                  c.exit_code);
        EXPECT_EQ(packaging_inputs::logged(w.path(), "WARNING"), c.logged);
        if (c.exit_code != 0) continue;
        const ImageCheck device =
            check_image(tool_runner::read_file(w.file("out.bin")), 32, c.counter_base);
        EXPECT_EQ(device.body, packaging_inputs::body_bytes(32));
        EXPECT_TRUE(device.signature_ok);
    }
}

TEST(PackagingRun, SavedRandomNumbersRepeatTheImage) {
    PackagingWorkspace w;
    ASSERT_EQ(w.run(PackagingWorkspace::args({"--random_output", "rand.bin"})).exit_code, 0);
    struct stat st;
    ASSERT_EQ(stat(w.file("rand.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const Bytes first = tool_runner::read_file(w.file("out.bin"));

    // The same image again, also with ivnonce and hex, which change nothing.
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{"--rand_number", "rand.bin"},
          std::vector<std::string>{"--rand_number", "rand.bin", "--ivnonce", "7", "--hex", "1"}}) {
        ASSERT_EQ(w.run(PackagingWorkspace::args(extra)).exit_code, 0);
        const Bytes again = tool_runner::read_file(w.file("out.bin"));
        ASSERT_EQ(again.size(), first.size());
        const size_t signature = first.size() - SIGNATURE_BYTES;
        EXPECT_TRUE(std::equal(first.begin(), first.begin() + signature, again.begin()));
        EXPECT_NE(Bytes(first.begin() + signature, first.end()),
                  Bytes(again.begin() + signature, again.end()));
        EXPECT_TRUE(check_image(again, 256, 0).signature_ok);
    }
}

TEST(PackagingRun, CreatesMissingOutputDirectories) {
    struct Case {
        std::vector<std::string> extra;
        std::string image;
        std::vector<std::string> info;  // the run's own INFO lines
    } cases[] = {
        {{"--output", "deep/er/out.bin"},
         "deep/er/out.bin",
         {"main.cpp] output path not exist, creating path: deep/er"}},
        {{"--output", "bare.bin"}, "bare.bin", {}},
        {{"--random_output", "r/s/rand.bin"},
         "out.bin",
         {"main.cpp] random output path not exist, creating path: r/s"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        PackagingWorkspace w;
        std::vector<std::string> args = PackagingWorkspace::args(c.extra);
        ASSERT_EQ(w.run(args).exit_code, 0);
        EXPECT_EQ(tool_runner::read_file(w.file(c.image)).size(), 256u + 904u);
        std::vector<std::string> info = packaging_inputs::logged(w.path(), "INFO");
        info.erase(std::remove_if(info.begin(), info.end(),
                                  [](const std::string &l) { return l.rfind("main.cpp", 0) != 0; }),
                   info.end());
        EXPECT_EQ(info, c.info);
    }
}

TEST(PackagingRun, HandlesTheLargestBody) {
    PackagingWorkspace w(1048448);
    ASSERT_EQ(w.run(PackagingWorkspace::args()).exit_code, 0);
    const Bytes image = tool_runner::read_file(w.file("out.bin"));
    ASSERT_EQ(image.size(), 1048448u + 904u);
    EXPECT_TRUE(check_image(image, 1048448, 0).signature_ok);
}

}  // namespace
