// BPF helpers on what a packet carries beside its bytes: its socket's class
// id and cgroup, its route's realm, its checksum state and IPsec path, the
// ECN mark of its IP header; and the redirect of a clone.
#include <net/filter_skb_meta.h>
#include <net/cls_cgroup.h>
#include <net/dst.h>
#include <net/filter_bpf.h>
#include <net/filter_sock.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <morvu/bpf.h>
#include <morvu/bpf_maps.h>
#include <morvu/byteorder.h>
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/checksum.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>

namespace {

constexpr u32 CGROUP_ARRAY_MAP = 8;
constexpr u64 CSUM_LEVEL_QUERY = 0, CSUM_LEVEL_INC = 1, CSUM_LEVEL_DEC = 2, CSUM_LEVEL_RESET = 3;
constexpr u8 MAX_CSUM_LEVEL = 3;
constexpr u8 ECN_MASK = 3;

const sock *full_sk(const skbuff *skb) { return bpf_sk_fullsock(skb->sk); }

// The ones'-complement sum of a 16-bit field after one covered 16-bit
// word changed from old to now (all in the same byte order).
u16 csum16_replace(u16 check, u16 old, u16 now)
{
    u32 sum = (u32)(u16)~check + (u16)~old + now;
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

} // namespace

long bpf_clone_redirect(skbuff *skb, u32 ifindex, u64 flags)
{
    if (flags & ~(u64)BPF_F_INGRESS)
        return -EINVAL;
    net_device *dev = skb->dev ? dev_get_by_index_rcu(dev_net(skb->dev), (int)ifindex) : nullptr;
    if (!dev)
        return -EINVAL;
    skbuff *clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone)
        return -ENOMEM;
    // The program goes on with the original: its later writes must not
    // show in the copy sent away.
    if (skb_ensure_writable(skb, (int)skb_headlen(skb))) {
        kfree_skb(clone);
        return -ENOMEM;
    }
    return skb_bpf_redirect_dev(clone, dev, (u32)flags);
}

u32 bpf_get_route_realm(const skbuff *skb)
{
    const dst *d = skb_dst(skb);
    return d ? d->tclassid : 0;
}

long bpf_skb_under_cgroup(const skbuff *skb, bpf_map *map, u32 index)
{
    const sock *sk = full_sk(skb);
    if (!sk)
        return -ENOENT;
    if (map->map_type != CGROUP_ARRAY_MAP)
        return -EINVAL;
    if (index >= map->max_entries)
        return -E2BIG;
    const bpf_array *a = container_of(map, bpf_array, map);
    const cgroup *want = reinterpret_cast<const cgroup *>((unsigned long)READ_ONCE(*bpf_fd_array_slot(a, index)));
    if (!want)
        return -EAGAIN;
    const cgroup *cg = socket_binding_cgroup(&sk->sk_cgrp_data);
    return cg && cgroup_is_descendant(cg, want) ? 1 : 0;
}

long bpf_csum_update(skbuff *skb, u32 csum)
{
    if (skb->ip_summed != ip_summed_complete)
        return -ENOTSUPP_ERR;
    skb->csum = csum_add(skb->csum, csum);
    return (long)skb->csum;
}

long bpf_csum_level(skbuff *skb, u64 level)
{
    const bool unnecessary = skb->ip_summed == ip_summed_unnecessary;
    switch (level) {
    case CSUM_LEVEL_QUERY:
        return unnecessary ? skb->csum_level : -EACCES;
    case CSUM_LEVEL_INC:
        if (unnecessary) {
            if (skb->csum_level < MAX_CSUM_LEVEL)
                skb->csum_level++;
        } else if (skb->ip_summed == ip_summed_none) {
            skb->ip_summed = ip_summed_unnecessary;
            skb->csum_level = 0;
        }
        return 0;
    case CSUM_LEVEL_DEC:
        if (unnecessary) {
            if (skb->csum_level == 0)
                skb->ip_summed = ip_summed_none;
            else
                skb->csum_level--;
        }
        return 0;
    case CSUM_LEVEL_RESET:
        skb->csum_level = 0;
        return 0;
    default:
        return -EINVAL;
    }
}

