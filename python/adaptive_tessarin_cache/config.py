"""Configurations of the adaptive cache: defaults, keyword overrides, checks.

A configuration is one checked native value, :class:`Config`: the JSON
document the engine reads (a ``"cache"`` object, a ``"count_min_sketch"``
object and a ``"blocks"`` array) and the settings read from it.  The engine
makes it, checks it and sizes it (the profiles, the sketch width, the sample
rate, the quanta of a small capacity); this module is its keyword front end.
A source can be a path to a JSON file, or a ``dict`` with the same structure.
A failing check raises :class:`ConfigError` carrying the engine's message word
for word: the engine's readers, then numbers they would truncate or wrap, then
caches that would need more memory than the budget (``max_memory``,
:data:`DEFAULT_MAX_MEMORY` unless given).
"""

from __future__ import annotations

import contextlib
import dataclasses
import itertools
import json
import operator
import os
import re
import tempfile
from collections.abc import Iterator, Mapping, Sequence
from typing import Any, TypeAlias

from . import _native
from ._native import Config

__all__ = [
    "BLOCK_TYPES",
    "CHAIN",
    "Config",
    "ConfigError",
    "ConfigSource",
    "DEFAULT_CONFIG_FILE",
    "DEFAULT_MAX_MEMORY",
    "PROFILES",
    "apply_overrides",
    "check_config",
    "config_file",
    "configure",
    "default_config",
    "load_config_file",
    "memory_estimate",
    "restore_config",
    "validate_config",
    "whole_capacity",
    "write_config",
]

ConfigSource: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes] | Mapping[str, Any]
"""A path to a JSON configuration file, or a mapping with the file's structure."""

BLOCK_TYPES: tuple[str, ...] = tuple(config_type for config_type, _ in _native.block_kinds())
"""The block policies a ``"type"`` may name, as the engine lists them: ``"fifo"``, ``"alru"``, ..."""

DEFAULT_CONFIG_FILE = "default_config.json"
"""The file, shipped in this package, that holds the default configuration.

It is also the example configuration that the tests and the documentation use.
"""

DEFAULT_MAX_MEMORY = 2 * 2**30
"""The memory budget, in bytes, of a cache built without ``max_memory``: 2 GiB."""


class ConfigError(ValueError):
    """A configuration the engine would refuse, or the package's checks do.

    ``message`` (also ``str(error)``) is exactly the line the engine prints
    for it, for example ``"cache_capacity is not a power of 2"``, or the
    package's own line for what only the package refuses.
    """

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


_native._set_config_error(ConfigError)


@dataclasses.dataclass(frozen=True)
class Profile:
    """A set of defaults, as the engine keeps it: changes to the default file and how the sample rate and the
    sketch follow capacity."""

    changes: Mapping[str, Any]
    min_sample_rate: int  # the sample rate is lowered down to this when a quantum is too small for it
    shadow_entries: int | None  # raise the sample rate so the shadow keeps about this many entries
    # The sketch gets this many counters per row for each entry of capacity, and at least `min_sketch_counters`.
    sketch_counters_per_entry: int | None = None
    min_sketch_counters: int = 0
    # The first block's "min_quanta" when it starts with quanta: a new entry then always has a block to enter.
    first_block_min_quanta: int = 0


PROFILES: Mapping[str, Profile] = {name: Profile(**_native.profile_rules(name)) for name in _native.profile_names()}
"""The named sets of defaults :func:`default_config` can start from: ``"package"`` and ``"replay"``."""

CHAIN: tuple[tuple[str, int], ...] = tuple(
    (block["type"], block["initial_quanta"]) for block in PROFILES["package"].changes["blocks"]
)
"""The one default chain of both profiles: FIFO 1, cost-aware LFU 12, GreedyDual 3, GDS 0, GDSF 0."""

_U64_LIMIT = 2**64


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


def whole_capacity(name: str, value: Any) -> int:
    """A capacity given by keyword is a whole number >= 1 (the configuration's own rules come after): an int,
    an integer-like (``numpy.int64``, read with ``operator.index``) or an integral float; returned as an int."""
    whole: int | None = None
    if isinstance(value, float):
        if value.is_integer():
            whole = int(value)
    elif not isinstance(value, bool):
        try:
            whole = operator.index(value)
        except TypeError:
            pass
    if whole is None or whole < 1 or whole >= _U64_LIMIT:
        raise ConfigError(f"{name} must be a whole number >= 1, got {value!r}")
    return whole


