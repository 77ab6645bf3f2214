// The numerical binning kernel. Plain C++ over read-only views; every array it
// writes is its own, so concurrent calls share nothing.
#include "cater/cater.hpp"

#include "cater/pair_sort.hpp"
#include "base/interrupt.hpp"
#include "base/text.hpp"
#include "base/thread_cache.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelm {
namespace {

using cater::KeyedPair;

// Null tests of the three mask forms, as small functors so that each loop is
// instantiated once per form instead of branching on the form per row.
struct NoNulls {
    bool operator()(std::size_t) const { return false; }
};
struct ByteNulls {
    const std::uint8_t* bytes;
    bool operator()(std::size_t r) const { return bytes[r] != 0; }
};
struct BitmapNulls {
    const std::uint8_t* bits;
    std::uint64_t offset;
    bool operator()(std::size_t r) const {
        std::uint64_t bit = offset + r;
        return ((bits[bit >> 3] >> (bit & 7)) & 1u) == 0;
    }
};

template <class F>
decltype(auto) with_nulls(const NullMask& mask, F&& f) {
    switch (mask.kind) {
        case NullMask::Kind::Bytes: return f(ByteNulls{mask.data});
        case NullMask::Kind::Bitmap: return f(BitmapNulls{mask.data, mask.bit_offset});
        case NullMask::Kind::None: break;
    }
    return f(NoNulls{});
}

// Integers become the nearest 64-bit float, floats stay as they are.
template <class F>
decltype(auto) with_values(const ColValues& col, F&& f) {
    if (col.kind == ColValues::Kind::Int64) return f(static_cast<const std::int64_t*>(col.data));
    return f(static_cast<const double*>(col.data));
}

bool byte_mask_length_differs(const NullMask& mask, std::size_t n_rows) {
    return mask.kind == NullMask::Kind::Bytes && mask.length != n_rows;
}

bool any_byte_set(const NullMask& mask) {
    if (mask.kind != NullMask::Kind::Bytes) return false;
    return std::any_of(mask.data, mask.data + mask.length, [](std::uint8_t b) { return b != 0; });
}

// Pair storage, kept per thread across calls (base/thread_cache.hpp): fresh
// multi-megabyte blocks would cost a page fault per 4 KiB on every call,
// about as much as the sort.
struct PairStorage {
    std::unique_ptr<KeyedPair[]> pairs;
    std::unique_ptr<KeyedPair[]> scratch;
    std::size_t capacity = 0;

