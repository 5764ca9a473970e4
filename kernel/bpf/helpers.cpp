// Helpers that do not depend on a program type: map access, time, ids of
// the current task, spin locks in map values, string-to-number
// conversion, user-memory copies, the helper name table and the base
// table every program type falls back to.
#include <morvu/bpf_vchecks.h>
#include <morvu/bpf_map.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/kstrtox.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>
#include <morvu/uaccess.h>

static constexpr const char *helper_names[BPF_HELPER_COUNT] = {
    "bpf_unspec", "bpf_map_lookup_elem", "bpf_map_update_elem", "bpf_map_delete_elem", "bpf_probe_read",
    "bpf_ktime_get_ns", "bpf_trace_printk", "bpf_get_prandom_u32", "bpf_get_smp_processor_id",
    "bpf_skb_store_bytes", "bpf_l3_csum_replace", "bpf_l4_csum_replace", "bpf_tail_call", "bpf_clone_redirect",
    "bpf_get_current_pid_tgid", "bpf_get_current_uid_gid", "bpf_get_current_comm", "bpf_get_cgroup_classid",
    "bpf_skb_vlan_push", "bpf_skb_vlan_pop", "bpf_skb_get_tunnel_key", "bpf_skb_set_tunnel_key",
    "bpf_perf_event_read", "bpf_redirect", "bpf_get_route_realm", "bpf_perf_event_output", "bpf_skb_load_bytes",
    "bpf_get_stackid", "bpf_csum_diff", "bpf_skb_get_tunnel_opt", "bpf_skb_set_tunnel_opt",
    "bpf_skb_change_proto", "bpf_skb_change_type", "bpf_skb_under_cgroup", "bpf_get_hash_recalc",
    "bpf_get_current_task", "bpf_probe_write_user", "bpf_current_task_under_cgroup", "bpf_skb_change_tail",
    "bpf_skb_pull_data", "bpf_csum_update", "bpf_set_hash_invalid", "bpf_get_numa_node_id",
    "bpf_skb_change_head", "bpf_xdp_adjust_head", "bpf_probe_read_str", "bpf_get_socket_cookie",
    "bpf_get_socket_uid", "bpf_set_hash", "bpf_setsockopt", "bpf_skb_adjust_room", "bpf_redirect_map",
    "bpf_sk_redirect_map", "bpf_sock_map_update", "bpf_xdp_adjust_meta", "bpf_perf_event_read_value",
    "bpf_perf_prog_read_value", "bpf_getsockopt", "bpf_override_return", "bpf_sock_ops_cb_flags_set",
    "bpf_msg_redirect_map", "bpf_msg_apply_bytes", "bpf_msg_cork_bytes", "bpf_msg_pull_data", "bpf_bind",
    "bpf_xdp_adjust_tail", "bpf_skb_get_xfrm_state", "bpf_get_stack", "bpf_skb_load_bytes_relative",
    "bpf_fib_lookup", "bpf_sock_hash_update", "bpf_msg_redirect_hash", "bpf_sk_redirect_hash",
    "bpf_lwt_push_encap", "bpf_lwt_seg6_store_bytes", "bpf_lwt_seg6_adjust_srh", "bpf_lwt_seg6_action",
    "bpf_rc_repeat", "bpf_rc_keydown", "bpf_skb_cgroup_id", "bpf_get_current_cgroup_id", "bpf_get_local_storage",
    "bpf_sk_select_reuseport", "bpf_skb_ancestor_cgroup_id", "bpf_sk_lookup_tcp", "bpf_sk_lookup_udp",
    "bpf_sk_release", "bpf_map_push_elem", "bpf_map_pop_elem", "bpf_map_peek_elem", "bpf_msg_push_data",
    "bpf_msg_pop_data", "bpf_rc_pointer_rel", "bpf_spin_lock", "bpf_spin_unlock", "bpf_sk_fullsock",
    "bpf_tcp_sock", "bpf_skb_ecn_set_ce", "bpf_get_listener_sock", "bpf_skc_lookup_tcp",
    "bpf_tcp_check_syncookie", "bpf_sysctl_get_name", "bpf_sysctl_get_current_value", "bpf_sysctl_get_new_value",
    "bpf_sysctl_set_new_value", "bpf_strtol", "bpf_strtoul", "bpf_sk_storage_get", "bpf_sk_storage_delete",
    "bpf_send_signal", "bpf_tcp_gen_syncookie", "bpf_skb_output", "bpf_probe_read_user", "bpf_probe_read_kernel",
    "bpf_probe_read_user_str", "bpf_probe_read_kernel_str", "bpf_tcp_send_ack", "bpf_send_signal_thread",
    "bpf_jiffies64", "bpf_read_branch_records", "bpf_get_ns_current_pid_tgid", "bpf_xdp_output",
    "bpf_get_netns_cookie", "bpf_get_current_ancestor_cgroup_id", "bpf_sk_assign", "bpf_ktime_get_boot_ns",
    "bpf_seq_printf", "bpf_seq_write", "bpf_sk_cgroup_id", "bpf_sk_ancestor_cgroup_id", "bpf_ringbuf_output",
    "bpf_ringbuf_reserve", "bpf_ringbuf_submit", "bpf_ringbuf_discard", "bpf_ringbuf_query", "bpf_csum_level",
    "bpf_skc_to_tcp6_sock", "bpf_skc_to_tcp_sock", "bpf_skc_to_tcp_timewait_sock", "bpf_skc_to_tcp_request_sock",
    "bpf_skc_to_udp6_sock", "bpf_get_task_stack", "bpf_load_hdr_opt", "bpf_store_hdr_opt", "bpf_reserve_hdr_opt",
    "bpf_inode_storage_get", "bpf_inode_storage_delete", "bpf_d_path", "bpf_copy_from_user", "bpf_snprintf_btf",
    "bpf_seq_printf_btf", "bpf_skb_cgroup_classid", "bpf_redirect_neigh", "bpf_per_cpu_ptr", "bpf_this_cpu_ptr",
    "bpf_redirect_peer",
};

