// The second UART in loop-back: raw mode, the modem-control loop bit, five
// bytes out and back through the interrupt both lines share, the line's
// counters, and the interrupt requested once under the first line's name.
#include "lib/user.h"
#include <uapi/termios.h>

namespace {

constexpr int O_NOCTTY = 0400;
constexpr unsigned int TIOCM_CTS = 0x020, TIOCM_CD = 0x040, TIOCM_DSR = 0x100;
constexpr unsigned int TIOCM_LOOP = 0x8000;

long ioctl(int fd, unsigned int cmd, const void *arg) { return sys(__NR_ioctl, fd, cmd, arg); }

// Reads until n bytes came or a read timed out with nothing.
long read_full(int fd, char *buf, long n)
{
    long got = 0;
    while (got < n) {
        const long r = sys_read(fd, buf + got, (unsigned long)(n - got));
        if (r <= 0)
            return got ? got : r;
        got += r;
    }
    return got;
}

// The /proc/interrupts line of the UARTs' interrupt.
void irq_line(char *out, unsigned long size)
{
    static char buf[4096];
    out[0] = 0;
    const long fd = sys_open("/proc/interrupts", O_RDONLY);
    if (fd < 0)
        return;
    long n = 0, r;
    while (n < (long)sizeof(buf) - 1 && (r = sys_read((int)fd, buf + n, sizeof(buf) - 1 - n)) > 0)
        n += r;
    sys_close((int)fd);
    buf[n] = 0;
    for (char *l = buf; *l;) {
        char *end = strchrnul(l, '\n');
        const char *p = l;
        while (*p == ' ')
            p++;
        if (!strncmp(p, "42:", 3)) {
            unsigned long len = (unsigned long)(end - l) < size - 1 ? (unsigned long)(end - l) : size - 1;
            memcpy(out, l, len);
            out[len] = 0;
            return;
        }
        l = *end ? end + 1 : end;
    }
}

} // namespace

int main(int, char **, char **)
{
    const long fd = sys_open("/dev/ttyS1", O_RDWR | O_NOCTTY);
    CHECK("open ttyS1", fd >= 0);
    if (fd < 0)
        return 1;
    // Without a second -serial the line has no UART behind it and reads
    // zeros: no modem inputs, and nothing sent would ever leave.
    unsigned int inputs = 0;
    ioctl((int)fd, TIOCMGET, &inputs);
    if (!(inputs & (TIOCM_CTS | TIOCM_DSR | TIOCM_CD))) {
        printf("no UART behind ttyS1: not run\n");
        sys_close((int)fd);
        return check_failures;
    }
    termios_record t;
    CHECK_EQ("TCGETS", ioctl((int)fd, TCGETS, &t), 0);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 10; // a lost byte ends the read after a second
    CHECK_EQ("raw mode", ioctl((int)fd, TCSETS, &t), 0);
    const unsigned int loop = TIOCM_LOOP;
    CHECK_EQ("TIOCMBIS loop", ioctl((int)fd, TIOCMBIS, &loop), 0);
    unsigned int bits = 0;
    CHECK_EQ("TIOCMGET", ioctl((int)fd, TIOCMGET, &bits), 0);
    CHECK("the loop bit reads back", bits & TIOCM_LOOP);

    // The line's counters run for the whole boot (other programs use the
    // line too): count from here.
    serial_icounter_record before{};
    CHECK_EQ("TIOCGICOUNT before", ioctl((int)fd, TIOCGICOUNT, &before), 0);
    CHECK_EQ("write hello", sys_write((int)fd, "hello", 5), 5);
    char buf[16] = {};
    CHECK_EQ("read it back", read_full((int)fd, buf, 5), 5);
    CHECK("the same bytes", !memcmp(buf, "hello", 5));
    serial_icounter_record c{};
    CHECK_EQ("TIOCGICOUNT", ioctl((int)fd, TIOCGICOUNT, &c), 0);
    CHECK_EQ("rx", c.rx - before.rx, 5);
    CHECK_EQ("tx", c.tx - before.tx, 5);

    // Both lines are open now (the console is ttyS0): one request, one name.
    char line[256];
    irq_line(line, sizeof(line));
    printf("interrupts: %s\n", line);
    const char *first = strstr(line, "ttyS0");
    CHECK("interrupt 42 is ttyS0's", first != nullptr);
    CHECK("requested once", first && !strstr(first + 1, "ttyS"));

    CHECK_EQ("TIOCMBIC loop", ioctl((int)fd, TIOCMBIC, &loop), 0);
    CHECK_EQ("close", sys_close((int)fd), 0);
    return check_failures;
}
