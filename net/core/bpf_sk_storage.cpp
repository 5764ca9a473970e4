// Socket-local storage on the local-storage engine: the socket is the
// owner, its option memory pays for the values, user space names the
// socket by descriptor, and the values die with the socket.
#include <net/bpf_sk_storage.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/socket.h>
#include <morvu/bpf_iter.h>
#include <morvu/bpf_local_storage.h>
#include <morvu/bpf_map.h>
#include <morvu/bpf_verifier.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file_table.h>
#include <morvu/hardirq.h>
#include <morvu/init.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// Socket states that are not full sockets.
constexpr u8 STATE_TIME_WAIT = 6, STATE_NEW_SYN_RECV = 12;
constexpr int DIAG_MAP_FD = 1;
// DIAG_STORAGE is the nest for one value; the map id and the value's bytes are attributes inside
// it.
constexpr int DIAG_STORAGE = 1, DIAG_MAP_ID = 2, DIAG_MAP_VALUE = 3;

// Shared by the socket storage maps: map creation and destruction must both be given this same
// cache.
local_storage_cache sk_cache;

bpf_local_storage_map *smap_of(bpf_map *map) { return container_of(map, bpf_local_storage_map, map); }

// The two excluded states use smaller structures that lack the storage pointer and the memory
// counter, so those fields must not be touched on them.
bool full_sock(const sock *sk) { return sk->sk_state != STATE_TIME_WAIT && sk->sk_state != STATE_NEW_SYN_RECV; }

// Null until the socket gets its first value. The record is freed after an RCU grace period, so
// callers need RCU or another hold on the socket.
local_storage_owner *storage_of(const sock *sk)
{
    return reinterpret_cast<local_storage_owner *>(READ_ONCE(sk->sk_bpf_storage));
}

// Bottom halves are off while the lock is held, because a program running in softirq on the same
// CPU could otherwise want this lock and spin forever.
void lock_bh(spinlock_t *l)
{
    local_bh_disable();
    spin_lock(l);
}

void unlock_bh(spinlock_t *l)
{
    spin_unlock(l);
    local_bh_enable();
}

void storage_free_rcu(rcu_callback_node *head) { kfree(container_of(head, local_storage_owner, rcu)); }

// Option memory: n bytes fit only while the total stays below the limit.
int sk_charge(void *, void *owner, u32 size)
{
    sock *sk = static_cast<sock *>(owner);
    const int max = READ_ONCE(sysctl_optmem_max);
    // With a limit of 100 and 60 already charged, 39 more bytes fit (99) and 40 do not (100). The
    // first test also keeps the cast to int from turning a huge size negative.
    if (size > (u32)max || atomic_read(&sk->sk_omem_alloc) + (int)size >= max)
        return -ENOMEM;
    atomic_add((int)size, &sk->sk_omem_alloc);
    return 0;
}

// Must be given the same size that was charged, or the socket's counter drifts.
void sk_uncharge(void *, void *owner, u32 size) { atomic_sub((int)size, &static_cast<sock *>(owner)->sk_omem_alloc); }

// Gives the engine the address of the socket's storage field, so it can read and install the
// record without knowing the socket type.
void **sk_storage_ptr(void *owner) { return reinterpret_cast<void **>(&static_cast<sock *>(owner)->sk_bpf_storage); }

local_storage_data *sk_storage_lookup(sock *sk, bpf_map *map, bool cacheit)
{
    local_storage_owner *ls = storage_of(sk);
    return ls ? local_storage_lookup(ls, smap_of(map), cacheit) : nullptr;
}

// The lookup does not ask for caching, as the value found is about to be unlinked.
int sk_storage_del(sock *sk, bpf_map *map)
{
    local_storage_data *sdata = sk_storage_lookup(sk, map, false);
    if (!sdata)
        return -ENOENT;
    local_storage_elem_unlink(local_storage_elem_of(sdata));
    return 0;
}

