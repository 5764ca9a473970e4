// eTSEC traffic with the host peer of tests/emu/test_etsec.py: eth0 comes
// up over its fixed link, every frame of the test type the peer sends is
// checked (sequence and bytes) and sent back with the addresses swapped,
// then the device goes down and up twenty times and carries one more
// exchange. With eth1 beside it, the peer's UDP frames into eth0 are then
// routed out of eth1 to a permanent neighbour, and bridged eth0 to eth1,
// the peer checking each. A machine without eth0 (the stock emulator) has
// nothing to run.
#include "lib/user.h"

namespace {

constexpr int AF_PACKET = 17, SOCK_RAW = 3;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr u16 TEST_TYPE = 0x88B5;
constexpr unsigned IFF_UP = 1;
constexpr int CYCLES = 20;

struct ll_addr {
    u16 family, protocol;
    s32 ifindex;
    u16 hatype;
    u8 pkttype, halen;
    u8 addr[8];
};

struct if_request {
    char name[16];
    union {
        s16 flags;
        s32 index;
        struct {
            u16 family;
            u8 data[14];
        } hw;
    };
    char pad[14];
};

long ioc(int fd, unsigned long cmd, if_request *r, const char *name = "eth0")
{
    memset(r->name, 0, sizeof r->name);
    memcpy(r->name, name, strlen(name) + 1);
    return sys(__NR_ioctl, fd, cmd, r);
}

long set_up(int fd, bool up, const char *name = "eth0")
{
    if_request r = {};
    long err = ioc(fd, 0x8913, &r, name);
    if (err)
        return err;
    r.flags = (s16)(up ? (r.flags | IFF_UP) : (r.flags & ~IFF_UP));
    return ioc(fd, 0x8914, &r, name);
}

// The carrier comes with the PHY's first poll after the device is up.
bool wait_running(int fd, const char *name = "eth0")
{
    for (int i = 0; i < 100; i++) {
        if_request r = {};
        if (ioc(fd, 0x8913, &r, name) == 0 && (r.flags & 0x40))
            return true;
        const long ts[2] = {0, 100000000};
        sys(__NR_nanosleep, ts, 0);
    }
    return false;
}

u8 pattern(u32 seq, u32 i) { return (u8)(seq * 31 + i * 7); }

// The peer's frame: broadcast, its own address, the type, the sequence
// number and length, then the pattern.
bool frame_ok(const u8 *f, long n, u32 seq)
{
    if (n < 20 || f[12] != (TEST_TYPE >> 8) || f[13] != (TEST_TYPE & 0xff))
        return false;
    u32 got = (u32)f[14] << 24 | (u32)f[15] << 16 | (u32)f[16] << 8 | f[17];
    u32 len = (u32)f[18] << 8 | f[19];
    if (got != seq || len != (u32)n)
        return false;
    for (long i = 20; i < n; i++)
        if (f[i] != pattern(seq, (u32)i))
            return false;
    return true;
}

struct link {
    int fd;
    int ifindex;
    u8 mac[6];
};

// A frame of the test type, -EAGAIN when none came within ms.
long receive(const link &l, u8 *buf, unsigned len, int ms = 20000)
{
    for (;;) {
        struct {
            int fd;
            short events, revents;
        } pfd = {l.fd, 1, 0};
        long p = sys(__NR_poll, &pfd, 1, ms);
        if (p <= 0)
            return p ? p : -EAGAIN;
        long n = sys(__NR_recvfrom, l.fd, buf, len, MSG_DONTWAIT, 0, 0);
        if (n < 0 || (n >= 14 && buf[12] == (TEST_TYPE >> 8) && buf[13] == (TEST_TYPE & 0xff)))
            return n;
    }
}

long send_back(const link &l, u8 *buf, long n)
{
    u8 peer[6];
    memcpy(peer, buf + 6, 6);
    memcpy(buf, peer, 6);
    memcpy(buf + 6, l.mac, 6);
    ll_addr a = {};
    a.family = AF_PACKET;
    a.ifindex = l.ifindex;
    return sys(__NR_sendto, l.fd, buf, n, 0, &a, (int)sizeof a);
}

// Tells the peer this side is listening: a frame with sequence 0xfffffffe.
void hello(const link &l, u32 phase)
{
    static u8 f[60];
    memset(f, 0xff, 6);
    memcpy(f + 6, l.mac, 6);
    f[12] = TEST_TYPE >> 8;
    f[13] = TEST_TYPE & 0xff;
    f[14] = f[15] = f[16] = 0xff;
    f[17] = 0xfe;
    f[18] = (u8)phase;
    ll_addr a = {};
    a.family = AF_PACKET;
    a.ifindex = l.ifindex;
    sys(__NR_sendto, l.fd, f, sizeof f, 0, &a, (int)sizeof a);
}

// Echoes frames until the peer's end marker (sequence 0xffffffff); the
// count of frames that arrived in order and intact, or -1 on the first
// one that did not.
long echo_phase(const link &l, const char *name, u32 phase)
{
    static u8 buf[2048];
    u32 seq = 0;
    // The first transmissions after the carrier may still find the queue
    // being set up: the hello repeats until the peer starts.
    long n = -EAGAIN;
    for (int i = 0; i < 100 && n == -EAGAIN; i++) {
        hello(l, phase);
        n = receive(l, buf, sizeof buf, 100);
    }
    for (;; n = receive(l, buf, sizeof buf)) {
        if (n < 0) {
            printf("etsec: %s: receive error %ld after %u frames\n", name, n, seq);
            return -1;
        }
        if (n >= 18 && buf[14] == 0xff && buf[15] == 0xff && buf[16] == 0xff && buf[17] == 0xff) {
            send_back(l, buf, n);
            printf("etsec: %s: %u frames in order and intact\n", name, seq);
            return seq;
        }
        if (!frame_ok(buf, n, seq)) {
            printf("etsec: %s: frame %u damaged or out of order (%ld bytes)\n", name, seq, n);
            return -1;
        }
        if (send_back(l, buf, n) != n) {
            printf("etsec: %s: echo of frame %u failed\n", name, seq);
            return -1;
        }
        seq++;
    }
}

// The forwarding phases: hellos until the peer answers (sequence
// 0xfffffffd), then its end marker once every frame it sent into eth0 came
// out of eth1 as it should; the peer keeps the count.
bool forward_phase(const link &l, const char *name, u32 phase)
{
    static u8 buf[2048];
    long n = -EAGAIN;
    for (int i = 0; i < 100 && n == -EAGAIN; i++) {
        hello(l, phase);
        n = receive(l, buf, sizeof buf, 100);
    }
    for (; n >= 0; n = receive(l, buf, sizeof buf, 60000)) {
        if (n >= 19 && buf[14] == 0xff && buf[15] == 0xff && buf[16] == 0xff && buf[17] == 0xff && buf[18] == phase) {
            printf("etsec: %s: forwarding done\n", name);
            return true;
        }
    }
    printf("etsec: %s: receive error %ld waiting for the peer\n", name, n);
    return false;
}

struct in_addr_req {
    char name[16];
    u16 family, port;
    u32 addr;
    u8 zero[8];
};

long set_in_addr(int fd, const char *dev, unsigned long cmd, u32 addr)
{
    in_addr_req r = {};
    memcpy(r.name, dev, strlen(dev) + 1);
    r.family = 2;
    r.addr = addr;
    return sys(__NR_ioctl, fd, cmd, &r);
}

struct arp_req {
    u16 pa_family, pa_port;
    u32 pa_addr;
    u8 pa_zero[8];
    u16 ha_family;
    u8 ha_data[14];
    s32 flags;
    u8 netmask[16];
    char dev[16];
};

constexpr u32 ETH0_ADDR = 0x0a010001, ETH1_ADDR = 0x0a020001, FAR_HOST = 0x0a020002, MASK24 = 0xffffff00;
const u8 FAR_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0d};

