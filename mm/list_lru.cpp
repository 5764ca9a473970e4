// Object LRU lists: one list per node and, for memcg-aware lists, one per
// kernel-memory id of a cgroup. Node 0 is the only node.
#include <morvu/list_lru.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/memcontrol.h>
#include <morvu/mutex.h>
#include <morvu/shrinker.h>
#include <morvu/slab.h>

// Keeps items on linked lists that can be counted and walked, with a count per list and a total
// per node. Adding and deleting pick the list through the item's cgroup, while walks hand each
// item to a callback whose verdict decides the bookkeeping. A list_lru stays linked in this
// registry from successful set-up until it is destroyed, so that growing the id range and draining
// a cgroup can reach it. Set-up and teardown take the cache-id lock first and the registry mutex
// inside it.
static constinit LIST_HEAD(list_lru_registry);
static constinit DEFINE_MUTEX(list_lru_registry_mutex);

static list_lru_memcg_array *list_lru_memcg_array_alloc(int size)
{
    return static_cast<list_lru_memcg_array *>(
        kzalloc(sizeof(list_lru_memcg_array) + (size_t)size * sizeof(list_lru_list *), GFP_KERNEL));
}

static void list_lru_memcg_lists_free(list_lru_memcg_array *a, int begin, int end)
{
    for (int i = begin; i < end; i++) {
        kfree(a->lru[i]);
        a->lru[i] = nullptr;
    }
}

// Fills the slots from begin up to, but not including, end. If slot i fails, those from begin to i
// - 1 are freed again, so the caller gets all or nothing.
static int list_lru_memcg_lists_alloc(list_lru_memcg_array *a, int begin, int end)
{
    for (int i = begin; i < end; i++) {
        auto *l = static_cast<list_lru_list *>(kmalloc(sizeof(list_lru_list), GFP_KERNEL));
        if (!l) {
            list_lru_memcg_lists_free(a, begin, i);
            return -ENOMEM;
        }
        INIT_LIST_HEAD(&l->list);
        l->nr_items = 0;
        a->lru[i] = l;
    }
    return 0;
}

// Frees the array alone, because the larger array that replaced it points to the same lists.
static void list_lru_free_rcu(rcu_callback_node *head)
{
    kfree(container_of(head, list_lru_memcg_array, rcu));
}

int __list_lru_init(list_lru *lru, bool memcg_aware, void *, shrinker *s)
{
    int err = -ENOMEM;
    lru->shrinker_id = s ? s->id : -1;
    // Held from before memcg_nr_cache_ids is read until registration: a growth in between would
    // miss this list_lru and leave its array too short.
    memcg_cache_ids_lock();
    lru->node = static_cast<list_lru_per_node *>(kcalloc(1, sizeof(list_lru_per_node), GFP_KERNEL));
    if (!lru->node)
        goto out;
    INIT_LIST_HEAD(&lru->node->lru.list);
    lru->memcg_aware = memcg_aware;
    if (memcg_aware) {
        list_lru_memcg_array *a = list_lru_memcg_array_alloc(memcg_nr_cache_ids);
        // A null array skips the second call and kfree accepts null, so one cleanup serves both
        // failures. Clearing the node pointer makes a later list_lru_destroy return at once.
        if (!a || list_lru_memcg_lists_alloc(a, 0, memcg_nr_cache_ids)) {
            kfree(a);
            kfree(lru->node);
            lru->node = nullptr;
            goto out;
        }
        lru->node->memcg_lrus = a;
    }
    mutex_lock(&list_lru_registry_mutex);
    list_add_tail(&lru->list, &list_lru_registry);
    mutex_unlock(&list_lru_registry_mutex);
    err = 0;
out:
    memcg_cache_ids_unlock();
    return err;
}

void list_lru_destroy(list_lru *lru)
{
    if (!lru->node)
        return;
    memcg_cache_ids_lock();
    mutex_lock(&list_lru_registry_mutex);
    list_del(&lru->list);
    mutex_unlock(&list_lru_registry_mutex);
    if (list_lru_memcg_array *a = lru->node->memcg_lrus) {
        list_lru_memcg_lists_free(a, 0, memcg_nr_cache_ids);
        kfree(a);
    }
    kfree(lru->node);
    lru->node = nullptr;
    lru->shrinker_id = -1;
    memcg_cache_ids_unlock();
}

