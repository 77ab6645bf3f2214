// Private to src/corr: room for large output columns.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelm::counting {

// Columns of at least this many bytes ask for transparent huge pages.
inline constexpr std::size_t HUGE_PAGE_MIN_BYTES = std::size_t{4} << 20;

// v.reserve(n), and when that is at least 4 MiB, advice that the untouched
// room be backed by 2 MiB pages: a many-cell table writes ~90 MB of fresh
// columns, and 4 KiB page faults cost as much as computing them. The advice
// is only a hint (ignored where transparent huge pages are off) and changes
// no value.
template <class T>
void reserve_huge(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
    const std::size_t bytes = n * sizeof(T);
    if (bytes < HUGE_PAGE_MIN_BYTES) return;
    constexpr std::uintptr_t HUGE = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data() + v.size());
    const auto end = reinterpret_cast<std::uintptr_t>(v.data()) + bytes;
    const std::uintptr_t first = (begin + HUGE - 1) & ~(HUGE - 1), last = end & ~(HUGE - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace kelm::counting
