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
"""

from __future__ import annotations

import csv
import gzip
import io
import os
import zlib
from dataclasses import dataclass, field

import numpy as np

from .. import _native
from ..keys import engine_key

__all__ = [
    "FORMATS",
    "ORACLE_RECORD",
    "Trace",
    "TraceError",
    "detect_format",
    "key_of",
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


def _read_bytes(path: str) -> bytes:
    """The file's content, decompressed when it is gzip or zstd."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except FileNotFoundError:
        raise TraceError(f"{path}: no such file") from None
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


def _read_plain_csv(path: str, data: bytes) -> Trace | None:
    """The common case read natively: an unquoted header, then rows of plain
    decimal keys and sizes and plain costs.  None for anything else, which the
    exact reader below then reads (and names the line of any error)."""
    end = data.find(b"\n")
    header_bytes = data if end < 0 else data[:end]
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
    rows = _native.read_csv_rows(
        data,
        len(data) if end < 0 else end + 1,
        len(columns),
        columns.index("key"),
        columns.index("size") if "size" in columns else -1,
        columns.index("cost") if "cost" in columns else -1,
    )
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
