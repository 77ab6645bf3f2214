// Which vector instruction set this processor runs, asked once per process.
//
// Plain C++, no Python. Every vectorized kernel keeps a portable copy as its
// reference; the AVX2 and AVX-512 copies must give the same bits, so the
// choice changes only the speed. Safe to call from any thread.
#pragma once

#include <cstdint>

namespace kelm::cpu {

// Ordered: a kernel may use every set up to the one chosen.
enum class Isa : std::uint8_t { Base, Avx2, Avx512 };

// The widest set the processor supports: Avx512 needs the F, BW, VL and DQ
// subsets, Avx2 needs AVX2 and BMI2. Builds with the test hooks cap it with
// the environment variable KELM_TEST_ISA ("base" or "avx2"), read once, so
// the suite can run every copy of every kernel on one machine; other builds
// ignore it.
Isa isa();

inline bool has_avx2() { return isa() >= Isa::Avx2; }
inline bool has_avx512() { return isa() >= Isa::Avx512; }

}  // namespace kelm::cpu
