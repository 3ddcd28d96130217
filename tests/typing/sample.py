"""What a user's type checker sees of the package: ``./run lint`` checks this file with mypy --strict and pyright.

It is never run.  ``assert_type`` pins the type a checker infers; a line that
must be refused carries ``# type: ignore[code]``, which both checkers report
as unused when they accept the line after all (mypy's ``warn_unused_ignores``
under ``--strict``, pyright's ``reportUnnecessaryTypeIgnoreComment``).
"""

from __future__ import annotations

import asyncio
from typing import TypeVar, assert_type

from adaptive_tessarin_cache import AdaptiveCache, BlockQuanta, CacheInfo, CacheStats, cached, cached_method, make_key
from adaptive_tessarin_cache.decorator import CacheParameters

T = TypeVar("T")

# --- functions -------------------------------------------------------------------


@cached
def square(x: int) -> int:
    return x * x


@cached(capacity=64, ttl=30.0, typed=True)
def greet(name: str, *, punctuation: str = "!") -> str:
    return name + punctuation


@cached(AdaptiveCache(capacity=16), key=make_key, cost=lambda report: len(report) / 1e6, size=len)
def render(page: int) -> str:
    return str(page)


@cached
def first(items: tuple[T, ...]) -> T:  # stays generic
    return items[0]


assert_type(square(3), int)
assert_type(first(("a", "b")), str)
assert_type(greet("Ada", punctuation="?"), str)
assert_type(render(7), str)
square("3")  # type: ignore[arg-type]
greet("Ada", "?")  # type: ignore[call-arg]
square.cache_clear()
assert_type(square.__wrapped__(2), int)

# cache_info() unpacks as functools' four counts and has two more figures by name.
hits, misses, maxsize, currsize = square.cache_info()
assert_type(hits + misses + maxsize + currsize, int)
info = square.cache_info()
assert_type(info, CacheInfo)
assert_type(info.miss_cost + info.time_saved, float)
parameters = square.cache_parameters()
assert_type(parameters["maxsize"], int)
assert_type(parameters["ttl"], float | None)
square_again = cached(**square.cache_parameters())(square.__wrapped__)
# functools' habits: cached(128), maxsize=None, and cache_info() compared with functools' own.
import functools  # noqa: E402


@cached(128)
def cube(x: int) -> int:
    return x**3


@cached(maxsize=None)
def negate(x: int) -> int:
    return -x


assert_type(cube(2) + negate(2), int)
same_counts: bool = cube.cache_info() == functools.lru_cache(maxsize=128)(cube.__wrapped__).cache_info()
assert_type(square_again(4), int)

# --- methods -----------------------------------------------------------------------


class Model:
    def __init__(self, scale: float) -> None:
        self.scale = scale

    @cached_method(capacity=4096)
    def predict(self, features: tuple[float, ...]) -> float:
        return self.scale * sum(features)

    @cached_method
    def label(self, index: int, *, upper: bool = False) -> str:
        return str(index).upper() if upper else str(index)

    @cached_method
    def total(self) -> float:
        return self.scale

    @cached_method
    async def fetch(self, url: str) -> bytes:
        return url.encode()

    @cached  # the instance itself in the key: the cache keeps it alive
    def describe(self, verbose: bool) -> str:
        return repr(self) if verbose else "Model"


model = Model(2.0)
assert_type(model.predict((1.0, 2.0)), float)
assert_type(model.label(3, upper=True), str)
assert_type(model.describe(True), str)
assert_type(model.total(), float)
assert_type(Model.predict(model, (1.0,)), float)  # through the class, the instance first
assert_type(Model.describe(model, False), str)
model.predict([1.0])  # type: ignore[arg-type]
model.predict()  # type: ignore[call-arg]
Model.predict((1.0,))  # type: ignore[arg-type, call-arg]
assert_type(Model.predict.cache_info(), CacheInfo)
assert_type(model.predict.cache_info(), CacheInfo)
model.predict.cache_clear()
assert_type(model.label.cache_parameters(), CacheParameters)


def not_a_method() -> int:
    return 1


cached_method(not_a_method)  # type: ignore[arg-type]

# --- coroutine functions -------------------------------------------------------------


@cached
async def fetch(url: str) -> bytes:
    await asyncio.sleep(0)
    return url.encode()


async def main() -> None:
    assert_type(await fetch("https://example.org"), bytes)
    pages = await asyncio.gather(*(fetch("https://example.org") for _ in range(8)))
    assert_type(pages, list[bytes])
    assert_type(await model.fetch("https://example.org"), bytes)
    fetch.cache_info()


# --- the mapping ---------------------------------------------------------------------

c: AdaptiveCache[str, int] = AdaptiveCache(capacity=1 << 16)
c["a"] = 1
c.set("b", 2, cost=3.5)
c.set("session:9", 3, ttl=300, size=2)
assert_type(c["a"], int)
assert_type(c.get("a"), int | None)
assert_type(c.get("a", 0), int)
assert_type(c.peek("a"), int | None)
assert_type(c.pop("a", None), int | None)
c["a"] = "one"  # type: ignore[assignment]
c.set("b", 2, 3.5)  # type: ignore[call-arg]
stats = c.stats()
assert_type(stats, CacheStats)
assert_type(stats.split, tuple[BlockQuanta, ...])
assert_type(stats.hit_ratio, float)
assert_type(len(c), int)
assert_type(dict(c), dict[str, int])
assert_type(c.expire(), int)
costly: AdaptiveCache[str, bytes] = AdaptiveCache({"cache": {"capacity": 1024}}, cost=len, ttl=60.0)

# cachetools' and functools' call shapes: a capacity by position, cached(cache=..., lock=..., info=...),
# a ttl as a timedelta, copy.copy.
import copy  # noqa: E402
import datetime  # noqa: E402
import threading  # noqa: E402

sized: AdaptiveCache[str, int] = AdaptiveCache(100, ttl=datetime.timedelta(minutes=5))
sized.set("a", 1, ttl=datetime.timedelta(seconds=30))
assert_type(copy.copy(sized), AdaptiveCache[str, int])


@cached(cache=sized, lock=threading.Lock(), info=True)
def looked_up(name: str) -> int:
    return len(name)


@cached(ttl=datetime.timedelta(hours=1))
def hourly(x: int) -> int:
    return x


assert_type(looked_up("a"), int)
assert_type(hourly.cache_info(), CacheInfo)

# Recording the calls for the replay tool: a path, as a str or a path object.
import pathlib  # noqa: E402


@cached(capacity=64, record="calls.csv")
def recorded_square(x: int) -> int:
    return x * x


class Recorded:
    @cached_method(record=pathlib.Path("methods.csv"))
    def double(self, x: int) -> int:
        return 2 * x


assert_type(recorded_square(3), int)
assert_type(Recorded().double(3), int)
logged: AdaptiveCache[str, int] = AdaptiveCache(100, record=pathlib.Path("lookups.csv"))
cached(record=7)  # type: ignore[call-overload]
