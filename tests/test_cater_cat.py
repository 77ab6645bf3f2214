import gc
import math
import random
import struct

import numpy as np

import kelm_rs
import pytest
from hypothesis import given, strategies as st

from conftest import flat_refcount


def cat(km, group, weights, target_weights, target=(), non_target=(), n_cat=3, sentinel="NA", smoothing=0.0):
    return km.cater_cat(list(group), list(weights), list(target_weights), list(target), list(non_target), n_cat,
                        sentinel, smoothing)


def label_list(r):
    labels = sorted(set(r.mapping.values()), key=int)
    if r.missing_label is not None and r.missing_label not in labels:
        labels.append(r.missing_label)
    return labels


# --- reference, step by step, with this module's choices for n_rest = 0 and NaN rates ----------------------------

def order_key(value):
    bits = struct.unpack("<Q", struct.pack("<d", value))[0]
    return bits ^ 0xFFFFFFFFFFFFFFFF if bits >> 63 else bits | (1 << 63)


def reference(group, weights, target_weights, values, n_cat, sentinel):
    w, t = {}, {}
    for v, wi, ti in zip(group, weights, target_weights):
        name = sentinel if v is None else v
        w[name] = w.get(name, 0.0) + wi
        t[name] = t.get(name, 0.0) + ti
    if not w:
        return {}, "0", None, [0] * len(values)
    if n_cat == 0:
        raise ValueError("n_cat must be at least 1 to categorize a non-empty group")
    utf8 = lambda name: name.encode()
    records = sorted(w, key=lambda n: (-order_key(w[n]), utf8(n)))
    default_source = records[-1]
    mapping, missing, count = [], None, 0
    while count < n_cat and records:
        s = w[records[0]]
        if s < 1 / (n_cat - count):
            break
        name = records.pop(0)
        if name == sentinel:
            missing = str(count)
        else:
            mapping.append((name, str(count)))
        factor = 1 / (1 - s)
        for other in records:
            w[other] *= factor
        count += 1
    if records:
        n_rest = n_cat - count
        if n_rest == 0:
            label = str(count - 1)
            if missing == label or sentinel in records:
                missing = "__missing__" + label
            mapping += [(name, label) for name in records if name != sentinel]
        else:
            def rate_key(name):
                rate = t[name] / w[name] if w[name] != 0 else (math.nan if t[name] == 0 else math.copysign(
                    math.inf, t[name]) * math.copysign(1, w[name]))
                return (math.inf if math.isnan(rate) else order_key(rate), utf8(name))
            bins = [[] for _ in range(n_rest)]
            running = 0.0
            for name in sorted(records, key=rate_key):
                running += w[name]
                b = 0 if n_rest == 1 else next((j - 1 for j in range(1, n_rest) if j / n_rest > running), n_rest - 1)
                bins[b].append(name)
            for b, members in enumerate(bins):
                label = str(count + b)
                if sentinel in members:
                    missing = label if len(members) == 1 else "__missing__" + label
                mapping += [(name, label) for name in members if name != sentinel]
    mapped = dict(mapping)
    default = missing if default_source == sentinel else mapped[default_source]
    labels = sorted(set(mapped.values()), key=int)
    if missing is not None and missing not in labels:
        labels.append(missing)
    position = lambda label: labels.index(label) if label in labels else len(labels)
    codes = [len(labels) if (v is None and missing is None) else position(missing) if v is None
             else position(mapped.get(v, default)) for v in values]
    return mapping, default, missing, codes


# --- worked example and labels ---------------------------------------------------------------------------------

def test_worked_example(km):
    r = cat(km, ["A", "B", "C", None], [0.5, 0.2, 0.2, 0.1], [0.1, 0.15, 0.05, 0.02],
            target=["A", "B", "C", None, "unseen", "NA"], non_target=["C"], n_cat=3)
    assert list(r.mapping.items()) == [("A", "0"), ("C", "2"), ("B", "2")]
    assert r.default == "1"
    assert r.missing_label == "1"
    # label list ["0", "2", "1"]: the missing label ends it; unknown texts and the sentinel text take the default
    assert r.target_codes.to_list() == [0, 1, 1, 2, 2, 2]
    assert r.non_target_codes.to_list() == [1]
    assert r.corr.combo == [[0], [1], [2]]
    assert r.corr.count == [0, 1, 0]
    assert r.corr.count_right == [1, 2, 3]


