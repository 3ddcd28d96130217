#include "python/memoized.hpp"

#include "python/capi_compat.hpp"
#include "python/keys.hpp"
#include "python/native_cache.hpp"

namespace tessarin::python {
namespace {

// The counts that one memoized function's cache_info() reports, whichever path
// made them: the native call counts its hits here directly, and the memo's
// Python paths (coroutines, a cache whose class replaces get, record=, the
// miss path's begin and end) through the methods. The cache's own Counters
// cannot stand in for them: a shared cache serves several functions, and a
// call given the computation in flight never reaches the cache. Changed under
// the GIL only, so each method is one atomic step.
struct MemoCountsObject {
    PyObject_HEAD unsigned long long stored_hits;  // calls answered by a stored result
    double stored_saved;  // each such hit at its key's measured computing time: what cache_info()'s estimator weighs
    unsigned long long shared_hits;  // calls given the result of a computation in flight
    double shared_saved;             // that computation's time less each caller's wait
    unsigned long long misses;       // calls that computed their result
    double miss_cost;                // the costs of the results the cache took
};

MemoCountsObject* as_counts(PyObject* object) {
    return reinterpret_cast<MemoCountsObject*>(object);
}

PyTypeObject memo_counts_type{PyVarObject_HEAD_INIT(nullptr, 0)};

struct MemoizedObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* dict;  // the attributes functools.update_wrapper and the decorator set
    PyObject* weakrefs;
    PyObject* func;
    PyObject* cache;         // the CacheCore
    PyObject* scope;         // None, or what keeps this function's keys apart in a shared cache
    PyObject* key_function;  // None: make_key's key (make_typed_key's when `typed`)
    PyObject* seconds;       // the memo's dict of each key's mean computing time
    PyObject* counts;        // the memo's MemoCounts
    bool timed;              // the cost the memo stores is that time, rounded: a hit saved the entry's cost
    PyObject* begin;         // the memo's begin(key), end(key, flight, value), fail(key, flight, error)
    PyObject* end;
    PyObject* fail;
    PyObject* land;       // the memo's _land(key, flight)
    PyObject* flights;    // the memo's dict of the keys in flight
    PyObject* orphans;    // (key, flight) pairs whose fail() or end() could not run: _land them when it can
    PyObject* tokens;     // cached_method: the instances' dict of id -> (weak reference, token); else None
    PyObject* dead;       // the list of tokens of collected instances
    PyObject* new_token;  // token(instance), which makes one
    PyObject* purge;      // purge(), which drops the entries of collected instances
    bool typed;
    // Tuples reused as the key of each call that finds its result, so that a
    // hit allocates nothing: while in use they hold borrowed references, and
    // none between calls (see ScratchKey).
    PyObject* scratch[4];  // the arguments, (arguments,), (token, key), (scope, key)
    bool scratch_busy;     // a call uses them (a key's __eq__ may call this function again)
};

MemoizedObject* as_memoized(PyObject* object) {
    return reinterpret_cast<MemoizedObject*>(object);
}

// The default key of a call: make_key's rule, written once. Its positional
// arguments, then, with keyword arguments, their (name, value) pairs sorted
// by name; make_typed_key's adds the type of each argument:
//
//   make_key(1, b=2)        ((1,), (("b", 2),))
//   make_typed_key(1, b=2)  ((1,), (("b", 2),), (int,), (int,))
//   make_typed_key(1)       ((1,), (int,))

// The (name, value) pairs of the keyword arguments, sorted by name.
PyObject* sorted_items(PyObject* const* values, PyObject* names) {
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    PyObject* items = PyList_New(count);
    if (items == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* pair = PyTuple_Pack(2, PyTuple_GET_ITEM(names, i), values[i]);
        if (pair == nullptr) {
            Py_DECREF(items);
            return nullptr;
        }
        PyList_SET_ITEM(items, i, pair);
    }
    PyObject* sorted = PyList_Sort(items) < 0 ? nullptr : PyList_AsTuple(items);
    Py_DECREF(items);
    return sorted;
}

// tuple(type(x) for x in items), or of the values of (name, value) pairs.
PyObject* types_of(PyObject* items, bool pairs) {
    const Py_ssize_t count = PyTuple_GET_SIZE(items);
    PyObject* types = PyTuple_New(count);
    if (types == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items, i);
        if (pairs) item = PyTuple_GET_ITEM(item, 1);
        PyTuple_SET_ITEM(types, i, Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(item))));
    }
    return types;
}

