// VLAN memberships of a bridge and its ports: adding and removing them,
// the PVID, the bridge's VLAN protocol and the ingress, egress and learning
// rules the frame path applies. Configuration holds rtnl_lock; the frame
// rules run under RCU in softirq context and take no lock.
#include <net/br_private.h>
#include <net/if_vlan.h>
#include <net/ethernet.h>
#include <net/netlink.h>
#include <morvu/percpu.h>
#include <morvu/slab.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/hardirq.h>
#include <morvu/irqflags.h>

namespace {

// Ids are small and dense: a multiplicative hash is enough and keeps the
// frame path's one lookup cheap.
inline u32 vid_hash_of(u32 vid, u32 seed)
{
    // The product carries differences between low bits upwards, and the shift brings them down
    // again, so neighbouring ids spread well. vid_hash and vlan_entry must both use this function:
    // with different hashes a lookup would search the wrong bucket.
    const u32 h = (vid ^ seed) * 0x9e3779b1u;
    return h ^ (h >> 16);
}

u32 vid_hash(const void *data, u32, u32 seed) { return vid_hash_of(*static_cast<const u16 *>(data), seed); }

constexpr rhashtable_params br_vlan_rht_params = {
    .nelem_hint = 3,
    .key_len = sizeof(u16),
    .key_offset = __builtin_offsetof(bridge_vlan, vid),
    .head_offset = __builtin_offsetof(bridge_vlan, vlan_node),
    .max_size = VLAN_N_VID,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = vid_hash,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

constexpr unsigned int BITS_PER_WORD = sizeof(unsigned long) * 8;

bool vlan_proto_is_8021q(u16 proto) { return proto == cpu_to_be16(ETH_P_8021Q); }

// The memory comes zeroed. The frame path adds to it through the plain pointer, which relies on
// there being one processor, as br_vlan_counters_read does.
bridge_vlan_counters *counters_alloc()
{
    return static_cast<bridge_vlan_counters *>(
        __alloc_percpu_gfp(sizeof(bridge_vlan_counters), alignof(bridge_vlan_counters), GFP_KERNEL));
}

// The group an entry lives in, and the bridge and port it belongs to.
struct vlan_owner {
    bridge_priv *br;
    bridge_port *p;
    bridge_vlan_group *vg;
    net_device *dev;
};

// owner is untyped, and the entry's master bit says what is behind it, so that bit and owner must
// be set before an entry gets here. The group pointers need rtnl_lock.
vlan_owner owner_of(const bridge_vlan *v)
{
    if (br_vlan_is_master(v)) {
        auto *br = static_cast<bridge_priv *>(v->owner);
        return {br, nullptr, rtnl_dereference(br->vlan_group), br->dev};
    }
    auto *p = static_cast<bridge_port *>(v->owner);
    return {p->br, p, rtnl_dereference(p->vlan_group), p->dev};
}

// Request flag PVID makes the entry the group's PVID; its absence takes
// the PVID away from it. Only the untagged bit of the entry follows.
bool entry_set_flags(bridge_vlan *v, u16 flags)
{
    // The result tells callers whether there is something to announce. With PVID 1, a request for
    // id 10 with the PVID flag moves it to 10 and leaves entry 1 a plain member; a repeat for 10
    // without the flag sets it to 0.
    bridge_vlan_group *vg = owner_of(v).vg;
    const u16 old_flags = v->flags;
    bool changed = false;
    if (flags & BRIDGE_VLAN_INFO_PVID) {
        if (vg->pvid != v->vid) {
            // The copied state lets the ingress check judge an untagged frame without looking up
            // the entry.
            WRITE_ONCE(vg->pvid_stp_state, v->state);
            WRITE_ONCE(vg->pvid, v->vid);
            changed = true;
        }
    } else if (vg->pvid == v->vid) {
        WRITE_ONCE(vg->pvid, 0);
        changed = true;
    }
    if (flags & BRIDGE_VLAN_INFO_UNTAGGED)
        v->flags |= BRIDGE_VLAN_INFO_UNTAGGED;
    else
        v->flags &= (u16)~BRIDGE_VLAN_INFO_UNTAGGED;
    return changed || old_flags != v->flags;
}

void sorted_insert(bridge_vlan_group *vg, bridge_vlan *v)
{
    // Searching from the tail makes rising ids cheap to add. With 1, 5 and 20 present, 10 steps
    // over 20 and goes in behind 5. group_flush needs this order to join runs.
    list_head *pos = vg->sorted_list.prev;
    while (pos != &vg->sorted_list && list_entry(pos, bridge_vlan, list)->vid > v->vid)
        pos = pos->prev;
    __list_add(&v->list, pos, pos->next);
}

// Readers may be walking the list: the links stay intact until the free.
void sorted_remove(bridge_vlan *v) { __list_del_entry(&v->list); }

// Waits for the grace period because port entries may share these counters, and frames under RCU
// can still be counting through such an entry.
void master_free_rcu(rcu_callback_node *head)
{
    bridge_vlan *v = container_of(head, bridge_vlan, rcu);
    free_percpu(v->counters);
    kfree(v);
}

void port_entry_free_rcu(rcu_callback_node *head)
{
    bridge_vlan *v = container_of(head, bridge_vlan, rcu);
    // Shared counters belong to the bridge entry and are freed with it.
    if (v->own_flags & BR_VLFLAG_PER_PORT_STATS)
        free_percpu(v->counters);
    kfree(v);
}

// Drops one reference. The bridge's own membership holds one and so does every port entry of the
// id. With the bridge and two ports there are 3; when the bridge leaves, 2 remain and the entry
// stays as context for the ports.
void put_master(bridge_vlan *masterv)
{
    if (!masterv || !br_vlan_is_master(masterv)) {
        WARN_ON(masterv);
        return;
    }
    if (--masterv->master_refs)
        return;
    auto *br = static_cast<bridge_priv *>(masterv->owner);
    bridge_vlan_group *vg = rtnl_dereference(br->vlan_group);
    (void)rhashtable_remove_fast(&vg->vlan_table, &masterv->vlan_node);
    sorted_remove(masterv);
    call_rcu(&masterv->rcu, master_free_rcu);
}

// The bridge entry of vid with one more reference, made as a context
// entry when the bridge has none.
bridge_vlan *get_master(bridge_priv *br, u16 vid, netlink_ack_info *extack)
{
    bridge_vlan_group *vg = rtnl_dereference(br->vlan_group);
    bridge_vlan *masterv = br_vlan_find_entry(vg, vid);
    if (masterv) {
        masterv->master_refs++;
        return masterv;
    }
    // Flags 0 gives an entry without BRENTRY and with no reference yet; the caller's is set below.
    bool changed = false;
    if (br_vlan_bridge_add(br, vid, 0, &changed, extack))
        return nullptr;
    masterv = br_vlan_find_entry(vg, vid);
    if (WARN_ON(!masterv))
        return nullptr;
    masterv->master_refs = 1;
    return masterv;
}

// Puts a prepared entry into its group. Nothing can fail once the entry is in the hash table, so
// after an error no frame has seen it and the caller frees it without a grace period.
int entry_add(bridge_vlan *v, u16 flags, netlink_ack_info *extack)
{
    vlan_owner o = owner_of(v);
    bridge_priv *br = o.br;
    bridge_vlan *masterv = nullptr;
    int err;
    if (o.p) {
        err = vlan_vid_add(o.dev, br->vlan_proto, v->vid);
        if (err)
            return err;
        if (flags & BRIDGE_VLAN_INFO_MASTER) {
            bool changed = false;
            err = br_vlan_bridge_add(br, v->vid, flags | BRIDGE_VLAN_INFO_BRENTRY, &changed, extack);
            if (err)
                goto out_filt;
            if (changed)
                br_vlan_send_notify(br, nullptr, v->vid, 0, RTM_NEWVLAN);
        }
        masterv = get_master(br, v->vid, extack);
        if (!masterv) {
            err = -ENOMEM;
            goto out_filt;
        }
        v->master = masterv;
        // The own flag records who frees the counters, because the option itself says nothing
        // about entries made under an earlier setting.
        if (br_opt_get(br, BROPT_VLAN_STATS_PER_PORT)) {
            v->counters = counters_alloc();
            if (!v->counters) {
                err = -ENOMEM;
                goto out_filt;
            }
            v->own_flags |= BR_VLFLAG_PER_PORT_STATS;
        } else {
            v->counters = masterv->counters;
        }
    }
    // A context entry on the bridge is not usable, so it gets no local address and is not counted.
    if (br_vlan_should_use(v)) {
        err = br_fdb_local_insert_locked(br, o.p, o.dev->dev_addr, v->vid);
        if (err) {
            printk(KERN_ERR "%s: failed insert local address into bridge forwarding table\n", br->dev->name);
            goto out_filt;
        }
        o.vg->usable_count++;
    }
    v->state = BR_STATE_FORWARDING;
    err = rhashtable_lookup_insert_fast(&o.vg->vlan_table, &v->vlan_node);
    if (err)
        goto out_fdb;
    sorted_insert(o.vg, v);
    (void)entry_set_flags(v, flags);
    if (o.p)
        br_vlan_port_bind_update(o.p, v->vid);
    return 0;

out_fdb:
    if (br_vlan_should_use(v)) {
        br_fdb_drop_local_of_port(br, o.p, o.dev->dev_addr, v->vid);
        o.vg->usable_count--;
    }
out_filt:
    if (o.p) {
        vlan_vid_del(o.dev, br->vlan_proto, v->vid);
        if (v->own_flags & BR_VLFLAG_PER_PORT_STATS) {
            free_percpu(v->counters);
            v->own_flags &= (u16)~BR_VLFLAG_PER_PORT_STATS;
        }
        v->counters = nullptr;
        if (masterv) {
            put_master(masterv);
            v->master = nullptr;
        }
    }
    return err;
}

// A port entry leaves its group here. A bridge entry loses its BRENTRY bit and stays in the table
// until put_master drops the last reference, so ports can go on sharing its counters.
void entry_del(bridge_vlan *v)
{
    vlan_owner o = owner_of(v);
    // Read early, because a port entry is handed to call_rcu before the reference is dropped.
    bridge_vlan *masterv = o.p ? v->master : v;
    if (o.vg->pvid == v->vid)
        WRITE_ONCE(o.vg->pvid, 0);
    if (o.p)
        vlan_vid_del(o.dev, o.br->vlan_proto, v->vid);
    if (br_vlan_should_use(v)) {
        v->flags &= (u16)~BRIDGE_VLAN_INFO_BRENTRY;
        o.vg->usable_count--;
    }
    if (o.p) {
        const u16 vid = v->vid;
        br_vlan_tunnel_unmap(o.vg, v);
        (void)rhashtable_remove_fast(&o.vg->vlan_table, &v->vlan_node);
        sorted_remove(v);
        br_vlan_port_bind_update(o.p, vid);
        call_rcu(&v->rcu, port_entry_free_rcu);
    }
    put_master(masterv);
}

bridge_vlan_group *group_alloc()
{
    auto *vg = static_cast<bridge_vlan_group *>(kzalloc(sizeof(bridge_vlan_group), GFP_KERNEL));
    if (!vg)
        return nullptr;
    if (rhashtable_init(&vg->vlan_table, &br_vlan_rht_params)) {
        kfree(vg);
        return nullptr;
    }
    if (br_vlan_tunnel_table_init(vg)) {
        rhashtable_destroy(&vg->vlan_table);
        kfree(vg);
        return nullptr;
    }
    INIT_LIST_HEAD(&vg->sorted_list);
    return vg;
}

// Needs the group pointer cleared and a grace period over, since frames may still be searching the
// table until then.
void group_free(bridge_vlan_group *vg)
{
    WARN_ON(!list_empty(&vg->sorted_list));
    rhashtable_destroy(&vg->vlan_table);
    br_vlan_tunnel_table_destroy(vg);
    kfree(vg);
}

// Removes every entry, announcing each run of consecutive ids once.
void group_flush(bridge_priv *br, bridge_port *p, bridge_vlan_group *vg)
{
    WRITE_ONCE(vg->pvid, 0);
    // A start of 0 means that no run is open. Ids 10, 11, 12 and 20 give one message for 10 to 12,
    // sent when 20 is reached, and one for 20 after the loop.
    u16 start = 0, end = 0;
    bridge_vlan *v, *tmp;
    list_for_each_entry_safe(v, tmp, &vg->sorted_list, list)
    {
        const u16 vid = v->vid;
        entry_del(v);
        if (start && vid == end + 1) {
            end = vid;
            continue;
        }
        if (start)
            br_vlan_send_notify(br, p, start, end, RTM_DELVLAN);
        start = end = vid;
    }
    if (start)
        br_vlan_send_notify(br, p, start, end, RTM_DELVLAN);
}

// Moves the in-band position back: the tag goes into the frame after the
// source address. data is at the network header, the Ethernet header
// before it.
// Out of line: the frame path's common case carries our own tag.
noinline bool reinsert_tag(skbuff *skb)
{
    const int mac_len = (int)(skb->data - skb_mac_header(skb));
    if (mac_len < ETH_HLEN)
        return false;
    const unsigned int headroom = skb_headroom(skb) - (unsigned int)mac_len;
    if (headroom < VLAN_HLEN || skb_data_shared(skb)) {
        // A shared buffer is copied even if there is room, as the header gets rewritten. Missing
        // room is rounded up to 64 bytes: 0 missing adds 0, 2 missing adds 64.
        const int need = VLAN_HLEN > (int)headroom ? VLAN_HLEN - (int)headroom : 0;
        if (pskb_expand_head(skb, (need + 63) & ~63, 0, GFP_ATOMIC))
            return false;
    }
    // After both pushes data lies four bytes before the old header. The 12 address bytes move to
    // the front, which opens a gap at offset 12: the protocol goes to 12, the tag value to 14, and
    // the old type stays behind them at 16.
    skb_push(skb, (unsigned int)mac_len);
    skb_push(skb, VLAN_HLEN);
    memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
    memcpy(skb->data + 2 * ETH_ALEN, &skb->vlan_proto, 2);
    put_unaligned_be16(skb->vlan_tci, skb->data + 2 * ETH_ALEN + 2);
    skb_reset_mac_header(skb);
    // data now starts at the tag value and protocol names the foreign tag. The tag outside the
    // frame is cleared, as the frame would otherwise carry it twice.
    skb_pull(skb, ETH_HLEN);
    skb->protocol = skb->vlan_proto;
    skb->link_hdr_len = ETH_HLEN;
    __vlan_hwaccel_clear_tag(skb);
    return true;
}

// True while the entry looks as the default PVID setup made it: usable, untagged and the PVID.
// Once an administrator has changed one of these, the default PVID code leaves the entry alone.
bool vlan_is_default_pvid(bridge_vlan_group *vg, u16 vid)
{
    const bridge_vlan *v = br_vlan_find_entry(vg, vid);
    return v && vg->pvid == vid && br_vlan_should_use(v) && (v->flags & BRIDGE_VLAN_INFO_UNTAGGED);
}

void disable_default_pvid(bridge_priv *br)
{
    const u16 pvid = br->default_pvid;
    if (vlan_is_default_pvid(rtnl_dereference(br->vlan_group), pvid) && !br_vlan_bridge_delete(br, pvid))
        br_vlan_send_notify(br, nullptr, pvid, 0, RTM_DELVLAN);
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (vlan_is_default_pvid(rtnl_dereference(p->vlan_group), pvid) && !br_vlan_port_delete(p, pvid))
            br_vlan_send_notify(br, p, pvid, 0, RTM_DELVLAN);
    }
    br->default_pvid = 0;
}

bool bit_test(const unsigned long *map, unsigned int n) { return map[n / BITS_PER_WORD] & (1ul << (n % BITS_PER_WORD)); }
void bit_set(unsigned long *map, unsigned int n) { map[n / BITS_PER_WORD] |= 1ul << (n % BITS_PER_WORD); }

// An address set by the user wins. The octet depends on filtering and protocol, so this runs after
// either changes and before br_vlan_fwd_mask_update, which reads it.
void recalculate_group_addr(bridge_priv *br)
{
    if (br_opt_get(br, BROPT_GROUP_ADDR_SET))
        return;
    br_lock_bh(br);
    // A provider bridge uses its own group address.
    br->group_addr[5] = (br_opt_get(br, BROPT_VLAN_ENABLED) && !vlan_proto_is_8021q(br->vlan_proto)) ? 0x08 : 0x00;
    br_unlock_bh(br);
}

} // namespace

