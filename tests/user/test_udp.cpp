// UDP and UDP-Lite sockets from user space on "lo": send and receive over
// 127.0.0.1 with peek and truncation, port choice, bind conflicts and the
// reuse options, connected and unconnected sockets on one port, errors
// from port unreachable, corking, the options and ioctls, disconnect,
// hand-made datagrams with good, zero and bad checksums, UDP-Lite
// coverage and the /proc/net/udp and udplite lines.
#include "lib/user.h"
#include "lib/msghdr.h"

namespace {

// Loopback delivery runs in the receive softirq, which a loaded machine may
// leave to ksoftirqd: a check of what is queued waits until it is readable.
void wait_readable(long fd)
{
    // Laid out as the pollfd that poll expects: a 4-byte descriptor, then two 16-bit masks. The
    // wait ends after 2000 ms and its result is dropped, so a datagram that never comes shows up
    // as a failed check in the read that follows, not as a hang.
    struct {
        int fd;
        short events, revents;
    } p = {(int)fd, 1 /* POLLIN */, 0};
    (void)sys(__NR_poll, &p, 1, 2000);
}

constexpr int AF_INET = 2, AF_INET6 = 10, SOCK_DGRAM = 2, SOCK_RAW = 3;
constexpr int IPPROTO_UDP = 17, IPPROTO_UDPLITE = 136;
constexpr int SOL_SOCKET = 1, SO_REUSEADDR = 2, SO_ERROR = 4, SO_BROADCAST = 6, SO_RCVBUF = 8, SO_NO_CHECK = 11,
              SO_REUSEPORT = 15;
constexpr int SOL_IP = 0, IP_RECVERR = 11;
constexpr int SOL_UDP = 17, UDP_CORK = 1, UDPLITE_SEND_CSCOV = 10, UDPLITE_RECV_CSCOV = 11, UDP_SEGMENT = 103;
// MSG_TRUNC is used both ways below: as an input flag it makes a read return the datagram's full
// length, and in msghdr32.flags it reports that bytes were cut off.
constexpr unsigned MSG_PEEK = 0x2, MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000, MSG_MORE = 0x8000;
constexpr unsigned long FIONREAD = 0x4004667F, SIOCOUTQ = 0x40047473;

// Builds the address as a plain integer, first octet highest: ip(127, 0, 0, 1) is 0x7F000001.
// Nothing swaps it later, because on a big-endian machine this is already network order.
constexpr u32 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }
constexpr u32 LOOPBACK = ip(127, 0, 0, 1);

// The 16-byte IPv4 socket address: 2 + 2 + 4 bytes and 8 of padding. The kernel reads it by
// offset, so neither the order nor the size may change; send_and_receive checks that a sender's
// address comes back with length 16.
struct sockaddr_in {
    u16 family;
    u16 port;
    u32 addr;
    u8 zero[8];
};

// Takes address and port as ordinary numbers and stores them unswapped, which relies on the
// big-endian target. Starting from {} keeps stack bytes out of the padding.
sockaddr_in in_addr(u32 a, u16 port)
{
    sockaddr_in s = {};
    s.family = AF_INET;
    s.addr = a;
    s.port = port;
    return s;
}

long udp_socket(int proto = IPPROTO_UDP) { return sys(__NR_socket, AF_INET, SOCK_DGRAM, proto); }

long bind_to(long fd, u32 a, u16 port)
{
    sockaddr_in s = in_addr(a, port);
    return sys(__NR_bind, (int)fd, &s, (int)sizeof s);
}

long connect_to(long fd, u32 a, u16 port)
{
    sockaddr_in s = in_addr(a, port);
    return sys(__NR_connect, (int)fd, &s, (int)sizeof s);
}

long send_to(long fd, const void *buf, unsigned long len, u32 a, u16 port, unsigned flags = 0)
{
    sockaddr_in s = in_addr(a, port);
    return sys(__NR_sendto, (int)fd, buf, len, flags, &s, (int)sizeof s);
}

// Reads without blocking, so an empty queue gives -EAGAIN at once. Checks that nothing is queued
// depend on this; a blocking read would stop the whole test there.
long recv_now(long fd, void *buf, unsigned long len, unsigned flags = 0)
{
    return sys(__NR_recvfrom, (int)fd, buf, len, flags | MSG_DONTWAIT, nullptr, nullptr);
}

long setopt(long fd, int level, int name, int v) { return sys(__NR_setsockopt, (int)fd, level, name, &v, 4); }

// Passes a 4-byte length and drops the length the kernel writes back. Tests that care about the
// returned length call getsockopt directly.
long getopt(long fd, int level, int name, int *v)
{
    int len = 4;
    return sys(__NR_getsockopt, (int)fd, level, name, v, &len);
}

// Returns the bound port, or 0 when getsockname fails. 0 lies outside 32768..60999, so the
// ephemeral range checks fail on it too.
u16 local_port(long fd)
{
    sockaddr_in s = {};
    int len = sizeof s;
    if (sys(__NR_getsockname, (int)fd, &s, &len))
        return 0;
    return s.port;
}

// Empties the queue by reading until the first negative result. A zero-length datagram returns 0
// and the loop goes on; a pending socket error ends it just as -EAGAIN does. One longer than 2048
// bytes is cut but still removed whole.
void drain(long fd)
{
    char b[2048];
    while (recv_now(fd, b, sizeof b) >= 0) {
    }
}

// lo up with 127.0.0.1/8, through the interface ioctls of an IPv4 socket.
long lo_configure(long fd)
{
    // An interface request of 32 bytes: a 16-byte name and a 16-byte union. Flags and address
    // share the same storage, so each must be filled in just before its own ioctl.
    struct {
        char name[16];
        union {
            s16 flags;
            sockaddr_in addr;
        };
    } r = {};
    memcpy(r.name, "lo", 3);
    long err = sys(__NR_ioctl, (int)fd, 0x8913, &r);
    if (err)
        return err;
    // Adds bit 0 to the flags just read, so that the others are written back unchanged.
    r.flags |= 1;
    if ((err = sys(__NR_ioctl, (int)fd, 0x8914, &r)))
        return err;
    r.addr = in_addr(LOOPBACK, 0);
    err = sys(__NR_ioctl, (int)fd, 0x8916, &r);
    // An address that is already there counts as success, so the call can be repeated on a
    // configured lo.
    return err == -EEXIST ? 0 : err;
}

