// Notifier chains. The list code is shared; the kinds differ only in what
// protects registration and the walk.
#include <morvu/notifier.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/irqflags.h>
#include <morvu/rcupdate.h>
#include <morvu/system_state.h>

// Keeps lists of callbacks sorted by priority and calls them in turn for an event until one of
// them stops the walk. One insert, one remove and one walk routine serve the four kinds of chain,
// and the public functions wrap them in the protection of their kind. Writers publish links with
// rcu_assign_pointer, so a walker under RCU or SRCU can run beside a change. Trap and oops events
// go through die_chain, an atomic chain, packed in a die_event_args.
constinit ATOMIC_NOTIFIER_HEAD(die_chain);

// Walks with a pointer to the link, not to the entry, so the head needs no case of its own. Equal
// priorities keep their order of registration, as only a strictly higher one ends the search: a
// new 5 added to 10, 5, 0 lands between the old 5 and the 0.
static int notifier_chain_insert(notifier_entry **nl, notifier_entry *n)
{
    while (*nl) {
        // Linking an entry a second time would overwrite its next pointer and could close the list
        // into a loop, so the chain is left as it is.
        if (unlikely(*nl == n)) {
            WARN(1, "double register detected");
            return 0;
        }
        if (n->priority > (*nl)->priority)
            break;
        nl = &(*nl)->next;
    }
    // The entry must point onward before it is published, or a walker could reach it and lose the
    // rest of the chain.
    n->next = *nl;
    rcu_assign_pointer(*nl, n);
    return 0;
}

static int notifier_chain_remove(notifier_entry **nl, notifier_entry *n)
{
    while (*nl) {
        if (*nl == n) {
            // n->next stays intact, so a walker standing on the removed entry still finds the
            // rest.
            rcu_assign_pointer(*nl, n->next);
            return 0;
        }
        nl = &(*nl)->next;
    }
    return -ENOENT;
}

// The next entry is read before the call so that a callback may remove
// itself.
static int notifier_chain_walk(notifier_entry **nl, unsigned long val, void *v, int nr_to_call,
                               int *nr_calls)
{
    int ret = NOTIFY_DONE;
    notifier_entry *nb = rcu_dereference_raw(*nl);
    // A count of -1 does not reach zero in practice and so means the whole chain; 0 calls nobody
    // and gives NOTIFY_DONE.
    while (nb && nr_to_call) {
        notifier_entry *next_nb = rcu_dereference_raw(nb->next);
        ret = nb->notifier_call(nb, val, v);
        if (nr_calls)
            (*nr_calls)++;
        if (ret & NOTIFY_STOP_MASK)
            break;
        nb = next_nb;
        nr_to_call--;
    }
    return ret;
}

// Calls up; when a callback refuses, tells the ones before it with the
// down event.
static int notifier_chain_call_robust(notifier_entry **nl, unsigned long val_up,
                                      unsigned long val_down, void *v)
{
    int nr = 0;
    int ret = notifier_chain_walk(nl, val_up, v, -1, &nr);
    // nr includes the callback that refused, so nr - 1 leaves it out: if the third refuses, nr is
    // 3 and the first two get the down event. This walk starts again at the head, so the chain
    // must not change between the two.
    if (ret & NOTIFY_STOP_MASK)
        notifier_chain_walk(nl, val_down, v, nr - 1, nullptr);
    return ret;
}

// Atomic chains: changes mask interrupts, walks are RCU readers.

int atomic_notifier_chain_register(atomic_notifier_head *nh, notifier_entry *n)
{
    irq_save_guard irq;
    return notifier_chain_insert(&nh->head, n);
}

int atomic_notifier_chain_unregister(atomic_notifier_head *nh, notifier_entry *n)
{
    int ret;
    {
        irq_save_guard irq;
        ret = notifier_chain_remove(&nh->head, n);
    }
    // Waits for walkers that may still hold the entry, after which the caller may free it. It
    // stays outside the guard because waiting for readers must not happen with interrupts masked.
    synchronize_rcu();
    return ret;
}

int atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v)
{
    rcu_read_lock();
    int ret = notifier_chain_walk(&nh->head, val, v, -1, nullptr);
    rcu_read_unlock();
    return ret;
}

