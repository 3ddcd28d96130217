"""Request traces: reading and writing the common formats.

A trace is a sequence of requests, each a 64-bit key with an optional object
size and an optional cost.  Three formats are read, each plain, gzip- or
zstd-compressed (recognised by the file's first bytes, not its name):

``csv``
    A header line naming the columns (or the column names given to
    :func:`open_trace`, for a trace without one); ``key`` is required,
    ``size`` and ``cost`` are optional and other columns are ignored.  An
    empty ``size`` or ``cost`` field means the request has none.
``text``
    One key per line.
``oracle``
    The binary "oracleGeneral" format: little-endian records of a uint32
    timestamp, a uint64 object id, a uint32 object size and an int64 next
    access time (24 bytes each).

A key written as a decimal integer in 0 .. 2^64 - 1 is used as it is; any other
key (a longer number included) is mapped like that text as a key of the package
(``adaptive_tessarin_cache.keys``), so the same text always gives the same key.
Bad input raises :class:`TraceError`, whose message names the file and the
line or record: a line longer than :data:`MAX_LINE_BYTES`, or a request whose
miss weight (size x cost) is more than a double holds, included.

:func:`open_trace` reads a trace (``-``: standard input) chunk by chunk, in
bounded blocks whatever its format and compression, so that a replay holds one
chunk of requests at a time however long the trace is; :func:`read_trace`
reads a whole trace into memory.
"""

from __future__ import annotations

import codecs
import contextlib
import csv
import gzip
import io
import os
import stat
import sys
import tempfile
import zlib
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any, BinaryIO

import numpy as np

from .. import _native
from ..keys import engine_key

__all__ = [
    "FORMATS",
    "ORACLE_RECORD",
    "Trace",
    "TraceError",
    "TraceSource",
    "detect_format",
    "key_of",
    "open_trace",
    "read_trace",
    "uncompressed_length",
    "write_trace",
]

FORMATS = ("csv", "text", "oracle")

ORACLE_RECORD = np.dtype([("timestamp", "<u4"), ("id", "<u8"), ("size", "<u4"), ("next", "<i8")])
"""One record of the oracleGeneral format (24 bytes, little-endian, packed)."""

_GZIP_MAGIC = b"\x1f\x8b"
_ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
_U64_MAX = 2**64 - 1


class TraceError(Exception):
    """A trace that cannot be read; the message names the file and where it went wrong."""


@dataclass
class Trace:
    """Requests in order: ``keys`` (uint64), ``sizes`` (uint64; 1 where the
    trace has none) and ``costs`` (float64; NaN where the trace has none)."""

    name: str
    keys: np.ndarray
    sizes: np.ndarray = field(default=None)  # type: ignore[assignment]
    costs: np.ndarray = field(default=None)  # type: ignore[assignment]

    def __post_init__(self) -> None:
        self.keys = np.ascontiguousarray(self.keys, dtype=np.uint64)
        n = len(self.keys)
        self.sizes = np.ones(n, np.uint64) if self.sizes is None else np.ascontiguousarray(self.sizes, np.uint64)
        self.costs = np.full(n, np.nan) if self.costs is None else np.ascontiguousarray(self.costs, np.float64)
        if not (len(self.sizes) == len(self.costs) == n):
            raise ValueError("keys, sizes and costs must have the same length")

    def __len__(self) -> int:
        return len(self.keys)

    @property
    def has_costs(self) -> bool:
        """Whether any request carries its own cost."""
        return bool(len(self.costs)) and not bool(np.isnan(self.costs).all())


def key_of(text: str) -> int:
    """The 64-bit key of a key field: the integer itself, or a hash of the text."""
    if text.isdigit() and text.isascii():
        digits = text.lstrip("0")
        if len(digits) <= 20:  # longer is above 2^64 - 1 (and may be more than int() reads)
            value = int(digits or "0")
            if value <= _U64_MAX:
                return value
    return engine_key(text)


def _shown(text: str, quoted: bool = True) -> str:
    """A field as an error message shows it: whole when short, else its start and length."""
    if len(text) > 40:
        return f"{text[:24]!r}... ({len(text):,} characters)"
    return repr(text) if quoted else text


# --------------------------------------------------------------------- bytes

MAX_LINE_BYTES = 1 << 20
"""The longest line a text or CSV trace may have; a longer one is an error (no
trace needs it, and a file without line ends would otherwise be gathered whole)."""