// Waits a little for the loopback's delivery of an ICMP error.
long recv_soon(long fd, void *buf, unsigned long len, unsigned flags = 0)
{
    // Starts at -EAGAIN to enter the loop, then tries up to 50 times, yielding the CPU after each
    // empty read. The first other result, data or error, is returned at once. Where a test expects
    // -EAGAIN, all 50 tries are used up, which gives a late datagram time to show itself.
    long n = -EAGAIN;
    for (int i = 0; i < 50 && n == -EAGAIN; i++) {
        n = recv_now(fd, buf, len, flags);
        if (n == -EAGAIN)
            sys(__NR_sched_yield);
    }
    return n;
}

// Socket a receives on port 5000 and b sends to it. The blocks share this pair and its one queue,
// so each has to read or drain what it sent before the next block counts datagrams.
void send_and_receive()
{
    long a = udp_socket(), b = udp_socket();
    CHECK("two UDP sockets open", a >= 0 && b >= 0);
    CHECK_EQ("bind to 127.0.0.1:5000", bind_to(a, LOOPBACK, 5000), 0);
    // Sending from an unbound socket binds it to a port on the way, which is why local_port(b) is
    // asked after the send and not before.
    CHECK_EQ("a send to it from an unbound socket", send_to(b, "hello", 5, LOOPBACK, 5000), 5L);
    const u16 bport = local_port(b);
    CHECK("the sender got an ephemeral port in 32768..60999", bport >= 32768 && bport <= 60999);

    char buf[256];
    sockaddr_in from = {};
    int fromlen = sizeof from;
    wait_readable(a);
    long n = sys(__NR_recvfrom, (int)a, buf, sizeof buf, MSG_DONTWAIT, &from, &fromlen);
    CHECK_EQ("the datagram arrives", n, 5L);
    CHECK("with its bytes", n == 5 && !memcmp(buf, "hello", 5));
    CHECK("from 127.0.0.1 and the sender's port",
          fromlen == 16 && from.family == AF_INET && from.addr == LOOPBACK && from.port == bport);
    CHECK_EQ("nothing more is queued", recv_now(a, buf, sizeof buf), -EAGAIN);

    u8 big[100];
    for (int i = 0; i < 100; i++)
        big[i] = (u8)i;
    CHECK_EQ("a 100-byte datagram is sent", send_to(b, big, 100, LOOPBACK, 5000), 100L);
    wait_readable(a);
    // Preset to a value the ioctl would not return, so a call that succeeds without writing the
    // length is still caught.
    int q = -1;
    CHECK_EQ("bytes readable", sys(__NR_ioctl, (int)a, FIONREAD, &q), 0);
    CHECK_EQ("are the first datagram's length", q, 100);

    // Room for 10 of the 100 bytes. recvmsg is used here because it hands flags back in the
    // header, where the truncation shows.
    iov32 iov = {buf, 10};
    msghdr32 m = {};
    m.iov = &iov;
    m.iovlen = 1;
    n = sys(__NR_recvmsg, (int)a, &m, MSG_PEEK | MSG_DONTWAIT);
    CHECK_EQ("a peek with 10 bytes of room copies 10", n, 10L);
    CHECK("and reports truncation", (m.flags & MSG_TRUNC) != 0);
    // big[i] holds i, so the tenth byte copied must be 9.
    CHECK("of the right bytes", n == 10 && buf[9] == 9);
    // The peek left the datagram queued, so this read finds it again. It copies 10 bytes, returns
    // 100 and discards the other 90, which the next check confirms.
    n = recv_now(a, buf, 10, MSG_TRUNC);
    CHECK_EQ("a read with MSG_TRUNC returns the full length", n, 100L);
    CHECK_EQ("the datagram is gone after the read", recv_now(a, buf, sizeof buf), -EAGAIN);

    // One byte more than a 16-bit length field can express. It is static to keep 64 KiB off the
    // stack.
    static u8 too_long[65536];
    CHECK_EQ("65536 bytes are refused", send_to(b, too_long, sizeof too_long, LOOPBACK, 5000), -EMSGSIZE);
    sockaddr_in s = in_addr(LOOPBACK, 5000);
    s.family = 0;
    // This is the one send of the group that succeeds: it leaves a 3-byte datagram on a, which
    // drain(a) removes further down. The refused sends around it must queue nothing.
    CHECK_EQ("an address of family 0 counts as IPv4", sys(__NR_sendto, (int)b, big, 3, 0, &s, (int)sizeof s), 3L);
    s.family = AF_INET6;
    CHECK_EQ("family 10 is refused", sys(__NR_sendto, (int)b, big, 3, 0, &s, (int)sizeof s), -EAFNOSUPPORT);
    CHECK_EQ("a send to port 0 is refused", send_to(b, big, 3, LOOPBACK, 0), -EINVAL);
    // s still carries family 10 here, so -EINVAL instead of -EAFNOSUPPORT shows that the length is
    // judged before the family.
    CHECK_EQ("a 15-byte address is refused", sys(__NR_sendto, (int)b, big, 3, 0, &s, 15), -EINVAL);
    CHECK_EQ("a send without a destination needs a connection", sys(__NR_sendto, (int)a, big, 3, 0, nullptr, 0),
             -EDESTADDRREQ);
    CHECK_EQ("127.255.255.255 without SO_BROADCAST", send_to(b, big, 3, ip(127, 255, 255, 255), 5000), -EACCES);
    drain(a);

    // The flag holds these 30 bytes back; the next send without it adds 20 and releases them, so a
    // single read returns 50.
    CHECK_EQ("MSG_MORE corks the first part", send_to(b, big, 30, LOOPBACK, 5000, MSG_MORE), 30L);
    CHECK_EQ("nothing left yet", recv_now(a, buf, sizeof buf), -EAGAIN);
    CHECK_EQ("a plain send ends the datagram", send_to(b, big, 20, LOOPBACK, 5000), 20L);
    CHECK_EQ("one datagram of both parts", recv_now(a, buf, sizeof buf), 50L);
    CHECK_EQ("and no second one", recv_now(a, buf, sizeof buf), -EAGAIN);

    static u8 k[1000];
    // Unlike MSG_MORE, the option holds for every send until it is cleared, and clearing it is
    // what transmits: 1000 + 1000 arrive as 2000 bytes. The larger buffer r is needed because buf
    // has room for 256.
    CHECK_EQ("UDP_CORK set", setopt(b, SOL_UDP, UDP_CORK, 1), 0);
    CHECK_EQ("a corked send of 1000", send_to(b, k, 1000, LOOPBACK, 5000), 1000L);
    CHECK_EQ("and another", send_to(b, k, 1000, LOOPBACK, 5000), 1000L);
    CHECK_EQ("nothing sent while corked", recv_now(a, buf, sizeof buf), -EAGAIN);
    CHECK_EQ("clearing UDP_CORK sends", setopt(b, SOL_UDP, UDP_CORK, 0), 0);
    static u8 r[4000];
    CHECK_EQ("one 2000-byte datagram", recv_now(a, r, sizeof r), 2000L);

    // At 1000 bytes a segment, 64 segments carry 64,000 bytes, so 64,001 would need a 65th.
    static u8 seg[64001];
    CHECK_EQ("UDP_SEGMENT 1000", setopt(b, SOL_UDP, UDP_SEGMENT, 1000), 0);
    CHECK_EQ("64,001 bytes are more than 64 segments", send_to(b, seg, sizeof seg, LOOPBACK, 5000), -EINVAL);
    CHECK_EQ("SO_NO_CHECK", setopt(b, SOL_SOCKET, SO_NO_CHECK, 1), 0);
    CHECK_EQ("segmentation needs checksums", send_to(b, seg, 2500, LOOPBACK, 5000), -EINVAL);
    // Has to be cleared before the send of 2500 below, which would otherwise be refused like the
    // one above.
    setopt(b, SOL_SOCKET, SO_NO_CHECK, 0);
    for (unsigned i = 0; i < 2500; i++)
        seg[i] = (u8)(i * 7);
    CHECK_EQ("2500 bytes in segments of 1000", send_to(b, seg, 2500, LOOPBACK, 5000), 2500L);
    CHECK_EQ("arrive as 1000 bytes", recv_soon(a, r, sizeof r), 1000L);
    CHECK_EQ("then 1000", recv_soon(a, r, sizeof r), 1000L);
    CHECK_EQ("then the last 500", recv_soon(a, r, sizeof r), 500L);
    CHECK("which are the last of the send", !memcmp(r, seg + 2000, 500));
    setopt(b, SOL_UDP, UDP_SEGMENT, 0);

    long file = sys_open("/udp_sendfile", 0102 /* O_RDWR | O_CREAT */, 0600);
    CHECK("a file to send from", file >= 0);
    sys_write((int)file, "0123456789", 10);
    // Writing moved the file position to 10, and sendfile with a null offset starts from the
    // position; without the seek it would find the end of the file.
    sys(__NR_lseek, (int)file, 0, 0);
    long u = udp_socket();
    // The refused call must leave the file position at 0: the successful sendfile below expects
    // all 10 bytes with no seek in between.
    CHECK_EQ("sendfile to an unconnected socket", sys(__NR_sendfile, (int)u, (int)file, nullptr, 10), -EDESTADDRREQ);
    CHECK_EQ("sendfile to a connected one", connect_to(u, LOOPBACK, 5000), 0);
    CHECK_EQ("sends the bytes", sys(__NR_sendfile, (int)u, (int)file, nullptr, 10), 10L);
    CHECK_EQ("as one datagram", recv_soon(a, buf, sizeof buf), 10L);
    CHECK("of the file's bytes", !memcmp(buf, "0123456789", 10));
    sys_close((int)u);
    sys_close((int)file);

    // q still holds 100 from the FIONREAD check, so reading 0 afterwards proves the ioctl wrote
    // it.
    CHECK_EQ("nothing waits to be sent", sys(__NR_ioctl, (int)b, SIOCOUTQ, &q), 0);
    CHECK_EQ("so the send queue reads 0", q, 0);
    sys_close((int)a);
    sys_close((int)b);
}

