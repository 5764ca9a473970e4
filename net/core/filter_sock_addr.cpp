// Socket-address programs: they run at bind and connect with the address
// the caller passed, may read and rewrite it, and may bind the socket
// themselves from the connect hooks. Their context is the hook's record
// (socket, user address, transport context); fields are rewritten into
// loads and stores through it.
#include <net/filter_progtypes.h>
#include "filter_ctx_insns.h"
#include <net/filter_sock.h>
#include <net/bpf_sk_storage.h>
#include <net/af_inet.h>
#include <net/ipv6_sock.h>
#include <net/sock.h>
#include <net/socket.h>
#include <net/cls_cgroup.h>
#include <morvu/bpf.h>
#include <morvu/bpf_prog.h>
#include <morvu/bpf_verifier.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/errno.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <uapi/socket.h>

namespace {

using namespace filter_ctx;

// Decides which context fields a program may touch, turns those accesses into loads and stores on
// the hook's record, and hands out the helpers the program may call. The program's attach type
// steers the first and last of these: address fields must match the hook, and socket options and
// bind are granted at the connect hooks. sock_addr_convert relies on offsets and sizes that
// sock_addr_access_ok has accepted, so the two must change together. The helper wrappers receive
// the context as a u64, take the socket out of it and pass the work to shared functions.
// sock_addr_verifier_ops ties the callbacks together.
template <unsigned N> bool attach_in(u32 at, const u32 (&set)[N])
{
    for (u32 v : set)
        if (v == at)
            return true;
    return false;
}
bool ip4_user_type(u32 at) { return attach_in(at, {8, 10, 14, 19, 29, 31}); }
bool ip6_user_type(u32 at) { return attach_in(at, {9, 11, 15, 20, 30, 32}); }
bool connect_type(u32 at) { return at == BPF_CGROUP_INET4_CONNECT || at == BPF_CGROUP_INET6_CONNECT; }

// Judges one access by offset, size and direction, and fills info for the verifier: a register
// type for the socket pointer, a field size for other reads. Bounds come first, then the field,
// then whether it may be written, then the size rule for that direction.
bool sock_addr_access_ok(int off, int size, int type, const bpf_prog *prog, void *info)
{
    auto *ai = static_cast<bpf_ctx_access_info *>(info);
    // The size test has to stand before the remainder, which would otherwise divide by zero. An
    // access must be aligned to its own size: offset 6 with size 4 leaves 2 and is refused.
    if (off < 0 || size <= 0 || off + size > SOCK_ADDR_CTX_SIZE || off % size)
        return false;
    const u32 at = prog->expected_attach;
    const bool write = type == BPF_ACCESS_WRITE;
    if (within(off, size, SOCK_ADDR_CTX_SK, 8)) {
        // The socket is a pointer: it is read whole, in 8 bytes, and cannot be replaced.
        if (write || size != 8)
            return false;
        ai->reg_type = RT_SOCK;
        return true;
    }
    // Which fields this attach type carries; the address ones may be
    // rewritten, the rest only read.
    bool writable;
    // Start of the 16-byte address that also takes 8-byte stores, or -1 for a field that takes
    // none.
    int wide_from = -1;
    if (within(off, size, SOCK_ADDR_CTX_USER_IP4, 4)) {
        // The converter applies the IPv4 layout to the user address without looking at its family,
        // so the attach type has to settle the family here.
        if (!ip4_user_type(at))
            return false;
        writable = true;
    } else if (within(off, size, SOCK_ADDR_CTX_USER_IP6, 16)) {
        if (!ip6_user_type(at))
            return false;
        writable = true;
        wide_from = SOCK_ADDR_CTX_USER_IP6;
    } else if (within(off, size, SOCK_ADDR_CTX_MSG_SRC_IP4, 4)) {
        // The converter follows the transport context without testing it, so each source address
        // field is tied to a single attach type.
        if (at != BPF_CGROUP_UDP4_SENDMSG)
            return false;
        writable = true;
    } else if (within(off, size, SOCK_ADDR_CTX_MSG_SRC_IP6, 16)) {
        if (at != BPF_CGROUP_UDP6_SENDMSG)
            return false;
        writable = true;
        wide_from = SOCK_ADDR_CTX_MSG_SRC_IP6;
    } else if (within(off, size, SOCK_ADDR_CTX_USER_PORT, 4)) {
        // The port lies at the same place in both address layouts, so no attach type is singled
        // out.
        writable = true;
    } else if (within(off, size, SOCK_ADDR_CTX_USER_FAMILY, 4) || within(off, size, SOCK_ADDR_CTX_FAMILY, 12)) {
        writable = false;
    } else {
        return false;
    }
    if (write) {
        if (!writable)
            return false;
        // An 8-byte store must stay inside the 16-byte address.
        if (size == 8)
            return wide_from >= 0 && (off & 7) == 0 && within(off, 8, wide_from, 16);
        return size == 4;
    }
    // A read may be narrower than its field but must stay inside one 4-byte slot: offset 2 with
    // size 2 reaches 4 and passes, while size 8 fails at any offset.
    if ((off & 3) + size > 4)
        return false;
    // This is the width of the field, not of the read: a 1-byte read still reports 4.
    ai->ctx_field_size = 4;
    return true;
}

// Offsets of the three pointers in the hook's record. Apart from the socket field, which is one of
// these pointers, each context field lies behind one of them.
constexpr int UADDR = (int)offsetof(sock_addr_hook_ctx, uaddr);
constexpr int T_CTX = (int)offsetof(sock_addr_hook_ctx, t_ctx);
constexpr int SK = (int)offsetof(sock_addr_hook_ctx, sk);

// Loads or stores sz bytes at koff inside the record the context's field
// at hold points to. A store needs the pointer in a register that is
// neither the context nor the value: AX is kept free for rewrites.
u32 through(bpf_insn *p, bool write, unsigned d, unsigned s, int hold, int koff, int sz)
{
    if (write) {
        p[0] = ldx_ptr(BPF_REG_AX, d, hold);
        p[1] = stx(sz, BPF_REG_AX, s, koff);
    } else {
        // A load needs no spare register: d takes the record pointer first and the value second.
        // This also holds when d and s are the same register.
        p[0] = ldx_ptr(d, s, hold);
        p[1] = ldx(sz, d, d, koff);
    }
    return 2;
}

// Writes the instructions that replace one context access and returns how many: 2 for a field
// behind a pointer, 1 for the socket pointer, 0 for an offset it does not know. *target receives
// the width of the real field, which can be less than the 4 bytes the program sees.
u32 sock_addr_convert(int type, const bpf_insn *si, bpf_insn *p, bpf_prog *, u32 *target)
{
    const unsigned d = bpf_dst_reg(*si), s = bpf_src_reg(*si);
    const bool write = type == BPF_ACCESS_WRITE;
    const int off = si->off;
    const int size = bpf_access_size(BPF_SIZE(si->code));
    // IPv4 and IPv6 addresses keep family and port at the same places.
    constexpr int IN_ADDR = (int)offsetof(sockaddr_in, sin_addr);
    constexpr int IN6_ADDR = (int)offsetof(sockaddr_in6, sin6_addr);
    constexpr int PORT = (int)offsetof(sockaddr_in, sin_port);
    // The port is converted through the IPv4 layout for both families, so the build must fail if
    // the two ever differ.
    static_assert(PORT == (int)offsetof(sockaddr_in6, sin6_port));
    if (within(off, size, SOCK_ADDR_CTX_USER_IP6, 16)) {
        *target = (u32)size;
        // An access 8 bytes into the context's address lands at IN6_ADDR + 8, the third word of
        // sin6_addr. An 8-byte store keeps its size and covers two words.
        return through(p, write, d, s, UADDR, IN6_ADDR + off - SOCK_ADDR_CTX_USER_IP6, size);
    }
    if (within(off, size, SOCK_ADDR_CTX_MSG_SRC_IP6, 16)) {
        *target = (u32)size;
        // t_ctx points straight at the source address, so the offset within the field is the
        // offset from the pointer.
        return through(p, write, d, s, T_CTX, off - SOCK_ADDR_CTX_MSG_SRC_IP6, size);
    }
    // The remaining fields are single values matched by their exact start. Those that pass false
    // instead of write have had their stores refused by the access check.
    switch (off) {
    case SOCK_ADDR_CTX_USER_FAMILY: *target = 2; return through(p, false, d, s, UADDR, 0, 2);
    case SOCK_ADDR_CTX_USER_IP4: *target = 4; return through(p, write, d, s, UADDR, IN_ADDR, 4);
    // Two bytes are moved and not swapped, so the program reads and writes the port in network
    // order.
    case SOCK_ADDR_CTX_USER_PORT: *target = 2; return through(p, write, d, s, UADDR, PORT, 2);
    case SOCK_ADDR_CTX_FAMILY: *target = 2; return through(p, false, d, s, SK, (int)offsetof(sock, sk_family), 2);
    case SOCK_ADDR_CTX_TYPE: *target = 2; return through(p, false, d, s, SK, (int)offsetof(sock, sk_type), 2);
    case SOCK_ADDR_CTX_PROTOCOL:
        *target = 2;
        return through(p, false, d, s, SK, (int)offsetof(sock, sk_protocol), 2);
    case SOCK_ADDR_CTX_MSG_SRC_IP4: *target = 4; return through(p, write, d, s, T_CTX, 0, 4);
    case SOCK_ADDR_CTX_SK: *target = sizeof(void *); p[0] = ldx_ptr(d, s, SK); return 1;
    default: return 0;
    }
}

// ---- helpers ----

template <typename T> T *ptr(u64 v) { return reinterpret_cast<T *>((uintptr_t)v); }
u64 of(const void *p) { return (u64)(uintptr_t)p; }
sock_addr_hook_ctx *actx(u64 c) { return ptr<sock_addr_hook_ctx>(c); }

// The signed result travels in a u64, so an error such as -EINVAL reaches the program as a
// negative 64-bit number.
u64 bind_fn(u64 c, u64 addr, u64 len, u64, u64)
{
    return (u64)(s64)bpf_sock_addr_bind(actx(c)->sk, ptr<const sockaddr>(addr), (int)len);
}
u64 setsockopt_fn(u64 c, u64 level, u64 optname, u64 optval, u64 optlen)
{
    return (u64)bpf_sock_setsockopt(actx(c)->sk, (int)level, (int)optname, ptr<const void>(optval), (int)optlen);
}
u64 getsockopt_fn(u64 c, u64 level, u64 optname, u64 optval, u64 optlen)
{
    return (u64)bpf_sock_getsockopt(actx(c)->sk, (int)level, (int)optname, ptr<void>(optval), (int)optlen);
}
u64 cookie_fn(u64 c, u64, u64, u64, u64) { return bpf_get_socket_cookie_sk(actx(c)->sk); }
// The context may be null here, as HA_CTX_OR_NULL in the prototype allows; a null socket is then
// passed on.
u64 netns_cookie_fn(u64 c, u64, u64, u64, u64) { return bpf_get_netns_cookie_sk(c ? actx(c)->sk : nullptr); }
// Lookups from the socket's namespace, with no device to filter on.
u64 lookup(u64 c, u64 t, u64 len, u64 ns, u64 fl, u8 proto, bool full)
{
    sock *sk = actx(c)->sk;
    // full is true for the two wrappers whose prototypes return a socket and false for the one
    // that returns a sock_common, so flag and prototype must agree.
    return of(bpf_sk_lookup(sock_net(sk), ptr<void>(t), (u32)len, proto, ns, fl, 0, 0, full));
}
u64 lookup_tcp_fn(u64 c, u64 t, u64 len, u64 ns, u64 fl) { return lookup(c, t, len, ns, fl, IPPROTO_TCP, true); }
u64 lookup_udp_fn(u64 c, u64 t, u64 len, u64 ns, u64 fl) { return lookup(c, t, len, ns, fl, IPPROTO_UDP, true); }
u64 skc_lookup_tcp_fn(u64 c, u64 t, u64 len, u64 ns, u64 fl) { return lookup(c, t, len, ns, fl, IPPROTO_TCP, false); }
u64 task_classid_fn(u64, u64, u64, u64, u64) { return task_cls_classid(get_current()); }
u64 current_ancestor_fn(u64 level, u64, u64, u64, u64) { return bpf_current_ancestor_cgroup_id((int)level); }

// Argument kinds left out become HA_NONE. The kinds must follow the order of the wrapper's
// parameters, with a buffer directly before its size.
constexpr bpf_helper_proto mkproto(u64 (*fn)(u64, u64, u64, u64, u64), u32 ret, u8 pkt, u32 a0 = HA_NONE,
                                   u32 a1 = HA_NONE, u32 a2 = HA_NONE, u32 a3 = HA_NONE, u32 a4 = HA_NONE)
{
    return bpf_helper_proto{
        .func = fn,
        .pkt_access = pkt,
        .ret_type = ret,
        .arg_type = {a0, a1, a2, a3, a4},
        .arg_btf_id = {},
        .ret_btf_id = nullptr,
        .allowed = nullptr,
    };
}

constexpr bpf_helper_proto bind_proto = mkproto(bind_fn, HR_INT, 0, HA_CTX, HA_MEM, HA_SIZE);
constexpr bpf_helper_proto setsockopt_proto =
    mkproto(setsockopt_fn, HR_INT, 0, HA_CTX, HA_ANY, HA_ANY, HA_MEM, HA_SIZE);
constexpr bpf_helper_proto getsockopt_proto =
    mkproto(getsockopt_fn, HR_INT, 0, HA_CTX, HA_ANY, HA_ANY, HA_MEM_OUT, HA_SIZE);
constexpr bpf_helper_proto cookie_proto = mkproto(cookie_fn, HR_INT, 0, HA_CTX);
constexpr bpf_helper_proto netns_cookie_proto = mkproto(netns_cookie_fn, HR_INT, 0, HA_CTX_OR_NULL);
constexpr bpf_helper_proto lookup_tcp_proto =
    mkproto(lookup_tcp_fn, HR_SOCKET_OR_NULL, 0, HA_CTX, HA_MEM, HA_SIZE, HA_ANY, HA_ANY);
constexpr bpf_helper_proto lookup_udp_proto =
    mkproto(lookup_udp_fn, HR_SOCKET_OR_NULL, 0, HA_CTX, HA_MEM, HA_SIZE, HA_ANY, HA_ANY);
constexpr bpf_helper_proto skc_lookup_tcp_proto =
    mkproto(skc_lookup_tcp_fn, HR_SOCK_COMMON_OR_NULL, 0, HA_CTX, HA_MEM, HA_SIZE, HA_ANY, HA_ANY);
constexpr bpf_helper_proto task_classid_proto = mkproto(task_classid_fn, HR_INT, 0);
constexpr bpf_helper_proto current_ancestor_proto = mkproto(current_ancestor_fn, HR_INT, 0, HA_ANY);

// Maps a helper number to its prototype for this program. The gated numbers give null outside the
// connect hooks instead of falling back to the base set, which answers for the numbers not listed.
const bpf_helper_proto *sock_addr_func_proto(u32 id, const bpf_prog *prog)
{
    switch (id) {
    case 14: return &bpf_get_current_pid_tgid_proto;
    case 15: return &bpf_get_current_uid_gid_proto;
    case 16: return &bpf_get_current_comm_proto;
    case 17: return &task_classid_proto;
    case 46: return &cookie_proto;
    case 49: return connect_type(prog->expected_attach) ? &setsockopt_proto : nullptr;
    case 57: return connect_type(prog->expected_attach) ? &getsockopt_proto : nullptr;
    case 64: return connect_type(prog->expected_attach) ? &bind_proto : nullptr;
    case 80: return &bpf_get_current_cgroup_id_proto;
    case 81: return &bpf_get_local_storage_proto;
    case 84: return &lookup_tcp_proto;
    case 85: return &lookup_udp_proto;
    case 86: return &bpf_sk_release_proto;
    case 99: return &skc_lookup_tcp_proto;
    case 107: return &bpf_sk_storage_get_proto;
    case 108: return &bpf_sk_storage_delete_proto;
    case 122: return &netns_cookie_proto;
    case 123: return &current_ancestor_proto;
    default: return bpf_sock_base_proto(id, prog);
    }
}

} // namespace

