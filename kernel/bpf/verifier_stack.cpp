// Stack accesses: each frame's 512 bytes below R10 modelled byte by byte
// (data, known zero, spilled register), with bounds, spills and fills,
// narrow and variable-offset accesses, ranges passed to helpers and the
// deepest byte each subprogram uses.
#include <morvu/bpf_vchecks.h>
#include <morvu/errno.h>

namespace {

// spi counts 8-byte slots downwards from R10 and idx counts bytes downwards inside a slot. Offset
// -1 is slot 0 byte 0, -8 is slot 0 byte 7 and -9 is slot 1 byte 0. Offsets must be negative, as 0
// would give an idx of -1.
struct byte_pos {
    int spi;
    int idx;
};
// Byte index 0 is the highest address of its slot.
byte_pos pos_of(int x) { return {(-x - 1) / 8, (-x - 1) % 8}; }

// Byte 7 is the lowest address of the slot, and stack_slot_spill fills from there whatever the
// size, so one test finds narrow and full spills alike.
bool slot_is_spill(const bpf_stack_slot *s) { return s->slot_type[7] == SLOT_SPILL; }

// Scalars are missing because stack_write_fixed handles them on a path of their own. An
// RT_TP_BUFFER pointer is not preserved and leaves plain data bytes behind.
bool type_is_spillable(u32 t) { return t != RT_SCALAR && t != RT_UNINIT && t != RT_TP_BUFFER; }

bool reg_is_known_zero(const bpf_tracked_reg *r) { return r->type == RT_SCALAR && tnum_equals_const(r->var_off, 0); }

bool scalar_unbounded(const bpf_tracked_reg *r)
{
    return tnum_is_all_wild(r->var_off) && r->smin_value == S64_MIN && r->smax_value == S64_MAX &&
           r->umin_value == 0 && r->umax_value == U64_MAX;
}

// The parent link and liveness belong to the place and not to the value in it. Taking them from
// the source would send later read marks up the wrong register's chain.
void copy_keep_links(bpf_tracked_reg *dst, const bpf_tracked_reg *src)
{
    bpf_tracked_reg *parent = dst->parent_reg;
    const u32 live = dst->liveness;
    *dst = *src;
    dst->parent_reg = parent;
    dst->liveness = live;
}

// A 4-byte spill sets bytes 4..7 to SLOT_SPILL and turns initialised bytes among 0..3 into
// SLOT_MISC, while invalid ones stay invalid. The slot counts as written for a full 8-byte spill
// alone, because after a narrower one the older bytes can still be read.
void stack_slot_spill(bpf_vframe *frame, int spi, const bpf_tracked_reg *reg, int size)
{
    bpf_stack_slot *s = &frame->stack_slots[spi];
    copy_keep_links(&s->spilled_reg, reg);
    if (size == 8)
        s->spilled_reg.liveness |= LIVE_WRITTEN;
    for (int i = 8 - size; i < 8; i++)
        s->slot_type[i] = SLOT_SPILL;
    for (int i = 0; i < 8 - size; i++)
        if (s->slot_type[i] != SLOT_INVALID)
            s->slot_type[i] = SLOT_MISC;
}

int mark_slot_read(bpf_verify_ctx *ctx, bpf_stack_slot *s)
{
    return reg_mark_read(ctx, &s->spilled_reg, s->spilled_reg.parent_reg, LIVE_READ64);
}

// Covers min up to but not including end. Loads zero extend, so if all the bytes are SLOT_ZERO the
// whole register is 0 whatever the size. mark_reg_unknown has to run first, because reg_set_known
// does not set the type.
void reg_from_stack_bytes(bpf_verify_ctx *ctx, bpf_vframe *frame, int min, int end, int dst)
{
    bool zero = true;
    for (int x = min; x < end && zero; x++) {
        const byte_pos p = pos_of(x);
        zero = frame->stack_slots[p.spi].slot_type[p.idx] == SLOT_ZERO;
    }
    bpf_tracked_reg *regs = cur_regs(ctx);
    if (zero) {
        mark_reg_unknown(ctx, regs, (u32)dst);
        reg_set_known(&regs[dst], 0);
        regs[dst].is_precise = true;
    } else {
        mark_reg_unknown(ctx, regs, (u32)dst);
    }
    regs[dst].liveness |= LIVE_WRITTEN;
}

int grow_stack(bpf_vframe *frame, int bytes)
{
    // Rounds up to whole slots: 9 bytes become 16, and 8 stay 8.
    return bpf_vframe_resize_stack(frame, (u32)((bytes + 7) & ~7), true);
}

} // namespace

