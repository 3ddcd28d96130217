"""libCacheSim's policies replayed natively, through the entry points of the
libcachesim wheel's module, against the wheel's own Python classes; the
roster and its selection; the Python route kept for a wheel of another
version."""

import threading

import numpy as np
import pytest
from adaptive_tessarin_cache import _native, default_config
from adaptive_tessarin_cache.config import configure
from adaptive_tessarin_cache.replay import runner
from adaptive_tessarin_cache.replay.workload import Phase, synthetic_workload


@pytest.fixture(scope="module", autouse=True)
def libcachesim():
    """The wheel, when it is the version the native peers drive (the engine's errors keep their
    text beside it: test_config.py checks that in a process of its own)."""
    module = pytest.importorskip("libcachesim")
    if not runner.native_peers_available():
        pytest.skip("libcachesim is not the version the native peers drive")
    return module


CAPACITY = 256  # W-TinyLFU needs a window of 1% of it to hold an entry


@pytest.fixture(scope="module")
def trace():
    """Unit sizes, a recency phase, costly keys among one-offs, a scan: the policies differ on it."""
    trace, _ = synthetic_workload(
        (Phase("recency", 6000), Phase("skewed", 6000), Phase("scan", 6000)), capacity=CAPACITY, seed=11
    )
    return trace.keys, np.ones(len(trace.keys), np.uint64)


def wheel_hits(libcachesim, peer, keys, next_access=None):
    """The wheel's own class with its defaults, fed from Python in a thread of its own: libCacheSim
    keeps its random state per thread, so a randomised policy starts as the native replay's does."""
    out = {}

    def run():
        cache = getattr(libcachesim, peer.cls)(CAPACITY, hashpower=runner._hashpower(CAPACITY))
        request = libcachesim.Request()
        request.obj_size = 1
        hits = 0
        for i, key in enumerate(keys.tolist()):
            request.obj_id = key
            if next_access is not None:
                request.next_access_vtime = int(next_access[i])
            hits += bool(cache.get(request))
        out["hits"], out["params"] = hits, cache._cache.init_params

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return out["hits"], out["params"]


@pytest.mark.parametrize("peer", [*runner.PEERS, runner.OPTIMUM], ids=lambda p: p.label.split()[0])
def test_each_native_peer_gives_the_wheels_hits(libcachesim, trace, peer):
    """Exactly equal, randomised policies (LeCaR, Cacheus, LHD, Hyperbolic, Random) included: the
    native peer swaps in a random state of its own that starts as a new thread's, and fed in two
    chunks by another thread it must not drift from the wheel's run."""
    keys, sizes = trace
    next_access = None
    if peer is runner.OPTIMUM:
        next_access = _native.next_access(keys)
        next_access[next_access < 0] = np.iinfo(np.int64).max
    config = configure(profile="replay", capacity=CAPACITY)
    replayer = runner._native_peer(config, peer, CAPACITY)
    half = len(keys) // 2
    for part in (slice(0, half), slice(half, None)):
        feed = threading.Thread(
            target=replayer.feed,
            args=(
                keys[part],
                np.ones(len(keys[part])),
                sizes[part],
                None if next_access is None else next_access[part],
            ),
        )
        feed.start()
        feed.join()
    hits, params = wheel_hits(libcachesim, peer, keys, next_access)
    assert params == peer.params  # the class's defaults are the parameters passed natively
    assert 0 < replayer.result()["hits"] == hits < len(keys)


@pytest.mark.parametrize("block, peer", [("lru", "LRU"), ("s3fifo", "S3-FIFO")])
def test_an_exact_block_holding_every_quantum_gives_its_classics_hits(libcachesim, trace, block, peer):
    """The exact blocks are the classics themselves: alone in the cache, the same hits as
    libCacheSim's policy of that name (GDS and GDSF are held to the replay's own in C++)."""
    keys, sizes = trace
    config = configure(profile="replay", capacity=CAPACITY, blocks=[("fifo", 0), (block, 16)])
    replayer = _native.Replayer(config, [0, 16], None)
    replayer.feed(keys, np.ones(len(keys)), sizes, None)
    (classic,) = runner.select_peers([peer])
    peer_replayer = runner._native_peer(config, classic, CAPACITY)
    peer_replayer.feed(keys, np.ones(len(keys)), sizes, None)
    assert 0 < replayer.result()["hits"] == peer_replayer.result()["hits"] < len(keys)


