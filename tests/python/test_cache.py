"""AdaptiveCache as a mapping: values, evictions, deletions, shared engine keys, statistics."""

import contextlib
import json
import os
import re
import subprocess
import sys
import threading
from collections.abc import MutableMapping
from pathlib import Path

import adaptive_tessarin_cache
import adaptive_tessarin_cache.cache as cache_module
import pytest
from adaptive_tessarin_cache import AdaptiveCache, BlockQuanta, ConfigError, default_config, engine_key

MAX = 2**64 - 1


def fifo_cache(capacity=4, **kwargs):
    """Two FIFO blocks: entries leave strictly oldest first."""
    return AdaptiveCache(capacity=capacity, num_of_quanta=2, sample_rate=1, blocks=[("fifo", 1), ("fifo", 1)], **kwargs)


@pytest.fixture
def evictions():
    return []


def test_mapping_operations():
    c = AdaptiveCache()
    assert isinstance(c, MutableMapping)
    c["a"] = [1]
    c[("t", 2)] = "tuple"
    c.set(3, "three", cost=2.5, size=4)
    assert (c["a"], c[("t", 2)], c[3], c.get(3), c.get("zz"), c.get("zz", 0)) == (
        [1],
        "tuple",
        "three",
        "three",
        None,
        0,
    )
    with pytest.raises(KeyError):
        c["zz"]
    assert "a" in c and "zz" not in c
    assert len(c) == c.currsize == 3
    assert set(c) == set(c.keys()) == {"a", ("t", 2), 3}
    assert sorted(map(str, c.values())) == ["[1]", "three", "tuple"]
    assert dict(c.items()) == {"a": [1], ("t", 2): "tuple", 3: "three"}
    assert ("a", [1]) in c.items() and ("a", [2]) not in c.items() and "three" in c.values()

    c["a"] = "new"  # update
    assert c["a"] == "new" and len(c) == 3
    assert c.pop("a") == "new" and c.pop("a", "gone") == "gone"
    with pytest.raises(KeyError):
        c.pop("a")
    assert c.setdefault("s", 5) == 5 and c.setdefault("s", 6) == 5
    c.update({"u": 1}, v=2)
    assert (c["u"], c["v"]) == (1, 2)
    key, value = c.popitem()
    assert key not in c and (key, value) == ("v", 2)
    c.clear()
    assert len(c) == 0 and list(c) == [] and "u" not in c
    with pytest.raises(KeyError):
        c.popitem()
    c["again"] = 1
    assert c["again"] == 1


def test_equal_keys_are_one_key():
    c = AdaptiveCache()
    c[1] = "int"
    assert c[1.0] == c[True] == "int"
    c[1.0] = "float"
    assert len(c) == 1 and c[1] == "float"


class Text(str):
    pass


# Keys are found by equality, not identity: each probe is a new object equal to
# the stored key (built at run time, so never the same object), and keys that
# share a hash but differ stay apart (ints' hashes wrap modulo 2^61 - 1).
@pytest.mark.parametrize(
    "stored, equal, different",
    [
        (10**6, lambda: int("1000000"), 10**6 + 1),
        (-1, lambda: -1.0, -2),  # hash(-1) is -2, as hash(-2) is
        (-5, lambda: -5.0, 5),
        (2**30 - 1, lambda: float(2**30 - 1), 2**30),  # the widest int of one digit, and the next
        (-(2**30), lambda: int(str(-(2**30))), 1 - 2**30),
        (-(10**6), lambda: int("-1000000"), -(10**6 + 2**61 - 1)),
        (2**61 - 1, lambda: int(str(2**61 - 1)), 0),
        (2**64 + 5, lambda: int(str(2**64 + 5)), 2**64 + 5 - (2**61 - 1)),
        ("ascii key", lambda: "".join(["ascii", " key"]), "ascii kez"),
        ("caf\u00e9", lambda: "".join(["caf", "\u00e9"]), "caf\u00e8"),
        ("\u65e5\u672c", lambda: "".join(["\u65e5", "\u672c"]), "\u65e5\u672d"),
        ("\U0001f600!", lambda: "".join(["\U0001f600", "!"]), "\U0001f601!"),
        ("plain", lambda: Text("plain"), "plaim"),
    ],
)
def test_keys_are_found_by_equality(stored, equal, different):
    c = AdaptiveCache()
    c[stored] = "stored"
    c[different] = "different"
    probe = equal()
    assert probe is not stored and probe == stored
    assert probe in c and c[probe] == "stored" and c.get(probe) == "stored"
    assert c[different] == "different"
    c[probe] = "updated"
    assert len(c) == 2 and c[stored] == "updated"
    assert c.pop(equal()) == "updated" and stored not in c and c[different] == "different"


