"""Configurations of the package: defaults, overrides, and the engine's checks as ConfigError."""

import copy
import glob
import importlib.util
import json
import os
import re
import subprocess
import sys
import tempfile

import pytest
from adaptive_tessarin_cache import AdaptiveCache, ConfigError, check_config, default_config, validate_config
from adaptive_tessarin_cache.config import PROFILES, apply_overrides, config_file, load_config_file, write_config
from conftest import EXAMPLE_CONFIG, needs_engine_module

READ_FAILURE = "ERROR: Failed to read cache config: "


def changed(edit):
    config = copy.deepcopy(EXAMPLE_CONFIG)
    edit(config)
    return config


def without(section, key):
    return changed(lambda c: c[section].pop(key))


def block(index, **fields):
    return changed(lambda c: c["blocks"][index].update(fields))


# Configurations the engine would refuse by printing a line and ending the process.
REFUSED = [
    (
        "missing key",
        without("cache", "seed"),
        READ_FAILURE + "[json.exception.type_error.302] type must be number, but is null",
    ),
    (
        "missing controller key",
        without("cache", "decision_window_multiplier"),
        READ_FAILURE + "[json.exception.type_error.302] type must be number, but is null",
    ),
    (
        "wrong type",
        changed(lambda c: c["cache"].update(capacity="1024")),
        READ_FAILURE + "[json.exception.type_error.302] type must be number, but is string",
    ),
    (
        "block type not a string",
        block(0, type=3),
        READ_FAILURE + "[json.exception.type_error.302] type must be string, but is number",
    ),
    (
        "blocks an object",
        changed(lambda c: c.update(blocks={"a": 1})),
        READ_FAILURE + "[json.exception.type_error.305] cannot use operator[] with a numeric argument with object",
    ),
    (
        "num_of_quanta",
        changed(lambda c: c["cache"].update(num_of_quanta=12, capacity=1000)),
        "num_of_quanta is not a power of 2",
    ),
    ("capacity", changed(lambda c: c["cache"].update(capacity=1000)), "cache_capacity is not a power of 2"),
    ("sample_rate", changed(lambda c: c["cache"].update(sample_rate=3)), "sample_rate is not a power of 2"),
    ("initial quanta", block(2, initial_quanta=17), "The initial quanta of 2 is not valid"),
    ("initial quanta before type", block(1, initial_quanta=17, type="FIFO"), "The initial quanta of 1 is not valid"),
    ("block type", block(0, type="FIFO"), "ERROR: Unknown block type: FIFO"),
    ("one block", changed(lambda c: c["cache"].update(num_of_blocks=1)), "num_of_blocks must be 2 or higher"),
    ("no blocks", changed(lambda c: c.pop("blocks")), "mismatch between the number of blocks and their definitions"),
    (
        "block count",
        changed(lambda c: c["cache"].update(num_of_blocks=4)),
        "mismatch between the number of blocks and their definitions",
    ),
    ("quanta sum", block(2, initial_quanta=5), "the total quanta isn't the same as the num_of_quanta"),
]


