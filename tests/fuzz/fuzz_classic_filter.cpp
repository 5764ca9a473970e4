// Fuzzed bytes as a classic filter program and a packet. A reference
// checker written here from the instruction rules must agree with the
// kernel's on accept or refuse; every accepted program is also run by a
// reference interpreter that counts steps, tracks stored scratch words
// and bounds every packet load, and the kernel's interpreter must return
// the same value.
#include "fuzz_skb.h"
#include <net/filter_classic.h>
#include <net/netlink.h>

namespace {

// Matches are exact codes or a mask test: the mask lists the bits that may vary, so a stray bit
// elsewhere refuses the code.
bool ref_code_ok(u16 c)
{
    // Class by class, the codes a classic program may use.
    switch (BPF_CLASS(c)) {
    case BPF_LD:
        if (c == (BPF_LD | BPF_IMM) || c == (BPF_LD | BPF_MEM) || c == (BPF_LD | BPF_W | BPF_LEN))
            return true;
        // 0x78 covers the mode and size bits. 0x28 (half word, absolute) passes; 0x38 has the same
        // mode but the size bits 0x18, which name no load width, and is refused.
        return (BPF_MODE(c) == BPF_ABS || BPF_MODE(c) == BPF_IND) && BPF_SIZE(c) != 0x18 && (c & ~0x78) == 0;
    case BPF_LDX:
        return c == (BPF_LDX | BPF_IMM) || c == (BPF_LDX | BPF_MEM) || c == (BPF_LDX | BPF_W | BPF_LEN) ||
               c == (BPF_LDX | BPF_B | BPF_MSH);
    case BPF_ST:
    case BPF_STX:
        return c == BPF_ST || c == BPF_STX;
    case BPF_ALU:
        if (c == (BPF_ALU | BPF_NEG))
            return true;
        // The operation and the source bit may vary (0xf8). Negation takes no operand, so just the
        // exact form above passes and 0x8c, with the X bit set, is refused.
        return BPF_OP(c) <= BPF_XOR && BPF_OP(c) != BPF_NEG && (c & ~0xf8) == BPF_ALU;
    case BPF_JMP:
        if (c == (BPF_JMP | BPF_JA))
            return true;
        // JA has operation 0, below BPF_JEQ, so its X form 0x0d fails here.
        return BPF_OP(c) >= BPF_JEQ && BPF_OP(c) <= BPF_JSET && (c & ~0xf8) == BPF_JMP;
    case BPF_RET:
        return c == (BPF_RET | BPF_K) || c == (BPF_RET | BPF_A);
    default:
        // The other seven classes have their own cases, so what arrives here is BPF_MISC.
        return c == (BPF_MISC | BPF_TAX) || c == (BPF_MISC | BPF_TXA);
    }
}

// Paths forward only: the set of scratch words stored on every path into
// each instruction, computed by propagating along the edges.
bool ref_check(const sock_filter *f, unsigned int n)
{
    if (n == 0 || n > BPF_MAXINSNS)
        return false;
    // This pass tests instructions one by one. The second pass shifts by k and indexes by jump
    // target without further tests, so it relies on the bounds set here.
    for (unsigned int pc = 0; pc < n; pc++) {
        u16 c = f[pc].code;
        u32 k = f[pc].k;
        if (c > 0xff || !ref_code_ok(c))
            return false;
        if ((c == (BPF_ALU | BPF_DIV | BPF_K) || c == (BPF_ALU | BPF_MOD | BPF_K)) && k == 0)
            return false;
        if ((c == (BPF_ALU | BPF_LSH | BPF_K) || c == (BPF_ALU | BPF_RSH | BPF_K)) && k >= 32)
            return false;
        if ((c == (BPF_LD | BPF_MEM) || c == (BPF_LDX | BPF_MEM) || c == BPF_ST || c == BPF_STX) && k >= 16)
            return false;
        // The sum is widened because k spans 32 bits: at pc 0 with k 0xffffffff a 32-bit sum would
        // wrap to 0 and pass as in range.
        if (c == (BPF_JMP | BPF_JA) && (u64)pc + 1 + k >= n)
            return false;
        // Both targets must exist, whichever way the comparison would go. The offsets are 8 bits
        // wide, so this sum cannot wrap.
        if (BPF_CLASS(c) == BPF_JMP && c != (BPF_JMP | BPF_JA) &&
            (pc + 1 + f[pc].jt >= n || pc + 1 + f[pc].jf >= n))
            return false;
        // Offsets from 0xfffff000 up name ancillary values, not packet bytes: 0xfffff03c (60) is
        // accepted, 0xfffff040 (64) and 0xfffff002 (2) are not.
        if (BPF_CLASS(c) == BPF_LD && BPF_MODE(c) == BPF_ABS && k >= 0xfffff000u) {
            u32 off = k - 0xfffff000u;
            if (off > 60 || off % 4)
                return false;
        }
    }
    // Jumps go forward and stay in range, so a return in last place means no path can run off the
    // end.
    u16 last = f[n - 1].code;
    if (last != (BPF_RET | BPF_K) && last != (BPF_RET | BPF_A))
        return false;
    // The words stored on every path into each instruction: the meet over
    // its incoming edges (all ones when none reaches it).
    std::vector<u32> in(n, 0xffffffffu);
    in[0] = 0;
    // One pass in order is enough: edges lead forward, so in[pc] is final when pc is reached. If 0
    // branches to 1 or 2 and 1 stores word 3, in[2] is 0 & 8 = 0, and a load of word 3 at 2 is
    // refused.
    for (unsigned int pc = 0; pc < n; pc++) {
        u16 c = f[pc].code;
        u32 have = in[pc];
        if ((c == (BPF_LD | BPF_MEM) || c == (BPF_LDX | BPF_MEM)) && !(have & (1u << f[pc].k)))
            return false;
        if (c == BPF_ST || c == BPF_STX)
            have |= 1u << f[pc].k;
        if (c == (BPF_JMP | BPF_JA)) {
            in[pc + 1 + f[pc].k] &= have;
        } else if (BPF_CLASS(c) == BPF_JMP) {
            in[pc + 1 + f[pc].jt] &= have;
            in[pc + 1 + f[pc].jf] &= have;
        } else if (pc + 1 < n) {
            // After a return only jumps reach the next instruction; carrying
            // the state across can only refuse more.
            in[pc + 1] &= have;
        }
    }
    return true;
}

// The reference run; false when the program reads an unstored word or
// takes more steps than it has instructions.
bool ref_run(const sock_filter *f, unsigned int n, const skbuff *skb, const std::vector<u8> &pkt, u32 *ret,
             bool *random)
{
    // mem starts unset; a bit in stored marks a word as written, and BPF_MEM loads test it before
    // reading.
    u32 a = 0, x = 0, mem[16];
    u32 stored = 0;
    unsigned int steps = 0;
    // Reads big-endian, so bytes 08 00 give 0x0800. The offset is 64 bits wide so that off + size
    // cannot wrap, and a failed load leaves *v as it was.
    auto load = [&](long long off, unsigned int size, u32 *v) {
        if (off < 0 || off + size > (long long)pkt.size())
            return false;
        u32 r = 0;
        for (unsigned int i = 0; i < size; i++)
            r = r << 8 | pkt[(size_t)off + i];
        *v = r;
        return true;
    };
    for (unsigned int pc = 0; pc < n; pc++) {
        if (++steps > n)
            return false;
        const sock_filter &i = f[pc];
        u32 src = BPF_SRC(i.code) == BPF_X ? x : i.k, v;
        unsigned int size = BPF_SIZE(i.code) == BPF_W ? 4 : BPF_SIZE(i.code) == BPF_H ? 2 : 1;
        switch (BPF_CLASS(i.code)) {
        case BPF_LD:
        case BPF_LDX: {
            bool to_x = BPF_CLASS(i.code) == BPF_LDX;
            u32 *r = to_x ? &x : &a;
            switch (BPF_MODE(i.code)) {
            case BPF_IMM:
                *r = i.k;
                break;
            case BPF_MEM:
                if (!(stored & (1u << i.k)))
                    return false;
                *r = mem[i.k];
                break;
            case BPF_LEN:
                *r = (u32)pkt.size();
                break;
            case BPF_MSH:
                // random tells the caller not to compare results. It also covers offsets this
                // interpreter does not resolve, where the run simply stops.
                if ((int)i.k < 0) {
                    *random = true;
                    *ret = 0;
                    return true;
                }
                // A load outside the packet ends the program with result 0; it is not a failure of
                // the reference run.
                if (!load((int)i.k, 1, &v)) {
                    *ret = 0;
                    return true;
                }
                // The low four bits count 32-bit words: a byte of 0x45 gives x = 20.
                x = (v & 0xf) << 2;
                break;
            case BPF_ABS:
                // This test must precede the sign test below, since ancillary offsets are negative
                // as an int too.
                if (i.k >= 0xfffff000u) {
                    u32 off = i.k - 0xfffff000u;
                    // The run goes on with a unchanged. Later branches may then differ from the
                    // kernel's, but the step and stored-word checks hold on any path.
                    if (off == 56)
                        *random = true;
                    // Without a device the program ends here and returns the accumulator as it
                    // stands, not 0.
                    if ((off == 8 || off == 28) && !skb->dev) {
                        *ret = a;
                        return true;
                    }
                    // The ancillary values as the buffer holds them.
                    switch (off) {
                    case 0: a = be16_to_cpu(skb->protocol); break;
                    case 4: a = skb->pkttype; break;
                    case 12: a = (u32)skb_netlink_attr_find(skb, a, x); break;
                    case 16: a = (u32)skb_netlink_nested_attr_find(skb, a, x); break;
                    case 20: a = skb->mark; break;
                    case 24: a = skb->queue_index; break;
                    case 32: a = skb->hash; break;
                    case 36: a = 0; break;
                    case 40: a ^= x; break;
                    case 44: a = skb->vlan_tci; break;
                    case 48: a = skb->vlan_tag_present; break;
                    case 52: a = skb_payload_offset(skb); break;
                    case 60: a = be16_to_cpu(skb->vlan_proto); break;
                    }
                    break;
                }
                if ((int)i.k < 0) {
                    // Header-relative bases: only the kernel resolves them.
                    *random = true;
                    *ret = 0;
                    return true;
                }
                if (!load((int)i.k, size, &a)) {
                    *ret = 0;
                    return true;
                }
                break;
            case BPF_IND:
                // The sum wraps in 32 bits before its sign is tested: x = 20 with k = 0xfffffffe
                // loads at 18. Ancillary values are not reachable this way.
                if ((int)(x + i.k) < 0) {
                    *random = true;
                    *ret = 0;
                    return true;
                }
                if (!load((int)(x + i.k), size, &a)) {
                    *ret = 0;
                    return true;
                }
                break;
            }
            break;
        }
        case BPF_ST:
            mem[i.k] = a;
            stored |= 1u << i.k;
            break;
        case BPF_STX:
            mem[i.k] = x;
            stored |= 1u << i.k;
            break;
        case BPF_ALU:
            switch (BPF_OP(i.code)) {
            case BPF_ADD: a += src; break;
            case BPF_SUB: a -= src; break;
            case BPF_MUL: a *= src; break;
            // The checker refuses a constant zero divisor, so a zero here comes from x; it ends
            // the program with 0.
            case BPF_DIV:
                if (!src) {
                    *ret = 0;
                    return true;
                }
                a /= src;
                break;
            case BPF_MOD:
                if (!src) {
                    *ret = 0;
                    return true;
                }
                a %= src;
                break;
            case BPF_OR: a |= src; break;
            case BPF_AND: a &= src; break;
            // An x of 33 shifts by 1. Without the mask, a shift of 32 or more would be undefined
            // in C++.
            case BPF_LSH: a <<= src & 31; break; // as the BPF ALU shifts
            case BPF_RSH: a >>= src & 31; break;
            case BPF_NEG: a = 0 - a; break;
            case BPF_XOR: a ^= src; break;
            }
            break;
        case BPF_JMP:
            if (BPF_OP(i.code) == BPF_JA) {
                // The loop adds the remaining 1, so pc 3 with k 2 continues at 6, the target
                // ref_check tested as pc + 1 + k.
                pc += i.k;
                break;
            }
            {
                // Comparisons are unsigned: 0x80000000 is greater than 1. The last arm is
                // BPF_JSET, the one operation left after the check.
                bool t = BPF_OP(i.code) == BPF_JEQ   ? a == src
                         : BPF_OP(i.code) == BPF_JGT ? a > src
                         : BPF_OP(i.code) == BPF_JGE ? a >= src
                                                     : (a & src) != 0;
                pc += t ? i.jt : i.jf;
            }
            break;
        case BPF_RET:
            *ret = (i.code & 0x18) == BPF_A ? a : i.k;
            return true;
        case BPF_MISC:
            if (i.code == (BPF_MISC | BPF_TAX))
                x = a;
            else
                a = x;
            break;
        }
    }
    // Running past the end counts as misbehaviour; an accepted program ends in a return.
    return false;
}

} // namespace

