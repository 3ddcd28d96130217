"""Coverage-guided fuzzing of AdaptiveCache, the package's native mapping, with atheris.

Each input builds a small cache (2 or 3 blocks of any policy, 1 to 16
entries, any ttl, quantum moves at once or spread over requests) and drives
it with operations decoded from the input, on a pool of keys that includes
hostile ones: equal hashes, hashes that share their low 32 bits, a hash or
engine key shared with another type,
an __eq__ or __hash__ that raises, an __eq__ that uses the cache (refused
with RuntimeError, which propagates or is swallowed), an unhashable key.
Values may have destructors that store their own key again, pop another key
or raise; on_evict may raise, store, look up or clear; a cost function may
raise or return numbers out of range. AdaptiveCache has no clock to inject:
a ttl of 1e-300 seconds expires at the next reading of the monotonic clock,
one of 1e9 never does, and both are deterministic.

Beside the cache runs a model: for each key a set of candidate states, a
value (by its tag), an expired value, or absent. Where the semantics are
deterministic there is one candidate: on_evict reports every eviction and
refusal (resizes included), so a stored key stays present until something
says otherwise. Where they are not, the model keeps every possibility (an
expired entry a call may already have removed)
and narrows them as it observes the cache. Every value the cache gives must
be a candidate of its key, and so must every absence; len stays within what
the candidates allow and never exceeds maxsize; stats().evictions equals
the on_evict calls.

User code runs once the operation it came from is complete: the values the
operation let go are dropped (their destructors run), then on_evict is
called for each entry it evicted. So the model keeps a log of operations in
the order they started (the harness's, and those of user code), each with
its own effect and the evictions it made, and applies the log in that order.

    python fuzz/mapping_fuzz.py [libFuzzer options] [corpus folders]
    MAPPING_FUZZ_TRACE=1 python fuzz/mapping_fuzz.py CRASH_FILE   # one input, each operation printed

`./run test` gives it a short run and `./run fuzz` a long one, with the
native modules built by clang with AddressSanitizer, UndefinedBehaviorSanitizer
and coverage feedback, besides the feedback from the package's Python code.
"""

import copy
import gc
import io
import math
import os
import pickle
import sys

import atheris

# Coverage of the mapping's Python side; the configuration checks, which
# every input runs alike, stay uninstrumented (they would take most of the time).
with atheris.instrument_imports(include=["adaptive_tessarin_cache.cache", "adaptive_tessarin_cache.keys"]):
    from adaptive_tessarin_cache import AdaptiveCache
    from adaptive_tessarin_cache.config import BLOCK_TYPES


class Boom(Exception):
    """Raised by hostile keys and cost functions: the operation changes nothing."""


class EvictBoom(Exception):
    """Raised by on_evict: it reaches the caller after the operation took effect."""


class Broken(AssertionError):
    """The cache and the model disagree."""


def check(condition, *what):
    if not condition:
        raise Broken(" ".join(map(str, what)))


REENTERED = "used from inside one of its own operations"
ABSENT = ("absent",)
TTLS = {"none": None, "long": 1e9, "instant": 1e-300}  # 1e-300 adds nothing: expired at the next reading


def expired(tag):
    return ("expired", tag)


def is_value(candidate):
    return isinstance(candidate, int)


# --- the log of operations ---------------------------------------------------------


class Op:
    """One operation on the cache: its effect on the model (a function of the
    number of refusals, or None) and the evictions it made."""

    __slots__ = ("effect", "evictions", "live_only")

    def __init__(self, effect=None):
        self.effect = effect
        self.evictions = []
        self.live_only = False  # a resize: expired entries leave silently, only live ones reach on_evict


class Run:
    """The state of the input being run."""

    cache = None
    hooks = False  # destructors and callbacks act only while set
    log = []  # Ops in the order they started
    stack = []  # the Ops running now, innermost last
    evictions = 0  # on_evict calls since the statistics were reset
    tags = 0


def new_tag():
    Run.tags += 1
    return Run.tags


def begin(effect=None):
    op = Op(effect)
    Run.log.append(op)
    Run.stack.append(op)
    return op


def end(op):
    check(Run.stack and Run.stack[-1] is op, "operations did not nest")
    Run.stack.pop()


# --- keys --------------------------------------------------------------------------


