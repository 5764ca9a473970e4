// Cgroup programs from user space: a device program denying /dev/null
// attached to a cgroup2 directory through command 8 and through a link
// (command 28), the query's flags, count and ids, the mode rules, and the
// denied open for this task only while it is in the group; socket
// programs refusing IPv6 sockets at their creation, post-bind programs
// refusing a port and a release program counted at each close. Records are
// built byte by byte in big-endian order. Runs as root.
#include "lib/user.h"

namespace {

constexpr long NR_BPF = 361;
constexpr const char *MNT = "/cgbpf";

alignas(8) unsigned char attr[120];

void put32(unsigned off, unsigned v)
{
    attr[off] = (unsigned char)(v >> 24);
    attr[off + 1] = (unsigned char)(v >> 16);
    attr[off + 2] = (unsigned char)(v >> 8);
    attr[off + 3] = (unsigned char)v;
}
void put64(unsigned off, unsigned long long v)
{
    put32(off, (unsigned)(v >> 32));
    put32(off + 4, (unsigned)v);
}
unsigned get32(unsigned off)
{
    return (unsigned)attr[off] << 24 | (unsigned)attr[off + 1] << 16 | (unsigned)attr[off + 2] << 8 | attr[off + 3];
}
void clear() { memset(attr, 0, sizeof(attr)); }
long bpf(long cmd) { return sys(NR_BPF, cmd, attr, sizeof(attr)); }

struct insn {
    unsigned char code, regs;
    short off;
    int imm;
};
constexpr insn ldw(unsigned dst, unsigned src, short off) { return {0x61, (unsigned char)(dst << 4 | src), off, 0}; }
constexpr insn and32i(unsigned dst, int imm) { return {0x54, (unsigned char)(dst << 4), 0, imm}; }
constexpr insn jnei(unsigned dst, int imm, short off) { return {0x55, (unsigned char)(dst << 4), off, imm}; }
constexpr insn mov64i(unsigned dst, int imm) { return {0xb7, (unsigned char)(dst << 4), 0, imm}; }
constexpr insn exit_() { return {0x95, 0, 0, 0}; }
constexpr insn ldb(unsigned dst, unsigned src, short off) { return {0x71, (unsigned char)(dst << 4 | src), off, 0}; }
constexpr insn stxw(unsigned dst, unsigned src, short off) { return {0x63, (unsigned char)(dst << 4 | src), off, 0}; }

// Refuses character device 1:3, allows the rest.
const insn deny_null[] = {
    ldw(2, 1, 0), and32i(2, 0xffff), ldw(3, 1, 4), ldw(4, 1, 8), jnei(2, 2, 4), jnei(3, 1, 3),
    jnei(4, 3, 2), mov64i(0, 0),     exit_(),      mov64i(0, 1), exit_(),
};

long load_device_prog()
{
    clear();
    put32(0, 15);
    put32(4, sizeof(deny_null) / sizeof(deny_null[0]));
    put64(8, (unsigned long)deny_null);
    memcpy(attr + 48, "deny_null", 10);
    return bpf(5);
}

// Socket programs refusing IPv6 sockets at creation: the family read
// whole, or as the low byte of its big-endian word.
const insn deny_inet6[] = {ldw(2, 1, 4), mov64i(0, 1), jnei(2, 10, 1), mov64i(0, 0), exit_()};
const insn deny_inet6_narrow[] = {ldb(2, 1, 7), mov64i(0, 1), jnei(2, 10, 1), mov64i(0, 0), exit_()};
// Writes the family, which is read-only; the mark may be written at creation.
const insn write_family[] = {mov64i(2, 0), stxw(1, 2, 4), mov64i(0, 1), exit_()};
const insn write_mark[] = {mov64i(2, 7), stxw(1, 2, 16), mov64i(0, 1), exit_()};

long load_sock_prog(const insn *p, unsigned n, unsigned attach)
{
    clear();
    put32(0, 9);
    put32(4, n);
    put64(8, (unsigned long)p);
    put32(68, attach);
    return bpf(5);
}
#define LOAD_SOCK(p, attach) load_sock_prog(p, sizeof(p) / sizeof(p[0]), attach)

long socket_result(int family)
{
    const long fd = sys(__NR_socket, family, 2, 0);
    if (fd >= 0)
        sys_close((int)fd);
    return fd >= 0 ? 0 : fd;
}

// The group's socket-create link refuses IPv6 sockets of this task.
void socket_creation(long cg)
{
    constexpr unsigned CREATE = 2, POST_BIND4 = 12;
    const long whole = LOAD_SOCK(deny_inet6, CREATE), narrow = LOAD_SOCK(deny_inet6_narrow, CREATE);
    CHECK("the socket programs load", whole >= 0 && narrow >= 0);
    CHECK_EQ("a write of the family is refused at load", LOAD_SOCK(write_family, CREATE), -EACCES);
    const long mark = LOAD_SOCK(write_mark, CREATE);
    CHECK("a write of the mark loads for creation", mark >= 0);
    CHECK_EQ("but not for the post-bind type", LOAD_SOCK(write_mark, POST_BIND4), -EACCES);
    CHECK_EQ("an IPv6 socket before the link", socket_result(10), 0);

    clear();
    put32(0, (unsigned)whole);
    put32(4, (unsigned)cg);
    put32(8, CREATE);
    const long link = bpf(28);
    CHECK("a socket-create link on the group", link >= 0);
    CHECK_EQ("an IPv6 socket is refused", socket_result(10), -EPERM);
    CHECK_EQ("an IPv4 one is created", socket_result(2), 0);
    clear();
    put32(0, (unsigned)link);
    put32(4, (unsigned)narrow);
    CHECK_EQ("the link takes the narrow-read program", bpf(29), 0);
    CHECK_EQ("which refuses IPv6 too", socket_result(10), -EPERM);
    CHECK_EQ("and lets IPv4 through", socket_result(2), 0);
    CHECK_EQ("closing the link", sys_close((int)link), 0);
    CHECK_EQ("an IPv6 socket once the link is gone", socket_result(10), 0);
    const long fds[] = {whole, narrow, mark};
    for (long fd : fds)
        if (fd >= 0)
            sys_close((int)fd);
}

// Refuses source port 5555 (host order in the context), allows the rest.
const insn deny_port[] = {ldw(2, 1, 44), mov64i(0, 1), jnei(2, 5555, 1), mov64i(0, 0), exit_()};
const insn allow_all[] = {mov64i(0, 1), exit_()};

// A UDP socket bound to the port on 127.0.0.1 or on the IPv6 any address,
// or the error.
long bound_udp(int family, unsigned port, long *kept = nullptr)
{
    const long fd = sys(__NR_socket, family, 2, 0);
    if (fd < 0)
        return fd;
    unsigned char a[28] = {};
    a[1] = (unsigned char)family;
    a[2] = (unsigned char)(port >> 8);
    a[3] = (unsigned char)port;
    unsigned len = 28;
    if (family == 2) {
        a[4] = 127;
        a[7] = 1;
        len = 16;
    }
    const long r = sys(__NR_bind, fd, a, len);
    if (r < 0) {
        // kept: the socket of a refused bind stays open for the caller.
        if (kept)
            *kept = fd;
        else
            sys_close((int)fd);
        return r;
    }
    return fd;
}

long link_to(long prog, long cg, unsigned attach)
{
    clear();
    put32(0, (unsigned)prog);
    put32(4, (unsigned)cg);
    put32(8, attach);
    return bpf(28);
}

// The "run_cnt:" line of a program descriptor's fdinfo, or -1.
long run_count(long fd)
{
    char path[48], text[512];
    snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", fd);
    const long n = user_read_file(path, text, sizeof(text) - 1);
    if (n <= 0)
        return -1;
    text[n] = 0;
    const char *p = strstr(text, "run_cnt:\t");
    if (!p)
        return -1;
    long v = 0;
    for (p += 9; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

// Post-bind links refuse port 5555 over IPv4 and IPv6, and the refused
// bind leaves the port free while its socket stays open; a release link's
// program runs once per close.
void bind_and_release(long cg)
{
    constexpr unsigned POST_BIND4 = 12, POST_BIND6 = 13, RELEASE = 34;
    const long p4 = LOAD_SOCK(deny_port, POST_BIND4), p6 = LOAD_SOCK(deny_port, POST_BIND6);
    const long rel = LOAD_SOCK(allow_all, RELEASE);
    CHECK("the post-bind and release programs load", p4 >= 0 && p6 >= 0 && rel >= 0);
    const long l4 = link_to(p4, cg, POST_BIND4), l6 = link_to(p6, cg, POST_BIND6), lr = link_to(rel, cg, RELEASE);
    CHECK("their links attach", l4 >= 0 && l6 >= 0 && lr >= 0);
    long refused[2] = {-1, -1};
    CHECK_EQ("an IPv4 bind to 5555 is refused", bound_udp(2, 5555, &refused[0]), -EPERM);
    CHECK_EQ("and an IPv6 one", bound_udp(10, 5555, &refused[1]), -EPERM);
    const long other = bound_udp(2, 5556);
    CHECK("another port binds", other >= 0);
    if (other >= 0)
        sys_close((int)other);
    sys_close((int)l4);
    sys_close((int)l6);
    clear();
    put32(0, 0);
    const long stats = bpf(32);
    CHECK("run-time statistics turn on", stats >= 0);
    const long before = run_count(rel);
    // The IPv6 any address also takes the IPv4 port: one at a time.
    const int families[] = {2, 10};
    for (int family : families) {
        const long fd = bound_udp(family, 5555);
        CHECK("once the links go, the refused port binds", fd >= 0);
        if (fd >= 0)
            sys_close((int)fd);
    }
    CHECK_EQ("the release program ran at each of two closes", run_count(rel) - before, 2);
    for (long fd : refused)
        if (fd >= 0)
            sys_close((int)fd);
    if (stats >= 0)
        sys_close((int)stats);
    sys_close((int)lr);
    const long fds[] = {p4, p6, rel};
    for (long fd : fds)
        if (fd >= 0)
            sys_close((int)fd);
}

long query(long cg, unsigned room, unsigned *ids, unsigned *flags)
{
    clear();
    put32(0, (unsigned)cg);
    put32(4, 6);
    put64(16, (unsigned long)ids);
    put32(24, room);
    const long r = bpf(16);
    *flags = get32(12);
    return r < 0 ? r : (long)get32(24);
}

bool null_opens()
{
    const long fd = sys_open("/dev/null", 2);
    if (fd >= 0)
        sys_close((int)fd);
    return fd >= 0;
}

long null_open_result()
{
    const long fd = sys_open("/dev/null", 2);
    if (fd >= 0)
        sys_close((int)fd);
    return fd >= 0 ? 0 : fd;
}

void pid_text(char *out)
{
    long v = sys_getpid();
    char tmp[24];
    int i = 0;
    do {
        tmp[i++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    int j = 0;
    while (i)
        out[j++] = tmp[--i];
    out[j++] = '\n';
    out[j] = 0;
}

} // namespace

int main(int, char **, char **)
{
    (void)sys(__NR_mkdir, MNT, 0755);
    CHECK_EQ("cgroup2 mounts on /cgbpf", sys(__NR_mount, "none", MNT, "cgroup2", 0, 0), 0);
    CHECK_EQ("a group for the test", sys(__NR_mkdir, "/cgbpf/t", 0755), 0);
    const long cg = sys_open("/cgbpf/t", 0);
    CHECK("the group opens", cg >= 0);
    CHECK("/dev/null opens before any program", null_opens());
    const long prog = load_device_prog();
    CHECK("the device program loads", prog >= 0);

    unsigned ids[4] = {}, flags = 99;
    CHECK_EQ("an empty group's query counts 0", query(cg, 4, ids, &flags), 0);
    CHECK_EQ("with flags 0", flags, 0);

    clear();
    put32(0, (unsigned)cg);
    put32(4, (unsigned)prog);
    put32(8, 6);
    CHECK_EQ("the program attaches to the group", bpf(8), 0);
    CHECK("this task, still in the root, opens /dev/null", null_opens());
    char pid[24];
    pid_text(pid);
    CHECK("the task moves into the group", user_write_file("/cgbpf/t/cgroup.procs", pid) >= 0);
    CHECK_EQ("now /dev/null is refused", null_open_result(), -EPERM);
    const long zero = sys_open("/dev/zero", 0);
    CHECK("another device still opens", zero >= 0);
    if (zero >= 0)
        sys_close((int)zero);

    CHECK_EQ("the query counts one", query(cg, 4, ids, &flags), 1);
    CHECK("and gives its id", ids[0] != 0);
    const unsigned id = ids[0];
    ids[0] = 0;
    CHECK_EQ("room 0 gives the count alone", query(cg, 0, ids, &flags), 1);
    CHECK_EQ("and no id", ids[0], 0);

    clear();
    put32(0, (unsigned)cg);
    put32(4, (unsigned)prog);
    put32(8, 6);
    put32(12, 2);
    CHECK_EQ("another mode while one program is attached", bpf(8), -EPERM);
    clear();
    put32(0, (unsigned)cg);
    put32(4, 0x7fff);
    put32(8, 6);
    CHECK_EQ("a detach naming no program takes the single one", bpf(9), 0);
    CHECK("/dev/null opens again", null_opens());

    clear();
    put32(0, (unsigned)prog);
    put32(4, (unsigned)cg);
    put32(8, 6);
    const long link = bpf(28);
    CHECK("a link attaches the program", link >= 0);
    CHECK_EQ("the query counts the link's program", query(cg, 4, ids, &flags), 1);
    CHECK_EQ("in multi mode", flags, 2);
    CHECK_EQ("with the same id", ids[0], id);
    CHECK_EQ("/dev/null is refused through the link", null_open_result(), -EPERM);
    CHECK_EQ("closing the link", sys_close((int)link), 0);
    CHECK("/dev/null opens once the link is gone", null_opens());
    CHECK_EQ("the query is empty again", query(cg, 4, ids, &flags), 0);
    socket_creation(cg);
    bind_and_release(cg);

    CHECK("the task moves back", user_write_file("/cgbpf/cgroup.procs", pid) >= 0);
    sys_close((int)cg);
    sys_close((int)prog);
    CHECK_EQ("the group goes", sys(__NR_rmdir, "/cgbpf/t"), 0);
    CHECK_EQ("the mount goes", sys(__NR_umount2, MNT, 0), 0);
    (void)sys(__NR_rmdir, MNT);
    return 0;
}
