// The watchdog core: hardware watchdogs registered with their operations,
// /dev/watchdogN and the misc node /dev/watchdog (minor 130) for number 0,
// and the "watchdogd" worker that feeds hardware whose heartbeat is shorter
// than the timeout user space asked for.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/notifier.h>

// Defines what a hardware driver and the watchdog core share: the driver fills a device record
// with its limits and a table of operations, then registers it. User commands arrive as encoded
// numbers, and run-time state sits in one status word that the small helpers test or set bit by
// bit. Timeouts are in seconds, while the ping gaps are in milliseconds.
struct device;
struct module;
struct attribute_group;
struct wdog_device;
struct wdog_char_state;

// User ABI: copied out whole by the information command.
struct wdog_info {
    u32 options;
    u32 fw_revision;
    u8 ident_text[32];
};
static_assert(sizeof(wdog_info) == 40);

constexpr u32 WDIOF_SETTIMEOUT = 0x0080;
constexpr u32 WDIOF_MAGICCLOSE = 0x0100;
constexpr u32 WDIOF_PRETIMEOUT = 0x0200;
constexpr u32 WDIOF_KEEPALIVEPING = 0x8000;

// Command numbers in this processor's encoding.
constexpr unsigned int WDOG_IOC_GET_INFO = 0x40285700;
constexpr unsigned int WDOG_IOC_GET_STATUS = 0x40045701;
constexpr unsigned int WDOG_IOC_GET_BOOT_STATUS = 0x40045702;
constexpr unsigned int WDOG_IOC_SET_OPTIONS = 0x40045704;
constexpr unsigned int WDOG_IOC_KEEPALIVE = 0x40045705;
// The leading 0xc marks data going both ways, against 0x4 for the commands that only copy out. The
// 0x0004 part is the argument's size in bytes.
constexpr unsigned int WDOG_IOC_SET_TIMEOUT = 0xc0045706;
constexpr unsigned int WDOG_IOC_GET_TIMEOUT = 0x40045707;
constexpr unsigned int WDOG_IOC_SET_PRETIMEOUT = 0xc0045708;
constexpr unsigned int WDOG_IOC_GET_PRETIMEOUT = 0x40045709;
constexpr unsigned int WDOG_IOC_GET_TIMELEFT = 0x4004570a;

constexpr u32 WDIOS_DISABLECARD = 0x0001;
constexpr u32 WDIOS_ENABLECARD = 0x0002;

// An operation the driver leaves out of its table stays null.
struct wdog_ops {
    module *owner = nullptr;
    int (*start)(wdog_device *wdd) = nullptr;
    int (*stop)(wdog_device *wdd) = nullptr;
    int (*ping)(wdog_device *wdd) = nullptr;
    unsigned int (*status)(wdog_device *wdd) = nullptr;
    int (*change_timeout)(wdog_device *wdd, unsigned int timeout) = nullptr;
    int (*change_pre_timeout)(wdog_device *wdd, unsigned int pre_timeout) = nullptr;
    unsigned int (*time_left)(wdog_device *wdd) = nullptr;
    int (*restart)(wdog_device *wdd, unsigned long action, void *data) = nullptr;
    long (*ioctl)(wdog_device *wdd, unsigned int cmd, unsigned long arg) = nullptr;
};

// Status bits.
constexpr unsigned long WDOG_ACTIVE = 0;
// These are bit numbers, not masks: bit 3 is tested as 1ul << 3, which is 8.
constexpr unsigned long WDOG_NO_WAY_OUT = 1;
constexpr unsigned long WDOG_STOP_ON_REBOOT = 2;
constexpr unsigned long WDOG_HW_RUNNING = 3;
constexpr unsigned long WDOG_STOP_ON_UNREGISTER = 4;

struct wdog_device {
    int id;
    device *parent;
    const attribute_group **attribute_groups;
    const wdog_info *info;
    const wdog_ops *operations;
    const void *governor;
    u32 boot_status;
    u32 timeout;
    u32 pre_timeout;
    u32 timeout_floor;
    u32 timeout_ceiling;
    u32 hw_ping_gap_min_ms;
    u32 hw_ping_gap_max_ms;
    notifier_entry reboot_notifier;
    notifier_entry restart_notifier;
    void *private_data;
    wdog_char_state *char_state;
    unsigned long status;
    list_head deferred_link;
};

// The core refuses timeouts above this many seconds.
constexpr u32 WDOG_MAX_TIMEOUT = 4294967;

inline bool watchdog_active(const wdog_device *wdd) { return wdd->status & (1ul << WDOG_ACTIVE); }
inline bool watchdog_hw_running(const wdog_device *wdd) { return wdd->status & (1ul << WDOG_HW_RUNNING); }
inline void watchdog_set_nowayout(wdog_device *wdd, bool nowayout)
{
    // Passing false leaves an earlier setting in place, so this can set the bit but not clear it.
    // The atomic OR keeps changes made to the other status bits at the same time.
    if (nowayout)
        __atomic_fetch_or(&wdd->status, 1ul << WDOG_NO_WAY_OUT, __ATOMIC_RELAXED);
}
inline bool watchdog_timeout_invalid(const wdog_device *wdd, unsigned int t)
{
    // The device's own ceiling counts only when hw_ping_gap_max_ms is 0, and a ceiling of 0 means
    // none. With a ceiling of 60 and no gap, 61 is invalid; with a gap of 8000 ms it is accepted,
    // as the worker can feed the hardware in between. The first test keeps t * 1000 within 32
    // bits: 4294967000 still fits.
    return t > WDOG_MAX_TIMEOUT || t < wdd->timeout_floor ||
           (!wdd->hw_ping_gap_max_ms && wdd->timeout_ceiling && t > wdd->timeout_ceiling);
}

[[nodiscard]] int watchdog_register_device(wdog_device *wdd);
[[nodiscard]] int devm_watchdog_register_device(device *dev, wdog_device *wdd);
void watchdog_unregister_device(wdog_device *wdd);
[[nodiscard]] int watchdog_init_timeout(wdog_device *wdd, unsigned int timeout_parm, device *dev);
void watchdog_set_restart_priority(wdog_device *wdd, int priority);
[[nodiscard]] int watchdog_set_last_hw_keepalive(wdog_device *wdd, unsigned int last_ping_ms);
