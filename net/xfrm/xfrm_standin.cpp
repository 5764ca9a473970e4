// Stand-in for the IPsec output lookup until IPsec exists: no policy is
// ever installed, so every route passes through unchanged.
#include <net/xfrm_standin.h>

dst *xfrm_lookup_route(net_namespace *, dst *dst_orig, const ipv4_flow_key *, const sock *, int) { return dst_orig; }
