// Tracked registers: setting them known, unknown or uninitialised, keeping
// the tristate number and the four ranges consistent with one another, and
// the operand check with the read marks that pruning relies on.
#include <morvu/bpf_verifier.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

// Indexed directly by the RT_ type value, so the strings must stay in enum order. The assertion
// below catches a missing or extra entry but not two swapped ones, which would put a wrong type
// name into verifier messages.
static constexpr const char *reg_type_names[RT_TYPE_COUNT] = {
    "?",         "inv",          "ctx",        "map_ptr",      "map_value",  "map_value_or_null",
    "fp",        "pkt_meta",     "pkt",        "pkt_end",      "flow_keys",  "sock",
    "sock_or_null", "sock_common", "sock_common_or_null", "tcp_sock", "tcp_sock_or_null", "tp_buffer",
    "xdp_sock",  "ptr_",         "ptr_or_null_", "mem",        "mem_or_null", "rdonly_buf",
    "rdonly_buf_or_null", "rdwr_buf", "rdwr_buf_or_null", "percpu_ptr_",
};
static_assert(sizeof(reg_type_names) / sizeof(reg_type_names[0]) == RT_TYPE_COUNT);

const char *bpf_reg_type_name(u32 type) { return type < RT_TYPE_COUNT ? reg_type_names[type] : "?"; }

// The frame number, parent link, liveness, precision flag and low32_def_insn are left out of the
// comparison. Stack pointers into two different frames can therefore compare equal, and a caller
// for whom that matters has to test frame_no itself.
bool bpf_reg_identical(const bpf_tracked_reg *a, const bpf_tracked_reg *b)
{
    return a->type == b->type && a->map_ptr == b->map_ptr && a->off == b->off && a->id == b->id &&
           a->ref_obj_id == b->ref_obj_id && a->var_off.bits == b->var_off.bits &&
           a->var_off.wild == b->var_off.wild && a->smin_value == b->smin_value &&
           a->smax_value == b->smax_value && a->umin_value == b->umin_value && a->umax_value == b->umax_value &&
           a->s32_min_value == b->s32_min_value && a->s32_max_value == b->s32_max_value &&
           a->u32_min_value == b->u32_min_value && a->u32_max_value == b->u32_max_value;
}

static void reg_clear_identity(bpf_tracked_reg *reg)
{
    reg->map_ptr = nullptr;
    reg->off = 0;
    reg->id = 0;
    reg->ref_obj_id = 0;
}

// Collapses the tristate number and the four ranges onto one constant: 0xffffffff gives 64-bit
// bounds of 4294967295 but s32 bounds of -1. The type is left alone, so the caller must have set
// it or set it afterwards.
void reg_set_known(bpf_tracked_reg *reg, u64 imm)
{
    reg_clear_identity(reg);
    reg->var_off = tnum_from_const(imm);
    reg->smin_value = reg->smax_value = (s64)imm;
    reg->umin_value = reg->umax_value = imm;
    reg->s32_min_value = reg->s32_max_value = (s32)(u32)imm;
    reg->u32_min_value = reg->u32_max_value = (u32)imm;
}

// Widens the 64-bit ranges alone. var_off and the 32-bit ranges keep what they know, so a
// following reg_sync_bounds can narrow the 64-bit ranges again from the known bits.
void reg_unbounded_64(bpf_tracked_reg *reg)
{
    reg->smin_value = S64_MIN;
    reg->smax_value = S64_MAX;
    reg->umin_value = 0;
    reg->umax_value = U64_MAX;
}

void reg_unbounded_32(bpf_tracked_reg *reg)
{
    reg->s32_min_value = S32_MIN;
    reg->s32_max_value = S32_MAX;
    reg->u32_min_value = 0;
    reg->u32_max_value = U32_MAX;
}

void reg_unbounded(bpf_tracked_reg *reg)
{
    reg_unbounded_64(reg);
    reg_unbounded_32(reg);
}

