#include "cache/tessarin_cache.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <typeinfo>

#include "blocks/block_kinds.hpp"

namespace tessarin {

std::uint64_t TessarinCache::now_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()) /
           1000000u;
}

namespace {

constexpr std::uint64_t kMaxBlocks = std::uint64_t{1} << 16;

// Configuration problems end the process; JSON syntax errors propagate.
CacheSettings read_cache_settings_or_exit(const std::string& config_path) {
    try {
        nlohmann::json root = parse_config_file(config_path);
        return read_cache_settings(root);
    } catch (const ConfigError& e) {
        exit_with_config_error(e.what());
    }
}

}  // namespace

TessarinCache::TessarinCache(bool sampled, const std::string& config_path)
    : TessarinCache(read_cache_settings_or_exit(config_path), sampled ? CacheForm::sampled : CacheForm::main) {}

TessarinCache::TessarinCache() = default;

TessarinCache::TessarinCache(const CacheSettings& s, CacheForm form)
    : BlockChain(CountMinSketch(form == CacheForm::sampled ? sampled_sketch_error(s) : s.error, s.probability, s.seed,
                                s.counter_bits)),
      total_capacity(s.capacity),
      quantum_size(s.capacity / s.num_of_quanta / (form == CacheForm::sampled ? s.sample_rate : 1)),
      num_of_quanta(s.num_of_quanta),
      aging_window(s.capacity * s.aging_window_multiplier /
                   (form == CacheForm::sampled && s.scale_sampled_aging ? s.sample_rate : 1)),
      logical_clock(s.logical_clock),
      prepare_source_only(s.prepare_source_only),
      move_entries_per_request(form == CacheForm::main ? s.move_entries_per_request : 0) {
    if (s.blocks.size() > kMaxBlocks) throw std::length_error("a cache holds at most 65536 blocks");
    // The sampled cache is given keys without their handle (the controller drops it).
    if (form == CacheForm::main) {
        sketch.count_handled_keys(s.handled_keys);
        key_index.index_handled_keys(s.handled_keys);
    }
    for (const BlockSpec& block : s.blocks) {
        blocks.push_back(block.kind->make({s.capacity, s.num_of_quanta, s.seed, s.sample_size, s.strict_admission,
                                           quantum_size, block.initial_quanta, sketch}));
        block_quanta.push_back(block.initial_quanta);
        min_quanta.push_back(block.min_quanta);
    }
    slot_offset.assign(blocks.size(), 0);
    // A capacity that is no multiple of the quanta leaves slots over: the
    // first block keeps them, whatever its quanta.
    const std::uint64_t main_quantum = s.num_of_quanta == 0 ? 0 : s.capacity / s.num_of_quanta;
    const std::uint64_t left_over = s.any_capacity ? s.capacity - main_quantum * s.num_of_quanta : 0;
    extra_slots = form == CacheForm::sampled ? left_over / s.sample_rate : left_over;
    if (!blocks.empty())
        for (std::uint64_t n = 0; n < extra_slots; ++n) blocks[0]->take_capacity_slot(nullptr);
}

// ---------------------------------------------------------------- entries

EntryData* TessarinCache::get_item(std::uint64_t key) {
    // A large sketch's counters load while the index is searched (for a miss,
    // the insert that usually follows reads the same counters).
    if (pending.left != 0) [[unlikely]]
        continue_pending_move(move_entries_per_request);
    if (keep_bookkeeping && sketch.is_large()) sketch.prefetch(key);
    const std::uint64_t* packed = key_index.find(key);
    if (packed == nullptr) return nullptr;
    TessarinBlock& block = *blocks[block_of(*packed)];
    const std::uint64_t slot = slot_of(*packed);
    EntryData& entry = block.get_entry(slot);
    prepared = false;
    entry.last_access = now();
    if (block.observes_access()) block.on_access(slot);
    count_frequency(key);
    ++life.accesses_since_aging;
    age_sketch_if_needed();
    ++life.timeframe_accesses;
    return &entry;
}

