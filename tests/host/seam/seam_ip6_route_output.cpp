// Host hook on the IPv6 output route lookup (linked with --wrap).
#include "seam_ip6_route_output.h"

// Diverts the IPv6 output route lookup at link time. With the hook set, its result goes straight
// back to the caller and the real lookup does not run; with it null, the arguments pass through
// unchanged. The hook is a global that stays set until a test clears it, so a forgotten one would
// answer later lookups too.
dst *(*seam_ip6_route_output_hook)(net_namespace *, const sock *, ipv6_flow_key *, int) = nullptr;

extern "C" dst *__real__Z22ip6_route_output_flagsP13net_namespacePK4sockP13ipv6_flow_keyi(net_namespace *,
                                                                                         const sock *,
                                                                                         ipv6_flow_key *, int);
extern "C" dst *__wrap__Z22ip6_route_output_flagsP13net_namespacePK4sockP13ipv6_flow_keyi(net_namespace *net,
                                                                                         const sock *sk,
                                                                                         ipv6_flow_key *fl6,
                                                                                         int flags)
{
    if (seam_ip6_route_output_hook)
        return seam_ip6_route_output_hook(net, sk, fl6, flags);
    return __real__Z22ip6_route_output_flagsP13net_namespacePK4sockP13ipv6_flow_keyi(net, sk, fl6, flags);
}
