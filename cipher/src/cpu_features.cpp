#include "cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>

bool cpu_has_avx2() {
    __builtin_cpu_init();  // may run before the constructor that normally does it
    return __builtin_cpu_supports("avx2") != 0;
}

bool cpu_has_sha_ni() {
    __builtin_cpu_init();
    // clang 14 knows no "sha" feature name: read CPUID leaf 7 (EBX bit 29) directly.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool sha = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_SHA) != 0;
    return sha && __builtin_cpu_supports("sse4.1") != 0 && __builtin_cpu_supports("ssse3") != 0;
}

#else

bool cpu_has_avx2() { return false; }
bool cpu_has_sha_ni() { return false; }

#endif