BLOCK_BYTES = 1 << 21
"""Decompressed bytes read at a time (whole lines or records of them make a chunk)."""

CHUNK = 1 << 18
"""Most requests in a chunk that the Python readers make (the native ones take a block at a time)."""

_BOM = b"\xef\xbb\xbf"
_STDIN_NAME = "<stdin>"


def _consumed(raw: Any) -> float:
    """The share of a trace file read so far (through its decompressor, which reads ahead a little);
    0.0 for standard input, a pipe or anything else whose size is not known."""
    try:
        size = os.fstat(raw.fileno()).st_size
        return min(1.0, raw.tell() / size) if size > 0 else 0.0
    except (AttributeError, OSError, ValueError):
        return 0.0


def _open_trace_file(path: str) -> BinaryIO:
    """The file opened for reading bytes; a missing or unreadable file is a TraceError."""
    try:
        return open(path, "rb")  # noqa: SIM115 (the caller closes it)
    except FileNotFoundError:
        raise TraceError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise TraceError(f"{path}: is a directory, not a trace file") from None
    except OSError as exc:
        raise TraceError(f"{path}: cannot read: {exc.strerror or exc}") from None


class _Spool:
    """A stream that can be read only once (standard input, a pipe), copied to
    a temporary file as it is read, so that every pass over the trace sees all
    of it.  The copy holds the bytes as they came (still compressed, if they
    were); a pass that stops early leaves the rest unread for the next."""

    def __init__(self, name: str, stream: BinaryIO) -> None:
        self.name = name
        self.stream = stream
        self.copy: BinaryIO | None = None
        self.kept = 0  # bytes in the copy
        self.taken = 0  # bytes read from the stream
        self.lost: str | None = None  # why the copy stopped, if it did

    def read_at(self, at: int, size: int) -> bytes:
        if at < self.kept:
            assert self.copy is not None
            self.copy.seek(at)
            return self.copy.read(min(size, self.kept - at))
        if at != self.taken:
            raise TraceError(f"{self.name}: cannot be read again: no room to keep a copy ({self.lost})")
        try:
            data = self.stream.read(size)
        except OSError as exc:
            raise TraceError(f"{self.name}: cannot read: {exc.strerror or exc}") from None
        self.taken += len(data)
        if data and self.lost is None:
            try:
                if self.copy is None:
                    self.copy = tempfile.TemporaryFile()  # noqa: SIM115 (kept for later passes)
                self.copy.seek(self.kept)
                self.copy.write(data)
                self.copy.flush()
                self.kept += len(data)
            except OSError as exc:
                self.lost = exc.strerror or str(exc)
        return data


class _SpoolReader:
    """One pass over a :class:`_Spool`, from its first byte."""

    def __init__(self, spool: _Spool) -> None:
        self.spool = spool
        self.at = 0

    def read(self, size: int = -1) -> bytes:
        data = self.spool.read_at(self.at, size if size is not None and size >= 0 else BLOCK_BYTES)
        self.at += len(data)
        return data

    def close(self) -> None:
        pass


_stdin: tuple[object, _Spool] | None = None


def _stdin_spool() -> _Spool:
    """The one spool of standard input (every trace named ``-`` shares it)."""
    global _stdin
    stream = sys.stdin.buffer
    if _stdin is None or _stdin[0] is not stream:
        _stdin = (stream, _Spool(_STDIN_NAME, stream))
    return _stdin[1]


class _Prefixed:
    """A binary stream whose first bytes were read already to look at them."""

    def __init__(self, head: bytes, file, watch=None) -> None:
        self.head = head
        self.file = file
        self.watch = watch  # called with every piece handed out

    def read(self, size: int = -1) -> bytes:
        if self.head:
            data = self.head if size < 0 else self.head[:size]
            self.head = self.head[len(data) :]
        else:
            data = self.file.read(size)
        if self.watch is not None:
            self.watch(data)
        return data


def _read_upto(path: str, file, size: int) -> bytes:
    """Up to ``size`` bytes, fewer only at the end (a pipe may give less at a time)."""
    parts = []
    left = size
    try:
        while left > 0:
            part = file.read(left)
            if not part:
                break
            parts.append(part)
            left -= len(part)
    except IsADirectoryError:
        raise TraceError(f"{path}: is a directory, not a trace file") from None
    except OSError as exc:
        raise TraceError(f"{path}: cannot read: {exc.strerror or exc}") from None
    return b"".join(parts)


