// The replay tool's binding: converts arrays and results for the native layer
// in replay/ (the replay loop, the trace readers, libCacheSim's policies),
// whose work runs with the interpreter lock released, so several replays can
// run side by side in threads; Python only sees the chunk boundaries (for
// progress bars).

#include "python/replay_binding.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <nlohmann/json.hpp>

#include "blocks/block_kinds.hpp"
#include "cache/config.hpp"
#include "replay/libcachesim_lfuda.hpp"
#include "replay/libcachesim_peer.hpp"
#include "replay/replay.hpp"
#include "replay/trace_keys.hpp"
#include "replay/trace_reader.hpp"

namespace py = pybind11;

namespace {

using KeyArray = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;
using CostArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using IndexArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Raises ValueError. Set directly rather than thrown as py::value_error: with
// two extension modules loaded, pybind11's shared exception translators may
// come from the other module, which does not recognise this module's
// exception types (hidden visibility) and would turn them into RuntimeError.
[[noreturn]] void raise_value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    // error_already_set takes over the Python error that is pending when it is constructed, so the
    // error has to be set first, and both steps need the interpreter lock. Callers therefore raise
    // before they release the lock.
    throw py::error_already_set();
}

// One replay as Python sees it. Both constructors end in the same `replay` member; feed() advances
// it chunk by chunk and result() can be read between chunks, since it changes nothing. `gave_up`
// turns from empty to set at most once and from then on freezes the counts.
class Replayer {
public:
    // The work sits in make() because `replay` is built in the initializer list, and the
    // exceptions of that construction have to be turned into ValueError there.
    Replayer(const tessarin::Config& config, const std::optional<std::vector<std::uint64_t>>& split,
             const std::optional<std::string>& reference)
        : replay(make(config.settings(), split, reference)) {}
    // Takes over a replay that is already built; libcachesim() uses it for its own policy.
    explicit Replayer(tessarin::Replay outside) : replay(std::move(outside)) {}

    // A libCacheSim policy at the configuration's capacity (see LibCacheSimPolicy).
    static Replayer libcachesim(const tessarin::Config& config, const std::string& library, const std::string& init,
                                const std::string& params, int hashpower) {
        const tessarin::Settings& settings = config.settings();
        try {
            // The policy and the replay around it are given the same settings, so the capacity the
            // policy works with is the configuration's own.
            return Replayer(tessarin::Replay(settings, tessarin::make_libcachesim_policy(
                                                           library, init, params, settings.cache.capacity, hashpower)));
        } catch (const std::runtime_error& e) {
            // Two handlers are needed: std::invalid_argument derives from std::logic_error, not
            // from std::runtime_error. An exception thrown inside one handler is not caught by its
            // sibling, so the ValueError leaves the function unchanged.
            raise_value_error(e.what());
        } catch (const std::invalid_argument& e) {
            raise_value_error(e.what());
        }
    }

    // The array types convert their input to the wanted element type and to contiguous row order,
    // which is what lets the loop walk plain pointers. The arguments keep those arrays alive for
    // the whole call, also while the lock is released.
    void feed(const KeyArray& keys, const CostArray& costs, const KeyArray& sizes,
              const std::optional<IndexArray>& next_access) {
        const py::ssize_t n = keys.size();
        // The native loop is given one length, `n`, for all the pointers, so a shorter array would
        // be read past its end. The dimension test is separate because size() multiplies the
        // dimensions: a 2 by 3 array also has size 6.
        if (keys.ndim() != 1 || costs.ndim() != 1 || sizes.ndim() != 1 || costs.size() != n || sizes.size() != n ||
            (next_access && (next_access->ndim() != 1 || next_access->size() != n)))
            raise_value_error("keys, costs, sizes and next_access must be one-dimensional arrays of the same length");
        const std::int64_t* next = next_access ? next_access->data() : nullptr;
        // This comes after the checks, so malformed arrays raise ValueError even once the policy
        // has given up, while well-formed ones are ignored.
        if (gave_up) return;
        py::gil_scoped_release unlocked;
        // Only the giving up of a policy is kept as a state. Any other exception leaves the
        // function, and unwinding takes the lock back before pybind11 turns it into a Python
        // error.
        try {
            replay.feed(keys.data(), costs.data(), sizes.data(), static_cast<std::uint64_t>(n), next);
        } catch (const tessarin::LibCacheSimGaveUp& e) {
            // A plain C++ string is stored, since no Python object may be created while the lock
            // is released; result() makes the Python string later.
            gave_up = e.what();  // the counts stop here; result() says why
        }
    }

