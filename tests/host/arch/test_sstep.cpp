// Instruction analysis and emulation on a frame, with memory from a bounded
// fixture at 0x10000000.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam_sstep.h"
#include <morvu/sched.h>
#include <asm/current.h>
#include <cerrno>
#include <asm/ptrace.h>
#include <asm/sstep.h>
#include "kernel/ppc_insn_forms.h"

namespace {

// Feeds hand-encoded PowerPC instruction words and a register frame to the analyser, the emulator
// and the alignment fix-up, then compares registers, memory, return codes and seam counters with
// worked results. analyse_instr decodes a word into an insn_op: 1 means insn_update_regs can
// finish it, 0 leaves it to the caller, and -1 refuses it on this frame. For memory accesses the
// caller's next step is insn_emulate_loadstore, while insn_emulate_step joins analysis and
// completion and moves nip on success. fix_alignment gets just the frame, so it fetches the
// instruction from memory at nip. Table tests share one fixture and call SetUp again for each row.
constexpr unsigned long BASE = 0x10000000;
constexpr unsigned long MSR_USER = 0x0002d000; // CE, EE, PR, ME
// Differs from MSR_USER in one bit, PR (0x4000). That bit decides whether privileged instructions
// are accepted and whether the user address limit applies.
constexpr unsigned long MSR_KERN = 0x00029000;

// Backing memory covers 0x10000000 to 0x10001fff. Tests use addresses outside it, such as
// 0x00400000, to provoke faults.
struct sstep_test : ::testing::Test {
    std::vector<u8> mem = std::vector<u8>(0x2000);
    task_struct task = {};
    pt_regs regs = {};

    // Also called by hand at the start of each table row, so registers, task flags and seam
    // counters start afresh. It leaves the contents of mem alone, so a row that depends on memory
    // has to fill it after this call.
    void SetUp() override
    {
        // Hands the seam a raw pointer into mem, so the vector must not be resized while a test
        // runs.
        seam_sstep_use(BASE, mem.data(), mem.size());
        regs = pt_regs{};
        task.thread = thread_struct{};
        task.thread_flags = 0;
        // The code under test reaches the task through this pointer. TearDown points it back at
        // init_task, because the fixture's own task dies with the fixture.
        seam_current_task = &task;
        // Lower bound for the kernel stack push test, which places r1 just above this value.
        task.thread.kernel_sp_limit = 0x20000000;
        regs.msr = MSR_USER;
        regs.nip = BASE;
        // Each register holds its number times 0x1000, so a register that was wrongly written, or
        // read in place of another, shows. The stmw row relies on it: r29 is stored as 00 01 d0
        // 00.
        for (int i = 0; i < 32; i++)
            regs.gpr[i] = 0x1000u * static_cast<unsigned>(i);
    }
    void TearDown() override { seam_current_task = &init_task; }

    // Stores big-endian whatever the host's byte order: 0x12345678 becomes 12 34 56 78. There is
    // no range check, so ea must lie inside mem with three more bytes after it.
    void put32(unsigned long ea, u32 v)
    {
        for (int i = 0; i < 4; i++)
            mem[ea - BASE + i] = static_cast<u8>(v >> (24 - 8 * i));
    }
    // Reads back in the order put32 writes, with the same demand on ea.
    u32 get32(unsigned long ea) const
    {
        u32 v = 0;
        for (int i = 0; i < 4; i++)
            v = (v << 8) | mem[ea - BASE + i];
        return v;
    }
    // The instruction at nip, then the alignment fix-up.
    int align(u32 word)
    {
        // The word has to be in memory because fix_alignment is given no instruction argument.
        // This overwrites four bytes at nip, and the later fetch counts as one load in seam_sstep.
        put32(regs.nip, word);
        return fix_alignment(&regs);
    }
};

} // namespace