def _keywords(overrides: dict[str, Any]) -> dict[str, Any]:
    """Keyword overrides as the engine takes them: ``maxsize`` read as ``capacity``, capacities checked, blocks as
    dicts, a controller as a dict."""
    if "maxsize" in overrides:
        if "capacity" in overrides:
            raise TypeError("maxsize is another name for capacity; give one of them, not both")
        if overrides["maxsize"] is None:
            raise ConfigError(
                "maxsize=None (an unbounded functools.lru_cache) is not available: give a whole number >= 1"
            )
        overrides = {**overrides, "capacity": whole_capacity("maxsize", overrides["maxsize"])}
        del overrides["maxsize"]
    elif "capacity" in overrides:
        overrides = {**overrides, "capacity": whole_capacity("capacity", overrides["capacity"])}
    if "blocks" in overrides:
        overrides = {**overrides, "blocks": _normalise_blocks(overrides["blocks"])}
    if "controller" in overrides:
        overrides = {**overrides, "controller": dict(overrides["controller"])}
    return overrides


def apply_overrides(config: Mapping[str, Any], **overrides: Any) -> dict[str, Any]:
    """A copy of ``config`` with keyword overrides applied.

    Every member of ``"cache"`` (``capacity``, ``num_of_quanta``,
    ``num_of_blocks``, ``sample_rate``, ``aging_window_multiplier``,
    ``decision_window_multiplier``, ``seed``, ``sample_size``, and the optional
    ``prepare_source_only``: a quantum move then orders only its source block,
    lowest quantum first, instead of every block; and the optional
    ``move_entries_per_request``: above 0, a move of the main cache changes the
    split at once and hands its capacity over that many slots per later
    request, each taking along the entry the source block would evict, so
    the request that adopts it does not wait for the move; and the optional
    ``admission``: ``"strict"`` makes the cost-aware LFU and GreedyDual blocks
    refuse an offered entry that scores no more than their victim, ``"ties"``,
    the default, admits one that scores as much) and of
    ``"count_min_sketch"`` (``error``, ``probability``, and the optional
    ``counter_bits``: 16 halves the sketch's memory, each counter stopping at
    65,535 between agings; 32 by default) can be given by name,
    and so can ``clock`` (``"logical"`` or ``"wall"``, in ``"cache"``) and
    ``controller`` (a mapping that replaces the ``"controller"`` object, see
    docs/evaluation.md).  ``blocks`` replaces the block list; each block is a mapping with ``"type"``
    and ``"initial_quanta"`` or a ``(type, initial_quanta)`` pair.  When
    ``blocks`` is given without ``num_of_blocks`` or ``num_of_quanta``, these
    follow from it (the number of blocks, the sum of their quanta).

    ``maxsize`` is another name for ``capacity`` (the one ``functools.lru_cache``,
    cachetools and cachebox use); giving both raises ``TypeError``.

    The values are not checked here; :func:`validate_config` does that.
    Raises ``TypeError`` for an unknown name.
    """
    return _native.apply_overrides(config, _keywords(overrides))


