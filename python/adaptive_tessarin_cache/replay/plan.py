"""The run plan: what one ``replay`` command runs, as plain values, and the
runs that follow from it.

The command line builds a :class:`RunPlan` from its options; from there on
nothing reads the command line.  A run is one input (a trace file or the
built-in workload) replayed at one configuration; :func:`load_config` makes
the configuration for a capacity, :func:`trace_input` and
:func:`workload_input` open the inputs, :func:`runs` pairs them, and
:func:`replay_one` makes one run.  The runs are made in this process by the
command line, or in other processes (which receive the plan itself) by
``parallel``; both make them with these functions, so a run is the same
wherever it is made.

This module imports NumPy only once a run is planned, not when it is
imported, so that ``--help`` works without the ``replay`` extra.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from ..config import (
    ConfigError,
    apply_overrides,
    default_config,
    load_config_file,
    validate_config,
)

if TYPE_CHECKING:
    from collections.abc import Callable

    from . import traces, workload
    from .runner import TraceReport

__all__ = [
    "DEFAULT_BLOCKS",
    "DEFAULT_CAPACITY",
    "WORKLOAD_BYTES_PER_REQUEST",
    "InputError",
    "ReplayInput",
    "RunPlan",
    "UsageError",
    "capacities_of",
    "check_workload_memory",
    "count_distinct_keys",
    "display_name",
    "inputs",
    "load_config",
    "replay_one",
    "runs",
    "trace_input",
    "workload_input",
]

_REPLAY_DEFAULTS = default_config("replay")
DEFAULT_CAPACITY = _REPLAY_DEFAULTS["cache"]["capacity"]
DEFAULT_BLOCKS = ",".join(f"{b['type']}:{b['initial_quanta']}" for b in _REPLAY_DEFAULTS["blocks"])

WORKLOAD_BYTES_PER_REQUEST = 48
"""The most the built-in workload takes per request while it is drawn: its keys,
sizes and costs (24 bytes) and as much again for the draws of its largest phase."""


class InputError(Exception):
    """An input that cannot be used; the message says which and why (exit status 1)."""


class UsageError(Exception):
    """A command line that cannot be run; the message names the option (exit status 2)."""


@dataclass(frozen=True, kw_only=True)
class RunPlan:
    """Everything a ``replay`` command runs, each value checked as the command line checks its option.

    The inputs: ``traces`` (paths, ``-`` for standard input) and the built-in
    workload (``workload``: beside traces; alone when there are none) drawn in
    ``phases`` from ``workload_seed``; ``trace_format`` ("auto" or a format),
    ``columns`` of a CSV trace without a header, and ``limit``, the requests
    read from each input.  The costs of requests without one: ``cost_model``
    with its ``cost_seed`` and ``cost_sigma``.  The configuration:
    ``config_path`` (None: the built-in defaults), ``capacity``, ``blocks``
    and ``split`` over it, and ``capacities``, the runs per input (empty: one
    at the configuration's capacity; None: chosen from each trace's distinct
    keys); ``max_memory`` bounds what the runs build.  The rows compared:
    libCacheSim's (``compare``: None when installed, ``peers`` among them)
    and GDS and GDSF (``cost_aware``).  Where the runs go: ``jobs`` local
    processes or the ``dask`` cluster at that address, with ``threads``
    replays side by side in each.  What is printed: the ``summary`` only, a
    ``json`` document (naming ``command``), a ``plot``, or ``quiet``ly."""

    traces: tuple[str, ...]
    workload: bool
    phases: tuple[workload.Phase, ...]
    workload_seed: int
    trace_format: str
    columns: tuple[str, ...] | None
    limit: int | None

    cost_model: str
    cost_seed: int
    cost_sigma: float

    config_path: str | None
    capacity: int | None
    capacities: tuple[int, ...] | None
    blocks: tuple[tuple[str, int], ...] | None
    split: tuple[int, ...] | None
    max_memory: int

    compare: bool | None
    peers: tuple[str, ...] | None
    cost_aware: bool

    threads: int | None
    jobs: int
    dask: str | None

    summary: bool
    json: bool
    plot: str | None
    quiet: bool
    command: tuple[str, ...]

    @property
    def replays_workload(self) -> bool:
        """Whether the built-in workload is among the inputs."""
        return not self.traces or self.workload


# ------------------------------------------------------------ configuration


def _overrides_text(plan: RunPlan, capacity: int | None) -> str:
    """The options that changed the configuration, as given."""
    parts = []
    if capacity:
        parts.append(f"--capacities ({capacity:,} entries)")
    elif plan.capacity is not None:
        parts.append(f"--capacity {plan.capacity}")
    if plan.blocks is not None:
        parts.append("--blocks " + ",".join(f"{kind}:{quanta}" for kind, quanta in plan.blocks))
    if plan.split is not None:
        parts.append("--split " + ",".join(map(str, plan.split)))
    return " ".join(parts)


def load_config(plan: RunPlan, capacity: int | None = None) -> dict[str, Any]:
    """The configuration of the plan; ``capacity`` overrides its ``capacity``.

    A configuration file the cache refuses is an input error; options that make
    a configuration the cache refuses are a usage error."""
    from . import runner

    overrides: dict[str, Any] = {}
    if capacity or plan.capacity is not None:
        overrides["capacity"] = capacity or plan.capacity
    if plan.blocks is not None:
        _check_blocks(plan.blocks, capacity or plan.capacity or (None if plan.config_path else DEFAULT_CAPACITY))
        overrides["blocks"] = list(plan.blocks)
    if plan.config_path is None:
        config = default_config("replay", **overrides)
    else:
        try:
            config = load_config_file(plan.config_path)  # at most 1 MiB, nested at most 64 deep
        except OSError as exc:
            raise InputError(f"{plan.config_path}: cannot read the configuration: {exc.strerror or exc}") from None
        except ConfigError as exc:  # a ValueError too: before the JSON errors
            raise InputError(f"{plan.config_path}: {exc}") from None
        except (ValueError, UnicodeDecodeError) as exc:
            raise InputError(f"{plan.config_path}: not valid JSON: {exc}") from None
        if (
            not isinstance(config, dict)
            or not isinstance(config.get("cache"), dict)
            or not isinstance(config.get("blocks"), list)
        ):
            raise InputError(f"{plan.config_path}: expected an object with a 'cache' object and a 'blocks' array")
        try:
            validate_config(config, max_memory=None)
        except ConfigError as exc:
            raise InputError(f"{plan.config_path}: {exc}") from None
        config = apply_overrides(config, **_any_capacity(config, overrides))
    options = _overrides_text(plan, capacity)
    if plan.split is not None:
        blocks = config["blocks"]
        if len(plan.split) != len(blocks):
            raise UsageError(f"--split gives {len(plan.split)} blocks, the configuration has {len(blocks)}")
        for block, quanta in zip(blocks, plan.split):
            if isinstance(block, dict):
                block["initial_quanta"] = quanta
    where = plan.config_path or "the configuration"
    try:
        checked = validate_config(config, max_memory=None)
    except ConfigError as exc:
        raise UsageError(f"{options}: {exc}") from None
    # Besides the adaptive cache, a replay builds one plain cache for the fixed
    # split and one per single-block split, GDS and GDSF, and libCacheSim's
    # policies, all at the same time.
    estimate = checked.memory_estimate()
    capacity = int(config["cache"]["capacity"])
    plain_caches = 1 + len(config["blocks"])
    references = len(runner.COST_AWARE_POLICIES) if plan.cost_aware else 0
    reference_bytes = references * runner.REFERENCE_BYTES_PER_ENTRY * capacity
    peers = runner.select_peers(plan.peers) if plan.compare is not False and runner.libcachesim_available() else ()
    refusal = runner.peers_refusal(peers, capacity)
    if refusal:
        raise InputError(f"{options or where}: {refusal}")
    peer_bytes = runner.memory_of(peers, capacity)
    # Belady's optimum keeps requests within what is left (it is left out of a trace that needs more).
    needed = runner.caches_memory(config, peers, plan.cost_aware)
    if needed > plan.max_memory:
        parts = f"{plain_caches} plain caches {_gib(plain_caches * estimate['main'])}"
        if references:
            parts += f", GDS and GDSF {_gib(reference_bytes)}"
        if peers:
            parts += f", {len(peers)} of libCacheSim's policies {_gib(peer_bytes)}"
        raise InputError(
            f"{where}: replaying needs about {_gib(needed)} of memory (the adaptive cache {_gib(estimate['total'])} "
            f"with its {int(estimate['ghosts']):,} ghost copies, {parts}), above --max-memory {_gib(plan.max_memory)}"
        )
    return config


def _any_capacity(config: dict[str, Any], overrides: dict[str, Any]) -> dict[str, Any]:
    """``overrides`` with the capacity rule "any" when they give a capacity and the file names no rule: a
    capacity on the command line is taken as given, as the package's caches take any."""
    if "capacity" in overrides and "capacity_rule" not in config["cache"]:
        return {**overrides, "capacity_rule": "any"}
    return overrides


