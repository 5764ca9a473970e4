// Host stand-ins for the architecture's time services.
#include <morvu/jiffies.h>
#include <morvu/timekeeping.h>
#include <morvu/irq_work.h>
#include <asm/vdso.h>
#include <morvu/errno.h>
#include <morvu/timerfd.h>
#include "seam_time.h"
#include "seam.h"
#include "../../../kernel/time/timekeeping_internal.h"

timespec64 seam_persistent_clock = {0, 0};
unsigned long seam_irq_work_raises;

void ppc_read_persistent_clock(timespec64 *ts) { *ts = seam_persistent_clock; }
int ppc_rtc_write_time(timespec64) { return -ENODEV; }
void ppc_raise_irq_work() { seam_irq_work_raises++; }
void vdso_data_update(const timekeeper_state *) {}
void vdso_data_update_tz() {}

void seam_jiffies_set(u32 value) { jiffies_64 = (jiffies_64 & ~0xffffffffULL) | value; }
void seam_jiffies_advance(u32 ticks) { jiffies_64 += ticks; }

// With no clock bound, a read is the base alone.
void seam_ktime_set(long long ns) { timekeeper_live.tkr_mono.base = ns; }

// The timer descriptors are not built here: a clock change has none to
// cancel.
void timerfd_notify_clock_set() {}
