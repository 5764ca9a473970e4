// The forwarding-table notifier: one atomic chain per namespace and the
// families' replay records, so a new listener first sees all state.
#include <net/fib_notifier.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <morvu/init.h>
#include <morvu/module.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>

namespace {

// Tells listeners about forwarding-table changes and replays the present state to each new one.
// The families' records sit on fib_notifier_ops, which is walked under RCU, and the listeners sit
// on fib_chain. register_fib_notifier joins the two: it sums the families' sequence numbers, dumps
// their state to the listener, puts the listener on the chain and sums again, starting over if the
// sum has moved.
struct fib_notifier_net {
    list_head fib_notifier_ops;
    atomic_notifier_head fib_chain;
};

constinit unsigned int fib_notifier_net_id;

// The id is filled in when fib_notifier_init registers the per-namespace operations, so this works
// only after that.
fib_notifier_net *fib_notifier_pernet(net_namespace *net)
{
    return static_cast<fib_notifier_net *>(net_generic(net, fib_notifier_net_id));
}

// Notifier results as error numbers: 1 is success, above it a refusal.
int fib_notifier_result(int ret)
{
    // With the stop bit cleared, 0 and 1 both give 0, while 23 gives 1 - 23 = -22.
    ret &= ~NOTIFY_STOP_MASK;
    return ret > 1 ? 1 - ret : 0;
}

// Takes the configuration lock itself, so the caller must not hold it. The sum may wrap, which
// does no harm because it is only compared for equality.
unsigned int fib_seq_sum(net_namespace *net)
{
    fib_notifier_net *fn_net = fib_notifier_pernet(net);
    unsigned int fib_seq = 0;
    rtnl_lock();
    rcu_read_lock();
    fib_notifier_family_ops *ops;
    list_for_each_entry(ops, &fn_net->fib_notifier_ops, list)
    {
        // A family whose module is being unloaded is skipped; the reference keeps its code in
        // place during the call.
        if (!try_module_get(ops->owner))
            continue;
        fib_seq += ops->fib_seq_read(net);
        module_put(ops->owner);
    }
    rcu_read_unlock();
    rtnl_unlock();
    return fib_seq;
}

// Stops at the first family that reports an error; families dumped before it have already reached
// the listener.
int fib_net_dump(net_namespace *net, notifier_entry *nb, netlink_ack_info *extack)
{
    fib_notifier_net *fn_net = fib_notifier_pernet(net);
    int err = 0;
    rcu_read_lock();
    fib_notifier_family_ops *ops;
    list_for_each_entry(ops, &fn_net->fib_notifier_ops, list)
    {
        if (!try_module_get(ops->owner))
            continue;
        err = ops->fib_dump(net, nb, extack);
        module_put(ops->owner);
        if (err)
            goto unlock;
    }
unlock:
    rcu_read_unlock();
    return err;
}

// The listener joins the chain before the second sum is taken, so a later change reaches it as an
// event and an earlier one shows up in the sum. If the sum went from 7 to 8, the dump may be
// stale: the listener is taken off again and cb lets it drop what it collected.
bool fib_dump_is_consistent(net_namespace *net, notifier_entry *nb, void (*cb)(notifier_entry *nb),
                            unsigned int fib_seq)
{
    fib_notifier_net *fn_net = fib_notifier_pernet(net);
    (void)atomic_notifier_chain_register(&fn_net->fib_chain, nb);
    if (fib_seq == fib_seq_sum(net))
        return true;
    (void)atomic_notifier_chain_unregister(&fn_net->fib_chain, nb);
    if (cb)
        cb(nb);
    return false;
}

constexpr int FIB_DUMP_MAX_RETRIES = 5;

int fib_notifier_net_init(net_namespace *net)
{
    fib_notifier_net *fn_net = fib_notifier_pernet(net);
    INIT_LIST_HEAD(&fn_net->fib_notifier_ops);
    fn_net->fib_chain.head = nullptr;
    return 0;
}

void fib_notifier_net_exit(net_namespace *net)
{
    fib_notifier_net *fn_net = fib_notifier_pernet(net);
    WARN_ON_ONCE(!list_empty(&fn_net->fib_notifier_ops));
}

constinit pernet_ops fib_notifier_net_ops = {
    .init = fib_notifier_net_init,
    .exit = fib_notifier_net_exit,
    .id = &fib_notifier_net_id,
    .size = sizeof(fib_notifier_net),
};

void fib_notifier_ops_free_rcu(rcu_callback_node *head)
{
    kfree(container_of(head, fib_notifier_family_ops, rcu));
}

} // namespace

int call_fib_notifier(notifier_entry *nb, enum fib_event_type event_type, fib_notifier_info *info)
{
    return fib_notifier_result(nb->notifier_call(nb, event_type, info));
}

int call_fib_notifiers(net_namespace *net, enum fib_event_type event_type, fib_notifier_info *info)
{
    fib_notifier_net *fn_net = fib_notifier_pernet(net);
    return fib_notifier_result(atomic_notifier_call_chain(&fn_net->fib_chain, event_type, info));
}

// Tries the dump up to five times and gives up with -EBUSY if the tables keep changing. An error
// from the dump itself ends the attempt at once, without calling cb.
int register_fib_notifier(net_namespace *net, notifier_entry *nb, void (*cb)(notifier_entry *nb),
                          netlink_ack_info *extack)
{
    for (int retries = 0; retries < FIB_DUMP_MAX_RETRIES; retries++) {
        const unsigned int fib_seq = fib_seq_sum(net);
        const int err = fib_net_dump(net, nb, extack);
        if (err)
            return err;
        if (fib_dump_is_consistent(net, nb, cb, fib_seq))
            return 0;
    }
    return -EBUSY;
}

int unregister_fib_notifier(net_namespace *net, notifier_entry *nb)
{
    return atomic_notifier_chain_unregister(&fib_notifier_pernet(net)->fib_chain, nb);
}

// Works on a private copy of the template, which the caller gets back and later passes to
// fib_notifier_ops_unregister. Failure comes as an error pointer, not null. No lock is taken here,
// so callers must serialise changes to the list.
fib_notifier_family_ops *fib_notifier_ops_register(const fib_notifier_family_ops *tmpl, net_namespace *net)
{
    auto *ops = static_cast<fib_notifier_family_ops *>(kmemdup(tmpl, sizeof(fib_notifier_family_ops), GFP_KERNEL));
    if (!ops)
        return ERR_PTR<fib_notifier_family_ops>(-ENOMEM);
    fib_notifier_net *fn_net = fib_notifier_pernet(net);
    fib_notifier_family_ops *o;
    list_for_each_entry(o, &fn_net->fib_notifier_ops, list)
    {
        if (o->family == ops->family) {
            kfree(ops);
            return ERR_PTR<fib_notifier_family_ops>(-EEXIST);
        }
    }
    // Readers walk under RCU: the record is complete before it is linked.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    list_add_tail(&ops->list, &fn_net->fib_notifier_ops);
    return ops;
}

void fib_notifier_ops_unregister(fib_notifier_family_ops *ops)
{
    // Keep the record's own link for readers still on it.
    ops->list.prev->next = ops->list.next;
    ops->list.next->prev = ops->list.prev;
    // fib_seq_sum and fib_net_dump may still be standing on the record, so it is freed only after
    // a grace period.
    call_rcu(&ops->rcu, fib_notifier_ops_free_rcu);
}

int fib_notifier_init()
{
    return register_pernet_subsys(&fib_notifier_net_ops);
}
subsys_startup_call(fib_notifier_init);
