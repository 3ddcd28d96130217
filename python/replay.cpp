// Trace replay without a Python call per request.
//
// A Replayer holds one cache built from a JSON configuration text, either the
// adaptive cache or a plain cache whose split of quanta never changes, and is
// fed the requests in chunks (keys, costs and sizes as arrays). Each request is
// a hit when its key is present (then a lookup) and a miss otherwise (then an
// insert with the request's cost and size). The loop runs with the
// interpreter lock released, so several replayers can run side by side in
// threads; Python only sees the chunk boundaries (for progress bars).

#include "python/replay.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <nlohmann/json.hpp>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "adaptive/adaptive_cache.hpp"
#include "cache/config.hpp"
#include "cache/tessarin_cache.hpp"

namespace py = pybind11;

namespace {

using tessarin::AdaptiveTessarinCache;
using tessarin::TessarinCache;

using KeyArray = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;
using CostArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Raises ValueError. Set directly rather than thrown as py::value_error: with
// two extension modules loaded, pybind11's shared exception translators may
// come from the other module, which does not recognise this module's
// exception types (hidden visibility) and would turn them into RuntimeError.
[[noreturn]] void raise_value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

// Both readers' checks, as the configuration file would get them, but raised
// as Python ValueError instead of ending the process.
tessarin::Settings read_settings(const std::string& config_text) {
    try {
        return tessarin::read_settings_text(config_text);
    } catch (const tessarin::ConfigError& e) {
        raise_value_error(std::string("invalid cache configuration: ") + e.what());
    } catch (const nlohmann::json::exception& e) {
        raise_value_error(std::string("invalid cache configuration: ") + e.what());
    }
}

class Replayer {
public:
    // `split` empty: the adaptive cache. Otherwise a cache that holds this
    // split of quanta (one count per block, adding up to num_of_quanta) for
    // the whole replay.
    Replayer(const std::string& config_text, const std::optional<std::vector<std::uint64_t>>& split) {
        tessarin::Settings s = read_settings(config_text);
        capacity = s.cache.capacity;
        window = s.controller.decision_window != 0 ? s.controller.decision_window : s.cache.capacity;
        if (split) {
            if (split->size() != s.cache.blocks.size())
                raise_value_error("the split names " + std::to_string(split->size()) + " blocks, the configuration has " +
                                      std::to_string(s.cache.blocks.size()));
            std::uint64_t total = 0;  // never above num_of_quanta while `fits`, so it cannot wrap
            bool fits = true;
            for (std::size_t i = 0; i < split->size(); ++i) {
                const std::uint64_t quanta = (*split)[i];
                s.cache.blocks[i].initial_quanta = quanta;
                fits = fits && quanta <= s.cache.num_of_quanta - total;
                if (fits) total += quanta;
            }
            if (!fits || total != s.cache.num_of_quanta)
                raise_value_error("the split does not add up to num_of_quanta (" +
                                      std::to_string(s.cache.num_of_quanta) + ")");
            fixed = std::make_unique<TessarinCache>(s.cache, false);
        } else {
            adaptive = std::make_unique<AdaptiveTessarinCache>(s.cache, s.controller);
        }
    }

    void feed(const KeyArray& keys, const CostArray& costs, const KeyArray& sizes) {
        const py::ssize_t n = keys.size();
        if (keys.ndim() != 1 || costs.ndim() != 1 || sizes.ndim() != 1 || costs.size() != n || sizes.size() != n)
            raise_value_error("keys, costs and sizes must be one-dimensional arrays of the same length");
        const std::uint64_t* k = keys.data();
        const double* c = costs.data();
        const std::uint64_t* s = sizes.data();
        py::gil_scoped_release unlocked;
        if (adaptive)
            run_adaptive(k, c, s, static_cast<std::uint64_t>(n));
        else
            run_fixed(k, c, s, static_cast<std::uint64_t>(n));
    }

    py::dict result() const {
        py::dict out;
        out["requests"] = requests;
        out["hits"] = hits;
        out["misses"] = requests - hits;
        out["miss_cost"] = miss_cost;
        out["capacity"] = capacity;
        out["window"] = window;
        out["split"] = current_split();
        out["adaptive"] = static_cast<bool>(adaptive);
        out["decisions"] = adaptive ? adaptive->decisions() : 0;
        out["adopted_moves"] = adaptive ? adaptive->adopted_moves() : 0;
        out["report"] = adaptive ? adaptive->get_current_config() : fixed->get_current_config();

        // The miss cost of every window of `window` requests; the last one may be partial.
        std::vector<double> windows = window_costs;
        if (in_window != 0) windows.push_back(window_cost);
        out["window_miss_cost"] = py::array_t<double>(static_cast<py::ssize_t>(windows.size()), windows.data());

        // After each adopted move: the index of the request that ended the window, and the new split.
        const py::ssize_t blocks = static_cast<py::ssize_t>(current_split().size());
        py::array_t<std::uint64_t> at(static_cast<py::ssize_t>(move_requests.size()), move_requests.data());
        py::array_t<std::uint64_t> splits({static_cast<py::ssize_t>(move_requests.size()), blocks});
        auto view = splits.mutable_unchecked<2>();
        for (std::size_t m = 0; m < move_splits.size(); ++m)
            for (py::ssize_t b = 0; b < blocks; ++b) view(static_cast<py::ssize_t>(m), b) = move_splits[m][b];
        out["move_requests"] = at;
        out["move_splits"] = splits;
        return out;
    }

