// Random programs of loads and stores of every size through the frame
// pointer, the context and copies of them, with ALU, jumps and exits,
// verified for a privileged and an unprivileged loader on a type with a
// 16-byte context (a writable word at 0, read-only words after it). Every
// refusal must carry an error number; every accepted program, as the load
// left it, runs in the interpreter under checks of each access: outside the
// 512-byte frame and the context, a write to a read-only context field, a
// read of a stack byte never written (unprivileged loaders), or more steps
// than twice the verifier's processed count is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "fuzz_skb.h"
#include "host_names.h"
#include <morvu/bpf_verifier.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/errno.h>
#include <morvu/mm.h>
#include "../../kernel/bpf/interp_sandbox.h"

extern bool seam_capable;

namespace {

constexpr u32 CTX_SIZE = 16;
constexpr u32 STACK = 512;

bool fuzz_ctx_access(int off, int size, int type, const bpf_prog *, void *vinfo)
{
    auto *info = static_cast<bpf_ctx_access_info *>(vinfo);
    if (off < 0 || size <= 0 || off % size)
        return false;
    const int field = off < 8 ? 4 : 8;
    const int start = off < 4 ? 0 : off < 8 ? 4 : 8;
    if (off + size > start + field)
        return false;
    if (type == BPF_ACCESS_WRITE && (start != 0 || size != field))
        return false;
    info->ctx_field_size = (u32)field;
    return true;
}

// A load reads its whole field from the field's start, as a real
// converter does; the rewrite then shifts and masks a narrow read.
u32 fuzz_ctx_convert(int type, const bpf_insn *src, bpf_insn *dst, bpf_prog *, u32 *target)
{
    const s16 start = src->off < 4 ? 0 : src->off < 8 ? 4 : 8;
    *target = start < 8 ? 4 : 8;
    if (type == BPF_ACCESS_WRITE)
        dst[0] = *src;
    else
        dst[0] = bpf_make_insn(BPF_LDX | BPF_MEM | (start < 8 ? BPF_W : BPF_DW), bpf_dst_reg(*src), bpf_src_reg(*src),
                               start, 0);
    return 1;
}

const bpf_helper_proto *no_helpers(u32, const bpf_prog *) { return nullptr; }

const bpf_verifier_operations fuzz_ops = {no_helpers, fuzz_ctx_access, nullptr, nullptr, fuzz_ctx_convert, nullptr};

bpf_insn make(const u8 *b)
{
    static constexpr u8 sizes[] = {BPF_B, BPF_H, BPF_W, BPF_DW};
    static constexpr u8 alu_ops[] = {BPF_ADD, BPF_SUB, BPF_AND, BPF_OR, BPF_MOV, BPF_LSH, BPF_RSH, BPF_XOR};
    static constexpr u8 jmp_ops[] = {BPF_JA, BPF_JEQ, BPF_JGT, BPF_JNE, BPF_JSGT, BPF_JLT, BPF_JSET};
    const u8 sel = b[0] % 16;
    const unsigned dst = b[1] % 11, src = (b[1] >> 4) % 11;
    const u8 size = sizes[b[3] & 3];
    // Offsets around the frame and the context.
    s16 off = (s16)((s8)b[2]);
    if (b[3] & 4)
        off = (s16)(-(s16)((u16)b[2] * 2 + (b[3] >> 7)));
    s32 imm = (b[3] & 8) ? (s32)((u32)b[4] << 24 | (u32)b[5] << 16 | (u32)b[6] << 8 | b[7]) : (s8)b[7];
    const u8 x = (b[3] & 16) ? BPF_X : BPF_K;
    switch (sel) {
    case 0:
    case 1:
        return bpf_make_insn(BPF_LDX | BPF_MEM | size, dst, b[4] & 1 ? 10 : src, off, 0);
    case 2:
    case 3:
        return bpf_make_insn(BPF_STX | BPF_MEM | size, b[4] & 1 ? 10 : dst, src, off, 0);
    case 4:
        return bpf_make_insn(BPF_ST | BPF_MEM | size, b[4] & 1 ? 10 : dst, 0, off, imm);
    case 5:
    case 6:
        return bpf_make_insn(BPF_ALU64 | alu_ops[b[3] % 8] | x, dst, x == BPF_X ? src : 0, 0, x == BPF_X ? 0 : imm);
    case 7:
        return bpf_make_insn(BPF_ALU | alu_ops[b[3] % 8] | x, dst, x == BPF_X ? src : 0, 0, x == BPF_X ? 0 : imm);
    case 8:
        // Copies of the frame pointer and the context.
        return bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, b[4] & 1 ? 10 : 1, 0, 0);
    case 9:
    case 10:
        return bpf_make_insn(BPF_JMP | jmp_ops[b[3] % 7] | x, dst, x == BPF_X ? src : 0, (s16)(b[2] % 8),
                             x == BPF_X ? 0 : imm);
    case 11:
        return bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, imm);
    case 12:
        return bpf_make_insn(BPF_STX | BPF_XADD | (b[3] & 1 ? BPF_DW : BPF_W), 10, src, off, 0);
    default:
        return bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
    }
}