void stack_depth_update(bpf_verify_ctx *ctx, const bpf_vframe *frame, int off)
{
    if (off >= 0)
        return;
    bpf_subprog_rec *sub = &ctx->subprogs[frame->subprog_no];
    if ((u32)-off > sub->stack_bytes)
        sub->stack_bytes = (u16)-off;
}

// Checks the full span an access may touch. reg->off is not read here, so a fixed offset held in
// the register has to arrive through off.
int stack_bounds_check(bpf_verify_ctx *ctx, u32 regno, int off, int size, int source, int type)
{
    const bpf_tracked_reg *reg = &cur_regs(ctx)[regno];
    const bpf_vframe *frame = ctx->live_state->frames[reg->frame_no];
    const char *extra = source == BPF_SRC_HELPER ? " indirect access to"
                        : type == BPF_ACCESS_READ ? " read from"
                                                  : " write to";
    s64 min, end;
    const bool known = tnum_is_known(reg->var_off);
    if (known) {
        min = (s64)reg->var_off.bits + off;
        end = min + size;
    } else {
        // This limit keeps the sums below small, and lets the variable-offset code convert the
        // same bounds to int without losing bits.
        if (reg->smax_value >= BPF_MAX_VAR_OFF || reg->smin_value <= -BPF_MAX_VAR_OFF) {
            bpf_verifier_printf(ctx, "invalid unbounded variable-offset%s stack R%d\n", extra, (int)regno);
            return -EACCES;
        }
        min = reg->smin_value + off;
        end = reg->smax_value + off + size;
    }
    // A read has to stay inside slots the frame already has, whereas a write may reach down to
    // BPF_MAX_STACK because grow_stack adds them. Helper accesses get the wide limit too;
    // stack_range_init_check then compares each byte it examines with stack_size.
    const s64 lower = (type == BPF_ACCESS_WRITE || source == BPF_SRC_HELPER) ? -(s64)BPF_MAX_STACK
                                                                            : -(s64)frame->stack_size;
    // An end of exactly 0 is allowed: 8 bytes at offset -8 finish right at R10.
    int err = 0;
    if (size < 0)
        err = -EFAULT;
    else if (min < lower || min >= 0)
        err = -EACCES;
    else if (end > 0)
        err = -EINVAL;
    if (!err)
        return 0;
    if (known) {
        bpf_verifier_printf(ctx, "invalid%s stack R%d off=%d size=%d\n", extra, (int)regno, (int)min, size);
    } else {
        char tn[48];
        tnum_strn(tn, sizeof(tn), reg->var_off);
        bpf_verifier_printf(ctx, "invalid variable-offset%s stack R%d var_off=%s size=%d\n", extra, (int)regno, tn,
                            size);
    }
    return err;
}

