// Ping sockets, the net.ipv4 settings and the IPv4 statistics files from
// user space on "lo": creation inside and outside the ping group range, an
// echo to 127.0.0.1 whose reply carries the socket's identifier, the
// request checks, identifier sharing, /proc/net/icmp, the heading and
// value line pairs of /proc/net/snmp and netstat with a counter that rises
// after a ping, sockstat, and the range checks of a few settings.
#include "lib/user.h"

namespace {

constexpr int AF_INET = 2, SOCK_DGRAM = 2, SOCK_RAW = 3, IPPROTO_ICMP = 1;
constexpr int SOL_SOCKET = 1, SO_REUSEADDR = 2;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr u32 LOOPBACK = 0x7f000001;
// Serves as both uid and gid, so the ping ranges written below are chosen around it: "100 200"
// leaves it out and "1000 1000" admits just this one group.
constexpr int USER = 1000;

// Laid out as the kernel expects an IPv4 socket address: 2 + 2 + 4 + 8 = 16 bytes. Port and
// address are held in network order, so the field order and sizes must not change.
struct sockaddr_in {
    u16 family;
    u16 port;
    u32 addr;
    u8 zero[8];
};
struct pollfd {
    int fd;
    short events, revents;
};

sockaddr_in in_addr(u32 a, u16 port = 0)
{
    sockaddr_in s = {};
    s.family = AF_INET;
    s.port = port;
    s.addr = a;
    return s;
}

// True only when poll reports exactly one ready descriptor within ms milliseconds. A timeout (0)
// and a failed poll (negative) both come out as false.
bool readable(int fd, int ms)
{
    pollfd p = {fd, 0x1, 0};
    return sys(__NR_poll, &p, 1, ms) == 1;
}

long lo_configure(int fd)
{
    struct {
        char name[16];
        // Flags and address share the same bytes, so the flags must be read, changed and written
        // back before the address is filled in. The name lies outside the union and survives all
        // three calls.
        union {
            s16 flags;
            sockaddr_in addr;
        };
    } r = {};
    memcpy(r.name, "lo", 3);
    long err = sys(__NR_ioctl, fd, 0x8913, &r);
    if (err)
        return err;
    // ORs the bit into the flags just read, so the interface's other flags go back unchanged.
    r.flags |= 1;
    if ((err = sys(__NR_ioctl, fd, 0x8914, &r)))
        return err;
    r.addr = in_addr(LOOPBACK);
    err = sys(__NR_ioctl, fd, 0x8916, &r);
    // An address that is already there counts as success, so the outcome is the same whether or
    // not "lo" was configured before.
    return err == -EEXIST ? 0 : err;
}

const char GROUPS[] = "/proc/sys/net/ipv4/ping_group_range";

// uid and gid 1000 without supplementary groups; 0 or the failed step.
int become_user()
{
    // The groups go first: once the uid is no longer root's, the process may not change them.
    // Clearing the supplementary list matters too, because the ping range check also looks at
    // those groups. The codes 90 and 91 stay clear of the small step numbers the callers return.
    if (sys(__NR_setgroups, 0, nullptr) || sys(__NR_setresgid, USER, USER, USER))
        return 90;
    return sys(__NR_setresuid, USER, USER, USER) ? 91 : 0;
}

// Builds an ICMP echo message and sends it to the given address; returns the bytes sent or a
// negative error. len is the whole message including the 8 header bytes, so "ping88" goes with 14.
// It is independent of the payload's length, which lets a caller send a cut-off header with len 4.
// Payload and len must fit the 64-byte buffer.
long send_echo(int fd, u8 type, u8 code, u16 id, u16 seq, const char *payload, unsigned len, u32 to = LOOPBACK)
{
    // The checksum bytes stay zero, as the kernel fills them in for a ping socket. Identifier and
    // sequence are split high byte first: 0x1234 becomes 0x12, 0x34.
    u8 buf[64] = {type, code, 0, 0, (u8)(id >> 8), (u8)id, (u8)(seq >> 8), (u8)seq};
    memcpy(buf + 8, payload, strlen(payload));
    sockaddr_in dst = in_addr(to);
    return sys(__NR_sendto, fd, buf, len, 0, &dst, sizeof dst);
}

// The socket's identifier, which a ping socket reports as its port. 0 stands both for a failed
// call and for a socket not bound yet, so callers treat 0 as "none".
u16 local_port(int fd)
{
    sockaddr_in me = {};
    int len = sizeof me;
    return sys(__NR_getsockname, fd, &me, &len) ? 0 : me.port;
}

// Used twice, under the default range and under 100..200. The group check happens when the socket
// is created, so no packet is needed. A failure in become_user passes through as 90 or 91.
int refused_outside_range()
{
    if (int e = become_user())
        return e;
    return sys(__NR_socket, AF_INET, SOCK_DGRAM, IPPROTO_ICMP) == -EACCES ? 0 : 1;
}

// Inside the range: an echo and its reply, the identifier being the
// socket's port; then the request checks.
int echo_as_user()
{
    if (int e = become_user())
        return e;
    const long fd = sys(__NR_socket, AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (fd < 0)
        return 1;
    // 8 header bytes plus the 6 of "ping88" make 14. The identifier 0x1234 is a decoy: the reply
    // is compared with the socket's own one below.
    if (send_echo((int)fd, 8, 0, 0x1234, 7, "ping88", 14) != 14)
        return 2;
    const u16 port = local_port((int)fd);
    if (!port)
        return 3; // the send bound an automatic identifier
    // Waits here for up to two seconds, because the receive that follows does not block and would
    // fail if the reply were not queued yet.
    if (!readable((int)fd, 2000))
        return 4;
    u8 reply[64];
    sockaddr_in from = {};
    int fromlen = sizeof from;
    // Again 14 bytes: a ping socket delivers the ICMP message without the IP header in front of
    // it.
    if (sys(__NR_recvfrom, fd, reply, sizeof reply, MSG_DONTWAIT, &from, &fromlen) != 14)
        return 5;
    // Type 0 with code 0 is an echo reply; the request went out as type 8.
    if (reply[0] != 0 || reply[1] != 0)
        return 6;
    // The identifier the user wrote is replaced by the socket's.
    if (((reply[4] << 8) | reply[5]) != port || ((reply[6] << 8) | reply[7]) != 7)
        return 7;
    if (memcmp(reply + 8, "ping88", 6) || from.addr != LOOPBACK || from.family != AF_INET)
        return 8;
    // Four bytes are less than the 8-byte ICMP header, so the message is refused before its fields
    // matter.
    if (send_echo((int)fd, 8, 0, 1, 1, "", 4) != -EINVAL)
        return 9;
    // Full length this time, but type 0 is a reply, and a user may send only requests through a
    // ping socket.
    if (send_echo((int)fd, 0, 0, 1, 1, "", 8) != -EINVAL)
        return 10;
    // The right type with a non-zero code, so the code alone causes the refusal.
    if (send_echo((int)fd, 8, 1, 1, 1, "", 8) != -EINVAL)
        return 11;
    // A valid address with just the family changed, and a well-formed header, so that the error
    // can come only from the family.
    sockaddr_in wrong = in_addr(LOOPBACK);
    wrong.family = 10;
    u8 hdr[8] = {8, 0, 0, 0, 0, 0, 0, 0};
    if (sys(__NR_sendto, fd, hdr, 8, 0, &wrong, sizeof wrong) != -EAFNOSUPPORT)
        return 12;
    // The earlier sendto calls named a destination each time and did not connect the socket, so a
    // plain send has nowhere to go.
    if (sys(__NR_send, fd, hdr, 8, 0) != -EDESTADDRREQ)
        return 13;
    sys_close((int)fd);
    return 0;
}

// Two sockets of one user share an identifier while both allow reuse.
int shared_ident_as_user()
{
    if (int e = become_user())
        return e;
    // All three sockets are opened by the same uid, since sharing an identifier depends on the
    // owner as well as on the reuse setting.
    const long a = sys(__NR_socket, AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    const long b = sys(__NR_socket, AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    const long c = sys(__NR_socket, AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (a < 0 || b < 0 || c < 0)
        return 1;
    sockaddr_in at = in_addr(LOOPBACK, 4242); // network order on this big-endian machine
    // Neither socket has set SO_REUSEADDR, so the second bind succeeds only if ping sockets start
    // with reuse on.
    if (sys(__NR_bind, a, &at, sizeof at) || sys(__NR_bind, b, &at, sizeof at))
        return 2;
    int off = 0;
    if (sys(__NR_setsockopt, c, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off))
        return 3;
    // Sockets a and b still allow reuse, but c does not. One unwilling socket is enough for the
    // refusal.
    if (sys(__NR_bind, c, &at, sizeof at) != -EADDRINUSE)
        return 4;
    if (sys(__NR_bind, a, &at, sizeof at) != -EINVAL)
        return 5; // already bound
    sys_close((int)a);
    sys_close((int)b);
    sys_close((int)c);
    return 0;
}

// Steps the range through its cases and tries the socket after each change. The first check needs
// the untouched default, so this runs before anything else writes the range. It ends with a range
// that holds group 0, because icmp_file and statistics open their ping sockets as root.
void creation_and_echo()
{
    char text[64];
    // A low end above the high end means that no group is inside: nothing is both at least 1 and
    // at most 0.
    CHECK("the default ping group range reads as empty",
          user_read_file(GROUPS, text, sizeof text) > 0 && !strcmp(text, "1\t0\n"));
    CHECK_EQ("uid 1000 outside the default range gets EACCES", run_in_child(refused_outside_range), 0L);
    CHECK("a range of other groups is stored", user_write_file(GROUPS, "100 200") > 0);
    CHECK_EQ("uid 1000 outside 100..200 gets EACCES", run_in_child(refused_outside_range), 0L);
    CHECK("a range holding group 1000 is stored", user_write_file(GROUPS, "1000 1000") > 0);
    CHECK_EQ("uid 1000 pings 127.0.0.1 and reads its reply", run_in_child(echo_as_user), 0L);
    CHECK_EQ("one user's sockets share an identifier while reuse allows", run_in_child(shared_ident_as_user), 0L);
    // A reversed range is accepted rather than refused, but its numbers are not kept: 100 50 reads
    // back as the standard empty pair 1 0.
    CHECK("a reversed range is stored", user_write_file(GROUPS, "100 50") > 0);
    CHECK("and reads back empty", user_read_file(GROUPS, text, sizeof text) > 0 && !strcmp(text, "1\t0\n"));
    // 2147483648 is 2^31, one more than the largest id, which the next check shows to be accepted.
    CHECK_EQ("a group past the largest id is refused", user_write_file(GROUPS, "0 2147483648"), -EINVAL);
    CHECK("root's range 0..2147483647", user_write_file(GROUPS, "0 2147483647") > 0);
}

// --- /proc/net/icmp -----------------------------------------------------------------

void icmp_file()
{
    const long fd = sys(__NR_socket, AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    CHECK("root in range opens a ping socket", fd >= 0);
    // 0x1092 is 4242, written in hex here because the file prints the port that way, as ":1092"
    // after the address.
    sockaddr_in at = in_addr(LOOPBACK, 0x1092);
    CHECK_EQ("bound to 127.0.0.1 with identifier 4242", sys(__NR_bind, fd, &at, sizeof at), 0);
    static char text[4096];
    const long n = user_read_file("/proc/net/icmp", text, sizeof text);
    CHECK("/proc/net/icmp reads", n > 0);
    int lines = 0;
    bool widths = true, found = false;
    // Walks whole lines only: an end of text or a last piece without a newline stops the loop, and
    // that piece is not counted.
    for (char *p = text; *p;) {
        char *nl = strchr(p, '\n');
        if (!nl)
            break;
        // Accumulates over the lines, so one line of another width leaves the flag false for good.
        // The 127 does not include the newline.
        widths &= nl - p == 127;
        if (lines == 0)
            CHECK("the heading starts with the slot column", !strncmp(p, "  sl  local_address rem_address", 31));
        else if (strstr(p, "7F000001:1092 00000000:0000 07"))
            found = true;
        lines++;
        p = nl + 1;
    }
    // Asks for the heading and at least one row. Without the line count an empty read would pass,
    // as widths starts out true.
    CHECK("every line is 127 characters and a newline", widths && lines >= 2);
    CHECK("the socket's row shows its address and identifier", found);
    sys_close((int)fd);
}

// --- /proc/net/snmp and netstat -----------------------------------------------------

int words(const char *p, const char *end)
{
    // Counts the places where a word begins, that is a non-space after a space or at the start, so
    // runs of spaces do no harm. The label counts as a word: "Ip: 2 64" gives 3.
    int n = 0;
    bool in = false;
    for (; p < end; p++) {
        const bool sp = *p == ' ';
        n += !sp && !in;
        in = !sp;
    }
    return n;
}

// Every line pair shares its label and its number of fields; the pairs
// counted.
int line_pairs(char *text)
{
    // Takes the text two lines at a time and returns -1 at the first pair that does not fit,
    // including a heading with no complete value line after it. Empty text gives 0.
    int pairs = 0;
    for (char *p = text; *p;) {
        char *n1 = strchr(p, '\n');
        if (!n1)
            return -1;
        char *q = n1 + 1;
        char *n2 = strchr(q, '\n');
        if (!n2)
            return -1;
        const char *colon = strchr(p, ':');
        // A colon past n1 belongs to a later line, so the heading has none. The comparison takes
        // in the colon itself, which keeps "Udp:" from matching "UdpLite:".
        if (!colon || colon > n1 || strncmp(p, q, (size_t)(colon - p + 1)))
            return -1;
        if (words(p, n1) != words(q, n2))
            return -1;
        pairs++;
        p = n2 + 1;
    }
    return pairs;
}

// The value under a heading name in the pair that starts with label.
long field(const char *text, const char *label, const char *name)
{
    // Finds the column of name in the heading line, then reads the word in the same column of the
    // line below. The text must be made of complete line pairs, as line_pairs checks, because the
    // newline after the label is used without a test.
    const char *p = text;
    while ((p = strstr(p, label))) {
        // strstr also hits in mid-line; only a hit at the start of the text or right after a
        // newline is a label.
        if (p != text && p[-1] != '\n') {
            p++;
            continue;
        }
        const char *nl = strchr(p, '\n');
        const char *vals = nl + 1;
        // Column 0 is the label itself, in both lines. With "Ip: Forwarding DefaultTTL" over "Ip:
        // 2 64", DefaultTTL is column 2; skipping "Ip:" and "2" then leads to 64.
        int idx = 0;
        const char *w = p;
        const size_t len = strlen(name);
        bool hit = false;
        while (w < nl) {
            while (*w == ' ')
                w++;
            // The name must end at a space or at the line's end, so that InType8 is not taken for
            // the start of InType80.
            if (!strncmp(w, name, len) && (w[len] == ' ' || w + len == nl)) {
                hit = true;
                break;
            }
            while (w < nl && *w != ' ')
                w++;
            idx++;
        }
        // The search goes on from the end of this line. The next hit can be the value line of the
        // same pair, which is then scanned like a heading; its numbers match no name, so it is
        // passed over as well.
        if (!hit) {
            p = nl;
            continue;
        }
        const char *v = vals;
        for (int i = 0; i < idx; i++) {
            while (*v == ' ')
                v++;
            while (*v != ' ' && *v != '\n')
                v++;
        }
        while (*v == ' ')
            v++;
        long r = 0;
        // The sign is handled apart since MaxConn reads -1. Adding the bool steps over the minus
        // when there is one.
        bool neg = *v == '-';
        v += neg;
        while (*v >= '0' && *v <= '9')
            r = r * 10 + (*v++ - '0');
        return neg ? -r : r;
    }
    // Means that the label or the name was not found. It cannot be -1, which is a real value, and
    // being negative it fails the checks that ask for >= 0 or > 0.
    return -999;
}

// One request of 8 header bytes and 1 payload byte, with its reply taken off the queue. Emptying
// the queue matters: a reply left behind would make the later "no reply" check in statistics see
// the socket as readable. Failures are not reported here; the counters show them.
void ping_once(int fd, u16 seq)
{
    send_echo(fd, 8, 0, 0, seq, "x", 9);
    if (readable(fd, 2000)) {
        u8 reply[32];
        sys(__NR_recvfrom, fd, reply, sizeof reply, MSG_DONTWAIT, nullptr, nullptr);
    }
}

// Compares the files before and after one ping, then looks at sockstat and two settings that show
// in the results. It relies on earlier steps: the echoes of creation_and_echo, the range that lets
// root open a ping socket, and the raw socket that main keeps open.
void statistics()
{
    static char before[8192], after[8192], net[16384];
    CHECK("/proc/net/snmp reads", user_read_file("/proc/net/snmp", before, sizeof before) > 0);
    // The IcmpMsg pair is there only once ICMP messages have been counted, as new_name_space shows
    // by its absence. The earlier echoes make up the sixth pair.
    CHECK_EQ("snmp is heading and value pairs: Ip, Icmp, IcmpMsg, Tcp, Udp, UdpLite", line_pairs(before), 6);
    CHECK_EQ("Forwarding reads 2 with forwarding off", field(before, "Ip:", "Forwarding"), 2);
    CHECK_EQ("DefaultTTL reads 64", field(before, "Ip:", "DefaultTTL"), 64);
    CHECK_EQ("MaxConn reads -1", field(before, "Tcp:", "MaxConn"), -1);
    CHECK_EQ("RtoMax reads 120000", field(before, "Tcp:", "RtoMax"), 120000);
    CHECK("UdpLite carries the Udp names", field(before, "UdpLite:", "IgnoredMulti") >= 0);

    const long fd = sys(__NR_socket, AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    ping_once((int)fd, 1);
    CHECK("/proc/net/snmp reads again", user_read_file("/proc/net/snmp", after, sizeof after) > 0);
    CHECK_EQ("and still in six pairs", line_pairs(after), 6);
    // On "lo" this one machine is both ends of the ping, so a single exchange raises the request
    // and the reply counters, in and out.
    CHECK("InEchos rises after a ping", field(after, "Icmp:", "InEchos") > field(before, "Icmp:", "InEchos"));
    CHECK("OutEchoReps rises after a ping",
          field(after, "Icmp:", "OutEchoReps") > field(before, "Icmp:", "OutEchoReps"));
    CHECK("OutEchos counts the request once",
          field(after, "Icmp:", "OutEchos") == field(before, "Icmp:", "OutEchos") + 1);
    // The names carry the ICMP type number: 8 is the echo request, 0 the reply.
    CHECK("IcmpMsg shows received echo requests", field(after, "IcmpMsg:", "InType8") >= 1);
    CHECK("IcmpMsg shows sent echo replies", field(after, "IcmpMsg:", "OutType0") >= 1);
    CHECK("OutRequests rises", field(after, "Ip:", "OutRequests") > field(before, "Ip:", "OutRequests"));

    CHECK("/proc/net/netstat reads", user_read_file("/proc/net/netstat", net, sizeof net) > 0);
    CHECK_EQ("netstat is the TcpExt and IpExt pairs", line_pairs(net), 2);
    const char *nl = strchr(net, '\n');
    // The label "TcpExt:" is a word too, hence the minus one.
    CHECK_EQ("TcpExt names 123 counters", words(net, nl) - 1, 123);
    CHECK("IpExt counts octets out", field(net, "IpExt:", "OutOctets") > 0);

    static char sock[512];
    CHECK("/proc/net/sockstat reads", user_read_file("/proc/net/sockstat", sock, sizeof sock) > 0);
    CHECK("sockstat's TCP line reads 0", strstr(sock, "\nTCP: inuse 0 orphan 0 tw 0 alloc 0 mem 0\n") != nullptr);
    // This is the socket main opened for the ioctls, so main must not close it before this point.
    // The newline in front of the pattern ties it to the start of a line.
    CHECK("sockstat's RAW line counts the raw socket", strstr(sock, "\nRAW: inuse 1\n") != nullptr);
    CHECK("sockstat's FRAG line is idle", strstr(sock, "\nFRAG: inuse 0 memory 0\n") != nullptr);
    CHECK("sockstat starts with the socket count", !strncmp(sock, "sockets: used ", 14));
    // The pattern stops before the memory figure, so only the socket count is compared.
    CHECK("sockstat's UDP line counts no socket yet", strstr(sock, "\nUDP: inuse 0 mem ") != nullptr);
    const long udp = sys(__NR_socket, AF_INET, SOCK_DGRAM, 17);
    sockaddr_in at = in_addr(LOOPBACK, 5300);
    // Bound before the file is read again, because a UDP socket counts as in use once it holds a
    // port.
    CHECK_EQ("one UDP socket bound", sys(__NR_bind, (int)udp, &at, sizeof at), 0);
    CHECK("/proc/net/sockstat reads again", user_read_file("/proc/net/sockstat", sock, sizeof sock) > 0);
    CHECK("sockstat's UDP line counts it", strstr(sock, "\nUDP: inuse 1 mem ") != nullptr);
    CHECK("and UDPLITE none", strstr(sock, "\nUDPLITE: inuse 0\n") != nullptr);
    sys_close((int)udp);

    // The setting is turned on only for one reading and then put back. The after buffer can be
    // overwritten here, since the comparisons with before are done.
    CHECK("forwarding on", user_write_file("/proc/sys/net/ipv4/ip_forward", "1") > 0);
    CHECK("/proc/net/snmp reads with forwarding on", user_read_file("/proc/net/snmp", after, sizeof after) > 0);
    CHECK_EQ("Forwarding reads 1 with forwarding on", field(after, "Ip:", "Forwarding"), 1);
    CHECK("forwarding off again", user_write_file("/proc/sys/net/ipv4/ip_forward", "0") > 0);

    // Echo requests ignored: no reply comes.
    CHECK("icmp_echo_ignore_all set", user_write_file("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1") > 0);
    send_echo((int)fd, 8, 0, 0, 2, "x", 9);
    // Silence takes the full 300 ms to establish. The reply to the first ping was already read, so
    // a readable socket here would mean an answer to this request.
    CHECK("no reply while echo requests are ignored", !readable((int)fd, 300));
    CHECK("icmp_echo_ignore_all cleared", user_write_file("/proc/sys/net/ipv4/icmp_echo_ignore_all", "0") > 0);
    sys_close((int)fd);
}

// --- Settings -----------------------------------------------------------------------

void settings()
{
    const char *ttl = "/proc/sys/net/ipv4/ip_default_ttl";
    const char *range = "/proc/sys/net/ipv4/ip_local_port_range";
    const char *unpriv = "/proc/sys/net/ipv4/ip_unprivileged_port_start";
    char text[64];
    // Writes that must fail. A TTL has to lie in 1..255, and a port range must not be reversed,
    // start at 0 or start below the unprivileged start: 1000 is under 1024.
    struct {
        const char *path, *value;
        long want;
    } refused[] = {
        {ttl, "0", -EINVAL},
        {ttl, "256", -EINVAL},
        {range, "60999 32768", -EINVAL},
        {range, "1000 2000", -EINVAL},
        {range, "0 2000", -EINVAL},
        {"/proc/sys/net/ipv4/raw_l3mdev_accept", "2", -EINVAL},
        {"/proc/sys/net/ipv4/igmp_qrv", "0", -EINVAL},
        {"/proc/sys/net/ipv4/ip_forward_update_priority", "2", -EINVAL},
    };
    for (auto &r : refused)
        CHECK_EQ(r.value, user_write_file(r.path, r.value), r.want);
    // A refused write must leave the old value whole; for the range that means neither of its two
    // numbers was stored.
    CHECK("ip_default_ttl unchanged", user_read_file(ttl, text, sizeof text) > 0 && !strcmp(text, "64\n"));
    CHECK("ip_local_port_range unchanged",
          user_read_file(range, text, sizeof text) > 0 && !strcmp(text, "32768\t60999\n"));
    CHECK("ip_default_ttl 32", user_write_file(ttl, "32") > 0);
    CHECK("reads 32", user_read_file(ttl, text, sizeof text) > 0 && !strcmp(text, "32\n"));
    CHECK("ip_default_ttl back to 64", user_write_file(ttl, "64") > 0);

    // Lowered first so that the next check has something to hit: with the range starting at 1024,
    // an unprivileged start of 2000 lies past it. Against the default start of 32768, 2000 would
    // be no conflict.
    CHECK("the range may start at 1024", user_write_file(range, "1024 60999") > 0);
    CHECK_EQ("the unprivileged start may not pass the range", user_write_file(unpriv, "2000"), -EINVAL);
    CHECK("it may equal the range's start", user_write_file(unpriv, "1024") > 0);
    // Same parity: stored, with one complaint for the name space.
    CHECK("an even-ended range is stored", user_write_file(range, "32768 61000") > 0);
    CHECK("and again", user_write_file(range, "32768 61000") > 0);
    CHECK("the default range back", user_write_file(range, "32768 60999") > 0);
    CHECK("reads back", user_read_file(range, text, sizeof text) > 0 && !strcmp(text, "32768\t60999\n"));
    // Accepts a read of 0 bytes as well as a lone newline, since either can stand for an empty
    // list.
    CHECK("the reserved ports list starts empty",
          user_read_file("/proc/sys/net/ipv4/ip_local_reserved_ports", text, sizeof text) >= 0 &&
              (text[0] == 0 || !strcmp(text, "\n")));
    const char *reserved = "/proc/sys/net/ipv4/ip_local_reserved_ports";
    CHECK("ports are reserved", user_write_file(reserved, "33000,40000-40002") > 0);
    CHECK("and read back as ranges",
          user_read_file(reserved, text, sizeof text) > 0 && !strcmp(text, "33000,40000-40002\n"));
    // A lone newline is an empty list, yet still gives the write one byte to count, so the > 0
    // test works.
    CHECK("the reservation is cleared", user_write_file(reserved, "\n") > 0);
    CHECK("udp_rmem_min reads 4096",
          user_read_file("/proc/sys/net/ipv4/udp_rmem_min", text, sizeof text) > 0 && !strcmp(text, "4096\n"));
    CHECK("icmp_ratelimit reads in milliseconds",
          user_read_file("/proc/sys/net/ipv4/icmp_ratelimit", text, sizeof text) > 0 && !strcmp(text, "1000\n"));
}


// Every row and its default, as `sysctl -a` would list them.
const struct {
    // The value is the file's text without its final newline, with tabs between numbers. Some
    // defaults are repeated in later tests, such as 64 for the TTL and 6 for tcp_syn_retries, and
    // must change together with them. tcp_mem is not listed, as it depends on the machine's
    // memory.
    const char *name, *value;
} defaults[] = {
    {"tcp_max_orphans", "512"}, {"inet_peer_minttl", "120"}, {"inet_peer_maxttl", "600"},
    {"tcp_low_latency", "0"}, {"tcp_available_ulp", ""},
    {"icmp_msgs_per_sec", "1000"}, {"icmp_msgs_burst", "50"}, {"fib_sync_mem", "524288"},
    {"tcp_rx_skb_cache", "0"}, {"tcp_tx_skb_cache", "0"},
    {"icmp_echo_ignore_all", "0"}, {"icmp_echo_ignore_broadcasts", "1"},
    {"icmp_ignore_bogus_error_responses", "1"}, {"icmp_errors_use_inbound_ifaddr", "0"},
    {"icmp_ratelimit", "1000"}, {"icmp_ratemask", "6168"}, {"ping_group_range", "1\t0"},
    {"raw_l3mdev_accept", "1"}, {"ip_dynaddr", "0"}, {"ip_early_demux", "1"}, {"udp_early_demux", "1"},
    {"tcp_early_demux", "1"}, {"nexthop_compat_mode", "1"}, {"ip_default_ttl", "64"},
    {"ip_local_port_range", "32768\t60999"}, {"ip_no_pmtu_disc", "0"}, {"ip_forward_use_pmtu", "0"},
    {"ip_forward_update_priority", "1"}, {"ip_nonlocal_bind", "0"}, {"ip_autobind_reuse", "0"},
    {"fwmark_reflect", "0"}, {"igmp_link_local_mcast_reports", "1"}, {"igmp_max_memberships", "20"},
    {"igmp_max_msf", "10"}, {"igmp_qrv", "2"}, {"fib_multipath_use_neigh", "0"},
    {"fib_multipath_hash_policy", "0"}, {"ip_unprivileged_port_start", "1024"}, {"udp_l3mdev_accept", "0"},
    {"udp_rmem_min", "4096"}, {"udp_wmem_min", "4096"},
    {"tcp_ecn", "2"}, {"tcp_ecn_fallback", "1"}, {"tcp_fwmark_accept", "0"}, {"tcp_l3mdev_accept", "0"},
    {"tcp_mtu_probing", "0"}, {"tcp_base_mss", "1024"}, {"tcp_min_snd_mss", "48"},
    {"tcp_mtu_probe_floor", "48"}, {"tcp_probe_threshold", "8"}, {"tcp_probe_interval", "600"},
    {"tcp_congestion_control", "reno"}, {"tcp_keepalive_time", "7200"}, {"tcp_keepalive_probes", "9"},
    {"tcp_keepalive_intvl", "75"}, {"tcp_syn_retries", "6"}, {"tcp_synack_retries", "5"},
    {"tcp_syncookies", "1"}, {"tcp_migrate_req", "0"}, {"tcp_reordering", "3"}, {"tcp_retries1", "3"},
    {"tcp_retries2", "15"}, {"tcp_orphan_retries", "0"}, {"tcp_fin_timeout", "60"},
    {"tcp_notsent_lowat", "4294967295"}, {"tcp_tw_reuse", "2"}, {"tcp_max_tw_buckets", "512"},
    {"tcp_max_syn_backlog", "128"}, {"tcp_fastopen", "1"},
    {"tcp_fastopen_key", "00000000-00000000-00000000-00000000"}, {"tcp_fastopen_blackhole_timeout_sec", "0"},
    {"tcp_sack", "1"}, {"tcp_window_scaling", "1"}, {"tcp_early_retrans", "3"}, {"tcp_recovery", "1"},
    {"tcp_thin_linear_timeouts", "0"}, {"tcp_slow_start_after_idle", "1"}, {"tcp_retrans_collapse", "1"},
    {"tcp_stdurg", "0"}, {"tcp_rfc1337", "0"}, {"tcp_abort_on_overflow", "0"}, {"tcp_fack", "0"},
    {"tcp_max_reordering", "300"}, {"tcp_dsack", "1"}, {"tcp_app_win", "31"}, {"tcp_adv_win_scale", "1"},
    {"tcp_frto", "2"}, {"tcp_no_metrics_save", "0"}, {"tcp_no_ssthresh_metrics_save", "1"},
    {"tcp_moderate_rcvbuf", "1"}, {"tcp_tso_win_divisor", "3"}, {"tcp_workaround_signed_windows", "0"},
    {"tcp_limit_output_bytes", "1048576"}, {"tcp_challenge_ack_limit", "1000"}, {"tcp_min_tso_segs", "2"},
    {"tcp_min_rtt_wlen", "300"}, {"tcp_autocorking", "1"}, {"tcp_invalid_ratelimit", "500"},
    {"tcp_pacing_ss_ratio", "200"}, {"tcp_pacing_ca_ratio", "120"}, {"tcp_wmem", "4096\t16384\t131072"},
    {"tcp_rmem", "4096\t131072\t174760"}, {"tcp_comp_sack_delay_ns", "1000000"},
    {"tcp_comp_sack_slack_ns", "100000"}, {"tcp_comp_sack_nr", "44"}, {"tcp_reflect_tos", "0"},
};

// Read first, before the program changes any of them.
void default_rows()
{
    char path[96], text[160], want[96];
    int bad = 0;
    for (auto &d : defaults) {
        snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", d.name);
        snprintf(want, sizeof want, "%s\n", d.value);
        const long n = user_read_file(path, text, sizeof text);
        // The error test comes first because after a failed read text may still hold the previous
        // row.
        if (n < 0 || strcmp(text, want)) {
            printf("  row %s reads %ld '%s'\n", d.name, n, n >= 0 ? text : "");
            bad++;
        }
    }
    // Many rows, one check: the rows that differ are printed above, and only their number is
    // compared.
    CHECK_EQ("every row reads its default", bad, 0);
    // The memory limits come from the board's pages: pressure at least 128,
    // low three quarters of it and high twice low.
    long mem[3] = {};
    CHECK("tcp_mem reads", user_read_file("/proc/sys/net/ipv4/tcp_mem", text, sizeof text) > 0);
    const char *p = text;
    // Reads up to three numbers parted by tabs or spaces. A missing one stays 0 and fails the rule
    // below.
    for (long &m : mem) {
        while (*p == '\t' || *p == ' ')
            p++;
        while (*p >= '0' && *p <= '9')
            m = m * 10 + (*p++ - '0');
    }
    // The division comes first, so the rounding counts: a pressure of 130 gives a low of 130 / 4 *
    // 3 = 96, not 97, and a high of 192.
    CHECK("tcp_mem follows the datagram rule", mem[1] >= 128 && mem[0] == mem[1] / 4 * 3 && mem[2] == 2 * mem[0]);
    CHECK("inet_peer_threshold exists", user_read_file("/proc/sys/net/ipv4/inet_peer_threshold", text, sizeof text) > 0);
    CHECK("the reserved ports list exists",
          user_read_file("/proc/sys/net/ipv4/ip_local_reserved_ports", text, sizeof text) >= 0);
}

// Checks the TCP settings that parse more than a number, then a table of values outside their
// limits. The Fast Open key is left changed at the end, so default_rows has to come before this.
void tcp_rows()
{
    const char *cc = "/proc/sys/net/ipv4/tcp_congestion_control";
    const char *key = "/proc/sys/net/ipv4/tcp_fastopen_key";
    char text[128];
    CHECK_EQ("an unknown congestion control is ENOENT", user_write_file(cc, "cubic"), -ENOENT);
    CHECK("reno stays", user_read_file(cc, text, sizeof text) > 0 && !strcmp(text, "reno\n"));
    // Two keys parted by a comma, each of four groups of up to eight hex digits.
    CHECK("a pair of Fast Open keys is stored",
          user_write_file(key, "00112233-44556677-8899aabb-ccddeeff,01020304-05060708-090a0b0c-0d0e0f10") > 0);
    CHECK("and reads back as written",
          user_read_file(key, text, sizeof text) > 0 &&
              !strcmp(text, "00112233-44556677-8899aabb-ccddeeff,01020304-05060708-090a0b0c-0d0e0f10\n"));
    CHECK_EQ("a key of three groups is EINVAL", user_write_file(key, "1-2-3"), -EINVAL);
    CHECK_EQ("a group of nine digits is EINVAL", user_write_file(key, "123456789-0-0-0"), -EINVAL);
    // Writing a single key drops the second one. Short groups are accepted and read back padded to
    // eight digits, so 1 becomes 00000001.
    CHECK("one key replaces both", user_write_file(key, "1-2-3-4") > 0);
    CHECK("and reads alone",
          user_read_file(key, text, sizeof text) > 0 && !strcmp(text, "00000001-00000002-00000003-00000004\n"));
    struct {
        const char *name, *value;
    } refused[] = {
        {"tcp_syn_retries", "0"}, {"tcp_syn_retries", "128"}, {"tcp_tw_reuse", "3"},
        {"tcp_min_snd_mss", "47"}, {"tcp_adv_win_scale", "32"}, {"tcp_early_retrans", "5"},
        {"tcp_pacing_ss_ratio", "1001"}, {"tcp_app_win", "32"}, {"tcp_fastopen_blackhole_timeout_sec", "-1"},
    };
    char path[96];
    // The setting's name is the check's label, so the two tcp_syn_retries rows, below and above
    // the limits, report under the same name.
    for (auto &r : refused) {
        snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", r.name);
        CHECK_EQ(r.name, user_write_file(path, r.value), -EINVAL);
    }
    CHECK("tcp_syn_retries unchanged",
          user_read_file("/proc/sys/net/ipv4/tcp_syn_retries", text, sizeof text) > 0 && !strcmp(text, "6\n"));
}

// A new name space: its own defaults and counters, and the system-wide
// congestion-control list read-only.
int new_name_space()
{
    // Run in a child, so only the child moves to the new name space and the caller's settings and
    // counters stay as they are.
    if (sys(__NR_unshare, 0x40000000))
        return 1;
    static char text[8192];
    if (user_read_file("/proc/net/snmp", text, sizeof text) <= 0)
        return 2;
    if (strstr(text, "IcmpMsg") || field(text, "Tcp:", "MaxConn") != -1 || field(text, "Tcp:", "RtoMin") != 200)
        return 3;
    // The caller has pinged by now, so zeros here show that the counters are not shared.
    if (field(text, "Ip:", "InReceives") != 0 || field(text, "Icmp:", "InEchos") != 0)
        return 4;
    if (user_write_file("/proc/sys/net/ipv4/tcp_allowed_congestion_control", "reno") != -EACCES)
        return 5;
    // The caller's range is 0..2147483647 at this point; the empty default shows that it was not
    // inherited.
    if (user_read_file(GROUPS, text, sizeof text) <= 0 || strcmp(text, "1\t0\n"))
        return 6;
    // Changes the TTL here and looks for it in this name space's snmp file. main afterwards checks
    // that its own still reads 64.
    if (user_write_file("/proc/sys/net/ipv4/ip_default_ttl", "99") <= 0)
        return 7;
    if (user_read_file("/proc/net/snmp", text, sizeof text) <= 0 || field(text, "Ip:", "DefaultTTL") != 99)
        return 8;
    return 0;
}

} // namespace

// The order matters. "lo" must be up before the pings, the defaults are read before anything
// changes them, and creation_and_echo opens the group range that the next two tests need. The raw
// socket stays open to the end, because statistics expects to see it counted.
int main(int, char **, char **)
{
    const long raw = sys(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_ICMP);
    CHECK("a raw socket for the interface ioctls", raw >= 0);
    CHECK_EQ("lo comes up with 127.0.0.1", lo_configure((int)raw), 0);
    default_rows();
    creation_and_echo();
    icmp_file();
    statistics();
    settings();
    tcp_rows();
    CHECK_EQ("a new name space starts afresh", run_in_child(new_name_space), 0L);
    char ttl[16];
    CHECK("and leaves this one's TTL",
          user_read_file("/proc/sys/net/ipv4/ip_default_ttl", ttl, sizeof ttl) > 0 && !strcmp(ttl, "64\n"));
    // The low end above the high end restores the empty default that creation_and_echo replaced.
    CHECK("the ping group range back to empty", user_write_file(GROUPS, "1 0") > 0);
    sys_close((int)raw);
    return check_failures ? 1 : 0;
}
