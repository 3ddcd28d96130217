"""Trace readers and writers, cost models and the synthetic workload."""

import gzip
import io
import os
import sys
import threading

import numpy as np
import pytest
import zstandard
from adaptive_tessarin_cache.keys import engine_key
from adaptive_tessarin_cache.replay import traces
from adaptive_tessarin_cache.replay.costs import apply_costs, lognormal_costs
from adaptive_tessarin_cache.replay.traces import (
    ORACLE_RECORD,
    Trace,
    TraceError,
    detect_format,
    key_of,
    read_trace,
    write_trace,
)
from adaptive_tessarin_cache.replay.workload import Phase, parse_phases, synthetic_workload

NAN = float("nan")


def compress(data: bytes, compression=None) -> bytes:
    if compression == "gz":
        return gzip.compress(data)
    if compression == "zst":
        return zstandard.ZstdCompressor().compress(data)
    return data


def write(path, data: bytes, compression=None):
    path.write_bytes(compress(data, compression))
    return str(path)


def oracle_bytes(ids, sizes):
    records = np.zeros(len(ids), dtype=ORACLE_RECORD)
    records["id"] = ids
    records["size"] = sizes
    records["next"] = -1
    return records.tobytes()


# ------------------------------------------------------------------ readers


@pytest.mark.parametrize("compression", [None, "gz", "zst"])
def test_csv_reader_columns_and_missing_fields(tmp_path, compression):
    text = "ts,Key,cost,size\n9,1,2.5,10\n9,18446744073709551615,,3\n9,user:7,0.5,\n"
    trace = read_trace(write(tmp_path / "t.csv", text.encode(), compression))
    assert trace.keys.tolist() == [1, 2**64 - 1, key_of("user:7")]
    assert trace.sizes.tolist() == [10, 3, 1]  # an empty size is 1
    assert trace.costs[0] == 2.5 and np.isnan(trace.costs[1]) and trace.costs[2] == 0.5


def test_csv_without_size_or_cost_columns(tmp_path):
    trace = read_trace(write(tmp_path / "t.csv", b"key\n5\n6\n5\n"))
    assert trace.keys.tolist() == [5, 6, 5]
    assert trace.sizes.tolist() == [1, 1, 1]
    assert np.isnan(trace.costs).all() and not trace.has_costs


@pytest.mark.parametrize("compression", [None, "gz", "zst"])
def test_text_reader(tmp_path, compression):
    trace = read_trace(write(tmp_path / "t.txt", b"3\n  4 \nabc\n-1\n", compression))
    assert trace.keys.tolist() == [3, 4, key_of("abc"), key_of("-1")]
    assert trace.sizes.tolist() == [1] * 4


@pytest.mark.parametrize("compression", [None, "zst"])
def test_oracle_reader(tmp_path, compression):
    path = write(tmp_path / "t.oracleGeneral", oracle_bytes([7, 2**63 + 5, 7], [100, 1, 4096]), compression)
    trace = read_trace(path)
    assert trace.keys.tolist() == [7, 2**63 + 5, 7]
    assert trace.sizes.tolist() == [100, 1, 4096]
    assert np.isnan(trace.costs).all()


def test_key_of_integers_are_themselves_and_other_text_is_hashed_stably():
    assert key_of("0") == 0 and key_of("18446744073709551615") == 2**64 - 1
    big = key_of("18446744073709551616")  # 2^64: not a key, so hashed
    assert big == key_of("18446744073709551616") and big < 2**64
    assert key_of("a") != key_of("b")
    assert key_of("0" * 5000 + "7") == 7  # leading zeros do not make it text (nor does the native reader)


LONG_NUMBER = "1" * 4301  # more digits than int() reads


@pytest.mark.parametrize(
    "name, content, first",
    [
        ("t.txt", f"{LONG_NUMBER}\n5\n", True),
        ("t.csv", f"key,size\n{LONG_NUMBER},2\n5,1\n", True),
        ("t.csv", f"key\n5\n{LONG_NUMBER}\n", False),  # after a key the fast path took as a number
    ],
)
def test_numbers_too_long_for_a_key_are_hashed_as_text(tmp_path, name, content, first):
    trace = read_trace(write(tmp_path / name, content.encode()))
    expected = [engine_key(LONG_NUMBER), 5]
    assert trace.keys.tolist() == (expected if first else expected[::-1])


