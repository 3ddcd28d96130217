// CacheCore: the Python side of the native mapping. The engine owns the cache
// (which entries stay, their deadlines, the counters); this file converts
// Python keys and values to records and forwards. The contract is in
// native_cache.hpp.

#include "python/native_cache.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "adaptive/adaptive_cache.hpp"
#include "python/arguments.hpp"
#include "python/capi_compat.hpp"
#include "python/config_binding.hpp"
#include "python/guarded.hpp"
#include "python/keys.hpp"
#include "python/records.hpp"

namespace tessarin::python {

namespace {

constexpr std::uint32_t kNoRecord = std::numeric_limits<std::uint32_t>::max();

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The engine key of the record at `slot`: its key's hash part, with its number for a handle.
std::uint64_t handle_key(const Record& record, std::uint32_t slot) {
    return HandledKey::make(record.hash_part, slot);
}

// The record whose entry the engine knows by `engine_key`, or kNoRecord.
template <typename Records>
std::uint32_t record_of(const Records& records, std::uint64_t engine_key) {
    const std::uint32_t slot = HandledKey::handle(engine_key);
    if (slot >= records.size() || records[slot].key == nullptr || handle_key(records[slot], slot) != engine_key)
        return kNoRecord;
    return slot;
}

// What an operation leaves to do once the cache is consistent and unlocked:
// references to drop (their destructors may run Python code) and departed
// pairs for on_evict (owned).
struct Pending {
    absl::InlinedVector<PyObject*, 4> release;
    absl::InlinedVector<std::pair<PyObject*, PyObject*>, 2> evicted;
};

// Everything C++ of one cache; the Python object owns it (see cache_new).
struct State {
    State() : index(0, RecordHash{&records}, RecordEq{&records, &compare_failed}) {}

