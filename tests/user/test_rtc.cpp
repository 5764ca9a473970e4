// /dev/rtc0 of the test trees' soft clock as a program sees it: one open
// file at a time, the 4-byte event read, the time and alarm ioctls, update
// and alarm events, the privilege check on the periodic rate, the
// attributes and /proc/driver/rtc.
#include "lib/user.h"

namespace {

constexpr int O_NONBLOCK = 0x800;
constexpr long S_IFCHR = 0020000;

constexpr unsigned long RTC_AIE_ON = 0x20007001;
constexpr unsigned long RTC_UIE_ON = 0x20007003;
constexpr unsigned long RTC_UIE_OFF = 0x20007004;
constexpr unsigned long RTC_RD_TIME = 0x40247009;
constexpr unsigned long RTC_IRQP_READ = 0x4004700b;
constexpr unsigned long RTC_IRQP_SET = 0x8004700c;
constexpr unsigned long RTC_WKALM_SET = 0x8028700f;
constexpr unsigned long RTC_WKALM_RD = 0x40287010;
constexpr unsigned long RTC_ALM_SET = 0x80247007;

// Months count from 0 and years from 1900, so 2026 is 126.
struct rtc_tm {
    int sec, min, hour, mday, mon, year, wday, yday, isdst;
};
static_assert(sizeof(rtc_tm) == 36);
// The two flag bytes are followed by two bytes of padding, which brings the total to 40.
struct rtc_wkalrm {
    unsigned char enabled, pending;
    rtc_tm time;
};
static_assert(sizeof(rtc_wkalrm) == 40);

// Global so that unprivileged_rate can reach it in the child. The device allows one open file at a
// time, so the child has to use this one instead of opening its own.
long rtc_fd;

// Gives up root, so it runs in a child. The result names the step that failed: 1 for the user id,
// 2 for the rate that should be refused, 3 for the one that should be accepted.
int unprivileged_rate()
{
    if (sys(__NR_setuid, 65534) != 0)
        return 1;
    if (sys(__NR_ioctl, rtc_fd, RTC_IRQP_SET, 1024) != -EACCES)
        return 2;
    if (sys(__NR_ioctl, rtc_fd, RTC_IRQP_SET, 64) != 0)
        return 3;
    return 0;
}

// Days since 1970-01-01 in the Gregorian calendar, worked out in eras of 400 years or 146097 days.
// For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468
// is 0.
long days_from_civil(long y, long m, long d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the end.
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

long long secs_of(const rtc_tm &t)
{
    // Widened before the multiplication, so that dates after early 2038 don't overflow where long
    // has 32 bits.
    return (long long)days_from_civil(t.year + 1900, t.mon + 1, t.mday) * 86400 + t.hour * 3600 + t.min * 60 + t.sec;
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("sysfs mounts", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    // Only the test image carries the soft clock; tests/emu/test_rtc.py
    // boots it and refuses this line.
    if (!path_exists("/sys/class/rtc/rtc0")) {
        printf("user: rtc: no real-time clock here\n");
        (void)sys(__NR_umount2, "/sys", 0);
        return 0;
    }
    long dev = user_dev_of("/sys/class/rtc/rtc0/dev");
    CHECK("rtc0 has a device number", dev > 0);
    (void)sys(__NR_unlink, "/dev/rtc0");
    CHECK_EQ("a node for it", sys(__NR_mknod, "/dev/rtc0", S_IFCHR | 0600, dev), 0);

    rtc_fd = sys_open("/dev/rtc0", O_RDONLY);
    CHECK("opens", rtc_fd >= 0);
    CHECK_EQ("a second open is busy", sys_open("/dev/rtc0", O_RDONLY), -EBUSY);

    rtc_tm tm = {};
    CHECK_EQ("RTC_RD_TIME", sys(__NR_ioctl, rtc_fd, RTC_RD_TIME, &tm), 0);
    CHECK("the soft clock is past 2026", tm.year >= 126 && tm.mon >= 0 && tm.mon <= 11 && tm.mday >= 1);
    CHECK_EQ("a bad address", sys(__NR_ioctl, rtc_fd, RTC_RD_TIME, (void *)0xc0000000), -EFAULT);
    CHECK_EQ("an unknown command", sys(__NR_ioctl, rtc_fd, 0x20007099ul), -ENOTTY);

    // Two words give the 8-byte read further down its full room, although the device returns 4
    // bytes.
    unsigned int word[2] = {0, 0};
    CHECK_EQ("a 2-byte read", sys_read((int)rtc_fd, word, 2), -EINVAL);
    long nb = sys_open("/dev/rtc0", O_RDONLY | O_NONBLOCK);
    CHECK_EQ("still busy without blocking", nb, -EBUSY);

    // Three update events and the alarm before one read: count 4, flags
    // any, alarm and update. Start just after a second begins, with the
    // alarm in the same minute.
    struct {
        long sec, nsec;
    } tick = {0, 10000000};
    rtc_tm start = {};
    CHECK_EQ("RTC_RD_TIME again", sys(__NR_ioctl, rtc_fd, RTC_RD_TIME, &start), 0);
    // Polls every 10 ms for up to about 7 s. That covers the worst case, a start in second 55,
    // where the seconds 56 to 59 are passed over until the next minute.
    for (int i = 0; i < 700; i++) {
        if (sys(__NR_ioctl, rtc_fd, RTC_RD_TIME, &tm) != 0)
            break;
        if (tm.sec != start.sec && tm.sec <= 55)
            break;
        (void)sys(__NR_nanosleep, &tick, nullptr);
    }
    CHECK("a second boundary early in a minute", tm.sec != start.sec && tm.sec <= 55);
    long long now = secs_of(tm);
    // Switched on just after the boundary, so the updates fall at now + 1, + 2 and + 3.
    CHECK_EQ("update events on", sys(__NR_ioctl, rtc_fd, RTC_UIE_ON), 0);
    long long at = now + 3;
    rtc_wkalrm alarm = {};
    alarm.enabled = 1;
    alarm.time = tm;
    // No carry into the minute is needed, as the loop above left the seconds at 55 or less, which
    // gives 58 at most.
    alarm.time.sec += 3;
    CHECK_EQ("an alarm 3 s ahead", sys(__NR_ioctl, rtc_fd, RTC_WKALM_SET, &alarm), 0);
    rtc_wkalrm back = {};
    CHECK_EQ("RTC_WKALM_RD", sys(__NR_ioctl, rtc_fd, RTC_WKALM_RD, &back), 0);
    CHECK("reads back enabled at that second", back.enabled == 1 && secs_of(back.time) == at);
    // Sleep until the alarm second has passed and before the fourth update.
    struct {
        long sec, nsec;
    } ts = {3, 300000000};
    (void)sys(__NR_nanosleep, &ts, nullptr);
    CHECK_EQ("an 8-byte read returns 4", sys_read((int)rtc_fd, word, 8), 4);
    // The count is in the second byte and the flags in the lowest: 4 * 0x100 + 0x80 + 0x20 + 0x10
    // is 0x4B0.
    CHECK_EQ("three updates and the alarm", word[0], 0x4B0);
    CHECK_EQ("update events off", sys(__NR_ioctl, rtc_fd, RTC_UIE_OFF), 0);

    unsigned int freq = 0;
    CHECK_EQ("RTC_IRQP_READ", sys(__NR_ioctl, rtc_fd, RTC_IRQP_READ, &freq), 0);
    CHECK_EQ("the periodic rate starts at 1", freq, 1);
    CHECK_EQ("1024 unprivileged is refused, 64 is not", run_in_child(unprivileged_rate), 0);
    // This rate stays set and shows up again in /proc/driver/rtc at the end.
    CHECK_EQ("1024 as root", sys(__NR_ioctl, rtc_fd, RTC_IRQP_SET, 1024), 0);
    CHECK_EQ("8193", sys(__NR_ioctl, rtc_fd, RTC_IRQP_SET, 8193), -EINVAL);

    // A time-of-day alarm is stored off until RTC_AIE_ON.
    rtc_tm tod = tm;
    CHECK_EQ("RTC_ALM_SET", sys(__NR_ioctl, rtc_fd, RTC_ALM_SET, &tod), 0);
    CHECK_EQ("RTC_WKALM_RD", sys(__NR_ioctl, rtc_fd, RTC_WKALM_RD, &back), 0);
    CHECK("a past time of day moves to tomorrow, off",
          back.enabled == 0 && secs_of(back.time) == secs_of(tm) + 86400);
    CHECK_EQ("RTC_AIE_ON", sys(__NR_ioctl, rtc_fd, RTC_AIE_ON), 0);
    CHECK_EQ("RTC_WKALM_RD", sys(__NR_ioctl, rtc_fd, RTC_WKALM_RD, &back), 0);
    CHECK_EQ("now on", back.enabled, 1);
    CHECK_EQ("closes", sys_close((int)rtc_fd), 0);
    long again = sys_open("/dev/rtc0", O_RDONLY);
    CHECK("opens again after the close", again >= 0);
    // The comparison yields 1 only if the ioctl succeeds and the alarm is on, so one check covers
    // both.
    CHECK_EQ("the alarm stays on over the close", sys(__NR_ioctl, again, RTC_WKALM_RD, &back) == 0 && back.enabled,
             1);
    // The time just read is written back with only the flag changed, so no alarm is left on after
    // the test.
    back.enabled = 0;
    CHECK_EQ("switched off", sys(__NR_ioctl, again, RTC_WKALM_SET, &back), 0);
    CHECK_EQ("closes", sys_close((int)again), 0);

    char buf[512];
    CHECK_EQ("max_user_freq 4096", user_write_file("/sys/class/rtc/rtc0/max_user_freq", "4096"), -EINVAL);
    CHECK_EQ("max_user_freq 0", user_write_file("/sys/class/rtc/rtc0/max_user_freq", "0"), -EINVAL);
    // The result is the number of bytes written, 4 for "4095", not the value.
    CHECK_EQ("max_user_freq 4095", user_write_file("/sys/class/rtc/rtc0/max_user_freq", "4095"), 4);
    CHECK("reads back", user_read_file("/sys/class/rtc/rtc0/max_user_freq", buf, sizeof(buf)) > 0 &&
                            !strcmp(buf, "4095\n"));
    // Hexadecimal is accepted as well: 0x40 is 64, the limit that /proc/driver/rtc must show
    // below.
    CHECK_EQ("max_user_freq 0x40", user_write_file("/sys/class/rtc/rtc0/max_user_freq", "0x40"), 4);
    CHECK("hctosys is 1 for rtc0",
          user_read_file("/sys/class/rtc/rtc0/hctosys", buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
    CHECK("name", user_read_file("/sys/class/rtc/rtc0/name", buf, sizeof(buf)) > 0 &&
                      !strcmp(buf, "ktest-rtc kt-rtc\n"));
    CHECK("since_epoch", user_read_file("/sys/class/rtc/rtc0/since_epoch", buf, sizeof(buf)) > 0 &&
                             buf[0] >= '1' && buf[0] <= '9');
    CHECK("no range without one", !path_exists("/sys/class/rtc/rtc0/range"));

    // Depends on the steps above: 1024 was set through the ioctl and has outlived both closes, and
    // 64 came from the write to max_user_freq.
    CHECK("/proc/driver/rtc", user_read_file("/proc/driver/rtc", buf, sizeof(buf)) > 0 &&
                                  !strncmp(buf, "rtc_time\t: ", 11) && strstr(buf, "\nrtc_date\t: 20") &&
                                  strstr(buf, "\nalarm_IRQ\t: no\n") &&
                                  strstr(buf, "\nperiodic IRQ frequency\t: 1024\n") &&
                                  strstr(buf, "\nmax user IRQ frequency\t: 64\n") && strstr(buf, "24hr\t\t: yes\n"));
    (void)sys(__NR_umount2, "/sys", 0);
    return 0;
}
