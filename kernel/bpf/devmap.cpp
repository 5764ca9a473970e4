// Device maps: network devices as map values, the targets of XDP
// redirects. Frames are collected per device in a bulk queue of 16 and
// handed to the driver's XDP transmit at the end of the receive poll. One
// processor: one bulk queue per device and one flush list.
#include <net/xdp_maps.h>
#include <net/dev_xdp.h>
#include <morvu/skbuff.h>
#include <net/filter_bpf.h>
#include <morvu/bpf_map.h>
#include <morvu/bpf_prog.h>
#include <morvu/netdevice.h>
#include <morvu/bitops.h>
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/nsproxy.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/spinlock.h>
#include <morvu/rcupdate.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <net/net_namespace.h>

// Keeps device entries in an array or a hash and sends redirected XDP frames to the devices they
// name. A map update builds an entry that holds references to its device and optional program,
// then publishes it; removal unlinks it and frees it after a grace period. On the redirect path,
// devmap_enqueue_frame runs the entry's program, checks the device and adds the frame to the
// device's bulk queue, which sits on dev_flush_list until devmap_flush_pending sends it.
// dev_map_list lets the unregister event find entries that refer to a leaving device.
static constinit LIST_HEAD(dev_map_list);
// Guards additions to and removals from dev_map_list; the unregister walk reads the list under RCU
// instead.
static constinit DEFINE_SPINLOCK(dev_map_lock);
static constinit LIST_HEAD(dev_flush_list);

static bpf_dtab *dtab_of(bpf_map *map) { return reinterpret_cast<bpf_dtab *>(map); }

static u32 key_of(const void *key)
{
    u32 k;
    memcpy(&k, key, sizeof(k));
    return k;
}

// ---- creation and destruction ----

static bpf_map *devmap_create(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    if (!capable(CAP_NET_ADMIN))
        return ERR_PTR<bpf_map>(-EPERM);
    const u32 vs = bpf_attr_u32(attr, value_size);
    const u32 max = bpf_attr_u32(attr, max_entries);
    const u32 flags = bpf_attr_u32(attr, map_flags);
    const int node = (flags & BPF_F_NUMA_NODE) ? (int)bpf_attr_u32(attr, numa_node) : -1;
    // The map record is aligned as the map layer wants it.
    auto *dtab = static_cast<bpf_dtab *>(bpf_map_mem_alloc(sizeof(bpf_dtab), node));
    if (!dtab)
        return ERR_PTR<bpf_map>(-ENOMEM);
    if (!max || bpf_attr_u32(attr, key_size) != 4 || (vs != 4 && vs != 8) ||
        (flags & ~(BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY))) {
        bpf_map_mem_free(dtab);
        return ERR_PTR<bpf_map>(-EINVAL);
    }
    bpf_map_init_from_create_attr(&dtab->map, attr);
    // A lookup hands out a pointer into the entry's value.
    dtab->map.map_flags |= BPF_F_RDONLY_PROG;
    if (dtab->map.map_type == BPF_MAP_TYPE_DEVMAP_HASH) {
        // Rounding 2^31 + 1 up gives 2^32, which does not fit the u32 n_buckets and would become
        // 0.
        if (max > (1u << 31)) {
            bpf_map_mem_free(dtab);
            return ERR_PTR<bpf_map>(-EINVAL);
        }
        // A power of two lets dev_map_index_hash mask instead of divide: max 5 gives 8 buckets,
        // and key 13 goes to 13 & 7 = 5.
        dtab->n_buckets = (u32)roundup_pow_of_two(max);
        dtab->dev_index_head =
            static_cast<hlist_head *>(bpf_map_mem_alloc((u64)dtab->n_buckets * sizeof(hlist_head), node));
        if (!dtab->dev_index_head) {
            bpf_map_mem_free(dtab);
            return ERR_PTR<bpf_map>(-ENOMEM);
        }
        for (u32 i = 0; i < dtab->n_buckets; i++)
            INIT_HLIST_HEAD(&dtab->dev_index_head[i]);
        // The array kind needs no such lock, as its slots change by atomic exchange.
        spin_lock_init(&dtab->index_lock);
    } else {
        dtab->netdev_map = static_cast<dtab_entry **>(bpf_map_mem_alloc((u64)max * sizeof(dtab_entry *), node));
        if (!dtab->netdev_map) {
            bpf_map_mem_free(dtab);
            return ERR_PTR<bpf_map>(-ENOMEM);
        }
    }
    // Listed last, when the storage is ready, because the unregister event may walk the map from
    // this moment.
    spin_lock(&dev_map_lock);
    list_add_tail(&dtab->list, &dev_map_list);
    spin_unlock(&dev_map_lock);
    return &dtab->map;
}