// Register-only instructions: r3 = a, r4 = b, XER in; rD = r5.
TEST_F(sstep_test, compute_results_carry_overflow_and_record_bits)
{
    // cr0 is the four-bit field LT, GT, EQ, SO from the top. For addo., 0x7fffffff + 1 gives
    // 0x80000000, XER gains SO and OV (0xc0000000), and CR0 becomes LT with SO, 0x9. CA is
    // 0x20000000: subfc computes b - a, so 0 - 1 borrows and clears it while 7 - 7 sets it. The
    // logical and shift rows pass 3, 5, 4 to xform because their source field comes before their
    // destination field.
    struct {
        const char *name;
        u32 word, a, b, xer_in, rd, xer_out, cr0;
    } cases[] = {
        {"add", xoform(266, 5, 3, 4, 0, 0), 1, 2, 0, 3, 0, 0},
        {"addo.", xoform(266, 5, 3, 4, 1, 1), 0x7fffffff, 1, 0, 0x80000000, 0xc0000000, 0x9},
        {"addo clears OV, keeps SO", xoform(266, 5, 3, 4, 1, 0), 1, 1, 0xc0000000, 2, 0x80000000, 0},
        {"addc", xoform(10, 5, 3, 4, 0, 0), 0xffffffff, 1, 0, 0, 0x20000000, 0},
        {"adde", xoform(138, 5, 3, 4, 0, 0), 0xffffffff, 0, 0x20000000, 0, 0x20000000, 0},
        {"addze", xoform(202, 5, 3, 0, 0, 0), 5, 0, 0x20000000, 6, 0, 0},
        {"addme", xoform(234, 5, 3, 0, 0, 0), 0, 0, 0, 0xffffffff, 0, 0},
        {"subf", xoform(40, 5, 3, 4, 0, 0), 3, 10, 0, 7, 0, 0},
        {"subfc borrow", xoform(8, 5, 3, 4, 0, 0), 1, 0, 0x20000000, 0xffffffff, 0, 0},
        {"subfc equal", xoform(8, 5, 3, 4, 0, 0), 7, 7, 0, 0, 0x20000000, 0},
        {"subfe", xoform(136, 5, 3, 4, 0, 0), 1, 2, 0, 0, 0x20000000, 0},
        {"subfze", xoform(200, 5, 3, 0, 0, 0), 0, 0, 0x20000000, 0, 0x20000000, 0},
        {"subfme", xoform(232, 5, 3, 0, 0, 0), 0, 0, 0, 0xfffffffe, 0x20000000, 0},
        {"nego min", xoform(104, 5, 3, 0, 1, 0), 0x80000000, 0, 0, 0x80000000, 0xc0000000, 0},
        {"neg.", xoform(104, 5, 3, 0, 0, 1), 5, 0, 0x80000000, 0xfffffffb, 0x80000000, 0x9},
        {"mullwo", xoform(235, 5, 3, 4, 1, 0), 0x10000, 0x10000, 0, 0, 0xc0000000, 0},
        {"mullw", xoform(235, 5, 3, 4, 0, 0), 0xfffffffe, 3, 0, 0xfffffffa, 0, 0},
        {"mulhw", xoform(75, 5, 3, 4, 0, 0), 0xfffffffe, 3, 0, 0xffffffff, 0, 0},
        {"mulhwu", xoform(11, 5, 3, 4, 0, 0), 0xffffffff, 0xffffffff, 0, 0xfffffffe, 0, 0},
        {"divw", xoform(491, 5, 3, 4, 0, 0), 7, 0xfffffffe, 0, 0xfffffffd, 0, 0},
        {"divwo by 0", xoform(491, 5, 3, 4, 1, 0), 7, 0, 0, 7, 0xc0000000, 0},
        {"divwo min/-1", xoform(491, 5, 3, 4, 1, 0), 0x80000000, 0xffffffff, 0, 0x80000000, 0xc0000000, 0},
        {"divwu", xoform(459, 5, 3, 4, 0, 0), 0xfffffffe, 2, 0, 0x7fffffff, 0, 0},
        {"and.", xform(28, 3, 5, 4, 1), 0xf0f0, 0x0ff0, 0, 0x00f0, 0, 0x4},
        {"andc", xform(60, 3, 5, 4), 0xff, 0x0f, 0, 0xf0, 0, 0},
        {"nor", xform(124, 3, 5, 4), 0, 0, 0, 0xffffffff, 0, 0},
        {"eqv", xform(284, 3, 5, 4), 0xf0, 0x0f, 0, 0xffffff00, 0, 0},
        {"orc", xform(412, 3, 5, 4), 0, 0xffff0000, 0, 0x0000ffff, 0, 0},
        {"nand.", xform(476, 3, 5, 4, 1), 0xffffffff, 0xffffffff, 0, 0, 0, 0x2},
        {"slw 31", xform(24, 3, 5, 4), 1, 31, 0, 0x80000000, 0, 0},
        {"slw 32", xform(24, 3, 5, 4), 1, 32, 0, 0, 0, 0},
        {"srw 63", xform(536, 3, 5, 4), 0x80000000, 63, 0, 0, 0, 0},
        {"sraw lost ones", xform(792, 3, 5, 4), 0xfffffff1, 4, 0, 0xffffffff, 0x20000000, 0},
        {"sraw 32", xform(792, 3, 5, 4), 0x80000000, 32, 0, 0xffffffff, 0x20000000, 0},
        {"sraw positive", xform(792, 3, 5, 4), 0x7fffffff, 40, 0x20000000, 0, 0, 0},
        {"srawi exact", xform(824, 3, 5, 4), 0xfffffff0, 0, 0, 0xffffffff, 0, 0},
        {"srawi 0", xform(824, 3, 5, 0), 0x80000001, 0, 0x20000000, 0x80000001, 0, 0},
        {"cntlzw", xform(26, 3, 5, 0), 0x00010000, 0, 0, 15, 0, 0},
        {"cntlzw. 0", xform(26, 3, 5, 0, 1), 0, 0, 0, 32, 0, 0x4},
        {"extsb", xform(954, 3, 5, 0), 0x1280, 0, 0, 0xffffff80, 0, 0},
        {"extsh", xform(922, 3, 5, 0), 0x18000, 0, 0, 0xffff8000, 0, 0},
        {"popcntb", xform(122, 3, 5, 0), 0x0103ff00, 0, 0, 0x01020800, 0, 0},
        {"popcntw", xform(378, 3, 5, 0), 0x0103ff00, 0, 0, 11, 0, 0},
        {"prtyw", xform(154, 3, 5, 0), 0x01000100, 0, 0, 0, 0, 0},
        {"prtyw odd", xform(154, 3, 5, 0), 0x01000101, 0, 0, 1, 0, 0},
        {"cmpb", xform(508, 3, 5, 4), 0x11223344, 0x11aa33bb, 0, 0xff00ff00, 0, 0},
        {"addic.", dform(13, 5, 3, -1), 0, 0, 0, 0xffffffff, 0, 0x8},
        {"addic carry", dform(12, 5, 3, -1), 1, 0, 0, 0, 0x20000000, 0},
        {"subfic", dform(8, 5, 3, 5), 7, 0, 0, 0xfffffffe, 0, 0},
        {"mulli", dform(7, 5, 3, -3), 5, 0, 0, 0xfffffff1, 0, 0},
        {"addis r0", dform(15, 5, 0, 0x1234), 0, 0, 0, 0x12340000, 0, 0},
        {"andis.", dform(29, 3, 5, 0x8000), 0x80001234, 0, 0x80000000, 0x80000000, 0x80000000, 0x9},
        {"xoris", dform(27, 3, 5, 0xffff), 0x12345678, 0, 0, 0xedcb5678, 0, 0},
        {"rlwinm top byte", (21u << 26) | (3 << 21) | (5 << 16) | (8 << 11) | (24 << 6) | (31 << 1), 0x12345678, 0, 0, 0x12, 0, 0},
        {"rlwinm wrapped mask", (21u << 26) | (3 << 21) | (5 << 16) | (0 << 11) | (28 << 6) | (3 << 1), 0x12345678, 0, 0, 0x10000008, 0, 0},
        {"rlwnm", (23u << 26) | (3 << 21) | (5 << 16) | (4 << 11) | (0 << 6) | (31 << 1), 0x80000001, 36, 0, 0x00000018, 0, 0},
        {"isel false", xform(15, 5, 3, 4) | (2 << 6), 11, 22, 0, 22, 0, 0},
    };
    for (const auto &c : cases) {
        // Without a fresh frame, r5 and nip from the previous row would carry over and the nip
        // check below would fail from the second row on.
        SetUp();
        regs.gpr[3] = c.a;
        regs.gpr[4] = c.b;
        regs.xer = c.xer_in;
        // The 5 sits in the lowest CR field as a marker. Record forms may change the top field
        // alone, and the other forms must leave that at 0.
        regs.ccr = 0x00000005;
        insn_op op;
        ASSERT_EQ(analyse_instr(&op, &regs, c.word), 1) << c.name;
        // Analysis leaves the outcome in op, and this call writes rD, XER, CR and the new nip into
        // the frame.
        insn_update_regs(&regs, &op);
        EXPECT_EQ(regs.gpr[5], c.rd) << c.name;
        EXPECT_EQ(regs.xer, c.xer_out) << c.name;
        EXPECT_EQ(regs.ccr, (c.cr0 << 28) | 5) << c.name;
        EXPECT_EQ(regs.nip, BASE + 4) << c.name;
    }
}

