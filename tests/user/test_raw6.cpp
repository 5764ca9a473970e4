// Raw IPv6 sockets from user space on "lo": the capability check of
// creation, the ICMPv6 type filter on an echo request and its reply, the
// checksum option and the checksum the kernel fills (0 sent as 0xffff) and
// checks on receive, the next header a send names, sends to ::, header-
// included sends with their refusals and local error, truncated reads, the
// queue ioctl and /proc/net/raw6.
#include "lib/user.h"
#include "lib/msghdr.h"

namespace {

constexpr int AF_INET6 = 10, SOCK_DGRAM = 2, SOCK_RAW = 3;
constexpr int IPPROTO_UDP = 17, IPPROTO_ICMPV6 = 58, IPPROTO_RAW = 255;
constexpr int SOL_IPV6 = 41, SOL_RAW = 255, SOL_ICMPV6 = 58;
constexpr int IPV6_CHECKSUM = 7, IPV6_RECVERR = 25, IPV6_HDRINCL = 36, ICMP6_FILTER = 1;
constexpr unsigned MSG_DONTWAIT = 0x40, MSG_TRUNC = 0x20, MSG_ERRQUEUE = 0x2000;

// The fields add up to 2 + 2 + 4 + 16 + 4 = 28 bytes, the length checksum_fill expects recvfrom to
// report.
struct sockaddr_in6 {
    u16 family;
    u16 port;
    u32 flowinfo;
    u8 addr[16];
    u32 scope_id;
};
struct pollfd {
    int fd;
    short events, revents;
};

const u8 LOOPBACK6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 ANY6[16] = {};

// Raw sockets read the port as a next header number, which next_header uses; 0 leaves the socket's
// own protocol in force.
sockaddr_in6 in6(const u8 *a, u16 port = 0)
{
    sockaddr_in6 s = {};
    s.family = AF_INET6;
    s.port = port; // the machine is big-endian: host order is network order
    memcpy(s.addr, a, 16);
    return s;
}

// Callers use it both ways: up to 3000 ms for a datagram that must come, and 300 ms of silence as
// evidence that none does.
bool readable(int fd, int ms)
{
    pollfd p = {fd, 0x1, 0};
    return sys(__NR_poll, &p, 1, ms) == 1;
}

// The receiver is shared by several tests and gets a copy of each protocol-17 datagram sent to
// ::1, so leftovers must go before a test reads its own. The loop ends at the first error,
// normally an empty queue; a datagram of length 0 does not stop it.
void drain(int fd)
{
    static u8 junk[2048];
    while (sys(__NR_recvfrom, fd, junk, sizeof junk, MSG_DONTWAIT, nullptr, nullptr) >= 0) {
    }
}

long lo_up(int fd)
{
    struct {
        char name[16];
        s16 flags;
        u8 pad[22];
    } r = {};
    memcpy(r.name, "lo", 3);
    long err = sys(__NR_ioctl, fd, 0x8913, &r);
    if (err)
        return err;
    // The flags were read first, so setting the up bit keeps the others. Any socket will do for
    // fd, since the interface is found by name.
    r.flags |= 1;
    return sys(__NR_ioctl, fd, 0x8914, &r);
}

long raw(int proto) { return sys(__NR_socket, AF_INET6, SOCK_RAW, proto); }

// ::1 is usable once lo's address configuration has run.
bool loopback_ready()
{
    const long fd = sys(__NR_socket, AF_INET6, SOCK_RAW, 253);
    sockaddr_in6 lo = {};
    lo.family = AF_INET6;
    lo.addr[15] = 1;
    bool ok = false;
    for (int i = 0; i < 100 && !ok; i++) {
        // Binding fails until the address is usable, so it serves as the probe. With 100 tries and
        // a 20 ms sleep, made by polling no descriptors, the wait is about two seconds at most.
        ok = sys(__NR_bind, fd, &lo, sizeof lo) == 0;
        if (!ok)
            sys(__NR_poll, nullptr, 0, 20);
    }
    sys_close((int)fd);
    return ok;
}

long setint(int fd, int level, int name, int val) { return sys(__NR_setsockopt, fd, level, name, &val, sizeof val); }

long getint(int fd, int level, int name, int *val)
{
    int len = sizeof *val;
    return sys(__NR_getsockopt, fd, level, name, val, &len);
}

// The first byte of the next datagram, or -1 when none comes in time.
int next_type(int fd, int ms)
{
    // A raw IPv6 socket delivers the payload without the IPv6 header, so on an ICMPv6 socket the
    // first byte is the message type. Each call consumes one whole datagram.
    u8 buf[256];
    if (!readable(fd, ms))
        return -1;
    return sys(__NR_recvfrom, fd, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr) > 0 ? buf[0] : -1;
}

// Giving up root cannot be undone, so this runs in a child process. The result tells which step
// went wrong: 1 for the uid change, 2 for ICMPv6, 3 for UDP.
int unprivileged_child()
{
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        return 1;
    if (raw(IPPROTO_ICMPV6) != -EPERM)
        return 2;
    return raw(IPPROTO_UDP) == -EPERM ? 0 : 3;
}

void creation()
{
    CHECK_EQ("uid 1000 without the raw-network capability gets EPERM", run_in_child(unprivileged_child), 0L);
    const long fd = raw(IPPROTO_ICMPV6);
    CHECK("root opens a raw ICMPv6 socket", fd >= 0);
    int v = 0;
    // Offset 2 is where the checksum lies in an ICMPv6 header, after the type and code bytes.
    CHECK("an ICMPv6 socket keeps its checksum at 2", !getint((int)fd, SOL_RAW, IPV6_CHECKSUM, &v) && v == 2);
    sys_close((int)fd);
    const long udp = raw(IPPROTO_UDP);
    CHECK("other protocols start without a checksum", !getint((int)udp, SOL_RAW, IPV6_CHECKSUM, &v) && v == -1);
    sys_close((int)udp);
}

void filter()
{
    const long all = raw(IPPROTO_ICMPV6), no_req = raw(IPPROTO_ICMPV6), none = raw(IPPROTO_ICMPV6);
    CHECK("three ICMPv6 sockets open", all >= 0 && no_req >= 0 && none >= 0);
    u32 f[8] = {};
    // A set bit blocks its type. Type 128 is bit 0 of word 4, so f[4] becomes 1; the reply, type
    // 129, is bit 1 of the same word and still passes.
    f[128 / 32] = 1u << (128 % 32);
    CHECK_EQ("filter bit 128 set", sys(__NR_setsockopt, no_req, SOL_ICMPV6, ICMP6_FILTER, f, sizeof f), 0);
    u32 back[8] = {};
    // More room is offered than the filter needs, so the 32 checked below must have been written
    // by the kernel.
    int len = 64;
    CHECK("the filter reads back 32 bytes",
          !sys(__NR_getsockopt, no_req, SOL_ICMPV6, ICMP6_FILTER, back, &len) && len == 32 && !memcmp(f, back, 32));
    memset(f, 0xff, sizeof f);
    CHECK_EQ("all 256 bits set", sys(__NR_setsockopt, none, SOL_ICMPV6, ICMP6_FILTER, f, sizeof f), 0);
    CHECK_EQ("the filter is refused on other protocols",
             sys(__NR_setsockopt, (int)raw(IPPROTO_UDP), SOL_ICMPV6, ICMP6_FILTER, f, sizeof f), -EOPNOTSUPP);
    CHECK_EQ("another level-58 name", sys(__NR_setsockopt, none, SOL_ICMPV6, 2, f, sizeof f), -ENOPROTOOPT);

    // An echo request to ::1 with the kernel's checksum: its reply comes
    // back from the kernel's own answer.
    const u8 req[16] = {128, 0, 0, 0, 0x12, 0x34, 0, 1, 'r', 'a', 'w', '6', 0, 0, 0, 0};
    sockaddr_in6 lo = in6(LOOPBACK6);
    // Over loopback the request itself is delivered to the raw sockets as well as to the kernel's
    // responder, so the sending socket sees 128 and then 129. The checksum bytes of req are zero;
    // the kernel fills them at offset 2, and without that the request would go unanswered.
    CHECK_EQ("an echo request is sent", sys(__NR_sendto, all, req, sizeof req, 0, &lo, sizeof lo), 16);
    CHECK_EQ("the unfiltered socket reads the request", next_type((int)all, 3000), 128);
    CHECK_EQ("and then the reply", next_type((int)all, 3000), 129);
    CHECK_EQ("the socket filtering echo requests reads the reply first", next_type((int)no_req, 3000), 129);
    CHECK_EQ("and nothing more", next_type((int)no_req, 300), -1);
    CHECK_EQ("with every bit set nothing arrives", next_type((int)none, 300), -1);
    sys_close((int)all);
    sys_close((int)no_req);
    sys_close((int)none);
}

void checksum_option()
{
    const long fd = raw(IPPROTO_ICMPV6);
    // The checksum is a 16-bit field, so its offset must be even. Any negative value switches it
    // off.
    CHECK_EQ("offset 3 at level 255 is odd", setint((int)fd, SOL_RAW, IPV6_CHECKSUM, 3), -EINVAL);
    CHECK_EQ("level 41 on an ICMPv6 socket", setint((int)fd, SOL_IPV6, IPV6_CHECKSUM, 4), -EINVAL);
    CHECK_EQ("-1 turns it off", setint((int)fd, SOL_RAW, IPV6_CHECKSUM, -1), 0);
    int v = 0;
    CHECK("and reads back -1", !getint((int)fd, SOL_RAW, IPV6_CHECKSUM, &v) && v == -1);
    short shortval = 2;
    CHECK_EQ("a value needs 4 bytes", sys(__NR_setsockopt, fd, SOL_RAW, IPV6_CHECKSUM, &shortval, 2), -EINVAL);
    CHECK_EQ("another level-255 name", setint((int)fd, SOL_RAW, 8, 0), -ENOPROTOOPT);
    sys_close((int)fd);
    const long udp = raw(IPPROTO_UDP);
    // The same option at level 41 was refused on the ICMPv6 socket above; here it sets the same
    // offset that level 255 would.
    CHECK_EQ("level 41 on another protocol", setint((int)udp, SOL_IPV6, IPV6_CHECKSUM, 6), 0);
    CHECK("reads 6", !getint((int)udp, SOL_IPV6, IPV6_CHECKSUM, &v) && v == 6);
    sys_close((int)udp);
}

// A UDP-shaped payload whose sum over the pseudo-header of ::1 to ::1
// folds to all ones: the computed checksum is 0.
void zero_sum_payload(u8 *p)
{
    memset(p, 0, 8);
    // Pseudo-header: 1 + 1 + length 8 + next header 17 = 0x1b.
    p[0] = 0xff;
    // The first two bytes form 0xffe4, and 0xffe4 + 0x1b = 0xffff, whose complement is 0. This
    // holds only for a length of 8, next header 17 and a checksum field counted as zero.
    p[1] = 0xe4;
}

// rx must not be verifying checksums yet and must have ::1 available, so main calls this after
// loopback_ready and before receive_checks.
void checksum_fill(int rx)
{
    const long tx = raw(IPPROTO_UDP);
    CHECK_EQ("offset 6 on the sender", setint((int)tx, SOL_RAW, IPV6_CHECKSUM, 6), 0);
    u8 p[8];
    zero_sum_payload(p);
    p[6] = 0x5a; // the kernel ignores what the field holds
    p[7] = 0xa5;
    sockaddr_in6 lo = in6(LOOPBACK6);
    drain(rx);
    CHECK_EQ("8 bytes sent", sys(__NR_sendto, tx, p, 8, 0, &lo, sizeof lo), 8);
    u8 got[64] = {};
    sockaddr_in6 from = {};
    int fromlen = sizeof from;
    CHECK("the receiver gets them", readable(rx, 3000));
    CHECK_EQ("8 bytes read", sys(__NR_recvfrom, rx, got, sizeof got, MSG_DONTWAIT, &from, &fromlen), 8);
    // In UDP over IPv6 a zero field would mean that no checksum was made, so the computed 0 is
    // sent as its other ones' complement form.
    CHECK("a computed 0 goes as 0xffff", got[6] == 0xff && got[7] == 0xff);
    CHECK("from ::1, named with 28 bytes", fromlen == 28 && from.family == AF_INET6 && !memcmp(from.addr, LOOPBACK6, 16));

    // The field would occupy bytes 6 and 7, past the end of a 6-byte payload, so the send is
    // refused.
    CHECK_EQ("offset 6 with 6 bytes", sys(__NR_sendto, tx, p, 6, 0, &lo, sizeof lo), -EINVAL);
    CHECK("sends nothing", !readable(rx, 300));

    sockaddr_in6 any = in6(ANY6);
    CHECK_EQ("to ::", sys(__NR_sendto, tx, p, 8, 0, &any, sizeof any), 8);
    // recvfrom overwrites the length with the size it stored, so it is set again before reuse.
    fromlen = sizeof from;
    CHECK("goes to ::1", readable(rx, 3000) &&
                             sys(__NR_recvfrom, rx, got, sizeof got, MSG_DONTWAIT, &from, &fromlen) == 8 &&
                             !memcmp(from.addr, LOOPBACK6, 16));
    sys_close((int)tx);
}

void next_header(int rx)
{
    const long icmp = raw(IPPROTO_ICMPV6);
    u8 p[8];
    zero_sum_payload(p);
    // The port must agree with the socket's protocol: 17 is not 58. The 256 below fails for
    // another reason, as a next header is a single byte.
    sockaddr_in6 to17 = in6(LOOPBACK6, 17);
    CHECK_EQ("port 17 on an ICMPv6 socket", sys(__NR_sendto, icmp, p, 8, 0, &to17, sizeof to17), -EINVAL);
    sockaddr_in6 to256 = in6(LOOPBACK6, 256);
    CHECK_EQ("port 256", sys(__NR_sendto, icmp, p, 8, 0, &to256, sizeof to256), -EINVAL);
    sys_close((int)icmp);

    const long any = raw(IPPROTO_RAW);
    int v = 0;
    CHECK("a protocol-255 socket includes its header", !getint((int)any, SOL_IPV6, IPV6_HDRINCL, &v) && v == 1);
    // With header inclusion off the kernel builds the IPv6 header itself and takes the next header
    // from the port, so the 8 bytes below are pure payload.
    CHECK_EQ("until told otherwise", setint((int)any, SOL_IPV6, IPV6_HDRINCL, 0), 0);
    drain(rx);
    CHECK_EQ("port 17 on a protocol-255 socket", sys(__NR_sendto, any, p, 8, 0, &to17, sizeof to17), 8);
    u8 got[64];
    CHECK("arrives with next header 17",
          readable(rx, 3000) && sys(__NR_recvfrom, rx, got, sizeof got, MSG_DONTWAIT, nullptr, nullptr) == 8);
    sys_close((int)any);

    const long dgram = sys(__NR_socket, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
    // The system may refuse this kind of socket; then just this one check is skipped.
    if (dgram >= 0) {
        CHECK_EQ("header inclusion is for raw sockets only", setint((int)dgram, SOL_RAW, IPV6_HDRINCL, 1), -EINVAL);
        sys_close((int)dgram);
    }
}

struct sock_ext_err {
    u32 ee_errno;
    u8 ee_origin, ee_type, ee_code, ee_pad;
    u32 ee_info, ee_data;
};

// The sender supplies the IPv6 header too, so each length passed to sendto counts its 40 bytes.
// The kernel leaves the payload's checksum alone, which is why it is written by hand.
void header_included(int rx)
{
    const long fd = raw(IPPROTO_RAW);
    static u8 pkt[70000];
    memset(pkt, 0, sizeof pkt);
    // Version 6, payload 8, next header 17, hop limit 64, ::1 to ::1.
    pkt[0] = 0x60;
    // Low byte of the payload length in bytes 4 and 5; the high byte stays 0.
    pkt[5] = 8;
    pkt[6] = 17;
    pkt[7] = 64;
    // The source address fills bytes 8 to 23 and the destination bytes 24 to 39, so setting the
    // last byte of each gives ::1.
    pkt[23] = 1;
    pkt[39] = 1;
    zero_sum_payload(pkt + 40);
    pkt[46] = 0xff;
    pkt[47] = 0xff;
    sockaddr_in6 lo = in6(LOOPBACK6);
    // One byte short of the fixed 40-byte header.
    CHECK_EQ("39 bytes", sys(__NR_sendto, fd, pkt, 39, 0, &lo, sizeof lo), -EINVAL);
    drain(rx);
    CHECK_EQ("a whole packet of 48 bytes", sys(__NR_sendto, fd, pkt, 48, 0, &lo, sizeof lo), 48);
    u8 got[64];
    CHECK("arrives as built",
          readable(rx, 3000) && sys(__NR_recvfrom, rx, got, sizeof got, MSG_DONTWAIT, nullptr, nullptr) == 8 &&
              !memcmp(got, pkt + 40, 8));

    // This must precede the oversized send, because local errors are queued only for sockets that
    // asked for them.
    CHECK_EQ("errors asked for", setint((int)fd, SOL_IPV6, IPV6_RECVERR, 1), 0);
    // One byte above the MTU of 65536 that the queued error reports. The header still claims 8
    // bytes of payload; the refusal follows from the length passed to sendto.
    CHECK_EQ("above lo's MTU", sys(__NR_sendto, fd, pkt, 65537, 0, &lo, sizeof lo), -EMSGSIZE);
    u8 data[64], control[128] = {};
    iov32 iov = {data, sizeof data};
    msghdr32 m = {nullptr, 0, &iov, 1, control, sizeof control, 0};
    CHECK("a local error is queued", sys(__NR_recvmsg, fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0);
    // The control message starts with three 4-byte words, length, level and type, so the level is
    // at 4, the type at 8 and the error record at 12.
    u32 level = 0, type = 0;
    memcpy(&level, control + 4, 4);
    memcpy(&type, control + 8, 4);
    sock_ext_err ee = {};
    memcpy(&ee, control + 12, sizeof ee);
    CHECK("level 41, IPV6_RECVERR", level == 41 && type == 25);
    CHECK("EMSGSIZE from here carrying the MTU", ee.ee_errno == 90 && ee.ee_origin == 1 && ee.ee_info == 65536);
    sys_close((int)fd);
}

// The drops column summed over the /proc/net/raw6 rows of a protocol.
long raw6_drops_of(unsigned proto)
{
    static char text[8192];
    const long n = user_read_file("/proc/net/raw6", text, sizeof text - 1);
    if (n <= 0)
        return -1;
    text[n] = 0;
    char key[8];
    // The local address is followed by the protocol in hex where a port would stand, so 17 gives
    // ":0011 ". The trailing space also guarantees that strrchr below finds one.
    snprintf(key, sizeof key, ":%04X ", proto);
    long sum = 0;
    for (char *line = strstr(text, key); line; line = strstr(line, key)) {
        char *end = strchr(line, '\n');
        if (!end)
            return -2;
        *end = 0;
        // With the newline replaced by a terminator, the last space in the row stands just before
        // the drops value.
        const char *last = strrchr(line, ' ');
        long v = 0;
        for (const char *c = last + 1; *c >= '0' && *c <= '9'; c++)
            v = v * 10 + (*c - '0');
        sum += v;
        // The search resumes after the terminator put in place of the newline, so each row is
        // counted once.
        line = end + 1;
    }
    return sum;
}

void receive_checks(int rx)
{
    CHECK_EQ("the receiver checks offset 6", setint(rx, SOL_RAW, IPV6_CHECKSUM, 6), 0);
    const long tx = raw(IPPROTO_UDP);
    u8 p[100];
    // The four words of 0x3333 sum to 0xcccc, and with the pseudo-header's 0x1b that is 0xcce7,
    // not the 0xffff a valid datagram gives. tx has no checksum offset yet, so the bytes go out
    // unchanged.
    memset(p, 0x33, sizeof p);
    sockaddr_in6 lo = in6(LOOPBACK6);
    drain(rx);
    CHECK_EQ("a datagram with a wrong checksum", sys(__NR_sendto, tx, p, 8, 0, &lo, sizeof lo), 8);
    CHECK_EQ("and another", sys(__NR_sendto, tx, p, 8, 0, &lo, sizeof lo), 8);
    u8 got[128];
    CHECK("are dropped before the queue", !readable(rx, 300));
    // The column accumulates over a socket's life and is summed over all protocol-17 rows, so
    // exactly 2 also requires that no earlier test made such a socket drop anything.
    CHECK_EQ("and counted in the drops column", raw6_drops_of(17), 2);

    CHECK_EQ("the sender fills it", setint((int)tx, SOL_RAW, IPV6_CHECKSUM, 6), 0);
    CHECK_EQ("100 bytes sent", sys(__NR_sendto, tx, p, 100, 0, &lo, sizeof lo), 100);
    CHECK("arrive", readable(rx, 3000));
    int q = -1;
    CHECK("the next datagram holds 100 bytes", !sys(__NR_ioctl, rx, 0x4004667F, &q) && q == 100);
    iov32 iov = {got, 10};
    msghdr32 m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
    // Given as a flag, MSG_TRUNC makes recvmsg return the datagram's real length instead of the 10
    // bytes copied; in m.flags it reports that the rest was cut off.
    CHECK_EQ("10 of them read with the truncate flag give 100", sys(__NR_recvmsg, rx, &m, MSG_TRUNC | MSG_DONTWAIT),
             100);
    CHECK("and mark the message truncated", (m.flags & MSG_TRUNC) != 0);
    // q still holds 100 from the previous ioctl, so the 0 checked next must come from this call.
    CHECK_EQ("none queued to send", sys(__NR_ioctl, rx, 0x40047473, &q), 0);
    CHECK_EQ("0 bytes", q, 0);
    CHECK_EQ("the checksum off again", setint(rx, SOL_RAW, IPV6_CHECKSUM, -1), 0);
    sys_close((int)tx);
}

void binding()
{
    // The refused binds come first and must leave the socket unbound, since the final bind to ::1
    // on the same socket has to succeed.
    const long fd = raw(IPPROTO_ICMPV6);
    sockaddr_in6 mapped = in6(LOOPBACK6);
    memset(mapped.addr, 0, 16);
    mapped.addr[10] = mapped.addr[11] = 0xff;
    mapped.addr[12] = 127;
    mapped.addr[15] = 1;
    CHECK_EQ("an IPv4-mapped address", sys(__NR_bind, fd, &mapped, sizeof mapped), -EADDRNOTAVAIL);
    sockaddr_in6 lo = in6(LOOPBACK6);
    // The address itself is good, so the length alone causes the refusal: family, port, flowinfo
    // and address already take 24 bytes.
    CHECK_EQ("23 bytes", sys(__NR_bind, fd, &lo, 23), -EINVAL);
    u8 ll[16] = {0xfe, 0x80};
    ll[15] = 1;
    // in6 leaves scope_id at 0, so the address fe80::1 names no interface.
    sockaddr_in6 link = in6(ll);
    CHECK_EQ("link-local without an interface", sys(__NR_bind, fd, &link, sizeof link), -EINVAL);
    u8 other[16] = {0x20, 0x01, 0x0d, 0xb8};
    other[15] = 9;
    sockaddr_in6 foreign = in6(other);
    CHECK_EQ("an address not ours", sys(__NR_bind, fd, &foreign, sizeof foreign), -EADDRNOTAVAIL);
    CHECK_EQ("::1", sys(__NR_bind, fd, &lo, sizeof lo), 0);

    static char text[8192];
    const long n = user_read_file("/proc/net/raw6", text, sizeof text - 1);
    CHECK("/proc/net/raw6 reads", n > 0);
    // A failed read gives a negative n, which must not be used as an index.
    text[n > 0 ? n : 0] = 0;
    CHECK("with its header", !strncmp(text, "  sl  local_address                         remote_address", 58));
    // The address is printed as 32-bit words, so its last word reads 00000001 or 01000000
    // depending on byte order, and either is accepted. 003A is 58 in hex. The socket must still be
    // open here to have a row.
    CHECK("and the bound socket: ::1, protocol 58",
          strstr(text, "00000000000000000000000001000000:003A") != nullptr ||
              strstr(text, "00000000000000000000000000000001:003A") != nullptr);
    sys_close((int)fd);
}

} // namespace

int main(int, char **, char **)
{
    creation();
    // One receiver serves four of the tests below, and its checksum setting and drop count carry
    // over from one to the next, so their order matters.
    const long rx = raw(IPPROTO_UDP);
    CHECK("a raw protocol-17 receiver opens", rx >= 0);
    CHECK_EQ("lo comes up", lo_up((int)rx), 0);
    // The tests from here on send to ::1 or bind to it, so they cannot run before the address is
    // ready.
    CHECK("with ::1", loopback_ready());
    filter();
    checksum_option();
    checksum_fill((int)rx);
    next_header((int)rx);
    header_included((int)rx);
    receive_checks((int)rx);
    binding();
    sys_close((int)rx);
    return check_failures ? 1 : 0;
}
