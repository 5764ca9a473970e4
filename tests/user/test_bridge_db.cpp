// The bridge's forwarding and multicast databases from a program, with the
// requests iproute2 cannot send or whose acknowledgement texts it cannot
// print: on its own bridge over ktnet0, each refused neighbour or group
// request answers its error and text and leaves the dump as it was; the
// activity-notification bits, the do-not-refresh attribute, and an
// unprivileged sender who may read but not change. Without the test
// image's ktnet pair there is nothing to bridge.
#include "lib/user.h"

namespace {

constexpr int AF_INET = 2, AF_NETLINK = 16, SOCK_RAW = 3, SOCK_DGRAM = 2;
constexpr int SOL_NETLINK = 270, NETLINK_EXT_ACK = 11;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr u16 F_REQUEST = 1, F_ACK = 4, F_REPLACE = 0x100, F_EXCL = 0x200, F_CREATE = 0x400, F_DUMP = 0x300;
constexpr u16 F_ACK_TLVS = 0x200, F_CAPPED = 0x100;
constexpr u16 T_ERROR = 2, T_DONE = 3;
constexpr u16 NEWLINK = 16, DELLINK = 17, SETLINK = 19;
constexpr u16 NEWNEIGH = 28, DELNEIGH = 29, GETNEIGH = 30, NEWMDB = 84, GETMDB = 86;
constexpr u16 NDA_LLADDR = 2, NDA_CACHEINFO = 3, NDA_MASTER = 9, NDA_FDB_EXT = 14;
constexpr u16 NFEA_NOTIFY = 1, NFEA_DONT_REFRESH = 2;
constexpr u16 NLA_NESTED = 0x8000;
constexpr u8 NTF_USE = 0x01, NTF_SELF = 0x02, NTF_MASTER = 0x04, NTF_EXT_LEARNED = 0x10, NTF_STICKY = 0x40;
constexpr u16 NUD_NOARP = 0x40, NUD_PERMANENT = 0x80;
constexpr u8 FAMILY_BRIDGE = 7;

struct nl_addr {
    u16 family, pad;
    u32 pid, groups;
};
// The header takes 16 bytes, which is the literal 16 used as the start of the fixed part
// throughout the code below.
struct nl_hdr {
    u32 len;
    u16 type, flags;
    u32 seq, pid;
};
struct ndmsg {
    u8 family, pad1;
    u16 pad2;
    s32 ifindex;
    u16 state;
    u8 flags, type;
};
static_assert(sizeof(ndmsg) == 12);
struct ifinfo {
    u8 family, pad;
    u16 type;
    s32 index;
    u32 flags, change;
};
struct port_msg {
    u8 family, pad[3];
    u32 ifindex;
};
// One group record as it travels in requests and dumps. Its 28 bytes are also the amount mdb_dump
// copies per record.
struct mdb_entry {
    u32 ifindex;
    u8 state, flags;
    u16 vid;
    u8 addr[16];
    u8 proto[2]; // network order
    u8 pad[2];
};
static_assert(sizeof(mdb_entry) == 28);

// A request under construction: header, fixed part, attributes.
struct request {
    // The buffer starts zeroed, so the padding between attributes goes out as zeros. A request has
    // to fit these 256 bytes.
    alignas(4) u8 b[256];
    u32 len;
    // Offsets of the attributes opened and not yet closed, innermost last; depth is how many there
    // are, at most four.
    u32 nest[4];
    int depth;

