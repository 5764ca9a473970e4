// The mount tables in /proc: the mountinfo line of the root and of a tmpfs
// whose source and mount point need escaping, the six-field /proc/mounts
// form, mountstats, shared and master tags, poll after a change, reading in
// one-byte steps, and a chrooted reader seeing only what is below its root.
#include "lib/user.h"

namespace {

constexpr long CLONE_NEWNS = 0x20000;
constexpr long MS_BIND = 0x1000, MS_REC = 0x4000, MS_PRIVATE = 0x40000, MS_SLAVE = 0x80000, MS_SHARED = 0x100000;
constexpr short POLLIN = 0x1, POLLPRI = 0x2, POLLERR = 0x8;

struct pollfd32 {
    int fd;
    short events, revents;
};

// Both buffers are reused by several reads, so a line that is needed later is copied to the stack
// with line_with before the next read overwrites it.
char text[8192], again[8192];

// The line of the table that contains needle, copied to out; false if none.
bool line_with(const char *table, const char *needle, char *out, unsigned long size)
{
    // Only the first match counts, so each caller picks a needle that stands in one line alone,
    // mostly by putting the blanks around a field into it.
    const char *at = strstr(table, needle);
    if (!at)
        return false;
    const char *start = at;
    // Walks back from the match to the line's first byte. The test against table comes first, so a
    // match in the first line never reads before the buffer.
    while (start > table && start[-1] != '\n')
        start--;
    const char *end = strchr(at, '\n');
    unsigned long n = end ? (unsigned long)(end - start) : strlen(start);
    // A line too long for out is cut to size - 1 bytes and still counts as found, unlike in field,
    // which refuses a field that does not fit.
    if (n >= size)
        n = size - 1;
    memcpy(out, start, n);
    out[n] = 0;
    return true;
}

// Field i (from 0) of a line of blank-separated fields.
bool field(const char *line, int i, char *out, unsigned long size)
{
    // Skips one blank per field: for i = 2 in "a b c" the pointer moves to "b c" and then to "c".
    // Running out of blanks means the line has no such field.
    for (; i > 0; i--) {
        line = strchr(line, ' ');
        if (!line)
            return false;
        line++;
    }
    // The last field has no blank after it and runs to the end of the string. No newline gets in,
    // since line_with stops before it.
    const char *end = strchr(line, ' ');
    unsigned long n = end ? (unsigned long)(end - line) : strlen(line);
    if (n >= size)
        return false;
    memcpy(out, line, n);
    out[n] = 0;
    return true;
}

void root_line()
{
    CHECK("mountinfo reads", user_read_file("/proc/self/mountinfo", text, sizeof(text)) > 0);
    char line[256], f[64];
    // Fields 3 and 4 of a mountinfo line are the root within the file system and the mount point,
    // so the needle finds the line where both are a lone slash.
    CHECK("the root has a line", line_with(text, " / / ", line, sizeof(line)));
    printf("  root: %s\n", line);
    CHECK("its root and mount point are /", field(line, 3, f, sizeof(f)) && !strcmp(f, "/") &&
                                                field(line, 4, f, sizeof(f)) && !strcmp(f, "/"));
    CHECK("its device numbers", field(line, 2, f, sizeof(f)) && strchr(f, ':'));
    CHECK("read-write", field(line, 5, f, sizeof(f)) && !strncmp(f, "rw", 2));
    // Optional tags may stand between the mount options and the dash, so what follows is counted
    // from the dash. At dash + 3 field 0 is the type, 1 the source and 2 the super block's
    // options.
    const char *dash = strstr(line, " - ");
    CHECK("then the type, rootfs as source, and the super block's options",
          dash && field(dash + 3, 1, f, sizeof(f)) && !strcmp(f, "rootfs") && field(dash + 3, 2, f, sizeof(f)) &&
              !strncmp(f, "rw", 2));
    CHECK("/proc/mounts is the self link", user_read_file("/proc/mounts", again, sizeof(again)) > 0);
    // Field 5 being "0" while field 6 is missing proves that there are exactly six fields.
    CHECK("whose root line has six fields", line_with(again, "rootfs / ", line, sizeof(line)) &&
                                                field(line, 5, f, sizeof(f)) && !strcmp(f, "0") &&
                                                !field(line, 6, f, sizeof(f)));
}

// In a private name space: the escaped tables, tags and poll.
int tables()
{
    // The mounts made from here on belong to this child's name space. None is unmounted here, yet
    // main can remove both directories afterwards.
    CHECK_EQ("a private name space", sys(__NR_unshare, CLONE_NEWNS), 0);
    // Private mounts carry no tag, and the check further down relies on that when it expects the
    // dash right after "rw,relatime". It also keeps the new mounts from spreading to the parent's
    // name space.
    CHECK_EQ("everything private in it", sys(__NR_mount, 0, "/", 0, MS_REC | MS_PRIVATE, 0), 0);
    long fd = sys_open("/proc/self/mountinfo", O_RDONLY);
    CHECK("mountinfo opens for polling", fd >= 0);
    pollfd32 p = {(int)fd, (short)(POLLIN | POLLPRI), 0};
    // The time-out of 0 makes poll return at once with the present state.
    CHECK_EQ("poll before a change", sys(__NR_poll, &p, 1, 0), 1);
    CHECK_EQ("reports readable only", p.revents, POLLIN);

    // The source holds a blank, a newline and a backslash, which the tables must write in octal:
    // 32 is \040, 10 is \012 and 92 is \134. Left raw, the blank would split the field and the
    // newline the line.
    CHECK_EQ("a source that needs escaping", sys(__NR_mount, "a b\nc\\d", "/mi t", "tmpfs", 0, 0), 0);
    p.revents = 0;
    CHECK_EQ("poll after the mount", sys(__NR_poll, &p, 1, 0), 1);
    // POLLERR was not asked for in events, as poll reports it regardless.
    CHECK_EQ("reports the change", p.revents, POLLIN | POLLPRI | POLLERR);
    p.revents = 0;
    // The poll before this one has used up the change for this open file, so only the readable bit
    // is left.
    sys(__NR_poll, &p, 1, 0);
    CHECK_EQ("once", p.revents, POLLIN);
    sys_close((int)fd);

    char line[256];
    CHECK("/proc/mounts reads", user_read_file("/proc/mounts", text, sizeof(text)) > 0);
    CHECK("its line is escaped", line_with(text, "/mi\\040t", line, sizeof(line)));
    CHECK("and is the six-field form", !strcmp(line, "a\\040b\\012c\\134d /mi\\040t tmpfs rw,relatime 0 0"));
    printf("  mounts: %s\n", line);
    CHECK("mountinfo reads", user_read_file("/proc/self/mountinfo", text, sizeof(text)) > 0);
    CHECK("its line", line_with(text, " /mi\\040t ", line, sizeof(line)));
    printf("  mountinfo: %s\n", line);
    const char *dash = strstr(line, " - ");
    CHECK("root, mount point and options", strstr(line, " / /mi\\040t rw,relatime - tmpfs ") != nullptr);
    // 28 is the length of the expected text: 9 for the type with its blanks, 16 for the escaped
    // source and 3 for " rw".
    CHECK("type, escaped source, super-block options", dash && !strncmp(dash, " - tmpfs a\\040b\\012c\\134d rw", 28));
    CHECK("mountstats reads", user_read_file("/proc/self/mountstats", text, sizeof(text)) > 0);
    CHECK("and names it", strstr(text, "device a\\040b\\012c\\134d mounted on /mi\\040t with fstype tmpfs\n"));

    // The order matters: a bind of a mount that is already shared joins its peer group, and
    // turning the bind into a slave then makes that group its master. Bound first, the copy would
    // have no group to follow.
    CHECK_EQ("make it shared", sys(__NR_mount, 0, "/mi t", 0, MS_SHARED, 0), 0);
    CHECK_EQ("bind it", sys(__NR_mount, "/mi t", "/mi-b", 0, MS_BIND, 0), 0);
    CHECK_EQ("make the bind a slave", sys(__NR_mount, 0, "/mi-b", 0, MS_SLAVE, 0), 0);
    user_read_file("/proc/self/mountinfo", text, sizeof(text));
    char shared[64], master[64];
    // Field 6 is the first one after the mount options, where the tags stand.
    CHECK("the shared mount's tag", line_with(text, " /mi\\040t ", line, sizeof(line)) &&
                                        field(line, 6, shared, sizeof(shared)) && !strncmp(shared, "shared:", 7));
    CHECK("the slave's tag", line_with(text, " /mi-b ", line, sizeof(line)) &&
                                 field(line, 6, master, sizeof(master)) && !strncmp(master, "master:", 7));
    // Both prefixes are 7 characters long, so the rest is the group's number: "shared:3" and
    // "master:3" would compare "3" with "3".
    CHECK("names the shared group", !strcmp(shared + 7, master + 7));

    // One byte per read gives the same text as one big read.
    long whole = user_read_file("/proc/self/mountinfo", text, sizeof(text));
    fd = sys_open("/proc/self/mountinfo", O_RDONLY);
    long n = 0;
    // Stops one byte short of the buffer to leave room for the terminator, and earlier at the end
    // of the file or on an error.
    while (n < (long)sizeof(again) - 1 && sys_read((int)fd, again + n, 1) == 1)
        n++;
    again[n] = 0;
    sys_close((int)fd);
    CHECK_EQ("one-byte reads give as many bytes", n, whole);
    CHECK("and the same text", !strcmp(text, again));
    return check_failures;
}

// A reader chrooted into the tmpfs sees it as / and nothing above it.
int chrooted()
{
    CHECK_EQ("a private name space", sys(__NR_unshare, CLONE_NEWNS), 0);
    sys(__NR_mount, 0, "/", 0, MS_REC | MS_PRIVATE, 0);
    CHECK_EQ("a tmpfs", sys(__NR_mount, "inside", "/mi t", "tmpfs", 0, 0), 0);
    // The directory is made inside the tmpfs and proc mounted on it before the chroot, because the
    // tables are read through /proc under the new root.
    sys(__NR_mkdir, "/mi t/proc", 0555);
    CHECK_EQ("/proc inside it", sys(__NR_mount, "proc", "/mi t/proc", "proc", 0, 0), 0);
    CHECK_EQ("chroot", sys(__NR_chroot, "/mi t"), 0);
    // chroot leaves the working directory where it was, so it is moved into the new root
    // separately.
    sys(__NR_chdir, "/");
    CHECK("mounts reads", user_read_file("/proc/self/mounts", text, sizeof(text)) > 0);
    // The 15 characters compared sit at the very start of the text, so the tmpfs must also be the
    // first line.
    CHECK("the tmpfs is the root", !strncmp(text, "inside / tmpfs ", 15));
    CHECK("the old root is left out", !strstr(text, "rootfs"));
    CHECK("mountstats leaves it out too", user_read_file("/proc/self/mountstats", again, sizeof(again)) > 0 &&
                                              !strstr(again, "rootfs") && strstr(again, " mounted on /proc "));
    return check_failures;
}

} // namespace

int main(int, char **, char **)
{
    // The two results are joined with a bitwise or, which is 0 only if both calls returned 0.
    CHECK_EQ("mount points", sys(__NR_mkdir, "/mi t", 0755) | sys(__NR_mkdir, "/mi-b", 0755), 0);
    root_line();
    // Both cases run in children because unshare and chroot change the calling process for good.
    CHECK_EQ("escaping, tags and poll", run_in_child(tables), 0);
    CHECK_EQ("a chrooted reader", run_in_child(chrooted), 0);
    CHECK_EQ("the mount points go", sys(__NR_rmdir, "/mi t") | sys(__NR_rmdir, "/mi-b"), 0);
    return 0;
}
