"""User code inside AdaptiveCache's operations: keys whose __hash__ or __eq__ raise,
re-enter the cache or collide, callbacks that re-enter or raise, values whose
destructors use the cache, threads switching inside __eq__, deep keys."""

import gc
import inspect
import json
import math
import sys
import threading

import hypothesis.strategies as st
import pytest
from adaptive_tessarin_cache import AdaptiveCache, ConfigError, default_config
from hypothesis import settings
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule


def roomy_cache(**kwargs):
    """FIFO blocks only and far more room than the tests use: nothing is evicted or refused."""
    return AdaptiveCache(capacity=1024, num_of_quanta=2, sample_rate=1, blocks=[("fifo", 1), ("fifo", 1)], **kwargs)


class Boom(Exception):
    pass


class Key:
    """Equal by number; `hash_of` lets many keys share one hash."""

    def __init__(self, number, hash_of=lambda n: 0):
        self.number = number
        self.hash_of = hash_of

    def __hash__(self):
        return self.hash_of(self.number)

    def __eq__(self, other):
        return isinstance(other, Key) and other.number == self.number

    def __repr__(self):
        return f"Key({self.number})"


class RaisingEq(Key):
    __hash__ = Key.__hash__

    def __eq__(self, other):
        raise Boom("__eq__")


class RaisingHash(Key):
    def __hash__(self):
        raise Boom("__hash__")


class ReentrantEq(Key):
    __hash__ = Key.__hash__
    cache = None

    def __eq__(self, other):
        self.cache.get(Key(-1))
        return False


class HostileKeys(RuleBasedStateMachine):
    """Every operation either does what a dict would do or raises and changes nothing."""

    def __init__(self):
        super().__init__()
        self.cache = roomy_cache()
        self.model = {}  # id(key) -> (key, value)
        colliding = [Key(n) for n in range(4)]
        spread = [Key(n, hash_of=lambda n: n) for n in range(4, 8)]
        ReentrantEq.cache = self.cache
        self.pool = colliding + spread + [RaisingEq(0), RaisingHash(1), ReentrantEq(2)]

    def contents(self):
        # items() is a snapshot of the records: no key's __eq__ or __hash__ runs.
        return {id(key): value for key, value in self.cache.items()}

    def attempt(self, operation):
        before = self.contents()
        try:
            return operation(), None
        except (Boom, RuntimeError) as error:
            assert self.contents() == before  # a failed operation changed nothing
            if isinstance(error, RuntimeError):
                assert "used from inside one of its own operations" in str(error)
            return None, error

    @rule(index=st.integers(0, 10), value=st.integers())
    def store(self, index, value):
        key = self.pool[index]
        _, error = self.attempt(lambda: self.cache.set(key, value))
        if error is None:
            self.model[self.identity(key)] = (self.model.get(self.identity(key), (key,))[0], value)

    @rule(index=st.integers(0, 10))
    def lookup(self, index):
        key = self.pool[index]
        found, error = self.attempt(lambda: self.cache.get(key, "absent"))
        if error is None:
            entry = self.model.get(self.identity(key))
            assert found == ("absent" if entry is None else entry[1])

    @rule(index=st.integers(0, 10))
    def delete(self, index):
        key = self.pool[index]
        _, error = self.attempt(lambda: self.cache.pop(key, None))
        if error is None:
            self.model.pop(self.identity(key), None)

    def identity(self, key):
        """The stored key equal to `key` (the model's own notion of equality: plain Keys by number)."""
        for stored, _ in self.model.values():
            if stored is key or (type(stored) is Key and type(key) is Key and stored.number == key.number):
                return id(stored)
        return id(key)

    @invariant()
    def holds_exactly_the_model(self):
        held = {id(k): (k, v) for k, v in self.cache._items()}  # no comparisons of keys
        assert held == self.model and len(self.cache) == len(self.model)


HostileKeys.TestCase.settings = settings(max_examples=60, stateful_step_count=40, deadline=None)
TestHostileKeys = HostileKeys.TestCase


def test_a_mutation_from_inside_eq_raises_and_changes_nothing():
    c = roomy_cache()
    c[Key(1)] = "one"
    ReentrantEq.cache = c
    with pytest.raises(RuntimeError, match="used from inside one of its own operations"):
        c[ReentrantEq(1)] = "two"
    assert c._items() == [(Key(1), "one")] and c.stats().inserts == 1
    c[Key(2)] = "two"  # the cache works on
    assert len(c) == 2


