// Event rate limiting. Runs in any context: the state is guarded with
// interrupts off, and the suppression report goes out at warning level.
#include <morvu/ratelimit.h>
#include <morvu/printk.h>

int ___ratelimit(ratelimit_record *rs, const char *func)
{
    if (!rs->interval)
        return 1;

    spin_lock_irqsave_guard guard(&rs->lock);
    unsigned long now = jiffies;
    if (!rs->begin)
        rs->begin = now;

    if (time_after(now, rs->begin + (unsigned long)rs->interval)) {
        if (rs->missed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
            // Deferred: the caller may hold the console's own locks.
            log_printf_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
            rs->missed = 0;
        }
        rs->begin = now;
        rs->printed = 0;
    }

    if (rs->burst && rs->burst > rs->printed) {
        rs->printed++;
        return 1;
    }
    rs->missed++;
    return 0;
}
