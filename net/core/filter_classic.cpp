// Classic filter programs: the checks every program passes, the program
// constructors, and the interpreter that runs checked programs over the
// packet-load and ancillary helpers. The checks guarantee that a program
// ends (jumps go forward), stays inside the scratch words and reads only
// words it stored on every path.
#include <net/filter_classic.h>
#include <net/flow_dissector.h>
#include <net/netlink.h>
#include <net/dev_path.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/uaccess.h>
#include <morvu/random.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/string.h>

// The 49 classic codes.
static bool classic_code_valid(u16 code)
{
    switch (code) {
    case BPF_LD | BPF_IMM:
    case BPF_LDX | BPF_IMM:
    case BPF_ST:
    case BPF_STX:
    case BPF_ALU | BPF_ADD | BPF_K:
    case BPF_ALU | BPF_ADD | BPF_X:
    case BPF_ALU | BPF_SUB | BPF_K:
    case BPF_ALU | BPF_SUB | BPF_X:
    case BPF_ALU | BPF_MUL | BPF_K:
    case BPF_ALU | BPF_MUL | BPF_X:
    case BPF_ALU | BPF_DIV | BPF_K:
    case BPF_ALU | BPF_DIV | BPF_X:
    case BPF_ALU | BPF_OR | BPF_K:
    case BPF_ALU | BPF_OR | BPF_X:
    case BPF_ALU | BPF_AND | BPF_K:
    case BPF_ALU | BPF_AND | BPF_X:
    case BPF_ALU | BPF_LSH | BPF_K:
    case BPF_ALU | BPF_LSH | BPF_X:
    case BPF_ALU | BPF_RSH | BPF_K:
    case BPF_ALU | BPF_RSH | BPF_X:
    case BPF_ALU | BPF_NEG:
    case BPF_ALU | BPF_MOD | BPF_K:
    case BPF_ALU | BPF_MOD | BPF_X:
    case BPF_ALU | BPF_XOR | BPF_K:
    case BPF_ALU | BPF_XOR | BPF_X:
    case BPF_JMP | BPF_JA:
    case BPF_JMP | BPF_JEQ | BPF_K:
    case BPF_JMP | BPF_JEQ | BPF_X:
    case BPF_JMP | BPF_JGT | BPF_K:
    case BPF_JMP | BPF_JGT | BPF_X:
    case BPF_JMP | BPF_JGE | BPF_K:
    case BPF_JMP | BPF_JGE | BPF_X:
    case BPF_JMP | BPF_JSET | BPF_K:
    case BPF_JMP | BPF_JSET | BPF_X:
    case BPF_RET | BPF_K:
    case BPF_RET | BPF_A:
    case BPF_MISC | BPF_TAX:
    case BPF_MISC | BPF_TXA:
    case BPF_LD | BPF_W | BPF_ABS:
    case BPF_LD | BPF_H | BPF_ABS:
    case BPF_LD | BPF_B | BPF_ABS:
    case BPF_LD | BPF_W | BPF_IND:
    case BPF_LD | BPF_H | BPF_IND:
    case BPF_LD | BPF_B | BPF_IND:
    case BPF_LD | BPF_MEM:
    case BPF_LDX | BPF_MEM:
    case BPF_LD | BPF_W | BPF_LEN:
    case BPF_LDX | BPF_W | BPF_LEN:
    case BPF_LDX | BPF_B | BPF_MSH:
        return true;
    }
    return false;
}

static bool classic_is_cond_jump(u16 code) { return BPF_CLASS(code) == BPF_JMP && BPF_OP(code) != BPF_JA; }

static bool classic_ancillary(u32 k) { return k >= (u32)SKF_AD_OFF; }