def test_callbacks_and_destructors_may_use_the_cache():
    seen = []

    def on_evict(key, value):
        seen.append((key, value, key in c, len(c)))
        c.get("probe")  # re-entering from on_evict is allowed: the cache is consistent

    c = AdaptiveCache(capacity=4, num_of_quanta=2, sample_rate=1, blocks=[("fifo", 1), ("fifo", 1)], on_evict=on_evict)

    class Noisy:
        def __del__(self):
            c["from __del__"] = 1

    c["noisy"] = Noisy()
    del c["noisy"]  # the value's destructor runs once the cache is unlocked
    assert c["from __del__"] == 1
    for k in "abcd":
        c[k] = k
    assert seen == [("from __del__", 1, False, 4)]
    assert sorted(c) == list("abcd")


class StoresAgain:
    """A value whose destructor stores its key again, in the mapping that held it."""

    def __init__(self, mapping, key):
        self.mapping, self.key = mapping, key

    def __del__(self):
        self.mapping[self.key] = "again"


LETTING_GO = {
    "pop": lambda m: m.pop("k"),
    "del": lambda m: m.__delitem__("k"),
    "popitem": lambda m: m.popitem(),
    "overwrite": lambda m: m.__setitem__("k", "new"),
    "clear": lambda m: m.clear(),
}


@pytest.mark.parametrize("let_go", LETTING_GO.values(), ids=LETTING_GO.keys())
def test_a_destructor_that_stores_its_key_again_acts_as_on_a_dict(let_go):
    """A model that finds the key back after pop() sees this destructor, not a fault of the cache: the
    store runs when the value's last reference goes, after the operation, as with a dict."""
    results = []
    for mapping in (roomy_cache(), {}):
        mapping["k"] = StoresAgain(mapping, "k")
        let_go(mapping)
        results.append(dict(mapping.items()))
    assert results[0] == results[1] == {"k": "again"}

    c = roomy_cache()
    c["k"] = StoresAgain(c, "k")
    held = c.pop("k")
    assert "k" not in c and len(c) == 0  # a model that still holds the value sees the key gone
    del held
    assert c._items() == [("k", "again")] and len(c) == 1


def test_an_evicted_value_that_stores_its_key_again_evicts_another():
    c = AdaptiveCache(capacity=4, num_of_quanta=2, sample_rate=1, blocks=[("fifo", 1), ("fifo", 1)])
    c["k"] = StoresAgain(c, "k")
    for key in "abcd":
        c[key] = key
    assert c["k"] == "again" and len(c) == len(c._items()) == 4 and c.stats().evictions == 2


def test_a_finalizer_run_by_the_collector_inside_eq_cannot_store(monkeypatch):
    """A known limit: the cyclic collector may run a finalizer while a key's __eq__ holds the cache;
    its store is refused like any use from inside __eq__, reported as unraisable, and lost."""
    c = roomy_cache()
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)

    class Collecting(Key):
        __hash__ = Key.__hash__

        def __eq__(self, other):
            gc.collect()
            return super().__eq__(other)

    c[Collecting(1)] = "one"
    cycle = StoresAgain(c, "from the finalizer")
    cycle.self = cycle
    gc.disable()  # no collection but the one inside __eq__
    try:
        del cycle
        c[Collecting(1)] = "two"  # __eq__ runs, and the collector with it
    finally:
        gc.enable()
    assert c._items() == [(Collecting(1), "two")]
    assert [type(u.exc_value) for u in unraisable] == [RuntimeError]


def test_an_on_evict_error_reaches_the_caller_after_the_store():
    def on_evict(key, value):
        raise Boom(key)

    c = AdaptiveCache(capacity=4, num_of_quanta=2, sample_rate=1, blocks=[("fifo", 1), ("fifo", 1)], on_evict=on_evict)
    for k in "abcd":
        c[k] = k
    with pytest.raises(Boom, match="a"):
        c["e"] = "e"
    assert sorted(c) == list("bcde") and c.stats().evictions == 1


def test_threads_switching_inside_eq_keep_the_index_consistent():
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)

    class Slow(Key):
        __hash__ = Key.__hash__

        def __eq__(self, other):
            sum(range(50))  # room for a thread switch while the cache is locked
            return super().__eq__(other)

    c = roomy_cache()
    errors = []

    def work(seed):
        try:
            for i in range(400):
                key = Slow((seed * 7 + i) % 40, hash_of=lambda n: n % 3)
                if i % 4 == 0:
                    c.pop(key, None)
                else:
                    c[key] = key.number
                value = c.get(key)
                if value is not None and value != key.number:
                    errors.append((key, value))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    try:
        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(switch)
    assert errors == []
    assert all(k.number == v for k, v in c._items()) and len(c) == len(c._items()) <= 40


