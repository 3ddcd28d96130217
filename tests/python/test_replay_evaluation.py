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


def _report(name, adaptive, singles, peers=None, cost_aware=None, capacity=64):
    """A run's report from miss costs over 100 requests: per request they are the costs / 100."""
    report = TraceReport(name, 100, 50, default_config("replay", capacity=capacity), "unit")
    report.results.append(PolicyResult("adaptive", "adaptive", 100, 0, adaptive, 0.0))
    for label, cost in singles.items():
        report.results.append(PolicyResult(f"{label} only", "single", 100, 0, cost, 0.0))
    for label, cost in (cost_aware or {}).items():
        report.results.append(PolicyResult(label, "cost-aware", 100, 0, cost, 0.0))
    for label, cost in (peers or {}).items():
        report.results.append(PolicyResult(f"{label} [libCacheSim]", "libcachesim", 100, 0, cost, 0.0))
    return report


SPLITS = {"FIFO": 120, "CostAwareLFU": 100}


def test_summary_picks_the_best_peer_of_each_kind():
    runs = [
        # Belady is cheapest but no peer; the cost-blind ARC beats both cost-aware rows.
        evaluation.summarise(
            _report(
                "a",
                100.5,
                SPLITS,
                {"ARC": 90, "LRU": 110, "Belady offline optimum (hits)": 10},
                {"GDS": 99, "GDSF": 95},
            )
        ),
        # GDS is the best of all; equal to the cost-blind S3-FIFO counts as at or below.
        evaluation.summarise(
            _report("b", 80, {"FIFO": 100, "CostAwareLFU": 160}, {"S3-FIFO": 80}, {"GDS": 70, "GDSF": 75})
        ),
        # Any peer replayed counts (--peers), not only the default four.
        evaluation.summarise(
            _report(
                "c",
                90,
                {"FIFO": 85, "CostAwareLFU": 100},
                {"LRU": 100, "Sieve": 95},
                {"GDS": 95, "GDSF": 90},
                capacity=4096,
            )
        ),
    ]
    figures = [
        (r.best_split, r.best_cost_blind, r.best_cost_aware, r.best_peer, r.best_peer_cost, r.peer_ratio) for r in runs
    ]
    assert figures == [
        ("CostAwareLFU", "ARC", "GDSF", "ARC", 0.9, pytest.approx(100.5 / 90)),
        ("FIFO", "S3-FIFO", "GDS", "GDS", 0.7, pytest.approx(80 / 70)),
        ("FIFO", "Sieve", "GDSF", "GDSF", 0.9, 1.0),
    ]
    first = runs[0]
    assert first.split_ratio == pytest.approx(1.005) and first.holds_against_splits
    assert (first.cost_blind_ratio, first.cost_aware_ratio) == (pytest.approx(100.5 / 90), pytest.approx(100.5 / 95))

    text = evaluation.format_summary(runs)
    row_a = next(line for line in text.splitlines() if line.startswith("  a "))
    peers = ["0.9000", "ARC", "1.117", "0.9500", "GDSF", "1.058", "0.9000", "ARC", "1.117"]  # blind, aware, best
    assert row_a.split()[1:] == ["64", "1.0050", "1.0000", "CostAwareLFU", "1.005", *peers]
    footer = text.splitlines()[-1]

    def geo(*ratios):
        return f"{np.prod(ratios) ** (1 / len(ratios)):.3f}"

    assert footer == (
        f"  3 runs: at or below 1.01 x the best single split on 2, geometric mean ratio {geo(1.005, 0.8, 90 / 85)}; "
        f"at or below the best cost-blind peer on 2 of 3, geometric mean ratio {geo(100.5 / 90, 1.0, 90 / 95)}; "
        f"at or below the best cost-aware peer on 1 of 3, geometric mean ratio {geo(100.5 / 95, 80 / 70, 1.0)}; "
        f"at or below the best of all peers on 1 of 3, geometric mean ratio {geo(100.5 / 90, 80 / 70, 1.0)}, "
        f"worst {80 / 70:.3f} (b at 64)"
    )
    record = runs[1].as_dict()
    assert {k: record[k] for k in ("best_cost_blind", "best_cost_aware", "best_peer")} == {
        "best_cost_blind": "S3-FIFO",
        "best_cost_aware": "GDS",
        "best_peer": "GDS",
    }
    assert (record["cost_blind_ratio"], record["peer_ratio"]) == (1.0, pytest.approx(80 / 70))


@pytest.mark.parametrize(
    "peers, cost_aware, kept, left_out",
    [
        (None, {"GDS": 110, "GDSF": 90}, "best cost-aware peer on 1 of 1", "best cost-blind peer"),
        ({"ARC": 90}, None, "best cost-blind peer on 1 of 1", "best cost-aware peer"),
    ],
    ids=["no libCacheSim rows", "no GDS or GDSF rows"],
)
def test_summary_with_one_kind_of_peer(peers, cost_aware, kept, left_out):
    run = evaluation.summarise(_report("a", 90, SPLITS, peers, cost_aware))
    assert (run.best_peer, run.peer_ratio) == ("GDSF" if cost_aware else "ARC", 1.0)
    text = evaluation.format_summary([run])
    row = next(line for line in text.splitlines() if line.startswith("  a "))
    assert row.split().count("-") == 2  # the missing kind's peer and ratio
    assert kept in text and left_out not in text
    assert "best of all peers" not in text  # it would only repeat the one kind


def test_capacities_and_summary_from_the_command_line(capsys, small_csv):
    code = main(
        ["replay", small_csv, "--capacities", "32,64", "--summary", "--no-compare", "--quiet", "--cost", "lognormal"]
    )
    out, err = capsys.readouterr()
    assert code == 0 and err == ""
    rows = [line.split() for line in out.splitlines() if line.startswith("  small.csv")]
    assert [row[1] for row in rows] == ["32", "64"]
    assert "2 runs: at or below 1.01 x the best single split on" in out
    assert "best cost-aware peer on" in out and "best cost-blind peer" not in out  # --no-compare

    code = main(["replay", small_csv, "--capacities", "auto", "--summary", "--json", "--no-compare", "--quiet"])
    doc = json.loads(capsys.readouterr()[0])
    assert [t["capacity"] for t in doc["traces"]] == evaluation.evaluation_capacities(
        len({int(line.split(",")[0]) for line in open(small_csv).read().splitlines()[1:]})
    )
    assert [s["capacity"] for s in doc["summary"]] == [t["capacity"] for t in doc["traces"]]
    for record, trace in zip(doc["summary"], doc["traces"]):
        aware = min((r for r in trace["results"] if r["kind"] == "cost-aware"), key=lambda r: r["miss_cost"])
        assert (record["best_cost_aware"], record["best_cost_aware_cost"]) == (
            aware["policy"],
            aware["miss_cost_per_request"],
        )
        assert record["best_peer"] == record["best_cost_aware"] and record["best_cost_blind"] is None
        assert (
            record["peer_ratio"]
            == record["cost_aware_ratio"]
            == pytest.approx(record["adaptive"] / aware["miss_cost_per_request"])
        )


@pytest.mark.parametrize("value", ["0", "12,x", ""])
def test_bad_capacities_are_usage_errors(capsys, value):
    with pytest.raises(SystemExit) as exc:
        main(["replay", "--capacities", value])
    assert exc.value.code == 2