namespace {

// The table's lookup with the id kept in a register (the generic one
// takes the key's address, which costs the frame path a stack slot and
// its guard): the same hash, chains and move to a future table.
inline bridge_vlan *vlan_entry(bridge_vlan_group *vg, u16 vid)
{
    // The entry is returned after the read section here has ended, so the caller must hold
    // rtnl_lock or be in a read section of its own while using it.
    if (!vg)
        return nullptr;
    bridge_vlan *found = nullptr;
    rcu_read_lock();
    const rht_table *tbl = rcu_dereference(vg->vlan_table.tbl);
    do {
        rhash_link **bkt = rht_bucket(tbl, rht_bucket_index(tbl, vid_hash_of(vid, tbl->hash_rnd)));
        rhash_link *he;
        // A chain ends in a marker that belongs to its bucket. Another bucket's marker means an
        // entry was moved during the walk and part of the chain was missed, so the search starts
        // over.
        do {
            for (he = rht_ptr(bkt); !rht_is_a_nulls(he); he = READ_ONCE(he->next)) {
                bridge_vlan *v = static_cast<bridge_vlan *>(rht_obj(br_vlan_rht_params, he));
                if (v->vid == vid) {
                    found = v;
                    goto out;
                }
            }
        } while (he != rht_marker(bkt));
        // Makes sure that future_tbl is read after the chain; an entry that a resize had already
        // moved away is then found in the next table.
        smp_rmb();
        tbl = rcu_dereference(tbl->future_tbl);
    } while (tbl);
out:
    rcu_read_unlock();
    return found;
}

// The entry for vid when the group's first table is flat and holds it;
// null sends the caller to the general lookup (a nested table, a miss, a
// resize's next table). No call, so the frame path's checks around it
// save no registers.
[[gnu::always_inline]] inline bridge_vlan *vlan_entry_flat_hit(bridge_vlan_group *vg, u16 vid)
{
    if (!vg)
        return nullptr;
    bridge_vlan *found = nullptr;
    rcu_read_lock();
    const rht_table *tbl = rcu_dereference(vg->vlan_table.tbl);
    if (likely(!tbl->nest)) {
        rhash_link *he = rht_bucket_walk(&tbl->buckets[rht_bucket_index(tbl, vid_hash_of(vid, tbl->hash_rnd))],
                                         [vid](rhash_link *link) {
                                             return static_cast<bridge_vlan *>(rht_obj(br_vlan_rht_params, link))->vid == vid;
                                         });
        if (he)
            found = static_cast<bridge_vlan *>(rht_obj(br_vlan_rht_params, he));
    }
    rcu_read_unlock();
    return found;
}

} // namespace