def test_large_category_with_lowest_rate_gets_its_own_bin(km):
    # "low" has the lowest rate (0) but 0.6 >= 1/3 of the weight; the rest is rescaled by 2.5 (a 0.25,
    # b and c 0.375 < 1/2) and cut at level 0.5 by rate: a 0.2, then b and c (equal rates 0.267, by name)
    r = cat(km, ["low", "a", "b", "c"], [0.6, 0.1, 0.15, 0.15], [0.0, 0.05, 0.1, 0.1], n_cat=3,
            target=["low", "a", "b", "c"])
    assert list(r.mapping.items()) == [("low", "0"), ("a", "1"), ("b", "2"), ("c", "2")]
    assert (r.default, r.missing_label) == ("1", None)
    assert r.target_codes.to_list() == [0, 1, 2, 2]


def test_large_missing_category_skips_its_number(km):
    # NA holds 0.7: bin "0" is the missing label and "0" never appears in the mapping; after rescaling,
    # a (2/3) and then b (1.0) are large as well
    r = cat(km, [None, None, "a", "b"], [0.4, 0.3, 0.2, 0.1], [0.0, 0.0, 0.1, 0.01], n_cat=3,
            target=[None, "a", "b", "zzz"])
    assert r.missing_label == "0"
    assert list(r.mapping.items()) == [("a", "1"), ("b", "2")]
    assert label_list(r) == ["1", "2", "0"]
    assert r.default == "2"  # the lightest category, b
    assert r.target_codes.to_list() == [2, 0, 1, 1]


def test_missing_sharing_a_bin_gets_the_prefixed_label(km):
    # n_cat 2, no large category: NA (rate 0.1) and x (0.2) share bin 0
    r = cat(km, [None, "x", "y", "z"], [0.2, 0.2, 0.3, 0.3], [0.02, 0.04, 0.3, 0.2], n_cat=2,
            target=[None, "x", "y", "z"])
    assert r.missing_label == "__missing__0"
    assert list(r.mapping.items()) == [("x", "0"), ("z", "1"), ("y", "1")]
    assert label_list(r) == ["0", "1", "__missing__0"]
    assert r.target_codes.to_list() == [2, 0, 1, 1]  # the missing rows and x's rows differ


def test_unused_last_bin_and_shared_missing(km):
    # weights summing to 0.55 leave the last quantile bin empty; NA (rate 1.0, name before "b") shares bin 0
    r = cat(km, ["a", None, "b"], [0.2, 0.1, 0.25], [0.0, 0.1, 0.25], n_cat=3, target=["a", None, "b", "q"])
    assert list(r.mapping.items()) == [("a", "0"), ("b", "1")]
    assert r.missing_label == "__missing__0"
    assert label_list(r) == ["0", "1", "__missing__0"]
    assert r.default == "__missing__0"  # NA is the lightest: the default is the missing label
    assert r.target_codes.to_list() == [0, 2, 1, 2]


def test_group_without_missing_values(km):
    r = cat(km, ["a", "b", "a"], [0.3, 0.3, 0.4], [0.1, 0.1, 0.1], n_cat=2, target=[None, "a", "NA"],
            non_target=[None])
    assert r.missing_label is None
    n_labels = len(label_list(r))
    assert r.target_codes.to_list()[0] == n_labels  # a None row without a missing label
    assert r.target_codes.to_list()[2] == label_list(r).index(r.default)  # the sentinel text is just unknown
    assert r.non_target_codes.to_list() == [n_labels]


def test_sentinel_text_in_the_group_joins_the_nulls(km):
    r = cat(km, ["NA", None, "a"], [0.3, 0.3, 0.4], [0.1, 0.1, 0.0], n_cat=2, target=["NA", None])
    # NA has 0.6 >= 1/2: a large missing category
    assert r.missing_label == "0" and "NA" not in r.mapping
    # a target text equal to the sentinel is an unknown category (default), a None is missing
    assert r.target_codes.to_list() == [label_list(r).index(r.default), label_list(r).index("0")]


