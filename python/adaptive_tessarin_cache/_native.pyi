"""Native helpers of adaptive_tessarin_cache"""

from typing import Any

def check_config(path: str | bytes) -> str:
    """The message that building a cache from this configuration file would print, or '' when it is valid."""

class Replayer:
    """Replays requests on one cache built from a JSON configuration text: the adaptive cache, or, with `split`, a cache that keeps that split of quanta."""

    def __init__(self, config: str, split: list[int] | None = None) -> None: ...
    def feed(self, keys: Any, costs: Any, sizes: Any) -> None:
        """Replays the next requests: uint64 keys, float64 costs, uint64 sizes (arrays of one length)."""
    def result(self) -> dict[str, Any]:
        """Counts, miss cost, adopted moves and miss cost per window so far."""
    @property
    def split(self) -> list[int]: ...

def next_access(keys: Any) -> Any:
    """For each request, the index of the next request for the same key, or -1."""

def block_kinds() -> list[tuple[str, str]]:
    """(configuration type, block name) of every block policy, e.g. ('fifo', 'FIFO'), in the engine's order."""
