// Kernel objects and reference-counted records on the machine: the waits
// that need a second task (a klist remover behind a holding iterator, a
// synchronous switch of a per-CPU ref), and the /sys/kernel directory the
// boot made.
#include <morvu/ktest.h>
#include <morvu/klist.h>
#include <morvu/kobject.h>
#include <morvu/percpu_refcount.h>
#include "ktest_sysfs.h"
#include <morvu/sched.h>
#include <morvu/pid.h>
#include <morvu/rcupdate.h>
#include "ktest_rcu.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/atomic64.h>
#include <morvu/devres.h>
#include <morvu/device.h>
#include <morvu/printk.h>
#include <morvu/syscore_ops.h>
#include "ktest_scratch.h"

namespace {
struct remove_case {
    klist_node *node;
    int started, removed;
};

int remove_node(void *p)
{
    auto *c = static_cast<remove_case *>(p);
    WRITE_ONCE(c->started, 1);
    klist_remove(c->node);
    WRITE_ONCE(c->removed, 1);
    do_exit(0);
}

int puts_seen;
void count_put(klist_node *) { puts_seen++; }

bool start(int (*fn)(void *), void *arg) { return start_kernel_thread_fn(fn, arg, 0) > 0; }

// Lets the other tasks run until cond holds or the passes run out. Each
// pass idles until some task is runnable, so cond must come true through
// the other tasks.
template <typename F> bool run_others_until(F cond, int passes = 1000)
{
    while (!cond() && passes--)
        idle_loop_run();
    return cond();
}

struct switch_case {
    percpu_ref ref;
    int confirmed, done;
};

void release_nothing(percpu_ref *) {}

int switch_sync(void *p)
{
    auto *c = static_cast<switch_case *>(p);
    percpu_ref_switch_to_atomic_sync(&c->ref);
    // The switch was confirmed before the call returned.
    c->confirmed = !READ_ONCE(c->ref.state->confirm_switch);
    WRITE_ONCE(c->done, 1);
    do_exit(0);
}
} // namespace

KTEST(kobject, klist_remove_sleeps_until_the_holding_iterator_moves_on)
{
    static klist list;
    static klist_node a, b, c;
    static remove_case rc;
    klist_init(&list, nullptr, count_put);
    puts_seen = 0;
    klist_add_tail(&a, &list);
    klist_add_tail(&b, &list);
    klist_add_tail(&c, &list);
    klist_iter it;
    klist_iter_init_node(&list, &it, &b);
    rc = {&b, 0, 0};
    KT_EXPECT(start(remove_node, &rc));
    // Back here only once the remover gave way: it sleeps in klist_remove.
    KT_EXPECT(run_others_until([] { return READ_ONCE(rc.started) != 0; }));
    KT_EXPECT_EQ(READ_ONCE(rc.removed), 0);
    KT_EXPECT(klist_node_attached(&b));
    KT_EXPECT(klist_next(&it) == &c);
    KT_EXPECT(!klist_node_attached(&b));
    KT_EXPECT_EQ(puts_seen, 1);
    KT_EXPECT(run_others_until([] { return READ_ONCE(rc.removed) != 0; }));
    klist_iter_exit(&it);
    klist_del(&a);
    klist_del(&c);
    ktest::rcu_flush();
}

KTEST(kobject, switch_to_atomic_sync_waits_for_the_grace_period)
{
    static switch_case sc;
    sc = {};
    KT_EXPECT_EQ(percpu_ref_init(&sc.ref, release_nothing, 0, GFP_KERNEL), 0);
    percpu_ref_get(&sc.ref);
    KT_EXPECT(start(switch_sync, &sc));
    KT_EXPECT(run_others_until([] { return READ_ONCE(sc.done) != 0; }));
    KT_EXPECT(sc.confirmed);
    KT_EXPECT(!__percpu_ref_counter(&sc.ref));
    KT_EXPECT_EQ(atomic_read(&sc.ref.state->count), 2);
    percpu_ref_exit(&sc.ref);
    ktest::rcu_flush();
}

KTEST(kobject, boot_made_kernel_and_mm_directories)
{
    KT_EXPECT(kernel_kobj != nullptr);
    if (!kernel_kobj)
        return;
    char *path = kobject_get_path(kernel_kobj, GFP_KERNEL);
    KT_EXPECT_STREQ(path, "/kernel");
    kfree(path);
    KT_EXPECT(sysfs_test_lookup("kernel/mm") != nullptr);
}

unsigned long ppc_read_tbl();

