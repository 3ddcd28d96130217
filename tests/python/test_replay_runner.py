"""The native replay: hit/miss accounting, windows, moves, and agreement with
the same replay through the Python API."""

import numpy as np
import pytest
from adaptive_tessarin_cache import AdaptiveCache, _native, default_config
from adaptive_tessarin_cache.config import Config
from adaptive_tessarin_cache.replay.runner import replay_requests
from adaptive_tessarin_cache.replay.workload import Phase, synthetic_workload

# The replay tool's former chain, which some tests here are built around: a FIFO window in front of cost-aware LFU.
TWO_BLOCKS = (("fifo", 1), ("cost_aware_lfu", 15))


def replay_config(capacity, **overrides):
    return default_config("replay", capacity=capacity, **overrides)


def fifo_chain(capacity=4, decision_window_multiplier=1000):
    """Two FIFO blocks of one quantum each: together one FIFO queue of `capacity` entries.

    The plain decision rule (an empty "controller"): a window is capacity x multiplier requests."""
    return replay_config(
        capacity,
        num_of_quanta=2,
        blocks=(("fifo", 1), ("fifo", 1)),
        sample_rate=1,
        decision_window_multiplier=decision_window_multiplier,
        controller={},
    )


def arrays(keys, costs=None, sizes=None):
    n = len(keys)
    return (
        np.array(keys, np.uint64),
        np.array(costs if costs is not None else [1.0] * n, np.float64),
        np.array(sizes if sizes is not None else [1] * n, np.uint64),
    )


def replay(config, keys, costs, sizes, split=None, chunks=1):
    replayer = _native.Replayer(Config.from_mapping(config, max_memory=None), split)
    for part in np.array_split(np.arange(len(keys)), chunks):
        replayer.feed(keys[part], costs[part], sizes[part])
    return replayer.result()


# FIFO queue of 4, counted by hand:
#   1m 2m 3m 1h 4m 5m(out 1) 1m(out 2) 2m(out 3) 5h 3m(out 4)
HAND_KEYS = [1, 2, 3, 1, 4, 5, 1, 2, 5, 3]
HAND_COSTS = [2.0, 1.0, 0.5, 9.0, 1.0, 3.0, 2.0, 1.0, 7.0, 0.5]
HAND_SIZES = [1, 10, 2, 1, 1, 1, 1, 10, 1, 2]
HAND_HITS = 2
HAND_MISS_COST = 2.0 + 10.0 + 1.0 + 1.0 + 3.0 + 2.0 + 10.0 + 1.0  # size x cost of each miss


@pytest.mark.parametrize("split", [None, [1, 1]], ids=["adaptive", "fixed split"])
def test_hand_counted_trace(split):
    result = replay(fifo_chain(), *arrays(HAND_KEYS, HAND_COSTS, HAND_SIZES), split=split)
    assert result["requests"] == 10
    assert result["hits"] == HAND_HITS and result["misses"] == 10 - HAND_HITS
    assert result["miss_cost"] == pytest.approx(HAND_MISS_COST)
    assert result["adopted_moves"] == 0 and result["split"] == [1, 1]


def test_miss_cost_per_window():
    # Window = capacity x multiplier = 4 requests; the last window is partial.
    result = replay(fifo_chain(decision_window_multiplier=1), *arrays(HAND_KEYS, HAND_COSTS, HAND_SIZES), split=[1, 1])
    assert result["window"] == 4
    assert result["window_miss_cost"].tolist() == pytest.approx([13.0, 16.0, 1.0])
    # A window counted in sampled requests lasts about sampled_window x sample_rate requests.
    sampled = replay_config(4096)
    assert (sampled["controller"]["sampled_window"], sampled["cache"]["sample_rate"]) == (512, 8)
    assert _native.Replayer(Config.from_mapping(sampled, max_memory=None)).result()["window"] == 4096


