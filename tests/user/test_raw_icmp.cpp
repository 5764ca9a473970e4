// Raw IPv4 sockets from user space on "lo": the capability and argument
// checks of socket creation, an echo request to 127.0.0.1 (read back
// as sent through a packet socket, and its reply when the kernel delivers
// IPv4 locally), the ICMP filter, the header-included send with its filled
// fields and refusals, bind, connect, names, shutdown, the queue ioctls
// and /proc/net/raw.
#include "lib/user.h"

namespace {

constexpr int AF_INET = 2, AF_PACKET = 17, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_RAW = 3;
constexpr int IPPROTO_ICMP = 1, IPPROTO_RAW = 255;
constexpr int SOL_IP = 0, IP_FREEBIND = 15, SOL_RAW = 255, ICMP_FILTER = 1;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr u16 ETH_P_IP = 0x0800, ETH_P_ALL = 0x0003;
constexpr int LO = 1;

// Puts the first octet in the top byte, so ip(127, 0, 0, 1) is 0x7F000001. The value goes into
// addresses without a byte swap, as do ports and protocol numbers, so the test relies on a
// big-endian machine, where memory then holds 7f 00 00 01.
constexpr u32 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }
constexpr u32 LOOPBACK = ip(127, 0, 0, 1);

// The 16-byte IPv4 socket address passed straight to the system calls, so field order and sizes
// must stay as they are. The checks with a length of 15 cut it one byte short.
struct sockaddr_in {
    u16 family;
    u16 port;
    u32 addr;
    u8 zero[8];
};
// The link-layer address of a packet socket. packet_socket_on_lo fills the first three fields to
// bind, and capture_out reads pkttype and protocol to tell packets apart.
struct ll_addr {
    u16 family, protocol;
    s32 ifindex;
    u16 hatype;
    u8 pkttype, halen;
    u8 addr[8];
};
struct pollfd {
    int fd;
    short events, revents;
};

// Port and padding stay zero, so a caller that needs a port, such as cue, sets it afterwards.
sockaddr_in in_addr(u32 a)
{
    sockaddr_in s = {};
    s.family = AF_INET;
    s.addr = a;
    return s;
}

// The Internet checksum: big-endian 16-bit words are summed, the carries folded back in, and the
// result inverted. Over data that already holds a correct checksum it gives 0, which is how the
// captures are verified. For 08 00 f7 ff the sum is 0xffff and the result 0.
u16 csum(const u8 *p, unsigned n)
{
    u32 s = 0;
    for (unsigned i = 0; i + 1 < n; i += 2)
        s += (u32)(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n & 1)
        s += (u32)(p[n - 1] << 8);
    // Folding repeats because adding the carry can itself carry: 0x1ffff becomes 0x10000, then 1.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)~s;
}

// Waits up to ms milliseconds for input. A timeout (0) and a failed poll (negative) both give
// false, so callers can't tell them apart.
bool readable(int fd, int ms)
{
    pollfd p = {fd, 0x1, 0};
    return sys(__NR_poll, &p, 1, ms) == 1;
}

// lo up with 127.0.0.1/8, through the interface ioctls of an IPv4 socket.
long lo_configure(int fd)
{
    struct {
        char name[16];
        union {
            s16 flags;
            sockaddr_in addr;
        };
    } r = {};
    memcpy(r.name, "lo", 3);
    long err = sys(__NR_ioctl, fd, 0x8913, &r);
    if (err)
        return err;
    // Bit 0 is added to the flags just read, so the other flags are written back as they were.
    r.flags |= 1;
    if ((err = sys(__NR_ioctl, fd, 0x8914, &r)))
        return err;
    // The address shares its storage with the flags, so it may be filled in only after the flags
    // have been written back.
    r.addr = in_addr(LOOPBACK);
    err = sys(__NR_ioctl, fd, 0x8916, &r);
    // An address that is already there counts as success, so the test also runs where lo was
    // configured before.
    return err == -EEXIST ? 0 : err;
}

