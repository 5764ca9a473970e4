// User name spaces from user space: an unprivileged owner maps itself once,
// the setgroups rule for a gid map, the map files as seen from inside and
// outside, the depth limit, and setns into one's own name space.
#include "lib/user.h"

namespace {
constexpr long CLONE_NEWUSER = 0x10000000;
constexpr int O_RDONLY = 0, O_WRONLY = 1;

// A changed id makes the process undumpable, and its /proc files root's.
long make_dumpable() { return sys(__NR_prctl, 4 /* PR_SET_DUMPABLE */, 1, 0, 0, 0); }

// As uid 1000 without capabilities: a new name space, mapped by its owner.
int owner_maps_itself()
{
    if (sys(__NR_setresgid, 1000, 1000, 1000) || sys(__NR_setresuid, 1000, 1000, 1000) || make_dumpable())
        return 1;
    if (sys(__NR_unshare, CLONE_NEWUSER) != 0)
        return 2;
    if (sys(__NR_getuid) != 65534)
        return 3; // unmapped until the map is written
    if (user_write_file("/proc/self/uid_map", "0 1000 1\n") != 9)
        return 4;
    if (user_write_file("/proc/self/uid_map", "0 1000 1\n") != -EPERM)
        return 5;
    if (sys(__NR_getuid) != 0 || sys(__NR_geteuid) != 0)
        return 6;
    // The gid map of the owner needs setgroups denied first.
    if (user_write_file("/proc/self/gid_map", "0 1000 1\n") != -EPERM)
        return 7;
    if (user_write_file("/proc/self/setgroups", "allow") != 5)
        return 8;
    if (user_write_file("/proc/self/setgroups", "deny\n") != 5)
        return 9;
    if (user_write_file("/proc/self/setgroups", "allow") != -EPERM)
        return 10;
    if (user_write_file("/proc/self/gid_map", "0 1000 1\n") != 9)
        return 11;
    if (sys(__NR_getgid) != 0)
        return 12;
    char buf[128];
    // From inside, the lower ids are the parent's.
    if (user_read_file("/proc/self/uid_map", buf, sizeof(buf)) <= 0 ||
        strcmp(buf, "         0       1000          1\n"))
        return 13;
    if (user_read_file("/proc/self/setgroups", buf, sizeof(buf)) <= 0 || strcmp(buf, "deny\n"))
        return 14;
    return 0;
}

// Malformed writes into a fresh name space's map, each leaving it empty.
int malformed_writes()
{
    if (sys(__NR_unshare, CLONE_NEWUSER) != 0)
        return 1;
    static const char *const bad[] = {"", "0 0 10\n5 100 10\n", "0 0 10\n20 5 10\n", "0 0 0\n",
                                      "4294967295 0 1\n", "0 0 1 1\n", "0 0 1\n\n1 1 1\n", "x 0 1\n"};
    int step = 2;
    for (const char *text : bad) {
        if (user_write_file("/proc/self/uid_map", text) != -EINVAL)
            return step;
        step++;
    }
    char buf[64];
    if (user_read_file("/proc/self/uid_map", buf, sizeof(buf)) != 0)
        return 20;
    // Root mapped its own uid 0 with CAP_SETFCAP at creation.
    if (user_write_file("/proc/self/uid_map", "0 0 1\n") != 6)
        return 21;
    return 0;
}

// Root nests name spaces, mapping 0 to 0 in each: level 33 is the deepest.
int nest_to_the_limit()
{
    for (int level = 1; level <= 33; level++) {
        if (sys(__NR_unshare, CLONE_NEWUSER) != 0)
            return 1;
        if (user_write_file("/proc/self/uid_map", "0 0 1\n") != 6 || user_write_file("/proc/self/setgroups", "deny") != 4 ||
            user_write_file("/proc/self/gid_map", "0 0 1\n") != 6)
            return 2;
    }
    if (sys(__NR_unshare, CLONE_NEWUSER) != -ENOSPC)
        return 3;
    return 0;
}

// A name space whose creator lacked CAP_SETFCAP cannot map the parent's 0
// from inside.
int no_setfcap_no_root_mapping()
{
    // Keep CAP_SETUID/SETGID for the id change, lose the rest.
    if (sys(__NR_setresgid, 1000, 1000, 1000) || sys(__NR_setresuid, 0, 1000, 0) || make_dumpable())
        return 1;
    if (sys(__NR_unshare, CLONE_NEWUSER) != 0)
        return 2;
    if (user_write_file("/proc/self/uid_map", "0 0 1\n") != -EPERM)
        return 3;
    return 0;
}

int setns_into_own()
{
    const long fd = sys_open("/proc/self/ns/user", O_RDONLY);
    if (fd < 0)
        return 1;
    if (sys(__NR_setns, fd, CLONE_NEWUSER) != -EINVAL)
        return 2;
    sys_close((int)fd);
    return 0;
}
} // namespace

int main(int, char **, char **)
{
    char buf[128];
    CHECK("the initial uid_map is the identity",
          user_read_file("/proc/self/uid_map", buf, sizeof(buf)) > 0 &&
              !strcmp(buf, "         0          0 4294967295\n"));
    CHECK_EQ("the initial name space's map cannot be written", user_write_file("/proc/self/uid_map", "0 0 1\n"), -EPERM);
    CHECK_EQ("an owner maps itself without CAP_SETUID", run_in_child(owner_maps_itself), 0);
    CHECK_EQ("malformed map writes", run_in_child(malformed_writes), 0);
    CHECK_EQ("33 levels deep, no further", run_in_child(nest_to_the_limit), 0);
    CHECK_EQ("no CAP_SETFCAP at creation: no mapping of uid 0", run_in_child(no_setfcap_no_root_mapping), 0);
    CHECK_EQ("setns into one's own user name space", run_in_child(setns_into_own), 0);
    return 0;
}
