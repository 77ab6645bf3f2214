"""Leak loops: thousands of calls of every function, on success and on every
kind of error path, leave the C heap and the arguments' reference counts flat.

A call that leaks even one small block leaks at least 32 bytes of heap (the
allocator's smallest chunk); the bound below allows 8 bytes per call plus a
fixed 8 KiB for allocator caches (worker threads keep their own), which
absorbs the noise but not a per-call leak.
"""
import array

import numpy as np
import pytest

import heap
import kelm_rs as km
from arrow_producer import Batch, Column, Producer
from batch_data import buffer_args, make_node

pytestmark = pytest.mark.skipif(not heap.AVAILABLE, reason="no allocator statistics in this process")

N_CALLS = 2000
BYTES_PER_CALL = 8
NOISE_BYTES = 8192

METHODS = ["hellinger", "diff_all_1.0", "diff_all_1.5", "diff_all_2.0", "diff_dir_1.0", "diff_dir_1.5",
           "diff_dir_2.0", "lift_dir_1.0", "lift_dir_1.5", "lift_dir_2.0"]


def read_everything(result):
    """Reads every property (and every nested Encoded/CorrTable) once."""
    if isinstance(result, (list, tuple)):
        for item in result:
            read_everything(item)
        return
    if isinstance(result, km.Encoded):
        result.to_list()
        return
    if type(result).__module__ != "builtins" or isinstance(result, (int, float, str, dict, type(None))):
        return
    for name in dir(type(result)):
        if not name.startswith("_"):
            read_everything(getattr(result, name))


def succeed(function, *args):
    def call():
        read_everything(function(*args))
    return call


def enc(codes):
    return km.encode_series([str(c) for c in codes], {str(i): i for i in range(200)}, 0)


def f64(values):
    return np.asarray(values, dtype=np.float64)


def u8(values):
    return np.asarray(values, dtype=np.uint8)


rng = np.random.default_rng(3)
GROUP = rng.normal(size=300)
GROUP[::17] = np.nan
WEIGHTS = rng.uniform(0.5, 2.0, size=300)
TARGET = rng.normal(size=120)
NON_TARGET = rng.normal(size=200)
TARGET_NULL = u8(rng.integers(0, 2, size=120))
NULL_300 = u8(np.arange(300) % 11 == 0)
WORDS = [None if i % 13 == 0 else f"c{i % 9}" for i in range(300)]
W_LIST = [float(w) for w in WEIGHTS]
TW_LIST = [float(w) * 0.3 for w in WEIGHTS]
T_ENC = [enc(rng.integers(0, 4, size=50)), enc(rng.integers(0, 3, size=50))]
NT_ENC = [enc(rng.integers(0, 4, size=80)), enc(rng.integers(0, 3, size=80))]
TABLE = km.corr_table(T_ENC, NT_ENC, [4, 3], 0.5)
UNALIGNED = np.frombuffer(np.zeros(81, dtype=np.uint8).tobytes(), dtype=np.float64, count=10, offset=1)


def search_args(nf=12, nr=2, method="hellinger", label=3, **overrides):
    """A search whose two-feature wave (66 candidates) runs on the pool."""
    r = np.random.default_rng(5)
    tc = [enc(r.integers(0, label + 1, size=60)) for _ in range(nf * nr)]
    ntc = [enc(r.integers(0, label + 1, size=90)) for _ in range(nf * nr)]
    args = dict(target_codes=tc, non_target_codes=ntc, label_counts=[label] * (nf * nr), n_features=nf, n_reps=nr,
                dim1_scores=[0.5 - 0.01 * f for f in range(nf)], n_dims=2, calcs_per_dim=None, min_improvement=0.0,
                score_method=method, smoothing=0.5, feature_mask=[True] * nf, pair_corr_filter=True,
                pair_corr_min_main=0.5, pair_corr_max_features=None)
    args.update(overrides)
    return args


SEARCH = search_args()
SEARCH_BAD_METHOD = search_args(method="tv")
SEARCH_SHORT = search_args(feature_mask=[True] * 11)
SEARCH_CODE_TOO_BIG = search_args(label=1)
SEARCH_CODE_TOO_BIG["label_counts"][7] = 0  # codes up to 1 for a feature that only allows 0
SEARCH_BAD_FLAG = search_args(feature_mask=[True] * 11 + [1])


def counter(args):
    return lambda: km.counter_batch(**args)


