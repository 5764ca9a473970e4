// Memory-controller limits on the running machine: charges over high
// reclaimed on the way out or from the work item, a group that must not
// kill parking the fault until a related group wakes it, the version-1
// limit rules, and what the killer takes from a group.
#include <morvu/ktest.h>
#include <morvu/delay.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/gfp.h>
#include <morvu/hardirq.h>
#include <morvu/kthread.h>
#include <morvu/memcontrol.h>
#include <morvu/sched.h>
#include <morvu/swapfile.h>
#include <morvu/workqueue.h>

namespace {

mem_cgroup *new_group(ktest_ctx *kt, mem_cgroup *parent, unsigned long max)
{
    mem_cgroup *g = memcg_css_alloc(parent);
    KT_EXPECT(!IS_ERR(g));
    if (IS_ERR(g))
        return nullptr;
    KT_EXPECT_EQ(memcg_css_online(g), 0);
    KT_EXPECT_EQ(page_counter_set_limit(&g->memory, max), 0);
    return g;
}

void drop_group(mem_cgroup *g)
{
    memcg_stock_drain();
    memcg_css_offline(g);
    memcg_css_free(g);
}

} // namespace

KTEST(memcg_limits, a_charge_over_high_is_reclaimed_on_the_way_out_and_never_waits)
{
    memcg_stock_drain();
    task_struct *cur = get_current();
    const unsigned int saved = cur->memcg_nr_pages_over_high;
    cur->memcg_nr_pages_over_high = 0;
    mem_cgroup *g = new_group(kt, &root_memcg, PAGE_COUNTER_MAX);
    if (!g)
        return;
    mem_cgroup *c = new_group(kt, g, PAGE_COUNTER_MAX);
    if (!c) {
        drop_group(g);
        return;
    }
    g->memory.high = 0;

    // The child's charge lands over the parent's high: the whole batch is
    // noted; a charge out of the stock notes nothing.
    KT_EXPECT_EQ(memcg_try_charge_pages(c, GFP_KERNEL, 1), 0);
    KT_EXPECT_EQ(cur->memcg_nr_pages_over_high, memcg_charge_batch);
    KT_EXPECT(task_flag_test(cur, TIF_NOTIFY_RESUME_MASK));
    KT_EXPECT_EQ(memcg_try_charge_pages(c, GFP_KERNEL, 1), 0);
    KT_EXPECT_EQ(cur->memcg_nr_pages_over_high, memcg_charge_batch);

    // The way out reclaims in the group over high (nothing is reclaimable
    // here) and raises its event, once, without sleeping.
    memcg_attach_task(cur, c);
    memcg_throttle_over_high();
    KT_EXPECT_EQ(cur->memcg_nr_pages_over_high, 0u);
    KT_EXPECT_EQ(memcg_event_count(g, MEMCG_HIGH), 1);
    KT_EXPECT_EQ(memcg_event_count(c, MEMCG_HIGH), 0);
    memcg_throttle_over_high();
    KT_EXPECT_EQ(memcg_event_count(g, MEMCG_HIGH), 1);

    // Swap over swap.high only raises its event, counted up the tree.
    g->memory.high = PAGE_COUNTER_MAX;
    page_counter_add_pages(&c->swap, 1);
    c->swap.high = 0;
    cur->memcg_nr_pages_over_high = 1;
    memcg_throttle_over_high();
    KT_EXPECT_EQ(memcg_event_count(c, MEMCG_SWAP_HIGH), 1);
    KT_EXPECT_EQ(memcg_event_count(g, MEMCG_SWAP_HIGH), 1);
    KT_EXPECT_EQ(atomic_read(&g->memory_events_local[MEMCG_SWAP_HIGH]), 0);
    KT_EXPECT_EQ(memcg_event_count(g, MEMCG_HIGH), 1);
    page_counter_sub_pages(&c->swap, 1);
    c->swap.high = PAGE_COUNTER_MAX;
    g->memory.high = 0;
    memcg_attach_task(cur, nullptr);

    // In interrupt context the group's work item does the reclaim.
    memcg_stock_drain();
    local_bh_disable();
    const int err = memcg_try_charge_pages(c, GFP_KERNEL, 1);
    local_bh_enable();
    KT_EXPECT_EQ(err, 0);
    KT_EXPECT_EQ(cur->memcg_nr_pages_over_high, 0u);
    (void)flush_work(&g->high_work);
    KT_EXPECT_EQ(memcg_event_count(g, MEMCG_HIGH), 2);

    memcg_stock_drain();
    page_counter_sub_pages(&c->memory, 1 + 1 + 1);
    KT_EXPECT_EQ(memcg_memory_usage(g), 0ul);
    task_flag_clear(cur, TIF_NOTIFY_RESUME_MASK);
    cur->memcg_nr_pages_over_high = saved;
    drop_group(c);
    drop_group(g);
}

