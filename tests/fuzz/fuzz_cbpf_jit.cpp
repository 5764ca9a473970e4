// Fuzzed bytes as a checked classic program, optionally stretched by a long
// run of filler instructions so that exits and return-zero guards need the
// far branch forms, through the code generator's sizing pass and both
// emitting passes: the passes emit the same count with every instruction in
// the same place, every branch lands on an instruction's code, the epilogue,
// just past its own short skip or on a load's inline read, and a refused
// program is left as it was.
#include "fuzz_skb.h"
#include <algorithm>
#include "classic_gen.h"
#include <morvu/bpf.h>
#include <net/net_core_sysctl.h>
#include "../../arch/powerpc/net/bpf_jit_classic.h"

namespace {

constexpr u32 LI_R3_0 = 0x38600000;

bpf_prog *classic(const std::vector<sock_filter> &p)
{
    bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)p.size()), 0);
    if (!fp)
        abort();
    fp->len = (u32)p.size();
    memcpy(fp->insnsi, p.data(), p.size() * sizeof(sock_filter));
    return fp;
}

// addrs ascends: the places of the instructions, then the epilogue.
bool starts_code(const std::vector<u32> &addrs, u32 byte)
{
    return std::binary_search(addrs.begin(), addrs.end(), byte);
}

void check_branches(const std::vector<u32> &words, const std::vector<u32> &addrs)
{
    for (u32 i = 0; i < words.size(); i++) {
        const u32 w = words[i];
        s32 off;
        if (w >> 26 == 18) {
            if (w & 3) // no absolute or linking form is ever emitted
                abort();
            off = (s32)(w << 6) >> 6;
        } else if (w >> 26 == 16) {
            if (w & 3)
                abort();
            off = (s16)(w & 0xfffc);
        } else {
            continue;
        }
        const u32 target = i * 4 + (u32)off;
        if (starts_code(addrs, target))
            continue;
        // The far conditional form skips one jump; the guard skips r3 = 0
        // and its jump to the exit.
        if (w >> 26 == 16 && off == 8 && i + 1 < words.size() && words[i + 1] >> 26 == 18)
            continue;
        if (w >> 26 == 16 && off == 12 && i + 2 < words.size() && words[i + 1] == LI_R3_0 &&
            words[i + 2] >> 26 == 18)
            continue;
        // A load's length check goes to its inline read, just past the
        // jump that takes the routine's result over it.
        if (w >> 26 == 16 && off > 4 && target >= 4 && target / 4 < words.size() &&
            (words[target / 4 - 1] == 0x48000008 || words[target / 4 - 1] == 0x4800000c))
            continue;
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory(true);
    bpf_jit_enable = 1;
    if (size < 4)
        return 0;
    const unsigned int n = data[0] % 48 + 1, mode = data[1];
    const unsigned int filler = ((unsigned int)data[2] << 4 | (data[3] & 0xf)) % 4000;
    data += 4;
    size -= 4;
    std::vector<sock_filter> prog = classic_gen::program(data, size, n);
    if (mode & 1) {
        // Packet loads or divisions by X after the program, then one return.
        const sock_filter pad = mode & 2 ? sock_filter{BPF_ALU | BPF_DIV | BPF_X, 0, 0, 0}
                                         : sock_filter{BPF_LD | BPF_W | BPF_ABS, 0, 0, 14};
        prog.insert(prog.end(), filler, pad);
        prog.push_back({BPF_RET | BPF_A, 0, 0, 0});
        if (mode & 4) // and an unconditional jump over all of it
            prog.insert(prog.begin(), {BPF_JMP | BPF_JA, 0, 0, (u32)prog.size() - 1});
    }
    const u32 len = (u32)prog.size();
    if (classic_filter_check(prog.data(), len))
        return 0;

    bpf_prog *fp = classic(prog);
    std::vector<u32> addrs(len + 1), words;
    bpf_jit_context ctx = {0, 0, -1};
    const bool compiles = !bpf_jit_build_body(fp, nullptr, &ctx, addrs.data());
    if (compiles) {
        bpf_jit_emit_prologue(fp, nullptr, &ctx);
        bpf_jit_emit_epilogue(nullptr, &ctx);
        words.resize(ctx.idx);
        // Pass 1 places each instruction; pass 2 must find it in the same
        // place, or its branch offsets are stale.
        std::vector<u32> placed;
        for (int pass = 1; pass <= 2; pass++) {
            ctx.idx = 0;
            ctx.pc_ret0 = -1;
            bpf_jit_emit_prologue(fp, words.data(), &ctx);
            if (bpf_jit_build_body(fp, words.data(), &ctx, addrs.data()))
                abort(); // the sizing pass took it
            bpf_jit_emit_epilogue(words.data(), &ctx);
            if (ctx.idx != words.size())
                abort();
            if (pass == 1)
                placed = addrs;
            else if (placed != addrs)
                abort();
        }
        for (u32 i = 0; i < len; i++)
            if (addrs[i] > addrs[i + 1] || addrs[i + 1] > words.size() * 4)
                abort();
        check_branches(words, addrs);
    }
    bpf_prog_free_memory(fp);

    // A refused program goes back to its owner as it came (the host has no
    // executable memory, so only the refusal runs the whole compiler).
    if (!compiles) {
        fp = classic(prog);
        bpf_cbpf_jit_compile(fp);
        if (memcmp(fp->insnsi, prog.data(), len * sizeof(sock_filter)) || fp->run_entry ||
            (fp->prog_bits & BPF_PROG_RUNS_NATIVE))
            abort();
        bpf_cbpf_jit_free(fp);
    }
    return 0;
}
