"""Does adaptation pay?  One line per replayed run (a trace at a capacity):
the adaptive cache's miss cost per request against the best of its own
single-block splits and against the best cost-blind peer (libCacheSim's LRU,
ARC, W-TinyLFU and S3-FIFO), and a last line with the wins and the geometric
mean of each ratio.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

from .runner import PEER_POLICIES, TraceReport

__all__ = ["RunSummary", "evaluation_capacities", "format_summary", "summarise"]

# A run "holds" against its own splits when it is at most this much above the best of them.
SPLIT_TOLERANCE = 0.01


def evaluation_capacities(distinct_keys: int, quanta: int = 16) -> list[int]:
    """Powers of two nearest (in ratio) to 1/64, 1/16 and 1/4 of the distinct keys,
    never below one entry per quantum, without repeats."""
    out: list[int] = []
    for share in (64, 16, 4):
        target = max(1.0, distinct_keys / share)
        capacity = max(quanta, 1 << round(math.log2(target)))
        if capacity not in out:
            out.append(capacity)
    return out


@dataclass
class RunSummary:
    trace: str
    capacity: int
    adaptive: float  # miss cost per request
    best_split: str
    best_split_cost: float
    best_peer: str | None
    best_peer_cost: float | None

    @property
    def split_ratio(self) -> float:
        return _ratio(self.adaptive, self.best_split_cost)

    @property
    def peer_ratio(self) -> float | None:
        return None if self.best_peer_cost is None else _ratio(self.adaptive, self.best_peer_cost)

    @property
    def holds_against_splits(self) -> bool:
        return self.split_ratio <= 1.0 + SPLIT_TOLERANCE

    @property
    def beats_peers(self) -> bool | None:
        ratio = self.peer_ratio
        return None if ratio is None else ratio <= 1.0


def _ratio(value: float, reference: float) -> float:
    if reference > 0:
        return value / reference
    return 1.0 if value <= 0 else math.inf


def summarise(report: TraceReport) -> RunSummary:
    """The summary line of one run; needs the adaptive and the single-block replays."""
    adaptive = report.result("adaptive")
    singles = [r for r in report.results if r.kind == "single"]
    if adaptive is None or not singles:
        raise ValueError(f"{report.name}: the run has no adaptive or single-split replay to compare")
    best_split = min(singles, key=lambda r: r.miss_cost)
    peer_names = {f"{label} [libCacheSim]" for label, _ in PEER_POLICIES}
    peers = [r for r in report.results if r.kind == "libcachesim" and r.name in peer_names]
    best_peer = min(peers, key=lambda r: r.miss_cost) if peers else None
    return RunSummary(
        trace=report.name,
        capacity=report.capacity,
        adaptive=adaptive.miss_cost_per_request,
        best_split=best_split.name.removesuffix(" only"),
        best_split_cost=best_split.miss_cost_per_request,
        best_peer=best_peer.name.removesuffix(" [libCacheSim]") if best_peer else None,
        best_peer_cost=best_peer.miss_cost_per_request if best_peer else None,
    )


def _geometric_mean(values: list[float]) -> float:
    if not values:
        return math.nan
    if min(values) <= 0:
        return 0.0
    return math.exp(sum(math.log(v) for v in values) / len(values))


def format_summary(runs: list[RunSummary], cost_note: str = "") -> str:
    """The summary table: one row per run, then the wins and geometric means."""
    header = ["trace", "capacity", "adaptive", "best split", "ratio", "best peer", "ratio"]
    rows = []
    for run in runs:
        peer = "-" if run.best_peer is None else f"{run.best_peer_cost:.4f} {run.best_peer}"
        peer_ratio = "-" if run.peer_ratio is None else f"{run.peer_ratio:.3f}"
        rows.append(
            [
                run.trace,
                f"{run.capacity:,}",
                f"{run.adaptive:.4f}",
                f"{run.best_split_cost:.4f} {run.best_split}",
                f"{run.split_ratio:.3f}",
                peer,
                peer_ratio,
            ]
        )
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]

    def line(cells: list[str]) -> str:
        first = cells[0].ljust(widths[0])
        rest = [c.rjust(w) for c, w in zip(cells[1:], widths[1:])]
        return "  " + "  ".join([first, *rest]).rstrip()

    lines = [f"summary: miss cost per request{'; costs: ' + cost_note if cost_note else ''}", ""]
    lines.append(line(header))
    lines.append("  " + "  ".join("-" * w for w in widths))
    lines.extend(line(row) for row in rows)
    held = sum(run.holds_against_splits for run in runs)
    text = (
        f"  {len(runs)} runs: within {SPLIT_TOLERANCE:.0%} of the best single split on {held}, "
        f"geometric mean ratio {_geometric_mean([r.split_ratio for r in runs]):.3f}"
    )
    compared = [r for r in runs if r.peer_ratio is not None]
    if compared:
        wins = sum(bool(r.beats_peers) for r in compared)
        text += (
            f"; at or below the best peer on {wins} of {len(compared)}, "
            f"geometric mean ratio {_geometric_mean([r.peer_ratio for r in compared]):.3f}"
        )
    lines.extend(["", text])
    return "\n".join(lines)