// Runs through run_in_child because setting all three user ids gives up root for good, while the
// rest of the test still opens raw sockets. Returns 0 for the expected refusal, 1 when the ids
// can't be changed and 2 for any other result of the socket call.
int unprivileged_child()
{
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        return 1;
    return sys(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_ICMP) == -EPERM ? 0 : 2;
}

void creation()
{
    CHECK_EQ("uid 1000 without the raw-network capability gets EPERM", run_in_child(unprivileged_child), 0L);
    long fd = sys(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_ICMP);
    CHECK("root opens a raw ICMP socket", fd >= 0);
    sys_close((int)fd);
    // Together with the accepted 262 below, this pins the limit on protocol numbers from both
    // sides.
    CHECK_EQ("protocol 263 is refused", sys(__NR_socket, AF_INET, SOCK_RAW, 263), -EINVAL);
    CHECK_EQ("no stream protocol exists", sys(__NR_socket, AF_INET, SOCK_STREAM, 0), -ESOCKTNOSUPPORT);
    fd = sys(__NR_socket, AF_INET, SOCK_RAW, 262);
    CHECK("protocol 262 is a raw protocol like any other", fd >= 0);
    sys_close((int)fd);
}

// An outgoing IPv4 packet as a packet socket on lo sees it.
long capture_out(int pkt, u8 *buf, unsigned len)
{
    // Looks at no more than four packets, since lo also shows the received copy of what was sent.
    // A wait of 2 s without a packet ends the search at once with -EAGAIN.
    for (int i = 0; i < 4; i++) {
        if (!readable(pkt, 2000))
            return -EAGAIN;
        ll_addr from;
        // Reset on each turn because the kernel writes the actual length back into it.
        int fromlen = sizeof from;
        long n = sys(__NR_recvfrom, pkt, buf, len, MSG_DONTWAIT, &from, &fromlen);
        // Type 4 marks a packet on its way out; the received copy of the same packet has another
        // type and is passed over. A read error is returned as it is, so callers compare the
        // result with the exact length before they look at buf.
        if (n < 0 || (from.pkttype == 4 && from.protocol == ETH_P_IP))
            return n;
    }
    return -EAGAIN;
}

// Whatever is still queued, read away (replies lo delivered back).
void drain(int fd)
{
    // Longer packets are cut to 256 bytes, which does no harm as the contents are thrown away. The
    // loop ends after 300 ms of silence, so even a call on an empty queue takes that long.
    u8 buf[256];
    while (readable(fd, 300))
        if (sys(__NR_recvfrom, fd, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr) < 0)
            break;
}

// SOCK_DGRAM strips the link-layer header, so byte 0 of a capture is the first byte of the IP
// header. Returns the socket or a negative error.
long packet_socket_on_lo()
{
    // Outgoing copies reach only the all-protocol taps.
    long pkt = sys(__NR_socket, AF_PACKET, SOCK_DGRAM, ETH_P_ALL);
    if (pkt < 0)
        return pkt;
    ll_addr a = {};
    a.family = AF_PACKET;
    a.protocol = ETH_P_ALL;
    a.ifindex = LO;
    long err = sys(__NR_bind, (int)pkt, &a, (int)sizeof a);
    return err ? err : pkt;
}

