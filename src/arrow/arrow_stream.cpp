// Reading an Arrow C stream into one record batch, checking everything the C
// data interface lets a consumer check before any buffer is read, and
// zero-copy column views for the kernel.
//
// A producer can hand over anything: every pointer, count, length and offset
// is checked before it is followed or used to address a buffer. What cannot
// be checked (buffer sizes, NUL-terminated strings, bitmap coverage) is the
// producer's contract.
#include "arrow/arrow.hpp"

#include "base/interrupt.hpp"

#include <bit>
#include <cstring>

namespace kelm::arrow {
namespace {

// Bounds on a schema tree: a producer could hand over a cycle or a graph
// whose nodes are shared many times over.
constexpr int MAX_SCHEMA_DEPTH = 64;
constexpr std::uint64_t MAX_SCHEMA_NODES = 1u << 20;

Error invalid(std::string what) { return value_error("invalid arrow stream: " + std::move(what)); }
Error stream_error(std::string what) { return value_error("arrow stream error: " + std::move(what)); }

std::string num(std::int64_t v) { return decimal_signed(v); }

// The producer's description of its last failure ("" without one).
std::string_view last_error(ArrowArrayStream& stream) {
    const char* last = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
    return last != nullptr ? std::string_view(last) : std::string_view();
}

// "error code N" plus the producer's own text when it has one.
std::string failure_text(ArrowArrayStream& stream, const char* call, int code) {
    std::string text = std::string(call) + " failed with error code " + num(code);
    if (std::string_view last = last_error(stream); !last.empty()) text += std::string(": ") + std::string(last);
    return text;
}

// A producer written in Python reports an exception raised in its own code
// as text, the formatted traceback, whose last line names the exception. A
// bare KeyboardInterrupt there is the user's Ctrl-C landing in the producer's
// code: it stops the call like any interrupt instead of becoming a ValueError.
bool reports_keyboard_interrupt(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    const std::size_t line = text.rfind('\n');
    return line != std::string_view::npos && text.substr(line + 1) == "KeyboardInterrupt";
}

struct SchemaWalk {
    std::uint64_t nodes = 0;

