"""The cached decorators: memoization, keys, one computation per key (threads and coroutines), stable costs, methods."""

import asyncio
import copy
import functools
import gc
import inspect
import pickle
import re
import sys
import threading
import time
import traceback
import weakref

import pytest
from adaptive_tessarin_cache import (
    AdaptiveCache,
    CacheInfo,
    ConfigError,
    cached,
    cached_method,
    decorator,
    default_config,
    make_key,
    make_typed_key,
)
from adaptive_tessarin_cache.decorator import _COROUTINE_ADVICE, UNBOUNDED_MAXSIZE, UncachedResultWarning

WAIT = 10.0  # seconds before a blocked test gives up instead of hanging


def counting(func):
    """func, recording the arguments of every real call in .calls."""
    calls = []

    def wrapper(*args, **kwargs):
        calls.append((args, kwargs))
        return func(*args, **kwargs)

    wrapper.calls = calls
    return wrapper


class LookupCounting(AdaptiveCache):
    """A cache that counts lookups, so that a computation can wait until every caller has looked its key up.

    After a miss, a caller peeks at the key once more and joins the computation
    in flight in one step (under the decorator's lock), so once all have peeked,
    all that did not find it wait for that computation.
    """

    def peek(self, key, default=None):
        value = super().peek(key, default)
        with self.counted:
            self.lookups += 1
            self.counted.notify_all()
        if self.lookups >= self.expected:
            self.all_looked_up.set()
        return value

    def wait(self):
        with self.counted:
            assert self.counted.wait_for(lambda: self.lookups >= self.expected, timeout=WAIT)


def lookup_counting(expected):
    cache = LookupCounting(capacity=64)
    cache.expected = expected
    cache.lookups = 0
    cache.counted = threading.Condition()
    cache.all_looked_up = asyncio.Event()  # for callers on one event loop
    return cache


def in_threads(n, target):
    """Runs target() in n threads started together; returns what each returned or raised."""
    barrier = threading.Barrier(n)
    outcomes = [None] * n

    def run(i):
        barrier.wait(timeout=WAIT)
        try:
            outcomes[i] = target()
        except BaseException as error:  # noqa: BLE001 - the outcome under test
            outcomes[i] = error

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=WAIT)
        assert not thread.is_alive()
    return outcomes


# --- memoization ----------------------------------------------------------------


def test_memoizes_and_reports():
    inner = counting(lambda x, y=0: [x + y])

    @cached(capacity=64)
    def add(x, y=0):
        return inner(x, y=y)

    assert add(1) == [1] and add(1) is add(1)
    assert add(1, y=2) == add(1, 2) == [3]
    assert add(y=2, x=1) == [3]
    assert len(inner.calls) == 4  # add(1), add(1, y=2), add(1, 2), add(y=2, x=1) are distinct keys
    info = add.cache_info()
    assert info[:4] == (2, 4, 64, 4) and info.miss_cost >= 0.0 and info.time_saved >= 0.0
    assert add.__name__ == "add" and add.__wrapped__ is not None

    with pytest.raises(TypeError):  # an unhashable argument, as with lru_cache
        add([1])

    add.cache_clear()
    assert add.cache_info() == CacheInfo(0, 0, 64, 0, 0.0, 0.0)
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
    assert len(inner.calls) == 1 and len(shared) == 1 and load.cache is shared
    assert load.cache_key("A.TXT") in shared  # the key the cache holds the call's result under
    assert load.cache_key("X")[1] == "x"  # in a cache given to it: the key function's key, beside the function's own

    with pytest.raises(TypeError):
        cached(shared, capacity=64)
    with pytest.raises(TypeError):
        cached({})
    with pytest.raises(ValueError, match="ttl"):
        cached(ttl=0)


def test_make_key():
    assert make_key(1, 2) == make_key(1, 2.0) != make_key(1, 2, 3)
    assert make_key(a=1, b=2) == make_key(b=2, a=1) != make_key(1, 2)
    assert make_key((), (("a", 1),)) != make_key(a=1)
    # The shapes the memoizer's own calls store under (cache_key gives them back).
    assert make_key(1, b=2, a=3) == ((1,), (("a", 3), ("b", 2)))
    assert make_typed_key(1, b=2.0) == ((1,), (("b", 2.0),), (int,), (float,)) and make_typed_key(1) == ((1,), (int,))


# --- the names functools.lru_cache users know -------------------------------------------

# Calls that typed keys tell apart when their arguments' types differ.
TYPED_CALLS = [((3,), {}), ((3.0,), {}), ((True,), {}), ((1,), {}), ((1.0,), {}), (("3",), {})]
TYPED_CALLS += [((), {"x": 3}), ((), {"x": 3.0}), ((1, (2,)), {}), ((1.0, (2.0,)), {}), ((3,), {}), ((1, (2,)), {})]