// How a default key is packed: a plain tuple for make_key's callers (hashed
// only when somebody hashes it, as any tuple), or a HashedKey for the
// memoizer's own lookups, whose hash is `hash` (-1: computed now).
struct KeyPacking {
    bool hashed;
    Py_hash_t hash;
};

PyObject* pack_key(PyObject* const* parts, Py_ssize_t count, KeyPacking packing) {
    if (packing.hashed) return hashed_key_pack(parts, count, packing.hash);
    PyObject* key = PyTuple_New(count);
    if (key == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(key, i, Py_NewRef(parts[i]));
    return key;
}

// The default key of these arguments (make_typed_key's when `typed`). Inlined
// into each caller, as it was when the call was its only one: out of line,
// a hit takes 2-5 more instructions (cachegrind), though it never calls it.
[[gnu::always_inline]] inline PyObject* default_key(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                                    bool typed, KeyPacking packing) {
    PyObject* positional = PyTuple_New(nargs);
    if (positional == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional, i, Py_NewRef(args[i]));
    PyObject* items = nullptr;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        items = sorted_items(args + nargs, kwnames);
        if (items == nullptr) {
            Py_DECREF(positional);
            return nullptr;
        }
    }
    PyObject* key;
    if (!typed) {
        PyObject* parts[] = {positional, items};
        key = pack_key(parts, items == nullptr ? 1 : 2, packing);
    } else {
        PyObject* positional_types = types_of(positional, false);
        PyObject* item_types = items == nullptr || positional_types == nullptr ? nullptr : types_of(items, true);
        PyObject* parts[] = {positional, items == nullptr ? positional_types : items, positional_types, item_types};
        if (positional_types == nullptr || (items != nullptr && item_types == nullptr)) key = nullptr;
        else key = pack_key(parts, items == nullptr ? 2 : 4, packing);
        Py_XDECREF(positional_types);
        Py_XDECREF(item_types);
    }
    Py_DECREF(positional);
    Py_XDECREF(items);
    return key;
}

// make_key(*args, **kwargs) and make_typed_key(*args, **kwargs) for Python.
PyObject* make_key_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return default_key(args, nargs, kwnames, false, {false, -1});
}

PyObject* make_typed_key_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return default_key(args, nargs, kwnames, true, {false, -1});
}

// The token that stands for `instance` in this method's keys (new reference).
PyObject* token_of(MemoizedObject* self, PyObject* instance) {
    if (PyList_GET_SIZE(self->dead) > 0) {
        PyObject* done = PyObject_CallNoArgs(self->purge);
        if (done == nullptr) return nullptr;
        Py_DECREF(done);
    }
    PyObject* ident = PyLong_FromVoidPtr(instance);
    if (ident == nullptr) return nullptr;
    PyObject* entry;
    const int found = PyDict_GetItemRef(self->tokens, ident, &entry);
    Py_DECREF(ident);
    if (found < 0) return nullptr;
    if (found > 0) {
        PyObject* token = nullptr;
        if (PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 2) {
            PyObject* referent;
            if (PyWeakref_GetRef(PyTuple_GET_ITEM(entry, 0), &referent) < 0) {
                Py_DECREF(entry);
                return nullptr;
            }
            if (referent == instance) token = Py_NewRef(PyTuple_GET_ITEM(entry, 1));
            Py_XDECREF(referent);
        }
        Py_DECREF(entry);
        if (token != nullptr) return token;
    }
    return PyObject_CallOneArg(self->new_token, instance);  // a new instance: the memo makes its token
}

