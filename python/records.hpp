#pragma once
// The native mapping's records: one per stored key, holding the key and value
// objects, the key's hash and the hash part of its engine key; the engine
// knows the entry as a HandledKey, that hash part with the record's own number
// for a handle (by which it reports the entry). The index over them finds a key by its own
// __hash__ and __eq__, as a dict does. A record takes 24 bytes and a slot of
// the index 5: what the mapping adds per entry to the engine's own.

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <absl/hash/hash.h>

namespace tessarin::python {

// One stored key. A free record has no key; its `hash_part` links the free list.
struct Record {
    PyObject* key = nullptr;      // owned
    PyObject* value = nullptr;    // owned
    std::uint32_t hash = 0;       // hash(key) mixed to 32 bits (mixed_hash): equal keys agree on them
    std::uint32_t hash_part = 0;  // HandledKey::hash_part of the key's engine key
};

using Records = std::vector<Record>;

// hash(key) in 32 bits, the high half of its product with 2^64 / phi (a
// multiplicative hash): equal keys agree on them, and every bit of the hash
// moves them, so patterned hashes stay apart (those of the ints i << 32, and
// of (i << 32) | i, which a fold of the two halves would send all to 0).
inline std::uint32_t mixed_hash(Py_hash_t hash) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ULL) >> 32);
}

// hash(key): computed here for an exact int of one digit (as int.__hash__
// does: the value itself, -1 made -2) and read for a str whose hash is
// cached, without a call; any other key's __hash__ is called.
inline Py_hash_t hash_of(PyObject* key) {
#if PY_VERSION_HEX >= 0x030C0000
    if (PyLong_CheckExact(key)) {
        const auto* number = reinterpret_cast<const PyLongObject*>(key);
        if (PyUnstable_Long_IsCompact(number)) {
            const Py_ssize_t value = PyUnstable_Long_CompactValue(number);
            return value == -1 ? -2 : static_cast<Py_hash_t>(value);
        }
    }
#endif
    if (PyUnicode_CheckExact(key)) {
        const Py_hash_t cached = reinterpret_cast<PyASCIIObject*>(key)->hash;
        if (cached != -1) return cached;
    }
    return PyObject_Hash(key);
}

// A key being searched for, with its mixed hash.
struct Probe {
    PyObject* key;
    std::uint32_t hash;
};

// Whether two exact str or two exact int objects (below 2^63 in size) are
// equal, as their __eq__ would say, without the rich-comparison calls: keys
// built at run time are rarely the stored objects themselves. -1 for any other
// pair. Strings are compared as str.__eq__ does: a str is always stored in the
// narrowest kind that holds its characters, so equal strings share kind and length.
inline int exact_equal(PyObject* a, PyObject* b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
        const int kind = PyUnicode_KIND(a);
        if (length != PyUnicode_GET_LENGTH(b) || kind != PyUnicode_KIND(b)) return 0;
        return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(length) * kind) == 0;
    }
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
#if PY_VERSION_HEX >= 0x030C0000
        // Most ints are compact (one digit): their values compare without a call.
        const auto* long_a = reinterpret_cast<const PyLongObject*>(a);
        const auto* long_b = reinterpret_cast<const PyLongObject*>(b);
        if (PyUnstable_Long_IsCompact(long_a) && PyUnstable_Long_IsCompact(long_b))
            return PyUnstable_Long_CompactValue(long_a) == PyUnstable_Long_CompactValue(long_b);
#endif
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
    std::size_t operator()(std::uint32_t slot) const { return absl::Hash<std::uint32_t>{}((*records)[slot].hash); }
    std::size_t operator()(const Probe& probe) const { return absl::Hash<std::uint32_t>{}(probe.hash); }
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

}  // namespace tessarin::python
