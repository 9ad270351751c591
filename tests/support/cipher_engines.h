// The cipher library's engines, for tests that run the same cases on each:
// INSTANTIATE_TEST_SUITE_P(Engines, Suite, quorvex_test::kBothEngines, quorvex_test::engine_name).
// kBothEngines are the two that sign; kPointEngines adds Nettle, which does the P-256 work only.
#ifndef QUORVEX_TESTS_SUPPORT_CIPHER_ENGINES_H
#define QUORVEX_TESTS_SUPPORT_CIPHER_ENGINES_H

#include <string>

#include <gtest/gtest.h>

#include "cipher/firmware_cipher.h"

namespace quorvex_test {

inline const auto kBothEngines =
    testing::Values(FIRMWARE_CIPHER_ENGINE_MBEDTLS, FIRMWARE_CIPHER_ENGINE_OPENSSL);
inline constexpr firmwareCipher_engine kPointEngineList[] = {
    FIRMWARE_CIPHER_ENGINE_MBEDTLS, FIRMWARE_CIPHER_ENGINE_OPENSSL, FIRMWARE_CIPHER_ENGINE_NETTLE};
inline const auto kPointEngines = testing::ValuesIn(kPointEngineList);

inline std::string engine_label(firmwareCipher_engine engine) {
    switch (engine) {
        case FIRMWARE_CIPHER_ENGINE_OPENSSL:
            return "openssl";
        case FIRMWARE_CIPHER_ENGINE_NETTLE:
            return "nettle";
        default:
            return "mbedtls";
    }
}

inline std::string engine_name(const testing::TestParamInfo<firmwareCipher_engine> &info) {
    return engine_label(info.param);
}

}  // namespace quorvex_test

#endif
