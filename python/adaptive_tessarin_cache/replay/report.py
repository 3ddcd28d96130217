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

from .runner import BLOCK_NAMES, TraceReport

__all__ = ["finite", "format_table", "replaced_on_success", "to_json", "write_plot"]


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
    return "\n".join(lines)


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


def write_plot(reports: list[TraceReport], path: str | os.PathLike[str], format: str | None = None) -> None:
    """Per trace: the quanta of each block over the requests (adaptive cache),
    and the miss cost per decision window of the adaptive cache against the
    fixed initial split.  The file is written at ``path`` exactly, and
    appears there only once complete (see :func:`replaced_on_success`), in
    ``format`` (default: from the name's suffix, else PNG with ``.png``
    appended, as matplotlib does)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter

    fig, axes = plt.subplots(2 * len(reports), 1, figsize=(10, 5.2 * len(reports)), squeeze=False)
    for n, report in enumerate(reports):
        top, bottom = axes[2 * n][0], axes[2 * n + 1][0]
        at, splits = _split_over_time(report)
        names = report.block_names
        colours = [_BLOCK_COLOURS.get(b, None) for b in names]
        top.stackplot(at, splits.T, labels=names, colors=colours, step="post", alpha=0.85)
        top.set_xlim(0, report.requests)
        top.set_ylim(0, report.config["cache"]["num_of_quanta"])
        top.set_ylabel("quanta")
        title = report.name if len(report.name) <= 70 else "…" + report.name[-69:]
        adaptive = report.result("adaptive")
        moves = adaptive.adopted_moves if adaptive else 0
        top.set_title(
            f"{title}\nsplit of the adaptive cache's {report.capacity:,} entries ({moves} moves adopted)", fontsize=10
        )
        top.legend(loc="upper right", fontsize=8, framealpha=0.9)

        window = report.window
        for kind, label, style in (
            ("adaptive", "adaptive", "-"),
            ("fixed", f"fixed split {_split_text(report.initial_split)}", "--"),
        ):
            r = report.result(kind)
            if r is None or r.window_miss_cost is None or len(r.window_miss_cost) == 0:
                continue
            full = r.requests // window  # the last, partial window is left out
            costs = r.window_miss_cost[:full]
            x = (np.arange(len(costs)) + 1) * window
            bottom.plot(x, costs, style, label=label, linewidth=1.3)
        bottom.set_xlim(0, report.requests)
        bottom.set_ylim(bottom=0)
        bottom.set_xlabel("requests")
        bottom.set_ylabel(f"miss cost per {window:,} requests")
        bottom.legend(loc="upper right", fontsize=8, framealpha=0.9)
        for ax in (top, bottom):
            for kind, first in report.phases[1:]:
                ax.axvline(first, color="black", linewidth=0.7, linestyle=":")
            ax.xaxis.set_major_formatter(FuncFormatter(_requests_label))
        for kind, first in report.phases:
            top.annotate(
                f"{kind} phase",
                (first, report.config["cache"]["num_of_quanta"]),
                xytext=(4, -13),
                textcoords="offset points",
                fontsize=8,
                bbox={"boxstyle": "round,pad=0.2", "facecolor": "white", "alpha": 0.8, "linewidth": 0},
            )
    fig.tight_layout()
    path = os.fspath(path)
    if format is None and not os.path.splitext(path)[1]:
        path, format = path + ".png", "png"  # the name matplotlib would give it
    try:
        with replaced_on_success(path) as temporary:
            fig.savefig(temporary, dpi=110, format=format)
    finally:
        plt.close(fig)