void TessarinCache::insert_item(std::uint64_t key, double cost, std::uint64_t size) {
    if (pending.left != 0) [[unlikely]]
        continue_pending_move(move_entries_per_request);
    const std::uint64_t stamp = now();
    prepared = false;
    if (keep_bookkeeping && sketch.is_large()) sketch.prefetch(key);
    ++life.accesses_since_aging;
    ++life.timeframe_accesses;

    // The new key's index element is made now and filled in when a block takes
    // the entry; the walk below only updates present keys and erases one, so
    // `slot` stays valid.
    const auto [slot, is_new] = key_index.try_emplace(key, 0);
    count_frequency(key);  // before the walk: a cost-aware block scores the new entry
    if (!is_new) {
        TessarinBlock& block = *blocks[block_of(*slot)];
        const std::uint64_t at = slot_of(*slot);
        EntryData& entry = block.get_entry(at);
        entry.cost = cost;
        entry.size = size;
        entry.last_access = stamp;
        if (block.observes_access()) block.on_access(at);
        age_sketch_if_needed();
        return;
    }

    life.timeframe_total_cost = static_cast<double>(size) * cost + life.timeframe_total_cost;
    EntryData carried{key, cost, size, stamp};
    bool carrying = true;
    bool placed = false;
    for (std::uint64_t i = 0; i < blocks.size() && carrying; ++i) {
        TessarinBlock& block = *blocks[i];
        if (block.capacity() == 0) continue;  // no quanta, or quanta of size 0
        InsertResult result = block.insert_item(carried);
        if (!result.inserted) continue;
        if (result.evicted && block.replacement_shifts_slots()) ++slot_offset[i];
        if (carried.key == key) {
            *slot = pack(i, result.position);
            placed = true;
        } else {
            *key_index.find(carried.key) = pack(i, result.position);
        }
        carrying = result.evicted.has_value();
        if (carrying) carried = *result.evicted;
    }
    if (!placed) {
        key_index.erase(key);  // no block took the new entry: it is dropped
    } else if (carrying) {
        key_index.erase(carried.key);
        life.evicted_entries.push_back(carried);
    }
    age_sketch_if_needed();
}

std::optional<EntryData> TessarinCache::erase(std::uint64_t key) {
    finish_pending_move();
    const std::uint64_t* packed = key_index.find(key);
    if (packed == nullptr) return std::nullopt;
    const std::uint64_t b = block_of(*packed);
    return forget_removed(b, blocks[b]->remove_entry(slot_of(*packed)));
}

std::optional<EntryData> TessarinCache::pop_victim() {
    finish_pending_move();
    for (std::uint64_t b = blocks.size(); b-- > 0;)
        if (blocks[b]->size() != 0) return forget_removed(b, blocks[b]->shed_victim());
    return std::nullopt;
}

// The index forgets an entry that block `b` removed and follows the entries that moved for it.
EntryData TessarinCache::forget_removed(std::uint64_t b, const ShedEntry& removed) {
    key_index.erase(removed.entry.key);
    follow_shed(b, removed);
    TessarinBlock& block = *blocks[b];
    for (std::uint64_t slot = removed.moved_begin; slot < removed.moved_end; ++slot)
        *key_index.find(block.get_entry(slot).key) = pack(b, slot);
    prepared = false;
    return removed.entry;
}

// The index follows what stayed in block `b` after it gave up an entry: every
// slot one down, or its last entry in the gap.
void TessarinCache::follow_shed(std::uint64_t b, const ShedEntry& shed) {
    if (shed.shifted) ++slot_offset[b];
    if (shed.refilled != kNoPosition) *key_index.find(blocks[b]->get_entry(shed.refilled).key) = pack(b, shed.refilled);
}

std::vector<EntryData> TessarinCache::entries_oldest_first() const {
    std::vector<EntryData> entries;
    entries.reserve(size());
    for (std::uint64_t b = blocks.size(); b-- > 0;) {
        TessarinBlock& block = *blocks[b];
        for (std::uint64_t slot = 0; slot < block.size(); ++slot) entries.push_back(block.get_entry(slot));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const EntryData& a, const EntryData& b) { return a.last_access < b.last_access; });
    return entries;
}

EntryData TessarinCache::evict_item() {
    const EntryData newest = life.evicted_entries.back();
    life.evicted_entries.pop_back();
    return newest;
}

std::vector<std::uint64_t> TessarinCache::keys() const {
    std::vector<std::uint64_t> result;
    result.reserve(key_index.size());
    key_index.for_each([&](std::uint64_t key, std::uint64_t) { result.push_back(key); });
    return result;
}

std::vector<Value> TessarinCache::values() const {
    std::vector<Value> result;
    result.reserve(key_index.size());
    key_index.for_each([&](std::uint64_t, std::uint64_t packed) {
        const EntryData& entry = entry_at(packed);
        result.emplace_back(entry.cost, entry.size);
    });
    return result;
}

std::uint64_t TessarinCache::size() const {
    std::uint64_t total = 0;
    for (const auto& block : blocks) total += block->size();
    return total;
}

void TessarinCache::clear() {
    for (auto& block : blocks) block->clear();
    finish_pending_move();  // only capacity is left to hand over
    key_index.clear();
    slot_offset.assign(blocks.size(), 0);
    prepared = false;
}