// Expected targets are absolute or relative to BASE, since SetUp puts nip there.
TEST_F(sstep_test, branches_condition_register_and_special_registers)
{
    // Inputs come first, then the state expected afterwards. bdnz decrements before testing: CTR 2
    // becomes 1 and branches, CTR 1 becomes 0 and falls through to BASE + 4. blr drops the two low
    // bits of LR, so 0x20000003 goes to 0x20000000. blrl must read LR as its target before
    // replacing it with BASE + 4.
    struct {
        const char *name;
        u32 word;
        unsigned long ctr, link, ccr;
        unsigned long nip, ctr_out, link_out, ccr_out;
    } cases[] = {
        {"b +8", 0x48000008, 0, 0, 0, BASE + 8, 0, 0, 0},
        {"bl -4", 0x4bfffffd, 0, 0, 0, BASE - 4, 0, BASE + 4, 0},
        {"ba", 0x4800010a, 0, 0, 0, 0x108, 0, 0, 0},
        {"bdnz not taken", 0x42000010, 1, 0, 0, BASE + 4, 0, 0, 0},
        {"bdnz taken", 0x42000010, 2, 0, 0, BASE + 0x10, 1, 0, 0},
        {"bdz taken", 0x42400010, 1, 0, 0, BASE + 0x10, 0, 0, 0},
        {"beq taken", 0x41820020, 5, 0, 0x20000000, BASE + 0x20, 5, 0, 0x20000000},
        {"beq not taken", 0x41820020, 5, 0, 0x40000000, BASE + 4, 5, 0, 0x40000000},
        {"bne- back", 0x4082fff0, 0, 0, 0, BASE - 0x10, 0, 0, 0},
        {"blr", 0x4e800020, 0, 0x20000003, 0, 0x20000000, 0, 0x20000003, 0},
        {"blrl", 0x4e800021, 0, 0x20000000, 0, 0x20000000, 0, BASE + 4, 0},
        {"bdnzlr", 0x4e000020, 3, 0x2000, 0, 0x2000, 2, 0x2000, 0},
        {"bctrl", 0x4e800421, 0x3000, 0, 0, 0x3000, 0x3000, BASE + 4, 0},
        {"mcrf cr2,cr0", 0x4d000000, 0, 0, 0xa0000000, BASE + 4, 0, 0, 0xa0a00000},
        {"crxor 6,6,6", 0x4cc63182, 0, 0, 0x02000000, BASE + 4, 0, 0, 0},
        {"creqv 6,6,6", 0x4cc63242, 0, 0, 0, BASE + 4, 0, 0, 0x02000000},
        {"crnor 0,1,2", 0x4c011042, 0, 0, 0, BASE + 4, 0, 0, 0x80000000},
        {"crandc 31,30,29", 0x4ffee902, 0, 0, 0x2, BASE + 4, 0, 0, 0x3},
        {"cmpwi cr1,r3,-1", 0x2c83ffff, 0, 0, 0, BASE + 4, 0, 0, 0x04000000},
        {"cmplwi cr7,r3,1", 0x2b830001, 0, 0, 0, BASE + 4, 0, 0, 0x00000008},
        {"cmpw cr0,r4,r3", 0x7c041800, 0, 0, 0, BASE + 4, 0, 0, 0x80000000},
        {"cmplw cr0,r4,r3", 0x7c041840, 0, 0, 0, BASE + 4, 0, 0, 0x40000000},
        {"mtcrf 0x81,r5", 0x7cb81120, 0, 0, 0x22222222, BASE + 4, 0, 0, 0x12222228},
    };
    for (const auto &c : cases) {
        SetUp();
        regs.gpr[3] = 0;
        // All ones is -1 when signed and the largest value when unsigned, so against r3 = 0 cmpw
        // yields LT and cmplw yields GT.
        regs.gpr[4] = 0xffffffff;
        // For mtcrf, mask 0x81 picks the first and last CR fields, so 0x22222222 takes the 1 and
        // the 8 from here and becomes 0x12222228.
        regs.gpr[5] = 0x12345678;
        regs.ctr = c.ctr;
        regs.link = c.link;
        regs.ccr = c.ccr;
        insn_op op;
        ASSERT_EQ(analyse_instr(&op, &regs, c.word), 1) << c.name;
        insn_update_regs(&regs, &op);
        EXPECT_EQ(regs.nip, c.nip) << c.name;
        EXPECT_EQ(regs.ctr, c.ctr_out) << c.name;
        EXPECT_EQ(regs.link, c.link_out) << c.name;
        EXPECT_EQ(regs.ccr, c.ccr_out) << c.name;
    }

    // SO reaches the compare field; XER, LR and CTR moves complete here,
    // other special registers are the caller's.
    SetUp();
    regs.xer = 0x80000000;
    regs.gpr[3] = 5;
    insn_op op;
    ASSERT_EQ(analyse_instr(&op, &regs, 0x2c030005), 1); // cmpwi r3,5
    insn_update_regs(&regs, &op);
    // EQ is 2 and the copied SO is 1, giving 3 in the top field. The mfcr check below reads this
    // same value back, so nothing in between may alter CR.
    EXPECT_EQ(regs.ccr, 0x30000000u);
    regs.link = 0xabc;
    ASSERT_EQ(analyse_instr(&op, &regs, 0x7ca802a6), 1); // mflr r5
    insn_update_regs(&regs, &op);
    EXPECT_EQ(regs.gpr[5], 0xabcu);
    ASSERT_EQ(analyse_instr(&op, &regs, 0x7ca903a6), 1); // mtctr r5
    insn_update_regs(&regs, &op);
    EXPECT_EQ(regs.ctr, 0xabcu);
    ASSERT_EQ(analyse_instr(&op, &regs, 0x7ca00026), 1); // mfcr r5
    insn_update_regs(&regs, &op);
    EXPECT_EQ(regs.gpr[5], 0x30000000u);
    // A return of 0 here is not a failure: op carries the kind and the register number 272, and
    // the caller performs the read.
    EXPECT_EQ(analyse_instr(&op, &regs, 0x7cb042a6), 0); // mfsprg r5,0
    EXPECT_EQ(insn_kind(op.type), INSN_MFSPR);
    EXPECT_EQ(op.spr, 272);
}

