"""Timings of the ``cached`` decorator beside ``functools.lru_cache``, in one run, and their ratio.

  hit, int / str    a call whose key is cached (512 keys, capacity 1024), with int or str arguments
  method hit        the same through ``cached_method`` and ``lru_cache`` on a method
  async hit         ``await`` of a cached coroutine function's call
  miss              a call of a new key on a full cache (the function returns its argument)
  recursion depth   the deepest ``f(n) = f(n - 1) + 1`` that runs from a fresh cache, at the same recursion limit
  stampede          8 threads call one key of a function that sleeps 0.2 s: wall time and calls made

Each timing is the best of --rounds rounds of --ops calls, time.perf_counter_ns
around a plain loop, garbage collector off.

    python benchmarks/decorator_bench.py [--rounds 5] [--ops 100000]
"""

from __future__ import annotations

import argparse
import asyncio
import functools
import gc
import sys
import threading
import time

from adaptive_tessarin_cache import cached, cached_method

KEYS = 512


def best_ns(loop, ops: int, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter_ns()
        loop(ops)
        best = min(best, time.perf_counter_ns() - start)
    return best / ops


def hit_loop(func, keys: list) -> object:
    for key in keys:
        func(key)

    def loop(ops: int) -> None:
        for i in range(ops):
            func(keys[i & (KEYS - 1)])

    return loop


class Model:
    @cached_method(capacity=1024)
    def ours(self, x):
        return x

    @functools.lru_cache(maxsize=1024)  # noqa: B019 - the reference it is measured against
    def theirs(self, x):
        return x


def deepest(decorate) -> int:
    """The largest n for which a freshly memoized f(n) = f(n - 1) + 1 returns, at the current recursion limit."""

    def runs(n: int) -> bool:
        @decorate
        def f(k):
            return 0 if k == 0 else f(k - 1) + 1

        try:
            return f(n) == n
        except RecursionError:
            return False

    low, high = 0, sys.getrecursionlimit() * 2
    while low < high:
        mid = (low + high + 1) // 2
        low, high = (mid, high) if runs(mid) else (low, mid - 1)
    return low


def async_hit_ns(ops: int, rounds: int) -> float:
    @cached(capacity=1024)
    async def identity(x):
        return x

    async def main() -> float:
        for key in range(KEYS):
            await identity(key)
        best = float("inf")
        for _ in range(rounds):
            start = time.perf_counter_ns()
            for i in range(ops):
                await identity(i & (KEYS - 1))
            best = min(best, time.perf_counter_ns() - start)
        return best / ops

    return asyncio.run(main())


def miss_ns(ops: int) -> float:
    @cached(capacity=1024)
    def identity(x):
        return x

    for key in range(2048):
        identity(-1 - key)
    start = time.perf_counter_ns()
    for i in range(ops):
        identity(i)
    return (time.perf_counter_ns() - start) / ops


def stampede(decorate) -> tuple[float, int]:
    calls = []

    @decorate
    def slow(x):
        calls.append(x)
        time.sleep(0.2)
        return x

    barrier = threading.Barrier(8)

    def run():
        barrier.wait()
        slow(1)

    threads = [threading.Thread(target=run) for _ in range(8)]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start, len(calls)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--ops", type=int, default=100_000)
    args = parser.parse_args()

    gc.disable()
    print(f"{'':24}{'cached':>12}{'lru_cache':>12}{'ratio':>8}")

    def row(label: str, ours_ns: float, theirs_ns: float) -> None:
        print(f"{label:24}{ours_ns:12.0f}{theirs_ns:12.0f}{ours_ns / theirs_ns:8.2f}")

    for kind, keys in (("int", list(range(KEYS))), ("str", [f"key-{i}" for i in range(KEYS)])):
        lru = functools.lru_cache(maxsize=1024)(lambda x: x)
        ours = cached(capacity=1024)(lambda x: x)
        theirs_ns = best_ns(hit_loop(lru, keys), args.ops, args.rounds)
        row(f"hit, {kind} (ns)", best_ns(hit_loop(ours, keys), args.ops, args.rounds), theirs_ns)
    model = Model()
    keys = list(range(KEYS))
    row(
        "method hit, int (ns)",
        best_ns(hit_loop(model.ours, keys), args.ops, args.rounds),
        best_ns(hit_loop(model.theirs, keys), args.ops, args.rounds),
    )
    print(f"{'async hit (ns)':24}{async_hit_ns(args.ops, args.rounds):12.0f}{'-':>12}")
    print(f"{'miss, full cache (ns)':24}{miss_ns(args.ops // 10):12.0f}{'-':>12}")
    ours_depth, lru_depth = deepest(cached(capacity=4096)), deepest(functools.lru_cache(maxsize=4096))
    print(f"{'recursion depth':24}{ours_depth:12}{lru_depth:12}{ours_depth / lru_depth:8.2f}")
    gc.enable()
    ours_s, ours_calls = stampede(cached)
    lru_s, lru_calls = stampede(functools.lru_cache(maxsize=1024))
    print(f"{'stampede (s, calls)':24}{f'{ours_s:.2f}, {ours_calls}':>12}{f'{lru_s:.2f}, {lru_calls}':>12}")


if __name__ == "__main__":
    main()