// Sends one echo request through fd, compares what pkt captured on lo with it, then reads the
// reply from fd. Both sockets must be open and lo up.
void echo(int fd, int pkt)
{
    u8 req[8 + 32];
    req[0] = 8;
    req[1] = 0;
    // The checksum field has to be zero while the checksum over the message is computed; the
    // result is stored below, high byte first.
    req[2] = req[3] = 0;
    req[4] = 0x12, req[5] = 0x34; // identifier
    req[6] = 0x00, req[7] = 0x07; // sequence
    for (unsigned i = 8; i < sizeof req; i++)
        req[i] = (u8)(0xa0 + i);
    const u16 c = csum(req, sizeof req);
    req[2] = (u8)(c >> 8), req[3] = (u8)c;

    // Echo requests are filtered from this socket: only the reply comes.
    u32 filter = 1u << 8;
    CHECK_EQ("the ICMP filter is set", sys(__NR_setsockopt, fd, SOL_RAW, ICMP_FILTER, &filter, 4), 0);
    sockaddr_in to = in_addr(LOOPBACK);
    CHECK_EQ("an echo request is sent to 127.0.0.1", sys(__NR_sendto, fd, req, sizeof req, 0, &to, (int)sizeof to),
             (long)sizeof req);

    u8 buf[256];
    // The kernel puts its 20-byte IP header before the 40 bytes of ICMP, so the message starts at
    // buf + 20.
    long n = capture_out(pkt, buf, sizeof buf);
    CHECK_EQ("it leaves on lo as 20 + 40 bytes", n, 60L);
    // Without a full packet buf may hold nothing or a packet that was passed over, so the contents
    // are compared only at the expected length.
    if (n == 60) {
        // 0x45 is version 4 in the high half and 5 words of 4 bytes, 20 bytes, in the low half.
        CHECK("version 4, header length 5, protocol 1", buf[0] == 0x45 && buf[9] == 1);
        CHECK("from and to 127.0.0.1",
              !memcmp(buf + 12, "\x7f\x00\x00\x01", 4) && !memcmp(buf + 16, "\x7f\x00\x00\x01", 4));
        CHECK_EQ("the header checksum holds", csum(buf, 20), 0);
        CHECK("the ICMP message is the one sent", !memcmp(buf + 20, req, sizeof req));
    }

    // Local delivery turns the request into a reply; a kernel without the
    // IPv4 receive path drops it on lo.
    if (!readable(fd, 2000)) {
        printf("  SKIP echo reply: this kernel does not deliver IPv4 locally\n");
        return;
    }
    sockaddr_in from = {};
    int fromlen = sizeof from;
    n = sys(__NR_recvfrom, fd, buf, sizeof buf, MSG_DONTWAIT, &from, &fromlen);
    CHECK_EQ("the reply is read with its IP header", n, 60L);
    CHECK_EQ("the source name is 16 bytes", fromlen, 16);
    CHECK_EQ("from 127.0.0.1", from.addr, LOOPBACK);
    if (n == 60) {
        // Type and code are joined into one number, so a single comparison with 0 covers both.
        CHECK_EQ("of type 0, code 0", buf[20] << 8 | buf[21], 0);
        // Offset 24 is 20 bytes of IP header plus 4 of type, code and checksum. The checksum
        // differs from the request's because the type changed, so it is verified separately below.
        CHECK("with the request's identifier and sequence", !memcmp(buf + 24, req + 4, 4));
        CHECK("and payload", !memcmp(buf + 28, req + 8, 32));
        CHECK_EQ("its ICMP checksum holds", csum(buf + 20, 40), 0);
    }
    // The reply has been read by now, so anything still readable within 200 ms would be the
    // request that the filter should have stopped.
    CHECK("the filtered request was not queued", !readable(fd, 200));
}

void filter_option(int fd)
{
    u32 filter = 0xdeadbeef, got = 0;
    // Larger than the option on purpose: the kernel must lower it to the 4 bytes it wrote.
    int len = 8;
    CHECK_EQ("any filter is taken", sys(__NR_setsockopt, fd, SOL_RAW, ICMP_FILTER, &filter, 4), 0);
    CHECK_EQ("and read back", sys(__NR_getsockopt, fd, SOL_RAW, ICMP_FILTER, &got, &len), 0);
    CHECK("as 4 bytes of the value", len == 4 && got == 0xdeadbeef);
    len = -1;
    CHECK_EQ("a negative length is refused", sys(__NR_getsockopt, fd, SOL_RAW, ICMP_FILTER, &got, &len), -EINVAL);
    CHECK_EQ("another raw option is unknown", sys(__NR_setsockopt, fd, SOL_RAW, 2, &filter, 4), -ENOPROTOOPT);
    // Protocol 17 instead of ICMP: the same option that works on fd must fail here with
    // -EOPNOTSUPP rather than as unknown.
    long udp = sys(__NR_socket, AF_INET, SOCK_RAW, 17);
    CHECK_EQ("a raw socket of another protocol has no filter",
             sys(__NR_setsockopt, (int)udp, SOL_RAW, ICMP_FILTER, &filter, 4), -EOPNOTSUPP);
    sys_close((int)udp);
    // The socket is shared with the later tests. 0xdeadbeef has bit 0 set, so leaving it in place
    // would block echo replies, which are type 0.
    filter = 0;
    sys(__NR_setsockopt, fd, SOL_RAW, ICMP_FILTER, &filter, 4);
}