// A partial frame lacks some general registers, so an instruction that would use them is refused
// with -1, while those that touch only nip, CR or ordering still complete.
TEST_F(sstep_test, partial_frames_allow_only_flow_barriers_and_cr_logic)
{
    // The low bit of trap marks the frame as partial; 0x500 would be a full one.
    regs.trap = 0x501;
    insn_op op;
    EXPECT_EQ(analyse_instr(&op, &regs, xoform(266, 5, 3, 4, 0, 0)), -1); // add
    EXPECT_EQ(analyse_instr(&op, &regs, dform(32, 5, 3, 0)), -1);         // lwz
    EXPECT_EQ(analyse_instr(&op, &regs, 0x4c00012c), 1);                  // isync
    // The type word combines the kind with a flag for the particular barrier, so it is compared
    // whole here and not through insn_kind.
    EXPECT_EQ(op.type, INSN_BARRIER | INSN_ISYNC);
    EXPECT_EQ(analyse_instr(&op, &regs, 0x7c0004ac), 1);                  // sync
    EXPECT_EQ(analyse_instr(&op, &regs, 0x7c0006ac), 1);                  // eieio
    EXPECT_EQ(op.type, INSN_BARRIER | INSN_EIEIO);
    EXPECT_EQ(analyse_instr(&op, &regs, 0x48000008), 1);                  // b
    EXPECT_EQ(analyse_instr(&op, &regs, 0x4cc63182), 1);                  // crxor
    EXPECT_EQ(insn_emulate_step(&regs, xoform(266, 5, 3, 4, 0, 0)), -1);
    // op still describes the crxor, the last word analysed into it. The count of 0 shows that
    // analysing isync, sync and eieio issued no barrier; the barrier comes from insn_update_regs,
    // as the sync that follows shows.
    insn_update_regs(&regs, &op);
    EXPECT_EQ(seam_sstep.barriers, 0u);
    analyse_instr(&op, &regs, 0x7c0004ac);
    insn_update_regs(&regs, &op);
    EXPECT_EQ(seam_sstep.barriers, 1u);
}

TEST_F(sstep_test, traps_privileged_and_unknown_forms_are_not_completed)
{
    // Both ret and kind matter. A trap whose condition does not hold is a finished no-op, 1 with
    // INSN_COMPUTE, while one that fires returns 0 with INSN_INTERRUPT. The same mfmsr word gives
    // INSN_INTERRUPT or INSN_MFMSR depending on PR in msr.
    struct {
        u32 word;
        unsigned long msr;
        int ret;
        u32 kind;
    } cases[] = {
        {0x0fe00000, MSR_USER, 0, INSN_INTERRUPT},   // twi 31,0,0
        {0x0c830000, MSR_USER, 1, INSN_COMPUTE},     // twi 4(eq),r3,0 with r3 != 0
        {0x7c632008, MSR_USER, 1, INSN_COMPUTE},     // tw 3(ltu|gtu)... r3 == r4
        {0x7c8300a6, MSR_USER, 0, INSN_INTERRUPT},   // mfmsr in user mode
        {0x7c8300a6, MSR_KERN, 0, INSN_MFMSR},
        {0x7c800124, MSR_KERN, 0, INSN_MTMSR},
        {0x4c000064, MSR_USER, 0, INSN_INTERRUPT},   // rfi
        {0x4c000064, MSR_KERN, 0, INSN_RFI},
        {0x44000002, MSR_USER, 0, INSN_UNKNOWN},     // sc
        {0x10a41a00, MSR_USER, 0, INSN_UNKNOWN},     // evaddw
        {0x7c641c34, MSR_USER, 0, INSN_UNKNOWN},     // cnttzw
        {0xfc21102a, MSR_USER, 0, INSN_UNKNOWN},     // fadd
        {0x7ca41e16, MSR_USER, 0, INSN_UNKNOWN},     // mulhwuo: no OE form
    };
    for (const auto &c : cases) {
        SetUp();
        regs.msr = c.msr;
        // Makes the operands of the tw row equal, so neither unsigned less-than nor greater-than
        // holds and the trap stays quiet.
        regs.gpr[4] = regs.gpr[3];
        insn_op op;
        EXPECT_EQ(analyse_instr(&op, &regs, c.word), c.ret) << std::hex << c.word;
        EXPECT_EQ(insn_kind(op.type), c.kind) << std::hex << c.word;
    }
    // The MSR moves, done by the step.
    SetUp();
    // PR (0x4000) is clear in this value, so mfmsr is permitted. The result 0x87c0b236 differs
    // from it by 0x08010000, bits that the move does not pass on to the register.
    regs.msr = 0x8fc1b236;
    ASSERT_EQ(insn_emulate_step(&regs, 0x7ca000a6), 1); // mfmsr r5
    EXPECT_EQ(regs.gpr[5], 0x87c0b236u);
    regs.gpr[5] = 0x00029000;
    // 0x00029000 has RI (0x2) clear and is refused, with msr and nip left as they were. 0x00021002
    // has it set and is accepted.
    EXPECT_EQ(insn_emulate_step(&regs, 0x7ca00124), -1); // mtmsr r5 without RI
    regs.gpr[5] = 0x00021002;
    ASSERT_EQ(insn_emulate_step(&regs, 0x7ca00124), 1);
    EXPECT_EQ(regs.msr, 0x00021002u);
    EXPECT_EQ(regs.nip, BASE + 8);
    EXPECT_EQ(insn_emulate_step(&regs, 0x44000002), 0);
    // mfmsr and the accepted mtmsr each moved nip by 4. The refused mtmsr and the sc, which
    // returned 0, did not.
    EXPECT_EQ(regs.nip, BASE + 8);
}

namespace {
// A byte pattern at BASE + 0x100: byte i is 0x10 + i.
void fill_pattern(std::vector<u8> &mem)
{
    // Each value gives away its own offset, so a wrong address and a wrong byte order produce
    // different wrong results. The range filled ends at 0x13f.
    for (unsigned i = 0; i < 64; i++)
        mem[0x100 + i] = static_cast<u8>(0x10 + i);
}
} // namespace

