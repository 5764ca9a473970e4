// What the local-socket programs share: addresses, message headers with
// rights and credentials, poll, and reading /proc/net/unix.
#pragma once
#include "lib/user.h"
#include "lib/msghdr.h"

namespace ux {

constexpr int AF_UNIX = 1, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_SEQPACKET = 5;
constexpr int SOL_SOCKET = 1, SO_SNDBUF = 7, SO_PASSCRED = 20, SO_PEEK_OFF = 42;
constexpr int SCM_RIGHTS = 1, SCM_CREDENTIALS = 2;
constexpr unsigned MSG_PEEK = 2, MSG_CTRUNC = 8, MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40, MSG_NOSIGNAL = 0x4000;
constexpr int SOCK_NONBLOCK = 0x800;
constexpr short POLLIN = 1, POLLPRI = 2, POLLOUT = 4, POLLERR = 8, POLLHUP = 0x10, POLLRDNORM = 0x40,
                POLLWRNORM = 0x100, POLLWRBAND = 0x200, POLLRDHUP = 0x2000;
constexpr unsigned long SIOCINQ = 0x4004667F, SIOCOUTQ = 0x40047473, SIOCUNIXFILE = 0x89E0;

// The path starts right after the two-byte family, so an address's length is 2 plus its path
// bytes.
struct sockaddr_un {
    u16 family;
    char path[108];
};
// Header of one control message, 12 bytes. Its len counts the header as well as the payload: one
// descriptor makes 16.
struct cmsg32 {
    u32 len;
    int level, type;
};
struct pollfd32 {
    int fd;
    short events, revents;
};
struct ucred32 {
    int pid;
    u32 uid, gid;
};

inline long sock(int type) { return sys(__NR_socket, AF_UNIX, type, 0); }
inline bool pair(int type, int sv[2]) { return sys(__NR_socketpair, AF_UNIX, type, 0, sv) == 0; }

// An address of the given path bytes; abstract names start with a NUL, so
// the length is given, not measured.
inline int addr_of(sockaddr_un *a, const char *bytes, int n)
{
    // Clearing first leaves a NUL behind any path shorter than the array, though the returned
    // length doesn't count it. n must be at most 108.
    memset(a, 0, sizeof *a);
    a->family = AF_UNIX;
    memcpy(a->path, bytes, (unsigned long)n);
    // The abstract name "\0abc" has n = 4 and gives 6. With n = 0 only the family is passed, which
    // makes a bind pick an abstract name by itself.
    return n + 2;
}
// strlen stops at the first NUL, so abstract names must go through addr_of with their length.
inline int addr_path(sockaddr_un *a, const char *path) { return addr_of(a, path, (int)strlen(path)); }

inline long bind_to(int fd, const char *bytes, int n)
{
    sockaddr_un a;
    int len = addr_of(&a, bytes, n);
    return sys(__NR_bind, fd, &a, len);
}
inline long connect_to(int fd, const char *bytes, int n)
{
    sockaddr_un a;
    int len = addr_of(&a, bytes, n);
    return sys(__NR_connect, fd, &a, len);
}
inline long sendto_name(int fd, const void *p, unsigned long len, unsigned flags, const char *bytes, int n)
{
    sockaddr_un a;
    int alen = addr_of(&a, bytes, n);
    return sys(__NR_sendto, fd, p, len, flags, &a, alen);
}
inline long send_bytes(int fd, const void *p, unsigned long n, unsigned flags = 0)
{
    return sys(__NR_sendto, fd, p, n, flags, 0, 0);
}
inline long recv_bytes(int fd, void *p, unsigned long n, unsigned flags = 0)
{
    return sys(__NR_recvfrom, fd, p, n, flags, 0, 0);
}

// A send with up to eight descriptors (none when nfd is 0).
inline long send_fds(int fd, const void *data, unsigned long len, const int *fds, int nfd, unsigned flags = 0)
{
    // Room for one header and eight descriptors, 44 bytes; a larger nfd would overrun it.
    alignas(4) char ctl[sizeof(cmsg32) + 8 * sizeof(int)];
    iov32 iov = {data, (u32)len};
    msghdr32 m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
    if (nfd) {
        // Two descriptors give 12 + 8 = 20. The payload is whole ints, so no padding is needed and
        // controllen can equal len.
        cmsg32 h = {(u32)(sizeof(cmsg32) + sizeof(int) * (unsigned)nfd), SOL_SOCKET, SCM_RIGHTS};
        memcpy(ctl, &h, sizeof h);
        memcpy(ctl + sizeof h, fds, sizeof(int) * (unsigned)nfd);
        m.control = ctl;
        m.controllen = h.len;
    }
    return sys(__NR_sendmsg, fd, &m, flags);
}

// What one receive brought: the bytes, the descriptors, the credentials
// and the message flags.
struct received {
    // The byte count, or the negative error of the receive. The descriptors in fds are open in
    // this process, and closing them is left to the caller.
    long n;
    int fds[8];
    int nfd;
    bool have_creds;
    ucred32 creds;
    u32 flags;
};
inline received recv_msg(int fd, void *data, unsigned long len, unsigned flags = 0, bool with_control = true)
{
    alignas(4) char ctl[128];
    iov32 iov = {data, (u32)len};
    // Without a control buffer, descriptors that were sent along can't be delivered; the kernel
    // then sets MSG_CTRUNC in the flags.
    msghdr32 m = {nullptr, 0, &iov, 1, with_control ? ctl : nullptr, with_control ? (u32)sizeof ctl : 0, 0};
    received r{};
    r.n = sys(__NR_recvmsg, fd, &m, flags);
    r.flags = m.flags;
    if (r.n < 0 || !with_control)
        return r;
    // The kernel has replaced controllen with the number of bytes it filled in, so the walk ends
    // there and not at the buffer's size.
    for (u32 off = 0; off + sizeof(cmsg32) <= m.controllen;) {
        cmsg32 h;
        memcpy(&h, ctl + off, sizeof h);
        // A length shorter than the header can't be stepped over: with 0, off would never advance.
        if (h.len < sizeof h)
            break;
        if (h.level == SOL_SOCKET && h.type == SCM_RIGHTS) {
            // A length of 20 means (20 - 12) / 4 = 2 descriptors. The bound on nfd below keeps the
            // copies inside fds.
            int n = (int)((h.len - sizeof h) / sizeof(int));
            for (int i = 0; i < n && r.nfd < 8; i++)
                memcpy(&r.fds[r.nfd++], ctl + off + sizeof h + i * sizeof(int), sizeof(int));
        } else if (h.level == SOL_SOCKET && h.type == SCM_CREDENTIALS) {
            r.have_creds = true;
            memcpy(&r.creds, ctl + off + sizeof h, sizeof r.creds);
        }
        // Headers start on 4-byte boundaries, so a length of 13 advances by 16.
        off += (h.len + 3) & ~3u;
    }
    return r;
}

inline long setopt(int fd, int name, int val) { return sys(__NR_setsockopt, fd, SOL_SOCKET, name, &val, sizeof val); }
// Value and error share the result, so a value of -1, as SO_PEEK_OFF has when it is off, can't be
// told from error 1.
inline int getopt(int fd, int name)
{
    int v = -1, len = sizeof v;
    long r = sys(__NR_getsockopt, fd, SOL_SOCKET, name, &v, &len);
    return r < 0 ? (int)r : v;
}

// The events poll reports at once for one descriptor.
inline int poll_now(int fd, short events = (short)0xffff)
{
    pollfd32 p = {fd, events, 0};
    long r = sys(__NR_poll, &p, 1, 0);
    // Going through unsigned short keeps a set top bit from making the result negative, which
    // callers would take for an error.
    return r < 0 ? (int)r : (unsigned short)p.revents;
}

// Lines of /proc/net/unix after the header, and whether one holds text.
inline long proc_lines(char *buf, unsigned long size)
{
    long n = user_read_file("/proc/net/unix", buf, size);
    if (n < 0)
        return n;
    long lines = 0;
    for (long i = 0; i < n; i++)
        lines += buf[i] == '\n';
    // The header line is taken off, so an empty file gives -1, which proc_line_for treats like a
    // failed read.
    return lines - 1;
}
inline long sock_count()
{
    static char buf[16384];
    return proc_lines(buf, sizeof buf);
}
inline bool contains(const char *hay, const char *needle)
{
    // An empty needle is found in any text but an empty one, where the loop never runs.
    const unsigned long n = strlen(needle);
    for (; *hay; hay++)
        if (!strncmp(hay, needle, n))
            return true;
    return false;
}
// The /proc/net/unix line that ends with the name text, copied into line.
inline bool proc_line_for(const char *name, char *line, unsigned long size)
{
    // Static to keep 16 KiB off the stack, so two threads must not search at once.
    static char buf[16384];
    if (proc_lines(buf, sizeof buf) < 0)
        return false;
    const unsigned long n = strlen(name);
    for (char *p = buf; *p;) {
        char *e = p;
        while (*e && *e != '\n')
            e++;
        unsigned long len = (unsigned long)(e - p);
        // Requiring a space before the name makes "/tmp/a" miss a line ending in "/x/tmp/a".
        // Testing len > n first keeps that index inside the line, and len < size leaves room for
        // the NUL; a longer line is passed over. Abstract names are listed with "@" for their
        // leading NUL.
        if (len > n && p[len - n - 1] == ' ' && !strncmp(e - n, name, n) && len < size) {
            memcpy(line, p, len);
            line[len] = 0;
            return true;
        }
        p = *e ? e + 1 : e;
    }
    return false;
}

} // namespace ux