@pytest.mark.parametrize("typed", [False, True])
@pytest.mark.parametrize("memoizer", [cached, cached_method])
def test_typed_tells_apart_what_functools_does(memoizer, typed):
    @functools.lru_cache(typed=True)
    def reference(x=None, y=None):
        return x

    class Holder:
        @memoizer(maxsize=64, typed=typed)
        def method(self, x=None, y=None):
            return x

    ours = Holder().method if memoizer is cached_method else memoizer(maxsize=64, typed=typed)(reference.__wrapped__)
    for args, kwargs in TYPED_CALLS:
        assert ours(*args, **kwargs) == reference(*args, **kwargs)
    hits, misses, maxsize, currsize = ours.cache_info()
    # Untyped, equal arguments share a key: 3, True, "3", x=3 and (1, (2,)), each a miss once.
    # (functools' untyped keys are no model: an int alone is its own key, so f(3) and f(3.0) miss apart.)
    expected = reference.cache_info()[:2] if typed else (7, 5)
    assert (hits, misses, maxsize, currsize) == (*expected, 64, misses)
    assert ours.cache_parameters()["typed"] is typed


def test_cache_info_is_functools_four_counts_with_the_extra_figures_by_name():
    import pickle

    theirs = functools.lru_cache(maxsize=64)(abs)
    for x in (1, 1, 1, -2):
        theirs(x)
    info = CacheInfo(2, 2, 64, 2, 0.25, 0.75)
    hits, misses, maxsize, currsize = info
    assert info == theirs.cache_info() == (hits, misses, maxsize, currsize) == (2, 2, 64, 2)
    assert (info.miss_cost, info.time_saved) == (0.25, 0.75)
    assert repr(info) == "CacheInfo(hits=2, misses=2, maxsize=64, currsize=2, miss_cost=0.25, time_saved=0.75)"
    assert info._asdict() == {**theirs.cache_info()._asdict(), "miss_cost": 0.25, "time_saved": 0.75}
    replaced, restored = info._replace(hits=4), pickle.loads(pickle.dumps(info))
    assert replaced == (4, 2, 64, 2) and (replaced.miss_cost, replaced.time_saved) == (0.25, 0.75)
    assert info._replace(time_saved=1.0).time_saved == 1.0
    assert restored == info and (restored.miss_cost, restored.time_saved) == (0.25, 0.75)
    with pytest.raises(AttributeError):
        info.miss_cost = 0.0


def test_cache_parameters_rebuild_the_same_memoizer():
    def cost(result):
        return 2.0

    @cached(maxsize=128, typed=True, ttl=30.0, cost=cost)
    def f(x):
        return x

    params = f.cache_parameters()
    assert params == {"maxsize": 128, "typed": True, "ttl": 30.0, "key": make_key, "cost": cost, "size": None}
    assert cached(**params)(lambda x: x).cache_parameters() == params
    assert cached(AdaptiveCache(capacity=2048))(f).cache_parameters()["maxsize"] == 2048


@pytest.mark.parametrize(
    "build, decorator",
    [
        (lambda **kw: AdaptiveCache(**kw), False),
        (lambda **kw: AdaptiveCache(default_config(), **kw), False),
        (lambda **kw: cached(**kw), True),
        (lambda **kw: cached_method(**kw), True),
        (default_config, False),
    ],
)
def test_maxsize_is_another_name_for_capacity(build, decorator):
    built = build(maxsize=256)
    maxsize = built["cache"]["capacity"] if isinstance(built, dict) else getattr(built, "maxsize", None)
    if maxsize is None:  # a decorator: its function tells
        maxsize = built(lambda: None).cache_parameters()["maxsize"]
    assert maxsize == 256
    with pytest.raises(TypeError, match="maxsize is another name for capacity"):
        build(maxsize=256, capacity=256)
    if decorator:
        return  # the decorators take maxsize=None as functools does (test_functools_habits)
    with pytest.raises(ConfigError, match="maxsize=None"):
        build(maxsize=None)


def test_typed_applies_to_the_default_key_only():
    with pytest.raises(TypeError, match="typed=True"):
        cached(key=lambda x: x, typed=True)
    assert make_typed_key(1, b=2) != make_typed_key(1, b=2.0) != make_typed_key(1.0, b=2.0)
    assert make_typed_key(1) != make_key(1) and make_typed_key(1, b=2) == make_typed_key(1, b=2)


