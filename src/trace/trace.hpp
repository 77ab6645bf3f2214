// Scope tracing: optional wall-clock timings of the hot paths.
//
// Plain C++, no Python. Thread safety: a SpanAcc belongs to one thread at a
// time; publish, publish_one, report and reset may be called from any thread.
//
// Switched on once per process by KELM_TRACE=1. A call or parallel task
// records into its own SpanAcc (no lock); the owning call merges task
// accumulators in task order and publishes into the process-wide SPANS table,
// the only lock-protected state. With tracing off, a timed step costs one read
// of an initialised bool.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelm::trace {

using Nanos = unsigned __int128;

struct SpanRecord {
    const char* name;  // static text, compared byte-wise
    Nanos total_ns;
    std::uint64_t calls;
};

bool trace_enabled();
std::uint64_t now_ns();  // monotonic clock

class SpanAcc {
public:
    // Adds to the record of that name, or appends (name, ns, 1).
    void push(const char* name, Nanos ns);
    // Adds each record of `other`, in its order, to ours (or appends a copy).
    void merge(const SpanAcc& other);
    const std::vector<SpanRecord>& records() const { return records_; }
    bool empty() const { return records_.empty(); }

private:
    std::vector<SpanRecord> records_;
};

// Appends the accumulator's records to SPANS unchanged (making it present).
void publish(SpanAcc&& acc);
// Publishes one call of `name` lasting `ns` in a fresh accumulator.
void publish_one(const char* name, Nanos ns);
// The text report (empty when SPANS is absent or empty); SPANS unchanged.
std::string report();
// Makes SPANS absent again.
void reset();
// The rendering of a list of records (merged by name, sorted, formatted).
std::string render(std::span<const SpanRecord> records);

// Runs f(), timing it into `acc` under `name` when tracing is on.
template <class F>
decltype(auto) timed(SpanAcc& acc, const char* name, F&& f) {
    if (!trace_enabled()) return f();
    std::uint64_t start = now_ns();
    struct Record {
        SpanAcc& acc;
        const char* name;
        std::uint64_t start;
        ~Record() { acc.push(name, now_ns() - start); }
    } record{acc, name, start};
    return f();
}

// One step timed from construction to finish() and published at once as one
// call of `name` in an accumulator of its own. A scope that dies without
// finish() records nothing, so a step that failed is not timed. With tracing
// off it costs one read of the switch.
class Scope {
public:
    explicit Scope(const char* name) : name_(name), on_(trace_enabled()), start_(on_ ? now_ns() : 0) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    void finish() {
        if (!on_) return;
        publish_one(name_, now_ns() - start_);
        on_ = false;
    }

private:
    const char* name_;
    bool on_;
    std::uint64_t start_;
};

}  // namespace kelm::trace