class _ZstdFrames:
    """Follows the frame and block headers of a zstd stream as its bytes go by,
    to tell at the end whether the last frame was complete: the decompressor's
    streaming reader, which keeps its output to the size asked for, does not."""

    def __init__(self) -> None:
        self.state = "magic"  # what the next header is: magic, descriptor, skippable, block; or unknown
        self.want = 4  # bytes of that header
        self.head = b""  # of which gathered so far
        self.skip = 0  # bytes to pass before it (block contents, skippable frames, checksums)
        self.checksum = False

    def feed(self, data: bytes) -> None:
        at, end = 0, len(data)
        while at < end and self.state != "unknown":
            if self.skip:
                step = min(self.skip, end - at)
                self.skip -= step
                at += step
                continue
            take = min(self.want - len(self.head), end - at)
            self.head += data[at : at + take]
            at += take
            if len(self.head) == self.want:
                self._header(self.head)
                self.head = b""

    def _header(self, head: bytes) -> None:
        value = int.from_bytes(head, "little")
        if self.state == "magic":
            if value == 0xFD2FB528:
                self.state, self.want = "descriptor", 1
            elif value & 0xFFFFFFF0 == 0x184D2A50:
                self.state, self.want = "skippable", 4
            else:  # not zstd: the decompressor says so
                self.state = "unknown"
        elif self.state == "descriptor":
            single = value >> 5 & 1
            self.checksum = bool(value >> 2 & 1)
            window = 0 if single else 1
            dictionary = (0, 1, 2, 4)[value & 3]
            content_size = (single, 2, 4, 8)[value >> 6]
            self.skip = window + dictionary + content_size
            self.state, self.want = "block", 3
        elif self.state == "skippable":
            self.skip = value
            self.state, self.want = "magic", 4
        else:  # a block header: last flag, type (raw, RLE, compressed), size
            kind = value >> 1 & 3
            self.skip = 1 if kind == 1 else value >> 3
            if value & 1:
                self.skip += 4 if self.checksum else 0
                self.state, self.want = "magic", 4

    @property
    def complete(self) -> bool:
        return self.state in ("magic", "unknown") and not self.skip and not self.head


def _decompressed(path: str, file, size: int) -> Iterator[bytes]:
    """The stream's bytes in blocks of at most ``size`` (or the 4 bytes it looks
    at first), decompressed when those say gzip or zstd; however well the data
    compresses, no block is larger."""
    head = _read_upto(path, file, 4)
    if head.startswith(_GZIP_MAGIC):
        stream = gzip.GzipFile(fileobj=_Prefixed(head, file), mode="rb")  # type: ignore[arg-type]
        while True:
            try:
                block = stream.read(size)
            except (OSError, EOFError, zlib.error) as exc:
                raise TraceError(f"{path}: damaged or truncated gzip data ({exc})") from None
            if not block:
                return
            yield block
    elif head.startswith(_ZSTD_MAGIC):
        import zstandard

        frames = _ZstdFrames()
        reader = zstandard.ZstdDecompressor().stream_reader(
            _Prefixed(head, file, frames.feed), read_size=1 << 16, read_across_frames=True, closefd=False
        )
        while True:
            try:
                block = reader.read(size)
            except zstandard.ZstdError as exc:
                raise TraceError(f"{path}: damaged or truncated zstd data ({exc})") from None
            if not block:
                break
            yield block
        if not frames.complete:
            raise TraceError(f"{path}: damaged or truncated zstd data (the last frame is incomplete)")
    else:
        block = head + _read_upto(path, file, max(0, size - len(head)))
        while block:
            yield block
            block = _read_upto(path, file, size)


def _strip_compression_suffix(name: str) -> str:
    for suffix in (".gz", ".zst", ".zstd"):
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return name


def detect_format(path: str, data: bytes | None = None) -> str:
    """The format of a trace: from its name (``.csv``, ``.txt``, ``oracleGeneral``,
    ``.bin``, before any ``.gz``/``.zst``), else from its first decompressed
    bytes (``data``, read from the file when not given)."""
    name = _strip_compression_suffix(os.path.basename(path).lower())
    if name.endswith(".csv"):
        return "csv"
    if name.endswith((".txt", ".text")):
        return "text"
    if "oraclegeneral" in name or name.endswith(".bin"):
        return "oracle"
    if data is None:
        data = TraceSource(path, "text")._head()
    head = data[:4096]
    if b"\x00" in head:
        return "oracle"
    try:
        # The prefix may end inside a character: only bytes that can never be UTF-8 say binary.
        text = codecs.getincrementaldecoder("utf-8")().decode(head, final=False)
    except UnicodeDecodeError:
        return "oracle"
    first = text.split("\n", 1)[0].lstrip("\ufeff")
    return "csv" if "key" in [f.strip().lower() for f in first.split(",")] else "text"