// The list of a cgroup's id, or the node's own list.
static list_lru_list *list_lru_of_memcg(list_lru_per_node *n, mem_cgroup *memcg)
{
    if (n->memcg_lrus && memcg && memcg->kmemcg_id >= 0)
        return n->memcg_lrus->lru[memcg->kmemcg_id];
    return &n->lru;
}

bool list_lru_add(list_lru *lru, list_head *item)
{
    // An item linked to itself counts as being on no list, so it must be initialised before its
    // first add. Adding it twice returns false and changes no count.
    if (!list_empty(item))
        return false;
    list_lru_per_node *n = lru->node;
    mem_cgroup *memcg = lru->memcg_aware ? memcg_from_object(item) : nullptr;
    list_lru_list *l = list_lru_of_memcg(n, memcg);
    list_add_tail(item, &l->list);
    // Only the step from 0 to 1 sets the shrinker bit.
    if (!l->nr_items++)
        memcg_set_shrinker_bit(memcg, 0, lru->shrinker_id);
    n->nr_items++;
    return true;
}

bool list_lru_del(list_lru *lru, list_head *item)
{
    if (list_empty(item))
        return false;
    list_lru_per_node *n = lru->node;
    mem_cgroup *memcg = lru->memcg_aware ? memcg_from_object(item) : nullptr;
    list_del_init(item);
    // The cgroup must still lead to the list that holds the item, or the wrong count drops.
    list_lru_of_memcg(n, memcg)->nr_items--;
    n->nr_items--;
    return true;
}

// Meant for walk callbacks. It lowers only the list's own count; the walk lowers the node total
// when the callback returns one of the removed codes, so the two must go together.
void list_lru_isolate(list_lru_list *list, list_head *item)
{
    list_del_init(item);
    list->nr_items--;
}

void list_lru_isolate_move(list_lru_list *list, list_head *item, list_head *head)
{
    list_move(item, head);
    list->nr_items--;
}

unsigned long list_lru_count_one(list_lru *lru, int, mem_cgroup *memcg)
{
    return (unsigned long)list_lru_of_memcg(lru->node, memcg)->nr_items;
}

unsigned long list_lru_count_node(list_lru *lru, int) { return (unsigned long)lru->node->nr_items; }

// A negative id selects the node's own list. The budget in nr_to_walk is lowered in place, so a
// caller can spend the rest on another list.
static unsigned long list_lru_walk_list(list_lru_per_node *n, int id, list_lru_walk_cb isolate, void *cb_arg,
                                        unsigned long *nr_to_walk)
{
    list_lru_list *l = (n->memcg_lrus && id >= 0) ? n->memcg_lrus->lru[id] : &n->lru;
    unsigned long isolated = 0;
restart:
    // next is read before the callback runs, because the callback may unlink the item. If next
    // itself may have gone, the callback must ask for a restart from the head.
    for (list_head *item = l->list.next, *next = item->next; item != &l->list; item = next, next = item->next) {
        if (!*nr_to_walk)
            break;
        // Each visit is charged, repeats after a restart included, so restarts can't go on
        // forever.
        --*nr_to_walk;
        switch (isolate(item, l, &n->lock, cb_arg)) {
        case list_lru_walk_removed_restart:
            isolated++;
            n->nr_items--;
            goto restart;
        case list_lru_walk_removed:
            isolated++;
            n->nr_items--;
            break;
        case list_lru_walk_rotate:
            // Rotated items can come round again in the same walk: with A, B and C all rotated and
            // a budget of 5, the visits are A, B, C, A, B.
            list_move_tail(item, &l->list);
            break;
        case list_lru_walk_skip:
            break;
        case list_lru_walk_restart:
            goto restart;
        default:
            BUG();
        }
    }
    return isolated;
}

static int list_lru_memcg_id(list_lru *lru, mem_cgroup *memcg)
{
    return (lru->memcg_aware && memcg) ? memcg->kmemcg_id : -1;
}

unsigned long list_lru_walk_one(list_lru *lru, int, mem_cgroup *memcg, list_lru_walk_cb isolate, void *cb_arg,
                                unsigned long *nr_to_walk)
{
    return list_lru_walk_list(lru->node, list_lru_memcg_id(lru, memcg), isolate, cb_arg, nr_to_walk);
}

