"""Showing replay results: the table, the JSON document and the picture."""

from __future__ import annotations

import contextlib
import math
import os
import shutil
import tempfile
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np

from .runner import BLOCK_NAMES, OPTIMUM, PolicyResult, TraceReport

__all__ = [
    "cumulative_differences",
    "defaults_table",
    "finite",
    "format_table",
    "replaced_on_success",
    "to_json",
    "write_plot",
]


def _split_text(split: list[int] | None) -> str:
    return "/".join(str(q) for q in split) if split is not None else "-"


def _cost(value: float) -> str:
    if value >= 1e7:
        return f"{value:.4g}"
    return f"{value:,.1f}" if value >= 100 else f"{value:.4g}"


def format_table(report: TraceReport) -> str:
    """The table of one trace: one row per policy, a short header and footer."""
    cache = report.config["cache"]
    quantum = cache["capacity"] // cache["num_of_quanta"] if cache["num_of_quanta"] else 0
    lines = [
        f"trace: {report.name}",
        f"  {report.requests:,} requests, {report.distinct_keys:,} distinct keys; "
        f"capacity {report.capacity:,} entries in {cache['num_of_quanta']} quanta of {quantum:,}; "
        f"decision window {report.window:,} requests",
        f"  costs: {report.cost_note}",
        *(f"  note: {note}" for note in report.notes),
        f"  split = quanta of {' / '.join(report.block_names)}",
        "",
    ]
    header = ["policy", "hits", "hit ratio", "miss cost", "per request", "moves", "final split"]
    rows = []
    for r in report.results:
        rows.append(
            [
                r.name,
                f"{r.hits:,}",
                f"{r.hit_ratio:.2%}",
                _cost(r.miss_cost),
                f"{r.miss_cost_per_request:.4f}",
                "-" if r.adopted_moves is None else f"{r.adopted_moves:,}",
                _split_text(r.split),
            ]
        )
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]

    def line(cells: list[str]) -> str:
        first = cells[0].ljust(widths[0])
        rest = [c.rjust(w) for c, w in zip(cells[1:], widths[1:])]
        return "  " + "  ".join([first, *rest]).rstrip()

    lines.append(line(header))
    lines.append("  " + "  ".join("-" * w for w in widths))
    lines.extend(line(row) for row in rows)

    adaptive, fixed = report.result("adaptive"), report.result("fixed")
    if adaptive and fixed and 0 < fixed.miss_cost < math.inf and adaptive.miss_cost < math.inf:
        change = adaptive.miss_cost / fixed.miss_cost - 1.0
        lines.append("")
        lines.append(
            f"  adaptive vs fixed initial split {_split_text(report.initial_split)}: "
            f"miss cost {change:+.1%}, hit ratio {adaptive.hit_ratio - fixed.hit_ratio:+.2%} points; "
            f"adaptive replay at {adaptive.requests_per_second / 1e6:.2f} M requests/s"
        )
    lines.extend(_under_the_table(report))
    return "\n".join(lines)


LOOKS_BROKEN = 0.75
"""A libCacheSim row whose hit ratio is under this share of Random eviction's gets a note saying whose it is."""


def _under_the_table(report: TraceReport) -> list[str]:
    """The adaptive cache against its best peer, named, and whose numbers the peer rows that look broken are."""
    lines = []
    adaptive = report.result("adaptive")
    optimum = f"{OPTIMUM.label} [libCacheSim]"
    best = _cheapest([r for r in report.results if r.kind in ("cost-aware", "libcachesim") and r.name != optimum])
    if adaptive is not None and best is not None:
        if report.result("fixed") is None:
            lines.append("")
        lines.append(
            f"  adaptive vs best peer {best.name}: miss cost {_change(adaptive.miss_cost, best.miss_cost)}, "
            f"hit ratio {adaptive.hit_ratio - best.hit_ratio:+.2%} points"
        )
    random = next((r for r in report.results if r.name == "Random [libCacheSim]"), None)
    if random is not None:
        floor = LOOKS_BROKEN * random.hit_ratio
        below = [
            r.name for r in report.results if r.kind == "libcachesim" and r.name != optimum and r.hit_ratio < floor
        ]
        if below:
            lfuda = " (LFUDA: its rules, applied by code of ours checked against it request by request)"
            lines.append(
                f"  note: {', '.join(below)}: under {LOOKS_BROKEN:.0%} of Random eviction's hit ratio; that is "
                "libCacheSim's own result, its policies run as the libcachesim package ships them"
                + (lfuda if "LFUDA [libCacheSim]" in below else "")
            )
    return lines


