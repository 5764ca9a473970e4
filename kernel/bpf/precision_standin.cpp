// Stand-in for precision tracking until the memory and helper checks bring
// it whole: the backwards walk over register instructions and the jump
// history, state by state. Anything it does not follow (calls, returns,
// memory, stack slots, a frame change) makes every number in the states
// the path came through precise instead, which is sound at the cost of
// pruning; a state that gains no new mark ends that climb, as its
// ancestors were marked when it was.
#include <morvu/bpf_verifier.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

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

// 0 when followed, 1 when the walk cannot follow the instruction.
static int backtrack_insn(const bpf_insn *insn, u32 *mask)
{
    const u8 cls = BPF_CLASS(insn->code), op = BPF_OP(insn->code);
    const u32 dbit = 1U << bpf_dst_reg(*insn), sbit = 1U << bpf_src_reg(*insn);
    if (insn->code == 0)
        return 0;
    switch (cls) {
    case BPF_ALU:
    case BPF_ALU64:
        if (!(*mask & dbit))
            return 0;
        if (op == BPF_END || op == BPF_NEG)
            return 0;
        if (op == BPF_MOV) {
            *mask &= ~dbit;
            if (BPF_SRC(insn->code) == BPF_X)
                *mask |= sbit;
            return 0;
        }
        if (BPF_SRC(insn->code) == BPF_X)
            *mask |= sbit;
        return 0;
    case BPF_LD:
        if (insn->code != (BPF_LD | BPF_IMM | BPF_DW))
            return 1;
        *mask &= ~dbit;
        return 0;
    case BPF_JMP:
    case BPF_JMP32:
        return op == BPF_CALL || op == BPF_EXIT ? 1 : 0;
    default:
        return 1;
    }
}

int precision_mark_chain(bpf_verify_ctx *ctx, int frame, int regno, int spi)
{
    if (!ctx->priv_bpf || !ctx->live_state)
        return 0;
    bpf_vstate *st = ctx->live_state;
    if (spi >= 0 || regno < 0 || frame != (int)st->cur_frame) {
        precision_mark_all(ctx, st->parent_state);
        return 0;
    }
    if (st->frames[frame]->tracked_regs[regno].type != RT_SCALAR) {
        WARN_ONCE(true, "backtracing misuse");
        return -EFAULT;
    }
    u32 mask = 1U << regno;
    s32 last = ctx->cur_insn, first = st->first_insn;
    bool skip_first = true;
    for (;;) {
        // The entry of the function: nothing before it to follow.
        if (last < 0) {
            precision_mark_all(ctx, st->parent_state);
            return 0;
        }
        u32 hist = st->jump_log_len;
        for (s32 i = last;;) {
            if (i < 0 || i >= (s32)ctx->prog->len) {
                WARN_ONCE(true, "verifier backtracking bug");
                return -EFAULT;
            }
            if (skip_first) {
                skip_first = false;
            } else if (backtrack_insn(&ctx->prog->insnsi[i], &mask)) {
                precision_mark_all(ctx, st->parent_state);
                return 0;
            }
            if (!mask)
                return 0;
            if (i == first)
                break;
            if (hist && (s32)st->jump_log[hist - 1].to_insn == i)
                i = (s32)st->jump_log[--hist].from_insn;
            else
                i--;
        }
        bpf_vstate *parent = st->parent_state;
        if (!parent)
            return 0;
        if (parent->cur_frame != (u32)frame) {
            precision_mark_all(ctx, parent);
            return 0;
        }
        bool fresh = false;
        bpf_tracked_reg *regs = parent->frames[frame]->tracked_regs;
        for (unsigned r = 0; r < BPF_REG_10; r++) {
            if (!(mask & (1U << r)))
                continue;
            if (regs[r].type != RT_SCALAR)
                mask &= ~(1U << r);
            else
                fresh |= mark_precise(&regs[r]);
        }
        if (!mask || !fresh)
            return 0;
        st = parent;
        last = st->last_insn;
        first = st->first_insn;
    }
}
