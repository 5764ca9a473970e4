// Replacing one instruction by several and removing runs, with every
// relative jump and BPF-to-BPF call that crosses the change moved so that
// it still reaches the same instruction. Called only by the verifier,
// which holds the program alone.
#include <morvu/bpf.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/string.h>

// Whether insn is a jump with a target, and then whether the target is in
// imm (a call of a function of the same program) rather than off.
static bool jump_target(const bpf_insn &insn, bool *in_imm)
{
    const u8 cls = BPF_CLASS(insn.code);
    if (cls != BPF_JMP && cls != BPF_JMP32)
        return false;
    const u8 op = BPF_OP(insn.code);
    if (op == BPF_EXIT)
        return false;
    if (op == BPF_CALL) {
        if (cls != BPF_JMP || bpf_src_reg(insn) != BPF_PSEUDO_CALL)
            return false;
        *in_imm = true;
        return true;
    }
    *in_imm = false;
    return true;
}

int bpf_adjust_branches(bpf_prog *prog, u32 pos, s32 end_old, s32 end_new, bool probe)
{
    const s64 delta = (s64)end_new - end_old;
    s64 count = prog->len;
    if (probe)
        count += delta;
    bpf_insn *insn = prog->insnsi;
    for (s64 i = 0; i < count; i++, insn++) {
        // Probing walks the program as it will be: the new instructions
        // are not there yet and the old ones after them get future indices.
        if (probe && i == pos) {
            i = end_new;
            insn = prog->insnsi + end_old;
            if (i >= count)
                break;
        }
        bool in_imm;
        if (!jump_target(*insn, &in_imm))
            continue;
        const s64 v = in_imm ? insn->imm : insn->off;
        s64 nv;
        if (i < pos && i + v + 1 >= end_old)
            nv = v + delta;
        else if (i >= end_new && i + v + 1 < end_new)
            nv = v - delta;
        else
            continue;
        if (in_imm ? (nv < S32_MIN || nv > S32_MAX) : (nv < S16_MIN || nv > S16_MAX))
            return -ERANGE;
        if (probe)
            continue;
        if (in_imm)
            insn->imm = (s32)nv;
        else
            insn->off = (s16)nv;
    }
    return 0;
}

bpf_prog *bpf_prog_patch_insn(bpf_prog *prog, u32 off, const bpf_insn *patch, u32 n)
{
    const u32 delta = n - 1;
    if (!delta) {
        prog->insnsi[off] = patch[0];
        return prog;
    }
    const u32 new_len = prog->len + delta;
    if (new_len > BPF_PATCH_PROBE_LEN) {
        const int err = bpf_adjust_branches(prog, off, (s32)off + 1, (s32)(off + n), true);
        if (err)
            return static_cast<bpf_prog *>(ERR_PTR(err));
    }
    bpf_prog *np = bpf_prog_resize(prog, bpf_prog_size(new_len), GFP_USER);
    if (!np)
        return static_cast<bpf_prog *>(ERR_PTR(-ENOMEM));
    np->len = new_len;
    memmove(np->insnsi + off + n, np->insnsi + off + 1, sizeof(bpf_insn) * (new_len - off - n));
    memcpy(np->insnsi + off, patch, sizeof(bpf_insn) * n);
    BUG_ON(bpf_adjust_branches(np, off, (s32)off + 1, (s32)(off + n), false));
    bpf_prog_auxrec *aux = np->aux;
    for (u32 i = 0; i < aux->line_info_count; i++) {
        if (aux->line_info[i].insn_off <= off)
            continue;
        for (; i < aux->line_info_count; i++)
            aux->line_info[i].insn_off += delta;
        break;
    }
    return np;
}

int bpf_prog_remove_insns(bpf_prog *prog, u32 off, u32 cnt)
{
    memmove(prog->insnsi + off, prog->insnsi + off + cnt, sizeof(bpf_insn) * (prog->len - off - cnt));
    prog->len -= cnt;
    return WARN_ON_ONCE(bpf_adjust_branches(prog, off, (s32)(off + cnt), (s32)off, false)) ? 1 : 0;
}
