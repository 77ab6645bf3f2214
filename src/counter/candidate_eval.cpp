// Evaluation of one feature combination over all repetitions.
#include "counter/candidate_eval.hpp"

#include "base/checked.hpp"
#include "score/score.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

namespace kelm::counter {

namespace {

// Working arrays of one evaluation, refilled for every repetition.
struct Scratch {
    std::vector<CodeSpan> target;
    std::vector<CodeSpan> non_target;
    std::vector<std::uint32_t> label_counts;
    std::vector<CellPair> cells;
    std::vector<std::span<const std::uint8_t>> target8, non_target8;
    std::vector<std::span<const std::uint16_t>> target16, non_target16;
    std::vector<std::size_t> target_rows, non_target_rows;
    std::vector<Codes> target_wide, non_target_wide;  // narrow copies widened back, when needed
};

// The dense count of the repetition from the narrow copies, when every
// column has one (all of one width: the search picks one) and the layout is
// dense; nothing otherwise (the caller counts the 32-bit columns).
std::optional<Result<DenseCounts>> count_narrow(const CodeTables& tables, std::span<const std::uint64_t> combination,
                                                std::uint64_t rep, Scratch& s) {
    if (tables.narrow == nullptr) return std::nullopt;
    const NarrowCodes& narrow = *tables.narrow;
    unsigned width = 0;
    for (std::uint64_t feature : combination) {
        const unsigned w = narrow.width(static_cast<std::size_t>(rep * tables.n_features + feature));
        if (w == 0 || (width != 0 && w != width)) return std::nullopt;
        width = w;
    }
    const std::uint64_t n_rows = std::uint64_t{s.target_rows[0]} + s.non_target_rows[0];
    const std::optional<std::uint64_t> n_cells = dense_cell_count(s.label_counts, n_rows);
    if (!n_cells) return std::nullopt;
    auto gather = [&](auto& target, auto& non_target, auto codes_of) {
        target.clear();
        non_target.clear();
        for (std::uint64_t feature : combination) {
            const auto i = static_cast<std::size_t>(rep * tables.n_features + feature);
            target.push_back(codes_of(true, i));
            non_target.push_back(codes_of(false, i));
        }
        return count_dense_narrow(std::span(std::as_const(target)), std::span(std::as_const(non_target)),
                                  s.label_counts, *n_cells);
    };
    if (width == 1)
        return gather(s.target8, s.non_target8, [&](bool t, std::size_t i) { return narrow.codes8(t, i); });
    return gather(s.target16, s.non_target16, [&](bool t, std::size_t i) { return narrow.codes16(t, i); });
}

// Counting reads every column of a side up to the first column's length.
Status check_side_lengths(std::span<const std::size_t> rows, const char* side, std::uint64_t rep) {
    for (std::size_t j = 1; j < rows.size(); ++j) {
        if (rows[j] != rows[0]) {
            return value_error(std::string(side) + " codes of repetition " + decimal(rep) +
                               " differ in length within a combination (" + decimal(rows[0]) + " and " +
                               decimal(rows[j]) + " rows)");
        }
    }
    return {};
}

struct RepOutcome {
    double score = 0.0;
    std::optional<CombCounts> counts;
};

// Counts and scores one repetition; keeps its cells when `keep_counts`.
Result<RepOutcome> count_and_score(const CodeTables& tables, double smoothing,
                                   std::span<const std::uint64_t> combination, std::string_view method,
                                   bool keep_counts, std::uint64_t rep, Scratch& s, trace::SpanAcc& acc) {
    const std::size_t d = combination.size();
    s.target.clear();
    s.non_target.clear();
    s.label_counts.clear();
    s.target_rows.clear();
    s.non_target_rows.clear();
    auto copied = [&](std::size_t i) { return tables.narrow != nullptr && tables.narrow->width(i) != 0; };
    for (std::uint64_t feature : combination) {
        const auto i = static_cast<std::size_t>(rep * tables.n_features + feature);
        s.target.push_back(tables.target[i]);
        s.non_target.push_back(tables.non_target[i]);
        s.label_counts.push_back(tables.label_counts[i]);
        s.target_rows.push_back(copied(i) ? tables.narrow->rows(true, i) : tables.target[i].size());
        s.non_target_rows.push_back(copied(i) ? tables.narrow->rows(false, i) : tables.non_target[i].size());
    }
    KELM_RETURN_IF_ERROR(check_side_lengths(s.target_rows, "target", rep));
    KELM_RETURN_IF_ERROR(check_side_lengths(s.non_target_rows, "non_target", rep));
    // Before the range checks read any code.
    KELM_RETURN_IF_ERROR(check_side_rows(s.target_rows[0], "target"));
    KELM_RETURN_IF_ERROR(check_side_rows(s.non_target_rows[0], "non_target"));

    const double total_target = static_cast<double>(s.target_rows[0]);
    const double total_non_target = static_cast<double>(s.non_target_rows[0]);
    const double k = table_k(s.label_counts).smoothing;

    auto counted = trace::timed(acc, "rs.count_cells", [&]() -> Result<CellCounts> {
        // Narrow copies exist only for columns in range on both sides: the
        // counts of the unchecked count of the 32-bit columns.
        if (auto narrow = count_narrow(tables, combination, rep, s)) {
            if (!narrow->ok()) return std::move(narrow->error());
            return CellCounts(std::move(narrow->value()));
        }
        // The 32-bit codes of copied columns come from their copies.
        s.target_wide.resize(d);
        s.non_target_wide.resize(d);
        for (std::size_t j = 0; j < d; ++j) {
            const auto i = static_cast<std::size_t>(rep * tables.n_features + combination[j]);
            if (!copied(i)) continue;
            tables.narrow->widen(true, i, s.target_wide[j]);
            tables.narrow->widen(false, i, s.non_target_wide[j]);
            s.target[j] = s.target_wide[j];
            s.non_target[j] = s.non_target_wide[j];
        }
        // Columns known to be in range skip the counting's range check; any
        // other column goes through the checked count, which reports the error.
        bool in_range = tables.checks != nullptr;
        for (std::size_t j = 0; j < d && in_range; ++j) {
            const auto i = static_cast<std::size_t>(rep * tables.n_features + combination[j]);
            in_range = tables.checks->in_range(true, i, s.target[j], s.label_counts[j]) &&
                       tables.checks->in_range(false, i, s.non_target[j], s.label_counts[j]);
        }
        return in_range ? count_cells_unchecked(s.target, s.non_target, s.label_counts)
                        : count_cells(s.target, s.non_target, s.label_counts);
    });
    if (!counted.ok()) return std::move(counted.error());

    s.cells.clear();
    CombCounts kept;
    drain_cells(counted.value(), [&](CellPair pair, const CellCodes& cell) {
        s.cells.push_back(pair);
        if (keep_counts) {
            const std::size_t at = kept.codes.size();
            kept.codes.resize(at + d);
            cell.decode(std::span<std::uint32_t>(kept.codes).subspan(at, d));
        }
    });

    auto scored = trace::timed(acc, "rs.score_cells", [&] {
        return score_cells(s.cells, k, smoothing > 0.0, method, smoothing, total_target, total_non_target);
    });
    if (!scored.ok()) return std::move(scored.error());

    RepOutcome outcome;
    outcome.score = scored.value();
    if (keep_counts) {
        kept.cells = s.cells;
        kept.radices.reserve(d);
        for (std::uint32_t count : s.label_counts) kept.radices.push_back(std::uint64_t{count} + 1);
        kept.total_target = total_target;
        kept.total_non_target = total_non_target;
        outcome.counts = std::move(kept);
    }
    return outcome;
}

}  // namespace

Result<CandidateEval> eval_combination(const CodeTables& tables, double smoothing,
                                       std::span<const std::uint64_t> combination, std::string_view score_method,
                                       bool pair_corr_filter, trace::SpanAcc& acc) {
    if (tables.n_reps == 0 || combination.empty()) {
        return value_error("a combination needs at least one feature and one repetition to be evaluated");
    }
    std::vector<double> scores;
    scores.reserve(static_cast<std::size_t>(tables.n_reps));
    std::vector<CombCounts> counts;
    if (pair_corr_filter) counts.reserve(static_cast<std::size_t>(tables.n_reps));
    Scratch scratch;
    for (std::uint64_t rep = 0; rep < tables.n_reps; ++rep) {
        auto outcome =
            count_and_score(tables, smoothing, combination, score_method, pair_corr_filter, rep, scratch, acc);
        if (!outcome.ok()) return std::move(outcome.error());
        scores.push_back(outcome.value().score);
        if (pair_corr_filter) counts.push_back(std::move(*outcome.value().counts));
    }

    CandidateEval eval;
    eval.median_rep = median_rep_of(scores);
    eval.median_score = scores[static_cast<std::size_t>(eval.median_rep)];
    if (pair_corr_filter) {
        const CombCounts& chosen = counts[static_cast<std::size_t>(eval.median_rep)];
        eval.concentration =
            trace::timed(acc, "rs.concentration_from_counts", [&] { return concentration_from_counts(chosen); });
    }
    return eval;
}

namespace {

inline constexpr std::uint64_t DENSE_GROUP_LIMIT = 16384;

struct Maxima {
    double target = 0.0;
    double non_target = 0.0;
};

inline void raise_to(Maxima& m, double target_share, double non_target_share) {
    // Strict comparisons: a NaN share never replaces a maximum.
    if (target_share > m.target) m.target = target_share;
    if (non_target_share > m.non_target) m.non_target = non_target_share;
}

}  // namespace

namespace {

// Whether every code is below its radix. The sparse layout does not check
// codes against the label counts, so a code may reach its radix; such cells
// cannot be numbered by a group index.
bool codes_within_radices(const CombCounts& counts) {
    const std::size_t d = counts.radices.size();
    for (std::size_t c = 0; c < counts.cells.size(); ++c)
        for (std::size_t j = 0; j < d; ++j)
            if (counts.codes[c * d + j] >= counts.radices[j]) return false;
    return true;
}

// (target share, non-target share) of cell c.
std::pair<double, double> shares_of(const CombCounts& counts, std::size_t c) {
    return {static_cast<double>(counts.cells[c].target) / counts.total_target,
            static_cast<double>(counts.cells[c].non_target) / counts.total_non_target};
}

// The groups of position p, numbered by the other positions' codes, the last
// one least significant: their count and each position's stride; `wide` when
// the count does not fit 64 bits.
struct GroupIndex {
    std::vector<std::uint64_t> strides;
    std::uint64_t n_groups = 1;
    bool wide = false;

