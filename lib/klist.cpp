// Reference-counted lists. The list lock guards links, dead marks and the
// counts' drop to zero; the get and put callbacks run outside it, and put
// may drop the last reference of the object that embeds the node.
#include <morvu/klist.h>
#include <morvu/sched.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>

#define KNODE_DEAD 1ul

namespace {
struct klist_remove_waiter {
    list_head list;
    klist_node *node;
    task_struct *process;
    int woken;
};

constinit LIST_HEAD(klist_waiter_list);
constinit DEFINE_SPINLOCK(klist_waiter_lock);

klist *knode_klist(const klist_node *n) { return reinterpret_cast<klist *>(n->n_klist & ~KNODE_DEAD); }
bool knode_dead(const klist_node *n) { return n->n_klist & KNODE_DEAD; }

void knode_set_klist(klist_node *n, klist *k)
{
    n->n_klist = reinterpret_cast<unsigned long>(k);
    // The owner may not carry a stale dead mark.
    WARN_ON(knode_dead(n));
}

void knode_kill(klist_node *n)
{
    WARN_ON(knode_dead(n));
    n->n_klist |= KNODE_DEAD;
}

void klist_node_setup(klist *k, klist_node *n)
{
    INIT_LIST_HEAD(&n->n_node);
    refcount_set(&n->n_ref, 1);
    knode_set_klist(n, k);
    if (k->get)
        k->get(n);
}

// List lock held.
noinline void klist_node_release(klist_node *n)
{
    WARN_ON(!knode_dead(n));
    list_del(&n->n_node);
    {
        spin_lock_irqsave_guard guard(&klist_waiter_lock);
        list_head *pos = klist_waiter_list.next;
        while (pos != &klist_waiter_list) {
            auto *waiter = container_of(pos, klist_remove_waiter, list);
            pos = pos->next;
            if (waiter->node != n)
                continue;
            list_del(&waiter->list);
            waiter->woken = 1;
            smp_mb();
            wake_up_process(waiter->process);
        }
    }
    n->n_klist = 0;
}

// List lock held. True when the node was released.
bool klist_dec_and_del(klist_node *n)
{
    if (!refcount_dec_and_test(&n->n_ref))
        return false;
    klist_node_release(n);
    return true;
}

void klist_node_put(klist_node *n, bool kill)
{
    klist *k = knode_klist(n);
    void (*put)(klist_node *) = k->put;
    spin_lock(&k->k_lock);
    if (kill)
        knode_kill(n);
    if (!klist_dec_and_del(n))
        put = nullptr;
    spin_unlock(&k->k_lock);
    if (put)
        put(n);
}

// n goes next to pos, on pos's list even when pos is dead.
void klist_add_at(klist_node *n, klist_node *pos, bool before)
{
    klist *k = knode_klist(pos);
    klist_node_setup(k, n);
    spin_lock(&k->k_lock);
    if (before)
        list_add_tail(&n->n_node, &pos->n_node);
    else
        list_add(&n->n_node, &pos->n_node);
    spin_unlock(&k->k_lock);
}

// One step from the current node towards the tail (forward) or the head,
// specialised per direction.
template <bool forward> list_head *klist_adjacent(list_head *p) { return forward ? p->next : p->prev; }

// The whole step: the node left behind may be released (and the list's
// put run on it), dead nodes are skipped, and counts are checked.
template <bool forward> noinline klist_node *klist_step_full(klist_iter *i)
{
    klist *k = i->i_klist;
    klist_node *last = i->i_cur;
    list_head *head = &k->k_list;
    klist_node *next = nullptr;
    bool released = false;
    unsigned long flags;
    spin_lock_irqsave(&k->k_lock, flags);
    list_head *pos = klist_adjacent<forward>(last ? &last->n_node : head);
    if (last && refcount_dec_and_test(&last->n_ref)) {
        klist_node_release(last);
        released = true;
    }
    i->i_cur = nullptr;
    for (; pos != head; pos = klist_adjacent<forward>(pos)) {
        klist_node *n = container_of(pos, klist_node, n_node);
        if (!knode_dead(n)) {
            refcount_inc(&n->n_ref);
            next = i->i_cur = n;
            break;
        }
    }
    spin_unlock_irqrestore(&k->k_lock, flags);
    if (released && k->put)
        k->put(last);
    return next;
}

// Counts that a plain decrement or increment leaves in range.
bool kref_can_drop(const klist_node *n) { return (int)refcount_read(&n->n_ref) > 1; }
bool kref_can_take(const klist_node *n)
{
    int c = (int)refcount_read(&n->n_ref);
    return c > 0 && c != __INT_MAX__;
}

// The usual step, with no call: the node left behind keeps other
// references and the neighbour is live or the list's end. Every drop of a
// count happens under the list lock, so what is read here holds until the
// lock goes; anything else takes the whole step.
template <bool forward> klist_node *klist_step(klist_iter *i)
{
    klist *k = i->i_klist;
    klist_node *last = i->i_cur;
    list_head *head = &k->k_list;
    unsigned long flags;
    spin_lock_irqsave(&k->k_lock, flags);
    list_head *pos = klist_adjacent<forward>(last ? &last->n_node : head);
    klist_node *n = pos == head ? nullptr : container_of(pos, klist_node, n_node);
    if (unlikely((last && !kref_can_drop(last)) || (n && (knode_dead(n) || !kref_can_take(n))))) {
        spin_unlock_irqrestore(&k->k_lock, flags);
        return klist_step_full<forward>(i);
    }
    if (last)
        __atomic_fetch_sub(&last->n_ref.refs.counter, 1, __ATOMIC_RELEASE);
    if (n)
        __atomic_fetch_add(&n->n_ref.refs.counter, 1, __ATOMIC_RELAXED);
    i->i_cur = n;
    spin_unlock_irqrestore(&k->k_lock, flags);
    return n;
}
} // namespace

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *))
{
    INIT_LIST_HEAD(&k->k_list);
    spin_lock_init(&k->k_lock);
    k->get = get;
    k->put = put;
}

