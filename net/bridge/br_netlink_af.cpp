// Bridge-family link messages: the per-port messages a dump or a change
// sends, with the VLAN lists and tunnel maps of ports and bridges, and the
// set-link and delete-link requests that change them. Requests hold
// rtnl_lock; VLAN groups are read under RCU while messages are built.
#include <net/br_private.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/if_vlan.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/hardirq.h>

namespace {

// Translates between a bridge's VLAN state and netlink attributes in both directions. For output,
// br_fill_link_msg writes the link header and fill_vlans adds the VLAN entries; the run walkers it
// uses also serve br_link_af_size, so the size estimate and the message split runs alike. For
// input, br_link_setlink and br_link_dellink pass IFLA_AF_SPEC to br_afspec_walk, which feeds
// attributes in order to the range steps and carries an open range from one call to the next.
// Entries are applied one by one with no undo, so a walk that fails midway still sends
// br_link_notify for what it changed.
constexpr u8 AF_BRIDGE = 7;
constexpr u32 RTEXT_FILTER_BRVLAN = 0x2;
constexpr u32 RTEXT_FILTER_BRVLAN_COMPRESSED = 0x4;
constexpr u32 RTEXT_FILTER_MRP = 0x10;
// A request with only the MRP bit passes this mask too: br_link_getlink then lists the bridge, and
// the message carries an IFLA_AF_SPEC with nothing inside.
constexpr u32 FILTER_ANY_VLAN = RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED | RTEXT_FILTER_MRP;

enum : int {
    IFLA_BRIDGE_FLAGS = 0,
    IFLA_BRIDGE_MODE = 1,
    IFLA_BRIDGE_VLAN_INFO = 2,
    IFLA_BRIDGE_VLAN_TUNNEL_INFO = 3,
    IFLA_BRIDGE_MRP = 4,
};
enum : int {
    IFLA_BRIDGE_VLAN_TUNNEL_ID = 1,
    IFLA_BRIDGE_VLAN_TUNNEL_VID = 2,
    IFLA_BRIDGE_VLAN_TUNNEL_FLAGS = 3,
    // Must equal the highest attribute above, since it sizes both the policy table and the parse
    // array, which are indexed by attribute type.
    IFLA_BRIDGE_VLAN_TUNNEL_MAX = 3,
};

// One parsed tunnel attribute. An all-zero value doubles as "no range open" while a request is
// walked, because the range step looks at the flags of the previous entry.
struct vtunnel_info {
    u32 tunid;
    u16 vid;
    u16 flags;
};

constexpr nla_policy typed(u8 type)
{
    nla_policy p{};
    p.type = type;
    return p;
}

constinit const nla_policy vlan_tunnel_policy[IFLA_BRIDGE_VLAN_TUNNEL_MAX + 1] = {
    {},
    typed(NLA_TYPE_U32),
    typed(NLA_TYPE_U16),
    typed(NLA_TYPE_U16),
};

// Accepts a null extack, which is what the delete-link path passes down.
void set_msg(netlink_ack_info *extack, const char *msg)
{
    if (extack)
        extack->msg = msg;
}

// Accepts 1 to 4094. Id 0 is excluded, which lets the range code use 0 as its "no run open" mark.
bool vid_valid(u16 vid) { return vid > 0 && vid < VLAN_N_VID - 1; }

// Picks the port's group when there is a port, else the bridge's own. A device that is neither
// gives null, which fill_vlans treats as nothing to list.
bridge_vlan_group *group_of(const bridge_port *p, const net_device *dev)
{
    if (p)
        return nbp_vlan_group(p);
    if (netif_is_bridge_master(dev))
        return br_vlan_group(static_cast<const bridge_priv *>(netdev_priv(dev)));
    return nullptr;
}

// The PVID flag is worked out from the group on each call rather than read from the entry, so a
// listing follows the group's current pvid.
u16 list_flags(const bridge_vlan_group *vg, const bridge_vlan *v)
{
    u16 flags = 0;
    if (v->vid == vg->pvid)
        flags |= BRIDGE_VLAN_INFO_PVID;
    if (v->flags & BRIDGE_VLAN_INFO_UNTAGGED)
        flags |= BRIDGE_VLAN_INFO_UNTAGGED;
    return flags;
}

// Writes one run as a single entry, or as a begin and end pair when it spans more than one id: 10
// to 12 becomes 10 with RANGE_BEGIN and 12 with RANGE_END. If the second put fails the first stays
// in the buffer; br_fill_link_msg drops the whole message in that case.
int br_vlan_range_fill(skbuff *skb, u16 vid_start, u16 vid_end, u16 flags)
{
    bridge_vlan_info info;
    if (vid_end - vid_start > 0) {
        info.vid = vid_start;
        info.flags = flags | BRIDGE_VLAN_INFO_RANGE_BEGIN;
        if (nla_put(skb, IFLA_BRIDGE_VLAN_INFO, sizeof(info), &info))
            return -EMSGSIZE;
        info.vid = vid_end;
        info.flags = flags | BRIDGE_VLAN_INFO_RANGE_END;
    } else {
        info.vid = vid_start;
        info.flags = flags;
    }
    return nla_put(skb, IFLA_BRIDGE_VLAN_INFO, sizeof(info), &info) ? -EMSGSIZE : 0;
}

// Calls out(first, last, flags) for every run the compressed list holds.
template <typename Out> int walk_compressed(const bridge_vlan_group *vg, Out out)
{
    // vid_start of 0 means no run is open yet.
    u16 vid_start = 0, vid_end = 0, run_flags = 0;
    const bridge_vlan *v;
    list_for_each_entry(v, &vg->sorted_list, list)
    {
        if (!br_vlan_should_use(v))
            continue;
        const u16 flags = list_flags(vg, v);
        // A run grows only while ids are consecutive and flags equal, so it depends on the list
        // being in ascending order. With ids 10, 11 and 12 and a pvid of 11, the flags differ at
        // 11 and three single runs come out. The PVID flag therefore never lands in a range, which
        // br_vlan_range_step would refuse on input.
        if (vid_start && v->vid == vid_end + 1 && flags == run_flags) {
            vid_end = v->vid;
            continue;
        }
        if (vid_start) {
            int err = out(vid_start, vid_end, run_flags);
            if (err)
                return err;
        }
        vid_start = vid_end = v->vid;
        run_flags = flags;
    }
    // The last run has no successor to trigger its output, so it is handed over here. An empty
    // list yields 0 without calling out.
    return vid_start ? out(vid_start, vid_end, run_flags) : 0;
}

// Writes one nested tunnel entry. The flags attribute is left out when zero, and the parser reads
// a missing one as zero. On failure the partial nest is removed before returning.
int vlan_tunnel_entry_fill(skbuff *skb, u32 tunid, u16 vid, u16 flags)
{
    netlink_attribute *nest = nla_nest_start(skb, IFLA_BRIDGE_VLAN_TUNNEL_INFO);
    if (!nest)
        return -EMSGSIZE;
    nest->type = IFLA_BRIDGE_VLAN_TUNNEL_INFO; // listed without the nested flag
    if (nla_put_u32(skb, IFLA_BRIDGE_VLAN_TUNNEL_ID, tunid) || nla_put_u16(skb, IFLA_BRIDGE_VLAN_TUNNEL_VID, vid) ||
        (flags && nla_put_u16(skb, IFLA_BRIDGE_VLAN_TUNNEL_FLAGS, flags))) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

// Calls out(start, end) for each run in which both the VLAN id and the tunnel id rise by one per
// step. Ids 10, 11 and 12 mapped to 100, 101 and 200 give the runs 10 to 11 and 12 alone. Entries
// without tunnel metadata are skipped.
template <typename Out> int walk_tunnels(const bridge_vlan_group *vg, Out out)
{
    const bridge_vlan *start = nullptr, *end = nullptr;
    const bridge_vlan *v;
    list_for_each_entry(v, &vg->sorted_list, list)
    {
        if (!br_vlan_should_use(v) || !v->tunnel_meta)
            continue;
        if (start && v->vid == end->vid + 1 && br_vlan_tunnel_id(v) == br_vlan_tunnel_id(end) + 1) {
            end = v;
            continue;
        }
        if (start) {
            int err = out(start, end);
            if (err)
                return err;
        }
        start = end = v;
    }
    return start ? out(start, end) : 0;
}

// A run of one is recognised by both pointers naming the same entry and is written without range
// flags.
int vlan_tunnel_range_fill(skbuff *skb, const bridge_vlan *start, const bridge_vlan *end)
{
    if (start == end)
        return vlan_tunnel_entry_fill(skb, br_vlan_tunnel_id(start), start->vid, 0);
    if (vlan_tunnel_entry_fill(skb, br_vlan_tunnel_id(start), start->vid, BRIDGE_VLAN_INFO_RANGE_BEGIN))
        return -EMSGSIZE;
    return vlan_tunnel_entry_fill(skb, br_vlan_tunnel_id(end), end->vid, BRIDGE_VLAN_INFO_RANGE_END);
}

// The port's tunnel entries, runs of consecutive VLANs and tunnel ids
// written as ranges.
int br_vlan_tunnel_fill(skbuff *skb, const bridge_vlan_group *vg)
{
    return walk_tunnels(vg, [skb](const bridge_vlan *s, const bridge_vlan *e) {
        return vlan_tunnel_range_fill(skb, s, e);
    });
}

int fill_vlans(skbuff *skb, const bridge_port *p, const net_device *dev, u32 filter_mask)
{
    const bridge_vlan_group *vg = group_of(p, dev);
    // Having no usable VLANs is a success, not an error; the caller then closes an empty
    // IFLA_AF_SPEC.
    if (!vg || !vg->usable_count)
        return 0;
    int err;
    // The compressed form wins when both VLAN filter bits are set. Otherwise each usable VLAN gets
    // its own entry with no range flags.
    if (filter_mask & RTEXT_FILTER_BRVLAN_COMPRESSED) {
        err = walk_compressed(vg, [skb](u16 first, u16 last, u16 flags) {
            return br_vlan_range_fill(skb, first, last, flags);
        });
    } else {
        err = 0;
        const bridge_vlan *v;
        list_for_each_entry(v, &vg->sorted_list, list)
        {
            if (!br_vlan_should_use(v))
                continue;
            bridge_vlan_info info = {list_flags(vg, v), v->vid};
            if (nla_put(skb, IFLA_BRIDGE_VLAN_INFO, sizeof(info), &info)) {
                err = -EMSGSIZE;
                break;
            }
        }
    }
    if (err)
        return err;
    // Tunnel entries exist only for ports with BR_VLAN_TUNNEL set and follow the VLAN entries in
    // the same nest.
    if (p && br_port_has(p, BR_VLAN_TUNNEL))
        err = br_vlan_tunnel_fill(skb, vg);
    return err;
}

// Applies one VLAN entry to the port, or to the bridge when p is null. It only ever sets *changed
// and never clears it, so callers can accumulate over several entries. A failed delete is not
// reported as an error: the entry just does not count as a change and 0 is returned.
int br_vlan_info_apply(bridge_priv *br, bridge_port *p, int cmd, const bridge_vlan_info *vinfo, bool *changed,
                    netlink_ack_info *extack)
{
    bool curr_change = false;
    int err = 0;
    switch (cmd) {
    case RTM_SETLINK:
        if (p) {
            // With the master flag the bridge's entry is made as well.
            err = br_vlan_port_add(p, vinfo->vid, vinfo->flags, &curr_change, extack);
        } else {
            err = br_vlan_bridge_add(br, vinfo->vid, vinfo->flags | BRIDGE_VLAN_INFO_BRENTRY, &curr_change,
                                     extack);
        }
        if (curr_change)
            *changed = true;
        break;
    case RTM_DELLINK:
        if (p) {
            if (!br_vlan_port_delete(p, vinfo->vid))
                *changed = true;
            // The bridge's entry is removed even if the port's delete failed; either success
            // counts as a change.
            if ((vinfo->flags & BRIDGE_VLAN_INFO_MASTER) && !br_vlan_bridge_delete(p->br, vinfo->vid))
                *changed = true;
        } else if (!br_vlan_bridge_delete(br, vinfo->vid)) {
            *changed = true;
        }
        break;
    default:
        break;
    }
    return err;
}

// Fills *tinfo from one nested tunnel attribute. Id and VLAN are both required, flags are
// optional, and *tinfo stays zeroed on every error path.
int br_vlan_tunnel_parse(const netlink_attribute *attr, vtunnel_info *tinfo)
{
    const netlink_attribute *tb[IFLA_BRIDGE_VLAN_TUNNEL_MAX + 1];
    *tinfo = {};
    int err = nla_parse_deprecated(tb, IFLA_BRIDGE_VLAN_TUNNEL_MAX, static_cast<const netlink_attribute *>(nla_data(attr)),
                                   nla_len(attr), vlan_tunnel_policy, nullptr);
    if (err < 0)
        return err;
    if (!tb[IFLA_BRIDGE_VLAN_TUNNEL_ID] || !tb[IFLA_BRIDGE_VLAN_TUNNEL_VID])
        return -EINVAL;
    const u32 tun_id = nla_get_u32(tb[IFLA_BRIDGE_VLAN_TUNNEL_ID]);
    const u16 vid = nla_get_u16(tb[IFLA_BRIDGE_VLAN_TUNNEL_VID]);
    // The largest id let through is 4094.
    if (vid >= VLAN_N_VID - 1)
        return -ERANGE;
    tinfo->tunid = tun_id;
    tinfo->vid = vid;
    tinfo->flags = tb[IFLA_BRIDGE_VLAN_TUNNEL_FLAGS] ? nla_get_u16(tb[IFLA_BRIDGE_VLAN_TUNNEL_FLAGS]) : 0;
    return 0;
}

// Sends the pending run, if there is one, and resets it so that the next change starts a new run.
void tunnel_notify_run(bridge_priv *br, bridge_port *p, u16 *start, u16 *end)
{
    if (*start)
        br_vlan_send_notify(br, p, *start, *end, RTM_NEWVLAN);
    *start = *end = 0;
}

// Handles one tunnel entry of a request. A begin entry is only stored in *tinfo_last; the matching
// end applies the whole range, and an entry without range flags is applied at once. Both structs
// are zeroed after success, which closes the range for the next entry.
int br_vlan_tunnel_range_step(bridge_priv *br, bridge_port *p, int cmd, vtunnel_info *tinfo_curr,
                           vtunnel_info *tinfo_last, bool *changed)
{
    if (tinfo_curr->flags & BRIDGE_VLAN_INFO_RANGE_BEGIN) {
        if (tinfo_last->flags & BRIDGE_VLAN_INFO_RANGE_BEGIN)
            return -EINVAL;
        *tinfo_last = *tinfo_curr;
        return 0;
    }
    int err = 0;
    if (tinfo_curr->flags & BRIDGE_VLAN_INFO_RANGE_END) {
        if (!(tinfo_last->flags & BRIDGE_VLAN_INFO_RANGE_BEGIN))
            return -EINVAL;
        // VLANs and tunnel ids are paired one to one, so both spans must have the same length: 10
        // to 12 with 100 to 102 passes, while 10 to 12 with 100 to 105 gives 5 against 2 and is
        // refused before anything is applied.
        if (tinfo_curr->vid < tinfo_last->vid || tinfo_curr->tunid < tinfo_last->tunid ||
            tinfo_curr->vid - tinfo_last->vid != (int)(tinfo_curr->tunid - tinfo_last->tunid))
            return -EINVAL;
        bridge_vlan_group *vg = rtnl_dereference(p->vlan_group);
        u16 run_start = 0, run_end = 0;
        u32 run_tun = 0;
        for (u32 vid = tinfo_last->vid; vid <= tinfo_curr->vid; vid++) {
            // Both ids advance together from the begin entry: with VLAN 10 and tunnel 100 as the
            // start, VLAN 12 gets tunnel 102.
            const u32 tun = tinfo_last->tunid + (vid - tinfo_last->vid);
            bool curr_change = false;
            err = br_vlan_tunnel_apply(p, cmd, (u16)vid, tun, &curr_change);
            if (err)
                break;
            if (curr_change)
                *changed = true;
            const bridge_vlan *v = br_vlan_find_entry(vg, (u16)vid);
            if (!curr_change || !v) {
                tunnel_notify_run(br, p, &run_start, &run_end);
                continue;
            }
            if (run_start && vid == run_end + 1u && tun == run_tun + 1) {
                run_end = (u16)vid;
            } else {
                tunnel_notify_run(br, p, &run_start, &run_end);
                run_start = run_end = (u16)vid;
            }
            run_tun = tun;
        }
        // Runs after the break on error as well, so listeners learn of the mappings changed before
        // the failing one.
        tunnel_notify_run(br, p, &run_start, &run_end);
        if (err)
            return err;
    } else {
        // Flags left from an earlier begin mean a range is still open, and a plain entry may not
        // interrupt it.
        if (tinfo_last->flags)
            return -EINVAL;
        bool curr_change = false;
        err = br_vlan_tunnel_apply(p, cmd, tinfo_curr->vid, tinfo_curr->tunid, &curr_change);
        if (err)
            return err;
        if (curr_change)
            *changed = true;
        // RTM_NEWVLAN is sent for deletes too: what is dropped is the tunnel mapping, not the
        // VLAN.
        br_vlan_send_notify(br, p, tinfo_curr->vid, 0, RTM_NEWVLAN);
    }
    *tinfo_last = {};
    *tinfo_curr = {};
    return 0;
}

// Applies the attributes in message order and stops at the first error, leaving earlier ones in
// effect. Unknown attribute types are ignored.
int br_afspec_walk(bridge_priv *br, bridge_port *p, const netlink_attribute *af_spec, int cmd, bool *changed,
                netlink_ack_info *extack)
{
    vtunnel_info tinfo_last = {}, tinfo_curr = {};
    // Points into the request itself, so it is usable only while the message is being walked.
    const bridge_vlan_info *vinfo_last = nullptr;
    const netlink_attribute *attr;
    int rem;
    int err = 0;
    nla_for_each_attr(attr, static_cast<const netlink_attribute *>(nla_data(af_spec)), nla_len(af_spec), rem)
    {
        switch (nla_type(attr)) {
        case IFLA_BRIDGE_VLAN_TUNNEL_INFO:
            if (!p || !br_port_has(p, BR_VLAN_TUNNEL))
                return -EINVAL;
            err = br_vlan_tunnel_parse(attr, &tinfo_curr);
            if (err)
                return err;
            err = br_vlan_tunnel_range_step(br, p, cmd, &tinfo_curr, &tinfo_last, changed);
            if (err)
                return err;
            break;
        case IFLA_BRIDGE_VLAN_INFO: {
            // The exact length check is what lets br_vlan_range_step copy a full bridge_vlan_info
            // from the attribute.
            if (nla_len(attr) != (int)sizeof(bridge_vlan_info))
                return -EINVAL;
            const auto *vinfo = static_cast<const bridge_vlan_info *>(nla_data(attr));
            err = br_vlan_range_step(br, p, cmd, vinfo, &vinfo_last, changed, extack);
            if (err)
                return err;
            break;
        }
        case IFLA_BRIDGE_MRP:
            return -EOPNOTSUPP;
        default:
            break;
        }
    }
    return err;
}

} // namespace

// Handles one VLAN entry of a request. A begin entry is only remembered through *vinfo_last, and
// the next entry must close the range with a higher id and RANGE_END. Changed VLANs are announced
// in runs: setting 10 to 14 when 12 is already as asked sends one notice for 10 to 11 and another
// for 13 to 14.
int br_vlan_range_step(bridge_priv *br, bridge_port *p, int cmd, const bridge_vlan_info *vinfo_curr,
                       const bridge_vlan_info **vinfo_last, bool *changed, netlink_ack_info *extack)
{
    const int notify_cmd = cmd == RTM_SETLINK ? RTM_NEWVLAN : RTM_DELVLAN;
    bridge_vlan_info cur;
    memcpy(&cur, vinfo_curr, sizeof(cur)); // attribute data may be unaligned
    if (!vid_valid(cur.vid)) {
        set_msg(extack, "bridge: Vlan id is invalid");
        return -EINVAL;
    }
    if (cur.flags & BRIDGE_VLAN_INFO_RANGE_BEGIN) {
        // A group has one pvid, so it cannot be given to a span of ids.
        if (cur.flags & BRIDGE_VLAN_INFO_PVID) {
            set_msg(extack, "bridge: Pvid isn't allowed in a range");
            return -EINVAL;
        }
        if (*vinfo_last) {
            set_msg(extack, "bridge: Found a new vlan range start while processing one");
            return -EINVAL;
        }
        *vinfo_last = vinfo_curr;
        return 0;
    }
    if (*vinfo_last) {
        bridge_vlan_info last;
        memcpy(&last, *vinfo_last, sizeof(last));
        *vinfo_last = nullptr;
        if (cur.flags & BRIDGE_VLAN_INFO_PVID) {
            set_msg(extack, "bridge: Pvid isn't allowed in a range");
            return -EINVAL;
        }
        if (!(cur.flags & BRIDGE_VLAN_INFO_RANGE_END)) {
            set_msg(extack, "bridge: Vlan range end flag is missing");
            return -EINVAL;
        }
        if (cur.vid <= last.vid) {
            set_msg(extack, "bridge: End vlan id is less than or equal to start vlan id");
            return -EINVAL;
        }
        // Every VLAN of the range takes its flags from the begin entry; the end entry supplies
        // only the last id.
        bridge_vlan_info tmp = last;
        u16 run_start = 0, run_end = 0;
        int err = 0;
        for (u32 vid = last.vid; vid <= cur.vid; vid++) {
            bool curr_change = false;
            tmp.vid = (u16)vid;
            err = br_vlan_info_apply(br, p, cmd, &tmp, &curr_change, extack);
            if (err)
                break;
            if (curr_change) {
                *changed = true;
                if (!run_start)
                    run_start = (u16)vid;
                run_end = (u16)vid;
            } else if (run_start) {
                br_vlan_send_notify(br, p, run_start, run_end, notify_cmd);
                run_start = 0;
            }
        }
        // Announces the run still open at the end of the range or at the error that stopped the
        // loop.
        if (run_start)
            br_vlan_send_notify(br, p, run_start, run_end, notify_cmd);
        return err;
    }
    int err = br_vlan_info_apply(br, p, cmd, &cur, changed, extack);
    if (*changed)
        br_vlan_send_notify(br, p, cur.vid, 0, notify_cmd);
    return err;
}

// Adds or removes one tunnel mapping. tun_id matters only when adding. A delete that fails leaves
// *changed alone and still returns 0.
int br_vlan_tunnel_apply(bridge_port *p, int cmd, u16 vid, u32 tun_id, bool *changed)
{
    int err = 0;
    switch (cmd) {
    case RTM_SETLINK:
        err = br_vlan_tunnel_map_add(p, vid, tun_id);
        if (!err)
            *changed = true;
        break;
    case RTM_DELLINK:
        if (!br_vlan_tunnel_map_delete(p, vid))
            *changed = true;
        break;
    default:
        break;
    }
    return err;
}

// Estimates the room needed for the entries inside IFLA_AF_SPEC, without the header of that
// attribute. A device with no VLAN group needs 0.
size_t br_link_af_size(const net_device *dev, u32 filter_mask)
{
    const bridge_port *p = br_port_get_rtnl(dev);
    const bridge_vlan_group *vg = nullptr;
    if (p)
        vg = rtnl_dereference(p->vlan_group);
    else if (netif_is_bridge_master(dev))
        vg = rtnl_dereference(static_cast<const bridge_priv *>(netdev_priv(dev))->vlan_group);
    if (!vg)
        return 0;
    const size_t entry = (size_t)nla_total_size(sizeof(bridge_vlan_info));
    size_t size = 0;
    if (filter_mask & RTEXT_FILTER_BRVLAN_COMPRESSED) {
        (void)walk_compressed(vg, [&size, entry](u16 first, u16 last, u16) {
            // Each entry takes 8 bytes, a 4-byte header and 4 of data, so ids 10 to 12 plus a lone
            // 20 come to 16 + 8 = 24.
            size += first == last ? entry : 2 * entry;
            return 0;
        });
    } else if (filter_mask & RTEXT_FILTER_BRVLAN) {
        size = entry * vg->usable_count;
    }
    if (p && br_port_has(p, BR_VLAN_TUNNEL)) {
        (void)walk_tunnels(vg, [&size](const bridge_vlan *s, const bridge_vlan *e) {
            // A nest header of 4 plus three attributes of 8 each makes 28, doubled for a begin and
            // end pair. A lone entry omits its flags and uses only 20, so the estimate errs on the
            // large side.
            size += s == e ? 28 : 56;
            return 0;
        });
    }
    return size;
}

// Builds one complete message or none: every failure goes through nlmsg_cancel, which trims the
// buffer back to where it was, and returns -EMSGSIZE.
int br_fill_link_msg(skbuff *skb, const bridge_port *p, u32 pid, u32 seq, int event, unsigned int flags,
                     u32 filter_mask, const net_device *dev)
{
    // For the bridge itself p is null, so IFLA_MASTER carries its own index.
    const net_device *br_dev = p ? p->br->dev : dev;
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(ifinfomsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(nlh));
    *ifm = {};
    ifm->ifi_family = AF_BRIDGE;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    // A device that is not running is reported as down whatever operstate it has stored.
    const u8 operstate = netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
    if (nla_put(skb, IFLA_IFNAME, (int)strlen(dev->name) + 1, dev->name) ||
        nla_put_u32(skb, IFLA_MASTER, (u32)br_dev->ifindex) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u8(skb, IFLA_OPERSTATE, operstate) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
        (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev))))
        goto failure;
    if (event == RTM_NEWLINK && p) {
        netlink_attribute *nest = nla_nest_start(skb, IFLA_PROTINFO);
        if (!nest || br_port_fill_attrs(skb, p))
            goto failure;
        nla_nest_end(skb, nest);
    }
    if (filter_mask & FILTER_ANY_VLAN) {
        // The per-family nest goes without the nested flag.
        auto *af = reinterpret_cast<netlink_attribute *>(skb->tail);
        if (nla_put(skb, IFLA_AF_SPEC, 0, nullptr))
            goto failure;
        if ((filter_mask & (RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED)) &&
            fill_vlans(skb, p, dev, filter_mask))
            goto failure;
        nla_nest_end(skb, af);
    }
    nlmsg_end(skb, nlh);
    return 0;
failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int br_link_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags)
{
    const bridge_port *p = br_port_get_rtnl(dev);
    // The bridge itself is listed only for its VLANs.
    if (!p && !(filter_mask & FILTER_ANY_VLAN))
        return 0;
    return br_fill_link_msg(skb, p, pid, seq, RTM_NEWLINK, (unsigned int)nlflags, filter_mask, dev);
}

// Announces the state of a port, or of the bridge when p is null. With a port, br is taken from it
// and the argument is ignored.
void br_link_notify(int event, bridge_priv *br, bridge_port *p)
{
    net_device *dev;
    if (p) {
        dev = p->dev;
        br = p->br;
    } else if (br) {
        dev = br->dev;
    } else {
        WARN_ON(1);
        return;
    }
    net_namespace *net = dev_net(dev);
    // The filter must match the one given to br_fill_link_msg below, or the buffer could be too
    // small for the entries written.
    const size_t af = br_link_af_size(dev, RTEXT_FILTER_BRVLAN_COMPRESSED);
    // The entries are rounded up to a multiple of 4, and the last 4 bytes hold the IFLA_AF_SPEC
    // header.
    skbuff *skb = nlmsg_new(416 + ((af + 3) & ~(size_t)3) + 4, GFP_ATOMIC);
    int err = -ENOBUFS;
    if (skb) {
        err = br_fill_link_msg(skb, p, 0, 0, event, 0, RTEXT_FILTER_BRVLAN_COMPRESSED, dev);
        if (!err) {
            rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
            return;
        }
        // Running out of space here means the size estimate was too low, hence the warning. The
        // buffer was not handed to rtnl_notify, so it is freed here.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    // With no message to deliver, the error is set on the group's listening sockets so they can
    // tell that they missed an update.
    rtnl_set_sk_err(net, RTNLGRP_LINK, err);
}

// Applies port settings first, then VLANs and tunnels. A port settings error returns at once,
// before any VLAN is touched.
int br_link_setlink(net_device *dev, void *nlhp, u16, netlink_ack_info *extack)
{
    auto *nlh = static_cast<nlmsghdr *>(nlhp);
    bridge_port *p = br_port_get_rtnl(dev);
    bridge_priv *br = p ? p->br : static_cast<bridge_priv *>(netdev_priv(dev));
    if (!p && !netif_is_bridge_master(dev))
        return -EINVAL;
    const netlink_attribute *head = nlmsg_attrdata(nlh, sizeof(ifinfomsg));
    const int len = nlmsg_attrlen(nlh, sizeof(ifinfomsg));
    const netlink_attribute *protinfo = nla_find(head, len, IFLA_PROTINFO);
    const netlink_attribute *afspec = nla_find(head, len, IFLA_AF_SPEC);
    if (!protinfo && !afspec)
        return 0;
    bool changed = false;
    int err = 0;
    if (p && protinfo) {
        // IFLA_PROTINFO comes in two forms: a nest of port attributes, or a single byte holding
        // just the requested port state.
        if (protinfo->type & NLA_F_NESTED) {
            const netlink_attribute *tb[BR_PORT_MAXTYPE + 1];
            err = nla_parse_deprecated(tb, BR_PORT_MAXTYPE, static_cast<const netlink_attribute *>(nla_data(protinfo)),
                                       nla_len(protinfo), br_port_policy, extack);
            if (err)
                return err;
            err = br_port_changelink(br->dev, dev, nullptr, tb, extack);
        } else {
            if (nla_len(protinfo) < 1)
                return -EINVAL;
            br_lock_bh(br);
            err = br_port_state_request(p, nla_get_u8(protinfo));
            br_unlock_bh(br);
        }
        if (err)
            return err;
        changed = true;
    }
    // Port settings make no sense for the bridge itself. If IFLA_AF_SPEC came along, they are
    // ignored and the VLANs are still processed.
    if (!p && protinfo && !afspec)
        return -EINVAL;
    if (afspec)
        err = br_afspec_walk(br, p, afspec, RTM_SETLINK, &changed, extack);
    // Not conditional on err: settings or VLANs applied before a failure remain, and listeners
    // need to see them.
    if (changed)
        br_link_notify(RTM_NEWLINK, br, p);
    return err;
}

// Removes the listed VLANs or tunnel mappings, not the device. A request without IFLA_AF_SPEC
// succeeds with nothing done, even before the device is checked.
int br_link_dellink(net_device *dev, void *nlhp, u16)
{
    auto *nlh = static_cast<nlmsghdr *>(nlhp);
    const netlink_attribute *afspec =
        nla_find(nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)), IFLA_AF_SPEC);
    if (!afspec)
        return 0;
    bridge_port *p = br_port_get_rtnl(dev);
    if (!p && !netif_is_bridge_master(dev))
        return -EINVAL;
    bridge_priv *br = p ? p->br : static_cast<bridge_priv *>(netdev_priv(dev));
    bool changed = false;
    int err = br_afspec_walk(br, p, afspec, RTM_DELLINK, &changed, nullptr);
    if (changed)
        br_link_notify(RTM_NEWLINK, br, p);
    return err;
}
