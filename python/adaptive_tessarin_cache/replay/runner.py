"""Replaying a trace on the adaptive cache, on fixed splits of it, on the
cost-aware reference policies GreedyDual-Size and GreedyDual-Size-Frequency,
and on libCacheSim's policies when that package is installed (natively,
through the C entry points of its wheel, when it is the version the native
module knows; else from Python, one call per request).

Every policy sees the same requests at the same capacity, counted in entries
(the libCacheSim policies get every object with size 1).  A request is a hit
when its key is cached and a miss otherwise; a miss costs the request's
size x cost, the weight the cache itself gives an entry and the one GDS and
GDSF rank entries by (H = L + w, or L + f x w with f the requests since the
entry came in; the lowest H leaves, and L becomes its H).  The native replays
(ours, GDS, GDSF and libCacheSim's) are exact, share the replay threads and
sum the miss cost per decision window.

The requests arrive in chunks and every policy is fed each chunk in turn, so
a replay holds a few chunks, the caches and a table of the distinct keys,
whatever the length of the trace.  Belady's optimum is the exception: it needs
the future, so it keeps every request (24 bytes each) and is left out, with a
note, for a trace longer than :data:`OPTIMUM_LIMIT` requests.
"""

from __future__ import annotations

import copy
import os
import queue
import threading
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .. import _native
from ..config import DEFAULT_MAX_MEMORY, Config, validate_config

__all__ = [
    "BLOCK_NAMES",
    "COST_AWARE_POLICIES",
    "DEFAULT_PEERS",
    "OPTIMUM",
    "PEERS",
    "Peer",
    "PolicyResult",
    "TraceReport",
    "libcachesim_available",
    "memory_of",
    "native_peers_available",
    "OPTIMUM_LIMIT",
    "REFERENCE_BYTES_PER_ENTRY",
    "planned_work",
    "replay_chunks",
    "replay_requests",
    "select_peers",
]

BLOCK_NAMES: dict[str, str] = dict(_native.block_kinds())
"""The name the engine shows for each block ``"type"``, e.g. ``"fifo"``: ``"FIFO"``."""

CHUNK = 1 << 18  # requests per chunk of requests given as whole arrays

OPTIMUM_LIMIT = 1 << 23
"""The longest trace Belady's optimum is computed for: it keeps every request until the end."""

OPTIMUM_BYTES_PER_REQUEST = 80
"""What Belady's optimum holds per request at its peak: each request's key and weight kept, joined
into whole arrays, and each request's next access (2 million random keys at 1,024 entries: about 75
bytes per request above the same replay without the optimum).  A budget (``max_memory``) counts them:
the optimum is left out of a longer trace than the budget leaves room for."""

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
        split=None if kind in ("cost-aware", "libcachesim") else [int(q) for q in raw["split"]],
        window_miss_cost=np.asarray(raw["window_miss_cost"]),
        move_requests=np.asarray(raw["move_requests"]),
        move_splits=np.asarray(raw["move_splits"]),
    )


# -------------------------------------------------------------- libCacheSim


@dataclass(frozen=True)
class Peer:
    """A policy of libCacheSim: its row's label, the libcachesim wheel's class,
    the C entry point the class calls, and the parameter text the class passes
    it with its defaults (the native replay passes the same)."""

    label: str
    cls: str
    init: str
    params: str = ""
    # What a replay of it holds, in bytes: about entry_bytes per entry of the capacity (its
    # objects, ghosts and hash table) and fixed_mib MiB whatever the capacity; see memory_of.
    entry_bytes: int = 0
    fixed_mib: int = 0
    # The fewest entries it replays: below them libCacheSim's own code aborts the process (S3-FIFO,
    # W-TinyLFU: their small queues get no entry) or refuses the capacity (LFUDA).
    min_capacity: int = 1