# ------------------------------------------------------------------- readers


class _Lines:
    """Whole lines of the decompressed blocks, many at a time (the last may
    lack its line end), each batch with the number of its first line.  A line
    longer than :data:`MAX_LINE_BYTES` is an error, raised once the lines
    before it have been handed out."""

    def __init__(self, path: str, fmt: str, blocks: Iterator[bytes]) -> None:
        self.path = path
        self.fmt = fmt
        self.blocks = blocks
        self.carry = b""
        self.newlines = 0  # line ends handed out
        self.first_line = 1  # number of the first line of the last batch
        self.started = False

    def _check(self) -> None:
        if len(self.carry) > MAX_LINE_BYTES:
            raise TraceError(
                f"{self.path}, line {self.newlines + 1}: longer than {MAX_LINE_BYTES:,} bytes without a line end; "
                f"is this a {self.fmt} trace? (--format says which format to read)"
            )

    def next(self) -> bytes | None:
        """The next lines, or None at the end."""
        self._check()
        for block in self.blocks:
            if not self.started:
                self.started = True
                # A byte order mark is no part of the first line (the first block
                # holds at least the 4 bytes that were looked at for compression).
                if block.startswith(_BOM):
                    block = block[len(_BOM) :]
            data = self.carry + block if self.carry else block
            end = data.rfind(b"\n") + 1
            if end == 0:
                self.carry = data
                self._check()
                continue
            self.carry = data[end:]
            return self._hand(data[:end])
        if self.carry:
            body, self.carry = self.carry, b""
            return self._hand(body)
        return None

    def _hand(self, body: bytes) -> bytes:
        self.first_line = self.newlines + 1
        self.newlines += body.count(b"\n")
        return body


def _decode(path: str, body: bytes, first_line: int) -> str:
    try:
        return body.decode("utf-8")
    except UnicodeDecodeError as exc:
        line = first_line + body.count(b"\n", 0, exc.start)
        raise TraceError(f"{path}, line {line}: not UTF-8 text") from None


class _Feed:
    """Lines for the Python CSV reader: those of a batch loaded after the
    native reader refused it, then, while a quoted field goes on, those of
    the batches after it.  ``line`` is the number of the last line handed out."""

    def __init__(self, path: str, lines: _Lines) -> None:
        self.path = path
        self.lines = lines
        self.text = ""
        self.used = 0
        self.reader: Iterator[str] = iter(())
        self.newlines = 0  # line ends before the next line
        self.line = 0

    def load(self, body: bytes, first_line: int) -> None:
        self.text = _decode(self.path, body, first_line)
        self.used = 0
        self.reader = iter(io.StringIO(self.text, newline=""))
        self.newlines = first_line - 1

    @property
    def pending(self) -> bool:
        """Whether lines of the loaded batches are left."""
        return self.used < len(self.text)

    def rest(self) -> tuple[bytes, int]:
        """The lines left, taken back as bytes, and the number of the first."""
        rest = self.text[self.used :].encode()
        self.text, self.used = "", 0
        return rest, self.newlines + 1

    def __iter__(self) -> _Feed:
        return self

    def __next__(self) -> str:
        while not self.pending:
            body = self.lines.next()
            if body is None:
                raise StopIteration
            self.load(body, self.lines.first_line)
        line = next(self.reader)
        self.used += len(line)
        self.line = self.newlines + 1
        self.newlines += line.endswith("\n")
        return line


class _Budget:
    """The requests a reader may still give (None: all), so that the Python
    readers stop where a limit does rather than at the end of a batch."""

    def __init__(self, left: int | None) -> None:
        self.left = left

    def step(self) -> int:
        return CHUNK if self.left is None else max(1, min(CHUNK, self.left))


