"""``cached`` and ``cached_method``: memoize functions in an :class:`AdaptiveCache`, weighing entries by what they cost.

Each decorated function owns one :class:`_Memo`, which keeps the promises
that matter when misses are expensive:

* one computation per key at a time: callers of a key that is being computed
  wait for that computation and take its result (threads wait on an event,
  coroutines share one task per event loop);
* the cost handed to the cache is the key's mean computing time, smoothed
  over its computations and rounded to a few significant bits, so that the
  noise of one measurement does not decide what the cache keeps.
"""

from __future__ import annotations

import contextvars
import copy
import datetime
import functools
import inspect
import itertools
import math
import os
import sys
import threading
import time
import types
import warnings
import weakref
from collections.abc import Callable, Hashable
from typing import (
    TYPE_CHECKING,
    Any,
    Concatenate,
    NamedTuple,
    ParamSpec,
    Protocol,
    Self,
    TypedDict,
    TypeVar,
    cast,
    overload,
)

from ._native import CacheCore, MemoCounts, Memoized, hashed_key, make_key, make_typed_key
from .cache import AdaptiveCache

if TYPE_CHECKING:
    import asyncio  # imported by the first coroutine call, not with the package

    from .record import Recorder  # imported when a recording is asked for

__all__ = [
    "BoundCachedMethod",
    "CacheInfo",
    "CacheParameters",
    "CachedFunction",
    "CachedMethod",
    "DEFAULT_MAXSIZE",
    "Memoizer",
    "MethodMemoizer",
    "UNBOUNDED_MAXSIZE",
    "UncachedResultWarning",
    "cached",
    "cached_method",
    "make_key",
    "make_typed_key",
]

P = ParamSpec("P")
Q = ParamSpec("Q")
R = TypeVar("R")
R_co = TypeVar("R_co", covariant=True)
S = TypeVar("S")  # the instance a method is called on
S_contra = TypeVar("S_contra", contravariant=True)

COST_SMOOTHING = 0.3
"""Weight of the newest computing time in a key's mean (an exponentially weighted mean)."""
COST_BITS = 4
"""Significant bits kept of a measured cost: within 1/16 of the mean, finer than the noise of timing a call."""

DEFAULT_MAXSIZE = 128
"""The capacity of ``@cached`` without a capacity or a cache, as ``functools.lru_cache`` has it."""

UNBOUNDED_MAXSIZE = 1 << 16
"""The capacity ``maxsize=None`` gets.  ``functools.cache`` grows without end; the engine's capacity is
fixed when it is built, and its sketch and index are sized for it up front (about 2 MiB at this size), so
"no limit" is a large cache rather than one sized for every program's largest."""

_COROUTINE_ADVICE = (
    "mark it with inspect.markcoroutinefunction"
    if sys.version_info >= (3, 12)
    else "make it a coroutine function (async def)"  # inspect.markcoroutinefunction is new in 3.12
)
"""How to have a plain wrapper of a coroutine function cached, told when it returned a coroutine."""

_ABSENT: Any = object()
_clock = time.perf_counter
# The builtins the miss path uses, bound once: a program may replace them in
# ``builtins`` (memoizing ``len``, say), and the miss path must not call its own wrapper.
_len, _max, _isinstance, _type = len, max, isinstance, type


class UncachedResultWarning(RuntimeWarning):
    """A result was returned but not cached: the ``cost`` or ``size`` function gave a value the cache refuses."""


class _Scope:
    """Keeps the keys of one decorated function apart from every other's in a cache they share."""

    __slots__ = ("name", "__weakref__")

    def __init__(self, func: Callable[..., Any]) -> None:
        self.name = getattr(func, "__qualname__", repr(func))

    def __repr__(self) -> str:
        return f"<keys of {self.name}>"

    def _recorded_as(self) -> str:
        """What a recording of the shared cache digests for this scope: the function's name, the same in
        every process."""
        return self.name

    def __reduce__(self) -> tuple[Any, ...]:
        raise TypeError(f"the keys of {self.name} in a shared cache do not pickle: they belong to this process")


class _Counts(NamedTuple):
    hits: int
    """Calls answered without computing: found in the cache, or given the result of the computation in flight."""
    misses: int
    """Calls that computed their result."""
    maxsize: int
    currsize: int


class CacheInfo(_Counts):
    """What ``cache_info()`` reports: ``functools.lru_cache``'s named tuple of four counts, and two more figures.

    As a tuple it is the four counts, so ``hits, misses, maxsize, currsize =
    f.cache_info()`` works and it compares equal to ``functools``' own;
    ``miss_cost`` and ``time_saved`` are read by name (and are in ``repr``
    and ``_asdict()``).
    """

    miss_cost: float = 0.0
    """Sum of the costs handed to the cache for the misses (seconds, unless ``cost=`` says otherwise)."""
    time_saved: float = 0.0
    """Estimated seconds of computing the hits avoided: each hit of a stored result at an estimate of its
    key's computing time that the cache's choice of keys does not inflate (the function's mean time, plus the
    share of the key's measured difference from it that is not timing noise: see :class:`_Timings`); each
    call given a computation in flight at that computation's time less its wait."""

    def __new__(
        cls, hits: int, misses: int, maxsize: int, currsize: int, miss_cost: float = 0.0, time_saved: float = 0.0
    ) -> CacheInfo:
        info = super().__new__(cls, hits, misses, maxsize, currsize)
        info.__dict__.update(miss_cost=miss_cost, time_saved=time_saved)
        return info

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is read-only")

    # As a tuple of four counts: equal to functools' own CacheInfo of the same counts.
    def __eq__(self, other: object) -> bool:
        return tuple.__eq__(self, other)

    def __ne__(self, other: object) -> bool:
        return tuple.__ne__(self, other)

    __hash__ = tuple.__hash__

    def __repr__(self) -> str:
        return f"{super().__repr__()[:-1]}, miss_cost={self.miss_cost!r}, time_saved={self.time_saved!r})"

    def _asdict(self) -> dict[str, Any]:
        return {**super()._asdict(), "miss_cost": self.miss_cost, "time_saved": self.time_saved}

    def _replace(self, **changes: Any) -> CacheInfo:
        extras = {name: changes.pop(name, getattr(self, name)) for name in ("miss_cost", "time_saved")}
        return type(self)(*super()._replace(**changes), **extras)


