// Run-time checks for the optional x86 instruction sets the fast paths use. Safe to call from
// any thread; the CPU is asked once.
#ifndef QUORVEX_CIPHER_CPU_FEATURES_H
#define QUORVEX_CIPHER_CPU_FEATURES_H

// True when this CPU (and the OS, for the YMM state) can run AVX2 code.
bool cpu_has_avx2();

// True when this CPU has the SHA extensions together with SSSE3 and SSE4.1.
bool cpu_has_sha_ni();

#endif