// The socket behind a descriptor key, with the file's reference held.
sock *sk_from_fd(const void *key, file **held, int *err)
{
    int fd;
    // Copied by bytes, so the key buffer needs no particular alignment.
    memcpy(&fd, key, sizeof fd);
    socket *so = sockfd_lookup(fd, err);
    if (!so)
        return nullptr;
    if (!so->sk) {
        fput(so->file);
        *err = -EINVAL;
        return nullptr;
    }
    *held = so->file;
    return so->sk;
}

// The engine returns its own map type, so an error pointer has to be rewrapped and must not go
// through the member access.
bpf_map *sk_storage_map_alloc(const bpf_cmd_attr *attr)
{
    bpf_local_storage_map *smap = local_storage_map_create(attr, &sk_cache);
    return IS_ERR(smap) ? ERR_PTR<bpf_map>(PTR_ERR(smap)) : &smap->map;
}

void sk_storage_map_free(bpf_map *map) { local_storage_map_destroy(smap_of(map), &sk_cache); }

// Keys are descriptors of the calling process, so the map has no key order to step through; the
// iterator below lists the values instead.
int sk_storage_next_key(bpf_map *, const void *, void *) { return -ENOTSUPP; }

// A bad descriptor gives an error pointer, while a valid socket without a value gives null.
void *sk_storage_lookup_sys(bpf_map *map, const void *key)
{
    file *f;
    int err = 0;
    sock *sk = sk_from_fd(key, &f, &err);
    if (!sk)
        return ERR_PTR<void>(err);
    local_storage_data *sdata = sk_storage_lookup(sk, map, true);
    fput(f);
    return sdata ? sdata->data : nullptr;
}

// Flags pass through to the engine unchecked here, unlike in bpf_sk_storage_get, which takes only
// 0 and 1.
int sk_storage_update_sys(bpf_map *map, const void *key, const void *value, u64 flags)
{
    file *f;
    int err = 0;
    sock *sk = sk_from_fd(key, &f, &err);
    if (!sk)
        return err;
    local_storage_data *sdata = local_storage_update(sk, smap_of(map), value, flags);
    fput(f);
    return IS_ERR(sdata) ? (int)PTR_ERR(sdata) : 0;
}

int sk_storage_delete_sys(bpf_map *map, const void *key)
{
    file *f;
    int err = 0;
    sock *sk = sk_from_fd(key, &f, &err);
    if (!sk)
        return err;
    err = sk_storage_del(sk, map);
    fput(f);
    return err;
}

// ---- helpers ----

template <typename T> T *ptr(u64 v) { return reinterpret_cast<T *>((uintptr_t)v); }

// Programs pass their arguments as 64-bit registers; this turns them back into pointers and
// ignores the unused fifth one.
u64 get_fn(u64 map, u64 sk, u64 value, u64 flags, u64)
{
    return (u64)(uintptr_t)bpf_sk_storage_get(ptr<bpf_map>(map), ptr<sock>(sk), ptr<const void>(value), flags);
}

u64 delete_fn(u64 map, u64 sk, u64, u64, u64)
{
    return (u64)bpf_sk_storage_delete(ptr<bpf_map>(map), ptr<sock>(sk));
}

// ---- the iterator over one map ----

struct sk_iter_priv {
    bpf_map *map;
    // The bucket being walked; 1 << bucket_log means the walk is over.
    u32 bucket_id;
    // How many live elements of that bucket have been handed out, counting the latest one.
    u32 skip_elems;
};

// The iterator's context: meta, map, socket, value; 8 bytes each.
struct sk_iter_ctx {
    bpf_iter_slot meta;
    bpf_iter_slot map;
    bpf_iter_slot sk;
    bpf_iter_slot value;
};

// Null means that the element has left its socket, or that the storage record has lost its owner.
// Such elements can still be met on a map chain and are passed over.
sock *elem_sock(const local_storage_elem *e)
{
    local_storage_owner *ls = READ_ONCE(e->local_storage);
    return ls ? static_cast<sock *>(READ_ONCE(ls->owner)) : nullptr;
}

