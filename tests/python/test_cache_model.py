"""Random operation sequences on AdaptiveCache against a plain dict of what it must hold.

Every value that leaves the cache is either reported to on_evict (evicted or
refused) or was deleted, popped or expired by the test's own clock; so at
every step the cache shows exactly the model's unexpired entries.
"""

import copy
import math

import adaptive_tessarin_cache.cache as cache_module
import hypothesis.strategies as st
from adaptive_tessarin_cache import AdaptiveCache
from hypothesis import settings
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

MAX = 2**64 - 1
REAL_ENGINE_KEY = cache_module.engine_key


class HighBits:
    """A key whose hash differs from its neighbours' only above bit 32 (their low 32 bits are all 7)."""

    def __init__(self, number):
        self.number = number

    def __hash__(self):
        return (self.number << 32) | 7

    def __eq__(self, other):
        return type(other) is HighBits and other.number == self.number

    def __repr__(self):
        return f"HighBits({self.number})"


# Ints (0 among them), strings and tuples; a few keys are equal across types. Some hash patterns
# share their low 32 bits: ints i << 32, and keys whose hashes are (i << 32) | 7.
keys = st.one_of(
    st.integers(0, 12),
    st.sampled_from(["a", "b", "", "0"]),
    st.tuples(st.integers(0, 2), st.sampled_from("xy")),
    st.just(3.0),
    st.integers(1, 6).map(lambda i: i << 32),
    st.integers(0, 5).map(HighBits),
)
# Cost 0.0 with the largest size is what the engine's "nothing evicted" answer looks like.
weights = st.sampled_from([(None, None), (1.0, 1), (0.0, MAX), (5.0, 3), (0.25, 0)])
ttls = st.sampled_from([None, None, 1.0, 3.0, math.inf])


class Boom(Exception):
    """What on_evict raises when the test arms it."""


