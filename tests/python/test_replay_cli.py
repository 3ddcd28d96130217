"""The replay command line: results, exit codes and error messages."""

import gzip
import io
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import adaptive_tessarin_cache
import numpy as np
import pytest
from adaptive_tessarin_cache.replay.cli import main

SMALL = ["--capacity", "64", "--no-compare", "--quiet"]
PHASES = ["--phases", "recency:3000,skewed:3000,scan:2000"]


def run(capsys, *argv):
    code = main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture
def small_csv(tmp_path):
    path = tmp_path / "small.csv"
    rng = np.random.default_rng(0)
    keys = rng.zipf(1.3, 3000) % 500
    path.write_text("key,size\n" + "".join(f"{k},1\n" for k in keys))
    return str(path)


def test_default_workload_table(capsys):
    code, out, err = run(capsys, "replay", *SMALL, *PHASES)
    assert code == 0 and err == ""
    assert "8,000 requests" in out and "capacity 64 entries in 16 quanta of 4" in out
    for row in ("adaptive", "fixed initial split", "FIFO only", "CostAwareLFU only"):
        assert f"\n  {row} " in out
    assert "split = quanta of FIFO / CostAwareLFU / GreedyDual / GDS / GDSF" in out
    assert "adaptive vs fixed initial split 1/12/3/0/0: miss cost" in out
    # The cost-aware reference rows follow the splits, with no moves and no split of their own.
    rows = [line.split() for line in out.splitlines() if line.startswith("  ")]
    names = [" ".join(row[:2]) if row[1] == "only" else row[0] for row in rows]
    assert names[names.index("GDSF only") + 1 :][:2] == ["GDS", "GDSF"]
    assert [row[-2:] for row in rows if row[0] in ("GDS", "GDSF") and row[1] != "only"] == [["-", "-"], ["-", "-"]]


def test_json_matches_the_table_and_counts_every_request(capsys, small_csv):
    code, out, _ = run(
        capsys,
        "replay",
        small_csv,
        *SMALL,
        "--json",
        "--cost",
        "lognormal",
        "--blocks",
        "fifo:4,alru:6,cost_aware_lfu:6",
    )
    assert code == 0
    doc = json.loads(out)
    (trace,) = doc["traces"]
    assert trace["trace"] == "small.csv" and trace["requests"] == 3000
    assert trace["blocks"] == ["FIFO", "ALRU", "CostAwareLFU"] and trace["initial_split"] == [4, 6, 6]
    assert trace["costs"].startswith("lognormal per key")
    kinds = [r["kind"] for r in trace["results"]]
    assert kinds == ["adaptive", "fixed", "single", "single", "single", "cost-aware", "cost-aware"]
    for r in trace["results"]:
        assert r["hits"] + r["misses"] == 3000
        assert sum(r["window_miss_cost"]) == pytest.approx(r["miss_cost"])
    assert [r["policy"] for r in trace["results"][5:]] == ["GDS", "GDSF"]
    # Every row has the same keys; what a policy does not have is null.
    assert len({tuple(r) for r in trace["results"]}) == 1
    assert [(r["final_split"], r["adopted_moves"], r["moves"]) for r in trace["results"][5:]] == [
        (None, None, None)
    ] * 2
    assert [r["moves"] for r in trace["results"][1:5]] == [None] * 4
    adaptive = trace["results"][0]
    assert adaptive["adopted_moves"] == len(adaptive["moves"])
    # The document says what made it.
    assert doc["version"] == adaptive_tessarin_cache.__version__
    assert (
        doc["command"][:3] == ["adaptive_tessarin_cache", "replay", small_csv]
        and doc["command"][-1] == "fifo:4,alru:6,cost_aware_lfu:6"
    )


@pytest.mark.parametrize(
    "flags, cost_aware, libcachesim",
    [
        (["--no-compare"], True, False),
        (["--no-compare", "--no-cost-aware"], False, False),
        (["--no-cost-aware"], False, True),
    ],
    ids=["--no-compare", "--no-compare --no-cost-aware", "--no-cost-aware"],
)
def test_flags_leave_out_their_rows_only(capsys, small_csv, flags, cost_aware, libcachesim):
    if libcachesim:
        pytest.importorskip("libcachesim")
    code, out, _ = run(capsys, "replay", small_csv, "--capacity", "64", "--quiet", "--json", *flags)
    assert code == 0
    results = json.loads(out)["traces"][0]["results"]
    assert len({tuple(r) for r in results}) == 1  # libCacheSim's rows have the same keys as ours
    kinds = [r["kind"] for r in results]
    assert kinds[:4] == ["adaptive", "fixed", "single", "single"]
    assert kinds.count("cost-aware") == (2 if cost_aware else 0)
    assert ("libcachesim" in kinds) == libcachesim


def test_gds_and_gdsf_count_toward_the_memory_budget(capsys, tmp_path, monkeypatch):
    from adaptive_tessarin_cache import default_config
    from adaptive_tessarin_cache.config import memory_estimate
    from adaptive_tessarin_cache.replay import runner

    monkeypatch.chdir(tmp_path)
    (tmp_path / "ok.txt").write_text("1\n2\n1\n")
    capacity = 2**16
    estimate = memory_estimate(json.dumps(default_config("replay", capacity=capacity)))
    # Room for the Tessarin caches and one of the two reference caches.
    plain_caches = 1 + len(default_config("replay")["blocks"])  # the fixed split and each single-block split
    budget = estimate["total"] + plain_caches * estimate["main"] + runner.REFERENCE_BYTES_PER_ENTRY * capacity
    argv = ["replay", "ok.txt", "--capacity", str(capacity), "--max-memory", str(int(budget)), "--no-compare"]
    code, out, err = run(capsys, *argv, "--quiet")
    assert (code, out) == (1, "") and "GDS and GDSF" in err and "above --max-memory" in err
    code, out, err = run(capsys, *argv, "--no-cost-aware", "--quiet")
    assert code == 0 and "trace: ok.txt" in out


