# Type information for the kelm_rs extension module.
#
# The module is a single compiled file, so its types ship as a stub-only
# package installed next to it by the same wheel. Parameter types follow what
# the argument conversion accepts: floats take anything with a float or index
# conversion, integers anything with an index conversion, bools True, False or
# a NumPy boolean, sequences anything indexable by position (a str is refused
# at run time), buffers any object with the buffer protocol (element type and
# format are checked at run time).
#
# Nothing here imports NumPy, which the module does not depend on: NumPy types
# are matched by their shape. typing_extensions is read by type checkers only
# (they bring their own copy); the module never imports it.

import sys
from typing import Any, Protocol, SupportsFloat, SupportsIndex, TypeAlias, TypeVar, final, type_check_only

__all__ = [
    "encode_series",
    "corr_table",
    "score",
    "cater_cont",
    "cater_cont_batch",
    "cater_cont_batch_arrow",
    "cater_cat",
    "counter_batch",
    "trace_report",
    "trace_reset",
    "Encoded",
    "CorrTable",
    "ContCaterResult",
    "CatCaterResult",
    "CaterBatchResult",
    "CounterBatchResult",
]

_T_co = TypeVar("_T_co", covariant=True)

if sys.version_info >= (3, 12):
    from collections.abc import Buffer as _Buffer
else:
    from typing_extensions import Buffer

    @type_check_only
    class _ArrayInterface(Protocol):
        # NumPy's stubs give arrays and scalars the buffer protocol only from
        # Python 3.12 on; before, they are known by their array interface.
        @property
        def __array_interface__(self) -> dict[str, Any]: ...

    _Buffer: TypeAlias = Buffer | _ArrayInterface

@type_check_only
class _NumpyBool(Protocol):
    # A NumPy boolean: the NumPy scalar whose item() is a bool. A NumPy bool
    # array matches too; the module refuses it at run time.
    def item(self) -> bool: ...

@type_check_only
class _Sequence(Protocol[_T_co]):
    # What the module iterates as a sequence: a list, a tuple, a NumPy array or
    # anything else with a length and items by position.
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> _T_co: ...

_Float: TypeAlias = SupportsFloat | SupportsIndex
_Bool: TypeAlias = bool | _NumpyBool
# Lists are invariant, so each element type a caller may hold is spelled out.
_StrList: TypeAlias = list[str] | list[str | None] | list[None]
_FloatList: TypeAlias = list[float] | list[int] | list[_Float]

@type_check_only
class _ArrowStreamExportable(Protocol):
    # Called without arguments; implementations may accept a requested schema.
    def __arrow_c_stream__(self) -> object: ...

@final
class Encoded:
    """A series of bin labels encoded as small integer codes."""

    def to_list(self) -> list[int]: ...
    def __len__(self) -> int: ...

@final
class CorrTable:
    """One row of the correlation table plus all derived columns."""

    @property
    def combo(self) -> list[list[int]]: ...
    @property
    def count(self) -> list[int]: ...
    @property
    def count_right(self) -> list[int]: ...
    @property
    def proportion(self) -> list[float]: ...
    @property
    def proportion_right(self) -> list[float]: ...
    @property
    def diff(self) -> list[float]: ...
    @property
    def diff_plain(self) -> list[float]: ...
    @property
    def max_proportion(self) -> list[float]: ...
    @property
    def proportion_smooth(self) -> list[float]: ...
    @property
    def proportion_right_smooth(self) -> list[float]: ...
    @property
    def diff_plain_smooth(self) -> list[float]: ...
    @property
    def smooth(self) -> bool: ...

@final
class ContCaterResult:
    """Result of categorizing a numerical feature."""

    @property
    def cuts(self) -> list[float]: ...
    @property
    def labels(self) -> list[str]: ...
    @property
    def missing_label(self) -> str | None: ...
    @property
    def target_codes(self) -> Encoded: ...
    @property
    def non_target_codes(self) -> Encoded: ...
    @property
    def corr(self) -> CorrTable: ...

@final
class CatCaterResult:
    """Result of categorizing a categorical feature."""

    @property
    def mapping(self) -> dict[str, str]: ...
    @property
    def default(self) -> str: ...
    @property
    def missing_label(self) -> str | None: ...
    @property
    def target_codes(self) -> Encoded: ...
    @property
    def non_target_codes(self) -> Encoded: ...
    @property
    def corr(self) -> CorrTable: ...

@final
class CaterBatchResult:
    """Result of batch-categorizing all numerical features of one node."""

    # Per feature (the selected median repetition):
    @property
    def median_rep(self) -> list[int]: ...
    @property
    def median_score(self) -> list[float]: ...
    @property
    def cuts(self) -> list[list[float]]: ...
    @property
    def labels(self) -> list[list[str]]: ...
    @property
    def missing(self) -> list[str | None]: ...
    # Per (repetition, feature), repetition-major:
    @property
    def all_cuts(self) -> list[list[float]]: ...
    @property
    def all_labels(self) -> list[list[str]]: ...
    @property
    def all_missing(self) -> list[str | None]: ...
    @property
    def scores(self) -> list[float]: ...
    @property
    def label_counts(self) -> list[int]: ...
    @property
    def target_codes(self) -> list[Encoded]: ...
    @property
    def non_target_codes(self) -> list[Encoded]: ...
    # Per feature again:
    @property
    def corrs(self) -> list[CorrTable]: ...

