// The classic-filter compiler: checked classic programs become 32-bit
// PowerPC code. A sizing pass counts, two emitting passes write the image
// (the second with final branch offsets); every construct has a fixed
// size, so both emitting passes agree. A program short enough that every
// branch in it reaches with the conditional form's 16-bit offset takes that
// form alone; longer ones take it beside a no-op or the long form. Anything
// not compiled is left to the translator.
#include "bpf_jit_classic.h"
#include <asm/code-patching.h>
#include <morvu/bpf.h>
#include <morvu/errno.h>
#include <morvu/hex.h>
#include <morvu/mm_gup.h>
#include <morvu/netdevice.h>
#include <morvu/net_utils.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <net/filter_classic.h>
#include <net/net_core_sysctl.h>

// The C routines the load routines call out to.
extern "C" int bpf_jit_copy_bits(const skbuff *skb, int offset, void *to, int len)
{
    return skb_copy_bits(skb, offset, to, len);
}
extern "C" const u8 *bpf_jit_negative_pointer(const skbuff *skb, int k, unsigned int size)
{
    return bpf_skb_negative_offset_pointer(skb, k, size);
}

namespace {

// The data pointer and the linear length in volatile registers: the load
// routines keep them over their calls out, so a filter without scratch
// words needs no frame.
constexpr unsigned R_SKB = 3, R_RET = 3, R_A = 4, R_X = 5, R_OFF = 6, R_T1 = 7, R_T2 = 8, R_DATA = 9, R_HLEN = 10;
constexpr unsigned r_mem(unsigned n) { return 16 + n; }
// Where r16-r31 are kept: 4 x (32 - n) below the caller's stack pointer.
constexpr u32 save_slot(unsigned reg) { return BPF_JIT_FRAME - 4 * (32 - reg); }

// Instruction encodings.
constexpr u32 d_form(u32 op, unsigned t, unsigned a, u32 imm) { return op << 26 | t << 21 | a << 16 | (imm & 0xffff); }
constexpr u32 x_form(u32 xo, unsigned t, unsigned a, unsigned b) { return 31u << 26 | t << 21 | a << 16 | b << 11 | xo; }
constexpr u32 ADDI = 14, ADDIS = 15, MULLI = 7, ORI = 24, ORIS = 25, XORI = 26, XORIS = 27, ANDI_ = 28, CMPLI = 10,
              CMPI = 11, LWZ = 32, LHZ = 40, LBZ = 34, STW = 36, STWU = 37;
constexpr u32 li(unsigned d, u32 imm) { return d_form(ADDI, d, 0, imm); }
constexpr u32 lis(unsigned d, u32 imm) { return d_form(ADDIS, d, 0, imm); }
constexpr u32 mr(unsigned a, unsigned s) { return x_form(444 << 1, s, a, s); }
constexpr u32 add(unsigned d, unsigned a, unsigned b) { return x_form(266 << 1, d, a, b); }
constexpr u32 subf(unsigned d, unsigned a, unsigned b) { return x_form(40 << 1, d, a, b); } // d = b - a
constexpr u32 mullw(unsigned d, unsigned a, unsigned b) { return x_form(235 << 1, d, a, b); }
constexpr u32 divwu(unsigned d, unsigned a, unsigned b) { return x_form(459 << 1, d, a, b); }
constexpr u32 neg(unsigned d, unsigned a) { return x_form(104 << 1, d, a, 0); }
constexpr u32 and_(unsigned a, unsigned s, unsigned b) { return x_form(28 << 1, s, a, b); }
constexpr u32 and_dot(unsigned a, unsigned s, unsigned b) { return x_form(28 << 1 | 1, s, a, b); }
constexpr u32 or_(unsigned a, unsigned s, unsigned b) { return x_form(444 << 1, s, a, b); }
constexpr u32 xor_(unsigned a, unsigned s, unsigned b) { return x_form(316 << 1, s, a, b); }
constexpr u32 slw(unsigned a, unsigned s, unsigned b) { return x_form(24 << 1, s, a, b); }
constexpr u32 srw(unsigned a, unsigned s, unsigned b) { return x_form(536 << 1, s, a, b); }
constexpr u32 cmplw(unsigned a, unsigned b) { return x_form(32 << 1, 0, a, b); }
constexpr u32 cmplwi(unsigned a, u32 imm) { return d_form(CMPLI, 0, a, imm); }
constexpr u32 cmpwi(unsigned a, u32 imm) { return d_form(CMPI, 0, a, imm); }
constexpr u32 rlwinm(unsigned a, unsigned s, unsigned sh, unsigned mb, unsigned me)
{
    return 21u << 26 | s << 21 | a << 16 | sh << 11 | mb << 6 | me << 1;
}
constexpr u32 slwi(unsigned a, unsigned s, unsigned n) { return rlwinm(a, s, n, 0, 31 - n); }
constexpr u32 srwi(unsigned a, unsigned s, unsigned n) { return rlwinm(a, s, 32 - n, n, 31); }
constexpr u32 mflr(unsigned d) { return 0x7c0802a6u | d << 21; }
constexpr u32 mtlr(unsigned s) { return 0x7c0803a6u | s << 21; }
constexpr u32 BLR = 0x4e800020u, BLRL = 0x4e800021u;

// Conditions on cr0: the BO/BI pair of "branch if true" and its inverse.
struct cond {
    u32 bo, bi;
};
constexpr cond COND_LT = {12, 0}, COND_GE = {4, 0}, COND_GT = {12, 1}, COND_EQ = {12, 2},
               COND_NE = {4, 2};
constexpr cond invert(cond c) { return {c.bo ^ 8, c.bi}; }
constexpr u32 bc(cond c, s32 off) { return 16u << 26 | c.bo << 21 | c.bi << 16 | ((u32)off & 0xfffc); }
constexpr u32 b(s32 off) { return 18u << 26 | ((u32)off & 0x03fffffc); }

const sock_filter *classic_insns(const bpf_prog *fp) { return reinterpret_cast<const sock_filter *>(fp->insnsi); }

// Words of code one classic instruction can take at most (a packet load
// with its call site), and of the prologue and epilogue together.
constexpr u32 MAX_INSN_WORDS = 24, MAX_FRAME_WORDS = 48;
// Programs this short have every branch within the conditional form's
// reach (below 32 KiB): their conditional branches take one word.
constexpr u32 SHORT_BRANCH_INSNS = (32768 / 4 - MAX_FRAME_WORDS) / MAX_INSN_WORDS;

bool short_branches(const bpf_prog *fp) { return fp->len <= SHORT_BRANCH_INSNS; }

// Writes (image set) or counts one instruction.
struct emitter {
    u32 *image;
    bpf_jit_context *ctx;
    void operator()(u32 insn)
    {
        if (image)
            image[ctx->idx] = insn;
        ctx->idx++;
    }
    s32 here() const { return (s32)(ctx->idx * 4); }
    bool short_form = false;
};

void li32(emitter &e, unsigned d, u32 k)
{
    if ((s32)k >= -32768 && (s32)k < 32768) {
        e(li(d, k));
    } else {
        e(lis(d, k >> 16));
        if (k & 0xffff)
            e(d_form(ORI, d, d, k));
    }
}

// A = A mod divisor: no remainder instruction, so A - (A / d) * d.
void remainder_by(emitter &e, unsigned divisor)
{
    e(divwu(R_T2, R_A, divisor));
    e(mullw(R_T2, R_T2, divisor));
    e(subf(R_A, R_T2, R_A));
}

int jump_to(emitter &e, u32 target, u32 pc)
{
    const long off = (long)target - e.here();
    if (!branch_offset_ok(off)) {
        if (net_ratelimit())
            pr_err("Branch offset 0x%lx (@%u) out of range\n", off, pc);
        return -ERANGE;
    }
    e(b((s32)off));
    return 0;
}

// In a short program one instruction; else two: the short form and a
// no-op, or the inverted branch over an unconditional jump.
int cond_jump_to(emitter &e, cond c, u32 target, u32 pc)
{
    long off = (long)target - e.here();
    if (e.short_form) {
        // The sizing pass sees stale forward targets; the emitting passes
        // see real ones, which the bound keeps in reach.
        if (!cond_branch_offset_ok(off)) {
            if (e.image) {
                if (net_ratelimit())
                    pr_err("Conditional branch offset 0x%lx (@%u) out of range\n", off, pc);
                return -ERANGE;
            }
            off = 0;
        }
        e(bc(c, (s32)off));
        return 0;
    }
    if (cond_branch_offset_ok(off)) {
        e(bc(c, (s32)off));
        e(PPC_INST_NOP);
        return 0;
    }
    e(bc(invert(c), 8));
    return jump_to(e, target, pc);
}

// Division by X and device loads: r3 = 0 to the exit when the register
// just compared is zero.
int ret0_guard(emitter &e, const u32 *addrs, u32 exit, u32 pc)
{
    const bpf_jit_context *ctx = e.ctx;
    if (ctx->pc_ret0 >= 0) {
        const long off = (long)addrs[ctx->pc_ret0] - e.here();
        if (!cond_branch_offset_ok(off)) {
            if (net_ratelimit())
                pr_err("Conditional branch offset 0x%lx (@%u) out of range\n", off, pc);
            return -ERANGE;
        }
        e(bc(COND_EQ, (s32)off));
        return 0;
    }
    e(bc(COND_NE, 12));
    e(li(R_RET, 0));
    return jump_to(e, exit, pc);
}

// The routine for a packet load of this code and offset.
const u32 *load_routine(u16 code, u32 k, bool indirect)
{
    const bool msh = code == (BPF_LDX | BPF_B | BPF_MSH);
    const unsigned which = msh ? 3 : BPF_SIZE(code) == BPF_W ? 0 : BPF_SIZE(code) == BPF_H ? 1 : 2;
    static const u32 *const table[4][3] = {
        {jit_load_word, jit_load_word_positive_offset, jit_load_word_negative_offset},
        {jit_load_half, jit_load_half_positive_offset, jit_load_half_negative_offset},
        {jit_load_byte, jit_load_byte_positive_offset, jit_load_byte_negative_offset},
        {jit_load_byte_msh, jit_load_byte_msh_positive_offset, jit_load_byte_msh_negative_offset},
    };
    if (indirect)
        return table[which][0];
    if ((s32)k >= 0)
        return table[which][1];
    if ((s32)k >= SKF_LL_OFF)
        return table[which][2];
    return table[which][0];
}

// The inline load of a byte, half or word at a known offset inside the
// linear data (the nibble load keeps 4 x (byte & 0xf) in X).
void direct_load(emitter &e, u16 code, u32 k)
{
    const bool msh = code == (BPF_LDX | BPF_B | BPF_MSH);
    const u32 op = msh || BPF_SIZE(code) == BPF_B ? LBZ : BPF_SIZE(code) == BPF_H ? LHZ : LWZ;
    e(d_form(op, msh ? R_X : R_A, R_DATA, k));
    if (msh)
        e(rlwinm(R_X, R_X, 2, 26, 29));
}

// The routine's call in a frame of its own (the link register to the slot
// of the frame it is called from), then the exit when the load failed.
int routine_call(emitter &e, u16 code, u32 k, bool indirect, u32 exit, u32 pc)
{
    e(mflr(0));
    e(d_form(STW, 0, 1, 4));
    e(d_form(STWU, 1, 1, (u32)-BPF_JIT_CALL_SITE));
    li32(e, R_T1, (u32)reinterpret_cast<uintptr_t>(load_routine(code, k, indirect)));
    e(mtlr(R_T1));
    if (indirect) {
        e(d_form(ADDI, R_OFF, R_X, k));
        if (k >= 32768)
            e(d_form(ADDIS, R_OFF, R_OFF, (k >> 16) + ((k >> 15) & 1)));
    } else {
        li32(e, R_OFF, k);
    }
    e(BLRL);
    e(d_form(ADDI, 1, 1, BPF_JIT_CALL_SITE));
    e(d_form(LWZ, 0, 1, 4));
    e(mtlr(0));
    return cond_jump_to(e, COND_LT, exit, pc);
}

// A load at a known offset whose end fits a compare's immediate reads the
// linear data inline when it holds the bytes; past it (paged data) the
// routine copies them. Other loads call the routine.
int packet_load(emitter &e, u16 code, u32 k, bool indirect, u32 exit, u32 pc)
{
    const u32 size = code == (BPF_LDX | BPF_B | BPF_MSH) || BPF_SIZE(code) == BPF_B ? 1
                     : BPF_SIZE(code) == BPF_H                                       ? 2
                                                                                     : 4;
    if (indirect || k > 32767 - size)
        return routine_call(e, code, k, indirect, exit, pc);
    e(cmpwi(R_HLEN, k + size));
    const s32 at = e.here();
    e(0); // the branch to the inline load, once the call's length is known
    if (int err = routine_call(e, code, k, false, exit, pc))
        return err;
    const s32 load = e.here() + 4;
    e(b(code == (BPF_LDX | BPF_B | BPF_MSH) ? 12 : 8));
    if (e.image)
        e.image[at / 4] = bc(COND_GE, load - at);
    direct_load(e, code, k);
    return 0;
}

bool ancillary_compiled(u32 off)
{
    switch (off) {
    case SKF_AD_NLATTR:
    case SKF_AD_NLATTR_NEST:
    case SKF_AD_PAY_OFFSET:
    case SKF_AD_RANDOM:
    case SKF_AD_VLAN_TPID:
        return false;
    }
    return true;
}

// The bit-fields of the header block: the packet type is the top three
// bits of its first byte, the tag-present flag the top bit of the third.
constexpr u32 PKTTYPE_BYTE = offsetof(skbuff, hdr_block);
constexpr u32 VLAN_PRESENT_BYTE = offsetof(skbuff, hdr_block) + 2;

int ancillary_load(emitter &e, u32 off, const u32 *addrs, u32 exit, u32 pc)
{
    int err = 0;
    switch (off) {
    case SKF_AD_PROTOCOL:
        e(d_form(LHZ, R_A, R_SKB, offsetof(skbuff, protocol)));
        break;
    case SKF_AD_PKTTYPE:
        e(d_form(LBZ, R_A, R_SKB, PKTTYPE_BYTE));
        e(rlwinm(R_A, R_A, 27, 29, 31)); // (byte & 0xe0) >> 5
        break;
    case SKF_AD_IFINDEX:
    case SKF_AD_HATYPE:
        static_assert(sizeof(net_device::ifindex) == 4 && sizeof(net_device::type) == 2);
        static_assert(offsetof(net_device, ifindex) < 32768 && offsetof(net_device, type) < 32768);
        e(d_form(LWZ, R_T1, R_SKB, offsetof(skbuff, dev)));
        e(cmplwi(R_T1, 0));
        if ((err = ret0_guard(e, addrs, exit, pc)))
            return err;
        if (off == SKF_AD_IFINDEX)
            e(d_form(LWZ, R_A, R_T1, offsetof(net_device, ifindex)));
        else
            e(d_form(LHZ, R_A, R_T1, offsetof(net_device, type)));
        break;
    case SKF_AD_MARK:
        e(d_form(LWZ, R_A, R_SKB, offsetof(skbuff, mark)));
        break;
    case SKF_AD_QUEUE:
        e(d_form(LHZ, R_A, R_SKB, offsetof(skbuff, queue_index)));
        break;
    case SKF_AD_RXHASH:
        e(d_form(LWZ, R_A, R_SKB, offsetof(skbuff, hash)));
        break;
    case SKF_AD_CPU:
        e(li(R_A, 0)); // one processor
        break;
    case SKF_AD_ALU_XOR_X:
        e(xor_(R_A, R_A, R_X));
        break;
    case SKF_AD_VLAN_TAG:
        e(d_form(LHZ, R_A, R_SKB, offsetof(skbuff, vlan_tci)));
        break;
    case SKF_AD_VLAN_TAG_PRESENT:
        e(d_form(LBZ, R_A, R_SKB, VLAN_PRESENT_BYTE));
        e(srwi(R_A, R_A, 7));
        break;
    default:
        return -ENOTSUPP;
    }
    return 0;
}

// Instructions that read X (or write only part of what X must hold).
bool reads_x(u16 code)
{
    switch (BPF_CLASS(code)) {
    case BPF_ALU:
    case BPF_JMP:
        return code != (BPF_ALU | BPF_NEG) && code != (BPF_JMP | BPF_JA) && BPF_SRC(code) == BPF_X;
    case BPF_LD:
        return BPF_MODE(code) == BPF_IND;
    case BPF_STX:
        return true;
    case BPF_MISC:
        return code == (BPF_MISC | BPF_TXA);
    }
    return false;
}

cond jump_cond(u16 code)
{
    switch (BPF_OP(code)) {
    case BPF_JEQ:
        return COND_EQ;
    case BPF_JGT:
        return COND_GT;
    case BPF_JGE:
        return COND_GE;
    }
    return COND_NE; // the bit test: some bit set
}

} // namespace

