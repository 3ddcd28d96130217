"""Request traces: reading and writing the common formats.

A trace is a sequence of requests, each a 64-bit key with an optional object
size and an optional cost.  Three formats are read, each plain, gzip- or
zstd-compressed (recognised by the file's first bytes, not its name):

``csv``
    A header line naming the columns; ``key`` is required, ``size`` and
    ``cost`` are optional and other columns are ignored.  An empty ``size`` or
    ``cost`` field means the request has none.
``text``
    One key per line.
``oracle``
    The binary "oracleGeneral" format: little-endian records of a uint32
    timestamp, a uint64 object id, a uint32 object size and an int64 next
    access time (24 bytes each).

A key written as a decimal integer in 0 .. 2^64 - 1 is used as it is; any other
key is mapped like that text as a key of the package (``adaptive_tessarin_cache.keys``),
so the same text always gives the same key.
Bad input raises :class:`TraceError`, whose message names the file and the
line or record.

:func:`read_trace` reads a whole trace into memory; :func:`open_trace` reads
it chunk by chunk, so that a replay holds one chunk of requests at a time
however long the trace is.
"""

from __future__ import annotations

import csv
import gzip
import io
import os
import zlib
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import BinaryIO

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
        value = int(text)
        if value <= _U64_MAX:
            return value
    return engine_key(text)


# --------------------------------------------------------------------- bytes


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


def _read_bytes(path: str) -> bytes:
    """The file's content, decompressed when it is gzip or zstd."""
    with _open_trace_file(path) as file:
        try:
            data = file.read()
        except IsADirectoryError:
            raise TraceError(f"{path}: is a directory, not a trace file") from None
        except OSError as exc:
            raise TraceError(f"{path}: cannot read: {exc.strerror or exc}") from None
    if data.startswith(_GZIP_MAGIC):
        try:
            return gzip.decompress(data)
        except (OSError, EOFError, zlib.error) as exc:
            raise TraceError(f"{path}: damaged or truncated gzip data ({exc})") from None
    if data.startswith(_ZSTD_MAGIC):
        import zstandard

        parts = []
        rest = data
        try:
            while rest:  # one frame after another; each must be complete
                frame = zstandard.ZstdDecompressor().decompressobj()
                parts.append(frame.decompress(rest))
                if not frame.eof:
                    raise TraceError(f"{path}: damaged or truncated zstd data (the last frame is incomplete)")
                rest = frame.unused_data
        except zstandard.ZstdError as exc:
            raise TraceError(f"{path}: damaged or truncated zstd data ({exc})") from None
        return b"".join(parts)
    return data


def _strip_compression_suffix(name: str) -> str:
    for suffix in (".gz", ".zst", ".zstd"):
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return name


def detect_format(path: str, data: bytes | None = None) -> str:
    """The format of a trace: from its name (``.csv``, ``.txt``, ``oracleGeneral``,
    ``.bin``, before any ``.gz``/``.zst``), else from its content."""
    name = _strip_compression_suffix(os.path.basename(path).lower())
    if name.endswith(".csv"):
        return "csv"
    if name.endswith((".txt", ".text")):
        return "text"
    if "oraclegeneral" in name or name.endswith(".bin"):
        return "oracle"
    if data is None:
        data = _read_bytes(path)
    head = data[:4096]
    if b"\x00" in head:
        return "oracle"
    try:
        first = head.split(b"\n", 1)[0].decode()
    except UnicodeDecodeError:
        return "oracle"
    return "csv" if "key" in [f.strip().lower() for f in first.split(",")] else "text"


# ------------------------------------------------------------------- readers


def _decode(path: str, data: bytes) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as exc:
        line = data.count(b"\n", 0, exc.start) + 1
        raise TraceError(f"{path}, line {line}: not UTF-8 text") from None


def _keys_of(fields: list[str]) -> np.ndarray:
    """Keys of many key fields; integers fast, anything else hashed."""
    try:
        if all(f.isdigit() and f.isascii() for f in fields):
            return np.array([int(f) for f in fields], dtype=np.uint64)
    except OverflowError:
        pass
    return np.fromiter((key_of(f) for f in fields), dtype=np.uint64, count=len(fields))


