// Reuse-port selection programs: run by a group on a packet, they read
// the packet through a small read-only context and may pick the member
// that receives it from a reuse-port socket array, or refuse it.
#include <net/filter_reuseport.h>
#include <net/filter_progtypes.h>
#include <net/filter_bpf.h>
#include <net/inet_hashtables.h>
#include <net/sock_reuseport.h>
#include "filter_ctx_insns.h"
#include <morvu/bpf.h>
#include <morvu/bpf_prog.h>
#include <morvu/bpf_verifier.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/rcupdate.h>
#include <morvu/skbuff.h>

namespace {

using namespace filter_ctx;

// Checks, rewrites and runs programs that choose a socket within a reuse-port group. Before a
// program runs, reuseport_access_ok vets its context reads, reuseport_convert turns them into
// loads from sk_reuseport_kern, and reuseport_func_proto resolves its helper calls. At run time
// reuseport_run_prog fills a sk_reuseport_kern on its stack and passes it as the context. The
// select helper leaves its choice in that object's selected_sk, which is read back only if the
// program returns SK_PASS.
constexpr u32 MAP_TYPE_REUSEPORT_SOCKARRAY = 20;
constexpr u32 SK_PASS = 1;

bool reuseport_access_ok(int off, int size, int type, const bpf_prog *, void *info)
{
    auto *ai = static_cast<bpf_ctx_access_info *>(info);
    // The size test must precede the modulo, which would otherwise divide by zero. Reads must be
    // aligned to their own size: four bytes at offset 6 fail, since 6 % 4 is 2.
    if (type == BPF_ACCESS_WRITE || off < 0 || size <= 0 || off + size > RP_CTX_SIZE || off % size)
        return false;
    switch (off) {
    case RP_CTX_DATA:
        if (size != 8)
            return false;
        // The register type marks the loaded value as a packet pointer, so the verifier can bound
        // it against data_end instead of treating it as a plain number.
        ai->reg_type = RT_PKT;
        return true;
    case RP_CTX_DATA_END:
        if (size != 8)
            return false;
        ai->reg_type = RT_PKT_END;
        return true;
    case RP_CTX_HASH:
        return size == 4;
    default:
        break;
    }
    // A read may not cross a four-byte slot: two bytes at slot offset 2 give 2 + 2 = 4 and pass,
    // while eight bytes at offset 0 fail.
    if (off < RP_CTX_LEN || off >= RP_CTX_HASH || (off & 3) + size > 4)
        return false;
    // One-byte reads of this field are refused; two or four bytes pass.
    if (within(off, size, RP_CTX_ETH_PROTOCOL, 4) && size < 2)
        return false;
    ai->ctx_field_size = 4;
    return true;
}

constexpr int K_SKB = (int)offsetof(sk_reuseport_kern, skb), K_SK = (int)offsetof(sk_reuseport_kern, sk);

u32 reuseport_convert(int, const bpf_insn *si, bpf_insn *p, bpf_prog *, u32 *target)
{
    const unsigned d = bpf_dst_reg(*si), s = bpf_src_reg(*si);
    // A field of the packet or the socket, reached through its pointer.
    auto via = [&](int hold, int sz, int koff) -> u32 {
        *target = (u32)sz;
        // The first load puts the held pointer in d and the second follows it. The context
        // register s is read only by the first, so the pair still works when d and s are the same
        // register.
        p[0] = ldx_ptr(d, s, hold);
        p[1] = sz == (int)sizeof(void *) ? ldx_ptr(d, d, koff) : ldx(sz, d, d, koff);
        return 2;
    };
    auto own = [&](int koff) -> u32 {
        *target = 4;
        p[0] = ldx(4, d, s, koff);
        return 1;
    };
    // Only offsets at the start of a field match; any other emits no instructions and returns 0.
    switch (si->off) {
    case RP_CTX_DATA: return via(K_SKB, (int)sizeof(void *), (int)offsetof(skbuff, data));
    case RP_CTX_DATA_END:
        *target = sizeof(void *);
        p[0] = ldx_ptr(d, s, (int)offsetof(sk_reuseport_kern, data_end));
        return 1;
    case RP_CTX_LEN: return via(K_SKB, 4, (int)offsetof(skbuff, len));
    case RP_CTX_ETH_PROTOCOL: return via(K_SKB, 2, (int)offsetof(skbuff, protocol));
    case RP_CTX_IP_PROTOCOL: return via(K_SK, 2, (int)offsetof(sock, sk_protocol));
    case RP_CTX_BIND_INANY: return own((int)offsetof(sk_reuseport_kern, bind_inany));
    case RP_CTX_HASH: return own((int)offsetof(sk_reuseport_kern, hash));
    default: return 0;
    }
}

template <typename T> T *ptr(u64 v) { return reinterpret_cast<T *>((uintptr_t)v); }

// Helper arguments arrive as 64-bit values; the offset and length are narrowed to 32 bits here,
// and the packet is taken from the context rather than from the program.
u64 rp_load_bytes_fn(u64 c, u64 off, u64 to, u64 len, u64)
{
    return bpf_skb_load_bytes(ptr<sk_reuseport_kern>(c)->skb, (u32)off, ptr<void>(to), (u32)len);
}

u64 rp_load_bytes_relative_fn(u64 c, u64 off, u64 to, u64 len, u64 base)
{
    return bpf_skb_load_bytes_relative(ptr<sk_reuseport_kern>(c)->skb, (u32)off, ptr<void>(to), (u32)len,
                                       (u32)base);
}

u64 select_fn(u64 c, u64 map, u64 key, u64 flags, u64)
{
    return (u64)bpf_sk_select_reuseport(ptr<sk_reuseport_kern>(c), ptr<bpf_map>(map), ptr<const void>(key), flags);
}

constexpr bpf_helper_proto rp_load_bytes_proto = {
    .func = rp_load_bytes_fn,
    .pkt_access = 0,
    .ret_type = HR_INT,
    .arg_type = {HA_CTX, HA_ANY, HA_MEM_OUT, HA_SIZE, HA_NONE},
    .arg_btf_id = {},
    .ret_btf_id = nullptr,
    .allowed = nullptr,
};

constexpr bpf_helper_proto rp_load_bytes_relative_proto = {
    .func = rp_load_bytes_relative_fn,
    .pkt_access = 0,
    .ret_type = HR_INT,
    .arg_type = {HA_CTX, HA_ANY, HA_MEM_OUT, HA_SIZE, HA_ANY},
    .arg_btf_id = {},
    .ret_btf_id = nullptr,
    .allowed = nullptr,
};

constexpr bpf_helper_proto select_proto = {
    .func = select_fn,
    .pkt_access = 0,
    .ret_type = HR_INT,
    .arg_type = {HA_CTX, HA_MAP, HA_MAP_KEY, HA_ANY, HA_NONE},
    .arg_btf_id = {},
    .ret_btf_id = nullptr,
    .allowed = nullptr,
};

const bpf_helper_proto *reuseport_func_proto(u32 id, const bpf_prog *)
{
    switch (id) {
    case 26: return &rp_load_bytes_proto;
    case 68: return &rp_load_bytes_relative_proto;
    case 82: return &select_proto;
    default: return bpf_base_helper_proto(id);
    }
}

} // namespace

