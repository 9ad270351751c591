// The network-HSM stand-in for tests anywhere: SoftHSM2 behind a PKCS#11 module that adds a
// latency per signature, failed, dropped and wrong signatures, and a device that goes away, as
// its environment asks (the settings and the counts are described in tests/token/hsm_standin.cpp).
// Set the QUORVEX_HSM_* variables in a tool run's environment, or with setenv before a module is
// loaded in the test's own process: they are read at C_Initialize.
#ifndef QUORVEX_TESTS_HSM_STANDIN_H
#define QUORVEX_TESTS_HSM_STANDIN_H

#include <link.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "save_interposer.h"
#include "tool_runner.h"

namespace hsm_standin {

// The module's path, for a URI's module-path.
const std::string kModule = QUORVEX_HSM_STANDIN;

// The URI of the private key object on the token labelled token_label, through the stand-in,
// with the PIN read from pin_file.
inline std::string key_uri(const std::string &token_label, const std::string &object,
                           const std::string &pin_file) {
    return "pkcs11:token=" + token_label + ";object=" + object +
           ";type=private?module-path=" + kModule + "&pin-source=file:" + pin_file;
}

// The counts QUORVEX_HSM_COUNT_FILE holds, by name ("signs", "max_signs_in_flight", ...): those of
// the last C_Initialize in the last process that had the file. Empty when there is no file.
inline std::map<std::string, unsigned long> read_counts(const std::string &count_file) {
    std::map<std::string, unsigned long> counts;
    std::ifstream in(count_file);
    std::string name;
    unsigned long value = 0;
    while (in >> name >> value) counts[name] = value;
    return counts;
}

// A tool built without the sanitizers (pkcs11-tool, p11-kit's) loads the stand-in of a
// sanitizer build only with the sanitizer's runtime loaded before everything else: options get
// the runtime this test process has (g++'s shared one), and nothing in a build without it. The
// tool's own leaks are not the test's to find.
inline void preload_sanitizer(tool_runner::RunOptions &options) {
    std::string runtime;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *found) {
            if (info->dlpi_name == nullptr ||
                std::strstr(info->dlpi_name, "/libasan.so") == nullptr)
                return 0;
            *static_cast<std::string *>(found) = info->dlpi_name;
            return 1;
        },
        &runtime);
    if (!runtime.empty()) save_interposer::preload(options, runtime, ":detect_leaks=0");
}

}  // namespace hsm_standin

#endif
