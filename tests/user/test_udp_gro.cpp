// UDP receive coalescing over eth0, with the host peer of
// tests/emu/test_udp_gro.py: eth0 comes up as 192.0.2.1/24, each round
// asks the peer (192.0.2.2, which answers ARP) for a burst of 16
// datagrams of 1000 bytes. A socket with UDP_GRO reads a coalesced burst
// in fewer reads, each with the segment size as a control message; a
// socket without it reads every datagram on its own. A machine without
// eth0 (the stock emulator) has nothing to run.
#include "lib/user.h"
#include "lib/msghdr.h"

namespace {

constexpr int AF_INET = 2, SOCK_DGRAM = 2;
constexpr int SOL_UDP = 17, UDP_GRO = 104;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr int BURST = 16, SIZE = 1000, ROUNDS = 8;

constexpr u32 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

struct sockaddr_in {
    u16 family;
    u16 port;
    u32 addr;
    u8 zero[8];
};

struct if_request {
    char name[16];
    union {
        s16 flags;
        sockaddr_in addr;
    };
    char pad[8];
};

long ioc(int fd, unsigned long cmd, if_request *r)
{
    memset(r->name, 0, sizeof r->name);
    memcpy(r->name, "eth0", 5);
    return sys(__NR_ioctl, fd, cmd, r);
}

long set_address(int fd, unsigned long cmd, u32 a)
{
    if_request r = {};
    r.addr.family = AF_INET;
    r.addr.addr = a;
    return ioc(fd, cmd, &r);
}

bool bring_up(int fd)
{
    if_request r = {};
    if (ioc(fd, 0x8913, &r))
        return false;
    r.flags = (s16)(r.flags | 1);
    if (ioc(fd, 0x8914, &r))
        return false;
    if (set_address(fd, 0x8916, ip(192, 0, 2, 1)) || set_address(fd, 0x891c, ip(255, 255, 255, 0)))
        return false;
    // The carrier comes with the PHY's first poll after the device is up.
    for (int i = 0; i < 100; i++) {
        if (ioc(fd, 0x8913, &r) == 0 && (r.flags & 0x40))
            return true;
        const long ts[2] = {0, 10000000};
        sys(__NR_nanosleep, ts, 0);
    }
    return false;
}

long udp_bound(u16 port, bool gro)
{
    const long fd = sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    sockaddr_in s = {};
    s.family = AF_INET;
    s.port = port;
    if (fd < 0 || sys(__NR_bind, (int)fd, &s, (int)sizeof s))
        return -1;
    int one = 1;
    if (gro && sys(__NR_setsockopt, (int)fd, SOL_UDP, UDP_GRO, &one, 4))
        return -1;
    return fd;
}

// Bytes of datagram i of round r: its number first, then a pattern.
u8 pattern(int r, int i, int k) { return k == 0 ? (u8)r : k == 1 ? (u8)i : (u8)(r * 31 + i * 7 + k); }

struct burst_result {
    int reads, largest, bytes;
    bool sized, intact;
};

// Reads one burst: the number of reads, the largest, whether every read
// longer than one datagram carried the segment size, and whether the bytes
// are the burst's in order.
burst_result read_burst(long fd, int r)
{
    static u8 buf[BURST * SIZE];
    burst_result out = {0, 0, 0, true, true};
    // Up to five seconds for the burst, in steps of a millisecond.
    for (int tries = 0; out.bytes < BURST * SIZE && tries < 5000; tries++) {
        alignas(4) u8 control[64];
        iov32 iov = {buf + out.bytes, (u32)(sizeof buf - out.bytes)};
        msghdr32 m = {};
        m.iov = &iov;
        m.iovlen = 1;
        m.control = control;
        m.controllen = sizeof control;
        const long n = sys(__NR_recvmsg, (int)fd, &m, MSG_DONTWAIT);
        if (n == -EAGAIN) {
            const long ts[2] = {0, 1000000};
            sys(__NR_nanosleep, ts, 0);
            continue;
        }
        if (n <= 0 || n % SIZE)
            return {out.reads, out.largest, out.bytes, out.sized, false};
        // The segment size comes as an int after the 12-byte header.
        int seg = 0;
        if (m.controllen >= 16) {
            const u32 *c = reinterpret_cast<const u32 *>(control);
            if (c[0] == 16 && c[1] == (u32)SOL_UDP && c[2] == (u32)UDP_GRO)
                seg = (int)c[3];
        }
        if (n > SIZE && seg != SIZE)
            out.sized = false;
        out.reads++;
        out.bytes += (int)n;
        if (n > out.largest)
            out.largest = (int)n;
    }
    for (int i = 0; i < out.bytes / SIZE; i++)
        for (int k = 0; k < SIZE; k++)
            if (buf[i * SIZE + k] != pattern(r, i, k))
                out.intact = false;
    return out;
}

// Asks the peer for a burst of round r to the port.
void ask(long tx, int r, u16 port)
{
    char text[32];
    const int len = snprintf(text, sizeof text, "burst %d %u", r, port);
    sockaddr_in s = {};
    s.family = AF_INET;
    s.port = 7001;
    s.addr = ip(192, 0, 2, 2);
    sys(__NR_sendto, (int)tx, text, len, 0, &s, (int)sizeof s);
}

} // namespace

int main(int, char **, char **)
{
    const long ctl = sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    if_request probe = {};
    if (ctl < 0 || ioc((int)ctl, 0x8913, &probe)) {
        printf("udp_gro: no eth0, nothing to run\n");
        return 0;
    }
    CHECK("eth0 comes up as 192.0.2.1/24 with its carrier", bring_up((int)ctl));
    const long gro = udp_bound(7000, true), plain = udp_bound(7002, false), tx = udp_bound(7003, false);
    CHECK("sockets on 7000 with UDP_GRO, 7002 and 7003 without", gro >= 0 && plain >= 0 && tx >= 0);
    // With a flush timeout GRO holds a flow across the polls of one tick, so
    // a burst merges however its frames fall into the device's polls.
    sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    CHECK_EQ("eth0's GRO flush timeout of 10 ms",
             user_write_file("/sys/class/net/eth0/gro_flush_timeout", "10000000"), 8);

    int r = 1;
    bool coalesced = false;
    for (; r <= ROUNDS && !coalesced; r++) {
        ask(tx, r, 7000);
        const burst_result b = read_burst(gro, r);
        CHECK("a burst reaches the UDP_GRO socket whole and in order", b.bytes == BURST * SIZE && b.intact);
        CHECK("every coalesced read carries the segment size 1000", b.sized);
        coalesced = b.bytes == BURST * SIZE && b.reads < BURST;
        printf("udp_gro: round %d: %d datagrams in %d reads, the largest %d bytes\n", r, BURST, b.reads, b.largest);
    }
    CHECK("a burst was read coalesced", coalesced);

    ask(tx, r, 7002);
    const burst_result p = read_burst(plain, r);
    CHECK("without UDP_GRO the burst arrives whole and in order", p.bytes == BURST * SIZE && p.intact);
    CHECK_EQ("one datagram a read", p.reads, BURST);
    printf("udp_gro: without the option: %d reads of at most %d bytes\n", p.reads, p.largest);
    return 0;
}
