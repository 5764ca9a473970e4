// The e500 core's watchdog in the timer control and status registers: the
// period selects a power of two of time-base ticks, and expiry resets the
// chip. Each operation runs on every processor.
#include "booke_wdt.h"
#include <morvu/watchdog.h>
#include <morvu/moduleparam.h>
#include <morvu/smp.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <asm/reg.h>
#include <asm/time.h>

namespace {

// Programs the timer control and status registers and plugs that into the watchdog core through an
// operations table. Start, stop, ping and timeout changes each hand a small callback to
// on_each_cpu, and the callbacks turn seconds into a period number with the header's arithmetic,
// where larger numbers mean shorter timeouts. Start works out its period from the timeout in the
// device record, so start-up fills that field from the module parameter before it arms or
// registers anything.
constexpr u32 TCR_WP_MASK = 0xc01e0000;  // period bits
constexpr u32 TCR_WIE = 0x08000000;      // watchdog interrupt enable
constexpr u32 TCR_WRC_RESET = 0x20000000; // reset control 2: chip reset
// The period bits plus interrupt enable. TCR_WRC_RESET is not in it, so a stop leaves the reset
// control as it was.
constexpr u32 TCR_STOP_MASK = 0xc81e0000;
constexpr u32 TSR_WDOG_CLEAR = 0xc0000000; // next-watchdog and interrupt status

constinit bool booke_wdt_enabled;
module_param_named("booke_wdt", booke_wdt_enabled, booke_wdt_enabled, bool, 0);
constinit int booke_wdt_period = 3;
module_param_named("booke_wdt", booke_wdt_period, booke_wdt_period, int, 0);
constinit bool nowayout;
module_param_named("booke_wdt", nowayout, nowayout, bool, 0);

// The register number is an immediate operand because mfspr encodes it in the instruction;
// volatile keeps the compiler from reusing an earlier read.
u32 mfspr_tcr()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_TCR));
    return v;
}
void mtspr_tcr(u32 v) { __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_TCR), "r"(v)); }
void mtspr_tsr(u32 v) { __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_TSR), "r"(v)); }
u32 mfspr_pvr()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_PVR));
    return v;
}

// With a 50 MHz time base the divisor is 20,000,000. For 60 seconds, period 34 gives 2^30 /
// 20,000,000 = 53, too short, and period 33 gives 107, so 33 is chosen.
unsigned int sec_to_period(u64 sec) { return booke_wdt_sec_to_period(sec, ppc_tb_freq); }
u32 stored_sec(unsigned int period) { return booke_wdt_stored_sec(booke_wdt_period_to_sec(period, ppc_tb_freq), WDOG_MAX_TIMEOUT); }

void booke_wdt_ping_cpu(void *) { mtspr_tsr(TSR_WDOG_CLEAR); }

void booke_wdt_enable_cpu(void *data)
{
    auto *wdd = static_cast<wdog_device *>(data);
    // Old expiry status is cleared first; left set, it could bring the reset one expiry sooner
    // once reset control is armed below.
    booke_wdt_ping_cpu(nullptr);
    u32 val = mfspr_tcr() & ~TCR_WP_MASK;
    val |= TCR_WIE | TCR_WRC_RESET | booke_wdt_period_field(sec_to_period(wdd->timeout));
    mtspr_tcr(val);
}

void booke_wdt_disable_cpu(void *)
{
    mtspr_tcr(mfspr_tcr() & ~TCR_STOP_MASK);
    booke_wdt_ping_cpu(nullptr);
}

void booke_wdt_set_cpu(void *data)
{
    auto *period = static_cast<unsigned int *>(data);
    // Leaves the enable and reset bits alone, so start-up can set a period without arming the
    // watchdog.
    mtspr_tcr((mfspr_tcr() & ~TCR_WP_MASK) | booke_wdt_period_field(*period));
}

int booke_wdt_ping(wdog_device *)
{
    on_each_cpu(booke_wdt_ping_cpu, nullptr, 0);
    return 0;
}

int booke_wdt_start(wdog_device *wdd)
{
    on_each_cpu(booke_wdt_enable_cpu, wdd, 0);
    return 0;
}

int booke_wdt_stop(wdog_device *)
{
    on_each_cpu(booke_wdt_disable_cpu, nullptr, 0);
    return 0;
}

int booke_wdt_set_timeout(wdog_device *wdd, unsigned int timeout)
{
    wdd->timeout = timeout;
    unsigned int period = sec_to_period(timeout);
    on_each_cpu(booke_wdt_set_cpu, &period, 0);
    return 0;
}

constinit wdog_info booke_wdt_info = {
    .options = WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING,
    .fw_revision = 0,
    .ident_text = "PowerPC Book-E Watchdog",
};

constexpr wdog_ops booke_wdt_ops = {
    .owner = nullptr,
    .start = booke_wdt_start,
    .stop = booke_wdt_stop,
    .ping = booke_wdt_ping,
    .change_timeout = booke_wdt_set_timeout,
};

constinit wdog_device booke_wdt_dev = {
    .id = 0,
    .parent = nullptr,
    .attribute_groups = nullptr,
    .info = &booke_wdt_info,
    .operations = &booke_wdt_ops,
    .governor = nullptr,
    .boot_status = 0,
    .timeout = 0,
    .pre_timeout = 0,
    .timeout_floor = 1,
    .timeout_ceiling = 0,
    .hw_ping_gap_min_ms = 0,
    .hw_ping_gap_max_ms = 0,
    .reboot_notifier = {},
    .restart_notifier = {},
    .private_data = nullptr,
    .char_state = nullptr,
    .status = 0,
    .deferred_link = {nullptr, nullptr},
};

int booke_wdt_init()
{
    pr_info("booke_wdt: powerpc book-e watchdog driver loaded\n");
    booke_wdt_info.fw_revision = mfspr_pvr();
    unsigned int period = (unsigned int)booke_wdt_period & 63;
    booke_wdt_dev.timeout = stored_sec(period);
    on_each_cpu(booke_wdt_set_cpu, &period, 0);
    watchdog_set_nowayout(&booke_wdt_dev, nowayout);
    // Period 1 is the longest that the search from seconds to period can return, so it bounds the
    // timeout.
    booke_wdt_dev.timeout_ceiling = stored_sec(1);
    if (booke_wdt_enabled)
        (void)booke_wdt_start(&booke_wdt_dev);
    return watchdog_register_device(&booke_wdt_dev);
}
device_startup_call(booke_wdt_init);

} // namespace

// Register access for the tests that read the registers back.
u32 booke_wdt_read_tcr() { return mfspr_tcr(); }
u32 booke_wdt_read_tsr()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_TSR));
    return v;
}