def _check_blocks(blocks: tuple[tuple[str, int], ...], capacity: int | None) -> None:
    """Refuses --blocks with more quanta than ``capacity`` has entries: the
    defaults would scale them down to one quantum per entry, silently (a sum
    that is not a power of two is then the configuration's own error)."""
    total = sum(quanta for _, quanta in blocks)
    given = "--blocks " + ",".join(f"{kind}:{quanta}" for kind, quanta in blocks)
    if capacity is not None and total > capacity:
        raise UsageError(
            f"{given}: {total:,} quanta for a capacity of {capacity:,} entries; a quantum holds one at least"
        )


def _gib(n: float) -> str:
    return f"{n / 2**30:,.2f} GiB"


def check_workload_memory(phases: tuple[workload.Phase, ...], per_request: int, max_memory: int) -> None:
    """Refuses, before anything is drawn, a built-in workload that would not fit in ``max_memory``."""
    requests = sum(p.requests for p in phases)
    if requests * per_request > max_memory:
        raise InputError(
            f"--phases: the built-in workload of {requests:,} requests needs about {_gib(requests * per_request)} "
            f"of memory, above --max-memory {_gib(max_memory)}"
        )


# ------------------------------------------------------------------- inputs


class ReplayInput:
    """One input to replay: the built-in workload (in memory) or a trace file
    (read chunk by chunk on every pass), with the requests' costs completed
    and checked as they go by."""

    def __init__(self, plan: RunPlan, source: traces.TraceSource | traces.Trace, phases) -> None:
        self.plan = plan
        self.source = source
        self.phases = [(kind, at) for kind, at in phases if plan.limit is None or at < plan.limit]
        self.name = source.name
        self.missing = 0  # requests without a cost of their own, counted by the last pass
        self.requests = 0
        self.length: int | None = None  # the number of requests, once a pass has counted them
        self.estimate = 0  # the largest estimate of a compressed trace's requests in this pass

    def _pieces(self):
        from . import traces

        if isinstance(self.source, traces.Trace):
            t = self.source
            for start in range(0, len(t), traces.CHUNK):
                stop = start + traces.CHUNK
                yield traces.Trace(t.name, t.keys[start:stop], t.sizes[start:stop], t.costs[start:stop])
        else:
            try:
                yield from self.source.chunks()
            except traces.TraceError as exc:
                raise InputError(str(exc)) from None

    def keys(self):
        """The keys of the requests, chunk by chunk."""
        for piece in self._limited():
            yield piece.keys

    def _limited(self):
        from . import traces

        left = self.plan.limit
        for piece in self._pieces():
            if left is not None:
                if left <= 0:
                    return
                if len(piece) > left:
                    piece = traces.Trace(piece.name, piece.keys[:left], piece.sizes[:left], piece.costs[:left])
                left -= len(piece)
            yield piece

    def chunks(self):
        """(keys, costs, sizes) of the requests, chunk by chunk, every cost complete."""
        import numpy as np

        from .costs import apply_costs

        plan = self.plan
        self.missing = self.requests = self.estimate = 0
        for piece in self._limited():
            self.missing += int(np.isnan(piece.costs).sum())
            costs = apply_costs(piece.keys, piece.sizes, piece.costs, plan.cost_model, plan.cost_seed, plan.cost_sigma)
            _check_weights(self.name, piece.sizes, costs, self.requests)
            self.requests += len(piece)
            yield piece.keys, costs, piece.sizes

    def total(self) -> int | None:
        """The number of requests a pass will give, when it can be known without replaying:
        the workload's length, a count taken by an earlier pass, or the size or newlines
        of an uncompressed trace file; None otherwise."""
        from . import traces

        if self.length is None:
            if isinstance(self.source, traces.Trace):
                self.length = len(self.source)
            else:
                self.length = traces.uncompressed_length(self.source.name, self.source.format)
        if self.length is None or self.plan.limit is None:
            return self.length
        return min(self.length, self.plan.limit)

    def estimated_total(self) -> int | None:
        """:meth:`total`, or while a compressed trace is read, its requests so far scaled by the share of
        the file read so far (for the progress bar's total and time left); None when neither is known.
        Call it during a pass, after :meth:`chunks` has given some requests."""
        from . import traces

        total = self.total()
        if total is not None or not isinstance(self.source, traces.TraceSource):
            return total
        fraction = self.source.read_fraction
        if not 0.0 < fraction or self.requests == 0:
            return None
        # The decompressor reads ahead, so requests / fraction is low just after each read of the file and
        # nearly right just before the next: the largest so far is the best.
        self.estimate = max(self.estimate, self.requests, round(self.requests / fraction))
        return self.estimate if self.plan.limit is None else min(self.estimate, self.plan.limit)

    def cost_note(self) -> str:
        plan = self.plan
        if plan.cost_model == "lognormal":
            model_text = f"lognormal per key (median 1, sigma {plan.cost_sigma:g}, seed {plan.cost_seed})"
        else:
            model_text = {"unit": "1.0 each", "size": "the object size"}[plan.cost_model]
        if self.missing == 0:
            return "carried by the workload" if self.phases else "from the trace"
        if self.missing == self.requests:
            return model_text
        return f"from the trace, else {model_text} ({self.missing:,} requests)"


