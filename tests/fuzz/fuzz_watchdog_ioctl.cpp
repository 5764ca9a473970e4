// Sessions on /dev/watchdog from the input: an open, then commands with
// records of exactly their size (so a read or write past one is caught),
// writes with and without the magic character and worker runs, then the
// close, over a driver whose options, no-way-out and stop failure the input
// picks. The driver aborts on a timeout or pretimeout the core should have
// refused; the hardware runs whenever the core calls the watchdog active;
// no-way-out refuses every stop; and a close that leaves the watchdog
// running says so.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "seam.h"
#include "seam_kthread.h"
#include "seam_workqueue.h"
#include "../host/watchdog/watchdog_fake.h"
#include <morvu/fs.h>
#include <morvu/kernfs.h>
#include <morvu/radix-tree.h>
#include <morvu/fs_internal.h>
#include <morvu/hrtimer.h>
#include <morvu/string.h>

namespace {

struct input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    uint32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | byte();
        return v;
    }
};

constexpr unsigned int commands[] = {
    WDOG_IOC_GET_INFO,        WDOG_IOC_GET_STATUS,   WDOG_IOC_GET_BOOT_STATUS, WDOG_IOC_SET_OPTIONS,
    WDOG_IOC_KEEPALIVE,       WDOG_IOC_SET_TIMEOUT,  WDOG_IOC_GET_TIMEOUT,     WDOG_IOC_SET_PRETIMEOUT,
    WDOG_IOC_GET_PRETIMEOUT,  WDOG_IOC_GET_TIMELEFT, 0x40045799,               0x20005705,
};
constexpr int COMMANDS = sizeof commands / sizeof commands[0];

// Timeouts around every limit the core keeps.
constexpr u32 timeouts[] = {0, 1, 2, 30, 599, 600, 601, WDOG_MAX_TIMEOUT, WDOG_MAX_TIMEOUT + 1, 0xffffffff};

fake_wdog dog;

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    (void)kernfs_caches_init();
    (void)sysfs_boot_init();
    device_model_start();
    hrtimer_boot_init();
    chrdev_registry_init();
    fake_wdog_init(&dog, "fuzz dog", WDIOF_SETTIMEOUT);
    if (watchdog_init() || watchdog_register_device(&dog.wdd) || !dog.wdd.char_state)
        __builtin_trap();
}

bool log_has(const char *s) { return strstr(seam_log(), s) != nullptr; }

// The hardware runs whenever the core calls the watchdog active.
void check_running()
{
    if (watchdog_active(&dog.wdd) && !dog.running)
        abort();
}