def test_empty_group(km):
    r = cat(km, [], [], [], target=["a", None], non_target=[None], n_cat=0)
    assert (r.mapping, r.default, r.missing_label) == ({}, "0", None)
    assert r.target_codes.to_list() == [0, 0] and r.non_target_codes.to_list() == [0]


# --- decisions: n_cat = 0, n_rest = 0, NaN rates -------------------------------------------------------------

def test_n_cat_zero_with_a_group_is_an_error(km):
    with pytest.raises(ValueError, match=r"^n_cat must be at least 1 to categorize a non-empty group$"):
        cat(km, ["a"], [1.0], [0.0], n_cat=0)


@pytest.mark.parametrize("group, weights, mapping, missing", [
    # a takes bin 0, b (rescaled to 1.0) bin 1; the weightless c joins b's bin
    (["a", "b", "c"], [0.6, 0.4, 0.0], {"a": "0", "b": "1", "c": "1"}, None),
    # the last large bin is the missing category: it shares it with the leftovers
    (["a", None, "c"], [0.6, 0.4, 0.0], {"a": "0", "c": "1"}, "__missing__1"),
    # a leftover missing category joins a regular large bin
    (["a", "b", None], [0.6, 0.4, 0.0], {"a": "0", "b": "1"}, "__missing__1"),
], ids=["regular", "large-missing-last", "leftover-missing"])
def test_leftovers_join_the_last_large_bin(km, group, weights, mapping, missing):
    r = cat(km, group, weights, [0.1, 0.1, 0.0], n_cat=2, target=group)
    assert r.mapping == mapping
    assert r.missing_label == missing
    labels = label_list(r)
    assert r.target_codes.to_list() == [labels.index(r.mapping[v]) if v is not None else labels.index(missing)
                                        for v in group]


def test_nan_rate_sorts_after_every_number(km):
    # no large category; rates a 0.1, c 0.2, d 0.5, b 0.8, y +inf (w 0, t > 0), z NaN (w 0, t 0)
    group = ["a", "b", "c", "d", "y", "z"]
    weights = [0.3, 0.3, 0.2, 0.2, 0.0, 0.0]
    target_weights = [0.03, 0.24, 0.04, 0.1, 0.1, 0.0]
    r = cat(km, group, weights, target_weights, n_cat=2)
    assert list(r.mapping.items()) == [("a", "0"), ("c", "1"), ("d", "1"), ("b", "1"), ("y", "1"), ("z", "1")]
    # z would land in bin 0 if it sorted first (running sum 0 there)
    assert r.default == "1"  # z is the lightest category (w 0, greatest name)


# --- order and determinism ---------------------------------------------------------------------------------

def test_ties_are_broken_by_name_bytes(km):
    group = ["b", "a", "é", "ab", "B"]
    weights = [0.2] * 5
    rows = list(zip(group, weights))
    results = []
    for seed in range(4):
        random.Random(seed).shuffle(rows)
        g, w = zip(*rows)
        r = cat(km, g, w, [0.1] * 5, target=group, n_cat=2)
        results.append((list(r.mapping.items()), r.default, r.target_codes.to_list()))
    assert all(res == results[0] for res in results)
    # equal rates: bytewise name order ("B" < "a" < "ab" < "b" < "é")
    assert [name for name, _ in results[0][0]] == ["B", "a", "ab", "b", "é"]
    assert results[0][1] == results[0][0][-1][1]  # default: the greatest name among the lightest


