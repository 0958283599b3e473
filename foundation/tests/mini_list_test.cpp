/*
 * Tests mini_list, a first-in first-out queue of pointers, and mini_list_ptr, which also deletes
 * the items it still holds. The item type counts its live instances in a static, so each check of
 * alive shows whether a list deleted its items or only dropped them.
 */
#include "foundation/mini_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Counts the items alive, so a test sees which list deleted what.
struct item {
    // The counter is shared by every test in this file; the ownership test starts from 0 and
    // expects 1 for its keep item.
    static inline int alive = 0;
    int value;
    explicit item(int v) : value(v) { ++alive; }
    ~item() { --alive; }
};

TEST(MiniList, FifoOrderAndCount) {
    mini_list<item*> list;
    std::vector<std::unique_ptr<item>> owned;
    for (int i = 0; i < 3; ++i) {
        owned.push_back(std::make_unique<item>(i));
        // The plain list only borrows the items; owned frees them at the end of the test.
        EXPECT_EQ(list.Push(owned.back().get()), 0);
    }
    EXPECT_EQ(list.Count(), 3);
    for (int i = 0; i < 3; ++i) {
        item* got = list.Pop();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->value, i);
    }
    // Popping an empty list gives nullptr.
    EXPECT_EQ(list.Pop(), nullptr);
    EXPECT_EQ(list.Count(), 0);
}

// The plain list only forgets its items; the owning one deletes them, on
// Clear, on destruction, and when reached through its base.
TEST(MiniList, OnlyTheOwningVariantDeletesItsItems) {
    item keep(7);
    {
        mini_list<item*> plain;
        plain.Push(&keep);
        plain.Clear();
        EXPECT_EQ(plain.Count(), 0);
        plain.Push(&keep);
    }
    EXPECT_EQ(item::alive, 1);

    {
        mini_list_ptr<item*> owning;
        owning.Push(std::make_unique<item>(1).release());
        owning.Push(std::make_unique<item>(2).release());
        EXPECT_EQ(item::alive, 3);
        owning.Clear();
        EXPECT_EQ(owning.Count(), 0);
        EXPECT_EQ(item::alive, 1);
        owning.Push(std::make_unique<item>(3).release());
    }
    EXPECT_EQ(item::alive, 1) << "destruction deletes what is still queued";

    // Holding the owning list through a mini_list pointer checks that Clear and destruction still
    // delete items. That works only if both calls dispatch to the derived class.
    std::unique_ptr<mini_list<item*>> base = std::make_unique<mini_list_ptr<item*>>();
    base->Push(std::make_unique<item>(4).release());
    base->Clear();
    EXPECT_EQ(item::alive, 1) << "Clear through the base deletes too";
    base->Push(std::make_unique<item>(5).release());
    base.reset();
    EXPECT_EQ(item::alive, 1);
}

}  // namespace
