// Kernel memory and socket pages charged to memory groups on the running
// machine: the object byte stock, a slab object's group, statistic and
// hand-over to the parent on removal, accounted pages through split and
// free, the version-1 kernel-memory limit, and socket charges.
#include <morvu/ktest.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/gfp.h>
#include <morvu/hardirq.h>
#include <morvu/irqflags.h>
#include <morvu/list_lru.h>
#include <morvu/memcontrol.h>
#include <morvu/page_alloc.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace {

mem_cgroup *new_group(ktest_ctx *kt, mem_cgroup *parent)
{
    mem_cgroup *g = memcg_css_alloc(parent);
    KT_EXPECT(!IS_ERR(g));
    if (IS_ERR(g))
        return nullptr;
    KT_EXPECT_EQ(memcg_css_online(g), 0);
    return g;
}

void drop_group(mem_cgroup *g)
{
    memcg_stock_drain();
    memcg_css_offline(g);
    memcg_css_free(g);
}

// The group charged for what the test allocates (the test runs in a
// thread that is otherwise never charged).
struct charge_to {
    explicit charge_to(mem_cgroup *g) : saved(get_current()->active_memcg) { get_current()->active_memcg = g; }
    ~charge_to() { get_current()->active_memcg = saved; }
    charge_to(const charge_to &) = delete;
    charge_to &operator=(const charge_to &) = delete;
    void *saved;
};

long slab_bytes(mem_cgroup *g)
{
    memcg_stat_fold(g);
    return memcg_page_state(g, NR_SLAB_UNRECLAIMABLE_B);
}

bool stat_has_line(mem_cgroup *g, const char *line)
{
    char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!buf)
        return false;
    memcg_stat_fold(g);
    (void)memcg_stat_format(g, buf, PAGE_SIZE);
    const bool found = strstr(buf, line) != nullptr;
    kfree(buf);
    return found;
}

} // namespace

KTEST(memcg_kmem, small_object_charges_take_a_page_once_and_park_the_rest)
{
    memcg_stock_drain();
    mem_cgroup *g = new_group(kt, &root_memcg);
    if (!g)
        return;
    mem_cgroup *c = new_group(kt, g);
    if (!c) {
        drop_group(g);
        return;
    }
    KT_EXPECT(memcg_kmem_enabled());
    KT_EXPECT(g->kmemcg_id >= 0 && c->kmemcg_id >= 0 && g->kmemcg_id != c->kmemcg_id);
    KT_EXPECT(memcg_nr_cache_ids > c->kmemcg_id);
    objcg *o = g->objcg;

    // One page charged (a batch into the page stock), 3,996 bytes kept.
    KT_EXPECT_EQ(objcg_charge_bytes(o, GFP_KERNEL, 100), 0);
    KT_EXPECT(memcg_stock.cached_objcg == o);
    KT_EXPECT_EQ(memcg_stock.nr_bytes, 3996u);
    const unsigned long usage = memcg_memory_usage(g);
    KT_EXPECT(usage >= 1);
    KT_EXPECT_EQ(objcg_charge_bytes(o, GFP_KERNEL, 100), 0);
    KT_EXPECT_EQ(memcg_stock.nr_bytes, 3896u);
    KT_EXPECT_EQ(memcg_memory_usage(g), usage);

    // Another object cgroup's bytes drain the stock: no whole page here,
    // so the remainder parks in the old object cgroup.
    objcg_uncharge_bytes(c->objcg, 100);
    KT_EXPECT(memcg_stock.cached_objcg == c->objcg);
    KT_EXPECT_EQ(memcg_stock.nr_bytes, 100u);
    KT_EXPECT_EQ(atomic_read(&o->nr_charged_bytes), 3896);

    // Taking o back: its parked bytes return to the stock and, with the
    // 200 charged bytes back, make a whole page that goes to g.
    objcg_uncharge_bytes(o, 200);
    KT_EXPECT(memcg_stock.cached_objcg == o);
    KT_EXPECT_EQ(memcg_stock.nr_bytes, 4096u);
    KT_EXPECT_EQ(atomic_read(&o->nr_charged_bytes), 0);
    KT_EXPECT_EQ(atomic_read(&c->objcg->nr_charged_bytes), 100);
    memcg_stock_drain();
    KT_EXPECT(memcg_stock.cached_objcg == nullptr);
    KT_EXPECT_EQ(memcg_memory_usage(g), 0ul);

    // The 100 bytes c never charged stay parked; give them back as c's
    // charge would have been.
    atomic_set(&c->objcg->nr_charged_bytes, 0);
    drop_group(c);
    drop_group(g);
}

