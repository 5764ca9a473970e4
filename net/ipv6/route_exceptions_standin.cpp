// Route exceptions are not kept yet: no next hop ever holds one, so there
// is nothing to flush or age.
#include <net/ip6_fib.h>

void fib6_route_exceptions_flush(fib6_info *) {}
void fib6_route_exceptions_age(fib6_info *, fib6_gc_args *, unsigned long) {}
void fib6_nexthop_exceptions_flush(fib6_nexthop *, fib6_info *) {}
