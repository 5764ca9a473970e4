// ALU results: new tristate numbers and bounds for two numbers, pointer
// moves by a number under each pointer type's rules, and the masking
// bookkeeping against mispredicted bounds checks.
#include <morvu/bpf_verifier.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

// Works out what a register may hold after an ALU instruction of a BPF program, or refuses the
// instruction. adjust_reg_alu is the entry: two numbers go to scalar_alu, and a pointer with a
// number goes to adjust_ptr_alu. Both overwrite the destination's tracked register and return zero
// or a negative errno. A number is tracked as known bits plus signed and unsigned ranges in 64 and
// 32 bits, which the scalar helpers update separately before reg_sync_bounds runs. Pointer adds
// and subtracts pass the speculation guard before and after the math, and the guard's findings sit
// in insn_aux, shared by the paths that reach one instruction.
const char *const bpf_alu_op_names[16] = {
    "+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=", "neg", "%=", "^=", "=", "s>>=", "endian", "?", "?",
};

// The limit is exclusive on both sides. Two offsets that each stay below 2^29 in size add up to
// less than 2^30, which still fits the s32 field off.
static constexpr s64 PTR_OFF_LIMIT = 1 << 29;

namespace {

// The operation sits in the high four bits of the opcode, so the shift turns it into an index from
// 0 to 15; BPF_ARSH, 0xc0, gives 12 and "s>>=".
const char *op_name(const bpf_insn *insn) { return bpf_alu_op_names[BPF_OP(insn->code) >> 4]; }

template <typename T> T max_of(T a, T b) { return a > b ? a : b; }
template <typename T> T min_of(T a, T b) { return a < b ? a : b; }

// Sum or difference of signed bounds; false on overflow.
template <typename S> bool s_add(S a, S b, S *r) { return !__builtin_add_overflow(a, b, r); }
// On overflow *r still receives the wrapped result, so callers compute into temporaries and copy
// them only when both ends have passed.
template <typename S> bool s_sub(S a, S b, S *r) { return !__builtin_sub_overflow(a, b, r); }

// Adds range ends pairwise: [1,5] plus [10,20] gives [11,25]. If either end overflows, that range
// becomes the full one, because wrapped values could land on both sides of the old ends. The four
// ranges fail independently: -1 plus 1 overflows as unsigned, yet the signed range still gives
// exactly 0.
void scalar_add(bpf_tracked_reg *d, const bpf_tracked_reg *s)
{
    s32 a32, b32;
    if (s_add(d->s32_min_value, s->s32_min_value, &a32) && s_add(d->s32_max_value, s->s32_max_value, &b32)) {
        d->s32_min_value = a32;
        d->s32_max_value = b32;
    } else {
        d->s32_min_value = S32_MIN;
        d->s32_max_value = S32_MAX;
    }
    u32 ua32, ub32;
    if (!__builtin_add_overflow(d->u32_min_value, s->u32_min_value, &ua32) &&
        !__builtin_add_overflow(d->u32_max_value, s->u32_max_value, &ub32)) {
        d->u32_min_value = ua32;
        d->u32_max_value = ub32;
    } else {
        d->u32_min_value = 0;
        d->u32_max_value = U32_MAX;
    }
    s64 a, b;
    if (s_add(d->smin_value, s->smin_value, &a) && s_add(d->smax_value, s->smax_value, &b)) {
        d->smin_value = a;
        d->smax_value = b;
    } else {
        d->smin_value = S64_MIN;
        d->smax_value = S64_MAX;
    }
    u64 ua, ub;
    if (!__builtin_add_overflow(d->umin_value, s->umin_value, &ua) &&
        !__builtin_add_overflow(d->umax_value, s->umax_value, &ub)) {
        d->umin_value = ua;
        d->umax_value = ub;
    } else {
        d->umin_value = 0;
        d->umax_value = U64_MAX;
    }
    d->var_off = tnum_plus(d->var_off, s->var_off);
}

// The smallest result takes away the other side's largest value, and the largest result its
// smallest, so [10,20] minus [1,3] gives [7,19].
void scalar_sub(bpf_tracked_reg *d, const bpf_tracked_reg *s)
{
    s32 a32, b32;
    if (s_sub(d->s32_min_value, s->s32_max_value, &a32) && s_sub(d->s32_max_value, s->s32_min_value, &b32)) {
        d->s32_min_value = a32;
        d->s32_max_value = b32;
    } else {
        d->s32_min_value = S32_MIN;
        d->s32_max_value = S32_MAX;
    }
    // If the lowest minuend is below the highest subtrahend, some pair of values borrows and
    // wraps, so nothing is known. Otherwise the second subtraction cannot borrow either, since its
    // left side is no smaller and its right side no larger.
    if (d->u32_min_value < s->u32_max_value) {
        d->u32_min_value = 0;
        d->u32_max_value = U32_MAX;
    } else {
        d->u32_min_value -= s->u32_max_value;
        d->u32_max_value -= s->u32_min_value;
    }
    s64 a, b;
    if (s_sub(d->smin_value, s->smax_value, &a) && s_sub(d->smax_value, s->smin_value, &b)) {
        d->smin_value = a;
        d->smax_value = b;
    } else {
        d->smin_value = S64_MIN;
        d->smax_value = S64_MAX;
    }
    if (d->umin_value < s->umax_value) {
        d->umin_value = 0;
        d->umax_value = U64_MAX;
    } else {
        d->umin_value -= s->umax_value;
        d->umax_value -= s->umin_value;
    }
    d->var_off = tnum_minus(d->var_off, s->var_off);
}

// Range ends are multiplied only when both factors are non-negative and fit in half the width, so
// the product cannot overflow: 0xffff times 0xffff is 0xfffe0001, which still fits in a u32. The
// 64-bit half uses U32_MAX as its limit for the same reason.
void scalar_mul(bpf_tracked_reg *d, const bpf_tracked_reg *s)
{
    d->var_off = tnum_times(d->var_off, s->var_off);
    if (s->s32_min_value < 0 || d->s32_min_value < 0 || s->u32_max_value > 0xffff || d->u32_max_value > 0xffff) {
        reg_unbounded_32(d);
    } else {
        d->u32_min_value *= s->u32_min_value;
        d->u32_max_value *= s->u32_max_value;
        // A product may fit the unsigned type and still have its top bit set, as 0xfffe0001 does.
        // Read as signed it would be negative, so the signed range is given up.
        if (d->u32_max_value > (u32)S32_MAX) {
            d->s32_min_value = S32_MIN;
            d->s32_max_value = S32_MAX;
        } else {
            d->s32_min_value = (s32)d->u32_min_value;
            d->s32_max_value = (s32)d->u32_max_value;
        }
    }
    if (s->smin_value < 0 || d->smin_value < 0 || s->umax_value > U32_MAX || d->umax_value > U32_MAX) {
        reg_unbounded_64(d);
    } else {
        d->umin_value *= s->umin_value;
        d->umax_value *= s->umax_value;
        if (d->umax_value > (u64)S64_MAX) {
            d->smin_value = S64_MIN;
            d->smax_value = S64_MAX;
        } else {
            d->smin_value = (s64)d->umin_value;
            d->smax_value = (s64)d->umax_value;
        }
    }
}

// Collapses the 32-bit ranges to one value; 0xfffffffe is stored as -2 signed and 4294967294
// unsigned. The 64-bit ranges are left alone, so the caller still has to set them.
void set_low32_known(bpf_tracked_reg *d, u32 v)
{
    d->var_off = tnum_with_low32(d->var_off, v);
    d->s32_min_value = d->s32_max_value = (s32)v;
    d->u32_min_value = d->u32_max_value = v;
}

// and, or and xor share their shape; op picks the unsigned rule.
void scalar_bitwise(bpf_tracked_reg *d, const bpf_tracked_reg *s, u8 op)
{
    // These three read the operands' known bits, so they have to come before var_off is
    // overwritten with the result.
    const tnum before = d->var_off;
    const bool low_known = tnum_low32_is_known(before) && tnum_low32_is_known(s->var_off);
    const bool known = tnum_is_known(before) && tnum_is_known(s->var_off);
    if (op == BPF_AND)
        d->var_off = tnum_bitand(before, s->var_off);
    else if (op == BPF_OR)
        d->var_off = tnum_bitor(before, s->var_off);
    else
        d->var_off = tnum_bitxor(before, s->var_off);
    const tnum t32 = tnum_low32(d->var_off);
    if (low_known) {
        set_low32_known(d, (u32)d->var_off.bits);
    } else {
        const bool nonneg = d->s32_min_value >= 0 && s->s32_min_value >= 0;
        // AND cannot exceed either operand, and its known one bits form the floor. OR cannot drop
        // below the larger minimum, and setting the unknown bits as well gives its ceiling. XOR
        // can go either way, so only the result's bits count: bits 4 with wild 3 means [4,7]. The
        // 64-bit half below uses the same rules.
        if (op == BPF_AND) {
            d->u32_min_value = (u32)t32.bits;
            d->u32_max_value = min_of(d->u32_max_value, s->u32_max_value);
        } else if (op == BPF_OR) {
            d->u32_min_value = max_of(d->u32_min_value, s->u32_min_value);
            d->u32_max_value = (u32)(t32.bits | t32.wild);
        } else {
            d->u32_min_value = (u32)t32.bits;
            d->u32_max_value = (u32)(t32.bits | t32.wild);
        }
        if (nonneg) {
            d->s32_min_value = (s32)d->u32_min_value;
            d->s32_max_value = (s32)d->u32_max_value;
        } else {
            d->s32_min_value = S32_MIN;
            d->s32_max_value = S32_MAX;
        }
    }
    // With both operands fully known the bit result is the exact value, so it replaces the ranges
    // and no further reasoning is needed.
    if (known) {
        reg_set_known(d, d->var_off.bits);
        return;
    }
    const bool nonneg = d->smin_value >= 0 && s->smin_value >= 0;
    if (op == BPF_AND) {
        d->umin_value = d->var_off.bits;
        d->umax_value = min_of(d->umax_value, s->umax_value);
    } else if (op == BPF_OR) {
        d->umin_value = max_of(d->umin_value, s->umin_value);
        d->umax_value = d->var_off.bits | d->var_off.wild;
    } else {
        d->umin_value = d->var_off.bits;
        d->umax_value = d->var_off.bits | d->var_off.wild;
    }
    // A signed reading of the unsigned pair is sound only for values
    // below 2^63.
    if (nonneg && d->umax_value <= (u64)S64_MAX) {
        d->smin_value = (s64)d->umin_value;
        d->smax_value = (s64)d->umax_value;
    } else {
        d->smin_value = S64_MIN;
        d->smax_value = S64_MAX;
    }
    // Known bits can be tighter than the rules above. With an operand of 1 or 3 ORed with 8, the
    // larger minimum is 8, but the known bits 9 show that the result is at least 9.
    reg32_bounds_from_var_off(d);
    reg_bounds_from_var_off(d);
}

// The signed range is dropped because a left shift can move a one into the sign bit. The unsigned
// range survives only if the largest value stays at or below 2^31 after the shift: for a shift of
// 4 the limit is 2^27, so a maximum of 100 becomes 1600.
void lsh32_bounds(bpf_tracked_reg *d, u64 amin, u64 amax)
{
    d->s32_min_value = S32_MIN;
    d->s32_max_value = S32_MAX;
    // The test for amax above 31 has to come first: a 64-bit shift may pass up to 63 here, and 31
    // - amax would then wrap to a huge shift count.
    if (amax > 31 || d->u32_max_value > (1ULL << (31 - amax))) {
        d->u32_min_value = 0;
        d->u32_max_value = U32_MAX;
    } else {
        d->u32_min_value <<= amin;
        d->u32_max_value <<= amax;
    }
}

// scalar_alu lets only known shift amounts through, so amin equals amax here and in the right
// shifts. That is why var_off can be shifted by amin alone; a real range of amounts would need
// more than one shifted bit pattern.
void scalar_lsh(bpf_tracked_reg *d, u64 amin, u64 amax, bool alu32)
{
    if (alu32) {
        lsh32_bounds(d, amin, amax);
        // A 32-bit shift says nothing from the old 64-bit ranges; scalar_alu rebuilds them from
        // the low half through reg_zext_32_to_64.
        reg_unbounded_64(d);
        d->var_off = tnum_low32(tnum_shl(tnum_low32(d->var_off), (u8)amin));
        reg32_bounds_from_var_off(d);
        return;
    }
    // A shift by exactly 32 moves the low half to the top, so non-negative 32-bit signed ends
    // carry over: an s32 maximum of 7 becomes 7 << 32. This has to run before lsh32_bounds, which
    // resets those ends.
    const s64 smax = (amin == 32 && amax == 32 && d->s32_max_value >= 0) ? (s64)d->s32_max_value << 32 : S64_MAX;
    const s64 smin = (amin == 32 && amax == 32 && d->s32_min_value >= 0) ? (s64)d->s32_min_value << 32 : S64_MIN;
    d->smax_value = smax;
    d->smin_value = smin;
    // The count 63 - amax cannot go below zero, because scalar_alu has already turned away 64-bit
    // shifts of 64 or more.
    if (d->umax_value > (1ULL << (63 - amax))) {
        d->umin_value = 0;
        d->umax_value = U64_MAX;
    } else {
        d->umin_value <<= amin;
        d->umax_value <<= amax;
    }
    lsh32_bounds(d, amin, amax);
    d->var_off = tnum_shl(d->var_off, (u8)amin);
    reg32_bounds_from_var_off(d);
    reg_bounds_from_var_off(d);
}

// The smallest result is the minimum shifted by the largest amount and the reverse for the
// maximum, so [0x100,0x1ff] shifted by 4 gives [0x10,0x1f]. Zeros enter at the sign bit, so a
// negative input may turn positive and the old signed range no longer holds.
void scalar_rsh(bpf_tracked_reg *d, u64 amin, u64 amax, bool alu32)
{
    if (alu32) {
        d->s32_min_value = S32_MIN;
        d->s32_max_value = S32_MAX;
        d->var_off = tnum_shr(tnum_low32(d->var_off), (u8)amin);
        d->u32_min_value >>= amax;
        d->u32_max_value >>= amin;
        reg_unbounded_64(d);
        reg32_bounds_from_var_off(d);
        return;
    }
    d->smin_value = S64_MIN;
    d->smax_value = S64_MAX;
    d->var_off = tnum_shr(d->var_off, (u8)amin);
    d->umin_value >>= amax;
    d->umax_value >>= amin;
    // A 64-bit right shift pulls upper bits into the low half, so the old 32-bit ranges describe
    // bits that have moved away. They are reset and then refined from the shifted known bits.
    reg_unbounded_32(d);
    reg32_bounds_from_var_off(d);
    reg_bounds_from_var_off(d);
}

// Copies of the sign bit enter from the left, which keeps signed order, so both ends shift alike:
// [-8,20] by 2 gives [-2,5]. Unsigned order is not kept in this way, so those ranges restart from
// full and are narrowed by the known bits.
void scalar_arsh(bpf_tracked_reg *d, u64 amount, bool alu32)
{
    if (alu32) {
        d->s32_min_value >>= amount;
        d->s32_max_value >>= amount;
        // The width of 32 makes bit 31 the sign bit that is copied down; the upper half of the old
        // value plays no part.
        d->var_off = tnum_sar(tnum_low32(d->var_off), (u8)amount, 32);
        d->u32_min_value = 0;
        d->u32_max_value = U32_MAX;
        reg_unbounded_64(d);
        reg32_bounds_from_var_off(d);
        return;
    }
    d->smin_value >>= amount;
    d->smax_value >>= amount;
    d->var_off = tnum_sar(d->var_off, (u8)amount, 64);
    d->umin_value = 0;
    d->umax_value = U64_MAX;
    reg_unbounded_32(d);
    reg32_bounds_from_var_off(d);
    reg_bounds_from_var_off(d);
}

// Turns a reason code from the guard functions into a log message; the return value is -EACCES
// whichever reason is given.
int spec_guard_error(bpf_verify_ctx *ctx, const bpf_insn *insn, int reason, const bpf_tracked_reg *off_reg,
                     const bpf_tracked_reg *dst_reg)
{
    static const char err[] = "pointer arithmetic with it prohibited for !root";
    const char *op = BPF_OP(insn->code) == BPF_ADD ? "add" : "sub";
    const u32 dst = bpf_dst_reg(*insn), src = bpf_src_reg(*insn);
    switch (reason) {
    // Reason -1 is about the number, so it names dst only when the number sits there. Reason -2 is
    // about the pointer and picks the other register.
    case -1:
        bpf_verifier_printf(ctx, "R%d has unknown scalar with mixed signed bounds, %s\n",
                            off_reg == dst_reg ? dst : src, err);
        break;
    case -2:
        bpf_verifier_printf(ctx, "R%d has pointer with unsupported alu operation, %s\n",
                            off_reg == dst_reg ? src : dst, err);
        break;
    case -3:
        bpf_verifier_printf(ctx, "R%d tried to %s from different maps, paths or scalars, %s\n", dst, op, err);
        break;
    case -4:
        bpf_verifier_printf(ctx, "R%d tried to %s beyond pointer bounds, %s\n", dst, op, err);
        break;
    case -5:
        bpf_verifier_printf(ctx, "R%d could not be pushed for speculative verification, %s\n", dst, err);
        break;
    default:
        bpf_verifier_printf(ctx, "verifier internal error: unknown reason (%d)\n", reason);
        break;
    }
    return -EACCES;
}

// Carries the first guard pass's findings to the second. The second pass relies on mask_left and
// on the earlier limit, so the same object has to go through both calls.
struct spec_info {
    u8 spec_alu_state;
    u32 spec_alu_limit;
    bool mask_left;
};

// Measures how far the pointer lies from the edge that matters, or returns a reason code. Only
// stack and map-value pointers are supported.
int spec_ptr_limit(const bpf_tracked_reg *ptr, bool mask_left, u32 *limit)
{
    u32 max, lim;
    if (ptr->type == RT_STACK) {
        // Stack offsets are negative, so negating one gives the distance to the frame top: -16
        // gives 16. The extra 1 for leftward moves admits a pointer exactly at the bottom,
        // BPF_MAX_STACK away.
        max = BPF_MAX_STACK + (mask_left ? 1 : 0);
        lim = (u32)(-((s32)(u32)ptr->var_off.bits + ptr->off));
    } else if (ptr->type == RT_MAP_VALUE) {
        // Leftward moves start from the lowest possible position and others from the highest: a
        // umax of 8 with off 4 gives 12. Without a map max is 0, so the limit test below refuses
        // the pointer.
        max = ptr->map_ptr ? ptr->map_ptr->value_size : 0;
        lim = (u32)(mask_left ? (u64)ptr->smin_value : ptr->umax_value) + (u32)ptr->off;
    } else {
        return -2;
    }
    // Both sides are unsigned, so a position on the wrong side of the edge, such as stack offset
    // +8, becomes a huge number and is refused too.
    if (lim >= max)
        return -4;
    *limit = lim;
    return 0;
}

// Runs twice for each pointer add or subtract. With commit false, before the math, it settles
// direction, state and starting limit in info and may queue a speculative path. With commit true,
// ptr_reg is the moved pointer and the final limit goes into insn_aux. Immediate operands skip
// both passes.
int spec_guard_ptr_alu(bpf_verify_ctx *ctx, const bpf_insn *insn, const bpf_tracked_reg *ptr_reg,
                       const bpf_tracked_reg *off_reg, bpf_tracked_reg *dst_reg, spec_info *info, bool commit)
{
    if (ctx->no_spec_v1_guard || BPF_SRC(insn->code) == BPF_K)
        return 0;
    const bool off_is_imm = tnum_is_known(off_reg->var_off);
    // A path that is itself speculative records no state or limit; it goes straight to the part
    // that queues a path.
    if (!ctx->live_state->is_speculative) {
        const bool off_is_neg = off_reg->smin_value < 0;
        const u8 op = BPF_OP(insn->code);
        if (!commit) {
            // A range such as [-4,4] could move the pointer either way, so no single masking
            // direction would fit.
            if (!off_is_imm && (off_reg->smin_value < 0) != (off_reg->smax_value < 0))
                return -1;
            info->mask_left = (op == BPF_ADD && off_is_neg) || (op == BPF_SUB && !off_is_neg);
        }
        u32 limit;
        int r = spec_ptr_limit(ptr_reg, info->mask_left, &limit);
        if (r)
            return r;
        u8 state;
        if (commit) {
            state = info->spec_alu_state;
            // The gap between the limits before and after the math is how far the pointer can
            // move. For a map value at offset 4 plus a number in [0,31], the limits are 4 and 35,
            // so 31 is stored.
            limit = info->spec_alu_limit > limit ? info->spec_alu_limit - limit : limit - info->spec_alu_limit;
        } else {
            state = (ptr_reg == dst_reg ? ALU_SAN_SRC : ALU_SAN_DST) | (off_is_neg ? ALU_NEG_VALUE : 0) |
                    (off_is_imm ? ALU_IMMEDIATE : 0);
            if (!off_is_imm)
                ctx->alu_limit_retry = 1;
        }
        u8 *aux_state = commit ? &ctx->insn_aux[ctx->cur_insn].spec_alu_state : &info->spec_alu_state;
        u32 *aux_limit = commit ? &ctx->insn_aux[ctx->cur_insn].spec_alu_limit : &info->spec_alu_limit;
        // The record belongs to the instruction, not to the path. If another path has already
        // stored a different state or limit, one mask cannot serve both, so the program is
        // refused.
        if (commit && *aux_state && (*aux_state != state || *aux_limit != limit))
            return -3;
        *aux_state = state;
        *aux_limit = limit;
    }
    if (commit || off_is_imm)
        return 0;
    // Explore the path that a masked operand would take.
    bpf_tracked_reg saved;
    // The queued path resumes after this instruction with dst holding the unmoved pointer, as if
    // the number had been masked to zero. If the number lives in dst, the pointer is copied there
    // for the push and the number is put back afterwards. The parent link and liveness stay, since
    // they belong to the dst slot.
    const bool swap = ptr_reg != dst_reg;
    if (swap) {
        saved = *dst_reg;
        bpf_tracked_reg *parent = dst_reg->parent_reg;
        const u32 live = dst_reg->liveness;
        *dst_reg = *ptr_reg;
        dst_reg->parent_reg = parent;
        dst_reg->liveness = live;
    }
    bpf_vstate *pushed = push_speculative_path(ctx, nullptr, ctx->cur_insn + 1, ctx->cur_insn);
    if (!pushed)
        return -5;
    if (swap)
        *dst_reg = saved;
    return 0;
}

// One-byte map-value access at the pointer's offset stays inside the value.
bool map_value_byte_ok(const bpf_tracked_reg *reg)
{
    if (!reg->map_ptr)
        return false;
    // The +1 accounts for the single byte accessed. With value_size 16 and off 8, a umax of 7
    // gives 16 and passes, while 8 gives 17 and fails. The cap on umax rules out values large
    // enough to wrap this sum.
    const s64 lo = reg->smin_value + reg->off;
    const u64 hi = reg->umax_value + (u64)(s64)reg->off + 1;
    return reg->smin_value >= 0 && lo >= 0 && reg->umax_value < (1ULL << 29) && hi <= reg->map_ptr->value_size;
}

// Checks the moved pointer at the arithmetic itself, before it is used for a load or store.
// Pointer types other than map value and stack pass unchanged.
int spec_check_ptr_bounds(bpf_verify_ctx *ctx, const bpf_tracked_reg *dst, u32 dst_no)
{
    if (ctx->no_spec_v1_guard)
        return 0;
    if (dst->type == RT_MAP_VALUE) {
        if (!map_value_byte_ok(dst)) {
            bpf_verifier_printf(ctx, "R%d pointer arithmetic of map value goes out of range, prohibited for !root\n",
                                dst_no);
            return -EACCES;
        }
    } else if (dst->type == RT_STACK) {
        const s64 off = (s64)dst->var_off.bits + dst->off;
        if (!tnum_is_known(dst->var_off)) {
            char tn[48];
            tnum_strn(tn, sizeof(tn), dst->var_off);
            bpf_verifier_printf(ctx, "R%d variable stack access prohibited for !root, var_off=%s off=%d\n", dst_no,
                                tn, (int)((s32)(u32)dst->var_off.bits + dst->off));
            return -EACCES;
        }
        // Valid offsets run from -BPF_MAX_STACK to -1, so the frame top itself, offset 0, is
        // refused here.
        if (off < -(s64)BPF_MAX_STACK || off >= 0) {
            bpf_verifier_printf(ctx, "R%d stack pointer arithmetic goes out of range, prohibited for !root; off=%d\n",
                                dst_no, (int)off);
            return -EACCES;
        }
    }
    return 0;
}

// Scalar arithmetic of dst with src; both are numbers.
int scalar_alu(bpf_verify_ctx *ctx, const bpf_insn *insn, bpf_tracked_reg *dst, const bpf_tracked_reg *src)
{
    const bool alu32 = BPF_CLASS(insn->code) == BPF_ALU;
    const u8 op = BPF_OP(insn->code);
    bool known;
    if (alu32) {
        known = tnum_low32_is_known(src->var_off);
        // A known value with unequal ends, or a minimum above its maximum, is a contradiction. The
        // result then becomes unknown instead of being computed from bad ranges, and this is not
        // an error. The 64-bit branch does the same.
        if ((known && (src->s32_min_value != src->s32_max_value || src->u32_min_value != src->u32_max_value)) ||
            src->s32_min_value > src->s32_max_value || src->u32_min_value > src->u32_max_value) {
            reg_set_unknown(ctx, dst);
            return 0;
        }
    } else {
        known = tnum_is_known(src->var_off);
        if ((known && (src->smin_value != src->smax_value || src->umin_value != src->umax_value)) ||
            src->smin_value > src->smax_value || src->umin_value > src->umax_value) {
            reg_set_unknown(ctx, dst);
            return 0;
        }
    }
    // Only add, subtract and AND work with a range on the right. The other operations need a known
    // operand, and the helpers below rely on that.
    if (!known && op != BPF_ADD && op != BPF_SUB && op != BPF_AND) {
        reg_set_unknown(ctx, dst);
        return 0;
    }
    if ((op == BPF_ADD || op == BPF_SUB) && BPF_SRC(insn->code) == BPF_X && !ctx->no_spec_v1_guard) {
        bpf_insn_aux *aux = &ctx->insn_aux[ctx->cur_insn];
        // If another path used this same instruction for pointer arithmetic, its stored mask would
        // be wrong for plain numbers, so the two uses cannot coexist.
        if (aux->spec_alu_state && (aux->spec_alu_state != ALU_NON_POINTER || aux->spec_alu_limit))
            return spec_guard_error(ctx, insn, -3, src, dst);
        aux->spec_alu_state = ALU_NON_POINTER;
        aux->spec_alu_limit = 0;
    }
    const u64 bitness = alu32 ? 32 : 64;
    const u64 amin = alu32 ? src->u32_min_value : src->umin_value;
    const u64 amax = alu32 ? src->u32_max_value : src->umax_value;
    switch (op) {
    case BPF_ADD:
        scalar_add(dst, src);
        break;
    case BPF_SUB:
        scalar_sub(dst, src);
        break;
    case BPF_MUL:
        scalar_mul(dst, src);
        break;
    case BPF_AND:
    case BPF_OR:
    case BPF_XOR:
        scalar_bitwise(dst, src, op);
        break;
    case BPF_LSH:
    case BPF_RSH:
    case BPF_ARSH:
        // A shift as wide as the operand or wider has no useful result to track, and stopping here
        // keeps the shift counts in the helpers within range.
        if (amax >= bitness) {
            reg_set_unknown(ctx, dst);
            return 0;
        }
        if (op == BPF_LSH)
            scalar_lsh(dst, amin, amax, alu32);
        else if (op == BPF_RSH)
            scalar_rsh(dst, amin, amax, alu32);
        else
            scalar_arsh(dst, amin, alu32);
        break;
    default:
        reg_set_unknown(ctx, dst);
        return 0;
    }
    // A 32-bit operation clears the upper half of the register, so the 64-bit ranges are derived
    // from the low half before the views are reconciled.
    if (alu32)
        reg_zext_32_to_64(dst);
    reg_sync_bounds(dst);
    return 0;
}

} // namespace

