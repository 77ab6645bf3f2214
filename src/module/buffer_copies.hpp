// Owned copies of acquired buffer views, each distinct buffer copied once.
//
// Views of the same memory (same address, item size, shape and strides, as
// when one array stands in several places of an argument list) share one
// copy. The copies are made with the interpreter lock released: an acquired
// view keeps its memory valid without the lock, and nothing but plain memory
// is read (the view's layout is taken while the lock is held). Large sets are
// copied on the worker pool.
#pragma once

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

    // Allocates and fills every copy registered since the last run, in
    // row-major order (the lock is released while copying). Allocation
    // failure throws std::bad_alloc, as any allocation of an entry does.
    void run();

    // Frees every copy, with the lock released (freeing hundreds of
    // megabytes returns pages to the system, which takes a while); also done
    // by the destructor, with the lock held, when release() was not called.
    void release();

    // The copy of index i as items of the view's type (after run()).
    std::span<const double> float64(std::size_t i) const;
    std::span<const std::uint8_t> bytes(std::size_t i) const;

private:
    struct Source {
        const char* data;
        std::size_t item_size;
        std::vector<std::size_t> shape;
        std::vector<std::ptrdiff_t> strides;
        std::size_t n_items;
        bool contiguous;
    };
    void copy(std::size_t i);

    std::vector<Source> sources_;
    std::vector<std::unique_ptr<char[]>> copies_;
    std::size_t n_copied_ = 0;
    std::unordered_map<std::string, std::size_t> index_of_;
};

}  // namespace kelm::py
