// Categorical categorization core. Works on borrowed category texts and plain
// arrays; only the category records (one per distinct text) are sorted.
#include "cater/cater.hpp"

#include "base/float_order.hpp"
#include "base/text.hpp"

#include <boost/container_hash/hash.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace kelm {
namespace {

std::size_t random_seed() {
    try {
        std::random_device device;
        return (static_cast<std::size_t>(device()) << 32) ^ device();
    } catch (...) {
        // No entropy source: a per-process address still varies between runs.
        return reinterpret_cast<std::uintptr_t>(&random_seed) * 0x9E3779B97F4A7C15ull;
    }
}

struct Record {
    std::string_view name;
    double w;
    double t;
};

// Rate keys: the total order, except that every NaN (whatever its sign bit)
// sorts after all numbers, +inf included.
std::uint64_t rate_key(double rate) {
    return std::isnan(rate) ? std::numeric_limits<std::uint64_t>::max() : total_order_key(rate);
}

// A label's numeric value: an unsigned decimal with an optional leading "+";
// anything else (overflow included) counts as 0.
std::uint64_t label_number(std::string_view label) {
    if (!label.empty() && label.front() == '+') label.remove_prefix(1);
    if (label.empty()) return 0;
    std::uint64_t value = 0;
    for (char ch : label) {
        if (ch < '0' || ch > '9') return 0;
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned>(ch - '0'), &value))
            return 0;
    }
    return value;
}

const std::string MISSING_PREFIX = "__missing__";

// Places the records of one bin: a missing category alone names the bin's
// missing label; next to others it gets the prefixed label and they map to
// the plain one.
void place_bin(std::span<const Record* const> members, const std::string& label, std::string_view sentinel,
               CatBins& bins) {
    bool has_missing = false;
    for (const Record* r : members) has_missing |= r->name == sentinel;
    if (has_missing) bins.missing_label = members.size() == 1 ? label : MISSING_PREFIX + label;
    for (const Record* r : members)
        if (r->name != sentinel) bins.mapping.emplace_back(std::string(r->name), label);
}

}  // namespace

std::size_t CategoryHash::operator()(std::string_view text) const noexcept {
    static const std::size_t seed = random_seed();
    std::size_t hash = seed;
    boost::hash_range(hash, text.begin(), text.end());
    return hash;
}