TEST_F(sstep_test, loads_assemble_aligned_pieces_extend_reverse_and_update)
{
    // loads counts the separate memory reads. A word at offset 1 is read as byte, halfword, byte,
    // so 3; at offset 2 as two halfwords; at offset 4 in one go. r6 is the base after the
    // instruction, which moves only in the update forms: lbzu with 7 leaves BASE + 0x107.
    struct {
        const char *name;
        u32 word;
        unsigned long msr;
        u32 r5, r6;
        unsigned loads;
    } cases[] = {
        {"lwz +1", dform(32, 5, 6, 1), MSR_USER, 0x11121314, BASE + 0x100, 3},
        {"lwz +2", dform(32, 5, 6, 2), MSR_USER, 0x12131415, BASE + 0x100, 2},
        {"lwz +3", dform(32, 5, 6, 3), MSR_USER, 0x13141516, BASE + 0x100, 3},
        {"lwz aligned", dform(32, 5, 6, 4), MSR_USER, 0x14151617, BASE + 0x100, 1},
        {"lhz +1", dform(40, 5, 6, 1), MSR_USER, 0x1112, BASE + 0x100, 2},
        {"lha sign", dform(42, 5, 6, 0x3f), MSR_USER, 0xffff8f00, BASE + 0x100, 2},
        {"lbzu", dform(35, 5, 6, 7), MSR_USER, 0x17, BASE + 0x107, 1},
        {"lhau", dform(43, 5, 6, -0xd0), MSR_USER, 0, BASE + 0x30, 1},
        {"lwbrx", xform(534, 5, 0, 6) , MSR_USER, 0x13121110, BASE + 0x100, 1},
        {"lhbrx +1", xform(790, 5, 0, 8), MSR_USER, 0x1211, BASE + 0x100, 2},
        {"lwzux", xform(55, 5, 6, 7), MSR_USER, 0x12131415, BASE + 0x102, 2},
        {"lwz little-endian", dform(32, 5, 6, 1), MSR_USER | 1, 0x14131211, BASE + 0x100, 3},
        {"lwbrx little-endian", xform(534, 5, 0, 6), MSR_USER | 1, 0x10111213, BASE + 0x100, 1},
        {"lwz kernel", dform(32, 5, 6, 1), MSR_KERN, 0x11121314, BASE + 0x100, 3},
    };
    for (const auto &c : cases) {
        SetUp();
        fill_pattern(mem);
        // Gives the lha row a negative halfword, 0x8f00, which must extend to 0xffff8f00. The
        // pattern's own byte here, 0x4f, would leave the sign bit clear.
        mem[0x13f] = 0x8f;
        mem[0x140] = 0x00;
        // The lowest msr bit selects little-endian data. Bytes 11 12 13 14 then load as
        // 0x14131211, and a byte-reversed load comes out in memory order again.
        regs.msr = c.msr;
        regs.gpr[6] = BASE + 0x100;
        regs.gpr[7] = 2;
        regs.gpr[8] = BASE + 0x101;
        insn_op op;
        ASSERT_EQ(analyse_instr(&op, &regs, c.word), 0) << c.name;
        ASSERT_EQ(insn_emulate_loadstore(&regs, &op), 0) << c.name;
        EXPECT_EQ(regs.gpr[5], c.r5) << c.name;
        EXPECT_EQ(regs.gpr[6], c.r6) << c.name;
        EXPECT_EQ(seam_sstep.loads, c.loads) << c.name;
        // insn_emulate_loadstore moves data and updates the base register but does not step nip;
        // insn_emulate_step does that.
        EXPECT_EQ(regs.nip, BASE) << c.name;
    }
}

TEST_F(sstep_test, stores_write_pieces_reverse_and_update)
{
    // off is an offset into mem, and bytes is what must appear there. The stswx row runs past r5:
    // four bytes come from 0xa1b2c3d4 and the last two, 10 00, from the top of r6, which holds
    // 0x10000100.
    struct {
        const char *name;
        u32 word;
        unsigned long msr;
        unsigned off;
        std::vector<u8> bytes;
        unsigned long r6;
    } cases[] = {
        {"stw +1", dform(36, 5, 6, 1), MSR_USER, 0x101, {0xa1, 0xb2, 0xc3, 0xd4}, BASE + 0x100},
        {"sth +3", dform(44, 5, 6, 3), MSR_USER, 0x103, {0xc3, 0xd4}, BASE + 0x100},
        {"stb", dform(38, 5, 6, 5), MSR_USER, 0x105, {0xd4}, BASE + 0x100},
        {"stwu", dform(37, 5, 6, -4), MSR_USER, 0xfc, {0xa1, 0xb2, 0xc3, 0xd4}, BASE + 0xfc},
        {"stwbrx", xform(662, 5, 0, 6), MSR_USER, 0x100, {0xd4, 0xc3, 0xb2, 0xa1}, BASE + 0x100},
        {"sthbrx", xform(918, 5, 0, 6), MSR_USER, 0x100, {0xd4, 0xc3}, BASE + 0x100},
        {"stw little-endian", dform(36, 5, 6, 2), MSR_USER | 1, 0x102, {0xd4, 0xc3, 0xb2, 0xa1}, BASE + 0x100},
        {"stmw r29", dform(47, 29, 6, 0), MSR_USER, 0x100,
         {0x00, 0x01, 0xd0, 0x00, 0x00, 0x01, 0xe0, 0x00, 0x00, 0x01, 0xf0, 0x00}, BASE + 0x100},
        {"stswi 3 bytes", xform(725, 5, 6, 3), MSR_USER, 0x100, {0xa1, 0xb2, 0xc3}, BASE + 0x100},
        {"stswx 6 bytes, unaligned", xform(661, 5, 6, 9), MSR_USER, 0x101,
         {0xa1, 0xb2, 0xc3, 0xd4, 0x10, 0x00}, BASE + 0x100},
    };
    for (const auto &c : cases) {
        SetUp();
        // A filler found in none of the expected bytes. Since all of mem is compared below, a
        // store that strays outside its range is caught as well as one that falls short.
        std::fill(mem.begin(), mem.end(), 0xee);
        regs.msr = c.msr;
        regs.gpr[5] = 0xa1b2c3d4;
        regs.gpr[6] = BASE + 0x100;
        regs.gpr[9] = 1;
        // Byte count for stswx, taken from XER; r9 above is its index and makes the address odd.
        regs.xer = 6;
        // Copied after the fill and before the store, so it differs from mem by the expected bytes
        // alone.
        std::vector<u8> want(mem);
        std::copy(c.bytes.begin(), c.bytes.end(), want.begin() + c.off);
        insn_op op;
        ASSERT_EQ(analyse_instr(&op, &regs, c.word), 0) << c.name;
        ASSERT_EQ(insn_emulate_loadstore(&regs, &op), 0) << c.name;
        EXPECT_EQ(mem, want) << c.name;
        EXPECT_EQ(regs.gpr[6], c.r6) << c.name;
    }
}

