// Stand-in for the PF_INET family's clock until the family code exists:
// the current time of day in milliseconds, as the timestamp option and
// ICMP timestamps carry it.
#include <net/ip.h>
#include <morvu/ktime.h>
#include <morvu/timekeeping.h>

__be32 inet_current_timestamp()
{
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    const u32 msecs = (u32)(ts.tv_sec % 86400) * 1000u + (u32)(ts.tv_nsec / 1000000);
    return cpu_to_be32(msecs);
}