// The next value still on a socket: the rest of the current chain, then
// the following buckets, the first of them past the elements already shown.
local_storage_elem *iter_find(sk_iter_priv *priv, local_storage_elem *prev)
{
    bpf_local_storage_map *smap = smap_of(priv->map);
    u32 skip = priv->skip_elems;
    if (prev) {
        // The walk carries on from the previous element, which RCU keeps readable even if it was
        // unlinked meanwhile.
        for (hlist_node *n = READ_ONCE(prev->map_node.next); n; n = READ_ONCE(n->next)) {
            local_storage_elem *e = hlist_entry(n, local_storage_elem, map_node);
            if (elem_sock(e)) {
                priv->skip_elems = skip + 1;
                return e;
            }
        }
        // The chain is used up, so the search below starts at the next bucket with nothing to
        // skip.
        priv->bucket_id++;
        skip = 0;
    }
    for (u32 b = priv->bucket_id; b < (1u << smap->bucket_log); b++, skip = 0) {
        u32 count = 0;
        for (hlist_node *n = READ_ONCE(smap->buckets[b].list.first); n; n = READ_ONCE(n->next)) {
            local_storage_elem *e = hlist_entry(n, local_storage_elem, map_node);
            if (!elem_sock(e))
                continue;
            // Only live elements are counted, the same way skip_elems was built, so the position
            // fits as long as the chain did not change between reads.
            if (count++ < skip)
                continue;
            priv->bucket_id = b;
            priv->skip_elems = count;
            return e;
        }
    }
    // Parks the position past the last bucket, so a further start finds nothing at once.
    priv->bucket_id = 1u << smap->bucket_log;
    priv->skip_elems = 0;
    return nullptr;
}

void *sk_iter_start(seq_file *seq, loff_t *pos)
{
    auto *priv = static_cast<sk_iter_priv *>(seq->private_data);
    // Held until stop: the elements shown are read under it.
    rcu_read_lock();
    const u32 skip = priv->skip_elems;
    // The latest element was found but may not have been shown before the buffer ended, so it is
    // handed out again. If it was the second of its bucket, skip_elems is 2 and becomes 1: one
    // element is skipped and the second is returned.
    priv->skip_elems = skip ? skip - 1 : 0;
    local_storage_elem *e = iter_find(priv, nullptr);
    // Position 0 is left as soon as there is an element; an empty map stays at 0.
    if (e && !*pos)
        ++*pos;
    return e;
}

void *sk_iter_next(seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return iter_find(static_cast<sk_iter_priv *>(seq->private_data), static_cast<local_storage_elem *>(v));
}

// Runs the attached program for one element, or once without one when the walk ends. No program to
// run counts as success.
int sk_iter_show_one(seq_file *seq, local_storage_elem *e, bool in_stop)
{
    auto *priv = static_cast<sk_iter_priv *>(seq->private_data);
    bpf_iter_meta_rec meta = {};
    meta.seq = seq;
    bpf_prog *prog = bpf_iter_current_prog(&meta, in_stop);
    if (!prog)
        return 0;
    sk_iter_ctx ctx = {};
    ctx.meta.ptr = &meta;
    ctx.map.ptr = priv->map;
    if (e) {
        // The socket may have let go of the element since it was found, so this can be null even
        // for a real element, and programs have to test it.
        ctx.sk.ptr = elem_sock(e);
        ctx.value.ptr = e->sdata.data;
    }
    return bpf_iter_prog_run(prog, &ctx);
}

int sk_iter_show(seq_file *seq, void *v) { return sk_iter_show_one(seq, static_cast<local_storage_elem *>(v), false); }

void sk_iter_stop(seq_file *seq, void *v)
{
    // A null element means that the walk is complete, and the program gets its closing call. A
    // stop in the middle of the walk, with a full buffer, skips that call.
    if (!v)
        (void)sk_iter_show_one(seq, nullptr, true);
    // Pairs with the lock taken in start, which is why it runs on both paths.
    rcu_read_unlock();
}

int sk_iter_init_priv(void *p, bpf_iter_aux *aux)
{
    auto *priv = static_cast<sk_iter_priv *>(p);
    // Each open iterator holds its own reference besides the one of the link, so the map stays
    // while a reader is open even after a detach.
    bpf_map_inc_with_uref(aux->map);
    priv->map = aux->map;
    priv->bucket_id = 0;
    priv->skip_elems = 0;
    return 0;
}