// Runs in a child because setting all three user ids to 1000 gives root up for good. Exit codes: 0
// when the bind is refused with -EACCES, 1 when the ids could not be changed, 2 for any other bind
// result.
int low_port_child()
{
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        return 1;
    long fd = udp_socket();
    return bind_to(fd, LOOPBACK, 1023) == -EACCES ? 0 : 2;
}

// Has the right option but the wrong user, so -EADDRINUSE shows that the owner counts as well. The
// parent must keep its socket on port 5006 open while this runs, or the bind would succeed and the
// child return 2.
int other_user_reuseport_child()
{
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        return 1;
    long fd = udp_socket();
    setopt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    return bind_to(fd, LOOPBACK, 5006) == -EADDRINUSE ? 0 : 2;
}

// Each group closes its sockets before the next one starts, since a socket left open would hold
// its port and change later results.
void binding()
{
    long a = udp_socket(), b = udp_socket();
    CHECK_EQ("bind 127.0.0.1:5001", bind_to(a, LOOPBACK, 5001), 0);
    CHECK_EQ("the same address and port again", bind_to(b, LOOPBACK, 5001), -EADDRINUSE);
    CHECK_EQ("the wildcard on that port conflicts", bind_to(b, 0, 5001), -EADDRINUSE);
    // The two refused binds must have left b unbound, or this one would fail. Once it succeeds, b
    // has a port and the next bind gets -EINVAL even though 5003 is free.
    CHECK_EQ("another port is free", bind_to(b, LOOPBACK, 5002), 0);
    CHECK_EQ("a bound socket cannot bind again", bind_to(b, LOOPBACK, 5003), -EINVAL);
    sys_close((int)a);
    sys_close((int)b);

    a = udp_socket();
    b = udp_socket();
    CHECK_EQ("closing released the port", bind_to(a, LOOPBACK, 5001), 0);
    // Set on the newcomer alone; the holder of the port has not agreed to share, so the conflict
    // stands.
    setopt(b, SOL_SOCKET, SO_REUSEADDR, 1);
    CHECK_EQ("SO_REUSEADDR on one side only is not enough", bind_to(b, LOOPBACK, 5001), -EADDRINUSE);
    sys_close((int)a);
    sys_close((int)b);

    a = udp_socket();
    b = udp_socket();
    setopt(a, SOL_SOCKET, SO_REUSEADDR, 1);
    setopt(b, SOL_SOCKET, SO_REUSEADDR, 1);
    CHECK_EQ("with SO_REUSEADDR on both", bind_to(a, 0, 5004), 0);
    CHECK_EQ("both bind", bind_to(b, LOOPBACK, 5004), 0);
    sys_close((int)a);
    sys_close((int)b);

    a = udp_socket();
    b = udp_socket();
    // Both sockets set the option before binding, because the bind is where sharing is decided.
    // The third socket c, without it, is turned away although two already share the port.
    setopt(a, SOL_SOCKET, SO_REUSEPORT, 1);
    setopt(b, SOL_SOCKET, SO_REUSEPORT, 1);
    CHECK_EQ("SO_REUSEPORT on both under one user", bind_to(a, LOOPBACK, 5005), 0);
    CHECK_EQ("share the port", bind_to(b, LOOPBACK, 5005), 0);
    long c = udp_socket();
    CHECK_EQ("a third socket without the option is refused", bind_to(c, LOOPBACK, 5005), -EADDRINUSE);
    sys_close((int)a);
    sys_close((int)b);
    sys_close((int)c);

    CHECK_EQ("uid 1000 may not bind port 1023", run_in_child(low_port_child), 0L);

    a = udp_socket();
    setopt(a, SOL_SOCKET, SO_REUSEPORT, 1);
    CHECK_EQ("root holds 127.0.0.1:5006 with SO_REUSEPORT", bind_to(a, LOOPBACK, 5006), 0);
    CHECK_EQ("uid 1000 may not join it", run_in_child(other_user_reuseport_child), 0L);
    sys_close((int)a);

    a = udp_socket();
    CHECK_EQ("port 0 chooses one", bind_to(a, LOOPBACK, 0), 0);
    const u16 p = local_port(a);
    CHECK("in the ephemeral range", p >= 32768 && p <= 60999);
    sys_close((int)a);
}

