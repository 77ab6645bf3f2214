// Read-only views of one numerical column: what the numerical kernel reads,
// whether the values come from copied buffers or from Arrow buffers in place.
//
// Plain C++, no Python. Views own nothing: the storage behind them must
// outlive every use, and a view may be read from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelm {

// A column's values: 64-bit floats or signed 64-bit integers (converted to
// the nearest float by the kernel).
struct ColValues {
    enum class Kind : std::uint8_t { Float64, Int64 };
    Kind kind = Kind::Float64;
    const void* data = nullptr;
    std::size_t length = 0;

    static ColValues float64(std::span<const double> values) { return {Kind::Float64, values.data(), values.size()}; }
    static ColValues int64(std::span<const std::int64_t> values) { return {Kind::Int64, values.data(), values.size()}; }
};

// Which rows of a column are null: none, a byte mask (nonzero = null; its
// length is checked against the column), or an Arrow validity bitmap (bit
// offset + r set = valid; must cover the column, not checked).
struct NullMask {
    enum class Kind : std::uint8_t { None, Bytes, Bitmap };
    Kind kind = Kind::None;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;       // Bytes: number of bytes
    std::uint64_t bit_offset = 0;  // Bitmap: bit of the column's first row

    static NullMask none() { return {}; }
    static NullMask bytes(std::span<const std::uint8_t> mask) { return {Kind::Bytes, mask.data(), mask.size(), 0}; }
    static NullMask bitmap(const std::uint8_t* bits, std::uint64_t offset) { return {Kind::Bitmap, bits, 0, offset}; }
};

// One column as the kernel reads it.
struct ColumnView {
    ColValues values;
    NullMask null;
};

}  // namespace kelm
