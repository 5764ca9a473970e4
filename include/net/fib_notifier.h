// Forwarding-table notifier: a per-namespace chain on which the families
// announce route, next-hop, multicast and rule changes, and the replay
// registry that brings a new listener up to date first.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/notifier.h>
#include <morvu/rcupdate.h>
#include <net/netlink.h>

struct net_namespace;
struct module;

struct fib_notifier_info {
    int family;
    netlink_ack_info *extack;
};

enum fib_event_type : unsigned long {
    FIB_EVENT_ENTRY_REPLACE,
    FIB_EVENT_ENTRY_APPEND,
    FIB_EVENT_ENTRY_ADD,
    FIB_EVENT_ENTRY_DEL,
    FIB_EVENT_RULE_ADD,
    FIB_EVENT_RULE_DEL,
    FIB_EVENT_NH_ADD,
    FIB_EVENT_NH_DEL,
    FIB_EVENT_VIF_ADD,
    FIB_EVENT_VIF_DEL,
};

struct fib_notifier_family_ops {
    int family;
    list_head list;
    unsigned int (*fib_seq_read)(net_namespace *net);
    int (*fib_dump)(net_namespace *net, notifier_entry *nb, netlink_ack_info *extack);
    module *owner;
    rcu_callback_node rcu;
};

int call_fib_notifier(notifier_entry *nb, enum fib_event_type event_type, fib_notifier_info *info);
int call_fib_notifiers(net_namespace *net, enum fib_event_type event_type, fib_notifier_info *info);
[[nodiscard]] int register_fib_notifier(net_namespace *net, notifier_entry *nb, void (*cb)(notifier_entry *nb),
                                        netlink_ack_info *extack);
int unregister_fib_notifier(net_namespace *net, notifier_entry *nb);
fib_notifier_family_ops *fib_notifier_ops_register(const fib_notifier_family_ops *tmpl, net_namespace *net);
void fib_notifier_ops_unregister(fib_notifier_family_ops *ops);
// Start-up: the per-namespace chains.
[[nodiscard]] int fib_notifier_init();
