"""Recording a program's own accesses as a trace that the replay tool reads.

``cached(..., record=PATH)`` and ``AdaptiveCache(..., record=PATH)`` append
one line per access to ``PATH``, a CSV trace with the header ``key,cost``:

``key``
    A 64-bit digest of the key (BLAKE2b of a canonical encoding of it), the
    same in every process and on every run; keys that are equal (``1``,
    ``1.0`` and ``True``; a tuple and a named tuple of the same items) get
    the same digest.  The key itself is not written, and values never are.
``cost``
    What a miss of that access costs, where it is known: for a memoized
    function, the seconds its computation took (on a hit, the key's mean
    computing time, as the memoizer keeps it); for a mapping, the entry's
    ``cost x size``.  Empty where it is not known; the replay's ``--cost``
    then gives one.

``python -m adaptive_tessarin_cache replay PATH`` replays the file as it is.

Keys that can be digested are built of ``None``, ``bool``, ``int``,
``float``, ``complex``, ``str``, ``bytes``, tuples and frozensets of them,
enum members, classes (what ``typed=True`` adds to a key) and dataclass
instances compared by their fields.  Any other object in a key has no
encoding that is the same in every process (its ``hash()`` and ``repr()``
may hold its address, or a salted hash): its accesses are left out, with one
:class:`RecordWarning` per type.

Each line is written with one ``write`` on a file opened to append, so lines
of threads, forked children and other processes never mix, and nothing waits
in a buffer: a process that ends without running its exit handlers (a
multiprocessing worker) loses nothing.  A file that exists must be a
recording (its first line the header); one that does not is created with
it.  A path that cannot be opened for appending raises ``OSError`` where the
recording is asked for; a write that fails later (a full disk) stops the
recording with one :class:`RecordWarning`, and the cached calls go on.
"""

from __future__ import annotations

import dataclasses
import enum
import fcntl
import hashlib
import os
import threading
import warnings
import weakref
from collections.abc import Hashable
from typing import Any

__all__ = ["HEADER", "RecordWarning", "Recorder", "digest"]

HEADER = b"key,cost\n"
"""The first line of every recording: the columns the replay tool reads."""

PENDING_MISSES = 4096
"""The mapping's lookups that missed and wait for the store that gives their cost; past this many, the
oldest is written without a cost."""


class RecordWarning(RuntimeWarning):
    """An access that could not be recorded: a key without a stable digest, or a write that failed."""


class Unrecordable(TypeError):
    """A key holding an object that has no encoding stable across processes."""

    def __init__(self, culprit: object) -> None:
        super().__init__(type(culprit))
        self.culprit_type = type(culprit)


def _path_of(kind: type) -> bytes:
    return f"{kind.__module__}.{kind.__qualname__};".encode()


def _encode(key: object, out: list[bytes]) -> None:
    """Appends the canonical encoding of ``key`` to ``out``; equal keys encode alike."""
    kind = type(key)
    if kind is str or isinstance(key, str):  # a str subclass (StrEnum) equals its text
        data = str.encode(key, "utf-8", "surrogatepass")  # type: ignore[arg-type]
        out.append(b"s%d:" % len(data))
        out.append(data)
    elif isinstance(key, int):  # bool and IntEnum equal their int
        out.append(b"i%d;" % int(key))
    elif isinstance(key, float):
        value = float(key)
        if value.is_integer():  # 2.0 == 2
            out.append(b"i%d;" % int(value))
        else:
            out.append(b"f" + value.hex().encode() + b";")
    elif isinstance(key, tuple):  # HashedKey and named tuples equal the plain tuple of their items
        out.append(b"(")
        for item in key:
            _encode(item, out)
        out.append(b")")
    elif key is None:
        out.append(b"N")
    elif isinstance(key, bytes):
        out.append(b"b%d:" % len(key))
        out.append(bytes(key))
    elif isinstance(key, complex):
        if key.imag == 0:
            _encode(key.real, out)
        else:
            out.append(b"c" + key.real.hex().encode() + b"," + key.imag.hex().encode() + b";")
    elif isinstance(key, frozenset):
        items = []
        for item in key:
            part: list[bytes] = []
            _encode(item, part)
            items.append(b"".join(part))
        out.append(b"{")
        out.extend(sorted(items))
        out.append(b"}")
    elif isinstance(key, enum.Enum):  # compared by identity: its class and name say which member
        out.append(b"e" + _path_of(kind) + key.name.encode("utf-8", "surrogatepass") + b";")
    elif isinstance(key, type):
        out.append(b"t" + _path_of(key))
    elif hasattr(kind, "_recorded_as"):  # the package's own markers (a shared cache's function scope)
        out.append(b"r")
        _encode(key._recorded_as(), out)  # type: ignore[attr-defined]
    elif dataclasses.is_dataclass(key) and kind.__dataclass_params__.eq:  # type: ignore[attr-defined]
        out.append(b"d" + _path_of(kind) + b"(")
        for field in dataclasses.fields(key):
            if field.compare:
                _encode(getattr(key, field.name), out)
        out.append(b")")
    else:
        raise Unrecordable(key)