namespace {

// Aggregates w and t per category in row order; nulls join the sentinel's
// record. Texts are resolved to records once per distinct entry.
std::vector<Record> aggregate_records(const CategoryColumn& group_values, std::span<const double> weights,
                                      std::span<const double> target_weights, std::string_view missing_sentinel) {
    std::vector<Record> records;
    boost::unordered_flat_map<std::string_view, std::uint32_t, CategoryHash> index_of;
    auto record_of = [&](std::string_view name) {
        auto [it, inserted] = index_of.try_emplace(name, static_cast<std::uint32_t>(records.size()));
        if (inserted) records.push_back(Record{name, 0.0, 0.0});
        return it->second;
    };
    constexpr std::uint32_t UNRESOLVED = 0xFFFFFFFFu;
    std::vector<std::uint32_t> record_of_text(group_values.texts.size(), UNRESOLVED);
    std::uint32_t null_record = UNRESOLVED;
    for (std::size_t r = 0; r < group_values.rows.size(); ++r) {
        const std::uint32_t text = group_values.rows[r];
        std::uint32_t* slot = text == CategoryColumn::NULL_ROW ? &null_record : &record_of_text[text];
        if (*slot == UNRESOLVED)
            *slot = record_of(text == CategoryColumn::NULL_ROW ? missing_sentinel : group_values.texts[text]);
        Record& record = records[*slot];
        record.w += weights[r];
        record.t += target_weights[r];
    }
    return records;
}

// Large categories, heaviest first: bins of their own while the heaviest
// remaining record holds at least an equal share of the bins left. Returns
// the number of records taken; `count` is the number of bins they fill.
std::size_t take_large_categories(std::vector<Record>& records, std::uint32_t n_cat, std::string_view sentinel,
                                  CatBins& bins, std::uint32_t& count) {
    std::size_t first = 0;
    count = 0;
    bool all_nan = false;  // every remaining w is NaN: rescaling changes nothing
    while (count < n_cat && first < records.size()) {
        const double s = records[first].w;
        if (s < 1.0 / static_cast<double>(n_cat - count)) break;
        const Record& large = records[first++];
        const std::string label = decimal(count);
        if (large.name == sentinel) {
            bins.missing_label = label;
        } else {
            bins.mapping.emplace_back(std::string(large.name), label);
        }
        const double factor = 1.0 / (1.0 - s);
        if (!all_nan) {
            for (std::size_t i = first; i < records.size(); ++i) records[i].w *= factor;
            all_nan = std::isnan(factor);
        }
        ++count;
    }
    return first;
}

// Every bin went to a large category: the leftovers (next to no weight) join
// the last large bin, in weight order, under the rule of a shared bin.
void join_last_large_bin(std::span<const Record> rest, std::uint32_t count, std::string_view sentinel,
                         CatBins& bins) {
    const std::string label = decimal(count - 1);
    bool shares_missing = bins.missing_label == label;
    for (const Record& r : rest) shares_missing |= r.name == sentinel;
    if (shares_missing) bins.missing_label = MISSING_PREFIX + label;
    for (const Record& r : rest)
        if (r.name != sentinel) bins.mapping.emplace_back(std::string(r.name), label);
}

// The remaining records in n_rest target-rate quantile bins, numbered on from
// the large bins' `count`.
void bin_by_rate(std::span<const Record> rest, std::uint32_t n_rest, std::uint32_t count, std::string_view sentinel,
                 CatBins& bins) {
    // Target-rate order, equal rates by name.
    std::vector<std::pair<std::uint64_t, const Record*>> by_rate;
    by_rate.reserve(rest.size());
    for (const Record& r : rest) by_rate.emplace_back(rate_key(r.t / r.w), &r);
    std::sort(by_rate.begin(), by_rate.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->name < b.second->name;
    });
    // Bin of each record: the first level j / n_rest strictly above the
    // running weight numbers bin j - 1; none above: the last bin. Levels
    // strictly ascend, so the first one is found by bisection.
    const double n_levels = static_cast<double>(n_rest);
    std::vector<std::pair<std::uint32_t, const Record*>> by_bin;
    by_bin.reserve(by_rate.size());
    double running = 0.0;
    for (const auto& [key, r] : by_rate) {
        running += r->w;
        std::uint32_t bin = 0;
        if (n_rest > 1) {
            std::uint32_t lo = 1, hi = n_rest;  // first j in [lo, hi) with j / n_rest > running
            while (lo < hi) {
                std::uint32_t mid = lo + (hi - lo) / 2;
                if (static_cast<double>(mid) / n_levels > running) {
                    hi = mid;
                } else {
                    lo = mid + 1;
                }
            }
            bin = lo - 1;  // lo == n_rest: no level above, the last bin
        }
        by_bin.emplace_back(bin, r);
    }
    std::stable_sort(by_bin.begin(), by_bin.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const Record*> members;
    for (std::size_t i = 0; i < by_bin.size();) {
        std::size_t j = i;
        members.clear();
        while (j < by_bin.size() && by_bin[j].first == by_bin[i].first) members.push_back(by_bin[j++].second);
        place_bin(members, decimal(std::uint64_t{count} + by_bin[i].first), sentinel, bins);
        i = j;
    }
}

// Default label: the lightest category's label.
Status resolve_default(std::string_view default_source, std::string_view sentinel, CatBins& bins) {
    if (default_source == sentinel) {
        if (!bins.missing_label) return value_error("default category could not be resolved");
        bins.default_label = *bins.missing_label;
        return {};
    }
    auto found = std::find_if(bins.mapping.begin(), bins.mapping.end(),
                              [&](const auto& pair) { return pair.first == default_source; });
    if (found == bins.mapping.end()) return value_error("default category could not be resolved");
    bins.default_label = found->second;
    return {};
}

// Label list: distinct mapping labels by numeric value (stable), then the
// missing label when it is not among them.
void make_label_list(CatBins& bins) {
    boost::unordered_flat_map<std::string_view, std::uint32_t> seen;
    for (const auto& [name, label] : bins.mapping)
        if (seen.emplace(label, 0).second) bins.label_list.push_back(label);
    std::stable_sort(bins.label_list.begin(), bins.label_list.end(),
                     [](const std::string& a, const std::string& b) { return label_number(a) < label_number(b); });
    if (bins.missing_label && !seen.contains(*bins.missing_label)) bins.label_list.push_back(*bins.missing_label);
}

// Codes are positions in the label list; a label outside it gets the list's
// length. Every mapped category's code is keyed by the group's own texts (the
// records hold the same names as the mapping).
void assign_codes(std::span<const Record> records, std::string_view sentinel, CatBins& bins) {
    boost::unordered_flat_map<std::string_view, std::uint32_t> position_of;
    for (std::size_t i = 0; i < bins.label_list.size(); ++i)
        position_of.emplace(bins.label_list[i], static_cast<std::uint32_t>(i));
    auto position = [&](const std::string& label) {
        auto it = position_of.find(label);
        return it == position_of.end() ? static_cast<std::uint32_t>(bins.label_list.size()) : it->second;
    };
    bins.default_code = position(bins.default_label);
    bins.missing_code =
        bins.missing_label ? position(*bins.missing_label) : static_cast<std::uint32_t>(bins.label_list.size());
    bins.code_of.reserve(bins.mapping.size());
    for (const Record& r : records)
        if (r.name != sentinel) bins.code_of.emplace(r.name, 0);
    for (const auto& [name, label] : bins.mapping) bins.code_of.find(std::string_view(name))->second = position(label);
}

}  // namespace

