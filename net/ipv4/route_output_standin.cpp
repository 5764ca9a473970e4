// Stand-in for output route resolution until it exists: no destination
// has a route.
#include <net/route.h>
#include <morvu/err.h>
#include <morvu/errno.h>

ipv4_route *ip_route_output_flow(net_namespace *, ipv4_flow_key *, const sock *)
{
    return ERR_PTR<ipv4_route>(-ENETUNREACH);
}
