// Resource trees of the memory and I/O-port spaces, the busy regions drivers
// claim in them, and their /proc files.
//
// One CPU without preemption: a tree change reads and links without
// sleeping, so no lock is taken. Only a muxed region claim sleeps, and it
// walks the tree again after waking.
#include <morvu/ioport.h>
#include <morvu/device.h>
#include <morvu/init.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/parser.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/wait.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

constinit resource_node iomem_resource = {0, 0xffffffff, "PCI mem", IORESOURCE_MEM, 0,
                                          nullptr, nullptr, nullptr};
constinit resource_node ioport_resource = {0, 0xffffffff, "PCI IO", IORESOURCE_IO, 0,
                                           nullptr, nullptr, nullptr};
constinit int iomem_strict_checks = 0;

namespace {

constinit wait_queue muxed_region_wait = WAIT_QUEUE_INIT(muxed_region_wait);

// Records claimed before the slab exists ("reserve=" runs that early) come
// from this start-up pool; freed, they wait on the spare list for reuse.
constexpr int EARLY_RECORDS = 16;
constinit resource_node early_records[EARLY_RECORDS] = {};
constinit int early_records_used = 0;
constinit resource_node *resource_spare_list = nullptr;

// One unsigned compare: an address below the pool wraps to a large offset.
bool is_early_record(const resource_node *r)
{
    return reinterpret_cast<uintptr_t>(r) - reinterpret_cast<uintptr_t>(early_records) < sizeof(early_records);
}

} // namespace

bool slab_is_available();

static unsigned long resource_type(const resource_node *r) { return r->flags & IORESOURCE_TYPE_BITS; }

// Same type, neither unassigned, and r2 inside r1.
static bool resource_contains(const resource_node *r1, const resource_node *r2)
{
    if (resource_type(r1) != resource_type(r2))
        return false;
    if ((r1->flags & IORESOURCE_UNSET) || (r2->flags & IORESOURCE_UNSET))
        return false;
    return r1->start <= r2->start && r1->end >= r2->end;
}

// The slab never goes away once up: remembered, its test is one load.
static constinit bool resource_slab_up = false;

// The size class a slab record comes from, or on the host build, whose
// heap has no size classes, a mark that stands for it.
#ifndef MORVU_HOST
static kmem_cache *resource_record_slab_class()
{
    static_assert(!(GFP_KERNEL & __GFP_RECLAIMABLE) && sizeof(resource_node) <= KMALLOC_MAX_CACHE_SIZE);
    return kmalloc_caches[0][kmalloc_index_const(sizeof(resource_node))];
}
static resource_node *resource_record_alloc_slab(kmem_cache *s)
{
    return static_cast<resource_node *>(kmem_cache_alloc(s, GFP_KERNEL));
}
static void resource_record_free_slab(resource_node *r) { kmem_cache_free(resource_record_slab_class(), r); }
#else
static constinit char resource_host_class_mark;
static kmem_cache *resource_record_slab_class() { return reinterpret_cast<kmem_cache *>(&resource_host_class_mark); }
static resource_node *resource_record_alloc_slab(kmem_cache *)
{
    return static_cast<resource_node *>(kmalloc(sizeof(resource_node), GFP_KERNEL));
}
static void resource_record_free_slab(resource_node *r) { kfree(r); }
#endif

// The slab's class while it is up and no spare record waits, else null:
// the usual record's one test.
static constinit kmem_cache *resource_take_class = nullptr;

// A record from the spare list of freed pool records, else the slab, or
// before it exists the start-up pool; not cleared.
static noinline resource_node *resource_record_take_spare_or_early()
{
    if (resource_spare_list) {
        resource_node *r = resource_spare_list;
        resource_spare_list = r->sibling;
        if (resource_slab_up && !resource_spare_list)
            resource_take_class = resource_record_slab_class();
        return r;
    }
    if (resource_slab_up || (resource_slab_up = slab_is_available())) {
        // Null while the size classes are not made yet: kmalloc answers
        // for them.
        resource_take_class = resource_record_slab_class();
        return static_cast<resource_node *>(kmalloc(sizeof(resource_node), GFP_KERNEL));
    }
    if (early_records_used == EARLY_RECORDS)
        return nullptr;
    return &early_records[early_records_used++];
}

