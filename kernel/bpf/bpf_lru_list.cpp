// LRU lists of the LRU hash maps: every element, used or free, is on one
// list. A common LRU hands nodes to each processor's local free list 128 at
// a time; a per-processor LRU keeps one list set per processor. Eviction
// calls back into the hash table to take the element out of its bucket,
// so the table never holds a bucket lock while calling in here.
#include <morvu/bpf_maps.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/percpu.h>
#include <morvu/printk.h>

namespace {

// Chooses the node for a new hash element and evicts an old one when none is free. Nodes enter
// through lru_populate, leave the free list in lru_pop_free and return in lru_push_free. A node's
// type names the list it is on and so the lock that guards it: the local lock for the two local
// types, the list set's lock for the others. Where both are held, the local lock is taken first.
// The ref byte marks a node as used; this code only reads and clears it.
bool is_local_type(u8 t) { return t == LRU_LOCAL_FREE || t == LRU_LOCAL_PENDING; }
lru_node *node_of(list_head *l) { return container_of(l, lru_node, list); }

void list_set_init(bpf_lru_list *l)
{
    for (auto &h : l->lists)
        INIT_LIST_HEAD(&h);
    l->counts[0] = l->counts[1] = 0;
    // Pointing at the list head means no node has been reached yet; rotate_inactive steps over the
    // head.
    l->next_inactive_rotation = &l->lists[LRU_INACTIVE];
    spin_lock_init(&l->lock);
}

// Only types below LRU_FREE, the active and inactive lists, have counters; others must not index
// the array.
void count_dec(bpf_lru_list *l, u8 type)
{
    if (type < LRU_FREE)
        l->counts[type]--;
}
void count_inc(bpf_lru_list *l, u8 type)
{
    if (type < LRU_FREE)
        l->counts[type]++;
}

// Has to run before a node leaves its place. The rotation then resumes at the neighbour instead of
// following the node into another list.
void cursor_fix(bpf_lru_list *l, lru_node *n)
{
    if (l->next_inactive_rotation == &n->list)
        l->next_inactive_rotation = n->list.prev;
}

// Moves a node between lists of the set, with the set's lock held. The node goes to the front even
// when its type stays the same, which is how rotate_active gives a used node another round.
void node_move(bpf_lru_list *l, lru_node *n, u8 type)
{
    if (is_local_type(n->type)) {
        WARN_ONCE(1, "bpf lru: move of a local node\n");
        return;
    }
    if (n->type != type) {
        count_dec(l, n->type);
        count_inc(l, type);
        n->type = type;
    }
    n->ref = 0;
    cursor_fix(l, n);
    list_move(&n->list, &l->lists[type]);
}

void node_move_to_free(bpf_lru_list *l, lru_node *n, list_head *free_list, u8 free_type)
{
    if (is_local_type(n->type)) {
        WARN_ONCE(1, "bpf lru: free move of a local node\n");
        return;
    }
    cursor_fix(l, n);
    count_dec(l, n->type);
    n->type = free_type;
    list_move(&n->list, free_list);
}

// Takes a pending node into the set. The rotation cursor cannot point at it, so it needs no
// fixing.
void node_move_in(bpf_lru_list *l, lru_node *n, u8 type)
{
    if (!is_local_type(n->type)) {
        WARN_ONCE(1, "bpf lru: move in of a global node\n");
        return;
    }
    count_inc(l, type);
    n->type = type;
    n->ref = 0;
    list_move(&n->list, &l->lists[type]);
}

void rotate_active(const htab_lru *lru, bpf_lru_list *l)
{
    list_head *head = &l->lists[LRU_ACTIVE];
    if (list_empty(head))
        return;
    // Used nodes go back to the front of this same list. Stopping at the node that was first at
    // the start keeps a short list from being walked twice.
    lru_node *first = node_of(head->next);
    u32 i = 0;
    for (list_head *p = head->prev, *prev; p != head && i < lru->nr_scans; p = prev) {
        prev = p->prev;
        lru_node *n = node_of(p);
        node_move(l, n, n->ref ? LRU_ACTIVE : LRU_INACTIVE);
        i++;
        if (n == first)
            break;
    }
}

// Sweeps backwards from where the last call ended and promotes used nodes; unused ones stay in
// place. At most nr_scans nodes are looked at per call.
void rotate_inactive(const htab_lru *lru, bpf_lru_list *l)
{
    list_head *head = &l->lists[LRU_INACTIVE];
    if (list_empty(head))
        return;
    // The node after the cursor is the last one of a full circle. With nodes 1, 2, 3 and the
    // cursor at 2, the order is 2, 1, 3.
    list_head *last = l->next_inactive_rotation->next;
    if (last == head)
        last = last->next;
    list_head *cur = l->next_inactive_rotation;
    u32 i = 0;
    while (i < lru->nr_scans) {
        if (cur == head) {
            cur = cur->prev;
            continue;
        }
        lru_node *n = node_of(cur);
        list_head *prev = cur->prev;
        if (n->ref)
            node_move(l, n, LRU_ACTIVE);
        i++;
        if (cur == last) {
            cur = prev;
            break;
        }
        cur = prev;
    }
    l->next_inactive_rotation = cur;
}

void rotate(const htab_lru *lru, bpf_lru_list *l)
{
    if (l->counts[LRU_INACTIVE] < l->counts[LRU_ACTIVE])
        rotate_active(lru, l);
    rotate_inactive(lru, l);
}

// Frees up to target nodes from the old end of the inactive list, within nr_scans steps. The table
// may refuse to give up an element, and its node then stays. If nothing was freed, a second walk
// takes one node whether used or not; 0 means that failed too.
u32 list_shrink(const htab_lru *lru, bpf_lru_list *l, u32 target, list_head *free_list, u8 free_type)
{
    list_head *head = &l->lists[LRU_INACTIVE];
    u32 freed = 0, i = 0;
    for (list_head *p = head->prev, *prev; p != head && i < lru->nr_scans && freed < target; p = prev, i++) {
        prev = p->prev;
        lru_node *n = node_of(p);
        if (n->ref) {
            node_move(l, n, LRU_ACTIVE);
        } else if (lru->del_from_htab(lru->del_arg, n)) {
            node_move_to_free(l, n, free_list, free_type);
            freed++;
        }
    }
    if (freed)
        return freed;
    // Forced: ignore reference bytes.
    list_head *forced = list_empty(head) ? &l->lists[LRU_ACTIVE] : head;
    // No scan limit here: the walk goes on until the table gives up one element.
    for (list_head *p = forced->prev, *prev; p != forced; p = prev) {
        prev = p->prev;
        lru_node *n = node_of(p);
        if (lru->del_from_htab(lru->del_arg, n)) {
            node_move_to_free(l, n, free_list, free_type);
            return 1;
        }
    }
    return 0;
}

// hash_offset counts from the node, not from the start of the element.
void set_hash(const htab_lru *lru, lru_node *n, u32 hash)
{
    *reinterpret_cast<u32 *>(reinterpret_cast<u8 *>(n) + lru->hash_offset) = hash;
}

// Returns null only if the free list is empty and list_shrink could evict nothing. The node
// returned is already on the inactive list.
lru_node *percpu_pop(htab_lru *lru, u32 hash)
{
    bpf_lru_list *l = lru->percpu_lru; // processor 0
    spin_lock_irqsave_guard g(&l->lock);
    rotate(lru, l);
    list_head *free_list = &l->lists[LRU_FREE];
    if (list_empty(free_list))
        list_shrink(lru, l, LRU_PERCPU_FREE_TARGET, free_list, LRU_FREE);
    if (list_empty(free_list))
        return nullptr;
    lru_node *n = node_of(free_list->next);
    set_hash(lru, n, hash);
    n->ref = 0;
    node_move(l, n, LRU_INACTIVE);
    return n;
}

// Called with the local lock held. Pending nodes go back to the common lists first, so they take
// part in the rotation and can be evicted by the shrink below.
void local_refill(htab_lru *lru, lru_local_lists *loc)
{
    bpf_lru_list *l = &lru->common;
    spin_lock_irqsave_guard g(&l->lock);
    for (list_head *p = loc->pending_list.prev, *prev; p != &loc->pending_list; p = prev) {
        prev = p->prev;
        lru_node *n = node_of(p);
        node_move_in(l, n, n->ref ? LRU_ACTIVE : LRU_INACTIVE);
    }
    rotate(lru, l);
    u32 moved = 0;
    list_head *gfree = &l->lists[LRU_FREE];
    while (moved < LRU_LOCAL_FREE_TARGET && !list_empty(gfree)) {
        lru_node *n = node_of(gfree->next);
        node_move_to_free(l, n, &loc->free_list, LRU_LOCAL_FREE);
        moved++;
    }
    // Eviction covers only the shortfall: with 100 of 128 nodes found free, 28 are asked for.
    if (moved < LRU_LOCAL_FREE_TARGET)
        list_shrink(lru, l, LRU_LOCAL_FREE_TARGET - moved, &loc->free_list, LRU_LOCAL_FREE);
}

// The node must be off every list. lru_push_free later uses cpu to find the local lists again.
void local_pending_add(htab_lru *lru, lru_local_lists *loc, lru_node *n, u32 hash)
{
    set_hash(lru, n, hash);
    n->cpu = 0;
    n->type = LRU_LOCAL_PENDING;
    n->ref = 0;
    list_add(&n->list, &loc->pending_list);
}

// Takes the oldest unused node first; the second pass accepts used ones as well.
lru_node *local_pop_pending(htab_lru *lru, lru_local_lists *loc)
{
    for (int pass = 0; pass < 2; pass++)
        for (list_head *p = loc->pending_list.prev, *prev; p != &loc->pending_list; p = prev) {
            prev = p->prev;
            lru_node *n = node_of(p);
            if ((pass || !n->ref) && lru->del_from_htab(lru->del_arg, n)) {
                list_del_init(&n->list);
                return n;
            }
        }
    return nullptr;
}

lru_node *common_pop(htab_lru *lru, u32 hash)
{
    lru_local_lists *loc = lru->local; // processor 0
    {
        // The block ends before the stealing starts, so two local locks are not held together.
        spin_lock_irqsave_guard g(&loc->lock);
        if (list_empty(&loc->free_list))
            local_refill(lru, loc);
        if (!list_empty(&loc->free_list)) {
            lru_node *n = node_of(loc->free_list.next);
            list_del_init(&n->list);
            local_pending_add(lru, loc, n, hash);
            return n;
        }
    }
    // Steal round all processors, starting at the recorded one.
    lru_node *n = nullptr;
    u16 cpu = loc->next_steal;
    for (u32 tried = 0; tried < BPF_NR_CPUS && !n; tried++) {
        lru_local_lists *victim = lru->local + cpu;
        spin_lock_irqsave_guard g(&victim->lock);
        if (!list_empty(&victim->free_list)) {
            n = node_of(victim->free_list.next);
            list_del_init(&n->list);
        } else {
            n = local_pop_pending(lru, victim);
        }
        cpu = (u16)((cpu + 1) % BPF_NR_CPUS);
    }
    // The next steal starts behind the last processor tried, which spreads the load.
    loc->next_steal = cpu;
    if (n) {
        spin_lock_irqsave_guard g(&loc->lock);
        local_pending_add(lru, loc, n, hash);
    }
    return n;
}

} // namespace

