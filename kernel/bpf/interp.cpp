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
// plain loads and stores; where alignment is checked, the compiler would
// copy unknown alignment byte by byte.
template <typename T> constexpr unsigned long word_misalign = (sizeof(T) < 4 ? sizeof(T) : 4) - 1;

// A misaligned access byte by byte in registers: no buffer, no call.
constexpr bool BIG_ENDIAN_HOST = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
template <typename T> inline T mem_load_misaligned(unsigned long addr)
{
    if constexpr (sizeof(T) == 8) {
        const u64 a = mem_load_misaligned<u32>(addr), b = mem_load_misaligned<u32>(addr + 4);
        return BIG_ENDIAN_HOST ? a << 32 | b : b << 32 | a;
    } else {
        const u8 *p = reinterpret_cast<const u8 *>(addr);
        u32 v = 0;
        for (unsigned i = 0; i < sizeof(T); i++)
            v = v << 8 | p[BIG_ENDIAN_HOST ? i : sizeof(T) - 1 - i];
        return (T)v;
    }
}
template <typename T> inline void mem_store_misaligned(unsigned long addr, T v)
{
    if constexpr (sizeof(T) == 8) {
        mem_store_misaligned<u32>(addr, (u32)(BIG_ENDIAN_HOST ? v >> 32 : v));
        mem_store_misaligned<u32>(addr + 4, (u32)(BIG_ENDIAN_HOST ? v : v >> 32));
    } else {
        u8 *p = reinterpret_cast<u8 *>(addr);
        for (unsigned i = 0; i < sizeof(T); i++)
            p[BIG_ENDIAN_HOST ? sizeof(T) - 1 - i : i] = (u8)((u32)v >> (8 * i));
    }
}

// The e500 core carries out misaligned integer loads and stores itself, so
// the kernel's accesses need no test; the host builds check alignment.
#if defined(__powerpc__) && !defined(MORVU_HOST)
constexpr bool CORE_MISALIGNS = true;
#else
constexpr bool CORE_MISALIGNS = false;
#endif

