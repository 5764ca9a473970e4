// Subprogram discovery and the control-flow check: the function table,
// jumps confined to their function, a depth-first walk that refuses loops
// for unprivileged loaders and call cycles for all, and the prune points.
#include <morvu/bpf_verifier.h>
#include <morvu/errno.h>
#include <morvu/mm_util.h>
#include <morvu/sort.h>

namespace {

// Builds a sorted table of function starts and walks the control-flow graph without recursion.
// bpf_subprogs_scan fills ctx->subprogs through bpf_subprog_add, closes the table with an entry at
// the program length, and then checks that jumps stay inside their function. bpf_cfg_check owns
// the state and stack arrays for the length of the walk; cfg_step picks the next edge of the
// instruction on top, and bpf_cfg_push_edge records that edge and pushes its target. Prune points
// are marked in ctx->insn_aux while edges are followed.
constexpr s32 DISCOVERED = 0x10;
constexpr s32 EXPLORED = 0x20;
// An edge number is combined with DISCOVERED in the state of its source: 0x11 after the
// fall-through, 0x12 after the branch. The order of the two numbers matters, because one
// comparison then tells whether an edge was already followed.
constexpr s32 FALLTHROUGH = 1;
constexpr s32 BRANCH = 2;

bool is_local_call(const bpf_insn &i) { return i.code == (BPF_JMP | BPF_CALL) && bpf_src_reg(i) == BPF_PSEUDO_CALL; }

void mark_prune_point(bpf_verify_ctx *ctx, s32 i) { ctx->insn_aux[i].is_prune_point = 1; }

// Returns 1 when w was pushed, 0 when the edge needs no visit and a negative error when it is
// refused. The same t comes back here once w is finished, and the state of t then turns the
// repeated call into a plain 0.
int bpf_cfg_push_edge(s32 t, s32 w, s32 e, bpf_verify_ctx *ctx, bool loop_ok)
{
    const s32 len = (s32)ctx->prog->len;
    if (ctx->cfg_state[t] >= (DISCOVERED | e))
        return 0;
    if (w < 0 || w >= len) {
        bpf_vlog_source_line(ctx, (u32)t, "%d: ", t);
        bpf_verifier_printf(ctx, "jump out of range from insn %d to %d\n", t, w);
        return -EINVAL;
    }
    // Marked before the state of w is looked at, so a branch target is a prune point even when it
    // was reached earlier by another path.
    if (e == BRANCH)
        mark_prune_point(ctx, w);
    if (ctx->cfg_state[w] == 0) {
        ctx->cfg_state[t] = DISCOVERED | e;
        ctx->cfg_state[w] = DISCOVERED;
        if (ctx->cfg_top >= len)
            return -E2BIG;
        ctx->cfg_stack[ctx->cfg_top++] = w;
        return 1;
    }
    // The mask drops the edge number, so 0x10, 0x11 and 0x12 all match: w is still on the stack
    // and this edge closes a cycle. Where the cycle is allowed, the state of t stays unchanged and
    // the edge counts as done.
    if ((ctx->cfg_state[w] & 0xf0) == DISCOVERED) {
        if (loop_ok && ctx->priv_bpf)
            return 0;
        bpf_vlog_source_line(ctx, (u32)t, "%d: ", t);
        bpf_vlog_source_line(ctx, (u32)w, "%d: ", w);
        bpf_verifier_printf(ctx, "back-edge from insn %d to %d\n", t, w);
        return -EINVAL;
    }
    if (ctx->cfg_state[w] == EXPLORED) {
        ctx->cfg_state[t] = DISCOVERED | e;
        return 0;
    }
    bpf_verifier_printf(ctx, "insn state internal bug\n");
    return -EFAULT;
}

// 1 when an edge was pushed and the walk continues at the new top.
int cfg_step(bpf_verify_ctx *ctx, s32 t)
{
    const s32 len = (s32)ctx->prog->len;
    const bpf_insn &insn = ctx->prog->insnsi[t];
    const u8 cls = BPF_CLASS(insn.code);
    if (cls != BPF_JMP && cls != BPF_JMP32)
        return bpf_cfg_push_edge(t, t + 1, FALLTHROUGH, ctx, false);
    const u8 op = BPF_OP(insn.code);
    if (op == BPF_EXIT)
        return 0;
    if (op == BPF_CALL) {
        // The code after the call is walked first, and the callee's edge is tried once this
        // returns 0. Neither edge allows a loop, so a function that reaches itself through calls
        // is refused even for privileged loaders.
        int r = bpf_cfg_push_edge(t, t + 1, FALLTHROUGH, ctx, false);
        if (r)
            return r;
        if (t + 1 < len)
            mark_prune_point(ctx, t + 1);
        if (bpf_src_reg(insn) == BPF_PSEUDO_CALL) {
            mark_prune_point(ctx, t);
            return bpf_cfg_push_edge(t, t + insn.imm + 1, BRANCH, ctx, false);
        }
        return 0;
    }
    if (op == BPF_JA) {
        if (BPF_SRC(insn.code) != BPF_K)
            return -EINVAL;
        // The single edge of an unconditional jump uses the FALLTHROUGH number although it may go
        // anywhere: at t = 5 with off = -3 it leads to 3.
        int r = bpf_cfg_push_edge(t, t + insn.off + 1, FALLTHROUGH, ctx, true);
        if (r)
            return r;
        mark_prune_point(ctx, t + insn.off + 1);
        if (t + 1 < len)
            mark_prune_point(ctx, t + 1);
        return 0;
    }
    mark_prune_point(ctx, t);
    // A conditional jump can pass here three times: to push the fall-through, to push the branch,
    // and a last time when both calls return 0 and it is finished.
    int r = bpf_cfg_push_edge(t, t + 1, FALLTHROUGH, ctx, true);
    if (r)
        return r;
    return bpf_cfg_push_edge(t, t + insn.off + 1, BRANCH, ctx, true);
}

} // namespace