// Gives back the references devmap_entry_create took. A direct call requires that no reader is
// left; otherwise it comes through devmap_entry_free_rcu.
static void devmap_entry_release(dtab_entry *e)
{
    if (e->xdp_prog)
        bpf_prog_put(e->xdp_prog);
    dev_put(e->dev);
    kfree(e);
}

static void devmap_entry_free_rcu(rcu_callback_node *rcu) { devmap_entry_release(container_of(rcu, dtab_entry, rcu)); }

// Unlinking first hides the map from device events, forgetting it hides it from redirects, and the
// grace period lets both finish. After that, entries can be released directly, without call_rcu.
static void devmap_destroy(bpf_map *map)
{
    bpf_dtab *dtab = dtab_of(map);
    spin_lock(&dev_map_lock);
    list_del(&dtab->list);
    spin_unlock(&dev_map_lock);
    xdp_redirect_map_forget(map);
    synchronize_rcu();
    // Every entry freed earlier is gone before the storage is.
    rcu_barrier();
    if (map->map_type == BPF_MAP_TYPE_DEVMAP_HASH) {
        for (u32 i = 0; i < dtab->n_buckets; i++) {
            hlist_node *n = dtab->dev_index_head[i].first;
            while (n) {
                hlist_node *next = n->next;
                devmap_entry_release(hlist_entry(n, dtab_entry, index_hlist));
                n = next;
            }
        }
        bpf_map_mem_free(dtab->dev_index_head);
    } else {
        for (u32 i = 0; i < map->max_entries; i++)
            if (dtab->netdev_map[i])
                devmap_entry_release(dtab->netdev_map[i]);
        bpf_map_mem_free(dtab->netdev_map);
    }
    bpf_map_mem_free(dtab);
}

// ---- entries ----

static dtab_entry *devmap_entry_create(net_namespace *net, bpf_dtab *dtab, const devmap_val *val, unsigned int idx,
                                       int prog_fd)
{
    // Atomic, because devmap_hash_update calls this with index_lock held and interrupts off.
    auto *e = static_cast<dtab_entry *>(kzalloc(sizeof(dtab_entry), GFP_ATOMIC | __GFP_NOWARN));
    if (!e)
        return ERR_PTR<dtab_entry>(-ENOMEM);
    e->dev = dev_get_by_index(net, (int)val->ifindex);
    if (!e->dev) {
        kfree(e);
        return ERR_PTR<dtab_entry>(-EINVAL);
    }
    if (prog_fd > 0) {
        bpf_prog *prog = bpf_prog_get_type_dev(prog_fd, BPF_PROG_TYPE_XDP, false);
        // A program of the wrong attach type was still obtained with a reference, so it is put
        // back; an error pointer has nothing to put.
        if (IS_ERR(prog) || prog->expected_attach != BPF_XDP_DEVMAP) {
            if (!IS_ERR(prog))
                bpf_prog_put(prog);
            dev_put(e->dev);
            kfree(e);
            return ERR_PTR<dtab_entry>(-EINVAL);
        }
        e->xdp_prog = prog;
        e->val.prog_id = prog->aux->prog_id;
    }
    e->idx = idx;
    e->dtab = dtab;
    e->val.ifindex = val->ifindex;
    return e;
}

// Interface indexes are per namespace, so the index is looked up in that of the calling task.
static net_namespace *caller_net() { return get_current()->ns_proxy->net_ns; }