void connected_and_unconnected()
{
    long any = udp_socket(), conn = udp_socket(), peer = udp_socket(), other = udp_socket();
    setopt(any, SOL_SOCKET, SO_REUSEADDR, 1);
    setopt(conn, SOL_SOCKET, SO_REUSEADDR, 1);
    CHECK_EQ("an unconnected socket on 0.0.0.0:6000", bind_to(any, 0, 6000), 0);
    CHECK_EQ("and one on 127.0.0.1:6000", bind_to(conn, LOOPBACK, 6000), 0);
    CHECK_EQ("the peer binds 127.0.0.1:6001", bind_to(peer, LOOPBACK, 6001), 0);
    CHECK_EQ("the second connects to the peer", connect_to(conn, LOOPBACK, 6001), 0);
    sockaddr_in s = {};
    int len = sizeof s;
    CHECK_EQ("getpeername", sys(__NR_getpeername, (int)conn, &s, &len), 0);
    CHECK("names the peer", s.addr == LOOPBACK && s.port == 6001);

    char buf[64];
    CHECK_EQ("the peer sends", send_to(peer, "p", 1, LOOPBACK, 6000), 1L);
    CHECK_EQ("the connected socket gets the peer's datagram", recv_soon(conn, buf, sizeof buf), 1L);
    CHECK_EQ("the unconnected one does not", recv_now(any, buf, sizeof buf), -EAGAIN);
    // other never binds, so it sends from an ephemeral port; that cannot be 6001, and conn's peer
    // filter rejects it.
    CHECK_EQ("another sender sends", send_to(other, "o", 1, LOOPBACK, 6000), 1L);
    CHECK_EQ("the unconnected socket gets it", recv_soon(any, buf, sizeof buf), 1L);
    CHECK_EQ("the connected one does not", recv_now(conn, buf, sizeof buf), -EAGAIN);
    CHECK_EQ("a connected socket sends without an address", sys(__NR_sendto, (int)conn, "c", 1, 0, nullptr, 0), 1L);
    CHECK_EQ("to its peer", recv_now(peer, buf, sizeof buf), 1L);

    // A socket bound to a port only keeps it across connect(AF_UNSPEC).
    long lone = udp_socket();
    CHECK_EQ("a socket bound to port 6002 only", bind_to(lone, 0, 6002), 0);
    CHECK_EQ("connects", connect_to(lone, LOOPBACK, 6001), 0);
    // All zeroes, so family 0, which connect takes as a request to dissolve the association.
    // sendto treats the same family as IPv4, as send_and_receive checks.
    sockaddr_in unspec = {};
    CHECK_EQ("and disconnects", sys(__NR_connect, (int)lone, &unspec, (int)sizeof unspec), 0);
    CHECK_EQ("keeping its port", local_port(lone), 6002);
    CHECK_EQ("a send to 127.0.0.1:6002", send_to(other, "w", 1, LOOPBACK, 6002), 1L);
    // Connecting gave the socket a specific local address. Receiving here shows that the
    // disconnect put the wildcard address back and that lookups find the socket under it again.
    CHECK_EQ("reaches it through the wildcard chain", recv_now(lone, buf, sizeof buf), 1L);
    sys_close((int)lone);
    sys_close((int)any);
    sys_close((int)conn);
    sys_close((int)peer);
    sys_close((int)other);
}

// Port 7 must have no listener: the ICMP error that comes back is what is tested. A connected
// socket reports it on the next read, an unconnected one when IP_RECVERR is set.
void port_unreachable()
{
    char buf[256];
    long c = udp_socket();
    CHECK_EQ("connect to a closed port", connect_to(c, LOOPBACK, 7), 0);
    CHECK_EQ("the send goes out", sys(__NR_sendto, (int)c, "x", 1, 0, nullptr, 0), 1L);
    CHECK_EQ("the connected socket reads ECONNREFUSED", recv_soon(c, buf, sizeof buf), -ECONNREFUSED);
    // Reading the error clears it, so the second read finds a plain empty queue.
    CHECK_EQ("once", recv_now(c, buf, sizeof buf), -EAGAIN);
    sys_close((int)c);

    long u = udp_socket();
    CHECK_EQ("an unconnected send to a closed port", send_to(u, "x", 1, LOOPBACK, 7), 1L);
    CHECK_EQ("is ignored without IP_RECVERR", recv_soon(u, buf, sizeof buf), -EAGAIN);
    // Starts at -1 so that the 0 expected below must come from the kernel. It shows that the error
    // of the first send was dropped, not kept pending.
    int err = -1;
    CHECK_EQ("SO_ERROR", getopt(u, SOL_SOCKET, SO_ERROR, &err), 0);
    CHECK_EQ("is clear", err, 0);
    CHECK_EQ("IP_RECVERR set", setopt(u, SOL_IP, IP_RECVERR, 1), 0);
    CHECK_EQ("a second send", send_to(u, "x", 1, LOOPBACK, 7), 1L);
    CHECK_EQ("now the error reaches the reader", recv_soon(u, buf, sizeof buf), -ECONNREFUSED);
    // The read above took the pending error, but the entry in the error queue stays until it is
    // fetched with MSG_ERRQUEUE.
    long n = recv_now(u, buf, sizeof buf, MSG_ERRQUEUE);
    CHECK("and the error queue holds the datagram", n >= 0);
    sys_close((int)u);
}

