#include "python/replay.hpp"

void register_replay(pybind11::module_&) {}
