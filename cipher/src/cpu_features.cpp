#include "cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>

namespace {

struct Features {
    bool avx2;
    bool sha_ni;
};

Features detect() {
    __builtin_cpu_init();  // may run before the constructor that normally does it
    // clang 14 knows no "sha" feature name: read CPUID leaf 7 (EBX bit 29) directly.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool sha = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_SHA) != 0;
    return {__builtin_cpu_supports("avx2") != 0,
            sha && __builtin_cpu_supports("sse4.1") != 0 && __builtin_cpu_supports("ssse3") != 0};
}

// Asked once per process: __builtin_cpu_init writes libgcc's shared CPU model, so only one
// thread may run it; a function-local static makes the others wait for that one.
const Features &features() {
    static const Features found = detect();
    return found;
}

}  // namespace

bool cpu_has_avx2() { return features().avx2; }

bool cpu_has_sha_ni() { return features().sha_ni; }

#else

bool cpu_has_avx2() { return false; }
bool cpu_has_sha_ni() { return false; }

#endif
