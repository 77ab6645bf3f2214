// The usual text of an Arrow data type, from its format string (and its
// dictionary and children), for messages about a column of the wrong type.
#include "arrow/arrow.hpp"

#include <cstring>

namespace kelm::arrow {
namespace {

// Maps a unit letter to its name; nullptr for any other letter makes the Duration and Timestamp
// checks fail, so such formats fall through to Unknown.
const char* time_unit(char c) {
    switch (c) {
        case 's': return "Second";
        case 'm': return "Millisecond";
        case 'u': return "Microsecond";
        case 'n': return "Nanosecond";
        default: return nullptr;
    }
}

// Types written by one fixed format string.
const char* simple_type(std::string_view f) {
    struct Entry {
        const char* format;
        const char* text;
    };
    // Only formats written with no parameters and no children are listed; a miss returns nullptr,
    // and value_type then parses the format.
    static constexpr Entry TABLE[] = {
        {"n", "Null"},         {"b", "Boolean"},       {"c", "Int8"},         {"C", "UInt8"},
        {"s", "Int16"},        {"S", "UInt16"},        {"i", "Int32"},        {"I", "UInt32"},
        {"l", "Int64"},        {"L", "UInt64"},        {"e", "Float16"},      {"f", "Float32"},
        {"g", "Float64"},      {"z", "Binary"},        {"Z", "LargeBinary"},  {"vz", "BinaryView"},
        {"u", "Utf8"},         {"U", "LargeUtf8"},     {"vu", "Utf8View"},    {"tdD", "Date32"},
        {"tdm", "Date64"},     {"tts", "Time32(Second)"}, {"ttm", "Time32(Millisecond)"},
        {"ttu", "Time64(Microsecond)"}, {"ttn", "Time64(Nanosecond)"}, {"tiM", "Interval(YearMonth)"},
        {"tiD", "Interval(DayTime)"}, {"tin", "Interval(MonthDayNano)"},
    };
    for (const Entry& e : TABLE)
        if (f == e.format) return e.text;
    return nullptr;
}

// Gives "?" when the index is past the child count, so a list or union with too few children still
// prints; children[i] itself is taken non-null from the validated tree.
std::string child_type(const ArrowSchema& s, std::int64_t i) {
    if (i >= s.n_children) return "?";
    return type_text(*s.children[i]);
}

// Renders a struct or union field as "name: type"; a null name still yields ": Int64" rather than
// failing.
std::string child_field(const ArrowSchema& s, std::int64_t i) {
    if (i >= s.n_children) return "?";
    const ArrowSchema& c = *s.children[i];
    std::string text = c.name != nullptr ? c.name : "";
    return text + ": " + type_text(c);
}

// The fixed table comes first, then the parameterized and nested formats in turn; anything
// unmatched ends as Unknown with its raw format.
std::string value_type(const ArrowSchema& s) {
    std::string_view f = s.format;
    if (const char* text = simple_type(f)) return text;

    if (f.size() == 3 && f.substr(0, 2) == "tD" && time_unit(f[2]) != nullptr)
        return std::string("Duration(") + time_unit(f[2]) + ")";
    // For example "tsn:" gives Timestamp(Nanosecond, None) and "tsu:UTC" gives
    // Timestamp(Microsecond, Some("UTC")).
    if (f.size() >= 4 && f.substr(0, 2) == "ts" && time_unit(f[2]) != nullptr && f[3] == ':') {
        std::string_view zone = f.substr(4);
        std::string text = std::string("Timestamp(") + time_unit(f[2]) + ", ";
        text += zone.empty() ? std::string("None") : "Some(\"" + std::string(zone) + "\")";
        return text + ")";
    }
    if (f.substr(0, 2) == "d:") {
        // d:precision,scale[,bitwidth]
        std::string_view rest = f.substr(2);
        // For example "d:10,2" gives Decimal128(10, 2) and "d:10,2,256" gives Decimal256(10, 2); a
        // "d:" with no comma falls through to Unknown.
        std::size_t first = rest.find(',');
        if (first != std::string_view::npos) {
            std::string_view precision = rest.substr(0, first);
            std::string_view tail = rest.substr(first + 1);
            std::size_t second = tail.find(',');
            std::string_view scale = tail.substr(0, second);
            std::string_view width = second == std::string_view::npos ? "128" : tail.substr(second + 1);
            return "Decimal" + std::string(width) + "(" + std::string(precision) + ", " + std::string(scale) + ")";
        }
    }
    if (f.substr(0, 2) == "w:") return "FixedSizeBinary(" + std::string(f.substr(2)) + ")";
    if (f == "+l") return "List(" + child_type(s, 0) + ")";
    if (f == "+L") return "LargeList(" + child_type(s, 0) + ")";
    if (f == "+vl") return "ListView(" + child_type(s, 0) + ")";
    if (f == "+vL") return "LargeListView(" + child_type(s, 0) + ")";
    if (f.substr(0, 3) == "+w:") return "FixedSizeList(" + child_type(s, 0) + ", " + std::string(f.substr(3)) + ")";
    // Unless the first child has at least two children of its own, the map prints as plain "Map".
    if (f == "+m") {
        // A map's single child is a struct of key and value.
        if (s.n_children >= 1 && s.children[0]->n_children >= 2)
            return "Map(" + child_type(*s.children[0], 0) + ", " + child_type(*s.children[0], 1) + ")";
        return "Map";
    }
    if (f == "+r") return "RunEndEncoded(" + child_type(s, 0) + ", " + child_type(s, 1) + ")";
    if (f == "+s" || f.substr(0, 3) == "+ud" || f.substr(0, 3) == "+us") {
        // f[2] tells a dense union from a sparse one; anything after the prefix is not shown. A
        // struct prints as, say, Struct(a: Int64, b: Utf8).
        std::string text = f == "+s" ? "Struct(" : (f[2] == 'd' ? "Union(Dense, " : "Union(Sparse, ");
        if (f != "+s") text += "[";
        for (std::int64_t i = 0; i < s.n_children; ++i) {
            if (i > 0) text += ", ";
            text += child_field(s, i);
        }
        return text + (f == "+s" ? ")" : "])");
    }
    // An unknown or extension format: show it as given.
    return "Unknown(\"" + std::string(f) + "\")";
}

}  // namespace

std::string type_text(const ArrowSchema& schema) {
    // A dictionary-encoded column: the format is the index type.
    if (schema.dictionary != nullptr) return "Dictionary(" + value_type(schema) + ", " + type_text(*schema.dictionary) + ")";
    return value_type(schema);
}

}  // namespace kelm::arrow
