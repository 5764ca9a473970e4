// Mount propagation from user space, on tmpfs mounts in private mount name
// spaces: shared peers made by a bind, a slave that receives but does not
// send, private and unbindable mounts, recursive changes, and a child name
// space that stays a peer until it makes itself a slave.
#include "lib/user.h"

namespace {

// CLONE_NEWNS and MS_UNBINDABLE have the same value but go to different calls. The MS_ values are
// separate bits that can be joined, so MS_REC | MS_PRIVATE is 0x44000.
constexpr long CLONE_NEWNS = 0x20000;
constexpr long MS_BIND = 0x1000, MS_REC = 0x4000, MS_UNBINDABLE = 0x20000, MS_PRIVATE = 0x40000,
               MS_SLAVE = 0x80000, MS_SHARED = 0x100000;
constexpr int O_CREAT = 0100;

long tmpfs_at(const char *at) { return sys(__NR_mount, "none", at, "tmpfs", 0, 0); }
// A type change uses just the target and the flags, so the source, file system type and data stay
// 0. Adding MS_REC applies it to the mounts below as well.
long make(const char *at, long type) { return sys(__NR_mount, 0, at, 0, type, 0); }
// Without MS_REC the bind copies one mount and leaves out those mounted below it.
long bind(const char *from, const char *to) { return sys(__NR_mount, from, to, 0, MS_BIND, 0); }
long mkdir(const char *p) { return sys(__NR_mkdir, p, 0755); }
long umount(const char *p) { return sys(__NR_umount2, p, 0); }

// The file serves as a marker. It lives in the mounted tmpfs and not in the directory beneath, so
// its path exists just where that mount is visible. Without O_EXCL an existing file also counts as
// success.
bool touch(const char *p)
{
    long fd = sys_open(p, O_CREAT | O_RDWR, 0644);
    if (fd < 0)
        return false;
    sys_close((int)fd);
    return true;
}

// Each tags_of call overwrites this buffer and cuts its lines apart, so callers get their result
// in a buffer of their own.
char info[8192];

// The optional fields of the mount point's mountinfo line (between the
// options and " - "), or null when it has no line.
const char *tags_of(const char *mountpoint, char *out, unsigned long size)
{
    if (user_read_file("/proc/self/mountinfo", info, sizeof(info)) <= 0)
        return nullptr;
    for (char *line = info; *line;) {
        char *end = strchr(line, '\n');
        // A last line without a newline is not parsed, as it may be cut off.
        if (!end)
            break;
        *end = 0;
        // id parent dev root mountpoint options [tags] - ...
        char *f = line;
        // Each step moves past one space. In "36 25 0:30 / /prop/a rw shared:5 - tmpfs none rw"
        // four steps leave f at "/prop/a".
        for (int i = 0; i < 4 && f; i++) {
            f = strchr(f, ' ');
            if (f)
                f++;
        }
        char *sep = f ? strchr(f, ' ') : nullptr;
        // Comparing the length as well keeps "/prop/a" from matching the line of "/prop/a/x".
        if (sep && (unsigned long)(sep - f) == strlen(mountpoint) && !strncmp(f, mountpoint, sep - f)) {
            char *opts_end = strchr(sep + 1, ' ');
            char *dash = strstr(sep, " - ");
            // For "rw shared:5 - tmpfs" the copy is " shared:5", 9 characters. With no tags the
            // space after the options already begins " - ", so both pointers are equal, n is 0 and
            // the caller gets an empty string instead of null.
            unsigned long n = opts_end && dash && dash > opts_end ? (unsigned long)(dash - opts_end) : 0;
            // Long tags are cut to leave room for the terminator, so size must be at least 1.
            if (n >= size)
                n = size - 1;
            memcpy(out, opts_end ? opts_end : "", n);
            out[n] = 0;
            return out;
        }
        line = end + 1;
    }
    return nullptr;
}

// False both when the line lacks the tag and when the mount point has no line at all.
bool has_tag(const char *mountpoint, const char *tag)
{
    char tags[128];
    const char *t = tags_of(mountpoint, tags, sizeof(tags));
    return t && strstr(t, tag);
}

// The number after "shared:" or "master:" on the mount point's line; 0 for none.
long tag_number(const char *mountpoint, const char *tag)
{
    char tags[128];
    const char *t = tags_of(mountpoint, tags, sizeof(tags));
    const char *at = t ? strstr(t, tag) : nullptr;
    if (!at)
        return 0;
    long n = 0;
    // "shared:12" gives 1, then 1 * 10 + 2 = 12, and the loop stops at the first character that is
    // no digit.
    for (at += strlen(tag); *at >= '0' && *at <= '9'; at++)
        n = n * 10 + (*at - '0');
    return n;
}

// Runs in a child of its own, as it replaces the process's mount name space. The steps build on
// each other: the group number, the directories and the mounts of one part are used by later ones.
int peers_and_slaves()
{
    CHECK_EQ("a private name space", sys(__NR_unshare, CLONE_NEWNS), 0);
    // A new name space starts with copies that are still peers of shared originals. Without this
    // step the mounts below could spread back to the parent's name space.
    CHECK_EQ("everything private in it", make("/", MS_REC | MS_PRIVATE), 0);
    CHECK_EQ("a tmpfs to work on", tmpfs_at("/prop"), 0);
    mkdir("/prop/a");
    mkdir("/prop/b");
    CHECK_EQ("tmpfs at a", tmpfs_at("/prop/a"), 0);
    // This has to come before the bind, because the copy joins the group of its source only if the
    // source is already shared.
    CHECK_EQ("--make-shared a", make("/prop/a", MS_SHARED), 0);
    CHECK_EQ("bind a to b", bind("/prop/a", "/prop/b"), 0);
    const long group = tag_number("/prop/a", "shared:");
    CHECK("a is shared", group > 0);
    CHECK_EQ("b is its peer", tag_number("/prop/b", "shared:"), group);

    // Both a and b show the same tmpfs, so this one mkdir also creates the mount point /prop/b/x.
    mkdir("/prop/a/x");
    CHECK_EQ("a mount below a", tmpfs_at("/prop/a/x"), 0);
    CHECK("a file in it", touch("/prop/a/x/f"));
    CHECK("appears below b", path_exists("/prop/b/x/f"));
    // Unmounting spreads between peers in both directions, so removing the copy takes the original
    // with it.
    CHECK_EQ("unmounting the copy below b", umount("/prop/b/x"), 0);
    CHECK("removes both", !path_exists("/prop/a/x/f") && !path_exists("/prop/b/x/f"));

    CHECK_EQ("--make-slave b", make("/prop/b", MS_SLAVE), 0);
    // The group number moves from one tag to the other: a b that had "shared:5" now has
    // "master:5".
    CHECK_EQ("b's master is a's group", tag_number("/prop/b", "master:"), group);
    CHECK("and b is no longer shared", !has_tag("/prop/b", "shared:"));
    mkdir("/prop/b/y");
    CHECK_EQ("a mount below the slave", tmpfs_at("/prop/b/y"), 0);
    CHECK("a file in it", touch("/prop/b/y/g"));
    // The directory y is visible through a because the tmpfs is the same. Finding y but not g
    // therefore shows that the mount itself was not passed on.
    CHECK("does not appear below a", path_exists("/prop/a/y") && !path_exists("/prop/a/y/g"));
    mkdir("/prop/a/z");
    CHECK_EQ("a mount below the master", tmpfs_at("/prop/a/z"), 0);
    CHECK("a file in it", touch("/prop/a/z/h"));
    CHECK("reaches the slave", path_exists("/prop/b/z/h"));
    CHECK_EQ("unmounting it at the master", umount("/prop/a/z"), 0);
    CHECK("takes the slave's copy too", !path_exists("/prop/b/z/h"));
    // The umount succeeds only if the mount is still there, so the result 0 is the proof.
    CHECK_EQ("the slave's own mount stays until unmounted", umount("/prop/b/y"), 0);

    CHECK_EQ("--make-private b", make("/prop/b", MS_PRIVATE), 0);
    CHECK("has no master", !has_tag("/prop/b", "master:"));
    CHECK_EQ("a mount below a again", tmpfs_at("/prop/a/z"), 0);
    CHECK("a file in it", touch("/prop/a/z/h"));
    CHECK("no longer reaches b", !path_exists("/prop/b/z/h"));
    umount("/prop/a/z");

    mkdir("/prop/c");
    mkdir("/prop/d");
    CHECK_EQ("tmpfs at c", tmpfs_at("/prop/c"), 0);
    CHECK_EQ("--make-unbindable c", make("/prop/c", MS_UNBINDABLE), 0);
    CHECK("shows unbindable", has_tag("/prop/c", "unbindable"));
    CHECK_EQ("binding it is refused", bind("/prop/c", "/prop/d"), -EINVAL);
    mkdir("/prop/c/s");
    CHECK_EQ("a mount below c", tmpfs_at("/prop/c/s"), 0);
    // The change replaces unbindable on c. Both mounts were outside any group, so each gets a new
    // one instead of sharing a number.
    CHECK_EQ("--make-rshared c", make("/prop/c", MS_REC | MS_SHARED), 0);
    CHECK("c is shared", has_tag("/prop/c", "shared:") && !has_tag("/prop/c", "unbindable"));
    CHECK("and so is the mount below", has_tag("/prop/c/s", "shared:"));
    CHECK("in a group of its own", tag_number("/prop/c/s", "shared:") != tag_number("/prop/c", "shared:"));
    // Starting at /prop reaches a, b, c and c/s in one call.
    CHECK_EQ("--make-rprivate of the tree", make("/prop", MS_REC | MS_PRIVATE), 0);
    CHECK("leaves no mount shared", !has_tag("/prop/c", "shared:") && !has_tag("/prop/c/s", "shared:") &&
                                        !has_tag("/prop/a", "shared:"));
    // A request may name one propagation type; MS_REC is a modifier and does not count as one.
    CHECK_EQ("more than one type at once", make("/prop/c", MS_SHARED | MS_SLAVE), -EINVAL);
    // x is a plain directory again since its tmpfs was unmounted through b.
    CHECK_EQ("a directory that is no mount root", make("/prop/a/x", MS_SHARED), -EINVAL);
    return check_failures;
}

// In each pair index 0 is the read end and index 1 the write end. The pipes are made before the
// fork so that both processes hold them.
int to_child[2], to_parent[2];

void say(int fd) { sys_write(fd, "x", 1); }
// Blocks until the other side has written its byte; the value of the byte does not matter.
void hear(int fd)
{
    char c;
    sys_read(fd, &c, 1);
}

// A copy of a shared tree is a peer of the original: it receives its
// mounts, and sends none once it is a slave.
int child_namespace()
{
    CHECK_EQ("a private name space", sys(__NR_unshare, CLONE_NEWNS), 0);
    CHECK_EQ("everything private in it", make("/", MS_REC | MS_PRIVATE), 0);
    CHECK_EQ("a shared tmpfs", tmpfs_at("/prop"), 0);
    // The mount must be shared before the child unshares, or the child's copy would not become a
    // peer.
    CHECK_EQ("made shared", make("/prop", MS_SHARED), 0);
    mkdir("/prop/p1");
    mkdir("/prop/p2");
    CHECK_EQ("pipes", sys(__NR_pipe2, to_child, 0) | sys(__NR_pipe2, to_parent, 0), 0);
    // The two sides take turns. The child unshares and reports, the parent mounts p1 and answers,
    // the child checks it and mounts p2 as a slave, the parent looks for p2's file and answers,
    // and the child exits.
    long pid = sys_fork();
    if (pid == 0) {
        // Each failed stage sets its own bit, so an exit code of 6 means that p1's file was
        // missing and that the slave part failed.
        int bad = 0;
        if (sys(__NR_unshare, CLONE_NEWNS))
            bad |= 1;
        say(to_parent[1]);
        hear(to_child[0]);
        if (!path_exists("/prop/p1/f"))
            bad |= 2;
        // The order matters: as a slave first, the child keeps the p2 mount to itself, while as a
        // peer it would send it to the parent.
        if (make("/prop", MS_SLAVE) || tmpfs_at("/prop/p2") || !touch("/prop/p2/g"))
            bad |= 4;
        say(to_parent[1]);
        // The child waits here because its name space and the p2 mount end with it, which would
        // leave the parent nothing to test.
        hear(to_child[0]);
        sys_exit(bad);
    }
    hear(to_parent[0]);
    CHECK_EQ("a mount in the parent name space", tmpfs_at("/prop/p1"), 0);
    CHECK("with a file", touch("/prop/p1/f"));
    say(to_child[1]);
    hear(to_parent[0]);
    CHECK("the slave child's mount does not come back", path_exists("/prop/p2") && !path_exists("/prop/p2/g"));
    say(to_child[1]);
    int status = -1;
    CHECK_EQ("the child is reaped", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK_EQ("it saw the parent's mount and mounted its own", wait_exit_code(status), 0);
    return check_failures;
}

} // namespace

int main(int, char **, char **)
{
    // The directory is made outside both children, and each then mounts its own tmpfs on it.
    CHECK_EQ("a mount point", mkdir("/prop"), 0);
    CHECK_EQ("peers, slaves, private and unbindable mounts", run_in_child(peers_and_slaves), 0);
    CHECK_EQ("a child name space as a peer, then a slave", run_in_child(child_namespace), 0);
    // The directory a was created inside a child's tmpfs, so it would show here only if that mount
    // had leaked out.
    CHECK("nothing left mounted here", !path_exists("/prop/a"));
    CHECK_EQ("the mount point goes", sys(__NR_rmdir, "/prop"), 0);
    return 0;
}
