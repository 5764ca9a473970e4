// Open, read, write and seek, status and names, and descriptors as a
// program sees them: the refusals leave positions, names and data alone.
#include "lib/user.h"
#include "lib/thread.h"

namespace {

// These are PowerPC numbers. O_NOFOLLOW, for one, has another value on x86.
constexpr int O_CREAT = 0x40, O_EXCL = 0x80, O_APPEND = 0x400, O_NOFOLLOW = 0x8000, O_PATH = 0x200000;
constexpr int SEEK_SET = 0, SEEK_CUR = 1, SEEK_HOLE = 4;
constexpr int AT_FDCWD = -100, AT_EMPTY_PATH = 0x1000, AT_REMOVEDIR = 0x200;
constexpr int F_DUPFD = 0, F_GETFL = 3, F_SETFL = 4;
constexpr unsigned long FIONREAD = 0x4004667f;
constexpr int SIGXFSZ = 25;

// Three 64-bit words, 24 bytes. The caller passes the size to openat2, and the tests vary it.
struct open_how {
    u64 flags, mode, resolve;
};
// One buffer as a 32-bit program describes it: a 4-byte address and a 4-byte length.
struct iovec32 {
    void *base;
    unsigned long len;
};
// Counts deliveries of SIGXFSZ. It is volatile because the handler changes it behind the back of
// the code that reads it.
volatile int xfsz_seen;
void on_xfsz(int) { xfsz_seen = xfsz_seen + 1; }

// Reads a field at a byte offset of a raw record. Copying avoids any demand on the alignment of
// the buffer.
template <typename T> T at(const unsigned char *b, unsigned off)
{
    T v;
    memcpy(&v, b + off, sizeof(v));
    return v;
}

// A file of n bytes 'a'..; its descriptor open read-write.
long make_file(const char *path, unsigned n)
{
    // n must not exceed 200, the size of this pattern. Byte i is 'a' + i % 26, so byte 10 is 'k'
    // and byte 26 is 'a' again.
    static char bytes[200];
    for (unsigned i = 0; i < sizeof(bytes); i++)
        bytes[i] = (char)('a' + i % 26);
    // 0x200 truncates, so a path used before starts empty again. After the write the descriptor's
    // position is n, not 0.
    long fd = sys_open(path, O_CREAT | O_RDWR | 0x200, 0644);
    if (fd >= 0)
        sys_write((int)fd, bytes, n);
    return fd;
}

// A seek by 0 from the current place reports the position without moving it.
long pos_of(long fd) { return sys(__NR_lseek, fd, 0, SEEK_CUR); }

void opens()
{
    open_how how = {0, 0, 0};
    // 16 bytes is less than the 24 of the smallest valid record.
    CHECK_EQ("openat2 with a 16-byte record", sys(__NR_openat2, AT_FDCWD, "/test/fixture", &how, 16), -EINVAL);
    // A record 8 bytes longer than open_how, as a program built for a newer kernel might pass. It
    // is accepted only while the extra bytes are zero, since a set bit there would ask for
    // something the kernel does not know.
    struct {
        open_how how;
        u64 tail;
    } big = {{0, 0, 0}, 1};
    CHECK_EQ("openat2 with a non-zero tail", sys(__NR_openat2, AT_FDCWD, "/test/fixture", &big, 32), -E2BIG);
    big.tail = 0;
    long fd = sys(__NR_openat2, AT_FDCWD, "/test/fixture", &big, 32);
    CHECK("openat2 with a zero tail opens", fd >= 0);
    sys_close((int)fd);

    fd = sys_open("/test/fixture", O_RDONLY | 0x40000000);
    CHECK("open drops an unknown flag", fd >= 0);
    sys_close((int)fd);
    // The same bit that open ignored just above. openat2 reports unknown flags so that a program
    // can find out what is supported.
    how = {0x40000000, 0, 0};
    CHECK_EQ("openat2 refuses it", sys(__NR_openat2, AT_FDCWD, "/test/fixture", &how, 24), -EINVAL);
    how = {O_CREAT | O_RDWR, 0644, 0x20 /* resolve cached */};
    // Creating a file cannot be done from cached lookups alone, so the call asks to be retried
    // without the restriction.
    CHECK_EQ("resolve-cached with create", sys(__NR_openat2, AT_FDCWD, "/fc/cached", &how, 24), -EAGAIN);

    CHECK_EQ("O_EXCL on an existing name", sys_open("/test/fixture", O_CREAT | O_EXCL | O_RDWR, 0644), -EEXIST);
    CHECK_EQ("creating a name with a trailing slash", sys_open("/fc/made/", O_CREAT | O_RDWR, 0644), -EISDIR);

    fd = make_file("/fc/creat", 100);
    sys_close((int)fd);
    fd = sys(__NR_creat, "/fc/creat", 0644);
    CHECK("creat opens the existing file", fd >= 0);
    // Seeking to the end (2) returns the size: 0, where the file had 100 bytes.
    CHECK_EQ("and truncates it", sys(__NR_lseek, fd, 0, 2), 0);
    sys_close((int)fd);
}

void reads_and_seeks()
{
    long fd = make_file("/fc/hundred", 100);
    char buf[16];
    // A 64-bit offset takes an aligned register pair in this 32-bit calling convention. The 0
    // after the length fills the skipped register, then come the high and low words; two times -1
    // makes offset -1.
    CHECK_EQ("pread64 at -1", sys(__NR_pread64, fd, buf, 4, 0, -1, -1), -EINVAL);
    int p[2];
    sys(__NR_pipe, p);
    CHECK_EQ("pread64 on a pipe", sys(__NR_pread64, p[0], buf, 4, 0, 0, 0), -ESPIPE);
    sys_close(p[0]);
    sys_close(p[1]);

    sys(__NR_lseek, fd, 10, SEEK_SET);
    iovec32 v = {buf, 5};
    // The offset words follow directly here, with no filler. Unlike pread64, preadv2 takes -1 to
    // mean the file's own position, so the read starts at 10 and moves it to 15.
    CHECK_EQ("preadv2 at -1 reads at the position", sys(__NR_preadv2, fd, &v, 1, -1, -1, 0), 5);
    CHECK("the bytes from 10", buf[0] == 'k' && buf[4] == 'o');
    CHECK_EQ("and advances it", pos_of(fd), 15);

    // The file has no gap, so the first hole is its end. The successful seek also moves the
    // position to 100.
    CHECK_EQ("SEEK_HOLE at 10 of 100 bytes", sys(__NR_lseek, fd, 10, SEEK_HOLE), 100);
    CHECK_EQ("SEEK_HOLE at 100", sys(__NR_lseek, fd, 100, SEEK_HOLE), -ENXIO);
    // This 100 was set by the seek before the refused one.
    CHECK_EQ("leaves the position", pos_of(fd), 100);

    sys(__NR_lseek, fd, 7, SEEK_SET);
    // 7 + 0x7fffffff = 0x80000006, which does not fit the signed 32-bit result. The call must
    // refuse before storing the new position.
    CHECK_EQ("lseek past 2^31-1", sys(__NR_lseek, fd, 0x7fffffff, SEEK_CUR), -EOVERFLOW);
    CHECK_EQ("the position is unchanged", pos_of(fd), 7);
    u64 result = 0;
    // The same sum succeeds here, because the result goes through a 64-bit variable and not
    // through the return value.
    CHECK_EQ("_llseek to 2^31+6", sys(__NR__llseek, fd, 0, 0x7fffffff, &result, SEEK_CUR), 0);
    CHECK_EQ("reports it", (long long)result, 0x80000006ll);
    sys_close((int)fd);

    fd = make_file("/fc/hundred", 100);
    sys(__NR_lseek, fd, 10, SEEK_SET);
    int ready = -1;
    CHECK_EQ("FIONREAD at 10", sys(__NR_ioctl, fd, FIONREAD, &ready), 0);
    // For a regular file this is the size less the position: 100 - 10.
    CHECK_EQ("gives 90", ready, 90);
    sys_close((int)fd);
}

// read and write as a descriptor table of one task and one shared with
// another answer them: a pipe's ends, a refused descriptor of each kind,
// an empty non-blocking pipe, a regular file's position. The shared
// table takes a reference for each call; the private one does not.
void rw_answers(const char *where)
{
    // The checks run twice under the same names, so the heading tells which table a failure
    // belongs to.
    printf("  %s:\n", where);
    int p[2] = {-1, -1};
    // 0x800 makes both ends non-blocking; without it the first read of the empty pipe would wait
    // for ever.
    CHECK_EQ("pipe2, non-blocking", sys(__NR_pipe2, p, 0x800), 0);
    char buf[8] = {};
    CHECK_EQ("read of the empty pipe", sys_read(p[0], buf, 4), -EAGAIN);
    CHECK_EQ("write of one byte", sys_write(p[1], "x", 1), 1);
    // A pipe read returns what is there and does not wait for the full 4 bytes.
    CHECK_EQ("read asking for 4", sys_read(p[0], buf, 4), 1);
    CHECK("gives the byte", buf[0] == 'x');
    CHECK_EQ("write on the read end", sys_write(p[0], "x", 1), -EBADF);
    CHECK_EQ("read on the write end", sys_read(p[1], buf, 1), -EBADF);
    long path = sys_open("/test/fixture", O_PATH);
    // An O_PATH descriptor only names the file; it is open, yet it carries no right to read or
    // write.
    CHECK_EQ("read of an O_PATH descriptor", sys_read((int)path, buf, 1), -EBADF);
    CHECK_EQ("write of an O_PATH descriptor", sys_write((int)path, "x", 1), -EBADF);
    sys_close((int)path);
    // The number is kept to be tried after the close. Nothing is opened in between, so it cannot
    // have been handed out again.
    const int closed = p[1];
    sys_close(p[1]);
    CHECK_EQ("write of a closed descriptor", sys_write(closed, "x", 1), -EBADF);
    CHECK_EQ("read past the table", sys_read(100000, buf, 1), -EBADF);
    // With the last writer closed this is end of file, 0. The same empty pipe gave -EAGAIN while
    // the write end was open.
    CHECK_EQ("read of the pipe with no writer", sys_read(p[0], buf, 1), 0);
    sys_close(p[0]);
    long fd = sys_open("/test/fixture", O_RDONLY);
    CHECK_EQ("read of a file", sys_read((int)fd, buf, 4), 4);
    CHECK_EQ("moves its position", pos_of(fd), 4);
    CHECK_EQ("a second read", sys_read((int)fd, buf, 4), 4);
    CHECK_EQ("moves it on", pos_of(fd), 8);
    sys_close((int)fd);
}

void stream_calls()
{
    rw_answers("a table of its own");
    // The second task runs on this memory, so it has to stay valid until the join returns; static
    // storage outlives the function.
    static char stack[16384] __attribute__((aligned(16)));
    // The kernel stores the task's id here at its start and clears it at its exit, which is what
    // thread_join waits for.
    static volatile u32 ctid;
    ctid = 0;
    const long child = thread_start(
        [](void *) {
            // The task shares memory with the parent, so failures counted here show in main's exit
            // status. The parent only waits meanwhile and does not disturb the descriptor numbers.
            rw_answers("a table shared with another task");
            return 0;
        },
        nullptr, stack, sizeof(stack), &ctid,
        user_thread::CLONE_VM | user_thread::CLONE_FILES | user_thread::CLONE_CHILD_CLEARTID |
            user_thread::CLONE_CHILD_SETTID | 17 /* SIGCHLD */);
    CHECK("a task sharing the descriptors", child > 0);
    if (child > 0) {
        thread_join(&ctid);
        // The task was started with SIGCHLD and is a child process of its own, not a thread of
        // this one, so it still has to be reaped after the join.
        sys_wait4((int)child, nullptr, 0, nullptr);
    }
}

// In a child, whose limit and handler end with it.
void size_limit()
{
    long pid = sys_fork();
    if (pid == 0) {
        user_sigaction act = {(unsigned long)on_xfsz, 0, 0, {0, 0}};
        // Without a handler SIGXFSZ would kill the child before it could report anything. 8 is the
        // size in bytes of the signal mask.
        sys(__NR_rt_sigaction, SIGXFSZ, &act, 0, 8);
        // The soft and the hard limit, in bytes.
        unsigned long lim[2] = {1000, 1000};
        if (sys(__NR_setrlimit, 1 /* file size */, lim))
            sys_exit(10);
        long fd = make_file("/fc/limited", 0);
        static char buf[100];
        // The write starts at the limit, so not one byte fits: it fails and raises the signal. The
        // 0 before the offset words is the register filler, as with pread64.
        if (sys(__NR_pwrite64, fd, buf, 10, 0, 0, 1000) != -EFBIG)
            sys_exit(11);
        if (xfsz_seen != 1)
            sys_exit(12);
        // This write starts below the limit and is cut short instead of refused: 1000 - 990 = 10
        // bytes.
        if (sys(__NR_pwrite64, fd, buf, 100, 0, 0, 990) != 10)
            sys_exit(13);
        sys_exit(0);
    }
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    // A status of 0 means every step passed. A failed step shows as its exit code times 256, so 12
    // appears as 3072.
    CHECK_EQ("RLIMIT_FSIZE 1000: EFBIG and SIGXFSZ at 1000, 10 of 100 bytes at 990", status, 0);
}

void status()
{
    // The sizes of the two records: 104 bytes for the 32-bit stat64 layout, 256 for statx. The
    // checks read fields by offset to pin the layouts themselves.
    static unsigned char st[104], stx[256];
    CHECK_EQ("stat64 of the fixture", sys(__NR_stat64, "/test/fixture", st), 0);
    CHECK_EQ("st_mode at 16", at<u32>(st, 16), 0100644);
    CHECK_EQ("st_nlink at 20", at<u32>(st, 20), 1);
    CHECK_EQ("st_size at 48", (long)at<s64>(st, 48), 16384);
    CHECK_EQ("st_blksize at 56", at<u32>(st, 56), 4096);
    CHECK_EQ("statx of the fixture", sys(__NR_statx, AT_FDCWD, "/test/fixture", 0, 0x7ff, stx), 0);
    CHECK_EQ("stx_mode at 28", at<u16>(stx, 28), 0100644);
    // Compares the two calls with each other, as the inode number is not known beforehand.
    CHECK_EQ("stx_ino at 32 matches st_ino at 8", (long)at<u64>(stx, 32), (long)at<u64>(st, 8));
    CHECK_EQ("stx_size at 40", (long)at<u64>(stx, 40), 16384);
    CHECK("stx_mask has the basic bits", (at<u32>(stx, 0) & 0x7ff) == 0x7ff);

    long fd = sys_open("/test/fixture", O_PATH);
    CHECK_EQ("fstat64 of an O_PATH descriptor", sys(__NR_fstat64, fd, st), 0);
    CHECK_EQ("sees the file", (long)at<s64>(st, 48), 16384);
    CHECK_EQ("F_SETFL on O_PATH", sys(__NR_fcntl, fd, F_SETFL, 0), -EBADF);
    // F_DUPFD takes the lowest free number from 20 up. Nothing else is open there, so exactly 20
    // is expected.
    long dup = sys(__NR_fcntl, fd, F_DUPFD, 20);
    CHECK_EQ("F_DUPFD on O_PATH", dup, 20);
    sys_close((int)dup);
    sys_close((int)fd);
    // 0x6000 sets both synchronisation choices at once, which contradict each other.
    CHECK_EQ("statx flags 0x6000", sys(__NR_statx, AT_FDCWD, "/test/fixture", 0x6000, 0x7ff, stx), -EINVAL);
    CHECK_EQ("statx mask bit 31", sys(__NR_statx, AT_FDCWD, "/test/fixture", 0, 0x80000000u, stx), -EINVAL);

    CHECK_EQ("a symlink", sys(__NR_symlink, "/test/fixture", "/fc/link"), 0);
    // The two flags together open the symlink itself. Without O_NOFOLLOW the descriptor would name
    // the fixture, and there would be no link body to read.
    fd = sys_open("/fc/link", O_PATH | O_NOFOLLOW);
    char body[32] = {};
    CHECK_EQ("readlinkat with an empty path on it", sys(__NR_readlinkat, fd, "", body, sizeof(body)), 13);
    // readlinkat adds no terminator, so exactly the 13 bytes it reported are compared.
    CHECK("gives its body", !memcmp(body, "/test/fixture", 13));
    sys_close((int)fd);
    (void)AT_EMPTY_PATH;
}

// The 64-bit layout reaches a word-aligned record field by field and any
// other through a kernel copy: both give the same bytes, padding zeroed; a
// record that is not all mapped fails with EFAULT.
void status_stores()
{
    static unsigned char aligned[104] __attribute__((aligned(8)));
    static unsigned char odd[105];
    // Both buffers start with a non-zero pattern, so a byte the kernel fails to write stands out,
    // in the comparison or among the unused words.
    memset(aligned, 0xa5, sizeof aligned);
    memset(odd, 0xa5, sizeof odd);
    long fd = sys_open("/test/fixture", O_RDONLY);
    CHECK_EQ("fstat64 into an aligned record", sys(__NR_fstat64, fd, aligned), 0);
    CHECK_EQ("fstat64 into an odd address", sys(__NR_fstat64, fd, odd + 1), 0);
    CHECK("the two writers give the same bytes", !memcmp(aligned, odd + 1, sizeof aligned));
    static const unsigned unused[] = {0, 32, 40, 44, 60, 96, 100};
    bool zero = true;
    for (unsigned off : unused)
        zero = zero && at<u32>(aligned, off) == 0;
    CHECK("unused words are zero", zero);
    CHECK_EQ("st_size at 48", (long)at<s64>(aligned, 48), 16384);
    CHECK_EQ("st_mode at 16", at<u32>(aligned, 16), 0100644);
    // Blocks are counted in units of 512 bytes: 16384 / 512 = 32.
    CHECK_EQ("st_blocks at 64", (long)at<u64>(aligned, 64), 32);
    CHECK("stat64 of the name agrees",
          sys(__NR_stat64, "/test/fixture", odd) == 0 && !memcmp(aligned, odd, sizeof aligned));

    // Two pages, the second unmapped: a record straddling the end, and one
    // wholly inside the hole.
    long a = sys(__NR_mmap, 0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Failed calls return -errno, which as an unsigned number lies in the topmost 4096 values; a
    // real address is below them. The second page is unmapped on purpose, leaving a known hole
    // after the first.
    if ((unsigned long)a < (unsigned long)-4096 && !sys(__NR_munmap, a + 4096, 4096)) {
        // 52 of the record's 104 bytes lie in the mapped page and 52 in the hole, so the first
        // stores can succeed and a later one must still turn into -EFAULT.
        CHECK_EQ("a record running into an unmapped page", sys(__NR_fstat64, fd, a + 4096 - 52), -EFAULT);
        CHECK_EQ("a record in an unmapped page", sys(__NR_fstat64, fd, a + 4096), -EFAULT);
        CHECK_EQ("the same at an odd address", sys(__NR_fstat64, fd, a + 4096 - 51), -EFAULT);
        sys(__NR_munmap, a, 4096);
    } else {
        // A failed setup is recorded as a failure, so the three checks are not skipped in silence.
        CHECK("two anonymous pages, the second unmapped", false);
    }
    sys_close((int)fd);
}

void names()
{
    sys(__NR_mkdir, "/fc/d", 0755);
    sys(__NR_mkdir, "/fc/d/sub", 0755);
    CHECK_EQ("rmdir of \".\"", sys(__NR_rmdir, "/fc/d/."), -EINVAL);
    // The path resolves to /fc/d, which still holds sub.
    CHECK_EQ("rmdir of \"..\"", sys(__NR_rmdir, "/fc/d/sub/.."), -ENOTEMPTY);
    CHECK_EQ("rmdir of \"/\"", sys(__NR_rmdir, "/"), -EBUSY);
    long fd = make_file("/fc/file", 1);
    sys_close((int)fd);
    // A trailing slash demands a directory, so the call must fail without touching the file; the
    // next check confirms that.
    CHECK_EQ("unlink of \"file/\"", sys(__NR_unlink, "/fc/file/"), -ENOTDIR);
    CHECK_EQ("and the file is still there", sys(__NR_access, "/fc/file", 0), 0);
    // Allowing this would cut the directory loose from the tree, in a loop with itself.
    CHECK_EQ("a directory into its own subdirectory", sys(__NR_rename, "/fc/d", "/fc/d/sub/x"), -EINVAL);
    // The target contains the source, so it cannot be empty and cannot be replaced.
    CHECK_EQ("a directory onto its ancestor", sys(__NR_rename, "/fc/d/sub", "/fc/d"), -ENOTEMPTY);
    // 3 is no-replace (1) and exchange (2) together: one wants the target absent, the other needs
    // it present.
    CHECK_EQ("exchange with no-replace",
             sys(__NR_renameat2, AT_FDCWD, "/fc/d", AT_FDCWD, "/fc/file", 3), -EINVAL);
    // Each access gives 0 on success, so the combined value is 0 only if both names exist.
    CHECK_EQ("both names kept", sys(__NR_access, "/fc/d/sub", 0) | sys(__NR_access, "/fc/file", 0), 0);
    CHECK_EQ("mkdir \"new/\"", sys(__NR_mkdir, "/fc/new/", 0755), 0);
    // The slash is accepted for a new directory above, but not for a regular file.
    CHECK_EQ("mknod \"new2/\"", sys(__NR_mknod, "/fc/new2/", 0100644, 0), -ENOENT);
    (void)AT_REMOVEDIR;
}

void descriptors()
{
    long fd = sys_open("/test/fixture", O_RDONLY);
    CHECK_EQ("dup2 onto itself when open", sys(__NR_dup2, fd, fd), fd);
    // Nothing has opened 90. Equal numbers must not shortcut the test for an open descriptor.
    CHECK_EQ("dup2 onto itself when not open", sys(__NR_dup2, 90, 90), -EBADF);
    CHECK_EQ("close_range(5, 4)", sys(__NR_close_range, 5, 4, 0), -EINVAL);

    long w = make_file("/fc/flags", 0);
    // F_SETFL changes status flags such as O_APPEND and ignores creation flags without an error,
    // which the two checks on fl show.
    CHECK_EQ("F_SETFL with O_APPEND and O_CREAT", sys(__NR_fcntl, w, F_SETFL, O_APPEND | O_CREAT), 0);
    long fl = sys(__NR_fcntl, w, F_GETFL);
    CHECK("takes O_APPEND", fl & O_APPEND);
    CHECK("but not O_CREAT", !(fl & O_CREAT));
    sys_close((int)w);

    long dir = sys_open("/test", O_RDONLY | 0x4000);
    static unsigned char ents[4096];
    // Too small for even one entry. The refusal must come before anything is consumed, as the next
    // call lists from the start.
    CHECK_EQ("getdents with 12 bytes", sys(__NR_getdents, dir, ents, 12), -EINVAL);
    long n = sys(__NR_getdents, dir, ents, sizeof(ents));
    CHECK("getdents lists /test", n > 0);
    unsigned last = 0;
    // Each entry holds its own length in 16 bits at offset 8, which leads to the next one. After
    // the loop, last is the start of the final entry.
    for (unsigned off = 0; n > 0 && off < (unsigned)n; off += at<u16>(ents, off + 8))
        last = off;
    // The word at offset 4 is where reading resumes after that entry, so for the last one it must
    // equal the directory's position.
    CHECK_EQ("the last record's position is the directory's", (long)at<u32>(ents, last + 4), pos_of(dir));
    sys_close((int)dir);

    // Done in a child, because closing everything from 3 up would take the parent's descriptors
    // too.
    long pid = sys_fork();
    if (pid == 0) {
        // Four copies, besides those inherited, so that there is a run of open numbers to close.
        for (int i = 0; i < 4; i++)
            sys(__NR_dup, fd);
        if (sys(__NR_close_range, 3, ~0u, 0))
            sys_exit(10);
        for (int i = 3; i < 12; i++)
            if (sys(__NR_fcntl, i, F_GETFL) != -EBADF)
                sys_exit(11);
        // Descriptor 2 lies just below the range and must still be open.
        sys_exit(sys(__NR_fcntl, 2, F_GETFL) >= 0 ? 0 : 12);
    }
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("close_range(3, ~0) closes everything from 3 only", status, 0);
    sys_close((int)fd);
}

} // namespace

int main(int, char **, char **)
{
    // All files the tests make live under this directory, so nothing can run without it. It must
    // not exist yet: mkdir fails on an existing name as well.
    if (sys(__NR_mkdir, "/fc", 0755)) {
        printf("  FAIL making /fc\n");
        return 1;
    }
    opens();
    reads_and_seeks();
    size_limit();
    status();
    status_stores();
    names();
    descriptors();
    stream_calls();
    return check_failures ? 1 : 0;
}
