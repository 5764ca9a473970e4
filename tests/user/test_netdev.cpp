// Network devices from a program: the /proc/net device files, and, where
// the test socket family and the test image's ktnet pair exist, interface
// requests and the /sys/class/net files of ktnet0.
#include "lib/user.h"

namespace {

constexpr int AF_KTEST = 44, SOCK_DGRAM = 2;

// A request is 32 bytes: a 16-byte name and a 16-byte union that the request number selects from.
// Pointers travel as a 32-bit value in ptr. In addr the family takes the first two bytes, so data
// starts at byte 2 of the union.
struct ifreq {
    char name[16];
    union {
        short flags;
        int value;
        struct {
            unsigned short family;
            unsigned char data[14];
        } addr;
        unsigned int ptr;
        char raw[16];
    } u;
};
static_assert(sizeof(ifreq) == 32);

// Shared by the checks below: each read overwrites the last one, so a file's contents must be
// checked before the next file is read.
char text[4096];

long ioc(int fd, unsigned int cmd, ifreq *r) { return sys(__NR_ioctl, fd, cmd, r); }

// Builds a fresh request by value, so nothing is left over from an earlier call. A name longer
// than 15 characters is cut to leave room for the NUL.
ifreq named(const char *name)
{
    ifreq r;
    // Zeroes the union too, so a field the caller does not set reaches the kernel as 0.
    memset(&r, 0, sizeof r);
    (void)strscpy(r.name, name, sizeof r.name);
    return r;
}

int count_lines(const char *s)
{
    int n = 0;
    for (; *s; s++)
        n += *s == '\n';
    return n;
}

void proc_files()
{
    CHECK("/proc/net/dev reads", user_read_file("/proc/net/dev", text, sizeof text) > 0);
    // The two header lines are 77 + 123 = 200 bytes, so the limit stops the comparison just before
    // the first device line.
    CHECK("two header lines",
          !strncmp(text, "Inter-|   Receive                                                |  Transmit\n"
                         " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
                         "drop fifo colls carrier compressed\n",
                   200));
    CHECK("softnet_stat reads", user_read_file("/proc/net/softnet_stat", text, sizeof text) > 0);
    size_t len = strlen(text);
    CHECK_EQ("one line for the one processor", count_lines(text), 1);
    // The tail is eight hex digits and a newline, nine bytes. The length test comes first so that
    // text + len - 9 cannot point before the buffer.
    CHECK("ending in processor 0", len > 9 && !strcmp(text + len - 9, "00000000\n"));

    // A packet socket for every protocol, bound to lo (index 1), which must
    // be up for the socket's handler to be registered.
    const long is = sys(__NR_socket, 2, SOCK_DGRAM, 0);
    ifreq up = named("lo");
    CHECK_EQ("lo's flags", ioc((int)is, 0x8913, &up), 0);
    // The flags were read into the same request above, so setting bit 0 here keeps the others as
    // they were when it is written back.
    up.u.flags |= 1;
    CHECK_EQ("lo up", ioc((int)is, 0x8914, &up), 0);
    // The interface listing: lo's IPv4 address once it is up.
    ifreq list[4];
    memset(list, 0, sizeof list);
    // The length is in and out: it goes in as the buffer size, 4 * 32 = 128 bytes, and comes back
    // as the bytes used. The cast in the call below only hands this structure's address to ioc.
    struct {
        int len;
        unsigned int buf;
    } ifc = {(int)sizeof list, (unsigned int)(unsigned long)list};
    CHECK_EQ("the interface list", ioc((int)is, 0x8912, reinterpret_cast<ifreq *>(&ifc)), 0);
    CHECK("holds lo", ifc.len >= 32 && !strcmp(list[0].name, "lo"));
    // data begins with the two port bytes, so the IPv4 address sits in data[2] to data[5]: 127, 0,
    // 0, 1.
    CHECK("with 127.0.0.1", list[0].u.addr.family == 2 && list[0].u.addr.data[2] == 127 && list[0].u.addr.data[5] == 1);
    const int used = ifc.len;
    // With no buffer the call reports only the size needed. That equals the earlier result as long
    // as the whole listing fitted in the four entries.
    ifc = {0, 0};
    CHECK_EQ("the list's length alone", ioc((int)is, 0x8912, reinterpret_cast<ifreq *>(&ifc)), 0);
    CHECK_EQ("is what the list used", ifc.len, used);
    sys_close((int)is);
    const long ps = sys(__NR_socket, 17, 3, 0x0003);
    struct {
        unsigned short family, protocol;
        int ifindex;
        unsigned short hatype;
        unsigned char pkttype, halen, addr[8];
    } ll = {17, 0x0003, 1, 0, 0, 0, {}};
    CHECK_EQ("a packet socket bound to lo", sys(__NR_bind, (int)ps, &ll, (int)sizeof ll), 0);
    // Must be read while ps is open: the entry for lo exists only through that socket, as the
    // second read after the close shows.
    CHECK("ptype reads", user_read_file("/proc/net/ptype", text, sizeof text) > 0);
    CHECK("ptype header", !strncmp(text, "Type Device      Function\n", 26));
    CHECK("the tap on lo comes first, as every protocol", !strncmp(text + 26, "ALL  lo       ", 14));
    CHECK("IPv4 as 0800, bound to no device", strstr(text, "\n0800          ") != nullptr);
    sys_close((int)ps);
    CHECK("ptype reads again", user_read_file("/proc/net/ptype", text, sizeof text) > 0);
    CHECK("the closed socket's tap is gone", strstr(text, "ALL  lo ") == nullptr);
    CHECK("arp reads", user_read_file("/proc/net/arp", text, sizeof text) > 0);
    // The header is 79 bytes, so the limit of 80 also compares its terminating NUL. The check
    // passes only while the table has no entries.
    CHECK("with its header", !strncmp(text, "IP address       HW type     Flags       HW address            Mask     Device\n", 80));
}

void requests(int fd)
{
    ifreq r = named("ktnet0:1");
    CHECK_EQ("flags of an alias name", ioc(fd, 0x8913, &r), 0);
    CHECK("the alias name comes back", !strcmp(r.name, "ktnet0:1"));
    r = named("ktnet0");
    CHECK_EQ("index", ioc(fd, 0x8933, &r), 0);
    int index = r.u.value;
    // The name goes in empty, so the ktnet0 that comes back can only have been filled in from the
    // index.
    r = named("");
    r.u.value = index;
    CHECK_EQ("name of the index", ioc(fd, 0x8910, &r), 0);
    CHECK("is ktnet0", !strcmp(r.name, "ktnet0"));
    r = named("nosuch0");
    CHECK_EQ("unknown name", ioc(fd, 0x8921, &r), -ENODEV);

    // A time-stamping request with a transmit type out of range.
    static unsigned int cfg[3] = {0, 4, 0};
    r = named("ktnet0");
    r.u.ptr = (unsigned int)(unsigned long)cfg;
    CHECK_EQ("transmit type 4", ioc(fd, 0x89B0, &r), -ERANGE);

    // Two multicast groups show as two lines.
    for (unsigned char g = 1; g <= 2; g++) {
        r = named("ktnet0");
        r.u.addr.family = 0;
        const unsigned char mc[6] = {1, 0, 0x5e, 0, 0, g};
        memcpy(r.u.addr.data, mc, 6);
        CHECK_EQ("joins a group", ioc(fd, 0x8931, &r), 0);
    }
    CHECK("dev_mcast reads", user_read_file("/proc/net/dev_mcast", text, sizeof text) > 0);
    // Beside the interface's own IPv6 groups.
    int ours = 0;
    // Each match of the name is tied to its own line: an address counts only if it starts before
    // the next newline. The pattern holds 11 of the 12 hex digits, so it matches both 01005e000001
    // and 01005e000002. The p++ lets the next search move past this match.
    for (const char *p = text; (p = strstr(p, " ktnet0 ")); p++) {
        const char *end = strchr(p, '\n');
        const char *a = strstr(p, "01005e00000");
        if (a && (!end || a < end))
            ours++;
    }
    CHECK_EQ("two lines for ktnet0's groups", ours, 2);

    CHECK("/proc/net/dev reads", user_read_file("/proc/net/dev", text, sizeof text) > 0);
    CHECK("ktnet0 fills the six-wide name column", strstr(text, "\nktnet0:") != nullptr);
}

void sysfs_files(int fd)
{
    CHECK_EQ("sysfs mounts", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    ifreq r = named("ktnet0");
    // Set to 1400 first so that the 1500 read back later must come from the sysfs write.
    r.u.value = 1400;
    CHECK_EQ("mtu by request", ioc(fd, 0x8922, &r), 0);
    // Hex is accepted: 0x5dc is 5 * 256 + 13 * 16 + 12 = 1500. The result 6 counts the newline as
    // consumed.
    CHECK_EQ("mtu by sysfs", user_write_file("/sys/class/net/ktnet0/mtu", "0x5dc\n"), 6);
    user_read_file("/sys/class/net/ktnet0/mtu", text, sizeof text);
    CHECK("reads 1500", !strcmp(text, "1500\n"));
    user_read_file("/sys/class/net/ktnet0/operstate", text, sizeof text);
    CHECK("a down device is down", !strcmp(text, "down\n"));
    CHECK_EQ("no speed while down", user_read_file("/sys/class/net/ktnet0/speed", text, sizeof text), -EINVAL);
    CHECK_EQ("alias with a newline", user_write_file("/sys/class/net/ktnet0/ifalias", "uplink\n"), 7);
    user_read_file("/sys/class/net/ktnet0/ifalias", text, sizeof text);
    CHECK("one newline back", !strcmp(text, "uplink\n"));
    CHECK_EQ("a lone newline clears", user_write_file("/sys/class/net/ktnet0/ifalias", "\n"), 1);
    CHECK_EQ("cleared", user_read_file("/sys/class/net/ktnet0/ifalias", text, sizeof text), 0);
    CHECK_EQ("the driver cannot change carrier", user_write_file("/sys/class/net/ktnet0/carrier", "1"), -EOPNOTSUPP);
    const char *lim = "/sys/class/net/ktnet0/queues/tx-0/byte_queue_limits/limit_max";
    CHECK_EQ("max", user_write_file(lim, "max"), 3);
    user_read_file(lim, text, sizeof text);
    // 1879048192 is 7 * 2^28, which the word max selects. A number one higher is refused, not
    // clamped.
    CHECK("the largest limit", !strcmp(text, "1879048192\n"));
    CHECK_EQ("one more", user_write_file(lim, "1879048193"), -EINVAL);
    CHECK_EQ("one queue has no class",
             user_read_file("/sys/class/net/ktnet0/queues/tx-0/traffic_class", text, sizeof text), -ENOENT);
    // The programs after this one mount it themselves.
    CHECK_EQ("sysfs unmounts", sys(__NR_umount2, "/sys", 0), 0);
}

void unprivileged(int fd)
{
    // Gives up the real, effective and saved ids together, so the process cannot take root back.
    // Anything that needs privilege has to run before this. If the change fails, the checks are
    // skipped.
    if (sys(__NR_setresuid, 65534, 65534, 65534))
        return;
    // The second name does not exist, yet the expected answer is still -EPERM and not -ENODEV:
    // permission is checked before the name is looked up.
    static const char *const names[] = {"ktnet0", "nosuch1"};
    for (const char *name : names) {
        ifreq r = named(name);
        r.u.value = 1300;
        CHECK_EQ("mtu change refused", ioc(fd, 0x8922, &r), -EPERM);
    }
    ifreq r = named("ktnet0");
    CHECK_EQ("WAN device request refused", ioc(fd, 0x894A, &r), -EPERM);
    CHECK_EQ("device-private request left to the driver", ioc(fd, 0x89F0, &r), 0);
    CHECK_EQ("reads stay open", ioc(fd, 0x8921, &r), 0);
    // The 1500 was left by sysfs_files, so this depends on that having run first. It shows that
    // the refused 1300 was not applied.
    CHECK_EQ("unchanged mtu", r.u.value, 1500);
}

} // namespace

// The /proc/net checks run on any image. The rest needs both the test socket family and ktnet0,
// and without them the program ends early with the result so far. The order matters: sysfs_files
// leaves the MTU that unprivileged expects, and unprivileged drops root, so it goes last.
int main(int, char **, char **)
{
    proc_files();
    long fd = sys(__NR_socket, AF_KTEST, SOCK_DGRAM, 0);
    if (fd < 0)
        return check_failures ? 1 : 0; // no socket family in this image
    ifreq r = named("ktnet0");
    if (ioc((int)fd, 0x8933, &r) == -ENODEV)
        return check_failures ? 1 : 0; // not the test image's pair
    requests((int)fd);
    sysfs_files((int)fd);
    unprivileged((int)fd);
    printf("netdev: the ktnet pair answered\n");
    return check_failures ? 1 : 0;
}