    py::dict result() const {
        py::dict out;
        out["requests"] = replay.get_requests();
        out["hits"] = replay.get_hits();
        // Derived, not counted: 10 requests with 4 hits give 6 misses.
        out["misses"] = replay.get_requests() - replay.get_hits();
        out["miss_cost"] = replay.get_miss_cost();
        out["capacity"] = replay.capacity();
        out["window"] = replay.get_window();
        out["split"] = replay.get_split();
        out["adaptive"] = replay.is_adaptive();
        out["decisions"] = replay.get_decisions();
        out["adopted_moves"] = replay.get_adopted_moves();
        out["report"] = replay.get_report();
        // Both branches are wrapped in py::object because the conditional operator needs one
        // common type.
        out["gave_up"] = gave_up ? py::object(py::str(*gave_up)) : py::object(py::none());

        const std::vector<double> windows = replay.get_window_miss_costs();
        // Without a base object the array copies the data, so it outlives the local vector.
        out["window_miss_cost"] = py::array_t<double>(static_cast<py::ssize_t>(windows.size()), windows.data());

        const auto& moves = replay.get_moves();
        const auto count = static_cast<py::ssize_t>(moves.size());
        // The number of columns comes from the current split, so each recorded move must hold at
        // least that many counts. With 3 moves over 4 blocks, `at` has shape (3) and `splits` (3,
        // 4); without moves there are 0 rows and still 4 columns.
        const auto blocks = static_cast<py::ssize_t>(replay.get_split().size());
        py::array_t<std::uint64_t> at(count);
        py::array_t<std::uint64_t> splits({count, blocks});
        // The unchecked views test the number of dimensions once and then index without bounds
        // checks, so the loops must stay within `count` and `blocks`.
        auto at_view = at.mutable_unchecked<1>();
        auto split_view = splits.mutable_unchecked<2>();
        for (py::ssize_t m = 0; m < count; ++m) {
            at_view(m) = moves[static_cast<std::size_t>(m)].request;
            for (py::ssize_t b = 0; b < blocks; ++b)
                split_view(m, b) = moves[static_cast<std::size_t>(m)].split[static_cast<std::size_t>(b)];
        }
        out["move_requests"] = at;
        out["move_splits"] = splits;
        return out;
    }

    std::vector<std::uint64_t> split() const { return replay.get_split(); }

private:
    // Static, as it runs before the object's members exist. A `reference` decides first: `split`
    // is read only when none is given.
    static tessarin::Replay make(const tessarin::Settings& settings,
                                 const std::optional<std::vector<std::uint64_t>>& split,
                                 const std::optional<std::string>& reference) {
        try {
            if (!reference) return tessarin::Replay(settings, split);
            if (*reference == "gds") return tessarin::Replay(settings, tessarin::GreedyDual::Kind::size);
            if (*reference == "gdsf") return tessarin::Replay(settings, tessarin::GreedyDual::Kind::size_frequency);
            // The exception thrown here is no std::invalid_argument, so it passes the handler
            // below with its own message.
            raise_value_error("unknown reference policy '" + *reference + "' (gds or gdsf)");
        } catch (const std::invalid_argument& e) {
            raise_value_error(e.what());
        }
    }

    tessarin::Replay replay;
    std::optional<std::string> gave_up;  // why a libCacheSim policy's rules could not go on
};

class DistinctKeys {
public:
    void add(const KeyArray& keys) {
        // Checked before the lock is released, because raising touches the interpreter.
        if (keys.ndim() != 1) raise_value_error("keys must be a one-dimensional array");
        py::gil_scoped_release unlocked;
        distinct.add(keys.data(), static_cast<std::uint64_t>(keys.size()));
    }
    std::uint64_t count() const { return distinct.count(); }

private:
    tessarin::DistinctKeys distinct;
};

// The end mark is -1, while Replayer.feed documents INT64_MAX for a key without a next request, so
// the result has to be converted before it is fed there.
py::array_t<std::int64_t> next_access(const KeyArray& keys) {
    py::array_t<std::int64_t> next(keys.size());
    const std::uint64_t* k = keys.data();
    std::int64_t* out = next.mutable_data();
    {
        // The inner block ends the release before the return, so the array is handed back with the
        // lock held.
        py::gil_scoped_release unlocked;
        tessarin::next_access(k, static_cast<std::uint64_t>(keys.size()), out);
    }
    return next;
}

// Works in two passes: the lines are counted to size the array, then parsed straight into it. None
// tells the caller that the text needs another reader.
py::object read_key_lines(const py::bytes& data, std::size_t start) {
    // A view into the bytes object, not a copy; bytes are immutable and the argument keeps them
    // alive while the lock is released.
    std::string_view text(data);
    // remove_prefix past the end is undefined, so `start` is clamped: 50 in a text of 10 bytes
    // leaves an empty text.
    text.remove_prefix(std::min(start, text.size()));
    // The parser gets no length for `out`, so count_lines and read_key_lines must agree on what a
    // line is.
    py::array_t<std::uint64_t> keys(static_cast<py::ssize_t>(tessarin::count_lines(text)));
    std::uint64_t* out = keys.mutable_data();
    bool plain;
    {
        py::gil_scoped_release unlocked;
        plain = tessarin::read_key_lines(text, out);
    }
    // An array filled only in part is dropped here and never reaches Python.
    if (!plain) return py::none();
    return std::move(keys);
}