class _Weights:
    """Refuses a request whose miss weight (size x cost) is not a finite
    double and, when ``total`` is set, a trace whose weights add up to more
    than a double holds (a replay's miss cost, the sum of some of them, could
    then overflow)."""

    def __init__(self, path: str, total: bool) -> None:
        self.path = path
        self.check_total = total
        self.total = 0.0

    def check(self, sizes: np.ndarray | None, costs: np.ndarray | None, line_of) -> None:
        if costs is None or not len(costs):
            return
        with np.errstate(over="ignore", invalid="ignore"):
            weights = costs if sizes is None else sizes.astype(np.float64) * costs
            weights = np.where(np.isnan(costs), 0.0, weights)
            finite = np.isfinite(weights)
            if not finite.all():
                at = int(np.argmin(finite))
                size = 1 if sizes is None else int(sizes[at])
                raise TraceError(
                    f"{self.path}, line {line_of(at)}: size {size} x cost {float(costs[at])!r} "
                    "is more than a double holds"
                )
            if not self.check_total:
                return
            totals = self.total + np.cumsum(weights)
        if not np.isfinite(totals[-1]):
            at = int(np.argmin(np.isfinite(totals)))
            raise TraceError(
                f"{self.path}, line {line_of(at)}: the miss weights (size x cost) of the requests up to here "
                "add up to more than a double holds, so miss costs would overflow"
            )
        self.total = float(totals[-1])


def _keys_of(fields: list[str]) -> np.ndarray:
    """Keys of many key fields; integers fast, anything else hashed."""
    if all(len(f) <= 20 and f.isdigit() and f.isascii() for f in fields):
        try:
            return np.array([int(f) for f in fields], dtype=np.uint64)
        except OverflowError:
            pass
    return np.fromiter((key_of(f) for f in fields), dtype=np.uint64, count=len(fields))


def _stream_text(path: str, lines: _Lines, budget: _Budget, columns, finite_total) -> Iterator[Trace]:
    while (body := lines.next()) is not None:
        keys = _native.read_key_lines(body)  # plain decimal keys, read natively; None for anything else
        if keys is not None:
            yield Trace(path, keys)
            continue
        first = lines.first_line
        fields: list[str] = []
        for number, line in enumerate(io.StringIO(_decode(path, body, first), newline="\n"), first):
            key = line.strip()
            if not key:
                raise TraceError(f"{path}, line {number}: empty line, expected a key")
            if len(key.split()) != 1:
                raise TraceError(f"{path}, line {number}: expected one key per line, got {_shown(key)}")
            fields.append(key)
            if len(fields) >= budget.step():
                yield Trace(path, _keys_of(fields))
                fields = []
        if fields:
            yield Trace(path, _keys_of(fields))


def _csv_layout(path: str, names: list[str], where: str) -> tuple[int, int, int, int]:
    """(width, key, size, cost) column indices (-1: no such column) of the
    column names; ``where`` says where they come from, for the errors."""
    columns = [c.strip().lower() for c in names]
    if "key" not in columns:
        raise TraceError(f"{path}, {where} {','.join(names)!r} has no 'key' column")
    for name in ("key", "size", "cost"):
        if columns.count(name) > 1:
            raise TraceError(f"{path}, {where} names the column {name!r} twice")
    return (
        len(columns),
        columns.index("key"),
        columns.index("size") if "size" in columns else -1,
        columns.index("cost") if "cost" in columns else -1,
    )


def _stream_csv(path: str, lines: _Lines, budget: _Budget, columns, finite_total) -> Iterator[Trace]:
    feed = _Feed(path, lines)
    rows = csv.reader(feed)
    if columns is None:
        try:
            header = next(rows)
        except StopIteration:
            raise TraceError(f"{path}, line 1: empty file, expected a header with a 'key' column") from None
        except csv.Error as exc:
            raise TraceError(f"{path}, line {feed.line}: {exc}") from None
        layout = _csv_layout(path, header, f"line {feed.line}: the header")
    else:
        layout = _csv_layout(path, list(columns), "the columns")
    weights = _Weights(path, finite_total)
    body: bytes | None = None
    first = 1
    if feed.pending:
        body, first = feed.rest()
    while True:
        if body is None:
            body = lines.next()
            if body is None:
                return
            first = lines.first_line
        parsed = _native.read_csv_rows(body, 0, *layout)  # plain rows, read natively; None for anything else
        if parsed is not None:
            keys, sizes, costs = parsed
            weights.check(sizes, costs, lambda at, first=first: first + at)
            yield Trace(path, keys, sizes=sizes, costs=costs)
        else:
            feed.load(body, first)
            yield from _python_csv_rows(path, feed, rows, layout, budget, weights)
        body = None