// The run's memory model.
u8 ctx_buf[CTX_SIZE];
bool stack_written[STACK];
bool check_uninit;
u64 steps, step_cap;

bool sb_step(const bpf_insn *) { return ++steps <= step_cap; }

bool sb_mem(unsigned long addr, u32 size, bool write, unsigned long fp)
{
    const unsigned long ctx = reinterpret_cast<unsigned long>(ctx_buf);
    if (addr >= ctx && addr + size <= ctx + CTX_SIZE && addr + size > addr) {
        if (write && addr - ctx + size > 4) {
            fprintf(stderr, "context write at %lu size %u\n", addr - ctx, size);
            abort(); // a read-only context field written
        }
        return true;
    }
    if (addr >= fp - STACK && addr + size <= fp && addr + size > addr) {
        const unsigned long at = addr - (fp - STACK);
        for (u32 i = 0; i < size; i++) {
            if (write)
                stack_written[at + i] = true;
            else if (check_uninit && !stack_written[at + i]) {
                fprintf(stderr, "unwritten stack byte fp-%lu read\n", STACK - at - i);
                abort(); // an unwritten stack byte read
            }
        }
        return true;
    }
    fprintf(stderr, "access at %#lx size %u outside the frame and the context\n", addr, size);
    abort();
}
u64 sb_call(const bpf_insn *, const u64 *) { abort(); }
bool sb_tail(const void *) { abort(); }
void sb_unknown(u8) { abort(); }
constexpr bpf_interp_sandbox hooks = {
    .step = sb_step, .mem = sb_mem, .call = sb_call, .tail_call = sb_tail, .unknown = sb_unknown};

bool known_refusal(int err)
{
    return err == -EACCES || err == -EINVAL || err == -E2BIG || err == -EPERM || err == -ENOTSUPP ||
           err == -ENOSPC || err == -EFAULT;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    const size_t n = size / 8;
    if (n == 0 || n > 256)
        return 0;
    std::vector<bpf_insn> p(n);
    for (size_t i = 0; i < n; i++)
        p[i] = make(data + 8 * i);
    bpf_verifier_ops_by_type[8] = &fuzz_ops;
    std::vector<u8> raw((sizeof(bpf_prog) + (5 * n + 16) * sizeof(bpf_insn)) / PAGE_SIZE * PAGE_SIZE + PAGE_SIZE, 0);
    std::vector<u8> aux_raw(sizeof(bpf_prog_auxrec), 0);
    static char log[1 << 16];
    for (bool priv : {true, false}) {
        auto *bp = reinterpret_cast<bpf_prog *>(raw.data());
        memset(raw.data(), 0, raw.size());
        memset(aux_raw.data(), 0, aux_raw.size());
        bp->page_count = (u16)(raw.size() / PAGE_SIZE);
        bp->aux = reinterpret_cast<bpf_prog_auxrec *>(aux_raw.data());
        bp->len = (u32)n;
        bp->prog_type = 9;
        memcpy(bp->insnsi, p.data(), n * sizeof(bpf_insn));
        bpf_cmd_attr attr = {};
        bpf_attr_set_u32(&attr, BPF_ATTR_LOG_LEVEL, 1);
        bpf_attr_set_u32(&attr, BPF_ATTR_LOG_SIZE, sizeof(log));
        bpf_attr_set_u64(&attr, BPF_ATTR_LOG_BUF, (u64)(uintptr_t)log);
        log[0] = 0;
        seam_capable = priv;
        const int err = bpf_verify_program(&bp, &attr, nullptr);
        seam_capable = true;
        if (err) {
            if (!known_refusal(err)) {
                fprintf(stderr, "refused with %d\n%s", err, log);
                abort(); // a refusal without one of the verifier's errors
            }
            continue;
        }
        const std::string text(log);
        const size_t at = text.find("processed ");
        if (at == std::string::npos)
            abort();
        u64 processed = 0;
        for (size_t k = at + 10; k < text.size() && text[k] >= '0' && text[k] <= '9'; k++)
            processed = processed * 10 + (u64)(text[k] - '0');
        memset(ctx_buf, 0x5a, sizeof(ctx_buf));
        memset(stack_written, 0, sizeof(stack_written));
        check_uninit = !priv;
        steps = 0;
        step_cap = processed * 2;
        bpf_interp_sandbox_hooks = &hooks;
        bpf_interp_entries_args[BPF_INTERP_ENTRIES - 1](reinterpret_cast<u64>(ctx_buf), 0, 0, 0, 0, bp->insnsi);
        bpf_interp_sandbox_hooks = nullptr;
        if (steps > step_cap)
            abort(); // more steps than the verifier walked
        if (bp->aux->bound_maps)
            abort();
    }
    return 0;
}
