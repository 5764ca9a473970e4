// The verifier log's text of one call frame: registers with their types
// and knowledge, allocated stack slots and acquired references.
#include <morvu/bpf_verifier.h>
#include <morvu/btf.h>

// The underscore comes once, ahead of the letters, and an unmarked register prints nothing: read
// and written together give "_rw".
void log_liveness_marks(bpf_verify_ctx *ctx, u32 liveness)
{
    if (liveness & (LIVE_READ | LIVE_WRITTEN | LIVE_DONE))
        bpf_verifier_printf(ctx, "_");
    if (liveness & LIVE_READ)
        bpf_verifier_printf(ctx, "r");
    if (liveness & LIVE_WRITTEN)
        bpf_verifier_printf(ctx, "w");
    if (liveness & LIVE_DONE)
        bpf_verifier_printf(ctx, "D");
}

// The kernel's own type information; absent until it can be loaded.
constinit const btf *bpf_kernel_btf = nullptr;

// A scalar or stack pointer with a known value is printed as a bare number and ends there.
// Anything else gets a list in parentheses that starts with the id and adds the fields its type
// uses.
static void log_reg(bpf_verify_ctx *ctx, const bpf_tracked_reg *reg)
{
    const u32 t = reg->type;
    if (t == RT_SCALAR && reg->is_precise)
        bpf_verifier_printf(ctx, "P");
    if ((t == RT_SCALAR || t == RT_STACK) && tnum_is_known(reg->var_off)) {
        // The sum is made in unsigned arithmetic, where wrapping is defined, and then shown as
        // signed: 16 with off -8 prints 8.
        bpf_verifier_printf(ctx, "%lld", (long long)(reg->var_off.bits + (u64)(s64)reg->off));
        return;
    }
    if (t == RT_BTF_ID || t == RT_BTF_ID_OR_NULL || t == RT_PERCPU_BTF_ID) {
        const btf_type_record *bt = btf_type_lookup(bpf_kernel_btf, reg->btf_id);
        const char *name = bt ? btf_name_at(bpf_kernel_btf, bt->name_off) : nullptr;
        // With no record or no name an empty string is printed, so the format never receives a
        // null pointer.
        bpf_verifier_printf(ctx, "%s", name ? name : "");
    }
    bpf_verifier_printf(ctx, "(id=%d", (int)reg->id);
    if (reg_type_may_be_refcounted(t))
        bpf_verifier_printf(ctx, ",ref_obj_id=%d", (int)reg->ref_obj_id);
    if (t != RT_SCALAR)
        bpf_verifier_printf(ctx, ",off=%d", reg->off);
    if (reg_type_is_pkt(t))
        bpf_verifier_printf(ctx, ",r=%d", reg->pkt_range);
    else if (t == RT_MAP_PTR || t == RT_MAP_VALUE || t == RT_MAP_VALUE_OR_NULL)
        bpf_verifier_printf(ctx, ",ks=%d,vs=%d", reg->map_ptr ? (int)reg->map_ptr->key_size : 0,
                            reg->map_ptr ? (int)reg->map_ptr->value_size : 0);
    if (tnum_is_known(reg->var_off)) {
        bpf_verifier_printf(ctx, ",imm=%llx", (unsigned long long)reg->var_off.bits);
    } else {
        // A bound is printed only when it tells something new: signed bounds are dropped when they
        // equal their unsigned twins, and any bound is dropped at the extreme of its type. A value
        // from 0 to 255 thus shows umax_value=255 and its var_off, but no minimum and no signed
        // bound.
        if (reg->smin_value != (s64)reg->umin_value && reg->smin_value != S64_MIN)
            bpf_verifier_printf(ctx, ",smin_value=%lld", (long long)reg->smin_value);
        if (reg->smax_value != (s64)reg->umax_value && reg->smax_value != S64_MAX)
            bpf_verifier_printf(ctx, ",smax_value=%lld", (long long)reg->smax_value);
        if (reg->umin_value != 0)
            bpf_verifier_printf(ctx, ",umin_value=%llu", (unsigned long long)reg->umin_value);
        if (reg->umax_value != U64_MAX)
            bpf_verifier_printf(ctx, ",umax_value=%llu", (unsigned long long)reg->umax_value);
        if (!tnum_is_all_wild(reg->var_off)) {
            char tn[48];
            tnum_strn(tn, sizeof(tn), reg->var_off);
            bpf_verifier_printf(ctx, ",var_off=%s", tn);
        }
        // The 32-bit bounds are measured against the 64-bit ones, so they appear only where the
        // low half is known differently from the whole.
        if ((s64)reg->s32_min_value != reg->smin_value && reg->s32_min_value != S32_MIN)
            bpf_verifier_printf(ctx, ",s32_min_value=%d", reg->s32_min_value);
        if ((s64)reg->s32_max_value != reg->smax_value && reg->s32_max_value != S32_MAX)
            bpf_verifier_printf(ctx, ",s32_max_value=%d", reg->s32_max_value);
        if ((u64)reg->u32_min_value != reg->umin_value && reg->u32_min_value != 0)
            bpf_verifier_printf(ctx, ",u32_min_value=%d", (int)reg->u32_min_value);
        if ((u64)reg->u32_max_value != reg->umax_value && reg->u32_max_value != U32_MAX)
            bpf_verifier_printf(ctx, ",u32_max_value=%d", (int)reg->u32_max_value);
    }
    bpf_verifier_printf(ctx, ")");
}

