// The /proc/PID directories of live tables as a program sees them: its own
// descriptors under fd and fdinfo, its name spaces under ns, /proc/net, and
// a second /proc with hidepid=2 seen by a user without privilege.
#include "lib/user.h"

namespace {

constexpr int O_CREAT = 0100, O_DIRECTORY = 040000, O_CLOEXEC = 02000000;
constexpr int AT_FDCWD = -100, AT_SYMLINK_NOFOLLOW = 0x100;

// The few statx fields that the cases compare, in host form.
struct stat_view {
    unsigned nlink, uid, mode;
    unsigned long long ino;
};

// Stats a path through raw statx and picks the fields out of the reply by byte offset. With follow
// false it describes a symbolic link itself. On failure the negative error comes back and *s keeps
// its old contents.
long stat_of(const char *path, stat_view *s, bool follow = true)
{
    alignas(8) unsigned char stx[256] = {};
    long r = sys(__NR_statx, AT_FDCWD, path, follow ? 0 : AT_SYMLINK_NOFOLLOW, 0x7ff, stx);
    if (r < 0)
        return r;
    // The kernel fills the reply in the machine's byte order, which is big-endian here: bytes 00
    // 00 03 e8 read as 1000.
    auto be32 = [&](int off) { return (unsigned)stx[off] << 24 | stx[off + 1] << 16 | stx[off + 2] << 8 | stx[off + 3]; };
    s->nlink = be32(16);
    s->uid = be32(20);
    s->mode = (unsigned)(stx[28] << 8 | stx[29]);
    s->ino = (unsigned long long)be32(32) << 32 | be32(36);
    return 0;
}

// The names of a directory other than "." and "..", each followed by '\n'.
long list_dir(const char *dir, char *out, unsigned long size)
{
    long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return fd;
    unsigned long used = 0;
    alignas(8) char buf[2048];
    for (;;) {
        long n = sys(__NR_getdents64, fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        // The record length sits at byte 16, big-endian, and the name at byte 19. The offset moves
        // on before the dot names are skipped, so a skipped entry still makes progress.
        for (long off = 0; off < n;) {
            const char *name = buf + off + 19;
            unsigned short reclen = (unsigned short)((unsigned char)buf[off + 16] << 8 | (unsigned char)buf[off + 17]);
            off += reclen;
            if (!strcmp(name, ".") || !strcmp(name, ".."))
                continue;
            unsigned long len = strlen(name);
            // The 2 keeps room for this name's newline and for the final terminator.
            if (used + len + 2 > size)
                break;
            memcpy(out + used, name, len);
            used += len;
            out[used++] = '\n';
        }
    }
    out[used] = 0;
    sys_close((int)fd);
    return (long)used;
}

// readlink writes no terminator, so one byte is held back for it and a failed call leaves an empty
// string. The result is the length without the terminator, or the negative error. A target longer
// than size - 1 is cut short.
long read_link(const char *path, char *buf, unsigned long size)
{
    long n = sys(__NR_readlink, path, buf, size - 1);
    buf[n > 0 ? n : 0] = 0;
    return n;
}

// Does a single read, so at most size - 1 bytes arrive. The buffer is terminated after a read even
// when that read fails, but stays untouched when the open fails.
long user_read_file(const char *path, char *buf, unsigned long size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = sys_read((int)fd, buf, size - 1);
    sys_close((int)fd);
    buf[n > 0 ? n : 0] = 0;
    return n;
}

// Takes a length because the names are slices of a listing and end in a newline, not a zero byte.
// An empty slice is no number.
bool is_number(const char *s, unsigned long len)
{
    if (!len)
        return false;
    for (unsigned long i = 0; i < len; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// Each line of a listing that is a number, in order.
unsigned numbers_of(const char *listing, long *out, unsigned max)
{
    unsigned n = 0;
    for (const char *p = listing; *p;) {
        // The newline must be there, as list_dir writes one after each name. Other names are
        // passed over, and so are numbers beyond max.
        const char *e = strchr(p, '\n');
        if (is_number(p, (unsigned long)(e - p)) && n < max) {
            long v = 0;
            // "12" goes 0, 1, 12.
            for (const char *q = p; q < e; q++)
                v = v * 10 + (*q - '0');
            out[n++] = v;
        }
        p = e + 1;
    }
    return n;
}

bool contains(const long *v, unsigned n, long x)
{
    for (unsigned i = 0; i < n; i++)
        if (v[i] == x)
            return true;
    return false;
}

// Scratch shared by the cases below. Each listing, link or file read into it replaces the last, so
// results must be checked before the next call.
char text[4096];
char path[96];

// Holds three descriptors open, one read-only, one write-only and one close-on-exec, and finds
// each again through its link and its fdinfo text.
void fd_cases()
{
    long r = sys_open("/test/fixture", O_RDONLY);
    long w = sys_open("/procdirs-w", O_CREAT | O_WRONLY, 0644);
    long c = sys_open("/test/fixture", O_RDONLY | O_CLOEXEC);
    CHECK("three files open", r >= 0 && w >= 0 && c >= 0);
    CHECK("fd lists", list_dir("/proc/self/fd", text, sizeof text) > 0);
    long fds[32];
    unsigned n = numbers_of(text, fds, 32);
    // Starts false for an empty list, which would otherwise pass as ascending.
    bool ascending = n > 0;
    for (unsigned i = 1; i < n; i++)
        ascending = ascending && fds[i - 1] < fds[i];
    CHECK("in ascending order", ascending);
    CHECK("with the three descriptors", contains(fds, n, r) && contains(fds, n, w) && contains(fds, n, c));
    unsigned lines = 0;
    for (const char *p = text; *p; p++)
        lines += *p == '\n';
    // Equal only if no name was skipped as a non-number and the 32 slots were enough.
    CHECK_EQ("and only numbers", lines, n);

    snprintf(path, sizeof path, "/proc/self/fd/%ld", r);
    CHECK_EQ("the link reads the open file's path", read_link(path, text, sizeof text), 13);
    CHECK("which is /test/fixture", !strcmp(text, "/test/fixture"));
    stat_view s;
    CHECK_EQ("lstat of the read-only link", stat_of(path, &s, false), 0);
    // 0120000 marks a symbolic link. The owner bits follow the open mode: 0500 for reading, and
    // 0300 for writing below.
    CHECK_EQ("mode 0120500", s.mode, 0120500);
    snprintf(path, sizeof path, "/proc/self/fd/%ld", w);
    CHECK_EQ("lstat of the write-only link", stat_of(path, &s, false), 0);
    CHECK_EQ("mode 0120300", s.mode, 0120300);
    // Following the link opens the file itself.
    long again = sys_open(path, O_WRONLY);
    CHECK("opening it through the link", again >= 0);
    CHECK_EQ("writes the same file", sys_write((int)again, "abc", 3), 3);
    sys_close((int)again);
    stat_view file;
    CHECK_EQ("stat of the file", stat_of("/procdirs-w", &file), 0);
    CHECK_EQ("and stat through the link agree", stat_of(path, &s), 0);
    CHECK("on the inode", s.ino == file.ino);

    // For descriptor 5 this would ask for "05", which must not be taken as 5.
    snprintf(path, sizeof path, "/proc/self/fd/0%ld", r);
    CHECK_EQ("a leading zero names nothing", stat_of(path, &s, false), -ENOENT);

    // Gives fdinfo a position other than 0 to show.
    CHECK_EQ("seek the close-on-exec file", sys(__NR_lseek, c, 7, 0), 7);
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", c);
    CHECK("fdinfo reads", user_read_file(path, text, sizeof text) > 0);
    CHECK("starting with the position", !strncmp(text, "pos:\t7\nflags:\t0", 15));
    unsigned long flags = 0;
    // Byte 14 is the leading 0 of the octal flags: "pos:", a tab, one digit and a newline make 7
    // bytes, and "flags:" with its tab 7 more. This holds while the position has one digit.
    for (const char *p = text + 14; *p >= '0' && *p <= '7'; p++)
        flags = flags * 8 + (unsigned long)(*p - '0');
    // The lowest two bits are the access mode, 0 for read-only and 1 for write-only.
    CHECK("flags hold close-on-exec and read-only", (flags & 02000000) && !(flags & 3));
    CHECK("then the mount id", strstr(text, "\nmnt_id:\t") != nullptr);
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", w);
    CHECK("the write-only one", user_read_file(path, text, sizeof text) > 0);
    // The 3 bytes written above went through a separate open of the file, which has its own
    // position, so this one has not moved.
    CHECK("is at 0", !strncmp(text, "pos:\t0\nflags:\t0", 15));
    flags = 0;
    for (const char *p = text + 14; *p >= '0' && *p <= '7'; p++)
        flags = flags * 8 + (unsigned long)(*p - '0');
    CHECK("write-only, without close-on-exec", (flags & 3) == 1 && !(flags & 02000000));
    sys_close((int)w);
    snprintf(path, sizeof path, "/proc/self/fd/%ld", w);
    CHECK_EQ("a closed descriptor is gone", stat_of(path, &s, false), -ENOENT);
    sys_close((int)r);
    sys_close((int)c);
}

// The program's own text is a file mapping at 0x10000000.
void map_files_cases()
{
    CHECK("map_files lists", list_dir("/proc/self/map_files", text, sizeof text) > 0);
    const char *text_map = strstr(text, "10000000-");
    CHECK("with the program text", text_map == text);
    // The rest builds its path from the first line, so it goes on only if that line is the
    // program's text.
    if (text_map != text)
        return;
    char name[64] = "/proc/self/map_files/";
    unsigned long at = strlen(name);
    // Appends the first name of the listing, the address range, and keeps a byte for the
    // terminator.
    for (const char *p = text; *p != '\n' && at + 1 < sizeof name; p++)
        name[at++] = *p;
    name[at] = 0;
    char link[64];
    CHECK_EQ("its link reads the program's path", read_link(name, link, sizeof link), 14);
    CHECK("which is /test/procdirs", !strcmp(link, "/test/procdirs"));
    stat_view s;
    CHECK_EQ("lstat of it", stat_of(name, &s, false), 0);
    // The link type 0120000 with owner read alone.
    CHECK_EQ("a read-only link", s.mode, 0120400);
    stat_view prog;
    CHECK_EQ("root may follow it", stat_of(name, &s), 0);
    CHECK_EQ("to the program", stat_of("/test/procdirs", &prog), 0);
    CHECK("the same inode", s.ino == prog.ino);
    // A well-formed range name, but it matches no mapping.
    CHECK_EQ("a range that is not mapped", stat_of("/proc/self/map_files/1000-2000", &s, false), -ENOENT);
}

void ns_cases()
{
    CHECK("ns lists", list_dir("/proc/self/ns", text, sizeof text) > 0);
    CHECK("the eight kinds in order", !strcmp(text, "net\nuts\nipc\npid\npid_for_children\nuser\nmnt\ncgroup\n"));
    // pid_for_children is left out because its link text starts with "pid" and not with its own
    // name; it is compared separately below.
    static const char *const kinds[] = {"net", "uts", "ipc", "pid", "user", "mnt", "cgroup"};
    char link[64];
    for (const char *k : kinds) {
        snprintf(path, sizeof path, "/proc/self/ns/%s", k);
        long n = read_link(path, link, sizeof link);
        unsigned long klen = strlen(k);
        // Kind, colon, bracket, at least one digit and a bracket make klen + 4 characters. The
        // length test comes first and keeps link[n - 1] inside the text.
        bool shape = n > (long)klen + 3 && !strncmp(link, k, klen) && link[klen] == ':' && link[klen + 1] == '[' &&
                     link[n - 1] == ']';
        CHECK("the link reads kind:[number]", shape);
        unsigned long long num = 0;
        // Starts just after the "[" and stops at the "]".
        for (const char *p = link + klen + 2; *p >= '0' && *p <= '9'; p++)
            num = num * 10 + (unsigned long long)(*p - '0');
        stat_view s;
        CHECK_EQ("following it reaches the name-space file", stat_of(path, &s), 0);
        CHECK("whose inode is the number", s.ino == num);
    }
    char pid[64];
    read_link("/proc/self/ns/pid", pid, sizeof pid);
    read_link("/proc/self/ns/pid_for_children", link, sizeof link);
    CHECK("pid_for_children reads like pid", !strcmp(pid, link));
    // Called directly, since read_link would hold back a byte. readlink cuts the text without an
    // error and returns the bytes it stored.
    CHECK_EQ("a short buffer gets the start", sys(__NR_readlink, "/proc/self/ns/pid", link, 3), 3);
    stat_view s;
    CHECK_EQ("no time kind", stat_of("/proc/self/ns/time", &s, false), -ENOENT);
}

void net_cases()
{
    char link[32];
    CHECK_EQ("/proc/net is a link", read_link("/proc/net", link, sizeof link), 8);
    CHECK("to self/net", !strcmp(link, "self/net"));
    stat_view s;
    CHECK_EQ("/proc/net/stat", stat_of("/proc/net/stat", &s), 0);
    CHECK_EQ("is a directory", s.mode & 0170000, 0040000);
    CHECK("/proc/self/net lists", list_dir("/proc/self/net", text, sizeof text) >= 0);
    // Matches a whole name, at the start or after a newline, so that a name such as "netstat" does
    // not count.
    CHECK("stat in it", !strncmp(text, "stat\n", 5) || strstr(text, "\nstat\n"));
    CHECK_EQ("/proc/self/net", stat_of("/proc/self/net", &s), 0);
    // Two links belong to the directory itself, and the stat directory adds at least a third.
    CHECK("counts its subdirectories", s.nlink >= 3);
}

// In a child that gave up root: 0 when every case held, else the case number.
int stranger(const char *mnt)
{
    // Group 0 would still pass the mount's gid= rule.
    if (sys(__NR_setgroups, 0, nullptr) || sys(__NR_setresgid, 1000, 1000, 1000) ||
        sys(__NR_setresuid, 1000, 1000, 1000))
        return 1;
    char list[1024];
    if (list_dir(mnt, list, sizeof list) <= 0)
        return 2;
    long pids[16];
    // With hidepid=2 exactly one number may be left, the child's own. Other users' processes
    // vanish from the listing, and the lookup of process 1 below fails with -ENOENT, not with a
    // refusal.
    unsigned n = numbers_of(list, pids, 16);
    if (n != 1 || pids[0] != sys_getpid()) {
        printf("%s lists %s", mnt, list);
        return 3;
    }
    stat_view s;
    snprintf(path, sizeof path, "%s/1", mnt);
    if (stat_of(path, &s) != -ENOENT)
        return 4;
    // Giving up root made the process non-dumpable: its files belong to
    // root while its directory stays its own, until it is dumpable again.
    if (stat_of("/proc/self", &s) || s.uid != 1000)
        return 5;
    if (stat_of("/proc/self/status", &s) || s.uid != 0)
        return 6;
    // Once the prctl has made the process dumpable, the same file changes owner from 0 to 1000.
    if (sys(__NR_prctl, 4, 1, 0, 0, 0) || stat_of("/proc/self/status", &s) || s.uid != 1000)
        return 7;
    // Its own mapped-file links can be read but not followed without privilege.
    if (list_dir("/proc/self/map_files", list, sizeof list) <= 0)
        return 8;
    char name[48] = "/proc/self/map_files/";
    unsigned long at = strlen(name);
    for (const char *p = list; *p && *p != '\n' && at + 1 < sizeof name; p++)
        name[at++] = *p;
    name[at] = 0;
    // The first stat looks at the link itself and must succeed; the second follows it and must be
    // refused.
    if (stat_of(name, &s, false) || stat_of(name, &s) != -EPERM)
        return 9;
    return 0;
}

// hidepid=noaccess: a child without privilege lists process 1 but may not
// enter its directory.
int noaccess_stranger(const char *mnt)
{
    // The user id goes last, because giving it up also gives up the right to change the groups.
    if (sys(__NR_setgroups, 0, nullptr) || sys(__NR_setresgid, 1000, 1000, 1000) ||
        sys(__NR_setresuid, 1000, 1000, 1000))
        return 1;
    // Every process is listed, kernel threads too, and their number
    // follows the load: room for far more than there are.
    static char list[8192];
    if (list_dir(mnt, list, sizeof list) <= 0)
        return 2;
    static long pids[512];
    unsigned n = numbers_of(list, pids, 512);
    if (!contains(pids, n, 1) || !contains(pids, n, sys_getpid()))
        return 3;
    snprintf(path, sizeof path, "%s/1", mnt);
    // Unlike under hidepid=2, the directory exists for this user and refuses entry with -EPERM.
    if (sys(__NR_chdir, path) != -EPERM)
        return 4;
    snprintf(path, sizeof path, "%s/%ld", mnt, sys_getpid());
    if (sys(__NR_chdir, path) != 0)
        return 5;
    return 0;
}

void hidepid_cases()
{
    CHECK_EQ("a second mount point", sys(__NR_mkdir, "/procdirs-p", 0755), 0);
    CHECK_EQ("proc with hidepid=2", sys(__NR_mount, "proc", "/procdirs-p", "proc", 0, "hidepid=2"), 0);
    // The newlines on both sides make 1 a whole name, so 11 or 21 would not pass for it.
    CHECK("root sees process 1 there", list_dir("/procdirs-p", text, sizeof text) > 0 && strstr(text, "\n1\n"));
    long pid = sys_fork();
    // sys_exit ends the child here, so the checks below run in the parent alone, which is still
    // root and can unmount.
    if (pid == 0)
        sys_exit(stranger("/procdirs-p"));
    int status = -1;
    CHECK_EQ("the stranger is reaped", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK("and saw only itself", wait_exited(status));
    // The exit code is the number of the case that failed, or 0.
    CHECK_EQ("case", wait_exit_code(status), 0);
    // Unmounted first, so the second mount with the other option stands alone on the directory.
    CHECK_EQ("unmounted", sys(__NR_umount2, "/procdirs-p", 0), 0);

    CHECK_EQ("proc with hidepid=noaccess", sys(__NR_mount, "proc", "/procdirs-p", "proc", 0, "hidepid=noaccess"), 0);
    pid = sys_fork();
    if (pid == 0)
        sys_exit(noaccess_stranger("/procdirs-p"));
    status = -1;
    CHECK_EQ("the second stranger is reaped", sys_wait4((int)pid, &status, 0, nullptr), pid);
    // A child that did not exit by itself counts as -1, so its status cannot pass for code 0.
    CHECK_EQ("listed process 1 and was refused its directory", wait_exited(status) ? wait_exit_code(status) : -1, 0);
    CHECK_EQ("unmounted again", sys(__NR_umount2, "/procdirs-p", 0), 0);
}

} // namespace

int main(int, char **, char **)
{
    fd_cases();
    map_files_cases();
    ns_cases();
    net_cases();
    hidepid_cases();
    return 0;
}