def test_libcachesims_policies_count_toward_the_memory_budget(capsys, tmp_path, monkeypatch):
    """Room for the default peers is not room for the whole roster (LRU-2 alone takes about 1.5 KB an entry)."""
    pytest.importorskip("libcachesim")
    from adaptive_tessarin_cache import default_config
    from adaptive_tessarin_cache.config import memory_estimate
    from adaptive_tessarin_cache.replay import runner

    monkeypatch.chdir(tmp_path)
    (tmp_path / "ok.txt").write_text("1\n2\n1\n")
    capacity = 2**16
    config = default_config("replay", capacity=capacity)
    estimate = memory_estimate(json.dumps(config))
    budget = (
        estimate["total"]
        + (1 + len(config["blocks"])) * estimate["main"]  # the fixed split and each single-block split
        + 2 * runner.REFERENCE_BYTES_PER_ENTRY * capacity
        + runner.memory_of(runner.select_peers(None), capacity)
        # half of what the rest of the roster adds: room to spare for the default run, none for the whole roster
        + (
            runner.memory_of(runner.select_peers(["all"]), capacity)
            - runner.memory_of(runner.select_peers(None), capacity)
        )
        / 2
    )
    argv = ["replay", "ok.txt", "--capacity", str(capacity), "--max-memory", str(int(budget)), "--summary", "--quiet"]
    code, out, err = run(capsys, *argv, "--peers", "all")
    assert (code, out) == (1, "") and "21 of libCacheSim's policies 0.4" in err and "above --max-memory" in err
    code, out, err = run(capsys, *argv)
    assert code == 0 and "ok.txt" in out


def test_generate_then_replay_each_format(capsys, tmp_path):
    outputs = {}
    for name in ("w.csv.gz", "w.oracleGeneral.zst", "w.txt"):
        code, out, _ = run(capsys, "generate", str(tmp_path / name), "--capacity", "64", *PHASES)
        assert code == 0 and "wrote 8,000 requests" in out
        code, out, _ = run(capsys, "replay", str(tmp_path / name), *SMALL, "--json")
        assert code == 0
        outputs[name] = json.loads(out)["traces"][0]
    # The CSV keeps the workload's costs; the others fall back to the cost model.
    assert outputs["w.csv.gz"]["costs"] == "from the trace"
    assert outputs["w.txt"]["costs"] == "1.0 each"
    hits = {name: [r["hits"] for r in t["results"][1:]] for name, t in outputs.items()}
    assert hits["w.oracleGeneral.zst"] == hits["w.txt"]  # same keys, unit costs: the same fixed-split replays


def test_plot_is_written(capsys, tmp_path):
    plot = tmp_path / "replay.png"
    code, out, _ = run(capsys, "replay", *SMALL, *PHASES, "--plot", str(plot))
    assert code == 0 and "trace: synthetic" in out
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_several_traces_give_several_tables(capsys, small_csv, tmp_path):
    other = tmp_path / "other.txt"
    other.write_text("1\n2\n1\n")
    code, out, _ = run(capsys, "replay", small_csv, str(other), *SMALL)
    assert code == 0
    assert out.count("trace: ") == 2 and "trace: small.csv" in out and "trace: other.txt" in out


@pytest.mark.parametrize(
    "make, argv, message",
    [
        (None, ["missing.csv"], "missing.csv: no such file"),
        ("key,size\n1,1\n2\n", ["bad.csv"], "bad.csv, line 3: expected 2 fields, got 1"),
        (b"\x00" * 30, ["bad.oracleGeneral"], "bad.oracleGeneral, record 2: truncated (6 of 24 bytes)"),
        ("1\n2\n", ["ok.txt", "--config", "nothere.json"], "nothere.json: cannot read the configuration"),
        ("1\n2\n", ["ok.txt", "--plot", "no/such/dir/p.png"], "cannot write the plot: no directory"),
    ],
    ids=["missing file", "short csv line", "truncated record", "--config missing", "--plot no directory"],
)
def test_input_errors_exit_1_and_print_no_result(capsys, tmp_path, monkeypatch, make, argv, message):
    monkeypatch.chdir(tmp_path)
    if make is not None:
        (tmp_path / argv[0]).write_bytes(make if isinstance(make, bytes) else make.encode())
    # A good trace first: its table must not be printed either.
    (tmp_path / "good.txt").write_text("5\n6\n5\n")
    code, out, err = run(capsys, "replay", "good.txt", *argv, "--no-compare", "--quiet")
    assert code == 1
    assert out == ""
    assert err.startswith("adaptive_tessarin_cache: error: ") and message in err
    assert len(err.strip().splitlines()) == 1


@pytest.mark.parametrize(
    "config, options, code, message",
    [
        ("bad.json", [], 1, "adaptive_tessarin_cache: error: bad.json: cache_capacity is not a power of 2"),
        ("bad.json", ["--capacity", "64"], 1, "adaptive_tessarin_cache: error: bad.json: cache_capacity is not a"),
        ("good.json", ["--capacity", "96"], 2, "replay: error: --capacity 96: cache_capacity is not a power of 2"),
        ("good.json", ["--capacity", "128"], 0, None),
    ],
    ids=["file refused", "file refused, option fine", "file fine, option refused", "both fine"],
)
def test_a_configuration_file_is_an_input_and_options_on_it_are_usage(
    capsys, tmp_path, monkeypatch, config, options, code, message
):
    """The file's own values are checked first (exit 1, naming the file), then
    the options that change them (exit 2, naming the options)."""
    from adaptive_tessarin_cache import default_config

    monkeypatch.chdir(tmp_path)
    (tmp_path / "ok.txt").write_text("1\n2\n")
    # Files that hold to powers of two: a rule a file names is kept, --capacity or not.
    rule = {"capacity_rule": "power_of_two"}
    (tmp_path / "good.json").write_text(json.dumps(default_config("replay", capacity=64, **rule)))
    (tmp_path / "bad.json").write_text(json.dumps(default_config("replay", capacity=1000, **rule)))
    got, out, err = run(capsys, "replay", "ok.txt", "--no-compare", "--quiet", "--config", config, *options)
    assert got == code
    if message is None:
        assert "trace: ok.txt" in out and err == ""
    else:
        assert out == "" and message in err and len(err.splitlines()) == 1


def usage(capsys, *argv):
    """The exit status, standard output and standard error of a command line that may end in SystemExit."""
    try:
        code = main(list(argv))
    except SystemExit as exit_info:
        code = exit_info.code
    out, err = capsys.readouterr()
    return code, out, err