def test_chunked_feeding_equals_one_feed():
    trace, _ = synthetic_workload((Phase("recency", 6000), Phase("skewed", 6000)), capacity=64, seed=2)
    config = replay_config(64, sample_rate=1, decision_window_multiplier=2)
    whole = replay(config, trace.keys, trace.costs, trace.sizes)
    parts = replay(config, trace.keys, trace.costs, trace.sizes, chunks=7)
    assert whole["adopted_moves"] > 0
    for field in ("hits", "miss_cost", "adopted_moves", "split"):
        assert whole[field] == parts[field]
    np.testing.assert_array_equal(whole["move_requests"], parts["move_requests"])
    np.testing.assert_array_equal(whole["window_miss_cost"], parts["window_miss_cost"])


def test_moves_are_recorded_with_their_request_and_split():
    trace, _ = synthetic_workload((Phase("recency", 6000), Phase("skewed", 10000)), capacity=64, seed=2)
    # The plain decision rule (an empty "controller"): one quantum per move, a window of 2 x capacity.
    config = replay_config(64, sample_rate=1, decision_window_multiplier=2, controller={}, blocks=TWO_BLOCKS)
    result = replay(config, trace.keys, trace.costs, trace.sizes)
    at, splits = result["move_requests"].astype(np.int64), result["move_splits"].astype(np.int64)
    assert result["adopted_moves"] == len(at) > 0
    assert (np.diff(at) >= 2 * 64).all()  # at most one move per decision window
    assert (splits.sum(axis=1) == 16).all()
    assert (np.abs(np.diff(splits, axis=0)).sum(axis=1) == 2).all()  # one quantum at a time
    assert splits[-1].tolist() == result["split"]
    # The skewed phase, with its costly recurring keys, pulls quanta into the cost-aware LFU block.
    assert result["split"][1] > 8


def test_without_decisions_adaptive_equals_fixed_split():
    trace, _ = synthetic_workload((Phase("skewed", 5000), Phase("recency", 5000)), capacity=64, seed=3)
    config = replay_config(64, sample_rate=1, decision_window_multiplier=10**6, controller={})
    adaptive = replay(config, trace.keys, trace.costs, trace.sizes)
    fixed = replay(config, trace.keys, trace.costs, trace.sizes, split=[b["initial_quanta"] for b in config["blocks"]])
    assert (adaptive["hits"], adaptive["miss_cost"]) == (fixed["hits"], fixed["miss_cost"])


def python_api_replay(config, keys, costs, sizes):
    """The same replay through the public cache: a hit is a lookup, a miss an insert."""
    cache = AdaptiveCache(config)
    hits = 0
    for key, cost, size in zip(keys.tolist(), costs.tolist(), sizes.tolist()):
        try:
            cache[key]
            hits += 1
        except KeyError:
            cache.set(key, None, cost=cost, size=size)
    stats = cache.stats()
    return hits, stats.miss_cost, [block.quanta for block in stats.split]


@pytest.mark.parametrize(
    "blocks",
    [(("fifo", 8), ("cost_aware_lfu", 8)), (("cost_aware_lfu", 4), ("fifo", 6), ("cost_aware_lfu", 6))],
    ids=lambda blocks: ",".join(f"{kind}:{quanta}" for kind, quanta in blocks),
)
def test_native_replay_agrees_with_the_python_api(blocks):
    trace, _ = synthetic_workload(
        (Phase("recency", 4000), Phase("skewed", 6000), Phase("scan", 2000)), capacity=64, seed=4
    )
    sizes = (trace.keys % np.uint64(3) + np.uint64(1)).astype(np.uint64)
    config = replay_config(64, blocks=blocks, sample_rate=2, decision_window_multiplier=2)
    native = replay(config, trace.keys, trace.costs, sizes)
    assert native["adopted_moves"] > 0  # adaptation is exercised, not only the plain cache
    hits, miss_cost, split = python_api_replay(config, trace.keys, trace.costs, sizes)
    assert native["hits"] == hits
    assert native["miss_cost"] == pytest.approx(miss_cost, rel=1e-12)
    assert native["split"] == split


