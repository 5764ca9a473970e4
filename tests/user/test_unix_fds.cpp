// Local-socket connections and descriptor passing: listener backlogs, a
// listener closing on pending connections, datagram association, shutdown
// as poll sees it, the per-user limit of files in flight, and the
// collection of sockets that only in-flight references keep.
#include "unix_util.h"

using namespace ux;

namespace {

void connections()
{
    int l = (int)sock(SOCK_STREAM);
    CHECK_EQ("bind a listener", bind_to(l, "\0lis", 4), 0);
    CHECK_EQ("listen with backlog 1", sys(__NR_listen, l, 1), 0);
    int c[3];
    for (int &x : c)
        x = (int)sys(__NR_socket, AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    CHECK_EQ("a first connect", connect_to(c[0], "\0lis", 4), 0);
    CHECK_EQ("connecting a connected socket", connect_to(c[0], "\0lis", 4), -EISCONN);
    CHECK_EQ("a second (the queue may exceed the backlog by one)", connect_to(c[1], "\0lis", 4), 0);
    CHECK_EQ("a third finds the backlog full", connect_to(c[2], "\0lis", 4), -EAGAIN);
    CHECK_EQ("the listener is readable", poll_now(l) & POLLIN, POLLIN);
    CHECK_EQ("listen on a datagram socket", sys(__NR_listen, (int)sock(SOCK_DGRAM), 1), -EOPNOTSUPP);
    sys_close(l);
    char b[4];
    CHECK_EQ("closing the listener resets the pending client", recv_bytes(c[0], b, sizeof b), -ECONNRESET);
    CHECK("which then sees both sides shut", (poll_now(c[0]) & (POLLHUP | POLLRDHUP)) == (POLLHUP | POLLRDHUP));
    for (int x : c)
        sys_close(x);

    // Shutdown as the peer's poll shows it.
    int sv[2];
    CHECK("a stream pair", pair(SOCK_STREAM, sv));
    const int rd = POLLRDHUP | POLLIN | POLLRDNORM | POLLHUP;
    CHECK_EQ("a fresh pair polls writable only", poll_now(sv[1]), POLLOUT | POLLWRNORM | POLLWRBAND);
    CHECK_EQ("shutdown 3 is refused", sys(__NR_shutdown, sv[0], 3), -EINVAL);
    CHECK_EQ("shutdown(1)", sys(__NR_shutdown, sv[0], 1), 0);
    CHECK_EQ("the peer polls read-side hang-up and input", poll_now(sv[1]) & rd, POLLRDHUP | POLLIN | POLLRDNORM);
    CHECK_EQ("shutdown(2)", sys(__NR_shutdown, sv[0], 2), 0);
    CHECK("the peer polls POLLHUP", poll_now(sv[1]) & POLLHUP);
    CHECK("and so does the socket itself", poll_now(sv[0]) & POLLHUP);
    sys_close(sv[0]);
    sys_close(sv[1]);

    // Datagram association.
    int a = (int)sock(SOCK_DGRAM), d = (int)sock(SOCK_DGRAM), e = (int)sock(SOCK_DGRAM);
    CHECK_EQ("bind a", bind_to(a, "\0da", 3), 0);
    CHECK_EQ("bind d", bind_to(d, "\0dd", 3), 0);
    CHECK_EQ("a connects to d", connect_to(a, "\0dd", 3), 0);
    CHECK_EQ("d connected elsewhere refuses e", connect_to(e, "\0da", 3), -EPERM);
    CHECK_EQ("d may connect back", connect_to(d, "\0da", 3), 0);
    CHECK_EQ("a sends to its peer", send_bytes(a, "m", 1), 1);
    CHECK_EQ("e cannot send to a", sendto_name(e, "m", 1, 0, "\0da", 3), -EPERM);
    sockaddr_un none = {};
    CHECK_EQ("family 0 dissolves d's association", sys(__NR_connect, d, &none, 2), 0);
    CHECK_EQ("d's queued message went with it", recv_bytes(d, b, sizeof b, MSG_DONTWAIT), -EAGAIN);
    CHECK_EQ("and a learns of the reset", recv_bytes(a, b, sizeof b, MSG_DONTWAIT), -ECONNRESET);
    sys_close(a);
    sys_close(d);
    sys_close(e);
}

// Everything this program opened is gone from /proc/net/unix afterwards.
void collection()
{
    const long start = sock_count();
    CHECK("/proc/net/unix counts sockets", start >= 0);

    // Each end of a pair passed over the other.
    int sv[2];
    CHECK("a pair", pair(SOCK_STREAM, sv));
    CHECK_EQ("pass end 0 to end 1", send_fds(sv[0], "a", 1, &sv[0], 1), 1);
    CHECK_EQ("pass end 1 to end 0", send_fds(sv[1], "b", 1, &sv[1], 1), 1);
    sys_close(sv[0]);
    sys_close(sv[1]);
    CHECK_EQ("the pair survives its closes", sock_count(), start + 2);
    int t[2];
    CHECK("another pair", pair(SOCK_DGRAM, t));
    sys_close(t[0]);
    CHECK_EQ("the next close collects the cycle", sock_count(), start + 1);
    sys_close(t[1]);
    CHECK_EQ("back to the start", sock_count(), start);

    // A socket passed to itself.
    CHECK("a datagram pair", pair(SOCK_DGRAM, sv));
    sys_close(sv[1]);
    int self[2];
    CHECK("another pair", pair(SOCK_DGRAM, self));
    CHECK_EQ("a socket bound for its own datagrams", bind_to(self[0], "\0self", 5), 0);
    CHECK_EQ("passes itself to itself", send_fds(self[1], "s", 1, &self[0], 1), 1);
    sys_close(self[1]);
    CHECK_EQ("self[1] is gone", sock_count(), start + 2);
    sys_close(self[0]);
    CHECK_EQ("the self-passed one survives its close", sock_count(), start + 2);
    sys_close(sv[0]);
    CHECK_EQ("and goes at the next close", sock_count(), start);

    // A -> B -> C with only A open keeps B and C.
    int pa[2], pb[2], pc[2];
    CHECK("three pairs", pair(SOCK_STREAM, pa) && pair(SOCK_STREAM, pb) && pair(SOCK_STREAM, pc));
    CHECK_EQ("C's end into B", send_fds(pb[1], "c", 1, &pc[0], 1), 1);
    CHECK_EQ("B's end into A", send_fds(pa[1], "b", 1, &pb[0], 1), 1);
    sys_close(pb[0]);
    sys_close(pb[1]);
    sys_close(pc[0]);
    CHECK_EQ("C's other end says hello", send_bytes(pc[1], "hi", 2), 2);
    sys_close(pc[1]);
    int x[2];
    CHECK("a pair to close", pair(SOCK_DGRAM, x));
    sys_close(x[0]);
    sys_close(x[1]);
    char buf[8];
    received rb = recv_msg(pa[0], buf, sizeof buf);
    CHECK("A still brings B", rb.n == 1 && rb.nfd == 1);
    received rc = rb.nfd ? recv_msg(rb.fds[0], buf, sizeof buf) : received{};
    CHECK("B still brings C", rc.n == 1 && rc.nfd == 1);
    CHECK("and C still holds its data", rc.nfd && recv_bytes(rc.fds[0], buf, sizeof buf) == 2 && !memcmp(buf, "hi", 2));
    if (rc.nfd)
        sys_close(rc.fds[0]);
    if (rb.nfd)
        sys_close(rb.fds[0]);
    sys_close(pa[0]);
    sys_close(pa[1]);
    CHECK_EQ("all of them are gone", sock_count(), start);

    // Receiving the descriptor takes it out of flight: a later close finds
    // nothing to collect and the socket lives.
    CHECK("a pair", pair(SOCK_STREAM, sv));
    CHECK_EQ("pass end 0 over itself", send_fds(sv[0], "a", 1, &sv[0], 1), 1);
    received r = recv_msg(sv[1], buf, sizeof buf);
    CHECK("it arrives", r.n == 1 && r.nfd == 1);
    sys_close(sv[0]);
    CHECK("a pair to close", pair(SOCK_DGRAM, x));
    sys_close(x[0]);
    sys_close(x[1]);
    CHECK("the received end still works", r.nfd && send_bytes(r.fds[0], "z", 1) == 1);
    CHECK("and its peer reads it", recv_bytes(sv[1], buf, sizeof buf) == 1 && buf[0] == 'z');
    if (r.nfd)
        sys_close(r.fds[0]);
    sys_close(sv[1]);
    CHECK_EQ("back to the start again", sock_count(), start);
}

// A send while more than 16000 files are in flight collects first: a
// socket that only its own queue holds goes without any close.
void collection_by_count()
{
    const long start = sock_count();
    int a[2], x[2];
    CHECK("two pairs", pair(SOCK_DGRAM, a) && pair(SOCK_STREAM, x));
    CHECK_EQ("a passes itself to itself", send_fds(a[1], "s", 1, &a[0], 1), 1);
    sys_close(a[0]);
    CHECK_EQ("its close collects nothing", sock_count(), start + 4);
    // Only local-socket files count towards the threshold.
    int passed = (int)sock(SOCK_DGRAM);
    static int fds[253];
    for (int &f : fds)
        f = passed;
    alignas(4) static char ctl[sizeof(cmsg32) + sizeof fds];
    cmsg32 h = {(u32)(sizeof(cmsg32) + sizeof fds), SOL_SOCKET, SCM_RIGHTS};
    memcpy(ctl, &h, sizeof h);
    memcpy(ctl + sizeof h, fds, sizeof fds);
    iov32 iov = {"f", 1};
    msghdr32 m = {nullptr, 0, &iov, 1, ctl, h.len, 0};
    long sent = 0;
    for (int i = 0; i < 64; i++)
        sent += sys(__NR_sendmsg, x[0], &m, 0) == 1;
    CHECK_EQ("64 sends put 16192 socket files in flight", sent, 64);
    CHECK_EQ("the self-held socket is still there", sock_count(), start + 5);
    CHECK_EQ("the next send", send_bytes(x[0], "y", 1), 1);
    CHECK_EQ("collected it first", sock_count(), start + 4);
    sys_close(x[0]);
    sys_close(x[1]);
    sys_close(a[1]);
    sys_close(passed);
    CHECK_EQ("back to the start", sock_count(), start);
}

// Where the receiver's control buffer takes one passed descriptor: room
// for it or for the header only, the close-on-exec flag, and buffers that
// end at an unmapped page so the header or the number cannot be written.
// A descriptor that cannot be reported is not installed.
void one_descriptor_receipt()
{
    constexpr unsigned MSG_CMSG_CLOEXEC = 0x40000000;
    int sv[2];
    CHECK("a datagram pair", pair(SOCK_DGRAM, sv));
    const int passed = (int)sys_open("/dev/null", O_RDONLY);
    const int lowest = (int)sys_open("/dev/null", O_RDONLY);
    sys_close(lowest);
    long m = sys(__NR_mmap, 0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK("two pages", !sys_failed(m));
    if (sys_failed(m))
        return;
    CHECK_EQ("the second unmapped", sys(__NR_munmap, m + 4096, 4096), 0);
    char *const page_end = reinterpret_cast<char *>(m) + 4096;
    struct row {
        const char *name;
        unsigned back; // the buffer starts this far before the unmapped page
        u32 len;
        unsigned flags;
        bool arrives;
        u32 header_len; // 0: not read back
    } rows[] = {
        {"room for exactly one", 16, 16, 0, true, 16},
        {"with MSG_CMSG_CLOEXEC", 16, 16, MSG_CMSG_CLOEXEC, true, 16},
        {"room for the header only", 12, 12, 0, false, 0xffffffff},
        {"the number's slot unmapped", 12, 16, 0, false, 12},
        {"the header unmapped", 0, 16, 0, false, 0},
    };
    for (const row &r : rows) {
        char *ctl = page_end - r.back;
        if (r.back)
            memset(ctl, 0xff, r.back);
        CHECK_EQ(r.name, send_fds(sv[0], "x", 1, &passed, 1), 1);
        char b;
        iov32 iov = {&b, 1};
        msghdr32 h = {nullptr, 0, &iov, 1, ctl, r.len, 0};
        CHECK_EQ(r.name, sys(__NR_recvmsg, sv[1], &h, r.flags), 1);
        CHECK_EQ(r.name, h.flags & MSG_CTRUNC, r.arrives ? 0u : MSG_CTRUNC);
        u32 words[4] = {};
        if (r.back)
            memcpy(words, ctl, r.back);
        if (r.header_len)
            CHECK_EQ(r.name, words[0], r.header_len);
        if (r.arrives) {
            CHECK_EQ(r.name, h.controllen, 16u);
            CHECK(r.name, words[1] == SOL_SOCKET && words[2] == SCM_RIGHTS && (int)words[3] == lowest);
            CHECK_EQ(r.name, sys(__NR_fcntl64, lowest, 1 /* F_GETFD */), r.flags ? 1 : 0);
            sys_close(lowest);
        } else {
            // Nothing was left installed: the lowest number is still free.
            const int probe = (int)sys_open("/dev/null", O_RDONLY);
            CHECK_EQ(r.name, probe, lowest);
            sys_close(probe);
        }
    }
    sys(__NR_munmap, m, 4096);
    sys_close(passed);
    sys_close(sv[0]);
    sys_close(sv[1]);
}

// Steps numbered for the exit status.
int limited_sender()
{
    struct {
        u32 cur, max;
    } lim = {10, 10};
    if (sys(__NR_setrlimit, 7 /* RLIMIT_NOFILE */, &lim))
        return 1;
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        return 2;
    int sv[2];
    if (!pair(SOCK_STREAM, sv))
        return 3;
    int fd = (int)sys_open("/dev/null", O_RDONLY);
    for (int i = 0; i < 11; i++)
        if (send_fds(sv[0], "f", 1, &fd, 1) != 1)
            return 10 + i;
    if (send_fds(sv[0], "f", 1, &fd, 1) != -ETOOMANYREFS)
        return 30;
    // The refused send queued nothing.
    int inq = -1;
    if (sys(__NR_ioctl, sv[1], SIOCINQ, &inq) || inq != 11)
        return 31;
    // Taking one out of flight makes room for one more.
    char b[2];
    received r = recv_msg(sv[1], b, 1);
    if (r.n != 1 || r.nfd != 1)
        return 32;
    sys_close(r.fds[0]);
    if (send_fds(sv[0], "f", 1, &fd, 1) != 1)
        return 33;
    return 0;
}

} // namespace

int main(int, char **, char **)
{
    connections();
    collection();
    collection_by_count();
    one_descriptor_receipt();
    CHECK_EQ("an unprivileged user with 10 files sends 11 in flight, not 12", run_in_child(limited_sender), 0);
    return check_failures ? 1 : 0;
}