@pytest.mark.parametrize(
    "argv, message",
    [
        (["replay", "--cost", "free"], "argument --cost: invalid choice: 'free'"),
        (["replay", "--capacity", "-4"], "argument --capacity: expected a number above 0, got -4"),
        (["replay", "--blocks", "fifo:8,cost_aware_lfu:4"], "--blocks fifo:8,cost_aware_lfu:4: num_of_quanta is not a"),
        (["replay", "--split", "1,2,3"], "--split gives 3 blocks, the configuration has 5"),
        (["replay", "--workload-seed", "-1"], "argument --workload-seed: expected a whole number 0 or above, got -1"),
        (["generate", "w.csv", "--seed", "-1"], "argument --seed: expected a whole number 0 or above, got -1"),
        (["replay", "--phases", "loop:10"], "argument --phases: unknown phase 'loop'"),
        (["replay", "--blocks", "mru:16"], "argument --blocks: expected TYPE:QUANTA"),
        (["frobnicate"], "argument COMMAND: invalid choice: 'frobnicate'"),
        (["replay", "--cost-sigma", "nan"], "argument --cost-sigma: expected a number from 0 to 10, got nan"),
    ],
    ids=lambda value: " ".join(value) if isinstance(value, list) else "",
)
def test_usage_errors_exit_2_with_one_line(capsys, tmp_path, monkeypatch, argv, message):
    monkeypatch.chdir(tmp_path)
    code, out, err = usage(capsys, *argv)
    assert (code, out) == (2, "")
    assert err.startswith("adaptive_tessarin_cache") and ": error: " in err and message in err, err
    assert len(err.splitlines()) == 1
    assert list(tmp_path.iterdir()) == []


def test_module_entry_point(tmp_path):
    trace = tmp_path / "t.txt"
    trace.write_text("1\n2\n1\n3\n")
    ok = subprocess.run(
        [sys.executable, "-m", "adaptive_tessarin_cache", "replay", str(trace), *SMALL], capture_output=True, text=True
    )
    assert ok.returncode == 0 and "trace: t.txt" in ok.stdout
    assert ok.stderr == ""  # no progress bar when standard error is not a terminal
    bad = subprocess.run(
        [sys.executable, "-m", "adaptive_tessarin_cache", "replay", str(tmp_path / "none.csv")],
        capture_output=True,
        text=True,
    )
    assert bad.returncode == 1 and bad.stdout == "" and "none.csv: no such file" in bad.stderr


@pytest.mark.parametrize(
    "plot, message",
    [
        (".", "cannot write the plot: is a directory"),
        ("replay.svgx", "cannot write the plot: unknown image format .svgx; use one of "),
        ("replay", "cannot write the plot: the name has no image format suffix"),
    ],
    ids=["directory", "unknown format", "no suffix"],
)
def test_a_bad_plot_path_is_refused_before_replaying(capsys, tmp_path, monkeypatch, plot, message):
    from adaptive_tessarin_cache.replay import runner

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(runner, "replay_requests", lambda *a, **k: pytest.fail("replayed before the check"))
    code, out, err = run(capsys, "replay", *SMALL, *PHASES, "--plot", plot)
    assert (code, out) == (1, "")
    assert message in err and len(err.strip().splitlines()) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def test_plot_is_written_at_exactly_the_given_path_in_its_format(capsys, tmp_path):
    plot = tmp_path / "replay.SVG"
    code, _, _ = run(capsys, "replay", *SMALL, *PHASES, "--plot", str(plot))
    assert code == 0
    assert [p.name for p in tmp_path.iterdir()] == ["replay.SVG"]
    assert b"<svg" in plot.read_bytes()[:500]


def test_json_stays_valid_when_a_miss_cost_overflows(capsys, tmp_path):
    trace = tmp_path / "heavy.csv"
    trace.write_text("key,size,cost\n" + "".join(f"{k},1,1.5e308\n" for k in range(200)))
    code, out, _ = run(capsys, "replay", str(trace), *SMALL, "--json")
    assert code == 0
    assert "Infinity" not in out and "NaN" not in out
    adaptive = json.loads(out)["traces"][0]["results"][0]
    assert adaptive["miss_cost"] is None and adaptive["hits"] == 0
    # Said once on stderr, and the table's comparison line shows no "+nan%".
    code, out, err = run(capsys, "replay", str(trace), *SMALL)
    assert code == 0 and "nan" not in out.lower()
    assert err.count("add up to more than a double holds") == 1


def test_columns_name_a_headerless_csv_and_limit_stops_the_reading(capsys, tmp_path):
    headerless = tmp_path / "rows.csv"
    headerless.write_text("".join(f"{k % 50},1,2.0\n" for k in range(1000)))
    code, out, _ = run(capsys, "replay", str(headerless), "--columns", "key,size,cost", *SMALL, "--json")
    assert code == 0
    assert json.loads(out)["traces"][0]["requests"] == 1000
    # The 11th line is not a row at all: with --limit 10 it is never read.
    broken = tmp_path / "broken.csv"
    broken.write_text("key\n" + "".join(f"{k}\n" for k in range(10)) + "x" * (2 << 20) + "\n")
    code, out, _ = run(capsys, "replay", str(broken), "--limit", "10", *SMALL, "--json")
    assert code == 0 and json.loads(out)["traces"][0]["requests"] == 10
    code, _, err = run(capsys, "replay", str(headerless), "--columns", "size,cost", *SMALL)
    assert code == 2 and err.count("\n") == 1 and "--columns" in err


def test_a_dash_reads_the_trace_from_standard_input(capsys, monkeypatch):
    import io

    monkeypatch.setattr(
        "sys.stdin", io.TextIOWrapper(io.BytesIO(b"key\n" + b"".join(b"%d\n" % (k % 30) for k in range(500))))
    )
    code, out, _ = run(capsys, "replay", "-", *SMALL, "--json")
    assert code == 0
    assert json.loads(out)["traces"][0]["requests"] == 500


HUGE_PHASES = ["--phases", "recency:10,scan:99999999999999999999"]


