// The cgroup device, sysctl and socket-option program types: which context
// accesses the verifier accepts, how they are rewritten onto the records
// the hooks build, the helpers these programs may call, and the four
// sysctl helpers.
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/bpf.h>
#include <morvu/bpf_prog.h>
#include <morvu/bpf_verifier.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/errno.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include <uapi/bpf.h>


namespace {

// Checks context loads and stores by offset and size, then turns accepted ones into accesses to
// sysctl_hook_ctx or sockopt_hook_ctx; device programs have no rewrite step. The rewriters lean on
// the checks: they test few offsets themselves and treat whatever is left as the last case. At run
// time the sysctl helpers share one sysctl_hook_ctx, reading its current and new values and
// leaving a replacement there. Three operation tables at the end tie the functions to their
// program types.
constexpr int DEV_CTX_SIZE = 12, SYSCTL_CTX_SIZE = 8, SOCKOPT_CTX_SIZE = 40;

bpf_ctx_access_info *info_of(void *p) { return static_cast<bpf_ctx_access_info *>(p); }

// The size test runs first, so the remainder is never taken with size 0. At offset 2, size 2
// passes and size 4 fails. Bounds are the caller's job.
bool narrow_ok(int off, int size) { return (size == 1 || size == 2 || size == 4) && off % size == 0; }

u8 ldx(int size)
{
    return (u8)(BPF_LDX | BPF_MEM | (size == 1 ? BPF_B : size == 2 ? BPF_H : size == 8 ? BPF_DW : BPF_W));
}

bpf_insn insn(u8 code, unsigned dst, unsigned src, int off, s32 imm = 0)
{
    // The offset is cut to the instruction's signed 16-bit field, so a record member reached this
    // way must lie below 32768.
    return bpf_make_insn(code, dst, src, (s16)off, imm);
}

u64 current_cgroup_id_helper(u64, u64, u64, u64, u64)
{
    // The cgroup pointer is used only inside the read section; just the numeric id leaves it, with
    // 0 for no cgroup.
    rcu_read_lock();
    cgroup *cg = task_dfl_cgroup(get_current());
    const u64 id = cg ? cgroup_id(cg) : 0;
    rcu_read_unlock();
    return id;
}

} // namespace

constinit const bpf_helper_proto bpf_get_current_cgroup_id_proto = {
    .func = current_cgroup_id_helper,
    .pkt_access = 0,
    .ret_type = HR_INT,
    .arg_type = {},
    .arg_btf_id = {},
    .ret_btf_id = nullptr,
    .allowed = nullptr,
};

