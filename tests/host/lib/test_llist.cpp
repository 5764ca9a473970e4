// Lock-less lists: push, pop, reverse and typed iteration.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include <morvu/llist.h>

namespace {
// Tests the lock-less list as a stack: adding tells whether the list was empty before, and removal
// returns the newest entry. The second test detaches a whole chain at once and reverses it to get
// the order of pushing back.
struct job {
    int id;
    llist_link link;
};
} // namespace

TEST(llist, push_reports_empty_and_pop_is_newest_first)
{
    LLIST_HEAD(list);
    job a = {1, {}}, b = {2, {}}, c = {3, {}};
    EXPECT_EQ(llist_del_first(&list), nullptr);
    EXPECT_TRUE(llist_add(&a.link, &list));
    EXPECT_FALSE(llist_add(&b.link, &list));
    // A prepared chain goes on in one step.
    c.link.next = nullptr;
    // The chain's first and last node are the same here, so the batch holds one entry.
    EXPECT_FALSE(llist_add_batch(&c.link, &c.link, &list));
    EXPECT_EQ(llist_del_first(&list), &c.link);
    EXPECT_EQ(llist_del_first(&list), &b.link);
    EXPECT_EQ(llist_del_first(&list), &a.link);
    EXPECT_TRUE(llist_empty(&list));
}

TEST(llist, reverse_restores_push_order)
{
    EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
    job one = {1, {nullptr}};
    EXPECT_EQ(llist_reverse_order(&one.link), &one.link);
    LLIST_HEAD(list);
    job jobs[4];
    for (int i = 0; i < 4; i++) {
        jobs[i].id = i;
        llist_add(&jobs[i].link, &list);
    }
    std::vector<int> ids;
    // The detached chain runs 3, 2, 1, 0; reversing relinks it to 0, 1, 2, 3 before the typed
    // walk.
    for (job *j : llist_items(llist_reverse_order(llist_del_all(&list)), &job::link))
        ids.push_back(j->id);
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(llist_empty(&list));
}
