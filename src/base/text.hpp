// Message text: numbers as messages print them, and quoting of arbitrary
// UTF-8 for echoing a caller's text back.
//
// Plain C++, no Python; pure functions, safe on any thread. They allocate and
// may throw std::bad_alloc (callers on worker threads wrap them, see
// base/error.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelm {

// Decimal text of an unsigned or signed integer, as messages print numbers.
std::string decimal(std::uint64_t value);
std::string decimal_signed(std::int64_t value);
// Shortest text that reads back as the same 64-bit float ("NaN", "inf",
// "-inf" for the non-finite values).
std::string shortest_float(double value);

// The text in double quotes with \" \\ \t \r \n \0 escapes and \u{hex} for
// the other non-printable characters (Unicode categories Cc Cf Cs Co Cn Zl Zp
// Zs, the ASCII space excepted: Python's str.isprintable); everything else,
// the single quote and non-ASCII letters included, unchanged. A byte that
// starts no valid UTF-8 character shows as U+FFFD.
std::string quoted(std::string_view text);

}  // namespace kelm
