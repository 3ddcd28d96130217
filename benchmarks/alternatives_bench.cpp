// Alternatives to what the profile shows on top, each timed beside the way
// the cache does it today, on the same data. Written here so the figures
// exist before anyone changes the cache; only the sketch's row hash is the
// library's own, so both columns hash at the speed the cache does.
//
//   Alt/KeyIndexFind      the key index's lookup: absl::flat_hash_map (control
//                         bytes and slots in separate arrays) against a
//                         linear-probing table holding key and slot together
//   Alt/SketchAdd         the sketch's conservative add over 200 x 7 counters:
//                         column = hash % width with a division, against
//                         Lemire's fastmod (a multiply), same columns
//   Alt/Reindex           rewriting the key-index element of n keys in block
//                         order after a reorder: as today, and with the hash
//                         slot of the key 16 ahead prefetched
//   Alt/AlruSelection     the ALRU block's selection before a move, alone (no
//                         index work): a floor under the main cache's move
//   Alt/LfuSelection      the cost-aware block's selection before a move:
//                         std::nth_element with a comparator that asks the
//                         sketch for both scores, against nth_element over
//                         scores computed once (the same comparisons, hence
//                         the same final order)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "benchmarks/request_stream.hpp"
#include "blocks/entry.hpp"
#include "sketch/count_min_sketch.hpp"

namespace {

// ------------------------------------------------------------ key index

// Open addressing with linear probing; a slot is (key, value), key 0 marks
// an empty slot (the benchmark never uses key 0). Power-of-two size, load <= 1/2.
class LinearProbeMap {
public:
    explicit LinearProbeMap(std::uint64_t expected) {
        std::uint64_t size = 16;
        while (size < 2 * expected) size <<= 1;
        slots_.assign(size, Slot{});
        mask_ = size - 1;
    }
    void insert(std::uint64_t key, std::uint64_t value) {
        std::uint64_t i = bench::mix64(key) & mask_;
        while (slots_[i].key != 0 && slots_[i].key != key) i = (i + 1) & mask_;
        slots_[i] = {key, value};
    }
    const std::uint64_t* find(std::uint64_t key) const {
        for (std::uint64_t i = bench::mix64(key) & mask_;; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (slots_[i].key == 0) return nullptr;
        }
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::uint64_t value = 0;
    };
    std::vector<Slot> slots_;
    std::uint64_t mask_ = 0;
};

std::vector<std::uint64_t> zipf_lookups(std::uint64_t capacity) {
    bench::ZipfGenerator zipf(capacity, 0.99, 7);
    std::vector<std::uint64_t> keys(1 << 20);
    for (auto& k : keys) k = bench::make_request(zipf.next_rank()).key;
    return keys;
}

void BM_FindAbsl(benchmark::State& state) {
    const auto capacity = static_cast<std::uint64_t>(state.range(0));
    absl::flat_hash_map<std::uint64_t, std::uint64_t> index;
    for (std::uint64_t rank = 0; rank < capacity; ++rank) index.emplace(bench::make_request(rank).key, rank);
    const auto keys = zipf_lookups(capacity);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(index.find(keys[i])->second);
        i = (i + 1) & ((1 << 20) - 1);
    }
}

void BM_FindLinearProbe(benchmark::State& state) {
    const auto capacity = static_cast<std::uint64_t>(state.range(0));
    LinearProbeMap index(capacity);
    for (std::uint64_t rank = 0; rank < capacity; ++rank) index.insert(bench::make_request(rank).key, rank);
    const auto keys = zipf_lookups(capacity);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(*index.find(keys[i]));
        i = (i + 1) & ((1 << 20) - 1);
    }
}

// ------------------------------------------------------------ sketch add