// 10.1.0.0/24 on eth0, 10.2.0.0/24 on eth1, forwarding on and the peer's
// far address a permanent neighbour on eth1.
bool route_setup(int fd)
{
    if (set_in_addr(fd, "eth0", 0x8916, ETH0_ADDR) || set_in_addr(fd, "eth0", 0x891c, MASK24) ||
        set_in_addr(fd, "eth1", 0x8916, ETH1_ADDR) || set_in_addr(fd, "eth1", 0x891c, MASK24))
        return false;
    if (user_write_file("/proc/sys/net/ipv4/ip_forward", "1") <= 0)
        return false;
    arp_req a = {};
    a.pa_family = 2;
    a.pa_addr = FAR_HOST;
    a.ha_family = 1;
    memcpy(a.ha_data, FAR_MAC, 6);
    a.flags = 0x02 | 0x04; // complete, permanent
    memcpy(a.dev, "eth1", 5);
    return sys(__NR_ioctl, fd, 0x8955, &a) == 0;
}

// br0 with both ports, up; a packet socket on br0 for the phase's frames
// (eth0's own no longer sees them).
bool bridge_setup(int fd, link *br)
{
    char name[16] = "br0";
    if (sys(__NR_ioctl, fd, 0x89a0, name))
        return false;
    const char *const ports[] = {"eth0", "eth1"};
    for (const char *port : ports) {
        if_request r = {};
        if (ioc(fd, 0x8933, &r, port))
            return false;
        const s32 index = r.index;
        r = {};
        r.index = index;
        if (ioc(fd, 0x89a2, &r, "br0"))
            return false;
    }
    if (set_up(fd, true, "br0"))
        return false;
    br->fd = (int)sys(__NR_socket, AF_PACKET, SOCK_RAW, TEST_TYPE);
    if_request r = {};
    if (br->fd < 0 || ioc(br->fd, 0x8933, &r, "br0"))
        return false;
    br->ifindex = r.index;
    if (ioc(br->fd, 0x8927, &r, "br0"))
        return false;
    memcpy(br->mac, r.hw.data, 6);
    ll_addr a = {};
    a.family = AF_PACKET;
    a.protocol = TEST_TYPE;
    a.ifindex = br->ifindex;
    return sys(__NR_bind, br->fd, &a, (int)sizeof a) == 0;
}

