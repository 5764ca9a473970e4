// IPv6 sockets from user space on "lo": ICMPv6 echo sockets bound to ::1
// with a reply carrying the socket's identifier, the send checks, a
// request over the socket's IPV6_MTU that leaves in fragments and is
// answered whole, the bind rules, the level-41 options read back after
// setting, creation outside the ping group range and /proc/net/icmp6.
#include "lib/user.h"

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 2, SOCK_RAW = 3, IPPROTO_ICMP = 1, IPPROTO_ICMPV6 = 58;
constexpr int SOL_IPV6 = 41;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr int USER = 1000;

struct sockaddr_in {
    u16 family;
    u16 port;
    u32 addr;
    u8 zero[8];
};
// The fields add up to 28 bytes without padding, the length the checks below pass or compare as a
// plain number. scope_id starts at byte 24, so a length of 24 leaves it out.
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

sockaddr_in6 in6(const u8 *a, u16 port = 0, u32 scope = 0)
{
    sockaddr_in6 s = {};
    s.family = AF_INET6;
    s.port = port;
    memcpy(s.addr, a, 16);
    s.scope_id = scope;
    return s;
}

// poll returns the number of ready descriptors, so a timeout (0) and an error (negative) both come
// back as false.
bool readable(int fd, int ms)
{
    pollfd p = {fd, 0x1, 0};
    return sys(__NR_poll, &p, 1, ms) == 1;
}

long lo_up(int fd)
{
    struct {
        char name[16];
        s16 flags;
        u8 pad[22];
    } r = {};
    memcpy(r.name, "lo", 3);
    // The first call fills in the flags and the second writes them back with the lowest bit set,
    // so the flags lo already had are kept. If the read fails, nothing is written.
    long err = sys(__NR_ioctl, fd, 0x8913, &r);
    if (err)
        return err;
    r.flags |= 1;
    return sys(__NR_ioctl, fd, 0x8914, &r);
}


long send_echo(int fd, u8 type, u8 code, u16 id, u16 seq, unsigned len, const sockaddr_in6 *to)
{
    // Larger than the 65536 bytes of the too-long check, so that request still points at real
    // memory and is refused for its length.
    static u8 buf[70000];
    // The checksum bytes stay 0, and identifier and sequence go in high byte first. All 8 bytes
    // are copied even when len is 7; the send then covers just part of the header.
    const u8 hdr[8] = {type, code, 0, 0, (u8)(id >> 8), (u8)id, (u8)(seq >> 8), (u8)seq};
    memcpy(buf, hdr, 8);
    // Each payload byte follows from its position, so read_reply() can work it out again: byte 8
    // is 56, byte 37 is 259 cut to 3. The pattern repeats after 256 bytes, so fragments put
    // together in the wrong order show up.
    for (unsigned i = 8; i < len && i < sizeof buf; i++)
        buf[i] = (u8)(i * 7);
    return sys(__NR_sendto, fd, buf, len, 0, to, to ? sizeof *to : 0);
}

// Set by main() before echo() runs, which hands it to lo_mtu(); it stays open until the end of
// main().
int ctl_fd = -1;

long lo_mtu(int fd, int mtu)
{
    struct {
        char name[16];
        int mtu;
        u8 pad[20];
    } r = {};
    memcpy(r.name, "lo", 3);
    r.mtu = mtu;
    return sys(__NR_ioctl, fd, 0x8922, &r);
}

// The identifier of an echo socket is what getsockname gives as its port, and 0 stands for a
// failed call. The field is returned without a byte swap and compared with reply bytes joined high
// byte first, so the two agree where a u16 is stored that way round.
u16 local_id(int fd)
{
    sockaddr_in6 me = {};
    int len = sizeof me;
    return sys(__NR_getsockname, fd, &me, &len) ? 0 : me.port;
}

