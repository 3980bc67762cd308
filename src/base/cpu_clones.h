#pragma once
// QUILLET_CLONES marks a hot loop built twice, for AVX2 and for any x86-64,
// the loader picking the one the processor runs. The pick is made by a
// resolver that runs before any constructor, before a sanitizer's run-time
// is ready, so sanitizer builds set QUILLET_PLAIN_CLONES (the CMake option of
// that name) and get the plain build only.

#if defined(QUILLET_PLAIN_CLONES) || !defined(__x86_64__)
#define QUILLET_CLONES
#else
#define QUILLET_CLONES __attribute__((target_clones("avx2", "default")))
#endif
