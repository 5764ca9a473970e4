// Kernel memory and socket buffers charged to memory groups: whole pages
// remember their group, slab objects and per-CPU areas are charged in bytes
// through an object cgroup that is handed to the parent when the group
// goes offline, and socket pages count against the group (version 2) or
// its TCP counter (version 1).
#include <morvu/memcontrol.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/idr.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/list_lru.h>
#include <morvu/mm.h>
#include <morvu/preempt.h>
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <net/sock.h>
#include "percpu_internal.h"

// While this is zero, memcg_socket_attach leaves new sockets without a group.
constinit int memcg_sockets_enabled_key = 0;
// The size the per-group LRU lists were last grown to. It changes only under the write lock and
// after the resize succeeded, so a reader holding memcg_cache_ids_sem sees a number the lists
// really have.
constinit int memcg_nr_cache_ids = 0;
// The group that allocations in interrupt context are charged to; while it is null they are
// charged to nobody.
constinit mem_cgroup *memcg_int_active_memcg = nullptr;

// Kernel-memory ids index the per-group lists of the object LRUs; the
// semaphore keeps their number stable for LRU set-up and teardown.
static constinit DEFINE_IDR(memcg_kmem_ids);
static constinit DECLARE_RWSEM(memcg_cache_ids_sem);
constexpr int memcg_kmem_ids_end = 65535; // ids 0..65534; also the most the LRUs are sized for

bool memcg_kmem_enabled() { return memcg_kmem_enabled_key; }
void memcg_cache_ids_lock() { down_read(&memcg_cache_ids_sem); }
void memcg_cache_ids_unlock() { up_read(&memcg_cache_ids_sem); }

// --- Pages ---

int memcg_kmem_charge(mem_cgroup *memcg, gfp_t gfp, unsigned int nr_pages)
{
    // The memory charge comes first and the version 1 kmem counter second, so a refusal by kmem
    // has a memory charge to undo below.
    int err = memcg_try_charge_pages(memcg, gfp, nr_pages);
    if (err)
        return err;
    // The root's charges are not counted, so it has nothing to give back
    // either (a reparented object cgroup may end there).
    if (memory_cgrp_subsys_on_dfl_key || mem_cgroup_is_root(memcg))
        return 0;
    page_counter *fail;
    if (page_counter_try_add_pages(&memcg->kmem, nr_pages, &fail))
        return 0;
    // An allocation that must not fail goes over the kmem limit instead, and keeps the memory
    // charge already taken.
    if (gfp & __GFP_NOFAIL) {
        page_counter_add_pages(&memcg->kmem, nr_pages);
        return 0;
    }
    // Take back what the first step charged, memory and, where it is accounted, memory+swap, so
    // that a failed call leaves no charge behind.
    page_counter_sub_pages(&memcg->memory, nr_pages);
    if (memcg_memsw_accounting())
        page_counter_sub_pages(&memcg->swap, nr_pages);
    return -ENOMEM;
}

// Undoes memcg_kmem_charge. The pages go through memcg_stock_refill instead of straight off the
// memory counter; only version 1 has a kmem counter to lower.
void memcg_kmem_uncharge(mem_cgroup *memcg, unsigned int nr_pages)
{
    if (mem_cgroup_is_root(memcg))
        return;
    if (!memory_cgrp_subsys_on_dfl_key)
        page_counter_sub_pages(&memcg->kmem, nr_pages);
    memcg_stock_refill(memcg, nr_pages);
}

// The group set for the running code: the interrupt-context one there,
// the task's own otherwise.
static mem_cgroup *charge_target()
{
    if (in_interrupt())
        return memcg_int_active_memcg;
    return static_cast<mem_cgroup *>(get_current()->active_memcg);
}

// Kernel threads, tasks without an address space and interrupts charge
// nothing unless a target was set.
static bool charge_bypassed()
{
    if (in_interrupt())
        return true;
    const task_struct *cur = get_current();
    return !cur->mm || (cur->flags & PF_KTHREAD);
}