def test_values_are_dropped_with_their_evicted_keys(evictions):
    c = fifo_cache(on_evict=lambda k, v: evictions.append((k, v)))
    for i in range(10):
        c[f"k{i}"] = i
        assert len(c) <= c.maxsize == 4
    assert evictions == [(f"k{i}", i) for i in range(6)]
    assert dict(c.items()) == {f"k{i}": i for i in range(6, 10)}
    assert len(c._engine) == 4
    stats = c.stats()
    assert (stats.inserts, stats.evictions, stats.size, stats.maxsize) == (10, 6, 4, 4)


def test_a_deleted_key_leaves_the_engine_at_once(evictions):
    c = fifo_cache(on_evict=lambda k, v: evictions.append(k))
    for key in "abcd":
        c[key] = key
    del c["b"]
    with pytest.raises(KeyError):
        del c["b"]
    assert "b" not in c and c.get("b") is None and len(c) == 3 and len(c._engine) == 3

    c["e"] = "e"  # the freed place takes it: nothing leaves
    assert evictions == [] and len(c._engine) == 4
    c["b"] = "again"  # a new key again: the oldest leaves, in first-in order without "b"
    assert evictions == ["a"] and c["b"] == "again"
    assert dict(c.items()) == {"c": "c", "d": "d", "e": "e", "b": "again"}


def test_keys_sharing_an_engine_key_are_both_stored(monkeypatch, evictions):
    monkeypatch.setattr(cache_module, "engine_key", lambda key: 7)
    c = AdaptiveCache(on_evict=lambda k, v: evictions.append((k, v)))
    c["a"] = "A"
    c["b"] = "B"  # the same engine key: the two share frequency estimates, nothing else
    assert evictions == [] and (c["a"], c["b"], len(c), len(c._engine)) == ("A", "B", 2, 2)
    del c["b"]
    assert dict(c.items()) == {"a": "A"} and len(c._engine) == 1


def test_an_engine_entry_that_looks_like_nothing_was_evicted(evictions):
    """Engine key 0 with cost 0.0 and size 2**64 - 1 pops exactly like 'nothing evicted'."""
    c = fifo_cache(on_evict=lambda k, v: evictions.append(k))
    c.set(0, "zero", cost=0.0, size=MAX)
    for key in (1, 2, 3):  # not full yet: nothing may be taken as evicted
        c[key] = key
    assert evictions == [] and c[0] == "zero"
    c[4] = 4  # now 0 really leaves
    assert evictions == [0] and 0 not in c and len(c) == 4
    c[5] = 5
    assert evictions == [0, 1] and sorted(c) == [2, 3, 4, 5]


def test_rejected_insert_stores_nothing_and_is_reported():
    # 8 entries in 16 quanta under the power-of-two rule: every block holds 0 entries and the engine takes nothing.
    refused = []
    c = AdaptiveCache(
        capacity=8, num_of_quanta=16, capacity_rule="power_of_two", on_evict=lambda k, v: refused.append((k, v))
    )
    assert c.set("a", 1) is False
    c["b"] = 2
    assert "a" not in c and len(c) == 0 and refused == [("a", 1), ("b", 2)]
    assert (c.stats().inserts, c.stats().rejections) == (2, 2)
    with pytest.raises(ConfigError, match="at least num_of_quanta"):
        AdaptiveCache(capacity=8, num_of_quanta=16)


