// Mapping calls at their edges from a user process: refused requests that
// leave the mappings as they were, the break's limits, the stack's guard
// gap, the codes of bad accesses, residency, and fork keeping private data
// apart and shared data shared across more address spaces than the MMU has
// context ids.
#include "lib/user.h"

namespace {

constexpr int MAP_SHARED_VALIDATE = 3, MAP_SYNC = 0x80000, MAP_FIXED_NOREPLACE = 0x100000;
constexpr int MS_SYNC = 4, ADVICE_DISCARD = 4, O_NONBLOCK = 0x800;
constexpr int SIGSEGV = 11, SA_SIGINFO = 4, SEGV_MAPERR = 1, SEGV_ACCERR = 2;
constexpr unsigned long PAGE = 4096;

long map(unsigned long addr, unsigned long len, int prot, int flags, int fd = -1)
{
    return sys(__NR_mmap, addr, len, prot, flags, fd, 0);
}

long map_anon(unsigned long len, int prot = PROT_READ | PROT_WRITE)
{
    return map(0, len, prot, MAP_PRIVATE | MAP_ANONYMOUS);
}

int exit_code(int status) { return status & 0x7f ? -(status & 0x7f) : (status >> 8) & 0xff; }

// The exit code of a child running fn(arg), or minus the signal that ended it.
int in_child(void (*fn)(unsigned long), unsigned long arg)
{
    const long pid = sys_fork();
    if (pid == 0) {
        fn(arg);
        sys_exit(0);
    }
    int status = -1;
    if (sys_wait4((int)pid, &status, 0, nullptr) != pid)
        return -100;
    return exit_code(status);
}

// A bad access ends the child with 100 + the fault's si_code.
void segv_code(int, void *info, void *)
{
    sys_exit(100 + reinterpret_cast<const int *>(info)[2]);
}

void catch_segv()
{
    user_sigaction sa = {(u32)(unsigned long)segv_code, SA_SIGINFO, 0, {0, 0}};
    sys(__NR_rt_sigaction, SIGSEGV, &sa, nullptr, 8);
}

void load(unsigned long a)
{
    catch_segv();
    (void)*reinterpret_cast<volatile int *>(a);
}

void store(unsigned long a)
{
    catch_segv();
    *reinterpret_cast<volatile int *>(a) = 1;
}

void fetch(unsigned long a)
{
    catch_segv();
    reinterpret_cast<void (*)()>(a)();
}

// Records of the kernel log holding text.
int log_count(const char *text)
{
    const long fd = sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    static char rec[1024];
    int n = 0;
    for (;;) {
        const long got = sys_read((int)fd, rec, sizeof(rec) - 1);
        if (got == -EPIPE)
            continue;
        if (got <= 0)
            break;
        rec[got] = '\0';
        n += strstr(rec, text) != nullptr;
    }
    sys_close((int)fd);
    return n;
}

void refused_requests()
{
    CHECK_EQ("mmap of length 0", map_anon(0), -EINVAL);
    CHECK_EQ("mmap of a length that wraps", map_anon(0xfffff001ul), -ENOMEM);

    const long a = map_anon(2 * PAGE);
    CHECK("two anonymous pages", !sys_failed(a));
    if (sys_failed(a))
        return;
    auto *p = reinterpret_cast<volatile u32 *>(a);
    p[0] = 0x11111111;
    p[1024] = 0x22222222;
    CHECK_EQ("MAP_FIXED_NOREPLACE over a mapping",
             map(a + PAGE, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE), -EEXIST);
    CHECK("the data under it is intact", p[0] == 0x11111111 && p[1024] == 0x22222222);

    const long fd = sys_open("/test/fixture", O_RDONLY);
    CHECK("the fixture file", fd >= 0);
    if (fd >= 0) {
        // The fixture's file system does not support MAP_SYNC.
        CHECK_EQ("MAP_SHARED_VALIDATE with an unsupported bit",
                 map(0, PAGE, PROT_READ, MAP_SHARED_VALIDATE | MAP_SYNC, (int)fd), -EOPNOTSUPP);
        const long s = map(0, PAGE, PROT_READ, MAP_SHARED | MAP_SYNC, (int)fd);
        CHECK("plain MAP_SHARED ignores it", !sys_failed(s));
        if (!sys_failed(s))
            sys(__NR_munmap, s, PAGE);
        sys_close((int)fd);
    }

    // old_len 0 duplicates only shared mappings, with one warning for ever.
    CHECK_EQ("mremap of old_len 0 on a private mapping", sys(__NR_mremap, a, 0, PAGE, 1), -EINVAL);
    CHECK_EQ("and again", sys(__NR_mremap, a, 0, PAGE, 1), -EINVAL);
    CHECK_EQ("the warning was logged once", log_count("attempted to duplicate a private mapping with mremap.  This "
                                                      "is not supported."), 1);
    CHECK_EQ("mlock2 with flags 2", sys(__NR_mlock2, a, PAGE, 2), -EINVAL);
    CHECK("refusals left the data", p[0] == 0x11111111 && p[1024] == 0x22222222);

    const long h = map_anon(3 * PAGE);
    if (!sys_failed(h)) {
        CHECK_EQ("unmap the middle page", sys(__NR_munmap, h + PAGE, PAGE), 0);
        CHECK_EQ("msync over a hole", sys(__NR_msync, h, 3 * PAGE, MS_SYNC), -ENOMEM);
        sys(__NR_munmap, h, 3 * PAGE);
    }
    sys(__NR_munmap, a, 2 * PAGE);
}

void residency_and_discard()
{
    const long a = map_anon(2 * PAGE);
    if (sys_failed(a))
        return;
    auto *p = reinterpret_cast<volatile u32 *>(a);
    p[0] = 5;
    unsigned char vec[2] = {9, 9};
    CHECK_EQ("mincore", sys(__NR_mincore, a, 2 * PAGE, vec), 0);
    CHECK_EQ("a touched page is resident", vec[0], 1);
    CHECK_EQ("an untouched anonymous page is not", vec[1], 0);
    CHECK_EQ("madvise ADVICE_DISCARD", sys(__NR_madvise, a, 2 * PAGE, ADVICE_DISCARD), 0);
    CHECK_EQ("a discarded page reads zeros", p[0], 0);
    sys(__NR_munmap, a, 2 * PAGE);
}

void bad_accesses()
{
    const long none = map_anon(PAGE, PROT_NONE);
    const long ro = map_anon(PAGE, PROT_READ);
    const long rw = map_anon(PAGE);
    if (sys_failed(none) || sys_failed(ro) || sys_failed(rw))
        return;
    *reinterpret_cast<volatile u32 *>(rw) = 0x4e800020; // blr
    CHECK_EQ("a PROT_NONE load: SIGSEGV/SEGV_ACCERR", in_child(load, none), 100 + SEGV_ACCERR);
    CHECK_EQ("a store to read-only memory: SEGV_ACCERR", in_child(store, ro), 100 + SEGV_ACCERR);
    CHECK_EQ("a fetch without exec: SEGV_ACCERR", in_child(fetch, rw), 100 + SEGV_ACCERR);
    CHECK_EQ("a load from nothing: SEGV_MAPERR", in_child(load, 0x100), 100 + SEGV_MAPERR);
}

void break_limits()
{
    const unsigned long cur = sys(__NR_brk, 0);
    CHECK_EQ("brk below the start returns the old break", sys(__NR_brk, cur - 0x100000), cur);
    // A mapping a little above the break: growing into it is refused.
    const unsigned long top = (cur + PAGE - 1) & ~(PAGE - 1);
    const unsigned long next = top + 16 * PAGE;
    const long m = map(next, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE);
    CHECK_EQ("a mapping above the break", m, (long)next);
    if (m != (long)next)
        return;
    CHECK_EQ("brk up to the next mapping returns the old break", sys(__NR_brk, next), cur);
    CHECK_EQ("brk to a page below it", sys(__NR_brk, next - PAGE), next - PAGE);
    *reinterpret_cast<volatile int *>(next - 2 * PAGE) = 1;
    CHECK_EQ("brk back", sys(__NR_brk, cur), cur);
    sys(__NR_munmap, next, PAGE);
}

// The stack may grow down to 1 MB above the mapping below it.
unsigned long stack_floor;

void touch_down_to(unsigned long a)
{
    catch_segv();
    *reinterpret_cast<volatile char *>(a) = 1;
}

void stack_guard_gap()
{
    unsigned long sp;
    asm volatile("mr %0, 1" : "=r"(sp));
    stack_floor = (sp & ~(PAGE - 1)) - 3 * 0x100000;
    const long m = map(stack_floor - PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE);
    CHECK_EQ("a mapping 3 MB below the stack", m, (long)(stack_floor - PAGE));
    if (m != (long)(stack_floor - PAGE))
        return;
    CHECK_EQ("the stack grows to just above the guard gap", in_child(touch_down_to, stack_floor + 0x100000), 0);
    CHECK_EQ("not into it", in_child(touch_down_to, stack_floor + 0x100000 - PAGE), 100 + SEGV_MAPERR);
    sys(__NR_munmap, m, PAGE);
}

// More children at once than the MMU has context ids (255): each writes its
// own number into a private page and counts its rounds in a shared one,
// yielding between checks so that every switch may bring another address
// space (and a stolen context id). Each child costs about 40 KB of kernel
// memory and page copies, so a few past the ids are enough to steal and
// still fit in a small memory.
constexpr int CHILDREN = 264, ROUNDS = 20;

struct shared_board {
    volatile u32 go;
    volatile u32 ready[CHILDREN];
    volatile u32 rounds[CHILDREN];
};

void fork_many()
{
    const long s = map(0, sizeof(shared_board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    const long pr = map_anon(PAGE);
    CHECK("a shared anonymous mapping", !sys_failed(s));
    if (sys_failed(s) || sys_failed(pr))
        return;
    auto *board = reinterpret_cast<shared_board *>(s);
    auto *mine = reinterpret_cast<volatile u32 *>(pr);
    mine[0] = 0xabcd;
    int pids[CHILDREN];
    int forked = 0;
    for (; forked < CHILDREN; forked++) {
        const long pid = sys_fork();
        if (pid == 0) {
            const u32 me = (u32)forked;
            mine[0] = me;
            mine[1] = ~me;
            board->ready[me] = 1;
            while (!board->go)
                sys(__NR_sched_yield);
            for (int r = 0; r < ROUNDS; r++) {
                sys(__NR_sched_yield);
                if (mine[0] != me || mine[1] != ~me)
                    sys_exit(1);
                board->rounds[me] = board->rounds[me] + 1;
            }
            sys_exit(0);
        }
        if (pid < 0)
            break;
        pids[forked] = (int)pid;
    }
    CHECK_EQ("children forked", forked, CHILDREN);
    // A child that ends before it is ready (killed for want of memory) is
    // reaped here, so that the wait for it does not last for ever.
    int status[CHILDREN];
    bool reaped[CHILDREN] = {};
    for (int i = 0; i < forked; i++)
        while (!board->ready[i] && !reaped[i]) {
            reaped[i] = sys_wait4(pids[i], &status[i], 1 /* WNOHANG */, nullptr) == pids[i];
            sys(__NR_sched_yield);
        }
    board->go = 1;
    int clean = 0, counted = 0;
    for (int i = 0; i < forked; i++) {
        if (!reaped[i])
            reaped[i] = sys_wait4(pids[i], &status[i], 0, nullptr) == pids[i];
        if (reaped[i] && status[i] == 0)
            clean++;
        if (board->rounds[i] == ROUNDS)
            counted++;
    }
    CHECK_EQ("every child saw only its own private data", clean, CHILDREN);
    CHECK_EQ("every child's rounds reached the shared page", counted, CHILDREN);
    CHECK_EQ("the parent's private page is its own", mine[0], 0xabcd);
    sys(__NR_munmap, s, sizeof(shared_board));
    sys(__NR_munmap, pr, PAGE);
}

} // namespace

int main(int, char **, char **)
{
    refused_requests();
    residency_and_discard();
    bad_accesses();
    break_limits();
    stack_guard_gap();
    fork_many();
    return 0;
}
