// Until multicast snooping exists it reads as off: frames pass unmarked,
// multicast is flooded and ports have no snooping state to switch.
#include <net/br_private.h>

int br_mcast_snoop_frame(bridge_priv *, bridge_port *, skbuff *, u16) { return 0; }

void br_mcast_port_activate(bridge_port *) {}
void br_mcast_port_deactivate(bridge_port *) {}