// The memo's key of this call: the default key or the key function's, after
// the instance's token for a method. The default key, and a plain tuple the
// key function returns, become a HashedKey, so that the call hashes them once;
// `hash` is the default key's when the caller knows it already (else -1).
PyObject* call_key(MemoizedObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Py_hash_t hash) {
    PyObject* token = nullptr;
    if (self->tokens != Py_None) {
        if (nargs == 0) {
            PyErr_SetString(PyExc_TypeError, "a memoized method needs its instance as the first argument");
            return nullptr;
        }
        token = token_of(self, args[0]);
        if (token == nullptr) return nullptr;
        ++args;
        --nargs;
    }
    PyObject* key = self->key_function == Py_None ? default_key(args, nargs, kwnames, self->typed, {true, hash})
                                                  : PyObject_Vectorcall(self->key_function, args, nargs, kwnames);
    if (key != nullptr && PyTuple_CheckExact(key)) {
        PyObject* hashed = hashed_key_pack(reinterpret_cast<PyTupleObject*>(key)->ob_item, PyTuple_GET_SIZE(key), -1);
        Py_SETREF(key, hashed);
    }
    if (token == nullptr || key == nullptr) {
        Py_XDECREF(token);
        return key;
    }
    PyObject* pair = PyTuple_Pack(2, token, key);
    Py_DECREF(token);
    Py_DECREF(key);
    return pair;
}

// A hit: counts it, and the seconds the key's computation takes (`cost`,
// the entry's, when that is the rounded time: no second search).
bool count_hit(MemoizedObject* self, PyObject* key, double cost) {
    MemoCountsObject* counts = as_counts(self->counts);
    ++counts->stored_hits;
    if (self->timed) {
        counts->stored_saved += cost;
        return true;
    }
    PyObject* seconds;
    const int found = PyDict_GetItemRef(self->seconds, key, &seconds);
    if (found <= 0) return found == 0;
    const double value = PyFloat_AsDouble(seconds);
    Py_DECREF(seconds);
    if (value == -1.0 && PyErr_Occurred()) return false;
    counts->stored_saved += value;
    return true;
}

// The flight of `key`, whose fail() or end() could not run (at the recursion
// limit, say: either needs a Python frame): unless it landed, it leaves the
// memo's flights here, so that later calls compute the key again, and it is
// queued for _land, which wakes its waiters from a shallower frame. Keeps the
// exception set.
void abandon(MemoizedObject* self, PyObject* key, PyObject* flight) {
    PyObject* error = PyErr_GetRaisedException();
    PyObject* landed = PyObject_GetAttrString(flight, "landed");
    if (landed != Py_True) {
        PyObject* current = nullptr;
        if (PyDict_GetItemRef(self->flights, key, &current) > 0 && current == flight)
            PyDict_DelItem(self->flights, key);  // no Python frame: the key's own hash and __eq__ at most
        Py_XDECREF(current);
        PyObject* pair = PyTuple_Pack(2, key, flight);
        if (pair != nullptr) PyList_Append(self->orphans, pair);
        Py_XDECREF(pair);
    }
    Py_XDECREF(landed);
    PyErr_Clear();
    PyErr_SetRaisedException(error);
}

// Lands the abandoned flights, newest first, while _land can run; keeps the exception set.
void land_orphans(MemoizedObject* self) {
    PyObject* error = PyErr_GetRaisedException();
    for (Py_ssize_t last; (last = PyList_GET_SIZE(self->orphans) - 1) >= 0;) {
        PyObject* pair = Py_NewRef(PyList_GET_ITEM(self->orphans, last));
        PyObject* land_args[] = {PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)};
        PyObject* landed = PyObject_Vectorcall(self->land, land_args, 2, nullptr);
        Py_DECREF(pair);
        if (landed == nullptr) {  // still too deep: a shallower frame tries again
            PyErr_Clear();
            break;
        }
        Py_DECREF(landed);
        if (PyList_SetSlice(self->orphans, last, last + 1, nullptr) < 0) {
            PyErr_Clear();
            break;
        }
    }
    PyErr_SetRaisedException(error);
}

