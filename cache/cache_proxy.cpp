#include "cache/cache_proxy.hpp"

namespace tessarin {

// Inert proxies hand out one shared, never-written empty entry.
EntryData* TessarinCacheProxy::get_item(std::uint64_t key) {
    static EntryData empty_entry{};
    return dummy ? &empty_entry : cache.get_item(key);
}

}  // namespace tessarin