namespace {
struct waker {
    mem_cgroup *target, *unrelated;
    volatile bool still_parked; // after the unrelated group's wake-up
    volatile bool done;
};

int wake_when_parked(void *arg)
{
    waker *w = static_cast<waker *>(arg);
    for (int i = 0; i < 500 && !READ_ONCE(w->target->under_oom); i++)
        msleep(2);
    memcg_oom_wake_waiters(w->unrelated);
    msleep(20);
    w->still_parked = READ_ONCE(w->target->under_oom) == 1;
    memcg_oom_wake_waiters(w->target);
    w->done = true;
    return 0;
}
} // namespace

KTEST(memcg_limits, a_group_that_must_not_kill_parks_the_user_fault_until_woken)
{
    memcg_stock_drain();
    task_struct *cur = get_current();
    mem_cgroup *g = new_group(kt, &root_memcg, 8);
    if (!g)
        return;
    mem_cgroup *u = new_group(kt, &root_memcg, 8);
    if (!u) {
        drop_group(g);
        return;
    }
    // The unrelated group is under oom too, so its wake-up walks the queue.
    u->under_oom = 1;
    page_counter_add_pages(&g->memory, 8);
    g->oom_kill_disable = 1;

    // Outside a user fault the charge fails; inside one it is recorded.
    KT_EXPECT_EQ(memcg_try_charge_pages(g, GFP_KERNEL, 1), -ENOMEM);
    KT_EXPECT(cur->memcg_in_oom == nullptr);
    cur->in_user_fault = 1;
    KT_EXPECT_EQ(memcg_try_charge_pages(g, GFP_KERNEL, 1), -ENOMEM);
    KT_EXPECT(cur->memcg_in_oom == g);
    KT_EXPECT_EQ(memcg_event_count(g, MEMCG_OOM), 2);
    // A pending record fails further charges before reclaim or the oom step.
    const long max_events = memcg_event_count(g, MEMCG_MAX);
    KT_EXPECT_EQ(memcg_try_charge_pages(g, GFP_KERNEL, 1), -ENOMEM);
    cur->in_user_fault = 0;
    KT_EXPECT_EQ(memcg_event_count(g, MEMCG_OOM), 2);
    KT_EXPECT_EQ(memcg_event_count(g, MEMCG_MAX), max_events);

    // A fault that ended otherwise only drops the record.
    KT_EXPECT(memcg_oom_wait_or_kill(false));
    KT_EXPECT(cur->memcg_in_oom == nullptr);
    KT_EXPECT(!memcg_oom_wait_or_kill(true));

    // Parked: the unrelated group's wake-up passes it by, its own ends it.
    cur->in_user_fault = 1;
    KT_EXPECT_EQ(memcg_try_charge_pages(g, GFP_KERNEL, 1), -ENOMEM);
    cur->in_user_fault = 0;
    waker w = {g, u, false, false};
    task_struct *t = kthread_run(wake_when_parked, &w, "memcg_waker");
    KT_EXPECT(!IS_ERR(t));
    if (!IS_ERR(t)) {
        KT_EXPECT(memcg_oom_wait_or_kill(true));
        for (int i = 0; i < 500 && !w.done; i++)
            msleep(2);
        KT_EXPECT(w.done);
        KT_EXPECT(w.still_parked);
    } else {
        KT_EXPECT(memcg_oom_wait_or_kill(false));
    }
    KT_EXPECT(cur->memcg_in_oom == nullptr);
    KT_EXPECT_EQ(g->under_oom, 0);
    KT_EXPECT(!g->oom_lock);
    KT_EXPECT_EQ(memcg_memory_usage(g), 8ul);

    u->under_oom = 0;
    page_counter_sub_pages(&g->memory, 8);
    drop_group(u);
    drop_group(g);
}

