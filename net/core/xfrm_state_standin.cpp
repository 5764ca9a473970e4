// Stand-in for IPsec state destruction until the IPsec layer exists.
// Nothing attaches a security path to a buffer yet, so it is not reached.
#include <net/conntrack_standin.h>
#include <morvu/bug.h>

void __xfrm_state_destroy(xfrm_state *, bool) { WARN_ON_ONCE(1); }
