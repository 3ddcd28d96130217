"""Trace replay: read request traces, replay them on the adaptive cache and
on fixed splits of it, compare with other policies, and show how the split
of quanta moves."""
