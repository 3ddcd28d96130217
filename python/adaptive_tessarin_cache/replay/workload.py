"""A seeded synthetic workload whose phases favour different blocks.

Each phase draws its keys from its own key range, so phases never share keys,
and its sizes are 1.  The phase kinds, for a cache of ``capacity`` entries:

``recency``
    A drifting working set: 15% of the requests introduce a new key, the rest
    ask again for a key introduced shortly before (geometric distance, mean
    half the capacity).  Recently used keys are the ones that come back, so
    the recency blocks (FIFO, approximate LRU) do best, and a frequency block
    clings to keys whose time has passed.  Cost 1.
``skewed``
    A few costly keys (0.6 x capacity of them, cost 20) take 30% of the
    requests; the rest are cheap keys (cost 1) asked for once.  The one-off
    keys flush a recency block before the costly keys come back; the
    cost-aware LFU block keeps the costly keys and turns the cheap ones away.
``scan``
    Half of the requests go to a hot set of half the capacity, the other half
    sweep once through fresh keys.  Frequency wins: the sweep pushes the hot
    set out of a recency block.  Cost 1.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .traces import Trace

__all__ = ["DEFAULT_PHASES", "PHASE_KINDS", "Phase", "parse_phases", "synthetic_workload"]

PHASE_KINDS = ("recency", "skewed", "scan")


@dataclass(frozen=True)
class Phase:
    kind: str
    requests: int


DEFAULT_PHASES = (
    Phase("recency", 500_000),
    Phase("skewed", 500_000),
    Phase("scan", 500_000),
)


def parse_phases(text: str) -> tuple[Phase, ...]:
    """Phases from text such as ``"recency:400000,skewed:400000"``."""
    phases = []
    for part in text.split(","):
        kind, sep, count = part.strip().partition(":")
        if kind not in PHASE_KINDS:
            raise ValueError(f"unknown phase {kind!r} in {text!r}; expected one of {', '.join(PHASE_KINDS)}")
        if not sep or not count.strip().isdigit() or int(count) <= 0:
            raise ValueError(f"phase {part.strip()!r}: expected KIND:REQUESTS with a positive number of requests")
        phases.append(Phase(kind, int(count)))
    return tuple(phases)


def _recency(rng: np.random.Generator, n: int, capacity: int) -> tuple[np.ndarray, np.ndarray, int]:
    new = rng.random(n) < 0.15
    frontier = np.cumsum(new)
    distance = rng.geometric(1.0 / max(1.0, capacity * 0.5), n) - 1
    keys = np.maximum(frontier - distance, 0)
    return keys, np.ones(n), int(frontier[-1]) + 1 if n else 0


def _skewed(rng: np.random.Generator, n: int, capacity: int) -> tuple[np.ndarray, np.ndarray, int]:
    costly = max(1, int(capacity * 0.6))
    hot = rng.random(n) < 0.3
    keys = np.where(hot, rng.integers(0, costly, n), costly + np.arange(n))
    return keys, np.where(hot, 20.0, 1.0), costly + n


def _scan(rng: np.random.Generator, n: int, capacity: int) -> tuple[np.ndarray, np.ndarray, int]:
    hot_set = max(1, capacity // 2)
    hot = rng.random(n) < 0.5
    keys = np.where(hot, rng.integers(0, hot_set, n), hot_set + np.arange(n))
    return keys, np.ones(n), hot_set + n


_GENERATORS = {"recency": _recency, "skewed": _skewed, "scan": _scan}


def synthetic_workload(
    phases: tuple[Phase, ...] = DEFAULT_PHASES, capacity: int = 4096, seed: int = 1
) -> tuple[Trace, list[tuple[str, int]]]:
    """The workload as a trace (with costs), and the (kind, first request) of each phase."""
    rng = np.random.default_rng(seed)
    keys, costs, starts = [], [], []
    base = 1  # key ranges of later phases start after those of earlier ones
    at = 0
    for phase in phases:
        k, c, used = _GENERATORS[phase.kind](rng, phase.requests, capacity)
        keys.append(k.astype(np.uint64) + np.uint64(base))
        costs.append(c)
        starts.append((phase.kind, at))
        base += used
        at += phase.requests
    name = "synthetic(" + ", ".join(f"{p.kind}:{p.requests}" for p in phases) + f"; seed {seed})"
    trace = Trace(
        name,
        np.concatenate(keys) if keys else np.empty(0, np.uint64),
        costs=np.concatenate(costs) if costs else np.empty(0),
    )
    return trace, starts