unsigned long list_lru_walk_irqoff(list_lru *lru, int nid, mem_cgroup *memcg, list_lru_walk_cb isolate,
                                   void *cb_arg, unsigned long *nr_to_walk)
{
    const unsigned long flags = arch_local_irq_save();
    const unsigned long r = list_lru_walk_one(lru, nid, memcg, isolate, cb_arg, nr_to_walk);
    arch_local_irq_restore(flags);
    return r;
}

unsigned long list_lru_walk_node(list_lru *lru, int, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk)
{
    unsigned long isolated = list_lru_walk_list(lru->node, -1, isolate, cb_arg, nr_to_walk);
    if (lru->memcg_aware)
        for (int id = 0; id < memcg_nr_cache_ids && *nr_to_walk > 0; id++)
            isolated += list_lru_walk_list(lru->node, id, isolate, cb_arg, nr_to_walk);
    return isolated;
}

// Undoes the growth of the lists from 'last' back to the first registered.
static void list_lru_memcg_resize_undo(list_lru *last, int old_size, int new_size)
{
    // Only the added slots are freed; the larger arrays stay in place with their old lists.
    for (list_head *p = &last->list; p != &list_lru_registry; p = p->prev) {
        list_lru *lru = container_of(p, list_lru, list);
        if (lru->memcg_aware)
            list_lru_memcg_lists_free(lru->node->memcg_lrus, old_size, new_size);
    }
}

// Growing from 4 to 8 copies pointers 0 to 3 and allocates lists 4 to 7, so items and counts stay
// where they are. memcg_nr_cache_ids is read here but not updated.
int list_lru_memcg_resize_all(int new_size)
{
    const int old_size = memcg_nr_cache_ids;
    int err = 0;
    mutex_lock(&list_lru_registry_mutex);
    list_lru *lru;
    list_for_each_entry(lru, &list_lru_registry, list) {
        if (!lru->memcg_aware)
            continue;
        BUG_ON(new_size < old_size);
        list_lru_memcg_array *na = list_lru_memcg_array_alloc(new_size);
        if (!na || list_lru_memcg_lists_alloc(na, old_size, new_size)) {
            kfree(na);
            // The first entry has the bare registry head before it, which lies in no list_lru, and
            // there is nothing to undo.
            if (lru->list.prev != &list_lru_registry)
                list_lru_memcg_resize_undo(container_of(lru->list.prev, list_lru, list), old_size, new_size);
            err = -ENOMEM;
            break;
        }
        list_lru_memcg_array *oa = lru->node->memcg_lrus;
        for (int i = 0; i < old_size; i++)
            na->lru[i] = oa->lru[i];
        const unsigned long flags = arch_local_irq_save();
        lru->node->memcg_lrus = na;
        arch_local_irq_restore(flags);
        // Queued only after the new array is in place; readers that still hold the old one keep it
        // until the grace period ends.
        call_rcu(&oa->rcu, list_lru_free_rcu);
    }
    mutex_unlock(&list_lru_registry_mutex);
    return err;
}

// src_idx must differ from the target's id, as a list can't be spliced into itself. A null target
// or a negative id means the node's own list.
void list_lru_memcg_drain_all(int src_idx, mem_cgroup *dst_memcg)
{
    const int dst_idx = dst_memcg ? dst_memcg->kmemcg_id : -1;
    mutex_lock(&list_lru_registry_mutex);
    list_lru *lru;
    list_for_each_entry(lru, &list_lru_registry, list) {
        if (!lru->memcg_aware)
            continue;
        const unsigned long flags = arch_local_irq_save();
        list_lru_per_node *n = lru->node;
        list_lru_list *src = n->memcg_lrus->lru[src_idx];
        list_lru_list *dst = dst_idx >= 0 ? n->memcg_lrus->lru[dst_idx] : &n->lru;
        list_splice_init(&src->list, &dst->list);
        // The node total stays as it is, because both lists belong to the same node: counts of 3
        // and 2 become 0 and 5.
        if (src->nr_items) {
            dst->nr_items += src->nr_items;
            memcg_set_shrinker_bit(dst_memcg, 0, lru->shrinker_id);
            src->nr_items = 0;
        }
        arch_local_irq_restore(flags);
    }
    mutex_unlock(&list_lru_registry_mutex);
}
