// Kernel virtual address space: every range is busy, free or waiting for
// the lazy purge. Free ranges sit in an address-ordered tree whose nodes
// also know the largest free range below them, so the lowest fit is found
// in one descent. Small mappings share 4 MB blocks.
#include "vmalloc_internal.h"
#include <morvu/slab.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/notifier.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/init.h>

rb_root vmap_busy_tree = {nullptr};
list_head vmap_busy_list = LIST_HEAD_INIT(vmap_busy_list);
rb_root vmap_free_tree = {nullptr};
list_head vmap_free_list = LIST_HEAD_INIT(vmap_free_list);
llist vmap_purge_pending = LLIST_HEAD_INIT(vmap_purge_pending);
long vmap_lazy_pages;
DEFINE_MUTEX(vmap_purge_mutex);
vmap_area *vmap_spare_area; // one CPU: one spare record
bool vmap_ready;
kmem_cache *vmap_area_cache;
vm_area *vm_area_early_list;
xarray vmap_block_index = XARRAY_INIT(vmap_block_index, 0);
list_head vmap_block_cpu_list = LIST_HEAD_INIT(vmap_block_cpu_list);

static BLOCKING_NOTIFIER_HEAD(vmap_purge_chain);

unsigned long vmalloc_base()
{
    return ((unsigned long)high_memory + (16ul << 20)) & ~((16ul << 20) - 1);
}

unsigned long vmalloc_limit() { return ioremap_bot; }

bool addr_in_vmalloc_space(unsigned long addr) { return addr >= vmalloc_base() && addr < vmalloc_limit(); }

bool is_vmalloc_addr(const void *addr) { return addr_in_vmalloc_space((unsigned long)addr); }

