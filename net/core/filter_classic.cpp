// Classic filter programs: the checks every program passes, the program
// constructors with their choice of runner, and the packet-load and
// ancillary helpers the runners call. The checks guarantee that a program
// ends (jumps go forward), stays inside the scratch words and reads only
// words it stored on every path.
#include <net/filter_classic.h>
#include <net/flow_dissector.h>
#include <net/netlink.h>
#include <net/dev_path.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/uaccess.h>
#include <morvu/bpf.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/string.h>

// The 49 classic codes.
static bool classic_code_valid(u16 code)
{
    // The whole code must match, so a stray bit in any field is refused and later switches can
    // compare f->code exactly. BPF_LDX | BPF_W | BPF_ABS is absent although the converter accepts
    // it: only a check hook can put it in.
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

// Once the codes are checked, these are the jumps that use jt and jf; BPF_JA takes its distance
// from k.
static bool classic_is_cond_jump(u16 code) { return BPF_CLASS(code) == BPF_JMP && BPF_OP(code) != BPF_JA; }

// SKF_AD_OFF is negative, so as a u32 it lies near the top of the range and one unsigned
// comparison selects the ancillary offsets.
static bool classic_ancillary(u32 k) { return k >= (u32)SKF_AD_OFF; }

// Every read of a scratch word must follow a store to it on every path.
static int classic_check_load_and_stores(const sock_filter *filter, unsigned int flen)
{
    // Bit n of masks[pc] stays set while every jump seen so far into pc comes from a state where
    // scratch word n was stored.
    auto *masks = static_cast<u16 *>(__kmalloc(flen * sizeof(u16), GFP_KERNEL | __GFP_NOWARN));
    if (!masks)
        return -ENOMEM;
    // All ones is neutral under AND: an instruction that no jump reaches takes its state from the
    // one before it.
    memset(masks, 0xff, flen * sizeof(u16));
    u16 valid = 0;
    int ret = 0;
    for (unsigned int pc = 0; pc < flen; pc++) {
        const sock_filter *f = &filter[pc];
        // Jumps only go forward, so every jump into pc has been recorded by now and one pass is
        // enough. If one branch stored word 1 (0x0002) and the other nothing, the AND gives 0 and
        // a load of word 1 is refused.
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
            // The index needs no test because classic_filter_check has already bounded every jump
            // target.
            masks[pc + 1 + f->k] &= valid;
            // Nothing falls through from here, so the next instruction depends only on the jumps
            // recorded in its mask.
            valid = 0xffff;
            break;
        default:
            if (classic_is_cond_jump(f->code)) {
                masks[pc + 1 + f->jt] &= valid;
                masks[pc + 1 + f->jf] &= valid;
                // Both successors have their state in masks, even the next instruction when jt or
                // jf is 0.
                valid = 0xffff;
            }
            break;
        }
    }
out:
    kfree(masks);
    return ret;
}

// Returns 0, -EINVAL or -ENOMEM. The scratch-word pass must come last: it indexes by jump target
// and shifts by k without testing either.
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
            // Only a constant divisor can be judged here; for a divisor in X the converter emits a
            // zero test that ends the program with 0.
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
        // The test below keeps k alone on one side, so a huge k cannot wrap. With flen 5 and pc 2
        // the limit is 2: k may be 0 or 1, reaching instructions 3 and 4.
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
                // Ancillary offsets are multiples of 4 below SKF_AD_MAX. Negative offsets below
                // SKF_AD_OFF are not judged here; packet_load resolves them at run time.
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
    // With forward jumps only, a return in last place means execution cannot run off the end.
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

// Also takes a half-built program: runner and orig_prog must each be valid or null, which the
// zeroed allocation provides.
void bpf_prog_destroy(classic_filter_program *fp)
{
    if (!fp)
        return;
    if (fp->runner)
        bpf_cbpf_jit_free(fp->runner);
    classic_release_orig(fp);
    kfree(fp);
}

static __unguarded unsigned int classic_run_prog(const classic_filter_program *fp, const skbuff *skb)
{
    return bpf_prog_run(fp->runner, skb);
}

// The translated program in place of the classic one held by *pprog.
static int classic_translate(classic_filter_program *fp, bpf_prog **pprog)
{
    // Carried from the counting run into the writing run, which must know before the first
    // instruction whether to emit the loads of the data pointer and head length.
    bool seen_ld = false;
    int new_len = 0;
    // Without an output program this call only counts instructions.
    int err = classic_filter_convert(fp->insns, (int)fp->len, nullptr, &new_len, &seen_ld);
    if (err)
        return err;
    bpf_prog *prog = bpf_prog_resize(*pprog, bpf_prog_size((u32)new_len), __GFP_NOWARN);
    if (!prog)
        return -ENOMEM;
    *pprog = prog;
    // *pprog was updated first, so that the caller's failure path frees the resized block and not
    // the old pointer.
    prog->len = (u32)new_len;
    // The source is fp->insns, because the output overwrites the classic copy held in prog.
    err = classic_filter_convert(fp->insns, (int)fp->len, prog, &new_len, &seen_ld);
    if (err)
        return err;
    prog->len = (u32)new_len;
    *pprog = bpf_prog_select_runtime(prog, &err);
    return err;
}

// Offers the program to the compiler, else translates it for the
// interpreter. The classic instructions stay for the readers of the filter.
static int classic_make_runner(classic_filter_program *fp)
{
    bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(fp->len), __GFP_NOWARN);
    if (!prog)
        return -ENOMEM;
    prog->prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    prog->len = fp->len;
    memcpy(prog->insnsi, fp->insns, sizeof(sock_filter) * fp->len);
    bpf_cbpf_jit_compile(prog);
    // The compile call reports nothing directly; this bit tells whether native code was made.
    if (prog->prog_bits & BPF_PROG_RUNS_NATIVE) {
        fp->jited = 1;
    } else if (int err = classic_translate(fp, &prog)) {
        // classic_translate may have replaced prog, which is why it gets its address. fp is left
        // for the caller to destroy.
        bpf_prog_free_memory(prog);
        return err;
    }
    // Set only on success, so that bpf_prog_destroy does not free a runner already freed above.
    fp->runner = prog;
    fp->run = classic_run_prog;
    return 0;
}