// Uses a socket of its own for sending and pkt to see what left. The refusals come first, then two
// packets that show which header fields the kernel fills in.
void header_included(int pkt)
{
    // The echo test leaves copies of its packets in the queue, and capture_out would take an old
    // one for the new packet.
    drain(pkt);
    long fd = sys(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_RAW);
    CHECK("protocol 255 opens with the header included", fd >= 0);
    // Static because 64 KiB is a lot for a stack. The size leaves room for a send of 65536 bytes,
    // one more than the 16-bit total length of an IPv4 header can express.
    static u8 pktbuf[65536 + 4];
    memset(pktbuf, 0, sizeof pktbuf);
    sockaddr_in to = in_addr(LOOPBACK);
    CHECK_EQ("19 bytes are too short for a header",
             sys(__NR_sendto, (int)fd, pktbuf, 19, 0, &to, (int)sizeof to), -EINVAL);
    // The low half 0xf means 15 words of 4 bytes, a header of 60 bytes, more than the 40 bytes
    // sent.
    pktbuf[0] = 0x4f;
    CHECK_EQ("a header length of 60 in 40 bytes is refused",
             sys(__NR_sendto, (int)fd, pktbuf, 40, 0, &to, (int)sizeof to), -EINVAL);
    CHECK_EQ("65536 bytes are too many", sys(__NR_sendto, (int)fd, pktbuf, 65536, 0, &to, (int)sizeof to),
             -EMSGSIZE);

    // An echo request with source 0, identifier 0 and no checksum.
    u8 *h = pktbuf;
    memset(h, 0, 64);
    // Total length, identifier, header checksum and source stay zero; the checks after the capture
    // show the kernel filling them in. Byte 8 is the time to live.
    h[0] = 0x45;
    h[8] = 64;
    h[9] = IPPROTO_ICMP;
    memcpy(h + 16, "\x7f\x00\x00\x01", 4);
    h[20] = 8;
    // The kernel completes the IP header but not the ICMP message, so this checksum is computed
    // here: one word 0x0800, inverted, gives 0xf7ff.
    const u16 c = csum(h + 20, 8);
    h[22] = (u8)(c >> 8), h[23] = (u8)c;
    CHECK_EQ("28 bytes go out whole", sys(__NR_sendto, (int)fd, h, 28, 0, &to, (int)sizeof to), 28L);
    u8 buf[128];
    long n = capture_out(pkt, buf, sizeof buf);
    CHECK_EQ("as 28 bytes on lo", n, 28L);
    if (n == 28) {
        CHECK("the source became 127.0.0.1", !memcmp(buf + 12, "\x7f\x00\x00\x01", 4));
        CHECK_EQ("the total length was set", buf[2] << 8 | buf[3], 28);
        CHECK("an identifier was chosen", (buf[4] | buf[5]) != 0);
        CHECK_EQ("the header checksum was computed", csum(buf, 20), 0);
    }
    // On a kernel that answers the first request, the reply is an outgoing 28-byte packet on lo
    // too and would be taken for the next request.
    drain(pkt);
    // The caller's buffer still has identifier 0. With this bit set the kernel leaves it at 0,
    // whereas the packet above was given one.
    h[6] = 0x40; // don't fragment
    CHECK_EQ("a DF request goes out", sys(__NR_sendto, (int)fd, h, 28, 0, &to, (int)sizeof to), 28L);
    n = capture_out(pkt, buf, sizeof buf);
    CHECK("with identifier 0", n == 28 && buf[4] == 0 && buf[5] == 0);
    sys_close((int)fd);
}

