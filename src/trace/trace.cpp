/*
 * Keeps the process-wide SPANS table behind one mutex and implements the accumulator operations
 * that feed it. Records merge by name through a linear text search. Publish appends without
 * merging. Render merges, sorts by total and formats the table that report returns.
 */
#include "trace/trace.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

namespace kelm::trace {

namespace {

std::mutex g_spans_mutex;
std::optional<std::vector<SpanRecord>> g_spans;  // SPANS: absent until the first publish

// Names compare by text, not by address, so equal names from different strings merge; a new name
// goes to the end, which keeps first-seen order.
void add_record(std::vector<SpanRecord>& records, const SpanRecord& record) {
    for (SpanRecord& existing : records) {
        if (std::strcmp(existing.name, record.name) == 0) {
            existing.total_ns += record.total_ns;
            existing.calls += record.calls;
            return;
        }
    }
    records.push_back(record);
}

void append_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_format(std::string& out, const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the full length; a result of 256 or more means the buffer was too short,
    // so the text is formatted again into a string of n+1 bytes with args restarted.
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof buffer) {
        out.append(buffer, static_cast<std::size_t>(n));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    out.append(big.data(), static_cast<std::size_t>(n));
}

}  // namespace

bool trace_enabled() {
    // The variable is read only once: KELM_TRACE must be exactly 1, and later changes to it are
    // ignored.
    static const bool enabled = [] {
        const char* value = std::getenv("KELM_TRACE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 2 s and 5 ns give 2000000005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

void SpanAcc::push(const char* name, Nanos ns) { add_record(records_, SpanRecord{name, ns, 1}); }

void SpanAcc::merge(const SpanAcc& other) {
    for (const SpanRecord& record : other.records_) add_record(records_, record);
}

void publish(SpanAcc&& acc) {
    std::lock_guard lock(g_spans_mutex);
    if (!g_spans) g_spans.emplace();
    // Records are appended unmerged; render merges equal names when SPANS is reported.
    g_spans->insert(g_spans->end(), acc.records().begin(), acc.records().end());
}

void publish_one(const char* name, Nanos ns) {
    SpanAcc acc;
    acc.push(name, ns);
    publish(std::move(acc));
}

std::string render(std::span<const SpanRecord> records) {
    if (records.empty()) return std::string();
    std::vector<SpanRecord> merged;
    for (const SpanRecord& record : records) add_record(merged, record);
    // The sort is stable, so spans with equal totals keep first-seen order, with the largest total
    // first.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const SpanRecord& a, const SpanRecord& b) { return a.total_ns > b.total_ns; });

    int width = 4;
    Nanos grand = 0;
    for (const SpanRecord& record : merged) {
        width = std::max(width, static_cast<int>(std::strlen(record.name)));
        grand += record.total_ns;
    }
    const double grand_f = static_cast<double>(grand);

    std::string out = "=== kelm trace (native) ===\n";
    append_format(out, "sum of scope time: %.3fs\n\n", grand_f / 1e9);
    append_format(out, "%-*s  %9s  %7s  %12s  %10s\n", width, "scope", "total_s", "share", "calls", "us/call");
    for (const SpanRecord& record : merged) {
        const double total = static_cast<double>(record.total_ns);
        // For example, 3e9 ns of a 4e9 grand total is 75.00%; a zero grand total shows 0.
        const double share = grand == 0 ? 0.0 : total * 100.0 / grand_f;
        const double per_call_us = total / static_cast<double>(record.calls) / 1000.0;
        append_format(out, "%-*s  %9.3f  %6.2f%%  %12llu  %10.1f\n", width, record.name, total / 1e9, share,
                      static_cast<unsigned long long>(record.calls), per_call_us);
    }
    return out;
}

std::string report() {
    std::lock_guard lock(g_spans_mutex);
    // Rendering happens under the lock, so concurrent publishes cannot change SPANS meanwhile.
    if (!g_spans || g_spans->empty()) return std::string();
    return render(*g_spans);
}

void reset() {
    std::lock_guard lock(g_spans_mutex);
    g_spans.reset();
}

}  // namespace kelm::trace