template <typename T> inline T mem_load(unsigned long addr)
{
    typedef T __attribute__((may_alias, aligned(sizeof(T) < 4 ? sizeof(T) : 4))) word_t;
    if (CORE_MISALIGNS || likely(!(addr & word_misalign<T>)))
        return *reinterpret_cast<const word_t *>(addr);
    return mem_load_misaligned<T>(addr);
}
// A load of under eight bytes widened to a word beside the load itself:
// the compiler then knows its upper bits clear and masks nothing again.
template <typename T> inline auto mem_load_word(unsigned long addr)
{
    if constexpr (sizeof(T) < 8)
        return (u32)mem_load<T>(addr);
    else
        return mem_load<T>(addr);
}
template <typename T> inline void mem_store(unsigned long addr, T v)
{
    typedef T __attribute__((may_alias, aligned(sizeof(T) < 4 ? sizeof(T) : 4))) word_t;
    if (CORE_MISALIGNS || likely(!(addr & word_misalign<T>))) {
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
            return nullptr;                                         \
    } while (0)
#define SB_MEM(addr, size, write)                                                   \
    do {                                                                            \
        if (SB(mem) && !bpf_interp_sandbox_hooks->mem((addr), (size), (write), fp0)) \
            return nullptr;                                                         \
    } while (0)
// Atomic adds need natural alignment, which verified programs have.
#define SB_ALIGNED(addr, size)                                                      \
    do {                                                                            \
        if (bpf_interp_sandbox_hooks && ((addr) & ((size) - 1)))                    \
            return nullptr;                                                         \
    } while (0)
#else
#define SB_ALIGNED(addr, size) do {} while (0)
#define SB_STEP() do {} while (0)
#define SB_MEM(addr, size, write) do {} while (0)
#endif

// A probe's load in a frame of its own, stored to its register there: the
// interpreter's loop then keeps no local whose address is taken, no stack
// guard, and nothing of the handler's live across the call.
template <typename T> noinline void probe_load(u32 *hi, u32 *lo, unsigned long addr)
{
    u64 v = 0;
    bpf_kernel_read_guarded(&v, sizeof(T), reinterpret_cast<const void *>(addr));
    T t;
    memcpy(&t, &v, sizeof(T));
    *hi = (u32)((u64)t >> 32);
    *lo = (u32)t;
}

// An instruction's first word: its code, registers and offset in one load,
// so that the handler decodes its registers from the word the dispatch
// read instead of loading them again.
inline u32 insn_word(const bpf_insn *insn)
{
    typedef u32 __attribute__((may_alias)) word_t;
    return *reinterpret_cast<const word_t *>(insn);
}
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr u32 word_code(u32 w) { return w >> 24; }
constexpr u32 word_dst(u32 w) { return (w >> 20) & 0xf; }
constexpr u32 word_src(u32 w) { return (w >> 16) & 0xf; }
constexpr s16 word_off(u32 w) { return (s16)w; }
#else
constexpr u32 word_code(u32 w) { return w & 0xff; }
constexpr u32 word_dst(u32 w) { return (w >> 12) & 0xf; }
constexpr u32 word_src(u32 w) { return (w >> 8) & 0xf; }
constexpr s16 word_off(u32 w) { return (s16)(w >> 16); }
#endif
static_assert(offsetof(bpf_insn, regs) == 1 && offsetof(bpf_insn, off) == 2);

// A register of the file as its two 32-bit halves, each addressed from a
// base of its own: an indexed load or store per half, with no address sum
// for the second.
struct reg_ref {
    char *hi, *lo;
    u32 at;
    typedef u32 __attribute__((may_alias)) half_t;
    operator u64() const
    {
        return (u64) * reinterpret_cast<const half_t *>(hi + at) << 32 | *reinterpret_cast<const half_t *>(lo + at);
    }
    const reg_ref &operator=(u64 v) const
    {
        *reinterpret_cast<half_t *>(hi + at) = (u32)(v >> 32);
        *reinterpret_cast<half_t *>(lo + at) = (u32)v;
        return *this;
    }
    const reg_ref &operator=(const reg_ref &r) const { return *this = (u64)r; }
    // A 32-bit result, its high half cleared from a register that holds 0.
    void set32(u32 v, u32 zero) const
    {
        *reinterpret_cast<half_t *>(hi + at) = zero;
        *reinterpret_cast<half_t *>(lo + at) = v;
    }
    u32 high() const { return *reinterpret_cast<const half_t *>(hi + at); }
    u32 low() const { return *reinterpret_cast<const half_t *>(lo + at); }
    // Truncations store zeros over the bits they clear and leave the kept
    // ones in place: no load of the register.
    void clear_high(u32 zero) const { *reinterpret_cast<half_t *>(hi + at) = zero; }
    void clear_above16(u32 zero) const
    {
        typedef u16 __attribute__((may_alias)) quarter_t;
        *reinterpret_cast<quarter_t *>(lo + at + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 0 : 2)) = (u16)zero;
        clear_high(zero);
    }
};
constexpr unsigned HI_HALF = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 0 : 4;

// 64-bit shifts by a count in 0..63, by halves: a branch on the count's
// 32 bit needs fewer registers than a select between both results, and
// the handlers then save none.
inline u64 shl64(u64 v, u32 n)
{
    const u32 hi = (u32)(v >> 32), lo = (u32)v;
    if (n & 32)
        return (u64)(lo << (n & 31)) << 32;
    return (u64)(hi << n | (lo >> 1) >> (31 - n)) << 32 | (u32)(lo << n);
}
inline u64 shr64(u64 v, u32 n)
{
    const u32 hi = (u32)(v >> 32), lo = (u32)v;
    if (n & 32)
        return hi >> (n & 31);
    return (u64)(hi >> n) << 32 | (u32)(lo >> n | (hi << 1) << (31 - n));
}
inline u64 sar64(u64 v, u32 n)
{
    const u32 hi = (u32)(v >> 32), lo = (u32)v;
    if (n & 32)
        return (u64)(u32)((s32)hi >> 31) << 32 | (u32)((s32)hi >> (n & 31));
    return (u64)(u32)((s32)hi >> n) << 32 | (u32)(lo >> n | (hi << 1) << (31 - n));
}