// Byte 0 gives the instruction count (65 gives 2), byte 1 the linear argument; up to 8 bytes per
// instruction follow, and what is left is the packet.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory(true); // program objects need the per-CPU areas
    if (size < 2)
        return 0;
    unsigned int n = data[0] % 64 + 1, linear = data[1];
    data += 2;
    size -= 2;
    std::vector<sock_filter> prog(n);
    size_t take = size < n * 8u ? size : n * 8u;
    // A short input leaves zeroed instructions at the end. Code 0 loads the constant 0 and is no
    // return, so a program ending in one is refused.
    memset(prog.data(), 0, n * 8u);
    memcpy(prog.data(), data, take);
    // Small operands keep jumps and indices interesting.
    for (sock_filter &f : prog) {
        if (BPF_CLASS(f.code) == BPF_JMP && f.code != (BPF_JMP | BPF_JA)) {
            f.jt %= 8;
            f.jf %= 8;
        }
        // This keeps codes within 8 bits, so the c > 0xff test in ref_check does not fire from
        // here.
        f.code &= 0xff;
    }
    std::vector<u8> pkt(data + take, data + size);

    bool ours = ref_check(prog.data(), n);
    int err = classic_filter_check(prog.data(), n);
    // Just accept or refuse is compared, not which error the kernel's checker chose.
    if (ours != (err == 0))
        abort();
    if (err)
        return 0;
    sock_fprog fprog = {(u16)n, prog.data()};
    classic_filter_program *fp;
    if (bpf_prog_create(&fp, &fprog))
        abort();
    skbuff *skb = fuzz_skb_from(pkt.data(), pkt.size(), 16, linear, 40);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    u32 want = 0;
    bool random = false;
    // The reference reads ancillary values from skb and packet bytes from pkt, so both must
    // describe the same packet.
    if (!ref_run(prog.data(), n, skb, pkt, &want, &random))
        abort(); // the checker let through a program that misbehaves
    // The kernel's run happens even when random is set; just the comparison is dropped.
    unsigned int got = classic_filter_program_run(fp, skb);
    if (!random && got != want)
        abort();
    bpf_prog_destroy(fp);
    kfree_skb(skb);
    return 0;
}