bridge_vlan *br_vlan_find_entry(bridge_vlan_group *vg, u16 vid) { return vlan_entry(vg, vid); }

bool br_vlan_enabled(const net_device *br_dev)
{
    return br_opt_get(static_cast<const bridge_priv *>(netdev_priv(br_dev)), BROPT_VLAN_ENABLED);
}

// The group starts empty; the default PVID 1 is added by br_vlan_bridge_event_handler when the
// device registers.
int br_vlan_bridge_init(bridge_priv *br)
{
    bridge_vlan_group *vg = group_alloc();
    if (!vg)
        return -ENOMEM;
    br->vlan_proto = cpu_to_be16(ETH_P_8021Q);
    br->default_pvid = 1;
    rcu_assign_pointer(br->vlan_group, vg);
    return 0;
}

int br_vlan_port_init(bridge_port *p, netlink_ack_info *extack)
{
    bridge_vlan_group *vg = group_alloc();
    if (!vg)
        return -ENOMEM;
    // Published before the default PVID is added, since br_vlan_port_add finds the group through
    // the port. On failure it therefore has to be withdrawn and a grace period awaited before it
    // is freed.
    rcu_assign_pointer(p->vlan_group, vg);
    bridge_priv *br = p->br;
    if (br->default_pvid) {
        bool changed = false;
        int err = br_vlan_port_add(p, br->default_pvid, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED,
                                   &changed, extack);
        if (err) {
            rcu_assign_pointer(p->vlan_group, static_cast<bridge_vlan_group *>(nullptr));
            synchronize_rcu();
            group_free(vg);
            return err;
        }
        br_vlan_send_notify(br, p, br->default_pvid, 0, RTM_NEWVLAN);
    }
    return 0;
}