// The tail-call count lives in the file's last slot, which verified
// programs never name: the loop keeps no register for it.
constexpr unsigned TAIL_CALLS_SLOT = 15;
// Slots past the sixteen an instruction can name: the instruction a run
// hands over (and, past a helper call, goes on after), the helper to call,
// and the sandbox's frame pointer at entry (unverified streams write any
// register). Each build uses some of them.
[[maybe_unused]] constexpr unsigned RESUME_SLOT = 16, HELPER_SLOT = 17, FP0_SLOT = 18;
constexpr unsigned FILE_SLOTS = 19;
// The resume and helper slots as the pointers they hold.
inline const bpf_insn *&resume_slot(u64 *regs)
{
    typedef const bpf_insn *__attribute__((may_alias)) slot_t;
    return *reinterpret_cast<slot_t *>(&regs[RESUME_SLOT]);
}
[[maybe_unused]] inline bpf_helper_fn &helper_slot(u64 *regs)
{
    typedef bpf_helper_fn __attribute__((may_alias)) slot_t;
    return *reinterpret_cast<slot_t *>(&regs[HELPER_SLOT]);
}

// Runs from insn until an exit (null) or an instruction whose work calls
// out: that one waits in the file's resume slot and the file is returned,
// so that the entry keeps no register of its own across the run. Calling
// nothing itself, the loop keeps everything in scratch registers and has
// no frame to build or undo. regs[10] is the frame pointer.
noinline __unguarded u64 *interp_run(u64 *regs, const bpf_insn *insn)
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
#ifdef MORVU_BPF_INTERP_SANDBOX
    const unsigned long fp0 = (unsigned long)(uintptr_t)regs[FP0_SLOT];
#endif

    u32 w;
    // The bases of the two halves; hidden from the compiler, which would
    // otherwise form the second half's address from the first's.
    char *hi = reinterpret_cast<char *>(regs) + HI_HALF, *lo = reinterpret_cast<char *>(regs) + (4 - HI_HALF);
    asm("" : "+r"(lo));
    // The high half of every 32-bit result, kept in a register for the
    // whole run: the handlers then form no 0 of their own to store.
    u32 zero = 0;
    asm("" : "+r"(zero));
#define DST (reg_ref{hi, lo, word_dst(w) * 8})
#define SRC (reg_ref{hi, lo, word_src(w) * 8})
#define IMM insn->imm
#define OFF word_off(w)
#define AX regs[BPF_REG_AX]
#define DISPATCH()                         \
    do {                                   \
        SB_STEP();                         \
        w = insn_word(insn);               \
        goto *jumptable[word_code(w)];     \
    } while (0)
#define NEXT()                         \
    do {                               \
        insn++;                        \
        DISPATCH();                    \
    } while (0)
#define JUMP_BY(o)                     \
    do {                               \
        insn += (s32)(o) + 1;          \
        DISPATCH();                    \
    } while (0)
#define HAND_OVER()                    \
    do {                               \
        resume_slot(regs) = insn;      \
        return regs;                   \
    } while (0)

    DISPATCH();

    // 32-bit operations work on the low halves and clear the upper one.
#define ALU32(name, expr)                                     \
    alu32_##name##_k : { const u32 b = (u32)IMM; const u32 a = (u32)DST; DST.set32((u32)(expr), zero); NEXT(); } \
    alu32_##name##_x : { const u32 b = (u32)SRC; const u32 a = (u32)DST; DST.set32((u32)(expr), zero); NEXT(); }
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
    ALU_BOTH(lsh, a << (b & 31), shl64(a, (u32)b & 63))
    ALU_BOTH(rsh, a >> (b & 31), shr64(a, (u32)b & 63))
    ALU_BOTH(arsh, (u32)((s32)a >> (b & 31)), sar64(a, (u32)b & 63))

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
        div64_into(hi, lo, word_dst(w) * 8, (src));              \
        NEXT();                                                  \
    }
