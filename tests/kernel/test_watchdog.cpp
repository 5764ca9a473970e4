// The e500 core's watchdog behind /dev/watchdog: the identity and options,
// exclusive open, the timeout limit, and the timer control and status
// registers read back after start, keep-alive and close (the emulator
// stores them but never expires). And "watchdogd" feeding a driver whose
// hardware heartbeat is shorter than the user's timeout.
#include <morvu/ktest.h>
#include <morvu/watchdog.h>
#include <morvu/file_open.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/namei_calls.h>
#include <morvu/fs.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <asm/time.h>
#include <morvu/sched.h>
#include <morvu/timekeeping.h>
#include <morvu/timer.h>
#include <morvu/mutex.h>
#include "../../drivers/watchdog/booke_wdt.h"
#include "../../drivers/watchdog/watchdog_core.h"
#include "ktest_mmu.h"

u32 booke_wdt_read_tcr();
u32 booke_wdt_read_tsr();

namespace {

constexpr u32 TCR_WRC = 0x30000000, TCR_WIE = 0x08000000, TCR_WP = 0xc01e0000;
constexpr u32 TSR_ENW_WIS = 0xc0000000;

long wdog_ioctl(file *f, unsigned int cmd, void *uarg) { return f->f_ops->ioctl_op(f, cmd, (unsigned long)uarg); }

// A driver whose hardware lasts 2 s without a ping; it notes when, and by
// which thread, it is pinged.
constexpr int MAX_PINGS = 8;
struct short_heartbeat {
    ktime_t at[MAX_PINGS];
    bool by_worker[MAX_PINGS];
    int pings;
    bool running;
};
constinit short_heartbeat hb;

int hb_start(wdog_device *)
{
    hb.running = true;
    return 0;
}
int hb_stop(wdog_device *)
{
    hb.running = false;
    return 0;
}
int hb_ping(wdog_device *)
{
    if (hb.pings < MAX_PINGS) {
        hb.at[hb.pings] = ktime_get();
        hb.by_worker[hb.pings] = !strcmp(get_current()->comm, "watchdogd");
    }
    hb.pings++;
    return 0;
}
constexpr wdog_info hb_info = {WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING, 0, "ktest short heartbeat"};
constexpr wdog_ops hb_ops = {.start = hb_start, .stop = hb_stop, .ping = hb_ping};

} // namespace

KTEST(watchdog, booke_registers_follow_open_keepalive_and_close)
{
    ktest_user_page page;
    char *upath = page.user(0);
    KT_EXPECT(strscpy(upath, "/ktest-watchdog", 32) > 0);
    KT_EXPECT_EQ(mknod_syscall(upath, S_IFCHR | 0600, (10u << 8) | 130), 0l);
    file *f = filp_open("/ktest-watchdog", 2, 0);
    KT_EXPECT(!IS_ERR(f));
    if (IS_ERR(f)) {
        (void)unlink_syscall(upath);
        return;
    }
    file *again = filp_open("/ktest-watchdog", 2, 0);
    KT_EXPECT_EQ(PTR_ERR(again), (long)-EBUSY);
    if (!IS_ERR(again))
        (void)filp_close(again, nullptr);
    flush_delayed_fput();

    // Open started it: chip reset on expiry, interrupt enabled, the period
    // of the default timeout.
    u32 tcr = booke_wdt_read_tcr();
    KT_EXPECT_EQ(tcr & TCR_WRC, 0x20000000u);
    KT_EXPECT(tcr & TCR_WIE);
    void *uarg = page.user(64);
    KT_EXPECT_EQ(wdog_ioctl(f, WDOG_IOC_GET_TIMEOUT, uarg), 0l);
    u32 timeout;
    __builtin_memcpy(&timeout, page.kernel(64), 4);
    KT_EXPECT_EQ(tcr & TCR_WP, booke_wdt_period_field(booke_wdt_sec_to_period(timeout, ppc_tb_freq)));
    // The default period's seconds do not fit: the core's limit is reported.
    KT_EXPECT_EQ(timeout, WDOG_MAX_TIMEOUT);

    KT_EXPECT_EQ(wdog_ioctl(f, WDOG_IOC_GET_INFO, uarg), 0l);
    wdog_info info;
    __builtin_memcpy(&info, page.kernel(64), sizeof(info));
    KT_EXPECT_EQ(info.options, 0x8080u);
    KT_EXPECT_STREQ(reinterpret_cast<const char *>(info.ident_text), "PowerPC Book-E Watchdog");

    u32 t = 4294968;
    __builtin_memcpy(page.kernel(64), &t, 4);
    KT_EXPECT_EQ(wdog_ioctl(f, WDOG_IOC_SET_TIMEOUT, uarg), (long)-EINVAL);
    t = 10;
    __builtin_memcpy(page.kernel(64), &t, 4);
    KT_EXPECT_EQ(wdog_ioctl(f, WDOG_IOC_SET_TIMEOUT, uarg), 0l);
    __builtin_memcpy(&t, page.kernel(64), 4);
    KT_EXPECT_EQ(t, 10u);
    KT_EXPECT_EQ(booke_wdt_read_tcr() & TCR_WP, booke_wdt_period_field(booke_wdt_sec_to_period(10, ppc_tb_freq)));

    KT_EXPECT_EQ(wdog_ioctl(f, WDOG_IOC_KEEPALIVE, uarg), 0l);
    KT_EXPECT_EQ(booke_wdt_read_tsr() & TSR_ENW_WIS, 0u);
    loff_t pos = 0;
    *page.kernel(128) = 'x';
    KT_EXPECT_EQ(f->f_ops->write(f, page.user(128), 1, &pos), 1l);

    // No magic close: the close stops it.
    (void)filp_close(f, nullptr);
    flush_delayed_fput();
    tcr = booke_wdt_read_tcr();
    KT_EXPECT_EQ(tcr & (TCR_WIE | TCR_WP), 0u);
    KT_EXPECT_EQ(unlink_syscall(upath), 0l);
}