TEST_F(sstep_test, multiple_and_string_loads_fill_registers_left_aligned_and_wrap)
{
    fill_pattern(mem);
    // r7 serves as base for each load in this test. The register ranges are chosen to miss it,
    // including the wrap from r31 to r0 .. r5.
    regs.gpr[7] = BASE + 0x100;
    // lswi r30,r7,0: 32 bytes, r30 .. r31, r0 .. r5.
    ASSERT_EQ(insn_emulate_step(&regs, xform(597, 30, 7, 0)), 1);
    EXPECT_EQ(regs.gpr[30], 0x10111213u);
    EXPECT_EQ(regs.gpr[31], 0x14151617u);
    EXPECT_EQ(regs.gpr[0], 0x18191a1bu);
    EXPECT_EQ(regs.gpr[5], 0x2c2d2e2fu);
    // The first register past the eight that 32 bytes fill, still holding its SetUp value.
    EXPECT_EQ(regs.gpr[6], 0x6000u);
    EXPECT_EQ(regs.nip, BASE + 4);
    // lswi r5,r7,5: the second register takes one byte, the rest cleared.
    ASSERT_EQ(insn_emulate_step(&regs, xform(597, 5, 7, 5)), 1);
    EXPECT_EQ(regs.gpr[5], 0x10111213u);
    EXPECT_EQ(regs.gpr[6], 0x14000000u);
    // lswx with a zero count changes nothing.
    regs.xer = 0x20000000;
    // The count is the low seven bits of XER. 0x20000000 sets only the carry, far above them, so
    // the count is 0 and the step still reports success.
    regs.gpr[8] = 0;
    unsigned long before[32];
    std::memcpy(before, regs.gpr, sizeof(before));
    ASSERT_EQ(insn_emulate_step(&regs, xform(533, 10, 7, 8)), 1);
    EXPECT_EQ(std::memcmp(before, regs.gpr, sizeof(before)), 0);
    // lmw r30 from an odd address: two registers, no more.
    regs.gpr[29] = 0x29;
    ASSERT_EQ(insn_emulate_step(&regs, dform(46, 30, 7, 1)), 1);
    EXPECT_EQ(regs.gpr[30], 0x11121314u);
    EXPECT_EQ(regs.gpr[31], 0x15161718u);
    EXPECT_EQ(regs.gpr[29], 0x29u);
    // Left over from the lswi above. Unlike the string load, lmw ends at r31 and does not wrap to
    // r0.
    EXPECT_EQ(regs.gpr[0], 0x18191a1bu);
}

TEST_F(sstep_test, user_accesses_stop_below_the_kernel_half)
{
    // dear is the address expected in regs.dar. An access that begins in the user half but runs
    // over its end reports the last user byte, 0xbfffffff; one that begins above reports its own
    // address. At 0xfffffffc, adding the size of 4 wraps to 0 in 32 bits, so comparing the end
    // alone would let it through.
    struct {
        unsigned long ea;
        unsigned long dear;
        u32 word;
    } cases[] = {
        {0xbffffffe, 0xbfffffff, dform(32, 5, 6, 0)},   // lwz
        {0xbffffffd, 0xbfffffff, dform(36, 5, 6, 0)},   // stw
        {0xbfffffff, 0xbfffffff, dform(40, 5, 6, 0)},   // lhz
        {0xc0000000, 0xc0000000, dform(34, 5, 6, 0)},   // lbz
        {0xfffffffc, 0xfffffffc, dform(32, 5, 6, 0)},
        {0xbffffff8, 0xbfffffff, dform(47, 28, 6, 0)},  // stmw r28: 16 bytes
    };
    for (const auto &c : cases) {
        SetUp();
        regs.gpr[6] = c.ea;
        // Witness that a refused load leaves its destination register untouched.
        regs.gpr[5] = 0x55;
        insn_op op;
        analyse_instr(&op, &regs, c.word);
        EXPECT_EQ(insn_emulate_loadstore(&regs, &op), -EFAULT) << std::hex << c.ea;
        EXPECT_EQ(regs.dar, c.dear) << std::hex << c.ea;
        // The limit is checked before memory is touched, so a range that crosses it does not even
        // get its user part followed by a kernel access.
        EXPECT_EQ(seam_sstep.kernel_half_accesses, 0u) << std::hex << c.ea;
        EXPECT_EQ(regs.gpr[5], 0x55u);
    }
    // Below the limit but unmapped: the access itself faults.
    regs.gpr[6] = 0x00400000;
    insn_op op;
    analyse_instr(&op, &regs, dform(32, 5, 6, 0));
    EXPECT_EQ(insn_emulate_loadstore(&regs, &op), -EFAULT);
    EXPECT_EQ(regs.dar, 0x00400000u);
    // The kernel may reach its own half.
    SetUp();
    regs.msr = MSR_KERN;
    regs.gpr[6] = 0xc0000000;
    analyse_instr(&op, &regs, dform(32, 5, 6, 0));
    EXPECT_EQ(insn_emulate_loadstore(&regs, &op), -EFAULT);
    // The error is the same as for a user access, so the counter tells them apart: here the access
    // was attempted and failed because the fixture maps nothing at that address.
    EXPECT_EQ(seam_sstep.kernel_half_accesses, 1u);
}

