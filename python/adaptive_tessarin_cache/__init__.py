"""An adaptive, cost-aware in-memory cache."""
