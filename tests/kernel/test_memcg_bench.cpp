// The memory controller's hot path in guest instructions: charging one
// page to a group below its limit, the path of every anonymous and
// page-cache fault of a task in a group (a stock hit nearly always).
#include <morvu/err.h>
#include <morvu/gfp.h>
#include <morvu/ktest.h>
#include <morvu/memcontrol.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include "ktest_threads.h"

namespace {
constexpr unsigned rounds = 64, batches = 5;
template <typename Timed> unsigned long best_of(Timed timed) { return ktest::smallest_per_op(batches, rounds, timed); }
} // namespace

KTEST(memcg_bench, charge_page_below_the_limit)
{
    memcg_stock_drain();
    mem_cgroup *g = memcg_css_alloc(&root_memcg);
    KT_EXPECT(!IS_ERR(g));
    if (IS_ERR(g))
        return;
    KT_EXPECT_EQ(memcg_css_online(g), 0);
    page *pg = alloc_page(GFP_KERNEL);
    KT_EXPECT(pg != nullptr);
    if (!pg) {
        memcg_css_offline(g);
        memcg_css_free(g);
        return;
    }
    task_struct *cur = get_current();
    memcg_attach_task(cur, g);

    // Each round gives its page back to the stock by hand, so that every
    // charge meets the stock as a running task's faults do; the figure
    // includes that give-back (a store, a reference put, the stock count).
    auto give_back = [&] {
        pg->mem_cgroup = nullptr;
        css_put(g);
        memcg_stock.nr_pages++;
    };
    KT_EXPECT_EQ(memcg_charge_page(pg, nullptr, GFP_KERNEL), 0);
    give_back();
    const unsigned long bare = best_of([&] { asm volatile("" ::: "memory"); });
    int err = 0;
    const unsigned long charge = best_of([&] {
        err |= memcg_charge_page(pg, nullptr, GFP_KERNEL);
        give_back();
    }) - bare;
    KT_EXPECT_EQ(err, 0);
    KT_EXPECT_EQ(memcg_memory_usage(g), (unsigned long)memcg_charge_batch);
    printk("bench: memcg_charge_page in a group below its limit %lu instructions\n", charge);

    memcg_attach_task(cur, nullptr);
    memcg_stock_drain();
    KT_EXPECT_EQ(memcg_memory_usage(g), 0ul);
    __free_page(pg);
    memcg_css_offline(g);
    memcg_css_free(g);
}