long bpf_skb_get_xfrm_state(const skbuff *skb, u32 index, void *to, u32 size, u64 flags)
{
    const sec_path *sp = skb_sec_path(skb);
    if (!sp || flags || size != sizeof(bpf_xfrm_state_rec) || index >= (u32)sp->len ||
        index >= SEC_PATH_STATES) {
        memset(to, 0, size);
        return -EINVAL;
    }
    const xfrm_state *x = sp->xvec[index];
    bpf_xfrm_state_rec rec = {};
    rec.reqid = x->props.reqid;
    rec.spi = x->id.spi;
    rec.family = x->props.family;
    // An IPv4 remote takes the first word, as the record's readers expect.
    memcpy(rec.remote, &x->id.daddr, x->props.family == 10 ? 16 : 4);
    memcpy(to, &rec, sizeof rec);
    return 0;
}

u64 bpf_skb_cgroup_id(const skbuff *skb)
{
    const sock *sk = full_sk(skb);
    return sk ? bpf_sk_cgroup_id(sk) : 0;
}

u64 bpf_skb_ancestor_cgroup_id(const skbuff *skb, int level)
{
    const sock *sk = full_sk(skb);
    return sk ? bpf_sk_ancestor_cgroup_id(sk, level) : 0;
}

long bpf_skb_ecn_set_ce(skbuff *skb)
{
    // Tags still in the packet sit at the network header.
    __be16 proto = skb->protocol;
    int off = skb_network_offset(skb);
    for (int depth = 0; eth_type_vlan(proto) && depth < 8; depth++) {
        if (off < 0 || (u32)off + 4 > skb_headlen(skb))
            return 0;
        memcpy(&proto, skb->data + off + 2, 2);
        off += 4;
    }
    u32 hlen;
    if (proto == cpu_to_be16(ETH_P_IP))
        hlen = 20;
    else if (proto == cpu_to_be16(ETH_P_IPV6))
        hlen = 40;
    else
        return 0;
    if (off < 0 || (u32)off + hlen > skb_headlen(skb))
        return 0;
    if (skb_ensure_writable(skb, off + (int)hlen))
        return 0;
    u8 *h = skb->data + off;
    if (hlen == 20) {
        const u8 ecn = h[1] & ECN_MASK;
        if (!ecn)
            return 0;
        if (ecn == ECN_MASK)
            return 1;
        const u16 old = get_unaligned_be16(h);
        h[1] |= ECN_MASK;
        put_unaligned_be16(csum16_replace(get_unaligned_be16(h + 10), old, get_unaligned_be16(h)), h + 10);
        return 1;
    }
    // The traffic class straddles the first two bytes: ECN is bits 4-5
    // of the second.
    const u8 ecn = (h[1] >> 4) & ECN_MASK;
    if (!ecn)
        return 0;
    if (ecn == ECN_MASK)
        return 1;
    const u32 before = csum_partial(h, 4, 0);
    h[1] |= ECN_MASK << 4;
    if (skb->ip_summed == ip_summed_complete)
        skb->csum = csum_block_add(csum_block_sub(skb->csum, before, (size_t)off), csum_partial(h, 4, 0), (size_t)off);
    return 1;
}

u32 bpf_skb_cgroup_classid(const skbuff *skb)
{
    const sock *sk = full_sk(skb);
    return sk ? sock_cgroup_classid(&sk->sk_cgrp_data) : 0;
}

