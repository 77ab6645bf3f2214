"""The tree-growing demo: runs end to end, splits nodes consistently, reports bad input cleanly."""
import importlib.util
import pathlib
import subprocess
import sys

import pytest

for _name in ("sklearn", "matplotlib", "tqdm", "polars", "numpy"):
    pytest.importorskip(_name, reason="the demo extra is not installed")

import numpy as np  # noqa: E402
import polars as pl  # noqa: E402

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "examples" / "grow_tree.py"


@pytest.fixture(scope="module")
def demo():
    spec = importlib.util.spec_from_file_location("grow_tree", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    sys.modules["grow_tree"] = module  # dataclasses look their module up while the class is built
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        sys.modules.pop("grow_tree", None)


@pytest.fixture(scope="module")
def mixed_csv(tmp_path_factory):
    """Numbers with NaN, a text column with nulls, a boolean column, a 0/1 target."""
    rng = np.random.default_rng(7)
    n = 300
    x = rng.normal(size=n)
    colour = [["red", "green", "blue", None][i] for i in rng.integers(0, 4, n)]
    noise = np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n))
    label = ((x > 0.3) | (np.array(colour) == "red")).astype(np.int64)
    path = tmp_path_factory.mktemp("data") / "mixed.csv"
    pl.DataFrame({"x": x, "colour": colour, "noise": noise, "flag": rng.random(n) < 0.5,
                  "label": label}).write_csv(path)
    return path


def test_bundled_data_runs_to_completion_and_writes_the_picture(tmp_path):
    png = tmp_path / "tree.png"
    done = subprocess.run([sys.executable, str(SCRIPT), "--depth", "2", "--reps", "5", "--png", str(png), "--trace"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "569 rows, 30 numerical and 0 text features, target 'malignant'" in out
    assert "[root] 569 rows, 212 with malignant = 1" in out
    assert "winner, " in out and "leaves:" in out
    assert "rs.cater.kernel" in out  # --trace prints the native timing table
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def walk(node):
    yield node
    for _, child in node.children:
        yield from walk(child)


@pytest.mark.parametrize("source", ["bundled", "csv"])
def test_children_partition_the_node_by_the_winner_cells(demo, mixed_csv, tmp_path, source):
    argv = ["--depth", "2", "--reps", "4", "--no-progress", "--png", str(tmp_path / "t.png")]
    if source == "csv":
        argv += ["--input", str(mixed_csv), "--target", "label"]
    args = demo.parse_args(argv)
    frame, target = demo.load_table(args.input, args.target)
    frame, numeric, categorical, _ = demo.prepare(frame, target)
    if source == "csv":
        assert (numeric, categorical) == (["x", "noise"], ["colour", "flag"])
    lines = []
    root = demo.grow(frame, numeric, categorical, target, args, lines.append, demo.SilentBar())
    split_nodes = [node for node in walk(root) if node.split is not None]
    assert split_nodes, "\n".join(lines)
    for node in split_nodes:
        (high_label, high), (low_label, low) = node.children
        assert (high_label, low_label) == ("higher share", "lower share")
        ids = node.rows[demo.ROW_ID].to_list()
        assert sorted(high.rows[demo.ROW_ID].to_list() + low.rows[demo.ROW_ID].to_list()) == sorted(ids)
        assert node.n_target == high.n_target + low.n_target
        # The higher-share child holds exactly the rows of the cells whose target share beats the node's.
        assert high.share > node.share > low.share
        corr = node.split.corr
        shares = {tuple(c): t / (t + nt) for c, nt, t in zip(corr.combo, corr.count, corr.count_right)}
        assert {c for c, s in shares.items() if s > node.share} == node.split.higher_cells
        # Every cell's counts in the table agree with the rows sent to the children.
        assert sum(corr.count) + sum(corr.count_right) == node.rows.height
    if source == "csv":
        assert any(f.kind == "cat" for node in split_nodes for f in node.split.features)


def test_split_follows_the_rows_codes(demo):
    """The children hold the rows whose own values fall into the winner's higher-share bins."""
    rng = np.random.default_rng(3)
    y = rng.integers(0, 2, 60)
    rows = pl.DataFrame({"v": rng.normal(size=60) + 1.5 * y, "y": y})
    args = demo.parse_args(["--reps", "3", "--n-cat", "4", "--n-dims", "1", "--depth", "1", "--no-progress"])
    frame, numeric, categorical, _ = demo.prepare(rows, "y")
    root = demo.grow(frame, numeric, categorical, "y", args, lambda _: None, demo.SilentBar())
    split = root.split
    (feature,) = split.features
    cuts = feature.bins[split.rep]
    # Bins are right-closed: the code is the first cut at or above the value.
    codes = np.searchsorted(np.array(cuts), frame["v"].to_numpy(), side="left")
    expected_high = [i for i, code in enumerate(codes) if (code,) in split.higher_cells]
    (_, high), (_, low) = root.children
    assert high.rows[demo.ROW_ID].to_list() == expected_high
    assert sorted(low.rows[demo.ROW_ID].to_list() + expected_high) == list(range(60))


@pytest.mark.parametrize("frame, argv, message", [
    ({"a": [1.0, 2.0]}, ["--target", "y"], "target column 'y' not found"),
    ({"a": [1.0, 2.0], "y": [0, 2]}, ["--target", "y"], "target column 'y' must hold 0/1 or booleans"),
    ({"a": [1.0, 2.0], "y": ["no", "yes"]}, ["--target", "y"], "must hold 0/1 or booleans"),
    ({"a": [1.0, 2.0], "y": [0, 1]}, [], "--target is required with --input"),
    ({"y": [0, 1]}, ["--target", "y"], "no numerical or text feature column"),
], ids=["missing_target", "target_not_binary", "text_target", "no_target_option", "no_features"])
def test_bad_input_is_reported_without_a_traceback(demo, tmp_path, capsys, frame, argv, message):
    path = tmp_path / "in.parquet"
    pl.DataFrame(frame).write_parquet(path)
    assert demo.main(["--input", str(path), "--no-progress", "--png", str(tmp_path / "t.png"), *argv]) == 2
    assert message in capsys.readouterr().err