template <bool fast>
void BM_SketchAdd(benchmark::State& state) {
    constexpr std::uint32_t width = 200, depth = 7;
    const tessarin::CountMinSketch reference(0.01, 0.99, 42);
    std::vector<std::uint32_t> table(width * depth, 0);
    const std::uint64_t magic = ~std::uint64_t{0} / width + 1;  // fastmod(x) = x % width for 32-bit x
    auto column = [&](std::uint32_t h) -> std::uint32_t {
        if constexpr (fast) {
            const std::uint64_t low = magic * h;
            return static_cast<std::uint32_t>((static_cast<unsigned __int128>(low) * width) >> 64);
        } else {
            return h % width;
        }
    };
    const auto keys = zipf_lookups(1 << 20);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::uint64_t key = keys[i];
        i = (i + 1) & ((1 << 20) - 1);
        std::uint32_t* counters[depth];
        std::uint32_t minimum = ~0u;
        for (std::uint32_t r = 0; r < depth; ++r) {
            counters[r] = table.data() + r * width + column(reference.hash(key, r));
            minimum = std::min(minimum, *counters[r]);
        }
        for (std::uint32_t r = 0; r < depth; ++r)
            if (*counters[r] == minimum) *counters[r] = minimum + 1;
    }
    benchmark::DoNotOptimize(table.data());
}

// ------------------------------------------------------------ reindex