class CacheParameters(TypedDict):
    """What ``cache_parameters()`` returns: ``cached(**f.cache_parameters())`` memoizes another function alike."""

    maxsize: int
    typed: bool
    ttl: float | None
    key: Callable[..., Hashable]
    cost: Callable[[Any], float] | None
    size: Callable[[Any], int] | None


class _CacheControls(Protocol):
    """What every memoized function has beside its call (a bound method reaches them through its function)."""

    cache: AdaptiveCache[Any, Any]
    cache_key: Callable[..., Hashable]

    def cache_info(self) -> CacheInfo: ...
    def cache_parameters(self) -> CacheParameters: ...
    def cache_clear(self) -> None: ...


# The wrappers are plain functions: these protocols only tell type checkers
# what they are.  As functions do, each binds to an instance when it is read
# from one, which __get__ tells: its first argument is then that instance.


class BoundCachedMethod(_CacheControls, Protocol[S_contra, P, R_co]):
    """A memoized function read from an instance (``model.predict``): called without the instance."""

    @property
    def __wrapped__(self) -> Callable[Concatenate[S_contra, P], R_co]: ...
    def __call__(self, *args: P.args, **kwargs: P.kwargs) -> R_co: ...


class CachedFunction(_CacheControls, Protocol[P, R_co]):
    """A function wrapped by :func:`cached`."""

    @property
    def __wrapped__(self) -> Callable[P, R_co]: ...
    def __call__(self, *args: P.args, **kwargs: P.kwargs) -> R_co: ...
    @overload
    def __get__(self, instance: None, owner: type[Any], /) -> Self: ...
    @overload
    def __get__(
        self: CachedFunction[Concatenate[S, Q], R], instance: S, owner: type[Any] | None = None, /
    ) -> BoundCachedMethod[S, Q, R]: ...


class CachedMethod(_CacheControls, Protocol[S_contra, P, R_co]):
    """A method wrapped by :func:`cached_method`: ``Class.method(instance, ...)``, or ``instance.method(...)``."""

    @property
    def __wrapped__(self) -> Callable[Concatenate[S_contra, P], R_co]: ...
    def __call__(self, instance: S_contra, /, *args: P.args, **kwargs: P.kwargs) -> R_co: ...
    @overload
    def __get__(self, instance: None, owner: type[Any], /) -> Self: ...
    @overload
    def __get__(
        self, instance: S_contra, owner: type[Any] | None = None, /
    ) -> BoundCachedMethod[S_contra, P, R_co]: ...


def rounded_cost(seconds: float) -> float:
    """``seconds`` rounded to :data:`COST_BITS` significant bits (0.0 stays 0.0)."""
    mantissa, exponent = math.frexp(seconds)
    return math.ldexp(round(mantissa * (1 << COST_BITS)), exponent - COST_BITS)


# --- what a hit saved ---------------------------------------------------------

MIN_REPEATS = 8
"""Keys computed again before a function's timing noise is estimated; until then a hit is credited at its
key's measured time."""


class _Timings:
    """The computing times of one function, for an estimate of what a hit saved that the cache's choice does
    not inflate.

    The cost-aware cache keeps the keys whose measured time came out high, so
    crediting each hit at its key's measured time overstates the saving as
    much as the timing is noisy.  Each hit is instead credited, in effect, at
    the function's mean time plus a share ``b`` of its key's difference from
    that mean (shrinkage toward the function's mean).  ``b`` is the share of
    the variance of one measured time that belongs to the key rather than to
    the noise: the noise is the variance of a key's computations about their
    own mean, pooled over the keys computed more than once, and ``b`` is
    ``1 - noise / total``, the total being the variance of all measured times.
    Both are taken of the logarithms of the times, so that a few computations
    stalled by a busy machine do not decide it, and so that cheap keys (those
    the cache lets go, and computes again) and costly ones have comparable noise.
    Keys whose times differ for real keep their times (``b`` near 1); a function
    whose keys all take alike, with jitter, is credited its mean (``b`` near 0).
    """

    __slots__ = ("count", "mean", "log_mean", "log_spread", "repeats", "noise", "keys", "pending")

    def __init__(self) -> None:
        self.count = 0  # measurements: their mean, and the mean and summed squared deviations of their logarithms
        self.mean = 0.0
        self.log_mean = 0.0
        self.log_spread = 0.0
        self.repeats = 0  # computations of a key again, and the squared deviations from its own mean logarithm
        self.noise = 0.0
        self.keys: dict[Hashable, tuple[int, float]] = {}  # per key: computations, mean logarithm of the time
        self.pending: list[tuple[Hashable, float]] = []  # (key, seconds) measured and not yet added

    def catch_up(self) -> None:
        """Adds the pending measurements."""
        pending, self.pending = self.pending, []
        for key, seconds in pending:
            self.add(key, seconds)

    def add(self, key: Hashable, seconds: float) -> None:
        self.count += 1
        self.mean += (seconds - self.mean) / self.count
        log = math.log(max(seconds, 1e-9))
        delta = log - self.log_mean
        self.log_mean += delta / self.count
        self.log_spread += delta * (log - self.log_mean)
        n, mean = self.keys.pop(key, (0, log))
        updated = mean + (log - mean) / (n + 1)
        if n:
            self.repeats += 1
            self.noise += (log - mean) * (log - updated)
        self.keys[key] = (n + 1, updated)

    def forget(self, kept: dict[Hashable, float]) -> None:
        """Keeps the keys of ``kept`` only (the memo's bounded record of computing times)."""
        self.catch_up()
        self.keys = {key: value for key, value in self.keys.items() if key in kept}

    def reliability(self) -> float:
        """``b``: how far a key's measured time is to be believed over the function's mean (1 until
        :data:`MIN_REPEATS` keys were computed again)."""
        if self.repeats < MIN_REPEATS or self.count < 2:
            return 1.0
        total = self.log_spread / (self.count - 1)
        if total <= 0.0:
            return 1.0
        return min(1.0, max(0.0, 1.0 - self.noise / self.repeats / total))

    def credited(self, hits: int, measured: float) -> float:
        """What ``hits`` saved, given ``measured``, their sum at their keys' measured times."""
        if hits <= 0:
            return measured
        self.catch_up()
        b = self.reliability()
        return b * measured + (1.0 - b) * self.mean * hits


# --- one computation per key -------------------------------------------------