def pl_concat(frame):
    import pyarrow as pa
    return pa.concat_tables([frame.to_arrow(), frame.to_arrow()])


class SideEffectItem:
    """An element whose hash raises a host error in the middle of a list."""
    def __hash__(self):
        raise KeyError("hash failed")


E = heap.expect_error

CASES = {
    # encode_series
    "encode_series ok": (succeed(km.encode_series, ["a", None, "b", "zz"] * 50, {"a": 0, "b": 1}, 2), ()),
    "encode_series values not a list": (E(km.encode_series, TypeError, ("a",), {}, 0), ()),
    "encode_series null_code too large": (E(km.encode_series, OverflowError, ["a"], {}, 2 ** 32), ()),
    "encode_series mapping value negative after codes": (
        E(km.encode_series, OverflowError, ["b"] * 100 + ["a"], {"a": -1, "b": 1}, 0), ()),
    "encode_series unhashable element": (E(km.encode_series, TypeError, ["a"] * 50 + [["a"]], {}, 0), ()),
    "encode_series hash raises": (E(km.encode_series, KeyError, ["a"] * 50 + [SideEffectItem()], {}, 0), ()),
    # corr_table
    "corr_table dense ok": (succeed(km.corr_table, T_ENC, NT_ENC, [4, 3], 0.5), ()),
    "corr_table sparse ok": (succeed(km.corr_table, T_ENC, NT_ENC, [999, 1999], 0.0), ()),
    "corr_table item not Encoded": (E(km.corr_table, TypeError, [T_ENC[0], "x"], NT_ENC, [4, 3], 0.5), ()),
    "corr_table negative label count": (E(km.corr_table, OverflowError, T_ENC, NT_ENC, [4, -3], 0.5), ()),
    "corr_table no feature": (E(km.corr_table, ValueError, [], NT_ENC, [4, 3], 0.5), ()),
    "corr_table feature counts differ": (E(km.corr_table, ValueError, T_ENC, NT_ENC[:1], [4, 3], 0.5), ()),
    "corr_table dense code too large": (E(km.corr_table, ValueError, T_ENC, NT_ENC, [4, 1], 0.5), ()),
    "corr_table sparse code over 16 bits": (
        E(km.corr_table, ValueError, [enc([5]), enc([0]), km.encode_series(["x"], {"x": 70000}, 0)],
          [enc([1]), enc([0]), enc([0])], [99999, 99999, 99999], 0.0), ()),
    "corr_table series of unequal length": (
        E(km.corr_table, ValueError, [T_ENC[0], NT_ENC[1]], NT_ENC, [4, 3], 0.5), ()),
    # score
    "score ok": (lambda: [km.score(TABLE, m) for m in METHODS], ()),
    "score unknown method": (E(km.score, ValueError, TABLE, "tv\"\n"), ()),
    "score table of the wrong type": (E(km.score, TypeError, T_ENC[0], "hellinger"), ()),
    # cater_cont
    "cater_cont ok": (succeed(km.cater_cont, GROUP, NULL_300, WEIGHTS, TARGET, TARGET_NULL, NON_TARGET, None, 5, 0.5),
                      (GROUP, WEIGHTS, TARGET)),
    "cater_cont ok from memoryview and array.array": (
        succeed(km.cater_cont, memoryview(GROUP), None, array.array("d", WEIGHTS), TARGET, None, NON_TARGET, None,
                4, 0.0), (GROUP,)),
    "cater_cont float32 values": (
        E(km.cater_cont, BufferError, GROUP, None, WEIGHTS.astype(np.float32), TARGET, None, NON_TARGET, None, 4, 0.5),
        (GROUP,)),
    "cater_cont unaligned values": (
        E(km.cater_cont, BufferError, GROUP, None, WEIGHTS, UNALIGNED, None, NON_TARGET, None, 4, 0.5), (GROUP,)),
    "cater_cont bool mask": (
        E(km.cater_cont, BufferError, GROUP, NULL_300.astype(bool), WEIGHTS, TARGET, None, NON_TARGET, None, 4, 0.5),
        (GROUP,)),
    "cater_cont lengths differ": (
        E(km.cater_cont, ValueError, GROUP, None, WEIGHTS[:-1], TARGET, None, NON_TARGET, None, 4, 0.5), (GROUP,)),
    "cater_cont weights not positive": (
        E(km.cater_cont, ValueError, GROUP, None, -WEIGHTS, TARGET, None, NON_TARGET, None, 4, 0.5), (GROUP,)),
    "cater_cont target mask length": (
        E(km.cater_cont, ValueError, GROUP, None, WEIGHTS, TARGET, TARGET_NULL[:-1], NON_TARGET, None, 4, 0.5),
        (GROUP,)),
    "cater_cont n_cat negative": (
        E(km.cater_cont, OverflowError, GROUP, None, WEIGHTS, TARGET, None, NON_TARGET, None, -1, 0.5), (GROUP,)),
    "cater_cont smoothing not a number": (
        E(km.cater_cont, TypeError, GROUP, None, WEIGHTS, TARGET, None, NON_TARGET, None, 4, "x"), (GROUP,)),
    # cater_cat
    "cater_cat ok": (succeed(km.cater_cat, WORDS, W_LIST, TW_LIST, WORDS[:120], WORDS[100:], 4, "__none__", 0.5),
                     (WORDS,)),
    "cater_cat group item not a str": (
        E(km.cater_cat, TypeError, WORDS + [3], W_LIST + [1.0], TW_LIST + [1.0], WORDS, WORDS, 4, "m", 0.5), ()),
    "cater_cat group item not utf-8": (
        E(km.cater_cat, UnicodeEncodeError, WORDS + ["\ud800"], W_LIST + [1.0], TW_LIST + [1.0], WORDS, WORDS, 4,
          "m", 0.5), ()),
    "cater_cat weight not a number": (
        E(km.cater_cat, TypeError, WORDS, W_LIST[:-1] + ["x"], TW_LIST, WORDS, WORDS, 4, "m", 0.5), ()),
    "cater_cat target item after categorizing": (
        E(km.cater_cat, TypeError, WORDS, W_LIST, TW_LIST, WORDS[:50] + [b"x"], WORDS, 4, "m", 0.5), ()),
    "cater_cat lengths differ": (E(km.cater_cat, ValueError, WORDS, W_LIST[:-1], TW_LIST, WORDS, WORDS, 4, "m", 0.5),
                                 ()),
    "cater_cat sentinel not a str": (E(km.cater_cat, TypeError, WORDS, W_LIST, TW_LIST, WORDS, WORDS, 4, None, 0.5),
                                     ()),
    # counter_batch
    "counter_batch parallel wave ok": (lambda: read_everything(km.counter_batch(**SEARCH)),
                                       (SEARCH["target_codes"][0], SEARCH["label_counts"])),
    "counter_batch unknown method in the parallel wave": (
        E(km.counter_batch, ValueError, **SEARCH_BAD_METHOD), (SEARCH_BAD_METHOD["target_codes"][0],)),
    "counter_batch code above its label count": (
        E(km.counter_batch, ValueError, **SEARCH_CODE_TOO_BIG), (SEARCH_CODE_TOO_BIG["target_codes"][0],)),
    "counter_batch mask of the wrong length": (E(km.counter_batch, ValueError, **SEARCH_SHORT), ()),
    "counter_batch int in the mask": (E(km.counter_batch, TypeError, **SEARCH_BAD_FLAG), ()),
    # tracing
    "trace_report and trace_reset": (lambda: (km.trace_report(), km.trace_reset()), ()),
}

