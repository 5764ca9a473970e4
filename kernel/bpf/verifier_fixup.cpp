// What runs after the walks: the combined stack of call chains, dead code
// (wired, removed or trapped), the context-access conversion, the call
// fix-ups for the interpreter and the encoding of BPF-to-BPF calls, with
// the patching that keeps the per-instruction records, subprograms and
// tail-call descriptors in step with the instructions.
#include <morvu/bpf_vchecks.h>
#include <morvu/bpf_map.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// Turns a checked program into the form the interpreter runs. bpf_verify_finish drives the passes:
// the stack check, then dead code, then the rewrites that expand instructions. The passes insert
// through patch_at and bpf_insns_patch and delete through bpf_insns_remove, which shift the
// records in ctx along with the instructions. An insertion can replace both ctx->prog and
// ctx->insn_aux, so pointers into them must be fetched again afterwards. bpf_verify_keep_maps
// stands apart and hands the collected maps to the program.
constexpr bpf_insn NOP_JUMP = {BPF_JMP | BPF_JA, 0, 0, 0};
// A jump lands at its own index plus off plus 1, so an offset of -1 makes the instruction jump to
// itself.
constexpr bpf_insn TRAP = {BPF_JMP | BPF_JA, 0, -1, 0};
// Bit 0 of a map_ptr_mark is a flag and the remaining bits hold a map pointer or the poison value.
// This works because aligned pointers and the poison value are even.
constexpr unsigned long MAP_PTR_UNPRIV = 1;
constexpr unsigned long MAP_PTR_POISON = 0x1d73e;
constexpr unsigned AX = BPF_REG_AX;

bpf_insn mk(u8 code, unsigned dst, unsigned src, s16 off, s32 imm) { return bpf_make_insn(code, dst, src, off, imm); }

bool is_cond_jump(const bpf_insn *insn)
{
    const u8 cls = BPF_CLASS(insn->code), op = BPF_OP(insn->code);
    if (cls == BPF_JMP32)
        return true;
    return cls == BPF_JMP && op != BPF_JA && op != BPF_CALL && op != BPF_EXIT;
}

bool insn_is_nop(const bpf_insn *insn) { return !memcmp(insn, &NOP_JUMP, sizeof(*insn)); }

int misconfigured(bpf_verify_ctx *ctx)
{
    bpf_verifier_printf(ctx, "bpf verifier is misconfigured\n");
    return -EINVAL;
}

// Replaces instruction at *pos (old index plus what was inserted before
// it) and moves *delta on.
int patch_at(bpf_verify_ctx *ctx, u32 pos, const bpf_insn *seq, u32 n, u32 *delta)
{
    bpf_prog *np = bpf_insns_patch(ctx, pos, seq, n);
    if (!np)
        return -ENOMEM;
    // Stored at once, because patching may hand back a different program and the old pointer must
    // not be used again.
    ctx->prog = np;
    *delta += n - 1;
    return 0;
}

u32 effective_type(const bpf_prog *prog)
{
    if (prog->prog_type == 28 && prog->aux && prog->aux->target_prog)
        return prog->aux->target_prog->prog_type;
    return prog->prog_type;
}

} // namespace

// Tells whether an operand is used at its full 64 bits, as the result or as a source. A 4-byte
// BPF_LDX gives false for its destination but true for its source, since the source is an address.
bool bpf_insn_writes_64(const bpf_insn *insn, u32 reg, bool as_destination)
{
    const u8 code = insn->code, cls = BPF_CLASS(code), op = BPF_OP(code);
    (void)reg;
    switch (cls) {
    case BPF_JMP:
        if (op == BPF_EXIT)
            return true;
        if (op == BPF_CALL) {
            if (bpf_src_reg(*insn) == BPF_PSEUDO_CALL)
                return false;
            return !as_destination;
        }
        return true;
    case BPF_ALU64: return true;
    case BPF_ALU: return op == BPF_END && insn->imm == 64;
    case BPF_JMP32: return false;
    case BPF_LDX: return as_destination ? BPF_SIZE(code) == BPF_DW : true;
    case BPF_STX: return BPF_SIZE(code) == BPF_DW;
    case BPF_LD:
        // The immediate load carries a full 64-bit constant, while the other BPF_LD modes leave a
        // 32-bit result.
        if (BPF_MODE(code) == BPF_IMM)
            return true;
        return !as_destination;
    default: return true;
    }
}

