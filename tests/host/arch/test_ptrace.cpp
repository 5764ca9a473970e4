// Tracing requests on a fake stopped task: the user area, the register
// sets, stepping and the hardware breakpoint slots.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_uaccess.h"
#include <morvu/sched.h>
#include <asm/ptrace.h>
#include <asm/ptrace_arch.h>

namespace {

// Drives arch_ptrace() and the stepping calls on a task that never runs, then checks its saved
// frame and debug controls. Buffers in the tests play the tracer's memory, and the seam's fault
// range makes access to them fail. Setting a breakpoint returns a handle that del_bp() takes back,
// and dbcr0 and the frame's MSR_DE bit have to follow the slots in use. Order within a test
// matters, since a request starts from the state the previous one left.
constexpr unsigned long MSR_DE = 0x200;
// Not a C library number; the kernel's own errno header may bring it.
#ifndef ENOTSUPP
constexpr long ENOTSUPP = 524;
#endif

struct ptrace_test : ::testing::Test {
    task_struct task = {};
    pt_regs regs = {};

    void SetUp() override
    {
        task.thread = thread_struct{};
        // Each register holds a value that names it, so a wrong offset shows at once: GPR31 reads
        // as 0x101f.
        for (int i = 0; i < 32; i++)
            regs.gpr[i] = 0x1000 + i;
        regs.nip = 0x10000100;
        regs.msr = 0x0002d000;
        regs.orig_gpr3 = 0x77;
        regs.ctr = 0x11;
        regs.link = 0x22;
        regs.xer = 0x33;
        regs.ccr = 0x44;
        regs.trap = 0xc00;
        regs.dar = 0x55;
        regs.dsisr = 0x66;
        regs.result = 0x88;
        task.thread.regs = &regs;
        // Reads of the MSR slot mix this in: 0x2d000 | 0x800 is the 0x2d800 that the tests expect,
        // while regs.msr itself stays 0x2d000.
        task.thread.fp_exc_mode = 0x800;
        seam_log_clear();
    }
    long req(long request, unsigned long addr, const void *data)
    {
        return arch_ptrace(&task, request, addr, reinterpret_cast<unsigned long>(data));
    }
    long peek(unsigned long off, u32 *out) { return req(ARCH_PTRACE_PEEKUSR, off, out); }
    // Returns the slot's handle or a negative error. Trigger 1 is execute, 2 read and 4 write, so
    // 6 is both data accesses; mode 0 is a single address.
    long set_bp(u32 trigger, u32 mode, u64 addr, u64 addr2 = 0, u32 version = 1)
    {
        ppc_hwdebug_request bp = {version, trigger, mode, 0, addr, addr2, 0};
        return req(ARCH_PTRACE_SETHWDEBUG, 0, &bp);
    }
    // The handle travels as the data argument itself, not through a pointer as in req().
    long del_bp(long handle) { return arch_ptrace(&task, ARCH_PTRACE_DELHWDEBUG, 0, (unsigned long)handle); }
};

TEST_F(ptrace_test, peek_reads_the_user_area_and_refuses_bad_offsets)
{
    task.thread.fp_regs[0] = 0x0102030405060708ull;
    task.thread.fp_regs[32] = 0xaaaaaaaabbbbbbbbull;
    // Offsets are four times the word index. Words 44 to 47 are a gap that is refused, and the
    // floating-point registers start at 192 with the high word first, so fp_regs[32] lies at 192 +
    // 32 * 8 = 448 and 452. Offset 456 is past the end and 2 is not aligned.
    struct {
        unsigned long off;
        long ret;
        u32 value;
    } const cases[] = {
        {0, 0, 0x1000},        {4 * 31, 0, 0x101f}, {4 * 32, 0, 0x10000100},
        {4 * 33, 0, 0x2d800},  {4 * 38, 0, 0x44},   {4 * 43, 0, 0x88},
        {176, -EIO, 0},        {188, -EIO, 0},      {192, 0, 0x01020304},
        {196, 0, 0x05060708},  {448, 0, 0xaaaaaaaa}, {452, 0, 0xbbbbbbbb},
        {456, -EIO, 0},        {2, -EIO, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.off);
        u32 v = 0xdead;
        EXPECT_EQ(peek(c.off, &v), c.ret);
        if (!c.ret) {
            EXPECT_EQ(v, c.value);
        }
    }
    // The word goes to user memory: a fault there is -EFAULT.
    u32 v;
    seam_set_user_fault_range(&v, sizeof(v));
    EXPECT_EQ(peek(0, &v), -EFAULT);
    seam_set_user_fault_range(nullptr, 0);
    task.thread.regs = nullptr;
    EXPECT_EQ(peek(0, &v), -EIO);
}

TEST_F(ptrace_test, poke_changes_only_what_the_user_area_allows)
{
    EXPECT_EQ(arch_ptrace(&task, ARCH_PTRACE_POKEUSR, 4 * 5, 0xabc), 0);
    EXPECT_EQ(regs.gpr[5], 0xabcu);
    // A write to the MSR slot reports success but is dropped, so a tracer cannot change the task's
    // machine state this way.
    EXPECT_EQ(arch_ptrace(&task, ARCH_PTRACE_POKEUSR, 4 * 33, 0xffffffff), 0);
    EXPECT_EQ(regs.msr, 0x0002d000u);
    EXPECT_EQ(arch_ptrace(&task, ARCH_PTRACE_POKEUSR, 4 * 40, 0x7ff), 0);
    // The low five bits of the trap word are cleared: 0x7ff becomes 0x7e0. Bit 0 marks a partial
    // frame, so a tracer must not be able to set it.
    EXPECT_EQ(regs.trap, 0x7e0u);
    // Index 43 can be read but not written; 44 and 47 lie in the gap.
    for (unsigned idx : {41u, 42u, 43u, 44u, 47u})
        EXPECT_EQ(arch_ptrace(&task, ARCH_PTRACE_POKEUSR, 4 * idx, 1), -EIO) << idx;
    EXPECT_EQ(regs.dar, 0x55u);
    task.thread.fp_regs[32] = 0xaaaaaaaabbbbbbbbull;
    EXPECT_EQ(arch_ptrace(&task, ARCH_PTRACE_POKEUSR, 452, 0x1234), 0);
    // Unlike the other floating-point slots, a write to the last one replaces all 64 bits, so the
    // old upper half 0xaaaaaaaa is gone.
    EXPECT_EQ(task.thread.fp_regs[32], 0x1234u);
    EXPECT_EQ(arch_ptrace(&task, ARCH_PTRACE_POKEUSR, 196, 0x9), 0);
    EXPECT_EQ(arch_ptrace(&task, ARCH_PTRACE_POKEUSR, 192, 0x8), 0);
    // Each half was written alone, the low one at 196 and the high one at 192, without disturbing
    // the other.
    EXPECT_EQ(task.thread.fp_regs[0], 0x0000000800000009ull);
}

TEST_F(ptrace_test, register_sets_have_their_sizes_and_layouts)
{
    u32 out[48];
    // The filler shows where copying stops: 44 words are 176 bytes, so out[44] must keep it.
    memset(out, 0xee, sizeof(out));
    EXPECT_EQ(req(ARCH_PTRACE_GETREGS, 0, out), 0);
    EXPECT_EQ(out[0], 0x1000u);
    EXPECT_EQ(out[33], 0x2d800u);
    EXPECT_EQ(out[34], 0x77u);
    EXPECT_EQ(out[43], 0x88u);
    EXPECT_EQ(out[44], 0xeeeeeeeeu); // 176 bytes only

    // A partial frame shows GPR14-GPR31 as a marker.
    regs.trap = 0xc01;
    // Bit 0 of trap now says that GPR14 to GPR31 were not saved, so their stale slots must not be
    // shown as register values.
    EXPECT_EQ(req(ARCH_PTRACE_GETREGS, 0, out), 0);
    EXPECT_EQ(out[13], 0x100du);
    EXPECT_EQ(out[14], 0xdeadbeefu);
    EXPECT_EQ(out[31], 0xdeadbeefu);
    regs.trap = 0xc00;

    u32 in[44];
    for (int i = 0; i < 44; i++)
        in[i] = 0x5000 + i;
    // Index 40 is the trap word, given low bits that the request has to strip just as a
    // single-word poke does.
    in[40] = 0x7ff;
    EXPECT_EQ(req(ARCH_PTRACE_SETREGS, 0, in), 0);
    EXPECT_EQ(regs.gpr[31], 0x501fu);
    EXPECT_EQ(regs.nip, 0x5020u);
    EXPECT_EQ(regs.msr, 0x0002d000u); // read and dropped
    EXPECT_EQ(regs.orig_gpr3, 0x5022u);
    EXPECT_EQ(regs.mq, 0x5027u);
    EXPECT_EQ(regs.trap, 0x7e0u);
    EXPECT_EQ(regs.dar, 0x55u);

    // The set is 140 bytes: 32 upper halves take 128, and SPEFSCR is the word at 136. The extra
    // byte catches an overrun.
    u8 evr[141];
    memset(evr, 0xcc, sizeof(evr));
    task.thread.spe_high_halves[1] = 0x01020304;
    task.thread.saved_spefscr = 0x99;
    EXPECT_EQ(req(ARCH_PTRACE_GETEVRREGS, 0, evr), 0);
    u32 w;
    memcpy(&w, evr + 4, 4);
    EXPECT_EQ(w, 0x01020304u);
    memcpy(&w, evr + 136, 4);
    EXPECT_EQ(w, 0x99u);
    EXPECT_EQ(evr[140], 0xcc);

    // 33 registers of 8 bytes make 264, again with one guard byte behind them.
    u8 fp[265];
    memset(fp, 0xcc, sizeof(fp));
    task.thread.fp_regs[32] = 7;
    EXPECT_EQ(req(ARCH_PTRACE_GETFPREGS, 0, fp), 0);
    EXPECT_EQ(0, memcmp(fp, task.thread.fp_regs, 264));
    EXPECT_EQ(fp[264], 0xcc);

    // A fault while reading the new set changes nothing.
    seam_set_user_fault_range(in, sizeof(in));
    EXPECT_EQ(req(ARCH_PTRACE_SETREGS, 0, in), -EFAULT);
    seam_set_user_fault_range(nullptr, 0);
    EXPECT_EQ(regs.gpr[0], 0x5000u);
}

TEST_F(ptrace_test, information_record_and_regset_view)
{
    ppc_hwdebug_info info;
    // Filled with ones so that a field expected to be 0, such as num_condition_regs, must really
    // be written.
    memset(&info, 0xff, sizeof(info));
    EXPECT_EQ(req(ARCH_PTRACE_GETHWDBGINFO, 0, &info), 0);
    EXPECT_EQ(info.version, 1u);
    EXPECT_EQ(info.num_instruction_bps, 2u);
    EXPECT_EQ(info.num_data_bps, 2u);
    EXPECT_EQ(info.num_condition_regs, 0u);
    EXPECT_EQ(info.data_bp_alignment, 4u);
    EXPECT_EQ(info.sizeof_condition, 4u);
    EXPECT_EQ(info.features, 3u);
    const user_regset_view *v = task_user_regset_view(&task);
    EXPECT_STREQ(v->name, "ppc");
    EXPECT_EQ(v->e_machine, 20);
    ASSERT_EQ(v->n, 3u);
    // This set spans 48 words, or 192 bytes, four words more than GETREGS copies.
    EXPECT_EQ(v->regsets[0].n * v->regsets[0].size, 192u);
    EXPECT_EQ(v->regsets[1].n * v->regsets[1].size, 264u);
    EXPECT_EQ(v->regsets[2].core_note_type, 0x101u);
    EXPECT_EQ(v->regsets[2].active(&task), 0);
    task.thread.spe_used = 1;
    // The set counts as empty until the task has used SPE; then it reports 35 words, the 140 bytes
    // of GETEVRREGS.
    EXPECT_EQ(v->regsets[2].active(&task), 35);
}

TEST_F(ptrace_test, instruction_breakpoints_take_the_free_slots)
{
    EXPECT_EQ(set_bp(1, 0, 0x10000000), 1);
    EXPECT_EQ(task.thread.debug.dbcr0 & (DBCR0_IDM_BIT | DBCR0_IAC1), DBCR0_IDM_BIT | DBCR0_IAC1);
    EXPECT_EQ(regs.msr & MSR_DE, MSR_DE);
    EXPECT_EQ(set_bp(1, 0, 0x10000004), 2);
    EXPECT_EQ(task.thread.debug.iac2, 0x10000004u);
    EXPECT_EQ(set_bp(1, 0, 0x10000008), -ENOSPC);
    // A range needs both address registers of the pair, so it fails while either slot is taken.
    EXPECT_EQ(set_bp(1, 1, 0x10000000, 0x10000100), -ENOSPC);
    EXPECT_EQ(del_bp(2), 0);
    EXPECT_EQ(set_bp(1, 1, 0x10000000, 0x10000100), -ENOSPC); // slot 1 still holds one
    EXPECT_EQ(del_bp(1), 0);
    // Removing the last breakpoint turns the debug mode off in both dbcr0 and the MSR.
    EXPECT_EQ(task.thread.debug.dbcr0, 0u);
    EXPECT_EQ(regs.msr & MSR_DE, 0u);

    EXPECT_EQ(set_bp(1, 2, 0x10000000, 0x10000100), 1);
    EXPECT_EQ(task.thread.debug.dbcr1 & DBCR1_IAC12_MODE, DBCR1_IAC12_EXCLUSIVE);
    EXPECT_EQ(set_bp(1, 0, 0x10000008), -ENOSPC);
    // The range owns both slots under handle 1. Its second half cannot be deleted alone, hence
    // -EINVAL rather than the -ENOENT of an empty slot.
    EXPECT_EQ(del_bp(2), -EINVAL);
    EXPECT_EQ(del_bp(1), 0);
    EXPECT_EQ(task.thread.debug.dbcr1, 0u);
    EXPECT_EQ(task.thread.debug.iac2, 0u);
    EXPECT_EQ(del_bp(1), -ENOENT);
}

TEST_F(ptrace_test, breakpoint_requests_are_checked)
{
    // The rows change one thing at a time: version, then no trigger or an unknown one, an unknown
    // mode, execute mixed with read, a kernel address, an address beyond 32 bits, and a range on a
    // data breakpoint.
    struct {
        u32 version, trigger, mode;
        u64 addr;
        long ret;
    } const cases[] = {
        {2, 1, 0, 0x1000, -ENOTSUPP},  {1, 0, 0, 0x1000, -EINVAL},     {1, 8, 0, 0x1000, -EINVAL},
        {1, 1, 4, 0x1000, -EINVAL},    {1, 3, 0, 0x1000, -EINVAL},     {1, 1, 0, 0xc0000000, -EIO},
        {1, 1, 0, 1ull << 32, -EIO},   {1, 2, 1, 0x1000, -EINVAL},     {1, 4, 0, 0xc0000000, -EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " " << c.trigger << " " << c.mode);
        EXPECT_EQ(set_bp(c.trigger, c.mode, c.addr, 0, c.version), c.ret);
    }
    // The fourth field asks for a value condition, which is refused just as the information record
    // offers no condition registers.
    ppc_hwdebug_request cond = {1, 1, 0, 1, 0x1000, 0, 0};
    EXPECT_EQ(req(ARCH_PTRACE_SETHWDEBUG, 0, &cond), -EINVAL);
    // None of the refused requests may leave a breakpoint armed.
    EXPECT_EQ(task.thread.debug.dbcr0, 0u);
    EXPECT_EQ(del_bp(3), -EINVAL);
    seam_set_user_fault_range(&cond, sizeof(cond));
    EXPECT_EQ(req(ARCH_PTRACE_SETHWDEBUG, 0, &cond), -EFAULT);
    seam_set_user_fault_range(nullptr, 0);
}

TEST_F(ptrace_test, data_breakpoints_and_the_old_debug_register)
{
    // Data slots use handles 5 and 6, apart from the instruction handles 1 and 2.
    EXPECT_EQ(set_bp(2, 0, 0x20000000), 5);
    EXPECT_EQ(set_bp(6, 0, 0x20000010), 6);
    EXPECT_EQ(task.thread.debug.dbcr0 & 0x000f0000, DBCR0_DAC1R | DBCR0_DAC2R | DBCR0_DAC2W);
    EXPECT_EQ(set_bp(4, 0, 0x20000020), -ENOSPC);
    EXPECT_EQ(del_bp(6), 0);
    EXPECT_EQ(del_bp(6), -ENOENT);

    // The old interface drives DAC1.
    u32 got = 0;
    EXPECT_EQ(req(ARCH_PTRACE_GET_DEBUGREG, 0, &got), 0);
    EXPECT_EQ(got, 0x20000000u);
    EXPECT_EQ(req(ARCH_PTRACE_GET_DEBUGREG, 1, &got), -EINVAL);
    // The low two bits choose the access and are cut from the address: 0x30000006 has 2 there, so
    // DAC1 gets 0x30000004 and watches writes, replacing the read watch set above.
    EXPECT_EQ(arch_ptrace(&task, ARCH_PTRACE_SET_DEBUGREG, 0, 0x30000006), 0);
    EXPECT_EQ(task.thread.debug.dac1, 0x30000004u);
    EXPECT_EQ(task.thread.debug.dbcr0 & (DBCR0_DAC1R | DBCR0_DAC1W), DBCR0_DAC1W);
    EXPECT_EQ(arch_ptrace(&task, ARCH_PTRACE_SET_DEBUGREG, 0, 0xc0000001), -EIO);
    // With both low bits clear no access is chosen, which is an error for any address but 0; a
    // plain 0 switches the watch off.
    EXPECT_EQ(arch_ptrace(&task, ARCH_PTRACE_SET_DEBUGREG, 0, 0x30000004), -EINVAL);
    EXPECT_EQ(arch_ptrace(&task, ARCH_PTRACE_SET_DEBUGREG, 0, 0), 0);
    EXPECT_EQ(task.thread.debug.dac1, 0u);
    EXPECT_EQ(task.thread.debug.dbcr0, 0u);
    EXPECT_EQ(regs.msr & MSR_DE, 0u);
}

TEST_F(ptrace_test, stepping_sets_and_clears_the_debug_controls)
{
    ptrace_set_single_step(&task);
    EXPECT_EQ(task.thread.debug.dbcr0, DBCR0_IDM_BIT | DBCR0_IC);
    EXPECT_EQ(regs.msr & MSR_DE, MSR_DE);
    EXPECT_TRUE(task_flag_test(&task, 0x100));
    ptrace_clear_single_step(&task);
    EXPECT_EQ(task.thread.debug.dbcr0, 0u);
    EXPECT_EQ(regs.msr & MSR_DE, 0u);
    EXPECT_FALSE(task_flag_test(&task, 0x100));

    // Block stepping replaces the whole control word, breakpoint and all.
    EXPECT_EQ(set_bp(1, 0, 0x10000000), 1);
    ptrace_set_block_step(&task);
    EXPECT_EQ(task.thread.debug.dbcr0, 0x44000000u);
    // The slot's enable bit went with the old control word, so the handle is unknown now although
    // the address is still in iac1.
    EXPECT_EQ(del_bp(1), -ENOENT);
    EXPECT_EQ(task.thread.debug.iac1, 0x10000000u);
    ppc_ptrace_disable(&task);
    EXPECT_EQ(task.thread.debug.dbcr0, 0u);
    EXPECT_EQ(regs.msr & MSR_DE, 0u);

    // A breakpoint keeps the debug mode on when stepping ends.
    EXPECT_EQ(set_bp(2, 0, 0x20000000), 5);
    ptrace_set_single_step(&task);
    ptrace_clear_single_step(&task);
    // Ending the step removes the step bit alone; clearing the debug mode too would silence the
    // breakpoint that is still set.
    EXPECT_EQ(task.thread.debug.dbcr0, DBCR0_IDM_BIT | DBCR0_DAC1R);
    EXPECT_EQ(regs.msr & MSR_DE, MSR_DE);
}

TEST_F(ptrace_test, requests_on_a_task_without_a_user_frame_fail)
{
    task.thread.regs = nullptr;
    u32 buf[64];
    for (long r : {ARCH_PTRACE_GETREGS, ARCH_PTRACE_SETREGS, ARCH_PTRACE_GETFPREGS, ARCH_PTRACE_GET_DEBUGREG, ARCH_PTRACE_SETHWDEBUG})
        EXPECT_EQ(req(r, 0, buf), -EIO) << r;
    // Deleting also checks for the frame first, giving -EIO and not the -ENOENT of an empty slot.
    EXPECT_EQ(del_bp(1), -EIO);
}

} // namespace
