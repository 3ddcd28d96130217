"""The key mapping: its rule, its stability across processes, and that the package and the replay tool share it."""

import os
import subprocess
import sys

import pytest
from adaptive_tessarin_cache import engine_key
from adaptive_tessarin_cache.keys import engine_key as keys_engine_key
from adaptive_tessarin_cache.replay.traces import key_of

MAX = 2**64 - 1


def test_ints_in_range_are_themselves_and_the_rest_is_spread():
    assert engine_key is keys_engine_key
    assert [engine_key(k) for k in (0, 5, True, MAX)] == [0, 5, 1, MAX]
    others = ["x", ("x",), -1, 2**64, 1.5, None, ("x", 1), frozenset({1, 2}), "é", "\ud800"]
    mapped = [engine_key(k) for k in others]
    assert len(set(mapped)) == len(others) and all(0 <= m <= MAX for m in mapped)


def test_str_and_bytes_are_xxh3_of_their_utf8_bytes():
    assert engine_key("") == engine_key(b"") == 0x2D06800538D394C2  # XXH3-64 of no bytes, seed 0
    for text in ("user:42", "naïve ☃"):
        assert engine_key(text) == engine_key(text.encode("utf-8"))


def test_stable_across_processes_for_ints_str_and_bytes():
    keys = [7, MAX, "user:7", "ünï", b"\x00bytes", 1.5]
    if sys.version_info >= (3, 12):  # hash(None) is a constant from 3.12 on; before, it is None's address
        keys.append(None)
    script = "from adaptive_tessarin_cache import engine_key; print([engine_key(k) for k in %r])" % (keys,)
    outputs = {
        subprocess.run(
            [sys.executable, "-c", script],
            capture_output=True,
            text=True,
            check=True,
            env={**os.environ, "PYTHONHASHSEED": seed},
        ).stdout
        for seed in ("1", "2")
    }
    assert outputs == {f"{[engine_key(k) for k in keys]}\n"}


@pytest.mark.parametrize("text", ["0", "42", "18446744073709551615", "user:7", "18446744073709551616", "-1", "ab c"])
def test_the_replay_tool_gives_a_trace_key_what_the_package_gives_that_key(text):
    as_int = int(text) if text.isdigit() and int(text) <= MAX else None
    assert key_of(text) == engine_key(text if as_int is None else as_int)
