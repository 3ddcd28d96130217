"""What the mapping never does: lose an entry without a report, return a stale value, or take a
capacity it should refuse. Each case is a way a hostile or hurried user once made it do so."""

import copy
import json
import math
import os
import pickle
import sys
import threading
import time
import warnings

import pytest
from adaptive_tessarin_cache import AdaptiveCache, ConfigError, cached, default_config
from adaptive_tessarin_cache.config import load_config_file


def recorder():
    reported = []
    return reported, lambda key, value: reported.append(key)


def test_resize_reports_every_entry_that_leaves_even_when_on_evict_raises():
    reported, on_evict = recorder()
    c = AdaptiveCache(maxsize=8, on_evict=on_evict)
    for i in range(8):
        c[i] = i
    c.resize(1)
    assert len(c) == 1 and len(reported) == 7 and sorted(reported + list(c)) == list(range(8))

    calls = []

    def raises_once(key, value):
        calls.append(key)
        if len(calls) == 1:
            raise RuntimeError("on_evict failed")

    c = AdaptiveCache(maxsize=64, on_evict=raises_once)
    for i in range(64):
        c[i] = i
    with pytest.raises(RuntimeError, match="on_evict failed"):
        c.resize(32)
    assert c.maxsize == 32 and len(c) == 32 and len(calls) == 32
    assert sorted(calls + list(c)) == list(range(64))


def test_resize_beside_writers_loses_no_key_and_returns_no_stale_value():
    c = AdaptiveCache(maxsize=512)
    stop = threading.Event()
    problems = []

    def writer(n):
        keys = range(n * 32, n * 32 + 32)  # 4 writers x 32 keys: they fit in every size the cache takes
        last = {}
        version = 0
        while not stop.is_set():
            version += 1
            for key in keys:
                c[key] = (key, version)
                last[key] = version
            for key in keys:
                got = c.get(key)
                if got != (key, last[key]):
                    problems.append((key, got, last[key]))

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for size in (256, 512, 200, 300, 128, 1000) * 3:
        c.resize(size)
    stop.set()
    for t in threads:
        t.join()
    assert problems == []


def test_resize_keeps_the_memory_budget_and_rederives_the_capacitys_settings():
    with pytest.raises(ConfigError, match="above the budget"):
        AdaptiveCache(capacity=2**26)
    c = AdaptiveCache(capacity=1024)
    with pytest.raises(ConfigError, match="above the budget"):
        c.resize(2**26)
    assert c.maxsize == 1024
    c.resize(2**16)
    fresh = default_config(capacity=2**16)
    resized = c.config.to_dict()
    assert resized["cache"]["sample_rate"] == fresh["cache"]["sample_rate"] > 8
    assert resized["count_min_sketch"]["error"] == fresh["count_min_sketch"]["error"]


@pytest.mark.parametrize(
    "round_trip",
    [
        pytest.param(lambda c: pickle.loads(pickle.dumps(c)), id="pickle"),
        pytest.param(copy.deepcopy, id="deepcopy"),
        pytest.param(lambda c: (c.resize(64), c)[1], id="resize"),
    ],
)
def test_an_entry_without_a_deadline_keeps_none_through_a_round_trip(round_trip):
    clock = Clock()
    c = AdaptiveCache(ttl=10.0, timer=clock)
    c.set("forever", 1, ttl=math.inf)
    c["default"] = 2
    c = round_trip(c)
    Clock.now = 1e6  # every copy of the timer reads it
    try:
        assert c.get("forever") == 1 and "default" not in c
    finally:
        Clock.now = 0.0


class Clock:
    """A module-level timer, so that a cache with it pickles; its copies share the time."""

    now = 0.0

    def __call__(self):
        return self.now


