// Machine contexts written and read back over user memory that faults at
// a chosen word, the MSR rules of a restore, and the frame position.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam_uaccess.h"
#include "seam/seam_user.h"
#include <morvu/sched.h>
#include <morvu/signal_deliver_standin.h>
#include <asm/current.h>
#include <asm/ptrace.h>
#include <asm/sigframe.h>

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
        task.thread.saved_spefscr = 0x5a5;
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
    ksignal plain = {10, 0x10000400, 0}, onstack = {10, 0x10000400, SA_ONSTACK_FLAG};
    struct {
        const ksignal *ks;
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

} // namespace