// Stores and jumps are ruled out first because they define no register this way. Without that test
// a BPF_JMP32, for which bpf_insn_writes_64 returns false, would be taken for a 32-bit definition.
bool bpf_insn_defines_low32(const bpf_insn *insn)
{
    const u8 cls = BPF_CLASS(insn->code);
    if (cls == BPF_ST || cls == BPF_STX || cls == BPF_JMP || cls == BPF_JMP32)
        return false;
    return !bpf_insn_writes_64(insn, bpf_dst_reg(*insn), true);
}

// Replaces the instruction at off with len others and returns the program to use from then on, or
// null. With off = 5 and len = 3, the record of 5 moves to 7, slots 5 and 6 get new records, and a
// function that started at 6 starts at 8. The caller must store the result in ctx->prog.
bpf_prog *bpf_insns_patch(bpf_verify_ctx *ctx, u32 off, const bpf_insn *patch, u32 len)
{
    const u32 old_len = ctx->prog->len;
    bpf_insn_aux *fresh = nullptr;
    if (len > 1) {
        const u64 n = (u64)old_len + len - 1;
        if (n * sizeof(bpf_insn_aux) > 0x7fffffffULL)
            return nullptr;
        // Allocated before the program is touched: once the instructions are patched, a failure
        // here would leave them out of step with their records.
        fresh = static_cast<bpf_insn_aux *>(kvzalloc((size_t)n * sizeof(bpf_insn_aux), GFP_KERNEL));
        if (!fresh)
            return nullptr;
    }
    bpf_prog *np = bpf_prog_patch_insn(ctx->prog, off, patch, len);
    if (IS_ERR(np)) {
        if (PTR_ERR(np) == -ERANGE)
            bpf_verifier_printf(ctx, "insn %d cannot be patched due to 16-bit range\n",
                                (int)ctx->insn_aux[off].loaded_idx);
        kvfree(fresh);
        return nullptr;
    }
    bpf_insn_aux *old = ctx->insn_aux;
    // The old record goes on to describe the last instruction of the sequence, so its flag is
    // taken from patch[len - 1]. For a one-for-one replacement this is the only record change.
    old[off].needs_zext = bpf_insn_defines_low32(&patch[len - 1]);
    if (len == 1)
        return np;
    const u32 delta = len - 1;
    memcpy(fresh, old, sizeof(bpf_insn_aux) * off);
    memcpy(fresh + off + delta, old + off, sizeof(bpf_insn_aux) * (old_len - off));
    // The inserted slots inherit seen_pass from the replaced instruction, so new code in a live
    // place is not taken for dead code. Their other fields stay zero from the allocation.
    for (u32 i = off; i < off + delta; i++) {
        fresh[i].seen_pass = old[off].seen_pass;
        fresh[i].needs_zext = bpf_insn_defines_low32(&patch[i - off]);
    }
    ctx->insn_aux = fresh;
    kvfree(old);
    // The comparison is strict: a function that starts at off keeps its start, and the inserted
    // code becomes its first instructions. The loop includes the closing entry, which must stay
    // equal to the program length.
    for (u32 i = 0; i <= ctx->subprog_total; i++)
        if (ctx->subprogs[i].first_insn > off)
            ctx->subprogs[i].first_insn += delta;
    if (np->aux)
        for (u32 i = 0; i < np->aux->poke_cnt; i++)
            if (np->aux->poke_table[i].insn_idx > off)
                np->aux->poke_table[i].insn_idx += delta;
    return np;
}

