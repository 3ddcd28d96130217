"""``AdaptiveCache``: a mapping of any hashable keys to any values on the adaptive engine.

The mapping itself is native (``_native.CacheCore``): it holds the keys and
values beside the engine's entries, finds keys by their own ``__hash__`` and
``__eq__``, and drops a value in the same call in which the engine evicts its
entry.  This module adds the configuration, the views and the statistics.
"""

from __future__ import annotations

import json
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
from typing import TYPE_CHECKING, Any, NamedTuple, NoReturn, TypeVar, overload

from . import keys as _keys
from ._native import CacheCore, SizeError
from .config import (
    DEFAULT_MAX_MEMORY,
    ConfigSource,
    _scaled_blocks,
    apply_overrides,
    checked_config_text,
    default_config,
)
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
    """``"FIFO"``, ``"ALRU"`` or ``"CostAwareLFU"``."""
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
    """Values dropped because the engine evicted their entry (or another key took over its engine key)."""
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


def _parse_split(report: str) -> tuple[BlockQuanta, ...]:
    """The engine's report "FIFO: 2, ALRU: 8, CostAwareLFU: 6\\n" as structured data."""
    text = report.rstrip("\n")
    if not text:
        return ()
    parts = (item.rsplit(": ", 1) for item in text.split(", "))
    return tuple(BlockQuanta(name, int(quanta)) for name, quanta in parts)


# --- views ------------------------------------------------------------------


