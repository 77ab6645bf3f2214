// Categorical categorization: weight aggregation by category text, large
// categories as bins of their own, target-rate quantile bins for the rest,
// and the category-to-label mapping with its code order.
//
// Plain C++. Category texts are borrowed views: the caller keeps the texts
// alive until the last bin_cat call on the CatBins that refers to them.
#pragma once

#include "base/error.hpp"
#include "corr/corr.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm {

// A column of optional category texts: the distinct entries once, each row
// as an index into them (NULL_ROW for a null row). Equal texts may appear as
// several entries (the caller dedupes cheaply, e.g. by object identity);
// everything downstream merges them by text.
struct CategoryColumn {
    static constexpr std::uint32_t NULL_ROW = 0xFFFFFFFFu;
    std::vector<std::string_view> texts;
    std::vector<std::uint32_t> rows;
};

// Hash of category texts, seeded once per process with a random value so that
// crafted texts cannot be aimed at one bucket. Results never depend on it:
// every order that reaches a result is sorted with a complete tie-break.
struct CategoryHash {
    std::size_t operator()(std::string_view text) const noexcept;
};
using CategoryCodes = boost::unordered_flat_map<std::string_view, std::uint32_t, CategoryHash>;

struct CatBins {
    std::vector<std::pair<std::string, std::string>> mapping;  // (category, label), in decision order
    std::string default_label;
    std::optional<std::string> missing_label;
    std::vector<std::string> label_list;  // code order: labels by numeric value, then the missing label
    // What bin_cat needs: the code of every mapped category (keys borrow the
    // group's texts), the code of unknown texts, the code of null rows.
    CategoryCodes code_of;
    std::uint32_t default_code = 0;
    std::uint32_t missing_code = 0;
};

// The result of one categorical categorization, owning all its data.
struct CatCaterData {
    std::vector<std::pair<std::string, std::string>> mapping;
    std::string default_label;
    std::optional<std::string> missing_label;
    Codes target_codes;
    Codes non_target_codes;
    CorrTable corr;
};

// Categorizes the group rows (value, weight, target weight), all three of the
// same length (the caller checks). `n_cat` = 0 with a non-empty group is a
// ValueError; large categories that take every bin leave the remaining
// categories in the last large bin.
Result<CatBins> categorize_cat(const CategoryColumn& group_values, std::span<const double> weights,
                               std::span<const double> target_weights, std::uint32_t n_cat,
                               std::string_view missing_sentinel);

// Codes of one list of categories: null rows get the missing code, mapped
// texts their label's position in the label list, other texts the default's.
Codes bin_cat(const CategoryColumn& values, const CatBins& bins);

}  // namespace kelm