def default_config(profile: str = "package", /, **overrides: Any) -> dict[str, Any]:
    """The default configuration, with keyword overrides (see :func:`apply_overrides`), as a new dict.

    Defaults (``profile`` "package"): the file :data:`DEFAULT_CONFIG_FILE`
    (1024 entries in 16 quanta; one key in 8 sampled for the shadow cache; a
    decision window of 4 x capacity accesses; seed 42; victims looked for
    among 8 entries) with the chain :data:`CHAIN` (FIFO 1, cost-aware LFU
    12, GreedyDual 3, GDS 0, GDSF 0; the file has FIFO 2,
    approximate LRU 8, cost-aware LFU 6), admission starting with ties
    admitted (a key just set stays unless it scores below the victim), sketch
    aging every 100 x capacity accesses (the file says 10), the logical
    clock, ``prepare_source_only``, ``move_entries_per_request`` 4, the
    controller settings of :data:`PROFILES` (the pivot rule, adapted
    admission and a margin of up to 8 x ``min_gain`` after a move is
    undone: ``"moves": "pivot"``, ``"admission": "adapt"``,
    ``"max_margin": 8``) and a
    sketch of 2 rows (probability 0.75) of 8 counters per entry of capacity,
    at least 4096 (``error`` = 2 / counters), 16 bits each
    (``counter_bits``), 1/``sample_rate`` as many in the shadow's and the
    ghosts' sketches. A capacity below 16 (a power of two) gets one quantum
    per entry.

    ``profile`` "replay", the replay tool's defaults, has the same chain and
    controller and differs in: 4096 entries; admission starting strict
    (``"admission": "strict"``: loops larger than the cache keep a steady
    part of it); a shadow of about 512 entries
    (one key in capacity / 512 sampled, all of them up to 512 entries),
    sketches of full width in the shadow and the ghosts.

    Unless ``sample_rate`` is given, the package's profile samples more
    sparsely as ``capacity`` grows, so the shadow cache stays at about 1024
    entries (512 for the replay): every sampled access is replayed on the
    shadow and on every ghost, and a shadow of that size already tells the
    ghosts apart. Either profile then lowers the rate (not below 8 for the
    package, 1 for the replay) while a quantum of the shadow would hold no
    entry. Unless ``error`` is given, the sketch's width follows capacity.
    """
    return _native.default_document(profile, _keywords(overrides))


def configure(
    source: ConfigSource | Config | None = None,
    /,
    *,
    profile: str = "package",
    max_memory: float | None = DEFAULT_MAX_MEMORY,
    **overrides: Any,
) -> Config:
    """A checked :class:`Config`: the ``profile``'s defaults with keyword overrides (no ``source``), a file, or a
    mapping with the file's structure (keyword overrides apply to a mapping, not to a file).  A :class:`Config`
    given comes back as it is.  Raises :class:`ConfigError` when the configuration would be refused (see
    :func:`validate_config`)."""
    if isinstance(source, Config):
        if overrides:
            raise TypeError("keyword overrides apply to a dict configuration or to the defaults, not to a Config")
        return source
    if source is None:
        return Config.defaults(profile, _keywords(overrides), max_memory=max_memory)
    if isinstance(source, Mapping):
        if overrides:
            source = apply_overrides(source, **overrides)
        return Config.from_mapping(source, max_memory=max_memory)
    if overrides:
        raise TypeError("keyword overrides apply to a dict configuration or to the defaults, not to a file")
    return Config.from_file(os.fsdecode(os.fspath(source)), max_memory=max_memory)


def restore_config(
    text: str, *, max_memory: float | None, recipe: Mapping[str, Any] | None = None, profile: str = "package"
) -> Config:
    """A configuration from its JSON text (a pickled cache's), with the keyword overrides it was made from when
    it came from a profile's defaults (``recipe``), so that resizing it sizes as the profile does."""
    if recipe is None:
        return Config.from_json(text, max_memory=max_memory)
    return Config.restore(text, max_memory=max_memory, profile=profile, overrides=_keywords(dict(recipe)))


def memory_estimate(config: Config | str | bytes) -> dict[str, float]:
    """What an adaptive cache built from a configuration the engine accepts comes
    to hold once full, in bytes: ``"main"`` (the main cache; also what one plain
    cache of this configuration holds), ``"copies"`` (the shadow and the ghosts),
    ``"ghosts"`` (their number) and ``"total"``.  Evictions nobody takes come on top.
    ``config`` is a :class:`Config` or a JSON text."""
    if not isinstance(config, Config):
        config = Config.from_json(config.decode() if isinstance(config, bytes) else config, max_memory=None)
    return config.memory_estimate()


# The engine reader's bounds (kMaxConfigBytes and kMaxConfigDepth in
# cache/config.hpp), with its messages, for reading a file as a document.
_MAX_CONFIG_BYTES = 1 << 20
_MAX_DEPTH = 64
_TOO_DEEP = f"the configuration nests arrays and objects more than {_MAX_DEPTH} levels deep"

# A JSON string (to its end, or to the end of the text when it has none) or a
# run of anything but brackets and quotes: what is left are the brackets
# outside strings, the ones that nest.
_NOT_NESTING = re.compile(rb'"[^"\\]*(?:\\.[^"\\]*)*"?|[^"\[\]{}]+', re.DOTALL)
_STEPS = bytes.maketrans(b"[{]}", b"\x01\x01\xff\xff")