@pytest.mark.parametrize(
    "config_change, split, message",
    [
        (
            lambda c: c["cache"].update(capacity=1000, capacity_rule="power_of_two"),
            None,
            "cache_capacity is not a power of 2",
        ),
        (lambda c: c["blocks"][0].update(type="mru"), None, "Unknown block type: mru"),
        (lambda c: c["blocks"][0].update(initial_quanta=9), None, "the total quanta isn't the same"),
        (lambda c: None, [8, 7], "the split does not add up to num_of_quanta (16)"),
        (lambda c: None, [16], "the split names 1 blocks, the configuration has 2"),
        (lambda c: None, [17, 2**64 - 1], "does not add up"),  # a sum that wraps is still refused
        ("huge", [2**63] * 3, "does not add up"),  # 3 x 2^63 wraps to 2^63 = num_of_quanta
    ],
    ids=[
        "capacity 1000",
        "type mru",
        "quanta sum",
        "split sum",
        "split length",
        "split sum wraps",
        "split sum wraps to quanta",
    ],
)
def test_bad_configuration_or_split_raises_value_error(config_change, split, message):
    if config_change == "huge":
        config = replay_config(
            2**63,
            num_of_quanta=2**63,
            blocks=(("fifo", 2**63), ("fifo", 0), ("fifo", 0)),
            decision_window_multiplier=1,
            aging_window_multiplier=1,
        )
    else:
        config = replay_config(64, blocks=TWO_BLOCKS)
        config_change(config)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        _native.Replayer(Config.from_mapping(config, max_memory=None), split)


def test_mismatched_arrays_are_refused():
    replayer = _native.Replayer(Config.from_mapping(replay_config(64), max_memory=None))
    keys, costs, sizes = arrays([1, 2, 3])
    with pytest.raises(ValueError, match="same length"):
        replayer.feed(keys, costs[:2], sizes)


def test_next_access():
    assert _native.next_access(np.array([4, 5, 4, 4, 6, 5], np.uint64)).tolist() == [2, 5, 3, -1, -1, -1]


@pytest.mark.parametrize("cost_aware", [True, False], ids=["with GDS and GDSF", "cost_aware=False"])
def test_report_rows_for_every_split(cost_aware):
    from adaptive_tessarin_cache.replay.runner import planned_work

    trace, phases = synthetic_workload((Phase("recency", 3000), Phase("skewed", 3000)), capacity=64, seed=1)
    replayed = []
    report = replay_requests(
        "t",
        trace.keys,
        trace.costs,
        trace.sizes,
        replay_config(64, blocks=(("fifo", 4), ("alru", 6), ("cost_aware_lfu", 6))),
        compare=False,
        cost_aware=cost_aware,
        threads=2,
        progress=replayed.append,
    )
    references = [("GDS", "cost-aware"), ("GDSF", "cost-aware")] if cost_aware else []
    assert [(r.name, r.kind) for r in report.results] == [
        ("adaptive", "adaptive"),
        ("fixed initial split", "fixed"),
        ("FIFO only", "single"),
        ("ALRU only", "single"),
        ("CostAwareLFU only", "single"),
        *references,
    ]
    assert [r.split for r in report.results[2:5]] == [[16, 0, 0], [0, 16, 0], [0, 0, 16]]
    assert report.results[1].split == [4, 6, 6]
    assert all(r.split is None and r.adopted_moves is None for r in report.results[5:])
    assert report.distinct_keys == len(set(trace.keys.tolist()))
    assert all(r.requests == 6000 for r in report.results)
    assert sum(replayed) == planned_work(6000, 3, compare=False, cost_aware=cost_aware)


def greedy_dual_model(keys, weights, capacity, frequency):
    """Exact GreedyDual-Size(-Frequency), the slow way: H = L + w (or L + f x w,
    f the requests since insertion), set on insertion and on every hit; a full
    cache evicts the lowest H, of equal ones the H set first, and L becomes it."""
    entries = {}  # key -> [H, when H was set, f]
    inflation = 0.0
    hits = 0
    miss_cost = 0.0
    for now, (key, w) in enumerate(zip(keys, weights)):
        entry = entries.get(key)
        if entry is not None:
            hits += 1
            entry[2] += 1
            entry[0] = inflation + (entry[2] * w if frequency else w)
            entry[1] = now
            continue
        miss_cost += w
        if len(entries) == capacity:
            victim = min(entries, key=lambda k: (entries[k][0], entries[k][1]))
            inflation = entries.pop(victim)[0]
        entries[key] = [inflation + w, now, 1]
    return hits, miss_cost