    std::unique_ptr<AdaptiveTessarinCache> engine;
    Records records;
    std::uint32_t free_head = kNoRecord;
    // Every record above this slot is free: popitem looks down from here, so
    // emptying a cache by popitem passes each freed slot once, not once per call.
    std::uint32_t highest_used = 0;
    std::uint32_t live = 0;
    bool compare_failed = false;
    absl::flat_hash_set<std::uint32_t, RecordHash, RecordEq> index;
    Departures departures;  // reused by every call: its storage stays
};

struct CacheObject {
    PyObject_HEAD State* state;  // constructed in cache_new, destroyed in cache_dealloc
    PyMutex mutex;
    unsigned long holder;  // thread that holds `mutex`, 0 when none; read and written under the GIL
    bool fork_locked;      // `mutex` is held across a fork (see _fork_prepare)
    bool may_expire;       // a ttl was given (since the last clear): calls read the clock
    PyObject* on_evict;
    PyObject* cost_of;
    PyObject* size_of;
    PyObject* key_function;  // replaces engine_key_of when set
    PyObject* timer;         // the clock of deadlines; None: the monotonic clock
    PyObject* recorder;      // told of every lookup and store (see _record); nullptr: not recording
    double default_ttl;      // kNoDeadline: entries do not expire
};

// ------------------------------------------------------------ locking

constexpr const char* kReentered =
    "AdaptiveCache was used from inside one of its own operations (a key's __eq__ or the key function); "
    "that is refused to keep its index consistent";

// The calling thread's identity, as PyThread_get_thread_ident() gives it
// (pthread_self), without its call through the interpreter.
unsigned long this_thread() {
    return static_cast<unsigned long>(pthread_self());
}

class Lock {
public:
    explicit Lock(CacheObject* self) : self(self) {
        const unsigned long me = this_thread();
        if (self->holder == me) {
            PyErr_SetString(PyExc_RuntimeError, kReentered);
            this->self = nullptr;
            return;
        }
        PyMutex_Lock(&self->mutex);  // detaches from the interpreter while it waits
        self->holder = me;
    }
    ~Lock() { unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool held() const { return self != nullptr; }
    void unlock() {
        if (self == nullptr) return;
        self->holder = 0;
        PyMutex_Unlock(&self->mutex);
        self = nullptr;
    }

private:
    CacheObject* self;
};

// Drops the references and calls on_evict for each departed pair, all after
// the lock is released. The first exception of on_evict is kept and raised;
// later ones are reported as unraisable, and every pair is still reported.
// Returns false when an exception is set.
bool settle_pending(CacheObject* self, Pending& pending);

inline bool settle(CacheObject* self, Pending& pending) {
    return (pending.release.empty() && pending.evicted.empty()) ||
           settle_pending(self, pending);  // most calls: nothing
}

bool settle_pending(CacheObject* self, Pending& pending) {
    for (PyObject* object : pending.release) Py_DECREF(object);
    pending.release.clear();
    PyObject* first_error = nullptr;
    for (auto& [key, value] : pending.evicted) {
        if (self->on_evict != nullptr && self->on_evict != Py_None) {
            PyObject* result = PyObject_CallFunctionObjArgs(self->on_evict, key, value, nullptr);
            if (result != nullptr) {
                Py_DECREF(result);
            } else if (first_error == nullptr) {
                first_error = PyErr_GetRaisedException();
            } else {
                PyErr_WriteUnraisable(self->on_evict);
            }
        }
        Py_DECREF(key);
        Py_DECREF(value);
    }
    pending.evicted.clear();
    if (first_error == nullptr) return true;
    PyErr_SetRaisedException(first_error);
    return false;
}

// The time on the cache's clock, or NaN with an exception set when the timer failed.
double clock_now(CacheObject* self) {
    if (self->timer == nullptr || self->timer == Py_None) return monotonic_seconds();
    PyObject* result = PyObject_CallNoArgs(self->timer);
    if (result == nullptr) return std::nan("");
    const double now = PyFloat_AsDouble(result);
    if (now == -1.0 && PyErr_Occurred()) {
        Py_DECREF(result);
        return std::nan("");
    }
    if (!std::isfinite(now)) {  // at an infinite time every deadline, even "none", would have passed
        PyErr_Format(PyExc_ValueError,
                     "AdaptiveCache: the timer returned %R; it must return a finite number of seconds", result);
        Py_DECREF(result);
        return std::nan("");
    }
    Py_DECREF(result);
    return now;
}

// ------------------------------------------------------------ records

State* ready_state(CacheObject* self) {
    if (self->state != nullptr && self->state->engine != nullptr) return self->state;
    PyErr_Format(PyExc_TypeError, "%s object is not initialised (its __init__ has not run)", Py_TYPE(self)->tp_name);
    return nullptr;
}

// The record of `key`: its number, kNoRecord when absent; false with an
// exception set when __eq__ raised. Inlined: every keyed call makes one.
[[gnu::always_inline]] inline bool find(State& s, PyObject* key, Py_hash_t hash, std::uint32_t& slot) {
    s.compare_failed = false;
    const auto it = s.index.find(Probe{key, mixed_hash(hash)});
    if (s.compare_failed) return false;
    slot = it == s.index.end() ? kNoRecord : *it;
    return true;
}

// A new record for `key`, indexed, with its engine key made from `key_bits`.
std::uint32_t add_record(State& s, PyObject* key, PyObject* value, Py_hash_t hash, std::uint64_t key_bits) {
    std::uint32_t slot;
    if (s.free_head != kNoRecord) {
        slot = s.free_head;
        s.free_head = s.records[slot].hash_part;
    } else {
        if (s.records.size() >= kNoRecord) throw std::bad_alloc();  // record numbers are 32 bits
        slot = static_cast<std::uint32_t>(s.records.size());
        s.records.emplace_back();
    }
    s.records[slot] = Record{Py_NewRef(key), Py_NewRef(value), mixed_hash(hash), HandledKey::hash_part(key_bits)};
    s.highest_used = std::max(s.highest_used, slot);
    s.index.insert(slot);  // compares record numbers only: no Python code runs
    ++s.live;
    return slot;
}

// Takes the record out of the index and frees it; its key and value go to the caller.
std::pair<PyObject*, PyObject*> detach_record(State& s, std::uint32_t slot) {
    s.index.erase(slot);
    Record& record = s.records[slot];
    const std::pair<PyObject*, PyObject*> pair{record.key, record.value};
    record = Record{};
    record.hash_part = s.free_head;
    s.free_head = slot;
    --s.live;
    return pair;
}

// Frees the record of every entry that left the engine: evicted and refused
// values go to on_evict, expired and erased ones are dropped.
void apply_departures(State& s, Pending& pending) {
    for (const Departure& departure : s.departures) {
        if (departure.reason == DepartureReason::replaced) continue;  // the store swaps the value itself
        const std::uint32_t slot = record_of(s.records, departure.entry.key);
        if (slot == kNoRecord) continue;  // not a record's entry: nothing to free
        const auto pair = detach_record(s, slot);
        if (departure.reason == DepartureReason::evicted || departure.reason == DepartureReason::refused) {
            pending.evicted.push_back(pair);
        } else {
            pending.release.push_back(pair.first);
            pending.release.push_back(pair.second);
        }
    }
    s.departures.clear();
}

// A time before every deadline: what the operations are given when the clock
// was not read, which is when no ttl was ever given, so no entry has a deadline.
constexpr double kBeforeEveryDeadline = -kNoDeadline;

// The time on the cache's clock when entries may expire, else kBeforeEveryDeadline;
// NaN with an exception set when the timer failed.
double now_if_expiring(CacheObject* self) {
    return self->may_expire ? clock_now(self) : kBeforeEveryDeadline;
}

// The record of `key` when the engine holds its entry unexpired at `now`, else
// kNoRecord; the engine removes an expired entry (peek) and its record goes.
bool find_live(State& s, PyObject* key, Py_hash_t hash, double now, std::uint32_t& slot, Pending& pending) {
    if (!find(s, key, hash, slot)) return false;
    if (slot != kNoRecord && s.engine->peek(handle_key(s.records[slot], slot), now, s.departures) == nullptr) {
        apply_departures(s, pending);
        slot = kNoRecord;
    }
    return true;
}

// ------------------------------------------------------------ storing

enum class StoreMode { always, if_absent };

// Stores `value` under `key` with `weight`, expiring after `ttl` seconds.
// With StoreMode::if_absent a present key keeps its value, which is returned
// in `*present` (a new reference; not a lookup). Sets `*stored` to whether the
// key is held afterwards. Returns false with an exception set.
bool store(CacheObject* self, State& s, PyObject* key, Py_hash_t hash, PyObject* value, Value weight, double ttl,
           StoreMode mode, PyObject** present, bool* stored) {
    std::uint64_t key_bits = 0;
    if (self->key_function != nullptr && self->key_function != Py_None) {
        PyObject* result = PyObject_CallOneArg(self->key_function, key);
        if (result == nullptr) return false;
        key_bits = PyLong_AsUnsignedLongLong(result);
        Py_DECREF(result);
        if (key_bits == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) return false;
    } else if (!engine_key_of(key, hash, key_bits)) {
        return false;
    }
    const bool timed = !std::isinf(ttl);
    const double now = timed ? clock_now(self) : now_if_expiring(self);
    if (std::isnan(now)) return false;
    const double deadline = timed ? now + ttl : kNoDeadline;
    Pending pending;
    bool ok;
    {
        Lock lock(self);
        if (!lock.held()) return false;
        std::uint32_t slot;
        ok = find_live(s, key, hash, now, slot, pending) &&
             guarded(
                 [&] {
                     if (timed) self->may_expire = true;
                     if (slot != kNoRecord) {
                         Record& record = s.records[slot];
                         if (mode == StoreMode::if_absent) {
                             *present = Py_NewRef(record.value);
                             *stored = true;
                             return true;
                         }
                         pending.release.push_back(record.value);
                         record.value = Py_NewRef(value);
                         *stored = s.engine->store(handle_key(record, slot), weight, deadline, s.departures);
                     } else {
                         slot = add_record(s, key, value, hash, key_bits);
                         *stored = s.engine->store(handle_key(s.records[slot], slot), weight, deadline, s.departures);
                     }
                     apply_departures(s, pending);
                     return true;
                 },
                 false);
        if (!ok) apply_departures(s, pending);  // whatever left before the failure
    }
    return settle(self, pending) && ok;
}

// ------------------------------------------------------------ type slots

PyObject* cache_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<CacheObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->state =
        guarded([] { return new State(); }, static_cast<State*>(nullptr));  // the one owner: dealloc deletes it
    if (self->state == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    self->default_ttl = kNoDeadline;
    return reinterpret_cast<PyObject*>(self);
}

int cache_traverse(PyObject* object, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    Py_VISIT(self->on_evict);
    Py_VISIT(self->cost_of);
    Py_VISIT(self->size_of);
    Py_VISIT(self->key_function);
    Py_VISIT(self->timer);
    Py_VISIT(self->recorder);
    if (self->state != nullptr) {
        for (const Record& record : self->state->records) {
            Py_VISIT(record.key);
            Py_VISIT(record.value);
        }
    }
    return 0;
}

// Empties the records; their references go to `pending`.
void release_records(State& s, Pending& pending) {
    for (Record& record : s.records) {
        if (record.key == nullptr) continue;
        pending.release.push_back(record.key);
        pending.release.push_back(record.value);
    }
    s.index.clear();
    s.records.clear();
    s.free_head = kNoRecord;
    s.highest_used = 0;
    s.live = 0;
}

int cache_clear_references(PyObject* object) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    Pending pending;
    if (self->state != nullptr) {
        release_records(*self->state, pending);
        if (self->state->engine != nullptr) self->state->engine->clear();
    }
    Py_CLEAR(self->on_evict);
    Py_CLEAR(self->cost_of);
    Py_CLEAR(self->size_of);
    Py_CLEAR(self->key_function);
    Py_CLEAR(self->timer);
    Py_CLEAR(self->recorder);
    for (PyObject* reference : pending.release) Py_DECREF(reference);
    return 0;
}

void cache_dealloc(PyObject* object) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    PyTypeObject* type = Py_TYPE(object);
    PyObject_GC_UnTrack(object);
    cache_clear_references(object);
    delete self->state;
    self->state = nullptr;
    type->tp_free(object);  // a subclass's dealloc drops its reference to the type itself
}

Py_ssize_t cache_length(PyObject* object) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    State* s = ready_state(self);
    return s == nullptr ? -1 : static_cast<Py_ssize_t>(s->live);
}