int atomic_notifier_call_chain_robust(atomic_notifier_head *nh, unsigned long val_up,
                                      unsigned long val_down, void *v)
{
    irq_save_guard irq;
    return notifier_chain_call_robust(&nh->head, val_up, val_down, v);
}

// Blocking chains: the semaphore, except while booting when nothing else
// can run.

int blocking_notifier_chain_register(blocking_notifier_head *nh, notifier_entry *n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_insert(&nh->head, n);
    down_write(&nh->rwsem);
    int ret = notifier_chain_insert(&nh->head, n);
    up_write(&nh->rwsem);
    return ret;
}

int blocking_notifier_chain_unregister(blocking_notifier_head *nh, notifier_entry *n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_remove(&nh->head, n);
    down_write(&nh->rwsem);
    int ret = notifier_chain_remove(&nh->head, n);
    up_write(&nh->rwsem);
    return ret;
}

int blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v)
{
    int ret = NOTIFY_DONE;
    // An empty chain is checked without the semaphore, so a call costs
    // nothing until someone registers.
    if (rcu_access_pointer(nh->head)) {
        // After boot a callback must not register or unregister on this same chain: down_write
        // would wait for the read side its own task holds.
        down_read(&nh->rwsem);
        ret = notifier_chain_walk(&nh->head, val, v, -1, nullptr);
        up_read(&nh->rwsem);
    }
    return ret;
}

int blocking_notifier_call_chain_robust(blocking_notifier_head *nh, unsigned long val_up,
                                        unsigned long val_down, void *v)
{
    int ret = NOTIFY_DONE;
    if (rcu_access_pointer(nh->head)) {
        down_read(&nh->rwsem);
        ret = notifier_chain_call_robust(&nh->head, val_up, val_down, v);
        up_read(&nh->rwsem);
    }
    return ret;
}

// Raw chains: the owner serialises.

int raw_notifier_chain_register(raw_notifier_head *nh, notifier_entry *n)
{
    return notifier_chain_insert(&nh->head, n);
}

int raw_notifier_chain_unregister(raw_notifier_head *nh, notifier_entry *n)
{
    return notifier_chain_remove(&nh->head, n);
}

int raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v)
{
    return notifier_chain_walk(&nh->head, val, v, -1, nullptr);
}

int raw_notifier_call_chain_robust(raw_notifier_head *nh, unsigned long val_up,
                                   unsigned long val_down, void *v)
{
    return notifier_chain_call_robust(&nh->head, val_up, val_down, v);
}

// SRCU chains: the mutex for changes, an SRCU read section for walks.

int srcu_notifier_chain_register(srcu_notifier_head *nh, notifier_entry *n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_insert(&nh->head, n);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_insert(&nh->head, n);
    mutex_unlock(&nh->mutex);
    return ret;
}

int srcu_notifier_chain_unregister(srcu_notifier_head *nh, notifier_entry *n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_remove(&nh->head, n);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_remove(&nh->head, n);
    mutex_unlock(&nh->mutex);
    // Walks do not take the mutex, so this wait is what ensures that no callback of the entry is
    // still running. A callback that gets here from its own chain would wait for itself.
    synchronize_srcu(&nh->srcu);
    return ret;
}

int srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v)
{
    int idx = srcu_read_lock(&nh->srcu);
    int ret = notifier_chain_walk(&nh->head, val, v, -1, nullptr);
    srcu_read_unlock(&nh->srcu, idx);
    return ret;
}

void srcu_init_notifier_head(srcu_notifier_head *nh)
{
    __mutex_init(&nh->mutex, "&nh->mutex");
    BUG_ON(init_srcu_struct(&nh->srcu) < 0);
    nh->head = nullptr;
}

// The die chain of trap and oops events.

int register_die_notifier(notifier_entry *nb)
{
    return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(notifier_entry *nb)
{
    return atomic_notifier_chain_unregister(&die_chain, nb);
}

int die_notifiers_call(int val, const char *str, pt_regs *regs, long err, int trap, int sig)
{
    // The record lives in this stack frame, so callbacks must not keep a pointer to it after they
    // return.
    die_event_args args = {regs, str, err, trap, sig};
    return atomic_notifier_call_chain(&die_chain, val, &args);
}
