// Stand-in for the real-time-clock class: no class device exists, so NTP
// has none to synchronise.
#include <morvu/rtc_standin.h>
#include <morvu/errno.h>

int rtc_write_ntp_time(timespec64, unsigned long *) { return -ENODEV; }
