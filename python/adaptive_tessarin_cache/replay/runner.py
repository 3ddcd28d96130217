"""Replaying a trace on the adaptive cache, on fixed splits of it, on the
cost-aware reference policies GreedyDual-Size and GreedyDual-Size-Frequency,
and on libCacheSim's policies when that package is installed.

Every policy sees the same requests at the same capacity, counted in entries
(the libCacheSim policies get every object with size 1).  A request is a hit
when its key is cached and a miss otherwise; a miss costs the request's
size x cost, the weight the cache itself gives an entry and the one GDS and
GDSF rank entries by (H = L + w, or L + f x w with f the requests since the
entry came in; the lowest H leaves, and L becomes its H).  The native replays
(ours, GDS and GDSF) are exact and share the replay threads.

The requests arrive in chunks and every policy is fed each chunk in turn, so
a replay holds a few chunks, the caches and a table of the distinct keys,
whatever the length of the trace.  Belady's optimum is the exception: it needs
the future, so it keeps every request (24 bytes each) and is left out, with a
note, for a trace longer than :data:`OPTIMUM_LIMIT` requests.
"""

from __future__ import annotations

import copy
import json
import os
import queue
import threading
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .. import _native
from ..config import DEFAULT_MAX_MEMORY, validate_config

__all__ = [
    "BLOCK_NAMES",
    "COST_AWARE_POLICIES",
    "PEER_POLICIES",
    "PolicyResult",
    "TraceReport",
    "libcachesim_available",
    "OPTIMUM_LIMIT",
    "REFERENCE_BYTES_PER_ENTRY",
    "planned_work",
    "replay_chunks",
    "replay_requests",
]

BLOCK_NAMES: dict[str, str] = dict(_native.block_kinds())
"""The name the engine shows for each block ``"type"``, e.g. ``"fifo"``: ``"FIFO"``."""

CHUNK = 1 << 18  # requests per chunk of requests given as whole arrays

OPTIMUM_LIMIT = 1 << 23
"""The longest trace Belady's optimum is computed for: it keeps every request until the end."""

COST_AWARE_POLICIES = (("GDS", "gds"), ("GDSF", "gdsf"))
"""The cost-aware reference policies replayed natively: (label, the Replayer's ``reference``)."""

REFERENCE_BYTES_PER_ENTRY = 88
"""About what GDS or GDSF holds per entry once full: a 40-byte record and a 4-byte heap slot,
and the key index (16-byte slots, filled 7/16 to 7/8)."""

_QUEUED = 2  # chunks waiting for each replay thread: what bounds memory while the caches catch up


@dataclass
class PolicyResult:
    """One policy's replay of one trace."""

    name: str
    kind: str  # "adaptive", "fixed", "single", "cost-aware" (GDS, GDSF) or "libcachesim"
    requests: int
    hits: int
    miss_cost: float
    seconds: float  # CPU time of the replay loop
    adopted_moves: int | None = None
    split: list[int] | None = None  # the final split of quanta (Tessarin caches only)
    # Miss cost per decision window (native replays), and the adaptive cache's moves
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
    notes: list[str] = field(default_factory=list)  # what was left out, and why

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


class _Group:
    """Native replays fed by one thread, chunk after chunk, from a short queue."""

    def __init__(self, replayers: list, progress: _Progress, abandon: threading.Event) -> None:
        self.replayers = replayers
        self.seconds = [0.0] * len(replayers)
        self.queue: queue.Queue = queue.Queue(maxsize=_QUEUED)
        self.progress = progress
        self.abandon = abandon
        self.error: BaseException | None = None

    def run(self) -> None:
        while (chunk := self.queue.get()) is not None:
            if self.abandon.is_set():  # an error elsewhere, or Ctrl-C: drain without replaying
                continue
            keys, costs, sizes = chunk
            try:
                for i, replayer in enumerate(self.replayers):
                    began = time.thread_time()  # CPU time of this thread, whatever runs beside it
                    replayer.feed(keys, costs, sizes)
                    self.seconds[i] += time.thread_time() - began
                    self.progress(len(keys))
            except BaseException as exc:
                self.error = exc
                self.abandon.set()


