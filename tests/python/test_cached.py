"""The cached decorator: memoization, key function, cache_info/cache_clear, cost by wall time."""

import time

import pytest

from adaptive_tessarin_cache import AdaptiveCache, CacheInfo, cached, make_key


def counting(func):
    """func, recording the arguments of every real call in .calls."""
    calls = []

    def wrapper(*args, **kwargs):
        calls.append((args, kwargs))
        return func(*args, **kwargs)

    wrapper.calls = calls
    return wrapper


def test_memoizes_and_reports():
    inner = counting(lambda x, y=0: [x + y])

    @cached(capacity=64)
    def add(x, y=0):
        return inner(x, y=y)

    assert add(1) == [1] and add(1) is add(1)
    assert add(1, y=2) == add(1, 2) == [3]
    assert add(y=2, x=1) == [3]
    assert len(inner.calls) == 4  # add(1), add(1, y=2), add(1, 2), add(y=2, x=1) are distinct keys
    assert add.cache_info() == CacheInfo(hits=2, misses=4, maxsize=64, currsize=4)
    assert add.__name__ == "add" and add.__wrapped__ is not None

    with pytest.raises(TypeError):  # an unhashable argument, as with lru_cache
        add([1])

    add.cache_clear()
    assert add.cache_info() == CacheInfo(0, 0, 64, 0)
    add(1)
    assert len(inner.calls) == 5


def test_bare_decorator_and_exceptions_are_not_cached():
    attempts = []

    @cached
    def flaky(x):
        attempts.append(x)
        if len(attempts) == 1:
            raise ValueError("first time")
        return x

    with pytest.raises(ValueError):
        flaky(1)
    assert flaky(1) == 1 and flaky(1) == 1
    assert attempts == [1, 1] and flaky.cache_info().currsize == 1
    assert isinstance(flaky.cache, AdaptiveCache)


def test_key_function_and_a_shared_cache():
    shared = AdaptiveCache()
    inner = counting(lambda path, verbose=False: path.upper())

    @cached(shared, key=lambda path, verbose=False: path.lower())
    def load(path, verbose=False):
        return inner(path, verbose)

    assert load("A.txt") == "A.TXT"
    assert load("a.TXT", verbose=True) == "A.TXT"  # same key: not recomputed
    assert len(inner.calls) == 1 and shared["a.txt"] == "A.TXT" and load.cache is shared
    assert load.cache_key("X") == "x"

    with pytest.raises(TypeError):
        cached(shared, capacity=64)
    with pytest.raises(TypeError):
        cached({})


def test_make_key():
    assert make_key(1, 2) == make_key(1, 2.0) != make_key(1, 2, 3)
    assert make_key(a=1, b=2) == make_key(b=2, a=1) != make_key(1, 2)
    assert make_key((), (("a", 1),)) != make_key(a=1)


def test_cost_is_the_time_the_call_took():
    @cached(capacity=64)
    def slow(seconds):
        time.sleep(seconds)
        return seconds

    slow(0.05)
    slow(0.0)
    slow(0.05)
    assert 0.05 <= slow.cache.stats().miss_cost < 1.0

    @cached(capacity=64, cost=lambda result: 10.0, size=len)
    def fixed(x):
        return "ab"

    fixed(1)
    assert fixed.cache.stats().miss_cost == 20.0


def test_methods():
    class Squares:
        def __init__(self):
            self.calls = 0

        @cached
        def square(self, x):
            self.calls += 1
            return x * x

    one = Squares()
    assert one.square(3) == one.square(3) == 9 and one.calls == 1
