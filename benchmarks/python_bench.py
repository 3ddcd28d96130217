"""Python-level timings of the adaptive cache beside the caches Python users
pick instead, all at maxsize 2^16, in one run.

Operations (each the best of several rounds, time.perf_counter_ns around a
plain loop of many calls, garbage collector off):

  hit        ``c[k]`` of keys the cache holds (Zipf-drawn, with repeats)
  get        ``c.get(k)`` of the same keys (theine: get)
  miss       ``c[k] = v`` of keys never seen before, on a full cache, so
             every call evicts one entry (dict has no eviction: plain insert)
  contains   ``k in c`` over the Zipf stream (hits and misses as they come)
  replay     the Zipf stream, each request "lookup if present, else insert":
             ``try: c[k] except KeyError: c[k] = v`` (functools.lru_cache:
             a call of the cached function; theine: get, then set on a miss)
  absent     ``try: c[k] except KeyError: pass`` for keys never inserted
             (theine: get), the lookup half of a miss in the replay loop
  len        ``len(c)``: no work in the cache, so this is the floor of one
             call into it (the interpreter's slot dispatch plus, for the
             engine, pybind11's argument and result handling)

AdaptiveCache is built as a new user builds it, ``AdaptiveCache(capacity=2**16)``
(the package's defaults); the engine alone, ``AdaptiveTessarinCacheImpl``, from
CONFIG below, the C++ benchmarks' configuration. The run ends with the
verdicts of AdaptiveCache against cachebox and cachetools (TARGETS), also in
the JSON report.

The stream is Zipf(0.99) over 10 x maxsize keys, with a (cost, size) value
per key, the same generator as the C++ benchmarks. Every cache is warmed with
the stream until full plus 4 x maxsize requests before timing.

With ``--keys str`` the keys are strings ("key:" and the 64-bit number) in
place of the ints (the engine alone, which takes only ints, is left out).

With ``--memory`` each cache also runs, in a fresh interpreter, until full
and then for 10 x maxsize requests; the growth of VmRSS, divided by maxsize,
is its memory per entry (keys and values created on the fly, so the cache's
own references to them are counted). With ``--memory-without-objects`` every
key and value object of the stream exists before the cache is built, so the
growth is the cache's own structure alone.

    python benchmarks/python_bench.py [--rounds 5] [--ops 100000] [--keys int|str] [--cpu-time] [--memory] [--json FILE]

To profile one operation of one cache, ``--profile-loop OP --only NAME``
repeats that loop for --seconds under, for example, ``perf record``.
"""

from __future__ import annotations

import argparse
import functools
import gc
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from typing import Callable

MAXSIZE = 1 << 16
MASK64 = (1 << 64) - 1


# ------------------------------------------------------------------ workload


def mix64(x: int) -> int:
    x &= MASK64
    x ^= x >> 30
    x = (x * 0xBF58476D1CE4E5B9) & MASK64
    x ^= x >> 27
    x = (x * 0x94D049BB133111EB) & MASK64
    x ^= x >> 31
    return x


class Zipf:
    """Ranks 0 .. n-1 with exponent theta < 1 (Gray et al.; YCSB's generator)."""

    def __init__(self, n: int, theta: float = 0.99, seed: int = 2024):
        self.n = n
        self.rng = random.Random(seed)
        self.zetan = sum(1.0 / (i**theta) for i in range(n, 0, -1))
        zeta2 = 1.0 + 1.0 / (2**theta)
        self.alpha = 1.0 / (1.0 - theta)
        self.eta = (1.0 - (2.0 / n) ** (1.0 - theta)) / (1.0 - zeta2 / self.zetan)
        self.half = 1.0 + 0.5**theta

    def next_rank(self) -> int:
        u = self.rng.random()
        uz = u * self.zetan
        if uz < 1.0:
            return 0
        if uz < self.half:
            return 1
        return min(int(self.n * (self.eta * u - self.eta + 1.0) ** self.alpha), self.n - 1)


KEY_KIND = "int"  # or "str": set by --keys


