// Costs of the clock, watchdog and LED hot paths: the calendar conversion,
// a time read from the soft clock through the class and through the
// device node's ioctl, a keep-alive write to /dev/watchdog, an LED
// brightness write through its sysfs file and a step-wise zone update.
#include <morvu/ktest.h>
#include <morvu/rtc.h>
#include <morvu/leds.h>
#include <morvu/thermal.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fdtable.h>
#include <morvu/namei_calls.h>
#include <morvu/fs.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include "ktest_mmu.h"
#include "ktest_sysfs.h"
#include "ktest_threads.h"

namespace {

constexpr unsigned int N = 64;
constexpr unsigned int BATCHES = 5;

constexpr unsigned int RD_TIME = 0x40247009;

// A device node for devt at path, opened read-write; null on failure.
file *open_node(ktest_user_page &page, const char *path, u32 devt)
{
    char *upath = page.user(0);
    if (strscpy(upath, path, 64) <= 0)
        return nullptr;
    if (mknod_syscall(upath, S_IFCHR | 0600, devt))
        return nullptr;
    file *f = filp_open(path, 2, 0);
    if (IS_ERR(f)) {
        (void)unlink_syscall(upath);
        return nullptr;
    }
    return f;
}

long close_node(ktest_user_page &page, file *f, const char *path)
{
    (void)filp_close(f, nullptr);
    flush_delayed_fput();
    if (strscpy(page.user(0), path, 64) <= 0)
        return -EINVAL;
    return unlink_syscall(page.user(0));
}

void kt_led_set(led_classdev *, unsigned int) {}

} // namespace

KTEST(clock_bench, rtc_conversion_and_time_reads)
{
    rtc_calendar_time tm;
    s64 t = 1767323045;
    unsigned long conv = ktest::smallest_per_op(BATCHES, N, [&] {
        rtc_time64_to_tm(t, &tm);
        t += 86399;
    });
    KT_EXPECT(rtc_valid_tm(&tm) == 0);

    rtc_device *rtc = rtc_class_open("rtc0");
    KT_EXPECT(rtc != nullptr);
    if (!rtc)
        return;
    int err = 0;
    unsigned long cls = ktest::smallest_per_op(BATCHES, N, [&] { err |= rtc_read_time(rtc, &tm); });
    KT_EXPECT_EQ(err, 0);

    ktest_user_page page;
    file *f = open_node(page, "/ktest-bench-rtc", (MAJOR(rtc->dev.devt) << 8) | MINOR(rtc->dev.devt));
    KT_EXPECT(f != nullptr);
    unsigned long node = 0;
    if (f) {
        unsigned long arg = (unsigned long)page.user(256);
        long ret = 0;
        node = ktest::smallest_per_op(BATCHES, N, [&] { ret |= f->f_ops->ioctl_op(f, RD_TIME, arg); });
        KT_EXPECT_EQ(ret, 0l);
        KT_EXPECT_EQ(close_node(page, f, "/ktest-bench-rtc"), 0l);
    }
    rtc_class_close(rtc);
    printk("bench: rtc_time64_to_tm %lu instructions\n", conv);
    printk("bench: rtc RTC_RD_TIME through the node's ioctl %lu instructions, rtc_read_time %lu, "
           "validation and copy %ld\n",
           node, cls, (long)node - (long)cls);
}

KTEST(clock_bench, watchdog_keepalive_write)
{
    ktest_user_page page;
    file *f = open_node(page, "/ktest-bench-wdog", (10u << 8) | 130);
    KT_EXPECT(f != nullptr);
    if (!f)
        return;
    *page.kernel(128) = 'k';
    long bad = 0;
    unsigned long per = ktest::smallest_per_op(BATCHES, N, [&] {
        loff_t pos = 0;
        bad |= f->f_ops->write(f, page.user(128), 1, &pos) != 1;
    });
    KT_EXPECT_EQ(bad, 0l);
    KT_EXPECT_EQ(close_node(page, f, "/ktest-bench-wdog"), 0l);
    printk("bench: watchdog keep-alive write %lu instructions\n", per);
}