// A negative `size_at` or `cost_at` means that the trace has no such column.
py::object read_csv_rows(const py::bytes& data, std::size_t start, std::size_t width, std::size_t key_at,
                         std::int64_t size_at, std::int64_t cost_at) {
    std::string_view text(data);
    text.remove_prefix(std::min(start, text.size()));
    const auto length = static_cast<py::ssize_t>(tessarin::count_lines(text));
    // An absent column gets an array of length 0, so its pointer must not be written through; the
    // parser receives the same negative index to tell.
    py::array_t<std::uint64_t> keys(length), sizes(size_at >= 0 ? length : 0);
    py::array_t<double> costs(cost_at >= 0 ? length : 0);
    std::uint64_t* key_out = keys.mutable_data();
    std::uint64_t* size_out = sizes.mutable_data();
    double* cost_out = costs.mutable_data();
    bool plain;
    {
        py::gil_scoped_release unlocked;
        // The braces fill the layout by position, so their order has to follow its fields.
        plain = tessarin::read_csv_rows(text, {width, key_at, size_at, cost_at}, key_out, size_out, cost_out);
    }
    if (!plain) return py::none();
    // With `size_at` 2 and `cost_at` -1 the result is (keys, sizes, None).
    return py::make_tuple(keys, size_at >= 0 ? py::object(sizes) : py::none(),
                          cost_at >= 0 ? py::object(costs) : py::none());
}

// (configuration "type", block name) of every block kind, in the table's order.
std::vector<std::pair<std::string, std::string>> block_kinds() {
    std::vector<std::pair<std::string, std::string>> kinds;
    // The names are copied into strings, which pybind11/stl.h then converts to a list of tuples.
    for (const tessarin::BlockKind& kind : tessarin::block_kinds())
        kinds.emplace_back(std::string(kind.config_type), std::string(kind.block_name));
    return kinds;
}

}  // namespace

void register_replay(py::module_& m) {
    // Config is not bound here; its class has to be registered before a call can convert such an
    // argument. The py::arg names are the keywords Python callers use, so renaming one breaks
    // them.
    py::class_<Replayer>(m, "Replayer",
                         "Replays requests on one cache built from a Config: the adaptive cache, "
                         "or, with `split`, a cache that keeps that split of quanta, or, with `reference` \"gds\" "
                         "or \"gdsf\", GreedyDual-Size(-Frequency) at the configuration's capacity.")
        .def(py::init<const tessarin::Config&, const std::optional<std::vector<std::uint64_t>>&,
                      const std::optional<std::string>&>(),
             py::arg("config"), py::arg("split") = py::none(), py::arg("reference") = py::none())
        .def_static("libcachesim", &Replayer::libcachesim, py::arg("config"), py::arg("library"), py::arg("init"),
                    py::arg("params") = "", py::arg("hashpower") = 24,
                    "Replays requests on a libCacheSim policy at the configuration's capacity, every object of "
                    "size 1: `library` is the path of the libcachesim wheel's extension module (of version "
                    "LIBCACHESIM_ABI), `init` its entry point, e.g. 'LRU_init', `params` the policy's parameters.")
        .def("feed", &Replayer::feed, py::arg("keys"), py::arg("costs"), py::arg("sizes"),
             py::arg("next_access") = py::none(),
             "Replays the next requests: uint64 keys, float64 costs, uint64 sizes (arrays of one length); "
             "int64 next_access (the index of each key's next request, INT64_MAX for none) for an offline policy.")
        .def("result", &Replayer::result,
             "Counts, miss cost, adopted moves and miss cost per window so far; 'gave_up' says why a libCacheSim "
             "policy stopped (its rules broke down: the counts end there, and later feeds are ignored), else None.")
        .def_property_readonly("split", &Replayer::split);
    py::class_<DistinctKeys>(m, "DistinctKeys", "Counts the distinct keys of requests given chunk by chunk.")
        .def(py::init<>())
        .def("add", &DistinctKeys::add, py::arg("keys"), "Counts the keys of the next requests (uint64 array).")
        .def_property_readonly("count", &DistinctKeys::count);
    m.attr("LIBCACHESIM_ABI") = tessarin::libcachesim_abi_version;
    m.def("next_access", &next_access, py::arg("keys"),
          "For each request, the index of the next request for the same key, or -1.");
    m.def("block_kinds", &block_kinds,
          "(configuration type, block name) of every block policy, e.g. ('fifo', 'FIFO'), in the engine's order.");
    m.def("read_key_lines", &read_key_lines, py::arg("data"), py::arg("start") = 0,
          "The keys of a text trace from byte `start` (uint64 array), or None unless every line is a plain "
          "decimal key.");
    // `size_at` and `cost_at` have no defaults: a caller without such a column passes a negative
    // number.
    m.def("read_csv_rows", &read_csv_rows, py::arg("data"), py::arg("start"), py::arg("width"), py::arg("key_at"),
          py::arg("size_at"), py::arg("cost_at"),
          "(keys, sizes or None, costs or None) of CSV rows from byte `start` (after the header), or None unless "
          "every row is plain: `width` unquoted ASCII fields, a decimal key and size, a plain finite cost >= 0.");
}