namespace {

inline vmap_area *va_of(rb_node *n) { return rb_entry(n, vmap_area, tree_link); }
inline unsigned long va_size(const vmap_area *va) { return va->end - va->start; }
inline unsigned long subtree_max_of(rb_node *n) { return n ? va_of(n)->subtree_max : 0; }

unsigned long compute_subtree_max(vmap_area *va)
{
    unsigned long m = va_size(va);
    m = max(m, subtree_max_of(va->tree_link.rb_left));
    return max(m, subtree_max_of(va->tree_link.rb_right));
}

// Upwards from node until an ancestor's value does not change.
void augment_propagate(rb_node *rb, rb_node *stop)
{
    while (rb != stop) {
        vmap_area *va = va_of(rb);
        unsigned long m = compute_subtree_max(va);
        if (va->subtree_max == m)
            break;
        va->subtree_max = m;
        rb = rb_parent(rb);
    }
}

void augment_copy(rb_node *old_node, rb_node *new_node)
{
    va_of(new_node)->subtree_max = va_of(old_node)->subtree_max;
}

void augment_rotate(rb_node *old_node, rb_node *new_node)
{
    va_of(new_node)->subtree_max = va_of(old_node)->subtree_max;
    va_of(old_node)->subtree_max = compute_subtree_max(va_of(old_node));
}

const rb_augment_callbacks free_augment = {augment_propagate, augment_copy, augment_rotate};

vmap_area *va_alloc(gfp_t gfp)
{
    auto *va = static_cast<vmap_area *>(kmem_cache_alloc(vmap_area_cache, gfp));
    if (va)
        RB_CLEAR_NODE(&va->tree_link);
    return va;
}

void va_free(vmap_area *va) { kmem_cache_free(vmap_area_cache, va); }

// Where [start, end) goes in the tree; null on overlap (reported).
rb_node **find_link(const vmap_area *va, rb_root *root, rb_node **parent)
{
    rb_node **link = &root->rb_node;
    *parent = nullptr;
    while (*link) {
        vmap_area *tmp = va_of(*link);
        *parent = *link;
        if (va->end <= tmp->start) {
            link = &(*link)->rb_left;
        } else if (va->start >= tmp->end) {
            link = &(*link)->rb_right;
        } else {
            WARN(true, "vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->start, va->end,
                 tmp->start, tmp->end);
            return nullptr;
        }
    }
    return link;
}

// The list position follows the tree: after the parent when the record is
// its right child, before it otherwise.
list_head *list_neighbour(rb_node *parent, rb_node **link, list_head *head)
{
    if (!parent)
        return head;
    return link == &parent->rb_right ? &va_of(parent)->list_link : va_of(parent)->list_link.prev;
}

void link_va(vmap_area *va, rb_root *root, rb_node *parent, rb_node **link, list_head *head,
             bool augmented)
{
    list_head *prev = list_neighbour(parent, link, head);
    rb_link_node(&va->tree_link, parent, link);
    if (augmented) {
        va->subtree_max = 0;
        rb_insert_augmented(&va->tree_link, root, &free_augment);
    } else {
        rb_insert_color(&va->tree_link, root);
    }
    list_add(&va->list_link, prev);
}

void unlink_free_va(vmap_area *va)
{
    rb_erase_augmented(&va->tree_link, &vmap_free_tree, &free_augment);
    RB_CLEAR_NODE(&va->tree_link);
    list_del_init(&va->list_link);
}

void unlink_busy_va(vmap_area *va)
{
    rb_erase(&va->tree_link, &vmap_busy_tree);
    RB_CLEAR_NODE(&va->tree_link);
    list_del_init(&va->list_link);
}

bool insert_free_va(vmap_area *va)
{
    rb_node *parent;
    rb_node **link = find_link(va, &vmap_free_tree, &parent);
    if (!link)
        return false;
    link_va(va, &vmap_free_tree, parent, link, &vmap_free_list, true);
    augment_propagate(&va->tree_link, nullptr);
    return true;
}

// Returns a range to the free set, merging it with touching neighbours.
void merge_into_free(vmap_area *va)
{
    rb_node *parent;
    rb_node **link = find_link(va, &vmap_free_tree, &parent);
    if (!link) {
        va_free(va);
        return;
    }
    list_head *prev = list_neighbour(parent, link, &vmap_free_list);
    list_head *next = prev->next;
    bool merged = false;

    if (next != &vmap_free_list) {
        vmap_area *sibling = list_entry(next, vmap_area, list_link);
        if (sibling->start == va->end) {
            sibling->start = va->start;
            va_free(va);
            va = sibling;
            merged = true;
        }
    }
    if (prev != &vmap_free_list) {
        vmap_area *sibling = list_entry(prev, vmap_area, list_link);
        if (sibling->end == va->start) {
            if (merged)
                unlink_free_va(va);
            sibling->end = va->end;
            va_free(va);
            va = sibling;
            merged = true;
        }
    }
    if (!merged)
        link_va(va, &vmap_free_tree, parent, link, &vmap_free_list, true);
    augment_propagate(&va->tree_link, nullptr);
}

bool fits_in(const vmap_area *va, unsigned long size, unsigned long align, unsigned long vstart,
             unsigned long *addr)
{
    unsigned long from = va->start > vstart ? va->start : vstart;
    unsigned long a = ALIGN(from, align);
    if (a < vstart || a + size < a)
        return false;
    if (a + size > va->end)
        return false;
    *addr = a;
    return true;
}

// Lowest free range holding size bytes at align at or above vstart.
vmap_area *find_lowest_match(unsigned long size, unsigned long align, unsigned long vstart,
                             unsigned long *addr)
{
    unsigned long length = size + align - 1;
    if (length < size)
        return nullptr;
    rb_node *node = vmap_free_tree.rb_node;
    while (node) {
        vmap_area *va = va_of(node);
        if (subtree_max_of(node->rb_left) >= length && vstart < va->start) {
            node = node->rb_left;
            continue;
        }
        if (fits_in(va, size, align, vstart, addr))
            return va;
        if (subtree_max_of(node->rb_right) >= length) {
            node = node->rb_right;
            continue;
        }
        // Back up to the first ancestor whose right side can hold it; that
        // side lies wholly above vstart, so the descent there succeeds.
        while ((node = rb_parent(node))) {
            va = va_of(node);
            if (fits_in(va, size, align, vstart, addr))
                return va;
            if (subtree_max_of(node->rb_right) >= length && vstart <= va->start) {
                node = node->rb_right;
                break;
            }
        }
    }
    return nullptr;
}

// Cuts [addr, addr + size) out of the free range va; false when the split
// record is missing.
bool clip_free_range(vmap_area *va, unsigned long addr, unsigned long size)
{
    unsigned long end = addr + size;
    if (va->start == addr && va->end == end) {
        unlink_free_va(va);
        va_free(va);
        return true;
    }
    if (va->start == addr) {
        va->start = end;
    } else if (va->end == end) {
        va->end = addr;
    } else {
        vmap_area *lva = vmap_spare_area;
        vmap_spare_area = nullptr;
        if (!lva)
            lva = va_alloc(GFP_NOWAIT);
        if (!lva)
            return false;
        lva->start = va->start;
        lva->end = addr;
        va->start = end;
        augment_propagate(&va->tree_link, nullptr);
        insert_free_va(lva);
        return true;
    }
    augment_propagate(&va->tree_link, nullptr);
    return true;
}

// Takes the whole pending list, flushes once over it and the given range,
// and returns the ranges to the free set.
bool purge_pending(unsigned long start, unsigned long end)
{
    llist_link *first = llist_del_all(&vmap_purge_pending);
    if (!first)
        return false;
    for (vmap_area *va : llist_items(first, &vmap_area::purge_link)) {
        start = min(start, va->start);
        end = max(end, va->end);
    }
    flush_tlb_kernel_range(start, end);
    for (llist_link *n = first; n;) {
        vmap_area *va = llist_entry(n, vmap_area, purge_link);
        n = n->next;
        long pages = (long)(va_size(va) >> 12);
        merge_into_free(va);
        if (__atomic_sub_fetch(&vmap_lazy_pages, pages, __ATOMIC_SEQ_CST) < 2 * VMAP_LAZY_MAX)
            cond_resched();
    }
    return true;
}

unsigned long block_index(unsigned long addr) { return (addr - vmalloc_base()) / VMAP_BLOCK_SIZE; }

void block_free_rcu(rcu_callback_node *head) { kfree(container_of(head, vmap_block, rcu)); }

void block_release(vmap_block *vb)
{
    void *tmp = xa_erase(&vmap_block_index, block_index(vb->area->start));
    BUG_ON(tmp != vb);
    vmap_area_free_lazily(vb->area);
    call_rcu(&vb->rcu, block_free_rcu);
}

// Blocks whose pages are all either untouched or handed back: nothing
// mapped is left, so the whole block can go.
void purge_fragmented_blocks()
{
    LIST_HEAD(purge);
    list_head *pos, *n;
    for (pos = vmap_block_cpu_list.next; pos != &vmap_block_cpu_list; pos = n) {
        n = pos->next;
        vmap_block *vb = list_entry(pos, vmap_block, free_link);
        if (vb->free + vb->dirty != VMAP_BLOCK_PAGES || vb->dirty == VMAP_BLOCK_PAGES)
            continue;
        vb->free = 0;
        vb->dirty = VMAP_BLOCK_PAGES;
        vb->dirty_min = 0;
        vb->dirty_max = VMAP_BLOCK_PAGES;
        list_del_init(&vb->free_link);
        list_add_tail(&vb->purge_link, &purge);
    }
    for (pos = purge.next; pos != &purge; pos = n) {
        n = pos->next;
        vmap_block *vb = list_entry(pos, vmap_block, purge_link);
        list_del(&vb->purge_link);
        block_release(vb);
    }
}

void *block_new(unsigned int order, gfp_t gfp)
{
    auto *vb = static_cast<vmap_block *>(kmalloc(sizeof(vmap_block), gfp & GFP_RECLAIM_BITS));
    if (!vb)
        return nullptr;
    vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, vmalloc_base(), vmalloc_limit(), gfp);
    if (IS_ERR(va)) {
        kfree(vb);
        return nullptr;
    }
    vb->area = va;
    vb->free = VMAP_BLOCK_PAGES - (1ul << order);
    vb->dirty = 0;
    vb->dirty_min = VMAP_BLOCK_PAGES;
    vb->dirty_max = 0;
    INIT_LIST_HEAD(&vb->purge_link);
    if (xa_insert(&vmap_block_index, block_index(va->start), vb, gfp)) {
        // Nothing was mapped: the range goes straight back.
        unlink_busy_va(va);
        merge_into_free(va);
        kfree(vb);
        return nullptr;
    }
    list_add_tail(&vb->free_link, &vmap_block_cpu_list);
    return reinterpret_cast<void *>(va->start);
}

} // namespace

