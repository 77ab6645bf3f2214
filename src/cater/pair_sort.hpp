// Sorting (value, weight) pairs by value under the total order of 64-bit
// floats. Private to src/cater (and reachable from the test hooks).
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

namespace kelm::cater {

inline constexpr std::uint64_t SIGN_BIT = std::uint64_t{1} << 63;

// The total-order key of a float: all bits inverted when the sign bit is set,
// the sign bit set otherwise. Unsigned comparison of keys is the total order
// (-0.0 before +0.0, negative NaNs first, positive NaNs last).
inline std::uint64_t total_order_key(double value) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    return (bits & SIGN_BIT) ? ~bits : (bits | SIGN_BIT);
}

inline double value_of_key(std::uint64_t key) {
    return std::bit_cast<double>((key & SIGN_BIT) ? (key & ~SIGN_BIT) : ~key);
}

// One usable group row: the total-order key of its value and its weight.
struct KeyedPair {
    std::uint64_t key;
    double weight;
};

// Sorts by key ascending; pairs with equal keys keep their input order (the
// sort is stable, so the result is a pure function of the input sequence).
// `scratch` must hold at least as many pairs; the sorted run ends in either
// buffer, and the returned span says which. Both buffers are overwritten.
std::span<KeyedPair> sort_pairs(std::span<KeyedPair> pairs, std::span<KeyedPair> scratch);

}  // namespace kelm::cater
