// IPv6 core from user space on "lo": sticky extension headers set on a
// UDP socket travel with every datagram it sends (the receiver reads them
// back as control messages) until removed; the interface-address ioctls
// with the 24-byte in6_ifreq add and delete an address as /proc/net/if_inet6
// shows; the route ioctls with the 72-byte record add and delete a route;
// the refusals of each, for root and for an unprivileged user; and the
// interface's statistics file following a rename.
#include "lib/user.h"
#include "lib/msghdr.h"

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 2, IPPROTO_UDP = 17;
constexpr int SOL_IPV6 = 41;
constexpr int IPV6_RECVHOPOPTS = 53, IPV6_HOPOPTS = 54, IPV6_RTHDRDSTOPTS = 55, IPV6_RTHDR = 57,
              IPV6_RECVDSTOPTS = 58, IPV6_DSTOPTS = 59;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr int USER = 1000;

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
// 16 + 4 + 4 bytes with no padding; the ioctls read the record by this layout.
static_assert(sizeof(in6_ifreq) == 24);

struct in6_rtmsg {
    u8 dst[16], src[16], gateway[16];
    u32 type;
    u16 dst_len, src_len;
    u32 metric, info, flags;
    int ifindex;
};
// Three 16-byte addresses, then 4 + 2 + 2 + 12 + 4 bytes, make 72.
static_assert(sizeof(in6_rtmsg) == 72);