namespace {

template <typename T> T *ptr(u64 v) { return reinterpret_cast<T *>((uintptr_t)v); }
skbuff *skb_arg(u64 v) { return ptr<skbuff>(v); }

u64 clone_redirect_fn(u64 c, u64 ifindex, u64 flags, u64, u64)
{
    return (u64)bpf_clone_redirect(skb_arg(c), (u32)ifindex, flags);
}
u64 get_cgroup_classid_fn(u64 c, u64, u64, u64, u64) { return task_get_classid(skb_arg(c)); }
u64 route_realm_fn(u64 c, u64, u64, u64, u64) { return bpf_get_route_realm(skb_arg(c)); }
u64 under_cgroup_fn(u64 c, u64 map, u64 index, u64, u64)
{
    return (u64)bpf_skb_under_cgroup(skb_arg(c), ptr<bpf_map>(map), (u32)index);
}
u64 csum_update_fn(u64 c, u64 csum, u64, u64, u64) { return (u64)bpf_csum_update(skb_arg(c), (u32)csum); }
u64 xfrm_state_fn(u64 c, u64 index, u64 to, u64 size, u64 flags)
{
    return (u64)bpf_skb_get_xfrm_state(skb_arg(c), (u32)index, ptr<void>(to), (u32)size, flags);
}
u64 skb_cgroup_id_fn(u64 c, u64, u64, u64, u64) { return bpf_skb_cgroup_id(skb_arg(c)); }
u64 skb_ancestor_fn(u64 c, u64 level, u64, u64, u64) { return bpf_skb_ancestor_cgroup_id(skb_arg(c), (int)level); }
u64 ecn_set_ce_fn(u64 c, u64, u64, u64, u64) { return (u64)bpf_skb_ecn_set_ce(skb_arg(c)); }
u64 csum_level_fn(u64 c, u64 level, u64, u64, u64) { return (u64)bpf_csum_level(skb_arg(c), level); }
u64 skb_cgroup_classid_fn(u64 c, u64, u64, u64, u64) { return bpf_skb_cgroup_classid(skb_arg(c)); }

constexpr bpf_helper_proto mk(u64 (*fn)(u64, u64, u64, u64, u64), u32 a0, u32 a1 = HA_NONE, u32 a2 = HA_NONE,
                              u32 a3 = HA_NONE, u32 a4 = HA_NONE)
{
    return bpf_helper_proto{
        .func = fn,
        .pkt_access = 0,
        .ret_type = HR_INT,
        .arg_type = {a0, a1, a2, a3, a4},
        .arg_btf_id = {},
        .ret_btf_id = nullptr,
        .allowed = nullptr,
    };
}

} // namespace

constinit const bpf_helper_proto bpf_clone_redirect_proto = mk(clone_redirect_fn, HA_CTX, HA_ANY, HA_ANY);
constinit const bpf_helper_proto bpf_get_cgroup_classid_proto = mk(get_cgroup_classid_fn, HA_CTX);
constinit const bpf_helper_proto bpf_get_route_realm_proto = mk(route_realm_fn, HA_CTX);
constinit const bpf_helper_proto bpf_skb_under_cgroup_proto = mk(under_cgroup_fn, HA_CTX, HA_MAP, HA_ANY);
constinit const bpf_helper_proto bpf_csum_update_proto = mk(csum_update_fn, HA_CTX, HA_ANY);
constinit const bpf_helper_proto bpf_skb_get_xfrm_state_proto =
    mk(xfrm_state_fn, HA_CTX, HA_ANY, HA_MEM_OUT, HA_SIZE, HA_ANY);
constinit const bpf_helper_proto bpf_skb_cgroup_id_proto = mk(skb_cgroup_id_fn, HA_CTX);
constinit const bpf_helper_proto bpf_skb_ancestor_cgroup_id_proto = mk(skb_ancestor_fn, HA_CTX, HA_ANY);
constinit const bpf_helper_proto bpf_skb_ecn_set_ce_proto = mk(ecn_set_ce_fn, HA_CTX);
constinit const bpf_helper_proto bpf_csum_level_proto = mk(csum_level_fn, HA_CTX, HA_ANY);
constinit const bpf_helper_proto bpf_skb_cgroup_classid_proto = mk(skb_cgroup_classid_fn, HA_CTX);
