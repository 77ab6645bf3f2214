#include "base/worker_pool.hpp"

#include "base/interrupt.hpp"
#include "base/memory_release.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace kelm::pool {
namespace {

using Clock = std::chrono::steady_clock;

// One parallel_for call. Lives on the caller's stack until every pool thread
// that entered it has left.
struct Job {
    Job(TaskRef t, std::size_t count) : task(t), n(count) {}

    TaskRef task;
    std::size_t n;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    // A task that throws anyway (an allocation failure deep in a kernel) must
    // not unwind a worker thread, which would end the process. The exception
    // of the lowest failing index is kept and rethrown on the calling thread
    // after the join; the other tasks still run. The mutex is taken only on
    // that failure path.
    std::mutex failure_mutex;
    std::size_t failed_index = std::numeric_limits<std::size_t>::max();
    std::exception_ptr failure;

    // Guarded by the pool's mutex: whether pool threads may still enter the
    // job, how many are inside, and the caller's wake-up when the last leaves.
    bool queued = false;
    std::size_t active = 0;
    std::condition_variable finished;
};

void run_task(Job& job, std::size_t i) noexcept {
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

// Runs tasks of `job` until none is left to start or the job is stopped.
void drain(Job& job) noexcept {
    while (!job.stop.load(std::memory_order_relaxed)) {
        std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.n) return;
        run_task(job, i);
    }
}

// Tasks of `job` on the calling thread, asking for an interrupt after each
// (the host's check limits itself to one look every few milliseconds; a poll
// point inside a task asks the same check, and a stop it saw is kept).
void run_here(Job& job) {
    while (!job.stop.load(std::memory_order_relaxed)) {
        std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.n) return;
        run_task(job, i);
        if (interrupt::requested()) job.stop.store(true, std::memory_order_relaxed);
    }
}

thread_local bool on_pool_thread = false;

class WorkerPool {
public:
    explicit WorkerPool(std::size_t n_threads) {
        // A thread that cannot be started only makes the pool smaller.
        try {
            threads_.reserve(n_threads);
            for (std::size_t i = 0; i < n_threads; ++i) threads_.emplace_back([this] { work(); });
        } catch (...) {
        }
    }
    // Never destroyed: the threads wait on the condition variable for the
    // life of the process (and do not exist at all in a forked child).

    std::size_t size() const { return threads_.size(); }

    // Queues the job, runs its tasks on the calling thread too, and waits
    // until the pool's threads have left it (all done, or stopped). The
    // mutex is held only for queue operations, never for a whole phase.
    void run(Job& job) {
        {
            std::lock_guard lock(mutex_);
            job.queued = true;
            queue_.push_back(&job);
        }
        wake_.notify_all();
        run_here(job);
        std::unique_lock lock(mutex_);
        // Nothing is left to start (or the job stopped): no thread may enter.
        unqueue(job);
        Clock::time_point next_poll = Clock::now() + interrupt::POLL_INTERVAL;
        while (job.queued || job.active > 0) {
            if (job.stop.load(std::memory_order_relaxed)) {
                job.finished.wait(lock);
                continue;
            }
            job.finished.wait_until(lock, next_poll);
            if (!(job.queued || job.active > 0) || Clock::now() < next_poll) continue;
            lock.unlock();
            const bool stop = interrupt::requested();
            lock.lock();
            next_poll = Clock::now() + interrupt::POLL_INTERVAL;
            if (stop) job.stop.store(true, std::memory_order_relaxed);
        }
    }

private:
    void work() {
        on_pool_thread = true;
        std::unique_lock lock(mutex_);
        for (;;) {
            Job* job = first_open_job();
            if (job == nullptr) {
                wake_.wait(lock);
                continue;
            }
            ++job->active;
            lock.unlock();
            {
                const interrupt::WorkerBinding binding(job->stop);
                drain(*job);
            }
            lock.lock();
            // drain() returned: nothing is left to start, or the job stopped.
            unqueue(*job);
            if (--job->active == 0) job->finished.notify_all();
        }
    }

    // The oldest queued job with tasks left to start; drops the ones without.
    Job* first_open_job() {
        while (!queue_.empty()) {
            Job* job = queue_.front();
            if (job->next.load(std::memory_order_relaxed) < job->n && !job->stop.load(std::memory_order_relaxed))
                return job;
            unqueue(*job);
        }
        return nullptr;
    }

    void unqueue(Job& job) {
        if (!job.queued) return;
        queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
        job.queued = false;
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Job*> queue_;
};

// Guards creation of the pool, held only for that. A plain pthread mutex so
// the fork handlers can take it before fork() and release it in both
// processes; since no phase holds it, fork() never waits for one.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
WorkerPool* g_pool = nullptr;
std::once_flag g_atfork_once;

void before_fork() { pthread_mutex_lock(&g_mutex); }
void after_fork_parent() { pthread_mutex_unlock(&g_mutex); }
void after_fork_child() {
    // The pool's threads did not survive the fork; leak the old pool object
    // (its mutex may be held by one of them) and let the child build a new one
    // on its next parallel call.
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

// The pool, created on first use; null when none of its threads started.
WorkerPool* shared_pool() {
    std::call_once(g_atfork_once, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
    pthread_mutex_lock(&g_mutex);
    if (g_pool == nullptr) {
        // The caller runs tasks too: one thread for every other CPU.
        try {
            g_pool = new WorkerPool(available_cpus() - 1);
        } catch (...) {
        }
    }
    WorkerPool* pool = g_pool;
    pthread_mutex_unlock(&g_mutex);
    return pool != nullptr && pool->size() > 0 ? pool : nullptr;
}

}  // namespace

Status parallel_for(std::size_t n, TaskRef task) {
    if (n == 0) return {};
    Job job{task, n};
    // A task that itself runs a parallel phase would wait for threads that
    // may all be waiting like it: such a phase runs on its own thread.
    WorkerPool* pool = on_pool_thread ? nullptr : shared_pool();
    if (pool == nullptr) {
        run_here(job);
    } else {
        pool->run(job);
    }
    memory::release_when_idle();
    if (job.failure) std::rethrow_exception(job.failure);
    if (job.stop.load(std::memory_order_relaxed)) return interrupt::interrupted();
    return {};
}

std::size_t thread_count() {
    WorkerPool* pool = shared_pool();
    return pool != nullptr ? pool->size() + 1 : 1;
}

}  // namespace kelm::pool
