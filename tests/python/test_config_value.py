"""The configuration as one checked native value: made once per user operation,
immutable, and sized by the engine's rules."""

import copy
import json
import pickle

import pytest
from adaptive_tessarin_cache import AdaptiveCache, ConfigError, default_config
from adaptive_tessarin_cache import __main__ as command_line
from adaptive_tessarin_cache.config import Config, configure


@pytest.fixture
def json_texts(monkeypatch):
    """Counts the JSON texts made or read: by the json module and by the native value."""
    made = []

    def counted(owner, name):
        original = getattr(owner, name)

        def call(*args, **kwargs):
            made.append(name)
            return original(*args, **kwargs)

        monkeypatch.setattr(owner, name, call if owner is json else staticmethod(call))

    for name in ("dumps", "loads", "dump", "load"):
        counted(json, name)
    for name in ("from_json", "from_file", "restore"):
        counted(Config, name)
    original_to_json = Config.to_json

    def to_json(self):
        made.append("to_json")
        return original_to_json(self)

    monkeypatch.setattr(Config, "to_json", to_json)
    return made


def replay_one_trace(tmp_path):
    trace = tmp_path / "trace.txt"
    trace.write_text("".join(f"{k % 97}\n" for k in range(5000)))
    assert command_line.main(["replay", str(trace), "--capacity", "64", "--quiet", "--jobs", "1"]) == 0


OPERATIONS = [
    ("construction from the defaults", lambda tmp: AdaptiveCache(maxsize=4096)),
    ("construction from a mapping", lambda tmp: AdaptiveCache(default_config(capacity=256), seed=3)),
    ("resize", lambda tmp: AdaptiveCache(maxsize=4096).resize(1000)),
    ("pickle round trip", lambda tmp: pickle.loads(pickle.dumps(AdaptiveCache(maxsize=4096)))),
    ("replay of one trace at one capacity", replay_one_trace),
]


@pytest.mark.parametrize("operation", [op for _, op in OPERATIONS], ids=[name for name, _ in OPERATIONS])
def test_each_user_operation_makes_and_reads_at_most_two_json_texts(operation, json_texts, tmp_path, capsys):
    operation(tmp_path)
    assert len(json_texts) <= 2, json_texts


def test_a_config_is_a_value():
    config = configure(maxsize=4096)
    resized = config.with_capacity(1000)
    assert (config.capacity, resized.capacity) == (4096, 1000)  # the original is unchanged
    assert resized.to_dict()["cache"]["sample_rate"] == default_config(capacity=1000)["cache"]["sample_rate"]
    assert config.split == tuple(
        (t, q) for t, q in (("fifo", 1), ("cost_aware_lfu", 12), ("greedy_dual", 3), ("gds", 0), ("gdsf", 0))
    )
    assert config.to_dict() == default_config(maxsize=4096)
    assert Config.from_json(config.to_json(), max_memory=config.max_memory) == config
    with pytest.raises(AttributeError):
        config.capacity = 5  # type: ignore[misc]
    for copied in (pickle.loads(pickle.dumps(config)), copy.deepcopy(config)):
        assert copied == config and copied.profile == "package" and copied.overrides == {"capacity": 4096}
        assert copied.with_capacity(3) == config.with_capacity(3)  # the recipe came along
    assert configure(config) is config
    # A cache pickles the configuration it runs, recipe and profile included.
    replay = configure(profile="replay", maxsize=4096)
    copied = pickle.loads(pickle.dumps(AdaptiveCache(replay))).config
    assert copied.profile == "replay" and copied.with_capacity(100) == replay.with_capacity(100).for_mapping()


TWICE = json.dumps(default_config()).replace('"seed": 42', '"seed": 42, "seed": 7')


def test_a_refused_configuration_raises_config_error_with_the_engines_words():
    cases = [
        (lambda: Config.from_json(TWICE, max_memory=None), 'gives the member "seed" twice in one object'),
        (lambda: configure(maxsize=2**30), "above the budget of 2.0 GiB"),
        (lambda: configure(maxsize=64).with_capacity(2**30), "above the budget of 2.0 GiB"),
        (lambda: Config.from_mapping({"cache": {}}, max_memory=None), "ERROR: Failed to read cache config"),
        (lambda: Config.defaults("nope", {}, max_memory=None), "unknown profile 'nope'"),
    ]
    for make, words in cases:
        with pytest.raises(ValueError, match=words):
            make()
    with pytest.raises(TypeError, match="unknown configuration setting 'colour'"):
        configure(colour="blue")
    assert issubclass(ConfigError, ValueError)


def test_a_cache_pickled_by_an_earlier_version_loads_with_its_recipe():
    # Its state held the configuration's text and the defaults' keyword overrides as given.
    state = (json.dumps(default_config(maxsize=64)), {"maxsize": 64}, 2**31, None, None, None, None, None)
    cache = AdaptiveCache.__new__(AdaptiveCache)
    cache.__setstate__((state, [("a", 1, 1.0, 1, float("inf"))], None))
    assert cache["a"] == 1 and cache.config.overrides == {"capacity": 64}
    cache.resize(10)
    assert cache.config == configure(maxsize=10)
