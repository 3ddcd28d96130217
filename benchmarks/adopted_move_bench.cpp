// One adopted move of the controller at 2^20, in its parts: the main cache's
// move_quantum, the shadow's move_quantum, and the rebuild of the ghosts
// from the shadow (prepare_for_copy, then per ghost a copy assignment and,
// when the shadow can make its move, a move_quantum). The request that adopts
// the move does the first two and the shadow's prepare_for_copy (Total); the
// controller rebuilds the ghosts one per later request.
//
// The controller is warmed with the workload stream until full and then for
// a further 4 x capacity requests; each iteration works on fresh copies of
// its main cache and shadow, made with the timer paused. The arguments name
// the move: from:F/to:T moves a quantum from block F to block T.
//
// Spread/: the main cache hands the move's capacity over kSpreadEntries slots
// per later request (its move_quantum only changes the split); Handover
// times that whole hand-over at once, the work the later requests share.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "benchmarks/harness.hpp"

namespace {

constexpr std::uint64_t kCapacity = std::uint64_t{1} << 20;
constexpr std::uint64_t kSpreadEntries = 4;

// How a move prepares: every block (the default move), the source block alone,
// or the source alone in the shadow while the main cache spreads its move.
enum class Preparation { every_block, source_only, spread };

struct WarmController {
    std::unique_ptr<tessarin::AdaptiveTessarinCache> controller;
};

tessarin::AdaptiveTessarinCache& warm_controller(Preparation preparation = Preparation::every_block) {
    const std::string key = "adopted-move-controller-" + std::to_string(static_cast<int>(preparation));
    auto& w = bench::shared_state<WarmController>(key, [preparation] {
        WarmController w;
        tessarin::CacheSettings settings = bench::cache_settings(kCapacity);
        settings.prepare_source_only = preparation != Preparation::every_block;
        if (preparation == Preparation::spread) settings.move_entries_per_request = kSpreadEntries;
        w.controller =
            std::make_unique<tessarin::AdaptiveTessarinCache>(settings, bench::controller_settings(kCapacity));
        bench::RequestStream stream(kCapacity);
        bench::warm_up(*w.controller, stream, kCapacity, 4 * kCapacity);
        return w;
    });
    return *w.controller;
}

// The argument's move; skips the benchmark when the warmed caches cannot make it.
std::pair<std::uint64_t, std::uint64_t> move_of(benchmark::State& state,
                                                const tessarin::AdaptiveTessarinCache& controller) {
    const auto from = static_cast<std::uint64_t>(state.range(0));
    const auto to = static_cast<std::uint64_t>(state.range(1));
    using tessarin::MoveEnd;
    if (!controller.main().can_adapt(from, MoveEnd::source) || !controller.main().can_adapt(to, MoveEnd::destination))
        state.SkipWithError("the warmed cache cannot make this move");
    return {from, to};
}

template <Preparation preparation>
void BM_MainMoveQuantum(benchmark::State& state) {
    const auto& controller = warm_controller(preparation);
    const auto [from, to] = move_of(state, controller);
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = std::make_unique<tessarin::TessarinCache>(controller.main());
        state.ResumeTiming();
        copy->move_quantum(from, to);
        state.PauseTiming();
        copy.reset();
        state.ResumeTiming();
    }
}

template <Preparation preparation>
void BM_GhostRebuild(benchmark::State& state) {
    const auto& controller = warm_controller(preparation);
    const auto [from, to] = move_of(state, controller);
    for (auto _ : state) {
        state.PauseTiming();
        auto shadow = std::make_unique<tessarin::TessarinCacheProxy>(controller.shadow());
        auto ghosts = std::make_unique<std::vector<tessarin::TessarinCacheProxy>>(controller.ghosts());
        state.ResumeTiming();
        shadow->move_quantum(from, to);
        tessarin::rebuild_ghosts(*shadow, *ghosts, controller.get_moves());
        state.PauseTiming();
        shadow.reset();
        ghosts.reset();
        state.ResumeTiming();
    }
}

// What the adopting request does: both moves and the start of the rebuild.
template <Preparation preparation>
void BM_AdoptedMove(benchmark::State& state) {
    const auto& controller = warm_controller(preparation);
    const auto [from, to] = move_of(state, controller);
    for (auto _ : state) {
        state.PauseTiming();
        auto main = std::make_unique<tessarin::TessarinCache>(controller.main());
        auto shadow = std::make_unique<tessarin::TessarinCacheProxy>(controller.shadow());
        state.ResumeTiming();
        main->move_quantum(from, to);
        shadow->move_quantum(from, to);
        shadow->prepare_for_copy();
        state.PauseTiming();
        main.reset();
        shadow.reset();
        state.ResumeTiming();
    }
}