def test_a_configuration_file_with_a_byte_order_mark_round_trips(tmp_path):
    path = tmp_path / "bom.json"
    path.write_bytes(b"\xef\xbb\xbf" + json.dumps(default_config(capacity=64)).encode())
    assert load_config_file(path)["cache"]["capacity"] == 64  # as replay --config reads it
    c = AdaptiveCache(str(path))
    c["k"] = 1
    assert pickle.loads(pickle.dumps(c))["k"] == 1 and copy.deepcopy(c)["k"] == 1
    c.resize(32)
    assert c.maxsize == 32 and c["k"] == 1


def test_resize_and_pickle_keep_the_order_of_use_of_a_configuration_without_a_clock(tmp_path):
    config = default_config(capacity=16, blocks=[("fifo", 1), ("alru", 15)])
    del config["cache"]["clock"]  # a file that names no clock
    c = AdaptiveCache(config)
    for i in range(16):
        c[i] = i
    for i in range(8):
        c[i]  # the 8 keys read last, within the same millisecond as the stores
    restored = pickle.loads(pickle.dumps(c))
    c.resize(8)
    assert sorted(c) == list(range(8))
    restored.resize(8)
    assert sorted(restored) == list(range(8))


def test_a_new_entry_can_always_be_read_back():
    reported, on_evict = recorder()
    c = AdaptiveCache(maxsize=1, on_evict=on_evict)
    c["a"] = 1
    c["a"]
    assert c.set("b", 2) is True and "b" in c and reported == ["a"]
    assert c.setdefault("z", 9) == 9 and c["z"] == 9 and reported == ["a", "b"]

    # A skewed stream of costly keys, which moves every quantum it can to the cost-aware block.
    c = AdaptiveCache(maxsize=256)
    stored = 0
    for i in range(60_000):
        key = i % 64 if i % 2 else i
        if c.get(key) is None:
            stored += c.set(key, key, cost=100.0 if key < 64 else 0.01)
            assert key in c
    assert c.stats().rejections == 0 and dict(c.stats().split)["FIFO"] >= 1


@pytest.mark.parametrize("capacity", [1, 3, 7, 100, 1000, 4097])
def test_any_whole_capacity_holds_exactly_that_many_entries(capacity):
    c = AdaptiveCache(maxsize=capacity)
    for i in range(3 * capacity + 5):
        c[i] = i
    assert c.maxsize == len(c) == capacity
    c.resize(capacity + 1)
    for i in range(3 * capacity + 5, 4 * capacity + 9):
        c[i] = i
    assert c.maxsize == len(c) == capacity + 1

    @cached(maxsize=capacity)
    def square(x):
        return x * x

    assert [square(i) for i in range(capacity + 3)] == [i * i for i in range(capacity + 3)]
    assert square.cache_info().currsize == capacity


@pytest.mark.parametrize("value", [0, -1, 2**64, "16", True, None, math.nan, 2.5])
@pytest.mark.parametrize("name", ["maxsize", "capacity"])
def test_a_bad_capacity_is_one_line_naming_the_argument(name, value):
    with pytest.raises(ConfigError) as error:
        AdaptiveCache(**{name: value})
    message = str(error.value)
    assert "\n" not in message and message.startswith(name)
    if value is not None:
        assert message == f"{name} must be a whole number >= 1, got {value!r}"


def test_a_fork_while_another_thread_is_inside_the_cache_gives_the_child_a_free_cache():
    class SlowKey:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            time.sleep(0.5)  # while the cache is held
            return False

    c = AdaptiveCache()
    c[SlowKey()] = 1
    inside = threading.Thread(target=lambda: c.get(SlowKey()))
    inside.start()
    time.sleep(0.1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
        pid = os.fork()
    if pid == 0:  # the child: its first store must return
        try:
            c["child"] = 2
            os._exit(0 if c["child"] == 2 else 1)
        finally:
            os._exit(2)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        pytest.fail("the child hung on the cache's lock")
    inside.join()
    assert os.waitstatus_to_exitcode(status) == 0
    c["parent"] = 3  # and the parent's lock was given back
    assert c["parent"] == 3


if sys.platform != "linux":  # fork is what the last test is about
    del test_a_fork_while_another_thread_is_inside_the_cache_gives_the_child_a_free_cache