void klist_add_head(klist_node *n, klist *k)
{
    klist_node_setup(k, n);
    spin_lock(&k->k_lock);
    list_add(&n->n_node, &k->k_list);
    spin_unlock(&k->k_lock);
}

void klist_add_tail(klist_node *n, klist *k)
{
    klist_node_setup(k, n);
    spin_lock(&k->k_lock);
    list_add_tail(&n->n_node, &k->k_list);
    spin_unlock(&k->k_lock);
}

void klist_add_behind(klist_node *n, klist_node *pos) { klist_add_at(n, pos, false); }

void klist_add_before(klist_node *n, klist_node *pos) { klist_add_at(n, pos, true); }

void klist_del(klist_node *n) { klist_node_put(n, true); }

void klist_remove(klist_node *n)
{
    klist_remove_waiter waiter;
    waiter.node = n;
    waiter.process = get_current();
    waiter.woken = 0;
    {
        spin_lock_irqsave_guard guard(&klist_waiter_lock);
        list_add(&waiter.list, &klist_waiter_list);
    }
    klist_del(n);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(waiter.woken))
            break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
}

bool klist_node_attached(const klist_node *n) { return n->n_klist != 0; }

void klist_iter_init(klist *k, klist_iter *i)
{
    i->i_klist = k;
    i->i_cur = nullptr;
}

void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n)
{
    klist_iter_init(k, i);
    // A node already on its way out is not held: the walk starts at the front.
    if (n && refcount_inc_not_zero(&n->n_ref))
        i->i_cur = n;
}

klist_node *klist_next(klist_iter *i) { return klist_step<true>(i); }

klist_node *klist_prev(klist_iter *i) { return klist_step<false>(i); }

void klist_iter_exit(klist_iter *i)
{
    if (i->i_cur) {
        klist_node_put(i->i_cur, false);
        i->i_cur = nullptr;
    }
}
