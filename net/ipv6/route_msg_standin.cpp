// IPv6 route messages are not sent yet; tree changes reach only the
// forwarding-table listeners.
#include <net/ip6_fib.h>

void inet6_route_notify(int, fib6_info *, fib6_request_info *, unsigned int) {}
