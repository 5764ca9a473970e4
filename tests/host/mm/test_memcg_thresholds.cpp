// Version-1 usage thresholds and out-of-memory listeners: every crossing
// signals once in either direction, registration and removal keep the
// arrays right, and listeners hear of a situation in their subtree.
#include <gtest/gtest.h>
#undef EDEADLOCK
#include <morvu/cgroup.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/eventfd.h>
#include <morvu/memcontrol.h>

namespace {

// Counters are in pages and registration texts in bytes: with 4096-byte pages "4M" is stored as 4
// * MB = 1024.
constexpr unsigned long MB = 256; // pages

// One online group whose usage the test sets by hand. With a parent and a child, the parent must
// be declared first, so that the child is destroyed before it.
struct group {
    mem_cgroup *m = nullptr;
    explicit group(mem_cgroup *parent = &root_memcg)
    {
        m = memcg_css_alloc(parent);
        EXPECT_FALSE(IS_ERR(m));
        EXPECT_EQ(memcg_css_online(m), 0);
    }
    ~group()
    {
        // Usage left over is uncharged before the group goes; a child's charge also counts in its
        // ancestors and would stay behind there.
        const unsigned long used = page_counter_read(&m->memory);
        if (used)
            page_counter_sub_pages(&m->memory, used);
        memcg_css_offline(m);
        memcg_css_free(m);
    }
    // Moves the usage to pages and checks, as the event ratelimit does.
    void use(unsigned long pages)
    {
        // Moves the counter by the difference in one step, so a jump over several thresholds is
        // seen by a single check.
        const unsigned long now = page_counter_read(&m->memory);
        if (pages > now)
            page_counter_add_pages(&m->memory, pages - now);
        else if (pages < now)
            page_counter_sub_pages(&m->memory, now - pages);
        memcg_threshold_check(m, false);
    }
};

// Event counters read directly through their count field. The group keeps pointers to them and
// they are destroyed before it, so each test must unregister them before it ends.
struct counters {
    eventfd_ctx e[3] = {};
    u64 count(int i) const { return e[i].count; }
    void clear()
    {
        for (eventfd_ctx &x : e)
            x.count = 0;
    }
};

TEST(memcg_thresholds, every_crossing_signals_once_in_either_direction)
{
    group g;
    counters c;
    // Usage is set before registration, so 4M is already crossed when it is registered, while 8M
    // and 12M are still ahead.
    g.use(5 * MB);
    ASSERT_EQ(memcg_threshold_register(g.m, &c.e[0], "4M", false), 0);
    // 12M is registered before 8M to show that the array is kept sorted by threshold, not by order
    // of arrival.
    ASSERT_EQ(memcg_threshold_register(g.m, &c.e[2], "12M", false), 0);
    ASSERT_EQ(memcg_threshold_register(g.m, &c.e[1], "8M", false), 0);
    const memcg_threshold_array *t = g.m->thresholds.primary;
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->size, 3u);
    EXPECT_EQ(t->entries[0].threshold, 4 * MB);
    EXPECT_EQ(t->entries[1].threshold, 8 * MB);
    EXPECT_EQ(t->entries[2].threshold, 12 * MB);
    // The index of the last entry at or below the usage: 5M lies between entry 0 (4M) and entry 1
    // (8M).
    EXPECT_EQ(t->current_threshold, 0);
    EXPECT_EQ(c.count(0) + c.count(1) + c.count(2), 0u) << "registration signals nothing";

    // One check from 5M to 13M passes two entries and signals both; 4M was crossed before and
    // stays silent.
    g.use(13 * MB);
    EXPECT_EQ(c.count(0), 0u);
    EXPECT_EQ(c.count(1), 1u);
    EXPECT_EQ(c.count(2), 1u);
    g.use(13 * MB + 1);
    EXPECT_EQ(c.count(1) + c.count(2), 2u) << "no new crossing";
    c.clear();
    // On the way down 12M and 8M are crossed again, but 5M is still above 4M.
    g.use(5 * MB);
    EXPECT_EQ(c.count(0), 0u);
    EXPECT_EQ(c.count(1), 1u);
    EXPECT_EQ(c.count(2), 1u);
    EXPECT_EQ(g.m->thresholds.primary->current_threshold, 0);
    c.clear();
    g.use(0);
    EXPECT_EQ(c.count(0), 1u);
    // -1 means that no threshold lies at or below the usage.
    EXPECT_EQ(g.m->thresholds.primary->current_threshold, -1);

    for (eventfd_ctx &e : c.e)
        memcg_threshold_unregister(g.m, &e, false);
    // Removing the last entry drops both arrays, the spare one included.
    EXPECT_EQ(g.m->thresholds.primary, nullptr);
    EXPECT_EQ(g.m->thresholds.spare, nullptr);
}

TEST(memcg_thresholds, one_at_the_usage_counts_as_crossed_until_usage_drops_below)
{
    group g;
    counters c;
    g.use(8 * MB);
    ASSERT_EQ(memcg_threshold_register(g.m, &c.e[0], "8M", false), 0);
    EXPECT_EQ(g.m->thresholds.primary->current_threshold, 0);
    // 8M counted as crossed from the start, so rising to 9M is no crossing. One page below 8M is.
    g.use(9 * MB);
    EXPECT_EQ(c.count(0), 0u);
    g.use(8 * MB - 1);
    EXPECT_EQ(c.count(0), 1u);
    memcg_threshold_unregister(g.m, &c.e[0], false);
    EXPECT_EQ(g.m->thresholds.primary, nullptr);
}

