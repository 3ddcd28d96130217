"""``cached``: memoize a function in an :class:`AdaptiveCache`, weighing entries by what they cost."""

from __future__ import annotations

import functools
import time
from collections.abc import Callable, Hashable
from typing import Any, Generic, NamedTuple, ParamSpec, Protocol, TypeVar, cast, overload

from .cache import _MISSING, AdaptiveCache

__all__ = ["CacheInfo", "CachedFunction", "cached", "make_key"]

P = ParamSpec("P")
R = TypeVar("R")
R_co = TypeVar("R_co", covariant=True)


class CacheInfo(NamedTuple):
    """What ``cache_info()`` reports, as ``functools.lru_cache`` does."""

    hits: int
    misses: int
    maxsize: int
    currsize: int


class CachedFunction(Protocol, Generic[P, R_co]):
    """A function wrapped by :func:`cached`."""

    cache: AdaptiveCache[Any, Any]
    cache_key: Callable[..., Hashable]

    @property
    def __wrapped__(self) -> Callable[P, R_co]: ...
    def __call__(self, *args: P.args, **kwargs: P.kwargs) -> R_co: ...
    def cache_info(self) -> CacheInfo: ...
    def cache_clear(self) -> None: ...


def make_key(*args: Hashable, **kwargs: Hashable) -> tuple[Any, ...]:
    """The default cache key of a call: its positional arguments, then its keyword arguments by name.

    ``f(1, b=2)`` and ``f(1, b=2.0)`` share a key (as equal dict keys do);
    ``f(a=1, b=2)`` and ``f(b=2, a=1)`` too.  All arguments must be hashable.
    """
    if kwargs:
        return (args, tuple(sorted(kwargs.items())))
    return (args,)


@overload
def cached(func: Callable[P, R], /) -> CachedFunction[P, R]: ...
@overload
def cached(
    cache: AdaptiveCache[Any, Any] | None = None,
    /,
    *,
    key: Callable[..., Hashable] = ...,
    cost: Callable[[Any], float] | None = ...,
    size: Callable[[Any], int] | None = ...,
    **overrides: Any,
) -> Callable[[Callable[P, R]], CachedFunction[P, R]]: ...


def cached(
    cache: Any = None,
    /,
    *,
    key: Callable[..., Hashable] = make_key,
    cost: Callable[[Any], float] | None = None,
    size: Callable[[Any], int] | None = None,
    **overrides: Any,
) -> Any:
    """Memoize a function in an adaptive cache, in the style of ``functools.lru_cache``.

    ::

        @cached(capacity=4096)
        def render(page_id: int) -> bytes: ...

        render(1); render(1)
        render.cache_info()   # CacheInfo(hits=1, misses=1, maxsize=4096, currsize=1)

    ``cache`` is the :class:`AdaptiveCache` to use; without it each decorated
    function gets its own, built from the default configuration with the
    keyword ``overrides`` (``capacity=...``, ``blocks=...``; see
    :func:`adaptive_tessarin_cache.config.default_config`).  ``@cached``
    without parentheses works too.

    ``key(*args, **kwargs)`` makes the cache key of a call (default
    :func:`make_key`).  By default an entry's cost is the wall time in seconds
    that the call took, so the cost-aware block keeps what is expensive to
    recompute; ``cost(result)`` replaces it.  ``size(result)`` gives the
    entry's size (default: the cache's own, 1 unless it was built with
    ``size=``).

    The wrapper has ``cache_info()`` (hits, misses, maxsize, currsize),
    ``cache_clear()`` (empties the cache and zeroes hits and misses),
    ``cache`` and ``cache_key``.  Lookups are atomic; the function itself runs
    outside the lock, so two threads missing the same key at once both call
    it and the later result is kept.  Exceptions are not cached.
    """
    if callable(cache) and not isinstance(cache, AdaptiveCache):
        if overrides:
            raise TypeError("configuration overrides need the call form: @cached(...)")
        return cached(key=key, cost=cost, size=size)(cache)
    if cache is None:
        cache = AdaptiveCache(**overrides)
    elif overrides:
        raise TypeError("configuration overrides apply only when cached() builds the cache")
    elif not isinstance(cache, AdaptiveCache):
        raise TypeError(f"cache must be an AdaptiveCache, not {type(cache).__name__}")
    store: AdaptiveCache[Any, Any] = cache

    def decorate(func: Callable[P, R]) -> CachedFunction[P, R]:
        lock = store._lock
        lookup = store.get
        insert = store.set
        clock = time.perf_counter
        hits = misses = 0

        def wrapper(*args: P.args, **kwargs: P.kwargs) -> R:
            nonlocal hits, misses
            k = key(*args, **kwargs)
            with lock:
                value = lookup(k, _MISSING)
                if value is not _MISSING:
                    hits += 1
                    return cast(R, value)
                misses += 1
            start = clock()
            value = func(*args, **kwargs)
            elapsed = clock() - start
            insert(k, value, cost=elapsed if cost is None else cost(value), size=None if size is None else size(value))
            return value

        def cache_info() -> CacheInfo:
            with lock:
                return CacheInfo(hits, misses, store.maxsize, len(store))

        def cache_clear() -> None:
            nonlocal hits, misses
            with lock:
                store.clear()
                hits = misses = 0

        functools.update_wrapper(wrapper, func)
        wrapped = cast(Any, wrapper)
        wrapped.cache = store
        wrapped.cache_key = key
        wrapped.cache_info = cache_info
        wrapped.cache_clear = cache_clear
        return cast(CachedFunction[P, R], wrapped)

    return decorate