// The value as user space gave it: the interface index and, when the
// value has room for it, a program descriptor (0 or negative for none).
static void read_value(const bpf_map *map, const void *value, devmap_val *val, int *prog_fd)
{
    // With a 4-byte value the upper half stays zero and the descriptor reads as 0, none.
    u8 buf[8] = {};
    memcpy(buf, value, map->value_size);
    memcpy(&val->ifindex, buf, 4);
    s32 fd;
    memcpy(&fd, buf + 4, 4);
    *prog_fd = fd;
    val->prog_id = 0;
}

static int devmap_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
    bpf_dtab *dtab = dtab_of(map);
    const u32 i = key_of(key);
    if (flags > BPF_EXIST)
        return -EINVAL;
    if (i >= map->max_entries)
        return -E2BIG;
    if (flags == BPF_NOEXIST)
        return -EEXIST; // every slot exists
    devmap_val val;
    int prog_fd;
    read_value(map, value, &val, &prog_fd);
    dtab_entry *e = nullptr;
    // Index 0 empties the slot, so a program given with it has no device to belong to and is
    // refused.
    if (!val.ifindex) {
        if (prog_fd > 0)
            return -EINVAL;
    } else {
        e = devmap_entry_create(caller_net(), dtab, &val, i, prog_fd);
        if (IS_ERR(e))
            return (int)PTR_ERR(e);
    }
    // Atomic, since the unregister event may clear the same slot without a lock; the old entry
    // goes to exactly one side, which frees it once.
    dtab_entry *old = xchg(&dtab->netdev_map[i], e);
    if (old)
        call_rcu(&old->rcu, devmap_entry_free_rcu);
    return 0;
}

static int devmap_delete(bpf_map *map, const void *key)
{
    bpf_dtab *dtab = dtab_of(map);
    const u32 i = key_of(key);
    if (i >= map->max_entries)
        return -EINVAL;
    dtab_entry *old = xchg(&dtab->netdev_map[i], (dtab_entry *)nullptr);
    if (old)
        call_rcu(&old->rcu, devmap_entry_free_rcu);
    return 0;
}

// Callers need to stay in an RCU read section for as long as they use the entry, because update
// and delete free it after a grace period.
dtab_entry *devmap_lookup_fast(bpf_map *map, u32 key)
{
    if (key >= map->max_entries)
        return nullptr;
    return __atomic_load_n(&dtab_of(map)->netdev_map[key], __ATOMIC_ACQUIRE);
}

static void *devmap_lookup(bpf_map *map, const void *key)
{
    dtab_entry *e = devmap_lookup_fast(map, key_of(key));
    return e ? &e->val : nullptr;
}

// With max_entries 4: null gives 0, 0 gives 1, 3 gives -ENOENT, and an out-of-range 9 starts over
// at 0.
static int devmap_next_key(bpf_map *map, const void *key, void *next_key)
{
    u32 next = 0;
    if (key) {
        const u32 i = key_of(key);
        if (i < map->max_entries) {
            if (i == map->max_entries - 1)
                return -ENOENT;
            next = i + 1;
        }
    }
    memcpy(next_key, &next, 4);
    return 0;
}

// ---- the hash kind ----

static hlist_head *dev_map_index_hash(bpf_dtab *dtab, u32 idx) { return &dtab->dev_index_head[idx & (dtab->n_buckets - 1)]; }

// Scans one bucket's chain. The hash update and delete call it with index_lock held, so their
// result cannot be unlinked before they act on it.
dtab_entry *devmap_hash_lookup_fast(bpf_map *map, u32 key)
{
    bpf_dtab *dtab = dtab_of(map);
    dtab_entry *e;
    hlist_for_each_entry(e, dev_map_index_hash(dtab, key), index_hlist)
        if (e->idx == key)
            return e;
    return nullptr;
}

static void *devmap_hash_lookup(bpf_map *map, const void *key)
{
    dtab_entry *e = devmap_hash_lookup_fast(map, key_of(key));
    return e ? &e->val : nullptr;
}