def _read_text(path: str, data: bytes) -> Trace:
    keys = _native.read_key_lines(data)  # plain decimal keys, read natively; None for anything else
    if keys is not None:
        return Trace(path, keys)
    lines = _decode(path, data).split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    fields = []
    for number, line in enumerate(lines, 1):
        key = line.strip()
        if not key:
            raise TraceError(f"{path}, line {number}: empty line, expected a key")
        if len(key.split()) != 1:
            raise TraceError(f"{path}, line {number}: expected one key per line, got {line.strip()!r}")
        fields.append(key)
    return Trace(path, _keys_of(fields))


def _read_csv(path: str, data: bytes) -> Trace:
    fast = _read_plain_csv(path, data)
    if fast is not None:
        return fast
    text = _decode(path, data)
    rows = csv.reader(io.StringIO(text, newline=""))
    try:
        header = next(rows)
    except StopIteration:
        raise TraceError(f"{path}, line 1: empty file, expected a header with a 'key' column") from None
    except csv.Error as exc:
        raise TraceError(f"{path}, line 1: {exc}") from None
    columns = [c.strip().lower() for c in header]
    if columns:
        columns[0] = columns[0].lstrip("\ufeff")
    if "key" not in columns:
        raise TraceError(f"{path}, line 1: the header {','.join(header)!r} has no 'key' column")
    for name in ("key", "size", "cost"):
        if columns.count(name) > 1:
            raise TraceError(f"{path}, line 1: the header names the column {name!r} twice")
    key_at = columns.index("key")
    size_at = columns.index("size") if "size" in columns else None
    cost_at = columns.index("cost") if "cost" in columns else None
    width = len(columns)

    keys: list[str] = []
    sizes: list[int] = []
    costs: list[float] = []
    try:
        for row in rows:
            line = rows.line_num
            if len(row) != width:
                if not row:
                    raise TraceError(f"{path}, line {line}: empty line, expected {width} fields")
                raise TraceError(f"{path}, line {line}: expected {width} fields, got {len(row)}")
            key = row[key_at].strip()
            if not key:
                raise TraceError(f"{path}, line {line}: empty key")
            keys.append(key)
            if size_at is not None:
                sizes.append(_size_field(path, line, row[size_at].strip()))
            if cost_at is not None:
                costs.append(_cost_field(path, line, row[cost_at].strip()))
    except csv.Error as exc:
        raise TraceError(f"{path}, line {rows.line_num}: {exc}") from None
    return Trace(
        path,
        _keys_of(keys),
        sizes=np.array(sizes, dtype=np.uint64) if size_at is not None else None,
        costs=np.array(costs, dtype=np.float64) if cost_at is not None else None,
    )


def _plain_csv_columns(header_bytes: bytes) -> tuple[int, int, int, int] | None:
    """(width, key, size, cost) column indices of an unquoted header (-1: no
    such column), or None for a header the native reader leaves alone."""
    if b'"' in header_bytes:
        return None
    try:
        header = header_bytes.decode("utf-8").rstrip("\r").split(",")
    except UnicodeDecodeError:
        return None
    columns = [c.strip().lower() for c in header]
    columns[0] = columns[0].lstrip("\ufeff")
    if columns.count("key") != 1 or columns.count("size") > 1 or columns.count("cost") > 1:
        return None
    return (
        len(columns),
        columns.index("key"),
        columns.index("size") if "size" in columns else -1,
        columns.index("cost") if "cost" in columns else -1,
    )


def _read_plain_csv(path: str, data: bytes) -> Trace | None:
    """The common case read natively: an unquoted header, then rows of plain
    decimal keys and sizes and plain costs.  None for anything else, which the
    exact reader below then reads (and names the line of any error)."""
    end = data.find(b"\n")
    columns = _plain_csv_columns(data if end < 0 else data[:end])
    if columns is None:
        return None
    rows = _native.read_csv_rows(data, len(data) if end < 0 else end + 1, *columns)
    if rows is None:
        return None
    keys, sizes, costs = rows
    return Trace(path, keys, sizes=sizes, costs=costs)