// A negative dst_regno means the value is not loaded into a register. The fixed-offset path
// indexes stack_slots directly, so its offset must have passed stack_bounds_check beforehand; the
// variable path gets that check from stack_range_init_check.
int stack_read_check(bpf_verify_ctx *ctx, u32 ptr_regno, int off, int size, int dst_regno)
{
    const bpf_tracked_reg *reg = &cur_regs(ctx)[ptr_regno];
    bpf_vframe *frame = ctx->live_state->frames[reg->frame_no];
    if (!tnum_is_known(reg->var_off)) {
        if (dst_regno < 0) {
            char tn[48];
            tnum_strn(tn, sizeof(tn), reg->var_off);
            bpf_verifier_printf(
                ctx, "variable offset stack pointer cannot be passed into helper function; var_off=%s off=%d size=%d\n",
                tn, off, size);
            return -EACCES;
        }
        const int min = (int)reg->smin_value + off, end = (int)reg->smax_value + off + size;
        int err = stack_range_init_check(ctx, ptr_regno, off, size, false, BPF_SRC_DIRECT, nullptr);
        if (err)
            return err;
        reg_from_stack_bytes(ctx, frame, min, end, dst_regno);
        return 0;
    }
    const int o = off + (int)(s64)reg->var_off.bits;
    const byte_pos p = pos_of(o);
    bpf_stack_slot *slot = &frame->stack_slots[p.spi];
    bpf_tracked_reg *regs = cur_regs(ctx);
    if (slot_is_spill(slot)) {
        int spill_size = 1;
        for (int i = 6; i >= 0 && slot->slot_type[i] == SLOT_SPILL; i--)
            spill_size++;
        // A pointer can be restored from a full spill by a full load and in no other way, since a
        // part of one has no tracked form. Scalars may be read in pieces.
        if (size != 8 || spill_size != 8) {
            if (slot->spilled_reg.type != RT_SCALAR) {
                bpf_vlog_source_line(ctx, (u32)ctx->cur_insn, "; ");
                bpf_verifier_printf(ctx, "invalid size of register fill\n");
                return -EACCES;
            }
            int err = mark_slot_read(ctx, slot);
            if (err || dst_regno < 0)
                return err;
            // The tracked value is restored if the load covers exactly the spilled bytes. After a
            // 4-byte spill at -8, a 4-byte load at -8 gets the bounds back, while a 2-byte load
            // there yields an unknown scalar.
            if (o % 8 == 0 && size == spill_size) {
                bpf_tracked_reg *dst = &regs[dst_regno];
                // By now dst carries the 32-bit definition of the current load. The spilled copy
                // holds an older one, so the current value is saved across the copy. The full
                // 8-byte fill further down keeps the spilled one, as the value's upper half still
                // stems from that earlier instruction.
                const s32 def = dst->low32_def_insn;
                copy_keep_links(dst, &slot->spilled_reg);
                dst->low32_def_insn = def;
            } else {
                for (int i = 0; i < size; i++) {
                    const byte_pos b = pos_of(o + i);
                    const u8 t = frame->stack_slots[b.spi].slot_type[b.idx];
                    if (t != SLOT_SPILL && t != SLOT_MISC) {
                        bpf_verifier_printf(ctx, "invalid read from stack off %d+%d size %d\n", o, i, size);
                        return -EACCES;
                    }
                }
                mark_reg_unknown(ctx, regs, (u32)dst_regno);
            }
            regs[dst_regno].liveness |= LIVE_WRITTEN;
            return 0;
        }
        if (dst_regno >= 0) {
            copy_keep_links(&regs[dst_regno], &slot->spilled_reg);
            regs[dst_regno].liveness |= LIVE_WRITTEN;
        } else if (!ctx->priv_ptr_leaks && reg_is_pointer(&slot->spilled_reg)) {
            // Without a destination the slot is used as a plain number, which would reveal a
            // pointer's value to a program lacking priv_ptr_leaks.
            bpf_verifier_printf(ctx, "leaking pointer from stack off %d\n", o);
            return -EACCES;
        }
        return mark_slot_read(ctx, slot);
    }
    for (int i = 0; i < size; i++) {
        const byte_pos b = pos_of(o + i);
        const u8 t = frame->stack_slots[b.spi].slot_type[b.idx];
        if (t != SLOT_MISC && t != SLOT_ZERO) {
            bpf_verifier_printf(ctx, "invalid read from stack off %d+%d size %d\n", o, i, size);
            return -EACCES;
        }
    }
    int err = mark_slot_read(ctx, slot);
    if (err)
        return err;
    if (dst_regno >= 0)
        reg_from_stack_bytes(ctx, frame, o, o + size, dst_regno);
    return 0;
}

