"""Categorization benchmark: cater_cont and cater_cat against what a user would write.

cater_cont: 10^5 group rows, 2x10^4 target and 8x10^4 non-target rows, n_cat = 10, with whole
(Poisson) and with fractional weights. Prints the call, the kernel alone and the pair sort alone
(both timed in-process through the test hooks, when built), np.sort of the same values, and the
NumPy pipeline (argsort, cumsum, searchsorted, bincount), all in ns per group row, with the ratios.
Every figure is the best of several runs taken in turn with the others (one process).

cater_cat: 10^5 group rows over 1,000 categories (and nulls), 2x10^4 target and 8x10^4 non-target
rows, n_cat = 10, from Python lists; against the same categorization written with Polars
(group_by, sort, join) from the same lists.

Run: python bench/bench_cater.py [--quick]
"""
import sys
import time

import numpy as np

import kelm_rs

try:
    import _kelm_rs_tests as hooks
except ImportError:  # built only with -Ccmake.define.KELM_TEST_HOOKS=ON
    hooks = None

QUICK = "--quick" in sys.argv
N_GROUP, N_T, N_NT, N_CAT = 100_000, 20_000, 80_000, 10
N_CATEGORIES = 1_000
REPEAT = 5 if QUICK else 20


def best_of_each(calls, repeat=REPEAT):
    """Best time of each call, the calls taking turns so that a busy machine weighs on all alike."""
    best = [float("inf")] * len(calls)
    for _ in range(repeat):
        for i, f in enumerate(calls):
            start = time.perf_counter()
            f()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


# --- numerical -------------------------------------------------------------------------------------------------

def numpy_pipeline(group, weights, target, non_target, n_cat):
    """Weighted quantile cuts, right-closed bins and the two count columns, as a NumPy user writes it."""
    usable = ~np.isnan(group)
    values, w = group[usable], weights[usable]
    order = np.argsort(values)
    values, cum = values[order], np.cumsum(w[order])
    cum /= cum[-1]
    levels = np.arange(1, n_cat) / n_cat
    m = np.searchsorted(cum, levels)
    before = np.maximum(m - 1, 0)
    span = np.where(m > 0, cum[m] - cum[before], 1.0)
    cuts = np.where(m > 0, (values[m] - values[before]) * ((levels - cum[before]) / span) + values[before],
                    values[0])
    cuts = cuts[np.sort(np.unique(cuts, return_index=True)[1])]
    n_labels = cuts.size + 1
    counts = []
    for side in (target, non_target):
        codes = np.searchsorted(cuts, side, side="left")
        codes[np.isnan(side)] = n_labels
        counts.append(np.bincount(codes, minlength=n_labels + 1))
    return cuts, counts


def bench_cont():
    rng = np.random.default_rng(0)
    group = rng.normal(size=N_GROUP)
    target = rng.normal(0.3, 1.0, size=N_T)
    non_target = rng.normal(size=N_NT)
    per_row = 1e9 / N_GROUP
    # Whole weights (bootstrap counts) find their cuts without a full sort;
    # other weights sort every usable pair.
    for kind, weights in [("whole weights (Poisson counts)", rng.poisson(1.0, N_GROUP).astype(np.float64)),
                          ("fractional weights", rng.random(N_GROUP))]:
        result = kelm_rs.cater_cont(group, None, weights, target, None, non_target, None, N_CAT, 0.0)
        cuts, _ = numpy_pipeline(group, weights, target, non_target, N_CAT)
        assert np.allclose(result.cuts, cuts), "the NumPy pipeline computes other cuts"

        kernel_calls = []
        if hooks is not None:
            kernel_calls = [lambda: hooks.time_cont_kernel(group, weights, target, non_target, N_CAT, 1),
                            lambda: hooks.time_sort_pairs(group, weights, 1)]
        call, np_sort, pipeline, *_ = best_of_each([
            lambda: kelm_rs.cater_cont(group, None, weights, target, None, non_target, None, N_CAT, 0.0),
            lambda: np.sort(group),
            lambda: numpy_pipeline(group, weights, target, non_target, N_CAT)] + kernel_calls)
        print(f"cater_cont, {kind}: {N_GROUP} group rows, {N_T} target, {N_NT} non-target, n_cat {N_CAT} "
              f"(ns per group row)")
        print(f"  cater_cont call          {call * per_row:8.1f}")
        if hooks is not None:
            kernel = min(hooks.time_cont_kernel(group, weights, target, non_target, N_CAT, REPEAT),
                         hooks.time_cont_kernel(group, weights, target, non_target, N_CAT, REPEAT)) / N_GROUP
            sort = hooks.time_sort_pairs(group, weights, REPEAT) / N_GROUP
            print(f"  kernel alone             {kernel:8.1f}")
            print(f"  pair sort alone          {sort:8.1f}")
        print(f"  np.sort of the values    {np_sort * per_row:8.1f}")
        print(f"  NumPy pipeline           {pipeline * per_row:8.1f}")
        print(f"  call / np.sort           {call / np_sort:8.2f}x   (aim: <= 2.5)")
        if hooks is not None:
            print(f"  kernel / np.sort         {kernel / (np_sort * per_row):8.2f}x")
        print(f"  NumPy pipeline / call    {pipeline / call:8.2f}x   (aim: >= 4)")