def digest(key: object) -> int:
    """The 64-bit digest of ``key`` that recordings hold: the same in every process for equal keys.

    Raises ``TypeError`` for a key holding an object that has no stable encoding (see the module)."""
    parts: list[bytes] = []
    try:
        _encode(key, parts)
    except RecursionError:
        raise TypeError("the key is nested too deeply to be recorded") from None
    return int.from_bytes(hashlib.blake2b(b"".join(parts), digest_size=8).digest(), "little")


class _Sink:
    """The open recording: its file, and the lookups that missed and wait for their store (digests,
    oldest first).  Everything is written under ``lock``, so that closing never meets a write; the
    finalizer of the recorder holds this, not the recorder."""

    __slots__ = ("path", "fd", "lock", "pending", "open", "__weakref__")

    def __init__(self, path: str, fd: int) -> None:
        self.path = path
        self.fd = fd
        self.lock = threading.Lock()
        self.pending: dict[int, None] = {}
        self.open = True

    def write(self, data: bytes) -> OSError | None:
        """Appends ``data`` (whole lines); the error that stopped the recording, when this write did."""
        with self.lock:
            if not self.open:
                return None
            try:
                _write_all(self.fd, data)
            except OSError as error:
                self.open = False  # the file stays open until the end, so that no other file takes its number
                return error
        return None

    def finish(self) -> None:
        """Writes the lookups still waiting for their store, without a cost, and closes the file."""
        with self.lock:
            try:
                if self.open and self.pending:
                    _write_all(self.fd, b"".join(b"%d,\n" % number for number in self.pending))
            except OSError:
                pass
            self.pending.clear()
            self.open = False
            try:
                os.close(self.fd)
            except OSError:
                pass


# Every open recording, so that a child of os.fork starts with fresh locks and without the
# parent's waiting lookups (the parent writes those); the file stays shared, in append mode.
_SINKS: weakref.WeakSet[_Sink] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for sink in list(_SINKS):
        sink.lock = threading.Lock()
        sink.pending.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _open(path: str) -> int:
    """The file descriptor of ``path`` opened to append, which starts with the header (written now when
    the file is new)."""
    fd = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        # One header, however many processes open a new file at once: each looks at it under the lock.
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            if os.fstat(fd).st_size == 0:
                _write_all(fd, HEADER)
            elif os.pread(fd, len(HEADER), 0) != HEADER:
                raise ValueError(
                    f"{path}: not a recording (its first line is not {HEADER.decode().strip()!r}); "
                    "record to a new file or to an earlier recording"
                )
        finally:
            fcntl.flock(fd, fcntl.LOCK_UN)
    except BaseException:
        os.close(fd)
        raise
    return fd


