// File locks from two processes: POSIX conflicts and their report, a
// waiter woken by the unlock, a two-process deadlock refused, open-file
// locks shared across dup and fork, flock, the /proc/locks lines (a blocked
// waiter among them), the refusals of bad ranges, a reaped child's locks
// gone when its parent's wait returns, and nothing left behind.
#include "lib/user.h"

namespace {

constexpr int O_CREAT = 0100;
constexpr int F_GETLK64 = 12, F_SETLK64 = 13, F_SETLKW64 = 14, F_GETLK = 5;
constexpr int F_OFD_GETLK = 36, F_OFD_SETLK = 37;
constexpr short RD = 0, WR = 1, UN = 2;
constexpr int LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8;

// The first pad puts start at offset 8, where a 64-bit field is aligned, and the second fills the
// record up to 32 bytes.
struct flock64 {
    short type, whence;
    u32 pad;
    long long start, len;
    int pid;
    u32 pad2;
};
static_assert(sizeof(flock64) == 32);
struct flock32 {
    short type, whence;
    int start, len, pid;
};

// Returns 0 or a negative error number straight from the kernel. A len of 0 reaches to the end of
// the file however far it grows, so (0, 0) covers everything.
long setlk(int fd, int cmd, short type, long long start, long long len, short whence = 0)
{
    flock64 l = {type, whence, 0, start, len, 0, 0};
    return sys_fcntl(fd, cmd, (long)&l);
}

// Holds the request of the latest getlk and then the kernel's answer. The next getlk overwrites
// it, so read its fields first.
flock64 probe;
// A return of 0 says that the query worked, not that the range is free. A free range comes back
// with probe.type set to UN, otherwise probe describes the lock in the way.
long getlk(int fd, int cmd, short type, long long start, long long len)
{
    probe = {type, 0, 0, start, len, 0, 0};
    return sys_fcntl(fd, cmd, (long)&probe);
}

struct ts32 {
    int sec, nsec;
};

// One byte through a pipe: the steps of the two processes.
void post(int fd) { sys_write(fd, "s", 1); }
// Pairs with one post. A byte written before the reader arrives stays in the pipe, so the two
// sides may come in either order.
void await(int fd)
{
    char c;
    sys_read(fd, &c, 1);
}

// The three numbers a /proc/locks line uses to identify the file, needed to build the expected
// lines.
struct stat_ids {
    unsigned dev_major, dev_minor;
    unsigned long long ino;
};
stat_ids ids_of(int fd)
{
    alignas(8) unsigned char stx[256] = {};
    sys(__NR_statx, fd, "", 0x1000, 0x7ff, stx);
    // Puts four bytes together, highest first: 00 00 01 02 gives 258. The inode number takes two
    // such words, the high one at offset 32.
    auto be32 = [&](int off) { return (unsigned)stx[off] << 24 | stx[off + 1] << 16 | stx[off + 2] << 8 | stx[off + 3]; };
    stat_ids s;
    s.ino = (unsigned long long)be32(32) << 32 | be32(36);
    s.dev_major = be32(136);
    s.dev_minor = be32(140);
    return s;
}

char locks_text[2048];
// Every call refills the same buffer, so a pointer from an earlier call shows the newer text.
const char *proc_locks()
{
    user_read_file("/proc/locks", locks_text, sizeof locks_text);
    return locks_text;
}

// Parent and child take turns through two pipes. The child tries its locks and posts, blocks on
// 0-99, posts again once it has 0-9, then keeps its locks until the parent has looked at them and
// posts back.
void posix_two_processes(int fd)
{
    int to_child[2], to_parent[2];
    sys(__NR_pipe, to_child);
    sys(__NR_pipe, to_parent);
    CHECK_EQ("a write lock on 0-99", setlk(fd, F_SETLK64, WR, 0, 100), 0);
    CHECK_EQ("a read lock on 200-299", setlk(fd, F_SETLK64, RD, 200, 100), 0);
    // Taken before the fork so that the child can compare it with the owner the kernel reports.
    const long me = sys_getpid();
    const long pid = sys_fork();
    if (pid == 0) {
        int bad = 0;
        if (setlk(fd, F_SETLK64, WR, 50, 10) != -EAGAIN)
            bad = 1;
        else if (getlk(fd, F_GETLK64, WR, 50, 10) || probe.type != WR || probe.pid != me || probe.start != 0 ||
                 probe.len != 100)
            bad = 2;
        else if (setlk(fd, F_SETLK64, RD, 250, 10) != 0)
            bad = 3; // read locks share
        else if (setlk(fd, F_SETLK64, WR, 100, 100) != 0)
            bad = 4; // the gap is free
        // Posted even when a step failed, or the parent would wait forever. The same holds for the
        // second post.
        post(to_parent[1]);
        // Blocks until the parent drops 0-99.
        if (!bad && setlk(fd, F_SETLKW64, WR, 0, 10) != 0)
            bad = 5;
        post(to_parent[1]);
        // Exiting here would drop the child's locks before the parent could query them.
        await(to_child[0]);
        sys_exit(bad);
    }
    await(to_parent[0]);
    // The child now waits on 0-9: /proc/locks shows it under our lock.
    const char *text = proc_locks();
    // The first post comes before the blocking call, so the child may not be waiting yet. The
    // parent polls for the "->" mark, up to 100 times with 1 ms between.
    for (int i = 0; i < 100 && !strstr(text, "->"); i++) {
        ts32 ms = {0, 1000000};
        sys(__NR_nanosleep, &ms, 0);
        text = proc_locks();
    }
    stat_ids s = ids_of(fd);
    static char want[128];
    // /proc/locks prints the last byte inclusively: start 100 with length 100 becomes "100 199".
    snprintf(want, sizeof want, "1: POSIX  ADVISORY  WRITE %ld %02x:%02x:%llu 100 199\n", pid, s.dev_major,
             s.dev_minor, s.ino);
    CHECK("/proc/locks lists the child's newest lock first", !strncmp(text, want, strlen(want)));
    snprintf(want, sizeof want, ": POSIX  ADVISORY  WRITE %ld %02x:%02x:%llu 0 99\n", me, s.dev_major, s.dev_minor,
             s.ino);
    // The match starts at the colon after the id, so ours[-1] is the id's digit; the waiter's line
    // has to begin with the same one.
    const char *ours = strstr(text, want);
    CHECK("and our write lock", ours != nullptr);
    snprintf(want, sizeof want, ": ->POSIX  ADVISORY  WRITE %ld %02x:%02x:%llu 0 9\n", pid, s.dev_major,
             s.dev_minor, s.ino);
    // The pattern ends in a newline, so a match guarantees that strchr finds one, and adding 1
    // gives the next line.
    const char *next = ours ? strchr(ours, '\n') + 1 : nullptr;
    CHECK("with the blocked waiter on the next line under the same id",
          next && next[0] == ours[-1] && !strncmp(next + 1, want, strlen(want)));
    if (!next || strncmp(next + 1, want, strlen(want)))
        printf("%s", text);
    CHECK_EQ("unlock 0-99", setlk(fd, F_SETLK64, UN, 0, 100), 0);
    await(to_parent[0]);
    // Asking for a read lock is enough to run into the child's write lock.
    CHECK_EQ("the woken child holds 0-9 now", getlk(fd, F_GETLK64, RD, 0, 10), 0);
    CHECK("as a lock of its own", probe.type == WR && probe.pid == pid);
    post(to_child[1]);
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("the child's steps held", status, 0);
    // The parent's own lock on 200-299 is still there but is not reported, since a process's POSIX
    // locks never conflict with each other.
    CHECK_EQ("its locks went with it", getlk(fd, F_GETLK64, WR, 0, 0), 0);
    CHECK_EQ("nothing conflicts with us", probe.type, UN);
    const int fds[] = {to_child[0], to_child[1], to_parent[0], to_parent[1]};
    for (int f : fds)
        sys_close(f);
    CHECK_EQ("unlock all", setlk(fd, F_SETLK64, UN, 0, 0), 0);
}

// The parent holds byte 0, the child holds byte 1 and waits for byte 0. If the parent then waited
// for byte 1, neither could go on, so the kernel has to refuse that request.
void deadlock(int fd)
{
    int a[2], b[2];
    sys(__NR_pipe, a);
    sys(__NR_pipe, b);
    CHECK_EQ("we hold 0", setlk(fd, F_SETLK64, WR, 0, 1), 0);
    const long pid = sys_fork();
    if (pid == 0) {
        int bad = setlk(fd, F_SETLK64, WR, 1, 1) ? 1 : 0;
        post(b[1]);
        // Waits on our byte 0 until we give up.
        long r = bad ? 0 : setlk(fd, F_SETLKW64, WR, 0, 1);
        if (r)
            printf("child SETLKW: %ld\n", r);
        sys_exit(bad ? bad : r ? 2 : 0);
    }
    await(b[0]);
    // The child has to be blocked before the parent asks for byte 1. Otherwise the parent would be
    // the one to wait, and the child's request would close the cycle and get the error.
    for (int i = 0; i < 100 && !strstr(proc_locks(), "->"); i++) {
        ts32 ms = {0, 1000000};
        sys(__NR_nanosleep, &ms, 0);
    }
    CHECK_EQ("waiting on the child's byte 1 would close a cycle", setlk(fd, F_SETLKW64, WR, 1, 1), -EDEADLK);
    CHECK_EQ("giving up byte 0 lets the child go", setlk(fd, F_SETLK64, UN, 0, 1), 0);
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("the child took it", status, 0);
    const int fds[] = {a[0], a[1], b[0], b[1]};
    for (int f : fds)
        sys_close(f);
}

// These locks belong to the open file, not the process: f1 and f2 conflict although one process
// holds both, while d, a duplicate of f1, shares its lock.
void ofd_locks(const char *path)
{
    long f1 = sys_open(path, O_RDWR);
    long f2 = sys_open(path, O_RDWR);
    CHECK_EQ("an OFD write lock", setlk((int)f1, F_OFD_SETLK, WR, 0, 10), 0);
    CHECK_EQ("a second open file of the same process conflicts", setlk((int)f2, F_OFD_SETLK, WR, 5, 1), -EAGAIN);
    long d = sys(__NR_dup, f1);
    CHECK_EQ("a duplicate shares the lock", setlk((int)d, F_OFD_SETLK, WR, 5, 1), 0);
    CHECK_EQ("F_OFD_GETLK reports pid -1", getlk((int)f2, F_OFD_GETLK, WR, 0, 1), 0);
    CHECK_EQ("for the open file's lock", probe.pid, -1);
    // The 7 is the pid field, which has to be 0 for the OFD commands.
    flock64 with_pid = {WR, 0, 0, 0, 1, 7, 0};
    CHECK_EQ("a non-zero l_pid is refused", sys_fcntl((int)f2, F_OFD_SETLK, (long)&with_pid), -EINVAL);
    const char *text = proc_locks();
    CHECK("/proc/locks shows OFDLCK with pid -1", strstr(text, "OFDLCK ADVISORY  WRITE -1 ") != nullptr);
    const long pid = sys_fork();
    // The child turns byte 3 into a read lock through the inherited file. Its exit does not
    // release anything, because the parent still has that file open.
    if (pid == 0)
        sys_exit(setlk((int)f1, F_OFD_SETLK, RD, 3, 1) == 0 ? 0 : 1);
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("the forked child owns it as well", status, 0);
    sys_close((int)f1);
    // Byte 0 was not touched by the child's change, so it is still write-locked and refuses f2.
    CHECK_EQ("one close leaves the lock to the duplicate", setlk((int)f2, F_OFD_SETLK, WR, 0, 1), -EAGAIN);
    sys_close((int)d);
    CHECK_EQ("the last close removes it", setlk((int)f2, F_OFD_SETLK, WR, 0, 1), 0);
    sys_close((int)f2);
}

void flock_and_refusals(const char *path)
{
    long f1 = sys_open(path, O_RDWR), f2 = sys_open(path, O_RDWR);
    CHECK_EQ("flock LOCK_EX", sys_flock((int)f1, LOCK_EX), 0);
    CHECK_EQ("another open file: LOCK_EX|LOCK_NB", sys_flock((int)f2, LOCK_EX | LOCK_NB), -EWOULDBLOCK);
    CHECK_EQ("LOCK_SH|LOCK_NB as well", sys_flock((int)f2, LOCK_SH | LOCK_NB), -EWOULDBLOCK);
    CHECK("/proc/locks lists the flock", strstr(proc_locks(), ": FLOCK  ADVISORY  WRITE ") != nullptr);
    // A second flock on the same open file replaces its lock rather than conflicting with it, and
    // f2 can then share.
    CHECK_EQ("the same file converts to shared", sys_flock((int)f1, LOCK_SH), 0);
    CHECK_EQ("then shares", sys_flock((int)f2, LOCK_SH | LOCK_NB), 0);
    // 3 is LOCK_SH and LOCK_EX together, which is not a valid operation.
    CHECK_EQ("flock command 3", sys_flock((int)f1, 3), -EINVAL);
    CHECK_EQ("a bad descriptor", sys_flock(999, LOCK_SH), -EBADF);
    sys_flock((int)f1, LOCK_UN);
    sys_close((int)f2);

    CHECK_EQ("l_whence 3", setlk((int)f1, F_SETLK64, WR, 0, 1, 3), -EINVAL);
    // A negative length covers the bytes before the start. Here the range would begin at 100 - 101
    // = -1, before the file.
    CHECK_EQ("a negative length over the start", setlk((int)f1, F_SETLK64, WR, 100, -101), -EINVAL);
    CHECK_EQ("l_len -10 at 100 locks 90-99", setlk((int)f1, F_SETLK64, WR, 100, -10), 0);
    CHECK("as /proc/locks shows", strstr(proc_locks(), " 90 99\n") != nullptr);
    CHECK_EQ("l_type 3", setlk((int)f1, F_SETLK64, 3, 0, 1), -EINVAL);
    CHECK_EQ("F_GETLK with F_UNLCK", getlk((int)f1, F_GETLK64, UN, 0, 1), -EINVAL);
    // A separate open file owns this lock, so it conflicts with a query through f1.
    long f3 = sys_open(path, O_RDWR);
    CHECK_EQ("an OFD lock at 2^31", setlk((int)f3, F_OFD_SETLK, WR, 0x80000000ll, 1), 0);
    // Length 0 asks about the whole file, so the lock at 2^31 is found. That start is one above
    // the largest signed 32-bit value and does not fit the record's int.
    flock32 small = {WR, 0, 0, 0, 0};
    CHECK_EQ("reported through a 16-byte record", sys(__NR_fcntl, f1, F_GETLK, &small), -EOVERFLOW);
    sys_close((int)f3);
    long ro = sys_open(path, O_RDONLY);
    CHECK_EQ("a write lock on a read-only file", setlk((int)ro, F_SETLK64, WR, 0, 1), -EBADF);
    sys_close((int)ro);
    sys_close((int)f1);
}

// A child's flock and OFD locks on files only it holds are gone once the
// parent has waited for it: its files are released on its way out, not
// some time after.
void locks_of_a_reaped_child(const char *path)
{
    const long pid = sys_fork();
    if (pid == 0) {
        // Opened after the fork, so the parent has no descriptor that would keep these locks
        // alive.
        long f = sys_open(path, O_RDWR);
        const bool ok = sys_flock((int)f, LOCK_EX) == 0 && setlk((int)f, F_OFD_SETLK, WR, 0, 1) == 0;
        sys_exit(ok ? 0 : 1);
    }
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("the child locked and exited", status, 0);
    long f = sys_open(path, O_RDWR);
    // LOCK_NB turns a leftover lock into an error; without it the test would hang.
    CHECK_EQ("its flock went with it", sys_flock((int)f, LOCK_EX | LOCK_NB), 0);
    CHECK_EQ("and its OFD lock", setlk((int)f, F_OFD_SETLK, WR, 0, 1), 0);
    sys_close((int)f);
}

} // namespace

int main(int, char **, char **)
{
    const char *path = "/locks-file";
    long fd = sys_open(path, O_CREAT | O_RDWR, 0644);
    CHECK("a file to lock", fd >= 0);
    sys_write((int)fd, "0123456789", 10);
    posix_two_processes((int)fd);
    deadlock((int)fd);
    // Closed before the next tests, which open the file by path and count on no lock from this
    // descriptor.
    sys_close((int)fd);
    ofd_locks(path);
    flock_and_refusals(path);
    locks_of_a_reaped_child(path);
    // Every descriptor of the file is closed by now, so the listing has to be empty.
    const char *left = proc_locks();
    CHECK("no lock is left behind", left[0] == 0);
    if (left[0])
        printf("left: %s", left);
    sys(__NR_unlink, path);
    return check_failures ? 1 : 0;
}