void options()
{
    long u = udp_socket(), l = udp_socket(IPPROTO_UDPLITE);
    CHECK("a UDP-Lite socket opens", l >= 0);
    // Pairs of value set and value read back. A coverage below the 8-byte header, negative ones
    // included, is raised to 8; 100000 is lowered to 65535, the most a 16-bit field holds; 0 is
    // kept and means the whole datagram; 20 is in range and stays.
    struct {
        int set, want;
    } cov[] = {{5, 8}, {-1, 8}, {100000, 65535}, {0, 0}, {20, 20}};
    for (auto &c : cov) {
        int v = -7;
        CHECK_EQ("receive coverage set", setopt(l, SOL_UDP, UDPLITE_RECV_CSCOV, c.set), 0);
        CHECK_EQ("reads back", getopt(l, SOL_UDP, UDPLITE_RECV_CSCOV, &v), 0);
        CHECK_EQ("clamped", v, c.want);
    }
    CHECK_EQ("the coverage options are refused on UDP", setopt(u, SOL_UDP, UDPLITE_SEND_CSCOV, 8), -ENOPROTOOPT);
    CHECK_EQ("at level 136 too", setopt(u, IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV, 8), -ENOPROTOOPT);
    CHECK_EQ("UDP_SEGMENT 65536 is refused", setopt(u, SOL_UDP, UDP_SEGMENT, 65536), -EINVAL);
    CHECK_EQ("UDP_SEGMENT 0x1234", setopt(u, SOL_UDP, UDP_SEGMENT, 0x1234), 0);
    // Filled with 0xee to show which bytes the call touches. The int 0x1234 is stored as 00 00 12
    // 34 on this big-endian target, so a 2-byte read gives two zeroes and must leave two[2] alone.
    u8 two[4] = {0xee, 0xee, 0xee, 0xee};
    int len = 2;
    CHECK_EQ("a 2-byte read of it", sys(__NR_getsockopt, (int)u, SOL_UDP, UDP_SEGMENT, two, &len), 0);
    CHECK("gives the first two bytes of the int", len == 2 && two[0] == 0 && two[1] == 0 && two[2] == 0xee);
    CHECK_EQ("an unknown option", setopt(u, SOL_UDP, 77, 1), -ENOPROTOOPT);
    // Two bytes are less than the int the option needs, whatever they contain.
    CHECK_EQ("a short value", sys(__NR_setsockopt, (int)u, SOL_UDP, UDP_CORK, two, 2), -EINVAL);
    len = -1;
    int v;
    CHECK_EQ("a negative length on get", sys(__NR_getsockopt, (int)u, SOL_UDP, UDP_CORK, &v, &len), -EINVAL);
    CHECK_EQ("IP options still pass to the IPv4 level", setopt(u, SOL_IP, IP_RECVERR, 1), 0);
    sys_close((int)u);
    sys_close((int)l);
}

// A hand-made UDP datagram sent through a raw socket of protocol 17.
long raw_udp(long raw, u16 sport, u16 dport, const u8 *data, unsigned n, bool good_sum, bool zero_sum = false,
             u16 len_field = 0)
{
    // Header and data share this buffer, so n may be at most 504. It is overwritten by each call.
    static u8 pkt[512];
    const unsigned len = 8 + n;
    pkt[0] = (u8)(sport >> 8);
    pkt[1] = (u8)sport;
    pkt[2] = (u8)(dport >> 8);
    pkt[3] = (u8)dport;
    // A non-zero len_field replaces the length in the header alone; the number of bytes sent is
    // still 8 + n. With len_field 60 and n 40, the header claims 60 bytes where 48 travel.
    const u16 lf = len_field ? len_field : (u16)len;
    pkt[4] = (u8)(lf >> 8);
    pkt[5] = (u8)lf;
    // The field must be 0 while the sum is taken over the packet. With zero_sum it stays 0, which
    // in UDP over IPv4 means that no checksum was computed.
    pkt[6] = pkt[7] = 0;
    memcpy(pkt + 8, data, n);
    if (!zero_sum) {
        u32 s = 0x7F00 + 0x0001 + 0x7F00 + 0x0001 + 17 + len;
        for (unsigned i = 0; i + 1 < len; i += 2)
            s += (u32)(pkt[i] << 8 | pkt[i + 1]);
        // An odd last byte counts as the high half of a word whose low half is 0.
        if (len & 1)
            s += (u32)(pkt[len - 1] << 8);
        // Adds the carries back into the low 16 bits. It is a loop because that addition can
        // itself carry again.
        while (s >> 16)
            s = (s & 0xffff) + (s >> 16);
        u16 c = (u16)~s;
        // A computed 0 would read as "no checksum", so it is sent as 0xffff, which is equal to it
        // in one's-complement arithmetic.
        if (!c)
            c = 0xffff;
        if (!good_sum)
            c = (u16)(c ^ 0x5a5a);
        pkt[6] = (u8)(c >> 8);
        pkt[7] = (u8)c;
    }
    // The real destination port is inside pkt; the raw socket uses just the address, hence port 0.
    // The result counts the 8 header bytes, so 40 bytes of data return 48.
    return send_to(raw, pkt, len, LOOPBACK, 0);
}

