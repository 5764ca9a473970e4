// The multicast router's control socket from user space, on "lo": the
// control options and the version read with a short length, an interface
// slot and a cache entry seen through the two counter ioctls and the /proc
// files, and the family-128 route messages: strict-check refusals with
// their texts, adds of dynamic and static entries, the multipath bound,
// a route query, and the flush a closing daemon makes.
// Run as "mroute wire" it is the daemon on eth0 against the emulator's
// peer: a new flow's upcall, then an entry to the register slot that the
// peer's flow follows, held until the script has looked at it.
#include "lib/user.h"

namespace {

constexpr int AF_INET = 2, AF_NETLINK = 16, SOCK_DGRAM = 2, SOCK_RAW = 3;
constexpr int SOL_IP = 0, SOL_NETLINK = 270, NETLINK_EXT_ACK = 11, NETLINK_GET_STRICT_CHK = 12;
constexpr int MRT_INIT = 200, MRT_DONE = 201, MRT_ADD_VIF = 202, MRT_ADD_MFC = 204, MRT_VERSION = 206,
              MRT_ASSERT = 207, MRT_PIM = 208;
constexpr unsigned long SIOCGETVIFCNT = 0x89E0, SIOCGETSGCNT = 0x89E1;
constexpr int LO = 1;

constexpr u32 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }
constexpr u32 LOOPBACK = ip(127, 0, 0, 1);

struct sockaddr_in {
    u16 family;
    u16 port;
    u32 addr;
    u8 zero[8];
};
struct vifctl {
    u16 vifi;
    u8 flags, threshold;
    u32 rate_limit;
    s32 lcl_ifindex;
    u32 rmt_addr;
};
// The argument of MRT_ADD_MFC, byte for byte: ttls takes bytes 10 to 41, pad brings pkt to 44, and
// the whole is the asserted 60. ttls has one threshold for each of the slots 0 to 31.
struct mfcctl {
    u32 origin, mcastgrp;
    u16 parent;
    u8 ttls[32];
    u8 pad[2];
    u32 pkt, bytes, wrong_if;
    s32 expire;
};
static_assert(sizeof(mfcctl) == 60);
// The caller sets vifi and SIOCGETVIFCNT fills in the four counters. sg_req works the same way for
// SIOCGETSGCNT, with src and grp as the key.
struct vif_req {
    u16 vifi;
    u8 pad[2];
    u32 icount, ocount, ibytes, obytes;
};
struct sg_req {
    u32 src, grp, pktcnt, bytecnt, wrong_if;
};

// Reads the flags, sets bit 0 and writes them back, so the other flags keep their values, then
// gives lo its address. An address that is already there counts as success. Returns 0 or the
// negative error of the call that failed.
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
    // The address shares the union with the flags just written, so it is cleared before its fields
    // are set.
    r.addr = {};
    r.addr.family = AF_INET;
    r.addr.addr = LOOPBACK;
    err = sys(__NR_ioctl, fd, 0x8916, &r);
    return err == -EEXIST ? 0 : err;
}

long set_int(int fd, int opt, int v) { return sys(__NR_setsockopt, fd, SOL_IP, opt, &v, (int)sizeof v); }

// Adds an entry for one origin and group that arrives on slot parent and leaves by slot vif, with
// ttl as the threshold. A negative vif leaves every threshold at zero; otherwise vif has to be
// below 32, the length of ttls.
long add_mfc(int fd, u32 origin, u32 group, u16 parent, int vif, u8 ttl)
{
    mfcctl m = {};
    m.origin = origin;
    m.mcastgrp = group;
    m.parent = parent;
    if (vif >= 0)
        m.ttls[vif] = ttl;
    return sys(__NR_setsockopt, fd, SOL_IP, MRT_ADD_MFC, &m, (int)sizeof m);
}

char proc[4096];

// Reads the file into the shared buffer and searches it. The text stays in proc, so a strstr on
// proc after this call looks at the same snapshot until the next proc_has replaces it. A file that
// gives no bytes counts as not having the text.
bool proc_has(const char *path, const char *text)
{
    return user_read_file(path, proc, sizeof proc) > 0 && strstr(proc, text) != nullptr;
}