bool bridge_teardown(int fd, const link &br)
{
    sys(__NR_close, br.fd);
    char name[16] = "br0";
    return set_up(fd, false, "br0") == 0 && sys(__NR_ioctl, fd, 0x89a1, name) == 0;
}

// Routed, then bridged, 1,000 frames each.
void forwarding(const link &l)
{
    if_request r = {};
    if (ioc(l.fd, 0x8933, &r, "eth1") == -ENODEV) {
        printf("etsec: no eth1 on this machine\n");
        return;
    }
    const int fd = (int)sys(__NR_socket, 2, 2, 0);
    CHECK("an inet socket opens", fd >= 0);
    CHECK_EQ("eth1 comes up", set_up(fd, true, "eth1"), 0);
    CHECK("eth1 gets its carrier", wait_running(fd, "eth1"));
    CHECK("the routes and the neighbour are set", route_setup(fd));
    CHECK("the routed frames come out of eth1", forward_phase(l, "routed", 4));
    CHECK("forwarding off again", user_write_file("/proc/sys/net/ipv4/ip_forward", "0") > 0);
    link br = {};
    CHECK("br0 bridges eth0 and eth1", bridge_setup(fd, &br));
    CHECK("the bridged frames come out of eth1", forward_phase(br, "bridged", 5));
    CHECK("br0 goes", bridge_teardown(fd, br));
    CHECK_EQ("eth1 goes down", set_up(fd, false, "eth1"), 0);
    sys(__NR_close, fd);
}

// The settings ioctl on eth0: one command record through ifr_data.
long ethtool(int fd, void *cmd)
{
    struct {
        char name[16];
        void *data;
        char pad[12];
    } r = {};
    memcpy(r.name, "eth0", 5);
    r.data = cmd;
    return sys(__NR_ioctl, fd, 0x8946, &r);
}

