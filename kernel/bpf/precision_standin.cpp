// Stand-in for precision tracking until the memory and helper checks bring
// the backwards walk: asking for any value's precision makes every number
// in the recorded states the path came through precise, which is sound at
// the cost of pruning. As in the backwards walk, a state that gains no new
// mark ends the climb: its ancestors were marked when it was.
#include <morvu/bpf_verifier.h>

static bool mark_precise(bpf_tracked_reg *reg)
{
    if (reg->type != RT_SCALAR || reg->is_precise)
        return false;
    reg->is_precise = true;
    return true;
}

void precision_mark_all(bpf_verify_ctx *, bpf_vstate *state)
{
    for (bpf_vstate *st = state; st; st = st->parent_state) {
        bool fresh = false;
        for (u32 f = 0; f <= st->cur_frame; f++) {
            bpf_vframe *fr = st->frames[f];
            if (!fr)
                continue;
            for (unsigned i = 0; i < BPF_REG_COUNT; i++)
                fresh |= mark_precise(&fr->tracked_regs[i]);
            for (s32 s = 0; s < fr->stack_size / 8; s++)
                if (fr->stack_slots[s].slot_type[7] == SLOT_SPILL)
                    fresh |= mark_precise(&fr->stack_slots[s].spilled_reg);
        }
        if (!fresh)
            break;
    }
}

int precision_mark_chain(bpf_verify_ctx *ctx, int, int, int)
{
    if (!ctx->priv_bpf)
        return 0;
    if (ctx->live_state)
        precision_mark_all(ctx, ctx->live_state->parent_state);
    return 0;
}
