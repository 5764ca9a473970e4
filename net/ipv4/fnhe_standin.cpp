// Stand-in for next-hop exceptions until they exist: no exception is ever
// learned, so there is nothing to update.
#include <net/ip_fib.h>

void fib_nh_exceptions_mtu_update(fib_nh_common *, u32, u32) {}