def request(rank: int) -> tuple[int | str, tuple[float, int]]:
    """Key and (cost, size) of a rank: the C++ benchmarks' make_request (the key as a str with --keys str)."""
    key = mix64(rank + 0x9E3779B97F4A7C15)
    h = mix64(key ^ 0x5EED5EED5EED)
    cost = 0.5 + (h & 0xFFFF) / 65536.0 * 10.0
    size = 1 << ((h >> 16) % 13)
    return (key if KEY_KIND == "int" else f"key:{key}"), (cost, size + ((h >> 32) & (size - 1)))


def zipf_stream(count: int, seed: int = 2024) -> list[tuple[int, tuple[float, int]]]:
    zipf = Zipf(10 * MAXSIZE, seed=seed)
    return [request(zipf.next_rank()) for _ in range(count)]


# ------------------------------------------------------------ the caches

CONFIG = {
    "cache": {
        "capacity": MAXSIZE,
        "num_of_quanta": 16,
        "num_of_blocks": 3,
        "sample_rate": 16,
        "aging_window_multiplier": 10,
        "decision_window_multiplier": 4,
        "seed": 42,
        "sample_size": 8,
    },
    "count_min_sketch": {"error": 0.01, "probability": 0.99},
    "blocks": [
        {"type": "fifo", "initial_quanta": 2},
        {"type": "alru", "initial_quanta": 8},
        {"type": "cost_aware_lfu", "initial_quanta": 6},
    ],
}


def config_path() -> str:
    path = os.path.join(tempfile.gettempdir(), f"tessarin-bench-{os.getpid()}.json")
    with open(path, "w") as f:
        json.dump(CONFIG, f)
    return path


class Mapping:
    """A cache used through the mapping protocol."""

    kind = "mapping"

    def __init__(self, name: str, make: Callable[[], object]):
        self.name, self.make = name, make


class Theine:
    """theine's API: get -> (value, found), set."""

    kind = "theine"
    name = "theine.Cache"

    @staticmethod
    def make():
        from theine import Cache

        return Cache(MAXSIZE, nolock=True)


def candidates() -> list:
    """Every cache that can be imported here, in table order."""
    out: list = []
    try:
        from adaptive_tessarin_cache import AdaptiveCache  # the package's public class

        # As a new user builds it: the package's defaults at this capacity.
        out.append(Mapping("adaptive_tessarin_cache.AdaptiveCache", lambda: AdaptiveCache(capacity=MAXSIZE)))
    except ImportError:
        pass
    try:
        if KEY_KIND != "int":
            raise ImportError("the engine takes int keys only")
        from _adaptive_tessarin_cache_impl import AdaptiveTessarinCacheImpl

        path = config_path()
        out.append(Mapping("AdaptiveTessarinCacheImpl (engine)", lambda: AdaptiveTessarinCacheImpl(path)))
    except ImportError:
        pass
    out.append(Mapping("dict (floor, no eviction)", dict))
    try:
        import lru

        out.append(Mapping("lru-dict LRU", lambda: lru.LRU(MAXSIZE)))
    except ImportError:
        pass
    try:
        import cachetools

        out.append(Mapping("cachetools.LRUCache", lambda: cachetools.LRUCache(MAXSIZE)))
    except ImportError:
        pass
    try:
        import cachebox

        out.append(Mapping("cachebox.LRUCache", lambda: cachebox.LRUCache(MAXSIZE)))
    except ImportError:
        pass
    try:
        import theine  # noqa: F401

        out.append(Theine())
    except ImportError:
        pass
    return out


# ------------------------------------------------------------ timed loops
# One function per operation and API; the loop bodies are what a user writes.


def warm_mapping(c, stream) -> None:
    for k, v in stream:
        try:
            c[k]
        except KeyError:
            c[k] = v


def warm_theine(c, stream) -> None:
    get, set_ = c.get, c.set
    for k, v in stream:
        if not get(k)[1]:
            set_(k, v)


def hit_mapping(c, keys) -> None:
    for k in keys:
        c[k]


def get_mapping(c, keys) -> None:
    for k in keys:
        c.get(k)


def hit_theine(c, keys) -> None:
    get = c.get
    for k in keys:
        get(k)


def miss_mapping(c, pairs) -> None:
    for k, v in pairs:
        c[k] = v


def miss_theine(c, pairs) -> None:
    set_ = c.set
    for k, v in pairs:
        set_(k, v)


def contains_mapping(c, keys) -> None:
    for k in keys:
        k in c