# (cost, size, error, rule): what set() says of the argument, and what it says of a cost or size function's result.
BAD_WEIGHTS = [
    (float("nan"), None, ValueError, "cost must be a finite number >= 0, got nan"),
    (-0.5, None, ValueError, "cost must be a finite number >= 0, got -0.5"),
    (float("-inf"), None, ValueError, "cost must be a finite number >= 0, got -inf"),
    (float("inf"), 0, ValueError, "cost must be a finite number >= 0, got inf"),
    (10**400, None, ValueError, "cost must be a finite number >= 0, got 1000"),
    ("x", None, TypeError, "cost must be a real number, got 'x'"),
    (None, -1, ValueError, "size must be an int in [0, 2**64), got -1"),
    (None, 2**64, ValueError, "size must be an int in [0, 2**64), got 18446744073709551616"),
    (None, float("nan"), ValueError, "size must be an int in [0, 2**64), got nan"),
    (None, float("inf"), ValueError, "size must be an int in [0, 2**64), got inf"),
    (None, 1.5, TypeError, "size must be an int in [0, 2**64), got 1.5"),
    (None, "x", TypeError, "size must be an int in [0, 2**64), got 'x'"),
    (1e300, 10**10, ValueError, "cost x size must be finite, got inf"),  # the policy multiplies them
]


@pytest.mark.parametrize("cost, size, error, rule", BAD_WEIGHTS)
def test_a_bad_cost_or_size_is_refused_at_the_call_and_changes_nothing(cost, size, error, rule):
    given = {name: value for name, value in (("cost", cost), ("size", size)) if value is not None}
    by_function = {name: (lambda value, bad=bad: bad) for name, bad in given.items()}
    returned = re.sub(r"^(cost|size) must be", r"the \1 function must return", rule)
    c = AdaptiveCache()
    c["a"] = 1
    by_functions = AdaptiveCache(**by_function)
    attempts = [
        (lambda key: c.set(key, 2, **given), f"AdaptiveCache.set(): {rule}"),
        (lambda key: by_functions.__setitem__(key, 2), f"AdaptiveCache[key] = value: {returned}"),
        (lambda key: by_functions.set(key, 2, ttl=60), f"AdaptiveCache.set(): {returned}"),
        (lambda key: by_functions.setdefault(key, 2), f"AdaptiveCache.setdefault(): {returned}"),
    ]
    for attempt, message in attempts:
        for key in ("a", "new"):  # an update and a new key
            with pytest.raises(error, match=f"^{re.escape(message)}.* \\(key '{key}'\\)$") as raised:
                attempt(key)
            if rule.startswith("size") and error is ValueError:  # as every wrong size was before
                assert isinstance(raised.value, TypeError)
    assert dict(c.items()) == {"a": 1} and len(by_functions) == 0
    stats = c.stats()
    assert (stats.inserts, stats.miss_cost, by_functions.stats().inserts) == (1, 1.0, 0)


