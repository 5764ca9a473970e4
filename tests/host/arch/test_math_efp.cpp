// Completion of trapped SPE floating-point instructions on a frame: the
// instruction from a fixture page, SPEFSCR and the version from the seam.
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam_sstep.h"
#include "seam/seam.h"
#include <morvu/sched.h>
#include <asm/current.h>
#include <asm/ptrace.h>
#include <asm/spe_fp.h>

namespace {

// Runs the SPE completion and rounding handlers on a hand-built frame and compares registers,
// condition field, status and return code with worked values. run() and round() store an
// instruction word where nip points, in the page SetUp() gives the seam, and the handler finds the
// task through seam_current_task. A 64-bit operand is split between the thread's upper halves and
// the frame's GPRs. Several tables call SetUp() again for each case; it resets nip but keeps
// operand registers and thread state, so a case must set whatever it depends on.
constexpr unsigned long BASE = 0x10000000;
constexpr long SW_ENABLE = 0x80;
// Enable bits for fp_exc_mode. A signal is asked for when the bit of the exception raised and
// SW_ENABLE are both set.
constexpr long EN_INVALID = 0x100000, EN_INEXACT = 0x80000, EN_DIVZERO = 0x10000;

// Builds an instruction of primary opcode 4 from its fields: spe(0x2c0, 5, 3, 4) is 0x10000000 |
// 0xa00000 | 0x30000 | 0x2000 | 0x2c0, or 0x10a322c0.
u32 spe(unsigned xo, unsigned rd, unsigned ra, unsigned rb)
{
    return (4u << 26) | (rd << 21) | (ra << 16) | (rb << 11) | xo;
}

struct efp_test : ::testing::Test {
    std::vector<u8> mem = std::vector<u8>(0x1000);
    task_struct task = {};
    pt_regs regs = {};

    void SetUp() override
    {
        seam_sstep_use(BASE, mem.data(), mem.size());
        seam_current_task = &task;
        regs.msr = 0x0200d000;
        regs.nip = BASE;
        spe_fp_reissue_erratum = false;
    }
    // The current task is a member of the fixture, so the pointer must be moved off it before the
    // fixture is destroyed.
    void TearDown() override { seam_current_task = &init_task; }

    // The upper word goes to the thread and the lower to the frame, so 0x1111111122222222 puts
    // 0x11111111 in spe_high_halves[r] and 0x22222222 in gpr[r].
    void set64(unsigned r, u64 v)
    {
        task.thread.spe_high_halves[r] = static_cast<u32>(v >> 32);
        regs.gpr[r] = static_cast<u32>(v);
    }
    u64 get64(unsigned r) const
    {
        return (u64(task.thread.spe_high_halves[r]) << 32) | static_cast<u32>(regs.gpr[r]);
    }
    int run(u32 word)
    {
        // The bytes go in big-endian whatever the host's order: 0x10a322c0 is stored as 10 a3 22
        // c0. nip indexes mem here, so it must lie inside the fixture page.
        for (int i = 0; i < 4; i++)
            mem[regs.nip - BASE + i] = static_cast<u8>(word >> (24 - 8 * i));
        return spe_fp_complete(&regs);
    }
    // Unlike run(), this starts from a result already in rD, which the handler may move by one
    // unit; the operands are not computed again.
    int round(u32 word)
    {
        for (int i = 0; i < 4; i++)
            mem[regs.nip - BASE + i] = static_cast<u8>(word >> (24 - 8 * i));
        return spe_round_complete(&regs);
    }
};

} // namespace

