"""Recording a program's own workload (record=) and replaying the recording."""

import asyncio
import copy
import dataclasses
import enum
import gc
import json
import os
import pickle
import re
import subprocess
import sys
import threading
import warnings
from collections import namedtuple

import adaptive_tessarin_cache.record as record
import pytest
from adaptive_tessarin_cache import AdaptiveCache, ConfigError, cached, cached_method
from adaptive_tessarin_cache.record import HEADER, RecordWarning, digest
from adaptive_tessarin_cache.replay.cli import main as replay_main

LINE = re.compile(r"[0-9]+,([0-9][0-9.e+-]*)?\n")


def recorded(path):
    """The (digest, cost) lines of a recording, checking that each is whole; a cost is a float or None."""
    with open(path, "rb") as file:
        assert file.readline() == HEADER
        body = file.read().decode()
    lines = body.splitlines(keepends=True)
    assert all(LINE.fullmatch(line) for line in lines), [line for line in lines if not LINE.fullmatch(line)][:3]
    return [(int(k), float(c) if c else None) for k, c in (line.strip().split(",") for line in lines)]


# --- call shapes -------------------------------------------------------------------------
# Each shape makes its calls and says what it expects, line by line: a label (lines of one key share
# it, and no other), and the cost: a number, "timed" (a measured time), or None (no cost known).


def memoized(path):
    @cached(record=path)
    def square(x):
        return x * x

    assert [square(2), square(2), square(3), square(x=2)] == [4, 4, 9, 4]
    return [("2", "timed"), ("2", "timed"), ("3", "timed"), ("x=2", "timed")]


def memoized_raising(path):
    @cached(record=path)
    def inverse(x):
        return 1 / x

    with pytest.raises(ZeroDivisionError):
        inverse(0)  # nothing cached, nothing recorded
    inverse(2)
    return [("2", "timed")]


def memoized_typed(path):
    @cached(typed=True, record=path)
    def half(x):
        return x / 2

    half(2), half(2.0), half(2)
    return [("int", "timed"), ("float", "timed"), ("int", "timed")]


def memoized_method(path):
    class Model:
        @cached_method(record=path)
        def predict(self, x):
            return x + 1

    one, two = Model(), Model()
    one.predict(1), one.predict(1), two.predict(1)
    return [("one", "timed"), ("one", "timed"), ("two", "timed")]


def memoized_coroutine(path):
    @cached(record=path)
    async def fetch(x):
        await asyncio.sleep(0)
        return x

    async def calls():
        await fetch(1)
        await asyncio.gather(fetch(2), fetch(2))  # the second awaits the first's computation: a hit
        await fetch(1)

    asyncio.run(calls())
    return [("1", "timed"), ("2", "timed"), ("2", "timed"), ("1", "timed")]


def memoized_uncached(path):
    @cached(maxsize=0, record=path)
    def ident(x):
        return x

    ident(1), ident(1)
    return [("1", "timed"), ("1", "timed")]


def two_functions_one_cache_one_file(path):
    shared = AdaptiveCache(capacity=8)

    @cached(shared, record=path)
    def f(x):
        return x

    @cached(shared, record=path)
    def g(x):
        return x

    f(1), g(1), f(1)
    return [("f1", "timed"), ("g1", "timed"), ("f1", "timed")]


def mapping(path):
    c = AdaptiveCache(capacity=8, record=path)
    assert c.get("a") is None  # a miss: one line with the store that follows, at its cost x size
    c.set("a", "A", cost=2.5, size=2)
    assert c["a"] == "A"  # a hit, at the entry's cost x size
    c["b"] = "B"  # a store that no miss waits for: a line of its own, at the default cost
    with pytest.raises(KeyError):
        c["c"]  # a miss never stored: written without a cost when the recording closes
    c.update({"a": "A2"})
    assert "a" in c and c.peek("a") == "A2" and c.setdefault("b") == "B"  # not accesses
    del c
    return [("a", 5.0), ("a", 5.0), ("b", 1.0), ("a", 1.0), ("c", None)]


def mapping_with_cost_functions(path):
    c = AdaptiveCache(capacity=8, cost=len, size=lambda v: 3, record=path)
    c.get(1)
    c[1] = "four"
    c.get(1), c.get(1.0)  # 1.0 == 1: the same key
    return [("1", 12.0), ("1", 12.0), ("1", 12.0)]


def memoizing_a_recording_cache(path):
    c = AdaptiveCache(capacity=8, record=path)

    @cached(c, cost=lambda value: 0.5)
    def f(x):
        return x

    f(1), f(1)  # the cache's own lookups and stores: the miss and its store make one line
    return [("1", 0.5), ("1", 0.5)]