@pytest.mark.parametrize("costs", ["mixed", "unit"], ids=["mixed costs and sizes", "unit: every H ties"])
def test_gds_and_gdsf_rows_match_an_exact_model(costs):
    trace, _ = synthetic_workload((Phase("recency", 3000), Phase("skewed", 4000), Phase("scan", 2000)), 32, seed=5)
    keys = trace.keys
    if costs == "mixed":
        # A request's cost varies (H may fall on a hit), and sizes weigh it.
        cost = np.random.default_rng(5).choice([0.5, 1.0, 3.0, 20.0], len(keys))
        sizes = (keys % np.uint64(3) + np.uint64(1)).astype(np.uint64)
    else:
        cost, sizes = np.ones(len(keys)), np.ones(len(keys), np.uint64)
    report = replay_requests("t", keys, cost, sizes, replay_config(32), compare=False, threads=2)
    rows = {r.name: r for r in report.results if r.kind == "cost-aware"}
    weights = (sizes.astype(np.float64) * cost).tolist()
    expected = {
        name: greedy_dual_model(keys.tolist(), weights, 32, frequency)
        for name, frequency in (("GDS", False), ("GDSF", True))
    }
    assert expected["GDS"] != expected["GDSF"]  # the trace tells the two apart
    for name, (hits, miss_cost) in expected.items():
        assert 0 < hits < len(keys)
        assert (rows[name].hits, rows[name].miss_cost) == (hits, pytest.approx(miss_cost, rel=1e-12))


def test_belady_bounds_every_policy_on_hits():
    pytest.importorskip("libcachesim")
    trace, _ = synthetic_workload(
        (Phase("recency", 4000), Phase("skewed", 4000), Phase("scan", 4000)), capacity=64, seed=7
    )
    report = replay_requests("t", trace.keys, trace.costs, trace.sizes, replay_config(64), compare=True)
    names = [r.name for r in report.results]
    assert names[-5:] == [
        "LRU [libCacheSim]",
        "ARC [libCacheSim]",
        "W-TinyLFU [libCacheSim]",
        "S3-FIFO [libCacheSim]",
        "Belady offline optimum (hits) [libCacheSim]",
    ]
    optimum = report.results[-1]
    assert all(r.hits <= optimum.hits for r in report.results)
    assert optimum.hits > report.results[-5].hits  # strictly better than LRU on this trace


def test_chunks_of_any_size_give_the_same_report(monkeypatch):
    """Every policy, libCacheSim's too, sees the requests chunk by chunk: the
    chunking changes nothing, and Belady is left out, with a note, for a trace
    longer than the future it may keep."""
    from adaptive_tessarin_cache.replay import runner

    trace, _ = synthetic_workload((Phase("recency", 3000), Phase("scan", 3000)), capacity=64, seed=3)
    compare = runner.libcachesim_available()

    def rows(chunk):
        monkeypatch.setattr(runner, "CHUNK", chunk)
        report = replay_requests("t", trace.keys, trace.costs, trace.sizes, replay_config(64), compare=compare)
        return [(r.name, r.requests, r.hits, r.miss_cost, r.split) for r in report.results], report

    whole, report = rows(1 << 20)
    assert rows(777)[0] == whole
    assert report.distinct_keys == len(set(trace.keys.tolist())) and report.notes == []
    if compare:
        monkeypatch.setattr(runner, "OPTIMUM_LIMIT", 5000)
        limited, report = rows(1000)
        assert limited == whole[:-1] and not any("Belady" in name for name, *_ in limited)
        assert report.notes == [
            "Belady offline optimum (hits) left out: the trace has more than 5,000 requests, "
            "the most whose future is kept for it"
        ]
