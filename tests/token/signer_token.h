// The fixture of the token tests: a SoftHSM2 token of the test's own that holds the test-only
// RSA-2048 key as the object "signer", with SOFTHSM2_CONF naming it while each test runs.
#ifndef QUORVEX_TESTS_TOKEN_SIGNER_TOKEN_H
#define QUORVEX_TESTS_TOKEN_SIGNER_TOKEN_H

#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "softhsm_token.h"

class SignerToken : public testing::Test {
  protected:
    explicit SignerToken(std::string id = "01") : id_(std::move(id)) {}
    void SetUp() override {
        token_.import("test_only_rsa2048_pkcs1.der", "signer", id_);
        setenv("SOFTHSM2_CONF", token_.conf().c_str(), 1);
    }
    void TearDown() override { unsetenv("SOFTHSM2_CONF"); }

    std::string id_;  // the key's CKA_ID, in hex
    softhsm_token::Token token_;
};

#endif