TEST(memcg_thresholds, texts_and_removal_of_one_listener_among_others)
{
    group g;
    counters c;
    struct {
        const char *text;
        int err;
    } const texts[] = {{"", -EINVAL}, {"8x", -EINVAL}, {"max", -EINVAL}};
    for (const auto &x : texts)
        EXPECT_EQ(memcg_threshold_register(g.m, &c.e[0], x.text, false), x.err) << x.text;
    EXPECT_EQ(g.m->thresholds.primary, nullptr) << "a refused text registers nothing";

    // "-1" is taken as the largest value, while the word "max" was refused above.
    ASSERT_EQ(memcg_threshold_register(g.m, &c.e[0], "-1", false), 0);
    EXPECT_EQ(g.m->thresholds.primary->entries[0].threshold, PAGE_COUNTER_MAX);
    // One eventfd may hold several thresholds; removal takes them all.
    ASSERT_EQ(memcg_threshold_register(g.m, &c.e[1], "1M", false), 0);
    ASSERT_EQ(memcg_threshold_register(g.m, &c.e[1], "3M", false), 0);
    ASSERT_EQ(memcg_threshold_register(g.m, &c.e[2], "2M", false), 0);
    memcg_threshold_unregister(g.m, &c.e[1], false);
    const memcg_threshold_array *t = g.m->thresholds.primary;
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->size, 2u);
    // What remains keeps its order: 2M of e[2], then the largest value of e[0].
    EXPECT_EQ(t->entries[0].eventfd, &c.e[2]);
    EXPECT_EQ(t->entries[1].eventfd, &c.e[0]);
    // 4M also lies above the removed 1M and 3M, so a leftover entry of e[1] would signal here.
    g.use(4 * MB);
    EXPECT_EQ(c.count(1), 0u) << "a removed listener hears nothing";
    EXPECT_EQ(c.count(2), 1u);
    memcg_threshold_unregister(g.m, &c.e[1], false); // none left of it: nothing
    EXPECT_EQ(g.m->thresholds.primary->size, 2u);
    memcg_threshold_unregister(g.m, &c.e[0], false);
    memcg_threshold_unregister(g.m, &c.e[2], false);
    EXPECT_EQ(g.m->thresholds.primary, nullptr);
    EXPECT_EQ(g.m->thresholds.spare, nullptr);
}

TEST(memcg_thresholds, page_events_check_the_group_and_its_ancestors_every_128)
{
    group parent;
    group child(parent.m);
    counters c;
    ASSERT_EQ(memcg_threshold_register(parent.m, &c.e[0], "1M", false), 0);
    ASSERT_EQ(memcg_threshold_register(child.m, &c.e[1], "1M", false), 0);
    // Charged without a check, so nothing is signalled yet. The charge also counts in the parent,
    // which is why its threshold is crossed too.
    page_counter_add_pages(&child.m->memory, 2 * MB);
    // The first event after creation checks; the next 127 do not.
    memcg_page_events(child.m, nullptr, 1);
    EXPECT_EQ(c.count(0), 1u);
    EXPECT_EQ(c.count(1), 1u);
    page_counter_sub_pages(&child.m->memory, 2 * MB);
    // Usage is back at zero, but these events bring the total to 128, one short of the next check.
    // Event 129 makes it, and both groups see the downward crossing.
    memcg_page_events(child.m, nullptr, 127);
    EXPECT_EQ(c.count(1), 1u);
    memcg_page_events(child.m, nullptr, 1);
    EXPECT_EQ(c.count(0), 2u);
    EXPECT_EQ(c.count(1), 2u);
    memcg_threshold_unregister(parent.m, &c.e[0], false);
    memcg_threshold_unregister(child.m, &c.e[1], false);
}

TEST(memcg_oom_listeners, signalled_for_their_subtree_and_at_once_during_a_situation)
{
    group parent;
    group child(parent.m);
    counters c;
    ASSERT_EQ(memcg_oom_listener_register(parent.m, &c.e[0], ""), 0);
    ASSERT_EQ(memcg_oom_listener_register(child.m, &c.e[1], ""), 0);
    // The situation is in the parent, so its own listener and the child's below it both hear of
    // it.
    memcg_oom_signal_listeners(parent.m);
    EXPECT_EQ(c.count(0), 1u);
    EXPECT_EQ(c.count(1), 1u);
    memcg_oom_signal_listeners(child.m);
    EXPECT_EQ(c.count(0), 1u) << "a situation below does not reach up";
    EXPECT_EQ(c.count(1), 2u);
    // Marks a situation as going on: a listener that registers now is signalled at once, as it
    // would otherwise miss it.
    child.m->under_oom = 1;
    ASSERT_EQ(memcg_oom_listener_register(child.m, &c.e[2], ""), 0);
    EXPECT_EQ(c.count(2), 1u);
    child.m->under_oom = 0;
    // A second record of the same eventfd. No situation is going on, so its count stays at 1.
    ASSERT_EQ(memcg_oom_listener_register(child.m, &c.e[2], ""), 0);
    memcg_oom_listener_unregister(child.m, &c.e[2]);
    memcg_oom_signal_listeners(child.m);
    EXPECT_EQ(c.count(2), 1u) << "both records of the eventfd went";
    EXPECT_EQ(c.count(1), 3u);
    memcg_oom_listener_unregister(parent.m, &c.e[0]);
    memcg_oom_listener_unregister(child.m, &c.e[1]);
    EXPECT_TRUE(list_empty(&parent.m->oom_notify));
    EXPECT_TRUE(list_empty(&child.m->oom_notify));
}

} // namespace