std::string TessarinCache::check_invariants() const {
    std::uint64_t quanta = 0, held = 0;
    for (std::uint64_t b = 0; b < blocks.size(); ++b) {
        TessarinBlock& block = *blocks[b];
        quanta += block_quanta[b];
        std::uint64_t share = block_quanta[b] * quantum_size + (b == 0 ? extra_slots : 0);
        if (b == pending.from) share += pending.left;
        if (b == pending.to) share -= pending.left;
        const std::string where = "block " + std::to_string(b);
        if (block.capacity() != share)
            return where + ": capacity " + std::to_string(block.capacity()) + ", share " + std::to_string(share);
        if (block.size() > block.capacity()) return where + ": holds more than its capacity";
        for (std::uint64_t slot = 0; slot < block.size(); ++slot) {
            const std::uint64_t key = block.get_entry(slot).key;
            const auto position = position_of(key);
            if (!position) return where + ": key " + std::to_string(key) + " is not indexed";
            if (position->block != b || position->slot != slot)
                return where + ": the index puts key " + std::to_string(key) + " elsewhere";
        }
        held += block.size();
    }
    if (quanta != num_of_quanta) return "the quanta add up to " + std::to_string(quanta);
    // Each held key's one element gives one slot, so no key is held twice; what remains is extra elements.
    if (key_index.size() != held) return "the index has elements without an entry";
    return "";
}

std::optional<EntryPosition> TessarinCache::position_of(std::uint64_t key) const {
    const std::uint64_t* packed = key_index.find(key);
    if (packed == nullptr) return std::nullopt;
    return EntryPosition{key, block_of(*packed), slot_of(*packed)};
}

// ------------------------------------------------------------- statistics

void TessarinCache::age_sketch() {
    life.accesses_since_aging = 0;
    sketch.reduce();
}

double TessarinCache::get_timeframe_aggregated_cost() const {
    if (life.timeframe_accesses == 0) return kNoCost;
    return life.timeframe_total_cost / static_cast<double>(life.timeframe_accesses);
}

void TessarinCache::reset_timeframe_stats() {
    life.timeframe_accesses = 0;
    life.timeframe_total_cost = 0.0;
}

bool TessarinCache::skip_unread_bookkeeping() {
    for (const auto& block : blocks)
        if (block->capacity() != 0 && block->get_type() != FIFOBlock::kTypeName) return false;
    keep_bookkeeping = false;
    return true;
}

std::vector<TessarinCache::BlockShare> TessarinCache::split() const {
    std::vector<BlockShare> shares;
    for (std::uint64_t i = 0; i < blocks.size(); ++i) shares.push_back({blocks[i]->get_type(), block_quanta[i]});
    return shares;
}

std::string TessarinCache::get_current_config() const {
    std::string report;
    for (const BlockShare& share : split()) {
        if (!report.empty()) report += ", ";
        report += share.name + ": " + std::to_string(share.quanta);
    }
    report += '\n';
    return report;
}

// ------------------------------------------------------ moves and copying

bool TessarinCache::can_adapt(std::uint64_t block, MoveEnd end) const {
    if (end == MoveEnd::destination) return block_quanta[block] < num_of_quanta;
    return block_quanta[block] != 0 && (min_quanta.empty() || block_quanta[block] > min_quanta[block]);
}

// A cache that has not changed since it was last prepared is in order already
// (a fresh copy of a prepared cache too), so preparing again is skipped.
void TessarinCache::prepare_for_copy() {
    if (prepared || prepare_source_only) return;
    for (std::uint64_t b = 0; b < blocks.size(); ++b) reindex(b, blocks[b]->prepare_for_copy());
    prepared = true;
}

void TessarinCache::reindex(std::uint64_t b, const std::vector<std::uint64_t>& changed) {
    constexpr std::size_t kPrefetchAhead = 16;  // index lookups are cache misses; overlap them
    TessarinBlock& block = *blocks[b];
    for (std::size_t i = 0; i < changed.size(); ++i) {
        if (i + kPrefetchAhead < changed.size()) key_index.prefetch(block.get_entry(changed[i + kPrefetchAhead]).key);
        *key_index.find(block.get_entry(changed[i]).key) = pack(b, changed[i]);
    }
}

