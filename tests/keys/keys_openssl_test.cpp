// quorvex-keys against openssl: each form it writes openssl reads as the same key, each form
// openssl writes it reads as the same key, and the signing keys and records it makes are the
// ones quorvex and quorvex-verify work with.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keys_workspace.h"

namespace {

using keys_workspace::hex_of;
using keys_workspace::KeysWorkspace;
using keys_workspace::mode_of;
using keys_workspace::printed_digest;
using tool_runner::Bytes;
using tool_runner::read_file;
using tool_runner::read_text;

// A firmware key made by the tool itself.
std::string new_firmware_key(const KeysWorkspace &work) {
    EXPECT_EQ(work.keys({"devices", "--count", "1", "-o", work.file("one")}).exit_code, 0);
    return work.file("one/device-00001.key");
}

TEST(KeysAgainstOpenssl, ExportedEcKeysHoldThePointThatPublicPrints) {
    KeysWorkspace work;
    const std::string key = new_firmware_key(work);
    const auto shown = work.keys({"public", key});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    const std::string point = shown.out.substr(0, shown.out.size() - 1);
    ASSERT_EQ(point.size(), 130u);

    struct Form {
        std::string file;
        bool pkcs8;
        std::string openssl_form;
        std::string first_line;  // of a PEM file
    };
    const std::vector<Form> forms = {
        {"sec1.pem", false, "PEM", "-----BEGIN EC PRIVATE KEY-----"},
        {"sec1.der", false, "DER", ""},
        {"pkcs8.pem", true, "PEM", "-----BEGIN PRIVATE KEY-----"},
        {"pkcs8.DER", true, "DER", ""},
    };
    for (const Form &form : forms) {
        SCOPED_TRACE(form.file);
        std::vector<std::string> args = {"export-ec", key, "-o", work.file(form.file)};
        if (form.pkcs8) args.push_back("--pkcs8");
        const auto exported = work.keys(args);
        ASSERT_EQ(exported.exit_code, 0) << exported.err;
        EXPECT_EQ(mode_of(work.file(form.file)), 0600u);
        EXPECT_EQ(work.openssl_point(work.file(form.file), form.openssl_form), point);
        if (!form.first_line.empty()) {
            EXPECT_EQ(read_text(work.file(form.file)).rfind(form.first_line, 0), 0u);
        }
        // PKCS#8 is what openssl pkcs8 takes; SEC1 it refuses.
        const auto as_pkcs8 =
            work.run(keys_workspace::kOpenssl, {"pkcs8", "-nocrypt", "-inform", form.openssl_form,
                                                "-in", work.file(form.file), "-out", "/dev/null"});
        EXPECT_EQ(as_pkcs8.exit_code == 0, form.pkcs8);
        // And back: the very scalar.
        const auto imported =
            work.keys({"import-ec", work.file(form.file), "-o", work.file("back.key")});
        ASSERT_EQ(imported.exit_code, 0) << imported.err;
        EXPECT_EQ(read_file(work.file("back.key")), read_file(key));
    }
    // The SubjectPublicKeyInfo of --pem is the same point.
    const auto pem = work.keys({"public", key, "--pem"});
    ASSERT_EQ(pem.exit_code, 0);
    tool_runner::write_text(work.file("pub.pem"), pem.out);
    work.openssl({"pkey", "-pubin", "-in", work.file("pub.pem"), "-outform", "DER", "-out",
                  work.file("pub.der")});
    const Bytes spki = read_file(work.file("pub.der"));
    EXPECT_EQ(hex_of(Bytes(spki.end() - 65, spki.end())), point);
}

TEST(KeysAgainstOpenssl, ImportedOpensslKeysGiveAScalarWithTheirPoint) {
    KeysWorkspace work;
    work.openssl(
        {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", work.file("sec1.pem")});
    work.openssl(
        {"ec", "-in", work.file("sec1.pem"), "-outform", "DER", "-out", work.file("sec1.der")});
    work.openssl({"pkcs8", "-topk8", "-nocrypt", "-in", work.file("sec1.pem"), "-out",
                  work.file("pkcs8.pem")});
    work.openssl({"pkcs8", "-topk8", "-nocrypt", "-in", work.file("sec1.pem"), "-outform", "DER",
                  "-out", work.file("pkcs8.der")});
    const std::string point = work.openssl_point(work.file("sec1.pem"));

    Bytes first;
    for (const std::string name : {"sec1.pem", "sec1.der", "pkcs8.pem", "pkcs8.der"}) {
        SCOPED_TRACE(name);
        const std::string key = work.file(name + ".key");
        const auto imported = work.keys({"import-ec", work.file(name), "-o", key});
        ASSERT_EQ(imported.exit_code, 0) << imported.err;
        EXPECT_EQ(imported.out, "");
        EXPECT_EQ(mode_of(key), 0600u);
        const Bytes scalar = read_file(key);
        ASSERT_EQ(scalar.size(), 32u);
        if (first.empty()) first = scalar;
        EXPECT_EQ(scalar, first);
        EXPECT_EQ(work.keys({"public", key}).out, point + "\n");
    }
}

// Every point form openssl writes (-conv_form compressed, hybrid) is checked against the private
// value, as the uncompressed one is: another key's point, or the same X with the other Y, is
// refused, in SEC1 and PKCS#8, DER and PEM. A key without its point is read. A key whose curve is
// given by explicit parameters (-param_enc explicit) is refused with a message that says so.
TEST(KeysAgainstOpenssl, ImportChecksThePublicPointInEveryFormAndNamesExplicitCurves) {
    KeysWorkspace work;
    for (const char *name : {"a", "b"}) {
        work.openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                      work.file(std::string(name) + ".pem")});
    }
    // openssl's own forms of key a (and of b, whose points go into a's files).
    const auto convert = [&](const std::string &from, const std::string &to,
                             const std::vector<std::string> &options) {
        std::vector<std::string> args = {"ec", "-in", work.file(from), "-out", work.file(to)};
        args.insert(args.end(), options.begin(), options.end());
        work.openssl(args);
    };
    const auto pkcs8 = [&](const std::string &from, const std::string &to, const char *form) {
        work.openssl({"pkcs8", "-topk8", "-nocrypt", "-in", work.file(from), "-outform", form,
                      "-out", work.file(to)});
    };
    for (const char *name : {"a", "b"}) {
        const std::string key = std::string(name) + ".pem";
        convert(key, std::string(name) + "_plain.der", {"-outform", "DER"});
        convert(key, std::string(name) + "_compressed.der",
                {"-conv_form", "compressed", "-outform", "DER"});
        convert(key, std::string(name) + "_hybrid.der",
                {"-conv_form", "hybrid", "-outform", "DER"});
    }
    convert("a.pem", "a_compressed.pem", {"-conv_form", "compressed"});
    pkcs8("a_compressed.pem", "a_compressed_p8.pem", "PEM");
    pkcs8("a_compressed.pem", "a_compressed_p8.der", "DER");
    convert("a.pem", "a_no_point.der", {"-no_public", "-outform", "DER"});
    convert("a.pem", "a_explicit.pem", {"-param_enc", "explicit"});
    convert("a.pem", "a_explicit_compressed.der",
            {"-param_enc", "explicit", "-conv_form", "compressed", "-outform", "DER"});
    pkcs8("a_explicit.pem", "a_explicit_p8.der", "DER");
    work.openssl({"ecparam", "-name", "prime256v1", "-param_enc", "explicit", "-genkey", "-noout",
                  "-out", work.file("explicit_made.pem")});
    // The firmware key, as the README's openssl recipe takes it from the SEC1 DER form.
    const Bytes plain = read_file(work.file("a_plain.der"));
    const Bytes scalar(plain.rend() - 39, plain.rend() - 7);

    // a's file with its last point_bytes (the public point, last in the file) replaced, or with
    // the point's first byte changed; a PEM of it made without openssl, which would not keep it.
    const auto tampered = [&](const std::string &from, size_t point_bytes, const Bytes &point,
                              int flip_first, const std::string &to, bool pem) {
        Bytes der = read_file(work.file(from));
        if (!point.empty())
            std::copy(point.end() - point_bytes, point.end(), der.end() - point_bytes);
        der[der.size() - point_bytes] ^= static_cast<uint8_t>(flip_first);
        tool_runner::write_file(work.file(to + ".der"), der);
        if (!pem) return to + ".der";
        const auto base64 = work.openssl({"base64", "-in", work.file(to + ".der")});
        const char *label = from.find("p8") != std::string::npos ? "PRIVATE KEY" : "EC PRIVATE KEY";
        tool_runner::write_text(work.file(to + ".pem"), std::string("-----BEGIN ") + label +
                                                            "-----\n" + base64.out + "-----END " +
                                                            label + "-----\n");
        return to + ".pem";
    };
    const Bytes b_compressed = read_file(work.file("b_compressed.der"));
    const Bytes b_plain = read_file(work.file("b_plain.der"));
    const Bytes b_hybrid = read_file(work.file("b_hybrid.der"));
    const std::string not_its_point = "its public point does not belong to its private value";
    const std::string explicit_curve = "its curve is given by explicit parameters";
    struct Case {
        std::string what;
        std::string file;
        std::string refusal;  // empty: read
    };
    const std::vector<Case> cases = {
        {"compressed, SEC1 DER", "a_compressed.der", ""},
        {"compressed, SEC1 PEM", "a_compressed.pem", ""},
        {"compressed, PKCS#8 PEM", "a_compressed_p8.pem", ""},
        {"compressed, PKCS#8 DER", "a_compressed_p8.der", ""},
        {"hybrid, SEC1 DER", "a_hybrid.der", ""},
        {"no public point", "a_no_point.der", ""},
        {"compressed, another key's point",
         tampered("a_compressed.der", 33, b_compressed, 0, "a_b_compressed", false), not_its_point},
        {"compressed, the other Y", tampered("a_compressed.der", 33, {}, 1, "a_other_y", false),
         not_its_point},
        {"compressed, PKCS#8 PEM, another key's point",
         tampered("a_compressed_p8.der", 33, b_compressed, 0, "a_b_compressed_p8", true),
         not_its_point},
        {"compressed, SEC1 PEM, the other Y",
         tampered("a_compressed.der", 33, {}, 1, "a_other_y_pem", true), not_its_point},
        {"hybrid, another key's point",
         tampered("a_hybrid.der", 65, b_hybrid, 0, "a_b_hybrid", false), not_its_point},
        {"hybrid, the other Y's flag", tampered("a_hybrid.der", 65, {}, 1, "a_hybrid_flag", false),
         not_its_point},
        {"uncompressed, another key's point",
         tampered("a_plain.der", 65, b_plain, 0, "a_b_plain", false), not_its_point},
        {"explicit parameters, SEC1 PEM", "a_explicit.pem", explicit_curve},
        {"explicit parameters, compressed", "a_explicit_compressed.der", explicit_curve},
        {"explicit parameters, PKCS#8 DER", "a_explicit_p8.der", explicit_curve},
        {"explicit parameters, made so by ecparam", "explicit_made.pem", explicit_curve},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = work.file("out.key");
        tool_runner::fs::remove(out);
        const auto imported = work.keys({"import-ec", work.file(c.file), "-o", out});
        if (c.refusal.empty()) {
            ASSERT_EQ(imported.exit_code, 0) << imported.err;
            EXPECT_EQ(read_file(out), scalar);
        } else {
            EXPECT_EQ(imported.exit_code, 2) << imported.err;
            EXPECT_NE(imported.err.find(c.refusal), std::string::npos) << imported.err;
            EXPECT_FALSE(tool_runner::fs::exists(out));
        }
    }
}

TEST(KeysAgainstOpenssl, SignerKeysSignImagesThatVerify) {
    KeysWorkspace work;
    const std::string firmware_key = new_firmware_key(work);
    for (const std::string name : {"signer.der", "signer.pem"}) {
        SCOPED_TRACE(name);
        const std::string key = work.file(name);
        const auto made = work.keys({"signer", "-o", key});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        EXPECT_EQ(mode_of(key), 0600u);
        const std::string digest = printed_digest(made.out);
        ASSERT_EQ(digest.size(), 64u) << made.out;

        const std::string form = name == "signer.pem" ? "PEM" : "DER";
        const auto text = work.openssl({"pkey", "-inform", form, "-in", key, "-noout", "-text"});
        EXPECT_NE(text.out.find("Private-Key: (2048 bit"), std::string::npos);
        EXPECT_NE(text.out.find("publicExponent: 65537"), std::string::npos);
        work.openssl({"pkcs8", "-nocrypt", "-inform", form, "-in", key, "-out", "/dev/null"});

        // quorvex takes the file as written (the PEM with its trailing zero byte) and shows the
        // same pin; quorvex-verify accepts the image under the key and under the pin.
        const std::string image = work.file(name + ".img");
        const auto packaged = work.package(firmware_key, key, image);
        ASSERT_EQ(packaged.exit_code, 0) << packaged.err;
        EXPECT_EQ(printed_digest(packaged.out), digest);
        const auto verified = work.run(QUORVEX_VERIFY_BINARY,
                                       {"-m", image, "-s", key, "-e", firmware_key, "-k", digest});
        EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;

        // A second run never replaces the key.
        const Bytes before = read_file(key);
        const auto again = work.keys({"signer", "-o", key});
        EXPECT_EQ(again.exit_code, 3);
        EXPECT_NE(again.err.find("exists already"), std::string::npos);
        EXPECT_EQ(read_file(key), before);
    }
    EXPECT_NE(read_file(work.file("signer.der")), read_file(work.file("signer.pem")));
}

TEST(KeysAgainstOpenssl, RecordIsTheImagesRecordWithTheDigestQuorvexPrints) {
    KeysWorkspace work;
    const std::string firmware_key = new_firmware_key(work);
    const auto packaged = work.package(firmware_key, keys_workspace::kSignKey, work.file("img"));
    ASSERT_EQ(packaged.exit_code, 0) << packaged.err;
    const std::string digest = printed_digest(packaged.out);
    const Bytes record = keys_workspace::record_in_image(read_file(work.file("img")));

    // The same key as openssl writes it, private or public, with or without a trailing zero.
    for (const std::string key : {"test_only_rsa2048_pkcs1.der", "test_only_rsa2048_pkcs8.der",
                                  "test_only_rsa2048_pkcs8.pem", "test_only_rsa2048_pkcs1_nul.pem",
                                  "test_only_rsa2048_pub.pem"}) {
        SCOPED_TRACE(key);
        const std::string path = keys_workspace::kData + "/" + key;
        const auto pin = work.keys({"record", path});
        ASSERT_EQ(pin.exit_code, 0) << pin.err;
        EXPECT_EQ(pin.out, "hash:\n" + digest + "\n");

        const auto saved = work.keys({"record", path, "-o", work.file("record.bin")});
        ASSERT_EQ(saved.exit_code, 0) << saved.err;
        EXPECT_EQ(printed_digest(saved.out), digest);
        EXPECT_EQ(read_file(work.file("record.bin")), record);
        EXPECT_EQ(mode_of(work.file("record.bin")), 0644u);

        EXPECT_EQ(work.keys({"record", path, "--format", "hex"}).out, hex_of(record) + "\n");
        const auto raw = work.keys({"record", path, "--format", "bin"});
        EXPECT_EQ(Bytes(raw.out.begin(), raw.out.end()), record);
    }
}

// The C form compiled into a program that prints what it holds: the record, the digest and the
// lengths, the header included twice as a loader's headers may include it.
TEST(KeysAgainstOpenssl, CHeaderCompilesToTheRecordAndItsDigest) {
    KeysWorkspace work;
    const auto made = work.keys(
        {"record", keys_workspace::kSignKey, "--format", "c", "-o", work.file("signer_record.h")});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string digest = printed_digest(made.out);
    EXPECT_NE(read_text(work.file("signer_record.h")).find(digest), std::string::npos);
    tool_runner::write_text(work.file("print.c"),
                            "#include <stdio.h>\n#include \"signer_record.h\"\n"
                            "#include \"signer_record.h\"\n"
                            "int main(void) {\n"
                            "  _Static_assert(sizeof quorvex_signer_record == "
                            "QUORVEX_SIGNER_RECORD_LENGTH, \"length\");\n"
                            "  _Static_assert(sizeof quorvex_signer_record_sha256 == "
                            "QUORVEX_SIGNER_RECORD_SHA256_LENGTH, \"digest\");\n"
                            "  for (unsigned i = 0; i < QUORVEX_SIGNER_RECORD_LENGTH; ++i)"
                            " printf(\"%02x\", quorvex_signer_record[i]);\n"
                            "  printf(\"\\n\");\n"
                            "  for (unsigned i = 0; i < 32; ++i)"
                            " printf(\"%02x\", quorvex_signer_record_sha256[i]);\n"
                            "  printf(\"\\n\");\n  return 0;\n}\n");
    const auto compiled = work.run("/usr/bin/cc", {"-std=c11", "-Wall", "-Werror", "-o",
                                                   work.file("print"), work.file("print.c")});
    ASSERT_EQ(compiled.exit_code, 0) << compiled.err;
    const auto printed = work.run(work.file("print"), {});
    const auto hex = work.keys({"record", keys_workspace::kSignKey, "--format", "hex"});
    EXPECT_EQ(printed.out, hex.out + digest + "\n");
}

}  // namespace
