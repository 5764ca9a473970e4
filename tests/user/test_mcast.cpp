// IPv4 multicast memberships from user space on "lo", through raw
// sockets: the membership options and their refusals, source filters with
// the block and source-membership options, the full-state filters of both
// forms, the report a join sends (read back through a packet socket), the
// /proc/net/igmp and mcfilter listings, the leaves a close makes, and an
// address's automatic join. Run as "mcast wire" on eth0 (192.0.2.1) it is
// a source-specific receiver against the emulator test's peer (192.0.2.2):
// a join from one source, the peer's query and datagrams on cue, the
// leave. "mcast cue WHAT" only asks the peer for WHAT, and "mcast nap MS"
// sleeps that many milliseconds, for the test's script (its shell's sleep
// takes whole seconds).
#include "lib/user.h"

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, AF_PACKET = 17, SOCK_DGRAM = 2, SOCK_RAW = 3;
constexpr int SOL_IP = 0;
constexpr int IP_ADD_MEMBERSHIP = 35, IP_DROP_MEMBERSHIP = 36, IP_UNBLOCK_SOURCE = 37, IP_BLOCK_SOURCE = 38,
              IP_ADD_SOURCE_MEMBERSHIP = 39, IP_DROP_SOURCE_MEMBERSHIP = 40, IP_MSFILTER = 41,
              MCAST_JOIN_GROUP = 42, MCAST_MSFILTER = 48;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr u16 ETH_P_ALL = 0x0003, ETH_P_IP = 0x0800;
constexpr int LO = 1;
constexpr u32 MCAST_EXCLUDE = 0, MCAST_INCLUDE = 1;

constexpr u32 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }
// Addresses as they lie in the records: this machine is big-endian.
constexpr u32 LOOPBACK = ip(127, 0, 0, 1);
// Joined in refusals_and_proc and used again by source_filters on the same socket.
constexpr u32 G1 = ip(239, 1, 1, 1);

// The kernel also accepts this record without the index, as the 8-byte form in refusals_and_proc.
struct ip_mreqn {
    u32 group, addr;
    s32 ifindex;
};
struct ip_mreq_source {
    u32 group, iface, source;
};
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
struct pollfd {
    int fd;
    short events, revents;
};

// True when poll counts one ready descriptor within ms milliseconds. A timeout gives 0 and a
// failure a negative number, and both mean false.
bool readable(int fd, int ms)
{
    pollfd p = {fd, 0x1, 0};
    return sys(__NR_poll, &p, 1, ms) == 1;
}

// Reads the interface flags, writes them back with the up bit added, then sets 127.0.0.1. Returns
// 0 or the first error; an address that is already there counts as success, so it can run on a
// configured lo.
long lo_up(int fd)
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
    r.flags |= 1;
    if ((err = sys(__NR_ioctl, fd, 0x8914, &r)))
        return err;
    // The flags and the address share storage in the union, so the flags just written have to be
    // cleared before the address goes in.
    r.addr = {};
    r.addr.family = AF_INET;
    r.addr.addr = LOOPBACK;
    err = sys(__NR_ioctl, fd, 0x8916, &r);
    return err == -EEXIST ? 0 : err;
}

int raw_socket() { return (int)sys(__NR_socket, AF_INET, SOCK_RAW, 253); }

// Names the interface by index only. With ifindex 0 and no address, the kernel has to pick one by
// its route to the group. Passing IP_DROP_MEMBERSHIP as opt makes the same call a leave.
long join(int fd, u32 group, int ifindex, int opt = IP_ADD_MEMBERSHIP)
{
    ip_mreqn m = {group, 0, ifindex};
    return sys(__NR_setsockopt, fd, SOL_IP, opt, &m, (int)sizeof m);
}

// Unlike join, this names the interface by its address, the only form the source record has.
long source_opt(int fd, int opt, u32 group, u32 source)
{
    ip_mreq_source m = {group, LOOPBACK, source};
    return sys(__NR_setsockopt, fd, SOL_IP, opt, &m, (int)sizeof m);
}

