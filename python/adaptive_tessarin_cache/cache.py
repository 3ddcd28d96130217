"""``AdaptiveCache``: a mapping of any hashable keys to any values on the adaptive engine.

The engine (``_adaptive_tessarin_cache_impl``) decides which entries stay; it
knows them only as unsigned 64-bit keys with a cost and a size.  This module
holds the values, turns keys into engine keys, and drops a value as soon as
the engine evicts its key.

Bookkeeping, all under one lock:

* ``_entries``: key -> (engine key, value), for every key the cache holds;
* ``_owner``: engine key -> the key that owns it, or ``_DELETED`` after the
  key was deleted.  It mirrors the engine's own key set exactly: an engine
  key is in it from the insert that the engine admitted until the engine
  evicts it.

Only the insert of an engine key the engine does not hold can push an entry
out, so only that insert drains the engine's evicted entries (``popitem``
until it answers "nothing evicted").  That answer, (0, (0.0, 2**64 - 1)), is
also what a real eviction of engine key 0 stored with cost 0.0 and size
2**64 - 1 looks like; it is taken as real exactly when engine key 0 was held
before the insert and the engine no longer holds it.
"""

from __future__ import annotations

import hashlib
import struct
import threading
from collections.abc import Callable, Hashable, ItemsView, Iterator, KeysView, Mapping, MutableMapping, ValuesView
from dataclasses import dataclass
from typing import Any, NamedTuple, TypeVar, overload

from _adaptive_tessarin_cache_impl import AdaptiveTessarinCacheImpl

from .config import ConfigSource, apply_overrides, config_file, default_config

__all__ = ["AdaptiveCache", "BlockQuanta", "CacheStats", "engine_key"]

K = TypeVar("K", bound=Hashable)
V = TypeVar("V")
T = TypeVar("T")

_MAX_KEY = (1 << 64) - 1
_NOTHING_EVICTED = (0, (0.0, _MAX_KEY))


class _Marker:
    __slots__ = ("name",)

    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return self.name


_MISSING: Any = _Marker("<missing>")
_DELETED: Any = _Marker("<deleted>")


# --- keys -------------------------------------------------------------------


def _digest(data: bytes) -> int:
    return int.from_bytes(hashlib.blake2b(data, digest_size=8).digest(), "little")