// The miss of `key`: begin, the function, then end or fail.
PyObject* miss(MemoizedObject* self, PyObject* key, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* begun = PyObject_CallOneArg(self->begin, key);
    if (begun == nullptr) return nullptr;
    if (!PyTuple_Check(begun) || PyTuple_GET_SIZE(begun) != 2) {
        Py_DECREF(begun);
        PyErr_SetString(PyExc_SystemError, "the memo's begin() returned something other than (flight, value)");
        return nullptr;
    }
    PyObject* flight = Py_NewRef(PyTuple_GET_ITEM(begun, 0));
    PyObject* value = Py_NewRef(PyTuple_GET_ITEM(begun, 1));
    Py_DECREF(begun);
    if (flight == Py_None) {  // another thread computed it, or stored it meanwhile
        Py_DECREF(flight);
        return value;
    }
    Py_DECREF(value);
    value = PyObject_Vectorcall(self->func, args, nargsf, kwnames);
    PyObject* result;
    if (value == nullptr) {
        PyObject* error = PyErr_GetRaisedException();
        PyObject* call_args[] = {key, flight, error};
        result = PyObject_Vectorcall(self->fail, call_args, 3, nullptr);
        if (result != nullptr) {
            Py_DECREF(result);
        } else {
            PyErr_Clear();  // the computation's own error goes on
            abandon(self, key, flight);
        }
        PyErr_SetRaisedException(error);  // steals it
        result = nullptr;
    } else {
        PyObject* call_args[] = {key, flight, value};
        result = PyObject_Vectorcall(self->end, call_args, 3, nullptr);
        Py_DECREF(value);
        if (result == nullptr) abandon(self, key, flight);
    }
    Py_DECREF(flight);
    if (PyList_GET_SIZE(self->orphans) > 0) land_orphans(self);
    return result;
}

// The key of a call with the default key and positional arguments only, in
// the scratch tuples: `stored` (the cache's key) and `key` (the memo's). The
// default key itself, (arguments,), is a HashedKey: `hash` is its hash,
// computed once in fill(). It is default_key's key of such a call, built in
// reused tuples so that a hit allocates nothing; a miss builds it again with
// default_key, given this hash.
class ScratchKey {
public:
    explicit ScratchKey(MemoizedObject* self) : self_(self) { self->scratch_busy = true; }
    ScratchKey(const ScratchKey&) = delete;
    ScratchKey& operator=(const ScratchKey&) = delete;

    // Fills the tuples; false with an exception set.
    bool fill(PyObject* const* args, Py_ssize_t nargs, PyObject* token) {
        PyObject* arguments = take(0, nargs);
        if (arguments == nullptr) return false;
        for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(arguments, i, args[i]);
        key = take(1, 1);
        if (key == nullptr) return false;
        PyTuple_SET_ITEM(key, 0, arguments);
        hash = rehash_hashed_key(key);
        if (hash == -1) return false;
        if (token != nullptr) key = pair(2, token, key);
        if (key == nullptr) return false;
        stored = self_->scope == Py_None ? key : pair(3, self_->scope, key);
        return stored != nullptr;
    }

    // Empties the tuples used. One that somebody kept (a key's __eq__ may
    // keep its other operand) is given references of its own and left to them.
    ~ScratchKey() {
        for (int i = 3; i >= 0; --i) {
            PyObject* tuple = self_->scratch[i];
            if (tuple == nullptr || !used_[i]) continue;
            if (Py_REFCNT(tuple) > 1) {
                for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(tuple); ++j) Py_XINCREF(PyTuple_GET_ITEM(tuple, j));
                self_->scratch[i] = nullptr;
                Py_DECREF(tuple);
            } else {
                for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(tuple); ++j) PyTuple_SET_ITEM(tuple, j, nullptr);
            }
        }
        self_->scratch_busy = false;
    }

    PyObject* key = nullptr;
    PyObject* stored = nullptr;
    Py_hash_t hash = -1;