// Order is by bucket, then along the chain. With 8 buckets and keys 5 and 13 added in that order,
// both land in bucket 5 and new entries go to the head: null gives 13, 13 gives 5, and 5 gives
// -ENOENT. A key no longer present restarts the walk at bucket 0, so keys may be seen twice if the
// map changes meanwhile.
static int devmap_hash_next_key(bpf_map *map, const void *key, void *next_key)
{
    bpf_dtab *dtab = dtab_of(map);
    u32 bucket = 0;
    if (key) {
        const u32 idx = key_of(key);
        dtab_entry *e = devmap_hash_lookup_fast(map, idx);
        if (e) {
            if (hlist_node *n = e->index_hlist.next) {
                u32 k = hlist_entry(n, dtab_entry, index_hlist)->idx;
                memcpy(next_key, &k, 4);
                return 0;
            }
            bucket = (idx & (dtab->n_buckets - 1)) + 1;
        }
    }
    for (; bucket < dtab->n_buckets; bucket++) {
        if (hlist_node *n = dtab->dev_index_head[bucket].first) {
            u32 k = hlist_entry(n, dtab_entry, index_hlist)->idx;
            memcpy(next_key, &k, 4);
            return 0;
        }
    }
    return -ENOENT;
}

static int devmap_hash_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
    bpf_dtab *dtab = dtab_of(map);
    const u32 idx = key_of(key);
    devmap_val val;
    int prog_fd;
    read_value(map, value, &val, &prog_fd);
    if (flags > BPF_EXIST || !val.ifindex)
        return -EINVAL;
    unsigned long irq;
    // Held from the lookup to the insertion, so two updates of one key cannot both find it absent,
    // and items keeps matching the chains.
    spin_lock_irqsave(&dtab->index_lock, irq);
    dtab_entry *old = devmap_hash_lookup_fast(map, idx);
    if (old && flags == BPF_NOEXIST) {
        spin_unlock_irqrestore(&dtab->index_lock, irq);
        return -EEXIST;
    }
    // Built before the capacity check, so a bad device or program gives -EINVAL even when the map
    // is full.
    dtab_entry *e = devmap_entry_create(caller_net(), dtab, &val, idx, prog_fd);
    if (IS_ERR(e)) {
        spin_unlock_irqrestore(&dtab->index_lock, irq);
        return (int)PTR_ERR(e);
    }
    // Replacing leaves items as it is, so a full map still accepts new values for keys it holds.
    if (old) {
        hlist_del(&old->index_hlist);
    } else if (dtab->items >= map->max_entries) {
        spin_unlock_irqrestore(&dtab->index_lock, irq);
        call_rcu(&e->rcu, devmap_entry_free_rcu);
        return -E2BIG;
    } else {
        dtab->items++;
    }
    hlist_add_head(&e->index_hlist, dev_map_index_hash(dtab, idx));
    spin_unlock_irqrestore(&dtab->index_lock, irq);
    if (old)
        call_rcu(&old->rcu, devmap_entry_free_rcu);
    return 0;
}

static int devmap_hash_delete(bpf_map *map, const void *key)
{
    bpf_dtab *dtab = dtab_of(map);
    unsigned long irq;
    spin_lock_irqsave(&dtab->index_lock, irq);
    dtab_entry *old = devmap_hash_lookup_fast(map, key_of(key));
    if (!old) {
        spin_unlock_irqrestore(&dtab->index_lock, irq);
        return -ENOENT;
    }
    dtab->items--;
    hlist_del(&old->index_hlist);
    spin_unlock_irqrestore(&dtab->index_lock, irq);
    call_rcu(&old->rcu, devmap_entry_free_rcu);
    return 0;
}

bool devmap_allows_program(const bpf_map *map)
{
    return (map->map_type == BPF_MAP_TYPE_DEVMAP || map->map_type == BPF_MAP_TYPE_DEVMAP_HASH) &&
           map->value_size != 4;
}

// ---- the redirect path ----