class _Flight:
    """A computation in flight in one thread, which other threads calling the same key wait for.

    Made by :meth:`_Memo.begin` with ``_Flight.__new__`` and its fields set
    there, so that starting a computation runs no Python frame (see
    :meth:`_Memo.begin`); ``done`` is made by the first thread that waits.
    """

    __slots__ = ("owner", "nested", "done", "start", "value", "error", "traceback", "seconds", "succeeded", "landed")

    owner: int
    nested: bool  # the key again inside its own computation: not in the memo's flights, nobody waits for it
    done: threading.Event | None
    start: float
    value: Any
    error: BaseException | None
    traceback: types.TracebackType | None  # the computation's frames
    seconds: float
    succeeded: bool
    landed: bool  # out of the memo's flights, and its waiters woken

    def waiter_error(self) -> BaseException:
        """What a waiting thread raises for the computation's exception: a copy of it.

        Raising the one exception object in every waiter made each raise add
        its frames to the same traceback, interleaved across threads.  The copy
        (``copy.copy``: the same type, ``args`` and attributes, with the same
        ``__cause__`` and ``__context__``) starts from the frames of the
        computation, and the waiter's raise adds its own.  When the class's
        ``__init__`` does not take its ``args`` back, the copy is made without
        running it (``args`` and attributes set directly); an exception that
        cannot be copied either way is raised itself.
        """
        error = self.error
        assert error is not None
        try:
            duplicate = copy.copy(error)  # through __reduce__, the exception's own way to rebuild itself
        except Exception:  # noqa: BLE001 - try the state without __init__, else the original
            try:
                duplicate = type(error).__new__(type(error), *error.args)
                duplicate.__dict__.update(error.__dict__)
            except Exception:  # noqa: BLE001
                return error
        if type(duplicate) is not type(error) or duplicate is error:
            return error
        duplicate.__cause__, duplicate.__context__ = error.__cause__, error.__context__
        duplicate.__suppress_context__ = error.__suppress_context__
        return duplicate.with_traceback(self.traceback)


class _AsyncFlight:
    """A computation in flight as a task on one event loop, and the number of callers awaiting it."""

    __slots__ = ("task", "waiters", "seconds")

    def __init__(self) -> None:
        self.task: asyncio.Task[Any] | None = None
        self.waiters = 1
        self.seconds = 0.0


# The async flights whose computation runs in the current context; a call of
# one of their keys from inside it must not wait for itself.
_computing: contextvars.ContextVar[tuple[_AsyncFlight, ...]] = contextvars.ContextVar("_computing", default=())


