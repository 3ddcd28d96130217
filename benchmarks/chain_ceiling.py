"""The ceiling of a chain: its best fixed split on every evaluation run.

Adapting cannot go below what the blocks of a chain can express. For each run
of ./run eval (each trace at the capacities ``--capacities auto`` picks, and
the built-in workload at 4,096 entries), this replays a grid of fixed splits
of a chain with the replay tool's other defaults, and prints the cheapest:

    python benchmarks/chain_ceiling.py --cost lognormal --json ceiling.json
    python benchmarks/chain_ceiling.py --cost unit --admission strict

The grid gives the first block ``--first`` quanta (1: a FIFO window) and
shares the rest among the other blocks in steps of ``--step`` quanta; each
single-block split is added. A chain made of some of the blocks is the grid's
splits that leave the others empty, so one run gives the ceiling of every
sub-chain. With ``--peers FILE`` (the output of ``replay --summary --json``
at the same cost model), each run's best split is divided by the run's best
peer. docs/evaluation.md has the table.
"""

from __future__ import annotations

import argparse
import glob
import itertools
import json
import os
import queue
import threading

import numpy as np
from adaptive_tessarin_cache import _native
from adaptive_tessarin_cache.config import Config, default_config
from adaptive_tessarin_cache.replay import evaluation, traces, workload
from adaptive_tessarin_cache.replay.costs import apply_costs


def runs(trace_dir: str, cost: str, quanta: int):
    """(name, keys, costs, sizes, capacities) of the built-in workload and every trace in ``trace_dir``."""
    trace, _ = workload.synthetic_workload(workload.DEFAULT_PHASES, capacity=4096, seed=1)
    yield "synthetic", trace.keys, apply_costs(trace.keys, trace.sizes, trace.costs, cost), trace.sizes, [4096]
    for path in sorted(glob.glob(os.path.join(trace_dir, "*.csv.gz"))):
        t = traces.read_trace(path)
        capacities = evaluation.evaluation_capacities(len(np.unique(t.keys)), quanta)
        name = os.path.basename(path).removesuffix(".csv.gz")
        yield name, t.keys, apply_costs(t.keys, t.sizes, t.costs, cost), t.sizes, capacities


def grid(n_blocks: int, quanta: int, first: int, step: int) -> list[list[int]]:
    splits = [
        [first, *rest]
        for rest in itertools.product(range(0, quanta - first + 1, step), repeat=n_blocks - 1)
        if sum(rest) == quanta - first
    ]
    for b in range(n_blocks):
        single = [0] * n_blocks
        single[b] = quanta
        splits.append(single)
    return splits


def replay_splits(config: Config, splits, keys, costs, sizes, threads: int) -> dict[str, float]:
    """Miss cost per request of each fixed split, replayed in ``threads`` threads."""
    todo: queue.Queue = queue.Queue()
    for split in splits:
        todo.put(split)
    out: dict[str, float] = {}

    def work() -> None:
        while True:
            try:
                split = todo.get_nowait()
            except queue.Empty:
                return
            replayer = _native.Replayer(config, split, None)
            replayer.feed(keys, costs, sizes, None)
            result = replayer.result()
            out["/".join(map(str, split))] = result["miss_cost"] / result["requests"]

    pool = [threading.Thread(target=work) for _ in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--traces", default=os.environ.get("TESSARIN_TRACES", "../shared/traces"))
    parser.add_argument("--cost", choices=("lognormal", "unit"), default="lognormal")
    parser.add_argument("--blocks", default="fifo,alru,cost_aware_lfu,greedy_dual")
    parser.add_argument("--first", type=int, default=1, help="quanta of the first block (default: 1)")
    parser.add_argument("--step", type=int, default=3, help="grid step of the other blocks (default: 3)")
    parser.add_argument("--admission", choices=("ties", "strict"), default="ties")
    parser.add_argument("--peers", help="replay --summary --json output: divide by each run's best peer")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--json", help="write every split's cost per run here")
    args = parser.parse_args()

    kinds = args.blocks.split(",")
    quanta = 16
    splits = grid(len(kinds), quanta, args.first, args.step)
    peers = {}
    if args.peers:
        for row in json.load(open(args.peers))["summary"]:
            peers[(row["trace"].split("(")[0].removesuffix(".csv.gz"), row["capacity"])] = row["best_peer_cost"]
    results = {}
    for name, keys, costs, sizes, capacities in runs(args.traces, args.cost, quanta):
        keys = np.ascontiguousarray(keys, dtype=np.uint64)
        costs = np.ascontiguousarray(costs, dtype=np.float64)
        sizes = np.ascontiguousarray(sizes, dtype=np.uint64)
        for capacity in capacities:
            config = default_config(
                "replay",
                capacity=capacity,
                blocks=[(k, q) for k, q in zip(kinds, splits[-1])],
                admission=args.admission,
            )
            costs_of = replay_splits(
                Config.from_mapping(config, max_memory=None), splits, keys, costs, sizes, args.threads
            )
            results[f"{name}@{capacity}"] = costs_of
            split, cost = min(costs_of.items(), key=lambda item: item[1])
            peer = peers.get((name, capacity))
            ratio = f"  {cost / peer:.3f} x the best peer" if peer else ""
            print(f"{name:20s} {capacity:8,d}  best split {split:12s} {cost:.5g}{ratio}", flush=True)
    if args.json:
        with open(args.json, "w") as file:
            json.dump(results, file)


if __name__ == "__main__":
    main()
