// Address-space calls from a user process: protection changes that a
// child's fault shows, moving remaps that keep the data, discarded pages
// reading as zero, locking and its RLIMIT_MEMLOCK limit, the
// remap_file_pages emulation over the fixture file and process_madvise
// through a process descriptor.
#include "lib/user.h"

namespace {

constexpr int MREMAP_MAYMOVE = 1, ADVICE_DONTNEED = 4, ADVICE_COLD = 20;

// The raw result goes back to the caller, who has to pass it through sys_failed before using it as
// an address.
long map_anon(unsigned long len, int prot = PROT_READ | PROT_WRITE)
{
    return sys(__NR_mmap, 0, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// Returns the raw wait status, not an exit code. A child ended by a signal leaves the signal
// number in the low seven bits, so a plain SIGSEGV compares equal to 11, and a store that succeeds
// reaches sys_exit(0) and gives 0.
int child_status(void (*fn)(long), long arg)
{
    const long pid = sys_fork();
    if (pid == 0) {
        fn(arg);
        sys_exit(0);
    }
    int status = -1;
    if (sys_wait4((int)pid, &status, 0, nullptr) != pid)
        return -1;
    return status;
}

// volatile keeps the compiler from dropping a store whose value is never read.
void store(long a) { *reinterpret_cast<volatile int *>(a) = 1; }

// In a child: RLIMIT_MEMLOCK of two pages. With CAP_IPC_LOCK (root) three
// pages lock anyway; without it (another user) the limit holds, and pages
// already locked do not count twice. The number of the first failed step.
int memlock_limit_child()
{
    constexpr int RLIMIT_MEMLOCK = 8;
    // Soft limit first, then hard limit, 8192 bytes each.
    const u32 two_pages[2] = {2 * 4096, 2 * 4096};
    if (sys(__NR_setrlimit, RLIMIT_MEMLOCK, two_pages))
        return 1;
    const long a = map_anon(3 * 4096);
    if (sys_failed(a))
        return 2;
    if (sys(__NR_mlock, a, 3 * 4096) != 0)
        return 3;
    // Brings the locked amount back to zero, so that the steps after the change of user count from
    // nothing.
    if (sys(__NR_munlock, a, 3 * 4096) != 0)
        return 4;
    // Giving up user id 0 in all three ids also drops the capabilities for good, which is why this
    // runs in a child.
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        return 5;
    if (sys(__NR_mlock, a, 2 * 4096) != 0)
        return 6;
    // Adding the request to what is locked would give four pages against a limit of two, so this
    // passes only if the overlap is left out of the sum.
    if (sys(__NR_mlock, a, 2 * 4096) != 0)
        return 7;
    if (sys(__NR_mlock, a, 3 * 4096) != -ENOMEM)
        return 8;
    // One page stays locked after the munlock, and the third page brings the total to exactly two,
    // which the limit still admits.
    if (sys(__NR_munlock, a, 4096) != 0 || sys(__NR_mlock, a + 2 * 4096, 4096) != 0)
        return 9;
    return 0;
}

void protection_and_remap()
{
    const long a = map_anon(3 * 4096);
    CHECK("an anonymous mapping", !sys_failed(a));
    if (sys_failed(a))
        return;
    auto *p = reinterpret_cast<volatile u32 *>(a);
    // An index step of 1024 words is 4096 bytes, so each page gets its own mark in its first word:
    // 0x1000, 0x1001, 0x1002.
    for (int i = 0; i < 3; i++)
        p[i * 1024] = 0x1000 + i;
    CHECK_EQ("mprotect read-only", sys(__NR_mprotect, a + 4096, 4096, PROT_READ), 0);
    CHECK_EQ("a store to the read-only page kills with SIGSEGV", child_status(store, a + 4096), 11);
    // The child writes to its own copy of the private page, so p[0] is still 0x1000 here when the
    // data is compared after the move.
    CHECK_EQ("the writable page around it still takes stores", child_status(store, a), 0);
    // Relies on nothing being mapped directly behind the three pages.
    CHECK_EQ("mprotect of an unmapped range", sys(__NR_mprotect, a + 3 * 4096, 4096, PROT_READ), -ENOMEM);
    // Equal protection makes the three pages one mapping again, which mremap needs: it does not
    // grow a range that spans several mappings.
    CHECK_EQ("mprotect back to writable", sys(__NR_mprotect, a + 4096, 4096, PROT_READ | PROT_WRITE), 0);

    // Grow by moving: the data comes along.
    const long b = sys(__NR_mremap, a, 3 * 4096, 64 * 4096, MREMAP_MAYMOVE);
    CHECK("mremap grows", !sys_failed(b));
    if (sys_failed(b))
        return;
    auto *q = reinterpret_cast<volatile u32 *>(b);
    CHECK("the data moved along", q[0] == 0x1000 && q[1024] == 0x1001 && q[2048] == 0x1002);
    // Word 63 * 1024 is the start of the last of the 64 pages, so the new tail is usable to its
    // end.
    q[63 * 1024] = 7;
    // Without MREMAP_MAYMOVE the address may not change, hence the comparison with b itself.
    CHECK_EQ("mremap shrinks in place", sys(__NR_mremap, b, 64 * 4096, 4096, 0), b);
    CHECK_EQ("the cut-off part is gone", child_status(store, b + 4096), 11);

    CHECK_EQ("madvise DONTNEED", sys(__NR_madvise, b, 4096, ADVICE_DONTNEED), 0);
    // The word held 0x1000 until now, so a zero can only come from the discard.
    CHECK_EQ("a discarded private page reads as zero", q[0], 0);
    CHECK_EQ("madvise on an unaligned start", sys(__NR_madvise, b + 1, 4096, ADVICE_DONTNEED), -EINVAL);

    CHECK_EQ("mlock", sys(__NR_mlock, b, 4096), 0);
    CHECK_EQ("munlock", sys(__NR_munlock, b, 4096), 0);
    // The shrink left one page mapped, so the second half of these 8192 bytes is the hole.
    CHECK_EQ("mlock over a hole", sys(__NR_mlock, b, 8192), -ENOMEM);
    CHECK_EQ("munmap", sys(__NR_munmap, b, 4096), 0);
    // The lowered limit and the changed user stay in the child and do not reach the later tests.
    CHECK_EQ("RLIMIT_MEMLOCK binds mlock without CAP_IPC_LOCK", run_in_child(memlock_limit_child), 0);
}

void remap_file_pages()
{
    // A file of three pages, page n filled with 'A' + n, opened for writing:
    // a shared mapping of a read-only file is not a shared region.
    const long fd = sys_open("/test-remap", O_RDWR | 0100 /* O_CREAT */, 0600);
    CHECK("a scratch file", fd >= 0);
    if (fd < 0)
        return;
    static char page[4096];
    for (int n = 0; n < 3; n++) {
        memset(page, 'A' + n, sizeof(page));
        CHECK_EQ("a page written", sys_write((int)fd, page, sizeof(page)), 4096);
    }
    // Two of the three file pages are mapped, so a 'C' can appear in this range only after a
    // remap.
    const long a = sys(__NR_mmap, 0, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK("a shared file mapping", !sys_failed(a));
    const long priv = sys(__NR_mmap, 0, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mappings hold their own reference to the file and outlive the descriptor.
    sys_close((int)fd);
    if (sys_failed(a) || sys_failed(priv))
        return;
    auto *c = reinterpret_cast<volatile char *>(a);
    CHECK_EQ("page 0 before", c[0], 'A');
    CHECK_EQ("remap_file_pages with a protection", sys(__NR_remap_file_pages, a, 4096, PROT_READ, 2, 0), -EINVAL);
    CHECK_EQ("remap_file_pages on a private mapping", sys(__NR_remap_file_pages, priv, 4096, 0, 2, 0), -EINVAL);
    // The fourth argument counts pages, not bytes: 2 selects file offset 8192, where the 'C' page
    // begins.
    CHECK_EQ("remap_file_pages of page 2 at the start", sys(__NR_remap_file_pages, a, 4096, 0, 2, 0), 0);
    CHECK_EQ("the start now shows page 2", c[0], 'C');
    CHECK_EQ("the second page is untouched", c[4096], 'B');
    // Two pages from the second page on end one page beyond the mapping.
    CHECK_EQ("remap_file_pages past the mapping", sys(__NR_remap_file_pages, a + 4096, 2 * 4096, 0, 0, 0), -EINVAL);
    (void)sys(__NR_unlink, "/test-remap");
}

void process_madvise()
{
    const long pidfd = sys(__NR_pidfd_open, sys_getpid(), 0);
    CHECK("pidfd_open of oneself", pidfd >= 0);
    if (pidfd < 0)
        return;
    const long a = map_anon(2 * 4096);
    if (sys_failed(a))
        return;
    *reinterpret_cast<volatile int *>(a) = 5;
    struct {
        unsigned long base, len;
    } vec[2] = {{(unsigned long)a, 4096}, {(unsigned long)a + 4096, 4096}};
    CHECK_EQ("process_madvise with flags 1", sys(__NR_process_madvise, pidfd, vec, 2, ADVICE_COLD, 1), -EINVAL);
    CHECK_EQ("process_madvise with advice 4", sys(__NR_process_madvise, pidfd, vec, 2, ADVICE_DONTNEED, 0),
             -EINVAL);
    // The result is the number of bytes advised, 4096 + 4096, and not 0 as with madvise.
    CHECK_EQ("process_madvise COLD over two ranges", sys(__NR_process_madvise, pidfd, vec, 2, ADVICE_COLD, 0),
             2 * 4096);
    CHECK_EQ("cold data is still there", *reinterpret_cast<volatile int *>(a), 5);
    // The first range stays valid, so the call has 4096 bytes done when it meets the bad one and
    // reports that count in place of an error.
    vec[1].base += 1;
    CHECK_EQ("an unaligned second range stops after the first", sys(__NR_process_madvise, pidfd, vec, 2,
                                                                         ADVICE_COLD, 0), 4096);
    CHECK_EQ("process_madvise on a descriptor that is no process", sys(__NR_process_madvise, 0, vec, 1,
                                                                          ADVICE_COLD, 0), -EBADF);
    sys_close((int)pidfd);
}

} // namespace

int main(int, char **, char **)
{
    protection_and_remap();
    remap_file_pages();
    process_madvise();
    return 0;
}
