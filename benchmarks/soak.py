"""Soak: many operations, mostly misses, on the engine and on the package,
watching the process's resident memory.

Each phase runs in a fresh interpreter: first the cache fills (warm-up, a
fifth of the operations), then RSS is sampled at ten checkpoints while the
rest runs. A cache at capacity that drops what it evicts must stay flat, so
the phase fails when RSS has grown by more than the tolerance from the end
of the warm-up to the last checkpoint and was still growing over the last
half. The engine phase takes every eviction with ``popitem`` (an eviction
nobody takes is kept, 32 bytes each, by design).

    python benchmarks/soak.py [N] [--capacity C] [--tolerance-mib M]

Exit status 0 when both phases stay flat, 1 otherwise.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

from adaptive_tessarin_cache.config import default_config

CHECKPOINTS = 10
NOTHING_EVICTED = (0, (0.0, 2**64 - 1))


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def engine_config(capacity: int) -> dict:
    """The package's defaults at this capacity, sampling one key in 64."""
    return default_config(capacity=capacity, sample_rate=64, blocks=[("fifo", 4), ("alru", 6), ("cost_aware_lfu", 6)])


def engine_ops(capacity: int):
    """One operation per call of the returned function: a miss (insert of a new
    key, evictions taken), or, one time in four, a lookup of an absent key."""
    from _adaptive_tessarin_cache_impl import AdaptiveTessarinCacheImpl

    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as file:
        json.dump(engine_config(capacity), file)
    cache = AdaptiveTessarinCacheImpl(file.name)
    os.unlink(file.name)
    popitem, get = cache.popitem, cache.get

    def op(i: int) -> None:
        if i & 3 == 3:
            get(2**63 + i)
            return
        cache[i] = (1.0 + (i % 7), 1 + (i % 3))
        while popitem() != NOTHING_EVICTED:
            pass

    return op


def package_ops(capacity: int):
    """The same through AdaptiveCache, with string keys and list values."""
    from adaptive_tessarin_cache import AdaptiveCache

    cache = AdaptiveCache(capacity=capacity)
    get = cache.get

    def op(i: int) -> None:
        if i & 3 == 3:
            get(f"absent-{i}")
            return
        cache.set(f"key-{i}", [i], cost=1.0 + (i % 7))

    return op


def run_phase(name: str, operations: int, capacity: int) -> list[tuple[int, int]]:
    op = {"engine": engine_ops, "package": package_ops}[name](capacity)
    warm_up = max(operations // 5, 4 * capacity)
    for i in range(warm_up):
        op(i)
    samples = [(warm_up, rss_bytes())]
    rest = max(operations - warm_up, CHECKPOINTS)
    step = rest // CHECKPOINTS
    i = warm_up
    for _ in range(CHECKPOINTS):
        for i in range(i, i + step):
            op(i)
        i += 1
        samples.append((i, rss_bytes()))
    return samples


def verdict(samples: list[tuple[int, int]], tolerance: int) -> tuple[bool, str]:
    start, end = samples[0][1], samples[-1][1]
    middle = samples[len(samples) // 2][1]
    growing = end - start > tolerance and end > middle
    text = (
        f"RSS after warm-up {start / 2**20:.1f} MiB, at the end {end / 2**20:.1f} MiB "
        f"({(end - start) / 2**20:+.1f} MiB)"
    )
    return not growing, text


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("operations", nargs="?", type=int, default=20_000_000)
    parser.add_argument("--capacity", type=int, default=1 << 16)
    parser.add_argument("--tolerance-mib", type=float, default=8.0)
    parser.add_argument("--phase", choices=("engine", "package"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.phase:  # the child: run one phase, print its samples as JSON
        print(json.dumps(run_phase(args.phase, args.operations, args.capacity)))
        return 0

    tolerance = int(args.tolerance_mib * 2**20)
    ok = True
    for phase in ("engine", "package"):
        began = time.perf_counter()
        child = subprocess.run(
            [sys.executable, __file__, str(args.operations), "--capacity", str(args.capacity), "--phase", phase],
            capture_output=True,
            text=True,
        )
        if child.returncode != 0:
            print(f"{phase}: failed\n{child.stderr}", file=sys.stderr)
            ok = False
            continue
        samples = json.loads(child.stdout)
        seconds = time.perf_counter() - began
        flat, text = verdict(samples, tolerance)
        print(
            f"{phase}: {args.operations:,} operations at capacity {args.capacity:,} in {seconds:.0f} s; {text}: "
            + ("flat" if flat else "STILL GROWING")
        )
        print("  RSS MiB at operation: " + ", ".join(f"{n:,}: {rss / 2**20:.1f}" for n, rss in samples))
        ok = ok and flat
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
