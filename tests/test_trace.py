"""Scope tracing: the switch, the table's life cycle and the report's exact layout."""
import os
import subprocess
import sys

import pytest

HEADER = "=== kelm trace (native) ===\n"


def titles(width):
    return f"{'scope':<{width}}  {'total_s':>9}  {'share':>7}  {'calls':>12}  {'us/call':>10}\n"


def test_two_publications_of_one_scope_merge_into_one_line(th):
    text = th.render_spans([("rs.count_cells", 1_500_000, 2), ("rs.count_cells", 500_000, 1)])
    assert text == (HEADER + "sum of scope time: 0.002s\n\n" + titles(14) +
                    "rs.count_cells      0.002  100.00%             3       666.7\n")


def test_short_names_pad_to_four_and_the_scope_title_overflows(th):
    text = th.render_spans([("ab", 3_000_000_000, 1), ("xyz", 1_000_000_000, 4)])
    assert text == (HEADER + "sum of scope time: 4.000s\n\n"
                    "scope    total_s    share         calls     us/call\n"
                    "ab        3.000   75.00%             1   3000000.0\n"
                    "xyz       1.000   25.00%             4    250000.0\n")


def test_equal_totals_keep_first_publication_order_and_sorting_is_by_total(th):
    text = th.render_spans([("b.scope", 5, 1), ("a.scope", 5, 1), ("c.scope", 9, 1), ("b.scope", 0, 1)])
    names = [line.split()[0] for line in text.splitlines()[4:]]
    assert names == ["c.scope", "b.scope", "a.scope"]


def test_zero_grand_total_shows_zero_shares(th):
    text = th.render_spans([("rs.x", 0, 1), ("rs.y", 0, 2)])
    assert "sum of scope time: 0.000s\n" in text
    for line in text.splitlines()[4:]:
        assert line[len("rs.x") + 2 + 9 + 2:][:7] == "  0.00%"


def test_wide_values_push_the_line_right(th):
    text = th.render_spans([("rs.big", 10**19, 1)])
    line = text.splitlines()[4]
    assert line == "rs.big  10000000000.000  100.00%             1  10000000000000000.0"


def test_empty_table_renders_empty(th):
    assert th.render_spans([]) == ""


def test_publish_report_reset_cycle(th):
    th.trace_reset()
    assert th.trace_report() == ""
    th.publish_spans([("rs.a", 2_000_000, 1)])
    th.publish_spans([("rs.a", 1_000_000, 1), ("rs.b", 0, 1)])
    report = th.trace_report()
    assert report == th.render_spans([("rs.a", 2_000_000, 1), ("rs.a", 1_000_000, 1), ("rs.b", 0, 1)])
    assert th.trace_report() == report  # reading does not change the table
    th.trace_reset()
    assert th.trace_report() == ""
    th.publish_spans([])  # an empty publication makes the table present but renders empty
    assert th.trace_report() == ""


def test_public_report_is_empty_until_something_is_published(km):
    km.trace_reset()
    assert km.trace_report() == ""
    assert km.trace_reset() is None


@pytest.mark.parametrize("value,enabled", [("1", True), ("0", False), ("true", False), ("", False),
                                           ("1 ", False), ("yes", False), (None, False)])
def test_switch_is_exactly_the_text_1_and_is_read_once(value, enabled):
    env = {k: v for k, v in os.environ.items() if k != "KELM_TRACE"}
    if value is not None:
        env["KELM_TRACE"] = value
    code = ("import os, _kelm_rs_tests as t\n"
            "first = t.trace_enabled()\n"
            "os.environ['KELM_TRACE'] = '0' if first else '1'\n"
            "print(first, t.trace_enabled())")
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    if "No module named '_kelm_rs_tests'" in result.stderr:
        pytest.skip("test hooks not built")
    assert result.stdout.split() == [str(enabled), str(enabled)], result.stderr