@pytest.mark.parametrize(
    "make, argv, message",
    [
        (
            f"key,size,cost\n1,{2**64 - 1},1e300\n",
            ["replay", "heavy.csv"],
            "heavy.csv, line 2: size 18446744073709551615 x cost 1e+300 is more than a double holds",
        ),
        ("1\n2\n", ["replay", "ok.txt", "--blocks", ",".join(["fifo:1"] * 1024)], "replaying needs about"),
        ("1\n2\n", ["replay", "ok.txt", "--capacity", str(2**30)], "above --max-memory 2.00 GiB"),
        ("1\n2\n", ["replay", "ok.txt", "--capacity", str(2**20), "--max-memory", "100M"], "above --max-memory 0.10"),
        (
            None,
            ["replay", *HUGE_PHASES],
            "--phases: the built-in workload of 100,000,000,000,000,000,009 requests needs about",
        ),
        (None, ["replay", "--phases", "scan:50000000", "--max-memory", "1G"], "above --max-memory 1.00 GiB"),
        (None, ["generate", "w.csv", *HUGE_PHASES], "--phases: the built-in workload of 100,000,000,000,000,000,009"),
    ],
    ids=[
        "weight overflows",
        "many blocks",
        "huge capacity",
        "budget given",
        "huge workload",
        "workload budget given",
        "generate huge workload",
    ],
)
def test_inputs_that_would_exhaust_the_machine_exit_1(capsys, tmp_path, monkeypatch, make, argv, message):
    monkeypatch.chdir(tmp_path)
    if make is not None:
        (tmp_path / argv[1]).write_text(make)
    code, out, err = run(capsys, *argv, *(["--no-compare", "--quiet"] if argv[0] == "replay" else []))
    assert (code, out) == (1, "")
    assert err.startswith("adaptive_tessarin_cache: error: ") and message in err
    assert len(err.strip().splitlines()) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ([argv[1]] if make else [])


def test_running_out_of_memory_is_one_line(capsys, monkeypatch, small_csv):
    from adaptive_tessarin_cache.replay import traces

    def exhausted(*args, **kwargs):
        raise MemoryError

    monkeypatch.setattr(traces, "open_trace", exhausted)
    code, out, err = run(capsys, "replay", small_csv, *SMALL)
    assert (code, out) == (1, "")
    assert (
        err == "adaptive_tessarin_cache: error: out of memory; replay fewer requests (--limit) or a smaller capacity\n"
    )


def test_a_trace_file_is_streamed_with_the_same_results(capsys, monkeypatch, small_csv):
    """A plain trace is never held whole, and a bad line deep in it still stops
    the run with its line number and nothing on standard output."""
    from adaptive_tessarin_cache.replay import traces

    def tables():
        code, out, err = run(capsys, "replay", small_csv, *SMALL, "--limit", "2500", "--capacities", "auto")
        return code, [line for line in out.splitlines() if "requests/s" not in line], err  # the speed varies

    code, whole, _ = tables()
    monkeypatch.setattr(traces, "BLOCK_BYTES", 512)
    monkeypatch.setattr(traces, "read_trace", lambda *a, **k: pytest.fail("read whole"))
    assert tables() == (code, whole, "")
    assert code == 0 and sum("2,500 requests" in line for line in whole) >= 2
    with open(small_csv, "a") as file:
        file.write("7,1,1\n")
    monkeypatch.undo()
    monkeypatch.setattr(traces, "BLOCK_BYTES", 512)
    code, out, err = run(capsys, "replay", small_csv, *SMALL)
    assert (code, out) == (1, "") and err.endswith("line 3002: expected 2 fields, got 3\n")


# ------------------------------------------------- the command line as a program

REPO = Path(__file__).resolve().parents[2]

# A subprocess imports the package the tests import, wherever it runs.
PACKAGE_ENV = {
    **os.environ,
    "PYTHONPATH": os.pathsep.join(
        [
            os.path.dirname(os.path.dirname(os.path.abspath(adaptive_tessarin_cache.__file__))),
            os.environ.get("PYTHONPATH", ""),
        ]
    ),
}

# Runs the command line with some modules made impossible to import (None in
# sys.modules stops an import, as if the module were not installed), and with
# standard error taken for a terminal (so that the progress bar is wanted).
WITHOUT = """
import sys

for name in sys.argv[1].split(","):
    sys.modules[name] = None
sys.stderr.isatty = lambda: True
from adaptive_tessarin_cache.__main__ import main

sys.exit(main(sys.argv[2:]))
"""

EXTRA = "which is not installed: pip install numpy zstandard tqdm matplotlib"


@pytest.mark.parametrize(
    "missing, argv, code, text",
    [
        ("numpy", ["--help"], 0, "usage: adaptive_tessarin_cache"),
        ("numpy", ["replay", "--help"], 0, "--workload-seed WORKLOAD_SEED"),
        ("numpy", ["generate", "--help"], 0, "--seed SEED"),
        ("numpy", ["replay", "t.txt"], 1, f"error: the replay tool needs numpy, {EXTRA}"),
        ("numpy", ["replay", "t.txt", "--phases", "scan:10"], 1, f"error: the replay tool needs numpy, {EXTRA}"),
        ("matplotlib", ["replay", "t.txt", "--plot", "p.png"], 1, f"error: --plot needs matplotlib, {EXTRA}"),
        (
            "zstandard",
            ["generate", "w.csv.zst", *PHASES],
            1,
            f"error: reading and writing zstd traces needs zstandard, {EXTRA}",
        ),
        ("tqdm", ["replay", "t.txt", "--no-compare"], 1, f"error: the progress bar needs tqdm, {EXTRA} (or --quiet)"),
    ],
    ids=[
        "--help",
        "replay --help",
        "generate --help",
        "replay without numpy",
        "--phases without numpy",
        "--plot without matplotlib",
        "zstd without zstandard",
        "progress bar without tqdm",
    ],
)
def test_without_the_replay_extra_help_works_and_a_run_says_what_to_install(tmp_path, missing, argv, code, text):
    (tmp_path / "t.txt").write_text("1\n2\n1\n")
    done = subprocess.run(
        [sys.executable, "-c", WITHOUT, missing, *argv], cwd=tmp_path, env=PACKAGE_ENV, capture_output=True, text=True
    )
    assert done.returncode == code, done.stderr
    if code == 0:
        assert text in done.stdout and done.stderr == ""
    else:
        assert done.stdout == "" and done.stderr == f"adaptive_tessarin_cache: {text}\n"
        assert [p.name for p in tmp_path.iterdir()] == ["t.txt"]


def test_the_choices_written_out_for_help_are_the_replay_modules():
    from adaptive_tessarin_cache.replay import cli, costs, traces, workload

    assert cli.FORMATS == traces.FORMATS and cli.COST_MODELS == costs.COST_MODELS
    assert workload.parse_phases(cli.DEFAULT_PHASES_TEXT) == workload.DEFAULT_PHASES