    request(u16 type, u16 flags, const void *fixed, u32 n) : b{}, len(16), nest{}, depth(0)
    {
        // Each constructed request gets its own sequence number, by which ask tells its answers
        // from others. Sending the same object twice reuses the number.
        static u32 seq = 500;
        auto *h = reinterpret_cast<nl_hdr *>(b);
        *h = {0, type, (u16)(F_REQUEST | flags), ++seq, 0};
        memcpy(b + 16, fixed, n);
        // The fixed part is rounded up to 4 bytes because attributes must start aligned: with the
        // 12-byte ndmsg the first one lands at 28.
        len += (n + 3) & ~3u;
    }
    u32 seq() const { return reinterpret_cast<const nl_hdr *>(b)->seq; }
    void attr(u16 type, const void *data, u16 n)
    {
        // The stored length counts the 4-byte header but not the padding, while len moves on by
        // the padded size. A 6-byte address is stored with length 10 and takes 12 bytes.
        const u16 alen = (u16)(4 + n);
        memcpy(b + len, &alen, 2);
        memcpy(b + len + 2, &type, 2);
        if (n)
            memcpy(b + len + 4, data, n);
        len += (alen + 3) & ~3u;
    }
    void u8_attr(u16 type, u8 v) { attr(type, &v, 1); }
    void u32_attr(u16 type, u32 v) { attr(type, &v, 4); }
    void open(u16 type)
    {
        // The attribute is written with length 4, as if empty, and its offset is remembered so
        // that close can fill in the real length once the contents are known.
        nest[depth++] = len;
        attr(type, nullptr, 0);
    }
    void close()
    {
        // Closes the innermost open attribute, so calls must pair with open in reverse order. With
        // a notify value in fdb_req, the outer attribute opens at 40 and len reaches 52, so its
        // length becomes 12, padding of the inner one included.
        const u32 at = nest[--depth];
        const u16 alen = (u16)(len - at);
        memcpy(b + at, &alen, 2);
    }
    const u8 *finish()
    {
        // The total length is known once all attributes are in. ask calls this on every send, so
        // attributes have to be added before that.
        reinterpret_cast<nl_hdr *>(b)->len = len;
        return b;
    }
};

alignas(4) u8 rx[32768];

// What came back for one request; dumps keep their messages' bytes.
struct answer {
    long status;  // the acknowledgement's error or the done status; 1 when none came
    int msgs;     // data messages before it
    char text[96]; // the acknowledgement's message, if any
    // Holds the first data message alone, cut to 256 bytes; entry_of reads its attributes from
    // here.
    alignas(4) u8 first[256];
};

// Filled by ask when keep is set and overwritten by the next such call, so a dump must be worked
// through before another is requested. A message that no longer fits is left out whole.
alignas(4) u8 dumped[16384];
u32 dumped_len;

// Sends the request, then reads datagrams and walks the messages in each until the acknowledgement
// or the end of the dump arrives. The receive blocks, so a request has to carry F_ACK or F_DUMP to
// be sure of an ending. Status stays 1 if sending or receiving fails or a message is malformed,
// which matches neither success nor a negative error.
answer ask(int fd, request &rq, bool keep = false)
{
    answer a = {1, 0, {}, {}};
    if (keep)
        dumped_len = 0;
    nl_addr to = {AF_NETLINK, 0, 0, 0};
    const u8 *p = rq.finish();
    if (sys(__NR_sendto, fd, p, rq.len, 0, &to, (int)sizeof to) != (long)rq.len)
        return a;
    for (int rounds = 0; rounds < 64; rounds++) {
        const long r = sys(__NR_recvfrom, fd, rx, sizeof rx, 0, nullptr, nullptr);
        if (r <= 0)
            return a;
        for (long off = 0; off + 16 <= r;) {
            auto *h = reinterpret_cast<const nl_hdr *>(rx + off);
            // A length below the header size would stall the walk, and one past the received bytes
            // would read stale data, so either ends it.
            if (h->len < 16 || off + h->len > (unsigned long)r)
                return a;
            // Messages with another sequence number, such as a leftover of an earlier request, are
            // stepped over.
            if (h->seq == rq.seq()) {
                if (h->type == T_ERROR || h->type == T_DONE) {
                    // Both kinds of closing message carry a signed 32-bit result straight after
                    // the 16-byte header.
                    a.status = *reinterpret_cast<const s32 *>(rx + off + 16);
                    if (h->type == T_ERROR && (h->flags & F_ACK_TLVS)) {
                        const auto *orig = reinterpret_cast<const nl_hdr *>(rx + off + 20);
                        // The acknowledgement holds its header (16), the error (4) and then the
                        // request it answers, so the attributes start after that echo. A capped
                        // one echoes just the 16-byte header, giving 36; otherwise the whole
                        // request is echoed, and one of 40 bytes gives 60.
                        u32 at = 20 + ((h->flags & F_CAPPED) ? 16 : ((orig->len + 3) & ~3u));
                        while (at + 4 <= h->len) {
                            u16 alen, type;
                            memcpy(&alen, rx + off + at, 2);
                            memcpy(&type, rx + off + at + 2, 2);
                            // A length under 4 cannot cover the attribute's own header, and a
                            // length of 0 would keep the loop in place.
                            if (alen < 4)
                                break;
                            // Attribute 1 is the message text. The copy is bounded by the smaller
                            // of the payload and the 96-byte buffer.
                            if (type == 1)
                                (void)strscpy(a.text, reinterpret_cast<const char *>(rx + off + at + 4),
                                              alen - 4u < sizeof a.text ? alen - 4u : sizeof a.text);
                            at += (alen + 3) & ~3u;
                        }
                    }
                    return a;
                }
                if (!a.msgs)
                    memcpy(a.first, rx + off, h->len < sizeof a.first ? h->len : sizeof a.first);
                if (keep && dumped_len + h->len <= sizeof dumped) {
                    memcpy(dumped + dumped_len, rx + off, h->len);
                    dumped_len += h->len;
                }
                a.msgs++;
            }
            off += (h->len + 3) & ~3u;
        }
    }
    return a;
}

// The attribute of a message (fixed part n bytes), or null.
const u8 *find_attr(const u8 *msg, u32 fixed, u16 want, u16 *n)
{
    // Returns a pointer into msg itself, past the attribute's 4-byte header, with the payload
    // length in *n. When nothing matches or a length is malformed the result is null and *n keeps
    // its old value.
    const u32 len = reinterpret_cast<const nl_hdr *>(msg)->len;
    for (u32 at = 16 + fixed; at + 4 <= len;) {
        u16 alen, type;
        memcpy(&alen, msg + at, 2);
        memcpy(&type, msg + at + 2, 2);
        if (alen < 4)
            return nullptr;
        // The nested flag is the top bit of the type, so it is masked off and the attribute is
        // found with or without it.
        if ((type & ~NLA_NESTED) == want) {
            *n = (u16)(alen - 4);
            return msg + at + 4;
        }
        at += (alen + 3) & ~3u;
    }
    return nullptr;
}

int nl_socket()
{
    const long fd = sys(__NR_socket, AF_NETLINK, SOCK_RAW, 0);
    if (fd < 0)
        return -1;
    // Asks for the message texts in acknowledgements. The result is ignored, since without them
    // the text comparisons in refused would fail anyway.
    int one = 1;
    (void)sys(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, 4);
    return (int)fd;
}

int ifindex_of(const char *name)
{
    struct {
        char name[16];
        int index;
        char rest[12];
    } r = {};
    (void)strscpy(r.name, name, sizeof r.name);
    // Any socket serves for the ioctl, so a datagram one is opened just for this call. An unknown
    // name gives -1, which main takes to mean there is no ktnet pair.
    const long s = sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return -1;
    const long err = sys(__NR_ioctl, s, 0x8933, &r);
    sys(__NR_close, s);
    return err ? -1 : r.index;
}

void sleep_ms(long ms)
{
    // Seconds and nanoseconds: 300 ms becomes 0 and 300000000.
    const long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(__NR_nanosleep, ts, 0);
}

// main sets port and make_bridge sets br. The request builders and both dump filters use them, so
// they must be set before any of those run.
int br = -1, port = -1; // the bridge's and ktnet0's indexes

// sta is the entry that is added and kept until clean_up. The second address appears just in
// requests that must fail, so it should not show up in the database.
const u8 sta[6] = {0x02, 0, 0, 0, 0x0d, 0x01};
const u8 other[6] = {0x02, 0, 0, 0, 0x0d, 0x02};

// A neighbour request of the bridge family: notify < 0 leaves attribute
// 14 out; nested false sends it without the nested flag.
request fdb_req(u16 type, u16 flags, int ifindex, u16 state, u8 ntf, const u8 *addr, int notify = -1,
                bool nested = true, bool dont_refresh = false)
{
    ndmsg m = {FAMILY_BRIDGE, 0, 0, ifindex, state, ntf, 0};
    request rq(type, flags, &m, sizeof m);
    rq.attr(NDA_LLADDR, addr, 6);
    // Attribute 14 is opened for either option, so do-not-refresh can be sent without a notify
    // value, as fdb_requests does with notify -1.
    if (notify >= 0 || dont_refresh) {
        rq.open(nested ? (u16)(NDA_FDB_EXT | NLA_NESTED) : NDA_FDB_EXT);
        if (notify >= 0)
            rq.u8_attr(NFEA_NOTIFY, (u8)notify);
        if (dont_refresh)
            rq.attr(NFEA_DONT_REFRESH, nullptr, 0);
        rq.close();
    }
    return rq;
}

// The forwarding entries of the bridge and its port, their sequence
// numbers and cache times blanked: what a refusal must leave alone.
u32 fdb_dump(int fd, u8 *out, u32 cap)
{
    ndmsg m = {FAMILY_BRIDGE, 0, 0, 0, 0, 0, 0};
    request rq(GETNEIGH, F_DUMP, &m, sizeof m);
    // A failed dump returns length 0, which refused treats as a failed check, so two failed dumps
    // do not pass as equal.
    if (ask(fd, rq, true).status != 0)
        return 0;
    u32 n = 0;
    for (u32 off = 0; off + 16 <= dumped_len;) {
        u8 *msg = dumped + off;
        const u32 len = reinterpret_cast<const nl_hdr *>(msg)->len;
        const auto *nd = reinterpret_cast<const ndmsg *>(msg + 16);
        // Entries of other interfaces may change on their own and would spoil the comparison.
        if (nd->ifindex == br || nd->ifindex == port) {
            u16 alen = 0;
            // The cache times advance between two dumps of an untouched entry, so they are zeroed
            // in the kept copy before it is compared.
            if (u8 *ci = const_cast<u8 *>(find_attr(msg, sizeof(ndmsg), NDA_CACHEINFO, &alen)))
                memset(ci, 0, alen);
            // Bytes 8 to 15 of the header are the sequence number and port id. The sequence number
            // differs with each dump request.
            memset(msg + 8, 0, 8);
            if (n + len <= cap) {
                memcpy(out + n, msg, len);
                n += len;
            }
        }
        off += (len + 3) & ~3u;
    }
    return n;
}

// The port's group records (their timers left out) and the router port
// indexes of the bridge, in dump order.
u32 mdb_dump(int fd, u8 *out, u32 cap)
{
    port_msg m = {FAMILY_BRIDGE, {}, 0};
    request rq(GETMDB, F_DUMP, &m, sizeof m);
    if (ask(fd, rq, true).status != 0)
        return 0;
    u32 n = 0;
    // A message needs at least 24 bytes, the 16-byte header and the 8-byte port_msg; its
    // attributes begin there.
    for (u32 off = 0; off + 24 <= dumped_len;) {
        const u8 *msg = dumped + off;
        const u32 len = reinterpret_cast<const nl_hdr *>(msg)->len;
        if (reinterpret_cast<const port_msg *>(msg + 16)->ifindex == (u32)br) {
            // Level 1 (database, router ports), 2 (entries), 3 (records).
            for (u32 a1 = 24; a1 + 4 <= len;) {
                u16 l1;
                memcpy(&l1, msg + a1, 2);
                // Here and in the two inner loops a length under 4 ends the walk of that level,
                // since stepping by it might not advance.
                if (l1 < 4)
                    break;
                for (u32 a2 = a1 + 4; a2 + 4 <= a1 + l1;) {
                    u16 l2;
                    memcpy(&l2, msg + a2, 2);
                    if (l2 < 4)
                        break;
                    // An attribute with room for a 28-byte record (32 with its header) is read as
                    // group records, a smaller one as 4-byte values. Copying exactly 28 bytes
                    // stops short of the timer behind a record, which would differ between two
                    // dumps.
                    const u32 take = l2 >= 4 + 28 ? 28 : 4;
                    for (u32 a3 = a2 + 4; a3 + 4 + take <= a2 + l2 && n + take <= cap;) {
                        u16 l3;
                        memcpy(&l3, msg + a3, 2);
                        if (l3 < 4)
                            break;
                        // The port's records; the bridge's own groups come
                        // and go with its addresses.
                        u32 ifindex;
                        memcpy(&ifindex, msg + a3 + 4, 4);
                        if (take == 4 || ifindex == (u32)port) {
                            memcpy(out + n, msg + a3 + 4, l3 - 4u < take ? l3 - 4u : take);
                            n += take;
                        }
                        a3 += (l3 + 3) & ~3u;
                    }
                    a2 += (l2 + 3) & ~3u;
                }
                a1 += (l1 + 3) & ~3u;
            }
        }
        off += (len + 3) & ~3u;
    }
    return n;
}

alignas(4) u8 before[8192], after[8192];

// A refusal: its error, its text (or none expected), and the dump as it
// was before.
void refused(int fd, request rq, long err, const char *text, const char *what, bool mdb = false)
{
    // The request comes in by value, so callers can pass a temporary and ask can still write its
    // length. The dump is taken directly around the request, so any difference is the request's
    // doing.
    const u32 n = mdb ? mdb_dump(fd, before, sizeof before) : fdb_dump(fd, before, sizeof before);
    answer a = ask(fd, rq);
    CHECK_EQ(what, a.status, err);
    if (text)
        CHECK(text, !strcmp(a.text, text));
    const u32 m = mdb ? mdb_dump(fd, after, sizeof after) : fdb_dump(fd, after, sizeof after);
    // An empty dump fails too. The database therefore needs at least one entry beforehand:
    // fdb_requests and mdb_requests each add one before their first refusal.
    CHECK("and the dump is unchanged", n > 0 && n == m && !memcmp(before, after, n));

}

// The notify value of the entry's attribute 14 (0 when absent) and its
// cache's updated time, through a get.
bool entry_of(int fd, const u8 *addr, int *notify, u32 *updated)
{
    ndmsg m = {FAMILY_BRIDGE, 0, 0, 0, 0, 0, 0};
    // No interface is given, so the master attribute names the bridge to search. F_ACK makes the
    // acknowledgement follow the entry, which is why exactly one data message and status 0 are
    // required.
    request rq(GETNEIGH, F_ACK, &m, sizeof m);
    rq.attr(NDA_LLADDR, addr, 6);
    rq.u32_attr(NDA_MASTER, (u32)br);
    answer a = ask(fd, rq);
    if (a.status != 0 || a.msgs != 1)
        return false;
    u16 n = 0;
    // The payload is itself a list of attributes: four bytes of header, then the value. That puts
    // the notify byte at index 4 and needs a payload of at least 5.
    const u8 *ext = find_attr(a.first, sizeof(ndmsg), NDA_FDB_EXT, &n);
    *notify = ext && n >= 5 ? ext[4] : 0;
    // The cache information is four 32-bit values; updated is the third, at offset 8.
    const u8 *ci = find_attr(a.first, sizeof(ndmsg), NDA_CACHEINFO, &n);
    if (!ci || n != 16)
        return false;
    memcpy(updated, ci + 8, 4);
    return true;
}

void make_bridge(int fd)
{
    ifinfo li = {0, 0, 0, 0, 0, 0};
    request mk(NEWLINK, F_ACK | F_CREATE | F_EXCL, &li, sizeof li);
    // The lengths of both strings include the terminating zero: 5 for "dbr0", 7 for "bridge".
    mk.attr(3, "dbr0", 5);
    mk.open(18);
    mk.attr(1, "bridge", 7);
    mk.open(2 | NLA_NESTED);
    mk.u32_attr(4, 100); // ageing time 1 s: the activity sweep comes soon
    // Two attributes are open here, and the inner one has to be closed first, or the outer length
    // would miss its contents.
    mk.close();
    mk.close();
    CHECK_EQ("a bridge", ask(fd, mk).status, 0);
    br = ifindex_of("dbr0");
    CHECK("has an index", br > 0);
    // A request copies its fixed part on construction, so li can be reused for the next one.
    li.index = port;
    request join(SETLINK, F_ACK, &li, sizeof li);
    join.u32_attr(10, (u32)br);
    CHECK_EQ("ktnet0 joins it", ask(fd, join).status, 0);
    static const int devs[2] = {0, 1};
    for (int which : devs) {
        // The port comes up first, then the bridge. The last two values are flags and change mask,
        // so just bit 0 is touched.
        ifinfo up = {0, 0, 0, which ? br : port, 1, 1};
        request rq(SETLINK, F_ACK, &up, sizeof up);
        CHECK_EQ("up", ask(fd, rq).status, 0);
    }
}

void fdb_requests(int fd)
{
    // This entry outlives the function: the refusals need a dump that is not empty, the
    // unprivileged child reads it, and clean_up deletes it.
    request add = fdb_req(NEWNEIGH, F_ACK | F_CREATE | F_EXCL, port, NUD_NOARP, NTF_MASTER, sta);
    CHECK_EQ("a static entry on the port", ask(fd, add).status, 0);

    // F_CREATE is left out, so an address that is not there yet cannot be added.
    refused(fd, fdb_req(NEWNEIGH, F_ACK, port, NUD_NOARP, NTF_MASTER, other), -ENOENT, nullptr,
            "a new entry without create");
    refused(fd, fdb_req(NEWNEIGH, F_ACK | F_CREATE, port, NUD_NOARP, NTF_MASTER, other, 1, false), -EINVAL,
            "NLA_F_NESTED is missing", "attribute 14 not nested");
    // The value is a set of bits: 1 asks for notification and 2 marks the entry inactive. Marking
    // it inactive without asking for notification is refused, and so is 4 below, which lies
    // outside both bits.
    refused(fd, fdb_req(NEWNEIGH, F_ACK | F_CREATE, port, NUD_NOARP, NTF_MASTER, other, 2), -EINVAL, nullptr,
            "notify value 2");
    refused(fd, fdb_req(NEWNEIGH, F_ACK | F_CREATE, port, NUD_NOARP, NTF_MASTER, other, 4), -EINVAL, nullptr,
            "notify value 4");
    refused(fd, fdb_req(NEWNEIGH, F_ACK | F_CREATE, port, NUD_PERMANENT, NTF_MASTER | NTF_STICKY, other), -EINVAL,
            nullptr, "sticky and permanent");
    refused(fd, fdb_req(NEWNEIGH, F_ACK | F_CREATE, br, NUD_PERMANENT, NTF_SELF | NTF_USE, other), -EINVAL, nullptr,
            "the use flag on the bridge");
    refused(fd, fdb_req(NEWNEIGH, F_ACK | F_CREATE, br, NUD_NOARP, NTF_SELF | NTF_EXT_LEARNED, other), -EINVAL,
            "bridge: FDB entry towards bridge must be permanent", "externally learnt towards the bridge");
    // A get changes nothing, yet it goes through refused as well for its error text and the
    // unchanged dump.
    ndmsg gm = {FAMILY_BRIDGE, 0, 0, 0, 0, 0, 0};
    request get(GETNEIGH, F_ACK, &gm, sizeof gm);
    get.attr(NDA_LLADDR, other, 6);
    get.u32_attr(NDA_MASTER, (u32)br);
    refused(fd, get, -ENOENT, "Fdb entry not found", "a get of a missing entry");

    // Activity notification: reported inactive by the sweep (3), then an
    // add without attribute 14 clears both bits.
    request notify = fdb_req(NEWNEIGH, F_ACK | F_REPLACE, port, NUD_NOARP, NTF_MASTER, sta, 1);
    CHECK_EQ("notify on activity", ask(fd, notify).status, 0);
    int value = -1;
    u32 updated = 0;
    CHECK("reads back", entry_of(fd, sta, &value, &updated) && value == 1);
    // Polls for up to 40 times 100 ms, about 4 s against an ageing time of 1 s, and stops as soon
    // as the value is 3, that is bits 1 and 2 together. A failed read leaves the value as it was,
    // so the loop just tries again.
    for (int i = 0; i < 40 && value != 3; i++) {
        sleep_ms(100);
        (void)entry_of(fd, sta, &value, &updated);
    }
    CHECK_EQ("reported inactive", value, 3);
    request plain = fdb_req(NEWNEIGH, F_ACK | F_REPLACE, port, NUD_NOARP, NTF_MASTER, sta);
    CHECK_EQ("an add without attribute 14", ask(fd, plain).status, 0);
    CHECK("clears both bits", entry_of(fd, sta, &value, &updated) && value == 0);

    // A change that asks not to refresh keeps updated counting; one that
    // does not starts it again.
    sleep_ms(300);
    // The time since the last update, in hundredths of a second. After the 300 ms sleep it should
    // be near 30; the check below asks for 25 to leave some slack.
    u32 was = 0;
    (void)entry_of(fd, sta, &value, &was);
    // Adding the sticky flag makes this a real change to the entry, so the test shows that a
    // change alone does not restart the time when do-not-refresh is sent.
    request keep = fdb_req(NEWNEIGH, F_ACK | F_REPLACE, port, NUD_NOARP, NTF_MASTER | NTF_STICKY, sta, -1, true, true);
    CHECK_EQ("a change without refresh", ask(fd, keep).status, 0);
    CHECK("keeps updated counting", entry_of(fd, sta, &value, &updated) && updated >= was && was >= 25);
    // Dropping the sticky flag is again a real change, this time without the attribute, so updated
    // falls below the value read before.
    request refresh = fdb_req(NEWNEIGH, F_ACK | F_REPLACE, port, NUD_NOARP, NTF_MASTER, sta);
    CHECK_EQ("a change", ask(fd, refresh).status, 0);
    CHECK("starts updated again", entry_of(fd, sta, &value, &updated) && updated < was);
}

request mdb_req(u32 group, u8 state)
{
    // The message names the bridge, while the record inside names the port that joins.
    port_msg m = {FAMILY_BRIDGE, {}, (u32)br};
    request rq(NEWMDB, F_ACK | F_CREATE | F_EXCL, &m, sizeof m);
    mdb_entry e = {};
    e.ifindex = (u32)port;
    e.state = state;
    // The group is split by shifts, so its bytes are in network order on any machine: 0xef030303
    // becomes 239.3.3.3.
    e.addr[0] = (u8)(group >> 24);
    e.addr[1] = (u8)(group >> 16);
    e.addr[2] = (u8)(group >> 8);
    e.addr[3] = (u8)group;
    // Together with the zero left in proto[1] this is 0x0800, IPv4, in network order.
    e.proto[0] = 0x08;
    rq.attr(1, &e, sizeof e);
    return rq;
}

void mdb_requests(int fd)
{
    // This group stays for the refusals below, which need a dump that is not empty, and makes the
    // repeat an attempt to join twice.
    request add = mdb_req(0xef030303u, 1);
    CHECK_EQ("a permanent group on the port", ask(fd, add).status, 0);
    refused(fd, mdb_req(0xef030303u, 1), -EEXIST, "bridge: Group is already joined by port", "the same again",
            true);
    refused(fd, mdb_req(0xe0000005u, 1), -EINVAL, "bridge: IPv4 entry group address is local multicast",
            "a link-local group", true);
    // The port has already joined this group, so the answer also shows that the state is checked
    // before the duplicate.
    refused(fd, mdb_req(0xef030303u, 2), -EINVAL, "bridge: Unknown entry state", "state 2", true);
}

// As user 65534 (child): changes refused, reads allowed.
int unprivileged_requests()
{
    // All three user ids change, so the process cannot switch back; running in a child leaves the
    // parent its rights for clean_up. Each failing step returns its own number, 1 to 5, which
    // shows up in main's check.
    if (sys(__NR_setresuid, 65534, 65534, 65534))
        return 1;
    // The socket is opened after the switch because netlink also considers the credentials a
    // socket was opened with; the parent's would carry root's.
    const int fd = nl_socket();
    if (fd < 0)
        return 2;
    request add = fdb_req(NEWNEIGH, F_ACK | F_CREATE, port, NUD_NOARP, NTF_MASTER, other);
    if (ask(fd, add).status != -EPERM)
        return 3;
    request del = fdb_req(DELNEIGH, F_ACK, port, 0, NTF_MASTER, sta);
    if (ask(fd, del).status != -EPERM)
        return 4;
    int value;
    u32 updated;
    // Besides showing that reading is allowed, this proves that the refused delete left the entry
    // in place.
    if (!entry_of(fd, sta, &value, &updated))
        return 5;
    return 0;
}

void clean_up(int fd)
{
    request del = fdb_req(DELNEIGH, F_ACK, port, 0, NTF_MASTER, sta);
    CHECK_EQ("the entry goes", ask(fd, del).status, 0);
    // The same request goes out again with the same sequence number. That causes no mix-up, as the
    // first call read up to its acknowledgement.
    CHECK_EQ("a second time", ask(fd, del).status, -ENOENT);
    // Flags 0 with change mask 1 take the port down in the same request that removes it from the
    // bridge.
    ifinfo li = {0, 0, 0, port, 0, 1};
    request leave(SETLINK, F_ACK, &li, sizeof li);
    leave.u32_attr(10, 0);
    CHECK_EQ("ktnet0 leaves, down", ask(fd, leave).status, 0);
    li.index = br;
    li.change = 0;
    request gone(DELLINK, F_ACK, &li, sizeof li);
    CHECK_EQ("the bridge goes", ask(fd, gone).status, 0);
}

} // namespace

int main(int, char **, char **)
{
    const int fd = nl_socket();
    CHECK("a routing netlink socket", fd >= 0);
    if (fd < 0)
        return 1;
    port = ifindex_of("ktnet0");
    // Returning 0 makes a machine without the pair count as a pass, since there is nothing to
    // test.
    if (port <= 0) {
        printf("bridge_db: no ktnet pair on this machine\n");
        return 0;
    }
    // The order matters: make_bridge sets br, fdb_requests adds the entry that the child reads,
    // and clean_up deletes that entry before the bridge itself goes.
    make_bridge(fd);
    fdb_requests(fd);
    mdb_requests(fd);
    CHECK_EQ("unprivileged requests", run_in_child(unprivileged_requests), 0);
    clean_up(fd);
    printf("bridge_db: the ktnet pair answered\n");
    return check_failures ? 1 : 0;
}
