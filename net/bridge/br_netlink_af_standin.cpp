// Until bridge-family link messages exist a port's change is announced to
// no one.
#include <net/br_private.h>

void br_link_notify(int, bridge_priv *, bridge_port *) {}