// Charges 2^order pages to the set target or else to the group of the task's address space; order
// 3 charges 8. Zero is also returned when nothing was charged, and the page then has no group,
// which is how the uncharge side tells the two cases apart.
int memcg_kmem_charge_pages(page *pg, gfp_t gfp, unsigned int order)
{
    mem_cgroup *memcg = charge_target();
    if (memcg) {
        // A target that is already offline can take no new charges: the root stands in for it, and
        // the page stays unaccounted.
        if (WARN_ON_ONCE(!css_tryget_online(memcg)))
            memcg = &root_memcg;
    } else {
        if (charge_bypassed())
            return 0;
        memcg = get_mem_cgroup_from_mm(get_current()->mm);
    }
    if (!memcg || mem_cgroup_is_root(memcg))
        return 0;
    const int err = memcg_kmem_charge(memcg, gfp, 1u << order);
    if (err) {
        css_put(memcg);
        return err;
    }
    pg->mem_cgroup = memcg; // the reference stays with the page
    __SetPageKmemcg(pg);
    return 0;
}

// A page without a group was never charged, so there is nothing to give back. The group is used
// for the uncharge before its reference is dropped, as that may be the last one.
void memcg_kmem_uncharge_pages(page *pg, unsigned int order)
{
    mem_cgroup *memcg = page_memcg(pg);
    if (memcg) {
        memcg_kmem_uncharge(memcg, 1u << order);
        pg->mem_cgroup = nullptr;
        css_put(memcg);
    }
    if (PageKmemcg(pg))
        __ClearPageKmemcg(pg);
}

// Gives each of the nr pages of a split block the head's group, so that they can be freed one by
// one.
void memcg_split_page_owner(page *head, unsigned int nr)
{
    mem_cgroup *memcg = page_memcg(head);
    if (mem_cgroup_disabled() || !memcg)
        return;
    const bool kmem = PageKmemcg(head);
    for (unsigned int i = 1; i < nr; i++) {
        head[i].mem_cgroup = memcg;
        if (kmem)
            __SetPageKmemcg(&head[i]);
    }
    // Every page drops one reference when it is uncharged. The head brought one, so nr pages need
    // nr - 1 more: splitting 8 pages takes 7.
    for (unsigned int i = 1; i < nr; i++)
        css_get(memcg);
}

// --- Object cgroups ---

objcg *objcg_of_current_task()
{
    // Returns a referenced object cgroup, or null when the allocation is not to be accounted; the
    // caller has to put it.
    if (mem_cgroup_disabled() || !memcg_kmem_enabled_key)
        return nullptr;
    mem_cgroup *memcg = charge_target();
    if (!memcg) {
        if (charge_bypassed())
            return nullptr;
        memcg = mem_cgroup_from_task(get_current());
    }
    // Objects of the root are not accounted.
    for (; memcg && !mem_cgroup_is_root(memcg); memcg = memcg->parent) {
        // A group that went offline has a null objcg, and one being released refuses the
        // reference; in both cases the nearest ancestor that has one is charged.
        objcg *o = READ_ONCE(memcg->objcg);
        if (o && objcg_tryget(o))
            return o;
    }
    return nullptr;
}

// Interrupts masked.
void objcg_stock_drain()
{
    // Empties the byte stock: whole pages go back to the group, the odd bytes are parked in the
    // object cgroup, and the stock's reference is dropped. With 4096-byte pages, 5000 bytes give
    // back 1 page and park 904.
    objcg *old = memcg_stock.cached_objcg;
    if (!old)
        return;
    if (const unsigned int bytes = memcg_stock.nr_bytes) {
        if (const unsigned int pages = bytes >> PAGE_SHIFT) {
            mem_cgroup *memcg = old->memcg;
            css_get(memcg);
            memcg_kmem_uncharge(memcg, pages);
            css_put(memcg);
        }
        atomic_add((int)(bytes & (PAGE_SIZE - 1)), &old->nr_charged_bytes);
        memcg_stock.nr_bytes = 0;
    }
    // The slot is cleared before the put, which may drop the last reference and free the object
    // cgroup.
    memcg_stock.cached_objcg = nullptr;
    objcg_put(old);
}