def contains_theine(c, keys) -> None:
    get = c.get
    for k in keys:
        get(k)[1]


def replay_mapping(c, stream) -> None:
    for k, v in stream:
        try:
            c[k]
        except KeyError:
            c[k] = v


def replay_theine(c, stream) -> None:
    get, set_ = c.get, c.set
    for k, v in stream:
        if not get(k)[1]:
            set_(k, v)


def replay_lru_cache(f, stream) -> None:
    for k, _ in stream:
        f(k)


def absent_mapping(c, keys) -> None:
    for k in keys:
        try:
            c[k]
        except KeyError:
            pass


def len_mapping(c, keys) -> None:
    for _ in keys:
        len(c)


def present(c, kind: str, k: int) -> bool:
    return c.get(k)[1] if kind == "theine" else k in c


CLOCK = time.perf_counter_ns  # time.thread_time_ns with --cpu-time


def timed(loop, c, data) -> int:
    gc.collect()
    gc.disable()
    try:
        start = CLOCK()
        loop(c, data)
        return CLOCK() - start
    finally:
        gc.enable()


def bench_cache(cand, warm, tail, rounds: int, ops: int) -> dict[str, float]:
    """ns per operation, best of `rounds`, for each operation."""
    theine = cand.kind == "theine"
    c = cand.make()
    (warm_theine if theine else warm_mapping)(c, warm)
    result: dict[str, float] = {}

    hits = [k for k, _ in tail if present(c, cand.kind, k)][:ops]
    result["hit"] = min(timed(hit_theine if theine else hit_mapping, c, hits) for _ in range(rounds)) / len(hits)
    result["get"] = min(timed(hit_theine if theine else get_mapping, c, hits) for _ in range(rounds)) / len(hits)

    contains_keys = [k for k, _ in tail[:ops]]
    loop = contains_theine if theine else contains_mapping
    result["contains"] = min(timed(loop, c, contains_keys) for _ in range(rounds)) / len(contains_keys)

    replay = tail[:ops]
    loop = replay_theine if theine else replay_mapping
    result["replay"] = min(timed(loop, c, replay) for _ in range(rounds)) / len(replay)

    absent = [request(100 * MAXSIZE + i)[0] for i in range(ops)]
    result["absent"] = min(timed(hit_theine if theine else absent_mapping, c, absent) for _ in range(rounds)) / ops

    if not theine:
        result["len"] = min(timed(len_mapping, c, contains_keys) for _ in range(rounds)) / len(contains_keys)

    # Fresh keys for every round: ranks beyond the stream's universe.
    best = None
    for r in range(rounds):
        base = 10 * MAXSIZE + (r + 1) * ops * 2
        pairs = [request(base + i) for i in range(ops)]
        t = timed(miss_theine if theine else miss_mapping, c, pairs)
        best = t if best is None else min(best, t)
    result["miss"] = best / ops
    if hasattr(c, "close"):
        c.close()
    return result


def bench_lru_cache(warm, tail, rounds: int, ops: int) -> dict[str, float]:
    values = dict(warm)
    values.update(tail)

    @functools.lru_cache(maxsize=MAXSIZE)
    def f(k):
        return values[k]

    replay_lru_cache(f, warm)
    replay = tail[:ops]
    return {"replay": min(timed(replay_lru_cache, f, replay) for _ in range(rounds)) / len(replay)}


def profile_loop(cand, op: str, warm, tail, ops: int, seconds: float) -> None:
    theine = cand.kind == "theine"
    c = cand.make()
    (warm_theine if theine else warm_mapping)(c, warm)
    if op in ("hit", "get"):
        loop = hit_theine if theine else (hit_mapping if op == "hit" else get_mapping)
        data = [k for k, _ in tail if present(c, cand.kind, k)][:ops]
    elif op == "contains":
        loop, data = (contains_theine if theine else contains_mapping), [k for k, _ in tail[:ops]]
    elif op == "replay":
        loop, data = (replay_theine if theine else replay_mapping), tail[:ops]
    else:
        loop = miss_theine if theine else miss_mapping
        # New keys for every round, made before the clock starts. The engine keeps
        # what it evicts until popitem takes it; nothing is popped here.
        pool = [request(10 * MAXSIZE + i) for i in range(20 * ops)]
        data = pool[:ops]
    deadline = time.perf_counter() + seconds
    rounds = 0
    while time.perf_counter() < deadline:
        if op == "miss":
            start = (rounds % 20) * ops
            data = pool[start : start + ops]
        loop(c, data)
        rounds += 1
    print(f"{rounds} rounds of {len(data)} calls", file=sys.stderr)


