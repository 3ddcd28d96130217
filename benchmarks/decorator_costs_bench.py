"""What the ``cached`` decorator's cost measure is worth: the true miss cost paid under noisy timings.

A simulated function over 16,384 keys, each with a true cost drawn from
lognormal(0, 1.5); every computation of a key takes its true cost times a
lognormal(0, --noise) factor, on a simulated clock (the decorator reads it in
place of perf_counter).  A Zipf(0.9) stream of --requests calls goes through
``cached(capacity=1024)`` with each way of costing an entry:

  smoothed     the default: the key's exponentially weighted mean time, rounded
  one sample   the time of the computation that stored the entry
  constant     1.0 for every entry
  true cost    the key's true cost (an oracle)

Printed: the true cost of the misses per seed, and the mean ratio to
"one sample".

Then a newcomer's workload beside the memoizers people use now: 10% of the
keys cost 50 times the rest, the same Zipf(0.9) stream and timing noise, and
``maxsize=256`` for each of ``cached``, ``functools.lru_cache`` and
cachetools' ``LFUCache`` (when installed: ``./run bench`` installs it).
Printed: the compute each paid for its misses per seed, and the mean ratio to
``functools.lru_cache``.

    python benchmarks/decorator_costs_bench.py [--requests 100000] [--noise 1.0] [--seeds 3]
"""

from __future__ import annotations

import argparse
import functools
import random
import statistics
import sys
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).parent))
from adaptive_tessarin_cache import cached, decorator  # noqa: E402
from python_bench import Zipf  # noqa: E402  (the benchmarks' Zipf generator)

KEYS = 16384


def true_miss_cost(costing: str, requests: list[int], true_cost: list[float], noise: float, seed: int) -> float:
    rng = random.Random(seed)
    clock = [0.0]
    last = [0.0]
    decorator._clock = lambda: clock[0]
    cost: dict[str, Callable[[int], float] | None] = {
        "smoothed": None,
        "one sample": lambda key: last[0],
        "constant": lambda key: 1.0,
        "true cost": lambda key: true_cost[key],
    }

    @cached(capacity=1024, cost=cost[costing])
    def compute(key: int) -> int:
        last[0] = true_cost[key] * rng.lognormvariate(0.0, noise)
        clock[0] += last[0]
        return key

    paid = 0.0
    for key in requests:
        before = clock[0]
        compute(key)
        if clock[0] != before:
            paid += true_cost[key]
    return paid


def compute_paid(
    decorate: Callable[[Callable[[int], int]], Callable[[int], int]],
    requests: list[int],
    true_cost: list[float],
    noise: float,
    seed: int,
) -> float:
    """The simulated seconds spent computing the misses of ``requests`` under the memoizer ``decorate``."""
    rng = random.Random(seed)
    clock = [0.0]
    decorator._clock = lambda: clock[0]

    @decorate
    def compute(key: int) -> int:
        clock[0] += true_cost[key] * rng.lognormvariate(0.0, noise)
        return key

    for key in requests:
        compute(key)
    return clock[0]


def rivals(args: argparse.Namespace) -> None:
    memoizers: dict[str, Callable[[Callable[[int], int]], Callable[[int], int]]] = {
        "cached": cached(maxsize=256),
        "lru_cache": functools.lru_cache(maxsize=256),
    }
    try:
        import cachetools

        memoizers["cachetools LFU"] = lambda f: cachetools.cached(cachetools.LFUCache(maxsize=256))(f)
    except ImportError:
        print("  (cachetools is not installed: no LFUCache row)")
    paid: dict[str, list[float]] = {name: [] for name in memoizers}
    for seed in range(args.seeds):
        zipf = Zipf(KEYS, 0.9, seed=11 + seed)
        requests = [zipf.next_rank() for _ in range(args.requests)]
        dear = random.Random(5 + seed).sample(range(KEYS), KEYS // 10)
        true_cost = [1.0] * KEYS
        for key in dear:
            true_cost[key] = 50.0
        for name, decorate in memoizers.items():
            paid[name].append(compute_paid(decorate, requests, true_cost, args.noise, seed))
    print(f"compute paid for misses, 10% of keys 50x dearer, maxsize 256, {args.requests:,} requests")
    for name in memoizers:
        ratio = statistics.mean(a / b for a, b in zip(paid[name], paid["lru_cache"]))
        print(f"  {name:16}" + "".join(f"{x:12,.0f}" for x in paid[name]) + f"   x{ratio:.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--requests", type=int, default=100_000)
    parser.add_argument("--noise", type=float, default=1.0, help="sigma of the lognormal timing noise")
    parser.add_argument("--seeds", type=int, default=3)
    args = parser.parse_args()

    costings = ("smoothed", "one sample", "constant", "true cost")
    paid: dict[str, list[float]] = {name: [] for name in costings}
    real_clock = decorator._clock
    try:
        for seed in range(args.seeds):
            zipf = Zipf(KEYS, 0.9, seed=11 + seed)
            requests = [zipf.next_rank() for _ in range(args.requests)]
            cost_rng = random.Random(3 + seed)
            true_cost = [cost_rng.lognormvariate(0.0, 1.5) for _ in range(KEYS)]
            for name in costings:
                paid[name].append(true_miss_cost(name, requests, true_cost, args.noise, seed))
    finally:
        decorator._clock = real_clock
    print(f"true miss cost, {args.requests:,} requests, timing noise sigma {args.noise:g}")
    for name in costings:
        ratio = statistics.mean(a / b for a, b in zip(paid[name], paid["one sample"]))
        print(f"  {name:12}" + "".join(f"{x:12,.0f}" for x in paid[name]) + f"   x{ratio:.3f}")
    try:
        rivals(args)
    finally:
        decorator._clock = real_clock


if __name__ == "__main__":
    main()