// A reply of the request's length with type 129, the socket's identifier,
// the user's sequence and the request's payload.
int read_reply(int fd, unsigned len, u16 seq)
{
    static u8 reply[8192];
    // The result is 0 or the number of the first check that failed, from 1 for no reply in three
    // seconds to 6 for a wrong sender.
    if (!readable(fd, 3000))
        return 1;
    sockaddr_in6 from = {};
    int fromlen = sizeof from;
    // The buffer is larger than the longest reply expected, 3000 bytes, so the returned count is
    // the datagram's real length and a reply cut short gives 2.
    if (sys(__NR_recvfrom, fd, reply, sizeof reply, MSG_DONTWAIT, &from, &fromlen) != (long)len)
        return 2;
    if (reply[0] != 129 || reply[1] != 0)
        return 3;
    const u16 id = local_id(fd);
    // An identifier of 0 fails here as well, since local_id() uses it for an error.
    if (!id || ((reply[4] << 8) | reply[5]) != id || ((reply[6] << 8) | reply[7]) != seq)
        return 4;
    for (unsigned i = 8; i < len; i++)
        if (reply[i] != (u8)(i * 7))
            return 5;
    if (fromlen != (int)sizeof from || from.family != AF_INET6 || memcmp(from.addr, LOOPBACK6, 16))
        return 6;
    return 0;
}