def test_the_same_key_inside_its_own_computation_is_computed_not_waited_for():
    @cached(key=lambda x, depth=0: x)
    def nested(x, depth=0):
        return depth if depth == 1 else nested(x, depth=1) + 10

    @cached(key=lambda x, depth=0: x)
    async def anested(x, depth=0):
        return depth if depth == 1 else await anested(x, depth=1) + 10

    assert nested(1) == 11 and nested.cache_info().misses == 2
    assert asyncio.run(anested(1)) == 11 and anested.cache_info().misses == 2


# --- one computation per key: threads ------------------------------------------------


def test_a_thread_stampede_computes_once():
    cache = lookup_counting(8)
    computed = []

    @cached(cache)
    def slow(x):
        computed.append(x)
        cache.wait()  # every caller has looked the key up before the result exists
        return object()

    results = in_threads(8, lambda: slow(1))
    assert computed == [1]
    assert all(result is results[0] for result in results)
    info = slow.cache_info()
    assert (info.hits, info.misses, info.currsize) == (7, 1, 1)


def test_different_keys_compute_in_parallel():
    both_inside = threading.Barrier(2)

    @cached
    def work(x):
        both_inside.wait(timeout=WAIT)  # breaks (and raises) unless the other key runs at the same time
        return x

    outcomes = in_threads(2, lambda: work(threading.get_ident()))
    assert all(isinstance(outcome, int) for outcome in outcomes), outcomes
    assert work.cache_info().misses == 2


def test_an_exception_reaches_every_waiting_thread_and_is_not_cached():
    cache = lookup_counting(6)
    computed = []

    @cached(cache)
    def failing(x):
        computed.append(x)
        cache.wait()
        if len(computed) == 1:
            raise ValueError("backend down")
        return x

    outcomes = in_threads(6, lambda: failing(1))
    assert computed == [1]
    assert all(isinstance(outcome, ValueError) for outcome in outcomes)
    assert failing.cache_info().currsize == 0
    assert failing(1) == 1 and computed == [1, 1]  # the next call computes again


class Unavailable(Exception):
    """An exception whose __init__ does not take its args back."""

    def __init__(self, service, seconds):
        super().__init__(f"{service} down for {seconds} s")
        self.service = service


@pytest.mark.parametrize(
    "make_error",
    [lambda: ValueError("backend down", 503), lambda: Unavailable("backend", 30)],
    ids=["plain", "own-init"],
)
def test_every_waiter_raises_a_copy_whose_traceback_is_its_own(make_error):
    """Raising one object in 9 threads made each raise add its frames to one traceback (29 frames each)."""
    cache = lookup_counting(9)
    cause = ConnectionResetError("reset")

    @cached(cache)
    def failing(x):
        cache.wait()
        error = make_error()
        error.add_note("while fetching")
        raise error from cause

    outcomes = in_threads(9, lambda: failing(1))
    assert len({id(outcome) for outcome in outcomes}) == 9
    for outcome in outcomes:
        assert type(outcome) is type(outcomes[0]) and outcome.args == outcomes[0].args
        assert outcome.__dict__ == outcomes[0].__dict__  # attributes and notes
        assert outcome.__cause__ is cause
        frames = [frame.name for frame in traceback.extract_tb(outcome.__traceback__)]
        # the caller's frames, then the computation's down to the raise, each once
        assert frames[0] == "run" and frames[-1] == "failing" and len(frames) == len(set(frames)), frames


def test_waiting_threads_compute_again_after_an_interrupted_computation():
    class Interrupted(BaseException):
        pass

    cache = lookup_counting(4)
    computed = []

    @cached(cache)
    def interrupted_once(x):
        computed.append(x)
        cache.wait()
        if len(computed) == 1:
            raise Interrupted
        return "done"

    outcomes = in_threads(4, lambda: interrupted_once(1))
    assert sum(isinstance(outcome, Interrupted) for outcome in outcomes) == 1
    assert outcomes.count("done") == 3 and computed == [1, 1]


# --- one computation per key: coroutines -------------------------------------------


def test_a_coroutine_function_behind_a_plain_wrapper_is_refused_not_cached():
    async def fetch(x):
        return x

    @cached
    @functools.wraps(fetch)
    def hidden(x):
        return fetch(x)

    with pytest.raises(TypeError, match="returned a coroutine; " + re.escape(_COROUTINE_ADVICE)):
        hidden(1)
    assert hidden.cache_info().currsize == 0

    if sys.version_info >= (3, 12):  # inspect.markcoroutinefunction is new in 3.12
        marked = cached(inspect.markcoroutinefunction(hidden.__wrapped__))
        assert asyncio.run(marked(1)) == 1 and asyncio.run(marked(1)) == 1


