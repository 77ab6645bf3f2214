// Checked arithmetic for size products: overflow is an error, never a
// wrapped number.
//
// Plain C++, no Python; pure functions.
#pragma once

#include "base/error.hpp"

#include <cstdint>

namespace kelm {

// a * b into `out`; false (out unspecified) when the product does not fit.
[[nodiscard]] inline bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}
// a + b into `out`; false (out unspecified) when the sum does not fit.
[[nodiscard]] inline bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return !__builtin_add_overflow(a, b, &out);
}

// n_features * n_reps, the length of every repetition-major list. ValueError
// "n_features * n_reps does not fit in a machine word (n_features = {},
// n_reps = {})" when the product overflows.
Result<std::uint64_t> job_count(std::uint64_t n_features, std::uint64_t n_reps);

}  // namespace kelm
