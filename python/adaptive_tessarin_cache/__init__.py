"""An adaptive, cost-aware in-memory cache.

* :class:`AdaptiveCache` - a mutable mapping of any hashable keys to any
  values, built from a configuration file, a dict, or the defaults with
  keyword overrides;
* :func:`cached` - memoize a function (or coroutine function) in one,
  computing each key once at a time and weighing entries by the time they
  take to compute; :func:`cached_method` - the same per instance, without
  keeping instances alive;
* :class:`ConfigError` - raised, with the engine's message, for a
  configuration the engine would refuse.

The configuration helpers live in :mod:`adaptive_tessarin_cache.config`.
"""

from typing import TYPE_CHECKING

from .cache import AdaptiveCache, BlockQuanta, CacheStats, engine_key
from .config import ConfigError, check_config, default_config, validate_config
from .decorator import CacheInfo, cached, cached_method, make_key, make_typed_key

if TYPE_CHECKING:
    __version__: str


def __getattr__(name: str) -> str:
    # __version__ is read from the installed metadata when first asked for:
    # importlib.metadata takes longer to import than the rest of the package.
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib.metadata import PackageNotFoundError, version

    try:
        found = version("adaptive-tessarin-cache")  # pyproject.toml holds the one version number
    except PackageNotFoundError:  # imported from a source tree that was never installed
        found = "unknown"
    globals()["__version__"] = found
    return found


__all__ = [
    "AdaptiveCache",
    "BlockQuanta",
    "CacheInfo",
    "CacheStats",
    "ConfigError",
    "cached",
    "cached_method",
    "check_config",
    "default_config",
    "engine_key",
    "make_key",
    "make_typed_key",
    "validate_config",
]