// Shared by the /proc readers. Any call to igmp_users overwrites it, so checks on its text have to
// come before the next one.
char proc[8192];

// The users of a group under lo in /proc/net/igmp, or -1.
long igmp_users(u32 group)
{
    if (user_read_file("/proc/net/igmp", proc, sizeof proc) < 0)
        return -1;
    char want[16];
    snprintf(want, sizeof want, "\t\t\t\t%08X ", group);
    bool in_lo = false;
    // A line that does not start with a tab names a device, and the tabbed lines after it are its
    // groups. in_lo remembers whether lo was the last device, so the same group on another
    // interface is not counted.
    for (const char *line = proc; *line;) {
        const char *end = strchr(line, '\n');
        // A last line without a newline may be cut off, so it is not parsed.
        if (!end)
            break;
        if (*line != '\t')
            in_lo = !strncmp(line, "1\tlo ", 5);
        else if (in_lo && !strncmp(line, want, strlen(want))) {
            // The count is padded on the left, so blanks are skipped before the digits are read.
            const char *q = line + strlen(want);
            while (*q == ' ')
                q++;
            long users = 0;
            while (*q >= '0' && *q <= '9')
                users = users * 10 + (*q++ - '0');
            return users;
        }
        line = end + 1;
    }
    return -1;
}