int bpf_insns_remove(bpf_verify_ctx *ctx, u32 off, u32 cnt)
{
    bpf_prog *prog = ctx->prog;
    // Read before the cut, because the line records and instruction records below are still laid
    // out for the old length.
    const u32 old_len = prog->len;
    int err = bpf_prog_remove_insns(prog, off, cnt);
    if (err)
        return err;
    u32 i = 0, j;
    while (i < ctx->subprog_total && ctx->subprogs[i].first_insn < off)
        i++;
    j = i;
    while (j < ctx->subprog_total && ctx->subprogs[j].first_insn < off + cnt)
        j++;
    if (j < ctx->subprog_total && ctx->subprogs[j].first_insn != off + cnt)
        j--;
    bpf_prog_auxrec *aux = prog->aux;
    if (j > i) {
        memmove(ctx->subprogs + i, ctx->subprogs + j, sizeof(ctx->subprogs[0]) * (ctx->subprog_total + 1 - j));
        ctx->subprog_total -= j - i;
        if (aux && aux->func_info) {
            memmove(aux->func_info + i, aux->func_info + j, sizeof(aux->func_info[0]) * (aux->func_info_count - j));
            if (aux->func_info_flags)
                memmove(aux->func_info_flags + i, aux->func_info_flags + j,
                        sizeof(aux->func_info_flags[0]) * (aux->func_info_count - j));
            aux->func_info_count -= j - i;
        }
    } else if (ctx->subprogs[i].first_insn == off) {
        i++;
    }
    // Runs through the closing entry as well, so that it ends up equal to the shortened program
    // length.
    for (; i <= ctx->subprog_total; i++)
        ctx->subprogs[i].first_insn -= cnt;
    if (aux && aux->line_info_count) {
        bpf_line_info *li = aux->line_info;
        u32 nr = aux->line_info_count, l_off = 0, l_cnt = 0;
        while (l_off < nr && li[l_off].insn_off < off)
            l_off++;
        while (l_off + l_cnt < nr && li[l_off + l_cnt].insn_off < off + cnt)
            l_cnt++;
        // If the first surviving instruction has no line entry of its own, it inherits the last
        // removed one. Removing 5 to 7 with entries at 4, 6 and 10 moves the entry at 6 to 8, and
        // the shift below turns 8 and 10 into 5 and 7. Nothing is inherited when the tail of the
        // program goes, as no instruction is left to carry it.
        if (off + cnt < old_len && l_cnt && (l_off + l_cnt == nr || li[l_off + l_cnt].insn_off != off + cnt)) {
            l_cnt--;
            li[l_off + l_cnt].insn_off = off + cnt;
        }
        if (l_cnt) {
            memmove(li + l_off, li + l_off + l_cnt, sizeof(li[0]) * (nr - l_off - l_cnt));
            aux->line_info_count -= l_cnt;
            nr -= l_cnt;
        }
        for (u32 k = l_off; k < nr; k++)
            li[k].insn_off -= cnt;
        for (u32 s = 0; s <= ctx->subprog_total; s++) {
            bpf_subprog_rec *sp = &ctx->subprogs[s];
            // An index past the removed entries moves down by their count; one that pointed among
            // them settles on l_off, the first entry kept after the gap.
            if (sp->first_linfo > l_off)
                sp->first_linfo = sp->first_linfo >= l_off + l_cnt ? sp->first_linfo - l_cnt : l_off;
        }
    }
    memmove(ctx->insn_aux + off, ctx->insn_aux + off + cnt, sizeof(bpf_insn_aux) * (old_len - off - cnt));
    return 0;
}

// Follows every call path from function 0 with an explicit return stack instead of recursion. A
// function called from two places is walked twice, because its depth depends on the caller. depth
// is the sum over the frames currently open.
int bpf_stack_depth_check(bpf_verify_ctx *ctx)
{
    s32 ret_insn[BPF_MAX_FRAMES], ret_prog[BPF_MAX_FRAMES];
    int depth = 0, frame = 0, idx = 0;
    s32 i = 0;
    bool tail_seen = false;
    const bpf_insn *insns = ctx->prog->insnsi;
    bpf_subprog_rec *sp = ctx->subprogs;
enter:
    // Tested before this function's own stack is added, so the limit of 256 applies to the frames
    // of its callers alone. Function 0 has no callers and is exempt.
    if (idx && sp[idx].calls_tail && depth >= 256) {
        bpf_verifier_printf(ctx,
                            "tail_calls are not allowed when call stack of previous frames is %d bytes. Too large\n",
                            depth);
        return -EACCES;
    }
    // Rounded up to 32 bytes, with 32 as the minimum: 0 counts as 32 and 33 counts as 64. The
    // subtraction on return must use the same formula or depth would drift.
    depth += sp[idx].stack_bytes ? (sp[idx].stack_bytes + 31) & ~31 : 32;
    if (depth > (int)BPF_MAX_STACK) {
        bpf_verifier_printf(ctx, "combined stack size of %d calls is %d. Too large\n", frame + 1, depth);
        return -EACCES;
    }
scan:
    for (; i < (s32)sp[idx + 1].first_insn; i++) {
        if (insns[i].code != (BPF_JMP | BPF_CALL) || bpf_src_reg(insns[i]) != BPF_PSEUDO_CALL)
            continue;
        ret_insn[frame] = i + 1;
        ret_prog[frame] = idx;
        const s32 target = i + insns[i].imm + 1;
        idx = bpf_subprog_find(ctx, target);
        if (idx < 0) {
            WARN_ONCE(true, "verifier bug. No program starts at insn %d\n", target);
            return -EFAULT;
        }
        if (sp[idx].calls_tail)
            tail_seen = true;
        frame++;
        if (frame >= (int)BPF_MAX_FRAMES) {
            bpf_verifier_printf(ctx, "the call stack of %d frames is too deep !\n", frame);
            return -E2BIG;
        }
        i = target;
        goto enter;
    }
    // Marks the callers on the current path, not the function that makes the tail call. tail_seen
    // is not cleared afterwards, so callers on later paths may be marked too; bpf_call_args_fixup
    // reads the mark of function 0.
    if (tail_seen)
        for (int f = 0; f < frame; f++)
            sp[ret_prog[f]].tail_reachable = 1;
    if (frame == 0)
        return 0;
    depth -= sp[idx].stack_bytes ? (sp[idx].stack_bytes + 31) & ~31 : 32;
    frame--;
    // Resumes after the call, with depth already back to the caller's value.
    i = ret_insn[frame];
    idx = ret_prog[frame];
    goto scan;
}