def _quanta(n: int) -> str:
    return f"{n} quantum" if n == 1 else f"{n} quanta"


def defaults_table(profile: str = "replay") -> str:
    """The table of the replay tool's default configuration, in Markdown, as
    docs/replay.md shows it (``./run docs`` writes it there), read from
    :func:`~adaptive_tessarin_cache.config.default_config` and the profile's
    rules, so that the document says what the code does."""
    from ..config import PROFILES, default_config

    config = default_config(profile)
    rules = PROFILES[profile]
    cache, sketch, controller = config["cache"], config["count_min_sketch"], config["controller"]
    capacity, quanta, rate = int(cache["capacity"]), int(cache["num_of_quanta"]), int(cache["sample_rate"])
    blocks = " → ".join(f"{BLOCK_NAMES[b['type']]} {_quanta(int(b['initial_quanta']))}" for b in config["blocks"])
    clock = {
        "logical": "logical: entries are stamped with a count of the cache's accesses",
        "wall": "wall: entries are stamped with the time in milliseconds",
    }[cache["clock"]]
    moves = []
    if cache.get("prepare_source_only"):
        moves.append("`prepare_source_only`: a move orders only its source block, lowest-ranked quantum first")
    else:
        moves.append("a move first orders every block")
    if cache.get("move_entries_per_request"):
        spread = int(cache["move_entries_per_request"])
        moves.append(
            f"`move_entries_per_request` {spread}: the main cache hands the moved capacity over {spread} slots per "
            "later request, each with the source's next victim"
        )
    if rules.shadow_entries is not None:
        sampling = (
            f"capacity / {rules.shadow_entries:,}, at least {rules.min_sample_rate} ({rate} at {capacity:,} entries: "
            f"the shadow holds about {capacity // rate:,} entries)"
        )
    else:
        sampling = f"{rate} (the shadow holds about {capacity // rate:,} entries)"
    window = int(controller["sampled_window"])
    rule = (
        f"ghosts against the {controller['reference']}; a move must save {controller['min_gain']:.0%} of a cost "
        f"averaged over the windows since the last move (the newest weighing {controller['memory']:g}); the same "
        f"move again doubles its step, up to {controller['max_step']} quanta"
    )
    if controller.get("moves") == "pivot":
        rule += "; ghosts only for moves into and out of the block with the most quanta"
    if int(controller.get("max_margin", 1)) > 1:
        rule += f"; a move that undoes the one before doubles the margin, up to {controller['max_margin']} × {controller['min_gain']:.0%}"
    if controller.get("shadow_aging") == "scaled":
        rule += "; the shadow's sketch ages on its own share of requests"
    admission = (
        "strict: an offered entry must outscore the victim"
        if cache.get("admission") == "strict"
        else "ties: an offered entry that scores as much as the victim enters"
    )
    if controller.get("admission") == "adapt":
        admission += "; a ghost with the other rule switches it when it wins a decision"
    counters = round(2 / float(sketch["error"]))
    rows_of_sketch = max(1, math.ceil(math.log(1 / (1 - float(sketch["probability"])))))
    per_entry = (
        f"{rules.sketch_counters_per_entry} counters per entry of capacity per row (at least "
        f"{rules.min_sketch_counters:,}; error = 2 / counters)"
        if rules.sketch_counters_per_entry
        else f"{counters:,} counters per row"
    )
    rows = [
        ("capacity", f"{capacity:,} entries, {quanta} quanta of {capacity // quanta:,}"),
        ("blocks", blocks),
        ("clock", clock),
        ("quantum moves", "; ".join(moves)),
        ("sample rate", sampling),
        ("decision window", f"{window:,} sampled requests ({window * rate:,} requests at {capacity:,} entries)"),
        ("decision rule", rule),
        ("sketch aging", f"every {cache['aging_window_multiplier']} × capacity accesses"),
        ("victim search", f"{cache['sample_size']} entries"),
        ("admission", admission),
        (
            "count-min sketch",
            f"{per_entry}, probability {sketch['probability']:g} ({rows_of_sketch} rows), "
            f"{sketch['counter_bits']}-bit counters",
        ),
        ("seed", f"{cache['seed']}"),
    ]
    return "\n".join(["| setting | value |", "|---|---|", *(f"| {name} | {value} |" for name, value in rows)])