@pytest.mark.parametrize(
    "name, content, message",
    [
        ("bad.csv", b"key,size\n1,2\n3\n", "bad.csv, line 3: expected 2 fields, got 1"),
        ("bad.csv", b"key,size\n1,2\n3,x\n", "bad.csv, line 3: size 'x' is not a whole number"),
        ("bad.csv", b"key,size\n1,-4\n", "bad.csv, line 2: size -4 is out of range"),
        ("bad.csv", f"key,size\n1,{LONG_NUMBER}\n".encode(), "characters) is out of range (0 .. 2^64-1)"),
        ("bad.csv", b"key,size,cost\n1,1,1\n2,10,1e308\n", "bad.csv, line 3: size 10 x cost 1e+308 is more than"),
        ("bad.csv", b"key,cost\n1,1\n2,1\n3,cheap\n", "bad.csv, line 4: cost 'cheap' is not a number"),
        ("bad.csv", b"key,cost\n1,-1\n", "bad.csv, line 2: cost -1 must be a finite number"),
        ("bad.csv", b"key,cost\n1,nan\n", "bad.csv, line 2: cost nan must be a finite number"),
        ("bad.csv", b"key,size\n1,1\n\n2,1\n", "bad.csv, line 3: empty line"),
        ("bad.csv", b"key,size\n,1\n", "bad.csv, line 2: empty key"),
        ("bad.csv", b"id,size\n1,1\n", "bad.csv, line 1: the header 'id,size' has no 'key' column"),
        ("bad.csv", b"", "bad.csv, line 1: empty file"),
        ("bad.txt", b"1\n2\n3 4\n", "bad.txt, line 3: expected one key per line"),
        ("bad.txt", b"1\n\n2\n", "bad.txt, line 2: empty line"),
        ("bad.txt", b"1\n\xff\xfe\n", "bad.txt, line 2: not UTF-8 text"),
        ("empty.txt", b"", "empty.txt: the trace holds no requests"),
    ],
)
def test_malformed_text_names_file_and_line(tmp_path, name, content, message):
    with pytest.raises(TraceError) as error:
        read_trace(write(tmp_path / name, content))
    assert message in str(error.value)
    assert str(tmp_path / name) in str(error.value)


@pytest.mark.parametrize("quote", ["", '"'], ids=["native", "python"])
def test_miss_weights_adding_up_past_a_double_are_refused_when_asked(tmp_path, quote):
    """Each row's size x cost is finite, their sum is not: a replay's miss cost could be infinite."""
    path = write(tmp_path / "t.csv", f"key,cost\n{quote}1{quote},1e308\n{quote}2{quote},1e308\n".encode())
    assert len(read_trace(path)) == 2  # only when asked
    with pytest.raises(TraceError, match=r"t\.csv, line 3: the miss weights \(size x cost\) .* add up to more"):
        list(traces.open_trace(path, finite_total=True).chunks())


def test_truncated_oracle_record_is_named(tmp_path):
    data = oracle_bytes([1, 2, 3], [1, 1, 1])[:-10]  # the third record loses 10 of its 24 bytes
    with pytest.raises(TraceError, match=r"t\.oracleGeneral, record 3: truncated \(14 of 24 bytes\)"):
        read_trace(write(tmp_path / "t.oracleGeneral", data))