KTEST(memcg_kmem, a_slab_object_shows_in_its_group_and_passes_to_the_parent_on_removal)
{
    memcg_stock_drain();
    kmem_cache *cache = kmem_cache_create("memcg_kmem_test", 100, 0, KMC_ACCOUNT, nullptr);
    KT_EXPECT(cache != nullptr);
    if (!cache)
        return;
    mem_cgroup *p = new_group(kt, &root_memcg);
    mem_cgroup *c = p ? new_group(kt, p) : nullptr;
    if (!c) {
        if (p)
            drop_group(p);
        kmem_cache_destroy(cache);
        return;
    }
    const long p_before = slab_bytes(p);
    void *obj, *plain, *free_obj;
    objcg *o = c->objcg;
    {
        charge_to target(c);
        obj = kmem_cache_alloc(cache, GFP_KERNEL);
        // An object freed while its group lives returns its charge at once.
        free_obj = kmem_cache_alloc(cache, GFP_KERNEL);
        // kmalloc with the accounting flag is charged the same way.
        plain = kmalloc(64, GFP_KERNEL_ACCOUNT);
    }
    KT_EXPECT(obj && plain && free_obj);
    if (!obj || !plain || !free_obj) {
        kmem_cache_free(cache, obj);
        kmem_cache_free(cache, free_obj);
        kfree(plain);
        drop_group(c);
        drop_group(p);
        kmem_cache_destroy(cache);
        return;
    }
    KT_EXPECT(memcg_from_object(obj) == c);
    KT_EXPECT(memcg_from_object(plain) == c);
    const long one = (long)slab_objcg_charge_size(kmem_cache_size(cache));
    KT_EXPECT_EQ(slab_bytes(c), 2 * one + (long)slab_objcg_charge_size(64));
    kmem_cache_free(cache, free_obj);
    KT_EXPECT_EQ(slab_bytes(c), one + (long)slab_objcg_charge_size(64));
    KT_EXPECT_EQ(slab_bytes(p) - p_before, one + (long)slab_objcg_charge_size(64));
    char line[48];
    snprintf(line, sizeof(line), "\nslab_unreclaimable %ld\n", slab_bytes(c));
    KT_EXPECT(stat_has_line(c, line));
    kfree(plain);
    KT_EXPECT_EQ(slab_bytes(c), one);

    // An object statistic moves the node's byte counter by the same bytes
    // whether or not the object has a group; the group's by those bytes too.
    void *unaccounted = kmalloc(64, GFP_KERNEL);
    KT_EXPECT(unaccounted && !memcg_from_object(unaccounted));
    if (unaccounted) {
        memcg_stat_fold(c);
        const long group0 = memcg_page_state(c, NR_SLAB_RECLAIMABLE_B);
        long node_moved, group_moved;
        {
            irq_save_guard irq; // nothing else allocates between the reads
            const long node0 = global_node_page_state(NR_SLAB_RECLAIMABLE_B);
            lruvec_stat_add_for_object(obj, NR_SLAB_RECLAIMABLE_B, 3 * 4096 + 12);
            lruvec_stat_add_for_object(unaccounted, NR_SLAB_RECLAIMABLE_B, 3 * 4096 + 12);
            node_moved = global_node_page_state(NR_SLAB_RECLAIMABLE_B) - node0;
            memcg_stat_fold(c);
            group_moved = memcg_page_state(c, NR_SLAB_RECLAIMABLE_B) - group0;
            lruvec_stat_add_for_object(obj, NR_SLAB_RECLAIMABLE_B, -(3 * 4096 + 12));
            lruvec_stat_add_for_object(unaccounted, NR_SLAB_RECLAIMABLE_B, -(3 * 4096 + 12));
        }
        KT_EXPECT_EQ(node_moved, 2l * (3 * 4096 + 12));
        KT_EXPECT_EQ(group_moved, 3l * 4096 + 12);
        memcg_stat_fold(c);
        KT_EXPECT_EQ(memcg_page_state(c, NR_SLAB_RECLAIMABLE_B), group0);
        kfree(unaccounted);
    }

    // Removal: the object now names the parent, through the same object
    // cgroup, which the parent adopted; the child's id is the parent's.
    const int child_id = c->kmemcg_id;
    memcg_css_offline(c);
    KT_EXPECT(c->objcg == nullptr);
    KT_EXPECT(memcg_from_object(obj) == p);
    KT_EXPECT(slab_page_objcg_vector(virt_to_head_page(obj))[slab_object_index(virt_to_head_page(obj), obj)] == o);
    KT_EXPECT(READ_ONCE(o->memcg) == p);
    KT_EXPECT(!list_empty(&p->objcg_list) && p->objcg_list.next == &o->list);
    KT_EXPECT_EQ(c->kmemcg_id, p->kmemcg_id);
    KT_EXPECT(child_id != p->kmemcg_id);

    // Freeing it uncharges the parent; with the stocks drained the parent
    // holds nothing and the object cgroup is released.
    kmem_cache_free(cache, obj);
    memcg_stock_drain();
    rcu_barrier();
    KT_EXPECT_EQ(memcg_memory_usage(p), 0ul);
    KT_EXPECT(list_empty(&p->objcg_list));
    KT_EXPECT_EQ(slab_bytes(p), p_before);
    memcg_css_free(c);
    drop_group(p);
    kmem_cache_destroy(cache);
}

