// Machine contexts written and read back over user memory that faults at
// a chosen word, the MSR rules of a restore, and the frame position.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam_uaccess.h"
#include "seam/seam_user.h"
#include "seam/seam_sstep.h"
#include "seam/seam.h"
#include <morvu/wait.h>
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <asm/current.h>
#include <asm/ptrace.h>
#include <asm/sigframe.h>

extern int exception_trace_level;

namespace {

constexpr u32 MSR_SPE = 0x02000000, MSR_VSX = 0x00800000;
// Frame words the save copies (44 with a PowerPC host's C library frame).
constexpr unsigned PT_WORDS = sizeof(pt_regs) / sizeof(unsigned long);

struct sigframe_test : ::testing::Test {
    task_struct task = {};
    task_struct *saved = nullptr;
    pt_regs regs = {};
    alignas(16) mcontext32 mc;

    void SetUp() override
    {
        saved = seam_current_task;
        seam_current_task = &task;
        task.thread = thread_struct{};
        unsigned long *w = reinterpret_cast<unsigned long *>(&regs);
        for (unsigned i = 0; i < PT_WORDS; i++)
            w[i] = 0x100 + i;
        regs.msr = 0x0282d001 | MSR_VSX; // SPE, VSX, EE, PR, FP, LE
        regs.trap = 0xc00;
        task.thread.regs = &regs;
        for (int i = 0; i < 33; i++)
            task.thread.fp_regs[i] = 0x1111000000000000ull + i;
        // The live SPEFSCR is the one a frame takes, not a stale saved copy.
        task.thread.saved_spefscr = 0x111;
        seam_sstep.spefscr = 0x5a5;
        memset(&mc, 0xee, sizeof(mc));
    }
    void TearDown() override
    {
        seam_set_user_fault_range(nullptr, 0);
        seam_current_task = saved;
    }
    u32 word(unsigned off) const
    {
        u32 v;
        memcpy(&v, reinterpret_cast<const u8 *>(&mc) + off, 4);
        return v;
    }
};

TEST_F(sigframe_test, save_writes_the_frame_fp_image_spe_state_and_trampoline)
{
    task.thread.spe_used = 1;
    task.thread.spe_high_halves[3] = 0xabc;
    task.thread.spe_acc = 0x0123456789abcdefull;
    seam_icache_flush = {};
    ASSERT_EQ(ppc_save_user_regs(&regs, &mc, 0xac), 0);
    EXPECT_EQ(mc.gregs[0], 0x100u);
    EXPECT_EQ(mc.gregs[32], 0x120u);
    EXPECT_EQ(mc.gregs[33], (u32)(regs.msr & ~MSR_VSX) | MSR_SPE);
    EXPECT_EQ(mc.gregs[PT_WORDS - 1], 0x100u + PT_WORDS - 1);
    EXPECT_EQ(mc.gregs[46], 0xeeeeeeeeu); // never written
    EXPECT_EQ(0, memcmp(mc.fpregs, task.thread.fp_regs, 264));
    EXPECT_EQ(mc.tramp[0], 0x380000acu);
    EXPECT_EQ(mc.tramp[1], 0x44000002u);
    EXPECT_EQ(seam_icache_flush.count, 1);
    EXPECT_EQ(seam_icache_flush.start, reinterpret_cast<unsigned long>(mc.tramp));
    EXPECT_EQ(mc.vec[3], 0xabcu);
    EXPECT_EQ(mc.vec[32], 0x01234567u);
    EXPECT_EQ(mc.vec[33], 0x89abcdefu);
    EXPECT_EQ(mc.vec[34], 0x5a5u);
    EXPECT_EQ(mc.vec[35], 0xeeeeeeeeu);
}

TEST_F(sigframe_test, save_without_spe_use_leaves_the_msr_word_without_spe)
{
    regs.msr &= ~(unsigned long)MSR_SPE;
    ASSERT_EQ(ppc_save_user_regs(&regs, &mc, 0), 0);
    EXPECT_EQ(mc.gregs[33] & (MSR_SPE | MSR_VSX), 0u);
    EXPECT_EQ(mc.vec[0], 0xeeeeeeeeu);
    EXPECT_EQ(mc.vec[34], 0x5a5u);
    EXPECT_EQ(mc.tramp[0], 0xeeeeeeeeu);
}

// The words each step touches: every one of them faulting fails the step,
// the others do not matter.
TEST_F(sigframe_test, save_and_restore_fail_at_each_word_they_touch)
{
    task.thread.spe_used = 1;
    ASSERT_EQ(ppc_save_user_regs(&regs, &mc, 0x77), 0);
    alignas(16) const mcontext32 good = mc;
    auto touched = [](unsigned off, bool restore) {
        if (off < PT_WORDS * 4 || (off >= 192 && off < 456) || (off >= 464 && off < 464 + 35 * 4))
            return true;
        return !restore && off >= 456 && off < 464; // the trampoline is written, never read
    };
    for (unsigned off = 0; off < sizeof(mc); off += 4) {
        SCOPED_TRACE(off);
        mc = good;
        u8 *at = reinterpret_cast<u8 *>(&mc) + off;
        seam_set_user_fault_range(at, 4);
        EXPECT_EQ(ppc_save_user_regs(&regs, &mc, 0x77), touched(off, false) ? 1 : 0);
        mc = good;
        pt_regs r = regs;
        EXPECT_EQ(ppc_restore_user_regs(&r, &mc, 1), touched(off, true) ? 1 : 0);
        seam_set_user_fault_range(nullptr, 0);
    }
}

TEST_F(sigframe_test, restore_takes_registers_but_only_le_of_the_msr)
{
    task.thread.spe_used = 1;
    task.thread.spe_high_halves[5] = 0x55;
    ASSERT_EQ(ppc_save_user_regs(&regs, &mc, 0), 0);
    mc.gregs[7] = 0x7777;
    mc.gregs[2] = 0x2222;
    mc.gregs[33] = 0xffffffff & ~MSR_SPE; // every bit but SPE: only LE counts
    mc.gregs[40] = 0xc01;                  // claims a partial frame
    mc.vec[34] = 0x33;
    task.thread.spe_high_halves[5] = 0;
    pt_regs r = {};
    r.msr = 0x0202f000; // SPE and FP on, LE off
    r.gpr[2] = 0x1234;
    ASSERT_EQ(ppc_restore_user_regs(&r, &mc, 1), 0);
    EXPECT_EQ(r.gpr[7], 0x7777u);
    EXPECT_EQ(r.gpr[2], 0x2222u);
    EXPECT_EQ(r.nip, 0x120u);
    EXPECT_EQ(r.result, 0x12bu);
    EXPECT_EQ(reinterpret_cast<unsigned long *>(&r)[PT_WORDS - 1], 0x100u + PT_WORDS - 1);
    EXPECT_EQ(r.msr, 0x0002d001u); // LE from the word, the units off
    EXPECT_EQ(r.trap, 0xc10u);
    EXPECT_EQ(task.thread.saved_spefscr, 0x33u);
    EXPECT_EQ(seam_sstep.spefscr, 0x33u); // live as well: the task runs on with it

    // Setting a context keeps the thread pointer. The saved MSR word has no
    // SPE: a task that used the unit gets zero upper halves, not stale ones.
    task.thread.spe_high_halves[5] = 0x99;
    r.gpr[2] = 0x1234;
    ASSERT_EQ(ppc_restore_user_regs(&r, &mc, 0), 0);
    EXPECT_EQ(r.gpr[2], 0x1234u);
    EXPECT_EQ(task.thread.spe_high_halves[5], 0u);

    // With SPE in the word the halves come back and the unit counts as used.
    task.thread.spe_used = 0;
    mc.gregs[33] = MSR_SPE;
    mc.vec[5] = 0x5555;
    ASSERT_EQ(ppc_restore_user_regs(&r, &mc, 1), 0);
    EXPECT_EQ(task.thread.spe_high_halves[5], 0x5555u);
    EXPECT_EQ(task.thread.spe_used, 1);
}

TEST_F(sigframe_test, frame_position_follows_the_alternate_stack_rules)
{
    task.sas_ss_sp = 0x20000000;
    task.sas_ss_size = 0x4000;
    signal_delivery plain = {}, onstack = {};
    plain.sig = onstack.sig = 10;
    onstack.sa_flags = SA_ONSTACK_FLAG;
    struct {
        const signal_delivery *ks;
        unsigned long sp;
        unsigned flags;
        unsigned long want;
    } const cases[] = {
        {&plain, 0x7ffff008, 0, (0x7ffff008 - 1536) & ~0xful},
        {&onstack, 0x7ffff008, 0, 0x20004000 - 1536},
        {&onstack, 0x20002000, 0, (0x20002000 - 1536) & ~0xful},  // already on it: stays
        {&onstack, 0x20002000, SS_AUTODISARM_FLAG, 0x20004000 - 1536},
        {&onstack, 0x20004000, 0, (0x20004000 - 1536) & ~0xful},  // its top counts as on it
        {&plain, 0xc0000000, 0, 0xc0000000 - 1536},
        {&plain, 0xc0000008, 0, 0},
        {&plain, 0x100, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.sp);
        task.sas_ss_flags = c.flags;
        EXPECT_EQ(ppc_get_sigframe(c.ks, c.sp, 1536), c.want);
    }
    task.sas_ss_size = 0;
    EXPECT_EQ(ppc_get_sigframe(&onstack, 0x7ffff008, 1248), (0x7ffff008 - 1248) & ~0xful);
}

// The return calls, on user memory the test owns: the contexts hold 32-bit
// user pointers, so only a 32-bit host runs them.
#if UINTPTR_MAX == 0xffffffffu
constexpr unsigned long SA_SIGINFO_FLAG_VALUE = 0x4;

struct user_context_test : sigframe_test {
    alignas(16) u8 mem[3 * 4096];
    signal_group group = {};
    signal_handlers hand = {};
    unsigned long ua(unsigned off) { return reinterpret_cast<unsigned long>(mem + off); }
    long swap(unsigned long old, unsigned long nw, unsigned long size)
    {
        return ppc_sys_swapcontext(old, nw, size, 0, 0, 0, &regs);
    }
    void SetUp() override
    {
        sigframe_test::SetUp();
        memset(mem, 0, sizeof(mem));
        memcpy(task.comm, "prog", 5);
        task.pid = 42;
        task.blocked = 0x0000000500000003ull;
        task.thread_flags = 0;
        task.signal = &group;
        // Forced signals queue on the task: it has a handler table and
        // its creator's credentials.
        static bool caches;
        if (!caches) {
            sigqueue_cache_init();
            caches = true;
        }
        task.sighand = &hand;
        init_waitqueue_head(&hand.signalfd_wqh);
        task.cred = task.real_cred = &init_credentials;
        INIT_LIST_HEAD(&task.pending.list);
        INIT_LIST_HEAD(&group.shared_pending.list);
        INIT_LIST_HEAD(&group.thread_head);
        list_add_tail(&task.thread_node, &group.thread_head);
        group.curr_target = &task;
        memcpy(group.rlim, init_signals.rlim, sizeof(group.rlim));
        seam_log_clear();
    }
    void TearDown() override
    {
        sigqueue_flush(&task.pending);
        sigframe_test::TearDown();
    }
    bool segv_pending() const { return task.pending.signal & sigbit(SIGSEGV); }
};

TEST_F(user_context_test, swapcontext_checks_size_and_accepts_two_nulls)
{
    EXPECT_EQ(swap(ua(0), ua(2048), 1183), -EINVAL);
    EXPECT_EQ(swap(0, 0, 1184), 0);
    EXPECT_EQ(task.thread_flags & 0x800, 0u);
}

TEST_F(user_context_test, swapcontext_saves_at_the_aligned_context_and_swaps_back)
{
    // An old context 4 bytes off alignment: the machine context goes to
    // the aligned address inside it, and word 48 points there.
    unsigned long old = ua(4);
    ASSERT_EQ(swap(old, 0, 1184), 0);
    u32 mcp, mask[2];
    memcpy(&mcp, mem + 4 + 48, 4);
    memcpy(mask, mem + 4 + 52, 8);
    EXPECT_EQ((unsigned long)mcp, (old + 192) & ~0xful);
    EXPECT_EQ(mask[0], 3u);
    EXPECT_EQ(mask[1], 5u);
    mcontext32 *mc_saved = reinterpret_cast<mcontext32 *>((unsigned long)mcp);
    EXPECT_EQ(mc_saved->gregs[7], 0x107u);

    // Later registers differ; installing the saved context brings them back.
    pt_regs before = regs;
    regs.gpr[7] = 0x9999;
    regs.nip = 0x4444;
    task.blocked = 0;
    ASSERT_EQ(swap(0, old, 1184), 0);
    EXPECT_EQ(regs.gpr[7], before.gpr[7]);
    EXPECT_EQ(regs.nip, before.nip);
    EXPECT_EQ(regs.gpr[2], before.gpr[2]);
    EXPECT_EQ(task.blocked, 0x0000000500000003ull);
    EXPECT_EQ(task.thread_flags & 0x800, 0x800u);
}

TEST_F(user_context_test, swapcontext_faults_answer_efault_before_any_change)
{
    seam_set_user_fault_range(mem, sizeof(mem));
    pt_regs before = regs;
    EXPECT_EQ(swap(ua(0), 0, 1184), -EFAULT);
    EXPECT_EQ(swap(0, ua(0), 1184), -EFAULT);
    EXPECT_EQ(0, memcmp(&regs, &before, sizeof(regs)));
    seam_set_user_fault_range(nullptr, 0);
    EXPECT_EQ(swap(0xbffffc00, 0, 1184), -EFAULT);
    EXPECT_FALSE(segv_pending());
}

TEST_F(user_context_test, debug_setcontext_refuses_branch_tracing_and_installs_nothing)
{
    ASSERT_EQ(swap(ua(0), 0, 1184), 0);
    s32 ops[4] = {1, 1, 2, 1};
    unsigned long msr = regs.msr, dbcr0 = task.thread.debug.dbcr0;
    EXPECT_EQ(__do_sys_debug_setcontext(ua(0), 2, (unsigned long)ops, 0, 0, 0, &regs), -EINVAL);
    EXPECT_EQ(regs.msr, msr);
    EXPECT_EQ(task.thread.debug.dbcr0, dbcr0);

    regs.gpr[9] = 0x9999;
    EXPECT_EQ(__do_sys_debug_setcontext(ua(0), 1, (unsigned long)ops, 0, 0, 0, &regs), 0);
    EXPECT_EQ(task.thread.debug.dbcr0, 0x48000000u);
    EXPECT_EQ(regs.msr & 0x200, 0x200u);
    EXPECT_EQ(regs.gpr[9], 0x109u);
    EXPECT_EQ(task.thread_flags & 0x800, 0x800u);
}

TEST_F(user_context_test, rt_sigreturn_restores_or_reports_a_bad_frame)
{
    // A frame as delivery leaves it: caller frame, then the record.
    unsigned long sp = ua(64);
    auto *frame = reinterpret_cast<rt_sigframe32 *>(sp + RT_SIGFRAME_CALLER);
    ASSERT_EQ(ppc_save_user_regs(&regs, &frame->uc.mcontext, 0), 0);
    frame->uc.uc_regs = (u32)(unsigned long)&frame->uc.mcontext;
    frame->uc.sigmask[0] = 0x10;
    frame->uc.mcontext.gregs[5] = 0x5555;
    regs.gpr[1] = sp;
    EXPECT_EQ(sys_rt_sigreturn(0, 0, 0, 0, 0, 0, &regs), 0);
    EXPECT_EQ(regs.gpr[5], 0x5555u);
    EXPECT_EQ(task.blocked, 0x10u);
    EXPECT_EQ(task.thread_flags & 0x800, 0x800u);
    EXPECT_EQ(task.restart.fn, restart_none);
    EXPECT_FALSE(segv_pending());

    // A garbage r1: the frame would reach into the kernel.
    task.thread_flags = 0;
    regs.gpr[1] = 0xbffffe00;
    EXPECT_EQ(sys_rt_sigreturn(0, 0, 0, 0, 0, 0, &regs), 0);
    EXPECT_TRUE(segv_pending());
    EXPECT_EQ(task.thread_flags & 0x800, 0u);
    EXPECT_NE(std::string(seam_log()).find("prog[42]: bad frame in sys_rt_sigreturn: "), std::string::npos);
}

TEST_F(user_context_test, sigreturn_reads_the_classic_context)
{
    unsigned long sp = ua(64);
    auto *frame = reinterpret_cast<sigframe32 *>(sp + SIGFRAME_CALLER);
    ASSERT_EQ(ppc_save_user_regs(&regs, &frame->mctx, 0x77), 0);
    frame->sctx.regs = (u32)(unsigned long)&frame->mctx;
    frame->sctx.oldmask = 0x1;
    frame->sctx.oldmask_high = 0x2;
    frame->mctx.gregs[6] = 0x6666;
    regs.gpr[1] = sp;
    EXPECT_EQ(sys_sigreturn(0, 0, 0, 0, 0, 0, &regs), 0);
    EXPECT_EQ(regs.gpr[6], 0x6666u);
    EXPECT_EQ(task.blocked, 0x0000000200000001ull);

    // A context pointer into the kernel is a bad frame.
    frame->sctx.regs = 0xc0000000;
    regs.gpr[1] = sp;
    seam_log_clear();
    EXPECT_EQ(sys_sigreturn(0, 0, 0, 0, 0, 0, &regs), 0);
    EXPECT_TRUE(segv_pending());
    EXPECT_NE(std::string(seam_log()).find("bad frame in sys_sigreturn: "), std::string::npos);
}

TEST_F(user_context_test, classic_delivery_builds_the_frame_and_sigreturn_undoes_it)
{
    regs.gpr[1] = ua(3 * 4096 - 16);
    regs.trap = 0xc00;
    const pt_regs before = regs;
    signal_delivery ks = {};
    ks.sig = 10;
    ks.handler = 0x10000400;
    ASSERT_EQ(handle_signal32(&ks, 0x0000000200000001ull, &task), 0);
    unsigned long frame = regs.gpr[4];
    EXPECT_EQ(regs.gpr[3], 10u);
    EXPECT_EQ(regs.nip, 0x10000400u);
    EXPECT_EQ(regs.gpr[1], frame - 64);
    EXPECT_EQ(frame % 16, 0u);
    auto *f = reinterpret_cast<sigframe32 *>(frame);
    EXPECT_EQ(f->sctx.signal, 10u);
    EXPECT_EQ(f->sctx.handler, 0x10000400u);
    EXPECT_EQ(f->sctx.oldmask, 1u);
    EXPECT_EQ(f->sctx.oldmask_high, 2u);
    EXPECT_EQ(f->sctx.regs, (u32)(frame + 32));
    // No vDSO: the frame carries its own trampoline and LR points at it.
    EXPECT_EQ(f->mctx.tramp[0], 0x38000077u);
    EXPECT_EQ(regs.link, (unsigned long)f->mctx.tramp);
    u32 chain;
    memcpy(&chain, reinterpret_cast<void *>(regs.gpr[1]), 4);
    EXPECT_EQ(chain, (u32)before.gpr[1]);
    EXPECT_EQ(regs.msr & 1, 0u);

    // The handler returns through the trampoline: everything comes back.
    regs.gpr[9] = 0xdead;
    ASSERT_EQ(sys_sigreturn(0, 0, 0, 0, 0, 0, &regs), 0);
    EXPECT_FALSE(segv_pending());
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(regs.gpr[i], before.gpr[i]) << i;
    EXPECT_EQ(regs.nip, before.nip);
    EXPECT_EQ(regs.link, before.link);
    EXPECT_EQ(regs.ctr, before.ctr);
    EXPECT_EQ(regs.xer, before.xer);
    EXPECT_EQ(regs.ccr, before.ccr);
    EXPECT_EQ(task.blocked, 0x0000000200000001ull);
}

TEST_F(user_context_test, rt_delivery_places_info_context_and_mask)
{
    regs.gpr[1] = ua(3 * 4096 - 16);
    const pt_regs before = regs;
    signal_delivery ks = {};
    ks.sig = 12;
    ks.handler = 0x10000500;
    ks.sa_flags = SA_SIGINFO_FLAG_VALUE;
    ks.info.si_signo = 12;
    memset(mem + 4096, 0xee, 2 * 4096);
    ASSERT_EQ(handle_rt_signal32(&ks, 0x30ull, &task), 0);
    unsigned long frame = regs.gpr[4];
    EXPECT_EQ(regs.gpr[5], frame + 128);
    EXPECT_EQ(regs.gpr[6], frame);
    EXPECT_EQ(regs.gpr[1], frame - 80);
    auto *f = reinterpret_cast<rt_sigframe32 *>(frame);
    EXPECT_EQ(f->info[3], 12);
    // The user record is the kernel part and zeroes.
    for (unsigned i = 32; i < 128; i++)
        ASSERT_EQ(f->info[i], 0) << i;
    EXPECT_EQ(f->uc.uc_regs, (u32)(frame + 320));
    EXPECT_EQ(f->uc.sigmask[0], 0x30u);
    EXPECT_EQ(f->uc.uc_flags, 0u);
    EXPECT_EQ(f->uc.mcontext.tramp[0], 0x380000acu);
    regs.gpr[20] = 0;
    ASSERT_EQ(sys_rt_sigreturn(0, 0, 0, 0, 0, 0, &regs), 0);
    EXPECT_EQ(regs.gpr[20], before.gpr[20]);
    EXPECT_EQ(regs.gpr[1], before.gpr[1]);
    EXPECT_EQ(regs.nip, before.nip);
    EXPECT_EQ(task.blocked, 0x30ull);
}

TEST_F(user_context_test, delivery_to_unwritable_memory_is_a_bad_frame)
{
    task.sas_ss_sp = ua(0);
    task.sas_ss_size = 4096;
    regs.gpr[1] = ua(3 * 4096 - 16);
    seam_set_user_fault_range(mem, 4096);
    signal_delivery ks = {};
    ks.sig = 11;
    ks.handler = 0x10000600;
    ks.sa_flags = SA_SIGINFO_FLAG_VALUE | SA_ONSTACK_FLAG;
    const pt_regs before = regs;
    EXPECT_EQ(handle_rt_signal32(&ks, 0, &task), 1);
    EXPECT_NE(std::string(seam_log()).find("prog[42]: bad frame in handle_rt_signal32: "), std::string::npos);
    EXPECT_EQ(regs.nip, before.nip);
    ks.sa_flags = SA_ONSTACK_FLAG;
    EXPECT_EQ(handle_signal32(&ks, 0, &task), 1);
    EXPECT_NE(std::string(seam_log()).find("bad frame in handle_signal32: "), std::string::npos);
    // Without the trace setting the failure stays silent.
    exception_trace_level = 0;
    seam_log_clear();
    EXPECT_EQ(handle_signal32(&ks, 0, &task), 1);
    EXPECT_STREQ(seam_log(), "");
    exception_trace_level = 1;
}

#endif

} // namespace
