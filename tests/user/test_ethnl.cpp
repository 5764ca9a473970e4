// The "ethtool" generic netlink family from a program, as a client that
// speaks it would: the family and its "monitor" group from the controller,
// requests with compact and verbose bitsets, and the extended
// acknowledgement's text and offset. Every get is compared with the
// settings ioctl on the same device; every accepted set reads back by
// ioctl and is seen by the monitor with the new values, a repeated one is
// not; refusals leave the device as it was. It runs on lo, and on eth0 and
// k0 when the machine has them (k0 is made by RTM_NEWLINK, kind "ktest",
// which only the test image's "ktest_link_kind" registers). Run as
// "ethnl seeds" it also prints every request it sends, for the fuzz seeds.
#include "lib/user.h"

namespace {

constexpr int AF_NETLINK = 16, SOCK_RAW = 3, SOCK_DGRAM = 2, AF_INET = 2;
constexpr int NETLINK_ROUTE = 0, NETLINK_GENERIC = 16;
constexpr int SOL_NETLINK = 270, NETLINK_ADD_MEMBERSHIP = 1, NETLINK_EXT_ACK = 11;
constexpr unsigned MSG_DONTWAIT = 0x40;
// F_DUMP is two bits, so a test for a dump compares the whole mask. F_EXCL uses 0x200 again, and
// in acknowledgements 0x100 and 0x200 are F_CAPPED and F_ACK_TLVS, so these bits can be read only
// once the kind of message is known.
constexpr u16 F_REQUEST = 1, F_MULTI = 2, F_ACK = 4, F_DUMP = 0x300, F_CREATE = 0x400, F_EXCL = 0x200;
constexpr u16 F_CAPPED = 0x100, F_ACK_TLVS = 0x200;
constexpr u16 T_ERROR = 2, T_DONE = 3, GENL_CTRL = 16;
// The top bit of an attribute's type marks a nest. find and types_of mask types with 0x3fff, so
// 0x8001 on the wire compares equal to 1.
constexpr u16 NESTED = 0x8000;
constexpr u16 RTM_NEWLINK = 16, RTM_DELLINK = 17;
constexpr unsigned long SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914, SIOCGIFINDEX = 0x8933, SIOCETHTOOL = 0x8946;
constexpr u32 IFF_UP = 1, IFF_RUNNING = 0x40;

// Message types of the family (requests; replies share the numbers where
// the kernel's reply type equals them) and its header.
enum : u8 {
    // Each value is one more than the one before it, so the order of the names is part of the
    // protocol: LINKMODES_GET is 4, RINGS_SET is 16 and TUNNEL_INFO_GET is 28. Inserting or moving
    // a name renumbers what follows it.
    STRSET_GET = 1, LINKINFO_GET, LINKINFO_SET, LINKMODES_GET, LINKMODES_SET, LINKSTATE_GET, DEBUG_GET, DEBUG_SET,
    WOL_GET, WOL_SET, FEATURES_GET, FEATURES_SET, PRIVFLAGS_GET, PRIVFLAGS_SET, RINGS_GET, RINGS_SET,
    CHANNELS_GET, CHANNELS_SET, COALESCE_GET, COALESCE_SET, PAUSE_GET, PAUSE_SET, EEE_GET, EEE_SET, TSINFO_GET,
    CABLE_TEST_ACT, CABLE_TEST_TDR_ACT, TUNNEL_INFO_GET
};
enum : u8 {
    // The kernel's own messages are numbered apart from the requests: RINGS_SET is 16 but its
    // notification is 17, and 16 in a received message would not mean a set. Compare the command
    // byte of what was received with this list.
    NTF_LINKINFO = 3, NTF_LINKMODES = 5, NTF_DEBUG = 8, NTF_WOL = 10, FEATURES_SET_REPLY = 12, NTF_FEATURES = 13,
    NTF_PRIVFLAGS = 15, NTF_RINGS = 17, NTF_CHANNELS = 19, NTF_COALESCE = 21, NTF_PAUSE = 23, NTF_EEE = 25,
    TSINFO_REPLY = 26, TUNNEL_INFO_REPLY = 29
};
constexpr u16 A_HEADER = 1, H_INDEX = 1, H_NAME = 2, H_FLAGS = 3;
constexpr u32 FLAG_COMPACT = 1, FLAG_OMIT_REPLY = 2, FLAG_STATS = 4;
// Attribute numbers have meaning only inside their nest. B_NOMASK and B_BIT are both 1, the first
// directly in a bitset and the second in its B_BITS list.
constexpr u16 B_NOMASK = 1, B_SIZE = 2, B_BITS = 3, B_VALUE = 4, B_MASK = 5, B_BIT = 1;
constexpr u16 BIT_INDEX = 1, BIT_NAME = 2, BIT_VALUE = 3;

// Ioctl command numbers and string sets.
enum : u32 {
    GLINK = 0x0a, GMSGLVL = 0x07, GWOL = 0x05, GCOALESCE = 0x0e, GRINGPARAM = 0x10, GPAUSEPARAM = 0x12,
    GSTRINGS = 0x1b, GPFLAGS = 0x27, GSSET_INFO = 0x37, GFEATURES = 0x3a, GCHANNELS = 0x3c, GET_TS_INFO = 0x41,
    GEEE = 0x44, GLINKSETTINGS = 0x4c
};
constexpr u32 SS_STATS = 1, SS_PRIV_FLAGS = 2, SS_FEATURES = 4, SS_COUNT = 16;

// Makes ask print each request it sends. find_family and route_link switch it off around their own
// requests, which go to other netlink users and would be no seeds for this family.
bool record_seeds;

struct nl_hdr {
    // Sixteen bytes, read and written in place through casts. That is why the message buffers are
    // aligned to 4 and messages are walked in steps rounded up to 4.
    u32 len;
    u16 type, flags;
    u32 seq, pid;
};
struct nl_addr {
    u16 family, pad;
    u32 pid, groups;
};

// ---------------------------------------------------------------------------
// Requests.

struct request {
    // The 16-byte netlink header, then the command and version bytes with two more, then
    // attributes from offset 20. The buffer starts zeroed, so the padding after a short attribute
    // is zero without being written. Nothing here checks the room left: a request must fit in 1536
    // bytes.
    alignas(4) u8 b[1536];
    u32 len;
    // Offsets of the nests still open, innermost last. Each open needs its close, and at most
    // eight may be open at once.
    u32 nest[8];
    int depth;

