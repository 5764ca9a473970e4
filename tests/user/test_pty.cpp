// Pseudo-terminals from a program: devpts mounted on /dev/pts, a pair made
// through /dev/ptmx, the slave's lock, a line through N_TTY with its echo,
// the peer's descriptor, job control on the slave as a session leader, the
// hang-up at the master's close, a legacy pair, and the remount of a second
// instance.
#include "lib/user.h"
#include <uapi/termios.h>

namespace {

// Opening a terminal with this flag never makes it the caller's controlling terminal.
// session_child opens the slave without it, because there taking the terminal is what is tested.
constexpr int O_NOCTTY = 0400;

long sys_ioctl(int fd, unsigned int cmd, long arg) { return sys(__NR_ioctl, fd, cmd, arg); }
long sys_mount(const char *src, const char *dir, const char *type, unsigned long flags, const char *data)
{
    return sys(__NR_mount, src, dir, type, flags, data);
}
long sys_setsid() { return sys(__NR_setsid); }

// Reads until n bytes came or a read returned nothing more.
long read_full(int fd, char *buf, long n)
{
    // The descriptors used here block, so n must be exactly what the other side will produce;
    // asking for more would hang the test. An error or end of file after some bytes returns the
    // short count, and the caller's comparison then fails.
    long got = 0;
    while (got < n) {
        long r = sys_read(fd, buf + got, (unsigned long)(n - got));
        if (r <= 0)
            return got ? got : r;
        got += r;
    }
    return got;
}

// In a child: a session leader opening the slave takes it as controlling
// terminal, and its own group becomes the foreground one.
int session_child(const char *slave)
{
    // The count becomes the child's exit status, so 0 means success. At most five checks can add
    // to it, which keeps 10, the failed open, distinct.
    int failures = 0;
    long pid = sys_getpid();
    // setsid refuses a process group leader; a freshly forked child is none, so the call succeeds
    // and returns its own pid.
    if (sys_setsid() != pid)
        failures++;
    long fd = sys_open(slave, O_RDWR);
    if (fd < 0)
        return 10;
    int v = 0;
    if (sys_ioctl((int)fd, TIOCGSID, (long)&v) != 0 || v != pid)
        failures++;
    // Cleared so that the pid left by the previous ioctl cannot satisfy the next comparison.
    v = 0;
    if (sys_ioctl((int)fd, TIOCGPGRP, (long)&v) != 0 || v != pid)
        failures++;
    // v still holds the group just read, so this sets the foreground group to the caller's own.
    if (sys_ioctl((int)fd, TIOCSPGRP, (long)&v) != 0)
        failures++;
    v = 99999;
    if (sys_ioctl((int)fd, TIOCSPGRP, (long)&v) != -ESRCH)
        failures++;
    sys_close((int)fd);
    return failures;
}

struct node_attrs {
    u32 mode, gid;
};

// The mode comes back with its file type bits, so a character device with permissions 0620 reads
// as 020620. On failure both fields are ~0u, which matches no value the callers expect.
node_attrs attrs_of(const char *path)
{
    // A raw stat64 record: the 4-byte mode lies at offset 16 and the 4-byte gid at offset 28.
    unsigned char st[104];
    if (sys(__NR_stat64, path, st) != 0)
        return {~0u, ~0u};
    node_attrs a;
    memcpy(&a.mode, st + 16, 4);
    memcpy(&a.gid, st + 28, 4);
    return a;
}

// The node a new pair of the instance at dir gets, read while the pair is
// open.
node_attrs new_node_attrs(const char *dir)
{
    char path[32];
    snprintf(path, sizeof(path), "%s/ptmx", dir);
    long m = sys_open(path, O_RDWR | O_NOCTTY);
    if (m < 0)
        return {~0u, ~0u};
    int n = -1;
    node_attrs a = {~0u, ~0u};
    // The pair's index names its node: index 0 under /pts-remount gives /pts-remount/0. The node
    // exists only while the master is open, so it must be read before the close below.
    if (sys_ioctl((int)m, TIOCGPTN, (long)&n) == 0) {
        snprintf(path, sizeof(path), "%s/%d", dir, n);
        a = attrs_of(path);
    }
    sys_close((int)m);
    return a;
}

// A remount with one bad word fails and changes nothing; a good one resets
// what its text does not name.
void remount_cases()
{
    constexpr unsigned long MS_REMOUNT = 32;
    const char *dir = "/pts-remount";
    CHECK_EQ("a second instance's mount point", sys(__NR_mkdir, dir, 0755), 0);
    CHECK_EQ("the instance mounts with its options",
             sys_mount("devpts", dir, "devpts", 0, "gid=5,mode=620,ptmxmode=666"), 0);
    CHECK_EQ("its ptmx has ptmxmode", attrs_of("/pts-remount/ptmx").mode, 020666);
    node_attrs a = new_node_attrs(dir);
    CHECK_EQ("a new node has the mount's mode", a.mode, 020620);
    CHECK_EQ("and its gid", a.gid, 5);

    // The valid mode=600 comes before the bogus word, so applying words as they are parsed would
    // leave 0600 behind. The next checks still expect 0620, gid 5 and ptmxmode 0666.
    CHECK_EQ("a remount with a bogus word fails",
             sys_mount("devpts", dir, "devpts", MS_REMOUNT, "mode=600,bogus"), -EINVAL);
    CHECK_EQ("ptmx keeps its mode", attrs_of("/pts-remount/ptmx").mode, 020666);
    a = new_node_attrs(dir);
    CHECK_EQ("a new node keeps the mode", a.mode, 020620);
    CHECK_EQ("and the gid", a.gid, 5);

    CHECK_EQ("a remount with mode alone succeeds", sys_mount("devpts", dir, "devpts", MS_REMOUNT, "mode=600"), 0);
    // Only mode was named, so ptmxmode falls from 0666 to 0 and just the character device bits,
    // 020000, remain.
    CHECK_EQ("ptmx takes the default ptmxmode", attrs_of("/pts-remount/ptmx").mode, 020000);
    a = new_node_attrs(dir);
    CHECK_EQ("a new node has the new mode", a.mode, 020600);
    CHECK_EQ("and the default gid", a.gid, 0);

    // new_node_attrs closed each master it opened, so nothing keeps the instance busy.
    CHECK_EQ("the instance unmounts", sys(__NR_umount2, dir, 0), 0);
    sys(__NR_rmdir, dir);
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("devpts mounts on /dev/pts", sys_mount("devpts", "/dev/pts", "devpts", 0, "ptmxmode=000"), 0);
    long m = sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
    CHECK("/dev/ptmx opens", m >= 0);
    if (m < 0)
        return 1;
    int mfd = (int)m;
    int n = -1;
    CHECK_EQ("TIOCGPTN answers", sys_ioctl(mfd, TIOCGPTN, (long)&n), 0);
    // The later opens name /dev/pts/0 literally, so they depend on this index.
    CHECK_EQ("the first pty is 0", n, 0);
    CHECK_EQ("the locked slave refuses to open", sys_open("/dev/pts/0", O_RDWR | O_NOCTTY), -EIO);
    int v = 1;
    CHECK_EQ("TIOCGPTLCK answers", sys_ioctl(mfd, TIOCGPTLCK, (long)&v), 0);
    CHECK_EQ("a new pair is locked", v, 1);
    v = 0;
    CHECK_EQ("TIOCSPTLCK 0 unlocks", sys_ioctl(mfd, TIOCSPTLCK, (long)&v), 0);
    long s = sys_open("/dev/pts/0", O_RDWR | O_NOCTTY);
    CHECK("the unlocked slave opens", s >= 0);
    if (s < 0)
        return 1;
    int sfd = (int)s;

    char buf[32] = {};
    CHECK_EQ("the master takes a line", sys_write(mfd, "hi\n", 3), 3);
    CHECK_EQ("the slave reads the line", sys_read(sfd, buf, sizeof(buf)), 3);
    CHECK("the line arrives whole", !memcmp(buf, "hi\n", 3));
    // buf still begins with the line the slave read; clearing it makes the echo comparison rest on
    // fresh bytes.
    memset(buf, 0, sizeof(buf));
    CHECK_EQ("the master reads the echo", read_full(mfd, buf, 4), 4);
    CHECK("the echo maps the newline", !memcmp(buf, "hi\r\n", 4));
    // Line editing: an erased character never reaches the reader.
    CHECK_EQ("the master takes an edited line", sys_write(mfd, "ab\x7f" "c\n", 5), 5);
    // Five bytes go in: a, b, the erase character 0x7f, c and newline. Erase takes back the b, so
    // three bytes come out.
    CHECK_EQ("the slave reads the edited line", sys_read(sfd, buf, sizeof(buf)), 3);
    CHECK("erase removed the b", !memcmp(buf, "ac\n", 3));
    // The echo has eight bytes: a, b, the three that wipe the b, c, then carriage return and
    // newline.
    CHECK_EQ("the master reads the edited echo", read_full(mfd, buf, 8), 8);
    CHECK("erase echoes as backspace-space-backspace", !memcmp(buf, "ab\b \bc\r\n", 8));

    CHECK_EQ("TIOCSIG refuses SIGKILL", sys_ioctl(mfd, TIOCSIG, 9), -EINVAL);
    // The argument holds open flags, and the slave is opened through the master without a path.
    long p = sys_ioctl(mfd, TIOCGPTPEER, O_RDWR | O_NOCTTY);
    CHECK("TIOCGPTPEER gives a descriptor", p >= 0);
    if (p >= 0) {
        CHECK_EQ("the master takes another line", sys_write(mfd, "yo\n", 3), 3);
        // p and sfd are the same terminal, so the line read here is gone for sfd.
        CHECK_EQ("the peer descriptor reads the slave's input", sys_read((int)p, buf, sizeof(buf)), 3);
        CHECK("the peer's line arrives whole", !memcmp(buf, "yo\n", 3));
        CHECK_EQ("the master reads the second echo", read_full(mfd, buf, 4), 4);
        sys_close((int)p);
    }
    CHECK_EQ("TIOCGPTPEER on the slave fails", sys_ioctl(sfd, TIOCGPTPEER, O_RDWR), -EIO);

    // The child inherits copies of both descriptors. It must be reaped before the master is closed
    // below, since a surviving copy of mfd would hold the master open and prevent the hang-up.
    long child = sys_fork();
    if (child == 0)
        sys_exit(session_child("/dev/pts/0"));
    int status = -1;
    CHECK_EQ("the session child is reaped", sys_wait4((int)child, &status, 0, nullptr), child);
    CHECK("a session leader controls the slave's foreground group",
          wait_exited(status) && wait_exit_code(status) == 0);

    sys_close(mfd);
    CHECK_EQ("after the master's close the slave refuses writes", sys_write(sfd, "x", 1), -EIO);
    CHECK_EQ("and reads end of file", sys_read(sfd, buf, sizeof(buf)), 0);
    sys_close(sfd);

    long lm = sys_open("/dev/ptyp0", O_RDWR | O_NOCTTY);
    CHECK("a legacy master opens", lm >= 0);
    CHECK_EQ("a legacy master cannot be reopened", sys_open("/dev/ptyp0", O_RDWR | O_NOCTTY), -EIO);
    // No unlock comes first: the lock step applies to the /dev/ptmx pair above, not to this one.
    long ls = sys_open("/dev/ttyp0", O_RDWR | O_NOCTTY);
    CHECK("its slave opens", ls >= 0);
    if (lm >= 0 && ls >= 0) {
        CHECK_EQ("the legacy slave writes", sys_write((int)ls, "ok\n", 3), 3);
        // This is the slave's own output, not an echo, and newline becomes carriage return and
        // newline here too: 3 bytes written, 4 read.
        CHECK_EQ("the legacy master reads the output", read_full((int)lm, buf, 4), 4);
        CHECK("output maps the newline", !memcmp(buf, "ok\r\n", 4));
        v = 0;
        CHECK_EQ("a legacy master has no TIOCGPTN", sys_ioctl((int)lm, TIOCGPTN, (long)&v), -EINVAL);
    }
    if (ls >= 0)
        sys_close((int)ls);
    if (lm >= 0)
        sys_close((int)lm);

    remount_cases();
    return 0;
}
