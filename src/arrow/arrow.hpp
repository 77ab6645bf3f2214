// Arrow C data and C stream interfaces, as a consumer: the three ABI
// structures, owners that release them exactly once, reading a stream into a
// single record batch, and zero-copy column views over its buffers.
//
// Plain C++ (no Python). Release callbacks run wherever an owner dies; the
// entry keeps every owner on the calling thread, with the interpreter lock
// held, because a producer's release may need it. Never hand an owner or a
// stream to a worker thread: workers only read the buffers through views.
#pragma once

#include "base/column_view.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::arrow {

// The ABI structures, field for field as the interfaces define them. A
// released (or moved-from) structure has `release == nullptr`.
struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    std::int64_t flags;
    std::int64_t n_children;
    ArrowSchema** children;
    ArrowSchema* dictionary;
    void (*release)(ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    std::int64_t length;
    std::int64_t null_count;
    std::int64_t offset;
    std::int64_t n_buffers;
    std::int64_t n_children;
    const void** buffers;
    ArrowArray** children;
    ArrowArray* dictionary;
    void (*release)(ArrowArray*);
    void* private_data;
};

struct ArrowArrayStream {
    int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
    int (*get_next)(ArrowArrayStream*, ArrowArray* out);
    const char* (*get_last_error)(ArrowArrayStream*);
    void (*release)(ArrowArrayStream*);
    void* private_data;
};

// Move-only owner of one base structure. The structure lives inside the owner
// (producers fill `out` pointers in place), so moving copies the fields and
// marks the source released. The release callback runs at most once: the
// owner clears `release` itself after calling it, whatever the producer does.
template <class T>
class Owned {
public:
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : raw_(other.raw_) { other.raw_.release = nullptr; }
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            raw_ = other.raw_;
            other.raw_.release = nullptr;
        }
        return *this;
    }
    ~Owned() { reset(); }

    // Takes over a structure by value (e.g. one moved out of a capsule).
    static Owned adopt(const T& raw) {
        Owned owned;
        owned.raw_ = raw;
        return owned;
    }
    void reset() {
        if (raw_.release != nullptr) {
            auto release = raw_.release;
            release(&raw_);
            raw_.release = nullptr;
        }
    }
    bool released() const { return raw_.release == nullptr; }
    T* get() { return &raw_; }
    const T& operator*() const { return raw_; }
    const T* operator->() const { return &raw_; }

private:
    T raw_{};
};

using OwnedSchema = Owned<ArrowSchema>;
using OwnedArray = Owned<ArrowArray>;
using OwnedStream = Owned<ArrowArrayStream>;

// The one record batch of a stream: the stream's schema (a validated struct
// type) and the batch's struct array (validated against it). Both stay
// alive, and every view into them valid, until the batch is dropped.
struct RecordBatch {
    OwnedSchema schema;
    OwnedArray array;
};

// Reads every batch of `stream` on the calling thread and releases it before
// returning; keeps the first batch and releases the others as they come.
// Errors (ValueError):
//   "invalid arrow stream: ..."  the schema cannot be fetched or is malformed
//   "arrow stream error: ..."    a batch cannot be read or is malformed
//   "expected exactly one record batch per repetition, got {} (rechunk ...)"
// Each batch is a poll point (base/interrupt.hpp); a failed get_next returns
// interrupted() when an interrupt is pending or the producer's error text
// ends in a bare KeyboardInterrupt (Ctrl-C inside a producer written in Python).
Result<RecordBatch> read_single_batch(OwnedStream stream);

// Position of the first field named exactly `name`, if any.
std::optional<std::size_t> find_column(const RecordBatch& batch, std::string_view name);

// A read-only view of column `index` for the kernel: values over the Float64
// or Int64 value buffer in the batch's row window, and the validity bitmap
// when the window holds a null. `frame` ("group", ...) and `rep` name the
// stream in messages. Errors (ValueError): the type message
// "{frame}: column {name} must be Float64 or Int64 (got {type})", or
// "arrow stream error: ..." for a column whose buffers do not fit its type.
Result<ColumnView> column_view(const RecordBatch& batch, std::size_t index, std::string_view frame,
                               std::uint64_t rep, std::string_view name);

// One frame type of a batch call: its label in messages ("group", "target",
// "non_target") and its record batches, one per repetition.
struct Frame {
    std::string_view label;
    std::span<const RecordBatch> batches;
};

// The kernel's views of the named feature columns, per frame,
// repetition-major: entry rep * names.size() + feature.
struct FeatureViews {
    std::vector<ColumnView> frames[3];
};

// Views of `names` in every batch of three frames (each with the same number
// of batches), read in place. All names are resolved in every batch before
// any type is looked at, frame by frame, repetition by repetition, feature by
// feature: ValueError "{frame} stream {rep}: column {name} not found"; timed
// as "rs.arrow.resolve_columns" when every name resolves. Then the views are
// made job by job, frame by frame, with column_view's errors.
Result<FeatureViews> feature_views(std::span<const Frame, 3> frames, std::span<const std::string> names);

// The usual text of a data type: Float64, Utf8, Timestamp(Nanosecond, None),
// Dictionary(Int32, Utf8), ... The schema tree must have been validated.
std::string type_text(const ArrowSchema& schema);

// Number of zero bits in [offset, offset + length) of an Arrow bitmap.
std::uint64_t count_unset_bits(const std::uint8_t* bits, std::uint64_t offset, std::uint64_t length);

}  // namespace kelm::arrow
