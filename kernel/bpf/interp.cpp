// The BPF interpreter: a threaded dispatch over a 256-entry handler table,
// the register file and stack in the entry function's frame, and sixteen
// entries per kind sized by the program's verified stack depth. Runs in
// any context; takes no locks and allocates nothing.
#include <morvu/bpf.h>
#include <morvu/bpf_maps.h>
#include <morvu/atomic64.h>
#include <morvu/bug.h>
#include <morvu/byteorder.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <net/filter_classic.h>
#ifdef MORVU_BPF_INTERP_SANDBOX
#include "interp_sandbox.h"
constinit const bpf_interp_sandbox *bpf_interp_sandbox_hooks = nullptr;
#endif

const u8 bpf_opcode_accepted[256] = {
    0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1,
    0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1,
    1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1,
    1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1,
    1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1,
    1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1,
    0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1,
    0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1,
    0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1,
    0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1,
    0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1,
    0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

u64 bpf_kernel_read_guarded(void *dst, u32 size, const void *)
{
    memset(dst, 0, size);
    return (u64)(s64)-EFAULT;
}

u32 bpf_prog_ret1(const void *, const bpf_insn *) { return 1; }

// Negative packet offsets of the packet-load helpers and the classic
// translator: network-relative from -0x100000, link-layer-relative from
// -0x200000, nothing below.
const u8 *bpf_skb_negative_offset_pointer(const skbuff *skb, int k, unsigned int size)
{
    unsigned long base;
    long off;
    if (k >= SKF_NET_OFF) {
        base = (unsigned long)skb_network_header(skb);
        off = (long)k - SKF_NET_OFF;
    } else if (k >= SKF_LL_OFF) {
        if (!skb_mac_header_was_set(skb))
            return nullptr;
        base = (unsigned long)skb_mac_header(skb);
        off = (long)k - SKF_LL_OFF;
    } else {
        return nullptr;
    }
    unsigned long p = base + (unsigned long)off;
    if (p >= (unsigned long)skb->head && p <= (unsigned long)skb->tail && size <= (unsigned long)skb->tail - p)
        return reinterpret_cast<const u8 *>(p);
    return nullptr;
}

namespace {

inline unsigned long reg_addr(u64 base, s16 off) { return (unsigned long)(uintptr_t)(base + (u64)(s64)off); }

// Word-aligned accesses (every stack access a verified program makes) are
// plain loads and stores; the compiler copies unknown alignment byte by byte.
template <typename T> constexpr unsigned long word_misalign = (sizeof(T) < 4 ? sizeof(T) : 4) - 1;

// The byte copies of a misaligned access out of line, where their buffer
// does not cost the loop a stack guard.
template <typename T> noinline T mem_load_misaligned(unsigned long addr)
{
    return get_unaligned<T>(reinterpret_cast<const void *>(addr));
}
template <typename T> noinline void mem_store_misaligned(unsigned long addr, T v)
{
    put_unaligned<T>(v, reinterpret_cast<void *>(addr));
}

template <typename T> inline T mem_load(unsigned long addr)
{
    typedef T __attribute__((may_alias, aligned(sizeof(T) < 4 ? sizeof(T) : 4))) word_t;
    if (likely(!(addr & word_misalign<T>)))
        return *reinterpret_cast<const word_t *>(addr);
    return mem_load_misaligned<T>(addr);
}
template <typename T> inline void mem_store(unsigned long addr, T v)
{
    typedef T __attribute__((may_alias, aligned(sizeof(T) < 4 ? sizeof(T) : 4))) word_t;
    if (likely(!(addr & word_misalign<T>))) {
        *reinterpret_cast<word_t *>(addr) = v;
        return;
    }
    mem_store_misaligned<T>(addr, v);
}

#ifdef MORVU_BPF_INTERP_SANDBOX
#define SB(h) (bpf_interp_sandbox_hooks && bpf_interp_sandbox_hooks->h)
#define SB_STEP()                                                   \
    do {                                                            \
        if (SB(step) && !bpf_interp_sandbox_hooks->step(insn))      \
            return regs[0];                                         \
    } while (0)
#define SB_MEM(addr, size, write)                                                   \
    do {                                                                            \
        if (SB(mem) && !bpf_interp_sandbox_hooks->mem((addr), (size), (write), fp0)) \
            return regs[0];                                                         \
    } while (0)
// Atomic adds need natural alignment, which verified programs have.
#define SB_ALIGNED(addr, size)                                                      \
    do {                                                                            \
        if (bpf_interp_sandbox_hooks && ((addr) & ((size) - 1)))                    \
            return regs[0];                                                         \
    } while (0)
#else
#define SB_ALIGNED(addr, size) do {} while (0)
#define SB_STEP() do {} while (0)
#define SB_MEM(addr, size, write) do {} while (0)
#endif

// A probe's load in a frame of its own: the interpreter's loop then keeps
// no local whose address is taken, and no stack guard.
template <typename T> noinline u64 probe_load(unsigned long addr)
{
    u64 v = 0;
    bpf_kernel_read_guarded(&v, sizeof(T), reinterpret_cast<const void *>(addr));
    T t;
    memcpy(&t, &v, sizeof(T));
    return t;
}

// Runs from insn until an exit; regs[10] is the frame pointer.
noinline u64 interp_run(u64 *regs, const bpf_insn *insn)
{
    static const void *const jumptable[256] = {
        &&unknown, &&unknown, &&unknown, &&unknown, &&alu32_add_k, &&jmp_ja, &&unknown, &&alu64_add_k, &&unknown, &&unknown, &&unknown, &&unknown, &&alu32_add_x, &&unknown, &&unknown, &&alu64_add_x,
        &&unknown, &&unknown, &&unknown, &&unknown, &&alu32_sub_k, &&jmp_jeq_k, &&jmp32_jeq_k, &&alu64_sub_k, &&ld_imm_dw, &&unknown, &&unknown, &&unknown, &&alu32_sub_x, &&jmp_jeq_x, &&jmp32_jeq_x, &&alu64_sub_x,
        &&unknown, &&ldx_probe_w, &&unknown, &&unknown, &&alu32_mul_k, &&jmp_jgt_k, &&jmp32_jgt_k, &&alu64_mul_k, &&unknown, &&ldx_probe_h, &&unknown, &&unknown, &&alu32_mul_x, &&jmp_jgt_x, &&jmp32_jgt_x, &&alu64_mul_x,
        &&unknown, &&ldx_probe_b, &&unknown, &&unknown, &&alu32_div_k, &&jmp_jge_k, &&jmp32_jge_k, &&alu64_div_k, &&unknown, &&ldx_probe_dw, &&unknown, &&unknown, &&alu32_div_x, &&jmp_jge_x, &&jmp32_jge_x, &&alu64_div_x,
        &&unknown, &&unknown, &&unknown, &&unknown, &&alu32_or_k, &&jmp_jset_k, &&jmp32_jset_k, &&alu64_or_k, &&unknown, &&unknown, &&unknown, &&unknown, &&alu32_or_x, &&jmp_jset_x, &&jmp32_jset_x, &&alu64_or_x,
        &&unknown, &&unknown, &&unknown, &&unknown, &&alu32_and_k, &&jmp_jne_k, &&jmp32_jne_k, &&alu64_and_k, &&unknown, &&unknown, &&unknown, &&unknown, &&alu32_and_x, &&jmp_jne_x, &&jmp32_jne_x, &&alu64_and_x,
        &&unknown, &&ldx_mem_w, &&st_mem_w, &&stx_mem_w, &&alu32_lsh_k, &&jmp_jsgt_k, &&jmp32_jsgt_k, &&alu64_lsh_k, &&unknown, &&ldx_mem_h, &&st_mem_h, &&stx_mem_h, &&alu32_lsh_x, &&jmp_jsgt_x, &&jmp32_jsgt_x, &&alu64_lsh_x,
        &&unknown, &&ldx_mem_b, &&st_mem_b, &&stx_mem_b, &&alu32_rsh_k, &&jmp_jsge_k, &&jmp32_jsge_k, &&alu64_rsh_k, &&unknown, &&ldx_mem_dw, &&st_mem_dw, &&stx_mem_dw, &&alu32_rsh_x, &&jmp_jsge_x, &&jmp32_jsge_x, &&alu64_rsh_x,
        &&unknown, &&unknown, &&unknown, &&unknown, &&alu32_neg, &&jmp_call, &&unknown, &&alu64_neg, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown,
        &&unknown, &&unknown, &&unknown, &&unknown, &&alu32_mod_k, &&jmp_exit, &&unknown, &&alu64_mod_k, &&unknown, &&unknown, &&unknown, &&unknown, &&alu32_mod_x, &&unknown, &&unknown, &&alu64_mod_x,
        &&unknown, &&unknown, &&unknown, &&unknown, &&alu32_xor_k, &&jmp_jlt_k, &&jmp32_jlt_k, &&alu64_xor_k, &&unknown, &&unknown, &&unknown, &&unknown, &&alu32_xor_x, &&jmp_jlt_x, &&jmp32_jlt_x, &&alu64_xor_x,
        &&unknown, &&unknown, &&unknown, &&unknown, &&alu32_mov_k, &&jmp_jle_k, &&jmp32_jle_k, &&alu64_mov_k, &&unknown, &&unknown, &&unknown, &&unknown, &&alu32_mov_x, &&jmp_jle_x, &&jmp32_jle_x, &&alu64_mov_x,
        &&unknown, &&unknown, &&st_nospec, &&stx_xadd_w, &&alu32_arsh_k, &&jmp_jslt_k, &&jmp32_jslt_k, &&alu64_arsh_k, &&unknown, &&unknown, &&unknown, &&unknown, &&alu32_arsh_x, &&jmp_jslt_x, &&jmp32_jslt_x, &&alu64_arsh_x,
        &&unknown, &&unknown, &&unknown, &&unknown, &&alu32_end_le, &&jmp_jsle_k, &&jmp32_jsle_k, &&unknown, &&unknown, &&unknown, &&unknown, &&stx_xadd_dw, &&alu32_end_be, &&jmp_jsle_x, &&jmp32_jsle_x, &&unknown,
        &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&jmp_call_args, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown,
        &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&jmp_tail_call, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown, &&unknown,
    };
    u32 tail_calls = 0;
#ifdef MORVU_BPF_INTERP_SANDBOX
    const unsigned long fp0 = (unsigned long)(uintptr_t)regs[10];
#endif

#define DST regs[insn->regs >> 4]
#define SRC regs[insn->regs & 0xf]
#define IMM insn->imm
#define AX regs[BPF_REG_AX]
#define NEXT()                         \
    do {                               \
        insn++;                        \
        SB_STEP();                     \
        goto *jumptable[insn->code];   \
    } while (0)
#define JUMP_BY(o)                     \
    do {                               \
        insn += (s32)(o) + 1;          \
        SB_STEP();                     \
        goto *jumptable[insn->code];   \
    } while (0)

    SB_STEP();
    goto *jumptable[insn->code];

    // 32-bit operations work on the low halves and clear the upper one.
#define ALU32(name, expr)                                     \
    alu32_##name##_k : { const u32 b = (u32)IMM; const u32 a = (u32)DST; DST = (u32)(expr); NEXT(); } \
    alu32_##name##_x : { const u32 b = (u32)SRC; const u32 a = (u32)DST; DST = (u32)(expr); NEXT(); }
#define ALU64(name, expr)                                     \
    alu64_##name##_k : { const u64 b = (u64)(s64)IMM; const u64 a = DST; DST = (expr); NEXT(); } \
    alu64_##name##_x : { const u64 b = SRC; const u64 a = DST; DST = (expr); NEXT(); }
#define ALU_BOTH(name, e32, e64) ALU32(name, e32) ALU64(name, e64)

    ALU_BOTH(add, a + b, a + b)
    ALU_BOTH(sub, a - b, a - b)
    ALU_BOTH(mul, a * b, a * b)
    ALU_BOTH(or, a | b, a | b)
    ALU_BOTH(and, a & b, a & b)
    ALU_BOTH(xor, a ^ b, a ^ b)
    ALU_BOTH(mov, ((void)a, b), ((void)a, b))
    // Verified K counts are in range; the masks keep unverified input defined.
    ALU_BOTH(lsh, a << (b & 31), a << (b & 63))
    ALU_BOTH(rsh, a >> (b & 31), a >> (b & 63))
    ALU_BOTH(arsh, (u32)((s32)a >> (b & 31)), (u64)((s64)a >> (b & 63)))

    // A zero divisor cannot pass the verifier's guards; should one come,
    // division gives 0 and modulo leaves the dividend.
#define DIV32(src)                                               \
    {                                                            \
        const u32 d = (u32)(src);                                \
        AX = (u32)DST;                                           \
        AX = d ? (u32)AX / d : 0;                                \
        DST = (u32)AX;                                           \
        NEXT();                                                  \
    }
#define MOD32(src)                                               \
    {                                                            \
        const u32 d = (u32)(src);                                \
        const u32 a = (u32)DST;                                  \
        AX = d ? a / d : 0;                                      \
        DST = (u32)(a - (u32)AX * d);                            \
        NEXT();                                                  \
    }
#define DIV64(src)                                               \
    {                                                            \
        const u64 d = (src);                                     \
        DST = d ? DST / d : 0;                                   \
        NEXT();                                                  \
    }
#define MOD64(src)                                               \
    {                                                            \
        const u64 d = (src);                                     \
        AX = d ? DST % d : DST;                                  \
        DST = AX;                                                \
        NEXT();                                                  \
    }
alu32_div_k: DIV32(IMM)
alu32_div_x: DIV32(SRC)
alu32_mod_k: MOD32(IMM)
alu32_mod_x: MOD32(SRC)
alu64_div_k: DIV64((u64)(s64)IMM)
alu64_div_x: DIV64(SRC)
alu64_mod_k: MOD64((u64)(s64)IMM)
alu64_mod_x: MOD64(SRC)

alu32_neg:
    DST = (u32)(0u - (u32)DST);
    NEXT();
alu64_neg:
    DST = 0 - DST;
    NEXT();

    // Byte order: this processor is big-endian, so conversion to big-endian
    // only truncates and conversion to little-endian swaps.
alu32_end_le:
    switch (IMM) {
    case 16:
        DST = __builtin_bswap16((u16)DST);
        break;
    case 32:
        DST = __builtin_bswap32((u32)DST);
        break;
    case 64:
        DST = __builtin_bswap64(DST);
        break;
    }
    NEXT();
alu32_end_be:
    switch (IMM) {
    case 16:
        DST = (u16)DST;
        break;
    case 32:
        DST = (u32)DST;
        break;
    }
    NEXT();

    // Jumps: class 5 compares 64 bits (IMM sign-extended), class 6 the low 32.
#define JCC(name, cmp)                                                                  \
    jmp_##name##_k : { const u64 a = DST, b = (u64)(s64)IMM; using S [[maybe_unused]] = s64; if (cmp) JUMP_BY(insn->off); NEXT(); } \
    jmp_##name##_x : { const u64 a = DST, b = SRC; using S [[maybe_unused]] = s64; if (cmp) JUMP_BY(insn->off); NEXT(); }           \
    jmp32_##name##_k : { const u32 a = (u32)DST, b = (u32)IMM; using S [[maybe_unused]] = s32; if (cmp) JUMP_BY(insn->off); NEXT(); } \
    jmp32_##name##_x : { const u32 a = (u32)DST, b = (u32)SRC; using S [[maybe_unused]] = s32; if (cmp) JUMP_BY(insn->off); NEXT(); }
    JCC(jeq, a == b)
    JCC(jne, a != b)
    JCC(jgt, a > b)
    JCC(jge, a >= b)
    JCC(jlt, a < b)
    JCC(jle, a <= b)
    JCC(jset, (a & b) != 0)
    JCC(jsgt, (S)a > (S)b)
    JCC(jsge, (S)a >= (S)b)
    JCC(jslt, (S)a < (S)b)
    JCC(jsle, (S)a <= (S)b)

jmp_ja:
    JUMP_BY(insn->off);

jmp_call:
#ifdef MORVU_BPF_INTERP_SANDBOX
    if (SB(call)) {
        regs[0] = bpf_interp_sandbox_hooks->call(insn, regs);
        NEXT();
    }
#endif
    regs[0] = reinterpret_cast<bpf_helper_fn>(reinterpret_cast<uintptr_t>(&__bpf_call_base) + (intptr_t)IMM)(
        regs[1], regs[2], regs[3], regs[4], regs[5]);
    NEXT();

jmp_call_args:
#ifdef MORVU_BPF_INTERP_SANDBOX
    if (SB(call)) {
        regs[0] = bpf_interp_sandbox_hooks->call(insn, regs);
        NEXT();
    }
#endif
    regs[0] = reinterpret_cast<bpf_args_fn>(reinterpret_cast<uintptr_t>(&__bpf_call_base) + (intptr_t)IMM)(
        regs[1], regs[2], regs[3], regs[4], regs[5], insn + insn->off + 1);
    NEXT();

    // A tail call replaces the running program in this frame; refused ones
    // (index out of range, too many calls, empty slot) just go on.
jmp_tail_call: {
    auto *array = reinterpret_cast<const bpf_array *>((uintptr_t)regs[2]);
#ifdef MORVU_BPF_INTERP_SANDBOX
    if (SB(tail_call) && !bpf_interp_sandbox_hooks->tail_call(array))
        return regs[0];
#endif
    const u32 index = (u32)regs[3];
    if (index >= array->map.max_entries || tail_calls > BPF_MAX_TAIL_CALLS)
        NEXT();
    const auto *prog = static_cast<const bpf_prog *>(bpf_fd_array_get(array, index));
    if (!prog)
        NEXT();
    tail_calls++;
    insn = prog->insnsi;
    SB_STEP();
    goto *jumptable[insn->code];
}

jmp_exit:
    return regs[0];

    // Loads and stores address the low 32 bits of the base plus OFF.
#define LDX(name, T)                                         \
    ldx_mem_##name : {                                       \
        const unsigned long p = reg_addr(SRC, insn->off);    \
        SB_MEM(p, sizeof(T), false);                         \
        DST = mem_load<T>(p);                                \
        NEXT();                                              \
    }
#define ST(name, T)                                          \
    st_mem_##name : {                                        \
        const unsigned long p = reg_addr(DST, insn->off);    \
        SB_MEM(p, sizeof(T), true);                          \
        mem_store<T>(p, (T)(s64)IMM);                        \
        NEXT();                                              \
    }
#define STX(name, T)                                         \
    stx_mem_##name : {                                       \
        const unsigned long p = reg_addr(DST, insn->off);    \
        SB_MEM(p, sizeof(T), true);                          \
        mem_store<T>(p, (T)SRC);                             \
        NEXT();                                              \
    }
