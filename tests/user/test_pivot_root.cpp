// pivot_root in a private mount name space: the caller's root is a tmpfs
// on a tmpfs (entered with chroot), the new root another tmpfs inside it.
// The refusals first, then the swap, and the old root unmounted lazily.
#include "lib/user.h"

namespace {

constexpr long CLONE_NEWNS = 0x20000;
constexpr long MS_REC = 0x4000, MS_PRIVATE = 0x40000, MS_SHARED = 0x100000;
constexpr int O_CREAT = 0100, MNT_DETACH = 2;

long pivot(const char *new_root, const char *put_old) { return sys(__NR_pivot_root, new_root, put_old); }

// Runs in a child, so the new name space, root and working directory end with it. The count of
// failed checks is its result, and the parent expects 0.
int pivot_cases()
{
    CHECK_EQ("a private name space", sys(__NR_unshare, CLONE_NEWNS), 0);
    // Done before any mount, so that none of those below spreads back to the parent's name space.
    CHECK_EQ("everything private in it", sys(__NR_mount, 0, "/", 0, MS_REC | MS_PRIVATE, 0), 0);
    CHECK_EQ("an outer tmpfs", sys(__NR_mount, "outer", "/pivot-t", "tmpfs", 0, 0), 0);
    sys(__NR_mkdir, "/pivot-t/r", 0755);
    CHECK_EQ("the root to leave", sys(__NR_mount, "oldroot", "/pivot-t/r", "tmpfs", 0, 0), 0);
    // The root to leave is now a mount of its own with a parent mount, which pivot_root requires
    // of the caller's root.
    CHECK_EQ("enter it", sys(__NR_chroot, "/pivot-t/r"), 0);
    CHECK_EQ("at its top", sys(__NR_chdir, "/"), 0);
    sys(__NR_mkdir, "/new", 0755);
    sys(__NR_mkdir, "/plain", 0755);
    CHECK_EQ("the new root", sys(__NR_mount, "newroot", "/new", "tmpfs", 0, 0), 0);
    // Made after the mount, so both directories lie in the new root's tmpfs and not hidden beneath
    // it.
    sys(__NR_mkdir, "/new/old", 0755);
    sys(__NR_mkdir, "/new/sub", 0755);
    sys(__NR_mkdir, "/other", 0755);
    CHECK_EQ("a mount beside the new root", sys(__NR_mount, "other", "/other", "tmpfs", 0, 0), 0);
    long fd = sys_open("/new/marker", O_CREAT | O_RDWR, 0644);
    CHECK("a marker in the new root", fd >= 0);
    sys_close((int)fd);

    CHECK_EQ("a new root that is no mount point", pivot("/new/sub", "/new/sub"), -EINVAL);
    CHECK_EQ("the current root as the new one", pivot("/", "/new/old"), -EBUSY);
    CHECK_EQ("an old place outside the new root", pivot("/new", "/other"), -EINVAL);
    CHECK_EQ("an old place on the current root", pivot("/new", "/plain"), -EBUSY);
    CHECK_EQ("a missing path", pivot("/missing", "/new/old"), -ENOENT);
    // Without MS_REC this changes the root mount alone, the one that /new is mounted on. It must
    // be private again before the real swap.
    CHECK_EQ("make the root shared", sys(__NR_mount, 0, "/", 0, MS_SHARED, 0), 0);
    CHECK_EQ("a shared parent of the new root", pivot("/new", "/new/old"), -EINVAL);
    CHECK_EQ("and private again", sys(__NR_mount, 0, "/", 0, MS_PRIVATE, 0), 0);

    CHECK_EQ("into the new root", sys(__NR_chdir, "/new"), 0);
    CHECK_EQ("pivot_root(\".\", \"old\")", pivot(".", "old"), 0);
    CHECK("the marker is at the top now", path_exists("/marker"));
    CHECK("the old root is below old", path_exists("/old/plain") && path_exists("/old/new"));
    char buf[64];
    // The length counts the terminator: "/" and a zero byte make 2.
    CHECK_EQ("the working directory is the new root", sys(__NR_getcwd, buf, sizeof(buf)), 2);
    // The old root still carries the mount at /other, so a plain unmount would find it busy.
    CHECK_EQ("the old root unmounts lazily", sys(__NR_umount2, "/old", MNT_DETACH), 0);
    CHECK("and is gone", !path_exists("/old/plain"));
    CHECK_EQ("pivoting onto the root itself", pivot("/", "/old"), -EBUSY);
    return check_failures;
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("a mount point", sys(__NR_mkdir, "/pivot-t", 0755), 0);
    CHECK_EQ("pivot_root and its refusals", run_in_child(pivot_cases), 0);
    // A directory with a mount on it here could not be removed.
    CHECK_EQ("nothing is left mounted here", sys(__NR_rmdir, "/pivot-t"), 0);
    return 0;
}