#define MOD64(src)                                               \
    {                                                            \
        mod64_into(hi, lo, word_dst(w) * 8, (src), &AX);         \
        NEXT();                                                  \
    }
alu32_div_k: DIV32(IMM)
alu32_div_x: DIV32(SRC)
alu32_mod_k: MOD32(IMM)
alu32_mod_x: MOD32(SRC)
    // 64-bit division and modulo are library calls: served apart.
alu64_div_k:
alu64_div_x:
alu64_mod_k:
alu64_mod_x:
    HAND_OVER();

alu32_neg:
    DST.set32(0u - (u32)DST, zero);
    NEXT();
alu64_neg:
    DST = 0 - DST;
    NEXT();

    // Byte order: this processor is big-endian, so conversion to big-endian
    // only truncates and conversion to little-endian swaps.
alu32_end_le:
    switch (IMM) {
    case 16:
        DST.set32(__builtin_bswap16((u16)DST), zero);
        break;
    case 32:
        DST.set32(__builtin_bswap32((u32)DST), zero);
        break;
    case 64: {
        // Half by half: the swapped low word is the new high one.
        const reg_ref d = DST;
        const u32 h = *reinterpret_cast<const reg_ref::half_t *>(d.hi + d.at);
        const u32 l = *reinterpret_cast<const reg_ref::half_t *>(d.lo + d.at);
        d = (u64)__builtin_bswap32(l) << 32 | __builtin_bswap32(h);
        break;
    }
    }
    NEXT();
alu32_end_be:
    switch (IMM) {
    case 16:
        DST.clear_above16(zero);
        break;
    case 32:
        DST.clear_high(zero);
        break;
    }
    NEXT();

    // Jumps: class 5 compares 64 bits (IMM sign-extended), class 6 the low 32.
#define JCC(name, cmp)                                                                  \
    jmp_##name##_k : { const u64 a = DST, b = (u64)(s64)IMM; using S [[maybe_unused]] = s64; if (cmp) JUMP_BY(OFF); NEXT(); } \
    jmp_##name##_x : { const u64 a = DST, b = SRC; using S [[maybe_unused]] = s64; if (cmp) JUMP_BY(OFF); NEXT(); }           \
    jmp32_##name##_k : { const u32 a = (u32)DST, b = (u32)IMM; using S [[maybe_unused]] = s32; if (cmp) JUMP_BY(OFF); NEXT(); } \
    jmp32_##name##_x : { const u32 a = (u32)DST, b = (u32)SRC; using S [[maybe_unused]] = s32; if (cmp) JUMP_BY(OFF); NEXT(); }
    // Equality and bit tests of 64 bits look at the low halves first and
    // read a high half only when those do not decide: values that differ
    // mostly differ there.
#define JCC_HALVES(name, low_decides, high_decides, high_decides_k, taken_when_decided)                     \
    jmp_##name##_k : {                                                                                      \
        const reg_ref d = DST;                                                                              \
        const u32 b = (u32)IMM;                                                                             \
        if ((low_decides(d.low(), b)) || (high_decides_k(d.high(), b))) {                                   \
            if (taken_when_decided)                                                                         \
                JUMP_BY(OFF);                                                                               \
            NEXT();                                                                                         \
        }                                                                                                   \
        if (!(taken_when_decided))                                                                          \
            JUMP_BY(OFF);                                                                                   \
        NEXT();                                                                                             \
    }                                                                                                       \
    jmp_##name##_x : {                                                                                      \
        const reg_ref d = DST, s = SRC;                                                                     \
        if ((low_decides(d.low(), s.low())) || (high_decides(d.high(), s.high()))) {                        \
            if (taken_when_decided)                                                                         \
                JUMP_BY(OFF);                                                                               \
            NEXT();                                                                                         \
        }                                                                                                   \
        if (!(taken_when_decided))                                                                          \
            JUMP_BY(OFF);                                                                                   \
        NEXT();                                                                                             \
    }                                                                                                       \
    jmp32_##name##_k : { const u32 a = (u32)DST, b = (u32)IMM; if (!(low_decides(a, b)) != (taken_when_decided)) JUMP_BY(OFF); NEXT(); } \
    jmp32_##name##_x : { const u32 a = (u32)DST, b = (u32)SRC; if (!(low_decides(a, b)) != (taken_when_decided)) JUMP_BY(OFF); NEXT(); }