def test_coroutine_results_are_awaited_and_cached_with_the_awaited_time():
    @cached
    async def fetch(x):
        await asyncio.sleep(0.05)
        return [x]

    async def main():
        first = await fetch(1)
        assert await fetch(1) is first  # a value, not an already awaited coroutine

    asyncio.run(main())
    info = fetch.cache_info()
    assert (info.hits, info.misses) == (1, 1)
    assert 0.05 * (1 - 1 / 16) <= info.miss_cost < 5.0
    assert info.time_saved == pytest.approx(info.miss_cost, rel=0.07)


def test_an_async_stampede_on_one_loop_computes_once():
    computed = []

    async def main():
        cache = lookup_counting(8)

        @cached(cache)
        async def slow(x):
            computed.append(x)
            await cache.all_looked_up.wait()
            return object()

        results = await asyncio.gather(*(slow(1) for _ in range(8)))
        assert all(result is results[0] for result in results)
        return slow.cache_info()

    info = asyncio.run(main())
    assert computed == [1] and (info.hits, info.misses, info.currsize) == (7, 1, 1)


def test_an_async_exception_reaches_every_waiter_and_is_not_cached():
    computed = []

    async def main():
        cache = lookup_counting(5)

        @cached(cache)
        async def failing(x):
            computed.append(x)
            await cache.all_looked_up.wait()
            if len(computed) == 1:
                raise ValueError("backend down")
            return x

        outcomes = await asyncio.gather(*(failing(1) for _ in range(5)), return_exceptions=True)
        assert all(isinstance(outcome, ValueError) for outcome in outcomes)
        assert failing.cache_info().currsize == 0
        assert await failing(1) == 1

    asyncio.run(main())
    assert computed == [1, 1]


def test_cancelling_one_waiter_leaves_the_computation_to_the_others():
    events = []

    async def main():
        gate = asyncio.Event()

        @cached
        async def slow(x):
            events.append("started")
            try:
                await gate.wait()
            except asyncio.CancelledError:
                events.append("cancelled")
                raise
            return [x]

        first = asyncio.create_task(slow(1))
        second = asyncio.create_task(slow(1))
        while not events:  # both callers are waiting once the computation has started
            await asyncio.sleep(0)
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            await first
        gate.set()
        assert await second == [1]
        assert events == ["started"] and slow.cache_info().misses == 1

        # The last caller to give up takes the computation with it; the next call starts afresh.
        gate.clear()
        lone = asyncio.create_task(slow(2))
        while len(events) < 2:
            await asyncio.sleep(0)
        lone.cancel()
        with pytest.raises(asyncio.CancelledError):
            await lone
        while len(events) < 3:
            await asyncio.sleep(0)
        assert events == ["started", "started", "cancelled"]
        gate.set()
        assert await slow(2) == [2] and slow.cache_info().misses == 3

    asyncio.run(main())


def test_separate_event_loops_do_not_share_a_computation():
    @cached
    async def value(x):
        await asyncio.sleep(0)
        return x

    outcomes = in_threads(3, lambda: asyncio.run(value(1)))
    assert outcomes == [1, 1, 1]


# --- what the cache sees --------------------------------------------------------------


class FakeClock:
    """perf_counter for the decorator: each computation takes the next of the given durations."""

    def __init__(self, durations):
        self.durations = list(durations)
        self.now = 0.0
        self.started = False

    def __call__(self):
        if self.started:
            self.now += self.durations.pop(0)
        self.started = not self.started
        return self.now


@pytest.mark.parametrize(
    ("seconds", "rounded"),
    [(0.0, 0.0), (1.0, 1.0), (1.05, 1.0), (1.07, 1.125), (1.6, 1.625), (0.3, 0.3125), (0.1, 0.1015625)],
)
def test_rounded_cost_keeps_four_significant_bits(seconds, rounded):
    assert decorator.rounded_cost(seconds) == rounded


def test_cost_is_the_keys_smoothed_rounded_computing_time(monkeypatch):
    monkeypatch.setattr(decorator, "_clock", FakeClock([1.0, 3.0, 0.2]))
    store = AdaptiveCache(capacity=64)

    @cached(store)
    def compute(x):
        return x

    compute(1)
    store.clear()
    compute(1)  # mean 1.0 + 0.3 * (3.0 - 1.0) = 1.6, rounded to 1.625
    compute(1)  # a hit saves the mean, as rounded in the cache's entry
    store.clear()
    compute(1)  # 1.6 + 0.3 * (0.2 - 1.6) = 1.18, rounded to 1.125
    info = compute.cache_info()
    assert info.miss_cost == pytest.approx(1.0 + 1.625 + 1.125)
    assert info.time_saved == pytest.approx(1.625)
    assert store.stats().miss_cost == pytest.approx(1.0 + 1.625 + 1.125)