const char *bpf_helper_name(u32 n) { return n < BPF_HELPER_COUNT ? helper_names[n] : "unknown"; }

// A pointer argument is the low word of its 64-bit register on this
// 32-bit machine.
template <typename T> static T *ptr_arg(u64 v) { return reinterpret_cast<T *>((uintptr_t)v); }

static u64 ret_err(int err) { return (u64)(s64)err; }

u64 bpf_map_lookup_elem_helper(u64 map, u64 key, u64, u64, u64)
{
    bpf_map *m = ptr_arg<bpf_map>(map);
    return (u64)(uintptr_t)m->ops->map_lookup(m, ptr_arg<const void>(key));
}

u64 bpf_map_update_elem_helper(u64 map, u64 key, u64 value, u64 flags, u64)
{
    bpf_map *m = ptr_arg<bpf_map>(map);
    return ret_err(m->ops->map_update(m, ptr_arg<const void>(key), ptr_arg<const void>(value), flags));
}

u64 bpf_map_delete_elem_helper(u64 map, u64 key, u64, u64, u64)
{
    bpf_map *m = ptr_arg<bpf_map>(map);
    return ret_err(m->ops->map_delete(m, ptr_arg<const void>(key)));
}

u64 bpf_map_push_elem_helper(u64 map, u64 value, u64 flags, u64, u64)
{
    bpf_map *m = ptr_arg<bpf_map>(map);
    return ret_err(m->ops->map_push(m, ptr_arg<const void>(value), flags));
}

u64 bpf_map_pop_elem_helper(u64 map, u64 value, u64, u64, u64)
{
    bpf_map *m = ptr_arg<bpf_map>(map);
    return ret_err(m->ops->map_pop(m, ptr_arg<void>(value)));
}

u64 bpf_map_peek_elem_helper(u64 map, u64 value, u64, u64, u64)
{
    bpf_map *m = ptr_arg<bpf_map>(map);
    return ret_err(m->ops->map_peek(m, ptr_arg<void>(value)));
}

u64 bpf_ktime_get_ns_helper(u64, u64, u64, u64, u64) { return ktime_get_ns(); }
u64 bpf_ktime_get_boot_ns_helper(u64, u64, u64, u64, u64) { return (u64)ktime_get_boottime(); }
u64 bpf_numa_node_id_helper(u64, u64, u64, u64, u64) { return 0; }
u64 bpf_jiffies64_helper(u64, u64, u64, u64, u64) { return get_jiffies_64(); }

