// The reuse-port socket array: slots holding sockets of port-sharing
// groups, for the program that picks a group's receiver. A stored socket
// points back at its slot through its user-data word, so leaving the group
// or closing empties the slot at once.
#include <morvu/bpf_maps.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <net/socket.h>
#include <morvu/fs.h>
#include <morvu/fdtable.h>
#include <morvu/hardirq.h>
#include <uapi/in.h>
#include <uapi/in6.h>

namespace {

// Tags of the user-data word: not inherited by a clone, and a slot of this
// array; the slot's address is the word without its low 3 bits.
constexpr unsigned long SK_USER_DATA_NOCOPY = 1;
constexpr unsigned long SK_USER_DATA_BPF = 2;
constexpr unsigned long SK_USER_DATA_PTRMASK = ~7ul;

struct reuseport_array {
    bpf_map map;
    sock *ptrs[];
};

reuseport_array *ra_of(bpf_map *map) { return reinterpret_cast<reuseport_array *>(map); }

u32 index_of(const void *key)
{
    u32 i;
    memcpy(&i, key, 4);
    return i;
}

// Null for an index past the end. Each caller turns that into its own answer: -E2BIG for update
// and delete, -ENOENT for the system-call lookup, null for the program's lookup.
sock **slot_at(bpf_map *map, const void *key)
{
    const u32 i = index_of(key);
    return i < map->max_entries ? &ra_of(map)->ptrs[i] : nullptr;
}

void callback_lock(sock *sk)
{
    // Bottom halves go off first, so a softirq on this CPU can't spin on the lock while the code
    // it interrupted holds it.
    local_bh_disable();
    spin_lock(&sk->sk_callback_lock);
}

void callback_unlock(sock *sk)
{
    spin_unlock(&sk->sk_callback_lock);
    local_bh_enable();
}

// The caller holds the socket's callback lock.
void clear_user_data(sock *sk) { WRITE_ONCE(sk->sk_user_data, (void *)nullptr); }

void clear_user_data_locked(sock *sk)
{
    callback_lock(sk);
    clear_user_data(sk);
    callback_unlock(sk);
}

int reuseport_array_check_attr(const bpf_cmd_attr *attr)
{
    const u32 vs = bpf_attr_u32(attr, bpf_attr_off::value_size);
    if (vs != 4 && vs != 8)
        return -EINVAL;
    return array_map_check_attr(attr);
}

bpf_map *reuseport_array_create(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    if (!capable(CAP_BPF) && !capable(CAP_SYS_ADMIN))
        return ERR_PTR<bpf_map>(-EPERM);
    const u64 size = sizeof(reuseport_array) + (u64)bpf_attr_u32(attr, max_entries) * sizeof(sock *);
    bpf_map_charge charge = {};
    const int r = bpf_map_charge_setup(&charge, size);
    if (r)
        return ERR_PTR<bpf_map>(r);
    const int node = (bpf_attr_u32(attr, map_flags) & BPF_F_NUMA_NODE) ? (int)bpf_attr_u32(attr, numa_node) : -1;
    // No slot is set here, so a new map's empty slots depend on this allocation being zeroed.
    auto *a = static_cast<reuseport_array *>(bpf_map_mem_alloc(size, node));
    if (!a) {
        bpf_map_charge_release(&charge);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    bpf_map_init_from_create_attr(&a->map, attr);
    bpf_map_charge_transfer(&a->map.charge, &charge);
    return &a->map;
}

void reuseport_array_destroy(bpf_map *map)
{
    reuseport_array *a = ra_of(map);
    // Nothing reaches the array any more but a detach, which takes the
    // socket's callback lock as this does.
    for (u32 i = 0; i < map->max_entries; i++) {
        sock *sk = READ_ONCE(a->ptrs[i]);
        if (!sk)
            continue;
        callback_lock(sk);
        // A detach may have emptied the slot between the read above and the lock; the socket's
        // word is then no longer this array's to clear.
        if (READ_ONCE(a->ptrs[i]) == sk) {
            clear_user_data(sk);
            WRITE_ONCE(a->ptrs[i], (sock *)nullptr);
        }
        callback_unlock(sk);
    }
    // By now each word that pointed into this array has been cleared, here or by a detach. One
    // left behind would send a later detach into freed memory.
    bpf_map_mem_free(a);
}

// Gives the socket itself, not the address of its slot. The slot may be emptied at any moment, so
// the result is good only within the caller's RCU read section.
void *reuseport_array_lookup(bpf_map *map, const void *key)
{
    sock **slot = slot_at(map, key);
    return slot ? READ_ONCE(*slot) : nullptr;
}

int reuseport_array_delete(bpf_map *map, const void *key)
{
    sock **slot = slot_at(map, key);
    if (!slot)
        return -E2BIG;
    if (!READ_ONCE(*slot))
        return -ENOENT;
    reuseport_group_lock();
    int r = -ENOENT;
    if (sock *sk = *slot) {
        clear_user_data_locked(sk);
        WRITE_ONCE(*slot, (sock *)nullptr);
        r = 0;
    }
    reuseport_group_unlock();
    return r;
}

int reuseport_array_next_key(bpf_map *map, const void *key, void *next_key)
{
    return array_map_next_key(map, key, next_key);
}

int reuseport_array_update_check(sock *nsk, const sock *osk, const reuseport_group *group, u64 flags)
{
    if (osk && flags == BPF_NOEXIST)
        return -EEXIST;
    if (!osk && flags == BPF_EXIST)
        return -ENOENT;
    if ((nsk->sk_protocol != IPPROTO_UDP && nsk->sk_protocol != IPPROTO_TCP) ||
        (nsk->sk_family != AF_INET && nsk->sk_family != AF_INET6))
        return -ENOTSUPP;
    if (nsk->sk_type != SOCK_STREAM && nsk->sk_type != SOCK_DGRAM)
        return -ENOTSUPP;
    // Lookups hold a socket by RCU alone, so it must be one that is freed after a grace period. It
    // must also be hashed and already belong to a port-sharing group.
    if (!sock_flag(nsk, SOCK_RCU_FREE) || hlist_unhashed(&nsk->sk_node) || !group)
        return -EINVAL;
    // One word can point at one slot, so a socket sits in one slot at most. Storing it again, even
    // in the slot it already has, gives -EBUSY.
    if (READ_ONCE(nsk->sk_user_data))
        return -EBUSY;
    return 0;
}

} // namespace

// Needs no map: the socket's word alone leads to the slot, and a word without the BPF tag is left
// as it is. Both writes stay under the callback lock because reuseport_array_destroy takes it
// before freeing the array; a slot write after the unlock could land in freed memory.
void reuseport_array_detach_sock(sock *sk)
{
    callback_lock(sk);
    const unsigned long word = reinterpret_cast<unsigned long>(READ_ONCE(sk->sk_user_data));
    if (word & SK_USER_DATA_BPF) {
        clear_user_data(sk);
        WRITE_ONCE(*reinterpret_cast<sock **>(word & SK_USER_DATA_PTRMASK), (sock *)nullptr);
    }
    callback_unlock(sk);
}

int reuseport_array_sys_lookup(bpf_map *map, const void *key, void *value)
{
    // User space reads back a 64-bit socket cookie, so a map with 4-byte values can be written but
    // not read this way.
    if (map->value_size != 8)
        return -ENOSPC;
    rcu_read_lock();
    sock **slot = slot_at(map, key);
    sock *sk = slot ? READ_ONCE(*slot) : nullptr;
    int r = -ENOENT;
    if (sk) {
        const u64 cookie = sock_cookie_get(sk);
        memcpy(value, &cookie, 8);
        r = 0;
    }
    rcu_read_unlock();
    return r;
}

int reuseport_array_sys_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
    if ((flags >> 32) || flags > BPF_EXIST)
        return -EINVAL;
    sock **slot = slot_at(map, key);
    if (!slot)
        return -E2BIG;
    int fd;
    if (map->value_size == 8) {
        u64 v;
        memcpy(&v, value, 8);
        // The cast below would cut a larger number down to some other descriptor: 0x100000003
        // would become 3.
        if (v > 0x7fffffff)
            return -EINVAL;
        fd = (int)v;
    } else {
        u32 v;
        memcpy(&v, value, 4);
        fd = (int)v;
    }
    int err = 0;
    // Takes a reference on the file, which keeps nsk in place until the matching fput; each exit
    // below has to drop it.
    socket *so = sockfd_lookup(fd, &err);
    if (!so)
        return err;
    sock *nsk = so->sk;
    if (!nsk) {
        fput(so->file);
        return -EINVAL;
    }
    // A cheap refusal first; the answer that counts is the one under the locks.
    err = reuseport_array_update_check(nsk, READ_ONCE(*slot), READ_ONCE(nsk->sk_reuseport_cb), flags);
    if (!err) {
        // The group lock comes first and a socket's callback lock second, as in delete. Two
        // callback locks are never held together: nsk's is released before osk's is taken.
        reuseport_group_lock();
        callback_lock(nsk);
        sock *osk = *slot;
        err = reuseport_array_update_check(nsk, osk, nsk->sk_reuseport_cb, flags);
        if (!err) {
            // Word and slot change under the same hold of nsk's callback lock, so a detach of nsk
            // sees both or neither.
            WRITE_ONCE(nsk->sk_user_data,
                       reinterpret_cast<void *>(reinterpret_cast<unsigned long>(slot) | SK_USER_DATA_NOCOPY |
                                                SK_USER_DATA_BPF));
            __atomic_store_n(slot, nsk, __ATOMIC_RELEASE);
        }
        callback_unlock(nsk);
        // The replaced socket must lose its word, or its later detach would empty the slot that
        // now holds nsk.
        if (!err && osk && osk != nsk)
            clear_user_data_locked(osk);
        reuseport_group_unlock();
    }
    fput(so->file);
    return err;
}

constexpr bpf_map_operations reuseport_array_ops = {
    .map_check_attr = reuseport_array_check_attr,
    .map_create = reuseport_array_create,
    .map_free = reuseport_array_destroy,
    .map_next_key = reuseport_array_next_key,
    .map_lookup = reuseport_array_lookup,
    .map_delete = reuseport_array_delete,
    .map_template_equal = map_template_equal,
    .map_btf_name = "reuseport_array",
};
