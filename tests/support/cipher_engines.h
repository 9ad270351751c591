// The cipher library's two engines, for tests that run the same cases on each:
// INSTANTIATE_TEST_SUITE_P(Engines, Suite, quorvex_test::kBothEngines, quorvex_test::engine_name).
#ifndef QUORVEX_TESTS_SUPPORT_CIPHER_ENGINES_H
#define QUORVEX_TESTS_SUPPORT_CIPHER_ENGINES_H

#include <string>

#include <gtest/gtest.h>

#include "cipher/firmware_cipher.h"

namespace quorvex_test {

inline const auto kBothEngines =
    testing::Values(FIRMWARE_CIPHER_ENGINE_MBEDTLS, FIRMWARE_CIPHER_ENGINE_OPENSSL);

inline std::string engine_label(firmwareCipher_engine engine) {
    return engine == FIRMWARE_CIPHER_ENGINE_OPENSSL ? "openssl" : "mbedtls";
}

inline std::string engine_name(const testing::TestParamInfo<firmwareCipher_engine> &info) {
    return engine_label(info.param);
}

}  // namespace quorvex_test

#endif