void TessarinCache::move_quantum(std::uint64_t from, std::uint64_t to) {
    const auto check_destination = [&] {
        if (to < blocks.size()) return;
        // The range-check text of the standard library's vector::at, kept word
        // for word: it is the message callers have always seen for this error.
        char message[160];
        std::snprintf(message, sizeof message,
                      "vector::_M_range_check: __n (which is %zu) >= this->size() (which is %zu)",
                      static_cast<std::size_t>(to), blocks.size());
        throw std::out_of_range(message);
    };
    if (move_entries_per_request != 0) {
        check_destination();
        finish_pending_move();
        // A source short of a quantum (a misused move) gives what it has.
        const std::uint64_t slots = from == to ? 0 : std::min(quantum_size, blocks[from]->capacity());
        --block_quanta[from];
        ++block_quanta[to];
        pending = {from, to, slots};
        prepared = false;
        return;
    }
    if (prepare_source_only) {
        check_destination();
        reindex(from, blocks[from]->prepare_to_give_quantum());
    } else {
        prepare_for_copy();
        check_destination();
    }
    const std::vector<KeySlot> moved = blocks[from]->give_quantum_to(*blocks[to]);
    constexpr std::size_t kPrefetchAhead = 16;
    for (std::size_t i = 0; i < moved.size(); ++i) {
        if (i + kPrefetchAhead < moved.size()) key_index.prefetch(moved[i + kPrefetchAhead].first);
        key_index.insert_or_assign(moved[i].first, pack(to, moved[i].second));
    }
    // What stays in the source shifted down by the number of entries that left.
    slot_offset[from] += moved.size();
    --block_quanta[from];
    ++block_quanta[to];
    prepared = false;
}

// One slot at a time: the source gives up a slot, and with it its worst
// entry when it is over capacity; the destination takes both. Sizes stay
// within capacities after every slot, and the capacities keep their total.
void TessarinCache::continue_pending_move(std::uint64_t slots) {
    TessarinBlock& source = *blocks[pending.from];
    TessarinBlock& destination = *blocks[pending.to];
    for (std::uint64_t n = std::min(slots, pending.left); n != 0; --n) {
        std::optional<ShedEntry> shed = source.give_capacity_slot();
        if (!shed) {
            destination.take_capacity_slot(nullptr);
            continue;
        }
        follow_shed(pending.from, *shed);
        const std::uint64_t arrived = destination.take_capacity_slot(&shed->entry);
        *key_index.find(shed->entry.key) = pack(pending.to, arrived);
    }
    pending.left -= std::min(slots, pending.left);
    if (pending.left == 0) source.fit_storage();
    prepared = false;
}

void TessarinCache::finish_pending_move() {
    if (pending.left != 0) continue_pending_move(pending.left);
}

std::vector<std::unique_ptr<TessarinBlock>> BlockChain::clone_blocks_of(const BlockChain& other,
                                                                        const char* error_prefix) const {
    std::vector<std::unique_ptr<TessarinBlock>> clones;
    clones.reserve(other.blocks.size());
    for (const auto& block : other.blocks) {
        const std::string type = block->get_type();
        const BlockKind* kind = find_block_kind_by_name(type);
        std::unique_ptr<TessarinBlock> clone = kind ? kind->copy(*block, sketch) : nullptr;
        if (!clone) throw std::runtime_error(error_prefix + type);
        clones.push_back(std::move(clone));
    }
    return clones;
}

// A rebuilt ghost has the shadow's shape, so its blocks take the shadow's
// state in their own storage: no allocation, no fresh pages to fault in.
// Either every block has the class of its counterpart and is assigned, or
// nothing changes.
bool BlockChain::assign_blocks_in_place(const BlockChain& other) {
    if (blocks.size() != other.blocks.size()) return false;
    std::vector<const BlockKind*> kinds;
    kinds.reserve(blocks.size());
    for (std::uint64_t i = 0; i < blocks.size(); ++i) {
        const BlockKind* kind = find_block_kind_by_name(other.blocks[i]->get_type());
        if (kind == nullptr || typeid(*blocks[i]) != typeid(*other.blocks[i])) return false;
        kinds.push_back(kind);
    }
    for (std::uint64_t i = 0; i < blocks.size(); ++i)
        if (!kinds[i]->assign(*blocks[i], *other.blocks[i])) return false;  // cloning then reports the block
    return true;
}

BlockChain::BlockChain(const BlockChain& other) : sketch(other.sketch) {
    blocks = clone_blocks_of(other, "Unknown block type during copy: ");
}

// The blocks first: cloning before anything changes keeps this chain whole
// when a block type is unknown. The sketch keeps its address, so the blocks
// of this chain still read it.
BlockChain& BlockChain::operator=(const BlockChain& other) {
    if (this == &other) return *this;
    if (!assign_blocks_in_place(other)) blocks = clone_blocks_of(other, "Unknown block type during copy assignment: ");
    sketch = other.sketch;
    return *this;
}

}  // namespace tessarin