// The usual record, from the slab's class straight when no spare one
// waits, keeps nothing live across its call but the caller's own.
static inline resource_node *resource_record_take()
{
    if (kmem_cache *s = resource_take_class; likely(s))
        return resource_record_alloc_slab(s);
    return resource_record_take_spare_or_early();
}

static void resource_free(resource_node *r)
{
    if (!r)
        return;
    if (!is_early_record(r)) {
        resource_record_free_slab(r);
        return;
    }
    r->sibling = resource_spare_list;
    resource_spare_list = r;
    resource_take_class = nullptr;
}

// The link at or after *head that points at the first node of the ordered
// list not ending before `at` (the list's closing null link when none).
// Siblings are ordered and disjoint, so a node that ends before `at` has
// only such nodes before it: of each group of four the last node's end
// decides for the whole group, and the others' are read only in the group
// where the walk stops. The first group is apart: the link before any
// later group is the sibling link of the last node of the group before.
static __always_inline resource_node **resource_skip_ending_before(resource_node **head, resource_size_t at)
{
    // The stop among a, b, c behind l when the node after c ends at or
    // after `at`: b's end halves the group.
    auto stop_before_fourth = [at](resource_node **l, resource_node *a, resource_node *b, resource_node *c) {
        if (b->end < at)
            return c->end < at ? &c->sibling : &b->sibling;
        return a->end < at ? &a->sibling : l;
    };
    // The stop among the one to three nodes from a behind l that close
    // the list (b and c none when fewer), the last first: a claim usually
    // goes after it.
    auto stop_at_end = [at](resource_node **l, resource_node *a, resource_node *b, resource_node *c) {
        if (c && c->end < at)
            return &c->sibling;
        if (b && b->end < at)
            return &b->sibling;
        return a->end < at ? &a->sibling : l;
    };
    resource_node *a = *head;
    if (!a)
        return head;
    resource_node *b = a->sibling;
    if (!b)
        return stop_at_end(head, a, nullptr, nullptr);
    resource_node *c = b->sibling;
    if (!c)
        return stop_at_end(head, a, b, nullptr);
    resource_node *d = c->sibling;
    if (!d)
        return stop_at_end(head, a, b, c);
    if (d->end >= at)
        return stop_before_fourth(head, a, b, c);
    // Later groups: the link before each is the sibling link of the node
    // before it, d or e by turns, so that no copy of it is kept.
    for (;;) {
        if (!(a = d->sibling))
            return &d->sibling;
        if (!(b = a->sibling))
            return stop_at_end(&d->sibling, a, nullptr, nullptr);
        if (!(c = b->sibling))
            return stop_at_end(&d->sibling, a, b, nullptr);
        resource_node *e = c->sibling;
        if (!e)
            return stop_at_end(&d->sibling, a, b, c);
        if (e->end >= at)
            return stop_before_fourth(&d->sibling, a, b, c);
        if (!(a = e->sibling))
            return &e->sibling;
        if (!(b = a->sibling))
            return stop_at_end(&e->sibling, a, nullptr, nullptr);
        if (!(c = b->sibling))
            return stop_at_end(&e->sibling, a, b, nullptr);
        d = c->sibling;
        if (!d)
            return stop_at_end(&e->sibling, a, b, c);
        if (d->end >= at)
            return stop_before_fourth(&e->sibling, a, b, c);
    }
}

// Links new_res, whose range [start, end] lies inside root, among root's
// children, or answers the child in the way. The parent link is the
// caller's to set.
static __always_inline resource_node *resource_link_among_children(resource_node *root, resource_node *new_res,
                                                                   resource_size_t start, resource_size_t end)
{
    // Children are ordered and disjoint: skip those that end before the
    // new range starts; the next one either lies after it or is in the way.
    resource_node **p = resource_skip_ending_before(&root->child, start);
    resource_node *tmp = *p;
    if (tmp && tmp->start <= end)
        return tmp;
    new_res->sibling = tmp;
    *p = new_res;
    return nullptr;
}

// [start, end] is a range, not wrapped, inside root's.
static __always_inline bool resource_range_fits(const resource_node *root, resource_size_t start,
                                                resource_size_t end)
{
    return start <= end && start >= root->start && end <= root->end;
}