# ------------------------------------------------------------ memory


def memory_child(name: str, drain: bool, without_objects: bool = False) -> None:
    """Runs in a fresh interpreter: prints bytes of VmRSS growth per entry.
    With `drain`, every insert is followed by popitem(), which takes the entry
    it pushed out (the engine keeps evicted entries until they are popped).
    With `without_objects`, the key and value objects exist beforehand."""

    def rss() -> int:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    cand = next(c for c in candidates() if c.name == name)
    zipf = Zipf(10 * MAXSIZE, seed=7)
    make = request
    if without_objects:
        made = [request(rank) for rank in range(10 * MAXSIZE)]
        make = made.__getitem__
    gc.collect()
    before = rss()
    c = cand.make()
    theine = cand.kind == "theine"

    def serve(rank: int) -> None:
        k, v = make(rank)  # fresh key and value objects, referenced by the cache alone, unless made beforehand
        if theine:
            if not c.get(k)[1]:
                c.set(k, v)
        else:
            try:
                c[k]
            except KeyError:
                c[k] = v
                if drain:
                    c.popitem()

    served = 0
    size = (lambda: len(c)) if not theine else (lambda: MAXSIZE)
    while size() < MAXSIZE and served < 64 * MAXSIZE:
        serve(zipf.next_rank())
        served += 1
    if theine:
        served = 0
        for _ in range(4 * MAXSIZE):
            serve(zipf.next_rank())
    for _ in range(10 * MAXSIZE):
        serve(zipf.next_rank())
    gc.collect()
    print(json.dumps({"bytes_per_entry": (rss() - before) / MAXSIZE, "entries": len(c) if not theine else None}))


def measure_memory(name: str, drain: bool = False, without_objects: bool = False) -> float | None:
    command = [sys.executable, __file__, "--memory-child", name, "--keys", KEY_KIND]
    command += (["--drain"] if drain else []) + (["--memory-without-objects"] if without_objects else [])
    out = subprocess.run(command, capture_output=True, text=True)
    if out.returncode != 0:
        print(f"memory of {name} failed: {out.stderr.strip()}", file=sys.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])["bytes_per_entry"]


# ------------------------------------------------------------ verdicts

OURS = "adaptive_tessarin_cache.AdaptiveCache"

# (operation, at most this many times cachebox's figure, at least this many times faster than cachetools)
TARGETS = (("hit", 2.0, 2.5), ("get", 2.0, 2.5), ("miss", 4.0, 2.0))
BYTES_LIMIT = 1.5  # bytes per entry, keys and values excluded, at most this many times cachebox's
HIT_STRETCH = 1.2


def verdicts(rows: list[dict], keys: str) -> list[list[str]]:
    """[target, measured, verdict] rows of AdaptiveCache against cachebox and cachetools in this run."""
    by = {row["name"]: row for row in rows}
    ours, box, tools = by.get(OURS), by.get("cachebox.LRUCache"), by.get("cachetools.LRUCache")
    if not ours or not box or not tools:
        return []

    def verdict(ok: bool) -> str:
        return "**met**" if ok else "**not met**"

    out = []
    for op, box_limit, tools_limit in TARGETS:
        vs_box, faster = ours[op] / box[op], tools[op] / ours[op]
        out.append(
            [
                f"{keys} keys: {op}",
                f"≤ {box_limit:g} × cachebox; ≥ {tools_limit:g} × faster than cachetools",
                f"{vs_box:.2f} × cachebox; {faster:.2f} × faster than cachetools",
                verdict(vs_box <= box_limit and faster >= tools_limit),
            ]
        )
    ours_bytes, box_bytes = ours.get("bytes_per_entry_without_objects"), box.get("bytes_per_entry_without_objects")
    if ours_bytes is not None and box_bytes:
        share = ours_bytes / box_bytes
        out.append(
            [
                f"{keys} keys: bytes per entry",
                f"≤ {BYTES_LIMIT:g} × cachebox",
                f"{ours_bytes:.0f} against {box_bytes:.0f}: {share:.2f} ×",
                verdict(share <= BYTES_LIMIT),
            ]
        )
    stretch = ours["hit"] / box["hit"]
    out.append(
        [
            f"{keys} keys: hit (stretch)",
            f"≤ {HIT_STRETCH:g} × cachebox",
            f"{stretch:.2f} ×",
            verdict(stretch <= HIT_STRETCH),
        ]
    )
    return out


