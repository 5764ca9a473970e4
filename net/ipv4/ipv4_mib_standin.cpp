// Stand-in for the PF_INET family's per-namespace counter sets and
// defaults until the family exists: the IP and extended counters and the
// settings the packet path reads, with their default values.
#include <net/ip.h>
#include <net/net_namespace.h>
#include <morvu/init.h>

static unsigned int ipv4_mib_id;

static int ipv4_mib_net_init(net_namespace *net)
{
    ipv4_net_state *st = ipv4_net(net);
    st->sysctl_ip_default_ttl = 64;
    st->sysctl_ip_fwd_use_pmtu = 0;
    st->sysctl_fwmark_reflect = 0;
    st->sysctl_ip_early_demux = 1;
    st->sysctl_tcp_early_demux = 1;
    st->sysctl_udp_early_demux = 1;
    st->sysctl_ip_fwd_update_priority = 1;
    return 0;
}

constinit pernet_ops ipv4_mib_ops = {
    .init = ipv4_mib_net_init,
    .id = &ipv4_mib_id,
    .size = sizeof(ipv4_net_state),
};

ipv4_net_state *ipv4_net(const net_namespace *net) { return static_cast<ipv4_net_state *>(net_generic(net, ipv4_mib_id)); }

static int __init ipv4_mib_start()
{
    return register_pernet_subsys(&ipv4_mib_ops);
}
core_startup_call(ipv4_mib_start);
