// Reference-counted lists: walks skip dead nodes, a removed node that an
// iterator holds leaves the list at the iterator's next step.
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
#include <morvu/klist.h>
#include <morvu/kernel.h>

namespace {
// Exercises klist with four named items whose get and put callbacks count how often they run. The
// fixture links a to d before each test, and walk() turns a full traversal into a string, so a
// test can compare order at a glance. Further tests delete nodes while an iterator holds them: the
// list's reference goes at once, the iterator's at its next step, and the put callback marks the
// moment the last one is gone.
struct item {
    char name;
    klist_node node;
    int gets = 0, puts = 0;
};

// Null passes through, so the end of a walk shows up as a null item.
item *item_of(klist_node *n) { return n ? container_of(n, item, node) : nullptr; }
void get_item(klist_node *n) { item_of(n)->gets++; }
void put_item(klist_node *n) { item_of(n)->puts++; }

struct klist_fixture : ::testing::Test {
    klist list;
    item items[4] = {{'a', {}}, {'b', {}}, {'c', {}}, {'d', {}}};

    void SetUp() override
    {
        klist_init(&list, get_item, put_item);
        for (item &it : items)
            klist_add_tail(&it.node, &list);
    }

    std::string walk(bool forward = true)
    {
        std::string s;
        klist_iter i;
        klist_iter_init(&list, &i);
        while (item *it = item_of(forward ? klist_next(&i) : klist_prev(&i)))
            s += it->name;
        // Ending the iterator drops the reference it may still hold on a node.
        klist_iter_exit(&i);
        return s;
    }
};
} // namespace

TEST_F(klist_fixture, walks_both_ways_and_adds_at_positions)
{
    EXPECT_EQ(walk(), "abcd");
    EXPECT_EQ(walk(false), "dcba");
    item x = {'x', {}}, y = {'y', {}}, z = {'z', {}};
    klist_add_behind(&x.node, &items[1].node);
    klist_add_before(&y.node, &items[0].node);
    klist_add_head(&z.node, &list);
    EXPECT_EQ(walk(), "zyabxcd");
    // Adding takes one reference through get_item, and the deletion below gives it back through
    // put_item.
    EXPECT_EQ(x.gets, 1);
    EXPECT_TRUE(klist_node_attached(&x.node));
    // These items live on the stack while the list belongs to the fixture, so they must be
    // unlinked before the function returns.
    for (item *it : {&x, &y, &z})
        klist_del(&it->node);
    EXPECT_EQ(walk(), "abcd");
    EXPECT_FALSE(klist_node_attached(&x.node));
    EXPECT_EQ(x.puts, 1);
}

TEST_F(klist_fixture, removing_the_held_node_releases_it_at_the_next_step)
{
    klist_iter i;
    klist_iter_init(&list, &i);
    EXPECT_EQ(item_of(klist_next(&i)), &items[0]);
    EXPECT_EQ(item_of(klist_next(&i)), &items[1]);
    klist_del(&items[1].node);
    EXPECT_TRUE(klist_node_attached(&items[1].node)) << "still linked while held";
    // The iterator still counts as a holder of b, so the release callback has to wait.
    EXPECT_EQ(items[1].puts, 0);
    EXPECT_EQ(walk(), "acd") << "other walks skip the dead node";
    // This step moves to c and drops the hold on b, which unlinks b and runs its put.
    EXPECT_EQ(item_of(klist_next(&i)), &items[2]);
    EXPECT_FALSE(klist_node_attached(&items[1].node));
    EXPECT_EQ(items[1].puts, 1);
    klist_iter_exit(&i);
    EXPECT_EQ(items[2].puts, 0) << "the list still holds c";
}

TEST_F(klist_fixture, dead_position_and_dead_lists)
{
    // An iterator keeps b linked after its removal; a node added behind the
    // dead b still lands on b's list.
    klist_iter i;
    klist_iter_init_node(&list, &i, &items[1].node);
    klist_del(&items[1].node);
    item x = {'x', {}};
    klist_add_behind(&x.node, &items[1].node);
    EXPECT_EQ(walk(), "axcd");
    // The dead b still has valid links, so the iterator can step from it to x.
    EXPECT_EQ(item_of(klist_next(&i)), &x);
    klist_iter_exit(&i);
    klist_del(&x.node);

    // b is already gone by now; the check keeps it from being deleted a second time.
    for (item &it : items)
        if (klist_node_attached(&it.node))
            klist_del(&it.node);
    EXPECT_EQ(walk(), "");
}

TEST_F(klist_fixture, init_node_skips_a_node_already_released)
{
    klist_del(&items[2].node);
    klist_iter i;
    klist_iter_init_node(&list, &i, &items[2].node);
    EXPECT_EQ(i.i_cur, nullptr);
    EXPECT_EQ(item_of(klist_next(&i)), &items[0]) << "starts at the front";
    klist_iter_exit(&i);
}

TEST_F(klist_fixture, remove_of_an_unheld_node_returns_after_its_release)
{
    klist_remove(&items[0].node);
    EXPECT_FALSE(klist_node_attached(&items[0].node));
    EXPECT_EQ(items[0].puts, 1);
    EXPECT_EQ(walk(), "bcd");
}
