// Until the fast-path flow cache exists no entry carries flows, so an
// entry change has none to drop.
#include <net/br_private.h>

void br_offload_fdb_update(const bridge_fdb_entry *) {}