// With kernel-memory accounting on, an allocation is charged only when it
// asks (the flag or an accounting cache); the frees of the others leave the
// charges next to them, and the free of an accounted object from a plain
// cache's CPU slab returns its charge.
KTEST(memcg_kmem, only_accounted_objects_charge)
{
    memcg_stock_drain();
    kmem_cache *cache = kmem_cache_create("memcg_kmem_plain", 100, 0, 0, nullptr);
    KT_EXPECT(cache != nullptr);
    if (!cache)
        return;
    mem_cgroup *g = new_group(kt, &root_memcg);
    if (!g) {
        kmem_cache_destroy(cache);
        return;
    }
    KT_EXPECT(memcg_kmem_enabled());
    void *plain, *acct, *kplain;
    {
        charge_to target(g);
        plain = kmem_cache_alloc(cache, GFP_KERNEL);
        acct = kmem_cache_alloc(cache, GFP_KERNEL_ACCOUNT);
        kplain = kmalloc(64, GFP_KERNEL);
    }
    KT_EXPECT(plain && acct && kplain);
    if (!plain || !acct || !kplain) {
        if (plain)
            kmem_cache_free(cache, plain);
        if (acct)
            kmem_cache_free(cache, acct);
        kfree(kplain);
        drop_group(g);
        kmem_cache_destroy(cache);
        return;
    }
    KT_EXPECT(!memcg_from_object(plain) && !memcg_from_object(kplain));
    KT_EXPECT(memcg_from_object(acct) == g);
    const long one = (long)slab_objcg_charge_size(kmem_cache_size(cache));
    KT_EXPECT_EQ(slab_bytes(g), one);
    kmem_cache_free(cache, plain);
    kfree(kplain);
    KT_EXPECT_EQ(slab_bytes(g), one);
    kmem_cache_free(cache, acct);
    KT_EXPECT_EQ(slab_bytes(g), 0l);
    drop_group(g);
    kmem_cache_destroy(cache);
}

