// Until the fast-path flow cache exists no entry or port carries flows,
// so a change of either has none to drop.
#include <net/br_private.h>

void br_offload_fdb_update(const bridge_fdb_entry *) {}

void br_offload_port_update(bridge_port *) {}