class ReplacedGet(AdaptiveCache):
    def get(self, key, default=None):
        return super().get(key, default)


# Each way a call can go: the native call, or the Python wrapper of a coroutine function, of a cache class
# that replaces get, or of a recording; in a cache of the function's own or a shared one.
COUNTING_PATHS = [
    ("native call", lambda tmp: cached(capacity=64), False),
    ("shared cache", lambda tmp: cached(AdaptiveCache(capacity=64)), False),
    ("cache class replacing get", lambda tmp: cached(ReplacedGet(capacity=64)), False),
    ("coroutine", lambda tmp: cached(capacity=64), True),
    ("record=", lambda tmp: cached(capacity=64, record=tmp / "calls.trace"), False),
]


@pytest.mark.parametrize("memoizer, coroutine", [r[1:] for r in COUNTING_PATHS], ids=[r[0] for r in COUNTING_PATHS])
def test_every_call_path_reports_the_same_counts(monkeypatch, tmp_path, memoizer, coroutine):
    now, seconds = [0.0], {1: 0.5, 2: 0.75}  # a computation of x takes seconds[x] on the decorator's clock
    monkeypatch.setattr(decorator, "_clock", lambda: now[0])

    def compute(x):
        now[0] += seconds[x]
        return x

    if coroutine:

        async def acompute(x):
            return compute(x)

        memoized = memoizer(tmp_path)(acompute)

        def calls(*keys):
            async def main():
                return [await memoized(k) for k in keys]

            return asyncio.run(main())
    else:
        memoized = memoizer(tmp_path)(compute)

        def calls(*keys):
            return [memoized(k) for k in keys]

    assert calls(1, 1, 2, 2, 1) == [1, 1, 2, 2, 1]
    info = memoized.cache_info()  # computed once each; three hits, each saving its key's time
    assert info == (3, 2, 64, 2) and (info.miss_cost, info.time_saved) == (1.25, 1.75)
    memoized.cache_clear()
    seconds[1] = 0.25
    calls(1)
    info = memoized.cache_info()
    assert info == (0, 1, 64, 1) and (info.miss_cost, info.time_saved) == (0.25, 0.0)


def test_cost_and_size_functions_replace_the_timing():
    @cached(capacity=64, cost=lambda result: 10.0, size=len)
    def fixed(x):
        return "ab"

    fixed(1)
    assert fixed.cache.stats().miss_cost == 20.0 and fixed.cache_info().miss_cost == 10.0


@pytest.mark.parametrize(
    "option, bad, error",
    [
        ("cost", float("nan"), ValueError),
        ("cost", -1.0, ValueError),
        ("size", -1, ValueError),
        ("size", "x", TypeError),
    ],
)
def test_a_bad_cost_or_size_from_its_function_names_it_returns_the_result_and_caches_nothing(option, bad, error):
    calls = []

    def weigh(result):
        return bad

    @cached(capacity=64, **{option: weigh})
    def compute(x):
        calls.append(x)
        return x

    for _ in range(2):  # nothing was cached: the second call computes again
        with pytest.warns(
            UncachedResultWarning, match=rf"the {option} function .*weigh returned {re.escape(repr(bad))}"
        ):
            assert compute(1) == 1
    info = compute.cache_info()
    assert calls == [1, 1] and (info.currsize, info.miss_cost) == (0, 0.0) and compute.cache.stats().inserts == 0


FUNCTOOLS_HABITS = [
    ("cached(128)", lambda f: cached(128)(f), 128),
    ("cached(maxsize=1000)", lambda f: cached(maxsize=1000)(f), 1000),
    ("cached(maxsize=None)", lambda f: cached(maxsize=None)(f), UNBOUNDED_MAXSIZE),
    ("cached(maxsize=0)", lambda f: cached(maxsize=0)(f), 0),
]


@pytest.mark.parametrize("decorate, maxsize", [r[1:] for r in FUNCTOOLS_HABITS], ids=[r[0] for r in FUNCTOOLS_HABITS])
def test_functools_habits(decorate, maxsize):
    import functools

    def square(x):
        return x * x

    ours = decorate(square)
    theirs = functools.lru_cache(maxsize=maxsize)(square)
    for memo in (ours, theirs):
        assert [memo(i) for i in (1, 2, 1)] == [1, 4, 1]
    assert ours.cache_info() == theirs.cache_info()  # maxsize=0: nothing cached, three misses
    assert ours.cache_parameters()["maxsize"] == maxsize
    ours.cache_clear()
    assert ours.cache_info() == (0, 0, maxsize, 0)


