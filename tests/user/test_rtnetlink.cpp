// Routing netlink from user space: a table of requests with the answer
// each must get (dispatcher checks, the family-0 fallback, link get and
// dump, statistics), the group-30 bind check, and the same refusals once
// the program has given up its privileges.
#include "lib/user.h"

namespace {

constexpr int AF_NETLINK = 16, SOCK_RAW = 3, SOL_NETLINK = 270, NETLINK_ROUTE = 0;
constexpr int ADD_MEMBERSHIP = 1;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr u16 F_REQUEST = 1, F_ACK = 4, F_DUMP = 0x300;
constexpr u16 T_ERROR = 2, T_DONE = 3;

// Port id 0 has a double role: as a destination it is the kernel, and in a bind it asks the kernel
// to choose an id for the socket. The same {family, 0, 0, 0} value therefore serves both
// send_to_kernel and route_socket.
struct nl_addr {
    u16 family, pad;
    u32 pid, groups;
};
// The header takes 16 bytes. `len` counts the header and the payload but not the padding after
// them, so a reader has to round it up to 4 to find the next message. Replies repeat the request's
// `seq`, which is how they are matched here.
struct nl_hdr {
    u32 len;
    u16 type, flags;
    u32 seq, pid;
};

long send_to_kernel(int fd, const void *p, unsigned long n)
{
    nl_addr a = {AF_NETLINK, 0, 0, 0};
    return sys(__NR_sendto, fd, p, n, 0, &a, (int)sizeof a);
}

// The one receive buffer for final_status, ask_index_1 and netns_child. Pointers into it, such as
// the result of ask_index_1, hold only until the next receive. The alignment lets headers be read
// in place through a cast.
alignas(4) u8 rx[16384];

// The final status of a request: the error of its acknowledgement, or the
// status of the done message that ends its dump; `msgs` counts the data
// messages before it. 1 when nothing final arrived.
long final_status(int fd, u32 seq, int *msgs)
{
    *msgs = 0;
    // A dump may span several datagrams, so one receive need not reach the done message. The bound
    // ends the wait if replies keep coming without a final one.
    for (int rounds = 0; rounds < 64; rounds++) {
        // Without waiting, a request that got no answer ends in a negative result and a status of
        // 1 instead of hanging the program.
        long r = sys(__NR_recvfrom, fd, rx, sizeof rx, MSG_DONTWAIT, nullptr, nullptr);
        if (r <= 0)
            return 1;
        for (long off = 0; off + 16 <= r;) {
            auto *h = reinterpret_cast<const nl_hdr *>(rx + off);
            // A length under 16 cannot be a whole message, and a length of 0 would leave `off`
            // where it is and loop forever.
            if (h->len < 16)
                return 1;
            // Messages with another number are stepped over and not counted, so a late answer to
            // an earlier request is not taken for this one.
            if (h->seq == seq) {
                // Both kinds begin their payload with a signed 32-bit status, 0 or a negative
                // errno, so the caller can compare either with `want` directly.
                if (h->type == T_ERROR || h->type == T_DONE)
                    return *reinterpret_cast<const s32 *>(rx + off + 16);
                ++*msgs;
            }
            // Messages start at multiples of 4: a length of 17 moves on by 20, a length of 36 by
            // exactly 36.
            off += (h->len + 3) & ~3u;
        }
    }
    return 1;
}

struct request_case {
    const char *what;
    u16 type;
    u16 flags;
    u8 family;
    u32 payload; // bytes after the header: 0, 1 (family only) or 16
    // Sent only when `payload` is at least 12; the shorter requests have no room for it.
    s32 index;
    // 0 or a negative errno. final_status answers 1 when nothing final came, which matches no row
    // of either table.
    long want;
};

// Answers for the privileged program.
constexpr request_case cases[] = {
    {"type 116 is refused", 116, F_REQUEST | F_ACK, 0, 16, 0, -EOPNOTSUPP},
    {"a header-only request is acknowledged", 19, F_REQUEST | F_ACK, 0, 0, 0, 0},
    {"link dump ends with status 0", 18, F_REQUEST | F_DUMP, 0, 16, 0, 0},
    {"family 2 link dump is served by family 0", 18, F_REQUEST | F_DUMP, 2, 16, 0, 0},
    {"a family-byte link dump is accepted", 18, F_REQUEST | F_DUMP, 0, 1, 0, 0},
    {"get link without index or name", 18, F_REQUEST | F_ACK, 0, 16, 0, -EINVAL},
    {"get link of a missing index", 18, F_REQUEST | F_ACK, 0, 16, 9999, -ENODEV},
    {"delete link of a missing index", 17, F_REQUEST | F_ACK, 0, 16, 9999, -ENODEV},
    {"set link of a missing index", 19, F_REQUEST | F_ACK, 0, 16, 9999, -ENODEV},
    {"set link naming no device", 19, F_REQUEST | F_ACK, 0, 16, 0, -EINVAL},
    {"a do request of family 200 falls back to family 0", 18, F_REQUEST | F_ACK, 200, 16, 9999, -ENODEV},
    {"statistics of a missing index", 94, F_REQUEST | F_ACK, 0, 12, 9999, -ENODEV},
    {"a statistics dump without a mask", 94, F_REQUEST | F_DUMP, 0, 12, 0, -EINVAL},
    {"a bridge-family fdb dump ends with status 0", 30, F_REQUEST | F_DUMP, 7, 12, 0, 0},
    {"fdb add without an address", 28, F_REQUEST | F_ACK, 7, 12, 1, -EINVAL},
    {"fdb get of nothing", 30, F_REQUEST | F_ACK, 7, 12, 0, -EINVAL},
    {"bridge set link of another family's header", 19, F_REQUEST | F_ACK, 7, 16, 9999, -ENODEV},
};

// The same requests from an unprivileged sender.
constexpr request_case unprivileged[] = {
    {"unprivileged delete link", 17, F_REQUEST | F_ACK, 0, 16, 9999, -EPERM},
    {"unprivileged set link", 19, F_REQUEST | F_ACK, 0, 16, 1, -EPERM},
    {"unprivileged new link property", 108, F_REQUEST | F_ACK, 0, 16, 1, -EPERM},
    {"unprivileged get link still answers", 18, F_REQUEST | F_ACK, 0, 16, 9999, -ENODEV},
    {"unprivileged link dump", 18, F_REQUEST | F_DUMP, 0, 16, 0, 0},
    {"unprivileged fdb delete", 29, F_REQUEST | F_ACK, 7, 12, 1, -EPERM},
    {"unprivileged fdb dump", 30, F_REQUEST | F_DUMP, 7, 12, 0, 0},
};

// Each case gets its own sequence number, seq0 + i. The first table starts at 100 and the link and
// statistics requests on the same socket use 300 and 301, so the ranges stay apart.
void run_cases(int fd, const request_case *c, int n, u32 seq0)
{
    for (int i = 0; i < n; i++) {
        // Cleared for each case, so the padding and the header fields not set below go out as
        // zero.
        alignas(4) u8 b[64] = {};
        const u32 seq = seq0 + (u32)i;
        auto *h = reinterpret_cast<nl_hdr *>(b);
        *h = {16 + c[i].payload, c[i].type, c[i].flags, seq, 0};
        if (c[i].payload)
            b[16] = c[i].family;
        // The 12-byte and the 16-byte family headers both keep the index 4 bytes in, at byte 20 of
        // the message.
        if (c[i].payload >= 12)
            memcpy(b + 20, &c[i].index, 4);
        // The message is sent with its padding while `len` stays exact: a payload of 1 gives a
        // `len` of 17 and 20 bytes sent, a payload of 12 gives 28 for both.
        CHECK_EQ(c[i].what, send_to_kernel(fd, b, (16 + c[i].payload + 3) & ~3u), (long)((16 + c[i].payload + 3) & ~3u));
        int msgs;
        // Reading up to the final status also empties the socket of this case's messages before
        // the next request is sent.
        CHECK_EQ(c[i].what, final_status(fd, seq, &msgs), c[i].want);
    }
}

// A wireless-extensions request on a device name; the answer.
long wext(int fd, unsigned int cmd, const char *name)
{
    // The copy leaves out the terminator; the zeroed buffer supplies it.
    alignas(4) u8 req[32] = {};
    memcpy(req, name, strlen(name));
    return sys(__NR_ioctl, fd, cmd, req);
}

// The first reply message of a request for index 1, or null.
const nl_hdr *ask_index_1(int fd, u16 type, u32 seq, u32 mask)
{
    alignas(4) u8 b[32] = {};
    // 28 is the header plus the 12-byte statistics header, 32 the header plus the 16-byte link
    // header. The acknowledgement flag is left out, so a successful get queues its data message
    // alone and the single receive below leaves nothing behind.
    auto *h = reinterpret_cast<nl_hdr *>(b);
    *h = {type == 94 ? 28u : 32u, type, F_REQUEST, seq, 0};
    const s32 one = 1;
    memcpy(b + 20, &one, 4);
    // The mask is the last word of the 12-byte statistics header, after the family, its padding
    // and the index.
    if (type == 94)
        memcpy(b + 24, &mask, 4);
    if (send_to_kernel(fd, b, h->len) != (long)h->len)
        return nullptr;
    // This receive waits, unlike the one in final_status. A refusal still arrives, as an error
    // message, and is turned into null below.
    long r = sys(__NR_recvfrom, fd, rx, sizeof rx, 0, nullptr, nullptr);
    auto *reply = reinterpret_cast<const nl_hdr *>(rx);
    return r >= 16 && reply->seq == seq && reply->type != T_ERROR ? reply : nullptr;
}

// One attribute of a link message, or null.
const u8 *link_attr(const nl_hdr *h, u16 type, unsigned int hdrlen, u16 *len)
{
    // Attributes begin after the message header and the family header: byte 32 for a link message
    // (hdrlen 16), 28 for statistics (12), 20 for a name-space id (4).
    for (u32 off = 16 + hdrlen; off + 4 <= h->len;) {
        u16 alen, atype;
        memcpy(&alen, reinterpret_cast<const u8 *>(h) + off, 2);
        memcpy(&atype, reinterpret_cast<const u8 *>(h) + off + 2, 2);
        // The attribute length includes its own 4 header bytes; a smaller value, 0 above all,
        // would stop the walk from advancing.
        if (alen < 4)
            return nullptr;
        // The top two bits of an attribute type are flags and are masked off before the
        // comparison. `*len` is written only on a match and keeps its old value otherwise.
        if ((atype & 0x3fff) == type) {
            *len = (u16)(alen - 4);
            return reinterpret_cast<const u8 *>(h) + off + 4;
        }
        // The padding is not part of the attribute length: "lo" with its terminator has length 7
        // and the next attribute starts 8 bytes on.
        off += (alen + 3u) & ~3u;
    }
    return nullptr;
}

// "lo" is index 1 with the loopback settings, and what it sent it received.
void loopback_is_index_1(int fd)
{
    const nl_hdr *h = ask_index_1(fd, 18, 300, 0);
    CHECK("index 1 answers a get link", h != nullptr);
    if (!h)
        return;
    u16 type;
    u32 flags, mtu = 0;
    // In the link header the device type is at byte 2 and the flags are at byte 8, which makes
    // them bytes 18 and 24 of the message.
    memcpy(&type, reinterpret_cast<const u8 *>(h) + 18, 2);
    memcpy(&flags, reinterpret_cast<const u8 *>(h) + 24, 4);
    CHECK_EQ("index 1 is of the loopback type", (long)type, 772L);
    CHECK("index 1 carries the loopback flag", flags & 0x8);
    u16 len = 0;
    const u8 *name = link_attr(h, 3, 16, &len);
    // Three bytes take in the terminator, so a longer name that merely starts with "lo" does not
    // match.
    CHECK("index 1 is named lo", name && len >= 3 && !memcmp(name, "lo", 3));
    const u8 *m = link_attr(h, 4, 16, &len);
    // Without the attribute `mtu` stays 0 and the check below reports it.
    if (m)
        memcpy(&mtu, m, 4);
    CHECK_EQ("lo's MTU", (long)mtu, 65536L);

    // A frame through lo first, so that the equality below counts traffic.
    const int pkt = (int)sys(__NR_socket, 17, SOCK_RAW, 0);
    struct {
        char name[16];
        s16 flags;
        char pad[14];
    } ifr = {};
    memcpy(ifr.name, "lo", 3);
    CHECK_EQ("lo's flags are read", sys(__NR_ioctl, pkt, 0x8913, &ifr), 0);
    // The flags were read first because the set call replaces them as a whole; only the up bit is
    // added.
    ifr.flags |= 1;
    CHECK_EQ("lo is brought up", sys(__NR_ioctl, pkt, 0x8914, &ifr), 0);
    alignas(4) u8 frame[60] = {};
    frame[12] = 0x88;
    frame[13] = 0xB6; // not the packet program's type: the programs may run at once
    // A link-layer address written byte by byte: the family 17 as two bytes, high byte first, and
    // the interface index at byte 4.
    alignas(4) u8 ll[20] = {0, 17};
    const s32 lo_index = 1;
    memcpy(ll + 4, &lo_index, 4);
    CHECK_EQ("a frame is sent on lo", sys(__NR_sendto, pkt, frame, sizeof frame, 0, ll, (int)sizeof ll),
             (long)sizeof frame);
    sys_close(pkt);

    // This request refills `rx`, so `name` and `m` from the link reply must not be used after it.
    h = ask_index_1(fd, 94, 301, 0x1);
    CHECK("lo answers a statistics get", h != nullptr);
    if (!h)
        return;
    const u8 *st = link_attr(h, 1, 12, &len);
    CHECK_EQ("the statistics hold attribute 1 only, of 192 bytes", (long)(st ? len : 0), 192L);
    u16 other_len;
    // The mask 0x1 selects attribute 1 alone. A separate length variable is passed so that these
    // lookups cannot disturb `len`.
    CHECK("and nothing else", !link_attr(h, 2, 12, &other_len) && !link_attr(h, 4, 12, &other_len));
    if (st) {
        // The record opens with four 64-bit counters: packets received, packets sent, bytes
        // received, bytes sent. They are copied out because an attribute is only aligned to 4.
        u64 rxp, txp, rxb, txb;
        memcpy(&rxp, st, 8);
        memcpy(&txp, st + 8, 8);
        memcpy(&rxb, st + 16, 8);
        memcpy(&txb, st + 24, 8);
        // Equality alone would also hold for counters that never moved; txp > 0 rules that out,
        // and the frame sent above makes it true.
        CHECK("lo received what it sent", rxp == txp && rxb == txb && txp > 0);
    }
}

// Declared ahead because netns_child uses it before its definition.
int route_socket();

// A name-space id request naming process 1's (the initial) name space.
long nsid_request(int fd, u16 type, u16 flags, u32 seq, s32 nsid)
{
    // The 36 bytes are the 16-byte header, a 4-byte family header left zero, and two attributes of
    // 8 bytes each, a 4-byte attribute header and a 4-byte value. The id therefore lands at byte
    // 24 and the process number at byte 32.
    alignas(4) u8 b[36] = {};
    auto *h = reinterpret_cast<nl_hdr *>(b);
    *h = {36, type, flags, seq, 0};
    const u16 nsid_attr[2] = {8, 1}, pid_attr[2] = {8, 2};
    const u32 pid = 1;
    memcpy(b + 20, nsid_attr, 4);
    memcpy(b + 24, &nsid, 4);
    memcpy(b + 28, pid_attr, 4);
    memcpy(b + 32, &pid, 4);
    return send_to_kernel(fd, b, sizeof b);
}

// In a name space of its own: a "lo" of index 1 there too, and an id given
// to the initial name space with message 88 is read back with 90.
int netns_child()
{
    // Every failing step returns its own number, so the value compared with 0 in main tells which
    // one failed.
    if (sys(__NR_unshare, 0x40000000) != 0)
        return 1;
    // A socket belongs to the name space it was created in, so it has to be opened after the
    // unshare.
    int s = route_socket();
    const nl_hdr *h = ask_index_1(s, 18, 400, 0);
    u16 len = 0;
    const u8 *name = h ? link_attr(h, 3, 16, &len) : nullptr;
    if (!name || len < 3 || memcmp(name, "lo", 3))
        return 2;
    if (nsid_request(s, 88, F_REQUEST | F_ACK, 401, 5) != 36)
        return 3;
    int msgs;
    // Taking the acknowledgement here leaves the socket empty, so the plain receive further down
    // gets the answer to request 402.
    if (final_status(s, 401, &msgs) != 0)
        return 4;
    if (nsid_request(s, 90, F_REQUEST, 402, -1) != 36)
        return 5;
    long r = sys(__NR_recvfrom, s, rx, sizeof rx, 0, nullptr, nullptr);
    auto *reply = reinterpret_cast<const nl_hdr *>(rx);
    // 28 bytes are the header, the 4-byte family header and one 8-byte attribute. The answer to a
    // 90 request is itself of type 88.
    if (r < 28 || reply->seq != 402 || reply->type != 88)
        return 6;
    const u8 *id = link_attr(reply, 1, 4, &len);
    // Starts at a value other than the expected 5, so a missing or odd-sized attribute ends in 7.
    s32 got = -1;
    if (id && len == 4)
        memcpy(&got, id, 4);
    sys_close(s);
    return got == 5 ? 0 : 7;
}

int route_socket()
{
    int s = (int)sys(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    nl_addr a = {AF_NETLINK, 0, 0, 0};
    CHECK_EQ("a routing socket binds", sys(__NR_bind, s, &a, (int)sizeof a), 0);
    return s;
}

} // namespace

int main(int, char **, char **)
{
    int s = route_socket();
    CHECK("a routing socket opens", s >= 0);
    run_cases(s, cases, sizeof cases / sizeof cases[0], 100);
    loopback_is_index_1(s);
    int g = 1;
    CHECK_EQ("group 1 is open", sys(__NR_setsockopt, s, SOL_NETLINK, ADD_MEMBERSHIP, &g, 4), 0);
    g = 30;
    CHECK_EQ("root joins group 30", sys(__NR_setsockopt, s, SOL_NETLINK, ADD_MEMBERSHIP, &g, 4), 0);
    sys_close(s);

    char text[4096];
    long n = user_read_file("/proc/net/netlink", text, sizeof text);
    // The text looked for is protocol 0 with port id 0, the id that stands for the kernel.
    CHECK("the routing kernel socket is listed", n > 0 && strstr(text, " 0   0          00000000") != nullptr);

    const char wheader[] = "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                           " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
    n = user_read_file("/proc/net/wireless", text, sizeof text);
    CHECK_EQ("/proc/net/wireless is its two header lines", n, (long)sizeof wheader - 1);
    CHECK("with the header's text", n > 0 && !strncmp(text, wheader, sizeof wheader - 1));
    s = route_socket();
    CHECK_EQ("a wireless get on a missing device", wext(s, 0x8B01, "nodev0"), -ENODEV);
    CHECK_EQ("a wireless set on a missing device", wext(s, 0x8B00, "nodev0"), -ENODEV);
    sys_close(s);

    CHECK_EQ("a new name space has its own lo and ids the initial one with 88 and 90", run_in_child(netns_child), 0L);

    // All three ids change, so root cannot be taken back. Joining group 30, bringing up lo and the
    // new name space needed it, hence the place of this step near the end.
    CHECK_EQ("give up root", sys(__NR_setresuid, 1000, 1000, 1000), 0);
    // Opened after the change, so that the socket itself was also created without privileges.
    s = route_socket();
    // The device does not exist in any of these three calls, so the error shows which test came
    // first: EPERM from the privilege check, ENODEV from the name lookup.
    CHECK_EQ("an unprivileged wireless set is refused first", wext(s, 0x8B00, "nodev0"), -EPERM);
    CHECK_EQ("an unprivileged key get is refused first", wext(s, 0x8B2B, "nodev0"), -EPERM);
    CHECK_EQ("an unprivileged plain get reaches the lookup", wext(s, 0x8B01, "nodev0"), -ENODEV);
    run_cases(s, unprivileged, sizeof unprivileged / sizeof unprivileged[0], 200);
    g = 31;
    CHECK_EQ("group 31 needs the capability", sys(__NR_setsockopt, s, SOL_NETLINK, ADD_MEMBERSHIP, &g, 4), -EPERM);
    g = 1;
    CHECK_EQ("group 1 does not", sys(__NR_setsockopt, s, SOL_NETLINK, ADD_MEMBERSHIP, &g, 4), 0);
    sys_close(s);
    return check_failures ? 1 : 0;
}
