// Stand-in for precision tracking until the memory and helper checks bring
// the backwards walk: asking for any value's precision makes every number
// in the recorded states the path came through precise, which is sound at
// the cost of pruning.
#include <morvu/bpf_verifier.h>

void precision_mark_all(bpf_verify_ctx *, bpf_vstate *state)
{
    for (bpf_vstate *st = state; st; st = st->parent_state) {
        for (u32 f = 0; f <= st->cur_frame; f++) {
            bpf_vframe *fr = st->frames[f];
            if (!fr)
                continue;
            for (unsigned i = 0; i < BPF_REG_COUNT; i++)
                if (fr->tracked_regs[i].type == RT_SCALAR)
                    fr->tracked_regs[i].is_precise = true;
            for (s32 s = 0; s < fr->stack_size / 8; s++)
                if (fr->stack_slots[s].slot_type[7] == SLOT_SPILL &&
                    fr->stack_slots[s].spilled_reg.type == RT_SCALAR)
                    fr->stack_slots[s].spilled_reg.is_precise = true;
        }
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
