"""Runs every benchmark, prints one table per group and rewrites BENCHMARKS.md.

    python benchmarks/run_all.py --build build/bench [--repetitions 3] [--quick]
                                 [--skip-cpp] [--skip-memory] [--skip-moves] [--skip-python]
                                 [--cachesim PATH] [--from-results DIR]

Groups: the C++ workload beside the LRU baselines, one adopted move, adopted
moves over a long workload with the request latencies around them, memory
per entry, the cache's single operations, the pieces of a request and the
measured alternatives, the Python caches, and, with --cachesim (libCacheSim's
simulator, which ./run bench builds), the trace replay beside it. Times are medians over
--repetitions runs of CPU time per operation (the machine is shared, so CPU
time is steadier than wall time); every ratio divides figures of one run.

Raw results go to DIR/results (DIR/results-quick with --quick; DIR = --build);
--from-results re-renders
the tables from such a directory without running anything.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
KI = 1024


# ------------------------------------------------------------------ targets


@dataclass(frozen=True)
class Target:
    """A goal the benchmarks check: its text (with {fields} filled in per row) and its limit."""

    text: str
    limit: float
    below: bool = True  # met when the measure is at most the limit; False: at least

    def judge(self, measured: str, value, **fields) -> tuple[str, str, str]:
        return self.text.format(limit=self.limit, **fields), measured, verdict(value, self.limit, self.below)


CONTROLLER_VS_LRU = Target("controller per request at 2^20 ≤ {limit:g} x the LRU baseline (StdLru)", 2)
CONTROLLER_VS_LRU_SMALL = Target("controller per request at 2^12 ≤ {limit:g} x the LRU baseline (StdLru)", 3)
GROWTH = Target("per-request cost at 2^22 ≤ {limit:g} x that at 2^12 (controller)", 2)
ADOPTED_MOVE_MS = Target("one adopted move at 2^20 ≤ {limit:g} ms (every block prepared: the default move)", 20)
ADOPTED_MOVE_MS_SOURCE_ONLY = Target("one adopted move at 2^20 ≤ {limit:g} ms (prepare_source_only)", 5)
# The same limits on the moves adopted over a long workload, judged on their 99th percentile of CPU time.
LONG_MOVES_MS = Target(
    "adopted moves over a long workload at {capacity}: p99 ≤ {limit:g} ms (every block prepared)", 20
)
LONG_MOVES_MS_SOURCE_ONLY = Target(
    "adopted moves over a long workload at {capacity}: p99 ≤ {limit:g} ms (prepare_source_only)", 5
)
ADOPTED_MOVE_MS_SPREAD = Target(
    "one adopted move at 2^20 ≤ {limit:g} ms (main cache's move spread: move_entries_per_request)", 5
)
LONG_MOVES_MS_SPREAD = Target(
    "adopted moves over a long workload at {capacity}: p99 ≤ {limit:g} ms (move_entries_per_request)", 5
)
# Slots a spread move hands over per request, in the benchmarks (the package's default).
SPREAD_ENTRIES = 4
MAIN_BYTES = Target("main cache alone at {capacity} ≤ {limit:g} bytes per entry", 100)
CONTROLLER_MEMORY = Target("whole controller (sample_rate 16) ≤ {limit:g} x the main cache's memory", 1.6)
REPLAY_FIFO_VS_CACHESIM = Target(
    "FIFO-only replay ≥ {limit:g} x libCacheSim's cachesim FIFO, each capacity", 1, below=False
)
REPLAY_ADAPTIVE_VS_CACHESIM = Target(
    "adaptive replay ≥ {limit:g} x libCacheSim's cachesim LRU, each capacity", 0.8, below=False
)
PYTHON_VS_CACHETOOLS = Target("Python {cache}: {ops} each ≥ {limit:g} x faster than cachetools", 3, below=False)
PYTHON_VS_LRU_DICT = Target("Python {cache}: {ops} each within {limit:g} x of lru-dict", 2)


# ------------------------------------------------------------------ running


def run(command: list[str], **kwargs) -> subprocess.CompletedProcess:
    print("$ " + " ".join(command), file=sys.stderr, flush=True)
    return subprocess.run(command, check=True, **kwargs)


def run_cpp(build: Path, out: Path, repetitions: int, quick: bool) -> None:
    exe = build / "benchmarks" / "tessarin_bench"
    command = [
        str(exe),
        f"--benchmark_out={out}",
        "--benchmark_out_format=json",
        f"--benchmark_repetitions={repetitions}",
        "--benchmark_report_aggregates_only=true",
    ]
    if quick:
        command.append(
            "--benchmark_filter=Workload/.*/(4096|65536|1048576)(/iterations:[0-9]+)?$|CacheOps/.*/(1024|65536)$|Parts|Alt/(Key|Sketch)"
        )
    run(command, stdout=subprocess.DEVNULL)


MEMORY_RUNS = [("main", 22), ("controller", 22), ("lru", 22), ("flatlru", 22), ("controller", 20)]
QUICK_MEMORY_RUNS = [("main", 18), ("controller", 18), ("lru", 18), ("flatlru", 18)]


def run_memory(build: Path, out: Path, quick: bool) -> None:
    exe = build / "benchmarks" / "tessarin_memory"
    rows = []
    for kind, log2 in QUICK_MEMORY_RUNS if quick else MEMORY_RUNS:
        result = run([str(exe), kind, str(log2), "16"], capture_output=True, text=True)
        rows.append(json.loads(result.stdout))
    out.write_text(json.dumps(rows, indent=1))


# (log2 capacity, decision windows) per run of tessarin_moves, each run with
# every block prepared for a move, with prepare_source_only, and with the main
# cache's moves spread over requests as well.
MOVES_RUNS = [(16, 200), (20, 24), (22, 8)]
QUICK_MOVES_RUNS = [(16, 50), (18, 16)]


def run_moves(build: Path, out: Path, quick: bool) -> None:
    exe = build / "benchmarks" / "tessarin_moves"
    rows = []
    for log2, windows in QUICK_MOVES_RUNS if quick else MOVES_RUNS:
        for source_only, spread in (("0", "0"), ("1", "0"), ("1", str(SPREAD_ENTRIES))):
            result = run([str(exe), str(log2), str(windows), source_only, spread], capture_output=True, text=True)
            rows.append(json.loads(result.stdout))
    out.write_text(json.dumps(rows, indent=1))


def run_cachesim(cachesim: Path, out: Path, quick: bool) -> None:
    command = [sys.executable, str(ROOT / "benchmarks" / "cachesim_compare.py"), "--cachesim", str(cachesim)]
    command += ["--json", str(out), "--rounds", "3" if quick else "5"]
    run(command)


def run_python(out: Path, out_str: Path, quick: bool) -> None:
    bench = [sys.executable, str(ROOT / "benchmarks" / "python_bench.py"), "--memory-without-objects"]
    if quick:
        bench += ["--rounds", "3", "--ops", "30000"]
    run(bench + ["--json", str(out), "--memory"])
    run(bench + ["--json", str(out_str), "--keys", "str"])
    if shutil.which("valgrind") is None:
        print("valgrind is not installed: no instruction counts", file=sys.stderr)
        return
    counter = [sys.executable, str(ROOT / "benchmarks" / "python_instructions.py")]
    if quick:
        counter += ["--ops", "10000"]
    for keys in ("int", "str"):
        run(counter + ["--keys", keys, "--json", str(out.parent / f"python-instructions-{keys}.json")])


# ------------------------------------------------------------------ reading


def load_cpp(path: Path) -> dict[str, dict]:
    """run_name -> {"cpu": median cpu time in ns (or ms for ms benchmarks), "unit", counters...}."""
    data = json.loads(path.read_text())
    out: dict[str, dict] = {}
    for b in data["benchmarks"]:
        # A benchmark with a fixed iteration count carries it in its name.
        b["run_name"] = re.sub(r"/iterations:\d+", "", b["run_name"])
        if b.get("error_occurred"):
            out[b["run_name"]] = {"error": b.get("error_message", "error")}
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            if b.get("aggregate_name") == "cv":
                out.setdefault(b["run_name"], {})["cv"] = b["cpu_time"]
            continue
        entry = out.setdefault(b["run_name"], {})
        entry.update(
            {
                k: v
                for k, v in b.items()
                if isinstance(v, (int, float))
                and k not in ("family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads")
            }
        )
        entry["unit"] = b.get("time_unit", "ns")
    return out


def cpu(results: dict, name: str) -> float | None:
    r = results.get(name)
    return None if r is None or "cpu_time" not in r else r["cpu_time"]


# ------------------------------------------------------------------ rendering


def fmt(value, digits: int = 1, suffix: str = "") -> str:
    if value is None:
        return "—"
    if isinstance(value, str):
        return value
    return f"{value:,.{digits}f}{suffix}"


def ratio(a, b) -> float | None:
    return None if a is None or b is None or b == 0 else a / b


def table(headers: list[str], rows: list[list]) -> list[str]:
    lines = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" for _ in headers) + "|"]
    for row in rows:
        lines.append("| " + " | ".join(str(c) for c in row) + " |")
    return lines


def verdict(value, limit, below: bool = True) -> str:
    if value is None:
        return "not measured"
    ok = value <= limit if below else value >= limit
    return "**met**" if ok else "**not met**"


def machine() -> dict:
    cpu_model = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu_model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = ""
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal"):
                mem = f"{int(line.split()[1]) / 1024 / 1024:.0f} GiB"
    except OSError:
        pass
    thp = ""
    try:
        thp = Path("/sys/kernel/mm/transparent_hugepage/enabled").read_text().strip()
    except OSError:
        pass
    return {
        "cpu": cpu_model,
        "cores": os.cpu_count(),
        "memory": mem,
        "kernel": platform.release(),
        "thp": thp,
        "python": platform.python_version(),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
    }


CAPS = [4096, 65536, 1048576, 4194304]


def cpp_sections(r: dict, memory: list[dict] | None, moves_runs: list[dict] | None, targets: list) -> list[str]:
    out: list[str] = []

    # --- workload
    out += [
        "## C++: the mixed workload (ns per request)",
        "",
        'Zipf(0.99) over 10 x capacity keys, each request "lookup if present, else insert" '
        "(a miss inserts and takes the evicted entry with popitem); chain FIFO 2 / ALRU 8 / cost-aware LFU 6 "
        "of 16 quanta, sample_rate 16, decision window 4 x capacity. Each cache is warmed until full and for "
        "one decision window more; each repetition of the controller warms its own and times the 2^21 requests "
        "that follow, the other caches share one warmed cache. `StdLru` is the plain LRU baseline "
        "(std::unordered_map + std::list), `FlatLru` a tuned one (absl::flat_hash_map + intrusive list "
        "in one array). Miss cost is size x cost of the misses per request, what the controller minimises.",
        "",
    ]
    rows = []
    for c in CAPS:
        ctrl, main_, std_, flat = (
            cpu(r, f"Workload/{k}/{c}") for k in ("Controller", "MainCache", "StdLru", "FlatLru")
        )
        if ctrl is None and main_ is None:
            continue
        hr = lambda k: r.get(f"Workload/{k}/{c}", {}).get("hit_ratio")
        mc = lambda k: r.get(f"Workload/{k}/{c}", {}).get("miss_cost")
        rows.append(
            [
                f"2^{c.bit_length() - 1}",
                fmt(ctrl),
                fmt(main_),
                fmt(std_),
                fmt(flat),
                fmt(ratio(ctrl, std_), 2),
                fmt(ratio(ctrl, flat), 2),
                fmt(ratio(main_, std_), 2),
                f"{fmt(hr('Controller'), 3)} / {fmt(hr('MainCache'), 3)} / {fmt(hr('StdLru'), 3)}",
                f"{fmt(mc('Controller'), 0)} / {fmt(mc('MainCache'), 0)} / {fmt(mc('StdLru'), 0)}",
            ]
        )
    out += table(
        [
            "capacity",
            "controller",
            "main cache",
            "StdLru",
            "FlatLru",
            "controller ÷ StdLru",
            "controller ÷ FlatLru",
            "main ÷ StdLru",
            "hit ratio ctrl / main / LRU",
            "miss cost ctrl / main / LRU",
        ],
        rows,
    ) + [""]
    c20 = ratio(cpu(r, "Workload/Controller/1048576"), cpu(r, "Workload/StdLru/1048576"))
    c20f = ratio(cpu(r, "Workload/Controller/1048576"), cpu(r, "Workload/FlatLru/1048576"))
    growth = ratio(cpu(r, "Workload/Controller/4194304"), cpu(r, "Workload/Controller/4096"))
    growth_main = ratio(cpu(r, "Workload/MainCache/4194304"), cpu(r, "Workload/MainCache/4096"))
    growth_lru = ratio(cpu(r, "Workload/StdLru/4194304"), cpu(r, "Workload/StdLru/4096"))
    growth_flat = ratio(cpu(r, "Workload/FlatLru/4194304"), cpu(r, "Workload/FlatLru/4096"))
    c12 = ratio(cpu(r, "Workload/Controller/4096"), cpu(r, "Workload/StdLru/4096"))
    targets.append(CONTROLLER_VS_LRU.judge(f"{fmt(c20, 2)} x StdLru ({fmt(c20f, 2)} x FlatLru)", c20))
    targets.append(CONTROLLER_VS_LRU_SMALL.judge(f"{fmt(c12, 2)} x StdLru", c12))
    targets.append(
        GROWTH.judge(
            f"{fmt(growth, 2)} x (main cache {fmt(growth_main, 2)} x; the LRU baselines themselves "
            f"{fmt(growth_lru, 2)} x and {fmt(growth_flat, 2)} x)",
            growth,
        )
    )

    # --- adopted move
    blocks = ("FIFO", "ALRU", "LFU")  # the benchmark chain, in order
    moves = [(f, t) for f in range(len(blocks)) for t in range(len(blocks)) if f != t]
    base = "AdoptedMove/{}/1048576/from:{}/to:{}"
    rows = []
    totals = {"": [], "SourceOnly/": [], "Spread/": []}
    preparations = (
        ("", "every block (the default move)"),
        ("SourceOnly/", "prepare_source_only"),
        ("Spread/", f"prepare_source_only, main cache's move spread ({SPREAD_ENTRIES} slots per request)"),
    )
    for prefix, preparation in preparations:
        for f, t_ in moves:
            t = cpu(r, base.format(prefix + "Total", f, t_))
            if t is None:
                continue
            totals[prefix].append(t)
            rows.append(
                [
                    f"{blocks[f]}→{blocks[t_]}",
                    preparation,
                    fmt(t),
                    fmt(cpu(r, base.format(prefix + "MainMoveQuantum", f, t_))),
                    fmt(cpu(r, base.format(prefix + "ShadowMoveAndGhostRebuild", f, t_))),
                ]
            )
    if rows:
        out += [
            "## C++: one adopted move at 2^20 (ms)",
            "",
            "The main cache's move_quantum, the shadow's, and the rebuild of the six ghosts "
            "(prepare_for_copy of the shadow, then per ghost a copy assignment and its own move), "
            "each on fresh copies of a warmed controller (CPU time, page faults included). The request that "
            "adopts the move waits for both moves and the shadow's prepare_for_copy (the first column); the "
            "controller then rebuilds one ghost per later request (sampled accesses meanwhile wait for the "
            "last rebuild), so the last column is spread over six requests. By default, a "
            "move first prepares every block (best quantum last); with the optional `prepare_source_only` "
            "it orders only the source block, its lowest quantum first. With the optional "
            "`move_entries_per_request` as well, the main cache's move_quantum only changes the split: "
            "the capacity follows over the next requests, a few slots each, every slot taking along the "
            "entry the source block's own eviction rule picks; the hand-over's whole work, done at once, "
            "is the last table.",
            "",
        ]
        out += table(
            [
                "move",
                "preparation",
                "adopting request",
                "main cache move_quantum",
                "shadow move + the six ghost rebuilds",
            ],
            rows,
        ) + [""]
        parts = [
            ("main cache prepare_for_copy", "AdoptedMove/Parts/MainPrepareForCopy/1048576"),
            ("shadow prepare_for_copy", "AdoptedMove/Parts/ShadowPrepareForCopy/1048576"),
            ("one ghost copy assignment", "AdoptedMove/Parts/GhostCopyAssign/1048576"),
        ]
        out += table(["part", "ms"], [[p, fmt(cpu(r, n), 2)] for p, n in parts]) + [""]
        slots = (1 << 20) // 16  # one quantum of the benchmark chain
        handover = []
        for f, t_ in moves:
            ms = cpu(r, base.format("Spread/Handover", f, t_))
            if ms is not None:
                handover.append([f"{blocks[f]}→{blocks[t_]}", fmt(ms, 2), fmt(ms * 1e6 / slots, 0)])
        if handover:
            out += table(["spread move", "whole hand-over (ms)", f"per slot (ns; {slots:,} slots)"], handover) + [""]
    observed = next((m for m in (memory or []) if m["kind"] == "controller" and m["capacity"] == 1 << 20), None)
    if observed:
        text = (
            f"Observed in the workload at 2^20 ({observed['requests']:,} requests): {observed['decisions']} decisions, "
            f"{observed['adopted']} adopted"
        )
        if observed["adopted"]:
            text += (
                f"; the insert that adopted took {fmt(observed['adopting_insert_ms_median'], 1)} ms (median; "
                f"max {fmt(observed['adopting_insert_ms_max'], 1)} ms)"
            )
        text += f"; an insert that decided without adopting took {fmt(observed['deciding_insert_ms_median'], 3)} ms."
        out += [text, ""]
    for prefix, target in (
        ("", ADOPTED_MOVE_MS),
        ("SourceOnly/", ADOPTED_MOVE_MS_SOURCE_ONLY),
        ("Spread/", ADOPTED_MOVE_MS_SPREAD),
    ):
        if totals[prefix]:
            worst = max(totals[prefix])
            targets.append(
                target.judge(
                    f"{fmt(min(totals[prefix]), 1)}–{fmt(worst, 1)} ms (the adopting request, worst of the six moves)",
                    worst,
                )
            )

    if moves_runs:
        out += [
            "## C++: adopted moves over a long workload",
            "",
            "benchmarks/moves.cpp: the workload's chain (sample_rate 16) with a decision window of 1 x capacity, "
            "serving a stream that changes character every two windows (Zipf(0.99) over 10 x capacity keys, "
            "then a scan of one-off cheap keys through a hot set of capacity / 2 costly keys), so that moves "
            "keep being adopted. After the cache is full every request is timed on its own (wall clock, so "
            "other work on the shared machine shows up in the tails); move times are those of the inserts "
            "that adopted a move. Targets: ≤ 20 ms per move with every block prepared (the default move), ≤ 5 ms "
            "with `prepare_source_only` and with the main cache's moves spread over requests "
            f"(`move_entries_per_request` {SPREAD_ENTRIES}); each row is judged on its p99 of CPU time. "
            "For spread moves, the last columns give the latency of the requests that handed capacity over.",
            "",
        ]
        rows = []
        for m in moves_runs:
            capacity = f"2^{m['capacity'].bit_length() - 1}"
            spread = m.get("move_entries_per_request", 0)
            if spread:
                target, preparation = LONG_MOVES_MS_SPREAD, f"spread, {spread} slots per request"
            elif m["source_only"]:
                target, preparation = LONG_MOVES_MS_SOURCE_ONLY, "prepare_source_only"
            else:
                target, preparation = LONG_MOVES_MS, "every block"
            p99 = m["move_cpu_ms_p99"] if m["adopted"] else None
            judged = target.judge(f"{fmt(p99, 2)} ms CPU ({fmt(m['move_ms_p99'], 2)} ms wall)", p99, capacity=capacity)
            if m["capacity"] == 1 << 20:
                targets.append(judged)
            rows.append(
                [
                    capacity,
                    preparation,
                    f"{m['requests']:,}",
                    f"{m['adopted']} / {m['decisions']}",
                    f"{fmt(m['move_cpu_ms_p50'], 2)} / {fmt(m['move_ms_p50'], 2)}",
                    f"{fmt(m['move_cpu_ms_p99'], 2)} / {fmt(m['move_ms_p99'], 2)}",
                    f"{fmt(m['move_cpu_ms_max'], 2)} / {fmt(m['move_ms_max'], 2)}",
                    fmt(m["request_ns_p50"], 0),
                    fmt(m["request_ns_p99"], 0),
                    fmt(m["request_ns_p999"], 0),
                    fmt(m["request_ns_max"] / 1e6, 2),
                    f"{fmt(m['moving_ns_p99'], 0)} / {fmt(m['moving_ns_max'] / 1e6, 2)}" if spread else "—",
                    f"≤ {target.limit:g} ms: {judged[2]}",
                ]
            )
        out += table(
            [
                "capacity",
                "preparation",
                "requests",
                "adopted / decisions",
                "move p50 (ms, CPU / wall)",
                "move p99 (ms, CPU / wall)",
                "move max (ms, CPU / wall)",
                "request p50 (ns)",
                "request p99 (ns)",
                "request p99.9 (ns)",
                "request max (ms)",
                "handing over: p99 (ns) / max (ms)",
                "move p99 (CPU) against its target",
            ],
            rows,
        ) + [""]

    # --- memory
    if memory:
        out += [
            "## C++: resident memory per configured entry",
            "",
            "VmRSS growth from before the cache is built to steady state (full, then 10 x capacity further "
            "requests, evicted entries taken), divided by the capacity; peak is VmHWM of the whole process.",
            "",
        ]
        rows = []
        by = {(m["kind"], m["capacity"]): m for m in memory}
        for m in memory:
            rows.append(
                [
                    m["kind"],
                    f"2^{m['capacity'].bit_length() - 1}",
                    fmt(m["bytes_per_entry"]),
                    fmt(m["built_bytes_per_entry"]),
                    fmt(m["rss_peak"] / m["capacity"]),
                ]
            )
        out += table(
            ["cache", "capacity", "bytes / entry (steady)", "bytes / entry (just built)", "peak bytes / entry"], rows
        ) + [""]
        cap = max((m["capacity"] for m in memory if m["kind"] == "main"), default=None)
        main_m = by.get(("main", cap))
        ctrl_m = by.get(("controller", cap))
        if main_m:
            targets.append(
                MAIN_BYTES.judge(
                    f"{fmt(main_m['bytes_per_entry'])} bytes",
                    main_m["bytes_per_entry"],
                    capacity=f"2^{cap.bit_length() - 1}",
                )
            )
        if main_m and ctrl_m:
            q = ratio(ctrl_m["bytes_per_entry"], main_m["bytes_per_entry"])
            targets.append(CONTROLLER_MEMORY.judge(f"{fmt(q, 2)} x ({fmt(ctrl_m['bytes_per_entry'])} bytes)", q))

    # --- single operations
    rows = []
    for op in ("Insert", "Get"):
        for chain, label in (("FifoAlruLfu", "FIFO+ALRU+LFU"), ("Fifo", "FIFO")):
            vals = [cpu(r, f"CacheOps/{op}/{chain}/{c}") for c in (1024, 65536, 1048576)]
            if all(v is None for v in vals):
                continue
            rows.append([f"{op.lower()}_item", label] + [fmt(v) for v in vals] + [fmt(ratio(vals[2], vals[0]), 2)])
    if rows:
        out += [
            "## C++: single cache operations (ns)",
            "",
            "`insert_item` of an absent key on a full cache (the entry cascades, one leaves), `get_item` of a "
            "present key; Zipf keys continuing the warm-up stream.",
            "",
        ]
        out += table(["operation", "chain", "2^10", "2^16", "2^20", "2^20 ÷ 2^10"], rows) + [""]

    # --- parts and alternatives
    rows = []
    for name, label in (
        ("Parts/SystemClockNow", "system_clock::now()"),
        ("Parts/SketchAdd", "sketch add (library)"),
        ("Parts/SketchEstimate", "sketch estimate (library)"),
        ("Parts/SamplingHash", "XXH3 sampling hash"),
        ("Alt/SketchAdd/modulo", "sketch add, hash % width (local copy)"),
        ("Alt/SketchAdd/fastmod", "sketch add, fastmod (local copy)"),
        ("Alt/KeyIndexFind/absl/4096", "key index find, absl, 2^12"),
        ("Alt/KeyIndexFind/linear_probe/4096", "key index find, linear probing, 2^12"),
        ("Alt/KeyIndexFind/absl/1048576", "key index find, absl, 2^20"),
        ("Alt/KeyIndexFind/linear_probe/1048576", "key index find, linear probing, 2^20"),
        ("Alt/KeyIndexFind/absl/4194304", "key index find, absl, 2^22"),
        ("Alt/KeyIndexFind/linear_probe/4194304", "key index find, linear probing, 2^22"),
        ("Alt/Reindex/917504/plain", "rewrite 917,504 index elements (ms)"),
        ("Alt/Reindex/917504/prefetch", "… with prefetch 16 ahead (ms)"),
        ("Alt/AlruSelection/524288/nth_element", "ALRU selection alone, 524,288 entries (ms)"),
        ("Alt/LfuSelection/393216/scoring_comparator", "LFU selection, scoring comparator (ms)"),
        ("Alt/LfuSelection/393216/scores_once", "LFU selection, scores computed once (ms)"),
    ):
        v = cpu(r, name)
        if v is not None:
            rows.append([label, fmt(v, 2)])
    if rows:
        out += [
            "## C++: pieces of a request and measured alternatives",
            "",
            "ns unless marked; the alternatives are written in the benchmark, beside a copy of what the cache "
            "does, on the same data (see benchmarks/alternatives_bench.cpp).",
            "",
        ]
        out += table(["piece", "time"], rows) + [""]
    return out


PY_ORDER = ["hit", "miss", "contains", "replay"]


def python_sections(p: dict, targets: list) -> list[str]:
    rows = p["rows"]
    by = {row["name"]: row for row in rows}
    out = [
        "## Python: operations at maxsize 2^16 (ns per operation)",
        "",
        f"Best of {p['rounds']} rounds of {p['ops']:,} calls, time.perf_counter_ns around a plain loop "
        "(the loop's own cost included, as `dict` shows). hit `c[k]`; miss `c[k] = v` of a new key on a full "
        "cache; contains `k in c` over the Zipf stream; replay: the Zipf stream, `try: c[k]` / "
        "`except KeyError: c[k] = v` (functools.lru_cache: a call of the cached function; theine: get, then "
        "set); absent `try: c[k]` / `except KeyError: pass` for keys never inserted (theine: get); "
        "len `len(c)`, the floor of one call into the cache. Memory: VmRSS growth per entry in a fresh "
        "interpreter, keys and values created by the loop.",
        f"Engine measured: {p.get('engine', '?')}.",
        "",
    ]
    table_rows = []
    for row in rows:
        mem = row.get("bytes_per_entry")
        if row.get("bytes_per_entry_popitem") is not None:
            mem_text = f"{fmt(mem, 0)} ({fmt(row['bytes_per_entry_popitem'], 0)} with popitem)"
        else:
            mem_text = fmt(mem, 0)
        table_rows.append([row["name"]] + [fmt(row.get(op)) for op in PY_ORDER + ["absent", "len"]] + [mem_text])
    out += table(["cache"] + PY_ORDER + ["absent (KeyError)", "len (call floor)", "bytes / entry"], table_rows) + [""]

    ct, ld = by.get("cachetools.LRUCache"), by.get("lru-dict LRU")
    for name in ("adaptive_tessarin_cache.AdaptiveCache", "AdaptiveTessarinCacheImpl (engine)"):
        ours = by.get(name)
        if not ours or not ct or not ld:
            continue
        out += [f"**{name}** against the targets:", ""]
        ratios = []
        speedups, vs_lrus = [], []
        for op in PY_ORDER:
            speedup = ratio(ct.get(op), ours.get(op))
            vs_lru = ratio(ours.get(op), ld.get(op))
            speedups.append(speedup)
            vs_lrus.append(vs_lru)
            ratios.append([op, fmt(speedup, 2), fmt(vs_lru, 2)])
        ops = "/".join(PY_ORDER)
        short = name.split(" ")[0]
        targets.append(
            PYTHON_VS_CACHETOOLS.judge(
                " / ".join(fmt(x, 2) for x in speedups) + " x",
                min((x for x in speedups if x is not None), default=None),
                cache=short,
                ops=ops,
            )
        )
        targets.append(
            PYTHON_VS_LRU_DICT.judge(
                " / ".join(fmt(x, 2) for x in vs_lrus) + " x",
                max((x for x in vs_lrus if x is not None), default=None),
                cache=short,
                ops=ops,
            )
        )
        out += table(
            [
                "operation",
                f"cachetools ÷ ours (≥ {PYTHON_VS_CACHETOOLS.limit:g})",
                f"ours ÷ lru-dict (≤ {PYTHON_VS_LRU_DICT.limit:g})",
            ],
            ratios,
        ) + [""]
    return out


NATIVE_COLUMNS = ["hit", "get", "miss", "contains", "replay"]


def native_sections(runs: list[dict], targets: list) -> list[str]:
    """AdaptiveCache beside cachebox, lru-dict and cachetools, int and str keys, with python_bench's verdicts."""
    out = [
        "## Python: AdaptiveCache beside the Python caches, int and str keys (ns per operation)",
        "",
        "AdaptiveCache as a new user builds it (`AdaptiveCache(capacity=2**16)`, the package's defaults); all peers "
        "in one run per key type, at maxsize 2^16, best of the rounds below. Bytes per entry: VmRSS growth with "
        "every key and value object made before the cache, so the cache's own structure alone. "
        "`python benchmarks/python_bench.py --memory-without-objects --keys int|str`.",
        "",
    ]
    verdict_rows = []
    for p in runs:
        keys = p.get("keys", "int")
        out += [f"**{keys} keys** ({p['rounds']} rounds of {p['ops']:,} calls, {p.get('clock', 'wall')} clock)", ""]
        rows = [
            [row["name"]]
            + [fmt(row.get(op), 0) for op in NATIVE_COLUMNS]
            + [fmt(row.get("bytes_per_entry_without_objects"), 0)]
            for row in p["rows"]
            if row["name"] != "functools.lru_cache"
        ]
        headers = ["cache", "hit `c[k]`", "`c.get(k)`", "miss on a full cache", "contains", "replay", "bytes / entry"]
        out += table(headers, rows) + [""]
        for target, limit, measured, verdict in p.get("verdicts", []):
            verdict_rows.append([f"{target}: {limit}", measured, verdict])
    targets.extend(tuple(row) for row in verdict_rows)
    if verdict_rows:
        out += table(["target", "measured", ""], verdict_rows) + [""]
    return out