@pytest.mark.parametrize("seed", range(20))
def test_matches_reference(km, seed):
    rng = random.Random(seed)
    names = [f"c{i}" for i in range(rng.randint(1, 30))] + ["NA"]
    n = rng.randint(1, 300)
    group = [None if rng.random() < 0.08 else rng.choice(names) for _ in range(n)]
    weights = [rng.random() for _ in range(n)]
    if seed % 3 == 0:
        total = sum(weights)
        weights = [w / total for w in weights]
    if seed % 4 == 1:
        weights[0] = 0.0
    target_weights = [w * rng.random() if rng.random() < 0.7 else 0.0 for w in weights]
    values = group[:50] + [None, "unseen", "NA"]
    n_cat = rng.randint(1, 8)
    r = cat(km, group, weights, target_weights, target=values, non_target=values[::-1], n_cat=n_cat)
    mapping, default, missing, codes = reference(group, weights, target_weights, values, n_cat, "NA")
    assert list(r.mapping.items()) == mapping
    assert (r.default, r.missing_label) == (default, missing)
    assert r.target_codes.to_list() == codes
    assert r.non_target_codes.to_list() == codes[::-1]
    again = cat(km, group, weights, target_weights, target=values, non_target=values[::-1], n_cat=n_cat)
    assert list(again.mapping.items()) == mapping and again.target_codes.to_list() == codes


def fresh_strs(texts):
    """The same texts, each row its own str object (as a frame's to_list hands them out)."""
    return [None if t is None else "".join(list(t)) for t in texts]


def test_one_str_object_per_row_gives_the_result_of_shared_objects(km):
    # Rows are merged by text: by identity first, then by the hash each str
    # caches and a comparison of the texts. Texts of 8 to 16 bytes are
    # compared as two overlapping words, so they differ here in single bytes
    # at every position; more than 4,096 rows give up the identity map.
    rng = random.Random(4)
    base = "abcdefghijklmnop"
    names = [base[:n][:k] + "#" + base[:n][k + 1:] for n in (8, 12, 16) for k in range(n)]
    names += ["", "x", "é" * 5, "ß" + base, "long " * 10, "NA"]
    n = 9000
    group = [None if rng.random() < 0.03 else rng.choice(names) for _ in range(n)]
    weights = [rng.random() for _ in range(n)]
    target_weights = [w * rng.random() for w in weights]
    target = [rng.choice(names + [None, "unseen"]) for _ in range(500)]
    shared = cat(km, group, weights, target_weights, target=target, non_target=target[::-1], n_cat=6)
    fresh = cat(km, fresh_strs(group), weights, target_weights, target=fresh_strs(target),
                non_target=fresh_strs(target[::-1]), n_cat=6)
    assert list(fresh.mapping.items()) == list(shared.mapping.items())
    assert (fresh.default, fresh.missing_label) == (shared.default, shared.missing_label)
    assert fresh.target_codes.to_list() == shared.target_codes.to_list()
    assert fresh.non_target_codes.to_list() == shared.non_target_codes.to_list()


class Text(str):
    pass


class FloatLike(float):
    def __float__(self):
        raise AssertionError("a float subclass is read as the float it is")


def test_subclass_instances_convert_like_their_base(km):
    # A str subclass may hash its own way: its rows are merged by text in
    # the core. A float subclass (a NumPy float64) is read as the float it
    # holds, as PyFloat_AsDouble does, without calling __float__.
    group = ["a", Text("a"), "b", Text("b"), None] * 20
    weights = [0.01 * (i % 7 + 1) for i in range(100)]
    target_weights = [w / 3 for w in weights]
    plain = cat(km, [str(g) if g is not None else None for g in group], weights, target_weights,
                target=["a", "b", Text("a")], n_cat=3)
    mixed = cat(km, group, [FloatLike(w) for w in weights], list(np.float64(target_weights)),
                target=[Text("a"), "b", "a"], n_cat=3)
    assert list(mixed.mapping.items()) == list(plain.mapping.items())
    assert mixed.target_codes.to_list() == plain.target_codes.to_list()


@pytest.mark.parametrize("items, texts, entries", [
    # equal hashes, unequal texts: separate entries, each found again
    ([("a", 7), ("b", 7), ("a", 7), ("b", 7), ("c", 7)], ["a", "b", "c"], [0, 1, 0, 1, 2]),
    # equal texts of 8 to 16 bytes differing in one byte, same hash
    ([("abcdefghijkl", 1), ("abcdefgXijkl", 1), ("abcdefghijkl", 1), ("abcdefgXijkl", 1)],
     ["abcdefghijkl", "abcdefgXijkl"], [0, 1, 0, 1]),
    ([("", 0), ("", 0), ("x", 0)], ["", "x"], [0, 0, 1]),
])
def test_text_index_keeps_texts_apart_when_their_hashes_collide(th, items, texts, entries):
    assert th.category_text_index(items) == (texts, entries)