KTEST(clock_bench, led_brightness_sysfs_write)
{
    static led_classdev led;
    led = {};
    led.name = "ktest-bench";
    led.brightness_set = kt_led_set;
    KT_EXPECT_EQ(led_classdev_register(nullptr, &led), 0);
    sysfs_test_file tf;
    KT_EXPECT_EQ(sysfs_test_open(sysfs_test_lookup("class/leds/ktest-bench/brightness"), fm_write, &tf), 0);
    if (tf.f) {
        long bad = 0;
        unsigned int v = 0;
        unsigned long per = ktest::smallest_per_op(BATCHES, N, [&] {
            tf.f->f_offset = 0;
            const char *text = (v++ & 1) ? "128\n" : "64\n";
            bad |= sysfs_test_file_write(&tf, text, strlen(text)) != (ssize_t)strlen(text);
        });
        KT_EXPECT_EQ(bad, 0l);
        KT_EXPECT(led.brightness == 128 || led.brightness == 64);
        sysfs_test_close(&tf);
        printk("bench: led brightness write through sysfs %lu instructions\n", per);
    }
    led_classdev_unregister(&led);
}

namespace {

struct bench_sensor {
    int temp;
};
int bench_get_temp(thermal_zone *tz, int *temp)
{
    *temp = static_cast<bench_sensor *>(tz->driver_data)->temp;
    return 0;
}
int bench_trip_type(thermal_zone *, int, thermal_trip_type *type)
{
    *type = THERMAL_TRIP_PASSIVE;
    return 0;
}
int bench_trip_temp(thermal_zone *, int, int *temp)
{
    *temp = 50000;
    return 0;
}
thermal_zone_ops bench_zone_ops = {
    .get_temp = bench_get_temp,
    .get_trip_type = bench_trip_type,
    .get_trip_temp = bench_trip_temp,
};

unsigned long bench_cooler_cur;
int bench_cooler_max(cooling_device *, unsigned long *s)
{
    *s = 3;
    return 0;
}
int bench_cooler_get(cooling_device *, unsigned long *s)
{
    *s = bench_cooler_cur;
    return 0;
}
int bench_cooler_set(cooling_device *, unsigned long s)
{
    bench_cooler_cur = s;
    return 0;
}
constexpr cooling_device_ops bench_cooler_ops = {.get_max_state = bench_cooler_max,
                                                 .get_cur_state = bench_cooler_get,
                                                 .set_cur_state = bench_cooler_set};

} // namespace

// One update of a zone above its passive trip with one bound device, the
// temperature rising at each reading.
KTEST(clock_bench, step_wise_zone_update)
{
    static bench_sensor sensor;
    sensor.temp = 60000;
    thermal_zone *tz = thermal_zone_device_register("ktbench", 1, 0, &sensor, &bench_zone_ops, nullptr, 0, 0);
    KT_EXPECT(!IS_ERR(tz));
    if (IS_ERR(tz))
        return;
    cooling_device *cd = thermal_cooling_device_register("ktbench-fan", nullptr, &bench_cooler_ops);
    KT_EXPECT(!IS_ERR(cd));
    if (!IS_ERR(cd)) {
        KT_EXPECT_EQ(thermal_zone_bind_cooling_device(tz, 0, cd, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0), 0);
        KT_EXPECT_EQ(thermal_zone_device_enable(tz), 0);
        int t = 60000;
        unsigned long per = ktest::smallest_per_op(BATCHES, N, [&] {
            sensor.temp = t += 1000;
            thermal_zone_device_update(tz, 0);
        });
        KT_EXPECT_EQ(bench_cooler_cur, 3ul);
        printk("bench: thermal step-wise zone update, one bound device %lu instructions\n", per);
        (void)thermal_zone_unbind_cooling_device(tz, 0, cd);
    }
    thermal_zone_device_unregister(tz);
    if (!IS_ERR(cd))
        thermal_cooling_device_unregister(cd);
}
