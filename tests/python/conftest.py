import json
import sys
from pathlib import Path

import pytest

# The extension module _adaptive_tessarin_cache_impl is a CPython 3.13 module, built for 3.13 alone;
# the package runs on every Python it is built for.
ENGINE_MODULE_REASON = "the extension module _adaptive_tessarin_cache_impl is built for CPython 3.13 alone"
needs_engine_module = pytest.mark.skipif(sys.version_info[:2] != (3, 13), reason=ENGINE_MODULE_REASON)

# The example configuration: the package's default file, read from the source tree.
EXAMPLE_CONFIG_PATH = Path(__file__).resolve().parents[2] / "python" / "adaptive_tessarin_cache" / "default_config.json"
EXAMPLE_CONFIG = json.loads(EXAMPLE_CONFIG_PATH.read_text())


@pytest.fixture
def write_config(tmp_path):
    """Writes a configuration (a dict, or raw text) to a file and returns its path."""
    counter = iter(range(1_000_000))

    def write(config=EXAMPLE_CONFIG):
        path = tmp_path / f"config{next(counter)}.json"
        path.write_text(config if isinstance(config, str) else json.dumps(config))
        return str(path)

    return write