struct ring_cmd {
    u32 cmd, rx_max, rx_mini_max, rx_jumbo_max, tx_max, rx, rx_mini, rx_jumbo, tx;
};

constinit int child_fd = -1;

int unprivileged_ring_change()
{
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        return 1;
    ring_cmd set = {0x11, 0, 0, 0, 0, 128, 0, 0, 128};
    return ethtool(child_fd, &set) == -EPERM ? 0 : 2;
}

// What the driver's ethtool operations answer by ioctl.
void ethtool_requests(int fd)
{
    static u32 info[49];
    memset(info, 0, sizeof info);
    info[0] = 0x3; // driver information
    CHECK_EQ("driver information", ethtool(fd, info), 0);
    CHECK("the driver is gfar-enet", !strcmp(reinterpret_cast<const char *>(info + 1), "gfar-enet"));
    CHECK_EQ("57 statistics", info[45], 57);
    CHECK_EQ("a 4096-byte register dump", info[48], 4096);

    ring_cmd ring = {0x10, 0, 0, 0, 0, 0, 0, 0, 0};
    CHECK_EQ("ring sizes read", ethtool(fd, &ring), 0);
    CHECK("256 of 256 each way", ring.rx == 256 && ring.tx == 256 && ring.rx_max == 256 && ring.tx_max == 256);
    ring_cmd bad = {0x11, 0, 0, 0, 0, 128, 0, 0, 100};
    CHECK_EQ("a transmit ring of 100 is refused", ethtool(fd, &bad), -EINVAL);
    ring = {0x10, 0, 0, 0, 0, 0, 0, 0, 0};
    CHECK("and nothing changed", ethtool(fd, &ring) == 0 && ring.rx == 256 && ring.tx == 256);
    child_fd = fd;
    CHECK_EQ("an ordinary user may not change the rings", run_in_child(unprivileged_ring_change), 0);

    static u32 coal[23];
    memset(coal, 0, sizeof coal);
    coal[0] = 0xe;
    CHECK_EQ("coalescing reads", ethtool(fd, coal), 0);
    coal[0] = 0xf;
    coal[1] = 1; // receive microseconds
    CHECK_EQ("one microsecond of receive coalescing", ethtool(fd, coal), 0);
    memset(coal, 0, sizeof coal);
    coal[0] = 0xe;
    CHECK("reads back as one microsecond", ethtool(fd, coal) == 0 && coal[1] == 1);

    // Link settings come from the fixed link's PHY (the old record form).
    static u8 set[44];
    memset(set, 0, sizeof set);
    set[3] = 0x1;
    CHECK_EQ("link settings read", ethtool(fd, set), 0);
    CHECK("1000 full, negotiated", (set[12] << 8 | set[13]) == 1000 && set[14] == 1 && set[18] == 1);

    static u32 ts[11];
    memset(ts, 0, sizeof ts);
    ts[0] = 0x41;
    CHECK_EQ("time-stamping information", ethtool(fd, ts), 0);
    CHECK_EQ("hardware capabilities", ts[1], 0x45);
    CHECK_EQ("no clock", (s32)ts[2], -1);
    // Receive classification: a TCP rule on destination port 80 to queue 0.
    static u8 nfc[192];
    auto rule = [](u32 cmd, u32 location) {
        memset(nfc, 0, sizeof nfc);
        u32 v = cmd;
        memcpy(nfc, &v, 4);
        v = 1; // TCP over IPv4
        memcpy(nfc + 16, &v, 4);
        nfc[20 + 10] = 0; // destination port 80 (big-endian)
        nfc[20 + 11] = 80;
        nfc[92 + 10] = nfc[92 + 11] = 0xff; // compare the port only
        memcpy(nfc + 176, &location, 4);
    };
    rule(0x32, 255);
    CHECK_EQ("a rule at 255 is refused", ethtool(fd, nfc), -EINVAL);
    rule(0x32, 10);
    CHECK_EQ("a rule at 10 is taken", ethtool(fd, nfc), 0);
    rule(0x32, 10);
    CHECK_EQ("a second rule at 10 is busy", ethtool(fd, nfc), -EBUSY);
    rule(0x2e, 0);
    u32 count = 0;
    CHECK("one rule counted", ethtool(fd, nfc) == 0 && (memcpy(&count, nfc + 184, 4), count == 1));
    rule(0x31, 10);
    CHECK_EQ("the rule is deleted", ethtool(fd, nfc), 0);
    rule(0x31, 10);
    CHECK_EQ("and is gone", ethtool(fd, nfc), -EINVAL);
    printf("etsec: ethtool requests done\n");
}

