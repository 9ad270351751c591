// A SoftHSM2 token of a test's own: a private configuration and token directory in a temporary
// folder (SOFTHSM2_CONF points there), test-only keys imported with softhsm2-util, all removed
// with the folder. Header-only; runs the real tools through tool_runner.
#ifndef QUORVEX_TESTS_SOFTHSM_TOKEN_H
#define QUORVEX_TESTS_SOFTHSM_TOKEN_H

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tool_runner.h"

namespace softhsm_token {

const std::string kModule = "/usr/lib/softhsm/libsofthsm2.so";
const std::string kProxy = "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so";
const std::string kUtil = "/usr/bin/softhsm2-util";
const std::string kOpenssl = "/usr/bin/openssl";
const std::string kPkcs11Tool = "/usr/bin/pkcs11-tool";
const std::string kPin = "7391-test";
const std::string kSoPin = "8246-test-so";

class Token {
  public:
    explicit Token(const std::string &label = "quorvex-test") : label_(label) {
        const std::string tokens = dir_.file("tokens");
        tool_runner::fs::create_directories(tokens);
        tool_runner::write_text(conf(), "directories.tokendir = " + tokens +
                                            "\nobjectstore.backend = file\nlog.level = ERROR\n");
        util({"--init-token", "--free", "--label", label_, "--so-pin", kSoPin, "--pin", kPin});
    }

    // Imports a DER key from tests/data (any form openssl reads) as object label with id (hex):
    // a private and a public object, as softhsm2-util makes them.
    void import(const std::string &data_file, const std::string &object, const std::string &id) {
        const std::string pem = pkcs8(data_file, "PEM");
        util({"--import", pem, "--token", label_, "--label", object, "--id", id, "--pin", kPin});
        tool_runner::fs::remove(pem);
    }

    // Writes only the private key, which the token may use with the listed mechanisms alone
    // (pkcs11-tool's names, such as RSA-PKCS).
    void write_limited_key(const std::string &data_file, const std::string &object,
                           const std::string &id, const std::string &mechanisms) {
        const std::string der = pkcs8(data_file, "DER");
        tool_runner::RunOptions options;
        options.set_env = {env()};
        const auto result =
            tool_runner::run(kPkcs11Tool,
                             {"--module", kModule, "--token-label", label_, "--login", "--pin",
                              kPin, "--write-object", der, "--type", "privkey", "--label", object,
                              "--id", id, "--allowed-mechanisms", mechanisms},
                             options);
        tool_runner::fs::remove(der);
        if (result.exit_code != 0) throw std::runtime_error("pkcs11-tool: " + result.err);
    }

    std::string conf() const { return dir_.file("softhsm2.conf"); }
    const std::string &label() const { return label_; }
    // The environment a tool run needs to find this token.
    std::pair<std::string, std::string> env() const { return {"SOFTHSM2_CONF", conf()}; }
    std::string file(const std::string &name) const { return dir_.file(name); }

  private:
    std::string pkcs8(const std::string &data_file, const std::string &form) const {
        const std::string out = dir_.file("key.p8");
        const auto converted =
            tool_runner::run(kOpenssl, {"pkcs8", "-topk8", "-nocrypt", "-inform", "DER", "-in",
                                        std::string(QUORVEX_TEST_DATA) + "/" + data_file,
                                        "-outform", form, "-out", out});
        if (converted.exit_code != 0) throw std::runtime_error("openssl: " + converted.err);
        return out;
    }

    void util(const std::vector<std::string> &args) const {
        tool_runner::RunOptions options;
        options.set_env = {env()};
        const auto result = tool_runner::run(kUtil, args, options);
        if (result.exit_code != 0)
            throw std::runtime_error("softhsm2-util failed: " + result.out + result.err);
    }

    tool_runner::TempDir dir_;
    std::string label_;
};

}  // namespace softhsm_token

#endif
