#include "base/thread_cache.hpp"

namespace kelm::thread_cache {
namespace {

// A plain counter: it stays valid while the thread's other thread-locals
// (the caches whose Charges update it) are destroyed.
thread_local std::size_t kept = 0;

}  // namespace

std::size_t kept_bytes() { return kept; }

bool Charge::keep(std::size_t bytes) {
    const std::size_t others = kept - bytes_;
    if (bytes > CAP_BYTES - others) {
        drop();
        return false;
    }
    kept = others + bytes;
    bytes_ = bytes;
    return true;
}

void Charge::drop() {
    kept -= bytes_;
    bytes_ = 0;
}

}  // namespace kelm::thread_cache