// The "ethtool" family's "monitor" group as a monitoring client joins it:
// the group's number from the controller, then a ring change by ioctl
// (the sizes the device has, so traffic goes on as before) must arrive
// as notification 17.
struct nl_hdr {
    u32 len;
    u16 type, flags;
    u32 seq, pid;
};
struct nl_attr {
    u16 len, type;
};

const nl_attr *find_attr(const u8 *p, long len, u16 type)
{
    while (len >= 4) {
        auto *a = reinterpret_cast<const nl_attr *>(p);
        if (a->len < 4 || a->len > len)
            return nullptr;
        if ((a->type & 0x3fff) == type)
            return a;
        const long step = (a->len + 3) & ~3;
        p += step;
        len -= step;
    }
    return nullptr;
}
const u8 *attr_data(const nl_attr *a) { return reinterpret_cast<const u8 *>(a) + 4; }

void monitor_sees_ring_change(int fd)
{
    constexpr int AF_NETLINK = 16, NETLINK_GENERIC = 16, SOL_NETLINK = 270, ADD_MEMBERSHIP = 1;
    int s = (int)sys(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    CHECK("a generic netlink socket opens", s >= 0);
    alignas(4) static u8 q[64];
    memset(q, 0, sizeof q);
    const char name[] = "ethtool";
    const u32 qlen = 20 + 4 + 8;
    nl_hdr h = {qlen, 16 /* controller */, 1 /* request */, 1, 0};
    memcpy(q, &h, sizeof h);
    q[16] = 3; // get family
    q[17] = 1;
    nl_attr na = {(u16)(4 + sizeof name), 2};
    memcpy(q + 20, &na, 4);
    memcpy(q + 24, name, sizeof name);
    struct {
        u16 family, pad;
        u32 pid, groups;
    } dst = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ("the family is asked for", sys(__NR_sendto, s, q, qlen, 0, &dst, (int)sizeof dst), (long)qlen);
    alignas(4) static u8 rx[4096];
    long n = sys(__NR_recvfrom, s, rx, sizeof rx, 0, nullptr, nullptr);
    CHECK("the controller answers", n > 20);
    u32 group = 0;
    if (n > 20) {
        const nl_attr *grps = find_attr(rx + 20, n - 20, 7);
        for (u16 i = 1; grps && i < 8; i++) {
            const nl_attr *g = find_attr(attr_data(grps), grps->len - 4, i);
            if (!g)
                break;
            const nl_attr *gn = find_attr(attr_data(g), g->len - 4, 1);
            const nl_attr *gid = find_attr(attr_data(g), g->len - 4, 2);
            if (gn && gid && !strcmp(reinterpret_cast<const char *>(attr_data(gn)), "monitor"))
                memcpy(&group, attr_data(gid), 4);
        }
    }
    CHECK("the family has a monitor group", group != 0);
    CHECK_EQ("the monitor group is joined",
             sys(__NR_setsockopt, s, SOL_NETLINK, ADD_MEMBERSHIP, &group, 4), 0);
    ring_cmd set = {0x11, 0, 0, 0, 0, 256, 0, 0, 256};
    CHECK_EQ("the rings are set", ethtool(fd, &set), 0);
    bool seen = false;
    for (int i = 0; i < 8 && !seen; i++) {
        n = sys(__NR_recvfrom, s, rx, sizeof rx, MSG_DONTWAIT, nullptr, nullptr);
        if (n < 20)
            break;
        seen = rx[16] == 17;
    }
    CHECK("the monitor sees notification 17", seen);
    sys(__NR_close, s);
    printf("etsec: monitor saw the ring change\n");
}

// Every device on the management buses with its identifier, for the test
// to match against the tree's PHY children.
void mdio_devices()
{
    long m = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    CHECK("sysfs mounts", m == 0 || m == -EBUSY);
    int fd = (int)sys_open("/sys/bus/mdio_bus/devices", 040000 /* O_DIRECTORY */);
    CHECK("the mdio bus directory opens", fd >= 0);
    alignas(8) static char buf[2048];
    for (;;) {
        long n = sys(__NR_getdents64, fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            const char *name = buf + off + 19;
            unsigned short reclen = (unsigned short)((unsigned char)buf[off + 16] << 8 | (unsigned char)buf[off + 17]);
            off += reclen;
            if (name[0] == '.')
                continue;
            char path[128], id[32] = {};
            snprintf(path, sizeof path, "/sys/bus/mdio_bus/devices/%s/phy_id", name);
            long got = user_read_file(path, id, sizeof id - 1);
            if (got > 0 && id[got - 1] == '\n')
                id[got - 1] = 0;
            printf("etsec: mdio device %s phy_id %s\n", name, got > 0 ? id : "none");
        }
    }
    sys(__NR_close, fd);
    // Left as found: the programs after this one mount it themselves.
    if (m == 0)
        CHECK_EQ("sysfs unmounts", sys(__NR_umount2, "/sys", 0), 0);
}

} // namespace

