"""``python -m adaptive_tessarin_cache``: the trace-replay command line (see ``replay/cli.py``)."""

import sys

from .replay.cli import main

if __name__ == "__main__":
    sys.exit(main())