@pytest.mark.parametrize("compression, name", [("gz", "t.csv.gz"), ("zst", "t.oracleGeneral.zst")])
def test_truncated_compressed_stream(tmp_path, compression, name):
    whole = tmp_path / "whole"
    write(whole, oracle_bytes(range(1000), [1] * 1000) if "oracle" in name else b"key\n" + b"1\n" * 5000, compression)
    data = whole.read_bytes()
    path = write(tmp_path / name, data[: len(data) // 2])
    with pytest.raises(TraceError, match=rf"{name}: damaged or truncated"):
        read_trace(path)


def test_missing_file_and_directory(tmp_path):
    with pytest.raises(TraceError, match=r"nothere\.csv: no such file"):
        read_trace(tmp_path / "nothere.csv")
    with pytest.raises(TraceError, match="is a directory"):
        read_trace(tmp_path)


def test_format_from_content_when_the_name_says_nothing(tmp_path):
    assert detect_format(write(tmp_path / "a", b"key,size\n1,1\n")) == "csv"
    assert detect_format(write(tmp_path / "b", b"1\n2\n")) == "text"
    assert detect_format(write(tmp_path / "c", oracle_bytes([1], [1]))) == "oracle"
    assert detect_format(write(tmp_path / "d.gz", b"key\n1\n", "gz")) == "csv"  # looks inside compression
    assert detect_format(write(tmp_path / "e", b"\xef\xbb\xbfKey,size\n1,1\n")) == "csv"  # a byte order mark
    assert detect_format(write(tmp_path / "f", b"abc\xff\n1\n")) == "oracle"  # never UTF-8: binary


def test_a_character_cut_by_the_sniffed_prefix_is_not_binary(tmp_path):
    """The first 4,096 bytes end inside a two-byte character of a long first line."""
    long_key = "x" * 4095 + "é" + "y" * 100
    path = write(tmp_path / "keys", f"{long_key}\n1\n".encode())
    assert detect_format(path) == "text"
    assert read_trace(path).keys.tolist() == [key_of(long_key), 1]


# ------------------------------------------------------------------ writers


@pytest.mark.parametrize(
    "name", ["w.csv", "w.csv.gz", "w.txt.zst", "w.oracleGeneral", "w.oracleGeneral.zst", "w.bin.gz"]
)
def test_written_traces_read_back(tmp_path, name):
    trace = Trace(
        "t",
        np.array([5, 2**64 - 1, 5, 0], np.uint64),
        sizes=np.array([3, 1, 3, 7], np.uint64),
        costs=np.array([1.5, NAN, 1.5, 0.25]),
    )
    fmt = write_trace(trace, tmp_path / name)
    back = read_trace(tmp_path / name)
    assert back.keys.tolist() == trace.keys.tolist()
    if fmt != "text":
        assert back.sizes.tolist() == trace.sizes.tolist()
    if fmt == "csv":
        np.testing.assert_array_equal(back.costs, trace.costs)  # NaN (no cost) stays missing


def test_oracle_writer_fills_next_access(tmp_path):
    trace = Trace("t", np.array([1, 2, 1, 3, 2], np.uint64))
    write_trace(trace, tmp_path / "w.oracleGeneral")
    records = np.frombuffer((tmp_path / "w.oracleGeneral").read_bytes(), dtype=ORACLE_RECORD)
    assert records["next"].tolist() == [2, 4, -1, -1, -1]


def test_writer_refuses_an_unknown_name(tmp_path):
    with pytest.raises(ValueError, match="cannot tell the format"):
        write_trace(Trace("t", np.array([1], np.uint64)), tmp_path / "w.dat")


# -------------------------------------------------------------------- costs


def test_lognormal_costs_depend_on_key_and_seed_only():
    keys = np.arange(200_000, dtype=np.uint64)
    costs = lognormal_costs(keys, seed=3)
    np.testing.assert_array_equal(lognormal_costs(keys[::-1], seed=3), costs[::-1])  # per key, not per position
    assert not np.array_equal(lognormal_costs(keys, seed=4), costs)
    assert (costs > 0).all() and np.isfinite(costs).all()
    assert 0.97 < np.median(costs) < 1.03  # median exp(0) = 1
    assert abs(np.log(costs).std() - 1.0) < 0.02
    assert costs.max() > 50  # heavy tail


def test_apply_costs_fills_only_missing_costs():
    keys = np.array([1, 2, 3], np.uint64)
    sizes = np.array([10, 20, 30], np.uint64)
    costs = np.array([0.5, NAN, NAN])
    assert apply_costs(keys, sizes, costs, "unit").tolist() == [0.5, 1.0, 1.0]
    assert apply_costs(keys, sizes, costs, "size").tolist() == [0.5, 20.0, 30.0]
    logn = apply_costs(keys, sizes, costs, "lognormal", seed=9)
    assert logn[0] == 0.5 and logn[1:].tolist() == lognormal_costs(keys[1:], seed=9).tolist()
    with pytest.raises(ValueError, match="unknown cost model"):
        apply_costs(keys, sizes, costs, "free")


# ----------------------------------------------------------------- workload


def test_synthetic_workload_is_seeded_and_phases_use_their_own_keys():
    phases = (Phase("recency", 3000), Phase("skewed", 2000), Phase("scan", 1000))
    trace, starts = synthetic_workload(phases, capacity=256, seed=5)
    again, _ = synthetic_workload(phases, capacity=256, seed=5)
    other, _ = synthetic_workload(phases, capacity=256, seed=6)
    assert np.array_equal(trace.keys, again.keys) and np.array_equal(trace.costs, again.costs)
    assert not np.array_equal(trace.keys, other.keys)
    assert starts == [("recency", 0), ("skewed", 3000), ("scan", 5000)]
    parts = [set(trace.keys[a:b].tolist()) for a, b in ((0, 3000), (3000, 5000), (5000, 6000))]
    assert not (parts[0] & parts[1]) and not (parts[1] & parts[2]) and not (parts[0] & parts[2])
    skewed = trace.costs[3000:5000]
    assert set(np.unique(skewed).tolist()) == {1.0, 20.0}
    # The costly keys recur; the cheap ones are asked for once.
    cheap_keys = trace.keys[3000:5000][skewed == 1.0]
    assert len(np.unique(cheap_keys)) == len(cheap_keys)
    costly_keys = trace.keys[3000:5000][skewed == 20.0]
    assert len(np.unique(costly_keys)) < len(costly_keys)


@pytest.mark.parametrize("text", ["recency", "recency:0", "loop:10", "recency:10,,scan:5", "scan:-3"])
def test_parse_phases_rejects(text):
    with pytest.raises(ValueError):
        parse_phases(text)


# Inputs for the native readers of plain traces, each read again with them
# switched off: the exact Python reader must give the same trace or the same
# error, whichever reader takes the input.
PLAIN_OR_NOT = [
    ("plain", "key,size\n1,2\n3,4\n"),
    ("crlf", "key,size,cost\r\n1,2,0.5\r\n3,4,1e3\r\n"),
    ("blanks around fields", "key , size\n 1 ,\t2 \n"),
    ("empty size and cost", "key,size,cost\n1,,\n2,3,\n"),
    ("leading zeros and the largest key", f"key\n007\n{2**64 - 1}\n"),
    ("thousands of leading zeros", f"key\n{'0' * 5000}7\n"),
    ("key too large is hashed", f"key\n{2**64}\n"),
    ("signed key is hashed", "key\n+5\n-5\n"),
    ("text key is hashed", "key\nabc\n"),
    ("other columns", "time,key,extra,size\n9,1,x,2\n9,2,y,3\n"),
    ("key not first, no size", "cost,key\n1.5,1\n.25,2\n"),
    ("no final newline", "key,size\n1,2\n3,4"),
    ("header only", "key,size\n"),
    ("bom", "\ufeffkey,size\n1,2\n"),
    ("quoted", 'key,size\n"1",2\n'),
    ("quoted field across lines", 'key,name\n1,"a\nb"\n2,c\n'),
    ("short row after a field across lines", 'key,name\n1,"a\r\nb"\n3\n'),
    ("cost with sign and underscore", "key,cost\n1,+1.5\n2,1_0\n"),
    ("infinite cost", "key,cost\n1,inf\n"),
    ("size x cost past a double", "key,size,cost\n1,10,1e308\n"),
    ("miss weights add up past a double", "key,size,cost\n1,1,1e308\n2,1,0\n3,1,1e308\n"),
    ("nan cost", "key,cost\n1,nan\n"),
    ("negative cost", "key,cost\n1,-1\n"),
    ("negative size", "key,size\n1,-1\n"),
    ("size too large", f"key,size\n1,{2**64}\n"),
    ("blank line", "key,size\n1,2\n\n3,4\n"),
    ("missing field", "key,size\n1,2\n3\n"),
    ("extra field", "key,size\n1,2,3\n"),
    ("lone carriage return", "key,size\n1,2\r3,4\n"),
    ("non-ascii in another column", "key,name\n1,café\n"),
    ("invalid utf-8", b"key,name\n1,caf\xe9\n"),
    ("key column twice", "key,key\n1,2\n"),
    ("text plain", "1\n2\n3\n"),
    ("text blanks", " 1 \n\t2\r\n"),
    ("text two keys on a line", "1 2\n"),
    ("text empty line", "1\n\n2\n"),
    ("text hashed", "a\nb\n"),
    ("text form feed", "1\x0c\n"),
]


@pytest.mark.parametrize("name, content", PLAIN_OR_NOT, ids=[name for name, _ in PLAIN_OR_NOT])
def test_native_readers_agree_with_the_exact_reader(tmp_path, monkeypatch, name, content):
    path = tmp_path / ("t.txt" if name.startswith("text") else "t.csv")
    path.write_bytes(content if isinstance(content, bytes) else content.encode())

    def read():
        try:
            trace = traces.read_trace(path)
        except traces.TraceError as exc:
            return str(exc)
        return trace.keys.tolist(), trace.sizes.tolist(), [c if c == c else None for c in trace.costs.tolist()]

    fast = read()
    monkeypatch.setattr(traces._native, "read_key_lines", lambda *a, **k: None)
    monkeypatch.setattr(traces._native, "read_csv_rows", lambda *a, **k: None)
    assert fast == read()


def test_native_readers_take_plain_traces(tmp_path, monkeypatch):
    """The common traces never reach the Python loop."""
    (tmp_path / "a.csv").write_text("key,size,cost\n" + "".join(f"{k},{k % 7},{k / 3}\n" for k in range(1000)))
    (tmp_path / "b.txt").write_text("".join(f"{k}\n" for k in range(1000)))
    monkeypatch.setattr(traces, "_keys_of", lambda fields: pytest.fail("read by the Python loop"))
    assert len(traces.read_trace(tmp_path / "a.csv")) == len(traces.read_trace(tmp_path / "b.txt")) == 1000


# ---------------------------------------------------------------- streaming


def streamed(path, fmt="auto"):
    """The requests of a trace read chunk by chunk, or the error's message."""
    try:
        chunks = list(traces.open_trace(path, fmt).chunks())
    except TraceError as exc:
        return str(exc)
    return (
        np.concatenate([c.keys for c in chunks]).tolist(),
        np.concatenate([c.sizes for c in chunks]).tolist(),
        [c if c == c else None for c in np.concatenate([c.costs for c in chunks]).tolist()],
    )


def whole(path, fmt="auto"):
    try:
        trace = read_trace(path, fmt)
    except TraceError as exc:
        return str(exc)
    return trace.keys.tolist(), trace.sizes.tolist(), [c if c == c else None for c in trace.costs.tolist()]


@pytest.mark.parametrize("block", [1, 7, 1 << 20])
@pytest.mark.parametrize("name, content", PLAIN_OR_NOT, ids=[name for name, _ in PLAIN_OR_NOT])
def test_streaming_gives_what_reading_whole_gives(tmp_path, monkeypatch, block, name, content):
    """Blocks that end anywhere (inside a line, between \\r and \\n), traces that
    turn out not to be plain half way: the same requests or the same error."""
    path = tmp_path / ("t.txt" if name.startswith("text") else "t.csv")
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    expected = whole(path)
    monkeypatch.setattr(traces, "BLOCK_BYTES", block)
    assert streamed(path) == expected


@pytest.mark.parametrize("compression", [None, "gz", "zst"])
@pytest.mark.parametrize("fmt", ["csv", "text", "oracle"])
def test_streaming_reads_plain_traces_a_block_at_a_time(tmp_path, monkeypatch, compression, fmt):
    monkeypatch.setattr(traces, "BLOCK_BYTES", 1 << 14)
    # Enough for several of zstd's blocks (up to 128 KiB each, the least it decompresses at a time).
    keys = np.random.default_rng(5).integers(0, 2**40, 60_000, dtype=np.uint64)
    if fmt == "oracle":
        data = oracle_bytes(keys, keys + 1)
    elif fmt == "csv":
        data = ("key,size,cost\n" + "".join(f"{k},{k + 1},{k / 4}\n" for k in keys.tolist())).encode()
    else:
        data = "".join(f"{k}\n" for k in keys.tolist()).encode()
    path = write(tmp_path / f"t.{ {'csv': 'csv', 'text': 'txt', 'oracle': 'bin'}[fmt] }", data, compression)
    expected = whole(path)
    monkeypatch.setattr(traces, "read_trace", lambda *a: pytest.fail("read whole"))
    chunks = list(traces.open_trace(path).chunks())
    assert len(chunks) >= 5 and max(len(c) for c in chunks) < len(keys) / 4
    assert streamed(path) == expected


def test_streaming_reports_damage_as_reading_whole_does(tmp_path, monkeypatch):
    records = oracle_bytes(range(100), [1] * 100)
    text = "".join(f"{k}\n" for k in range(2000)).encode()
    cases = [
        write(tmp_path / "a.oracleGeneral", records[:-5]),
        write(tmp_path / "b.oracleGeneral", records[:-5], "zst"),
        write(tmp_path / "c.txt", zstandard.ZstdCompressor().compress(text)[:-9]),
        write(tmp_path / "d.txt", gzip.compress(text)[:-9]),
        write(tmp_path / "e.txt", text + zstandard.ZstdCompressor().compress(text)[:3]),
        write(tmp_path / "f.csv", b"key\n"),
        str(tmp_path / "missing.csv"),
    ]
    messages = [whole(path) for path in cases]
    monkeypatch.setattr(traces, "BLOCK_BYTES", 64)
    for path, message in zip(cases, messages):
        assert isinstance(message, str) and streamed(path) == message, path


def test_a_line_without_an_end_is_refused_once_the_lines_before_it_are_read(tmp_path):
    """A file of zero bytes (or one whose rest is) is not gathered whole in
    search of a line end: reading stops at 1 MiB with the line's number, and a
    limit reached before that line never meets it."""
    zeros = tmp_path / "z.txt"
    zeros.write_bytes(b"1\n2\n3\n")
    with open(zeros, "r+b") as file:
        file.truncate(3 << 20)
    header = write(tmp_path / "h.csv", b"key" + b"," * (2 << 20) + b"\n1\n")
    cases = [(str(zeros), "auto", "z.txt, line 4: longer than 1,048,576 bytes without a line end")]
    cases.append((header, "auto", "h.csv, line 1: longer than 1,048,576 bytes"))
    if os.path.exists("/dev/zero"):
        cases.append(("/dev/zero", "text", "/dev/zero, line 1: longer than 1,048,576 bytes"))
    for path, fmt, message in cases:
        with pytest.raises(TraceError) as error:
            list(traces.open_trace(path, fmt).chunks())
        assert message in str(error.value) and "--format" in str(error.value)
    assert np.concatenate([c.keys for c in traces.open_trace(zeros, limit=3).chunks()]).tolist() == [1, 2, 3]


def spy_blocks(monkeypatch) -> list[int]:
    """The sizes of the decompressed blocks the readers ask for, as they go."""
    seen: list[int] = []
    real = traces._decompressed

    def spy(*args):
        for block in real(*args):
            seen.append(len(block))
            yield block

    monkeypatch.setattr(traces, "_decompressed", spy)
    return seen


TRACE_KINDS = {
    "text plain": ("t.txt", lambda n: "".join(f"{k}\n" for k in range(n)).encode()),
    "text hashed": ("t.txt", lambda n: "".join(f"k{k}\n" for k in range(n)).encode()),
    "text bomb": ("t.txt", lambda n: b"abc\n" * (8 * n)),  # compresses a thousandfold and more
    "csv plain": ("t.csv", lambda n: ("key,size,cost\n" + "".join(f"{k},{k % 5},0.5\n" for k in range(n))).encode()),
    "csv quoted": ("t.csv", lambda n: ("key,size\n" + "".join(f'"{k}",1\n' for k in range(n))).encode()),
    "oracle": ("t.bin", lambda n: oracle_bytes(range(n), [1] * n)),
}


@pytest.mark.parametrize("compression", [None, "gz", "zst"])
@pytest.mark.parametrize("kind", list(TRACE_KINDS))
def test_reading_goes_a_bounded_block_at_a_time_and_stops_at_the_limit(tmp_path, monkeypatch, compression, kind):
    name, make = TRACE_KINDS[kind]
    path = write(tmp_path / name, make(50_000), compression)
    keys, sizes, costs = streamed(path)
    block = 1 << 14
    monkeypatch.setattr(traces, "BLOCK_BYTES", block)
    seen = spy_blocks(monkeypatch)
    source = traces.open_trace(path, limit=10)
    seen.clear()
    assert streamed_from(source) == (keys[:10], sizes[:10], costs[:10])
    assert sum(seen) <= 2 * block  # the first block, and the next only when a line crosses into it
    seen.clear()
    chunks = list(traces.open_trace(path).chunks())
    assert max(seen) <= block and sum(map(len, chunks)) == len(keys) and len(chunks) >= 8


def streamed_from(source):
    chunks = list(source.chunks())
    return (
        np.concatenate([c.keys for c in chunks]).tolist(),
        np.concatenate([c.sizes for c in chunks]).tolist(),
        [c if c == c else None for c in np.concatenate([c.costs for c in chunks]).tolist()],
    )


@pytest.mark.parametrize("compression", [None, "gz", "zst"])
@pytest.mark.parametrize(
    "content, fmt",
    [(b"3\n1\n3\n", "auto"), (b"key,size\n3,2\n1,1\n3,2\n", "auto"), (b"3\n1\n3\n", "text")],
    ids=["text", "csv", "format given"],
)
def test_standard_input_is_read_and_kept_for_every_pass(monkeypatch, compression, content, fmt):
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(compress(content, compression))))
    source = traces.open_trace("-", fmt, limit=2)
    assert source.name == "<stdin>" and source.format == ("csv" if b"key" in content else "text")
    assert streamed_from(source)[0] == [3, 1]
    # A later pass (another capacity) gets all of it, the bytes looked at first included.
    for _ in range(2):
        assert streamed_from(traces.open_trace("-", fmt))[0] == [3, 1, 3]


