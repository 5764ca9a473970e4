// Laptop mode before its timers exist: nothing is armed, so nothing fires
// or needs stopping.
#include <morvu/writeback.h>

void laptop_writeback_timer(wheel_timer *) {}
void laptop_mode_timer_restart(backing_dev_info *) {}
void laptop_mode_timers_stop() {}