class _Memo:
    """The memo of one decorated function: its cache, its calls in flight, its keys' computing times and its counts.

    Invariant: a key is in ``flights`` (per thread) or ``async_flights`` (per
    event loop) exactly while its computation runs; ``seconds`` holds the
    mean computing time of the keys the cache holds, and of at most
    ``maxsize`` others, the most recently computed.  All of it changes only
    under ``lock``; the function, the ``cost`` and ``size`` functions and the
    cache's ``set`` run outside it.  A ``ttl`` goes to the cache with each
    result stored, and the cache expires the entry.

    ``counts`` (a native ``MemoCounts``) holds every count ``cache_info()``
    reports: the native wrapper adds its hits to it directly, the Python paths
    through its methods, and the memo keeps no count of its own.

    A plain function's calls go through the native wrapper; :meth:`begin`,
    :meth:`end` and :meth:`fail` are its miss path.  On their common path
    they call no Python function, so a memoized function that recurses has
    one Python frame per level, as under ``functools.lru_cache``.
    """

    __slots__ = (
        "store",
        "cost_of",
        "size_of",
        "ttl",
        "lock",
        "flights",
        "async_flights",
        "seconds",
        "counts",
        "on_store",
        "scope",
        "name",
        "__weakref__",
        "timings",
        "recorder",
        "record_name",
    )

    def __init__(
        self,
        store: AdaptiveCache[Any, Any],
        cost_of: Callable[[Any], float] | None,
        size_of: Callable[[Any], int] | None,
        ttl: float | None,
    ) -> None:
        self.store = store
        self.cost_of = cost_of
        self.size_of = size_of
        self.ttl = ttl
        self.lock = threading.RLock()
        self.flights: dict[Hashable, _Flight] = {}
        self.async_flights: dict[tuple[asyncio.AbstractEventLoop, Hashable], _AsyncFlight] = {}
        self.seconds: dict[Hashable, float] = {}
        self.counts = MemoCounts()
        self.on_store: Callable[[Hashable], None] | None = None
        # Set when the cache may be shared: every key stored is (scope, key).
        self.scope: _Scope | None = None
        self.name = ""  # the function's qualified name
        self.timings = _Timings()
        # Set by record=: every call is appended to a recording, its key digested with the function's name.
        self.recorder: Recorder | None = None
        self.record_name = ""
        _MEMOS.add(self)

    def stored_key(self, key: Hashable) -> Hashable:
        """The key under which the cache holds ``key``'s result."""
        return key if self.scope is None else (self.scope, key)

    # -- bookkeeping (under the lock) -------------------------------------------

    def _hit(self, key: Hashable) -> None:
        self.counts.hit(self.seconds.get(key, 0.0))

    def _shared(self, seconds: float, waited: float) -> None:
        self.counts.shared_hit(max(0.0, seconds - waited))

    def _forget_seconds(self) -> None:
        """Keeps the computing times of the keys the cache holds and of the ``maxsize`` computed last.

        Called when ``seconds`` holds twice that many, so its cost per key
        stored is constant; hits never reorder it (they stay in native code).
        """
        seconds, store, scope = self.seconds, self.store, self.scope
        recent = max(1, store.maxsize)
        keys = list(seconds)
        for key in keys[:-recent]:
            if (key if scope is None else (scope, key)) not in store:
                del seconds[key]

    def _record(self, key: Hashable, seconds: float | None) -> None:
        """Appends a call of ``key`` to the recording: a computation of ``seconds``, or a hit (``None``),
        which is recorded at the key's mean computing time."""
        assert self.recorder is not None
        cost = self.seconds.get(key) if seconds is None else seconds
        self.recorder.access((self.record_name, key), cost)

    def _lookup(self, key: Hashable) -> Any:
        """The cached value of ``key``, or ``_ABSENT`` (the cache drops an entry past its time to live)."""
        return self.store.get(self.stored_key(key), _ABSENT)

    # -- threads ----------------------------------------------------------------

    def begin(self, key: Hashable) -> tuple[_Flight | None, Any]:
        """After a miss of ``key``: ``(flight, None)`` when the caller must compute it, then call
        :meth:`end` or :meth:`fail`; ``(None, value)`` when another thread computed or stored it meanwhile
        (this waits for a computation in flight, and raises a copy of its exception)."""
        lock = self.lock
        stored = key if self.scope is None else (self.scope, key)
        while True:
            with lock:
                value = self.store.peek(stored, _ABSENT)
                if value is not _ABSENT:  # stored since the caller looked: _hit, written out
                    self.counts.hit(self.seconds.get(key, 0.0))
                    return None, value
                flight = self.flights.get(key)
                ident = threading.get_ident()
                if flight is None or flight.owner == ident:
                    # A new computation; or the key again from inside its own, where waiting would never end.
                    own = _Flight.__new__(_Flight)
                    own.owner, own.nested, own.done = ident, flight is not None, None
                    own.error = own.traceback = None
                    own.succeeded = own.landed = False
                    if flight is None:
                        self.flights[key] = own
                    self.counts.miss()
                    own.start = _clock()
                    return own, None
                done = flight.done
                if done is None:
                    done = flight.done = threading.Event()
            start = _clock()
            done.wait()
            if flight.succeeded:
                with lock:
                    self._shared(flight.seconds, _clock() - start)
                return None, flight.value
            if flight.error is not None:
                raise flight.waiter_error()
            # The computation was interrupted (KeyboardInterrupt, SystemExit...): compute it again.

    def end(self, key: Hashable, flight: _Flight | None, value: Any, seconds: float | None = None) -> Any:
        """Stores ``value``, computed for ``key`` in ``flight`` (``None`` for a coroutine's task, which
        gives its ``seconds``), with its cost, and ends the flight; returns ``value``."""
        if flight is not None:
            seconds = _clock() - flight.start
            if _type(value) is types.CoroutineType:
                # A coroutine function hidden behind a plain wrapper: its coroutine
                # can be awaited once only, so caching it would break the second call.
                value.close()
                error = TypeError(
                    f"{self.name!r} returned a coroutine; {_COROUTINE_ADVICE} so that its awaited result is cached"
                )
                self.fail(key, flight, error)
                raise error
        assert seconds is not None
        try:
            with self.lock:
                known = self.seconds
                mean = known.pop(key, None)
                mean = seconds if mean is None else mean + COST_SMOOTHING * (seconds - mean)
                known[key] = mean
                timings = self.timings.pending  # read later: a call here would be a frame of its own
                timings.append((key, seconds))
                if _len(known) > 2 * _max(1, self.store.maxsize):
                    self._forget_seconds()
                    self.timings.forget(known)
                elif _len(timings) > 2 * _max(1, self.store.maxsize) + 64:
                    self.timings.catch_up()
            if self.cost_of is None:  # rounded_cost(mean), without a call
                mantissa, exponent = math.frexp(mean)
                cost = math.ldexp(round(mantissa * (1 << COST_BITS)), exponent - COST_BITS)
            else:
                cost = self.cost_of(value)
            size = None if self.size_of is None else self.size_of(value)
            try:
                self.store.set(
                    key if self.scope is None else (self.scope, key), value, cost=cost, size=size, ttl=self.ttl
                )
            except (TypeError, ValueError) as error:
                # The user's cost or size function gave what the cache refuses: the caller still gets the result.
                named = (("cost", self.cost_of, cost), ("size", self.size_of, size))
                bad = [f"the {kind} function {_name(f)} returned {v!r}" for kind, f, v in named if f is not None]
                warnings.warn(
                    f"{'; '.join(bad) or error}: {error}; the result was returned but not cached",
                    UncachedResultWarning,
                    stacklevel=2,
                )
            else:
                with self.lock:
                    self.counts.stored(cost)  # the cache took it: a real number, finite and >= 0
                    if self.on_store is not None:
                        self.on_store(key)
        except BaseException as error:
            if flight is not None:
                self.fail(key, flight, error)
            raise
        if flight is not None:
            flight.value, flight.seconds, flight.succeeded = value, seconds, True
            # _land, written out: a call here would be a frame below the deepest level of a recursion.
            if not flight.nested:
                with self.lock:
                    if self.flights.get(key) is flight:
                        del self.flights[key]
                    done = flight.done
                if done is not None:
                    done.set()
            flight.landed = True
        return value

    def fail(self, key: Hashable, flight: _Flight, error: BaseException, traceback: Any = _ABSENT) -> None:
        """Ends ``flight``, whose computation raised ``error``: the threads waiting for it raise a copy
        with ``traceback`` (the computation's frames; by default the error's own), and an interruption,
        such as KeyboardInterrupt, lets them compute again.

        It runs in one frame (``_land`` written out), as :meth:`begin` does: where ``begin`` could run,
        at the deepest level of a recursion, so can this.  Where it cannot (the recursion limit, say),
        the native wrapper takes the flight out of ``flights`` itself and calls :meth:`_land` from a
        shallower frame."""
        if _isinstance(error, Exception):
            flight.error = error
            flight.traceback = error.__traceback__ if traceback is _ABSENT else traceback
        if not flight.nested:
            with self.lock:
                if self.flights.get(key) is flight:
                    del self.flights[key]
                done = flight.done
            if done is not None:
                done.set()
        flight.landed = True

    def _land(self, key: Hashable, flight: _Flight) -> None:
        """Takes ``flight`` out of ``flights`` (if it is still there) and wakes its waiters."""
        if not flight.nested:
            with self.lock:
                if self.flights.get(key) is flight:
                    del self.flights[key]
                done = flight.done
            if done is not None:
                done.set()
        flight.landed = True

    def call(self, key: Hashable, func: Callable[..., Any], args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        """The value of ``key``: from the cache, from the computation in flight, or computed by ``func`` now.

        What the native wrapper does, for a cache whose ``get`` a subclass replaced.  A plain tuple key
        becomes a ``HashedKey``, which keeps its hash: the call hashes the arguments once."""
        key = hashed_key(key)
        value = self._lookup(key)
        if value is not _ABSENT:
            with self.lock:
                self._hit(key)
            if self.recorder is not None:
                self._record(key, None)
            return value
        flight, value = self.begin(key)
        if flight is None:
            if self.recorder is not None:
                self._record(key, None)
            return value
        try:
            try:
                value = func(*args, **kwargs)
            except BaseException as error:
                # The computation's frames start below this one.
                self.fail(key, flight, error, error.__traceback__.tb_next if error.__traceback__ else None)
                raise
            value = self.end(key, flight, value)
        finally:
            if not flight.landed:  # fail() or end() could not run (the recursion limit): land it from here
                self._land(key, flight)
        if self.recorder is not None:
            self._record(key, flight.seconds)
        return value

    # -- coroutines -------------------------------------------------------------

    async def acall(
        self, key: Hashable, func: Callable[..., Any], args: tuple[Any, ...], kwargs: dict[str, Any]
    ) -> Any:
        """The value of ``key`` for a coroutine function: cached, awaited from the task in flight, or a new task's.

        A plain tuple key becomes a ``HashedKey``, as in :meth:`call`."""
        import asyncio  # only programs that await a cached coroutine function need it

        key = hashed_key(key)
        loop = asyncio.get_running_loop()
        flight_key = (loop, key)
        lock = self.lock
        value = self._lookup(key)
        if value is not _ABSENT:
            with lock:
                self._hit(key)
            if self.recorder is not None:
                self._record(key, None)
            return value
        with lock:
            value = self.store.peek(self.stored_key(key), _ABSENT)
            if value is not _ABSENT:  # stored since the lookup
                self._hit(key)
            else:
                flight = self.async_flights.get(flight_key)
                if flight is not None and flight in _computing.get():
                    flight = None  # the key again from inside its own computation: waiting would never end
                    own = _AsyncFlight()
                elif flight is None:
                    own = flight = self.async_flights[flight_key] = _AsyncFlight()
                else:
                    own = None
                    flight.waiters += 1
                if own is not None:
                    self.counts.miss()
        if value is not _ABSENT:
            if self.recorder is not None:
                self._record(key, None)
            return value
        if own is not None:
            own.task = loop.create_task(self._acompute(flight_key, own, func, args, kwargs))
            if flight is None:
                value = await own.task
                if self.recorder is not None:
                    self._record(key, own.seconds)
                return value
        task = flight.task
        assert task is not None
        start = _clock()
        try:
            value = await asyncio.shield(task)
        except BaseException:
            with lock:
                flight.waiters -= 1
                if flight.waiters == 0 and not task.done():
                    # The last caller gave up: the computation goes with it, as an
                    # undecorated call would.  Later callers start a new one.
                    if self.async_flights.get(flight_key) is flight:
                        del self.async_flights[flight_key]
                    task.cancel()
            raise
        if own is None:
            with lock:
                self._shared(flight.seconds, _clock() - start)
        if self.recorder is not None:
            self._record(key, None if own is None else own.seconds)
        return value

    async def _acompute(
        self,
        flight_key: tuple[asyncio.AbstractEventLoop, Hashable],
        flight: _AsyncFlight,
        func: Callable[..., Any],
        args: tuple[Any, ...],
        kwargs: dict[str, Any],
    ) -> Any:
        _computing.set((*_computing.get(), flight))
        try:
            start = _clock()
            value = await func(*args, **kwargs)
            flight.seconds = _clock() - start
            self.end(flight_key[1], None, value, flight.seconds)
            return value
        finally:
            with self.lock:
                if self.async_flights.get(flight_key) is flight:
                    del self.async_flights[flight_key]

    # -- reporting --------------------------------------------------------------

    def info(self) -> CacheInfo:
        with self.lock:
            store, counts = self.store, self.counts
            # A hit of a stored result goes through the estimator; one given a computation in flight saved
            # what was measured of that computation.
            time_saved = counts.shared_saved + self.timings.credited(counts.stored_hits, counts.stored_saved)
            hits = counts.stored_hits + counts.shared_hits
            return CacheInfo(hits, counts.misses, store.maxsize, len(store), counts.miss_cost, time_saved)

    def clear(self) -> None:
        with self.lock:
            if self.scope is None:
                self.store.clear()
            else:  # a shared cache: this function's entries only
                scope = self.scope
                for key in [k for k in self.store.keys() if isinstance(k, tuple) and k and k[0] is scope]:
                    self.store.pop(key, None)
            self.seconds.clear()
            self.counts.reset()
            self.timings = _Timings()


# --- fork ------------------------------------------------------------------------

# Every live memo, so that os.fork takes their locks first (no other thread is then
# inside one) and the child drops the computations of the threads it does not have:
# a call of such a key in the child computes it rather than waiting for a thread
# that is not there.  The locks are taken before the caches' own (the order the
# memo's code takes them in): hooks registered later run first before a fork.
_MEMOS: weakref.WeakSet[_Memo] = weakref.WeakSet()
_FORKING: list[_Memo] = []


def _before_fork() -> None:
    _FORKING[:] = list(_MEMOS)
    for memo in _FORKING:
        memo.lock.acquire()


def _after_fork_in_parent() -> None:
    for memo in reversed(_FORKING):
        memo.lock.release()
    _FORKING.clear()


def _after_fork_in_child() -> None:
    me = threading.get_ident()
    for memo in reversed(_FORKING):
        for key in [key for key, flight in memo.flights.items() if flight.owner != me]:
            del memo.flights[key]
        memo.lock.release()  # held by this thread: the state it had before the fork
    _FORKING.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent, after_in_child=_after_fork_in_child)