private:
    // Scratch tuple `i`, of `size` items, empty.
    PyObject* take(int i, Py_ssize_t size) {
        PyObject*& tuple = self_->scratch[i];
        if (tuple != nullptr && PyTuple_GET_SIZE(tuple) != size) Py_CLEAR(tuple);
        if (tuple == nullptr) {
            tuple = i == 1 ? hashed_key_empty(size) : PyTuple_New(size);
            if (tuple == nullptr) return nullptr;
            PyObject_GC_UnTrack(tuple);  // never part of a cycle: it holds nothing between calls
        }
        used_[i] = true;
        return tuple;
    }

    PyObject* pair(int i, PyObject* first, PyObject* second) {
        PyObject* tuple = take(i, 2);
        if (tuple == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple, 0, first);
        PyTuple_SET_ITEM(tuple, 1, second);
        return tuple;
    }

    MemoizedObject* self_;
    bool used_[4] = {false, false, false, false};
};

// The value of a call with the default key and positional arguments only,
// found through the scratch tuples: a new reference, counted as a hit; or
// nullptr, with an exception set when the search failed, else with `hash`
// the default key's hash.
PyObject* scratch_hit(MemoizedObject* self, PyObject* const* args, Py_ssize_t nargs, Py_hash_t& hash) {
    PyObject* token = nullptr;
    if (self->tokens != Py_None) {
        if (nargs == 0) return nullptr;  // call_key says why
        token = token_of(self, args[0]);
        if (token == nullptr) return nullptr;
        ++args;
        --nargs;
    }
    PyObject* value = nullptr;
    {
        ScratchKey scratch(self);
        double cost = 0.0;
        if (scratch.fill(args, nargs, token)) value = cache_core_lookup(self->cache, scratch.stored, cost);
        hash = scratch.hash;
        if (value != nullptr && !count_hit(self, scratch.key, cost)) Py_CLEAR(value);
    }
    Py_XDECREF(token);
    return value;
}

