// Swap files on the test file systems: ktd1 carries ktfs-blk's file with a
// hole, which swapon refuses; ktd0 carries ktfs-ext's 6 MiB file, which
// becomes a "file" area until swapoff. Without the two disks the program passes as skipped.
#include "lib/user.h"

namespace {

constexpr long swapfile_pages = 1536; // ktfs-ext's "f" with "swapfile"

long proc_value(const char *path, const char *name)
{
    static char text[8192];
    if (user_read_file(path, text, sizeof(text)) <= 0)
        return -1;
    const unsigned long n = strlen(name);
    for (const char *line = text; *line;) {
        if (!strncmp(line, name, n) && (line[n] == ' ' || line[n] == ':')) {
            const char *p = line + n + 1;
            while (*p == ' ' || *p == '\t')
                p++;
            long v = 0;
            while (*p >= '0' && *p <= '9')
                v = v * 10 + (*p++ - '0');
            return v;
        }
        const char *end = strchr(line, '\n');
        if (!end)
            break;
        line = end + 1;
    }
    return -1;
}

alignas(4) char buf[4096];

// A header as mkswap writes it: version 1, the last slot, no bad pages.
bool write_header(const char *path, u32 last_page)
{
    memset(buf, 0, sizeof(buf));
    const u32 version = 1;
    memcpy(buf + 1024, &version, 4);
    memcpy(buf + 1028, &last_page, 4);
    memcpy(buf + 4086, "SWAPSPACE2", 10);
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return false;
    const long n = sys_write((int)fd, buf, sizeof(buf));
    sys_close((int)fd);
    return n == 4096;
}

const char empty_swaps[] = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";

bool mount_disk(const char *dev, const char *sysdev, const char *dir, const char *type)
{
    const long d = user_dev_of(sysdev);
    if (d < 0 || (sys(__NR_mknod, dev, 060600, d) && !path_exists(dev)))
        return false;
    sys(__NR_mkdir, dir, 0755);
    return sys(__NR_mount, dev, dir, type, 0, "swapfile") == 0;
}

} // namespace

int main(int, char **, char **)
{
    const bool mounted = !sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    const bool have = path_exists("/sys/block/ktd0/dev") && path_exists("/sys/block/ktd1/dev");
    if (!have) {
        if (mounted)
            sys(__NR_umount2, "/sys", 0);
        printf("swapfile: skipped, no test disks\n");
        return 0;
    }
    char text[512];

    // A file with an unmapped block is refused, and nothing stays behind.
    CHECK("ktfs-blk mounts with its swap file", mount_disk("/dev/ktd1", "/sys/block/ktd1/dev", "/kb", "ktfs-blk"));
    CHECK("a header on the file with a hole", write_header("/kb/f", 255));
    CHECK_EQ("swapon of a file with a hole", sys(__NR_swapon, "/kb/f", 0), -EINVAL);
    user_read_file("/proc/swaps", text, sizeof(text));
    CHECK("no area listed after the refusal", !strcmp(text, empty_swaps));
    CHECK_EQ("SwapTotal after the refusal", proc_value("/proc/meminfo", "SwapTotal"), 0);
    CHECK_EQ("ktfs-blk unmounts: the refused file is not held", sys(__NR_umount2, "/kb", 0), 0);

    CHECK("ktfs-ext mounts with its swap file", mount_disk("/dev/ktd0", "/sys/block/ktd0/dev", "/ke", "ktfs-ext"));
    if (mounted)
        sys(__NR_umount2, "/sys", 0);
    CHECK("a header on the swap file", write_header("/ke/f", swapfile_pages - 1));
    CHECK_EQ("swapon -p 3 of the file", sys(__NR_swapon, "/ke/f", 0x8000 | 3), 0);
    CHECK_EQ("swapon of the same file again", sys(__NR_swapon, "/ke/f", 0), -EBUSY);
    const long area_kb = (swapfile_pages - 1) * 4;
    char want[256];
    snprintf(want, sizeof(want), "%s/ke/f%*s%s\t%ld\t\t%d\t\t3\n", empty_swaps, 35, " ", "file\t", area_kb, 0);
    user_read_file("/proc/swaps", text, sizeof(text));
    CHECK("/proc/swaps lists the file", !strcmp(text, want));
    if (strcmp(text, want))
        printf("swapfile: /proc/swaps reads [%s]\n", text);
    CHECK_EQ("SwapTotal", proc_value("/proc/meminfo", "SwapTotal"), area_kb);

    CHECK_EQ("swapoff of the file", sys(115, "/ke/f"), 0);
    user_read_file("/proc/swaps", text, sizeof(text));
    CHECK("no area listed after swapoff", !strcmp(text, empty_swaps));
    CHECK_EQ("SwapTotal after swapoff", proc_value("/proc/meminfo", "SwapTotal"), 0);
    CHECK_EQ("ktfs-ext unmounts once swapoff let go", sys(__NR_umount2, "/ke", 0), 0);
    return check_failures ? 1 : 0;
}