# --- the decorators ------------------------------------------------------------


class Memoizer(Protocol):
    """:func:`cached`: ``@cached``, ``@cached(**options)``, ``@cached(cache, **options)`` or ``@cached(maxsize)``."""

    @overload
    def __call__(self, func: Callable[P, R], /) -> CachedFunction[P, R]: ...
    @overload
    def __call__(
        self,
        cache: AdaptiveCache[Any, Any] | int | None = None,
        /,
        *,
        key: Callable[..., Hashable] = ...,
        typed: bool = ...,
        cost: Callable[[Any], float] | None = ...,
        size: Callable[[Any], int] | None = ...,
        ttl: float | datetime.timedelta | None = ...,
        record: str | os.PathLike[str] | None = ...,
        **overrides: Any,
    ) -> Callable[[Callable[P, R]], CachedFunction[P, R]]: ...


class MethodMemoizer(Protocol):
    """:func:`cached_method`: ``@cached_method``, ``@cached_method(**options)`` or ``@cached_method(cache, **options)``."""

    @overload
    def __call__(self, method: Callable[Concatenate[S, P], R], /) -> CachedMethod[S, P, R]: ...
    @overload
    def __call__(
        self,
        cache: AdaptiveCache[Any, Any] | int | None = None,
        /,
        *,
        key: Callable[..., Hashable] = ...,
        typed: bool = ...,
        cost: Callable[[Any], float] | None = ...,
        size: Callable[[Any], int] | None = ...,
        ttl: float | datetime.timedelta | None = ...,
        record: str | os.PathLike[str] | None = ...,
        **overrides: Any,
    ) -> Callable[[Callable[Concatenate[S, P], R]], CachedMethod[S, P, R]]: ...


