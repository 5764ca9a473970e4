// Fuzzed bytes as a program of jumps, calls, exits and plain instructions,
// a patch point and a replacement length, or a run to remove. After a
// patch either the program is byte for byte what it was (a refusal) or
// every jump and BPF-to-BPF call lands on the same logical instruction as
// before; a removal keeps every target outside the removed run.
#include <cstdio>
#include "fuzz_skb.h"
#include <morvu/bpf.h>
#include <morvu/err.h>
#include <morvu/errno.h>

namespace {

bool has_target(const bpf_insn &i, bool *in_imm)
{
    const u8 cls = BPF_CLASS(i.code);
    if (cls != BPF_JMP && cls != BPF_JMP32)
        return false;
    if (BPF_OP(i.code) == BPF_EXIT)
        return false;
    if (BPF_OP(i.code) == BPF_CALL) {
        *in_imm = true;
        return cls == BPF_JMP && bpf_src_reg(i) == BPF_PSEUDO_CALL;
    }
    *in_imm = false;
    return true;
}

s64 target_of(const bpf_insn &i, s64 at, bool in_imm) { return at + (in_imm ? i.imm : i.off) + 1; }

struct reader {
    const u8 *p;
    size_t left;
    u8 byte()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    u16 half() { return (u16)(byte() << 8 | byte()); }
};

// One instruction of the random program, its targets within [0, n).
bpf_insn random_insn(reader &r, u32 at, u32 n)
{
    const u8 kind = r.byte() % 6;
    const s32 to = (s32)(r.half() % n);
    const s32 rel = to - (s32)at - 1;
    // Long programs: a target out of the 16-bit reach becomes a plain move.
    if (kind <= 1 && (rel < S16_MIN || rel > S16_MAX))
        return bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, rel);
    switch (kind) {
    case 0:
        return bpf_make_insn(BPF_JMP | BPF_JA, 0, 0, (s16)rel, 0);
    case 1:
        return bpf_make_insn(BPF_JMP32 | BPF_JSGT | BPF_K, 1, 0, (s16)rel, 5);
    case 2:
        return bpf_make_insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, rel);
    case 3:
        return bpf_make_insn(BPF_JMP | BPF_CALL, 0, 0, (s16)r.half(), rel); // helper: never moved
    case 4:
        return bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, (s16)r.half(), (s32)r.half());
    default:
        return bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, r.byte() & 15, 0, (s16)r.half(), (s32)r.half());
    }
}

bpf_prog *build(const std::vector<bpf_insn> &insns)
{
    bpf_prog *fp = bpf_prog_alloc_bare(bpf_prog_size((u32)insns.size()), 0);
    if (!fp)
        abort();
    fp->len = (u32)insns.size();
    memcpy(fp->insnsi, insns.data(), insns.size() * sizeof(bpf_insn));
    return fp;
}

bool same_insn(const bpf_insn &a, const bpf_insn &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    reader r = {data, size};
    const u8 mode = r.byte();
    // Long programs now and then, to reach the probe past 32767.
    const u32 n = (mode & 0x80) ? 32760 + r.byte() % 16 : 1 + r.byte() % 96;
    std::vector<bpf_insn> old(n);
    for (u32 i = 0; i < n; i++)
        old[i] = (mode & 0x80) && i > 8 && i + 8 < n ? bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, (s32)i)
                                                      : random_insn(r, i, n);
    if (mode & 0x80) {
        // A jump from the start to near the end, and one back, both long.
        const s32 fwd = (s32)(n - 2 - r.byte() % 8), back = (s32)(n - 1 - r.byte() % 8);
        old[0] = bpf_make_insn(BPF_JMP | BPF_JA, 0, 0, (s16)(fwd > 32767 ? 32767 : fwd), 0);
        old[n - 1] = bpf_make_insn(BPF_JMP | BPF_JA, 0, 0, (s16)-(back > 32768 ? 32768 : back), 0);
    }
    bpf_prog *fp = build(old);
    const u32 off = r.half() % n;

    if (mode & 1) {
        // Removal of a run no jump outside it enters.
        const u32 cnt = 1 + r.byte() % (n - off);
        bool in_imm;
        for (u32 i = 0; i < n; i++) {
            if ((i >= off && i < off + cnt) || !has_target(old[i], &in_imm))
                continue;
            const s64 t = target_of(old[i], i, in_imm);
            if (t >= off && t < off + cnt) {
                bpf_prog_free_memory(fp);
                return 0;
            }
        }
        if (bpf_prog_remove_insns(fp, off, cnt) != 0)
            abort();
        if (fp->len != n - cnt)
            abort();
        for (u32 i = 0; i < n; i++) {
            if (i >= off && i < off + cnt)
                continue;
            const u32 ni = i < off ? i : i - cnt;
            const bpf_insn &now = fp->insnsi[ni];
            if (!has_target(old[i], &in_imm)) {
                if (!same_insn(now, old[i]))
                    abort();
                continue;
            }
            const s64 t = target_of(old[i], i, in_imm);
            const s64 want = t < off ? t : t - cnt;
            if (target_of(now, ni, in_imm) != want)
                abort();
        }
        bpf_prog_free_memory(fp);
        return 0;
    }

    const u32 pn = 1 + r.byte() % 8;
    std::vector<bpf_insn> patch(pn);
    for (u32 i = 0; i < pn; i++)
        patch[i] = bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, (s32)(0x1000 + i));
    std::vector<u8> before(reinterpret_cast<u8 *>(fp), reinterpret_cast<u8 *>(fp) + bpf_prog_size(n));
    bpf_prog *np = bpf_prog_patch_insn(fp, off, patch.data(), pn);
    if (IS_ERR(np)) {
        if (PTR_ERR(np) != -ERANGE || n + pn - 1 <= BPF_PATCH_PROBE_LEN)
            abort();
        if (memcmp(before.data(), fp, before.size()) != 0)
            abort();
        bpf_prog_free_memory(fp);
        return 0;
    }
    if (np->len != n + pn - 1)
        abort();
    for (u32 i = 0; i < pn; i++)
        if (!same_insn(np->insnsi[off + i], patch[i]))
            abort();
    bool in_imm;
    for (u32 i = 0; i < n; i++) {
        if (i == off)
            continue;
        const u32 ni = i < off ? i : i + pn - 1;
        const bpf_insn &now = np->insnsi[ni];
        if (!has_target(old[i], &in_imm)) {
            if (!same_insn(now, old[i]))
                abort();
            continue;
        }
        // A target at the patched instruction lands on its first
        // replacement; every other one moves with its instruction.
        const s64 t = target_of(old[i], i, in_imm);
        const s64 want = t <= off ? t : t + pn - 1;
        const s64 got = target_of(now, ni, in_imm);
        if (got != want || got < 0 || got >= (s64)np->len) {
            fprintf(stderr, "insn %u (now %u) target %lld want %lld got %lld len %u off %u n %u\n", i, ni,
                    (long long)t, (long long)want, (long long)got, np->len, off, pn);
            abort();
        }
    }
    bpf_prog_free_memory(np);
    return 0;
}
