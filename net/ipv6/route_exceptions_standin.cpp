// Route exceptions are not kept yet: no next hop ever holds one, so there
// is nothing to flush or age.
#include <net/ip6_fib.h>
#include <net/ip6_route.h>

void fib6_route_exceptions_flush(fib6_info *) {}
void fib6_route_exceptions_age(fib6_info *, fib6_gc_args *, unsigned long) {}
void fib6_nexthop_exceptions_flush(fib6_nexthop *, fib6_info *) {}
ipv6_route *ipv6_exception_route_find(const fib6_lookup_result *, const u8 *, const u8 *) { return nullptr; }