def test_attributes_are_fresh_copies(km):
    r = cat(km, ["a", "b", None], [0.5, 0.3, 0.2], [0.1, 0.2, 0.1], target=["a", None], non_target=["b"],
            smoothing=1.0)
    for name in ["mapping", "target_codes", "non_target_codes", "corr"]:
        assert getattr(r, name) is not getattr(r, name)
    m = r.mapping
    r.mapping["zz"] = "9"
    assert r.mapping == m
    assert r.corr.count == r.corr.count and r.corr.proportion_smooth == r.corr.proportion_smooth
    with pytest.raises(AttributeError):
        r.default = "x"


# --- errors ------------------------------------------------------------------------------------------------

def notes(info):
    return getattr(info.value, "__notes__", [])


@pytest.mark.parametrize("position, name", [(0, "group_values"), (1, "weights"), (2, "target_weights"),
                                            (3, "target_values"), (4, "non_target_values")])
def test_lists_must_be_lists(km, position, name):
    args = [["a"], [1.0], [0.0], ["a"], ["a"], 2, "NA", 0.0]
    args[position] = tuple(args[position])
    with pytest.raises(TypeError) as info:
        km.cater_cat(*args)
    assert str(info.value) == "'tuple' object is not an instance of 'list'"
    assert notes(info) == [f"while processing '{name}'"]


@pytest.mark.parametrize("position, value, error, name", [
    (5, -1, OverflowError, "n_cat"),
    (5, 1.5, TypeError, "n_cat"),
    (6, None, TypeError, "missing_sentinel"),
    (7, "x", TypeError, "smoothing"),
])
def test_scalar_arguments_name_the_parameter(km, position, value, error, name):
    args = [["a"], [1.0], [0.0], ["a"], ["a"], 2, "NA", 0.0]
    args[position] = value
    with pytest.raises(error) as info:
        km.cater_cat(*args)
    assert notes(info) == [f"while processing '{name}'"]


@pytest.mark.parametrize("args, error, message", [
    # elements are converted group, weights, target weights first; no parameter note
    ([["a", 1], ["x"], [0.0], ["a"], ["a"]], TypeError, "'int' object is not an instance of 'str'"),
    ([["a"], ["x"], [0.0, 1.0], ["a"], ["a"]], TypeError, None),
    # lengths are checked before the target lists are converted
    ([["a"], [1.0], [0.0, 1.0], [5], [5]], ValueError,
     "group_values, weights and target_weights must have the same length"),
    # the group is categorized before the target lists are converted
    ([["a"], [1.0], [0.0], ["a", 5], ["b"]], TypeError, "'int' object is not an instance of 'str'"),
    ([["a"], [1.0], [0.0], ["a"], [None, b"b"]], TypeError, "'bytes' object is not an instance of 'str'"),
])
def test_element_errors_in_order(km, args, error, message):
    with pytest.raises(error) as info:
        km.cater_cat(*args, 2, "NA", 0.0)
    if message is not None:
        assert str(info.value) == message
    assert notes(info) == []


class Mutating:
    """A number whose conversion runs arbitrary code."""

    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        gc.collect()
        return 0.1


def test_group_mutated_during_weight_conversion(km):
    # the group's texts were read before any number converted; the group list is emptied and its strs freed
    group = [f"name-{i % 3}" for i in range(30)]
    weights = [Mutating(group.clear)] + [0.1] * 29
    r = km.cater_cat(group, weights, [0.0] * 30, ["name-0", "name-1"], ["name-2"], 2, "NA", 0.0)
    assert set(r.mapping) == {"name-0", "name-1", "name-2"}
    assert group == []


