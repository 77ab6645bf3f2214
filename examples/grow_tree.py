"""Grow a small tree node by node with kelm_rs, the way the model package does.

Run it without arguments to use the breast-cancer data bundled with scikit-learn
(569 rows, 30 numerical features; the target is "malignant"), or point it at
your own table:

    python examples/grow_tree.py --input data.parquet --target churned --depth 3

How a node's data is formed. A node is a set of rows of the input table. Per
repetition r (``--reps`` of them) the script draws len(node) rows with
replacement (Polars ``sample`` with a seed per node and repetition) and counts
how often each row was drawn; a row's weight is its count divided by the
number of draws, so the weights of one repetition sum to 1 and undrawn rows
weigh 0. Then:

* the group frame is every row of the node with that repetition's weights, and
  for categorical features a target weight of weight * y;
* the target count rows are the node's rows with y = 1, the non-target count
  rows those with y = 0, each in node order and identical in every
  repetition.

So the bootstrap moves the cut points and category bins, while the counts in
every correlation table are the node's own rows. That keeps the bin codes of
every repetition aligned with the node's rows, so the winner's codes split
the node directly.

Per node:

1. ``cater_cont_batch_arrow`` categorizes every numerical feature in every
   repetition in one call, reading the Polars frames through the Arrow stream
   interface; each string (or boolean) column goes through ``cater_cat`` once
   per repetition and ``score``. A feature is represented by its median
   repetition (the upper median of its scores, ties by repetition).
2. The features are numbered by descending median score (ties by name) and
   ``counter_batch`` searches combinations of 2 .. ``--n-dims`` of them.
3. The winner (a combination, or the best single feature if none beats it by
   ``--min-improvement``) is taken in its median repetition. Its cells whose
   target share exceeds the node's go to the "higher share" child, the other
   cells (missing bins included) to the "lower share" child.

A node becomes a leaf at ``--depth``, below ``--min-rows`` rows, when it holds
only one class, or when the winner does not separate its rows. The tree is
printed node by node and drawn into a PNG (``--png``). ``--trace`` turns on the
module's timing scopes and prints ``kelm_rs.trace_report()`` at the end.

Needs the ``demo`` extra: ``pip install ".[demo]"``.
"""
from __future__ import annotations

import argparse
import math
import os
import sys
import time
from dataclasses import dataclass, field

import numpy as np
import polars as pl

import kelm_rs

SCORE_METHODS = ["hellinger", "diff_all_1.0", "diff_all_1.5", "diff_all_2.0", "diff_dir_1.0", "diff_dir_1.5",
                 "diff_dir_2.0", "lift_dir_1.0", "lift_dir_1.5", "lift_dir_2.0"]
MISSING_SENTINEL = "\x00missing"  # a category name no real text column holds
ROW_ID = "__row_id"


class DemoError(Exception):
    """A problem with the input table or the options, reported without a traceback."""


