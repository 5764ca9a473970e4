// The per-namespace IPv6 record: interface settings for "all" and
// "default", the namespace settings at their start values, and counters.
#include <net/netns_ipv6.h>
#include <net/net_namespace.h>
#include <morvu/string.h>

// Gives a namespace its IPv6 start values and ties its peer store to the namespace's life. The ops
// record at the end carries the id and size of the per-namespace block together with the two
// hooks. The init hook fills the settings first and then sets up the peer base, and the exit hook
// invalidates that peer tree. Init has no failing step, so it returns 0.
constinit unsigned int ipv6_net_id = 0;
// The module parameters "disable_ipv6" and "autoconf" seed "default".
int ipv6_param_disable_ipv6 = 0;
int ipv6_param_autoconf = 1;

void ipv6_devconf_defaults(ipv6_devconf *c)
{
    // Clearing comes first, so a field not named below starts at 0.
    memset(c, 0, sizeof(*c));
    c->hop_limit = IPV6_DEFAULT_HOPLIMIT;
    c->mtu6 = 1280;
    c->accept_ra = 1;
    c->accept_redirects = 1;
    c->autoconf = 1;
    c->dad_transmits = 1;
    c->rtr_solicits = -1;
    c->rtr_solicit_interval = 400;
    c->rtr_solicit_delay = 100;
    c->mldv1_unsolicited_report_interval = 1000;
    c->mldv2_unsolicited_report_interval = 100;
    c->accept_dad = 1;
}

void ipv6_net_settings_defaults(ipv6_net_state *st)
{
    ipv6_devconf_defaults(&st->devconf_all);
    ipv6_devconf_defaults(&st->devconf_dflt);
    // These two must follow the general defaults, whose memset would wipe them. Only "default"
    // takes the parameters; "all" keeps 0 and 1.
    st->devconf_dflt.disable_ipv6 = ipv6_param_disable_ipv6;
    st->devconf_dflt.autoconf = ipv6_param_autoconf;
    st->icmpv6_time = 100;
    // Types 0-1 and 3-127: every error but "packet too big".
    memset(st->icmpv6_ratemask, 0, sizeof(st->icmpv6_ratemask));
    for (unsigned long type = 0; type < 128; type++)
        if (type != 2)
            __set_bit(type, st->icmpv6_ratemask);
    st->max_dst_opts_cnt = 8;
    st->max_hbh_opts_cnt = 8;
    st->max_dst_opts_len = 0x7fffffff;
    st->max_hbh_opts_len = 0x7fffffff;
    st->flowlabel_consistency = 1;
    st->flowlabel_state_ranges = 0;
}

static int ipv6_net_init(net_namespace *net)
{
    ipv6_net_state *st = ipv6_net(net);
    ipv6_net_settings_defaults(st);
    inet_peer_base_init(&st->peers);
    return 0;
}

static void ipv6_net_exit(net_namespace *net) { inetpeer_invalidate_tree(&ipv6_net(net)->peers); }

constinit pernet_ops ipv6_net_ops = {
    .init = ipv6_net_init,
    .exit = ipv6_net_exit,
    .id = &ipv6_net_id,
    .size = sizeof(ipv6_net_state),
};