// ------------------------------------------------------------ recording

enum class Access { lookup, store };

// Tells the recorder of one access: recorder.lookup(key, weight) after a
// lookup, whose `weight` (the entry's cost x size) is NaN for a miss and then
// passed as None; recorder.store(key, weight) after a store. The recorder
// handles its own failures, so only an interruption (KeyboardInterrupt) comes
// back from it: false, with that exception set.
bool tell_recorder(CacheObject* self, Access access, PyObject* key, double weight) {
    static PyObject* const lookup_name = PyUnicode_InternFromString("lookup");
    static PyObject* const store_name = PyUnicode_InternFromString("store");
    PyObject* name = access == Access::lookup ? lookup_name : store_name;
    if (name == nullptr) return false;
    PyObject* weight_object = std::isnan(weight) ? Py_NewRef(Py_None) : PyFloat_FromDouble(weight);
    if (weight_object == nullptr) return false;
    PyObject* recorder = Py_NewRef(self->recorder);  // _record(None) from another thread may drop it meanwhile
    PyObject* args[] = {recorder, key, weight_object};
    PyObject* result = PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Py_DECREF(recorder);
    Py_DECREF(weight_object);
    Py_XDECREF(result);
    return result != nullptr;
}

// Tells the recorder of a lookup whose result is `value` (nullptr: a miss, or
// an error, which is left as it is): a hit with its entry's cost x size, read
// again here so that the lookup itself does nothing more for the recorder.
// False, with the recorder's exception set, when it failed.
bool record_lookup(CacheObject* self, PyObject* key, PyObject* value);

// Which record on_record hands to its act: any record of the key, or only
// one whose entry the engine holds unexpired (an expired one is removed first).
enum class Held { any, live };

// Runs `act(state, slot, now, pending, result)` under the lock on the record
// of `key` (kNoRecord when there is none, see Held); `now` is what
// now_if_expiring gives. `act` returns false with an exception set, or true
// and may leave a new reference in `result`, which is returned once the
// cache is settled: nullptr without an exception set means "nothing to return".
template <Held held, typename Act>
PyObject* on_record(CacheObject* self, PyObject* key, Act act) {
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    const Py_hash_t hash = hash_of(key);
    if (hash == -1) return nullptr;
    const double now = now_if_expiring(self);
    if (std::isnan(now)) return nullptr;
    Pending pending;
    PyObject* result = nullptr;
    bool ok;
    {
        Lock lock(self);
        if (!lock.held()) return nullptr;
        std::uint32_t slot;
        ok = (held == Held::live ? find_live(*s, key, hash, now, slot, pending) : find(*s, key, hash, slot)) &&
             act(*s, slot, now, pending, result);
    }
    if (!settle(self, pending) || !ok) {
        Py_XDECREF(result);
        return nullptr;
    }
    return result;
}