static void dev_bulk_send(dev_bulk_queue *bq, u32 flags)
{
    if (!bq->count)
        return;
    int sent = bq->dev->dev_ops->ndo_xdp_xmit(bq->dev, (int)bq->count, reinterpret_cast<void **>(bq->q), flags);
    // A refusal sent nothing: every frame comes back here. Otherwise the
    // driver disposed of what it did not send.
    if (sent < 0)
        for (unsigned int i = 0; i < bq->count; i++)
            xdp_return_frame_rx_napi(bq->q[i]);
    bq->count = 0;
    bq->dev_rx = nullptr;
    list_del_init(&bq->flush_node);
}

void devmap_flush_pending()
{
    dev_bulk_queue *bq, *tmp;
    list_for_each_entry_safe(bq, tmp, &dev_flush_list, flush_node)
        dev_bulk_send(bq, 1);
}

static void dev_bulk_enqueue(net_device *dev, xdp_frame *xdpf, net_device *dev_rx)
{
    auto *bq = static_cast<dev_bulk_queue *>(dev->xdp_bulkq);
    // Frame 17 finds count at 16: the batch is sent, count returns to 0 and the queue leaves the
    // list, then the frame goes into q[0] and the queue is listed again.
    if (bq->count == DEV_MAP_BULK_SIZE)
        dev_bulk_send(bq, 0);
    if (!bq->dev_rx)
        bq->dev_rx = dev_rx;
    bq->q[bq->count++] = xdpf;
    if (list_empty(&bq->flush_node))
        list_add(&bq->flush_node, &dev_flush_list);
}

// The checks come before the conversion, which writes a frame header into the buffer's headroom; a
// buffer they refuse is thus unchanged, and nothing has been queued.
int xdp_enqueue_to_device(net_device *dev, xdp_buffer *xdp, net_device *dev_rx)
{
    if (!dev->dev_ops || !dev->dev_ops->ndo_xdp_xmit || !dev->xdp_bulkq)
        return -EOPNOTSUPP;
    if (!(dev->flags & IFF_UP))
        return -ENETDOWN;
    // With an mtu of 1500 and a 14-byte Ethernet header, 1518 bytes pass and 1519 give -EMSGSIZE.
    if ((unsigned int)(xdp->data_end - xdp->data) > dev->mtu + dev->hard_header_len + 4)
        return -EMSGSIZE;
    xdp_frame *xdpf = xdp_convert_buff_to_frame(xdp);
    if (!xdpf)
        return -EOVERFLOW;
    dev_bulk_enqueue(dev, xdpf, dev_rx);
    return 0;
}

// The entry's own program first; out of line, so that the plain enqueue
// below is a tail branch without a frame.
static noinline int devmap_run_then_enqueue(dtab_entry *dst, xdp_buffer *xdp, net_device *dev_rx)
{
    xdp->data_meta = xdp->data + 1; // no metadata past this point
    u32 act = bpf_prog_run_xdp(dst->xdp_prog, xdp);
    switch (act) {
    case XDP_PASS:
        break;
    // Verdicts such as XDP_TX or XDP_REDIRECT are not carried out at this second stage: they are
    // reported and the buffer is dropped.
    default:
        bpf_warn_invalid_xdp_action(act);
        [[fallthrough]];
    case XDP_ABORTED:
    case XDP_DROP:
        xdp_return_buff(xdp);
        // Success although nothing was sent: the buffer has been disposed of here, unlike on the
        // error returns of xdp_enqueue_to_device.
        return 0;
    }
    return xdp_enqueue_to_device(dst->dev, xdp, dev_rx);
}

int devmap_enqueue_frame(dtab_entry *dst, xdp_buffer *xdp, net_device *dev_rx)
{
    if (dst->xdp_prog)
        return devmap_run_then_enqueue(dst, xdp, dev_rx);
    return xdp_enqueue_to_device(dst->dev, xdp, dev_rx);
}

// The packet-buffer counterpart of xdp_enqueue_to_device: it uses no bulk queue and does not run
// the entry's own program. On an error skb is unchanged.
int devmap_generic_redirect(dtab_entry *dst, skbuff *skb, bpf_prog *prog)
{
    net_device *dev = dst->dev;
    if (!(dev->flags & IFF_UP))
        return -ENETDOWN;
    if (skb->len > dev->mtu + dev->hard_header_len + 4)
        return -EMSGSIZE;
    skb->dev = dev;
    xdp_generic_xmit_skb(skb, prog);
    return 0;
}