    std::vector<std::uint64_t> current_split() const {
        return adaptive ? adaptive->main().get_block_quanta() : fixed->get_block_quanta();
    }

private:
    void end_request(double cost) {
        window_cost += cost;
        if (++in_window == window) {
            window_costs.push_back(window_cost);
            window_cost = 0.0;
            in_window = 0;
        }
        ++requests;
    }

    void run_adaptive(const std::uint64_t* keys, const double* costs, const std::uint64_t* sizes, std::uint64_t n) {
        AdaptiveTessarinCache& cache = *adaptive;
        std::uint64_t moves = cache.adopted_moves();
        for (std::uint64_t i = 0; i < n; ++i) {
            if (cache.lookup(keys[i])) {  // a lookup of an absent key changes nothing
                ++hits;
                end_request(0.0);
                continue;
            }
            const double cost = static_cast<double>(sizes[i]) * costs[i];
            cache.insert(keys[i], {costs[i], sizes[i]});
            cache.popitem();  // nobody reads the evicted list; keep it from growing
            miss_cost += cost;
            if (cache.adopted_moves() != moves) {
                moves = cache.adopted_moves();
                move_requests.push_back(requests);
                move_splits.push_back(cache.main().get_block_quanta());
            }
            end_request(cost);
        }
    }

    void run_fixed(const std::uint64_t* keys, const double* costs, const std::uint64_t* sizes, std::uint64_t n) {
        TessarinCache& cache = *fixed;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (cache.get_item(keys[i]) != nullptr) {
                ++hits;
                end_request(0.0);
                continue;
            }
            const double cost = static_cast<double>(sizes[i]) * costs[i];
            cache.insert_item(keys[i], costs[i], sizes[i]);
            if (cache.should_evict()) cache.evict_item();
            miss_cost += cost;
            end_request(cost);
        }
    }

    std::unique_ptr<AdaptiveTessarinCache> adaptive;
    std::unique_ptr<TessarinCache> fixed;
    std::uint64_t capacity = 0;
    std::uint64_t window = 1;
    std::uint64_t requests = 0;
    std::uint64_t hits = 0;
    double miss_cost = 0.0;
    std::uint64_t in_window = 0;
    double window_cost = 0.0;
    std::vector<double> window_costs;
    std::vector<std::uint64_t> move_requests;
    std::vector<std::vector<std::uint64_t>> move_splits;
};

// For each request, the index of the next request for the same key, or -1.
py::array_t<std::int64_t> next_access(const KeyArray& keys) {
    const py::ssize_t n = keys.size();
    py::array_t<std::int64_t> next(n);
    const std::uint64_t* k = keys.data();
    std::int64_t* out = next.mutable_data();
    {
        py::gil_scoped_release unlocked;
        absl::flat_hash_map<std::uint64_t, std::int64_t> seen;
        for (py::ssize_t i = n - 1; i >= 0; --i) {
            auto [it, fresh] = seen.try_emplace(k[i], i);
            out[i] = fresh ? -1 : it->second;
            it->second = i;
        }
    }
    return next;
}

}  // namespace

void register_replay(py::module_& m) {
    py::class_<Replayer>(m, "Replayer",
                         "Replays requests on one cache built from a JSON configuration text: the adaptive cache, "
                         "or, with `split`, a cache that keeps that split of quanta.")
        .def(py::init<const std::string&, const std::optional<std::vector<std::uint64_t>>&>(), py::arg("config"),
             py::arg("split") = py::none())
        .def("feed", &Replayer::feed, py::arg("keys"), py::arg("costs"), py::arg("sizes"),
             "Replays the next requests: uint64 keys, float64 costs, uint64 sizes (arrays of one length).")
        .def("result", &Replayer::result, "Counts, miss cost, adopted moves and miss cost per window so far.")
        .def_property_readonly("split", &Replayer::current_split);
    m.def("next_access", &next_access, py::arg("keys"),
          "For each request, the index of the next request for the same key, or -1.");
}
