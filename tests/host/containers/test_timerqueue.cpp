/*
 * Checks a queue of caller-owned timer links sorted by expiry, first with fixed cases and then
 * against a multimap. Adding reports whether the timer became the earliest, deleting whether any
 * timer is left, and timerqueue_getnext looks at the front without removing it. A link is
 * initialised once and can be queued again after deletion.
 */
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>
#include "seam/host_names.h"
#include <morvu/timerqueue.h>

TEST(timerqueue, add_reports_new_earliest)
{
    timerqueue head = TIMERQUEUE_INIT;
    timerqueue_link a, b, c;
    for (auto *t : { &a, &b, &c })
        timerqueue_init(t);
    a.expires = 100;
    b.expires = 200;
    c.expires = -5; // negative sorts first
    EXPECT_TRUE(timerqueue_add(&head, &a));
    EXPECT_FALSE(timerqueue_add(&head, &b));
    EXPECT_TRUE(timerqueue_add(&head, &c));
    EXPECT_EQ(timerqueue_getnext(&head), &c);
    EXPECT_EQ(timerqueue_iterate_next(&c), &a);
    EXPECT_EQ(timerqueue_iterate_next(&b), nullptr);
    EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);
    // True while a or b is still queued; removing b, the last one, gives false.
    EXPECT_TRUE(timerqueue_del(&head, &c));
    EXPECT_EQ(timerqueue_getnext(&head), &a);
    EXPECT_FALSE(timerqueue_node_queued(&c));
    EXPECT_TRUE(timerqueue_del(&head, &a));
    EXPECT_FALSE(timerqueue_del(&head, &b));
    EXPECT_EQ(timerqueue_getnext(&head), nullptr);
}

TEST(timerqueue, equal_expiries_leave_in_insertion_order)
{
    timerqueue head = TIMERQUEUE_INIT;
    timerqueue_link t[3];
    for (auto &x : t) {
        timerqueue_init(&x);
        x.expires = 42;
        timerqueue_add(&head, &x);
    }
    for (auto &x : t) {
        EXPECT_EQ(timerqueue_getnext(&head), &x);
        timerqueue_del(&head, &x);
    }
}

TEST(timerqueue, model_random)
{
    std::mt19937 rng(5);
    timerqueue head = TIMERQUEUE_INIT;
    // Sized once: the queue points into this vector, so it must not reallocate.
    std::vector<timerqueue_link> pool(300);
    std::multimap<s64, timerqueue_link *> model;
    for (auto &t : pool)
        timerqueue_init(&t);
    for (int step = 0; step < 3000; step++) {
        timerqueue_link *t = &pool[rng() % pool.size()];
        if (!timerqueue_node_queued(t)) {
            t->expires = (s64)(rng() % 2000) - 1000;
            // Worked out before the insert, and strict: a timer with an equal expiry goes behind
            // the existing one and is not a new earliest.
            bool earliest = model.empty() || t->expires < model.begin()->first;
            EXPECT_EQ(timerqueue_add(&head, t), earliest);
            model.insert({ t->expires, t });
        } else {
            // Erasing by key would drop every timer with that expiry, so the search compares
            // pointers.
            for (auto it = model.begin(); it != model.end(); ++it)
                if (it->second == t) {
                    model.erase(it);
                    break;
                }
            EXPECT_EQ(timerqueue_del(&head, t), !model.empty());
        }
        timerqueue_link *first = timerqueue_getnext(&head);
        if (model.empty()) {
            ASSERT_EQ(first, nullptr);
        } else {
            // Equal keys keep insertion order in both containers.
            ASSERT_EQ(first, model.begin()->second);
        }
    }
}
