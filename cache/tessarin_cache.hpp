#pragma once
// A chain of blocks that together hold at most num_of_quanta x quantum_size
// entries. New entries enter the first block with capacity; what a block gives
// up or refuses goes on to the next; what leaves the last block waits in the
// evicted list, handed out newest first.
//
// Invariants: every entry held by a block has exactly one key_index element
// giving its block and logical slot, and key_index has no other elements; the
// quanta of the blocks add up to num_of_quanta.
//
// A copy (constructed or assigned) holds the same entries, split and index,
// and starts a life of its own: no evicted entries, zero statistics (accesses
// toward aging, the timeframe's accesses and cost), and its own copy of the
// sketch, which its cost-aware blocks read. The compiler writes both copies:
// the state falls in three groups, each with the copy it needs (see the
// private part): the block chain clones its blocks onto its own sketch, the
// life starts empty, and every other field is copied as it is.
//
// Not thread-safe, like every type of this library: one thread at a time
// (from Python, the caller holds the interpreter lock throughout).
//
// Design note (what it owns, its invariants and why): docs/design/cache.md.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks/block.hpp"
#include "cache/cache_interface.hpp"
#include "cache/config.hpp"
#include "cache/key_index.hpp"
#include "sketch/count_min_sketch.hpp"

namespace tessarin {

inline constexpr double kNoCost = std::numeric_limits<double>::max();

// Which cache a configuration builds: the main cache, or the sampled shadow,
// whose quantum size is divided by the sample rate.
enum class CacheForm { main, sampled };

// The blocks and the sketch their cost-aware blocks read, copied together:
// a copy clones every block (choosing its class by its name) onto the copy's
// own sketch, never the source's. An unknown block name throws
// std::runtime_error before anything changes. Assigning a chain of the same
// shape gives each block the source's state in its own storage.
class BlockChain {
public:
    BlockChain() = default;
    explicit BlockChain(CountMinSketch sketch) : sketch(std::move(sketch)) {}
    BlockChain(const BlockChain& other);
    BlockChain& operator=(const BlockChain& other);
    // Copies only: the cost-aware blocks hold the address of `sketch`.
    BlockChain(BlockChain&&) = delete;
    BlockChain& operator=(BlockChain&&) = delete;
    ~BlockChain() = default;

protected:
    CountMinSketch sketch;
    std::vector<std::unique_ptr<TessarinBlock>> blocks;

private:
    bool assign_blocks_in_place(const BlockChain& other);
    std::vector<std::unique_ptr<TessarinBlock>> clone_blocks_of(const BlockChain& other,
                                                                const char* error_prefix) const;
};

class TessarinCache : public ITessarinCache, private BlockChain {
public:
    // A cache without blocks: it drops every entry.
    TessarinCache();
    // Reads the configuration file; a configuration problem prints its message
    // on stderr and ends the process with status 1. Invalid JSON and a
    // top-level value that is not an object throw the JSON library's error.
    explicit TessarinCache(const std::string& config_path) : TessarinCache(false, config_path) {}
    // `sampled` is a plain bool in front because the engine's documented interface
    // fixes this constructor's signature; everything else says CacheForm.
    TessarinCache(bool sampled, const std::string& config_path);
    // Builds from settings that passed the cache reader's checks.
    TessarinCache(const CacheSettings& settings, CacheForm form);

    TessarinCache(const TessarinCache& other) = default;
    TessarinCache& operator=(const TessarinCache& other) = default;
    ~TessarinCache() override = default;

