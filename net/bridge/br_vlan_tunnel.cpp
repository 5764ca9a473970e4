// VLAN-to-tunnel mapping on ports with the VLAN tunnel flag: each mapped
// VLAN of the port carries a tunnel metadata destination with its key.
// Changes hold rtnl_lock; the packet steps read under RCU.
#include <net/br_private.h>
#include <net/if_vlan.h>
#include <net/dst.h>
#include <net/route.h>
#include <net/lwtunnel.h>
#include <net/ip_tunnels.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>

namespace {

// Translates between tunnel keys and VLAN tags on a port. Each mapped VLAN is found in two ways:
// ingress looks it up by key in the group's hash table, and egress starts from the VLAN entry and
// takes its metadata destination. Adding and removing a mapping must therefore keep the table,
// tunnel_key and tunnel_meta in step.
constexpr rhashtable_params br_vlan_tunnel_rht_params = {
    .nelem_hint = 3,
    .key_len = sizeof(u64),
    .key_offset = __builtin_offsetof(bridge_vlan, tunnel_key),
    .head_offset = __builtin_offsetof(bridge_vlan, tunnel_node),
    .max_size = VLAN_N_VID,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

constexpr u16 TUNNEL_KEY = 0x0004;
constexpr u8 IP_TUNNEL_INFO_BRIDGE = 0x04;

// Builds the destination that egress attaches to frames. The id is stored as it is given, so the
// caller passes it in network byte order; null means no memory.
metadata_dst *tunnel_meta_alloc(u64 key)
{
    metadata_dst *md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_ATOMIC);
    if (!md)
        return nullptr;
    tunnel_info_record *info = &md->u.tun_info;
    info->tun_id = key;
    info->tun_flags = cpu_to_be16(TUNNEL_KEY);
    info->mode = IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_BRIDGE;
    return md;
}

} // namespace

int br_vlan_tunnel_table_init(bridge_vlan_group *vg)
{
    return rhashtable_init(&vg->tunnel_table, &br_vlan_tunnel_rht_params);
}

void br_vlan_tunnel_table_destroy(bridge_vlan_group *vg) { rhashtable_destroy(&vg->tunnel_table); }

// Does nothing for an unmapped VLAN, so the flush can call it on each entry.
void br_vlan_tunnel_unmap(bridge_vlan_group *vg, bridge_vlan *v)
{
    if (!v->tunnel_meta)
        return;
    (void)rhashtable_remove_fast(&vg->tunnel_table, &v->tunnel_node);
    // Cleared only after the removal above, because the table needs the key to find the entry's
    // chain.
    v->tunnel_key = 0;
    metadata_dst *md = v->tunnel_meta;
    rcu_assign_pointer(v->tunnel_meta, static_cast<metadata_dst *>(nullptr));
    // The pointer is unpublished before the reference goes, so new readers cannot pick up the old
    // destination.
    dst_release(&md->dst);
}

// A VLAN holds one mapping and has to be unmapped before it gets another id.
int br_vlan_tunnel_map_add(bridge_port *p, u16 vid, u32 tun_id)
{
    ASSERT_RTNL();
    bridge_vlan_group *vg = rtnl_dereference(p->vlan_group);
    bridge_vlan *v = br_vlan_find_entry(vg, vid);
    if (!v)
        return -EINVAL;
    if (v->tunnel_meta)
        return -EEXIST;
    const u64 key = cpu_to_be64((u64)tun_id);
    metadata_dst *md = tunnel_meta_alloc(key);
    if (!md)
        return -EINVAL;
    rcu_assign_pointer(v->tunnel_meta, md);
    v->tunnel_key = key;
    // The key must be set by now, since it is what gets hashed. The insert also refuses a key that
    // is already present, so an id leads to a single VLAN of the port, and a refusal undoes both
    // fields.
    int err = rhashtable_lookup_insert_fast(&vg->tunnel_table, &v->tunnel_node);
    if (err) {
        v->tunnel_key = 0;
        rcu_assign_pointer(v->tunnel_meta, static_cast<metadata_dst *>(nullptr));
        dst_release(&md->dst);
        return err;
    }
    return 0;
}

int br_vlan_tunnel_map_delete(bridge_port *p, u16 vid)
{
    ASSERT_RTNL();
    bridge_vlan_group *vg = rtnl_dereference(p->vlan_group);
    bridge_vlan *v = br_vlan_find_entry(vg, vid);
    if (!v)
        return -ENOENT;
    br_vlan_tunnel_unmap(vg, v);
    return 0;
}

void br_vlan_tunnel_map_flush(bridge_port *p)
{
    ASSERT_RTNL();
    bridge_vlan_group *vg = rtnl_dereference(p->vlan_group);
    if (!vg)
        return;
    bridge_vlan *v;
    list_for_each_entry(v, &vg->sorted_list, list)
        br_vlan_tunnel_unmap(vg, v);
}

// Turns the tunnel key of a received frame into a VLAN tag. Frames without tunnel data, with a tag
// of their own or with an unknown key pass unchanged, and the result is 0 in all cases.
int br_vlan_tunnel_ingress(skbuff *skb, bridge_port *p, bridge_vlan_group *vg)
{
    if (!vg)
        return 0;
    const tunnel_info_record *info = skb_tunnel_info(skb);
    if (!info)
        return 0;
    if (skb->vlan_tag_present || eth_type_vlan(skb->protocol))
        return 0;
    // Copied out because info points into the destination that is dropped below.
    const u64 key = info->tun_id;
    auto *v = static_cast<bridge_vlan *>(rhashtable_lookup_fast(&vg->tunnel_table, &key, br_vlan_tunnel_rht_params));
    if (!v)
        return 0;
    skb_dst_drop(skb);
    __vlan_hwaccel_put_tag(skb, p->br->vlan_proto, v->vid);
    // The flow cache must not learn the frame as it came.
    BR_INPUT_SKB_CB(skb)->offload = 0;
    return 0;
}

// Replaces the VLAN tag with the mapped tunnel destination. Unmapped VLANs and untagged frames are
// left alone; an error comes only from removing the tag.
int br_vlan_tunnel_egress(skbuff *skb, bridge_vlan *v)
{
    if (!v || !v->tunnel_key || !skb->vlan_tag_present)
        return 0;
    skb_dst_drop(skb);
    int err = skb_vlan_pop(skb);
    if (err)
        return err;
    BR_INPUT_SKB_CB(skb)->offload = 0;
    metadata_dst *md = rcu_dereference(v->tunnel_meta);
    // An unmap on another CPU may be dropping the last reference, so the hold can fail; the frame
    // then goes on without a destination.
    if (md && dst_hold_safe(&md->dst))
        skb_dst_set(skb, &md->dst);
    return 0;
}
