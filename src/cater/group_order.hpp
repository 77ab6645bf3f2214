// A group column's usable rows grouped by value bucket, made once per batch
// call for a column that several jobs share (the same values, length and
// null mask, each job with weights of its own) and then read by each of
// those jobs, concurrently: it is immutable once built.
//
// With integer weights a job then needs one pass over its weights (bucket
// sums) and a sort of the few buckets where levels are reached. With other
// weights it needs every pair in sorted order: the Sorted depth keeps that
// order too (row order within equal values, as the one-column kernel
// sorts), so such a job gathers its weights and sums them. The cuts are bit
// for bit those of the one-column kernel.
#pragma once

#include "cater/cater.hpp"
#include "cater/pair_sort.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelm::cater {

class GroupOrder {
public:
    enum class Depth : std::uint8_t {
        Buckets,  // rows grouped by bucket, in row order within each
        Sorted,   // and sorted within each bucket, with their keys
    };

    // Nothing when the column cannot be shared: a byte mask whose length
    // differs from the column's, or 2^32 rows and more. Such jobs take the
    // one-column kernel (which reports the mask error in its turn). The views
    // must outlive the order: a Buckets order reads them again for weights
    // that need the full sort.
    static std::optional<GroupOrder> build(const ColValues& values, const NullMask& nulls, Depth depth);

    std::size_t n_rows() const { return values_.length; }
    bool has_missing() const { return has_missing_; }

    // Cuts for one job's weights (one per row: the caller checks), as the
    // one-column kernel finds them, errors included.
    Status cuts(std::span<const double> weights, std::uint32_t n_cat, std::vector<double>& cuts) const;

private:
    GroupOrder(const ColValues& values, const NullMask& nulls, Depth depth, const BucketMap& map)
        : values_(values), nulls_(nulls), depth_(depth), map_(map) {}
    template <class V, class N>
    void fill(const V* v, N is_null);
    template <class V>
    void sort_buckets(const V* v);

    ColValues values_;
    NullMask nulls_;
    Depth depth_;
    BucketMap map_;
    bool has_missing_ = false;
    std::size_t n_usable_ = 0;
    std::vector<std::uint32_t> bucket_of_;  // per row; map_.n_buckets() for unusable rows
    std::vector<std::uint32_t> counts_;     // per bucket
    std::vector<std::uint32_t> starts_;     // per bucket and one more: first place in rows_
    std::vector<std::uint32_t> rows_;       // usable rows by bucket
    std::vector<std::uint64_t> keys_;       // Sorted: the key of each rows_ entry
};

// One job over a shared group column: bit for bit the result of
// cont_cater_kernel with the column's views, errors included (an order
// exists only for columns whose byte mask length matches).
Result<ContCaterData> cont_cater_kernel(const GroupOrder& group, std::span<const double> weights,
                                        const ColValues& target_values, const NullMask& target_null,
                                        const ColValues& non_target_values, const NullMask& non_target_null,
                                        std::uint32_t n_cat, double smoothing);

// True when every weight passes exact_weight: a shared column whose jobs all
// have such weights needs only the Buckets depth.
bool all_weights_exact(std::span<const double> weights);

}  // namespace kelm::cater