// Links new_res among root's children, or answers what is in the way: root
// itself when new_res does not fit inside it.
static __always_inline resource_node *resource_insert_child(resource_node *root, resource_node *new_res)
{
    const resource_size_t start = new_res->start, end = new_res->end;
    if (!resource_range_fits(root, start, end))
        return root;
    if (resource_node *conflict = resource_link_among_children(root, new_res, start, end))
        return conflict;
    new_res->parent = root;
    return nullptr;
}

static int resource_unlink(resource_node *old, bool keep_children)
{
    if (!old->parent)
        return -EINVAL;
    for (resource_node **p = &old->parent->child; *p; p = &(*p)->sibling) {
        if (*p != old)
            continue;
        if (keep_children && old->child) {
            // The children take old's place, in order.
            resource_node *chd = old->child;
            *p = chd;
            for (;; chd = chd->sibling) {
                chd->parent = old->parent;
                if (!chd->sibling)
                    break;
            }
            chd->sibling = old->sibling;
            old->child = nullptr;
        } else {
            *p = old->sibling;
        }
        old->parent = nullptr;
        old->sibling = nullptr;
        return 0;
    }
    return -EINVAL;
}

resource_node *resource_request_or_conflict(resource_node *root, resource_node *new_res)
{
    return resource_insert_child(root, new_res);
}

int request_resource(resource_node *root, resource_node *new_res)
{
    return resource_insert_child(root, new_res) ? -EBUSY : 0;
}

int release_resource(resource_node *old) { return resource_unlink(old, false); }

int remove_resource(resource_node *old) { return resource_unlink(old, true); }

// Inserts new_res where it fits, descending into resources that contain it
// and adopting the ones it contains. Null on success, else the conflict.
static resource_node *resource_insert_adopting(resource_node *parent, resource_node *new_res)
{
    resource_node *first;
    for (;; parent = first) {
        first = resource_insert_child(parent, new_res);
        if (!first)
            return nullptr;
        if (first == parent)
            return first;
        if (WARN_ON(first == new_res))
            return first;
        bool inside = first->start >= new_res->start && first->end <= new_res->end;
        bool equal = first->start == new_res->start && first->end == new_res->end;
        if (inside && !equal)
            break;
    }

    resource_node *next;
    for (next = first;; next = next->sibling) {
        if (next->start < new_res->start || next->end > new_res->end)
            return next;
        if (!next->sibling || next->sibling->start > new_res->end)
            break;
    }

    new_res->parent = parent;
    new_res->sibling = next->sibling;
    new_res->child = first;
    next->sibling = nullptr;
    for (next = first; next; next = next->sibling)
        next->parent = new_res;

    if (parent->child == first) {
        parent->child = new_res;
    } else {
        next = parent->child;
        while (next->sibling != first)
            next = next->sibling;
        next->sibling = new_res;
    }
    return nullptr;
}

int insert_resource(resource_node *parent, resource_node *new_res)
{
    return resource_insert_adopting(parent, new_res) ? -EBUSY : 0;
}

static void release_child_list(resource_node *r)
{
    resource_node *p = r->child;
    r->child = nullptr;
    while (p) {
        resource_node *tmp = p;
        p = p->sibling;
        tmp->parent = nullptr;
        tmp->sibling = nullptr;
        release_child_list(tmp);
        printk(KERN_DEBUG "release child resource %pR\n", tmp);
        resource_size_t size = resource_size(tmp);
        tmp->start = 0;
        tmp->end = size - 1;
    }
}

void resource_release_children(resource_node *r) { release_child_list(r); }

int adjust_resource(resource_node *res, resource_size_t start, resource_size_t size)
{
    resource_size_t end = start + size - 1;
    resource_node *parent = res->parent;
    if (parent) {
        if (start < parent->start || end > parent->end)
            return -EBUSY;
        if (res->sibling && res->sibling->start <= end)
            return -EBUSY;
        resource_node *prev = parent->child;
        if (prev != res) {
            while (prev->sibling != res)
                prev = prev->sibling;
            if (start <= prev->end)
                return -EBUSY;
        }
    }
    for (resource_node *c = res->child; c; c = c->sibling)
        if (c->start < start || c->end > end)
            return -EBUSY;
    res->start = start;
    res->end = end;
    return 0;
}

resource_size_t resource_align_of(const resource_node *res)
{
    if (res->flags & IORESOURCE_SIZEALIGN)
        return resource_size(res);
    if (res->flags & IORESOURCE_STARTALIGN)
        return res->start;
    return 0;
}

