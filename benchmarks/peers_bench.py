"""libCacheSim's policies in the replay tool: the native peers against
libCacheSim's own native replay, and the whole command against the Python
route it replaced.

    python benchmarks/peers_bench.py peers [--requests 2000000] [--capacity 4096] [--rounds 3]
    python benchmarks/peers_bench.py command [--requests 5000000] [--rounds 3]
    python benchmarks/peers_bench.py sweep [--traces ../shared/traces]
    python benchmarks/peers_bench.py memory

peers: for each policy of the roster (replay --peers all), our native replay
(`_native.Replayer.libcachesim(...).feed` over the requests in memory, window
costs included) against the libcachesim wheel's `process_trace`, its C loop
reading an uncompressed oracleGeneral file with every object of size 1, on
the built-in workload at one capacity; CPU time of the calling thread (both
loops run in it: the machine's other work moves wall times by 30%), best of
the rounds, interleaved.

command: `replay FILE.csv --quiet` (the default rows: the adaptive cache, its
fixed split and single-block splits, GDS, GDSF, LRU, ARC, W-TinyLFU, S3-FIFO
and Belady) on a plain key,size CSV of Zipf keys, with the native peers (best
of the rounds) and with the Python route (one round: it is the slow one),
wall clock of the whole process.

sweep: `./run eval --peers all`, that is `replay TRACES --workload --capacities
auto --peers all --summary --quiet --jobs CPUS` with lognormal and with unit
costs, wall clock and CPU time.

memory: what each peer holds (the figures --max-memory counts, runner.PEERS'
entry_bytes and fixed_mib): the growth of a fresh process's resident memory
while the peer replays six times its capacity in requests (half new keys,
half recent ones, so that its ghosts fill too), at 8,192 and at 131,072
entries; the library is loaded before the first reading.

Traces are written to a temporary folder and removed afterwards.
"""

from __future__ import annotations

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from replay_speed import write_csv  # the same Zipf(1.2) key,size trace (this folder is on the path)

ROOT = Path(__file__).resolve().parents[1]


def _peers(args: argparse.Namespace) -> None:
    import json

    import libcachesim
    from adaptive_tessarin_cache import default_config
    from adaptive_tessarin_cache.replay import runner, traces, workload

    third = args.requests // 3
    phases = (
        workload.Phase("recency", third),
        workload.Phase("skewed", third),
        workload.Phase("scan", args.requests - 2 * third),
    )
    trace, _ = workload.synthetic_workload(phases, capacity=args.capacity, seed=1)
    keys = trace.keys
    ones, unit = np.ones(len(keys), np.uint64), np.ones(len(keys))
    config = json.dumps(default_config("replay", capacity=args.capacity))
    hashpower = runner._hashpower(args.capacity)
    best: dict[tuple[str, str], float] = {}
    hits: dict[tuple[str, str], float] = {}
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "workload.oracleGeneral"
        traces.write_trace(trace, path, "oracle")
        for _ in range(args.rounds):
            for peer in runner.PEERS:
                replayer = runner._native_peer(config, peer, args.capacity)
                began = time.thread_time()
                replayer.feed(keys, unit, ones)
                seconds = time.thread_time() - began
                best[peer.label, "ours"] = min(best.get((peer.label, "ours"), np.inf), seconds)
                hits[peer.label, "ours"] = replayer.result()["hits"] / len(keys)

                reader = libcachesim.TraceReader(
                    str(path),
                    libcachesim.TraceType.ORACLE_GENERAL_TRACE,
                    libcachesim.ReaderInitParam(ignore_obj_size=True),
                )
                cache = getattr(libcachesim, peer.cls)(args.capacity, hashpower=hashpower)
                began = time.thread_time()
                miss_ratio, _ = cache.process_trace(reader)
                seconds = time.thread_time() - began
                best[peer.label, "theirs"] = min(best.get((peer.label, "theirs"), np.inf), seconds)
                hits[peer.label, "theirs"] = 1 - miss_ratio
    n = len(keys)
    print(
        f"{n:,} requests of the built-in workload at {args.capacity:,} entries; M requests/s of CPU time, "
        f"best of {args.rounds}\n"
    )
    print("| policy | process_trace (libCacheSim) | ours, native | ours ÷ libCacheSim | hit ratio: theirs / ours |")
    print("|---|---|---|---|---|")
    ratios = []
    for peer in runner.PEERS:
        theirs, ours = n / best[peer.label, "theirs"] / 1e6, n / best[peer.label, "ours"] / 1e6
        ratios.append(ours / theirs)
        print(
            f"| {peer.label} | {theirs:.2f} | {ours:.2f} | {ours / theirs:.2f} | "
            f"{hits[peer.label, 'theirs']:.4f} / {hits[peer.label, 'ours']:.4f} |"
        )
    print(f"\nlowest ratio {min(ratios):.2f}; target ≥ 0.8: {'met' if min(ratios) >= 0.8 else 'not met'}")


_PYTHON_ROUTE = (
    "import sys\n"
    "from adaptive_tessarin_cache.replay import runner\n"
    "runner.native_peers_available = lambda: False\n"
    "from adaptive_tessarin_cache.replay.cli import main\n"
    "sys.exit(main(sys.argv[1:]))\n"
)