@pytest.mark.parametrize(
    "argv", [["replay", *SMALL, *PHASES], ["replay", *SMALL, *PHASES, "--json"], ["replay", "--help"]], ids=" ".join
)
def test_a_closed_standard_output_ends_the_run_quietly(argv):
    """``replay ... | head``: exit status 141 as for SIGPIPE, nothing on standard error."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "adaptive_tessarin_cache", *argv],
        env=PACKAGE_ENV,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    proc.stdout.close()  # before the run writes anything, as `head` does once it has its lines
    err = proc.stderr.read()
    assert (proc.wait(), err) == (141, b"")


@pytest.mark.parametrize(
    "argv, target, message",
    [
        (["generate", "w.csv", *PHASES], "w.csv", "error: w.csv: cannot write: File too large"),
        (
            ["replay", *SMALL, *PHASES, "--plot", "p.png"],
            "p.png",
            "error: p.png: cannot write the plot: File too large",
        ),
    ],
    ids=["generate", "replay --plot"],
)
def test_a_write_that_fails_leaves_the_destination_as_it_was(tmp_path, argv, target, message):
    """As under `ulimit -f 8`: no half-written file, and a file already there is kept."""
    import resource

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))

    for before in (None, b"old"):
        if before is not None:
            (tmp_path / target).write_bytes(before)
        done = subprocess.run(
            [sys.executable, "-m", "adaptive_tessarin_cache", *argv],
            cwd=tmp_path,
            env=PACKAGE_ENV,
            preexec_fn=small_files,
            capture_output=True,
            text=True,
        )
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr == f"adaptive_tessarin_cache: {message}\n"
        assert [(p.name, p.read_bytes()) for p in tmp_path.iterdir()] == ([] if before is None else [(target, before)])


def test_run_demo_takes_paths_from_where_it_was_run(tmp_path):
    """`./run demo my.csv` from another folder replays that folder's my.csv; with
    no arguments the plot still goes to the project's build/replay.png.  The
    project is a copy of `run` whose set-up steps meet stubs (dpkg says every
    package is there, the virtual environment's python records the replay)."""
    project, caller, tools = tmp_path / "project", tmp_path / "caller", tmp_path / "tools"
    for folder in (project / ".venv" / "bin", caller, tools):
        folder.mkdir(parents=True)
    shutil.copy(REPO / "run", project / "run")
    stubs = {
        tools / "dpkg": "exit 0",
        project / ".venv" / "bin" / "python": 'case "$*" in *"-m adaptive_tessarin_cache "*) '
        '{ pwd -P; printf "%s\\n" "$@"; } >"$REPLAY_LOG";; esac',
    }
    for path, body in stubs.items():
        path.write_text(f"#!/bin/sh\n{body}\n")
        path.chmod(0o755)
    log = tmp_path / "replay.log"
    env = {**os.environ, "PATH": f"{tools}:{os.environ['PATH']}", "REPLAY_LOG": str(log)}
    for args, expected in [
        (["my.csv", "--json"], ["my.csv", "--json"]),
        ([], ["--plot", str(project.resolve() / "build" / "replay.png")]),
    ]:
        subprocess.run([str(project / "run"), "demo", *args], cwd=caller, env=env, check=True, capture_output=True)
        where, *argv = log.read_text().splitlines()
        assert where == str(caller.resolve())
        assert argv[argv.index("replay") + 1 :] == expected
    assert (project / "build").is_dir()


@pytest.mark.parametrize(
    "capacity, options, noted",
    [("4096", [], True), ("128", [], True), ("64", [], False), ("4096", ["--quiet"], False)],
    ids=["4096 entries", "128 entries, as many as keys", "64 entries", "--quiet"],
)
def test_a_capacity_that_holds_every_key_is_noted(capsys, tmp_path, capacity, options, noted):
    trace = tmp_path / "few.txt"
    trace.write_text("".join(f"{k % 128}\n" for k in range(300)))
    code, out, err = run(capsys, "replay", str(trace), "--capacity", capacity, "--no-compare", *options)
    assert code == 0 and "trace: few.txt" in out
    if noted:
        assert err.startswith(
            f"adaptive_tessarin_cache: note: few.txt: the capacity ({int(capacity):,} entries) is at least "
            "the trace's 128 distinct keys"
        )
        assert len(err.splitlines()) == 1
    else:
        assert err == ""


class _Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


@pytest.mark.parametrize(
    "trace, requests, total, label",
    [(None, 8000, 8000, "synthetic"), ("t.csv", 3000, 3000, "t.csv"), ("t.csv.gz", 3000, 3000, "t.csv.gz")],
    ids=["workload", "plain file: its lines", "compressed file: from the share of it read"],
)
def test_the_progress_bar_counts_the_trace_s_requests(
    capsys, monkeypatch, tmp_path, small_csv, trace, requests, total, label
):
    """Requests of the trace (not summed over the policies), out of the total
    when it is known cheaply, with the time left then, and no stray ': :'."""
    import tqdm

    frames = []

    class Recorder(tqdm.tqdm):
        def update(self, n=1):
            shown = super().update(n)
            frames.append((self.n, self.total, self.format_meter(**self.format_dict)))
            return shown

    monkeypatch.setattr(tqdm, "tqdm", Recorder)
    argv = ["replay", "--capacity", "64", "--no-compare"]
    if trace is None:
        argv += PHASES
    else:
        data = Path(small_csv).read_bytes()
        (tmp_path / trace).write_bytes(gzip.compress(data) if trace.endswith(".gz") else data)
        argv.append(str(tmp_path / trace))
    monkeypatch.setattr(sys, "stderr", _Terminal())
    assert main(argv) == 0
    assert frames and frames[-1][0] == requests
    assert max(n for n, _, _ in frames) == requests and {t for _, t, _ in frames} == {total}
    meter = frames[-1][2]
    assert meter.startswith(f"{label}: ") and ": :" not in meter and "req/s" in meter
    assert ("<" in meter) == (total is not None)


# ----------------------------------------------------------- sweeps elsewhere

SWEEP = ["--workload", *PHASES, "--no-compare"]


@pytest.fixture
def sweep_traces(tmp_path):
    """Two small traces, one compressed, and the bytes of a third for standard input."""
    rng = np.random.default_rng(7)
    traces = []
    for name, alpha in (("a.csv", 1.2), ("b.csv.gz", 1.6), ("c.csv", 1.4)):
        keys = rng.zipf(alpha, 4000) % 3000
        costs = rng.lognormal(0, 1, len(keys))
        data = ("key,cost\n" + "".join(f"{k},{c:.3f}\n" for k, c in zip(keys, costs))).encode()
        (tmp_path / name).write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
        traces.append(str(tmp_path / name))
    return traces


def _run_sweep(capsys, monkeypatch, traces, *argv):
    """``replay`` of the traces (the last one through standard input), with what
    varies from run to run left out: the replay speed, CPU seconds and the command."""
    import re

    *files, piped = traces
    monkeypatch.setattr("sys.stdin", io.TextIOWrapper(io.BytesIO(Path(piped).read_bytes())))
    code, out, err = run(capsys, "replay", *files, "-", *SWEEP, *argv)
    assert code == 0, err
    if "--json" in argv:
        doc = json.loads(out)
        del doc["command"]
        for trace in doc["traces"]:
            for row in trace["results"]:
                del row["seconds"]
        return doc, err
    return re.sub(r"replay at [0-9.]+ M requests/s", "", out), err


@pytest.mark.parametrize(
    "output",
    [
        ["--capacities", "auto"],
        ["--capacities", "64,256", "--summary"],
        ["--capacities", "auto", "--json", "--summary"],
    ],
    ids=["tables", "summary at given capacities", "json"],
)
def test_jobs_print_what_a_serial_run_prints(capsys, monkeypatch, sweep_traces, output):
    """Runs in other processes (the workload drawn there for the capacity a serial
    run draws it for, traces counted and read there, standard input replayed
    here) come back in the serial order."""
    serial = _run_sweep(capsys, monkeypatch, sweep_traces, *output)
    assert _run_sweep(capsys, monkeypatch, sweep_traces, *output, "--jobs", "2") == serial
    if "--json" in output:
        names = [trace["trace"] for trace in serial[0]["traces"]]
        assert all(names.count(name) > 1 for name in ("a.csv", "b.csv.gz", "<stdin>"))  # several capacities each


@pytest.mark.parametrize(
    "content, message",
    [
        (None, "missing.csv: no such file"),
        ("key\n" + "1\n" * 3000 + "1,2\n", "bad.csv, line 3002: expected 1 fields, got 2"),
    ],
    ids=["missing file", "an error a worker finds"],
)
def test_jobs_report_an_input_error_as_a_serial_run_does(capsys, tmp_path, monkeypatch, content, message):
    monkeypatch.chdir(tmp_path)
    name = "missing.csv" if content is None else "bad.csv"
    if content is not None:
        (tmp_path / name).write_text(content)
    for jobs in ("1", "2"):
        code, out, err = run(capsys, "replay", name, "--capacities", "16,32", "--no-compare", "--jobs", jobs)
        assert (code, out, err) == (1, "", f"adaptive_tessarin_cache: error: {message}\n")


def test_a_failed_run_stops_the_other_workers(capsys, tmp_path, monkeypatch):
    import multiprocessing

    monkeypatch.chdir(tmp_path)
    Path("bad.csv").write_text("key\n" + "1\n" * 3000 + "1,2\n")
    keys = np.random.default_rng(1).integers(0, 50_000, 400_000)
    Path("long.csv").write_text("key\n" + "\n".join(map(str, keys.tolist())) + "\n")
    code, out, err = run(
        capsys, "replay", "bad.csv", "long.csv", "--capacities", "1024,2048", "--no-compare", "--jobs", "2"
    )
    assert (code, out) == (1, "") and err.startswith("adaptive_tessarin_cache: error: bad.csv, line 3002")
    assert multiprocessing.active_children() == []  # the long replays were stopped, not left to finish


@pytest.fixture(scope="module")
def dask_cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None) as cluster:
        yield cluster.scheduler_address