def finite(document: Any) -> Any:
    """``document`` with every float that JSON cannot hold (infinite, NaN) replaced by None."""
    if isinstance(document, float):
        return document if math.isfinite(document) else None
    if isinstance(document, dict):
        return {key: finite(value) for key, value in document.items()}
    if isinstance(document, (list, tuple)):
        return [finite(value) for value in document]
    return document


def _number(value: float) -> float | None:
    """A float for JSON, which has no infinity: null for a sum that overflowed a double."""
    value = float(value)
    return value if math.isfinite(value) else None


def _result_json(r) -> dict[str, Any]:
    """One row; every row has the same keys, null where they do not apply (the
    split and moves of a cache that is not a Tessarin cache, the moves of a
    fixed split, the windows of a libCacheSim policy)."""
    adaptive = r.adopted_moves is not None
    return {
        "policy": r.name,
        "kind": r.kind,
        "requests": r.requests,
        "hits": r.hits,
        "misses": r.requests - r.hits,
        "hit_ratio": r.hit_ratio,
        "miss_cost": _number(r.miss_cost),
        "miss_cost_per_request": _number(r.miss_cost_per_request),
        "seconds": r.seconds,
        "final_split": r.split,
        "adopted_moves": r.adopted_moves,
        "moves": [
            {"request": int(at), "split": [int(q) for q in split]}
            for at, split in zip(r.move_requests.tolist(), r.move_splits.tolist())
        ]
        if adaptive
        else None,
        "window_miss_cost": None if r.window_miss_cost is None else [_number(c) for c in r.window_miss_cost],
    }


def to_json(reports: list[TraceReport], command: Sequence[str] | None = None) -> dict[str, Any]:
    """A JSON-ready document of every trace's results, with the package's
    version and ``command``, the command line that produced them."""
    from .. import __version__

    return {
        "version": __version__,
        "command": None if command is None else list(command),
        "traces": [
            {
                "trace": rep.name,
                "requests": rep.requests,
                "distinct_keys": rep.distinct_keys,
                "costs": rep.cost_note,
                "notes": rep.notes,
                "capacity": rep.capacity,
                "decision_window": rep.window,
                "blocks": rep.block_names,
                "initial_split": rep.initial_split,
                "config": rep.config,
                "phases": [{"phase": kind, "first_request": at} for kind, at in rep.phases],
                "results": [_result_json(r) for r in rep.results],
            }
            for rep in reports
        ],
    }


@contextlib.contextmanager
def replaced_on_success(path: str | os.PathLike[str]) -> Iterator[str]:
    """A path to write in place of ``path``: a file of the same name in a new
    folder beside it (so the name still tells the format, and the final rename
    stays on one file system), moved onto ``path`` when the block ends and
    removed, with its folder, when the block raises.  ``path`` is never left
    half written."""
    path = os.fspath(path)
    scratch = tempfile.mkdtemp(prefix=".writing-", dir=os.path.dirname(os.path.abspath(path)))
    try:
        temporary = os.path.join(scratch, os.path.basename(path))
        yield temporary
        os.replace(temporary, path)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# One colour per block kind, in the engine's order of kinds.
_PALETTE = ("#4C72B0", "#55A868", "#C44E52", "#8172B2", "#CCB974", "#64B5CD")
_BLOCK_COLOURS = {name: _PALETTE[i % len(_PALETTE)] for i, name in enumerate(BLOCK_NAMES.values())}


def _split_over_time(report: TraceReport) -> tuple[np.ndarray, np.ndarray]:
    """Request positions and the split in force from each: a step function."""
    adaptive = report.result("adaptive")
    initial = np.array(report.initial_split, dtype=float)
    if adaptive is None or adaptive.move_requests is None or len(adaptive.move_requests) == 0:
        return np.array([0, report.requests]), np.vstack([initial, initial])
    at = np.concatenate([[0], adaptive.move_requests.astype(float) + 1, [report.requests]])
    splits = np.vstack([initial, adaptive.move_splits.astype(float), adaptive.move_splits[-1].astype(float)])
    return at, splits


def _requests_label(value: float, _position: object = None) -> str:
    if value >= 1e6:
        return f"{value / 1e6:g}M"
    if value >= 1e3:
        return f"{value / 1e3:g}k"
    return f"{value:g}"