// A counted lookup: the value (new reference), or nullptr with no exception
// set when the key is absent, or nullptr with an exception. `cost`, when
// given, receives the entry's cost.
PyObject* lookup(CacheObject* self, PyObject* key, double* cost = nullptr) {
    PyObject* value = on_record<Held::any>(
        self, key, [cost](State& s, std::uint32_t slot, double now, Pending& pending, PyObject*& result) {
            if (slot == kNoRecord) {
                s.engine->count_miss();
                return true;
            }
            const Record& record = s.records[slot];
            const EntryData* entry =
                guarded([&] { return s.engine->lookup(handle_key(record, slot), now, s.departures); },
                        static_cast<const EntryData*>(nullptr));
            if (entry != nullptr) {
                if (cost != nullptr) *cost = entry->cost;
                result = Py_NewRef(record.value);
                return true;
            }
            if (PyErr_Occurred()) return false;
            apply_departures(s, pending);  // expired: the engine removed it and counted a miss
            return true;
        });
    if (self->recorder != nullptr && !record_lookup(self, key, value)) Py_CLEAR(value);
    return value;
}

// The value of `key` (new reference), not an access; nullptr without an
// exception when absent.
PyObject* peek(CacheObject* self, PyObject* key) {
    return on_record<Held::live>(self, key, [](State& s, std::uint32_t slot, double, Pending&, PyObject*& result) {
        if (slot != kNoRecord) result = Py_NewRef(s.records[slot].value);
        return true;
    });
}

bool record_lookup(CacheObject* self, PyObject* key, PyObject* value) {
    if (value == nullptr) return PyErr_Occurred() != nullptr || tell_recorder(self, Access::lookup, key, std::nan(""));
    double weight = std::nan("");
    PyObject* held =
        on_record<Held::live>(self, key, [&weight](State& s, std::uint32_t slot, double now, Pending&, PyObject*&) {
            if (slot == kNoRecord) return true;  // gone since (another thread took it): recorded at 0
            const EntryData* entry = s.engine->peek(handle_key(s.records[slot], slot), now, s.departures);
            if (entry != nullptr) weight = entry->cost * static_cast<double>(entry->size);
            return true;
        });
    Py_XDECREF(held);
    if (PyErr_Occurred()) return false;
    return tell_recorder(self, Access::lookup, key, std::isnan(weight) ? 0.0 : weight);
}

extern PyTypeObject cache_type;

PyObject* subscript_missing(PyObject* object, PyObject* key);

// c[key]: on a miss, a subclass's __missing__(key) answers, as for a dict
// subclass (looked up on the type, bound to the instance); else KeyError.
PyObject* cache_subscript(PyObject* object, PyObject* key) {
    PyObject* value = lookup(reinterpret_cast<CacheObject*>(object), key);
    if (value != nullptr || PyErr_Occurred()) [[likely]]
        return value;
    return subscript_missing(object, key);
}

// The miss of c[key], out of the hit's way.
[[gnu::noinline]] PyObject* subscript_missing(PyObject* object, PyObject* key) {
    static PyObject* const missing_name = PyUnicode_InternFromString("__missing__");
    if (missing_name == nullptr) return nullptr;
    PyTypeObject* type = Py_TYPE(object);
    PyObject* missing = type == &cache_type ? nullptr : _PyType_LookupRef(type, missing_name);
    if (missing == nullptr) {
        PyErr_SetObject(PyExc_KeyError, key);
        return nullptr;
    }
    descrgetfunc bind = Py_TYPE(missing)->tp_descr_get;
    if (bind != nullptr) Py_SETREF(missing, bind(missing, object, reinterpret_cast<PyObject*>(type)));
    if (missing == nullptr) return nullptr;
    PyObject* value = PyObject_CallOneArg(missing, key);
    Py_DECREF(missing);
    return value;
}

// Removes `key` (not a lookup); its value (new reference), nullptr without an
// exception when absent.
PyObject* remove(CacheObject* self, PyObject* key) {
    return on_record<Held::live>(self, key,
                                 [](State& s, std::uint32_t slot, double, Pending& pending, PyObject*& result) {
                                     if (slot == kNoRecord) return true;
                                     result = Py_NewRef(s.records[slot].value);
                                     s.engine->remove(handle_key(s.records[slot], slot), s.departures);
                                     apply_departures(s, pending);
                                     return true;
                                 });
}

int cache_assign(PyObject* object, PyObject* key, PyObject* value) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    if (value == nullptr) {
        PyObject* removed = remove(self, key);
        if (removed == nullptr) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
            return -1;
        }
        Py_DECREF(removed);
        return 0;
    }
    State* s = ready_state(self);
    if (s == nullptr) return -1;
    const Py_hash_t hash = hash_of(key);
    if (hash == -1) return -1;
    Value weight;
    if (!read_weight(self->cost_of, self->size_of, key, value, "AdaptiveCache[key] = value", Py_None, Py_None, weight))
        return -1;
    bool stored = false;
    if (!store(self, *s, key, hash, value, weight, self->default_ttl, StoreMode::always, nullptr, &stored)) return -1;
    if (self->recorder != nullptr &&
        !tell_recorder(self, Access::store, key, weight.first * static_cast<double>(weight.second)))
        return -1;
    return 0;
}

int cache_contains(PyObject* object, PyObject* key) {
    PyObject* held = on_record<Held::live>(reinterpret_cast<CacheObject*>(object), key,
                                           [](State&, std::uint32_t slot, double, Pending&, PyObject*& result) {
                                               result = PyBool_FromLong(slot != kNoRecord);
                                               return true;
                                           });
    if (held == nullptr) return -1;
    const int answer = held == Py_True;
    Py_DECREF(held);
    return answer;
}

// Appends `item` (a new reference, or nullptr for a failure) to `list`; false when either failed.
bool append_new(PyObject* list, PyObject* item) {
    // Appending allocates but runs no Python code.
    const bool ok = item != nullptr && PyList_Append(list, item) == 0;
    Py_XDECREF(item);
    return ok;
}

// A new list that `fill(state, now, list)` fills under the lock (`now`: the
// clock's time when entries may expire); nullptr with an exception when it fails.
template <typename Fill>
PyObject* locked_list(CacheObject* self, Fill fill) {
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    const double now = now_if_expiring(self);
    if (std::isnan(now)) return nullptr;
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    Lock lock(self);
    if (!lock.held() || !fill(*s, now, list)) {
        Py_DECREF(list);
        return nullptr;
    }
    return list;
}

