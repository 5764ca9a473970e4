// Compaction before it exists: every zone reports that compaction was
// skipped, so the allocator and reclaim never wait for it.
#include <morvu/mmzone.h>
#include "page_alloc_services.h"

int direct_compact_zones(gfp_t, unsigned int, unsigned int, const alloc_request *, int, page **)
{
    return COMPACT_SKIPPED;
}
bool compaction_worth_retrying(const alloc_request *, unsigned int, unsigned int) { return false; }
void compaction_clear_deferral(zone *, unsigned int, bool) {}
int zone_compaction_suitable(zone *, int, unsigned int, int) { return COMPACT_SKIPPED; }
void kcompactd_wake(pglist_data *, int, int) {}
void node_skip_hints_reset(pglist_data *) {}