int bpf_subprog_compare(const void *a, const void *b)
{
    return (int)static_cast<const bpf_subprog_rec *>(a)->first_insn -
           (int)static_cast<const bpf_subprog_rec *>(b)->first_insn;
}

// A binary search, so the table must be sorted. It matches exact starts: a position in the middle
// of a function gives -ENOENT, and the closing entry is outside the searched range.
int bpf_subprog_find(bpf_verify_ctx *ctx, int off)
{
    s32 lo = 0, hi = (s32)ctx->subprog_total - 1;
    while (lo <= hi) {
        const s32 mid = lo + (hi - lo) / 2;
        const s32 start = (s32)ctx->subprogs[mid].first_insn;
        if (start == off)
            return mid;
        if (start < off)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -ENOENT;
}

int bpf_subprog_add(bpf_verify_ctx *ctx, int off)
{
    if (off < 0 || off >= (int)ctx->prog->len) {
        bpf_verifier_printf(ctx, "call to invalid destination\n");
        return -EINVAL;
    }
    if (bpf_subprog_find(ctx, off) >= 0)
        return 0;
    // The total may reach BPF_MAX_SUBPROGS, and bpf_subprogs_scan then writes its closing entry at
    // that index, so the array needs one slot more than this limit.
    if (ctx->subprog_total >= BPF_MAX_SUBPROGS) {
        bpf_verifier_printf(ctx, "too many subprograms\n");
        return -E2BIG;
    }
    ctx->subprogs[ctx->subprog_total++].first_insn = (u32)off;
    // Sorting at once keeps the next lookup valid, but it also renumbers functions: an index is
    // not stable until every call has been collected.
    sort(ctx->subprogs, ctx->subprog_total, sizeof(ctx->subprogs[0]), bpf_subprog_compare, nullptr);
    return 0;
}

int bpf_subprogs_scan(bpf_verify_ctx *ctx)
{
    const bpf_insn *insns = ctx->prog->insnsi;
    const s32 len = (s32)ctx->prog->len;
    // Start 0 is added first, so a program without calls still has one function, and the main
    // function sorts to index 0.
    int err = bpf_subprog_add(ctx, 0);
    if (err)
        return err;
    for (s32 i = 0; i < len; i++) {
        if (!is_local_call(insns[i]))
            continue;
        if (!ctx->priv_bpf) {
            bpf_verifier_printf(ctx,
                                "function calls to other bpf functions are allowed for CAP_BPF and CAP_SYS_ADMIN\n");
            return -EPERM;
        }
        // Summed wide: an offset near the int limit must fail the range
        // check, not wrap.
        const s64 target = (s64)i + insns[i].imm + 1;
        // With i = 10 and an immediate of 2147483647 the sum is 2147483658, which becomes -1 and
        // is refused as an invalid destination.
        err = bpf_subprog_add(ctx, target < 0 || target > S32_MAX ? -1 : (int)target);
        if (err)
            return err;
    }
    // The closing entry lets function k be read as the range from entry k up to entry k + 1, the
    // last function included. It is not counted in subprog_total.
    ctx->subprogs[ctx->subprog_total].first_insn = (u32)len;
    if (ctx->log.level & VLOG_DETAIL)
        for (u32 k = 0; k < ctx->subprog_total; k++)
            bpf_verifier_printf(ctx, "func#%d @%d\n", (int)k, (int)ctx->subprogs[k].first_insn);

    u32 cur = 0;
    s32 start = (s32)ctx->subprogs[0].first_insn, end = (s32)ctx->subprogs[1].first_insn;
    for (s32 i = 0; i < len; i++) {
        const bpf_insn &insn = insns[i];
        const u8 cls = BPF_CLASS(insn.code);
        const u8 op = BPF_OP(insn.code);
        if (insn.code == (BPF_JMP | BPF_CALL) && insn.imm == 12 && bpf_src_reg(insn) != BPF_PSEUDO_CALL)
            ctx->subprogs[cur].calls_tail = 1;
        if (cls == BPF_LD && (BPF_MODE(insn.code) == BPF_ABS || BPF_MODE(insn.code) == BPF_IND))
            ctx->subprogs[cur].uses_ld_abs = 1;
        if ((cls == BPF_JMP || cls == BPF_JMP32) && op != BPF_CALL && op != BPF_EXIT) {
            const s32 target = i + insn.off + 1;
            if (target < start || target >= end) {
                bpf_verifier_printf(ctx, "jump out of range from insn %d to %d\n", i, target);
                return -EINVAL;
            }
        }
        // A function must end in an exit or an unconditional jump, or execution would run on into
        // the next function.
        if (i + 1 == end) {
            if (insn.code != (BPF_JMP | BPF_EXIT) && insn.code != (BPF_JMP | BPF_JA)) {
                bpf_verifier_printf(ctx, "last insn is not an exit or jmp\n");
                return -EINVAL;
            }
            cur++;
            start = end;
            if (cur < ctx->subprog_total)
                end = (s32)ctx->subprogs[cur + 1].first_insn;
        }
    }
    return 0;
}

int bpf_cfg_check(bpf_verify_ctx *ctx)
{
    const u32 len = ctx->prog->len;
    if (len >= (1U << 30))
        return -ENOMEM;
    // One allocation: the states, then the stack.
    ctx->cfg_state = static_cast<s32 *>(kvzalloc(2 * (size_t)len * sizeof(s32), GFP_KERNEL));
    ctx->cfg_stack = ctx->cfg_state ? ctx->cfg_state + len : nullptr;
    int err = 0;
    if (!ctx->cfg_state) {
        err = -ENOMEM;
        goto out;
    }
    ctx->cfg_state[0] = DISCOVERED;
    ctx->cfg_top = 0;
    ctx->cfg_stack[ctx->cfg_top++] = 0;
    // Each instruction is explored once: with all of them counted, none was
    // left unreached.
    u32 explored;
    // Assigned apart from its declaration because the goto above jumps past it, which C++ forbids
    // for an initialised variable.
    explored = 0;
    {
        // The stack and states through locals: stores into the arrays
        // cannot then be taken to change the record's fields.
        s32 *const state = ctx->cfg_state, *const stack = ctx->cfg_stack;
        const bpf_insn *const insns = ctx->prog->insnsi;
        s32 top = ctx->cfg_top;
        while (top > 0) {
            const s32 t = stack[top - 1];
            // Straight-line code in place: its one edge is pushed to a fresh
            // instruction, or was followed and the instruction is done. Every
            // other case takes the general step.
            const u8 cls = BPF_CLASS(insns[t].code);
            if (cls != BPF_JMP && cls != BPF_JMP32 && t + 1 < (s32)len) {
                if (state[t] == DISCOVERED && state[t + 1] == 0) {
                    state[t] = DISCOVERED | FALLTHROUGH;
                    state[t + 1] = DISCOVERED;
                    if (top >= (s32)len) {
                        err = -E2BIG;
                        goto out;
                    }
                    stack[top++] = t + 1;
                    continue;
                }
                if (state[t] == (DISCOVERED | FALLTHROUGH)) {
                    state[t] = EXPLORED;
                    explored++;
                    top--;
                    continue;
                }
            }
            // cfg_step pushes through ctx->cfg_top, so the local count is stored before the call
            // and read back after it.
            ctx->cfg_top = top;
            const int r = cfg_step(ctx, t);
            top = ctx->cfg_top;
            if (r < 0) {
                err = r;
                goto out;
            }
            if (r > 0)
                continue;
            state[t] = EXPLORED;
            explored++;
            if (top-- <= 0) {
                bpf_verifier_printf(ctx, "pop stack internal bug\n");
                err = -EFAULT;
                goto out;
            }
        }
        ctx->cfg_top = top;
    }
    for (u32 i = 0; explored != len && i < len; i++) {
        if (ctx->cfg_state[i] != EXPLORED) {
            bpf_verifier_printf(ctx, "unreachable insn %d\n", (int)i);
            err = -EINVAL;
            goto out;
        }
    }
out:
    // Reached on success and failure alike; kvfree accepts null. The stack lies in the same block
    // and must not be freed by itself.
    kvfree(ctx->cfg_state);
    ctx->cfg_state = nullptr;
    ctx->cfg_stack = nullptr;
    return err;
}
