/*
 * Drives a cache inside a dynamically opened library through C structures that must match the
 * library's own byte for byte. Construction opens the module, looks up the entry point and builds
 * the cache; serving then feeds keys through the cache's own function pointer, and destruction
 * frees the cache before the module closes. Building and serving both run with the policy's random
 * state swapped into the calling thread. A factory picks between this policy and the native LFUDA
 * replay.
 */
#include "replay/libcachesim_peer.hpp"

#include <dlfcn.h>

#include <cstddef>
#include <limits>
#include <stdexcept>

#include "replay/libcachesim_lfuda.hpp"

namespace tessarin {

// The structures crossed, as libCacheSim 0.3.5 declares them
// (include/libCacheSim/request.h and cache.h); the offsets asserted below are
// those its headers give on x86-64 Linux.
struct LibCacheSimRequest {
    std::int64_t clock_time = 0;
    std::uint64_t hv = 0;
    std::uint64_t obj_id = 0;
    std::int64_t obj_size = 1;
    std::int64_t obj_cost = 1;
    std::int32_t ttl = 0;
    std::int32_t op = 0;  // OP_NOP
    // Four bytes of padding follow, since the next field is 8-byte aligned: this one ends at 52
    // and n_req starts at 56.
    std::int32_t tenant_id = 0;
    std::uint64_t n_req = 0;
    std::int64_t next_access_vtime = -2;  // what new_request sets: unknown
    std::uint64_t kv = 0;
    std::int32_t ns = 0;
    void* eviction_algo_data = nullptr;
    std::int64_t vtime_since_last_access = 0;
    std::int64_t rtime_since_last_access = 0;
    std::int64_t prev_size = 0;
    std::int32_t create_rtime = 0;
    bool compulsory_miss = false;
    bool overwrite = false;
    bool first_seen_in_window = false;
    bool valid = true;
    std::int32_t n_features = 0;
    std::int32_t features[16] = {};
};
// The features end at 132 + 64 = 196, and 8-byte alignment rounds the size up to 200.
static_assert(sizeof(LibCacheSimRequest) == 200);
static_assert(offsetof(LibCacheSimRequest, obj_id) == 16);
static_assert(offsetof(LibCacheSimRequest, obj_size) == 24);
static_assert(offsetof(LibCacheSimRequest, op) == 44);
static_assert(offsetof(LibCacheSimRequest, next_access_vtime) == 64);
static_assert(offsetof(LibCacheSimRequest, valid) == 127);

// Only the first members of cache_t are read; the rest is the library's.
struct LibCacheSimCache {
    void* hashtable;
    void* cache_init;
    void (*cache_free)(LibCacheSimCache*);
    bool (*get)(LibCacheSimCache*, const LibCacheSimRequest*);
};
static_assert(offsetof(LibCacheSimCache, cache_free) == 16);
static_assert(offsetof(LibCacheSimCache, get) == 24);

namespace {

// Passed by value to the entry point, so field order and size are part of the call itself; the 21
// bytes of fields are padded to 24.
struct CommonParams {  // common_cache_params_t
    std::uint64_t cache_size;
    std::uint64_t default_ttl;
    std::int32_t hashpower;
    bool consider_obj_metadata;
};
static_assert(sizeof(CommonParams) == 24 && offsetof(CommonParams, hashpower) == 16);

// The wheel's Python classes give every cache this time to live.
constexpr std::uint64_t default_ttl = 86400ULL * 300;

// unique_ptr skips its deleter for a null handle, so a failed dlopen never leads to dlclose.
struct Dlclose {
    void operator()(void* handle) const { dlclose(handle); }
};

}  // namespace

struct LibCacheSimPolicy::Library {
    using Init = LibCacheSimCache* (*)(CommonParams, const char*);

    // RTLD_NOW resolves the module's undefined functions here, so a missing one fails at opening
    // instead of in the middle of a replay; RTLD_LOCAL keeps its symbols from resolving references
    // in libraries loaded later.
    explicit Library(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!handle) throw std::runtime_error("cannot open libCacheSim's module: " + std::string(dlerror()));
    }
    void* symbol(const std::string& name) const {
        void* found = dlsym(handle.get(), name.c_str());
        if (!found) throw std::runtime_error("libCacheSim's module has no " + name);
        return found;
    }
    // The calling thread's RNG state of libCacheSim (a thread-local variable).
    unsigned __int128* random_state() const { return static_cast<unsigned __int128*>(symbol("g_lehmer64_state")); }

    std::unique_ptr<void, Dlclose> handle;
};

template <typename Call>
void LibCacheSimPolicy::with_own_random_state(Call&& call) {
    // Looked up on every call and not cached, because dlsym gives the address of the calling
    // thread's copy and the next chunk may come from another thread.
    unsigned __int128* state = library_->random_state();
    const unsigned __int128 thread_state = *state;
    *state = random_state_;
    call();
    random_state_ = *state;
    *state = thread_state;
}

LibCacheSimPolicy::LibCacheSimPolicy(const std::string& library, const std::string& init, const std::string& params,
                                     std::uint64_t capacity, int hashpower)
    : library_(std::make_unique<Library>(library)), request_(std::make_unique<LibCacheSimRequest>()) {
    // The cast checks nothing, so the name passed in must be that of a function with exactly the
    // Init signature.
    const auto make = reinterpret_cast<Library::Init>(library_->symbol(init));
    const CommonParams common{capacity, default_ttl, hashpower, false};
    // Building runs under the swapped state too, so any random draws made then come from this
    // policy's sequence and not the thread's.
    with_own_random_state([&] { cache_ = make(common, params.empty() ? nullptr : params.c_str()); });
    if (cache_ == nullptr) throw std::runtime_error(init + " made no cache");
}

LibCacheSimPolicy::~LibCacheSimPolicy() {
    // The destructor body runs before the members are destroyed, so the module holding cache_free
    // is still open here.
    if (cache_ != nullptr) cache_->cache_free(cache_);
}

void LibCacheSimPolicy::serve(const std::uint64_t* keys, const std::int64_t* next_access, std::uint64_t n,
                              std::uint8_t* hits) {
    LibCacheSimRequest& request = *request_;
    LibCacheSimCache* cache = cache_;
    // One swap covers the whole chunk, and the state saved at its end is where the next chunk
    // resumes.
    with_own_random_state([&] {
        for (std::uint64_t i = 0; i < n; ++i) {
            // The same request object serves every key; fields not set here keep their defaults,
            // such as a size of 1.
            request.obj_id = keys[i];
            if (next_access != nullptr) request.next_access_vtime = next_access[i];
            hits[i] = cache->get(cache, &request) ? 1 : 0;
        }
    });
}

std::unique_ptr<ReplayPolicy> make_libcachesim_policy(const std::string& library, const std::string& init,
                                                      const std::string& params, std::uint64_t capacity,
                                                      int hashpower) {
    // On this path the library is never opened, and its path and hashpower go unused; LFUDA with
    // any parameter text still runs in the library.
    if (init == "LFUDA_init" && params.empty()) return std::make_unique<LibCacheSimLFUDA>(capacity);
    return std::make_unique<LibCacheSimPolicy>(library, init, params, capacity, hashpower);
}

}  // namespace tessarin