    Status check(const ArrowSchema* node, const std::string& path, int depth) {
        if (depth > MAX_SCHEMA_DEPTH) return invalid("schema is nested deeper than " + num(MAX_SCHEMA_DEPTH) + " levels");
        if (++nodes > MAX_SCHEMA_NODES) return invalid("schema has more than " + num(MAX_SCHEMA_NODES) + " nodes");
        if (node->format == nullptr) return invalid(path + " has no format string");
        if (node->n_children < 0) return invalid(path + " has a negative child count (" + num(node->n_children) + ")");
        if (node->n_children > 0 && node->children == nullptr) return invalid(path + " has a null children pointer");
        for (std::int64_t i = 0; i < node->n_children; ++i) {
            const ArrowSchema* child = node->children[i];
            std::string child_path = path + " child " + num(i);
            if (child == nullptr) return invalid(child_path + " is null");
            KELM_RETURN_IF_ERROR(check(child, child_path, depth + 1));
        }
        if (node->dictionary != nullptr) {
            KELM_RETURN_IF_ERROR(check(node->dictionary, path + " dictionary", depth + 1));
        }
        return {};
    }
};

Status check_schema(const ArrowSchema& schema) {
    if (schema.release == nullptr) return invalid("get_schema returned a released schema");
    SchemaWalk walk;
    KELM_RETURN_IF_ERROR(walk.check(&schema, "schema", 0));
    if (std::strcmp(schema.format, "+s") != 0 || schema.dictionary != nullptr)
        return invalid("the stream's schema must be a struct of columns, got " + type_text(schema));
    return {};
}

// Row window [offset, offset + length) of an array, checked for sign and overflow.
Status check_window(const ArrowArray& a, const std::string& what, Error (*fail)(std::string)) {
    if (a.length < 0) return fail(what + " has a negative length (" + num(a.length) + ")");
    if (a.offset < 0) return fail(what + " has a negative offset (" + num(a.offset) + ")");
    std::int64_t end = 0;
    if (__builtin_add_overflow(a.offset, a.length, &end))
        return fail(what + ": offset " + num(a.offset) + " plus length " + num(a.length) + " overflows");
    if (a.null_count < -1) return fail(what + " has an invalid null count (" + num(a.null_count) + ")");
    if (a.null_count > a.length)
        return fail(what + " reports " + num(a.null_count) + " nulls in " + num(a.length) + " rows");
    if (a.n_buffers < 0) return fail(what + " has a negative buffer count (" + num(a.n_buffers) + ")");
    if (a.n_buffers > 0 && a.buffers == nullptr) return fail(what + " has a null buffers pointer");
    if (a.n_children < 0) return fail(what + " has a negative child count (" + num(a.n_children) + ")");
    if (a.n_children > 0 && a.children == nullptr) return fail(what + " has a null children pointer");
    return {};
}

// The batch's struct array against the schema, and every column against the
// batch's row window (the struct's offset applies to its children).
Status check_batch(const ArrowSchema& schema, const ArrowArray& batch, std::uint64_t index) {
    std::string what = "record batch " + num(static_cast<std::int64_t>(index));
    KELM_RETURN_IF_ERROR(check_window(batch, what, stream_error));
    if (batch.n_children != schema.n_children)
        return stream_error(what + " has " + num(batch.n_children) + " columns but the schema has " +
                            num(schema.n_children) + " fields");
    // Rows of a record batch cannot be null as a whole; a struct array that
    // says otherwise would make its columns' values meaningless.
    if (batch.null_count != 0) {
        const void* validity = batch.n_buffers >= 1 ? batch.buffers[0] : nullptr;
        std::uint64_t nulls = 0;
        if (validity != nullptr) {
            nulls = count_unset_bits(static_cast<const std::uint8_t*>(validity), static_cast<std::uint64_t>(batch.offset),
                                     static_cast<std::uint64_t>(batch.length));
        } else if (batch.null_count > 0) {
            return stream_error(what + " reports " + num(batch.null_count) + " null rows but has no validity bitmap");
        }
        if (nulls > 0) return stream_error(what + " has " + num(static_cast<std::int64_t>(nulls)) + " null rows");
    }
    std::int64_t rows_needed = batch.offset + batch.length;
    for (std::int64_t i = 0; i < batch.n_children; ++i) {
        const ArrowArray* column = batch.children[i];
        std::string column_what = what + " column " + num(i);
        if (column == nullptr) return stream_error(column_what + " is null");
        KELM_RETURN_IF_ERROR(check_window(*column, column_what, stream_error));
        if (column->length < rows_needed)
            return stream_error(column_what + " has " + num(column->length) + " rows but the batch covers rows up to " +
                                num(rows_needed) + " (offset " + num(batch.offset) + " + length " +
                                num(batch.length) + ")");
    }
    return {};
}

}  // namespace

std::uint64_t count_unset_bits(const std::uint8_t* bits, std::uint64_t offset, std::uint64_t length) {
    std::uint64_t set = 0;
    std::uint64_t bit = offset;
    std::uint64_t end = offset + length;
    // Leading partial byte, whole bytes, trailing partial byte.
    while (bit < end && bit % 8 != 0) {
        set += (bits[bit / 8] >> (bit % 8)) & 1u;
        ++bit;
    }
    while (end - bit >= 64) {
        std::uint64_t word;
        std::memcpy(&word, bits + bit / 8, sizeof word);
        set += static_cast<std::uint64_t>(std::popcount(word));
        bit += 64;
    }
    while (end - bit >= 8) {
        set += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(bits[bit / 8])));
        bit += 8;
    }
    while (bit < end) {
        set += (bits[bit / 8] >> (bit % 8)) & 1u;
        ++bit;
    }
    return length - set;
}

