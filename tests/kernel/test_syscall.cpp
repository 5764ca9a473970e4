// The system-call path from real user mode: a kernel thread maps the test
// user page, turns itself into a user task with start_thread and leaves
// through kthread_child_return; the code on the page makes the calls.
#include <morvu/ktest.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/compiler.h>
#include <morvu/pid_standin.h>
#include <morvu/rcupdate.h>
#include <morvu/exit_standin.h>
#include <morvu/signal_deliver_standin.h>
#include <asm/syscall.h>
#include <asm/ptrace.h>
#include "ktest_mmu.h"

extern "C" const u32 ktest_sc_user_start[], ktest_sc_user_end[];
extern "C" void flush_icache_range(unsigned long start, unsigned long stop);
void start_thread(pt_regs *regs, unsigned long entry, unsigned long sp);

// Placement form, for the guard that must outlive its thread.
inline void *operator new(size_t, void *p) noexcept { return p; }

namespace {

constexpr unsigned SO = 0x10000000;
constexpr unsigned W_COUNT = 0x800, W_INDEX = 0x804, W_STATE = 0x808, W_GO = 0x80c, W_NUMS = 0x810;
constexpr unsigned W_RES = 0x900, W_AFTER = 0x8e0;

constexpr unsigned ni_numbers[] = {
    17,  31,  32,  35,  44,  51,  53,  56,  58,  68,  69,  86,  98,  101, 110, 112, 113, 123,
    127, 130, 131, 135, 137, 149, 166, 168, 187, 188, 201, 224, 225, 235, 255, 257, 258, 259,
    260, 261, 268, 278, 279, 301, 310, 319, 351, 352, 354, 363, 364, 366, 367, 368, 369, 370,
    371, 372, 373, 374, 375, 376, 377, 382, 384, 385, 386, 387, 389, 390, 391, 392, 415,
};

u32 &word(unsigned off) { return *reinterpret_cast<u32 *>(ktest_user_backing + off); }
u32 rd(unsigned off) { return READ_ONCE(*reinterpret_cast<u32 *>(ktest_user_backing + off)); }

struct user_run {
    task_struct *user;
    int done;
    callback_head exit_work;
};
user_run run;

// The test user page outlives the thread: the task ends in do_exit.
alignas(ktest_user_page) u8 page_guard_space[sizeof(ktest_user_page)];

int user_thread(void *)
{
    new (page_guard_space) ktest_user_page;
    unsigned n = 0;
    word(W_NUMS + 4 * n++) = 441;
    word(W_NUMS + 4 * n++) = 0xffffffff;
    for (unsigned v : ni_numbers)
        word(W_NUMS + 4 * n++) = v;
    word(W_COUNT) = n;
    size_t len = (size_t)((const char *)ktest_sc_user_end - (const char *)ktest_sc_user_start);
    memcpy(ktest_user_backing, ktest_sc_user_start, len);
    flush_icache_range((unsigned long)ktest_user_backing, (unsigned long)ktest_user_backing + len);
    task_struct *curr = get_current();
    auto *regs = reinterpret_cast<pt_regs *>(reinterpret_cast<unsigned long>(curr->stack) + THREAD_SIZE_BYTES -
                                             sizeof(pt_regs));
    start_thread(regs, KTEST_USER_PAGE, KTEST_USER_PAGE + 0x7f0);
    return 0;
}

void user_exit_work(callback_head *)
{
    WRITE_ONCE(run.done, 1);
    do_exit(0);
}

// A normal task beside the user one; the tick shares the processor between
// them while the user task waits for the go.
int controller(void *)
{
    while (rd(W_STATE) != 1)
        _cond_resched();
    task_flag_set(run.user, TIF_NOERROR_MASK);
    WRITE_ONCE(word(W_GO), 1);
    while (rd(W_STATE) != 2)
        _cond_resched();
    task_work_add(run.user, &run.exit_work);
    while (!READ_ONCE(run.done))
        _cond_resched();
    WRITE_ONCE(run.done, 2);
    do_exit(0);
}

} // namespace

KTEST(syscall, user_calls_unknown_and_unassigned_numbers)
{
    run = {};
    run.exit_work.func = user_exit_work;
    int pid = start_kernel_thread_fn(user_thread, nullptr, 0);
    KT_EXPECT(pid > 0);
    if (pid <= 0)
        return;
    run.user = task_lookup_by_vnr(pid);
    KT_EXPECT(run.user != nullptr);
    int cpid = start_kernel_thread_fn(controller, nullptr, 0);
    KT_EXPECT(cpid > 0);
    while (READ_ONCE(run.done) != 2)
        idle_loop_run();
    rcu_standin_quiescent();
    ktest_tlb_drop(KTEST_USER_PAGE);

    unsigned n = rd(W_COUNT);
    KT_EXPECT_EQ(n, 73u);
    KT_EXPECT_EQ(rd(W_INDEX), n);
    for (unsigned i = 0; i < n; i++) {
        unsigned base = W_RES + 12 * i;
        u32 nr = rd(W_NUMS + 4 * i), r3 = rd(base), cr = rd(base + 4), damage = rd(base + 8);
        if (r3 != 38 || !(cr & SO) || (cr & 0x0fffffff) != 0x01234567 || damage) {
            KT_EXPECT_EQ(nr, ~0u);
            KT_EXPECT_EQ(r3, 38u);
            KT_EXPECT_EQ(cr & 0x1fffffff, SO | 0x01234567u);
            KT_EXPECT_EQ(damage, 0u);
        }
    }
    // No error conversion for the first call after the flag; the exit
    // clears it, so the second converts again.
    KT_EXPECT_EQ(rd(W_AFTER), 0xffffffdau);
    KT_EXPECT_EQ(rd(W_AFTER + 4) & SO, 0u);
    KT_EXPECT_EQ(rd(W_AFTER + 8), 38u);
    KT_EXPECT_EQ(rd(W_AFTER + 12) & SO, SO);
}

KTEST_REPORTS(syscall, kernel_mode_call_warns_and_fails)
{
    KT_EXPECT_WARNING_FROM("arch/powerpc/kernel/syscall.cpp");
    unsigned long r3, cr;
    asm volatile("li 0, 20\n\tsc\n\tmr %0, 3\n\tmfcr %1"
                 : "=r"(r3), "=r"(cr)
                 :
                 : "r0", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr", "xer", "cr0",
                   "lr", "memory");
    KT_EXPECT_EQ(r3, 38ul);
    KT_EXPECT_EQ(cr & SO, (unsigned long)SO);
}
