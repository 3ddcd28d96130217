"""Cost models: the cost of a request whose trace gives it none.

``unit``
    Every request costs 1.0.
``size``
    A request costs its object size.  The cache weighs an entry by
    size x cost, so under this model a miss weighs size squared.
``lognormal``
    Each key draws its cost once from a log-normal distribution with median 1
    and shape ``sigma``, seeded: the same key always gets the same cost (for
    a given seed), whatever trace it appears in and wherever.
"""

from __future__ import annotations

import numpy as np

__all__ = ["COST_MODELS", "apply_costs", "lognormal_costs"]

COST_MODELS = ("unit", "size", "lognormal")

_MASK = np.uint64(2**64 - 1)


def _mix(x: np.ndarray) -> np.ndarray:
    """SplitMix64's finaliser over uint64 arrays (wrapping arithmetic)."""
    with np.errstate(over="ignore"):
        x = x ^ (x >> np.uint64(30))
        x = x * np.uint64(0xBF58476D1CE4E5B9)
        x = x ^ (x >> np.uint64(27))
        x = x * np.uint64(0x94D049BB133111EB)
        return x ^ (x >> np.uint64(31))


def lognormal_costs(keys: np.ndarray, seed: int = 0, sigma: float = 1.0) -> np.ndarray:
    """One cost per key in ``keys``: exp(sigma x z), z a standard normal draw
    that depends only on the key and the seed."""
    keys = np.asarray(keys, dtype=np.uint64)
    with np.errstate(over="ignore"):
        salt = _mix(np.array([seed & 0xFFFFFFFFFFFFFFFF], dtype=np.uint64))[0]
        h1 = _mix(keys ^ salt)
        h2 = _mix(h1 + np.uint64(0x9E3779B97F4A7C15))
    # Two uniforms in (0, 1] and [0, 1) from the top 53 bits; Box-Muller.
    u1 = ((h1 >> np.uint64(11)).astype(np.float64) + 1.0) * 2.0**-53
    u2 = (h2 >> np.uint64(11)).astype(np.float64) * 2.0**-53
    z = np.sqrt(-2.0 * np.log(u1)) * np.cos(2.0 * np.pi * u2)
    return np.exp(sigma * z)


def apply_costs(
    keys: np.ndarray, sizes: np.ndarray, costs: np.ndarray, model: str, seed: int = 0, sigma: float = 1.0
) -> np.ndarray:
    """The costs of the requests: each request's own cost, or, where it has
    none (NaN), the one ``model`` gives it."""
    if model not in COST_MODELS:
        raise ValueError(f"unknown cost model {model!r}; expected one of {', '.join(COST_MODELS)}")
    missing = np.isnan(costs)
    if not missing.any():
        return np.ascontiguousarray(costs, dtype=np.float64)
    out = np.array(costs, dtype=np.float64)
    if model == "unit":
        out[missing] = 1.0
    elif model == "size":
        out[missing] = sizes[missing].astype(np.float64)
    else:
        out[missing] = lognormal_costs(keys[missing], seed, sigma)
    return out
