// Owned copies of acquired buffer views, each distinct buffer copied once.
//
// Views of the same memory (same address, item size, shape, strides and
// suboffsets, as when one array stands in several places of an argument
// list) share one copy. The copies are made with the interpreter lock
// released: an acquired view keeps its memory valid without the lock, and
// nothing but plain memory is read (the view's layout is taken while the
// lock is held; an indirect view's pointers lead into memory it keeps
// valid too). Large sets are copied on the worker pool.
#pragma once

#include "base/error.hpp"
#include "module/py_ref.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelm::py {

class BufferCopies {
public:
    // Registers an acquired view; returns the index of its copy. The view
    // must stay acquired until run() has returned.
    std::size_t add(const BufferView& view);

    // How many add() calls returned index i; whether its memory is one
    // C-contiguous block.
    std::size_t uses(std::size_t i) const { return sources_[i].uses; }
    bool contiguous(std::size_t i) const { return sources_[i].contiguous; }
    // Leaves index i uncopied (before run()): float64(i) and bytes(i) then
    // give the view's own memory, which its single reader must copy itself
    // before reading it more than once.
    void defer(std::size_t i) { sources_[i].deferred = true; }

    // Allocates and fills every copy registered since the last run, in
    // row-major order (the lock is released while copying). Allocation
    // failure throws std::bad_alloc, as any allocation of an entry does.
    // Interrupted when a poll point said stop during a parallel copy.
    [[nodiscard]] Status run();

    // Frees every copy, with the lock released (freeing hundreds of
    // megabytes returns pages to the system, which takes a while); also done
    // by the destructor, with the lock held, when release() was not called.
    void release();

    // The copy of index i as items of the view's type (after run()), or the
    // view's memory when deferred.
    std::span<const double> float64(std::size_t i) const;
    std::span<const std::uint8_t> bytes(std::size_t i) const;

private:
    struct Source {
        const char* data;
        std::size_t item_size;
        std::vector<std::size_t> shape;
        std::vector<std::ptrdiff_t> strides;
        // Empty for a direct view; else one per dimension, as the buffer
        // protocol gives them (an indirect exporter's pointer arrays).
        std::vector<std::ptrdiff_t> suboffsets;
        std::size_t n_items;
        bool contiguous;
        std::size_t uses = 1;
        bool deferred = false;
    };
    void copy(std::size_t i);
    const char* data(std::size_t i) const;

    std::vector<Source> sources_;
    std::vector<std::unique_ptr<char[]>> copies_;
    std::size_t n_copied_ = 0;
    std::unordered_map<std::string, std::size_t> index_of_;
};

}  // namespace kelm::py
