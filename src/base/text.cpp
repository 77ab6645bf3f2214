// Message text: number formatting and quoting.
#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace kelm {

// to_chars writes no terminating null, so the string is built from the range it reports. The
// largest 64-bit value has 20 digits, so 24 bytes always fit.
std::string decimal(std::uint64_t value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

// The most negative value needs 19 digits and a minus sign, 20 bytes, within the buffer.
std::string decimal_signed(std::int64_t value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

namespace {

// Inclusive non-printable code point ranges, ascending.
struct CodeRange {
    char32_t first, last;
};
constexpr CodeRange NON_PRINTABLE[] = {
#include "base/nonprintable_ranges.inc"
};

bool printable(char32_t cp) {
    const CodeRange* end = std::end(NON_PRINTABLE);
    // upper_bound finds the first range starting after cp, so only the range just before it can
    // contain cp. If there is none, cp lies below every range and is printable. This relies on the
    // table being ascending and non-overlapping.
    const CodeRange* it = std::upper_bound(std::begin(NON_PRINTABLE), end, cp,
                                           [](char32_t v, const CodeRange& r) { return v < r.first; });
    return it == std::begin(NON_PRINTABLE) || cp > (it - 1)->last;
}

// Decodes one UTF-8 character at text[i], advancing i; a malformed sequence
// yields U+FFFD for its first byte.
char32_t next_char(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    // A lead byte of 0x80 to 0xC1 (a continuation byte or an overlong two-byte lead), or of 0xF5
    // and above, leaves length at 0.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    // A truncated sequence at the end also gives U+FFFD, and only the lead byte is consumed, so
    // any bytes after it are decoded afresh.
    if (length == 0 || i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    // 0x7F >> length keeps the lead's payload bits: 0x1F for length 2, 0x0F for 3 and 0x07 for 4.
    char32_t cp = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Two-byte overlongs are already excluded by the 0xC2 bound. For example, E0 80 80 decodes to
    // 0, below 0x800, and so gives U+FFFD. Likewise F4 90 80 80 decodes to 0x110000, which is
    // rejected as above U+10FFFF.
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return cp;
}

// cp comes from next_char, so it is at most 0x10FFFF and four bytes suffice.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next_char(text, i);
        // continue moves the for loop to the next character, skipping the printable test.
        switch (cp) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (printable(cp)) {
            append_utf8(out, cp);
        } else {
            static constexpr char HEX[] = "0123456789abcdef";
            char digits[8];
            int n = 0;
            char32_t rest = cp;
            do {
                digits[n++] = HEX[rest & 0xF];
                rest >>= 4;
            } while (rest != 0);
            out += "\\u{";
            while (n > 0) out += digits[--n];
            out += '}';
        }
    }
    out += '"';
    return out;
}

std::string shortest_float(double value) {
    // These checks replace to_chars' spellings with the message spellings, and every NaN prints as
    // "NaN" whatever its sign.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

}  // namespace kelm
