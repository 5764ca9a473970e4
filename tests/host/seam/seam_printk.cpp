// Host side of the kernel log: the real printk stores records in the log
// ring; seam_log() shows the records stored since the last seam_log_clear()
// as plain lines without timestamps, each ending in a newline. The architecture pieces the log calls
// (clock, delays, debug console) are stand-ins here.
#include <morvu/printk.h>
#include <morvu/log_ring.h>
#include <morvu/reboot.h>
#include <morvu/delay.h>
#include <morvu/sched_clock.h>
#include <morvu/udbg.h>
#include "seam.h"

extern "C" [[noreturn]] void abort();

u64 seam_sched_clock_ns;
int oops_in_progress;

u64 seam_sched_clock_step_ns;
u64 sched_clock()
{
    u64 now = seam_sched_clock_ns;
    seam_sched_clock_ns += seam_sched_clock_step_ns;
    return now;
}
// Busy-waits take no time; a test may count them.
void (*seam_udelay_hook)(unsigned long usecs);
void udelay(unsigned long usecs)
{
    if (seam_udelay_hook)
        seam_udelay_hook(usecs);
}
void udbg_console_register() {}

[[noreturn]] void ppc_machine_restart(const char *) { abort(); }
[[noreturn]] void ppc_machine_halt() { abort(); }
[[noreturn]] void machine_power_off() { abort(); }

namespace {
u64 clear_seq;
char log_buf[1 << 16];
} // namespace

void seam_log_append(const char *s, size_t n)
{
    printk("%.*s", (int)n, s);
}

const char *seam_log()
{
    // A message without a newline stays open for continuation and is not
    // readable yet: close it. When nothing was open this stores an empty
    // fragment, which is left out below.
    pr_cont("\n");
    size_t len = 0;
    static char text[LOG_LINE_MAX];
    log_record_info info;
    log_record_buf r;
    for (u64 seq = clear_seq;; seq = info.seq + 1) {
        log_record_buf_init(&r, &info, text, sizeof(text));
        if (!log_ring_read_valid(log_ring_current, seq, &r))
            break;
        if (info.text_len == 0 && (info.flags & LOG_CONT))
            continue;
        size_t n = log_format_text(&r, false, false);
        if (n > sizeof(log_buf) - 1 - len)
            n = sizeof(log_buf) - 1 - len;
        __builtin_memcpy(log_buf + len, text, n);
        len += n;
    }
    log_buf[len] = 0;
    return log_buf;
}

void seam_log_clear()
{
    clear_seq = log_ring_next_seq(log_ring_current);
}

int seam_log_last_level()
{
    static char text[LOG_LINE_MAX];
    log_record_info info;
    log_record_buf r;
    int level = -1;
    for (u64 seq = clear_seq;; seq = info.seq + 1) {
        log_record_buf_init(&r, &info, text, sizeof(text));
        if (!log_ring_read_valid(log_ring_current, seq, &r))
            break;
        // The empty fragment seam_log() stores to close a line is no message.
        if (info.text_len == 0 && (info.flags & LOG_CONT))
            continue;
        level = info.level;
    }
    return level;
}