// Applied to the number, to the old pointer and to the result, so neither the inputs nor the
// outcome can reach 2^29 in size through a known value, the fixed offset or the signed minimum.
bool ptr_offset_sane(bpf_verify_ctx *ctx, const bpf_tracked_reg *reg, u32 type)
{
    const char *name = bpf_reg_type_name(type);
    if (tnum_is_known(reg->var_off)) {
        const s64 v = (s64)reg->var_off.bits;
        if (v >= PTR_OFF_LIMIT || v <= -PTR_OFF_LIMIT) {
            bpf_verifier_printf(ctx, "math between %s pointer and %lld is not allowed\n", name, (long long)v);
            return false;
        }
    }
    if (reg->off >= PTR_OFF_LIMIT || reg->off <= -PTR_OFF_LIMIT) {
        bpf_verifier_printf(ctx, "%s pointer offset %d is not allowed\n", name, reg->off);
        return false;
    }
    // The range test below would catch S64_MIN as well; testing it first gives a message that says
    // the minimum is unbounded.
    if (reg->smin_value == S64_MIN) {
        bpf_verifier_printf(ctx, "math between %s pointer and register with unbounded min value is not allowed\n",
                            name);
        return false;
    }
    if (reg->smin_value >= PTR_OFF_LIMIT || reg->smin_value <= -PTR_OFF_LIMIT) {
        bpf_verifier_printf(ctx, "value %lld makes %s pointer be out of bounds\n", (long long)reg->smin_value, name);
        return false;
    }
    return true;
}