#define HALF_DIFFERS(x, y) ((x) != (y))
#define HALF_MEETS(x, y) (((x) & (y)) != 0)
    // Against IMM's high half, its sign copied: a non-negative IMM has no
    // high bit to meet, so jset reads the register's high half only for a
    // negative one.
#define HIGH_DIFFERS_K(h, b) ((h) != (u32)((s32)(b) >> 31))
#define HIGH_MEETS_K(h, b) ((s32)(b) < 0 && (h) != 0)
    // jeq is taken when neither half differs, jne when one does; jset
    // when either half has a common bit.
    JCC_HALVES(jeq, HALF_DIFFERS, HALF_DIFFERS, HIGH_DIFFERS_K, false)
    JCC_HALVES(jne, HALF_DIFFERS, HALF_DIFFERS, HIGH_DIFFERS_K, true)
    JCC_HALVES(jset, HALF_MEETS, HALF_MEETS, HIGH_MEETS_K, true)
    JCC(jgt, a > b)
    JCC(jge, a >= b)
    JCC(jlt, a < b)
    JCC(jle, a <= b)
    JCC(jsgt, (S)a > (S)b)
    JCC(jsge, (S)a >= (S)b)
    JCC(jslt, (S)a < (S)b)
    JCC(jsle, (S)a <= (S)b)
#undef HALF_DIFFERS
#undef HALF_MEETS
#undef HIGH_DIFFERS_K
#undef HIGH_MEETS_K

jmp_ja:
    JUMP_BY(OFF);

    // Helper calls are made by the entry, with the address formed here;
    // BPF-to-BPF and tail calls are served apart.
jmp_call:
#ifndef MORVU_BPF_INTERP_SANDBOX
    {
        helper_slot(regs) = reinterpret_cast<bpf_helper_fn>(reinterpret_cast<uintptr_t>(&__bpf_call_base) + (intptr_t)IMM);
    }
#endif
jmp_call_args:
jmp_tail_call:
    HAND_OVER();

jmp_exit:
    return nullptr;

    // Loads and stores address the low 32 bits of the base plus OFF.
#define LDX(name, T)                                         \
    ldx_mem_##name : {                                       \
        const unsigned long p = reg_addr(SRC, OFF);    \
        SB_MEM(p, sizeof(T), false);                         \
        if constexpr (sizeof(T) < 8)                         \
            DST.set32(mem_load_word<T>(p), zero);            \
        else                                                 \
            DST = mem_load_word<T>(p);                       \
        NEXT();                                              \
    }
#define ST(name, T)                                          \
    st_mem_##name : {                                        \
        const unsigned long p = reg_addr(DST, OFF);    \
        SB_MEM(p, sizeof(T), true);                          \
        mem_store<T>(p, (T)(s64)IMM);                        \
        NEXT();                                              \
    }
#define STX(name, T)                                         \
    stx_mem_##name : {                                       \
        const unsigned long p = reg_addr(DST, OFF);    \
        SB_MEM(p, sizeof(T), true);                          \
        mem_store<T>(p, (T)SRC);                             \
        NEXT();                                              \
    }
    // Probe loads call the guarded read: served apart.
#define PROBE(name, T) ldx_probe_##name:
#define SIZES(M) M(w, u32) M(h, u16) M(b, u8) M(dw, u64)
    SIZES(LDX)
    SIZES(ST)
    SIZES(STX)
    SIZES(PROBE)
    HAND_OVER();