    request(u16 type, u16 flags, u8 cmd) : b{}, len(20), nest{}, depth(0)
    {
        // Shared by all requests, so each one in the process has its own sequence number, from
        // 1001 up. ask relies on this to skip messages that answer an earlier request.
        static u32 seq = 1000;
        *reinterpret_cast<nl_hdr *>(b) = {0, type, (u16)(F_REQUEST | flags), ++seq, 0};
        b[16] = cmd;
        b[17] = 1; // version
    }
    u32 seq() const { return reinterpret_cast<const nl_hdr *>(b)->seq; }
    // The attribute's offset in the message, for the acknowledgement's.
    u32 attr(u16 type, const void *data, u32 n)
    {
        const u32 at = len;
        // The stored length covers the 4-byte attribute header and the data, but not the padding.
        const u16 alen = (u16)(4 + n);
        memcpy(b + len, &alen, 2);
        memcpy(b + len + 2, &type, 2);
        // flag and open pass a null pointer with no data, and that must not reach memcpy.
        if (n)
            memcpy(b + len + 4, data, n);
        // Only the position is rounded up to 4. A one-byte value stores length 5 and takes 8
        // bytes, so the next attribute starts aligned.
        len += (alen + 3) & ~3u;
        return at;
    }
    u32 u8a(u16 type, u8 v) { return attr(type, &v, 1); }
    u32 u32a(u16 type, u32 v) { return attr(type, &v, 4); }
    // The terminating zero is sent as part of the string, so "drv" is four bytes of data and the
    // attribute's length is 8.
    u32 str(u16 type, const char *s) { return attr(type, s, (u32)strlen(s) + 1); }
    u32 flag(u16 type) { return attr(type, nullptr, 0); }
    // Starts a nest as an empty attribute of length 4, which close later corrects. The result is
    // the offset of the nest's own header, the one an acknowledgement names when it blames the
    // whole nest. Passing false leaves out the nested flag, as the routing request and one
    // deliberate refusal need.
    u32 open(u16 type, bool nested_flag = true)
    {
        nest[depth++] = len;
        return attr((u16)(type | (nested_flag ? NESTED : 0)), nullptr, 0);
    }
    // Ends the innermost nest by writing its real length over the placeholder. A nest opened at 20
    // with one u32 inside runs from 20 to 32, so 12 is stored. The position needs no change,
    // because attr has already left it aligned.
    void close()
    {
        const u32 at = nest[--depth];
        const u16 alen = (u16)(len - at);
        memcpy(b + at, &alen, 2);
    }
    // The request header: index and name when given (0, null: neither).
    request &header(int index, const char *name, u32 flags = 0, bool nested_flag = true)
    {
        // The nest is written even when index, name and flags are all missing. An empty header is
        // how a dump or a request for global data is made, and it differs from a request that
        // never calls this method.
        open(A_HEADER, nested_flag);
        if (index)
            u32a(H_INDEX, (u32)index);
        if (name)
            str(H_NAME, name);
        if (flags)
            u32a(H_FLAGS, flags);
        close();
        return *this;
    }
    // Stores the total length, which is known only when the last attribute is in. ask calls it
    // just before sending, so callers need not.
    const u8 *finish()
    {
        reinterpret_cast<nl_hdr *>(b)->len = len;
        return b;
    }
};

// What came back for one request.
struct answer {
    // Zero is success and a negative value is the error number. It stays 1 when sending fails,
    // when receiving ends early, or when the data arrived for a request that asked for no
    // acknowledgement.
    long status;   // the acknowledgement's error; 1 when none came
    char text[128]; // its message
    long offset;    // its attribute offset, -1 when none
    int msgs;       // data messages before it
    // Counted per receive call and not per message, which lets the features dump show that it was
    // split over several buffers.
    int buffers;    // receive calls that carried them
    int indexes[48]; // the device index of each data message's header
    alignas(4) u8 first[12288]; // the first data message
};

// Receive buffer for both ask and drain. What must outlive the next receive is copied out of it,
// into ans.first or seen.last.
alignas(4) u8 rx[32768];
// The single answer that ask fills and returns by reference. A later ask overwrites it, so spans,
// bitset names and answer pointers taken from one request must be used before the next is sent.
// Draining the monitor leaves it alone.
constinit answer ans;

// A span of attributes.
struct span {
    // A null pointer means the attribute is absent, while a present one with no data has a valid
    // pointer and length 0. The boolean test therefore asks for presence, not content, which flags
    // and empty nests depend on.
    const u8 *p;
    u32 n;
    explicit operator bool() const { return p != nullptr; }
};

// Skips the netlink and generic headers, 20 bytes together, so it fits generic netlink messages
// only. A message with nothing after them gives an empty span with a non-null pointer.
span attrs_of(const u8 *msg)
{
    const u32 len = reinterpret_cast<const nl_hdr *>(msg)->len;
    return {msg + 20, len > 20 ? len - 20 : 0};
}

u16 atype(const u8 *a)
{
    u16 t;
    memcpy(&t, a + 2, 2);
    return t;
}
u16 alen(const u8 *a)
{
    u16 l;
    memcpy(&l, a, 2);
    return l;
}

// Returns the data of the first attribute of this type, without its header, or a null span. A null
// span may be passed in, so lookups can be chained through nests and a missing outer nest simply
// gives nothing at the end.
span find(span s, u16 type, u16 *raw_type = nullptr)
{
    for (u32 at = 0; s.p && at + 4 <= s.n;) {
        const u16 l = alen(s.p + at);
        // A length below 4 could not cover the attribute's own header, and 0 would keep the loop
        // in place for good. A length past the end would lead reads outside the span. Either one
        // ends the search with nothing found.
        if (l < 4 || at + l > s.n)
            return {nullptr, 0};
        if ((atype(s.p + at) & 0x3fff) == type) {
            if (raw_type)
                *raw_type = atype(s.p + at);
            return {s.p + at + 4, (u32)(l - 4)};
        }
        at += (l + 3) & ~3u;
    }
    return {nullptr, 0};
}

// The n-th attribute of the span (any type), with its type.
span nth(span s, int n, u16 *type)
{
    // The index counts down to 0 as attributes are passed. The type comes back raw, nested flag
    // included, and is left untouched when there is no such attribute.
    for (u32 at = 0; s.p && at + 4 <= s.n; n--) {
        const u16 l = alen(s.p + at);
        if (l < 4 || at + l > s.n)
            break;
        if (n == 0) {
            *type = atype(s.p + at);
            return {s.p + at + 4, (u32)(l - 4)};
        }
        at += (l + 3) & ~3u;
    }
    return {nullptr, 0};
}

// The attribute types of a span in order, at most max; their count.
int types_of(span s, u16 *out, int max)
{
    // A result equal to max does not tell whether more attributes follow, so a caller that must
    // notice extra ones passes a larger max than it expects.
    int k = 0;
    u16 t;
    while (k < max && nth(s, k, &t))
        out[k++] = t & 0x3fff;
    return k;
}

// A missing or short attribute reads as 0, the same as a real zero. Where the difference matters,
// use u32_or or test the span.
u32 get_u32(span s)
{
    u32 v = 0;
    if (s.p && s.n >= 4)
        memcpy(&v, s.p, 4);
    return v;
}
// Absence gives 0xee, which keeps a missing attribute from passing as an expected 0 or 1. get_u64
// does the same with all bits set.
u8 get_u8(span s) { return s.p && s.n >= 1 ? s.p[0] : 0xee; }
u64 get_u64(span s)
{
    u64 v = ~0ull;
    if (s.p && s.n >= 8)
        memcpy(&v, s.p, 8);
    return v;
}
// For values where 0 is a legal answer: the caller picks the result for a missing attribute. A
// span that is present but shorter than four bytes still gives 0.
long u32_or(span s, long none) { return s.p ? (long)get_u32(s) : none; }
long u8_or(span s, long none) { return s.p ? (long)get_u8(s) : none; }

void print_seed(const request &rq)
{
    // The fuzz target's first byte: the operation (its command less one)
    // and 0x40 for a dump; then the attributes.
    const u16 flags = reinterpret_cast<const nl_hdr *>(rq.b)->flags;
    // A features dump has command 11, so its byte is 0x0a with 0x40 added, printed as 4a. Both
    // bits of F_DUMP must be set to count as a dump.
    printf("ethnl-seed %02x ", (unsigned)((rq.b[16] - 1) | ((flags & F_DUMP) == F_DUMP ? 0x40 : 0)));
    // The two headers before offset 20 are left out, while the padding between attributes is kept,
    // so the printed bytes can be parsed as they stand.
    for (u32 i = 20; i < rq.len; i++)
        printf("%02x", rq.b[i]);
    printf("\n");
}

// Sends one request and gathers what answers it, until its acknowledgement or the end of a dump.
// The receive blocks, so the request must be one that the kernel answers. The result lives in ans
// until the next call.
const answer &ask(int fd, request &rq)
{
    ans.status = 1;
    ans.text[0] = 0;
    ans.offset = -1;
    ans.msgs = ans.buffers = 0;
    nl_addr to = {AF_NETLINK, 0, 0, 0};
    const u8 *p = rq.finish();
    // Byte 16 is the command, and the seed's first byte is the command less one, so a request with
    // command 0 has no seed form and is not printed.
    if (record_seeds && rq.b[16])
        print_seed(rq);
    if (sys(__NR_sendto, fd, p, rq.len, 0, &to, (int)sizeof to) != (long)rq.len)
        return ans;
    // A dump arrives over several receive calls, hence the loop. The bound of 256 ends it even if
    // no closing message turns up.
    for (int rounds = 0; rounds < 256; rounds++) {
        const long r = sys(__NR_recvfrom, fd, rx, sizeof rx, 0, nullptr, nullptr);
        if (r <= 0)
            return ans;
        bool counted = false;
        // One receive may hold several messages, each starting at a multiple of 4. The length is
        // checked against both the header size and the bytes received before anything behind the
        // header is read.
        for (long off = 0; off + 16 <= r;) {
            auto *h = reinterpret_cast<const nl_hdr *>(rx + off);
            if (h->len < 16 || off + h->len > (unsigned long)r)
                return ans;
            // Messages with another sequence number are stepped over, such as an acknowledgement
            // left unread by an earlier request on the same socket.
            if (h->seq == rq.seq()) {
                if (h->type == T_ERROR || h->type == T_DONE) {
                    // Both the acknowledgement and the end of a dump carry a signed error number
                    // right after the header, so one read serves both.
                    ans.status = *reinterpret_cast<const s32 *>(rx + off + 16);
                    if (h->type == T_ERROR && (h->flags & F_ACK_TLVS)) {
                        const auto *orig = reinterpret_cast<const nl_hdr *>(rx + off + 20);
                        // The error number is followed by a copy of the request at offset 20, and
                        // the text and offset attributes come after that copy. A capped
                        // acknowledgement copies the 16-byte header alone, so they start at 36.
                        // Otherwise the whole request is there: with a length of 45 it is rounded
                        // to 48 and they start at 68.
                        const u32 at = 20 + ((h->flags & F_CAPPED) ? 16 : ((orig->len + 3) & ~3u));
                        span tl = {rx + off + at, h->len > at ? h->len - at : 0};
                        if (span m = find(tl, 1))
                            (void)strscpy(ans.text, reinterpret_cast<const char *>(m.p),
                                          m.n < sizeof ans.text ? m.n : sizeof ans.text);
                        if (span o = find(tl, 2))
                            ans.offset = get_u32(o);
                    }
                    return ans;
                }
                // Only the first data message is kept whole. For later ones just the device index
                // is recorded, which is what the dump check needs.
                if (!ans.msgs)
                    memcpy(ans.first, rx + off, h->len < sizeof ans.first ? h->len : sizeof ans.first);
                // For this family attribute 1 is the header nest. In the controller's reply it is
                // a two-byte number instead, too short to hold an attribute, so the index recorded
                // there is 0.
                span hdr = find(attrs_of(rx + off), A_HEADER);
                if (ans.msgs < 48)
                    ans.indexes[ans.msgs] = (int)u32_or(find(hdr, H_INDEX), 0);
                ans.msgs++;
                if (!counted)
                    ans.buffers++;
                counted = true;
                // A single reply to a request without F_ACK is the end of the exchange, and
                // waiting on would block. The lookup in find_family leaves this way with status
                // still 1, so it tests msgs and not status.
                if (!(h->flags & F_MULTI) && ((reinterpret_cast<const nl_hdr *>(p)->flags & F_ACK) == 0))
                    return ans;
            }
            off += (h->len + 3) & ~3u;
        }
    }
    return ans;
}

// ---------------------------------------------------------------------------
// Bitsets, compact or verbose, read into words.

struct bitset {
    bool present, nomask, compact;
    u32 size;
    // Room for 128 bits. The largest set compared here has 92 and needs three words.
    u32 value[4], mask[4];
    int entries;
    // These point into the message the bitset was read from, so they go stale when ans or seen is
    // refilled. The value and mask words are copies and do not.
    const char *names[128]; // verbose: the name of each listed bit by index
};

// Brings both forms to the same words, so a check need not care which was sent. A missing
// attribute gives present false and zero everywhere else.
bitset read_bits(span s)
{
    bitset b = {};
    if (!s)
        return b;
    b.present = true;
    b.nomask = find(s, B_NOMASK).p != nullptr;
    b.size = get_u32(find(s, B_SIZE));
    span list = find(s, B_BITS);
    // A bitset without a bit list is taken as compact, and its words are copied up to the 128 bits
    // there is room for.
    if (!list) {
        b.compact = true;
        span v = find(s, B_VALUE), m = find(s, B_MASK);
        if (v.p)
            memcpy(b.value, v.p, v.n < sizeof b.value ? v.n : sizeof b.value);
        if (m.p)
            memcpy(b.mask, m.p, m.n < sizeof b.mask ? m.n : sizeof b.mask);
        return b;
    }
    u16 t;
    for (int k = 0; span e = nth(list, k, &t); k++) {
        const u32 i = get_u32(find(e, BIT_INDEX));
        span name = find(e, BIT_NAME);
        if (i < 128) {
            b.names[i] = name ? reinterpret_cast<const char *>(name.p) : nullptr;
            // In a list without a mask, being listed means being on. With a mask, being listed
            // puts the bit in the mask and BIT_VALUE decides whether it is on: an entry for bit 1
            // without BIT_VALUE gives mask 2 and value 0.
            const bool on = b.nomask || find(e, BIT_VALUE).p;
            if (on)
                b.value[i / 32] |= 1u << (i % 32);
            if (!b.nomask)
                b.mask[i / 32] |= 1u << (i % 32);
        }
        b.entries++;
    }
    return b;
}

// A compact bitset of up to 64 bits, with a mask or without.
void put_compact(request &rq, u16 type, u32 size, const u32 *value, const u32 *mask)
{
    rq.open(type);
    // Without a mask the value is the complete new set. With one, only the masked bits are to
    // change and the rest keep their state.
    if (!mask)
        rq.flag(B_NOMASK);
    rq.u32a(B_SIZE, size);
    // Rounds up to whole words: 15 bits take one, 59 take two and 92 take three. The caller's
    // arrays must be that long, since this many words are copied from them.
    const u32 words = (size + 31) / 32;
    rq.attr(B_VALUE, value, words * 4);
    if (mask)
        rq.attr(B_MASK, mask, words * 4);
    rq.close();
}

// ---------------------------------------------------------------------------
// Sockets, the family, the monitor.

int genl_socket()
{
    const long fd = sys(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    if (fd < 0)
        return -1;
    // Asks for the error text and the offending attribute's offset in acknowledgements. The result
    // is not checked: without the option those fields stay empty and -1, and the refusal checks
    // that compare them would fail.
    int one = 1;
    (void)sys(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, 4);
    return (int)fd;
}

// Learned by find_family before other requests are built, because the family's number is the
// message type of each of them. Zero means not found.
u16 family;
u32 monitor_group;

// Asks the controller for the family by name, and takes its number from attribute 2's counterpart
// in the reply and the monitor group from the list of groups. Succeeds only when both were found.
bool find_family(int fd)
{
    request rq(GENL_CTRL, 0, 3 /* get family */);
    rq.str(2, "ethtool");
    const bool seeds = record_seeds;
    record_seeds = false;
    const answer &a = ask(fd, rq);
    record_seeds = seeds;
    if (!a.msgs)
        return false;
    span at = attrs_of(a.first);
    span id = find(at, 1);
    // The two bytes are put together high byte first, which is the order of a big-endian machine,
    // whereas get_u32 copies values in the machine's own order.
    if (id.p)
        family = (u16)(id.p[0] << 8 | id.p[1]);
    u16 t;
    span groups = find(at, 7);
    // The entries of this list are numbered attributes, so they are walked by position. Within
    // each one, 1 is the group's name and 2 its number.
    for (int k = 0; span g = nth(groups, k, &t); k++) {
        span name = find(g, 1);
        if (name && !strcmp(reinterpret_cast<const char *>(name.p), "monitor"))
            monitor_group = get_u32(find(g, 2));
    }
    return family && monitor_group;
}

// Broadcasts from the kernel skip sockets without a port of their own, so
// the monitor binds before it joins.
int monitor_socket()
{
    const int fd = genl_socket();
    if (fd < 0)
        return -1;
    // A port of 0 lets the kernel choose a free one at bind.
    nl_addr me = {AF_NETLINK, 0, 0, 0};
    if (sys(__NR_bind, fd, &me, (int)sizeof me) ||
        sys(__NR_setsockopt, fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &monitor_group, 4)) {
        sys(__NR_close, fd);
        return -1;
    }
    return fd;
}

// The notifications waiting on the monitor; the last of them kept.
struct notes {
    // Tells whether the other fields are fresh: a drain that finds nothing sets count to 0 but
    // leaves the last message and its index from before.
    int count;
    u8 last_type;
    int last_index;
    alignas(4) u8 last[4096];
};
// Refilled by each drain that finds something, and note_attrs points into it, so a notification
// must be examined before the next drain.
constinit notes seen;

// Empties the monitor without waiting. It is called both to discard notices before a step and to
// look at them after one. The checks count on a notice being queued by the time the request's
// acknowledgement has been received.
const notes &drain(int mon)
{
    seen.count = 0;
    seen.last_type = 0;
    for (;;) {
        const long r = sys(__NR_recvfrom, mon, rx, sizeof rx, MSG_DONTWAIT, nullptr, nullptr);
        if (r < 20)
            return seen;
        for (long off = 0; off + 20 <= r;) {
            auto *h = reinterpret_cast<const nl_hdr *>(rx + off);
            if (h->len < 20 || off + h->len > (unsigned long)r)
                break;
            // Messages of another type are skipped, so count covers this family's notifications
            // only.
            if (h->type == family) {
                seen.count++;
                seen.last_type = rx[off + 16];
                memcpy(seen.last, rx + off, h->len < sizeof seen.last ? h->len : sizeof seen.last);
                seen.last_index = (int)u32_or(find(find(attrs_of(seen.last), A_HEADER), H_INDEX), 0);
            }
            off += (h->len + 3) & ~3u;
        }
    }
}

// ---------------------------------------------------------------------------
// The ioctl side.

struct if_request {
    char name[16];
    union {
        s16 flags;
        s32 index;
        void *data;
    };
    // Fills the structure up to the size the kernel copies in and out: 16 + 4 + 12 = 32 bytes with
    // 32-bit pointers, and 40 with 64-bit ones once aligned.
    char pad[12];
};

int ioc_fd = -1;

// The first word at cmd selects the command, and the kernel writes the result over the same
// structure. The return value is 0 or a negative error number, the form netlink's status has, so
// the two can be compared directly.
long ethtool_ioctl(const char *dev, void *cmd)
{
    if_request r = {};
    (void)strscpy(r.name, dev, sizeof r.name);
    r.data = cmd;
    return sys(__NR_ioctl, ioc_fd, SIOCETHTOOL, &r);
}

// Gives 0 when the device does not exist. No real device has index 0, and main uses it as the sign
// to skip a device's tests.
int if_index(const char *dev)
{
    if_request r = {};
    (void)strscpy(r.name, dev, sizeof r.name);
    return sys(__NR_ioctl, ioc_fd, SIOCGIFINDEX, &r) ? 0 : r.index;
}

long if_flags(const char *dev)
{
    if_request r = {};
    (void)strscpy(r.name, dev, sizeof r.name);
    const long err = sys(__NR_ioctl, ioc_fd, SIOCGIFFLAGS, &r);
    // The field is a signed 16-bit number, so flags with bit 15 set would come out negative and
    // look like an error. Going through u16 keeps them positive.
    return err ? err : (long)(u16)r.flags;
}

long set_up(const char *dev, bool up)
{
    if_request r = {};
    (void)strscpy(r.name, dev, sizeof r.name);
    long err = sys(__NR_ioctl, ioc_fd, SIOCGIFFLAGS, &r);
    if (err)
        return err;
    // The present flags were read first because the call replaces the whole set; sending IFF_UP
    // alone would clear the others.
    r.flags = (s16)(up ? (r.flags | IFF_UP) : (r.flags & ~IFF_UP));
    return sys(__NR_ioctl, ioc_fd, SIOCSIFFLAGS, &r);
}

void sleep_ms(long ms)
{
    const long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(__NR_nanosleep, ts, 0);
}

bool wait_running(const char *dev)
{
    // A hundred tries 50 ms apart, about five seconds in all, for a carrier that comes some time
    // after the device is brought up.
    for (int i = 0; i < 100; i++) {
        const long f = if_flags(dev);
        if (f > 0 && (f & IFF_RUNNING))
            return true;
        sleep_ms(50);
    }
    return false;
}

struct ring_cmd {
    // The field order of this and the next command structures is the kernel's binary layout. They
    // are filled and read by position, so fields must not be moved, added or widened.
    u32 cmd, rx_max, mini_max, jumbo_max, tx_max, rx, mini, jumbo, tx;
};
struct channels_cmd {
    u32 cmd, max_rx, max_tx, max_other, max_combined, rx, tx, other, combined;
};
struct pause_cmd {
    u32 cmd, autoneg, rx, tx;
};
struct eee_cmd {
    u32 cmd, supported, advertised, lp_advertised, active, enabled, tx_lpi_enabled, tx_lpi_timer, reserved[2];
};
struct ts_cmd {
    u32 cmd, so_timestamping;
    s32 phc_index;
    u32 tx_types, tx_reserved[3], rx_filters, rx_reserved[3];
};
struct wol_cmd {
    u32 cmd, supported, wolopts;
    u8 sopass[6], pad[2];
};
struct value_cmd {
    u32 cmd, data;
};
struct link_settings_cmd {
    u32 cmd, speed;
    u8 duplex, port, phy_address, autoneg, mdio_support, mdix, mdix_ctrl;
    // Signed because the kernel answers the first call of the handshake with the negated word
    // count.
    s8 nwords;
    u8 transceiver, ms_cfg, ms_state, reserved1;
    u32 reserved[7];
    // Three sets of three words: supported from word 0, advertised from word 3 and the link
    // partner's from word 6. The 92 link modes fill three words each.
    u32 masks[3 * 3];
};
static_assert(sizeof(link_settings_cmd) == 48 + 36);

// The link settings by ioctl after the word-count handshake.
long link_settings(const char *dev, link_settings_cmd *s)
{
    memset(s, 0, sizeof *s);
    s->cmd = GLINKSETTINGS;
    long err = ethtool_ioctl(dev, s);
    if (err)
        return err;
    // The first call sends a count of 0 and gets, for instance, -3 back, which says that three
    // words are needed. The second call sends 3 and gets the settings. Any other count gives
    // -EPROTO, since the structure has room for exactly three words per set.
    const s8 words = (s8)-s->nwords;
    memset(s, 0, sizeof *s);
    s->cmd = GLINKSETTINGS;
    s->nwords = words;
    return words == 3 ? ethtool_ioctl(dev, s) : -EPROTO;
}

// A device's names of one string set by ioctl; the count or -errno.
alignas(8) u8 sset_buf[8 + 8 + 4];
// A 12-byte head and then 128 names of 32 bytes each. ioctl_strings returns a pointer into it, so
// the names last until that function is called again.
alignas(4) char strings_buf[12 + 128 * 32];

long ioctl_set_count(const char *dev, u32 set)
{
    memset(sset_buf, 0, sizeof sset_buf);
    u32 cmd = GSSET_INFO;
    // The request names sets by bit. The kernel clears the bit of a set the device lacks and puts
    // the count of a known one at offset 16, so a mask of 0 afterwards means unsupported and not
    // an empty set.
    u64 mask = 1ull << set;
    memcpy(sset_buf, &cmd, 4);
    memcpy(sset_buf + 8, &mask, 8);
    const long err = ethtool_ioctl(dev, sset_buf);
    if (err)
        return err;
    memcpy(&mask, sset_buf + 8, 8);
    u32 n;
    memcpy(&n, sset_buf + 16, 4);
    return mask ? (long)n : -EOPNOTSUPP;
}

const char *ioctl_strings(const char *dev, u32 set, u32 count)
{
    // The count is not sent: it only guards the buffer, because the kernel writes as many names as
    // the device has. Callers must therefore pass the device's real count.
    if (count > 128)
        return nullptr;
    memset(strings_buf, 0, sizeof strings_buf);
    const u32 head[3] = {GSTRINGS, set, 0};
    memcpy(strings_buf, head, sizeof head);
    return ethtool_ioctl(dev, strings_buf) ? nullptr : strings_buf + 12;
}

// ---------------------------------------------------------------------------
// The checks.

int fd = -1, mon = -1;

struct device {
    const char *name;
    int index;
};

// A get for one device; its reply's attributes, or none.
span get(const device &d, u8 cmd, u32 flags = 0)
{
    // Acceptable only when the acknowledgement says success and exactly one data message came
    // before it. The returned span points into ans.first and is good until the next request.
    request rq(family, F_ACK, cmd);
    rq.header(d.index, nullptr, flags);
    const answer &a = ask(fd, rq);
    return a.status == 0 && a.msgs == 1 ? attrs_of(a.first) : span{nullptr, 0};
}

// Used where the ioctl refused, to show that netlink gives the same error number. It sends a fresh
// request, so spans from an earlier get are no longer valid after it.
long get_status(const device &d, u8 cmd)
{
    request rq(family, F_ACK, cmd);
    rq.header(d.index, nullptr);
    return ask(fd, rq).status;
}

// Shared by every call of named, so a label must be used before the next one is made.
char what[160];
const char *named(const device &d, const char *text)
{
    snprintf(what, sizeof what, "%s: %s", d.name, text);
    return what;
}

// Gets that answer what the ioctl does, for any device.
void gets_match_the_ioctl(const device &d)
{
    // Rings: a pair only where the maximum is non-zero, in order.
    ring_cmd ring = {GRINGPARAM, 0, 0, 0, 0, 0, 0, 0, 0};
    const long rerr = ethtool_ioctl(d.name, &ring);
    span r = get(d, RINGS_GET);
    if (rerr) {
        CHECK_EQ(named(d, "no rings by netlink either"), get_status(d, RINGS_GET), rerr);
    } else {
        // Pairs of maximum and current, 2/6, 3/7, 4/8, 5/9, where the
        // maximum is not 0.
        u16 types[16], order[16];
        int n = 0;
        const u32 max[4] = {ring.rx_max, ring.mini_max, ring.jumbo_max, ring.tx_max};
        const u32 cur[4] = {ring.rx, ring.mini, ring.jumbo, ring.tx};
        bool values = true;
        // With receive and transmit maxima only, the expected order is 2, 6, 5, 9: each maximum is
        // followed directly by its current size, and rings without a maximum are left out.
        for (u16 k = 0; k < 4; k++)
            if (max[k]) {
                order[n++] = (u16)(2 + k);
                order[n++] = (u16)(6 + k);
                values = values && get_u32(find(r, (u16)(2 + k))) == max[k] && get_u32(find(r, (u16)(6 + k))) == cur[k];
            }
        const int got = types_of(r, types, 16);
        // One more attribute than expected sizes, because the reply starts with its header. The
        // comparison skips that first type.
        CHECK(named(d, "rings answer the ioctl's sizes, pair by pair"),
              r && values && got == n + 1 && !memcmp(types + 1, order, (size_t)n * 2));
    }

    channels_cmd ch = {GCHANNELS, 0, 0, 0, 0, 0, 0, 0, 0};
    const long cerr = ethtool_ioctl(d.name, &ch);
    if (cerr) {
        CHECK_EQ(named(d, "channels: the same refusal both ways"), get_status(d, CHANNELS_GET), cerr);
    } else {
        span c = get(d, CHANNELS_GET);
        const u32 max[4] = {ch.max_rx, ch.max_tx, ch.max_other, ch.max_combined};
        const u32 cur[4] = {ch.rx, ch.tx, ch.other, ch.combined};
        bool ok = c.p != nullptr;
        // Where the ioctl's maximum is 0, both attributes must be missing. Reading them as 0 would
        // not show that, so the spans are tested.
        for (u16 k = 0; k < 4; k++)
            ok = ok && (max[k] ? get_u32(find(c, (u16)(2 + k))) == max[k] && get_u32(find(c, (u16)(6 + k))) == cur[k]
                               : !find(c, (u16)(2 + k)) && !find(c, (u16)(6 + k)));
        CHECK(named(d, "channels answer the ioctl's counts"), ok);
    }

    static u32 coal[23];
    // The command word and then 22 parameters. Word 1 + i belongs to attribute i + 2, so word 1 is
    // attribute 2.
    memset(coal, 0, sizeof coal);
    coal[0] = GCOALESCE;
    const long coerr = ethtool_ioctl(d.name, coal);
    if (coerr) {
        CHECK_EQ(named(d, "coalescing: the same refusal both ways"), get_status(d, COALESCE_GET), coerr);
    } else {
        span c = get(d, COALESCE_GET);
        bool ok = c.p != nullptr;
        for (u16 i = 0; i < 22; i++) {
            span a = find(c, (u16)(i + 2));
            // Attributes 11 and 12 are single bytes on netlink, though the ioctl has full words
            // for them.
            const u32 v = i == 9 || i == 10 ? get_u8(a) : get_u32(a);
            // A parameter may be left out of the reply only if the ioctl shows 0 for it.
            ok = ok && (a ? v == coal[1 + i] : coal[1 + i] == 0);
        }
        CHECK(named(d, "coalescing answers the ioctl's parameters"), ok);
    }

    pause_cmd pause = {GPAUSEPARAM, 0, 0, 0};
    const long perr = ethtool_ioctl(d.name, &pause);
    if (perr) {
        CHECK_EQ(named(d, "pause: the same refusal both ways"), get_status(d, PAUSE_GET), perr);
    } else {
        span p = get(d, PAUSE_GET);
        CHECK(named(d, "pause answers the ioctl's three values"),
              p && get_u8(find(p, 2)) == pause.autoneg && get_u8(find(p, 3)) == pause.rx &&
                  get_u8(find(p, 4)) == pause.tx && !find(p, 5));
    }

    eee_cmd eee = {};
    eee.cmd = GEEE;
    const long eerr = ethtool_ioctl(d.name, &eee);
    if (eerr) {
        CHECK_EQ(named(d, "EEE: the same refusal both ways"), get_status(d, EEE_GET), eerr);
    } else {
        span e = get(d, EEE_GET, FLAG_COMPACT);
        // One netlink set carries two ioctl words: the value is what is advertised and the mask is
        // what is supported. The partner's set has no mask.
        bitset ours = read_bits(find(e, 2)), peer = read_bits(find(e, 3));
        CHECK(named(d, "EEE answers the ioctl's modes and settings"),
              e && ours.value[0] == eee.advertised && ours.mask[0] == eee.supported && ours.size == 32 &&
                  peer.nomask && peer.value[0] == eee.lp_advertised && get_u8(find(e, 4)) == eee.active &&
                  get_u8(find(e, 5)) == eee.enabled && get_u8(find(e, 6)) == eee.tx_lpi_enabled &&
                  get_u32(find(e, 7)) == eee.tx_lpi_timer);
    }

    ts_cmd ts = {};
    ts.cmd = GET_TS_INFO;
    const long terr = ethtool_ioctl(d.name, &ts);
    span t = get(d, TSINFO_GET, FLAG_COMPACT);
    CHECK_EQ(named(d, "time-stamping information by ioctl"), terr, 0);
    {
        // A missing set counts as empty, and a missing clock number must match the ioctl's -1.
        bitset so = read_bits(find(t, 2)), tx = read_bits(find(t, 3)), rxf = read_bits(find(t, 4));
        CHECK(named(d, "time-stamping answers the ioctl's capabilities"),
              t && (so.present ? so.value[0] : 0) == ts.so_timestamping && (tx.present ? tx.value[0] : 0) == ts.tx_types &&
                  (rxf.present ? rxf.value[0] : 0) == ts.rx_filters &&
                  u32_or(find(t, 5), -1) == (ts.phc_index >= 0 ? ts.phc_index : -1));
    }

    value_cmd lvl = {GMSGLVL, 0};
    const long lerr = ethtool_ioctl(d.name, &lvl);
    if (lerr) {
        CHECK_EQ(named(d, "debug: the same refusal both ways"), get_status(d, DEBUG_GET), lerr);
    } else {
        bitset b = read_bits(find(get(d, DEBUG_GET, FLAG_COMPACT), 2));
        CHECK(named(d, "debug answers the ioctl's message level"), b.present && b.nomask && b.size == 15 &&
                                                                     b.value[0] == lvl.data);
    }

    wol_cmd wol = {GWOL, 0, 0, {}, {}};
    const long werr = ethtool_ioctl(d.name, &wol);
    if (werr) {
        CHECK_EQ(named(d, "wake-on-LAN: the same refusal both ways"), get_status(d, WOL_GET), werr);
    } else {
        span w = get(d, WOL_GET, FLAG_COMPACT);
        // The password attribute must be there exactly when the supported modes include 0x40.
        bitset b = read_bits(find(w, 2));
        CHECK(named(d, "wake-on-LAN answers the ioctl's modes"),
              b.present && b.size == 8 && b.value[0] == wol.wolopts && b.mask[0] == wol.supported &&
                  (find(w, 3).p != nullptr) == ((wol.supported & 0x40) != 0));
    }

    value_cmd pf = {GPFLAGS, 0};
    const long pferr = ethtool_ioctl(d.name, &pf);
    if (pferr) {
        CHECK_EQ(named(d, "private flags: the same refusal both ways"), get_status(d, PRIVFLAGS_GET), pferr);
    } else {
        const long n = ioctl_set_count(d.name, SS_PRIV_FLAGS);
        const char *names = n > 0 ? ioctl_strings(d.name, SS_PRIV_FLAGS, (u32)n) : nullptr;
        // Asked for without the compact flag, so the reply lists each flag with its name. The
        // entry count must equal the ioctl's count, which means that flags that are off are listed
        // too.
        bitset b = read_bits(find(get(d, PRIVFLAGS_GET), 2));
        bool ok = b.present && names && (long)b.size == n && b.value[0] == pf.data && b.entries == n;
        for (long i = 0; ok && i < n; i++)
            ok = b.names[i] && !strcmp(b.names[i], names + 32 * i);
        CHECK(named(d, "private flags answer the ioctl's names and values"), ok);
    }

    // Features: the ioctl's four blocks of two words.
    static u32 feat[2 + 4 * 2];
    memset(feat, 0, sizeof feat);
    feat[0] = GFEATURES;
    // The number of blocks the buffer has room for, which is part of the request: 59 features need
    // two words of 32.
    feat[1] = 2;
    CHECK_EQ(named(d, "features by ioctl"), ethtool_ioctl(d.name, feat), 0);
    {
        span f = get(d, FEATURES_GET, FLAG_COMPACT);
        bitset hw = read_bits(find(f, 2)), wanted = read_bits(find(f, 3)), active = read_bits(find(f, 4)),
               never = read_bits(find(f, 5));
        bool ok = f && hw.size == 59 && !hw.nomask && wanted.nomask && active.nomask;
        for (int w = 0; w < 2; w++) {
            // The ioctl groups by word and not by set: all four values of word 0 come first, and
            // those of word 1 start at feat[6]. Netlink sends each set's words together.
            const u32 *blk = feat + 2 + w * 4; // available, requested, active, never changed
            ok = ok && hw.value[w] == blk[0] && wanted.value[w] == blk[1] && active.value[w] == blk[2] &&
                 never.value[w] == blk[3];
        }
        CHECK(named(d, "features answer the ioctl's four sets"), ok);
    }

    value_cmd link = {GLINK, 0};
    const long glerr = ethtool_ioctl(d.name, &link);
    span ls = get(d, LINKSTATE_GET);
    CHECK(named(d, "link state answers the ioctl's link"),
          ls && (glerr ? !find(ls, 2) : u8_or(find(ls, 2), -1) == (long)link.data));

    // The statistics names: count and text as the ioctl gives them.
    const long nstats = ioctl_set_count(d.name, SS_STATS);
    {
        request rq(family, F_ACK, STRSET_GET);
        rq.header(d.index, nullptr);
        // Three levels: the list of sets, one set, and that set's id. The reply uses the same
        // path, so the two nested lookups below mirror these calls.
        rq.open(2);
        rq.open(1);
        rq.u32a(1, SS_STATS);
        rq.close();
        rq.close();
        const answer &a = ask(fd, rq);
        span set = find(find(attrs_of(a.first), 2), 1);
        // A refusal by the ioctl and a count of 0 are treated alike: netlink answers with success
        // and leaves the set out.
        if (nstats <= 0) {
            CHECK(named(d, "no statistics names either way"), a.status == 0 && !set);
        } else {
            const char *names = ioctl_strings(d.name, SS_STATS, (u32)nstats);
            span strings = find(set, 3);
            bool ok = a.status == 0 && get_u32(find(set, 2)) == (u32)nstats && names;
            u16 t;
            for (int k = 0; ok && k < nstats; k++) {
                span s = nth(strings, k, &t);
                // Each entry carries its own index, which must equal its position, so the order is
                // checked as well as the text. The ioctl's names stand 32 bytes apart.
                ok = s && get_u32(find(s, 1)) == (u32)k &&
                     !strcmp(reinterpret_cast<const char *>(find(s, 2).p), names + 32 * k);
            }
            CHECK(named(d, "statistics names equal the ioctl's"), ok);
        }
    }

    // Link settings, where the driver has them.
    link_settings_cmd s;
    const long lserr = link_settings(d.name, &s);
    // Fetched before the ioctl's result is looked at. If that was an error, get_status below
    // replaces the reply, and this span is not used.
    span li = get(d, LINKINFO_GET);
    if (lserr) {
        CHECK_EQ(named(d, "link information: the same refusal both ways"), get_status(d, LINKINFO_GET), lserr);
    } else {

        CHECK(named(d, "link information answers the ioctl's"),
              li && get_u8(find(li, 2)) == s.port && get_u8(find(li, 3)) == s.phy_address &&
                  get_u8(find(li, 4)) == s.mdix && get_u8(find(li, 5)) == s.mdix_ctrl &&
                  get_u8(find(li, 6)) == s.transceiver);
        span lm = get(d, LINKMODES_GET, FLAG_COMPACT); // the same buffer as li
        bitset ours = read_bits(find(lm, 3));
        CHECK(named(d, "link modes answer the ioctl's"),
              lm && get_u8(find(lm, 2)) == s.autoneg && ours.size == 92 && !memcmp(ours.mask, s.masks, 12) &&
                  !memcmp(ours.value, s.masks + 3, 12) && get_u32(find(lm, 5)) == s.speed &&
                  get_u8(find(lm, 6)) == s.duplex);
    }
}

// A set request for one device, built by fill; its answer.
template <typename F> const answer &set(const device &d, u8 cmd, F fill, u32 flags = 0)
{
    request rq(family, F_ACK, cmd);
    rq.header(d.index, nullptr, flags);
    // Runs after the header is in place, so the caller's attributes follow it and the offsets they
    // return are those in the message as sent.
    fill(rq);
    return ask(fd, rq);
}

// An accepted set: 0, one notification of its type for the device.
bool notified(const device &d, const answer &a, u8 type)
{
    // Exactly one is required, so a doubled notification fails as surely as a missing one. This
    // drain also leaves the monitor empty for the next step, while a, which is in ans, stays
    // valid.
    const notes &n = drain(mon);
    return a.status == 0 && n.count == 1 && n.last_type == type && n.last_index == d.index;
}

span note_attrs() { return attrs_of(seen.last); }

// The fill functions leave here the offset of the attribute they expect to be blamed. set runs
// them before it returns, so the value is ready when refused is called in the next statement.
u32 last_offset;

// A refusal: its error, its text and (when given) the attribute it names,
// and no notification.
bool refused(const answer &a, long err, const char *text, long offset = -2)
{
    // Drained before anything is compared, so the monitor is empty afterwards whatever the
    // outcome. An offset of -2 means not compared, while -1 demands that the acknowledgement named
    // no attribute. A null text is not compared either.
    const bool quiet = drain(mon).count == 0;
    const bool ok = a.status == err && (!text || !strcmp(a.text, text)) && (offset == -2 || a.offset == offset) && quiet;
    if (!ok)
        printf("  refusal: status %ld text \"%s\" offset %ld, %d notifications\n", a.status, a.text, a.offset,
               seen.count);
    return ok;
}

void ktest_sets(const device &d)
{
    // Clears what came before, so that the counts below belong to this function's own sets. Each
    // restoring set further down is followed by a drain for the same reason.
    drain(mon);
    // Rings: a new receive size, then the same again.
    const answer *a = &set(d, RINGS_SET, [](request &rq) { rq.u32a(6, 128); });
    CHECK("k0: a receive ring of 128 is notified", notified(d, *a, NTF_RINGS) && get_u32(find(note_attrs(), 6)) == 128);
    ring_cmd ring = {GRINGPARAM, 0, 0, 0, 0, 0, 0, 0, 0};
    CHECK("k0: and reads back by ioctl", ethtool_ioctl(d.name, &ring) == 0 && ring.rx == 128 && ring.tx == 256);
    a = &set(d, RINGS_SET, [](request &rq) { rq.u32a(6, 128); });
    CHECK("k0: the same size again is not notified", a->status == 0 && drain(mon).count == 0);
    // The receive size is valid and already in force; only the second attribute is at fault. The
    // acknowledgement must point at that one and not at the first of the request.
    a = &set(d, RINGS_SET, [](request &rq) {
        rq.u32a(6, 128);
        last_offset = rq.u32a(9, 1024);
    });
    CHECK("k0: a transmit ring past its maximum names attribute 9",
          refused(*a, -EINVAL, "requested ring size exceeds maximum", last_offset));
    (void)set(d, RINGS_SET, [](request &rq) { rq.u32a(6, 256); });
    drain(mon);

    // Channels: combined 4 at most, two rings in the hash table.
    a = &set(d, CHANNELS_SET, [](request &rq) { rq.u32a(9, 2); });
    CHECK("k0: two combined channels are notified",
          notified(d, *a, NTF_CHANNELS) && get_u32(find(note_attrs(), 9)) == 2 && get_u32(find(note_attrs(), 5)) == 4);
    channels_cmd ch = {GCHANNELS, 0, 0, 0, 0, 0, 0, 0, 0};
    CHECK("k0: and read back by ioctl", ethtool_ioctl(d.name, &ch) == 0 && ch.combined == 2);
    a = &set(d, CHANNELS_SET, [](request &rq) { rq.u32a(9, 2); });
    CHECK("k0: two channels again are not notified", a->status == 0 && drain(mon).count == 0);
    a = &set(d, CHANNELS_SET, [](request &rq) { last_offset = rq.u32a(9, 5); });
    CHECK("k0: five channels exceed the maximum",
          refused(*a, -EINVAL, "requested channel count exceeds maximum", last_offset));
    a = &set(d, CHANNELS_SET, [](request &rq) { last_offset = rq.u32a(9, 0); });
    CHECK("k0: no channel at all",
          refused(*a, -EINVAL, "requested channel counts would result in no RX or TX channel being configured",
                  last_offset));
    // The fault lies in the device's present table and not in one attribute, so the expected
    // offset is -1.
    a = &set(d, CHANNELS_SET, [](request &rq) { rq.u32a(9, 1); });
    CHECK("k0: one channel is below the hash table's rings",
          refused(*a, -EINVAL, "requested channel counts are too low for existing indirection table settings", -1));
    CHECK("k0: the refusals changed nothing", ethtool_ioctl(d.name, &ch) == 0 && ch.combined == 2);
    (void)set(d, CHANNELS_SET, [](request &rq) { rq.u32a(9, 4); });
    drain(mon);

    // Coalescing: receive microseconds only.
    a = &set(d, COALESCE_SET, [](request &rq) { rq.u32a(2, 7); });
    CHECK("k0: seven microseconds of receive coalescing are notified",
          notified(d, *a, NTF_COALESCE) && get_u32(find(note_attrs(), 2)) == 7);
    static u32 coal[23];
    memset(coal, 0, sizeof coal);
    coal[0] = GCOALESCE;
    CHECK("k0: and read back by ioctl", ethtool_ioctl(d.name, coal) == 0 && coal[1] == 7);
    a = &set(d, COALESCE_SET, [](request &rq) { rq.u32a(2, 7); });
    CHECK("k0: seven again is not notified", a->status == 0 && drain(mon).count == 0);
    // A supported change and an unsupported one in the same request. The read-back of 7 afterwards
    // shows that the refusal is complete and the 8 was not applied.
    a = &set(d, COALESCE_SET, [](request &rq) {
        rq.u32a(2, 8);
        last_offset = rq.u32a(6, 5);
    });
    CHECK("k0: transmit microseconds are not the driver's",
          refused(*a, -EINVAL, "cannot modify an unsupported parameter", last_offset));
    CHECK("k0: and receive stayed 7", ethtool_ioctl(d.name, coal) == 0 && coal[1] == 7);

    // Pause, with the frame counters on request.
    a = &set(d, PAUSE_SET, [](request &rq) { rq.u8a(3, 0); });
    CHECK("k0: receive pause off is notified", notified(d, *a, NTF_PAUSE) && get_u8(find(note_attrs(), 3)) == 0);
    pause_cmd pause = {GPAUSEPARAM, 0, 0, 0};
    CHECK("k0: and reads back by ioctl", ethtool_ioctl(d.name, &pause) == 0 && pause.rx == 0 && pause.autoneg == 1);
    a = &set(d, PAUSE_SET, [](request &rq) { rq.u8a(3, 0); });
    CHECK("k0: receive pause off again is not notified", a->status == 0 && drain(mon).count == 0);
    // The counters are a nest of their own, attribute 5, which a plain get leaves out;
    // gets_match_the_ioctl checks that it is absent there.
    span st = find(get(d, PAUSE_GET, FLAG_STATS), 5);
    CHECK("k0: the pause counters come with the statistics flag",
          st && get_u64(find(st, 2)) == 5 && get_u64(find(st, 3)) == 7);
    (void)set(d, PAUSE_SET, [](request &rq) { rq.u8a(3, 1); });
    drain(mon);

    // EEE: off, then on again.
    a = &set(d, EEE_SET, [](request &rq) { rq.u8a(5, 0); });
    CHECK("k0: EEE off is notified", notified(d, *a, NTF_EEE) && get_u8(find(note_attrs(), 5)) == 0);
    eee_cmd eee = {};
    eee.cmd = GEEE;
    CHECK("k0: and reads back by ioctl", ethtool_ioctl(d.name, &eee) == 0 && eee.enabled == 0);
    a = &set(d, EEE_SET, [](request &rq) { rq.u8a(5, 0); });
    CHECK("k0: EEE off again is not notified", a->status == 0 && drain(mon).count == 0);
    a = &set(d, EEE_SET, [](request &rq) {
        const u32 both = 0x28;
        put_compact(rq, 2, 32, &both, &both);
    });
    CHECK("k0: both modes advertised", notified(d, *a, NTF_EEE) &&
                                           read_bits(find(note_attrs(), 2)).value[0] == 0x28);
    (void)set(d, EEE_SET, [](request &rq) {
        // Value 0x20 under mask 0x28 clears bit 3, sets bit 5 and leaves any other mode alone.
        const u32 one = 0x20, both = 0x28;
        put_compact(rq, 2, 32, &one, &both);
        rq.u8a(5, 1);
    });
    drain(mon);

    // Message level as a compact bitset without a mask.
    a = &set(d, DEBUG_SET, [](request &rq) {
        // Sent without a mask, so 0x15 is the whole new level and bits that were on before and are
        // not in it go off.
        const u32 v = 0x15;
        put_compact(rq, 2, 15, &v, nullptr);
    });
    CHECK("k0: message level 0x15 is notified",
          notified(d, *a, NTF_DEBUG) && read_bits(find(note_attrs(), 2)).value[0] == 0x15);
    value_cmd lvl = {GMSGLVL, 0};
    CHECK("k0: and reads back by ioctl", ethtool_ioctl(d.name, &lvl) == 0 && lvl.data == 0x15);
    a = &set(d, DEBUG_SET, [](request &rq) {
        const u32 v = 0x15;
        put_compact(rq, 2, 15, &v, nullptr);
    });
    CHECK("k0: the same level again is not notified", a->status == 0 && drain(mon).count == 0);

    // Private flags by name in a verbose list.
    a = &set(d, PRIVFLAGS_SET, [](request &rq) {
        // One list entry with a name and BIT_VALUE, and no B_NOMASK: the flag is found by its name
        // and switched on, and flags not listed keep their state. The result of 2 shows that the
        // name belongs to bit 1.
        rq.open(2);
        rq.open(B_BITS);
        rq.open(B_BIT);
        rq.str(BIT_NAME, "ktest-pflag-b");
        rq.flag(BIT_VALUE);
        rq.close();
        rq.close();
        rq.close();
    });
    CHECK("k0: the second private flag is notified",
          notified(d, *a, NTF_PRIVFLAGS) && read_bits(find(note_attrs(), 2)).value[0] == 2);
    value_cmd pf = {GPFLAGS, 0};
    CHECK("k0: and reads back by ioctl", ethtool_ioctl(d.name, &pf) == 0 && pf.data == 2);
    a = &set(d, PRIVFLAGS_SET, [](request &rq) {
        // Both flags are in the mask and the value repeats their present state, so nothing changes
        // and no notice is due.
        const u32 v = 2, m = 3;
        put_compact(rq, 2, 2, &v, &m);
    });
    CHECK("k0: the same flags again are not notified", a->status == 0 && drain(mon).count == 0);
    a = &set(d, PRIVFLAGS_SET, [](request &rq) {
        rq.open(2);
        rq.open(B_BITS);
        rq.open(B_BIT);
        last_offset = rq.str(BIT_NAME, "ktest-pflag-z");
        rq.close();
        rq.close();
        rq.close();
    });
    CHECK("k0: an unknown flag name", refused(*a, -EOPNOTSUPP, "bit name not found", last_offset));
    a = &set(d, PRIVFLAGS_SET, [](request &rq) {
        rq.open(2);
        rq.open(B_BITS);
        // Index 0 and the name of flag 1 are each valid alone, so the entry that holds both is
        // blamed and its offset is kept. For the unknown name above it was the name's own offset.
        last_offset = rq.open(B_BIT);
        rq.u32a(BIT_INDEX, 0);
        rq.str(BIT_NAME, "ktest-pflag-b");
        rq.close();
        rq.close();
        rq.close();
    });
    CHECK("k0: an index and a name of two flags", refused(*a, -EINVAL, "bit index and name mismatch", last_offset));

    // Wake-on-LAN: magic packets, the password shown only to a request.
    a = &set(d, WOL_SET, [](request &rq) {
        const u32 magic = 0x20, mask = 0x20;
        put_compact(rq, 2, 8, &magic, &mask);
        const u8 pass[6] = {1, 2, 3, 4, 5, 6};
        rq.attr(3, pass, 6);
    });
    CHECK("k0: magic-packet wake-up is notified without the password",
          notified(d, *a, NTF_WOL) && read_bits(find(note_attrs(), 2)).value[0] == 0x20 && !find(note_attrs(), 3));
    wol_cmd wol = {GWOL, 0, 0, {}, {}};
    CHECK("k0: and reads back by ioctl",
          ethtool_ioctl(d.name, &wol) == 0 && wol.wolopts == 0x20 && wol.sopass[0] == 1 && wol.sopass[5] == 6);
    // Six bytes set through netlink come back to a privileged get, while the notification, which
    // goes to the whole group, must not carry them.
    span w = find(get(d, WOL_GET), 3);
    CHECK("k0: a request sees the password", w && w.n == 6 && w.p[5] == 6);
    a = &set(d, WOL_SET, [](request &rq) {
        const u32 phy = 0x01, mask = 0x01;
        put_compact(rq, 2, 8, &phy, &mask);
    });
    CHECK("k0: an unsupported wake-up mode", refused(*a, -EINVAL, "cannot enable unsupported WoL mode"));
    (void)set(d, WOL_SET, [](request &rq) {
        const u32 none = 0, mask = 0x20;
        put_compact(rq, 2, 8, &none, &mask);
    });
    drain(mon);
}

// The k0 settings the ioctl client changes: each one is notified as the
// netlink set's is.
const char *const ethtool_paths[] = {"/sbin/ethtool", "/usr/sbin/ethtool"};
const char *ethtool_path;

// Runs the client with up to four arguments and returns its exit code, or -1 if it could not be
// started or did not exit normally. It waits for the end, so the client's notifications can be
// drained right after.
long run_ethtool(const char *a1, const char *a2, const char *a3, const char *a4)
{
    const long pid = sys_fork();
    if (pid == 0) {
        // The client's standard output is thrown away, which keeps it out of the test's own. Its
        // error output still shows.
        const long devnull = sys_open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            sys(__NR_dup2, devnull, 1);
        const char *argv[] = {"ethtool", a1, a2, a3, a4, nullptr};
        char *envp[] = {nullptr};
        sys_execve(ethtool_path, const_cast<char *const *>(argv), envp);
        // Reached only when the exec failed. Without it the child would carry on as a second copy
        // of the test.
        sys_exit(127);
    }
    int status = -1;
    if (pid < 0 || sys_wait4((int)pid, &status, 0, nullptr) != pid || !wait_exited(status))
        return -1;
    return wait_exit_code(status);
}

void ioctl_client_notifies(const device &k0, const device &eth0)
{
    for (const char *p : ethtool_paths)
        if (path_exists(p))
            ethtool_path = p;
    // A machine without the client skips this part with a message and does not count it as a
    // failure.
    if (!ethtool_path) {
        printf("ethnl: no ethtool client here\n");
        return;
    }
    drain(mon);
    CHECK("ethtool -G k0 rx 64 runs", run_ethtool("-G", "k0", "rx", "64") == 0);
    // drain must stand first in the condition: it refills seen, which the other terms read.
    CHECK("and is notified as 17", drain(mon).count == 1 && seen.last_type == NTF_RINGS &&
                                        seen.last_index == k0.index && get_u32(find(note_attrs(), 6)) == 64);
    CHECK("ethtool -C k0 rx-usecs 3 runs", run_ethtool("-C", "k0", "rx-usecs", "3") == 0);
    CHECK("and is notified as 21", drain(mon).count == 1 && seen.last_type == NTF_COALESCE &&
                                        get_u32(find(note_attrs(), 2)) == 3);
    CHECK("ethtool -s k0 msglvl 0x5 runs", run_ethtool("-s", "k0", "msglvl", "0x5") == 0);
    CHECK("and is notified as 8", drain(mon).count == 1 && seen.last_type == NTF_DEBUG &&
                                       read_bits(find(note_attrs(), 2)).value[0] == 5);
    if (eth0.index) {
        CHECK("ethtool -K eth0 sg off runs", run_ethtool("-K", "eth0", "sg", "off") == 0);
        // One notice or more is accepted here, and only the last is examined.
        CHECK("and is notified as 13", drain(mon).count >= 1 && seen.last_type == NTF_FEATURES &&
                                            seen.last_index == eth0.index);
        CHECK("ethtool -K eth0 sg on runs", run_ethtool("-K", "eth0", "sg", "on") == 0);
        drain(mon);
    }
    (void)run_ethtool("-G", "k0", "rx", "256");
    drain(mon);
}

// eth0 as the emulator's eTSEC shows it (its PHY is there while it is up).
void eth0_values(const device &d)
{
    span r = get(d, RINGS_GET);
    u16 types[9];
    // Type 1 is the header, followed by each maximum with its current size. All four pairs appear
    // because each maximum is 256.
    const u16 order[9] = {1, 2, 6, 3, 7, 4, 8, 5, 9};
    bool all = types_of(r, types, 9) == 9 && !memcmp(types, order, sizeof order);
    for (u16 t = 2; t <= 9; t++)
        all = all && get_u32(find(r, t)) == 256;
    CHECK("eth0: rings 2/6, 3/7, 4/8, 5/9, all 256", all);
    span c = get(d, COALESCE_GET);
    u16 ct[8];
    const u16 corder[5] = {1, 2, 3, 6, 7};
    CHECK("eth0: coalescing has attributes 2, 3, 6 and 7 only",
          types_of(c, ct, 8) == 5 && !memcmp(ct, corder, sizeof corder));
    CHECK("eth0: 10 microseconds, no frames, 10 microseconds, 16 frames",
          get_u32(find(c, 2)) == 10 && get_u32(find(c, 3)) == 0 && get_u32(find(c, 6)) == 10 &&
              get_u32(find(c, 7)) == 16);
    span p = get(d, PAUSE_GET);
    CHECK("eth0: pause 0/0/0", p && get_u8(find(p, 2)) == 0 && get_u8(find(p, 3)) == 0 && get_u8(find(p, 4)) == 0);
    span ps = find(get(d, PAUSE_GET, FLAG_STATS), 5);
    // The nest must be present and hold nothing: its pointer is set and its length is 0.
    CHECK("eth0: with the statistics flag an empty counter nest", ps && ps.n == 0);
    span t = get(d, TSINFO_GET, FLAG_COMPACT);
    CHECK("eth0: time-stamping 0x45, transmit types 0x3, receive filters 0x3, no clock",
          read_bits(find(t, 2)).value[0] == 0x45 && read_bits(find(t, 3)).value[0] == 0x3 &&
              read_bits(find(t, 4)).value[0] == 0x3 && !find(t, 5));
    // Link modes by name, verbose.
    span lm = get(d, LINKMODES_GET);
    bitset ours = read_bits(find(lm, 3));
    // Bits 5, 6, 9 and 14 make 0x4260, all in the first word, so the second word must be 0 in both
    // value and mask.
    const u32 modes = (1u << 5) | (1u << 6) | (1u << 9) | (1u << 14);
    CHECK("eth0: advertised = supported = 1000baseT/Full, Autoneg, MII, Asym_Pause",
          ours.present && !ours.compact && ours.value[0] == modes && ours.mask[0] == modes && !ours.value[1] &&
              !ours.mask[1] && ours.names[5] && !strcmp(ours.names[5], "1000baseT/Full") && ours.names[14] &&
              !strcmp(ours.names[14], "Asym_Pause"));
    CHECK("eth0: 1000 full", get_u32(find(lm, 5)) == 1000 && get_u8(find(lm, 6)) == 1);
    CHECK("eth0: message level 0x3f", read_bits(find(get(d, DEBUG_GET, FLAG_COMPACT), 2)).value[0] == 0x3f);
    // The driver's statistics (the names were compared with the ioctl's).
    {
        request rq(family, F_ACK, STRSET_GET);
        rq.header(d.index, nullptr);
        // With this flag the reply gives each set's id and count but no list of strings, so
        // attribute 3 of the set must be missing.
        rq.flag(3); // counts only
        rq.open(2);
        rq.open(1);
        rq.u32a(1, SS_STATS);
        rq.close();
        rq.close();
        const answer &sa = ask(fd, rq);
        span set = find(find(attrs_of(sa.first), 2), 1);
        CHECK("eth0: string set 1 counts 57", sa.status == 0 && get_u32(find(set, 2)) == 57 && !find(set, 3));
    }
    const u8 unsupported[] = {CHANNELS_GET, EEE_GET, WOL_GET, PRIVFLAGS_GET};
    for (u8 cmd : unsupported)
        CHECK_EQ("eth0: no channels, EEE, wake-on-LAN or private flags", get_status(d, cmd), -EOPNOTSUPP);
    const answer *a = &set(d, CHANNELS_SET, [](request &rq) { rq.u32a(9, 1); });
    CHECK_EQ("eth0: and none to set (channels)", a->status, -EOPNOTSUPP);
    a = &set(d, EEE_SET, [](request &rq) { rq.u8a(5, 1); });
    CHECK_EQ("eth0: (EEE)", a->status, -EOPNOTSUPP);
    a = &set(d, WOL_SET, [](request &rq) {
        const u32 v = 0x20;
        put_compact(rq, 2, 8, &v, &v);
    });
    CHECK_EQ("eth0: (wake-on-LAN)", a->status, -EOPNOTSUPP);
    a = &set(d, PRIVFLAGS_SET, [](request &rq) {
        const u32 v = 1;
        put_compact(rq, 2, 1, &v, &v);
    });
    CHECK_EQ("eth0: (private flags)", a->status, -EOPNOTSUPP);
    request rq(family, F_ACK, TUNNEL_INFO_GET);
    rq.header(d.index, nullptr);
    a = &ask(fd, rq);
    CHECK("eth0: no tunnel offload information",
          a->status == -EOPNOTSUPP && !strcmp(a->text, "device does not report tunnel offload info"));
    // Asked for one device, this get is refused. A dump passes over devices without the
    // information and ends with status 0 and no data messages.
    request dump(family, F_DUMP, TUNNEL_INFO_GET);
    dump.header(0, nullptr);
    a = &ask(fd, dump);
    CHECK("eth0: and the tunnel dump is empty", a->status == 0 && a->msgs == 0);
}

void eth0_sets(const device &d)
{
    drain(mon);
    // Coalescing: as the driver allows.
    const answer *a = &set(d, COALESCE_SET, [](request &rq) { rq.u32a(2, 20); });
    CHECK("eth0: 20 microseconds of receive coalescing are notified",
          notified(d, *a, NTF_COALESCE) && get_u32(find(note_attrs(), 2)) == 20);
    static u32 coal[23];
    memset(coal, 0, sizeof coal);
    coal[0] = GCOALESCE;
    CHECK("eth0: and read back by ioctl", ethtool_ioctl(d.name, coal) == 0 && coal[1] == 20);
    (void)set(d, COALESCE_SET, [](request &rq) { rq.u32a(2, 10); });
    drain(mon);
    a = &set(d, RINGS_SET, [](request &rq) { rq.u32a(9, 100); });
    CHECK("eth0: a transmit ring of 100 is refused by the driver", refused(*a, -EINVAL, nullptr));
    a = &set(d, PAUSE_SET, [](request &rq) { rq.u8a(3, 1); });
    CHECK("eth0: receive pause is refused", refused(*a, -EINVAL, nullptr));

    // Message level by a verbose list with a mask: "drv" off.
    a = &set(d, DEBUG_SET, [](request &rq) {
        // The entry has no BIT_VALUE, so the bit is named as one to change and its new state is
        // off. From 0x3f this leaves 0x3e.
        rq.open(2);
        rq.open(B_BITS);
        rq.open(B_BIT);
        rq.str(BIT_NAME, "drv");
        rq.close();
        rq.close();
        rq.close();
    });
    CHECK("eth0: message level without drv is notified",
          notified(d, *a, NTF_DEBUG) && read_bits(find(note_attrs(), 2)).value[0] == 0x3e);
    value_cmd lvl = {GMSGLVL, 0};
    CHECK("eth0: and reads back by ioctl", ethtool_ioctl(d.name, &lvl) == 0 && lvl.data == 0x3e);
    (void)set(d, DEBUG_SET, [](request &rq) {
        const u32 v = 0x3f;
        put_compact(rq, 2, 15, &v, nullptr);
    });
    drain(mon);

    // Features: scatter-gather off by name, then on by index.
    a = &set(d, FEATURES_SET, [](request &rq) {
        rq.open(3);
        rq.open(B_BITS);
        rq.open(B_BIT);
        rq.str(BIT_NAME, "tx-scatter-gather");
        rq.close();
        rq.close();
        rq.close();
    });
    // Byte 16 of a message is its command. Unlike the other sets here, this one answers with data
    // before the acknowledgement.
    const bool reply = a->status == 0 && a->msgs == 1 && a->first[16] == FEATURES_SET_REPLY;
    bitset changed = read_bits(find(attrs_of(a->first), 4));
    // The mask lists what changed and the value gives the new state, so scatter-gather turned off
    // shows as bit 0 in the mask and not in the value.
    CHECK("eth0: scatter-gather off answers which features changed",
          reply && (changed.mask[0] & 1) && !(changed.value[0] & 1));
    CHECK("eth0: and is notified as 13", drain(mon).count == 1 && seen.last_type == NTF_FEATURES &&
                                              !(read_bits(find(note_attrs(), 4)).value[0] & 1));
    static u32 feat[2 + 4 * 2];
    memset(feat, 0, sizeof feat);
    feat[0] = GFEATURES;
    feat[1] = 2;
    // Word 2 of the first block, after the two leading words, holds the active features 0 to 31.
    CHECK("eth0: and reads back by ioctl", ethtool_ioctl(d.name, feat) == 0 && !(feat[2 + 2] & 1));
    a = &set(d, FEATURES_SET, [](request &rq) {
        const u32 v[2] = {1, 0}, m[2] = {1, 0};
        put_compact(rq, 3, 59, v, m);
    }, FLAG_OMIT_REPLY);
    // The omit flag suppresses only the data message. The acknowledgement and the notification
    // still come.
    CHECK("eth0: on again, without a reply", a->status == 0 && a->msgs == 0 && drain(mon).count == 1);
    a = &set(d, FEATURES_SET, [](request &rq) {
        const u32 v[2] = {0, 0}, m[2] = {1u << 13, 0};
        put_compact(rq, 3, 59, v, m);
    });
    CHECK("eth0: netns-local is not ethtool's", refused(*a, -EINVAL, "attempt to change non-ethtool features"));

    // Link information and link modes. The fixed link's gigabit PHY has a
    // master/slave configuration (the ioctl shows none), so a value
    // outside 2 to 5 is what it refuses.
    span lmr = get(d, LINKMODES_GET);
    // With -1 for a missing attribute, the test for more than 0 rules out both absence and a value
    // of 0.
    CHECK("eth0: the PHY's master/slave configuration and state by netlink",
          u8_or(find(lmr, 7), -1) > 0 && u8_or(find(lmr, 8), -1) > 0);
    a = &set(d, LINKMODES_SET, [](request &rq) { last_offset = rq.u8a(7, 1); });
    CHECK("eth0: master/slave configuration 1",
          refused(*a, -EOPNOTSUPP, "master/slave value is invalid", last_offset));
    link_settings_cmd s;
    CHECK_EQ("eth0: link settings by ioctl", link_settings(d.name, &s), 0);
    // Kept from before the change so that the device can be put back to whatever it had.
    const u8 mdix_ctrl = s.mdix_ctrl;
    a = &set(d, LINKINFO_SET, [](request &rq) { rq.u8a(5, 1); });
    CHECK("eth0: MDI-X control 1 is notified as 3",
          notified(d, *a, NTF_LINKINFO) && get_u8(find(note_attrs(), 5)) == 1);
    CHECK("eth0: and reads back by ioctl", link_settings(d.name, &s) == 0 && s.mdix_ctrl == 1);
    a = &set(d, LINKINFO_SET, [&](request &rq) { rq.u8a(5, mdix_ctrl); });
    CHECK("eth0: and back", notified(d, *a, NTF_LINKINFO));
    a = &set(d, LINKINFO_SET, [](request &rq) { rq.u8a(3, 5); });
    CHECK("eth0: PHY address 5", refused(*a, -EINVAL, "link settings update failed"));
    a = &set(d, LINKMODES_SET, [](request &rq) { rq.u32a(5, 100); });
    CHECK("eth0: speed 100 is accepted and notified as 5", notified(d, *a, NTF_LINKMODES));
    // Among the low six modes this device supports only bit 5, which is not a 100 mode, so asking
    // for speed 100 leaves none of them advertised. Bit 6 is still there. The next step must
    // restore the list before the link is needed again.
    CHECK("eth0: advertising no speed mode",
          link_settings(d.name, &s) == 0 && !(s.masks[3] & 0x3f) && (s.masks[3] & (1u << 6)));
    a = &set(d, LINKMODES_SET, [](request &rq) {
        const u32 v[3] = {(1u << 5) | (1u << 6) | (1u << 9) | (1u << 14), 0, 0};
        put_compact(rq, 3, 92, v, nullptr);
    });
    CHECK("eth0: the modes restored", notified(d, *a, NTF_LINKMODES));
    CHECK("eth0: advertising 1000baseT/Full again", link_settings(d.name, &s) == 0 && (s.masks[3] & (1u << 5)));

    // Cable tests: the configuration's refusals, then the PHY's.
    auto tdr = [&](long first, long last, long step, long pair) {
        // A negative argument leaves that attribute out. last_offset ends up on the step or the
        // pair, whichever was written last; with only first and last given it is not updated, and
        // the expected offset is then -1.
        return &set(d, CABLE_TEST_TDR_ACT, [&](request &rq) {
            rq.open(2);
            if (first >= 0)
                rq.u32a(1, (u32)first);
            if (last >= 0)
                rq.u32a(2, (u32)last);
            if (step >= 0)
                last_offset = rq.u32a(3, (u32)step);
            if (pair >= 0)
                last_offset = rq.u8a(4, (u8)pair);
            rq.close();
        });
    };
    a = tdr(-1, -1, -1, 4);
    CHECK("eth0: TDR on pair 4", refused(*a, -EINVAL, "invalid pair parameter", last_offset));
    a = tdr(200, 100, -1, -1);
    CHECK("eth0: TDR from 200 to 100", refused(*a, -EINVAL, "invalid first/last parameter", -1));
    // The range from 100 to 200 is 100 long, so a step of 101 is the smallest that is too big. The
    // next case uses exactly 100 and passes this check.
    a = tdr(100, 200, 101, -1);
    CHECK("eth0: TDR in steps of 101 over 100", refused(*a, -EINVAL, "step parameter too big", last_offset));
    a = tdr(100, 200, 100, 3);
    CHECK("eth0: a valid TDR test is not run here", refused(*a, -EOPNOTSUPP, nullptr));
    a = &set(d, CABLE_TEST_ACT, [](request &) {});
    CHECK("eth0: nor a pair test", refused(*a, -EOPNOTSUPP, nullptr));
}

// eth0 without its PHY.
void eth0_down(const device &d)
{
    CHECK_EQ("eth0 goes down", set_up(d.name, false), 0);
    drain(mon);
    const u8 link_gets[] = {LINKINFO_GET, LINKMODES_GET};
    for (u8 cmd : link_gets) {
        request rq(family, F_ACK, cmd);
        rq.header(d.index, nullptr);
        const answer &a = ask(fd, rq);
        CHECK("eth0 down: no link settings",
              a.status == -ENODEV && !strcmp(a.text, "failed to retrieve link settings"));
    }
    // Later tests use eth0 again, in the client runs and the features dump, so it is brought back
    // and its carrier awaited here.
    CHECK_EQ("eth0 comes up again", set_up(d.name, true), 0);
    CHECK("eth0 gets its carrier", wait_running(d.name));
}

// Header and string-set refusals, on lo.
void header_refusals(const device &lo)
{
    request r1(family, F_ACK, RINGS_GET);
    u32 at = r1.open(A_HEADER);
    r1.str(H_NAME, "nosuch0");
    r1.close();
    const answer *a = &ask(fd, r1);
    // The name is the first attribute inside the header nest, so it lies 4 bytes after the nest's
    // start: 24 when the nest is at 20. In the mismatch case below no single attribute is wrong,
    // and the nest itself is named.
    CHECK("a name no device has", a->status == -ENODEV && !strcmp(a->text, "no device matches name") &&
                                       a->offset == (long)at + 4);
    request r2(family, F_ACK, RINGS_GET);
    at = r2.open(A_HEADER);
    r2.u32a(H_INDEX, (u32)lo.index);
    r2.str(H_NAME, "eth9");
    r2.close();
    a = &ask(fd, r2);
    CHECK("an index and another device's name",
          a->status == -ENODEV && !strcmp(a->text, "ifindex and name do not match") && a->offset == (long)at);
    request r3(family, F_ACK, TSINFO_GET);
    at = r3.open(A_HEADER, false);
    r3.u32a(H_INDEX, (u32)lo.index);
    r3.close();
    a = &ask(fd, r3);
    CHECK("a header without the nested flag",
          a->status == -EINVAL && !strcmp(a->text, "NLA_F_NESTED is missing") && a->offset == (long)at);
    request r4(family, F_ACK, TSINFO_GET);
    a = &ask(fd, r4);
    CHECK("no header", a->status == -EINVAL && !strcmp(a->text, "request header missing"));
    request r5(family, F_ACK, TSINFO_GET);
    r5.open(A_HEADER);
    r5.u32a(H_INDEX, (u32)lo.index);
    // The known flags are 1, 2 and 4, which makes bit 3 the lowest that is not defined here.
    const u32 flags_at = r5.u32a(H_FLAGS, 1u << 3);
    r5.close();
    a = &ask(fd, r5);
    CHECK("flag bit 3", a->status == -EINVAL && !strcmp(a->text, "reserved bit set") && a->offset == (long)flags_at);
    request r6(family, F_ACK, STRSET_GET);
    r6.header(lo.index, nullptr);
    r6.open(2);
    at = r6.open(1);
    // The ids run from 0 to 15, so the count itself is the first unknown one. The blamed attribute
    // is the nest of that set and not the id inside it.
    r6.u32a(1, SS_COUNT);
    r6.close();
    r6.close();
    a = &ask(fd, r6);
    CHECK("string set 16", a->status == -EOPNOTSUPP && !strcmp(a->text, "unknown string set id") &&
                               a->offset == (long)at);
    request r7(family, F_ACK, STRSET_GET);
    r7.header(0, nullptr);
    r7.open(2);
    r7.open(1);
    r7.u32a(1, SS_STATS);
    r7.close();
    r7.close();
    a = &ask(fd, r7);
    CHECK("statistics names without a device",
          a->status == -EINVAL && !strcmp(a->text, "requested per device strings without dev"));

}

void global_string_sets(const device &lo)
{
    request rq(family, F_ACK, STRSET_GET);
    rq.header(0, nullptr); // no device: the global sets
    rq.flag(3);            // counts only
    const answer &a = ask(fd, rq);
    span sets = find(attrs_of(a.first), 2);
    const u32 ids[11] = {4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    const u32 counts[11] = {59, 3, 4, 4, 92, 15, 8, 15, 4, 16, 3};
    bool ok = a.status == 0;
    u16 t;
    int k = 0;
    for (; span s = nth(sets, k, &t); k++)
        ok = ok && k < 11 && get_u32(find(s, 1)) == ids[k] && get_u32(find(s, 2)) == counts[k] && !find(s, 3);
    CHECK("the global string sets count 59, 3, 4, 4, 92, 15, 8, 15, 4, 16, 3", ok && k == 11);

    // The feature names by netlink equal the ioctl's.
    request r2(family, F_ACK, STRSET_GET);
    r2.header(0, nullptr);
    r2.open(2);
    r2.open(1);
    r2.u32a(1, SS_FEATURES);
    r2.close();
    r2.close();
    const answer &b = ask(fd, r2);
    // The ioctl needs some device to be addressed even for names that are the same for all. It
    // fills strings_buf and leaves the netlink answer in ans intact.
    const char *names = ioctl_strings(lo.name, SS_FEATURES, 59);
    span strings = find(find(find(attrs_of(b.first), 2), 1), 3);
    ok = b.status == 0 && names;
    for (k = 0; ok && k < 59; k++) {
        span s = nth(strings, k, &t);
        ok = s && !strcmp(reinterpret_cast<const char *>(find(s, 2).p), names + 32 * k);
    }
    CHECK("and the 59 feature names are the ioctl's", ok);
}

// Every set and the wake-on-LAN get refused to an ordinary user.
constinit int child_dev;
int unprivileged_requests()
{
    // The ids are dropped before the socket is opened, so neither the process that opened it nor
    // the one that sends on it is privileged.
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        return 1;
    fd = genl_socket();
    if (fd < 0)
        return 2;
    const u8 cmds[] = {LINKINFO_SET, LINKMODES_SET, DEBUG_SET, WOL_GET, WOL_SET, FEATURES_SET, PRIVFLAGS_SET,
                       RINGS_SET, CHANNELS_SET, COALESCE_SET, PAUSE_SET, EEE_SET, CABLE_TEST_ACT, CABLE_TEST_TDR_ACT};
    // The exit code tells which command was not refused: they are numbered from 3 in list order,
    // so WOL_GET, the fourth, would give 6. The codes 1 and 2 are failures of the setup and 100 is
    // the closing get.
    int step = 3;
    for (u8 cmd : cmds) {
        // Only the header is filled in, since the refusal must come before the contents of a set
        // matter.
        request rq(family, F_ACK, cmd);
        rq.header(child_dev, nullptr);
        if (ask(fd, rq).status != -EPERM)
            return step;
        step++;
    }
    // Gets other than wake-on-LAN are open to everyone.
    request rq(family, F_ACK, TSINFO_GET);
    rq.header(child_dev, nullptr);
    return ask(fd, rq).status == 0 ? 0 : 100;
}

// Links of kind "ktest" by routing netlink.
long route_link(u16 type, const char *name, int index)
{
    const long rfd = sys(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (rfd < 0)
        return rfd;
    request rq(type, F_ACK | (type == RTM_NEWLINK ? F_CREATE | F_EXCL : 0), 0);
    // The link header is 16 bytes where the generic one is 4.
    rq.len = 16 + 16;
    // The constructor wrote a command and a version where this message has its link header, and a
    // stray version byte there would be read as part of it. The index goes at offset 4 of that
    // header, and 0 stands for a link yet to be made.
    memset(rq.b + 16, 0, 16);
    memcpy(rq.b + 16 + 4, &index, 4);
    if (name)
        rq.str(3, name);
    if (type == RTM_NEWLINK) {
        rq.open(18, false);
        rq.str(1, "ktest");
        rq.close();
    }
    const bool seeds = record_seeds;
    record_seeds = false;
    // Acknowledgements have the same form in routing netlink, so ask serves here too. It replaces
    // the contents of ans, so an answer still needed must be used before a link is made or
    // deleted.
    const long st = ask((int)rfd, rq).status;
    record_seeds = seeds;
    sys(__NR_close, rfd);
    return st;
}

void features_dump(const device &lo, const device &eth0, const device &k0)
{
    // Makes eight further links so that the verbose reply grows past one buffer, and checks that
    // no device is lost or repeated where the dump continues in the next.
    char name[8];
    int made = 0;
    for (int i = 1; i <= 8; i++) {
        snprintf(name, sizeof name, "k%d", i);
        made += route_link(RTM_NEWLINK, name, 0) == 0;
    }
    CHECK_EQ("eight more ktest links", made, 8);
    // A socket of its own: the dump's first buffer is the small one of a
    // socket that has received nothing yet.
    const int dfd = genl_socket();
    request rq(family, F_DUMP, FEATURES_GET);
    rq.header(0, nullptr);
    const answer &a = ask(dfd, rq);
    sys(__NR_close, dfd);
    // At most three devices and the eight new links, 11 of the 12 places. Without eth0 the second
    // place goes to k0, so that no index of 0 is looked for.
    int want[12] = {lo.index, eth0.index, k0.index};
    int n = eth0.index ? 3 : 2;
    if (!eth0.index)
        want[1] = k0.index;
    for (int i = 1; i <= 8; i++) {
        snprintf(name, sizeof name, "k%d", i);
        want[n++] = if_index(name);
    }
    bool once = a.status == 0;
    for (int i = 0; i < n; i++) {
        int hits = 0;
        // msgs counts every message, but only the first 48 have their index recorded, so both
        // limits apply.
        for (int m = 0; m < a.msgs && m < 48; m++)
            hits += a.indexes[m] == want[i];
        once = once && hits == 1;
    }
    printf("ethnl: features dump of %d messages in %d buffers, status %ld:", a.msgs, a.buffers, a.status);
    for (int m = 0; m < a.msgs && m < 48; m++)
        printf(" %d", a.indexes[m]);
    printf("\n");
    // More messages than wanted devices are accepted, as the machine may have other devices, but
    // each wanted one must appear exactly once.
    CHECK("a verbose features dump lists each device once", once && a.msgs >= n);
    CHECK("over several buffers", a.buffers > 1);
    // The deletions come after the checks because each one overwrites ans, which a still refers
    // to.
    for (int i = 1; i <= 8; i++) {
        snprintf(name, sizeof name, "k%d", i);
        (void)route_link(RTM_DELLINK, nullptr, if_index(name));
    }
}

} // namespace

int main(int argc, char **argv, char **)
{
    record_seeds = argc > 1 && !strcmp(argv[1], "seeds");
    ioc_fd = (int)sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    CHECK("a socket for the ioctls", ioc_fd >= 0);
    fd = genl_socket();
    CHECK("a generic netlink socket", fd >= 0);
    CHECK("the controller names the family and its monitor group", find_family(fd));
    mon = monitor_socket();
    CHECK("the monitor binds and joins", mon >= 0);
    // Without the sockets or the family's number no later request could be built or observed, so
    // the run ends here.
    if (fd < 0 || mon < 0 || !family)
        return 1;

    CHECK_EQ("lo comes up", set_up("lo", true), 0);
    const device lo = {"lo", if_index("lo")};
    const device eth0 = {"eth0", if_index("eth0")};
    const long k0made = route_link(RTM_NEWLINK, "k0", 0);
    // Index 0 stands for a kernel that does not know the link kind, and the whole k0 part is then
    // skipped.
    const device k0 = {"k0", k0made == 0 ? if_index("k0") : 0};
    printf("ethnl: lo %d, eth0 %d, k0 %d (%ld)\n", lo.index, eth0.index, k0.index, k0made);

    gets_match_the_ioctl(lo);
    span t = get(lo, TSINFO_GET, FLAG_COMPACT);
    CHECK("lo: time-stamping 0x1a", read_bits(find(t, 2)).value[0] == 0x1a);
    header_refusals(lo);
    global_string_sets(lo);
    // Must precede the child, which gets its own copy of this variable when it is started.
    child_dev = lo.index;
    CHECK_EQ("an ordinary user may not set, nor read wake-on-LAN", run_in_child(unprivileged_requests), 0);
    if (eth0.index) {
        if (!(if_flags("eth0") & IFF_UP)) {
            CHECK_EQ("eth0 comes up", set_up("eth0", true), 0);
            CHECK("eth0 gets its carrier", wait_running("eth0"));
        }
        // The order matters: the exact values are compared before eth0_sets changes any, and
        // taking the device down comes last because its PHY goes with it.
        gets_match_the_ioctl(eth0);
        eth0_values(eth0);
        eth0_sets(eth0);
        eth0_down(eth0);
    }
    if (k0.index) {
        gets_match_the_ioctl(k0);
        span kt = get(k0, TSINFO_GET, FLAG_COMPACT);
        CHECK("k0: time-stamping 0x18", read_bits(find(kt, 2)).value[0] == 0x18);
        span r = get(k0, RINGS_GET);
        u16 types[9];
        const u16 order[5] = {1, 2, 6, 5, 9};
        CHECK("k0: rings 2/6 and 5/9 only, 512/256",
              types_of(r, types, 9) == 5 && !memcmp(types, order, sizeof order) && get_u32(find(r, 2)) == 512 &&
                  get_u32(find(r, 6)) == 256);
        ktest_sets(k0);
        // Repeated after the sets, to show that the two interfaces still agree once values have
        // been changed through netlink.
        gets_match_the_ioctl(k0);
        ioctl_client_notifies(k0, eth0);
        features_dump(lo, eth0, k0);
        // Made by this run, so it is removed at the end; a link left behind would make the
        // exclusive creation of k0 fail the next time.
        CHECK_EQ("k0 is deleted", route_link(RTM_DELLINK, nullptr, k0.index), 0);
    }
    printf("ethnl: done\n");
    return 0;
}
