"""The evaluation: several capacities in one call and the summary over runs."""

import json

import numpy as np
import pytest
from adaptive_tessarin_cache.config import default_config
from adaptive_tessarin_cache.replay import evaluation
from adaptive_tessarin_cache.replay.cli import main
from adaptive_tessarin_cache.replay.runner import PolicyResult, TraceReport


@pytest.fixture
def small_csv(tmp_path):
    path = tmp_path / "small.csv"
    rng = np.random.default_rng(0)
    keys = rng.zipf(1.3, 4000) % 2000
    path.write_text("key,size\n" + "".join(f"{k},1\n" for k in keys))
    return str(path)


@pytest.mark.parametrize(
    "distinct, expected",
    [
        (186_880, [4096, 16384, 65536]),  # 2,920 -> 2^11.5 -> 4,096; 46,720 -> 2^15.5 -> 65,536
        (5_684, [64, 256, 1024]),  # 88.8 -> 2^6.47 -> 64
        (100, [16, 32]),  # never below one entry per quantum, no repeats
    ],
)
def test_capacities_are_the_nearest_powers_of_two(distinct, expected):
    assert evaluation.evaluation_capacities(distinct) == expected


def _report(name, adaptive, singles, peers):
    report = TraceReport(name, 100, 50, default_config("replay", capacity=64), "unit")
    report.results.append(PolicyResult("adaptive", "adaptive", 100, 0, adaptive, 0.0))
    for label, cost in singles.items():
        report.results.append(PolicyResult(f"{label} only", "single", 100, 0, cost, 0.0))
    for label, cost in peers.items():
        report.results.append(PolicyResult(f"{label} [libCacheSim]", "libcachesim", 100, 0, cost, 0.0))
    return report


def test_summary_ratios_wins_and_geometric_means():
    runs = [
        evaluation.summarise(
            _report(
                "a",
                100.5,
                {"FIFO": 120, "CostAwareLFU": 100},
                {"ARC": 90, "LRU": 110, "Belady offline optimum (hits)": 10},
            )
        ),
        evaluation.summarise(_report("b", 80, {"FIFO": 100, "CostAwareLFU": 160}, {"S3-FIFO": 80})),
    ]
    first, second = runs
    assert (first.best_split, first.split_ratio) == ("CostAwareLFU", pytest.approx(1.005))
    assert (first.best_peer, first.peer_ratio) == ("ARC", pytest.approx(100.5 / 90))  # Belady is no peer
    assert first.holds_against_splits and not first.beats_peers
    assert second.beats_peers  # equal counts as at or below
    text = evaluation.format_summary(runs)
    assert "within 1% of the best single split on 2" in text
    assert f"geometric mean ratio {np.sqrt(1.005 * 0.8):.3f}" in text
    assert "at or below the best peer on 1 of 2" in text


def test_capacities_and_summary_from_the_command_line(capsys, small_csv):
    code = main(
        ["replay", small_csv, "--capacities", "32,64", "--summary", "--no-compare", "--quiet", "--cost", "lognormal"]
    )
    out, err = capsys.readouterr()
    assert code == 0 and err == ""
    rows = [line.split() for line in out.splitlines() if line.startswith("  small.csv")]
    assert [row[1] for row in rows] == ["32", "64"]
    assert "2 runs: within 1% of the best single split on" in out and "best peer" in out

    code = main(["replay", small_csv, "--capacities", "auto", "--summary", "--json", "--no-compare", "--quiet"])
    doc = json.loads(capsys.readouterr()[0])
    assert [t["capacity"] for t in doc["traces"]] == evaluation.evaluation_capacities(
        len({int(line.split(",")[0]) for line in open(small_csv).read().splitlines()[1:]})
    )
    assert [s["capacity"] for s in doc["summary"]] == [t["capacity"] for t in doc["traces"]]


@pytest.mark.parametrize("value", ["0", "12,x", ""])
def test_bad_capacities_are_usage_errors(capsys, value):
    with pytest.raises(SystemExit) as exc:
        main(["replay", "--capacities", value])
    assert exc.value.code == 2