// The store ends in one of four ways: a spilled scalar, a spilled immediate, a spilled pointer, or
// plain data bytes. grow_stack must come first, because the slot may not exist until then.
int stack_write_fixed(bpf_verify_ctx *ctx, bpf_vframe *frame, int o, int size, int value_regno, s32 insn_idx)
{
    const int slot = -o - 1, spi = slot / 8;
    int err = grow_stack(frame, slot + 1);
    if (err)
        return err;
    bpf_stack_slot *s = &frame->stack_slots[spi];
    bpf_tracked_reg *regs = cur_regs(ctx);
    const bpf_tracked_reg *val = value_regno >= 0 ? &regs[value_regno] : nullptr;
    const bpf_insn *insn = &ctx->prog->insnsi[insn_idx];
    if (!ctx->priv_ptr_leaks && size != 8 && slot_is_spill(s)) {
        bpf_verifier_printf(ctx, "attempt to corrupt spilled pointer on stack\n");
        return -EACCES;
    }
    // Under speculative store bypass a later load may still see the slot's old contents. The store
    // is flagged if it saves a pointer or overwrites bytes that are not already plain data or
    // zero.
    if (!ctx->no_spec_v4_guard) {
        bool barrier = val && type_is_spillable(val->type);
        for (int i = 0; i < size && !barrier; i++) {
            const byte_pos b = pos_of(o + i);
            const u8 t = frame->stack_slots[b.spi].slot_type[b.idx];
            barrier = t != SLOT_MISC && t != SLOT_ZERO;
        }
        if (barrier)
            ctx->insn_aux[insn_idx].spill_barrier = 1;
    }
    // A known zero is left to the byte marks below, which also serve loads of other sizes. A
    // scalar with no bounds has nothing worth keeping. The alignment test makes the spill start at
    // byte 7 of its slot.
    if (val && val->type == RT_SCALAR && o % 8 == 0 && !scalar_unbounded(val) && !reg_is_known_zero(val) &&
        ctx->priv_bpf) {
        // The backtracker follows stores through R10 only.
        if (bpf_dst_reg(*insn) != BPF_REG_10) {
            err = precision_mark_chain(ctx, (int)ctx->live_state->cur_frame, value_regno, -1);
            if (err)
                return err;
        }
        stack_slot_spill(frame, spi, val, size);
        // Registers sharing an id are taken to hold equal values, which a truncating store breaks:
        // 0x100000001 stored in 4 bytes leaves 1. The size test comes first because shifting a
        // 64-bit value by 64 is undefined.
        if (size < 8 && (val->umax_value >> (8 * size)) != 0)
            s->spilled_reg.id = 0;
        return 0;
    }
    if (!val && o % 8 == 0 && insn->code == (BPF_ST | BPF_MEM | BPF_SIZE(insn->code)) && insn->imm &&
        ctx->priv_bpf) {
        bpf_tracked_reg tmp = {};
        tmp.type = RT_SCALAR;
        // The immediate is sign extended as the instruction does it, so -1 stored over 8 bytes is
        // tracked as all ones.
        reg_set_known(&tmp, (u64)(s64)insn->imm);
        stack_slot_spill(frame, spi, &tmp, size);
        return 0;
    }
    if (val && type_is_spillable(val->type)) {
        if (size != 8) {
            bpf_vlog_source_line(ctx, (u32)insn_idx, "; ");
            bpf_verifier_printf(ctx, "invalid size of register spill\n");
            return -EACCES;
        }
        // The caller's frame outlives the current one, so a pointer to the callee's stack kept
        // there would dangle after the return. The test refuses stack pointers into whichever
        // frame.
        if (val->type == RT_STACK && frame != cur_frame(ctx)) {
            bpf_verifier_printf(ctx, "cannot spill pointers to stack into stack frame of the caller\n");
            return -EINVAL;
        }
        stack_slot_spill(frame, spi, val, 8);
        return 0;
    }
    // Plain data ends the spill. Bytes of it that this store does not cover are still initialised,
    // so they become SLOT_MISC, not SLOT_INVALID.
    s->spilled_reg.type = RT_UNINIT;
    if (slot_is_spill(s))
        for (int i = 0; i < 8; i++)
            if (s->slot_type[i] != SLOT_INVALID)
                s->slot_type[i] = SLOT_MISC;
    if (size == 8)
        s->spilled_reg.liveness |= LIVE_WRITTEN;
    const bool zero = (val && reg_is_known_zero(val)) ||
                      (!val && BPF_CLASS(insn->code) == BPF_ST && BPF_MODE(insn->code) == BPF_MEM && !insn->imm);
    for (int i = 0; i < size; i++) {
        const byte_pos b = pos_of(o + i);
        frame->stack_slots[b.spi].slot_type[b.idx] = zero ? SLOT_ZERO : SLOT_MISC;
    }
    // SLOT_ZERO relies on the exact value, so the registers that produced this zero must be marked
    // precise. An immediate has no register to trace.
    if (zero && val)
        return precision_mark_chain(ctx, (int)ctx->live_state->cur_frame, value_regno, -1);
    return 0;
}

