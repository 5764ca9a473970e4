// The XDP core's redirect: the map helper that records a target, carrying
// out a recorded redirect for driver XDP (frames into device-map and
// CPU-map bulk queues, flushed at the end of the poll) and for generic
// XDP (packet buffers sent straight out), the entry every XDP program is
// called through, and the warning for actions a caller cannot carry out.
#include <net/dev_xdp.h>
#include <net/dev_path.h>
#include <net/filter_bpf.h>
#include <net/xdp_maps.h>
#include <morvu/bpf.h>
#include <morvu/bpf_dispatcher.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/sched_clock.h>
#include <morvu/skbuff.h>

namespace {

constexpr u32 BPF_MAP_TYPE_XSKMAP = 17;

// Takes the recorded map and target, leaving none behind.
void *take_map(bpf_redirect_info *ri, u32 *index, void **fwd)
{
    // Exchanged rather than read, so a recorded redirect is used at most once and
    // xdp_redirect_map_forget cannot clear the map between a read and a write. A null result means
    // that index is an interface index, not a map key.
    void *map = __atomic_exchange_n(&ri->map, nullptr, __ATOMIC_SEQ_CST);
    *index = ri->tgt_index;
    *fwd = ri->tgt_value;
    ri->tgt_index = 0;
    ri->tgt_value = nullptr;
    return map;
}

bool is_devmap(u32 type) { return type == BPF_MAP_TYPE_DEVMAP || type == BPF_MAP_TYPE_DEVMAP_HASH; }

} // namespace

constinit bpf_dispatcher xdp_dispatcher = {
    .lock = SLEEP_MUTEX_INITIALIZER(xdp_dispatcher.lock),
    .func = nullptr,
    .progs = {},
    .num_progs = 0,
    .image = nullptr,
    .image_off = 0,
    .ksym = {},
};

u32 bpf_dispatcher_xdp_func(const void *ctx, const bpf_insn *insns, bpf_run_fn func) { return func(ctx, insns); }

u32 bpf_prog_run_xdp(const bpf_prog *prog, xdp_buffer *xdp)
{
    // The clock is read only while statistics are enabled, which keeps the usual path to a single
    // call.
    if (likely(static_key_count(&bpf_stats_enabled_key) <= 0))
        return bpf_dispatcher_xdp_func(xdp, prog->insnsi, prog->run_entry);
    const u64 start = sched_clock();
    const u32 act = bpf_dispatcher_xdp_func(xdp, prog->insnsi, prog->run_entry);
    // A program without a statistics record still runs and its action is returned; only the
    // accounting is skipped.
    if (bpf_prog_stats_rec *st = prog->aux ? prog->aux->run_stats : nullptr) {
        st->run_cnt++;
        st->run_time_ns += sched_clock() - start;
    }
    return act;
}

void xdp_dispatcher_switch(bpf_prog *prev, bpf_prog *prog) { bpf_dispatcher_update(&xdp_dispatcher, prev, prog); }

u64 bpf_xdp_redirect_map(bpf_map *map, u32 key, u64 flags)
{
    // flags doubles as the action for a failed lookup: with flags 2 a missing key returns 2,
    // XDP_PASS. Values above 3 are refused, so a miss can never return XDP_REDIRECT without a
    // target.
    if (flags > 3)
        return XDP_ABORTED;
    bpf_redirect_info *ri = &bpf_redirect_state;
    void *entry = nullptr;
    switch (map->map_type) {
    case BPF_MAP_TYPE_DEVMAP: entry = devmap_lookup_fast(map, key); break;
    case BPF_MAP_TYPE_DEVMAP_HASH: entry = devmap_hash_lookup_fast(map, key); break;
    case BPF_MAP_TYPE_CPUMAP: entry = cpumap_lookup_fast(map, key); break;
    default: break;
    }
    if (!entry) {
        // Drops a redirect recorded earlier, so that a failed lookup does not leave an old map
        // behind.
        __atomic_store_n(&ri->map, nullptr, __ATOMIC_RELAXED);
        return flags;
    }
    ri->flags = (u32)flags;
    ri->tgt_index = key;
    ri->tgt_value = entry;
    // A non-null map is what makes the redirect functions treat tgt_value as an entry of that map,
    // so the target is filled in first.
    __atomic_store_n(&ri->map, static_cast<void *>(map), __ATOMIC_RELAXED);
    return XDP_REDIRECT;
}

