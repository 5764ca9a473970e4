// Per-VLAN options of bridge and port memberships: their own spanning-tree
// state and the tunnel mapping, set over a range and compared for range
// compression. Changes hold rtnl_lock.
#include <net/br_private.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/hardirq.h>

namespace {

// Applies per-VLAN options to each entry of a range, announces the VLANs that really changed, and
// writes or compares the same options for dumps. br_vlan_options_apply drives the change through
// apply_one, which hands each present attribute to its own setter, and groups the results into
// runs. br_vlan_options_fill and br_vlan_options_equal must agree on what a range means: same
// state, and tunnel ids that rise with the VLAN ids.
constexpr int RTM_SETLINK_CMD = 19; // set the mapping
constexpr int RTM_DELLINK_CMD = 17; // delete it

constexpr nla_policy u32_policy()
{
    nla_policy p{};
    p.type = NLA_TYPE_U32;
    return p;
}

constinit const nla_policy tinfo_policy[BRIDGE_VLANDB_TINFO_MAX + 1] = {
    {},
    u32_policy(),
    u32_policy(),
};

void set_msg(netlink_ack_info *extack, const char *msg)
{
    if (extack)
        extack->msg = msg;
}

// Sets the spanning-tree state of one VLAN. The kernel's own STP owns the states while it runs, so
// user space may set them only without it. Writing the present state again succeeds and leaves
// changed alone, so it causes no flush and no announcement.
int state_option(bridge_priv *br, bridge_port *p, bridge_vlan_group *vg, bridge_vlan *v, u8 state, bool *changed,
                 netlink_ack_info *extack)
{
    ASSERT_RTNL();
    if (state > BR_STATE_BLOCKING) {
        set_msg(extack, "bridge: Invalid vlan state");
        return -EINVAL;
    }
    if (br->stp_state == BR_KERNEL_STP) {
        set_msg(extack, "bridge: Can't modify vlan state when using kernel STP");
        return -EBUSY;
    }
    if (v->state == state)
        return 0;
    // The group keeps a copy of its PVID's state; both have to change together, or untagged frames
    // would be judged by an old state.
    if (vg->pvid == v->vid)
        WRITE_ONCE(vg->pvid_stp_state, state);
    WRITE_ONCE(v->state, state);
    // Established flows of the port would go on forwarding the VLAN.
    if (p)
        br_offload_port_flush(p);
    *changed = true;
    return 0;
}

// Sets or deletes the tunnel mapping of one port VLAN. info_vid is the first VLAN of the request,
// from which the id offset is counted.
int tunnel_option(bridge_port *p, bridge_vlan *v, const netlink_attribute *attr, u16 info_vid, bool *changed,
                  netlink_ack_info *extack)
{
    if (!p) {
        set_msg(extack, "bridge: Can't modify tunnel mapping of non-port vlans");
        return -EINVAL;
    }
    if (!br_port_has(p, BR_VLAN_TUNNEL)) {
        set_msg(extack, "bridge: Port doesn't have tunnel flag set");
        return -EINVAL;
    }
    if (!(attr->type & NLA_F_NESTED)) {
        set_msg(extack, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    const netlink_attribute *tb[BRIDGE_VLANDB_TINFO_MAX + 1];
    int err = nla_parse(tb, BRIDGE_VLANDB_TINFO_MAX, static_cast<const netlink_attribute *>(nla_data(attr)),
                        nla_len(attr), tinfo_policy, extack);
    if (err)
        return err;
    if (!tb[BRIDGE_VLANDB_TINFO_CMD]) {
        set_msg(extack, "bridge: Missing tunnel command attribute");
        return -ENOENT;
    }
    const u32 cmd = nla_get_u32(tb[BRIDGE_VLANDB_TINFO_CMD]);
    u32 tun_id = 0;
    switch (cmd) {
    case RTM_SETLINK_CMD:
        if (!tb[BRIDGE_VLANDB_TINFO_ID]) {
            set_msg(extack, "bridge: Missing tunnel id attribute");
            return -ENOENT;
        }
        // A range maps consecutive VLANs to consecutive ids.
        tun_id = nla_get_u32(tb[BRIDGE_VLANDB_TINFO_ID]) + (u32)(v->vid - info_vid);
        // With VLANs 10 to 20 and id 1000 in the request, VLAN 13 gets 1000 + (13 - 10) = 1003.
        break;
    case RTM_DELLINK_CMD:
        break;
    default:
        set_msg(extack, "bridge: Unsupported tunnel command");
        return -EINVAL;
    }
    return br_vlan_tunnel_apply(p, (int)cmd, v->vid, tun_id, changed);
}

// The state goes first and the tunnel second; both report through the same changed flag, so one
// announcement covers both.
int apply_one(bridge_priv *br, bridge_port *p, bridge_vlan_group *vg, bridge_vlan *v, const netlink_attribute **tb,
              u16 info_vid, bool *changed, netlink_ack_info *extack)
{
    *changed = false;
    int err;
    if (tb[BRIDGE_VLANDB_ENTRY_STATE]) {
        err = state_option(br, p, vg, v, nla_get_u8(tb[BRIDGE_VLANDB_ENTRY_STATE]), changed, extack);
        if (err)
            return err;
    }
    if (tb[BRIDGE_VLANDB_ENTRY_TUNNEL_INFO]) {
        err = tunnel_option(p, v, tb[BRIDGE_VLANDB_ENTRY_TUNNEL_INFO], info_vid, changed, extack);
        if (err)
            return err;
    }
    return 0;
}

} // namespace

// Both ends must exist and be in use before anything is changed, while gaps inside the range are
// found only on the way. A failure stops there, and earlier VLANs keep their new options. The
// caller must have checked that the info attribute is present, since it is read here without a
// test.
int br_vlan_options_apply(bridge_priv *br, bridge_port *p, bridge_vlan *range_start, bridge_vlan *range_end,
                          const netlink_attribute **tb, netlink_ack_info *extack)
{
    if (!range_start || !br_vlan_should_use(range_start)) {
        set_msg(extack, "bridge: Vlan range start doesn't exist, can't process options");
        return -ENOENT;
    }
    if (!range_end || !br_vlan_should_use(range_end)) {
        set_msg(extack, "bridge: Vlan range end doesn't exist, can't process options");
        return -ENOENT;
    }
    bridge_vlan_group *vg = p ? rtnl_dereference(p->vlan_group) : rtnl_dereference(br->vlan_group);
    const u16 pvid = br_get_pvid(vg);
    const auto *info = static_cast<const bridge_vlan_info *>(nla_data(tb[BRIDGE_VLANDB_ENTRY_INFO]));
    bridge_vlan *curr_start = nullptr, *curr_end = nullptr;
    int err = 0;
    // Changed neighbours are gathered into runs. If 10, 11 and 13 change and 12 already had the
    // values, the announcements are 10 to 11 and 13. The merge test runs after the change, so it
    // compares the new options.
    for (u32 vid = range_start->vid; vid <= range_end->vid; vid++) {
        bridge_vlan *v = br_vlan_find_entry(vg, (u16)vid);
        if (!v || !br_vlan_should_use(v)) {
            set_msg(extack, "bridge: Vlan in range doesn't exist, can't process options");
            err = -ENOENT;
            break;
        }
        bool changed = false;
        err = apply_one(br, p, vg, v, tb, info->vid, &changed, extack);
        if (err)
            break;
        if (changed) {
            // The PVID and entries that would not merge start their own run.
            if (!curr_start) {
                curr_start = curr_end = v;
            } else if (v->vid == pvid || curr_end->vid == pvid || !br_vlan_range_mergeable(vg, v, curr_end)) {
                // An announcement of the PVID carries no range end.
                br_vlan_send_notify(br, p, curr_start->vid, curr_end->vid, RTM_NEWVLAN);
                curr_start = curr_end = v;
            } else {
                curr_end = v;
            }
        } else if (curr_start) {
            br_vlan_send_notify(br, p, curr_start->vid, curr_end->vid, RTM_NEWVLAN);
            curr_start = curr_end = nullptr;
        }
    }
    // Reached on success and on failure alike, so a run gathered before an error is still
    // announced.
    if (curr_start)
        br_vlan_send_notify(br, p, curr_start->vid, curr_end->vid, RTM_NEWVLAN);
    return err;
}

// For a range v is its first entry, so the id written is the first one, and a reader counts up
// from it. False means the buffer is full; the caller then cancels the surrounding entry.
bool br_vlan_options_fill(skbuff *skb, const bridge_vlan *v)
{
    if (nla_put_u8(skb, BRIDGE_VLANDB_ENTRY_STATE, READ_ONCE(v->state)))
        return false;
    if (!v->tunnel_meta)
        return true;
    netlink_attribute *nest = nla_nest_start(skb, BRIDGE_VLANDB_ENTRY_TUNNEL_INFO);
    if (!nest)
        return false;
    if (nla_put_u32(skb, BRIDGE_VLANDB_TINFO_ID, br_vlan_tunnel_id(v))) {
        nla_nest_cancel(skb, nest);
        return false;
    }
    nla_nest_end(skb, nest);
    return true;
}

// Means that v can follow range_end in a range, not that the two are identical.
bool br_vlan_options_equal(const bridge_vlan *v, const bridge_vlan *range_end)
{
    if (READ_ONCE(v->state) != READ_ONCE(range_end->state))
        return false;
    if (!v->tunnel_meta && !range_end->tunnel_meta)
        return true;
    // For mapped neighbours the ids must be consecutive: VLAN 11 with id 1001 may follow VLAN 10
    // with id 1000, but not if both have id 1000.
    return br_vlan_tunnel_id(v) == br_vlan_tunnel_id(range_end) + 1;
}