class Recorder:
    """Appends accesses to a recording: :meth:`access` for a memoized call, :meth:`lookup` and
    :meth:`store` for a mapping's (a lookup that misses waits for the store of its key, which gives
    its cost, and the two make one line).

    Opening the path raises ``OSError`` when it cannot be appended to, and ``ValueError`` when it
    holds something other than a recording.  The file is closed, the lookups still waiting written
    without a cost, when the recorder is collected, when the interpreter exits, or by :meth:`close`.
    """

    __slots__ = ("path", "_sink", "_warned", "_finalizer", "__weakref__")

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = os.fspath(path)
        self._sink = _Sink(self.path, _open(self.path))
        self._warned: set[object] = set()
        self._finalizer = weakref.finalize(self, self._sink.finish)
        _SINKS.add(self._sink)

    def __repr__(self) -> str:
        return f"<Recorder {self.path!r} ({'recording' if self.recording else 'stopped'})>"

    def __reduce__(self) -> Any:
        raise TypeError("a recorder is an open file of this process and does not pickle")

    @property
    def recording(self) -> bool:
        """Whether lines are still written (a failed write, or :meth:`close`, stops the recording)."""
        return self._sink.open

    def close(self) -> None:
        """Writes the lookups still waiting for their store, without a cost, and closes the file."""
        self._finalizer()

    # -- what the memoizer and the mapping tell ------------------------------------

    def access(self, key: Hashable, cost: float | None) -> None:
        """One access of ``key``, whose miss costs ``cost`` (``None``: not known)."""
        if not self._sink.open:
            return
        number = self._digest(key)
        if number is not None:
            self._write(_line(number, cost))

    def lookup(self, key: Hashable, weight: float | None) -> None:
        """A mapping's lookup: a hit, with the entry's ``cost x size``, or a miss (``None``), which
        waits for the store of its key."""
        sink = self._sink
        if not sink.open:
            return
        number = self._digest(key)
        if number is None:
            return
        lines = []
        with sink.lock:
            if number in sink.pending:  # an earlier miss that nothing stored: it goes without a cost
                del sink.pending[number]
                lines.append(b"%d,\n" % number)
            if weight is None:
                sink.pending[number] = None
                if len(sink.pending) > PENDING_MISSES:
                    oldest = next(iter(sink.pending))
                    del sink.pending[oldest]
                    lines.append(b"%d,\n" % oldest)
        if weight is not None:
            lines.append(_line(number, weight))
        if lines:
            self._write(b"".join(lines))

    def store(self, key: Hashable, weight: float) -> None:
        """A mapping's store of ``key`` with ``cost x size`` ``weight``: the cost of the lookup that
        missed it, or an access of its own when none is waiting."""
        sink = self._sink
        if not sink.open:
            return
        number = self._digest(key)
        if number is None:
            return
        with sink.lock:
            sink.pending.pop(number, None)
        self._write(_line(number, weight))

    # -- writing ------------------------------------------------------------------

    def _digest(self, key: Hashable) -> int | None:
        try:
            return digest(key)
        except Exception as error:  # noqa: BLE001 - a key left out never breaks the call
            kind: object = error.culprit_type if isinstance(error, Unrecordable) else type(key)
            why = "no encoding that is the same in every process" if isinstance(error, Unrecordable) else error
            self._warn_once(
                kind,
                f"keys holding {getattr(kind, '__qualname__', kind)} objects cannot be recorded ({why}); "
                f"their accesses are left out of {self.path}",
            )
            return None

    def _write(self, data: bytes) -> None:
        error = self._sink.write(data)
        if error is not None:
            self._warn_once(
                "write", f"recording to {self.path} stopped: {error.strerror or error}; the cached calls go on"
            )

    def _warn_once(self, what: object, message: str) -> None:
        if what in self._warned:
            return
        self._warned.add(what)
        warnings.warn(message, RecordWarning, stacklevel=4)


def _line(number: int, cost: float | None) -> bytes:
    return b"%d,%s\n" % (number, b"" if cost is None else repr(float(cost)).encode())


def _write_all(fd: int, data: bytes) -> None:
    """``data`` with one write (the whole of it, in append mode: other writers' lines never split it)."""
    written = os.write(fd, data)
    while written < len(data):  # a short write: only on a nearly full disk
        data = data[written:]
        written = os.write(fd, data)
