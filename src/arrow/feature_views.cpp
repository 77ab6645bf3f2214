// Resolving a batch call's feature columns by name and viewing them in place.
#include "arrow/arrow.hpp"

#include "trace/trace.hpp"

namespace kelm::arrow {

Result<FeatureViews> feature_views(std::span<const Frame, 3> frames, std::span<const std::string> names) {
    // Taken from the first frame only; indexing the other frames by rep relies on every frame
    // having this many batches.
    const std::size_t n_reps = frames[0].batches.size();
    const std::size_t n_jobs = n_reps * names.size();
    std::vector<std::size_t> columns[3];
    // Reaches finish() only when every name resolves, since each not-found path returns first.
    trace::Scope scope("rs.arrow.resolve_columns");  // recorded only when every name resolves
    for (std::size_t f = 0; f < 3; ++f) {
        columns[f].reserve(n_jobs);
        for (std::size_t rep = 0; rep < n_reps; ++rep) {
            for (const std::string& name : names) {
                std::optional<std::size_t> index = find_column(frames[f].batches[rep], name);
                if (!index)
                    return value_error(std::string(frames[f].label) + " stream " + decimal(rep) + ": column " + name +
                                       " not found");
                // Indices are stored in job order, rep * names.size() + k, which is the order the
                // second pass reads them back.
                columns[f].push_back(*index);
            }
        }
    }
    scope.finish();

    FeatureViews views;
    for (std::size_t f = 0; f < 3; ++f) views.frames[f].resize(n_jobs);
    for (std::size_t rep = 0; rep < n_reps; ++rep) {
        for (std::size_t k = 0; k < names.size(); ++k) {
            const std::size_t job = rep * names.size() + k;
            for (std::size_t f = 0; f < 3; ++f) {
                Result<ColumnView> view =
                    column_view(frames[f].batches[rep], columns[f][job], frames[f].label, rep, names[k]);
                // The first failing view, in job order, ends the call, and every view built so far
                // is dropped.
                if (!view.ok()) return std::move(view.error());
                views.frames[f][job] = view.value();
            }
        }
    }
    return views;
}

}  // namespace kelm::arrow