void control_options(int fd)
{
    CHECK_EQ("the raw IGMP socket becomes the control socket", set_int(fd, MRT_INIT, 1), 0);
    CHECK_EQ("a second time", set_int(fd, MRT_INIT, 1), -EADDRINUSE);
    CHECK_EQ("the version is read only", set_int(fd, MRT_VERSION, 0), -ENOPROTOOPT);
    // The pattern shows how far the kernel writes: with a length of 2, v[2] must still be 0xaa.
    // The two bytes that do arrive are the high half of 0x00000305, hence zero.
    u8 v[8] = {0xaa, 0xaa, 0xaa, 0xaa};
    int len = 2;
    CHECK_EQ("reading the version with 2 bytes", sys(__NR_getsockopt, fd, SOL_IP, MRT_VERSION, v, &len), 0);
    CHECK("gives its first two bytes", len == 2 && v[0] == 0 && v[1] == 0 && v[2] == 0xaa);
    int full = 0;
    // The length is both input and output. The call before left 2 in it, so it is set again; 8 is
    // offered and 4 must come back.
    len = 8;
    CHECK_EQ("and in full", sys(__NR_getsockopt, fd, SOL_IP, MRT_VERSION, &full, &len), 0);
    CHECK("0x0305 in 4 bytes", full == 0x0305 && len == 4);
    // The value 4 goes in, but both options read back as 1: turning PIM on turns asserts on too.
    CHECK_EQ("PIM with whole packets", set_int(fd, MRT_PIM, 4), 0);
    len = 4;
    CHECK("reads back as on", sys(__NR_getsockopt, fd, SOL_IP, MRT_PIM, &full, &len) == 0 && full == 1);
    CHECK("with asserts", sys(__NR_getsockopt, fd, SOL_IP, MRT_ASSERT, &full, &len) == 0 && full == 1);
    CHECK_EQ("PIM off", set_int(fd, MRT_PIM, 0), 0);

    int udp = (int)sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    CHECK_EQ("a UDP socket cannot be one", set_int(udp, MRT_INIT, 1), -EOPNOTSUPP);
    sys_close(udp);
}

void slots_entries_and_counters(int fd)
{
    vifctl vc = {0, 0x8, 1, 0, LO, 0};
    CHECK_EQ("lo becomes slot 0", sys(__NR_setsockopt, fd, SOL_IP, MRT_ADD_VIF, &vc, (int)sizeof vc), 0);
    // One past the last slot, as slots run from 0 to 31.
    vc.vifi = 32;
    CHECK_EQ("slot 32 does not exist", sys(__NR_setsockopt, fd, SOL_IP, MRT_ADD_VIF, &vc, (int)sizeof vc),
             -ENFILE);
    vif_req vr = {};
    CHECK_EQ("slot 0's counters", sys(__NR_ioctl, fd, SIOCGETVIFCNT, &vr), 0);
    CHECK("start at zero", vr.icount == 0 && vr.ocount == 0 && vr.ibytes == 0 && vr.obytes == 0);
    // Slot 0 is the highest in use, so 3 is a valid slot number but beyond what the router has.
    vr.vifi = 3;
    CHECK_EQ("a slot above maxvif", sys(__NR_ioctl, fd, SIOCGETVIFCNT, &vr), -EINVAL);

    const u32 src = ip(10, 9, 9, 9), grp = ip(239, 1, 1, 1);
    // The counters start as ones, so the zeros checked further down must have been written by the
    // ioctl.
    sg_req sr = {src, grp, 1, 1, 1};
    CHECK_EQ("an absent flow's counters", sys(__NR_ioctl, fd, SIOCGETSGCNT, &sr), -EADDRNOTAVAIL);
    CHECK_EQ("an entry for it", add_mfc(fd, src, grp, 0, 0, 2), 0);
    CHECK_EQ("now they read", sys(__NR_ioctl, fd, SIOCGETSGCNT, &sr), 0);
    CHECK("as zero", sr.pktcnt == 0 && sr.bytecnt == 0 && sr.wrong_if == 0);
    CHECK_EQ("group 10.0.0.1 is refused", add_mfc(fd, src, ip(10, 0, 0, 1), 0, 0, 1), -EINVAL);

    CHECK("ip_mr_vif has its header",
          proc_has("/proc/net/ip_mr_vif", "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n"));
    // Searches the copy that the header check left in proc. 00008 is the flags value from vc and
    // 00000001 is the interface index, shown where an address would otherwise stand.
    CHECK("and lo in slot 0",
          strstr(proc, " 0 lo                0       0         0       0 00008 00000001 00000000\n") != nullptr);
    CHECK("ip_mr_cache has its header",
          proc_has("/proc/net/ip_mr_cache", "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n"));
    CHECK("and the entry with slot 0 at threshold 2",
          strstr(proc, "EF010101 0A090909 0          0        0        0  0:2  \n") != nullptr);
}