void bpf_jit_emit_prologue(bpf_prog *fp, u32 *image, bpf_jit_context *ctx)
{
    emitter e{image, ctx};
    const sock_filter *first = classic_insns(fp);
    if (ctx->seen & JIT_SEEN_MEM) {
        // The frame first: nothing is kept below the stack pointer, where
        // an interrupt's frame would land.
        e(d_form(STWU, 1, 1, (u32)-BPF_JIT_FRAME));
        for (unsigned n = 0; n < BPF_MEMWORDS; n++)
            if (ctx->seen & (1u << n))
                e(d_form(STW, r_mem(n), 1, save_slot(r_mem(n))));
    }
    if (ctx->seen & JIT_SEEN_PACKET) {
        e(d_form(LWZ, R_HLEN, R_SKB, offsetof(skbuff, len)));
        e(d_form(LWZ, R_T1, R_SKB, offsetof(skbuff, paged_len)));
        e(subf(R_HLEN, R_T1, R_HLEN));
        e(d_form(LWZ, R_DATA, R_SKB, offsetof(skbuff, data)));
    }
    if (ctx->seen & JIT_SEEN_X)
        e(li(R_X, 0));
    // A starts as 0 unless the first instruction sets it, so no kernel
    // data reaches the result.
    bool sets_a = false;
    switch (first->code) {
    case BPF_RET | BPF_K:
    case BPF_LD | BPF_W | BPF_LEN:
        sets_a = true;
        break;
    case BPF_LD | BPF_W | BPF_ABS:
    case BPF_LD | BPF_H | BPF_ABS:
    case BPF_LD | BPF_B | BPF_ABS:
        sets_a = first->k != (u32)(SKF_AD_OFF + SKF_AD_ALU_XOR_X);
        break;
    }
    if (!sets_a)
        e(li(R_A, 0));
}