# How a memoizer keys its calls: from the memo and the user's key function,
# the key of a call (of the wrapper's own arguments), what cache_clear does
# and, for methods, the instances' tokens.
_Keying = Callable[
    [_Memo, Callable[..., Hashable]], tuple[Callable[..., Hashable], Callable[[], None], "_Instances | None"]
]


def _checked_ttl(ttl: Any) -> float | None:
    """A ttl as the cache takes it, checked when the function is decorated rather than at each call."""
    if ttl is None:
        return None
    if isinstance(ttl, (str, bytes, bytearray)):  # a number, not text that parses as one (as AdaptiveCache has it)
        raise TypeError(f"ttl must be a positive number of seconds or None, got {ttl!r}")
    try:
        seconds = float(ttl)
    except (TypeError, ValueError, OverflowError):
        seconds = math.nan
    if not seconds > 0 or isinstance(ttl, bool):
        raise ValueError(f"ttl must be a positive number of seconds or None, got {ttl!r}")
    return seconds


def _uncached(
    name: str, key: Any, typed: bool, cost: Any, size: Any, ttl: float | None, recorder: Recorder | None
) -> Any:
    """maxsize=0, as in functools: every call computes, and counts as a miss (and is recorded as one)."""

    def decorate(func: Callable[..., Any]) -> Any:
        _check_decorated(name, func)
        counts = MemoCounts()
        miss = counts.miss

        if recorder is not None:
            record_name, call_key = _record_name(func), make_typed_key if typed else key

            def record(args: tuple[Any, ...], kwargs: dict[str, Any], start: float) -> None:
                recorder.access((record_name, hashed_key(call_key(*args, **kwargs))), _clock() - start)

        if inspect.iscoroutinefunction(func):

            async def awrapper(*args: Any, **kwargs: Any) -> Any:
                miss()
                if recorder is None:
                    return await func(*args, **kwargs)
                start = _clock()
                value = await func(*args, **kwargs)
                record(args, kwargs, start)
                return value

            wrapper: Any = awrapper
        else:

            def wrapper(*args: Any, **kwargs: Any) -> Any:
                miss()
                if recorder is None:
                    return func(*args, **kwargs)
                start = _clock()
                value = func(*args, **kwargs)
                record(args, kwargs, start)
                return value

        wrapper = functools.update_wrapper(wrapper, func)

        def info() -> CacheInfo:
            return CacheInfo(0, counts.misses, 0, 0)

        wrapper.cache = None
        wrapper.cache_key = make_typed_key if typed else key
        wrapper.cache_info = info
        wrapper.cache_parameters = lambda: {
            "maxsize": 0,
            "typed": bool(typed),
            "ttl": ttl,
            "key": key,
            "cost": cost,
            "size": size,
        }
        wrapper.cache_clear = counts.reset
        return wrapper

    return decorate


def _familiar_options(
    name: str, cache: Any, overrides: dict[str, Any], *, key: Any, cost: Any, size: Any, ttl: Any
) -> tuple[Any, Any]:
    """The call shapes of functools and cachetools, read as they read them; options that could only fail
    at a call raise ``TypeError`` now.  Changes ``overrides`` in place; returns the cache and the ttl."""
    if "cache" in overrides:  # cachetools: cached(cache=..., key=..., lock=..., info=...)
        if cache is not None:
            raise TypeError(f"{name}() got the cache both by position and as cache=")
        cache = overrides.pop("cache")
    overrides.pop("lock", None)  # cachetools' lock: the cache is thread-safe, one computation per key is built in
    info = overrides.pop("info", True)  # cachetools' info=True: cache_info() is always there
    if not isinstance(info, bool):
        raise TypeError(f"info must be True or False, not {type(info).__name__}")
    for option, value in (("key", key), ("cost", cost), ("size", size)):
        if value is not None and not callable(value):
            raise TypeError(f"{option} must be a function or None, not {type(value).__name__} {value!r}")
    for option in ("maxsize", "capacity"):
        value = overrides.get(option)
        if isinstance(value, int) and not isinstance(value, bool) and value < 0:
            overrides[option] = 0  # functools: a negative maxsize is 0
    if cache is None and "maxsize" not in overrides and "capacity" not in overrides:
        overrides["maxsize"] = DEFAULT_MAXSIZE
    if isinstance(ttl, datetime.timedelta):
        ttl = ttl.total_seconds()
    return cache, ttl


def _check_decorated(name: str, func: Any) -> None:
    """``cached(maxsize=8)(42)`` fails where it is written, not at the first call."""
    if not callable(func):
        raise TypeError(f"{name}(...) decorates a function or method, not {type(func).__name__} {func!r}")


def _name(func: Callable[..., Any]) -> str:
    return getattr(func, "__qualname__", repr(func))


def _recorder(record: str | os.PathLike[str] | None) -> Recorder | None:
    """The recording of ``record=``, opened now: a path that cannot be appended to fails where it is written."""
    if record is None:
        return None
    from .record import Recorder

    return Recorder(record)


def _record_name(func: Callable[..., Any]) -> str:
    """What a recording digests with each key of ``func``: its module and qualified name, so that functions
    recording to one file never share keys, and a run of the program tomorrow gives the same digests."""
    return f"{getattr(func, '__module__', None)}.{_name(func)}"


def _build_store(cache: Any, overrides: dict[str, Any]) -> AdaptiveCache[Any, Any]:
    if cache is None:
        return AdaptiveCache(**overrides)
    if overrides:
        raise TypeError("configuration overrides apply only when the decorator builds the cache")
    if not isinstance(cache, AdaptiveCache):
        raise TypeError(f"cache must be an AdaptiveCache, not {type(cache).__name__}")
    return cache