PEERS: tuple[Peer, ...] = (
    Peer("LRU", "LRU", "LRU_init", entry_bytes=136, fixed_mib=1),
    Peer("ARC", "ARC", "ARC_init", entry_bytes=232, fixed_mib=1),
    Peer(
        "W-TinyLFU",
        "WTinyLFU",
        "WTinyLFU_init",
        "main-cache=SLRU, window-size=0.01",
        entry_bytes=224,
        fixed_mib=1,
        min_capacity=5,
    ),
    Peer(
        "S3-FIFO",
        "S3FIFO",
        "S3FIFO_init",
        "small-size-ratio=0.1, ghost-size-ratio=0.9, move-to-main-threshold=2",
        entry_bytes=280,
        fixed_mib=1,
        min_capacity=9,
    ),
    Peer("LIRS", "LIRS", "LIRS_init", entry_bytes=392, fixed_mib=1),
    Peer("2Q", "TwoQ", "TwoQ_init", "Ain-size-ratio=0.25, Aout-size-ratio=0.5", entry_bytes=240, fixed_mib=1),
    Peer("SLRU", "SLRU", "SLRU_init", entry_bytes=136, fixed_mib=1),
    Peer("LeCaR", "LeCaR", "LeCaR_init", "update-weight=1, lru-weight=0.5", entry_bytes=448, fixed_mib=1),
    Peer("Cacheus", "Cacheus", "Cacheus_init", entry_bytes=568, fixed_mib=2),
    Peer("LHD", "LHD", "LHD_init", entry_bytes=184, fixed_mib=59),
    Peer("Hyperbolic", "Hyperbolic", "Hyperbolic_init", entry_bytes=112),
    Peer("Sieve", "Sieve", "Sieve_init", entry_bytes=136, fixed_mib=1),
    Peer("LFUDA", "LFUDA", "LFUDA_init", entry_bytes=64, min_capacity=2),
    Peer("FIFO", "FIFO", "FIFO_init", entry_bytes=136, fixed_mib=1),
    Peer("LFU", "LFU", "LFU_init", entry_bytes=136, fixed_mib=1),
    Peer("CLOCK", "Clock", "Clock_init", "init-freq=0, n-bit-counter=1", entry_bytes=136, fixed_mib=1),
    Peer("CLOCK-Pro", "ClockPro", "ClockPro_init", "init-ref=0, init-ratio-cold=0.5", entry_bytes=88, fixed_mib=1),
    Peer(
        "CLOCK-2Q+",
        "Clock2QPlus",
        "Clock2QPlus_init",
        "fifo-size-ratio=0.1, ghost-size-ratio=0.9, move-to-main-threshold=1, corr-window-ratio=0.5",
        entry_bytes=280,
        fixed_mib=1,
    ),
    Peer("MQ", "MQ", "MQ_init", "n-queue=8, lifetime=10000, Qout-size-ratio=4.0", entry_bytes=456, fixed_mib=1),
    Peer("LRU-2", "LRUK", "LRU_K_init", "k=2", entry_bytes=1480, fixed_mib=1),
    Peer("Random", "Random", "Random_init", entry_bytes=104),
)
"""The cost-blind policies of libCacheSim the adaptive cache can be compared with (``--peers all``).
Left out: its size-aware policies (Size, GDSF, BeladySize: with every object of size 1 they
reduce to others), the learned ones (LRB, GLCache, 3LCache: they need the learning libraries and
features a trace of keys lacks), and variants of the above (v0 versions, LRU-Prob, FlashProb)."""

DEFAULT_PEERS = ("LRU", "ARC", "W-TinyLFU", "S3-FIFO")
"""The peers replayed unless ``peers`` names others."""

OPTIMUM = Peer("Belady offline optimum (hits)", "Belady", "Belady_init")


def memory_of(peers: Iterable[Peer], capacity: int) -> int:
    """About the bytes ``peers`` hold at once, replayed at ``capacity`` entries.

    Each peer's figures are the growth of the process's resident memory while it replays six times
    its capacity in requests (half new keys, half recent ones, so its ghosts fill too) at 8,192 and
    at 131,072 entries, rounded up (libcachesim 0.3.5: ``python benchmarks/peers_bench.py memory``).
    """
    return sum(peer.entry_bytes * capacity + peer.fixed_mib * 2**20 for peer in peers)