# ---------------------------------------------------------------------------
# Input


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--input", help="CSV or Parquet file (default: scikit-learn's breast-cancer data)")
    p.add_argument("--target", help="binary target column: 0/1 or booleans (default for the bundled data: malignant)")
    p.add_argument("--depth", type=int, default=3, help="number of split levels (default 3)")
    p.add_argument("--reps", type=int, default=10, help="bootstrap repetitions per node (default 10)")
    p.add_argument("--n-cat", type=int, default=5, help="bins per feature (default 5)")
    p.add_argument("--score", default="hellinger", choices=SCORE_METHODS, help="score method (default hellinger)")
    p.add_argument("--n-dims", type=int, default=2, help="largest combination searched (default 2)")
    p.add_argument("--min-improvement", type=float, default=0.05,
                   help="relative gain a combination needs over the best single feature (default 0.05)")
    p.add_argument("--smoothing", type=float, default=0.0, help="Laplace smoothing of the tables (default 0)")
    p.add_argument("--min-rows", type=int, default=30, help="do not split nodes with fewer rows (default 30)")
    p.add_argument("--top", type=int, default=5, help="features listed per node (default 5)")
    p.add_argument("--seed", type=int, default=0, help="seed of the bootstrap draws (default 0)")
    p.add_argument("--png", default="grow_tree.png", help="picture of the tree (default grow_tree.png)")
    p.add_argument("--no-progress", action="store_true", help="hide the progress bar")
    p.add_argument("--trace", action="store_true", help="time the native hot paths and print the report")
    args = p.parse_args(argv)
    for option, value, least in (("--depth", args.depth, 0), ("--reps", args.reps, 1), ("--n-cat", args.n_cat, 2),
                                 ("--n-dims", args.n_dims, 1), ("--min-rows", args.min_rows, 0),
                                 ("--top", args.top, 0)):
        if value < least:
            p.error(f"{option} must be at least {least}")
    return args


def load_table(path, target):
    """Returns (frame, target column name)."""
    if path is None:
        from sklearn.datasets import load_breast_cancer

        data = load_breast_cancer()
        frame = pl.DataFrame(np.asarray(data.data, dtype=np.float64), schema=list(data.feature_names), orient="row")
        # scikit-learn codes benign as 1; the class of interest here is malignant.
        frame = frame.with_columns(pl.Series("malignant", (np.asarray(data.target) == 0).astype(np.int8)))
        return frame, target or "malignant"
    if target is None:
        raise DemoError("--target is required with --input")
    lower = path.lower()
    try:
        if lower.endswith((".parquet", ".pq")):
            frame = pl.read_parquet(path)
        elif lower.endswith((".csv", ".tsv", ".txt")):
            frame = pl.read_csv(path, separator="\t" if lower.endswith(".tsv") else ",", infer_schema_length=10_000)
        else:
            raise DemoError(f"{path}: expected a .csv, .tsv or .parquet file")
    except (OSError, pl.exceptions.PolarsError) as exc:
        raise DemoError(f"cannot read {path}: {exc}") from None
    return frame, target


def prepare(frame, target):
    """Checks the target, sorts the columns into numerical and categorical features.

    Returns (frame with an int8 target, a row id, Float64 numerical and Utf8 categorical columns,
    numerical names, categorical names, skipped names).
    """
    if target not in frame.columns:
        raise DemoError(f"target column {target!r} not found; columns: {', '.join(frame.columns)}")
    y = frame[target]
    if y.null_count():
        print(f"note: dropping {y.null_count()} rows with a null target", file=sys.stderr)
        frame = frame.filter(pl.col(target).is_not_null())
        y = frame[target]
    if y.dtype == pl.Boolean:
        y = y.cast(pl.Int8)
    elif not y.dtype.is_numeric() or not set(y.unique().to_list()) <= {0, 1}:
        shown = ", ".join(map(repr, y.unique().head(5).to_list()))
        raise DemoError(f"target column {target!r} must hold 0/1 or booleans (found {shown})")
    numeric, categorical, skipped = [], [], []
    columns = [y.cast(pl.Int8).alias(target)]
    for name, dtype in frame.schema.items():
        if name == target:
            continue
        if name == ROW_ID:
            skipped.append(name)
        elif dtype.is_numeric():
            numeric.append(name)
            columns.append(pl.col(name).cast(pl.Float64))
        elif dtype in (pl.String, pl.Categorical, pl.Enum, pl.Boolean):
            categorical.append(name)
            columns.append(pl.col(name).cast(pl.String))
        else:
            skipped.append(name)
    if not numeric and not categorical:
        raise DemoError("the table has no numerical or text feature column")
    frame = frame.select(columns).with_row_index(ROW_ID)
    if frame.height == 0:
        raise DemoError("the table has no rows")
    return frame, numeric, categorical, skipped


# ---------------------------------------------------------------------------
# One node


@dataclass
class Feature:
    name: str
    kind: str  # "num" or "cat"
    scores: list  # per repetition
    target_codes: list  # Encoded per repetition
    non_target_codes: list
    label_counts: list  # per repetition
    bins: list  # per repetition: cuts (num) or (mapping, label list, missing label) (cat)
    corrs: dict = field(default_factory=dict)  # repetition -> CorrTable, where known
    median_rep: int = 0
    median_score: float = 0.0


def median_repetition(scores):
    """The repetition of the upper median score; equal scores in repetition order."""
    order = sorted(range(len(scores)), key=lambda r: total_order_key(scores[r]))
    return order[len(scores) // 2]


def total_order_key(x):
    # IEEE total order: -NaN < -inf < ... < -0.0 < 0.0 < ... < inf < NaN.
    bits = int(np.float64(x).view(np.int64))
    return bits ^ 0x7FFFFFFFFFFFFFFF if bits < 0 else bits


def bootstrap_weights(n_rows, n_reps, seed):
    """One float64 array per repetition: how often each row was drawn, divided by n_rows."""
    index = pl.DataFrame({"row": pl.int_range(0, n_rows, eager=True, dtype=pl.UInt32)})
    weights = []
    for rep in range(n_reps):
        draws = index.sample(n=n_rows, with_replacement=True, seed=seed + rep)
        counts = draws.group_by("row").len()
        w = (index.join(counts, on="row", how="left").sort("row")
             .select((pl.col("len").fill_null(0).cast(pl.Float64) / n_rows).alias("w")))
        weights.append(np.ascontiguousarray(w["w"].to_numpy()))
    return weights


def categorize_numeric(node, target_rows, non_target_rows, names, weights, args):
    if not names:
        return []
    group = node.select(names).rechunk()
    target = target_rows.select(names).rechunk()
    non_target = non_target_rows.select(names).rechunk()
    n_reps = len(weights)
    batch = kelm_rs.cater_cont_batch_arrow([group] * n_reps, [target] * n_reps, [non_target] * n_reps, weights,
                                           names, n_reps, args.n_cat, args.smoothing, args.score)
    # Every property read copies; read each list once.
    scores, all_cuts, label_counts = batch.scores, batch.all_cuts, batch.label_counts
    t_codes, nt_codes, corrs = batch.target_codes, batch.non_target_codes, batch.corrs
    median_rep, median_score = batch.median_rep, batch.median_score
    n = len(names)
    features = []
    for f, name in enumerate(names):
        jobs = [rep * n + f for rep in range(n_reps)]
        feature = Feature(name, "num", [scores[i] for i in jobs], [t_codes[i] for i in jobs],
                          [nt_codes[i] for i in jobs], [label_counts[i] for i in jobs], [all_cuts[i] for i in jobs],
                          median_rep=median_rep[f], median_score=median_score[f])
        feature.corrs[median_rep[f]] = corrs[f]
        features.append(feature)
    return features


def categorize_text(node, y, target_rows, non_target_rows, names, weights, args):
    features = []
    for name in names:
        group_values = node[name].to_list()
        target_values = target_rows[name].to_list()
        non_target_values = non_target_rows[name].to_list()
        feature = Feature(name, "cat", [], [], [], [], [])
        for rep, w in enumerate(weights):
            result = kelm_rs.cater_cat(group_values, w.tolist(), (w * y).tolist(), target_values, non_target_values,
                                       args.n_cat, MISSING_SENTINEL, args.smoothing)
            corr = result.corr
            mapping, missing = result.mapping, result.missing_label
            label_list = sorted(set(mapping.values()), key=int)
            if missing is not None and missing not in label_list:
                label_list.append(missing)
            feature.scores.append(kelm_rs.score(corr, args.score))
            feature.target_codes.append(result.target_codes)
            feature.non_target_codes.append(result.non_target_codes)
            feature.label_counts.append(len(label_list))
            feature.bins.append((mapping, label_list, missing))
            feature.corrs[rep] = corr
        feature.median_rep = median_repetition(feature.scores)
        feature.median_score = feature.scores[feature.median_rep]
        features.append(feature)
    return features


def describe_bin(feature, rep, code):
    """Readable text for one bin code of a feature in a repetition."""
    if feature.kind == "num":
        cuts = feature.bins[rep]
        n_labels = len(cuts) + 1
        if code >= n_labels:
            return "missing"
        if not cuts:
            return "any"
        if code == 0:
            return f"<= {cuts[0]:.4g}"
        if code == n_labels - 1:
            return f"> {cuts[-1]:.4g}"
        return f"({cuts[code - 1]:.4g}, {cuts[code]:.4g}]"
    mapping, label_list, missing = feature.bins[rep]
    if code >= len(label_list):
        return "other"
    label = label_list[code]
    members = [category for category, lab in mapping.items() if lab == label]
    if label == missing:
        members.append("<null>")
    text = ", ".join(members[:4]) + (", ..." if len(members) > 4 else "")
    return "{" + text + "}"


@dataclass
class Split:
    features: list  # Feature objects, winner order
    rep: int
    score: float
    corr: object  # CorrTable
    higher_cells: set  # code tuples whose target share exceeds the node's
    combination: bool  # whether the search found a combination


@dataclass
class Node:
    path: str
    depth: int
    rows: pl.DataFrame
    n_target: int
    ranked: list = field(default_factory=list)
    split: Split | None = None
    children: list = field(default_factory=list)  # (edge label, Node)
    reason: str = ""

    @property
    def share(self):
        return self.n_target / self.rows.height if self.rows.height else float("nan")


def search_node(node, numeric, categorical, target, args, node_id):
    rows = node.rows
    y = rows[target].to_numpy().astype(np.float64)
    target_rows = rows.filter(pl.col(target) == 1)
    non_target_rows = rows.filter(pl.col(target) == 0)
    weights = bootstrap_weights(rows.height, args.reps, args.seed * 1_000_003 + node_id * 1_000)
    features = (categorize_numeric(rows, target_rows, non_target_rows, numeric, weights, args)
                + categorize_text(rows, y, target_rows, non_target_rows, categorical, weights, args))
    features.sort(key=lambda f: (math.isnan(f.median_score), -f.median_score if not math.isnan(f.median_score)
                                 else 0.0, f.name))
    node.ranked = features
    n_features, n_reps = len(features), args.reps
    order = [(rep, f) for rep in range(n_reps) for f in features]
    found = kelm_rs.counter_batch(
        target_codes=[f.target_codes[rep] for rep, f in order],
        non_target_codes=[f.non_target_codes[rep] for rep, f in order],
        label_counts=[f.label_counts[rep] for rep, f in order],
        n_features=n_features, n_reps=n_reps, dim1_scores=[f.median_score for f in features], n_dims=args.n_dims,
        calcs_per_dim=None, min_improvement=args.min_improvement, score_method=args.score,
        smoothing=args.smoothing, feature_mask=[True] * n_features, pair_corr_filter=False,
        pair_corr_min_main=0.5, pair_corr_max_features=None, return_scores=False)
    winner = [features[i] for i in found.winner_features]
    if not winner:
        return None
    corr = found.winner_corr
    if corr is not None:
        rep, combination = found.winner_median_rep, True
    else:
        rep, combination = winner[0].median_rep, False
        corr = winner[0].corrs[rep]
    n_t, n_nt = target_rows.height, non_target_rows.height
    higher = {tuple(cell) for cell, nt, t in zip(corr.combo, corr.count, corr.count_right) if t * n_nt > nt * n_t}
    return Split(winner, rep, found.winner_score, corr, higher, combination), target_rows, non_target_rows


def split_rows(split, target_rows, non_target_rows):
    """The node's rows in higher-share cells and in the other cells."""
    parts = {True: [], False: []}
    for frame, side in ((target_rows, "target_codes"), (non_target_rows, "non_target_codes")):
        columns = [getattr(f, side)[split.rep].to_list() for f in split.features]
        in_higher = [cell in split.higher_cells for cell in zip(*columns)] if columns else []
        mask = pl.Series(in_higher, dtype=pl.Boolean)
        parts[True].append(frame.filter(mask))
        parts[False].append(frame.filter(~mask))
    return (pl.concat(parts[True]).sort(ROW_ID), pl.concat(parts[False]).sort(ROW_ID))


# ---------------------------------------------------------------------------
# Output


def print_node(node, target, args, write):
    head = f"[{node.path}] {node.rows.height} rows, {node.n_target} with {target} = 1 (share {node.share:.3f})"
    write("\n" + head)
    if node.ranked:
        write(f"  top features by median {args.score} score over {args.reps} repetitions:")
        for f in node.ranked[:args.top]:
            spread = f"{min(f.scores):.4f} .. {max(f.scores):.4f}"
            write(f"    {f.median_score:8.4f}  {f.name}  ({f.kind}, repetition {f.median_rep}, range {spread})")
    split = node.split
    if split is None:
        write(f"  leaf: {node.reason}")
        return
    kind = "combination" if split.combination else "single feature (no combination beat it)"
    names = " + ".join(f.name for f in split.features)
    write(f"  winner, {kind}: {names}  score {split.score:.4f}, repetition {split.rep}")
    corr = split.corr
    rows = list(zip(corr.combo, corr.count, corr.count_right, corr.proportion, corr.proportion_right))
    width = max([len(" & ".join(describe_bin(f, split.rep, c) for f, c in zip(split.features, cell)))
                 for cell, *_ in rows] + [4])
    write(f"    {'cell':<{width}}  {'non-target':>10}  {'target':>6}  {'share nt':>8}  {'share t':>8}  child")
    limit = 12
    for cell, nt, t, p, q in rows[:limit]:
        text = " & ".join(describe_bin(f, split.rep, c) for f, c in zip(split.features, cell))
        child = "higher" if tuple(cell) in split.higher_cells else "lower"
        write(f"    {text:<{width}}  {nt:>10}  {t:>6}  {p:8.4f}  {q:8.4f}  {child}")
    if len(rows) > limit:
        write(f"    ... {len(rows) - limit} more cells")


def draw_tree(root, target, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    positions, leaves = {}, [0]

    def place(node):
        if not node.children:
            positions[id(node)] = (leaves[0], -node.depth)
            leaves[0] += 1
            return
        xs = []
        for _, child in node.children:
            place(child)
            xs.append(positions[id(child)][0])
        positions[id(node)] = (sum(xs) / len(xs), -node.depth)

    place(root)
    max_depth = max(-y for _, y in positions.values())
    fig, ax = plt.subplots(figsize=(max(6.0, 2.6 * leaves[0]), 1.9 * (max_depth + 1) + 0.6))
    cmap = plt.get_cmap("coolwarm")

    def draw(node):
        x, y = positions[id(node)]
        for label, child in node.children:
            cx, cy = positions[id(child)]
            ax.plot([x, cx], [y, cy], color="0.6", zorder=1)
            ax.text((x + cx) / 2, (y + cy) / 2, label, fontsize=7, ha="center", va="center",
                    bbox=dict(boxstyle="round", fc="white", ec="none"), zorder=2)
            draw(child)
        lines = [f"{node.rows.height} rows", f"{target} share {node.share:.2f}"]
        if node.split is not None:
            lines.append(" + ".join(shorten(f.name) for f in node.split.features))
            lines.append(f"score {node.split.score:.3f}")
        share = node.share if not math.isnan(node.share) else 0.5
        ax.text(x, y, "\n".join(lines), ha="center", va="center", fontsize=7, zorder=3,
                bbox=dict(boxstyle="round,pad=0.4", fc=cmap(share), ec="0.3", alpha=0.9))

    draw(root)
    ax.set_xlim(-0.7, leaves[0] - 0.3)
    ax.set_ylim(-max_depth - 0.6, 0.6)
    ax.axis("off")
    ax.set_title(f"Tree grown with kelm_rs (box colour: share of {target} = 1)", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def shorten(name, width=22):
    return name if len(name) <= width else name[:width - 1] + "~"


# ---------------------------------------------------------------------------
# Main


def grow(frame, numeric, categorical, target, args, write, progress):
    root = Node("root", 0, frame, int(frame[target].sum()))
    queue, node_id = [root], 0
    while queue:
        node = queue.pop(0)
        node_id += 1
        n = node.rows.height
        if node.depth >= args.depth:
            node.reason = "depth reached"
        elif n < max(args.min_rows, 2):
            node.reason = f"fewer than {args.min_rows} rows"
        elif node.n_target in (0, n):
            node.reason = "one class only"
        else:
            found = search_node(node, numeric, categorical, target, args, node_id)
            if found is None:
                node.reason = "no eligible feature"
            else:
                split, target_rows, non_target_rows = found
                higher, lower = split_rows(split, target_rows, non_target_rows)
                if higher.height == 0 or lower.height == 0:
                    node.reason = "the winner does not separate the rows"
                    node.split = None
                else:
                    node.split = split
                    for label, rows in (("higher share", higher), ("lower share", lower)):
                        child = Node(f"{node.path}/{label.split()[0]}", node.depth + 1, rows,
                                     int(rows[target].sum()))
                        node.children.append((label, child))
                        queue.append(child)
        print_node(node, target, args, write)
        progress.update(1)
        if not node.children:
            # Nodes below a leaf will never come: take them off the bar's total.
            progress.total -= 2 ** (args.depth - node.depth + 1) - 2
            progress.refresh()
    return root


def leaves_of(node):
    if not node.children:
        return [node]
    return [leaf for _, child in node.children for leaf in leaves_of(child)]


class SilentBar:
    total = 0

    def update(self, n):
        pass

    def refresh(self):
        pass

    def close(self):
        pass


def main(argv=None):
    args = parse_args(argv)
    if args.trace:
        # Read once, on the first instrumented call; nothing has run yet.
        os.environ["KELM_TRACE"] = "1"
    start = time.perf_counter()
    try:
        frame, target = load_table(args.input, args.target)
        frame, numeric, categorical, skipped = prepare(frame, target)
    except DemoError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    source = args.input or "scikit-learn breast-cancer data"
    print(f"{source}: {frame.height} rows, {len(numeric)} numerical and {len(categorical)} text features, "
          f"target {target!r}")
    if skipped:
        print(f"skipped columns of other types: {', '.join(skipped)}")
    total = 2 ** (args.depth + 1) - 1
    if args.no_progress:
        bar, write = SilentBar(), print
    else:
        from tqdm import tqdm

        bar = tqdm(total=total, unit="node", desc="growing", file=sys.stderr, leave=False, disable=None)
        write = tqdm.write
    try:
        root = grow(frame, numeric, categorical, target, args, write, bar)
    finally:
        bar.close()
    leaves = leaves_of(root)
    print(f"\n{len(leaves)} leaves:")
    for leaf in sorted(leaves, key=lambda node: -node.share):
        print(f"  {leaf.path:<36} {leaf.rows.height:>6} rows  share {leaf.share:.3f}")
    draw_tree(root, target, args.png)
    print(f"picture: {args.png}")
    print(f"done in {time.perf_counter() - start:.2f} s")
    if args.trace:
        print("\n" + kelm_rs.trace_report())
    return 0


if __name__ == "__main__":
    sys.exit(main())