class Key:
    """Equal by number; many share a hash."""

    def __init__(self, number, hash_value=0):
        self.number, self.hash_value = number, hash_value

    def __hash__(self):
        return self.hash_value

    def __eq__(self, other):
        return type(other) is type(self) and other.number == self.number

    def __repr__(self):
        return f"{type(self).__name__}({self.number})"


class RaisingEq(Key):
    __hash__ = Key.__hash__

    def __eq__(self, other):
        raise Boom("__eq__")


class RaisingHash(Key):
    def __hash__(self):
        raise Boom("__hash__")


class ReentrantEq(Key):
    """Looks a key up while the cache searches: the RuntimeError leaves __eq__."""

    __hash__ = Key.__hash__

    def __eq__(self, other):
        op = begin()
        try:
            Run.cache.get(0)
        finally:
            end(op)
        return False


class SwallowingEq(Key):
    """Stores while the cache searches and swallows the RuntimeError: the search goes on."""

    __hash__ = Key.__hash__

    def __eq__(self, other):
        if Run.hooks:
            hook_store(Run.cache, 1, "default")
        return False


KEYS = [
    0,
    1,
    2,
    3,
    -1,  # -1 and -2 share a hash, so an engine key
    -2,
    2**70,
    "a",
    "b",
    b"a",  # the engine key of "a"
    1.5,
    ("t", 1),
    Key(0),  # the hash of 0
    Key(1),
    Key(2, hash("a")),
    RaisingEq(3),
    RaisingHash(4),
    ReentrantEq(5),
    SwallowingEq(6),
    # Hashes that share their low 32 bits: ints i << 32, and keys hashed (i << 32) | 5.
    1 << 32,
    2 << 32,
    Key(7, (1 << 32) | 5),
    Key(8, (2 << 32) | 5),
]
PLAIN_KEYS = 12  # KEYS[:12] never raise
UNHASHABLE = len(KEYS)  # stands for [] in operations: TypeError, nothing changes
INDEX = {id(key): i for i, key in enumerate(KEYS)}


def index_of(key):
    i = INDEX.get(id(key))
    check(i is not None, "the cache gave a key that was never stored:", repr(key))
    return i


# --- values ------------------------------------------------------------------------


class Value:
    __slots__ = ("tag",)

    def __init__(self, tag):
        self.tag = tag

    def __repr__(self):
        return f"{type(self).__name__}({self.tag})"


def hook_store(cache, i, ttl):
    """A store by user code, logged as an operation; refused inside __eq__, or failed by the cost function."""
    tag = new_tag()
    op = begin()
    try:
        if ttl == "default":
            cache[KEYS[i]] = Value(tag)
        else:
            cache.set(KEYS[i], Value(tag), ttl=TTLS[ttl])
        stored = True
    except EvictBoom:
        stored = True
    except RuntimeError as error:
        check(REENTERED in str(error), "unexpected RuntimeError:", error)
        stored = False
    except (Boom, ValueError):
        stored = False
    finally:
        end(op)
    if stored:
        op.effect = lambda model, refusals: model.stored(i, tag, ttl, refusals)


class StoresAgain(Value):
    """Its destructor stores its own key again (into the cache it holds: a cycle only the collector breaks)."""

    __slots__ = ("cache", "key")

    def __init__(self, tag, cache, key):
        super().__init__(tag)
        self.cache, self.key = cache, key

    def __del__(self):
        if Run.hooks:
            hook_store(self.cache, self.key, "default")


class PopsAnother(Value):
    """Its destructor pops another key."""

    __slots__ = ("key",)

    def __init__(self, tag, key):
        super().__init__(tag)
        self.key = key

    def __del__(self):
        if not Run.hooks or Run.cache is None:
            return
        op = begin()
        try:
            got = Run.cache.pop(KEYS[self.key], ABSENT)
        except RuntimeError as error:
            check(REENTERED in str(error), "unexpected RuntimeError:", error)
            return
        finally:
            end(op)
        op.effect = removal(self.key, ABSENT if got is ABSENT else got.tag, "pop() in a destructor")
        del got  # its own destructor's operations come after this one


class RaisesInDel(Value):
    __slots__ = ()

    def __del__(self):
        if Run.hooks:
            raise Boom("__del__")  # reported as unraisable, nothing else


# --- the model ---------------------------------------------------------------------