TEST_F(efp_test, scalar_vector_and_double_results_land_in_their_words)
{
    // Rounding is to nearest with ties to even. In the efsmul case 3 denormal units times 0.5 is
    // 1.5 units, which becomes 2 and records inexact and underflow; in evfsctsi the lower -0.5
    // becomes 0, not -1. The fraction forms scale instead: 0.5 is 0x40000000 signed and 0x80000000
    // unsigned.
    struct {
        const char *name;
        u32 word;
        // d_in fills rD beforehand to show which half is written: the efsadd case ends as
        // 0x111111113f800000, with its upper word untouched.
        u64 a, b, d_in, d_out;
        u32 spefscr_out;
    } cases[] = {
        {"efsadd keeps the upper word", spe(0x2c0, 5, 3, 4), 0x3f800000, 0x00000001, 0x1111111122222222,
         0x111111113f800000, SPEFSCR_FINXS},
        {"efsmul denormal", spe(0x2c8, 5, 3, 4), 0x00000003, 0x3f000000, 0, 0x00000002, SPEFSCR_FINXS | SPEFSCR_FUNFS},
        {"efsdiv by zero", spe(0x2c9, 5, 3, 4), 0xbf800000, 0, 0, 0xff800000, SPEFSCR_FDBZS},
        {"efsabs snan", spe(0x2c4, 5, 3, 4), 0xff800001, 0, 0, 0x7f800001, 0},
        {"efsnabs", spe(0x2c5, 5, 3, 4), 0x3f800000, 0, 0, 0xbf800000, 0},
        {"efsneg", spe(0x2c6, 5, 3, 4), 0x3f800000, 0, 0, 0xbf800000, 0},
        {"efsctsi nan", spe(0x2d5, 5, 3, 4), 0, 0x7fc00000, 0x99, 0, SPEFSCR_FINVS},
        {"efsctui negative", spe(0x2d4, 5, 3, 4), 0, 0xc0000000, 0, 0, SPEFSCR_FINVS},
        {"efsctsiz", spe(0x2da, 5, 3, 4), 0, 0xbfc00000, 0, 0xffffffff, SPEFSCR_FINXS},
        {"efsctsf half", spe(0x2d7, 5, 3, 4), 0, 0x3f000000, 0, 0x40000000, 0},
        {"efsctuf half", spe(0x2d6, 5, 3, 4), 0, 0x3f000000, 0, 0x80000000, 0},
        {"efscfd", spe(0x2cf, 5, 3, 4), 0, 0x3ff0000000000001, 0xaaaaaaaa00000000, 0xaaaaaaaa3f800000, SPEFSCR_FINXS},
        {"evfsadd both", spe(0x280, 5, 3, 4), 0x3f80000000000001, 0x3f80000000000001, 0,
         0x4000000000000002, 0},
        {"evfsctsi both", spe(0x295, 5, 3, 4), 0, 0xc0400000bf000000, 0, 0xfffffffd00000000, SPEFSCR_FINXS},
        {"efdadd", spe(0x2e0, 5, 3, 4), 0x3ff0000000000000, 0x0000000000000001, 0, 0x3ff0000000000000, SPEFSCR_FINXS},
        {"efdmul denormal", spe(0x2e8, 5, 3, 4), 0x0000000000000003, 0x3fe0000000000000, 0, 2,
         SPEFSCR_FINXS | SPEFSCR_FUNFS},
        {"efdneg", spe(0x2e6, 5, 3, 4), 1, 0, 0, 0x8000000000000001, 0},
        {"efdcfs", spe(0x2ef, 5, 3, 4), 0, 0x00000001, 0, 0x36a0000000000000, 0},
        {"efdctsi keeps the upper word", spe(0x2f5, 5, 3, 4), 0, 0xc000000000000000, 0x1234567800000000,
         0x12345678fffffffe, 0},
        {"efdctsidz", spe(0x2eb, 5, 3, 4), 0, 0xc3e0000000000000, 0, 0x8000000000000000, 0},
        {"efdctuidz", spe(0x2ea, 5, 3, 4), 0, 0x43e0000000000000, 0, 0x8000000000000000, 0},
    };
    for (const auto &c : cases) {
        SetUp();
        set64(3, c.a);
        set64(4, c.b);
        set64(5, c.d_in);
        seam_sstep.spefscr = 0;
        EXPECT_EQ(run(c.word), 0) << c.name;
        EXPECT_EQ(get64(5), c.d_out) << c.name << std::hex << " " << get64(5);
        EXPECT_EQ(seam_sstep.spefscr, c.spefscr_out) << c.name;
        // Besides the register, the new status must reach both copies in the thread. The next
        // completion looks at this one to decide which old invalid and underflow bits to keep.
        EXPECT_EQ(task.thread.spefscr_at_prctl, c.spefscr_out) << c.name;
        EXPECT_EQ(task.thread.saved_spefscr, c.spefscr_out) << c.name;
        // A completed instruction leaves nip where it was; the handler does not step past it.
        EXPECT_EQ(regs.nip, BASE) << c.name;
    }
}