int xdp_do_redirect(net_device *dev, xdp_buffer *xdp, bpf_prog *)
{
    u32 index;
    void *fwd;
    auto *map = static_cast<bpf_map *>(take_map(&bpf_redirect_state, &index, &fwd));
    if (map) {
        // The map type decides what fwd really points to, so each cast must match the lookup made
        // in bpf_xdp_redirect_map.
        if (is_devmap(map->map_type))
            return devmap_enqueue_frame(static_cast<dtab_entry *>(fwd), xdp, dev);
        if (map->map_type == BPF_MAP_TYPE_CPUMAP)
            return cpumap_enqueue_frame(static_cast<cpu_map_entry *>(fwd), xdp, dev);
        if (map->map_type == BPF_MAP_TYPE_XSKMAP)
            return -EOPNOTSUPP;
        return -EBADRQC;
    }
    // Needs an RCU read section, which also keeps target alive during the enqueue. The index is
    // looked up in the namespace of the receiving device.
    net_device *target = dev_get_by_index_rcu(dev_net(dev), (int)index);
    if (!target)
        return -EINVAL;
    return xdp_enqueue_to_device(target, xdp, dev);
}

void xdp_do_flush()
{
    devmap_flush_pending();
    cpumap_flush_pending();
}

// Accepts only device maps and plain interface targets; a CPU map ends in -EBADRQC.
int xdp_generic_redirect(net_device *dev, skbuff *skb, xdp_buffer *, bpf_prog *prog)
{
    u32 index;
    void *fwd;
    auto *map = static_cast<bpf_map *>(take_map(&bpf_redirect_state, &index, &fwd));
    if (map) {
        if (is_devmap(map->map_type))
            return devmap_generic_redirect(static_cast<dtab_entry *>(fwd), skb, prog);
        if (map->map_type == BPF_MAP_TYPE_XSKMAP)
            return -ENOTSUPP_ERR;
        return -EBADRQC;
    }
    net_device *target = dev_get_by_index_rcu(dev_net(dev), (int)index);
    if (!target)
        return -EINVAL;
    if (!(target->flags & IFF_UP))
        return -ENETDOWN;
    // With an mtu of 1500 and a 14-byte link header, up to 1518 bytes pass. All checks come before
    // skb->dev is changed, so a refused packet still names its old device.
    if (skb->len > target->mtu + target->hard_header_len + 4)
        return -EMSGSIZE;
    skb->dev = target;
    xdp_generic_xmit_skb(skb, prog);
    return 0;
}

// Never reset here, so only the first invalid action is logged, whichever program or device caused
// it.
bool xdp_invalid_action_warned;

void bpf_warn_invalid_xdp_action(u32 act)
{
    if (xdp_invalid_action_warned)
        return;
    xdp_invalid_action_warned = true;
    // Actions up to XDP_REDIRECT (4) exist but the caller cannot carry them out; 7, for example,
    // is no action at all and prints "Illegal".
    pr_warn("%s XDP return value %u, expect packet loss!\n", act > XDP_REDIRECT ? "Illegal" : "Driver unsupported",
            act);
}

// Clears the recorded map only if it is still this one, so a redirect recorded for another map is
// kept.
void xdp_redirect_map_forget(bpf_map *map)
{
    void *expected = map;
    __atomic_compare_exchange_n(&bpf_redirect_state.map, &expected, nullptr, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
}