Result<RecordBatch> read_single_batch(OwnedStream stream) {
    ArrowArrayStream* raw = stream.get();
    if (stream.released()) return invalid("the stream has already been released");
    if (raw->get_schema == nullptr || raw->get_next == nullptr)
        return invalid("the stream lacks its get_schema or get_next callback");

    RecordBatch batch;
    int code = raw->get_schema(raw, batch.schema.get());
    if (code != 0) return invalid(failure_text(*raw, "get_schema", code));
    KELM_RETURN_IF_ERROR(check_schema(*batch.schema));

    std::uint64_t n_batches = 0;
    for (;;) {
        // A stream may never end: every batch is a poll point.
        if (interrupt::requested()) return interrupt::interrupted();
        OwnedArray next;
        code = raw->get_next(raw, next.get());
        if (code != 0) {
            // An interrupt that arrived while the producer worked is either
            // still pending or was raised inside its Python code.
            if (interrupt::requested() || reports_keyboard_interrupt(last_error(*raw))) return interrupt::interrupted();
            return stream_error(failure_text(*raw, "get_next", code));
        }
        if (next.released()) break;  // end of stream
        KELM_RETURN_IF_ERROR(check_batch(*batch.schema, *next, n_batches));
        // Only the first batch is kept; the count is all a second one adds.
        if (n_batches == 0) batch.array = std::move(next);
        ++n_batches;
    }
    stream.reset();
    if (n_batches != 1)
        return value_error("expected exactly one record batch per repetition, got " + decimal(n_batches) +
                           " (rechunk the frame before exporting)");
    return batch;
}

std::optional<std::size_t> find_column(const RecordBatch& batch, std::string_view name) {
    const ArrowSchema& schema = *batch.schema;
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        const char* field = schema.children[i]->name;
        if (field != nullptr && name == std::string_view(field)) return static_cast<std::size_t>(i);
    }
    return std::nullopt;
}

Result<ColumnView> column_view(const RecordBatch& batch, std::size_t index, std::string_view frame,
                               std::uint64_t rep, std::string_view name) {
    const ArrowSchema& field = *batch.schema->children[index];
    bool is_float = std::strcmp(field.format, "g") == 0;
    bool is_int = std::strcmp(field.format, "l") == 0;
    if ((!is_float && !is_int) || field.dictionary != nullptr)
        return value_error(std::string(frame) + ": column " + std::string(name) + " must be Float64 or Int64 (got " +
                           type_text(field) + ")");

    const ArrowArray& rows = *batch.array;
    const ArrowArray& column = *rows.children[index];
    std::string what = std::string(frame) + " stream " + decimal(rep) + ": column " + std::string(name);
    const char* type = is_float ? "Float64" : "Int64";
    if (column.n_buffers != 2)
        return stream_error(what + " has " + num(column.n_buffers) + " buffers (" + type + " needs 2)");

    // The struct's offset applies to its children (checked not to overflow
    // and to stay within the column when the batch was read).
    auto start = static_cast<std::uint64_t>(column.offset) + static_cast<std::uint64_t>(rows.offset);
    auto length = static_cast<std::size_t>(rows.length);
    const void* values = column.buffers[1];
    const auto* validity = static_cast<const std::uint8_t*>(column.buffers[0]);

    ColumnView view;
    if (length > 0) {
        if (values == nullptr) return stream_error(what + " has no value buffer");
        if (reinterpret_cast<std::uintptr_t>(values) % 8 != 0)
            return stream_error(what + " has a value buffer not aligned to 8 bytes");
        if (is_float) {
            view.values = ColValues::float64({static_cast<const double*>(values) + start, length});
        } else {
            view.values = ColValues::int64({static_cast<const std::int64_t*>(values) + start, length});
        }
    } else {
        view.values = is_float ? ColValues::float64({}) : ColValues::int64({});
    }

    // A null count of -1 means "unknown": the bitmap decides. Counting the
    // window's own nulls also keeps the mask away from a window without any
    // (a batch offset can leave the column's nulls outside it).
    if (column.null_count != 0 && length > 0) {
        if (validity == nullptr) {
            if (column.null_count > 0)
                return stream_error(what + " reports " + num(column.null_count) + " nulls but has no validity bitmap");
        } else if (count_unset_bits(validity, start, length) > 0) {
            view.null = NullMask::bitmap(validity, start);
        }
    }
    return view;
}

}  // namespace kelm::arrow
