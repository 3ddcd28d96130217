"""A sweep's runs in other processes: ``replay --jobs N`` (local processes) and
``replay --dask ADDRESS`` (the workers of a running dask.distributed cluster).

A sweep is one run per trace and capacity, each independent of the others.
Each run goes out as a task naming its trace (a path, or the built-in
workload with its phases and seed): the worker reads the trace itself, replays
it, and sends back its :class:`~.runner.TraceReport`; the reports are taken
in the order of a serial run, so the tables, ``--summary`` and ``--json`` are
those a serial run prints.  Under ``--capacities auto`` a first task per
trace counts its distinct keys, and its runs go out as soon as that count is
back.  Standard input and pipes can be read only here: their runs stay in
this process.

The workers need the package with the ``replay`` extra (and libcachesim for
its rows); a dask cluster's workers read the paths as they see them.
"""

from __future__ import annotations

import concurrent.futures
import functools
import math
import multiprocessing
import os
import signal
import stat
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

from .plan import (
    WORKLOAD_BYTES_PER_REQUEST,
    InputError,
    RunPlan,
    capacities_of,
    check_workload_memory,
    count_distinct_keys,
    load_config,
    replay_one,
    trace_input,
    workload_input,
)
from .runner import TraceReport

__all__ = ["DASK_EXTRA", "check_dask", "count_task", "replay_runs", "replay_task"]

DASK_EXTRA = "pip install 'dask[distributed]'"


# ------------------------------------------------------------------ tasks
# These run in the workers: functions of this module, so that both a process
# pool and dask send them by name.


def count_task(plan: RunPlan, path: str) -> int:
    """The distinct keys of the trace at ``path`` (``--capacities auto``)."""
    return count_distinct_keys(trace_input(plan, path))


def replay_task(
    plan: RunPlan,
    path: str | None,
    workload_capacity: int,
    config: dict[str, Any],
    optimum: bool,
    threads: int | None,
) -> TraceReport:
    """One run: the trace at ``path`` (None: the built-in workload, drawn for
    ``workload_capacity`` entries as a serial run draws it) replayed at
    ``config``.  libCacheSim's rows are there when libcachesim is installed
    where the task runs (``--compare``: or the task fails)."""
    from . import runner

    available = runner.libcachesim_available()
    if plan.compare and not available:
        raise InputError(
            "--compare needs the libcachesim package where the runs go (pip install 'adaptive-tessarin-cache[compare]')"
        )
    compare = available if plan.compare is None else plan.compare
    item = workload_input(plan, workload_capacity) if path is None else trace_input(plan, path)
    if threads is None:
        threads = _threads_in_dask_worker()
    return replay_one(plan, item, config, compare=compare, optimum=optimum, threads=threads)