class Model:
    def __init__(self, maxsize, default_ttl):
        self.states = {}  # key index -> set of candidates: a tag, expired(tag) or ABSENT
        self.maxsize = maxsize
        self.default_ttl = default_ttl  # "none", "long" or "instant"

    def of(self, i):
        return self.states.get(i, {ABSENT})

    def stored(self, i, tag, ttl, refusals):
        """Key i stored: a refusal reaches on_evict, which the evictions applied after this tell."""
        if ttl == "default":
            ttl = self.default_ttl
        self.states[i] = {expired(tag) if ttl == "instant" else tag}

    def round_trip(self):
        """A copy holds what had not expired."""
        for i, state in self.states.items():
            self.states[i] = {c if is_value(c) or c is ABSENT else ABSENT for c in state}

    def saw_value(self, i, tag, what):
        check(tag in self.of(i), what, "gave", repr(KEYS[i]), tag, "; the model has", self.of(i))
        self.states[i] = {tag}

    def saw_absent(self, i, what):
        absent = {c for c in self.of(i) if not is_value(c)}
        check(absent, what, "does not find", repr(KEYS[i]), "; the model has", self.of(i))
        self.states[i] = absent

    def saw_evicted(self, i, tag, live_only=False):
        check(
            tag in self.of(i) or (not live_only and expired(tag) in self.of(i)),
            "evicted",
            repr(KEYS[i]),
            tag,
            self.of(i),
        )
        self.states[i] = {ABSENT}

    def resized(self, maxsize):
        """Expired entries left first, silently (whatever on_evict got was live)."""
        self.maxsize = maxsize
        for i, state in self.states.items():
            self.states[i] = {c if is_value(c) else ABSENT for c in state}

    def expired_all(self, removed):
        stale = sum(any(not is_value(c) and c is not ABSENT for c in s) for s in self.states.values())
        check(0 <= removed <= stale, "expire() removed", removed, "of at most", stale)
        for i, state in self.states.items():
            self.states[i] = {c if is_value(c) else ABSENT for c in state}

    def check_len(self, n):
        low = sum(all(is_value(c) for c in s) for s in self.states.values())
        high = sum(any(c is not ABSENT for c in s) for s in self.states.values())
        check(n <= self.maxsize, "len", n, "above maxsize", self.maxsize)
        check(low <= n <= high, "len", n, "outside", (low, high), self.states)

    def check_items(self, listed):
        for i, tag in listed.items():
            self.saw_value(i, tag, "items()")
        for i in list(self.states):
            if i not in listed:
                self.saw_absent(i, "items()")


def removal(i, found, what):
    """pop() or del: found is the tag, ABSENT, or None for a del that found the key."""

    def effect(model, refusals):
        if found is ABSENT:
            model.saw_absent(i, what)
            return
        if found is None:
            check(any(is_value(c) for c in model.of(i)), what, "removes", repr(KEYS[i]), model.of(i))
        else:
            model.saw_value(i, found, what)
        model.states[i] = {ABSENT}

    return effect


# --- one input ---------------------------------------------------------------------