const u8 LO6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 ADDR[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// 2001:db8:77::, with the unlisted bytes zero. HOST77 lies inside its /64, so a route to this
// prefix decides whether that host can be reached.
const u8 NET77[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x77};
const u8 HOST77[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

// The port is stored as given, without swapping, so the value is in network order on a big-endian
// machine.
sockaddr_in6 in6(const u8 *a, u16 port = 0)
{
    sockaddr_in6 s = {};
    s.family = AF_INET6;
    s.port = port;
    memcpy(s.addr, a, 16);
    return s;
}

long udp6() { return sys(__NR_socket, AF_INET6, SOCK_DGRAM, IPPROTO_UDP); }

// Refreshed by lo_set_up, which main runs before the tests that put this index into their records.
int lo_index = 1;

// Looks up the index, reads the current flags, then writes them back with bit 0 changed. The first
// failing ioctl ends the sequence and its error is returned.
long lo_set_up(int fd, bool up)
{
    struct {
        char name[16];
        union {
            s16 flags;
            int index;
        };
        u8 pad[20];
    } r = {};
    memcpy(r.name, "lo", 3);
    long err = sys(__NR_ioctl, fd, 0x8933, &r);
    if (err)
        return err;
    // Index and flags share the union, so the index must be saved before the next ioctl overwrites
    // it.
    lo_index = r.index;
    if ((err = sys(__NR_ioctl, fd, 0x8913, &r)))
        return err;
    // Changes the up bit alone; writing a bare 1 or 0 would clear the interface's other flags.
    r.flags = (s16)(up ? r.flags | 1 : r.flags & ~1);
    return sys(__NR_ioctl, fd, 0x8914, &r);
}

long lo_up(int fd) { return lo_set_up(fd, true); }

bool proc_has(const char *path, const char *text)
{
    static char buf[8192];
    // Clearing the buffer and reading at most one byte less than its size keeps the text
    // terminated for strstr. A file that is empty or cannot be read counts as not containing the
    // text.
    memset(buf, 0, sizeof buf);
    return user_read_file(path, buf, sizeof buf - 1) > 0 && strstr(buf, text) != nullptr;
}

// An 8-byte options header with one option of type 0x1e (skipped when not
// known) carrying mark in its last byte.
void opts8(u8 *h, u8 mark)
{
    // Byte 1 stays 0, which means 8 bytes in all, as the length counts 8-byte units beyond the
    // first. The option fills the rest: type, length 4 and four data bytes, 2 + 2 + 4 = 8.
    memset(h, 0, 8);
    h[2] = 0x1e;
    h[3] = 4;
    h[7] = mark;
}

// What one datagram brought: its length and the headers in its control
// messages.
struct arrival {
    // Bytes received, or the negative errno of the last attempt.
    long n;
    u8 hop[8], dst[8];
    bool has_hop, has_dst;
};

arrival receive(long fd)
{
    arrival a = {};
    char buf[16];
    alignas(4) u8 ctl[128];
    iov32 v = {buf, sizeof buf};
    msghdr32 m = {nullptr, 0, &v, 1, ctl, sizeof ctl, 0};
    a.n = -EAGAIN;
    // Polls up to 50 times, yielding between tries, so a datagram that never comes ends in -EAGAIN
    // instead of blocking the test.
    for (int i = 0; i < 50 && a.n == -EAGAIN; i++) {
        a.n = sys(__NR_recvmsg, (int)fd, &m, MSG_DONTWAIT);
        if (a.n == -EAGAIN)
            sys(__NR_sched_yield);
    }
    // Each control message starts with three 32-bit words: length, level and type. The length
    // includes these 12 bytes, so an 8-byte options header shows up as 20.
    for (u32 off = 0; a.n >= 0 && off + 12 <= m.controllen;) {
        u32 clen, level, type;
        memcpy(&clen, ctl + off, 4);
        memcpy(&level, ctl + off + 4, 4);
        memcpy(&type, ctl + off + 8, 4);
        // Such a length could not cover the header, and 0 would stop the walk from advancing.
        if (clen < 12)
            break;
        if (level == (u32)SOL_IPV6 && type == (u32)IPV6_HOPOPTS && clen == 20) {
            memcpy(a.hop, ctl + off + 12, 8);
            a.has_hop = true;
        }
        if (level == (u32)SOL_IPV6 && type == (u32)IPV6_DSTOPTS && clen == 20) {
            memcpy(a.dst, ctl + off + 12, 8);
            a.has_dst = true;
        }
        off += (clen + 3) & ~3u;
    }
    return a;
}

long send_to(long fd, u16 port)
{
    sockaddr_in6 to = in6(LO6, port);
    return sys(__NR_sendto, (int)fd, "s", 1, 0, &to, (int)sizeof to);
}

void sticky_headers()
{
    const long rx = udp6(), tx = udp6();
    CHECK("two UDPv6 sockets", rx >= 0 && tx >= 0);
    sockaddr_in6 at = in6(LO6, 6070);
    CHECK_EQ("receiver on [::1]:6070", sys(__NR_bind, (int)rx, &at, (int)sizeof at), 0);
    int one = 1;
    // The two results are ORed, so the sum is 0 just when both calls succeed.
    CHECK_EQ("it asks for hop-by-hop and destination options",
             sys(__NR_setsockopt, (int)rx, SOL_IPV6, IPV6_RECVHOPOPTS, &one, 4) |
                 sys(__NR_setsockopt, (int)rx, SOL_IPV6, IPV6_RECVDSTOPTS, &one, 4),
             0);

    u8 hop[8], dst[8];
    // Different marks tell the two headers apart when they are read back.
    opts8(hop, 0x11);
    opts8(dst, 0x22);
    CHECK_EQ("sticky hop-by-hop options", sys(__NR_setsockopt, (int)tx, SOL_IPV6, IPV6_HOPOPTS, hop, 8), 0);
    CHECK_EQ("sticky destination options", sys(__NR_setsockopt, (int)tx, SOL_IPV6, IPV6_DSTOPTS, dst, 8), 0);
    u8 back[16];
    // In and out: it offers 16 bytes and comes back as the 8 actually stored. It has to be set
    // again before the later getsockopt.
    int len = sizeof back;
    CHECK_EQ("read back", sys(__NR_getsockopt, (int)tx, SOL_IPV6, IPV6_DSTOPTS, back, &len), 0);
    CHECK("the same 8 bytes", len == 8 && !memcmp(back, dst, 8));

    // A second round shows that the headers stay with the socket and are not used up by the first
    // datagram.
    for (int i = 0; i < 2; i++) {
        CHECK_EQ("a datagram sent", send_to(tx, 6070), 1L);
        const arrival a = receive(rx);
        CHECK_EQ("it arrives", a.n, 1L);
        // Byte 0 is left out of the comparison because sending fills in the next-header value: 60
        // for destination options here, 17 for UDP in the last header. opts8 had left it 0.
        CHECK("with the hop-by-hop header, next header destination options",
              a.has_hop && a.hop[0] == 60 && !memcmp(a.hop + 1, hop + 1, 7));
        CHECK("and the destination options, next header UDP",
              a.has_dst && a.dst[0] == 17 && !memcmp(a.dst + 1, dst + 1, 7));
    }

    // A null pointer with length 0 removes the stored header; the destination options set
    // separately must survive.
    CHECK_EQ("hop-by-hop removed", sys(__NR_setsockopt, (int)tx, SOL_IPV6, IPV6_HOPOPTS, nullptr, 0), 0);
    CHECK_EQ("sent again", send_to(tx, 6070), 1L);
    arrival a = receive(rx);
    CHECK("now only the destination options", a.n == 1 && !a.has_hop && a.has_dst && a.dst[7] == 0x22);
    CHECK_EQ("destination options removed", sys(__NR_setsockopt, (int)tx, SOL_IPV6, IPV6_DSTOPTS, nullptr, 0), 0);
    CHECK_EQ("sent bare", send_to(tx, 6070), 1L);
    a = receive(rx);
    CHECK("with no header", a.n == 1 && !a.has_hop && !a.has_dst);
    len = sizeof back;
    CHECK_EQ("nothing to read back", sys(__NR_getsockopt, (int)tx, SOL_IPV6, IPV6_DSTOPTS, back, &len), 0);
    CHECK_EQ("of length 0", len, 0);

    // Destination options meant for a routing header are not sent without one.
    CHECK_EQ("options before a routing header", sys(__NR_setsockopt, (int)tx, SOL_IPV6, IPV6_RTHDRDSTOPTS, dst, 8),
             0);
    CHECK_EQ("sent", send_to(tx, 6070), 1L);
    a = receive(rx);
    CHECK("they stay behind", a.n == 1 && !a.has_dst);

    // Extension headers come in multiples of 8 bytes, which 12 is not.
    u8 odd[12] = {};
    CHECK_EQ("12 bytes", sys(__NR_setsockopt, (int)tx, SOL_IPV6, IPV6_HOPOPTS, odd, 12), -EINVAL);
    u8 claims[8];
    opts8(claims, 0);
    // A length byte of 1 claims (1 + 1) * 8 = 16 bytes, more than the 8 passed.
    claims[1] = 1;
    CHECK_EQ("a header saying 16 bytes in 8", sys(__NR_setsockopt, (int)tx, SOL_IPV6, IPV6_DSTOPTS, claims, 8),
             -EINVAL);
    // The length byte 2 means (2 + 1) * 8 = 24 bytes, which agrees with the size passed, so the
    // refusal is not about length.
    u8 rt[24] = {0, 2, 2, 1};
    CHECK_EQ("a routing header", sys(__NR_setsockopt, (int)tx, SOL_IPV6, IPV6_RTHDR, rt, 24), -EINVAL);
    sys_close((int)rx);
    sys_close((int)tx);
}

// Meant for a child process, since the switch of user cannot be undone. The exit value names the
// step that failed: 90 for the switch itself, 1 to 4 for the checks, 0 when all were refused.
int sticky_unprivileged()
{
    // The user id goes last: once it is no longer root, the groups could not be changed.
    if (sys(__NR_setgroups, 0, nullptr) || sys(__NR_setresgid, USER, USER, USER) ||
        sys(__NR_setresuid, USER, USER, USER))
        return 90;
    const long fd = udp6();
    u8 h[8];
    opts8(h, 0);
    if (sys(__NR_setsockopt, (int)fd, SOL_IPV6, IPV6_HOPOPTS, h, 8) != -EPERM)
        return 1;
    if (sys(__NR_setsockopt, (int)fd, SOL_IPV6, IPV6_DSTOPTS, h, 8) != -EPERM)
        return 2;
    // The address ioctls need network administration.
    in6_ifreq r = {};
    // The same record is accepted from root in address_ioctls, so -EPERM here comes from the
    // missing privilege and not from the contents.
    memcpy(r.addr, ADDR, 16);
    r.prefixlen = 64;
    r.ifindex = lo_index;
    if (sys(__NR_ioctl, (int)fd, 0x8916, &r) != -EPERM || sys(__NR_ioctl, (int)fd, 0x8936, &r) != -EPERM)
        return 3;
    in6_rtmsg rt = {};
    memcpy(rt.dst, NET77, 16);
    rt.dst_len = 64;
    rt.flags = 1;
    rt.ifindex = lo_index;
    return sys(__NR_ioctl, (int)fd, 0x890B, &rt) == -EPERM ? 0 : 4;
}

void address_ioctls()
{
    const long fd = udp6();
    // The form used in /proc/net/if_inet6: 32 hex digits, no colons and no shortening of zeros.
    const char *hex = "20010db8000500000000000000000001";
    in6_ifreq r = {};
    memcpy(r.addr, ADDR, 16);
    r.prefixlen = 64;
    r.ifindex = lo_index;
    CHECK_EQ("SIOCSIFADDR 2001:db8:5::1/64 on lo", sys(__NR_ioctl, (int)fd, 0x8916, &r), 0);
    CHECK("/proc/net/if_inet6 lists it", proc_has("/proc/net/if_inet6", hex));
    CHECK_EQ("a second time", sys(__NR_ioctl, (int)fd, 0x8916, &r), -EEXIST);
    in6_ifreq other = r;
    // Address and interface are right but the prefix length is not. The refusal leaves the address
    // in place for the proper delete that follows.
    other.prefixlen = 48;
    CHECK_EQ("delete with another prefix length", sys(__NR_ioctl, (int)fd, 0x8936, &other), -EADDRNOTAVAIL);
    CHECK_EQ("SIOCDIFADDR", sys(__NR_ioctl, (int)fd, 0x8936, &r), 0);
    CHECK("gone from /proc/net/if_inet6", !proc_has("/proc/net/if_inet6", hex));
    CHECK_EQ("deleted already", sys(__NR_ioctl, (int)fd, 0x8936, &r), -EADDRNOTAVAIL);
    // Starting again from the valid record makes the prefix length the one wrong field; 128 is the
    // largest possible. The interface case below does the same.
    other = r;
    other.prefixlen = 129;
    CHECK_EQ("prefix length 129", sys(__NR_ioctl, (int)fd, 0x8916, &other), -EINVAL);
    other = r;
    other.ifindex = 9999;
    CHECK_EQ("no such interface", sys(__NR_ioctl, (int)fd, 0x8916, &other), -ENODEV);
    CHECK_EQ("no tunnel takes a peer", sys(__NR_ioctl, (int)fd, 0x8918, &r), -ENODEV);
    CHECK_EQ("a bad pointer", sys(__NR_ioctl, (int)fd, 0x8916, (void *)16), -EFAULT);
    CHECK("nothing was left behind", !proc_has("/proc/net/if_inet6", hex));
    sys_close((int)fd);
}

// Connecting a UDP socket sends nothing but does look up a route, so the result tells whether one
// exists. The port plays no part in that.
long connect_to(const u8 *a)
{
    const long fd = udp6();
    sockaddr_in6 to = in6(a, 9);
    const long err = sys(__NR_connect, (int)fd, &to, (int)sizeof to);
    sys_close((int)fd);
    return err;
}

void route_ioctls()
{
    const long fd = udp6();
    // The baseline: without it, the success after the add would prove nothing.
    CHECK_EQ("no route to 2001:db8:77::5 yet", connect_to(HOST77), -ENETUNREACH);
    in6_rtmsg rt = {};
    memcpy(rt.dst, NET77, 16);
    rt.dst_len = 64;
    rt.flags = 1; // up
    rt.ifindex = lo_index;
    CHECK_EQ("SIOCADDRT 2001:db8:77::/64 dev lo", sys(__NR_ioctl, (int)fd, 0x890B, &rt), 0);
    // Accepts any result but -ENETUNREACH, because the question is whether a route was found, not
    // whether the connect succeeds.
    CHECK("now it has one", connect_to(HOST77) != -ENETUNREACH);
    CHECK_EQ("the same route again", sys(__NR_ioctl, (int)fd, 0x890B, &rt), -EEXIST);
    CHECK_EQ("SIOCDELRT", sys(__NR_ioctl, (int)fd, 0x890C, &rt), 0);
    CHECK_EQ("and the route is gone", connect_to(HOST77), -ENETUNREACH);
    CHECK_EQ("deleted already", sys(__NR_ioctl, (int)fd, 0x890C, &rt), -ESRCH);
    CHECK_EQ("a bad pointer", sys(__NR_ioctl, (int)fd, 0x890B, (void *)16), -EFAULT);
    sys_close((int)fd);
}

// SIOCSIFNAME on a device that is down.
long rename_dev(int fd, const char *from, const char *to)
{
    struct {
        char name[16];
        char newname[16];
        u8 pad[8];
    } r = {};
    // The + 1 copies the terminating zero too, so a name may have at most 15 characters to fit its
    // field.
    memcpy(r.name, from, strlen(from) + 1);
    memcpy(r.newname, to, strlen(to) + 1);
    return sys(__NR_ioctl, fd, 0x8923, &r);
}

char stats_buf[8192];

// The interface's statistics file is named after the device and follows a
// rename, there and back.
void stats_file_follows_rename(int fd)
{
    CHECK("/proc/net/dev_snmp6/lo begins with its index",
          user_read_file("/proc/net/dev_snmp6/lo", stats_buf, sizeof stats_buf) > 0 &&
              !memcmp(stats_buf, "ifIndex", 7));
    // Earlier programs of the run may have brought lo up.
    CHECK_EQ("lo taken down", lo_set_up(fd, false), 0);
    CHECK_EQ("lo renamed while down", rename_dev(fd, "lo", "lo6s"), 0);
    CHECK("the file under the new name",
          user_read_file("/proc/net/dev_snmp6/lo6s", stats_buf, sizeof stats_buf) > 0 &&
              !memcmp(stats_buf, "ifIndex", 7));
    // The file must have moved, not been copied: the old name has to fail with -ENOENT while the
    // new one reads.
    CHECK_EQ("none under the old one", user_read_file("/proc/net/dev_snmp6/lo", stats_buf, sizeof stats_buf),
             -ENOENT);
    CHECK_EQ("and back", rename_dev(fd, "lo6s", "lo"), 0);
    CHECK("the file under its first name again",
          user_read_file("/proc/net/dev_snmp6/lo", stats_buf, sizeof stats_buf) > 0);
    CHECK_EQ("none left under the other", user_read_file("/proc/net/dev_snmp6/lo6s", stats_buf, sizeof stats_buf),
             -ENOENT);
}

} // namespace

int main(int, char **, char **)
{
    const long ctl = sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    CHECK("a socket for the interface ioctls", ctl >= 0);
    // Runs first because it takes lo down and leaves it so; the next step brings it up for the
    // datagram, address and route tests.
    stats_file_follows_rename((int)ctl);
    CHECK_EQ("lo comes up", lo_up((int)ctl), 0);
    sys_close((int)ctl);
    sticky_headers();
    address_ioctls();
    route_ioctls();
    // Run in a child so that this process keeps its root identity.
    CHECK_EQ("an unprivileged user is refused", run_in_child(sticky_unprivileged), 0L);
    return check_failures ? 1 : 0;
}