// A snapshot list of what `pick(record)` makes of each record whose entry the
// engine holds unexpired, in record order.
template <typename Pick>
PyObject* snapshot(CacheObject* self, Pick pick) {
    return locked_list(self, [&](State& s, double now, PyObject* list) {
        for (std::uint32_t slot = 0; slot < s.records.size(); ++slot) {
            const Record& record = s.records[slot];
            if (record.key == nullptr || !s.engine->contains(handle_key(record, slot), now)) continue;
            if (!append_new(list, pick(record))) return false;
        }
        return true;
    });
}

PyObject* cache_iter(PyObject* object) {
    PyObject* keys = snapshot(reinterpret_cast<CacheObject*>(object), [](const Record& r) { return Py_NewRef(r.key); });
    if (keys == nullptr) return nullptr;
    PyObject* iterator = PyObject_GetIter(keys);
    Py_DECREF(keys);
    return iterator;
}

// ------------------------------------------------------------ methods

// Whether a call got a key and at most one fallback value; a TypeError when not.
bool takes_key_and_fallback(const char* method, Py_ssize_t nargs) {
    if (nargs == 1 || nargs == 2) return true;
    PyErr_Format(PyExc_TypeError, "%s expected 1 or 2 arguments, got %zd", method, nargs);
    return false;
}

// Room for a full cache up front, so no insert rehashes; keys never outnumber the engine's entries.
void reserve_room(State& s) {
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(s.engine->capacity(), std::uint64_t{1} << 24));
    s.records.reserve(room);
    s.index.reserve(room);
}

// The settings of a Config, for keys that are HandledKeys, or false with TypeError set.
bool settings_of(PyObject* config_arg, Settings& settings) {
    const Config* config = config_of(config_arg);
    if (config == nullptr) return false;
    settings = config->settings();
    settings.cache.handled_keys = true;
    return true;
}

// _open(config, cost, size, on_evict, ttl, key_function, timer)
PyObject* method_open(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    if (nargs != 7) {
        PyErr_SetString(PyExc_TypeError, "_open(config, cost, size, on_evict, ttl, key_function, timer)");
        return nullptr;
    }
    if (self->state == nullptr || self->state->engine != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s object is already initialised", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    double ttl = kNoDeadline;
    if (args[4] != Py_None && !read_ttl(args[4], "AdaptiveCache()", nullptr, ttl)) return nullptr;
    if (args[6] != Py_None && !PyCallable_Check(args[6])) {
        argument_error(PyExc_TypeError, "AdaptiveCache()", "timer must be a callable returning seconds, or None",
                       args[6], nullptr);
        return nullptr;
    }
    Settings settings;
    if (!settings_of(args[0], settings)) return nullptr;
    if (!guarded(
            [&] {
                self->state->engine = std::make_unique<AdaptiveTessarinCache>(settings.cache, settings.controller);
                reserve_room(*self->state);
                return true;
            },
            false))
        return nullptr;
    Py_XSETREF(self->cost_of, Py_NewRef(args[1]));
    Py_XSETREF(self->size_of, Py_NewRef(args[2]));
    Py_XSETREF(self->on_evict, Py_NewRef(args[3]));
    Py_XSETREF(self->key_function, Py_NewRef(args[5]));
    Py_XSETREF(self->timer, Py_NewRef(args[6]));
    self->default_ttl = ttl;
    self->may_expire = !std::isinf(ttl);
    Py_RETURN_NONE;
}

PyObject* method_get(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    if (!takes_key_and_fallback("get", nargs)) return nullptr;
    PyObject* value = lookup(reinterpret_cast<CacheObject*>(object), args[0]);
    if (value != nullptr || PyErr_Occurred()) return value;
    return Py_NewRef(nargs == 2 ? args[1] : Py_None);
}

PyObject* method_pop(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    if (!takes_key_and_fallback("pop", nargs)) return nullptr;
    PyObject* value = remove(reinterpret_cast<CacheObject*>(object), args[0]);
    if (value != nullptr || PyErr_Occurred()) return value;
    if (nargs == 2) return Py_NewRef(args[1]);
    PyErr_SetObject(PyExc_KeyError, args[0]);
    return nullptr;
}

// set(key, value, /, *, cost=None, size=None, ttl=None) -> bool
PyObject* method_set(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "AdaptiveCache.set() takes a key and a value as positional arguments (%zd given)",
                     nargs);
        return nullptr;
    }
    PyObject* key = args[0];
    PyObject* value = args[1];
    PyObject* cost_arg = Py_None;
    PyObject* size_arg = Py_None;
    PyObject* ttl_arg = Py_None;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_EqualToUTF8(name, "cost")) {
            cost_arg = args[nargs + i];
        } else if (PyUnicode_EqualToUTF8(name, "size")) {
            size_arg = args[nargs + i];
        } else if (PyUnicode_EqualToUTF8(name, "ttl")) {
            ttl_arg = args[nargs + i];
        } else {
            PyErr_Format(PyExc_TypeError, "AdaptiveCache.set() got an unexpected keyword argument '%U'", name);
            return nullptr;
        }
    }
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    const Py_hash_t hash = hash_of(key);
    if (hash == -1) return nullptr;
    constexpr const char* where = "AdaptiveCache.set()";
    Value weight;
    if (!read_weight(self->cost_of, self->size_of, key, value, where, cost_arg, size_arg, weight)) return nullptr;
    double ttl = self->default_ttl;
    if (ttl_arg != Py_None && !read_ttl(ttl_arg, where, key, ttl)) return nullptr;
    bool stored = false;
    if (!store(self, *s, key, hash, value, weight, ttl, StoreMode::always, nullptr, &stored)) return nullptr;
    if (self->recorder != nullptr &&
        !tell_recorder(self, Access::store, key, weight.first * static_cast<double>(weight.second)))
        return nullptr;
    return PyBool_FromLong(stored);
}