// Liveness, the parent link and low32_def_insn survive this call. check_reg_operand relies on
// that, because it updates liveness and low32_def_insn before it marks an OP_DST register unknown.
void reg_set_unknown(bpf_verify_ctx *ctx, bpf_tracked_reg *reg)
{
    reg->type = RT_SCALAR;
    reg_clear_identity(reg);
    reg->var_off = tnum_all_wild;
    reg->frame_no = 0;
    // Unprivileged walks prune on exact values only.
    reg->is_precise = !ctx->priv_bpf;
    reg_unbounded(reg);
}

// Going through reg_set_unknown first drops stale bounds, ids and map pointers. The type has to be
// set last, since reg_set_unknown writes RT_SCALAR.
void reg_set_uninit(bpf_verify_ctx *ctx, bpf_tracked_reg *reg)
{
    reg_set_unknown(ctx, reg);
    reg->type = RT_UNINIT;
}

// A register number out of range here points to an inconsistency in the verifier itself. All
// registers are then made uninitialised, so that later source operands fail with "!read_ok"
// instead of being judged on stale state.
static bool mark_regno_valid(bpf_verify_ctx *ctx, bpf_tracked_reg *regs, u32 regno, const char *what)
{
    if (regno < BPF_REG_COUNT)
        return true;
    WARN_ON(true);
    bpf_verifier_printf(ctx, "%s(regs, %u)\n", what, regno);
    for (unsigned i = 0; i < BPF_REG_COUNT; i++)
        reg_set_uninit(ctx, &regs[i]);
    return false;
}

void mark_reg_known_zero(bpf_verify_ctx *ctx, bpf_tracked_reg *regs, u32 regno)
{
    if (mark_regno_valid(ctx, regs, regno, "mark_reg_known_zero"))
        reg_set_known(&regs[regno], 0);
}

void mark_reg_unknown(bpf_verify_ctx *ctx, bpf_tracked_reg *regs, u32 regno)
{
    if (mark_regno_valid(ctx, regs, regno, "mark_reg_unknown"))
        reg_set_unknown(ctx, &regs[regno]);
}

void mark_reg_not_init(bpf_verify_ctx *ctx, bpf_tracked_reg *regs, u32 regno)
{
    if (mark_regno_valid(ctx, regs, regno, "mark_reg_not_init"))
        reg_set_uninit(ctx, &regs[regno]);
}

template <typename T> static T max_of(T a, T b) { return a > b ? a : b; }
template <typename T> static T min_of(T a, T b) { return a < b ? a : b; }

// The signed minimum sets a wild sign bit and clears the other wild bits; the signed maximum does
// the reverse. With bits 4 and wild 3 the value lies in 4..7. Each result is intersected with the
// present bound, so a range can shrink here but not grow.
void reg_bounds_from_var_off(bpf_tracked_reg *reg)
{
    const tnum t = reg->var_off;
    reg->smin_value = max_of(reg->smin_value, (s64)(t.bits | (t.wild & (1ULL << 63))));
    reg->smax_value = min_of(reg->smax_value, (s64)(t.bits | (t.wild & (u64)S64_MAX)));
    reg->umin_value = max_of(reg->umin_value, t.bits);
    reg->umax_value = min_of(reg->umax_value, t.bits | t.wild);
}

void reg32_bounds_from_var_off(bpf_tracked_reg *reg)
{
    // With bits 0 and wild 0x80000001 the signed range becomes S32_MIN..1, while the unsigned one
    // becomes 0..0x80000001.
    const tnum t = tnum_low32(reg->var_off);
    reg->s32_min_value = max_of(reg->s32_min_value, (s32)(u32)(t.bits | (t.wild & 0x80000000ULL)));
    reg->s32_max_value = min_of(reg->s32_max_value, (s32)(u32)(t.bits | (t.wild & 0x7fffffffULL)));
    reg->u32_min_value = max_of(reg->u32_min_value, (u32)t.bits);
    reg->u32_max_value = min_of(reg->u32_max_value, (u32)(t.bits | t.wild));
}