TEST_F(sstep_test, reservations_use_the_real_pair_and_refuse_misalignment)
{
    put32(BASE + 0x200, 0x12345678);
    regs.gpr[6] = BASE + 0x200;
    // SO is set so that the store-conditional's copy of it into CR0 can be seen beside the EQ bit.
    regs.xer = 0x80000000;
    ASSERT_EQ(insn_emulate_step(&regs, xform(20, 5, 0, 6)), 1); // lwarx
    EXPECT_EQ(regs.gpr[5], 0x12345678u);
    // Shows that lwarx went through the reservation path and not through an ordinary load.
    EXPECT_EQ(seam_sstep.larx, 1u);
    regs.gpr[5] = 0xcafef00d;
    ASSERT_EQ(insn_emulate_step(&regs, xform(150, 5, 0, 6, 1)), 1); // stwcx.
    EXPECT_EQ(get32(BASE + 0x200), 0xcafef00du);
    EXPECT_EQ(regs.ccr >> 28, 0x3u); // EQ, SO
    // Makes the store-conditional lose its reservation. Memory must keep the earlier value, and
    // CR0 holds SO without EQ, 1 where the success gave 3.
    seam_sstep.stcx_succeeds = false;
    regs.gpr[5] = 1;
    ASSERT_EQ(insn_emulate_step(&regs, xform(150, 5, 0, 6, 1)), 1);
    EXPECT_EQ(get32(BASE + 0x200), 0xcafef00du);
    EXPECT_EQ(regs.ccr >> 28, 0x1u);

    // Two bytes off a word boundary. The emulator answers -EACCES with the address in dar, the
    // fix-up answers -EIO, and neither splits the access into pieces, as that could not be atomic.
    regs.gpr[6] = BASE + 0x202;
    insn_op op;
    analyse_instr(&op, &regs, xform(20, 5, 0, 6));
    EXPECT_EQ(insn_emulate_loadstore(&regs, &op), -EACCES);
    EXPECT_EQ(regs.dar, BASE + 0x202);
    EXPECT_EQ(align(xform(20, 5, 0, 6)), -EIO);
    EXPECT_EQ(align(xform(150, 5, 0, 6, 1)), -EIO);
    // Still the one lwarx from the start, so the misaligned attempts were turned away before
    // reaching memory.
    EXPECT_EQ(seam_sstep.larx, 1u);
}

TEST_F(sstep_test, alignment_fixup_outcomes)
{
    fill_pattern(mem);
    regs.gpr[6] = BASE + 0x100;
    EXPECT_EQ(align(dform(32, 5, 6, 1)), 1);
    EXPECT_EQ(regs.gpr[5], 0x11121314u);
    EXPECT_EQ(seam_sstep.loads, 1u + 3u); // the fetch and three pieces
    EXPECT_EQ(regs.nip, BASE);            // the handler steps over it
    // Little-endian tasks' instructions are byte-reversed first.
    regs.msr |= 1;
    // Cleared so that the earlier big-endian result cannot pass for this one.
    regs.gpr[5] = 0;
    // put32 lays down 01 00 a6 80, which reversed reads 0x80a60001, the lwz. The data is reversed
    // too, hence 0x14131211 below.
    EXPECT_EQ(align(0x0100a680), 1); // lwz r5,1(r6) as a little-endian task stores it
    EXPECT_EQ(regs.gpr[5], 0x14131211u);
    regs.msr &= ~1ul;

    // dcbz clears the whole line of an unaligned address.
    std::fill(mem.begin() + 0x3e0, mem.begin() + 0x440, 0xee);
    // The address rounds down to 0x400 and 32 bytes are cleared, 0x400 to 0x41f. The filler
    // reaches 32 bytes to either side to expose a wrong start or length.
    regs.gpr[6] = BASE + 0x413;
    EXPECT_EQ(align(xform(1014, 0, 0, 6)), 1);
    for (unsigned i = 0x3e0; i < 0x440; i++)
        EXPECT_EQ(mem[i], (i >= 0x400 && i < 0x420) ? 0 : 0xee) << std::hex << i;

    EXPECT_EQ(align(0x7c00060c), -EIO);                    // the copy/paste family
    EXPECT_EQ(align(xoform(266, 5, 3, 4, 0, 0)), -EINVAL); // not an access
    regs.trap = 0x601;
    EXPECT_EQ(align(dform(32, 5, 6, 1)), -EINVAL);          // needs all registers
    // Back to a full frame; otherwise the checks below would stop at -EINVAL.
    regs.trap = 0x600;
    regs.nip = 0x00400000;
    // Called directly because align() would first write a word at nip, and mem has no byte for
    // this address.
    EXPECT_EQ(fix_alignment(&regs), -EFAULT);               // unreadable instruction
    regs.nip = BASE;
    regs.gpr[6] = 0xbffffffe;
    EXPECT_EQ(align(dform(32, 5, 6, 0)), -EFAULT);
    EXPECT_EQ(regs.dar, 0xbfffffffu);
}

TEST_F(sstep_test, cache_operations_check_the_user_limit)
{
    regs.gpr[6] = BASE + 0x40;
    EXPECT_EQ(insn_emulate_step(&regs, xform(54, 0, 0, 6)), 1); // dcbst
    EXPECT_EQ(insn_emulate_step(&regs, xform(982, 0, 0, 6)), 1); // icbi
    EXPECT_EQ(insn_emulate_step(&regs, xform(278, 0, 0, 6)), 1); // dcbt: nothing to do
    // The dcbt completes and moves nip but issues no cache operation, so three steps give a count
    // of two.
    EXPECT_EQ(seam_sstep.cacheops, 2u);
    EXPECT_EQ(regs.nip, BASE + 12);
    // 0xbffffff9 is itself a user address, yet it is refused with dar at the last user byte, so
    // the check covers a span beyond the address. 0x00400000 passes the limit and fails in the
    // cache operation itself.
    struct {
        unsigned long ea, dear;
    } refused[] = {{0xbffffff9, 0xbfffffff}, {0xc0000000, 0xc0000000}, {0x00400000, 0x00400000}};
    for (const auto &c : refused) {
        regs.gpr[6] = c.ea;
        // A failed cache operation makes the step return 0, not an error code, and nip stays put,
        // as the check after the loop confirms.
        EXPECT_EQ(insn_emulate_step(&regs, xform(86, 0, 0, 6)), 0) << std::hex << c.ea; // dcbf
        EXPECT_EQ(regs.dar, c.dear);
    }
    EXPECT_EQ(regs.nip, BASE + 12);
    EXPECT_EQ(seam_sstep.kernel_half_accesses, 0u);
}

TEST_F(sstep_test, kernel_stack_push_is_left_to_the_exception_return)
{
    regs.msr = MSR_KERN;
    regs.gpr[1] = 0x20001000;
    ASSERT_EQ(insn_emulate_step(&regs, dform(37, 1, 1, -32)), 1); // stwu r1,-32(r1)
    EXPECT_EQ(regs.gpr[1], 0x20000fe0u);
    // The flag is all that records the pending store. r1 already has its new value, but no write
    // has been made.
    EXPECT_NE(task.thread_flags & TIF_EMULATE_STACK_STORE_MASK, 0u);
    EXPECT_EQ(seam_sstep.stores, 0u);
    // Too close to the stack limit: refused.
    task.thread_flags = 0;
    // The push would bring r1 to 0x200000a0, still 0xa0 above kernel_sp_limit, so the check keeps
    // a margin and is not a plain comparison with the limit. On refusal neither r1 nor the flag
    // may change.
    regs.gpr[1] = 0x200000c0;
    EXPECT_EQ(insn_emulate_step(&regs, dform(37, 1, 1, -32)), 0);
    EXPECT_EQ(regs.gpr[1], 0x200000c0u);
    EXPECT_EQ(task.thread_flags, 0u);
}