// One processor: the object itself is processor 0's copy.
u64 bpf_per_cpu_ptr_helper(u64 ptr, u64 cpu, u64, u64, u64) { return (u32)cpu >= 1 ? 0 : (u64)(uintptr_t)ptr; }
u64 bpf_this_cpu_ptr_helper(u64 ptr, u64, u64, u64, u64) { return (u64)(uintptr_t)ptr; }

// The interrupt state of the lock taken last; one processor and one held
// lock at a time make one word enough.
constinit unsigned long bpf_spin_saved_irq_state = 0;

static unsigned long lock_word_take(u32 *lock)
{
    unsigned long flags;
    local_irq_save(flags);
    for (;;) {
        while (__atomic_load_n(lock, __ATOMIC_RELAXED))
            ;
        if (__atomic_exchange_n(lock, 1U, __ATOMIC_ACQUIRE) == 0)
            break;
    }
    return flags;
}

static void lock_word_give(u32 *lock, unsigned long flags)
{
    __atomic_store_n(lock, 0U, __ATOMIC_RELEASE);
    local_irq_restore(flags);
}

u64 bpf_spin_lock_helper(u64 lock, u64, u64, u64, u64)
{
    bpf_spin_saved_irq_state = lock_word_take(ptr_arg<u32>(lock));
    return 0;
}

u64 bpf_spin_unlock_helper(u64 lock, u64, u64, u64, u64)
{
    const unsigned long flags = bpf_spin_saved_irq_state;
    lock_word_give(ptr_arg<u32>(lock), flags);
    return 0;
}

u64 bpf_get_current_pid_tgid_helper(u64, u64, u64, u64, u64)
{
    task_struct *t = get_current();
    if (!t)
        return ret_err(-EINVAL);
    return (u64)(u32)t->tgid << 32 | (u32)t->pid;
}

u64 bpf_get_current_uid_gid_helper(u64, u64, u64, u64, u64)
{
    if (!get_current())
        return ret_err(-EINVAL);
    const u32 uid = from_kuid(&init_user_ns, current_uid());
    const u32 gid = from_kgid(&init_user_ns, current_gid());
    return (u64)gid << 32 | uid;
}

u64 bpf_get_current_comm_helper(u64 buf, u64 size, u64, u64, u64)
{
    char *out = ptr_arg<char>(buf);
    const u32 n = (u32)size;
    task_struct *t = get_current();
    if (!t) {
        memset(out, 0, n);
        return ret_err(-EINVAL);
    }
    strncpy(out, t->comm, n);
    if (n)
        out[n - 1] = 0;
    return 0;
}

u64 bpf_copy_from_user_helper(u64 dst, u64 size, u64 user_ptr, u64, u64)
{
    void *to = ptr_arg<void>(dst);
    const u32 n = (u32)size;
    if (_copy_from_user(to, reinterpret_cast<const void __user *>((uintptr_t)user_ptr), n)) {
        memset(to, 0, n);
        return ret_err(-EFAULT);
    }
    return 0;
}

static constexpr u64 BPF_STRTOX_BASE_MASK = 0x1f;

static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

static bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

struct strtox_result {
    int consumed; // bytes taken from the text, or an error
    bool negative;
    u64 value;
};