def _native_result(name: str, kind: str, raw: dict) -> PolicyResult:
    return PolicyResult(
        name=name,
        kind=kind,
        requests=int(raw["requests"]),
        hits=int(raw["hits"]),
        miss_cost=float(raw["miss_cost"]),
        seconds=float(raw["seconds"]),
        adopted_moves=int(raw["adopted_moves"]) if kind == "adaptive" else None,
        split=None if kind == "cost-aware" else [int(q) for q in raw["split"]],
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


class _Peers:
    """libCacheSim's policies fed chunk by chunk (one Python call per request),
    and Belady's optimum once the trace has ended, while it is short enough."""

    def __init__(self, capacity: int, optimum: bool, progress: _Progress) -> None:
        import libcachesim

        self.hashpower = max(16, min(26, int(np.ceil(np.log2(max(2, capacity)))) + 2))
        self.capacity = capacity
        self.caches = [
            (label, getattr(libcachesim, cls_name)(capacity, hashpower=self.hashpower))
            for label, cls_name in PEER_POLICIES
        ]
        self.hits = [0] * len(self.caches)
        self.miss_cost = [0.0] * len(self.caches)
        self.seconds = [0.0] * len(self.caches)
        self.requests = 0
        self.optimum = optimum
        self.kept_keys: list[np.ndarray] = []
        self.kept_weights: list[np.ndarray] = []
        self.progress = progress
        self.request = libcachesim.Request()
        self.request.obj_size = 1

    def feed(self, keys: np.ndarray, weights: np.ndarray) -> None:
        key_list = keys.tolist()
        request = self.request
        for i, (_, cache) in enumerate(self.caches):
            get = cache.get
            hit = bytearray(len(key_list))
            began = time.thread_time()
            for j, key in enumerate(key_list):
                request.obj_id = key
                if get(request):
                    hit[j] = 1
            self.seconds[i] += time.thread_time() - began
            hits_mask = np.frombuffer(bytes(hit), dtype=np.uint8).astype(bool)
            self.hits[i] += int(hits_mask.sum())
            self.miss_cost[i] += float(weights[~hits_mask].sum())
            self.progress(len(key_list))
        self.requests += len(key_list)
        if self.optimum and self.requests <= OPTIMUM_LIMIT:
            self.kept_keys.append(keys.copy())
            self.kept_weights.append(weights)
        else:
            self.kept_keys, self.kept_weights = [], []

    def results(self, notes: list[str]) -> list[PolicyResult]:
        rows = [
            PolicyResult(f"{label} [libCacheSim]", "libcachesim", self.requests, hits, cost, seconds)
            for (label, _), hits, cost, seconds in zip(self.caches, self.hits, self.miss_cost, self.seconds)
        ]
        if not self.optimum:
            return rows
        if self.requests > OPTIMUM_LIMIT:
            notes.append(
                f"{_OPTIMUM[0]} left out: the trace has more than {OPTIMUM_LIMIT:,} requests, "
                "the most whose future is kept for it"
            )
            return rows
        rows.append(self._optimum())
        return rows

    def _optimum(self) -> PolicyResult:
        import libcachesim

        keys = np.concatenate(self.kept_keys) if self.kept_keys else np.zeros(0, np.uint64)
        weights = np.concatenate(self.kept_weights) if self.kept_weights else np.zeros(0)
        self.kept_keys, self.kept_weights = [], []
        next_access = _native.next_access(keys)
        next_access[next_access < 0] = np.iinfo(np.int64).max
        cache = getattr(libcachesim, _OPTIMUM[1])(self.capacity, hashpower=self.hashpower)
        request = self.request
        get = cache.get
        hit = bytearray(len(keys))
        began = time.thread_time()
        for start in range(0, len(keys), CHUNK):
            stop = min(start + CHUNK, len(keys))
            for i, key, nxt in zip(range(start, stop), keys[start:stop].tolist(), next_access[start:stop].tolist()):
                request.obj_id = key
                request.next_access_vtime = nxt
                if get(request):
                    hit[i] = 1
            self.progress(stop - start)
        seconds = time.thread_time() - began
        hits_mask = np.frombuffer(bytes(hit), dtype=np.uint8).astype(bool)
        hits = int(hits_mask.sum())
        cost = float(weights[~hits_mask].sum())
        return PolicyResult(f"{_OPTIMUM[0]} [libCacheSim]", "libcachesim", len(keys), hits, cost, seconds)


# ------------------------------------------------------------------- replay


def replay_requests(
    name: str,
    keys: np.ndarray,
    costs: np.ndarray,
    sizes: np.ndarray,
    config: dict[str, Any],
    **options: Any,
) -> TraceReport:
    """:func:`replay_chunks` of requests given as whole arrays."""
    keys = np.ascontiguousarray(keys, dtype=np.uint64)
    costs = np.ascontiguousarray(costs, dtype=np.float64)
    sizes = np.ascontiguousarray(sizes, dtype=np.uint64)
    if not (len(keys) == len(costs) == len(sizes)):
        raise ValueError("keys, costs and sizes must have the same length")
    chunks = (
        (keys[start : start + CHUNK], costs[start : start + CHUNK], sizes[start : start + CHUNK])
        for start in range(0, len(keys), CHUNK)
    )
    return replay_chunks(name, chunks, config, **options)


def replay_chunks(
    name: str,
    chunks: Iterable[tuple[np.ndarray, np.ndarray, np.ndarray]],
    config: dict[str, Any],
    *,
    compare: bool = True,
    optimum: bool = True,
    cost_aware: bool = True,
    threads: int | None = None,
    progress: Callable[[int], None] | None = None,
    cost_note: str = "",
    phases: list[tuple[str, int]] | None = None,
    max_memory: float | None = DEFAULT_MAX_MEMORY,
) -> TraceReport:
    """Replays requests, given as chunks of (keys, costs, sizes) arrays, on the
    adaptive cache, the fixed initial split and every single-block split of
    ``config``, with ``cost_aware`` on GDS and GDSF at its capacity, and, with
    ``compare`` and libCacheSim installed, on its LRU, ARC, W-TinyLFU, S3-FIFO
    and, with ``optimum``, Belady (see :data:`OPTIMUM_LIMIT`); the report's
    rows come in that order.

    Costs must be complete (no NaN).  The native replays run in up to
    ``threads`` threads (default: one per CPU) while the next chunk is read.
    ``progress`` is called with the number of requests replayed since its last
    call, summed over policies; :func:`planned_work` gives the total.  A
    configuration the cache would refuse raises
    :class:`~adaptive_tessarin_cache.config.ConfigError` (a ValueError) before
    anything runs, and so does one whose adaptive cache would need more than
    ``max_memory`` bytes.
    """
    config = copy.deepcopy(config)
    validate_config(config, max_memory=max_memory)
    config_text = json.dumps(config)
    report = TraceReport(
        name=name, requests=0, distinct_keys=0, config=config, cost_note=cost_note, phases=list(phases or [])
    )
    n_quanta = int(config["cache"]["num_of_quanta"])
    block_names = report.block_names
    # (label, kind, split, reference policy)
    jobs: list[tuple[str, str, list[int] | None, str | None]] = [
        ("adaptive", "adaptive", None, None),
        ("fixed initial split", "fixed", report.initial_split, None),
    ]
    for i, block in enumerate(block_names):
        split = [0] * len(block_names)
        split[i] = n_quanta
        jobs.append((f"{block} only", "single", split, None))
    if cost_aware:
        jobs.extend((label, "cost-aware", None, reference) for label, reference in COST_AWARE_POLICIES)
    replayers = [_native.Replayer(config_text, split, reference) for _, _, split, reference in jobs]

    tick = _Progress(progress)
    abandon = threading.Event()
    workers = max(1, min(len(jobs), threads or os.cpu_count() or 1))
    groups = [_Group(replayers[w::workers], tick, abandon) for w in range(workers)]
    peers = _Peers(report.capacity, optimum, tick) if compare and libcachesim_available() else None
    distinct = _native.DistinctKeys()
    pool = [threading.Thread(target=group.run, name=f"replay-{w}", daemon=True) for w, group in enumerate(groups)]
    for thread in pool:
        thread.start()
    try:
        for keys, costs, sizes in chunks:
            keys = np.ascontiguousarray(keys, dtype=np.uint64)
            costs = np.ascontiguousarray(costs, dtype=np.float64)
            sizes = np.ascontiguousarray(sizes, dtype=np.uint64)
            if np.isnan(costs).any():
                raise ValueError("every request needs a cost; apply a cost model first")
            if abandon.is_set():
                break
            for group in groups:
                group.queue.put((keys, costs, sizes))
            distinct.add(keys)
            if peers is not None:
                peers.feed(keys, sizes.astype(np.float64) * costs)
    except BaseException:
        abandon.set()
        raise
    finally:
        for group in groups:
            group.queue.put(None)
        for thread in pool:
            thread.join()
    for group in groups:
        if group.error is not None:
            raise group.error

    seconds = {id(r): t for group in groups for r, t in zip(group.replayers, group.seconds)}
    for (label, kind, _, _), replayer in zip(jobs, replayers):
        raw = replayer.result()
        raw["seconds"] = seconds[id(replayer)]
        report.window = int(raw["window"])
        report.results.append(_native_result(label, kind, raw))
    report.requests = report.results[0].requests
    report.distinct_keys = int(distinct.count)
    if peers is not None:
        report.results.extend(peers.results(report.notes))
    return report


def planned_work(requests: int, n_blocks: int, compare: bool, optimum: bool = True, cost_aware: bool = True) -> int:
    """The number of request replays :func:`replay_requests` will report to ``progress``."""
    peers = len(_libcachesim_policies(optimum)) if compare and libcachesim_available() else 0
    references = len(COST_AWARE_POLICIES) if cost_aware else 0
    policies = 2 + n_blocks + references + peers
    return requests * policies
