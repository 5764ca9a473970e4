// Flow labels over IPv6 on "lo": a label reserved with IPV6_FLOWLABEL_MGR,
// sent with IPV6_FLOWINFO_SEND and seen by a reader of IPV6_FLOWINFO, the
// sharing rules across processes and users, lifetimes and their limits,
// reflect mode, the option read and the /proc/net/ip6_flowlabel rows;
// automatic labels for sends without one, off with IPV6_AUTOFLOWLABEL 0.
// Then an ICMPv6 error quoting an echo request of an echo socket reaches
// that socket's error queue.
#include "lib/user.h"
#include "lib/msghdr.h"

namespace {

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 2, SOCK_RAW = 3, IPPROTO_ICMPV6 = 58;
constexpr int SOL_IPV6 = 41, IPV6_FLOWINFO = 11, IPV6_FLOWLABEL_MGR = 32, IPV6_FLOWINFO_SEND = 33,
              IPV6_RECVERR = 25, IPV6_AUTOFLOWLABEL = 70;
constexpr unsigned MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000;
constexpr u8 FL_GET = 0, FL_PUT = 1, FL_RENEW = 2;
constexpr u8 S_EXCL = 1, S_PROCESS = 2, S_ANY = 255;
constexpr u16 F_CREATE = 1, F_EXCL = 2, F_REFLECT = 4;
constexpr int USER = 1000;

struct sockaddr_in6 {
    u16 family;
    u16 port;
    u32 flowinfo;
    u8 addr[16];
    u32 scope_id;
};
// The request and the reply of IPV6_FLOWLABEL_MGR. label is in network order, as it stands in a
// flowinfo word; expires and linger are seconds.
struct flowlabel_req {
    u8 dst[16];
    u32 label;
    u8 action, share;
    u16 flags, expires, linger;
    u32 pad;
};
// mgr() passes the size as a plain 32, so the layout must not grow or gain padding.
static_assert(sizeof(flowlabel_req) == 32);

const u8 LO6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 FAR6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
const char CONSISTENCY[] = "/proc/sys/net/ipv6/flowlabel_consistency";
const char GROUPS[] = "/proc/sys/net/ipv4/ping_group_range";

sockaddr_in6 in6(const u8 *a, u16 port, u32 flowinfo = 0)
{
    sockaddr_in6 s = {};
    // The port is stored as given, without a byte swap. bind6() and send_flow() both come through
    // here, so equal arguments meet at the same port.
    s.family = AF_INET6;
    s.port = port;
    s.flowinfo = flowinfo;
    memcpy(s.addr, a, 16);
    return s;
}

// Network order to the CPU's and back, whatever the CPU's order.
u32 be32(u32 v)
{
    // Reads the bytes in memory order, most significant first. On a little-endian CPU 0x00a00000
    // lies as 00 00 a0 00 and gives 0x0000a000; on a big-endian one it comes back unchanged.
    // Applying it twice restores the value in both cases.
    const u8 *b = reinterpret_cast<const u8 *>(&v);
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}

long udp6() { return sys(__NR_socket, AF_INET6, SOCK_DGRAM, 0); }
long setopt(long fd, int level, int name, int v) { return sys(__NR_setsockopt, (int)fd, level, name, &v, 4); }

// The destination is fixed to ::1, the one address this test sends labels to. label is in network
// order, and 0 with F_CREATE lets the kernel choose one.
flowlabel_req req(u32 label, u8 action, u8 share, u16 flags, u16 linger = 6, u16 expires = 6)
{
    flowlabel_req r = {};
    memcpy(r.dst, LO6, 16);
    r.label = label;
    r.action = action;
    r.share = share;
    r.flags = flags;
    r.linger = linger;
    r.expires = expires;
    return r;
}

// r is also an output: a label chosen by the kernel is written back to r->label, which callers
// then use for joining and sending.
long mgr(long fd, flowlabel_req *r) { return sys(__NR_setsockopt, (int)fd, SOL_IPV6, IPV6_FLOWLABEL_MGR, r, 32); }

long bind6(long fd, u16 port)
{
    sockaddr_in6 s = in6(LO6, port);
    return sys(__NR_bind, (int)fd, &s, (int)sizeof s);
}

// flowinfo goes out as passed, in network order: the label in the low 20 bits, the traffic class
// above them. Success is 4, the length of the payload.
long send_flow(long fd, u16 port, u32 flowinfo)
{
    sockaddr_in6 s = in6(LO6, port, flowinfo);
    return sys(__NR_sendto, (int)fd, "flow", 4, 0, &s, (int)sizeof s);
}

void sleep_s(long s)
{
    const long t[2] = {s, 0};
    (void)sys(__NR_nanosleep, t, 0);
}

long lo_configure(long fd)
{
    struct {
        char name[16];
        s16 flags;
        u8 pad[14];
    } r = {};
    memcpy(r.name, "lo", 3);
    // Reads the current flags first, so that setting bit 0 below leaves the others as they were.
    long err = sys(__NR_ioctl, (int)fd, 0x8913, &r);
    if (err)
        return err;
    r.flags |= 1;
    return sys(__NR_ioctl, (int)fd, 0x8914, &r);
}

// One buffer for every read of the table: the next proc_labels() overwrites it, so text and row
// pointers taken from it last only until then.
char proc_buf[8192];
const char *proc_labels()
{
    // Clearing it and reading one byte less than its size keeps the text terminated. A failed read
    // gives an empty string, so callers can search without a null check.
    memset(proc_buf, 0, sizeof proc_buf);
    return user_read_file("/proc/net/ip6_flowlabel", proc_buf, sizeof proc_buf - 1) > 0 ? proc_buf : "";
}

// The row of label as /proc/net/ip6_flowlabel starts it.
void row_key(u32 label, char *out)
{
    static const char hex[] = "0123456789ABCDEF";
    // Five digits for 20 bits, top four first: 0x12345 gives "12345 ". label is in CPU order, and
    // out needs 7 bytes with the terminator.
    for (int i = 0; i < 5; i++)
        out[i] = hex[(label >> (4 * (4 - i))) & 0xf];
    out[5] = ' ';
    out[6] = 0;
}

const char *find_row(const char *text, u32 label)
{
    // The leading newline ties the match to the start of a row, so digits inside an address can't
    // match. With 6 characters of key and the terminator it fills the 8 bytes, and the result
    // steps over the newline.
    char key[8] = "\n";
    row_key(label, key + 1);
    const char *p = strstr(text, key);
    return p ? p + 1 : nullptr;
}

// The label reserved by the main process, for the children.
u32 shared_label;

int become_user()
{
    // Groups go before the uid, because after giving up root the process may no longer change
    // them. 90 and 91 stay clear of the callers' own codes.
    if (sys(__NR_setgroups, 0, nullptr) || sys(__NR_setresgid, USER, USER, USER))
        return 90;
    return sys(__NR_setresuid, USER, USER, USER) ? 91 : 0;
}

// Another process may not join a label of share 2.
int join_from_other_process()
{
    const long fd = udp6();
    if (fd < 0)
        return 1;
    // The label already exists, so F_CREATE doesn't make a new one: the request counts as joining
    // and is judged by the sharing rule.
    flowlabel_req r = req(shared_label, FL_GET, S_PROCESS, F_CREATE);
    return mgr(fd, &r) == -EPERM ? 0 : 2;
}

// Lifetimes over 150 s need CAP_NET_ADMIN.
int long_linger_as_user()
{
    if (int e = become_user())
        return e;
    const long fd = udp6();
    if (fd < 0)
        return 1;
    flowlabel_req r = req(0, FL_GET, S_ANY, F_CREATE, 200);
    if (mgr(fd, &r) != -EPERM)
        return 2;
    // Exactly 150 s is still allowed, so the two requests bracket the limit, and the success shows
    // that the refusal was about the lifetime alone.
    r = req(0, FL_GET, S_ANY, F_CREATE, 150);
    return mgr(fd, &r) == 0 ? 0 : 3;
}

u32 flowinfo_of(const u8 *ctl, u32 clen)
{
    // Each control message has a 12-byte header of length, level and type, then its data. Asking
    // for 16 bytes makes sure that the header and the 4-byte value can both be read.
    for (u32 off = 0; off + 16 <= clen;) {
        u32 len, level, type, v;
        memcpy(&len, ctl + off, 4);
        memcpy(&level, ctl + off + 4, 4);
        memcpy(&type, ctl + off + 8, 4);
        // A length below the header's own size is malformed, and a 0 would keep the loop in place
        // forever.
        if (len < 12)
            break;
        if (level == (u32)SOL_IPV6 && type == (u32)IPV6_FLOWINFO) {
            memcpy(&v, ctl + off + 12, 4);
            return v;
        }
        // The next message starts at a multiple of 4: a length of 13 moves on by 16.
        off += (len + 3) & ~3u;
    }
    // No message reads the same as a flowinfo of 0, which is what automatic_labels() expects once
    // labels are off.
    return 0;
}

void labels()
{
    const long a = udp6(), b = udp6(), rx = udp6();
    CHECK("three UDPv6 sockets", a >= 0 && b >= 0 && rx >= 0);
    CHECK_EQ("the reader on [::1]:7100", bind6(rx, 7100), 0);
    CHECK_EQ("it asks for IPV6_FLOWINFO", setopt(rx, SOL_IPV6, IPV6_FLOWINFO, 1), 0);

    flowlabel_req r = req(0, FL_GET, S_PROCESS, F_CREATE);
    CHECK_EQ("a label of share 2 with label 0 and create", mgr(a, &r), 0);
    // From here label is in CPU order, for comparisons and /proc rows, and r.label in network
    // order, for requests and sends. Mixing them breaks the test on little-endian CPUs.
    const u32 label = be32(r.label);
    CHECK("a fresh non-zero 20-bit label written back", label != 0 && label <= 0xfffff);
    shared_label = r.label;

    flowlabel_req again = req(r.label, FL_GET, S_PROCESS, F_CREATE | F_EXCL);
    CHECK_EQ("the same label again with the exclusive flag", mgr(a, &again), -EEXIST);
    // Without F_CREATE this can only join. It makes b the second holder, which the row's count of
    // two users and the two puts further down rely on.
    flowlabel_req join = req(r.label, FL_GET, S_PROCESS, 0);
    CHECK_EQ("a second socket of this process joins it", mgr(b, &join), 0);
    CHECK_EQ("another process is refused", run_in_child(join_from_other_process), 0);
    flowlabel_req excl = req(0, FL_GET, S_EXCL, F_CREATE);
    CHECK_EQ("an exclusive label on the second socket", mgr(b, &excl), 0);
    // Both sockets belong to this process, so unlike share 2, the exclusive share binds the label
    // to the socket that made it.
    flowlabel_req excl_join = req(excl.label, FL_GET, S_EXCL, 0);
    CHECK_EQ("which the first socket cannot join", mgr(a, &excl_join), -EPERM);

    CHECK_EQ("IPV6_FLOWINFO_SEND on the sender", setopt(a, SOL_IPV6, IPV6_FLOWINFO_SEND, 1), 0);
    CHECK_EQ("a send with the label", send_flow(a, 7100, r.label), 4L);
    char buf[16];
    alignas(4) u8 ctl[64];
    iov32 v = {buf, sizeof buf};
    msghdr32 m = {nullptr, 0, &v, 1, ctl, sizeof ctl, 0};
    long n = -EAGAIN;
    for (int i = 0; i < 50 && n == -EAGAIN; i++) {
        // The kernel overwrites controllen with what it filled in, so the full room is set again
        // before each try.
        m.controllen = sizeof ctl;
        n = sys(__NR_recvmsg, (int)rx, &m, MSG_DONTWAIT);
        if (n == -EAGAIN)
            sys(__NR_sched_yield);
    }
    CHECK_EQ("arrives", n, 4L);
    CHECK_EQ("with the label in its IPV6_FLOWINFO message", be32(flowinfo_of(ctl, m.controllen)) & 0xfffff,
             label);
    // The label is valid but held by b alone; a sender may use only labels it holds itself.
    CHECK_EQ("a label the socket does not hold", send_flow(a, 7100, excl.label), -EINVAL);
    // 0x00a00000 has no bits in the low 20, so there is no label to look up.
    CHECK_EQ("the traffic-class bits alone need no label", send_flow(a, 7100, be32(0x00a00000u)), 4L);

    // The option read below reports the label of the connection, so it needs this connect first.
    sockaddr_in6 peer = in6(LO6, 7100, r.label);
    CHECK_EQ("connect with the label", sys(__NR_connect, (int)a, &peer, (int)sizeof peer), 0);
    flowlabel_req got = req(0, FL_GET, 0, 0);
    int glen = sizeof got;
    CHECK_EQ("the option read", sys(__NR_getsockopt, (int)a, SOL_IPV6, IPV6_FLOWLABEL_MGR, &got, &glen), 0);
    CHECK("reports the connected label, share 2, 32 bytes",
          got.label == r.label && got.share == S_PROCESS && glen == 32 && !memcmp(got.dst, LO6, 16));

    const char *t = proc_labels();
    CHECK("/proc/net/ip6_flowlabel has its header",
          strstr(t, "Label S Owner  Users  Linger Expires  Dst                              Opt\n") == t);
    const char *row = find_row(t, label);
    // Columns are found by fixed offset: share at 6, users at 15, linger at 22, destination at 38.
    // The owner and the time left, at 8 and 29, are skipped because they differ from run to run.
    CHECK("and the label's row: share 2, two users, linger 6, the destination",
          row && !strncmp(row + 6, "2 ", 2) && !strncmp(row + 15, "2      6 ", 9) &&
              !strncmp(row + 38, "00000000000000000000000000000001 0", 34));

    flowlabel_req put = req(0x12345, FL_PUT, 0, 0);
    CHECK_EQ("put of a label not held", mgr(a, &put), -ESRCH);
    flowlabel_req reflect = req(0, FL_GET, 0, F_REFLECT);
    CHECK_EQ("reflect while flowlabel_consistency is 1", mgr(a, &reflect), -EPERM);
    // The setting is system-wide, so it goes back to 1 right after the one check. With it off the
    // request gets past the consistency rule and is refused for not being on a stream socket.
    CHECK("flowlabel_consistency off", user_write_file(CONSISTENCY, "0") > 0);
    CHECK_EQ("reflect on UDP", mgr(a, &reflect), -ENOPROTOOPT);
    CHECK("flowlabel_consistency back on", user_write_file(CONSISTENCY, "1") > 0);
    CHECK_EQ("linger 200 as root", ({
                 flowlabel_req l = req(0, FL_GET, S_ANY, F_CREATE, 200);
                 mgr(b, &l);
             }),
             0);
    CHECK_EQ("as uid 1000: 200 refused, 150 allowed", run_in_child(long_linger_as_user), 0);
    flowlabel_req renew = req(r.label, FL_RENEW, S_PROCESS, 0, 6, 10);
    CHECK_EQ("renew of a held label", mgr(a, &renew), 0);

    // Released by both holders, the label lingers at least 6 s.
    put = req(r.label, FL_PUT, 0, 0);
    CHECK_EQ("put by the first socket", mgr(a, &put), 0);
    CHECK_EQ("put by the second", mgr(b, &put), 0);
    CHECK_EQ("and not again", mgr(b, &put), -ESRCH);
    CHECK("the released label is still listed", find_row(proc_labels(), label) != nullptr);
    // 5 s is inside the 6 s linger, so the label must still be there.
    sleep_s(5);
    CHECK("5 s later too", find_row(proc_labels(), label) != nullptr);
    bool gone = false;
    // The collector need not run at the very moment the linger ends, so this polls once a second
    // for up to 20 s and rereads the table each time.
    for (int i = 0; i < 20 && !gone; i++) {
        sleep_s(1);
        gone = find_row(proc_labels(), label) == nullptr;
    }
    CHECK("then the collector frees it", gone);
    sys_close((int)a);
    sys_close((int)b);
    sys_close((int)rx);
}

// An ICMPv6 destination unreachable from ::1 quoting an echo request of the
// echo socket with identifier id to FAR6, sent through a raw socket.
long send_unreachable(long raw, u16 id)
{
    // 8 bytes of ICMPv6 error, 40 of quoted IPv6 header and 8 of quoted echo header make the 56
    // that callers expect. Type 1 code 3 is address unreachable. The checksum stays 0 because the
    // kernel fills it in for raw ICMPv6 sockets.
    u8 msg[8 + 40 + 8] = {1, 3, 0, 0, 0, 0, 0, 0};
    u8 *q = msg + 8;
    q[0] = 0x60;
    q[5] = 16; // payload length of the request as it was sent
    q[6] = 58;
    q[7] = 64;
    // The quoted packet went from the echo socket to FAR6, so its source must be the address that
    // socket is bound to, or the error would not find it.
    memcpy(q + 8, LO6, 16);
    memcpy(q + 24, FAR6, 16);
    u8 *echo = q + 40;
    echo[0] = 128;
    memcpy(echo + 4, &id, 2); // the identifier as it went out
    echo[7] = 1;
    sockaddr_in6 to = in6(LO6, 0);
    return sys(__NR_sendto, (int)raw, msg, sizeof msg, 0, &to, (int)sizeof to);
}

void echo_errors()
{
    // Echo sockets need the caller's group inside this range. It is a system-wide setting, put
    // back at the end of the function.
    CHECK("root in the ping group", user_write_file(GROUPS, "0 0") > 0);
    const long ping = sys(__NR_socket, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
    const long raw = sys(__NR_socket, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    CHECK("an echo socket and a raw ICMPv6 socket", ping >= 0 && raw >= 0);
    CHECK_EQ("IPV6_RECVERR on the echo socket", setopt(ping, SOL_IPV6, IPV6_RECVERR, 1), 0);
    sockaddr_in6 lo = in6(LO6, 0);
    CHECK_EQ("bound to ::1 with an automatic identifier", sys(__NR_bind, (int)ping, &lo, (int)sizeof lo), 0);
    // Type 128 with sequence 1 and 8 bytes of payload. The identifier bytes stay 0, as the kernel
    // puts in the socket's own, which it keeps where UDP keeps its port.
    u8 echo[16] = {128, 0, 0, 0, 0, 0, 0, 1, 'u', 'n', 'r', 'e', 'a', 'c', 'h', 0};
    sockaddr_in6 far = in6(FAR6, 0);
    const long sent = sys(__NR_sendto, (int)ping, echo, sizeof echo, 0, &far, (int)sizeof far);
    // No route to FAR6 on a host with only "lo": the send itself may fail;
    // the identifier is bound either way.
    CHECK("an echo request towards 2001:db8:99::99", sent == 16 || sent == -ENETUNREACH);
    sockaddr_in6 me = {};
    int mlen = sizeof me;
    CHECK_EQ("the socket's identifier", sys(__NR_getsockname, (int)ping, &me, &mlen), 0);
    CHECK("is bound", me.port != 0);

    char buf[64];
    alignas(4) u8 ctl[128];
    iov32 v = {buf, sizeof buf};
    sockaddr_in6 name = {};
    msghdr32 m = {&name, sizeof name, &v, 1, ctl, sizeof ctl, 0};
    // What a send error left is read first.
    while (sys(__NR_recvmsg, (int)ping, &m, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) {
        // Both lengths now hold what the last message used, so they are reset to offer the full
        // room again.
        m.controllen = sizeof ctl;
        m.namelen = sizeof name;
    }
    CHECK_EQ("an unreachable quoting it", send_unreachable(raw, me.port), 56L);
    // The error is set on the socket, then read from its queue.
    int err = 0, elen = 4;
    // Reading SO_ERROR also clears it, so the loop must stop at the first non-zero value. The
    // entry in the error queue is separate and stays for the recvmsg below.
    for (int i = 0; i < 100 && !err; i++) {
        elen = 4;
        (void)sys(__NR_getsockopt, (int)ping, 1, 4, &err, &elen);
        if (!err)
            sys(__NR_sched_yield);
    }
    CHECK_EQ("SO_ERROR reports it", err, 113);
    m.controllen = sizeof ctl;
    m.namelen = sizeof name;
    const long n = sys(__NR_recvmsg, (int)ping, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
    // Only the 8 bytes of echo header come back: the quoted IPv6 header is stripped, and its
    // destination is reported in name.
    CHECK_EQ("the error queue holds the quoted echo header", n, 8L);
    CHECK("with type 128 and the socket's identifier", n == 8 && (u8)buf[0] == 128 && !memcmp(buf + 4, &me.port, 2));
    CHECK("named by the unreachable destination", !memcmp(name.addr, FAR6, 16));
    u32 clen, level, type, eno;
    memcpy(&clen, ctl, 4);
    memcpy(&level, ctl + 4, 4);
    memcpy(&type, ctl + 8, 4);
    memcpy(&eno, ctl + 12, 4);
    // 56 is 12 of message header, 16 of extended error and 28 of socket address. The error number
    // therefore starts at 12, with origin, type and code at 16, 17 and 18.
    CHECK("a level-41 type-25 message", clen == 56 && level == 41 && type == 25);
    CHECK("EHOSTUNREACH, origin 3, type 1, code 3", eno == 113 && ctl[16] == 3 && ctl[17] == 1 && ctl[18] == 3);

    // Without IPV6_RECVERR an unconnected socket hears of soft errors not at all.
    const long quiet = sys(__NR_socket, AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
    CHECK_EQ("a second echo socket on ::1", sys(__NR_bind, (int)quiet, &lo, (int)sizeof lo), 0);
    mlen = sizeof me;
    CHECK_EQ("its identifier", sys(__NR_getsockname, (int)quiet, &me, &mlen), 0);
    CHECK_EQ("an unreachable for it", send_unreachable(raw, me.port), 56L);
    // Nothing is expected to arrive, so there is no event to wait for; the yields give a wrongly
    // queued error time to show up.
    for (int i = 0; i < 20; i++)
        sys(__NR_sched_yield);
    m.controllen = sizeof ctl;
    CHECK_EQ("queues nothing", sys(__NR_recvmsg, (int)quiet, &m, MSG_ERRQUEUE | MSG_DONTWAIT), -EAGAIN);
    // Starts at -1 so that a getsockopt that fails and writes nothing can't look like no error.
    err = -1;
    elen = 4;
    (void)sys(__NR_getsockopt, (int)quiet, 1, 4, &err, &elen);
    CHECK_EQ("and sets no error", err, 0);
    // A range whose low end is above its high end holds no group, so echo sockets are closed to
    // all groups again.
    CHECK("the ping group back", user_write_file(GROUPS, "1\t0") > 0);
    sys_close((int)ping);
    sys_close((int)quiet);
    sys_close((int)raw);
}

} // namespace

// The flow label of the next datagram rx reads, or ~0 when none arrives.
u32 received_label(long rx)
{
    char buf[16];
    alignas(4) u8 ctl[64];
    iov32 v = {buf, sizeof buf};
    msghdr32 m = {nullptr, 0, &v, 1, ctl, sizeof ctl, 0};
    long n = -EAGAIN;
    for (int i = 0; i < 50 && n == -EAGAIN; i++) {
        m.controllen = sizeof ctl;
        n = sys(__NR_recvmsg, (int)rx, &m, MSG_DONTWAIT);
        if (n == -EAGAIN)
            sys(__NR_sched_yield);
    }
    // Every send here carries 4 bytes, so any other result counts as no datagram. ~0 lies outside
    // 20 bits and can't be mistaken for a label.
    return n == 4 ? be32(flowinfo_of(ctl, m.controllen)) & 0xfffff : ~0u;
}

// A datagram without a label of its own carries one chosen for its flow,
// the same for every datagram of it, unless IPV6_AUTOFLOWLABEL is 0.
void automatic_labels()
{
    // Each send below is followed by one received_label(), so every read sees the datagram just
    // sent. tx keeps its source port between sends, which keeps them in one flow and so under one
    // label.
    const long tx = udp6(), rx = udp6();
    CHECK("two UDPv6 sockets", tx >= 0 && rx >= 0);
    CHECK_EQ("the reader on [::1]:7200", bind6(rx, 7200), 0);
    CHECK_EQ("it asks for IPV6_FLOWINFO", setopt(rx, SOL_IPV6, IPV6_FLOWINFO, 1), 0);
    // -1 is neither off nor on, so a value the call didn't write would be noticed.
    int on = -1, len = 4;
    CHECK_EQ("IPV6_AUTOFLOWLABEL reads", sys(__NR_getsockopt, (int)tx, SOL_IPV6, IPV6_AUTOFLOWLABEL, &on, &len), 0);
    CHECK_EQ("on by default", on, 1);
    CHECK_EQ("a send without a label", send_flow(tx, 7200, 0), 4L);
    const u32 first = received_label(rx);
    CHECK("arrives with a label chosen for the flow", first != 0 && first <= 0xfffff);
    CHECK_EQ("a second send of the flow", send_flow(tx, 7200, 0), 4L);
    CHECK_EQ("gets the same label", received_label(rx), first);
    CHECK_EQ("IPV6_AUTOFLOWLABEL 0", setopt(tx, SOL_IPV6, IPV6_AUTOFLOWLABEL, 0), 0);
    CHECK_EQ("a send after it", send_flow(tx, 7200, 0), 4L);
    CHECK_EQ("carries no label", received_label(rx), 0u);
    sys_close((int)tx);
    sys_close((int)rx);
}

int main(int, char **, char **)
{
    const long ctl = sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    CHECK("a socket for the interface ioctls", ctl >= 0);
    // This has to come first: the tests after it send to ::1, which needs the loopback interface
    // up.
    CHECK_EQ("lo comes up", lo_configure(ctl), 0L);
    sys_close((int)ctl);
    labels();
    automatic_labels();
    echo_errors();
    return check_failures ? 1 : 0;
}