void objcg_uncharge_bytes(objcg *o, size_t size)
{
    irq_save_guard irq;
    // The stock serves one object cgroup at a time. A new one pushes out the old, is pinned by a
    // reference, and brings along its parked bytes; the exchange with zero keeps them from being
    // counted twice.
    if (memcg_stock.cached_objcg != o) {
        objcg_stock_drain();
        objcg_get(o);
        memcg_stock.cached_objcg = o;
        memcg_stock.nr_bytes = (unsigned int)atomic_xchg(&o->nr_charged_bytes, 0);
    }
    // Exactly one page may stay cached for the next charge; only more than that is drained.
    memcg_stock.nr_bytes += (unsigned int)size;
    if (memcg_stock.nr_bytes > PAGE_SIZE)
        objcg_stock_drain();
}

int objcg_charge_bytes(objcg *o, gfp_t gfp, size_t size)
{
    mem_cgroup *memcg;
    {
        irq_save_guard irq;
        // The fast path: bytes already paid for are used up without touching the page counters.
        if (memcg_stock.cached_objcg == o && memcg_stock.nr_bytes >= size) {
            memcg_stock.nr_bytes -= (unsigned int)size;
            return 0;
        }
        // One processor without preemption: the hand-over cannot run
        // between the read and the reference.
        memcg = READ_ONCE(o->memcg);
        css_get(memcg);
    }
    // Pages are charged whole and the unused tail goes to the stock. With 4096-byte pages, 5000
    // bytes charge 2 pages and hand back 3192. After a failed charge there is no tail to hand
    // back.
    const size_t rest = size & (PAGE_SIZE - 1);
    const unsigned int nr_pages = (unsigned int)(size >> PAGE_SHIFT) + (rest ? 1 : 0);
    const int err = memcg_kmem_charge(memcg, gfp, nr_pages);
    if (!err && rest)
        objcg_uncharge_bytes(o, PAGE_SIZE - rest);
    // This reference only kept the group alive while the charge ran with interrupts restored; the
    // bytes are tied to the object cgroup, not to the group.
    css_put(memcg);
    return err;
}

static void objcg_free_rcu(rcu_callback_node *head) { kfree(container_of(head, objcg, rcu)); }

// The last object, slot and stock reference is gone.
void objcg_release(objcg *o)
{
    // Charges are made in whole pages, so once every object has returned its bytes the remainder
    // must be a multiple of the page size; anything else means that charges and uncharges did not
    // balance.
    const unsigned int bytes = (unsigned int)atomic_xchg(&o->nr_charged_bytes, 0);
    WARN_ON_ONCE(bytes & (PAGE_SIZE - 1));
    {
        irq_save_guard irq;
        mem_cgroup *memcg = o->memcg;
        if (bytes >> PAGE_SHIFT)
            memcg_kmem_uncharge(memcg, bytes >> PAGE_SHIFT);
        // By now memcg_kmem_offline has put this on an ancestor's objcg_list and taken a reference
        // on that ancestor, which is dropped here.
        list_del(&o->list);
        css_put(memcg);
    }
    // Freed after a grace period, since readers under RCU may still be trying to take a reference.
    call_rcu(&o->rcu, objcg_free_rcu);
}

void objcg_slab_stat_add(objcg *o, bool reclaimable, long bytes)
{
    memcg_lruvec_stat_add(READ_ONCE(o->memcg), reclaimable ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B, bytes);
}