def _size_field(path: str, line: int, text: str) -> int:
    if text == "":
        return 1
    try:
        value = int(text)
    except ValueError:
        raise TraceError(f"{path}, line {line}: size {text!r} is not a whole number") from None
    if not 0 <= value <= _U64_MAX:
        raise TraceError(f"{path}, line {line}: size {text} is out of range (0 .. 2^64-1)")
    return value


def _cost_field(path: str, line: int, text: str) -> float:
    if text == "":
        return float("nan")
    try:
        value = float(text)
    except ValueError:
        raise TraceError(f"{path}, line {line}: cost {text!r} is not a number") from None
    if not (value >= 0.0 and value != float("inf")):
        raise TraceError(f"{path}, line {line}: cost {text} must be a finite number of at least 0")
    return value


def _read_oracle(path: str, data: bytes) -> Trace:
    size = ORACLE_RECORD.itemsize
    whole, rest = divmod(len(data), size)
    if rest:
        raise TraceError(
            f"{path}, record {whole + 1}: truncated ({rest} of {size} bytes); the file ends inside a record"
        )
    records = np.frombuffer(data, dtype=ORACLE_RECORD, count=whole)
    return Trace(path, records["id"].astype(np.uint64), sizes=records["size"].astype(np.uint64))


_READERS = {"csv": _read_csv, "text": _read_text, "oracle": _read_oracle}


def read_trace(path: str | os.PathLike[str], format: str = "auto") -> Trace:
    """Reads a trace file; ``format`` is one of :data:`FORMATS` or ``"auto"``."""
    path = os.fspath(path)
    data = _read_bytes(path)
    fmt = detect_format(path, data) if format == "auto" else format
    if fmt not in _READERS:
        raise ValueError(f"unknown trace format {format!r}; expected auto or one of {', '.join(FORMATS)}")
    trace = _READERS[fmt](path, data)
    if len(trace) == 0:
        raise TraceError(f"{path}: the trace holds no requests")
    return trace


# ----------------------------------------------------------------- streaming

BLOCK_BYTES = 1 << 21
"""Decompressed bytes read at a time by :class:`TraceSource` (whole lines or records of them make a chunk)."""

CHUNK = 1 << 18
"""Requests per chunk of a trace that is read whole (one that is not plain, or the built-in workload)."""


class _NotPlain(Exception):
    """A part of the trace the native readers leave to the exact reader."""


def _file_blocks(path: str, file, size: int) -> Iterator[bytes]:
    try:
        while block := file.read(size):
            yield block
    except OSError as exc:
        raise TraceError(f"{path}: cannot read: {exc.strerror or exc}") from None


def _gzip_blocks(path: str, file, size: int) -> Iterator[bytes]:
    stream = gzip.GzipFile(fileobj=file, mode="rb")
    while True:
        try:
            block = stream.read(size)
        except (OSError, EOFError, zlib.error) as exc:
            raise TraceError(f"{path}: damaged or truncated gzip data ({exc})") from None
        if not block:
            return
        yield block