def test_dask_prints_what_a_serial_run_prints(capsys, monkeypatch, sweep_traces, dask_cluster):
    argv = ["--capacities", "auto", "--json", "--summary"]
    serial = _run_sweep(capsys, monkeypatch, sweep_traces, *argv)
    assert _run_sweep(capsys, monkeypatch, sweep_traces, *argv, "--dask", dask_cluster) == serial
    # An input error found on a worker ends the run as here: one line, exit status 1.
    code, out, err = run(capsys, "replay", "nowhere.csv", "--no-compare", "--dask", dask_cluster)
    assert (code, out, err) == (1, "", "adaptive_tessarin_cache: error: nowhere.csv: no such file\n")


def test_dask_without_its_extra_is_one_line(capsys, monkeypatch, small_csv):
    monkeypatch.setitem(sys.modules, "distributed", None)  # import distributed raises ImportError
    code, out, err = run(capsys, "replay", small_csv, "--dask", "tcp://127.0.0.1:8786")
    assert (code, out) == (1, "")
    assert err == (
        "adaptive_tessarin_cache: error: --dask needs dask.distributed, which is not installed: "
        "pip install 'dask[distributed]'\n"
    )


# ---------------------------------------------------------------------- plot


def test_the_plot_compares_with_the_starting_split_the_best_split_and_the_best_peer(tmp_path):
    """Cumulative differences at each window end (the last window partial)
    against the fixed initial split, the cheapest single-block split and the
    cheapest peer of any kind (a libCacheSim row here; Belady is no peer); a
    run without peers or other splits has the fixed split's curve alone; costs
    that overflowed give NaN without a warning."""
    import warnings

    from adaptive_tessarin_cache import default_config
    from adaptive_tessarin_cache.replay.report import cumulative_differences, write_plot
    from adaptive_tessarin_cache.replay.runner import PolicyResult, TraceReport

    def row(name, kind, windows, split=None):
        costs = np.array(windows, dtype=float)
        return PolicyResult(name, kind, 10, 5, float(costs.sum()), 0.1, split=split, window_miss_cost=costs)

    rows = [
        PolicyResult(**{**vars(row("adaptive", "adaptive", [3, 1, 2])), "adopted_moves": 0, "split": [1, 15]}),
        row("fixed initial split", "fixed", [1, 1, 1], [1, 15]),
        row("FIFO only", "single", [2, 2, 0], [16, 0]),
        row("CostAwareLFU only", "single", [1, 1, 2], [0, 16]),
        row("GDS", "cost-aware", [2, 2, 2]),
        row("GDSF", "cost-aware", [0, 1, 1]),
        row("ARC [libCacheSim]", "libcachesim", [0, 0, 1]),
        row("Belady offline optimum (hits) [libCacheSim]", "libcachesim", [0, 0, 0]),
    ]
    report = TraceReport("t.csv", 10, 8, default_config("replay", capacity=64), "1.0 each", rows, window=4)
    ends, curves = cumulative_differences(report)
    assert ends.tolist() == [4, 8, 10]
    assert [(other.name, difference.tolist()) for other, difference in curves] == [
        ("fixed initial split", [2, 2, 3]),
        ("FIFO only", [1, 0, 2]),
        ("ARC [libCacheSim]", [3, 4, 5]),
    ]
    without_peers = TraceReport("u.csv", 10, 8, report.config, "1.0 each", rows[:2], window=4)
    assert [other.kind for other, _ in cumulative_differences(without_peers)[1]] == ["fixed"]
    overflowed = [row("adaptive", "adaptive", [1, np.inf, 1]), row("fixed initial split", "fixed", [np.inf, 1, 1])]
    overflowed = TraceReport("v.csv", 10, 8, report.config, "1.0 each", overflowed, window=4)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.isnan(cumulative_differences(overflowed)[1][0][1]).tolist() == [False, True, True]
        write_plot([report, without_peers, overflowed], tmp_path / "rows.png")  # one row per run
    assert (tmp_path / "rows.png").read_bytes()[:4] == b"\x89PNG"