@pytest.mark.parametrize("config, message", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_refused_configuration_raises_the_engines_message(config, message, write_config):
    path = write_config(config)
    for source in (config, path):
        with pytest.raises(ConfigError) as caught:
            AdaptiveCache(source)
        assert caught.value.message == str(caught.value) == message
        assert isinstance(caught.value, ValueError)
        assert check_config(source) == message


@needs_engine_module
@pytest.mark.parametrize("config, message", [case[1:] for case in REFUSED[::3]], ids=[case[0] for case in REFUSED[::3]])
def test_message_is_what_the_engine_prints_before_exiting(config, message, write_config):
    """The package's message and the engine's own output on the same file agree."""
    run = subprocess.run(
        [
            sys.executable,
            "-c",
            "import sys, _adaptive_tessarin_cache_impl as e; e.AdaptiveTessarinCacheImpl(sys.argv[1])",
            write_config(config),
        ],
        capture_output=True,
        text=True,
    )
    assert (run.returncode, run.stderr) == (1, message + "\n")


@needs_engine_module
@pytest.mark.parametrize(
    "text",
    ["", "{} // comment", "{} {}", "[1, 2]", '{"cache": }'],
    ids=["empty", "comment", "two values", "array at top", "syntax"],
)
def test_text_the_engine_cannot_read_raises_its_exception_text(text, write_config):
    import _adaptive_tessarin_cache_impl as engine

    path = write_config(text)
    with pytest.raises(RuntimeError) as raised:
        engine.AdaptiveTessarinCacheImpl(path)
    with pytest.raises(ConfigError) as caught:
        AdaptiveCache(path)
    assert caught.value.message == str(raised.value)
    assert caught.value.message.startswith("[json.exception.")


@needs_engine_module
@pytest.mark.skipif(importlib.util.find_spec("libcachesim") is None, reason="needs the libcachesim wheel")
def test_the_engines_errors_keep_their_text_beside_libcachesim(write_config):
    """The libcachesim wheel registers a pybind11 exception translator that every module of the
    process shares; the engine's own errors must not go through it. In a process of its own, so
    that the wheel is loaded before the engine whatever ran before."""
    pytest.importorskip("libcachesim")  # not installed, or left out of the sanitizer run
    run = subprocess.run(
        [
            sys.executable,
            "-c",
            "import sys, libcachesim, _adaptive_tessarin_cache_impl as e\n"
            "try:\n    e.AdaptiveTessarinCacheImpl(sys.argv[1])\n"
            "except RuntimeError as exc:\n    print(exc)",
            write_config('{"cache": }'),
        ],
        capture_output=True,
        text=True,
    )
    assert run.stdout.startswith("[json.exception.parse_error.101] parse error at line 1, column 11"), run.stdout


def test_missing_file(tmp_path):
    path = str(tmp_path / "absent.json")
    with pytest.raises(ConfigError, match="^ERROR: Failed to open config file: " + path + "$"):
        AdaptiveCache(path)


def test_dict_that_is_not_json():
    with pytest.raises(ConfigError, match="not expressible as JSON"):
        AdaptiveCache(changed(lambda c: c["cache"].update(seed={1, 2})))


def test_valid_sources_build_the_same_cache(write_config, tmp_path):
    path = write_config()
    for source in (EXAMPLE_CONFIG, path, path.encode(), tmp_path / os.path.basename(path)):
        cache = AdaptiveCache(source)
        assert cache.maxsize == 1024
        assert [tuple(b) for b in cache.stats().split] == [("FIFO", 2), ("ALRU", 8), ("CostAwareLFU", 6)]
        assert check_config(source) == ""
        validate_config(source)


def test_defaults_and_overrides():
    # The default file's sizes with the one default chain, a longer sketch aging window, the logical clock, the
    # controller's settings and a sketch sized to capacity.
    expected = copy.deepcopy(EXAMPLE_CONFIG)
    expected["cache"]["num_of_blocks"] = 5
    # The first block keeps a quantum (a new entry always has a block to enter) and any capacity is taken.
    expected["blocks"] = [
        {"type": "fifo", "initial_quanta": 1, "min_quanta": 1},
        {"type": "cost_aware_lfu", "initial_quanta": 12},
        {"type": "greedy_dual", "initial_quanta": 3},
        {"type": "gds", "initial_quanta": 0},
        {"type": "gdsf", "initial_quanta": 0},
    ]
    expected["cache"]["capacity_rule"] = "any"
    expected["cache"]["aging_window_multiplier"] = 100
    expected["cache"]["clock"] = "logical"
    expected["cache"]["prepare_source_only"] = True
    expected["cache"]["move_entries_per_request"] = PROFILES["package"].changes["move_entries_per_request"]
    expected["controller"] = dict(PROFILES["package"].changes["controller"])
    expected["count_min_sketch"] = {"error": 2 / 8192, "probability": 0.75, "counter_bits": 16}
    assert default_config() == expected
    config = default_config(capacity=4096, seed=7, error=0.05)
    assert (config["cache"]["capacity"], config["cache"]["seed"], config["count_min_sketch"]["error"]) == (
        4096,
        7,
        0.05,
    )
    assert AdaptiveCache(capacity=4096).maxsize == 4096

    # A block list given alone brings its count and its quanta along.
    two = default_config(blocks=[("fifo", 1), {"type": "alru", "initial_quanta": 3}])
    assert two["blocks"] == [
        {"type": "fifo", "initial_quanta": 1, "min_quanta": 1},
        {"type": "alru", "initial_quanta": 3},
    ]
    assert (two["cache"]["num_of_blocks"], two["cache"]["num_of_quanta"]) == (2, 4)
    assert [tuple(b) for b in AdaptiveCache(blocks=[("fifo", 1), ("alru", 3)]).stats().split] == [
        ("FIFO", 1),
        ("ALRU", 3),
    ]
    # ... unless they are given too, and then the checks speak.
    with pytest.raises(ConfigError, match="^the total quanta isn't the same as the num_of_quanta$"):
        AdaptiveCache(blocks=[("fifo", 1), ("alru", 3)], num_of_quanta=8)

    # Overrides apply to a dict without changing it.
    original = copy.deepcopy(EXAMPLE_CONFIG)
    assert AdaptiveCache(EXAMPLE_CONFIG, capacity=2048).maxsize == 2048
    assert EXAMPLE_CONFIG == original
    assert apply_overrides(EXAMPLE_CONFIG, sample_size=4)["cache"]["sample_size"] == 4

    with pytest.raises(TypeError, match="unknown configuration setting 'capasity'"):
        AdaptiveCache(capasity=4096)
    with pytest.raises(TypeError, match="not to a file"):
        AdaptiveCache("config.json", capacity=4096)


def adapting_cache(**setting):
    """A 64-entry cache of 4 quanta, every access sampled and a short decision window: moves come often."""
    return AdaptiveCache(
        capacity=64,
        sample_rate=1,
        decision_window_multiplier=1,
        blocks=[("fifo", 1), ("alru", 2), ("cost_aware_lfu", 1)],
        **setting,
    )


def test_prepare_source_only_is_an_optional_setting():
    assert "prepare_source_only" not in EXAMPLE_CONFIG["cache"]
    assert default_config()["cache"]["prepare_source_only"] is True
    assert default_config("replay")["cache"]["prepare_source_only"] is True
    assert default_config(prepare_source_only=False)["cache"]["prepare_source_only"] is False
    cache = adapting_cache(prepare_source_only=True)
    for key in range(2000):
        cache[key % 300] = key
    assert len(cache) == 64
    with pytest.raises(ConfigError, match="type must be boolean, but is number"):
        AdaptiveCache(prepare_source_only=1)


def test_move_entries_per_request_is_an_optional_setting():
    assert "move_entries_per_request" not in EXAMPLE_CONFIG["cache"]
    for profile in ("package", "replay"):
        assert default_config(profile)["cache"]["move_entries_per_request"] > 0
    # Moves keep being adopted on a stream whose character changes; a spread
    # move hands its capacity over during the requests that follow.
    for per_request in (0, 1, 3):
        cache = adapting_cache(move_entries_per_request=per_request)
        splits = set()
        for key in range(3000):
            cache[key % 300 if key // 500 % 2 else key % 40] = key
            assert len(cache) <= 64
            splits.add(cache.stats().split)
        assert len(cache) == 64
        assert len(splits) > 1
        assert all(sum(quanta for _, quanta in split) == 4 for split in splits)
    with pytest.raises(ConfigError, match="^cache.move_entries_per_request must be a whole number of at least 0$"):
        AdaptiveCache(move_entries_per_request=-1)


def test_counter_bits_is_an_optional_sketch_setting():
    from adaptive_tessarin_cache.config import memory_estimate

    assert "counter_bits" not in EXAMPLE_CONFIG["count_min_sketch"]
    wide = default_config(capacity=2**16, counter_bits=32)
    narrow = default_config(capacity=2**16, counter_bits=16)
    assert narrow["count_min_sketch"]["counter_bits"] == 16
    # 2 rows of 8 counters per entry, each 2 bytes narrower
    saved = memory_estimate(json.dumps(wide))["main"] - memory_estimate(json.dumps(narrow))["main"]
    assert saved == pytest.approx(2**16 * 2 * 8 * 2)
    cache = AdaptiveCache(capacity=256, counter_bits=16)
    for key in range(3000):
        cache[key % 400] = key
    assert len(cache) == 256
    for bits in (8, "16", 16.0):
        with pytest.raises(ConfigError, match="^count_min_sketch counter_bits must be 16 or 32$"):
            validate_config(default_config(counter_bits=bits))


def test_temporary_files_are_removed(monkeypatch, tmp_path):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    AdaptiveCache()
    with pytest.raises(ConfigError):
        AdaptiveCache(capacity=0)
    with config_file(EXAMPLE_CONFIG) as path:
        assert json.load(open(path)) == EXAMPLE_CONFIG
    assert glob.glob(str(tmp_path / "*")) == []

    written = write_config(EXAMPLE_CONFIG)
    assert os.path.dirname(written) == str(tmp_path) and json.load(open(written)) == EXAMPLE_CONFIG
    assert write_config(EXAMPLE_CONFIG, tmp_path / "mine.json") == str(tmp_path / "mine.json")


# Numbers the engine would truncate or wrap, and what it would build only at a
# cost the machine cannot bear: refused by the package, never built.
PACKAGE_REFUSED = [
    (
        "fractional capacity",
        changed(lambda c: c["cache"].update(capacity=2.5)),
        "capacity must be a whole number from 0 to 2^64 - 1, not 2.5",
    ),
    (
        "capacity that wraps",
        changed(lambda c: c["cache"].update(capacity=2**66 + 2**14)),
        "capacity must be a whole number from 0 to 2^64 - 1, not 73786976294838222848",
    ),
    (
        "negative seed",
        changed(lambda c: c["cache"].update(seed=-1)),
        "seed must be a whole number from 0 to 2^64 - 1, not -1",
    ),
    (
        "fractional quanta",
        block(0, initial_quanta=2.5),
        "initial_quanta of block 0 must be a whole number from 0 to 2^64 - 1, not 2.5",
    ),
    (
        "quanta sum that wraps",
        changed(
            lambda c: (
                c["cache"].update(num_of_quanta=2**63, capacity=2**63),
                [b.update(initial_quanta=2**63) for b in c["blocks"]],
            )
        ),
        "the total quanta isn't the same as the num_of_quanta",
    ),
    (
        "aging window of 0 accesses",  # the sketch would age on every access: 6,739 operations in 20 s at 2^20
        changed(lambda c: c["cache"].update(aging_window_multiplier=0)),
        "aging_window_multiplier must be at least 1: with 0 the sketch ages on every access",
    ),
    (
        "decision window that wraps",
        changed(lambda c: c["cache"].update(decision_window_multiplier=2**60)),
        "decision_window_multiplier x capacity must be below 2^64, not 1180591620717411303424",
    ),
]


@pytest.mark.parametrize(
    "config, message", [case[1:] for case in PACKAGE_REFUSED], ids=[case[0] for case in PACKAGE_REFUSED]
)
def test_numbers_the_engine_would_truncate_or_wrap_are_refused(config, message, write_config):
    for source in (config, write_config(config)):
        with pytest.raises(ConfigError) as caught:
            AdaptiveCache(source)
        assert caught.value.message == message
        assert check_config(source) == message


def test_integral_floats_are_whole_numbers():
    assert AdaptiveCache(changed(lambda c: c["cache"].update(capacity=1024.0, seed=7.0))).maxsize == 1024


@pytest.mark.parametrize(
    "overrides, needs",
    [
        (
            {
                "blocks": [("fifo", 2)] * 28 + [("fifo", 1)] * 72,
                "num_of_quanta": 128,
                "capacity": 1024,
                "controller": {"moves": "all"},  # a ghost for each of the 9,900 ordered pairs
            },
            "GiB",
        ),
        ({"error": 5e-9}, "GiB"),
        ({"capacity": 2**30}, "GiB"),
        ({"capacity": 2**58, "aging_window_multiplier": 10}, "TiB"),  # 100 x 2^58 would wrap first
    ],
    ids=["100 blocks on 1024 entries", "tiny sketch error", "capacity 2^30", "capacity 2^58"],
)
def test_a_configuration_beyond_the_memory_budget_is_refused_before_it_is_built(overrides, needs):
    config = default_config(**overrides)
    with pytest.raises(ConfigError) as caught:
        AdaptiveCache(config)
    message = caught.value.message
    assert message.startswith("the configuration needs about ") and needs in message
    assert "above the budget of 2.0 GiB; give max_memory (bytes) to allow it" in message
    assert check_config(config) == message


def test_max_memory_sets_the_budget():
    config = default_config(capacity=2**16)
    assert check_config(config) == ""
    assert "above the budget of 1.0 MiB" in check_config(config, max_memory=2**20)
    assert check_config(default_config(capacity=2**30), max_memory=None) == ""
    with pytest.raises(ConfigError, match="above the budget of 1.0 MiB"):
        AdaptiveCache(capacity=2**16, max_memory=2**20)


def test_estimate_follows_what_a_full_cache_holds():
    from adaptive_tessarin_cache.config import memory_estimate

    small = memory_estimate(json.dumps(default_config(capacity=2**16)))
    large = memory_estimate(json.dumps(default_config(capacity=2**18)))
    # 8 ghosts for the pivot rule's moves among 5 blocks, and the admission ghost
    assert small["total"] == small["main"] + small["copies"] and small["ghosts"] == 9
    assert 3.5 < large["main"] / small["main"] < 4.5  # entries x 32 bytes, the index, the sketch
    # the rings (the blocks' shares add up to the capacity) and the exact blocks' rankings (20 bytes
    # an entry, counted once: one block may hold them all), then the index (at most 16/5 slots of 16
    # bytes) and the sketch (2 rows of 8 two-byte counters per entry), and each block's fixed part (its
    # random engine, about 5 KiB)
    assert 2**16 * (32 + 20 + 2 * 8 * 2) < small["main"]
    assert small["main"] <= 2**16 * (32 + 20 + 16 * 16 / 5 + 2 * 8 * 2) + 5 * 6 * 1024 + 4096
    # the shadow and two ghosts, each with 1/64 of the entries and of the sketch's counters
    assert small["copies"] < small["main"] / 4


@pytest.mark.parametrize(
    "content, message",
    [
        ('{"cache": {"capacity": 1024}}'.encode("utf-16"), "[json.exception.parse_error.101] "),
        ('{"cache": "caf\xe9"}'.encode("latin-1"), "[json.exception.parse_error.101] "),
        (None, "ERROR: Failed to read config file: "),
    ],
    ids=["utf-16", "latin-1", "directory"],
)
def test_check_config_reports_what_it_cannot_read(tmp_path, content, message):
    path = tmp_path / "config.json"
    if content is None:
        path.mkdir()
    else:
        path.write_bytes(content)
    assert message in check_config(str(path))
    with pytest.raises(ConfigError):
        AdaptiveCache(str(path))


def nested(levels):
    """The example configuration with a member that makes it nest `levels` deep, as a dict and as text."""
    deep = []
    for _ in range(levels - 2):
        deep = [deep]
    text = json.dumps(EXAMPLE_CONFIG)[:-1] + ', "deep": ' + "[" * (levels - 1) + "]" * (levels - 1) + "}"
    return changed(lambda c: c.update(deep=deep)), text


TOO_DEEP = "the configuration nests arrays and objects more than 64 levels deep"


@pytest.mark.parametrize("levels, message", [(64, ""), (65, TOO_DEEP), (100_000, TOO_DEEP)])
def test_nesting_is_bounded_at_64_levels_in_files_and_dicts(levels, message, write_config):
    config, text = nested(levels)
    path = write_config(text)
    assert check_config(config) == check_config(path) == message
    if not message:
        assert AdaptiveCache(config, capacity=4096).maxsize == 4096 and load_config_file(path) == config
        return
    builds = [
        lambda: AdaptiveCache(config),
        lambda: AdaptiveCache(config, capacity=4096),  # overrides copy the dict first
        lambda: AdaptiveCache(path),
        lambda: load_config_file(path),
    ]
    for build in builds:
        with pytest.raises(ConfigError, match=f"^{message}$"):
            build()


def test_a_configuration_file_is_read_up_to_one_mebibyte(write_config):
    text = json.dumps(EXAMPLE_CONFIG)
    at_bound = write_config(text + " " * (2**20 - len(text)))
    past_bound = write_config(text + " " * (2**20 + 1 - len(text)))
    assert check_config(at_bound) == "" and load_config_file(at_bound) == EXAMPLE_CONFIG
    for path in (past_bound, "/dev/zero"):
        message = (
            f"ERROR: Failed to read config file: {path} (larger than 1 MiB, the size limit of a configuration file)"
        )
        assert check_config(path) == message
        for build in (AdaptiveCache, load_config_file):
            with pytest.raises(ConfigError, match=f"^{re.escape(message)}$"):
                build(path)
    with pytest.raises(ConfigError, match="^the configuration is larger than 1 MiB as JSON"):
        AdaptiveCache(changed(lambda c: c.update(padding="x" * 2**20)))


def test_load_config_file_fails_as_json_load_does(tmp_path, write_config):
    with pytest.raises(FileNotFoundError):
        load_config_file(tmp_path / "absent.json")
    with pytest.raises(json.JSONDecodeError):
        load_config_file(write_config('{"cache": }'))
    (tmp_path / "latin-1.json").write_bytes('{"cache": "caf\xe9"}'.encode("latin-1"))
    with pytest.raises(UnicodeDecodeError):
        load_config_file(tmp_path / "latin-1.json")
    # brackets inside strings do not nest
    assert load_config_file(write_config({"note": "[" * 100 + '\\"{' * 100})) == {"note": "[" * 100 + '\\"{' * 100}


def test_a_path_with_a_nul_byte_is_refused(write_config):
    makers = [AdaptiveCache]
    if sys.version_info[:2] == (3, 13):  # the extension module's too, where it is built
        import _adaptive_tessarin_cache_impl as engine

        makers.append(engine.AdaptiveTessarinCacheImpl)
    path = write_config()
    for make in makers:
        with pytest.raises(ValueError, match="null"):
            make(path + "\0.ignored")


@pytest.mark.parametrize(
    "profile, capacity, sample_rate, counters",
    [
        ("package", 1024, 8, 8192),
        ("package", 1 << 16, 64, 8 << 16),  # the shadow stays near 1024 entries
        ("replay", 256, 1, 4096),  # every key sampled up to 512 entries; never fewer than 4096 counters
        ("replay", 4096, 8, 32768),
        ("replay", 1 << 16, 128, 8 << 16),
    ],
)
def test_sample_rate_and_sketch_follow_capacity(profile, capacity, sample_rate, counters):
    config = default_config(profile, capacity=capacity)
    assert config["cache"]["sample_rate"] == sample_rate
    assert 2 / config["count_min_sketch"]["error"] == counters
    assert check_config(config) == ""
    assert default_config(profile, capacity=capacity, error=0.01)["count_min_sketch"]["error"] == 0.01


def test_clock_and_controller_overrides():
    config = default_config(clock="wall", controller={"reference": "main"})
    assert config["cache"]["clock"] == "wall" and config["controller"] == {"reference": "main"}
    assert AdaptiveCache(config).maxsize == 1024
    assert (
        check_config(default_config(controller={"max_step": 0}))
        == "controller.max_step must be a whole number of at least 1"
    )


def test_the_chain_controller_keys_are_optional_and_checked():
    """The controller keys "moves", "admission", "max_margin" and "single_blocks": both profiles set
    the first three, with one chain; the example file leaves them out, and the engine's reader refuses
    bad values."""
    assert not {"moves", "admission", "max_margin"} & set(EXAMPLE_CONFIG.get("controller", {}))
    replay, package = default_config("replay"), default_config()
    assert [b["type"] for b in replay["blocks"]] == [b["type"] for b in package["blocks"]]
    assert [b["type"] for b in replay["blocks"]] == ["fifo", "cost_aware_lfu", "greedy_dual", "gds", "gdsf"]
    for config in (replay, package):
        assert {k: config["controller"][k] for k in ("moves", "admission", "max_margin")} == {
            "moves": "pivot",
            "admission": "adapt",
            "max_margin": 8,
        }
    assert check_config(replay) == ""
    for setting, message in [
        ({"moves": "ring"}, 'controller.moves must be "pivot", "window", "none" or "all"'),
        ({"single_blocks": "all"}, 'controller.single_blocks must be "track" or "off"'),
        ({"admission": "strict"}, 'controller.admission must be "adapt" or "fixed"'),
        ({"max_margin": 0}, "controller.max_margin must be a whole number of at least 1"),
    ]:
        assert check_config(default_config(controller=setting)) == message
    # A cache of four blocks under the pivot rule and adapted admission keeps its entries as it adapts.
    cache = AdaptiveCache(
        capacity=64,
        sample_rate=1,
        decision_window_multiplier=1,
        blocks=[("fifo", 1), ("alru", 1), ("cost_aware_lfu", 1), ("greedy_dual", 1)],
        controller={"moves": "pivot", "admission": "adapt", "max_margin": 4},
    )
    for key in range(3000):
        cache[key % 200 if key % 3 else key % 40] = key
    assert len(cache) == 64
