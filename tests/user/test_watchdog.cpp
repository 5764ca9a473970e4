// /dev/watchdog as a program sees it on the e500 core's watchdog: its
// identity and options, one open at a time, the timeout limit, keep-alive,
// and a close that stops it without the magic character.
#include "lib/user.h"

namespace {

constexpr long S_IFCHR = 0020000;
constexpr unsigned long GET_INFO = 0x40285700, GET_STATUS = 0x40045701, KEEPALIVE = 0x40045705,
                        SET_TIMEOUT = 0xc0045706, GET_TIMEOUT = 0x40045707, GET_TIMELEFT = 0x4004570a,
                        SET_PRETIMEOUT = 0xc0045708;

struct wdog_info {
    unsigned int options, fw_revision;
    unsigned char ident[32];
};
// 4 + 4 + 32 = 40, which is also the size held in GET_INFO: the 0x28 in 0x40285700.
static_assert(sizeof(wdog_info) == 40);

} // namespace

// With "booke_wdt.nowayout=1" on the command line: a close after 'V' is
// refused and logged, and the watchdog stays on.
int nowayout_close()
{
    // Without the option this returns 0 before touching the device, so an ordinary boot skips the
    // whole check.
    char cmdline[512];
    if (user_read_file("/proc/cmdline", cmdline, sizeof(cmdline)) <= 0 || !strstr(cmdline, "booke_wdt.nowayout=1"))
        return 0;
    static char log[16384];
    (void)sys(__NR_syslog, 5, 0, 0); // clear
    long fd = sys_open("/dev/watchdog", O_RDWR);
    CHECK("opens under nowayout", fd >= 0);
    // The V normally lets the next close stop the watchdog. Under nowayout the close itself still
    // succeeds, and only the log shows the refusal.
    CHECK_EQ("the magic character", sys_write((int)fd, "V", 1), 1);
    CHECK_EQ("closes", sys_close((int)fd), 0);
    // One byte is held back for the terminator: at most 16383 bytes are read, so log[n] stays
    // inside the array. A failed read leaves an empty string.
    long n = sys(__NR_syslog, 3, log, sizeof(log) - 1);
    log[n > 0 ? n : 0] = 0;
    const char *refused = strstr(log, "watchdog: watchdog0: nowayout prevents watchdog being stopped!");
    const char *kept = strstr(log, "watchdog: watchdog0: watchdog did not stop!");
    // Both messages must be found before their positions are compared. The lower address is the
    // earlier message.
    CHECK("the stop is refused, then the watchdog is kept running", refused && kept && refused < kept);
    return 1;
}

int main(int, char **, char **)
{
    (void)sys(__NR_unlink, "/dev/watchdog");
    // The node is removed first because mknod fails on an existing name. Major 10 sits above the
    // low eight bits, which hold minor 130.
    CHECK_EQ("a node for (10, 130)", sys(__NR_mknod, "/dev/watchdog", S_IFCHR | 0600, (10 << 8) | 130), 0);
    long fd = sys_open("/dev/watchdog", O_RDWR);
    CHECK("opens", fd >= 0);
    CHECK_EQ("a second open is busy", sys_open("/dev/watchdog", O_RDWR), -EBUSY);

    wdog_info info = {};
    CHECK_EQ("GET_INFO", sys(__NR_ioctl, fd, GET_INFO, &info), 0);
    // 0x8080 is 0x8000, the keep-alive bit that GET_STATUS is tested for below, plus 0x80 for the
    // settable timeout.
    CHECK_EQ("options: settable timeout and keep-alive, no magic close", info.options, 0x8080);
    CHECK("the identity", !strcmp((const char *)info.ident, "PowerPC Book-E Watchdog"));
    unsigned int v = 0;
    CHECK_EQ("GET_TIMEOUT", sys(__NR_ioctl, fd, GET_TIMEOUT, &v), 0);
    CHECK_EQ("the default period reports the core's limit", v, 4294967);
    // One more than the limit just reported, so the refusal is tested right at the boundary.
    v = 4294968;
    CHECK_EQ("SET_TIMEOUT above the limit", sys(__NR_ioctl, fd, SET_TIMEOUT, &v), -EINVAL);
    v = 0;
    CHECK_EQ("SET_TIMEOUT 0 (below the floor)", sys(__NR_ioctl, fd, SET_TIMEOUT, &v), -EINVAL);
    v = 30;
    CHECK_EQ("SET_TIMEOUT 30", sys(__NR_ioctl, fd, SET_TIMEOUT, &v), 0);
    CHECK_EQ("answers the timeout set", v, 30);
    CHECK_EQ("KEEPALIVE", sys(__NR_ioctl, fd, KEEPALIVE, 0), 0);
    // Reading the status clears the bit. The KEEPALIVE must therefore come before this read, and
    // the second read must find the bit gone.
    CHECK_EQ("GET_STATUS shows the keep-alive", sys(__NR_ioctl, fd, GET_STATUS, &v) == 0 && (v & 0x8000), 1);
    CHECK_EQ("and clears it", sys(__NR_ioctl, fd, GET_STATUS, &v) == 0 && !(v & 0x8000), 1);
    CHECK_EQ("no time-left operation", sys(__NR_ioctl, fd, GET_TIMELEFT, &v), -EOPNOTSUPP);
    CHECK_EQ("no pretimeout", sys(__NR_ioctl, fd, SET_PRETIMEOUT, &v), -EOPNOTSUPP);
    CHECK_EQ("an unknown command", sys(__NR_ioctl, fd, 0x40045799ul, &v), -ENOTTY);
    // The byte written is not V, so the close below happens without the magic character.
    CHECK_EQ("a write is a keep-alive", sys_write((int)fd, "x", 1), 1);
    CHECK_EQ("an empty write", sys_write((int)fd, "", 0), 0);
    CHECK_EQ("closes", sys_close((int)fd), 0);
    // Opening again shows that the close gave up the single-open claim which made the second open
    // fail above.
    fd = sys_open("/dev/watchdog", O_RDWR);
    CHECK("opens again", fd >= 0);
    CHECK_EQ("closes again", sys_close((int)fd), 0);
    (void)nowayout_close();
    (void)sys(__NR_unlink, "/dev/watchdog");
    return 0;
}
