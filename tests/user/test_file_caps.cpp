// "security.capability" on a tmpfs copy of /bin/showcaps: the stored forms
// read back, and what a uid-1000 exec of the program gains.
#include "lib/user.h"

namespace {
// Builds a tmpfs holding a root-owned copy of a program, then stores one capability value after
// another on that copy and runs it as uid 1000 after each accepted one. The program writes eight
// words to a shared result file, which run_as_1000 reads back for main to compare. The steps in
// main share this one file and its attribute, so their order matters: each exec sees whatever
// value and mode the steps before it left. Changes of uid happen in children, so main stays root
// throughout.
constexpr int O_CREAT = 0100;
constexpr const char *prog = "/fcaps/showcaps";
constexpr const char *out = "/fcaps/out";
char image[1 << 20];

// The attribute keeps little-endian words.
struct le_value {
    // Room for six words, the longest value used here; size counts the bytes filled so far and is
    // the length handed to setxattr.
    unsigned char b[24];
    unsigned long size;
};
// Splits each word by shifts, low byte first, so the result is the same on a big-endian CPU:
// 0x2000 becomes 00 20 00 00. Five words give size 20, six give 24. N must not exceed 6, since the
// array is not bounds-checked.
template <unsigned N> le_value le(const u32 (&words)[N])
{
    le_value v{};
    for (u32 w : words) {
        for (int i = 0; i < 4; i++)
            v.b[v.size + i] = (unsigned char)(w >> (8 * i));
        v.size += 4;
    }
    return v;
}

long setcap(const le_value &v) { return sys(__NR_setxattr, prog, "security.capability", v.b, v.size, 0); }

// The sets the program reports when run as uid 1000, or a negative status.
long run_as_1000(u32 sets[8])
{
    long pid = sys_fork();
    if (pid == 0) {
        // Dropped in the child alone. With all three ids at 1000 the exec starts from no root id,
        // so what it gains comes from the file.
        if (sys(__NR_setresuid, 1000, 1000, 1000))
            sys_exit(126);
        char *const args[] = {const_cast<char *>(prog), const_cast<char *>(out), nullptr};
        // Reached only if the exec fails; the negated error becomes the exit status.
        sys_exit((int)-sys_execve(prog, args, nullptr));
    }
    int status = -1;
    // The raw wait status holds the exit code in bits 8 to 15, so an exec refused with EACCES (13)
    // returns -3328. On this path sets keeps the values of the previous run, which is why main
    // checks for 32 before it looks at them.
    if (sys_wait4((int)pid, &status, 0, nullptr) != pid || status != 0)
        return -status;
    // One spare word: the reader keeps a byte for a terminator.
    u32 buf[9] = {};
    const long n = user_read_file(out, reinterpret_cast<char *>(buf), sizeof(buf));
    memcpy(sets, buf, 8 * sizeof(u32));
    return n;
}
// Runs in a child because the uid change cannot be undone there. The result is the number of the
// first step that went wrong, or 0.
int as_owner()
{
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        return 1;
    if (sys(__NR_setxattr, prog, "security.other", "y", 1, 0) != -EPERM)
        return 2;
    if (sys(__NR_removexattr, prog, "security.other") != -EPERM)
        return 3;
    // The value is a well-formed revision-2 one of 20 bytes, so a refusal can only be about
    // permission, not -EINVAL for its format.
    if (sys(__NR_setxattr, prog, "security.capability", le({0x02000000, 0x2000, 0, 0, 0}).b, 20, 0) != -EPERM)
        return 4;
    return sys(__NR_removexattr, prog, "security.capability") == -EPERM ? 0 : 5;
}
} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("mkdir /fcaps", sys(__NR_mkdir, "/fcaps", 0755), 0);
    CHECK_EQ("tmpfs mounts on /fcaps", sys(__NR_mount, "none", "/fcaps", "tmpfs", 0, 0), 0);
    const long n = user_read_file("/bin/showcaps", image, sizeof(image));
    CHECK("showcaps reads", n > 0);
    long fd = sys_open(prog, O_RDWR | O_CREAT, 0755);
    CHECK_EQ("the copy is written", sys_write((int)fd, image, (unsigned long)n), n);
    sys_close((int)fd);
    fd = sys_open(out, O_RDWR | O_CREAT, 0666);
    sys_close((int)fd);
    // The umask can strip write bits from the mode given at creation, and the program must write
    // here as uid 1000.
    CHECK_EQ("the result file is shared", sys(__NR_chmod, out, 0666), 0);

    u32 sets[8] = {};
    CHECK_EQ("without the attribute the program runs", run_as_1000(sets), 32);
    CHECK("and has no capabilities", sets[0] == 0 && sets[1] == 0 && sets[3] == 0 && sets[4] == 0);

    // Effective, permitted CAP_NET_RAW (bit 13).
    const le_value v2 = le({0x02000001, 0x2000, 0, 0, 0});
    // The top byte of the first word is the revision and its lowest bit the effective flag.
    // Permitted and inheritable low words follow, then the two high words.
    CHECK_EQ("a revision-2 value is set", setcap(v2), 0);
    unsigned char back[24] = {};
    // The buffer is four bytes longer than the value, so 20 is the stored length and not the
    // buffer's.
    CHECK_EQ("and reads back as 20 bytes",
             sys(__NR_getxattr, prog, "security.capability", back, sizeof(back)), 20);
    CHECK("with the same words", !memcmp(back, v2.b, 20));
    CHECK_EQ("the exec as uid 1000 succeeds", run_as_1000(sets), 32);
    CHECK_EQ("effective holds CAP_NET_RAW", sets[0], 0x2000);
    CHECK_EQ("permitted holds CAP_NET_RAW", sets[1], 0x2000);
    CHECK_EQ("inheritable stays empty", sets[2], 0);
    CHECK_EQ("no high words", sets[3] | sets[4] | sets[5], 0);
    CHECK_EQ("the bounding set keeps CAP_NET_RAW", sets[6], 1);
    CHECK_EQ("ambient is cleared", sets[7], 0);

    // Without the effective flag the capability is permitted only.
    const le_value v2_quiet = le({0x02000000, 0x2000, 0, 0, 0});
    CHECK_EQ("a value without the effective flag is set", setcap(v2_quiet), 0);
    CHECK_EQ("the exec succeeds", run_as_1000(sets), 32);
    CHECK_EQ("effective is empty", sets[0], 0);
    CHECK_EQ("permitted holds CAP_NET_RAW", sets[1], 0x2000);

    // A revision-3 value owned by root of this namespace gives the same.
    const le_value v3 = le({0x03000001, 0x2000, 0, 0, 0, 0});
    // The sixth word is the owning root id, here 0, which makes the value 24 bytes long.
    CHECK_EQ("a revision-3 value is set", setcap(v3), 0);
    CHECK_EQ("a revision-3 value owned by root reads back as revision 2",
             sys(__NR_getxattr, prog, "security.capability", back, sizeof(back)), 20);
    CHECK("with the effective flag and the same words",
          !memcmp(back, le({0x02000001, 0x2000, 0, 0, 0}).b, 20));
    CHECK_EQ("and size 0 gives that length", sys(__NR_getxattr, prog, "security.capability", nullptr, 0), 20);
    CHECK_EQ("the exec with revision 3 succeeds", run_as_1000(sets), 32);
    CHECK_EQ("effective and permitted hold CAP_NET_RAW", sets[0] & sets[1], 0x2000);

    const le_value bad = le({0x02000001, 0x2000, 0, 0, 0, 0});
    // Length and revision must agree: the same first five words passed as 20 bytes above.
    CHECK_EQ("a 24-byte revision-2 value is refused", setcap(bad), -EINVAL);
    // Three words are the full 12 bytes of a revision-1 value, so it is the revision that is
    // refused, not the length.
    CHECK_EQ("a revision-1 value is refused", setcap(le({0x01000001, 0x2000, 0})), -EINVAL);
    CHECK_EQ("the refused values left the last one", run_as_1000(sets), 32);
    CHECK_EQ("which still gives CAP_NET_RAW", sets[0] & sets[1], 0x2000);

    // Set-uid root with capabilities: the file's sets only, not all, and
    // the warning once per boot however often it runs.
    CHECK_EQ("the program is made set-uid root", sys(__NR_chmod, prog, 04755), 0);
    CHECK_EQ("the set-uid exec succeeds", run_as_1000(sets), 32);
    CHECK_EQ("it gains only CAP_NET_RAW permitted", sets[1], 0x2000);
    CHECK_EQ("and effective", sets[0], 0x2000);
    CHECK_EQ("the second set-uid exec succeeds", run_as_1000(sets), 32);
    CHECK_EQ("the same again", sets[0] & sets[1], 0x2000);
    CHECK_EQ("the set-uid bit is taken off", sys(__NR_chmod, prog, 0755), 0);

    // Other "security." names need CAP_SYS_ADMIN; removing the capability
    // attribute needs CAP_SETFCAP, even for the file's owner.
    CHECK_EQ("the program is given to uid 1000", sys(__NR_chown, prog, 1000, 1000), 0);
    // Puts the attribute in place before the child tries to remove it, so the child's -EPERM
    // cannot be confused with a missing attribute.
    CHECK_EQ("root sets security.other", sys(__NR_setxattr, prog, "security.other", "x", 1, 0), 0);
    CHECK_EQ("uid 1000 may not set security.other, nor remove the capability", run_in_child(as_owner), 0);
    CHECK_EQ("root removes the capability attribute", sys(__NR_removexattr, prog, "security.capability"), 0);
    CHECK_EQ("and it is gone", sys(__NR_getxattr, prog, "security.capability", back, sizeof(back)), -ENODATA);
    return 0;
}
