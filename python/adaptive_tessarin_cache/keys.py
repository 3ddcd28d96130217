"""The one mapping from cache keys to the engine's unsigned 64-bit keys.

The engine knows entries only by a 64-bit key; :class:`AdaptiveCache` and the
replay tool both get it from :func:`engine_key`, so the same key lands on the
same engine key in a cache and in a replayed trace:

* an ``int`` in [0, 2**64) is its own engine key (``True`` is 1);
* a ``str`` is XXH3-64 (seed 0) of its UTF-8 bytes (a lone surrogate is
  encoded as itself);
* ``bytes`` are XXH3-64 of the bytes;
* any other hashable, negative and huge ints included, is XXH3-64 of the 8
  little-endian bytes of ``hash(key)``: as stable across processes as its
  ``__hash__`` is (tuples of strings, for example, change with
  ``PYTHONHASHSEED``).

Distinct keys may share an engine key.  The cache finds keys by their own
``__hash__`` and ``__eq__`` and computes the engine key only when it stores a
key it does not hold; when another stored key holds that engine key, the new
key takes the first free one of a fixed sequence, so both are stored.
"""

from __future__ import annotations

from ._native import engine_key

__all__ = ["engine_key"]
