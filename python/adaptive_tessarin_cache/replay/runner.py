"""Replaying a trace on the adaptive cache, on fixed splits of it, and on
libCacheSim's policies when that package is installed.

Every policy sees the same requests at the same capacity, counted in entries
(the libCacheSim policies get every object with size 1).  A request is a hit
when its key is cached and a miss otherwise; a miss costs the request's
size x cost, the weight the cache itself gives an entry.
"""

from __future__ import annotations

import copy
import json
import os
import threading
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .. import _native
from ..config import DEFAULT_MAX_MEMORY, validate_config

__all__ = [
    "BLOCK_NAMES",
    "PEER_POLICIES",
    "PolicyResult",
    "TraceReport",
    "libcachesim_available",
    "planned_work",
    "replay_requests",
]

BLOCK_NAMES: dict[str, str] = dict(_native.block_kinds())
"""The name the engine shows for each block ``"type"``, e.g. ``"fifo"``: ``"FIFO"``."""

CHUNK = 1 << 18  # requests per native call: progress granularity, nothing else


@dataclass
class PolicyResult:
    """One policy's replay of one trace."""

    name: str
    kind: str  # "adaptive", "fixed", "single" or "libcachesim"
    requests: int
    hits: int
    miss_cost: float
    seconds: float  # CPU time of the replay loop
    adopted_moves: int | None = None
    split: list[int] | None = None  # the final split of quanta (Tessarin caches only)
    window_miss_cost: np.ndarray | None = None
    move_requests: np.ndarray | None = None
    move_splits: np.ndarray | None = None

    @property
    def hit_ratio(self) -> float:
        return self.hits / self.requests if self.requests else 0.0

    @property
    def miss_cost_per_request(self) -> float:
        return self.miss_cost / self.requests if self.requests else 0.0

    @property
    def requests_per_second(self) -> float:
        return self.requests / self.seconds if self.seconds > 0 else float("inf")


@dataclass
class TraceReport:
    """Every policy's replay of one trace."""

    name: str
    requests: int
    distinct_keys: int
    config: dict[str, Any]
    cost_note: str
    results: list[PolicyResult] = field(default_factory=list)
    phases: list[tuple[str, int]] = field(default_factory=list)
    window: int = 0  # requests per decision window, as the replay counted them

    @property
    def block_names(self) -> list[str]:
        return [BLOCK_NAMES.get(b["type"], str(b["type"])) for b in self.config["blocks"]]

    @property
    def initial_split(self) -> list[int]:
        return [int(b["initial_quanta"]) for b in self.config["blocks"]]

    @property
    def capacity(self) -> int:
        return int(self.config["cache"]["capacity"])

    def result(self, kind: str) -> PolicyResult | None:
        return next((r for r in self.results if r.kind == kind), None)


def libcachesim_available() -> bool:
    try:
        import libcachesim  # noqa: F401
    except ImportError:
        return False
    return True


# ------------------------------------------------------------------- native


class _Progress:
    """A thread-safe counter of replayed requests, forwarded to a callback."""

    def __init__(self, callback: Callable[[int], None] | None) -> None:
        self.callback = callback
        self.lock = threading.Lock()

    def __call__(self, n: int) -> None:
        if self.callback is not None:
            with self.lock:
                self.callback(n)


def _run_native(
    config_text: str, split: list[int] | None, keys, costs, sizes, progress: _Progress, abandon: threading.Event
) -> dict:
    replayer = _native.Replayer(config_text, split)
    seconds = 0.0
    for start in range(0, len(keys), CHUNK):
        if abandon.is_set():  # the run was abandoned (an error, Ctrl-C): stop at the next chunk
            break
        stop = min(start + CHUNK, len(keys))
        began = time.thread_time()  # the loop runs on this thread: CPU time, whatever else runs beside it
        replayer.feed(keys[start:stop], costs[start:stop], sizes[start:stop])
        seconds += time.thread_time() - began
        progress(stop - start)
    result = replayer.result()
    result["seconds"] = seconds
    return result


def _native_result(name: str, kind: str, raw: dict) -> PolicyResult:
    return PolicyResult(
        name=name,
        kind=kind,
        requests=int(raw["requests"]),
        hits=int(raw["hits"]),
        miss_cost=float(raw["miss_cost"]),
        seconds=float(raw["seconds"]),
        adopted_moves=int(raw["adopted_moves"]) if kind == "adaptive" else None,
        split=[int(q) for q in raw["split"]],
        window_miss_cost=np.asarray(raw["window_miss_cost"]),
        move_requests=np.asarray(raw["move_requests"]),
        move_splits=np.asarray(raw["move_splits"]),
    )


# -------------------------------------------------------------- libCacheSim

PEER_POLICIES = (
    ("LRU", "LRU"),
    ("ARC", "ARC"),
    ("W-TinyLFU", "WTinyLFU"),
    ("S3-FIFO", "S3FIFO"),
)
"""The cost-blind policies of libCacheSim the adaptive cache is compared with: (label, class name)."""

_OPTIMUM = ("Belady offline optimum (hits)", "Belady")


def _libcachesim_policies(optimum: bool) -> tuple[tuple[str, str], ...]:
    return PEER_POLICIES + ((_OPTIMUM,) if optimum else ())