// Every read of a scratch word must follow a store to it on every path.
static int classic_check_load_and_stores(const sock_filter *filter, unsigned int flen)
{
    auto *masks = static_cast<u16 *>(__kmalloc(flen * sizeof(u16), GFP_KERNEL | __GFP_NOWARN));
    if (!masks)
        return -ENOMEM;
    memset(masks, 0xff, flen * sizeof(u16));
    u16 valid = 0;
    int ret = 0;
    for (unsigned int pc = 0; pc < flen; pc++) {
        const sock_filter *f = &filter[pc];
        valid &= masks[pc];
        switch (f->code) {
        case BPF_ST:
        case BPF_STX:
            valid |= (u16)(1u << f->k);
            break;
        case BPF_LD | BPF_MEM:
        case BPF_LDX | BPF_MEM:
            if (!(valid & (1u << f->k))) {
                ret = -EINVAL;
                goto out;
            }
            break;
        case BPF_JMP | BPF_JA:
            masks[pc + 1 + f->k] &= valid;
            valid = 0xffff;
            break;
        default:
            if (classic_is_cond_jump(f->code)) {
                masks[pc + 1 + f->jt] &= valid;
                masks[pc + 1 + f->jf] &= valid;
                valid = 0xffff;
            }
            break;
        }
    }
out:
    kfree(masks);
    return ret;
}

int classic_filter_check(const sock_filter *filter, unsigned int flen)
{
    if (!filter || flen == 0 || flen > BPF_MAXINSNS)
        return -EINVAL;
    for (unsigned int pc = 0; pc < flen; pc++) {
        const sock_filter *f = &filter[pc];
        if (!classic_code_valid(f->code))
            return -EINVAL;
        switch (f->code) {
        case BPF_ALU | BPF_DIV | BPF_K:
        case BPF_ALU | BPF_MOD | BPF_K:
            if (!f->k)
                return -EINVAL;
            break;
        case BPF_ALU | BPF_LSH | BPF_K:
        case BPF_ALU | BPF_RSH | BPF_K:
            if (f->k >= 32)
                return -EINVAL;
            break;
        case BPF_LD | BPF_MEM:
        case BPF_LDX | BPF_MEM:
        case BPF_ST:
        case BPF_STX:
            if (f->k >= BPF_MEMWORDS)
                return -EINVAL;
            break;
        case BPF_JMP | BPF_JA:
            // Jumps go forward and stay inside the program.
            if (f->k >= flen - pc - 1)
                return -EINVAL;
            break;
        case BPF_LD | BPF_W | BPF_ABS:
        case BPF_LD | BPF_H | BPF_ABS:
        case BPF_LD | BPF_B | BPF_ABS:
            if (classic_ancillary(f->k)) {
                u32 off = f->k - (u32)SKF_AD_OFF;
                if (off >= SKF_AD_MAX || (off & 3))
                    return -EINVAL;
            }
            break;
        default:
            if (classic_is_cond_jump(f->code) && (pc + f->jt + 1 >= flen || pc + f->jf + 1 >= flen))
                return -EINVAL;
            break;
        }
    }
    u16 last = filter[flen - 1].code;
    if (last != (BPF_RET | BPF_K) && last != (BPF_RET | BPF_A))
        return -EINVAL;
    return classic_check_load_and_stores(filter, flen);
}

// ---------------------------------------------------------------------------
// Program objects

static void classic_release_orig(classic_filter_program *fp)
{
    if (fp->orig_prog) {
        kfree(fp->orig_prog->filter);
        kfree(fp->orig_prog);
        fp->orig_prog = nullptr;
    }
}

void bpf_prog_destroy(classic_filter_program *fp)
{
    if (!fp)
        return;
    classic_release_orig(fp);
    kfree(fp);
}

classic_filter_program *classic_filter_prepare(classic_filter_program *fp, classic_filter_check_hook hook)
{
    fp->run = nullptr;
    fp->jited = 0;
    int err = classic_filter_check(fp->insns, fp->len);
    if (!err && hook)
        err = hook(fp->insns, fp->len);
    if (err) {
        bpf_prog_destroy(fp);
        return ERR_PTR<classic_filter_program>(err);
    }
    // No compiler or translator yet: checked programs run interpreted.
    fp->run = classic_filter_run;
    return fp;
}