#define PROBE(name, T)                                                                  \
    ldx_probe_##name : {                                                                \
        DST = probe_load<T>(reg_addr(SRC, insn->off));                                  \
        NEXT();                                                                         \
    }
#define SIZES(M) M(w, u32) M(h, u16) M(b, u8) M(dw, u64)
    SIZES(LDX)
    SIZES(ST)
    SIZES(STX)
    SIZES(PROBE)

stx_xadd_w: {
    const unsigned long p = reg_addr(DST, insn->off);
    SB_MEM(p, 4, true);
    SB_ALIGNED(p, 4);
    __atomic_fetch_add(reinterpret_cast<u32 *>(p), (u32)SRC, __ATOMIC_RELAXED);
    NEXT();
}
stx_xadd_dw: {
    const unsigned long p = reg_addr(DST, insn->off);
    SB_MEM(p, 8, true);
    SB_ALIGNED(p, 8);
    atomic64_add((s64)SRC, reinterpret_cast<atomic64_t *>(p));
    NEXT();
}

ld_imm_dw:
    DST = (u64)(u32)insn[0].imm | (u64)(u32)insn[1].imm << 32;
    insn++;
    NEXT();

st_nospec:
    NEXT();

unknown:
#ifdef MORVU_BPF_INTERP_SANDBOX
    if (SB(unknown)) {
        bpf_interp_sandbox_hooks->unknown(insn->code);
        return regs[0];
    }
