// Cgroup socket programs: they run when an IPv4 or IPv6 socket is created
// (and at release and after bind) and may refuse it. Their context is the
// socket itself seen through the 80-byte socket view; each view field is
// rewritten into a load of the socket's own field, and at creation and
// release the device binding, mark and priority may be stored.
#include <net/filter_progtypes.h>
#include "filter_ctx_insns.h"
#include <net/bpf_sk_storage.h>
#include <net/filter_sock.h>
#include <net/sock.h>
#include <morvu/bpf.h>
#include <morvu/bpf_prog.h>
#include <morvu/bpf_verifier.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/sched.h>
#include <net/cls_cgroup.h>

namespace {

using namespace filter_ctx;

bool writable_type(u32 at) { return at == BPF_CGROUP_INET_SOCK_CREATE || at == BPF_CGROUP_INET_SOCK_RELEASE; }
constexpr u32 POST_BIND4 = 12, POST_BIND6 = 13;

bool cg_sock_access_ok(int off, int size, int type, const bpf_prog *prog, void *info)
{
    auto *ai = static_cast<bpf_ctx_access_info *>(info);
    if (off < 0 || size <= 0 || size > 4 || off + size > SOCK_CTX_SIZE || off % size)
        return false;
    const u32 at = prog->expected_attach;
    const int field = off & ~3;
    ai->ctx_field_size = 4;
    if (field == SOCK_CTX_BOUND_DEV_IF || field == SOCK_CTX_MARK || field == SOCK_CTX_PRIORITY) {
        if (!writable_type(at))
            return false;
        return type != BPF_ACCESS_WRITE || size == 4;
    }
    if (type == BPF_ACCESS_WRITE)
        return false;
    if (field == SOCK_CTX_SRC_IP4)
        return at == POST_BIND4;
    if (within(field, 4, SOCK_CTX_SRC_IP6, 16))
        return at == POST_BIND6;
    if (field == SOCK_CTX_SRC_PORT)
        return at == POST_BIND4 || at == POST_BIND6;
    if (field == SOCK_CTX_DST_PORT) {
        // The port fills the first two bytes; the other two are padding.
        if (size == 4)
            return true;
        ai->ctx_field_size = 2;
        return off + size <= SOCK_CTX_DST_PORT + 2;
    }
    return true;
}

// The socket is the context register itself.
u32 cg_sock_convert(int type, const bpf_insn *si, bpf_insn *p, bpf_prog *, u32 *target)
{
    const unsigned d = bpf_dst_reg(*si), s = bpf_src_reg(*si);
    const int off = si->off;
    const int size = bpf_access_size(BPF_SIZE(si->code));
    // A view word whatever the socket field's width: narrow reads pick
    // their bytes out of the 32-bit value.
    *target = 4;
    auto load = [&](int sz, int koff) {
        p[0] = ldx(sz, d, s, koff);
        return 1u;
    };
    if (type == BPF_ACCESS_WRITE) {
        int koff;
        switch (off) {
        case SOCK_CTX_BOUND_DEV_IF: koff = (int)offsetof(sock, sk_bound_dev_if); break;
        case SOCK_CTX_MARK: koff = (int)offsetof(sock, sk_mark); break;
        case SOCK_CTX_PRIORITY: koff = (int)offsetof(sock, sk_priority); break;
        default: return 0;
        }
        p[0] = stx(4, d, s, koff);
        return 1;
    }
    if (within(off, 4, SOCK_CTX_SRC_IP6, 16))
        return load(4, (int)offsetof(sock, sk_v6_rcv_saddr) + off - SOCK_CTX_SRC_IP6);
    if (within(off, 4, SOCK_CTX_DST_IP6, 16))
        return load(4, (int)offsetof(sock, sk_v6_daddr) + off - SOCK_CTX_DST_IP6);
    switch (off) {
    case SOCK_CTX_BOUND_DEV_IF: return load(4, (int)offsetof(sock, sk_bound_dev_if));
    case SOCK_CTX_FAMILY: return load(2, (int)offsetof(sock, sk_family));
    case SOCK_CTX_TYPE: return load(2, (int)offsetof(sock, sk_type));
    case SOCK_CTX_PROTOCOL: return load(2, (int)offsetof(sock, sk_protocol));
    case SOCK_CTX_MARK: return load(4, (int)offsetof(sock, sk_mark));
    case SOCK_CTX_PRIORITY: return load(4, (int)offsetof(sock, sk_priority));
    case SOCK_CTX_SRC_IP4: return load(4, (int)offsetof(sock, skc_rcv_saddr));
    case SOCK_CTX_SRC_PORT: return load(2, (int)offsetof(sock, skc_num));
    case SOCK_CTX_DST_PORT:
        // Network order in the view's first two bytes.
        p[0] = ldx(2, d, s, (int)offsetof(sock, skc_dport));
        if (size == 4) {
            p[1] = mk(BPF_ALU | BPF_LSH | BPF_K, d, 0, 0, 16);
            return 2;
        }
        *target = 2;
        return 1;
    case SOCK_CTX_DST_IP4: return load(4, (int)offsetof(sock, skc_daddr));
    case SOCK_CTX_STATE: return load(1, (int)offsetof(sock, sk_state));
    case SOCK_CTX_RX_QUEUE_MAPPING:
        // No queue recorded reads as -1.
        p[0] = ldx(2, d, s, (int)offsetof(sock, sk_rx_queue_mapping));
        p[1] = mk(BPF_JMP | BPF_JNE | BPF_K, d, 0, 1, 0xffff);
        p[2] = mk(BPF_ALU | BPF_MOV | BPF_K, d, 0, 0, -1);
        return 3;
    default: return 0;
    }
}

template <typename T> T *ptr(u64 v) { return reinterpret_cast<T *>((uintptr_t)v); }

u64 cookie_fn(u64 c, u64, u64, u64, u64) { return bpf_get_socket_cookie_sk(ptr<sock>(c)); }
u64 netns_cookie_fn(u64 c, u64, u64, u64, u64) { return bpf_get_netns_cookie_sk(c ? ptr<sock>(c) : nullptr); }
u64 task_classid_fn(u64, u64, u64, u64, u64) { return task_cls_classid(get_current()); }
u64 current_ancestor_fn(u64 level, u64, u64, u64, u64) { return bpf_current_ancestor_cgroup_id((int)level); }

constexpr bpf_helper_proto mkproto(u64 (*fn)(u64, u64, u64, u64, u64), u32 a0 = HA_NONE)
{
    return bpf_helper_proto{
        .func = fn,
        .pkt_access = 0,
        .ret_type = HR_INT,
        .arg_type = {a0, HA_NONE, HA_NONE, HA_NONE, HA_NONE},
        .arg_btf_id = {},
        .ret_btf_id = nullptr,
        .allowed = nullptr,
    };
}

constexpr bpf_helper_proto cookie_proto = mkproto(cookie_fn, HA_CTX);
constexpr bpf_helper_proto netns_cookie_proto = mkproto(netns_cookie_fn, HA_CTX_OR_NULL);
constexpr bpf_helper_proto task_classid_proto = mkproto(task_classid_fn);
constexpr bpf_helper_proto current_ancestor_proto = mkproto(current_ancestor_fn, HA_ANY);

const bpf_helper_proto *cg_sock_func_proto(u32 id, const bpf_prog *)
{
    switch (id) {
    case 14: return &bpf_get_current_pid_tgid_proto;
    case 15: return &bpf_get_current_uid_gid_proto;
    case 16: return &bpf_get_current_comm_proto;
    case 17: return &task_classid_proto;
    case 46: return &cookie_proto;
    case 80: return &bpf_get_current_cgroup_id_proto;
    case 81: return &bpf_get_local_storage_proto;
    case 107: return &bpf_sk_storage_get_cg_sock_proto;
    case 122: return &netns_cookie_proto;
    case 123: return &current_ancestor_proto;
    default: return bpf_base_helper_proto(id);
    }
}

} // namespace

constinit const bpf_verifier_operations cg_sock_verifier_ops = {
    .get_func_proto = cg_sock_func_proto,
    .is_valid_access = cg_sock_access_ok,
    .gen_prologue = nullptr,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = cg_sock_convert,
    .btf_struct_access = nullptr,
};
// Runs only at its hooks: no test runner.
constinit const bpf_prog_run_ops cg_sock_prog_ops = {};
