// Dirty-page throttling before the flusher exists: no context has a share
// of recent writes, and laptop mode writes nothing back.
#include <morvu/vmstat.h>
#include <morvu/writeback.h>

// With no limits there is no share of them.
unsigned long wb_threshold_share(bdi_writeback *, unsigned long) { return 0; }

// Laptop mode writes nothing back yet: its timer and restart do nothing.
void laptop_writeback_timer(wheel_timer *) {}
void laptop_mode_timer_restart(backing_dev_info *) {}
