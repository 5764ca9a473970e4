// Run as process 1 on the serial console: reads what is typed into the
// emulator's serial input, after one prompt per case, through the line
// discipline (canonical editing, end of file, then raw mode), takes ttyS0 as
// its controlling terminal for a typed ^C, reads a break, and reports the
// line's serial record and the driver's /proc table as root and as a user.
#include "lib/user.h"
#include <uapi/termios.h>

namespace {

constexpr int SIGINT = 2;
constexpr int CLOCK_MONOTONIC = 1;

volatile int sigints;
void count_sigint(int) { sigints = sigints + 1; }

long now_ms()
{
    long ts[2] = {0, 0};
    sys(__NR_clock_gettime, CLOCK_MONOTONIC, ts);
    return ts[0] * 1000 + ts[1] / 1000000;
}

} // namespace

static void show_proc_table()
{
    char buf[512];
    const long fd = sys_open("/proc/tty/driver/serial", O_RDONLY);
    if (fd < 0) {
        printf("console: /proc/tty/driver/serial: error %ld\n", fd);
        return;
    }
    const long n = sys_read((int)fd, buf, sizeof(buf) - 1);
    sys_close((int)fd);
    if (n < 0)
        return;
    buf[n] = 0;
    // Only the first two lines: the header and line 0.
    int lines = 0;
    for (long i = 0; i < n; i++)
        if (buf[i] == '\n' && ++lines == 2)
            buf[i + 1] = 0;
    printf("console: proc:\n%s", buf);
}

// One prompt, one read: the bytes come back as hex so control characters
// show. With after_sleep, a child prints the prompt once this process
// sleeps in the read: a ^C typed before the read began would leave it
// waiting for ever.
static void prompted_read(int n, int fd = 0, bool after_sleep = false)
{
    long child = -1;
    if (!after_sleep) {
        printf("console: ready %d\n", n);
    } else {
        const long self = sys_getpid();
        child = sys_fork();
        if (child == 0) {
            yield_until_asleep(self);
            printf("console: ready %d\n", n);
            sys_exit(0);
        }
    }
    unsigned char buf[64];
    const long got = sys_read(fd, buf, sizeof(buf));
    char hex[3 * sizeof(buf) + 1] = "";
    for (long i = 0; i < got && i < (long)sizeof(buf); i++)
        snprintf(hex + 3 * i, 4, " %02x", buf[i]);
    if (child > 0) {
        int status = 0;
        sys_wait4((int)child, &status, 0, nullptr);
    }
    printf("console: read %d: %ld [%s ]\n", n, got, hex);
}

int main(int, char **, char **)
{
    sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
    serial_info_record ss{};
    const long r = sys(__NR_ioctl, 0, TIOCGSERIAL, &ss);
    printf("console: serial %ld line %d type %d irq %d\n", r, ss.line, ss.type, ss.irq);
    show_proc_table();
    for (int n = 1; n <= 5; n++)
        prompted_read(n);

    termios_record t;
    sys(__NR_ioctl, 0, TCGETS, &t);
    const termios_record saved = t;
    t.c_lflag &= ~(ICANON | ECHO | ISIG);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    sys(__NR_ioctl, 0, TCSETS, &t);
    prompted_read(6); // ^C is data now
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    sys(__NR_ioctl, 0, TCSETS, &t);
    const long before = now_ms();
    prompted_read(7); // nothing typed: the half-second timer ends the read
    printf("console: waited %ld ms\n", now_ms() - before);
    sys(__NR_ioctl, 0, TCSETS, &saved);

    // A session of its own with the line as controlling terminal: ^C
    // signals the foreground group and throws the half-typed line away.
    const long sid = sys(__NR_setsid);
    const long tty = sys_open("/dev/ttyS0", O_RDWR);
    int v = 0;
    sys(__NR_ioctl, (int)tty, TIOCGSID, &v);
    printf("console: setsid %ld ttyS0 %ld sid %d\n", sid, tty, v);
    user_sigaction act = {(unsigned long)count_sigint, 0, 0, {0, 0}};
    sys(__NR_rt_sigaction, SIGINT, &act, 0, 8);
    prompted_read(8, (int)tty, true); // "xy^C": interrupted
    printf("console: sigint %d\n", sigints);
    prompted_read(9, (int)tty); // the next line holds no "xy"

    // A break reads as a 0; the SoC's handler then drops one character.
    // Raw: the cooked path starts the transmitter after every receive, and
    // the interrupt that brings would take the handler's drop.
    t = saved;
    t.c_iflag &= ~(ICRNL | IXON);
    t.c_lflag &= ~(ICANON | ECHO | ISIG);
    t.c_cc[VMIN] = 3;
    t.c_cc[VTIME] = 0;
    sys(__NR_ioctl, (int)tty, TCSETS, &t);
    prompted_read(10, (int)tty);
    sys(__NR_ioctl, (int)tty, TCSETS, &saved);
    show_proc_table();
    // The directory admits root only; a descriptor handed down shows a
    // user the lines without their counters.
    const long proc = sys_open("/proc/tty/driver/serial", O_RDONLY);
    const long child = sys_fork();
    if (child == 0) {
        sys(__NR_setuid, 1000);
        char buf[256];
        const long n = sys_read((int)proc, buf, sizeof(buf) - 1);
        buf[n > 0 ? n : 0] = 0;
        char *line = strchr(buf, '\n');
        if (line)
            *strchrnul(line + 1, '\n') = 0;
        printf("console: as a user: %s\n", line ? line + 1 : "(none)");
        sys_exit(0);
    }
    int status = 0;
    sys_wait4((int)child, &status, 0, nullptr);
    printf("console: done\n");
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    for (;;)
        sys(__NR_sched_yield);
}
