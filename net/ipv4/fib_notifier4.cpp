// The IPv4 side of the forwarding-table notifier: events to every listener
// with the namespace's change sequence, and the replay of rules and routes
// that brings a new listener up to date. Calls run under the configuration
// lock, except the replay, which the notifier core runs under RCU.
#include <net/ip_fib.h>
#include <net/fib_notifier.h>
#include <net/net_namespace.h>
#include <morvu/netdevice.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <uapi/in.h>

namespace {

unsigned int fib4_notifier_seq_read(net_namespace *net)
{
    ASSERT_RTNL();
    return fib_net(net)->fib_seq + fib4_rules_change_seq(net);
}

int fib4_notifier_dump(net_namespace *net, notifier_entry *nb, netlink_ack_info *extack)
{
    const int err = fib4_rules_replay(net, nb, extack);
    if (err)
        return err;
    return fib_trie_replay_to_notifier(net, nb, extack);
}

constexpr fib_notifier_family_ops fib4_notifier_ops_template = {
    .family = AF_INET,
    .list = {},
    .fib_seq_read = fib4_notifier_seq_read,
    .fib_dump = fib4_notifier_dump,
    .owner = nullptr,
    .rcu = {},
};

} // namespace

int fib4_notifiers_call(net_namespace *net, fib_event_type event, fib_notifier_info *info)
{
    ASSERT_RTNL();
    info->family = AF_INET;
    fib_net(net)->fib_seq++;
    return call_fib_notifiers(net, event, info);
}

int fib4_notifier_call_one(notifier_entry *nb, fib_event_type event, fib_notifier_info *info)
{
    info->family = AF_INET;
    return call_fib_notifier(nb, event, info);
}

int fib4_notifier_setup(net_namespace *net)
{
    fib_net_state *fn = fib_net(net);
    fn->fib_seq = 0;
    fib_notifier_family_ops *ops = fib_notifier_ops_register(&fib4_notifier_ops_template, net);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    fn->notifier_ops = ops;
    return 0;
}

void fib4_notifier_teardown(net_namespace *net)
{
    fib_net_state *fn = fib_net(net);
    if (!fn->notifier_ops)
        return;
    fib_notifier_ops_unregister(fn->notifier_ops);
    fn->notifier_ops = nullptr;
}

// What the trie tells listeners about the first alias of a section.
int fib_trie_entry_notify(net_namespace *net, unsigned long event, u32 dst, int dst_len, ip_fib_alias *fa,
                          netlink_ack_info *extack)
{
    fib_entry_event_info info{};
    info.info.extack = extack;
    info.dst = dst;
    info.dst_len = dst_len;
    info.fi = fa->fa_info;
    info.tos = fa->fa_tos;
    info.type = fa->fa_type;
    info.tb_id = fa->tb_id;
    return fib4_notifiers_call(net, (fib_event_type)event, &info.info);
}

int fib_trie_nh_notify(net_namespace *net, unsigned long event, fib_nh_ipv4 *nh)
{
    fib_nh_event_info info{};
    info.fib_nh = nh;
    return fib4_notifiers_call(net, (fib_event_type)event, &info.info);
}