def _threads_in_dask_worker() -> int | None:
    """Inside a dask worker, its CPUs shared among the tasks it runs at once; None elsewhere."""
    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):
        return None
    nthreads = getattr(getattr(worker, "state", worker), "nthreads", 1) or 1
    return max(1, (os.cpu_count() or 1) // nthreads)


def _start_worker(command: int) -> None:
    """A local worker leaves Ctrl-C to the command (process ``command``), which
    stops the pool, and ends itself once the command is gone: one killed
    outright (SIGKILL, the out-of-memory killer) cannot stop the pool, whose
    idle workers would otherwise wait for tasks forever."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)

    def watch() -> None:
        while True:
            time.sleep(1.0)
            try:
                os.kill(command, 0)
            except ProcessLookupError:
                os._exit(1)
            except PermissionError:
                pass

    threading.Thread(target=watch, name="watch-command", daemon=True).start()


# ---------------------------------------------------------------- where runs go


class _Here:
    """A task run in this process when its result is first asked for."""

    def __init__(self, fn: Callable[..., Any], *args: Any) -> None:
        self.call = (fn, args)
        self.value: Any = None
        self.error: BaseException | None = None

    def result(self) -> Any:
        if self.call is not None:
            fn, args = self.call
            self.call = None
            try:
                self.value = fn(*args)
            except BaseException as exc:
                self.error = exc
        if self.error is not None:
            raise self.error
        return self.value

    def add_done_callback(self, callback: Callable[[Any], None]) -> None:
        pass  # counted by replay_runs as it takes the result


class _Processes:
    """``--jobs N``: a pool of N local processes."""

    def __init__(self, jobs: int) -> None:
        # A fork server, not fork: the command may hold threads (the progress bar's), and
        # fork copies a process with threads unsafely.  The workers start in this folder
        # with this import path, so relative trace paths read the same files.
        context = multiprocessing.get_context("forkserver")
        # The server imports the replay modules once; each worker is a fork of it, ready to run.
        context.set_forkserver_preload([__name__, __package__ + ".plan"])
        self.jobs = jobs
        self.pool = concurrent.futures.ProcessPoolExecutor(
            jobs, mp_context=context, initializer=_start_worker, initargs=(os.getpid(),)
        )

    def where(self) -> str:
        return f"{self.jobs} processes"

    def submit(self, fn: Callable[..., Any], *args: Any) -> Any:
        return self.pool.submit(fn, *args)

    def close(self, finished: bool) -> None:
        if finished:
            self.pool.shutdown(wait=True)
            return
        # An error or Ctrl-C: what runs is stopped (the pool then finds its workers gone
        # and ends), what has not started is dropped.  Python 3.14 has terminate_workers().
        for process in list((getattr(self.pool, "_processes", None) or {}).values()):
            process.terminate()
        self.pool.shutdown(wait=True, cancel_futures=True)


def check_dask() -> Any:
    """The ``distributed`` module; its absence is an input error naming the extra."""
    try:
        import distributed
    except ImportError:
        raise InputError(f"--dask needs dask.distributed, which is not installed: {DASK_EXTRA}") from None
    return distributed


class _Dask:
    """``--dask ADDRESS``: the workers of a running dask.distributed cluster."""

    def __init__(self, address: str) -> None:
        distributed = check_dask()
        try:
            self.client = distributed.Client(address, timeout="20s", set_as_default=False)
        except (OSError, TimeoutError, ValueError) as exc:
            raise InputError(f"--dask {address}: cannot connect to the cluster: {exc}") from None
        self.address = address
        self.futures: list[Any] = []

    def where(self) -> str:
        return f"the dask cluster at {self.address}"

    def submit(self, fn: Callable[..., Any], *args: Any) -> Any:
        future = self.client.submit(fn, *args, pure=False)
        self.futures.append(future)
        return future

    def close(self, finished: bool) -> None:
        try:
            if not finished:
                self.client.cancel(self.futures)
        finally:
            self.client.close()


def _file_size(path: str) -> int:
    """The size of the trace file at ``path``; 0 for standard input, a pipe and what cannot be read."""
    try:
        return 0 if _only_here(path) else os.stat(path).st_size
    except OSError:
        return 0


def _only_here(path: str) -> bool:
    """A trace only this process can read: standard input, a pipe, a device."""
    if path == "-":
        return True
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False  # a worker says why, or (dask) reads it where it stands
    return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)


# ------------------------------------------------------------------ the sweep


def replay_runs(
    plan: RunPlan, config: dict[str, Any], *, compare: bool, optimum: bool, progress: bool = False
) -> list[TraceReport]:
    """Every run of ``plan`` (``jobs`` above 1, or ``dask``), in the order a
    serial run makes them.  ``config`` is the plan's configuration at its own
    capacity; ``compare`` says whether the runs made in
    this process (standard input) replay libCacheSim's policies; ``progress``
    shows the runs done on standard error.  The first run, in that order, that
    fails raises its error, and the runs not yet done are dropped."""
    workload_capacity = int(config["cache"]["capacity"])
    paths: list[str | None] = [None] if plan.replays_workload else []
    paths += list(plan.traces)
    if None in paths:
        check_workload_memory(plan.phases, WORKLOAD_BYTES_PER_REQUEST, plan.max_memory)
    # The traces that only this process can read are opened here, and so, for local
    # processes, is every trace, as a serial run does: a bad file stops the sweep now.
    here = {}
    for i, path in enumerate(paths):
        if path is not None and (plan.dask is None or _only_here(path)):
            item = trace_input(plan, path)
            if _only_here(path):
                here[i] = item

    backend = _Dask(plan.dask) if plan.dask is not None else _Processes(plan.jobs)
    # Runs side by side share the CPUs: each gets its share of replay threads, unless --threads says.
    threads = plan.threads
    if threads is None and plan.dask is None:
        threads = max(1, (os.cpu_count() or 1) // plan.jobs)

    def count(i: int) -> Any:
        if i in here:
            return _Here(count_distinct_keys, here[i])
        return backend.submit(count_task, plan, paths[i])

    def replay(i: int, run_config: dict[str, Any]) -> Any:
        if i in here:
            return _Here(
                functools.partial(
                    replay_one, plan, here[i], run_config, compare=compare, optimum=optimum, threads=plan.threads
                )
            )
        return backend.submit(replay_task, plan, paths[i], workload_capacity, run_config, optimum, threads)

    finished = False
    bar = None
    try:
        # The built-in workload and the largest traces (by their files' size) go first, so that the
        # last runs to end are short ones rather than one long run with the other workers idle; the
        # reports keep the serial order.
        first = sorted(range(len(paths)), key=lambda i: -_file_size(paths[i]) if paths[i] is not None else -math.inf)
        counts = {i: count(i) for i in first if paths[i] is not None and plan.capacities is None}
        by_trace = {}
        for i in first:
            path = paths[i]
            if plan.capacities == ():
                configs = [config]
            else:
                distinct = counts[i].result if i in counts else None
                configs = [load_config(plan, c) for c in capacities_of(plan, config, path is None, distinct)]
            # The larger capacities first: they replay longer (more ghosts, larger tables).
            order = sorted(range(len(configs)), key=lambda k: -int(configs[k]["cache"]["capacity"]))
            futures = {k: replay(i, configs[k]) for k in order}
            by_trace[i] = [futures[k] for k in range(len(configs))]
        runs = [future for i in range(len(paths)) for future in by_trace[i]]
        lock = threading.Lock()

        def done(_future: Any = None) -> None:  # called by the pool's or dask's threads
            with lock:
                bar.update(1)

        if progress:
            from tqdm import tqdm

            label = f"{len(runs)} runs on {backend.where()}"
            bar = tqdm(total=len(runs), desc=label, unit="run", file=sys.stderr, dynamic_ncols=True, leave=False)
            for future in runs:
                future.add_done_callback(done)
        reports = []
        for future in runs:
            reports.append(future.result())
            if isinstance(future, _Here) and bar is not None:
                done()
        finished = True
        return reports
    finally:
        if bar is not None:
            bar.close()
        backend.close(finished)
