// UDP segmentation and receive coalescing over IPv6 on eth0, with the host
// peer of tests/emu/test_udp6_offload.py (2001:db8::2, which answers
// neighbour solicitations): eth0 comes up as 2001:db8::1/64 without
// duplicate detection; a UDP_SEGMENT send of 10 x 1000 bytes over lo
// reaches the reader as ten datagrams; a UDP_GRO socket asks the peer for bursts of ten datagrams of one flow in
// several shapes and reports how they were read. A machine without eth0 (the stock emulator) has nothing
// to run.
#include "lib/user.h"
#include "lib/msghdr.h"

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 2;
constexpr int SOL_UDP = 17, UDP_SEGMENT = 103, UDP_GRO = 104;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr int BURST = 10, SIZE = 1000;

const u8 GUEST[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 PEER[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

struct sockaddr_in6 {
    u16 family;
    u16 port;
    u32 flowinfo;
    u8 addr[16];
    u32 scope_id;
};

struct in6_ifreq {
    u8 addr[16];
    u32 prefixlen;
    int ifindex;
};
static_assert(sizeof(in6_ifreq) == 24);

struct if_request {
    char name[16];
    union {
        s16 flags;
        int index;
    };
    char pad[20];
};

long ioc(int fd, unsigned long cmd, if_request *r)
{
    memset(r->name, 0, sizeof r->name);
    memcpy(r->name, "eth0", 5);
    return sys(__NR_ioctl, fd, cmd, r);
}

void nap(long ns)
{
    const long ts[2] = {0, ns};
    sys(__NR_nanosleep, ts, 0);
}

bool bring_up(int fd)
{
    // The peer answers no solicitation for our own address; no need to wait for one.
    const long dad = sys_open("/proc/sys/net/ipv6/conf/eth0/accept_dad", 1);
    if (dad >= 0) {
        sys_write((int)dad, "0\n", 2);
        sys_close((int)dad);
    }
    if_request r = {};
    if (ioc(fd, 0x8913, &r))
        return false;
    r.flags = (s16)(r.flags | 1);
    if (ioc(fd, 0x8914, &r))
        return false;
    if (ioc(fd, 0x8933, &r))
        return false;
    const long fd6 = sys(__NR_socket, AF_INET6, SOCK_DGRAM, 0);
    in6_ifreq a = {};
    memcpy(a.addr, GUEST, 16);
    a.prefixlen = 64;
    a.ifindex = r.index;
    if (fd6 < 0 || sys(__NR_ioctl, (int)fd6, 0x8916, &a))
        return false;
    sys_close((int)fd6);
    // The carrier comes with the PHY's first poll after the device is up.
    for (int i = 0; i < 100; i++) {
        if (ioc(fd, 0x8913, &r) == 0 && (r.flags & 0x40))
            return true;
        nap(10000000);
    }
    return false;
}

const u8 LO[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

long lo_up(int fd)
{
    if_request r = {};
    memcpy(r.name, "lo", 3);
    long err = sys(__NR_ioctl, fd, 0x8913, &r);
    if (err)
        return err;
    r.flags = (s16)(r.flags | 1);
    return sys(__NR_ioctl, fd, 0x8914, &r);
}

sockaddr_in6 in6(const u8 *a, u16 port)
{
    sockaddr_in6 s = {};
    s.family = AF_INET6;
    s.port = port;
    memcpy(s.addr, a, 16);
    return s;
}

// A socket on the address, retried while the address settles.
long udp6_bound(const u8 *a, u16 port)
{
    const long fd = sys(__NR_socket, AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 s = in6(a, port);
    for (int i = 0; fd >= 0 && i < 300; i++) {
        if (sys(__NR_bind, (int)fd, &s, (int)sizeof s) == 0)
            return fd;
        nap(10000000);
    }
    return -1;
}

int setopt(long fd, int level, int name, int value) { return (int)sys(__NR_setsockopt, (int)fd, level, name, &value, 4); }

u8 pattern(int r, int i, int k) { return k == 0 ? (u8)r : k == 1 ? (u8)i : (u8)(r * 31 + i * 7 + k); }

long send_text(long fd, const char *text)
{
    sockaddr_in6 s = in6(PEER, 7001);
    return sys(__NR_sendto, (int)fd, text, strlen(text), 0, &s, (int)sizeof s);
}

struct burst_result {
    int reads, largest, segment;
    bool intact, mixed;
};

// Reads one burst of round r: how many reads, the largest, the segment
// size of the coalesced reads, whether the bytes are the burst's in order
// and whether a read joined datagrams from both halves of the burst.
burst_result read_burst(long fd, int r)
{
    static u8 buf[BURST * SIZE];
    burst_result out = {0, 0, 0, true, false};
    int bytes = 0;
    for (int tries = 0; bytes < BURST * SIZE && tries < 5000; tries++) {
        alignas(4) u8 control[64];
        iov32 iov = {buf + bytes, (u32)(sizeof buf - bytes)};
        msghdr32 m = {};
        m.iov = &iov;
        m.iovlen = 1;
        m.control = control;
        m.controllen = sizeof control;
        const long n = sys(__NR_recvmsg, (int)fd, &m, MSG_DONTWAIT);
        if (n == -EAGAIN) {
            nap(1000000);
            continue;
        }
        if (n <= 0 || n % SIZE) {
            out.intact = false;
            return out;
        }
        if (m.controllen >= 16) {
            const u32 *c = reinterpret_cast<const u32 *>(control);
            if (c[0] == 16 && c[1] == (u32)SOL_UDP && c[2] == (u32)UDP_GRO)
                out.segment = (int)c[3];
        }
        const int first = bytes / SIZE, last = (bytes + (int)n) / SIZE - 1;
        if (first < BURST / 2 && last >= BURST / 2)
            out.mixed = true;
        out.reads++;
        bytes += (int)n;
        if (n > out.largest)
            out.largest = (int)n;
    }
    if (bytes != BURST * SIZE)
        out.intact = false;
    for (int i = 0; i < bytes / SIZE; i++)
        for (int k = 0; k < SIZE; k++)
            if (buf[i * SIZE + k] != pattern(r, i, k))
                out.intact = false;
    return out;
}

burst_result ask(long tx, long rx, int r, const char *shape)
{
    char text[48];
    snprintf(text, sizeof text, "burst6 %d 7000 %s", r, shape);
    send_text(tx, text);
    return read_burst(rx, r);
}

} // namespace

int main(int, char **, char **)
{
    const long ctl = sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    if_request probe = {};
    if (ctl < 0 || ioc((int)ctl, 0x8913, &probe)) {
        printf("udp6_offload: no eth0, nothing to run\n");
        return 0;
    }
    CHECK("eth0 comes up as 2001:db8::1/64 with its carrier", bring_up((int)ctl));
    const long tx = udp6_bound(GUEST, 7003), rx = udp6_bound(GUEST, 7000);
    CHECK("sockets on [2001:db8::1]:7003 and 7000", tx >= 0 && rx >= 0);
    CHECK_EQ("UDP_GRO on the receiving one", setopt(rx, SOL_UDP, UDP_GRO, 1), 0);
    // With a flush timeout GRO holds a flow across the polls of one tick, so
    // a burst merges however its frames fall into the device's polls.
    sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    CHECK_EQ("eth0's GRO flush timeout of 10 ms",
             user_write_file("/sys/class/net/eth0/gro_flush_timeout", "10000000"), 8);

    // Ten datagrams' worth in one send, over lo: eth0 has no IPv6 checksum
    // offload, which a segmentation send needs. lo cuts it on the way out.
    CHECK_EQ("lo up", lo_up((int)ctl), 0);
    static u8 big[BURST * SIZE];
    for (int i = 0; i < BURST; i++)
        for (int k = 0; k < SIZE; k++)
            big[i * SIZE + k] = pattern(0, i, k);
    const long lo_tx = udp6_bound(LO, 7013), lo_rx = udp6_bound(LO, 7010);
    CHECK("sockets on [::1]:7013 and 7010", lo_tx >= 0 && lo_rx >= 0);
    CHECK_EQ("UDP_SEGMENT 1000", setopt(lo_tx, SOL_UDP, UDP_SEGMENT, SIZE), 0);
    const sockaddr_in6 to = in6(LO, 7010);
    CHECK_EQ("10 x 1000 bytes in one send", sys(__NR_sendto, (int)lo_tx, big, sizeof big, 0, &to, (int)sizeof to),
             (long)sizeof big);
    const burst_result plain = read_burst(lo_rx, 0);
    CHECK("the reader gets the send whole and in order", plain.intact);
    printf("udp6_offload: lo: %d reads, the largest %d bytes\n", plain.reads, plain.largest);

    // One flow: coalesced, perhaps over more than one poll of the device.
    int r = 1, best = BURST + 1;
    for (; r <= 8 && best > 1; r++) {
        const burst_result b = ask(tx, rx, r, "plain");
        CHECK("a burst reaches the UDP_GRO socket whole and in order", b.intact);
        if (b.reads < best)
            best = b.reads;
        printf("udp6_offload: plain round %d: %d reads, the largest %d bytes, segment size %d\n", r, b.reads,
               b.largest, b.segment);
    }
    CHECK("a burst was read coalesced", best < BURST);

    const burst_result labels = ask(tx, rx, r++, "labels");
    CHECK("datagrams of other flow labels arrive whole and in order", labels.intact);
    printf("udp6_offload: labels: %d reads, the largest %d bytes\n", labels.reads, labels.largest);

    const burst_result tclass = ask(tx, rx, r++, "tclass");
    CHECK("datagrams of two traffic classes arrive whole and in order", tclass.intact);
    printf("udp6_offload: tclass: %d reads, the largest %d bytes, %s\n", tclass.reads, tclass.largest,
           tclass.mixed ? "a read joins both classes" : "no read joins both classes");

    int hbh_best = BURST + 1;
    for (int i = 0; i < 4 && hbh_best > 1; i++) {
        const burst_result b = ask(tx, rx, r++, "hbh");
        CHECK("datagrams behind hop-by-hop options arrive whole and in order", b.intact);
        if (b.reads < hbh_best)
            hbh_best = b.reads;
    }
    printf("udp6_offload: hbh: %d reads at best\n", hbh_best);

    const burst_result frag = ask(tx, rx, r++, "frag");
    CHECK("datagrams behind fragment headers arrive whole and in order", frag.intact);
    printf("udp6_offload: frag: %d reads, the largest %d bytes\n", frag.reads, frag.largest);
    return 0;
}
