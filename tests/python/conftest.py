import json

import pytest

EXAMPLE_CONFIG = {
    "cache": {
        "capacity": 1024,
        "num_of_quanta": 16,
        "num_of_blocks": 3,
        "sample_rate": 8,
        "aging_window_multiplier": 10,
        "decision_window_multiplier": 4,
        "seed": 42,
        "sample_size": 8,
    },
    "count_min_sketch": {"error": 0.01, "probability": 0.99},
    "blocks": [
        {"type": "fifo", "initial_quanta": 2},
        {"type": "alru", "initial_quanta": 8},
        {"type": "cost_aware_lfu", "initial_quanta": 6},
    ],
}


@pytest.fixture
def write_config(tmp_path):
    """Writes a configuration (a dict, or raw text) to a file and returns its path."""
    counter = iter(range(1_000_000))

    def write(config=EXAMPLE_CONFIG):
        path = tmp_path / f"config{next(counter)}.json"
        path.write_text(config if isinstance(config, str) else json.dumps(config))
        return str(path)

    return write
