/*
 * Detects the widest vector instruction set once per process and caches it; test builds can lower
 * the choice through an environment variable.
 */
#include "base/cpu_features.hpp"

#include <cstdlib>
#include <string_view>

namespace kelm::cpu {
namespace {

Isa detect() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    // All four AVX-512 subsets must be present, or the processor drops to the AVX2 check.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
        return Isa::Avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) return Isa::Avx2;
#endif
    return Isa::Base;
}

Isa chosen() {
    Isa detected = detect();
#ifdef KELM_TEST_HOOKS
    if (const char* cap = std::getenv("KELM_TEST_ISA")) {
        std::string_view c(cap);
        if (c == "base") return Isa::Base;
        // The "avx2" cap lowers only an Avx512 result; on an Avx2 or Base machine it changes
        // nothing, and any other value is ignored.
        if (c == "avx2" && detected == Isa::Avx512) return Isa::Avx2;
    }
#endif
    return detected;
}

}  // namespace

Isa isa() {
    // The function-local static runs chosen() only on the first call, so the environment is read
    // once.
    static const Isa choice = chosen();
    return choice;
}

}  // namespace kelm::cpu