def test_nested_call_from_a_weight_conversion(km):
    # a call made by a __float__ inside cater_cat must not disturb the outer call's working arrays
    group = [f"g{i % 7}" for i in range(200)]
    target_weights = [(i % 5) / 1000 for i in range(200)]
    weights = [1 / 200] * 200
    weights[100] = 0.1  # what the hook below returns
    expected = cat(km, group, weights, target_weights, target=group[:20], non_target=group[20:40], n_cat=4)
    inner = []
    hooked = list(weights)
    hooked[100] = Mutating(lambda: inner.append(
        cat(km, [f"other{i}" for i in range(500)], [0.002] * 500, [0.001] * 500, target=["x"] * 300, n_cat=3)))
    r = cat(km, group, hooked, target_weights, target=group[:20], non_target=group[20:40], n_cat=4)
    assert len(inner) == 1 and len(inner[0].mapping) == 500
    assert list(r.mapping.items()) == list(expected.mapping.items())
    assert r.target_codes.to_list() == expected.target_codes.to_list()
    assert r.non_target_codes.to_list() == expected.non_target_codes.to_list()


@pytest.mark.parametrize("where", ["weights", "target_weights"])
def test_number_list_shrinking_during_its_conversion(km, where):
    group = ["a", "b", "c"] * 10
    numbers = {"weights": [0.1] * 30, "target_weights": [0.0] * 30}
    numbers[where][5] = Mutating(lambda: numbers[where].clear())
    with pytest.raises(ValueError, match="^group_values, weights and target_weights must have the same length$"):
        km.cater_cat(group, numbers["weights"], numbers["target_weights"], ["a"], ["b"], 2, "NA", 0.0)


def test_refcounts_stay_flat(km):
    group = ["a", "b", None, "a"]
    weights = [0.4, 0.3, 0.2, 0.1]
    target_weights = [0.1, 0.1, 0.0, 0.0]
    target = ["a", "z", None]
    sentinel = "NA-sentinel"

    def calls():
        for args in [(group, weights[:3], target_weights, target, target, 2, sentinel, 0.0),
                     (group, weights, target_weights, target + [1], target, 2, sentinel, 0.0),
                     (group, weights, target_weights, target, target, 0, sentinel, 0.0),
                     (group, weights, target_weights, tuple(target), target, 2, sentinel, 0.0)]:
            try:
                km.cater_cat(*args)
            except (ValueError, TypeError):
                pass
        r = km.cater_cat(group, weights, target_weights, target, target, 2, sentinel, 1.0)
        r.mapping, r.corr.count

    objects = (group, weights, target, sentinel, group[0], weights[0])
    assert flat_refcount(calls, n=300, objects=objects) == [0] * len(objects)


# --- metamorphic: an integer weight is that many repeated rows ----------------------------------------------------

@given(rows=st.lists(st.tuples(st.sampled_from(["a", "b", "c", "d", None]), st.integers(1, 4), st.booleans()),
                     min_size=1, max_size=12),
       n_cat=st.integers(1, 4), smoothing=st.sampled_from([0.0, 1.0]))
def test_integer_weights_give_the_result_of_repeated_rows(rows, n_cat, smoothing):
    # A row of weight k and target weight k*y against k rows of weight 1 and
    # target weight y: the sums per category are whole numbers either way.
    targets, non_targets = ["a", "c", None, "e"], ["b", "d", "a"]
    weighted = kelm_rs.cater_cat([v for v, _, _ in rows], [float(k) for _, k, _ in rows],
                                 [float(k * y) for _, k, y in rows], targets, non_targets, n_cat, "NA", smoothing)
    repeated_rows = [(v, y) for v, k, y in rows for _ in range(k)]
    repeated = kelm_rs.cater_cat([v for v, _ in repeated_rows], [1.0] * len(repeated_rows),
                                 [float(y) for _, y in repeated_rows], targets, non_targets, n_cat, "NA", smoothing)
    for name in ["mapping", "default", "missing_label"]:
        assert getattr(weighted, name) == getattr(repeated, name), name
    assert weighted.target_codes.to_list() == repeated.target_codes.to_list()
    assert weighted.non_target_codes.to_list() == repeated.non_target_codes.to_list()
    assert weighted.corr.count == repeated.corr.count and weighted.corr.count_right == repeated.corr.count_right
