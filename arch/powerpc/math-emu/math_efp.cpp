// Completion of the SPE floating-point instructions the core hands to
// software (denormal, infinite and NaN cases, and the directed roundings),
// for user tasks. The caller has saved the task's SPE state to its record.
#include <asm/spe_fp.h>
#include <asm/sstep.h>
#include <asm/ptrace.h>
#include <asm/current.h>
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/init.h>

// Finishes SPE floating-point instructions for the current task: spe_fp_complete computes a result
// from the operands, while spe_round_complete moves a result already in rD by one unit. Both fetch
// the word at nip, classify its extended opcode, and read and write 64-bit registers as a saved
// upper half plus a gpr. They return a negative error, 0 when done, or 1 when the task enabled a
// trap for an exception that occurred. This flag is set at startup and makes unsupported encodings
// be reissued instead of reported.
constinit bool spe_fp_reissue_erratum = false;

namespace {

constexpr unsigned long USER_END = 0xc0000000ul;
// Without this bit in fp_exc_mode the separate exception-enable bits have no effect.
constexpr long PR_FP_EXC_SW_ENABLE = 0x80;

// CMP writes a CR field instead of rD. AB, A and B share the arithmetic path, where both rA and rB
// are read whatever the class.
enum : u8 { UNSUPPORTED = 0, AB = 2, A = 3, B = 4, CMP = 5 };

// Classes of the extended opcodes 0x280-0x2ff.
constexpr u8 class_of(unsigned xo)
{
    // Bits 5 to 7 of the opcode select the format and the low five bits the operation, so the same
    // operation recurs at 0x280, 0x2c0 and 0x2e0 plus its number.
    switch (xo) {
    case 0x280: case 0x281: case 0x288: case 0x289:
    case 0x2c0: case 0x2c1: case 0x2c8: case 0x2c9:
    case 0x2e0: case 0x2e1: case 0x2e8: case 0x2e9:
        return AB;
    case 0x284: case 0x285: case 0x286:
    case 0x2c4: case 0x2c5: case 0x2c6:
    case 0x2e4: case 0x2e5: case 0x2e6:
        return A;
    case 0x28c: case 0x28d: case 0x28e:
    case 0x2cc: case 0x2cd: case 0x2ce:
    case 0x2ec: case 0x2ed: case 0x2ee:
        return CMP;
    case 0x294: case 0x295: case 0x296: case 0x297: case 0x298: case 0x29a:
    case 0x2cf: case 0x2d1: case 0x2d4: case 0x2d5: case 0x2d6: case 0x2d7: case 0x2d8: case 0x2da:
    case 0x2ea: case 0x2eb: case 0x2ef:
    case 0x2f4: case 0x2f5: case 0x2f6: case 0x2f7: case 0x2f8: case 0x2fa:
        return B;
    }
    return UNSUPPORTED;
}

// Filled at compile time, so a lookup is one load. Entry i belongs to opcode 0x280 + i: c[0x40]
// holds AB for 0x2c0.
struct spe_class_table {
    u8 c[0x80];
    constexpr spe_class_table() : c()
    {
        for (unsigned i = 0; i < 0x80; i++)
            c[i] = class_of(0x280 + i);
    }
};
constexpr spe_class_table spe_insn_class_table;
static_assert(sizeof(spe_insn_class_table.c) == 0x80);

u8 insn_class(unsigned xo)
{
    // xo is an 11-bit field and can reach 0x7ff, so the range test must come before the index.
    return (xo >= 0x280 && xo < 0x300) ? spe_insn_class_table.c[xo - 0x280] : u8(UNSUPPORTED);
}

// Values of opcode bits 5 to 7: 0x280 gives 4, 0x2c0 gives 6 and 0x2e0 gives 7.
enum : unsigned { FMT_VECTOR = 4, FMT_SINGLE = 6, FMT_DOUBLE = 7 };

// For example, 0x10642ac0 has rD 3, rA 4, rB 5 and extended opcode 0x2c0.
constexpr unsigned rd_of(u32 w) { return (w >> 21) & 31; }
constexpr unsigned ra_of(u32 w) { return (w >> 16) & 31; }
constexpr unsigned rb_of(u32 w) { return (w >> 11) & 31; }

u64 spe_reg(const task_struct *t, const pt_regs *regs, unsigned n)
{
    return (static_cast<u64>(t->thread.spe_high_halves[n]) << 32) | static_cast<u32>(regs->gpr[n]);
}

// Updates the saved copies, not the live registers.
void set_spe_reg(task_struct *t, pt_regs *regs, unsigned n, u64 v)
{
    t->thread.spe_high_halves[n] = static_cast<u32>(v >> 32);
    regs->gpr[n] = static_cast<u32>(v);
}

// The instruction at nip, which must lie wholly in user space.
int fetch(const pt_regs *regs, u32 *word)
{
    // A four-byte word at USER_END - 4 is the last that fits; one at USER_END - 3 would have its
    // final byte at USER_END.
    if (regs->nip >= USER_END - 3)
        return -EFAULT;
    if (insn_mem_load(regs->nip, 4, word))
        return -EFAULT;
    // The SPE instructions are under primary opcode 4; any other word is rejected before its
    // fields are decoded.
    if ((*word >> 26) != 4)
        return -EINVAL;
    return 0;
}

// The exception-mode bit enabling a recorded sticky exception.
u32 enabled_in_mode(u32 flags)
{
    // Several flags may map at once: an overflow, recorded together with inexact, gives 0xa0000.
    u32 m = 0;
    if (flags & SPEFSCR_FDBZS)
        m |= 0x10000;
    if (flags & SPEFSCR_FOVFS)
        m |= 0x20000;
    if (flags & SPEFSCR_FUNFS)
        m |= 0x40000;
    if (flags & SPEFSCR_FINXS)
        m |= 0x80000;
    if (flags & SPEFSCR_FINVS)
        m |= 0x100000;
    return m;
}

// One single-precision element; op is the extended opcode's low five bits.
u32 single_op(unsigned op, u32 a, u32 b, fp_env *env)
{
    // Operations 0x4 to 0x6 touch the sign bit alone and raise no flag, even for a NaN. The
    // conversions take b and ignore a.
    switch (op) {
    case 0x0: return fp32_add(a, b, env);
    case 0x1: return fp32_sub(a, b, env);
    case 0x4: return a & 0x7fffffffu;
    case 0x5: return a | 0x80000000u;
    case 0x6: return a ^ 0x80000000u;
    case 0x8: return fp32_mul(a, b, env);
    case 0x9: return fp32_div(a, b, env);
    case 0x14: return fp32_to_int(b, false, env->rmode, env);
    case 0x15: return fp32_to_int(b, true, env->rmode, env);
    case 0x16: return fp32_to_frac(b, false, env);
    case 0x17: return fp32_to_frac(b, true, env);
    case 0x18: return fp32_to_int(b, false, FP_ROUND_ZERO, env);
    default: return fp32_to_int(b, true, FP_ROUND_ZERO, env); // 0x1a
    }
}

bool relation_holds(unsigned op, fp_relation r)
{
    // An unordered relation matches none of the cases, so a compare with a NaN operand is false.
    switch (op) {
    case 0xc: return r == fp_relation::greater;
    case 0xd: return r == fp_relation::less;
    default: return r == fp_relation::equal;
    }
}

void set_cr_field(pt_regs *regs, u32 word, u32 value)
{
    // Field 0 is the top nibble of CR. Field 1 gives shift 24, so value 4 sets 0x04000000 and the
    // other fields are kept.
    unsigned shift = 28 - 4 * ((word >> 23) & 7);
    regs->ccr = (static_cast<u32>(regs->ccr) & ~(0xfu << shift)) | (value << shift);
}

} // namespace