// The ports have to be flushed first, because an entry that a port still references stays in the
// list and makes group_free warn. The entries go while the group is still published, since
// entry_del reaches it through the bridge.
void br_vlan_bridge_flush(bridge_priv *br)
{
    ASSERT_RTNL();
    bridge_vlan_group *vg = rtnl_dereference(br->vlan_group);
    if (!vg)
        return;
    group_flush(br, nullptr, vg);
    rcu_assign_pointer(br->vlan_group, static_cast<bridge_vlan_group *>(nullptr));
    synchronize_rcu();
    group_free(vg);
}

void br_vlan_port_flush(bridge_port *p)
{
    ASSERT_RTNL();
    bridge_vlan_group *vg = rtnl_dereference(p->vlan_group);
    if (!vg)
        return;
    group_flush(p->br, p, vg);
    rcu_assign_pointer(p->vlan_group, static_cast<bridge_vlan_group *>(nullptr));
    synchronize_rcu();
    group_free(vg);
}

int br_vlan_bridge_add(bridge_priv *br, u16 vid, u16 flags, bool *changed, netlink_ack_info *extack)
{
    ASSERT_RTNL();
    *changed = false;
    bridge_vlan_group *vg = rtnl_dereference(br->vlan_group);
    bridge_vlan *v = br_vlan_find_entry(vg, vid);
    if (v) {
        // A context entry is there for ports that use the id. It becomes a membership when BRENTRY
        // is asked for: the bridge then takes its own reference and the entry counts as usable.
        if (!br_vlan_is_brentry(v)) {
            if (!(flags & BRIDGE_VLAN_INFO_BRENTRY))
                return -EINVAL;
            int err = br_fdb_local_insert_locked(br, nullptr, br->dev->dev_addr, vid);
            if (err) {
                printk(KERN_ERR "%s: failed to insert local address into bridge forwarding table\n",
                       br->dev->name);
                return err;
            }
            v->master_refs++;
            v->flags |= BRIDGE_VLAN_INFO_BRENTRY;
            vg->usable_count++;
            *changed = true;
        }
        if (entry_set_flags(v, flags))
            *changed = true;
        return 0;
    }
    v = static_cast<bridge_vlan *>(kzalloc(sizeof(bridge_vlan), GFP_KERNEL));
    if (!v)
        return -ENOMEM;
    v->counters = counters_alloc();
    if (!v->counters) {
        kfree(v);
        return -ENOMEM;
    }
    v->vid = vid;
    // The PVID is kept in the group and not in the entry, so its bit is masked out here. The
    // master bit has to be in place before entry_add, because owner_of decides by it.
    v->flags = (u16)((flags | BRIDGE_VLAN_INFO_MASTER) & ~BRIDGE_VLAN_INFO_PVID);
    v->owner = br;
    // A context entry starts at 0 and gets its first reference from get_master.
    if (flags & BRIDGE_VLAN_INFO_BRENTRY)
        v->master_refs = 1;
    int err = entry_add(v, flags, extack);
    if (err) {
        free_percpu(v->counters);
        kfree(v);
        return err;
    }
    *changed = true;
    return 0;
}

int br_vlan_port_add(bridge_port *p, u16 vid, u16 flags, bool *changed, netlink_ack_info *extack)
{
    ASSERT_RTNL();
    *changed = false;
    bridge_vlan *v = br_vlan_find_entry(rtnl_dereference(p->vlan_group), vid);
    if (v) {
        *changed = entry_set_flags(v, flags);
        return 0;
    }
    v = static_cast<bridge_vlan *>(kzalloc(sizeof(bridge_vlan), GFP_KERNEL));
    if (!v)
        return -ENOMEM;
    // The flags stay 0 at this point: a MASTER bit copied from the request would make owner_of
    // take the port for a bridge.
    v->vid = vid;
    v->owner = p;
    int err = entry_add(v, flags, extack);
    if (err) {
        kfree(v);
        return err;
    }
    *changed = true;
    return 0;
}