def test_statistics_and_cost_functions():
    c = AdaptiveCache(cost=lambda v: 2.0, size=len)
    c["abc"] = "xyz"  # cost 2.0 x size 3
    c.set("d", "dd", cost=0.5)  # 0.5 x 2
    c.set("e", "", size=4)  # 2.0 x 4
    c["abc"] = "updated"  # an update is not a miss
    assert c["abc"] == "updated" and c.get("d") == "dd"
    assert c.get("nope") is None
    with pytest.raises(KeyError):
        c["nope"]
    assert "abc" in c and list(c.values()) and list(c.items())  # not lookups
    s = c.stats()
    assert (s.hits, s.misses, s.inserts, s.evictions, s.rejections) == (2, 2, 4, 0, 0)
    assert s.miss_cost == 6.0 + 1.0 + 8.0
    assert s.hit_ratio == 0.5 and s.miss_cost_per_access == 15.0 / 4
    assert s.split == (
        BlockQuanta("FIFO", 1),
        BlockQuanta("CostAwareLFU", 12),
        BlockQuanta("GreedyDual", 3),
        BlockQuanta("GDS", 0),
        BlockQuanta("GDSF", 0),
    )
    assert repr(c) == (
        "AdaptiveCache(currsize=3, maxsize=1024, split='FIFO: 1, CostAwareLFU: 12, GreedyDual: 3, GDS: 0, GDSF: 0')"
    )
    assert AdaptiveCache().stats().hit_ratio == 0.0


def lookup_absent(c):
    with contextlib.suppress(KeyError):
        c["zz"]


def in_thread(operation):
    thread = threading.Thread(target=operation)
    thread.start()
    thread.join()


# (operation on a full cache of "a".."h" whose oldest entry is "a", the (hits, misses) it adds, the key
# the next new key evicts: "b" once "a" was accessed, "a" when it was not; None when the entries change).
ACCESSES = [
    ("c[key]", lambda c: c["a"], (1, 0), "b"),
    ("c[absent]", lookup_absent, (0, 1), "a"),
    ("get", lambda c: c.get("a"), (1, 0), "b"),
    ("get absent", lambda c: c.get("zz", 0), (0, 1), "a"),
    ("in", lambda c: "a" in c and "zz" in c, (0, 0), "a"),
    ("len", len, (0, 0), "a"),
    ("peek", lambda c: (c.peek("a"), c.peek("zz"), c.peek("zz", 0)), (0, 0), "a"),
    ("iter", list, (0, 0), "a"),
    ("keys", lambda c: (list(c.keys()), "a" in c.keys()), (0, 0), "a"),
    ("values", lambda c: (list(c.values()), 0 in c.values()), (0, 0), "a"),
    ("items", lambda c: (list(c.items()), ("a", 0) in c.items()), (0, 0), "a"),
    ("dict(c)", dict, (8, 0), "a"),  # reads c[key] for each key listed: lookups
    ("{**c}", lambda c: {**c}, (8, 0), "a"),
    ("dict(c.items())", lambda c: dict(c.items()), (0, 0), "a"),
    ("==", lambda c: c == dict.fromkeys("abcdefgh", 0), (0, 0), "a"),
    ("stats, repr", lambda c: (c.stats(), repr(c)), (0, 0), "a"),
    ("expire", lambda c: c.expire(), (0, 0), "a"),
    ("setdefault held", lambda c: c.setdefault("a", 9), (0, 0), "a"),
    ("setdefault new", lambda c: c.setdefault("zz", 9), (0, 0), None),
    ("pop", lambda c: c.pop("a"), (0, 0), None),
    ("pop absent", lambda c: c.pop("zz", None), (0, 0), "a"),
    ("popitem", lambda c: c.popitem(), (0, 0), None),
    ("del", lambda c: c.__delitem__("h"), (0, 0), None),
    ("c[key] = value", lambda c: c.__setitem__("a", 1), (0, 0), None),
    ("set", lambda c: c.set("zz", 1, cost=2.0), (0, 0), None),
    ("update", lambda c: c.update({"zz": 1}), (0, 0), None),
    ("another cache's update from it", lambda c: AdaptiveCache().update(c), (0, 0), "a"),
    ("clear", lambda c: c.clear(), (0, 0), None),
    # dict(c) lists the keys and reads c[key] for each: lookups, like any other. A listing changes nothing.
    ("lookups in a keys() loop after a listing", lambda c: (list(c.keys()), [c[k] for k in c.keys()]), (8, 0), "a"),
    ("a lookup after sorted(c.keys())", lambda c: (sorted(c.keys()), c["a"]), (1, 0), "b"),
    ("lookups other than the listed order", lambda c: (list(c.keys()), c["b"], c["a"]), (2, 0), "c"),
    ("another thread's lookup after a listing", lambda c: (list(c.keys()), in_thread(lambda: c["a"])), (1, 0), "b"),
]


