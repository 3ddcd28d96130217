"""``AdaptiveCache``: a mapping of any hashable keys to any values on the adaptive engine.

The mapping itself is native (``_native.CacheCore``): it holds the keys and
values beside the engine's entries, finds keys by their own ``__hash__`` and
``__eq__``, and drops a value in the same call in which the engine evicts its
entry.  This module adds the configuration, the views and the statistics.
"""

from __future__ import annotations

import copyreg
import datetime
import os
import weakref
from collections.abc import (
    Callable,
    Hashable,
    ItemsView,
    Iterable,
    Iterator,
    KeysView,
    Mapping,
    MutableMapping,
    ValuesView,
)
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, NamedTuple, TypeVar, overload

from . import keys as _keys
from ._native import CacheCore, SizeError
from .config import DEFAULT_MAX_MEMORY, Config, ConfigSource, configure, restore_config, whole_capacity
from .keys import engine_key

__all__ = ["AdaptiveCache", "BlockQuanta", "CacheStats", "SizeError", "engine_key"]

K = TypeVar("K", bound=Hashable)
V = TypeVar("V")
T = TypeVar("T")


class _Marker:
    __slots__ = ("name",)

    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return self.name


_MISSING: Any = _Marker("<missing>")


# --- statistics -------------------------------------------------------------


class BlockQuanta(NamedTuple):
    """One block of the chain and the number of capacity quanta it holds now."""

    block: str
    """The block's name in the split report: ``"FIFO"``, ``"ALRU"``, ``"CostAwareLFU"``, ``"GreedyDual"``, ``"LRU"``,
    ``"GDS"``, ``"GDSF"`` or ``"S3FIFO"``."""
    quanta: int


@dataclass(frozen=True, slots=True)
class CacheStats:
    """A snapshot of a cache's counters (see :meth:`AdaptiveCache.stats`)."""

    hits: int
    """Lookups (``c[k]``, ``get``) that found their key."""
    misses: int
    """Lookups that did not."""
    inserts: int
    """Successful ``c[k] = v`` and ``set`` calls, updates included."""
    evictions: int
    """Values dropped because the engine evicted their entry."""
    rejections: int
    """Inserts of new keys that the policy refused to admit (nothing was stored)."""
    miss_cost: float
    """Sum of cost x size over inserts of keys the cache did not hold: what the misses cost."""
    size: int
    """Entries held."""
    maxsize: int
    """Capacity in entries."""
    split: tuple[BlockQuanta, ...]
    """The current split of capacity quanta per block, in chain order."""
    expirations: int = 0
    """Entries removed because their ttl ran out (found expired by a call, or by ``expire()``)."""

    @property
    def hit_ratio(self) -> float:
        """hits / (hits + misses), 0.0 before the first lookup."""
        lookups = self.hits + self.misses
        return self.hits / lookups if lookups else 0.0

    @property
    def miss_cost_per_access(self) -> float:
        """miss_cost / (hits + misses), 0.0 before the first lookup."""
        lookups = self.hits + self.misses
        return self.miss_cost / lookups if lookups else 0.0


# --- views ------------------------------------------------------------------


class _KeysView(KeysView[K]):
    """Keys of the cache; iteration works on a snapshot and is not a lookup.

    ``dict(c)`` (and ``{**c}``) lists this view, then reads ``c[key]`` for
    each key: those reads are lookups, counted like any other.  ``dict(c.items())``
    copies without them.
    """

    __slots__ = ()
    _mapping: AdaptiveCache[K, Any]

    def __iter__(self) -> Iterator[K]:
        return iter(self._mapping._keys())


class _ValuesView(ValuesView[V]):
    """Values of the cache; iteration works on a snapshot and is not a lookup."""

    __slots__ = ()
    _mapping: AdaptiveCache[Any, V]

    def __iter__(self) -> Iterator[V]:
        return iter(self._mapping._values())

    def __contains__(self, value: object) -> bool:
        return any(v is value or v == value for v in self)


class _ItemsView(ItemsView[K, V]):
    """(key, value) pairs of the cache; iteration works on a snapshot and is not a lookup."""

    __slots__ = ()
    _mapping: AdaptiveCache[K, V]

    def __iter__(self) -> Iterator[tuple[K, V]]:
        return iter(self._mapping._items())

    def __contains__(self, item: object) -> bool:
        if not isinstance(item, tuple) or len(item) != 2:
            return False
        key, value = item
        held = self._mapping.peek(key, _MISSING)
        return held is not _MISSING and (held is value or held == value)


