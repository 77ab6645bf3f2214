// The ten scoring methods over (non-target, target) cell pairs.
#include "score/score.hpp"
#include "score/families.hpp"

#include "base/cpu_features.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace kelm {
namespace {

// The per-cell shares of both sides, plain or smoothed; the smoothed
// denominators are formed once per call.
struct Shares {
    bool smooth;
    double alpha;
    // Each share method divides by these fields, which hold the smoothed totals when smooth is
    // set, so the k*alpha sum is not recomputed per cell.
    double non_target_total;  // plain: total_non_target; smoothed: total_non_target + k*alpha
    double target_total;

    // With smoothing, each of the k cells gets alpha added on both sides, so each denominator
    // grows by k*alpha. For example, totals 50 (target) and 100 (non-target) with k=4 and
    // alpha=0.5 give 52 and 102.
    Shares(double k, bool smooth_, double alpha_, double total_target, double total_non_target)
        : smooth(smooth_), alpha(alpha_), non_target_total(total_non_target), target_total(total_target) {
        if (smooth) {
            non_target_total = total_non_target + k * alpha;
            target_total = total_target + k * alpha;
        }
    }
    // Plain share is u/total and smoothed share is (u+alpha)/(total+k*alpha). With the numbers
    // above, u=3 gives 3.5/102.
    double p(CellPair c) const {
        return smooth ? (static_cast<double>(c.non_target) + alpha) / non_target_total
                      : static_cast<double>(c.non_target) / non_target_total;
    }
    double q(CellPair c) const {
        return smooth ? (static_cast<double>(c.target) + alpha) / target_total
                      : static_cast<double>(c.target) / target_total;
    }
};

// The larger of two sums; a NaN loses to the other value.
double max_of(double a, double b) {
    // Each NaN check comes before the comparison, so max_of(NaN, x) is x. When both values are
    // NaN, the second NaN is returned.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    // For equal values a<b is false, so a is returned; this includes -0.0 against +0.0.
    return a < b ? b : a;
}

// The squared root gaps of n cells (n <= HELLINGER_BLOCK) into `out`: the
// divisions and square roots of a block run vectorized (IEEE division and
// square root are exact in every lane, and this unit is built without errno
// for sqrt so that it vectorizes); the caller adds the terms in cell order.
constexpr std::size_t HELLINGER_BLOCK = 256;

// Smooth is a template parameter so the smoothing branch is lifted out of the loop and the body
// stays straight-line for the vectorizer. The p and q expressions are the same as in Shares::p and
// Shares::q.
template <bool Smooth>
[[gnu::always_inline]] inline void root_gaps(const CellPair* __restrict cells, std::size_t n, const Shares& s,
                                             double* __restrict out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double p = Smooth ? (static_cast<double>(cells[i].non_target) + s.alpha) / s.non_target_total
                                : static_cast<double>(cells[i].non_target) / s.non_target_total;
        const double q = Smooth ? (static_cast<double>(cells[i].target) + s.alpha) / s.target_total
                                : static_cast<double>(cells[i].target) / s.target_total;
        // For example, p=0.25 and q=0.64 give a gap of 0.8-0.5=0.3, and the term is 0.09.
        const double root_gap = std::sqrt(q) - std::sqrt(p);
        out[i] = root_gap * root_gap;
    }
}

// Stamps out one copy of the same inlined loop per instruction set. The target attributes let AVX2
// and AVX-512 code be compiled in this unit beside the base build; hellinger_terms chooses among
// them at run time.
#define KELM_HELLINGER_TERMS(SUFFIX, ATTRIBUTES)                                                           \
    ATTRIBUTES void hellinger_terms_##SUFFIX(const CellPair* cells, std::size_t n, const Shares& s, double* out) { \
        if (s.smooth)                                                                                        \
            root_gaps<true>(cells, n, s, out);                                                               \
        else                                                                                                 \
            root_gaps<false>(cells, n, s, out);                                                              \
    }
