"""``python -m adaptive_tessarin_cache``: the trace-replay command line (see ``replay/cli.py``).

The replay tool needs the ``replay`` extra (NumPy, zstandard, tqdm,
matplotlib); the cache itself needs nothing at run time.
"""

from __future__ import annotations

import sys


def main(argv: list[str] | None = None) -> int:
    try:
        from .replay.cli import main as replay_main
    except ImportError as exc:
        print(
            f"adaptive_tessarin_cache: the replay tool needs its dependencies: "
            f"pip install 'adaptive-tessarin-cache[replay]' ({exc})",
            file=sys.stderr,
        )
        return 1
    return replay_main(argv)


if __name__ == "__main__":
    sys.exit(main())
