"""Timings of the ``cached`` decorator beside ``functools.lru_cache``, in one run.

  hit          a call whose key is cached (512 keys, capacity 1024)
  async hit    ``await`` of a cached coroutine function's call
  miss         a call of a new key on a full cache (the function returns its argument)
  stampede     8 threads call one key of a function that sleeps 0.2 s: wall time and calls made

Each timing is the best of --rounds rounds of --ops calls, time.perf_counter_ns
around a plain loop, garbage collector off.

    python benchmarks/decorator_bench.py [--rounds 5] [--ops 100000]
"""

from __future__ import annotations

import argparse
import asyncio
import functools
import gc
import threading
import time

from adaptive_tessarin_cache import cached

KEYS = 512


def best_ns(loop, ops: int, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter_ns()
        loop(ops)
        best = min(best, time.perf_counter_ns() - start)
    return best / ops


def hit_loop(func):
    for key in range(KEYS):
        func(key)

    def loop(ops: int) -> None:
        for i in range(ops):
            func(i & (KEYS - 1))

    return loop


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
    lru = functools.lru_cache(maxsize=1024)(lambda x: x)
    ours = cached(capacity=1024)(lambda x: x)
    print(f"{'':24}{'cached':>12}{'lru_cache':>12}")
    print(
        f"{'hit (ns)':24}{best_ns(hit_loop(ours), args.ops, args.rounds):12.0f}"
        f"{best_ns(hit_loop(lru), args.ops, args.rounds):12.0f}"
    )
    print(f"{'async hit (ns)':24}{async_hit_ns(args.ops, args.rounds):12.0f}{'-':>12}")
    print(f"{'miss, full cache (ns)':24}{miss_ns(args.ops // 10):12.0f}{'-':>12}")
    gc.enable()
    ours_s, ours_calls = stampede(cached)
    lru_s, lru_calls = stampede(functools.lru_cache(maxsize=1024))
    print(f"{'stampede (s, calls)':24}{f'{ours_s:.2f}, {ours_calls}':>12}{f'{lru_s:.2f}, {lru_calls}':>12}")


if __name__ == "__main__":
    main()