void bpf_jit_emit_epilogue(u32 *image, bpf_jit_context *ctx)
{
    emitter e{image, ctx};
    if (ctx->seen & JIT_SEEN_MEM) {
        for (unsigned n = 0; n < BPF_MEMWORDS; n++)
            if (ctx->seen & (1u << n))
                e(d_form(LWZ, r_mem(n), 1, save_slot(r_mem(n))));
        e(d_form(ADDI, 1, 1, BPF_JIT_FRAME));
    }
    e(BLR);
}

int bpf_jit_build_body(bpf_prog *fp, u32 *image, bpf_jit_context *ctx, u32 *addrs)
{
    emitter e{image, ctx};
    e.short_form = short_branches(fp);
    const sock_filter *insns = classic_insns(fp);
    const u32 flen = fp->len;
    const u32 exit = addrs[flen];
    int err = 0;

    for (u32 i = 0; i < flen; i++) {
        const sock_filter *f = &insns[i];
        u16 code = f->code;
        const u32 k = f->k;
        addrs[i] = (u32)e.here();
        if (reads_x(code))
            ctx->seen |= JIT_SEEN_X;

        if ((code == (BPF_LD | BPF_W | BPF_ABS) || code == (BPF_LD | BPF_H | BPF_ABS) ||
             code == (BPF_LD | BPF_B | BPF_ABS)) &&
            k >= (u32)SKF_AD_OFF && k < (u32)(SKF_AD_OFF + SKF_AD_MAX)) {
            const u32 off = k - (u32)SKF_AD_OFF;
            if (!ancillary_compiled(off))
                return -ENOTSUPP;
            if (off == SKF_AD_ALU_XOR_X)
                ctx->seen |= JIT_SEEN_X;
            if ((err = ancillary_load(e, off, addrs, exit, i)))
                return err;
            continue;
        }

        switch (code) {
        case BPF_LD | BPF_IMM:
            li32(e, R_A, k);
            break;
        case BPF_LDX | BPF_IMM:
            ctx->seen |= JIT_SEEN_X;
            li32(e, R_X, k);
            break;
        case BPF_ST:
        case BPF_STX:
            ctx->seen |= JIT_SEEN_MEM | (1u << (k & 15));
            e(mr(r_mem(k & 15), code == BPF_ST ? R_A : R_X));
            break;
        case BPF_LD | BPF_MEM:
        case BPF_LDX | BPF_MEM:
            ctx->seen |= JIT_SEEN_MEM | (1u << (k & 15));
            if (code == (BPF_LDX | BPF_MEM))
                ctx->seen |= JIT_SEEN_X;
            e(mr(code == (BPF_LD | BPF_MEM) ? R_A : R_X, r_mem(k & 15)));
            break;
        case BPF_LD | BPF_W | BPF_LEN:
            e(d_form(LWZ, R_A, R_SKB, offsetof(skbuff, len)));
            break;
        case BPF_LDX | BPF_W | BPF_LEN:
            ctx->seen |= JIT_SEEN_X;
            e(d_form(LWZ, R_X, R_SKB, offsetof(skbuff, len)));
            break;
        case BPF_LDX | BPF_W | BPF_ABS:
            if (k >= 32768) {
                e(d_form(ADDIS, R_T1, R_SKB, (k >> 16) + ((k >> 15) & 1)));
                e(d_form(LWZ, R_A, R_T1, k));
            } else {
                e(d_form(LWZ, R_A, R_SKB, k));
            }
            break;
        case BPF_MISC | BPF_TAX:
            ctx->seen |= JIT_SEEN_X;
            e(mr(R_X, R_A));
            break;
        case BPF_MISC | BPF_TXA:
            e(mr(R_A, R_X));
            break;

        case BPF_ALU | BPF_ADD | BPF_K:
        case BPF_ALU | BPF_SUB | BPF_K: {
            const u32 v = code == (BPF_ALU | BPF_ADD | BPF_K) ? k : (u32)-k;
            if (!k)
                break;
            e(d_form(ADDI, R_A, R_A, v));
            if (v + 0x8000 > 0xffff)
                e(d_form(ADDIS, R_A, R_A, (v >> 16) + ((v >> 15) & 1)));
            break;
        }
        case BPF_ALU | BPF_ADD | BPF_X:
            e(add(R_A, R_A, R_X));
            break;
        case BPF_ALU | BPF_SUB | BPF_X:
            e(subf(R_A, R_X, R_A));
            break;
        case BPF_ALU | BPF_MUL | BPF_K:
            if (k < 32768) {
                e(d_form(MULLI, R_A, R_A, k));
            } else {
                li32(e, R_T1, k);
                e(mullw(R_A, R_A, R_T1));
            }
            break;
        case BPF_ALU | BPF_MUL | BPF_X:
            e(mullw(R_A, R_A, R_X));
            break;
        case BPF_ALU | BPF_DIV | BPF_K:
            if (k == 1)
                break;
            li32(e, R_T1, k);
            e(divwu(R_A, R_A, R_T1));
            break;
        case BPF_ALU | BPF_MOD | BPF_K:
            li32(e, R_T1, k);
            remainder_by(e, R_T1);
            break;
        case BPF_ALU | BPF_DIV | BPF_X:
        case BPF_ALU | BPF_MOD | BPF_X:
            e(cmplwi(R_X, 0));
            if ((err = ret0_guard(e, addrs, exit, i)))
                return err;
            if (code == (BPF_ALU | BPF_DIV | BPF_X))
                e(divwu(R_A, R_A, R_X));
            else
                remainder_by(e, R_X);
            break;
        case BPF_ALU | BPF_AND | BPF_K:
            if (k < 65536) {
                e(d_form(ANDI_, R_A, R_A, k));
            } else {
                li32(e, R_T1, k);
                e(and_(R_A, R_A, R_T1));
            }
            break;
        case BPF_ALU | BPF_OR | BPF_K:
        case BPF_ALU | BPF_XOR | BPF_K: {
            const bool is_or = code == (BPF_ALU | BPF_OR | BPF_K);
            if (k & 0xffff)
                e(d_form(is_or ? ORI : XORI, R_A, R_A, k));
            if (k >= 65536)
                e(d_form(is_or ? ORIS : XORIS, R_A, R_A, k >> 16));
            break;
        }
        case BPF_ALU | BPF_AND | BPF_X:
            e(and_(R_A, R_A, R_X));
            break;
        case BPF_ALU | BPF_OR | BPF_X:
            e(or_(R_A, R_A, R_X));
            break;
        case BPF_ALU | BPF_XOR | BPF_X:
            e(xor_(R_A, R_A, R_X));
            break;
        case BPF_ALU | BPF_LSH | BPF_K:
            if (k)
                e(slwi(R_A, R_A, k));
            break;
        case BPF_ALU | BPF_RSH | BPF_K:
            if (k)
                e(srwi(R_A, R_A, k));
            break;
        case BPF_ALU | BPF_LSH | BPF_X:
            e(slw(R_A, R_A, R_X));
            break;
        case BPF_ALU | BPF_RSH | BPF_X:
            e(srw(R_A, R_A, R_X));
            break;
        case BPF_ALU | BPF_NEG:
            e(neg(R_A, R_A));
            break;

        case BPF_RET | BPF_K:
        case BPF_RET | BPF_A:
            if (code == (BPF_RET | BPF_K)) {
                li32(e, R_RET, k);
                if (k == 0 && ctx->pc_ret0 < 0)
                    ctx->pc_ret0 = (int)i;
            } else {
                e(mr(R_RET, R_A));
            }
            if (i != flen - 1) {
                if (ctx->seen & JIT_SEEN_MEM) {
                    if ((err = jump_to(e, exit, i)))
                        return err;
                } else {
                    e(BLR);
                }
            }
            break;

        case BPF_JMP | BPF_JA:
            if (k && (err = jump_to(e, addrs[i + 1 + k], i)))
                return err;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
        case BPF_JMP | BPF_JEQ | BPF_X:
        case BPF_JMP | BPF_JGT | BPF_K:
        case BPF_JMP | BPF_JGT | BPF_X:
        case BPF_JMP | BPF_JGE | BPF_K:
        case BPF_JMP | BPF_JGE | BPF_X:
        case BPF_JMP | BPF_JSET | BPF_K:
        case BPF_JMP | BPF_JSET | BPF_X: {
            if (f->jt == f->jf) {
                if (f->jt && (err = jump_to(e, addrs[i + 1 + f->jt], i)))
                    return err;
                break;
            }
            const bool is_set = BPF_OP(code) == BPF_JSET;
            if (BPF_SRC(code) == BPF_X) {
                e(is_set ? and_dot(R_T1, R_A, R_X) : cmplw(R_A, R_X));
            } else if (is_set && k < 65536) {
                e(d_form(ANDI_, R_A, R_T1, k));
            } else if (!is_set && k < 65536) {
                e(cmplwi(R_A, k));
            } else {
                li32(e, R_T1, k);
                e(is_set ? and_dot(R_T1, R_A, R_T1) : cmplw(R_A, R_T1));
            }
            const cond c = jump_cond(code);
            if (f->jt == 0) {
                err = cond_jump_to(e, invert(c), addrs[i + 1 + f->jf], i);
            } else {
                err = cond_jump_to(e, c, addrs[i + 1 + f->jt], i);
                if (!err && f->jf)
                    err = jump_to(e, addrs[i + 1 + f->jf], i);
            }
            if (err)
                return err;
            break;
        }

        case BPF_LD | BPF_W | BPF_ABS:
        case BPF_LD | BPF_H | BPF_ABS:
        case BPF_LD | BPF_B | BPF_ABS:
        case BPF_LD | BPF_W | BPF_IND:
        case BPF_LD | BPF_H | BPF_IND:
        case BPF_LD | BPF_B | BPF_IND:
        case BPF_LDX | BPF_B | BPF_MSH:
            ctx->seen |= JIT_SEEN_PACKET;
            if (code == (BPF_LDX | BPF_B | BPF_MSH))
                ctx->seen |= JIT_SEEN_X;
            if ((err = packet_load(e, code, k, BPF_MODE(code) == BPF_IND, exit, i)))
                return err;
            break;

        default:
            if (net_ratelimit())
                pr_err("BPF filter opcode %04x (@%d) unsupported\n", code, (int)i);
            return -ENOTSUPP;
        }
    }
    addrs[flen] = (u32)e.here();
    return 0;
}