static classic_filter_program *classic_prog_alloc(unsigned int len)
{
    auto *fp = static_cast<classic_filter_program *>(
        __kmalloc(filter_program_size(len), GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN));
    if (fp) {
        fp->len = len;
        fp->type = BPF_PROG_TYPE_SOCKET_FILTER;
    }
    return fp;
}

int bpf_prog_create(classic_filter_program **pfp, const sock_fprog *fprog)
{
    if (!fprog->filter || fprog->len == 0 || fprog->len > BPF_MAXINSNS)
        return -EINVAL;
    classic_filter_program *fp = classic_prog_alloc(fprog->len);
    if (!fp)
        return -ENOMEM;
    memcpy(fp->insns, fprog->filter, fprog->len * sizeof(sock_filter));
    fp = classic_filter_prepare(fp, nullptr);
    if (IS_ERR(fp))
        return (int)PTR_ERR(fp);
    *pfp = fp;
    return 0;
}

int bpf_prog_create_from_user(classic_filter_program **pfp, const sock_fprog *fprog,
                              classic_filter_check_hook hook, bool save_orig)
{
    if (!fprog->filter || fprog->len == 0 || fprog->len > BPF_MAXINSNS)
        return -EINVAL;
    unsigned int fsize = fprog->len * sizeof(sock_filter);
    classic_filter_program *fp = classic_prog_alloc(fprog->len);
    if (!fp)
        return -ENOMEM;
    if (_copy_from_user(fp->insns, fprog->filter, fsize)) {
        kfree(fp);
        return -EFAULT;
    }
    if (save_orig) {
        auto *orig = static_cast<classic_filter_saved *>(__kmalloc(sizeof(classic_filter_saved), GFP_KERNEL));
        auto *copy = orig ? static_cast<sock_filter *>(__kmalloc(fsize, GFP_KERNEL | __GFP_NOWARN)) : nullptr;
        if (!copy) {
            kfree(orig);
            kfree(fp);
            return -ENOMEM;
        }
        memcpy(copy, fp->insns, fsize);
        orig->len = fprog->len;
        orig->filter = copy;
        fp->orig_prog = orig;
    }
    fp = classic_filter_prepare(fp, hook);
    if (IS_ERR(fp))
        return (int)PTR_ERR(fp);
    *pfp = fp;
    return 0;
}

// ---------------------------------------------------------------------------
// Loads

static s64 packet_load(const skbuff *skb, const u8 *data, int headlen, int offset, unsigned int size)
{
    u8 tmp[4];
    const u8 *p;
    if (offset >= 0) {
        if (headlen - offset >= (int)size)
            p = data + offset;
        else if (!skb_copy_bits(skb, offset, tmp, (int)size))
            p = tmp;
        else
            return -EFAULT;
    } else {
        p = bpf_skb_negative_offset_pointer(skb, offset, size);
        if (!p)
            return -EFAULT;
    }
    u32 v = 0;
    for (unsigned int i = 0; i < size; i++)
        v = v << 8 | p[i];
    return v;
}

s64 packet_load_byte(const skbuff *skb, const u8 *data, int headlen, int offset)
{
    return packet_load(skb, data, headlen, offset, 1);
}
s64 packet_load_half(const skbuff *skb, const u8 *data, int headlen, int offset)
{
    return packet_load(skb, data, headlen, offset, 2);
}
s64 packet_load_word(const skbuff *skb, const u8 *data, int headlen, int offset)
{
    return packet_load(skb, data, headlen, offset, 4);
}
s64 packet_load_byte_uncached(const skbuff *skb, int offset)
{
    return packet_load(skb, skb->data, (int)skb_headlen(skb), offset, 1);
}
s64 packet_load_half_uncached(const skbuff *skb, int offset)
{
    return packet_load(skb, skb->data, (int)skb_headlen(skb), offset, 2);
}
s64 packet_load_word_uncached(const skbuff *skb, int offset)
{
    return packet_load(skb, skb->data, (int)skb_headlen(skb), offset, 4);
}