// Moves a pointer by a number, where either may be the dst register. The order matters: type rules
// first, then copies of the operands, the first guard pass while the old offset is still there,
// the math, the checks on the result, and last the committing guard pass.
int adjust_ptr_alu(bpf_verify_ctx *ctx, const bpf_insn *insn, bpf_tracked_reg *ptr_reg, bpf_tracked_reg *off_reg)
{
    bpf_tracked_reg *regs = cur_regs(ctx);
    const u32 dst_no = bpf_dst_reg(*insn);
    bpf_tracked_reg *dst = &regs[dst_no];
    const u8 op = BPF_OP(insn->code);
    const bool known = tnum_is_known(off_reg->var_off);
    const s64 smin = off_reg->smin_value, smax = off_reg->smax_value;
    const u64 umin = off_reg->umin_value, umax = off_reg->umax_value;

    if ((known && (smin != smax || umin != umax)) || smin > smax || umin > umax) {
        mark_reg_unknown(ctx, regs, dst_no);
        return 0;
    }
    // Cutting a pointer to 32 bits leaves no usable pointer. With priv_ptr_leaks a subtraction may
    // still yield an unknown number; anything else is refused.
    if (BPF_CLASS(insn->code) != BPF_ALU64) {
        if (op == BPF_SUB && ctx->priv_ptr_leaks) {
            mark_reg_unknown(ctx, regs, dst_no);
            return 0;
        }
        bpf_verifier_printf(ctx, "R%d 32-bit pointer arithmetic prohibited\n", dst_no);
        return -EACCES;
    }
    const u32 ptype = ptr_reg->type;
    if (ptype == RT_MAP_VALUE_OR_NULL) {
        bpf_verifier_printf(ctx, "R%d pointer arithmetic on %s prohibited, null-check it first\n", dst_no,
                            bpf_reg_type_name(ptype));
        return -EACCES;
    }
    // Adding a known zero leaves a map pointer as it was, so that one case is let through.
    const bool map_ptr_zero = ptype == RT_MAP_PTR && op == BPF_ADD && known && off_reg->var_off.bits == 0;
    if ((ptype == RT_MAP_PTR && !map_ptr_zero) || ptype == RT_PKT_END || ptype == RT_SOCK ||
        ptype == RT_SOCK_COMMON || ptype == RT_TCP_SOCK || ptype == RT_XDP_SOCK || reg_type_may_be_null(ptype)) {
        bpf_verifier_printf(ctx, "R%d pointer arithmetic on %s prohibited\n", dst_no, bpf_reg_type_name(ptype));
        return -EACCES;
    }
    // Copies first: dst may be either operand.
    const bpf_tracked_reg ptr = *ptr_reg;
    const bpf_tracked_reg offr = *off_reg;
    const bool dst_is_off = dst == off_reg;
    dst->type = ptype;
    dst->id = ptr.id;
    dst->frame_no = ptr.frame_no;
    if (!ptr_offset_sane(ctx, &offr, ptype) || !ptr_offset_sane(ctx, &ptr, ptype))
        return -EINVAL;
    reg_unbounded_32(dst);

    spec_info info = {};
    if (op == BPF_ADD || op == BPF_SUB) {
        int r = spec_guard_ptr_alu(ctx, insn, ptr_reg, off_reg, dst, &info, false);
        if (r < 0)
            return spec_guard_error(ctx, insn, r, off_reg, dst);
    }
    switch (op) {
    case BPF_ADD: {
        s32 noff;
        // A known number goes into the fixed offset, so off 8 plus 16 becomes 24 and the variable
        // part stays as it was. The pointer's ranges are still copied, because dst may have held
        // the number. If the sum does not fit in an s32, the variable path below takes over.
        if (known && !__builtin_add_overflow(ptr.off, (s64)offr.var_off.bits, &noff)) {
            dst->smin_value = ptr.smin_value;
            dst->smax_value = ptr.smax_value;
            dst->umin_value = ptr.umin_value;
            dst->umax_value = ptr.umax_value;
            dst->var_off = ptr.var_off;
            dst->map_ptr = ptr.map_ptr;
            dst->off = noff;
            break;
        }
        s64 a, b;
        if (s_add(ptr.smin_value, smin, &a) && s_add(ptr.smax_value, smax, &b)) {
            dst->smin_value = a;
            dst->smax_value = b;
        } else {
            dst->smin_value = S64_MIN;
            dst->smax_value = S64_MAX;
        }
        u64 ua, ub;
        if (!__builtin_add_overflow(ptr.umin_value, umin, &ua) && !__builtin_add_overflow(ptr.umax_value, umax, &ub)) {
            dst->umin_value = ua;
            dst->umax_value = ub;
        } else {
            dst->umin_value = 0;
            dst->umax_value = U64_MAX;
        }
        dst->var_off = tnum_plus(ptr.var_off, offr.var_off);
        dst->off = ptr.off;
        dst->map_ptr = ptr.map_ptr;
        // After an unknown move, an earlier packet range check no longer covers this pointer. A
        // fresh id separates it from pointers sharing the old one, and a zero range means it has
        // to be checked again.
        if (reg_type_is_pkt(ptype)) {
            dst->id = ++ctx->next_id;
            dst->map_ptr = nullptr;
            dst->pkt_range = 0;
        }
        break;
    }
    case BPF_SUB: {
        // Addition works in either order, but a number minus a pointer does not give a pointer, so
        // this order is refused.
        if (dst_is_off) {
            bpf_verifier_printf(ctx, "R%d tried to subtract pointer from scalar\n", dst_no);
            return -EACCES;
        }
        if (ptype == RT_STACK) {
            bpf_verifier_printf(ctx, "R%d subtraction from stack pointer prohibited\n", dst_no);
            return -EACCES;
        }
        s32 noff;
        if (known && !__builtin_sub_overflow(ptr.off, (s64)offr.var_off.bits, &noff)) {
            dst->smin_value = ptr.smin_value;
            dst->smax_value = ptr.smax_value;
            dst->umin_value = ptr.umin_value;
            dst->umax_value = ptr.umax_value;
            dst->var_off = ptr.var_off;
            dst->id = ptr.id;
            dst->map_ptr = ptr.map_ptr;
            dst->off = noff;
            break;
        }
        s64 a, b;
        if (s_sub(ptr.smin_value, smax, &a) && s_sub(ptr.smax_value, smin, &b)) {
            dst->smin_value = a;
            dst->smax_value = b;
        } else {
            dst->smin_value = S64_MIN;
            dst->smax_value = S64_MAX;
        }
        if (ptr.umin_value < umax) {
            dst->umin_value = 0;
            dst->umax_value = U64_MAX;
        } else {
            dst->umin_value = ptr.umin_value - umax;
            dst->umax_value = ptr.umax_value - umin;
        }
        dst->var_off = tnum_minus(ptr.var_off, offr.var_off);
        dst->off = ptr.off;
        dst->map_ptr = ptr.map_ptr;
        // Taking away a number that cannot be negative only moves the pointer back, so the range
        // is not reset. If the number may be negative, the pointer could move forward and the
        // range has to go.
        if (reg_type_is_pkt(ptype)) {
            dst->id = ++ctx->next_id;
            if (smin < 0) {
                dst->map_ptr = nullptr;
                dst->pkt_range = 0;
            }
        }
        break;
    }
    case BPF_AND:
    case BPF_OR:
    case BPF_XOR:
        bpf_verifier_printf(ctx, "R%d bitwise operator %s on pointer prohibited\n", dst_no, op_name(insn));
        return -EACCES;
    default:
        bpf_verifier_printf(ctx, "R%d pointer arithmetic with %s operator prohibited\n", dst_no, op_name(insn));
        return -EACCES;
    }
    if (!ptr_offset_sane(ctx, dst, ptype))
        return -EINVAL;
    reg_sync_bounds(dst);
    int r = spec_check_ptr_bounds(ctx, dst, dst_no);
    if (r)
        return r;
    if (op == BPF_ADD || op == BPF_SUB) {
        // dst now holds the moved pointer. If the number came from dst it has been overwritten, so
        // the copy taken earlier is passed instead.
        r = spec_guard_ptr_alu(ctx, insn, dst, off_reg == dst ? &offr : off_reg, dst, &info, true);
        if (r < 0)
            return spec_guard_error(ctx, insn, r, off_reg, dst);
    }
    return 0;
}