class _EngineView:
    """The engine's own view of the cache, for inspection: its keys and its number of entries."""

    __slots__ = ("_cache",)

    def __init__(self, cache: AdaptiveCache[Any, Any]) -> None:
        self._cache = cache

    def keys(self) -> list[int]:
        """The engine's keys: each stored key's engine key mixed to 32 bits, above its record's number."""
        return self._cache._engine_keys()

    def __len__(self) -> int:
        return len(self._cache._engine_keys())


# --- fork -------------------------------------------------------------------

# Every live cache, so that os.fork takes their locks first (no other thread is
# then inside one) and the child gets fresh ones, as the logging module does
# with its handlers' locks.
_LIVE: weakref.WeakValueDictionary[int, AdaptiveCache[Any, Any]] = weakref.WeakValueDictionary()
_FORKING: list[AdaptiveCache[Any, Any]] = []


def _before_fork() -> None:
    _FORKING[:] = list(_LIVE.values())
    for cache in _FORKING:
        cache._fork_prepare()


def _after_fork_in_parent() -> None:
    for cache in _FORKING:
        cache._fork_parent()
    _FORKING.clear()


def _after_fork_in_child() -> None:
    for cache in _FORKING:
        cache._fork_child()
    _FORKING.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent, after_in_child=_after_fork_in_child)


# --- the cache --------------------------------------------------------------