def test_a_deeply_nested_key():
    key = ()
    for _ in range(5000):
        key = (key,)
    c = AdaptiveCache()
    c[key] = "deep"
    assert c[key] == "deep" and key in c and c.pop(key) == "deep"


def test_a_wrong_argument_names_the_call_the_argument_and_the_key():
    c = AdaptiveCache(size=lambda v: -1)
    with pytest.raises(
        TypeError, match=r"^AdaptiveCache.set\(\): size must be an int in \[0, 2\*\*64\), got -1 \(key 'user:7'\)$"
    ):
        c.set("user:7", "v", size=-1)
    with pytest.raises(TypeError, match=r"^AdaptiveCache.set\(\): cost must be a real number, got 'x' \(key 3\)$"):
        c.set(3, "v", cost="x")
    with pytest.raises(
        TypeError, match=r"AdaptiveCache\[key\] = value: the size function must return .*, got -1 \(key 'k'\)"
    ):
        c["k"] = "v"
    with pytest.raises(TypeError, match="unexpected keyword argument 'weight'"):
        c.set("k", "v", weight=2)
    assert len(c) == 0 and c.stats().inserts == 0


# --- faults found by a hostile re-probe: each case hung, crashed or lost entries before ----------


class Clock:
    def __init__(self, now=0.0):
        self.now = now

    def __call__(self):
        return self.now


def keys_differing_above_bit_32_spread_over_the_index():
    # Python's hashes of i << 32 share their low 32 bits (all zero), and a fold of the two halves of
    # (i << 32) | i is 0 for every i: the index must see every bit.
    assert len({hash(i << 32) & 0xFFFFFFFF for i in range(1, 200)}) == 1
    probes = []

    class Counted(int):
        __hash__ = int.__hash__

        def __eq__(self, other):
            probes.append(1)
            return int(self) == int(other)

    for key_of in (lambda i: i << 32, lambda i: (i << 32) | i, lambda i: (i << 40) | (i << 8)):
        cache = AdaptiveCache(maxsize=4096)
        for i in range(2000):
            cache[Counted(key_of(i))] = i
        probes.clear()
        assert all(cache[Counted(key_of(i))] == i for i in range(2000))
        # One comparison per lookup (the key found), not a scan of its colliding neighbours.
        assert len(probes) < 2 * 2000, len(probes)


def resize_drops_expired_entries_first_and_silently():
    clock, evicted = Clock(), []
    cache = AdaptiveCache(maxsize=8, timer=clock, on_evict=lambda k, v: evicted.append(k))
    cache["a"], cache["b"] = 1, 2
    for i in range(6):
        cache.set(i, i, ttl=1)
    clock.now = 5
    cache.resize(2)
    assert dict(cache.items()) == {"a": 1, "b": 2} and evicted == []
    assert cache.stats().expirations == 6


def fork_from_a_keys_eq_inside_a_locked_call_keeps_the_child_alive():
    import os
    import warnings

    forked = []

    class Forking(Key):
        __hash__ = Key.__hash__

        def __eq__(self, other):
            if not forked:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)
                    forked.append(os.fork())
            return super().__eq__(other)

    cache = roomy_cache()
    cache[Key(1)] = "one"
    cache.get(Forking(2))  # shares the hash 0 with Key(1): its __eq__ runs under the cache's lock
    if forked[0] == 0:  # the child: the lookup ended, the lock is its own again
        status = 1
        try:
            cache[Key(3)] = "three"
            status = 0 if cache[Key(3)] == "three" and cache[Key(1)] == "one" else 1
        finally:
            os._exit(status)
    assert os.waitstatus_to_exitcode(os.waitpid(forked[0], 0)[1]) == 0
    cache[Key(4)] = "four"
    assert cache[Key(4)] == "four"


def a_configuration_below_its_quanta_gets_one_quantum_per_entry():
    import json
    import tempfile
    from pathlib import Path

    from conftest import EXAMPLE_CONFIG

    config = json.loads(json.dumps(EXAMPLE_CONFIG))
    config["cache"]["capacity"] = 8  # the package's own defaults file has 16 quanta
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "small.json"
        path.write_text(json.dumps(config))
        for source in (config, str(path)):
            cache = AdaptiveCache(source)
            assert all(cache.set(i, i) for i in range(8)) and len(cache) == 8
            assert sum(block.quanta for block in cache.stats().split) == 8