// A 60 s user timeout over a 2 s hardware heartbeat: the worker pings every
// second and last 2 s before the deadline. The last keep-alive is moved 55 s
// back right after the open, so the deadline is 5 s away and the whole run
// takes 6 s; the pings come from the worker's own timer.
KTEST_MANUAL(watchdog_worker, feeds_a_short_heartbeat_until_two_seconds_before_the_deadline)
{
    hb = {};
    wdog_device wdd = {};
    wdd.info = &hb_info;
    wdd.operations = &hb_ops;
    wdd.timeout = 60;
    wdd.hw_ping_gap_max_ms = 2000;
    KT_EXPECT_EQ(watchdog_register_device(&wdd), 0);
    if (!wdd.char_state)
        return;
    KT_EXPECT(wdd.id > 0); // the Book-E watchdog is number 0
    ktest_user_page page;
    char *upath = page.user(0);
    KT_EXPECT(strscpy(upath, "/ktest-watchdog-hb", 32) > 0);
    const dev_t devt = wdd.char_state->dev.devt;
    KT_EXPECT_EQ(mknod_syscall(upath, S_IFCHR | 0600, (MAJOR(devt) << 8) | MINOR(devt)), 0l);
    file *f = filp_open("/ktest-watchdog-hb", 2, 0);
    KT_EXPECT(!IS_ERR(f));
    ktime_t deadline = 0;
    if (!IS_ERR(f)) {
        wdog_char_state *wd = wdd.char_state;
        mutex_lock(&wd->lock);
        wd->last_user_ping -= 55 * NSEC_PER_SEC;
        deadline = wd->last_user_ping + 60 * NSEC_PER_SEC;
        mutex_unlock(&wd->lock);
        KT_EXPECT(hb.running);
        while (ktime_get() < deadline + NSEC_PER_SEC)
            msleep(100);
        (void)filp_close(f, nullptr); // no magic close: the close stops it
        flush_delayed_fput();
        KT_EXPECT(!hb.running);
    }
    (void)unlink_syscall(upath);
    watchdog_unregister_device(&wdd);

    constexpr ktime_t SLACK = 250 * NSEC_PER_MSEC;
    KT_EXPECT_EQ(hb.pings, 3);
    for (int i = 0; i < hb.pings && i < MAX_PINGS; i++) {
        KT_EXPECT(hb.by_worker[i]);
        if (i) {
            const ktime_t gap = hb.at[i] - hb.at[i - 1];
            KT_EXPECT(gap >= NSEC_PER_SEC - SLACK && gap <= NSEC_PER_SEC + SLACK);
        }
    }
    if (hb.pings == 3) {
        const ktime_t last = hb.at[2];
        KT_EXPECT(last >= deadline - 2 * NSEC_PER_SEC - SLACK && last <= deadline - 2 * NSEC_PER_SEC + SLACK);
    }
}
