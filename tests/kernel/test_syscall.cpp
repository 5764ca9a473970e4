// The system-call path from real user mode: a kernel thread maps the test
// user page, turns itself into a user task with start_thread and leaves
// through kthread_child_return; the code on the page makes the calls.
#include <morvu/ktest.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/compiler.h>
#include <morvu/pid.h>
#include <morvu/rcupdate.h>
#include <morvu/pid_wait.h>
#include <morvu/task_work.h>
#include <morvu/signal.h>
#include <morvu/anon_inodes.h>
#include <morvu/fs.h>
#include <asm/syscall.h>
#include <asm/ptrace.h>
#include "ktest_mmu.h"
#include "ktest_rcu.h"

extern "C" const u32 ktest_sc_user_start[], ktest_sc_user_end[];
extern "C" const u32 ktest_sc_bench_start[], ktest_sc_bench_end[];
extern "C" void flush_icache_range(unsigned long start, unsigned long stop);
void start_thread(pt_regs *regs, unsigned long entry, unsigned long sp);

// Placement form, for the guard that must outlive its thread.
inline void *operator new(size_t, void *p) noexcept { return p; }

namespace {

constexpr unsigned SO = 0x10000000;
constexpr unsigned W_COUNT = 0x700, W_INDEX = 0x704, W_STATE = 0x708, W_GO = 0x70c, W_AFTER = 0x710;
constexpr unsigned W_NUMS = 0x800, W_ARGS = 0xa00, W_ARGS4 = 0x300, W_ARGS5 = 0x500, W_RES = 0xc00, MAX_CALLS = 80;

constexpr unsigned ni_numbers[] = {
    17,  31,  32,  35,  44,  51,  53,  56,  58,  68,  69,  86,  98,  101, 110, 112, 113, 123,
    127, 130, 131, 135, 137, 149, 166, 168, 187, 188, 201, 224, 225, 235, 255, 257, 258, 259,
    260, 261, 268, 278, 279, 301, 310, 319, 351, 352, 354, 363, 364, 366, 367, 368, 369, 370,
    371, 372, 373, 374, 375, 376, 377, 382, 384, 385, 386, 387, 389, 390, 391, 392, 415,
};

u32 &word(unsigned off) { return *reinterpret_cast<u32 *>(ktest_user_backing + off); }
u32 rd(unsigned off) { return READ_ONCE(*reinterpret_cast<u32 *>(ktest_user_backing + off)); }

struct user_call {
    u32 nr, r3, r4 = 0, r5 = 0;
};

struct user_run {
    const u32 *code, *code_end;
    void (*prepare)(); // fills the page after it is mapped
    const user_call *calls;
    unsigned count;
    unsigned long preset_flags; // set before the first return to user mode
    unsigned long go_flags;     // set while the user task waits for the go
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
    for (unsigned i = 0; i < run.count; i++) {
        word(W_NUMS + 4 * i) = run.calls[i].nr;
        word(W_ARGS + 4 * i) = run.calls[i].r3;
        word(W_ARGS4 + 4 * i) = run.calls[i].r4;
        word(W_ARGS5 + 4 * i) = run.calls[i].r5;
    }
    word(W_COUNT) = run.count;
    if (run.prepare)
        run.prepare();
    size_t len = (size_t)((const char *)run.code_end - (const char *)run.code);
    memcpy(ktest_user_backing, run.code, len);
    flush_icache_range((unsigned long)ktest_user_backing, (unsigned long)ktest_user_backing + len);
    task_struct *curr = get_current();
    auto *regs = reinterpret_cast<pt_regs *>(reinterpret_cast<unsigned long>(curr->stack) + THREAD_SIZE_BYTES -
                                             sizeof(pt_regs));
    start_thread(regs, KTEST_USER_PAGE, KTEST_USER_PAGE + 0x6f0);
    task_flag_set(curr, run.preset_flags);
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
    task_flag_set(run.user, run.go_flags);
    WRITE_ONCE(word(W_GO), 1);
    while (rd(W_STATE) != 2)
        _cond_resched();
    // The user task is alive until it takes this work.
    (void)task_callback_queue(run.user, &run.exit_work, TWA_RESUME);
    while (!READ_ONCE(run.done))
        _cond_resched();
    WRITE_ONCE(run.done, 2);
    do_exit(0);
}

// Runs the calls from a user task; false if the task did not start.
bool run_user(ktest_ctx *kt, const user_call *calls, unsigned count, unsigned long preset, unsigned long go,
              const u32 *code = ktest_sc_user_start, const u32 *code_end = ktest_sc_user_end,
              void (*prepare)() = nullptr)
{
    KT_EXPECT(count <= MAX_CALLS);
    if (count > MAX_CALLS)
        return false;
    run = {};
    run.prepare = prepare;
    run.code = code;
    run.code_end = code_end;
    run.calls = calls;
    run.count = count;
    run.preset_flags = preset;
    run.go_flags = go;
    run.exit_work.func = user_exit_work;
    int pid = start_kernel_thread_fn(user_thread, nullptr, 0);
    KT_EXPECT(pid > 0);
    if (pid <= 0)
        return false;
    run.user = task_lookup_by_vnr(pid);
    KT_EXPECT(run.user != nullptr);
    KT_EXPECT(start_kernel_thread_fn(controller, nullptr, 0) > 0);
    while (READ_ONCE(run.done) != 2)
        idle_loop_run();
    ktest::rcu_flush();
    ktest_tlb_drop(KTEST_USER_PAGE);
    if (code == ktest_sc_user_start)
        KT_EXPECT_EQ(rd(W_INDEX), count);
    return true;
}

// Checks one call's record: r3, SO, CR fields 1-7 and r13-r31.
void expect_call(ktest_ctx *kt, unsigned i, u32 r3, bool so)
{
    unsigned base = W_RES + 12 * i;
    u32 got = rd(base), cr = rd(base + 4), damage = rd(base + 8);
    if (got == r3 && !!(cr & SO) == so && (cr & 0x0fffffff) == 0x01234567 && !damage)
        return;
    KT_EXPECT_EQ(i, ~0u);
    KT_EXPECT_EQ(rd(W_NUMS + 4 * i), ~0u);
    KT_EXPECT_EQ(got, r3);
    KT_EXPECT_EQ(cr & 0x1fffffff, (so ? SO : 0) | 0x01234567u);
    KT_EXPECT_EQ(damage, 0u);
}

constinit user_call calls[MAX_CALLS] = {};

} // namespace