long run_ioctl(file *f, input &in)
{
    const unsigned int cmd = commands[in.byte() % COMMANDS];
    const size_t want = (cmd >> 16) & 0x3fff;
    u32 value = in.byte() & 1 ? timeouts[in.byte() % (sizeof timeouts / sizeof timeouts[0])] : in.word();
    uint8_t *buf = nullptr;
    unsigned long arg = 0;
    if (want) {
        buf = static_cast<uint8_t *>(malloc(want));
        memset(buf, 0xa5, want);
        if (want >= 4)
            memcpy(buf, &value, 4);
        arg = (unsigned long)buf;
    }
    const u32 timeout_before = dog.wdd.timeout;
    const bool active_before = watchdog_active(&dog.wdd);
    long ret = dog.wdd.char_state->chardev.ops->ioctl_op(f, cmd, arg);
    check_running();
    if (ret == -EFAULT)
        abort(); // every record was there
    if (ret && ret != -EINVAL && ret != -EOPNOTSUPP && ret != -ENOTTY && ret != -EBUSY && ret != -EIO)
        abort();
    if (ret == -EBUSY && (!active_before || !watchdog_active(&dog.wdd)))
        abort(); // only a refused stop is busy, and it leaves the watchdog running
    switch (cmd) {
    case WDOG_IOC_GET_INFO:
        if (ret || memcmp(buf, &dog.info, sizeof(wdog_info)))
            abort();
        break;
    case WDOG_IOC_SET_TIMEOUT:
        if (!ret && (dog.wdd.timeout != value || memcmp(buf, &value, 4)))
            abort();
        if (ret && dog.wdd.timeout != timeout_before)
            abort();
        break;
    case WDOG_IOC_GET_TIMEOUT: {
        u32 got;
        memcpy(&got, buf, 4);
        if (ret ? dog.wdd.timeout != 0 : got != dog.wdd.timeout)
            abort();
        break;
    }
    case WDOG_IOC_SET_OPTIONS:
        if ((value & WDIOS_DISABLECARD) && active_before && !(dog.wdd.status & (1ul << WDOG_NO_WAY_OUT)) &&
            !dog.stop_error && watchdog_active(&dog.wdd) && !(value & WDIOS_ENABLECARD))
            abort(); // a stop that could be made was not
        if ((dog.wdd.status & (1ul << WDOG_NO_WAY_OUT)) && active_before && !watchdog_active(&dog.wdd))
            abort();
        break;
    }
    free(buf);
    return ret;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 2 || size > 512)
        return 0;
    input in{data, size};
    const uint8_t shape = in.byte();
    const u32 option_sets[] = {WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING,
                               WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE | WDIOF_KEEPALIVEPING,
                               WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE | WDIOF_PRETIMEOUT | WDIOF_KEEPALIVEPING, 0};
    dog.info.options = option_sets[shape & 3];
    const bool nowayout = shape & 4;
    if (nowayout)
        watchdog_set_nowayout(&dog.wdd, true);
    dog.stop_error = shape & 8 ? -EIO : 0;
    dog.wdd.timeout_ceiling = shape & 16 ? 0 : 600;
    dog.wdd.hw_ping_gap_max_ms = shape & 32 ? 2000 : 0;
    seam_log_clear();

    inode in_node = {};
    in_node.i_rdev = dog.wdd.char_state->dev.devt;
    in_node.i_cdev = &dog.wdd.char_state->chardev;
    file f = {};
    const file_operations *fops = dog.wdd.char_state->chardev.ops;
    if (fops->open(&in_node, &f))
        abort();
    if (!watchdog_active(&dog.wdd) || !dog.running)
        abort();
    file again = {};
    if (fops->open(&in_node, &again) != -EBUSY)
        abort();

    bool magic = false;
    while (in.n) {
        const uint8_t op = in.byte();
        if (op < 200) {
            (void)run_ioctl(&f, in);
        } else if (op < 240) {
            char text[8];
            const size_t len = in.byte() % sizeof text;
            for (size_t i = 0; i < len; i++)
                text[i] = in.byte() & 1 ? 'V' : 'x';
            loff_t pos = 0;
            const ssize_t n = fops->write(&f, text, len, &pos);
            if (len && n != (ssize_t)len && n != -EIO)
                abort();
            if (len)
                magic = memchr(text, 'V', len) != nullptr;
        } else {
            // What the worker's timer would queue.
            (void)kthread_queue_work(watchdog_kworker, &dog.wdd.char_state->work);
            (void)seam_kthread_worker_run(watchdog_kworker);
        }
        check_running();
    }

    const bool was_active = watchdog_active(&dog.wdd);
    (void)fops->release(&in_node, &f);
    const bool may_stop = !(dog.info.options & WDIOF_MAGICCLOSE) || magic;
    if (was_active && may_stop && !nowayout && !dog.stop_error && watchdog_active(&dog.wdd))
        abort();
    if (nowayout && was_active && !watchdog_active(&dog.wdd))
        abort();
    if (watchdog_active(&dog.wdd) && !log_has("watchdog0: watchdog did not stop!"))
        abort();
    check_running();

    // Back to a stopped watchdog for the next session.
    dog.wdd.status &= ~(1ul << WDOG_NO_WAY_OUT);
    dog.stop_error = 0;
    (void)watchdog_stop(&dog.wdd);
    if (watchdog_active(&dog.wdd) || dog.running)
        abort();
    dog.wdd.timeout = 30;
    dog.wdd.pre_timeout = 0;
    (void)seam_kthread_worker_run(watchdog_kworker);
    return 0;
}
