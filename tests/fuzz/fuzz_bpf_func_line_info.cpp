// Function and line records of random sizes, counts and contents against
// a program of up to four subprograms and a small type blob. The records
// sit in a buffer of exactly the announced size, so a read past them is
// caught; every refusal is one of the checks' errors, a refused tail
// writes the accepted size back, and accepted records are ordered, start
// at 0 and match the subprogram starts.
#include <cstdio>
#include <vector>
#include "fuzz_skb.h"
#include <morvu/bpf_verifier.h>
#include <morvu/btf.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mm_util.h>

namespace {

constexpr unsigned A_FUNC_SIZE = 76, A_FUNC = 80, A_FUNC_CNT = 88, A_LINE_SIZE = 92, A_LINE = 96, A_LINE_CNT = 104;

// int; int(void); func main; func sub (global); int *; int *(void); func sub_ptr.
btf *fixture_btf()
{
    static btf *b;
    if (b)
        return b;
    const char strs[] = "\0int\0main\0sub\0sub_ptr\0x = 1;";
    const u32 types[] = {
        1,  1u << 24, 4, 0x01000020,            // int
        0,  13u << 24, 1,                       // int (void)
        5,  12u << 24, 2,                       // main
        10, 12u << 24 | 1, 2,                   // sub
        0,  2u << 24, 1,                        // int *
        0,  13u << 24, 5,                       // int *(void)
        14, 12u << 24, 6,                       // sub_ptr
    };
    const u32 tlen = sizeof(types), slen = sizeof(strs);
    btf_header h = {BTF_MAGIC, 1, 0, sizeof(btf_header), 0, tlen, tlen, slen};
    const u32 total = sizeof(h) + tlen + slen;
    u8 *blob = static_cast<u8 *>(kvmalloc(total, GFP_KERNEL));
    memcpy(blob, &h, sizeof(h));
    memcpy(blob + sizeof(h), types, tlen);
    memcpy(blob + sizeof(h) + tlen, strs, slen);
    bpf_vlog log = {};
    btf *parsed = btf_parse(blob, total, &log);
    if (IS_ERR(parsed))
        abort();
    b = parsed;
    return b;
}

u32 pick_size(u8 v)
{
    static constexpr u32 sizes[] = {8, 16, 12, 20, 4, 252, 256, 10};
    return v < 128 ? sizes[v % 8] : v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    if (size < 6)
        return 0;
    const u32 nsub = 1 + data[0] % 4;
    const u32 fcnt = data[1] % 6, fsize = pick_size(data[2]);
    const u32 lcnt = data[3] % 10, lsize = pick_size(data[4]);
    const u8 flags = data[5];
    data += 6;
    size -= 6;
    if ((size_t)fcnt * fsize + (size_t)lcnt * lsize > size)
        return 0;
    std::vector<u8> frecs(data, data + (size_t)fcnt * fsize);
    std::vector<u8> lrecs(data + frecs.size(), data + frecs.size() + (size_t)lcnt * lsize);

    // Subprogram i starts at 4 i; instructions 1 and 2 are one wide load.
    const u32 len = 4 * nsub;
    std::vector<u8> raw(sizeof(bpf_prog) + len * sizeof(bpf_insn), 0);
    bpf_prog_auxrec aux = {};
    auto *prog = reinterpret_cast<bpf_prog *>(raw.data());
    prog->len = len;
    prog->aux = &aux;
    for (u32 i = 0; i < len; i++)
        prog->insnsi[i] = bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0);
    prog->insnsi[1] = bpf_make_insn(BPF_LD | BPF_IMM | BPF_DW, 0, 0, 0, 1);
    prog->insnsi[2] = bpf_make_insn(0, 0, 0, 0, 0);
    aux.prog_btf = fixture_btf();
    auto *ctx = static_cast<bpf_verify_ctx *>(kvzalloc(sizeof(bpf_verify_ctx), GFP_KERNEL));
    ctx->prog = prog;
    ctx->subprog_total = nsub;
    for (u32 i = 0; i <= nsub; i++) {
        ctx->subprogs[i].first_insn = 4 * i;
        ctx->subprogs[i].calls_tail = (flags >> i) & 1;
        ctx->subprogs[i].uses_ld_abs = (flags >> (4 + i)) & 1;
    }
    bpf_cmd_attr attr = {};
    bpf_attr_set_u32(&attr, A_FUNC_SIZE, fsize);
    bpf_attr_set_u64(&attr, A_FUNC, frecs.empty() ? 0 : (u64)(uintptr_t)frecs.data());
    bpf_attr_set_u32(&attr, A_FUNC_CNT, fcnt);
    bpf_attr_set_u32(&attr, A_LINE_SIZE, lsize);
    bpf_attr_set_u64(&attr, A_LINE, lrecs.empty() ? 0 : (u64)(uintptr_t)lrecs.data());
    bpf_attr_set_u32(&attr, A_LINE_CNT, lcnt);
    bpf_cmd_attr uattr = attr;

    int err = bpf_func_info_check(ctx, &attr, &uattr);
    if (err && err != -EINVAL && err != -E2BIG && err != -ENOMEM)
        abort();
    if (err == -E2BIG && bpf_attr_u32(&uattr, A_FUNC_SIZE) != 8)
        abort(); // the accepted size goes back
    if (err && aux.func_info)
        abort(); // nothing kept from a refusal
    if (!err && fcnt) {
        if (aux.func_info_count != nsub || !aux.func_info_flags)
            abort();
        for (u32 i = 0; i < nsub; i++)
            if (aux.func_info[i].insn_off != 4 * i || aux.func_info_flags[i].linkage > 1)
                abort();
    }
    if (!err) {
        err = bpf_line_info_check(ctx, &attr, &uattr);
        if (err && err != -EINVAL && err != -E2BIG && err != -ENOMEM)
            abort();
        if (err == -E2BIG && bpf_attr_u32(&uattr, A_LINE_SIZE) != 16)
            abort();
        if (err && aux.line_info)
            abort();
        if (!err && lcnt) {
            if (aux.line_info_count != lcnt || aux.line_info[0].insn_off != 0)
                abort();
            for (u32 i = 0; i < lcnt; i++) {
                const bpf_line_info &l = aux.line_info[i];
                if (l.insn_off >= len || !prog->insnsi[l.insn_off].code || (i && l.insn_off <= aux.line_info[i - 1].insn_off))
                    abort();
            }
            for (u32 s = 0; s < nsub; s++)
                if (aux.line_info[ctx->subprogs[s].first_linfo].insn_off != 4 * s)
                    abort(); // every subprogram's first record at its start
        }
    }
    kvfree(aux.func_info);
    kvfree(aux.func_info_flags);
    kvfree(aux.line_info);
    kvfree(ctx);
    return 0;
}