# Instances appear only inside CounterBatchResult.masked_pairs; the class is
# not an attribute of the module, so it cannot be imported at run time.
@final
@type_check_only
class MaskedPair:
    """One pair-concentration masking decision of the staged candidate search."""

    @property
    def dim(self) -> int: ...
    @property
    def combo(self) -> list[int]: ...
    @property
    def masked(self) -> int: ...
    @property
    def s_target(self) -> float: ...
    @property
    def s_non_target(self) -> float: ...

@final
class CounterBatchResult:
    """Result of the native combination search over split candidates."""

    @property
    def winner_features(self) -> list[int]: ...
    @property
    def winner_median_rep(self) -> int: ...
    @property
    def winner_corr(self) -> CorrTable | None: ...
    @property
    def winner_score(self) -> float: ...
    @property
    def candidate_scores(self) -> list[float]: ...
    @property
    def candidate_counts(self) -> list[int]: ...
    @property
    def mask_out(self) -> list[bool]: ...
    @property
    def masked_pairs(self) -> list[MaskedPair]: ...
    @property
    def skipped_counts(self) -> list[int]: ...

def encode_series(values: list[Any], mapping: dict[Any, int], null_code: SupportsIndex) -> Encoded:
    """Encode a list of bin labels (None for null) into an Encoded series.

    Each element is looked up in `mapping`; the value found must be an int in
    0..2**32-1. None and elements missing from the mapping get `null_code`.
    """

def corr_table(
    target: _Sequence[Encoded],
    non_target: _Sequence[Encoded],
    label_counts: _Sequence[SupportsIndex],
    smoothing: _Float,
) -> CorrTable:
    """Build the correlation table of one or more encoded features."""

def score(table: CorrTable, score_method: str) -> float:
    """Score a correlation table under one of the ten method names."""

def cater_cont(
    group_values: _Buffer,
    group_null: _Buffer | None,
    weights: _Buffer,
    target_values: _Buffer,
    target_null: _Buffer | None,
    non_target_values: _Buffer,
    non_target_null: _Buffer | None,
    n_cat: SupportsIndex,
    smoothing: _Float,
) -> ContCaterResult:
    """Categorize one numerical feature (float64 buffers, byte null masks)."""

def cater_cont_batch(
    group_values: _Sequence[_Buffer],
    group_null: _Sequence[_Buffer | None],
    weights: _Sequence[_Buffer],
    target_values: _Sequence[_Buffer],
    target_null: _Sequence[_Buffer | None],
    non_target_values: _Sequence[_Buffer],
    non_target_null: _Sequence[_Buffer | None],
    n_features: SupportsIndex,
    n_reps: SupportsIndex,
    n_cat: SupportsIndex,
    smoothing: _Float,
    score_method: str,
) -> CaterBatchResult:
    """Categorize every numerical feature of a node over all repetitions."""

def cater_cont_batch_arrow(
    group_streams: _Sequence[_ArrowStreamExportable],
    target_streams: _Sequence[_ArrowStreamExportable],
    non_target_streams: _Sequence[_ArrowStreamExportable],
    weights: _Sequence[_Buffer],
    feature_names: _Sequence[str],
    n_reps: SupportsIndex,
    n_cat: SupportsIndex,
    smoothing: _Float,
    score_method: str,
) -> CaterBatchResult:
    """Categorize every numerical feature of a node from one-batch Arrow streams."""

def cater_cat(
    group_values: _StrList,
    weights: _FloatList,
    target_weights: _FloatList,
    target_values: _StrList,
    non_target_values: _StrList,
    n_cat: SupportsIndex,
    missing_sentinel: str,
    smoothing: _Float,
) -> CatCaterResult:
    """Categorize one categorical feature (lists of str or None)."""

def counter_batch(
    target_codes: _Sequence[Encoded],
    non_target_codes: _Sequence[Encoded],
    label_counts: _Sequence[SupportsIndex],
    n_features: SupportsIndex,
    n_reps: SupportsIndex,
    dim1_scores: _Sequence[_Float],
    n_dims: SupportsIndex,
    calcs_per_dim: SupportsIndex | None,
    min_improvement: _Float,
    score_method: str,
    smoothing: _Float,
    feature_mask: _Sequence[_Bool],
    pair_corr_filter: _Bool,
    pair_corr_min_main: _Float,
    pair_corr_max_features: SupportsIndex | None,
    return_scores: _Bool | None = None,
) -> CounterBatchResult:
    """Search the feature combinations of one node for a better split."""

def trace_report() -> str:
    """Render the accumulated timing scopes as a text table ("" when empty)."""

def trace_reset() -> None:
    """Discard all accumulated timing scopes."""