    std::size_t bytes() const { return 2 * capacity * sizeof(KeyedPair); }
    // Room for n pairs in each block.
    void reserve(std::size_t n) {
        if (capacity >= n) return;
        pairs.reset();
        scratch.reset();
        capacity = 0;
        pairs = std::make_unique_for_overwrite<KeyedPair[]>(n);
        scratch = std::make_unique_for_overwrite<KeyedPair[]>(n);
        capacity = n;
    }
};

// Writes the usable (key, weight) pairs in row order to `out` (room for every
// row) and returns their number; sets `saw_nan` when any value (null rows
// included) is NaN.
std::size_t usable_pairs(const ColValues& values, const NullMask& nulls, std::span<const double> weights,
                         KeyedPair* out, bool& saw_nan) {
    std::size_t n_usable = 0;
    bool nan_seen = false;
    with_values(values, [&](const auto* v) {
        with_nulls(nulls, [&](auto is_null) {
            for (std::size_t r = 0; r < values.length; ++r) {
                double x = static_cast<double>(v[r]);
                bool nan = std::isnan(x);
                nan_seen |= nan;
                out[n_usable] = KeyedPair{total_order_key(x), weights[r]};
                n_usable += static_cast<std::size_t>(!nan && !is_null(r));
            }
        });
    });
    saw_nan = nan_seen;
    return n_usable;
}

// Appends `cut` unless it equals (==) a kept cut. While the kept cuts ascend
// (an interpolated cut lies in (v[m-1], v[m]], and m never decreases, so they
// do unless a cut is NaN or rounds past v[m]) only the last one can be equal.
void keep_unless_duplicate(std::vector<double>& cuts, bool& ascending, double cut) {
    if (!cuts.empty()) {
        double last = cuts.back();
        if (cut == last) return;
        if (!(ascending && cut > last)) {
            if (std::find(cuts.begin(), cuts.end(), cut) != cuts.end()) return;
            ascending = false;
        }
    }
    cuts.push_back(cut);
}

// Levels between two polls of the level loop.
constexpr std::uint32_t LEVEL_POLL_MASK = 4095;

// Weighted-quantile cuts over the sorted pairs (at least one). Overwrites
// each pair's weight with the running sum through it.
Status quantile_cuts(std::span<KeyedPair> sorted, std::uint32_t n_cat, std::vector<double>& cuts) {
    // One pass forms the total and keeps every running sum (added in sorted
    // order, so the last one is the total and its share exactly 1).
    double running = 0.0;
    bool any_negative = false;
    for (KeyedPair& p : sorted) {
        any_negative |= p.weight < 0.0;
        running += p.weight;
        p.weight = running;
    }
    const double total = running;
    if (!(total > 0.0) || std::isinf(total)) return value_error("sum of weights must be positive and finite");
    if (n_cat < 2) return {};

    auto share = [&](std::size_t j) { return sorted[j].weight / total; };
    // The first index whose share reaches a level never decreases as the
    // level rises, so each search starts where the last one stopped. Without
    // negative weights the running sums, and so the shares, never decrease:
    // the first index is found by bisection; otherwise by a scan.
    const std::size_t n = sorted.size();
    std::size_t m = 0;
    bool ascending = true;
    const double n_levels = static_cast<double>(n_cat);
    std::uint32_t steps = 0;
    for (std::uint32_t l = 1; l < n_cat; ++l) {
        // With n_cat up to 2^32 this loop can run for minutes.
        if ((++steps & LEVEL_POLL_MASK) == 0 && interrupt::requested()) return interrupt::interrupted();
        const double q = static_cast<double>(l) / n_levels;
        if (!any_negative) {
            std::size_t lo = m, hi = n;  // first j in [lo, hi) with share(j) >= q
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                if (share(mid) >= q) {
                    hi = mid;
                } else {
                    lo = mid + 1;
                }
            }
            m = lo;
        } else {
            while (m < n && !(share(m) >= q)) ++m;
        }
        if (m == n) return value_error("quantile " + shortest_float(q) + " not reached by cumulative weights");
        double cut;
        bool repeats;  // every level up to share(m) gives this same cut
        if (m == 0) {
            cut = value_of_key(sorted[0].key);
            repeats = true;
        } else {
            const double v_m = value_of_key(sorted[m].key);
            const double v_before = value_of_key(sorted[m - 1].key);
            const double share_m = share(m), share_before = share(m - 1);
            cut = (v_m - v_before) * ((q - share_before) / (share_m - share_before)) + v_before;
            // A zero difference makes the cut v_before for every level in
            // (share_before, share_m], where the fraction stays finite. (A
            // NaN difference, of two equal infinities, gives NaN cuts, which
            // are all kept; with negative weights share_before may lie above
            // the level.)
            repeats = v_m - v_before == 0.0 && share_before < q;
        }
        keep_unless_duplicate(cuts, ascending, cut);
        if (repeats) {
            // The levels up to share(m) all stop at this m (it is the first
            // index at or after m reaching them) and give this cut again, a
            // duplicate: go straight to the first level above share(m). On
            // tied data this spares up to 2^32 levels without changing the cuts.
            const double reached = share(m);
            std::uint32_t lo = l + 1, hi = n_cat;
            while (lo < hi) {
                const std::uint32_t mid = lo + (hi - lo) / 2;
                if (reached >= static_cast<double>(mid) / n_levels) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            l = lo - 1;  // the loop's increment moves to lo
        }
    }
    return {};
}

// True for cuts that ascend strictly and hold no NaN. A NaN cut is never at or
// above a value, which counting (the cuts below a value) and bisection would
// both get wrong: such lists take the first-match scan. The pairwise test
// finds a NaN among two or more cuts; a lone one needs its own test.
bool strictly_ascending(std::span<const double> cuts) {
    if (cuts.size() == 1 && std::isnan(cuts[0])) return false;
    for (std::size_t i = 1; i < cuts.size(); ++i)
        if (!(cuts[i - 1] < cuts[i])) return false;
    return true;
}

enum class BinMethod { Count, Bisect, Scan };

// Up to this many cuts, counting the cuts below a value beats bisection.
constexpr std::size_t COUNT_LIMIT = 32;

// below[i] += number of cuts < x[i], for i < n. The comparison is ordered:
// a NaN value counts no cut (its row is overwritten as missing anyway).
void count_below(std::span<const double> cuts, const double* x, std::uint64_t* below, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Two rows per instruction; a true lane of the compare is all ones, i.e.
    // -1 as a 64-bit integer, so subtracting it counts the cut.
    for (; i + 2 <= n; i += 2) {
        const __m128d values = _mm_load_pd(x + i);
        __m128i count = _mm_load_si128(reinterpret_cast<const __m128i*>(below + i));
        for (const double cut : cuts)
            count = _mm_sub_epi64(count, _mm_castpd_si128(_mm_cmplt_pd(_mm_set1_pd(cut), values)));
        _mm_store_si128(reinterpret_cast<__m128i*>(below + i), count);
    }
#endif
    for (; i < n; ++i)
        for (const double cut : cuts) below[i] += static_cast<std::uint64_t>(cut < x[i]);
}

// Counting the cuts below each value, a block of rows at a time: the values
// are converted once per block, then compared with every cut.
template <class V, class N>
void bin_rows_counting(const V* values, N is_null, std::size_t n_rows, std::span<const double> cuts,
                       std::uint32_t missing_code, std::uint32_t* codes) {
    constexpr std::size_t BLOCK = 256;
    alignas(64) double x[BLOCK];
    alignas(64) std::uint64_t below[BLOCK];
    for (std::size_t start = 0; start < n_rows; start += BLOCK) {
        const std::size_t n = std::min(BLOCK, n_rows - start);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = static_cast<double>(values[start + i]);
            below[i] = 0;
        }
        count_below(cuts, x, below, n);
        for (std::size_t i = 0; i < n; ++i) {
            const bool missing = std::isnan(x[i]) || is_null(start + i);
            codes[start + i] = missing ? missing_code : static_cast<std::uint32_t>(below[i]);
        }
    }
}