def test_a_configuration_file_too_deep_or_too_large_is_one_line(capsys, tmp_path):
    deep = tmp_path / "deep.json"
    deep.write_text('{"cache": ' + "[" * 100_000 + "]" * 100_000 + "}")
    big = tmp_path / "big.json"
    big.write_text('{"pad": "' + "x" * (2 << 20) + '"}')
    for path, words in ((deep, "64 levels deep"), (big, "1 MiB")):
        code, _, err = run(capsys, "replay", "--config", str(path), *SMALL)
        assert code == 1 and err.count("\n") == 1 and words in err, err


def _closed_stdout():
    os.close(1)


@pytest.mark.parametrize(
    "argv, stdout, code, expected",
    [
        # Standard output that cannot take the results: one line and status 1, no traceback.
        (["t.txt"], "/dev/full", 1, "error: cannot write to standard output: No space left on device"),
        (["t.txt"], "closed", 1, "error: standard output is closed: nowhere to write the results"),
        # Quanta that the defaults would have scaled down to one per entry, silently.
        (
            ["t.txt", "--blocks", "fifo:5000,cost_aware_lfu:3000"],
            None,
            2,
            "replay: error: --blocks fifo:5000,cost_aware_lfu:3000: 8,000 quanta for a capacity of 4,096 entries",
        ),
        (
            ["t.txt", "--blocks", "fifo:99999999999999999999999,cost_aware_lfu:1"],
            None,
            2,
            "replay: error: --blocks fifo:99999999999999999999999,cost_aware_lfu:1: 100,000,000,000,000,000,000,000 quanta",
        ),
        (["t.txt", "--peers", "LRU,LRB"], None, 2, "argument --peers: unknown peer 'LRB'; the peers are LRU, ARC,"),
        (["t.txt", "--peers", "all", "--no-compare"], None, 2, "--peers names libCacheSim's policies, which --no-co"),
        # --plot's help says what the plot draws.
        (["--help"], None, 0, "the adaptive cache's cumulative miss cost minus that of the best peer"),
    ],
    ids=["full disk", "stdout closed", "blocks not a power of two", "blocks huge", "unknown peer", "peers, no compare"]
    + ["plot help"],
)
def test_command_line_edge_cases(tmp_path, argv, stdout, code, expected):
    """Each runs the command as a user does, in a process of its own; an error is one line on
    standard error (help goes to standard output)."""
    (tmp_path / "t.txt").write_text("".join(f"{k % 7}\n" for k in range(50)))
    command = [sys.executable, "-m", "adaptive_tessarin_cache", "replay", *argv, "--quiet"]
    if stdout == "/dev/full":
        with open("/dev/full", "w") as full:
            done = subprocess.run(command, cwd=tmp_path, stdout=full, stderr=subprocess.PIPE, text=True)
        out = ""
    else:
        closed = {"preexec_fn": _closed_stdout} if stdout == "closed" else {"stdout": subprocess.PIPE}
        done = subprocess.run(command, cwd=tmp_path, stderr=subprocess.PIPE, text=True, **closed)
        out = done.stdout or ""
    assert done.returncode == code, done.stderr
    if code == 0:
        assert expected in " ".join(out.split()) and done.stderr == ""
    else:
        assert len(done.stderr.splitlines()) == 1 and expected in done.stderr, done.stderr


# --- faults found by a hostile re-probe: each case aborted, overran its budget or printed nothing before ----------


def small_capacities_are_refused_before_replaying(capsys, tmp_path):
    pytest.importorskip("libcachesim")
    for argv, named in [
        (["--capacity", "1"], "W-TinyLFU at least 5, S3-FIFO at least 9"),
        (["--capacity", "8"], "S3-FIFO at least 9"),
        (["--capacity", "1", "--peers", "LFUDA"], "LFUDA at least 2"),
    ]:
        code, out, err = run(capsys, "replay", *argv, "--phases", "recency:2000")
        assert code == 1 and out == "" and named in err and len(err.splitlines()) == 1, err
    code, out, _ = run(capsys, "replay", "--capacity", "1", "--peers", "LRU", "--quiet", "--phases", "recency:2000")
    assert code == 0 and "LRU [libCacheSim]" in out


def the_optimum_keeps_requests_only_within_the_budget(capsys, tmp_path):
    pytest.importorskip("libcachesim")
    from adaptive_tessarin_cache.replay import runner

    trace = tmp_path / "random.txt"
    trace.write_text("".join(f"{k}\n" for k in np.random.default_rng(0).integers(0, 2**40, 20_000)))
    argv = ["replay", str(trace), "--capacity", "64", "--peers", "LRU", "--no-cost-aware", "--quiet"]
    code, out, _ = run(capsys, *argv)
    assert code == 0 and "Belady" in out and "left out" not in out
    # A budget that leaves room for the caches and for 10,000 requests' future, not 20,000.
    from adaptive_tessarin_cache.replay.cli import build_parser, replay_plan
    from adaptive_tessarin_cache.replay.plan import load_config

    config = load_config(replay_plan(build_parser().parse_args(argv)))
    budget = runner.caches_memory(config, runner.select_peers(["LRU"]), False) + 10_000 * 80
    code, out, _ = run(capsys, *argv, "--max-memory", str(budget))
    assert code == 0 and "Belady offline optimum (hits) left out" in out and "--max-memory" in out