int br_vlan_bridge_delete(bridge_priv *br, u16 vid)
{
    ASSERT_RTNL();
    bridge_vlan_group *vg = rtnl_dereference(br->vlan_group);
    bridge_vlan *v = br_vlan_find_entry(vg, vid);
    if (!v || !br_vlan_is_brentry(v))
        return -ENOENT;
    br_fdb_drop_local_of_port(br, nullptr, br->dev->dev_addr, vid);
    br_fdb_remove_port_entries(br, nullptr, vid, false);
    br_vlan_tunnel_unmap(vg, v);
    entry_del(v);
    return 0;
}

int br_vlan_port_delete(bridge_port *p, u16 vid)
{
    ASSERT_RTNL();
    bridge_vlan *v = br_vlan_find_entry(rtnl_dereference(p->vlan_group), vid);
    if (!v)
        return -ENOENT;
    br_fdb_drop_local_of_port(p->br, p, p->dev->dev_addr, vid);
    br_fdb_remove_port_entries(p->br, p, vid, false);
    entry_del(v);
    return 0;
}

namespace {

noinline bool ingress_drop(skbuff **pskb)
{
    kfree_skb(*pskb);
    *pskb = nullptr;
    return false;
}

// The ingress check with filtering on, every case.
noinline bool ingress_filter(bridge_priv *br, bridge_vlan_group *vg, skbuff **pskb, u16 *vid, u8 *state)
{
    skbuff *skb = *pskb;
    // The egress checks go by this mark, so a frame taken in with filtering off still passes if
    // filtering is switched on before it leaves.
    BR_INPUT_SKB_CB(skb)->vlan_filtered = 1;
    const u16 proto = br->vlan_proto;
    // Moves a tag inside the frame to the frame's metadata, so that the rest deals with one form.
    // On failure the frame is already freed and *pskb null, hence the plain return.
    if (!skb->vlan_tag_present && skb->protocol == proto) {
        *pskb = skb = skb_vlan_untag(skb);
        if (!skb)
            return false;
    }
    bridge_vlan *v;
    *vid = 0;
    if (skb->vlan_tag_present) {
        *vid = skb->vlan_tci & VLAN_VID_MASK;
        if (skb->vlan_proto != proto) {
            // A foreign tag is data: the frame counts as untagged.
            if (!reinsert_tag(skb))
                goto drop;
            *vid = 0;
        }
    }
    if (!*vid) {
        // Covers untagged frames and priority tags. With PVID 10, a priority tag of 0xa000 becomes
        // 0xa00a and keeps its priority.
        const u16 pvid = br_get_pvid(vg);
        if (!pvid)
            goto drop;
        *vid = pvid;
        if (!skb->vlan_tag_present)
            __vlan_hwaccel_put_tag(skb, proto, pvid);
        else
            skb->vlan_tci |= pvid; // priority tag: keep PCP and DEI
        // Without statistics the group's copy of the state is enough. With them control goes on to
        // the lookup, since the counters are in the entry.
        if (!br_opt_get(br, BROPT_VLAN_STATS_ENABLED)) {
            if (*state == BR_STATE_FORWARDING) {
                *state = READ_ONCE(vg->pvid_stp_state);
                if (!br_vlan_state_allowed(*state, true))
                    goto drop;
            }
            return true;
        }
    }
    v = br_vlan_find_entry(vg, *vid);
    if (!v || !br_vlan_should_use(v))
        goto drop;
    // The VLAN's state matters just when the port itself is forwarding, and it is handed back in
    // place of the port's.
    if (*state == BR_STATE_FORWARDING) {
        *state = READ_ONCE(v->state);
        if (!br_vlan_state_allowed(*state, true))
            goto drop;
    }
    if (br_opt_get(br, BROPT_VLAN_STATS_ENABLED)) {
        v->counters->rx_bytes += skb->len;
        v->counters->rx_packets++;
    }
    return true;
drop:
    return ingress_drop(pskb);
}

} // namespace

// The ingress check with filtering on (br_vlan_ingress_check). A frame
// tagged by the bridge's protocol with a member VLAN it may use is
// admitted here with no call; every other frame, and a frame that would
// count in the VLAN statistics, takes the general check from the start.
bool br_vlan_ingress_filter(bridge_priv *br, bridge_vlan_group *vg, skbuff **pskb, u16 *vid, u8 *state)
{
    skbuff *skb = *pskb;
    const u16 id = skb->vlan_tci & VLAN_VID_MASK;
    if (skb->vlan_tag_present && skb->vlan_proto == br->vlan_proto && id &&
        !br_opt_get(br, BROPT_VLAN_STATS_ENABLED)) {
        const bridge_vlan *v = vlan_entry_flat_hit(vg, id);
        if (v && br_vlan_should_use(v)) {
            // Worked out in a local copy: nothing is written before the frame is admitted, so the
            // general check starts from untouched arguments.
            u8 s = *state;
            if (s == BR_STATE_FORWARDING)
                s = READ_ONCE(v->state);
            if (br_vlan_state_allowed(s, true)) {
                BR_INPUT_SKB_CB(skb)->vlan_filtered = 1;
                *vid = id;
                *state = s;
                return true;
            }
        }
    }
    return ingress_filter(br, vg, pskb, vid, state);
}

namespace {

// The egress check, and the entry that let a filtered frame out.
[[gnu::always_inline]] inline bool egress_allowed(const bridge_vlan_group *vg, const skbuff *skb, bridge_vlan **found)
{
    // An unfiltered frame passes with *found left as it was, so a caller that uses the entry has
    // to initialise it.
    if (!BR_INPUT_SKB_CB(const_cast<skbuff *>(skb))->vlan_filtered)
        return true;
    const u16 vid = skb->vlan_tag_present ? (skb->vlan_tci & VLAN_VID_MASK) : 0;
    bridge_vlan *v = vlan_entry(const_cast<bridge_vlan_group *>(vg), vid);
    if (!(v && br_vlan_should_use(v) && READ_ONCE(v->state) == BR_STATE_FORWARDING))
        return false;
    *found = v;
    return true;
}

} // namespace

