// The e500 core's watchdog behind /dev/watchdog: the identity and options,
// exclusive open, the timeout limit, and the timer control and status
// registers read back after start, keep-alive and close (the emulator
// stores them but never expires).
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
#include "../../drivers/watchdog/booke_wdt.h"
#include "ktest_mmu.h"

u32 booke_wdt_read_tcr();
u32 booke_wdt_read_tsr();

namespace {

constexpr u32 TCR_WRC = 0x30000000, TCR_WIE = 0x08000000, TCR_WP = 0xc01e0000;
constexpr u32 TSR_ENW_WIS = 0xc0000000;

long wdog_ioctl(file *f, unsigned int cmd, void *uarg) { return f->f_ops->ioctl_op(f, cmd, (unsigned long)uarg); }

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
