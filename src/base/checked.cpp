/*
 * Multiplies the feature count by the repetition count, and turns a product too large for 64 bits
 * into a ValueError that names both inputs.
 */
#include "base/checked.hpp"

#include "base/text.hpp"

namespace kelm {

Result<std::uint64_t> job_count(std::uint64_t n_features, std::uint64_t n_reps) {
    std::uint64_t n_jobs = 0;
    if (!checked_mul(n_features, n_reps, n_jobs))
        return value_error("n_features * n_reps does not fit in a machine word (n_features = " + decimal(n_features) +
                           ", n_reps = " + decimal(n_reps) + ")");
    return n_jobs;
}

}  // namespace kelm