BAD_DECORATIONS = [
    ("ttl=10**400", dict(ttl=10**400), ValueError, "ttl must be a positive number of seconds or None, got 1000"),
    ("ttl=0", dict(ttl=0), ValueError, "ttl must be a positive number"),
    ("ttl='1'", dict(ttl="1"), TypeError, "ttl must be a positive number"),
    ("maxsize='16'", dict(maxsize="16"), ConfigError, "maxsize must be a whole number >= 1, got '16'"),
    ("cached(128, maxsize=4)", dict(cache=128, maxsize=4), TypeError, "gives maxsize already"),
]


@pytest.mark.parametrize(
    "options, error, message", [r[1:] for r in BAD_DECORATIONS], ids=[r[0] for r in BAD_DECORATIONS]
)
def test_a_bad_option_fails_the_decoration_not_the_calls(options, error, message):
    options = dict(options)
    positional = (options.pop("cache"),) if "cache" in options else ()
    with pytest.raises(error, match=re.escape(message)):
        cached(*positional, **options)


def test_functions_sharing_a_cache_never_see_each_others_results():
    shared = AdaptiveCache(maxsize=64)

    @cached(shared)
    def double(x):
        return 2 * x

    @cached(shared)
    def triple(x):
        return 3 * x

    assert (double(5), triple(5), double(5), triple(5)) == (10, 15, 10, 15)
    double.cache_clear()  # this function's entries only
    assert len(shared) == 1 and triple(5) == 15 and triple.cache_info().hits == 2

    class Account:
        @cached_method(shared)
        def balance(self):
            return 100

        @cached_method(shared)
        def owner(self):
            return "ada"

    account = Account()
    assert (account.balance(), account.owner(), account.balance(), account.owner()) == (100, "ada", 100, "ada")


def test_a_cost_that_is_any_real_number_adds_up_as_a_float():
    from decimal import Decimal

    @cached(capacity=64, cost=lambda result: Decimal("0.5"))
    def compute(x):
        return x

    compute(1), compute(2)
    assert compute.cache_info().miss_cost == 1.0 and compute.cache.stats().miss_cost == 1.0


# --- methods --------------------------------------------------------------------------


def test_cached_on_a_method_keys_by_instance():
    class Squares:
        def __init__(self):
            self.calls = 0

        @cached
        def square(self, x):
            self.calls += 1
            return x * x

    one = Squares()
    assert one.square(3) == one.square(3) == 9 and one.calls == 1


def test_cached_method_caches_per_instance_without_keeping_it_alive():
    class Model:
        def __init__(self, bias):
            self.bias = bias

        @cached_method(capacity=64)
        def predict(self, x):
            return [x + self.bias]

        @cached_method
        async def apredict(self, x):
            return x + self.bias

        __hash__ = None  # instances need not be hashable

    first, second = Model(0), Model(100)
    assert first.predict(1) == [1] and first.predict(1) is first.predict(1)
    assert second.predict(1) == [101]
    assert asyncio.run(first.apredict(1)) == 1 and asyncio.run(second.apredict(1)) == 101
    assert Model.predict.cache_info()[:2] == (2, 2) and first.predict.cache_info().currsize == 2

    collected = weakref.ref(first)
    del first
    gc.collect()
    assert collected() is None  # its results were cached, yet it is gone
    assert second.predict(2) == [102]  # the next call drops the collected instance's entries
    assert Model.predict.cache_info().currsize == 2
    assert all(value != [1] for value in Model.predict.cache.values())

    Model.predict.cache_clear()
    assert Model.predict.cache_info() == CacheInfo(0, 0, 64, 0, 0.0, 0.0)

    class Slotted:
        __slots__ = ()

        @cached_method
        def method(self):
            return 1

    with pytest.raises(TypeError, match="__weakref__"):
        Slotted().method()


# --- expiry ---------------------------------------------------------------------------


def test_ttl_expires_every_stored_result():
    calls = []

    @cached(capacity=64, ttl=0.5)
    def stamp(x):
        calls.append(x)
        return len(calls)

    assert stamp(1) == stamp(1) == 1
    time.sleep(0.6)  # the time to live running out, not synchronisation
    assert stamp(1) == 2 and calls == [1, 1]
    info = stamp.cache_info()
    assert (info.hits, info.misses) == (1, 2)
    # The cache itself expired the entry, so its statistics say so.
    assert stamp.cache.stats().expirations == 1


# --- pickling -------------------------------------------------------------------------


@cached(capacity=16)
def pickled_square(x):
    return x * x


@cached
async def pickled_coroutine(x):
    return x


