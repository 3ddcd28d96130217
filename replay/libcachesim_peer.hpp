#pragma once
// libCacheSim's policies replayed natively, through the C entry points
// (LRU_init, ARC_init, ...) that the libcachesim wheel's extension module
// exports: the same compiled policies its Python binding drives, without a
// Python call per request. Nothing of libCacheSim is built into this module:
// the wheel's library is opened at run time, by its path.
//
// Invariants: the policy's RNG state (libCacheSim keeps one per thread) is
// its own, swapped in around every call into the library, so a randomised
// policy gives the same hits whichever thread feeds it and whatever else
// that thread replays; it starts as a new thread's does.

#include <cstdint>
#include <memory>
#include <string>

#include "replay/replay.hpp"

namespace tessarin {

// The version of libCacheSim whose structures this file lays out; another
// version's must not be opened (the Python side checks it first).
inline constexpr const char* libcachesim_abi_version = "0.3.5";

struct LibCacheSimRequest;  // libCacheSim's request_t
struct LibCacheSimCache;    // the head of its cache_t

class LibCacheSimPolicy final : public ReplayPolicy {
public:
    // `library`: the path of the wheel's extension module; `init`: the entry
    // point, e.g. "S3FIFO_init"; `params`: the policy's parameter text as its
    // Python class writes it ("" for none); capacity in objects of size 1.
    // Throws std::runtime_error when the library or entry point cannot be
    // found or the policy is not made.
    LibCacheSimPolicy(const std::string& library, const std::string& init, const std::string& params,
                      std::uint64_t capacity, int hashpower);
    ~LibCacheSimPolicy() override;
    LibCacheSimPolicy(const LibCacheSimPolicy&) = delete;
    LibCacheSimPolicy& operator=(const LibCacheSimPolicy&) = delete;

    void serve(const std::uint64_t* keys, const std::int64_t* next_access, std::uint64_t n,
               std::uint8_t* hits) override;

private:
    struct Library;  // the opened module and its symbols

    // Runs `call` with this policy's RNG state in place of the thread's.
    template <typename Call>
    void with_own_random_state(Call&& call);

    std::unique_ptr<Library> library_;
    std::unique_ptr<LibCacheSimRequest> request_;
    LibCacheSimCache* cache_ = nullptr;            // freed by its own cache_free
    unsigned __int128 random_state_ = 0xdeadbeef;  // libCacheSim's initial g_lehmer64_state
};

// The policy that `init` names, as LibCacheSimPolicy takes it; LFUDA (with its
// default parameters) is replayed by LibCacheSimLFUDA instead, which gives its
// hits in O(log n) per request where the library's own takes minutes on some
// traces (see libcachesim_lfuda.hpp).
std::unique_ptr<ReplayPolicy> make_libcachesim_policy(const std::string& library, const std::string& init,
                                                      const std::string& params, std::uint64_t capacity, int hashpower);

}  // namespace tessarin