bool br_vlan_egress_allowed(const bridge_vlan_group *vg, const skbuff *skb)
{
    bridge_vlan *v;
    return egress_allowed(vg, skb, &v);
}

namespace {

noinline bridge_vlan *egress_entry_general(const bridge_vlan_group *vg, const skbuff *skb)
{
    // Null stands for a refused frame and also for one that was never filtered; vlan_filtered
    // tells them apart.
    bridge_vlan *v = nullptr;
    return egress_allowed(vg, skb, &v) ? v : nullptr;
}

} // namespace

// A filtered frame's entry found in a flat first table, usable and
// forwarding, is the answer with no call; the general check gives every
// other answer.
bridge_vlan *br_vlan_egress_entry(const bridge_vlan_group *vg, const skbuff *skb)
{
    if (BR_INPUT_SKB_CB(const_cast<skbuff *>(skb))->vlan_filtered) {
        const u16 vid = skb->vlan_tag_present ? (skb->vlan_tci & VLAN_VID_MASK) : 0;
        bridge_vlan *v = vlan_entry_flat_hit(const_cast<bridge_vlan_group *>(vg), vid);
        if (v && br_vlan_should_use(v) && READ_ONCE(v->state) == BR_STATE_FORWARDING)
            return v;
    }
    return egress_entry_general(vg, skb);
}

namespace {

[[gnu::always_inline]] inline skbuff *egress_tag_entry(bridge_priv *br, const bridge_port *p, bridge_vlan *v,
                                                       skbuff *skb)
{
    if (br_opt_get(br, BROPT_VLAN_STATS_ENABLED)) {
        v->counters->tx_bytes += skb->len;
        v->counters->tx_packets++;
    }
    if (v->flags & BRIDGE_VLAN_INFO_UNTAGGED)
        __vlan_hwaccel_clear_tag(skb);
    if (p && br_port_has(p, BR_VLAN_TUNNEL) && br_vlan_tunnel_egress(skb, v)) {
        kfree_skb(skb);
        return nullptr;
    }
    return skb;
}

} // namespace

skbuff *br_vlan_egress_tag_entry(bridge_priv *br, const bridge_port *p, bridge_vlan *v, skbuff *skb)
{
    return egress_tag_entry(br, p, v, skb);
}

// Null means that the frame was freed, so the caller goes on with the returned pointer. Unlike the
// egress check this does not look at the VLAN's state.
skbuff *br_vlan_egress_tag(bridge_priv *br, const bridge_port *p, bridge_vlan_group *vg, skbuff *skb)
{
    if (!BR_INPUT_SKB_CB(skb)->vlan_filtered)
        return skb;
    const u16 vid = skb->vlan_tag_present ? (skb->vlan_tci & VLAN_VID_MASK) : 0;
    bridge_vlan *v = vlan_entry(vg, vid);
    if (!v || !br_vlan_should_use(v)) {
        // A promiscuous bridge device sees frames of every VLAN.
        if ((br->dev->flags & IFF_PROMISC) && skb->dev == br->dev)
            return skb;
        kfree_skb(skb);
        return nullptr;
    }
    return egress_tag_entry(br, p, v, skb);
}

// Finds the id under which a source address may be learned, without changing the frame. No tag, a
// foreign tag and id 0 all lead to the PVID, the same choice as on ingress. With filtering off,
// learning is allowed under id 0.
bool br_vlan_learn_allowed(const bridge_priv *br, const bridge_vlan_group *vg, const skbuff *skb, u16 *vid)
{
    *vid = 0;
    if (!br_opt_get(br, BROPT_VLAN_ENABLED))
        return true;
    if (!vg || !vg->usable_count)
        return false;
    if (skb->vlan_tag_present && skb->vlan_proto == br->vlan_proto)
        *vid = skb->vlan_tci & VLAN_VID_MASK;
    if (!*vid) {
        *vid = br_get_pvid(vg);
        return *vid && br_vlan_state_allowed(READ_ONCE(vg->pvid_stp_state), true);
    }
    const bridge_vlan *v = br_vlan_find_entry(const_cast<bridge_vlan_group *>(vg), *vid);
    return v && br_vlan_state_allowed(READ_ONCE(v->state), true);
}

int br_vlan_filter_set(bridge_priv *br, unsigned long value)
{
    const bool on = value != 0;
    if (br_opt_get(br, BROPT_VLAN_ENABLED) == on)
        return 0;
    // The bit flips first because the group address and the mask are derived from it, and the mask
    // in turn from the address.
    br_opt_toggle(br, BROPT_VLAN_ENABLED, on);
    br_update_port_promisc(br);
    recalculate_group_addr(br);
    br_vlan_fwd_mask_update(br);
    return 0;
}

void br_vlan_fwd_mask_update(bridge_priv *br)
{
    // Bit n stands for the reserved address with last octet n. The bridge's own group address is
    // taken out: an octet of 0x00 gives 0xb800, while 0x08 leaves 0xb801 as it is, its bit not
    // being set.
    if (!br_opt_get(br, BROPT_VLAN_ENABLED) || vlan_proto_is_8021q(br->vlan_proto))
        br->required_fwd_mask = 0;
    else // reserved addresses a provider bridge forwards
        br->required_fwd_mask = (u16)(0xb801u & ~(1u << (br->group_addr[5] & 0xf)));
}