def instruction_sections(runs: list[dict]) -> list[str]:
    """Per-operation instructions and simulated misses under cachegrind (python_instructions.py)."""
    by = {(run["keys"], row["name"], row["op"]): row for run in runs for row in run["rows"]}
    names = list(dict.fromkeys(row["name"] for run in runs for row in run["rows"]))
    out = [
        "## Python: instructions and simulated cache misses per operation (cachegrind)",
        "",
        "The same figures on every run of the same build, whatever else the machine does: the instructions an "
        "operation executes and its data accesses that miss a simulated 1 MiB last-level cache (LL; about one "
        "core's L2 here), "
        f"at maxsize 2^16, {runs[0]['ops']:,} operations after a warm-up, the warm-up and the making of the keys "
        "subtracted. hit: `c[k]` of held keys in a shuffled order (keys made anew: equal to the stored ones, "
        "not the same objects); miss: `c[k] = None` of new keys on a full cache. `python benchmarks/python_instructions.py --keys int|str`.",
        "",
    ]
    rows = []
    for name in names:
        row = [name]
        for keys in ("int", "str"):
            for op in ("hit", "miss"):
                r = by.get((keys, name, op))
                row.append("—" if r is None else f"{r['instructions']:,.0f} / {r['LL misses']:.1f}")
        rows.append(row)
    headers = ["cache (instructions / LL misses)", "int hit", "int miss", "str hit", "str miss"]
    return out + table(headers, rows) + [""]