class AdaptiveCache(CacheCore, MutableMapping[K, V]):
    """A cache of any hashable keys to any values whose eviction policy adapts itself.

    The capacity (``maxsize`` entries) is split into quanta over a chain of
    blocks (FIFO, approximate LRU, cost-aware LFU); while the cache runs it
    moves quanta to the block split that would have cost the least.  Each
    entry has a cost and a size; a miss of the entry is taken to cost
    ``cost * size``, and the cost-aware block keeps what is expensive.

    Build it from a configuration file path, from a dict with the file's
    structure, or from the default configuration with keyword overrides
    (see :func:`adaptive_tessarin_cache.config.default_config`)::

        AdaptiveCache()                                  # the defaults
        AdaptiveCache(capacity=4096, seed=7)             # defaults with overrides
        AdaptiveCache("cache.json")                      # a file
        AdaptiveCache({...}, sample_rate=4)              # a dict, with overrides
        AdaptiveCache(configure(profile="replay"))       # a Config, checked already

    ``maxsize`` is another name for ``capacity``, as ``functools.lru_cache``,
    cachetools and cachebox call it (giving both raises ``TypeError``).

    A configuration whose capacity is below its number of quanta gets one
    quantum per entry, its blocks' shares scaled down, as :meth:`resize` does.

    The configuration is checked first with the engine's own checks; a bad one
    raises :class:`~adaptive_tessarin_cache.config.ConfigError` (a
    ``ValueError``) with the engine's message.  So does one whose caches would
    need more than ``max_memory`` bytes once full (default
    :data:`~adaptive_tessarin_cache.config.DEFAULT_MAX_MEMORY`, 2 GiB; ``None``
    for no limit).

    ``cost`` and ``size`` are functions of the value that give an entry's cost
    and size when ``c[key] = value`` does not say (defaults: cost 1.0, size 1);
    :meth:`set` takes them per call.  ``on_evict(key, value)`` is called for
    every value that leaves because of the policy: evicted, pushed out by
    :meth:`resize`, or refused when stored.  ``ttl`` is the time to live of
    every entry in seconds (``None``: entries do not expire); :meth:`set`
    takes one per call.  ``timer`` is the clock of those times, a function
    returning seconds (default: a monotonic clock), as cachetools' ``TTLCache``
    takes one.

    ``record`` is a path to append every lookup and store to, as a trace
    that ``python -m adaptive_tessarin_cache replay PATH`` replays (see
    :mod:`adaptive_tessarin_cache.record`): one line per lookup (``c[key]``,
    :meth:`get`), a hit with the entry's ``cost * size``; a lookup that
    misses makes one line with the store of its key that follows
    (``c[key] = value``, :meth:`set`), which gives its cost, and a store
    that no missed lookup waits for is a line of its own.  Keys are written
    as a digest, values never.  A path that cannot be appended to raises
    ``OSError`` here.

    Semantics worth knowing:

    * ``maxsize`` is any whole number >= 1 with the defaults, and the cache
      holds at most that many values.  A new entry always enters the first
      block (it keeps at least one quantum), so it can be read back at once;
      only a configuration whose entering blocks all refuse can refuse a new
      key: :meth:`set` then returns ``False``, ``on_evict`` gets the value and
      ``stats().rejections`` counts it.
    * ``del c[key]``, :meth:`pop` and :meth:`popitem` remove the entry from
      the engine at once.
    * Keys are found by their own ``__hash__`` and ``__eq__``, like a dict's.
      Distinct keys that share an engine key (:func:`engine_key`) are both
      stored; they share the engine's frequency estimates.
    * An expired entry is absent: lookups miss it, ``in`` and the views skip
      it.  It is removed when a call finds it, or by :meth:`expire`; ``len``
      counts it until then.
    * Lookups (``c[key]``, :meth:`get`) are accesses that the policy learns
      from and that count as hits or misses, including those ``dict(c)`` and
      ``{**c}`` make (they read ``c[key]`` for each key); ``in``, ``len``,
      :meth:`peek`, iteration, the views, ``dict(c.items())``, ``setdefault``,
      ``pop`` and the other methods are not.
    * Unless the configuration names a ``"clock"``, entries are stamped with
      the logical clock (a count of accesses), so the order of use that
      eviction, :meth:`resize` and pickling follow has no ties.

    Thread safety: each operation is atomic, :meth:`resize` included; the
    cache has a lock of its own, taken around ``os.fork`` so a child never
    inherits it held.  ``__hash__``, the ``cost``, ``size`` and ``timer``
    functions and ``on_evict`` run outside it: ``on_evict`` runs once the cache
    is consistent again, and may use the cache.  A key's ``__eq__`` runs
    during the search for a key; using the cache from inside it raises
    ``RuntimeError``.  Iteration and the views work on snapshots.  ``update``
    stores its pairs one at a time.

    ``pickle`` and ``copy.deepcopy`` give a cache with the same configuration,
    ``max_memory``, ``cost``, ``size``, ``on_evict``, ``ttl`` and ``timer`` (functions pickle by
    reference, so a lambda does not), holding every unexpired entry with its
    cost, size and remaining ttl (none stays none), stored again from the least
    to the most recently used, so the new cache's eviction sees them in that
    order. Statistics restart at zero, and the engine's frequency estimates
    and split start afresh. A subclass's instance comes back without a call of
    its ``__init__``, with its attributes; a cache that holds itself comes back
    holding its copy. ``copy.copy`` gives such a cache too, holding the same
    value objects (not copies of them), as cachetools' caches copy.
    A copy does not record (``record`` is an open file of this process).
    """

    __slots__ = ("__weakref__", "_config")

    def __init__(
        self,
        config: ConfigSource | int | None = None,
        /,
        *,
        cost: Callable[[V], float] | None = None,
        size: Callable[[V], int] | None = None,
        on_evict: Callable[[K, V], object] | None = None,
        ttl: float | datetime.timedelta | None = None,
        timer: Callable[[], float] | None = None,
        max_memory: float | None = DEFAULT_MAX_MEMORY,
        record: str | os.PathLike[str] | None = None,
        **overrides: Any,
    ) -> None:
        config, overrides = _maxsize_first(config, overrides)
        # A configuration from the defaults keeps its recipe, so resize() sizes a new capacity as the defaults do.
        self._config: Config = configure(config, max_memory=max_memory, **overrides).for_mapping()
        # A replaced module-level engine_key gives the engine's frequency keys;
        # keys are still told apart by their own equality.
        key_function = None if engine_key is _keys.engine_key else engine_key
        self._open(self._config, cost, size, on_evict, ttl, key_function, timer)
        _LIVE[id(self)] = self
        if record is not None:  # opened last: a refused configuration leaves no file behind
            from .record import Recorder

            self._record(Recorder(record))

    # -- lookups (native: __getitem__, get, __contains__, __len__, __iter__) -----

    if TYPE_CHECKING:  # the native methods' signatures, for readers and type checkers

        def __getitem__(self, key: K) -> V:
            """The value of ``key``; ``KeyError`` when the cache does not hold it. A counted access."""

        @overload
        def get(self, key: K, /) -> V | None: ...
        @overload
        def get(self, key: K, /, default: V | T) -> V | T: ...
        def get(self, key: K, /, default: Any = None) -> Any:
            """The value of ``key``, or ``default`` when the cache does not hold it. A counted access."""

        def __contains__(self, key: object) -> bool:
            """Whether the cache holds ``key`` (an expired key is not held); not an access."""

        @overload
        def peek(self, key: K, /) -> V | None: ...
        @overload
        def peek(self, key: K, /, default: V | T) -> V | T: ...
        def peek(self, key: K, /, default: Any = None) -> Any:
            """The value of ``key``, or ``default`` when the cache does not hold it; not an access."""

        def __len__(self) -> int:
            """The number of entries held (expired ones until they are removed)."""

        def __iter__(self) -> Iterator[K]:
            """The keys held, from a snapshot taken now."""

        def __setitem__(self, key: K, value: V) -> None:
            """Stores ``value`` under ``key`` with the cost and size the constructor's functions give."""

        def __delitem__(self, key: K) -> None:
            """Drops the value of ``key`` for good; ``KeyError`` when the cache does not hold it."""

        def set(
            self,
            key: K,
            value: V,
            /,
            *,
            cost: float | None = None,
            size: int | None = None,
            ttl: float | datetime.timedelta | None = None,
        ) -> bool:
            """Stores ``value`` under ``key`` with this cost, size and time to live; whether the cache holds it now.

            ``False`` when the policy refused the new key (the value then goes to
            ``on_evict``, and ``stats().rejections`` counts it).

            A miss of the entry is taken to cost ``cost * size``.  Either one left
            out comes from the constructor's function (defaults: cost 1.0, size 1).
            ``cost`` is a finite real number >= 0, ``size`` an integer in [0, 2**64),
            and ``cost * size`` must be finite: a wrong type raises ``TypeError``, a
            number out of range ``ValueError`` (:class:`SizeError` for a size, also
            a ``TypeError``), naming the argument and the key; the functions'
            results are checked alike.  ``ttl`` is in seconds (``None``: the cache's
            own ``ttl``).
            """

        @overload
        def pop(self, key: K, /) -> V: ...
        @overload
        def pop(self, key: K, /, default: V | T) -> V | T: ...
        def pop(self, key: K, /, default: Any = _MISSING) -> Any:
            """Removes ``key`` and returns its value; ``default``, or ``KeyError``, when it is absent. Not a lookup."""

        def popitem(self) -> tuple[K, V]:
            """Removes and returns a (key, value) pair, the most recently added one when no slot was reused."""

        def setdefault(self, key: K, default: V = None) -> V:  # type: ignore[assignment]
            """The value of ``key`` if the cache holds it, else stores ``default`` there and returns it; atomic.

            Not a lookup: neither a hit nor a miss, and a held key is not an access.
            """

        def clear(self) -> None:
            """Removes every entry (``on_evict`` is not called). The counters and the split of quanta stay."""

        def expire(self) -> int:
            """Removes every expired entry; returns how many."""

        def reset_stats(self) -> None:
            """Sets the counters of :meth:`stats` back to zero; the entries and the split of quanta stay."""

        @property
        def maxsize(self) -> int:
            """The capacity in entries."""

    def keys(self) -> KeysView[K]:
        """A view of the keys; iteration works on a snapshot."""
        return _KeysView(self)

    def values(self) -> ValuesView[V]:
        """A view of the values; iteration works on a snapshot and is not a lookup."""
        return _ValuesView(self)

    def items(self) -> ItemsView[K, V]:
        """A view of the (key, value) pairs; iteration works on a snapshot and is not a lookup."""
        return _ItemsView(self)

    def update(self, other: Mapping[K, V] | Iterable[tuple[K, V]] = (), /, **kwargs: V) -> None:
        """Stores each pair of ``other`` and of ``kwargs``, one at a time; reading another cache is not a lookup of it."""
        if isinstance(other, AdaptiveCache):
            other = other.items()
        super().update(other, **kwargs)

    @property
    def config(self) -> Config:
        """The configuration the cache runs now (:class:`~adaptive_tessarin_cache.config.Config`): its document,
        its starting split and memory estimate; :meth:`resize` replaces it."""
        return self._config

    @property
    def currsize(self) -> int:
        """The number of entries held (the same as ``len``)."""
        return len(self)

    @property
    def _engine(self) -> _EngineView:
        """The engine's keys and size, for inspection and tests."""
        return _EngineView(self)

    # -- copying --------------------------------------------------------------

    def resize(self, capacity: int) -> None:
        """Gives the cache ``capacity`` entries, keeping its other settings, in one step.

        The engine stores the entries again from the least to the most recently
        used, so when the cache shrinks its policy picks what leaves, and each
        value that leaves goes to ``on_evict``; the split adapted so far, the
        deadlines and the counters stay.  A cache built from the defaults gets
        the defaults' settings for the new capacity (sample rate, sketch width,
        quanta); one built from a configuration gets its capacity changed (and
        one quantum per entry when fewer entries than quanta).  The configuration's
        rules and ``max_memory`` apply: a capacity they refuse raises
        :class:`ConfigError` and changes nothing.  Other threads wait meanwhile.
        """
        config = self._config.with_capacity(whole_capacity("capacity", capacity))
        self._resize(config)
        self._config = config

    def __reduce_ex__(self, protocol: object) -> tuple[Any, ...]:
        # Made with __new__ and given its state, as dict subclasses are: a subclass's __init__ is not
        # called, its attributes come back, and a cache that holds itself is copied holding its copy.
        cost, size, on_evict, ttl, _, timer = self._init_args()
        entries = self._export()  # least recently used first, with the seconds each has left (math.inf: no ttl)
        # The configuration pickles itself (its text and the recipe it was made from, profile included).
        settings = (self._config, None, self._config.max_memory, cost, size, on_evict, ttl, timer)
        return copyreg.__newobj__, (type(self),), (settings, entries, getattr(self, "__dict__", None))

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        settings, entries, attributes = state
        config_text, defaults, max_memory, cost, size, on_evict, ttl, timer = settings
        key_function = None if engine_key is _keys.engine_key else engine_key
        if isinstance(config_text, Config):
            self._config = config_text
        else:  # pickled by an earlier version: the text, and the defaults' keyword overrides
            self._config = restore_config(config_text, max_memory=max_memory, recipe=defaults)
        self._open(self._config, cost, size, on_evict, ttl, key_function, timer)
        _LIVE[id(self)] = self
        if attributes:
            self.__dict__.update(attributes)
        self._load(entries)

    # -- reporting ------------------------------------------------------------

    def stats(self) -> CacheStats:
        """A snapshot of the counters and of the current split of quanta between blocks."""
        hits, misses, inserts, evictions, rejections, expirations, miss_cost, size, split = self._counters()
        return CacheStats(
            hits=hits,
            misses=misses,
            inserts=inserts,
            evictions=evictions,
            rejections=rejections,
            miss_cost=miss_cost,
            size=size,
            maxsize=self.maxsize,
            split=tuple(BlockQuanta(name, quanta) for name, quanta in split),
            expirations=expirations,
        )

    def __repr__(self) -> str:
        stats = self.stats()
        split = ", ".join(f"{block}: {quanta}" for block, quanta in stats.split)
        return f"{type(self).__name__}(currsize={stats.size}, maxsize={stats.maxsize}, split={split!r})"


def _maxsize_first(config: Any, overrides: dict[str, Any]) -> tuple[Any, dict[str, Any]]:
    """``AdaptiveCache(100)`` is ``maxsize=100``, as ``cachetools.LRUCache(100)`` has it; a configuration file
    or mapping is still taken by position."""
    if isinstance(config, int) and not isinstance(config, bool):
        if "maxsize" in overrides or "capacity" in overrides:
            raise TypeError(f"AdaptiveCache({config}) gives maxsize already")
        return None, {**overrides, "maxsize": config}
    return config, overrides


def _restore(
    cls: type[AdaptiveCache[Any, Any]], init: tuple[Any, ...], entries: list[tuple[Any, Any, float, int, float]]
) -> AdaptiveCache[Any, Any]:
    """A cache pickled by an earlier version of the package: its entries stored again in the order given,
    statistics at zero."""
    config_text, defaults, cost, size, on_evict, ttl, timer = init
    cache = cls.__new__(cls)
    cache.__setstate__(((config_text, defaults, None, cost, size, on_evict, ttl, timer), [], None))
    cache._load(entries)
    return cache
