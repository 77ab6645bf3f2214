// Private to src/corr: the derived values of one table row, the formula the
// vectorized column builder applies lane by lane.
#pragma once

#include <cmath>
#include <cstdint>

namespace kelm::table_math {

// Per-table constants. The square roots of the totals and the smoothed
// denominators are the same for every row; computing them once gives the
// same values as computing them per row.
struct Totals {
    double total_target = 0.0;      // Nt
    double total_non_target = 0.0;  // Nn
    double sqrt_total_target = 0.0;
    double sqrt_total_non_target = 0.0;
    double alpha = 0.0;
    double smooth_target_total = 0.0;      // Nt + k*alpha
    double smooth_non_target_total = 0.0;  // Nn + k*alpha

    Totals(double nt_total, double t_total, double alpha_, double k_as_float)
        : total_target(t_total),
          total_non_target(nt_total),
          sqrt_total_target(std::sqrt(t_total)),
          sqrt_total_non_target(std::sqrt(nt_total)),
          alpha(alpha_),
          smooth_target_total(t_total + k_as_float * alpha_),
          smooth_non_target_total(nt_total + k_as_float * alpha_) {}
};

struct Row {
    double proportion, proportion_right, diff, diff_plain, max_proportion;
    double proportion_smooth, proportion_right_smooth, diff_plain_smooth;
};

// The parts of a row's values that depend on one count only.
struct Leaves {
    double share;        // count / its side's total
    double root;         // sqrt(count)
    double smooth_share; // (count + alpha) / its side's smoothed total
};

[[gnu::always_inline]] inline Leaves non_target_leaves(double nt_f, const Totals& c, bool smooth) {
    return {nt_f / c.total_non_target, std::sqrt(nt_f), smooth ? (nt_f + c.alpha) / c.smooth_non_target_total : 0.0};
}

[[gnu::always_inline]] inline Leaves target_leaves(double t_f, const Totals& c, bool smooth) {
    return {t_f / c.total_target, std::sqrt(t_f), smooth ? (t_f + c.alpha) / c.smooth_target_total : 0.0};
}

// The operations and their order are the table's definition; this unit is
// built without FMA contraction, so every copy rounds alike.
[[gnu::always_inline]] inline Row combine(std::uint32_t nt, std::uint32_t t, const Leaves& u, const Leaves& v,
                                          const Totals& c, bool smooth) {
    Row row;
    const double nt_f = static_cast<double>(nt);
    const double t_f = static_cast<double>(t);
    row.proportion = u.share;
    row.proportion_right = v.share;
    // m > o exactly when the target share exceeds the non-target share; the
    // margin pulls weakly supported differences to zero. x - M is x + (-M)
    // in IEEE arithmetic, so one division serves both signs.
    const double m = c.total_non_target * t_f;
    const double o = c.total_target * nt_f;
    const double margin = c.total_non_target * v.root + c.total_target * u.root + t_f * c.sqrt_total_non_target +
                          nt_f * c.sqrt_total_target;
    const bool up = m > o;
    const double shrunk = (m - o + (up ? -margin : margin)) / (o + m);
    const double up_diff = shrunk > 0.0 ? shrunk : 0.0;
    const double down_diff = shrunk < 0.0 ? shrunk : 0.0;
    row.diff = up ? up_diff : (o > m ? down_diff : 0.0);
    row.diff_plain = row.proportion_right - row.proportion;
    row.max_proportion = (row.proportion_right != row.proportion_right) || row.proportion > row.proportion_right
                             ? row.proportion
                             : row.proportion_right;
    if (smooth) {
        row.proportion_smooth = u.smooth_share;
        row.proportion_right_smooth = v.smooth_share;
        row.diff_plain_smooth = row.proportion_right_smooth - row.proportion_smooth;
    }
    return row;
}

[[gnu::always_inline]] inline Row derive(std::uint32_t nt, std::uint32_t t, const Totals& c, bool smooth) {
    return combine(nt, t, non_target_leaves(static_cast<double>(nt), c, smooth),
                   target_leaves(static_cast<double>(t), c, smooth), c, smooth);
}

}  // namespace kelm::table_math