int lru_init(htab_lru *lru, bool percpu, u32 hash_offset, lru_delete_fn del, void *arg)
{
    lru->percpu = percpu;
    lru->hash_offset = hash_offset;
    lru->del_from_htab = del;
    lru->del_arg = arg;
    lru->local = nullptr;
    lru->percpu_lru = nullptr;
    if (percpu) {
        lru->percpu_lru = static_cast<bpf_lru_list *>(
            __alloc_percpu_gfp(sizeof(bpf_lru_list), alignof(bpf_lru_list), GFP_KERNEL));
        if (!lru->percpu_lru)
            return -ENOMEM;
        list_set_init(lru->percpu_lru);
        lru->nr_scans = LRU_PERCPU_FREE_TARGET;
    } else {
        lru->local = static_cast<lru_local_lists *>(
            __alloc_percpu_gfp(sizeof(lru_local_lists), alignof(lru_local_lists), GFP_KERNEL));
        if (!lru->local)
            return -ENOMEM;
        INIT_LIST_HEAD(&lru->local->free_list);
        INIT_LIST_HEAD(&lru->local->pending_list);
        lru->local->next_steal = 0;
        spin_lock_init(&lru->local->lock);
        list_set_init(&lru->common);
        lru->nr_scans = LRU_LOCAL_FREE_TARGET;
    }
    return 0;
}

