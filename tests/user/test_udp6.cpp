// UDP and UDP-Lite over IPv6 from user space on "lo": datagrams over ::1
// and IPv4 through dual-stack sockets, the exact address ahead of the
// wildcard, reuse-port groups, connect to ::, IPv4 and mapped peers,
// corking, truncation, the error queue after a port unreachable, the send
// control messages and the receive ones, UDP-Lite coverage, the counters
// and the /proc/net/udp6 and udplite6 rows.
#include "lib/user.h"
#include "lib/msghdr.h"

namespace {

// The checks run UDP and UDP-Lite sockets against each other over the loopback interface and
// compare return values, received bytes, control messages and /proc counters with fixed
// expectations. main configures lo first, since the groups all send over it, then runs them one
// after another in one process. Small wrappers build an address and issue one system call, handing
// back its result or negative error number so that a check can name the exact error. The groups
// use separate ports from 6000 upwards and close their sockets at the end, so leftovers of one do
// not reach the next. Receives do not block: a check polls for a while or looks just once.
constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 2, SOCK_RAW = 3, IPPROTO_ICMP = 1;
constexpr int IPPROTO_UDP = 17, IPPROTO_UDPLITE = 136;
constexpr int SOL_SOCKET = 1, SO_ERROR = 4, SO_REUSEPORT = 15;
constexpr int SOL_IPV6 = 41, IPV6_V6ONLY = 26, IPV6_RECVERR = 25, IPV6_RECVHOPLIMIT = 51, IPV6_HOPLIMIT = 52,
              IPV6_HOPOPTS = 54, IPV6_RTHDR = 57, IPV6_PKTINFO = 50, IPV6_RECVPKTINFO = 49, IPV6_TCLASS = 67,
              IPV6_RECVTCLASS = 66, IPV6_2292RTHDR = 5;
constexpr int SOL_UDP = 17, UDP_CORK = 1, UDPLITE_SEND_CSCOV = 10, UDPLITE_RECV_CSCOV = 11;
constexpr unsigned MSG_PEEK = 0x2, MSG_CTRUNC = 0x8, MSG_PROBE = 0x10, MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40,
                   MSG_CONFIRM = 0x800, MSG_ERRQUEUE = 0x2000, MSG_MORE = 0x8000;
constexpr int USER = 1000;

struct sockaddr_in {
    u16 family;
    u16 port;
    u32 addr;
    u8 zero[8];
};
struct sockaddr_in6 {
    u16 family;
    u16 port;
    u32 flowinfo;
    u8 addr[16];
    u32 scope_id;
};
// The kernel reads this structure as raw memory, so it must have no padding: 2 + 2 + 4 + 16 + 4 =
// 28 bytes.
static_assert(sizeof(sockaddr_in6) == 28);

const u8 LO6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 ANY6[16] = {};
// An IPv4 address a.b.c.d appears on an IPv6 socket as ::ffff:a.b.c.d, that is ten zero bytes, two
// of 0xff and the four address bytes.
const u8 MAPPED_LO[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
const u8 MAPPED_10[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
const u8 LINKLOCAL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u32 LOOPBACK4 = 0x7f000001;

// Port and IPv4 address numbers are stored with no byte swap, which is network order on a
// big-endian machine: port 6000 is 0x1770 and must lie in memory as 17 70.
sockaddr_in6 in6(const u8 *a, u16 port = 0, u32 scope = 0)
{
    sockaddr_in6 s = {};
    s.family = AF_INET6;
    s.port = port;
    memcpy(s.addr, a, 16);
    s.scope_id = scope;
    return s;
}

long udp6(int proto = IPPROTO_UDP) { return sys(__NR_socket, AF_INET6, SOCK_DGRAM, proto); }

long bind6(long fd, const u8 *a, u16 port)
{
    sockaddr_in6 s = in6(a, port);
    return sys(__NR_bind, (int)fd, &s, (int)sizeof s);
}

// The length is a parameter so that a caller can announce an address shorter than the structure
// and see it refused.
long connect6(long fd, const u8 *a, u16 port, u32 scope = 0, int len = sizeof(sockaddr_in6))
{
    sockaddr_in6 s = in6(a, port, scope);
    return sys(__NR_connect, (int)fd, &s, len);
}

long send6(long fd, const void *buf, unsigned long len, const u8 *a, u16 port, unsigned flags = 0)
{
    sockaddr_in6 s = in6(a, port);
    return sys(__NR_sendto, (int)fd, buf, len, flags, &s, (int)sizeof s);
}

long recv_now(long fd, void *buf, unsigned long len, unsigned flags = 0, sockaddr_in6 *from = nullptr)
{
    // The length is both input and output of the call, so it starts at the full size each time;
    // without a wanted sender both pointers are null.
    int flen = sizeof(sockaddr_in6);
    return sys(__NR_recvfrom, (int)fd, buf, len, flags | MSG_DONTWAIT, from, from ? &flen : nullptr);
}

// Waits a little for the loopback's delivery (ICMPv6 errors come later).
// Loopback delivery finishes in the sender's softirq, or in ksoftirqd
// when that ran out of time; on a loaded host the latter can take a while,
// so after a few yields the reader sleeps between tries (up to a second).
long recv_soon(long fd, void *buf, unsigned long len, unsigned flags = 0, sockaddr_in6 *from = nullptr)
{
    // Starting at -EAGAIN lets the loop condition serve the first try too. Any other result ends
    // the wait at once, including 0 for an empty datagram. When nothing arrives the loop makes 50
    // yields and 100 sleeps of 10 ms, so a check that expects -EAGAIN here costs about a second.
    long n = -EAGAIN;
    for (int i = 0; i < 150 && n == -EAGAIN; i++) {
        n = recv_now(fd, buf, len, flags, from);
        if (n != -EAGAIN)
            break;
        if (i < 50) {
            sys(__NR_sched_yield);
        } else {
            const long ts[2] = {0, 10 * 1000000};
            sys(__NR_nanosleep, ts, 0);
        }
    }
    return n;
}

long setopt(long fd, int level, int name, int v) { return sys(__NR_setsockopt, (int)fd, level, name, &v, 4); }

// Returns 0 on failure, which is no valid bound port, and then leaves addr untouched.
u16 local_port(long fd, u8 *addr = nullptr)
{
    sockaddr_in6 s = {};
    int len = sizeof s;
    if (sys(__NR_getsockname, (int)fd, &s, &len))
        return 0;
    if (addr)
        memcpy(addr, s.addr, 16);
    return s.port;
}

// The array reference lets N be deduced from a braced list, so callers can write close_all({a,
// b}).
template <int N> void close_all(const long (&fds)[N])
{
    for (long fd : fds)
        sys_close((int)fd);
}

long lo_configure(long fd)
{
    struct {
        char name[16];
        // Flags and address occupy the same bytes behind the name, so one request serves all three
        // calls, but the shared part has to be refilled before its meaning changes.
        union {
            s16 flags;
            sockaddr_in addr;
        };
    } r = {};
    memcpy(r.name, "lo", 3);
    long err = sys(__NR_ioctl, (int)fd, 0x8913, &r);
    if (err)
        return err;
    // The flags were read first so that setting this bit keeps the others as they are.
    r.flags |= 1;
    if ((err = sys(__NR_ioctl, (int)fd, 0x8914, &r)))
        return err;
    // Wipes the flag bits out of the union before the address is written over them.
    r.addr = {};
    r.addr.family = AF_INET;
    r.addr.addr = LOOPBACK4;
    err = sys(__NR_ioctl, (int)fd, 0x8916, &r);
    // An address that is already configured counts as success, so the setup also works on a
    // machine where lo was prepared earlier.
    return err == -EEXIST ? 0 : err;
}

// The value of a counter line of /proc/net/snmp6, or -1.
long snmp6(const char *name)
{
    static char buf[16384];
    // Clearing the buffer and reading one byte less than its size guarantees a terminating zero
    // for strstr, even when the file fills it.
    memset(buf, 0, sizeof buf);
    if (user_read_file("/proc/net/snmp6", buf, sizeof buf - 1) <= 0)
        return -1;
    // The first occurrence wins, so the name must not also appear inside an earlier line. For a
    // line "Udp6NoPorts", blanks, "3" the pointer moves past the name and the blanks and the digit
    // loop yields 3.
    const char *p = strstr(buf, name);
    if (!p)
        return -1;
    p += strlen(name);
    while (*p == ' ' || *p == '\t')
        p++;
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

// An unreadable file and a missing text both give false, and at most the first 8191 bytes are
// searched.
bool proc_has(const char *path, const char *text)
{
    static char buf[8192];
    memset(buf, 0, sizeof buf);
    return user_read_file(path, buf, sizeof buf - 1) > 0 && strstr(buf, text) != nullptr;
}

void send_and_receive()
{
    long a = udp6(), b = udp6();
    CHECK("two UDPv6 sockets open", a >= 0 && b >= 0);
    CHECK_EQ("bind to [::1]:6000", bind6(a, LO6, 6000), 0);
    // The counters cover the whole system, so the check compares differences. They have to be
    // sampled before the send, and the exact + 1 below holds only while nothing else exchanges
    // UDPv6 datagrams.
    const long in0 = snmp6("Udp6InDatagrams"), out0 = snmp6("Udp6OutDatagrams");
    CHECK_EQ("a send to it from an unbound socket", send6(b, "hello", 5, LO6, 6000), 5L);
    // The send itself bound the socket, so its port can be asked for only now. The bounds tested
    // next are the default Linux range for ephemeral ports.
    const u16 bport = local_port(b);
    CHECK("the sender got an ephemeral port", bport >= 32768 && bport <= 60999);
    char buf[200];
    sockaddr_in6 from = {};
    CHECK_EQ("the datagram arrives", recv_soon(a, buf, sizeof buf, 0, &from), 5L);
    CHECK("with its bytes", !memcmp(buf, "hello", 5));
    CHECK("from [::1] and the sender's port", !memcmp(from.addr, LO6, 16) && from.port == bport &&
                                                  from.family == AF_INET6 && from.scope_id == 0);
    // Compared after the receive, because the incoming count must include a datagram the reader
    // has taken.
    CHECK("Udp6InDatagrams and Udp6OutDatagrams count it",
          snmp6("Udp6InDatagrams") == in0 + 1 && snmp6("Udp6OutDatagrams") == out0 + 1);

    // Truncation: 10 of 100 bytes, MSG_TRUNC in the result flags, and the
    // whole length with the flag in the call.
    static u8 big[100];
    for (int i = 0; i < 100; i++)
        big[i] = (u8)i;
    CHECK_EQ("100 bytes sent", send6(b, big, 100, LO6, 6000), 100L);
    // The vector offers 10 bytes for a 100-byte datagram. The peek leaves the datagram queued, so
    // the second call can read the same one and return 100, its real length, while still copying
    // 10.
    iov32 v = {buf, 10};
    msghdr32 m = {nullptr, 0, &v, 1, nullptr, 0, 0};
    CHECK_EQ("peek of 10 of 100", sys(__NR_recvmsg, (int)a, &m, MSG_PEEK | MSG_DONTWAIT), 10L);
    CHECK("sets MSG_TRUNC", (m.flags & MSG_TRUNC) != 0);
    // Cleared so that the flag reported by the peek is not carried into the next call's result.
    m.flags = 0;
    CHECK_EQ("with MSG_TRUNC in the call the datagram's length", sys(__NR_recvmsg, (int)a, &m, MSG_TRUNC | MSG_DONTWAIT),
             100L);
    CHECK("and only the first 10 copied", !memcmp(buf, big, 10));
    // A datagram read with too small a buffer is consumed whole; the other 90 bytes are not kept
    // for a later read.
    CHECK_EQ("nothing left", recv_now(a, buf, sizeof buf), -EAGAIN);

    // /proc/net/udp6 lists the bound socket: ::1 port 6000 (0x1770).
    CHECK("/proc/net/udp6 has the header", proc_has("/proc/net/udp6", "  sl  local_address"));
    CHECK("and the row of [::1]:6000", proc_has("/proc/net/udp6", "00000000000000000000000000000001:1770"));
    sys_close((int)a);
    sys_close((int)b);
}

void exact_before_wildcard()
{
    long exact = udp6(), wild = udp6(), sender = udp6();
    CHECK_EQ("sender on [::1]:6011", bind6(sender, LO6, 6011), 0);
    // Without address reuse on both sockets the second bind to port 6010 would fail, as the
    // wildcard overlaps ::1. The results are joined with OR, so a single error makes the value
    // nonzero.
    CHECK_EQ("SO_REUSEADDR on both", setopt(exact, SOL_SOCKET, 2, 1) | setopt(wild, SOL_SOCKET, 2, 1), 0);
    CHECK_EQ("wildcard on 6010", bind6(wild, ANY6, 6010), 0);
    CHECK_EQ("exact on [::1]:6010", bind6(exact, LO6, 6010), 0);
    char buf[16];
    CHECK_EQ("a datagram to [::1]:6010", send6(sender, "x", 1, LO6, 6010), 1L);
    CHECK_EQ("reaches the exact-address socket", recv_soon(exact, buf, sizeof buf), 1L);
    // One look is enough here, since the datagram has already turned up on the other socket.
    CHECK_EQ("not the wildcard", recv_now(wild, buf, sizeof buf), -EAGAIN);
    sys_close((int)exact);
    CHECK_EQ("without it the same datagram", send6(sender, "y", 1, LO6, 6010), 1L);
    CHECK_EQ("reaches the wildcard", recv_soon(wild, buf, sizeof buf), 1L);
    // Connecting gives the wildcard the route's source as its bound address.
    CHECK_EQ("the wildcard connects to the sender", connect6(wild, LO6, 6011), 0);
    // Filled by local_port below; the wildcard address would still read as zeros if connect had
    // not set the source.
    u8 bound[16];
    CHECK_EQ("keeps its port", local_port(wild, bound), 6010);
    CHECK("and is bound to ::1 now", !memcmp(bound, LO6, 16));
    sys_close((int)wild);
    sys_close((int)sender);
}

void reuseport_groups()
{
    long m1 = udp6(), m2 = udp6(), s1 = udp6(), s2 = udp6();
    CHECK_EQ("SO_REUSEPORT on the members", setopt(m1, SOL_SOCKET, SO_REUSEPORT, 1) |
                                                setopt(m2, SOL_SOCKET, SO_REUSEPORT, 1), 0);
    CHECK_EQ("both bind [::1]:6020", bind6(m1, LO6, 6020) | bind6(m2, LO6, 6020), 0);
    CHECK_EQ("two senders", bind6(s1, LO6, 6021) | bind6(s2, LO6, 6022), 0);
    char buf[16];
    // Every datagram of one (source, destination) pair goes to one member.
    int got1 = 0, got2 = 0;
    for (int i = 0; i < 8; i++) {
        send6(s1, "a", 1, LO6, 6020);
        // Only the first read waits. If the group picked m2, this one runs through its whole wait,
        // and by then the datagram is ready for the single look at m2. The choice of member is up
        // to the kernel's hash, so either is accepted as long as it stays the same.
        got1 += recv_soon(m1, buf, sizeof buf) == 1;
        got2 += recv_now(m2, buf, sizeof buf) == 1;
    }
    CHECK("one pair: all eight on the same member", (got1 == 8 && got2 == 0) || (got1 == 0 && got2 == 8));
    // A connected member takes its peer's datagrams; others go to the rest.
    CHECK_EQ("m1 connects to the second sender", connect6(m1, LO6, 6022), 0);
    for (int i = 0; i < 4; i++)
        send6(s2, "b", 1, LO6, 6020);
    int c1 = 0;
    // Draining until a wait runs out, rather than stopping at four, would also reveal a surplus
    // datagram.
    while (recv_soon(m1, buf, sizeof buf) == 1)
        c1++;
    CHECK_EQ("the connected member gets all its peer's", c1, 4);
    for (int i = 0; i < 4; i++)
        send6(s1, "c", 1, LO6, 6020);
    int c2 = 0;
    while (recv_soon(m2, buf, sizeof buf) == 1)
        c2++;
    CHECK_EQ("another sender's go to the unconnected member", c2, 4);
    // m2 was drained with a full wait just before, so a misdirected datagram would be queued on m1
    // by now.
    CHECK_EQ("and none to the connected one", recv_now(m1, buf, sizeof buf), -EAGAIN);
    close_all({m1, m2, s1, s2});
}

void dual_stack()
{
    long v6 = udp6(), v4 = sys(__NR_socket, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    CHECK_EQ("a dual-stack socket on [::]:6030", bind6(v6, ANY6, 6030), 0);
    sockaddr_in to = {AF_INET, 6030, LOOPBACK4, {}};
    CHECK_EQ("an IPv4 datagram to 127.0.0.1:6030", sys(__NR_sendto, (int)v4, "four", 4, 0, &to, (int)sizeof to), 4L);
    char buf[16];
    sockaddr_in6 from = {};
    CHECK_EQ("arrives on the IPv6 socket", recv_soon(v6, buf, sizeof buf, 0, &from), 4L);
    CHECK("from ::ffff:127.0.0.1, scope 0", !memcmp(from.addr, MAPPED_LO, 16) && from.scope_id == 0);
    // A reply to the mapped address goes by IPv4.
    CHECK_EQ("a reply to ::ffff:127.0.0.1", send6(v6, "back", 4, MAPPED_LO, from.port), 4L);
    sockaddr_in from4 = {};
    int flen = sizeof from4;
    // This loop stands in for recv_soon, which takes only an IPv6 sender address. It yields
    // between tries but never sleeps.
    long n = -EAGAIN;
    for (int i = 0; i < 50 && n == -EAGAIN; i++) {
        n = sys(__NR_recvfrom, (int)v4, buf, sizeof buf, MSG_DONTWAIT, &from4, &flen);
        if (n == -EAGAIN)
            sys(__NR_sched_yield);
    }
    CHECK_EQ("reaches the IPv4 socket", n, 4L);
    CHECK("from 127.0.0.1:6030", from4.addr == LOOPBACK4 && from4.port == 6030);

    long only = udp6();
    CHECK_EQ("IPV6_V6ONLY", setopt(only, SOL_IPV6, IPV6_V6ONLY, 1), 0);
    CHECK_EQ("an IPv6-only send to a mapped address", send6(only, "x", 1, MAPPED_LO, 6030), -ENETUNREACH);
    CHECK_EQ("connect to ::ffff:10.0.0.1", connect6(only, MAPPED_10, 9), -ENETUNREACH);
    // Here "to" is the IPv4 structure from above. The refusal concerns a socket restricted to
    // IPv6; it is the restriction set by IPV6_V6ONLY that is being exercised.
    CHECK_EQ("connect by family 2", sys(__NR_connect, (int)only, &to, (int)sizeof to), -EAFNOSUPPORT);

    // Connect to :: on a socket bound to ::ffff:127.0.0.1 talks IPv4.
    long m = udp6();
    CHECK_EQ("bind ::ffff:127.0.0.1:6031", bind6(m, MAPPED_LO, 6031), 0);
    CHECK_EQ("connect to [::]:6030", connect6(m, ANY6, 6030), 0);
    // Zeroed first, so the mapped address can only come from the kernel: connect turned :: into
    // the loopback address of the family the socket was bound in.
    sockaddr_in6 peer = {};
    int plen = sizeof peer;
    CHECK_EQ("getpeername", sys(__NR_getpeername, (int)m, &peer, &plen), 0L);
    CHECK("the peer is ::ffff:127.0.0.1", !memcmp(peer.addr, MAPPED_LO, 16) && peer.port == 6030);
    CHECK_EQ("a send", sys(__NR_sendto, (int)m, "m", 1, 0, nullptr, 0), 1L);
    CHECK_EQ("reaches the dual-stack socket", recv_soon(v6, buf, sizeof buf, 0, &from), 1L);
    CHECK("from ::ffff:127.0.0.1:6031", !memcmp(from.addr, MAPPED_LO, 16) && from.port == 6031);
    close_all({v6, v4, only, m});
}

void connect_rules()
{
    long a = udp6(), srv = udp6();
    CHECK_EQ("server on [::1]:6040", bind6(srv, LO6, 6040), 0);
    CHECK_EQ("connect to [::]:6040 means ::1", connect6(a, ANY6, 6040), 0);
    u8 bound[16];
    local_port(a, bound);
    CHECK("the route's source became the bound address", !memcmp(bound, LO6, 16));
    CHECK_EQ("a send without a name", sys(__NR_sendto, (int)a, "c", 1, 0, nullptr, 0), 1L);
    char buf[16];
    CHECK_EQ("reaches the server", recv_soon(srv, buf, sizeof buf), 1L);
    // 20 bytes end in the middle of the address: it starts at offset 8 and needs 24 bytes, so only
    // 12 of its 16 bytes would be covered.
    CHECK_EQ("a short address", connect6(a, LO6, 6040, 0, 20), -EINVAL);

    long ll = udp6();
    CHECK_EQ("fe80::1 without a scope", connect6(ll, LINKLOCAL, 9, 0), -EINVAL);
    (void)connect6(ll, LINKLOCAL, 9, 1);
    // The connect just above may fail for want of a route, and its result is ignored. What counts
    // is that the scope has tied the socket to the interface; -1 makes an unwritten value show up.
    int ifindex = -1, ilen = 4;
    CHECK_EQ("scope 1 binds the socket to lo", sys(__NR_getsockopt, (int)ll, SOL_SOCKET, 62, &ifindex, &ilen), 0L);
    CHECK_EQ("interface 1", ifindex, 1);
    long un = udp6();
    CHECK_EQ("an unconnected socket without a name", sys(__NR_sendto, (int)un, "x", 1, 0, nullptr, 0),
             -EDESTADDRREQ);
    CHECK_EQ("port 0 in the name", send6(un, "x", 1, LO6, 0), -EINVAL);
    CHECK_EQ("confirm and probe with length 0", send6(un, "", 0, LO6, 6040, MSG_CONFIRM | MSG_PROBE), 0L);
    // A zero-length datagram would make the receive return 0, so -EAGAIN proves that none was sent
    // at all.
    CHECK_EQ("sent nothing", recv_soon(srv, buf, sizeof buf), -EAGAIN);
    close_all({a, srv, ll, un});
}

void corking()
{
    long srv = udp6(), c = udp6();
    CHECK_EQ("server on [::1]:6050", bind6(srv, LO6, 6050), 0);
    // Each call returns the bytes it accepted although nothing leaves yet: 3 + 4 + 2 = 9. The
    // differing port in the last call is deliberate, as the destination is fixed by the send that
    // opened the cork.
    CHECK_EQ("three sends with MSG_MORE", send6(c, "abc", 3, LO6, 6050, MSG_MORE) +
                                              send6(c, "defg", 4, LO6, 6050, MSG_MORE) +
                                              send6(c, "hi", 2, LO6, 6051, MSG_MORE), 9L);
    char buf[64];
    CHECK_EQ("nothing sent yet", recv_now(srv, buf, sizeof buf), -EAGAIN);
    // A send without MSG_MORE adds its byte and releases the pending data, giving 9 + 1 = 10
    // bytes.
    CHECK_EQ("then one without", send6(c, "j", 1, LO6, 6051), 1L);
    CHECK_EQ("one datagram of the summed length", recv_soon(srv, buf, sizeof buf), 10L);
    CHECK("in order, the later destinations ignored", !memcmp(buf, "abcdefghij", 10));
    CHECK_EQ("UDP_CORK", setopt(c, SOL_UDP, UDP_CORK, 1), 0);
    // With the socket option on, a plain send is held too, and clearing the option is what flushes
    // it.
    CHECK_EQ("a corked send", send6(c, "12", 2, LO6, 6050), 2L);
    CHECK_EQ("held", recv_now(srv, buf, sizeof buf), -EAGAIN);
    CHECK_EQ("uncorking sends it", setopt(c, SOL_UDP, UDP_CORK, 0), 0);
    CHECK_EQ("as one datagram", recv_soon(srv, buf, sizeof buf), 2L);
    sys_close((int)srv);
    sys_close((int)c);
}

void error_queue()
{
    long a = udp6();
    CHECK_EQ("IPV6_RECVERR", setopt(a, SOL_IPV6, IPV6_RECVERR, 1), 0);
    char buf[64];
    alignas(4) u8 ctl[128];
    iov32 v = {buf, sizeof buf};
    sockaddr_in6 name = {};
    msghdr32 m = {&name, sizeof name, &v, 1, ctl, sizeof ctl, 0};
    CHECK_EQ("an empty error queue", sys(__NR_recvmsg, (int)a, &m, MSG_ERRQUEUE | MSG_DONTWAIT), -EAGAIN);
    // Sampled before the knock so that the difference below belongs to this one datagram.
    const long noports = snmp6("Udp6NoPorts");
    CHECK_EQ("a datagram to a closed port", send6(a, "knock", 5, LO6, 6099), 5L);
    long n = -EAGAIN;
    for (int i = 0; i < 100 && n == -EAGAIN; i++) {
        // recvmsg overwrites both lengths with what it returned, so they are restored to the full
        // buffer sizes before each try.
        m.controllen = sizeof ctl;
        m.namelen = sizeof name;
        n = sys(__NR_recvmsg, (int)a, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (n == -EAGAIN)
            sys(__NR_sched_yield);
    }
    CHECK("the error queue returns the datagram's payload", n >= 0);
    CHECK("the name is the unreachable peer", !memcmp(name.addr, LO6, 16) && name.port == 6099);
    CHECK("MSG_ERRQUEUE set", (m.flags & MSG_ERRQUEUE) != 0);
    u32 clen, level, type;
    // Control messages are copied out field by field: a 12-byte header of length, level and type,
    // then the data. The data is a 16-byte error record followed by a 28-byte IPv6 address, which
    // makes 44 bytes, or 56 with the header.
    memcpy(&clen, ctl, 4);
    memcpy(&level, ctl + 4, 4);
    memcpy(&type, ctl + 8, 4);
    CHECK("a level-41 type-25 message of 12 + 44 bytes", clen == 56 && level == 41 && type == 25);
    const u8 *ee = ctl + 12;
    u32 eno;
    // The record begins with the error number in four bytes, then origin, type and code in one
    // byte each. Origin 3 means ICMPv6, and type 1 with code 4 is port unreachable.
    memcpy(&eno, ee, 4);
    CHECK("ECONNREFUSED, origin 3, type 1, code 4", eno == 111 && ee[4] == 3 && ee[5] == 1 && ee[6] == 4);
    CHECK("Udp6NoPorts counted it", snmp6("Udp6NoPorts") == noports + 1);

    // Without IPV6_RECVERR: the hard error on a connected socket only.
    long b = udp6();
    CHECK_EQ("connect to a closed port", connect6(b, LO6, 6098), 0);
    CHECK_EQ("a send", sys(__NR_sendto, (int)b, "x", 1, 0, nullptr, 0), 1L);
    // The refusal is reported through the socket's pending error, so it comes back from an
    // ordinary receive. The wait loop stops on it because it is not -EAGAIN.
    CHECK_EQ("the next receive reports the refusal", recv_soon(b, buf, sizeof buf), -ECONNREFUSED);
    sys_close((int)a);
    sys_close((int)b);
}

// Sends the single byte "m" with the caller's control area attached unchanged, malformed or not.
// ctllen is the size of the area, separate from the length each message claims for itself.
long sendmsg_ctl(long fd, const u8 *to, u16 port, const void *ctl, u32 ctllen)
{
    sockaddr_in6 s = in6(to, port);
    iov32 v = {"m", 1};
    msghdr32 m = {&s, sizeof s, &v, 1, const_cast<void *>(ctl), ctllen, 0};
    return sys(__NR_sendmsg, (int)fd, &m, 0);
}

// The header and a 4-byte value make 16 bytes; the extra word backs an area of 20 bytes, so a
// length above 16 never makes the area reach past the structure.
struct cmsg_int {
    u32 len;
    s32 level, type;
    s32 value;
    u32 extra;
};

long send_int_msg(long fd, u16 port, int type, s32 value, u32 len = 16)
{
    cmsg_int c = {len, SOL_IPV6, type, value, 0};
    // A claimed length above 16 still gets an area of just 20 bytes. With 40 the message therefore
    // pretends to be longer than the memory that holds it.
    return sendmsg_ctl(fd, LO6, port, &c, len <= 16 ? 16 : 20);
}

int hopopts_unprivileged()
{
    // The user ID goes last, because giving up root also gives up the right to change groups. The
    // change cannot be undone, so this has to run in a child process.
    if (sys(__NR_setgroups, 0, nullptr) || sys(__NR_setresgid, USER, USER, USER) ||
        sys(__NR_setresuid, USER, USER, USER))
        return 90;
    const long fd = udp6();
    if (fd < 0)
        return 91;
    // Byte 13, the header's length field, stays 0, meaning 8 bytes in all: next header, length,
    // option type 1, option length 4 and four bytes of padding. A well-formed option makes the
    // missing privilege the reason for the refusal.
    alignas(4) u8 c[20] = {};
    const u32 len = 20, level = SOL_IPV6, type = IPV6_HOPOPTS;
    memcpy(c, &len, 4);
    memcpy(c + 4, &level, 4);
    memcpy(c + 8, &type, 4);
    c[12] = 17; // a PadN filling the 8-byte header
    c[14] = 1;
    c[15] = 4;
    // 0 stands for the expected error, 1 for any other outcome, while 90 and 91 mark a failed
    // setup.
    return sendmsg_ctl(fd, LO6, 6060, c, 20) == -EPERM ? 0 : 1;
}

void control_messages()
{
    long srv = udp6(), c = udp6();
    CHECK_EQ("server on [::1]:6060", bind6(srv, LO6, 6060), 0);
    CHECK_EQ("IPV6_RECVHOPLIMIT and IPV6_RECVTCLASS and IPV6_RECVPKTINFO",
             setopt(srv, SOL_IPV6, IPV6_RECVHOPLIMIT, 1) | setopt(srv, SOL_IPV6, IPV6_RECVTCLASS, 1) |
                 setopt(srv, SOL_IPV6, IPV6_RECVPKTINFO, 1),
             0);
    struct {
        u32 len;
        s32 level, type;
        s32 v;
    } bad20 = {20, SOL_IPV6, IPV6_HOPLIMIT, 5};
    // The structure above has 16 bytes but claims 20, so it is copied into a larger zeroed area
    // that really contains the claimed length.
    alignas(4) u8 area[24] = {};
    memcpy(area, &bad20, sizeof bad20);
    CHECK_EQ("a hop-limit message of length 20", sendmsg_ctl(c, LO6, 6060, area, 20), -EINVAL);
    CHECK_EQ("hop limit 256", send_int_msg(c, 6060, IPV6_HOPLIMIT, 256), -EINVAL);
    CHECK_EQ("traffic class 256", send_int_msg(c, 6060, IPV6_TCLASS, 256), -EINVAL);
    CHECK_EQ("any routing header (57)", send_int_msg(c, 6060, IPV6_RTHDR, 0), -EINVAL);
    CHECK_EQ("any routing header (5)", send_int_msg(c, 6060, IPV6_2292RTHDR, 0), -EINVAL);
    CHECK_EQ("a message longer than the area", send_int_msg(c, 6060, IPV6_HOPLIMIT, 1, 40), -EINVAL);
    char buf[16];
    CHECK_EQ("none of them sent anything", recv_now(srv, buf, sizeof buf), -EAGAIN);
    // Only the low 16 bits count: 65536 + 64 is 0x10040, which leaves 0x40, or 64. 256 fits in 16
    // bits and stays out of range, which is why it was refused above.
    CHECK_EQ("hop limit 65536 + 64 is taken as 64", send_int_msg(c, 6060, IPV6_HOPLIMIT, 65536 + 64), 1L);

    alignas(4) u8 ctl[128];
    iov32 v = {buf, sizeof buf};
    msghdr32 m = {nullptr, 0, &v, 1, ctl, sizeof ctl, 0};
    long n = -EAGAIN;
    for (int i = 0; i < 50 && n == -EAGAIN; i++) {
        n = sys(__NR_recvmsg, (int)srv, &m, MSG_DONTWAIT);
        if (n == -EAGAIN)
            sys(__NR_sched_yield);
    }
    CHECK_EQ("the datagram arrives", n, 1L);
    // In order: packet information (50), hop limit (52), class (67).
    u32 off = 0, types[4] = {}, count = 0;
    s32 hops = -1;
    // The condition makes sure a whole 12-byte header is left before it is read, and the count
    // limit bounds the loop even for a length of 0.
    while (off + 12 <= m.controllen && count < 4) {
        u32 clen, type;
        memcpy(&clen, ctl + off, 4);
        memcpy(&type, ctl + off + 8, 4);
        types[count++] = type;
        if (type == (u32)IPV6_HOPLIMIT)
            memcpy(&hops, ctl + off + 12, 4);
        // The next message starts at a 4-byte boundary. Packet information takes 12 + 20 = 32
        // bytes and the other two 16 each, so the offsets are 0, 32 and 48.
        off += (clen + 3) & ~3u;
    }
    CHECK("packet information, hop limit and class in that order",
          count == 3 && types[0] == (u32)IPV6_PKTINFO && types[1] == (u32)IPV6_HOPLIMIT && types[2] == (u32)IPV6_TCLASS);
    CHECK_EQ("the hop limit sent", hops, 64);

    // Too small a control area: cut, with MSG_CTRUNC.
    CHECK_EQ("another datagram", send6(c, "z", 1, LO6, 6060), 1L);
    // The earlier receive changed this length, so it is set anew. 20 bytes cannot hold even the
    // first message of 32.
    m.controllen = 20;
    m.flags = 0;
    n = -EAGAIN;
    for (int i = 0; i < 50 && n == -EAGAIN; i++) {
        n = sys(__NR_recvmsg, (int)srv, &m, MSG_DONTWAIT);
        if (n == -EAGAIN)
            sys(__NR_sched_yield);
    }
    CHECK_EQ("read", n, 1L);
    CHECK("with MSG_CTRUNC", (m.flags & MSG_CTRUNC) != 0);

    // Two hop-by-hop messages: the second refused.
    alignas(4) u8 two[40] = {};
    for (int k = 0; k < 2; k++) {
        // The messages sit back to back at offsets 0 and 20. Each is valid on its own, so the
        // refusal is due to the repetition.
        u8 *p = two + 20 * k;
        const u32 len = 20, level = SOL_IPV6, type = IPV6_HOPOPTS;
        memcpy(p, &len, 4);
        memcpy(p + 4, &level, 4);
        memcpy(p + 8, &type, 4);
        p[12] = 17;
        p[14] = 1;
        p[15] = 4;
    }
    CHECK_EQ("two hop-by-hop messages", sendmsg_ctl(c, LO6, 6060, two, 40), -EINVAL);
    CHECK_EQ("one, without CAP_NET_RAW", run_in_child(hopopts_unprivileged), 0L);

    // Packet information: a link-local source without an interface.
    struct {
        // The address and interface index add 20 bytes to the 12-byte header, hence the length 32.
        u32 len;
        s32 level, type;
        u8 addr[16];
        s32 ifindex;
    } pi = {32, SOL_IPV6, IPV6_PKTINFO, {}, 0};
    // A link-local address is ambiguous without an interface, and index 0 names none.
    memcpy(pi.addr, LINKLOCAL, 16);
    CHECK_EQ("packet information with fe80::1 and no interface", sendmsg_ctl(c, LO6, 6060, &pi, 32), -EINVAL);
    memcpy(pi.addr, LO6, 16);
    pi.ifindex = 9999;
    CHECK_EQ("an interface that does not exist", sendmsg_ctl(c, LO6, 6060, &pi, 32), -ENODEV);
    // Back to 0, which leaves the interface open, so that only the source address is tested.
    pi.ifindex = 0;
    CHECK_EQ("the source ::1 is this host's", sendmsg_ctl(c, LO6, 6060, &pi, 32), 1L);
    CHECK_EQ("and arrives", recv_soon(srv, buf, sizeof buf), 1L);
    sys_close((int)srv);
    sys_close((int)c);
}

void udplite()
{
    long srv = udp6(IPPROTO_UDPLITE), c = udp6(IPPROTO_UDPLITE);
    CHECK("two UDP-Lite sockets", srv >= 0 && c >= 0);
    CHECK_EQ("server on [::1]:6070", bind6(srv, LO6, 6070), 0);
    // Coverage counts from the start of the UDP-Lite header, so 20 means the 8 header bytes and
    // the first 12 of the payload.
    CHECK_EQ("send coverage 20", setopt(c, SOL_UDP, UDPLITE_SEND_CSCOV, 20), 0);
    static u8 payload[100];
    CHECK_EQ("100 bytes, 20 covered", send6(c, payload, 100, LO6, 6070), 100L);
    char buf[128];
    CHECK_EQ("arrive whole", recv_soon(srv, buf, sizeof buf), 100L);
    CHECK_EQ("a minimum coverage of 40 on the server", setopt(srv, SOL_UDP, UDPLITE_RECV_CSCOV, 40), 0);
    CHECK_EQ("another with 20 covered", send6(c, payload, 100, LO6, 6070), 100L);
    // The send still succeeds, as the receiving side does the dropping: 20 covered bytes are fewer
    // than the required 40. The check waits its full time before it concludes this.
    CHECK_EQ("is dropped", recv_soon(srv, buf, sizeof buf), -EAGAIN);
    CHECK_EQ("coverage 0 covers all", setopt(c, SOL_UDP, UDPLITE_SEND_CSCOV, 0), 0);
    CHECK_EQ("a whole-covered one", send6(c, payload, 100, LO6, 6070), 100L);
    CHECK_EQ("passes the minimum", recv_soon(srv, buf, sizeof buf), 100L);
    CHECK("/proc/net/udplite6 has the row of [::1]:6070",
          proc_has("/proc/net/udplite6", "00000000000000000000000000000001:17B6"));
    // The two datagrams read above are the ones expected here; the dropped one was never handed to
    // a reader.
    CHECK("UdpLite6InDatagrams counts", snmp6("UdpLite6InDatagrams") >= 2);
    sys_close((int)srv);
    sys_close((int)c);
}

} // namespace

int main(int, char **, char **)
{
    // The socket carries no traffic; it is only a handle for the interface requests and stays open
    // until the end.
    const long ctl = sys(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_ICMP);
    CHECK("a socket for the interface ioctls", ctl >= 0);
    CHECK_EQ("lo comes up with 127.0.0.1", lo_configure(ctl), 0L);
    send_and_receive();
    exact_before_wildcard();
    reuseport_groups();
    dual_stack();
    connect_rules();
    corking();
    error_queue();
    control_messages();
    udplite();
    sys_close((int)ctl);
    // A failed check does not show in the groups' own results, which are void; the shared failure
    // count decides the exit status.
    return check_failures ? 1 : 0;
}