namespace {

// ---- device programs ----

const bpf_helper_proto *cgroup_dev_helper_proto(u32 id, const bpf_prog *)
{
    // These ids are the numbers programs carry in their call instructions, so renumbering a case
    // would break existing programs.
    switch (id) {
    case 15: return &bpf_get_current_uid_gid_proto;
    case 80: return &bpf_get_current_cgroup_id_proto;
    case 81: return &bpf_get_local_storage_proto;
    default: return bpf_base_helper_proto(id);
    }
}

bool cgroup_dev_ctx_access_ok(int off, int size, int type, const bpf_prog *, void *info)
{
    if (type == BPF_ACCESS_WRITE)
        return false;
    // The end is checked too: offset 8 with size 4 ends at 12 and passes, with size 8 it ends at
    // 16 and fails.
    if (off < 0 || off + size > DEV_CTX_SIZE || off % size)
        return false;
    if (off < 4) {
        if (!narrow_ok(off, size))
            return false;
        // Tells the verifier that a 1- or 2-byte load is a slice of a 4-byte field.
        info_of(info)->ctx_field_size = 4;
        return true;
    }
    // The words at 4 and 8 are read whole: offset 6 with size 2 is aligned and in bounds, yet
    // refused.
    return size == 4;
}

// ---- sysctl programs ----

u64 sysctl_get_name_helper(u64 c, u64 b, u64 sz, u64 flags, u64);
u64 sysctl_get_current_value_helper(u64 c, u64 b, u64 sz, u64, u64);
u64 sysctl_get_new_value_helper(u64 c, u64 b, u64 sz, u64, u64);
u64 sysctl_set_new_value_helper(u64 c, u64 b, u64 sz, u64, u64);

constexpr bpf_helper_proto sysctl_get_name_proto = {
    .func = sysctl_get_name_helper,
    .pkt_access = 0,
    .ret_type = HR_INT,
    .arg_type = {HA_CTX, HA_MEM, HA_SIZE, HA_ANY},
    .arg_btf_id = {},
    .ret_btf_id = nullptr,
    .allowed = nullptr,
};
constexpr bpf_helper_proto sysctl_get_current_value_proto = {
    .func = sysctl_get_current_value_helper,
    .pkt_access = 0,
    .ret_type = HR_INT,
    .arg_type = {HA_CTX, HA_MEM_OUT, HA_SIZE},
    .arg_btf_id = {},
    .ret_btf_id = nullptr,
    .allowed = nullptr,
};
constexpr bpf_helper_proto sysctl_get_new_value_proto = {
    .func = sysctl_get_new_value_helper,
    .pkt_access = 0,
    .ret_type = HR_INT,
    .arg_type = {HA_CTX, HA_MEM_OUT, HA_SIZE},
    .arg_btf_id = {},
    .ret_btf_id = nullptr,
    .allowed = nullptr,
};
constexpr bpf_helper_proto sysctl_set_new_value_proto = {
    .func = sysctl_set_new_value_helper,
    .pkt_access = 0,
    .ret_type = HR_INT,
    .arg_type = {HA_CTX, HA_MEM, HA_SIZE},
    .arg_btf_id = {},
    .ret_btf_id = nullptr,
    .allowed = nullptr,
};

const bpf_helper_proto *sysctl_helper_proto(u32 id, const bpf_prog *prog)
{
    switch (id) {
    case 101: return &sysctl_get_name_proto;
    case 102: return &sysctl_get_current_value_proto;
    case 103: return &sysctl_get_new_value_proto;
    case 104: return &sysctl_set_new_value_proto;
    case 105: return &bpf_strtol_proto;
    case 106: return &bpf_strtoul_proto;
    // Other ids go to the device list and from there to the base list, so a helper added for
    // device programs becomes callable here as well.
    default: return cgroup_dev_helper_proto(id, prog);
    }
}

bool sysctl_ctx_access_ok(int off, int size, int type, const bpf_prog *, void *info)
{
    if (off < 0 || off + size > SYSCTL_CTX_SIZE || off % size)
        return false;
    if (off < 4) {
        if (type != BPF_ACCESS_READ || !narrow_ok(off, size))
            return false;
        // The rewriter loads all 4 bytes of the write flag whatever size was asked for, so the
        // verifier needs the field size to cut out the requested part.
        info_of(info)->ctx_field_size = 4;
        return true;
    }
    // The file position: the rewriter picks the bytes itself, so no
    // field size is recorded for the verifier to narrow.
    if (type == BPF_ACCESS_READ)
        return narrow_ok(off, size) && off == 4;
    // The rewritten store is one 32-bit word, so a narrower store would overwrite neighbouring
    // bytes of the position.
    return size == 4 && off == 4;
}

u32 sysctl_ctx_rewrite(int type, const bpf_insn *si, bpf_insn *out, bpf_prog *, u32 *target)
{
    // A load has the context pointer in s and its result in d; a store has the context pointer in
    // d and the value in s.
    const unsigned d = bpf_dst_reg(*si), s = bpf_src_reg(*si);
    const int size = bpf_access_size(BPF_SIZE(si->code));
    *target = 4;
    if (si->off < 4) {
        out[0] = insn(ldx(4), d, s, (int)offsetof(sysctl_hook_ctx, write));
        return 1;
    }
    if (type == BPF_ACCESS_READ) {
        // The low-order end of the big-endian 64-bit position.
        out[0] = insn(BPF_LDX | BPF_MEM | BPF_W, d, s, (int)offsetof(sysctl_hook_ctx, ppos));
        // d now holds the position's address and serves as the base, so no spare register is
        // needed. Size 4 loads at offset 4, size 2 at 6 and size 1 at 7.
        out[1] = insn(ldx(size), d, d, 8 - size);
        return 2;
    }
    // A store must leave both operands intact, so it borrows a third register. With s = 9 and d =
    // 8 the first test moves on to register 8 and the second to 7; two operands can never rule out
    // all three.
    unsigned tmp = BPF_REG_9;
    if (s == tmp || d == tmp) {
        tmp = BPF_REG_8;
        if (s == tmp || d == tmp)
            tmp = BPF_REG_7;
    }
    // The borrowed register may hold a live program value, so it is parked in the context record
    // and reloaded last. d must stay the context pointer until then.
    out[0] = insn(BPF_STX | BPF_MEM | BPF_DW, d, tmp, (int)offsetof(sysctl_hook_ctx, tmp_reg));
    out[1] = insn(BPF_LDX | BPF_MEM | BPF_W, tmp, d, (int)offsetof(sysctl_hook_ctx, ppos));
    // Offset 4 is the low word of the big-endian position; the high word keeps its old value.
    out[2] = insn(BPF_STX | BPF_MEM | BPF_W, tmp, s, 4);
    out[3] = insn(BPF_LDX | BPF_MEM | BPF_DW, tmp, d, (int)offsetof(sysctl_hook_ctx, tmp_reg));
    return 4;
}

// ---- socket-option programs ----

const bpf_helper_proto *sockopt_helper_proto(u32 id, const bpf_prog *prog) { return cgroup_dev_helper_proto(id, prog); }

bool sockopt_ctx_access_ok(int off, int size, int type, const bpf_prog *prog, void *info)
{
    // Only the start is compared with the context size. Each offset accepted below fixes its own
    // width, which bounds the end: offset 36 allows 4 bytes and so stops at 40.
    if (off < 0 || off >= SOCKOPT_CTX_SIZE || off % size)
        return false;
    const bool get = prog->expected_attach == BPF_CGROUP_GETSOCKOPT;
    const bool set = prog->expected_attach == BPF_CGROUP_SETSOCKOPT;
    bpf_ctx_access_info *ai = info_of(info);
    if (type == BPF_ACCESS_WRITE) {
        if (size != 4)
            return false;
        // Level (24) and option name (28) can be changed only by set programs, the return value
        // (36) only by get programs, and the length (32) by both. The pointers at 0, 8 and 16
        // reach the default and are read-only.
        switch (off) {
        case 24:
        case 28: return set;
        case 32: return true;
        case 36: return get;
        default: return false;
        }
    }
    switch (off) {
    case 0:
        if (size != 8)
            return false;
        ai->reg_type = RT_SOCK;
        return true;
    case 8:
        if (size != 8)
            return false;
        // The option buffer is typed as packet data, with the pointer at 16 as its end, so the
        // verifier can apply its packet bounds rules to it.
        ai->reg_type = RT_PKT;
        return true;
    case 16:
        if (size != 8)
            return false;
        ai->reg_type = RT_PKT_END;
        return true;
    case 36:
        // Set programs may not even read the return value.
        if (!get)
            return false;
        return size == 4;
    case 24:
    case 28:
    case 32: return size == 4;
    default: return false;
    }
}

// Translates an offset the program sees into the member's place in the hook record. Everything
// unlisted becomes retval, so an offset newly accepted by sockopt_ctx_access_ok needs a case here
// or it would silently reach that member.
int sockopt_field(int off)
{
    switch (off) {
    case 0: return (int)offsetof(sockopt_hook_ctx, sk);
    case 8: return (int)offsetof(sockopt_hook_ctx, optval);
    case 16: return (int)offsetof(sockopt_hook_ctx, optval_end);
    case 24: return (int)offsetof(sockopt_hook_ctx, level);
    case 28: return (int)offsetof(sockopt_hook_ctx, optname);
    case 32: return (int)offsetof(sockopt_hook_ctx, optlen);
    default: return (int)offsetof(sockopt_hook_ctx, retval);
    }
}

// The pointers below offset 24 are 8-byte fields to the program, hence the target size of 8, but
// the emitted load is 32 bits wide and clears the upper half of the register.
u32 sockopt_ctx_rewrite(int type, const bpf_insn *si, bpf_insn *out, bpf_prog *, u32 *target)
{
    const unsigned d = bpf_dst_reg(*si), s = bpf_src_reg(*si);
    *target = si->off < 24 ? 8 : 4;
    if (type == BPF_ACCESS_WRITE)
        out[0] = insn(BPF_STX | BPF_MEM | BPF_W, d, s, sockopt_field(si->off));
    else
        out[0] = insn(BPF_LDX | BPF_MEM | BPF_W, d, s, sockopt_field(si->off));
    return 1;
}

// Returning 0 means no instructions are put in front of the program.
int sockopt_prologue(bpf_insn *, bool, const bpf_prog *) { return 0; }

} // namespace