def _keys(kind, universe, n, seed):
    rng = np.random.default_rng(seed)
    if kind == "zipf":
        keys = rng.zipf(1.3, n) % universe
    elif kind == "hot":  # three keys take 70% of the requests: LFUDA's frequencies race ahead
        keys = np.where(rng.random(n) < 0.7, rng.integers(0, 3, n), rng.integers(3, universe + 3, n))
    else:
        keys = rng.integers(0, universe, n)
    return keys.astype(np.uint64)


LFUDA = next(p for p in runner.PEERS if p.label == "LFUDA")


@pytest.mark.parametrize(
    "kind, capacity, universe, n, seed",
    [("hot", 64, 128, 10000, 2), ("hot", 256, 512, 16000, 3), ("zipf", 32, 320, 5000, 4), ("hot", 16, 32, 1250, 5)],
)
def test_lfuda_follows_the_wheels_lfuda_request_by_request(libcachesim, kind, capacity, universe, n, seed):
    """LFUDA is replayed by libCacheSim's rules in code of ours (its own scan takes minutes on some
    traces): the same answer to every request, on traces where its frequencies run far apart."""
    keys = _keys(kind, universe, n, seed)
    replayer = runner._native_peer(configure(profile="replay", capacity=capacity), LFUDA, capacity)
    cache = libcachesim.LFUDA(capacity, hashpower=runner._hashpower(capacity))
    request = libcachesim.Request()
    request.obj_size = 1
    ours, theirs = [], []
    for i in range(n):
        before = replayer.result()["hits"]
        replayer.feed(keys[i : i + 1], np.ones(1), np.ones(1, np.uint64))
        ours.append(replayer.result()["hits"] - before)
        request.obj_id = int(keys[i])
        theirs.append(int(cache.get(request)))
    assert ours == theirs and 0 < sum(ours) < n


def test_a_peer_whose_rules_break_down_is_left_out_with_a_note():
    """Sixteen entries over seventeen keys: LFUDA's frequencies double at every turn until they would
    pass 2^63 (where libCacheSim's own LFUDA never returns); its row goes, the others stay."""
    keys = _keys("uniform", 17, 5000, 6)
    ones = np.ones(len(keys))
    report = runner.replay_requests(
        "t", keys, ones, ones, default_config("replay", capacity=16), peers=("LRU", "LFUDA"), optimum=False
    )
    assert [r.name for r in report.results if r.kind == "libcachesim"] == ["LRU [libCacheSim]"]
    assert report.notes == [
        "LFUDA [libCacheSim] left out: libCacheSim's LFUDA's frequencies would pass 2^63 at request 1955"
    ]


def test_the_python_route_gives_the_native_rows(monkeypatch):
    """A wheel of another version replays from Python: the same rows, per-window costs included."""
    trace, _ = synthetic_workload((Phase("recency", 5000), Phase("skewed", 5000)), capacity=CAPACITY, seed=2)
    peers = ("LRU", "S3-FIFO", "LeCaR")

    def rows():
        report = runner.replay_requests(
            "t", trace.keys, trace.costs, trace.sizes, default_config("replay", capacity=CAPACITY), peers=peers
        )
        return [
            (r.name, r.hits, r.miss_cost, r.window_miss_cost.tolist())
            for r in report.results
            if r.kind == "libcachesim"
        ]

    native = rows()
    monkeypatch.setattr(runner, "native_peers_available", lambda: False)
    monkeypatch.setattr(runner, "CHUNK", 3000)  # windows that straddle chunks
    # In a thread of its own, whose random state only LeCaR draws from, as the native peer's.
    python = []
    thread = threading.Thread(target=lambda: python.extend(rows()))
    thread.start()
    thread.join()
    assert [name for name, *_ in native] == [
        "LRU [libCacheSim]",
        "S3-FIFO [libCacheSim]",
        "LeCaR [libCacheSim]",
        "Belady offline optimum (hits) [libCacheSim]",
    ]
    assert python == native
    for _, _, cost, windows in native:
        assert sum(windows) == pytest.approx(cost)


@pytest.mark.parametrize(
    "names, labels",
    [
        (None, runner.DEFAULT_PEERS),
        (["sieve", " LRU"], ("LRU", "Sieve")),  # any case, the roster's order
        (["LRU", "all"], tuple(p.label for p in runner.PEERS)),
    ],
)
def test_select_peers(names, labels):
    assert tuple(p.label for p in runner.select_peers(names)) == labels


def test_an_unknown_peer_is_refused_by_name():
    with pytest.raises(ValueError, match="unknown peer 'LRB'; the peers are LRU, ARC, "):
        runner.select_peers(["LRU", "LRB"])
