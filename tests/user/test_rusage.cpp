// getrusage: the caller's own faults, a waited-for child's counts, and the
// refused arguments.
#include "lib/user.h"

namespace {

// Must match the record the kernel fills for a 32-bit caller: 18 longs of 4 bytes, 72 in all.
struct rusage32 {
    long utime_sec, utime_usec, stime_sec, stime_usec;
    long maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv, nsignals, nvcsw,
        nivcsw;
};
static_assert(sizeof(rusage32) == 72);

constexpr int SELF = 0, CHILDREN = -1, THREAD = 1;
constexpr unsigned long PAGES = 64;

long usage(int who, rusage32 *ru) { return sys(__NR_getrusage, who, ru); }

// Maps and touches fresh anonymous pages: one minor fault each.
bool touch_pages(unsigned long n)
{
    long addr = sys(__NR_mmap2, 0, n * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (sys_failed(addr))
        return false;
    // One write per page is enough for its fault; `volatile` keeps the compiler from dropping
    // stores that nothing reads. The mapping is left in place.
    for (unsigned long i = 0; i < n; i++)
        ((volatile char *)addr)[i * 4096] = 1;
    return true;
}

} // namespace

int main(int, char **, char **)
{
    rusage32 before, after, thread, children;
    CHECK_EQ("who 5 is refused", usage(5, &before), -EINVAL);
    CHECK_EQ("an unmapped record faults", usage(SELF, (rusage32 *)0x100), -EFAULT);

    CHECK_EQ("self before", usage(SELF, &before), 0);
    CHECK("fresh pages are touched", touch_pages(PAGES));
    CHECK_EQ("self after", usage(SELF, &after), 0);
    // At least, not exactly: the program may take other faults between the two readings.
    CHECK("each touched page is a minor fault", after.minflt - before.minflt >= (long)PAGES);
    // The maximum is in kilobytes, so 64 pages of 4 make 256.
    CHECK("resident maximum covers the pages", after.maxrss >= (long)(PAGES * 4));
    CHECK_EQ("thread", usage(THREAD, &thread), 0);
    CHECK("one thread: its faults are the group's", thread.minflt == after.minflt);

    // Has to come before the fork: the counts for children grow once a child has been waited for.
    CHECK_EQ("no child waited for yet", usage(CHILDREN, &children), 0);
    CHECK_EQ("children start at zero faults", children.minflt, 0);
    long pid = sys_fork();
    // The child touches 128 pages, so the checks below expect at least 128 faults and 512
    // kilobytes.
    if (pid == 0)
        sys_exit(touch_pages(2 * PAGES) ? 0 : 1);
    int status = 0;
    CHECK_EQ("the child is reaped", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK("the child exits 0", wait_exited(status) && wait_exit_code(status) == 0);
    CHECK_EQ("children after", usage(CHILDREN, &children), 0);
    CHECK("the child's faults count", children.minflt >= (long)(2 * PAGES));
    CHECK("the child's resident maximum", children.maxrss >= (long)(2 * PAGES * 4));
    return 0;
}
