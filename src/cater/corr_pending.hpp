// Declaration of the correlation table builder until corr/corr.hpp carries it.
#pragma once

#include "corr/corr.hpp"

namespace kelm {

Result<CorrTable> compute_corr(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                               std::span<const std::uint32_t> label_counts, double alpha);

}  // namespace kelm