TEST_F(sstep_test, spe_vector_loads_and_stores)
{
    // A 64-bit SPE register is split in two: hi goes to the task's spe_high_halves and lo to the
    // ordinary gpr. The rows differ in how they place halfwords: evlwhe puts 01 02 in the upper
    // half of its word, 0x01020000, evlwhou puts it in the lower half, and evlhhossplat
    // sign-extends 0x8001 to 0xffff8001 in both words.
    struct {
        const char *name;
        unsigned xo;
        std::vector<u8> in;
        u32 hi, lo;
    } loads[] = {
        {"evldd", 0x301, {1, 2, 3, 4, 5, 6, 7, 8}, 0x01020304, 0x05060708},
        {"evlhhesplat", 0x309, {0x80, 0x01}, 0x80010000, 0x80010000},
        {"evlhhousplat", 0x30d, {0x80, 0x01}, 0x00008001, 0x00008001},
        {"evlhhossplat", 0x30f, {0x80, 0x01}, 0xffff8001, 0xffff8001},
        {"evlwhe", 0x311, {1, 2, 3, 4}, 0x01020000, 0x03040000},
        {"evlwhou", 0x315, {1, 2, 0x83, 4}, 0x00000102, 0x00008304},
        {"evlwhos", 0x317, {1, 2, 0x83, 4}, 0x00000102, 0xffff8304},
        {"evlwwsplat", 0x319, {1, 2, 3, 4}, 0x01020304, 0x01020304},
        {"evlwhsplat", 0x31d, {1, 2, 3, 4}, 0x01020102, 0x03040304},
    };
    for (const auto &c : loads) {
        SetUp();
        std::copy(c.in.begin(), c.in.end(), mem.begin() + 0x301);
        // The fix-up takes the address from dar. r6 and r7 in the encoding hold 0x6000 and 0x7000,
        // which lead nowhere in the fixture.
        regs.dar = BASE + 0x301;
        // A value found in no row, so an upper half that was not loaded is noticed.
        task.thread.spe_high_halves[5] = 0xdeadbeef;
        ASSERT_EQ(align(speform(c.xo, 5, 6, 7)), 1) << c.name;
        EXPECT_EQ(task.thread.spe_high_halves[5], c.hi) << c.name;
        EXPECT_EQ(regs.gpr[5], c.lo) << c.name;
        EXPECT_EQ(seam_sstep.spe_flushes, 1u) << c.name;
    }
    // The source register reads a1a2a3a4 b1b2b3b4 across its two halves, so the bytes show which
    // part was chosen: evstwhe stores the even halfwords, a1 a2 and b1 b2, and evstwho the odd
    // ones.
    struct {
        const char *name;
        unsigned xo;
        std::vector<u8> out;
    } stores[] = {
        {"evstdd", 0x321, {0xa1, 0xa2, 0xa3, 0xa4, 0xb1, 0xb2, 0xb3, 0xb4}},
        {"evstwhe", 0x331, {0xa1, 0xa2, 0xb1, 0xb2}},
        {"evstwho", 0x335, {0xa3, 0xa4, 0xb3, 0xb4}},
        {"evstwwe", 0x339, {0xa1, 0xa2, 0xa3, 0xa4}},
        {"evstwwo", 0x33d, {0xb1, 0xb2, 0xb3, 0xb4}},
    };
    for (const auto &c : stores) {
        SetUp();
        std::fill(mem.begin(), mem.end(), 0xee);
        std::vector<u8> want(mem);
        std::copy(c.out.begin(), c.out.end(), want.begin() + 0x303);
        put32(regs.nip, 0);
        want[0] = want[1] = want[2] = want[3] = 0;
        regs.dar = BASE + 0x303;
        task.thread.spe_high_halves[9] = 0xa1a2a3a4;
        regs.gpr[9] = 0xb1b2b3b4;
        ASSERT_EQ(align(speform(c.xo, 9, 6, 7)), 1) << c.name;
        // align() puts the instruction at BASE, which is mem[0] to mem[3], so want needs the same
        // four bytes before the full comparison.
        want[0] = static_cast<u8>(speform(c.xo, 9, 6, 7) >> 24);
        want[1] = static_cast<u8>(speform(c.xo, 9, 6, 7) >> 16);
        want[2] = static_cast<u8>(speform(c.xo, 9, 6, 7) >> 8);
        want[3] = static_cast<u8>(speform(c.xo, 9, 6, 7));
        EXPECT_EQ(mem, want) << c.name;
    }
    // An 8-byte store whose last byte is in the kernel half writes nothing.
    SetUp();
    // The eighth byte falls on 0xc0000000. The zero counts below show that the whole range is
    // checked before the registers are flushed or a byte is stored.
    regs.dar = 0xbffffff9;
    EXPECT_EQ(align(speform(0x321, 9, 6, 7)), -EFAULT);
    EXPECT_EQ(seam_sstep.stores, 0u);
    EXPECT_EQ(seam_sstep.kernel_half_accesses, 0u);
    EXPECT_EQ(seam_sstep.spe_flushes, 0u);
    // Here the last byte is 0xbfffffff, so the limit check passes and -EFAULT comes from the
    // access. The error code alone would not separate the two cases.
    regs.dar = 0xbffffff8; // fits exactly, but is not mapped here
    EXPECT_EQ(align(speform(0x321, 9, 6, 7)), -EFAULT);
    EXPECT_EQ(seam_sstep.kernel_half_accesses, 0u);
    // Invalid table slots; kernel mode is not handled.
    regs.dar = BASE + 0x300;
    EXPECT_EQ(align(speform(0x307, 9, 6, 7)), -EINVAL);
    regs.msr = MSR_KERN;
    // Returns 0, unlike the -EINVAL for a bad slot, although 0x301 is the valid evldd used above.
    EXPECT_EQ(align(speform(0x301, 9, 6, 7)), 0);
}