stx_xadd_w: {
    const unsigned long p = reg_addr(DST, OFF);
    SB_MEM(p, 4, true);
    SB_ALIGNED(p, 4);
    __atomic_fetch_add(reinterpret_cast<u32 *>(p), (u32)SRC, __ATOMIC_RELAXED);
    NEXT();
}
    // The 64-bit atomic add is the shared routine's: served apart.
stx_xadd_dw:
    HAND_OVER();

ld_imm_dw:
    DST = (u64)(u32)insn[0].imm | (u64)(u32)insn[1].imm << 32;
    insn++;
    NEXT();

st_nospec:
    NEXT();

unknown:
    HAND_OVER();
}

// The instructions interp_run hands over, whose work calls out: a helper,
// BPF-to-BPF or tail call, a probe load, the 64-bit atomic add, 64-bit
// division and modulo, an unknown code. Returns where the run goes on, or
// null where it stops.
noinline const bpf_insn *interp_serve(u64 *regs, const bpf_insn *insn)
{
#ifdef MORVU_BPF_INTERP_SANDBOX
    const unsigned long fp0 = (unsigned long)(uintptr_t)regs[FP0_SLOT];
#endif
    const u32 w = insn_word(insn);
    char *hi = reinterpret_cast<char *>(regs) + HI_HALF, *lo = reinterpret_cast<char *>(regs) + (4 - HI_HALF);
    switch (word_code(w)) {
    case BPF_ALU64 | BPF_DIV | BPF_K:
    case BPF_ALU64 | BPF_DIV | BPF_X: {
        const u64 d = word_code(w) & BPF_X ? (u64)SRC : (u64)(s64)IMM;
        DST = d ? DST / d : 0;
        return insn + 1;
    }
    case BPF_ALU64 | BPF_MOD | BPF_K:
    case BPF_ALU64 | BPF_MOD | BPF_X: {
        const u64 d = word_code(w) & BPF_X ? (u64)SRC : (u64)(s64)IMM;
        AX = d ? DST % d : DST;
        DST = AX;
        return insn + 1;
    }
    case BPF_JMP | BPF_CALL:
#ifdef MORVU_BPF_INTERP_SANDBOX
        if (SB(call)) {
            regs[0] = bpf_interp_sandbox_hooks->call(insn, regs);
            return insn + 1;
        }
#endif
        regs[0] = reinterpret_cast<bpf_helper_fn>(reinterpret_cast<uintptr_t>(&__bpf_call_base) + (intptr_t)IMM)(
            regs[1], regs[2], regs[3], regs[4], regs[5]);
        return insn + 1;
    case BPF_JMP | BPF_CALL_ARGS:
#ifdef MORVU_BPF_INTERP_SANDBOX
        if (SB(call)) {
            regs[0] = bpf_interp_sandbox_hooks->call(insn, regs);
            return insn + 1;
        }
#endif
        regs[0] = reinterpret_cast<bpf_args_fn>(reinterpret_cast<uintptr_t>(&__bpf_call_base) + (intptr_t)IMM)(
            regs[1], regs[2], regs[3], regs[4], regs[5], insn + OFF + 1);
        return insn + 1;
    case BPF_JMP | BPF_TAIL_CALL: {
        // A tail call replaces the running program in this frame; refused
        // ones (index out of range, too many calls, empty slot) just go on.
        u32 &tail_calls = reinterpret_cast<u32 &>(regs[TAIL_CALLS_SLOT]);
        auto *array = reinterpret_cast<const bpf_array *>((uintptr_t)regs[2]);
#ifdef MORVU_BPF_INTERP_SANDBOX
        if (SB(tail_call) && !bpf_interp_sandbox_hooks->tail_call(array))
            return nullptr;
#endif
        const u32 index = (u32)regs[3];
        if (index >= array->map.max_entries || tail_calls > BPF_MAX_TAIL_CALLS)
            return insn + 1;
        const auto *prog = static_cast<const bpf_prog *>(bpf_fd_array_get(array, index));
        if (!prog)
            return insn + 1;
        tail_calls++;
        return prog->insnsi;
    }
#define PROBE_CASE(size, T)                                                                            \
    case BPF_LDX | BPF_PROBE_MEM | size: {                                                                 \
        const reg_ref d = DST;                                                                             \
        probe_load<T>(reinterpret_cast<u32 *>(d.hi + d.at), reinterpret_cast<u32 *>(d.lo + d.at),         \
                      reg_addr(SRC, OFF));                                                                 \
        return insn + 1;                                                                                   \
    }
    PROBE_CASE(BPF_W, u32)
    PROBE_CASE(BPF_H, u16)
    PROBE_CASE(BPF_B, u8)
    PROBE_CASE(BPF_DW, u64)
#undef PROBE_CASE
    case BPF_STX | BPF_XADD | BPF_DW: {
        const unsigned long p = reg_addr(DST, OFF);
        SB_MEM(p, 8, true);
        SB_ALIGNED(p, 8);
        atomic64_add((s64)SRC, reinterpret_cast<atomic64_t *>(p));
        return insn + 1;
    }
    default:
#ifdef MORVU_BPF_INTERP_SANDBOX
        if (SB(unknown)) {
            bpf_interp_sandbox_hooks->unknown(insn->code);
            return nullptr;
        }
#endif
        pr_warn("BPF interpreter: unknown opcode %02x\n", insn->code);
        BUG();
    }
}