PyObject* method_setdefault(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    if (!takes_key_and_fallback("setdefault", nargs)) return nullptr;
    PyObject* key = args[0];
    PyObject* fallback = nargs == 2 ? args[1] : Py_None;
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    const Py_hash_t hash = hash_of(key);
    if (hash == -1) return nullptr;
    Value weight;
    if (!read_weight(self->cost_of, self->size_of, key, fallback, "AdaptiveCache.setdefault()", Py_None, Py_None,
                     weight))
        return nullptr;
    PyObject* present = nullptr;
    bool stored = false;
    if (!store(self, *s, key, hash, fallback, weight, self->default_ttl, StoreMode::if_absent, &present, &stored))
        return nullptr;
    return present != nullptr ? present : Py_NewRef(fallback);
}

PyObject* method_popitem(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    const double now = now_if_expiring(self);
    if (std::isnan(now)) return nullptr;
    Pending pending;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    {
        Lock lock(self);
        if (!lock.held()) return nullptr;
        // The highest used record slot: the most recently added key, unless
        // removals freed slots that later keys reused.
        for (std::size_t slot = std::min<std::size_t>(s->highest_used + std::size_t{1}, s->records.size());
             slot-- > 0 && key == nullptr;) {
            s->highest_used = static_cast<std::uint32_t>(slot);
            const Record& record = s->records[slot];
            if (record.key == nullptr) continue;
            const std::uint64_t engine_key = handle_key(record, slot);
            if (s->engine->peek(engine_key, now, s->departures) != nullptr) {  // else expired, and removed
                key = Py_NewRef(record.key);
                value = Py_NewRef(record.value);
                s->engine->remove(engine_key, s->departures);
            }
            apply_departures(*s, pending);
        }
    }
    if (!settle(self, pending)) {
        Py_XDECREF(key);
        Py_XDECREF(value);
        return nullptr;
    }
    if (key == nullptr) {
        PyErr_SetString(PyExc_KeyError, "popitem(): cache is empty");
        return nullptr;
    }
    PyObject* pair = PyTuple_Pack(2, key, value);
    Py_DECREF(key);
    Py_DECREF(value);
    return pair;
}

PyObject* method_clear(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    Pending pending;
    bool ok;
    {
        Lock lock(self);
        if (!lock.held()) return nullptr;
        ok = guarded(
            [&] {
                s->engine->clear();
                release_records(*s, pending);
                reserve_room(*s);
                return true;
            },
            false);
        self->may_expire = !std::isinf(self->default_ttl);
    }
    if (!settle(self, pending) || !ok) return nullptr;
    Py_RETURN_NONE;
}

// _resize(config): the engine resized to the configuration's settings, at
// once; what does not fit goes to on_evict.
PyObject* method_resize(PyObject* object, PyObject* config_arg) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    Settings settings;
    if (!settings_of(config_arg, settings)) return nullptr;
    const double now = now_if_expiring(self);
    if (std::isnan(now)) return nullptr;
    Pending pending;
    std::unique_ptr<AdaptiveTessarinCache> old_engine;
    bool ok;
    {
        Lock lock(self);
        if (!lock.held()) return nullptr;
        ok = guarded(
            [&] {
                // Expired entries leave first, as expiry always does (not to on_evict):
                // the new capacity goes to the live ones.
                s->engine->expire(now, s->departures);
                apply_departures(*s, pending);
                std::unique_ptr<AdaptiveTessarinCache> resized =
                    s->engine->resized(settings.cache, settings.controller, s->departures);
                old_engine = std::exchange(s->engine, std::move(resized));
                apply_departures(*s, pending);
                return true;
            },
            false);
        if (!ok) s->departures.clear();  // nothing changed: the departures were the new engine's
    }
    old_engine.reset();
    if (!settle(self, pending) || !ok) return nullptr;
    Py_RETURN_NONE;
}

PyObject* method_expire(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    const double now = clock_now(self);
    if (std::isnan(now)) return nullptr;
    Pending pending;
    std::uint64_t removed = 0;
    bool ok;
    {
        Lock lock(self);
        if (!lock.held()) return nullptr;
        ok = guarded(
            [&] {
                removed = s->engine->expire(now, s->departures);
                apply_departures(*s, pending);
                return true;
            },
            false);
    }
    if (!settle(self, pending) || !ok) return nullptr;
    return PyLong_FromUnsignedLongLong(removed);
}

PyObject* method_peek(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    if (!takes_key_and_fallback("peek", nargs)) return nullptr;
    PyObject* value = peek(reinterpret_cast<CacheObject*>(object), args[0]);
    if (value != nullptr || PyErr_Occurred()) return value;
    return Py_NewRef(nargs == 2 ? args[1] : Py_None);
}

PyObject* method_keys(PyObject* object, PyObject*) {
    return snapshot(reinterpret_cast<CacheObject*>(object), [](const Record& r) { return Py_NewRef(r.key); });
}

PyObject* method_items(PyObject* object, PyObject*) {
    return snapshot(reinterpret_cast<CacheObject*>(object),
                    [](const Record& r) { return PyTuple_Pack(2, r.key, r.value); });
}

PyObject* method_values(PyObject* object, PyObject*) {
    return snapshot(reinterpret_cast<CacheObject*>(object), [](const Record& r) { return Py_NewRef(r.value); });
}