// --- Route messages -----------------------------------------------------------------

struct nl_msg {
    // One netlink message being built. len is the offset where the next attribute goes; the length
    // field at the start of b stays zero until exchange fills it in. The caller keeps the message
    // within 512 bytes: the largest here, with 33 next hops, takes 28 + 24 + 268 = 320.
    alignas(4) u8 b[512];
    u32 len;
    void start(u16 type, u16 flags, u32 seq, u32 hdrlen)
    {
        memset(b, 0, sizeof b);
        len = 16 + hdrlen;
        memcpy(b + 4, &type, 2);
        memcpy(b + 6, &flags, 2);
        memcpy(b + 8, &seq, 4);
    }
    u8 *hdr() { return b + 16; }
    // Appends one attribute. Its length field counts the 4-byte header and the data but not the
    // padding, while len moves on to the next multiple of 4. A u32 takes 8 bytes.
    void put(u16 type, const void *data, u16 n)
    {
        const u16 alen = (u16)(4 + n);
        memcpy(b + len, &alen, 2);
        memcpy(b + len + 2, &type, 2);
        memcpy(b + len + 4, data, n);
        len += (alen + 3u) & ~3u;
    }
    void put_u32(u16 type, u32 v) { put(type, &v, 4); }
};

alignas(4) u8 rx[8192];

// Sends the message; the error of the first ack or done message (0 for a
// reply), and its extended-ack text in text.
long exchange(int nl, nl_msg &m, const char **text, u16 *first_type = nullptr)
{
    memcpy(m.b, &m.len, 4);
    struct {
        u16 family, pad;
        u32 pid, groups;
    } to = {AF_NETLINK, 0, 0, 0};
    // A short send is reported as -EIO, which none of the checks expects.
    if (sys(__NR_sendto, nl, m.b, m.len, 0, &to, (int)sizeof to) != (long)m.len)
        return -EIO;
    *text = nullptr;
    // This receive blocks, so a message passed in must be one the kernel answers: an acknowledged
    // add, a query, or a request that is refused. Only the first message in the buffer is looked
    // at.
    const long n = sys(__NR_recvfrom, nl, rx, sizeof rx, 0, nullptr, nullptr);
    if (n < 20)
        return -EIO;
    u16 type, flags;
    u32 mlen;
    memcpy(&mlen, rx, 4);
    memcpy(&type, rx + 4, 2);
    memcpy(&flags, rx + 6, 2);
    // A return of 0 can mean an acknowledgement or a data reply; the type tells the caller which
    // one came.
    if (first_type)
        *first_type = type;
    if (type != 2 && type != 3)
        return 0;
    s32 err;
    memcpy(&err, rx + 16, 4);
    // Attributes after the echoed header (or the whole request when 0x100 is clear).
    u32 off = 20 + ((flags & 0x100) ? 16 : m.len);
    // A done message echoes no request, so its attributes follow the 4-byte status directly.
    if (type == 3)
        off = 20;
    while (off + 4 <= mlen) {
        u16 alen, atype;
        memcpy(&alen, rx + off, 2);
        memcpy(&atype, rx + off + 2, 2);
        if (alen < 4)
            break;
        // The text is left in rx, so the pointer is good only until the next exchange overwrites
        // the buffer.
        if (atype == 1)
            *text = reinterpret_cast<const char *>(rx + off + 4);
        off += (alen + 3u) & ~3u;
    }
    return err;
}

// Begins a message for one exact source and group, both with 32-bit prefixes. The protocol decides
// the entry's fate: 17 makes one that goes with the daemon, 4 a static one.
void route_start(nl_msg &m, u16 type, u16 flags, u32 seq, u8 protocol)
{
    m.start(type, flags, seq, 12);
    u8 *r = m.hdr();
    r[0] = 128; // family
    r[1] = 32;  // destination length
    r[2] = 32;
    r[5] = protocol;
    r[7] = 5; // multicast
}

// Adds the next hops as 8-byte records: length, flags, hops and interface index. Each record names
// lo. The buffer has room for 40 records, which covers the 33 of the refusal test.
void put_multipath(nl_msg &m, unsigned records)
{
    u8 nh[40 * 8] = {};
    for (unsigned i = 0; i < records; i++) {
        const u16 l = 8;
        memcpy(nh + 8 * i, &l, 2);
        nh[8 * i + 3] = 1; // hops: the threshold
        const s32 idx = LO;
        memcpy(nh + 8 * i + 4, &idx, 4);
    }
    m.put(9, nh, (u16)(8 * records));
}

