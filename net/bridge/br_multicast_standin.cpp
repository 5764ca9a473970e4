// Until multicast snooping exists it reads as off: frames pass unmarked
// and multicast is flooded.
#include <net/br_private.h>

int br_mcast_snoop_frame(bridge_priv *, bridge_port *, skbuff *, u16) { return 0; }
