// Cell keys: ComboKey, its order, hash and equality, and the key of one row
// (which words the sparse layout's 16-bit error).
#include "corr/cell_counts.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace kelm {

// ---------------------------------------------------------------------------
// Keys

namespace {

// 64x64 -> 128-bit multiply, folded: a fast mixer with good avalanche.
inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) {
    // Folding the high half of the 128-bit product into the low half lets the top bits of the
    // product reach every bit of the hash.
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

constexpr std::uint64_t MIX_A = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t MIX_B = 0xD6E8FEB86659FD93ull;

// XOR with MIX_A before the multiply keeps a zero word from hashing to 0, because fold_mul(0, b)
// is 0.
inline std::uint64_t hash_word(std::uint64_t word) { return fold_mul(word ^ MIX_A, MIX_B); }

// Codes two at a time, then the length, so that tuples of different lengths
// with zero tails hash apart.
inline std::uint64_t hash_codes(const std::uint32_t* codes, std::size_t n) {
    // The length seeds the state, so {0} and {0, 0} start from different values.
    std::uint64_t h = MIX_A ^ n;
    std::size_t i = 0;
    // Each round packs two 32-bit codes into one word, for example codes {3, 5} give 3 | 5 << 32.
    for (; i + 2 <= n; i += 2) h = fold_mul(h ^ (codes[i] | (std::uint64_t{codes[i + 1]} << 32)), MIX_B);
    // An odd final code is mixed in by itself.
    if (i < n) h = fold_mul(h ^ codes[i], MIX_B);
    return fold_mul(h, MIX_A);
}

}  // namespace

// The number of features is out.size(). Packed keeps feature 0 in the highest used 16-bit field,
// so with n = 2 the word 0x00030005 decodes to {3, 5}.
void ComboKey::decode(std::span<std::uint32_t> out) const {
    const std::size_t n = out.size();
    switch (kind()) {
        case Kind::Packed:
            for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<std::uint32_t>((word() >> (16 * (n - 1 - j))) & 0xFFFF);
            break;
        case Kind::Inline:
            // At most 8 slots are copied, and any slots of out past 8 stay as they were.
            std::copy_n(inline_part().slots.begin(), std::min<std::size_t>(n, 8), out.begin());
            break;
        case Kind::Heap:
            std::copy_n(heap_codes().begin(), std::min(n, heap_codes().size()), out.begin());
            break;
    }
}

std::size_t ComboKeyHash::operator()(const ComboKey& key) const {
    switch (key.kind()) {
        case ComboKey::Kind::Packed:
            return hash_word(key.word());
        case ComboKey::Kind::Inline: {
            const InlineCodes& c = key.inline_part();
            // The XOR makes an Inline hash differ from the Heap hash of the same codes.
            return hash_codes(c.slots.data(), c.n) ^ 0x5bd1e995u;
        }
        case ComboKey::Kind::Heap:
            return hash_codes(key.heap_codes().data(), key.heap_codes().size());
    }
    // Reached only for a kind outside the three cases.
    return 0;
}

// A view hashes exactly as a Heap key holding the same codes does, so a lookup with a view finds
// that key without building one.
std::size_t ComboKeyHash::operator()(HeapCodesView view) const {
    return hash_codes(view.codes.data(), view.codes.size());
}

bool ComboKeyEqual::operator()(const ComboKey& a, HeapCodesView b) const {
    // Only a Heap key can equal a view, so any other kind compares unequal.
    if (a.kind() != ComboKey::Kind::Heap) return false;
    CodeSpan codes = a.heap_codes();
    return codes.size() == b.codes.size() && std::equal(codes.begin(), codes.end(), b.codes.begin());
}

namespace {

Error code_too_wide(std::uint32_t code) {
    return value_error("bin code " + decimal(code) + " does not fit into 16 bits; too many categories for kelm_rs");
}

}  // namespace

// The feature count picks the form: up to 4 features are packed at 16 bits each, 5 to 8 are
// inline, and more go on the heap. Row must be within every column, because no bound is checked
// here. With no column the result is packed 0.
Result<ComboKey> combo_key_for(std::span<const CodeSpan> columns, std::size_t row) {
    const std::size_t n = columns.size();
    if (n <= 4) {
        std::uint64_t word = 0;
        for (std::size_t j = 0; j < n; ++j) {
            std::uint32_t code = columns[j][row];
            if (code > 0xFFFF) return code_too_wide(code);
            // With n = 3 and codes {1, 2, 3} this gives word = 1 << 32 | 2 << 16 | 3.
            word |= std::uint64_t{code} << (16 * (n - 1 - j));
        }
        return ComboKey::packed(word);
    }
    if (n <= 8) {
        InlineCodes codes;
        codes.n = static_cast<std::uint8_t>(n);
        // Inline and heap codes keep all 32 bits, so they have no width check.
        for (std::size_t j = 0; j < n; ++j) codes.slots[j] = columns[j][row];
        return ComboKey::inline_codes(codes);
    }
    std::vector<std::uint32_t> codes(n);
    for (std::size_t j = 0; j < n; ++j) codes[j] = columns[j][row];
    return ComboKey::heap(std::move(codes));
}

}  // namespace kelm