def _wrap(
    memo: _Memo,
    func: Callable[..., Any],
    key_of: Callable[..., Hashable],
    key: Callable[..., Hashable],
    typed: bool,
    instances: _Instances | None,
) -> Callable[..., Any]:
    """The memoized function: the native wrapper, unless ``func`` is a coroutine function or the cache's
    class replaces its lookup (then a Python wrapper, which calls ``key_of`` and :meth:`_Memo.call`)."""
    memo.name = _name(func)
    # A recording memo takes the Python wrapper, which tells hits from computations; the native one stays as fast.
    if not inspect.iscoroutinefunction(func) and type(memo.store).get is CacheCore.get and memo.recorder is None:
        return cast(
            Callable[..., Any], Memoized(func, memo.store, memo, None if key is make_key else key, typed, instances)
        )
    if inspect.iscoroutinefunction(func):
        acall = memo.acall

        async def awrapper(*args: Any, **kwargs: Any) -> Any:
            return await acall(key_of(*args, **kwargs), func, args, kwargs)

        return awrapper
    call = memo.call

    def wrapper(*args: Any, **kwargs: Any) -> Any:
        return call(key_of(*args, **kwargs), func, args, kwargs)

    return wrapper


def _memoizer(name: str, keying: _Keying, doc: str) -> Any:  # a Memoizer or a MethodMemoizer
    def memoizer(
        cache: Any = None,
        /,
        *,
        key: Callable[..., Hashable] = make_key,
        typed: bool = False,
        cost: Callable[[Any], float] | None = None,
        size: Callable[[Any], int] | None = None,
        ttl: float | datetime.timedelta | None = None,
        record: str | os.PathLike[str] | None = None,
        **overrides: Any,
    ) -> Any:
        if callable(cache) and not isinstance(cache, AdaptiveCache):
            if overrides:
                raise TypeError(f"configuration overrides need the call form: @{name}(...)")
            return memoizer(key=key, typed=typed, cost=cost, size=size, ttl=ttl, record=record)(cache)
        if isinstance(cache, int) and not isinstance(cache, bool):  # functools' lru_cache(128)
            if "maxsize" in overrides or "capacity" in overrides:
                raise TypeError(f"{name}({cache}) gives maxsize already")
            cache, overrides = None, {**overrides, "maxsize": cache}
        cache, ttl = _familiar_options(name, cache, overrides, key=key, cost=cost, size=size, ttl=ttl)
        if "maxsize" in overrides and overrides["maxsize"] is None:
            overrides["maxsize"] = UNBOUNDED_MAXSIZE
        ttl = _checked_ttl(ttl)
        if typed and key is not make_key:
            raise TypeError("typed=True types the arguments of the default key; a key= function types its own key")
        if overrides.get("maxsize", overrides.get("capacity")) == 0:  # functools: caches nothing, counts misses
            return _uncached(name, key, typed, cost, size, ttl, _recorder(record))
        shared = cache is not None
        # Built now, so that a bad option fails here; a decorator that builds its cache gives each
        # function it decorates a cache of its own (their keys would meet in one).
        unused = [_build_store(cache, overrides)]
        recorder = _recorder(record)  # opened once the options are good, so that a mistake leaves no file
        call_key = make_typed_key if typed else key

        def decorate(func: Callable[..., Any]) -> Any:
            _check_decorated(name, func)
            store = cache if shared else (unused.pop() if unused else _build_store(None, overrides))

            def parameters() -> CacheParameters:
                return {
                    "maxsize": store.maxsize,
                    "typed": bool(typed),
                    "ttl": ttl,
                    "key": key,
                    "cost": cost,
                    "size": size,
                }

            memo = _Memo(store, cost, size, ttl)
            if recorder is not None:
                memo.recorder, memo.record_name = recorder, _record_name(func)
            if shared:  # other functions may use this cache: keys of their own, and cache_clear() for this one's
                memo.scope = _Scope(func)
            key_of, clear, instances = keying(memo, call_key)
            wrapper = cast(Any, functools.update_wrapper(_wrap(memo, func, key_of, key, typed, instances), func))
            wrapper.cache = store
            wrapper.cache_key = key_of
            if shared:  # the key the cache holds a result under: shared.pop(f.cache_key(x)) drops it
                scope = memo.scope

                def stored_key(*args: Any, **kwargs: Any) -> Hashable:
                    return (scope, key_of(*args, **kwargs))

                wrapper.cache_key = stored_key
            wrapper.cache_info = memo.info
            wrapper.cache_parameters = parameters
            wrapper.cache_clear = clear
            return wrapper

        return decorate

    memoizer.__name__ = memoizer.__qualname__ = name
    memoizer.__doc__ = doc
    return memoizer