def _check_weights(name: str, sizes, costs, before: int = 0) -> None:
    """Refuses a request whose miss weighs more than a double holds (size x cost)."""
    import numpy as np

    with np.errstate(over="ignore"):
        finite = np.isfinite(sizes.astype(np.float64) * costs)
    if not finite.all():
        at = int(np.argmin(finite))
        raise InputError(
            f"{name}, request {before + at + 1:,}: size {int(sizes[at])} x cost {float(costs[at])!r} "
            "is too large for a double"
        )


def workload_input(plan: RunPlan, capacity: int) -> ReplayInput:
    """The built-in workload, drawn for a cache of ``capacity`` entries (the same draw wherever it is made)."""
    from . import workload

    trace, phases = workload.synthetic_workload(plan.phases, capacity=capacity, seed=plan.workload_seed)
    return ReplayInput(plan, trace, phases)


def trace_input(plan: RunPlan, path: str) -> ReplayInput:
    """A trace file, opened (and its format found)."""
    from . import traces

    try:
        source = traces.open_trace(path, plan.trace_format, limit=plan.limit, columns=plan.columns)
    except traces.TraceError as exc:
        raise InputError(str(exc)) from None
    except ValueError as exc:  # --columns that name no key, or with a format that has no columns
        raise UsageError(f"--columns: {exc}") from None
    return ReplayInput(plan, source, [])