def caches_memory(config: dict[str, Any], peers: Iterable[Peer], cost_aware: bool) -> int:
    """About the bytes the caches of one replay of ``config`` hold at once, once full: the adaptive
    cache with its copies, the fixed split's and each single-block split's plain cache, GDS and GDSF
    with ``cost_aware``, and ``peers``."""
    estimate = validate_config(config, max_memory=None).memory_estimate()
    capacity = int(config["cache"]["capacity"])
    plain_caches = 1 + len(config["blocks"])
    references = len(COST_AWARE_POLICIES) if cost_aware else 0
    return int(
        estimate["total"]
        + plain_caches * estimate["main"]
        + references * REFERENCE_BYTES_PER_ENTRY * capacity
        + memory_of(peers, capacity)
    )


def select_peers(names: Iterable[str] | None) -> tuple[Peer, ...]:
    """The peers named (labels, any case; ``"all"`` for the whole roster), in
    the roster's order; None gives :data:`DEFAULT_PEERS`.  Raises ValueError
    naming an unknown one."""
    wanted = DEFAULT_PEERS if names is None else tuple(names)
    if any(name.strip().lower() == "all" for name in wanted):
        return PEERS
    by_label = {peer.label.lower(): peer for peer in PEERS}
    unknown = [name for name in wanted if name.strip().lower() not in by_label]
    if unknown:
        raise ValueError(
            f"unknown peer {unknown[0].strip()!r}; the peers are {', '.join(p.label for p in PEERS)}, or 'all'"
        )
    chosen = {by_label[name.strip().lower()] for name in wanted}
    return tuple(peer for peer in PEERS if peer in chosen)


def peers_refusal(peers: Iterable[Peer], capacity: int) -> str:
    """Why ``peers`` cannot be replayed at ``capacity`` entries with the libcachesim installed, or "":
    a capacity below a peer's fewest entries, or a policy the installed version lacks."""
    small = [peer for peer in peers if capacity < peer.min_capacity]
    if small:
        needs = ", ".join(f"{peer.label} at least {peer.min_capacity}" for peer in small)
        return (
            f"libCacheSim's policies need more entries than {capacity:,} ({needs}); give a larger capacity, "
            "or --peers without them, or --no-compare"
        )
    try:
        libcachesim = _libcachesim_module()
    except ImportError:
        return ""
    missing = [peer.label for peer in peers if not hasattr(libcachesim, peer.cls)]
    if missing:
        pinned = getattr(_native, "LIBCACHESIM_ABI", None) or "0.3.5"
        installed = getattr(libcachesim, "__version__", "unknown")
        return (
            f"libcachesim {installed} has no {', '.join(missing)}: the peers are those of libcachesim {pinned} "
            f"(pip install 'libcachesim=={pinned}')"
        )
    return ""


def _libcachesim_module():
    import libcachesim

    return libcachesim


def native_peers_available() -> bool:
    """Whether libCacheSim's policies replay natively here: the libcachesim
    wheel installed is the version whose structures the native module lays
    out.  Otherwise they replay from Python, one call per request."""
    try:
        libcachesim = _libcachesim_module()
    except ImportError:
        return False
    return getattr(libcachesim, "__version__", None) == getattr(_native, "LIBCACHESIM_ABI", None)


def _hashpower(capacity: int) -> int:
    """libCacheSim's hash table: about four buckets per entry at first (it grows as needed)."""
    return max(16, min(26, int(np.ceil(np.log2(max(2, capacity)))) + 2))


def _native_peer(checked: Config, peer: Peer, capacity: int):
    library = _libcachesim_module().libcachesim_python.__file__
    return _native.Replayer.libcachesim(checked, library, peer.init, peer.params, _hashpower(capacity))