cached: Memoizer = _memoizer(
    "cached",
    lambda memo, key: (key, memo.clear, None),
    """Memoize a function (or coroutine function) in an adaptive cache, in the style of ``functools.lru_cache``.

    ::

        @cached(capacity=4096)
        def render(page_id: int) -> bytes: ...

        render(1); render(1)
        render.cache_info()   # CacheInfo(hits=1, misses=1, maxsize=4096, currsize=1, miss_cost=..., time_saved=...)

    ``cache`` is the :class:`AdaptiveCache` to use, which other functions may
    share (each function's results get keys of its own, and its
    ``cache_clear()`` removes those only); without it each decorated function
    gets its own, built from the default configuration with the keyword
    ``overrides`` (``capacity=...`` or its other name ``maxsize=...``,
    ``blocks=...``; see :func:`adaptive_tessarin_cache.config.default_config`).
    ``@cached`` without parentheses works too; as with ``functools.lru_cache``,
    ``@cached(128)`` means ``maxsize=128``, ``maxsize=0`` caches nothing and
    counts every call as a miss, and ``maxsize=None`` gives
    :data:`UNBOUNDED_MAXSIZE` entries.

    ``key(*args, **kwargs)`` makes the cache key of a call (default
    :func:`make_key`); ``typed=True``, as in ``functools.lru_cache``, keys
    arguments of different types apart (``f(3)`` and ``f(3.0)``: see
    :func:`make_typed_key`).  An entry's cost is the key's mean computing time in
    seconds: an exponentially weighted mean over the key's computations
    (weight :data:`COST_SMOOTHING` for the newest), remembered for the
    ``maxsize`` keys computed or hit most recently, rounded to
    :data:`COST_BITS` significant bits.  ``cost(result)`` replaces it.
    ``size(result)`` gives the entry's size (default: the cache's own, 1
    unless it was built with ``size=``).  ``ttl`` (seconds) makes each entry
    expire that long after it was stored, on a monotonic clock: a call that
    finds its entry expired drops it and computes again.

    One computation per key: a call of a key that is being computed waits for
    that computation and returns its result (a hit).  When the computation
    raises an exception, every thread waiting for it raises a copy of that
    exception (same type, ``args``, attributes and cause; a traceback of its
    own frames and the computation's) and nothing is cached; the next call
    computes again.  Calls of different keys
    run in parallel.  A coroutine function's results are awaited and cached;
    concurrent awaits of a key on one event loop share one task; cancelling
    one caller leaves the task to the others, and cancelling the last one
    cancels the task.

    The wrapper has ``cache_info()`` (a :class:`CacheInfo`: ``functools``'
    four counts, then ``miss_cost`` and ``time_saved`` by name),
    ``cache_parameters()`` (``maxsize``, ``typed``, ``ttl``, ``key``, ``cost``
    and ``size``: ``cached(**f.cache_parameters())`` memoizes alike),
    ``cache_clear()`` (empties the cache, forgets the computing times and
    zeroes the counters), ``cache`` and ``cache_key``.  For methods, see :func:`cached_method`: with ``cached``
    the instance is part of the key, so the cache keeps it alive.

    ``record`` is a path to append every call to, as a trace that ``python -m
    adaptive_tessarin_cache replay PATH`` replays (see
    :mod:`adaptive_tessarin_cache.record`): one line per call that returned,
    a digest of the function's name and key and, for a computation, the
    seconds it took (for a hit, the key's mean computing time).  Values are
    never written; calls that raise are not recorded.  A path that cannot be
    appended to raises ``OSError`` here.  Recording calls go through a
    Python wrapper (a few microseconds a call); without ``record`` nothing
    changes.  ``cache_parameters()`` leaves ``record`` out.
    """,
)


# --- methods -------------------------------------------------------------------


class _Instances:
    """Stands for live instances in cache keys by a token, without keeping them alive.

    Each instance gets a token never used before (so a new object at a dead
    one's address never sees its results) and a record of the keys stored
    for it.  When an instance is collected its token is queued, and the next
    call drops its entries from the cache: the weak reference's callback may
    run anywhere, even inside the cache's own operations, so it only queues.
    """

    __slots__ = ("store", "stored_key", "lock", "tokens", "counter", "dead", "keys", "tracked")

    def __init__(self, memo: _Memo) -> None:
        self.store = memo.store
        self.stored_key = memo.stored_key
        self.lock = memo.lock
        self.tokens: dict[int, tuple[weakref.ref[Any], int]] = {}
        self.counter = itertools.count()
        self.dead: list[int] = []
        self.keys: dict[int, set[Hashable]] = {}
        self.tracked = 0

    def token(self, instance: object) -> int:
        entry = self.tokens.get(id(instance))
        if entry is not None and entry[0]() is instance:
            return entry[1]
        with self.lock:
            return self._new_token(instance)

    def _new_token(self, instance: object) -> int:
        entry = self.tokens.get(id(instance))
        if entry is not None and entry[0]() is instance:  # another thread was first
            return entry[1]
        token = next(self.counter)
        ident = id(instance)
        tokens = self.tokens
        dead = self.dead

        def collected(_: object) -> None:
            if tokens.get(ident, (None, token))[1] == token:
                tokens.pop(ident, None)
            dead.append(token)

        try:
            ref = weakref.ref(instance, collected)
        except TypeError:
            raise TypeError(
                f"cached_method needs weak references to {type(instance).__name__} objects; "
                "add '__weakref__' to its __slots__"
            ) from None
        tokens[ident] = (ref, token)
        return token

    def stored(self, key: Hashable) -> None:
        """Records a key stored for its instance (called under the memo's lock)."""
        self.keys.setdefault(cast(tuple[int, Hashable], key)[0], set()).add(key)
        self.tracked += 1
        if self.tracked > 2 * max(1024, self.store.maxsize):
            # Forget keys the cache no longer holds: the record stays within a
            # small multiple of the capacity, at a constant amortised cost.
            store = self.store
            stored_key = self.stored_key
            held = ((token, {k for k in keys if stored_key(k) in store}) for token, keys in self.keys.items())
            self.keys = {token: keys for token, keys in held if keys}
            self.tracked = sum(map(len, self.keys.values()))

    def purge(self) -> None:
        """Drops the entries of collected instances from the cache."""
        with self.lock:
            doomed = []
            while self.dead:
                keys = self.keys.pop(self.dead.pop(), None)
                if keys:
                    self.tracked -= len(keys)
                    doomed.extend(keys)
        for key in doomed:
            self.store.pop(self.stored_key(key), None)

    def clear(self) -> None:
        self.keys.clear()
        self.tracked = 0


def _instance_keying(
    memo: _Memo, key: Callable[..., Hashable]
) -> tuple[Callable[..., Hashable], Callable[[], None], _Instances]:
    lock = memo.lock
    instances = _Instances(memo)
    memo.on_store = instances.stored
    token = instances.token

    def method_key(instance: object, *args: Any, **kwargs: Any) -> tuple[int, Hashable]:
        if instances.dead:
            instances.purge()
        return (token(instance), key(*args, **kwargs))

    def cache_clear() -> None:
        with lock:
            memo.clear()
            instances.clear()

    return method_key, cache_clear, instances


cached_method: MethodMemoizer = _memoizer(
    "cached_method",
    _instance_keying,
    """Memoize a method per instance, without keeping instances alive.

    ::

        class Prices:
            @cached_method(capacity=4096)
            def quote(self, symbol: str) -> float: ...

    All instances share one cache, so the capacity goes to the results that
    cost the most whichever instance computed them.  An entry's key is a
    token of the instance (held through a weak reference, never reused)
    and ``key(*args, **kwargs)`` of the other arguments.  When an instance is
    collected, the next call of the method drops its entries.  A result that
    refers to its instance keeps that instance alive.  The instance's class
    must support weak references.

    Everything else is as for :func:`cached`: the options, one computation
    per key, coroutine methods, and ``cache_info()``, ``cache_parameters()``
    and ``cache_clear()`` on the function (``Prices.quote.cache_info()``, or through any instance).
    """,
)