Result<CatBins> categorize_cat(const CategoryColumn& group_values, std::span<const double> weights,
                               std::span<const double> target_weights, std::uint32_t n_cat,
                               std::string_view missing_sentinel) {
    std::vector<Record> records = aggregate_records(group_values, weights, target_weights, missing_sentinel);
    CatBins bins;
    if (records.empty()) {
        bins.default_label = "0";
        return bins;
    }
    if (n_cat == 0) return value_error("n_cat must be at least 1 to categorize a non-empty group");

    // Heaviest first under the total order; equal weights by name.
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        std::uint64_t ka = total_order_key(a.w), kb = total_order_key(b.w);
        return ka != kb ? ka > kb : a.name < b.name;
    });
    const std::string_view default_source = records.back().name;

    std::uint32_t count = 0;
    const std::size_t first = take_large_categories(records, n_cat, missing_sentinel, bins, count);
    if (first < records.size()) {
        std::span<const Record> rest(records.data() + first, records.size() - first);
        if (n_cat == count) {
            join_last_large_bin(rest, count, missing_sentinel, bins);
        } else {
            bin_by_rate(rest, n_cat - count, count, missing_sentinel, bins);
        }
    }
    KELM_RETURN_IF_ERROR(resolve_default(default_source, missing_sentinel, bins));
    make_label_list(bins);
    assign_codes(records, missing_sentinel, bins);
    return bins;
}

namespace {

// Codes of one list of categories (see cat_cater_table).
Codes bin_cat(const CategoryColumn& values, const CatBins& bins) {
    std::vector<std::uint32_t> code_of_text(values.texts.size());
    for (std::size_t i = 0; i < values.texts.size(); ++i) {
        auto it = bins.code_of.find(values.texts[i]);
        code_of_text[i] = it == bins.code_of.end() ? bins.default_code : it->second;
    }
    Codes codes(values.rows.size());
    for (std::size_t r = 0; r < values.rows.size(); ++r) {
        const std::uint32_t text = values.rows[r];
        codes[r] = text == CategoryColumn::NULL_ROW ? bins.missing_code : code_of_text[text];
    }
    return codes;
}

}  // namespace

Result<CatCaterData> cat_cater_table(CatBins bins, const CategoryColumn& target, const CategoryColumn& non_target,
                                     double smoothing) {
    CatCaterData data;
    data.target_codes = bin_cat(target, bins);
    data.non_target_codes = bin_cat(non_target, bins);
    const CodeSpan target_columns[] = {data.target_codes};
    const CodeSpan non_target_columns[] = {data.non_target_codes};
    const std::uint32_t label_counts[] = {static_cast<std::uint32_t>(bins.label_list.size())};
    Result<CorrTable> corr = compute_corr(target_columns, non_target_columns, label_counts, smoothing);
    if (!corr.ok()) return std::move(corr.error());
    data.corr = std::move(corr).value();
    data.mapping = std::move(bins.mapping);
    data.default_label = std::move(bins.default_label);
    data.missing_label = std::move(bins.missing_label);
    return data;
}

}  // namespace kelm
