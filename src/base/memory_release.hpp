// Giving freed memory back to the system.
//
// The C allocator keeps what a call frees (the copies of its inputs, the
// arrays of a dropped result) for later allocations; after a call that moved
// gigabytes, that is memory the process holds but no longer uses. Returning it
// at once would make the next call fault every page in again, so it is
// returned once the process has been quiet for RELEASE_DELAY: back-to-back
// calls reuse the memory, an idle session gets it back.
//
// Plain C++, no Python. Safe on any thread; a child process after fork()
// starts with nothing pending.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace kelm::memory {

// How long after the last request the free memory is returned.
inline constexpr std::chrono::milliseconds RELEASE_DELAY{500};

// Freed bytes (summed over the freed() reports) that make a release request.
inline constexpr std::size_t RELEASE_MIN_BYTES = std::size_t{1} << 20;

// Asks for the allocator's free memory to be returned to the system once
// RELEASE_DELAY has passed without another request. Cheap (a lock and a clock
// read); a background thread, started on the first request, does the work.
void release_when_idle();

// For code that has just freed (or is about to free) a block of `bytes`:
// adds them up and calls release_when_idle() each time the sum reaches
// RELEASE_MIN_BYTES. An atomic add otherwise.
void freed(std::size_t bytes);

// Bytes a vector holds (its capacity, not its size).
template <class T>
std::size_t capacity_bytes(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

// Frees a vector's storage (clear() would keep it).
template <class T>
void free_storage(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

// Returns the allocator's free memory to the system now, from every arena.
// Takes time in proportion to the free memory; the idle release calls it.
void release_free_memory();

// Number of releases made by the idle release since the process (or the
// fork child) started.
std::size_t idle_release_count();

}  // namespace kelm::memory