namespace {

struct resource_constraint_rec {
    resource_size_t min, max, align;
    resource_alignf alignf;
    void *alignf_data;
};

resource_size_t resource_align_start(void *, const resource_node *avail, resource_size_t,
                                     resource_size_t)
{
    return avail->start;
}

// The gaps before, between and after root's children, in address order;
// old's own range counts as free when it is being moved.
int resource_find_space(resource_node *root, resource_node *old, resource_node *new_res,
                        resource_size_t size, const resource_constraint_rec *c)
{
    resource_node *cur = root->child;
    resource_node tmp = *new_res, avail = *new_res, alloc = *new_res;
    tmp.start = root->start;
    if (cur && cur->start == root->start) {
        tmp.start = cur == old ? old->start : cur->end + 1;
        cur = cur->sibling;
    }
    resource_size_t align = c->align ? c->align : 1;
    for (;;) {
        tmp.end = cur ? (cur == old ? cur->end : cur->start - 1) : root->end;
        if (tmp.end >= tmp.start) {
            if (tmp.start < c->min)
                tmp.start = c->min;
            if (tmp.end > c->max)
                tmp.end = c->max;
            // The architecture trims nothing here.
            avail.start = (tmp.start + align - 1) & ~(align - 1);
            avail.end = tmp.end;
            avail.flags = new_res->flags & ~IORESOURCE_UNSET;
            if (avail.start >= tmp.start) {
                alloc.flags = avail.flags;
                alloc.start = c->alignf(c->alignf_data, &avail, size, c->align);
                alloc.end = alloc.start + size - 1;
                if (alloc.start <= alloc.end && resource_contains(&avail, &alloc)) {
                    new_res->start = alloc.start;
                    new_res->end = alloc.end;
                    return 0;
                }
            }
        }
        if (!cur || cur->end == root->end)
            break;
        if (cur != old)
            tmp.start = cur->end + 1;
        cur = cur->sibling;
    }
    return -EBUSY;
}

int reallocate_resource(resource_node *root, resource_node *old, resource_size_t size,
                        const resource_constraint_rec *c)
{
    resource_node found = *old;
    int err = resource_find_space(root, old, &found, size, c);
    if (err)
        return err;
    if (resource_contains(&found, old)) {
        old->start = found.start;
        old->end = found.end;
        return 0;
    }
    if (old->child)
        return -EBUSY;
    if (resource_contains(old, &found)) {
        old->start = found.start;
        old->end = found.end;
        return 0;
    }
    resource_unlink(old, false);
    old->start = found.start;
    old->end = found.end;
    BUG_ON(resource_insert_child(root, old));
    return 0;
}

} // namespace

int allocate_resource(resource_node *root, resource_node *new_res, resource_size_t size,
                      resource_size_t min, resource_size_t max, resource_size_t align,
                      resource_alignf alignf, void *alignf_data)
{
    resource_constraint_rec c = {min, max, align, alignf ? alignf : resource_align_start,
                                 alignf_data};
    if (new_res->parent)
        return reallocate_resource(root, new_res, size, &c);
    int err = resource_find_space(root, nullptr, new_res, size, &c);
    if (err >= 0 && resource_insert_child(root, new_res))
        err = -EBUSY;
    return err;
}

// __request_region once its first try met a conflict: nesting into a
// window, waiting for a muxed region, or giving up. The record's parent
// link holds the parent the first try went to.
static noinline resource_node *request_region_conflict(resource_node *res, resource_node *conflict, int flags)
{
    resource_node *parent = res->parent;
    // The first try left the record unlinked: its links start empty here.
    res->parent = nullptr;
    res->sibling = nullptr;
    for (;;) {
        if (conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY)
            pr_warn("resource: Unaddressable device %s %pR conflicts with %pR", conflict->name,
                    conflict, res);
        if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
            parent = conflict; // nest inside the window
        } else if (conflict->flags & (unsigned long)(unsigned int)flags & IORESOURCE_MUXED) {
            wait_entry wait;
            init_wait_entry(&wait, 0);
            (void)prepare_to_wait_exclusive(&muxed_region_wait, &wait, TASK_UNINTERRUPTIBLE);
            schedule();
            finish_wait(&muxed_region_wait, &wait);
        } else {
            resource_free(res);
            return nullptr;
        }
        res->flags = resource_type(parent) | (parent->flags & IORESOURCE_EXT_TYPE_BITS) | IORESOURCE_BUSY |
                     (unsigned long)(unsigned int)flags;
        res->desc = parent->desc;
        conflict = resource_insert_child(parent, res);
        if (!conflict)
            return res;
    }
}