KELM_HELLINGER_TERMS(base, )
KELM_HELLINGER_TERMS(avx2, __attribute__((target("avx2"))))
KELM_HELLINGER_TERMS(avx512, __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2"))))
#undef KELM_HELLINGER_TERMS

using TermsFn = void (*)(const CellPair*, std::size_t, const Shares&, double*);

// Picks the variant for cpu::isa() on every call. Any value other than the two vector sets falls
// back to the base build.
TermsFn hellinger_terms() {
    switch (cpu::isa()) {
        case cpu::Isa::Avx512: return hellinger_terms_avx512;
        case cpu::Isa::Avx2: return hellinger_terms_avx2;
        default: return hellinger_terms_base;
    }
}

// Terms are produced one block at a time into a stack array and then added one by one, so the
// rounding of the sum follows cell order whichever variant ran. The result is half the summed
// squared root gaps, and 0.0 for no cells.
double hellinger(std::span<const CellPair> cells, const Shares& s) {
    const TermsFn terms_of = hellinger_terms();
    double sum = 0.0;
    double terms[HELLINGER_BLOCK];
    for (std::size_t start = 0; start < cells.size(); start += HELLINGER_BLOCK) {
        // The last block may be short. For example, 600 cells give blocks of 256, 256 and 88.
        const std::size_t n = std::min(HELLINGER_BLOCK, cells.size() - start);
        terms_of(cells.data() + start, n, s, terms);
        for (std::size_t i = 0; i < n; ++i) sum += terms[i];
    }
    return 0.5 * sum;
}

// diff_all: half the sum of |d|^E; E is one of the three fixed exponents.
enum class Exponent { One, OneHalf, Two };

// The exponent is switched per cell, and the shares come from Shares as in the other share-based
// methods. For 1.5, fabs runs before pow because d may be negative.
double diff_all(std::span<const CellPair> cells, const Shares& s, Exponent e) {
    double sum = 0.0;
    for (CellPair c : cells) {
        const double d = s.q(c) - s.p(c);
        switch (e) {
            case Exponent::One: sum += std::fabs(d); break;
            case Exponent::OneHalf: sum += std::pow(std::fabs(d), 1.5); break;
            case Exponent::Two: sum += d * d; break;
        }
    }
    return 0.5 * sum;
}

// This is the exponent-1 case of the diff_dir family, done without pow. A cell whose d is exactly
// 0 adds to neither side.
double diff_dir_linear(std::span<const CellPair> cells, const Shares& s) {
    double positive = 0.0, negative = 0.0;
    for (CellPair c : cells) {
        const double d = s.q(c) - s.p(c);
        if (d > 0.0)
            positive += std::fabs(d);
        else if (d < 0.0)
            negative += std::fabs(d);
    }
    // For example, differences +0.2, +0.1 and -0.3 give positive 0.3 and negative 0.3, so the
    // score is 0.3.
    return max_of(positive, negative);
}

// score_cells must not throw: it runs on worker threads.
Error unknown_method(std::string_view method) {
    // Building the message is the one allocation score_cells makes, which is why it goes through
    // catching_alloc.
    return catching_alloc([&] { return value_error("unknown score_method " + quoted(method)); });
}

}  // namespace

double diff_pow_cells(std::span<const CellPair> cells, double k, bool smooth, double total_target,
                      double total_non_target, double alpha, double exponent) {
    // Uses the same Shares as diff_dir_linear, so a cell's d here equals the d computed there.
    const Shares s(k, smooth, alpha, total_target, total_non_target);
    double positive = 0.0, negative = 0.0;
    for (CellPair c : cells) {
        const double d = s.q(c) - s.p(c);
        // pow takes the runtime exponent. For example, exponent 2 with d=-0.3 adds 0.09 to
        // negative.
        if (d > 0.0)
            positive += std::pow(std::fabs(d), exponent);
        else if (d < 0.0)
            negative += std::pow(std::fabs(d), exponent);
    }
    return max_of(positive, negative);
}

