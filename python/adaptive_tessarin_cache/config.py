"""Configurations of the adaptive cache: defaults, keyword overrides, checks.

A configuration is the JSON document the engine reads: a ``"cache"`` object,
a ``"count_min_sketch"`` object and a ``"blocks"`` array.  Here it can be a
path to such a file, or a ``dict`` with the same structure.  The checks are
the engine's own readers, run without ending the process; a failing check
raises :class:`ConfigError` carrying the engine's message word for word.
After them come the package's own: numbers the engine would truncate or
wrap, and a configuration whose caches would need more memory than the
budget (``max_memory``, :data:`DEFAULT_MAX_MEMORY` unless given).
"""

from __future__ import annotations

import codecs
import contextlib
import copy
import dataclasses
import importlib.resources
import itertools
import json
import operator
import os
import re
import tempfile
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any, TypeAlias

from . import _native

__all__ = [
    "BLOCK_TYPES",
    "ConfigError",
    "ConfigSource",
    "DEFAULT_CONFIG_FILE",
    "DEFAULT_MAX_MEMORY",
    "PROFILES",
    "apply_overrides",
    "check_config",
    "config_file",
    "default_config",
    "load_config_file",
    "validate_config",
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


def _load_default() -> dict[str, Any]:
    text = importlib.resources.files(__package__).joinpath(DEFAULT_CONFIG_FILE).read_text(encoding="utf-8")
    return json.loads(text)


_DEFAULT: dict[str, Any] = _load_default()

# Optional members of "cache" that the default file leaves out.
_OPTIONAL_CACHE_KEYS = frozenset({"prepare_source_only", "move_entries_per_request", "admission", "capacity_rule"})
_CACHE_KEYS = frozenset(_DEFAULT["cache"]) | _OPTIONAL_CACHE_KEYS
# Optional members of "count_min_sketch": "counter_bits" (16 or 32).
_OPTIONAL_SKETCH_KEYS = frozenset({"counter_bits"})
_SKETCH_KEYS = frozenset(_DEFAULT["count_min_sketch"]) | _OPTIONAL_SKETCH_KEYS


# How the controller decides, in both profiles (see docs/evaluation.md): ghosts
# are compared with the shadow, on the same sampled requests; a move must save
# 1% of the cost averaged over the windows since the last move (each window
# weighing half of the average); a window lasts 512 sampled requests whatever
# the capacity; a move that wins again takes twice the step, up to 8 quanta;
# the shadow's sketch ages as often, in its own requests, as the main cache's.
_CONTROLLER: Mapping[str, Any] = {
    "reference": "shadow",
    "min_gain": 0.01,
    "memory": 0.5,
    "sampled_window": 512,
    "max_step": 8,
    "shadow_aging": "scaled",
}


# The one default chain, the package's and the replay tool's (docs/evaluation.md,
# the ceiling table): a FIFO window of 1 quantum in front of the cost-aware
# LFU block (frequency from the sketch, with a long memory: 12 quanta to
# start), the sampled GreedyDual block (3), and the exact GreedyDual-Size
# and GreedyDual-Size-Frequency blocks (empty at first). GDS and GDSF alone
# are their classics exactly (GDS with unit costs is LRU), so the chain's
# best split is never above the best of LRU, GDS and GDSF.
CHAIN: tuple[tuple[str, int], ...] = (
    ("fifo", 1),
    ("cost_aware_lfu", 12),
    ("greedy_dual", 3),
    ("gds", 0),
    ("gdsf", 0),
)

# What the chain adds to the controller: ghosts only for moves into and out
# of the largest block (2 (n - 1) instead of n (n - 1)), one ghost for the
# other admission rule, and a margin that doubles, up to 8 x min_gain, each
# time a move undoes the one before. ("single_blocks": "track", measured
# with it, is left out: docs/evaluation.md.)
_CHAIN_CONTROLLER: Mapping[str, Any] = {"moves": "pivot", "admission": "adapt", "max_margin": 8}


_MAX_SKETCH_COUNTERS = 1 << 26  # per row: 256 MiB in 2 rows; 8 per entry up to 8 million entries


@dataclasses.dataclass(frozen=True)
class _Profile:
    """A set of defaults: changes to the default file and how the sample rate and the sketch follow capacity."""

    changes: Mapping[str, Any]
    min_sample_rate: int  # the sample rate is lowered down to this when a quantum is too small for it
    shadow_entries: int | None  # raise the sample rate so the shadow keeps about this many entries
    # The sketch gets this many counters per row for each entry of capacity, and at least `min_sketch_counters`.
    sketch_counters_per_entry: int | None = None
    min_sketch_counters: int = 0
    # The first block's "min_quanta" when it starts with quanta: a new entry then always has a block to enter.
    first_block_min_quanta: int = 0


PROFILES: Mapping[str, _Profile] = {
    # The package's defaults: the default file's sizes (1024 entries in 16
    # quanta) with the one default chain and controller (CHAIN, so the replay
    # tool measures the cache the package gives), the logical clock (the LRU
    # blocks then order entries by access, not by millisecond), moves that
    # order only their source block and whose capacity the main cache hands
    # over 4 slots per later access (the adopting request does not wait for
    # the move), a shadow of about 1024 entries (one key in 8 at least), and a
    # sketch of 2 rows of 16-bit counters sized to the capacity; the shadow's
    # and each ghost's rows are 1/sample_rate as wide, as they count that
    # share of the keys. The sketch ages every 100 x capacity accesses.
    "package": _Profile(
        changes={
            "blocks": CHAIN,
            "aging_window_multiplier": 100,
            "clock": "logical",
            "prepare_source_only": True,
            "move_entries_per_request": 4,
            "controller": {**_CONTROLLER, **_CHAIN_CONTROLLER, "shadow_sketch": "scaled"},
            "probability": 0.75,
            "counter_bits": 16,
            "capacity_rule": "any",
        },
        min_sample_rate=8,
        shadow_entries=1024,
        sketch_counters_per_entry=8,
        min_sketch_counters=4096,
        first_block_min_quanta=1,
    ),
    # The replay tool's: the same chain and controller on 4096 entries, a
    # shadow of about 512 entries (every key sampled up to 512 entries), and
    # sketches of full width in the shadow and the ghosts.
    "replay": _Profile(
        changes={
            "capacity": 4096,
            "blocks": CHAIN,
            "sample_rate": 1,
            "sample_size": 8,
            "aging_window_multiplier": 100,
            "probability": 0.75,
            "counter_bits": 16,
            "clock": "logical",
            "prepare_source_only": True,
            "move_entries_per_request": 4,
            "admission": "strict",
            "controller": {**_CONTROLLER, **_CHAIN_CONTROLLER},
            "capacity_rule": "any",  # any --capacity, as AdaptiveCache(maxsize=...) takes any
        },
        min_sample_rate=1,
        shadow_entries=512,
        sketch_counters_per_entry=8,
        min_sketch_counters=4096,
    ),
}
"""The named sets of defaults :func:`default_config` can start from."""


class ConfigError(ValueError):
    """A configuration the engine would refuse, or the package's checks do.

    ``message`` (also ``str(error)``) is exactly the line the engine prints
    for it, for example ``"cache_capacity is not a power of 2"``, or the
    package's own line for what only the package refuses.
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


def _check_capacity(name: str, value: Any) -> int:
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


def apply_overrides(config: Mapping[str, Any], **overrides: Any) -> dict[str, Any]:
    """A deep copy of ``config`` with keyword overrides applied.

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
    if "maxsize" in overrides:
        if "capacity" in overrides:
            raise TypeError("maxsize is another name for capacity; give one of them, not both")
        if overrides["maxsize"] is None:
            raise ConfigError(
                "maxsize=None (an unbounded functools.lru_cache) is not available: give a whole number >= 1"
            )
        overrides["capacity"] = _check_capacity("maxsize", overrides.pop("maxsize"))
    elif "capacity" in overrides:
        overrides["capacity"] = _check_capacity("capacity", overrides["capacity"])
    for part in (config, *overrides.values()):
        _check_nesting(part)  # before copy.deepcopy recurses over it
    result = copy.deepcopy(dict(config))
    for name, value in overrides.items():
        if name in _CACHE_KEYS:
            section = "cache"
        elif name in _SKETCH_KEYS:
            section = "count_min_sketch"
        elif name == "clock":
            section = "cache"
        elif name in ("blocks", "controller"):
            continue
        else:
            raise TypeError(f"unknown configuration setting {name!r}")
        target = result.setdefault(section, {})
        if not isinstance(target, dict):
            raise TypeError(f"cannot set {name!r}: {section!r} is not an object")
        target[name] = value
    if "controller" in overrides:
        result["controller"] = copy.deepcopy(dict(overrides["controller"]))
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


def _scaled_blocks(blocks: list[Any], quanta: int, fewer: int) -> list[Any]:
    """The blocks with their initial quanta scaled from ``quanta`` down to ``fewer`` in all, each share
    rounded down but at least one while there are enough (a FIFO window of one entry still lets new keys
    in); what is left over or short goes to the block with the most quanta."""
    scaled = [dict(b) for b in blocks]
    owners = sum(int(b.get("initial_quanta", 0)) > 0 for b in scaled)
    shares = [
        max(int(q > 0 and owners <= fewer), q * fewer // quanta)
        for q in (int(b.get("initial_quanta", 0)) for b in scaled)
    ]
    largest = max(range(len(scaled)), key=lambda i: int(scaled[i].get("initial_quanta", 0)), default=None)
    if largest is not None:
        shares[largest] += fewer - sum(shares)
    for block, share in zip(scaled, shares):
        block["initial_quanta"] = share
    return scaled


def _keep_first_block(blocks: list[Any], least: int) -> None:
    """Gives the first block ``min_quanta`` = ``least`` (unless it says otherwise), taking the quanta
    from the largest block when scaling down to few quanta left it short."""
    if not least or not blocks or not all(isinstance(b, dict) for b in blocks) or "min_quanta" in blocks[0]:
        return
    quanta = [b.get("initial_quanta") for b in blocks]
    if not all(isinstance(q, int) for q in quanta) or sum(quanta) < least:
        return
    largest = max(range(len(blocks)), key=lambda i: quanta[i])
    short = least - quanta[0]
    if short > 0 and largest != 0 and quanta[largest] >= short:
        blocks[largest]["initial_quanta"] -= short
        blocks[0]["initial_quanta"] += short
    if blocks[0]["initial_quanta"] >= least:
        blocks[0]["min_quanta"] = least


def _quanta_for(capacity: int, quanta: int, any_capacity: bool) -> int:
    """The number of quanta a cache of ``capacity`` entries gets: ``quanta``, or when a quantum would hold
    no entry, one quantum per entry (the largest power of two up to ``capacity`` with any capacity)."""
    if not 0 < capacity < quanta:
        return quanta
    if any_capacity:
        return 1 << (capacity.bit_length() - 1)
    return capacity if capacity & (capacity - 1) == 0 else quanta


def default_config(profile: str = "package", /, **overrides: Any) -> dict[str, Any]:
    """The default configuration, with keyword overrides (see :func:`apply_overrides`).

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
    try:
        chosen = PROFILES[profile]
    except KeyError:
        raise ValueError(f"unknown profile {profile!r}; the profiles are {', '.join(PROFILES)}") from None
    config = apply_overrides(apply_overrides(_DEFAULT, **chosen.changes), **overrides)
    cache = config["cache"]
    capacity, quanta = cache.get("capacity"), cache.get("num_of_quanta")
    blocks = config.get("blocks")
    first_has_quanta = bool(blocks) and isinstance(blocks[0], dict) and _whole(blocks[0].get("initial_quanta")) != 0
    # Quanta given (num_of_quanta, or the blocks' own) stand: more than the capacity is refused, not rescaled.
    if (
        "num_of_quanta" not in overrides
        and "blocks" not in overrides
        and isinstance(capacity, int)
        and isinstance(quanta, int)
    ):
        fewer = _quanta_for(capacity, quanta, cache.get("capacity_rule") == "any")
        if fewer != quanta:
            config["blocks"] = _scaled_blocks(config["blocks"], quanta, fewer)
            cache["num_of_quanta"] = quanta = fewer
    if first_has_quanta:
        _keep_first_block(config["blocks"], chosen.first_block_min_quanta)
    if "sample_rate" not in overrides and isinstance(capacity, int) and isinstance(quanta, int) and quanta > 0:
        rate = cache["sample_rate"]
        if chosen.shadow_entries is not None:
            rate = max(rate, capacity // chosen.shadow_entries)
        while (
            rate > chosen.min_sample_rate and capacity // quanta < rate
        ):  # keep the shadow's quanta at least one entry
            rate //= 2
        if rate & (rate - 1) == 0:
            cache["sample_rate"] = rate
    if "error" not in overrides and chosen.sketch_counters_per_entry is not None and isinstance(capacity, int):
        counters = max(chosen.sketch_counters_per_entry * capacity, chosen.min_sketch_counters)
        counters = min(counters, _MAX_SKETCH_COUNTERS)
        config["count_min_sketch"]["error"] = 2.0 / counters  # the sketch makes ceil(2 / error) counters per row
    return config


# The engine reader's bounds (kMaxConfigBytes and kMaxConfigDepth in
# cache/config.hpp), with its messages: a configuration file is read up to
# 1 MiB and no further, and its arrays and objects nest at most 64 deep (a
# configuration needs 3). A dict is held to the same before it is copied or
# written out, since copy.deepcopy and json.dumps recurse as deep as it goes.
_MAX_CONFIG_BYTES = 1 << 20
_MAX_DEPTH = 64
_TOO_DEEP = f"the configuration nests arrays and objects more than {_MAX_DEPTH} levels deep"


def _too_large(path: str) -> str:
    return f"ERROR: Failed to read config file: {path} (larger than 1 MiB, the size limit of a configuration file)"


def _nesting(value: Any) -> int:
    """How deep the dicts, lists and tuples in ``value`` nest (0 for a scalar),
    counted without recursion and up to ``_MAX_DEPTH + 1``.  Each container is
    walked once, so shared parts cost nothing more; a container inside itself
    counts as one level, leaving the cycle to ``json.dumps``'s own check."""

    def inner(item: Any) -> Iterator[Any] | None:
        if isinstance(item, dict):
            return iter(item.values())
        if isinstance(item, (list, tuple)):
            return iter(item)
        return None

    top = inner(value)
    if top is None:
        return 0
    heights: dict[int, int] = {}  # id -> how deep the containers in it nest, itself included
    on_path = {id(value)}
    stack: list[list[Any]] = [[value, top, 0]]  # container, its items still to see, the deepest item so far
    while True:
        frame = stack[-1]
        for item in frame[1]:
            items = inner(item)
            if items is None or id(item) in on_path:
                continue
            known = heights.get(id(item))
            if known is not None:
                frame[2] = max(frame[2], known)
                continue
            if len(stack) == _MAX_DEPTH:
                return _MAX_DEPTH + 1
            on_path.add(id(item))
            stack.append([item, items, 0])
            break
        else:
            stack.pop()
            on_path.discard(id(frame[0]))
            height: int = frame[2] + 1
            heights[id(frame[0])] = height
            if not stack:
                return height
            stack[-1][2] = max(stack[-1][2], height)


def _check_nesting(value: Any) -> None:
    if _nesting(value) > _MAX_DEPTH:
        raise ConfigError(_TOO_DEEP)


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


def _read_bounded(path: str) -> bytes:
    """The bytes of a configuration file; ConfigError past 1 MiB, OSError when it cannot be read."""
    with open(path, "rb") as file:
        data = file.read(_MAX_CONFIG_BYTES + 1)
    if len(data) > _MAX_CONFIG_BYTES:
        raise ConfigError(_too_large(path))
    return data


def _config_bytes(config: ConfigSource) -> bytes:
    """The JSON text of a configuration; one that is too large or too deep, and
    a file that cannot be read, raise ConfigError."""
    if isinstance(config, Mapping):
        _check_nesting(config)
        try:
            data = json.dumps(config).encode()
        except (TypeError, ValueError) as exc:
            raise ConfigError(f"the configuration is not expressible as JSON: {exc}") from None
        if len(data) > _MAX_CONFIG_BYTES:
            raise ConfigError("the configuration is larger than 1 MiB as JSON, the size limit of a configuration file")
        return data
    path = os.fspath(config)
    try:
        data = _read_bounded(os.fsdecode(path))
        # The text is kept and parsed again (resize, pickle): without the byte-order mark, which the engine skips.
        return data.removeprefix(codecs.BOM_UTF8)
    except OSError as exc:
        message = _native.check_config(path)  # the engine's own words for a file it cannot open
        if not message:
            raise
        raise ConfigError(message) from exc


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
    data = _read_bounded(name)
    if _text_nesting(data) > _MAX_DEPTH:
        raise ConfigError(_TOO_DEEP)
    return json.loads(data.decode("utf-8-sig"))  # a byte-order mark, which the engine skips too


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


_U64_LIMIT = 2**64

_WHOLE_NUMBERS = (
    "capacity",
    "num_of_quanta",
    "num_of_blocks",
    "sample_rate",
    "aging_window_multiplier",
    "decision_window_multiplier",
    "seed",
    "sample_size",
)

DEFAULT_MAX_MEMORY = 2 * 2**30
"""The memory budget, in bytes, of a cache built without ``max_memory``: 2 GiB."""


def _whole(value: Any) -> int | None:
    """The number the engine reads from a JSON value, when it reads it exactly;
    None when the engine would truncate a fraction or wrap modulo 2^64."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value if 0 <= value < _U64_LIMIT else None
    if isinstance(value, float) and value.is_integer() and 0 <= value < _U64_LIMIT:
        return int(value)
    return None


def _block_definitions(document: Mapping[str, Any]) -> list[Any]:
    blocks = document["blocks"]
    return list(blocks.values()) if isinstance(blocks, Mapping) else list(blocks)


def _check_numbers(document: Mapping[str, Any]) -> str:
    """Whole numbers in range where the engine would truncate or wrap, and
    sums and products that must not wrap either."""
    cache = document["cache"]
    for name in _WHOLE_NUMBERS:
        if _whole(cache[name]) is None:
            return f"{name} must be a whole number from 0 to 2^64 - 1, not {cache[name]!r}"
    quanta = []
    for index, block in enumerate(_block_definitions(document)):
        value = _whole(block["initial_quanta"])
        if value is None:
            return (
                f"initial_quanta of block {index} must be a whole number from 0 to 2^64 - 1, "
                f"not {block['initial_quanta']!r}"
            )
        quanta.append(value)
    if sum(quanta) != _whole(cache["num_of_quanta"]):  # the engine adds modulo 2^64
        return "the total quanta isn't the same as the num_of_quanta"
    if _whole(cache["aging_window_multiplier"]) == 0:
        # The engine takes 0 as an aging window of 0 accesses: a pass over every
        # counter of the sketch on each access, which stalls a cache of any size.
        return "aging_window_multiplier must be at least 1: with 0 the sketch ages on every access"
    capacity = _whole(cache["capacity"])
    for name in ("decision_window_multiplier", "aging_window_multiplier"):
        if capacity * _whole(cache[name]) >= _U64_LIMIT:
            return f"{name} x capacity must be below 2^64, not {capacity * _whole(cache[name])}"
    return ""


def _size_text(n: float) -> str:
    for unit, scale in (("TiB", 2**40), ("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if n >= scale:
            return f"{n / scale:,.1f} {unit}"
    return f"{n:,.0f} bytes"


def memory_estimate(data: bytes | str) -> dict[str, float]:
    """What an adaptive cache built from a configuration the engine accepts comes
    to hold once full, in bytes: ``"main"`` (the main cache; also what one plain
    cache of this configuration holds), ``"copies"`` (the shadow and the ghosts),
    ``"ghosts"`` (their number) and ``"total"``.  Evictions nobody takes come on top."""
    return _native.estimate_memory(data.decode() if isinstance(data, bytes) else data)


def _check_memory(data: bytes, max_memory: float | None) -> str:
    if max_memory is None:
        return ""
    estimate = memory_estimate(data)
    if estimate["total"] <= max_memory:
        return ""
    return (
        f"the configuration needs about {_size_text(estimate['total'])} of memory "
        f"({_size_text(estimate['main'])} for the main cache, {_size_text(estimate['copies'])} for the shadow "
        f"and its {int(estimate['ghosts']):,} ghost copies), above the budget of {_size_text(max_memory)}; "
        "give max_memory (bytes) to allow it"
    )


# Checks the package adds to the engine's own, run in this order on a
# configuration document the engine accepted. Each returns the message for a
# configuration it refuses, or "" for one it lets through.
_PACKAGE_CHECKS: tuple[Callable[[Any], str], ...] = (_check_numbers,)


class _DuplicateMember(ValueError):
    def __init__(self, name: str) -> None:
        super().__init__(name)
        self.name = name


def _unique_members(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    """An object's members, refusing a name given twice (``json.loads`` would keep the last silently)."""
    members: dict[str, Any] = {}
    for name, value in pairs:
        if name in members:
            raise _DuplicateMember(name)
        members[name] = value
    return members


def _refusal(data: bytes, max_memory: float | None = DEFAULT_MAX_MEMORY) -> str:
    """The message of the first check that refuses the configuration text ``data``, or ""."""
    message = _native.check_config_text(data)  # the engine's readers, on the very bytes
    if message:
        return message
    try:
        document = json.loads(data, object_pairs_hook=_unique_members)
    except _DuplicateMember as duplicate:
        return f"the configuration gives the member {json.dumps(duplicate.name)} twice in one object"
    for check in _PACKAGE_CHECKS:
        message = check(document)
        if message:
            return message
    return _check_memory(data, max_memory)


@contextlib.contextmanager
def config_file(config: ConfigSource, *, max_memory: float | None = DEFAULT_MAX_MEMORY) -> Iterator[str]:
    """A private temporary copy of a configuration (dict or file) that passed the checks.

    Yields its path and removes it on exit.  Working on a private copy means
    the file the engine reads is the file that was checked, whatever happens
    to the original meanwhile.  Raises :class:`ConfigError` before yielding
    when the configuration would be refused (see :func:`validate_config`).
    """
    data = checked_config_text(config, max_memory=max_memory).encode()
    fd, name = tempfile.mkstemp(prefix="tessarin-", suffix=".json")
    try:
        with os.fdopen(fd, "wb") as file:
            file.write(data)
        yield name
    finally:
        os.unlink(name)


def checked_config_text(config: ConfigSource, *, max_memory: float | None = DEFAULT_MAX_MEMORY) -> str:
    """The JSON text of a configuration (dict or file) that passed the checks, read once.

    What the engine is built from is then the text that was checked, whatever
    happens to a file meanwhile.  Raises :class:`ConfigError` when the
    configuration would be refused (see :func:`validate_config`).
    """
    data = _config_bytes(config)
    message = _refusal(data, max_memory)
    if message:
        raise ConfigError(message)
    return data.decode("utf-8")


def validate_config(config: ConfigSource, *, max_memory: float | None = DEFAULT_MAX_MEMORY) -> None:
    """The configuration checks: raises :class:`ConfigError` when ``config`` would be refused.

    The engine's own checks run first, with its message word for word; then
    the package's: every whole number exact (no fraction the engine would
    truncate, nothing it would wrap modulo 2^64, the block quanta adding up
    without wrapping), and the estimated memory of the built cache within
    ``max_memory`` bytes (``None``: no limit).  This is the one validator that
    the package, the cache and the replay tool use.
    """
    checked_config_text(config, max_memory=max_memory)


def check_config(config: ConfigSource, *, max_memory: float | None = DEFAULT_MAX_MEMORY) -> str:
    """:func:`validate_config` as a value: the message of a refused configuration, or ``""``."""
    try:
        validate_config(config, max_memory=max_memory)
    except ConfigError as exc:
        return exc.message
    return ""
