// Fuzzed bytes as BPF instruction streams run by the interpreter under the
// sandbox checks of the fuzzing build: every step must stay on a program's
// instructions, every access inside the stack or the context, every tail
// call through the one program array, and a step cap ends loops. What falls
// outside is recorded and stops the run instead of crashing it. Two runs of
// the same input must give the same result.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include <morvu/bpf.h>
#include <morvu/bpf_maps.h>
#include "../../kernel/bpf/interp_sandbox.h"

namespace {

constexpr unsigned CTX_SIZE = 64;
constexpr unsigned STEP_CAP = 4096;

struct span {
    const bpf_insn *begin, *end;
};

struct model {
    span progs[2];
    unsigned long ctx_lo, ctx_hi;
    const void *array;
    unsigned steps;
    unsigned outside_steps, outside_mem, calls, bad_maps, unknown;
} m;

bool on_step(const bpf_insn *insn)
{
    if (++m.steps > STEP_CAP)
        return false;
    for (const span &s : m.progs)
        if (insn >= s.begin && insn < s.end)
            return true;
    m.outside_steps++;
    return false;
}

bool on_mem(unsigned long addr, u32 size, bool write, unsigned long fp)
{
    const unsigned long end = addr + size;
    if (end < addr)
        return m.outside_mem++, false;
    // The stack of the 512-byte entry; the context is read-only.
    if (addr >= fp - BPF_MAX_STACK && end <= fp)
        return true;
    if (!write && addr >= m.ctx_lo && end <= m.ctx_hi)
        return true;
    m.outside_mem++;
    return false;
}

u64 on_call(const bpf_insn *insn, const u64 *regs)
{
    m.calls++;
    return (u64)(s64)insn->imm ^ regs[1];
}

bool on_tail_call(const void *map)
{
    if (map == m.array)
        return true;
    m.bad_maps++;
    return false;
}

void on_unknown(u8) { m.unknown++; }

constexpr bpf_interp_sandbox hooks = {
    .step = on_step,
    .mem = on_mem,
    .call = on_call,
    .tail_call = on_tail_call,
    .unknown = on_unknown,
};

// A program object over n instructions and one zero word after them, so a
// 64-bit immediate load at the end reads inside the allocation.
std::vector<u8> make_prog(const u8 *data, size_t n)
{
    std::vector<u8> raw(sizeof(bpf_prog) + (n + 1) * sizeof(bpf_insn), 0);
    auto *p = reinterpret_cast<bpf_prog *>(raw.data());
    p->len = (u32)n;
    if (n)
        memcpy(p->insnsi, data, n * sizeof(bpf_insn));
    return raw;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 + sizeof(bpf_insn))
        return 0;
    const size_t total = (size - 2) / sizeof(bpf_insn);
    const size_t n1 = 1 + data[0] % total;
    const size_t n2 = total - n1;
    const u8 index_mode = data[1];
    data += 2;
    std::vector<u8> main_raw = make_prog(data, n1);
    std::vector<u8> tail_raw = make_prog(data + n1 * sizeof(bpf_insn), n2);
    auto *main_prog = reinterpret_cast<bpf_prog *>(main_raw.data());
    auto *tail_prog = reinterpret_cast<bpf_prog *>(tail_raw.data());

    alignas(bpf_array) u8 array_raw[sizeof(bpf_array) + 2 * sizeof(u64)] = {};
    auto *array = reinterpret_cast<bpf_array *>(array_raw);
    array->map.map_type = BPF_MAP_TYPE_PROG_ARRAY;
    array->map.max_entries = 2;
    array->elem_size = 8;
    array->index_mask = 1;
    *bpf_fd_array_slot(array, index_mode & 1) = (u64)(uintptr_t)(n2 ? tail_prog : main_prog);

    alignas(8) u8 ctx[CTX_SIZE];
    u64 results[2];
    for (u64 &r : results) {
        for (unsigned i = 0; i < CTX_SIZE; i++)
            ctx[i] = (u8)i;
        m = {};
        m.progs[0] = {main_prog->insnsi, main_prog->insnsi + n1};
        m.progs[1] = {tail_prog->insnsi, tail_prog->insnsi + n2};
        m.ctx_lo = reinterpret_cast<unsigned long>(ctx);
        m.ctx_hi = m.ctx_lo + CTX_SIZE;
        m.array = array;
        bpf_interp_sandbox_hooks = &hooks;
        // R2 points at the array so that tail calls have something to use.
        r = bpf_interp_entries_args[BPF_INTERP_ENTRIES - 1](reinterpret_cast<u64>(ctx), reinterpret_cast<u64>(array),
                                                            index_mode >> 1, 0, 0, main_prog->insnsi);
        bpf_interp_sandbox_hooks = nullptr;
    }
    if (results[0] != results[1])
        abort();
    return 0;
}
