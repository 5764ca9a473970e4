// Until the fast-path flow cache exists no entry or port carries flows,
// so a change of either has none to drop.
#include <net/br_private.h>

void br_offload_fdb_update(const bridge_fdb_entry *) {}

void br_offload_port_update(bridge_port *) {}

// The limits are kept for the flow cache to read; nothing collects yet.
int br_flow_cache_set_size(bridge_priv *br, unsigned long value)
{
    WRITE_ONCE(br->offload_cache_size, value);
    return 0;
}

int br_flow_cache_set_reserved(bridge_priv *br, unsigned long value)
{
    WRITE_ONCE(br->offload_cache_reserved, value);
    return 0;
}
