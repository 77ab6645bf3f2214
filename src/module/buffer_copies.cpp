#include "module/buffer_copies.hpp"

#include "base/worker_pool.hpp"
#include "module/convert.hpp"
#include "module/module.hpp"

#include <algorithm>
#include <cstring>

namespace kelm::py {
namespace {

// From this many bytes on, copies run on the pool; below it one thread
// copies faster than the pool starts.
constexpr std::size_t PARALLEL_COPY_BYTES = std::size_t{4} << 20;

// The identity of a view's memory: address, item size, shape, strides and
// suboffsets (two indirect views may share their pointer array's address).
std::string key_of(const Py_buffer& b) {
    std::string key;
    auto put = [&](const void* p, std::size_t n) { key.append(static_cast<const char*>(p), n); };
    put(&b.buf, sizeof b.buf);
    put(&b.itemsize, sizeof b.itemsize);
    put(&b.ndim, sizeof b.ndim);
    const bool indirect = b.suboffsets != nullptr;
    put(&indirect, sizeof indirect);
    for (int d = 0; d < b.ndim; ++d) {
        put(&b.shape[d], sizeof b.shape[d]);
        put(&b.strides[d], sizeof b.strides[d]);
        if (indirect) put(&b.suboffsets[d], sizeof b.suboffsets[d]);
    }
    return key;
}

// The item or sub-array i of dimension d at `src`: its stride applied, then,
// in an indirect view, the pointer stored there followed (the buffer
// protocol's own address rule).
const char* step(const char* src, std::size_t d, std::size_t i, std::span<const std::ptrdiff_t> strides,
                 std::span<const std::ptrdiff_t> suboffsets) {
    const char* at = src + static_cast<std::ptrdiff_t>(i) * strides[d];
    if (!suboffsets.empty() && suboffsets[d] >= 0) {
        const char* target = nullptr;
        std::memcpy(&target, at, sizeof target);
        at = target + suboffsets[d];
    }
    return at;
}

// Copies the items at `src` (dimension d onward) in row-major order to `out`;
// returns the end of what was written.
char* copy_strided(const char* src, std::size_t d, std::span<const std::size_t> shape,
                   std::span<const std::ptrdiff_t> strides, std::span<const std::ptrdiff_t> suboffsets,
                   std::size_t item_size, char* out) {
    if (d + 1 == shape.size()) {
        for (std::size_t i = 0; i < shape[d]; ++i, out += item_size)
            std::memcpy(out, step(src, d, i, strides, suboffsets), item_size);
        return out;
    }
    for (std::size_t i = 0; i < shape[d]; ++i)
        out = copy_strided(step(src, d, i, strides, suboffsets), d + 1, shape, strides, suboffsets, item_size, out);
    return out;
}

}  // namespace

std::size_t BufferCopies::add(const BufferView& view) {
    const Py_buffer& b = view.view();
    auto [it, added] = index_of_.try_emplace(key_of(b), sources_.size());
    if (!added) {
        ++sources_[it->second].uses;
        return it->second;
    }
    Source s{static_cast<const char*>(b.buf), static_cast<std::size_t>(b.itemsize), {}, {}, {}, item_count(b),
             PyBuffer_IsContiguous(&b, 'C') != 0};
    for (int d = 0; d < b.ndim; ++d) {
        s.shape.push_back(static_cast<std::size_t>(b.shape[d]));
        s.strides.push_back(b.strides[d]);
        if (b.suboffsets != nullptr) s.suboffsets.push_back(b.suboffsets[d]);
    }
    sources_.push_back(std::move(s));
    return it->second;
}

void BufferCopies::copy(std::size_t i) {
    const Source& s = sources_[i];
    char* out = copies_[i].get();
    if (s.n_items == 0) return;
    if (s.contiguous || s.shape.empty()) {
        std::memcpy(out, s.data, s.n_items * s.item_size);
    } else {
        copy_strided(s.data, 0, s.shape, s.strides, s.suboffsets, s.item_size, out);
    }
}

Status BufferCopies::run() {
    const std::size_t first = n_copied_, n = sources_.size() - first;
    if (n == 0) return {};
    std::size_t bytes = 0;
    copies_.resize(sources_.size());
    for (std::size_t i = first; i < sources_.size(); ++i) {
        if (sources_[i].deferred) continue;
        // Uninitialized: every byte is written by the copy.
        const std::size_t size = sources_[i].n_items * sources_[i].item_size;
        copies_[i] = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(1, size));
        bytes += size;
    }
    n_copied_ = sources_.size();
    auto task = [&](std::size_t k) {
        if (!sources_[first + k].deferred) copy(first + k);
    };
    Status ran;
    auto phase = [&] {
        if (bytes >= PARALLEL_COPY_BYTES && n > 1) {
            ran = pool::parallel_for(n, task);
        } else {
            for (std::size_t k = 0; k < n; ++k) task(k);
        }
    };
    run_unlocked(phase);
    return ran;
}

void BufferCopies::release() {
    std::size_t bytes = 0;
    for (const Source& s : sources_) bytes += s.n_items * s.item_size;
    auto task = [&](std::size_t i) { copies_[i].reset(); };
    auto phase = [&] {
        if (bytes >= PARALLEL_COPY_BYTES && copies_.size() > 1) {
            // An interrupt skips the tasks not started: clear() below frees
            // those copies.
            (void)pool::parallel_for(copies_.size(), task);
        } else {
            for (std::size_t i = 0; i < copies_.size(); ++i) task(i);
        }
    };
    run_unlocked(phase);
    copies_.clear();
    sources_.clear();
    index_of_.clear();
    n_copied_ = 0;
}

const char* BufferCopies::data(std::size_t i) const {
    return sources_[i].deferred ? sources_[i].data : copies_[i].get();
}

std::span<const double> BufferCopies::float64(std::size_t i) const {
    return {reinterpret_cast<const double*>(data(i)), sources_[i].n_items};
}

std::span<const std::uint8_t> BufferCopies::bytes(std::size_t i) const {
    return {reinterpret_cast<const std::uint8_t*>(data(i)), sources_[i].n_items};
}

}  // namespace kelm::py
