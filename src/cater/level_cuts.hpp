// The level walk shared by every way of reaching the cumulative shares: for
// each level l / n_cat, the first sorted pair whose share reaches it, the cut
// interpolated there, and the duplicate test. Private to src/cater.
//
// A Curve gives, over the usable pairs in sorted order (n = size() >= 1):
//   size()
//   share(j)              the running weight sum through pair j over the total
//   value(j)              the value of pair j
//   first_reaching(q, m)  the first j >= m with share(j) >= q, or size();
//                         called only with share(i) < q for every i < m
// Only the pairs at and just before a reached index are ever asked for, so a
// curve may hold nothing but those.
#pragma once

#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace kelm::cater {

// The cuts kept so far, each new one appended unless it equals (==) a kept
// one. While the kept cuts ascend (an interpolated cut lies in
// (v[m-1], v[m]], and m never decreases, so they do unless a cut is NaN or
// rounds past v[m]) only the last one can be equal. After that every kept cut
// is a candidate, so they go into a hash set: a single -inf value gives a NaN
// cut at the next level, and scanning all kept cuts for every later one made
// the walk quadratic in n_cat (seconds at 10^5 levels). A NaN cut equals
// nothing and is kept without a lookup (a column of equal infinities gives one
// at every level, inf - inf). std::hash<double> hashes both zeros alike, so
// the set agrees with ==.
class KeptCuts {
public:
    explicit KeptCuts(std::vector<double>& cuts) : cuts_(cuts) {}

    void add(double cut) {
        if (std::isnan(cut)) {
            stop_ascending();
            cuts_.push_back(cut);
            return;
        }
        if (!cuts_.empty()) {
            const double last = cuts_.back();
            if (cut == last) return;
            if (!(ascending_ && cut > last)) {
                stop_ascending();
                if (!seen_.insert(cut).second) return;
            }
        }
        cuts_.push_back(cut);
    }

private:
    void stop_ascending() {
        if (!ascending_) return;
        ascending_ = false;
        for (double kept : cuts_)
            if (!std::isnan(kept)) seen_.insert(kept);
    }

    std::vector<double>& cuts_;
    bool ascending_ = true;
    std::unordered_set<double> seen_;  // every non-NaN kept cut, once they stopped ascending
};

// The first level index in [from, n_cat) whose level lies above `reached`,
// or n_cat. Levels rise with their index, so a bisection finds it.
inline std::uint32_t first_level_above(double reached, std::uint32_t from, std::uint32_t n_cat) {
    const double n_levels = static_cast<double>(n_cat);
    std::uint32_t lo = from, hi = n_cat;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (reached >= static_cast<double>(mid) / n_levels) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Levels between two poll points (base/interrupt.hpp) of the level walk.
inline constexpr std::uint32_t LEVEL_POLL_MASK = 4095;

// Cuts for the levels 1/n_cat .. (n_cat-1)/n_cat (n_cat >= 2), appended to
// `cuts` in the order found. The only errors are a level that no share
// reaches and an interrupt.
template <class Curve>
Status level_cuts(const Curve& curve, std::uint32_t n_cat, std::vector<double>& cuts) {
    const std::size_t n = curve.size();
    std::size_t m = 0;
    KeptCuts kept(cuts);
    const double n_levels = static_cast<double>(n_cat);
    std::uint32_t steps = 0;
    for (std::uint32_t l = 1; l < n_cat; ++l) {
        // With n_cat up to 2^32 this walk can run for minutes.
        if ((++steps & LEVEL_POLL_MASK) == 0 && interrupt::requested()) return interrupt::interrupted();
        const double q = static_cast<double>(l) / n_levels;
        m = curve.first_reaching(q, m);
        if (m == n) return value_error("quantile " + shortest_float(q) + " not reached by cumulative weights");
        double cut;
        bool repeats;  // every level up to share(m) gives this same cut
        if (m == 0) {
            cut = curve.value(0);
            repeats = true;
        } else {
            const double v_m = curve.value(m);
            const double v_before = curve.value(m - 1);
            const double share_m = curve.share(m), share_before = curve.share(m - 1);
            cut = (v_m - v_before) * ((q - share_before) / (share_m - share_before)) + v_before;
            // A zero difference makes the cut v_before for every level in
            // (share_before, share_m], where the fraction stays finite. (A
            // NaN difference, of two equal infinities, gives NaN cuts, which
            // are all kept; with negative weights share_before may lie above
            // the level.)
            repeats = v_m - v_before == 0.0 && share_before < q;
        }
        kept.add(cut);
        if (repeats) {
            // The levels up to share(m) all stop at this m (it is the first
            // index at or after m reaching them) and give this cut again, a
            // duplicate: go straight to the first level above share(m). On
            // tied data this spares up to 2^32 levels without changing the cuts.
            l = first_level_above(curve.share(m), l + 1, n_cat) - 1;  // the loop's increment moves past it
        }
    }
    return {};
}

}  // namespace kelm::cater