// _export(): (key, value, cost, size, seconds left, math.inf for none) of every
// unexpired entry, least recently used first, as the engine orders them.
PyObject* method_export(PyObject* object, PyObject*) {
    return locked_list(reinterpret_cast<CacheObject*>(object), [](State& s, double now, PyObject* list) {
        return guarded(
            [&] {
                bool ok = true;
                s.engine->for_each_oldest_first(now, [&](const EntryData& entry, double deadline) {
                    const std::uint32_t slot = record_of(s.records, entry.key);
                    if (!ok || slot == kNoRecord) return;
                    const Record& r = s.records[slot];
                    ok = append_new(list, Py_BuildValue("(OOdKd)", r.key, r.value, entry.cost,
                                                        static_cast<unsigned long long>(entry.size), deadline - now));
                });
                return ok;
            },
            false);
    });
}

// _load(entries): stores each (key, value, cost, size, seconds left) in
// order; the counters then restart.
PyObject* method_load(PyObject* object, PyObject* entries) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    PyObject* iterator = PyObject_GetIter(entries);
    if (iterator == nullptr) return nullptr;
    constexpr const char* where = "AdaptiveCache._load()";
    while (PyObject* item = PyIter_Next(iterator)) {
        PyObject *key, *value, *cost, *size, *left;
        bool ok = PyTuple_Check(item);
        if (!ok)
            PyErr_Format(PyExc_TypeError,
                         "%s: each entry is a tuple (key, value, cost, size, seconds left), not %.100s", where,
                         Py_TYPE(item)->tp_name);
        ok = ok && PyArg_ParseTuple(item, "OOOOO", &key, &value, &cost, &size, &left);
        Value weight;
        double ttl = kNoDeadline;
        Py_hash_t hash = -1;
        bool stored = false;
        ok = ok && read_weight(self->cost_of, self->size_of, key, value, where, cost, size, weight) &&
             read_ttl(left, where, key, ttl) && (hash = hash_of(key)) != -1 &&
             store(self, *s, key, hash, value, weight, ttl, StoreMode::always, nullptr, &stored);
        Py_DECREF(item);
        if (!ok) {
            Py_DECREF(iterator);
            return nullptr;
        }
    }
    Py_DECREF(iterator);
    if (PyErr_Occurred()) return nullptr;
    Lock lock(self);
    if (!lock.held()) return nullptr;
    s->engine->reset_counters();
    Py_RETURN_NONE;
}

// _record(recorder): tells `recorder` of every later lookup and store (see tell_recorder); None stops.
PyObject* method_record(PyObject* object, PyObject* recorder) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    Py_XSETREF(self->recorder, recorder == Py_None ? nullptr : Py_NewRef(recorder));
    Py_RETURN_NONE;
}

PyObject* method_init_args(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    if (ready_state(self) == nullptr) return nullptr;
    PyObject* ttl = std::isinf(self->default_ttl) ? Py_NewRef(Py_None) : PyFloat_FromDouble(self->default_ttl);
    if (ttl == nullptr) return nullptr;
    return Py_BuildValue("(OOONOO)", self->cost_of, self->size_of, self->on_evict, ttl, self->key_function,
                         self->timer);
}

// What `read(state)` returns, run under the lock; for reports that change nothing.
template <typename Read>
PyObject* read_locked(PyObject* object, Read read) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    Lock lock(self);
    if (!lock.held()) return nullptr;
    return read(*s);
}

PyObject* method_counters(PyObject* object, PyObject*) {
    return read_locked(object, [](State& s) {
        const Counters& c = s.engine->get_counters();
        const std::vector<TessarinCache::BlockShare> shares = s.engine->split();
        PyObject* split = PyTuple_New(static_cast<Py_ssize_t>(shares.size()));
        if (split == nullptr) return static_cast<PyObject*>(nullptr);
        for (std::size_t i = 0; i < shares.size(); ++i) {
            PyObject* share = Py_BuildValue("(s#K)", shares[i].name.data(),
                                            static_cast<Py_ssize_t>(shares[i].name.size()), shares[i].quanta);
            if (share == nullptr) {
                Py_DECREF(split);
                return static_cast<PyObject*>(nullptr);
            }
            PyTuple_SET_ITEM(split, static_cast<Py_ssize_t>(i), share);
        }
        return Py_BuildValue("(KKKKKKdIN)", c.hits, c.misses, c.inserts, c.evictions, c.rejections, c.expirations,
                             c.miss_cost, s.live, split);
    });
}

PyObject* method_reset_stats(PyObject* object, PyObject*) {
    return read_locked(object, [](State& s) -> PyObject* {
        s.engine->reset_counters();
        Py_RETURN_NONE;
    });
}

PyObject* method_engine_keys(PyObject* object, PyObject*) {
    return read_locked(object, [](State& s) -> PyObject* {
        const std::vector<std::uint64_t> keys = s.engine->keys();
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(keys.size()));
        if (list == nullptr) return nullptr;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            PyObject* key = PyLong_FromUnsignedLongLong(keys[i]);
            if (key == nullptr) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), key);
        }
        return list;
    });
}

// Around os.fork: the cache's lock is taken before (unless this thread holds
// it), so no other thread is inside the cache when the child is made, and
// released after in the parent; the child starts with a fresh lock.
PyObject* method_fork_prepare(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    if (self->holder != this_thread()) {
        PyMutex_Lock(&self->mutex);
        self->fork_locked = true;
    }
    Py_RETURN_NONE;
}

PyObject* method_fork_parent(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    if (self->fork_locked) {
        self->fork_locked = false;
        PyMutex_Unlock(&self->mutex);
    }
    Py_RETURN_NONE;
}

PyObject* method_fork_child(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    self->mutex = PyMutex{};
    self->fork_locked = false;
    // Forked from inside one of the cache's own operations (a key's __eq__): that
    // operation goes on in the child and unlocks when it ends, so the fresh lock is held.
    if (self->holder == this_thread()) PyMutex_Lock(&self->mutex);
    else self->holder = 0;
    Py_RETURN_NONE;
}

PyObject* get_maxsize(PyObject* object, void*) {
    State* s = ready_state(reinterpret_cast<CacheObject*>(object));
    return s == nullptr ? nullptr : PyLong_FromUnsignedLongLong(s->engine->capacity());
}

template <auto method>
PyCFunction fast() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

