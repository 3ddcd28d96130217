// CacheCore: records of Python keys and values, an index over them by the
// keys' own hash and equality, and the adaptive controller that decides which
// of them stay. The contract is in native_cache.hpp.

#include "python/native_cache.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>

#include "adaptive/adaptive_cache.hpp"
#include "python/guarded.hpp"
#include "python/keys.hpp"

namespace tessarin::python {

namespace {

constexpr std::uint32_t kNoRecord = std::numeric_limits<std::uint32_t>::max();
constexpr double kNever = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kProbeStep = 0x9E3779B97F4A7C15ull;  // odd: the sequence visits every engine key

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One stored key. A free record has no key; its `engine_key` links the free list.
// Its deadline, when it has one, is kept apart (State::deadlines): most
// caches have no ttl and do not pay for one.
struct Record {
    PyObject* key = nullptr;    // owned
    PyObject* value = nullptr;  // owned
    Py_hash_t hash = 0;
    std::uint64_t engine_key = 0;
};

using Records = std::vector<Record>;

// A key being searched for, with its hash.
struct Probe {
    PyObject* key;
    Py_hash_t hash;
};

// Whether two exact str or two exact int objects (below 2^63 in size) are
// equal, as their __eq__ would say, without the rich-comparison calls: keys
// built at run time are rarely the stored objects themselves. -1 for any other
// pair. Strings are compared as str.__eq__ does: a str is always stored in the
// narrowest kind that holds its characters, so equal strings share kind and length.
int exact_equal(PyObject* a, PyObject* b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
        const int kind = PyUnicode_KIND(a);
        if (length != PyUnicode_GET_LENGTH(b) || kind != PyUnicode_KIND(b)) return 0;
        return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(length) * kind) == 0;
    }
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        int overflow_a = 0, overflow_b = 0;
        const long long x = PyLong_AsLongLongAndOverflow(a, &overflow_a);
        const long long y = PyLong_AsLongLongAndOverflow(b, &overflow_b);
        if (overflow_a == 0 && overflow_b == 0) return x == y;
    }
    return -1;
}

// The index holds record numbers; these functors hash and compare them through
// the records. Comparing a record with a probe may run __eq__: an exception
// there is remembered in `failed` and ends the comparisons of that search.
struct RecordHash {
    using is_transparent = void;
    const Records* records;
    std::size_t operator()(std::uint32_t slot) const { return absl::Hash<Py_hash_t>{}((*records)[slot].hash); }
    std::size_t operator()(const Probe& probe) const { return absl::Hash<Py_hash_t>{}(probe.hash); }
};

struct RecordEq {
    using is_transparent = void;
    const Records* records;
    bool* failed;
    bool operator()(std::uint32_t a, std::uint32_t b) const { return a == b; }
    bool operator()(std::uint32_t slot, const Probe& probe) const { return matches((*records)[slot], probe); }
    bool operator()(const Probe& probe, std::uint32_t slot) const { return matches((*records)[slot], probe); }

    bool matches(const Record& record, const Probe& probe) const {
        if (record.key == probe.key) return true;
        if (record.hash != probe.hash || *failed) return false;
        if (const int equal = exact_equal(record.key, probe.key); equal >= 0) return equal == 1;
        PyObject* stored = Py_NewRef(record.key);
        const int equal = PyObject_RichCompareBool(stored, probe.key, Py_EQ);
        Py_DECREF(stored);
        if (equal < 0) *failed = true;
        return equal == 1;
    }
};

// An engine key being searched for among the records that own one.
struct EngineKey {
    std::uint64_t value;
};

// The owner table holds record numbers (4 bytes a slot, where a map from
// engine key to record would take 16) and finds them by their engine keys.
struct OwnerHash {
    using is_transparent = void;
    const Records* records;
    std::size_t operator()(std::uint32_t slot) const {
        return absl::Hash<std::uint64_t>{}((*records)[slot].engine_key);
    }
    std::size_t operator()(EngineKey key) const { return absl::Hash<std::uint64_t>{}(key.value); }
};

struct OwnerEq {
    using is_transparent = void;
    const Records* records;
    bool operator()(std::uint32_t a, std::uint32_t b) const { return a == b; }
    bool operator()(std::uint32_t slot, EngineKey key) const { return (*records)[slot].engine_key == key.value; }
    bool operator()(EngineKey key, std::uint32_t slot) const { return (*records)[slot].engine_key == key.value; }
};

// What an operation leaves to do once the cache is consistent and unlocked:
// references to drop (their destructors may run Python code) and evicted
// pairs for on_evict (owned).
struct Pending {
    absl::InlinedVector<PyObject*, 4> release;
    absl::InlinedVector<std::pair<PyObject*, PyObject*>, 2> evicted;
};

struct Counters {
    std::uint64_t hits = 0, misses = 0, inserts = 0, evictions = 0, rejections = 0, expirations = 0;
    double miss_cost = 0.0;
};