def cachesim_sections(c: dict, targets: list) -> list[str]:
    by = {(row["capacity"], row["runner"]): row for row in c["rows"]}
    capacities = sorted({row["capacity"] for row in c["rows"]})
    out = [
        "## Trace replay beside libCacheSim's simulator (million requests per second)",
        "",
        f"One oracleGeneral file of {c['requests']:,} requests (the replay tool's built-in workload, "
        "recency, skewed and scan phases in equal thirds), every entry counting 1 toward capacity. "
        "`cachesim TRACE oracleGeneral fifo|lru C --ignore-obj-size 1 --num-thread 1` (libCacheSim 0.3.5, "
        "its own throughput figure: its loop reading the file) against our native replay over the same "
        "requests in memory (`_native.Replayer.feed`, wall time): FIFO-only is the replay tool's chain with "
        "every quantum in the FIFO block, a fixed split; adaptive is the replay tool's defaults. Interleaved "
        f"runs, best of {c['rounds']}.",
        "",
    ]
    rows, fifo_ratios, lru_ratios = [], [], []
    for cap in capacities:
        cs_fifo, cs_lru = by[cap, "cachesim FIFO"], by[cap, "cachesim LRU"]
        fifo, adaptive = by[cap, "ours FIFO-only"], by[cap, "ours adaptive"]
        fifo_ratio, lru_ratio = ratio(fifo["mqps"], cs_fifo["mqps"]), ratio(adaptive["mqps"], cs_lru["mqps"])
        fifo_ratios.append(fifo_ratio)
        lru_ratios.append(lru_ratio)
        rows.append(
            [
                f"{cap:,}",
                fmt(cs_fifo["mqps"], 2),
                fmt(fifo["mqps"], 2),
                fmt(fifo_ratio, 2),
                fmt(cs_lru["mqps"], 2),
                fmt(adaptive["mqps"], 2),
                fmt(lru_ratio, 2),
                " / ".join(f"{by[cap, name]['miss_ratio']:.3f}" for name in ("cachesim FIFO", "ours FIFO-only")),
                " / ".join(f"{by[cap, name]['miss_ratio']:.3f}" for name in ("cachesim LRU", "ours adaptive")),
            ]
        )
    out += table(
        [
            "capacity",
            "cachesim FIFO",
            "ours FIFO-only",
            "ours ÷ cachesim",
            "cachesim LRU",
            "ours adaptive",
            "ours ÷ cachesim",
            "miss ratio FIFO: cachesim / ours",
            "miss ratio: LRU / adaptive",
        ],
        rows,
    ) + [""]
    for target, ratios in ((REPLAY_FIFO_VS_CACHESIM, fifo_ratios), (REPLAY_ADAPTIVE_VS_CACHESIM, lru_ratios)):
        measured = " / ".join(fmt(x, 2) for x in ratios) + " x (" + " / ".join(f"{cap:,}" for cap in capacities) + ")"
        targets.append(target.judge(measured, min((x for x in ratios if x is not None), default=None)))
    return out


