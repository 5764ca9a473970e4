// Instruction analysis and emulation of the 32-bit integer instruction set
// on a saved frame. Register-only results are computed by the decoder; the
// executor does memory, cache and MSR work through the insn_mem_* seam, so
// a bad user address ends in -EFAULT, never in a kernel fault.
#include <asm/sstep.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/current.h>
#include <asm/spe.h>
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/printk.h>

namespace {

// Decodes one instruction word against a saved frame and then carries it out. analyse_instr fills
// an insn_op without touching the frame; insn_update_regs commits results that need registers
// only, and insn_emulate_loadstore and insn_emulate_dcbz do the memory work. insn_emulate_step
// joins these for single stepping and advances nip, while fix_alignment reuses the decoder and
// executors for misaligned accesses and leaves nip alone. SPE vector accesses skip the decoder and
// go through a table of their own. Failing user accesses are reported through regs->dar and a
// negative or zero return.
constexpr unsigned long USER_END = 0xc0000000ul;
constexpr unsigned long MSR_PR_BIT = 0x4000;
constexpr unsigned long MSR_LE_BIT = 0x1;
constexpr unsigned long MSR_RI_BIT = 0x2;
constexpr u32 XER_SO = 0x80000000u;
constexpr u32 XER_OV = 0x40000000u;
constexpr u32 XER_CA = 0x20000000u;

// Fields are counted from the least significant end here. The same five bits serve as target
// register, source register, TO or BO depending on the instruction, and the ra bits also hold BI.
constexpr unsigned rd_of(u32 w) { return (w >> 21) & 31; }
constexpr unsigned ra_of(u32 w) { return (w >> 16) & 31; }
constexpr unsigned rb_of(u32 w) { return (w >> 11) & 31; }
constexpr u32 sext16(u32 v) { return static_cast<u32>(static_cast<s32>(static_cast<s16>(v))); }

constexpr u32 rotl32(u32 v, unsigned n)
{
    n &= 31;
    // A rotation by 0 is handled apart since v >> 32 would be undefined.
    return n ? (v << n) | (v >> (32 - n)) : v;
}

// Mask of IBM bits mb..me (bit 0 is the most significant), wrapping when
// mb > me.
constexpr u32 mask32(unsigned mb, unsigned me)
{
    // mask32(24, 31) is 0x000000ff. With mb = 28 and me = 3 the two halves 0x0000000f and
    // 0xf0000000 are joined to 0xf000000f instead of being intersected.
    u32 from = 0xffffffffu >> mb;
    u32 to = 0xffffffffu << (31 - me);
    return mb <= me ? (from & to) : (from | to);
}

constexpr u32 bswap32(u32 v)
{
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

constexpr u32 bswap16(u32 v) { return ((v >> 8) & 0xff) | ((v & 0xff) << 8); }

// In address and addi-style operands, register number 0 means the constant 0 and not the content
// of r0.
u32 reg_or_zero(const pt_regs *regs, unsigned r) { return r ? regs->gpr[r] : 0; }

// The CR field value of a comparison, SO from the given XER.
u32 cmp_field(bool lt, bool gt, u32 xer)
{
    // The four bits are LT, GT, EQ and SO from the top, so an equal comparison with SO set gives
    // 3.
    return (lt ? 8u : gt ? 4u : 2u) | ((xer & XER_SO) ? 1u : 0u);
}

u32 set_crfield(u32 cr, unsigned field, u32 value)
{
    // Field 0 is the most significant nibble: field 0 shifts by 28 and field 7 by 0. Only the low
    // four bits of value count, so callers may pass a whole shifted CR.
    unsigned shift = 28 - 4 * field;
    return (cr & ~(0xfu << shift)) | ((value & 0xf) << shift);
}

// Record form: CR0 from the 32-bit result, SO from the XER the instruction
// leaves.
void set_cr0(insn_op *op, const pt_regs *regs, u32 result)
{
    // When the instruction also changes XER, its new value sits in op->xerval and the frame still
    // holds the old one. Call this after set_result, add_with_carry or set_overflow, or CR0 gets a
    // stale SO.
    u32 xer = (op->type & INSN_SETXER) ? op->xerval : static_cast<u32>(regs->xer);
    s32 v = static_cast<s32>(result);
    op->ccval = set_crfield(static_cast<u32>(regs->ccr), 0, cmp_field(v < 0, v > 0, xer));
    op->type |= INSN_SETCC;
}

void set_result(insn_op *op, unsigned reg, u32 value)
{
    // This assigns the type instead of adding to it, so it has to run before any helper that ORs
    // in INSN_SETXER or INSN_SETCC.
    op->type = INSN_COMPUTE | INSN_SETREG;
    op->reg = static_cast<s32>(reg);
    op->val = value;
}

// a + b + carry_in with XER[CA] from the carry out.
void add_with_carry(insn_op *op, const pt_regs *regs, unsigned rd, u32 a, u32 b, u32 carry_in)
{
    // The sum is formed in 64 bits so that bit 32 is the carry. Subtraction passes the complement:
    // 5 - 3 becomes 0xfffffffc + 5 + 1 = 0x100000002, which is 2 with CA set, meaning no borrow.
    u64 sum = static_cast<u64>(a) + b + carry_in;
    set_result(op, rd, static_cast<u32>(sum));
    op->xerval = (static_cast<u32>(regs->xer) & ~XER_CA) | ((sum >> 32) ? XER_CA : 0);
    op->type |= INSN_SETXER;
}

// XER[OV] and the sticky XER[SO] of an OE form.
void set_overflow(insn_op *op, const pt_regs *regs, bool ov)
{
    // Starts from op->xerval if a carry was already recorded, so that CA survives. OV is rewritten
    // each time, whereas SO is set but not cleared here.
    u32 xer = (op->type & INSN_SETXER) ? op->xerval : static_cast<u32>(regs->xer);
    xer &= ~XER_OV;
    if (ov)
        xer |= XER_OV | XER_SO;
    op->xerval = xer;
    op->type |= INSN_SETXER;
}

bool add_overflows(u32 a, u32 b, u32 sum)
{
    // Overflow needs addends of equal sign and a sum of the other sign. For 0x7fffffff + 1 =
    // 0x80000000 the top bit of both factors is 1. A carry already included in sum does not
    // disturb the test.
    return ((~(a ^ b)) & (a ^ sum)) >> 31;
}

bool trap_holds(unsigned to, u32 a, u32 b)
{
    s32 sa = static_cast<s32>(a), sb = static_cast<s32>(b);
    // Each TO bit enables one condition, signed less and greater, equal, then unsigned less and
    // greater, and one match is enough. With a = 0xffffffff and b = 1, both 0x10 (signed less) and
    // 0x01 (unsigned greater) trap.
    return ((to & 0x10) && sa < sb) || ((to & 0x08) && sa > sb) || ((to & 0x04) && a == b) ||
           ((to & 0x02) && a < b) || ((to & 0x01) && a > b);
}

// Bit 0 is the most significant CR bit, so bit 2, the EQ bit of CR0, is reached by a shift of 29.
bool cr_bit(const pt_regs *regs, unsigned bit) { return (regs->ccr >> (31 - bit)) & 1; }

// BO/BI test of the conditional branches; decrement tells whether CTR
// takes part.
bool branch_taken(insn_op *op, const pt_regs *regs, u32 word, bool decrement)
{
    unsigned bo = rd_of(word), bi = ra_of(word);
    bool ok = true;
    // BO bit 4 leaves CTR out of the test, and bit 2 picks "branch when zero" over "branch when
    // not zero". The decremented value is only tested here; INSN_DECCTR makes insn_update_regs
    // store it. A CTR of 1 ends a bdnz loop, while 0 wraps to 0xffffffff and branches.
    if (decrement && !(bo & 4)) {
        op->type |= INSN_DECCTR;
        u32 ctr = static_cast<u32>(regs->ctr) - 1;
        ok = (bo & 2) ? ctr == 0 : ctr != 0;
    }
    // BO bit 0x10 skips the condition; otherwise the CR bit must equal BO bit 8. Both tests have
    // to pass, and CTR is decremented even if the condition fails.
    if (!(bo & 0x10))
        ok = ok && cr_bit(regs, bi) == ((bo >> 3) & 1);
    return ok;
}

unsigned popcount8(u32 b)
{
    b = b - ((b >> 1) & 0x55);
    b = (b & 0x33) + ((b >> 2) & 0x33);
    return (b + (b >> 4)) & 0x0f;
}

u32 popcount_bytes(u32 v)
{
    // Each count is at most 8 and fits its own byte, so the results never run into each other:
    // 0xff010300 gives 0x08010200.
    u32 r = 0;
    for (int i = 0; i < 4; i++)
        r |= popcount8((v >> (8 * i)) & 0xff) << (8 * i);
    return r;
}

// Handles opcodes 16, 18 and 19 using only nip, CR, LR and CTR, which is why analyse_instr can
// call it before it checks for a partial frame. Returns 1 when op is complete and 2 when the word
// is for the caller to decode.
int decode_branch_and_cr(insn_op *op, const pt_regs *regs, u32 word)
{
    unsigned opcode = word >> 26;
    u32 nip = static_cast<u32>(regs->nip);
    if (opcode == 18) {
        u32 li = word & 0x03fffffc;
        // Bit 25 is the sign of the displacement. A field of 0x03fffffc becomes 0xfffffffc, a
        // branch back by 4 bytes. The AA bit (word & 2) makes the displacement an absolute
        // address.
        if (li & 0x02000000)
            li |= 0xfc000000;
        op->type = INSN_BRANCH | INSN_BRTAKEN | ((word & 1) ? INSN_SETLK : 0);
        op->val = (word & 2) ? li : nip + li;
        return 1;
    }
    if (opcode == 16) {
        // The type is assigned before branch_taken runs, because that function ORs INSN_DECCTR
        // into it.
        op->type = INSN_BRANCH | ((word & 1) ? INSN_SETLK : 0);
        u32 bd = sext16(word & 0xfffc);
        op->val = (word & 2) ? bd : nip + bd;
        if (branch_taken(op, regs, word, true))
            op->type |= INSN_BRTAKEN;
        return 1;
    }
    unsigned xo = (word >> 1) & 0x3ff;
    switch (xo) {
    case 16:  // bclr
    case 528: // bcctr
        op->type = INSN_BRANCH | ((word & 1) ? INSN_SETLK : 0);
        // The target is read from the old LR now, so a linking bclr still goes to the right place
        // when insn_update_regs overwrites LR. The low two bits are dropped to keep the target
        // word aligned.
        op->val = static_cast<u32>(xo == 16 ? regs->link : regs->ctr) & ~3u;
        // Only bclr may count down CTR; for bcctr that register is the target.
        if (branch_taken(op, regs, word, xo == 16))
            op->type |= INSN_BRTAKEN;
        return 1;
    case 0: { // mcrf
        unsigned dst = (word >> 23) & 7, src = (word >> 18) & 7;
        u32 cr = static_cast<u32>(regs->ccr);
        op->type = INSN_COMPUTE | INSN_SETCC;
        // The shift brings the source field to the bottom, and set_crfield masks off what lies
        // above it.
        op->ccval = set_crfield(cr, dst, cr >> (28 - 4 * src));
        return 1;
    }
    case 33: case 129: case 193: case 225: case 257: case 289: case 417: case 449: {
        bool a = cr_bit(regs, ra_of(word)), b = cr_bit(regs, rb_of(word)), r;
        switch (xo) {
        case 33: r = !(a || b); break;   // crnor
        case 129: r = a && !b; break;    // crandc
        case 193: r = a != b; break;     // crxor
        case 225: r = !(a && b); break;  // crnand
        case 257: r = a && b; break;     // crand
        case 289: r = a == b; break;     // creqv
        case 417: r = a || !b; break;    // crorc
        default: r = a || b; break;      // cror
        }
        // The target is a single CR bit, so all the others are carried over from the frame.
        u32 bit = 0x80000000u >> rd_of(word);
        op->type = INSN_COMPUTE | INSN_SETCC;
        op->ccval = (static_cast<u32>(regs->ccr) & ~bit) | (r ? bit : 0);
        return 1;
    }
    case 150:
        op->type = INSN_BARRIER | INSN_ISYNC;
        return 1;
    }
    return 2; // not one of these
}

// Decodes primary opcode 31 in two passes, first by the full 10-bit extended opcode, then by its
// low 9 bits for arithmetic with an OE bit. Returns 1 if op holds a finished register result and 0
// if an executor is needed or the instruction is not handled; op->type tells which.
int decode_x31(insn_op *op, const pt_regs *regs, u32 word)
{
    unsigned xo = (word >> 1) & 0x3ff;
    unsigned rd = rd_of(word), ra = ra_of(word), rb = rb_of(word);
    u32 vs = static_cast<u32>(regs->gpr[rd]);
    u32 va = static_cast<u32>(regs->gpr[ra]);
    u32 vb = static_cast<u32>(regs->gpr[rb]);
    bool rc = word & 1;
    u32 ea_x = reg_or_zero(regs, ra) + vb;
    bool user = regs->msr & MSR_PR_BIT;

    // The logical and shift group writes ra and reads rd, the reverse of the arithmetic group.
    auto logical = [&](u32 result) {
        set_result(op, ra, result);
        if (rc)
            set_cr0(op, regs, result);
        return 1;
    };
    // update_reg is filled in for each access, but the executor looks at it only when INSN_UPDATE
    // is set.
    auto mem = [&](u32 kind, unsigned size, u32 flags) {
        op->type = kind | insn_size(size) | flags;
        op->reg = static_cast<s32>(rd);
        op->update_reg = static_cast<s32>(ra);
        op->ea = ea_x;
        return 0;
    };
    auto cache = [&](u32 which) {
        op->type = INSN_CACHEOP | which;
        op->ea = ea_x;
        return 0;
    };

    // For isel only the low five bits of the extended opcode are fixed; the upper five name the CR
    // bit. It therefore has to be matched before the switch on the whole value.
    if ((xo & 0x1f) == 15) { // isel
        set_result(op, rd, cr_bit(regs, (word >> 6) & 31) ? reg_or_zero(regs, ra) : vb);
        return 1;
    }

    switch (xo) {
    case 0:  // cmp
    case 32: { // cmpl
        unsigned field = (word >> 23) & 7;
        bool lt, gt;
        if (xo == 0) {
            lt = static_cast<s32>(va) < static_cast<s32>(vb);
            gt = static_cast<s32>(va) > static_cast<s32>(vb);
        } else {
            lt = va < vb;
            gt = va > vb;
        }
        op->type = INSN_COMPUTE | INSN_SETCC;
        op->ccval = set_crfield(static_cast<u32>(regs->ccr), field,
                                cmp_field(lt, gt, static_cast<u32>(regs->xer)));
        return 1;
    }
    case 4: // tw
        // A trap that fires is reported as an interrupt with vector 0x700 and returns 0; one that
        // does not fire is an INSN_COMPUTE without results, so that only nip moves.
        if (trap_holds(rd, va, vb)) {
            op->type = INSN_INTERRUPT;
            op->val = 0x700;
            return 0;
        }
        op->type = INSN_COMPUTE;
        return 1;
    case 28: return logical(vs & vb);     // and
    case 60: return logical(vs & ~vb);    // andc
    case 124: return logical(~(vs | vb)); // nor
    case 284: return logical(~(vs ^ vb)); // eqv
    case 316: return logical(vs ^ vb);    // xor
    case 412: return logical(vs | ~vb);   // orc
    case 444: return logical(vs | vb);    // or
    case 476: return logical(~(vs & vb)); // nand
    case 24: { // slw
        // Six bits of the count matter. Counts 32 to 63 give zero, and they must not reach the C++
        // shift, where they would be undefined.
        unsigned sh = vb & 0x3f;
        return logical(sh & 0x20 ? 0 : vs << sh);
    }
    case 536: { // srw
        unsigned sh = vb & 0x3f;
        return logical(sh & 0x20 ? 0 : vs >> sh);
    }
    case 792:   // sraw
    case 824: { // srawi
        unsigned sh = xo == 824 ? rb : (vb & 0x3f);
        s32 s = static_cast<s32>(vs);
        u32 result;
        bool ca;
        if (sh & 0x20) {
            result = s < 0 ? 0xffffffffu : 0;
            ca = s < 0;
        } else {
            result = static_cast<u32>(s >> sh);
            // CA is set when a negative value loses one bits. Shifting -3 right by 1 gives -2 with
            // CA set, and a following addze corrects this to -1, the quotient rounded toward zero.
            ca = s < 0 && sh && (vs & ((1u << sh) - 1));
        }
        set_result(op, ra, result);
        op->xerval = (static_cast<u32>(regs->xer) & ~XER_CA) | (ca ? XER_CA : 0);
        op->type |= INSN_SETXER;
        if (rc)
            set_cr0(op, regs, result);
        return 1;
    }
    case 26: // cntlzw
        // __builtin_clz is undefined for 0, where the instruction gives 32.
        return logical(vs ? static_cast<u32>(__builtin_clz(vs)) : 32);
    case 922: return logical(sext16(vs));                                       // extsh
    case 954: return logical(static_cast<u32>(static_cast<s32>(static_cast<s8>(vs)))); // extsb
    case 122: // popcntb
        set_result(op, ra, popcount_bytes(vs));
        return 1;
    case 154:   // prtyw
    case 186: { // prtyd: one word here
        // Only the lowest bit of each byte enters the parity.
        u32 p = (vs ^ (vs >> 8) ^ (vs >> 16) ^ (vs >> 24)) & 1;
        set_result(op, ra, p);
        return 1;
    }
    case 378: // popcntw
        set_result(op, ra, static_cast<u32>(__builtin_popcount(vs)));
        return 1;
    case 508: { // cmpb
        u32 r = 0;
        for (int i = 0; i < 4; i++)
            if (((vs ^ vb) >> (8 * i) & 0xff) == 0)
                r |= 0xffu << (8 * i);
        set_result(op, ra, r);
        return 1;
    }
    case 19: // mfcr
        set_result(op, rd, static_cast<u32>(regs->ccr));
        return 1;
    case 144: { // mtcrf
        unsigned fxm = (word >> 12) & 0xff;
        u32 cr = static_cast<u32>(regs->ccr);
        // Mask bit 0x80 stands for field 0. Fields that are not selected keep their value from the
        // frame.
        for (unsigned f = 0; f < 8; f++)
            if (fxm & (0x80 >> f))
                cr = set_crfield(cr, f, vs >> (28 - 4 * f));
        op->type = INSN_COMPUTE | INSN_SETCC;
        op->ccval = cr;
        return 1;
    }
    case 339:   // mfspr
    case 467: { // mtspr
        // The two 5-bit halves of the SPR number are stored swapped. LR, number 8, has 8 in the ra
        // position and 0 in the rb position.
        unsigned spr = ((word >> 16) & 0x1f) | ((word >> 6) & 0x3e0);
        op->type = xo == 339 ? INSN_MFSPR : INSN_MTSPR;
        op->reg = static_cast<s32>(rd);
        op->spr = static_cast<s32>(spr);
        op->val = vs;
        // XER, LR and CTR live in the saved frame, so insn_update_regs can finish those moves.
        // Other SPR numbers return 0, and insn_emulate_step leaves them undone.
        return (spr == 1 || spr == 8 || spr == 9) ? 1 : 0;
    }
    case 83:  // mfmsr
    case 146: // mtmsr
        if (user) {
            op->type = INSN_INTERRUPT;
            op->val = 0x700;
            return 0;
        }
        op->type = xo == 83 ? INSN_MFMSR : INSN_MTMSR;
        op->reg = static_cast<s32>(rd);
        // val is the mask of MSR bits that may change; the executor merges them into the old MSR.
        op->val = ((word >> 16) & 1) ? 0x8002u : 0xffffffffu;
        return 0;
    case 23: return mem(INSN_LOAD, 4, 0);                                  // lwzx
    case 55: return mem(INSN_LOAD, 4, INSN_UPDATE);                        // lwzux
    case 87: return mem(INSN_LOAD, 1, 0);                                  // lbzx
    case 119: return mem(INSN_LOAD, 1, INSN_UPDATE);                       // lbzux
    case 151: return mem(INSN_STORE, 4, 0);                                // stwx
    case 183: return mem(INSN_STORE, 4, INSN_UPDATE);                      // stwux
    case 215: return mem(INSN_STORE, 1, 0);                                // stbx
    case 247: return mem(INSN_STORE, 1, INSN_UPDATE);                      // stbux
    case 279: return mem(INSN_LOAD, 2, 0);                                 // lhzx
    case 311: return mem(INSN_LOAD, 2, INSN_UPDATE);                       // lhzux
    case 343: return mem(INSN_LOAD, 2, INSN_SIGNEXT);                      // lhax
    case 375: return mem(INSN_LOAD, 2, INSN_SIGNEXT | INSN_UPDATE);        // lhaux
    case 407: return mem(INSN_STORE, 2, 0);                                // sthx
    case 439: return mem(INSN_STORE, 2, INSN_UPDATE);                      // sthux
    case 534: return mem(INSN_LOAD, 4, INSN_BYTEREV);                      // lwbrx
    case 662: return mem(INSN_STORE, 4, INSN_BYTEREV);                     // stwbrx
    case 790: return mem(INSN_LOAD, 2, INSN_BYTEREV);                      // lhbrx
    case 918: return mem(INSN_STORE, 2, INSN_BYTEREV);                     // sthbrx
    case 20: return mem(INSN_LARX, 4, 0);                                  // lwarx
    case 150: return mem(INSN_STCX, 4, 0);                                 // stwcx.
    case 533: // lswx
    case 661: // stswx
        // The byte count comes from the low seven bits of XER. It may be 0, in which case the
        // executor transfers nothing.
        mem(xo == 533 ? INSN_LOAD_MULTI : INSN_STORE_MULTI, regs->xer & 0x7f, 0);
        return 0;
    case 597: // lswi
    case 725: // stswi
        // An rb field of 0 encodes 32 bytes. Here rb is a count and not a register, so the address
        // set by mem is replaced with ra alone.
        mem(xo == 597 ? INSN_LOAD_MULTI : INSN_STORE_MULTI, rb ? rb : 32, 0);
        op->ea = reg_or_zero(regs, ra);
        return 0;
    case 54: return cache(INSN_DCBST);
    case 86: return cache(INSN_DCBF);
    case 246: return cache(INSN_DCBTST);
    case 278: return cache(INSN_DCBT);
    case 982: return cache(INSN_ICBI);
    case 1014: return cache(INSN_DCBZ);
    // moduw, cnttzw, darn, modsw: ISA 3.0 only.
    case 267: case 538: case 755: case 779:
        op->type = INSN_UNKNOWN;
        return 0;
    }

    // XO forms: a 9-bit extended opcode, OE in bit 10. Overflow of the
    // additions is judged on the two addends (a, b) the sum was made of.
    unsigned xo9 = (word >> 1) & 0x1ff;
    bool oe = word & 0x400;
    u32 ca = (regs->xer & XER_CA) ? 1 : 0;
    u32 a = va, b = vb;
    bool ov = false;
    switch (xo9) {
    // Subtract forms complement ra in the local a as well, so that add_overflows later sees the
    // same addends as the sum. The "minus one" forms use b = 0xffffffff for the same reason.
    case 8: a = ~va; add_with_carry(op, regs, rd, a, b, 1); break;                   // subfc
    case 10: add_with_carry(op, regs, rd, a, b, 0); break;                            // addc
    case 136: a = ~va; add_with_carry(op, regs, rd, a, b, ca); break;                 // subfe
    case 138: add_with_carry(op, regs, rd, a, b, ca); break;                          // adde
    case 200: a = ~va; b = 0; add_with_carry(op, regs, rd, a, b, ca); break;          // subfze
    case 202: b = 0; add_with_carry(op, regs, rd, a, b, ca); break;                   // addze
    case 232: a = ~va; b = 0xffffffffu; add_with_carry(op, regs, rd, a, b, ca); break; // subfme
    case 234: b = 0xffffffffu; add_with_carry(op, regs, rd, a, b, ca); break;         // addme
    case 40: a = ~va; set_result(op, rd, vb - va); break;                             // subf
    case 266: set_result(op, rd, va + vb); break;                                     // add
    case 104: set_result(op, rd, 0u - va); break;                                     // neg
    case 11: // mulhwu
    case 75: // mulhw
        // The high-word multiplications have no OE form, so the bit makes the encoding unknown.
        if (oe) {
            op->type = INSN_UNKNOWN;
            return 0;
        }
        if (xo9 == 11)
            set_result(op, rd, static_cast<u32>((static_cast<u64>(va) * vb) >> 32));
        else
            set_result(op, rd, static_cast<u32>(static_cast<u64>(static_cast<s64>(static_cast<s32>(va)) *
                                                                 static_cast<s32>(vb)) >> 32));
        break;
    case 235: { // mullw
        s64 p = static_cast<s64>(static_cast<s32>(va)) * static_cast<s32>(vb);
        set_result(op, rd, static_cast<u32>(p));
        // Overflow means that the 64-bit product does not fit a signed word: 0x10000 * 0x10000
        // leaves a low word of 0 and sets OV.
        ov = p != static_cast<s32>(p);
        break;
    }
    case 459: // divwu
    case 491: { // divw
        // The result of a division by zero (or of the one signed overflow)
        // is undefined; the dividend is left, as the emulator does.
        bool bad = vb == 0 || (xo9 == 491 && va == 0x80000000u && vb == 0xffffffffu);
        // The bad cases are caught first because the C++ division is undefined for them.
        u32 q = bad ? va : xo9 == 459 ? va / vb
                         : static_cast<u32>(static_cast<s32>(va) / static_cast<s32>(vb));
        set_result(op, rd, q);
        ov = bad;
        break;
    }
    default:
        op->type = INSN_UNKNOWN;
        return 0;
    }
    if (oe) {
        // neg does not go through a and b, so its one overflowing operand is tested directly.
        // mullw and the divisions have already set ov.
        if (xo9 == 104)
            ov = va == 0x80000000u;
        else if (xo9 != 235 && xo9 != 459 && xo9 != 491)
            ov = add_overflows(a, b, op->val);
        // Overflow goes before the record form, since CR0 copies the SO bit that this call may
        // just have set.
        set_overflow(op, regs, ov);
    }
    if (rc)
        set_cr0(op, regs, op->val);
    return 1;
}

} // namespace

// Decodes word into op and leaves regs unchanged. Returns 1 when insn_update_regs can finish the
// instruction, 0 when memory or MSR work remains or the word cannot be emulated, and -1 when the
// frame lacks the registers the decoding needs. In a 0 return op->type tells the cases apart.
int analyse_instr(insn_op *op, const pt_regs *regs, u32 word)
{
    *op = insn_op{};
    unsigned opcode = word >> 26;
    if (opcode == 16 || opcode == 18 || opcode == 19) {
        int r = decode_branch_and_cr(op, regs, word);
        if (r != 2)
            return r;
    }
    // The barriers read no registers, so they are recognised ahead of the partial-frame test.
    if (opcode == 31) {
        unsigned xo = (word >> 1) & 0x3ff;
        if (xo == 598) {
            op->type = INSN_BARRIER | INSN_SYNC;
            return 1;
        }
        if (xo == 854) {
            op->type = INSN_BARRIER | INSN_EIEIO;
            return 1;
        }
    }
    // From here on general registers are read from the frame, which a partial frame cannot supply.
    if (ppc_frame_is_partial(regs))
        return -1;

    unsigned rd = rd_of(word), ra = ra_of(word);
    u32 va = static_cast<u32>(regs->gpr[ra]);
    u32 vs = static_cast<u32>(regs->gpr[rd]);
    u32 imm = word & 0xffff, simm = sext16(imm);
    bool user = regs->msr & MSR_PR_BIT;

    switch (opcode) {
    case 19: { // return from interrupt is the only one left
        unsigned xo = (word >> 1) & 0x3ff;
        if (xo == 50 || xo == 18) { // rfi; 18 is rfid of the 64-bit cores
            if (user) {
                op->type = INSN_INTERRUPT;
                op->val = 0x700;
            } else {
                op->type = INSN_RFI;
            }
            return 0;
        }
        break;
    }
    case 3: // twi
        if (trap_holds(rd, va, simm)) {
            op->type = INSN_INTERRUPT;
            op->val = 0x700;
            return 0;
        }
        op->type = INSN_COMPUTE;
        return 1;
    case 7: // mulli
        set_result(op, rd, va * simm); // the low word: signedness does not matter
        return 1;
    case 8: // subfic
        // Computes simm - ra as ~ra + simm + 1, so CA means that no borrow occurred.
        add_with_carry(op, regs, rd, ~va, simm, 1);
        return 1;
    case 12: // addic
    case 13: // addic.
        add_with_carry(op, regs, rd, va, simm, 0);
        if (opcode == 13)
            set_cr0(op, regs, op->val);
        return 1;
    case 14: // addi
        set_result(op, rd, reg_or_zero(regs, ra) + simm);
        return 1;
    case 15: // addis
        set_result(op, rd, reg_or_zero(regs, ra) + (imm << 16));
        return 1;
    case 10: // cmpli
    case 11: { // cmpi
        bool lt, gt;
        if (opcode == 10) {
            // cmpli compares with the zero-extended immediate and cmpi with the sign-extended one.
            // An immediate of 0xffff is 65535 for the first and -1 for the second.
            lt = va < imm;
            gt = va > imm;
        } else {
            lt = static_cast<s32>(va) < static_cast<s32>(simm);
            gt = static_cast<s32>(va) > static_cast<s32>(simm);
        }
        op->type = INSN_COMPUTE | INSN_SETCC;
        op->ccval = set_crfield(static_cast<u32>(regs->ccr), (word >> 23) & 7,
                                cmp_field(lt, gt, static_cast<u32>(regs->xer)));
        return 1;
    }
    case 20: // rlwimi
    case 21: // rlwinm
    case 23: { // rlwnm
        // rlwnm takes the amount from the low five bits of a register; the other two carry it in
        // the instruction itself.
        unsigned sh = opcode == 23 ? (regs->gpr[rb_of(word)] & 31) : rb_of(word);
        unsigned mb = (word >> 6) & 31, me = (word >> 1) & 31;
        u32 m = mask32(mb, me);
        u32 r = rotl32(vs, sh) & m;
        // rlwimi inserts: bits outside the mask keep the old content of ra, where the other two
        // clear them.
        if (opcode == 20)
            r |= va & ~m;
        set_result(op, ra, r);
        if (word & 1)
            set_cr0(op, regs, r);
        return 1;
    }
    case 24: set_result(op, ra, vs | imm); return 1;          // ori
    case 25: set_result(op, ra, vs | (imm << 16)); return 1;  // oris
    case 26: set_result(op, ra, vs ^ imm); return 1;          // xori
    case 27: set_result(op, ra, vs ^ (imm << 16)); return 1;  // xoris
    case 28: // andi.
    case 29: // andis.
        // These two immediate forms always record CR0; they have no variant without it.
        set_result(op, ra, vs & (opcode == 28 ? imm : imm << 16));
        set_cr0(op, regs, op->val);
        return 1;
    case 31:
        return decode_x31(op, regs, word);
    case 32: case 33: case 34: case 35: case 36: case 37: case 38: case 39:
    case 40: case 41: case 42: case 43: case 44: case 45: {
        static constexpr struct {
            u8 kind, size, flags;
        } dform[14] = {
            {INSN_LOAD, 4, 0}, {INSN_LOAD, 4, INSN_UPDATE},             // lwz, lwzu
            {INSN_LOAD, 1, 0}, {INSN_LOAD, 1, INSN_UPDATE},             // lbz, lbzu
            {INSN_STORE, 4, 0}, {INSN_STORE, 4, INSN_UPDATE},           // stw, stwu
            {INSN_STORE, 1, 0}, {INSN_STORE, 1, INSN_UPDATE},           // stb, stbu
            {INSN_LOAD, 2, 0}, {INSN_LOAD, 2, INSN_UPDATE},             // lhz, lhzu
            {INSN_LOAD, 2, INSN_SIGNEXT},                               // lha
            {INSN_LOAD, 2, INSN_SIGNEXT | INSN_UPDATE},                 // lhau
            {INSN_STORE, 2, 0}, {INSN_STORE, 2, INSN_UPDATE},           // sth, sthu
        };
        // The case labels limit the opcode to 32 to 45, so the index stays within the 14 entries.
        // Their order follows the opcodes and must not change.
        const auto &f = dform[opcode - 32];
        op->type = f.kind | insn_size(f.size) | f.flags;
        op->reg = static_cast<s32>(rd);
        op->update_reg = static_cast<s32>(ra);
        op->ea = reg_or_zero(regs, ra) + simm;
        return 0;
    }
    case 46: // lmw
    case 47: // stmw
        // The transfer runs from rd up to r31: rd = 29 gives 12 bytes and rd = 0 gives 128.
        op->type = (opcode == 46 ? INSN_LOAD_MULTI : INSN_STORE_MULTI) | insn_size(4 * (32 - rd));
        op->reg = static_cast<s32>(rd);
        op->ea = reg_or_zero(regs, ra) + simm;
        return 0;
    }
    op->type = INSN_UNKNOWN;
    return 0;
}

// Commits a decoded instruction for which analyse_instr returned 1, then moves nip on. An
// operation of another kind, or an SPR not kept in the frame, warns and returns with nip
// unchanged.
void insn_update_regs(pt_regs *regs, const insn_op *op)
{
    u32 next = static_cast<u32>(regs->nip + 4);
    switch (insn_kind(op->type)) {
    case INSN_COMPUTE:
        if (op->type & INSN_SETREG)
            regs->gpr[op->reg] = op->val;
        if (op->type & INSN_SETCC)
            regs->ccr = op->ccval;
        if (op->type & INSN_SETXER)
            regs->xer = op->xerval;
        break;
    case INSN_BRANCH:
        // LR takes the following address before next is replaced by the branch target, and it does
        // so whether or not the branch is taken.
        if (op->type & INSN_SETLK)
            regs->link = next;
        if (op->type & INSN_BRTAKEN)
            next = op->val;
        if (op->type & INSN_DECCTR)
            regs->ctr = static_cast<u32>(regs->ctr - 1);
        break;
    case INSN_BARRIER:
        insn_mem_barrier(op->type & INSN_BARRIER_MASK);
        break;
    case INSN_MFSPR:
        switch (op->spr) {
        case 1: regs->gpr[op->reg] = regs->xer; break;
        case 8: regs->gpr[op->reg] = regs->link; break;
        case 9: regs->gpr[op->reg] = regs->ctr; break;
        default: WARN_ON_ONCE(1); return;
        }
        break;
    case INSN_MTSPR:
        switch (op->spr) {
        case 1: regs->xer = op->val; break;
        case 8: regs->link = op->val; break;
        case 9: regs->ctr = op->val; break;
        default: WARN_ON_ONCE(1); return;
        }
        break;
    default:
        WARN_ON_ONCE(1);
        return;
    }
    regs->nip = next;
}

namespace {

// User accesses may not reach the kernel half. DEAR names the first byte
// that does not belong to user space.
bool user_range_refused(pt_regs *regs, unsigned long ea, unsigned long size)
{
    // Kernel frames are not limited, and an empty range touches nothing.
    if (!user_mode(regs) || !size)
        return false;
    if (ea >= USER_END) {
        regs->dar = ea;
        return true;
    }
    // Comparing with the room left avoids computing ea + size, which could wrap in 32 bits. At ea
    // = 0xbffffffe two bytes are left, so a 4-byte access is refused.
    if (size > USER_END - ea) {
        regs->dar = USER_END - 1;
        return true;
    }
    return false;
}

// The largest naturally aligned piece at ea of at most n (1-4) bytes.
unsigned piece_size(unsigned long ea, unsigned n)
{
    // An odd address allows one byte only. Three bytes at a word boundary are split into 2 and 1,
    // because a piece may not exceed what is left.
    if ((ea & 1) || n == 1)
        return 1;
    if ((ea & 2) || n < 4)
        return 2;
    return 4;
}

// n (1-4) bytes at ea in aligned pieces, most significant first, as a
// right-aligned value.
int load_pieces(unsigned long ea, unsigned n, u32 *out)
{
    u32 v = 0;
    while (n) {
        unsigned c = piece_size(ea, n);
        u32 piece;
        if (insn_mem_load(ea, c, &piece))
            return -EFAULT;
        // A 4-byte piece is the whole value, and taking it directly avoids an undefined shift by
        // 32. The result is stored only after every piece was read.
        v = c == 4 ? piece : (v << (8 * c)) | piece;
        ea += c;
        n -= c;
    }
    *out = v;
    return 0;
}

// The n (1-4) low bytes of v to ea in aligned pieces.
int store_pieces(unsigned long ea, unsigned n, u32 v)
{
    while (n) {
        unsigned c = piece_size(ea, n);
        // Peels pieces off the top: storing three bytes 0x112233 at a word boundary writes 0x1122
        // and then 0x33.
        u32 piece = c == 4 ? v : (v >> (8 * (n - c))) & ((1u << (8 * c)) - 1);
        if (insn_mem_store(ea, c, piece))
            return -EFAULT;
        ea += c;
        n -= c;
    }
    return 0;
}

// Tells whether the frame ran with MSR[LE] set, in which case values assembled most significant
// byte first need swapping.
bool cross_endian(const pt_regs *regs) { return regs->msr & MSR_LE_BIT; }

u32 reverse(u32 v, unsigned size) { return size == 4 ? bswap32(v) : size == 2 ? bswap16(v) : v; }

int fault(pt_regs *regs, unsigned long ea)
{
    regs->dar = ea;
    return -EFAULT;
}

} // namespace

// Performs the memory access that op describes and updates the registers it names. Returns 0 on
// success and a negative error otherwise, with regs->dar set for the range, alignment and access
// failures. nip is not advanced; that is up to the caller.
int insn_emulate_loadstore(pt_regs *regs, const insn_op *op)
{
    u32 kind = insn_kind(op->type);
    unsigned size = insn_get_size(op->type);
    unsigned long ea = op->ea;
    if (user_range_refused(regs, ea, size))
        return -EFAULT;

    switch (kind) {
    case INSN_LARX:
    case INSN_STCX: {
        // Reservations need a naturally aligned address and cannot be put together from pieces, so
        // a misaligned one is refused instead of split.
        if (ea & (size - 1)) {
            regs->dar = ea;
            return -EACCES;
        }
        if (kind == INSN_LARX) {
            u32 v;
            if (insn_mem_larx(ea, &v))
                return fault(regs, ea);
            regs->gpr[op->reg] = v;
            return 0;
        }
        u32 cr0;
        if (insn_mem_stcx(ea, static_cast<u32>(regs->gpr[op->reg]), &cr0))
            return fault(regs, ea);
        // The low bit of the returned CR0 value is replaced by SO from the saved XER, since the
        // one that matters is that of the interrupted context.
        regs->ccr = set_crfield(static_cast<u32>(regs->ccr), 0,
                                (cr0 & 0xe) | ((regs->xer & XER_SO) ? 1 : 0));
        return 0;
    }
    case INSN_LOAD: {
        u32 v;
        if (load_pieces(ea, size, &v))
            return fault(regs, ea);
        // Byte-reversed access and little-endian mode each ask for a swap, and together they
        // cancel out.
        if (((op->type & INSN_BYTEREV) != 0) != cross_endian(regs))
            v = reverse(v, size);
        if (size == 2 && (op->type & INSN_SIGNEXT))
            v = sext16(v);
        regs->gpr[op->reg] = v;
        // The base register changes only after the access succeeded, so a faulting instruction can
        // be run again with its old address.
        if (op->type & INSN_UPDATE)
            regs->gpr[op->update_reg] = ea;
        return 0;
    }
    case INSN_STORE: {
        if (!user_mode(regs) && (op->type & INSN_UPDATE) && size == 4 && op->reg == 1 &&
            op->update_reg == 1 && ea >= regs->gpr[1] - 200) {
            // A stack-frame push: the exception return moves the frame and
            // does the store once r1 has its new value.
            task_struct *t = get_current();
            // Room for another 200 bytes below the new stack pointer must remain above the stack
            // limit; otherwise the push is refused with r1 unchanged.
            if (ea - 200 > t->thread.kernel_sp_limit) {
                // Only one deferred store can be pending, so finding the flag already set is worth
                // a warning.
                WARN_ON(t->thread_flags & TIF_EMULATE_STACK_STORE_MASK);
                __atomic_fetch_or(&t->thread_flags, TIF_EMULATE_STACK_STORE_MASK, __ATOMIC_RELAXED);
                regs->gpr[1] = ea;
                return 0;
            }
            printk(KERN_CRIT "Can't kprobe this since kernel stack would overflow.\n");
            return -EINVAL;
        }
        u32 v = static_cast<u32>(regs->gpr[op->reg]);
        // Drops the register bits above the access size. Words are left out because a shift by 32
        // would be undefined.
        if (size < 4)
            v &= (1u << (8 * size)) - 1;
        if (((op->type & INSN_BYTEREV) != 0) != cross_endian(regs))
            v = reverse(v, size);
        if (store_pieces(ea, size, v))
            return fault(regs, ea);
        if (op->type & INSN_UPDATE)
            regs->gpr[op->update_reg] = ea;
        return 0;
    }
    case INSN_LOAD_MULTI:
    case INSN_STORE_MULTI: {
        unsigned r = static_cast<unsigned>(op->reg);
        // Register numbers wrap from r31 to r0, as string transfers require. Six bytes starting at
        // r31 put four into r31 and the last two into the upper half of r0, with shift = 16; the
        // lower half is cleared.
        for (unsigned done = 0; done < size; done += 4, r = (r + 1) & 31) {
            unsigned n = size - done < 4 ? size - done : 4;
            unsigned shift = 8 * (4 - n); // a short last register is left-aligned
            if (kind == INSN_LOAD_MULTI) {
                u32 v;
                if (load_pieces(ea + done, n, &v))
                    return fault(regs, ea + done);
                v <<= shift;
                regs->gpr[r] = cross_endian(regs) ? bswap32(v) : v;
            } else {
                u32 v = static_cast<u32>(regs->gpr[r]);
                if (cross_endian(regs))
                    v = bswap32(v);
                if (store_pieces(ea + done, n, v >> shift))
                    return fault(regs, ea + done);
            }
        }
        return 0;
    }
    }
    return -EINVAL;
}

// Zeroes the 32-byte block that contains ea, as eight word stores. Rounding down comes first, so
// the range test covers the whole block and not just the part after ea.
int insn_emulate_dcbz(unsigned long ea, pt_regs *regs)
{
    ea &= ~31ul;
    if (user_range_refused(regs, ea, 32))
        return -EFAULT;
    for (unsigned i = 0; i < 32; i += 4)
        if (insn_mem_store(ea + i, 4, 0))
            return fault(regs, ea + i);
    return 0;
}

// Emulates one instruction in place of stepping it. Returns 1 when it is done and nip has moved
// on, 0 when it was not emulated or its memory access failed, and a negative value when
// analyse_instr turned the frame down or an mtmsr would clear RI.
int insn_emulate_step(pt_regs *regs, u32 word)
{
    insn_op op;
    int r = analyse_instr(&op, regs, word);
    if (r < 0)
        return r;
    if (r > 0) {
        insn_update_regs(regs, &op);
        return 1;
    }
    u32 kind = insn_kind(op.type);
    if (insn_is_loadstore(op.type)) {
        if (insn_emulate_loadstore(regs, &op))
            return 0;
        regs->nip += 4;
        return 1;
    }
    switch (kind) {
    case INSN_CACHEOP: {
        if (user_mode(regs)) {
            if (op.ea >= USER_END) {
                regs->dar = op.ea;
                return 0;
            }
            // Compares against the end minus 8, so at least eight bytes from the address on must
            // belong to user space.
            if (op.ea > USER_END - 8) {
                regs->dar = USER_END - 1;
                return 0;
            }
        }
        u32 which = op.type & INSN_CACHEOP_MASK;
        int err = 0;
        // The touch hints dcbt and dcbtst match neither branch: they have no visible result, so
        // err stays 0 and only nip advances.
        if (which == INSN_DCBST || which == INSN_DCBF || which == INSN_ICBI)
            err = insn_mem_cacheop(which, op.ea);
        else if (which == INSN_DCBZ)
            err = insn_emulate_dcbz(op.ea, regs);
        if (err) {
            regs->dar = op.ea;
            return 0;
        }
        regs->nip += 4;
        return 1;
    }
    case INSN_MFMSR:
        regs->gpr[op.reg] = regs->msr & 0x87c0ffffu;
        regs->nip += 4;
        return 1;
    case INSN_MTMSR: {
        unsigned long src = regs->gpr[op.reg];
        // An mtmsr whose source has RI clear is not emulated, and the frame stays as it was.
        if (!(src & MSR_RI_BIT))
            return -1;
        // Only bits in the mask come from the source register; the rest of the MSR is kept.
        regs->msr = (regs->msr & ~static_cast<unsigned long>(op.val)) | (src & op.val);
        regs->nip += 4;
        return 1;
    }
    }
    return 0;
}

// SPE vector loads and stores, by instruction bits 1-5.
constexpr spe_align_entry spe_align_table[32] = {
    {8, SPE_E8}, {8, SPE_E4}, {8, 0}, {0, 0},                   // evldd evldw evldh
    {2, 0}, {0, 0}, {2, 0}, {2, SPE_SE},                       // evlhhesplat, evlhhousplat, evlhhossplat
    {4, 0}, {0, 0}, {4, 0}, {4, SPE_SE},                       // evlwhe, evlwhou, evlwhos
    {4, SPE_E4}, {0, 0}, {4, 0}, {0, 0},                       // evlwwsplat, evlwhsplat
    {8, SPE_E8 | SPE_ST}, {8, SPE_E4 | SPE_ST}, {8, SPE_ST}, {0, 0}, // evstdd evstdw evstdh
    {0, 0}, {0, 0}, {0, 0}, {0, 0},
    {4, SPE_ST}, {0, 0}, {4, SPE_ST}, {0, 0},                  // evstwhe, evstwho
    {4, SPE_E4 | SPE_ST}, {0, 0}, {4, SPE_E4 | SPE_ST}, {0, 0}, // evstwwe, evstwwo
};

namespace {

// Halves h0..h3 and words w0, w1 of a 64-bit SPE value, h0 most significant.
u32 half(u64 v, int i) { return static_cast<u32>(v >> (48 - 16 * i)) & 0xffff; }
// Callers pass values of at most 16 bits; anything larger would spill into the neighbouring half.
u64 halves(u32 h0, u32 h1, u32 h2, u32 h3)
{
    return (static_cast<u64>(h0) << 48) | (static_cast<u64>(h1) << 32) | (static_cast<u64>(h2) << 16) | h3;
}
u64 words(u32 w0, u32 w1) { return (static_cast<u64>(w0) << 32) | w1; }

// Redoes a misaligned SPE access byte by byte at regs->dar. A 64-bit SPE register is split, with
// its lower word in the frame's gpr and its upper word in the thread. Returns 1 when done, 0 for a
// kernel frame, and a negative error for a bad address or an index without a table entry.
int spe_alignment(pt_regs *regs, u32 word)
{
    unsigned index = (word >> 1) & 31, reg = rd_of(word);
    const spe_align_entry &e = spe_align_table[index];
    unsigned long ea = regs->dar;
    if (!user_mode(regs))
        return 0;
    if (ea >= USER_END || e.len > USER_END - ea)
        return -EFAULT;
    if (!e.len)
        return -EINVAL;

    task_struct *t = get_current();
    // The upper halves have to be flushed from the live registers into the thread before they are
    // read below.
    spe_flush_state_to_thread(t);
    u32 upper = static_cast<u32>(t->thread.spe_high_halves[reg]);
    u32 lower = static_cast<u32>(regs->gpr[reg]);
    u64 data = 0;
    u8 buf[8] = {};
    // Data shorter than 8 bytes is kept at the end of buf. A 4-byte access uses buf[4] to buf[7],
    // which are halves 2 and 3 of the 64-bit value.
    unsigned at = 8 - e.len;

    if (e.flags & SPE_ST) {
        switch (index) {
        case 16: case 17: case 18: data = words(upper, lower); break;            // evstdd/w/h
        case 24: data = halves(0, 0, upper >> 16, lower >> 16); break;            // evstwhe
        case 26: data = halves(0, 0, upper & 0xffff, lower & 0xffff); break;      // evstwho
        case 28: data = words(0, upper); break;                                   // evstwwe
        case 30: data = words(0, lower); break;                                   // evstwwo
        default: return -EINVAL;
        }
        // The most significant byte comes first, so that buf has the order of big-endian memory.
        for (int i = 0; i < 8; i++)
            buf[i] = static_cast<u8>(data >> (56 - 8 * i));
        for (unsigned i = at; i < 8; i++)
            if (insn_mem_store(ea + i - at, 1, buf[i]))
                return -EFAULT;
        return 1;
    }

    for (unsigned i = at; i < 8; i++) {
        u32 v;
        if (insn_mem_load(ea + i - at, 1, &v))
            return -EFAULT;
        buf[i] = static_cast<u8>(v);
    }
    // The unused leading bytes are still zero, so a 2-byte load ends up in half 3 alone.
    u64 tv = 0;
    for (int i = 0; i < 8; i++)
        tv = (tv << 8) | buf[i];
    u32 w1 = static_cast<u32>(tv);
    // Even forms place halves in the upper part of each word, odd forms in the lower part, and
    // splat forms repeat the loaded element.
    switch (index) {
    case 0: case 1: case 2: data = tv; break;                                       // evldd/w/h
    case 4: data = halves(half(tv, 3), 0, half(tv, 3), 0); break;                   // evlhhesplat
    case 6: case 7: data = halves(0, half(tv, 3), 0, half(tv, 3)); break;           // evlhhou/ossplat
    case 8: data = halves(half(tv, 2), 0, half(tv, 3), 0); break;                   // evlwhe
    case 10: case 11: data = halves(0, half(tv, 2), 0, half(tv, 3)); break;         // evlwhou/os
    case 12: data = words(w1, w1); break;                                           // evlwwsplat
    case 14: data = halves(half(tv, 2), half(tv, 2), half(tv, 3), half(tv, 3)); break; // evlwhsplat
    default: return -EINVAL;
    }
    // The signed odd forms have their data in halves 1 and 3, and each is widened over its word:
    // 0x8001 becomes 0xffff8001.
    if (e.flags & SPE_SE)
        data = words(sext16(half(data, 1)), sext16(half(data, 3)));
    // Both halves are written only after every byte was read, so a fault leaves the register
    // intact.
    t->thread.spe_high_halves[reg] = static_cast<u32>(data >> 32);
    regs->gpr[reg] = static_cast<u32>(data);
    return 1;
}

} // namespace

// Completes an access that raised an alignment exception. Returns 1 when the access was carried
// out, 0 when the SPE path declines a kernel frame, and a negative error otherwise. nip still
// points at the instruction, so the caller has to step over it after a 1.
int fix_alignment(pt_regs *regs)
{
    if (ppc_frame_is_partial(regs))
        printk(KERN_CRIT "%s: partial register set\n", "fix_alignment");
    u32 word;
    // The instruction is fetched through the same seam as data, so an unreadable nip gives
    // -EFAULT. In little-endian mode its bytes are reversed before decoding.
    if (insn_mem_load(regs->nip, 4, &word))
        return -EFAULT;
    if (regs->msr & MSR_LE_BIT)
        word = bswap32(word);
    if ((word >> 26) == 4)
        return spe_alignment(regs, word);
    // Matches primary opcode 31 with extended opcode 774 or 902; the mask leaves out the one bit
    // in which they differ, and the record bit.
    if ((word & 0xfc0006fe) == 0x7c00060c)
        return -EIO;
    insn_op op;
    if (analyse_instr(&op, regs, word) < 0)
        return -EINVAL;
    if (insn_is_loadstore(op.type)) {
        // A reservation cannot be held over several smaller accesses, so these are reported as an
        // I/O error instead of being split.
        if (insn_kind(op.type) == INSN_LARX || insn_kind(op.type) == INSN_STCX)
            return -EIO;
        int err = insn_emulate_loadstore(regs, &op);
        return err ? err : 1;
    }
    // dcbz is the only cache operation completed here, done as plain zero stores. A type that is
    // neither this nor a load or store ends in -EINVAL.
    if (op.type == (INSN_CACHEOP | INSN_DCBZ))
        return insn_emulate_dcbz(op.ea, regs) ? -EFAULT : 1;
    return -EINVAL;
}
