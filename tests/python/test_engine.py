"""The extension module as Python code sees it: conversions, members, errors."""

import copy
import glob
import json
import os
import subprocess
import sys

import pytest
from conftest import ENGINE_MODULE_REASON, EXAMPLE_CONFIG

if sys.version_info[:2] != (3, 13):
    pytest.skip(ENGINE_MODULE_REASON, allow_module_level=True)

import _adaptive_tessarin_cache_impl as engine  # noqa: E402 - after the skip, which spares the import

SENTINEL = (0, (0.0, 2**64 - 1))


@pytest.fixture
def cache(write_config):
    return engine.AdaptiveTessarinCacheImpl(write_config())


def small_config(capacity=4, quanta=2):
    config = copy.deepcopy(EXAMPLE_CONFIG)
    config["cache"].update(capacity=capacity, num_of_quanta=quanta, num_of_blocks=2, sample_rate=1)
    config["blocks"] = [{"type": "fifo", "initial_quanta": 1}, {"type": "fifo", "initial_quanta": quanta - 1}]
    return config


def test_module_surface():
    assert engine.__doc__ == "Internal C++ implementation of The Adaptive Tessarin Cache"
    assert [name for name in dir(engine) if not name.startswith("__")] == ["AdaptiveTessarinCacheImpl"]
    cls = engine.AdaptiveTessarinCacheImpl
    assert cls.__init__.__doc__.rstrip().endswith("Initialize Tessarin cache with config file path")
    assert "default: tuple" in cls.get.__doc__ and "= (0.0, 0)" in cls.get.__doc__


@pytest.mark.parametrize(
    "path_type", [str, lambda p: p.encode(), lambda p: bytearray(p.encode())], ids=["str", "bytes", "bytearray"]
)
def test_constructor_takes_str_bytes_and_bytearray(write_config, path_type):
    cache = engine.AdaptiveTessarinCacheImpl(path_type(write_config()))
    assert repr(cache) == "FIFO: 2, ALRU: 8, CostAwareLFU: 6\n"
    assert cache.maxsize == 1024 and cache.currsize == 0 and len(cache) == 0 and cache.empty()


class IndexOnly:
    def __index__(self):
        return 8


class IntOnly:
    def __int__(self):
        return 9


@pytest.mark.parametrize(
    "key, stored_as",
    [(5, 5), (True, 1), (2**64 - 1, 2**64 - 1), (IndexOnly(), 8), (IntOnly(), 9)],
    ids=["int", "bool", "2**64-1", "__index__", "__int__"],
)
def test_accepted_keys(cache, key, stored_as):
    cache[key] = (1.5, 3)
    assert stored_as in cache
    assert cache[stored_as] == (1.5, 3)
    assert cache.keys() == [stored_as]


@pytest.mark.parametrize("key", [-1, 2**64, 1.0, "1", None], ids=["-1", "2**64", "float", "str", "None"])
def test_refused_keys_raise_type_error_and_count_nothing(cache, key):
    for call in (lambda: cache[key], lambda: cache.__setitem__(key, (1.0, 1)), lambda: key in cache):
        with pytest.raises(TypeError):
            call()
    assert len(cache) == 0


@pytest.mark.parametrize(
    "value, stored",
    [((2.5, 7), (2.5, 7)), ([2.5, 7], (2.5, 7)), ((2, 7), (2.0, 7)), ((2.5, 2**64 - 1), (2.5, 2**64 - 1))],
    ids=["tuple", "list", "int cost", "size 2**64-1"],
)
def test_value_conversions(cache, value, stored):
    cache[1] = value
    result = cache[1]
    assert result == stored and type(result) is tuple and type(result[0]) is float


@pytest.mark.parametrize(
    "value",
    [(2.5,), (2.5, 7, 1), "ab", (2.5, -1), (2.5, 1.5), 3.0, None],
    ids=["one item", "three items", "str", "negative size", "float size", "float", "None"],
)
def test_refused_values(cache, value):
    with pytest.raises(TypeError):
        cache[1] = value
    assert 1 not in cache


MAX_DOUBLE = 1.7976931348623157e308
COSTS = [
    # (cost, size, None when stored, else the refusal's message); any finite cost, negative ones
    # included, whose product with the size is finite.
    (float("nan"), 4, r"cost must be a finite number, got nan"),
    (float("inf"), 4, r"cost must be a finite number, got inf"),
    (float("-inf"), 0, r"cost must be a finite number, got -inf"),
    (1e308, 2, r"cost x size must be finite, got 1e\+308 x 2"),
    (-MAX_DOUBLE, 4, r"cost x size must be finite, got -1\.7976931348623157e\+308 x 4"),
    (-1.5, 4, None),
    (-5e-324, 4, None),
    (0.0, 4, None),
    (-0.0, 4, None),
    (5e-324, 4, None),
    (MAX_DOUBLE, 1, None),
    (1e308, 0, None),
]