def _python_csv_rows(path, feed: _Feed, rows, layout, budget: _Budget, weights: _Weights) -> Iterator[Trace]:
    """The rows of the loaded lines (and of the lines a quoted field runs on into)."""
    width, key_at, size_at, cost_at = layout
    keys: list[str] = []
    sizes: list[int] = []
    costs: list[float] = []
    numbers: list[int] = []

    def chunk() -> Trace:
        trace = Trace(
            path,
            _keys_of(keys),
            sizes=np.array(sizes, dtype=np.uint64) if size_at >= 0 else None,
            costs=np.array(costs, dtype=np.float64) if cost_at >= 0 else None,
        )
        weights.check(trace.sizes, trace.costs if cost_at >= 0 else None, numbers.__getitem__)
        for column in (keys, sizes, costs, numbers):
            column.clear()
        return trace

    while feed.pending:
        try:
            row = next(rows)
        except csv.Error as exc:
            raise TraceError(f"{path}, line {feed.line}: {exc}") from None
        line = feed.line
        if len(row) != width:
            if not row:
                raise TraceError(f"{path}, line {line}: empty line, expected {width} fields")
            raise TraceError(f"{path}, line {line}: expected {width} fields, got {len(row)}")
        key = row[key_at].strip()
        if not key:
            raise TraceError(f"{path}, line {line}: empty key")
        keys.append(key)
        numbers.append(line)
        if size_at >= 0:
            sizes.append(_size_field(path, line, row[size_at].strip()))
        if cost_at >= 0:
            costs.append(_cost_field(path, line, row[cost_at].strip()))
        if len(keys) >= budget.step():
            yield chunk()
    if keys:
        yield chunk()


def _size_field(path: str, line: int, text: str) -> int:
    if text == "":
        return 1
    try:
        value = int(text)
    except ValueError:
        digits = text.lstrip("+-").replace("_", "")
        if digits.isascii() and digits.isdigit():  # a whole number with more digits than int() reads
            raise TraceError(f"{path}, line {line}: size {_shown(text)} is out of range (0 .. 2^64-1)") from None
        raise TraceError(f"{path}, line {line}: size {_shown(text)} is not a whole number") from None
    if not 0 <= value <= _U64_MAX:
        raise TraceError(f"{path}, line {line}: size {_shown(text, quoted=False)} is out of range (0 .. 2^64-1)")
    return value


def _cost_field(path: str, line: int, text: str) -> float:
    if text == "":
        return float("nan")
    try:
        value = float(text)
    except ValueError:
        raise TraceError(f"{path}, line {line}: cost {_shown(text)} is not a number") from None
    if not (value >= 0.0 and value != float("inf")):
        raise TraceError(
            f"{path}, line {line}: cost {_shown(text, quoted=False)} must be a finite number of at least 0"
        )
    return value


def _stream_oracle(path: str, blocks: Iterator[bytes], budget: _Budget, columns, finite_total) -> Iterator[Trace]:
    size = ORACLE_RECORD.itemsize
    carry = b""
    records_before = 0
    for block in blocks:
        data = carry + block if carry else block
        whole = len(data) // size
        carry = data[whole * size :]
        if whole:
            records = np.frombuffer(data, dtype=ORACLE_RECORD, count=whole)
            records_before += whole
            yield Trace(path, records["id"].astype(np.uint64), sizes=records["size"].astype(np.uint64))
    if carry:
        raise TraceError(
            f"{path}, record {records_before + 1}: truncated ({len(carry)} of {size} bytes); "
            "the file ends inside a record"
        )


_STREAMS = {"csv": _stream_csv, "text": _stream_text, "oracle": _stream_oracle}


