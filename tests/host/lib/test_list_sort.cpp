// List merge sort: order, stability, links and the yield calls.
#include <gtest/gtest.h>
#include <random>
#include <vector>
#include "seam/host_names.h"
#include <morvu/list_sort.h>

namespace {
// Checks list_sort on short, random and long sorted lists. Each item carries a key to sort by and,
// where stability is tested, a sequence number recording its original place. The comparator reads
// the keys and also counts calls that pass the same node twice, and check_links then confirms that
// the links still close into a ring of the right size.
struct item {
    int key, seq;
    list_head link;
};

// Shared with the comparator, so a test resets it before the sort it measures.
int same_calls;
int cmp_items(void *priv, const list_head *a, const list_head *b)
{
    (void)priv;
    if (a == b)
        same_calls++;
    // Zero for equal keys leaves the earlier node first. The keys are small, so the subtraction
    // can't overflow.
    return list_entry(a, item, link)->key - list_entry(b, item, link)->key;
}

void check_links(list_head *head, size_t n)
{
    size_t count = 0;
    for (list_head *p = head->next; p != head; p = p->next) {
        // The sort has to leave valid back links as well as forward ones.
        ASSERT_EQ(p->next->prev, p);
        count++;
    }
    EXPECT_EQ(count, n);
    EXPECT_EQ(head->prev->next, head);
}
} // namespace

TEST(list_sort, is_stable_and_relinks)
{
    item a2 = {2, 0, {}}, one = {1, 1, {}}, b2 = {2, 2, {}};
    LIST_HEAD(head);
    list_add_tail(&a2.link, &head);
    list_add_tail(&one.link, &head);
    list_add_tail(&b2.link, &head);
    list_sort(nullptr, &head, cmp_items);
    std::vector<item *> order;
    for (item *it : list_items(&head, &item::link))
        order.push_back(it);
    EXPECT_EQ(order, (std::vector<item *>{&one, &a2, &b2}));
    EXPECT_EQ(head.prev, &b2.link);
    EXPECT_EQ(b2.link.next, &head);
    check_links(&head, 3);
}

TEST(list_sort, random_lists_sort_stably)
{
    // A fixed seed gives the same lists on each run.
    std::mt19937 rng(5);
    for (size_t n : {0u, 1u, 2u, 3u, 7u, 64u, 65u, 1000u, 3333u}) {
        std::vector<item> items(n);
        LIST_HEAD(head);
        for (size_t i = 0; i < n; i++) {
            // Sixteen possible keys force many ties in the longer lists, which is what puts
            // stability to the test.
            items[i].key = (int)(rng() % 16);
            items[i].seq = (int)i;
            list_add_tail(&items[i].link, &head);
        }
        list_sort(nullptr, &head, cmp_items);
        check_links(&head, n);
        const item *prev = nullptr;
        for (item *it : list_items(&head, &item::link)) {
            if (prev) {
                ASSERT_LE(prev->key, it->key);
                if (prev->key == it->key) {
                    ASSERT_LT(prev->seq, it->seq) << "equal keys keep their order";
                }
            }
            prev = it;
        }
    }
}

TEST(list_sort, long_sorted_list_gets_yield_calls)
{
    std::vector<item> items(1000);
    LIST_HEAD(head);
    for (int i = 0; i < 1000; i++) {
        items[i].key = i;
        list_add_tail(&items[i].link, &head);
    }
    same_calls = 0;
    list_sort(nullptr, &head, cmp_items);
    // Comparing a node with itself decides no order; such a call gives the comparator a chance to
    // yield during a long merge.
    EXPECT_GE(same_calls, 1);
    check_links(&head, 1000);
    EXPECT_EQ(list_first_entry(&head, item, link), &items[0]);
}