// Takes the shared socket through bind, names, connect and the queues. The steps build on each
// other, and the socket ends up bound and connected.
void addresses(int fd)
{
    sockaddr_in a = in_addr(ip(192, 0, 2, 99));
    int one = 1;
    sys(__NR_setsockopt, fd, SOL_IP, IP_FREEBIND, &one, 4);
    CHECK_EQ("bind to a non-local address is refused even with free bind",
             sys(__NR_bind, fd, &a, (int)sizeof a), -EADDRNOTAVAIL);
    a = in_addr(LOOPBACK);
    CHECK_EQ("bind with 15 bytes of address is refused", sys(__NR_bind, fd, &a, 15), -EINVAL);
    CHECK_EQ("bind to 127.0.0.1", sys(__NR_bind, fd, &a, (int)sizeof a), 0);

    sockaddr_in got;
    int len = sizeof got;
    CHECK_EQ("getpeername unconnected", sys(__NR_getpeername, fd, &got, &len), -ENOTCONN);
    // Filled with 0xee so that the zero in the last padding byte proves the kernel wrote all 16
    // bytes.
    memset(&got, 0xee, sizeof got);
    len = sizeof got;
    CHECK_EQ("getsockname", sys(__NR_getsockname, fd, &got, &len), 0);
    CHECK("names 127.0.0.1 with the protocol as port, zero-padded",
          len == 16 && got.family == AF_INET && got.addr == LOOPBACK && got.port == IPPROTO_ICMP && got.zero[7] == 0);

    char text[2048];
    // Read after the bind and before the connect, because the expected row has the local address
    // set and the remote one still zero.
    long n = user_read_file("/proc/net/raw", text, sizeof text);
    CHECK("/proc/net/raw starts with its header",
          n > 0 && !strncmp(text, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt", 74));
    CHECK("and lists the bound ICMP socket", n > 0 && strstr(text, "   1: 7F000001:0001 00000000:0000 07 "));

    sockaddr_in bc = in_addr(ip(127, 255, 255, 255));
    CHECK_EQ("connect to a broadcast without SO_BROADCAST", sys(__NR_connect, fd, &bc, (int)sizeof bc), -EACCES);
    CHECK_EQ("connect with 15 bytes of address", sys(__NR_connect, fd, &a, 15), -EINVAL);
    CHECK_EQ("shutdown mode 3 is refused", sys(__NR_shutdown, fd, 3), -EINVAL);
    // Mode 1 is valid, so this reaches the connection check, unlike mode 3 above.
    CHECK_EQ("shutdown of an unconnected socket", sys(__NR_shutdown, fd, 1), -ENOTCONN);
    // An echo request with its checksum already in place: 0x0800 + 0xf7ff is 0xffff, which inverts
    // to 0.
    const u8 ping[8] = {8, 0, 0xf7, 0xff, 0, 0, 0, 0};
    CHECK_EQ("a send without a destination needs a connection", sys(__NR_sendto, fd, ping, 8, 0, nullptr, 0),
             -EDESTADDRREQ);
    CHECK_EQ("connect to 127.0.0.1", sys(__NR_connect, fd, &a, (int)sizeof a), 0);
    CHECK_EQ("then the send goes to it", sys(__NR_sendto, fd, ping, 8, 0, nullptr, 0), 8L);
    len = sizeof got;
    // Connected raw sockets have no destination port, so no peer name.
    CHECK_EQ("getpeername connected", sys(__NR_getpeername, fd, &got, &len), -ENOTCONN);

    // Replies to the sends above may have reached this socket.
    drain(fd);
    // Starts at -1 so that the 0 checked below must have come from the ioctl.
    int q = -1;
    CHECK_EQ("bytes readable", sys(__NR_ioctl, fd, 0x4004667F, &q), 0);
    CHECK_EQ("none queued", q, 0);
    CHECK_EQ("bytes queued for sending", sys(__NR_ioctl, fd, 0x40047473, &q), 0);
    CHECK_EQ("none", q, 0);
    CHECK_EQ("the error queue is empty", sys(__NR_recvfrom, fd, text, 16, 0x2000 | MSG_DONTWAIT, nullptr, nullptr),
             -EAGAIN);
}

// A counter of /proc/net/snmp by its group ("Ip", "Icmp", "Tcp") and
// name, -1 when absent.
long snmp(const char *group, const char *name)
{
    // Static for its size and overwritten by each call. The result is a number, so nothing points
    // into it afterwards.
    static char text[8192];
    if (user_read_file("/proc/net/snmp", text, sizeof text) <= 0)
        return -1;
    char head[16];
    snprintf(head, sizeof head, "%s: ", group);
    // Each group has two lines with the same prefix, first the names, then the values. The second
    // search starts one byte further on so that it finds the other line.
    const char *names = strstr(text, head);
    if (!names)
        return -1;
    const char *values = strstr(names + 1, head);
    if (!values)
        return -1;
    names += strlen(head);
    values += strlen(head);
    const unsigned want = strlen(name);
    for (;;) {
        // The character after the match must end the word, otherwise a name that is the beginning
        // of a longer one would match it.
        if (!strncmp(names, name, want) && (names[want] == ' ' || names[want] == '\n')) {
            long v = 0;
            while (*values >= '0' && *values <= '9')
                v = v * 10 + (*values++ - '0');
            return v;
        }
        // Both lines are walked one word at a time, so the value pointer stays in the same column
        // as the name. Skipped values may be any text, such as -1.
        while (*names && *names != ' ' && *names != '\n')
            names++;
        while (*values && *values != ' ' && *values != '\n')
            values++;
        // One of the lines has ended, so the name isn't in this group.
        if (*names != ' ' || *values != ' ')
            return -1;
        names++;
        values++;
    }
}

constexpr u32 PEER = ip(192, 0, 2, 2);
constexpr u16 TRIGGER_PORT = 7001;

// Asks the peer for what the test wants sent now, and waits for its "ok"
// (sent after it).
bool cue(int udp, const char *what)
{
    sockaddr_in to = in_addr(PEER);
    to.port = TRIGGER_PORT;
    const long n = (long)strlen(what);
    // A lost cue or a silent peer makes this false after 3 s instead of hanging the test.
    if (sys(__NR_sendto, udp, what, n, 0, &to, (int)sizeof to) != n || !readable(udp, 3000))
        return false;
    char ok[8];
    // The answer is judged by its length of 3 bytes alone; its text isn't compared.
    return sys(__NR_recvfrom, udp, ok, sizeof ok, 0, nullptr, nullptr) == 3;
}

void nap_ms(long ms)
{
    const long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(__NR_nanosleep, ts, 0);
}

// A snapshot of the counters, used in pairs whose differences are checked. Each value reads the
// file anew, so the four belong together only while no traffic arrives; the naps before a snapshot
// give it time to settle.
struct tcp_counters {
    long unknown, delivers, unreach, in_segs;
    static tcp_counters now()
    {
        return {snmp("Ip", "InUnknownProtos"), snmp("Ip", "InDelivers"), snmp("Icmp", "OutDestUnreachs"),
                snmp("Tcp", "InSegs")};
    }
};

// The part that needs a peer on the network. Each step takes a snapshot, cues the peer, waits and
// compares; the peer's own "ok" adds one delivery per cue.
int wire()
{
    const int udp = (int)sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    CHECK("a UDP socket for the cues", udp >= 0);
    tcp_counters before = tcp_counters::now();
    CHECK("the counters read", before.unknown >= 0 && before.delivers >= 0 && before.unreach >= 0 &&
                                   before.in_segs >= 0);
    // One SYN: counted as an unknown protocol and refused once.
    CHECK("the peer sends a SYN", cue(udp, "syn"));
    nap_ms(200);
    tcp_counters after = tcp_counters::now();
    CHECK_EQ("one unknown protocol", after.unknown - before.unknown, 1);
    CHECK_EQ("one destination unreachable sent", after.unreach - before.unreach, 1);
    // An absolute value, not a difference: no segment may have been counted since boot.
    CHECK_EQ("no TCP segment taken", after.in_segs, 0);
    // The peer's "ok" is the only datagram delivered.
    const long cue_delivers = after.delivers - before.delivers;
    CHECK_EQ("the segment is not delivered", cue_delivers, 1);
    // Twenty at once, when the rate limit's tokens are back: all counted,
    // the replies limited (the peer counts them).
    nap_ms(1200);
    before = tcp_counters::now();
    CHECK("the peer sends 20 SYNs", cue(udp, "burst"));
    nap_ms(300);
    after = tcp_counters::now();
    CHECK_EQ("twenty unknown protocols", after.unknown - before.unknown, 20);
    printf("raw_icmp: %ld unreachables for the burst\n", after.unreach - before.unreach);
    // To the subnet's broadcast address: nothing is answered.
    before = after;
    // The snapshot after the burst serves as the starting point here, as nothing was cued in
    // between.
    CHECK("the peer sends a SYN to 192.0.2.255", cue(udp, "bcast"));
    nap_ms(200);
    after = tcp_counters::now();
    CHECK_EQ("no unreachable for a broadcast", after.unreach - before.unreach, 0);
    // A raw socket of protocol 6 takes the next one: delivered, not refused.
    const int raw = (int)sys(__NR_socket, AF_INET, SOCK_RAW, 6);
    CHECK("a raw TCP socket opens", raw >= 0);
    before = tcp_counters::now();
    CHECK("the peer sends a SYN to the raw socket", cue(udp, "rawsyn"));
    static u8 got[128];
    // A length of -1 stands for no packet, so the comparison with 40 fails without a blocking
    // read.
    long n = readable(raw, 2000) ? sys(__NR_recvfrom, raw, got, sizeof got, MSG_DONTWAIT, nullptr, nullptr) : -1;
    nap_ms(100);
    after = tcp_counters::now();
    CHECK_EQ("the raw socket gets the 40-byte segment", n, 40);
    // The ports follow the 20-byte IP header: 0x9c44 is 40004, and 0, 80 is port 80. Byte 9 is the
    // protocol, 6.
    CHECK("from the peer, port 40004 to 80",
          n == 40 && got[9] == 6 && got[12] == 192 && got[15] == 2 && got[20] == 0x9c && got[21] == 0x44 &&
              got[22] == 0 && got[23] == 80);
    // One delivery for the "ok" and one for the raw socket, 2 in all when cue_delivers is 1.
    CHECK_EQ("delivered once beside the peer's ok", after.delivers - before.delivers, cue_delivers + 1);
    CHECK_EQ("not an unknown protocol", after.unknown - before.unknown, 0);
    CHECK_EQ("and not refused", after.unreach - before.unreach, 0);
    sys_close(raw);
    sys_close(udp);
    printf("raw_icmp: wire done\n");
    return check_failures ? 1 : 0;
}

} // namespace

// The argument "wire" selects the peer test alone. Otherwise the order matters: lo must be up
// before anything is sent, and addresses comes last because it binds and connects the socket that
// echo uses unbound.
int main(int argc, char **argv, char **)
{
    if (argc > 1 && !strcmp(argv[1], "wire"))
        return wire();
    creation();
    long fd = sys(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_ICMP);
    CHECK("a raw ICMP socket opens", fd >= 0);
    CHECK_EQ("lo comes up with 127.0.0.1", lo_configure((int)fd), 0);
    long pkt = packet_socket_on_lo();
    CHECK("a packet socket watches lo", pkt >= 0);
    filter_option((int)fd);
    echo((int)fd, (int)pkt);
    header_included((int)pkt);
    addresses((int)fd);
    sys_close((int)pkt);
    sys_close((int)fd);
    (void)SOCK_DGRAM;
    return check_failures ? 1 : 0;
}