// A spread move's whole hand-over, done at once.
void BM_SpreadHandover(benchmark::State& state) {
    const auto& controller = warm_controller(Preparation::spread);
    const auto [from, to] = move_of(state, controller);
    for (auto _ : state) {
        state.PauseTiming();
        auto main = std::make_unique<tessarin::TessarinCache>(controller.main());
        main->move_quantum(from, to);
        state.ResumeTiming();
        main->finish_pending_move();
        state.PauseTiming();
        main.reset();
        state.ResumeTiming();
    }
}

// Pieces of the rebuild on their own: a cache's prepare_for_copy (selection
// and re-indexing of the sampling blocks) and one ghost's copy assignment.
void BM_ShadowPrepareForCopy(benchmark::State& state) {
    const auto& controller = warm_controller();
    for (auto _ : state) {
        state.PauseTiming();
        auto shadow = std::make_unique<tessarin::TessarinCacheProxy>(controller.shadow());
        state.ResumeTiming();
        shadow->prepare_for_copy();
        state.PauseTiming();
        shadow.reset();
        state.ResumeTiming();
    }
}

void BM_MainPrepareForCopy(benchmark::State& state) {
    const auto& controller = warm_controller();
    for (auto _ : state) {
        state.PauseTiming();
        auto main = std::make_unique<tessarin::TessarinCache>(controller.main());
        state.ResumeTiming();
        main->prepare_for_copy();
        state.PauseTiming();
        main.reset();
        state.ResumeTiming();
    }
}

void BM_GhostCopyAssign(benchmark::State& state) {
    const auto& controller = warm_controller();
    tessarin::TessarinCacheProxy shadow(controller.shadow());
    tessarin::TessarinCacheProxy ghost;
    for (auto _ : state) {
        ghost = shadow;
        benchmark::ClobberMemory();
    }
}

// Every move between the three blocks of the benchmark chain.
void moves(benchmark::internal::Benchmark* b) {
    b->ArgNames({"from", "to"});
    for (int from = 0; from < 3; ++from)
        for (int to = 0; to < 3; ++to)
            if (from != to) b->Args({from, to});
    b->Unit(benchmark::kMillisecond);
}

// A spread move's timed part can be tiny next to the untimed copies each
// iteration makes, so a time-based count of iterations would not end.
void spread_moves(benchmark::internal::Benchmark* b) {
    moves(b);
    b->Iterations(20);
}

}  // namespace

BENCHMARK(BM_AdoptedMove<Preparation::every_block>)->Name("AdoptedMove/Total/1048576")->Apply(moves);
BENCHMARK(BM_MainMoveQuantum<Preparation::every_block>)->Name("AdoptedMove/MainMoveQuantum/1048576")->Apply(moves);
BENCHMARK(BM_GhostRebuild<Preparation::every_block>)
    ->Name("AdoptedMove/ShadowMoveAndGhostRebuild/1048576")
    ->Apply(moves);
BENCHMARK(BM_AdoptedMove<Preparation::source_only>)->Name("AdoptedMove/SourceOnly/Total/1048576")->Apply(moves);
BENCHMARK(BM_MainMoveQuantum<Preparation::source_only>)
    ->Name("AdoptedMove/SourceOnly/MainMoveQuantum/1048576")
    ->Apply(moves);
BENCHMARK(BM_GhostRebuild<Preparation::source_only>)
    ->Name("AdoptedMove/SourceOnly/ShadowMoveAndGhostRebuild/1048576")
    ->Apply(moves);
BENCHMARK(BM_AdoptedMove<Preparation::spread>)->Name("AdoptedMove/Spread/Total/1048576")->Apply(spread_moves);
BENCHMARK(BM_MainMoveQuantum<Preparation::spread>)
    ->Name("AdoptedMove/Spread/MainMoveQuantum/1048576")
    ->Apply(spread_moves);
BENCHMARK(BM_GhostRebuild<Preparation::spread>)
    ->Name("AdoptedMove/Spread/ShadowMoveAndGhostRebuild/1048576")
    ->Apply(spread_moves);
BENCHMARK(BM_SpreadHandover)->Name("AdoptedMove/Spread/Handover/1048576")->Apply(spread_moves);
BENCHMARK(BM_MainPrepareForCopy)->Name("AdoptedMove/Parts/MainPrepareForCopy/1048576")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShadowPrepareForCopy)
    ->Name("AdoptedMove/Parts/ShadowPrepareForCopy/1048576")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GhostCopyAssign)->Name("AdoptedMove/Parts/GhostCopyAssign/1048576")->Unit(benchmark::kMillisecond);
