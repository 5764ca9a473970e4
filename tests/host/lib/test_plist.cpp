// Priority-sorted lists: the documented orders, and a random model test
// against a plain stable-sorted list.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/plist.h>
#include <morvu/string.h>

namespace {
// Walks the list that links every node, equal priorities included. The head is only a sentinel, so
// an empty list gives an empty vector.
std::vector<priority_list_node *> nodes_of(priority_list_head *h)
{
    std::vector<priority_list_node *> v;
    for (list_head *l = h->node_list.next; l != &h->node_list; l = l->next)
        v.push_back(list_entry(l, priority_list_node, node_list));
    return v;
}

// The priority list is a ring of nodes without a head, so the walk starts at the first node and
// stops when it comes round again. An empty head has no first node to start from, hence the early
// return.
std::vector<priority_list_node *> reps_of(priority_list_head *h)
{
    std::vector<priority_list_node *> v;
    if (plist_head_empty(h))
        return v;
    priority_list_node *first = plist_first(h), *n = first;
    do {
        v.push_back(n);
        n = list_entry(n->prio_list.next, priority_list_node, prio_list);
    } while (n != first);
    return v;
}

// The invariants: ascending order, and the first node of each run of
// equal priorities, and only it, on the priority list, in order.
void check(priority_list_head *h)
{
    // For priorities 3, 5, 5, 7 the wanted representatives are the 3, the first 5 and the 7; the
    // second 5 must have an empty prio_list. A failed ASSERT leaves only this function, so a
    // caller that must stop has to test for it.
    auto all = nodes_of(h);
    std::vector<priority_list_node *> want_reps;
    for (size_t i = 0; i < all.size(); i++) {
        ASSERT_TRUE(i == 0 || all[i - 1]->prio <= all[i]->prio);
        bool first_of_run = i == 0 || all[i - 1]->prio != all[i]->prio;
        if (first_of_run)
            want_reps.push_back(all[i]);
        else
            ASSERT_TRUE(list_empty(&all[i]->prio_list));
    }
    ASSERT_EQ(reps_of(h), want_reps);
}
} // namespace

TEST(plist, documented_orders)
{
    priority_list_head h;
    plist_head_init(&h);
    priority_list_node n[4];
    const int prios[4] = {5, 3, 5, 7};
    for (int i = 0; i < 4; i++) {
        plist_node_init(&n[i], prios[i]);
        plist_node_add(&n[i], &h);
    }
    // n[0] and n[2] share priority 5 and keep their insertion order; only n[0] stands for both on
    // the priority list.
    EXPECT_EQ(nodes_of(&h), (std::vector<priority_list_node *>{&n[1], &n[0], &n[2], &n[3]}));
    EXPECT_EQ(reps_of(&h), (std::vector<priority_list_node *>{&n[1], &n[0], &n[3]}));
    // Deleting the representative must hand its place on the priority list to the next node of
    // equal priority, here n[2]. Otherwise the whole level would vanish from that list.
    plist_node_del(&n[0], &h);
    EXPECT_EQ(reps_of(&h), (std::vector<priority_list_node *>{&n[1], &n[2], &n[3]}));
    EXPECT_TRUE(plist_node_empty(&n[0]));
    EXPECT_TRUE(list_empty(&n[0].prio_list));
    plist_node_del(&n[1], &h);
    EXPECT_EQ(reps_of(&h), (std::vector<priority_list_node *>{&n[2], &n[3]}));

    // Requeue: the first of three fives goes behind the others.
    priority_list_node a, b;
    plist_node_init(&a, 5);
    plist_node_init(&b, 5);
    plist_node_add(&a, &h);
    plist_node_add(&b, &h);
    // n[2] represents the fives at this point, so the requeue also has to make a the new
    // representative; check confirms it.
    plist_node_requeue(&n[2], &h);
    EXPECT_EQ(nodes_of(&h), (std::vector<priority_list_node *>{&a, &b, &n[2], &n[3]}));
    check(&h);
    plist_node_requeue(&n[3], &h); // alone at its priority: unchanged
    EXPECT_EQ(nodes_of(&h), (std::vector<priority_list_node *>{&a, &b, &n[2], &n[3]}));
}

TEST(plist, adding_a_linked_node_warns_and_goes_on)
{
    priority_list_head h, other;
    plist_head_init(&h);
    plist_head_init(&other);
    priority_list_node n;
    plist_node_init(&n, 1);
    plist_node_add(&n, &other);
    // Drops earlier output, so the warning found below can only come from the second add.
    seam_log_clear();
    plist_node_add(&n, &h);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr);
    EXPECT_EQ(plist_first(&h), &n);
}

TEST(plist, random_operations_match_a_stable_sorted_model)
{
    constexpr int N = 64;
    priority_list_node nodes[N];
    priority_list_head h;
    plist_head_init(&h);
    // Holds the same node pointers in the expected order, so comparing the vectors checks identity
    // and not just priority.
    std::vector<priority_list_node *> model;
    // Nodes must be initialised before the loop, which asks plist_node_empty about them before any
    // was added.
    for (auto &n : nodes)
        plist_node_init(&n, 0);
    // A fixed seed with wrapping unsigned arithmetic repeats the same sequence on every run, so a
    // reported step number can be reproduced.
    unsigned s = 7;
    for (int step = 0; step < 20000; step++) {
        s = s * 1103515245u + 12345u;
        priority_list_node *n = &nodes[(s >> 8) % N];
        bool linked = !plist_node_empty(n);
        unsigned op = (s >> 20) % 3;
        if (!linked) {
            // Nine priorities from -4 to 4 for 64 nodes make ties frequent. The cast comes before
            // the subtraction so that the result can go negative. The priority changes only while
            // the node is unlinked.
            plist_node_init(n, (int)((s >> 24) % 9) - 4);
            plist_node_add(n, &h);
            // upper_bound gives the position behind all equal priorities, which is where
            // plist_node_add must put a new node.
            auto it = std::upper_bound(model.begin(), model.end(), n,
                                       [](auto *a, auto *b) { return a->prio < b->prio; });
            model.insert(it, n);
        } else if (op == 0) {
            plist_node_requeue(n, &h);
            // The node has to leave the model before the search, or it would be counted among its
            // own equals.
            model.erase(std::find(model.begin(), model.end(), n));
            auto it = std::upper_bound(model.begin(), model.end(), n,
                                       [](auto *a, auto *b) { return a->prio < b->prio; });
            model.insert(it, n);
        } else {
            plist_node_del(n, &h);
            model.erase(std::find(model.begin(), model.end(), n));
        }
        ASSERT_EQ(nodes_of(&h), model) << "step " << step;
        ASSERT_NO_FATAL_FAILURE(check(&h)) << "step " << step;
    }
}
