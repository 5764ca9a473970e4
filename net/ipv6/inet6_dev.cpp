// The end of an interface's IPv6 record and the two address chains.
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <morvu/notifier.h>
#include <morvu/percpu.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/bug.h>

static ATOMIC_NOTIFIER_HEAD(inet6addr_chain);
static BLOCKING_NOTIFIER_HEAD(inet6addr_validator_chain);

int register_inet6addr_notifier(notifier_entry *nb) { return atomic_notifier_chain_register(&inet6addr_chain, nb); }

int unregister_inet6addr_notifier(notifier_entry *nb)
{
    return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}

int inet6addr_notifier_call_chain(unsigned long event, void *data)
{
    return atomic_notifier_call_chain(&inet6addr_chain, event, data);
}

int register_inet6addr_validator_notifier(notifier_entry *nb)
{
    return blocking_notifier_chain_register(&inet6addr_validator_chain, nb);
}

int unregister_inet6addr_validator_notifier(notifier_entry *nb)
{
    return blocking_notifier_chain_unregister(&inet6addr_validator_chain, nb);
}

int inet6addr_validator_notifier_call_chain(unsigned long event, void *data)
{
    return blocking_notifier_call_chain(&inet6addr_validator_chain, event, data);
}

static void in6_dev_free_rcu(rcu_callback_node *head)
{
    inet6_dev *idev = container_of(head, inet6_dev, free_rcu);
    kfree(idev->icmp_type_stats);
    kfree(idev->icmp_stats);
    free_percpu(idev->ip_stats);
    kfree(idev);
}

void in6_dev_finish_destroy(inet6_dev *idev)
{
    WARN_ON(!list_empty(&idev->addresses));
    WARN_ON(idev->mcast_groups != nullptr);
    WARN_ON(timer_pending(&idev->router_solicit_timer));
    // A record still in use keeps its device too, so nothing it points
    // at goes away underneath it.
    if (!idev->dead) {
        pr_warn("Freeing alive inet6 device %p\n", idev);
        return;
    }
    dev_put(idev->ifdev);
    call_rcu(&idev->free_rcu, in6_dev_free_rcu);
}
