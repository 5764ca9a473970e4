// Local-socket names: automatic names, path and abstract rules, clashes,
// connect refusals, what /proc/net/unix shows, and the datagram queue limit
// taking effect for new sockets only.
#include "unix_util.h"

using namespace ux;

namespace {

// Returns the length the kernel reports, or the negative error. The 0x55 fill makes bytes the
// kernel did not write recognisable: a zero found in the path later was really stored by the call.
long getname(int fd, sockaddr_un *a, bool peer = false)
{
    int len = sizeof *a;
    memset(a, 0x55, sizeof *a);
    long r = sys(peer ? __NR_getpeername : __NR_getsockname, fd, a, &len);
    return r < 0 ? r : len;
}

// Accepts lowercase digits only and does not look at what follows the fifth one.
bool is_hex5(const char *p)
{
    for (int i = 0; i < 5; i++)
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f')))
            return false;
    return true;
}

void automatic_names()
{
    int s = (int)sock(SOCK_DGRAM);
    sockaddr_un a;
    CHECK_EQ("an unbound socket's name has length 2", getname(s, &a), 2);
    CHECK("and is the family alone", a.family == AF_UNIX);
    // Length 2 covers just the family, which the getname above has filled in; this is what asks
    // the kernel to pick a name.
    CHECK_EQ("bind with the family alone", sys(__NR_bind, s, &a, 2), 0);
    // 8 is 2 bytes of family, the leading NUL and 5 digits, with no terminator counted.
    CHECK_EQ("gives a name of length 8", getname(s, &a), 8);
    CHECK("a NUL and five hex digits", a.path[0] == 0 && is_hex5(a.path + 1));
    // The leading NUL of the name appears as @ in the listing, so a name of NUL and 0001a is
    // searched for as @0001a.
    char want[8] = {'@'}, line[200];
    memcpy(want + 1, a.path + 1, 5);
    want[6] = 0;
    CHECK("/proc/net/unix shows @ and the digits", proc_line_for(want, line, sizeof line));
    // The structure now holds the chosen name, but length 2 hides it from the call, so this is
    // again an automatic bind and not a bind to that name.
    CHECK_EQ("a second automatic bind keeps the name", sys(__NR_bind, s, &a, 2), 0);
    sockaddr_un b;
    CHECK("the name is unchanged", getname(s, &b) == 8 && !memcmp(a.path, b.path, 6));
    sys_close(s);
}

void path_names()
{
    (void)sys(__NR_mkdir, "/unixtest", 0755);
    int s = (int)sock(SOCK_STREAM);
    // Bytes after the terminator do not count.
    sockaddr_un a;
    // Non-zero filler follows the terminator, so a kernel that took the whole length as the name
    // would fail the length check below.
    memset(&a, 'x', sizeof a);
    a.family = AF_UNIX;
    memcpy(a.path, "/unixtest/p1", 13);
    CHECK_EQ("bind to a path with trailing bytes", sys(__NR_bind, s, &a, (int)sizeof a), 0);
    sockaddr_un got;
    CHECK_EQ("the name is the string and its NUL", getname(s, &got), 2 + 12 + 1);
    CHECK("with the path bytes", !strcmp(got.path, "/unixtest/p1"));
    char line[200];
    CHECK("/proc/net/unix shows the path", proc_line_for("/unixtest/p1", line, sizeof line));

    CHECK_EQ("binding a bound socket again", bind_to(s, "/unixtest/p2", 12), -EINVAL);
    // The refused bind must not create the file, or the bind of t to the same path would get
    // EADDRINUSE.
    CHECK("leaves no node behind", !path_exists("/unixtest/p2"));
    int t = (int)sock(SOCK_STREAM);
    CHECK_EQ("so another socket can bind that path", bind_to(t, "/unixtest/p2", 12), 0);
    int u = (int)sock(SOCK_STREAM);
    CHECK_EQ("an existing path", bind_to(u, "/unixtest/p1", 12), -EADDRINUSE);
    CHECK_EQ("the refused socket stays unbound", getname(u, &got), 2);

    // Refusals of connect by what the path is.
    long f = sys_open("/unixtest/plain", 0x41 /* O_WRONLY|O_CREAT */, 0644);
    sys_close((int)f);
    // The same unbound stream socket is used for each refusal; it must stay unconnected, as it
    // later becomes the client of the listener.
    CHECK_EQ("connect to a file that is not a socket", connect_to(u, "/unixtest/plain", 15), -ECONNREFUSED);
    CHECK_EQ("connect to a missing path", connect_to(u, "/unixtest/none", 14), -ENOENT);
    int d = (int)sock(SOCK_DGRAM);
    CHECK_EQ("a datagram socket on a path", bind_to(d, "/unixtest/d1", 12), 0);
    CHECK_EQ("connect to another type's path", connect_to(u, "/unixtest/d1", 12), -EPROTOTYPE);
    CHECK_EQ("the socket's own node file", sys(__NR_ioctl, s, SIOCUNIXFILE, 0) >= 0, 1);

    // A connection waiting for accept shows state 02.
    CHECK_EQ("listen", sys(__NR_listen, s, 4), 0);
    // Returns before any accept, the connection resting in the listen queue; a single process
    // could not get to its accept otherwise.
    CHECK_EQ("connect to the listener", connect_to(u, "/unixtest/p1", 12), 0);
    CHECK_EQ("the client's peer name is the listener's", getname(u, &got, true), 15);
    bool pending = false;
    {
        static char buf[16384];
        proc_lines(buf, sizeof buf);
        // Lines of the path: the state field follows refcount, protocol,
        // flags and type.
        for (char *p = buf; *p;) {
            char *e = p;
            while (*e && *e != '\n')
                e++;
            const unsigned long len = (unsigned long)(e - p);
            char *colon = p;
            while (colon < e && *colon != ':')
                colon++;
            // The state starts 34 bytes after the colon: colon and space (2), three 8-digit fields
            // with a space each (27), then the 4-digit type and its space (5). The length tests
            // come first so that neither comparison leaves the line; the header has no colon and
            // drops out. Several lines can end in this path, and one with state 02 is enough.
            if (len > 12 && !strncmp(e - 12, "/unixtest/p1", 12) && colon + 36 < e && !strncmp(colon + 34, "02 ", 3))
                pending = true;
            p = *e ? e + 1 : e;
        }
    }
    CHECK("/proc/net/unix shows the pending connection as 02", pending);
    long c = sys(__NR_accept, s, 0, 0);
    CHECK("accept", c >= 0);
    CHECK_EQ("the accepted socket has the listener's name", getname((int)c, &got), 15);
    sys_close((int)c);
    sys_close(s);
    sys_close(t);
    sys_close(u);
    sys_close(d);
}

void abstract_names()
{
    int a = (int)sock(SOCK_DGRAM), b = (int)sock(SOCK_DGRAM), c = (int)sock(SOCK_STREAM), e = (int)sock(SOCK_DGRAM);
    CHECK_EQ("bind an abstract name", bind_to(a, "\0abs", 4), 0);
    // Abstract names are compared by length and bytes, so a NUL at the end counts: 4 and 5 bytes
    // are two names.
    CHECK_EQ("the same name with a trailing NUL is another name", bind_to(b, "\0abs\0", 5), 0);
    CHECK_EQ("a stream socket takes the datagram socket's name", bind_to(c, "\0abs", 4), 0);
    CHECK_EQ("a second datagram socket cannot", bind_to(e, "\0abs", 4), -EADDRINUSE);
    sockaddr_un got;
    CHECK_EQ("its name stays unset", getname(e, &got), 2);
    CHECK_EQ("connect to a name only another type holds", connect_to(e, "\0abs\0\0", 6), -ECONNREFUSED);
    CHECK_EQ("the node file of an abstract socket", sys(__NR_ioctl, a, SIOCUNIXFILE, 0), -ENOENT);
    char line[200];
    // This is the 5-byte name of b, its first and last NUL both shown as @.
    CHECK("/proc/net/unix shows inner NULs as @", proc_line_for("@abs@", line, sizeof line));
    sys_close(a);
    sys_close(b);
    sys_close(c);
    sys_close(e);

    // Length and family rules.
    int s = (int)sock(SOCK_DGRAM);
    sockaddr_un x;
    addr_of(&x, "\0q", 2);
    CHECK_EQ("a length below 2", sys(__NR_bind, s, &x, 1), -EINVAL);
    // 110 is the full address: 2 bytes of family and 108 of path.
    CHECK_EQ("a length above 110", sys(__NR_bind, s, &x, 111), -EINVAL);
    // Length 4 is valid for this name, which leaves the family as the only reason to refuse.
    x.family = 2;
    CHECK_EQ("another family", sys(__NR_bind, s, &x, 4), -EINVAL);
    sys_close(s);
}

// Returns the bytes written, newline included, or the negative error of the open or write.
long write_qlen(const char *text)
{
    long fd = sys_open("/proc/sys/net/unix/max_dgram_qlen", 1);
    if (fd < 0)
        return fd;
    long n = sys_write((int)fd, text, strlen(text));
    sys_close((int)fd);
    return n;
}

// Datagrams a fresh, unconnected receiver takes before it is full.
long fill(int rx_name_id)
{
    // The id must be a single digit: 1 gives the three bytes NUL, q, 1.
    char name[8] = {0, 'q', (char)('0' + rx_name_id)};
    int rx = (int)sock(SOCK_DGRAM), tx = (int)sock(SOCK_DGRAM);
    if (bind_to(rx, name, 3))
        return -1;
    long n = 0;
    // Nobody reads from rx, so each successful send stays queued; MSG_DONTWAIT turns a full queue
    // into an error that ends the loop instead of a sleep.
    while (sendto_name(tx, "x", 1, MSG_DONTWAIT, name, 3) == 1 && n < 100)
        n++;
    sys_close(tx);
    sys_close(rx);
    return n;
}

void queue_limit()
{
    char text[16];
    CHECK("max_dgram_qlen reads 10", user_read_file("/proc/sys/net/unix/max_dgram_qlen", text, sizeof text) > 0 &&
                                         !strcmp(text, "10\n"));
    // Must be created before the write below, since a socket keeps the limit in force at its
    // creation.
    int old_rx = (int)sock(SOCK_DGRAM);
    CHECK_EQ("a receiver made before the change", bind_to(old_rx, "\0old", 4), 0);
    CHECK_EQ("write 3", write_qlen("3\n"), 2);
    CHECK_EQ("a new receiver takes limit + 1 datagrams", fill(1), 4);
    int tx = (int)sock(SOCK_DGRAM);
    long n = 0;
    while (sendto_name(tx, "x", 1, MSG_DONTWAIT, "\0old", 4) == 1 && n < 100)
        n++;
    // The same limit + 1 rule as for the new receiver: 10 + 1 = 11.
    CHECK_EQ("the older one keeps its limit of 10", n, 11);
    CHECK_EQ("and refuses more with EAGAIN", sendto_name(tx, "x", 1, MSG_DONTWAIT, "\0old", 4), -EAGAIN);
    // The setting outlives this process, so the value checked at the start is put back.
    CHECK_EQ("write 10 back", write_qlen("10\n"), 3);
    sys_close(tx);
    sys_close(old_rx);
}

} // namespace

int main(int, char **, char **)
{
    char text[200];
    CHECK("/proc/net/unix has its header",
          user_read_file("/proc/net/unix", text, sizeof text) > 0 &&
              !strncmp(text, "Num       RefCount Protocol Flags    Type St Inode Path\n", 56));
    automatic_names();
    path_names();
    abstract_names();
    queue_limit();
    // A failed check does not stop the run; it only turns the exit code to 1 here.
    return check_failures ? 1 : 0;
}