#endif
    pr_warn("BPF interpreter: unknown opcode %02x\n", insn->code);
    BUG();
}

template <unsigned N> u32 interp_entry(const void *ctx, const bpf_insn *insn)
{
    u64 stack[N / 8];
    u64 regs[16];
#ifdef MORVU_BPF_INTERP_SANDBOX
    memset(regs, 0, sizeof(regs));
    memset(stack, 0, sizeof(stack));
#endif
    regs[10] = (u64)(uintptr_t)(stack + N / 8);
    regs[1] = (u64)(uintptr_t)ctx;
    return (u32)interp_run(regs, insn);
}

template <unsigned N> u64 interp_entry_args(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const bpf_insn *insn)
{
    u64 stack[N / 8];
    u64 regs[16];
#ifdef MORVU_BPF_INTERP_SANDBOX
    memset(regs, 0, sizeof(regs));
    memset(stack, 0, sizeof(stack));
#endif
    regs[10] = (u64)(uintptr_t)(stack + N / 8);
    regs[1] = r1;
    regs[2] = r2;
    regs[3] = r3;
    regs[4] = r4;
    regs[5] = r5;
    return interp_run(regs, insn);
}

} // namespace

#define ENTRIES(f) f<32>, f<64>, f<96>, f<128>, f<160>, f<192>, f<224>, f<256>, \
                   f<288>, f<320>, f<352>, f<384>, f<416>, f<448>, f<480>, f<512>
const bpf_run_fn bpf_interp_entries[BPF_INTERP_ENTRIES] = {ENTRIES(interp_entry)};
const bpf_args_fn bpf_interp_entries_args[BPF_INTERP_ENTRIES] = {ENTRIES(interp_entry_args)};