void vmap_area_busy_insert(vmap_area *va)
{
    rb_node *parent;
    rb_node **link = find_link(va, &vmap_busy_tree, &parent);
    if (link)
        link_va(va, &vmap_busy_tree, parent, link, &vmap_busy_list, false);
}

vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long start,
                           unsigned long end, gfp_t gfp)
{
    BUG_ON(!size);
    BUG_ON(!align || (align & (align - 1)));
    if (!vmap_ready)
        return static_cast<vmap_area *>(ERR_PTR(-EBUSY));

    gfp &= GFP_RECLAIM_BITS;
    vmap_area *va = va_alloc(gfp);
    if (!va)
        return static_cast<vmap_area *>(ERR_PTR(-ENOMEM));

    bool purged = false;
    for (;;) {
        if (!vmap_spare_area) {
            vmap_area *pva = va_alloc(gfp);
            if (vmap_spare_area && pva)
                va_free(pva);
            else if (pva)
                vmap_spare_area = pva;
        }
        unsigned long addr = 0;
        vmap_area *fit = find_lowest_match(size, align, start, &addr);
        if (fit && addr + size <= end && clip_free_range(fit, addr, size)) {
            va->start = addr;
            va->end = addr + size;
            va->area = nullptr;
            vmap_area_busy_insert(va);
            BUG_ON(va->start & (align - 1));
            BUG_ON(va->start < start || va->end > end);
            return va;
        }
        if (!purged) {
            vmap_purge();
            purged = true;
            continue;
        }
        if (gfpflags_allow_blocking(gfp)) {
            unsigned long freed = 0;
            blocking_notifier_call_chain(&vmap_purge_chain, 0, &freed);
            if (freed) {
                purged = false;
                continue;
            }
        }
        break;
    }
    static DEFINE_RATELIMIT_STATE(no_range_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (!(gfp & __GFP_NOWARN) && __ratelimit(&no_range_rs))
        pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
    va_free(va);
    return static_cast<vmap_area *>(ERR_PTR(-EBUSY));
}

void vmap_area_free_lazily(vmap_area *va)
{
    if (WARN_ON(RB_EMPTY_NODE(&va->tree_link)))
        return;
    unlink_busy_va(va);

    long lazy = __atomic_add_fetch(&vmap_lazy_pages, (long)(va_size(va) >> 12), __ATOMIC_SEQ_CST);
    llist_add(&va->purge_link, &vmap_purge_pending);
    // One CPU without preemption: an unlocked mutex cannot be taken by
    // anyone between the test and the lock.
    if (lazy > VMAP_LAZY_MAX && !mutex_is_locked(&vmap_purge_mutex)) {
        mutex_lock(&vmap_purge_mutex);
        purge_pending(~0ul, 0);
        mutex_unlock(&vmap_purge_mutex);
    }
}

void vmap_purge()
{
    mutex_lock(&vmap_purge_mutex);
    purge_fragmented_blocks();
    purge_pending(~0ul, 0);
    mutex_unlock(&vmap_purge_mutex);
}

void vmap_unmap_aliases_range(unsigned long start, unsigned long end, bool flush)
{
    if (!vmap_ready)
        return;
    // Every live block, not only those with pages left: a full block can
    // hold handed-back pages too.
    unsigned long idx;
    void *entry;
    xa_for_each_range(&vmap_block_index, idx, entry, 0, ~0ul) {
        auto *vb = static_cast<vmap_block *>(entry);
        if (!vb->dirty || vb->dirty_min >= vb->dirty_max)
            continue;
        start = min(start, vb->area->start + (vb->dirty_min << 12));
        end = max(end, vb->area->start + (vb->dirty_max << 12));
        vb->dirty_min = VMAP_BLOCK_PAGES;
        vb->dirty_max = 0;
        flush = true;
    }
    mutex_lock(&vmap_purge_mutex);
    purge_fragmented_blocks();
    if (!purge_pending(start, end) && flush)
        flush_tlb_kernel_range(start, end);
    mutex_unlock(&vmap_purge_mutex);
}

void vm_unmap_aliases() { vmap_unmap_aliases_range(~0ul, 0, false); }

void *vmap_block_alloc(unsigned long size, gfp_t gfp)
{
    BUG_ON(size > (VMAP_MAX_BLOCK_PAGES << 12));
    if (WARN_ON(size == 0))
        return nullptr;
    unsigned int order = (unsigned int)mm_ilog2(mm_roundup_pow2(PAGE_ALIGN(size) >> 12));
    rcu_read_lock();
    for (vmap_block *vb : list_items(&vmap_block_cpu_list, &vmap_block::free_link)) {
        if (vb->free < (1ul << order))
            continue;
        unsigned long addr = vb->area->start + ((VMAP_BLOCK_PAGES - vb->free) << 12);
        vb->free -= 1ul << order;
        if (!vb->free)
            list_del_init(&vb->free_link);
        rcu_read_unlock();
        return reinterpret_cast<void *>(addr);
    }
    rcu_read_unlock();
    return block_new(order, gfp);
}

void vmap_block_free(const void *addr, unsigned long size)
{
    BUG_ON(size > (VMAP_MAX_BLOCK_PAGES << 12));
    unsigned long a = (unsigned long)addr;
    unsigned long pages = mm_roundup_pow2(PAGE_ALIGN(size) >> 12);
    unsigned long offset = (a & (VMAP_BLOCK_SIZE - 1)) >> 12;
    auto *vb = static_cast<vmap_block *>(xa_load(&vmap_block_index, block_index(a)));
    BUG_ON(!vb);

    kernel_range_unmap(a, size);
    vb->dirty_min = min(vb->dirty_min, offset);
    vb->dirty_max = max(vb->dirty_max, offset + pages);
    vb->dirty += pages;
    if (vb->dirty == VMAP_BLOCK_PAGES) {
        BUG_ON(vb->free);
        block_release(vb);
    }
}

vmap_area *vmap_area_find(unsigned long addr)
{
    rb_node *n = vmap_busy_tree.rb_node;
    while (n) {
        vmap_area *va = va_of(n);
        if (addr < va->start)
            n = n->rb_left;
        else if (addr >= va->end)
            n = n->rb_right;
        else
            return va;
    }
    return nullptr;
}

vm_area *vm_area_find_by_addr(const void *addr)
{
    vmap_area *va = vmap_area_find((unsigned long)addr);
    return va ? va->area : nullptr;
}

int register_vmap_purge_notifier(notifier_entry *nb)
{
    return blocking_notifier_chain_register(&vmap_purge_chain, nb);
}

int unregister_vmap_purge_notifier(notifier_entry *nb)
{
    return blocking_notifier_chain_unregister(&vmap_purge_chain, nb);
}

void vm_area_list_early(vm_area *area)
{
    BUG_ON(vmap_ready);
    unsigned long a = (unsigned long)area->addr;
    vm_area **p;
    for (p = &vm_area_early_list; *p; p = &(*p)->next) {
        unsigned long t = (unsigned long)(*p)->addr;
        if (t >= a) {
            BUG_ON(t < a + area->size);
            break;
        }
        BUG_ON(t + (*p)->size > a);
    }
    area->next = *p;
    *p = area;
}

void vm_area_place_early(vm_area *area, unsigned long align)
{
    static unsigned long next_free;
    BUG_ON(vmap_ready);
    if (!next_free)
        next_free = vmalloc_base();
    unsigned long a = ALIGN(next_free, align);
    area->addr = reinterpret_cast<void *>(a);
    next_free = PAGE_ALIGN(a + area->size);
    vm_area_list_early(area);
}

void __init vmalloc_space_init()
{
    vmap_area_cache = kmem_cache_create("vmap_area", sizeof(vmap_area), alignof(vmap_area), KMC_PANIC, nullptr);
    INIT_LIST_HEAD(&vmap_block_cpu_list);
    vfree_deferred_init();

    for (vm_area *tmp = vm_area_early_list; tmp; tmp = tmp->next) {
        vmap_area *va = va_alloc(GFP_NOWAIT | __GFP_ZERO);
        if (WARN_ON_ONCE(!va))
            continue;
        va->start = (unsigned long)tmp->addr;
        va->end = va->start + tmp->size;
        va->area = tmp;
        vmap_area_busy_insert(va);
    }

    // Free records for every gap: the whole address space minus busy ranges.
    unsigned long vend = 1;
    for (vmap_area *busy : list_items(&vmap_busy_list, &vmap_area::list_link)) {
        if (busy->start > vend) {
            vmap_area *free = va_alloc(GFP_NOWAIT);
            if (WARN_ON_ONCE(!free))
                continue;
            free->start = vend;
            free->end = busy->start;
            insert_free_va(free);
        }
        vend = busy->end;
    }
    if (vend < 0xfffffffful) {
        vmap_area *free = va_alloc(GFP_NOWAIT);
        if (!WARN_ON_ONCE(!free)) {
            free->start = vend;
            free->end = 0xfffffffful;
            insert_free_va(free);
        }
    }
    vmap_ready = true;
}

namespace {
struct tree_walk {
    const char *name;
    bool augmented;
    bool ok = true;
    list_head *cursor;
    list_head *head;
    unsigned long last_end = 0;
};

void check_fail(tree_walk &w, const vmap_area *va, const char *what)
{
    if (w.ok)
        pr_err("vmap %s tree: %s at 0x%lx-0x%lx\n", w.name, what, va->start, va->end);
    w.ok = false;
}

// In-order walk; returns the black height of the subtree (0 for null).
int check_subtree(tree_walk &w, rb_node *n, rb_node *parent)
{
    if (!n)
        return 1;
    vmap_area *va = va_of(n);
    if (rb_parent(n) != parent)
        check_fail(w, va, "bad parent link");
    if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) || (n->rb_right && rb_is_red(n->rb_right))))
        check_fail(w, va, "red node with a red child");
    int lh = check_subtree(w, n->rb_left, n);
    if (va->start >= va->end)
        check_fail(w, va, "empty range");
    if (w.last_end && va->start < w.last_end)
        check_fail(w, va, "out of order or overlapping");
    if (w.augmented && w.last_end && va->start == w.last_end)
        check_fail(w, va, "touches the previous free range");
    w.last_end = va->end;
    w.cursor = w.cursor->next;
    if (w.cursor != &va->list_link)
        check_fail(w, va, "list out of step with the tree");
    int rh = check_subtree(w, n->rb_right, n);
    if (w.augmented && va->subtree_max != compute_subtree_max(va))
        check_fail(w, va, "wrong subtree_max");
    if (lh != rh)
        check_fail(w, va, "unequal black heights");
    return lh + (rb_is_black(n) ? 1 : 0);
}

bool check_tree(const char *name, rb_root *root, list_head *head, bool augmented)
{
    tree_walk w{name, augmented, true, head, head};
    check_subtree(w, root->rb_node, nullptr);
    if (w.cursor->next != head)
        w.ok = w.ok && (pr_err("vmap %s list: more records than the tree\n", name), false);
    return w.ok;
}
} // namespace

bool vmap_area_trees_check()
{
    bool busy = check_tree("busy", &vmap_busy_tree, &vmap_busy_list, false);
    bool free = check_tree("free", &vmap_free_tree, &vmap_free_list, true);
    return busy && free;
}