class _KeysView(KeysView[K]):
    """Keys of the cache; iteration works on a snapshot.

    ``dict(c)`` (and ``{**c}``) lists this view, then reads ``c[key]`` for
    each key listed: once an iteration has given every key, the native
    ``c[key]`` takes those reads, of the very key objects in their order from
    the same thread, as a copy, not as lookups.
    """

    __slots__ = ()
    _mapping: AdaptiveCache[K, Any]

    def __iter__(self) -> Iterator[K]:
        mapping = self._mapping
        keys = mapping._keys()
        yield from keys
        mapping._keys_listed(keys)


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
        return self._cache._engine_keys()

    def __len__(self) -> int:
        return len(self._cache._engine_keys())

    def __contains__(self, engine_key: object) -> bool:
        return engine_key in self._cache._engine_keys()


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

    ``maxsize`` is another name for ``capacity``, as ``functools.lru_cache``,
    cachetools and cachebox call it (giving both raises ``TypeError``).

    The configuration is checked first with the engine's own checks; a bad one
    raises :class:`~adaptive_tessarin_cache.config.ConfigError` (a
    ``ValueError``) with the engine's message.  So does one whose caches would
    need more than ``max_memory`` bytes once full (default
    :data:`~adaptive_tessarin_cache.config.DEFAULT_MAX_MEMORY`, 2 GiB; ``None``
    for no limit).

    ``cost`` and ``size`` are functions of the value that give an entry's cost
    and size when ``c[key] = value`` does not say (defaults: cost 1.0, size 1);
    :meth:`set` takes them per call.  ``on_evict(key, value)`` is called for
    every value dropped because the engine evicted its entry.  ``ttl`` is the
    time to live of every entry in seconds on a monotonic clock (``None``:
    entries do not expire); :meth:`set` takes one per call.

    Semantics worth knowing:

    * Values are dropped as soon as the engine evicts their key, so at most
      ``maxsize`` values are held.  The engine may also refuse a new key
      (only when the blocks holding quanta are all cost-aware LFU and each
      prefers what it holds, or none can hold anything); nothing is stored
      then (``stats().rejections``).
    * ``del c[key]`` drops the value for good.  The engine keeps its record of
      the key until it evicts it in the normal course of things; re-inserting
      the key meanwhile is an update of that record.
    * Keys are found by their own ``__hash__`` and ``__eq__``, like a dict's.
      Distinct keys may share an engine key (:func:`engine_key`); both are
      stored, the later one under the next free engine key of a fixed sequence.
    * An expired entry is absent: lookups miss it, ``in`` and the views skip
      it.  It is removed when a call finds it, or by :meth:`expire`; ``len``
      counts it until then.
    * Lookups (``c[key]``, :meth:`get`) are accesses that the policy learns
      from and that count as hits or misses; ``in``, ``len``, :meth:`peek`,
      iteration, the views, ``dict(c)``, ``setdefault``, ``pop`` and the
      other methods are not.

    Thread safety: each operation is atomic; the cache has a lock of its own.
    ``__hash__``, the ``cost`` and ``size`` functions and ``on_evict`` run
    outside it: ``on_evict`` runs once the cache is consistent again, and may
    use the cache.  A key's ``__eq__`` runs during the search for a key; using
    the cache from inside it raises ``RuntimeError``.  Iteration and the views
    work on snapshots.  ``update`` stores its pairs one at a time.

    ``pickle`` and ``copy.deepcopy`` give a cache with the same configuration,
    ``cost``, ``size``, ``on_evict`` and ``ttl`` (functions pickle by reference,
    so a lambda does not), holding every entry with its cost, size and remaining
    ttl, stored again from the least to the most recently used, so the new
    cache's eviction sees them in that order. Statistics restart at zero, and
    the engine's frequency estimates and split start afresh. ``copy.copy`` is
    refused (``TypeError``): a shallow copy would share the values' storage
    with no owner.
    """

    __slots__ = ("__weakref__", "_config_text")

    def __init__(
        self,
        config: ConfigSource | None = None,
        /,
        *,
        cost: Callable[[V], float] | None = None,
        size: Callable[[V], int] | None = None,
        on_evict: Callable[[K, V], object] | None = None,
        ttl: float | None = None,
        max_memory: float | None = DEFAULT_MAX_MEMORY,
        **overrides: Any,
    ) -> None:
        if config is None:
            config = default_config(**overrides)
        elif overrides:
            if not isinstance(config, Mapping):
                raise TypeError("keyword overrides apply to a dict configuration or to the defaults, not to a file")
            config = apply_overrides(config, **overrides)
        # A replaced module-level engine_key is used as given, shared engine keys
        # included: a key whose engine key another key holds takes the entry over.
        key_function = None if engine_key is _keys.engine_key else engine_key
        text = checked_config_text(config, max_memory=max_memory)
        self._open(text, cost, size, on_evict, ttl, key_function)
        self._config_text = text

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
            self, key: K, value: V, /, *, cost: float | None = None, size: int | None = None, ttl: float | None = None
        ) -> None:
            """Stores ``value`` under ``key`` with this cost, size and time to live.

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
    def currsize(self) -> int:
        """The number of entries held (the same as ``len``)."""
        return len(self)

    @property
    def _engine(self) -> _EngineView:
        """The engine's keys and size, for inspection and tests."""
        return _EngineView(self)

    # -- copying --------------------------------------------------------------

    def __copy__(self) -> NoReturn:
        raise TypeError(
            f"{type(self).__name__} objects cannot be copied shallowly; use copy.deepcopy, or build a new one "
            "and update() it from this one"
        )

    def resize(self, capacity: int) -> None:
        """Gives the cache ``capacity`` entries, keeping its other settings.

        The entries are stored again from the least to the most recently used,
        so when the cache shrinks its eviction picks what leaves (``on_evict`` is
        called for those).  A capacity below the number of quanta gets one
        quantum per entry, as in the defaults; the engine's rules apply (a power
        of two: else :class:`ConfigError`, and nothing changes).  Statistics
        restart, and the split adapts again from the configuration's starting split.
        """
        config = json.loads(self._config_text)
        config["cache"]["capacity"] = capacity
        quanta = config["cache"]["num_of_quanta"]
        if isinstance(capacity, int) and 0 < capacity < quanta and capacity & (capacity - 1) == 0:
            config["blocks"] = _scaled_blocks(config["blocks"], quanta, capacity)
            config["cache"]["num_of_quanta"] = capacity
        text = checked_config_text(config, max_memory=None)
        entries = sorted(self._export(), key=lambda entry: entry[0])  # least recently used first
        self._rebuild(text)
        self._config_text = text
        for _, key, value, cost, size, left in entries:
            if left is None or left > 0:
                self.set(key, value, cost=cost, size=size, ttl=left)
        self.reset_stats()

    def __reduce_ex__(self, protocol: object) -> tuple[Any, ...]:
        cost, size, on_evict, ttl = self._init_args()
        entries = sorted(self._export(), key=lambda entry: entry[0])  # least recently used first
        return _restore, (type(self), self._config_text, cost, size, on_evict, ttl, [e[1:] for e in entries])

    # -- reporting ------------------------------------------------------------

    def stats(self) -> CacheStats:
        """A snapshot of the counters and of the current split of quanta between blocks."""
        hits, misses, inserts, evictions, rejections, expirations, miss_cost, size, report = self._counters()
        return CacheStats(
            hits=hits,
            misses=misses,
            inserts=inserts,
            evictions=evictions,
            rejections=rejections,
            miss_cost=miss_cost,
            size=size,
            maxsize=self.maxsize,
            split=_parse_split(report),
            expirations=expirations,
        )

    def __repr__(self) -> str:
        stats = self.stats()
        split = ", ".join(f"{block}: {quanta}" for block, quanta in stats.split)
        return f"{type(self).__name__}(currsize={stats.size}, maxsize={stats.maxsize}, split={split!r})"


def _restore(
    cls: type[AdaptiveCache[Any, Any]],
    config_text: str,
    cost: Any,
    size: Any,
    on_evict: Any,
    ttl: float | None,
    entries: list[tuple[Any, Any, float, int, float | None]],
) -> AdaptiveCache[Any, Any]:
    """A pickled or deep-copied cache: its entries stored again in the order given, statistics at zero."""
    cache = cls(json.loads(config_text), cost=cost, size=size, on_evict=on_evict, ttl=ttl, max_memory=None)
    for key, value, entry_cost, entry_size, left in entries:
        if left is None or left > 0:
            cache.set(key, value, cost=entry_cost, size=entry_size, ttl=left)
    cache.reset_stats()
    return cache
