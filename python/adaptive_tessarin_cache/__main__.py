"""``python -m adaptive_tessarin_cache``: the trace-replay command line (see ``replay/cli.py``).

The replay tool needs the ``replay`` extra (NumPy, zstandard, tqdm,
matplotlib); the cache itself needs nothing at run time.  The command line
imports the extra's modules only when a command runs, so ``--help`` works
without it, and a missing one ends the run with one line naming the extra.
"""

from __future__ import annotations

import sys


def main(argv: list[str] | None = None) -> int:
    from .replay.cli import main as replay_main

    return replay_main(argv)


if __name__ == "__main__":
    sys.exit(main())