TEST_F(efp_test, compares_write_their_cr_field)
{
    struct {
        // A compare holds its CR field number in the top three bits of rD's place, so 2 << 2 names
        // field 2.
        u32 word;
        u64 a, b;
        // A scalar compare that holds gives 4. A vector compare packs high, low, either and both:
        // 2.0 > 1.0 above with 1.0 > 2.0 below gives 1, 0, 1, 0, which is 0xa.
        u32 field_value;
        u32 flags;
    } cases[] = {
        {spe(0x2cc, 2 << 2, 3, 4), 0x40000000, 0x3f800000, 4, 0},                // efscmpgt cr2
        {spe(0x2cd, 2 << 2, 3, 4), 0x40000000, 0x3f800000, 0, 0},                // efscmplt
        {spe(0x2ce, 2 << 2, 3, 4), 0x80000000, 0x00000000, 4, 0},                // efscmpeq -0 == 0
        {spe(0x2cc, 2 << 2, 3, 4), 0x7f800001, 0x3f800000, 0, SPEFSCR_FINVS},    // signalling: unordered
        {spe(0x2cc, 2 << 2, 3, 4), 0x7fc00000, 0x3f800000, 0, 0},                // quiet
        {spe(0x28c, 2 << 2, 3, 4), 0x400000003f800000, 0x3f80000040000000, 0xa, 0}, // evfscmpgt: high only
        {spe(0x28e, 2 << 2, 3, 4), 0x3f8000003f800000, 0x3f8000003f800000, 0xf, 0}, // evfscmpeq: both
        {spe(0x2ed, 2 << 2, 3, 4), 0xbff0000000000000, 0x0000000000000001, 4, 0},  // efdcmplt
    };
    for (const auto &c : cases) {
        SetUp();
        // Starting from all ones exposes a change to a neighbouring field. Field 2 sits at bit 20,
        // so a value of 4 must leave 0xff4fffff.
        regs.ccr = 0xffffffff;
        set64(3, c.a);
        set64(4, c.b);
        // Read as a register number, 2 << 2 is r8, so a compare that wrongly wrote a result would
        // change this pattern.
        set64(8, 0x5555555555555555);
        seam_sstep.spefscr = 0;
        EXPECT_EQ(run(c.word), 0) << std::hex << c.word;
        EXPECT_EQ(regs.ccr, 0xff0fffffu | (c.field_value << 20)) << std::hex << c.word;
        EXPECT_EQ(seam_sstep.spefscr, c.flags) << std::hex << c.word;
        EXPECT_EQ(get64(8), 0x5555555555555555u); // rD's register is not written
    }
}

TEST_F(efp_test, status_keeps_old_sticky_bits_and_drops_fresh_invalid_and_underflow)
{
    // The hardware set invalid and underflow for a denormal operand whose
    // result is exact: both go unless the last completion left them set.
    set64(3, 0x00000002);
    // Two denormal units times 2.0 is exactly four, so the operation raises nothing and the bits
    // left afterwards come from the old status.
    set64(4, 0x40000000);
    seam_sstep.spefscr = SPEFSCR_FINVS | SPEFSCR_FUNFS | SPEFSCR_FOVFS | 0x1;
    EXPECT_EQ(run(spe(0x2c8, 5, 3, 4)), 0); // efsmul: exact
    EXPECT_EQ(get64(5), 0x00000004u);
    EXPECT_EQ(seam_sstep.spefscr, SPEFSCR_FOVFS | 0x1);
    // This has to be set just before the run, because the completion above stored its own status
    // here. It lists invalid but not underflow, so invalid stays and underflow goes.
    task.thread.spefscr_at_prctl = SPEFSCR_FINVS;
    seam_sstep.spefscr = SPEFSCR_FINVS | SPEFSCR_FUNFS;
    EXPECT_EQ(run(spe(0x2c8, 5, 3, 4)), 0);
    EXPECT_EQ(seam_sstep.spefscr, SPEFSCR_FINVS);
}

