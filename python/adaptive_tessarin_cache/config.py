"""Configurations of the adaptive cache: defaults, keyword overrides, checks.

A configuration is the JSON document the engine reads: a ``"cache"`` object,
a ``"count_min_sketch"`` object and a ``"blocks"`` array.  Here it can be a
path to such a file, or a ``dict`` with the same structure.  The checks are
the engine's own readers, run without ending the process; a failing check
raises :class:`ConfigError` carrying the engine's message word for word.
"""

from __future__ import annotations

import contextlib
import copy
import json
import os
import tempfile
from collections.abc import Iterator, Mapping, Sequence
from typing import Any, TypeAlias

from . import _native

__all__ = [
    "BLOCK_TYPES",
    "ConfigError",
    "ConfigSource",
    "apply_overrides",
    "check_config",
    "config_file",
    "default_config",
    "validate_config",
    "write_config",
]

ConfigSource: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes] | Mapping[str, Any]
"""A path to a JSON configuration file, or a mapping with the file's structure."""

BLOCK_TYPES = ("fifo", "alru", "cost_aware_lfu")
"""The block policies a ``"type"`` may name."""

_DEFAULT: dict[str, Any] = {
    "cache": {
        "capacity": 1024,
        "num_of_quanta": 16,
        "num_of_blocks": 3,
        "sample_rate": 8,
        "aging_window_multiplier": 10,
        "decision_window_multiplier": 4,
        "seed": 42,
        "sample_size": 8,
    },
    "count_min_sketch": {"error": 0.01, "probability": 0.99},
    "blocks": [
        {"type": "fifo", "initial_quanta": 2},
        {"type": "alru", "initial_quanta": 8},
        {"type": "cost_aware_lfu", "initial_quanta": 6},
    ],
}

_CACHE_KEYS = frozenset(_DEFAULT["cache"])
_SKETCH_KEYS = frozenset(_DEFAULT["count_min_sketch"])


class ConfigError(ValueError):
    """A configuration the engine would refuse.

    ``message`` (also ``str(error)``) is exactly the line the engine prints
    for it, for example ``"cache_capacity is not a power of 2"``.
    """

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


def _normalise_blocks(blocks: Sequence[Any]) -> list[Any]:
    """Block definitions as dicts; ``(type, initial_quanta)`` pairs are accepted too."""
    out: list[Any] = []
    for block in blocks:
        if isinstance(block, Mapping):
            out.append(dict(block))
        elif isinstance(block, Sequence) and not isinstance(block, (str, bytes)) and len(block) == 2:
            out.append({"type": block[0], "initial_quanta": block[1]})
        else:
            raise TypeError(f"a block is a mapping or a (type, initial_quanta) pair, not {block!r}")
    return out


def apply_overrides(config: Mapping[str, Any], **overrides: Any) -> dict[str, Any]:
    """A deep copy of ``config`` with keyword overrides applied.

    Every member of ``"cache"`` (``capacity``, ``num_of_quanta``,
    ``num_of_blocks``, ``sample_rate``, ``aging_window_multiplier``,
    ``decision_window_multiplier``, ``seed``, ``sample_size``) and of
    ``"count_min_sketch"`` (``error``, ``probability``) can be given by name.
    ``blocks`` replaces the block list; each block is a mapping with ``"type"``
    and ``"initial_quanta"`` or a ``(type, initial_quanta)`` pair.  When
    ``blocks`` is given without ``num_of_blocks`` or ``num_of_quanta``, these
    follow from it (the number of blocks, the sum of their quanta).

    The values are not checked here; :func:`validate_config` does that.
    Raises ``TypeError`` for an unknown name.
    """
    result = copy.deepcopy(dict(config))
    for name, value in overrides.items():
        if name in _CACHE_KEYS:
            section = "cache"
        elif name in _SKETCH_KEYS:
            section = "count_min_sketch"
        elif name == "blocks":
            continue
        else:
            raise TypeError(f"unknown configuration setting {name!r}")
        target = result.setdefault(section, {})
        if not isinstance(target, dict):
            raise TypeError(f"cannot set {name!r}: {section!r} is not an object")
        target[name] = value
    if "blocks" in overrides:
        blocks = _normalise_blocks(overrides["blocks"])
        result["blocks"] = blocks
        cache = result.setdefault("cache", {})
        if not isinstance(cache, dict):
            raise TypeError("cannot set 'blocks': 'cache' is not an object")
        if "num_of_blocks" not in overrides:
            cache["num_of_blocks"] = len(blocks)
        if "num_of_quanta" not in overrides:
            quanta = [b.get("initial_quanta") for b in blocks]
            if all(isinstance(q, int) for q in quanta):
                cache["num_of_quanta"] = sum(quanta)
    return result