// Needs seen_pass to be complete. A conditional jump with one side never visited becomes an
// unconditional jump to the other side, so that removing the dead side leaves no jump pointing
// into it.
void bpf_dead_branch_wire(bpf_verify_ctx *ctx)
{
    bpf_insn *insns = ctx->prog->insnsi;
    const u32 len = ctx->prog->len;
    for (u32 i = 0; i < len; i++) {
        if (!is_cond_jump(&insns[i]))
            continue;
        const s32 target = (s32)i + insns[i].off + 1;
        // An unvisited fall-through means the branch was always taken, so the offset is kept. An
        // unvisited target means it never was, so the jump becomes a no-op for bpf_nop_remove to
        // delete.
        if (i + 1 < len && !ctx->insn_aux[i + 1].seen_pass)
            insns[i] = mk(BPF_JMP | BPF_JA, 0, 0, insns[i].off, 0);
        else if (target >= 0 && target < (s32)len && !ctx->insn_aux[target].seen_pass)
            insns[i] = NOP_JUMP;
    }
}

int bpf_dead_code_remove(bpf_verify_ctx *ctx)
{
    for (u32 i = 0; i < ctx->prog->len; i++) {
        u32 j = 0;
        // Takes the whole dead run at once. The length is read from ctx->prog on each turn because
        // every removal shortens the program.
        while (i + j < ctx->prog->len && !ctx->insn_aux[i + j].seen_pass)
            j++;
        if (!j)
            continue;
        int err = bpf_insns_remove(ctx, i, j);
        if (err)
            return err;
    }
    return 0;
}

int bpf_nop_remove(bpf_verify_ctx *ctx)
{
    for (u32 i = 0; i < ctx->prog->len;) {
        if (!insn_is_nop(&ctx->prog->insnsi[i])) {
            i++;
            continue;
        }
        // i does not advance after a removal: the following instruction has moved into this slot
        // and may be a no-op too.
        int err = bpf_insns_remove(ctx, i, 1);
        if (err)
            return err;
    }
    return 0;
}

// Keeps the length and all positions, unlike removal. Unvisited instructions become self-jumps, so
// the later passes find no memory access or call there that lacks verified records.
void bpf_dead_code_trap(bpf_verify_ctx *ctx)
{
    for (u32 i = 0; i < ctx->prog->len; i++) {
        if (ctx->insn_aux[i].seen_pass)
            continue;
        ctx->prog->insnsi[i] = TRAP;
        ctx->insn_aux[i].needs_zext = 0;
    }
}

int bpf_call_args_fixup(bpf_verify_ctx *ctx)
{
    // The mark on function 0 comes from bpf_stack_depth_check, so that pass must have run first.
    if (ctx->subprog_total > 1 && ctx->subprogs[0].tail_reachable) {
        bpf_verifier_printf(ctx, "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls\n");
        return -EINVAL;
    }
    bpf_insn *insns = ctx->prog->insnsi;
    for (u32 i = 0; i < ctx->prog->len; i++) {
        if (insns[i].code != (BPF_JMP | BPF_CALL) || bpf_src_reg(insns[i]) != BPF_PSEUDO_CALL)
            continue;
        // The immediate is still read as a distance here, which is why this pass follows the ones
        // that insert instructions.
        const s32 target = (s32)i + insns[i].imm + 1;
        const int sub = bpf_subprog_find(ctx, target);
        if (sub < 0) {
            WARN_ONCE(true, "verifier bug. No program starts at insn %d\n", target);
            return -EFAULT;
        }
        bpf_interp_patch_call(&insns[i], ctx->subprogs[sub].stack_bytes);
    }
    return 0;
}

