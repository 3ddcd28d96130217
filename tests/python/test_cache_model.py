"""Random operation sequences on AdaptiveCache against a plain dict of what it must hold."""

import copy

import adaptive_tessarin_cache.cache as cache_module
import hypothesis.strategies as st
from adaptive_tessarin_cache import AdaptiveCache
from hypothesis import settings
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

MAX = 2**64 - 1
REAL_ENGINE_KEY = cache_module.engine_key

# Ints (0 among them), strings and tuples; a few keys are equal across types.
keys = st.one_of(
    st.integers(0, 12),
    st.sampled_from(["a", "b", "", "0"]),
    st.tuples(st.integers(0, 2), st.sampled_from("xy")),
    st.just(3.0),
)
# Cost 0.0 with the largest size is what the engine's "nothing evicted" answer looks like.
weights = st.sampled_from([(None, None), (1.0, 1), (0.0, MAX), (5.0, 3), (0.25, 0)])


class CacheAgainstModel(RuleBasedStateMachine):
    """The cache must hold exactly the model: the values set, minus what was deleted or reported evicted."""

    engine_key = staticmethod(REAL_ENGINE_KEY)

    def __init__(self):
        super().__init__()
        cache_module.engine_key = self.engine_key
        self.evicted = []
        self.cache = AdaptiveCache(
            capacity=8,
            num_of_quanta=4,
            sample_rate=1,
            decision_window_multiplier=1,
            blocks=[("fifo", 1), ("alru", 2), ("cost_aware_lfu", 1)],
            on_evict=lambda k, v: self.evicted.append((k, v)),
        )
        self.model = {}
        self.serial = 0

    def teardown(self):
        cache_module.engine_key = REAL_ENGINE_KEY

    def settle(self):
        """Every evicted key was present with that value; it is gone now."""
        for key, value in self.evicted:
            assert key in self.model and self.model[key] is value
            del self.model[key]
        self.evicted.clear()

    @rule(key=keys, weight=weights)
    def store(self, key, weight):
        self.serial += 1
        value = [self.serial]  # a fresh object: identity tells values apart
        cost, size = weight
        rejections = self.cache.stats().rejections
        if cost is None:
            self.cache[key] = value
        else:
            self.cache.set(key, value, cost=cost, size=size)
        self.model[key] = value
        self.settle()
        if self.cache.stats().rejections > rejections:  # the policy refused a new key
            assert key not in self.cache
            del self.model[key]

    @rule(key=keys)
    def lookup(self, key):
        if key in self.model:
            assert self.cache[key] is self.model[key]
            assert self.cache.get(key) is self.model[key]
        else:
            assert self.cache.get(key, "absent") == "absent"
            assert key not in self.cache

    @rule(key=keys)
    def delete(self, key):
        if key in self.model:
            del self.cache[key]
            del self.model[key]
        else:
            assert self.cache.pop(key, "absent") == "absent"

    @rule(key=keys)
    def pop(self, key):
        assert self.cache.pop(key, None) is self.model.pop(key, None)

    @precondition(lambda self: self.serial % 5 == 4)
    @rule()
    def round_trip(self):
        # A deep copy goes through the same reduction as pickle; the memo keeps the values themselves,
        # so identity still tells them apart. The copy must hold exactly the model.
        memo = {id(value): value for value in self.model.values()}
        self.cache = copy.deepcopy(self.cache, memo)
        self.settle()

    @precondition(lambda self: self.serial % 7 == 6)
    @rule()
    def clear(self):
        self.cache.clear()
        self.model.clear()

    @invariant()
    def holds_exactly_the_model(self):
        assert len(self.cache) == len(self.model) <= self.cache.maxsize
        items = dict(self.cache.items())
        assert items.keys() == self.model.keys()
        assert all(items[k] is v for k, v in self.model.items())

    @invariant()
    def holds_values_only_for_keys_the_engine_holds(self):
        # What keeps memory bounded: a value the engine no longer accounts for would never leave.
        engine_keys = set(self.cache._engine.keys())
        assert {self.engine_key(k) for k in self.model} <= engine_keys


class CacheWithSharedEngineKeys(CacheAgainstModel):
    """The same, with only four engine keys (0 among them) for all the keys."""

    engine_key = staticmethod(lambda key: REAL_ENGINE_KEY(key) % 4)


CacheAgainstModel.TestCase.settings = settings(max_examples=100, stateful_step_count=60, deadline=None)
CacheWithSharedEngineKeys.TestCase.settings = settings(max_examples=100, stateful_step_count=60, deadline=None)
TestCacheAgainstModel = CacheAgainstModel.TestCase
TestCacheWithSharedEngineKeys = CacheWithSharedEngineKeys.TestCase
