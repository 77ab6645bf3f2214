// Row access to the kernel's column views: the null test of each mask form
// and the value conversion, as small functors so that each loop is
// instantiated once per form instead of branching on the form per row.
// Private to src/cater.
#pragma once

#include "cater/cater.hpp"

#include <algorithm>

#include <cstdint>

namespace kelm::cater {

struct NoNulls {
    bool operator()(std::size_t) const { return false; }
};
struct ByteNulls {
    const std::uint8_t* bytes;
    bool operator()(std::size_t r) const { return bytes[r] != 0; }
};
struct BitmapNulls {
    const std::uint8_t* bits;
    std::uint64_t offset;
    bool operator()(std::size_t r) const {
        std::uint64_t bit = offset + r;
        return ((bits[bit >> 3] >> (bit & 7)) & 1u) == 0;
    }
};

template <class F>
decltype(auto) with_nulls(const NullMask& mask, F&& f) {
    switch (mask.kind) {
        case NullMask::Kind::Bytes: return f(ByteNulls{mask.data});
        case NullMask::Kind::Bitmap: return f(BitmapNulls{mask.data, mask.bit_offset});
        case NullMask::Kind::None: break;
    }
    return f(NoNulls{});
}

// Whether the mask can hold a null row: a bitmap always counts (the kernel
// gives it a missing label without reading it), a byte mask when a byte is set.
inline bool has_null_rows(const NullMask& mask) {
    if (mask.kind == NullMask::Kind::Bitmap) return true;
    if (mask.kind != NullMask::Kind::Bytes) return false;
    return std::any_of(mask.data, mask.data + mask.length, [](std::uint8_t b) { return b != 0; });
}

// Integers become the nearest 64-bit float, floats stay as they are.
template <class F>
decltype(auto) with_values(const ColValues& col, F&& f) {
    if (col.kind == ColValues::Kind::Int64) return f(static_cast<const std::int64_t*>(col.data));
    return f(static_cast<const double*>(col.data));
}

}  // namespace kelm::cater