// Runs after slots_entries_and_counters, because the adds name lo as the incoming interface and
// need its slot. It ends the daemon role of ctl with MRT_DONE, so the caller gets the socket back
// without slots. A false return means that no netlink socket could be opened.
bool route_messages(int ctl)
{
    int nl = (int)sys(__NR_socket, AF_NETLINK, SOCK_RAW, 0);
    CHECK("a route netlink socket", nl >= 0);
    if (nl < 0)
        return false;
    int one = 1;
    CHECK_EQ("extended acks", sys(__NR_setsockopt, nl, SOL_NETLINK, NETLINK_EXT_ACK, &one, 4), 0);
    CHECK_EQ("strict checks", sys(__NR_setsockopt, nl, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, 4), 0);
    const char *text = nullptr;
    nl_msg m;

    m.start(26, 0x1, 1, 12);
    m.hdr()[0] = 128;
    m.hdr()[3] = 4; // TOS
    CHECK_EQ("a strict get with a TOS", exchange(nl, m, &text), -EINVAL);
    CHECK("says why", text && !strcmp(text, "ipv4: Invalid values in header for multicast route get request"));

    m.start(18, 0x1 | 0x300, 2, 16);
    m.hdr()[0] = 128;
    m.put_u32(29, 0); // 8 bytes after the interface header
    CHECK_EQ("a 40-byte strict link dump", exchange(nl, m, &text), -EINVAL);
    CHECK("says why", text && !strcmp(text, "Invalid data after header in ipmr link dump"));

    // Entries by message: a dynamic one and a static one.
    const u32 src = ip(10, 1, 1, 1);
    route_start(m, 24, 0x1 | 0x4, 3, 17);
    m.put_u32(2, src);
    m.put_u32(1, ip(239, 5, 5, 5));
    m.put_u32(3, LO);
    put_multipath(m, 1);
    CHECK_EQ("a daemon's entry by message", exchange(nl, m, &text), 0);
    route_start(m, 24, 0x1 | 0x4, 4, 4);
    m.put_u32(2, src);
    m.put_u32(1, ip(239, 5, 5, 6));
    m.put_u32(3, LO);
    // 32 is the number of thresholds in an entry, so this is the largest list that fits and the 33
    // below is the first that does not.
    put_multipath(m, 32);
    CHECK_EQ("a static one with 32 next hops", exchange(nl, m, &text), 0);
    route_start(m, 24, 0x1 | 0x4, 5, 4);
    m.put_u32(2, src);
    m.put_u32(1, ip(239, 5, 5, 7));
    m.put_u32(3, LO);
    put_multipath(m, 33);
    CHECK_EQ("33 next hops are too many", exchange(nl, m, &text), -EINVAL);
    route_start(m, 24, 0x1 | 0x4, 6, 3);
    m.put_u32(1, ip(239, 5, 5, 8));
    CHECK_EQ("protocol 3 is neither", exchange(nl, m, &text), -EINVAL);

    m.start(26, 0x1, 7, 12);
    m.hdr()[0] = 128;
    m.hdr()[1] = 32;
    m.hdr()[2] = 32;
    m.put_u32(2, src);
    m.put_u32(1, ip(239, 5, 5, 5));
    u16 type = 0;
    CHECK_EQ("a route query", exchange(nl, m, &text, &type), 0);
    CHECK("is answered with a route of family 128", type == 24 && rx[16] == 128 && rx[16 + 7] == 5);

    // Both rows are searched in one snapshot, so the two entries exist side by side before the
    // flush.
    CHECK("both are in ip_mr_cache", proc_has("/proc/net/ip_mr_cache", "EF050505 0A010101 0 ") &&
                                         strstr(proc, "EF050506 0A010101 0 ") != nullptr);
    // The daemon leaves: its slots and entries go, static ones stay.
    CHECK_EQ("the control socket leaves", set_int(ctl, MRT_DONE, 0), 0);
    // Takes a new snapshot after the flush; the two checks that follow search it again.
    CHECK("the dynamic entry is gone", !proc_has("/proc/net/ip_mr_cache", "EF050505"));
    CHECK("the static one stays", strstr(proc, "EF050506 0A010101 0 ") != nullptr);
    CHECK("so is the one the option made", strstr(proc, "EF010101") == nullptr);
    CHECK("lo's slot went with it", !proc_has("/proc/net/ip_mr_vif", " lo "));
    sys_close(nl);
    return true;
}