def render(results: Path) -> str:
    targets: list = []
    sections: list[str] = []
    meta_path = results / "machine.json"
    meta = json.loads(meta_path.read_text()) if meta_path.exists() else machine()
    cpp_path, mem_path, py_path = results / "cpp.json", results / "memory.json", results / "python.json"
    memory = json.loads(mem_path.read_text()) if mem_path.exists() else None
    moves_path = results / "moves.json"
    moves_runs = json.loads(moves_path.read_text()) if moves_path.exists() else None
    if cpp_path.exists():
        sections += cpp_sections(load_cpp(cpp_path), memory, moves_runs, targets)
    if py_path.exists():
        sections += python_sections(json.loads(py_path.read_text()), targets)
    native_runs = [json.loads(path.read_text()) for path in (py_path, results / "python-str.json") if path.exists()]
    if native_runs:
        sections += native_sections(native_runs, targets)
    counted = [results / f"python-instructions-{keys}.json" for keys in ("int", "str")]
    if all(path.exists() for path in counted):
        sections += instruction_sections([json.loads(path.read_text()) for path in counted])
    cachesim_path = results / "cachesim.json"
    if cachesim_path.exists():
        sections += cachesim_sections(json.loads(cachesim_path.read_text()), targets)
    head = [
        "# Benchmarks",
        "",
        "Regenerated by `./run bench` (benchmarks/run_all.py); do not edit by hand.",
        "",
        f"- Machine: {meta['cpu']}, {meta['cores']} cores, {meta['memory']}, Linux {meta['kernel']}, "
        f"transparent huge pages `{meta['thp']}`",
        f"- Date: {meta['date']}; Python {meta['python']}",
        f"- Runs: {meta.get('repetitions', '?')} repetitions per C++ benchmark, medians of CPU time"
        + (" (quick mode: smaller capacities)" if meta.get("quick") else ""),
        "- The machine is a shared 2-core VM: absolute times are noisy, ratios within one run are what the "
        "targets are about.",
        "",
    ]
    if targets:
        sections += (
            [
                HISTORY_HEADING,
                "",
                "Targets of earlier rounds, judged on this run: kept as the record of what was tried; the "
                "project holds itself to the ones in the first table.",
                "",
            ]
            + table(["target", "measured", ""], [list(t) for t in targets])
            + [""]
        )
    tail = [
        "## Reproducing and profiling",
        "",
        "```sh",
        "./run bench                                   # everything above (about 20 minutes)",
        "./run bench --quick                           # smaller capacities, fewer rounds",
        "python benchmarks/run_all.py --build build/bench --skip-python   # C++ only, build already made",
        "build/bench/benchmarks/tessarin_bench --benchmark_filter='Workload/.*/1048576' --benchmark_repetitions=5",
        "build/bench/benchmarks/tessarin_memory controller 22 16",
        "python benchmarks/cachesim_compare.py --cachesim build/libcachesim/build/bin/cachesim  # replay vs cachesim",
        "python benchmarks/python_instructions.py --keys int   # instructions per Python operation (valgrind)",
        "",
        "# where the time goes (frame pointers for whole stacks)",
        "cmake -S . -B build/bench-prof -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \\",
        "  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O3 -DNDEBUG -g -fno-omit-frame-pointer' -DTESSARIN_TESTS=OFF",
        "cmake --build build/bench-prof -j2",
        "perf record -F 2000 -g -o perf.data build/bench-prof/benchmarks/tessarin_bench \\",
        "  --benchmark_filter='Workload/Controller/1048576' --benchmark_repetitions=5",
        "python benchmarks/perf_breakdown.py perf.data            # by path and by kind of work",
        "perf record -F 2000 -g -o move.data build/bench-prof/benchmarks/tessarin_bench \\",
        "  --benchmark_filter='AdoptedMove/Total/1048576/from:1/to:2$' --benchmark_min_time=5",
        "python benchmarks/perf_breakdown.py move.data --move",
        "",
        "# Python paths: an unstripped engine first on the path, one operation in a loop",
        "PYTHONPATH=<unstripped build>/python perf record -F 2000 -o py.data \\",
        "  python benchmarks/python_bench.py --only engine --profile-loop hit --seconds 8",
        "perf report -i py.data --no-children --sort dso,symbol",
        "```",
        "",
    ]
    return "\n".join(head + sections + tail) + "\n"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/bench", help="CMake build directory with the benchmarks built")
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument(
        "--quick", action="store_true", help="smaller capacities and fewer rounds (minutes, not a quarter hour)"
    )
    ap.add_argument("--skip-cpp", action="store_true")
    ap.add_argument("--skip-memory", action="store_true")
    ap.add_argument("--skip-python", action="store_true")
    ap.add_argument("--skip-moves", action="store_true")
    ap.add_argument("--cachesim", help="libCacheSim's cachesim executable: replay beside it (else no such rows)")
    ap.add_argument("--from-results", help="render the tables from this results directory; run nothing")
    ap.add_argument("--no-write", action="store_true", help="print the tables, leave BENCHMARKS.md alone")
    args = ap.parse_args()

    if args.from_results:
        results = Path(args.from_results)
    else:
        build = (ROOT / args.build).resolve() if not Path(args.build).is_absolute() else Path(args.build)
        results = build / ("results-quick" if args.quick else "results")
        results.mkdir(parents=True, exist_ok=True)
        meta = machine()
        meta.update(repetitions=args.repetitions, quick=args.quick)
        (results / "machine.json").write_text(json.dumps(meta, indent=1))
        if not args.skip_cpp:
            run_cpp(build, results / "cpp.json", args.repetitions, args.quick)
        if not args.skip_memory:
            run_memory(build, results / "memory.json", args.quick)
        if not args.skip_moves:
            run_moves(build, results / "moves.json", args.quick)
        if not args.skip_python:
            run_python(results / "python.json", results / "python-str.json", args.quick)
        if args.cachesim:
            run_cachesim(Path(args.cachesim).resolve(), results / "cachesim.json", args.quick)

    text = render(results)
    print(text)
    if not args.no_write:
        target = ROOT / "BENCHMARKS.md"
        text = keep_hand_measured_sections(target.read_text() if target.exists() else "", text)
        target.write_text(text)
        print(f"wrote {ROOT / 'BENCHMARKS.md'}", file=sys.stderr)
    return 0


