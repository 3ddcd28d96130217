"""The replay loop's speed with the replay tool's defaults against the former ones.

Best of 7 interleaved runs, in CPU time of the native loop, on the built-in
workload at 4,096 entries:

    python benchmarks/replay_speed.py

With --command [N], the whole replay command on a plain CSV trace (key,size)
of N requests (default 5,300,000), written to a temporary folder and removed
afterwards; best of 3, wall clock and CPU time, reading included:

    python benchmarks/replay_speed.py --command

  * the command: python -m adaptive_tessarin_cache replay FILE.csv --quiet --no-compare
    (the adaptive cache, the fixed initial split and each single-block split);
  * the same reading and the adaptive cache alone (the command's work without the
    comparison replays), through the package's streaming reader and replayer;
  * reading alone.
"""

import os
import resource
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
from adaptive_tessarin_cache import _native
from adaptive_tessarin_cache.config import Config, configure, default_config
from adaptive_tessarin_cache.replay import workload

# The replay tool's defaults before the evaluation (docs/evaluation.md): FIFO 8 / LFU 8, one key in
# 16 sampled, a sketch of 2,000 x 2 counters, the wall clock, the plain decision rule.
FORMER = {
    "cache": {
        "capacity": 4096,
        "num_of_quanta": 16,
        "num_of_blocks": 2,
        "sample_rate": 16,
        "aging_window_multiplier": 10,
        "decision_window_multiplier": 4,
        "seed": 42,
        "sample_size": 4,
    },
    "count_min_sketch": {"error": 0.001, "probability": 0.75},
    "blocks": [{"type": "fifo", "initial_quanta": 8}, {"type": "cost_aware_lfu", "initial_quanta": 8}],
}


def write_csv(path: str, n: int) -> None:
    rng = np.random.default_rng(1)
    keys = (rng.zipf(1.2, n) % 2_000_000).astype(np.uint64) * np.uint64(2654435761) % np.uint64(2**40)
    sizes = rng.integers(1, 5000, n)
    with open(path, "w") as file:
        file.write("key,size\n")
        np.savetxt(file, np.column_stack([keys, sizes]), fmt="%d", delimiter=",")


def adaptive_alone(path: str, config: Config, read_only: bool) -> int:
    """Reads the trace chunk by chunk and replays it on the adaptive cache in a second thread."""
    from adaptive_tessarin_cache.replay import traces

    replayer = _native.Replayer(config)
    chunks: list = []
    ready = threading.Condition()
    done = False

    def replay() -> None:
        while True:
            with ready:
                ready.wait_for(lambda: chunks or done)
                if not chunks:
                    return
                keys, sizes = chunks.pop(0)
            replayer.feed(keys, np.ones(len(keys)), sizes)

    worker = threading.Thread(target=replay)
    if not read_only:
        worker.start()
    requests = 0
    for chunk in traces.open_trace(path).chunks():
        requests += len(chunk)
        if not read_only:
            with ready:
                chunks.append((chunk.keys, chunk.sizes))
                ready.notify()
    with ready:
        done = True
        ready.notify()
    if not read_only:
        worker.join()
    return requests


def command(n: int) -> None:
    config = configure(profile="replay", max_memory=None)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "trace.csv")
        write_csv(path, n)
        runs = {
            "replay FILE.csv --quiet --no-compare": lambda: subprocess.run(
                [sys.executable, "-m", "adaptive_tessarin_cache", "replay", path, "--quiet", "--no-compare"],
                check=True,
                stdout=subprocess.DEVNULL,
            ),
            "reading + adaptive cache alone": lambda: adaptive_alone(path, config, False),
            "reading alone": lambda: adaptive_alone(path, config, True),
        }
        best = {name: (float("inf"), float("inf")) for name in runs}
        for _ in range(3):
            for name, run in runs.items():
                cpu_before = sum(
                    resource.getrusage(who).ru_utime + resource.getrusage(who).ru_stime
                    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)
                )
                began = time.perf_counter()
                run()
                wall = time.perf_counter() - began
                cpu = (
                    sum(
                        resource.getrusage(who).ru_utime + resource.getrusage(who).ru_stime
                        for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)
                    )
                    - cpu_before
                )
                best[name] = (min(best[name][0], wall), min(best[name][1], cpu))
    print(f"{n:,} requests, plain CSV (key,size), best of 3")
    for name, (wall, cpu) in best.items():
        print(f"  {name:40s} {n / wall / 1e6:5.2f} M requests/s   wall {wall:6.2f} s   CPU {cpu:6.2f} s")


def main() -> None:
    if "--command" in sys.argv:
        rest = sys.argv[sys.argv.index("--command") + 1 :]
        command(int(rest[0]) if rest else 5_300_000)
        return
    trace, _ = workload.synthetic_workload(workload.DEFAULT_PHASES, capacity=4096, seed=1)
    keys = np.ascontiguousarray(trace.keys, dtype=np.uint64)
    costs = np.ascontiguousarray(trace.costs, dtype=np.float64)
    sizes = np.ascontiguousarray(trace.sizes, dtype=np.uint64)
    configs = {"former defaults": FORMER, "default_config('replay')": default_config("replay")}
    best = dict.fromkeys(configs, 0.0)
    cost = {}
    for _ in range(7):
        for name, config in configs.items():
            replayer = _native.Replayer(Config.from_mapping(config, max_memory=None))
            began = time.thread_time()
            replayer.feed(keys, costs, sizes)
            seconds = time.thread_time() - began
            best[name] = max(best[name], len(keys) / seconds / 1e6)
            cost[name] = replayer.result()["miss_cost"] / len(keys)
    for name in configs:
        print(f"{name:26s} {best[name]:5.2f} M requests/s (best of 7)   miss cost per request {cost[name]:.4f}")


if __name__ == "__main__":
    main()