PyMethodDef cache_methods[] = {
    {"_open", fast<method_open>(), METH_FASTCALL,
     "_open(config, cost, size, on_evict, ttl, key_function, timer): builds the engine from a "
     "configuration text."},
    {"get", fast<method_get>(), METH_FASTCALL,
     "get(key, default=None, /): the value of key, or default when the cache does not hold it. A counted access."},
    {"set", fast<method_set>(), METH_FASTCALL | METH_KEYWORDS,
     "set(key, value, /, *, cost=None, size=None, ttl=None): stores value under key with this cost, size and ttl; "
     "whether the cache holds it afterwards."},
    {"pop", fast<method_pop>(), METH_FASTCALL,
     "pop(key, default=<missing>, /): removes key and returns its value; default, or KeyError, when it is absent."},
    {"setdefault", fast<method_setdefault>(), METH_FASTCALL,
     "setdefault(key, default=None, /): cache[key] if the cache holds it, else stores default there and returns it."},
    {"popitem", method_popitem, METH_NOARGS,
     "popitem(): removes and returns a (key, value) pair; KeyError when empty."},
    {"clear", method_clear, METH_NOARGS, "clear(): removes every entry; on_evict is not called."},
    {"expire", method_expire, METH_NOARGS, "expire(): removes every expired entry and returns how many."},
    {"peek", fast<method_peek>(), METH_FASTCALL,
     "peek(key, default=None, /): the value of key, or default when the cache does not hold it. Not an access."},
    {"_keys", method_keys, METH_NOARGS, "_keys(): a list of the keys held now."},
    {"reset_stats", method_reset_stats, METH_NOARGS,
     "reset_stats(): the counters of stats() back to zero; the entries and the split stay."},
    {"_items", method_items, METH_NOARGS, "_items(): a list of the (key, value) pairs held now."},
    {"_values", method_values, METH_NOARGS, "_values(): a list of the values held now."},
    {"_export", method_export, METH_NOARGS,
     "_export(): (key, value, cost, size, seconds left) of every entry, least recently used first."},
    {"_load", method_load, METH_O, "_load(entries): stores each (key, value, cost, size, seconds left) in order."},
    {"_resize", method_resize, METH_O, "_resize(config): the engine resized to a configuration."},
    {"_record", method_record, METH_O,
     "_record(recorder): recorder.lookup(key, weight or None) after every lookup, recorder.store(key, weight) "
     "after every store; None stops."},
    {"_init_args", method_init_args, METH_NOARGS,
     "_init_args(): (cost, size, on_evict, ttl or None, key_function, timer) as given."},
    {"_counters", method_counters, METH_NOARGS,
     "_counters(): (hits, misses, inserts, evictions, rejections, expirations, miss_cost, size, split), the "
     "split a tuple of (block name, quanta)."},
    {"_engine_keys", method_engine_keys, METH_NOARGS, "_engine_keys(): the engine keys the engine holds."},
    {"_fork_prepare", method_fork_prepare, METH_NOARGS, "_fork_prepare(): takes the lock before os.fork."},
    {"_fork_parent", method_fork_parent, METH_NOARGS, "_fork_parent(): releases it after os.fork in the parent."},
    {"_fork_child", method_fork_child, METH_NOARGS, "_fork_child(): a fresh lock in the child of os.fork."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef cache_getset[] = {
    {"maxsize", get_maxsize, nullptr, "The capacity in entries.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMappingMethods cache_mapping = {cache_length, cache_subscript, cache_assign};
PySequenceMethods cache_sequence = {};

PyTypeObject cache_type = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "adaptive_tessarin_cache._native.CacheCore";
    type.tp_basicsize = sizeof(CacheObject);
    type.tp_dealloc = cache_dealloc;
    type.tp_as_sequence = &cache_sequence;
    type.tp_as_mapping = &cache_mapping;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    type.tp_doc = "The native mapping behind AdaptiveCache: keys, values and the adaptive engine.";
    type.tp_traverse = cache_traverse;
    type.tp_clear = cache_clear_references;
    type.tp_iter = cache_iter;
    type.tp_methods = cache_methods;
    type.tp_getset = cache_getset;
    type.tp_new = cache_new;
    return type;
}();

}  // namespace

bool is_cache_core(PyObject* object) {
    return PyObject_TypeCheck(object, &cache_type);
}

PyObject* cache_core_lookup(PyObject* cache, PyObject* key, double& cost) {
    return lookup(reinterpret_cast<CacheObject*>(cache), key, &cost);
}

void register_cache_core(pybind11::module_& module) {
    cache_sequence.sq_contains = cache_contains;
    PyObject* bases = PyTuple_Pack(2, PyExc_ValueError, PyExc_TypeError);
    if (bases == nullptr) throw pybind11::error_already_set();
    size_error_type = PyErr_NewExceptionWithDoc(
        "adaptive_tessarin_cache.cache.SizeError",
        "A size that is a number but not an int in [0, 2**64): a ValueError, and a TypeError as before.", bases,
        nullptr);
    Py_DECREF(bases);
    if (size_error_type == nullptr) throw pybind11::error_already_set();
    module.add_object("SizeError", size_error_type);  // the module holds it; size_error_type keeps its own reference
    if (PyType_Ready(&cache_type) < 0) throw pybind11::error_already_set();
    module.add_object("CacheCore", reinterpret_cast<PyObject*>(&cache_type));
    static PyMethodDef engine_key_def = {
        "engine_key", engine_key_function, METH_O,
        "engine_key(key, /): the engine's 64-bit key of a cache key (see adaptive_tessarin_cache.keys)."};
    auto function = pybind11::reinterpret_steal<pybind11::object>(
        PyCFunction_NewEx(&engine_key_def, nullptr, module.attr("__name__").ptr()));
    if (!function) throw pybind11::error_already_set();
    module.add_object("engine_key", function);
}

}  // namespace tessarin::python
