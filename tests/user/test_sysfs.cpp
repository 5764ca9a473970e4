// /sys and /sys/kernel/debug as a program sees them: mounted, read,
// written, refused.
#include "lib/user.h"

namespace {

constexpr int O_DIRECTORY = 0x4000;
constexpr int EPERM_ = 1, EINVAL_ = 22;

// The file's text (NUL-terminated) or a negative error.
bool text_is(const char *path, const char *want)
{
    // The comparison takes in the trailing newline. A failed read is caught before strcmp, because
    // buf holds nothing defined until the read has filled it.
    char buf[256];
    return user_read_file(path, buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

// The mode bits of a path through statx.
long mode_of(const char *path)
{
    alignas(8) unsigned char stx[256] = {};
    // -100 is AT_FDCWD. It has no effect here, since the path passed in is absolute.
    long r = sys(__NR_statx, -100, path, 0, 0x2 /* mode */, stx);
    if (r < 0)
        return r;
    // The mode is the 16-bit field at offset 28 of struct statx, put together high byte first. The
    // mask drops the file type, so a regular file's 0100644 comes out as 0644.
    return (stx[28] << 8 | stx[29]) & 07777;
}

// The first entry of a directory other than "." and "..".
bool first_entry(const char *dir, char *name, unsigned long size)
{
    long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    alignas(8) char buf[1024];
    long n = sys(__NR_getdents64, fd, buf, sizeof(buf));
    sys_close((int)fd);
    // An error or an empty result leaves n at or below 0, so the loop is skipped and the answer is
    // false. One getdents64 call is enough, as a single real entry ends the search.
    for (long off = 0; off < n;) {
        // In a linux_dirent64 record the length is at offset 16, the type byte at 18 and the name
        // at 19.
        const char *d_name = buf + off + 19;
        unsigned short reclen = (unsigned short)((unsigned char)buf[off + 16] << 8 | (unsigned char)buf[off + 17]);
        if (strcmp(d_name, ".") && strcmp(d_name, "..")) {
            strlcpy(name, d_name, size);
            return true;
        }
        off += reclen;
    }
    return false;
}

} // namespace

int main(int, char **, char **)
{
    // debugfs goes on a directory that sysfs provides, so sysfs has to be mounted first and the
    // unmounts at the end run in the reverse order.
    CHECK_EQ("sysfs mounts on /sys", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    CHECK_EQ("debugfs mounts on /sys/kernel/debug",
             sys(__NR_mount, "debugfs", "/sys/kernel/debug", "debugfs", 0, 0), 0);

    CHECK("uevent_helper reads its default", text_is("/sys/kernel/uevent_helper", "/sbin/hotplug\n"));
    CHECK("kmalloc-64 object size", text_is("/sys/kernel/slab/kmalloc-64/object_size", "64\n"));
    CHECK("the panic parameter", text_is("/sys/module/kernel/parameters/panic", "1\n"));

    char dev[64], path[160], buf[512];
    CHECK("a platform device is listed", first_entry("/sys/bus/platform/devices", dev, sizeof(dev)));
    snprintf(path, sizeof(path), "/sys/bus/platform/devices/%s/uevent", dev);
    CHECK("its uevent file shows its alias", user_read_file(path, buf, sizeof(buf)) > 0 && strstr(buf, "MODALIAS="));
    CHECK_EQ("writing add to uevent", user_write_file(path, "add\n"), 4);
    // The extra letter shows that the action must match as a whole word: a test of the first three
    // letters would accept it.
    CHECK_EQ("writing addd to uevent", user_write_file(path, "addd"), -EINVAL_);

    // The RAM's one region from 0, whatever the machine's size.
    CHECK("debugfs memblock/memory starts with the RAM",
          user_read_file("/sys/kernel/debug/memblock/memory", buf, sizeof(buf)) > 0 &&
              !strncmp(buf, "   0: 0x00000000..0x", 20) && !strncmp(buf + 24, "ffff\n", 5));
    CHECK("dynamic_debug/control reads", user_read_file("/sys/kernel/debug/dynamic_debug/control", buf, sizeof(buf)) > 0);

    // The trees other subsystems made on sysfs.
    static const char *const dirs[] = {"/sys/firmware/devicetree/base", "/sys/devices/system/cpu/cpu0",
                                       "/sys/devices/system/clocksource/clocksource0", "/sys/kernel/mm",
                                       "/sys/devices/virtual/workqueue", "/sys/kernel/irq", "/sys/class/bdi"};
    // The path doubles as the name of the check, so a failure tells which tree is absent.
    for (const char *d : dirs) {
        long fd = sys_open(d, O_RDONLY | O_DIRECTORY);
        CHECK(d, fd >= 0);
        if (fd >= 0)
            sys_close((int)fd);
    }
    CHECK_EQ("mkdir in /sys", sys(__NR_mkdir, "/sys/ktest", 0755), -EPERM_);
    const char *attr = "/sys/kernel/uevent_helper";
    // The old mode is kept so that the chmod below can be taken back before the unmounts.
    long was = mode_of(attr);
    CHECK_EQ("uevent_helper mode", was, 0644);
    CHECK_EQ("root chmods a sysfs file", sys(__NR_chmod, attr, 0600), 0);
    CHECK_EQ("the next stat shows it", mode_of(attr), 0600);
    (void)sys(__NR_chmod, attr, was);

    CHECK_EQ("debugfs unmounts", sys(__NR_umount2, "/sys/kernel/debug", 0), 0);
    CHECK_EQ("sysfs unmounts", sys(__NR_umount2, "/sys", 0), 0);
    return 0;
}
