// Precision: a scalar that decides safety (a bound, a size, an index, a
// return value) must be compared exactly when pruning. Starting at its
// use, the walk goes back over the path's instructions and parent states
// and marks the scalars it came from; stack slots are followed through
// stores and loads by R10 only. Whatever it cannot follow makes every
// scalar of the ancestors precise instead.
#include <morvu/bpf_verifier.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/timekeeping.h>

namespace {

// Walks the verified path backwards from ctx->cur_insn with two bitmasks, one bit per register and
// one per 8-byte stack slot, naming the scalars whose origin is still sought.
// precision_mark_chain() guards and optionally times mark_chain(), which lets backtrack_insn()
// rewrite the masks instruction by instruction. At a state's first instruction, the remaining bits
// are applied to the parent state, and the walk resumes there. It ends when both masks are empty,
// no parent is left or a parent gains no new mark. Falling back to precision_mark_all() still
// counts as success; a negative result means the walk contradicted itself.
constexpr int NOT_HANDLED = 1;

// Only the detailed log follows the walk: a basic log keeps room for the
// refusal and the statistics.
bool logging(const bpf_verify_ctx *ctx) { return ctx->log.level & VLOG_DETAIL; }

// Callback for bpf_insn_print(): priv must be the verifier context, which backtrack_insn() passes
// as private_data.
void insn_log_print(void *priv, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    bpf_vlog_vprintf(&static_cast<bpf_verify_ctx *>(priv)->log, fmt, args);
    va_end(args);
}

// The type of byte 7 decides for the whole slot. A spilled pointer does not count, since only
// scalars carry the precise mark.
bool holds_spilled_scalar(const bpf_stack_slot *s)
{
    return s->slot_type[7] == SLOT_SPILL && s->spilled_reg.type == RT_SCALAR;
}

// Turns an offset from R10 into a slot number: -8 gives (8 - 1) / 8 = 0, -16 gives 1 and -512
// gives 63.
int slot_of(bpf_verify_ctx *ctx, s16 off, int *spi)
{
    *spi = (-(int)off - 1) / 8;
    // The number becomes a shift count on a 64-bit mask, so anything outside 0 to 63 has to stop
    // here.
    if (*spi < 0 || *spi >= 64) {
        bpf_verifier_printf(ctx, "BUG spi %d\n", *spi);
        WARN_ONCE(true, "verifier backtracking bug");
        return -EFAULT;
    }
    return 0;
}

// Undoes one instruction: on entry the masks name what must be precise after it, on return what
// must be precise before it. With r2 wanted (mask 0x4), "r2 = r3" leaves 0x8, while "r2 += r3"
// leaves 0xc because the old r2 still matters. Returns 0 when followed, NOT_HANDLED when the
// caller must fall back, and -EFAULT on a contradiction.
int backtrack_insn(bpf_verify_ctx *ctx, s32 idx, u32 *reg_mask, u64 *stack_mask)
{
    const bpf_insn *insn = &ctx->prog->insnsi[idx];
    const u8 cls = BPF_CLASS(insn->code), op = BPF_OP(insn->code), mode = BPF_MODE(insn->code);
    const u32 dreg = bpf_dst_reg(*insn), sreg = bpf_src_reg(*insn);
    const u32 dbit = 1U << dreg, sbit = 1U << sreg;
    // The second slot of a 64-bit immediate load has code 0 and is met before its first slot when
    // walking backwards; it changes no mask.
    if (insn->code == 0)
        return 0;
    if (logging(ctx)) {
        bpf_verifier_printf(ctx, "regs=%x stack=%llx before ", *reg_mask, (unsigned long long)*stack_mask);
        bpf_verifier_printf(ctx, "%d: ", (int)idx);
        const bpf_insn_cbs cbs = {.cb_print = insn_log_print, .private_data = ctx};
        bpf_insn_print(&cbs, insn, ctx->priv_ptr_leaks);
    }
    int spi;
    switch (cls) {
    case BPF_ALU:
    case BPF_ALU64:
        // Byte swaps and negation derive the register from itself alone, so its bit stays as it
        // is.
        if (!(*reg_mask & dbit) || op == BPF_END || op == BPF_NEG)
            return 0;
        if (op == BPF_MOV) {
            *reg_mask &= ~dbit;
            // A move from an immediate explains the register completely; a move from a register
            // passes the search on to the source.
            if (BPF_SRC(insn->code) == BPF_X)
                *reg_mask |= sbit;
        } else if (BPF_SRC(insn->code) == BPF_X) {
            *reg_mask |= sbit;
        }
        return 0;
    case BPF_LDX:
        if (!(*reg_mask & dbit))
            return 0;
        *reg_mask &= ~dbit;
        // The search goes on in a stack slot only for loads through R10; a value read through
        // another pointer ends it.
        if (sreg != BPF_REG_10)
            return 0;
        if (slot_of(ctx, insn->off, &spi))
            return -EFAULT;
        *stack_mask |= 1ULL << spi;
        return 0;
    case BPF_ST:
    case BPF_STX:
        // A tracked scalar used as a store address came from pointer
        // arithmetic that cannot be followed.
        if (*reg_mask & dbit)
            return NOT_HANDLED;
        if (dreg != BPF_REG_10)
            return 0;
        if (slot_of(ctx, insn->off, &spi))
            return -EFAULT;
        // A store to a slot nobody asked about has no bearing on the result.
        if (!(*stack_mask & (1ULL << spi)))
            return 0;
        *stack_mask &= ~(1ULL << spi);
        // BPF_STX passes the search on to the stored register, while BPF_ST wrote an immediate and
        // ends it.
        if (cls == BPF_STX)
            *reg_mask |= sbit;
        return 0;
    case BPF_JMP:
    case BPF_JMP32:
        if (op == BPF_CALL) {
            if (sreg == BPF_PSEUDO_CALL)
                return NOT_HANDLED;
            *reg_mask &= ~1U;
            // 0x3e covers r1 to r5. A call clobbers them, so no value used after it can come from
            // them, and a bit still set means the walk went astray.
            if (*reg_mask & 0x3e) {
                bpf_verifier_printf(ctx, "BUG regs %x\n", *reg_mask);
                WARN_ONCE(true, "verifier backtracking bug");
                return -EFAULT;
            }
            return 0;
        }
        // Going back over an exit would enter a callee's frame, whose registers the masks do not
        // describe.
        if (op == BPF_EXIT)
            return NOT_HANDLED;
        // Comparing two registers derives the bounds of each from the other, so wanting one means
        // wanting both: for r1 and r2, mask 0x2 becomes 0x6.
        if (BPF_SRC(insn->code) == BPF_X && (*reg_mask & (dbit | sbit)))
            *reg_mask |= dbit | sbit;
        return 0;
    case BPF_LD:
        if (!(*reg_mask & dbit))
            return 0;
        *reg_mask &= ~dbit;
        return mode == BPF_ABS || mode == BPF_IND ? NOT_HANDLED : 0;
    default:
        return 0;
    }
}

// True only for a new mark, which is how mark_chain() learns whether climbing further is
// worthwhile.
bool mark_precise(bpf_tracked_reg *reg)
{
    if (reg->type != RT_SCALAR || reg->is_precise)
        return false;
    reg->is_precise = true;
    return true;
}

} // namespace