long bpf_sk_select_reuseport(sk_reuseport_kern *ctx, bpf_map *map, const void *key, u64)
{
    // Socket maps do not exist here: the verifier offers only the
    // reuse-port array with this helper.
    if (map->map_type != MAP_TYPE_REUSEPORT_SOCKARRAY)
        return -EINVAL;
    sock *selected = static_cast<sock *>(map->ops->map_lookup(map, key));
    if (!selected)
        return -ENOENT;
    // The group pointer is RCU-protected, so the caller must be inside a read-side section. It is
    // null for a socket that belongs to no group, which is reported like an empty slot.
    const reuseport_group *g = rcu_dereference(selected->sk_reuseport_cb);
    if (!g)
        return -ENOENT;
    // A socket from another group is never selected; the checks below only choose the error,
    // testing protocol first, then family.
    if (g->reuseport_id != ctx->reuseport_id) {
        const sock *sk = ctx->sk;
        if (sk->sk_protocol != selected->sk_protocol)
            return -EPROTOTYPE;
        if (sk->sk_family != selected->sk_family)
            return -EAFNOSUPPORT;
        // The same kind of socket, but another address or port.
        return -EBADFD;
    }
    // Written only after every check passes, so a failed call leaves an earlier selection in
    // place. No reference is taken on the socket here.
    ctx->selected_sk = selected;
    return 0;
}

sock *reuseport_run_prog(sock *sk, const bpf_prog *prog, skbuff *skb, u32 hash, int)
{
    const reuseport_group *g = rcu_dereference(sk->sk_reuseport_cb);
    // Zeroing makes selected_sk start as null, which is how a program that selects nothing is
    // recognised.
    sk_reuseport_kern ctx = {};
    ctx.skb = skb;
    ctx.sk = sk;
    // Covers only the linear part of the packet; bytes held in fragments lie beyond data_end and
    // are not directly readable.
    ctx.data_end = skb->data + skb_headlen(skb);
    ctx.hash = hash;
    ctx.reuseport_id = g ? g->reuseport_id : 0;
    ctx.bind_inany = inet_sk_bound_any(sk);
    // There are three outcomes: an error pointer on refusal, even if a socket was selected; null
    // when the program passes without selecting; otherwise the chosen socket. Callers must test
    // for the error pointer before using the result.
    if (bpf_prog_run(prog, &ctx) != SK_PASS)
        return static_cast<sock *>(ERR_PTR(-ECONNREFUSED));
    return ctx.selected_sk;
}

constinit const bpf_verifier_operations sk_reuseport_verifier_ops = {
    .get_func_proto = reuseport_func_proto,
    .is_valid_access = reuseport_access_ok,
    .gen_prologue = nullptr,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = reuseport_convert,
    .btf_struct_access = nullptr,
};
// No test run exists for this type.
constinit const bpf_prog_run_ops sk_reuseport_prog_ops = {};
