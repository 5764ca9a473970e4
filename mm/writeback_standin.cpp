// Dirty-page throttling before it exists: no device writes back, so there
// are no dirty limits to show.
#include <morvu/vmstat.h>

void global_dirty_thresholds(unsigned long *background, unsigned long *dirty)
{
    *background = 0;
    *dirty = 0;
}

// With no limits there is no share of them.
unsigned long wb_threshold_share(bdi_writeback *, unsigned long) { return 0; }
