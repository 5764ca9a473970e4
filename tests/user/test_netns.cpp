// Network name spaces from user space: unshare gives a new one with its own
// name-space file, /proc/net and socket count, setns joins the old one
// back, and both need CAP_SYS_ADMIN.
#include "lib/user.h"

namespace {
// Takes one process out of its initial network name space and back, comparing what /proc shows at
// each stage. The order matters: the link text, the open name-space file and the changed somaxconn
// are set up before unshare, because afterwards the same paths show the new name space. The saved
// descriptor is the way back, and the closing checks hold the initial name space against the
// values recorded at the start.
constexpr long CLONE_NEWNET = 0x40000000;

// Equal only when both strings end together: "4096" does not match "4096\n", so the sysctl checks
// spell out the newline.
bool same(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

long read_text(const char *path, char *buf, long size)
{
    long fd = sys_open(path, 0);
    if (fd < 0)
        return fd;
    long n = sys_read((int)fd, buf, size - 1);
    sys_close((int)fd);
    // The read leaves one byte free, so index n is at most size - 1. A failed open returns earlier
    // and leaves buf unwritten.
    buf[n > 0 ? n : 0] = 0;
    return n;
}

long write_text(const char *path, const char *text)
{
    long fd = sys_open(path, 1);
    if (fd < 0)
        return fd;
    long len = 0;
    while (text[len])
        len++;
    long n = sys_write((int)fd, text, len);
    sys_close((int)fd);
    return n;
}

// The "sockets: used" count of the current name space, -1 when unreadable.
long sockets_used()
{
    char text[512];
    if (read_text("/proc/net/sockstat", text, sizeof text) <= 0)
        return -1;
    const char *p = strstr(text, "sockets: used ");
    if (!p)
        return -1;
    long n = 0;
    // Skips the 14 characters of the key and stops at the first non-digit: "sockets: used 12\n"
    // gives 1, then 1 * 10 + 2 = 12.
    for (p += 14; *p >= '0' && *p <= '9'; p++)
        n = n * 10 + (*p - '0');
    return n;
}

long read_ns_link(char *buf, long size)
{
    long n = sys(__NR_readlink, "/proc/self/ns/net", buf, size - 1);
    // readlink adds no terminator, so one byte was kept back for it.
    buf[n > 0 ? n : 0] = 0;
    return n;
}
} // namespace

int main(int, char **, char **)
{
    char before[64], after[64], back[64];
    CHECK("the initial name-space link reads", read_ns_link(before, sizeof before) > 4);
    CHECK("it names the net kind", before[0] == 'n' && before[1] == 'e' && before[2] == 't' && before[3] == ':');
    const long old = sys_open("/proc/self/ns/net", 0);
    CHECK("the initial name-space file opens", old >= 0);

    char was[16], now[16];
    CHECK("net/core/somaxconn reads", read_text("/proc/sys/net/core/somaxconn", was, sizeof was) > 0);
    CHECK("it starts at 4096", same(was, "4096\n"));
    // Changed before unshare, so that reading 4096 in the new name space shows a default and not a
    // copy of this value.
    CHECK_EQ("and takes a new value", write_text("/proc/sys/net/core/somaxconn", "1000\n"), 5);

    // Without CAP_SYS_ADMIN neither a new name space nor a join.
    long pid = sys_fork();
    if (pid == 0) {
        // Giving up root drops the capabilities for good, so a child does it and the parent keeps
        // its own for the later calls. Exit codes 1 to 3 tell which step went wrong.
        if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
            sys_exit(2);
        if (sys(__NR_unshare, CLONE_NEWNET) != -EPERM)
            sys_exit(3);
        sys_exit(sys(__NR_setns, old, CLONE_NEWNET) == -EPERM ? 0 : 1);
    }
    int status = -1;
    CHECK_EQ("the unprivileged child is reaped", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK("unshare and setns were refused with EPERM", wait_exited(status) && wait_exit_code(status) == 0);

    // The protocol listing: its header, and the slab column of a protocol
    // without a cache of its own.
    static char protocols[8192];
    CHECK("/proc/net/protocols reads", read_text("/proc/net/protocols", protocols, sizeof protocols) > 0);
    CHECK("its header line",
          strstr(protocols, "protocol  size sockets  memory press maxhdr  slab module     cl co di ac io in de sh ss "
                            "gs se re sp bi br ha uh gp em\n") == protocols);
    // The leading newline ties the match to the start of a row. The slab text may also occur in
    // later rows, so it counts only when found before this row's end.
    const char *nl = strstr(protocols, "\nNETLINK ");
    const char *nl_end = nl ? strstr(nl + 1, "\n") : nullptr;
    const char *nl_slab = nl ? strstr(nl, "   no   kernel") : nullptr;
    CHECK("the netlink row has no cache", nl_slab && nl_end && nl_slab < nl_end);
    const char *ux = strstr(protocols, "\nUNIX ");
    const char *ux_end = ux ? strstr(ux + 1, "\n") : nullptr;
    const char *ux_slab = ux ? strstr(ux, "   yes  kernel") : nullptr;
    CHECK("the local-socket row has one", ux_slab && ux_end && ux_slab < ux_end);

    const long used_first = sockets_used();
    CHECK("the initial name space counts its sockets", used_first >= 0);

    CHECK_EQ("unshare of the network name space", sys(__NR_unshare, CLONE_NEWNET), 0);
    CHECK("the new link reads", read_ns_link(after, sizeof after) > 4);
    CHECK("the new name space has another inode number", !same(before, after));
    CHECK("the new name space has its own somaxconn",
          read_text("/proc/sys/net/core/somaxconn", now, sizeof now) > 0 && same(now, "4096\n"));
    const long sysnet = sys_open("/proc/sys/net", 0x4000 /* O_DIRECTORY */);
    CHECK("and /proc/sys/net", sysnet >= 0);
    sys_close((int)sysnet);
    const long net = sys_open("/proc/self/net/stat", 0);
    CHECK("the new name space has its /proc/net", net >= 0);
    sys_close((int)net);

    // A socket made here counts here only.
    const long used_new = sockets_used();
    CHECK("the new name space counts its own sockets", used_new >= 0);
    // Stays open until after the return to the initial name space; closed earlier, it could not
    // show that the other count ignores it.
    const long sock = sys(__NR_socket, 16, 3, 0);
    CHECK("a netlink socket opens", sock >= 0);
    CHECK_EQ("and is counted in the new name space", sockets_used(), used_new + 1);

    // A child made with the flag gets yet another one, freed when it exits.
    pid = sys(__NR_clone, CLONE_NEWNET | 17, 0, 0, 0, 0);
    if (pid == 0) {
        char mine[64];
        read_ns_link(mine, sizeof mine);
        sys_exit(!same(mine, after) && !same(mine, before) ? 0 : 1);
    }
    CHECK_EQ("the cloned child is reaped", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK("the child ran in a name space of its own", wait_exited(status) && wait_exit_code(status) == 0);

    CHECK_EQ("setns back to the initial name space", sys(__NR_setns, old, CLONE_NEWNET), 0);
    read_ns_link(back, sizeof back);
    CHECK("the initial name space again", same(before, back));
    CHECK_EQ("whose count the other name space's socket left alone", sockets_used(), used_first);
    sys_close((int)sock);
    CHECK("with its changed somaxconn", read_text("/proc/sys/net/core/somaxconn", now, sizeof now) > 0 &&
                                            same(now, "1000\n"));
    CHECK_EQ("which goes back", write_text("/proc/sys/net/core/somaxconn", was), 5);
    // The caller is still privileged here, so the refusal comes from the kind not matching the
    // file.
    CHECK_EQ("a network file for another kind is refused", sys(__NR_setns, old, 0x04000000), -EINVAL);
    sys_close((int)old);
    return 0;
}