# ------------------------------------------------------------ main


def engine_provenance() -> str:
    """Which engine build was measured: its file and modification time."""
    try:
        import _adaptive_tessarin_cache_impl as impl
    except ImportError:
        return "not importable"
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(os.path.getmtime(impl.__file__)))
    project = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return f"{os.path.relpath(impl.__file__, project)} (built {stamp})"  # no path of this machine in the report


OPS = ("hit", "get", "miss", "contains", "replay")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--ops", type=int, default=100_000)
    ap.add_argument("--keys", choices=("int", "str"), default="int", help="the type of the keys")
    ap.add_argument(
        "--cpu-time",
        action="store_true",
        help="time with the thread's CPU clock, not the wall clock (for a loaded, shared machine)",
    )
    ap.add_argument("--memory", action="store_true", help="also measure VmRSS per entry (a child per cache)")
    ap.add_argument(
        "--memory-without-objects",
        action="store_true",
        help="also measure VmRSS per entry with the keys and values made beforehand",
    )
    ap.add_argument("--only", help="substring of the cache names to run")
    ap.add_argument("--json", help="write the figures to this file")
    ap.add_argument("--profile-loop", choices=OPS, help="repeat one operation's loop (for a profiler)")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--memory-child", help=argparse.SUPPRESS)
    ap.add_argument("--drain", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    global KEY_KIND, CLOCK
    KEY_KIND = args.keys
    if args.cpu_time:
        CLOCK = time.thread_time_ns
    if args.memory_child:
        memory_child(args.memory_child, args.drain, args.memory_without_objects)
        return 0

    # Warm-up: a full cache (the Zipf stream fills 2^16 entries in about 4 x maxsize
    # requests) and then about 4 x maxsize more; the timed requests follow it.
    stream = zipf_stream(8 * MAXSIZE + 2 * args.ops)
    warm, tail = stream[: 8 * MAXSIZE], stream[8 * MAXSIZE :]
    if args.profile_loop:
        cand = next(c for c in candidates() if args.only and args.only in c.name)
        profile_loop(cand, args.profile_loop, warm, tail, args.ops, args.seconds)
        return 0
    rows = []
    for cand in candidates():
        if args.only and args.only not in cand.name:
            continue
        figures = bench_cache(cand, warm, tail, args.rounds, args.ops)
        if args.memory:
            figures["bytes_per_entry"] = measure_memory(cand.name)
            if "engine" in cand.name:
                figures["bytes_per_entry_popitem"] = measure_memory(cand.name, drain=True)
        if args.memory_without_objects:
            figures["bytes_per_entry_without_objects"] = measure_memory(cand.name, without_objects=True)
        rows.append({"name": cand.name, **figures})
        print(f"{cand.name:40s} " + "  ".join(f"{op} {figures[op]:7.1f} ns" for op in OPS), file=sys.stderr)
    if not args.only or "lru_cache" in args.only:
        figures = bench_lru_cache(warm, tail, args.rounds, args.ops)
        rows.append({"name": "functools.lru_cache", **figures})
        print(f"{'functools.lru_cache':40s} replay {figures['replay']:7.1f} ns", file=sys.stderr)

    judged = verdicts(rows, KEY_KIND)
    for target, limit, measured, verdict in judged:
        print(f"{target:28s} {limit:55s} {measured:50s} {verdict.strip('*')}", file=sys.stderr)
    report = {
        "maxsize": MAXSIZE,
        "rounds": args.rounds,
        "ops": args.ops,
        "python": sys.version.split()[0],
        "keys": KEY_KIND,
        "clock": "thread CPU time" if args.cpu_time else "wall",
        "rows": rows,
        "engine": engine_provenance(),
        "verdicts": judged,
    }
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    else:
        print(json.dumps(report, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
