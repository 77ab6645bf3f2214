"""Node data for the batch tests: Polars frames per repetition and the same
columns as numpy buffers and byte masks."""

import numpy as np
import polars as pl


def make_node(n_features, n_reps, n_group=40, n_target=12, n_non_target=30, seed=0, null_share=0.1,
              integer=False):
    """Returns (group, target, non_target, weights, names): the frames are
    lists of Polars frames (one per repetition), weights numpy arrays."""
    rng = np.random.default_rng(seed)
    names = [f"f{k}" for k in range(n_features)]

    def frame(n_rows):
        columns = {}
        for name in names:
            if integer:
                values = rng.integers(-5, 6, size=n_rows)
            else:
                values = np.round(rng.normal(size=n_rows), 2)
            nulls = rng.random(n_rows) < null_share
            dtype = pl.Int64 if integer else pl.Float64
            columns[name] = pl.Series(name, [None if null else v.item() for v, null in zip(values, nulls)], dtype)
        return pl.DataFrame(columns)

    group = [frame(n_group) for _ in range(n_reps)]
    target = [frame(n_target) for _ in range(n_reps)]
    non_target = [frame(n_non_target) for _ in range(n_reps)]
    weights = [rng.integers(1, 4, size=n_group).astype(np.float64) for _ in range(n_reps)]
    return group, target, non_target, weights, names


def column_buffers(frames, names):
    """Flattened (values, masks) lists, repetition-major; a column without
    nulls gets the mask None."""
    values, masks = [], []
    for frame in frames:
        for name in names:
            column = frame[name]
            values.append(column.cast(pl.Float64).fill_null(0.0).to_numpy().copy())
            masks.append(column.is_null().to_numpy().astype(np.uint8) if column.null_count() else None)
    return values, masks


def buffer_args(group, target, non_target, weights, names):
    g, gn = column_buffers(group, names)
    t, tn = column_buffers(target, names)
    n, nn = column_buffers(non_target, names)
    return g, gn, weights, t, tn, n, nn


def run_buffers(km, group, target, non_target, weights, names, n_cat=4, smoothing=0.5, method="hellinger"):
    return km.cater_cont_batch(*buffer_args(group, target, non_target, weights, names), len(names), len(group),
                               n_cat, smoothing, method)


def run_arrow(km, group, target, non_target, weights, names, n_cat=4, smoothing=0.5, method="hellinger"):
    return km.cater_cont_batch_arrow(group, target, non_target, weights, names, len(group), n_cat, smoothing,
                                     method)


ATTRIBUTES = ["median_rep", "median_score", "cuts", "labels", "missing", "all_cuts", "all_labels", "all_missing",
              "scores", "label_counts", "target_codes", "non_target_codes", "corrs"]
TABLE_COLUMNS = ["combo", "count", "count_right", "proportion", "proportion_right", "diff", "diff_plain",
                 "max_proportion", "proportion_smooth", "proportion_right_smooth", "diff_plain_smooth", "smooth"]


def plain(result):
    """The result as plain Python values, for equality checks (floats
    compared by their bits via repr, so NaN and -0.0 count)."""
    out = {}
    for name in ATTRIBUTES:
        value = getattr(result, name)
        if name in ("target_codes", "non_target_codes"):
            value = [codes.to_list() for codes in value]
        elif name == "corrs":
            value = [{c: getattr(t, c) for c in TABLE_COLUMNS} for t in value]
        out[name] = repr(value)
    return out
