"""How close ``cache_info().time_saved`` comes to the time the hits really saved.

The workload: 2,000 keys drawn from a Zipf(0.8) distribution, a capacity of
200, and a function whose every computation spins the CPU for a random
1-2 ms (the same for every key on average: the jitter is all the cache can
see). The true saving of a hit is what a computation costs on average under
the same conditions: the mean of every computation's time, measured inside
the function, times the number of hits. The ratio time_saved / true saving is
printed for an idle machine and for one loaded with busy processes (one per
CPU, ``--load N`` to choose), beside the ratio that crediting each hit at
its key's own measured time would give. A second workload gives each key a
time of its own (log-normal, median 1 ms, +-5% jitter), where the estimate
must keep the keys' differences: there a hit's true saving is its key's time.

    python benchmarks/time_saved_accuracy.py [--calls N] [--load N]
"""

from __future__ import annotations

import argparse
import collections
import math
import multiprocessing
import os
import random
import time

from adaptive_tessarin_cache import cached


def _spin_forever() -> None:
    while True:
        pass


def _zipf_keys(n_keys: int, alpha: float, calls: int, seed: int) -> list[int]:
    rng = random.Random(seed)
    weights = [1.0 / (rank + 1) ** alpha for rank in range(n_keys)]
    return rng.choices(range(n_keys), weights=weights, k=calls)


def run(workload: str, calls: int, seed: int) -> tuple[float, float, int, float]:
    """(time_saved / true saving, key-measured credit / true saving, hits, the share b kept of each key's time)."""
    rng = random.Random(seed + 1)
    # "jitter": every computation 1-2 ms; "per-key": each key its own time (log-normal, median 1 ms), +-5%.
    base = [rng.lognormvariate(math.log(0.001), 1.0) for _ in range(2000)]
    measured: list[float] = []
    computed = collections.Counter[int]()

    @cached(maxsize=200)
    def compute(key: int) -> int:
        start = time.perf_counter()
        seconds = rng.uniform(0.001, 0.002) if workload == "jitter" else base[key] * rng.uniform(0.95, 1.05)
        end = start + seconds
        while time.perf_counter() < end:
            pass
        measured.append(time.perf_counter() - start)
        computed[key] += 1
        return key

    called = collections.Counter(_zipf_keys(2000, 0.8, calls, seed))
    for key in _zipf_keys(2000, 0.8, calls, seed):
        compute(key)
    info = compute.cache_info()
    memo = compute.cache_info.__self__  # type: ignore[attr-defined]
    if workload == "jitter":  # what a computation costs on average, under the same conditions
        true_saving = info.hits * sum(measured) / len(measured)
    else:  # each hit at its key's own time, scaled as the machine's load scaled the computations
        scale = sum(measured) / sum(base[key] * n for key, n in computed.items())
        true_saving = scale * sum(base[key] * (called[key] - computed[key]) for key in called)
    raw = memo.counts.stored_saved  # the hits of stored results, each at its key's measured time
    return info.time_saved / true_saving, raw / true_saving, info.hits, memo.timings.reliability()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--load", type=int, default=os.cpu_count() or 1, help="busy processes while loaded")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    runs = [(w, label, load) for w in ("jitter", "per-key") for label, load in (("idle", 0), ("loaded", args.load))]
    for workload, label, load in runs:
        hogs = [multiprocessing.Process(target=_spin_forever, daemon=True) for _ in range(load)]
        for hog in hogs:
            hog.start()
        try:
            ratio, raw, hits, b = run(workload, args.calls, args.seed)
        finally:
            for hog in hogs:
                hog.terminate()
                hog.join()
        print(
            f"{workload:8} {label:7} time_saved / true saving = {ratio:.3f}   "
            f"(each hit at its key's measured time: {raw:.3f}; {hits:,} hits; b = {b:.3f})"
        )


if __name__ == "__main__":
    main()
