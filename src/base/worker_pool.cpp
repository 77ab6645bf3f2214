#include "base/worker_pool.hpp"

#include "base/memory_release.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace kelm::pool {
namespace {

struct Job {
    Job(TaskRef t, std::size_t count) : task(t), n(count) {}

    TaskRef task;
    std::size_t n;
    std::atomic<std::size_t> next{0};
    // A task that throws anyway (an allocation failure deep in a kernel) must
    // not unwind a worker thread, which would end the process. The exception
    // of the lowest failing index is kept and rethrown on the calling thread
    // after the join; the other tasks still run. The mutex is taken only on
    // that failure path.
    std::mutex failure_mutex;
    std::size_t failed_index = std::numeric_limits<std::size_t>::max();
    std::exception_ptr failure;
};

void drain(Job& job) noexcept {
    for (;;) {
        std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.n) return;
        try {
            job.task(i);
        } catch (...) {
            std::lock_guard lock(job.failure_mutex);
            if (i < job.failed_index) {
                job.failed_index = i;
                job.failure = std::current_exception();
            }
        }
    }
}

class WorkerPool {
public:
    explicit WorkerPool(std::size_t n_workers) {
        // A thread that cannot be started only makes the pool smaller.
        try {
            threads_.reserve(n_workers);
            for (std::size_t i = 0; i < n_workers; ++i) threads_.emplace_back([this] { work(); });
        } catch (...) {
        }
    }
    // Never destroyed: the workers wait on the condition variable for the
    // life of the process (and do not exist at all in a forked child).

    std::size_t size() const { return threads_.size() + 1; }

    void run(Job& job) {
        {
            std::lock_guard lock(mutex_);
            job_ = &job;
            busy_ = threads_.size();
            ++generation_;
        }
        wake_.notify_all();
        drain(job);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        job_ = nullptr;
    }

private:
    void work() {
        std::uint64_t seen = 0;
        for (;;) {
            Job* job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                job = job_;
            }
            drain(*job);
            {
                std::lock_guard lock(mutex_);
                if (--busy_ == 0) done_.notify_one();
            }
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Job* job_ = nullptr;
    std::size_t busy_ = 0;
    std::uint64_t generation_ = 0;
};

// Guards creation of and submission to the pool. A plain pthread mutex so the
// fork handlers can take it before fork() and release it in both processes.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
WorkerPool* g_pool = nullptr;
std::once_flag g_atfork_once;

void before_fork() { pthread_mutex_lock(&g_mutex); }
void after_fork_parent() { pthread_mutex_unlock(&g_mutex); }
void after_fork_child() {
    // The workers did not survive the fork; leak the old pool object and let
    // the child build a new one on its next parallel call.
    g_pool = nullptr;
    pthread_mutex_unlock(&g_mutex);
}

std::size_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

// Caller holds g_mutex.
WorkerPool* pool_locked() {
    std::call_once(g_atfork_once, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
    if (g_pool == nullptr) {
        try {
            g_pool = new WorkerPool(available_cpus() - 1);
        } catch (...) {
            return nullptr;
        }
    }
    return g_pool;
}

}  // namespace

void parallel_for(std::size_t n, TaskRef task) {
    if (n == 0) return;
    Job job{task, n};
    if (pthread_mutex_trylock(&g_mutex) != 0) {
        drain(job);
    } else {
        WorkerPool* pool = pool_locked();
        if (pool == nullptr || pool->size() == 1 || n == 1) {
            drain(job);
        } else {
            pool->run(job);
        }
        pthread_mutex_unlock(&g_mutex);
    }
    memory::release_when_idle();
    if (job.failure) std::rethrow_exception(job.failure);
}

std::size_t thread_count() {
    pthread_mutex_lock(&g_mutex);
    WorkerPool* pool = pool_locked();
    std::size_t size = pool != nullptr ? pool->size() : 1;
    pthread_mutex_unlock(&g_mutex);
    return size;
}

}  // namespace kelm::pool