static void reg32_deduce_bounds(bpf_tracked_reg *reg)
{
    // A signed range that does not cross zero keeps its order when cast to u32, so both views can
    // be intersected. For example, s32 -8..-2 with u32 0xfffffffa..0xffffffff leaves -6..-2 in
    // both.
    if (reg->s32_min_value >= 0 || reg->s32_max_value < 0) {
        const u32 lo = max_of((u32)reg->s32_min_value, reg->u32_min_value);
        const u32 hi = min_of((u32)reg->s32_max_value, reg->u32_max_value);
        reg->s32_min_value = (s32)lo;
        reg->u32_min_value = lo;
        reg->s32_max_value = (s32)hi;
        reg->u32_max_value = hi;
        return;
    }
    // The signed range crosses zero, but the unsigned one stays below 2^31, so the value cannot be
    // negative. The signed minimum is useless and comes from the unsigned side: s32 -5..10 with
    // u32 3..20 becomes 3..10 in both.
    if ((s32)reg->u32_max_value >= 0) {
        reg->s32_min_value = (s32)reg->u32_min_value;
        const u32 hi = min_of((u32)reg->s32_max_value, reg->u32_max_value);
        reg->s32_max_value = (s32)hi;
        reg->u32_max_value = hi;
    } else if ((s32)reg->u32_min_value < 0) {
        // The whole unsigned range has the top bit set, so the value is negative. Now the signed
        // maximum is the useless end and is replaced by u32_max_value.
        const u32 lo = max_of((u32)reg->s32_min_value, reg->u32_min_value);
        reg->s32_min_value = (s32)lo;
        reg->u32_min_value = lo;
        reg->s32_max_value = (s32)reg->u32_max_value;
    }
}

static void reg64_deduce_bounds(bpf_tracked_reg *reg)
{
    // Same cases as in reg32_deduce_bounds, at full width. If the signed range crosses zero and
    // the unsigned one spans 2^63, no case applies and the four bounds stay as they are.
    if (reg->smin_value >= 0 || reg->smax_value < 0) {
        const u64 lo = max_of((u64)reg->smin_value, reg->umin_value);
        const u64 hi = min_of((u64)reg->smax_value, reg->umax_value);
        reg->smin_value = (s64)lo;
        reg->umin_value = lo;
        reg->smax_value = (s64)hi;
        reg->umax_value = hi;
        return;
    }
    if ((s64)reg->umax_value >= 0) {
        reg->smin_value = (s64)reg->umin_value;
        const u64 hi = min_of((u64)reg->smax_value, reg->umax_value);
        reg->smax_value = (s64)hi;
        reg->umax_value = hi;
    } else if ((s64)reg->umin_value < 0) {
        const u64 lo = max_of((u64)reg->smin_value, reg->umin_value);
        reg->smin_value = (s64)lo;
        reg->umin_value = lo;
        reg->smax_value = (s64)reg->umax_value;
    }
}

static void reg_bound_offset(bpf_tracked_reg *reg)
{
    // Turns the ranges back into known bits. The upper half comes from the 64-bit range and the
    // lower half from the 32-bit one; a u32 range of 0..15 leaves at most the low four bits of
    // that half unknown. The halves do not overlap, so joining them with an or loses nothing.
    const tnum t64 = tnum_meet(reg->var_off, tnum_from_range(reg->umin_value, reg->umax_value));
    const tnum t32 = tnum_meet(tnum_low32(reg->var_off), tnum_from_range(reg->u32_min_value, reg->u32_max_value));
    reg->var_off = tnum_bitor(tnum_high32(t64), t32);
}

// The order matters. Known bits tighten the ranges, the signed and unsigned views tighten each
// other, and the result is folded into var_off. Bits learned in that last step can tighten the
// ranges again, hence the repeated first two steps.
void reg_sync_bounds(bpf_tracked_reg *reg)
{
    reg32_bounds_from_var_off(reg);
    reg_bounds_from_var_off(reg);
    reg32_deduce_bounds(reg);
    reg64_deduce_bounds(reg);
    reg_bound_offset(reg);
    reg32_bounds_from_var_off(reg);
    reg_bounds_from_var_off(reg);
}