template <BinMethod METHOD, class V, class N>
void bin_rows(const V* values, N is_null, std::size_t n_rows, std::span<const double> cuts, std::uint32_t last_bin,
              std::uint32_t missing_code, std::uint32_t* codes) {
    if constexpr (METHOD == BinMethod::Count) {
        // For ascending cuts, the number of cuts below x is the first k with
        // x <= cuts[k] (or the cut count when there is none).
        bin_rows_counting(values, is_null, n_rows, cuts, missing_code, codes);
        return;
    }
    const double* c = cuts.data();
    const std::size_t n_cuts = cuts.size();
    for (std::size_t r = 0; r < n_rows; ++r) {
        const double x = static_cast<double>(values[r]);
        std::uint32_t code;
        if constexpr (METHOD == BinMethod::Bisect) {
            code = static_cast<std::uint32_t>(std::lower_bound(c, c + n_cuts, x) - c);
        } else {
            code = last_bin;
            for (std::size_t i = 0; i < n_cuts; ++i) {
                if (x <= c[i]) {
                    code = static_cast<std::uint32_t>(i);
                    break;
                }
            }
        }
        codes[r] = (std::isnan(x) || is_null(r)) ? missing_code : code;
    }
}

}  // namespace

Codes bin_cont(const ColValues& values, const NullMask& null_mask, std::span<const double> cuts,
               std::uint32_t n_labels, std::uint32_t missing_code) {
    Codes codes(values.length);
    const std::uint32_t last_bin = n_labels == 0 ? 0 : n_labels - 1;
    const bool ascending = strictly_ascending(cuts);
    const BinMethod method = !ascending ? BinMethod::Scan
                             : cuts.size() <= COUNT_LIMIT ? BinMethod::Count
                                                          : BinMethod::Bisect;
    with_values(values, [&](const auto* v) {
        with_nulls(null_mask, [&](auto is_null) {
            switch (method) {
                case BinMethod::Count:
                    bin_rows<BinMethod::Count>(v, is_null, values.length, cuts, last_bin, missing_code, codes.data());
                    break;
                case BinMethod::Bisect:
                    bin_rows<BinMethod::Bisect>(v, is_null, values.length, cuts, last_bin, missing_code, codes.data());
                    break;
                case BinMethod::Scan:
                    bin_rows<BinMethod::Scan>(v, is_null, values.length, cuts, last_bin, missing_code, codes.data());
                    break;
            }
        });
    });
    return codes;
}

