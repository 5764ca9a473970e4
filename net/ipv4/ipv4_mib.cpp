// The per-namespace IPv4 counter sets: IP, TCP, extended, UDP, UDP-Lite
// and ICMP, and the 512 per-type ICMP message counters.
#include <net/ip.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>

constinit unsigned int ipv4_mib_id = 0;

ipv4_net_state *ipv4_net_if_ready(const net_namespace *net) { return ipv4_mib_id ? ipv4_net(net) : nullptr; }

static int ipv4_mib_net_init(net_namespace *net)
{
    ipv4_net_state *st = ipv4_net(net);
    // The sets that live inside the state come zeroed with it; only the
    // message counters are a separate allocation.
    st->icmpmsg_statistics = static_cast<atomic_t *>(kzalloc(512 * sizeof(atomic_t), GFP_KERNEL));
    if (!st->icmpmsg_statistics)
        return -ENOMEM;
    atomic_add(1, &st->tcp_statistics[TCP_MIB_RTOALGORITHM]);
    atomic_add(200, &st->tcp_statistics[TCP_MIB_RTOMIN]);
    atomic_add(120000, &st->tcp_statistics[TCP_MIB_RTOMAX]);
    atomic_add(-1, &st->tcp_statistics[TCP_MIB_MAXCONN]);
    // The output settings the packet path reads before the family's
    // defaults run in a namespace.
    st->sysctl_ip_default_ttl = 64;
    st->sysctl_ip_early_demux = 1;
    st->sysctl_tcp_early_demux = 1;
    st->sysctl_udp_early_demux = 1;
    st->sysctl_ip_fwd_update_priority = 1;
    st->devconf_all = ipv4_devconf_all(net);
    return 0;
}

static void ipv4_mib_net_exit(net_namespace *net)
{
    ipv4_net_state *st = ipv4_net(net);
    kfree(st->icmpmsg_statistics);
    st->icmpmsg_statistics = nullptr;
}

constinit pernet_ops ipv4_mib_ops = {
    .init = ipv4_mib_net_init,
    .exit = ipv4_mib_net_exit,
    .id = &ipv4_mib_id,
    .size = sizeof(ipv4_net_state),
};
