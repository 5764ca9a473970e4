// Lists: link order, splicing and the typed iteration helpers.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/list.h>

namespace {
// Tests the intrusive lists by building them from stack items and reading the values back in
// order. The doubly linked tests cover typed iteration, deletion during a walk, splicing and
// cutting; the hlist test does the same for a bucket whose entries come out newest first.
struct item {
    int v;
    list_head link;
};
} // namespace

TEST(list, typed_iteration_visits_in_order_and_survives_deletion)
{
    LIST_HEAD(head);
    item items[5];
    for (int i = 0; i < 5; i++) {
        items[i].v = i;
        list_add_tail(&items[i].link, &head);
    }
    int expect = 0;
    for (item *it : list_items(&head, &item::link))
        EXPECT_EQ(it->v, expect++);
    EXPECT_EQ(expect, 5);

    // safe() has the next node in hand before the body runs, so list_del on the current one
    // doesn't break the walk.
    for (item *it : list_items(&head, &item::link).safe())
        if (it->v % 2)
            list_del(&it->link);
    std::vector<int> left;
    for (item *it : list_items(&head, &item::link))
        left.push_back(it->v);
    EXPECT_EQ(left, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(list_count_nodes(&head), 3u);
}

TEST(list, splice_and_cut_keep_both_lists_consistent)
{
    LIST_HEAD(a);
    LIST_HEAD(b);
    item items[6];
    for (int i = 0; i < 6; i++) {
        items[i].v = i;
        // Items 0 to 2 go on a, 3 to 5 on b.
        list_add_tail(&items[i].link, i < 3 ? &a : &b);
    }
    list_splice_tail_init(&b, &a);
    EXPECT_TRUE(list_empty(&b));
    LIST_HEAD(cut);
    // Moves the front of a up to and including item 1 onto cut, leaving 2 to 5.
    list_cut_position(&cut, &a, &items[1].link);
    std::vector<int> va, vc;
    item *pos;
    list_for_each_entry(pos, &a, link) va.push_back(pos->v);
    list_for_each_entry(pos, &cut, link) vc.push_back(pos->v);
    EXPECT_EQ(va, (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(vc, (std::vector<int>{0, 1}));
}

namespace {
struct hitem {
    int v;
    hlist_node node;
};
} // namespace

TEST(list, hlist_typed_iteration_tolerates_unlinking)
{
    HLIST_HEAD(bucket);
    hitem items[4];
    for (int i = 0; i < 4; i++) {
        items[i].v = i;
        hlist_add_head(&items[i].node, &bucket);
    }
    std::vector<int> seen;
    for (hitem *h : hlist_items(&bucket, &hitem::node)) {
        seen.push_back(h->v);
        // Unlinking 2 in the middle must not stop the walk from reaching 1 and 0.
        if (h->v == 2)
            hlist_del(&h->node);
    }
    EXPECT_EQ(seen, (std::vector<int>{3, 2, 1, 0}));
    seen.clear();
    for (hitem *h : hlist_items(&bucket, &hitem::node))
        seen.push_back(h->v);
    EXPECT_EQ(seen, (std::vector<int>{3, 1, 0}));
    HLIST_HEAD(empty);
    // The body runs just if an empty bucket yields an entry, which is a failure.
    for (hitem *h : hlist_items(&empty, &hitem::node))
        ADD_FAILURE() << h->v;
}
