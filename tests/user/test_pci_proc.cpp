// /proc/bus/pci as a program sees it: the devices summary, a function's
// configuration space read whole by root and cut to 64 bytes for others,
// unaligned reads, seeks, the ioctls and the call for I/O bases.
#include "lib/user.h"

namespace {

constexpr int EINVAL_ = 22, ENODEV_ = 19;
constexpr const char *HOST = "/proc/bus/pci/00/00.0";

long pread(int fd, void *buf, unsigned long n, long pos) { return sys(__NR_pread64, fd, buf, n, 0, 0, pos); }

u32 le32(const unsigned char *b) { return b[0] | b[1] << 8 | b[2] << 16 | (u32)b[3] << 24; }

} // namespace

int main(int, char **, char **)
{
    char text[2048];
    long fd = sys_open("/proc/bus/pci/devices", O_RDONLY);
    CHECK("devices opens", fd >= 0);
    long n = fd >= 0 ? sys_read((int)fd, text, sizeof(text) - 1) : -1;
    if (fd >= 0)
        sys_close((int)fd);
    text[n > 0 ? n : 0] = 0;
    // The host's own function: bus 0, devfn 0, [1957:0030], then 14
    // address and size fields and the empty driver name.
    CHECK("the host function leads the summary", !strncmp(text, "0000\t19570030\t", 14));
    int tabs = 0;
    for (const char *p = text; *p && *p != '\n'; p++)
        tabs += *p == '\t';
    CHECK_EQ("fields on its line", tabs, 17);

    fd = sys_open(HOST, O_RDONLY);
    CHECK("the host's config file opens", fd >= 0);
    if (fd < 0)
        return 0;
    unsigned char cfg[256] = {}, part[8] = {};
    CHECK_EQ("root reads all of the space", pread((int)fd, cfg, sizeof(cfg), 0), 256);
    CHECK_EQ("ids in configuration byte order", le32(cfg), 0x00301957);
    CHECK_EQ("class code", cfg[11] << 16 | cfg[10] << 8 | cfg[9], 0x0b2000);
    CHECK_EQ("nothing past the end", pread((int)fd, part, 4, 256), 0);
    CHECK_EQ("a read running past the end is cut", pread((int)fd, part, 8, 252), 4);
    CHECK_EQ("seven bytes at offset 1", pread((int)fd, part, 7, 1), 7);
    CHECK("match the whole read", !memcmp(part, cfg + 1, 7));
    CHECK_EQ("seek to the end", sys(__NR_lseek, fd, 0, 2 /* SEEK_END */), 256);
    CHECK_EQ("the domain ioctl", sys(__NR_ioctl, fd, 0x50434900, 0), 0);
    CHECK_EQ("mmap of ports chosen", sys(__NR_ioctl, fd, 0x50434901, 0), 0);
    CHECK_EQ("an unknown ioctl", sys(__NR_ioctl, fd, 0x50434904, 0), -EINVAL_);
    sys_close((int)fd);

    // Others see the first 64 bytes only.
    long pid = sys_fork();
    if (pid == 0) {
        if (sys(__NR_setresuid, 65534, 65534, 65534))
            sys_exit(2);
        long f = sys_open(HOST, O_RDONLY);
        unsigned char b[256];
        long got = f >= 0 ? pread((int)f, b, sizeof(b), 0) : f;
        long past = f >= 0 ? pread((int)f, b, 4, 64) : f;
        sys_exit(got == 64 && past == 0 && !memcmp(b, cfg, 64) ? 0 : 1);
    }
    int status = -1;
    CHECK_EQ("an unprivileged reader gets 64 bytes", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK_EQ("and nothing from 64 on", status, 0);

    // Call 200: the I/O bases of the bridge holding a bus.
    CHECK_EQ("first bus of bus 0's bridge", sys(__NR_pciconfig_iobase, 0, 0, 0), 0);
    CHECK_EQ("no bridge holds bus 200", sys(__NR_pciconfig_iobase, 0, 200, 0), -ENODEV_);
    return 0;
}