def _cost_label(value: float, _position: object = None, digits: int = 6) -> str:
    size = abs(value)
    for scale, suffix in ((1e12, "T"), (1e9, "G"), (1e6, "M"), (1e3, "k")):
        if size >= scale:
            return f"{value / scale:.{digits}g}{suffix}"
    return f"{value:.{digits}g}"


def _has_windows(r: PolicyResult | None) -> bool:
    return r is not None and r.window_miss_cost is not None and len(r.window_miss_cost) > 0


def cumulative_differences(
    report: TraceReport,
) -> tuple[np.ndarray, list[tuple[PolicyResult, np.ndarray]]]:
    """Did adapting pay, request by request: the end of every decision window
    (the last one may be partial), and for the fixed initial split, the best
    single-block split and the best peer, the adaptive cache's miss cost up to
    each window end minus theirs (below 0: the adaptive cache has paid less so
    far).  The best is the cheapest over the trace; the peers are GDS, GDSF and
    libCacheSim's policies replayed, Belady's optimum aside.  A row that is
    missing, a single-block split that is the initial split, or a run without
    the adaptive cache's windows, gives no curve.  A cost that overflowed to
    infinity gives NaN from there on (the table's note says why)."""
    adaptive = report.result("adaptive")
    if adaptive is None or not _has_windows(adaptive):
        return np.zeros(0), []
    windows = len(adaptive.window_miss_cost)
    ends = np.minimum((np.arange(windows) + 1) * max(1, report.window), report.requests).astype(float)
    mine = np.cumsum(adaptive.window_miss_cost)
    initial = report.initial_split
    singles = [r for r in report.results if r.kind == "single" and r.split != initial and _has_windows(r)]
    optimum = f"{OPTIMUM.label} [libCacheSim]"
    peers = [
        r for r in report.results if r.kind in ("cost-aware", "libcachesim") and r.name != optimum and _has_windows(r)
    ]
    curves = []
    for other in (report.result("fixed"), _cheapest(singles), _cheapest(peers)):
        if _has_windows(other) and len(other.window_miss_cost) == windows:
            with np.errstate(invalid="ignore"):  # inf - inf: both overflowed
                curves.append((other, mine - np.cumsum(other.window_miss_cost)))
    return ends, curves


def _cheapest(rows: list[PolicyResult]) -> PolicyResult | None:
    return min(rows, key=lambda r: r.miss_cost) if rows else None


def _change(adaptive: float, other: float) -> str:
    """The adaptive cache's miss cost against another's, as a signed percentage
    (with two decimals below 1%, so that a small gain does not read as 0)."""
    if not (0 < other < math.inf and adaptive < math.inf):
        return "n/a"
    change = adaptive / other - 1.0
    return f"{change:+.2%}" if abs(change) < 0.01 else f"{change:+.1%}"


def _peers_text(report: TraceReport) -> str:
    """The peers the best one was chosen from, as the run replayed them."""
    optimum = f"{OPTIMUM.label} [libCacheSim]"
    names = [
        r.name.removesuffix(" [libCacheSim]")
        for r in report.results
        if r.kind in ("cost-aware", "libcachesim") and r.name != optimum
    ]
    return ", ".join(names) if len(names) <= 6 else f"{len(names)} peers replayed"