# Batch entries: 8 features x 8 repetitions = 64 jobs, the parallel phase.
NODE = make_node(8, 8, seed=4)
FRAMES_G, FRAMES_T, FRAMES_N, NODE_W, NAMES = NODE
BATCH = buffer_args(*NODE)
BATCH_SHORT_WEIGHTS = list(BATCH)
BATCH_SHORT_WEIGHTS[2] = [w[:-1] if r == 5 else w for r, w in enumerate(NODE_W)]
BATCH_F32 = list(BATCH)
BATCH_F32[3] = BATCH[3][:40] + [BATCH[3][40].astype(np.float32)] + BATCH[3][41:]
BATCH_FEW_MASKS = list(BATCH)
BATCH_FEW_MASKS[4] = BATCH[4][:-1]


def batch(args, method="hellinger", n_features=8, n_reps=8):
    return lambda: km.cater_cont_batch(*args, n_features, n_reps, 4, 0.5, method)


def arrow(group=FRAMES_G, target=FRAMES_T, names=NAMES, weights=NODE_W, method="hellinger"):
    return lambda: km.cater_cont_batch_arrow(group, target, FRAMES_N, weights, names, len(group), 4, 0.5, method)


def arrow_producer_failing(**options):
    """A fresh ctypes producer per call (its callbacks are garbage afterwards)."""
    def call():
        good = [Batch([Column(np.array([1.0, 2.0, 3.0]))])]
        producer = Producer([(b"x", b"g")], good, **options)
        try:
            km.cater_cont_batch_arrow([producer], [producer_ok()], [producer_ok()], [np.ones(3)], ["x"], 1, 3, 0.0,
                                      "hellinger")
        except ValueError:
            assert producer.releases["stream"] == 1
            return
        raise AssertionError("no ValueError")
    return call


