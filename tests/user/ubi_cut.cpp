// Process 1 of the two UBI power-cut boots over one flash file (not run by
// the test init). The first boot arms the test flash's power cut and
// updates the dynamic volume "data" (ubi0_1) with three LEBs; the cut
// tears a program part-way through and drops the rest, and the machine
// restarts. The second boot finds the update marker on flash: the volume
// opens but does not read until a full update, which this boot then makes.
#include "lib/user.h"

namespace {

constexpr int EBADF_ = 9;
constexpr u32 vol_update = 0x80084f00;
constexpr int leb = 129024;

long read_file(const char *path, char *buf, unsigned long size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long total = 0, n;
    while (total < (long)size - 1 && (n = sys_read((int)fd, buf + total, size - 1 - total)) > 0)
        total += n;
    buf[total] = 0;
    sys_close((int)fd);
    return total;
}

long write_file(const char *path, const char *text)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = sys_write((int)fd, text, strlen(text));
    sys_close((int)fd);
    return n;
}

bool attr_is(const char *path, const char *want)
{
    char buf[64];
    return read_file(path, buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

long open_data(int flags)
{
    char text[32];
    if (read_file("/sys/class/ubi/ubi0_1/dev", text, sizeof(text)) <= 0)
        return -1000;
    const char *p = text;
    long major = 0, minor = 0;
    while (*p >= '0' && *p <= '9')
        major = major * 10 + (*p++ - '0');
    p++;
    while (*p >= '0' && *p <= '9')
        minor = minor * 10 + (*p++ - '0');
    sys(__NR_unlink, "/dev/ubi0_1");
    if (sys(__NR_mknod, "/dev/ubi0_1", 0020600, (unsigned long)(minor & 0xff) | (unsigned long)major << 8))
        return -1001;
    return sys_open("/dev/ubi0_1", flags);
}

u8 data[3 * leb];

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("sysfs mounts", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    CHECK_EQ("debugfs mounts", sys(__NR_mount, "debugfs", "/sys/kernel/debug", "debugfs", 0, 0), 0);
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = (u8)(i * 11 + 5);
    if (attr_is("/sys/class/ubi/ubi0_1/upd_marker", "0\n")) {
        long v = open_data(O_RDWR);
        CHECK("data opens for writing", v >= 0);
        s64 size = sizeof(data);
        // Past the table's two copies: the cut falls among the data.
        CHECK("the cut is armed", write_file("/sys/kernel/debug/kt_ram_flash/ktflash1/cut_after", "7") > 0);
        CHECK_EQ("an update of three LEBs", sys(__NR_ioctl, v, vol_update, &size), 0);
        sys_write((int)v, data, sizeof(data));
        printf("ubi_cut: first boot done\n");
    } else {
        CHECK("the marker survived the cut", attr_is("/sys/class/ubi/ubi0_1/upd_marker", "1\n"));
        long v = open_data(O_RDWR);
        CHECK("the damaged volume opens", v >= 0);
        u8 b[16];
        CHECK_EQ("but does not read", sys_read((int)v, b, sizeof(b)), -EBADF_);
        s64 size = sizeof(data);
        CHECK_EQ("a full update", sys(__NR_ioctl, v, vol_update, &size), 0);
        CHECK_EQ("takes the data", sys_write((int)v, data, sizeof(data)), (long)sizeof(data));
        CHECK("and clears the marker", attr_is("/sys/class/ubi/ubi0_1/upd_marker", "0\n"));
        static u8 back[4096];
        CHECK_EQ("reads again", sys(__NR_pread64, v, back, sizeof(back), 0, 0, (long)leb - 100), (long)sizeof(back));
        CHECK("the new data", !memcmp(back, data + leb - 100, sizeof(back)));
        printf("ubi_cut: second boot %s\n", check_failures ? "FAIL" : "PASS");
    }
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    for (;;)
        sys(__NR_sched_yield);
}