class _PythonPeers:
    """libCacheSim's policies fed chunk by chunk from Python, one call per
    request: the way when the native replay cannot use the installed wheel.
    Each row gets its miss cost per window as the native replays count them."""

    def __init__(self, peers: tuple[Peer, ...], capacity: int, window: int, progress: _Progress) -> None:
        libcachesim = _libcachesim_module()

        self.caches = [
            (peer.label, getattr(libcachesim, peer.cls)(capacity, hashpower=_hashpower(capacity))) for peer in peers
        ]
        self.hits = [0] * len(self.caches)
        self.seconds = [0.0] * len(self.caches)
        self.windows = [_Windows(window) for _ in self.caches]
        self.requests = 0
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
            self.windows[i].add(np.where(hits_mask, 0.0, weights))
            self.progress(len(key_list))
        self.requests += len(key_list)

    def results(self) -> list[PolicyResult]:
        return [
            PolicyResult(
                f"{label} [libCacheSim]",
                "libcachesim",
                self.requests,
                hits,
                windows.total,
                seconds,
                window_miss_cost=windows.result(),
            )
            for (label, _), hits, windows, seconds in zip(self.caches, self.hits, self.windows, self.seconds)
        ]


class _Windows:
    """Miss costs summed per window of ``size`` requests, as they arrive in chunks."""

    def __init__(self, size: int) -> None:
        self.size = max(1, size)
        self.done: list[np.ndarray] = []
        self.partial = np.zeros(0)
        self.total = 0.0

    def add(self, costs: np.ndarray) -> None:
        self.total += float(costs.sum())
        pending = np.concatenate([self.partial, costs])
        whole = len(pending) // self.size * self.size
        if whole:
            self.done.append(pending[:whole].reshape(-1, self.size).sum(axis=1))
        self.partial = pending[whole:]

    def result(self) -> np.ndarray:
        tail = [np.array([self.partial.sum()])] if len(self.partial) else []
        return np.concatenate(self.done + tail) if self.done or tail else np.zeros(0)


