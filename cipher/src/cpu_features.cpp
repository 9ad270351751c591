#include "cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)

bool cpu_has_avx2() {
    __builtin_cpu_init();  // may run before the constructor that normally does it
    return __builtin_cpu_supports("avx2") != 0;
}

bool cpu_has_sha_ni() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sha") != 0 && __builtin_cpu_supports("sse4.1") != 0 &&
           __builtin_cpu_supports("ssse3") != 0;
}

#else

bool cpu_has_avx2() { return false; }
bool cpu_has_sha_ni() { return false; }

#endif