@pytest.mark.parametrize("operation, added, evicted_next", [row[1:] for row in ACCESSES], ids=[r[0] for r in ACCESSES])
def test_only_lookups_are_accesses(operation, added, evicted_next):
    evicted = []
    # One approximate-LRU block of 8 entries: an access saves the oldest entry from the next eviction.
    c = AdaptiveCache(
        capacity=8,
        num_of_quanta=2,
        sample_rate=1,
        blocks=[("alru", 2), ("fifo", 0)],
        on_evict=lambda k, v: evicted.append(k),
    )
    for key in "abcdefgh":
        c[key] = 0
    operation(c)
    stats = c.stats()
    assert (stats.hits, stats.misses) == added
    if evicted_next is not None:
        c["new"] = 0
        assert evicted == [evicted_next]


def test_lookups_after_a_full_listing_are_counted_and_the_listing_keeps_nothing_alive():
    import gc
    import weakref

    class Key(str):
        pass

    c = AdaptiveCache()
    for i in range(10):
        c[i] = i
    sorted(c.keys())
    assert [c[i] for i in range(10)] == list(range(10)) and c.stats().hits == 10
    key = Key("big")
    c[key] = 1
    watch = weakref.ref(key)
    list(c.keys())
    del key
    c.clear()
    gc.collect()
    assert watch() is None


def test_reset_stats_zeroes_the_counters_and_keeps_the_entries():
    c = fifo_cache(capacity=4, ttl=60)
    for key in range(6):
        c.set(key, key, cost=2.0)
    c[5], c.get("zz")
    before = c.stats()
    assert (before.hits, before.misses, before.inserts, before.evictions, before.miss_cost) == (1, 1, 6, 2, 12.0)
    c.reset_stats()
    after = c.stats()
    assert (after.hits, after.misses, after.inserts, after.evictions, after.rejections, after.expirations) == (0,) * 6
    assert after.miss_cost == 0.0 and (after.size, after.split) == (before.size, before.split)
    assert dict(c.items()) == {2: 2, 3: 3, 4: 4, 5: 5}
    c[2]
    assert c.stats().hits == 1


def test_split_follows_the_adopted_moves():
    # A recency-friendly workload on a cache that starts all-FIFO but for one
    # quantum: the controller moves quanta, and the split reports each move.
    c = AdaptiveCache(
        capacity=64, num_of_quanta=8, sample_rate=1, decision_window_multiplier=1, blocks=[("fifo", 7), ("alru", 1)]
    )
    seen = set()
    for i in range(3000):
        key = (i * 7919) % 97 if i % 3 else i % 13
        if c.get(key) is None:
            c[key] = key
        seen.add(c.stats().split)
    assert all(sum(q for _, q in split) == 8 for split in seen)
    assert len(seen) > 1


def test_threads_keep_values_with_their_keys():
    c = AdaptiveCache(
        capacity=64, num_of_quanta=4, sample_rate=1, blocks=[("fifo", 1), ("alru", 2), ("cost_aware_lfu", 1)]
    )
    errors = []

    def work(seed):
        for i in range(3000):
            key = (seed * 31 + i * 17) % 200
            value = c.get(key)
            if value is not None and value != key * 3:
                errors.append((key, value))
            if i % 5 == 0:
                c.pop(key, None)
            else:
                c[key] = key * 3

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(c) <= 64 and all(v == k * 3 for k, v in c.items())