// Treats each byte the store might hit as touched. For an offset of -16..-9 and size 1 these are
// the bytes -16 to -9. The real target is unknown, so no slot gains LIVE_WRITTEN and older
// contents still count as readable.
int stack_write_variable(bpf_verify_ctx *ctx, bpf_vframe *frame, u32 ptr_regno, int off, int size, int value_regno,
                         s32 insn_idx)
{
    bpf_tracked_reg *regs = cur_regs(ctx);
    const bpf_tracked_reg *ptr = &regs[ptr_regno];
    const int min = (int)ptr->smin_value + off, end = (int)ptr->smax_value + off + size;
    const bool writing_zero = value_regno >= 0 && reg_is_known_zero(&regs[value_regno]);
    int err = grow_stack(frame, -min);
    if (err)
        return err;
    bool zero_used = false;
    for (int x = min; x < end; x++) {
        const byte_pos b = pos_of(x);
        bpf_stack_slot *s = &frame->stack_slots[b.spi];
        u8 *t = &s->slot_type[b.idx];
        if (!ctx->priv_ptr_leaks && *t != SLOT_MISC && *t != SLOT_ZERO) {
            bpf_verifier_printf(ctx, "spilled ptr in range of var-offset stack write; insn %d, ptr off: %d",
                                (int)insn_idx, x);
            return -EINVAL;
        }
        s->spilled_reg.type = RT_UNINIT;
        // Writing zero over a zero byte leaves zero wherever the store lands, so the mark can
        // stay. That conclusion depends on the value being exactly 0, hence the precision request
        // after the loop.
        if (writing_zero && *t == SLOT_ZERO) {
            zero_used = true;
            continue;
        }
        // Marking the whole range SLOT_MISC would declare bytes initialised that the store may
        // have missed, so this needs priv_uninit_stack.
        if (*t == SLOT_INVALID && !ctx->priv_uninit_stack) {
            bpf_verifier_printf(ctx,
                                "uninit stack in range of var-offset write prohibited for !root; insn %d, off: %d",
                                (int)insn_idx, x);
            return -EINVAL;
        }
        *t = SLOT_MISC;
    }
    if (zero_used)
        return precision_mark_chain(ctx, (int)ctx->live_state->cur_frame, value_regno, -1);
    return 0;
}