void checksums()
{
    long raw = sys(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_UDP);
    CHECK("a raw socket of protocol 17 opens", raw >= 0);
    long a = udp_socket();
    CHECK_EQ("a receiver on 127.0.0.1:5100", bind_to(a, LOOPBACK, 5100), 0);
    static u8 data[300];
    for (unsigned i = 0; i < sizeof data; i++)
        data[i] = (u8)(i * 7);
    char buf[512];

    CHECK_EQ("a good hand-made datagram", raw_udp(raw, 4000, 5100, data, 40, true), 48L);
    CHECK_EQ("is received", recv_soon(a, buf, sizeof buf), 40L);
    CHECK("with its data", !memcmp(buf, data, 40));
    CHECK_EQ("one with checksum 0", raw_udp(raw, 4000, 5100, data, 40, true, true), 48L);
    CHECK_EQ("is accepted", recv_soon(a, buf, sizeof buf), 40L);
    // 8 + 68 = 76 bytes, short enough to be checked on arrival. The 200-byte datagram further down
    // is the other case: it is queued and its bad sum is found by the reader.
    CHECK_EQ("a 68-byte one with a bad checksum", raw_udp(raw, 4000, 5100, data, 68, false), 76L);
    CHECK_EQ("is dropped on arrival", recv_soon(a, buf, sizeof buf), -EAGAIN);
    // Sent with checksum 0, so the length field is the one thing wrong with it and the drop can
    // have no other cause.
    CHECK_EQ("a length field beyond the payload", raw_udp(raw, 4000, 5100, data, 40, true, true, 60), 48L);
    CHECK_EQ("is dropped as short", recv_soon(a, buf, sizeof buf), -EAGAIN);

    CHECK_EQ("a 200-byte one with a bad checksum", raw_udp(raw, 4000, 5100, data, 192, false), 200L);
    CHECK_EQ("then a good one", raw_udp(raw, 4000, 5100, data, 30, true), 38L);
    sys(__NR_sched_yield);
    // 30 bytes can come from the second datagram alone: the reader has to discard the 192-byte one
    // and go on within the same call, without returning an error.
    CHECK_EQ("the reader skips the bad one and gets the next", recv_soon(a, buf, sizeof buf), 30L);

    CHECK_EQ("two more bad ones", raw_udp(raw, 4000, 5100, data, 192, false), 200L);
    raw_udp(raw, 4000, 5100, data, 100, false);
    sys(__NR_sched_yield);
    int q = -1;
    // Asking for the readable length makes the kernel check the datagrams at the head of the
    // queue. Both are bad, so both are removed and the answer is 0, not 192.
    CHECK_EQ("bytes readable over bad datagrams only", sys(__NR_ioctl, (int)a, FIONREAD, &q), 0);
    CHECK_EQ("drops them and reads 0", q, 0);
    CHECK_EQ("nothing left", recv_now(a, buf, sizeof buf), -EAGAIN);

    // Relies on the queue being empty, as the check above shows: an empty queue takes one datagram
    // even if it exceeds the limit, where a filled one would refuse it.
    int rcvbuf = 256;
    setopt(a, SOL_SOCKET, SO_RCVBUF, rcvbuf);
    static u8 huge[4000];
    long s = udp_socket();
    CHECK_EQ("a datagram larger than the whole buffer", send_to(s, huge, sizeof huge, LOOPBACK, 5100), 4000L);
    CHECK_EQ("still fits an empty queue", recv_soon(a, huge, sizeof huge), 4000L);
    sys_close((int)s);
    sys_close((int)a);
    sys_close((int)raw);
}

// A value of /proc/net/snmp: the one under name in the pair headed label.
long snmp_value(const char *label, const char *name)
{
    // The file lists counters as pairs of lines with the same label, names above and numbers
    // below, and the search walks both in step. With "Ip: A B" over "Ip: 1 20", looking for B
    // skips A and 1 together and returns 20. Gives -1 when the file cannot be read or the name is
    // absent.
    static char text[4096];
    if (user_read_file("/proc/net/snmp", text, sizeof text) <= 0)
        return -1;
    const size_t ll = strlen(label), nl = strlen(name);
    for (char *p = text; (p = strstr(p, label)); p++) {
        // The label must stand at the start of a line, so that a longer label ending in the same
        // letters does not match, and a further line must follow to hold the values.
        if ((p != text && p[-1] != '\n') || !strchr(p, '\n'))
            continue;
        char *end = strchr(p, '\n'), *v = end + 1 + ll;
        for (char *w = p + ll; w < end;) {
            while (*w == ' ')
                w++;
            while (*v == ' ')
                v++;
            // The name must end here too, at a space or the end of the line; otherwise a name that
            // is a prefix of another would match the wrong column.
            if (!strncmp(w, name, nl) && (w[nl] == ' ' || w + nl == end)) {
                long r = 0;
                // Reads digits alone, so a value with a minus sign comes out as 0.
                while (*v >= '0' && *v <= '9')
                    r = r * 10 + (*v++ - '0');
                return r;
            }
            while (w < end && *w != ' ')
                w++;
            // Stops at the newline as well, so a values line with too few columns does not run on
            // into the next pair.
            while (*v && *v != ' ' && *v != '\n')
                v++;
        }
    }
    return -1;
}

// lo's transmit checksum offload, through the legacy ethtool request.
long lo_tx_checksum(long fd, bool on)
{
    struct {
        u32 cmd, data;
    } ev = {0x17 /* ETHTOOL_STXCSUM */, on ? 1u : 0u};
    // The name and a 16-byte second part: a 4-byte pointer and 12 bytes of padding. The kernel
    // follows the pointer to ev, which stays alive through the call.
    struct {
        char name[16];
        void *data;
        u8 pad[12];
    } r = {};
    memcpy(r.name, "lo", 3);
    r.data = &ev;
    return sys(__NR_ioctl, (int)fd, 0x8946 /* SIOCETHTOOL */, &r);
}

// Changes the interface itself, not the socket: the new MTU holds for every user of lo until it is
// set back, as cork_fragments does at its end.
long lo_mtu(long fd, int mtu)
{
    struct {
        char name[16];
        int mtu;
        u8 pad[12];
    } r = {};
    memcpy(r.name, "lo", 3);
    r.mtu = mtu;
    return sys(__NR_ioctl, (int)fd, 0x8922 /* SIOCSIFMTU */, &r);
}