// The record is the claim's own until it is linked: its parent link is set
// before the walk, so that the parent need not be kept across it, and the
// conflict's path takes it from there and clears it. The sibling link is
// set by the linking, or by the conflict's path, before anything reads it.
// The flags come third, where the conflict's path takes them.
static noinline __fast_path resource_node *request_region_link(resource_node *res, resource_node *parent, int flags,
                                                               resource_size_t start, resource_size_t n,
                                                               const char *name)
{
    const resource_size_t end = start + n - 1;
    res->start = start;
    res->end = end;
    res->name = name;
    res->flags = resource_type(parent) | (parent->flags & IORESOURCE_EXT_TYPE_BITS) | IORESOURCE_BUSY |
                 (unsigned long)(unsigned int)flags;
    res->desc = parent->desc;
    res->child = nullptr;
    res->parent = parent;
    if (unlikely(!resource_range_fits(parent, start, end)))
        return request_region_conflict(res, parent, flags);
    resource_node *conflict = resource_link_among_children(parent, res, start, end);
    if (likely(!conflict))
        return res;
    return request_region_conflict(res, conflict, flags);
}

__fast_path resource_node *__request_region(resource_node *parent, resource_size_t start, resource_size_t n,
                                            const char *name, int flags)
{
    // The arguments wait in the frame across the record's allocation, not
    // in saved registers, and are loaded from there as the linking's.
    struct {
        resource_node *parent;
        resource_size_t start, n;
        const char *name;
        int flags;
    } kept = {parent, start, n, name, flags};
    asm("" : "+m"(kept));
    resource_node *res = resource_record_take();
    if (!res)
        return nullptr;
    asm("" : "+m"(kept));
    return request_region_link(res, kept.parent, kept.flags, kept.start, kept.n, kept.name);
}

// The end first: the release works it out in a register of its own, and
// its start stays in the one it came in.
static noinline void release_region_missing(resource_size_t end, resource_size_t start)
{
    pr_warn("Trying to free nonexistent resource <%016llx-%016llx>\n", (unsigned long long)start,
            (unsigned long long)end);
}

// An unlinked muxed region: its waiters are woken before the record goes.
// Out of line, so that the usual release keeps nothing across a call.
static noinline void release_region_muxed(resource_node *res)
{
    wake_up(&muxed_region_wait);
    resource_free(res);
}

__fast_path void __release_region(resource_node *parent, resource_size_t start, resource_size_t n)
{
    resource_size_t end = start + n - 1;
    resource_node **head = &parent->child;
    for (;;) {
        // The end first: it alone rules out the siblings that lie before;
        // the first one left holds the range or, ordered and disjoint, so
        // does none of the rest.
        resource_node **p = resource_skip_ending_before(head, end);
        resource_node *res = *p;
        if (!res || res->start > start)
            break;
        if (!(res->flags & IORESOURCE_BUSY)) {
            head = &res->child;
            continue;
        }
        if (res->start != start || res->end != end)
            break;
        *p = res->sibling;
        if (unlikely(res->flags & IORESOURCE_MUXED))
            return release_region_muxed(res);
        resource_free(res);
        return;
    }
    release_region_missing(end, start);
}

// Pre-order: a resource, its children, its later siblings, climbing back.
static resource_node *next_resource(resource_node *p)
{
    if (p->child)
        return p->child;
    while (!p->sibling && p->parent)
        p = p->parent;
    return p->sibling;
}