def _run_libcachesim(
    cls_name: str, capacity: int, keys: list[int], next_access: list[int], weights: np.ndarray, progress: _Progress
) -> tuple[int, float, float]:
    """(hits, miss cost, seconds) of one libCacheSim policy; one Python call per request."""
    import libcachesim

    hashpower = max(16, min(26, int(np.ceil(np.log2(max(2, capacity)))) + 2))
    cache = getattr(libcachesim, cls_name)(capacity, hashpower=hashpower)
    request = libcachesim.Request()
    request.obj_size = 1
    get = cache.get
    hit = bytearray(len(keys))
    began = time.thread_time()
    step = CHUNK
    for start in range(0, len(keys), step):
        stop = min(start + step, len(keys))
        for i in range(start, stop):
            request.obj_id = keys[i]
            request.next_access_vtime = next_access[i]
            if get(request):
                hit[i] = 1
        progress(stop - start)
    seconds = time.thread_time() - began
    hits_mask = np.frombuffer(bytes(hit), dtype=np.uint8).astype(bool)
    return int(hits_mask.sum()), float(weights[~hits_mask].sum()), seconds


# ------------------------------------------------------------------- replay


def replay_requests(
    name: str,
    keys: np.ndarray,
    costs: np.ndarray,
    sizes: np.ndarray,
    config: dict[str, Any],
    *,
    compare: bool = True,
    optimum: bool = True,
    threads: int | None = None,
    progress: Callable[[int], None] | None = None,
    cost_note: str = "",
    phases: list[tuple[str, int]] | None = None,
    max_memory: float | None = DEFAULT_MAX_MEMORY,
) -> TraceReport:
    """Replays the requests on the adaptive cache, the fixed initial split and
    every single-block split of ``config``, and, with ``compare`` and
    libCacheSim installed, on its LRU, ARC, W-TinyLFU, S3-FIFO and, with
    ``optimum``, Belady.

    ``costs`` must be complete (no NaN).  ``progress`` is called with the
    number of requests replayed since its last call, summed over policies;
    :func:`planned_work` gives the total.  A configuration the cache would
    refuse raises :class:`~adaptive_tessarin_cache.config.ConfigError` (a
    ValueError) before anything runs, and so does one whose adaptive cache
    would need more than ``max_memory`` bytes.
    """
    keys = np.ascontiguousarray(keys, dtype=np.uint64)
    costs = np.ascontiguousarray(costs, dtype=np.float64)
    sizes = np.ascontiguousarray(sizes, dtype=np.uint64)
    if np.isnan(costs).any():
        raise ValueError("every request needs a cost; apply a cost model first")
    config = copy.deepcopy(config)
    validate_config(config, max_memory=max_memory)
    config_text = json.dumps(config)
    report = TraceReport(
        name=name,
        requests=len(keys),
        distinct_keys=int((_native.next_access(keys) < 0).sum()),  # each key's last request has no next one
        config=config,
        cost_note=cost_note,
        phases=list(phases or []),
    )
    n_quanta = int(config["cache"]["num_of_quanta"])
    block_names = report.block_names
    jobs: list[tuple[str, str, list[int] | None]] = [
        ("adaptive", "adaptive", None),
        ("fixed initial split", "fixed", report.initial_split),
    ]
    for i, block in enumerate(block_names):
        split = [0] * len(block_names)
        split[i] = n_quanta
        jobs.append((f"{block} only", "single", split))

    tick = _Progress(progress)
    abandon = threading.Event()
    workers = max(1, min(len(jobs), threads or os.cpu_count() or 1))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        try:
            futures = [
                pool.submit(_run_native, config_text, split, keys, costs, sizes, tick, abandon) for _, _, split in jobs
            ]
            lcs_rows = (
                _compare(report, keys, costs, sizes, tick, optimum) if compare and libcachesim_available() else []
            )
            for (label, kind, _), future in zip(jobs, futures):
                raw = future.result()
                report.window = int(raw["window"])
                report.results.append(_native_result(label, kind, raw))
        except BaseException:
            abandon.set()
            raise
    report.results.extend(lcs_rows)
    return report


def planned_work(requests: int, n_blocks: int, compare: bool, optimum: bool = True) -> int:
    """The number of request replays :func:`replay_requests` will report to ``progress``."""
    peers = len(_libcachesim_policies(optimum)) if compare and libcachesim_available() else 0
    policies = 2 + n_blocks + peers
    return requests * policies


def _compare(
    report: TraceReport, keys: np.ndarray, costs: np.ndarray, sizes: np.ndarray, tick: _Progress, optimum: bool
) -> list[PolicyResult]:
    weights = sizes.astype(np.float64) * costs
    next_access = _native.next_access(keys)
    next_access[next_access < 0] = np.iinfo(np.int64).max
    key_list = keys.tolist()
    next_list = next_access.tolist()
    rows = []
    for label, cls_name in _libcachesim_policies(optimum):
        hits, miss_cost, seconds = _run_libcachesim(cls_name, report.capacity, key_list, next_list, weights, tick)
        rows.append(PolicyResult(f"{label} [libCacheSim]", "libcachesim", len(keys), hits, miss_cost, seconds))
    return rows
