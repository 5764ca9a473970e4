// Socket-lookup programs: attached to a network namespace, they run when
// a UDP datagram finds no connected socket and may pick the socket that
// receives it, or refuse it. The context is the lookup's record; the one
// helper of their own assigns the selection.
#include <net/filter_sk_lookup.h>
#include <net/filter_progtypes.h>
#include "filter_ctx_insns.h"
#include <net/filter_sock.h>
#include <net/bpf_test_run.h>
#include <net/sock.h>
#include <morvu/bpf.h>
#include <morvu/bpf_netns.h>
#include <morvu/bpf_prog.h>
#include <morvu/bpf_verifier.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/errno.h>
#include <morvu/rcupdate.h>
#include <morvu/skbuff.h>

namespace {

using namespace filter_ctx;

bool sk_lookup_access_ok(int off, int size, int type, const bpf_prog *, void *info)
{
    auto *ai = static_cast<bpf_ctx_access_info *>(info);
    if (type == BPF_ACCESS_WRITE || off < 0 || size <= 0 || off + size > SK_LOOKUP_CTX_SIZE || off % size)
        return false;
    if (within(off, size, SK_LOOKUP_CTX_SK, 8)) {
        if (size != 8)
            return false;
        ai->reg_type = RT_SOCK_OR_NULL;
        return true;
    }
    if (off < SK_LOOKUP_CTX_FAMILY || (off & 3) + size > 4)
        return false;
    ai->ctx_field_size = 4;
    return true;
}

constexpr int V4_SADDR = (int)offsetof(sk_lookup_kern, v4_saddr), V4_DADDR = (int)offsetof(sk_lookup_kern, v4_daddr),
              V6_SADDR = (int)offsetof(sk_lookup_kern, v6_saddr), V6_DADDR = (int)offsetof(sk_lookup_kern, v6_daddr);

u32 sk_lookup_convert(int, const bpf_insn *si, bpf_insn *p, bpf_prog *, u32 *target)
{
    const unsigned d = bpf_dst_reg(*si), s = bpf_src_reg(*si);
    const int off = si->off;
    auto field = [&](int sz, int koff) -> u32 {
        *target = (u32)sz;
        p[0] = ldx(sz, d, s, koff);
        return 1;
    };
    // The IPv6 addresses are the caller's: reached through their pointers.
    auto addr6 = [&](int hold, int word) -> u32 {
        *target = 4;
        p[0] = ldx_ptr(d, s, hold);
        p[1] = ldx(4, d, d, word * 4);
        return 2;
    };
    if (within(off, 4, SK_LOOKUP_CTX_REMOTE_IP6, 16))
        return addr6(V6_SADDR, (off - SK_LOOKUP_CTX_REMOTE_IP6) / 4);
    if (within(off, 4, SK_LOOKUP_CTX_LOCAL_IP6, 16))
        return addr6(V6_DADDR, (off - SK_LOOKUP_CTX_LOCAL_IP6) / 4);
    switch (off) {
    case SK_LOOKUP_CTX_SK:
        *target = sizeof(void *);
        p[0] = ldx_ptr(d, s, (int)offsetof(sk_lookup_kern, selected_sk));
        return 1;
    case SK_LOOKUP_CTX_FAMILY: return field(2, (int)offsetof(sk_lookup_kern, family));
    case SK_LOOKUP_CTX_PROTOCOL: return field(2, (int)offsetof(sk_lookup_kern, protocol));
    case SK_LOOKUP_CTX_REMOTE_IP4: return field(4, V4_SADDR);
    case SK_LOOKUP_CTX_LOCAL_IP4: return field(4, V4_DADDR);
    case SK_LOOKUP_CTX_REMOTE_PORT: return field(2, (int)offsetof(sk_lookup_kern, sport));
    case SK_LOOKUP_CTX_LOCAL_PORT: return field(2, (int)offsetof(sk_lookup_kern, dport));
    default: return 0;
    }
}

template <typename T> T *ptr(u64 v) { return reinterpret_cast<T *>((uintptr_t)v); }

u64 assign_fn(u64 c, u64 sk, u64 flags, u64, u64)
{
    return (u64)bpf_sk_lookup_assign(ptr<sk_lookup_kern>(c), ptr<sock>(sk), flags);
}

constexpr bpf_helper_proto assign_proto = {
    .func = assign_fn,
    .pkt_access = 0,
    .ret_type = HR_INT,
    .arg_type = {HA_CTX, HA_SOCKET_OR_NULL, HA_ANY, HA_NONE, HA_NONE},
    .arg_btf_id = {},
    .ret_btf_id = nullptr,
    .allowed = nullptr,
};

const bpf_helper_proto *sk_lookup_func_proto(u32 id, const bpf_prog *prog)
{
    switch (id) {
    case 86: return &bpf_sk_release_proto;
    case 124: return &assign_proto;
    default: return bpf_sock_base_proto(id, prog);
    }
}

constexpr u64 ASSIGN_REPLACE = 1, ASSIGN_NO_REUSEPORT = 2;
constexpr u8 STATE_ESTABLISHED = 1, STATE_TIME_WAIT = 6, STATE_NEW_SYN_RECV = 12;

} // namespace

