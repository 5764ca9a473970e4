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
void klist_node_release(klist_node *n)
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

// One step from the current node towards the tail (forward) or the head.
klist_node *klist_step(klist_iter *i, bool forward)
{
    klist_node *last = i->i_cur;
    void (*put)(klist_node *) = i->i_klist->put;
    list_head *head = &i->i_klist->k_list;
    klist_node *next = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&i->i_klist->k_lock, flags);
    list_head *pos;
    if (last) {
        pos = forward ? last->n_node.next : last->n_node.prev;
        if (!klist_dec_and_del(last))
            put = nullptr;
    } else {
        pos = forward ? head->next : head->prev;
    }
    i->i_cur = nullptr;
    for (; pos != head; pos = forward ? pos->next : pos->prev) {
        klist_node *n = container_of(pos, klist_node, n_node);
        if (!knode_dead(n)) {
            refcount_inc(&n->n_ref);
            next = i->i_cur = n;
            break;
        }
    }
    spin_unlock_irqrestore(&i->i_klist->k_lock, flags);
    if (put && last)
        put(last);
    return next;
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

klist_node *klist_next(klist_iter *i) { return klist_step(i, true); }

klist_node *klist_prev(klist_iter *i) { return klist_step(i, false); }

void klist_iter_exit(klist_iter *i)
{
    if (i->i_cur) {
        klist_node_put(i->i_cur, false);
        i->i_cur = nullptr;
    }
}