KTEST(memcg_limits, version_one_limits_refuse_what_reclaim_cannot_reach)
{
    memcg_stock_drain();
    mem_cgroup *g = new_group(kt, &root_memcg, PAGE_COUNTER_MAX);
    if (!g)
        return;
    const unsigned long limit = (unsigned long)MEMCG_V1_MEMORY << 16 | MEMCG_V1_LIMIT;
    const unsigned long memsw = (unsigned long)MEMCG_V1_MEMSW << 16 | MEMCG_V1_LIMIT;
    KT_EXPECT_EQ(memcg_v1_counter_value(g, limit), (u64)PAGE_COUNTER_MAX * 4096);

    // Unreclaimable usage: a lower limit is busy and the old one stays.
    page_counter_add_pages(&g->memory, 8);
    KT_EXPECT_EQ(memcg_resize_limit(g, 4, false), -EBUSY);
    KT_EXPECT_EQ(g->memory.max, PAGE_COUNTER_MAX);
    KT_EXPECT_EQ(memcg_resize_limit(g, 8, false), 0);
    KT_EXPECT_EQ(g->memory.max, 8ul);

    // Memory stays at or below memory+swap, both ways.
    KT_EXPECT_EQ(memcg_resize_limit(g, 4, true), -EINVAL);
    KT_EXPECT_EQ(memcg_resize_limit(g, 16, true), 0);
    KT_EXPECT_EQ(memcg_resize_limit(g, 32, false), -EINVAL);
    KT_EXPECT_EQ(g->memory.max, 8ul);

    // The text forms: "-1" for none, a bad text or the root refused.
    char none[] = " -1\n";
    KT_EXPECT_EQ(memcg_v1_limit_write(g, memsw, none), 0);
    KT_EXPECT_EQ(g->swap.max, PAGE_COUNTER_MAX);
    char bad[] = "12q";
    KT_EXPECT_EQ(memcg_v1_limit_write(g, limit, bad), -EINVAL);
    KT_EXPECT_EQ(g->memory.max, 8ul);
    char one_m[] = "1M";
    KT_EXPECT_EQ(memcg_v1_limit_write(&root_memcg, limit, one_m), -EINVAL);
    KT_EXPECT_EQ(root_memcg.memory.max, PAGE_COUNTER_MAX);
    char soft[] = "8k";
    KT_EXPECT_EQ(memcg_v1_limit_write(&root_memcg, (unsigned long)MEMCG_V1_MEMORY << 16 | MEMCG_V1_SOFT_LIMIT, soft), 0);
    KT_EXPECT_EQ(root_memcg.soft_limit, 2ul);
    root_memcg.soft_limit = PAGE_COUNTER_MAX;

    // The maximum and failure counts, read as stored.
    page_counter *fail = nullptr;
    KT_EXPECT(!page_counter_try_add_pages(&g->memory, 1, &fail));
    KT_EXPECT_EQ(memcg_v1_counter_value(g, (unsigned long)MEMCG_V1_MEMORY << 16 | MEMCG_V1_FAILCNT), (u64)1);
    KT_EXPECT_EQ(memcg_v1_counter_value(g, (unsigned long)MEMCG_V1_MEMORY << 16 | MEMCG_V1_MAX_USAGE), (u64)8 * 4096);

    // use_hierarchy: the current value always goes; not above children.
    KT_EXPECT_EQ(memcg_use_hierarchy_write(g, g->use_hierarchy), 0);
    KT_EXPECT_EQ(memcg_use_hierarchy_write(g, 2), -EINVAL);
    mem_cgroup *c = new_group(kt, g, PAGE_COUNTER_MAX);
    if (c) {
        // Below a hierarchical parent the setting is fixed.
        KT_EXPECT_EQ(memcg_use_hierarchy_write(c, !c->use_hierarchy), -EINVAL);
        // So it is below the root of the unified hierarchy.
        KT_EXPECT_EQ(memcg_use_hierarchy_write(g, !g->use_hierarchy), -EINVAL);
        KT_EXPECT_EQ(g->use_hierarchy, true);
        drop_group(c);
    }
    page_counter_sub_pages(&g->memory, 8);
    drop_group(g);
}

namespace {
int count_current(task_struct *t, void *arg)
{
    if (t == get_current())
        ++*static_cast<int *>(arg);
    return 0;
}
} // namespace

KTEST(memcg_limits, the_killer_takes_the_group_limit_and_the_highest_oom_group)
{
    memcg_stock_drain();
    mem_cgroup *p = new_group(kt, &root_memcg, 100);
    if (!p)
        return;
    mem_cgroup *c = new_group(kt, p, PAGE_COUNTER_MAX);
    mem_cgroup *gc = c ? new_group(kt, c, PAGE_COUNTER_MAX) : nullptr;
    if (!gc) {
        if (c)
            drop_group(c);
        drop_group(p);
        return;
    }
    // The limit plus the swap the group may use.
    p->swap.max = 50;
    const unsigned long swap = (unsigned long)total_swap_pages;
    KT_EXPECT_EQ(memcg_oom_limit(p), 100 + (swap < 50 ? swap : 50ul));

    task_struct *cur = get_current();
    memcg_attach_task(cur, gc);
    int seen = 0;
    KT_EXPECT_EQ(memcg_for_each_task(p, count_current, &seen), 0);
    KT_EXPECT_EQ(seen, 1);

    KT_EXPECT(memcg_oom_group_of(cur, nullptr) == nullptr);
    p->oom_group = c->oom_group = true;
    mem_cgroup *m = memcg_oom_group_of(cur, nullptr);
    KT_EXPECT(m == p); // the highest up to the domain
    css_put(m);
    m = memcg_oom_group_of(cur, c);
    KT_EXPECT(m == c); // never above the domain
    css_put(m);
    p->oom_group = false;
    m = memcg_oom_group_of(cur, nullptr);
    KT_EXPECT(m == c);
    css_put(m);
    // A victim outside the domain, or in the root group.
    memcg_attach_task(cur, p);
    KT_EXPECT(memcg_oom_group_of(cur, c) == nullptr);
    memcg_attach_task(cur, nullptr);
    KT_EXPECT(memcg_oom_group_of(cur, nullptr) == nullptr);
    c->oom_group = false;

    drop_group(gc);
    drop_group(c);
    drop_group(p);
}