def _timed(command: list[str]) -> tuple[float, str, float]:
    """Wall seconds of the command, what it printed, and its CPU seconds (every thread)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    began = time.perf_counter()
    out = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout
    wall = time.perf_counter() - began
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, out, (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)


def _command(args: argparse.Namespace) -> None:
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "trace.csv"
        write_csv(path, args.requests)
        replay = ["replay", str(path), "--quiet"]
        native = min(
            (_timed([sys.executable, "-m", "adaptive_tessarin_cache", *replay]) for _ in range(args.rounds)),
            key=lambda run: run[0],
        )
        python = _timed([sys.executable, "-c", _PYTHON_ROUTE, *replay])
    rate = args.requests / 1e6
    print(f"`replay trace.csv --quiet`, {args.requests:,} requests (key,size CSV), the default rows\n")
    print("| peers | wall (s) | M requests/s | CPU (s) |")
    print("|---|---|---|---|")
    print(f"| native (best of {args.rounds}) | {native[0]:.1f} | {rate / native[0]:.2f} | {native[2]:.1f} |")
    print(f"| Python route (one run) | {python[0]:.1f} | {rate / python[0]:.2f} | {python[2]:.1f} |")
    print(
        f"\nnative ÷ Python: {python[0] / native[0]:.1f} x; target ≥ 2 M requests/s: "
        f"{'met' if rate / native[0] >= 2 else 'not met'}"
    )


def _sweep(args: argparse.Namespace) -> None:
    found = sorted(Path(args.traces).glob("*.csv.gz"))
    if not found:
        raise SystemExit(f"no *.csv.gz in {args.traces}")
    total = 0.0
    summaries = []
    print(f"`./run eval --peers all` over {len(found)} traces and the built-in workload; wall clock\n")
    print("| costs | wall (s) | CPU (s) |")
    print("|---|---|---|")
    cpu_total = 0.0
    for cost in ("lognormal", "unit"):
        command = [sys.executable, "-m", "adaptive_tessarin_cache", "replay", *map(str, found)]
        seconds, out, cpu = _timed(
            command
            + ["--workload", "--capacities", "auto", "--peers", "all", "--summary", "--quiet", "--cost", cost]
            + ["--jobs", str(os.cpu_count() or 1)]
        )
        total += seconds
        cpu_total += cpu
        summaries.append(out)
        print(f"| {cost} | {seconds:.1f} | {cpu:.1f} |", flush=True)
    print(f"| both | {total:.1f} | {cpu_total:.1f} |\n\ntarget under 10 minutes: {'met' if total < 600 else 'not met'}")
    print("\n" + "\n".join(summaries))


_MEMORY = (
    "import json, os, sys\n"
    "import numpy as np\n"
    "from adaptive_tessarin_cache import default_config\n"
    "from adaptive_tessarin_cache.replay import runner\n"
    "label, cap = sys.argv[1], int(sys.argv[2])\n"
    "peer = next(p for p in runner.PEERS if p.label == label)\n"
    "n = 6 * cap\n"
    "keys = np.arange(1, n + 1, dtype=np.uint64)\n"
    "rng = np.random.default_rng(1)\n"
    "mix = np.where(rng.random(n) < 0.5, keys, keys[np.maximum(0, np.arange(n) - rng.integers(1, 2 * cap, n))])\n"
    "ones, sizes = np.ones(n), np.ones(n, np.uint64)\n"
    "text = json.dumps(default_config('replay', capacity=cap))\n"
    "runner._native_peer(text, runner.PEERS[0], cap).feed(mix[:10], ones[:10], sizes[:10])\n"
    "rss = lambda: int(open('/proc/self/statm').read().split()[1]) * os.sysconf('SC_PAGE_SIZE')\n"
    "before = rss()\n"
    "replayer = runner._native_peer(text, peer, cap)\n"
    "replayer.feed(mix, ones, sizes)\n"
    "print(rss() - before)\n"
)


def _memory(args: argparse.Namespace) -> None:
    from adaptive_tessarin_cache.replay import runner

    small, large = 8192, 131072
    print("resident bytes a peer adds, by capacity; per entry = the difference over the entries between\n")
    print("| policy | at 8,192 entries (MiB) | at 131,072 (MiB) | bytes per entry | fixed (MiB) |")
    print("|---|---|---|---|---|")
    for peer in runner.PEERS:
        at = {}
        for capacity in (small, large):
            command = [sys.executable, "-c", _MEMORY, peer.label, str(capacity)]
            at[capacity] = int(subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout)
        per_entry = (at[large] - at[small]) / (large - small)
        fixed = max(0.0, at[small] - per_entry * small)
        print(
            f"| {peer.label} | {at[small] / 2**20:.1f} | {at[large] / 2**20:.1f} | {per_entry:.0f} | "
            f"{fixed / 2**20:.1f} |",
            flush=True,
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="what", required=True)
    peers = sub.add_parser("peers")
    peers.add_argument("--requests", type=int, default=2_000_000)
    peers.add_argument("--capacity", type=int, default=4096)
    peers.add_argument("--rounds", type=int, default=3)
    command = sub.add_parser("command")
    command.add_argument("--requests", type=int, default=5_000_000)
    command.add_argument("--rounds", type=int, default=3)
    sweep = sub.add_parser("sweep")
    sweep.add_argument("--traces", default=str(ROOT.parent / "shared" / "traces"))
    sub.add_parser("memory")
    args = parser.parse_args()
    {"peers": _peers, "command": _command, "sweep": _sweep, "memory": _memory}[args.what](args)


if __name__ == "__main__":
    main()
