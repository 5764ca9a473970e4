// Translation of checked classic programs into BPF instructions, and the
// expansion of the BPF packet-load instructions for program types that
// accept them. A lives in R0, X in R7, the packet buffer in R6; R8 and R9
// cache the data pointer and the head length once a packet load is seen.
#include <net/filter_classic.h>
#include <uapi/bpf.h>
#include <morvu/bpf.h>
#include <morvu/skbuff.h>
#include <morvu/netdevice.h>
#include <morvu/slab.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

constexpr unsigned RA = BPF_REG_0;
constexpr unsigned RX = BPF_REG_7;
constexpr unsigned RCTX = BPF_REG_6;
constexpr unsigned RTMP = BPF_REG_2;
constexpr unsigned RDATA = BPF_REG_8;
constexpr unsigned RHEAD = BPF_REG_9;
constexpr unsigned RFP = BPF_REG_10;

constexpr u8 PTR_SIZE = sizeof(void *) == 8 ? BPF_DW : BPF_W;

constexpr bpf_insn alu32_reg(u8 op, unsigned d, unsigned s) { return bpf_make_insn(BPF_ALU | op | BPF_X, d, s, 0, 0); }
constexpr bpf_insn alu32_imm(u8 op, unsigned d, s32 imm) { return bpf_make_insn(BPF_ALU | op | BPF_K, d, 0, 0, imm); }
constexpr bpf_insn alu64_reg(u8 op, unsigned d, unsigned s) { return bpf_make_insn(BPF_ALU64 | op | BPF_X, d, s, 0, 0); }
constexpr bpf_insn alu64_imm(u8 op, unsigned d, s32 imm) { return bpf_make_insn(BPF_ALU64 | op | BPF_K, d, 0, 0, imm); }
constexpr bpf_insn mov64(unsigned d, unsigned s) { return alu64_reg(BPF_MOV, d, s); }
constexpr bpf_insn ldx(u8 size, unsigned d, unsigned s, s16 off) { return bpf_make_insn(BPF_LDX | size | BPF_MEM, d, s, off, 0); }
constexpr bpf_insn stx(u8 size, unsigned d, unsigned s, s16 off) { return bpf_make_insn(BPF_STX | size | BPF_MEM, d, s, off, 0); }
constexpr bpf_insn jmp_imm(u8 op, unsigned d, s32 imm, s16 off) { return bpf_make_insn(BPF_JMP | op | BPF_K, d, 0, off, imm); }
constexpr bpf_insn exit_insn() { return bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
// Network order to the processor's. On this big-endian processor the
// conversion only keeps the size's low bits; the interpreter swaps for the
// little-endian form only, so a little-endian host (the tests) gets that one.
constexpr u8 FROM_BE = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? BPF_TO_BE : BPF_TO_LE;
constexpr bpf_insn to_be(unsigned d, s32 bits) { return bpf_make_insn(BPF_ALU | BPF_END | FROM_BE, d, 0, 0, bits); }

bpf_insn call_insn(bpf_helper_fn fn)
{
    return bpf_make_insn(BPF_JMP | BPF_CALL, 0, 0, 0,
                         (s32)(reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(&__bpf_call_base)));
}

// The helpers under the calling convention of BPF calls.
inline const skbuff *arg_skb(u64 v) { return reinterpret_cast<const skbuff *>((uintptr_t)v); }
inline const u8 *arg_ptr(u64 v) { return reinterpret_cast<const u8 *>((uintptr_t)v); }

u64 call_load_byte(u64 skb, u64 data, u64 head, u64 off, u64)
{
    return (u64)packet_load_byte(arg_skb(skb), arg_ptr(data), (int)head, (int)off);
}
u64 call_load_half(u64 skb, u64 data, u64 head, u64 off, u64)
{
    return (u64)packet_load_half(arg_skb(skb), arg_ptr(data), (int)head, (int)off);
}
u64 call_load_word(u64 skb, u64 data, u64 head, u64 off, u64)
{
    return (u64)packet_load_word(arg_skb(skb), arg_ptr(data), (int)head, (int)off);
}
u64 call_load_byte_uncached(u64 skb, u64 off, u64, u64, u64) { return (u64)packet_load_byte_uncached(arg_skb(skb), (int)off); }
u64 call_load_half_uncached(u64 skb, u64 off, u64, u64, u64) { return (u64)packet_load_half_uncached(arg_skb(skb), (int)off); }
u64 call_load_word_uncached(u64 skb, u64 off, u64, u64, u64) { return (u64)packet_load_word_uncached(arg_skb(skb), (int)off); }
u64 call_payload_offset(u64 skb, u64 a, u64 x, u64, u64) { return skb_payload_offset_load(arg_skb(skb), (u32)a, (u32)x); }
u64 call_nlattr(u64 skb, u64 a, u64 x, u64, u64) { return skb_netlink_attr_find(arg_skb(skb), (u32)a, (u32)x); }
u64 call_nlattr_nest(u64 skb, u64 a, u64 x, u64, u64) { return skb_netlink_nested_attr_find(arg_skb(skb), (u32)a, (u32)x); }

bpf_helper_fn load_call(unsigned size, bool cached)
{
    switch (size) {
    case 1:
        return cached ? call_load_byte : call_load_byte_uncached;
    case 2:
        return cached ? call_load_half : call_load_half_uncached;
    case 4:
        return cached ? call_load_word : call_load_word_uncached;
    }
    return nullptr;
}

unsigned classic_load_size(u16 code) { return BPF_SIZE(code) == BPF_W ? 4 : BPF_SIZE(code) == BPF_H ? 2 : 1; }
u8 bpf_size_of(unsigned size) { return size == 4 ? BPF_W : size == 2 ? BPF_H : BPF_B; }

// The bit-fields of the header block: the packet type is the first three
// bits of its first byte, the tag-present flag the first bit of the third.
constexpr bool BIG_ENDIAN_BITS = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
constexpr s16 PKTTYPE_BYTE = (s16)offsetof(skbuff, hdr_block);
constexpr s16 VLAN_PRESENT_BYTE = (s16)(offsetof(skbuff, hdr_block) + 2);

unsigned emit_load_call(bpf_insn *buf, unsigned size, bool ind, u32 k);

// Where the calls of the fast loads go. Laid after the body, a call ends
// with a jump back and the fast path jumps only to reach it; in line, the
// fast path jumps over it. The count is the same either way.
struct slow_paths {
    bool after_body;
    u32 at;         // absolute index of buf[0] (0 while only counting)
    u32 tail_at;    // absolute index of the next call after the body
    bpf_insn *tail; // room for this instruction's calls (after_body only)
    unsigned tail_n;
};

// The head's bytes past k against the load's size: the call when short.
// R9 holds the head length as a 32-bit value and k is at most 0x7fffffff,
// so the low half of R9 - k is the signed difference.
constexpr bpf_insn head_short(unsigned size, s16 off) { return bpf_make_insn(BPF_JMP32 | BPF_JSLT | BPF_K, RTMP, 0, off, (s32)size); }

// Fast path for absolute loads at non-negative offsets, then the call.
// Returns the instructions written to buf.
unsigned emit_packet_load(bpf_insn *buf, unsigned size, bool ind, u32 k, slow_paths *sp)
{
    bpf_insn *p = buf;
    if (!ind && (s32)k >= 0) {
        *p++ = mov64(RTMP, RHEAD);
        if (k)
            *p++ = alu32_imm(BPF_SUB, RTMP, (s32)k);
        bpf_insn *to_slow = p++;
        if (k > 32767) {
            *p++ = mov64(RTMP, RDATA);
            *p++ = alu64_imm(BPF_ADD, RTMP, (s32)k);
            *p++ = ldx(bpf_size_of(size), RA, RTMP, 0);
        } else {
            *p++ = ldx(bpf_size_of(size), RA, RDATA, (s16)k);
        }
        if (size > 1)
            *p++ = to_be(RA, (s32)size * 8);
        if (sp->after_body) {
            // Both jumps lie inside a program of at most 32767 instructions.
            bpf_insn *t = sp->tail + sp->tail_n;
            const u32 slow_at = sp->tail_at + sp->tail_n;
            const unsigned slow = emit_load_call(t, size, false, k);
            const s32 back = (s32)(sp->at + (u32)(p - buf)), from = (s32)(sp->at + (u32)(to_slow - buf));
            t[slow] = bpf_make_insn(BPF_JMP | BPF_JA, 0, 0, (s16)(back - (s32)(slow_at + slow) - 1), 0);
            *to_slow = head_short(size, (s16)((s32)slow_at - from - 1));
            sp->tail_n += slow + 1;
            return (unsigned)(p - buf);
        }
        bpf_insn *over_slow = p++;
        *to_slow = head_short(size, (s16)(p - to_slow - 1));
        const unsigned slow = emit_load_call(p, size, false, k);
        *over_slow = bpf_make_insn(BPF_JMP | BPF_JA, 0, 0, (s16)slow, 0);
        return (unsigned)(p + slow - buf);
    }
    return emit_load_call(p, size, ind, k);
}

// The call of the packet-load function; a failed load returns 0.
unsigned emit_load_call(bpf_insn *buf, unsigned size, bool ind, u32 k)
{
    bpf_insn *p = buf;
    *p++ = mov64(BPF_REG_1, RCTX);
    *p++ = mov64(BPF_REG_2, RDATA);
    *p++ = mov64(BPF_REG_3, RHEAD);
    if (ind) {
        *p++ = mov64(BPF_REG_4, RX);
        if (k)
            *p++ = alu64_imm(BPF_ADD, BPF_REG_4, (s32)k);
    } else {
        *p++ = alu64_imm(BPF_MOV, BPF_REG_4, (s32)k);
    }
    *p++ = call_insn(load_call(size, true));
    *p++ = jmp_imm(BPF_JSGE, RA, 0, 2);
    *p++ = alu32_reg(BPF_XOR, RA, RA);
    *p++ = exit_insn();
    return (unsigned)(p - buf);
}

// The receiving device's field; without a device the program ends.
unsigned emit_dev_load(bpf_insn *buf, u8 size, s16 off)
{
    buf[0] = ldx(PTR_SIZE, RTMP, RCTX, (s16)offsetof(skbuff, dev));
    buf[1] = jmp_imm(BPF_JNE, RTMP, 0, 1);
    buf[2] = exit_insn();
    buf[3] = ldx(size, RA, RTMP, off);
    return 4;
}

unsigned emit_helper(bpf_insn *buf, bpf_helper_fn fn)
{
    buf[0] = mov64(BPF_REG_1, RCTX);
    buf[1] = mov64(BPF_REG_2, RA);
    buf[2] = mov64(BPF_REG_3, RX);
    buf[3] = call_insn(fn);
    return 4;
}

// An ancillary load; 0 for an offset that has none (the checks refuse it).
unsigned emit_ancillary(bpf_insn *buf, u32 off)
{
    bpf_insn *p = buf;
    switch (off) {
    case SKF_AD_PROTOCOL:
        *p++ = ldx(BPF_H, RA, RCTX, (s16)offsetof(skbuff, protocol));
        *p++ = to_be(RA, 16);
        break;
    case SKF_AD_PKTTYPE:
        *p++ = ldx(BPF_B, RA, RCTX, PKTTYPE_BYTE);
        if (BIG_ENDIAN_BITS) {
            *p++ = alu32_imm(BPF_AND, RA, 0xe0);
            *p++ = alu32_imm(BPF_RSH, RA, 5);
        } else {
            *p++ = alu32_imm(BPF_AND, RA, 0x07);
        }
        break;
    case SKF_AD_IFINDEX:
        static_assert(sizeof(net_device::ifindex) == 4);
        static_assert(offsetof(net_device, ifindex) < 32768 && offsetof(net_device, type) < 32768);
        p += emit_dev_load(p, BPF_W, (s16)offsetof(net_device, ifindex));
        break;
    case SKF_AD_NLATTR:
        p += emit_helper(p, call_nlattr);
        break;
    case SKF_AD_NLATTR_NEST:
        p += emit_helper(p, call_nlattr_nest);
        break;
    case SKF_AD_MARK:
        *p++ = ldx(BPF_W, RA, RCTX, (s16)offsetof(skbuff, mark));
        break;
    case SKF_AD_QUEUE:
        *p++ = ldx(BPF_H, RA, RCTX, (s16)offsetof(skbuff, queue_index));
        break;
    case SKF_AD_HATYPE:
        static_assert(sizeof(net_device::type) == 2);
        p += emit_dev_load(p, BPF_H, (s16)offsetof(net_device, type));
        break;
    case SKF_AD_RXHASH:
        *p++ = ldx(BPF_W, RA, RCTX, (s16)offsetof(skbuff, hash));
        break;
    case SKF_AD_CPU:
        p += emit_helper(p, bpf_helper_cpu_id);
        break;
    case SKF_AD_ALU_XOR_X:
        *p++ = alu32_reg(BPF_XOR, RA, RX);
        break;
    case SKF_AD_VLAN_TAG:
        *p++ = ldx(BPF_H, RA, RCTX, (s16)offsetof(skbuff, vlan_tci));
        break;
    case SKF_AD_VLAN_TAG_PRESENT:
        *p++ = ldx(BPF_B, RA, RCTX, VLAN_PRESENT_BYTE);
        if (BIG_ENDIAN_BITS)
            *p++ = alu32_imm(BPF_RSH, RA, 7);
        else
            *p++ = alu32_imm(BPF_AND, RA, 1);
        break;
    case SKF_AD_PAY_OFFSET:
        p += emit_helper(p, call_payload_offset);
        break;
    case SKF_AD_RANDOM:
        bpf_random_state_init_once();
        p += emit_helper(p, bpf_helper_random_u32);
        break;
    case SKF_AD_VLAN_TPID:
        *p++ = ldx(BPF_H, RA, RCTX, (s16)offsetof(skbuff, vlan_proto));
        *p++ = to_be(RA, 16);
        break;
    }
    return (unsigned)(p - buf);
}

// The instructions of the call that an instruction's fast load leaves in
// line, with the jump over them; 0 when it has no fast load.
u32 convert_slow_size(const sock_filter *f)
{
    const u16 code = f->code;
    unsigned size;
    if (code == (BPF_LDX | BPF_B | BPF_MSH))
        size = 1;
    else if (BPF_CLASS(code) == BPF_LD && BPF_MODE(code) == BPF_ABS && f->k < (u32)SKF_AD_OFF)
        size = classic_load_size(code);
    else
        return 0;
    if ((s32)f->k < 0)
        return 0;
    bpf_insn scratch[16];
    return emit_load_call(scratch, size, false, f->k) + 1;
}

constexpr s16 scratch_slot(u32 k) { return (s16)-(s32)(4 * k + 4); }

struct convert_pass {
    const sock_filter *prog;
    u32 len;
    u32 *addrs;   // null when only counting
    bool settled; // offsets of the previous pass are those of this one
    bool calls_after_body;
    u32 body_len; // with calls_after_body: where the first call goes
};

// The offset of a jump at position `at` of classic instruction pc's
// expansion to classic instruction target.
int jump_offset(const convert_pass &cp, u32 pc, u32 at, u32 target, s16 *off)
{
    if (target >= cp.len)
        return -EINVAL;
    if (!cp.addrs) {
        *off = 0;
        return 0;
    }
    const s64 o = (s64)cp.addrs[target] - (s64)cp.addrs[pc] - 1 - (s64)at;
    if (o < -32768 || o > 32767) {
        // Forward entries are still those of the previous pass.
        if (cp.settled)
            return -EINVAL;
        *off = 0;
        return 0;
    }
    *off = (s16)o;
    return 0;
}

constexpr u8 inverted_jump(u8 op) { return op == BPF_JEQ ? BPF_JNE : op == BPF_JGT ? BPF_JLE : BPF_JLT; }

// Expands classic instruction pc into buf (room for 32), and the calls of
// its loads into sp's room when they go after the body; the count in buf
// or -errno.
int convert_one(const convert_pass &cp, u32 pc, bpf_insn *buf, bool *seen_ld, u32 *stack, slow_paths *sp)
{
    const sock_filter *f = &cp.prog[pc];
    bpf_insn *p = buf;
    s16 off;
    int err;
    const u16 code = f->code;
    const u32 k = f->k;

    switch (code) {
    case BPF_ALU | BPF_ADD | BPF_K:
    case BPF_ALU | BPF_ADD | BPF_X:
    case BPF_ALU | BPF_SUB | BPF_K:
    case BPF_ALU | BPF_SUB | BPF_X:
    case BPF_ALU | BPF_MUL | BPF_K:
    case BPF_ALU | BPF_MUL | BPF_X:
    case BPF_ALU | BPF_DIV | BPF_K:
    case BPF_ALU | BPF_DIV | BPF_X:
    case BPF_ALU | BPF_MOD | BPF_K:
    case BPF_ALU | BPF_MOD | BPF_X:
    case BPF_ALU | BPF_OR | BPF_K:
    case BPF_ALU | BPF_OR | BPF_X:
    case BPF_ALU | BPF_AND | BPF_K:
    case BPF_ALU | BPF_AND | BPF_X:
    case BPF_ALU | BPF_LSH | BPF_K:
    case BPF_ALU | BPF_LSH | BPF_X:
    case BPF_ALU | BPF_RSH | BPF_K:
    case BPF_ALU | BPF_RSH | BPF_X:
    case BPF_ALU | BPF_XOR | BPF_K:
    case BPF_ALU | BPF_XOR | BPF_X:
        if (code == (BPF_ALU | BPF_DIV | BPF_X) || code == (BPF_ALU | BPF_MOD | BPF_X)) {
            // Division by zero makes the program return 0.
            *p++ = alu32_reg(BPF_MOV, RX, RX);
            *p++ = jmp_imm(BPF_JNE, RX, 0, 2);
            *p++ = alu32_reg(BPF_XOR, RA, RA);
            *p++ = exit_insn();
        }
        if (BPF_SRC(code) == BPF_X)
            *p++ = alu32_reg((u8)BPF_OP(code), RA, RX);
        else
            *p++ = alu32_imm((u8)BPF_OP(code), RA, (s32)k);
        break;
    case BPF_ALU | BPF_NEG:
        *p++ = bpf_make_insn(BPF_ALU | BPF_NEG, RA, 0, 0, 0);
        break;

    case BPF_LD | BPF_W | BPF_ABS:
    case BPF_LD | BPF_H | BPF_ABS:
    case BPF_LD | BPF_B | BPF_ABS:
        if (k >= (u32)SKF_AD_OFF) {
            const unsigned n = emit_ancillary(p, k - (u32)SKF_AD_OFF);
            if (!n)
                return -EINVAL;
            p += n;
            break;
        }
        [[fallthrough]];
    case BPF_LD | BPF_W | BPF_IND:
    case BPF_LD | BPF_H | BPF_IND:
    case BPF_LD | BPF_B | BPF_IND:
        *seen_ld = true;
        sp->at = cp.addrs ? cp.addrs[pc] : 0;
        p += emit_packet_load(p, classic_load_size(code), BPF_MODE(code) == BPF_IND, k, sp);
        break;

    case BPF_JMP | BPF_JA:
        if ((err = jump_offset(cp, pc, 0, pc + k + 1, &off)))
            return err;
        *p++ = bpf_make_insn(BPF_JMP | BPF_JA, 0, 0, off, 0);
        break;

    case BPF_JMP | BPF_JEQ | BPF_K:
    case BPF_JMP | BPF_JEQ | BPF_X:
    case BPF_JMP | BPF_JGT | BPF_K:
    case BPF_JMP | BPF_JGT | BPF_X:
    case BPF_JMP | BPF_JGE | BPF_K:
    case BPF_JMP | BPF_JGE | BPF_X:
    case BPF_JMP | BPF_JSET | BPF_K:
    case BPF_JMP | BPF_JSET | BPF_X: {
        u8 op = (u8)BPF_OP(code);
        unsigned src = RX;
        bool reg = BPF_SRC(code) == BPF_X;
        // A is compared as a 64-bit register: a constant with its top bit
        // set goes through a zero-extended register.
        if (!reg && (s32)k < 0) {
            *p++ = alu32_imm(BPF_MOV, RTMP, (s32)k);
            src = RTMP;
            reg = true;
        }
        // A and X hold 32-bit values (their high halves are 0): the low
        // halves decide.
        auto cond = [&](u8 o, s16 d) {
            return reg ? bpf_make_insn(BPF_JMP32 | o | BPF_X, RA, src, d, 0)
                       : bpf_make_insn(BPF_JMP32 | o | BPF_K, RA, 0, d, (s32)k);
        };
        const u32 t_true = pc + f->jt + 1, t_false = pc + f->jf + 1;
        if (f->jf == 0) {
            if ((err = jump_offset(cp, pc, (u32)(p - buf), t_true, &off)))
                return err;
            *p++ = cond(op, off);
        } else if (f->jt == 0 && op != BPF_JSET) {
            if ((err = jump_offset(cp, pc, (u32)(p - buf), t_false, &off)))
                return err;
            *p++ = cond(inverted_jump(op), off);
        } else {
            if ((err = jump_offset(cp, pc, (u32)(p - buf), t_true, &off)))
                return err;
            *p++ = cond(op, off);
            if ((err = jump_offset(cp, pc, (u32)(p - buf), t_false, &off)))
                return err;
            *p++ = bpf_make_insn(BPF_JMP | BPF_JA, 0, 0, off, 0);
        }
        break;
    }

    case BPF_LDX | BPF_B | BPF_MSH:
        *seen_ld = true;
        *p++ = mov64(RX, RA);
        sp->at = cp.addrs ? cp.addrs[pc] + 1 : 0;
        p += emit_packet_load(p, 1, false, k, sp);
        *p++ = alu32_imm(BPF_AND, RA, 0x0f);
        *p++ = alu32_imm(BPF_LSH, RA, 2);
        *p++ = mov64(RTMP, RX);
        *p++ = mov64(RX, RA);
        *p++ = mov64(RA, RTMP);
        break;

    case BPF_RET | BPF_K:
        *p++ = alu32_imm(BPF_MOV, RA, (s32)k);
        *p++ = exit_insn();
        break;
    case BPF_RET | BPF_A:
        *p++ = exit_insn();
        break;

    case BPF_ST:
    case BPF_STX:
        *p++ = stx(BPF_W, RFP, code == BPF_ST ? RA : RX, scratch_slot(k));
        if (*stack < 4 * k + 4)
            *stack = 4 * k + 4;
        break;
    case BPF_LD | BPF_MEM:
    case BPF_LDX | BPF_MEM:
        *p++ = ldx(BPF_W, code == (BPF_LD | BPF_MEM) ? RA : RX, RFP, scratch_slot(k));
        break;

    case BPF_LD | BPF_IMM:
        *p++ = alu32_imm(BPF_MOV, RA, (s32)k);
        break;
    case BPF_LDX | BPF_IMM:
        *p++ = alu32_imm(BPF_MOV, RX, (s32)k);
        break;
    case BPF_MISC | BPF_TAX:
        *p++ = mov64(RX, RA);
        break;
    case BPF_MISC | BPF_TXA:
        *p++ = mov64(RA, RX);
        break;
    case BPF_LD | BPF_W | BPF_LEN:
    case BPF_LDX | BPF_W | BPF_LEN:
        *p++ = ldx(BPF_W, code == (BPF_LD | BPF_W | BPF_LEN) ? RA : RX, RCTX, (s16)offsetof(skbuff, len));
        break;

    case BPF_LDX | BPF_W | BPF_ABS:
        // The word load of a program's own context (seccomp's checker
        // turns its data loads into this).
        if (k > 32767)
            return -EINVAL;
        *p++ = ldx(BPF_W, RA, RCTX, (s16)k);
        break;

    default:
        return -EINVAL;
    }
    return (int)(p - buf);
}

} // namespace