@pytest.mark.parametrize(
    "shape",
    [
        memoized,
        memoized_raising,
        memoized_typed,
        memoized_method,
        memoized_coroutine,
        memoized_uncached,
        two_functions_one_cache_one_file,
        mapping,
        mapping_with_cost_functions,
        memoizing_a_recording_cache,
    ],
)
def test_every_access_is_one_line(tmp_path, shape):
    path = tmp_path / "calls.csv"
    expected = shape(str(path))
    gc.collect()  # a recording closes with its cache or function
    lines = recorded(path)
    assert len(lines) == len(expected)
    labels = {}
    for (key, cost), (label, want) in zip(lines, expected, strict=True):
        assert labels.setdefault(label, key) == key
        if want == "timed":
            assert cost is not None and 0.0 <= cost < 5.0
        else:
            assert cost == want
    assert len(set(labels.values())) == len(labels)  # distinct labels, distinct digests


def test_misses_that_no_store_follows_go_without_a_cost(tmp_path, monkeypatch):
    monkeypatch.setattr(record, "PENDING_MISSES", 2)
    path = tmp_path / "calls.csv"
    c = AdaptiveCache(capacity=8, record=path)
    for key in ("a", "b", "c"):  # three misses waiting: the oldest goes
        c.get(key)
    c.get("b")  # "b" again: its first miss goes, the second waits
    c["c"] = 1  # the store "c"'s miss waited for
    before_close = recorded(path)
    del c
    gc.collect()
    a, b, c_ = (digest(k) for k in "abc")
    assert before_close == [(a, None), (b, None), (c_, 1.0)]
    assert recorded(path) == [*before_close, (b, None)]


def test_a_hit_is_recorded_at_its_keys_mean_time(tmp_path):
    path = tmp_path / "calls.csv"

    @cached(record=path)
    def f(x):
        return x

    f(1), f(1), f(1)
    (_, computed), (_, hit), (_, again) = recorded(path)
    assert hit == again == computed  # one computation: its time is the mean


# --- errors ---------------------------------------------------------------------------------


def a_directory(tmp_path):
    return str(tmp_path)


def in_a_missing_directory(tmp_path):
    return str(tmp_path / "missing" / "calls.csv")


def not_a_recording(tmp_path):
    path = tmp_path / "trace.csv"
    path.write_text("key,size\n1,1\n")
    return str(path)


@pytest.mark.parametrize(
    "where, error",
    [(a_directory, IsADirectoryError), (in_a_missing_directory, FileNotFoundError), (not_a_recording, ValueError)],
)
@pytest.mark.parametrize(
    "make",
    [
        lambda path: cached(record=path),
        lambda path: cached_method(record=path),
        lambda path: cached(maxsize=0, record=path),
        lambda path: AdaptiveCache(record=path),
    ],
)
def test_a_path_that_cannot_be_recorded_to_raises_at_once(tmp_path, make, where, error):
    with pytest.raises(error):
        make(where(tmp_path))


def test_a_refused_configuration_leaves_no_file(tmp_path):
    path = tmp_path / "calls.csv"
    with pytest.raises(ConfigError):
        AdaptiveCache(capacity=8, sample_rate=3, record=path)
    with pytest.raises(ConfigError):
        cached(capacity=8, sample_rate=3, record=path)
    assert not path.exists()


def test_a_key_without_a_stable_digest_is_left_out_with_one_warning(tmp_path):
    path = tmp_path / "calls.csv"

    @cached(record=path)
    def f(x):
        return 1

    with pytest.warns(RecordWarning, match="object objects cannot be recorded"):
        assert f(object()) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert f(object()) == f((1, object())) == f(2) == 1
    assert len(recorded(path)) == 1


def test_a_failing_write_stops_the_recording_and_the_calls_go_on(tmp_path, monkeypatch):
    path = tmp_path / "calls.csv"
    c = AdaptiveCache(capacity=8, record=path)

    @cached(record=path)
    def f(x):
        return -x

    def full(fd, data):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(record, "_write_all", full)
    with pytest.warns(RecordWarning, match="No space left on device; the cached calls go on"):
        assert f(1) == -1
    with pytest.warns(RecordWarning):
        c["a"] = 1
    monkeypatch.undo()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert f(1) == -1 and c["a"] == 1
    assert recorded(path) == []  # stopped for good


def test_values_and_keys_never_appear(tmp_path):
    path = tmp_path / "calls.csv"
    c = AdaptiveCache(capacity=8, record=path)
    c["key-text-1"] = "value-text-1"
    c.get("key-text-1")

    @cached(record=path)
    def f(x):
        return "value-text-2"

    f("key-text-2"), f("key-text-2")
    text = path.read_text()
    assert len(recorded(path)) == 4 and "text" not in text


def test_a_copy_does_not_record(tmp_path):
    path = tmp_path / "calls.csv"
    c = AdaptiveCache(capacity=8, record=path)
    c["a"] = 1
    for twin in (copy.copy(c), copy.deepcopy(c), pickle.loads(pickle.dumps(c))):
        assert twin["a"] == 1
        twin["b"] = 2
    assert len(recorded(path)) == 1


