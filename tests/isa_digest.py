"""A digest of results that every vectorized kernel feeds: tables of each
counting form, every score method, narrow counts and searches. Run in a fresh
interpreter per instruction set (KELM_TEST_ISA is read once per process); the
digests must be equal.

    python isa_digest.py   ->   prints "<isa> <sha256>"
"""
import hashlib
import random
import struct
import sys

import kelm_rs
import _kelm_rs_tests as th

METHODS = ["hellinger", "diff_all_1.0", "diff_all_1.5", "diff_all_2.0", "diff_dir_1.0", "diff_dir_1.5",
           "diff_dir_2.0", "lift_dir_1.0", "lift_dir_1.5", "lift_dir_2.0"]
TABLE_FLOATS = ["proportion", "proportion_right", "diff", "diff_plain", "max_proportion", "proportion_smooth",
                "proportion_right_smooth", "diff_plain_smooth"]


def enc(codes):
    return kelm_rs.encode_series(codes, {c: c for c in set(codes)}, 0)


def floats(values):
    return struct.pack(f"<{len(values)}d", *values)


def main():
    rng = random.Random(14)
    h = hashlib.sha256()

    def feed(*parts):
        h.update(repr(parts).encode())

    shapes = [  # (features' top codes, label counts, target rows, non-target rows)
        ([9], [9], 3000, 2000), ([9, 4], [9, 4], 2500, 1), ([3, 9, 4], [3, 9, 4], 2000, 3000),
        ([2, 3, 1, 2], [2, 3, 1, 2], 700, 900), ([1, 2, 1, 3, 1, 2], [1, 2, 1, 3, 1, 2], 1500, 1000),
        ([60, 60], [60, 60], 40, 30),                       # flagged blocks
        ([7, 3, 6], [5, 70_000, 5], 1500, 900),             # observed-range dense
        ([127, 127, 127], [1 << 20] * 3, 40_000, 30_000),   # buckets
        ([60_000, 50_000], [65_535] * 2, 3000, 2000),       # radix sort
        ([1 << 14] * 5, [1 << 20] * 5, 300, 200),           # 128-bit keys
        ([0xFFFFFFFF] * 5, [1000] * 5, 300, 200),           # wide map
    ]
    for highs, label_counts, n_t, n_n in shapes:
        target = [[rng.randint(0, hi) for _ in range(n_t)] for hi in highs]
        non_target = [[rng.randint(0, hi) for _ in range(n_n)] for hi in highs]
        for alpha in (0.0, 0.37):
            t = kelm_rs.corr_table([enc(c) for c in target], [enc(c) for c in non_target], label_counts, alpha)
            feed(t.combo, t.count, t.count_right, *(floats(getattr(t, name)) for name in TABLE_FLOATS))
            feed(*(floats([kelm_rs.score(t, method)]) for method in METHODS))
        if all(hi <= 255 for hi in highs) and label_counts == highs and len(highs) <= 6:
            feed(th.count_cells_narrow(target, non_target, label_counts, 1))

    for nf, wide_label in ((12, 3), (12, 300), (6, 70_000)):
        tc, ntc, lc = [], [], []
        for r in range(2):
            for f in range(nf):
                labels = wide_label if f == 1 else 4
                top = min(labels, 30)
                tc.append(enc([rng.randint(0, top) for _ in range(80)]))
                ntc.append(enc([rng.randint(0, top) for _ in range(120)]))
                lc.append(labels)
        for method in ("hellinger", "diff_dir_1.5"):
            r = kelm_rs.counter_batch(tc, ntc, lc, nf, 2, [0.1] * nf, 3, None, 0.0, method, 0.5, [True] * nf, True,
                                      0.9, None)
            feed(r.winner_features, r.winner_median_rep, floats(r.candidate_scores), r.candidate_counts,
                 [(p.dim, p.combo, p.masked, p.s_target, p.s_non_target) for p in r.masked_pairs])
    return f"{th.cpu_isa()} {h.hexdigest()}"


if __name__ == "__main__":
    sys.stdout.write(main() + "\n")
