// The source check's answers made without a table lookup, in line for the
// callers that have the namespace's "all" settings at hand.
#pragma once
#include <net/ip_fib.h>
#include <net/inetdevice.h>
#include <morvu/netdevice.h>
#include <morvu/errno.h>

// Verdict 0 (accepted, tag 0) or -EINVAL, or full set when the
// reverse-path check proper must run with rpf as its setting.
struct fib_source_quick_result {
    int verdict;
    int rpf;
    bool full;
};

// The full check, answer and tag in one word, for a caller whose quick
// answers (fib_source_quick_with) asked for it with rpf as its setting.
u64 fib_source_validate_full_word(skbuff *skb, __be32 src, __be32 dst, u8 tos, int oif, net_device *dev, int rpf,
                                  in_device *idev);

// idev is dev's; all_conf the "all" settings of dev's namespace.
[[gnu::always_inline]] inline fib_source_quick_result fib_source_quick_with(const in_device_conf *all_conf,
                                                                            __be32 src, int oif, net_device *dev,
                                                                            in_device *idev)
{
    // Packets that came through IPsec carry no state here: none is built.
    net_namespace *net = dev_net(dev);
    auto conf_or = [&](int index) {
        return (all_conf && all_conf->data[index - 1]) || in_dev_conf(idev, index);
    };
    const int all = all_conf ? all_conf->data[IPV4_DEVCONF_RP_FILTER - 1] : 0;
    const int own = in_dev_conf(idev, IPV4_DEVCONF_RP_FILTER);
    const int r = all > own ? all : own;
    fib_net_state *fn = fib_net(net);
    if (!r && !fn->fib_num_tclassid_users && (dev->ifindex != oif || !conf_or(IPV4_DEVCONF_SEND_REDIRECTS))) {
        if (conf_or(IPV4_DEVCONF_ACCEPT_LOCAL))
            return {0, r, false};
        if (fn->fib_has_custom_local_routes || fn->fib_has_custom_rules)
            return {0, r, true};
        if (inet_ifaddr_hash_lookup(net, src))
            return {-EINVAL, r, false};
        return {0, r, false};
    }
    return {0, r, true};
}
