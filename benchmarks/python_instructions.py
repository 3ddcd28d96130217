"""Instructions and simulated last-level cache misses per Python-level operation, under cachegrind.

Wall-clock timings of 100-300 ns operations move by up to 2x on a shared
machine; cachegrind counts the instructions an operation executes and the data
cache misses a simulated hierarchy would take, and gives the same figures on
every run of the same build. Each figure is the difference between a child
that warms the cache and then runs OPS operations, and one that only warms it,
divided by OPS, so interpreter start-up, warm-up and making the keys cancel
out.

  hit   ``c[k]`` of keys the cache holds, in a shuffled order
  miss  ``c[k] = None`` of keys never seen before, on a full cache

The simulated caches are a 32 KiB L1 and a 1 MiB last level (LL, about one
core's L2 here), so LL misses count the data loads and stores that leave the
core. L1 misses are left out: an 8-way L1 is sensitive to where the stack
happens to lie, and they move by several per operation between two runs.

    python benchmarks/python_instructions.py [--keys int|str] [--ops N] [--only NAME]

Needs valgrind (Debian's ``valgrind``); caches that cannot be imported are left out.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

MAXSIZE = 1 << 16
CACHES = {
    "adaptive_tessarin_cache.AdaptiveCache": "from adaptive_tessarin_cache import AdaptiveCache as C; c = C(capacity=M)",
    "cachebox.LRUCache": "from cachebox import LRUCache as C; c = C(M)",
    "lru-dict LRU": "from lru import LRU as C; c = C(M)",
    "cachetools.LRUCache": "from cachetools import LRUCache as C; c = C(M)",
}
EVENTS = {"I   refs": "instructions", "LLd misses": "LL misses"}


def child(name: str, op: str, keys: str, ops: int, timed: bool) -> None:
    """Warm a cache and make the keys of `ops` operations; run them when `timed`."""
    gc.disable()  # a collection in one child and not in the other would count as the operations' work
    namespace: dict = {"M": MAXSIZE}
    exec(CACHES[name], namespace)
    c = namespace["c"]
    key = (lambda i: i) if keys == "int" else (lambda i: f"key:{i}")
    for i in range(2 * MAXSIZE):
        c[key(i)] = None
    if op == "hit":
        held = [k for k in (key(i) for i in range(2 * MAXSIZE)) if k in c]
        random.Random(1).shuffle(held)
        data = (held * (ops // max(len(held), 1) + 1))[:ops]

        def run(c, data):
            for k in data:
                c[k]
    else:
        data = [key(10 * MAXSIZE + i) for i in range(ops)]

        def run(c, data):
            for k in data:
                c[k] = None

    if timed:
        run(c, data)


def counts(name: str, op: str, keys: str, ops: int, timed: bool) -> dict[str, int]:
    with tempfile.TemporaryDirectory() as tmp:
        cmd = [
            "valgrind",
            "--tool=cachegrind",
            "--cache-sim=yes",
            "--D1=32768,8,64",
            "--LL=1048576,16,64",
            f"--cachegrind-out-file={os.path.join(tmp, 'out')}",
            sys.executable,
            __file__,
            "--child",
            name,
            op,
            keys,
            str(ops),
            "run" if timed else "prepare",
        ]
        # A fixed hash seed lays str keys out alike in both children, so the warm-ups match.
        env = {**os.environ, "PYTHONHASHSEED": "0"}
        err = subprocess.run(cmd, capture_output=True, text=True, check=True, env=env).stderr
    found = {}
    for line in err.splitlines():
        for event, label in EVENTS.items():
            m = re.search(re.escape(event) + r":\s+([\d,]+)", line)
            if m:
                found[label] = int(m.group(1).replace(",", ""))
    return found


def available(name: str) -> bool:
    try:
        exec(CACHES[name].split(";")[0], {})
        return True
    except ImportError:
        return False


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--keys", choices=("int", "str"), default="int")
    ap.add_argument("--ops", type=int, default=40_000)
    ap.add_argument("--only", help="substring of the cache names to count")
    ap.add_argument("--json", help="also write the rows to this file")
    ap.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        name, op, keys, ops, mode = args.child
        child(name, op, keys, int(ops), mode == "run")
        # No teardown: freeing a cache whose order the operations shuffled would count as their work.
        sys.stdout.flush()
        os._exit(0)
    if shutil.which("valgrind") is None:
        print("valgrind is not installed", file=sys.stderr)
        return 1
    print(f"{args.keys} keys, maxsize 2^16, {args.ops:,} operations; per operation:\n")
    print("| cache | operation | instructions | LL misses |")
    print("|---|---|---|---|")
    rows = []
    for name in CACHES:
        if (args.only and args.only not in name) or not available(name):
            continue
        for op in ("hit", "miss"):
            base = counts(name, op, args.keys, args.ops, False)
            full = counts(name, op, args.keys, args.ops, True)
            per = {label: (full[label] - base[label]) / args.ops for label in EVENTS.values()}
            rows.append({"name": name, "op": op, **per})
            print(
                f"| {name} | {op} | {per['instructions']:,.0f} | {per['LL misses']:.1f} |",
                flush=True,
            )
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"keys": args.keys, "ops": args.ops, "maxsize": MAXSIZE, "rows": rows}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