KTEST(syscall, user_calls_unknown_and_unassigned_numbers)
{
    unsigned n = 0;
    calls[n++] = {441, 0x55};
    calls[n++] = {0xffffffff, 0x55};
    for (unsigned v : ni_numbers)
        calls[n++] = {v, 0x55};
    if (!run_user(kt, calls, n, 0, TIF_NOERROR_MASK))
        return;
    for (unsigned i = 0; i < n; i++)
        expect_call(kt, i, 38, true);
    // No error conversion for the first call after the flag; the exit
    // clears it, so the second converts again.
    KT_EXPECT_EQ(rd(W_AFTER), 0xffffffdau);
    KT_EXPECT_EQ(rd(W_AFTER + 4) & SO, 0u);
    KT_EXPECT_EQ(rd(W_AFTER + 8), 38u);
    KT_EXPECT_EQ(rd(W_AFTER + 12) & SO, SO);
}

// A callback a call queues with the resume notice alone (as a close's
// last reference queues the file's release) runs on the call's way out,
// over the call's frame marked full and holding the user's r13-r31; the
// call keeps its result, converted, its CR and the pattern, also when the
// callback raises more work for the way out. The probe file's flush,
// which close calls in the call, queues it and gives close its result.
struct resume_probe {
    callback_head head;
    unsigned long raise; // flags the callback sets
    int flush_result;
    int fd, runs;
    bool in_call, frame_full, frame_pattern;
};
resume_probe probe;

void probe_callback(callback_head *)
{
    task_struct *curr = get_current();
    auto *regs = reinterpret_cast<pt_regs *>(reinterpret_cast<unsigned long>(curr->stack) + THREAD_SIZE_BYTES -
                                             sizeof(pt_regs));
    probe.runs++;
    probe.in_call = (regs->trap & ~1ul) == 0xc00;
    probe.frame_full = !(regs->trap & 1);
    bool pattern = true;
    for (unsigned n = 13; n < 32; n++)
        pattern &= regs->gpr[n] == (((0x1000u + n) << 16) | (0x5a00u + n));
    probe.frame_pattern = pattern;
    task_flag_set(curr, probe.raise);
}

