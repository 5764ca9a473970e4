// Speeds of the id maps and of irq_work on the running kernel: make_kuid
// over a map of one extent and of the full 340 (a search of the sorted
// array), and the queueing of an idle irq_work item.
#include <morvu/ktest.h>
#include <morvu/irq_work.h>
#include <morvu/irqflags.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/user_namespace.h>
#include "ktest_assert.h"
#include "ktest_threads.h"
#include "ktest_scratch.h"

namespace {

unsigned kt_irq_work_runs;
void kt_irq_work_fn(irq_work *) { kt_irq_work_runs++; }

} // namespace

KTEST(userns_bench, make_kuid_over_one_and_340_extents_and_irq_work_queue)
{
    auto *ns = static_cast<user_namespace *>(kzalloc(sizeof(user_namespace), GFP_KERNEL));
    KT_SCRATCH(char, text, [USERNS_MAX_EXTENTS * 24]);
    KT_ASSERT(ns);
    strcpy(text, "0 100000 1000\n");
    KT_ASSERT(idmap_parse(text, &ns->uid_map) == 0);
    u32 sink = 0;
    const unsigned long one = ktest::smallest_per_op(5, 200, [&] { sink += make_kuid(ns, 500); });
    KT_EXPECT_EQ(make_kuid(ns, 500), 100500u);
    idmap_free_arrays(&ns->uid_map);
    memset(&ns->uid_map, 0, sizeof(ns->uid_map));

    // 340 extents of ten ids each, in order (the parser keeps the order
    // written; the map file's writer sorts); the search is for an id of
    // the last one.
    size_t at = 0;
    for (u32 e = 0; e < USERNS_MAX_EXTENTS; e++) {
        at += (size_t)snprintf(text + at, sizeof(text) - at, "%u %u 10\n", e * 10, 200000 + e * 10);
    }
    KT_ASSERT(idmap_parse(text, &ns->uid_map) == 0);
    KT_EXPECT_EQ(ns->uid_map.nr_extents, USERNS_MAX_EXTENTS);
    const unsigned long many = ktest::smallest_per_op(5, 200, [&] { sink += make_kuid(ns, 3395); });
    KT_EXPECT_EQ(make_kuid(ns, 3395), 203395u);
    KT_EXPECT_EQ(make_kuid(ns, 3400), INVALID_ID);
    idmap_free_arrays(&ns->uid_map);
    kfree(ns);

    // Queueing alone, with interrupts masked so the raised run waits; it
    // is run by hand before the next round.
    irq_work w = IRQ_WORK_INIT(kt_irq_work_fn);
    unsigned long best = ~0ul;
    kt_irq_work_runs = 0;
    for (int b = 0; b < 5; b++) {
        unsigned long ticks = 0;
        for (int i = 0; i < 50; i++) {
            irq_save_guard g;
            const unsigned long t0 = ktest::tb();
            const bool queued = irq_work_queue(&w);
            ticks += ktest::tb() - t0;
            KT_EXPECT(queued);
            irq_work_run();
        }
        if (ticks < best)
            best = ticks;
    }
    KT_EXPECT_EQ(kt_irq_work_runs, 250u);
    printk("bench: userns make_kuid with 1 extent %lu, with 340 extents %lu; irq_work_queue of an idle item %lu "
           "instructions (%u)\n",
           one, many, ktest::per_op(best, 50), sink & 1);
}
