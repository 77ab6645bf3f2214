// The IEEE 754 total order of 64-bit floats as an unsigned key.
//
// Plain C++, no Python; pure functions.
#pragma once

#include <bit>
#include <cstdint>

namespace kelm {

inline constexpr std::uint64_t SIGN_BIT = std::uint64_t{1} << 63;

// The total-order key of a float: all bits inverted when the sign bit is set,
// the sign bit set otherwise. Unsigned comparison of keys is the total order
// (negative NaNs first, -0.0 before +0.0, positive NaNs last), and the key is
// a radix key as it stands.
inline std::uint64_t total_order_key(double value) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    return (bits & SIGN_BIT) ? ~bits : (bits | SIGN_BIT);
}

// The float whose key is `key` (the inverse of total_order_key).
inline double value_of_key(std::uint64_t key) {
    return std::bit_cast<double>((key & SIGN_BIT) ? (key & ~SIGN_BIT) : ~key);
}

}  // namespace kelm
