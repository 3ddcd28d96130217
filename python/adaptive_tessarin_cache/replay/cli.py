"""The command line: ``replay`` traces (or the built-in workload) and
``generate`` synthetic workloads.

Exit status: 0 on success; 1 when an input (a trace, a configuration file,
the plot's or the generated trace's destination) is wrong, when the run would
need more memory than allowed, when a dependency of the ``replay`` extra is
missing, or when standard output is closed from the start (``>&-``) or cannot
be written (a full disk); 2 for a wrong command line (an unknown option, a
value out of range, a capacity, chain of blocks or split the cache refuses);
141 when standard output is closed before everything was written to it
(``... | head``), as a program ended by SIGPIPE.  Errors go to standard error, one line each, and
name the file, and the line or record; no result is printed unless every
trace was read and replayed.

The replay modules (NumPy) are imported when a command runs, not here, so that
``--help`` works without the extra.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from typing import TYPE_CHECKING, Any, NoReturn

from ..config import BLOCK_TYPES, DEFAULT_MAX_MEMORY
from .plan import (
    DEFAULT_BLOCKS,
    DEFAULT_CAPACITY,
    InputError,
    RunPlan,
    UsageError,
    check_workload_memory,
    display_name,
    inputs,
    load_config,
    replay_one,
    runs,
)

if TYPE_CHECKING:
    from collections.abc import Callable, Sequence

    from . import workload

PROG = "adaptive_tessarin_cache"

# The replay modules' choices and defaults, written out so that --help needs no
# NumPy; a test checks them against traces.FORMATS, costs.COST_MODELS and
# workload.DEFAULT_PHASES.
FORMATS = ("csv", "text", "oracle")
COST_MODELS = ("unit", "size", "lognormal")
DEFAULT_PHASES_TEXT = "recency:500000,skewed:500000,scan:500000"

GENERATE_BYTES_PER_REQUEST = 120
"""The same for ``generate``: the workload (24 bytes a request) and its encoding,
up to 91 bytes a request for CSV and text (measured with tracemalloc)."""

# The replay extra's packages by name: the package itself is installed from its wheel, not from an index.
EXTRA = "pip install numpy zstandard tqdm matplotlib"
_EXTRA_USES = {
    "numpy": "the replay tool",
    "zstandard": "reading and writing zstd traces",
    "tqdm": "the progress bar",
    "matplotlib": "--plot",
}
"""The modules of the ``replay`` extra and what needs each."""

SIGPIPE_STATUS = 141
"""The exit status when standard output is closed early: 128 + SIGPIPE, what a shell reports for a
program that signal ended, so that ``set -o pipefail`` still sees the output was cut short."""


class OutputError(Exception):
    """Standard output that cannot be written (a full disk, a file size limit; exit status 1)."""


def _out(text: str) -> None:
    """Writes ``text`` and a line end to standard output; a write that fails
    (but for a closed pipe: see :func:`main`) is an :class:`OutputError`."""
    try:
        sys.stdout.write(text + "\n")
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise OutputError(exc.strerror or str(exc)) from None


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line on standard error (and exit
    status 2): the usage of ``replay`` fills a screen and would bury the message.
    Its help meets a closed standard output as the results do (argparse would
    let the write fail silently)."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")

    def print_help(self, file=None) -> None:
        if file is None:
            _out(self.format_help().rstrip("\n"))
        else:
            file.write(self.format_help())


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"expected a number above 0, got {text}")
    return value


def _seed(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a whole number 0 or above, got {text}")
    return value


def _sigma(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not 0.0 <= value <= 10.0:
        raise argparse.ArgumentTypeError(f"expected a number from 0 to 10, got {text}")
    return value


def _phases(text: str) -> tuple[workload.Phase, ...]:
    from . import workload  # NumPy: only once a command runs, not for --help

    try:
        return workload.parse_phases(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _capacities(text: str) -> list[int] | None:
    """A list of capacities, or None for "auto"."""
    if text.strip() == "auto":
        return None
    try:
        return [_positive(part.strip()) for part in text.split(",")]
    except argparse.ArgumentTypeError as exc:
        raise argparse.ArgumentTypeError(f"expected capacities such as 1024,4096 or 'auto': {exc}") from None


def _split(text: str) -> list[int]:
    try:
        split = [int(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected quanta per block such as 4,6,6, got {text!r}") from None
    if any(q < 0 for q in split):
        raise argparse.ArgumentTypeError(f"quanta cannot be negative: {text}")
    return split


_UNITS = {"": 1, "k": 2**10, "m": 2**20, "g": 2**30, "t": 2**40}


def _memory(text: str) -> int:
    number = text.strip().lower().removesuffix("ib").removesuffix("b")
    unit = number[-1:] if number[-1:] in _UNITS else ""
    try:
        value = float(number[: len(number) - len(unit)]) * _UNITS[unit]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an amount of memory such as 8G or 512M, got {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"expected an amount of memory above 0, got {text!r}")
    return int(value)


def _peers(text: str) -> tuple[str, ...]:
    from . import runner  # NumPy: only once a command runs, not for --help

    names = tuple(name.strip() for name in text.split(","))
    try:
        return tuple(peer.label for peer in runner.select_peers(names))
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _blocks(text: str) -> list[tuple[str, int]]:
    blocks = []
    for part in text.split(","):
        kind, sep, quanta = part.strip().partition(":")
        if kind not in BLOCK_TYPES or not sep or not quanta.strip().isdigit():
            raise argparse.ArgumentTypeError(
                f"expected TYPE:QUANTA with TYPE one of {', '.join(BLOCK_TYPES)}, got {part.strip()!r}"
            )
        blocks.append((kind, int(quanta)))
    return blocks


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Replay request traces on the adaptive Tessarin cache and compare it with fixed splits "
        "and other policies.",
    )
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    rp = sub.add_parser(
        "replay",
        help="replay traces (or the built-in synthetic workload) and print a table per trace",
        description="Replay each trace on the adaptive cache, the same cache with its initial split held fixed, "
        "every single-block split, the cost-aware GreedyDual-Size (GDS) and GreedyDual-Size-Frequency (GDSF), "
        "and libCacheSim's LRU, ARC, W-TinyLFU, S3-FIFO (or the policies --peers names) and Belady when "
        "libcachesim is installed. Without a trace, replay the built-in seeded workload.",
    )
    rp.add_argument(
        "traces",
        nargs="*",
        metavar="TRACE",
        help="trace files: CSV with a header (key[,size][,cost]), text with one key per line, or "
        "oracleGeneral binary; plain, gzip or zstd",
    )
    rp.add_argument(
        "--format",
        choices=("auto", *FORMATS),
        default="auto",
        help="trace format (default: from the file name, else from its content)",
    )
    rp.add_argument(
        "--cost",
        choices=COST_MODELS,
        default="unit",
        help="cost of a request that has none: unit (1.0), size (the object size) or lognormal "
        "(a seeded per-key draw, median 1) (default: unit)",
    )
    rp.add_argument("--cost-seed", type=int, default=0, help="seed of the lognormal costs (default: 0)")
    rp.add_argument("--cost-sigma", type=_sigma, default=1.0, help="shape of the lognormal costs (default: 1.0)")
    rp.add_argument("--config", metavar="FILE.json", help="cache configuration file (default: built in)")
    rp.add_argument(
        "--capacity",
        type=_positive,
        help=f"cache capacity in entries, any whole number (default: {DEFAULT_CAPACITY}, or the configuration file's)",
    )
    rp.add_argument(
        "--capacities",
        type=_capacities,
        default=[],
        metavar="C1,C2,...|auto",
        help="replay each trace at each of these capacities instead of one; 'auto' takes the powers "
        "of two nearest to 1/64, 1/16 and 1/4 of each trace's distinct keys (the built-in workload "
        "keeps the capacity it is made for)",
    )
    rp.add_argument(
        "--summary",
        action="store_true",
        help="print only the summary over every run (trace x capacity): the adaptive cache's miss "
        "cost per request, its ratio to the best single-block split, to the best cost-blind peer (of "
        "libCacheSim's policies replayed: --peers), to the best cost-aware peer (GDS, GDSF) and to the best "
        "peer of all, each named (Belady is then left out)",
    )
    rp.add_argument("--workload", action="store_true", help="replay the built-in workload too when traces are given")
    rp.add_argument(
        "--blocks",
        type=_blocks,
        metavar="TYPE:Q,...",
        help="the chain of blocks and their initial quanta, e.g. fifo:4,alru:6,cost_aware_lfu:6 "
        f"(types: {', '.join(BLOCK_TYPES)}; the quanta add up to the number of quanta, a power of two) "
        f"(default: {DEFAULT_BLOCKS}, or the configuration file's)",
    )
    rp.add_argument(
        "--split", type=_split, metavar="Q1,Q2,...", help="initial quanta of each block of the configuration, e.g. 4,12"
    )
    rp.add_argument(
        "--max-memory",
        type=_memory,
        default=DEFAULT_MAX_MEMORY,
        metavar="SIZE",
        help="refuse a configuration whose caches (adaptive, fixed, single-block, GDS, GDSF and libCacheSim's, "
        "built side by side) would need more memory than this once full, or a built-in workload that would; "
        "Belady's optimum keeps the requests of a trace only within what is left, e.g. 16G (default: 2G)",
    )
    rp.add_argument(
        "--limit",
        type=_positive,
        metavar="N",
        help="replay only the first N requests of each trace (reading stops there)",
    )
    rp.add_argument(
        "--columns",
        type=lambda text: tuple(name.strip() for name in text.split(",")),
        metavar="NAME,...",
        help="the columns of a CSV trace without a header line, in order, e.g. key,size,cost (key is required)",
    )
    # A string default goes through _phases when the option is not given, after --help has had its turn.
    rp.add_argument(
        "--phases",
        type=_phases,
        default=DEFAULT_PHASES_TEXT,
        metavar="KIND:N,...",
        help=f"phases of the built-in workload (kinds: recency, skewed, scan; default: {DEFAULT_PHASES_TEXT})",
    )
    rp.add_argument("--workload-seed", type=_seed, default=1, help="seed of the built-in workload (default: 1)")
    compare = rp.add_mutually_exclusive_group()
    compare.add_argument(
        "--compare",
        dest="compare",
        action="store_true",
        default=None,
        help="also replay on libCacheSim's policies (fails when libcachesim is missing)",
    )
    compare.add_argument(
        "--no-compare",
        dest="compare",
        action="store_false",
        help="skip libCacheSim's policies even when libcachesim is installed (GDS and GDSF stay)",
    )
    rp.add_argument(
        "--peers",
        type=_peers,
        metavar="all|NAME,...",
        help="libCacheSim's policies to replay: 'all' (LRU, ARC, W-TinyLFU, S3-FIFO, LIRS, 2Q, SLRU, LeCaR, "
        "Cacheus, LHD, Hyperbolic, Sieve, LFUDA, FIFO, LFU, CLOCK, CLOCK-Pro, CLOCK-2Q+, MQ, LRU-2, Random) "
        "or some of them (default: LRU,ARC,W-TinyLFU,S3-FIFO; needs libcachesim)",
    )
    rp.add_argument(
        "--no-cost-aware",
        dest="cost_aware",
        action="store_false",
        help="skip the cost-aware reference policies GDS and GDSF",
    )
    rp.add_argument(
        "--threads",
        type=_positive,
        help="replays of a run side by side (default: the number of CPUs, shared among the runs of --jobs)",
    )
    where = rp.add_mutually_exclusive_group()
    where.add_argument(
        "--jobs",
        type=_positive,
        default=1,
        metavar="N",
        help="make the runs (trace x capacity) in N local processes at once, each reading its trace itself; "
        "the output is a serial run's (default: 1, in this process)",
    )
    where.add_argument(
        "--dask",
        metavar="ADDRESS",
        help="make the runs on the workers of a running dask.distributed cluster, e.g. tcp://10.0.0.5:8786; "
        "they read the trace paths as they see them (needs the dask extra)",
    )
    rp.add_argument(
        "--json", action="store_true", help="print a JSON document instead of tables (with the version and command)"
    )
    rp.add_argument(
        "--plot",
        metavar="FILE.png",
        help="draw, over the requests, the adaptive cache's cumulative miss cost minus that of the best peer, "
        "of the best single-block split and of its starting split, and beneath it its split of quanta",
    )
    rp.add_argument("--quiet", action="store_true", help="no progress bar and no notes on standard error")
    rp.set_defaults(run=run_replay)

    gen = sub.add_parser(
        "generate",
        help="write the synthetic workload to a trace file",
        description="Write the seeded synthetic workload as a trace. CSV keeps keys, sizes and costs; "
        "oracleGeneral keys and sizes; text keys only. A name ending in .gz or .zst is compressed. "
        "The file appears only once it is complete.",
    )
    gen.add_argument("output", metavar="OUTPUT", help="file to write, e.g. workload.csv, workload.oracleGeneral.zst")
    gen.add_argument("--format", choices=("auto", *FORMATS), default="auto", help="format (default: from the name)")
    gen.add_argument(
        "--phases",
        type=_phases,
        default=DEFAULT_PHASES_TEXT,
        metavar="KIND:N,...",
        help=f"phases (default: {DEFAULT_PHASES_TEXT})",
    )
    gen.add_argument("--seed", type=_seed, default=1, help="seed (default: 1)")
    gen.add_argument(
        "--capacity",
        type=_positive,
        default=DEFAULT_CAPACITY,
        help=f"the cache size the phases are scaled to (default: {DEFAULT_CAPACITY})",
    )
    gen.add_argument(
        "--max-memory",
        type=_memory,
        default=DEFAULT_MAX_MEMORY,
        metavar="SIZE",
        help="refuse phases whose workload would need more memory than this to build and write (default: 2G)",
    )
    gen.set_defaults(run=run_generate)
    return parser


# ------------------------------------------------------------------- replay


def replay_plan(args: argparse.Namespace, command: Sequence[str] = ()) -> RunPlan:
    """The run plan of a parsed ``replay`` command line; ``command`` is that line, as the JSON document names it."""
    return RunPlan(
        traces=tuple(args.traces or ()),
        workload=args.workload,
        phases=args.phases,
        workload_seed=args.workload_seed,
        trace_format=args.format,
        columns=args.columns,
        limit=args.limit,
        cost_model=args.cost,
        cost_seed=args.cost_seed,
        cost_sigma=args.cost_sigma,
        config_path=args.config,
        capacity=args.capacity,
        capacities=None if args.capacities is None else tuple(args.capacities),
        blocks=None if args.blocks is None else tuple(args.blocks),
        split=None if args.split is None else tuple(args.split),
        max_memory=args.max_memory,
        compare=args.compare,
        peers=args.peers,
        cost_aware=args.cost_aware,
        threads=args.threads,
        jobs=args.jobs,
        dask=args.dask,
        summary=args.summary,
        json=args.json,
        plot=args.plot,
        quiet=args.quiet,
        command=tuple(command),
    )


def _plot_format(path: str) -> str:
    """The image format the plot's file name asks for; refuses, before anything
    is replayed, a name without a known format and a place that cannot be written."""
    from matplotlib.backend_bases import FigureCanvasBase

    formats = FigureCanvasBase.get_supported_filetypes()
    if os.path.isdir(path):
        raise InputError(f"{path}: cannot write the plot: is a directory")
    suffix = os.path.splitext(path)[1].lower().lstrip(".")
    if suffix not in formats:
        known = ", ".join("." + name for name in sorted(formats))
        what = f"unknown image format .{suffix}" if suffix else "the name has no image format suffix"
        raise InputError(f"{path}: cannot write the plot: {what}; use one of {known}")
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise InputError(f"{path}: cannot write the plot: no directory {directory}")
    if not os.access(directory, os.W_OK) or (os.path.exists(path) and not os.access(path, os.W_OK)):
        raise InputError(f"{path}: cannot write the plot: permission denied")
    return suffix


class _ProgressBar:
    """The progress bar on standard error: the requests of the run in hand, out of
    its total when that is known (then with the time left), and their rate.

    The replay reports the requests each policy has replayed, summed over the
    policies; the bar shows that sum divided by the number of policies, and the
    run's exact count once it has ended."""

    def __init__(self) -> None:
        from tqdm import tqdm

        self.tqdm = tqdm
        self.bar = None
        self.policies = 1
        self.work = 0
        self.estimate: Callable[[], int | None] | None = None  # the run's total, estimated while it is read

    def start(self, label: str, total: int | None, policies: int) -> None:
        self.policies, self.work, self.estimate = max(1, policies), 0, None
        label = label if len(label) <= 32 else label[:31] + "…"
        if self.bar is None:
            self.bar = self.tqdm(
                desc=label, total=total, file=sys.stderr, unit="req", unit_scale=True, dynamic_ncols=True, leave=False
            )
        else:
            self.bar.reset(total=total)
            self.bar.set_description_str(label)

    def __call__(self, work: int) -> None:
        self.work += work
        if self.estimate is not None:
            self._estimate_total()
        self.bar.update(self.work // self.policies - self.bar.n)

    def _estimate_total(self) -> None:
        """A compressed trace's total, estimated again from the share of the file read so far."""
        estimate = self.estimate()
        if estimate is not None and estimate != self.bar.total:
            self.bar.total = estimate

    def finish(self, requests: int) -> None:
        self.bar.update(requests - self.bar.n)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _replay_here(plan: RunPlan, config: dict[str, Any], compare: bool, optimum: bool, bar):
    """Every run, one after the other, in this process."""
    from . import runner

    planned = runs(plan, config, inputs(plan, int(config["cache"]["capacity"])))
    reports = []
    try:
        for n, (item, run_config) in enumerate(planned, 1):
            if bar is not None:
                label = display_name(item.name).split("(", 1)[0].strip()
                if len(planned) > 1:
                    label += f" ({n}/{len(planned)})"
                policies = runner.planned_work(
                    1, len(run_config["blocks"]), compare, optimum, plan.cost_aware, plan.peers
                )
                bar.start(label, item.total(), policies)
                bar.estimate = item.estimated_total
            result = replay_one(
                plan, item, run_config, compare=compare, optimum=optimum, threads=plan.threads, progress=bar
            )
            if bar is not None:
                bar.finish(result.requests)
            reports.append(result)
    finally:
        if bar is not None:
            bar.close()
    return reports


def run_replay(args: argparse.Namespace) -> int:
    from . import evaluation, report, runner

    plan = replay_plan(args, args.argv)
    if plan.dask is not None:
        from . import parallel

        parallel.check_dask()  # before anything is read
    # With --dask, the workers say whether they have libcachesim.
    elif plan.compare and not runner.libcachesim_available():
        raise InputError("--compare needs the libcachesim package (pip install libcachesim==0.3.5)")
    if plan.peers is not None:
        if plan.compare is False:
            raise UsageError("--peers names libCacheSim's policies, which --no-compare leaves out")
        if plan.dask is None and not runner.libcachesim_available():
            raise InputError("--peers needs the libcachesim package (pip install libcachesim==0.3.5)")
    compare = runner.libcachesim_available() if plan.compare is None else plan.compare
    plot_format = _plot_format(plan.plot) if plan.plot is not None else None
    config = load_config(plan)
    optimum = not plan.summary

    show_progress = not plan.quiet and sys.stderr.isatty()
    if plan.jobs > 1 or plan.dask is not None:
        from . import parallel

        reports = parallel.replay_runs(plan, config, compare=compare, optimum=optimum, progress=show_progress)
    else:
        reports = _replay_here(plan, config, compare, optimum, _ProgressBar() if show_progress else None)

    for r in reports:
        if any(not math.isfinite(p.miss_cost) for p in r.results):
            print(
                f"{PROG}: note: {r.name}: the miss costs add up to more than a double holds; those totals show "
                "as inf (null in --json): scale the costs down to compare them",
                file=sys.stderr,
            )
    if not plan.quiet:
        for r in reports:
            if r.capacity >= r.distinct_keys:
                print(
                    f"{PROG}: note: {r.name}: the capacity ({r.capacity:,} entries) is at least the trace's "
                    f"{r.distinct_keys:,} distinct keys, so the policies hardly differ; a smaller --capacity "
                    "tells them apart",
                    file=sys.stderr,
                )
    if plan.plot is not None:
        try:
            report.write_plot(reports, plan.plot, plot_format)
        except OSError as exc:
            raise InputError(f"{plan.plot}: cannot write the plot: {exc.strerror or exc}") from None
    summary = [evaluation.summarise(r) for r in reports] if plan.summary else None
    if plan.json:
        document = report.to_json(reports, command=plan.command)
        if summary is not None:
            document["summary"] = [run.as_dict() for run in summary]
        _out(json.dumps(report.finite(document), indent=2, allow_nan=False))
    elif summary is not None:
        notes = sorted({r.cost_note for r in reports})
        _out(evaluation.format_summary(summary, "; ".join(notes)))
    else:
        _out("\n\n".join(report.format_table(r) for r in reports))
    if plan.plot is not None and not plan.json and not plan.quiet:
        print(f"\nplot written to {plan.plot}", file=sys.stderr)
    return 0


# ----------------------------------------------------------------- generate


def run_generate(args: argparse.Namespace) -> int:
    from . import report, traces, workload

    check_workload_memory(args.phases, GENERATE_BYTES_PER_REQUEST, args.max_memory)
    trace, _ = workload.synthetic_workload(args.phases, capacity=args.capacity, seed=args.seed)
    try:
        # Written beside the destination under its own name (which says the format
        # and compression), and moved onto it only once complete.
        with report.replaced_on_success(args.output) as scratch:
            fmt = traces.write_trace(trace, scratch, args.format)
    except ValueError as exc:
        raise InputError(f"{args.output}: {exc}") from None
    except OSError as exc:
        raise InputError(f"{args.output}: cannot write: {exc.strerror or exc}") from None
    kept = {"csv": "keys, sizes and costs", "oracle": "keys and sizes", "text": "keys"}[fmt]
    _out(f"wrote {len(trace):,} requests ({trace.name}) to {args.output} as {fmt} ({kept})")
    return 0


# --------------------------------------------------------------------- main


def _run(argv: list[str]) -> int:
    parser = build_parser()
    command = PROG
    try:
        args = parser.parse_args(argv)
        command = f"{PROG} {args.command}"
        args.argv = [PROG, *argv]
        return args.run(args)
    except UsageError as exc:
        print(f"{command}: error: {exc}", file=sys.stderr)  # as the parser words its own
        return 2
    except InputError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 1
    except OutputError as exc:
        print(f"{PROG}: error: cannot write to standard output: {exc}", file=sys.stderr)
        _discard_stdout()
        return 1
    except ModuleNotFoundError as exc:
        module = (exc.name or "").partition(".")[0]
        if module not in _EXTRA_USES:
            raise
        hint = " (or --quiet)" if module == "tqdm" else ""
        print(
            f"{PROG}: error: {_EXTRA_USES[module]} needs {module}, which is not installed: {EXTRA}{hint}",
            file=sys.stderr,
        )
        return 1
    except MemoryError:
        print(f"{PROG}: error: out of memory; replay fewer requests (--limit) or a smaller capacity", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130


def main(argv: list[str] | None = None) -> int:
    """Runs the command line ``argv`` (default: the process's arguments) and
    returns the exit status; see the module's documentation."""
    argv = sys.argv[1:] if argv is None else list(argv)
    if sys.stderr is None:  # started with standard error closed (2>&-): its notes go nowhere, and no progress bar
        sys.stderr = open(os.devnull, "w")  # noqa: SIM115 - for the rest of the process
    if sys.stdout is None:  # started with standard output closed (>&-)
        print(f"{PROG}: error: standard output is closed: nowhere to write the results", file=sys.stderr)
        return 1
    try:
        status = _run(argv)
    except BrokenPipeError:
        _discard_stdout()
        return SIGPIPE_STATUS
    try:
        sys.stdout.flush()  # a closed pipe or a full disk shows here, not at exit
    except BrokenPipeError:
        _discard_stdout()
        return SIGPIPE_STATUS
    except OSError as exc:
        print(f"{PROG}: error: cannot write to standard output: {exc.strerror or exc}", file=sys.stderr)
        _discard_stdout()
        return 1
    return status


def _discard_stdout() -> None:
    """Whatever is left in standard output's buffer goes nowhere, quietly, at exit too."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
