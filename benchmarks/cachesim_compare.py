"""The replay loop against libCacheSim's own simulator, on one oracleGeneral file.

    python benchmarks/cachesim_compare.py --cachesim build/libcachesim/bin/cachesim \
        [--trace FILE] [--requests 6000000] [--capacities 4096,65536] [--rounds 5] [--json OUT]

The trace is the replay tool's built-in workload (recency, skewed and scan
phases in equal thirds), written as an uncompressed oracleGeneral file of
--requests requests unless --trace names one. Long on purpose: on a short
trace, the page faults of cachesim's fixed hash table dominate its time.

Each round runs, for every capacity and in this order: cachesim's FIFO,
cachesim's LRU, our replay of a FIFO-only cache (the replay tool's chain with
every quantum in the FIFO block, a fixed split) and our adaptive replay (the
replay tool's defaults). Every entry counts 1 toward capacity on both sides
(cachesim's --ignore-obj-size 1). The figure kept is the best throughput over
the rounds, in million requests per second of wall time: cachesim's own
figure (its loop, reading the file record by record), and for ours the time
of the native replay over the requests already in memory.
"""

from __future__ import annotations

import argparse
import json
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from adaptive_tessarin_cache import _native
from adaptive_tessarin_cache.config import Config, default_config
from adaptive_tessarin_cache.replay import traces, workload

THROUGHPUT = re.compile(r"throughput ([0-9.]+) MQPS")
MISS_RATIO = re.compile(r"miss ratio ([0-9.]+)")
RUNNERS = ("cachesim FIFO", "cachesim LRU", "ours FIFO-only", "ours adaptive")


def write_workload(path: Path, requests: int, capacity: int) -> None:
    third = requests // 3
    phases = (
        workload.Phase("recency", third),
        workload.Phase("skewed", third),
        workload.Phase("scan", requests - 2 * third),
    )
    trace, _ = workload.synthetic_workload(phases, capacity=capacity, seed=1)
    traces.write_trace(trace, path, "oracle")


def run_cachesim(exe: Path, trace: Path, policy: str, capacity: int, workdir: str) -> tuple[float, float]:
    command = [str(exe), str(trace), "oracleGeneral", policy, str(capacity), "--ignore-obj-size", "1"]
    command += ["--num-thread", "1"]
    out = subprocess.run(command, check=True, capture_output=True, text=True, cwd=workdir).stdout
    speed, miss = THROUGHPUT.search(out), MISS_RATIO.search(out)
    if not speed or not miss:
        raise RuntimeError(f"no throughput in cachesim's output: {out!r}")
    return float(speed.group(1)), float(miss.group(1))


def run_ours(config: dict, split: list[int] | None, keys, costs, sizes) -> tuple[float, float]:
    replayer = _native.Replayer(Config.from_mapping(config, max_memory=None), split)
    began = time.perf_counter()
    replayer.feed(keys, costs, sizes)
    seconds = time.perf_counter() - began
    result = replayer.result()
    return len(keys) / seconds / 1e6, 1.0 - result["hits"] / len(keys)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cachesim", required=True, help="libCacheSim's cachesim executable")
    ap.add_argument("--trace", help="oracleGeneral file to replay (default: the built-in workload, written once)")
    ap.add_argument("--requests", type=int, default=6_000_000, help="length of the written workload")
    ap.add_argument("--capacities", default="4096,65536", help="cache sizes in entries, comma-separated")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--json", help="write the results here")
    args = ap.parse_args()
    capacities = [int(c) for c in args.capacities.split(",")]

    with tempfile.TemporaryDirectory() as workdir:
        if args.trace:
            trace_path = Path(args.trace)
        else:
            trace_path = Path(workdir) / "workload.oracleGeneral"
            write_workload(trace_path, args.requests, max(capacities))
        trace = traces.read_trace(trace_path, "oracle")
        keys = np.ascontiguousarray(trace.keys, dtype=np.uint64)
        sizes = np.ascontiguousarray(trace.sizes, dtype=np.uint64)
        costs = np.ones(len(keys), dtype=np.float64)

        best: dict[tuple[int, str], float] = {}
        miss: dict[tuple[int, str], float] = {}
        for round_ in range(args.rounds):
            for capacity in capacities:
                config = default_config("replay", capacity=capacity)
                fifo_only = [config["cache"]["num_of_quanta"]] + [0] * (len(config["blocks"]) - 1)
                if config["blocks"][0]["type"] != "fifo":
                    raise RuntimeError("the replay tool's chain no longer starts with a FIFO block")
                measured = {
                    "cachesim FIFO": run_cachesim(Path(args.cachesim), trace_path, "fifo", capacity, workdir),
                    "cachesim LRU": run_cachesim(Path(args.cachesim), trace_path, "lru", capacity, workdir),
                    "ours FIFO-only": run_ours(config, fifo_only, keys, costs, sizes),
                    "ours adaptive": run_ours(config, None, keys, costs, sizes),
                }
                for name, (speed, ratio) in measured.items():
                    best[capacity, name] = max(best.get((capacity, name), 0.0), speed)
                    miss[capacity, name] = ratio
            print(f"round {round_ + 1} of {args.rounds} done", file=sys.stderr, flush=True)

    rows = [
        {"capacity": c, "runner": name, "mqps": best[c, name], "miss_ratio": miss[c, name]}
        for c in capacities
        for name in RUNNERS
    ]
    document = {"requests": len(keys), "rounds": args.rounds, "trace": trace_path.name, "rows": rows}
    for row in rows:
        print(
            f"{row['capacity']:>9,}  {row['runner']:16s} {row['mqps']:6.2f} M requests/s  miss {row['miss_ratio']:.4f}"
        )
    if args.json:
        Path(args.json).write_text(json.dumps(document, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