void sk_iter_fini_priv(void *p) { bpf_map_put_user_ref(static_cast<sk_iter_priv *>(p)->map); }

// On success the map reference moves into aux and lives until sk_iter_detach; each refusal after
// the lookup drops it again.
int sk_iter_attach(bpf_prog *prog, const bpf_iter_params *params, bpf_iter_aux *aux)
{
    if (!params->map_fd)
        return -EBADF;
    bpf_map *map = bpf_map_get_by_fd_with_uref((int)params->map_fd);
    if (IS_ERR(map))
        return (int)PTR_ERR(map);
    if (map->map_type != 24) {
        bpf_map_put_user_ref(map);
        return -EINVAL;
    }
    // The value is handed over as a writable buffer: neither kind of
    // access may reach past it.
    const u32 largest = prog->aux->max_ro_access > prog->aux->max_rw_access ? prog->aux->max_ro_access
                                                                              : prog->aux->max_rw_access;
    // Checked once here against the value size of this map, because the program was loaded before
    // the map was known.
    if (largest > map->value_size) {
        bpf_map_put_user_ref(map);
        return -EACCES;
    }
    aux->map = map;
    return 0;
}

void sk_iter_detach(bpf_iter_aux *aux) { bpf_map_put_user_ref(aux->map); }

void sk_iter_fdinfo(const bpf_iter_aux *aux, seq_file *m) { seq_printf(m, "map_id:\t%u\n", aux->map->id); }

int sk_iter_link_info(const bpf_iter_aux *aux, bpf_cmd_attr *info)
{
    bpf_attr_set_u32(info, 28, aux->map->id);
    return 0;
}

constexpr seq_ops sk_iter_seq_ops = {sk_iter_start, sk_iter_stop, sk_iter_next, sk_iter_show};
constexpr bpf_iter_seq_desc sk_iter_seq_desc = {&sk_iter_seq_ops, sk_iter_init_priv, sk_iter_fini_priv,
                                                sizeof(sk_iter_priv)};

// The two described arguments are the socket and the value, at offsets 16 and 24 of sk_iter_ctx,
// after the 8-byte meta and map slots. Moving a field there means changing these offsets. Both are
// marked as possibly null because the closing call passes neither.
constinit bpf_iter_target_reg sk_storage_iter_reg = {
    .target_name = "bpf_sk_storage_map",
    .link_attach_hook = sk_iter_attach,
    .link_detach_hook = sk_iter_detach,
    .fdinfo_hook = sk_iter_fdinfo,
    .link_info_hook = sk_iter_link_info,
    .ctx_arg_cnt = 2,
    .ctx_arg_desc = {{16, RT_BTF_ID_OR_NULL, 0}, {24, RT_RDWR_BUF_OR_NULL, 0}},
    .seq_desc = &sk_iter_seq_desc,
};

// ---- diagnostics ----

int diag_put_one(skbuff *skb, local_storage_data *sdata)
{
    bpf_local_storage_map *smap = READ_ONCE(sdata->smap);
    netlink_attribute *nla_stg = nla_nest_start(skb, DIAG_STORAGE);
    if (!nla_stg)
        return -EMSGSIZE;
    if (nla_put_u32(skb, DIAG_MAP_ID, smap->map.id))
        goto fail;
    {
        netlink_attribute *v = nla_reserve(skb, DIAG_MAP_VALUE, (int)smap->map.value_size);
        if (!v)
            goto fail;
        // A value with a lock inside is copied under that lock, so the reader gets one consistent
        // state.
        if (bpf_map_has_lock(&smap->map))
            bpf_map_value_copy_locked(&smap->map, nla_data(v), sdata->data, true);
        else
            bpf_map_value_copy(&smap->map, nla_data(v), sdata->data);
    }
    nla_nest_end(skb, nla_stg);
    return 0;
fail:
    nla_nest_cancel(skb, nla_stg);
    return -EMSGSIZE;
}