// Operands are read before anything is written, so rD may be the same register as rA or rB. An
// error return leaves the registers and SPEFSCR as they were. No path here advances nip.
int spe_fp_complete(pt_regs *regs)
{
    u32 word;
    int err = fetch(regs, &word);
    if (err)
        return err;
    unsigned xo = word & 0x7ff;
    u8 cls = insn_class(xo);
    // efscfsi is classified but has no operation here.
    if (cls == UNSUPPORTED || xo == 0x2d1) {
        if (spe_fp_reissue_erratum) {
            // A caller that steps over a completed instruction by adding four to nip then lands on
            // this same one again.
            regs->nip -= 4;
            return 0;
        }
        printk(KERN_ERR "\nOoops! IEEE-754 compliance handler encountered un-supported instruction.\n"
                        "inst code: %08lx\n",
               static_cast<unsigned long>(word));
        return -ENOSYS;
    }

    task_struct *t = get_current();
    unsigned rd = rd_of(word);
    u64 vd = spe_reg(t, regs, rd), va = spe_reg(t, regs, ra_of(word)), vb = spe_reg(t, regs, rb_of(word));
    u32 spefscr = spe_fp_read_spefscr();
    t->thread.saved_spefscr = spefscr;
    // The rounding-mode bits of SPEFSCR serve directly as rmode. flags starts empty, so it
    // collects this instruction's exceptions and no older sticky ones.
    fp_env env = {spefscr & SPEFSCR_FRMC, 0};
    unsigned op = xo & 0x1f;
    unsigned fmt = (word >> 5) & 7;

    if (cls == CMP) {
        if (fmt == FMT_VECTOR) {
            // Both halves are compared before the results are combined, so both record their
            // flags. The CR bits are upper 8, lower 4, either 2, both 1: true in the upper half
            // alone gives 0xa.
            bool hi = relation_holds(op, fp32_compare(static_cast<u32>(va >> 32), static_cast<u32>(vb >> 32), &env));
            bool lo = relation_holds(op, fp32_compare(static_cast<u32>(va), static_cast<u32>(vb), &env));
            set_cr_field(regs, word, (hi ? 8 : 0) | (lo ? 4 : 0) | ((hi || lo) ? 2 : 0) | ((hi && lo) ? 1 : 0));
        } else {
            fp_relation r = fmt == FMT_DOUBLE ? fp64_compare(va, vb, &env)
                                              : fp32_compare(static_cast<u32>(va), static_cast<u32>(vb), &env);
            // A scalar compare reports through one bit of the field, and the other three are
            // cleared.
            set_cr_field(regs, word, relation_holds(op, r) ? 4 : 0);
        }
    } else if (fmt == FMT_VECTOR) {
        u32 hi = single_op(op, static_cast<u32>(va >> 32), static_cast<u32>(vb >> 32), &env);
        u32 lo = single_op(op, static_cast<u32>(va), static_cast<u32>(vb), &env);
        vd = (static_cast<u64>(hi) << 32) | lo;
    } else if (fmt == FMT_SINGLE) {
        // 0x2cf needs the whole 64-bit rB, and its low bits, 0xf, are no operation of single_op.
        u32 r = xo == 0x2cf ? fp64_to_fp32(vb, &env)
                            : single_op(op, static_cast<u32>(va), static_cast<u32>(vb), &env);
        // A scalar single result replaces the low word; the upper half of rD must survive.
        vd = (vd & 0xffffffff00000000ull) | r;
    } else {
        // For double conversions with a 32-bit result, which also leave the upper half of rD
        // alone. 0x2ea and 0x2eb fill all 64 bits and do not use it.
        auto low = [&](u32 v) { return (vd & 0xffffffff00000000ull) | v; };
        switch (xo) {
        case 0x2e0: vd = fp64_add(va, vb, &env); break;
        case 0x2e1: vd = fp64_sub(va, vb, &env); break;
        case 0x2e4: vd = va & ~(u64(1) << 63); break;
        case 0x2e5: vd = va | (u64(1) << 63); break;
        case 0x2e6: vd = va ^ (u64(1) << 63); break;
        case 0x2e8: vd = fp64_mul(va, vb, &env); break;
        case 0x2e9: vd = fp64_div(va, vb, &env); break;
        case 0x2ea: vd = fp64_to_int64(vb, false, FP_ROUND_ZERO, &env); break;
        case 0x2eb: vd = fp64_to_int64(vb, true, FP_ROUND_ZERO, &env); break;
        case 0x2ef: vd = fp32_to_fp64(static_cast<u32>(vb), &env); break;
        case 0x2f4: vd = low(fp64_to_int(vb, false, env.rmode, &env)); break;
        case 0x2f5: vd = low(fp64_to_int(vb, true, env.rmode, &env)); break;
        case 0x2f6: vd = low(fp64_to_frac(vb, false, &env)); break;
        case 0x2f7: vd = low(fp64_to_frac(vb, true, &env)); break;
        case 0x2f8: vd = low(fp64_to_int(vb, false, FP_ROUND_ZERO, &env)); break;
        default: vd = low(fp64_to_int(vb, true, FP_ROUND_ZERO, &env)); break; // 0x2fa
        }
    }

    // The invalid and underflow bits the hardware set for this instruction
    // stay only if the previous completion left them set.
    spefscr = (spefscr & (static_cast<u32>(t->thread.spefscr_at_prctl) | ~(SPEFSCR_FINVS | SPEFSCR_FUNFS))) |
              (env.flags & SPEFSCR_STICKY);
    spe_fp_write_spefscr(spefscr);
    t->thread.saved_spefscr = spefscr;
    // This becomes the baseline for the next completion. If FUNFS is clear here and the hardware
    // sets it for the next instruction, it is dropped then unless the software result underflows
    // too.
    t->thread.spefscr_at_prctl = spefscr;
    // A compare has its CR field number inside the rD bits, so writing rD would destroy an
    // unrelated register.
    if (cls != CMP)
        set_spe_reg(t, regs, rd, vd);
    long mode = t->thread.fp_exc_mode;
    // env.flags is tested rather than spefscr, so a sticky bit left by an earlier instruction
    // cannot cause a trap now.
    return (mode & PR_FP_EXC_SW_ENABLE) && (enabled_in_mode(env.flags) & mode) ? 1 : 0;
}