@pytest.mark.parametrize("cost, size, refusal", COSTS, ids=[f"{cost!r} x {size}" for cost, size, _ in COSTS])
def test_costs_are_finite_numbers_with_a_finite_product(cache, cost, size, refusal):
    """Both ways in, the shortcut for a plain (float, int) tuple and the member
    with a list, refuse the same costs and leave what the key held."""
    cls = engine.AdaptiveTessarinCacheImpl
    cache[1] = (2.0, 3)
    for store in (lambda: cache.__setitem__(1, (cost, size)), lambda: cls.__setitem__(cache, 1, [cost, size])):
        if refusal is not None:
            with pytest.raises(ValueError, match=rf"^{refusal} \(key 1\)$"):
                store()
            assert cache[1] == (2.0, 3) and len(cache) == 1
        else:
            store()
            assert cache[1] == (cost, size)
    if refusal is not None:
        with pytest.raises(ValueError):
            cache[2] = (cost, size)
        assert 2 not in cache and cache.keys() == [1]


def test_get_by_position_and_keyword(cache):
    cache[3] = (1.25, 2)
    assert cache.get(3) == cache.get(key=3) == cache.get(3, (9.0, 9)) == cache.get(key=3, default=(9.0, 9)) == (1.25, 2)


def test_missing_keys(cache):
    with pytest.raises(KeyError) as raised:
        cache[42]
    assert raised.value.args == (42,)
    assert cache.get(42) == (0.0, 0)
    assert cache.get(42, default=(7.5, 3)) == (7.5, 3)
    assert len(cache) == 0 and 42 not in cache


def test_setitem_of_present_key_updates_in_place(cache):
    cache[1] = (1.0, 1)
    cache[1] = (4.0, 2)
    assert cache[1] == (4.0, 2) and len(cache) == 1


def test_properties_are_read_only(cache):
    for name in ("maxsize", "currsize"):
        with pytest.raises(AttributeError):
            setattr(cache, name, 1)


def test_del_leaves_the_key(cache):
    cache[1] = (1.0, 1)
    del cache[1]
    del cache[2]
    assert 1 in cache and len(cache) == 1


def test_popitem_newest_first_then_sentinel(write_config):
    cache = engine.AdaptiveTessarinCacheImpl(write_config(small_config()))
    assert cache.popitem() == SENTINEL
    for key in range(1, 7):
        cache[key] = (float(key), key)
    assert len(cache) == cache.currsize == 4
    assert cache.popitem() == (2, (2.0, 2))
    assert cache.popitem() == (1, (1.0, 1))
    assert cache.popitem() == SENTINEL


def test_keys_and_values_are_detached_lists(cache):
    for key in range(10):
        cache[key] = (key / 2, key)
    keys, values = cache.keys(), cache.values()
    assert isinstance(keys, list) and isinstance(values, list)
    assert sorted(zip(keys, values)) == [(k, (k / 2, k)) for k in range(10)]
    cache.clear()
    assert len(keys) == 10 and len(values) == 10
    assert len(cache) == 0 and cache.keys() == [] and cache.empty()
    cache[1] = (1.0, 1)
    with pytest.raises(TypeError, match="not iterable"):  # not a sequence of 0, 1, 2, ... ending in KeyError
        list(cache)


def test_clear_keeps_the_split_and_evicted_entries(write_config):
    cache = engine.AdaptiveTessarinCacheImpl(write_config(small_config()))
    for key in range(1, 6):
        cache[key] = (1.0, 1)
    cache.clear()
    assert repr(cache) == "FIFO: 1, FIFO: 1\n"
    assert cache.popitem() == (1, (1.0, 1))


def test_invalid_json_raises_runtime_error(write_config):
    with pytest.raises(RuntimeError, match="parse error"):
        engine.AdaptiveTessarinCacheImpl(write_config("{ // comment\n}"))


def run_child(path):
    code = f"import _adaptive_tessarin_cache_impl as e; e.AdaptiveTessarinCacheImpl({path!r}); print('built')"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(
    "mutate, message",
    [
        (lambda c: c["cache"].update(num_of_quanta=12), "num_of_quanta is not a power of 2"),
        (lambda c: c["cache"].update(capacity=1000), "cache_capacity is not a power of 2"),
        (
            lambda c: c["cache"].pop("seed"),
            "ERROR: Failed to read cache config: [json.exception.type_error.302] type must be number, but is null",
        ),
        (lambda c: c["blocks"][2].update(initial_quanta=5), "the total quanta isn't the same as the num_of_quanta"),
        (lambda c: c["blocks"][0].update(type="FIFO"), "ERROR: Unknown block type: FIFO"),
        (lambda c: c["cache"].update(num_of_blocks=1), "num_of_blocks must be 2 or higher"),
    ],
    ids=["num_of_quanta 12", "capacity 1000", "no seed", "quanta sum", "type FIFO", "one block"],
)
def test_configuration_errors_end_the_process(write_config, mutate, message):
    config = copy.deepcopy(EXAMPLE_CONFIG)
    mutate(config)
    result = run_child(write_config(config))
    assert (result.returncode, result.stdout, result.stderr) == (1, "", message + "\n")