// The number in at most len bytes of buf. Only the first 63 bytes after
// the sign count; they are read in place, every look-ahead bounded by them
// as a NUL-terminated copy of them would be. Inlined into both helpers:
// programs call them per packet or per write.
static __always_inline strtox_result strtox_core(const char *buf, u32 len, u64 flags)
{
    const unsigned base0 = (unsigned)(flags & BPF_STRTOX_BASE_MASK);
    if (!buf || !len || (flags & ~BPF_STRTOX_BASE_MASK) || (base0 && base0 != 8 && base0 != 10 && base0 != 16))
        return {-EINVAL, false, 0};
    const char *cur = buf, *end = buf + len;
    while (cur < end && is_space(*cur))
        cur++;
    const bool negative = cur < end && *cur == '-';
    if (negative)
        cur++;
    if (cur >= end)
        return {-EINVAL, negative, 0};
    u32 n = (u32)(end - cur);
    if (n > 63)
        n = 63;
    unsigned base = base0;
    const bool zero_x = n >= 2 && cur[0] == '0' && (cur[1] | 0x20) == 'x';
    if (!base)
        base = cur[0] != '0' ? 10 : zero_x && n >= 3 && is_hex(cur[2]) ? 16 : 8;
    const char *digits = cur + (base == 16 && zero_x ? 2 : 0), *p = digits;
    u64 val = 0;
    bool overflow = false;
    for (; p < cur + n; p++) {
        const unsigned c = (unsigned char)*p, lc = c | 0x20;
        unsigned v;
        if (c - '0' < 10)
            v = c - '0';
        else if (lc - 'a' < 6)
            v = lc - 'a' + 10;
        else
            break;
        if (v >= base)
            break;
        // Only values near the top of 64 bits can overflow on this digit.
        if (unlikely(val >> 60) && val > (U64_MAX - v) / base)
            overflow = true;
        val = val * base + v;
    }
    if (overflow)
        return {-ERANGE, negative, 0};
    if (p == digits)
        return {-EINVAL, negative, 0};
    return {(int)(p - buf), negative, val};
}

u64 bpf_strtoul_helper(u64 buf, u64 len, u64 flags, u64 out, u64)
{
    const strtox_result r = strtox_core(ptr_arg<const char>(buf), (u32)len, flags);
    if (r.consumed < 0)
        return ret_err(r.consumed);
    if (r.negative)
        return ret_err(-EINVAL);
    if (r.value > 0xffffffffULL)
        return ret_err(-ERANGE);
    // The result location is a whole long of the program's (8 bytes).
    *ptr_arg<u64>(out) = r.value;
    return (u64)r.consumed;
}

u64 bpf_strtol_helper(u64 buf, u64 len, u64 flags, u64 out, u64)
{
    const strtox_result r = strtox_core(ptr_arg<const char>(buf), (u32)len, flags);
    if (r.consumed < 0)
        return ret_err(r.consumed);
    s64 sv;
    if (r.negative) {
        if (r.value > (1ULL << 63))
            return ret_err(-ERANGE);
        sv = (s64)(0 - r.value);
    } else {
        if (r.value >= (1ULL << 63))
            return ret_err(-ERANGE);
        sv = (s64)r.value;
    }
    if (sv < S32_MIN || sv > S32_MAX)
        return ret_err(-ERANGE);
    *ptr_arg<s64>(out) = sv;
    return (u64)r.consumed;
}