namespace {

// Adds one unit in the last place to a value whose rounding went the wrong
// way for the directed mode.
u32 adjust_word(u32 v, bool negative, bool integer, bool is_signed, bool up_mode)
{
    // v is taken as cut toward zero, so rounding up changes positive values only. For a float the
    // carry may run into the exponent, which is right: 0x3f7fffff becomes 0x3f800000.
    if (up_mode) {
        if (negative)
            return v;
        if (integer && v == (is_signed ? 0x7fffffffu : 0xffffffffu))
            return v; // saturated stays saturated
        return v + 1;
    }
    if (!negative)
        return v;
    // Floats are sign and magnitude, so going down adds one: 0xbf7fffff becomes 0xbf800000.
    // Integers are two's complement and subtract: 0xfffffffe becomes 0xfffffffd.
    if (!integer)
        return v + 1;
    // The most negative integer has no value below it, and subtracting would wrap to the largest
    // positive one.
    if (v == 0x80000000u)
        return v;
    return v - 1;
}

} // namespace

// Works from the result in rD and the guard and sticky bits in SPEFSCR, without redoing the
// operation. Any mode other than FP_ROUND_UP is handled as rounding down, so it must be entered
// for the directed modes only.
int spe_round_complete(pt_regs *regs)
{
    u32 word;
    int err = fetch(regs, &word);
    if (err)
        return err;
    unsigned xo = word & 0x7ff;
    unsigned fmt = (word >> 5) & 7;
    u8 cls = insn_class(xo);
    if (fmt != FMT_VECTOR && fmt != FMT_SINGLE && fmt != FMT_DOUBLE)
        return -EINVAL;
    if (cls == CMP || cls == UNSUPPORTED)
        return -ENOSYS;

    task_struct *t = get_current();
    u32 spefscr = spe_fp_read_spefscr();
    t->thread.saved_spefscr = spefscr;
    bool vector = fmt == FMT_VECTOR;
    // Either bit set means that nonzero bits were lost below the result. The upper pair counts for
    // vectors alone; a double reports through the low pair.
    bool lo_inexact = spefscr & SPEFSCR_FG_FX;
    bool hi_inexact = vector && (spefscr & SPEFSCR_FGH_FXH);
    if (!lo_inexact && !hi_inexact)
        return 0;

    unsigned rd = rd_of(word), op = xo & 0x1f;
    u64 vd = spe_reg(t, regs, rd), vb = spe_reg(t, regs, rb_of(word));
    u32 hi = static_cast<u32>(vd >> 32), lo = static_cast<u32>(vd);
    bool s_lo = lo >> 31, s_hi = hi >> 31;

    // Conversions: ctui 0x14, ctsi 0x15, ctuf 0x16, ctsf 0x17 (and the
    // efd forms 0x2f4-0x2f7); toward zero needs nothing.
    bool integer = false, is_signed = false;
    if (fmt == FMT_DOUBLE) {
        if (xo == 0x2ea || xo == 0x2eb || xo == 0x2f8 || xo == 0x2fa)
            return 0;
        // Conversions to a fraction count as integers here, since their results are fixed-point
        // words and step the same way.
        if (xo >= 0x2f4 && xo <= 0x2f7)
            integer = true;
    } else if (op >= 0x14 && op <= 0x1a) {
        if (op == 0x18 || op == 0x1a)
            return 0;
        integer = true;
    }
    if (integer) {
        is_signed = op == 0x15 || op == 0x17;
        if (!is_signed) {
            // Bit 31 of an unsigned result is magnitude, so a large value must not be taken for a
            // negative one.
            s_lo = s_hi = false;
        } else if (fmt == FMT_DOUBLE) {
            // One result in the low word; a zero result takes the sign of
            // the double in rB.
            if (!lo)
                s_lo = (vb >> 63) & 1;
            s_hi = s_lo;
        } else {
            // -0.5 cut to an integer is 0 and has lost its sign. With the sign from rB, rounding
            // down turns that 0 into 0xffffffff, which is -1.
            if (!lo)
                s_lo = (vb >> 31) & 1;
            if (!hi)
                s_hi = (vb >> 63) & 1;
        }
    }

    bool up_mode = (spefscr & SPEFSCR_FRMC) == FP_ROUND_UP;
    if (fmt == FMT_DOUBLE && !integer) {
        // A double result: the pair is one value, its sign in the upper word.
        bool adjust = up_mode ? !s_hi : s_hi;
        // Adding one moves the value away from zero in both modes, and the carry has to pass from
        // the low word into the upper one.
        if (adjust)
            vd++;
    } else {
        // Each element is adjusted on its own, so an exact one beside an inexact one stays as it
        // is.
        if (lo_inexact)
            lo = adjust_word(lo, s_lo, integer, is_signed, up_mode);
        if (hi_inexact)
            hi = adjust_word(hi, s_hi, integer, is_signed, up_mode);
        vd = (static_cast<u64>(hi) << 32) | lo;
    }
    set_spe_reg(t, regs, rd, vd);
    long mode = t->thread.fp_exc_mode;
    // Inexact is the one exception considered here; 0x80000 is its enable bit, as in
    // enabled_in_mode.
    return (mode & PR_FP_EXC_SW_ENABLE) && (mode & 0x80000) ? 1 : 0;
}

int spe_fp_erratum_detect()
{
    u32 pvr = spe_fp_read_pvr();
    u32 version = pvr >> 16, major = (pvr >> 4) & 0xf, minor = pvr & 0xf;
    // A PVR of 0x80200021 decodes to version 0x8020, major 2, minor 1 and matches. Other versions
    // leave the flag false.
    if (version == 0x8020 || version == 0x8021) {
        if ((major == 1 && minor == 0) || (major == 2 && minor <= 2) ||
            ((major == 3 || major == 4 || major == 5) && minor == 0))
            spe_fp_reissue_erratum = true;
    }
    return 0;
}
device_startup_call(spe_fp_erratum_detect);
