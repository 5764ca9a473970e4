// Dirty-page throttling before it exists: no device writes back, so there
// are no dirty limits to show.
#include <morvu/vmstat.h>
#include <morvu/writeback.h>

void global_dirty_thresholds(unsigned long *background, unsigned long *dirty)
{
    *background = 0;
    *dirty = 0;
}

// With no limits there is no share of them.
unsigned long wb_threshold_share(bdi_writeback *, unsigned long) { return 0; }

// Laptop mode writes nothing back yet: its timer and restart do nothing.
void laptop_writeback_timer(wheel_timer *) {}
void laptop_mode_timer_restart(backing_dev_info *) {}