class _Optimum:
    """Belady's optimum: the requests kept (key and miss weight) until the
    trace has ended, while it is short enough, then replayed at once."""

    def __init__(self, limit: int = OPTIMUM_LIMIT) -> None:
        self.keys: list[np.ndarray] = []
        self.weights: list[np.ndarray] = []
        self.requests = 0
        self.limit = limit  # the most requests kept: OPTIMUM_LIMIT, or fewer within a memory budget

    def feed(self, keys: np.ndarray, weights: np.ndarray) -> None:
        self.requests += len(keys)
        if self.requests <= self.limit:
            self.keys.append(keys.copy())
            self.weights.append(weights)
        else:
            self.keys, self.weights = [], []

    def result(self, checked: Config, capacity: int, window: int, native: bool, progress: _Progress, notes):
        if self.requests > self.limit:
            why = (
                "the most whose future is kept for it"
                if self.limit == OPTIMUM_LIMIT
                else "the most whose future fits in the memory budget (--max-memory) beside the caches"
            )
            notes.append(f"{OPTIMUM.label} left out: the trace has more than {self.limit:,} requests, {why}")
            return None
        keys = np.concatenate(self.keys) if self.keys else np.zeros(0, np.uint64)
        weights = np.concatenate(self.weights) if self.keys else np.zeros(0)
        self.keys, self.weights = [], []
        next_access = _native.next_access(keys)
        next_access[next_access < 0] = np.iinfo(np.int64).max
        name = f"{OPTIMUM.label} [libCacheSim]"
        began = time.thread_time()
        if native:
            replayer = _native_peer(checked, OPTIMUM, capacity)
            for start in range(0, len(keys), CHUNK):
                stop = start + CHUNK
                replayer.feed(
                    keys[start:stop],
                    weights[start:stop],
                    np.ones(len(keys[start:stop]), np.uint64),
                    next_access[start:stop],
                )
                progress(len(keys[start:stop]))
            raw = replayer.result()
            raw["seconds"] = time.thread_time() - began
            return _native_result(name, "libcachesim", raw)
        cache = getattr(_libcachesim_module(), OPTIMUM.cls)(capacity, hashpower=_hashpower(capacity))
        request = _libcachesim_module().Request()
        request.obj_size = 1
        get = cache.get
        hit = bytearray(len(keys))
        for start in range(0, len(keys), CHUNK):
            stop = min(start + CHUNK, len(keys))
            for i, key, nxt in zip(range(start, stop), keys[start:stop].tolist(), next_access[start:stop].tolist()):
                request.obj_id = key
                request.next_access_vtime = nxt
                if get(request):
                    hit[i] = 1
            progress(stop - start)
        hits_mask = np.frombuffer(bytes(hit), dtype=np.uint8).astype(bool)
        windows = _Windows(window)
        windows.add(np.where(hits_mask, 0.0, weights))
        return PolicyResult(
            name,
            "libcachesim",
            len(keys),
            int(hits_mask.sum()),
            windows.total,
            time.thread_time() - began,
            window_miss_cost=windows.result(),
        )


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
    peers: Iterable[str] | None = None,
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
    ``compare`` and libCacheSim installed, on the libCacheSim policies
    ``peers`` names (see :func:`select_peers`; default LRU, ARC, W-TinyLFU and
    S3-FIFO) and, with ``optimum``, Belady (see :data:`OPTIMUM_LIMIT`); the
    report's rows come in that order.

    Costs must be complete (no NaN).  The native replays (libCacheSim's too,
    when :func:`native_peers_available`) run in up to ``threads`` threads
    (default: one per CPU) while the next chunk is read.
    ``progress`` is called with the number of requests replayed since its last
    call, summed over policies; :func:`planned_work` gives the total.  A
    configuration the cache would refuse raises
    :class:`~adaptive_tessarin_cache.config.ConfigError` (a ValueError) before
    anything runs, and so does one whose adaptive cache would need more than
    ``max_memory`` bytes.
    """
    config = copy.deepcopy(config)
    checked = validate_config(config, max_memory=max_memory)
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
    replayers = [_native.Replayer(checked, split, reference) for _, _, split, reference in jobs]
    chosen = select_peers(peers) if compare and libcachesim_available() else ()
    native_peers = bool(chosen) and native_peers_available()
    if native_peers:
        for peer in chosen:
            jobs.append((f"{peer.label} [libCacheSim]", "libcachesim", None, None))
            replayers.append(_native_peer(checked, peer, report.capacity))

    tick = _Progress(progress)
    abandon = threading.Event()
    workers = max(1, min(len(jobs), threads or os.cpu_count() or 1))
    # The slowest replays first, so that each thread gets a share of them.
    order = sorted(range(len(replayers)), key=lambda i: jobs[i][1] not in ("adaptive", "libcachesim"))
    groups = [_Group([replayers[i] for i in order[w::workers]], tick, abandon) for w in range(workers)]
    window = int(replayers[0].result()["window"])
    python_peers = _PythonPeers(chosen, report.capacity, window, tick) if chosen and not native_peers else None
    kept = None
    if chosen and optimum:
        limit = OPTIMUM_LIMIT
        if max_memory is not None:
            room = max_memory - caches_memory(config, chosen, cost_aware)
            limit = min(limit, max(0, int(room // OPTIMUM_BYTES_PER_REQUEST)))
        kept = _Optimum(limit)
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
            if python_peers is not None or kept is not None:
                weights = sizes.astype(np.float64) * costs
                if python_peers is not None:
                    python_peers.feed(keys, weights)
                if kept is not None:
                    kept.feed(keys, weights)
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
        if raw.get("gave_up"):
            report.notes.append(f"{label} left out: {raw['gave_up']}")
            continue
        raw["seconds"] = seconds[id(replayer)]
        report.window = int(raw["window"])
        report.results.append(_native_result(label, kind, raw))
    report.requests = report.results[0].requests
    report.distinct_keys = int(distinct.count)
    if python_peers is not None:
        report.results.extend(python_peers.results())
    if kept is not None:
        row = kept.result(checked, report.capacity, report.window, native_peers, tick, report.notes)
        if row is not None:
            report.results.append(row)
    return report


def planned_work(
    requests: int,
    n_blocks: int,
    compare: bool,
    optimum: bool = True,
    cost_aware: bool = True,
    peers: Iterable[str] | None = None,
) -> int:
    """The number of request replays :func:`replay_requests` will report to ``progress``."""
    chosen = len(select_peers(peers)) if compare and libcachesim_available() else 0
    references = len(COST_AWARE_POLICIES) if cost_aware else 0
    policies = 2 + n_blocks + references + chosen + (1 if chosen and optimum else 0)
    return requests * policies