// Nodes lie elem_size apart: offset 16 and size 64 give 16, 80, 144. No lock is taken, so this has
// to run before the lists are in use.
void lru_populate(htab_lru *lru, void *first, u32 node_offset, u32 elem_size, u32 count)
{
    bpf_lru_list *l = lru->percpu ? lru->percpu_lru : &lru->common;
    u8 *p = static_cast<u8 *>(first) + node_offset;
    for (u32 i = 0; i < count; i++, p += elem_size) {
        lru_node *n = reinterpret_cast<lru_node *>(p);
        n->type = LRU_FREE;
        n->ref = 0;
        n->cpu = 0;
        list_add(&n->list, &l->lists[LRU_FREE]);
    }
}

lru_node *lru_pop_free(htab_lru *lru, u32 hash)
{
    return lru->percpu ? percpu_pop(lru, hash) : common_pop(lru, hash);
}

void lru_push_free(htab_lru *lru, lru_node *n)
{
    if (lru->percpu) {
        bpf_lru_list *l = lru->percpu_lru + n->cpu;
        spin_lock_irqsave_guard g(&l->lock);
        node_move(l, n, LRU_FREE);
        return;
    }
    if (n->type == LRU_FREE || n->type == LRU_LOCAL_FREE) {
        WARN_ONCE(1, "bpf lru: push of a free node\n");
        return;
    }
    if (n->type == LRU_LOCAL_PENDING) {
        lru_local_lists *loc = lru->local + n->cpu;
        spin_lock_irqsave_guard g(&loc->lock);
        // Tested again under the lock, since local_refill may have moved the node to the common
        // lists in between. In that case the common path below frees it.
        if (n->type == LRU_LOCAL_PENDING) {
            n->type = LRU_LOCAL_FREE;
            n->ref = 0;
            list_move(&n->list, &loc->free_list);
            return;
        }
    }
    spin_lock_irqsave_guard g(&lru->common.lock);
    node_move(&lru->common, n, LRU_FREE);
}

// One of the two pointers is null, depending on the mode chosen in lru_init, and free_percpu
// accepts that.
void lru_destroy(htab_lru *lru)
{
    free_percpu(lru->local);
    free_percpu(lru->percpu_lru);
    lru->local = nullptr;
    lru->percpu_lru = nullptr;
}