void reg_bounds_64_into_32(bpf_tracked_reg *reg)
{
    reg_unbounded_32(reg);
    // A 64-bit range says something about the low half if both of its ends fit in 32 bits. Signed
    // and unsigned are tested apart because -1..5 fits s32, while the same values seen unsigned
    // span up to U64_MAX. A range that does not fit stays at the full width set above.
    if (reg->smin_value >= S32_MIN && reg->smax_value <= S32_MAX) {
        reg->s32_min_value = (s32)reg->smin_value;
        reg->s32_max_value = (s32)reg->smax_value;
    }
    if (reg->umin_value <= U32_MAX && reg->umax_value <= U32_MAX) {
        reg->u32_min_value = (u32)reg->umin_value;
        reg->u32_max_value = (u32)reg->umax_value;
    }
    reg_sync_bounds(reg);
}

// The 64-bit bounds of a value whose upper half is known zero.
static void reg_64_from_32(bpf_tracked_reg *reg)
{
    reg->umin_value = reg->u32_min_value;
    reg->umax_value = reg->u32_max_value;
    // A negative s32 turns into a large positive number when zero extended: -1 becomes 4294967295.
    // The signed bounds therefore carry over if both are non-negative, and otherwise 0..U32_MAX
    // covers the possible results.
    if (reg->s32_min_value >= 0 && reg->s32_max_value >= 0) {
        reg->smin_value = reg->s32_min_value;
        reg->smax_value = reg->s32_max_value;
    } else {
        reg->smin_value = 0;
        reg->smax_value = U32_MAX;
    }
}

void reg_bounds_32_into_64(bpf_tracked_reg *reg)
{
    // If an upper bit is set or unknown, the 32-bit ranges do not bound the full value. The 64-bit
    // ranges are then dropped and rebuilt from var_off.
    if (tnum_high32(reg->var_off).bits != 0 || tnum_high32(reg->var_off).wild != 0) {
        reg_unbounded_64(reg);
        reg_sync_bounds(reg);
        return;
    }
    reg_64_from_32(reg);
    reg_sync_bounds(reg);
}

// The upper half must be cut from var_off because reg_64_from_32 presumes it to be zero. Unlike
// reg_bounds_32_into_64, this does not end in reg_sync_bounds.
void reg_zext_32_to_64(bpf_tracked_reg *reg)
{
    reg->var_off = tnum_low32(reg->var_off);
    reg_64_from_32(reg);
}

// Tells whether the instruction uses all 64 bits of regno in the role given by kind.
// check_reg_operand derives the read mark and the zero-extension bookkeeping from the answer, so a
// wrong false would make a live upper half look unused. Unrecognised classes answer true for that
// reason.
bool bpf_insn_reg_is_64(const bpf_insn *insn, u32 regno, int kind)
{
    const u8 code = insn->code;
    const u8 cls = BPF_CLASS(code);
    const u8 op = BPF_OP(code);
    if (cls == BPF_JMP) {
        // Exit reads the whole R0; a helper returns 64 bits; the clobbered
        // registers of a call need no definition.
        if (op == BPF_EXIT)
            return true;
        if (op == BPF_CALL)
            return bpf_src_reg(*insn) != BPF_PSEUDO_CALL && kind != OP_SRC;
        return true;
    }
    if (cls == BPF_ALU64)
        return true;
    if (cls == BPF_ALU || cls == BPF_JMP32)
        return op == BPF_END && insn->imm == 64;
    if (cls == BPF_LDX) {
        // The source of a load is an address and is read whole, whatever the size of the access.
        if (kind == OP_SRC)
            return true;
        return BPF_SIZE(code) == BPF_DW;
    }
    if (cls == BPF_STX) {
        // The destination field of a store names the address register. If the same register is
        // also the stored value, the wider answer wins.
        if (regno == bpf_dst_reg(*insn))
            return true;
        return BPF_SIZE(code) == BPF_DW;
    }
    if (cls == BPF_ST)
        return true;
    if (cls == BPF_LD) {
        if (BPF_MODE(code) == BPF_IMM)
            return true;
        // Legacy packet loads define R0 with 32 bits.
        return kind == OP_SRC;
    }
    return true;
}