@dataclass
class TraceSource:
    """A trace to be read chunk by chunk, as often as needed.

    Every trace is read a block of :data:`BLOCK_BYTES` decompressed bytes at a
    time, so memory does not grow with the trace: plain blocks (ASCII decimal
    keys and sizes, plain costs, no quoting) by the native readers, any other
    block by the exact Python reader (which hashes text keys and names the
    line of an error), with the same requests either way.  ``limit`` stops the
    reading after that many requests; ``columns`` names the columns of a CSV
    trace that has no header line; ``finite_total`` refuses a trace whose
    miss weights (size x cost) add up to more than a double holds.  Standard
    input (``-``) and pipes are copied to a temporary file as they are read,
    so that every pass sees them whole.
    """

    name: str
    format: str
    limit: int | None = None
    columns: tuple[str, ...] | None = None
    finite_total: bool = False
    _spool: _Spool | None = field(default=None, repr=False, compare=False)
    # The share of the stored (maybe compressed) file that the reading in hand has consumed; 0.0 when unknown.
    read_fraction: float = field(default=0.0, init=False, repr=False, compare=False)

    @contextlib.contextmanager
    def _raw(self) -> Iterator:
        """The trace's bytes as they are stored, from the first."""
        spool = self._spool if self._spool is not None else _stdin_spool() if self.name == "-" else None
        if spool is not None:
            yield _SpoolReader(spool)
        else:
            with _open_trace_file(self.name) as file:
                yield file

    def _head(self, size: int = 4096) -> bytes:
        """The first ``size`` decompressed bytes (fewer in a shorter trace)."""
        with self._raw() as raw:
            blocks = _decompressed(self.name, raw, size)
            try:
                return next(blocks, b"")
            finally:
                blocks.close()

    def chunks(self) -> Iterator[Trace]:
        """The requests in order, a chunk at a time; raises :class:`TraceError` for bad input."""
        budget = _Budget(self.limit)
        given = 0
        with self._raw() as raw:
            blocks = _decompressed(self.name, raw, BLOCK_BYTES)
            source = blocks if self.format == "oracle" else _Lines(self.name, self.format, blocks)
            reader = _STREAMS[self.format]
            parts = reader(self.name, source, budget, self.columns, self.finite_total)  # type: ignore[arg-type]
            try:
                for chunk in parts:
                    if budget.left is not None and len(chunk) >= budget.left:
                        left = budget.left
                        chunk = Trace(self.name, chunk.keys[:left], chunk.sizes[:left], chunk.costs[:left])
                        budget.left = 0
                    elif budget.left is not None:
                        budget.left -= len(chunk)
                    if len(chunk):
                        given += len(chunk)
                        self.read_fraction = _consumed(raw)
                        yield chunk
                    if budget.left == 0:
                        return
            finally:
                parts.close()
                blocks.close()
        if given == 0:
            raise TraceError(f"{self.name}: the trace holds no requests")


def open_trace(
    path: str | os.PathLike[str],
    format: str = "auto",
    *,
    limit: int | None = None,
    columns: tuple[str, ...] | list[str] | None = None,
    finite_total: bool = False,
) -> TraceSource:
    """A trace to read chunk by chunk; ``format`` is one of :data:`FORMATS`
    or ``"auto"`` (from the name, else from the first decompressed bytes).
    ``-`` reads standard input.  ``limit`` (a count at least 1) stops the
    reading after that many requests.  ``columns`` names the columns of a CSV
    trace without a header line (``key`` among them, ``size`` and ``cost``
    optional, other names ignored); it implies the CSV format.  A request
    whose size x cost is more than a double holds is always refused;
    ``finite_total`` also refuses a trace whose requests' size x cost add up
    to more than that (which a replay's miss cost may reach).  A file that
    cannot be opened raises :class:`TraceError` here already; a bad format,
    limit or columns raise ValueError."""
    path = os.fspath(path)
    if format != "auto" and format not in _STREAMS:
        raise ValueError(f"unknown trace format {format!r}; expected auto or one of {', '.join(FORMATS)}")
    if limit is not None and (isinstance(limit, bool) or not isinstance(limit, int) or limit < 1):
        raise ValueError(f"limit must be a whole number of at least 1, not {limit!r}")
    if columns is not None:
        columns = tuple(columns)
        if format not in ("auto", "csv"):
            raise ValueError(f"columns name the fields of a CSV trace, not of the {format} format")
        names = [c.strip().lower() for c in columns]
        if "key" not in names:
            raise ValueError(f"the columns {','.join(columns)!r} have no 'key' column")
        for name in ("key", "size", "cost"):
            if names.count(name) > 1:
                raise ValueError(f"the columns {','.join(columns)!r} name {name!r} twice")
    spool = None
    name = path
    if path == "-":
        spool, name = _stdin_spool(), _STDIN_NAME
    else:
        try:
            mode = os.stat(path).st_mode
        except OSError:
            mode = None  # opening it says why
        if mode is not None and not stat.S_ISREG(mode) and not stat.S_ISDIR(mode):  # a pipe, a device
            spool = _Spool(path, _open_trace_file(path))
    source = TraceSource(name, "csv" if columns is not None else format, limit, columns, finite_total, spool)
    head = source._head()  # opens the file: a missing one is reported now
    if format == "auto" and columns is None:
        source.format = detect_format(path, head)
    return source