TEST_F(efp_test, software_enabled_exceptions_ask_for_a_signal)
{
    struct {
        u32 word;
        u64 a, b;
        // The first three cases raise invalid, so enabling inexact gives 0 even with SW_ENABLE.
        // The last mask includes the three enable bits used above, yet efsabs of a signalling NaN
        // still gives 0.
        long mode;
        int ret;
    } cases[] = {
        {spe(0x2c0, 5, 3, 4), 0x7f800000, 0xff800000, SW_ENABLE | EN_INVALID, 1}, // inf + -inf
        {spe(0x2c0, 5, 3, 4), 0x7f800000, 0xff800000, EN_INVALID, 0},             // not software-enabled
        {spe(0x2c0, 5, 3, 4), 0x7f800000, 0xff800000, SW_ENABLE | EN_INEXACT, 0},
        {spe(0x2c9, 5, 3, 4), 0x3f800000, 0, SW_ENABLE | EN_DIVZERO, 1},
        {spe(0x2c4, 5, 3, 4), 0x7f800001, 0, SW_ENABLE | 0x1f0000, 0},             // abs records nothing
    };
    for (const auto &c : cases) {
        SetUp();
        set64(3, c.a);
        set64(4, c.b);
        task.thread.fp_exc_mode = c.mode;
        seam_sstep.spefscr = 0;
        EXPECT_EQ(run(c.word), c.ret) << std::hex << c.word << " " << c.mode;
    }
    EXPECT_EQ(seam_sstep.spefscr, 0u);
}

TEST_F(efp_test, unreadable_foreign_and_unsupported_instructions)
{
    // A four-byte fetch from here would run on to 0xc0000001. The load count of 0 below shows that
    // it is refused before anything is read.
    regs.nip = 0xbffffffe;
    EXPECT_EQ(spe_fp_complete(&regs), -EFAULT);
    EXPECT_EQ(spe_round_complete(&regs), -EFAULT);
    EXPECT_EQ(seam_sstep.loads, 0u);
    regs.nip = BASE + 0x800000; // outside the fixture
    EXPECT_EQ(spe_fp_complete(&regs), -EFAULT);
    regs.nip = BASE;
    // The top six bits are 31 rather than 4, so this is not an SPE instruction and gets -EINVAL
    // instead of the -ENOSYS of an unsupported one.
    EXPECT_EQ(run(0x7c000000), -EINVAL);
    for (unsigned xo : {0x2d0u, 0x2d1u, 0x282u, 0x2fbu, 0x220u}) {
        seam_log_clear();
        // The second half of each pass turns the flag on. Left on, the next opcode would be
        // retried instead of reported.
        spe_fp_reissue_erratum = false;
        EXPECT_EQ(run(spe(xo, 5, 3, 4)), -ENOSYS) << std::hex << xo;
        EXPECT_NE(std::string(seam_log()).find("Ooops! IEEE-754 compliance handler encountered un-supported "
                                     "instruction.\ninst code: "), std::string::npos) << seam_log();
        spe_fp_reissue_erratum = true;
        // With the erratum flag on, the same opcode gives 0 and nip moves back by 4. That also
        // puts nip at BASE again, where the next pass stores its word.
        regs.nip = BASE + 4;
        for (int i = 0; i < 4; i++)
            mem[4 + i] = static_cast<u8>(spe(xo, 5, 3, 4) >> (24 - 8 * i));
        EXPECT_EQ(spe_fp_complete(&regs), 0);
        EXPECT_EQ(regs.nip, BASE); // run again
    }
    spe_fp_reissue_erratum = false;
    regs.nip = BASE;
    EXPECT_EQ(round(spe(0x2cc, 5, 3, 4)), -ENOSYS); // compares
    // Bits 5 to 7 of the opcode hold the format: 0x280, 0x2c0 and 0x2e0 carry 4, 6 and 7 there,
    // and 0x2a0 carries 5.
    EXPECT_EQ(round(0x10000000 | (5 << 21) | 0x2a0), -EINVAL); // format 5
}