// Writes the whole frame as one line, closed by the newline at the end. Registers without a type
// and slots with no valid byte are left out, and frame 0 gets no label. The frame is only read, so
// a check can call this midway, as mem_region_range_check does.
void log_frame_state(bpf_verify_ctx *ctx, const bpf_vframe *frame)
{
    if (frame->frame_no)
        bpf_verifier_printf(ctx, " frame%d:", (int)frame->frame_no);
    for (unsigned i = 0; i < BPF_REG_COUNT; i++) {
        const bpf_tracked_reg *reg = &frame->tracked_regs[i];
        if (reg->type == RT_UNINIT)
            continue;
        bpf_verifier_printf(ctx, " R%d", i);
        log_liveness_marks(ctx, reg->liveness);
        bpf_verifier_printf(ctx, "=%s", bpf_reg_type_name(reg->type));
        log_reg(ctx, reg);
    }
    static const char slot_chars[] = "?rm0";
    for (s32 i = 0; i < frame->stack_size / 8; i++) {
        const bpf_stack_slot *slot = &frame->stack_slots[i];
        char text[9];
        bool any = false;
        for (unsigned j = 0; j < 8; j++) {
            // The mask keeps the index within the four letters of slot_chars.
            text[j] = slot_chars[slot->slot_type[j] & 3];
            any |= slot->slot_type[j] != SLOT_INVALID;
        }
        text[8] = 0;
        if (!any)
            continue;
        // Slots count downwards from the frame pointer: i of 0 prints fp-8, and i of 2 prints
        // fp-24.
        bpf_verifier_printf(ctx, " fp%d", -8 * (i + 1));
        log_liveness_marks(ctx, slot->spilled_reg.liveness);
        // The type of the last byte decides whether the slot is shown as a spilled register; if
        // not, the eight byte letters are printed.
        if (slot->slot_type[7] == SLOT_SPILL) {
            const bpf_tracked_reg *r = &slot->spilled_reg;
            bpf_verifier_printf(ctx, "=%s", bpf_reg_type_name(r->type));
            if (r->type == RT_SCALAR) {
                if (r->is_precise)
                    bpf_verifier_printf(ctx, "P");
                if (tnum_is_known(r->var_off))
                    bpf_verifier_printf(ctx, "%lld", (long long)(r->var_off.bits + (u64)(s64)r->off));
            }
        } else {
            bpf_verifier_printf(ctx, "=%s", text);
        }
    }
    if (frame->held_ref_cnt && frame->held_refs[0].id) {
        // The first id goes without a comma and later zero ids are skipped: 2, 0 and 5 print as "
        // refs=2,5". A zero in the first entry suppresses the whole list.
        bpf_verifier_printf(ctx, " refs=%d", (int)frame->held_refs[0].id);
        for (u32 i = 1; i < frame->held_ref_cnt; i++)
            if (frame->held_refs[i].id)
                bpf_verifier_printf(ctx, ",%d", (int)frame->held_refs[i].id);
    }
    bpf_verifier_printf(ctx, "\n");
}
