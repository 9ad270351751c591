// The words of the library under an engine for the calling thread's last failure, kept where it
// failed, so that a message can name the library's own reason after the engine's status.
#include <cstdio>
#include <cstring>

#include <mbedtls/error.h>

#include "cipher/engine.h"
#include "p256_internal.h"

namespace {

thread_local char t_reason[256];

}  // namespace

void note_library_reason(const char *text) {
    std::snprintf(t_reason, sizeof t_reason, "%s", text != nullptr ? text : "");
}

void note_mbedtls_reason(int code) { mbedtls_strerror(code, t_reason, sizeof t_reason); }

extern "C" size_t firmwareCipher_library_reason(char *text, size_t size) {
    if (text == nullptr || size == 0) return 0;
    std::snprintf(text, size, "%s", t_reason);
    return std::strlen(text);
}
