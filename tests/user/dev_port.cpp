// Process 1 of the /dev/port boot (not run by the test init): finds the
// test device's I/O BAR in /proc/bus/pci/devices, turns its port decoding
// on, selects a test by writing its number at the BAR through /dev/port
// and reads the test's name from BAR + 16 the same way.
#include "lib/user.h"

namespace {

constexpr int SEEK_SET = 0;
constexpr unsigned long IO_FLAG = 1;

// A field printed right-aligned in hexadecimal.
unsigned long hex(const char *&p)
{
    while (*p == ' ')
        p++;
    unsigned long v = 0;
    for (;; p++) {
        const char c = *p;
        if (c >= '0' && c <= '9')
            v = v * 16 + (c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + (c - 'a' + 10);
        else
            return v;
    }
}

// The start and flag bits of BAR 1 of the first [1b36:0005] function, or 0.
unsigned long testdev_io_bar()
{
    static char text[4096];
    const long fd = sys_open("/proc/bus/pci/devices", O_RDONLY);
    long n = 0, r = 0;
    while (fd >= 0 && (r = sys_read((int)fd, text + n, sizeof(text) - 1 - n)) > 0)
        n += r;
    if (fd >= 0)
        sys_close((int)fd);
    text[n] = 0;
    for (const char *line = text; *line;) {
        const char *p = strchr(line, '\t');
        if (p && !strncmp(p, "\t1b360005\t", 10)) {
            // Then the interrupt and the starts of BARs 0, 1, ...
            p += 10;
            hex(p);
            for (int bar = 0; bar <= 1; bar++) {
                if (*p++ != '\t')
                    return 0;
                const unsigned long v = hex(p);
                if (bar == 1)
                    return v;
            }
        }
        const char *end = strchr(line, '\n');
        if (!end)
            break;
        line = end + 1;
    }
    return 0;
}

// No driver claims the device, so its port decoding is switched on by hand
// in the command register (configuration space is little-endian).
bool enable_ports()
{
    const long fd = sys_open("/proc/bus/pci/00/12.0", O_RDWR);
    u8 cmd[2] = {};
    bool ok = fd >= 0 && sys(__NR_pread64, fd, cmd, 2, 0, 0, 4) == 2;
    cmd[0] |= 1;
    ok = ok && sys(__NR_pwrite64, fd, cmd, 2, 0, 0, 4) == 2;
    if (fd >= 0)
        sys_close((int)fd);
    return ok;
}

// Selects a test by writing its number at the BAR, then reads its name.
bool test_name(int fd, unsigned long bar, u8 test, char *name, unsigned size)
{
    if (sys(__NR_lseek, fd, bar, SEEK_SET) != (long)bar || sys_write(fd, &test, 1) != 1)
        return false;
    memset(name, 0, size);
    if (sys(__NR_lseek, fd, bar + 16, SEEK_SET) != (long)(bar + 16))
        return false;
    if (sys_read(fd, name, size - 1) != (long)size - 1)
        return false;
    return true;
}

} // namespace

int main(int, char **, char **)
{
    const long m = sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
    CHECK_EQ("/proc mounts", m, 0);
    const unsigned long bar = testdev_io_bar();
    printf("dev_port: BAR 1 field 0x%lx\n", bar);
    CHECK("the test device's BAR 1 is an I/O BAR", bar & IO_FLAG);
    const unsigned long port = bar & ~3ul;
    CHECK("and is assigned", port != 0);
    CHECK("port decoding on in the command register", enable_ports());
    CHECK_EQ("a /dev/port node", sys(__NR_mknod, "/dev/port", 020600, (1 << 8) | 4), 0);
    const long fd = sys_open("/dev/port", O_RDWR);
    CHECK("/dev/port opens for root", fd >= 0);
    char name[24], other[24];
    if (fd >= 0 && port) {
        // Test 1 first, so a write that never reached the device cannot
        // leave the name of test 0 showing by chance.
        CHECK("test 1 selected and named", test_name((int)fd, port, 1, other, sizeof(other)));
        CHECK("test 0 selected and named", test_name((int)fd, port, 0, name, sizeof(name)));
        printf("dev_port: test 1 \"%s\", test 0 \"%s\"\n", other, name);
        CHECK("test 0 is the port test without an event", !strcmp(name, "portio-no-eventfd"));
        CHECK("test 1 has another name", strcmp(other, name) != 0 && !strncmp(other, "portio-", 7));
        sys_close((int)fd);
    }
    printf("dev_port: %s\n", check_failures ? "FAIL" : "PASS");
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    for (;;)
        sys(__NR_sched_yield);
}
