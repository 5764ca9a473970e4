// Netlink sockets from user space: port ids and binding, group membership
// and its options, truncated receives, unicast between user sockets and
// refusals, acknowledgements (plain, capped, extended), the receive loop's
// framing, and the generic controller family: get-family, its dump and the
// policy dump.
#include "lib/user.h"
#include "lib/msghdr.h"

namespace {

constexpr int AF_NETLINK = 16, SOCK_RAW = 3, SOCK_DGRAM = 2, SOL_NETLINK = 270;
constexpr int NETLINK_USERSOCK = 2, NETLINK_GENERIC = 16;
constexpr int ADD_MEMBERSHIP = 1, LIST_MEMBERSHIPS = 9, CAP_ACK = 10, EXT_ACK = 11;
constexpr unsigned MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40;
// Flag bits are reused by message kind: 0x100 is part of F_DUMP in a request but means F_CAPPED in
// an acknowledgement, so test it only on the right kind of message.
constexpr u16 F_REQUEST = 1, F_MULTI = 2, F_ACK = 4, F_DUMP = 0x300, F_CAPPED = 0x100, F_ACK_TLVS = 0x200;
constexpr u16 T_NOOP = 1, T_ERROR = 2, T_DONE = 3, GENL_CTRL = 16;
constexpr u8 CMD_NEWFAMILY = 1, CMD_GETFAMILY = 3, CMD_GETPOLICY = 10;

// Twelve bytes. groups is a mask in which group g is bit g - 1, so group 3 is 0x4. Port 0
// addresses the kernel when sending and asks for an automatic port when binding.
struct nl_addr {
    u16 family, pad;
    u32 pid, groups;
};
// Sixteen bytes, and len counts them along with the payload.
struct nl_hdr {
    u32 len;
    u16 type, flags;
    u32 seq, pid;
};
// len counts these four bytes and the payload but not the padding up to the next multiple of 4.
struct nl_attr {
    u16 len, type;
};

long nl_socket(int proto, int type = SOCK_RAW) { return sys(__NR_socket, AF_NETLINK, type, proto); }

long nl_bind(int fd, u32 pid, u32 groups = 0)
{
    nl_addr a = {AF_NETLINK, 0, pid, groups};
    return sys(__NR_bind, fd, &a, (int)sizeof a);
}

// Returns the address length the kernel reports, or the negative error. The structure is filled
// with 0x55 first, so a field the kernel leaves alone cannot pass for a zero.
long nl_name(int fd, nl_addr *a, bool peer = false)
{
    int len = sizeof *a;
    memset(a, 0x55, sizeof *a);
    long r = sys(peer ? __NR_getpeername : __NR_getsockname, fd, a, &len);
    return r < 0 ? r : len;
}

// len can be smaller than the value, which lets a test offer the kernel a short option.
long set_opt(int fd, int opt, int val, int len = 4) { return sys(__NR_setsockopt, fd, SOL_NETLINK, opt, &val, len); }

long send_to(int fd, const void *p, unsigned long n, u32 pid, u32 groups = 0)
{
    nl_addr a = {AF_NETLINK, 0, pid, groups};
    return sys(__NR_sendto, fd, p, n, 0, &a, (int)sizeof a);
}

// Receives one datagram into a single buffer. msg_flags takes the flags the kernel returns, such
// as MSG_TRUNC, and from takes the sender's address; either may be null if the caller does not
// need it.
long recv_msg(int fd, void *buf, u32 len, unsigned flags, u32 *msg_flags, nl_addr *from = nullptr)
{
    iov32 iov = {buf, len};
    msghdr32 m = {from, from ? (int)sizeof *from : 0, &iov, 1, nullptr, 0, 0};
    long r = sys(__NR_recvmsg, fd, &m, flags);
    if (msg_flags)
        *msg_flags = m.flags;
    return r;
}

// One receive buffer for every test, aligned because headers and attributes are read in place
// through casts. The next receive at the same offset overwrites what earlier pointers into it
// refer to.
alignas(4) u8 rx[8192];

// A generic request: header, command, then attributes appended by put_*.
struct request {
    alignas(4) u8 b[512];
    u32 len = 0;
    nl_hdr *h() { return reinterpret_cast<nl_hdr *>(b); }
    // Starts the request over, so one object can serve several sends. The first 20 bytes are the
    // 16-byte netlink header and the 4-byte generic header: command, version 1 and two zero bytes.
    void start(u16 type, u16 flags, u8 cmd, u32 seq)
    {
        memset(b, 0, sizeof b);
        *h() = {20, type, flags, seq, 0};
        b[16] = cmd;
        b[17] = 1;
        len = 20;
    }
    // Appends one attribute and keeps len and the header's length equal. The total has to stay
    // within the 512 bytes of b, which is not checked here. Example: "nlctrl" with its NUL is 7
    // bytes, so the attribute's length is 11, 12 bytes are used, and a fresh request grows from 20
    // to 32.
    void put(u16 type, const void *data, u16 n)
    {
        nl_attr a = {(u16)(4 + n), type};
        memcpy(b + len, &a, 4);
        memcpy(b + len + 4, data, n);
        len += (4u + n + 3u) & ~3u;
        h()->len = len;
    }
    void put_str(u16 type, const char *s) { put(type, s, (u16)(strlen(s) + 1)); }
    void put_u32(u16 type, u32 v) { put(type, &v, 4); }
};

// Walks a run of attributes and returns the first of the given type, or null if there is none or a
// length is below 4 or runs past the end. It does not descend: for a nested attribute, call it
// again on the payload with the attribute's length less 4.
const nl_attr *find_attr(const u8 *p, long len, u16 type)
{
    while (len >= 4) {
        auto *a = reinterpret_cast<const nl_attr *>(p);
        if (a->len < 4 || a->len > len)
            return nullptr;
        // The top two bits of the type are flags, so they are masked off before comparing.
        if ((a->type & 0x3fff) == type)
            return a;
        // The step includes the padding: a length of 11 moves on by 12. An unpadded last attribute
        // can take len below zero, which simply ends the loop.
        long step = (a->len + 3) & ~3;
        p += step;
        len -= step;
    }
    return nullptr;
}
const u8 *payload(const nl_attr *a) { return reinterpret_cast<const u8 *>(a) + 4; }
// A missing attribute reads as 0xffffffff, a value no check here expects, so an absent attribute
// fails its check instead of being dereferenced.
u32 attr_u32(const nl_attr *a) { return a ? *reinterpret_cast<const u32 *>(payload(a)) : 0xffffffffu; }

// The error number follows the 16-byte header, and the copy of the refused request starts right
// after it, at byte 20.
s32 ack_error(const u8 *msg) { return *reinterpret_cast<const s32 *>(msg + 16); }

// ---------------------------------------------------------------------------

void ports_and_binding()
{
    int a = (int)nl_socket(NETLINK_USERSOCK);
    CHECK("a user-to-user socket opens", a >= 0);
    nl_addr n;
    CHECK_EQ("an unbound socket's name has length 12", nl_name(a, &n), 12);
    CHECK("port 0, no groups", n.family == AF_NETLINK && n.pid == 0 && n.groups == 0);
    // The first automatic bind takes the process id as the port. This socket stays open, so the
    // second one below finds that port taken and is given a negative one.
    CHECK_EQ("bind to port 0", nl_bind(a, 0), 0);
    nl_name(a, &n);
    CHECK_EQ("gets the process id", n.pid, sys_getpid());
    int b = (int)nl_socket(NETLINK_USERSOCK, SOCK_DGRAM);
    CHECK_EQ("a second socket of the process binds 0", nl_bind(b, 0), 0);
    nl_name(b, &n);
    // The field is unsigned, so the cast is needed to see the id as negative.
    CHECK("and gets a negative id at or below -4097", (s32)n.pid <= -4097);
    const u32 bpid = n.pid;
    CHECK_EQ("binding again to the same port", nl_bind(b, bpid), 0);
    CHECK_EQ("binding to another port", nl_bind(b, 4242), -EINVAL);
    nl_name(b, &n);
    CHECK_EQ("leaves the port", n.pid, bpid);
    int c = (int)nl_socket(NETLINK_USERSOCK);
    CHECK_EQ("a port in use", nl_bind(c, bpid), -EADDRINUSE);
    // Eight bytes cut off the groups field of the 12-byte address.
    CHECK_EQ("a short address", sys(__NR_bind, c, &n, 8), -EINVAL);
    CHECK_EQ("an unknown protocol", nl_socket(7), -EPROTONOSUPPORT);
    CHECK_EQ("a stream socket", sys(__NR_socket, AF_NETLINK, 1, NETLINK_USERSOCK), -ESOCKTNOSUPPORT);

    // connect names the peer; family 0 forgets it.
    nl_addr peer = {AF_NETLINK, 0, 777, 0};
    CHECK_EQ("connect to port 777", sys(__NR_connect, c, &peer, (int)sizeof peer), 0);
    CHECK_EQ("the peer's name", nl_name(c, &n, true), 12);
    CHECK_EQ("is port 777", n.pid, 777);
    nl_name(c, &n);
    CHECK("connect bound the socket", n.pid != 0);
    nl_addr none = {0, 0, 0, 0};
    CHECK_EQ("connect with family 0", sys(__NR_connect, c, &none, (int)sizeof none), 0);
    nl_name(c, &n, true);
    CHECK_EQ("clears the peer", n.pid, 0);
    sys_close(a);
    sys_close(b);
    sys_close(c);
}

void groups_and_options()
{
    int s = (int)nl_socket(NETLINK_USERSOCK);
    CHECK_EQ("join group 2", set_opt(s, ADD_MEMBERSHIP, 2), 0);
    u32 words[4] = {};
    int len = sizeof words;
    CHECK_EQ("list the groups", sys(__NR_getsockopt, s, SOL_NETLINK, LIST_MEMBERSHIPS, words, &len), 0);
    // Sixteen bytes were offered and 4 come back: the family's 32 groups fit in one word. Group 2
    // is bit 1, hence 0x2.
    CHECK("group 2 is joined", len == 4 && words[0] == 0x2);
    // 0x5 is groups 1 and 3. Group 2, joined above, drops out because bind replaces the mask and
    // does not add to it.
    CHECK_EQ("bind with groups 0x5", nl_bind(s, 0, 0x5), 0);
    len = sizeof words;
    (void)sys(__NR_getsockopt, s, SOL_NETLINK, LIST_MEMBERSHIPS, words, &len);
    CHECK_EQ("replaces groups 1..32", words[0], 0x5);
    nl_addr n;
    nl_name(s, &n);
    CHECK_EQ("the name shows them", n.groups, 0x5);
    len = 0;
    CHECK_EQ("list with length 0", sys(__NR_getsockopt, s, SOL_NETLINK, LIST_MEMBERSHIPS, words, &len), 0);
    CHECK_EQ("writes the needed size", len, 4);
    CHECK_EQ("join group 0", set_opt(s, ADD_MEMBERSHIP, 0), -EINVAL);
    CHECK_EQ("join group 33", set_opt(s, ADD_MEMBERSHIP, 33), -EINVAL);
    // The number 3 alone would be a valid group. The option is too short to be read as an int, so
    // it is taken as 0 and refused just as group 0 is.
    CHECK_EQ("a 2-byte value counts as 0", set_opt(s, ADD_MEMBERSHIP, 3, 2), -EINVAL);
    CHECK_EQ("an unknown option", set_opt(s, 99, 1), -ENOPROTOOPT);
    CHECK_EQ("capped acks on", set_opt(s, CAP_ACK, 1), 0);
    // Starts at 7 so that the 1 checked below must have been written by the call.
    int v = 7;
    len = 4;
    CHECK_EQ("read the flag", sys(__NR_getsockopt, s, SOL_NETLINK, CAP_ACK, &v, &len), 0);
    CHECK("as 1 in 4 bytes", v == 1 && len == 4);
    len = 2;
    CHECK_EQ("a flag read into 2 bytes", sys(__NR_getsockopt, s, SOL_NETLINK, CAP_ACK, &v, &len), -EINVAL);
    sys_close(s);
}

void user_to_user_messages()
{
    int rxs = (int)nl_socket(NETLINK_USERSOCK);
    int txs = (int)nl_socket(NETLINK_USERSOCK);
    // Port 5000 takes the unicast messages, and the mask 0x4 joins group 3 for the multicast test
    // further down.
    CHECK_EQ("receiver binds 5000", nl_bind(rxs, 5000, 0x4), 0);
    static u8 msg[300];
    for (int i = 0; i < 300; i++)
        msg[i] = (u8)i;
    CHECK_EQ("send 300 bytes to port 5000", send_to(txs, msg, 300, 5000), 300);
    u32 flags = 0;
    nl_addr from;
    // The 200 bytes that do not fit are discarded with the datagram, which is why the message is
    // sent again for the next receive.
    CHECK_EQ("a 100-byte receive", recv_msg(rxs, rx, 100, MSG_DONTWAIT, &flags, &from), 100);
    CHECK("is truncated", (flags & MSG_TRUNC) && !memcmp(rx, msg, 100));
    nl_addr me;
    // txs was never bound by hand. Its first send gave it a port, and the receiver must have seen
    // that same one.
    nl_name(txs, &me);
    CHECK("from the sender's port", from.pid == me.pid && from.groups == 0);
    CHECK_EQ("send it again", send_to(txs, msg, 300, 5000), 300);
    // Only 100 bytes are stored in rx. The returned 300 is the datagram's real length, so here the
    // result must not be used as a count of valid bytes.
    CHECK_EQ("with MSG_TRUNC the full length", recv_msg(rxs, rx, 100, MSG_DONTWAIT | MSG_TRUNC, &flags), 300);
    CHECK_EQ("to a port nobody bound", send_to(txs, msg, 10, 5001), -ECONNREFUSED);
    CHECK_EQ("an empty message", send_to(txs, msg, 0, 5000), -ENODATA);
    // A group copy arrives; the unicast part to port 0 finds no kernel socket.
    CHECK_EQ("send to group 3", send_to(txs, msg, 12, 0, 0x4), -ECONNREFUSED);
    CHECK_EQ("the member gets the copy", recv_msg(rxs, rx, sizeof rx, MSG_DONTWAIT, &flags, &from), 12);
    CHECK_EQ("addressed to group 3", from.groups, 0x4);
    // Shows that the refused and empty sends queued nothing on the receiver.
    CHECK_EQ("nothing else queued", recv_msg(rxs, rx, sizeof rx, MSG_DONTWAIT, &flags), -EAGAIN);
    // A connected receiver hears only its peer.
    nl_addr peer = {AF_NETLINK, 0, 7, 0};
    CHECK_EQ("receiver connects to port 7", sys(__NR_connect, rxs, &peer, (int)sizeof peer), 0);
    CHECK_EQ("another port is refused", send_to(txs, msg, 10, 5000), -ECONNREFUSED);
    sys_close(rxs);
    sys_close(txs);
}

// One request and everything it brings back, until an ack or end of dump.
struct exchange {
    int fd;
    long total = 0;
    long got[16] = {};
    // These point into rx, with the matching lengths in got. They hold only until another exchange
    // starts reading, since each one begins again at offset 0.
    u8 *msgs[16] = {};
    int n = 0;
    // Takes one datagram without waiting and places it after the earlier ones, rounded up to 4
    // bytes so the next header is aligned. An empty queue gives -EAGAIN, which the tests use to
    // show that nothing more came. The callers therefore rely on the kernel having queued its
    // answer by the time the send returns.
    long read_one()
    {
        long r = sys(__NR_recvfrom, fd, rx + total, sizeof rx - total, MSG_DONTWAIT, nullptr, nullptr);
        if (r > 0 && n < 16) {
            msgs[n] = rx + total;
            got[n++] = r;
            total += (r + 3) & ~3;
        }
        return r;
    }
};

void controller_get_family()
{
    int s = (int)nl_socket(NETLINK_GENERIC);
    CHECK("a generic socket opens", s >= 0);
    request q;
    q.start(GENL_CTRL, F_REQUEST | F_ACK, CMD_GETFAMILY, 1);
    q.put_str(2, "nlctrl");
    CHECK_EQ("send get-family nlctrl", send_to(s, q.b, q.len, 0), (long)q.len);
    exchange e{s};
    long r = e.read_one();
    CHECK("a reply", r > 20);
    if (r <= 20)
        return;
    auto *h = reinterpret_cast<nl_hdr *>(e.msgs[0]);
    CHECK("of the controller's type, sequence 1", h->type == GENL_CTRL && h->seq == 1);
    CHECK("command new-family, version 2", e.msgs[0][16] == CMD_NEWFAMILY && e.msgs[0][17] == 2);
    // Attributes start after the 16-byte netlink header and the 4-byte generic header.
    const u8 *attrs = e.msgs[0] + 20;
    const long alen = (long)h->len - 20;
    const nl_attr *id = find_attr(attrs, alen, 1);
    CHECK_EQ("family id 16", id ? *reinterpret_cast<const u16 *>(payload(id)) : 0, 16);
    CHECK_EQ("version 2", attr_u32(find_attr(attrs, alen, 3)), 2);
    const nl_attr *ops = find_attr(attrs, alen, 6);
    // find_attr ignores the flag bits, so the exact comparison adds that the type carries none of
    // them.
    CHECK("operations listed", ops != nullptr && ops->type == 6);
    u32 caps3 = 0, caps10 = 0;
    // The list is an array of nested attributes whose types are the positions 1, 2, 3 and so on.
    // In each, attribute 1 is the command and attribute 2 its capability bits. The loop ends at
    // the first missing position.
    for (u16 i = 1; ops && i <= 4; i++) {
        const nl_attr *op = find_attr(payload(ops), ops->len - 4, i);
        if (!op)
            break;
        const u32 cmd = attr_u32(find_attr(payload(op), op->len - 4, 1));
        const u32 caps = attr_u32(find_attr(payload(op), op->len - 4, 2));
        if (cmd == 3)
            caps3 = caps;
        if (cmd == 10)
            caps10 = caps;
    }
    // 0xE is 2 + 4 + 8: do, dump and has-policy. The 0xC below lacks the 2, since get-policy works
    // only as a dump.
    CHECK_EQ("get-family can do, dump and has a policy", caps3, 0xE);
    CHECK_EQ("get-policy can dump and has a policy", caps10, 0xC);
    const nl_attr *grps = find_attr(attrs, alen, 7);
    const nl_attr *g1 = grps ? find_attr(payload(grps), grps->len - 4, 1) : nullptr;
    CHECK("group 1 present", g1 != nullptr);
    if (g1) {
        const nl_attr *name = find_attr(payload(g1), g1->len - 4, 1);
        CHECK("named notify", name && !strcmp(reinterpret_cast<const char *>(payload(name)), "notify"));
        CHECK_EQ("number 16", attr_u32(find_attr(payload(g1), g1->len - 4, 2)), 16);
    }
    r = e.read_one();
    // 36 is the 16-byte header, the 4-byte error and just the 16-byte header of the request. A
    // success does not echo the attributes.
    CHECK_EQ("then a 36-byte ack", r, 36);
    if (r == 36) {
        h = reinterpret_cast<nl_hdr *>(e.msgs[1]);
        CHECK("of type 2, capped, error 0", h->type == T_ERROR && (h->flags & F_CAPPED) && ack_error(e.msgs[1]) == 0);
    }
    CHECK_EQ("and nothing more", e.read_one(), -EAGAIN);

    q.start(GENL_CTRL, F_REQUEST, CMD_GETFAMILY, 2);
    q.put_str(2, "nosuchfamily");
    send_to(s, q.b, q.len, 0);
    exchange f{s};
    // A failure is acknowledged even without F_ACK, and it echoes the whole request. The name
    // takes 4 + 13 bytes padded to 20, so the request is 40 bytes and the answer 60.
    CHECK_EQ("an unknown name is acknowledged", f.read_one(), 16 + 4 + (long)q.len);
    // With no reply the value falls back to 0, so the check fails without touching an unset
    // pointer. The same pattern recurs below with a fallback that differs from the expected error.
    CHECK_EQ("with -ENOENT", f.n ? ack_error(f.msgs[0]) : 0, -ENOENT);
    sys_close(s);
}

void acknowledgements()
{
    int s = (int)nl_socket(NETLINK_GENERIC);
    request q;
    // 60 bytes: command 99 with padding attributes.
    q.start(GENL_CTRL, F_REQUEST, 99, 5);
    u8 pad[36] = {};
    q.put(100, pad, 36);
    CHECK_EQ("the request is 60 bytes", q.len, 60);
    send_to(s, q.b, q.len, 0);
    exchange e{s};
    // 80 is the header's 16, the error's 4 and all 60 bytes of the request. Turning on CAP_ACK
    // below cuts the echo to the request's 16-byte header, giving 36.
    CHECK_EQ("a failing request gets an 80-byte ack", e.read_one(), 80);
    if (!e.n)
        return;
    auto *h = reinterpret_cast<nl_hdr *>(e.msgs[0]);
    CHECK("not capped, -EOPNOTSUPP", !(h->flags & F_CAPPED) && ack_error(e.msgs[0]) == -EOPNOTSUPP);
    CHECK("echoing the whole request", !memcmp(e.msgs[0] + 20, q.b, 60));
    CHECK_EQ("capped acks on", set_opt(s, CAP_ACK, 1), 0);
    send_to(s, q.b, q.len, 0);
    exchange c{s};
    CHECK_EQ("now 36 bytes", c.read_one(), 36);
    // Has to be off again for the extended acknowledgement below, which finds its attributes by
    // skipping the whole echoed request.
    set_opt(s, CAP_ACK, 0);

    // 18 bytes: shorter than header and generic header.
    q.start(GENL_CTRL, F_REQUEST, CMD_GETFAMILY, 6);
    // The header must state the length actually sent, otherwise the message would be dropped as
    // incomplete before its size was judged by the generic family.
    q.h()->len = 18;
    send_to(s, q.b, 18, 0);
    exchange d{s};
    CHECK("an 18-byte request", d.read_one() > 0);
    CHECK_EQ("gets -EINVAL", d.n ? ack_error(d.msgs[0]) : 0, -EINVAL);

    q.start(999, F_REQUEST, CMD_GETFAMILY, 7);
    send_to(s, q.b, q.len, 0);
    exchange u{s};
    u.read_one();
    CHECK_EQ("an unknown family id gets -ENOENT", u.n ? ack_error(u.msgs[0]) : 0, -ENOENT);

    // A control message is acknowledged without reaching a family.
    q.start(T_NOOP, F_REQUEST | F_ACK, 0, 8);
    // A control message needs no generic header, so the 20 bytes laid down by start are cut to the
    // 16-byte header.
    q.h()->len = 16;
    send_to(s, q.b, 16, 0);
    exchange n{s};
    CHECK_EQ("a no-op with the ack flag", n.read_one(), 36);
    CHECK_EQ("is acknowledged with 0", n.n ? ack_error(n.msgs[0]) : 1, 0);

    // Extended acknowledgement of a policy violation: a name longer than 15.
    CHECK_EQ("extended acks on", set_opt(s, EXT_ACK, 1), 0);
    q.start(GENL_CTRL, F_REQUEST, CMD_GETFAMILY, 9);
    // 19 characters, over the limit of 15. With its NUL the attribute takes 24 bytes, which makes
    // the request 44.
    q.put_str(2, "a-name-far-too-long");
    send_to(s, q.b, q.len, 0);
    exchange x{s};
    long r = x.read_one();
    CHECK("an extended ack", r > 20 + (long)q.len);
    if (r <= 20 + (long)q.len)
        return;
    h = reinterpret_cast<nl_hdr *>(x.msgs[0]);
    CHECK("with attributes after the request", (h->flags & F_ACK_TLVS) && ack_error(x.msgs[0]) == -EINVAL);
    // The extra attributes follow the header, the error and the full echo, so for this request
    // they begin at 20 + 44 = 64.
    const u8 *tl = x.msgs[0] + 20 + q.len;
    const long tlen = (long)h->len - 20 - (long)q.len;
    const nl_attr *text = find_attr(tl, tlen, 1);
    CHECK("a message text", text && text->len > 5);
    // The offset is counted from the start of the request. Its only attribute comes right after
    // the two headers, hence 20.
    CHECK_EQ("the bad attribute's offset", attr_u32(find_attr(tl, tlen, 2)), 20);
    const nl_attr *pol = find_attr(tl, tlen, 4);
    CHECK("the violated policy entry", pol != nullptr);
    if (pol) {
        CHECK_EQ("a NUL string", attr_u32(find_attr(payload(pol), pol->len - 4, 1)), 12);
        CHECK_EQ("of at most 15", attr_u32(find_attr(payload(pol), pol->len - 4, 7)), 15);
    }

    // Three requests, the second with a length of 8: only the first runs.
    alignas(4) u8 three[64] = {};
    // The messages lie 16 bytes apart. The second claims 8 bytes, less than a header, so the
    // kernel stops walking the datagram there and never reaches the third, although that one is
    // well formed.
    nl_hdr m1 = {16, T_NOOP, F_REQUEST | F_ACK, 11, 0}, m2 = {8, T_NOOP, F_REQUEST | F_ACK, 12, 0},
           m3 = {16, T_NOOP, F_REQUEST | F_ACK, 13, 0};
    memcpy(three, &m1, 16);
    memcpy(three + 16, &m2, 16);
    memcpy(three + 32, &m3, 16);
    send_to(s, three, 48, 0);
    exchange t{s};
    t.read_one();
    CHECK_EQ("the first is acknowledged", t.n == 1 ? reinterpret_cast<nl_hdr *>(t.msgs[0])->seq : 0, 11);
    CHECK_EQ("and the rest dropped", t.read_one(), -EAGAIN);
    sys_close(s);
}

void controller_dumps()
{
    int s = (int)nl_socket(NETLINK_GENERIC);
    request q;
    q.start(GENL_CTRL, F_REQUEST | F_DUMP, CMD_GETFAMILY, 21);
    send_to(s, q.b, q.len, 0);
    bool saw_ctrl = false, all_multi = true, done = false;
    // Starts nonzero so that only a done message carrying 0 can satisfy the check.
    s32 status = 1;
    // A dump may span several datagrams, each holding several messages. The outer loop receives at
    // most eight and stops at the done message or an empty queue; the inner one walks the messages
    // in each.
    for (int i = 0; i < 8 && !done; i++) {
        long r = sys(__NR_recvfrom, s, rx, sizeof rx, MSG_DONTWAIT, nullptr, nullptr);
        if (r <= 0)
            break;
        for (long off = 0; off + 16 <= r;) {
            auto *h = reinterpret_cast<nl_hdr *>(rx + off);
            // A length below the header size would leave the walk stuck or misaligned, so the rest
            // of the datagram is given up.
            if (h->len < 16)
                break;
            all_multi &= (h->flags & F_MULTI) != 0;
            if (h->type == T_DONE) {
                done = true;
                // The done message carries the dump's final status in the 4 bytes after its
                // header.
                status = *reinterpret_cast<s32 *>(rx + off + 16);
            } else if (h->type == GENL_CTRL) {
                const nl_attr *name = find_attr(rx + off + 20, (long)h->len - 20, 2);
                saw_ctrl |= name && !strcmp(reinterpret_cast<const char *>(payload(name)), "nlctrl");
            }
            off += (h->len + 3) & ~3u;
        }
    }
    CHECK("the family dump lists nlctrl", saw_ctrl);
    CHECK("every part is multi-part", all_multi);
    CHECK("and ends with a done message", done && status == 0);

    // Policy dump of the controller's get-family.
    q.start(GENL_CTRL, F_REQUEST | F_DUMP, CMD_GETPOLICY, 22);
    q.put_str(2, "nlctrl");
    // Restricts the dump to one command, which is why exactly one per-operation message is
    // expected below.
    q.put_u32(10, CMD_GETFAMILY);
    send_to(s, q.b, q.len, 0);
    int policy_msgs = 0, op_msgs = 0;
    u32 kind1 = 0, kind2 = 0;
    // Resetting done is enough: status is written again whenever done becomes true.
    done = false;
    for (int i = 0; i < 8 && !done; i++) {
        long r = sys(__NR_recvfrom, s, rx, sizeof rx, MSG_DONTWAIT, nullptr, nullptr);
        if (r <= 0)
            break;
        for (long off = 0; off + 16 <= r;) {
            auto *h = reinterpret_cast<nl_hdr *>(rx + off);
            if (h->len < 16)
                break;
            if (h->type == T_DONE) {
                done = true;
                status = *reinterpret_cast<s32 *>(rx + off + 16);
            } else if (h->type == GENL_CTRL && rx[off + 16] == CMD_GETPOLICY) {
                const u8 *a = rx + off + 20;
                const long al = (long)h->len - 20;
                // Attribute 9 marks a message that maps an operation to its policy; attribute 8
                // marks one that describes a single policy attribute. They are counted apart.
                if (find_attr(a, al, 9))
                    op_msgs++;
                if (const nl_attr *p = find_attr(a, al, 8)) {
                    policy_msgs++;
                    // policy index 0, then the attribute's description
                    const nl_attr *pi = find_attr(payload(p), p->len - 4, 0);
                    // Three levels are nested here: attribute 8 holds one whose type is the policy
                    // index, that holds one whose type is the number of the described attribute,
                    // and inside it attribute 1 gives the kind of value.
                    const nl_attr *at = pi ? reinterpret_cast<const nl_attr *>(payload(pi)) : nullptr;
                    if (at && (at->type & 0x3fff) == 1)
                        kind1 = attr_u32(find_attr(payload(at), at->len - 4, 1));
                    if (at && (at->type & 0x3fff) == 2)
                        kind2 = attr_u32(find_attr(payload(at), at->len - 4, 1));
                }
            }
            off += (h->len + 3) & ~3u;
        }
    }
    CHECK_EQ("one per-operation message", op_msgs, 1);
    CHECK_EQ("two described attributes", policy_msgs, 2);
    CHECK_EQ("attribute 1 is a u16", kind1, 3);
    CHECK_EQ("attribute 2 a NUL string", kind2, 12);
    CHECK("the policy dump ends with 0", done && status == 0);

    q.start(GENL_CTRL, F_REQUEST | F_DUMP, CMD_GETPOLICY, 23);
    send_to(s, q.b, q.len, 0);
    exchange e{s};
    e.read_one();
    // The missing family is reported in an ordinary acknowledgement, so the error is read with
    // ack_error and not from a done message.
    CHECK_EQ("a policy dump without a family", e.n ? ack_error(e.msgs[0]) : 0, -EINVAL);
    sys_close(s);
}

} // namespace

// Each test opens and closes its own sockets, so they share only rx and the failure count. The
// listing in /proc/net/netlink is read before and after them, first for its header and then for
// the kernel's socket.
int main(int, char **, char **)
{
    char text[2048];
    long n = user_read_file("/proc/net/netlink", text, sizeof text);
    const char header[] = "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n";
    // One less than the array size leaves out the NUL, so rows after the header do not affect the
    // comparison.
    CHECK("/proc/net/netlink has its header", n > 0 && !strncmp(text, header, sizeof header - 1));
    ports_and_binding();
    groups_and_options();
    user_to_user_messages();
    controller_get_family();
    acknowledgements();
    controller_dumps();
    n = user_read_file("/proc/net/netlink", text, sizeof text);
    // The kernel's end of the generic protocol appears as protocol 16 with port 0 and no groups.
    CHECK("the generic kernel socket is listed", n > 0 && strstr(text, " 16  0          00000000") != nullptr);
    return check_failures ? 1 : 0;
}
