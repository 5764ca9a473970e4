// The IPv4 route cache generation: cached routes carry the generation they
// were made in and fail their check once it moved on.
#include <net/route.h>
#include <net/ip_fib.h>
#include <morvu/random.h>

void rt_cache_invalidate_all(net_namespace *net)
{
    fib_net_state *fn = fib_net(net);
    // A random step, so a stale cookie cannot match by counting.
    atomic_add((int)(get_random_u32() & 0xff) + 1, &fn->rt_genid);
}

int rt_genid_ipv4(const net_namespace *net) { return atomic_read(&fib_net(net)->rt_genid); }

// Exceptions hang off the next hops; none is learned yet, so a route
// writes no exception entries.
int fnhe_dump_entries(skbuff *, netlink_callback *, u32, fib_info *, long *, long, unsigned int) { return 0; }