void refusals_and_proc(int fd)
{
    CHECK_EQ("/proc/net/igmp begins with its header",
             user_read_file("/proc/net/igmp", proc, sizeof proc) > 0 &&
                 !strncmp(proc, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n", 58),
             1);
    // Has to run before the first join, while all-hosts is still lo's single group.
    CHECK("lo is listed with one group and querier V3", strstr(proc, "1\tlo        :     1      V3\n") != nullptr);
    CHECK("all-hosts with one user and no timer",
          strstr(proc, "\t\t\t\tE0000001     1 0:00000000\t\t0\n") != nullptr);

    CHECK_EQ("joining 239.1.1.1 on lo", join(fd, G1, LO), 0);
    CHECK_EQ("the same group twice on one interface", join(fd, G1, LO), -EADDRINUSE);
    CHECK_EQ("lo lists it with one user", igmp_users(G1), 1L);
    CHECK_EQ("10.0.0.1 is no group", join(fd, ip(10, 0, 0, 1), LO), -EINVAL);
    CHECK_EQ("no route to the group without index or address", join(fd, ip(239, 9, 9, 9), 0), -ENODEV);
    CHECK_EQ("leaving a group never joined", join(fd, ip(239, 1, 1, 9), LO, IP_DROP_MEMBERSHIP), -EADDRNOTAVAIL);
    {
        // Eight bytes without an index: the interface is found by its address, 127.0.0.1.
        struct {
            u32 group, addr;
        } m8 = {ip(239, 1, 2, 0), LOOPBACK};
        CHECK_EQ("the short form by address", sys(__NR_setsockopt, fd, SOL_IP, IP_ADD_MEMBERSHIP, &m8, 8), 0);
    }
    long err = 0;
    for (unsigned i = 1; i <= 18 && !err; i++)
        err = join(fd, ip(239, 1, 3, i), LO);
    CHECK_EQ("twenty memberships", err, 0);
    CHECK_EQ("the twenty-first is refused", join(fd, ip(239, 1, 3, 19), LO), -ENOBUFS);
    // Frees the slots again, as the MCAST_JOIN_GROUP test below needs room for one more.
    for (unsigned i = 1; i <= 18; i++)
        (void)join(fd, ip(239, 1, 3, i), LO, IP_DROP_MEMBERSHIP);
    CHECK_EQ("leaving by interface address", join(fd, ip(239, 1, 2, 0), LO, IP_DROP_MEMBERSHIP), 0);
    int len = 4, v = 0;
    CHECK_EQ("the membership options cannot be read", sys(__NR_getsockopt, fd, SOL_IP, IP_ADD_MEMBERSHIP, &v, &len),
             -ENOPROTOOPT);
    // Built by hand as 132 bytes: the interface index in bytes 0 to 3, then a 128-byte socket
    // address with its family at 4 and the IPv4 address at 8. Being big-endian, a small index goes
    // into byte 3.
    u8 greq[132] = {};
    greq[3] = LO;
    greq[4] = AF_INET6 >> 8, greq[5] = AF_INET6 & 0xff;
    CHECK_EQ("MCAST_JOIN_GROUP with an IPv6 group", sys(__NR_setsockopt, fd, SOL_IP, MCAST_JOIN_GROUP, greq, 132),
             -EINVAL);
    greq[4] = 0, greq[5] = AF_INET;
    const u32 g = ip(239, 1, 4, 1);
    memcpy(greq + 8, &g, 4);
    // The bytes that matter all lie within the first 12, yet the full 132 are required.
    CHECK_EQ("MCAST_JOIN_GROUP short by one byte", sys(__NR_setsockopt, fd, SOL_IP, MCAST_JOIN_GROUP, greq, 131),
             -EINVAL);
    CHECK_EQ("MCAST_JOIN_GROUP joins", sys(__NR_setsockopt, fd, SOL_IP, MCAST_JOIN_GROUP, greq, 132), 0);
    CHECK_EQ("and lo lists it", igmp_users(g), 1L);
}

// Needs the plain membership of G1 that refusals_and_proc left on this socket. A plain join
// excludes no sources, so blocking adds to that empty list.
void source_filters(int fd)
{
    // Exclude mode on G1: ten blocked sources, the eleventh refused.
    long err = 0;
    for (unsigned i = 1; i <= 10 && !err; i++)
        err = source_opt(fd, IP_BLOCK_SOURCE, G1, ip(192, 0, 2, i));
    CHECK_EQ("ten sources blocked", err, 0);
    CHECK_EQ("an eleventh blocked source", source_opt(fd, IP_BLOCK_SOURCE, G1, ip(192, 0, 2, 11)), -ENOBUFS);
    // The contents of proc do not matter here; the length alone is refused, as the record takes 12
    // bytes.
    CHECK_EQ("a source request of 8 bytes", sys(__NR_setsockopt, fd, SOL_IP, IP_BLOCK_SOURCE, proc, 8), -EINVAL);
    // Takes out .6 to .10 and leaves .1 to .5 blocked, the five that the following reads expect.
    for (unsigned i = 6; i <= 10; i++)
        (void)source_opt(fd, IP_UNBLOCK_SOURCE, G1, ip(192, 0, 2, i));
    CHECK_EQ("unblocking one not blocked", source_opt(fd, IP_UNBLOCK_SOURCE, G1, ip(192, 0, 2, 9)), -EADDRNOTAVAIL);
    CHECK_EQ("a source blocked twice", source_opt(fd, IP_BLOCK_SOURCE, G1, ip(192, 0, 2, 1)), -EADDRNOTAVAIL);

    CHECK_EQ("mcfilter reads", user_read_file("/proc/net/mcfilter", proc, sizeof proc) > 0, 1);
    CHECK("with its header", !strncmp(proc, "Idx Device        MCA        SRC    INC    EXC\n", 46));
    CHECK("and a line per source", strstr(proc, "  1     lo 0xef010101 0xc0000203      0      1\n") != nullptr);
    CHECK("the unblocked ones gone", strstr(proc, "0xc0000206") == nullptr);

    // Room for 2 of the 5 sources: 2 written, 5 reported, length 24.
    struct {
        // The input numsrc of 2 is the room offered. The mode 9 is not a valid answer, so it has
        // to be overwritten, and 0xdeadbeef marks the first slot that must stay untouched.
        u32 group, iface, fmode, numsrc, slist[4];
    } msf = {G1, LOOPBACK, 9, 2, {0, 0, 0xdeadbeef, 0}};
    int len = sizeof msf;
    CHECK_EQ("IP_MSFILTER reads the filter", sys(__NR_getsockopt, fd, SOL_IP, IP_MSFILTER, &msf, &len), 0);
    CHECK_EQ("in exclude mode", msf.fmode, MCAST_EXCLUDE);
    CHECK_EQ("counting all five", msf.numsrc, 5u);
    // Four header words of 4 bytes and two sources of 4 bytes make 16 + 8 = 24.
    CHECK_EQ("with a length for two", len, 24);
    CHECK("the first two in order", msf.slist[0] == ip(192, 0, 2, 1) && msf.slist[1] == ip(192, 0, 2, 2));
    CHECK_EQ("and nothing beyond", msf.slist[2], 0xdeadbeefu);
    len = 12;
    CHECK_EQ("a read shorter than the header", sys(__NR_getsockopt, fd, SOL_IP, IP_MSFILTER, &msf, &len), -EINVAL);

    // Include mode on another group: block is refused, dropping the last
    // source leaves the group.
    const u32 g2 = ip(239, 1, 5, 1);
    // The group is not joined yet, so this creates the membership with one allowed source.
    CHECK_EQ("a source membership joins in include mode",
             source_opt(fd, IP_ADD_SOURCE_MEMBERSHIP, g2, ip(192, 0, 2, 2)), 0);
    CHECK_EQ("a second source", source_opt(fd, IP_ADD_SOURCE_MEMBERSHIP, g2, ip(192, 0, 2, 3)), 0);
    CHECK_EQ("blocking on an include-mode membership", source_opt(fd, IP_BLOCK_SOURCE, g2, ip(192, 0, 2, 4)),
             -EINVAL);
    CHECK_EQ("dropping one source", source_opt(fd, IP_DROP_SOURCE_MEMBERSHIP, g2, ip(192, 0, 2, 2)), 0);
    CHECK_EQ("the group stays", igmp_users(g2), 1L);
    CHECK_EQ("dropping the last source", source_opt(fd, IP_DROP_SOURCE_MEMBERSHIP, g2, ip(192, 0, 2, 3)), 0);
    CHECK_EQ("leaves the group", igmp_users(g2), -1L);
    CHECK_EQ("whose membership is gone", join(fd, g2, LO, IP_DROP_MEMBERSHIP), -EADDRNOTAVAIL);

    // Full-state filters: IP_MSFILTER replaces G1's list; MCAST_MSFILTER
    // of include mode with no sources is a leave.
    struct {
        // Replaces the five blocked sources and the exclude mode of G1 in one call. The record is
        // 16 + 2 * 4 = 24 bytes, so a length of 20 has room for just one of the two sources it
        // claims.
        u32 group, iface, fmode, numsrc, slist[2];
    } set = {G1, LOOPBACK, MCAST_INCLUDE, 2, {ip(192, 0, 2, 7), ip(192, 0, 2, 8)}};
    CHECK_EQ("IP_MSFILTER sets an include list", sys(__NR_setsockopt, fd, SOL_IP, IP_MSFILTER, &set, 24), 0);
    CHECK_EQ("a record claiming more sources than it holds",
             sys(__NR_setsockopt, fd, SOL_IP, IP_MSFILTER, &set, 20), -EINVAL);
    set.fmode = 2;
    CHECK_EQ("a mode other than 0 and 1", sys(__NR_setsockopt, fd, SOL_IP, IP_MSFILTER, &set, 24), -EINVAL);
    // Read after the two refused calls, so it also shows that they left the list alone.
    user_read_file("/proc/net/mcfilter", proc, sizeof proc);
    CHECK("mcfilter shows the new include list",
          strstr(proc, "  1     lo 0xef010101 0xc0000207      1      0\n") != nullptr &&
              strstr(proc, "0xc0000201") == nullptr);
    // The same layout as greq, followed by the mode in bytes 132 to 135 and the source count in
    // 136 to 139.
    u8 gf[140] = {};
    gf[3] = LO;
    gf[5] = AF_INET;
    memcpy(gf + 8, &G1, 4);
    gf[139] = 0; // include, no sources
    gf[135] = MCAST_INCLUDE;
    CHECK_EQ("MCAST_MSFILTER include with no sources", sys(__NR_setsockopt, fd, SOL_IP, MCAST_MSFILTER, gf, 140), 0);
    CHECK_EQ("left the group", igmp_users(G1), -1L);
}

// A join on lo announces itself: an IGMPv3 report to 224.0.0.22 with a
// change-to-exclude record, with the router-alert header.
void report_on_the_wire(int fd)
{
    // Opened and bound before the join, because a packet socket sees only what is sent while it
    // listens. With SOCK_DGRAM the data starts at the IP header.
    long pkt = sys(__NR_socket, AF_PACKET, SOCK_DGRAM, ETH_P_ALL);
    CHECK("a packet socket opens", pkt >= 0);
    if (pkt < 0)
        return;
    ll_addr a = {};
    a.family = AF_PACKET;
    a.protocol = ETH_P_ALL;
    a.ifindex = LO;
    CHECK_EQ("bound to lo", sys(__NR_bind, (int)pkt, &a, (int)sizeof a), 0);
    const u32 g = ip(239, 1, 6, 1);
    CHECK_EQ("joining a fresh group", join(fd, g, LO), 0);
    // Earlier leaves may still owe records in the same report: look for
    // the group's.
    static u8 buf[2048];
    long n = -EAGAIN;
    const u8 *rec = nullptr;
    // Looks at up to eight packets and waits at most a second for each, so unrelated traffic
    // cannot hold the test up forever.
    for (int i = 0; i < 8 && !rec && readable((int)pkt, 1000); i++) {
        ll_addr from;
        int fromlen = sizeof from;
        n = sys(__NR_recvfrom, (int)pkt, buf, sizeof buf, MSG_DONTWAIT, &from, &fromlen);
        // Keeps outgoing IPv4 packets (type 4) that carry IGMP (protocol 2) with a version 3
        // report (0x22). 32 bytes are the 24-byte IP header and the report's first 8, so shorter
        // packets are skipped before the fixed offsets are trusted.
        if (n < 32 || from.pkttype != 4 || from.protocol != ETH_P_IP || buf[9] != 2 || buf[24] != 0x22)
            continue;
        const unsigned ngrec = (unsigned)(buf[30] << 8 | buf[31]);
        unsigned off = 32;
        // Stops when the next 8-byte record header would pass the end of the packet, whatever
        // count the report claims.
        for (unsigned r = 0; r < ngrec && off + 8 <= (unsigned long)n; r++) {
            if (!memcmp(buf + off + 4, &g, 4))
                rec = buf + off;
            // A record is 8 bytes plus 4 for each source, so one with two sources is 16 bytes
            // long.
            off += 8 + 4 * (unsigned)(buf[off + 2] << 8 | buf[off + 3]);
        }
    }
    CHECK("a v3 report with the group's record leaves on lo", rec != nullptr);
    if (rec) {
        // 0x46 is version 4 with a header of 6 words: the usual 20 bytes and the 4-byte
        // router-alert option.
        CHECK("header length 6 with router alert", buf[0] == 0x46 && !memcmp(buf + 20, "\x94\x04\x00\x00", 4));
        CHECK("TOS 0xC0, TTL 1, DF", buf[1] == 0xc0 && buf[8] == 1 && (buf[6] & 0x40));
        CHECK("to 224.0.0.22", !memcmp(buf + 16, "\xe0\x00\x00\x16", 4));
        CHECK("the record is a change to exclude without sources", rec[0] == 4 && rec[2] == 0 && rec[3] == 0);
    }
    // Leaves the socket with the memberships it had before this test.
    CHECK_EQ("leaving it", join(fd, g, LO, IP_DROP_MEMBERSHIP), 0);
    sys_close((int)pkt);
}

// An address with the autojoin flag (0x400) joins its group through the
// namespace's own socket; deleting it leaves.
long addr_request(int nl, u16 type, u32 addr, u32 flags)
{
    // One netlink request laid out by offset: a 16-byte header, an 8-byte address header, and
    // three attributes of 8 bytes, 48 in all.
    alignas(4) u8 m[64] = {};
    const u32 len = 16 + 8 + 8 + 8 + 8;
    // Create and exclusive go only with type 20, the add, so adding an address that exists fails.
    // Type 21 deletes.
    u16 t = type, f = 0x1 | 0x4 | (type == 20 ? 0x400 | 0x200 : 0); // request, ack, create, excl
    memcpy(m, &len, 4);
    memcpy(m + 4, &t, 2);
    memcpy(m + 6, &f, 2);
    const u32 seq = 77 + type;
    memcpy(m + 8, &seq, 4);
    m[16] = AF_INET, m[17] = 32;
    const u32 idx = LO;
    memcpy(m + 20, &idx, 4);
    const u16 alen = 8, a_local = 2, a_addr = 1, a_flags = 8;
    // Each attribute has a 4-byte header and a 4-byte value, hence the length of 8. The address is
    // sent as both the local and the interface address.
    memcpy(m + 24, &alen, 2), memcpy(m + 26, &a_local, 2), memcpy(m + 28, &addr, 4);
    memcpy(m + 32, &alen, 2), memcpy(m + 34, &a_addr, 2), memcpy(m + 36, &addr, 4);
    memcpy(m + 40, &alen, 2), memcpy(m + 42, &a_flags, 2), memcpy(m + 44, &flags, 4);
    struct {
        u16 family, pad;
        u32 pid, groups;
    } to = {16, 0, 0, 0};
    if (sys(__NR_sendto, nl, m, len, 0, &to, (int)sizeof to) != (long)len)
        return -EIO;
    alignas(4) u8 rx[512];
    // Reads until the acknowledgement, message type 2, and skips up to seven others. Its error
    // field follows the 16-byte header and is 0 on success, a negative error number otherwise.
    for (int i = 0; i < 8; i++) {
        long n = sys(__NR_recvfrom, nl, rx, sizeof rx, 0, nullptr, nullptr);
        if (n < 20)
            return -EIO;
        u16 rt;
        memcpy(&rt, rx + 4, 2);
        if (rt == 2) {
            s32 err;
            memcpy(&err, rx + 16, 4);
            return err;
        }
    }
    return -EIO;
}

// The group should appear and vanish with the address alone, since no socket here joins it.
void address_autojoin()
{
    int nl = (int)sys(__NR_socket, 16, SOCK_RAW, 0);
    CHECK("a routing netlink socket opens", nl >= 0);
    if (nl < 0)
        return;
    const u32 g = ip(239, 1, 8, 1);
    CHECK_EQ("239.1.8.1/32 is added to lo with autojoin", addr_request(nl, 20, g, 0x400), 0);
    CHECK_EQ("and lo joins the group once", igmp_users(g), 1L);
    CHECK_EQ("deleting the address", addr_request(nl, 21, g, 0x400), 0);
    CHECK_EQ("leaves it", igmp_users(g), -1L);
    sys_close(nl);
}

// Two sockets share one group and one of them has a second. This shows that a close gives up one
// use per membership, and that the group goes with its last user.
void close_leaves_each_group_once()
{
    int a = raw_socket(), b = raw_socket();
    CHECK("two more sockets", a >= 0 && b >= 0);
    const u32 shared = ip(239, 1, 7, 1), own = ip(239, 1, 7, 2);
    // Joining the results with | runs both calls and gives 0 only if both returned 0.
    CHECK_EQ("both join one group", join(a, shared, LO) | join(b, shared, LO), 0);
    CHECK_EQ("one joins another", join(a, own, LO), 0);
    CHECK_EQ("two users", igmp_users(shared), 2L);
    sys_close(a);
    CHECK_EQ("after a close one user is left", igmp_users(shared), 1L);
    CHECK_EQ("and the closed socket's own group is gone", igmp_users(own), -1L);
    sys_close(b);
    CHECK_EQ("the last close leaves it", igmp_users(shared), -1L);
}

constexpr u32 ETH0_ADDR = ip(192, 0, 2, 1), PEER = ip(192, 0, 2, 2);
constexpr u32 SSM_GROUP = ip(232, 1, 1, 1);
constexpr u16 TRIGGER_PORT = 7001, DATA_PORT = 5001;

// Asks the peer for WHAT and waits for its "ok", sent after it.
bool cue(const char *what)
{
    // Opened on first use and kept, so later cues go out from the same port.
    static int udp = -1;
    if (udp < 0)
        udp = (int)sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {AF_INET, TRIGGER_PORT, PEER, {}};
    const long n = (long)strlen(what);
    if (sys(__NR_sendto, udp, what, n, 0, &to, (int)sizeof to) != n || !readable(udp, 3000))
        return false;
    char ok[8];
    // Checks the length of the reply, 3 bytes, and not its text.
    return sys(__NR_recvfrom, udp, ok, sizeof ok, 0, nullptr, nullptr) == 3;
}

// Whole seconds and the rest are split, so any length works: 1500 becomes 1 second and 500000000
// ns.
void nap_ms(long ms)
{
    const long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(__NR_nanosleep, ts, 0);
}

// Every step waits for the peer's "ok" before the next, and the naps leave time for the reports to
// go out, so that what the peer sees falls between its marks.
int wire()
{
    const int fd = (int)sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = {AF_INET, DATA_PORT, 0, {}};
    CHECK_EQ("a UDP socket on port 5001", sys(__NR_bind, fd, &me, (int)sizeof me), 0);
    // Names eth0 by its own address and allows one source, the peer. The same record later drops
    // that source, which ends the membership.
    ip_mreq_source m = {SSM_GROUP, ETH0_ADDR, PEER};
    CHECK("the peer marks the join", cue("mark ssm-join"));
    CHECK_EQ("232.1.1.1 from 192.0.2.2 on eth0",
             sys(__NR_setsockopt, fd, SOL_IP, IP_ADD_SOURCE_MEMBERSHIP, &m, (int)sizeof m), 0);
    nap_ms(1500);
    CHECK("the peer asks for 192.0.2.2 and 192.0.2.9", cue("ssm-query"));
    nap_ms(1500);
    CHECK("the peer sends from both", cue("ssm-data"));
    static char buf[64];
    sockaddr_in from = {};
    int fromlen = sizeof from;
    long n = readable(fd, 2000) ? sys(__NR_recvfrom, fd, buf, sizeof buf, MSG_DONTWAIT, &from, &fromlen) : -1;
    CHECK("192.0.2.2's datagram arrives", n == 8 && !memcmp(buf, "from .2\n", 8) && from.addr == PEER);
    CHECK("and nothing from 192.0.2.9", !readable(fd, 500));
    CHECK("the peer marks the leave", cue("mark ssm-leave"));
    CHECK_EQ("the source is dropped",
             sys(__NR_setsockopt, fd, SOL_IP, IP_DROP_SOURCE_MEMBERSHIP, &m, (int)sizeof m), 0);
    nap_ms(1500);
    sys_close(fd);
    printf("mcast: wire done\n");
    return check_failures ? 1 : 0;
}

} // namespace

