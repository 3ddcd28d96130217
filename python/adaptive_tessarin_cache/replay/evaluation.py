"""Does adaptation pay?  One line per replayed run (a trace at a capacity):
the adaptive cache's miss cost per request against the best of its own
single-block splits, the best cost-blind peer (of libCacheSim's policies that
were replayed: ``--peers``), the best cost-aware peer (GDS, GDSF) and the best
peer of all, named, and a last line with the wins and the geometric mean of
each ratio, and the same against the best of all peers with its worst run.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

from .runner import COST_AWARE_POLICIES, OPTIMUM, PolicyResult, TraceReport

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
    best_cost_blind: str | None  # of libCacheSim's rows replayed; None when they are left out
    best_cost_blind_cost: float | None
    best_cost_aware: str | None  # GDS or GDSF; None when they are left out
    best_cost_aware_cost: float | None

    @property
    def split_ratio(self) -> float:
        return _ratio(self.adaptive, self.best_split_cost)

    @property
    def cost_blind_ratio(self) -> float | None:
        return None if self.best_cost_blind_cost is None else _ratio(self.adaptive, self.best_cost_blind_cost)

    @property
    def cost_aware_ratio(self) -> float | None:
        return None if self.best_cost_aware_cost is None else _ratio(self.adaptive, self.best_cost_aware_cost)

    @property
    def best_peer(self) -> str | None:
        """The cheapest peer of either kind (the cost-blind one on a tie)."""
        peers = [(cost, name) for name, cost in self._peers()]
        return min(peers, key=lambda peer: peer[0])[1] if peers else None

    @property
    def best_peer_cost(self) -> float | None:
        costs = [cost for _, cost in self._peers()]
        return min(costs) if costs else None

    @property
    def peer_ratio(self) -> float | None:
        """The ratio to the best of all peers, cost-blind and cost-aware."""
        cost = self.best_peer_cost
        return None if cost is None else _ratio(self.adaptive, cost)

    def _peers(self) -> list[tuple[str, float]]:
        return [
            (name, cost)
            for name, cost in (
                (self.best_cost_blind, self.best_cost_blind_cost),
                (self.best_cost_aware, self.best_cost_aware_cost),
            )
            if name is not None and cost is not None
        ]

    @property
    def holds_against_splits(self) -> bool:
        return self.split_ratio <= 1.0 + SPLIT_TOLERANCE

    def as_dict(self) -> dict[str, Any]:
        """The run's figures and ratios, as ``--json`` gives them under "summary"."""
        return {
            "trace": self.trace,
            "capacity": self.capacity,
            "adaptive": self.adaptive,
            "best_split": self.best_split,
            "best_split_cost": self.best_split_cost,
            "split_ratio": self.split_ratio,
            "best_cost_blind": self.best_cost_blind,
            "best_cost_blind_cost": self.best_cost_blind_cost,
            "cost_blind_ratio": self.cost_blind_ratio,
            "best_cost_aware": self.best_cost_aware,
            "best_cost_aware_cost": self.best_cost_aware_cost,
            "cost_aware_ratio": self.cost_aware_ratio,
            "best_peer": self.best_peer,
            "best_peer_cost": self.best_peer_cost,
            "peer_ratio": self.peer_ratio,
        }


def _ratio(value: float, reference: float) -> float:
    if reference > 0:
        return value / reference
    return 1.0 if value <= 0 else math.inf


def _cheapest(rows: list[PolicyResult]) -> PolicyResult | None:
    return min(rows, key=lambda r: r.miss_cost) if rows else None


def summarise(report: TraceReport) -> RunSummary:
    """The summary line of one run; needs the adaptive and the single-block replays."""
    adaptive = report.result("adaptive")
    singles = [r for r in report.results if r.kind == "single"]
    if adaptive is None or not singles:
        raise ValueError(f"{report.name}: the run has no adaptive or single-split replay to compare")
    best_split = _cheapest(singles)
    optimum = f"{OPTIMUM.label} [libCacheSim]"  # Belady is no peer; every other libCacheSim row replayed is
    blind = _cheapest([r for r in report.results if r.kind == "libcachesim" and r.name != optimum])
    aware_names = {label for label, _ in COST_AWARE_POLICIES}
    aware = _cheapest([r for r in report.results if r.kind == "cost-aware" and r.name in aware_names])
    return RunSummary(
        trace=report.name,
        capacity=report.capacity,
        adaptive=adaptive.miss_cost_per_request,
        best_split=best_split.name.removesuffix(" only"),
        best_split_cost=best_split.miss_cost_per_request,
        best_cost_blind=blind.name.removesuffix(" [libCacheSim]") if blind else None,
        best_cost_blind_cost=blind.miss_cost_per_request if blind else None,
        best_cost_aware=aware.name if aware else None,
        best_cost_aware_cost=aware.miss_cost_per_request if aware else None,
    )


def _geometric_mean(values: list[float]) -> float:
    if not values:
        return math.nan
    if min(values) <= 0:
        return 0.0
    return math.exp(sum(math.log(v) for v in values) / len(values))


def _against(what: str, ratios: list[float | None]) -> str | None:
    """Wins (at or below) and the geometric mean ratio over the runs that have ``what``."""
    compared = [r for r in ratios if r is not None]
    if not compared:
        return None
    wins = sum(r <= 1.0 for r in compared)
    return f"at or below {what} on {wins} of {len(compared)}, geometric mean ratio {_geometric_mean(compared):.3f}"


def format_summary(runs: list[RunSummary], cost_note: str = "") -> str:
    """The summary table: one row per run, then the wins and geometric means."""
    header = [
        "trace",
        "capacity",
        "adaptive",
        "best split",
        "ratio",
        "best cost-blind",
        "ratio",
        "best cost-aware",
        "ratio",
        "best peer",
        "ratio",
    ]

    def peer(name: str | None, cost: float | None, ratio: float | None) -> list[str]:
        if name is None or cost is None or ratio is None:
            return ["-", "-"]
        return [f"{cost:.4f} {name}", f"{ratio:.3f}"]

    rows = [
        [
            run.trace,
            f"{run.capacity:,}",
            f"{run.adaptive:.4f}",
            f"{run.best_split_cost:.4f} {run.best_split}",
            f"{run.split_ratio:.3f}",
            *peer(run.best_cost_blind, run.best_cost_blind_cost, run.cost_blind_ratio),
            *peer(run.best_cost_aware, run.best_cost_aware_cost, run.cost_aware_ratio),
            *peer(run.best_peer, run.best_peer_cost, run.peer_ratio),
        ]
        for run in runs
    ]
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
    parts = [
        f"{len(runs)} runs: at or below {1 + SPLIT_TOLERANCE:g} x the best single split on {held}, "
        f"geometric mean ratio {_geometric_mean([r.split_ratio for r in runs]):.3f}"
    ]
    for what, ratios in (
        ("the best cost-blind peer", [r.cost_blind_ratio for r in runs]),
        ("the best cost-aware peer", [r.cost_aware_ratio for r in runs]),
    ):
        if (text := _against(what, ratios)) is not None:
            parts.append(text)
    # The bar that counts: the best of all peers, when both kinds were replayed.
    both = [r for r in runs if r.cost_blind_ratio is not None and r.cost_aware_ratio is not None]
    if both:
        worst = max(both, key=lambda r: r.peer_ratio or 0.0)
        parts.append(
            f"{_against('the best of all peers', [r.peer_ratio for r in both])}, "
            f"worst {worst.peer_ratio:.3f} ({worst.trace} at {worst.capacity:,})"
        )
    lines.extend(["", "  " + "; ".join(parts)])
    return "\n".join(lines)