// Takes over fp: on failure it is destroyed and an error pointer returned, so callers must not
// free it. The hook runs after the check, since it may rewrite instructions into codes the check
// refuses, and before the runner is built from them.
classic_filter_program *classic_filter_prepare(classic_filter_program *fp, classic_filter_check_hook hook)
{
    fp->run = nullptr;
    fp->jited = 0;
    int err = classic_filter_check(fp->insns, fp->len);
    if (!err && hook)
        err = hook(fp->insns, fp->len);
    if (!err)
        err = classic_make_runner(fp);
    if (err) {
        bpf_prog_destroy(fp);
        return ERR_PTR<classic_filter_program>(err);
    }
    return fp;
}

// Zeroing matters: a null runner and orig_prog let bpf_prog_destroy work at any later stage.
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

// For filters already in kernel memory: no hook and no saved copy. *pfp is written only on
// success.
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
    // A nonzero result is the number of bytes left uncopied. Nothing hangs off fp yet, so a plain
    // kfree is enough.
    if (_copy_from_user(fp->insns, fprog->filter, fsize)) {
        kfree(fp);
        return -EFAULT;
    }
    // The copy is taken from fp->insns, not by a second read of user memory that could have
    // changed, and before the hook can rewrite the instructions.
    if (save_orig) {
        auto *orig = static_cast<classic_filter_saved *>(__kmalloc(sizeof(classic_filter_saved), GFP_KERNEL));
        auto *copy = orig ? static_cast<sock_filter *>(__kmalloc(fsize, GFP_KERNEL | __GFP_NOWARN)) : nullptr;
        // Covers both allocations: orig may be null here, which kfree accepts.
        if (!copy) {
            kfree(orig);
            kfree(fp);
            return -ENOMEM;
        }
        memcpy(copy, fp->insns, fsize);
        orig->len = fprog->len;
        orig->filter = copy;
        // From here fp owns the copy, and a failure in classic_filter_prepare frees it too.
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
        // Subtracting avoids the overflow that offset + size could hit. With headlen 60, offset 58
        // and size 4 only 2 bytes are left in the head, so the bytes are gathered into tmp.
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
    // Bytes are joined in network order without alignment needs: 0x08, 0x00 gives 0x0800. The u32
    // widens to a non-negative s64, so even 0xffffffff differs from an error, and the emitted code
    // tests only the sign.
    u32 v = 0;
    for (unsigned int i = 0; i < size; i++)
        v = v << 8 | p[i];
    return v;
}

// The caller passes the data pointer and head length it keeps in registers; they must still match
// skb.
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
// The uncached forms read both from skb at each call, for code that keeps no such registers.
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

// A and X are ignored; they are there to fit the common helper arguments.
u64 skb_payload_offset_load(const skbuff *skb, u32, u32) { return skb_payload_offset(skb); }

// The attribute walk over packet bytes: A may be any offset, so the
// headers are read without assuming their alignment. Offset of the first
// attribute of this type from start, or -1.
static int packet_nla_find(const u8 *start, int len, u32 type)
{
    // The aligned step can pass the end: with len 21 and an attribute of 21 bytes, off becomes 24
    // and the negative remainder ends the loop.
    for (int off = 0; len - off >= NLA_HDRLEN;) {
        u16 nla_len, nla_type;
        memcpy(&nla_len, start + off, 2);
        memcpy(&nla_type, start + off + 2, 2);
        // A length below the header size could leave off unchanged and loop forever; one beyond
        // the remaining bytes would lead outside the buffer.
        if (nla_len < NLA_HDRLEN || nla_len > len - off)
            break;
        if ((u32)(nla_type & NLA_TYPE_MASK) == type)
            return off;
        off += NLA_ALIGN(nla_len);
    }
    return -1;
}

u64 skb_netlink_attr_find(const skbuff *skb, u32 a, u32 x)
{
    // The walk reads skb->data directly, so the packet must be linear. The length is tested before
    // the subtraction, which would wrap for a shorter packet.
    if (skb_is_nonlinear(skb) || skb->len < NLA_HDRLEN || a > skb->len - NLA_HDRLEN)
        return 0;
    const int at = packet_nla_find(skb->data + a, (int)(skb->len - a), x);
    // The result counts from the start of the packet data, not from a; 0 means not found.
    return at >= 0 ? (u64)(a + (u32)at) : 0;
}

// Here a is the offset of the enclosing attribute, and the search covers only its payload.
u64 skb_netlink_nested_attr_find(const skbuff *skb, u32 a, u32 x)
{
    if (skb_is_nonlinear(skb) || skb->len < NLA_HDRLEN || a > skb->len - NLA_HDRLEN)
        return 0;
    u16 nest_len;
    memcpy(&nest_len, skb->data + a, 2);
    // The nest's length includes its own header and must fit in the packet, which bounds the inner
    // walk.
    if (nest_len > skb->len - a || nest_len < NLA_HDRLEN)
        return 0;
    const int at = packet_nla_find(skb->data + a + NLA_HDRLEN, nest_len - NLA_HDRLEN, x);
    // With a at 20 and a match 8 bytes into the payload, the result is 20 + 4 + 8 = 32.
    return at >= 0 ? (u64)(a + NLA_HDRLEN + (u32)at) : 0;
}