class Pickled:
    @cached_method
    def method(self, x):
        return x


@pytest.mark.parametrize(
    "memoized", [pickled_square, pickled_coroutine, Pickled.method], ids=["function", "coroutine", "method"]
)
def test_memoized_functions_pickle_and_copy_by_reference(memoized):
    """As plain functions (and functools' wrappers) do: by module and qualified name, so
    what loads back is the same object, with its cache and counters, not a copy."""
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(memoized, protocol)
        assert len(data) < 200  # a reference, not the cache's contents
        assert pickle.loads(data) is memoized
    assert copy.copy(memoized) is memoized and copy.deepcopy(memoized) is memoized


# --- the native call ------------------------------------------------------------


def deepest(decorate):
    """The largest n for which a freshly memoized f(n) = f(n - 1) + 1 returns, at the current recursion limit."""

    def runs(n):
        @decorate
        def f(k):
            return 0 if k == 0 else f(k - 1) + 1

        try:
            return f(n) == n
        except RecursionError:
            return False

    low, high = 0, 2 * sys.getrecursionlimit()
    while low < high:
        mid = (low + high + 1) // 2
        low, high = (mid, high) if runs(mid) else (low, mid - 1)
    return low


@pytest.mark.parametrize("limit", [200, 1000])
def test_a_recursive_function_goes_as_deep_as_under_functools(limit):
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        ours, theirs = deepest(cached(maxsize=4096)), deepest(functools.lru_cache(maxsize=4096))
    finally:
        sys.setrecursionlimit(old)
    # Before 3.13 lru_cache's C calls meet a limit first: 3.11 counts them against this one, as
    # Python frames, and 3.12 against a fixed C limit of its own (about 500 levels).
    levels = limit // 2 if sys.version_info >= (3, 13) else limit // 4
    assert ours >= theirs > levels


def test_the_native_wrapper_reads_as_the_function_it_wraps():
    def area(width: int, height: int = 1) -> int:
        """The area."""
        return width * height

    memoized = cached(area)
    assert (memoized.__name__, memoized.__doc__, memoized.__wrapped__) == ("area", "The area.", area)
    assert str(inspect.signature(memoized)) == "(width: int, height: int = 1) -> int"
    assert "area" in repr(memoized) and weakref.ref(memoized)() is memoized

    class Room:
        height = 2
        size = cached(lambda self, width: width * self.height)  # read from an instance: bound to it

    room = Room()
    assert room.size(3) == Room.size(room, 3) == 6 and Room.size.cache_info()[:2] == (1, 1)


class Keeper:
    """A key whose __eq__ keeps what it is compared with."""

    def __init__(self, target):
        self.target, self.kept = target, []

    def __hash__(self):
        return hash(self.target)

    def __eq__(self, other):
        self.kept.append(other)
        return False


def test_a_key_that_keeps_what_it_is_compared_with_keeps_a_sound_key():
    """A hit builds no key object; one that user code gets hold of must stay the key it was."""
    calls = []

    @cached(maxsize=64)
    def square(x):
        calls.append(x)
        return x * x

    keeper = Keeper(((3,),))
    square.cache[keeper] = "collides with square(3)'s key"
    assert [square(3), square(3), square(5)] == [9, 9, 25]
    assert keeper.kept and all(k == ((3,),) for k in keeper.kept)  # as they were, not refilled by square(5)
    del keeper.kept[:]
    gc.collect()
    assert calls == [3, 5] and square(3) == 9


def test_a_cache_class_that_replaces_get_is_still_asked():
    seen = []

    class Watched(AdaptiveCache):
        def get(self, key, default=None):
            seen.append(key)
            return super().get(key, default)

    @cached(Watched(maxsize=64))
    def double(x):
        return 2 * x

    assert [double(2), double(2)] == [4, 4] and double.cache_info()[:2] == (1, 1)
    assert [key for _, key in seen] == [((2,),), ((2,),)]  # (its keys' scope, make_key's key)


def test_a_decorator_that_builds_its_cache_gives_each_function_its_own():
    memoize = cached(maxsize=64)
    double, triple = memoize(lambda x: 2 * x), memoize(lambda x: 3 * x)
    assert (double(5), triple(5)) == (10, 15) and double.cache is not triple.cache


# --- faults found by a hostile re-probe: each case hung, crashed or answered wrongly before ----------


def in_forked_child(check):
    """Runs ``check()`` in a child of os.fork; True when it returned True there (a hang ends by SIGALRM)."""
    import os
    import signal
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running: that is the point
        pid = os.fork()
    if pid == 0:
        status = 1
        try:
            signal.alarm(int(WAIT))
            status = 0 if check() else 1
        finally:
            os._exit(status)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0