int classic_filter_convert(const sock_filter *prog, int len, bpf_prog *new_prog, int *new_len, bool *seen_ld_abs)
{
    if (len <= 0 || len > BPF_MAXINSNS)
        return -EINVAL;
    convert_pass cp = {prog, (u32)len, nullptr, false, false, 0};
    if (new_prog) {
        cp.addrs = static_cast<u32 *>(__kmalloc(sizeof(u32) * (size_t)len, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN));
        if (!cp.addrs)
            return -ENOMEM;
    }
    bpf_insn tmp[32], tail[32];
    u32 stack = 0;
    int prev = -1, err = 0, last_pass = 2;
    for (int pass = 0;; pass++) {
        bpf_insn *out = new_prog ? new_prog->insnsi : nullptr;
        u32 n = 0, tail_n = 0;
        if (out) {
            out[n++] = alu32_reg(BPF_XOR, RA, RA);
            out[n++] = alu32_reg(BPF_XOR, RX, RX);
            out[n++] = mov64(RCTX, BPF_REG_1);
            if (*seen_ld_abs) {
                // The head's length is len less paged_len. Both are 32-bit
                // and the head's is never negative: the 32-bit form gives
                // the same register, at less cost.
                static_assert(sizeof(skbuff::len) == 4 && sizeof(skbuff::paged_len) == 4);
                out[n++] = ldx(PTR_SIZE, RDATA, RCTX, (s16)offsetof(skbuff, data));
                out[n++] = ldx(BPF_W, RHEAD, RCTX, (s16)offsetof(skbuff, len));
                out[n++] = ldx(BPF_W, RTMP, RCTX, (s16)offsetof(skbuff, paged_len));
                out[n++] = alu32_reg(BPF_SUB, RHEAD, RTMP);
            }
        } else {
            n = 3;
        }
        for (u32 pc = 0; pc < (u32)len; pc++) {
            if (cp.addrs)
                cp.addrs[pc] = n;
            slow_paths sp = {cp.calls_after_body, 0, cp.body_len + tail_n, tail, 0};
            const int cnt = convert_one(cp, pc, tmp, seen_ld_abs, &stack, &sp);
            if (cnt < 0) {
                err = cnt;
                goto out;
            }
            if (out) {
                memcpy(out + n, tmp, sizeof(bpf_insn) * (size_t)cnt);
                if (sp.tail_n)
                    memcpy(out + cp.body_len + tail_n, tail, sizeof(bpf_insn) * sp.tail_n);
            }
            n += (u32)cnt;
            tail_n += sp.tail_n;
            // The calls of the fast loads (slow part and its jump), as they
            // stand in line in this pass.
            if (!cp.calls_after_body)
                tail_n += convert_slow_size(&cp.prog[pc]);
        }
        if (cp.calls_after_body)
            n += tail_n;
        if (!new_prog) {
            *new_len = (int)n + (*seen_ld_abs ? 4 : 0);
            break;
        }
        if ((int)n == prev) {
            *new_len = (int)n;
            new_prog->aux->stack_bytes = stack;
            break;
        }
        if (pass == last_pass) {
            err = -EINVAL;
            goto out;
        }
        if (!cp.calls_after_body && tail_n && n <= 32767) {
            // Every jump of a program this short fits its offset: the calls
            // move after the body, laid out anew over two more passes.
            cp.calls_after_body = true;
            cp.body_len = n - tail_n;
            cp.settled = false;
            prev = -1;
            last_pass = pass + 2;
            continue;
        }
        prev = (int)n;
        cp.settled = true;
    }
out:
    kfree(cp.addrs);
    return err;
}

int ld_abs_rewrite(const bpf_insn *orig, bpf_insn *buf)
{
    bpf_insn *p = buf;
    const bool ind = BPF_MODE(orig->code) == BPF_IND;
    if (ind) {
        *p++ = mov64(BPF_REG_2, bpf_src_reg(*orig));
        if (orig->imm)
            *p++ = alu64_imm(BPF_ADD, BPF_REG_2, orig->imm);
    } else {
        *p++ = alu64_imm(BPF_MOV, BPF_REG_2, orig->imm);
    }
    *p++ = mov64(BPF_REG_1, RCTX);
    const u8 size = (u8)BPF_SIZE(orig->code);
    if (bpf_helper_fn fn = load_call(size == BPF_W ? 4 : size == BPF_H ? 2 : size == BPF_B ? 1 : 0, false))
        *p++ = call_insn(fn);
    *p++ = jmp_imm(BPF_JSGE, BPF_REG_0, 0, 2);
    *p++ = alu32_reg(BPF_XOR, BPF_REG_0, BPF_REG_0);
    *p++ = exit_insn();
    return (int)(p - buf);
}