u64 skb_payload_offset_load(const skbuff *skb, u32, u32) { return skb_payload_offset(skb); }

u64 skb_netlink_attr_find(const skbuff *skb, u32 a, u32 x)
{
    if (skb_is_nonlinear(skb) || skb->len < NLA_HDRLEN || a > skb->len - NLA_HDRLEN)
        return 0;
    const netlink_attribute *nla =
        nla_find(reinterpret_cast<const netlink_attribute *>(skb->data + a), (int)(skb->len - a), (int)x);
    return nla ? (u64)(reinterpret_cast<const u8 *>(nla) - skb->data) : 0;
}

u64 skb_netlink_nested_attr_find(const skbuff *skb, u32 a, u32 x)
{
    if (skb_is_nonlinear(skb) || skb->len < NLA_HDRLEN || a > skb->len - NLA_HDRLEN)
        return 0;
    auto *nla = reinterpret_cast<const netlink_attribute *>(skb->data + a);
    if (nla->len > skb->len - a || nla->len < NLA_HDRLEN)
        return 0;
    const netlink_attribute *found = nla_find(static_cast<const netlink_attribute *>(nla_data(nla)), nla_len(nla), (int)x);
    return found ? (u64)(reinterpret_cast<const u8 *>(found) - skb->data) : 0;
}

// ---------------------------------------------------------------------------
// The interpreter

// An ancillary load; false when the program ends with A as it stands.
static bool classic_ancillary_load(const skbuff *skb, u32 off, u32 *a, u32 x)
{
    switch (off) {
    case SKF_AD_PROTOCOL:
        *a = be16_to_cpu(skb->protocol);
        break;
    case SKF_AD_PKTTYPE:
        *a = skb->pkttype;
        break;
    case SKF_AD_IFINDEX:
        if (!skb->dev)
            return false;
        *a = (u32)skb->dev->ifindex;
        break;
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

unsigned int classic_filter_run(const classic_filter_program *prog, const skbuff *skb)
{
    const sock_filter *insn = prog->insns;
    const u8 *data = skb->data;
    int headlen = (int)skb_headlen(skb);
    u32 a = 0, x = 0, mem[BPF_MEMWORDS];
    s64 v;
    for (u32 pc = 0; pc < prog->len; pc++) {
        const sock_filter *f = &insn[pc];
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
        case BPF_ALU | BPF_LSH | BPF_K:
        case BPF_ALU | BPF_LSH | BPF_X:
            a = (src & 31) == src ? a << src : 0;
            break;
        case BPF_ALU | BPF_RSH | BPF_K:
        case BPF_ALU | BPF_RSH | BPF_X:
            a = (src & 31) == src ? a >> src : 0;
            break;
        case BPF_ALU | BPF_NEG:
            a = (u32)-a;
            break;
        case BPF_JMP | BPF_JA:
            pc += f->k;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
        case BPF_JMP | BPF_JEQ | BPF_X:
            pc += a == src ? f->jt : f->jf;
            break;
        case BPF_JMP | BPF_JGT | BPF_K:
        case BPF_JMP | BPF_JGT | BPF_X:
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
            if (classic_ancillary(f->k)) {
                if (!classic_ancillary_load(skb, f->k - (u32)SKF_AD_OFF, &a, x))
                    return a;
                break;
            }
            v = packet_load(skb, data, headlen, (int)f->k, load_size(f->code));
            if (v < 0)
                return 0;
            a = (u32)v;
            break;
        case BPF_LD | BPF_W | BPF_IND:
        case BPF_LD | BPF_H | BPF_IND:
        case BPF_LD | BPF_B | BPF_IND:
            v = packet_load(skb, data, headlen, (int)(x + f->k), load_size(f->code));
            if (v < 0)
                return 0;
            a = (u32)v;
            break;
        case BPF_LDX | BPF_B | BPF_MSH:
            v = packet_load(skb, data, headlen, (int)f->k, 1);
            if (v < 0)
                return 0;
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
    return 0;
}