// Expands loads and stores according to the pointer type recorded for each instruction. The loop
// counts old instructions in k, while pos = k + delta is the present place, so inserted code is
// not visited as if it were part of the program.
int bpf_ctx_access_rewrite(bpf_verify_ctx *ctx)
{
    const bpf_verifier_operations *ops = ctx->ops;
    bpf_insn buf[16];
    u32 delta = 0;
    if ((ops && ops->gen_prologue) || ctx->wrote_packet) {
        if (!ops || !ops->gen_prologue)
            return misconfigured(ctx);
        const int n = ops->gen_prologue(buf, ctx->wrote_packet, ctx->prog);
        if (n >= 16 || n < 0)
            return misconfigured(ctx);
        if (n > 0) {
            // The sequence takes the place of instruction 0 rather than going before it, so
            // anything needed from that instruction has to be in buf.
            int err = patch_at(ctx, 0, buf, (u32)n, &delta);
            if (err)
                return err;
        }
    }
    if (ctx->prog->aux && ctx->prog->aux->dev_bound)
        return 0;
    // Taking delta off again gives the length before the prologue, which is the number of old
    // instructions to visit.
    const u32 old_len = ctx->prog->len - delta;
    for (u32 k = 0; k < old_len; k++) {
        const u32 pos = k + delta;
        const bpf_insn insn = ctx->prog->insnsi[pos];
        const u8 code = insn.code, cls = BPF_CLASS(code);
        int kind;
        if (cls == BPF_LDX && BPF_MODE(code) == BPF_MEM)
            kind = BPF_ACCESS_READ;
        else if ((cls == BPF_ST || cls == BPF_STX) && BPF_MODE(code) == BPF_MEM)
            kind = BPF_ACCESS_WRITE;
        else
            continue;
        const bpf_insn_aux *aux = &ctx->insn_aux[pos];
        if (kind == BPF_ACCESS_WRITE && aux->spill_barrier) {
            // The barrier has to come after the store, so the pair replaces the store with itself
            // followed by BPF_NOSPEC.
            const bpf_insn seq[2] = {insn, mk(BPF_ST | BPF_NOSPEC, 0, 0, 0, 0)};
            int err = patch_at(ctx, pos, seq, 2, &delta);
            if (err)
                return err;
            continue;
        }
        if (cls == BPF_ST)
            continue;
        const u32 type = aux->mem_ptr_type;
        if (type == RT_BTF_ID) {
            if (kind == BPF_ACCESS_READ) {
                // Only the mode changes and the access size is kept, so no patching is needed.
                // fixup_cnt counts these loads.
                ctx->prog->insnsi[pos].code = (u8)(BPF_LDX | BPF_PROBE_MEM | BPF_SIZE(code));
                if (ctx->prog->aux)
                    ctx->prog->aux->fixup_cnt++;
            } else if (effective_type(ctx->prog) != 27) {
                bpf_verifier_printf(ctx, "Writes through BTF pointers are not allowed\n");
                return -EINVAL;
            }
            continue;
        }
        // Socket objects need the network core's converters, which no
        // program type can reach yet: the verifier refuses such fields.
        if (type != RT_CTX || !ops || !ops->convert_ctx_access)
            continue;
        const int size = bpf_access_size(BPF_SIZE(code));
        const int field = aux->ctx_field_bytes;
        const bool narrow = size < field;
        const int word = field > 4 && field % 4 == 0 ? 4 : field;
        bpf_insn src = insn;
        // A load smaller than its field is widened to the whole field with an aligned offset,
        // converted, and then cut down again. A store cannot be widened, as it would overwrite
        // neighbouring bytes.
        if (narrow) {
            if (kind == BPF_ACCESS_WRITE) {
                bpf_verifier_printf(ctx, "bpf verifier narrow ctx access misconfigured\n");
                return -EINVAL;
            }
            src.code = (u8)(BPF_LDX | BPF_MEM | (field == 4 ? BPF_W : field == 8 ? BPF_DW : BPF_H));
            src.off = (s16)(insn.off & ~(word - 1));
        }
        u32 target = 0;
        const u32 n = ops->convert_ctx_access(kind, &src, buf, ctx->prog, &target);
        // 16 is the size of buf, and a count of zero would leave nothing to put in place of the
        // access. For a field of known size the converter must also report the width it really
        // loaded.
        if (n == 0 || n >= 16 || (field && !target))
            return misconfigured(ctx);
        u32 cnt = n;
        if (narrow && (u32)size < target) {
            const u32 shift = 8 * (u32)(word - ((insn.off & (word - 1)) + size));
            // A shift adds two instructions, the shift and the mask, so with 15 already in buf the
            // second would not fit. Without a shift there is room for the mask alone.
            if (shift && cnt + 1 >= 16) {
                bpf_verifier_printf(ctx, "bpf verifier narrow ctx load misconfigured\n");
                return -EINVAL;
            }
            const unsigned d = bpf_dst_reg(insn);
            const u64 mask = (1ULL << (8 * size)) - 1;
            if (field <= 4) {
                if (shift)
                    buf[cnt++] = mk(BPF_ALU | BPF_RSH | BPF_K, d, 0, 0, (s32)shift);
                buf[cnt++] = mk(BPF_ALU | BPF_AND | BPF_K, d, 0, 0, (s32)(u32)mask);
            } else {
                if (shift)
                    buf[cnt++] = mk(BPF_ALU64 | BPF_RSH | BPF_K, d, 0, 0, (s32)shift);
                // The AND stays 32-bit even for an 8-byte field: a 4-byte load has the mask
                // 0xffffffff, which a 64-bit AND would sign-extend to all ones and so mask
                // nothing. The 32-bit form also clears the upper half.
                buf[cnt++] = mk(BPF_ALU | BPF_AND | BPF_K, d, 0, 0, (s32)(u32)mask);
            }
        }
        int err = patch_at(ctx, pos, buf, cnt, &delta);
        if (err)
            return err;
    }
    return 0;
}

