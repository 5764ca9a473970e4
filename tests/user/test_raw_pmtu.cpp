// Path MTU on a connected raw socket over eth0, with the host peer of
// tests/emu/test_route_exception.py (192.0.2.2), which answers each echo
// request with "fragmentation needed, MTU 500": with IP_MTU_DISCOVER 2 and
// IP_RECVERR the socket reads EMSGSIZE from its error queue, and IP_MTU
// gives the locked minimum learned for the peer. A machine without eth0
// (the stock emulator) has nothing to run.
#include "lib/user.h"
#include "lib/msghdr.h"

namespace {

constexpr int AF_INET = 2, SOCK_DGRAM = 2, SOCK_RAW = 3, IPPROTO_ICMP = 1;
constexpr int SOL_IP = 0, IP_MTU_DISCOVER = 10, IP_RECVERR = 11, IP_MTU = 14, IP_PMTUDISC_DO = 2;
constexpr unsigned MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000;

constexpr u32 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

struct sockaddr_in {
    u16 family;
    u16 port;
    u32 addr;
    u8 zero[8];
};

// Flags and address share storage, so one request carries one or the other; a call that returns
// flags overwrites an address.
struct if_request {
    char name[16];
    union {
        s16 flags;
        sockaddr_in addr;
    };
    char pad[8];
};

// The 16-byte record the kernel puts into a control message. ee_info carries the MTU for a
// "fragmentation needed" error.
struct sock_extended_err {
    u32 ee_errno;
    u8 ee_origin, ee_type, ee_code, ee_pad;
    u32 ee_info, ee_data;
};

// Writes the name anew on each call, so callers can reuse a request or pass a zeroed one. Results
// come back in the same request.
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

// The seconds are fixed at 0, so ms must stay below 1000 for the nanoseconds to be valid.
void sleep_ms(long ms)
{
    const long ts[2] = {0, ms * 1000000};
    sys(__NR_nanosleep, ts, 0);
}

bool bring_up(int fd)
{
    if_request r = {};
    if (ioc(fd, 0x8913, &r))
        return false;
    r.flags = (s16)(r.flags | 1);
    if (ioc(fd, 0x8914, &r))
        return false;
    // set_address builds its own request, so the flags in r aren't disturbed. The first call sets
    // the address, the second the netmask.
    if (set_address(fd, 0x8916, ip(192, 0, 2, 1)) || set_address(fd, 0x891c, ip(255, 255, 255, 0)))
        return false;
    // The link may take a while after the interface is switched on. The flags are read up to 100
    // times, 10 ms apart, so this gives up after about a second.
    for (int i = 0; i < 100; i++) {
        if (ioc(fd, 0x8913, &r) == 0 && (r.flags & 0x40))
            return true;
        sleep_ms(10);
    }
    return false;
}

// The error queue's first entry: its extended error, or ee_errno 0.
sock_extended_err read_error(int fd)
{
    // Stays zero when nothing arrives or the message is of another kind, so the caller's check on
    // ee_errno fails instead of reading stray bytes.
    sock_extended_err ee = {};
    u8 data[256];
    alignas(8) u8 control[128];
    // The error appears only once the peer has answered, so an empty queue is retried for about 2
    // s.
    for (int i = 0; i < 200; i++) {
        iov32 iov = {data, sizeof data};
        msghdr32 m = {nullptr, 0, &iov, 1, control, sizeof control, 0};
        if (sys(__NR_recvmsg, fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) {
            // One control message: level 0, type 11, the record.
            u32 len, level, type;
            memcpy(&len, control, 4);
            memcpy(&level, control + 4, 4);
            memcpy(&type, control + 8, 4);
            // The three words before the record take 12 bytes and the record 16, so at least 28
            // bytes of control data must have come back.
            if (m.controllen >= 12 + sizeof ee && level == (u32)SOL_IP && type == (u32)IP_RECVERR)
                memcpy(&ee, control + 12, sizeof ee);
            return ee;
        }
        sleep_ms(10);
    }
    return ee;
}

} // namespace

int main(int, char **, char **)
{
    const long ctl = sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    if_request probe = {};
    if (ctl < 0 || ioc((int)ctl, 0x8913, &probe)) {
        printf("raw_pmtu: no eth0, nothing to run\n");
        return 0;
    }
    CHECK("eth0 comes up as 192.0.2.1/24 with its carrier", bring_up((int)ctl));

    const long fd = sys(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_ICMP);
    // Being connected gives the socket a route whose MTU can be read, and lets the echo go out
    // without a destination.
    sockaddr_in peer = {AF_INET, 0, ip(192, 0, 2, 2), {}};
    CHECK("a raw ICMP socket connected to the peer",
          fd >= 0 && !sys(__NR_connect, (int)fd, &peer, (int)sizeof peer));
    int v = IP_PMTUDISC_DO;
    CHECK_EQ("IP_MTU_DISCOVER 2", sys(__NR_setsockopt, (int)fd, SOL_IP, IP_MTU_DISCOVER, &v, 4), 0);
    // Must be on before the send, or the peer's message wouldn't be put on the error queue.
    v = 1;
    CHECK_EQ("IP_RECVERR", sys(__NR_setsockopt, (int)fd, SOL_IP, IP_RECVERR, &v, 4), 0);
    int mtu = 0, len = 4;
    CHECK_EQ("IP_MTU reads", sys(__NR_getsockopt, (int)fd, SOL_IP, IP_MTU, &mtu, &len), 0);
    CHECK_EQ("the device's 1500 at first", mtu, 1500);

    // With its IP header this is 128 bytes, well below 500, so the error can come only from the
    // peer's message and not from the packet's size.
    u8 echo[108] = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
    CHECK_EQ("an echo request of 108 bytes goes out", sys(__NR_sendto, (int)fd, echo, sizeof echo, 0, nullptr, 0), 108L);
    const sock_extended_err ee = read_error((int)fd);
    CHECK_EQ("the error queue holds EMSGSIZE", ee.ee_errno, 90);
    CHECK_EQ("from ICMP", ee.ee_origin, 2);
    CHECK("type 3 code 4", ee.ee_type == 3 && ee.ee_code == 4);
    CHECK_EQ("with the MTU the message gave", ee.ee_info, 500);
    len = 4;
    // Read after the error has arrived, which shows that the peer's message has been processed.
    CHECK_EQ("IP_MTU reads again", sys(__NR_getsockopt, (int)fd, SOL_IP, IP_MTU, &mtu, &len), 0);
    // The peer said 500, which is below the smallest path MTU the kernel accepts, so it uses 552
    // instead. The error record above still shows the 500.
    CHECK_EQ("and returns the learned, locked minimum", mtu, 552);
    printf("raw_pmtu: IP_MTU %d after the peer's MTU %u\n", mtu, ee.ee_info);
    return 0;
}