static int iomem_find_next(u64 start, u64 end, unsigned long flags, unsigned long desc,
                           resource_node *result)
{
    if (start >= end)
        return -EINVAL;
    resource_node *p;
    for (p = iomem_resource.child; p; p = next_resource(p)) {
        if (p->start > end) {
            p = nullptr;
            break;
        }
        if (p->end < start)
            continue;
        if ((p->flags & flags) != flags)
            continue;
        if (desc != IORES_DESC_NONE && p->desc != desc)
            continue;
        break;
    }
    if (!p)
        return -ENODEV;
    *result = {};
    result->start = (resource_size_t)(start > p->start ? start : p->start);
    result->end = (resource_size_t)(end < p->end ? end : p->end);
    result->flags = p->flags;
    result->desc = p->desc;
    result->parent = p->parent;
    return 0;
}

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
                        int (*func)(resource_node *, void *))
{
    resource_node res;
    int ret = -EINVAL;
    while (start < end && !iomem_find_next(start, end, flags, desc, &res)) {
        ret = func(&res, arg);
        if (ret)
            break;
        start = (u64)res.end + 1;
    }
    return ret;
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *))
{
    u64 start = (u64)start_pfn << PAGE_SHIFT;
    u64 end = ((u64)(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
    resource_node res;
    int ret = -EINVAL;
    while (start < end &&
           !iomem_find_next(start, end, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, IORES_DESC_NONE, &res)) {
        u64 pfn = ((u64)res.start + PAGE_SIZE - 1) >> PAGE_SHIFT;
        u64 end_pfn = ((u64)res.end + 1) >> PAGE_SHIFT;
        if (end_pfn > pfn) {
            ret = func((unsigned long)pfn, (unsigned long)(end_pfn - pfn), arg);
            if (ret)
                break;
        }
        start = (u64)res.end + 1;
    }
    return ret;
}

static int is_ram_range(unsigned long, unsigned long, void *) { return 1; }

int page_is_ram(unsigned long pfn) { return walk_system_ram_range(pfn, 1, nullptr, is_ram_range) == 1; }

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc)
{
    u64 end = (u64)start + size - 1;
    int matching = 0, other = 0;
    for (resource_node *p = iomem_resource.child; p; p = p->sibling) {
        if (start > p->end || end < p->start)
            continue;
        if ((p->flags & flags) == flags && (desc == IORES_DESC_NONE || p->desc == desc))
            matching++;
        else
            other++;
    }
    if (!matching)
        return REGION_DISJOINT;
    return other ? REGION_MIXED : REGION_INTERSECTS;
}

int iomem_range_is_exclusive(u64 addr)
{
    if (!iomem_strict_checks)
        return 0;
    addr &= ~(u64)(PAGE_SIZE - 1);
    for (resource_node *p = iomem_resource.child; p; p = next_resource(p)) {
        if (p->start >= addr + PAGE_SIZE)
            break;
        if (p->end < addr)
            continue;
        if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE))
            return 1;
    }
    return 0;
}

resource_entry_rec *resource_list_create_entry(resource_node *res, size_t extra_size)
{
    auto *entry = static_cast<resource_entry_rec *>(kzalloc(sizeof(resource_entry_rec) + extra_size, GFP_KERNEL));
    if (entry) {
        INIT_LIST_HEAD(&entry->node);
        entry->res = res ? res : &entry->__res;
    }
    return entry;
}

void resource_list_free(list_head *head)
{
    while (!list_empty(head)) {
        auto *entry = container_of(head->next, resource_entry_rec, node);
        list_del(&entry->node);
        kfree(entry);
    }
}

// Device-managed forms.

namespace {

struct region_devres {
    resource_node *parent;
    resource_size_t start;
    resource_size_t n;
};

void devm_resource_release(device *, void *ptr) { release_resource(*static_cast<resource_node **>(ptr)); }

int devm_resource_match(device *, void *res, void *data)
{
    return *static_cast<resource_node **>(res) == data;
}

void devm_region_release(device *, void *res)
{
    auto *r = static_cast<region_devres *>(res);
    __release_region(r->parent, r->start, r->n);
}

int devm_region_match(device *, void *res, void *match_data)
{
    auto *a = static_cast<region_devres *>(res), *b = static_cast<region_devres *>(match_data);
    return a->parent == b->parent && a->start == b->start && a->n == b->n;
}

} // namespace

int devm_request_resource(device *dev, resource_node *root, resource_node *new_res)
{
    auto *ptr = static_cast<resource_node **>(
        devres_alloc_node(devm_resource_release, sizeof(resource_node *), GFP_KERNEL, -1));
    if (!ptr)
        return -ENOMEM;
    *ptr = new_res;
    resource_node *conflict = resource_request_or_conflict(root, new_res);
    if (conflict) {
        _dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", new_res, conflict->name,
                 conflict);
        devres_free(ptr);
        return -EBUSY;
    }
    devres_add(dev, ptr);
    return 0;
}