    EntryData* get_item(std::uint64_t key) override;
    // A key already present is updated in place (cost, size, last access) and
    // counted as an access without a miss cost.
    void insert_item(std::uint64_t key, double cost, std::uint64_t size) override;
    bool contains(std::uint64_t key) const override { return key_index.contains(key); }
    EntryData evict_item() override;
    bool should_evict() const override { return !life.evicted_entries.empty(); }
    // Throws std::out_of_range when `to` is not a block index. With
    // prepare_source_only, only `from` is ordered, its lowest quantum first.
    // A main cache with move_entries_per_request changes the split at once and
    // hands the capacity over during the requests that follow (see
    // pending_move); a move still pending completes first.
    void move_quantum(std::uint64_t from, std::uint64_t to) override;
    std::vector<std::uint64_t> keys() const override;
    std::vector<Value> values() const override;
    std::uint64_t capacity() const override { return total_capacity; }
    std::uint64_t size() const override;
    bool empty() const override { return size() == 0; }
    // Forgets every entry and its index element. Keeps the capacity and the
    // split of quanta, the sketch's counts, the statistics and the evicted
    // list (popitem still hands those out).
    void clear() override;
    bool can_adapt(std::uint64_t block, MoveEnd end) const override;
    double get_timeframe_aggregated_cost() const override;
    void reset_timeframe_stats() override;
    // Copies are exact without it; it orders the blocks as the move after a
    // copy expects, and with prepare_source_only does nothing.
    void prepare_for_copy() override;

    // Removes the entry of `key` and returns it; nullopt (nothing changed)
    // when the cache does not hold it. Not an access.
    std::optional<EntryData> erase(std::uint64_t key);
    // Removes the entry the chain would evict next, the one the last block
    // holding entries gives up first, and returns it; nullopt when the cache
    // is empty. Not an access.
    std::optional<EntryData> pop_victim();
    // Calls f(entry) for every entry, least recently used first: by
    // last_access, and among equal stamps (the wall clock's milliseconds) the
    // entry nearer the end of the chain, then the one a FIFO gives up first.
    template <typename F>
    void for_each_oldest_first(F f) const {
        for (const EntryData& entry : entries_oldest_first()) f(entry);
    }
    std::vector<EntryData> entries_oldest_first() const;

    // For an owner that never moves a quantum and never reads the sketch or an
    // entry's last_access (the replay of a fixed split): when every block with
    // capacity is a FIFO block, which reads neither, stops keeping them, so a
    // request does no work that nothing reads. Returns whether it did.
    bool skip_unread_bookkeeping();

    // Every block's admission from now on (TessarinBlock::set_strict_admission).
    void set_strict_admission(bool strict) {
        for (auto& b : blocks) b->set_strict_admission(strict);
    }

    // Each block's name, as the split report shows it, and its quanta, in chain order.
    struct BlockShare {
        std::string name;
        std::uint64_t quanta;
    };
    std::vector<BlockShare> split() const;
    // "FIFO: 2, ALRU: 8, CostAwareLFU: 6\n": split() as one line.
    std::string get_current_config() const;

    // A move whose capacity is still on its way: `left` slots of it remain
    // with block `from`, which block `to` is owed (left == 0: none). Each
    // block's capacity is its quanta's, plus `left` for `from`, minus for `to`.
    struct PendingMove {
        std::uint64_t from = 0, to = 0, left = 0;
    };
    const PendingMove& pending_move() const { return pending; }
    // Hands over what remains of the pending move at once.
    void finish_pending_move();

    // Introspection for owners and tests.
    std::optional<EntryPosition> position_of(std::uint64_t key) const;
    // The entry of `key` as stored, or nullptr; not an access.
    const EntryData* peek_entry(std::uint64_t key) const {
        const std::uint64_t* packed = key_index.find(key);
        return packed == nullptr ? nullptr : &entry_at(*packed);
    }
    // "" while the invariants above hold, else what is broken first: every
    // block's capacity is its share of the quanta (and of a move under way),
    // no block holds more, every held entry's index element gives its very
    // block and slot, the index has no other elements, and the quanta add up.
    // For tests and fuzzers; it reads every entry.
    std::string check_invariants() const;
    // Elements in the key index; equals size() while the invariants hold.
    std::uint64_t get_index_size() const { return key_index.size(); }
    const std::vector<std::uint64_t>& get_block_quanta() const { return block_quanta; }
    std::uint64_t get_num_blocks() const { return blocks.size(); }
    TessarinBlock& block(std::uint64_t index) { return *blocks[index]; }
    const CountMinSketch& get_sketch() const { return sketch; }
    std::uint64_t get_quantum_size() const { return quantum_size; }
    std::uint64_t get_num_of_quanta() const { return num_of_quanta; }
    std::uint64_t get_aging_window() const { return aging_window; }
    // Slots the first block holds beyond its quanta (capacity_rule "any").
    std::uint64_t get_extra_slots() const { return extra_slots; }

private:
    // key_index values pack the block (high bits) and a stored slot (low bits).
    // A block's stored slots run ahead of its logical slots by `slot_offset`,
    // which grows whenever every entry of the block shifts down at once (a
    // FIFO replacement, a quantum leaving), so those shifts cost nothing.
    static constexpr unsigned kSlotBits = 48;
    static constexpr std::uint64_t kSlotMask = (std::uint64_t{1} << kSlotBits) - 1;