int slab_page_objcg_vector_alloc(page *pg, kmem_cache *s, gfp_t gfp)
{
    const unsigned int objects = kmem_cache_objects_per_slab(s, pg);
    // Without __GFP_ACCOUNT the vector is not itself charged, and without __GFP_NOFAIL the
    // allocation may fail and be reported.
    gfp &= ~(__GFP_DMA | __GFP_RECLAIMABLE | __GFP_ACCOUNT | __GFP_NOFAIL);
    auto *vec = static_cast<objcg **>(kcalloc(objects, sizeof(objcg *), gfp));
    if (!vec)
        return -ENOMEM;
    unsigned long none = 0;
    // Bit 0 marks the word as a vector, not a group pointer. If another vector was installed
    // first, that one stays and this one is freed, which still counts as success.
    if (!__atomic_compare_exchange_n(&pg->owner_vector, &none, reinterpret_cast<unsigned long>(vec) | 1ul, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        kfree(vec);
    return 0;
}

mem_cgroup *memcg_from_object(const void *p)
{
    if (mem_cgroup_disabled() || !memcg_kmem_enabled_key)
        return nullptr;
    // Only objects of the memory map have a page to ask.
    if (reinterpret_cast<unsigned long>(p) < PAGE_OFFSET || !pfn_valid((unsigned long)(__pa(p) >> PAGE_SHIFT)))
        return nullptr;
    page *pg = virt_to_head_page(p);
    // The tag decides how the owner is found: a slab page with a vector has an owner per object,
    // any other page at most one for the whole page. A slab page without a vector has no accounted
    // objects.
    if (pg->owner_vector & 1) {
        if (!PageSlab(pg))
            return nullptr;
        objcg *o = slab_page_objcg_vector(pg)[slab_object_index(pg, p)];
        return o ? READ_ONCE(o->memcg) : nullptr;
    }
    return PageSlab(pg) ? nullptr : page_memcg(pg);
}

void lruvec_stat_add_for_object(const void *p, node_stat_item item, long delta)
{
    // The node's slab items count bytes, as the group's do: the delta
    // goes to both unchanged.
    mod_node_page_state(&contig_page_data, item, delta);
    if (mem_cgroup *memcg = memcg_from_object(p))
        memcg_lruvec_stat_add(memcg, item, delta);
}

// --- Per-CPU areas ---

bool percpu_memcg_active() { return !mem_cgroup_disabled() && memcg_kmem_enabled_key; }
objcg *percpu_memcg_current() { return objcg_of_current_task(); }
int percpu_memcg_charge(objcg *o, gfp_t gfp, size_t bytes) { return objcg_charge_bytes(o, gfp, bytes); }
void percpu_memcg_uncharge(objcg *o, size_t bytes) { objcg_uncharge_bytes(o, bytes); }
void percpu_memcg_stat_mod(objcg *o, long bytes) { memcg_stat_add(READ_ONCE(o->memcg), MEMCG_PERCPU_B, bytes); }
void percpu_memcg_put(objcg *o) { objcg_put(o); }

// --- Group lifecycle ---

int memcg_kmem_online(mem_cgroup *memcg)
{
    // Gives the group an id and an object cgroup. Every failure after the id was taken gives it
    // back.
    if (memcg_nokmem || mem_cgroup_is_root(memcg))
        return 0;
    BUG_ON(memcg->kmemcg_id >= 0 || memcg->kmem_state != KMEM_NONE);
    const int id = idr_alloc(&memcg_kmem_ids, memcg, 0, memcg_kmem_ids_end, GFP_KERNEL);
    if (id < 0)
        return id;
    if (id >= memcg_nr_cache_ids) {
        // Growing to twice the need keeps resizes rare: id 0 gives 4, id 4 gives 10, id 10 gives
        // 22, capped at memcg_kmem_ids_end.
        int size = 2 * (id + 1);
        if (size < 4)
            size = 4;
        if (size > memcg_kmem_ids_end)
            size = memcg_kmem_ids_end;
        down_write(&memcg_cache_ids_sem);
        const int err = list_lru_memcg_resize_all(size);
        if (!err)
            memcg_nr_cache_ids = size;
        up_write(&memcg_cache_ids_sem);
        if (err) {
            idr_remove(&memcg_kmem_ids, (unsigned long)id);
            return err;
        }
    }
    auto *o = static_cast<objcg *>(kzalloc(sizeof(objcg), GFP_KERNEL));
    if (!o) {
        idr_remove(&memcg_kmem_ids, (unsigned long)id);
        return -ENOMEM;
    }
    // The group's own reference, dropped when it goes offline.
    atomic_set(&o->refcnt, 1);
    o->memcg = memcg;
    INIT_LIST_HEAD(&o->list);
    memcg->objcg = o;
    memcg_kmem_enabled_key = true;
    memcg->kmemcg_id = id;
    memcg->kmem_state = KMEM_ONLINE;
    return 0;
}

void memcg_kmem_offline(mem_cgroup *memcg)
{
    if (memcg->kmem_state != KMEM_ONLINE)
        return;
    memcg->kmem_state = KMEM_ALLOCATED;
    mem_cgroup *parent = memcg->parent ? memcg->parent : &root_memcg;

    // Objects freed from now on uncharge the parent.
    objcg *o = memcg->objcg;
    // From here objcg_of_current_task passes this group by and charges an ancestor.
    memcg->objcg = nullptr;
    {
        irq_save_guard irq;
        (void)__atomic_exchange_n(&o->memcg, parent, __ATOMIC_ACQ_REL);
        css_get(parent);
        list_add(&o->list, &parent->objcg_list);
        objcg *iter;
        // Object cgroups inherited from groups that went offline earlier move up as well, each
        // trading its reference on this group for one on the parent. The group's own held none
        // here, so it only gains one.
        list_for_each_entry(iter, &memcg->objcg_list, list) {
            css_get(parent);
            (void)__atomic_exchange_n(&iter->memcg, parent, __ATOMIC_ACQ_REL);
            css_put(memcg);
        }
        list_splice_init(&memcg->objcg_list, &parent->objcg_list);
    }
    objcg_put(o); // the group's own reference

    const int id = memcg->kmemcg_id;
    BUG_ON(id < 0);
    memcg_kmem_id_replace(memcg, id, parent->kmemcg_id);
    list_lru_memcg_drain_all(id, parent);
    // The id is released last: a new group given it sooner would find this group's objects still
    // on its lists.
    idr_remove(&memcg_kmem_ids, (unsigned long)id);
}

// --- Sockets ---

void memcg_socket_attach(sock *sk)
{
    if (!memcg_sockets_enabled_key || in_interrupt() || mem_cgroup_disabled())
        return;
    mem_cgroup *memcg = mem_cgroup_from_task(get_current());
    if (!memcg || mem_cgroup_is_root(memcg))
        return;
    if (!memory_cgrp_subsys_on_dfl_key && !memcg->tcpmem_active)
        return;
    // The reference stays with the socket until memcg_socket_detach; a group going offline is not
    // attached.
    if (css_tryget_online(memcg))
        sk->sk_memcg = memcg;
}

void memcg_socket_detach(sock *sk)
{
    if (sk->sk_memcg) {
        css_put(sk->sk_memcg);
        sk->sk_memcg = nullptr;
    }
}

// False means over the limit, not uncharged: the pages are counted either way, so the caller must
// uncharge them in both cases.
bool memcg_socket_mem_charge(mem_cgroup *memcg, unsigned int nr_pages)
{
    if (!memory_cgrp_subsys_on_dfl_key) {
        page_counter *fail;
        if (page_counter_try_add_pages(&memcg->tcpmem, nr_pages, &fail)) {
            memcg->tcpmem_pressure = false;
            return true;
        }
        page_counter_add_pages(&memcg->tcpmem, nr_pages);
        memcg->tcpmem_pressure = true;
        return false;
    }
    // A softirq cannot sleep to reclaim, so it may only take what is available at once.
    const gfp_t gfp = in_softirq() ? GFP_NOWAIT : GFP_KERNEL;
    memcg_stat_add(memcg, MEMCG_SOCK, nr_pages);
    if (!memcg_try_charge_pages(memcg, gfp, nr_pages))
        return true;
    // The packet path never fails: over the limit the pages are charged
    // anyway and the caller applies its pressure rules.
    (void)memcg_try_charge_pages(memcg, gfp | __GFP_NOFAIL, nr_pages);
    return false;
}

void memcg_socket_mem_uncharge(mem_cgroup *memcg, unsigned int nr_pages)
{
    if (!memory_cgrp_subsys_on_dfl_key) {
        page_counter_sub_pages(&memcg->tcpmem, nr_pages);
        return;
    }
    memcg_stat_add(memcg, MEMCG_SOCK, -(long)nr_pages);
    memcg_stock_refill(memcg, nr_pages);
}

bool memcg_under_socket_pressure(mem_cgroup *memcg)
{
    // In version 1 the flag from the latest TCP charge is enough. Otherwise the group or any
    // ancestor below the root counts as under pressure until jiffies reaches its socket_pressure
    // time.
    if (!memory_cgrp_subsys_on_dfl_key && memcg->tcpmem_pressure)
        return true;
    for (mem_cgroup *m = memcg; m && !mem_cgroup_is_root(m); m = m->parent)
        if (time_before(jiffies, READ_ONCE(m->socket_pressure)))
            return true;
    return false;
}
