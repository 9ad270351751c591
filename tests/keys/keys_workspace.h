// The keys tests' workspace, to run quorvex-keys and the tools beside it in, and the few helpers
// they share: openssl's view of a key, the digest a run printed after "hash:", file modes.
#ifndef QUORVEX_TESTS_KEYS_KEYS_WORKSPACE_H
#define QUORVEX_TESTS_KEYS_KEYS_WORKSPACE_H

#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <image/image_format.h>

#include "firmware_kit.h"
#include "hex_text.h"
#include "tool_runner.h"
#include "workspace.h"

namespace keys_workspace {

using tool_runner::Bytes;
using tool_runner::RunResult;

const std::string kKeys = QUORVEX_KEYS_BINARY;
const std::string kOpenssl = "/usr/bin/openssl";
const std::string kData = QUORVEX_TEST_DATA;
const std::string kSignKey = kData + "/test_only_rsa2048_pkcs1.der";

inline std::string hex_of(const Bytes &bytes) { return hex_text::to_hex(bytes); }

// The line after "hash:" in a run's standard output, or "" when there is none.
inline std::string printed_digest(const std::string &out) {
    const std::string marker = "hash:\n";
    const size_t at = out.find(marker);
    if (at == std::string::npos) return "";
    const size_t start = at + marker.size();
    return out.substr(start, out.find('\n', start) - start);
}

inline mode_t mode_of(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw std::runtime_error("no file " + path);
    return st.st_mode & 07777;
}

// The 520-byte device record inside a secure image.
inline Bytes record_in_image(const Bytes &image) {
    const size_t header = image.size() - SECURE_HEADER_BYTES + SH_PUBKEY;
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(header),
                 image.begin() + static_cast<std::ptrdiff_t>(header + RSA_DEVICE_PUBKEY_BYTES));
}

// A workspace holding fw.bin, with quorvex-keys, openssl and quorvex at hand.
class KeysWorkspace : public workspace::Workspace {
  public:
    KeysWorkspace() {
        write("fw.bin", firmware_kit::plain_firmware(firmware_kit::stepped_bytes(1024, 37, 5)));
    }

    using workspace::Workspace::run;
    RunResult run(const std::string &binary, const std::vector<std::string> &args,
                  const tool_runner::ChildSetup &setup) const {
        return run(binary, args, {}, setup);
    }
    RunResult keys(const std::vector<std::string> &args,
                   const tool_runner::ChildSetup &setup = {}) const {
        return run(kKeys, args, setup);
    }
    // openssl, which must succeed.
    RunResult openssl(const std::vector<std::string> &args) const {
        RunResult result = run(kOpenssl, args);
        if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
        return result;
    }
    // The SEC1 public point (04, X, Y) of an EC key file, in hexadecimal, as openssl reads it.
    std::string openssl_point(const std::string &key, const std::string &form = "PEM") const {
        openssl({"ec", "-in", key, "-inform", form, "-pubout", "-outform", "DER", "-out",
                 file("openssl_point.der")});
        const Bytes spki = read("openssl_point.der");
        return hex_of(Bytes(spki.end() - 65, spki.end()));
    }
    // A secure image of fw.bin for the firmware key, signed with the key (file or URI).
    RunResult package(const std::string &firmware_key, const std::string &signing_key,
                      const std::string &image) const {
        return run(QUORVEX_BINARY, {"-e", firmware_key, "-s", signing_key, "-p", kSignKey, "-f",
                                    file("fw.bin"), "-o", image, "-i", "7"});
    }
};

}  // namespace keys_workspace

#endif