def test_keys_with_one_engine_key_are_both_stored():
    # hash(-1) == hash(-2): the same engine key, so the later key is probed onward.
    assert engine_key(-1) == engine_key(-2)
    c = AdaptiveCache()
    c[-1], c[-2] = "minus one", "minus two"
    assert (c[-1], c[-2], len(c), len(c._engine)) == ("minus one", "minus two", 2, 2)
    del c[-1]
    c[-3] = "three"  # hash -3: its own engine key
    assert dict(c.items()) == {-2: "minus two", -3: "three"}


def test_entries_expire_after_their_ttl(monkeypatch):
    import time

    c = AdaptiveCache(ttl=0.05)
    c["short"] = 1
    c.set("long", 2, ttl=60)
    c.set("default", 3, ttl=None)
    assert c["short"] == 1 and "long" in c
    time.sleep(0.1)
    assert c.get("short") is None and "default" not in c and c["long"] == 2
    assert sorted(c) == ["long"] and dict(c.items()) == {"long": 2}
    assert len(c) == 1  # both expired entries were found and removed on the way
    stats = c.stats()
    assert (stats.hits, stats.misses, stats.expirations) == (2, 1, 2)

    c.set("a", 1, ttl=0.05)
    c.set("b", 2, ttl=0.05)
    c.set("b", 2, ttl=60)  # an update starts a new time to live
    time.sleep(0.1)
    assert len(c) == 3 and c.expire() == 1 and sorted(c) == ["b", "long"]

    plain = AdaptiveCache()
    plain["k"] = 1
    plain.set("k", 1, ttl=0.05)  # the first deadline of this cache comes with an update
    time.sleep(0.1)
    assert "k" not in plain and plain.get("k") is None and plain.stats().expirations == 1


@pytest.mark.parametrize(
    "ttl, error", [(0, ValueError), (-1.0, ValueError), (float("nan"), ValueError), ("1", TypeError)]
)
def test_a_bad_ttl_is_refused(ttl, error):
    with pytest.raises(error, match="ttl must be a positive number of seconds"):
        AdaptiveCache(ttl=ttl)
    c = AdaptiveCache()
    with pytest.raises(error, match=r"AdaptiveCache.set\(\): ttl must be .* \(key 'k'\)"):
        c.set("k", 1, ttl=ttl)
    assert len(c) == 0


def test_pickle_deepcopy_and_copy_keep_the_entries_their_weights_and_ttl():
    import copy
    import pickle

    c = AdaptiveCache(capacity=64, ttl=300.0)
    for i in range(10):
        c.set(i, [i], cost=i + 0.5, size=i + 1, ttl=None if i % 2 else 50.0)
    c[0]  # 0 becomes the most recently used
    for restored in (pickle.loads(pickle.dumps(c)), copy.deepcopy(c), copy.copy(c)):
        assert dict(restored.items()) == dict(c.items()) and restored.maxsize == 64
        exported = {key: rest for key, *rest in restored._export()}
        for i in range(10):
            value, cost, size, left = exported[i]
            assert (cost, size) == (i + 0.5, i + 1)
            assert (0 < left <= 50.0) if i % 2 == 0 else (250.0 < left <= 300.0)
        # Stored again least recently used first: the most recent last.
        assert restored._export()[-1][0] == 0
        assert restored.stats().hits == restored.stats().misses == 0
        restored["new"] = 1  # the cache's own ttl came along
        assert 250.0 < restored._export()[-1][-1] <= 300.0
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        pickle.dumps(AdaptiveCache(cost=lambda value: 1.0))  # functions pickle by reference


def test_an_instance_without_init_and_a_second_init_are_refused():
    bare = AdaptiveCache.__new__(AdaptiveCache)
    for use in (
        lambda: bare[1],
        lambda: bare.__setitem__(1, 1),
        lambda: 1 in bare,
        lambda: len(bare),
        bare.popitem,
        bare.clear,
        bare.stats,
        lambda: bare.get(1),
        lambda: bare.peek(1),
        bare.reset_stats,
        lambda: list(bare),
        lambda: list(bare.keys()),
    ):
        with pytest.raises(TypeError, match="not initialised"):
            use()
    c = AdaptiveCache()
    with pytest.raises(TypeError, match="already initialised"):
        c.__init__(capacity=2048)
    assert c.maxsize == 1024