def _text_nesting(data: bytes) -> int:
    """How deep the arrays and objects of a JSON text nest; for a text that is
    not JSON, at least as deep as a parser would go before it stops."""
    steps = _NOT_NESTING.sub(b"", data).translate(_STEPS)
    return max(itertools.accumulate(memoryview(steps).cast("b")), default=0)


def load_config_file(path: str | os.PathLike[str]) -> Any:
    """The JSON document in a configuration file, read as the engine reads it.

    At most 1 MiB is read, and arrays and objects may nest at most 64 deep:
    past either bound, :class:`ConfigError` with the engine's message.  A file
    that cannot be opened or read raises ``OSError``; text that is not UTF-8
    ``UnicodeDecodeError``, and text that is not JSON ``json.JSONDecodeError``
    (both ``ValueError``), as ``json.load`` does.  The document is not checked
    as a configuration: :func:`validate_config` does that.
    """
    name = os.fspath(path)
    with open(name, "rb") as file:
        data = file.read(_MAX_CONFIG_BYTES + 1)
    if len(data) > _MAX_CONFIG_BYTES:
        raise ConfigError(
            f"ERROR: Failed to read config file: {name} (larger than 1 MiB, the size limit of a configuration file)"
        )
    if _text_nesting(data) > _MAX_DEPTH:
        raise ConfigError(_TOO_DEEP)
    return json.loads(data.decode("utf-8-sig"))  # a byte-order mark, which the engine skips too


def write_config(config: Mapping[str, Any], path: str | os.PathLike[str] | None = None) -> str:
    """Writes ``config`` as JSON to ``path``, or to a new temporary file; returns the path.

    The mapping is not checked as a configuration, only as JSON the engine can
    read (nesting and size).  A temporary file is the caller's to remove.
    """
    data = json.dumps(_native.apply_overrides(config, {})).encode()  # bounded first, then written out
    if path is None:
        fd, name = tempfile.mkstemp(prefix="tessarin-", suffix=".json")
        with os.fdopen(fd, "wb") as file:
            file.write(data)
        return name
    with open(path, "wb") as file:
        file.write(data)
    return os.fspath(path)


@contextlib.contextmanager
def config_file(config: ConfigSource | Config, *, max_memory: float | None = DEFAULT_MAX_MEMORY) -> Iterator[str]:
    """A private temporary copy of a configuration (dict, file or :class:`Config`) that passed the checks.

    Yields its path and removes it on exit.  Working on a private copy means
    the file the engine reads is the file that was checked, whatever happens
    to the original meanwhile.  Raises :class:`ConfigError` before yielding
    when the configuration would be refused (see :func:`validate_config`).
    """
    data = configure(config, max_memory=max_memory).to_json().encode()
    fd, name = tempfile.mkstemp(prefix="tessarin-", suffix=".json")
    try:
        with os.fdopen(fd, "wb") as file:
            file.write(data)
        yield name
    finally:
        os.unlink(name)


def validate_config(config: ConfigSource | Config, *, max_memory: float | None = DEFAULT_MAX_MEMORY) -> Config:
    """The configuration checks: raises :class:`ConfigError` when ``config`` would be refused, else returns it
    as a :class:`Config`.

    The engine's own checks run first, with its message word for word; then
    the package's: no member named twice in one object of a file, every whole
    number exact (no fraction the engine would truncate, nothing it would wrap
    modulo 2^64, the block quanta adding up without wrapping), and the
    estimated memory of the built cache within ``max_memory`` bytes (``None``:
    no limit).  This is the one validator that the package, the cache and the
    replay tool use.
    """
    if isinstance(config, Config):
        config = config.to_dict() if config.max_memory != max_memory else config
    return configure(config, max_memory=max_memory)


def check_config(config: ConfigSource | Config, *, max_memory: float | None = DEFAULT_MAX_MEMORY) -> str:
    """:func:`validate_config` as a value: the message of a refused configuration, or ``""``."""
    try:
        validate_config(config, max_memory=max_memory)
    except ConfigError as exc:
        return exc.message
    return ""