namespace {
constexpr unsigned int BENCH_RUNS = 256;

// Guest instructions per run under -icount shift=0: the 400 MHz time base
// gains 2 ticks per 5 instructions. Rounded to the nearest.
unsigned long insns(unsigned long ticks) { return (ticks * 5 + BENCH_RUNS) / (2 * BENCH_RUNS); }

// Four runs per pass keep the loop's own share under one instruction a
// run; the figures below are net of the empty loop's.
template <typename F> unsigned long bench_ticks(F body)
{
    unsigned long t0 = ppc_read_tbl();
#pragma GCC unroll 1
    for (unsigned int i = 0; i < BENCH_RUNS / 4; i++) {
        body();
        body();
        body();
        body();
    }
    return ppc_read_tbl() - t0;
}

unsigned long bench_loop_ticks;

template <typename F> unsigned long bench(F body)
{
    unsigned long ticks = bench_ticks(body);
    return insns(ticks > bench_loop_ticks ? ticks - bench_loop_ticks : 0);
}

void bench_release(percpu_ref *) {}
void bench_kobj_release(kobject *) {}
constexpr kobject_type_ops bench_type = {
    .release = bench_kobj_release,
    .sysfs_ops = nullptr,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};
} // namespace

KTEST(kobject, bench_counts_lists_and_managed_memory)
{
    static refcount_t r = REFCOUNT_INIT(1);
    bench_loop_ticks = bench_ticks([] { asm volatile("" ::: "memory", "ctr"); });
    unsigned long empty = insns(bench_loop_ticks);
    unsigned long inc = bench([] { refcount_inc(&r); });
    unsigned long dec = bench([] { (void)refcount_dec_and_test(&r); });
    KT_EXPECT_EQ(refcount_read(&r), 1u);
    static atomic64_t a = ATOMIC64_INIT(0xffffffff);
    unsigned long add64 = bench([] { (void)atomic64_add_return(1, &a); });
    KT_EXPECT_EQ((u64)atomic64_read(&a), 0xffffffffull + BENCH_RUNS);

    static percpu_ref pref;
    KT_EXPECT_EQ(percpu_ref_init(&pref, bench_release, 0, GFP_KERNEL), 0);
    unsigned long pcpu = bench([] {
        percpu_ref_get(&pref);
        percpu_ref_put(&pref);
    });
    percpu_ref_exit(&pref);

    static kobject kobj;
    kobj = {};
    kobject_init(&kobj, &bench_type);
    unsigned long kget = bench([] { kobject_put(kobject_get(&kobj)); });
    KT_EXPECT_EQ(refcount_read(&kobj.kref), 1u);
    kobject_put(&kobj);

    static klist list;
    KT_SCRATCH(klist_node, nodes, [BENCH_RUNS + 1]);
    klist_init(&list, nullptr, nullptr);
    for (klist_node &n : nodes)
        klist_add_tail(&n, &list);
    static klist_iter it;
    klist_iter_init(&list, &it);
    (void)klist_next(&it);
    unsigned long step = bench([] { (void)klist_next(&it); });
    klist_iter_exit(&it);
    for (klist_node &n : nodes)
        klist_del(&n);

    static device dev;
    device_initialize(&dev);
    (void)dev_set_name(&dev, "%s", "bench");
    unsigned long devm = bench([] {
        devm_kfree(&dev, devm_kmalloc(&dev, 64, GFP_KERNEL));
    });
    KT_EXPECT(list_empty(&dev.devres_head));

    printk("bench: kobject loop overhead %lu instructions (taken off the figures below)\n", empty);
    printk("bench: refcount_inc %lu, refcount_dec_and_test %lu instructions\n", inc, dec);
    printk("bench: atomic64_add_return %lu instructions\n", add64);
    printk("bench: percpu_ref_get+put %lu instructions\n", pcpu);
    printk("bench: kobject_get+put %lu instructions\n", kget);
    printk("bench: klist_next step %lu instructions\n", step);
    printk("bench: devm_kmalloc(64)+devm_kfree %lu instructions\n", devm);
}

namespace {
void syscore_case_shutdown() { printk("ktest: syscore shutdown ran\n"); }
syscore_ops syscore_case = {{}, nullptr, nullptr, syscore_case_shutdown};
} // namespace

// Stays registered: the image's final restart runs it (an emulator test
// checks the lines).
KTEST(kobject, syscore_callback_for_the_final_restart)
{
    register_syscore_ops(&syscore_case);
    KT_EXPECT(!list_empty(&syscore_case.node));
}