int br_vlan_proto_set(bridge_priv *br, u16 proto)
{
    ASSERT_RTNL();
    if (proto != cpu_to_be16(ETH_P_8021Q) && proto != cpu_to_be16(ETH_P_8021AD))
        return -EPROTONOSUPPORT;
    if (br->vlan_proto == proto)
        return 0;
    bridge_port *p;
    bridge_vlan *v;
    int err = 0;
    // The ports' ids are registered under the new protocol before anything is switched, so a
    // failure can still be undone with the old protocol in force.
    list_for_each_entry(p, &br->port_list, list)
    {
        bridge_vlan_group *vg = rtnl_dereference(p->vlan_group);
        list_for_each_entry(v, &vg->sorted_list, list)
        {
            err = vlan_vid_add(p->dev, proto, v->vid);
            if (err)
                goto err_filt;
        }
    }
    {
        // Nothing fails from here on. The old value is needed to remove the old registrations.
        const u16 old = br->vlan_proto;
        br->vlan_proto = proto;
        recalculate_group_addr(br);
        br_vlan_fwd_mask_update(br);
        list_for_each_entry(p, &br->port_list, list)
        {
            bridge_vlan_group *vg = rtnl_dereference(p->vlan_group);
            list_for_each_entry(v, &vg->sorted_list, list)
                vlan_vid_del(p->dev, old, v->vid);
        }
    }
    return 0;

err_filt:
    // The failing port's earlier ids, then every id of the ports before.
    {
        // p and v still name the port and entry that failed. With ids 1, 5 and 10 and a failure at
        // 10, this removes 5 and 1.
        bridge_vlan_group *vg = rtnl_dereference(p->vlan_group);
        for (list_head *pos = v->list.prev; pos != &vg->sorted_list; pos = pos->prev)
            vlan_vid_del(p->dev, proto, list_entry(pos, bridge_vlan, list)->vid);
    }
    for (list_head *pp = p->list.prev; pp != &br->port_list; pp = pp->prev) {
        bridge_port *q = list_entry(pp, bridge_port, list);
        bridge_vlan_group *vg = rtnl_dereference(q->vlan_group);
        list_for_each_entry(v, &vg->sorted_list, list)
            vlan_vid_del(q->dev, proto, v->vid);
    }
    return err;
}

int br_vlan_stats_set(bridge_priv *br, unsigned long value)
{
    if (value > 1)
        return -EINVAL;
    br_opt_toggle(br, BROPT_VLAN_STATS_ENABLED, value);
    return 0;
}

int br_vlan_stats_per_port_set(bridge_priv *br, unsigned long value)
{
    // Entries already share or own their counters.
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        // The default PVID counts as well: with one set, a port blocks the switch from the moment
        // it joins.
        const bridge_vlan_group *vg = rtnl_dereference(p->vlan_group);
        if (vg && vg->usable_count)
            return -EBUSY;
    }
    if (value > 1)
        return -EINVAL;
    br_opt_toggle(br, BROPT_VLAN_STATS_PER_PORT, value);
    return 0;
}

int br_vlan_default_pvid_set(bridge_priv *br, u16 pvid, netlink_ack_info *extack)
{
    ASSERT_RTNL();
    if (!pvid) {
        disable_default_pvid(br);
        return 0;
    }
    constexpr unsigned int words = BR_MAX_PORTS / BITS_PER_WORD;
    // One bit per changed group, so that a failure undoes just those. Bit 0 is the bridge, ports
    // use their number, so port numbers must not be 0.
    auto *done = static_cast<unsigned long *>(kcalloc(words, sizeof(unsigned long), GFP_KERNEL));
    if (!done)
        return -ENOMEM;
    constexpr u16 port_flags = BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED;
    const u16 old = br->default_pvid;
    bridge_vlan_group *vg = rtnl_dereference(br->vlan_group);
    bool changed = false;
    int err = 0;
    bridge_port *p;
    {
        const bridge_vlan *nv = br_vlan_find_entry(vg, pvid);
        // The bridge is switched if the old default is unaltered or there was none, and if it is
        // not a member of the new id yet.
        if ((!old || vlan_is_default_pvid(vg, old)) && !(nv && br_vlan_should_use(nv))) {
            err = br_vlan_bridge_add(br, pvid, port_flags | BRIDGE_VLAN_INFO_BRENTRY, &changed, extack);
            if (err)
                goto out;
            // The new entry already has the PVID, so removing the old one does not reset it to 0.
            if (old && !br_vlan_bridge_delete(br, old))
                br_vlan_send_notify(br, nullptr, old, 0, RTM_DELVLAN);
            br_vlan_send_notify(br, nullptr, pvid, 0, RTM_NEWVLAN);
            bit_set(done, 0);
        }
    }
    list_for_each_entry(p, &br->port_list, list)
    {
        bridge_vlan_group *pvg = rtnl_dereference(p->vlan_group);
        if ((old && !vlan_is_default_pvid(pvg, old)) || br_vlan_find_entry(pvg, pvid))
            continue;
        err = br_vlan_port_add(p, pvid, port_flags, &changed, extack);
        if (err)
            goto err_port;
        if (old && !br_vlan_port_delete(p, old))
            br_vlan_send_notify(br, p, old, 0, RTM_DELVLAN);
        br_vlan_send_notify(br, p, pvid, 0, RTM_NEWVLAN);
        bit_set(done, p->port_no);
    }
    // Set last: after a failure ports that join later still get the old default.
    br->default_pvid = pvid;
out:
    kfree(done);
    return err;

err_port:
    // Starts at the port before the one that failed. Adding the old id again gives it back the
    // PVID, and then the new id can go. err keeps the first error, which out returns.
    for (list_head *pp = p->list.prev; pp != &br->port_list; pp = pp->prev) {
        bridge_port *q = list_entry(pp, bridge_port, list);
        if (!bit_test(done, q->port_no))
            continue;
        if (old) {
            (void)br_vlan_port_add(q, old, port_flags, &changed, nullptr);
            br_vlan_send_notify(br, q, old, 0, RTM_NEWVLAN);
        }
        (void)br_vlan_port_delete(q, pvid);
        br_vlan_send_notify(br, q, pvid, 0, RTM_DELVLAN);
    }
    if (bit_test(done, 0)) {
        if (old) {
            (void)br_vlan_bridge_add(br, old, port_flags | BRIDGE_VLAN_INFO_BRENTRY, &changed, nullptr);
            br_vlan_send_notify(br, nullptr, old, 0, RTM_NEWVLAN);
        }
        (void)br_vlan_bridge_delete(br, pvid);
        br_vlan_send_notify(br, nullptr, pvid, 0, RTM_DELVLAN);
    }
    goto out;
}