def read_trace(path: str | os.PathLike[str], format: str = "auto", *, columns: tuple[str, ...] | None = None) -> Trace:
    """Reads a whole trace into memory (:func:`open_trace` reads it chunk by chunk)."""
    chunks = list(open_trace(path, format, columns=columns).chunks())
    return Trace(
        chunks[0].name,
        np.concatenate([c.keys for c in chunks]),
        sizes=np.concatenate([c.sizes for c in chunks]),
        costs=np.concatenate([c.costs for c in chunks]),
    )


def uncompressed_length(path: str, format: str) -> int | None:
    """The requests of an uncompressed trace file of this format, counted cheaply:
    its size for oracleGeneral, its lines for text and CSV (less the header;
    blank lines count, so this can be a little high); None for a compressed
    file, standard input, a pipe or anything that cannot be read.  Counting
    newlines runs at the speed of reading the file, a small part of a replay's time."""
    if not os.path.isfile(path):
        return None
    try:
        with open(path, "rb") as file:
            if file.read(4).startswith((_GZIP_MAGIC, _ZSTD_MAGIC)):
                return None
            if format == "oracle":
                return os.fstat(file.fileno()).st_size // ORACLE_RECORD.itemsize
            file.seek(0)
            lines, last = 0, b"\n"
            while block := file.read(1 << 20):
                lines += block.count(b"\n")
                last = block[-1:]
    except OSError:
        return None
    lines += last != b"\n"  # a last line without its newline
    return max(0, lines - 1) if format == "csv" else lines


# ------------------------------------------------------------------- writers


def _next_access(keys: np.ndarray) -> np.ndarray:
    return _native.next_access(keys)


def _encode(trace: Trace, fmt: str) -> bytes:
    if fmt == "oracle":
        records = np.zeros(len(trace), dtype=ORACLE_RECORD)
        records["timestamp"] = np.arange(len(trace), dtype=np.uint64).astype(np.uint32)
        records["id"] = trace.keys
        if (trace.sizes > np.iinfo(np.uint32).max).any():
            raise ValueError("the oracleGeneral format holds sizes below 2^32 only")
        records["size"] = trace.sizes
        records["next"] = _next_access(trace.keys)
        return records.tobytes()
    if fmt == "text":
        return ("\n".join(map(str, trace.keys.tolist())) + "\n").encode()
    if fmt == "csv":
        out = io.StringIO()
        with_costs = trace.has_costs
        out.write("key,size,cost\n" if with_costs else "key,size\n")
        if with_costs:
            for k, s, c in zip(trace.keys.tolist(), trace.sizes.tolist(), trace.costs.tolist()):
                out.write(f"{k},{s},{'' if c != c else repr(c)}\n")
        else:
            for k, s in zip(trace.keys.tolist(), trace.sizes.tolist()):
                out.write(f"{k},{s}\n")
        return out.getvalue().encode()
    raise ValueError(f"unknown trace format {fmt!r}; expected one of {', '.join(FORMATS)}")


def write_trace(trace: Trace, path: str | os.PathLike[str], format: str = "auto") -> str:
    """Writes a trace; the format follows the name unless given, and a name
    ending in ``.gz`` or ``.zst`` is compressed accordingly.  Returns the format.

    The text format keeps only the keys; oracleGeneral keeps keys and sizes
    (and gets the next access times it carries); CSV keeps everything.
    """
    path = os.fspath(path)
    fmt = format if format != "auto" else _format_for_name(path)
    data = _encode(trace, fmt)
    if path.endswith(".gz"):
        data = gzip.compress(data, mtime=0)
    elif path.endswith((".zst", ".zstd")):
        import zstandard

        data = zstandard.ZstdCompressor(level=3).compress(data)
    with open(path, "wb") as file:
        file.write(data)
    return fmt


def _format_for_name(path: str) -> str:
    name = _strip_compression_suffix(os.path.basename(path).lower())
    if name.endswith(".csv"):
        return "csv"
    if "oraclegeneral" in name or name.endswith(".bin"):
        return "oracle"
    if name.endswith((".txt", ".text")):
        return "text"
    raise ValueError(
        f"cannot tell the format from the name {os.path.basename(path)!r}: "
        "use .csv, .txt or .oracleGeneral/.bin (optionally with .gz or .zst), or give the format"
    )