class Clock:
    """The cache's timer: time moves only when the test says."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


class CacheAgainstModel(RuleBasedStateMachine):
    engine_key = staticmethod(REAL_ENGINE_KEY)

    def __init__(self):
        super().__init__()
        cache_module.engine_key = self.engine_key
        self.clock = Clock()
        self.reported = []
        self.evicted = []  # every key on_evict was given, in order
        self.armed = False
        self.cache = AdaptiveCache(
            capacity=8,
            num_of_quanta=4,
            sample_rate=1,
            decision_window_multiplier=1,
            blocks=[("fifo", 1), ("alru", 2), ("cost_aware_lfu", 1)],
            on_evict=self.on_evict,
            timer=self.clock,
        )
        self.model = {}  # key -> value, expired ones until the cache is known to have dropped them
        self.deadlines = {}
        self.serial = 0

    def teardown(self):
        cache_module.engine_key = REAL_ENGINE_KEY

    def on_evict(self, key, value):
        self.reported.append((key, value))
        self.evicted.append(key)
        if self.armed:
            self.armed = False
            raise Boom

    def call(self, operation, *args, **kwargs):
        """The operation's result; an armed on_evict's Boom is the operation's error, after it took effect."""
        try:
            return operation(*args, **kwargs)
        except Boom:
            return None
        finally:
            self.settle()

    def settle(self):
        """Every reported value was held under its key (expired or not); it is gone now."""
        for key, value in self.reported:
            assert key in self.model and self.model[key] is value
            del self.model[key]
            self.deadlines.pop(key, None)
        self.reported.clear()

    def expired(self, key):
        return self.deadlines.get(key, math.inf) <= self.clock.now

    def live(self):
        return {k: v for k, v in self.model.items() if not self.expired(k)}

    def forget_expired(self):
        for key in [k for k in self.model if self.expired(k)]:
            del self.model[key]
            del self.deadlines[key]

    def put(self, key, value, ttl):
        self.model[key] = value
        self.deadlines.pop(key, None)
        if ttl is not None and ttl != math.inf:
            self.deadlines[key] = self.clock.now + ttl

    @rule(key=keys, weight=weights, ttl=ttls)
    def store(self, key, weight, ttl):
        self.serial += 1
        value = [self.serial]  # a fresh object: identity tells values apart
        cost, size = weight
        if cost is None and ttl is None:
            self.put(key, value, None)
            self.call(self.cache.__setitem__, key, value)
        else:
            self.put(key, value, ttl)
            stored = self.call(self.cache.set, key, value, cost=cost, size=size, ttl=ttl)
            assert stored is None or stored == (key in self.model)

    @rule(key=keys)
    def lookup(self, key):
        if key in self.live():
            assert self.cache[key] is self.model[key]
            assert self.cache.get(key) is self.model[key]
        else:
            assert self.cache.get(key, "absent") == "absent"
            assert key not in self.cache
            self.model.pop(key, None)  # an expired one is dropped by the lookup
            self.deadlines.pop(key, None)

    @rule(key=keys)
    def pop(self, key):
        expected = self.live().get(key)
        assert self.cache.pop(key, None) is expected
        self.model.pop(key, None)
        self.deadlines.pop(key, None)

    @rule(key=keys)
    def setdefault(self, key):
        self.serial += 1
        fallback = [self.serial]
        if key in self.live():
            assert self.call(self.cache.setdefault, key, fallback) is self.model[key]
        else:
            self.put(key, fallback, None)
            self.call(self.cache.setdefault, key, fallback)

    @rule()
    def popitem(self):
        if not self.live():
            try:
                self.cache.popitem()
            except KeyError:
                pass
            else:
                raise AssertionError("popitem found an entry the model does not hold")
        else:
            key, value = self.cache.popitem()
            assert self.model.pop(key) is value and not self.expired(key)
            self.deadlines.pop(key, None)

    @rule(seconds=st.sampled_from([0.5, 1.0, 2.5]))
    def time_passes(self, seconds):
        self.clock.now += seconds

    @rule()
    def expire(self):
        due = [k for k in self.model if self.expired(k)]
        assert self.cache.expire() <= len(due)
        self.forget_expired()

    @rule(capacity=st.integers(1, 40))
    def resize(self, capacity):
        """Expired entries leave first, silently: they reach no on_evict and take no room from the live ones."""
        live, stale = self.live(), {k for k in self.model if self.expired(k)}
        first = len(self.evicted)
        armed = self.armed
        self.call(self.cache.resize, capacity)
        assert self.cache.maxsize == capacity and len(self.cache) <= capacity
        assert not stale & set(self.evicted[first:])
        self.forget_expired()
        if len(live) <= capacity and not armed:
            assert dict(self.cache.items()).keys() == live.keys()

    @rule()
    def arm(self):
        self.armed = True

    @precondition(lambda self: self.serial % 5 == 4)
    @rule()
    def round_trip(self):
        # A deep copy goes through the same reduction as pickle; the memo keeps the values, the clock and
        # the machine itself (on_evict is its method), so identity still tells them apart.
        memo = {id(value): value for value in self.model.values()}
        memo[id(self)] = self
        memo[id(self.clock)] = self.clock
        self.cache = copy.deepcopy(self.cache, memo)
        self.forget_expired()  # the copy holds only what had not expired

    @precondition(lambda self: self.serial % 7 == 6)
    @rule()
    def clear(self):
        self.cache.clear()
        self.model.clear()
        self.deadlines.clear()

    @invariant()
    def shows_exactly_the_model(self):
        live = self.live()
        assert len(live) <= len(self.cache) <= min(len(self.model), self.cache.maxsize)
        items = dict(self.cache.items())
        assert items.keys() == live.keys()
        assert all(items[k] is v for k, v in live.items())

    @invariant()
    def the_engine_holds_one_entry_per_key(self):
        # What keeps memory bounded: no value stays without an entry the engine may evict.
        assert len(self.cache._engine) == len(self.cache)


class CacheWithSharedEngineKeys(CacheAgainstModel):
    """The same, with only four engine keys (0 among them) for all the keys: they share frequency estimates."""

    engine_key = staticmethod(lambda key: REAL_ENGINE_KEY(key) % 4)


CacheAgainstModel.TestCase.settings = settings(max_examples=150, stateful_step_count=60, deadline=None)
CacheWithSharedEngineKeys.TestCase.settings = settings(max_examples=60, stateful_step_count=60, deadline=None)
TestCacheAgainstModel = CacheAgainstModel.TestCase
TestCacheWithSharedEngineKeys = CacheWithSharedEngineKeys.TestCase
