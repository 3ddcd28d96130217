"""The replay loop's speed with the replay tool's defaults against the former ones.

Best of 7 interleaved runs, in CPU time of the native loop, on the built-in
workload at 4,096 entries:

    python benchmarks/replay_speed.py
"""

import json
import time

import numpy as np
from adaptive_tessarin_cache import _native
from adaptive_tessarin_cache.config import default_config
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


def main() -> None:
    trace, _ = workload.synthetic_workload(workload.DEFAULT_PHASES, capacity=4096, seed=1)
    keys = np.ascontiguousarray(trace.keys, dtype=np.uint64)
    costs = np.ascontiguousarray(trace.costs, dtype=np.float64)
    sizes = np.ascontiguousarray(trace.sizes, dtype=np.uint64)
    configs = {"former defaults": FORMER, "default_config('replay')": default_config("replay")}
    best = dict.fromkeys(configs, 0.0)
    cost = {}
    for _ in range(7):
        for name, config in configs.items():
            replayer = _native.Replayer(json.dumps(config))
            began = time.thread_time()
            replayer.feed(keys, costs, sizes)
            seconds = time.thread_time() - began
            best[name] = max(best[name], len(keys) / seconds / 1e6)
            cost[name] = replayer.result()["miss_cost"] / len(keys)
    for name in configs:
        print(f"{name:26s} {best[name]:5.2f} M requests/s (best of 7)   miss cost per request {cost[name]:.4f}")


if __name__ == "__main__":
    main()