// Everything C++ of one cache; the Python object owns it (see cache_new).
struct State {
    State()
        : index(0, RecordHash{&records}, RecordEq{&records, &compare_failed}),
          owner(0, OwnerHash{&records}, OwnerEq{&records}) {}

    std::unique_ptr<AdaptiveTessarinCache> engine;
    Records records;
    std::uint32_t free_head = kNoRecord;
    // Every record above this slot is free: popitem looks down from here, so
    // emptying a cache by popitem passes each freed slot once, not once per call.
    std::uint32_t highest_used = 0;
    std::uint32_t live = 0;
    bool compare_failed = false;
    bool any_expiry = false;  // some record may expire: lookups read the clock
    // Each record's deadline on the monotonic clock, in seconds (kNever: none);
    // empty until the first record with a deadline, then as long as `records`.
    std::vector<double> deadlines;

    double deadline(std::uint32_t slot) const { return deadlines.empty() ? kNever : deadlines[slot]; }
    bool is_expired(std::uint32_t slot, double now) const { return now >= deadline(slot); }
    void set_deadline(std::uint32_t slot, double at) {
        if (deadlines.empty()) {
            if (at == kNever) return;
            deadlines.reserve(records.capacity());
            deadlines.assign(records.size(), kNever);
        }
        deadlines[slot] = at;
        if (at != kNever) any_expiry = true;
    }
    absl::flat_hash_set<std::uint32_t, RecordHash, RecordEq> index;
    // The records by engine key. A record leaves it before its engine key changes or it is freed.
    absl::flat_hash_set<std::uint32_t, OwnerHash, OwnerEq> owner;
    // Engine keys the engine holds for keys no longer stored (deleted, popped, expired).
    absl::flat_hash_set<std::uint64_t> deleted;

    // The record that owns `engine_key`, or kNoRecord.
    std::uint32_t owner_of(std::uint64_t engine_key) const {
        const auto it = owner.find(EngineKey{engine_key});
        return it == owner.end() ? kNoRecord : *it;
    }
    Counters counters;
};

struct CacheObject {
    PyObject_HEAD State* state;  // constructed in cache_new, destroyed in cache_dealloc
    PyMutex mutex;
    unsigned long holder;  // thread that holds `mutex`, 0 when none; read and written under the GIL
    PyObject* on_evict;
    PyObject* cost_of;
    PyObject* size_of;
    PyObject* key_function;  // replaces engine_key_of when set
    double default_ttl;      // kNever: entries do not expire
    // A copy being read (see cache_subscript): the keys that an iteration of
    // keys() in thread `copy_thread` gave, to its end, and how many c[key] has read back.
    PyObject* copy_keys;  // a non-empty list, or nullptr; read and written under the GIL
    Py_ssize_t copy_next;
    unsigned long copy_thread;
};

// ------------------------------------------------------------ locking

constexpr const char* kReentered =
    "AdaptiveCache was used from inside one of its own operations (a key's __eq__ or the key function); "
    "that is refused to keep its index consistent";