def test_a_file_not_in_utf8_raises_runtime_error_with_the_parse_message(tmp_path):
    path = tmp_path / "utf16.json"
    path.write_bytes(json.dumps(EXAMPLE_CONFIG).encode("utf-16"))
    with pytest.raises(RuntimeError, match=r"parse error at line 1, column 1.*\\xff"):
        engine.AdaptiveTessarinCacheImpl(str(path))


def test_missing_file_ends_the_process(tmp_path):
    path = str(tmp_path / "absent.json")
    result = run_child(path)
    assert (result.returncode, result.stderr) == (1, f"ERROR: Failed to open config file: {path}\n")


def test_import_under_another_python_fails_with_version_message():
    built = glob.glob(os.path.join(os.path.dirname(engine.__file__), "_adaptive_tessarin_cache_impl*.so"))[0]
    try:
        prefix = subprocess.run(["pyenv", "prefix", "3.12"], capture_output=True, text=True, check=True).stdout.split()[
            0
        ]
    except (OSError, subprocess.CalledProcessError, IndexError):
        pytest.skip("no Python 3.12 from pyenv")
    code = (
        "import importlib.machinery, importlib.util, sys\n"
        f"loader = importlib.machinery.ExtensionFileLoader('_adaptive_tessarin_cache_impl', {built!r})\n"
        "found = importlib.util.spec_from_loader(loader.name, loader)\n"
        "try:\n    importlib.util.module_from_spec(found)\nexcept ImportError as e:\n    print(e)\n    print(sys.version)\n"
    )
    result = subprocess.run([os.path.join(prefix, "bin", "python"), "-c", code], capture_output=True, text=True)
    message, version = result.stdout.splitlines()
    assert message == (
        "Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_syntax_and_member_calls_agree(cache):
    """`c[k]`, `c[k] = v` and `k in c` take a shortcut for plain ints; it must match the members."""
    cls = engine.AdaptiveTessarinCacheImpl
    cache[7] = (1.5, 3)
    cls.__setitem__(cache, 8, (2.5, 4))
    assert cache[8] == cls.__getitem__(cache, 8) == (2.5, 4)
    assert cache[7] == cls.__getitem__(cache, 7) == (1.5, 3)
    assert (7 in cache, 9 in cache) == (cls.__contains__(cache, 7), cls.__contains__(cache, 9)) == (True, False)
    for lookup in (lambda: cache[9], lambda: cls.__getitem__(cache, 9)):
        with pytest.raises(KeyError) as raised:
            lookup()
        assert raised.value.args == (9,)
    assert len(cache) == 2


def test_subclass_overrides_are_respected(write_config):
    class Shouting(engine.AdaptiveTessarinCacheImpl):
        def __getitem__(self, key):
            return ("loud", super().__getitem__(key))

    cache = Shouting(write_config())
    cache[1] = (1.0, 1)
    assert cache[1] == ("loud", (1.0, 1))


UNINITIALISED_CALLS = {
    "subscript": lambda c: c[1],
    "assignment": lambda c: c.__setitem__(1, (1.0, 1)),
    "assignment of a list": lambda c: c.__setitem__(1, [1.0, 1]),
    "in": lambda c: 1 in c,
    "del": lambda c: c.__delitem__(1),
    "len": len,
    "repr": repr,
    "popitem": lambda c: c.popitem(),
    "get": lambda c: c.get(1),
    "keys": lambda c: c.keys(),
    "values": lambda c: c.values(),
    "clear": lambda c: c.clear(),
    "empty": lambda c: c.empty(),
    "maxsize": lambda c: c.maxsize,
    "currsize": lambda c: c.currsize,
}


@pytest.mark.parametrize("call", UNINITIALISED_CALLS.values(), ids=UNINITIALISED_CALLS.keys())
def test_an_instance_whose_init_never_ran_raises_type_error(call):
    bare = engine.AdaptiveTessarinCacheImpl.__new__(engine.AdaptiveTessarinCacheImpl)
    with pytest.raises(TypeError, match="not initialised"):
        call(bare)


def test_an_instance_whose_init_raised_raises_type_error(tmp_path):
    broken = tmp_path / "broken.json"
    broken.write_text("{")
    bare = engine.AdaptiveTessarinCacheImpl.__new__(engine.AdaptiveTessarinCacheImpl)
    with pytest.raises(RuntimeError):
        bare.__init__(str(broken))
    with pytest.raises(TypeError, match="not initialised"):
        bare[1]


def test_a_second_init_is_ignored(write_config):
    """The instance keeps its first controller (and entries); nothing is built
    for the second call, so nothing can leak."""
    cache = engine.AdaptiveTessarinCacheImpl(write_config(small_config(capacity=4)))
    cache[1] = (1.0, 1)
    cache.__init__(write_config())
    assert cache.maxsize == 4 and list(cache.keys()) == [1]