// The checksum field as it leaves: with lo's offload off the stack fills
// it in, and a raw socket of protocol 17 sees each datagram whole.
void checksum_field()
{
    long a = udp_socket(), b = udp_socket();
    CHECK_EQ("lo's transmit checksum off", lo_tx_checksum(a, false), 0);
    // Must be open before the sends, because it gets a copy of each UDP datagram as it arrives.
    // Those copies include the 20-byte IP header.
    long raw = sys(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_UDP);
    CHECK("a raw socket of protocol 17 watches", raw >= 0);
    CHECK_EQ("a receiver on 127.0.0.1:5200", bind_to(a, LOOPBACK, 5200), 0);
    CHECK_EQ("a sender on 127.0.0.1:5201", bind_to(b, LOOPBACK, 5201), 0);

    // Four data bytes: the last two make the one's-complement sum 0xFFFF,
    // so the checksum computes to 0.
    u8 data[4] = {0x12, 0x34, 0, 0};
    // The length 12 (8 + 4) appears twice, once for the pseudo header and once for the UDP header.
    // The words add up to 80128, which folds to 0x3901; fill is then 0xC6FE, the data is 12 34 C6
    // FE and the total is 0xFFFF, whose complement is 0.
    u32 sum = 0x7F00 + 0x0001 + 0x7F00 + 0x0001 + 17 + 12 + 5201 + 5200 + 12 + 0x1234;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    const u16 fill = (u16)(0xFFFF - sum);
    data[2] = (u8)(fill >> 8);
    data[3] = (u8)fill;

    struct {
        const char *what;
        bool no_check;
        u16 want;
    } cases[] = {
        {"a checksum computing to 0 leaves as 0xFFFF", false, 0xFFFF},
        {"SO_NO_CHECK leaves 0", true, 0},
    };
    for (const auto &c : cases) {
        setopt(b, SOL_SOCKET, SO_NO_CHECK, c.no_check);
        u8 seen[64];
        char got[16];
        CHECK_EQ(c.what, send_to(b, data, sizeof data, LOOPBACK, 5200), 4L);
        const long n = recv_now(raw, seen, sizeof seen);
        CHECK_EQ("the raw socket sees 20 + 8 + 4 bytes", n, 32L);
        // Offsets 26 and 27 are the checksum: 20 bytes of IP header plus 6 into the UDP header. A
        // wrong length gives -1, which matches neither expected value and avoids reading bytes
        // that were not filled.
        CHECK_EQ("with the checksum field", n == 32 ? (seen[26] << 8 | seen[27]) : -1, c.want);
        CHECK_EQ("and the receiver takes it at once", recv_now(a, got, sizeof got), 4L);
    }
    setopt(b, SOL_SOCKET, SO_NO_CHECK, 0);
    // Undoes a setting of the whole interface, which the tests that follow would otherwise
    // inherit.
    CHECK_EQ("lo's transmit checksum on again", lo_tx_checksum(a, true), 0);
    sys_close((int)raw);
    sys_close((int)a);
    sys_close((int)b);
}

// UDP_CORK over an MTU of 1500: two 1000-byte sends leave as one datagram
// of 2008 bytes in two fragments, reassembled on the way in.
void cork_fragments()
{
    long a = udp_socket(), b = udp_socket();
    CHECK_EQ("lo's MTU 1500", lo_mtu(a, 1500), 0);
    CHECK_EQ("a receiver on 127.0.0.1:5202", bind_to(a, LOOPBACK, 5202), 0);
    // These counters run from boot, so they are read before the send and compared as differences.
    // If a counter is missing, both readings are -1 and the difference 0, which fails the checks
    // below.
    const long creates = snmp_value("Ip:", "FragCreates"), oks = snmp_value("Ip:", "FragOKs");
    const long reasm = snmp_value("Ip:", "ReasmOKs");
    static u8 k[1000], r[4000];
    for (unsigned i = 0; i < sizeof k; i++)
        k[i] = (u8)(i * 3);
    CHECK_EQ("UDP_CORK set", setopt(b, SOL_UDP, UDP_CORK, 1), 0);
    CHECK_EQ("a corked send of 1000", send_to(b, k, 1000, LOOPBACK, 5202), 1000L);
    CHECK_EQ("and another", send_to(b, k, 1000, LOOPBACK, 5202), 1000L);
    CHECK_EQ("clearing UDP_CORK sends", setopt(b, SOL_UDP, UDP_CORK, 0), 0);
    CHECK_EQ("one 2000-byte datagram arrives", recv_soon(a, r, sizeof r), 2000L);
    CHECK("of both sends' bytes", !memcmp(r, k, 1000) && !memcmp(r + 1000, k, 1000));
    // 2000 bytes of data and 8 of header make 2008. A fragment carries up to 1500 - 20 = 1480 of
    // them, so the first takes 1480 and the second 528.
    CHECK_EQ("made of two fragments", snmp_value("Ip:", "FragCreates") - creates, 2L);
    CHECK_EQ("from one datagram", snmp_value("Ip:", "FragOKs") - oks, 1L);
    CHECK_EQ("reassembled once", snmp_value("Ip:", "ReasmOKs") - reasm, 1L);
    CHECK_EQ("lo's MTU back to 65536", lo_mtu(a, 65536), 0);
    sys_close((int)a);
    sys_close((int)b);
}

void udplite()
{
    long rx = udp_socket(IPPROTO_UDPLITE), tx = udp_socket(IPPROTO_UDPLITE);
    CHECK_EQ("a UDP-Lite receiver on 127.0.0.1:5200", bind_to(rx, LOOPBACK, 5200), 0);
    char buf[256];
    u8 data[100] = {};
    CHECK_EQ("a fully covered datagram", send_to(tx, data, 100, LOOPBACK, 5200), 100L);
    CHECK_EQ("arrives", recv_soon(rx, buf, sizeof buf), 100L);
    // Covers the 8-byte header and the first 4 bytes of data. The same 12 is accepted while the
    // receiver asks for nothing and dropped once it asks for at least 20.
    CHECK_EQ("send coverage 12", setopt(tx, SOL_UDP, UDPLITE_SEND_CSCOV, 12), 0);
    CHECK_EQ("a partly covered datagram", send_to(tx, data, 100, LOOPBACK, 5200), 100L);
    CHECK_EQ("arrives while the receiver sets no coverage", recv_soon(rx, buf, sizeof buf), 100L);
    CHECK_EQ("receive coverage 20", setopt(rx, SOL_UDP, UDPLITE_RECV_CSCOV, 20), 0);
    send_to(tx, data, 100, LOOPBACK, 5200);
    CHECK_EQ("now a 12-byte coverage is dropped", recv_soon(rx, buf, sizeof buf), -EAGAIN);
    CHECK_EQ("send coverage 0 (full)", setopt(tx, SOL_UDP, UDPLITE_SEND_CSCOV, 0), 0);
    send_to(tx, data, 100, LOOPBACK, 5200);
    CHECK_EQ("a full one is accepted", recv_soon(rx, buf, sizeof buf), 100L);
    // The option itself can be set, hence the 0 here; the refusal comes with the next send, which
    // fails with -EIO.
    CHECK_EQ("segmentation is refused on UDP-Lite", setopt(tx, SOL_UDP, UDP_SEGMENT, 40), 0);
    CHECK_EQ("at send time", send_to(tx, data, 100, LOOPBACK, 5200), -EIO);

    char text[4096];
    long n = user_read_file("/proc/net/udplite", text, sizeof text);
    // Address and port are printed in hexadecimal: 0x1450 is 5200.
    CHECK("/proc/net/udplite lists the receiver", n > 0 && strstr(text, " 7F000001:1450 "));
    sys_close((int)rx);
    sys_close((int)tx);
}