// The cue, nap and wire modes return early and leave lo alone. Without such an argument the checks
// on lo run and need the right to open raw sockets.
int main(int argc, char **argv, char **)
{
    if (argc > 2 && !strcmp(argv[1], "cue"))
        return cue(argv[2]) ? 0 : 1;
    if (argc > 2 && !strcmp(argv[1], "nap")) {
        long ms = 0;
        // Stops at the first character that is not a digit; an argument without leading digits
        // naps for 0 ms.
        for (const char *c = argv[2]; *c >= '0' && *c <= '9'; c++)
            ms = ms * 10 + (*c - '0');
        nap_ms(ms);
        return 0;
    }
    if (argc > 1 && !strcmp(argv[1], "wire"))
        return wire();
    int fd = raw_socket();
    CHECK("a raw socket opens", fd >= 0);
    if (fd < 0)
        return 1;
    // Comes first because the later tests find lo by index or by 127.0.0.1.
    CHECK_EQ("lo is up with 127.0.0.1", lo_up(fd), 0);
    refusals_and_proc(fd);
    source_filters(fd);
    report_on_the_wire(fd);
    sys_close(fd);
    close_leaves_each_group_once();
    address_autojoin();
    CHECK("no group is left but all-hosts and the option-joined one", igmp_users(ip(239, 1, 4, 1)) == -1);
    return check_failures ? 1 : 0;
}