    GroupIndex(const CombCounts& counts, std::size_t p) : strides(counts.radices.size(), 0) {
        for (std::size_t j = strides.size(); j-- > 0;) {
            if (j == p) continue;
            strides[j] = n_groups;
            if (!checked_mul(n_groups, counts.radices[j], n_groups)) wide = true;
        }
    }
    std::uint64_t group_of(const CombCounts& counts, std::size_t c, std::size_t p) const {
        const std::size_t d = strides.size();
        std::uint64_t group = 0;
        for (std::size_t j = 0; j < d; ++j)
            if (j != p) group += counts.codes[c * d + j] * strides[j];
        return group;
    }
};

// The sums of the group maxima, each way adding the groups in ascending group
// order. Few groups: a dense array (sums start at -0.0).
Maxima sum_dense_groups(const CombCounts& counts, const GroupIndex& index, std::size_t p) {
    std::vector<Maxima> maxima(static_cast<std::size_t>(index.n_groups));
    for (std::size_t c = 0; c < counts.cells.size(); ++c) {
        auto [ts, ns] = shares_of(counts, c);
        raise_to(maxima[static_cast<std::size_t>(index.group_of(counts, c, p))], ts, ns);
    }
    Maxima sum{-0.0, -0.0};
    for (const Maxima& m : maxima) {
        sum.target += m.target;
        sum.non_target += m.non_target;
    }
    return sum;
}

// Many groups: a map keyed by the 64-bit group index, sorted afterwards.
Maxima sum_hashed_groups(const CombCounts& counts, const GroupIndex& index, std::size_t p) {
    boost::unordered_flat_map<std::uint64_t, Maxima> maxima;
    maxima.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(index.n_groups, counts.cells.size())));
    for (std::size_t c = 0; c < counts.cells.size(); ++c) {
        auto [ts, ns] = shares_of(counts, c);
        raise_to(maxima[index.group_of(counts, c, p)], ts, ns);
    }
    std::vector<std::pair<std::uint64_t, Maxima>> ordered(maxima.begin(), maxima.end());
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Maxima sum;
    for (const auto& entry : ordered) {
        sum.target += entry.second.target;
        sum.non_target += entry.second.non_target;
    }
    return sum;
}

