// IPv4 addresses, routes and rules over routing netlink, and the answers of
// the FIB-lookup protocol (netlink 10) for them: what is accepted and
// refused, what a dump lists back, and that a table's own answer does not
// depend on the policy rules. Everything it adds on "lo" it removes again.
#include "lib/user.h"

namespace {

constexpr int AF_NETLINK = 16, SOCK_RAW = 3, NETLINK_ROUTE = 0, NETLINK_FIB_LOOKUP = 10;
constexpr int AF_INET = 2;
constexpr unsigned MSG_DONTWAIT = 0x40;
// Bit 0x200 has two readings, chosen by the message type: in a NEW request it is F_EXCL, in a GET
// request it is half of F_DUMP. So F_EXCL belongs on NEWADDR and NEWROUTE, and F_DUMP on the GET
// types.
constexpr u16 F_REQUEST = 1, F_ACK = 4, F_EXCL = 0x200, F_CREATE = 0x400, F_DUMP = 0x300;
constexpr u16 T_ERROR = 2, T_DONE = 3;
constexpr u16 NEWLINK = 16, NEWADDR = 20, DELADDR = 21, GETADDR = 22, NEWROUTE = 24, DELROUTE = 25,
              GETROUTE = 26, NEWRULE = 32, DELRULE = 33, GETRULE = 34;
constexpr u8 RTN_UNICAST = 1, RTN_LOCAL = 2, RTN_UNREACHABLE = 7;
constexpr u8 FR_ACT_TO_TBL = 1, FR_ACT_UNREACHABLE = 7;

// The same shape serves as destination and as bind address. A pid of 0 means the kernel when
// sending, and "choose one for me" when binding.
struct nl_addr {
    u16 family, pad;
    u32 pid, groups;
};
struct nl_hdr {
    u32 len;
    u16 type, flags;
    u32 seq, pid;
};
struct fib_lookup_req {
    u32 addr; // network order
    u32 mark;
    u8 tos, scope, tb_id_in, tb_id, prefixlen, nh_sel, type, scope_out;
    s32 err;
};
// Together with the 16-byte netlink header this gives the 36 bytes that fib_ask sends and expects
// back.
static_assert(sizeof(fib_lookup_req) == 20);

constexpr u32 ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    // Network order on this big-endian machine is the value itself.
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// A message under construction: header, body, attributes.
struct msg {
    // Alignment lets the header be written through a cast, and the zero fill keeps padding bytes
    // zero. Callers must stay within the 256 bytes; the largest message here, a route with
    // metrics, takes 16 + 12 + 8 + 8 + 12 = 56.
    alignas(4) u8 b[256] = {};
    u32 len = 16;
    msg(u16 type, u16 flags, const void *body, u32 n, u32 seq)
    {
        memcpy(b + 16, body, n);
        // The first attribute must start on a 4-byte boundary, so the body is rounded up: an
        // 8-byte body puts it at 24, a 12-byte one at 28.
        len = 16 + ((n + 3) & ~3u);
        auto *h = reinterpret_cast<nl_hdr *>(b);
        *h = {0, type, flags, seq, 0};
    }
    // Appends one attribute and returns the message, so calls can be chained. The stored length
    // counts the 4-byte attribute header and the data but not the padding: 5 data bytes store 9
    // while len grows by 12.
    msg &attr(u16 type, const void *data, u16 n)
    {
        const u16 l = (u16)(4 + n);
        memcpy(b + len, &l, 2);
        memcpy(b + len + 2, &type, 2);
        memcpy(b + len + 4, data, n);
        len += (l + 3) & ~3u;
        return *this;
    }
    msg &u32attr(u16 type, u32 v) { return attr(type, &v, 4); }
    const u8 *done()
    {
        // The total length is known once the last attribute is in, so this has to run after every
        // attr call. The constructor leaves the field 0.
        reinterpret_cast<nl_hdr *>(b)->len = len;
        return b;
    }
};

alignas(4) u8 rx[16384];

// Messages of a dump collected into one buffer, each whole.
alignas(4) u8 dumped[32768];
// Valid until the next answer call, which resets it; a dump must be walked with each_dumped before
// another request goes out.
long dumped_len;

long send_to_kernel(int fd, const void *p, unsigned long n)
{
    nl_addr a = {AF_NETLINK, 0, 0, 0};
    return sys(__NR_sendto, fd, p, n, 0, &a, (int)sizeof a);
}

// The acknowledgement's error, or the done status of a dump (its messages
// kept in `dumped`); 1 when nothing final arrived.
long answer(int fd, u32 seq)
{
    // Cleared even for plain requests, so a dump that fails never shows messages of an earlier
    // one.
    dumped_len = 0;
    for (int rounds = 0; rounds < 256; rounds++) {
        long r = sys(__NR_recvfrom, fd, rx, sizeof rx, 0, nullptr, nullptr);
        if (r <= 0)
            return 1;
        // One read may bring several messages. Each needs a full 16-byte header and a length that
        // stays inside what was received, or the whole answer is given up with 1.
        for (long off = 0; off + 16 <= r;) {
            auto *h = reinterpret_cast<const nl_hdr *>(rx + off);
            if (h->len < 16 || off + h->len > (unsigned long)r)
                return 1;
            // A message with another sequence number is skipped, so a late reply to an earlier
            // request cannot be taken for this one.
            if (h->seq == seq) {
                // Both final types start their payload with a signed 32-bit status: 0 for an
                // acknowledgement or a completed dump, a negative errno for a refusal.
                if (h->type == T_ERROR || h->type == T_DONE)
                    return *reinterpret_cast<const s32 *>(rx + off + 16);
                if (dumped_len + h->len <= (long)sizeof dumped) {
                    memcpy(dumped + dumped_len, h, h->len);
                    dumped_len += (h->len + 3) & ~3u;
                }
            }
            off += (h->len + 3) & ~3u;
        }
    }
    return 1;
}

u32 next_seq = 1000;

// Sends and waits for the outcome. The result is 0 or a negative errno from the kernel, 1 when no
// final message came, or 2 when the send itself fell short; the positive values cannot be mistaken
// for a kernel error.
long ask(int fd, msg &m)
{
    const u8 *p = m.done();
    const u32 seq = reinterpret_cast<const nl_hdr *>(p)->seq;
    if (send_to_kernel(fd, p, m.len) != (long)m.len)
        return 2;
    return answer(fd, seq);
}

// One attribute of a dumped message after a body of `body` bytes.
const u8 *find_attr(const nl_hdr *h, u32 body, u16 type, u16 *len)
{
    // Attributes follow the fixed body directly, so `body` must be a multiple of 4; the callers
    // pass 8 for addresses and 12 for routes and rules.
    const u8 *p = reinterpret_cast<const u8 *>(h) + 16 + body;
    const u8 *end = reinterpret_cast<const u8 *>(h) + h->len;
    while (p + 4 <= end) {
        u16 l, t;
        memcpy(&l, p, 2);
        memcpy(&t, p + 2, 2);
        // A length below 4 would not cover the attribute's own header, and 0 would keep the loop
        // in place forever.
        if (l < 4 || p + l > end)
            break;
        // The two top bits are flags, not part of the type. A nested attribute sent as 0x8008 is
        // therefore found as 8.
        if ((t & 0x3fff) == type) {
            *len = (u16)(l - 4);
            return p + 4;
        }
        p += (l + 3) & ~3u;
    }
    return nullptr;
}

// Needs no length check of its own: answer stores just messages of at least 16 bytes, so each step
// moves forward.
template <typename F> void each_dumped(F f)
{
    for (long off = 0; off + 16 <= dumped_len;) {
        auto *h = reinterpret_cast<const nl_hdr *>(dumped + off);
        f(h);
        off += (h->len + 3) & ~3u;
    }
}

// `missing` is returned both when the attribute is absent and when its data is not exactly 4
// bytes.
u32 attr_u32(const nl_hdr *h, u32 body, u16 type, u32 missing)
{
    u16 l;
    const u8 *a = find_attr(h, body, type, &l);
    u32 v = missing;
    if (a && l == 4)
        memcpy(&v, a, 4);
    return v;
}

// Address requests.
struct ifaddr_body {
    u8 family, prefixlen, flags, scope;
    u32 index;
};

long addr_req(int fd, u16 type, u16 flags, u8 plen, u32 local, bool with_local = true)
{
    ifaddr_body a = {AF_INET, plen, 0, 0, 1};
    msg m(type, F_REQUEST | F_ACK | flags, &a, sizeof a, next_seq++);
    // Attributes 2 and 1 carry the same address. Leaving both out builds the request that
    // addresses() expects to be refused with -EINVAL.
    if (with_local)
        m.u32attr(2, local).u32attr(1, local);
    return ask(fd, m);
}

// Route requests on lo's main table.
struct rt_body {
    u8 family, dst_len, src_len, tos, table, protocol, scope, type;
    u32 flags;
};

// Builds the message without sending it, so a caller can still append attributes before ask. The
// sequence number is taken here, which is why a repeated request is built anew.
msg route_msg(u16 type, u16 flags, u32 dst, u8 len, u8 rtype)
{
    // The body depends on the route type: a unicast route gets scope 253 and, below, attribute 4
    // naming interface 1; an unreachable route has scope 0 and no interface.
    rt_body r = {AF_INET, len, 0, 0, 254, 3, (u8)(rtype == RTN_UNICAST ? 253 : 0), rtype, 0};
    msg m(type, F_REQUEST | F_ACK | flags, &r, sizeof r, next_seq++);
    m.u32attr(1, dst);
    if (rtype == RTN_UNICAST)
        m.u32attr(4, 1);
    return m;
}

// Rule requests.
struct rule_body {
    u8 family, dst_len, src_len, tos, table, res1, res2, action;
    u32 flags;
};

// Attribute 6 holds the priority. Deletion passes action 0 and table 0, so the priority is what
// picks out the rule.
long rule_req(int fd, u16 type, u8 action, u32 pref, u8 tos = 0, u8 table = 0)
{
    rule_body r = {AF_INET, 0, 0, tos, table, 0, 0, action, 0};
    msg m(type, F_REQUEST | F_ACK | (type == NEWRULE ? F_CREATE : 0), &r, sizeof r, next_seq++);
    m.u32attr(6, pref);
    return ask(fd, m);
}

// The rules as a dump lists them: priorities and tables in order.
int dump_rules(int fd, u32 *prefs, u32 *tables, int max)
{
    rule_body r = {AF_INET, 0, 0, 0, 0, 0, 0, 0, 0};
    msg m(GETRULE, F_REQUEST | F_DUMP, &r, sizeof r, next_seq++);
    // A failed dump gives -1, which no expected count can equal.
    if (ask(fd, m) != 0)
        return -1;
    int n = 0;
    each_dumped([&](const nl_hdr *h) {
        if (h->type != NEWRULE || n >= max)
            return;
        // A rule listed without a priority attribute reads as 0, the value expected of the first
        // rule.
        prefs[n] = attr_u32(h, 12, 6, 0);
        tables[n] = attr_u32(h, 12, 15, 0);
        n++;
    });
    return n;
}

// One question to the FIB-lookup protocol.
fib_lookup_req fib_ask(int fd, u32 addr, u8 table)
{
    alignas(4) u8 b[36] = {};
    auto *h = reinterpret_cast<nl_hdr *>(b);
    *h = {36, 0, F_REQUEST, next_seq++, 0};
    fib_lookup_req q{};
    q.addr = addr;
    q.tb_id_in = table;
    // Neither 0 nor a negative errno, so a request echoed back with this field untouched would not
    // look like an answer.
    q.err = 1;
    memcpy(b + 16, &q, sizeof q);
    fib_lookup_req a{};
    // Marks "no usable reply": it stays when the send falls short, the reply is under 36 bytes or
    // its sequence number differs.
    a.err = 99;
    if (send_to_kernel(fd, b, sizeof b) != (long)sizeof b)
        return a;
    long r = sys(__NR_recvfrom, fd, rx, sizeof rx, 0, nullptr, nullptr);
    if (r >= 36 && reinterpret_cast<const nl_hdr *>(rx)->seq == h->seq)
        memcpy(&a, rx + 16, sizeof a);
    return a;
}

int netlink_socket(int proto)
{
    int s = (int)sys(__NR_socket, AF_NETLINK, SOCK_RAW, proto);
    nl_addr a = {AF_NETLINK, 0, 0, 0};
    if (s >= 0 && sys(__NR_bind, s, &a, (int)sizeof a) != 0)
        return -1;
    return s;
}

void addresses(int rt, int fl)
{
    // The last two fields are the flags and the mask of flags to change. With both 1, the up bit
    // is set and the other flags stay as they are.
    struct {
        u8 family, pad;
        u16 type;
        s32 index;
        u32 flags, change;
    } link = {0, 0, 0, 1, 1, 1};
    msg up(NEWLINK, F_REQUEST | F_ACK, &link, sizeof link, next_seq++);
    CHECK_EQ("lo comes up", ask(rt, up), 0);
    ifaddr_body a = {AF_INET, 0, 0, 0, 0};
    msg dump(GETADDR, F_REQUEST | F_DUMP, &a, sizeof a, next_seq++);
    CHECK_EQ("an address dump ends with status 0", ask(rt, dump), 0);
    bool loopback = false;
    each_dumped([&](const nl_hdr *h) {
        auto *body = reinterpret_cast<const ifaddr_body *>(reinterpret_cast<const u8 *>(h) + 16);
        loopback |= h->type == NEWADDR && body->index == 1 && body->prefixlen == 8 &&
                    attr_u32(h, 8, 2, 0) == ip(127, 0, 0, 1);
    });
    CHECK("lo up holds 127.0.0.1/8", loopback);

    CHECK_EQ("10.77.0.1/24 is added to lo", addr_req(rt, NEWADDR, F_CREATE | F_EXCL, 24, ip(10, 77, 0, 1)), 0);
    CHECK_EQ("the same address again", addr_req(rt, NEWADDR, F_CREATE | F_EXCL, 24, ip(10, 77, 0, 1)), -EEXIST);
    CHECK_EQ("prefix 33", addr_req(rt, NEWADDR, F_CREATE | F_EXCL, 33, ip(10, 77, 0, 2)), -EINVAL);
    CHECK_EQ("no address attribute", addr_req(rt, NEWADDR, F_CREATE | F_EXCL, 24, 0, false), -EINVAL);

    fib_lookup_req r = fib_ask(fl, ip(10, 77, 0, 1), 255);
    CHECK_EQ("the lookup protocol finds the new local address", r.err, 0);
    // Type and prefix length are packed into one number so that a single check covers both: 2 *
    // 100 + 32 = 232. A prefix length is at most 32, so the two parts never overlap.
    CHECK_EQ("as a local /32", r.type * 100 + r.prefixlen, RTN_LOCAL * 100 + 32);
    CHECK_EQ("in the local table", r.tb_id, 255);
    r = fib_ask(fl, ip(10, 77, 0, 9), 255);
    CHECK_EQ("its subnet on lo is local too", r.type * 100 + r.prefixlen, RTN_LOCAL * 100 + 24);
    // Table 77 does not exist, which is reported as -ENOENT. A table that exists but has no match
    // answers -EAGAIN, as rules() checks.
    r = fib_ask(fl, ip(10, 77, 0, 1), 77);
    CHECK_EQ("a missing table is named", r.err, -ENOENT);
}

void routes(int rt, int fl)
{
    msg unreach = route_msg(NEWROUTE, F_CREATE | F_EXCL, ip(10, 99, 0, 0), 16, RTN_UNREACHABLE);
    CHECK_EQ("an unreachable route is added", ask(rt, unreach), 0);
    msg again = route_msg(NEWROUTE, F_CREATE | F_EXCL, ip(10, 99, 0, 0), 16, RTN_UNREACHABLE);
    CHECK_EQ("an exclusive add of it again", ask(rt, again), -EEXIST);
    msg bad = route_msg(NEWROUTE, F_CREATE | F_EXCL, ip(10, 0, 0, 1), 8, RTN_UNICAST);
    CHECK_EQ("host bits under the prefix", ask(rt, bad), -EINVAL);
    fib_lookup_req r = fib_ask(fl, ip(10, 99, 1, 1), 254);
    CHECK_EQ("the unreachable route answers its error", r.err, -EHOSTUNREACH);

    // Metrics: an MTU beyond the largest is clamped; unknown feature bits refused.
    alignas(4) u8 mx[8];
    // The metric is an attribute inside an attribute, so its length of 8 is 4 bytes of header plus
    // the 4-byte value.
    const u16 mx_len = 8, mtu_type = 2, features_type = 12;
    const u32 big = 70000;
    memcpy(mx, &mx_len, 2);
    memcpy(mx + 2, &mtu_type, 2);
    memcpy(mx + 4, &big, 4);
    msg mtu = route_msg(NEWROUTE, F_CREATE | F_EXCL, ip(10, 98, 0, 0), 16, RTN_UNICAST);
    mtu.attr(8 | 0x8000, mx, sizeof mx);
    CHECK_EQ("a route with mtu 70000", ask(rt, mtu), 0);
    const u32 feat = 0x10;
    // Type and value are overwritten while the length 8 from the mtu case stays in place.
    memcpy(mx + 2, &features_type, 2);
    memcpy(mx + 4, &feat, 4);
    msg features = route_msg(NEWROUTE, F_CREATE | F_EXCL, ip(10, 96, 0, 0), 16, RTN_UNICAST);
    features.attr(8 | 0x8000, mx, sizeof mx);
    CHECK_EQ("features 0x10", ask(rt, features), -EINVAL);

    rt_body q = {AF_INET, 0, 0, 0, 0, 0, 0, 0, 0};
    msg dump(GETROUTE, F_REQUEST | F_DUMP, &q, sizeof q, next_seq++);
    CHECK_EQ("a route dump ends with status 0", ask(rt, dump), 0);
    u32 seen_mtu = 0;
    bool unreach_seen = false, features_seen = false;
    each_dumped([&](const nl_hdr *h) {
        auto *body = reinterpret_cast<const rt_body *>(reinterpret_cast<const u8 *>(h) + 16);
        const u32 dst = attr_u32(h, 12, 1, 0);
        unreach_seen |= dst == ip(10, 99, 0, 0) && body->type == RTN_UNREACHABLE && body->dst_len == 16;
        features_seen |= dst == ip(10, 96, 0, 0);
        if (dst != ip(10, 98, 0, 0))
            return;
        u16 l;
        const u8 *nest = find_attr(h, 12, 8, &l);
        // Walks the nested metrics, whose offsets are relative to the nest's data. A null nest
        // skips the loop and leaves seen_mtu at 0, which fails the check below.
        for (u16 off = 0; nest && off + 8 <= l;) {
            u16 al, at;
            memcpy(&al, nest + off, 2);
            memcpy(&at, nest + off + 2, 2);
            if (al < 4)
                break;
            if (at == 2 && al == 8)
                memcpy(&seen_mtu, nest + off + 4, 4);
            off = (u16)(off + ((al + 3) & ~3u));
        }
    });
    CHECK("the dump lists the unreachable route", unreach_seen);
    CHECK_EQ("the mtu reads back clamped", seen_mtu, 65520);
    CHECK("the refused route is not there", !features_seen);
}

void rules(int rt, int fl)
{
    u32 prefs[16], tables[16];
    int n = dump_rules(rt, prefs, tables, 16);
    CHECK_EQ("three rules to start with", n, 3);
    CHECK("local, main, default", n == 3 && prefs[0] == 0 && tables[0] == 255 && prefs[1] == 32766 &&
                                      tables[1] == 254 && prefs[2] == 32767 && tables[2] == 253);

    // Taken before a custom rule exists. Linux may keep the local and main tables merged until the
    // first one is added, so the same questions are asked again afterwards to compare.
    const fib_lookup_req local_before = fib_ask(fl, ip(10, 77, 0, 1), 255);
    const fib_lookup_req main_before = fib_ask(fl, ip(10, 99, 1, 1), 254);
    CHECK_EQ("an unreachable rule at 100", rule_req(rt, NEWRULE, FR_ACT_UNREACHABLE, 100), 0);
    // Being refused, this rule does not count: three defaults plus the rules at 100, 101 and 102
    // make the six expected below.
    CHECK_EQ("a rule with tos 0x01", rule_req(rt, NEWRULE, FR_ACT_TO_TBL, 150, 0x01, 254), -EINVAL);
    CHECK_EQ("a rule without table", rule_req(rt, NEWRULE, FR_ACT_TO_TBL, 101), 0);
    CHECK_EQ("and another", rule_req(rt, NEWRULE, FR_ACT_TO_TBL, 102), 0);
    n = dump_rules(rt, prefs, tables, 16);
    CHECK_EQ("six rules now", n, 6);
    CHECK("in priority order", n == 6 && prefs[1] == 100 && prefs[2] == 101 && prefs[3] == 102);
    // Entries 2 and 3 are the rules at 101 and 102. Staying below 253 keeps the chosen ids clear
    // of default, main and local.
    CHECK("the tableless rules got the two lowest free ids in turn",
          n == 6 && tables[2] >= 1 && tables[3] == tables[2] + 1 && tables[2] < 253);

    // The protocol asks one table: the split local table and main answer as before.
    fib_lookup_req r = fib_ask(fl, ip(10, 77, 0, 1), 255);
    CHECK_EQ("the local answer after the split", r.err * 1000 + r.type * 100 + r.prefixlen,
             local_before.err * 1000 + local_before.type * 100 + local_before.prefixlen);
    r = fib_ask(fl, ip(10, 99, 1, 1), 254);
    CHECK_EQ("the main answer after the rule", r.err * 1000 + r.prefixlen,
             main_before.err * 1000 + main_before.prefixlen);
    // The narrowing cast loses nothing when the check above holds, since the id is then below 253.
    r = fib_ask(fl, ip(10, 99, 1, 1), (u8)tables[2]);
    CHECK_EQ("the new empty table finds nothing", r.err, -EAGAIN);

    const u32 custom[] = {100, 101, 102};
    for (u32 p : custom)
        CHECK_EQ("a custom rule is deleted", rule_req(rt, DELRULE, 0, p), 0);
    CHECK_EQ("a deleted rule is gone", rule_req(rt, DELRULE, 0, 100), -ENOENT);
    CHECK_EQ("the defaults are back", dump_rules(rt, prefs, tables, 16), 3);
}

// Has to come after rules(), whose before-and-after lookups need the address and the unreachable
// route in place.
void cleanup(int rt)
{
    msg a = route_msg(DELROUTE, 0, ip(10, 99, 0, 0), 16, RTN_UNREACHABLE);
    CHECK_EQ("the unreachable route is deleted", ask(rt, a), 0);
    msg b = route_msg(DELROUTE, 0, ip(10, 98, 0, 0), 16, RTN_UNICAST);
    CHECK_EQ("the mtu route is deleted", ask(rt, b), 0);
    CHECK_EQ("the address is deleted", addr_req(rt, DELADDR, 0, 24, ip(10, 77, 0, 1)), 0);
}

} // namespace

int main(int, char **, char **)
{
    const int rt = netlink_socket(NETLINK_ROUTE);
    const int fl = netlink_socket(NETLINK_FIB_LOOKUP);
    CHECK("a routing socket opens", rt >= 0);
    CHECK("a FIB-lookup socket opens", fl >= 0);
    if (rt < 0 || fl < 0)
        return 1;
    // The order matters: each step uses what the earlier ones left on lo.
    addresses(rt, fl);
    routes(rt, fl);
    rules(rt, fl);
    cleanup(rt);
    // Nothing pending on either socket.
    CHECK_EQ("no stray reply", sys(__NR_recvfrom, fl, rx, sizeof rx, MSG_DONTWAIT, nullptr, nullptr), -EAGAIN);
    sys_close(rt);
    sys_close(fl);
    return check_failures ? 1 : 0;
}