// Expands the operations that need more than one instruction and resolves helper numbers to
// functions. As in bpf_ctx_access_rewrite, k counts old instructions and delta the growth so far.
int bpf_call_fixup(bpf_verify_ctx *ctx)
{
    const bpf_verifier_operations *ops = ctx->ops;
    bpf_insn buf[16];
    u32 delta = 0;
    const u32 old_len = ctx->prog->len;
    for (u32 k = 0; k < old_len; k++) {
        const u32 pos = k + delta;
        bpf_insn insn = ctx->prog->insnsi[pos];
        const u8 code = insn.code, cls = BPF_CLASS(code), op = BPF_OP(code);
        const unsigned d = bpf_dst_reg(insn), s = bpf_src_reg(insn);
        int err;
        if ((cls == BPF_ALU || cls == BPF_ALU64) && BPF_SRC(code) == BPF_X && (op == BPF_DIV || op == BPF_MOD)) {
            const bool is64 = cls == BPF_ALU64;
            const u8 jcls = is64 ? BPF_JMP : BPF_JMP32;
            u32 n;
            if (op == BPF_DIV) {
                // A zero divisor gives 0: when the source is nonzero the jump skips two
                // instructions to the division, otherwise the destination is cleared and the
                // division is jumped over. The test uses the operation's own width, so a 32-bit
                // division looks at the low half alone.
                buf[0] = mk(jcls | BPF_JNE | BPF_K, s, 0, 2, 0);
                buf[1] = mk(BPF_ALU | BPF_XOR | BPF_X, d, d, 0, 0);
                buf[2] = mk(BPF_JMP | BPF_JA, 0, 0, 1, 0);
                buf[3] = insn;
                n = 4;
            } else if (is64) {
                // Modulo by zero leaves the destination as it was, so skipping the one instruction
                // is enough.
                buf[0] = mk(BPF_JMP | BPF_JEQ | BPF_K, s, 0, 1, 0);
                buf[1] = insn;
                n = 2;
            } else {
                // In 32 bits the zero case still has to clear the upper half of the destination,
                // as a 32-bit operation does. The move of the register to itself does this, and
                // the normal path jumps over it.
                buf[0] = mk(BPF_JMP32 | BPF_JEQ | BPF_K, s, 0, 2, 0);
                buf[1] = insn;
                buf[2] = mk(BPF_JMP | BPF_JA, 0, 0, 1, 0);
                buf[3] = mk(BPF_ALU | BPF_MOV | BPF_X, d, d, 0, 0);
                n = 4;
            }
            err = patch_at(ctx, pos, buf, n, &delta);
            if (err)
                return err;
            continue;
        }
        if (cls == BPF_LD && (BPF_MODE(code) == BPF_ABS || BPF_MODE(code) == BPF_IND)) {
            if (!ops || !ops->gen_ld_abs)
                return misconfigured(ctx);
            const int n = ops->gen_ld_abs(&insn, buf);
            if (n <= 0 || n >= 16)
                return misconfigured(ctx);
            err = patch_at(ctx, pos, buf, (u32)n, &delta);
            if (err)
                return err;
            continue;
        }
        if ((code == (BPF_ALU64 | BPF_ADD | BPF_X) || code == (BPF_ALU64 | BPF_SUB | BPF_X))) {
            const bpf_insn_aux *aux = &ctx->insn_aux[pos];
            const u8 st = aux->spec_alu_state;
            if (!st || st == ALU_NON_POINTER)
                continue;
            const bool is_src = (st & 3) == ALU_SAN_SRC;
            const bool neg = st & ALU_NEG_VALUE;
            // The offset may be either operand; o names the register holding it, and the other one
            // holds the pointer.
            const unsigned o = is_src ? s : d;
            u32 n = 0;
            if (st & ALU_IMMEDIATE) {
                buf[n++] = mk(BPF_ALU | BPF_MOV | BPF_K, AX, 0, 0, (s32)aux->spec_alu_limit);
            } else {
                if (neg)
                    buf[n++] = mk(BPF_ALU64 | BPF_MUL | BPF_K, o, 0, 0, -1);
                buf[n++] = mk(BPF_ALU | BPF_MOV | BPF_K, AX, 0, 0, (s32)aux->spec_alu_limit);
                // These steps leave the offset in AX if it is within the limit and 0 if not,
                // without a branch. With limit 15 and offset 4: 11, then 15, then -15, then all
                // ones, and the AND gives 4. With offset 20: -5, then -1, then 1, then 0, so AX
                // ends as 0.
                buf[n++] = mk(BPF_ALU64 | BPF_SUB | BPF_X, AX, o, 0, 0);
                buf[n++] = mk(BPF_ALU64 | BPF_OR | BPF_X, AX, o, 0, 0);
                buf[n++] = mk(BPF_ALU64 | BPF_NEG, AX, 0, 0, 0);
                buf[n++] = mk(BPF_ALU64 | BPF_ARSH | BPF_K, AX, 0, 0, 63);
                buf[n++] = mk(BPF_ALU64 | BPF_AND | BPF_X, AX, o, 0, 0);
            }
            // When the offset was in the destination, the pointer is copied there first, so the
            // final operation still has the form destination op AX.
            if (!is_src)
                buf[n++] = mk(BPF_ALU64 | BPF_MOV | BPF_X, d, s, 0, 0);
            u8 c = code;
            // The offset was negated to compare it as a positive number, so addition and
            // subtraction change places to give the same result.
            if (neg)
                c = (u8)(BPF_ALU64 | BPF_X | (op == BPF_ADD ? BPF_SUB : BPF_ADD));
            buf[n++] = mk(c, d, AX, 0, 0);
            // The source register belongs to the program and must keep its value, so the negation
            // is undone. An offset in the destination is overwritten anyway.
            if (is_src && neg && !(st & ALU_IMMEDIATE))
                buf[n++] = mk(BPF_ALU64 | BPF_MUL | BPF_K, o, 0, 0, -1);
            err = patch_at(ctx, pos, buf, n, &delta);
            if (err)
                return err;
            continue;
        }
        if (code != (BPF_JMP | BPF_CALL) || s == BPF_PSEUDO_CALL)
            continue;
        const u32 fn = (u32)insn.imm;
        if (fn == 24)
            ctx->prog->prog_bits |= BPF_PROG_ROUTE_REALM_USED;
        if (fn == 7)
            bpf_random_state_init_once();
        if (fn == 58)
            ctx->prog->prog_bits |= BPF_PROG_OVERRIDES_RETURN;
        if (fn == 12) {
            ctx->prog->prog_bits |= BPF_PROG_CB_TOUCHED;
            if (ctx->prog->aux) {
                ctx->prog->aux->stack_bytes = BPF_MAX_STACK;
                ctx->prog->aux->max_pkt_offset = 0xffff;
            }
            insn = mk(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0);
            const unsigned long mark = ctx->insn_aux[pos].map_ptr_mark;
            // Without the flag the instruction is swapped in place. With it, an index check is put
            // in front, which needs one known map; a poisoned mark has none and is refused.
            if (!(mark & MAP_PTR_UNPRIV)) {
                ctx->prog->insnsi[pos] = insn;
                continue;
            }
            if ((mark & ~MAP_PTR_UNPRIV) == MAP_PTR_POISON) {
                bpf_verifier_printf(ctx, "tail_call abusing map_ptr\n");
                return -EINVAL;
            }
            const bpf_map *map = reinterpret_cast<const bpf_map *>(mark & ~MAP_PTR_UNPRIV);
            // Rounds max_entries up to a power of two: 5 entries give 8 and a mask of 7. The loop
            // stops at 0x80000000 because one more doubling would wrap to 0, and larger maps get a
            // mask of all ones.
            u32 pow = 1;
            while (pow < map->max_entries && pow < 0x80000000U)
                pow <<= 1;
            const u32 index_mask = map->max_entries > 0x80000000U ? 0xffffffffU : pow - 1;
            // An index at or past the end skips both following instructions, so the tail call does
            // not happen. The mask keeps the index within the rounded size without relying on the
            // branch.
            buf[0] = mk(BPF_JMP | BPF_JGE | BPF_K, BPF_REG_3, 0, 2, (s32)map->max_entries);
            buf[1] = mk(BPF_ALU | BPF_AND | BPF_K, BPF_REG_3, 0, 0, (s32)index_mask);
            buf[2] = insn;
            err = patch_at(ctx, pos, buf, 3, &delta);
            if (err)
                return err;
            continue;
        }
        const bpf_helper_proto *p = ops && ops->get_func_proto ? ops->get_func_proto(fn, ctx->prog) : nullptr;
        if (!p || !p->func) {
            bpf_verifier_printf(ctx, "kernel subsystem misconfigured func %s#%d\n", bpf_helper_name(fn), (int)fn);
            return -EFAULT;
        }
        // The helper is stored as its distance from __bpf_call_base, since the immediate holds 32
        // bits.
        ctx->prog->insnsi[pos].imm = (s32)(reinterpret_cast<uintptr_t>(p->func) -
                                           reinterpret_cast<uintptr_t>(&__bpf_call_base));
    }
    return 0;
}