Result<ContCaterData> cont_cater_kernel(const ColValues& group_values, const NullMask& group_null,
                                        std::span<const double> weights, const ColValues& target_values,
                                        const NullMask& target_null, const ColValues& non_target_values,
                                        const NullMask& non_target_null, std::uint32_t n_cat, double smoothing) {
    if (group_values.length != weights.size()) return value_error("group_values and weights must have the same length");
    if (byte_mask_length_differs(group_null, group_values.length))
        return value_error("group_values and group_null must have the same length");

    thread_cache::Lease<PairStorage> storage;
    storage->reserve(group_values.length);
    bool saw_nan = false;
    const std::size_t n_usable = usable_pairs(group_values, group_null, weights, storage->pairs.get(), saw_nan);
    const bool has_missing = saw_nan || group_null.kind == NullMask::Kind::Bitmap || any_byte_set(group_null);

    ContCaterData data;
    if (n_usable > 0) {
        std::span<KeyedPair> sorted =
            cater::sort_pairs({storage->pairs.get(), n_usable}, {storage->scratch.get(), n_usable});
        KELM_RETURN_IF_ERROR(quantile_cuts(sorted, n_cat, data.cuts));
    }
    const std::uint32_t n_labels = static_cast<std::uint32_t>(data.cuts.size() + 1);
    data.labels.reserve(n_labels);
    for (std::uint32_t i = 0; i < n_labels; ++i) data.labels.push_back(decimal(i));
    if (has_missing) data.missing_label = decimal(n_labels);

    if (byte_mask_length_differs(target_null, target_values.length))
        return value_error("target and its null mask must have the same length");
    if (byte_mask_length_differs(non_target_null, non_target_values.length))
        return value_error("non_target and its null mask must have the same length");
    // Checked before binning: the codes of a side this long could not be counted.
    KELM_RETURN_IF_ERROR(check_side_rows(target_values.length, "target"));
    KELM_RETURN_IF_ERROR(check_side_rows(non_target_values.length, "non_target"));
    data.target_codes = bin_cont(target_values, target_null, data.cuts, n_labels, n_labels);
    data.non_target_codes = bin_cont(non_target_values, non_target_null, data.cuts, n_labels, n_labels);

    const CodeSpan target_columns[] = {data.target_codes};
    const CodeSpan non_target_columns[] = {data.non_target_codes};
    const std::uint32_t label_counts[] = {n_labels};
    Result<CorrTable> corr = compute_corr(target_columns, non_target_columns, label_counts, smoothing);
    if (!corr.ok()) return std::move(corr.error());
    data.corr = std::move(corr).value();
    return data;
}

}  // namespace kelm
