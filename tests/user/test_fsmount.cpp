// Mounts built through descriptors: a tmpfs context from fsopen with a size,
// created, mounted with fsmount and attached with move_mount; fspick to
// reconfigure it; open_tree clones of a subtree; the context's messages
// read back one per read; and the calls' argument and phase rules.
#include "lib/user.h"

namespace {

// Walks one tmpfs through the descriptor-based mount calls, from an unconfigured context to an
// attached, resized and cloned mount, with wrong calls slipped in at each phase to show that they
// are refused and do no damage. The work is done in a child with its own mount name space, and a
// second child without privilege tries the same calls. Size limits are proved by writing files
// rather than by reading options back. The steps build on each other, so moving one can change
// which error a later one gets.
constexpr long CLONE_NEWNS = 0x20000;
constexpr long MS_REC = 0x4000, MS_PRIVATE = 0x40000;
constexpr int AT_FDCWD = -100, O_CREAT = 0100, O_TRUNC = 01000;
constexpr unsigned FSOPEN_CLOEXEC = 1, FSMOUNT_CLOEXEC = 1, MOVE_MOUNT_F_EMPTY_PATH = 4, OPEN_TREE_CLONE = 1,
                   AT_RECURSIVE = 0x8000;
constexpr unsigned SET_FLAG = 0, SET_STRING = 1, SET_BINARY = 2, SET_PATH = 3, CMD_CREATE = 6,
                   CMD_RECONFIGURE = 7;

long fsconfig(long fd, unsigned cmd, const char *key, const void *value, int aux)
{
    return sys(__NR_fsconfig, fd, cmd, key, value, aux);
}

// The first message the context logged since the last read, or "".
const char *message(long fd)
{
    static char buf[256];
    long n = sys_read((int)fd, buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

char chunk[65536];

// Writes up to bytes into a new file: what was written, or the error that
// stopped it.
long fill(const char *path, long bytes)
{
    // O_TRUNC lets a second fill of the same path start from nothing, giving back the space a
    // failed one took.
    long fd = sys_open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
    if (fd < 0)
        return fd;
    long total = 0;
    // Writes whole chunks, so the total is rounded up: 1 byte asked gives 65536, and 2 << 20 is
    // exactly 32 chunks. A short write is counted and the next one reports the error.
    while (total < bytes) {
        long n = sys_write((int)fd, chunk, sizeof(chunk));
        if (n < 0) {
            sys_close((int)fd);
            return n;
        }
        total += n;
    }
    sys_close((int)fd);
    return total;
}

int descriptor_mounts()
{
    CHECK_EQ("a private name space", sys(__NR_unshare, CLONE_NEWNS), 0);
    // Without this, mounts made here could propagate to the parent's name space if / is shared.
    CHECK_EQ("everything private in it", sys(__NR_mount, 0, "/", 0, MS_REC | MS_PRIVATE, 0), 0);
    CHECK_EQ("an unknown type", sys(__NR_fsopen, "no-such-fs", 0), -ENODEV);
    CHECK_EQ("an unknown fsopen flag", sys(__NR_fsopen, "tmpfs", 2), -EINVAL);
    long fc = sys(__NR_fsopen, "tmpfs", FSOPEN_CLOEXEC);
    CHECK("fsopen(\"tmpfs\")", fc >= 0);
    CHECK_EQ("an empty log", sys_read((int)fc, chunk, 16), -ENODATA);

    CHECK_EQ("size=1M", fsconfig(fc, SET_STRING, "size", "1M", 0), 0);
    CHECK_EQ("an unknown key", fsconfig(fc, SET_STRING, "nope", "x", 0), -EINVAL);
    CHECK("says so", !strcmp(message(fc), "e tmpfs: Unknown parameter 'nope'\n"));
    CHECK_EQ("a string key given as a flag", fsconfig(fc, SET_FLAG, "size", nullptr, 0), -EINVAL);
    CHECK("says so", strstr(message(fc), "Bad value for 'size'") != nullptr);
    // Each refusal above logged one message and each was read, so nothing may be left.
    CHECK_EQ("the log is empty again", sys_read((int)fc, chunk, 16), -ENODATA);
    CHECK_EQ("a flag with a value", fsconfig(fc, SET_FLAG, "ro", "x", 0), -EINVAL);
    CHECK_EQ("a blob of no bytes", fsconfig(fc, SET_BINARY, "b", "x", 0), -EINVAL);
    CHECK_EQ("a path relative to a bad descriptor number", fsconfig(fc, SET_PATH, "p", "/", -1), -EINVAL);
    CHECK_EQ("an unknown command", fsconfig(fc, 8, nullptr, nullptr, 0), -EOPNOTSUPP);
    CHECK_EQ("reconfigure before create", fsconfig(fc, CMD_RECONFIGURE, nullptr, nullptr, 0), -EBUSY);
    CHECK_EQ("a context that was refused stays usable: create", fsconfig(fc, CMD_CREATE, nullptr, nullptr, 0), 0);
    CHECK_EQ("a second create", fsconfig(fc, CMD_CREATE, nullptr, nullptr, 0), -EBUSY);
    // Has to come before the successful fsmount, which uses the context up; after it the answer
    // would be -EBUSY whatever the attributes.
    CHECK_EQ("a bad access-time field", sys(__NR_fsmount, fc, 0, 0x30), -EINVAL);
    CHECK_EQ("not a context", sys(__NR_fsmount, 0, 0, 0), -EINVAL);
    long mnt = sys(__NR_fsmount, fc, FSMOUNT_CLOEXEC, 0);
    CHECK("fsmount", mnt >= 0);
    CHECK_EQ("a second fsmount", sys(__NR_fsmount, fc, 0, 0), -EBUSY);
    // The empty path with its flag makes the descriptor itself the source. Once attached, the
    // mount no longer depends on either descriptor, so both can be closed.
    CHECK_EQ("move_mount to /fsm-t", sys(__NR_move_mount, mnt, "", AT_FDCWD, "/fsm-t", MOVE_MOUNT_F_EMPTY_PATH), 0);
    sys_close((int)mnt);
    sys_close((int)fc);
    CHECK_EQ("a 2 MB write does not fit", fill("/fsm-t/big", 2 << 20), -ENOSPC);

    sys(__NR_mkdir, "/fsm-t/dir", 0755);
    // fspick accepts only the root of a mount, and this is a plain directory inside one.
    CHECK_EQ("fspick below a mount root", sys(__NR_fspick, AT_FDCWD, "/fsm-t/dir", 0), -EINVAL);
    long pick = sys(__NR_fspick, AT_FDCWD, "/fsm-t", 0);
    CHECK("fspick of the mount", pick >= 0);
    CHECK_EQ("create on a reconfiguration", fsconfig(pick, CMD_CREATE, nullptr, nullptr, 0), -EBUSY);
    CHECK_EQ("size=4M", fsconfig(pick, SET_STRING, "size", "4M", 0), 0);
    CHECK_EQ("reconfigure", fsconfig(pick, CMD_RECONFIGURE, nullptr, nullptr, 0), 0);
    CHECK_EQ("and again", fsconfig(pick, CMD_RECONFIGURE, nullptr, nullptr, 0), 0);
    sys_close((int)pick);
    // The file left by the failed fill is truncated first, so 2 MB is all that has to fit under
    // the new 4 MB limit.
    CHECK_EQ("now the 2 MB write fits", fill("/fsm-t/big", 2 << 20), 2 << 20);

    sys(__NR_mkdir, "/fsm-t/sub", 0755);
    CHECK_EQ("a mount below it", sys(__NR_mount, "none", "/fsm-t/sub", "tmpfs", 0, 0), 0);
    CHECK_EQ("with a file", fill("/fsm-t/sub/file", 1), 65536);
    CHECK_EQ("recursive without clone", sys(__NR_open_tree, AT_FDCWD, "/fsm-t", AT_RECURSIVE), -EINVAL);
    long tree = sys(__NR_open_tree, AT_FDCWD, "/fsm-t", OPEN_TREE_CLONE | AT_RECURSIVE);
    CHECK("open_tree clones the subtree", tree >= 0);
    CHECK_EQ("move_mount attaches it", sys(__NR_move_mount, tree, "", AT_FDCWD, "/fsm-u", MOVE_MOUNT_F_EMPTY_PATH), 0);
    CHECK("with the file and the mount below", path_exists("/fsm-u/big") && path_exists("/fsm-u/sub/file"));
    // The descriptor still refers to the clone, which is now what /fsm-u resolves to, so source
    // and target are the same mount.
    CHECK_EQ("moving it onto itself", sys(__NR_move_mount, tree, "", AT_FDCWD, "/fsm-u", MOVE_MOUNT_F_EMPTY_PATH),
             -ELOOP);
    sys_close((int)tree);
    long flat = sys(__NR_open_tree, AT_FDCWD, "/fsm-t", OPEN_TREE_CLONE);
    CHECK("a clone of the top alone", flat >= 0);
    sys_close((int)flat); // dissolved unattached
    // The inner mount goes first, since it would keep the outer one busy. The OR is 0 only if both
    // calls return 0.
    CHECK_EQ("the attached copy unmounts", sys(__NR_umount2, "/fsm-u/sub", 0) | sys(__NR_umount2, "/fsm-u", 0), 0);
    return check_failures;
}

// Each group of calls has its own bit, so a result of 5 means that fsopen and open_tree were not
// refused as expected.
int unprivileged()
{
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        return 10;
    int bad = 0;
    if (sys(__NR_fsopen, "tmpfs", 0) != -EPERM)
        bad |= 1;
    if (sys(__NR_fspick, AT_FDCWD, "/", 0) != -EPERM)
        bad |= 2;
    // The clone flag matters: without it open_tree merely opens the path, which takes no
    // privilege.
    if (sys(__NR_open_tree, AT_FDCWD, "/", OPEN_TREE_CLONE) != -EPERM)
        bad |= 4;
    // Descriptor 0 gave root -EINVAL above; -EPERM here shows that privilege is checked before the
    // arguments.
    if (sys(__NR_fsmount, 0, 0, 0) != -EPERM || sys(__NR_move_mount, AT_FDCWD, "/", AT_FDCWD, "/", 0) != -EPERM)
        bad |= 8;
    return bad;
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("mount points", sys(__NR_mkdir, "/fsm-t", 0755) | sys(__NR_mkdir, "/fsm-u", 0755), 0);
    CHECK_EQ("fsopen, fsconfig, fsmount, fspick, open_tree and move_mount", run_in_child(descriptor_mounts), 0);
    CHECK_EQ("each needs the admin capability", run_in_child(unprivileged), 0);
    // The removal works although the child left /fsm-t mounted: that mount existed only in its
    // name space, which ended with it. A mount that had leaked out would make rmdir fail with
    // -EBUSY.
    CHECK_EQ("the mount points go", sys(__NR_rmdir, "/fsm-t") | sys(__NR_rmdir, "/fsm-u"), 0);
    return 0;
}