// n keys of a 2^20-entry index rewritten in block order, as the cache does
// for its ALRU and cost-aware LFU blocks after they reorder (7/8 of 2^20).
template <bool prefetch>
void BM_Reindex(benchmark::State& state) {
    constexpr std::uint64_t capacity = 1 << 20;
    const std::uint64_t n = capacity / 16 * 14;
    absl::flat_hash_map<std::uint64_t, std::uint64_t> index;
    std::vector<std::uint64_t> block_order;
    for (std::uint64_t rank = 0; rank < capacity; ++rank) {
        const std::uint64_t key = bench::make_request(rank).key;
        index.emplace(key, rank);
        if (rank < n) block_order.push_back(key);
    }
    std::shuffle(block_order.begin(), block_order.end(), std::mt19937_64(3));
    std::uint64_t generation = 0;
    for (auto _ : state) {
        ++generation;
        for (std::uint64_t slot = 0; slot < n; ++slot) {
            if constexpr (prefetch) {
                if (slot + 16 < n) index.prefetch(block_order[slot + 16]);
            }
            index.insert_or_assign(block_order[slot], slot + generation);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

// ------------------------------------------------------------ LFU selection

// A full cost-aware block of the main cache at 2^20 (6 of 16 quanta), scored
// from a sketch that has seen a Zipf stream; the selection keeps the best
// quantum (2^16 entries) at the back.
struct LfuBlock {
    tessarin::CountMinSketch sketch{0.01, 0.99, 42};
    std::vector<tessarin::EntryData> entries;
    std::uint64_t quantum = 1 << 16;

    LfuBlock() {
        bench::RequestStream stream(1 << 20);
        for (int i = 0; i < (1 << 22); ++i) sketch.add(stream.next().key);
        for (std::uint64_t rank = 0; rank < (std::uint64_t{6} << 16); ++rank) {
            const bench::Request r = bench::make_request(rank * 7);
            entries.push_back({r.key, r.cost, r.size, 0});
        }
        std::shuffle(entries.begin(), entries.end(), std::mt19937_64(5));
    }
    double score(const tessarin::EntryData& e) const {
        return (static_cast<double>(e.size) * e.cost) * static_cast<double>(sketch.estimate(e.key));
    }
};

LfuBlock& lfu_block() {
    static LfuBlock block;
    return block;
}

void BM_LfuSelectScoringComparator(benchmark::State& state) {
    LfuBlock& block = lfu_block();
    std::vector<tessarin::EntryData> work;
    for (auto _ : state) {
        state.PauseTiming();
        work = block.entries;
        state.ResumeTiming();
        std::nth_element(work.begin(), work.end() - block.quantum, work.end(),
                         [&](const tessarin::EntryData& a, const tessarin::EntryData& b) {
                             return block.score(a) < block.score(b);
                         });
        benchmark::DoNotOptimize(work.data());
    }
}

void BM_LfuSelectScoresOnce(benchmark::State& state) {
    LfuBlock& block = lfu_block();
    struct Scored {
        double score;
        tessarin::EntryData entry;
    };
    std::vector<tessarin::EntryData> work;
    std::vector<Scored> scored;
    for (auto _ : state) {
        state.PauseTiming();
        work = block.entries;
        state.ResumeTiming();
        scored.resize(work.size());
        for (std::size_t i = 0; i < work.size(); ++i) scored[i] = {block.score(work[i]), work[i]};
        std::nth_element(scored.begin(), scored.end() - block.quantum, scored.end(),
                         [](const Scored& a, const Scored& b) { return a.score < b.score; });
        for (std::size_t i = 0; i < work.size(); ++i) work[i] = scored[i].entry;
        benchmark::DoNotOptimize(work.data());
    }
}

// A full ALRU block of the main cache at 2^20 (8 of 16 quanta): nth_element by
// last_access, whole milliseconds spread over ten seconds (many ties, as in a
// block filled at a million inserts per second).
void BM_AlruSelect(benchmark::State& state) {
    std::vector<tessarin::EntryData> entries(std::uint64_t{8} << 16);
    std::mt19937_64 engine(11);
    for (auto& e : entries) e = {engine(), 1.0, 1, 1'700'000'000'000 + engine() % 10'000};
    std::vector<tessarin::EntryData> work;
    for (auto _ : state) {
        state.PauseTiming();
        work = entries;
        state.ResumeTiming();
        std::nth_element(work.begin(), work.end() - (1 << 16), work.end(),
                         [](const auto& a, const auto& b) { return a.last_access < b.last_access; });
        benchmark::DoNotOptimize(work.data());
    }
}

// Both selections must leave the entries in the same order.
void BM_LfuSelectCheck(benchmark::State& state) {
    LfuBlock& block = lfu_block();
    auto a = block.entries, b = block.entries;
    std::nth_element(a.begin(), a.end() - block.quantum, a.end(),
                     [&](const auto& x, const auto& y) { return block.score(x) < block.score(y); });
    std::vector<std::pair<double, tessarin::EntryData>> s;
    for (const auto& e : b) s.push_back({block.score(e), e});
    std::nth_element(s.begin(), s.end() - block.quantum, s.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    bool same = true;
    for (std::size_t i = 0; i < a.size(); ++i) same = same && a[i].key == s[i].second.key;
    if (!same) state.SkipWithError("the two selections ordered the entries differently");
    for (auto _ : state) {
    }
    state.counters["same_order"] = same ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_FindAbsl)->Name("Alt/KeyIndexFind/absl")->Arg(1 << 12)->Arg(1 << 20)->Arg(1 << 22);
BENCHMARK(BM_FindLinearProbe)->Name("Alt/KeyIndexFind/linear_probe")->Arg(1 << 12)->Arg(1 << 20)->Arg(1 << 22);
BENCHMARK(BM_SketchAdd<false>)->Name("Alt/SketchAdd/modulo");
BENCHMARK(BM_SketchAdd<true>)->Name("Alt/SketchAdd/fastmod");
BENCHMARK(BM_Reindex<false>)->Name("Alt/Reindex/917504/plain")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reindex<true>)->Name("Alt/Reindex/917504/prefetch")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlruSelect)->Name("Alt/AlruSelection/524288/nth_element")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LfuSelectScoringComparator)
    ->Name("Alt/LfuSelection/393216/scoring_comparator")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LfuSelectScoresOnce)->Name("Alt/LfuSelection/393216/scores_once")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LfuSelectCheck)->Name("Alt/LfuSelection/393216/same_order")->Iterations(1);
