#include "base/memory_release.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelm::memory {
namespace {

using Clock = std::chrono::steady_clock;

// A plain pthread mutex so the fork handlers can hold it across fork() and
// release it in both processes.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
struct GlobalLock {
    void lock() { pthread_mutex_lock(&g_mutex); }
    void unlock() { pthread_mutex_unlock(&g_mutex); }
};

// The background release of one process. Never destroyed: its thread waits
// for the life of the process (and does not exist in a fork child, which
// starts a state and thread of its own on its first request).
struct Releaser {
    std::condition_variable_any wake;
    Clock::time_point due;
    bool pending = false;
    std::size_t releases = 0;
    // Joinable, never joined (the state is never destroyed): a detached
    // thread stays registered with thread checkers after fork(), and the
    // child's first new thread, reusing its stack, then looks like a second
    // thread under the same id.
    std::thread thread;
};
Releaser* g_releaser = nullptr;  // guarded by g_mutex
std::atomic<std::size_t> g_freed{0};  // reported by freed() since the last request
std::once_flag g_atfork_once;

void before_fork() { pthread_mutex_lock(&g_mutex); }
void after_fork_parent() { pthread_mutex_unlock(&g_mutex); }
void after_fork_child() {
    g_releaser = nullptr;
    pthread_mutex_unlock(&g_mutex);
}

void run(Releaser* r) {
    GlobalLock global;
    std::unique_lock lock(global);
    for (;;) {
        r->wake.wait(lock, [&] { return r->pending; });
        // Every request moves the due time: wait until the latest one passes.
        // (wait_until reads its time argument after unlocking: pass a copy.)
        for (Clock::time_point due = r->due; Clock::now() < due; due = r->due) r->wake.wait_until(lock, due);
        r->pending = false;
        lock.unlock();
        release_free_memory();
        lock.lock();
        ++r->releases;
    }
}

}  // namespace

void release_when_idle() {
    std::call_once(g_atfork_once, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
    GlobalLock global;
    std::lock_guard lock(global);
    if (g_releaser == nullptr) {
        // Without a thread the memory simply stays with the allocator.
        try {
            auto releaser = std::make_unique<Releaser>();
            releaser->thread = std::thread(run, releaser.get());
            g_releaser = releaser.release();
        } catch (...) {
            return;
        }
    }
    g_releaser->due = Clock::now() + RELEASE_DELAY;
    if (!g_releaser->pending) {
        g_releaser->pending = true;
        g_releaser->wake.notify_one();
    }
}

void freed(std::size_t bytes) {
    if (g_freed.fetch_add(bytes, std::memory_order_relaxed) + bytes < RELEASE_MIN_BYTES) return;
    g_freed.store(0, std::memory_order_relaxed);
    release_when_idle();
}

void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::size_t idle_release_count() {
    GlobalLock global;
    std::lock_guard lock(global);
    return g_releaser != nullptr ? g_releaser->releases : 0;
}

}  // namespace kelm::memory