// ---- the sysctl helpers ----

int sysctl_value_copy(char *dst, size_t dst_len, const char *src, size_t src_len)
{
    if (!dst)
        return -EINVAL;
    if (!dst_len)
        return -E2BIG;
    // A missing value still clears the buffer, so the program finds no stale bytes after the
    // error.
    if (!src || !src_len) {
        memset(dst, 0, dst_len);
        return -EINVAL;
    }
    memcpy(dst, src, dst_len < src_len ? dst_len : src_len);
    // The result excludes the padding: 5 bytes in a buffer of 8 give 5 copied, 3 zeroed and a
    // return of 5.
    if (dst_len > src_len) {
        memset(dst + src_len, 0, dst_len - src_len);
        return (int)src_len;
    }
    // An exact fit counts as too long, since there is no room for the terminator: 5 bytes in a
    // buffer of 5 keep 4 and return -E2BIG.
    dst[dst_len - 1] = 0;
    return -E2BIG;
}

// Parents first, each directory's name and "/"; unnamed ones add nothing.
static int sysctl_dir_path_copy(char **bufp, size_t *lenp, const sysctl_dir *dir)
{
    if (!dir)
        return 0;
    int total = 0;
    if (dir->header.parent) {
        // The parent's call advances *bufp and *lenp, so this level appends where the one above
        // stopped.
        total = sysctl_dir_path_copy(bufp, lenp, dir->header.parent);
        if (total < 0)
            return total;
    }
    const char *name = dir->header.table ? dir->header.table[0].name : nullptr;
    if (!name || !*name)
        return total;
    const char *pieces[] = {name, "/"};
    for (const char *piece : pieces) {
        // The count leaves out the terminator, so the next piece overwrites it. At least one byte
        // of room always remains, because strscpy returns at most *lenp - 1.
        const ssize_t n = strscpy(*bufp, piece, *lenp);
        if (n < 0)
            return (int)n;
        *bufp += n;
        *lenp -= (size_t)n;
        total += (int)n;
    }
    return total;
}