def test_import_leaves_asyncio_and_importlib_metadata_for_when_they_are_needed():
    script = """if True:
        import sys
        import adaptive_tessarin_cache
        print("asyncio" in sys.modules, "importlib.metadata" in sys.modules)
        assert isinstance(adaptive_tessarin_cache.__version__, str) and "importlib.metadata" in sys.modules

        @adaptive_tessarin_cache.cached
        async def twice(x):
            return 2 * x

        import asyncio
        assert asyncio.run(twice(1)) == 2 and twice.cache_info().misses == 1
    """
    package_root = str(Path(os.path.abspath(adaptive_tessarin_cache.__file__)).parents[1])  # symlinks kept
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")]))}
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "False False\n"


@pytest.mark.parametrize("capacity", [1, 2, 4, 8, 16])
def test_a_small_capacity_holds_exactly_that_many_entries(capacity):
    c = AdaptiveCache(capacity=capacity)
    for i in range(capacity):
        c[i] = i
    assert len(c) == capacity and all(c[i] == i for i in range(capacity))
    assert sum(q for _, q in c.stats().split) == min(capacity, 16)
    c["one more"] = 0
    assert len(c) == capacity


def test_popitem_takes_the_newest_entry_and_reaches_the_freed_slots_below():
    c = AdaptiveCache(capacity=64)
    for i in range(10):
        c[i] = i
    assert [c.popitem()[0] for _ in range(3)] == [9, 8, 7]
    del c[3]
    c["late"] = 1  # takes the freed slot of 3, below 4, 5, 6
    assert [c.popitem()[0] for _ in range(len(c))] == [6, 5, 4, "late", 2, 1, 0]
    with pytest.raises(KeyError):
        c.popitem()


def test_a_cache_is_built_from_its_checked_text_without_a_file(monkeypatch, tmp_path):
    import tempfile

    from adaptive_tessarin_cache._native import CacheCore

    def no_files(*args, **kwargs):
        raise AssertionError("a temporary file was made")

    monkeypatch.setattr(tempfile, "mkstemp", no_files)
    path = tmp_path / "cache.json"
    path.write_text(json.dumps(default_config(capacity=64)))
    for source in (None, default_config(capacity=64), str(path)):
        c = AdaptiveCache(source) if source is not None else AdaptiveCache(capacity=64)
        c["k"] = 1
        assert c["k"] == 1 and c.maxsize == 64
    # The native mapping takes only a checked configuration; the interpreter goes on.
    with pytest.raises(TypeError, match="expected a Config, not str"):
        CacheCore()._open('{"cache": {"capacity": 3}}', None, None, None, None, None, None)


def test_resize_keeps_the_most_recently_used_and_refuses_what_the_engine_would():

    evicted = []
    c = AdaptiveCache(capacity=64, on_evict=lambda key, value: evicted.append(key))
    for i in range(64):
        c[i] = i
    for i in range(60, 64):
        c[i]  # the most recently used now
    c.resize(8)
    assert c.maxsize == 8 and len(c) == 8
    assert all(i in c for i in range(60, 64)) and len(evicted) == 56
    assert sorted(evicted + list(c)) == list(range(64))
    c.resize(128)
    assert c.maxsize == 128 and len(c) == 8
    for i in range(200):
        c[i] = i
    assert len(c) == 128
    c.resize(100)  # any whole number of entries
    assert c.maxsize == 100 and len(c) == 100
    with pytest.raises(ConfigError, match="above the budget"):
        c.resize(2**26)  # the memory budget holds for a resize too
    with pytest.raises(ConfigError, match="maxsize must be a whole number >= 1|capacity must be"):
        c.resize(0)
    assert c.maxsize == 100 and len(c) == 100