int br_vlan_default_pvid_store(bridge_priv *br, unsigned long value, netlink_ack_info *extack)
{
    // Ids up to 4094 pass, and 0 turns the default off.
    if (value >= VLAN_N_VID - 1)
        return -EINVAL;
    if (value == br->default_pvid)
        return 0;
    if (br_opt_get(br, BROPT_VLAN_ENABLED)) {
        pr_info_once("Please disable vlan filtering to change default_pvid\n");
        return -EPERM;
    }
    return br_vlan_default_pvid_set(br, (u16)value, extack);
}

void br_vlan_counters_read(const bridge_vlan *v, bridge_vlan_counters *out)
{
    // One processor: a copy with interrupts off is a consistent sum.
    unsigned long flags = arch_local_irq_save();
    *out = *v->counters;
    arch_local_irq_restore(flags);
}

int br_vlan_bridge_event_handler(net_device *br_dev, unsigned long event, void *info)
{
    auto *br = static_cast<bridge_priv *>(netdev_priv(br_dev));
    bool changed = false;
    switch (event) {
    case NETDEV_REGISTER: {
        if (!br->default_pvid)
            return 0;
        int err = br_vlan_bridge_add(br, br->default_pvid,
                                     BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_BRENTRY,
                                     &changed, nullptr);
        if (changed)
            br_vlan_send_notify(br, nullptr, br->default_pvid, 0, RTM_NEWVLAN);
        return err;
    }
    case NETDEV_UNREGISTER:
        if (br->default_pvid && !br_vlan_bridge_delete(br, br->default_pvid))
            br_vlan_send_notify(br, nullptr, br->default_pvid, 0, RTM_DELVLAN);
        return 0;
    case NETDEV_CHANGEUPPER:
    case NETDEV_UP:
    case NETDEV_CHANGE:
        br_vlan_bind_bridge_event(br, event, info);
        return 0;
    default:
        return 0;
    }
}

// Queries for other drivers.
int br_vlan_get_proto(const net_device *dev, u16 *proto)
{
    *proto = static_cast<const bridge_priv *>(netdev_priv(dev))->vlan_proto;
    return 0;
}

int br_vlan_get_pvid(const net_device *dev, u16 *pvid)
{
    // A PVID of 0 together with a result of 0 means a bridge or port without a PVID; -EINVAL means
    // that the device is neither.
    ASSERT_RTNL();
    const bridge_vlan_group *vg;
    if (netif_is_bridge_master(dev)) {
        vg = rtnl_dereference(static_cast<const bridge_priv *>(netdev_priv(dev))->vlan_group);
    } else if (const bridge_port *p = br_port_get_rtnl(dev)) {
        vg = rtnl_dereference(p->vlan_group);
    } else {
        return -EINVAL;
    }
    *pvid = br_get_pvid(vg);
    return 0;
}

int br_vlan_get_pvid_rcu(const net_device *dev, u16 *pvid)
{
    const bridge_vlan_group *vg;
    if (netif_is_bridge_master(dev)) {
        vg = br_vlan_group(static_cast<const bridge_priv *>(netdev_priv(dev)));
    } else if (READ_ONCE(dev->rx_handler) == br_rx_handler) {
        // The port can leave the bridge between the handler test and this read, hence the null
        // check.
        const bridge_port *p = br_port_get_rcu(dev);
        vg = p ? nbp_vlan_group(p) : nullptr;
    } else {
        return -EINVAL;
    }
    *pvid = br_get_pvid(vg);
    return 0;
}

int br_vlan_get_info(const net_device *dev, u16 vid, bridge_vlan_info *info)
{
    ASSERT_RTNL();
    bridge_vlan_group *vg;
    if (netif_is_bridge_master(dev)) {
        vg = rtnl_dereference(static_cast<const bridge_priv *>(netdev_priv(dev))->vlan_group);
    } else if (const bridge_port *p = br_port_get_rtnl(dev)) {
        vg = rtnl_dereference(p->vlan_group);
    } else {
        return -EINVAL;
    }
    const bridge_vlan *v = br_vlan_find_entry(vg, vid);
    if (!v)
        return -ENOENT;
    info->vid = vid;
    info->flags = v->flags;
    // The group holds the PVID, so its bit is added to the copy. A context entry is reported too,
    // without the BRENTRY bit.
    if (vg->pvid == vid)
        info->flags |= BRIDGE_VLAN_INFO_PVID;
    return 0;
}

void br_vlan_path_pvid(const bridge_priv *br, const net_device_path_ctx *ctx, net_device_path *path)
{
    br_path_vlan *pv = br_path_vlan_of(path);
    // Describes what entering the bridge does to the tag; br_vlan_path_mode settles the exit. With
    // filtering off, id and protocol are not filled in.
    pv->mode = BR_PATH_VLAN_KEEP;
    if (!br_opt_get(br, BROPT_VLAN_ENABLED))
        return;
    u16 vid;
    // The last VLAN in the context is the tag the bridge sees. Under another protocol the frame
    // counts as untagged and gets the PVID in a tag of the bridge's.
    if (ctx->num_vlans > 0 && ctx->vlan[ctx->num_vlans - 1].proto == br->vlan_proto) {
        vid = ctx->vlan[ctx->num_vlans - 1].id;
    } else {
        pv->mode = BR_PATH_VLAN_TAG;
        vid = br_get_pvid(br_vlan_group(br));
    }
    pv->id = vid;
    pv->proto = br->vlan_proto;
}

int br_vlan_path_mode(const bridge_priv *br, const bridge_port *dst, net_device_path *path)
{
    if (!br_opt_get(br, BROPT_VLAN_ENABLED))
        return 0;
    br_path_vlan *pv = br_path_vlan_of(path);
    const bridge_vlan *v = br_vlan_find_entry(nbp_vlan_group(dst), pv->id);
    if (!v || !br_vlan_should_use(v))
        return -EINVAL;
    // A tag added on entry and removed on exit cancels out, so TAG becomes KEEP. A frame that came
    // in with its own tag has KEEP and becomes UNTAG. Without the untagged bit the mode stays.
    if (v->flags & BRIDGE_VLAN_INFO_UNTAGGED)
        pv->mode = pv->mode == BR_PATH_VLAN_TAG ? BR_PATH_VLAN_KEEP : BR_PATH_VLAN_UNTAG;
    return 0;
}