def make_cache(fdp):
    blocks = fdp.ConsumeIntInRange(2, 3)
    quanta = 1 << fdp.ConsumeIntInRange(1, 2)
    shares, left = [], quanta
    for _ in range(blocks - 1):
        share = fdp.ConsumeIntInRange(0, left)
        shares.append(share)
        left -= share
    shares.append(left)
    types = [BLOCK_TYPES[fdp.ConsumeIntInRange(0, len(BLOCK_TYPES) - 1)] for _ in range(blocks)]
    if fdp.ConsumeBool():  # any whole number of entries, at least one per quantum
        capacity, rule = fdp.ConsumeIntInRange(quanta, 16), "any"
    else:  # a power of two, possibly below num_of_quanta: quanta of no entry
        capacity, rule = 1 << fdp.ConsumeIntInRange(0, 4), "power_of_two"
    overrides = {
        "capacity": capacity,
        "capacity_rule": rule,
        "num_of_quanta": quanta,
        "blocks": list(zip(types, shares, strict=True)),
        "sample_rate": 1,
        "sample_size": fdp.ConsumeIntInRange(0, 4),
        "move_entries_per_request": fdp.ConsumeIntInRange(0, 2),
        "decision_window_multiplier": fdp.ConsumeIntInRange(1, 2),
        "seed": fdp.ConsumeIntInRange(0, 3),
        "admission": "strict" if fdp.ConsumeBool() else "ties",
    }
    if fdp.ConsumeBool():
        overrides["controller"] = {}  # windows of decision_window_multiplier x capacity accesses: early moves
    ttl = ("none", "long", "instant")[fdp.ConsumeIntInRange(0, 2)]
    cost = fdp.ConsumeIntInRange(0, 4)
    evict = fdp.ConsumeIntInRange(0, 4)

    def on_evict(key, value):
        i, tag = index_of(key), value.tag
        Run.evictions += 1
        # The operation that evicted: the innermost one still running (user code
        # it ran has finished), whose effect its evictions belong to.
        (Run.stack[-1] if Run.stack else Op()).evictions.append((i, tag))
        if not Run.hooks or Run.cache is None:
            return
        if evict == 1:
            raise EvictBoom(key)
        if evict == 2 and i != 1:  # storing the very key a refusal reports would be refused again, without end
            hook_store(Run.cache, 1, "long")
        elif evict == 3:
            op = begin()
            try:
                got = Run.cache.get("a", ABSENT)
            finally:
                end(op)
            found = got if got is ABSENT else got.tag
            del got
            op.effect = lambda model, refusals: (
                model.saw_absent(7, "get() in on_evict") if found is ABSENT else model.saw_value(7, found, "get()")
            )
        elif evict == 4:
            op = begin(lambda model, refusals: model.states.clear())
            try:
                Run.cache.clear()
            finally:
                end(op)

    def cost_of(value):
        if cost == 1:
            return 2.5
        if cost == 2:
            raise Boom("cost")
        return math.nan if cost == 3 else -1.0  # ValueError

    cache = AdaptiveCache(
        cost=None if cost == 0 else cost_of,
        on_evict=on_evict,
        ttl=TTLS[ttl],
        max_memory=None,
        **overrides,
    )
    return cache, Model(cache.maxsize, ttl)


def make_value(fdp, cache):
    tag = new_tag()
    kind = fdp.ConsumeIntInRange(0, 7)
    if kind == 5:
        return StoresAgain(tag, cache, fdp.ConsumeIntInRange(0, len(KEYS) - 1))
    if kind == 6:
        return PopsAnother(tag, fdp.ConsumeIntInRange(0, len(KEYS) - 1))
    if kind == 7:
        return RaisesInDel(tag)
    return Value(tag)


def store_op(fdp, cache, op, kind, i, key):
    """c[key] = value, set(key, value, ...) or setdefault(key, value). The effect is set before
    the call: an exception of on_evict comes after the store."""
    value = make_value(fdp, cache)
    tag = value.tag
    ttl = "default"
    if kind == 1:
        ttl = ("default", "long", "instant")[fdp.ConsumeIntInRange(0, 2)]
    op.effect = lambda model, refusals: model.stored(i, tag, ttl, refusals)
    if kind == 0:
        cache[key] = value
    elif kind == 1:
        size = fdp.ConsumeIntInRange(0, 3) if fdp.ConsumeBool() else None
        cost = fdp.ConsumeIntInRange(0, 5) / 2 if fdp.ConsumeBool() else None
        cache.set(key, value, cost=cost, size=size, ttl=None if ttl == "default" else TTLS[ttl])
    else:
        got = cache.setdefault(key, value)
        if got is not value:
            present = got.tag
            op.effect = lambda model, refusals: model.saw_value(i, present, "setdefault()")
        del got
    del value  # a value the cache did not keep goes now, and its destructor with it


def update_op(fdp, cache):
    """update(pairs): one store after another, each logged as it is taken from the iterator; the
    keys never raise themselves, but a stored key's __eq__ may."""
    pairs = []
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        j = fdp.ConsumeIntInRange(0, PLAIN_KEYS - 1)
        pairs.append((j, make_value(fdp, cache)))
    current = []

    def feed():
        for j, value in pairs:
            if current:
                end(current.pop())
            tag = value.tag
            current.append(begin(lambda model, refusals, j=j, tag=tag: model.stored(j, tag, "default", refusals)))
            yield KEYS[j], value

    try:
        cache.update(feed())
    except EvictBoom:
        raise  # after the store taken last, which stands
    except Exception:  # the store taken last failed: the cost function, or a stored key's __eq__
        current[-1].effect = None
        raise
    finally:
        if current:
            end(current.pop())
        pairs.clear()