def write_plot(reports: list[TraceReport], path: str | os.PathLike[str], format: str | None = None) -> None:
    """Did adapting pay?  One row per run (a trace at a capacity): on top, the
    adaptive cache's cumulative miss cost minus that of its fixed initial
    split, of its best single-block split and of the best peer replayed (see
    :func:`cumulative_differences`), over the requests, below 0 where
    adapting has paid so far, each ending with its total and percentage; beneath it, the split of quanta over the
    requests; the capacity and the costs in the row's title.  The file is
    written at ``path`` exactly, and appears there only once complete (see
    :func:`replaced_on_success`), in ``format`` (default: from the name's
    suffix, else PNG with ``.png`` appended, as matplotlib does)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter

    n = max(1, len(reports))
    fig = plt.figure(figsize=(10, 4.4 * n), layout="constrained")
    rows = fig.subfigures(n, 1, squeeze=False)[:, 0] if n > 1 else [fig]
    for row, report in zip(rows, reports):
        top, bottom = row.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [2.1, 1.0]})
        adaptive = report.result("adaptive")
        ends, curves = cumulative_differences(report)
        fixed_name = f"fixed split {_split_text(report.initial_split)}"

        name = report.name if len(report.name) <= 100 else "…" + report.name[-99:]
        top.set_title(
            f"{name}\ncapacity {report.capacity:,} entries; costs: {report.cost_note or 'unit'}",
            fontsize=9.5,
            loc="left",
        )
        top.axhline(0, color="black", linewidth=0.8)
        top.margins(y=0.16 + 0.07 * max(0, len(curves) - 1))  # room for the totals at the ends of the lines
        finals = sorted(
            (float(np.nan_to_num(difference[-1], nan=-np.inf)), i) for i, (_, difference) in enumerate(curves)
        )
        for i, (other, difference) in enumerate(curves):
            x = np.concatenate([[0.0], ends])
            y = np.concatenate([[0.0], difference])
            if other.kind == "fixed":
                label = f"adaptive − {fixed_name} (where it started)"
                top.plot(x, y, color="#2F4B7C", linewidth=1.6, label=label)
                top.fill_between(x, y, 0, where=y <= 0, color="#55A868", alpha=0.3, interpolate=True, linewidth=0)
                top.fill_between(x, y, 0, where=y >= 0, color="#C44E52", alpha=0.3, interpolate=True, linewidth=0)
            elif other.kind == "single":
                label = f"adaptive − {other.name}, the best single-block split"
                top.plot(x, y, color="#CCB974", linewidth=1.3, linestyle="-.", label=label)
            else:
                label = f"adaptive − {other.name}, the cheapest of {_peers_text(report)}"
                top.plot(x, y, color="#8172B2", linewidth=1.3, linestyle="--", label=label)
            # The total at the end of the line: above it for the highest line, below for the others,
            # each lower one a line further down, so that close ends do not overlap.
            rank = [j for _, j in reversed(finals)].index(i)
            higher = rank == 0
            top.annotate(
                f"{_cost_label(y[-1], digits=3)} ({_change(adaptive.miss_cost, other.miss_cost)}) "
                f"against {fixed_name if other.kind == 'fixed' else other.name}",
                (x[-1], y[-1]),
                xytext=(-3, 5 if higher else -5 - 11 * (rank - 1)),
                textcoords="offset points",
                ha="right",
                va="bottom" if higher else "top",
                fontsize=8,
                bbox={"boxstyle": "round,pad=0.15", "facecolor": "white", "alpha": 0.75, "linewidth": 0},
            )
        if not curves:
            top.text(0.5, 0.5, "no per-window miss costs to compare", transform=top.transAxes, ha="center")
        else:
            top.legend(loc="best", fontsize=7.5, framealpha=0.9)
        top.set_ylabel("adaptive − other,\ncumulative miss cost\n(below 0: adaptive cheaper)", fontsize=8.5)
        top.yaxis.set_major_formatter(FuncFormatter(_cost_label))
        top.tick_params(labelbottom=False)

        at, splits = _split_over_time(report)
        names = report.block_names
        colours = [_BLOCK_COLOURS.get(b, None) for b in names]
        bottom.stackplot(at, splits.T, labels=names, colors=colours, step="post", alpha=0.85)
        bottom.set_ylim(0, report.config["cache"]["num_of_quanta"])
        moves = adaptive.adopted_moves if adaptive is not None and adaptive.adopted_moves is not None else 0
        bottom.set_ylabel(f"split\n({moves} moves)", fontsize=9)
        bottom.legend(loc="upper left", fontsize=7.5, framealpha=0.9, ncols=len(names))
        bottom.set_xlabel("requests", fontsize=9)
        for ax in (top, bottom):
            ax.set_xlim(0, max(1, report.requests))
            ax.tick_params(labelsize=8)
            for _kind, first in report.phases[1:]:
                ax.axvline(first, color="black", linewidth=0.7, linestyle=":")
            ax.xaxis.set_major_formatter(FuncFormatter(_requests_label))
        for kind, first in report.phases:
            bottom.annotate(
                f"{kind} phase",
                (first, 0),
                xytext=(4, 4),
                textcoords="offset points",
                fontsize=7.5,
                bbox={"boxstyle": "round,pad=0.2", "facecolor": "white", "alpha": 0.8, "linewidth": 0},
            )
    path = os.fspath(path)
    if format is None and not os.path.splitext(path)[1]:
        path, format = path + ".png", "png"  # the name matplotlib would give it
    try:
        with replaced_on_success(path) as temporary:
            fig.savefig(temporary, dpi=110, format=format)
    finally:
        plt.close(fig)
