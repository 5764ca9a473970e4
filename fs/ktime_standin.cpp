// Stand-in for the coarse real-time clock: the time since start-up at tick
// resolution, from the epoch, until the time-keeping core is built.
#include <morvu/ktime_standin.h>
#include <morvu/jiffies.h>

void ktime_get_coarse_real_ts64(timespec64 *ts)
{
    unsigned long j = jiffies;
    ts->tv_sec = (s64)(j / HZ);
    ts->tv_nsec = (s32)((j % HZ) * (1000000000 / HZ));
}