def default_config(**overrides: Any) -> dict[str, Any]:
    """The default configuration, with keyword overrides (see :func:`apply_overrides`).

    Defaults: 1024 entries in 16 quanta; three blocks, FIFO with 2 quanta,
    approximate LRU with 8 and cost-aware LFU with 6; one key in 8 sampled for
    the shadow cache; sketch aging every 10 x capacity accesses; a decision
    window of 4 x capacity accesses; seed 42; victims looked for among 8
    entries; sketch error 0.01 with probability 0.99.

    Unless ``sample_rate`` is given, a larger ``capacity`` samples more
    sparsely, so the shadow cache stays at about 1024 entries: every sampled
    access is replayed on the shadow and on every ghost, and a shadow of that
    size already tells the ghosts apart.
    """
    config = apply_overrides(_DEFAULT, **overrides)
    cache = config["cache"]
    capacity, quanta = cache.get("capacity"), cache.get("num_of_quanta")
    if "sample_rate" not in overrides and isinstance(capacity, int) and isinstance(quanta, int) and quanta > 0:
        rate = max(8, capacity // 1024)
        while rate > 8 and capacity // quanta < rate:  # keep the shadow's quanta at least one entry
            rate //= 2
        if rate & (rate - 1) == 0:
            cache["sample_rate"] = rate
    return config


def _config_bytes(config: ConfigSource) -> bytes:
    """The JSON text of a configuration; a file that cannot be read raises ConfigError."""
    if isinstance(config, Mapping):
        try:
            return json.dumps(config).encode()
        except (TypeError, ValueError) as exc:
            raise ConfigError(f"the configuration is not expressible as JSON: {exc}") from None
    path = os.fspath(config)
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError as exc:
        message = _native.check_config(path)  # the engine's own words for a file it cannot open
        if not message:
            raise
        raise ConfigError(message) from exc


def write_config(config: Mapping[str, Any], path: str | os.PathLike[str] | None = None) -> str:
    """Writes ``config`` as JSON to ``path``, or to a new temporary file; returns the path.

    A temporary file is the caller's to remove.
    """
    data = _config_bytes(config)
    if path is None:
        fd, name = tempfile.mkstemp(prefix="tessarin-", suffix=".json")
        with os.fdopen(fd, "wb") as file:
            file.write(data)
        return name
    with open(path, "wb") as file:
        file.write(data)
    return os.fspath(path)


@contextlib.contextmanager
def config_file(config: ConfigSource) -> Iterator[str]:
    """A private temporary copy of a configuration (dict or file) that passed the checks.

    Yields its path and removes it on exit.  Working on a private copy means
    the file the engine reads is the file that was checked, whatever happens
    to the original meanwhile.  Raises :class:`ConfigError` before yielding
    when the configuration would be refused.
    """
    data = _config_bytes(config)
    fd, name = tempfile.mkstemp(prefix="tessarin-", suffix=".json")
    try:
        with os.fdopen(fd, "wb") as file:
            file.write(data)
        message = _native.check_config(name)
        if message:
            raise ConfigError(message)
        yield name
    finally:
        os.unlink(name)


def check_config(config: ConfigSource) -> str:
    """The engine's message for a configuration it would refuse, or ``""`` when it is valid."""
    try:
        with config_file(config):
            return ""
    except ConfigError as exc:
        return exc.message


def validate_config(config: ConfigSource) -> None:
    """Raises :class:`ConfigError` with the engine's message when ``config`` would be refused."""
    with config_file(config):
        pass