int main(int, char **, char **)
{
    link l = {};
    l.fd = (int)sys(__NR_socket, AF_PACKET, SOCK_RAW, TEST_TYPE); // network order is this CPU's
    CHECK("a packet socket opens", l.fd >= 0);
    if_request r = {};
    if (ioc(l.fd, 0x8933, &r) == -ENODEV) {
        printf("etsec: no eth0 on this machine\n");
        return 0;
    }
    l.ifindex = r.index;
    mdio_devices();
    // The processor version decides the driver's errata: shown for the test.
    static char info[2048];
    long got = user_read_file("/proc/cpuinfo", info, sizeof info - 1);
    if (got > 0) {
        info[got] = 0;
        if (const char *rev = strstr(info, "(pvr ")) {
            const char *end = strchr(rev, '\n');
            printf("etsec: cpuinfo %.*s\n", end ? (int)(end - rev) : 20, rev);
        }
    }
    CHECK_EQ("eth0's address reads", ioc(l.fd, 0x8927, &r), 0);
    memcpy(l.mac, r.hw.data, 6);
    printf("etsec: eth0 index %d address %02x:%02x:%02x:%02x:%02x:%02x\n", l.ifindex, l.mac[0], l.mac[1],
           l.mac[2], l.mac[3], l.mac[4], l.mac[5]);

    ll_addr a = {};
    a.family = AF_PACKET;
    a.protocol = TEST_TYPE;
    a.ifindex = l.ifindex;
    CHECK_EQ("the socket binds to eth0", sys(__NR_bind, l.fd, &a, (int)sizeof a), 0);
    CHECK_EQ("eth0 comes up", set_up(l.fd, true), 0);
    CHECK("eth0 gets its carrier", wait_running(l.fd));
    ethtool_requests(l.fd);
    monitor_sees_ring_change(l.fd);

    CHECK("the mixed-size frames come back", echo_phase(l, "mixed", 1) == 1000);
    CHECK("the full-size frames come back", echo_phase(l, "bulk", 2) == 700);

    bool cycled = true;
    for (int i = 0; i < CYCLES; i++)
        if (set_up(l.fd, false) || set_up(l.fd, true))
            cycled = false;
    CHECK("twenty down/up cycles", cycled);
    CHECK("eth0 gets its carrier again", wait_running(l.fd));
    printf("etsec: %d down/up cycles done\n", CYCLES);
    CHECK("frames still flow after the cycles", echo_phase(l, "after", 3) == 50);
    forwarding(l);
    CHECK_EQ("eth0 goes down", set_up(l.fd, false), 0);
    return 0;
}