# --- categorical -----------------------------------------------------------------------------------------------

def polars_cater_cat(pl, group, weights, target_weights, target, non_target, n_cat, sentinel):
    """The same categorization with Polars: group_by for the aggregates, sort for the orders, join to encode."""
    agg = (pl.DataFrame({"name": group, "w": weights, "t": target_weights})
           .with_columns(pl.col("name").fill_null(sentinel))
           .group_by("name").agg(pl.col("w").sum(), pl.col("t").sum())
           .sort(["w", "name"], descending=[True, False]))
    names, w, t = agg["name"].to_list(), agg["w"].to_numpy().copy(), agg["t"].to_numpy()
    default_source = names[-1]
    labels, missing, count, first = {}, None, 0, 0
    while count < n_cat and first < len(names):  # large categories: a short sequential loop
        s = w[first]
        if s < 1 / (n_cat - count):
            break
        if names[first] == sentinel:
            missing = str(count)
        else:
            labels[names[first]] = str(count)
        first += 1
        w[first:] *= 1 / (1 - s)
        count += 1
    n_rest = n_cat - count
    rest = (pl.DataFrame({"name": names[first:], "w": w[first:], "t": t[first:]})
            .with_columns(rate=pl.col("t") / pl.col("w"))
            .sort(["rate", "name"], nulls_last=True)
            .with_columns(cum=pl.col("w").cum_sum()))
    rest = rest.with_columns(bin=(pl.col("cum") * n_rest).floor().cast(pl.Int64).clip(0, n_rest - 1))
    for name, b in zip(rest["name"].to_list(), rest["bin"].to_list()):
        labels[name] = str(count + b)
    if sentinel in labels:
        missing = labels.pop(sentinel)
    default = missing if default_source == sentinel else labels[default_source]
    label_list = sorted(set(labels.values()), key=int)
    if missing is not None:
        label_list.append(missing)
    code_of = {label: i for i, label in enumerate(label_list)}
    mapping = pl.DataFrame({"name": list(labels), "code": [code_of[v] for v in labels.values()]},
                           schema={"name": pl.Utf8, "code": pl.UInt32})
    codes = []
    for side in (target, non_target):
        frame = pl.DataFrame({"name": side}, schema={"name": pl.Utf8})
        joined = frame.join(mapping, on="name", how="left", maintain_order="left")
        codes.append(joined.select(
            pl.when(pl.col("name").is_null()).then(code_of.get(missing, len(label_list)))
            .otherwise(pl.col("code").fill_null(code_of.get(default, len(label_list))))
        ).to_series().to_numpy())
    return labels, codes


def bench_cat():
    try:
        import polars as pl
    except ImportError:
        print("cater_cat: polars not installed, skipped")
        return
    rng = np.random.default_rng(1)
    names = [f"category_{i:04d}" for i in range(N_CATEGORIES)]
    popularity = rng.zipf(1.3, N_CATEGORIES).astype(float)
    popularity /= popularity.sum()
    picks = rng.choice(N_CATEGORIES, size=N_GROUP, p=popularity)
    group = [None if rng.random() < 0.02 else names[i] for i in picks]
    weights = (rng.random(N_GROUP) / N_GROUP * 2).tolist()
    target_weights = [w * (0.1 + 0.8 * (i % 7) / 7) for w, i in zip(weights, picks)]
    target = [names[i] for i in rng.choice(N_CATEGORIES, size=N_T, p=popularity)]
    non_target = [names[i] for i in rng.choice(N_CATEGORIES, size=N_NT, p=popularity)]
    target[::97] = [None] * len(target[::97])

    print(f"cater_cat: {N_GROUP} group rows, {N_CATEGORIES} categories, {N_T} target, {N_NT} non-target, "
          f"n_cat {N_CAT}")
    # lists built from a vocabulary repeat str objects; lists taken out of a frame hold one object per row
    fresh = lambda values: pl.Series(values, dtype=pl.Utf8).to_list()
    for kind, lists in [("shared str objects", (group, target, non_target)),
                        ("one str object per row", (fresh(group), fresh(target), fresh(non_target)))]:
        args = (lists[0], weights, target_weights, lists[1], lists[2], N_CAT, "__na__", 0.0)
        ours = kelm_rs.cater_cat(*args)
        labels, codes = polars_cater_cat(pl, *args[:-1])
        agree = np.mean(np.asarray(ours.target_codes.to_list()) == codes[0])
        call, polars = best_of_each([lambda: kelm_rs.cater_cat(*args), lambda: polars_cater_cat(pl, *args[:-1])],
                                    repeat=max(3, REPEAT // 2))
        print(f"  {kind}:")
        print(f"    cater_cat call         {call * 1e3:8.2f} ms")
        print(f"    Polars                 {polars * 1e3:8.2f} ms   (target codes agreeing: {agree:.1%})")
        print(f"    Polars / cater_cat     {polars / call:8.2f}x   (aim: >= 3)")


if __name__ == "__main__":
    bench_cont()
    bench_cat()