void proc_file()
{
    long a = udp_socket();
    CHECK_EQ("bind 127.0.0.1:5000", bind_to(a, LOOPBACK, 5000), 0);
    static char text[8192];
    long n = user_read_file("/proc/net/udp", text, sizeof text);
    CHECK("/proc/net/udp reads", n > 0);
    // 55 is the full length of the literal, so all of it is compared and whatever follows in the
    // header is left open.
    CHECK("its header begins with three spaces",
          n > 0 && !strncmp(text, "   sl  local_address rem_address   st tx_queue rx_queue", 55));
    bool widths = n > 0;
    int lines = 0;
    for (long i = 0, start = 0; i < n; i++) {
        // i - start is the line's length without its newline. The first newline has to be at 127;
        // start then becomes 128 and the next is due at 255. One line of another width clears
        // widths for good.
        if (text[i] == '\n') {
            widths = widths && i - start == 127;
            start = i + 1;
            lines++;
        }
    }
    CHECK("every line is 127 characters and a newline", widths && lines >= 2);
    // 0x1388 is 5000. The zero remote address and port show that the socket has no peer.
    CHECK("the socket shows as 7F000001:1388", n > 0 && strstr(text, ": 7F000001:1388 00000000:0000 07 "));
    sys_close((int)a);
}

} // namespace

// Datagrams of 3000 bytes, each a page or more of memory: how many of n
// sent to a fresh receiver on lo it queues.
int queued_of(int n)
{
    // Opens new sockets for each call, so nothing queued earlier counts against the limit. A
    // failed set-up returns -1, which matches neither the 0 nor the 8 that callers expect.
    const long rx = udp_socket(), tx = udp_socket();
    if (rx < 0 || tx < 0 || bind_to(rx, LOOPBACK, 5300))
        return -1;
    static char data[3000];
    for (int i = 0; i < n; i++)
        send_to(tx, data, sizeof data, LOOPBACK, 5300);
    int got = 0;
    // Each recv_soon gives late delivery its 50 tries; the first read that does not return a full
    // 3000 bytes ends the count.
    while (recv_soon(rx, data, sizeof data) == (long)sizeof data)
        got++;
    sys_close((int)rx);
    sys_close((int)tx);
    return got;
}

// In a new network name space: its own minimum starts at 4096 and, set to
// 65536, lets every datagram in while the first name space's 1 lets none.
int namespace_minimum()
{
    // Called through run_in_child, so the move to another name space ends with the child. The exit
    // code names the step that failed: 1 unshare, 2 bringing up lo, 3 the initial minimum, 4
    // writing it, 5 the count of datagrams.
    constexpr long CLONE_NEWNET = 0x40000000;
    char v[32];
    if (sys(__NR_unshare, CLONE_NEWNET))
        return 1;
    // Created after unshare because a socket belongs to the name space it was opened in. The new
    // one has its own lo, which is down until lo_configure brings it up.
    const long fd = udp_socket();
    if (fd < 0 || lo_configure(fd))
        return 2;
    if (user_read_file("/proc/sys/net/ipv4/udp_rmem_min", v, sizeof v) <= 0 || strcmp(v, "4096\n"))
        return 3;
    if (user_write_file("/proc/sys/net/ipv4/udp_rmem_min", "65536") <= 0)
        return 4;
    return queued_of(8) == 8 ? 0 : 5;
}

// Over the UDP memory limits a socket still queues up to its name space's
// udp_rmem_min.
void buffer_minimum()
{
    // Keeps the original settings as text, to be written back at the end as they were read.
    char mem[64], rmin[32];
    CHECK("udp_mem reads", user_read_file("/proc/sys/net/ipv4/udp_mem", mem, sizeof mem) > 0);
    CHECK("udp_rmem_min reads", user_read_file("/proc/sys/net/ipv4/udp_rmem_min", rmin, sizeof rmin) > 0);
    CHECK("udp_mem of one page below pressure", user_write_file("/proc/sys/net/ipv4/udp_mem", "1 1 1000000") > 0);
    CHECK("udp_rmem_min 1", user_write_file("/proc/sys/net/ipv4/udp_rmem_min", "1") > 0);
    // The datagram's own size counts against the minimum.
    CHECK_EQ("with the minimum 1 none of 8 is queued", queued_of(8), 0);
    CHECK("udp_rmem_min 65536", user_write_file("/proc/sys/net/ipv4/udp_rmem_min", "65536") > 0);
    CHECK_EQ("with 65536 all 8 are", queued_of(8), 8);
    // Back to 1 before the child raises its own minimum to 65536. Had that write reached this name
    // space, the count after the child would be 8 instead of 0.
    CHECK("udp_rmem_min 1 again", user_write_file("/proc/sys/net/ipv4/udp_rmem_min", "1") > 0);
    CHECK_EQ("a new name space has a minimum of its own", run_in_child(namespace_minimum), 0);
    CHECK_EQ("and this one keeps 1", queued_of(8), 0);
    // Restored after the last queued_of, since the low limit affects every UDP socket that
    // receives.
    CHECK("udp_mem restored", user_write_file("/proc/sys/net/ipv4/udp_mem", mem) > 0);
    CHECK("udp_rmem_min restored", user_write_file("/proc/sys/net/ipv4/udp_rmem_min", rmin) > 0);
}

int main(int, char **, char **)
{
    long fd = udp_socket();
    CHECK("a UDP socket opens", fd >= 0);
    // Must come before the other tests, all of which need lo up with 127.0.0.1.
    CHECK_EQ("lo comes up with 127.0.0.1", lo_configure(fd), 0);
    sys_close((int)fd);
    send_and_receive();
    binding();
    connected_and_unconnected();
    port_unreachable();
    options();
    checksums();
    checksum_field();
    cork_fragments();
    udplite();
    proc_file();
    buffer_minimum();
    (void)SO_BROADCAST;
    // Reduced to 0 or 1 because an exit status keeps just 8 bits: a count of 256 would read as
    // success.
    return check_failures ? 1 : 0;
}