def _encode(key: object) -> bytes:
    """A canonical byte encoding; keys that compare equal encode alike where it is cheap to ensure."""
    if isinstance(key, str):
        return b"s" + key.encode("utf-8", "surrogatepass")
    if isinstance(key, int):
        return b"i" + int(key).to_bytes(int(key).bit_length() // 8 + 1, "little", signed=True)
    if isinstance(key, float):
        if key.is_integer():
            return _encode(int(key))
        return b"f" + struct.pack("<d", key)
    if isinstance(key, bytes):
        return b"b" + key
    if isinstance(key, tuple):
        parts = [_encode(item) for item in key]
        return b"t" + b"".join(len(part).to_bytes(8, "little") + part for part in parts)
    if isinstance(key, frozenset):
        parts = sorted(_encode(item) for item in key)
        return b"z" + b"".join(len(part).to_bytes(8, "little") + part for part in parts)
    if key is None:
        return b"n"
    return b"h" + (hash(key) & _MAX_KEY).to_bytes(8, "little")


def engine_key(key: Hashable) -> int:
    """The engine key (an unsigned 64-bit integer) of a cache key.

    Stable across processes and runs: an integer in [0, 2**64) (or an integral
    float) is its own engine key; ``str``, ``bytes``, other integers, floats,
    ``None`` and tuples and frozensets of these are hashed with BLAKE2b over a
    canonical encoding.  Other types contribute ``hash(key)``, which is stable
    only as far as their ``__hash__`` is.  Distinct keys may share an engine
    key; the cache keeps them apart (see :class:`AdaptiveCache`).
    """
    if type(key) is int and 0 <= key <= _MAX_KEY:
        return key
    if isinstance(key, (int, float)) and key == key and 0 <= key <= _MAX_KEY and float(key).is_integer():
        return int(key)
    return _digest(_encode(key))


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
    """Values dropped because the engine evicted their key (or another key took over its engine key)."""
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


class _ValuesView(ValuesView[V]):
    """Values of the cache; iteration works on a snapshot and is not a lookup."""

    __slots__ = ()
    _mapping: AdaptiveCache[Any, V]

    def __iter__(self) -> Iterator[V]:
        cache = self._mapping
        with cache._lock:
            values = [entry[1] for entry in cache._entries.values()]
        return iter(values)

    def __contains__(self, value: object) -> bool:
        return any(v is value or v == value for v in self)


class _ItemsView(ItemsView[K, V]):
    """(key, value) pairs of the cache; iteration works on a snapshot and is not a lookup."""

    __slots__ = ()
    _mapping: AdaptiveCache[K, V]

    def __iter__(self) -> Iterator[tuple[K, V]]:
        cache = self._mapping
        with cache._lock:
            items = [(key, entry[1]) for key, entry in cache._entries.items()]
        return iter(items)

    def __contains__(self, item: object) -> bool:
        if not isinstance(item, tuple) or len(item) != 2:
            return False
        key, value = item
        cache = self._mapping
        with cache._lock:
            entry = cache._entries.get(key, _MISSING)
        return entry is not _MISSING and (entry[1] is value or entry[1] == value)


# --- the cache --------------------------------------------------------------


class AdaptiveCache(MutableMapping[K, V]):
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

    The configuration is checked first with the engine's own checks; a bad one
    raises :class:`~adaptive_tessarin_cache.config.ConfigError` (a
    ``ValueError``) with the engine's message.

    ``cost`` and ``size`` are functions of the value that give an entry's cost
    and size when ``c[key] = value`` does not say (defaults: cost 1.0, size 1);
    :meth:`set` takes them per call.  ``on_evict(key, value)`` is called for
    every value dropped because the engine evicted its key.

    Semantics worth knowing:

    * Values are dropped as soon as the engine evicts their key, so at most
      ``maxsize`` values are held.  The engine may also refuse a new key
      (only when the blocks holding quanta are all cost-aware LFU and each
      prefers what it holds, or none can hold anything); nothing is stored
      then (``stats().rejections``).
    * ``del c[key]`` drops the value for good.  The engine keeps its record of
      the key until it evicts it in the normal course of things; re-inserting
      the key meanwhile is an update of that record.
    * Distinct keys may share an engine key (:func:`engine_key`); they never
      see each other's value: the later key takes over the engine entry and
      the earlier one is evicted (``on_evict`` is called for it).
    * Lookups (``c[key]``, :meth:`get`) are accesses that the policy learns
      from and that count as hits or misses; ``in``, ``len``, iteration and
      the views are not.

    Thread safety: every public method holds one re-entrant lock
    (``threading.RLock``) for its whole run, so each operation is atomic;
    ``in`` and ``len``, single reads of a dict, need no lock to be atomic.
    ``on_evict`` runs under that lock (it may use the cache: the lock is
    re-entrant); the ``cost`` and ``size`` functions run before it is taken.
    Iteration and the views work on snapshots.
    """

    __slots__ = (
        "__weakref__",
        "_lock",
        "_engine",
        "_engine_pop",
        "_entries",
        "_owner",
        "_cost_of",
        "_size_of",
        "_on_evict",
        "_hits",
        "_misses",
        "_inserts",
        "_evictions",
        "_rejections",
        "_miss_cost",
    )

    def __init__(
        self,
        config: ConfigSource | None = None,
        /,
        *,
        cost: Callable[[V], float] | None = None,
        size: Callable[[V], int] | None = None,
        on_evict: Callable[[K, V], object] | None = None,
        **overrides: Any,
    ) -> None:
        if config is None:
            config = default_config(**overrides)
        elif overrides:
            if not isinstance(config, Mapping):
                raise TypeError("keyword overrides apply to a dict configuration or to the defaults, not to a file")
            config = apply_overrides(config, **overrides)
        with config_file(config) as path:
            engine = AdaptiveTessarinCacheImpl(path)
        self._lock = threading.RLock()
        self._engine = engine
        # Subscription and ``in`` on the engine take its fast int paths; its
        # bound ``__getitem__`` and friends would go through the slower generic call.
        self._engine_pop = engine.popitem
        self._entries: dict[K, tuple[int, V]] = {}
        self._owner: dict[int, Any] = {}
        self._cost_of = cost
        self._size_of = size
        self._on_evict = on_evict
        self._hits = 0
        self._misses = 0
        self._inserts = 0
        self._evictions = 0
        self._rejections = 0
        self._miss_cost = 0.0

    # -- lookups --------------------------------------------------------------

    def __getitem__(self, key: K) -> V:
        """The value of ``key``; ``KeyError`` when the cache does not hold it. A counted access."""
        with self._lock:
            try:
                engine_k, value = self._entries[key]
            except KeyError:
                self._misses += 1
                raise KeyError(key) from None
            self._engine[engine_k]
            self._hits += 1
            return value

    @overload
    def get(self, key: K, /) -> V | None: ...
    @overload
    def get(self, key: K, /, default: V | T) -> V | T: ...

    def get(self, key: K, /, default: Any = None) -> Any:
        """The value of ``key``, or ``default`` when the cache does not hold it. A counted access."""
        with self._lock:
            entry = self._entries.get(key, _MISSING)
            if entry is _MISSING:
                self._misses += 1
                return default
            self._engine[entry[0]]
            self._hits += 1
            return entry[1]

    # ``in`` and ``len`` read the dict of entries once, an atomic step that
    # always sees a consistent state (it only changes under the lock), so
    # they skip the lock.

    def __contains__(self, key: object) -> bool:
        """Whether the cache holds ``key``; not an access."""
        return key in self._entries

    def __len__(self) -> int:
        """The number of entries held."""
        return len(self._entries)

    def __iter__(self) -> Iterator[K]:
        """The keys held, from a snapshot taken now."""
        with self._lock:
            return iter(list(self._entries))

    def keys(self) -> KeysView[K]:
        """A view of the keys; iteration works on a snapshot."""
        return KeysView(self)

    def values(self) -> ValuesView[V]:
        """A view of the values; iteration works on a snapshot and is not a lookup."""
        return _ValuesView(self)

    def items(self) -> ItemsView[K, V]:
        """A view of the (key, value) pairs; iteration works on a snapshot and is not a lookup."""
        return _ItemsView(self)

    @property
    def maxsize(self) -> int:
        """The capacity in entries."""
        return self._engine.maxsize

    @property
    def currsize(self) -> int:
        """The number of entries held (the same as ``len``)."""
        return len(self)

    # -- inserts --------------------------------------------------------------

    def __setitem__(self, key: K, value: V) -> None:
        """Stores ``value`` under ``key`` with the cost and size the constructor's functions give."""
        cost_of = self._cost_of
        size_of = self._size_of
        self._insert(key, value, 1.0 if cost_of is None else cost_of(value), 1 if size_of is None else size_of(value))

    def set(self, key: K, value: V, *, cost: float | None = None, size: int | None = None) -> None:
        """Stores ``value`` under ``key`` with this cost and size.

        A miss of the entry is taken to cost ``cost * size``.  Either one left
        out comes from the constructor's function (defaults: cost 1.0, size 1).
        ``size`` is an integer in [0, 2**64).
        """
        if cost is None:
            cost = 1.0 if self._cost_of is None else self._cost_of(value)
        if size is None:
            size = 1 if self._size_of is None else self._size_of(value)
        self._insert(key, value, cost, size)

    def _insert(self, key: K, value: V, cost: float, size: int) -> None:
        with self._lock:
            entry = self._entries.get(key)
            if entry is not None:  # an update: the engine holds the key, nothing can leave
                engine_k = entry[0]
                self._engine[engine_k] = (cost, size)
                self._entries[key] = (engine_k, value)
                self._inserts += 1
                return
            engine_k = engine_key(key)
            owner = self._owner.get(engine_k, _MISSING)
            if owner is not _MISSING:
                # The engine still holds this engine key: for this key, deleted
                # earlier, or for another key with the same engine key, which
                # gives way. Either way it is an update in the engine.
                self._engine[engine_k] = (cost, size)
                self._owner[engine_k] = key
                self._entries[key] = (engine_k, value)
                self._inserts += 1
                self._miss_cost += cost * size
                if owner is not _DELETED:
                    displaced = self._entries.pop(owner)[1]
                    self._evictions += 1
                    if self._on_evict is not None:
                        self._on_evict(owner, displaced)
                return
            self._engine[engine_k] = (cost, size)
            self._inserts += 1
            self._miss_cost += cost * size
            # Drain what left the engine. An entry leaving means the new one
            # was admitted; with nothing leaving, ask the engine whether it was.
            owners = self._owner
            entries = self._entries
            popped = False
            evicted = None
            while True:
                item = self._engine_pop()
                if item == _NOTHING_EVICTED and not (0 in owners and 0 not in self._engine):
                    break
                popped = True
                old = owners.pop(item[0], _MISSING)
                if old is not _MISSING and old is not _DELETED:
                    if evicted is None:
                        evicted = []
                    evicted.append((old, entries.pop(old)[1]))
                    self._evictions += 1
            if popped or engine_k in self._engine:
                owners[engine_k] = key
                entries[key] = (engine_k, value)
            else:
                self._rejections += 1
            if evicted is not None and self._on_evict is not None:
                for pair in evicted:
                    self._on_evict(*pair)

    def setdefault(self, key: K, default: V = None) -> V:  # type: ignore[assignment]
        """``c[key]`` if the cache holds it, else stores ``default`` there and returns it; atomic."""
        with self._lock:
            return super().setdefault(key, default)

    def update(self, other: Any = (), /, **kwargs: V) -> None:
        """Stores every pair of ``other`` and ``kwargs``; atomic."""
        with self._lock:
            super().update(other, **kwargs)

    # -- removals -------------------------------------------------------------

    def __delitem__(self, key: K) -> None:
        """Drops the value of ``key`` for good; ``KeyError`` when the cache does not hold it."""
        with self._lock:
            engine_k = self._entries.pop(key)[0]
            self._owner[engine_k] = _DELETED

    @overload
    def pop(self, key: K, /) -> V: ...
    @overload
    def pop(self, key: K, /, default: V | T) -> V | T: ...

    def pop(self, key: K, /, default: Any = _MISSING) -> Any:
        """Removes ``key`` and returns its value; ``default``, or ``KeyError``, when it is absent. Not a lookup."""
        with self._lock:
            entry = self._entries.pop(key, _MISSING)
            if entry is _MISSING:
                if default is _MISSING:
                    raise KeyError(key)
                return default
            self._owner[entry[0]] = _DELETED
            return entry[1]

    def popitem(self) -> tuple[K, V]:
        """Removes and returns the most recently added (key, value); ``KeyError`` when empty."""
        with self._lock:
            try:
                key, (engine_k, value) = self._entries.popitem()
            except KeyError:
                raise KeyError("popitem(): cache is empty") from None
            self._owner[engine_k] = _DELETED
            return key, value

    def clear(self) -> None:
        """Removes every entry (``on_evict`` is not called). The counters and the split of quanta stay."""
        with self._lock:
            self._engine.clear()
            self._entries.clear()
            self._owner.clear()

    # -- reporting ------------------------------------------------------------

    def stats(self) -> CacheStats:
        """A snapshot of the counters and of the current split of quanta between blocks."""
        with self._lock:
            return CacheStats(
                hits=self._hits,
                misses=self._misses,
                inserts=self._inserts,
                evictions=self._evictions,
                rejections=self._rejections,
                miss_cost=self._miss_cost,
                size=len(self._entries),
                maxsize=self._engine.maxsize,
                split=_parse_split(repr(self._engine)),
            )

    def __repr__(self) -> str:
        with self._lock:
            split = repr(self._engine).rstrip("\n")
            return f"{type(self).__name__}(currsize={len(self._entries)}, maxsize={self._engine.maxsize}, split={split!r})"
