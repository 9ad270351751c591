// What quorvex-keys refuses, with which exit code, and what it leaves: bad keys (2), files that
// cannot be read or written (3), command lines (1). A refused run writes nothing, leaves its
// inputs as they were and no temporary behind, and no run shows a secret on the console.
#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keys_workspace.h"

namespace {

using keys_workspace::hex_of;
using keys_workspace::KeysWorkspace;
using tool_runner::Bytes;
using tool_runner::read_file;

// P-256's group order, little-endian: the first value that is no scalar.
Bytes group_order() {
    const Bytes big_endian = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                              0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
    return Bytes(big_endian.rbegin(), big_endian.rend());
}

class KeysRefusals : public testing::Test {
  protected:
    KeysRefusals() {
        tool_runner::fs::create_directories(work_.file("in"));
        work_.openssl(
            {"ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", in("p384.pem")});
        work_.openssl(
            {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", in("ec.pem")});
        work_.openssl({"genrsa", "-out", in("rsa.pem"), "2048"});
        tool_runner::write_file(in("zero.key"), Bytes(32, 0));
        tool_runner::write_file(in("order.key"), group_order());
        tool_runner::write_file(in("ones.key"), Bytes(32, 0xFF));
        tool_runner::write_file(in("short.key"), Bytes(31, 0x11));
        EXPECT_EQ(work_.keys({"import-ec", in("ec.pem"), "-o", in("good.key")}).exit_code, 0);
        tool_runner::fs::create_symlink(in("good.key"), in("link.key"));
        EXPECT_EQ(mkfifo(in("fifo").c_str(), 0600), 0);
        snapshot_ = snapshot();
    }

    std::string in(const std::string &name) const { return work_.file("in/" + name); }

    std::vector<std::pair<std::string, Bytes>> snapshot() const {
        std::vector<std::pair<std::string, Bytes>> files;
        for (const std::string &name : tool_runner::entries(work_.file("in")))
            if (name != "fifo") files.push_back({name, read_file(in(name))});
        return files;
    }

    // Nothing new, nothing changed, no temporary, in the input folder or the output folder.
    void expect_untouched() const {
        EXPECT_EQ(snapshot(), snapshot_);
        EXPECT_FALSE(tool_runner::fs::exists(work_.file("out")))
            << tool_runner::entries(work_.file("out")).size() << " files written";
    }

    KeysWorkspace work_{};
    std::vector<std::pair<std::string, Bytes>> snapshot_;
};

TEST_F(KeysRefusals, BadKeysAndFilesEndWithTheirCodeAndWriteNothing) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const std::string out = work_.file("out/x");
    const std::vector<Case> cases = {
        {{"import-ec", in("p384.pem"), "-o", out}, 2, "curve secp384r1, not on P-256"},
        {{"import-ec", in("rsa.pem"), "-o", out}, 2, "not an EC key"},
        {{"import-ec", in("good.key"), "-o", out}, 2, "not an unencrypted private key"},
        {{"public", in("zero.key")}, 2, "not a P-256 private scalar"},
        {{"public", in("order.key")}, 2, "not a P-256 private scalar"},
        {{"export-ec", in("ones.key"), "-o", out}, 2, "not a P-256 private scalar"},
        {{"public", in("short.key")}, 2, "has 31 bytes, not 32"},
        {{"record", in("ec.pem")}, 2, "not an RSA key"},
        {{"record", keys_workspace::kData + "/test_only_rsa3072.der", "-o", out},
         2,
         "only RSA-2048"},
        {{"record", keys_workspace::kData + "/test_only_rsa2048_encrypted.pem"},
         2,
         "not an unencrypted key"},
        {{"import-ec", in("ec.pem"), "-o", in("ec.pem")}, 3, "is the same file as"},
        {{"export-ec", in("good.key"), "-o", in("link.key")}, 3, "is the same file as"},
        {{"record", in("rsa.pem"), "-o", in("rsa.pem")}, 3, "is the same file as"},
        {{"signer", "-o", in("good.key")}, 3, "exists already"},
        {{"public", in("fifo")}, 3, "not a regular file"},
        {{"import-ec", in("fifo"), "-o", out}, 3, "not a regular file"},
        // A secret never goes through a FIFO to whoever reads it, nor to a terminal.
        {{"export-ec", in("good.key"), "-o", in("fifo")}, 3, "a secret goes only into a regular"},
        {{"import-ec", in("ec.pem"), "-o", "/dev/null"}, 3, "a secret goes only into a regular"},
        {{"record", in("missing.der")}, 3, "No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto result = work_.keys(c.args);
        EXPECT_EQ(result.exit_code, c.code) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        expect_untouched();
    }
}

// A full disk, as a file size limit shows it: the saver's write fails, the run ends with 3,
// and neither the new file nor its temporary is left; a replaced file keeps its old content.
TEST_F(KeysRefusals, AFullDiskLeavesNoFileAndNoTemporary) {
    tool_runner::ChildSetup limited;
    limited.file_size_limit = 16;
    limited.ignored_signals = {SIGXFSZ};  // the write then fails with EFBIG, as on a full disk
    tool_runner::fs::create_directories(work_.file("out"));
    tool_runner::write_text(work_.file("out/old.der"), "old");
    const std::vector<std::vector<std::string>> runs = {
        {"signer", "-o", work_.file("out/signer.der")},
        {"export-ec", in("good.key"), "-o", work_.file("out/old.der")},
        {"import-ec", in("ec.pem"), "-o", work_.file("out/ec.key")},
        {"record", in("rsa.pem"), "-o", work_.file("out/record.bin")},
        {"devices", "--count", "3", "-o", work_.file("out/fleet")},
    };
    for (const auto &args : runs) {
        SCOPED_TRACE(args[0]);
        const auto result = work_.keys(args, limited);
        EXPECT_EQ(result.exit_code, 3) << result.err;
        EXPECT_NE(result.err.find("failed to write file"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("File too large"), std::string::npos) << result.err;
        EXPECT_EQ(tool_runner::read_text(work_.file("out/old.der")), "old");
    }
    // Only the old file, and the fleet's folder, empty.
    EXPECT_EQ(tool_runner::entries(work_.file("out")),
              (std::vector<std::string>{"fleet", "old.der"}));
    EXPECT_TRUE(tool_runner::entries(work_.file("out/fleet")).empty());
}

TEST_F(KeysRefusals, NoSecretReachesTheConsole) {
    std::vector<tool_runner::RunResult> runs = {
        work_.keys({"devices", "--count", "3", "-o", work_.file("out/fleet")}),
        work_.keys({"import-ec", in("ec.pem"), "-o", work_.file("out/imported.key")}),
        work_.keys({"export-ec", in("good.key"), "-o", work_.file("out/exported.pem")}),
        work_.keys({"signer", "-o", work_.file("out/signer.der")}),
        work_.keys({"public", in("good.key")}),
        work_.keys({"export-ec", in("ones.key"), "-o", work_.file("out/refused.pem")}),
        work_.keys({"import-ec", in("p384.pem"), "-o", work_.file("out/refused.key")}),
        work_.keys({"manifest", work_.file("out/fleet"), "-o", work_.file("out/fleet.csv")}),
        work_.keys({"manifest", work_.file("in"), "-o", work_.file("out/refused.csv")}),
    };
    std::string console;
    for (const auto &run : runs) console += run.out + run.err;
    // The scalars in either byte order, and a stretch of the signing key's private part.
    std::vector<Bytes> secrets = {read_file(in("good.key")), Bytes(32, 0xFF)};
    for (int i = 1; i <= 3; ++i)
        secrets.push_back(
            read_file(work_.file("out/fleet/device-0000" + std::to_string(i) + ".key")));
    const Bytes signer = read_file(work_.file("out/signer.der"));
    secrets.push_back(Bytes(signer.end() - 64, signer.end()));
    for (const Bytes &secret : secrets) {
        EXPECT_EQ(console.find(hex_of(secret)), std::string::npos);
        EXPECT_EQ(console.find(hex_of(Bytes(secret.rbegin(), secret.rend()))), std::string::npos);
        EXPECT_EQ(console.find(std::string(secret.begin(), secret.end())), std::string::npos);
    }
}

TEST(KeysCommandLine, HelpOnStandardOutputAndRefusalsWithCodeOne) {
    KeysWorkspace work;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;  // a part of standard output ("" for none at all)
        std::string err;  // a part of standard error ("" for none at all)
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: quorvex-keys COMMAND", ""},
        {{"--version"}, 0, "quorvex-keys 1.", ""},
        {{}, 1, "", "a command is needed"},
        {{"frobnicate"}, 1, "", "unknown command \"frobnicate\""},
        // The command line's own text is escaped where a message repeats it.
        {{"x\x1b[31m\nE0101 forged"}, 1, "", "unknown command \"x\\x1b[31m\\x0aE0101 forged\""},
        {{"public", "k.bin", "--out\x1b[2J=x"}, 1, "", "undefined option: --out\\x1b[2J"},
        // A repeated option is a script's mistake, not a choice of the last one.
        {{"public", "k.bin", "--pem", "--pem"}, 1, "", "option given more than once: --pem"},
        {{"signer", "--help"}, 0, "usage: quorvex-keys signer [options]", ""},
        {{"record", "-h"}, 0, "usage: quorvex-keys record KEY|pkcs11:URI", ""},
        {{"devices", "--help"}, 0, "--count", ""},
        {{"public", "--help"}, 0, "--pem", ""},
        {{"import-ec", "--help"}, 0, "usage: quorvex-keys import-ec EC_KEY", ""},
        {{"export-ec", "--help"}, 0, "--pkcs8", ""},
        {{"signer"}, 1, "", "need option: --output"},
        {{"public"}, 1, "", "needs FIRMWARE_KEY"},
        {{"public", "a", "b"}, 1, "", "takes one FIRMWARE_KEY, not 2"},
        {{"signer", "-o", "k.der", "extra"}, 1, "", "takes no operand"},
        {{"record", keys_workspace::kSignKey, "--format", "pdf"}, 1, "", "--format"},
        {{"devices", "--count", "0", "-o", "fleet"}, 1, "", "--count"},
        {{"devices", "--count", "-1", "-o", "fleet"}, 1, "", "--count"},
        {{"manifest", "--help"}, 0, "usage: quorvex-keys manifest DIR", ""},
        {{"manifest", "-o", "m.csv"}, 1, "", "needs DIR"},
        {{"manifest", "fleet"}, 1, "", "need option: --output"},
        {{"devices", "--count", "2", "--prefix", ".hidden", "-o", "fleet"}, 1, "", "--prefix"},
        {{"devices", "--count", "2", "--prefix", "a/b", "-o", "fleet"}, 1, "", "--prefix"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back());
        const auto result = work.keys(c.args);
        EXPECT_EQ(result.exit_code, c.code) << result.err;
        if (c.out.empty())
            EXPECT_EQ(result.out, "");
        else
            EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        if (c.err.empty())
            EXPECT_EQ(result.err, "");
        else
            EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
    EXPECT_FALSE(tool_runner::fs::exists(work.file("fleet")));
    EXPECT_FALSE(tool_runner::fs::exists(work.file("k.der")));
}

}  // namespace