// Covers the given state and its ancestors, in all their frames. A null state is fine and marks
// nothing, which callers rely on when the live state has no parent.
void precision_mark_all(bpf_verify_ctx *, bpf_vstate *state)
{
    for (bpf_vstate *st = state; st; st = st->parent_state) {
        for (u32 f = 0; f <= st->cur_frame; f++) {
            bpf_vframe *fr = st->frames[f];
            if (!fr)
                continue;
            for (unsigned i = 0; i < BPF_REG_10; i++)
                mark_precise(&fr->tracked_regs[i]);
            for (s32 s = 0; s < fr->stack_size / 8; s++)
                if (holds_spilled_scalar(&fr->stack_slots[s]))
                    fr->stack_slots[s].spilled_reg.is_precise = true;
        }
    }
}

static int mark_chain(bpf_verify_ctx *ctx, int frame, int regno, int spi);

// A negative regno or spi means that kind is not requested. Without priv_bpf or a live state there
// is nothing to do, and the call succeeds.
int precision_mark_chain(bpf_verify_ctx *ctx, int frame, int regno, int spi)
{
    if (!ctx->priv_bpf || !ctx->live_state)
        return 0;
    if (!ctx->time_precision)
        return mark_chain(ctx, frame, regno, spi);
    const u64 t0 = ktime_get_ns();
    const int err = mark_chain(ctx, frame, regno, spi);
    ctx->precision_ns += ktime_get_ns() - t0;
    return err;
}