def _zstd_blocks(path: str, file, size: int) -> Iterator[bytes]:
    import zstandard

    frame = zstandard.ZstdDecompressor().decompressobj()
    in_frame = False  # the current frame has been given data and has not ended
    # Small compressed pieces, so that a well compressed trace still comes out in blocks of about `size`.
    for raw in _file_blocks(path, file, max(1024, size // 16)):
        while raw:  # one frame after another; each must be complete
            try:
                out = frame.decompress(raw)
            except zstandard.ZstdError as exc:
                raise TraceError(f"{path}: damaged or truncated zstd data ({exc})") from None
            in_frame = not frame.eof
            raw = b""
            if frame.eof:
                raw = frame.unused_data
                frame = zstandard.ZstdDecompressor().decompressobj()
            if out:
                yield out
    if in_frame:
        raise TraceError(f"{path}: damaged or truncated zstd data (the last frame is incomplete)")


def _byte_blocks(path: str, size: int | None = None) -> Iterator[bytes]:
    """The file's content in blocks of about ``size`` bytes (default :data:`BLOCK_BYTES`),
    decompressed when it is gzip or zstd; the same errors as reading it whole."""
    size = size or BLOCK_BYTES
    file = _open_trace_file(path)  # closed below, once the blocks are consumed
    with file:
        try:
            head = file.read(4)
            file.seek(0)
        except IsADirectoryError:
            raise TraceError(f"{path}: is a directory, not a trace file") from None
        except OSError as exc:
            raise TraceError(f"{path}: cannot read: {exc.strerror or exc}") from None
        if head.startswith(_GZIP_MAGIC):
            yield from _gzip_blocks(path, file, size)
        elif head.startswith(_ZSTD_MAGIC):
            yield from _zstd_blocks(path, file, size)
        else:
            yield from _file_blocks(path, file, size)


def _lines(blocks: Iterator[bytes]) -> Iterator[bytes]:
    """Whole lines of the blocks, many at a time (the last may lack its newline)."""
    carry = b""
    for block in blocks:
        data = carry + block if carry else block
        end = data.rfind(b"\n") + 1
        if end == 0:
            carry = data
            continue
        carry = data[end:]
        yield data[:end]
    if carry:
        yield carry


def _stream_text(path: str, blocks: Iterator[bytes]) -> Iterator[Trace]:
    for body in _lines(blocks):
        keys = _native.read_key_lines(body)
        if keys is None:
            raise _NotPlain
        yield Trace(path, keys)


def _stream_csv(path: str, blocks: Iterator[bytes]) -> Iterator[Trace]:
    lines = _lines(blocks)
    first = next(lines, b"")
    end = first.find(b"\n")
    columns = _plain_csv_columns(first if end < 0 else first[:end])
    if columns is None:
        raise _NotPlain
    body = b"" if end < 0 else first[end + 1 :]
    while True:
        if body:
            rows = _native.read_csv_rows(body, 0, *columns)
            if rows is None:
                raise _NotPlain
            keys, sizes, costs = rows
            yield Trace(path, keys, sizes=sizes, costs=costs)
        body = next(lines, None)
        if body is None:
            return


def _stream_oracle(path: str, blocks: Iterator[bytes]) -> Iterator[Trace]:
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
    """A trace file to be read chunk by chunk, as often as needed.

    Plain traces (those the native readers take: ASCII decimal keys and sizes,
    plain costs, no quoting) are read a block of :data:`BLOCK_BYTES` at a time,
    so memory does not grow with the trace. Any other trace is read whole by
    the exact reader (which hashes text keys and names the line of an error)
    once the streaming reader meets what it cannot take, and handed out in
    chunks from there: the requests are the same either way.
    """

    name: str
    format: str

    def chunks(self) -> Iterator[Trace]:
        """The requests in order, a chunk at a time; raises :class:`TraceError` for bad input."""
        given = 0
        try:
            for chunk in _STREAMS[self.format](self.name, _byte_blocks(self.name)):
                if len(chunk):
                    given += len(chunk)
                    yield chunk
        except _NotPlain:
            whole = read_trace(self.name, self.format)
            for start in range(given, len(whole), CHUNK):
                stop = min(start + CHUNK, len(whole))
                given = stop
                yield Trace(self.name, whole.keys[start:stop], whole.sizes[start:stop], whole.costs[start:stop])
        if given == 0:
            raise TraceError(f"{self.name}: the trace holds no requests")


def open_trace(path: str | os.PathLike[str], format: str = "auto") -> TraceSource:
    """A trace file to read chunk by chunk; ``format`` is one of :data:`FORMATS`
    or ``"auto"`` (from the name, else from the first decompressed bytes).
    A file that cannot be opened raises :class:`TraceError` here already."""
    path = os.fspath(path)
    blocks = _byte_blocks(path, 4096)
    try:
        head = next(blocks, b"")  # opens the file: a missing one is reported now
    finally:
        blocks.close()
    if format == "auto":
        format = detect_format(path, head)
    elif format not in _STREAMS:
        raise ValueError(f"unknown trace format {format!r}; expected auto or one of {', '.join(FORMATS)}")
    return TraceSource(path, format)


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