def views_op(cache):
    """len, iteration and the views, against each other."""
    pairs = list(cache.items())
    keys, values = list(cache), list(cache.values())
    check(len(keys) == len(values) == len(pairs), "views differ in length", len(keys), len(values), len(pairs))
    check(all(a is b for a, (b, _) in zip(keys, pairs, strict=True)), "keys() and items() differ")
    check(all(a is b for a, (_, b) in zip(values, pairs, strict=True)), "values() and items() differ")
    listed = {}
    for key, value in pairs:
        i = index_of(key)
        check(i not in listed, "items() lists", repr(key), "twice")
        listed[i] = value.tag
    n = len(cache)
    return lambda model, refusals: (model.check_items(listed), model.check_len(n))


OPERATIONS = (
    "c[key] = value",
    "set",
    "setdefault",
    "get",
    "c[key]",
    "peek or in",
    "pop",
    "del",
    "popitem",
    "clear",
    "expire",
    "update",
    "views",
    "reset_stats",
    "resize",
    "deepcopy or pickle",
)
TRACE = os.environ.get("MAPPING_FUZZ_TRACE") == "1"  # prints each operation: to follow a crash's input


def step(fdp, cache, op):
    """One operation of the input; sets op.effect."""
    kind = fdp.ConsumeIntInRange(0, 15)
    i = fdp.ConsumeIntInRange(0, len(KEYS))  # UNHASHABLE included
    key = [] if i == UNHASHABLE else KEYS[i]
    if TRACE:
        print(f"{OPERATIONS[kind]} {key!r}", file=sys.stderr)
    if kind <= 2:
        store_op(fdp, cache, op, kind, i, key)
    elif kind in (3, 4):  # get(key), c[key]
        try:
            got = cache.get(key, ABSENT) if kind == 3 else cache[key]
        except KeyError:
            got = ABSENT
        if got is ABSENT:
            op.effect = lambda model, refusals: model.saw_absent(i, "a lookup")
        else:
            tag = got.tag
            op.effect = lambda model, refusals: model.saw_value(i, tag, "a lookup")
        del got
    elif kind == 5:  # peek(key), key in c
        if fdp.ConsumeBool():
            got = cache.peek(key, ABSENT)
            if got is ABSENT:
                op.effect = lambda model, refusals: model.saw_absent(i, "peek()")
            else:
                tag = got.tag
                op.effect = lambda model, refusals: model.saw_value(i, tag, "peek()")
            del got
        elif key in cache:
            op.effect = lambda model, refusals: check(any(is_value(c) for c in model.of(i)), "in finds", repr(key))
        else:
            op.effect = lambda model, refusals: model.saw_absent(i, "in")
    elif kind in (6, 7):  # pop(key, default), del c[key]
        try:
            if kind == 6:
                got = cache.pop(key, ABSENT)
                found = got if got is ABSENT else got.tag
                del got
            else:
                del cache[key]
                found = None
        except KeyError:
            found = ABSENT
        op.effect = removal(i, found, "pop() or del")
    elif kind == 8:  # popitem()
        try:
            stored, got = cache.popitem()
        except KeyError:
            op.effect = lambda model, refusals: check(
                all(any(not is_value(c) for c in s) for s in model.states.values()), "popitem(): empty;", model.states
            )
            return
        op.effect = removal(index_of(stored), got.tag, "popitem()")
        del stored, got
    elif kind == 9:
        cache.clear()
        op.effect = lambda model, refusals: model.states.clear()
    elif kind == 10:
        removed = cache.expire()
        op.effect = lambda model, refusals: model.expired_all(removed)
    elif kind == 11:
        update_op(fdp, cache)
    elif kind == 12:
        op.effect = views_op(cache)
    elif kind == 13:
        cache.reset_stats()
        Run.evictions = 0
    elif kind == 14:  # every live entry stays or reaches on_evict; expired ones leave silently
        op.live_only = True
        cache.resize(fdp.ConsumeIntInRange(1, 16))
        op.effect = lambda model, refusals: model.resized(cache.maxsize)
    else:
        op.effect = lambda model, refusals: model.round_trip()
        Run.cache = deep_copy(cache, through_pickle=fdp.ConsumeBool())
        Run.evictions = 0  # a copy's statistics start at zero