def inputs(plan: RunPlan, capacity: int) -> list[ReplayInput]:
    """Every input to replay; trace files are opened (and their format found) before anything is replayed."""
    out = []
    if plan.replays_workload:
        check_workload_memory(plan.phases, WORKLOAD_BYTES_PER_REQUEST, plan.max_memory)
        out.append(workload_input(plan, capacity))
    out.extend(trace_input(plan, path) for path in plan.traces)
    return out


def count_distinct_keys(item: ReplayInput) -> int:
    """A first pass over an input: its distinct keys (it also counts its requests, for the progress bar)."""
    from .. import _native

    distinct = _native.DistinctKeys()
    requests = 0
    for keys in item.keys():
        distinct.add(keys)
        requests += len(keys)
    item.length = requests
    return int(distinct.count)


# --------------------------------------------------------------------- runs


def capacities_of(
    plan: RunPlan, config: dict[str, Any], workload: bool, distinct_keys: Callable[[], int] | None = None
) -> tuple[int, ...]:
    """The capacities an input is replayed at under ``--capacities``: those given, the built-in
    workload's own, or (``auto``) those ``distinct_keys()`` calls for."""
    from . import evaluation

    if plan.capacities is not None:
        return plan.capacities
    if workload:  # the built-in workload is made for one capacity
        return (int(config["cache"]["capacity"]),)
    return tuple(evaluation.evaluation_capacities(distinct_keys(), int(config["cache"]["num_of_quanta"])))


def runs(plan: RunPlan, config: dict[str, Any], items: list[ReplayInput]) -> list[tuple[ReplayInput, dict[str, Any]]]:
    """(input, configuration) for every input at every capacity asked for."""
    if plan.capacities == ():
        return [(i, config) for i in items]
    out = []
    for item in items:
        for capacity in capacities_of(plan, config, bool(item.phases), lambda: count_distinct_keys(item)):
            out.append((item, load_config(plan, capacity)))
    return out


def display_name(name: str) -> str:
    """An input's name as the reports show it: a path's last part."""
    return os.path.basename(name) if os.path.sep in name else name


def replay_one(
    plan: RunPlan,
    item: ReplayInput,
    config: dict[str, Any],
    *,
    compare: bool,
    optimum: bool,
    threads: int | None,
    progress=None,
) -> TraceReport:
    """One run: ``item`` replayed at ``config``'s capacity, its costs noted."""
    from . import runner

    result = runner.replay_chunks(
        display_name(item.name),
        item.chunks(),
        config,
        compare=compare,
        peers=plan.peers,
        optimum=optimum,
        cost_aware=plan.cost_aware,
        threads=threads,
        progress=progress,
        phases=item.phases,
        max_memory=plan.max_memory,
    )
    result.cost_note = item.cost_note()
    return result