// Each reply is read before the next request goes out, because read_reply() takes the first
// datagram in the queue. The sequences 7, 8 and 9 tell a late reply from the one awaited.
void echo()
{
    const long fd = sys(__NR_socket, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
    CHECK("root in the range opens an ICMPv6 echo socket", fd >= 0);
    sockaddr_in6 lo = in6(LOOPBACK6);
    CHECK_EQ("bound to ::1", sys(__NR_bind, fd, &lo, sizeof lo), 0);
    CHECK("the bind chose an identifier", local_id((int)fd) != 0);
    sockaddr_in6 name = {};
    int namelen = sizeof name;
    CHECK("getsockname names ::1",
          !sys(__NR_getsockname, fd, &name, &namelen) && namelen == 28 && !memcmp(name.addr, LOOPBACK6, 16));

    // The identifier 0x4321 is the caller's own choice. read_reply() expects the one from
    // getsockname instead, so the check shows that the socket's identifier replaces it on the way
    // out.
    CHECK_EQ("an echo request of 64 bytes is sent", send_echo((int)fd, 128, 0, 0x4321, 7, 64, &lo), 64);
    CHECK_EQ("and its reply carries the socket's identifier", read_reply((int)fd, 64, 7), 0);

    // Fragmented on the way out at the socket's 1280-byte limit, reassembled
    // by the receiver, answered in one piece over lo.
    const int mtu = 1280;
    CHECK_EQ("IPV6_MTU 1280", sys(__NR_setsockopt, fd, SOL_IPV6, 24, &mtu, sizeof mtu), 0);
    static char snmp_before[16384], snmp_after[16384];
    // The counters cover the whole system and keep growing, so they are read before the request
    // and again after the reply, and the difference is compared. Once the reply is in, the request
    // must have been reassembled.
    user_read_file("/proc/net/snmp6", snmp_before, sizeof snmp_before);
    CHECK_EQ("a 3000-byte request is sent", send_echo((int)fd, 128, 0, 0, 8, 3000, &lo), 3000);
    CHECK_EQ("and answered whole", read_reply((int)fd, 3000, 8), 0);
    user_read_file("/proc/net/snmp6", snmp_after, sizeof snmp_after);
    // Returns the number after the first match of the name, or -1 if it is missing. The names are
    // passed with a blank at the end, so a longer name that starts the same way does not match.
    auto counter = [](const char *text, const char *name) -> long {
        const char *p = strstr(text, name);
        if (!p)
            return -1;
        p += strlen(name);
        while (*p == ' ' || *p == '\t')
            p++;
        long v = 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + (*p++ - '0');
        return v;
    };
    // A 1280-byte packet has room for 1232 payload bytes after the 40-byte IPv6 header and the
    // 8-byte fragment header, so 3000 bytes go out as 1232 + 1232 + 536. The reply is not held to
    // this socket's limit and adds no fragments.
    CHECK_EQ("three fragments were made",
             counter(snmp_after, "Ip6FragCreates ") - counter(snmp_before, "Ip6FragCreates "), 3);
    CHECK_EQ("and one datagram reassembled",
             counter(snmp_after, "Ip6ReasmOKs ") - counter(snmp_before, "Ip6ReasmOKs "), 1);

    // With lo's MTU at 1280 the reply is cut too, by the output path.
    const int off = 0;
    // Setting 0 removes the socket's own limit, so the cuts counted next come from the link alone.
    CHECK_EQ("IPV6_MTU back to the route's", sys(__NR_setsockopt, fd, SOL_IPV6, 24, &off, sizeof off), 0);
    CHECK_EQ("lo's MTU 1280", lo_mtu(ctl_fd, 1280), 0);
    user_read_file("/proc/net/snmp6", snmp_before, sizeof snmp_before);
    CHECK_EQ("a 3000-byte request over a 1280-byte link", send_echo((int)fd, 128, 0, 0, 9, 3000, &lo), 3000);
    CHECK_EQ("is answered whole", read_reply((int)fd, 3000, 9), 0);
    user_read_file("/proc/net/snmp6", snmp_after, sizeof snmp_after);
    // The link's limit holds in both directions: three fragments for the request and three for the
    // reply, with one reassembly for each.
    CHECK_EQ("request and reply in three fragments each",
             counter(snmp_after, "Ip6FragCreates ") - counter(snmp_before, "Ip6FragCreates "), 6);
    CHECK_EQ("both reassembled", counter(snmp_after, "Ip6ReasmOKs ") - counter(snmp_before, "Ip6ReasmOKs "), 2);
    // The MTU belongs to the interface and outlives this socket, so it is put back before the
    // other checks use lo.
    CHECK_EQ("lo's MTU back", lo_mtu(ctl_fd, 65536), 0);

    // The send checks.
    CHECK_EQ("type 129 is refused", send_echo((int)fd, 129, 0, 0, 1, 8, &lo), -EINVAL);
    CHECK_EQ("code 1 is refused", send_echo((int)fd, 128, 1, 0, 1, 8, &lo), -EINVAL);
    CHECK_EQ("7 bytes are refused", send_echo((int)fd, 128, 0, 0, 1, 7, &lo), -EINVAL);
    // One byte more than a 16-bit payload length can express.
    CHECK_EQ("65536 bytes are too long", send_echo((int)fd, 128, 0, 0, 1, 65536, &lo), -EMSGSIZE);
    const u8 ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    sockaddr_in6 to_ll = in6(ll);
    // A link-local address means something only together with an interface, and scope_id is 0
    // here.
    CHECK_EQ("fe80::1 without an interface is refused", send_echo((int)fd, 128, 0, 0, 1, 8, &to_ll), -EINVAL);
    const u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
    sockaddr_in6 to_mapped = in6(mapped);
    CHECK_EQ("::ffff:192.0.2.1 is refused", send_echo((int)fd, 128, 0, 0, 1, 8, &to_mapped), -EINVAL);
    sockaddr_in wrong = {AF_INET, 0, 0x7f000001, {}};
    u8 hdr[8] = {128, 0, 0, 0, 0, 0, 0, 0};
    CHECK_EQ("an IPv4 name is of the wrong family", sys(__NR_sendto, fd, hdr, 8, 0, &wrong, 28), -EAFNOSUPPORT);
    // The socket is bound but was not connected, so a send without an address has nowhere to go.
    CHECK_EQ("without a peer there is no destination", sys(__NR_send, fd, hdr, 8, 0), -EDESTADDRREQ);

    static char text[4096];
    CHECK("/proc/net/icmp6 reads", user_read_file("/proc/net/icmp6", text, sizeof text) > 0);
    CHECK("with the raw6 heading",
          !strncmp(text,
                   "  sl  local_address                         remote_address                        st tx_queue "
                   "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n",
                   163));
    // The address is printed as 32 hex digits without separators, followed by a colon and the
    // port. The socket has to stay open until this check, or its row would be gone.
    CHECK("and a row bound to ::1", strstr(text, "00000000000000000000000000000001:") != nullptr);
    sys_close((int)fd);
}

// All cases share one socket, so each refused bind must leave it unbound. Otherwise the any
// address further down would fail with -EINVAL, as the second bind does.
void bind_rules()
{
    const long fd = sys(__NR_socket, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
    const u8 ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const u8 foreign[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    const u8 group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Each row breaks one rule and keeps the rest valid. The multicast group comes with interface
    // 1, for example, so its refusal cannot be due to a missing scope, and the 20-byte length ends
    // inside the address.
    const struct {
        const char *what;
        sockaddr_in6 addr;
        int len;
        long want;
    } cases[] = {
        {"a short address", in6(LOOPBACK6), 20, -EINVAL},
        {"family 2", {AF_INET, 0, 0, {}, 0}, 28, -EAFNOSUPPORT},
        {"fe80::1 without a scope", in6(ll), 28, -EINVAL},
        {"fe80::1 on a missing interface", in6(ll, 0, 77), 28, -ENODEV},
        {"an address of no interface", in6(foreign), 28, -EADDRNOTAVAIL},
        {"a multicast group", in6(group, 0, 1), 28, -EINVAL},
    };
    for (const auto &c : cases)
        CHECK_EQ(c.what, sys(__NR_bind, fd, &c.addr, c.len), c.want);
    sockaddr_in6 any = in6(LOOPBACK6);
    memset(any.addr, 0, 16);
    // 24 bytes reach exactly to the end of the address and are accepted without a scope.
    CHECK_EQ("the any address binds", sys(__NR_bind, fd, &any, 24), 0);
    CHECK_EQ("a second bind is refused", sys(__NR_bind, fd, &any, 24), -EINVAL);
    sys_close((int)fd);
}

// Returns the value or the negative error in one number, which works because the option values
// read here are not negative. The start value -99 shows up if a call succeeds without writing, and
// *len receives the length the kernel reports.
long getint(int fd, int name, int *len)
{
    int v = -99;
    *len = sizeof v;
    const long err = sys(__NR_getsockopt, fd, SOL_IPV6, name, &v, len);
    return err ? err : v;
}

void options()
{
    const long fd = sys(__NR_socket, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
    int len;
    // The defaults are read first, since the table below changes several of them on the same
    // socket.
    CHECK_EQ("an echo socket is IPv6-only", getint((int)fd, 26, &len), 1);
    CHECK_EQ("the option is 4 bytes", len, 4);
    CHECK_EQ("unicast hops default to the route's 64", getint((int)fd, 16, &len), 64);
    CHECK_EQ("multicast hops default to 1", getint((int)fd, 18, &len), 1);
    CHECK_EQ("multicast loop is on", getint((int)fd, 19, &len), 1);
    CHECK_EQ("path-MTU discovery wants", getint((int)fd, 23, &len), 1);
    const struct {
        const char *what;
        int name;
        int value;
        long want;
        // What the option reads after the call, refused or not. A refused value must leave the
        // earlier one in place, so the order of the rows matters: hops stay 10 after 256 is
        // refused. On and off options store 1 for another nonzero value, as 7 does for the hop
        // limit messages.
        long reads;
    } cases[] = {
        {"unicast hops 10", 16, 10, 0, 10},
        {"unicast hops 256", 16, 256, -EINVAL, 10},
        {"unicast hops -2", 16, -2, -EINVAL, 10},
        {"multicast hops 5", 18, 5, 0, 5},
        {"multicast hops -1 is the default", 18, -1, 0, 1},
        {"multicast loop 2", 19, 2, -EINVAL, 1},
        {"multicast loop 0", 19, 0, 0, 0},
        {"traffic class 0x28", 67, 0x28, 0, 0x28},
        {"traffic class 256", 67, 256, -EINVAL, 0x28},
        {"traffic class -1 is 0", 67, -1, 0, 0},
        {"path-MTU mode 6", 23, 6, -EINVAL, 1},
        {"path-MTU mode 5", 23, 5, 0, 5},
        {"don't fragment", 62, 1, 0, 1},
        {"receive errors", 25, 1, 0, 1},
        {"packet information", 49, 1, 0, 1},
        {"hop limit messages", 51, 7, 0, 1},
        {"flow information send", 33, 1, 0, 1},
        {"multicast all off", 29, 0, 0, 0},
        {"RFC 4884 errors 2", 31, 2, -EINVAL, 0},
        {"the IPv6-only flag fixed once bound", 26, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // The flag is fixed by the bind, so the socket is bound here first. The results expected
        // for this row are the ones written in this branch.
        if (c.name == 26) {
            sockaddr_in6 lo = in6(LOOPBACK6);
            sys(__NR_bind, fd, &lo, sizeof lo);
            CHECK_EQ(c.what, sys(__NR_setsockopt, fd, SOL_IPV6, c.name, &c.value, sizeof c.value), -EINVAL);
            CHECK_EQ("and stays set", getint((int)fd, 26, &len), 1);
            continue;
        }
        CHECK_EQ(c.what, sys(__NR_setsockopt, fd, SOL_IPV6, c.name, &c.value, sizeof c.value), c.want);
        CHECK_EQ("reads back", getint((int)fd, c.name, &len), c.reads);
    }
    // The value itself would be a valid hop count, so the 2-byte size is what gets refused.
    const short two = 1;
    CHECK_EQ("an integer option needs 4 bytes", sys(__NR_setsockopt, fd, SOL_IPV6, 16, &two, sizeof two), -EINVAL);
    int v = 0, neg = -1;
    CHECK_EQ("a negative length is refused", sys(__NR_getsockopt, fd, SOL_IPV6, 16, &v, &neg), -EINVAL);
    int one = 1;
    CHECK_EQ("a 1-byte read returns one byte", sys(__NR_getsockopt, fd, SOL_IPV6, 16, &v, &one), 0);
    CHECK_EQ("its length", one, 1);
    CHECK_EQ("an unknown name", sys(__NR_setsockopt, fd, SOL_IPV6, 250, &v, sizeof v), -ENOPROTOOPT);
    // The bind gave the socket no peer, so there is no route whose MTU could be reported.
    CHECK_EQ("MTU before a connect", getint((int)fd, 24, &len), -ENOTCONN);
    sys_close((int)fd);
}

// A socket-address storage of the group options: the family first, the
// address 8 bytes in.
void storage(u8 *ss, const u8 *addr)
{
    memset(ss, 0, 128);
    // The 16-bit family is written byte by byte, high byte first. The address lands at 8 because
    // family, port and flow information take 2 + 2 + 4 bytes before it.
    ss[0] = 0;
    ss[1] = AF_INET6;
    memcpy(ss + 8, addr, 16);
}

// The buffer is cleared and one byte is held back, so the text ends in a NUL. An unreadable or
// empty file counts as not holding the text.
bool proc_has(const char *path, const char *text)
{
    static char buf[4096];
    memset(buf, 0, sizeof buf);
    return user_read_file(path, buf, sizeof buf - 1) > 0 && strstr(buf, text) != nullptr;
}

// Memberships through the level-41 options: the group shows on lo, a
// blocked source in the filter and in /proc, and both go with the drop.
void memberships()
{
    constexpr int ADD = 20, DROP = 21, BLOCK = 43, MSFILTER = 48;
    const long fd = sys(__NR_socket, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
    CHECK("an echo socket", fd >= 0);
    const u8 group[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42, 0x42};
    const u8 source[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct {
        u8 addr[16];
        int ifindex;
    } mreq;
    memcpy(mreq.addr, group, 16);
    mreq.ifindex = 1;
    CHECK_EQ("join ff05::4242 on lo", sys(__NR_setsockopt, fd, SOL_IPV6, ADD, &mreq, sizeof mreq), 0);
    CHECK_EQ("joined already", sys(__NR_setsockopt, fd, SOL_IPV6, ADD, &mreq, sizeof mreq), -EADDRINUSE);
    const char *hex = "ff050000000000000000000000004242";
    CHECK("/proc/net/igmp6 lists it", proc_has("/proc/net/igmp6", hex));
    // The request is borrowed for a unicast address and then set back to the group, which the drop
    // at the end needs.
    memcpy(mreq.addr, source, 16);
    CHECK_EQ("a unicast group", sys(__NR_setsockopt, fd, SOL_IPV6, ADD, &mreq, sizeof mreq), -EINVAL);
    memcpy(mreq.addr, group, 16);

    // Laid out as a 4-byte interface number, then the group and the source in 128 bytes each: 4 +
    // 128 + 128 = 260. Byte 3 is the low byte of the number, stored high byte first.
    alignas(4) u8 gsr[260];
    memset(gsr, 0, sizeof gsr);
    gsr[3] = 1;
    storage(gsr + 4, group);
    storage(gsr + 132, source);
    CHECK_EQ("block 2001:db8::1", sys(__NR_setsockopt, fd, SOL_IPV6, BLOCK, gsr, sizeof gsr), 0);
    CHECK("/proc/net/mcfilter6 lists the source", proc_has("/proc/net/mcfilter6", "20010db8000000000000000000000001"));
    // The filter starts with 140 bytes: interface (4), group (128), mode (4) and source count (4).
    // The sources follow at 128 bytes each, so the low bytes of mode and count are 135 and 139.
    alignas(4) u8 gf[140 + 2 * 128];
    memset(gf, 0, sizeof gf);
    gf[3] = 1;
    storage(gf + 4, group);
    gf[139] = 2; // room for two sources
    int len = sizeof gf;
    CHECK_EQ("the filter reads back", sys(__NR_getsockopt, fd, SOL_IPV6, MSFILTER, gf, &len), 0);
    CHECK_EQ("exclude mode", gf[135], 0);
    CHECK_EQ("one source", gf[139], 1);
    // The length goes in as 396, with room for two sources, and comes back as 268 for the one that
    // is there.
    CHECK_EQ("its length", len, 140 + 128);
    CHECK("the source itself", !memcmp(gf + 140 + 8, source, 16));
    CHECK_EQ("drop", sys(__NR_setsockopt, fd, SOL_IPV6, DROP, &mreq, sizeof mreq), 0);
    CHECK_EQ("dropped already", sys(__NR_setsockopt, fd, SOL_IPV6, DROP, &mreq, sizeof mreq), -EADDRNOTAVAIL);
    CHECK("the group left lo", !proc_has("/proc/net/igmp6", hex));
    CHECK("and its source the filter", !proc_has("/proc/net/mcfilter6", "20010db8000000000000000000000001"));
    sys_close((int)fd);
}

// Meant for a child process, since the ids cannot be taken back. Groups and group ids go first,
// because after the change of uid the right to change them is gone. 90 means the setup failed, 1
// and 2 name the socket that was not refused as expected.
int refused_outside_range()
{
    if (sys(__NR_setgroups, 0, nullptr) || sys(__NR_setresgid, USER, USER, USER) ||
        sys(__NR_setresuid, USER, USER, USER))
        return 90;
    if (sys(__NR_socket, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6) != -EACCES)
        return 1;
    // Raw rows need CAP_NET_RAW whether or not any exists.
    const long raw = sys(__NR_socket, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    return raw == -EPERM || raw == -ESOCKTNOSUPPORT ? 0 : 2;
}

} // namespace

int main(int, char **, char **)
{
    const long ctl = sys(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_ICMP);
    CHECK("a socket for the interface ioctls", ctl >= 0);
    CHECK_EQ("lo comes up", lo_up((int)ctl), 0);
    ctl_fd = (int)ctl;
    const char *groups = "/proc/sys/net/ipv4/ping_group_range";
    // This has to run while the default range is still in force, before root widens it for the
    // other checks.
    CHECK_EQ("uid 1000 outside the default range", run_in_child(refused_outside_range), 0L);
    CHECK("root's range 0..2147483647", user_write_file(groups, "0 2147483647") > 0);
    CHECK_EQ("a stream socket of IPv6 does not exist", sys(__NR_socket, AF_INET6, 1, 0), -ESOCKTNOSUPPORT);
    const long udp = sys(__NR_socket, AF_INET6, SOCK_DGRAM, 17);
    CHECK("a datagram one for UDP does", udp >= 0);
    sys_close((int)udp);
    echo();
    bind_rules();
    options();
    memberships();
    // A lower bound above the upper one lets no group in.
    CHECK("the ping group range back to empty", user_write_file(groups, "1 0") > 0);
    sys_close((int)ctl);
    return check_failures ? 1 : 0;
}
