"""What people who come from functools and cachetools write: their call shapes, their mistakes caught where
they are made, and a time_saved that the cost-aware choice of keys does not inflate."""

import copy
import datetime
import random
import threading

import pytest
from adaptive_tessarin_cache import AdaptiveCache, cached, cached_method, decorator, default_config


def _shared_cache_is_used():
    store = AdaptiveCache(64)
    f = cached(cache=store, key=lambda x: x, lock=threading.RLock(), info=True)(lambda x: [x])
    assert f(1) == [1] and f(1) is f(1) and f.cache is store and len(store) == 1
    return f.cache_info()[:2], (2, 1)


def _copied_cache():
    store = AdaptiveCache(16, ttl=datetime.timedelta(minutes=5))
    value = ["shared"]
    store.set("a", value, cost=2.0, ttl=datetime.timedelta(seconds=30))
    store["b"] = 2
    duplicate = copy.copy(store)
    duplicate["c"] = 3
    del store["b"]
    assert duplicate.peek("a") is value and duplicate.maxsize == 16
    return (sorted(store), sorted(duplicate)), (["a"], ["a", "b", "c"])


def _unbounded_default_and_negative():
    @cached
    def bare(x):
        return x

    return (
        bare.cache_parameters()["maxsize"],
        cached(maxsize=-1)(abs).cache_parameters()["maxsize"],
        cached(-5)(abs).cache_parameters()["maxsize"],
        cached_method(maxsize=-1)(abs).cache_parameters()["maxsize"],
    ), (128, 0, 0, 0)


@pytest.mark.parametrize(
    ("build", "expected"),
    [
        pytest.param(lambda: AdaptiveCache(100).maxsize, 100, id="AdaptiveCache(100) is maxsize=100"),
        pytest.param(lambda: AdaptiveCache(default_config(capacity=64)).maxsize, 64, id="a mapping by position"),
        pytest.param(lambda: AdaptiveCache(7, ttl=1.5).maxsize, 7, id="an int with other options"),
        pytest.param(
            lambda: cached(ttl=datetime.timedelta(minutes=2))(abs).cache_parameters()["ttl"], 120.0, id="ttl timedelta"
        ),
        pytest.param(lambda: cached(maxsize=0)(abs).cache_info()[2], 0, id="maxsize=0 caches nothing"),
        pytest.param(_shared_cache_is_used, None, id="cachetools keywords cache key lock info"),
        pytest.param(_copied_cache, None, id="copy.copy is independent and shares the values"),
        pytest.param(_unbounded_default_and_negative, None, id="bare @cached holds 128; negative maxsize is 0"),
    ],
)
def test_call_shapes_of_functools_and_cachetools(build, expected):
    got = build()
    if expected is None:  # the case returns (got, expected) itself
        got, expected = got
    assert got == expected


@pytest.mark.parametrize(
    ("make", "message"),
    [
        pytest.param(lambda: cached(cost="slow"), r"cost must be a function or None, not str 'slow'", id="cost"),
        pytest.param(lambda: cached(size=3), r"size must be a function or None, not int", id="size"),
        pytest.param(lambda: cached(key="id"), r"key must be a function or None, not str", id="key"),
        pytest.param(lambda: cached(maxsize=8)(42), r"cached\(...\) decorates a function .* not int 42", id="target"),
        pytest.param(lambda: cached(0)("f"), r"decorates a function or method, not str", id="target uncached"),
        pytest.param(lambda: cached_method(maxsize=8)(None), r"cached_method\(...\) decorates", id="method target"),
        pytest.param(lambda: cached(AdaptiveCache(8), cache=AdaptiveCache(8)), r"both by position and", id="2 caches"),
        pytest.param(lambda: cached(info="yes"), r"info must be True or False", id="info"),
        pytest.param(lambda: cached(cache={}), r"cache must be an AdaptiveCache, not dict", id="cache kind"),
        pytest.param(lambda: AdaptiveCache(8, maxsize=8), r"AdaptiveCache\(8\) gives maxsize already", id="maxsize x2"),
    ],
)
def test_mistakes_raise_type_error_when_decorating(make, message):
    with pytest.raises(TypeError, match=message):
        make()


class StepClock:
    """perf_counter for the decorator, moved on by the decorated function by what each computation takes."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def _replay(monkeypatch, duration, calls=6000, keys=300, capacity=24):
    """Zipf-like calls of a function whose computation of key k takes duration(k, rng) on a fake clock;
    returns (cache_info(), the durations of every computation, the hits per key)."""
    clock = StepClock()
    monkeypatch.setattr(decorator, "_clock", clock)
    rng = random.Random(5)
    durations = []

    @cached(maxsize=capacity)
    def compute(k):
        durations.append(duration(k, rng))
        clock.now += durations[-1]
        return k

    weights = [1.0 / (rank + 1) ** 0.8 for rank in range(keys)]
    hits = {}
    for k in rng.choices(range(keys), weights=weights, k=calls):
        before = len(durations)
        compute(k)
        if len(durations) == before:
            hits[k] = hits.get(k, 0) + 1
    return compute.cache_info(), durations, hits


def test_time_saved_of_jittered_keys_is_the_functions_mean_not_what_the_kept_keys_measured(monkeypatch):
    # Every key takes 1-2 ms at random: the cost-aware cache keeps the keys that came out slow, and
    # crediting a hit at its key's own measurement overstates the saving.
    info, durations, hits = _replay(monkeypatch, lambda k, rng: rng.uniform(0.001, 0.002))
    true_saving = info.hits * sum(durations) / len(durations)
    assert info.hits == sum(hits.values()) > 1000
    assert info.time_saved == pytest.approx(true_saving, rel=0.03)
    assert info.miss_cost == pytest.approx(sum(durations), rel=0.04)  # exact, up to the rounding of costs


def test_time_saved_keeps_the_keys_own_times_when_they_differ_for_real(monkeypatch):
    # Each key always takes its own time: nothing to shrink, a hit saves its key's time (as rounded).
    own = {k: 0.001 * (1 + (k * 7919) % 50) for k in range(300)}
    info, _, hits = _replay(monkeypatch, lambda k, rng: own[k])
    assert info.time_saved == pytest.approx(sum(own[k] * n for k, n in hits.items()), rel=0.04)


def test_time_saved_before_enough_repeats_is_each_keys_measured_time(monkeypatch):
    # Fewer keys computed again than MIN_REPEATS: the noise is unknown, hits count at their keys' times.
    info, durations, hits = _replay(monkeypatch, lambda k, rng: 0.5 + k, calls=40, keys=4, capacity=8)
    assert len(durations) == 4 and info.time_saved == pytest.approx(sum((0.5 + k) * n for k, n in hits.items()))