def a_closed_standard_error_leaves_the_table_on_standard_output(capsys, tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "adaptive_tessarin_cache", "replay", *SMALL[:-1], "--phases", "recency:2000"],
        stdout=subprocess.PIPE,
        preexec_fn=lambda: os.close(2),  # 2>&-
        check=False,
    )
    assert result.returncode == 0 and b"adaptive" in result.stdout


CLI_FAULTS = [
    pytest.param(small_capacities_are_refused_before_replaying, id="4-capacities-libcachesim-aborts-at"),
    pytest.param(the_optimum_keeps_requests_only_within_the_budget, id="12-max-memory-counts-the-optimum"),
    pytest.param(a_closed_standard_error_leaves_the_table_on_standard_output, id="16-standard-error-closed"),
]


@pytest.mark.parametrize("case", CLI_FAULTS)
def test_command_line_faults(case, capsys, tmp_path):
    case(capsys, tmp_path)


# ------------------------------------------------- what researchers coming from libCacheSim expect


def _peer_rows(report_rows):
    from adaptive_tessarin_cache import default_config
    from adaptive_tessarin_cache.replay.runner import PolicyResult, TraceReport

    config = default_config("replay", capacity=1024)
    results = [PolicyResult(name, kind, 1000, hits, 1000.0 - hits, 1.0) for name, kind, hits in report_rows]
    return TraceReport("arc-oltp", 1000, 500, config, "from the trace", results)


@pytest.mark.parametrize(
    ("argv", "expected"),
    [
        pytest.param(
            ["--capacity", "1000", "--no-compare", "--quiet", *PHASES],
            ["capacity 1,000 entries in 16 quanta of 62", "adaptive vs fixed initial split"],
            id="any capacity",
        ),
        pytest.param(
            ["--capacity", "1000", "--config", "CONFIG", "--no-compare", "--quiet", *PHASES],
            ["capacity 1,000 entries"],
            id="any capacity over a configuration file",
        ),
        pytest.param(
            ["--capacity", "64", "--no-compare", "--quiet", *PHASES],
            [r"re:\n  adaptive vs fixed initial split [^\n]+\n  adaptive vs best peer GDSF?: miss cost [+-][0-9.]+%, "],
            id="the best peer's line follows the starting split's",
        ),
        pytest.param(
            ["--capacity", "64", "--no-compare", "--no-cost-aware", "--quiet", *PHASES],
            ["!adaptive vs best peer"],
            id="no peers, no line",
        ),
    ],
)
def test_replay_answers_at_any_capacity_and_against_the_best_peer(capsys, tmp_path, argv, expected):
    import re

    config = tmp_path / "config.json"
    config.write_text(json.dumps(adaptive_tessarin_cache.default_config(capacity=1024)))
    argv = [str(config) if a == "CONFIG" else a for a in argv]
    code, out, err = run(capsys, "replay", *argv)
    assert code == 0, err
    for text in expected:
        if text.startswith("re:"):
            assert re.search(text[3:], out), out
        elif text.startswith("!"):
            assert text[1:] not in out
        else:
            assert text in out


@pytest.mark.parametrize(
    ("rows", "named"),
    [
        ([("CLOCK-Pro [libCacheSim]", "libcachesim", 108), ("Random [libCacheSim]", "libcachesim", 282)], True),
        ([("CLOCK-Pro [libCacheSim]", "libcachesim", 250), ("Random [libCacheSim]", "libcachesim", 282)], False),
        ([("CLOCK-Pro [libCacheSim]", "libcachesim", 108)], False),  # no Random to measure it by
    ],
    ids=["far below Random: noted", "a little below Random: not noted", "no Random row"],
)
def test_peer_rows_that_look_broken_say_whose_numbers_they_are(rows, named):
    from adaptive_tessarin_cache.replay.report import format_table

    report = _peer_rows([("adaptive", "adaptive", 400), ("fixed initial split", "fixed", 390), *rows])
    table = format_table(report)
    best = max(rows, key=lambda row: row[2])[0]
    assert f"\n  adaptive vs best peer {best}: miss cost -" in table
    note = [line for line in table.splitlines() if line.startswith("  note: CLOCK-Pro [libCacheSim]: under 75%")]
    assert bool(note) == named
    if named:
        assert "libCacheSim's own result" in note[0]


def test_a_compressed_traces_total_is_estimated_from_the_share_of_the_file_read(tmp_path, monkeypatch):
    from adaptive_tessarin_cache.replay import cli, plan, traces

    monkeypatch.setattr(traces, "BLOCK_BYTES", 1 << 15)  # many chunks from a small file
    keys = np.random.default_rng(3).integers(0, 10**7, 200_000)
    path = tmp_path / "t.csv.gz"
    path.write_bytes(gzip.compress(("key\n" + "".join(f"{k}\n" for k in keys)).encode()))
    item = plan.trace_input(cli.replay_plan(cli.build_parser().parse_args(["replay", str(path)])), str(path))
    assert item.total() is None and item.estimated_total() is None
    estimates = [item.estimated_total() for _ in item.chunks()]
    assert estimates == sorted(estimates)  # it only grows: each is a lower bound, short of the read-ahead
    halfway = estimates[len(estimates) // 2]
    assert 0.8 * len(keys) <= halfway <= len(keys) and estimates[-1] == pytest.approx(len(keys), rel=0.01)


def test_the_replay_modules_import_in_layers():
    """Nothing imports the command line, no module takes another's private name, and no import
    circles back: the command line and the parallel runner share the run plan instead."""
    import ast
    import graphlib

    folder = Path(adaptive_tessarin_cache.__file__).parent / "replay"
    modules = {path.stem: ast.parse(path.read_text()) for path in folder.glob("*.py")}
    imports: dict[str, set[str]] = {name: set() for name in modules}
    private = []
    for name, tree in modules.items():
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                taken = [node.module] if node.module else [alias.name for alias in node.names]
                imports[name].update(taken)
                if node.module:
                    private += [f"{name}: {node.module}.{a.name}" for a in node.names if a.name.startswith("_")]
            elif isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in modules:
                if node.attr.startswith("_") and not node.attr.startswith("__"):
                    private.append(f"{name}: {node.value.id}.{node.attr}")
    assert private == []
    assert [name for name, taken in imports.items() if "cli" in taken] == []
    graphlib.TopologicalSorter(imports).prepare()  # raises CycleError on a circle
    assert imports["parallel"] == {"plan", "runner"}