// Verifies that the bytes a helper or a variable-offset load may read are initialised, and marks
// their slots as read. For helpers it also weakens what is known of the bytes, because the helper
// may write to them.
int stack_range_init_check(bpf_verify_ctx *ctx, u32 regno, int off, int size, bool zero_size_allowed, int source,
                           helper_call_meta *meta)
{
    const bpf_tracked_reg *reg = &cur_regs(ctx)[regno];
    const char *extra = source == BPF_SRC_HELPER ? " indirect" : "";
    if (size == 0 && !zero_size_allowed) {
        bpf_verifier_printf(ctx, "invalid zero-sized read\n");
        return -EACCES;
    }
    // A helper buffer is bounded like a write because it may be meant purely for output and lie
    // below the slots in use.
    int err = stack_bounds_check(ctx, regno, off, size, source,
                                 source == BPF_SRC_HELPER ? BPF_ACCESS_WRITE : BPF_ACCESS_READ);
    if (err)
        return err;
    bpf_vframe *frame = ctx->live_state->frames[reg->frame_no];
    const bool known = tnum_is_known(reg->var_off);
    int min, max;
    if (known) {
        min = max = (int)(s64)reg->var_off.bits + off;
    } else {
        if (!ctx->no_spec_v1_guard) {
            char tn[48];
            tnum_strn(tn, sizeof(tn), reg->var_off);
            bpf_verifier_printf(ctx, "R%d%s variable offset stack access prohibited for !root, var_off=%s\n",
                                (int)regno, extra, tn);
            return -EACCES;
        }
        // Only initialised memory may be passed at a variable offset.
        if (meta && meta->raw_mode)
            meta = nullptr;
        min = (int)reg->smin_value + off;
        max = (int)reg->smax_value + off;
    }
    // The helper fills this buffer, so old contents do not matter. The size and register are
    // recorded in meta for the caller, and the byte checks are skipped.
    if (meta && meta->raw_mode) {
        meta->access_size = size;
        meta->regno = (int)regno;
        return 0;
    }
    // max is the highest start offset, so size is added once more: min -16, max -9 and size 4
    // examine bytes -16 to -6.
    for (int x = min; x < max + size; x++) {
        const byte_pos b = pos_of(x);
        bool ok = b.spi < frame->stack_size / 8;
        if (ok) {
            bpf_stack_slot *s = &frame->stack_slots[b.spi];
            u8 *t = &s->slot_type[b.idx];
            if (*t == SLOT_MISC) {
            } else if (*t == SLOT_ZERO) {
                if (source == BPF_SRC_HELPER)
                    *t = SLOT_MISC;
            } else if (*t == SLOT_SPILL && slot_is_spill(s) && s->spilled_reg.type == RT_BTF_ID) {
            } else if (*t == SLOT_SPILL && slot_is_spill(s) &&
                       (s->spilled_reg.type == RT_SCALAR || ctx->priv_ptr_leaks)) {
                // After the helper call the spilled value can no longer be relied on, so its
                // bounds are dropped and the slot becomes plain data. A direct load changes
                // nothing and leaves the spill intact.
                if (source == BPF_SRC_HELPER) {
                    reg_set_unknown(ctx, &s->spilled_reg);
                    for (int i = 0; i < 8; i++)
                        if (s->slot_type[i] != SLOT_INVALID)
                            s->slot_type[i] = SLOT_MISC;
                }
            } else {
                ok = false;
            }
            if (ok) {
                // Liveness is kept per slot, so reading a single byte marks all eight as needed.
                err = mark_slot_read(ctx, s);
                if (err)
                    return err;
            }
        }
        if (!ok) {
            if (known) {
                bpf_verifier_printf(ctx, "invalid%s read from stack R%d off %d+%d size %d\n", extra, (int)regno, min,
                                    x - min, size);
            } else {
                char tn[48];
                tnum_strn(tn, sizeof(tn), reg->var_off);
                bpf_verifier_printf(ctx, "invalid%s read from stack R%d var_off %s+%d size %d\n", extra, (int)regno,
                                    tn, x - min, size);
            }
            return -EACCES;
        }
    }
    // min is the lowest byte that may be touched, and so the one that sets the depth.
    stack_depth_update(ctx, frame, min);
    return 0;
}
