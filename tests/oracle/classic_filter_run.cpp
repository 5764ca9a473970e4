// The classic interpreter: the reference the compiled and translated forms
// of a program are held against in tests.
#include "classic_oracle.h"
#include <net/flow_dissector.h>
#include <morvu/skbuff.h>
#include <morvu/netdevice.h>
#include <morvu/random.h>
#include <morvu/byteorder.h>

// The size picks the packet loader, and a size other than 4 or 2 reads one byte. The signed 64-bit
// result lets callers tell failure from data: a loaded word of 0xffffffff stays positive, and only
// a failure is below zero.
static s64 oracle_load(const skbuff *skb, const u8 *data, int headlen, int offset, unsigned int size)
{
    return size == 4 ? packet_load_word(skb, data, headlen, offset)
           : size == 2 ? packet_load_half(skb, data, headlen, offset)
                       : packet_load_byte(skb, data, headlen, offset);
}

// SKF_AD_OFF is negative, so as a u32 it lies near the top of the range and one compare finds the
// offsets from it upwards. With -0x1000, a k of 0xfffff004 is ancillary offset 4.
static bool classic_ancillary(u32 k) { return k >= (u32)SKF_AD_OFF; }

// An ancillary load; false when the program ends with A as it stands.
static bool classic_ancillary_load(const skbuff *skb, u32 off, u32 *a, u32 x)
{
    // An offset with no case here leaves A unchanged and still returns true, so the program goes
    // on.
    switch (off) {
    case SKF_AD_PROTOCOL:
        *a = be16_to_cpu(skb->protocol);
        break;
    case SKF_AD_PKTTYPE:
        *a = skb->pkttype;
        break;
    case SKF_AD_IFINDEX:
        // With no device there is no value to load; the caller then returns A as it was before
        // this instruction.
        if (!skb->dev)
            return false;
        *a = (u32)skb->dev->ifindex;
        break;
    // A is both an argument and the place of the result, so its old value is lost.
    case SKF_AD_NLATTR:
        *a = (u32)skb_netlink_attr_find(skb, *a, x);
        break;
    case SKF_AD_NLATTR_NEST:
        *a = (u32)skb_netlink_nested_attr_find(skb, *a, x);
        break;
    case SKF_AD_MARK:
        *a = skb->mark;
        break;
    case SKF_AD_QUEUE:
        *a = skb->queue_index;
        break;
    case SKF_AD_HATYPE:
        if (!skb->dev)
            return false;
        *a = skb->dev->type;
        break;
    case SKF_AD_RXHASH:
        *a = skb->hash;
        break;
    case SKF_AD_CPU:
        *a = 0; // one processor
        break;
    case SKF_AD_ALU_XOR_X:
        *a ^= x;
        break;
    case SKF_AD_VLAN_TAG:
        *a = skb->vlan_tci;
        break;
    case SKF_AD_VLAN_TAG_PRESENT:
        *a = skb->vlan_tag_present;
        break;
    case SKF_AD_PAY_OFFSET:
        *a = (u32)skb_payload_offset_load(skb, *a, x);
        break;
    case SKF_AD_RANDOM:
        *a = prandom_u32();
        break;
    case SKF_AD_VLAN_TPID:
        *a = be16_to_cpu(skb->vlan_proto);
        break;
    }
    return true;
}

static unsigned int load_size(u16 code) { return BPF_SIZE(code) == BPF_W ? 4 : BPF_SIZE(code) == BPF_H ? 2 : 1; }