// --- The daemon on eth0 -----------------------------------------------------------

constexpr u32 PEER = ip(192, 0, 2, 2);
constexpr int MSG_DONTWAIT = 0x40;
constexpr u16 TRIGGER_PORT = 7001;

// Splits the time into whole seconds and nanoseconds: 11000 ms gives 11 and 0, 100 ms gives 0 and
// 100000000. The largest remainder, 999 ms, still fits in an s32.
void nap_ms(long ms)
{
    struct {
        s32 sec, nsec;
    } ts = {(s32)(ms / 1000), (s32)(ms % 1000) * 1000000};
    (void)sys(__NR_nanosleep, &ts, nullptr);
}

// Returns -1 when the ioctl fails, for instance for an unknown name. The name and its terminator
// must fit in 16 bytes.
int ifindex_of(int fd, const char *name)
{
    struct {
        char name[16];
        s32 index;
        u8 pad[12];
    } r = {};
    memcpy(r.name, name, strlen(name) + 1);
    return sys(__NR_ioctl, fd, 0x8933, &r) ? -1 : r.index;
}

// Asks the peer to send count datagrams to the group, and waits for its "ok".
bool peer_sends(int udp, u32 group, int count)
{
    char text[48];
    const int n = snprintf(text, sizeof text, "%u.%u.%u.%u %d", group >> 24, (group >> 16) & 255, (group >> 8) & 255,
                           group & 255, count);
    sockaddr_in to = {AF_INET, TRIGGER_PORT, PEER, {}};
    if (sys(__NR_sendto, udp, text, n, 0, &to, (int)sizeof to) != n)
        return false;
    char ok[8];
    // The answer is judged by its length of 3 bytes alone; the wait for it has no time limit.
    return sys(__NR_recvfrom, udp, ok, sizeof ok, 0, nullptr, nullptr) == 3;
}

alignas(4) u8 up_buf[2048];

// The next upcall on the control socket (protocol byte 0; the raw IGMP
// socket's other traffic is passed over), or its length 0 after 5 s.
long next_upcall(int ctl)
{
    // Only a failed receive sleeps, so 50 empty polls of 100 ms make the 5 s. A packet that is
    // passed over uses up a turn without a pause.
    for (int i = 0; i < 50; i++) {
        const long n = sys(__NR_recvfrom, ctl, up_buf, sizeof up_buf, MSG_DONTWAIT, nullptr, nullptr);
        if (n >= 20 && up_buf[9] == 0)
            return n;
        if (n < 0)
            nap_ms(100);
    }
    return 0;
}