PyObject* memoized_call(PyObject* object, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    MemoizedObject* self = as_memoized(object);
    if (self->func == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the memoized function was cleared");
        return nullptr;
    }
    if (PyList_GET_SIZE(self->orphans) > 0) land_orphans(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const bool scratch = !self->scratch_busy && !self->typed && self->key_function == Py_None &&
                         (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0);
    Py_hash_t hash = -1;
    if (scratch) {
        PyObject* value = scratch_hit(self, args, nargs, hash);
        if (value != nullptr || PyErr_Occurred()) return value;
    }
    PyObject* key = call_key(self, args, nargs, kwnames, hash);
    if (key == nullptr) return nullptr;
    PyObject* value = nullptr;
    if (!scratch) {  // else the scratch key's search was this call's one counted lookup
        PyObject* stored = self->scope == Py_None ? Py_NewRef(key) : PyTuple_Pack(2, self->scope, key);
        if (stored == nullptr) {
            Py_DECREF(key);
            return nullptr;
        }
        double cost = 0.0;
        value = cache_core_lookup(self->cache, stored, cost);
        Py_DECREF(stored);
        if (value != nullptr && !count_hit(self, key, cost)) Py_CLEAR(value);
    }
    if (value == nullptr && !PyErr_Occurred()) value = miss(self, key, args, nargsf, kwnames);
    Py_DECREF(key);
    return value;
}

// Memoized(func, cache, memo, key_function, typed, instances)
PyObject* memoized_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject *func, *cache, *memo, *key_function, *instances;
    int typed;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "Memoized() takes no keyword arguments");
        return nullptr;
    }
    if (!PyArg_ParseTuple(args, "OOOOpO:Memoized", &func, &cache, &memo, &key_function, &typed, &instances))
        return nullptr;
    if (!is_cache_core(cache)) {
        PyErr_SetString(PyExc_TypeError, "Memoized() needs a CacheCore");
        return nullptr;
    }
    auto* self = reinterpret_cast<MemoizedObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->vectorcall = memoized_call;
    self->func = Py_NewRef(func);
    self->cache = Py_NewRef(cache);
    self->key_function = Py_NewRef(key_function);
    self->typed = typed != 0;
    self->orphans = PyList_New(0);
    if (self->orphans == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    PyObject** from_memo[] = {&self->scope, &self->seconds, &self->counts, &self->begin,
                              &self->end,   &self->fail,    &self->land,   &self->flights};
    const char* memo_names[] = {"scope", "seconds", "counts", "begin", "end", "fail", "_land", "flights"};
    for (int i = 0; i < 8; ++i) {
        *from_memo[i] = PyObject_GetAttrString(memo, memo_names[i]);
        if (*from_memo[i] == nullptr) {
            Py_DECREF(self);
            return nullptr;
        }
    }
    PyObject* cost_of = PyObject_GetAttrString(memo, "cost_of");
    if (cost_of == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    self->timed = cost_of == Py_None;
    Py_DECREF(cost_of);
    if (!PyDict_Check(self->seconds) || !PyDict_Check(self->flights)) {
        Py_DECREF(self);
        PyErr_SetString(PyExc_TypeError, "Memoized() needs the memo's seconds and flights as dicts");
        return nullptr;
    }
    if (!Py_IS_TYPE(self->counts, &memo_counts_type)) {
        Py_DECREF(self);
        PyErr_SetString(PyExc_TypeError, "Memoized() needs the memo's counts as a MemoCounts");
        return nullptr;
    }
    if (instances == Py_None) {
        self->tokens = Py_NewRef(Py_None);
        return reinterpret_cast<PyObject*>(self);
    }
    PyObject** from_instances[] = {&self->tokens, &self->dead, &self->new_token, &self->purge};
    const char* instance_names[] = {"tokens", "dead", "token", "purge"};
    for (int i = 0; i < 4; ++i) {
        *from_instances[i] = PyObject_GetAttrString(instances, instance_names[i]);
        if (*from_instances[i] == nullptr) {
            Py_DECREF(self);
            return nullptr;
        }
    }
    if (!PyDict_Check(self->tokens) || !PyList_Check(self->dead)) {
        Py_DECREF(self);
        PyErr_SetString(PyExc_TypeError, "Memoized() needs the instances' tokens as a dict and dead as a list");
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

int memoized_traverse(PyObject* object, visitproc visit, void* arg) {
    MemoizedObject* self = as_memoized(object);
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(self->dict);
    Py_VISIT(self->func);
    Py_VISIT(self->cache);
    Py_VISIT(self->scope);
    Py_VISIT(self->key_function);
    Py_VISIT(self->seconds);
    Py_VISIT(self->counts);
    Py_VISIT(self->begin);
    Py_VISIT(self->end);
    Py_VISIT(self->fail);
    Py_VISIT(self->land);
    Py_VISIT(self->flights);
    Py_VISIT(self->orphans);
    Py_VISIT(self->tokens);
    Py_VISIT(self->dead);
    Py_VISIT(self->new_token);
    Py_VISIT(self->purge);
    return 0;
}

int memoized_clear(PyObject* object) {
    MemoizedObject* self = as_memoized(object);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->func);
    Py_CLEAR(self->cache);
    Py_CLEAR(self->scope);
    Py_CLEAR(self->key_function);
    Py_CLEAR(self->seconds);
    Py_CLEAR(self->counts);
    Py_CLEAR(self->begin);
    Py_CLEAR(self->end);
    Py_CLEAR(self->fail);
    Py_CLEAR(self->land);
    Py_CLEAR(self->flights);
    Py_CLEAR(self->orphans);
    Py_CLEAR(self->tokens);
    Py_CLEAR(self->dead);
    Py_CLEAR(self->new_token);
    Py_CLEAR(self->purge);
    for (PyObject*& tuple : self->scratch) Py_CLEAR(tuple);  // empty between calls
    return 0;
}

void memoized_dealloc(PyObject* object) {
    PyObject_GC_UnTrack(object);
    if (as_memoized(object)->weakrefs != nullptr) PyObject_ClearWeakRefs(object);
    memoized_clear(object);
    PyTypeObject* type = Py_TYPE(object);
    type->tp_free(object);
}

// Read from a class, the function; from an instance, a method bound to it.
PyObject* memoized_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* memoized_repr(PyObject* self) {
    PyObject* name = nullptr;
    if (as_memoized(self)->dict != nullptr &&
        PyDict_GetItemStringRef(as_memoized(self)->dict, "__qualname__", &name) < 0)
        return nullptr;
    PyObject* text = name != nullptr ? PyUnicode_FromFormat("<memoized function %S at %p>", name, self)
                                     : PyUnicode_FromFormat("<memoized function at %p>", self);
    Py_XDECREF(name);
    return text;
}

// Pickled by its qualified name, as functions are (the module holds it under that name).
PyObject* memoized_reduce(PyObject* self, PyObject*) {
    return PyObject_GetAttrString(self, "__qualname__");
}

PyObject* memoized_self(PyObject* self, PyObject*) {
    return Py_NewRef(self);
}

PyMethodDef memoized_methods[] = {
    {"__reduce__", memoized_reduce, METH_NOARGS, nullptr},
    {"__copy__", memoized_self, METH_NOARGS, nullptr},
    {"__deepcopy__", memoized_self, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef memoized_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject memoized_type = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "adaptive_tessarin_cache._native.Memoized";
    type.tp_basicsize = sizeof(MemoizedObject);
    type.tp_dealloc = memoized_dealloc;
    type.tp_vectorcall_offset = offsetof(MemoizedObject, vectorcall);
    type.tp_call = PyVectorcall_Call;
    type.tp_repr = memoized_repr;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    type.tp_doc = "A function memoized in an AdaptiveCache: cached() and cached_method() make it.";
    type.tp_traverse = memoized_traverse;
    type.tp_clear = memoized_clear;
    type.tp_weaklistoffset = offsetof(MemoizedObject, weakrefs);
    type.tp_dictoffset = offsetof(MemoizedObject, dict);
    type.tp_methods = memoized_methods;
    type.tp_getset = memoized_getset;
    type.tp_descr_get = memoized_get;
    type.tp_new = memoized_new;
    return type;
}();

// --- MemoCounts, for the memo's Python paths -----------------------------------

// The seconds or cost a method was given, as a double; false with an exception set.
bool as_double(PyObject* number, double& value) {
    value = PyFloat_AsDouble(number);
    return !(value == -1.0 && PyErr_Occurred());
}

// MemoCounts(): every count zero.
PyObject* memo_counts_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) > 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0)) {
        PyErr_SetString(PyExc_TypeError, "MemoCounts() takes no arguments");
        return nullptr;
    }
    return type->tp_alloc(type, 0);  // zeroed
}

