"""Where the time of a profiled benchmark goes, from a call-graph profile.

    perf record -F 2000 -g -o perf.data build/bench-prof/benchmarks/tessarin_bench \
        --benchmark_filter='Workload/Controller/1048576' --benchmark_repetitions=5
    python benchmarks/perf_breakdown.py perf.data [--move]

With --move the paths are the parts of an adopted move (the AdoptedMove/Total
benchmark): samples outside its timed calls are left out.

Each sample is put in one *path* (which operation of the cache it belongs to,
from its call stack) and one *work* category (what its innermost frame does,
from the leaf symbol), and the table gives the share of samples of each pair.
Build with frame pointers (-fno-omit-frame-pointer) so the stacks are whole;
inlined code counts as the function it was inlined into.
"""

from __future__ import annotations

import re
import subprocess
import sys
from collections import Counter

# First match wins, searched from the outermost frame inwards for PATHS and
# on the leaf symbol for WORK.
PATHS = [
    ("harness", r"bench::RequestStream|ZipfGenerator|warm_up|refill|next_chunk|benchmark::State::PauseTiming|_dl_"),
    ("decision/move", r"AdaptiveTessarinCache::decide|rebuild_ghosts|move_quantum|prepare_for_copy"),
    ("shadow+ghost replay", r"AdaptiveTessarinCache::replay_sampled"),
    ("main insert", r"AdaptiveTessarinCache::insert\b|TessarinCache::insert_item"),
    ("main lookup", r"AdaptiveTessarinCache::lookup|TessarinCache::get_item"),
    ("popitem", r"AdaptiveTessarinCache::popitem|evict_item"),
]
# Conditions on the whole stack below BM_AdoptedMove (frames joined by newlines).
MOVE_PATHS = [
    (
        "untimed (copies, frees, warm-up)",
        lambda st: re.search(
            r"TessarinCache::TessarinCache$|TessarinCacheProxy::TessarinCacheProxy|~|"
            r"AdaptiveTessarinCache::(lookup|insert|popitem)|RequestStream|_dl_",
            st,
            re.M,
        ),
    ),
    ("ghost copy assignment", lambda st: "rebuild_ghosts" in st and "operator=" in st),
    ("ghost move_quantum", lambda st: "rebuild_ghosts" in st and "move_quantum" in st),
    ("shadow prepare_for_copy (rebuild)", lambda st: "rebuild_ghosts" in st),
    ("main+shadow move_quantum", lambda st: "move_quantum" in st),
]

WORK = [
    ("clock (system_clock::now)", r"clock_gettime|__vdso"),
    ("sketch add/estimate/hash", r"CountMinSketch"),
    (
        "ALRU victim window",
        r"SampledBlock<tessarin::RecencyRanking>::insert_item|uniform_int_distribution|mersenne_twister_engine<unsigned int|mersenne_twister_engine<unsigned long, 32ul",
    ),
    ("cost-aware LFU victim window", r"SampledBlock<tessarin::CostAwareLFURanking>::insert_item"),
    ("FIFO block", r"FIFOBlock::insert_item"),
    ("selection (nth_element)", r"__introselect|nth_element|__adjust_heap|__unguarded_partition|__insertion_sort"),
    ("ring copy (memcpy/calloc)", r"memcpy|memmove|calloc|memset|__libc_malloc|_int_malloc|_int_free|cfree|free$"),
    ("sampling hash (XXH3)", r"is_sampled|XXH3"),
    ("key index rewrite (reindex_block)", r"reindex_block"),
    ("key index copy (flat_hash_map)", r"raw_hash_set<.*>::raw_hash_set|raw_hash_set.*operator=|resize"),
    (
        "key index + entry access (TessarinCache)",
        r"TessarinCache::(get_item|insert_item|move_quantum|prepare_for_copy)|raw_hash_set|absl",
    ),
    (
        "block copy / quantum hand-over",
        r"TessarinCache::operator=|clone_blocks_of|Block::Block|accept_quanta|move_first_quantum_to|move_quanta_to|prepare_for_copy",
    ),
    ("controller bookkeeping (proxy contains inlined)", r"AdaptiveTessarinCache::"),
    ("kernel (page faults)", r"^\[k\]|page_fault|clear_page|do_anonymous"),
    ("benchmark loop + stream", r"BM_|RequestStream|pow|mersenne_twister_engine<unsigned long, 64ul"),
]


def classify(table, frames, default="other"):
    for name, pattern in table:
        rx = re.compile(pattern)
        if any(rx.search(f) for f in frames):
            return name
    return default


def samples(perf_data: str):
    out = subprocess.run(
        ["perf", "script", "-i", perf_data, "-F", "ip,sym"], capture_output=True, text=True, check=True
    ).stdout
    for block in out.split("\n\n"):
        frames = []
        for line in block.strip().splitlines():
            parts = line.strip().split(None, 1)
            if len(parts) == 2:
                sym = parts[1]
                if parts[0].startswith("ffffffff"):
                    sym = "[k] " + sym
                frames.append(sym)
        if frames:
            yield frames  # innermost first


def main() -> int:
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    move = "--move" in sys.argv
    if len(args) != 1:
        print(__doc__)
        return 2
    pairs: Counter = Counter()
    total = 0
    for frames in samples(args[0]):
        outer_first = list(reversed(frames))
        if move:
            if not any("BM_AdoptedMove" in f for f in frames):
                continue
            outer_first = outer_first[next(i for i, f in enumerate(outer_first) if "BM_AdoptedMove" in f) + 1 :]
        path = "other"
        if move:
            stack = "\n".join(outer_first)
            path = next((name for name, test in MOVE_PATHS if test(stack)), "other")
        else:
            for name, pattern in PATHS:  # the first path any frame names decides
                if any(re.search(pattern, f) for f in outer_first):
                    path = name
                    break
        work = classify(WORK, frames[:1])
        pairs[(path, work)] += 1
        total += 1
    paths = Counter()
    works = Counter()
    for (p, w), n in pairs.items():
        paths[p] += n
        works[w] += n
    print(f"{total} samples")
    print("\nby path")
    for p, n in paths.most_common():
        print(f"  {100 * n / total:5.1f}%  {p}")
    print("\nby work")
    for w, n in works.most_common():
        print(f"  {100 * n / total:5.1f}%  {w}")
    print("\nby path and work (>= 0.5%)")
    for (p, w), n in pairs.most_common():
        if 100 * n / total >= 0.5:
            print(f"  {100 * n / total:5.1f}%  {p:22s} {w}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