// The 12 bytes are the nest header (4) and the map id attribute (8). The value adds its own 4-byte
// header, rounded up to 4: a 10-byte value takes 16, so 28 in all. This must match what
// diag_put_one writes.
u32 diag_value_size(const bpf_map *map) { return 12 + ((map->value_size + 4 + 3) & ~3u); }

} // namespace

// Connects the shared engine to sockets: the charge, uncharge and owner hooks tell it who pays and
// where the record hangs, and the system call entries translate a descriptor into a socket.
constinit const bpf_map_operations sk_storage_map_ops = {
    .map_check_attr = local_storage_map_check_attr,
    .map_create = sk_storage_map_alloc,
    .map_free = sk_storage_map_free,
    .map_next_key = sk_storage_next_key,
    .map_lookup_sys = sk_storage_lookup_sys,
    .map_update = sk_storage_update_sys,
    .map_delete = sk_storage_delete_sys,
    .map_check_btf = local_storage_map_check_key_type,
    .map_storage_charge = sk_charge,
    .map_storage_uncharge = sk_uncharge,
    .map_owner_storage = sk_storage_ptr,
};

// Returns the socket's value, creating it only when flags is 1. A null result covers bad
// arguments, no value, a dying socket and a failed creation alike.
void *bpf_sk_storage_get(bpf_map *map, sock *sk, const void *value, u64 flags)
{
    if (!sk || !full_sock(sk) || flags > 1)
        return nullptr;
    if (local_storage_data *sdata = sk_storage_lookup(sk, map, true))
        return sdata->data;
    // A socket on its way out gets no new value.
    if (flags == 1 && refcount_inc_not_zero(&sk->sk_refcnt)) {
        // The value was missing a moment ago, but another CPU may have added one since.
        // BPF_NOEXIST refuses to replace it, and the caller then gets null.
        local_storage_data *sdata = local_storage_update(sk, smap_of(map), value, BPF_NOEXIST);
        sock_put(sk);
        return IS_ERR(sdata) ? nullptr : sdata->data;
    }
    return nullptr;
}

long bpf_sk_storage_delete(bpf_map *map, sock *sk)
{
    if (!sk || !full_sock(sk))
        return -EINVAL;
    // A count of zero means the socket is being torn down and its values go with it, so there is
    // nothing left for the caller to delete.
    if (!refcount_inc_not_zero(&sk->sk_refcnt))
        return -ENOENT;
    const int err = sk_storage_del(sk, map);
    sock_put(sk);
    return err;
}

constinit const bpf_helper_proto bpf_sk_storage_get_proto = {
    .func = get_fn,
    .pkt_access = 0,
    .ret_type = HR_MAP_VALUE_OR_NULL,
    .arg_type = {HA_MAP, HA_KPTR_SOCK_COMMON, HA_MAP_VALUE_OR_NULL, HA_ANY, HA_NONE},
    .arg_btf_id = {},
    .ret_btf_id = nullptr,
    .allowed = nullptr,
};

// Differs from the entry above only in the second argument: the program passes its context, and
// get_fn uses that pointer as the socket itself.
constinit const bpf_helper_proto bpf_sk_storage_get_cg_sock_proto = {
    .func = get_fn,
    .pkt_access = 0,
    .ret_type = HR_MAP_VALUE_OR_NULL,
    .arg_type = {HA_MAP, HA_CTX, HA_MAP_VALUE_OR_NULL, HA_ANY, HA_NONE},
    .arg_btf_id = {},
    .ret_btf_id = nullptr,
    .allowed = nullptr,
};

constinit const bpf_helper_proto bpf_sk_storage_delete_proto = {
    .func = delete_fn,
    .pkt_access = 0,
    .ret_type = HR_INT,
    .arg_type = {HA_MAP, HA_KPTR_SOCK_COMMON, HA_NONE, HA_NONE, HA_NONE},
    .arg_btf_id = {},
    .ret_btf_id = nullptr,
    .allowed = nullptr,
};