static int mark_chain(bpf_verify_ctx *ctx, int frame, int regno, int spi)
{
    bpf_vstate *st = ctx->live_state;
    u32 reg_mask = regno >= 0 ? 1U << regno : 0;
    u64 stack_mask = spi >= 0 ? 1ULL << spi : 0;
    // The live state is walked from the current instruction; each ancestor is walked from its own
    // last_insn.
    s32 last = ctx->cur_insn, first = st->first_insn;
    // The first instruction is the one that uses the scalar, so it must not be undone. For a
    // helper call that needs r2 exact, undoing the call would trip the r1 to r5 check.
    bool skip_first = true;
    bpf_vframe *fr = st->frames[frame];
    // Instructions are followed in the current frame only.
    if (frame != (int)st->cur_frame) {
        precision_mark_all(ctx, st->parent_state);
        return 0;
    }
    if (regno >= 0 && fr->tracked_regs[regno].type != RT_SCALAR) {
        WARN_ONCE(true, "backtracing misuse");
        return -EFAULT;
    }
    // A slot without a spilled scalar is no error: it is dropped, and a register requested in the
    // same call is still followed.
    if (spi >= 0 && (spi >= fr->stack_size / 8 || !holds_spilled_scalar(&fr->stack_slots[spi]))) {
        stack_mask = 0;
        if (regno < 0)
            return 0;
    }
    if (!reg_mask && !stack_mask)
        return 0;
    for (;;) {
        if (logging(ctx))
            bpf_verifier_printf(ctx, "last_idx %d first_idx %d\n", (int)last, (int)first);
        if (last < 0) {
            bpf_vframe *f0 = st->frames[0];
            // Before the first instruction only arguments may remain unexplained: r1 to r5 of a
            // subprogram verified on its own in frame 0. A stack slot or another register here has
            // no possible origin and is refused.
            if (st->cur_frame == 0 && f0->subprog_no > 0 && f0->call_insn == -1 && !stack_mask &&
                !(reg_mask & ~0x3eU)) {
                for (unsigned r = BPF_REG_1; r <= BPF_REG_5; r++)
                    if ((reg_mask & (1U << r)) && f0->tracked_regs[r].type == RT_SCALAR)
                        f0->tracked_regs[r].is_precise = true;
                return 0;
            }
            bpf_verifier_printf(ctx, "BUG backtracing func entry subprog %d reg_mask %x stack_mask %llx\n",
                                (int)f0->subprog_no, reg_mask, (unsigned long long)stack_mask);
            WARN_ONCE(true, "verifier backtracking bug");
            return -EFAULT;
        }
        u32 hist = st->jump_log_len;
        for (s32 i = last;;) {
            if (skip_first) {
                skip_first = false;
            } else {
                const int r = backtrack_insn(ctx, i, &reg_mask, &stack_mask);
                if (r == NOT_HANDLED) {
                    precision_mark_all(ctx, st->parent_state);
                    return 0;
                }
                if (r)
                    return r;
            }
            if (!reg_mask && !stack_mask)
                return 0;
            // The test comes after the first instruction was undone, so the masks now describe the
            // values at the end of the parent state.
            if (i == first)
                break;
            // Follows the path really taken. If the newest unread log entry is a jump from 5 to 9,
            // the walk goes 9, 5, 4 and not 9, 8. Entries are consumed from the end through hist,
            // leaving the log itself unchanged.
            if (hist && (s32)st->jump_log[hist - 1].to_insn == i)
                i = (s32)st->jump_log[--hist].from_insn;
            else
                i--;
            if (i < 0 || i >= (s32)ctx->prog->len) {
                bpf_verifier_printf(ctx, "BUG backtracking idx %d\n", (int)i);
                WARN_ONCE(true, "verifier backtracking bug");
                return -EFAULT;
            }
        }
        bpf_vstate *parent = st->parent_state;
        if (!parent)
            return 0;
        bool new_marks = false;
        bpf_vframe *pf = parent->frames[frame];
        // The parent does not have this frame, so the masks cannot be mapped onto it; the parent
        // itself is included in the fallback.
        if (!pf) {
            precision_mark_all(ctx, parent);
            return 0;
        }
        for (unsigned r = 0; r < BPF_REG_COUNT; r++) {
            if (!(reg_mask & (1U << r)))
                continue;
            // What was no scalar in the parent has no precision to mark, and its bit is dropped so
            // that the walk does not chase it.
            if (pf->tracked_regs[r].type != RT_SCALAR)
                reg_mask &= ~(1U << r);
            else
                new_marks |= mark_precise(&pf->tracked_regs[r]);
        }
        for (int s = 0; s < 64; s++) {
            if (!(stack_mask & (1ULL << s)))
                continue;
            if (s >= pf->stack_size / 8) {
                precision_mark_all(ctx, parent->parent_state);
                return 0;
            }
            if (!holds_spilled_scalar(&pf->stack_slots[s]))
                stack_mask &= ~(1ULL << s);
            else
                new_marks |= mark_precise(&pf->stack_slots[s].spilled_reg);
        }
        if (logging(ctx)) {
            log_frame_state(ctx, pf);
            bpf_verifier_printf(ctx, "parent %s regs=%x stack=%llx marks\n", new_marks ? "didn't have" : "already had",
                                reg_mask, (unsigned long long)stack_mask);
        }
        // If all the wanted scalars were already precise, an earlier walk has been here and gone
        // on to the ancestors.
        if ((!reg_mask && !stack_mask) || !new_marks)
            return 0;
        st = parent;
        last = st->last_insn;
        first = st->first_insn;
    }
}
