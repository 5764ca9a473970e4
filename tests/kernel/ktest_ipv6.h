// For suites that count every frame on their devices: while one of these
// lives, devices created in the initial namespace start with IPv6 off, so
// no duplicate-address probe or announcement joins the frames counted, and
// no IGMP report for a link-local group (a snooping bridge joins
// 224.0.0.106 when it opens) leaves either.
#pragma once
#include <net/ip.h>
#include <net/netns_ipv6.h>
#include <net/net_namespace.h>

namespace ktest {

struct ipv6_quiet {
    int saved = 0;
    int saved_llm_reports = 0;
    ipv6_quiet()
    {
        if (ipv6_net_state *st = ipv6_net_if_ready(&init_net)) {
            saved = st->devconf_dflt.disable_ipv6;
            st->devconf_dflt.disable_ipv6 = 1;
        }
        if (ipv4_net_state *st = ipv4_net_if_ready(&init_net)) {
            saved_llm_reports = st->sysctl_igmp_llm_reports;
            st->sysctl_igmp_llm_reports = 0;
        }
    }
    ~ipv6_quiet()
    {
        if (ipv6_net_state *st = ipv6_net_if_ready(&init_net))
            st->devconf_dflt.disable_ipv6 = saved;
        if (ipv4_net_state *st = ipv4_net_if_ready(&init_net))
            st->sysctl_igmp_llm_reports = saved_llm_reports;
    }
    ipv6_quiet(const ipv6_quiet &) = delete;
    ipv6_quiet &operator=(const ipv6_quiet &) = delete;
};

} // namespace ktest
