"""One tree node worked through from NumPy data, every function called by
keyword the way a typed caller writes it: test_typing.py runs this script and
type-checks it in strict mode (mypy --strict, pyright strict), so a stub that
refuses a valid call fails there."""

import numpy as np
import numpy.typing as npt
import polars as pl

import kelm_rs

rng = np.random.default_rng(0)
names = ["age", "income", "tenure"]
n_features, n_reps, n_cat = len(names), 2, np.int64(4)


def draw(n_rows: int, shift: float) -> pl.DataFrame:
    return pl.DataFrame({name: rng.normal(shift, 1.0, n_rows) for name in names})


group = draw(60, 0.0)
target, non_target = draw(20, 0.5), draw(40, -0.5)
weights: list[npt.NDArray[np.float64]] = [rng.integers(0, 3, 60).astype(np.float64) for _ in range(n_reps)]

# One feature, with a byte mask (nonzero = null) and NumPy scalars for the numbers.
column = group["age"].to_numpy()
one = kelm_rs.cater_cont(
    group_values=column, group_null=(column > 2.0).astype(np.uint8), weights=weights[0],
    target_values=target["age"].to_numpy(), target_null=None,
    non_target_values=non_target["age"].to_numpy(), non_target_null=None,
    n_cat=n_cat, smoothing=np.float64(0.5))
assert one.target_codes.to_list()

# Every feature over every repetition, from buffers and from the frames.
def columns(frame: pl.DataFrame) -> list[npt.NDArray[np.float64]]:
    return [frame[name].to_numpy() for _rep in range(n_reps) for name in names]


masks: list[npt.NDArray[np.uint8] | None] = [None] * (n_features * n_reps)
batch = kelm_rs.cater_cont_batch(
    group_values=columns(group), group_null=masks, weights=weights,
    target_values=columns(target), target_null=masks, non_target_values=columns(non_target), non_target_null=masks,
    n_features=np.int64(n_features), n_reps=n_reps, n_cat=n_cat, smoothing=0.5, score_method="hellinger")
from_frames = kelm_rs.cater_cont_batch_arrow(
    group_streams=[group] * n_reps, target_streams=[target] * n_reps, non_target_streams=[non_target] * n_reps,
    weights=weights, feature_names=np.array(names), n_reps=n_reps, n_cat=n_cat, smoothing=0.5,
    score_method="hellinger")
assert from_frames.scores == batch.scores

# A categorical feature.
cities = ["Oslo", "Rome", None, "Lima"]
shares: list[float] = rng.dirichlet(np.ones(len(cities))).tolist()
cat = kelm_rs.cater_cat(
    group_values=cities, weights=shares, target_weights=[share / 2 for share in shares],
    target_values=["Oslo", "Lima"], non_target_values=["Rome", None], n_cat=np.uint8(2),
    missing_sentinel="NA", smoothing=np.float32(0.0))
encoded = kelm_rs.encode_series(values=["low", None, "high"], mapping={"low": 0, "high": 1}, null_code=np.int64(2))
table = kelm_rs.corr_table(target=[cat.target_codes], non_target=[cat.non_target_codes],
                           label_counts=np.array([len(set(cat.mapping.values()))]), smoothing=np.float64(1.0))
assert kelm_rs.score(table=table, score_method="diff_all_1.0") >= 0.0 and len(encoded) == 3

# The combination search over the batch's codes, features by descending score.
order = np.argsort(-np.array(batch.median_score), kind="stable")
per_job = [rep * n_features + int(feature) for rep in range(n_reps) for feature in order]
scores = np.array(batch.median_score)[order]
found = kelm_rs.counter_batch(
    target_codes=[batch.target_codes[job] for job in per_job],
    non_target_codes=[batch.non_target_codes[job] for job in per_job],
    label_counts=np.array(batch.label_counts)[per_job], n_features=n_features, n_reps=n_reps,
    dim1_scores=scores, n_dims=np.int64(2), calcs_per_dim=None, min_improvement=np.float64(0.01),
    score_method="hellinger", smoothing=0.5, feature_mask=scores > 0.0,
    pair_corr_filter=np.bool_(True), pair_corr_min_main=0.5, pair_corr_max_features=np.int64(3),
    return_scores=scores.any())
again = kelm_rs.counter_batch(
    target_codes=batch.target_codes, non_target_codes=batch.non_target_codes, label_counts=batch.label_counts,
    n_features=n_features, n_reps=n_reps, dim1_scores=sorted(batch.median_score, reverse=True), n_dims=2,
    calcs_per_dim=np.int64(10), min_improvement=0.0, score_method="hellinger", smoothing=0.0,
    feature_mask=[np.float64(score) >= 0.0 for score in batch.median_score], pair_corr_filter=False,
    pair_corr_min_main=0.5, pair_corr_max_features=None)
assert found.candidate_counts == [3] and len(again.mask_out) == n_features

kelm_rs.trace_reset()
report: str = kelm_rs.trace_report()