class Lock {
public:
    explicit Lock(CacheObject* self) : self(self) {
        const unsigned long me = PyThread_get_thread_ident();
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

// Drops the references and calls on_evict for each evicted pair, all after the
// lock is released. The first exception of on_evict is kept and raised; later
// ones are reported as unraisable. Returns false when an exception is set.
bool settle(CacheObject* self, Pending& pending) {
    if (pending.release.empty() && pending.evicted.empty()) return true;  // most lookups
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

// ------------------------------------------------------------ records

State* ready_state(CacheObject* self) {
    if (self->state != nullptr && self->state->engine != nullptr) return self->state;
    PyErr_Format(PyExc_TypeError, "%s object is not initialised (its __init__ has not run)", Py_TYPE(self)->tp_name);
    return nullptr;
}

// The record of `key`: its number, kNoRecord when absent; false with an
// exception set when __eq__ raised.
bool find(State& s, PyObject* key, Py_hash_t hash, std::uint32_t& slot) {
    s.compare_failed = false;
    const auto it = s.index.find(Probe{key, hash});
    if (s.compare_failed) return false;
    slot = it == s.index.end() ? kNoRecord : *it;
    return true;
}

std::uint32_t add_record(State& s, PyObject* key, PyObject* value, Py_hash_t hash, std::uint64_t engine_key,
                         double expires_at) {
    std::uint32_t slot;
    if (s.free_head != kNoRecord) {
        slot = s.free_head;
        s.free_head = static_cast<std::uint32_t>(s.records[slot].engine_key);
    } else {
        slot = static_cast<std::uint32_t>(s.records.size());
        s.records.emplace_back();
        if (!s.deadlines.empty()) s.deadlines.push_back(kNever);
    }
    s.records[slot] = Record{Py_NewRef(key), Py_NewRef(value), hash, engine_key};
    s.highest_used = std::max(s.highest_used, slot);
    s.set_deadline(slot, expires_at);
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
    record.engine_key = s.free_head;
    s.free_head = slot;
    --s.live;
    return pair;
}

// Deleted, popped or expired: the engine keeps its entry, marked deleted. When
// there is no memory to mark it, the entry stays unmarked: an engine entry that
// no record owns is dropped when the engine evicts it, and a later store of the
// same engine key updates it, so only that store's statistics differ.
void drop_record(State& s, std::uint32_t slot, Pending& pending) {
    s.owner.erase(slot);
    try {
        s.deleted.insert(s.records[slot].engine_key);
    } catch (const std::bad_alloc&) {
    }
    const auto [key, value] = detach_record(s, slot);
    pending.release.push_back(key);
    pending.release.push_back(value);
}

void expire_record(State& s, std::uint32_t slot, Pending& pending) {
    drop_record(s, slot, pending);
    ++s.counters.expirations;
}

// Takes what the engine evicted and drops the values of those entries.
void drain_evictions(State& s, Pending& pending) {
    AdaptiveTessarinCache& engine = *s.engine;
    while (engine.main().should_evict()) {
        const std::uint64_t engine_key = engine.popitem().first;
        const auto it = s.owner.find(EngineKey{engine_key});
        if (it == s.owner.end()) {
            s.deleted.erase(engine_key);
            continue;
        }
        const std::uint32_t slot = *it;
        s.owner.erase(it);
        pending.evicted.push_back(detach_record(s, slot));
        ++s.counters.evictions;
    }
}

// A present, unexpired record, or kNoRecord; an expired one is dropped on the way.
bool find_live(State& s, PyObject* key, Py_hash_t hash, std::uint32_t& slot, Pending& pending) {
    if (!find(s, key, hash, slot)) return false;
    if (slot != kNoRecord && s.any_expiry && s.is_expired(slot, monotonic_seconds())) {
        expire_record(s, slot, pending);
        slot = kNoRecord;
    }
    return true;
}

// ------------------------------------------------------------ arguments

// repr(key) for messages, or its type when repr itself fails.
PyObject* describe(PyObject* object) {
    PyObject* text = PyObject_Repr(object);
    if (text != nullptr) return text;
    PyErr_Clear();
    return PyUnicode_FromFormat("<%s object>", Py_TYPE(object)->tp_name);
}

// "<where>: <rule>, got <got> (key <key>)"; without the key part when `key` is null.
void argument_error(PyObject* error_type, const char* where, const char* rule, PyObject* got, PyObject* key) {
    PyObject* got_text = describe(got);
    PyObject* key_text = key == nullptr ? nullptr : describe(key);
    if (key == nullptr && got_text != nullptr) PyErr_Format(error_type, "%s: %s, got %U", where, rule, got_text);
    else if (got_text != nullptr && key_text != nullptr)
        PyErr_Format(error_type, "%s: %s, got %U (key %U)", where, rule, got_text, key_text);
    Py_XDECREF(got_text);
    Py_XDECREF(key_text);
}

constexpr const char* kTtlRule = "ttl must be a positive number of seconds or None";

// A size that is a number but not an int in [0, 2**64) raises SizeError: a
// ValueError, and a TypeError as well, which such sizes raised before. Made
// by register_cache_core.
PyObject* size_error_type = nullptr;

// How a cost or a size reads: fine, not a number of its kind, or a number out of range.
enum class Reading { ok, wrong_type, out_of_range };

Reading read_cost(PyObject* object, double& cost) {
    if (PyFloat_CheckExact(object)) {
        cost = PyFloat_AS_DOUBLE(object);
    } else {
        cost = PyFloat_AsDouble(object);
        if (cost == -1.0 && PyErr_Occurred()) {
            const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);  // an int beyond every double
            PyErr_Clear();
            return overflow ? Reading::out_of_range : Reading::wrong_type;
        }
    }
    // Negative, NaN and infinite costs fail this one test.
    return cost >= 0.0 && cost <= std::numeric_limits<double>::max() ? Reading::ok : Reading::out_of_range;
}

Reading read_size(PyObject* object, std::uint64_t& size) {
    if (PyFloat_Check(object)) return Reading::out_of_range;  // a number, but not an int
    if (!PyLong_Check(object) && !PyIndex_Check(object)) return Reading::wrong_type;
    PyObject* integer = PyNumber_Index(object);
    if (integer == nullptr) {
        PyErr_Clear();
        return Reading::wrong_type;
    }
    size = PyLong_AsUnsignedLongLong(integer);
    Py_DECREF(integer);
    if (size == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return Reading::out_of_range;  // negative, or 2**64 and beyond
    }
    return Reading::ok;
}

// Reads a cost, or sets the error naming the call, the argument and the key.
bool checked_cost(PyObject* object, const char* where, bool from_function, PyObject* key, double& cost) {
    const Reading read = read_cost(object, cost);
    if (read == Reading::ok) return true;
    const bool type = read == Reading::wrong_type;
    const char* rule = from_function ? (type ? "the cost function must return a real number"
                                             : "the cost function must return a finite number >= 0")
                                     : (type ? "cost must be a real number" : "cost must be a finite number >= 0");
    argument_error(type ? PyExc_TypeError : PyExc_ValueError, where, rule, object, key);
    return false;
}

bool checked_size(PyObject* object, const char* where, bool from_function, PyObject* key, std::uint64_t& size) {
    const Reading read = read_size(object, size);
    if (read == Reading::ok) return true;
    argument_error(
        read == Reading::wrong_type ? PyExc_TypeError : size_error_type, where,
        from_function ? "the size function must return an int in [0, 2**64)" : "size must be an int in [0, 2**64)",
        object, key);
    return false;
}

// A ttl in seconds: a real number > 0 (infinity: never). Sets the error itself.
bool read_ttl(PyObject* object, const char* where, PyObject* key, double& seconds) {
    seconds = PyFloat_AsDouble(object);
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        argument_error(PyExc_TypeError, where, kTtlRule, object, key);
        return false;
    }
    if (!(seconds > 0.0)) {
        argument_error(PyExc_ValueError, where, kTtlRule, object, key);
        return false;
    }
    return true;
}

// The weight of a value: the cost and size given (not None), else what the
// constructor's functions return, else cost 1.0 and size 1; each checked, and
// cost x size, which the policy multiplies on, must be finite.
bool read_weight(CacheObject* self, PyObject* key, PyObject* value, const char* where, PyObject* cost_arg,
                 PyObject* size_arg, Value& weight) {
    weight = Value{1.0, 1};
    if (cost_arg != Py_None && !checked_cost(cost_arg, where, false, key, weight.first)) return false;
    if (size_arg != Py_None && !checked_size(size_arg, where, false, key, weight.second)) return false;
    if (cost_arg == Py_None && self->cost_of != nullptr && self->cost_of != Py_None) {
        PyObject* result = PyObject_CallOneArg(self->cost_of, value);
        if (result == nullptr) return false;
        const bool ok = checked_cost(result, where, true, key, weight.first);
        Py_DECREF(result);
        if (!ok) return false;
    }
    if (size_arg == Py_None && self->size_of != nullptr && self->size_of != Py_None) {
        PyObject* result = PyObject_CallOneArg(self->size_of, value);
        if (result == nullptr) return false;
        const bool ok = checked_size(result, where, true, key, weight.second);
        Py_DECREF(result);
        if (!ok) return false;
    }
    const double product = weight.first * static_cast<double>(weight.second);
    if (product <= std::numeric_limits<double>::max()) return true;
    PyObject* got = PyFloat_FromDouble(product);
    if (got != nullptr) argument_error(PyExc_ValueError, where, "cost x size must be finite", got, key);
    Py_XDECREF(got);
    return false;
}

// ------------------------------------------------------------ storing

enum class StoreMode { always, if_absent };

// Stores `value` under `key`. With StoreMode::if_absent a present key keeps its
// value, which is returned in `*present` (a new reference; not a lookup: neither
// counted nor shown to the engine).
// Returns false with an exception set.
bool store(CacheObject* self, State& s, PyObject* key, Py_hash_t hash, PyObject* value, Value weight, double ttl,
           StoreMode mode, PyObject** present) {
    std::uint64_t forced_engine_key = 0;
    if (self->key_function != nullptr && self->key_function != Py_None) {
        PyObject* result = PyObject_CallOneArg(self->key_function, key);
        if (result == nullptr) return false;
        forced_engine_key = PyLong_AsUnsignedLongLong(result);
        Py_DECREF(result);
        if (forced_engine_key == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) return false;
    }
    const double expires_at = std::isinf(ttl) ? kNever : monotonic_seconds() + ttl;
    Pending pending;
    {
        Lock lock(self);
        if (!lock.held()) return false;
        std::uint32_t slot;
        if (!find_live(s, key, hash, slot, pending)) {
            lock.unlock();
            settle(self, pending);
            return false;
        }
        const bool ok = guarded(
            [&] {
                AdaptiveTessarinCache& engine = *s.engine;
                if (slot != kNoRecord) {
                    Record& record = s.records[slot];
                    if (mode == StoreMode::if_absent) {
                        *present = Py_NewRef(record.value);
                        return true;
                    }
                    engine.insert(record.engine_key, weight);  // an update: nothing leaves for it
                    pending.release.push_back(record.value);
                    record.value = Py_NewRef(value);
                    s.set_deadline(slot, expires_at);
                    ++s.counters.inserts;
                    drain_evictions(s, pending);
                    return true;
                }
                const bool given_key = self->key_function != nullptr && self->key_function != Py_None;
                std::uint64_t engine_key = forced_engine_key;
                if (!given_key && !engine_key_of(key, hash, engine_key)) return false;
                std::uint32_t previous = s.owner_of(engine_key);
                // Another stored key owns this engine key: take the first one
                // along a fixed sequence that no stored key owns.
                while (!given_key && previous != kNoRecord) {
                    engine_key += kProbeStep;
                    previous = s.owner_of(engine_key);
                }
                ++s.counters.inserts;
                s.counters.miss_cost += weight.first * static_cast<double>(weight.second);
                if (previous != kNoRecord || (!s.deleted.empty() && s.deleted.erase(engine_key) != 0)) {
                    // The engine holds this engine key already: for a deleted key, or,
                    // when a key function gave it, for another key, which gives way.
                    // Either way it is an update in the engine.
                    if (previous != kNoRecord) s.owner.erase(previous);
                    s.owner.insert(add_record(s, key, value, hash, engine_key, expires_at));
                    engine.insert(engine_key, weight);
                    if (previous != kNoRecord) {
                        pending.evicted.push_back(detach_record(s, previous));
                        ++s.counters.evictions;
                    }
                    drain_evictions(s, pending);
                    return true;
                }
                engine.insert(engine_key, weight);
                // What the engine gave up for it; the new key itself when the policy refused it.
                drain_evictions(s, pending);
                if (engine.contains(engine_key)) {
                    s.owner.insert(add_record(s, key, value, hash, engine_key, expires_at));
                } else {
                    ++s.counters.rejections;  // the policy refused the new key
                }
                return true;
            },
            false);
        lock.unlock();
        if (!ok) {
            settle(self, pending);
            return false;
        }
    }
    return settle(self, pending);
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
    self->default_ttl = kNever;
    return reinterpret_cast<PyObject*>(self);
}

int cache_traverse(PyObject* object, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    Py_VISIT(self->on_evict);
    Py_VISIT(self->cost_of);
    Py_VISIT(self->size_of);
    Py_VISIT(self->key_function);
    Py_VISIT(self->copy_keys);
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
    s.owner.clear();
    s.deleted.clear();
    s.records.clear();
    s.deadlines.clear();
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
    Py_CLEAR(self->copy_keys);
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

// Runs `act(state, slot, pending, result)` under the lock on the record of
// `key` (kNoRecord when the cache does not hold it; an expired record is
// dropped first). `act` returns false with an exception set, or true and may
// leave a new reference in `result`, which is returned once the cache is
// settled: nullptr without an exception set means "nothing to return".
template <typename Act>
PyObject* on_record(CacheObject* self, PyObject* key, Act act) {
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) return nullptr;
    Pending pending;
    PyObject* result = nullptr;
    bool ok;
    {
        Lock lock(self);
        if (!lock.held()) return nullptr;
        std::uint32_t slot;
        ok = find_live(*s, key, hash, slot, pending) && act(*s, slot, pending, result);
    }
    if (!settle(self, pending) || !ok) {
        Py_XDECREF(result);
        return nullptr;
    }
    return result;
}

// A counted lookup: the value (new reference), or nullptr with no exception
// set when the key is absent, or nullptr with an exception.
PyObject* lookup(CacheObject* self, PyObject* key) {
    return on_record(self, key, [](State& s, std::uint32_t slot, Pending&, PyObject*& result) {
        if (slot == kNoRecord) {
            ++s.counters.misses;
            return true;
        }
        const Record& record = s.records[slot];
        if (!guarded([&] { return s.engine->lookup(record.engine_key), true; }, false)) return false;
        ++s.counters.hits;
        result = Py_NewRef(record.value);
        return true;
    });
}

// The value of `key` (new reference), not an access; nullptr without an
// exception when absent.
PyObject* peek(CacheObject* self, PyObject* key) {
    return on_record(self, key, [](State& s, std::uint32_t slot, Pending&, PyObject*& result) {
        if (slot != kNoRecord) result = Py_NewRef(s.records[slot].value);
        return true;
    });
}

// dict(c) and {**c} list keys() and then read c[key] for each key listed, in
// that order. So once an iteration of keys() has run to its end, c[key] from
// the same thread with each key object it gave, in turn, reads a copy: not an
// access, neither counted nor shown to the engine. The first other c[key] of
// that thread, or its next iteration of keys(), ends the copy.
void end_copy(CacheObject* self) {
    self->copy_next = 0;
    Py_CLEAR(self->copy_keys);  // may run a key's destructor, which may use the cache
}

PyObject* cache_subscript(PyObject* object, PyObject* key) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    PyObject* value;
    if (self->copy_keys != nullptr && self->copy_thread == PyThread_get_thread_ident()) {
        PyObject* keys = self->copy_keys;  // the list _keys_listed took: bounds checked, in case it changed since
        const bool in_copy = self->copy_next < PyList_GET_SIZE(keys) && PyList_GET_ITEM(keys, self->copy_next) == key;
        if (!in_copy || ++self->copy_next >= PyList_GET_SIZE(keys)) end_copy(self);
        value = in_copy ? peek(self, key) : lookup(self, key);
    } else {
        value = lookup(self, key);
    }
    if (value == nullptr && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return value;
}

// Removes `key` (not a lookup); its value (new reference), nullptr without an
// exception when absent.
PyObject* remove(CacheObject* self, PyObject* key) {
    return on_record(self, key, [](State& s, std::uint32_t slot, Pending& pending, PyObject*& result) {
        if (slot != kNoRecord) {
            result = Py_NewRef(s.records[slot].value);
            drop_record(s, slot, pending);
        }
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
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) return -1;
    Value weight;
    if (!read_weight(self, key, value, "AdaptiveCache[key] = value", Py_None, Py_None, weight)) return -1;
    return store(self, *s, key, hash, value, weight, self->default_ttl, StoreMode::always, nullptr) ? 0 : -1;
}

int cache_contains(PyObject* object, PyObject* key) {
    PyObject* held = on_record(reinterpret_cast<CacheObject*>(object), key,
                               [](State&, std::uint32_t slot, Pending&, PyObject*& result) {
                                   result = PyBool_FromLong(slot != kNoRecord);
                                   return true;
                               });
    if (held == nullptr) return -1;
    const int answer = held == Py_True;
    Py_DECREF(held);
    return answer;
}

// As snapshot, with the state and the record's slot given to `pick`.
template <typename Pick>
PyObject* snapshot_with_state(CacheObject* self, Pick pick) {
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    Lock lock(self);
    if (!lock.held()) {
        Py_DECREF(list);
        return nullptr;
    }
    const double now = s->any_expiry ? monotonic_seconds() : 0.0;
    for (std::uint32_t slot = 0; slot < s->records.size(); ++slot) {
        const Record& record = s->records[slot];
        if (record.key == nullptr || s->is_expired(slot, now)) continue;
        PyObject* item = pick(*s, slot, record);
        // Appending allocates but runs no Python code.
        if (item == nullptr || PyList_Append(list, item) < 0) {
            Py_XDECREF(item);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(item);
    }
    return list;
}

// A snapshot list of what `pick` makes of each unexpired record.
template <typename Pick>
PyObject* snapshot(CacheObject* self, Pick pick) {
    return snapshot_with_state(self, [&](const State&, std::uint32_t, const Record& record) { return pick(record); });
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
    s.owner.reserve(room);
}

// Forgets every record (their references go to `pending`) and makes room for a full cache again.
void forget_records(State& s, Pending& pending) {
    release_records(s, pending);
    s.any_expiry = false;
    reserve_room(s);
}

// An engine from a configuration text, or nullptr with ValueError (or MemoryError) set.
std::unique_ptr<AdaptiveTessarinCache> engine_from_text(PyObject* text_arg) {
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(text_arg, &length);
    if (text == nullptr) return nullptr;
    std::unique_ptr<AdaptiveTessarinCache> engine;
    guarded(
        [&] {
            Settings settings;
            try {
                settings = read_settings_text(std::string(text, static_cast<std::size_t>(length)));
            } catch (const std::exception& e) {  // ConfigError or the JSON library's: a ValueError
                PyErr_Format(PyExc_ValueError, "invalid cache configuration: %s", e.what());
                return false;
            }
            engine = std::make_unique<AdaptiveTessarinCache>(settings.cache, settings.controller);
            return true;
        },
        false);
    return engine;
}

PyObject* method_open(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    if (nargs != 6) {
        PyErr_SetString(PyExc_TypeError, "_open(config_text, cost, size, on_evict, ttl, key_function)");
        return nullptr;
    }
    if (self->state == nullptr || self->state->engine != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s object is already initialised", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    double ttl = kNever;
    if (args[4] != Py_None && !read_ttl(args[4], "AdaptiveCache()", nullptr, ttl)) return nullptr;
    std::unique_ptr<AdaptiveTessarinCache> engine = engine_from_text(args[0]);
    if (engine == nullptr) return nullptr;
    self->state->engine = std::move(engine);
    if (!guarded(
            [&] {
                reserve_room(*self->state);
                return true;
            },
            false))
        return nullptr;
    Py_XSETREF(self->cost_of, Py_NewRef(args[1]));
    Py_XSETREF(self->size_of, Py_NewRef(args[2]));
    Py_XSETREF(self->on_evict, Py_NewRef(args[3]));
    Py_XSETREF(self->key_function, Py_NewRef(args[5]));
    self->default_ttl = ttl;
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

// set(key, value, /, *, cost=None, size=None, ttl=None)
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
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) return nullptr;
    constexpr const char* where = "AdaptiveCache.set()";
    Value weight;
    if (!read_weight(self, key, value, where, cost_arg, size_arg, weight)) return nullptr;
    double ttl = self->default_ttl;
    if (ttl_arg != Py_None && !read_ttl(ttl_arg, where, key, ttl)) return nullptr;
    if (!store(self, *s, key, hash, value, weight, ttl, StoreMode::always, nullptr)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* method_setdefault(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    if (!takes_key_and_fallback("setdefault", nargs)) return nullptr;
    PyObject* key = args[0];
    PyObject* fallback = nargs == 2 ? args[1] : Py_None;
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) return nullptr;
    Value weight;
    if (!read_weight(self, key, fallback, "AdaptiveCache.setdefault()", Py_None, Py_None, weight)) return nullptr;
    PyObject* present = nullptr;
    if (!store(self, *s, key, hash, fallback, weight, self->default_ttl, StoreMode::if_absent, &present))
        return nullptr;
    return present != nullptr ? present : Py_NewRef(fallback);
}

PyObject* method_popitem(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    Pending pending;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    {
        Lock lock(self);
        if (!lock.held()) return nullptr;
        const double now = s->any_expiry ? monotonic_seconds() : 0.0;
        // The highest used record slot: the most recently added key, unless
        // removals freed slots that later keys reused.
        for (std::size_t slot = std::min<std::size_t>(s->highest_used + std::size_t{1}, s->records.size());
             slot-- > 0 && key == nullptr;) {
            s->highest_used = static_cast<std::uint32_t>(slot);
            const Record& record = s->records[slot];
            if (record.key == nullptr) continue;
            if (s->is_expired(static_cast<std::uint32_t>(slot), now)) {
                expire_record(*s, static_cast<std::uint32_t>(slot), pending);
                continue;
            }
            key = Py_NewRef(record.key);
            value = Py_NewRef(record.value);
            drop_record(*s, static_cast<std::uint32_t>(slot), pending);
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
                forget_records(*s, pending);
                return true;
            },
            false);
    }
    if (!settle(self, pending) || !ok) return nullptr;
    Py_RETURN_NONE;
}

// _rebuild(config_text): a new engine from a checked configuration text, with
// no entries (their references are dropped once unlocked, on_evict not called);
// the caller stores again what it keeps. A text the engine refuses changes nothing.
PyObject* method_rebuild(PyObject* object, PyObject* text_arg) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    std::unique_ptr<AdaptiveTessarinCache> engine = engine_from_text(text_arg);
    if (engine == nullptr) return nullptr;
    Pending pending;
    bool ok;
    {
        Lock lock(self);
        if (!lock.held()) return nullptr;
        s->engine.swap(engine);  // the old engine is destroyed once unlocked
        ok = guarded(
            [&] {
                forget_records(*s, pending);
                return true;
            },
            false);
    }
    if (!settle(self, pending) || !ok) return nullptr;
    Py_RETURN_NONE;
}

PyObject* method_expire(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    Pending pending;
    std::uint64_t removed = 0;
    bool ok = true;
    {
        Lock lock(self);
        if (!lock.held()) return nullptr;
        // The list of references to drop grows with what expired: allocation failures become MemoryError.
        ok = !s->any_expiry || guarded(
                                   [&] {
                                       const double now = monotonic_seconds();
                                       bool any_left = false;
                                       for (std::size_t slot = 0; slot < s->records.size(); ++slot) {
                                           const Record& record = s->records[slot];
                                           if (record.key == nullptr) continue;
                                           const auto at = static_cast<std::uint32_t>(slot);
                                           if (s->is_expired(at, now)) {
                                               expire_record(*s, at, pending);
                                               ++removed;
                                           } else if (s->deadline(at) != kNever) {
                                               any_left = true;
                                           }
                                       }
                                       s->any_expiry = any_left || !std::isinf(self->default_ttl);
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

// _keys(): the keys held now, for an iteration of keys(); ends this thread's copy.
PyObject* method_keys(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    if (self->copy_keys != nullptr && self->copy_thread == PyThread_get_thread_ident()) end_copy(self);
    return snapshot(self, [](const Record& r) { return Py_NewRef(r.key); });
}

// _keys_listed(keys): an iteration of keys() gave all of `keys`; a copy may be read.
PyObject* method_keys_listed(PyObject* object, PyObject* keys) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    if (!PyList_CheckExact(keys)) {
        PyErr_SetString(PyExc_TypeError, "_keys_listed(keys): keys must be a list");
        return nullptr;
    }
    PyObject* previous = self->copy_keys;
    self->copy_keys = PyList_GET_SIZE(keys) == 0 ? nullptr : Py_NewRef(keys);
    self->copy_next = 0;
    self->copy_thread = PyThread_get_thread_ident();
    Py_XDECREF(previous);
    Py_RETURN_NONE;
}

PyObject* method_items(PyObject* object, PyObject*) {
    return snapshot(reinterpret_cast<CacheObject*>(object),
                    [](const Record& r) { return PyTuple_Pack(2, r.key, r.value); });
}

// (last access, key, value, cost, size, seconds left or None) of every unexpired
// record, for pickling: the cost and size the engine holds, and its access
// stamp, by which the rebuilt cache re-inserts them oldest first.
PyObject* method_export(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    State* s = ready_state(self);
    if (s == nullptr) return nullptr;
    const double now = monotonic_seconds();
    return snapshot_with_state(self, [&](const State& state, std::uint32_t slot, const Record& r) -> PyObject* {
        // Every record's engine key is held by the engine; the fallback only keeps the export whole.
        const EntryData fallback{r.engine_key, 1.0, 1, 0};
        const EntryData* held = state.engine->main().peek_entry(r.engine_key);
        const EntryData* entry = held != nullptr ? held : &fallback;
        const double deadline = state.deadline(slot);
        PyObject* left = deadline == kNever ? Py_NewRef(Py_None) : PyFloat_FromDouble(std::max(deadline - now, 0.0));
        if (left == nullptr) return nullptr;
        return Py_BuildValue("(KOOdKN)", static_cast<unsigned long long>(entry->last_access), r.key, r.value,
                             entry->cost, static_cast<unsigned long long>(entry->size), left);
    });
}

PyObject* method_init_args(PyObject* object, PyObject*) {
    auto* self = reinterpret_cast<CacheObject*>(object);
    if (ready_state(self) == nullptr) return nullptr;
    PyObject* ttl = std::isinf(self->default_ttl) ? Py_NewRef(Py_None) : PyFloat_FromDouble(self->default_ttl);
    if (ttl == nullptr) return nullptr;
    return Py_BuildValue("(OOON)", self->cost_of, self->size_of, self->on_evict, ttl);
}

PyObject* method_values(PyObject* object, PyObject*) {
    return snapshot(reinterpret_cast<CacheObject*>(object), [](const Record& r) { return Py_NewRef(r.value); });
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
        const Counters& c = s.counters;
        const std::string split = s.engine->get_current_config();
        return Py_BuildValue("(KKKKKKdIs#)", c.hits, c.misses, c.inserts, c.evictions, c.rejections, c.expirations,
                             c.miss_cost, s.live, split.data(), static_cast<Py_ssize_t>(split.size()));
    });
}

PyObject* method_reset_stats(PyObject* object, PyObject*) {
    return read_locked(object, [](State& s) -> PyObject* {
        s.counters = Counters{};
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

PyObject* get_maxsize(PyObject* object, void*) {
    State* s = ready_state(reinterpret_cast<CacheObject*>(object));
    return s == nullptr ? nullptr : PyLong_FromUnsignedLongLong(s->engine->capacity());
}

PyMethodDef cache_methods[] = {
    {"_open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_open)), METH_FASTCALL,
     "_open(config_text, cost, size, on_evict, ttl, key_function): builds the engine from a checked configuration "
     "text."},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_get)), METH_FASTCALL,
     "get(key, default=None, /): the value of key, or default when the cache does not hold it. A counted access."},
    {"set", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_set)), METH_FASTCALL | METH_KEYWORDS,
     "set(key, value, /, *, cost=None, size=None, ttl=None): stores value under key with this cost, size and ttl."},
    {"pop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_pop)), METH_FASTCALL,
     "pop(key, default=<missing>, /): removes key and returns its value; default, or KeyError, when it is absent."},
    {"setdefault", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_setdefault)), METH_FASTCALL,
     "setdefault(key, default=None, /): cache[key] if the cache holds it, else stores default there and returns it."},
    {"popitem", method_popitem, METH_NOARGS,
     "popitem(): removes and returns a (key, value) pair; KeyError when empty."},
    {"clear", method_clear, METH_NOARGS, "clear(): removes every entry; on_evict is not called."},
    {"expire", method_expire, METH_NOARGS, "expire(): removes every expired entry and returns how many."},
    {"peek", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_peek)), METH_FASTCALL,
     "peek(key, default=None, /): the value of key, or default when the cache does not hold it. Not an access."},
    {"_keys", method_keys, METH_NOARGS, "_keys(): a list of the keys held now, for an iteration of keys()."},
    {"_keys_listed", method_keys_listed, METH_O,
     "_keys_listed(keys): an iteration of keys() gave all of keys; c[key] of each in turn reads a copy."},
    {"reset_stats", method_reset_stats, METH_NOARGS,
     "reset_stats(): the counters of stats() back to zero; the entries and the split stay."},
    {"_items", method_items, METH_NOARGS, "_items(): a list of the (key, value) pairs held now."},
    {"_values", method_values, METH_NOARGS, "_values(): a list of the values held now."},
    {"_export", method_export, METH_NOARGS,
     "_export(): (last access, key, value, cost, size, seconds left or None) of every entry held now."},
    {"_rebuild", method_rebuild, METH_O,
     "_rebuild(config_text): a new engine from a checked configuration text, with no entries."},
    {"_init_args", method_init_args, METH_NOARGS, "_init_args(): (cost, size, on_evict, ttl or None) as given."},
    {"_counters", method_counters, METH_NOARGS,
     "_counters(): (hits, misses, inserts, evictions, rejections, expirations, miss_cost, size, split report)."},
    {"_engine_keys", method_engine_keys, METH_NOARGS, "_engine_keys(): the engine keys the engine holds."},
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