    std::uint64_t pack(std::uint64_t block, std::uint64_t slot) const {
        return block << kSlotBits | ((slot + slot_offset[block]) & kSlotMask);
    }
    std::uint64_t block_of(std::uint64_t packed) const { return packed >> kSlotBits; }
    std::uint64_t slot_of(std::uint64_t packed) const {
        return ((packed & kSlotMask) - slot_offset[block_of(packed)]) & kSlotMask;
    }
    EntryData& entry_at(std::uint64_t packed) const { return blocks[block_of(packed)]->get_entry(slot_of(packed)); }

    // On every access, so its test is inline.
    void age_sketch_if_needed() {
        if (life.accesses_since_aging >= aging_window && keep_bookkeeping) [[unlikely]]
            age_sketch();
    }
    void age_sketch();
    // The stamp of an access: the next tick of the logical clock, or wall-clock milliseconds.
    std::uint64_t now() {
        if (!keep_bookkeeping) return 0;
        return logical_clock ? ++ticks : now_ms();
    }
    void count_frequency(std::uint64_t key) {
        if (keep_bookkeeping) sketch.add(key);
    }
    static std::uint64_t now_ms();
    void reindex(std::uint64_t block, const std::vector<std::uint64_t>& changed_slots);
    void follow_shed(std::uint64_t block, const ShedEntry& shed);
    EntryData forget_removed(std::uint64_t block, const ShedEntry& removed);
    // Hands over up to `slots` slots of the pending move.
    void continue_pending_move(std::uint64_t slots);

    // The state besides the block chain (a base, so that it is copied first
    // and a failing clone leaves the rest as it was). A copy takes these
    // fields as they are:
    std::uint64_t total_capacity = 0;
    std::uint64_t quantum_size = 0;
    KeyIndex key_index;
    std::vector<std::uint64_t> block_quanta;
    std::uint64_t num_of_quanta = 0;
    std::uint64_t aging_window = 0;
    std::vector<std::uint64_t> slot_offset;  // per block
    bool prepared = false;                   // unchanged since the last prepare_for_copy
    bool logical_clock = false;
    std::uint64_t ticks = 0;                     // accesses stamped so far, with the logical clock
    bool prepare_source_only = false;            // moves order their source block alone
    std::uint64_t move_entries_per_request = 0;  // 0: moves complete at once
    PendingMove pending;
    bool keep_bookkeeping = true;           // sketch counts and access stamps (see skip_unread_bookkeeping)
    std::uint64_t extra_slots = 0;          // the first block's, beyond its quanta
    std::vector<std::uint64_t> min_quanta;  // per block: what moves leave it at least

    // What a copy does not take: the evicted entries waiting for the owner
    // and the statistics. A copy of a Life, and assigning one, gives an empty
    // life (the evicted list's storage released), self-assignment included.
    struct Life {
        std::vector<EntryData> evicted_entries;
        std::uint64_t accesses_since_aging = 0;
        std::uint64_t timeframe_accesses = 0;
        double timeframe_total_cost = 0.0;

        Life() = default;
        Life(const Life&) {}
        Life& operator=(const Life&) {
            std::vector<EntryData>().swap(evicted_entries);
            accesses_since_aging = timeframe_accesses = 0;
            timeframe_total_cost = 0.0;
            return *this;
        }
        ~Life() = default;
    } life;
};

}  // namespace tessarin