// Runs the program one instruction at a time on A, X and the scratch words until a return gives
// the result. A failed packet load or a zero divisor ends it with 0. The program must have been
// checked beforehand, since scratch indexes are used here as they stand.
unsigned int classic_filter_run(const sock_filter *insn, u32 len, const skbuff *skb)
{
    const u8 *data = skb->data;
    int headlen = (int)skb_headlen(skb);
    // A and X start at zero but the scratch words do not, so a program must store a word before it
    // loads it.
    u32 a = 0, x = 0, mem[BPF_MEMWORDS];
    s64 v;
    for (u32 pc = 0; pc < len; pc++) {
        const sock_filter *f = &insn[pc];
        // Worked out for every instruction, but used only by the arithmetic and conditional jump
        // cases.
        u32 src = BPF_SRC(f->code) == BPF_X ? x : f->k;
        switch (f->code) {
        case BPF_ALU | BPF_ADD | BPF_K:
        case BPF_ALU | BPF_ADD | BPF_X:
            a += src;
            break;
        case BPF_ALU | BPF_SUB | BPF_K:
        case BPF_ALU | BPF_SUB | BPF_X:
            a -= src;
            break;
        case BPF_ALU | BPF_MUL | BPF_K:
        case BPF_ALU | BPF_MUL | BPF_X:
            a *= src;
            break;
        case BPF_ALU | BPF_DIV | BPF_K:
        case BPF_ALU | BPF_DIV | BPF_X:
            if (!src)
                return 0;
            a /= src;
            break;
        case BPF_ALU | BPF_MOD | BPF_K:
        case BPF_ALU | BPF_MOD | BPF_X:
            if (!src)
                return 0;
            a %= src;
            break;
        case BPF_ALU | BPF_OR | BPF_K:
        case BPF_ALU | BPF_OR | BPF_X:
            a |= src;
            break;
        case BPF_ALU | BPF_AND | BPF_K:
        case BPF_ALU | BPF_AND | BPF_X:
            a &= src;
            break;
        case BPF_ALU | BPF_XOR | BPF_K:
        case BPF_ALU | BPF_XOR | BPF_X:
            a ^= src;
            break;
        // Shifts take the low five bits, as the 32-bit BPF ALU does.
        case BPF_ALU | BPF_LSH | BPF_K:
        case BPF_ALU | BPF_LSH | BPF_X:
            // Without the mask, a count of 32 or more would be undefined in C++; here 33 shifts by
            // 1.
            a <<= src & 31;
            break;
        case BPF_ALU | BPF_RSH | BPF_K:
        case BPF_ALU | BPF_RSH | BPF_X:
            a >>= src & 31;
            break;
        case BPF_ALU | BPF_NEG:
            a = (u32)-a;
            break;
        case BPF_JMP | BPF_JA:
            // The loop's pc++ still follows, so jumps count from the next instruction: at pc 3, k
            // = 2 goes on at 6.
            pc += f->k;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
        case BPF_JMP | BPF_JEQ | BPF_X:
            pc += a == src ? f->jt : f->jf;
            break;
        case BPF_JMP | BPF_JGT | BPF_K:
        case BPF_JMP | BPF_JGT | BPF_X:
            // Both sides are unsigned, so 0x80000000 is greater than 1.
            pc += a > src ? f->jt : f->jf;
            break;
        case BPF_JMP | BPF_JGE | BPF_K:
        case BPF_JMP | BPF_JGE | BPF_X:
            pc += a >= src ? f->jt : f->jf;
            break;
        case BPF_JMP | BPF_JSET | BPF_K:
        case BPF_JMP | BPF_JSET | BPF_X:
            pc += (a & src) ? f->jt : f->jf;
            break;
        case BPF_RET | BPF_K:
            return f->k;
        case BPF_RET | BPF_A:
            return a;
        case BPF_MISC | BPF_TAX:
            x = a;
            break;
        case BPF_MISC | BPF_TXA:
            a = x;
            break;
        case BPF_LD | BPF_W | BPF_ABS:
        case BPF_LD | BPF_H | BPF_ABS:
        case BPF_LD | BPF_B | BPF_ABS:
            // Tested before the packet load, which would otherwise take k as a negative offset.
            // The load's size does not narrow an ancillary value.
            if (classic_ancillary(f->k)) {
                if (!classic_ancillary_load(skb, f->k - (u32)SKF_AD_OFF, &a, x))
                    return a;
                break;
            }
            v = oracle_load(skb, data, headlen, (int)f->k, load_size(f->code));
            if (v < 0)
                return 0;
            a = (u32)v;
            break;
        case BPF_LD | BPF_W | BPF_IND:
        case BPF_LD | BPF_H | BPF_IND:
        case BPF_LD | BPF_B | BPF_IND:
            // The sum wraps at 32 bits, so a k of 0xfffffffe steps back two bytes: X = 14 reads at
            // 12. It is not tested for ancillary offsets.
            v = oracle_load(skb, data, headlen, (int)(x + f->k), load_size(f->code));
            if (v < 0)
                return 0;
            a = (u32)v;
            break;
        case BPF_LDX | BPF_B | BPF_MSH:
            v = oracle_load(skb, data, headlen, (int)f->k, 1);
            if (v < 0)
                return 0;
            // Turns an IPv4 header's first byte into its length in bytes: 0x45 gives 5 * 4 = 20.
            x = ((u32)v & 0x0f) << 2;
            break;
        case BPF_LD | BPF_IMM:
            a = f->k;
            break;
        case BPF_LDX | BPF_IMM:
            x = f->k;
            break;
        case BPF_LD | BPF_MEM:
            a = mem[f->k];
            break;
        case BPF_LDX | BPF_MEM:
            x = mem[f->k];
            break;
        case BPF_ST:
            mem[f->k] = a;
            break;
        case BPF_STX:
            mem[f->k] = x;
            break;
        case BPF_LD | BPF_W | BPF_LEN:
            // The whole packet's length, not just the linear part that headlen covers.
            a = skb->len;
            break;
        case BPF_LDX | BPF_W | BPF_LEN:
            x = skb->len;
            break;
        default:
            // Unreachable for checked programs.
            return 0;
        }
    }
    // Reached when pc passes the last instruction without a return.
    return 0;
}