// Goes on with a run that handed an instruction over, until the program
// exits. Helper calls, the most common, are made here, to the address the
// run formed; the place to go on from waits in the file across the call.
noinline void interp_serve_loop(u64 *regs)
{
    do {
        const bpf_insn *insn = resume_slot(regs);
#ifndef MORVU_BPF_INTERP_SANDBOX
        if (insn->code == (BPF_JMP | BPF_CALL)) {
            regs[0] = helper_slot(regs)(regs[1], regs[2], regs[3], regs[4], regs[5]);
            insn = resume_slot(regs) + 1;
        } else
#endif
        {
            insn = interp_serve(regs, insn);
            if (!insn)
                return;
        }
        if (!interp_run(regs, insn))
            return;
    } while (true);
}

// Runs a program over the file. The first run is made here and most end
// the program; the serving loop, out of line, takes the file from the
// run's answer, so that the entry keeps no register across the run.
[[gnu::always_inline]] inline void interp_loop(u64 *regs, const bpf_insn *insn)
{
    reinterpret_cast<u32 &>(regs[TAIL_CALLS_SLOT]) = 0;
#ifdef MORVU_BPF_INTERP_SANDBOX
    regs[FP0_SLOT] = regs[10];
#endif
    if (u64 *file = interp_run(regs, insn); unlikely(file))
        interp_serve_loop(file);
}

template <unsigned N> __fast_loop u32 interp_entry(const void *ctx, const bpf_insn *insn)
{
    u64 stack[N / 8];
    u64 regs[FILE_SLOTS];
#ifdef MORVU_BPF_INTERP_SANDBOX
    memset(regs, 0, sizeof(regs));
    memset(stack, 0, sizeof(stack));
#endif
    regs[1] = (u64)(uintptr_t)ctx;
    regs[10] = (u64)(uintptr_t)(stack + N / 8);
    interp_loop(regs, insn);
    return (u32)regs[0];
}

template <unsigned N> __fast_loop u64 interp_entry_args(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const bpf_insn *insn)
{
    u64 stack[N / 8];
    u64 regs[FILE_SLOTS];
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
    interp_loop(regs, insn);
    return regs[0];
}

} // namespace

#define ENTRIES(f) f<32>, f<64>, f<96>, f<128>, f<160>, f<192>, f<224>, f<256>, \
                   f<288>, f<320>, f<352>, f<384>, f<416>, f<448>, f<480>, f<512>
const bpf_run_fn bpf_interp_entries[BPF_INTERP_ENTRIES] = {ENTRIES(interp_entry)};
const bpf_args_fn bpf_interp_entries_args[BPF_INTERP_ENTRIES] = {ENTRIES(interp_entry_args)};