def recursion_error_leaves_no_key_in_flight():
    started = []

    @cached
    def depth(n):
        started.append(n)
        return 0 if n == 0 else depth(n - 1) + 1

    with pytest.raises(RecursionError):
        depth(5000)  # the default recursion limit
    assert not depth.cache_info.__self__.flights
    # The deepest key is computed again by another thread, not waited for.
    done = []

    def again():
        try:
            depth(min(started))
        except RecursionError:
            pass
        done.append(True)

    thread = threading.Thread(target=again, daemon=True)
    thread.start()
    thread.join(WAIT)
    assert done


def forked_child_computes_a_key_another_thread_computes():
    entered, release = threading.Event(), threading.Event()

    @cached
    def slow(x):
        if threading.current_thread() is not threading.main_thread():
            entered.set()
            release.wait(WAIT)
        return x * 2

    thread = threading.Thread(target=slow, args=(21,))
    thread.start()
    try:
        assert entered.wait(WAIT)
        assert in_forked_child(lambda: slow(21) == 42)
    finally:
        release.set()
        thread.join()
    assert slow(21) == 42


def cache_key_is_the_key_a_shared_cache_holds():
    shared = AdaptiveCache(maxsize=64)
    calls = []

    @cached(shared)
    def f(x):
        calls.append(x)
        return x

    @cached_method(shared)
    def m(self, x):
        calls.append(x)
        return x

    class Thing:
        method = m

    thing = Thing()
    f(1)
    thing.method(2)
    assert f.cache_key(1) in shared and Thing.method.cache_key(thing, 2) in shared
    assert shared.pop(f.cache_key(1)) == 1 and shared.pop(Thing.method.cache_key(thing, 2)) == 2
    f(1)
    thing.method(2)
    assert calls == [1, 2, 1, 2]


def memoizing_builtins_len_leaves_the_miss_path_working():
    import builtins

    old_len = builtins.len
    builtins.len = cached(maxsize=4)(old_len)
    try:
        for i in [0, 0, 1, 2, 3, 3, 4, 5, 6, 1, 7, 2, 1]:
            assert len("abcdefghijklmn"[:i]) == i
    finally:
        builtins.len = old_len


class CountedHash:
    """An argument that counts the calls of its __hash__ (CPython's test_lru_hash_only_once)."""

    calls = 0

    def __hash__(self):
        CountedHash.calls += 1
        return 7

    def __eq__(self, other):
        return self is other


class GetInPython(AdaptiveCache):
    """A cache whose get a subclass replaced: the memoizer takes its Python path."""

    def get(self, key, default=None):
        return super().get(key, default)


def arguments_are_hashed_once_per_call():
    def memoized_method(**options):
        class Holder:
            @cached_method(**options)
            def m(self, x, **kwargs):
                return 1

        return Holder().m

    @cached(maxsize=8)
    async def coroutine(x, **kwargs):
        return 1

    shapes = {
        "native": cached(maxsize=8)(lambda x, **kwargs: 1),
        "typed": cached(maxsize=8, typed=True)(lambda x, **kwargs: 1),
        "key function": cached(maxsize=8, key=lambda x, **kwargs: (x, "k"))(lambda x, **kwargs: 1),
        "shared": cached(AdaptiveCache(maxsize=8))(lambda x, **kwargs: 1),
        "method": memoized_method(maxsize=8),
        "python path": cached(GetInPython(maxsize=8))(lambda x, **kwargs: 1),
        "coroutine": lambda x, **kwargs: asyncio.run(coroutine(x, **kwargs)),
    }
    for name, f in shapes.items():
        for kwargs in ({}, {"k": 1}):
            x = CountedHash()
            for call in ("miss", "hit"):
                CountedHash.calls = 0
                assert f(x, **kwargs) == 1
                assert CountedHash.calls == 1, (name, kwargs, call)


MEMOIZER_FAULTS = [
    pytest.param(recursion_error_leaves_no_key_in_flight, id="1-recursion-error-leaves-no-key-in-flight"),
    pytest.param(forked_child_computes_a_key_another_thread_computes, id="5-fork-while-another-thread-computes"),
    pytest.param(cache_key_is_the_key_a_shared_cache_holds, id="9-cache-key-in-a-shared-cache"),
    pytest.param(arguments_are_hashed_once_per_call, id="13-arguments-hashed-once-per-call"),
    pytest.param(memoizing_builtins_len_leaves_the_miss_path_working, id="14-memoized-builtins-len"),
]


@pytest.mark.parametrize("case", MEMOIZER_FAULTS)
def test_memoizer_faults(case):
    case()