long bpf_sk_lookup_assign(sk_lookup_kern *ctx, sock *sk, u64 flags)
{
    if (flags & ~(ASSIGN_REPLACE | ASSIGN_NO_REUSEPORT))
        return -EINVAL;
    if (sk) {
        const bool full = sk->sk_state != STATE_TIME_WAIT && sk->sk_state != STATE_NEW_SYN_RECV;
        if (!full || !sock_flag(sk, SOCK_RCU_FREE))
            return -ESOCKTNOSUPPORT;
        // A connected stream socket already has its peer.
        if (sk->sk_protocol == IPPROTO_TCP && sk->sk_state == STATE_ESTABLISHED)
            return -ESOCKTNOSUPPORT;
        if (sk->sk_protocol != ctx->protocol)
            return -EPROTOTYPE;
        if (sk->sk_family != ctx->family && !(sk->sk_family == 10 && ctx->family == 2 && !sk->sk_ipv6only))
            return -EAFNOSUPPORT;
    }
    if (ctx->selected_sk && !(flags & ASSIGN_REPLACE))
        return -EEXIST;
    ctx->selected_sk = sk;
    ctx->no_reuseport = flags & ASSIGN_NO_REUSEPORT;
    return 0;
}

int bpf_sk_lookup_run(net_namespace *net, sk_lookup_kern *ctx)
{
    sock *selected = nullptr;
    bool no_reuseport = false, all_pass = true;
    rcu_read_lock();
    const bpf_effective_prog_array *array = netns_bpf_run_array(net, NETNS_BPF_SK_LOOKUP);
    if (array) {
        for (const bpf_prog_array_item *it = array->items; it->prog; it++) {
            // Each program sees the choice the ones before it made.
            ctx->selected_sk = selected;
            ctx->no_reuseport = no_reuseport;
            const u32 verdict = bpf_prog_run(it->prog, ctx);
            if (verdict == 1 && ctx->selected_sk) {
                selected = ctx->selected_sk;
                no_reuseport = ctx->no_reuseport;
            } else if (verdict != 1) {
                all_pass = false;
            }
        }
    }
    rcu_read_unlock();
    ctx->selected_sk = selected;
    ctx->no_reuseport = no_reuseport;
    if (selected)
        return 1;
    return all_pass ? 0 : -1;
}

constinit const bpf_verifier_operations sk_lookup_verifier_ops = {
    .get_func_proto = sk_lookup_func_proto,
    .is_valid_access = sk_lookup_access_ok,
    .gen_prologue = nullptr,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = sk_lookup_convert,
    .btf_struct_access = nullptr,
};
constinit const bpf_prog_run_ops sk_lookup_prog_ops = {.test_run = test_run_socket_lookup};