// ---- device events ----

static void dev_map_hash_remove_netdev(bpf_dtab *dtab, net_device *dev)
{
    unsigned long irq;
    spin_lock_irqsave(&dtab->index_lock, irq);
    // One device can sit under several keys, so the walk covers all buckets and does not stop at a
    // match.
    for (u32 i = 0; i < dtab->n_buckets; i++) {
        hlist_node *n = dtab->dev_index_head[i].first;
        while (n) {
            hlist_node *next = n->next;
            dtab_entry *e = hlist_entry(n, dtab_entry, index_hlist);
            if (e->dev == dev) {
                dtab->items--;
                hlist_del(&e->index_hlist);
                call_rcu(&e->rcu, devmap_entry_free_rcu);
            }
            n = next;
        }
    }
    spin_unlock_irqrestore(&dtab->index_lock, irq);
}

static int devmap_netdev_event(notifier_entry *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_REGISTER: {
        // A device without a transmit hook gets no queue, and xdp_enqueue_to_device then answers
        // -EOPNOTSUPP. An existing queue is kept, so a repeated event does not replace it.
        if (!dev->dev_ops || !dev->dev_ops->ndo_xdp_xmit || dev->xdp_bulkq)
            break;
        auto *bq = static_cast<dev_bulk_queue *>(kzalloc(sizeof(dev_bulk_queue), GFP_ATOMIC));
        if (!bq)
            return NOTIFY_BAD;
        INIT_LIST_HEAD(&bq->flush_node);
        bq->dev = dev;
        dev->xdp_bulkq = bq;
        break;
    }
    // Entries hold device references, so a leaving device must be taken out of the maps or those
    // references would stay.
    case NETDEV_UNREGISTER: {
        rcu_read_lock();
        // The head is no map: walk the links, not the records.
        for (list_head *l = dev_map_list.next; l != &dev_map_list; l = l->next) {
            bpf_dtab *dtab = container_of(l, bpf_dtab, list);
            if (dtab->map.map_type == BPF_MAP_TYPE_DEVMAP_HASH) {
                dev_map_hash_remove_netdev(dtab, dev);
                continue;
            }
            for (u32 i = 0; i < dtab->map.max_entries; i++) {
                dtab_entry *e = __atomic_load_n(&dtab->netdev_map[i], __ATOMIC_ACQUIRE);
                if (!e || e->dev != dev)
                    continue;
                // An update may have exchanged the slot since the load. The swap succeeds only if
                // e is still there, so the entry is freed by whoever took it out.
                if (__atomic_compare_exchange_n(&dtab->netdev_map[i], &e, (dtab_entry *)nullptr, false,
                                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
                    call_rcu(&e->rcu, devmap_entry_free_rcu);
            }
        }
        rcu_read_unlock();
        break;
    }
    default:
        break;
    }
    return NOTIFY_OK;
}

static constinit notifier_entry devmap_notifier = {devmap_netdev_event, nullptr, 0};

int devmap_init()
{
    return register_netdevice_notifier(&devmap_notifier);
}

constexpr bpf_map_operations dev_map_ops = {
    .map_create = devmap_create,
    .map_free = devmap_destroy,
    .map_next_key = devmap_next_key,
    .map_lookup = devmap_lookup,
    .map_update = devmap_update,
    .map_delete = devmap_delete,
    .map_template_equal = map_template_equal,
    .map_btf_name = "bpf_dtab",
};

// Both kinds share create and free, which branch on map_type. The keyed operations differ because
// here keys are arbitrary u32 values rather than slot numbers.
constexpr bpf_map_operations dev_map_hash_ops = {
    .map_create = devmap_create,
    .map_free = devmap_destroy,
    .map_next_key = devmap_hash_next_key,
    .map_lookup = devmap_hash_lookup,
    .map_update = devmap_hash_update,
    .map_delete = devmap_hash_delete,
    .map_template_equal = map_template_equal,
    .map_btf_name = "bpf_dtab",
};
