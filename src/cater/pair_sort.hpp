// Sorting (value, weight) pairs by value under the total order of 64-bit
// floats. Private to src/cater (and reachable from the test hooks).
#pragma once

#include "base/float_order.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace kelm::cater {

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