def producer_ok():
    return Producer([(b"x", b"g")], [Batch([Column(np.array([1.0, 2.0, 3.0]))])])


CASES.update({
    "cater_cont_batch parallel ok": (lambda: read_everything(batch(BATCH)()), (BATCH[0][0], NODE_W[0])),
    "cater_cont_batch kernel error in the parallel phase": (E(batch(BATCH_SHORT_WEIGHTS), ValueError), ()),
    "cater_cont_batch unknown method after the jobs": (E(batch(BATCH, method="tv"), ValueError), ()),
    "cater_cont_batch float32 buffer in a list": (E(batch(BATCH_F32), BufferError), (BATCH[3][0],)),
    "cater_cont_batch mask list too short": (E(batch(BATCH_FEW_MASKS), ValueError), ()),
    "cater_cont_batch shape overflows": (E(batch(BATCH, n_features=2 ** 63, n_reps=4), ValueError), ()),
    "cater_cont_batch_arrow parallel ok": (lambda: read_everything(arrow()()), (FRAMES_G[0], NODE_W[0])),
    "cater_cont_batch_arrow missing column": (E(arrow(names=NAMES + ["nope"]), ValueError), (FRAMES_G[0],)),
    "cater_cont_batch_arrow kernel error": (E(arrow(weights=[w[:-1] for w in NODE_W]), ValueError), (FRAMES_G[0],)),
    "cater_cont_batch_arrow unknown method": (E(arrow(method="x"), ValueError), (FRAMES_G[0],)),
    "cater_cont_batch_arrow two batches": (
        E(arrow(target=FRAMES_T[:7] + [pl_concat(FRAMES_T[7])]), ValueError), (FRAMES_T[0],)),
    "cater_cont_batch_arrow object without the protocol": (E(arrow(target=FRAMES_T[:7] + [object()]),
                                                             AttributeError), ()),
    "cater_cont_batch_arrow get_next fails": (arrow_producer_failing(next_fail_at=0, error_text=b"gone"), ()),
    "cater_cont_batch_arrow get_schema fails": (arrow_producer_failing(schema_code=3, error_text=None), ()),
    "cater_cont_batch_arrow schema not a struct": (arrow_producer_failing(schema_format=b"g"), ()),
})

SLOW = {"cater_cont_batch parallel ok", "cater_cont_batch kernel error in the parallel phase",
        "cater_cont_batch unknown method after the jobs", "cater_cont_batch_arrow parallel ok",
        "cater_cont_batch_arrow kernel error", "cater_cont_batch_arrow unknown method",
        "cater_cont_batch_arrow get_next fails", "cater_cont_batch_arrow get_schema fails",
        "cater_cont_batch_arrow schema not a struct",
"counter_batch parallel wave ok", "counter_batch unknown method in the parallel wave",
        "counter_batch code above its label count"}


@pytest.mark.parametrize("name", list(CASES))
def test_repeated_calls_leak_neither_memory_nor_references(name):
    call, objects = CASES[name]
    n = 800 if name in SLOW else N_CALLS
    call()
    before = heap.refcounts(objects)
    # Interpreter caches (and, under the address sanitizer, its allocator)
    # may keep filling for a few thousand calls; a leak grows in every
    # round, so one flat round of three is enough.
    rounds = []
    for _ in range(3):
        rounds.append(heap.growth(call, n, warmup=100 if not rounds else 0))
        if rounds[-1] < n * BYTES_PER_CALL + NOISE_BYTES:
            break
    else:
        raise AssertionError(f"heap grew by {rounds} bytes in three rounds of {n} calls")
    assert heap.refcounts(objects) == before


def test_the_loop_does_see_a_leak():
    """The measurement catches a leak of the size a forgotten array would be."""
    kept = []
    grown = heap.growth(lambda: kept.append(np.zeros(8)), 500)
    assert grown >= 500 * 32