// A charged object's free returns its charge whether its slab is the
// CPU's when the charge is made or becomes the CPU's again later.
// Through kmem_cache_free and through kfree, whose CPU-slab paths differ.
KTEST(memcg_kmem, charged_objects_of_the_cpu_slab_uncharge_on_free)
{
    for (int via_kfree = 0; via_kfree < 2; via_kfree++) {
        memcg_stock_drain();
        kmem_cache *cache = kmem_cache_create("memcg_kmem_cpu", 100, 0, KMC_ACCOUNT, nullptr);
        KT_EXPECT(cache != nullptr);
        if (!cache)
            return;
        const auto release = [&](void *o) {
            if (via_kfree)
                kfree(o);
            else
                kmem_cache_free(cache, o);
        };
        mem_cgroup *g = new_group(kt, &root_memcg);
        if (!g) {
            kmem_cache_destroy(cache);
            return;
        }
        const long one = (long)slab_objcg_charge_size(kmem_cache_size(cache));
        constexpr unsigned MAX = 256;
        void *objs[MAX] = {};
        unsigned n = 0, second = 0;
        {
            charge_to target(g);
            // Fill the first slab and start a second.
            objs[n++] = kmem_cache_alloc(cache, GFP_KERNEL);
            page *first = objs[0] ? virt_to_head_page(objs[0]) : nullptr;
            while (first && n < MAX) {
                void *o = kmem_cache_alloc(cache, GFP_KERNEL);
                objs[n++] = o;
                if (!o || virt_to_head_page(o) != first)
                    break;
            }
            second = n - 1;
        }
        const bool filled = objs[0] && objs[second] && virt_to_head_page(objs[second]) != virt_to_head_page(objs[0]);
        KT_EXPECT(filled);
        if (filled) {
            KT_EXPECT_EQ(slab_bytes(g), (long)n * one);
            // The object that began the CPU slab: charged after it became the
            // CPU's.
            release(objs[second]);
            KT_EXPECT_EQ(slab_bytes(g), (long)(n - 1) * one);
            objs[second] = nullptr;
            // The first slab, one object freed, is partial; once the second
            // is used up it is the CPU's again.
            release(objs[1]);
            objs[1] = nullptr;
            KT_EXPECT_EQ(slab_bytes(g), (long)(n - 2) * one);
            page *first = virt_to_head_page(objs[0]);
            void *extra[MAX] = {};
            unsigned m = 0;
            while (m < MAX) {
                void *o = kmem_cache_alloc(cache, GFP_KERNEL);
                extra[m++] = o;
                if (!o || virt_to_head_page(o) == first)
                    break;
            }
            const bool back = m && extra[m - 1] && virt_to_head_page(extra[m - 1]) == first;
            KT_EXPECT(back);
            // Those were taken uncharged: the first slab's older objects are
            // the charged ones.
            if (back) {
                const long before = slab_bytes(g);
                release(objs[2]);
                objs[2] = nullptr;
                KT_EXPECT_EQ(slab_bytes(g), before - one);
            }
            for (unsigned i = 0; i < m; i++)
                if (extra[i])
                    release(extra[i]);
        }
        for (unsigned i = 0; i < n; i++)
            if (objs[i])
                release(objs[i]);
        KT_EXPECT_EQ(slab_bytes(g), 0l);
        drop_group(g);
        kmem_cache_destroy(cache);
    }
}

KTEST(memcg_kmem, accounted_pages_carry_their_group_through_split_and_free)
{
    memcg_stock_drain();
    mem_cgroup *g = new_group(kt, &root_memcg);
    if (!g)
        return;
    // Without a target this thread is not charged.
    page *none = alloc_pages(GFP_KERNEL | __GFP_ACCOUNT, 0);
    KT_EXPECT(none && !page_memcg(none) && !PageKmemcg(none));
    if (none)
        __free_page(none);
    page *pg;
    {
        charge_to target(g);
        pg = alloc_pages(GFP_KERNEL | __GFP_ACCOUNT, 1);
    }
    KT_EXPECT(pg != nullptr);
    if (pg) {
        KT_EXPECT(page_memcg(pg) == g && PageKmemcg(pg));
        KT_EXPECT(memcg_memory_usage(g) >= 2);
        split_page(pg, 1);
        KT_EXPECT(page_memcg(pg + 1) == g && PageKmemcg(pg + 1));
        __free_page(pg);
        __free_page(pg + 1);
    }
    memcg_stock_drain();
    KT_EXPECT_EQ(memcg_memory_usage(g), 0ul);
    drop_group(g);
}