// Binds sk to the address a program supplies. The length is checked twice, because the family must
// be readable before it can say how long the address has to be.
long bpf_sock_addr_bind(sock *sk, const sockaddr *addr, int len)
{
    if (len < (int)sizeof(addr->sa_family))
        return -EINVAL;
    if (addr->sa_family == 2) {
        if (len < (int)sizeof(sockaddr_in))
            return -EINVAL;
        // A fixed-size copy is passed on, so extra bytes in the program's buffer are ignored.
        sockaddr_in a;
        memcpy(&a, addr, sizeof a);
        // The hooks own the socket already. Port 0 binds the address
        // alone; the port comes with the connect.
        u32 flags = BIND_FROM_BPF;
        if (a.sin_port == 0)
            flags |= BIND_FORCE_ADDRESS_NO_PORT;
        return inet_bind_address_port(sk, &a, (int)sizeof a, flags);
    }
    if (addr->sa_family == 10) {
        // An address shorter than the whole struct is accepted from this length on; the zeroed
        // copy below supplies the fields the caller left out.
        if (len < SIN6_LEN_RFC2133)
            return -EINVAL;
        // Only an IPv6 socket has the record an IPv6 bind fills.
        if (sk->sk_family != 10)
            return -EAFNOSUPPORT;
        sockaddr_in6 a = {};
        memcpy(&a, addr, len < (int)sizeof a ? (size_t)len : sizeof a);
        const u32 flags = BIND_FROM_BPF | (a.sin6_port ? 0 : BIND_FORCE_ADDRESS_NO_PORT);
        return inet6_bind_sk(sk, &a, (int)sizeof a, flags);
    }
    return -EAFNOSUPPORT;
}

// Returns 0 when the task has no cgroup or the level is out of range. For a cgroup at level 3,
// levels 0 to 3 are looked up and 4 gives 0.
u64 bpf_current_ancestor_cgroup_id(int level)
{
    // The id is copied out before the unlock, so the cgroup pointer is not used outside the read
    // section.
    rcu_read_lock();
    const cgroup *cg = task_dfl_cgroup(get_current());
    const u64 id = cg && level >= 0 && level <= cg->level ? cg->ancestor_ids[level] : 0;
    rcu_read_unlock();
    return id;
}

constinit const bpf_verifier_operations sock_addr_verifier_ops = {
    .get_func_proto = sock_addr_func_proto,
    .is_valid_access = sock_addr_access_ok,
    .gen_prologue = nullptr,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = sock_addr_convert,
    .btf_struct_access = nullptr,
};
// Runs only at its hooks: no test runner.
constinit const bpf_prog_run_ops sock_addr_prog_ops = {};