TEST_F(efp_test, directed_rounding_moves_inexact_results_one_unit)
{
    constexpr u32 UP = FP_ROUND_UP, DOWN = FP_ROUND_DOWN, LO = SPEFSCR_FG_FX, HI = SPEFSCR_FGH_FXH;
    // A result moves only when its inexact bit is set and the rounding direction leads away from
    // zero for its sign. Rounding up turns 0x3f800000 into 0x3f800001 but leaves 0xbf800000 alone.
    // A double moves as one 64-bit number, so 0x3ff00000ffffffff carries into 0x3ff0000100000000.
    // Saturated integers stay put, as one more step would wrap them.
    struct {
        const char *name;
        u32 word;
        u32 spefscr;
        // b is the source of a conversion, and gives the sign when the integer result is 0: -0.5
        // became 0, and rounding down makes it 0xffffffff, or -1.
        u64 b, d_in, d_out;
    } cases[] = {
        {"efsadd up positive", spe(0x2c0, 5, 3, 4), UP | LO, 0, 0x3f800000, 0x3f800001},
        {"efsadd up negative", spe(0x2c0, 5, 3, 4), UP | LO, 0, 0xbf800000, 0xbf800000},
        {"efsadd down negative", spe(0x2c0, 5, 3, 4), DOWN | LO, 0, 0xbf800000, 0xbf800001},
        {"not inexact", spe(0x2c0, 5, 3, 4), UP, 0, 0x3f800000, 0x3f800000},
        {"efdmul up: the pair", spe(0x2e8, 5, 3, 4), UP | LO, 0, 0x3ff00000ffffffff, 0x3ff0000100000000},
        {"efdmul down negative", spe(0x2e8, 5, 3, 4), DOWN | LO, 0, 0xbff0000000000000, 0xbff0000000000001},
        {"evfsmul high only", spe(0x288, 5, 3, 4), UP | HI, 0, 0x3f8000003f800000, 0x3f8000013f800000},
        {"evfsmul each with its sign", spe(0x288, 5, 3, 4), DOWN | HI | LO, 0, 0xbf8000003f800000,
         0xbf8000013f800000},
        {"efsctsi down decrements", spe(0x2d5, 5, 3, 4), DOWN | LO, 0xc0000000, 0xfffffffe, 0xfffffffd},
        {"efsctsi down zero takes rB's sign", spe(0x2d5, 5, 3, 4), DOWN | LO, 0xbf000000, 0, 0xffffffff},
        {"efsctsi up saturated", spe(0x2d5, 5, 3, 4), UP | LO, 0x4f000000, 0x7fffffff, 0x7fffffff},
        {"efsctsi down saturated", spe(0x2d5, 5, 3, 4), DOWN | LO, 0xcf000000, 0x80000000, 0x80000000},
        {"efsctui up saturated", spe(0x2d4, 5, 3, 4), UP | LO, 0x4f800000, 0xffffffff, 0xffffffff},
        {"efsctui: unsigned is positive", spe(0x2d4, 5, 3, 4), UP | LO, 0, 0x80000001, 0x80000002},
        {"efsctsiz: nothing", spe(0x2da, 5, 3, 4), UP | LO, 0, 5, 5},
        {"efdctsi zero: upper sign of rB", spe(0x2f5, 5, 3, 4), DOWN | LO, 0xbfe0000000000000, 0, 0xffffffff},
        {"efdctsidz: nothing", spe(0x2eb, 5, 3, 4), UP | LO, 0, 7, 7},
    };
    for (const auto &c : cases) {
        SetUp();
        set64(4, c.b);
        set64(5, c.d_in);
        seam_sstep.spefscr = c.spefscr;
        EXPECT_EQ(round(c.word), 0) << c.name;
        EXPECT_EQ(get64(5), c.d_out) << c.name << std::hex << " " << get64(5);
        EXPECT_EQ(task.thread.saved_spefscr, c.spefscr) << c.name;
    }
    SetUp();
    set64(5, 0x3f800000);
    seam_sstep.spefscr = UP | LO;
    // SetUp() does not clear this mode, so it is set after the table, whose runs must return 0.
    // With inexact enabled, the same kind of adjustment returns 1.
    task.thread.fp_exc_mode = SW_ENABLE | EN_INEXACT;
    EXPECT_EQ(round(spe(0x2c0, 5, 3, 4)), 1);
}

TEST_F(efp_test, erratum_cores_by_version)
{
    // Single revisions match, not ranges: 0x80210022 and 0x80210030 have the erratum while
    // 0x80210023 between them does not.
    struct {
        u32 pvr;
        bool erratum;
    } cases[] = {
        {0x80210030, true}, {0x80200010, true}, {0x80210022, true}, {0x80210023, false},
        {0x80210051, false}, {0x80210050, true}, {0x80210060, false}, {0x80230030, false},
        {0x80200011, false},
    };
    for (const auto &c : cases) {
        // Cleared for each case so that a true left by the previous one cannot pass for a fresh
        // detection.
        spe_fp_reissue_erratum = false;
        seam_sstep.pvr = c.pvr;
        EXPECT_EQ(spe_fp_erratum_detect(), 0);
        EXPECT_EQ(spe_fp_reissue_erratum, c.erratum) << std::hex << c.pvr;
    }
    // The flag is global and outlives the fixture, so it is put back for the tests that follow.
    spe_fp_reissue_erratum = false;
}