def test_a_pipe_is_kept_for_every_pass(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    writer = threading.Thread(target=fifo.write_bytes, args=(gzip.compress(b"key\n5\n6\n"),), daemon=True)
    writer.start()
    source = traces.open_trace(fifo)
    assert [streamed_from(source)[0] for _ in range(2)] == [[5, 6], [5, 6]]
    writer.join(timeout=10)


@pytest.mark.parametrize("content", ["5,2,0.5\n6,1,\n", '"5",2,0.5\n"6",1,\n'], ids=["plain", "quoted"])
def test_columns_name_the_fields_of_a_csv_without_a_header(tmp_path, content):
    path = write(tmp_path / "rows", content.encode())  # no name to go by: the columns say CSV
    assert streamed_from(traces.open_trace(path, columns=("key", "size", "cost"))) == ([5, 6], [2, 1], [0.5, None])
    assert streamed_from(traces.open_trace(path, columns=["Size", "key", "other"])) == ([2, 1], [5, 6], [None, None])
    with pytest.raises(TraceError, match=r"rows, line 1: expected 2 fields, got 3"):
        read_trace(path, columns=("key", "size"))


def test_columns_that_cannot_be_read(tmp_path):
    path = write(tmp_path / "t.csv", b"key,size\n1,2\n")
    with pytest.raises(TraceError, match=r"t\.csv, line 1: size 'size' is not a whole number"):
        read_trace(path, columns=("key", "size"))  # a header, read as a row
    for columns, fmt, message in [
        (("size", "cost"), "auto", "no 'key' column"),
        (("key", " KEY"), "auto", "name 'key' twice"),
        (("key",), "text", "columns name the fields of a CSV trace"),
    ]:
        with pytest.raises(ValueError, match=message):
            traces.open_trace(path, fmt, columns=columns)