def a_non_finite_time_is_refused_and_no_ttl_never_expires():
    clock = Clock(1e300)
    cache = AdaptiveCache(maxsize=8, timer=clock)
    cache["kept"] = 1
    cache.set("short", 2, ttl=5)
    clock.now = 2e300
    assert cache.get("kept") == 1 and "short" not in cache
    for bad in (math.inf, -math.inf, math.nan):
        clock.now = bad
        with pytest.raises(ValueError, match="the timer returned"):
            cache.get("kept")
    clock.now = 3e300
    assert cache.get("kept") == 1


class Named(AdaptiveCache):
    def __init__(self, name, **options):
        super().__init__(**options)
        self.name = name


def copies_of_a_subclass_keep_its_state_and_self_references():
    import copy
    import pickle

    named = Named("users", maxsize=8, max_memory=2**20)
    named["me"] = named
    named.note = "kept"
    with pytest.raises(ValueError):
        named.resize(2**26)  # above its memory budget
    for twin in (copy.deepcopy(named), pickle.loads(pickle.dumps(named))):
        assert type(twin) is Named and twin.name == "users" and twin.note == "kept"
        assert twin.maxsize == 8 and twin["me"] is twin
        with pytest.raises(ValueError):
            twin.resize(2**26)


def missing_answers_a_subclass_miss():
    class Defaulting(AdaptiveCache):
        def __missing__(self, key):
            return ("made", key)

    cache = Defaulting(maxsize=8)
    cache[1] = "one"
    assert cache[1] == "one" and cache[2] == ("made", 2) and 2 not in cache
    assert cache.get(2) is None  # get() does not call it, as for a dict


class Index:
    """An integer-like that is not an int, as numpy.int64 is: operator.index reads it."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def arguments_read_as_their_kind_or_refused_naming_them():
    with pytest.raises(OverflowError, match="ttl"):
        AdaptiveCache(ttl=10**400)
    for ttl in (True, False):
        with pytest.raises(ValueError, match="ttl must be a positive number"):
            AdaptiveCache(ttl=ttl)
        with pytest.raises(ValueError, match="ttl must be a positive number"):
            AdaptiveCache(maxsize=8).set("k", 1, ttl=ttl)
    assert AdaptiveCache(maxsize=1.0).maxsize == 1
    assert AdaptiveCache(maxsize=Index(16)).maxsize == 16
    assert AdaptiveCache(capacity=Index(3)).maxsize == 3
    for maxsize in (16.5, True, Index(0)):
        with pytest.raises(ValueError, match="maxsize must be a whole number >= 1"):
            AdaptiveCache(maxsize=maxsize)


def a_configuration_file_giving_a_member_twice_is_refused_naming_it(tmp_path):
    path = tmp_path / "twice.json"
    path.write_text(json.dumps(default_config()).replace('"cache": {', '"cache": {"capacity": 64, ', 1))
    with pytest.raises(ConfigError, match='member "capacity" twice'):
        AdaptiveCache(str(path))


MAPPING_FAULTS = [
    pytest.param(keys_differing_above_bit_32_spread_over_the_index, id="2-hashes-differing-above-bit-32"),
    pytest.param(resize_drops_expired_entries_first_and_silently, id="3-resize-with-expired-entries"),
    pytest.param(fork_from_a_keys_eq_inside_a_locked_call_keeps_the_child_alive, id="6-fork-inside-eq"),
    pytest.param(a_configuration_below_its_quanta_gets_one_quantum_per_entry, id="7-capacity-below-quanta"),
    pytest.param(a_non_finite_time_is_refused_and_no_ttl_never_expires, id="8-timer-inf-and-huge-times"),
    pytest.param(copies_of_a_subclass_keep_its_state_and_self_references, id="10-11-copies-of-a-subclass"),
    pytest.param(missing_answers_a_subclass_miss, id="15-missing"),
    pytest.param(arguments_read_as_their_kind_or_refused_naming_them, id="also-ttl-and-maxsize-arguments"),
    pytest.param(a_configuration_file_giving_a_member_twice_is_refused_naming_it, id="also-duplicate-json-member"),
]


@pytest.mark.parametrize("case", MAPPING_FAULTS)
def test_mapping_faults(case, tmp_path):
    if "tmp_path" in inspect.signature(case).parameters:
        case(tmp_path)
    else:
        case()