double lift_pow_cells(std::span<const CellPair> cells, bool smooth, double alpha, double exponent) {
    // Smoothing adds alpha to both counts of each cell, with no totals involved. When smooth is
    // false, alpha is ignored.
    const double a = smooth ? alpha : 0.0;
    double mass_non_target = 0.0, mass_target = 0.0;
    for (CellPair c : cells) {
        mass_non_target += static_cast<double>(c.non_target) + a;
        mass_target += static_cast<double>(c.target) + a;
    }
    // This is the target fraction of all handed mass; masses of 30 non-target and 10 target give
    // share 0.25. Zero total mass makes share NaN, both comparisons below then fail for every
    // cell, and the score is 0.
    const double share = mass_target / (mass_non_target + mass_target);
    double lift_target = 0.0, lift_non_target = 0.0;
    for (CellPair c : cells) {
        const double g = static_cast<double>(c.non_target) + a;
        const double h = static_cast<double>(c.target) + a;
        const double mass = g + h;
        // Each cell's mass is split by the overall share. For example, g=6, h=4 and share 0.25
        // give an expected target count of 2.5, so the cell adds 4*|log 1.6|^E to lift_target.
        const double expected_target = share * mass;
        const double expected_non_target = mass * (1.0 - share);
        // A cell adds to at most one side. The non-target test runs only when the target count did
        // not exceed its expectation.
        if (h > expected_target)
            lift_target += h * std::pow(std::fabs(std::log(h / expected_target)), exponent);
        else if (g > expected_non_target)
            lift_non_target += g * std::pow(std::fabs(std::log(g / expected_non_target)), exponent);
    }
    return max_of(lift_target, lift_non_target);
}

// Dispatches on the method text without allocating. Each share-based method builds its own Shares,
// while lift_dir uses neither k nor the totals.
Result<double> score_cells(std::span<const CellPair> cells, double k, bool smooth, std::string_view method,
                           double alpha, double total_target, double total_non_target) {
    // By length, then by fixed-width content: 9 bytes can only be hellinger,
    // 12 bytes only a family prefix plus one of three exponents.
    if (method.size() == 9) {
        if (method != "hellinger") return unknown_method(method);
        return hellinger(cells, Shares(k, smooth, alpha, total_target, total_non_target));
    }
    // Every length other than 9 or 12, including the empty text, is rejected before any cell is
    // read, so an empty method still fails on an empty cell array.
    if (method.size() != 12) return unknown_method(method);
    // The first 9 bytes are the family with its trailing underscore and the last 3 are the
    // exponent. For example, "diff_dir_1.5" splits into "diff_dir_" and "1.5".
    const std::string_view family = method.substr(0, 9);
    const std::string_view power = method.substr(9);
    Exponent e;
    double exponent;
    if (power == "1.0") {
        e = Exponent::One;
        exponent = 1.0;
    } else if (power == "1.5") {
        e = Exponent::OneHalf;
        exponent = 1.5;
    } else if (power == "2.0") {
        e = Exponent::Two;
        exponent = 2.0;
    } else {
        return unknown_method(method);
    }
    if (family == "diff_all_") return diff_all(cells, Shares(k, smooth, alpha, total_target, total_non_target), e);
    if (family == "diff_dir_") {
        // Exponent 1 takes the pow-free loop; 1.5 and 2.0 go through diff_pow_cells with the
        // numeric exponent.
        if (e == Exponent::One) return diff_dir_linear(cells, Shares(k, smooth, alpha, total_target, total_non_target));
        return diff_pow_cells(cells, k, smooth, total_target, total_non_target, alpha, exponent);
    }
    if (family == "lift_dir_") return lift_pow_cells(cells, smooth, alpha, exponent);
    // Reached by a 12-byte text with a valid exponent but another prefix, such as "hellinger1.0".
    return unknown_method(method);
}

// Copies the two count arrays into cell pairs, with count as the non-target count and count_right
// as the target count. It then scores them with the table's own k, smoothing and totals. The
// vector is the allocation here, so the whole body runs under catching_alloc.
Result<double> score_corr(const CorrTable& table, std::string_view method) {
    return catching_alloc([&]() -> Result<double> {
        // Entries of the longer array beyond the shorter one's length are ignored.
        const std::size_t n = std::min(table.count.size(), table.count_right.size());
        std::vector<CellPair> cells(n);
        for (std::size_t i = 0; i < n; ++i) cells[i] = CellPair{table.count[i], table.count_right[i]};
        return score_cells(cells, table.smoothing_k, table.smooth, method, table.alpha, table.total_target,
                           table.total_non_target);
    });
}

}  // namespace kelm
