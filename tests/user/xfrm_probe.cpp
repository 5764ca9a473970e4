// The IPsec emulator test's traffic and wire tool (not run by the test
// init). One job per run:
//   ping SRC DST COUNT [TOS]  ICMP echoes from SRC, a reply awaited after each
//   burst SRC DST COUNT       ICMP echoes without waiting: the first refusal
//   peek IF PROTO COUNT       the first COUNT IPv4 frames of that protocol
//                             a packet socket reads on IF, as header fields
//   replay IF                 the first ESP frame leaving IF, sent again twice
//   sockpol DST               the per-socket policy option on a UDP socket
//   bigdf SRC DST             a 3000-byte datagram that must not fragment
//   udp SRC SPORT DST DPORT HEX  one datagram with the given payload
//   encap PORT TYPE           what an ESP-in-UDP socket of that type still
//                             hands to UDP within 3 s
#include "lib/user.h"

namespace {

constexpr int AF_INET = 2, AF_PACKET = 17, SOCK_DGRAM = 2, SOCK_RAW = 3;
constexpr int SOL_SOCKET = 1, SO_RCVTIMEO = 18, SOL_IP = 0, IP_TOS = 1, IP_MTU_DISCOVER = 10, IP_MTU = 14;
constexpr int IP_XFRM_POLICY = 17, IP_PMTUDISC_DO = 2;
constexpr u16 ETH_P_IP = 0x0800;
constexpr u8 PACKET_OUTGOING = 4;

struct sockaddr_in {
    u16 family;
    u16 port;
    u32 addr;
    u8 zero[8];
};
struct ll_addr {
    u16 family, protocol;
    s32 ifindex;
    u16 hatype;
    u8 pkttype, halen;
    u8 addr[8];
};
struct timeval32 {
    s32 sec, usec;
};

bool parse_ip(const char *s, u32 *out)
{
    u32 v = 0;
    for (int part = 0; part < 4; part++) {
        if (*s < '0' || *s > '9')
            return false;
        u32 b = 0;
        while (*s >= '0' && *s <= '9')
            b = b * 10 + (u32)(*s++ - '0');
        if (b > 255 || (part < 3 && *s++ != '.'))
            return false;
        v = v << 8 | b;
    }
    *out = v;
    return !*s;
}

unsigned number(const char *s)
{
    unsigned v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (unsigned)(*s++ - '0');
    return v;
}

sockaddr_in sin(u32 addr, u16 port = 0)
{
    sockaddr_in a = {};
    a.family = AF_INET;
    a.port = port;
    a.addr = addr;
    return a;
}

void timeout(int fd, int sec)
{
    timeval32 tv = {sec, 0};
    sys(__NR_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

u16 csum(const u8 *p, unsigned n)
{
    u32 s = 0;
    for (unsigned i = 0; i + 1 < n; i += 2)
        s += (u32)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += (u32)(p[n - 1] << 8);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)~s;
}

int ifindex(int fd, const char *name)
{
    struct {
        char name[16];
        s32 index;
        char pad[12];
    } r = {};
    strncpy(r.name, name, 15);
    long err = sys(__NR_ioctl, fd, 0x8933, &r);
    return err ? (int)err : r.index;
}

int do_ping(u32 src, u32 dst, unsigned count, int tos)
{
    long fd = sys(__NR_socket, AF_INET, SOCK_RAW, 1);
    if (fd < 0) {
        printf("ping socket err=%ld\n", fd);
        return 1;
    }
    sockaddr_in a = sin(src);
    sys(__NR_bind, fd, &a, sizeof a);
    if (tos >= 0)
        sys(__NR_setsockopt, fd, SOL_IP, IP_TOS, &tos, sizeof tos);
    timeout((int)fd, 2);
    unsigned got = 0;
    long last_err = 0;
    for (unsigned i = 1; i <= count; i++) {
        u8 req[64] = {8, 0, 0, 0, 0x4b, 0x54, (u8)(i >> 8), (u8)i};
        for (unsigned j = 8; j < sizeof req; j++)
            req[j] = (u8)j;
        const u16 c = csum(req, sizeof req);
        req[2] = (u8)(c >> 8);
        req[3] = (u8)c;
        sockaddr_in d = sin(dst);
        long n = sys(__NR_sendto, fd, req, sizeof req, 0, &d, sizeof d);
        if (n < 0) {
            last_err = n;
            continue;
        }
        u8 buf[1600];
        for (;;) {
            n = sys(__NR_recvfrom, fd, buf, sizeof buf, 0, nullptr, nullptr);
            if (n < 0)
                break;
            const unsigned ihl = (buf[0] & 15u) * 4;
            if (n >= (long)ihl + 8 && buf[ihl] == 0 && buf[ihl + 4] == 0x4b && buf[ihl + 5] == 0x54 &&
                buf[ihl + 7] == (u8)i) {
                got++;
                break;
            }
        }
    }
    printf("ping sent=%u received=%u err=%ld\n", count, got, last_err);
    sys(__NR_close, fd);
    return got == count ? 0 : 1;
}

int do_burst(u32 src, u32 dst, unsigned count)
{
    long fd = sys(__NR_socket, AF_INET, SOCK_RAW, 1);
    sockaddr_in a = sin(src);
    sys(__NR_bind, fd, &a, sizeof a);
    unsigned ok = 0;
    long err = 0;
    for (unsigned i = 1; i <= count; i++) {
        u8 req[8] = {8, 0, 0, 0, 0x4b, 0x55, (u8)(i >> 8), (u8)i};
        const u16 c = csum(req, sizeof req);
        req[2] = (u8)(c >> 8);
        req[3] = (u8)c;
        sockaddr_in d = sin(dst);
        long n = sys(__NR_sendto, fd, req, sizeof req, 0, &d, sizeof d);
        if (n < 0) {
            err = n;
            break;
        }
        ok++;
    }
    printf("burst sent=%u err=%ld\n", ok, err);
    sys(__NR_close, fd);
    return 0;
}

long packet_on(const char *ifname, int *index, u16 type = ETH_P_IP)
{
    long fd = sys(__NR_socket, AF_PACKET, SOCK_RAW, type);
    if (fd < 0)
        return fd;
    *index = ifindex((int)fd, ifname);
    ll_addr a = {};
    a.family = AF_PACKET;
    a.protocol = type;
    a.ifindex = *index;
    long err = sys(__NR_bind, fd, &a, sizeof a);
    return err ? err : fd;
}

int do_peek(const char *ifname, unsigned proto, unsigned count)
{
    int index;
    // Protocol 0 shows every frame's type.
    long fd = packet_on(ifname, &index, proto ? ETH_P_IP : 0x0003);
    if (fd < 0) {
        printf("peek socket err=%ld\n", fd);
        return 1;
    }
    timeout((int)fd, 8);
    printf("peek ready\n");
    unsigned seen = 0;
    while (seen < count) {
        u8 f[2048];
        ll_addr from = {};
        u32 flen = sizeof from;
        long n = sys(__NR_recvfrom, fd, f, sizeof f, 0, &from, &flen);
        if (n < 0)
            break;
        // A raw packet socket hands over the Ethernet header too.
        const u8 *ip = f + 14;
        if (!proto) {
            printf("frame type=%04x len=%ld pkttype=%u\n", (unsigned)(f[12] << 8 | f[13]), n, from.pkttype);
            seen++;
            continue;
        }
        if (n < 14 + 20 || ip[9] != proto)
            continue;
        const unsigned ihl = (ip[0] & 15u) * 4;
        const u8 *l4 = ip + ihl;
        const u32 w0 = (u32)(l4[0] << 24 | l4[1] << 16 | l4[2] << 8 | l4[3]);
        const u32 w1 = (u32)(l4[4] << 24 | l4[5] << 16 | l4[6] << 8 | l4[7]);
        printf("wire proto=%u tos=%02x src=%u.%u.%u.%u dst=%u.%u.%u.%u len=%u w0=%08x w1=%08x inner=%02x\n", ip[9],
               ip[1], ip[12], ip[13], ip[14], ip[15], ip[16], ip[17], ip[18], ip[19],
               (unsigned)(ip[2] << 8 | ip[3]), w0, w1, n >= 14 + (long)ihl + 9 ? l4[8] : 0);
        seen++;
    }
    printf("peek seen=%u\n", seen);
    return seen == count ? 0 : 1;
}

int do_replay(const char *ifname)
{
    // Frames leaving reach only the taps of every type.
    int index;
    long fd = packet_on(ifname, &index, 0x0003);
    if (fd < 0) {
        printf("replay socket err=%ld\n", fd);
        return 1;
    }
    timeout((int)fd, 8);
    printf("replay ready\n");
    for (;;) {
        u8 f[2048];
        ll_addr from = {};
        u32 flen = sizeof from;
        long n = sys(__NR_recvfrom, fd, f, sizeof f, 0, &from, &flen);
        if (n < 0) {
            printf("replay nothing err=%ld\n", n);
            return 1;
        }
        if (from.pkttype != PACKET_OUTGOING || n < 14 + 28 || f[12] != 0x08 || f[13] != 0 || f[14 + 9] != 50)
            continue;
        // The frame again, as it left, Ethernet header and all.
        ll_addr to = {};
        to.family = AF_PACKET;
        to.protocol = ETH_P_IP;
        to.ifindex = index;
        long a = sys(__NR_sendto, fd, f, n, 0, &to, sizeof to);
        long b = sys(__NR_sendto, fd, f, n, 0, &to, sizeof to);
        const unsigned ihl = (f[14] & 15u) * 4;
        const u8 *esp = f + 14 + ihl;
        printf("replay seq=%u sent=%ld,%ld\n", (unsigned)(esp[4] << 24 | esp[5] << 16 | esp[6] << 8 | esp[7]), a, b);
        return a == n && b == n ? 0 : 1;
    }
}

// The ktkm option bytes: head (magic, dir, action, count, family) and
// templates.
int do_sockpol(u32 dst)
{
    long fd = sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    sockaddr_in d = sin(dst, 9);
    u8 block[8] = {'k', 't', 1, 1, 0, 2, 0, 0};
    long set = sys(__NR_setsockopt, fd, SOL_IP, IP_XFRM_POLICY, block, sizeof block);
    long sent = sys(__NR_sendto, fd, "x", 1, 0, &d, sizeof d);
    printf("sockpol block set=%ld send=%ld\n", set, sent);
    u8 bad[8] = {'k', 't', 2, 0, 0, 2, 0, 0};
    long badset = sys(__NR_setsockopt, fd, SOL_IP, IP_XFRM_POLICY, bad, sizeof bad);
    static u8 big[5000];
    long bigset = sys(__NR_setsockopt, fd, SOL_IP, IP_XFRM_POLICY, big, sizeof big);
    long cleared = sys(__NR_setsockopt, fd, SOL_IP, IP_XFRM_POLICY, nullptr, 0);
    sent = sys(__NR_sendto, fd, "x", 1, 0, &d, sizeof d);
    printf("sockpol bad=%ld big=%ld clear=%ld send=%ld\n", badset, bigset, cleared, sent);
    sys(__NR_close, fd);
    return 0;
}

int do_bigdf(u32 src, u32 dst)
{
    long fd = sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = sin(src);
    sys(__NR_bind, fd, &a, sizeof a);
    int v = IP_PMTUDISC_DO;
    sys(__NR_setsockopt, fd, SOL_IP, IP_MTU_DISCOVER, &v, sizeof v);
    sockaddr_in d = sin(dst, 9);
    sys(__NR_connect, fd, &d, sizeof d);
    static u8 buf[3000];
    long sent = sys(__NR_sendto, fd, buf, sizeof buf, 0, nullptr, 0);
    int mtu = 0;
    u32 len = sizeof mtu;
    long got = sys(__NR_getsockopt, fd, SOL_IP, IP_MTU, &mtu, &len);
    printf("bigdf send=%ld mtu=%d (%ld)\n", sent, mtu, got);
    sys(__NR_close, fd);
    return 0;
}

int hexval(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

int do_udp(u32 src, u16 sport, u32 dst, u16 dport, const char *hex)
{
    u8 buf[256];
    unsigned n = 0;
    while (hex[0] && hex[1] && n < sizeof buf) {
        buf[n++] = (u8)(hexval(hex[0]) << 4 | hexval(hex[1]));
        hex += 2;
    }
    long fd = sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = sin(src, sport);
    long b = sys(__NR_bind, fd, &a, sizeof a);
    sockaddr_in d = sin(dst, dport);
    long sent = sys(__NR_sendto, fd, buf, n, 0, &d, sizeof d);
    printf("udp bind=%ld send=%ld\n", b, sent);
    sys(__NR_close, fd);
    return sent == (long)n ? 0 : 1;
}

int do_encap(u16 port, int type)
{
    long fd = sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = sin(0, port);
    long b = sys(__NR_bind, fd, &a, sizeof a);
    long e = sys(__NR_setsockopt, fd, 17, 100, &type, sizeof type);
    timeout((int)fd, 3);
    printf("encap ready bind=%ld set=%ld\n", b, e);
    for (;;) {
        u8 buf[256];
        long n = sys(__NR_recvfrom, fd, buf, sizeof buf, 0, nullptr, nullptr);
        if (n < 0)
            break;
        printf("encap got len=%ld first=%02x\n", n, n ? buf[0] : 0);
    }
    printf("encap done\n");
    sys(__NR_close, fd);
    return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    u32 a = 0, b = 0;
    const char *job = argc > 1 ? argv[1] : "";
    if (!strcmp(job, "ping") && argc >= 5 && parse_ip(argv[2], &a) && parse_ip(argv[3], &b))
        return do_ping(a, b, number(argv[4]), argc > 5 ? (int)number(argv[5]) : -1);
    if (!strcmp(job, "burst") && argc == 5 && parse_ip(argv[2], &a) && parse_ip(argv[3], &b))
        return do_burst(a, b, number(argv[4]));
    if (!strcmp(job, "peek") && argc == 5)
        return do_peek(argv[2], number(argv[3]), number(argv[4]));
    if (!strcmp(job, "replay") && argc == 3)
        return do_replay(argv[2]);
    if (!strcmp(job, "sockpol") && argc == 3 && parse_ip(argv[2], &b))
        return do_sockpol(b);
    if (!strcmp(job, "bigdf") && argc == 4 && parse_ip(argv[2], &a) && parse_ip(argv[3], &b))
        return do_bigdf(a, b);
    if (!strcmp(job, "udp") && argc == 7 && parse_ip(argv[2], &a) && parse_ip(argv[4], &b))
        return do_udp(a, (u16)number(argv[3]), b, (u16)number(argv[5]), argv[6]);
    if (!strcmp(job, "encap") && argc == 4)
        return do_encap((u16)number(argv[2]), (int)number(argv[3]));
    printf("usage: xfrm_probe ping|peek|replay|sockpol|bigdf|udp ...\n");
    return 2;
}