int bpf_sysctl_get_name(sysctl_hook_ctx *ctx, char *buf, size_t size, u64 flags)
{
    if (!buf)
        return -EINVAL;
    int total = 0;
    // Bit 0 asks for the bare name. Otherwise the path goes first and moves buf and size along:
    // "net/ipv4/" is 9 and "tcp_mem" 7, so the result is 16.
    if (!(flags & 1)) {
        if (!ctx->head)
            return -EINVAL;
        total = sysctl_dir_path_copy(&buf, &size, ctx->head->parent);
        if (total < 0)
            return total;
    }
    const ssize_t n = strscpy(buf, ctx->table->name, size);
    return n < 0 ? (int)n : total + (int)n;
}

int bpf_sysctl_get_current_value(sysctl_hook_ctx *ctx, char *buf, size_t size)
{
    return sysctl_value_copy(buf, size, ctx->cur_val, ctx->cur_len);
}

int bpf_sysctl_get_new_value(sysctl_hook_ctx *ctx, char *buf, size_t size)
{
    // A read has no new value, but the buffer is cleared before the error all the same.
    if (!ctx->write) {
        if (buf && size)
            memset(buf, 0, size);
        return -EINVAL;
    }
    return sysctl_value_copy(buf, size, ctx->new_val, ctx->new_len);
}

