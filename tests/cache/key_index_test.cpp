// The key index against std::unordered_map on random operation sequences:
// keys that crowd into few home slots (so runs wrap around the table and
// erasing has to shift), the all-ones key that marks empty slots, growth,
// clearing, and copies that go on independently.

#include "cache/key_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <unordered_map>

namespace tessarin {
namespace {

using Model = std::unordered_map<std::uint64_t, std::uint64_t>;

void expect_same(const KeyIndex& index, const Model& model) {
    ASSERT_EQ(index.size(), model.size());
    for (const auto& [key, value] : model) {
        const std::uint64_t* found = index.find(key);
        ASSERT_NE(found, nullptr) << "key " << key;
        EXPECT_EQ(*found, value) << "key " << key;
    }
    std::map<std::uint64_t, std::uint64_t> listed;
    index.for_each([&](std::uint64_t key, std::uint64_t value) { EXPECT_TRUE(listed.emplace(key, value).second); });
    const std::map<std::uint64_t, std::uint64_t> expected(model.begin(), model.end());
    EXPECT_EQ(listed, expected);
}

// Keys from a small pool: multiples of 2^32 share their home slot pattern with
// small keys, and the pool includes 0 and the all-ones marker.
std::uint64_t draw_key(std::mt19937_64& engine) {
    const std::uint64_t pick = engine() % 200;
    if (pick == 0) return ~std::uint64_t{0};
    if (pick < 60) return pick << 32;
    return pick % 3 == 0 ? pick : pick * 0x10001;
}

TEST(KeyIndex, AgreesWithAMapOnRandomOperations) {
    std::mt19937_64 engine(11);
    KeyIndex index;
    Model model;
    for (int step = 0; step < 200000; ++step) {
        const std::uint64_t key = draw_key(engine);
        const std::uint64_t value = engine();
        switch (engine() % 8) {
            case 0:
            case 1:
            case 2: {
                const auto [stored, added] = index.try_emplace(key, value);
                const auto [it, model_added] = model.try_emplace(key, value);
                ASSERT_EQ(added, model_added);
                ASSERT_EQ(*stored, it->second);
                break;
            }
            case 3:
                index.insert_or_assign(key, value);
                model.insert_or_assign(key, value);
                break;
            case 4:
            case 5:
            case 6:
                index.erase(key);
                model.erase(key);
                break;
            default:
                ASSERT_EQ(index.contains(key), model.count(key) == 1);
        }
        if (step % 5000 == 0) expect_same(index, model);
        if (step == 100000) {
            index.clear();
            model.clear();
            expect_same(index, model);
        }
    }
    expect_same(index, model);
}

TEST(KeyIndex, CopiesAreIndependent) {
    KeyIndex index;
    Model model;
    for (std::uint64_t key = 0; key < 1000; ++key) {
        index.try_emplace(key * 7919, key);
        model.emplace(key * 7919, key);
    }
    KeyIndex copy(index);
    KeyIndex assigned;
    assigned.try_emplace(5, 5);
    assigned = index;
    for (KeyIndex* changed : {&copy, &assigned}) {
        changed->erase(7919);
        changed->insert_or_assign(0, 42);
        changed->try_emplace(~std::uint64_t{0}, 1);
    }
    expect_same(index, model);
    Model changed_model = model;
    changed_model.erase(7919);
    changed_model[0] = 42;
    changed_model[~std::uint64_t{0}] = 1;
    expect_same(copy, changed_model);
    expect_same(assigned, changed_model);
}

// Keys with a handle in their low 32 bits, handles unique among the held keys
// and reused once free (as an owner's record numbers are): the dense table
// agrees with the map through growth past the heap/mapping threshold, clear and copies.
TEST(KeyIndex, KeysStoredAtTheirHandleAgreeWithAMap) {
    std::mt19937_64 engine(5);
    KeyIndex index;
    index.index_handled_keys(true);
    Model model;
    std::unordered_map<std::uint64_t, std::uint64_t> key_of_handle;
    for (int step = 0; step < 300000; ++step) {
        const std::uint64_t handle = engine() % (step < 150000 ? 100000 : 300);
        const auto held = key_of_handle.find(handle);
        if (held != key_of_handle.end() && engine() % 2 == 0) {
            index.erase(held->second);
            model.erase(held->second);
            key_of_handle.erase(held);
        } else if (held == key_of_handle.end()) {
            const std::uint64_t key = (engine() & 0xFFFFFFFF) << 32 | handle;
            const std::uint64_t value = engine();
            ASSERT_TRUE(index.try_emplace(key, value).second);
            model.emplace(key, value);
            key_of_handle.emplace(handle, key);
        } else {
            ASSERT_EQ(*index.find(held->second), model[held->second]);
            EXPECT_EQ(index.find(held->second ^ (std::uint64_t{1} << 40)), nullptr);  // same handle, other key
        }
        if (step % 50000 == 0) {
            expect_same(index, model);
            KeyIndex copy(index);
            expect_same(copy, model);
        }
    }
    expect_same(index, model);
    index.clear();
    expect_same(index, {});
    index.try_emplace(std::uint64_t{3} << 32 | 7, 1);
    expect_same(index, {{std::uint64_t{3} << 32 | 7, 1}});
}

}  // namespace
}  // namespace tessarin
