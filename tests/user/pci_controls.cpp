// Process 1 of the boot with edu at 00:11.0, the PCI test device at 00:12.0
// and a bridge at 00:14.0 with edu behind it at 01:02.0 (not run by the test
// init): the device controls under /sys/bus/pci ("enable", "reset",
// "msi_bus", "remove", "rescan") as root, as a process that opened a file as
// root and then gave up root, and as an ordinary user.
#include "lib/user.h"

namespace {

constexpr int EPERM_ = 1, ENOENT_ = 2, EIO_ = 5, EACCES_ = 13, EINVAL_ = 22;
constexpr const char *DEVS = "/sys/bus/pci/devices";
constexpr const char *EDU = "0000:00:11.0", *TESTDEV = "0000:00:12.0", *BRIDGE = "0000:00:14.0",
                     *EDU1 = "0000:01:02.0";

long pread(long fd, void *buf, unsigned long n, long pos) { return sys(__NR_pread64, fd, buf, n, 0, 0, pos); }
long pwrite(long fd, const void *buf, unsigned long n, long pos) { return sys(__NR_pwrite64, fd, buf, n, 0, 0, pos); }

const char *path(const char *dev, const char *name)
{
    static char buf[4][128];
    static unsigned next;
    char *p = buf[next++ % 4];
    if (name)
        snprintf(p, sizeof(buf[0]), "%s/%s/%s", DEVS, dev, name);
    else
        snprintf(p, sizeof(buf[0]), "%s/%s", DEVS, dev);
    return p;
}

long open_file(const char *dev, const char *name, int flags) { return sys_open(path(dev, name), flags); }

bool text_is(const char *dev, const char *name, const char *want)
{
    char buf[64];
    return user_read_file(path(dev, name), buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

long write_text(const char *dev, const char *name, const char *text)
{
    return user_write_file(path(dev, name), text);
}

// Bytes of a device's configuration space through its "config" file.
long config(const char *dev, long off, void *buf, unsigned long n)
{
    long fd = open_file(dev, "config", O_RDONLY);
    if (fd < 0)
        return fd;
    long r = pread(fd, buf, n, off);
    sys_close((int)fd);
    return r;
}

u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
u16 le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }

// The offset of edu's MSI message data register, 0 when it has none.
long msi_data_offset(const char *dev)
{
    u8 cfg[256];
    if (config(dev, 0, cfg, sizeof(cfg)) != (long)sizeof(cfg) || !(le16(cfg + 6) & 0x10))
        return 0;
    for (unsigned pos = cfg[0x34] & 0xfc, n = 0; pos >= 0x40 && n < 48; pos = cfg[pos + 1] & 0xfc, n++) {
        if (cfg[pos] == 5)
            return pos + (le16(cfg + pos + 2) & 0x80 ? 12 : 8);
    }
    return 0;
}

// The test device has no driver: "enable" moves its enable count.
void enable_file()
{
    CHECK("the test device has no driver", !path_exists(path(TESTDEV, "driver")));
    CHECK("not enabled", text_is(TESTDEV, "enable", "0\n"));
    u8 cmd[2];
    CHECK_EQ("1 enables", write_text(TESTDEV, "enable", "1"), 1);
    CHECK("count 1", text_is(TESTDEV, "enable", "1\n"));
    CHECK_EQ("the command word", config(TESTDEV, 4, cmd, 2), 2);
    CHECK_EQ("decodes its port and memory BARs", cmd[0] & 3, 3);
    CHECK_EQ("0 disables", write_text(TESTDEV, "enable", "0\n"), 2);
    CHECK("count 0", text_is(TESTDEV, "enable", "0\n"));
    CHECK_EQ("the command word again", config(TESTDEV, 4, cmd, 2), 2);
    CHECK_EQ("without bus mastering", cmd[0] & 4, 0);
    CHECK_EQ("0 once more", write_text(TESTDEV, "enable", "0"), -EIO_);
    CHECK("leaves it at 0", text_is(TESTDEV, "enable", "0\n"));
    CHECK_EQ("not a number", write_text(TESTDEV, "enable", "x"), -EINVAL_);
}

// edu behind the bridge is alone on its bus, so the bridge's secondary bus
// reset resets it; edu on bus 0 has no reset method.
void reset_file()
{
    CHECK("no reset file without a method", !path_exists(path(EDU, "reset")));
    CHECK_EQ("nor can it be opened", open_file(EDU, "reset", O_WRONLY), -ENOENT_);
    CHECK("the device behind the bridge has one", path_exists(path(EDU1, "reset")));
    CHECK_EQ("2 is refused", write_text(EDU1, "reset", "2"), -EINVAL_);

    long data = msi_data_offset(EDU1);
    CHECK("edu has MSI", data != 0);
    if (!data)
        return;
    // The MSI registers lie outside the saved header: the reset clears
    // them, while the header comes back as it was.
    long fd = open_file(EDU1, "config", O_RDWR);
    CHECK("config opens for writing", fd >= 0);
    u8 mark[2] = {0x5a, 0xa5}, got[2] = {};
    CHECK_EQ("the MSI data word written", pwrite(fd, mark, 2, data), 2);
    CHECK_EQ("and read back", pread(fd, got, 2, data), 2);
    CHECK("as written", got[0] == 0x5a && got[1] == 0xa5);
    u8 before[64], after[64];
    CHECK_EQ("the header before", pread(fd, before, 64, 0), 64);
    CHECK_EQ("1 resets", write_text(EDU1, "reset", "1\n"), 2);
    CHECK_EQ("the MSI data word", pread(fd, got, 2, data), 2);
    CHECK("is cleared by the reset", got[0] == 0 && got[1] == 0);
    CHECK_EQ("the header after", pread(fd, after, 64, 0), 64);
    CHECK_EQ("holds the BAR", le32(after + 0x10), le32(before + 0x10));
    CHECK_EQ("and the command word", le16(after + 4), le16(before + 4));
    CHECK_EQ("and the interrupt line", after[0x3c], before[0x3c]);
    sys_close((int)fd);
}

// Removing the bridge takes edu behind it; a rescan brings both back.
void remove_and_rescan()
{
    CHECK_EQ("0 to remove does nothing", write_text(BRIDGE, "remove", "0"), 1);
    CHECK("the bridge is still there", path_exists(path(BRIDGE, nullptr)));
    CHECK_EQ("1 removes the bridge", write_text(BRIDGE, "remove", "1"), 1);
    CHECK("the bridge is gone", !path_exists(path(BRIDGE, nullptr)));
    CHECK("and edu behind it", !path_exists(path(EDU1, nullptr)));
    CHECK("edu on bus 0 stays", path_exists(path(EDU, nullptr)));
    CHECK("its bus too", !path_exists("/sys/class/pci_bus/0000:01"));
    CHECK_EQ("a bus rescan", user_write_file("/sys/bus/pci/rescan", "1\n"), 2);
    CHECK("finds the bridge again", path_exists(path(BRIDGE, nullptr)));
    CHECK("and edu behind it under the same name", text_is(EDU1, "device", "0x11e8\n"));
    CHECK("and the bus", path_exists("/sys/class/pci_bus/0000:01"));
    CHECK("edu gets its reset method back", path_exists(path(EDU1, "reset")));
}

long msi_fd = -1;

// A process that opened "msi_bus" as root and then gave up root.
int msi_bus_without_root()
{
    if (sys(__NR_setresuid, 65534, 65534, 65534))
        return 1;
    if (sys_write((int)msi_fd, "0", 1) != -EPERM_)
        return 2;
    return 0;
}

void msi_bus()
{
    CHECK("MSI allowed at first", text_is(EDU, "msi_bus", "1\n"));
    msi_fd = open_file(EDU, "msi_bus", O_WRONLY);
    CHECK("msi_bus opens as root", msi_fd >= 0);
    if (msi_fd < 0)
        return;
    CHECK_EQ("a write without root is refused", run_in_child(msi_bus_without_root), 0);
    CHECK("and changed nothing", text_is(EDU, "msi_bus", "1\n"));
    CHECK_EQ("root writes 0", sys_write((int)msi_fd, "0", 1), 1);
    CHECK("MSI refused now", text_is(EDU, "msi_bus", "0\n"));
    CHECK_EQ("and 1 again", sys_write((int)msi_fd, "1", 1), 1);
    CHECK("MSI allowed again", text_is(EDU, "msi_bus", "1\n"));
    sys_close((int)msi_fd);
}

// Numbered steps: the child's exit status names the first that failed.
// An ordinary user is outside the root group too ("remove" is 0220).
int ordinary_user()
{
    if (sys(__NR_setgroups, 0, nullptr) || sys(__NR_setresgid, 65534, 65534, 65534) ||
        sys(__NR_setresuid, 65534, 65534, 65534))
        return 1;
    struct {
        const char *dev, *name;
    } const writable[] = {
        {EDU, "config"},   {BRIDGE, "remove"},  {BRIDGE, "rescan"},         {EDU1, "reset"},
        {EDU, "enable"},   {EDU, "msi_bus"},    {EDU, "driver_override"}, {EDU, "broken_parity_status"},
    };
    int step = 10;
    for (const auto &w : writable) {
        long fd = open_file(w.dev, w.name, O_WRONLY);
        if (fd != -EACCES_) {
            printf("pci_controls: %s/%s opened for writing: %ld\n", w.dev, w.name, fd);
            return step;
        }
        step++;
    }
    if (sys_open("/sys/bus/pci/rescan", O_WRONLY) != -EACCES_)
        return 30;
    // Reading what is readable stays allowed.
    if (!text_is(EDU, "driver_override", "(null)\n") || !text_is(EDU, "enable", "0\n"))
        return 31;
    return 0;
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("sysfs mounts", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    enable_file();
    reset_file();
    msi_bus();
    remove_and_rescan();
    CHECK_EQ("an ordinary user opens none of the controls for writing", run_in_child(ordinary_user),
             0);
    printf("pci_controls: %s\n", check_failures ? "FAIL" : "PASS");
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    for (;;)
        sys(__NR_sched_yield);
}