// Marks the register as read in its ancestor states, stopping where a state has written it, since
// a write hides older values. If the given parent is not state_reg's own, the first write mark is
// ignored. An ancestor with LIVE_DONE must not gain marks, so meeting one ends in -EFAULT.
int reg_mark_read(bpf_verify_ctx *ctx, bpf_tracked_reg *state_reg, bpf_tracked_reg *parent, u32 flag)
{
    bool writes = parent == state_reg->parent_reg;
    u32 walk = 0;
    bpf_tracked_reg *state = state_reg;
    while (parent) {
        if (writes && (state->liveness & LIVE_WRITTEN))
            break;
        if (parent->liveness & LIVE_DONE) {
            bpf_verifier_printf(ctx, "verifier BUG type %s var_off %lld off %d\n", bpf_reg_type_name(parent->type),
                                (long long)parent->var_off.bits, parent->off);
            return -EFAULT;
        }
        // An ancestor with this mark, or with the stronger 64-bit one, has already passed it up
        // its own chain, so the walk can end early.
        if ((parent->liveness & LIVE_READ) == flag || (parent->liveness & LIVE_READ64))
            break;
        parent->liveness |= flag;
        if (flag == LIVE_READ64)
            parent->liveness &= ~LIVE_READ32;
        state = parent;
        parent = state->parent_reg;
        writes = true;
        walk++;
    }
    if (walk > ctx->longest_mark_walk)
        ctx->longest_mark_walk = walk;
    return 0;
}

int check_reg_operand(bpf_verify_ctx *ctx, u32 regno, int kind)
{
    if (regno >= BPF_REG_COUNT) {
        bpf_verifier_printf(ctx, "R%d is invalid\n", (int)regno);
        return -EINVAL;
    }
    bpf_tracked_reg *regs = cur_regs(ctx);
    bpf_tracked_reg *reg = &regs[regno];
    const bpf_insn *insn = &ctx->prog->insnsi[ctx->cur_insn];
    const bool rw64 = bpf_insn_reg_is_64(insn, regno, kind);
    if (kind == OP_SRC) {
        if (reg->type == RT_UNINIT) {
            bpf_verifier_printf(ctx, "R%d !read_ok\n", (int)regno);
            return -EACCES;
        }
        // R10 cannot be redefined, so reading it needs no liveness mark.
        if (regno == BPF_REG_10)
            return 0;
        // low32_def_insn holds the instruction index plus one, so that 0 can mean no pending
        // 32-bit definition. A definition at index 4 is stored as 5 and flagged in insn_aux[4]
        // once a 64-bit read needs its upper half zeroed.
        if (rw64 && reg->low32_def_insn) {
            ctx->insn_aux[reg->low32_def_insn - 1].needs_zext = 1;
            reg->low32_def_insn = 0;
        }
        return reg_mark_read(ctx, reg, reg->parent_reg, rw64 ? LIVE_READ64 : LIVE_READ32);
    }
    if (regno == BPF_REG_10) {
        bpf_verifier_printf(ctx, "frame pointer is read only\n");
        return -EACCES;
    }
    reg->liveness |= LIVE_WRITTEN;
    reg->low32_def_insn = rw64 ? 0 : ctx->cur_insn + 1;
    // Other destination kinds keep the register's type and bounds, leaving the new value to the
    // caller.
    if (kind == OP_DST)
        mark_reg_unknown(ctx, regs, regno);
    return 0;
}