// Prototype records.
namespace {

constexpr bpf_helper_proto proto(u64 (*fn)(u64, u64, u64, u64, u64), u32 ret, u32 a1 = HA_NONE, u32 a2 = HA_NONE,
                                 u32 a3 = HA_NONE, u32 a4 = HA_NONE, u32 a5 = HA_NONE)
{
    return bpf_helper_proto{fn, 0, ret, {a1, a2, a3, a4, a5}, {}, nullptr, nullptr};
}

constexpr bpf_helper_proto lookup_proto =
    proto(bpf_map_lookup_elem_helper, HR_MAP_VALUE_OR_NULL, HA_MAP, HA_MAP_KEY);
constexpr bpf_helper_proto update_proto =
    proto(bpf_map_update_elem_helper, HR_INT, HA_MAP, HA_MAP_KEY, HA_MAP_VALUE, HA_ANY);
constexpr bpf_helper_proto delete_proto = proto(bpf_map_delete_elem_helper, HR_INT, HA_MAP, HA_MAP_KEY);
constexpr bpf_helper_proto push_proto = proto(bpf_map_push_elem_helper, HR_INT, HA_MAP, HA_MAP_VALUE, HA_ANY);
constexpr bpf_helper_proto pop_proto = proto(bpf_map_pop_elem_helper, HR_INT, HA_MAP, HA_MAP_VALUE_OUT);
constexpr bpf_helper_proto peek_proto = proto(bpf_map_peek_elem_helper, HR_INT, HA_MAP, HA_MAP_VALUE_OUT);
constexpr bpf_helper_proto ktime_proto = proto(bpf_ktime_get_ns_helper, HR_INT);
constexpr bpf_helper_proto boot_ns_proto = proto(bpf_ktime_get_boot_ns_helper, HR_INT);
constexpr bpf_helper_proto prandom_proto = proto(bpf_helper_random_u32, HR_INT);
constexpr bpf_helper_proto cpu_id_proto = proto(bpf_helper_cpu_id, HR_INT);
constexpr bpf_helper_proto numa_proto = proto(bpf_numa_node_id_helper, HR_INT);
// The interpreter performs the tail call itself.
constexpr bpf_helper_proto tail_call_proto = proto(nullptr, HR_VOID, HA_CTX, HA_MAP, HA_ANY);
constexpr bpf_helper_proto spin_lock_proto = proto(bpf_spin_lock_helper, HR_VOID, HA_SPIN_LOCK);
constexpr bpf_helper_proto spin_unlock_proto = proto(bpf_spin_unlock_helper, HR_VOID, HA_SPIN_LOCK);
constexpr bpf_helper_proto jiffies_proto = proto(bpf_jiffies64_helper, HR_INT);
constexpr bpf_helper_proto per_cpu_ptr_proto =
    proto(bpf_per_cpu_ptr_helper, HR_MEM_OR_KPTR_OR_NULL, HA_PERCPU_KPTR, HA_ANY);
constexpr bpf_helper_proto this_cpu_ptr_proto = proto(bpf_this_cpu_ptr_helper, HR_MEM_OR_KPTR, HA_PERCPU_KPTR);
constexpr bpf_helper_proto empty_proto = {};

} // namespace

// Records offered by program types' own selectors.
constinit const bpf_helper_proto bpf_get_current_pid_tgid_proto = proto(bpf_get_current_pid_tgid_helper, HR_INT);
constinit const bpf_helper_proto bpf_get_current_uid_gid_proto = proto(bpf_get_current_uid_gid_helper, HR_INT);
constinit const bpf_helper_proto bpf_get_current_comm_proto =
    proto(bpf_get_current_comm_helper, HR_INT, HA_MEM_OUT, HA_SIZE);
constinit const bpf_helper_proto bpf_strtol_proto =
    proto(bpf_strtol_helper, HR_INT, HA_MEM, HA_SIZE, HA_ANY, HA_LONG_PTR);
constinit const bpf_helper_proto bpf_strtoul_proto =
    proto(bpf_strtoul_helper, HR_INT, HA_MEM, HA_SIZE, HA_ANY, HA_LONG_PTR);
constinit const bpf_helper_proto bpf_copy_from_user_proto =
    proto(bpf_copy_from_user_helper, HR_INT, HA_MEM_OUT, HA_SIZE_OR_ZERO, HA_ANY);

static bool bpf_capable_now() { return capable(CAP_BPF) || capable(CAP_SYS_ADMIN); }
static bool perfmon_capable_now() { return capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN); }

const bpf_helper_proto *bpf_base_helper_proto(u32 func_id)
{
    switch (func_id) {
    case 1: return &lookup_proto;
    case 2: return &update_proto;
    case 3: return &delete_proto;
    case 5: return &ktime_proto;
    case 7: return &prandom_proto;
    case 8: return &cpu_id_proto;
    case 12: return &tail_call_proto;
    case 42: return &numa_proto;
    case 87: return &push_proto;
    case 88: return &pop_proto;
    case 89: return &peek_proto;
    case 125: return &boot_ns_proto;
    case 130:
    case 131:
    case 132:
    case 133:
    case 134: return &bpf_ringbuf_helper_protos[func_id - 130];
    default: break;
    }
    if (!bpf_capable_now())
        return nullptr;
    switch (func_id) {
    case 118: return &jiffies_proto;
    case 153: return &per_cpu_ptr_proto;
    case 154: return &this_cpu_ptr_proto;
    case 93: return &spin_lock_proto;
    case 94: return &spin_unlock_proto;
    default: break;
    }
    if (!perfmon_capable_now())
        return nullptr;
    switch (func_id) {
    case 35:
    case 112:
    case 113:
    case 114:
    case 115:
    case 149: return &empty_proto;
    default: return nullptr;
    }
}