# --- digests ----------------------------------------------------------------------------------


class Colour(enum.Enum):
    RED = 1


@dataclasses.dataclass(frozen=True)
class Point:
    x: int
    y: float


Pair = namedtuple("Pair", "a b")


@pytest.mark.parametrize(
    "first, second",
    [
        (1, 1.0),
        (1, True),
        (0, -0.0),
        (2 + 0j, 2),
        ((1, "a"), Pair(1, "a")),
        (frozenset({"a", "b", 3}), frozenset({3, "b", "a"})),
        (Point(1, 2.0), Point(1, 2)),
    ],
)
def test_equal_keys_share_a_digest(first, second):
    assert first == second and digest(first) == digest(second)


def test_unequal_keys_have_distinct_digests():
    keys = [1, 1.5, "1", b"1", (1,), ((1,),), (1, 2), ((1, 2),), "", b"", (), None, frozenset(), Colour.RED, int]
    keys += [Point(1, 2.0), ("ab", "c"), ("a", "bc"), 2**64, -1, 1 + 1j]
    assert len({digest(key) for key in keys}) == len(keys)


# Keys of every kind, built alike here and in a new interpreter (as __main__, where str hashes are salted
# afresh), which records them to a file that three such interpreters share and prints their digests.
KEYS = """
import dataclasses, enum
class Colour(enum.Enum):
    RED = 1
@dataclasses.dataclass(frozen=True)
class Point:
    x: int
    y: float
keys = [("text", 1.5, b"raw", None, True), frozenset({"a", "b", "c"}), Colour.RED, int, Point(1, 2.5)]
"""
RECORD_KEYS = """
import json, sys
from adaptive_tessarin_cache import AdaptiveCache
from adaptive_tessarin_cache.record import digest
c = AdaptiveCache(capacity=64, record=sys.argv[1])
for _ in range(200):
    for key in keys:
        c.get(key)  # the first time a miss, whose store gives its cost; then a hit
        c[key] = 1  # a store of a held key: a line of its own
print(json.dumps([digest(key) for key in keys]))
"""


def test_digests_are_the_same_in_every_process_and_processes_share_a_file(tmp_path):
    path = tmp_path / "calls.csv"
    runs = [
        subprocess.Popen(
            [sys.executable, "-c", KEYS + RECORD_KEYS, str(path)],
            stdout=subprocess.PIPE,
            env={**os.environ, "PYTHONHASHSEED": str(seed)},
        )
        for seed in range(1, 4)
    ]
    outputs = [json.loads(run.communicate()[0]) for run in runs]
    assert [run.returncode for run in runs] == [0, 0, 0]
    here: dict = {"__name__": "__main__"}
    exec(KEYS, here)
    assert outputs == [[digest(key) for key in here["keys"]]] * 3
    lines = recorded(path)  # one header, every line whole
    assert len(lines) == 3 * 5 * (1 + 199 * 2) and {key for key, _ in lines} == set(outputs[0])
    assert {cost for _, cost in lines} == {1.0}


def test_threads_and_forked_children_write_whole_lines(tmp_path):
    path = tmp_path / "calls.csv"
    c = AdaptiveCache(capacity=64, record=path)

    @cached(maxsize=32, record=path)
    def f(x):
        return x

    def work(seed):
        for i in range(3000):
            f((seed * 7 + i) % 100)
            c[i % 50] = i

    children = []
    for seed in range(2):
        pid = os.fork()
        if pid == 0:
            try:
                work(seed)
            finally:
                os._exit(0)  # no exit handlers: only the lines already written count
        children.append(pid)
    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [os.waitpid(pid, 0)[1] for pid in children] == [0, 0]
    assert len(recorded(path)) == 6 * 2 * 3000


# --- replay --------------------------------------------------------------------------------------


def test_a_recording_replays_with_its_costs(tmp_path, capsys):
    path = tmp_path / "calls.log"  # any name: the header says it is a CSV trace

    @cached(maxsize=16, record=path)
    def f(x):
        return sum(range(x * 10))

    keys = [(i * i + 7 * i) % 97 for i in range(1500)]
    for key in keys:
        f(key)
    assert replay_main(["replay", str(path), "--capacity", "16", "--no-compare", "--quiet", "--json"]) == 0
    (trace,) = json.loads(capsys.readouterr().out)["traces"]
    assert trace["requests"] == len(keys) and trace["distinct_keys"] == len(set(keys))
    assert trace["costs"] == "from the trace"
    adaptive = trace["results"][0]
    assert adaptive["kind"] == "adaptive" and adaptive["hits"] + adaptive["misses"] == len(keys)
    assert 0.0 < adaptive["miss_cost"] < 1.0  # seconds of computing, not a unit per miss