PyObject* memo_counts_hit(PyObject* object, PyObject* seconds) {
    double value;
    if (!as_double(seconds, value)) return nullptr;
    ++as_counts(object)->stored_hits;
    as_counts(object)->stored_saved += value;
    Py_RETURN_NONE;
}

PyObject* memo_counts_shared_hit(PyObject* object, PyObject* seconds) {
    double value;
    if (!as_double(seconds, value)) return nullptr;
    ++as_counts(object)->shared_hits;
    as_counts(object)->shared_saved += value;
    Py_RETURN_NONE;
}

PyObject* memo_counts_miss(PyObject* object, PyObject*) {
    ++as_counts(object)->misses;
    Py_RETURN_NONE;
}

PyObject* memo_counts_stored(PyObject* object, PyObject* cost) {
    double value;
    if (!as_double(cost, value)) return nullptr;
    as_counts(object)->miss_cost += value;
    Py_RETURN_NONE;
}

PyObject* memo_counts_reset(PyObject* object, PyObject*) {
    MemoCountsObject* counts = as_counts(object);
    counts->stored_hits = counts->shared_hits = counts->misses = 0;
    counts->stored_saved = counts->shared_saved = counts->miss_cost = 0.0;
    Py_RETURN_NONE;
}

PyMethodDef memo_counts_methods[] = {
    {"hit", memo_counts_hit, METH_O,
     "hit(seconds, /): a call answered by a stored result, of a key that takes seconds."},
    {"shared_hit", memo_counts_shared_hit, METH_O,
     "shared_hit(seconds, /): a call given the result of a computation in flight, which saved it seconds."},
    {"miss", memo_counts_miss, METH_NOARGS, "miss(): a call that computes its result."},
    {"stored", memo_counts_stored, METH_O, "stored(cost, /): a computed result the cache took at this cost."},
    {"reset", memo_counts_reset, METH_NOARGS, "reset(): every count back to zero (cache_clear)."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef memo_counts_members[] = {
    {"stored_hits", Py_T_ULONGLONG, offsetof(MemoCountsObject, stored_hits), Py_READONLY,
     "Calls answered by a stored result."},
    {"stored_saved", Py_T_DOUBLE, offsetof(MemoCountsObject, stored_saved), Py_READONLY,
     "Those hits at their keys' measured computing times (seconds)."},
    {"shared_hits", Py_T_ULONGLONG, offsetof(MemoCountsObject, shared_hits), Py_READONLY,
     "Calls given the result of a computation in flight."},
    {"shared_saved", Py_T_DOUBLE, offsetof(MemoCountsObject, shared_saved), Py_READONLY,
     "The seconds those saved: each computation's time less the caller's wait."},
    {"misses", Py_T_ULONGLONG, offsetof(MemoCountsObject, misses), Py_READONLY, "Calls that computed their result."},
    {"miss_cost", Py_T_DOUBLE, offsetof(MemoCountsObject, miss_cost), Py_READONLY,
     "The costs of the computed results the cache took."},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

void register_memoized(pybind11::module_& module) {
    PyTypeObject& counts = memo_counts_type;
    counts.tp_name = "adaptive_tessarin_cache._native.MemoCounts";
    counts.tp_basicsize = sizeof(MemoCountsObject);
    counts.tp_flags = Py_TPFLAGS_DEFAULT;
    counts.tp_doc = "The counts of one memoized function's cache_info(): hits, misses, miss cost, seconds saved.";
    counts.tp_new = memo_counts_new;
    counts.tp_methods = memo_counts_methods;
    counts.tp_members = memo_counts_members;
    if (PyType_Ready(&counts) < 0) throw pybind11::error_already_set();
    module.add_object("MemoCounts", reinterpret_cast<PyObject*>(&counts));
    if (PyType_Ready(&memoized_type) < 0) throw pybind11::error_already_set();
    module.add_object("Memoized", reinterpret_cast<PyObject*>(&memoized_type));
    static PyMethodDef key_defs[] = {
        {"make_key", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(make_key_function)),
         METH_FASTCALL | METH_KEYWORDS,
         "make_key(*args, **kwargs)\n--\n\n"
         "The default cache key of a call: its positional arguments, then its keyword arguments by name.\n\n"
         "``f(1, b=2)`` and ``f(1, b=2.0)`` share a key (as equal dict keys do);\n"
         "``f(a=1, b=2)`` and ``f(b=2, a=1)`` too.  All arguments must be hashable."},
        {"make_typed_key", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(make_typed_key_function)),
         METH_FASTCALL | METH_KEYWORDS,
         "make_typed_key(*args, **kwargs)\n--\n\n"
         ":func:`make_key` with the type of every argument: ``f(3)`` and ``f(3.0)`` are two keys "
         "(``typed=True``)."},
    };
    for (PyMethodDef& def : key_defs) {
        auto function = pybind11::reinterpret_steal<pybind11::object>(
            PyCFunction_NewEx(&def, nullptr, module.attr("__name__").ptr()));
        if (!function) throw pybind11::error_already_set();
        module.add_object(def.ml_name, function);
    }
}

}  // namespace tessarin::python
