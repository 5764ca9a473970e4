// Splicing from a program: a file into a pipe and out into another file,
// tee between pipes, pipe to pipe, vmsplice both ways (gifted pages read
// back unchanged), sendfile into a pipe and a terminal and with a 32-bit
// offset near its end, copy_file_range within and across tmpfs files, a
// splice into a file that fills part-way, and the refusals of each call.
#include "lib/user.h"
#include "lib/thread.h"
#include <uapi/termios.h>

namespace {

// Open flags go to sys_open, apart from O_NONBLOCK, which is set later on a pipe's write end
// through fcntl.
constexpr int O_CREAT = 0100, O_TRUNC = 01000, O_NONBLOCK = 0x800, O_NOCTTY = 0400, O_LARGEFILE = 0x10000,
              O_PATH = 0x200000;
// Flags for a single splice or vmsplice call. F_NONBLOCK affects just the call it is passed to,
// while O_NONBLOCK stays set on the open pipe end.
constexpr unsigned F_NONBLOCK = 2, F_GIFT = 8;
constexpr int SIGPIPE = 13;

// data is the pattern main fills before any case runs, and the cases just read it. back is scratch
// that each read overwrites, so a comparison has to follow its own read before the next one.
static char data[8192], back[8192];

// The address and length pair vmsplice takes, each field four bytes on this 32-bit target.
struct iovec32 {
    const void *base;
    unsigned long len;
};

// Creates or empties path and writes the first n bytes of data, so n may be at most 8192. The
// descriptor comes back with its position at n, the end of the file: a caller must pass an offset
// or seek before it can read anything from it.
long make_file(const char *path, unsigned long n)
{
    long fd = sys_open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
    sys_write((int)fd, data, n);
    return fd;
}

// Leaves /splice-in behind with its 6000 bytes, which descriptor_answers reads later, so this case
// has to run before descriptor_tables. main removes the file.
void file_pipe_file()
{
    long in = make_file("/splice-in", 6000);
    int p[2];
    sys(__NR_pipe, p);
    long long off = 100;
    CHECK_EQ("file to pipe at an offset", sys_splice((int)in, &off, p[1], nullptr, 5000, 0), 5000);
    CHECK_EQ("the offset advances", (long)off, 5100);
    // lseek by 0 from the current position reports it without moving it. It is still 6000, where
    // make_file's write ended, because the splice used off instead.
    CHECK_EQ("the file position does not", sys(__NR_lseek, in, 0, 1), 6000);
    long out = sys_open("/splice-out", O_CREAT | O_TRUNC | O_RDWR, 0644);
    // Asks for more than the pipe holds: the call returns the 5000 bytes that are there instead of
    // waiting for the other 3000.
    CHECK_EQ("pipe to file", sys_splice(p[0], nullptr, (int)out, nullptr, 8000, 0), 5000);
    CHECK_EQ("the file position advances", sys(__NR_lseek, out, 0, 1), 5000);
    sys(__NR_pread64, out, back, 5000, 0, 0);
    CHECK("the bytes arrived unchanged", !memcmp(back, data + 100, 5000));

    // Offsets move whole: a high word lands in the high word.
    long long in_off = 10, out_off = (1ll << 32) + 3;
    // These 10 bytes, data[10] to data[19], stay in the pipe for the write past 4 GiB below.
    CHECK_EQ("file to pipe for an offset past 4 GiB", sys_splice((int)in, &in_off, p[1], nullptr, 10, 0), 10);
    // A second descriptor on the same file, because out was opened without O_LARGEFILE and on a
    // 32-bit system such a descriptor may not write past 2^31 - 1.
    const long big = sys_open("/splice-out", O_RDWR | O_LARGEFILE, 0);
    CHECK_EQ("pipe to file at an offset past 4 GiB", sys_splice(p[0], nullptr, (int)big, &out_off, 10, 0), 10);
    CHECK("that offset advances", out_off == (1ll << 32) + 13);
    // A 64-bit argument takes an aligned register pair, so a padding 0 comes first, then the high
    // word 1 and the low word 3: offset 4294967299.
    CHECK_EQ("read back from past 4 GiB", sys(__NR_pread64, big, back, 10, 0, 1, 3), 10);
    CHECK("the bytes landed past 4 GiB", !memcmp(back, data + 10, 10));
    sys_close((int)big);
    CHECK_EQ("an offset in kernel memory", sys_splice((int)in, (long long *)0xc0000000, p[1], nullptr, 10, 0),
             -EFAULT);
    // The last page below kernel memory, when nothing holds it: an offset
    // in its last 8 bytes is read, one that runs past them is refused.
    {
        // With this flag the mapping is made at the given address or not at all; nothing already
        // there is replaced.
        constexpr int MAP_FIXED_NOREPLACE = 0x100000;
        const unsigned long top = 0xc0000000ul - 4096;
        long m = sys(__NR_mmap, top, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                     -1, 0);
        // A refusal is a negative number, which as an unsigned value cannot equal top, so this one
        // test covers both an error and a mapping placed elsewhere.
        if ((unsigned long)m == top) {
            // Address 0xbffffff8: the eight bytes of the offset end at 0xbfffffff, the last byte
            // of user memory.
            long long *last = reinterpret_cast<long long *>(0xc0000000ul - 8);
            *last = 20;
            CHECK_EQ("an offset in user memory's last 8 bytes", sys_splice((int)in, last, p[1], nullptr, 10, 0), 10);
            CHECK("it advances", *last == 30);
            // Besides fetching the bytes to compare, this empties the pipe again, which the
            // faulting-offset cases and their -EAGAIN check below rely on.
            CHECK_EQ("read it back", sys_read(p[0], back, sizeof back), 10);
            CHECK("from it", !memcmp(back, data + 20, 10));
            // Starts at 0xbffffffc, so four bytes of the offset are user memory and the other four
            // begin at 0xc0000000.
            CHECK_EQ("an offset that runs into kernel memory",
                     sys_splice((int)in, reinterpret_cast<long long *>(0xc0000000ul - 4), p[1], nullptr, 10, 0),
                     -EFAULT);
            sys(__NR_munmap, m, 4096);
        } else {
            printf("  (the last user page is taken: its offsets not tried)\n");
        }
    }
    // Offsets that fault: at an unmapped page, and across into one (the
    // high word readable, the low word not); in either direction nothing
    // moves and the pipe keeps what it holds.
    {
        long m = sys(__NR_mmap, 0, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        CHECK("two pages map", (unsigned long)m < 0xc0000000ul && !(m & 4095));
        // Unmapping the second page makes sure that the address right after the first one faults.
        sys(__NR_munmap, m + 4096, 4096);
        long long *const faulting[] = {reinterpret_cast<long long *>(m + 4096),
                                       reinterpret_cast<long long *>(m + 4096 - 4)};
        for (long long *bad : faulting) {
            CHECK_EQ("file to pipe, a faulting offset", sys_splice((int)in, bad, p[1], nullptr, 10, 0), -EFAULT);
            // The pipe is empty and its write end is open, so with flags 0 this call would wait
            // for data if it did not read the offset first.
            CHECK_EQ("pipe to file, a faulting offset", sys_splice(p[0], nullptr, (int)out, bad, 10, 0), -EFAULT);
        }
        // Shows that the refused file-to-pipe calls put nothing into the pipe. F_NONBLOCK turns
        // the wait on an empty pipe into -EAGAIN.
        CHECK_EQ("the pipe still empty", sys_splice(p[0], nullptr, (int)out, nullptr, 10, F_NONBLOCK), -EAGAIN);
        sys(__NR_munmap, m, 4096);
    }
    // The zero length is answered before either descriptor is looked up; otherwise 998 and 999
    // would give -EBADF.
    CHECK_EQ("length 0 even with bad descriptors", sys_splice(998, nullptr, 999, nullptr, 0, 0), 0);
    CHECK_EQ("an unknown flag", sys_splice((int)in, nullptr, p[1], nullptr, 1, 0x10), -EINVAL);
    CHECK_EQ("neither end a pipe", sys_splice((int)in, nullptr, (int)out, nullptr, 10, 0), -EINVAL);
    CHECK_EQ("a pipe into itself", sys_splice(p[0], nullptr, p[1], nullptr, 10, 0), -EINVAL);
    long long o = 0;
    CHECK_EQ("an offset for the pipe side", sys_splice(p[0], &o, (int)out, nullptr, 10, 0), -ESPIPE);
    // Where several refusals apply, the first in the call's order answers:
    // an offset for a pipe side, then an offset's fault, then each end's
    // access mode, then the pipes' own tests.
    {
        // The first address of kernel memory, used as an offset pointer. A call that gets as far
        // as reading it answers -EFAULT, so any other result shows that an earlier test refused
        // the call.
        long long *const faults = reinterpret_cast<long long *>(0xc0000000ul);
        const long ro = sys_open("/splice-in", O_RDONLY, 0), wo = sys_open("/splice-out", O_WRONLY, 0);
        // Most rows break two rules at once, and want names the one that must win. For example, a
        // pipe spliced into itself gives -EINVAL on its own, but with an offset added it gives
        // -ESPIPE.
        const struct {
            const char *what;
            int fd_in;
            long long *off_in;
            int fd_out;
            long long *off_out;
            long want;
        } order[] = {
            {"an offset for a pipe into itself", p[0], &o, p[1], nullptr, -ESPIPE},
            {"an output offset for a pipe into itself", p[0], nullptr, p[1], &o, -ESPIPE},
            {"an offset for the output pipe", (int)in, nullptr, p[1], &o, -ESPIPE},
            {"a faulting offset for the pipe side", p[0], faults, (int)out, nullptr, -ESPIPE},
            {"a pipe side's offset into a read-only file", p[0], &o, (int)ro, nullptr, -ESPIPE},
            {"a faulting offset into a read-only file", p[0], nullptr, (int)ro, faults, -EFAULT},
            {"an offset into a read-only file", p[0], nullptr, (int)ro, &o, -EBADF},
            {"a faulting offset from a write-only file", (int)wo, faults, p[1], nullptr, -EFAULT},
            {"an offset from a write-only file", (int)wo, &o, p[1], nullptr, -EBADF},
        };
        for (const auto &c : order)
            CHECK_EQ(c.what, sys_splice(c.fd_in, c.off_in, c.fd_out, c.off_out, 10, 0), c.want);
        // All rows share o, so a refused call that wrote an offset back would show here.
        CHECK("the offset unmoved", o == 0);
        sys_close((int)ro);
        sys_close((int)wo);
    }
    CHECK_EQ("an empty pipe with SPLICE_F_NONBLOCK", sys_splice(p[0], nullptr, (int)out, nullptr, 10, F_NONBLOCK),
             -EAGAIN);
    CHECK_EQ("a bad descriptor", sys_splice(999, nullptr, p[1], nullptr, 10, 0), -EBADF);
    const int fds[] = {(int)in, (int)out, p[0], p[1]};
    for (int fd : fds)
        sys_close(fd);
}

// The descriptors and offsets of a splice as a task's own table and one
// shared with another task answer them: both directions at an offset,
// descriptors refused on either side, and an offset the call may read but
// not write back, which gives -EFAULT after the bytes have moved.
void descriptor_answers(const char *where)
{
    // The same checks run twice under the same names, so this heading tells the two runs apart in
    // the output.
    printf("  %s:\n", where);
    long in = sys_open("/splice-in", O_RDONLY, 0);
    // O_TRUNC together with the unlink at the end gives each run an empty output file.
    long out = sys_open("/splice-fd-out", O_CREAT | O_TRUNC | O_RDWR, 0644);
    long path = sys_open("/splice-in", O_PATH, 0);
    int p[2];
    sys(__NR_pipe, p);
    long long off = 8;
    // The pipe now holds data[8] to data[107]. The next splice takes 60 of these bytes, and the
    // remaining 40 have to last until the read-only offset case below.
    CHECK_EQ("file to pipe at an offset", sys_splice((int)in, &off, p[1], nullptr, 100, 0), 100);
    CHECK_EQ("moves that offset", (long)off, 108);
    off = 50;
    CHECK_EQ("pipe to file at an offset", sys_splice(p[0], nullptr, (int)out, &off, 60, 0), 60);
    CHECK_EQ("moves that offset", (long)off, 110);
    sys(__NR_pread64, out, back, 60, 0, 0, 50);
    CHECK("the bytes at it", !memcmp(back, data + 8, 60));
    // Opened and closed at once to get a number that was valid a moment ago. Nothing may open a
    // descriptor between here and the loop, or the number could be in use again.
    long gone = sys_open("/splice-in", O_RDONLY, 0);
    sys_close((int)gone);
    const struct {
        const char *what;
        int fd_in, fd_out;
    } refused[] = {
        {"an O_PATH input", (int)path, p[1]},       {"an O_PATH output", p[0], (int)path},
        {"a closed input", (int)gone, p[1]},        {"a closed output", p[0], (int)gone},
        {"an input past the table", 100000, p[1]}, {"an output past the table", p[0], 100000},
    };
    // The 40 bytes in the pipe must survive these refusals; the read-only offset case then checks
    // their contents.
    for (const auto &r : refused)
        CHECK_EQ(r.what, sys_splice(r.fd_in, nullptr, r.fd_out, nullptr, 10, 0), -EBADF);
    long m = sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    long long *const ro = reinterpret_cast<long long *>(m);
    *ro = 200;
    // The value 200 had to be stored while the page was still writable. From here the call can
    // read the offset but cannot store the new one.
    CHECK_EQ("an offset page made read-only", sys(__NR_mprotect, m, 4096, PROT_READ), 0);
    // The error does not mean that nothing happened: the 40 bytes are written at 200 and leave the
    // pipe, and storing 240 is what fails.
    CHECK_EQ("pipe to file, an offset not written back", sys_splice(p[0], nullptr, (int)out, ro, 40, 0), -EFAULT);
    CHECK("it keeps its value", *ro == 200);
    sys(__NR_pread64, out, back, 40, 0, 0, 200);
    // The bytes start at data + 68 because the pipe was filled from offset 8 and 60 bytes were
    // taken before: 8 + 60 = 68.
    CHECK("the pipe's last 40 bytes were written at it", !memcmp(back, data + 68, 40));
    CHECK_EQ("and left the pipe", sys_splice(p[0], nullptr, (int)out, nullptr, 10, F_NONBLOCK), -EAGAIN);
    CHECK_EQ("file to pipe, an offset not written back", sys_splice((int)in, ro, p[1], nullptr, 30, 0), -EFAULT);
    CHECK_EQ("its bytes reached the pipe", sys_read(p[0], back, sizeof back), 30);
    CHECK("read at the offset", !memcmp(back, data + 200, 30));
    sys(__NR_munmap, m, 4096);
    // An offset across two pages, the first read-only: the fault on its
    // high word leaves the low word, on the writable page, as it was.
    m = sys(__NR_mmap, 0, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The target is big-endian, so words[0], in the last four bytes of the first page, is the high
    // word, and words[1], at the start of the second page, is the low word. Together they make
    // offset 300.
    unsigned *const words = reinterpret_cast<unsigned *>(m + 4096 - 4);
    words[0] = 0;
    words[1] = 300;
    CHECK_EQ("the first of two pages made read-only", sys(__NR_mprotect, m, 4096, PROT_READ), 0);
    CHECK_EQ("file to pipe, an offset across them", sys_splice((int)in, reinterpret_cast<long long *>(words), p[1],
                                                               nullptr, 5, 0),
             -EFAULT);
    // A completed write-back would have left 305 in the low word. Reading words[0] is fine because
    // its page is still readable.
    CHECK("its low word unchanged", words[0] == 0 && words[1] == 300);
    CHECK_EQ("the bytes reached the pipe", sys_read(p[0], back, sizeof back), 5);
    CHECK("read at that offset", !memcmp(back, data + 300, 5));
    sys(__NR_munmap, m, 2 * 4096);
    const int fds[] = {(int)in, (int)out, (int)path, p[0], p[1]};
    for (int fd : fds)
        sys_close(fd);
    sys(__NR_unlink, "/splice-fd-out");
}

// Runs the same checks first in this task and then in one started with CLONE_FILES, which shares
// its descriptor table. The two runs must not overlap, since with CLONE_VM they also share back.
void descriptor_tables()
{
    descriptor_answers("a table of its own");
    static char stack[16384] __attribute__((aligned(16)));
    // The clone flags make the kernel store the child's id here at its start and clear it when it
    // exits; thread_join is given this address to wait on. It is volatile because the change comes
    // from outside the compiler's view.
    static volatile u32 ctid;
    ctid = 0;
    const long child = thread_start(
        [](void *) {
            descriptor_answers("a table shared with another task");
            return 0;
        },
        nullptr, stack, sizeof(stack), &ctid,
        user_thread::CLONE_VM | user_thread::CLONE_FILES | user_thread::CLONE_CHILD_CLEARTID |
            user_thread::CLONE_CHILD_SETTID | 17 /* SIGCHLD */);
    CHECK("a task sharing the descriptors", child > 0);
    if (child > 0) {
        // The join comes first, so the child is done with the shared stack and buffers. The child
        // is a process of its own that signals SIGCHLD, so it still has to be reaped with wait4.
        thread_join(&ctid);
        sys_wait4((int)child, nullptr, 0, nullptr);
    }
}

// Whole pages into a pipe: pages 0, 1, 3 and 4 written, page 2 a hole, and
// 100 bytes of page 5. Into a pipe of four slots the splice moves four
// pages; the next one takes the rest to the end of the file.
void whole_pages_into_a_pipe()
{
    // want is what the file should read as: big with page 2 zeroed, because that page is never
    // written.
    static char big[6 * 4096], want[6 * 4096], got[6 * 4096];
    const unsigned long size = 5 * 4096 + 100;
    // 4096 * 13 is a multiple of 256, so i * 13 alone would repeat on every page. Adding i / 4096
    // makes the pages differ, and a page delivered in the wrong place shows up in the comparison.
    for (unsigned long i = 0; i < size; i++)
        big[i] = (char)(i * 13 + i / 4096 + 1);
    memcpy(want, big, size);
    memset(want + 2 * 4096, 0, 4096);
    long f = sys_open("/splice-pages", O_CREAT | O_TRUNC | O_RDWR, 0644);
    sys(__NR_pwrite64, f, big, 2 * 4096, 0, 0, 0);
    // Starts at byte 12288 and writes 20580 - 12288 = 8292 bytes: pages 3 and 4 and the 100 bytes
    // of page 5. Bytes 8192 to 12287 are skipped and form the hole.
    sys(__NR_pwrite64, f, big + 3 * 4096, size - 3 * 4096, 0, 0, 3 * 4096);
    int p[2];
    sys(__NR_pipe, p);
    // The fcntl command sets the pipe's capacity in bytes and returns the capacity it got, here
    // four pages of 4096.
    CHECK_EQ("a pipe of four slots", sys_fcntl(p[1], 1031, 4 * 4096), 4 * 4096);
    long long off = 0;
    // 24576 bytes are asked for and 16384 moved: a full pipe ends the call with a short count
    // instead of making it wait for a reader.
    CHECK_EQ("as many pages as the pipe holds", sys_splice((int)f, &off, p[1], nullptr, sizeof big, 0), 4 * 4096);
    CHECK_EQ("the offset moves by them", (long)off, 4 * 4096);
    CHECK_EQ("read out of the pipe", sys_read(p[0], got, sizeof got), 4 * 4096);
    // 20580 - 16384 = 4196 bytes are left, one whole page and the 100 bytes of the last one.
    CHECK_EQ("the rest to the end of the file", sys_splice((int)f, &off, p[1], nullptr, sizeof big, 0),
             (long)size - 4 * 4096);
    CHECK_EQ("and out", sys_read(p[0], got + 4 * 4096, sizeof got), (long)size - 4 * 4096);
    CHECK("the pages, the hole as zeros and the part page", !memcmp(got, want, size));
    // The offset stands at 20580, the end of the file, so the result is 0 even though the pipe is
    // empty and has room.
    CHECK_EQ("nothing past the end", sys_splice((int)f, &off, p[1], nullptr, 4096, 0), 0);
    // Whole pages after a part one, into a pipe with room for all.
    CHECK_EQ("a pipe of sixteen slots", sys_fcntl(p[1], 1031, 16 * 4096), 16 * 4096);
    // 12288 bytes from 4000 touch four pages: 96 bytes of page 0, pages 1 and 2 whole, and 4000
    // bytes of page 3. The hole is therefore crossed again, this time after a part page.
    off = 4000;
    CHECK_EQ("from inside the first page", sys_splice((int)f, &off, p[1], nullptr, 3 * 4096, 0), 3 * 4096);
    CHECK_EQ("read them", sys_read(p[0], got, sizeof got), 3 * 4096);
    CHECK("the same bytes", !memcmp(got, want + 4000, 3 * 4096));
    const int fds[] = {(int)f, p[0], p[1]};
    for (int fd : fds)
        sys_close(fd);
    sys(__NR_unlink, "/splice-pages");
}

// Pipe a is the source throughout, b receives the tee and c the splice. The counts depend on the
// order: tee leaves a at 4096 bytes, and the splice then takes 100 of them.
void tee_and_pipe_to_pipe()
{
    int a[2], b[2], c[2];
    sys(__NR_pipe, a);
    sys(__NR_pipe, b);
    sys(__NR_pipe, c);
    sys_write(a[1], data, 4096);
    CHECK_EQ("tee 100 bytes of a 4096-byte slot", sys_tee(a[0], b[1], 100, 0), 100);
    int ready = -1;
    // Asks how many bytes wait in the pipe without taking any, so the splice below still finds the
    // full 4096.
    sys(__NR_ioctl, a[0], 0x4004667f, &ready);
    CHECK_EQ("the input keeps all its data", ready, 4096);
    CHECK_EQ("the output holds the 100", sys_read(b[0], back, sizeof back), 100);
    CHECK("the same bytes", !memcmp(back, data, 100));
    CHECK_EQ("tee into the same pipe", sys_tee(a[0], a[1], 10, 0), -EINVAL);
    long fix = sys_open("/test/fixture", 0);
    CHECK_EQ("tee from a file", sys_tee((int)fix, b[1], 10, 0), -EINVAL);
    sys_close((int)fix);
    // A length of 0 would otherwise give 0, so -EINVAL shows that the unknown flag is looked at
    // first.
    CHECK_EQ("tee checks flags before length", sys_tee(a[0], b[1], 0, 0x40), -EINVAL);

    CHECK_EQ("pipe to pipe, 100 of the slot", sys_splice(a[0], nullptr, c[1], nullptr, 100, 0), 100);
    CHECK_EQ("leaves 3996 in the input", sys_read(a[0], back, sizeof back), 3996);
    CHECK("from offset 100", !memcmp(back, data + 100, 3996));
    CHECK_EQ("the output has the 100", sys_read(c[0], back, sizeof back), 100);
    // c loses its one reader here, which sets up the -EPIPE case.
    sys_close(c[0]);
    // The read above emptied a. Without this byte the splice would wait for input instead of
    // reporting the missing reader.
    sys_write(a[1], "x", 1);
    // Static so that the handler, a lambda without captures, can reach it, and volatile because it
    // changes from a signal.
    static volatile int pipe_signals;
    pipe_signals = 0;
    user_sigaction act = {(unsigned long)+[](int) { pipe_signals = pipe_signals + 1; }, 0, 0, {0, 0}};
    // By default SIGPIPE ends the program, so a handler is needed to survive the next call. It is
    // never removed, and the last check of vmsplice_cases also depends on it.
    sys(__NR_rt_sigaction, SIGPIPE, &act, 0, 8);
    CHECK_EQ("into a pipe without readers", sys_splice(a[0], nullptr, c[1], nullptr, 1, 0), -EPIPE);
    CHECK_EQ("raises SIGPIPE", pipe_signals, 1);
    const int fds[] = {a[0], a[1], b[0], b[1], c[1]};
    for (int fd : fds)
        sys_close(fd);
}

void vmsplice_cases()
{
    int p[2];
    sys(__NR_pipe, p);
    // Aligned to a page so that the 8192 gifted bytes are exactly two whole pages. It is a
    // separate copy, so data itself is never given away.
    static char page_aligned[8192] __attribute__((aligned(4096)));
    memcpy(page_aligned, data, sizeof page_aligned);
    iovec32 v = {page_aligned, 8192};
    CHECK_EQ("vmsplice of two gifted pages", sys(__NR_vmsplice, p[1], &v, 1, F_GIFT), 8192);
    CHECK_EQ("read back", sys_read(p[0], back, 8192), 8192);
    CHECK("unchanged: nothing stole the pages", !memcmp(back, data, 8192));
    sys_write(p[1], data, 3000);
    iovec32 r = {back, 3000};
    // The pipe end decides the direction: on the write end vmsplice takes pages from memory, on
    // the read end it fills the memory that r describes.
    CHECK_EQ("vmsplice out of a pipe", sys(__NR_vmsplice, p[0], &r, 1, 0), 3000);
    CHECK("copies into user memory", !memcmp(back, data, 3000));
    long fd = sys_open("/test/fixture", 0);
    CHECK_EQ("vmsplice on a file", sys(__NR_vmsplice, fd, &v, 1, 0), -EBADF);
    sys_close((int)fd);
    // Fill the pipe, then a non-blocking vmsplice has no room.
    sys(__NR_fcntl, p[1], 4, O_NONBLOCK);
    // The fcntl above set O_NONBLOCK on the write end, so the write that finds the pipe full
    // returns an error and ends the loop instead of waiting for ever.
    while (sys_write(p[1], data, 4096) > 0) {
    }
    CHECK_EQ("a full pipe with SPLICE_F_NONBLOCK", sys(__NR_vmsplice, p[1], &v, 1, F_NONBLOCK), -EAGAIN);
    sys_close(p[0]);
    // With the last reader gone the answer is -EPIPE, even though the pipe is also full and no
    // flag forbids waiting. The SIGPIPE that goes with it lands in the handler
    // tee_and_pipe_to_pipe installed.
    CHECK_EQ("a pipe without readers", sys(__NR_vmsplice, p[1], &v, 1, 0), -EPIPE);
    sys_close(p[1]);
}

void sendfile_cases()
{
    long in = make_file("/sendfile-in", 6000);
    int p[2];
    sys(__NR_pipe, p);
    long long off = 1000;
    CHECK_EQ("sendfile into a pipe", sys_sendfile64(p[1], (int)in, &off, 3000), 3000);
    CHECK_EQ("the offset moves", (long)off, 4000);
    CHECK_EQ("the pipe holds it", sys_read(p[0], back, sizeof back), 3000);
    CHECK("the bytes", !memcmp(back, data + 1000, 3000));
    // Ten bytes before the end of the 6000-byte file, so a request for 100 is cut to 10.
    sys(__NR_lseek, in, 5990, 0);
    CHECK_EQ("sendfile from the file position", sys_sendfile64(p[1], (int)in, nullptr, 100), 10);
    CHECK_EQ("which moves", sys(__NR_lseek, in, 0, 1), 6000);
    sys_read(p[0], back, sizeof back);

    // A terminal: the slave of a pseudo-terminal, read on the master.
    const bool pts_mounted = sys(__NR_mount, "devpts", "/dev/pts", "devpts", 0, "ptmxmode=000") == 0;
    // O_NOCTTY keeps the terminal from becoming this program's controlling terminal.
    long m = sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
    int n = -1, unlock = 0;
    sys(__NR_ioctl, m, TIOCGPTN, &n);
    // A new slave is locked and cannot be opened until the master clears the lock, so this has to
    // come before the open of path.
    sys(__NR_ioctl, m, TIOCSPTLCK, &unlock);
    static char path[32];
    snprintf(path, sizeof path, "/dev/pts/%d", n);
    long s = sys_open(path, O_RDWR | O_NOCTTY);
    CHECK("a terminal to write to", s >= 0);
    long text = make_file("/sendfile-text", 0);
    sys_write((int)text, "to the terminal", 15);
    // The write left the file position at 15, the end of the file; an explicit offset of 0 makes
    // sendfile start at the first byte.
    long long zero = 0;
    CHECK_EQ("sendfile into the terminal", sys_sendfile64((int)s, (int)text, &zero, 15), 15);
    memset(back, 0, 64);
    long got = 0;
    // The master may hand the text over in pieces, so reads are added up until 15 bytes are there.
    // The limit of 20 reads keeps an endless run of short or failed reads from hanging the test.
    for (int i = 0; i < 20 && got < 15; i++) {
        long r = sys_read((int)m, back + got, 64);
        if (r > 0)
            got += r;
    }
    CHECK("the master reads it", got == 15 && !memcmp(back, "to the terminal", 15));
    sys_close((int)s);
    sys_close((int)m);
    if (pts_mounted)
        sys(__NR_umount2, "/dev/pts", 0);

    // A 32-bit offset near its limit shortens the transfer.
    long big = sys_open("/sendfile-big", O_CREAT | O_TRUNC | O_RDWR, 0644);
    // The length goes in as a padding word, a high word of 0 and the low word 0x80000010, so the
    // file reaches beyond what a signed 32-bit offset can express.
    CHECK_EQ("a sparse file past 2^31", sys(__NR_ftruncate64, big, 0, 0, 0x80000010), 0);
    s32 off32 = 0x7ffffff0;
    // 0x7ffffff0 + 15 = 0x7fffffff, the largest value off32 can hold. The file has more data
    // there, so it is the offset and not the end of the file that cuts 100 to 15.
    CHECK_EQ("sendfile stops at 0x7fffffff", sys(__NR_sendfile, p[1], big, &off32, 100), 15);
    CHECK_EQ("and the offset with it", off32, 0x7fffffff);
    off32 = 0x7fffffff;
    CHECK_EQ("at the limit it is -EOVERFLOW", sys(__NR_sendfile, p[1], big, &off32, 100), -EOVERFLOW);
    sys_close((int)big);
    sys(__NR_unlink, "/sendfile-big");

    CHECK_EQ("sendfile from a pipe", sys_sendfile64((int)in, p[0], nullptr, 10), -EINVAL);
    long ro = sys_open("/sendfile-in", O_RDONLY);
    CHECK_EQ("sendfile into a read-only file", sys_sendfile64((int)ro, (int)in, nullptr, 10), -EBADF);
    sys_close((int)ro);
    const int fds[] = {(int)in, (int)text, p[0], p[1]};
    for (int fd : fds)
        sys_close(fd);
}

// A pipe drained into a file that fills part-way: the call reports the
// bytes it wrote, not the error that stopped it, and the rest stays in
// the pipe.
void splice_into_a_full_file()
{
    // A file system of its own lets the file run out of space without filling the one the other
    // cases use.
    sys(__NR_mkdir, "/splice-small", 0755);
    CHECK_EQ("a 16 KB tmpfs", sys(__NR_mount, "small", "/splice-small", "tmpfs", 0, "size=16k"), 0);
    long out = sys_open("/splice-small/f", O_CREAT | O_TRUNC | O_RDWR, 0644);
    int p[2];
    sys(__NR_pipe, p);
    for (int i = 0; i < 4; i++)
        sys_write(p[1], data, sizeof data);
    // Four writes put 32768 bytes into the pipe, and the file system has room for half of them.
    CHECK_EQ("the bytes that fitted", sys_splice(p[0], nullptr, (int)out, nullptr, 4 * sizeof data, 0), 16384);
    CHECK_EQ("and the file holds them", sys(__NR_lseek, out, 0, 2), 16384);
    // Takes 8192 of the 16384 bytes left over. The other 8192 must remain, because the next splice
    // needs data in the pipe to reach -ENOSPC and not wait on an empty one.
    CHECK_EQ("the rest is still in the pipe", sys_read(p[0], back, sizeof back), (long)sizeof back);
    CHECK_EQ("nothing fits now", sys_splice(p[0], nullptr, (int)out, nullptr, sizeof data, 0), -ENOSPC);
    const int fds[] = {(int)out, p[0], p[1]};
    for (int fd : fds)
        sys_close(fd);
    // Comes after the descriptors are closed, since an open file keeps the file system busy and it
    // could not be unmounted.
    sys(__NR_umount2, "/splice-small", 0);
    sys(__NR_rmdir, "/splice-small");
}

void copy_file_range_cases()
{
    long a = make_file("/cfr-a", 8192);
    long b = sys_open("/cfr-b", O_CREAT | O_TRUNC | O_RDWR, 0644);
    long long in_off = 1000, out_off = 10;
    CHECK_EQ("across files", sys_copy_file_range((int)a, &in_off, (int)b, &out_off, 5000, 0), 5000);
    CHECK("both offsets move", in_off == 6000 && out_off == 5010);
    sys(__NR_pread64, b, back, 5000, 0, 0, 10);
    CHECK("the bytes", !memcmp(back, data + 1000, 5000));
    // in_off is at 6000 in a file of 8192 bytes, so 8192 - 6000 = 2192 bytes are left to copy.
    CHECK_EQ("past the end of the input it is cut", sys_copy_file_range((int)a, &in_off, (int)b, &out_off, 9999, 0),
             2192);
    in_off = 0;
    out_off = 4096;
    // Bytes 0 to 4095 go to 4096 to 8191: the ranges touch but share no byte, which is allowed.
    CHECK_EQ("within one file, not overlapping", sys_copy_file_range((int)a, &in_off, (int)a, &out_off, 4096, 0), 4096);
    sys(__NR_pread64, a, back, 4096, 0, 0, 4096);
    CHECK("copied inside the file", !memcmp(back, data, 4096));
    in_off = 0;
    out_off = 100;
    // Here 0 to 4095 and 100 to 4195 share most of their bytes, and the call refuses instead of
    // copying a part.
    CHECK_EQ("overlapping ranges", sys_copy_file_range((int)a, &in_off, (int)a, &out_off, 4096, 0), -EINVAL);
    CHECK_EQ("a non-zero flags argument", sys_copy_file_range((int)a, nullptr, (int)b, nullptr, 10, 1), -EINVAL);
    // The sysfs program mounts /sys itself: leave it as we found it.
    const bool mounted = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0) == 0;
    long sysfs = sys_open("/sys/kernel/uevent_seqnum", O_RDONLY);
    CHECK_EQ("between two file systems", sys_copy_file_range((int)sysfs, nullptr, (int)b, nullptr, 10, 0), -EXDEV);
    sys_close((int)sysfs);
    // Unmounts just what this function mounted, after closing the descriptor that would keep it
    // busy.
    if (mounted)
        sys(__NR_umount2, "/sys", 0);
    const int fds[] = {(int)a, (int)b};
    for (int fd : fds)
        sys_close(fd);
    sys(__NR_unlink, "/cfr-a");
    sys(__NR_unlink, "/cfr-b");
}

} // namespace

int main(int, char **, char **)
{
    // i * 7 alone repeats every 256 bytes; i / 256 adds one more per block, so data[0] is 0 and
    // data[256] is 1. Bytes read from a wrong block then fail the comparison.
    for (unsigned i = 0; i < sizeof data; i++)
        data[i] = (char)(i * 7 + i / 256);
    // The order matters in two places: file_pipe_file makes the input descriptor_tables opens, and
    // tee_and_pipe_to_pipe installs the SIGPIPE handler that vmsplice_cases needs.
    file_pipe_file();
    descriptor_tables();
    whole_pages_into_a_pipe();
    tee_and_pipe_to_pipe();
    vmsplice_cases();
    sendfile_cases();
    copy_file_range_cases();
    splice_into_a_full_file();
    // Files the cases leave behind, some because a later case opens them again; the other cases
    // unlink their own.
    const char *names[] = {"/splice-in", "/splice-out", "/sendfile-in", "/sendfile-text"};
    for (const char *n : names)
        sys(__NR_unlink, n);
    return check_failures ? 1 : 0;
}