// Sorts the operands into pointer and number and marks the number's register as precise before any
// pointer move, because its value decides where the pointer ends up. Two pointers are refused,
// except for a subtraction with priv_ptr_leaks, whose result is an unknown number.
int adjust_reg_alu(bpf_verify_ctx *ctx, const bpf_insn *insn)
{
    bpf_tracked_reg *regs = cur_regs(ctx);
    const u32 dst_no = bpf_dst_reg(*insn);
    bpf_tracked_reg *dst = &regs[dst_no];
    if (dst->type == RT_SCALAR)
        dst->id = 0;
    if (BPF_SRC(insn->code) == BPF_X) {
        const u32 src_no = bpf_src_reg(*insn);
        bpf_tracked_reg *src = &regs[src_no];
        const bool src_ptr = src->type != RT_SCALAR, dst_ptr = dst->type != RT_SCALAR;
        if (src_ptr && dst_ptr) {
            if (BPF_OP(insn->code) == BPF_SUB && ctx->priv_ptr_leaks) {
                mark_reg_unknown(ctx, regs, dst_no);
                return 0;
            }
            bpf_verifier_printf(ctx, "R%d pointer %s pointer prohibited\n", dst_no, op_name(insn));
            return -EACCES;
        }
        if (src_ptr) {
            int r = precision_mark_chain(ctx, (int)ctx->live_state->cur_frame, (int)dst_no, -1);
            if (r)
                return r;
            return adjust_ptr_alu(ctx, insn, src, dst);
        }
        if (dst_ptr) {
            int r = precision_mark_chain(ctx, (int)ctx->live_state->cur_frame, (int)src_no, -1);
            if (r)
                return r;
            return adjust_ptr_alu(ctx, insn, dst, src);
        }
        // If the exact value of dst matters, the result depends on src just as much, so the
        // precision demand is passed on to src.
        if (dst->is_precise) {
            int r = precision_mark_chain(ctx, (int)ctx->live_state->cur_frame, (int)src_no, -1);
            if (r)
                return r;
        }
        return scalar_alu(ctx, insn, dst, src);
    }
    // The immediate is wrapped in a temporary register so that it takes the same paths as a
    // register operand. It is sign-extended first, so an imm of -1 becomes 0xffffffffffffffff.
    bpf_tracked_reg imm = {};
    imm.type = RT_SCALAR;
    reg_set_known(&imm, (u64)(s64)insn->imm);
    if (dst->type != RT_SCALAR)
        return adjust_ptr_alu(ctx, insn, dst, &imm);
    return scalar_alu(ctx, insn, dst, &imm);
}