// Empties the storage when the socket goes away.
void sk_storage_release_all(sock *sk)
{
    rcu_read_lock();
    local_storage_owner *ls = storage_of(sk);
    if (!ls) {
        rcu_read_unlock();
        return;
    }
    bool free_record = false;
    lock_bh(&ls->lock);
    while (hlist_node *n = ls->list.first) {
        local_storage_elem *e = hlist_entry(n, local_storage_elem, snode);
        // The map first, so the map's own teardown never finds it half gone.
        local_storage_elem_unlink_map(e);
        // Overwritten on each pass: what counts is the answer for the last element, whose removal
        // leaves the record empty.
        free_record = local_storage_elem_unlink_owner(ls, e, true);
    }
    unlock_bh(&ls->lock);
    rcu_read_unlock();
    // Done after the unlock because the lock lies inside the record, and through RCU because
    // readers may still be looking at it.
    if (free_record)
        call_rcu(&ls->rcu, storage_free_rcu);
}

// Copies the listener's values to a new connection, limited to maps created with BPF_F_CLONE. On
// an error the copies already attached stay on newsk and are released with its storage.
int sk_storage_clone_to(const sock *listener, sock *newsk)
{
    // The new socket started as a copy of the listener and may hold the listener's pointer.
    // Without this reset both would use, and later release, the same record.
    newsk->sk_bpf_storage = nullptr;
    int ret = 0;
    rcu_read_lock();
    local_storage_owner *ls = storage_of(listener);
    local_storage_owner *new_ls = nullptr;
    for (hlist_node *n = ls ? READ_ONCE(ls->list.first) : nullptr; n; n = READ_ONCE(n->next)) {
        local_storage_elem *e = hlist_entry(n, local_storage_elem, snode);
        bpf_local_storage_map *smap = READ_ONCE(e->sdata.smap);
        if (!smap || !(smap->map.map_flags & BPF_F_CLONE))
            continue;
        // A map being freed is left behind.
        bpf_map *map = bpf_map_inc_not_zero(&smap->map);
        if (IS_ERR(map))
            continue;
        local_storage_elem *copy = local_storage_elem_alloc(smap, newsk, nullptr, true);
        if (!copy) {
            // Each way out of the loop body after this point has to give back the map reference
            // taken above.
            bpf_map_put(map);
            ret = -ENOMEM;
            break;
        }
        if (bpf_map_has_lock(map))
            bpf_map_value_copy_locked(map, copy->sdata.data, e->sdata.data, true);
        else
            bpf_map_value_copy(map, copy->sdata.data, e->sdata.data);
        if (!new_ls) {
            // The first copy creates the record and is attached along with it; later copies are
            // linked to that record under its lock. In both cases the value is filled in before
            // the element can be seen.
            const int r = local_storage_attach_owner(newsk, smap, copy);
            if (r) {
                kfree(copy);
                // The copy was charged to newsk when it was allocated and never got attached, so
                // the charge is returned by hand.
                sk_uncharge(nullptr, newsk, smap->elem_size);
                bpf_map_put(map);
                ret = r == -EAGAIN ? -ENOMEM : r;
                break;
            }
            new_ls = storage_of(newsk);
        } else {
            lock_bh(&new_ls->lock);
            local_storage_elem_link_map(smap, copy);
            local_storage_elem_link_owner(new_ls, copy);
            unlock_bh(&new_ls->lock);
        }
        bpf_map_put(map);
    }
    rcu_read_unlock();
    return ret;
}