class _Pickler(pickle.Pickler):
    """Pickles the cache's own state and refers to the harness's objects (keys, values, the local functions)."""

    def __init__(self, file, shared):
        super().__init__(file)
        self.shared = shared

    def persistent_id(self, obj):
        return id(obj) if id(obj) in self.shared else None


class _Unpickler(pickle.Unpickler):
    def __init__(self, file, shared):
        super().__init__(file)
        self.shared = shared

    def persistent_load(self, pid):
        return self.shared[pid]


def deep_copy(cache, through_pickle):
    """copy.deepcopy, or pickle.dumps and loads: both take the cache's reduction, keeping the keys, the values
    (their tags tell them apart) and the harness's functions themselves."""
    shared = {id(value): value for value in cache._values()}
    shared.update((id(key), key) for key in KEYS)
    cost, size, on_evict, _, _, timer = cache._init_args()
    shared.update((id(f), f) for f in (cost, size, on_evict, timer) if f is not None)
    # User code that stores while the copy is made would store into the original: it stays quiet meanwhile.
    hooks, Run.hooks = Run.hooks, False
    try:
        if not through_pickle:
            return copy.deepcopy(cache, shared)
        data = io.BytesIO()
        _Pickler(data, shared).dump(cache)
        data.seek(0)
        return _Unpickler(data, shared).load()
    finally:
        Run.hooks = hooks


def run_operations(fdp, cache, model):
    stats = cache.stats()
    while fdp.remaining_bytes() > 0:
        Run.log, Run.stack = [], []
        refusals = stats.rejections
        op = begin()
        try:
            step(fdp, Run.cache, op)
        except EvictBoom:
            pass  # after the operation's effect, which stands
        except (Boom, TypeError, ValueError) as error:  # a hostile key or cost function, an unhashable key
            check(type(error) is not TypeError or "unhashable" in str(error), "unexpected TypeError:", error)
            op.effect = None
        except RuntimeError as error:
            check(REENTERED in str(error), "unexpected RuntimeError:", error)
            op.effect = None
        finally:
            end(op)
            cache = Run.cache  # a deep copy replaces it
        check(not Run.stack, "operations still open:", len(Run.stack))
        if TRACE:
            print(f"  -> {len(cache)} entries: {[(k, v.tag) for k, v in cache._items()]}", file=sys.stderr)
        stats = cache.stats()
        refusals = stats.rejections - refusals if stats.rejections >= refusals else stats.rejections  # reset_stats
        for logged in Run.log:
            if logged.effect is not None:
                logged.effect(model, refusals)
            for i, tag in logged.evictions:
                model.saw_evicted(i, tag, logged.live_only)
        reported = stats.evictions + stats.rejections  # a refused value reaches on_evict too
        check(reported == Run.evictions, "stats() evicted and refused", reported, "but on_evict ran", Run.evictions)
        model.check_len(len(cache))


runs = 0


def TestOneInput(data):
    global runs
    fdp = atheris.FuzzedDataProvider(data)
    Run.log, Run.stack, Run.evictions = [], [], 0
    cache, model = make_cache(fdp)
    Run.cache, Run.hooks = cache, True
    collect_at_end = fdp.ConsumeIntInRange(0, 7) == 0
    try:
        run_operations(fdp, cache, model)
    finally:
        if collect_at_end:
            # Dropped with the hooks on: destructors store into a cache that only
            # they keep alive, while the collector takes it apart.
            Run.cache = model = None
            del cache
            gc.collect(0)  # the collector is off: all this input made is in the youngest generation
        else:
            Run.hooks = False
            cache.clear()
        Run.cache, Run.hooks, Run.log, Run.stack = None, False, [], []
        runs += 1
        if runs % 1024 == 0:
            gc.collect()  # whatever else made cycles


def main():
    # The harness's own branches (which outcome each operation had) guide the fuzzer too.
    for function in (step, store_op, update_op, hook_store, run_operations):
        globals()[function.__name__] = atheris.instrument_func(function)
    gc.disable()  # collections only where an input asks for one: a run repeats exactly
    sys.unraisablehook = lambda unraisable: None  # errors in destructors and late on_evict errors are expected
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