HELD_HEADING = "## Targets held today"
HISTORY_HEADING = "## History: targets of earlier rounds"

# Sections measured by their own commands (given in them), which this script does not run:
# carried over from the current BENCHMARKS.md, the targets held today first, the
# others before the section on reproducing.
HAND_MEASURED_SECTIONS = (
    "## Python: the mapping's instructions and memory per entry, against their targets",
    "## Replay sweeps in parallel",
    "## libCacheSim's policies in the replay tool",
    "## Python: the memoizer beside functools.lru_cache",
    "## The replay loop with the replay tool's defaults",
)


def section(text: str, heading: str) -> str:
    """The section of ``text`` under ``heading``, up to the next one; "" when there is none."""
    start = text.find(heading + "\n")
    if start < 0:
        return ""
    end = text.find("\n## ", start + len(heading))
    return text[start : len(text) if end < 0 else end + 1].rstrip() + "\n\n"


def keep_hand_measured_sections(old: str, new: str) -> str:
    kept = "".join(section(old, heading) for heading in HAND_MEASURED_SECTIONS if heading + "\n" not in new)
    anchor = new.find(HISTORY_HEADING)
    anchor = new.find("## Reproducing and profiling") if anchor < 0 else anchor
    anchor = len(new) if anchor < 0 else anchor
    new = new[:anchor] + kept + new[anchor:]
    held = section(old, HELD_HEADING)
    if not held:
        return new
    first = new.find("\n## ")  # the held targets open the document, after its header
    first = len(new) if first < 0 else first + 1
    return new[:first] + held + new[first:]


if __name__ == "__main__":
    sys.exit(main())
