"""A deterministic search node large enough for parallel waves, and a plain,
bit-exact rendering of search results for comparisons across processes."""
import random
import struct

import kelm_rs


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def search_args(nf=14, nr=3, seed=7, n_t=80, n_nt=120):
    """14 features: every two-feature wave holds 91 candidates (pool), every
    three-feature wave 256; half of the features follow the class."""
    rng = random.Random(seed)
    mapping = {str(i): i for i in range(10)}
    tc, ntc, lc = [], [], []
    for _ in range(nr):
        for f in range(nf):
            labels = rng.randint(1, 5)
            strength = 0.5 if f % 2 == 0 else 0.0

            def draw(is_target):
                if rng.random() < strength:
                    return labels if is_target else 0
                return rng.randint(0, labels)

            tc.append(kelm_rs.encode_series([str(draw(True)) for _ in range(n_t)], mapping, 0))
            ntc.append(kelm_rs.encode_series([str(draw(False)) for _ in range(n_nt)], mapping, 0))
            lc.append(labels)
    dim1 = sorted((rng.random() * 0.3 for _ in range(nf)), reverse=True)
    return dict(target_codes=tc, non_target_codes=ntc, label_counts=lc, n_features=nf, n_reps=nr, dim1_scores=dim1,
                n_dims=3, calcs_per_dim=None, min_improvement=0.0, score_method="diff_all_1.5", smoothing=0.5,
                feature_mask=[True] * nf, pair_corr_filter=True, pair_corr_min_main=0.3, pair_corr_max_features=None)


def plain_table(t):
    return [t.combo, t.count, t.count_right, t.smooth, [[bits(x) for x in getattr(t, name)] for name in
            ("proportion", "proportion_right", "diff", "diff_plain", "diff_plain_smooth", "max_proportion",
             "proportion_smooth", "proportion_right_smooth")]]


def plain_search(r):
    return [r.winner_features, r.winner_median_rep, bits(r.winner_score),
            plain_table(r.winner_corr) if r.winner_corr is not None else None,
            [bits(x) for x in r.candidate_scores], r.candidate_counts, r.mask_out,
            [[p.dim, p.combo, p.masked, bits(p.s_target), bits(p.s_non_target)] for p in r.masked_pairs],
            r.skipped_counts]
