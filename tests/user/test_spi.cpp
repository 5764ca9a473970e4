// The SPI bus under /sys as a program sees it on a board with no SPI
// controller: the bus and the controller class exist, the class is empty.
#include "lib/user.h"

namespace {

constexpr int O_DIRECTORY = 0x4000;

// Entries of a directory other than "." and "..", or a negative error.
long entries_of(const char *dir)
{
    long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return fd;
    long count = 0;
    alignas(8) char buf[1024];
    for (;;) {
        long n = sys(__NR_getdents64, fd, buf, sizeof(buf));
        if (n <= 0) {
            if (n < 0)
                count = n;
            break;
        }
        for (long off = 0; off < n;) {
            const char *d_name = buf + off + 19;
            unsigned short reclen =
                (unsigned short)((unsigned char)buf[off + 16] << 8 | (unsigned char)buf[off + 17]);
            if (strcmp(d_name, ".") && strcmp(d_name, ".."))
                count++;
            off += reclen;
        }
    }
    sys_close((int)fd);
    return count;
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("sysfs mounts", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    CHECK_EQ("/sys/class/spi_master is empty", entries_of("/sys/class/spi_master"), 0);
    CHECK_EQ("/sys/bus/spi/devices is empty", entries_of("/sys/bus/spi/devices"), 0);
    CHECK("/sys/bus/spi/drivers exists", path_exists("/sys/bus/spi/drivers"));
    CHECK_EQ("sysfs unmounts", sys(__NR_umount2, "/sys", 0), 0);
    return 0;
}
