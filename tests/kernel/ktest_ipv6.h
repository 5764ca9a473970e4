// For suites that count every frame on their devices: while one of these
// lives, devices created in the initial namespace start with IPv6 off, so
// no duplicate-address probe or announcement joins the frames counted.
#pragma once
#include <net/netns_ipv6.h>
#include <net/net_namespace.h>

namespace ktest {

struct ipv6_quiet {
    int saved = 0;
    ipv6_quiet()
    {
        if (ipv6_net_state *st = ipv6_net_if_ready(&init_net)) {
            saved = st->devconf_dflt.disable_ipv6;
            st->devconf_dflt.disable_ipv6 = 1;
        }
    }
    ~ipv6_quiet()
    {
        if (ipv6_net_state *st = ipv6_net_if_ready(&init_net))
            st->devconf_dflt.disable_ipv6 = saved;
    }
    ipv6_quiet(const ipv6_quiet &) = delete;
    ipv6_quiet &operator=(const ipv6_quiet &) = delete;
};

} // namespace ktest