// Turns the requested map descriptors into a set of held maps, in two passes: the first checks
// lengths and counts, so that the array can be sized, and the second takes the references. A
// request without descriptors gives an empty set, which bpf_sk_storage_diag_put reads as all maps.
sk_storage_diag_set *bpf_sk_storage_diag_alloc(const netlink_attribute *nla_stgs)
{
    if (!bpf_capable())
        return ERR_PTR<sk_storage_diag_set>(-EPERM);
    const netlink_attribute *nla;
    int rem;
    u32 count = 0;
    nla_for_each_attr(nla, static_cast<const netlink_attribute *>(nla_data(nla_stgs)), nla_len(nla_stgs), rem)
    {
        if (nla_type(nla) != DIAG_MAP_FD)
            continue;
        // A 4-byte attribute header and a 4-byte descriptor.
        if (nla->len != 8)
            return ERR_PTR<sk_storage_diag_set>(-EINVAL);
        count++;
    }
    auto *diag = static_cast<sk_storage_diag_set *>(
        kzalloc(sizeof(sk_storage_diag_set) + sizeof(bpf_map *) * count, GFP_KERNEL | __GFP_NOWARN));
    if (!diag)
        return ERR_PTR<sk_storage_diag_set>(-ENOMEM);
    nla_for_each_attr(nla, static_cast<const netlink_attribute *>(nla_data(nla_stgs)), nla_len(nla_stgs), rem)
    {
        if (nla_type(nla) != DIAG_MAP_FD)
            continue;
        bpf_map *map = bpf_map_get_by_fd((int)nla_get_u32(nla));
        int err = 0;
        if (IS_ERR(map)) {
            err = (int)PTR_ERR(map);
        } else if (map->map_type != 24) {
            err = -EINVAL;
        } else {
            // Naming a map twice is refused; otherwise its value would be reported twice.
            for (u32 i = 0; i < diag->count; i++)
                if (diag->maps[i] == map)
                    err = -EEXIST;
        }
        if (err) {
            if (!IS_ERR(map))
                bpf_map_put(map);
            // Count covers only the maps stored so far, so this drops exactly those references;
            // the map at hand was put just above.
            bpf_sk_storage_diag_free(diag);
            return ERR_PTR<sk_storage_diag_set>(err);
        }
        diag->maps[diag->count++] = map;
    }
    return diag;
}

void bpf_sk_storage_diag_free(sk_storage_diag_set *diag)
{
    if (!diag)
        return;
    for (u32 i = 0; i < diag->count; i++)
        bpf_map_put(diag->maps[i]);
    kfree(diag);
}

// Writes the socket's values for the chosen maps, or for all when the set is null or empty.
// res_diag_size gets the full size needed even if the buffer was too small, so the caller can
// retry with a larger one. With -EMSGSIZE the values that did fit remain in the message.
int bpf_sk_storage_diag_put(sk_storage_diag_set *diag, sock *sk, skbuff *skb, int stg_type,
                            unsigned int *res_diag_size)
{
    *res_diag_size = 0;
    rcu_read_lock();
    local_storage_owner *ls = storage_of(sk);
    if (!ls || hlist_empty(&ls->list)) {
        rcu_read_unlock();
        return 0;
    }
    int err = 0;
    netlink_attribute *nla_stgs = nla_nest_start(skb, stg_type);
    if (!nla_stgs)
        err = -EMSGSIZE; // keep counting: the size tells the caller what to ask for
    // Starts with the header of the outer nest. A single 10-byte value adds 28 and gives 32.
    unsigned int size = 4;
    bool written = false;
    auto report = [&](local_storage_data *sdata) {
        size += diag_value_size(&READ_ONCE(sdata->smap)->map);
        if (!nla_stgs)
            return;
        if (diag_put_one(skb, sdata))
            err = -EMSGSIZE;
        else
            written = true;
    };
    if (diag && diag->count) {
        for (u32 i = 0; i < diag->count; i++)
            if (local_storage_data *sdata = local_storage_lookup(ls, smap_of(diag->maps[i]), false))
                report(sdata);
    } else {
        for (hlist_node *n = READ_ONCE(ls->list.first); n; n = READ_ONCE(n->next))
            report(&hlist_entry(n, local_storage_elem, snode)->sdata);
    }
    rcu_read_unlock();
    if (nla_stgs) {
        if (written)
            nla_nest_end(skb, nla_stgs);
        else
            nla_nest_cancel(skb, nla_stgs);
    }
    // Only the header was counted, so none of the chosen maps has a value here. That is success
    // with size 0, even if the nest could not be opened.
    if (size == 4)
        return 0;
    *res_diag_size = size;
    return err;
}

int bpf_sk_storage_iter_init() { return bpf_iter_target_register(&sk_storage_iter_reg); }

void bpf_sk_storage_iter_exit() { bpf_iter_target_unregister(&sk_storage_iter_reg); }

late_startup_call(bpf_sk_storage_iter_init);