void bpf_cbpf_jit_compile(bpf_prog *fp)
{
    if (!bpf_jit_enable)
        return;
    const u32 flen = fp->len;
    if (flen > BPF_MAXINSNS)
        return;
    auto *addrs = static_cast<u32 *>(kzalloc(sizeof(u32) * (flen + 1), GFP_KERNEL));
    if (!addrs)
        return;
    bpf_jit_context ctx = {0, 0, -1};
    if (bpf_jit_build_body(fp, nullptr, &ctx, addrs)) {
        kfree(addrs);
        return;
    }
    bpf_jit_emit_prologue(fp, nullptr, &ctx);
    bpf_jit_emit_epilogue(nullptr, &ctx);
    const u32 proglen = ctx.idx * 4;
    auto *image = static_cast<u32 *>(bpf_native_mem_alloc(proglen));
    if (!image) {
        kfree(addrs);
        return;
    }
    for (unsigned pass = 1; pass < 3; pass++) {
        ctx.idx = 0;
        ctx.pc_ret0 = -1;
        bpf_jit_emit_prologue(fp, image, &ctx);
        const int err = bpf_jit_build_body(fp, image, &ctx, addrs);
        bpf_jit_emit_epilogue(image, &ctx);
        // The sizes cannot differ; a failure here would leave the code
        // incomplete, so it is not used.
        if (err || ctx.idx * 4 != proglen) {
            bpf_native_mem_free(image);
            kfree(addrs);
            return;
        }
        if (bpf_jit_enable > 1)
            pr_info("Pass %d: shrink = %d, seen = 0x%x\n", pass, (int)(proglen - ctx.idx * 4), ctx.seen);
    }
    if (bpf_jit_enable > 1) {
        pr_err("flen=%u proglen=%u pass=%u image=%pK from=%s pid=%d\n", flen, proglen, 3u, image,
               get_current()->comm, get_current()->pid);
        print_hex_dump(KERN_ERR, "JIT code: ", HEXDUMP_PREFIX_OFFSET, 16, 1, image, proglen, false);
    }
    flush_icache_range(reinterpret_cast<unsigned long>(image), reinterpret_cast<unsigned long>(image) + proglen);
    fp->run_entry = reinterpret_cast<bpf_run_fn>(image);
    fp->native_len = proglen;
    fp->prog_bits |= BPF_PROG_RUNS_NATIVE;
    kfree(addrs);
}

void bpf_cbpf_jit_free(bpf_prog *fp)
{
    if (fp->prog_bits & BPF_PROG_RUNS_NATIVE)
        bpf_native_mem_free(reinterpret_cast<void *>(fp->run_entry));
    bpf_prog_free_memory(fp);
}