// Plays the daemon from start to end on one control socket. The order matters: both slots must
// exist before the entry that joins them, and the unrouted flow is finished with before the routed
// one, so that their upcalls do not mix.
int wire()
{
    int ctl = (int)sys(__NR_socket, AF_INET, SOCK_RAW, 2);
    CHECK("a raw IGMP socket opens", ctl >= 0);
    CHECK_EQ("it becomes the control socket", set_int(ctl, MRT_INIT, 1), 0);
    const int eth0 = ifindex_of(ctl, "eth0");
    CHECK("eth0 is there", eth0 > 0);
    vifctl vc = {0, 0x8, 1, 0, eth0, 0};
    CHECK_EQ("eth0 becomes slot 0", sys(__NR_setsockopt, ctl, SOL_IP, MRT_ADD_VIF, &vc, (int)sizeof vc), 0);
    // The register slot has no device behind it, so its interface index is 0.
    vifctl reg = {1, 0x4, 1, 0, 0, 0};
    CHECK_EQ("the register slot 1", sys(__NR_setsockopt, ctl, SOL_IP, MRT_ADD_VIF, &reg, (int)sizeof reg), 0);
    int udp = (int)sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);

    // A flow without a route: one upcall of kind 1 from slot 0.
    const u32 unrouted = ip(239, 2, 2, 2);
    CHECK("the peer sends to 239.2.2.2", peer_sends(udp, unrouted, 2));
    long n = next_upcall(ctl);
    // 28 bytes are the 20-byte header, whose fields carry the kind, slot, source and group, and 8
    // bytes more.
    CHECK_EQ("a new flow is reported", n, 28);
    CHECK("as kind 1 on slot 0", up_buf[8] == 1 && up_buf[10] == 0 && up_buf[11] == 0);
    u32 src, grp;
    memcpy(&src, up_buf + 12, 4);
    memcpy(&grp, up_buf + 16, 4);
    CHECK("from the peer to the group", src == PEER && grp == unrouted);
    // Two datagrams were sent, but the second joins the entry already waiting and raises no
    // upcall. This call runs through its full 5 s.
    CHECK_EQ("and only once", next_upcall(ctl), 0);
    printf("upcall: New multicast data from %u.%u.%u.%u to group %u.%u.%u.%u on VIF %u\n", src >> 24,
           (src >> 16) & 255, (src >> 8) & 255, src & 255, grp >> 24, (grp >> 16) & 255, (grp >> 8) & 255,
           grp & 255, up_buf[10]);
    // Nobody answers: the held entry goes after 10 s.
    nap_ms(11000);
    CHECK("the unresolved entry has expired", !proc_has("/proc/net/ip_mr_cache", "EF020202"));

    // An entry from eth0 to the register slot: each packet of the flow
    // comes back whole (kind 3).
    const u32 routed = ip(239, 1, 1, 1);
    CHECK_EQ("an entry to the register slot", add_mfc(ctl, PEER, routed, 0, 1, 1), 0);
    CHECK("the peer sends to 239.1.1.1", peer_sends(udp, routed, 3));
    int whole = 0;
    // Stops at the third match to save the 5 s wait for an upcall that will not come. If fewer
    // arrive, the zero from next_upcall ends the loop.
    while ((n = next_upcall(ctl)) > 0) {
        memcpy(&grp, up_buf + 16, 4);
        // The original packet starts at byte 20, after the upcall's header. 0x45 there is an IPv4
        // header of five words, and a length above 40 means that data follows both headers.
        if (up_buf[8] == 3 && up_buf[10] == 1 && grp == routed && n > 40 && up_buf[20] == 0x45)
            whole++;
        if (whole == 3)
            break;
    }
    CHECK_EQ("three whole packets from the register slot", whole, 3);
    sg_req sr = {PEER, routed, 0, 0, 0};
    CHECK_EQ("the flow's counters", sys(__NR_ioctl, ctl, SIOCGETSGCNT, &sr), 0);
    CHECK("count three packets", sr.pktcnt == 3 && sr.wrong_if == 0);
    vif_req vr = {1, {}, 0, 0, 0, 0};
    // The routed flow is the only one sent out through slot 1, so the slot's bytes must equal the
    // flow's.
    CHECK("the register slot sent them",
          sys(__NR_ioctl, ctl, SIOCGETVIFCNT, &vr) == 0 && vr.ocount == 3 && vr.obytes == sr.bytecnt);
    vr.vifi = 0;
    CHECK("eth0 took them in", sys(__NR_ioctl, ctl, SIOCGETVIFCNT, &vr) == 0 && vr.icount >= 3);

    // The script looks at the tables while the daemon holds them.
    const long mark = sys_open("/tmp/mr-ready", 01 | 0100, 0644); // write, create
    CHECK("ready", mark >= 0);
    if (mark >= 0)
        sys_close((int)mark);
    // Waits up to 300 times 100 ms, which is 30 s, for the script's file. ctl stays open
    // meanwhile, as closing it would flush the tables the script reads.
    for (int i = 0; i < 300 && !path_exists("/tmp/mr-done"); i++)
        nap_ms(100);
    sys_close(udp);
    sys_close(ctl);
    return check_failures ? 1 : 0;
}

} // namespace

// Without "wire" the steps build on each other through one socket: it becomes the control socket,
// gets a slot and an entry, and loses them in route_messages.
int main(int argc, char **argv, char **)
{
    if (argc > 1 && !strcmp(argv[1], "wire"))
        return wire();
    int fd = (int)sys(__NR_socket, AF_INET, SOCK_RAW, 2);
    CHECK("a raw IGMP socket opens", fd >= 0);
    if (fd < 0)
        return 1;
    CHECK_EQ("lo is up with 127.0.0.1", lo_up(fd), 0);
    control_options(fd);
    slots_entries_and_counters(fd);
    route_messages(fd);
    // An MRT_INIT while the role was taken gave -EADDRINUSE, so success here shows that MRT_DONE
    // released it.
    CHECK_EQ("it may become the control socket again", set_int(fd, MRT_INIT, 1), 0);
    sys_close(fd);
    // This time the role was given up by the close alone, without MRT_DONE.
    int again = (int)sys(__NR_socket, AF_INET, SOCK_RAW, 2);
    CHECK_EQ("after a close another may", set_int(again, MRT_INIT, 1), 0);
    sys_close(again);
    return check_failures ? 1 : 0;
}