// The passes after the walks, in their order; the interpreter needs no
// explicit zero extension.
int bpf_verify_finish(bpf_verify_ctx *ctx)
{
    // Runs first because it also sets tail_reachable, which the last pass reads.
    int err = bpf_stack_depth_check(ctx);
    if (err)
        return err;
    // Privileged programs have their unvisited code cut out, while others keep their length and
    // get traps. Both happen before the rewrites, which rely on the records of visited
    // instructions.
    if (ctx->priv_bpf) {
        bpf_dead_branch_wire(ctx);
        err = bpf_dead_code_remove(ctx);
        if (!err)
            err = bpf_nop_remove(ctx);
    } else {
        bpf_dead_code_trap(ctx);
    }
    if (!err)
        err = bpf_ctx_access_rewrite(ctx);
    if (!err)
        err = bpf_call_fixup(ctx);
    if (!err)
        err = bpf_call_args_fixup(ctx);
    return err;
}

// The bound maps go to the program, and its 64-bit loads become plain
// constants of their addresses.
int bpf_verify_keep_maps(bpf_verify_ctx *ctx)
{
    if (!ctx->bound_map_cnt)
        return 0;
    bpf_prog_auxrec *aux = ctx->prog->aux;
    if (!aux)
        return -EFAULT;
    auto *maps = static_cast<bpf_map **>(kmalloc_array(ctx->bound_map_cnt, sizeof(bpf_map *), GFP_KERNEL));
    if (!maps)
        return -ENOMEM;
    memcpy(maps, ctx->bound_maps, sizeof(bpf_map *) * ctx->bound_map_cnt);
    aux->bound_maps = maps;
    aux->bound_map_cnt = ctx->bound_map_cnt;
    // The list now belongs to the program, so the context's count drops to 0. On the error returns
    // above the count is untouched and the maps remain with the context.
    ctx->bound_map_cnt = 0;
    bpf_ldimm64_unbind(ctx);
    return 0;
}