// No group index (codes at their radix, or more than 2^64 groups): an ordered
// map keyed by the other positions' codes, whose lexicographic order is the
// order of the group index.
Maxima sum_keyed_groups(const CombCounts& counts, std::size_t p) {
    const std::size_t d = counts.radices.size();
    std::map<std::vector<std::uint32_t>, Maxima> maxima;
    std::vector<std::uint32_t> key;
    for (std::size_t c = 0; c < counts.cells.size(); ++c) {
        key.clear();
        for (std::size_t j = 0; j < d; ++j)
            if (j != p) key.push_back(counts.codes[c * d + j]);
        auto [ts, ns] = shares_of(counts, c);
        raise_to(maxima[key], ts, ns);
    }
    Maxima sum;
    for (const auto& entry : maxima) {
        sum.target += entry.second.target;
        sum.non_target += entry.second.non_target;
    }
    return sum;
}

}  // namespace

std::vector<Residuals> concentration_from_counts(const CombCounts& counts) {
    const std::size_t d = counts.radices.size();
    const bool indexed = codes_within_radices(counts);
    std::vector<Residuals> result;
    result.reserve(d);
    for (std::size_t p = 0; p < d; ++p) {
        const GroupIndex index(counts, p);
        Maxima sum;
        if (indexed && !index.wide && index.n_groups <= DENSE_GROUP_LIMIT) {
            sum = sum_dense_groups(counts, index, p);
        } else if (indexed && !index.wide) {
            sum = sum_hashed_groups(counts, index, p);
        } else {
            sum = sum_keyed_groups(counts, p);
        }
        result.emplace_back(1.0 - sum.target, 1.0 - sum.non_target);
    }
    return result;
}

}  // namespace kelm::counter