int probe_flush(file *, void *)
{
    probe.head.func = probe_callback;
    if (task_callback_queue(get_current(), &probe.head, TWA_RESUME))
        return -ESRCH;
    return probe.flush_result;
}

const file_operations probe_fops = {.flush = probe_flush};

// In the user task, before its first return to user mode.
void probe_open()
{
    probe.fd = anon_inode_getfd("ktest-resume", &probe_fops, nullptr, 2);
    word(W_ARGS) = (u32)probe.fd;
}

KTEST(syscall, resume_callback_on_the_way_out_keeps_the_call)
{
    const user_call close_call[] = {{6, 0}};
    static const struct {
        unsigned long raise;
        int flush_result;
        u32 r3;
        bool so;
    } cases[] = {
        {0, 0, 0, false},
        {0, -EIO, EIO, true},
        {TIF_NOTIFY_RESUME_MASK, 0, 0, false},
        {TIF_NOTIFY_RESUME_MASK, -EIO, EIO, true},
    };
    for (const auto &c : cases) {
        probe = {};
        probe.raise = c.raise;
        probe.flush_result = c.flush_result;
        if (!run_user(kt, close_call, 1, 0, 0, ktest_sc_user_start, ktest_sc_user_end, probe_open))
            return;
        KT_EXPECT(probe.fd >= 0);
        KT_EXPECT_EQ(probe.runs, 1);
        KT_EXPECT(probe.in_call);
        KT_EXPECT(probe.frame_full);
        KT_EXPECT(probe.frame_pattern);
        expect_call(kt, 0, c.r3, c.so);
    }
}

// Emulation skips every call in the entry hook: the frame's r3 comes back,
// converted only inside -4095..-1.
KTEST(syscall, skipped_calls_return_the_frame_r3)
{
    const user_call skipped[] = {
        {20, 0xfffff000}, {20, 0xfffff001}, {441, 7}, {158, 0xffffffff}, {0, 0},
    };
    if (!run_user(kt, skipped, 5, TIF_SYSCALL_EMU_MASK, 0))
        return;
    expect_call(kt, 0, 0xfffff000, false);
    expect_call(kt, 1, 4095, true);
    expect_call(kt, 2, 7, false);
    expect_call(kt, 3, 1, true);
    expect_call(kt, 4, 0, false);
}

// The context calls from user mode, on the paths that need no context in
// memory: a short size, nothing to do, a refused debug operation.
KTEST(syscall, context_calls_check_their_arguments)
{
    constexpr u32 OPS = KTEST_USER_PAGE + 0x6f8;
    const user_call calls[] = {
        {249, KTEST_USER_PAGE + 0x100, 0, 1183}, // swapcontext, size too small
        {249, 0, 0, 1184},                       // both contexts null
        {256, KTEST_USER_PAGE, 1, OPS},          // debug_setcontext, branch tracing
        {256, KTEST_USER_PAGE, 1, 0xc0000000},   // operations in the kernel
    };
    auto branch_trace_op = [] {
        word(0x6f8) = 2; // branch tracing, on
        word(0x6fc) = 1;
    };
    if (!run_user(kt, calls, 4, 0, 0, ktest_sc_user_start, ktest_sc_user_end, branch_trace_op))
        return;
    expect_call(kt, 0, 22, true);
    expect_call(kt, 1, 0, false);
    expect_call(kt, 2, 22, true);
    expect_call(kt, 3, 14, true);
}

// Instructions per call (time-base ticks times 2.5 under -icount shift=0),
// less the empty loop's two per turn. Without -icount the time base follows
// the host, which may deschedule the emulator inside any one loop: each
// figure is the least of a few runs.
KTEST(syscall, bench_null_call_and_a_cheap_handler)
{
    u32 empty = ~0u, null_call = ~0u, cheap = ~0u;
    for (int round = 0; round < 5; round++) {
        if (!run_user(kt, nullptr, 0, 0, 0, ktest_sc_bench_start, ktest_sc_bench_end))
            return;
        empty = min(empty, rd(0x720));
        null_call = min(null_call, rd(0x724));
        cheap = min(cheap, rd(0x728));
    }
    KT_EXPECT(null_call > empty && cheap > empty);
    auto per_call = [&](u32 ticks) { return (unsigned long)(ticks - empty) * 5 / 2 / 1000; };
    printk("bench: syscall null call %lu, sched_get_priority_max %lu instructions\n", per_call(null_call),
           per_call(cheap));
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