int bpf_sysctl_set_new_value(sysctl_hook_ctx *ctx, const char *buf, size_t size)
{
    if (!ctx->write || !ctx->new_val || !ctx->new_len || !buf || !size)
        return -EINVAL;
    // The replacement may be longer than the value it replaces. This limit alone bounds the copy,
    // so new_val must point at room for 4095 bytes.
    if (size > 4095)
        return -E2BIG;
    memcpy(ctx->new_val, buf, size);
    ctx->new_len = size;
    ctx->new_updated = 1;
    return 0;
}

namespace {

sysctl_hook_ctx *sctx(u64 c) { return reinterpret_cast<sysctl_hook_ctx *>((uintptr_t)c); }
char *ubuf(u64 b) { return reinterpret_cast<char *>((uintptr_t)b); }

u64 sysctl_get_name_helper(u64 c, u64 b, u64 sz, u64 flags, u64)
{
    // Widening through s64 keeps errors negative in the 64-bit result register: -22 becomes
    // 0xffffffffffffffea.
    return (u64)(s64)bpf_sysctl_get_name(sctx(c), ubuf(b), (size_t)sz, flags);
}
u64 sysctl_get_current_value_helper(u64 c, u64 b, u64 sz, u64, u64)
{
    return (u64)(s64)bpf_sysctl_get_current_value(sctx(c), ubuf(b), (size_t)sz);
}
u64 sysctl_get_new_value_helper(u64 c, u64 b, u64 sz, u64, u64)
{
    return (u64)(s64)bpf_sysctl_get_new_value(sctx(c), ubuf(b), (size_t)sz);
}
u64 sysctl_set_new_value_helper(u64 c, u64 b, u64 sz, u64, u64)
{
    return (u64)(s64)bpf_sysctl_set_new_value(sctx(c), ubuf(b), (size_t)sz);
}

} // namespace

// With no rewriter in this table, the offsets accepted by cgroup_dev_ctx_access_ok are not
// translated here.
constinit const bpf_verifier_operations cg_dev_verifier_ops = {
    .get_func_proto = cgroup_dev_helper_proto,
    .is_valid_access = cgroup_dev_ctx_access_ok,
    .gen_prologue = nullptr,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = nullptr,
    .btf_struct_access = nullptr,
};
constinit const bpf_verifier_operations cg_sysctl_verifier_ops = {
    .get_func_proto = sysctl_helper_proto,
    .is_valid_access = sysctl_ctx_access_ok,
    .gen_prologue = nullptr,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = sysctl_ctx_rewrite,
    .btf_struct_access = nullptr,
};
constinit const bpf_verifier_operations cg_sockopt_verifier_ops = {
    .get_func_proto = sockopt_helper_proto,
    .is_valid_access = sockopt_ctx_access_ok,
    .gen_prologue = sockopt_prologue,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = sockopt_ctx_rewrite,
    .btf_struct_access = nullptr,
};
// These types have no test runner.
constinit const bpf_prog_run_ops cg_dev_prog_ops = {};
constinit const bpf_prog_run_ops cg_sysctl_prog_ops = {};
constinit const bpf_prog_run_ops cg_sockopt_prog_ops = {};