KTEST(memcg_kmem, version_one_kmem_limit_refuses_charges_past_it)
{
    memcg_stock_drain();
    mem_cgroup *g = new_group(kt, &root_memcg);
    if (!g)
        return;
    const bool saved = memory_cgrp_subsys_on_dfl_key;
    memory_cgrp_subsys_on_dfl_key = false;
    const unsigned long kmem_limit = (unsigned long)MEMCG_V1_KMEM << 16 | MEMCG_V1_LIMIT;
    char two_pages[] = "8192";
    KT_EXPECT_EQ(memcg_v1_limit_write(g, kmem_limit, two_pages), 0);
    KT_EXPECT_EQ(memcg_kmem_charge(g, GFP_KERNEL, 2), 0);
    KT_EXPECT_EQ(page_counter_read(&g->kmem), 2ul);
    // Past the limit: refused, and the memory charge is undone, so only
    // the two accepted pages stay once the stock is drained.
    KT_EXPECT_EQ(memcg_kmem_charge(g, GFP_KERNEL, 1), -ENOMEM);
    KT_EXPECT_EQ(page_counter_read(&g->kmem), 2ul);
    memcg_stock_drain();
    KT_EXPECT_EQ(memcg_memory_usage(g), 2ul);
    // A limit below the usage is busy and the old one stays.
    char one_page[] = "4096";
    KT_EXPECT_EQ(memcg_v1_limit_write(g, kmem_limit, one_page), -EBUSY);
    KT_EXPECT_EQ(g->kmem.max, 2ul);
    // Must-not-fail charges go over it.
    KT_EXPECT_EQ(memcg_kmem_charge(g, GFP_KERNEL | __GFP_NOFAIL, 1), 0);
    KT_EXPECT_EQ(page_counter_read(&g->kmem), 3ul);
    memcg_kmem_uncharge(g, 3);
    KT_EXPECT_EQ(page_counter_read(&g->kmem), 0ul);
    memcg_stock_drain();
    KT_EXPECT_EQ(memcg_memory_usage(g), 0ul);
    memory_cgrp_subsys_on_dfl_key = saved;
    drop_group(g);
}

KTEST(memcg_kmem, socket_pages_count_in_sock_and_are_charged_even_over_max)
{
    memcg_stock_drain();
    mem_cgroup *g = new_group(kt, &root_memcg);
    if (!g)
        return;
    KT_EXPECT(memcg_sockets_enabled_key > 0);
    KT_EXPECT_EQ(page_counter_set_limit(&g->memory, 4), 0);
    KT_EXPECT(memcg_socket_mem_charge(g, 2));
    memcg_stat_fold(g);
    KT_EXPECT_EQ(memcg_page_state(g, MEMCG_SOCK), 2l);
    KT_EXPECT(stat_has_line(g, "\nsock 8192\n"));
    // Over max the pages are still charged, and the caller is told (from
    // softirq context, as the packet path charges: no reclaim is tried).
    local_bh_disable();
    const bool charged = memcg_socket_mem_charge(g, 8);
    local_bh_enable();
    KT_EXPECT(!charged);
    KT_EXPECT(memcg_memory_usage(g) >= 10);
    memcg_socket_mem_uncharge(g, 10);
    memcg_stat_fold(g);
    KT_EXPECT_EQ(memcg_page_state(g, MEMCG_SOCK), 0l);
    memcg_stock_drain();
    KT_EXPECT_EQ(memcg_memory_usage(g), 0ul);
    KT_EXPECT(!memcg_under_socket_pressure(g));

    // Version 1: the TCP counter, with its pressure flag.
    const bool saved = memory_cgrp_subsys_on_dfl_key;
    memory_cgrp_subsys_on_dfl_key = false;
    const int key = memcg_sockets_enabled_key;
    char two_pages[] = "8192";
    KT_EXPECT_EQ(memcg_v1_limit_write(g, (unsigned long)MEMCG_V1_TCP << 16 | MEMCG_V1_LIMIT, two_pages), 0);
    KT_EXPECT(g->tcpmem_active);
    KT_EXPECT_EQ(memcg_sockets_enabled_key, key + 1);
    KT_EXPECT(!memcg_socket_mem_charge(g, 3));
    KT_EXPECT_EQ(page_counter_read(&g->tcpmem), 3ul);
    KT_EXPECT(memcg_under_socket_pressure(g));
    memcg_socket_mem_uncharge(g, 3);
    KT_EXPECT(memcg_socket_mem_charge(g, 1));
    KT_EXPECT(!memcg_under_socket_pressure(g));
    memcg_socket_mem_uncharge(g, 1);
    KT_EXPECT_EQ(memcg_memory_usage(g), 0ul);
    memory_cgrp_subsys_on_dfl_key = saved;
    // The group's own share of the switch goes with it (both counted).
    drop_group(g);
    KT_EXPECT_EQ(memcg_sockets_enabled_key, key - 1);
}