void devm_release_resource(device *dev, resource_node *new_res)
{
    WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, new_res));
}

resource_node *__devm_request_region(device *dev, resource_node *parent, resource_size_t start,
                                     resource_size_t n, const char *name)
{
    auto *dr = static_cast<region_devres *>(
        devres_alloc_node(devm_region_release, sizeof(region_devres), GFP_KERNEL, -1));
    if (!dr)
        return nullptr;
    *dr = {parent, start, n};
    resource_node *res = __request_region(parent, start, n, name, 0);
    if (res)
        devres_add(dev, dr);
    else
        devres_free(dr);
    return res;
}

void __devm_release_region(device *dev, resource_node *parent, resource_size_t start,
                           resource_size_t n)
{
    region_devres match = {parent, start, n};
    WARN_ON(devres_release(dev, devm_region_release, devm_region_match, &match));
}

// Boot options.

int iomem_option(char *str)
{
    if (strstr(str, "relaxed"))
        iomem_strict_checks = 0;
    else if (strstr(str, "strict"))
        iomem_strict_checks = 1;
    return 1;
}
boot_option("iomem=", iomem_option);

int reserve_option(char *str)
{
    static constinit int reserved = 0;
    constexpr int MAXRESERVE = 4;
    static constinit resource_node reserve[MAXRESERVE] = {};

    for (;;) {
        int io_start, io_num;
        if (get_option(&str, &io_start) != 2)
            break;
        if (get_option(&str, &io_num) == 0)
            break;
        if (io_num && reserved < MAXRESERVE) {
            resource_node *res = &reserve[reserved];
            resource_node *parent = (u32)io_start < 0x10000 ? &ioport_resource : &iomem_resource;
            *res = {};
            res->name = "reserved";
            res->start = (resource_size_t)io_start;
            res->end = (resource_size_t)io_start + (resource_size_t)io_num - 1;
            res->flags = resource_type(parent) | IORESOURCE_BUSY;
            res->desc = IORES_DESC_NONE;
            if (request_resource(parent, res) == 0)
                reserved++;
        }
    }
    return 1;
}
boot_option("reserve=", reserve_option);

// /proc/iomem and /proc/ioports.

namespace {

constexpr int cap_sys_admin = 21; // CAP_SYS_ADMIN

struct resource_seq_state {
    bool show_addresses; // decided when reading starts at the top
};

template <resource_node *Root>
void *r_start(seq_file *m, loff_t *pos)
{
    auto *state = static_cast<resource_seq_state *>(m->private_data);
    if (*pos == 0)
        state->show_addresses = capable(cap_sys_admin);
    resource_node *p = Root->child;
    for (loff_t l = 0; p && l < *pos; l++)
        p = next_resource(p);
    return p;
}

void *r_next(seq_file *, void *v, loff_t *pos)
{
    (*pos)++;
    return next_resource(static_cast<resource_node *>(v));
}

void r_stop(seq_file *, void *) {}

template <resource_node *Root>
int r_show(seq_file *m, void *v)
{
    auto *state = static_cast<resource_seq_state *>(m->private_data);
    auto *r = static_cast<resource_node *>(v);
    int width = Root->end < 0x10000 ? 4 : 8;
    int depth = 0;
    for (resource_node *p = r->parent; p && p != Root && depth < 5; p = p->parent)
        depth++;
    unsigned long long start = state->show_addresses ? r->start : 0;
    unsigned long long end = state->show_addresses ? r->end : 0;
    seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start, width, end,
               r->name ? r->name : "<BAD>");
    return 0;
}

constexpr seq_operations iomem_seq_ops = {
    .start = r_start<&iomem_resource>,
    .stop = r_stop,
    .next = r_next,
    .show = r_show<&iomem_resource>,
};

constexpr seq_operations ioport_seq_ops = {
    .start = r_start<&ioport_resource>,
    .stop = r_stop,
    .next = r_next,
    .show = r_show<&ioport_resource>,
};

} // namespace

int iomem_proc_init()
{
    proc_create_seq_private("ioports", 0444, nullptr, &ioport_seq_ops, sizeof(resource_seq_state), nullptr);
    proc_create_seq_private("iomem", 0444, nullptr, &iomem_seq_ops, sizeof(resource_seq_state), nullptr);
    return 0;
}
device_startup_call(iomem_proc_init);
