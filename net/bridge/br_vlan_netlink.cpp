// The bridge's VLAN messages: RTM_NEWVLAN and RTM_DELVLAN change
// memberships and options, RTM_GETVLAN dumps them in compressed ranges,
// and every change is announced on the bridge VLAN group. Requests and
// announcements hold rtnl_lock; dumps read under RCU.
#include <net/br_private.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/if_vlan.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/hardirq.h>

namespace {

// Parses VLAN requests into membership and option changes, and writes memberships back out as
// dumps and announcements. A request goes from br_vlan_rtm_request to process_entry once per entry
// attribute, which changes the membership first and then applies options to the VLANs that now
// exist. Dumps and announcements share br_vlan_fill_entry, so both describe a range in the same
// form. A dump can span several buffers; its position lives in the callback's args, with the
// device in slot 0 and the VLAN entry in slot 1.
constexpr u8 AF_BRIDGE = 7;
constexpr int BRIDGE_VLANDB_ENTRY = 1;
constexpr int BRIDGE_VLANDB_DUMP_FLAGS = 1;
constexpr u32 BRIDGE_VLANDB_DUMPF_STATS = 0x1;
enum : int {
    BRIDGE_VLANDB_STATS_RX_BYTES = 1,
    BRIDGE_VLANDB_STATS_RX_PACKETS = 2,
    BRIDGE_VLANDB_STATS_TX_BYTES = 3,
    BRIDGE_VLANDB_STATS_TX_PACKETS = 4,
    BRIDGE_VLANDB_STATS_PAD = 5,
};
// Link commands handed to br_vlan_range_step and br_link_notify to tell adding from deleting; the
// VLAN messages themselves use RTM_NEWVLAN and RTM_DELVLAN.
constexpr int RTM_SETLINK_CMD = 19;
constexpr int RTM_DELLINK_CMD = 17;

// The fixed header in front of the attributes. User space shares this layout, so its size is
// pinned by the assertion below.
struct br_vlan_msg {
    u8 family;
    u8 reserved1;
    u16 reserved2;
    u32 ifindex;
};
static_assert(sizeof(br_vlan_msg) == 8);

constexpr nla_policy typed(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}

// Equal lower and upper bounds let one length only through, so process_entry can copy the payload
// into a structure without measuring it.
constexpr nla_policy exact(u16 len)
{
    nla_policy p{};
    p.type = NLA_TYPE_BINARY;
    p.check = NLA_CHECK_RANGE;
    p.min = (s16)len;
    p.max = (s16)len;
    return p;
}

// Only the outer shape is described here; the content of each entry is parsed later against
// entry_policy. Slot 0 stays empty because attribute types start at 1.
constinit const nla_policy request_policy[BRIDGE_VLANDB_ENTRY + 1] = {
    {},
    typed(NLA_TYPE_NESTED),
};

constinit const nla_policy dump_policy[BRIDGE_VLANDB_DUMP_FLAGS + 1] = {
    {},
    typed(NLA_TYPE_U32),
};

// The slots follow the attribute numbers, so their order matters. Statistics are output only, and
// a request that carries them is rejected.
constinit const nla_policy entry_policy[BRIDGE_VLANDB_ENTRY_MAX + 1] = {
    {},
    exact(sizeof(bridge_vlan_info)),
    typed(NLA_TYPE_U16),
    typed(NLA_TYPE_U8),
    typed(NLA_TYPE_NESTED),
    typed(NLA_TYPE_REJECT),
};

// Header, entry nest, info, range and the options' bytes.
constexpr int nla_size(int payload) { return (4 + payload + 3) & ~3; }
// Without options the sum is 8 + 4 + 8 + 8 = 28 bytes. The state takes 8 more, and the tunnel nest
// with its id takes 12, giving 48; the 16-byte netlink header brings that to the 64 asserted
// below. A new option has to be counted in br_vlan_options_size, or announcements may no longer
// fit their buffer.
constexpr unsigned int NOTIFY_PAYLOAD = (unsigned int)(nlmsg_align((int)sizeof(br_vlan_msg)) + nla_size(0) +
                                                       nla_size(sizeof(u16)) + nla_size(sizeof(bridge_vlan_info)) +
                                                       (int)br_vlan_options_size());
static_assert(nlmsg_total_size((int)NOTIFY_PAYLOAD) == 64);

void set_msg(netlink_ack_info *extack, const char *msg)
{
    if (extack)
        extack->msg = msg;
}

// Ids 0 and 4095 are reserved in 802.1Q, so 1 to 4094 pass.
bool vid_valid(u16 vid) { return vid > 0 && vid < VLAN_N_VID - 1; }

bool is_bridge_or_port(const net_device *dev)
{
    return netif_is_bridge_master(dev) || (dev->priv_flags & IFF_BRIDGE_PORT);
}

// The PVID is a property of the group and is compared by id, so the flag is added here for output
// and not taken from the entry.
u16 entry_flags(const bridge_vlan *v, u16 pvid)
{
    u16 flags = v->flags;
    if (v->vid == pvid)
        flags |= BRIDGE_VLAN_INFO_PVID;
    return flags;
}

// The counters are read into a local copy first, then written as one nest. If any attribute does
// not fit, the whole nest is cancelled, so a reader never sees a partial set.
bool fill_stats(skbuff *skb, const bridge_vlan *v)
{
    bridge_vlan_counters c;
    br_vlan_counters_read(v, &c);
    netlink_attribute *nest = nla_nest_start(skb, BRIDGE_VLANDB_ENTRY_STATS);
    if (!nest)
        return false;
    if (nla_put_u64_64bit(skb, BRIDGE_VLANDB_STATS_RX_BYTES, c.rx_bytes, BRIDGE_VLANDB_STATS_PAD) ||
        nla_put_u64_64bit(skb, BRIDGE_VLANDB_STATS_RX_PACKETS, c.rx_packets, BRIDGE_VLANDB_STATS_PAD) ||
        nla_put_u64_64bit(skb, BRIDGE_VLANDB_STATS_TX_BYTES, c.tx_bytes, BRIDGE_VLANDB_STATS_PAD) ||
        nla_put_u64_64bit(skb, BRIDGE_VLANDB_STATS_TX_PACKETS, c.tx_packets, BRIDGE_VLANDB_STATS_PAD)) {
        nla_nest_cancel(skb, nest);
        return false;
    }
    nla_nest_end(skb, nest);
    return true;
}

// Writes one device's VLANs as a single message, continuing at the entry saved in cb->args[1].
// Returns -EMSGSIZE when the buffer is full, which asks the caller to come back for the same
// device, and -EINVAL for a device that is neither bridge nor port.
int dump_device(net_device *dev, skbuff *skb, netlink_callback *cb, u32 dump_flags)
{
    const bool dump_stats = dump_flags & BRIDGE_VLANDB_DUMPF_STATS;
    bridge_vlan_group *vg;
    if (netif_is_bridge_master(dev)) {
        vg = br_vlan_group(static_cast<bridge_priv *>(netdev_priv(dev)));
    } else if (dev->priv_flags & IFF_BRIDGE_PORT) {
        const bridge_port *p = br_port_get_rcu(dev);
        if (WARN_ON(!p))
            return -EINVAL;
        vg = nbp_vlan_group(p);
    } else {
        return -EINVAL;
    }
    // Having no VLAN group is not an error: there is just nothing to show.
    if (!vg)
        return 0;
    nlmsghdr *nlh = nlmsg_put(skb, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWVLAN,
                              sizeof(br_vlan_msg), NLM_F_MULTI);
    if (!nlh)
        return -EMSGSIZE;
    auto *bvm = static_cast<br_vlan_msg *>(nlmsg_data(nlh));
    *bvm = {};
    bvm->family = AF_BRIDGE;
    bvm->ifindex = (u32)dev->ifindex;
    const u16 pvid = br_get_pvid(vg);
    const long s_idx = cb->args[1];
    long idx = 0;
    int err = 0;
    const bridge_vlan *range_start = nullptr, *range_end = nullptr;
    const bridge_vlan *v;
    list_for_each_entry(v, &vg->sorted_list, list)
    {
        if (!br_vlan_should_use(v))
            continue;
        // Entries shown in an earlier pass are stepped over. Only usable entries are counted, here
        // and below, so the saved position means the same thing on each pass.
        if (idx < s_idx) {
            idx++;
            continue;
        }
        if (!range_start) {
            range_start = range_end = v;
            continue;
        }
        // A range written with the PVID carries no end: it holds the PVID only.
        if (dump_stats || v->vid == pvid || range_start->vid == pvid || !br_vlan_range_mergeable(vg, v, range_end)) {
            // The pending range is written once v cannot join it, and v then opens the next one.
            // With PVID 1 and equal options and flags on VLANs 1, 2, 3 and 5, the entries are 1, 2
            // to 3, and 5. With statistics each VLAN gets its own entry, because counters cannot
            // be shared by a range.
            if (!br_vlan_fill_entry(skb, range_start->vid, range_end->vid, range_start,
                                    entry_flags(range_start, pvid), dump_stats)) {
                err = -EMSGSIZE;
                break;
            }
            // A range holds consecutive ids, so its span equals its number of entries: 10 to 20
            // moves the position by 11. It moves only after a successful write, so a range that
            // did not fit is repeated in the next buffer.
            idx += range_end->vid - range_start->vid + 1;
            range_start = v;
        }
        range_end = v;
    }
    // The loop writes a range only when a later entry breaks it, so the last one is still pending
    // here.
    if (!err && range_start &&
        !br_vlan_fill_entry(skb, range_start->vid, range_end->vid, range_start, entry_flags(range_start, pvid),
                            dump_stats))
        err = -EMSGSIZE;
    // A finished device resets the position, so the next device starts at its first VLAN.
    cb->args[1] = err ? idx : 0;
    // A message that holds no entry would come again and again: it goes.
    if (err && skb->data + skb->len == reinterpret_cast<u8 *>(nlh) + nlmsg_total_size(sizeof(br_vlan_msg))) {
        nlmsg_cancel(skb, nlh);
        return err;
    }
    nlmsg_end(skb, nlh);
    return err;
}

// Fills one buffer per call and is called again while it returns a positive length. With an
// interface index only that device is dumped; with index 0 the namespace's devices are walked from
// the position in cb->args[0].
int br_vlan_dump_all(skbuff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    if (nlmsg_len(nlh) < (int)sizeof(br_vlan_msg)) {
        set_msg(cb->extack, "Invalid header length");
        return -EINVAL;
    }
    const netlink_attribute *dtb[BRIDGE_VLANDB_DUMP_FLAGS + 1];
    int err = __nla_parse(dtb, BRIDGE_VLANDB_DUMP_FLAGS, nlmsg_attrdata(nlh, sizeof(br_vlan_msg)),
                          nlmsg_attrlen(nlh, sizeof(br_vlan_msg)), dump_policy, NLV_STRICT, cb->extack);
    if (err < 0)
        return err;
    const u32 dump_flags = dtb[BRIDGE_VLANDB_DUMP_FLAGS] ? nla_get_u32(dtb[BRIDGE_VLANDB_DUMP_FLAGS]) : 0;
    const auto *bvm = static_cast<const br_vlan_msg *>(nlmsg_data(nlh));
    net_namespace *net = sock_net(skb->sk);
    long idx = 0;
    const long s_idx = cb->args[0];
    rcu_read_lock();
    if (bvm->ifindex) {
        net_device *dev = dev_get_by_index_rcu(net, (int)bvm->ifindex);
        if (!dev) {
            rcu_read_unlock();
            return -ENODEV;
        }
        err = dump_device(dev, skb, cb, dump_flags);
        // Zero ends the dump of a single device, and other errors end it too. Only a full buffer
        // goes on, to save the position and ask for another pass.
        if (err != -EMSGSIZE) {
            rcu_read_unlock();
            return err;
        }
    } else {
        net_device *dev;
        list_for_each_entry(dev, &net->dev_base_head, dev_list)
        {
            // Devices that are not part of a bridge answer -EINVAL and are passed over. Only a
            // full buffer stops the walk, and idx then stays on the unfinished device.
            if (idx >= s_idx && (err = dump_device(dev, skb, cb, dump_flags)) == -EMSGSIZE)
                break;
            idx++;
        }
    }
    cb->args[0] = idx;
    rcu_read_unlock();
    // Not one entry fits the reader's buffer: the dump ends with the error.
    if (!skb->len && err == -EMSGSIZE)
        return err;
    return (int)skb->len;
}

// Carries out one entry: resolves the bridge and group, checks the attributes, changes the
// membership and then applies the options. The caller has already made sure that dev is a bridge
// or a bridge port.
int process_entry(net_device *dev, const netlink_attribute *attr, int msgtype, netlink_ack_info *extack)
{
    bridge_priv *br;
    bridge_port *p = nullptr;
    bridge_vlan_group *vg;
    if (netif_is_bridge_master(dev)) {
        br = static_cast<bridge_priv *>(netdev_priv(dev));
        vg = rtnl_dereference(br->vlan_group);
    } else {
        p = br_port_get_rtnl(dev);
        if (WARN_ON(!p))
            return -ENODEV;
        br = p->br;
        vg = rtnl_dereference(p->vlan_group);
    }
    if (WARN_ON(!vg))
        return -ENODEV;
    // Tested by hand because the request was validated without the check that demands this flag on
    // nests.
    if (!(attr->type & NLA_F_NESTED)) {
        set_msg(extack, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    const netlink_attribute *tb[BRIDGE_VLANDB_ENTRY_MAX + 1];
    int err = nla_parse(tb, BRIDGE_VLANDB_ENTRY_MAX, static_cast<const netlink_attribute *>(nla_data(attr)),
                        nla_len(attr), entry_policy, extack);
    if (err)
        return err;
    if (!tb[BRIDGE_VLANDB_ENTRY_INFO]) {
        set_msg(extack, "bridge: Missing vlan entry info");
        return -EINVAL;
    }
    bridge_vlan_info info;
    memcpy(&info, nla_data(tb[BRIDGE_VLANDB_ENTRY_INFO]), sizeof(info));
    // A range comes in its own attribute here. The two flags are set internally below to mark the
    // ends for br_vlan_range_step.
    if (info.flags & (BRIDGE_VLAN_INFO_RANGE_BEGIN | BRIDGE_VLAN_INFO_RANGE_END)) {
        set_msg(extack, "bridge: Old-style vlan ranges are not allowed when using RTM vlan calls");
        return -EINVAL;
    }
    if (!vid_valid(info.vid)) {
        set_msg(extack, "bridge: Vlan id is invalid");
        return -EINVAL;
    }
    bridge_vlan_info range_end;
    const bridge_vlan_info *start = nullptr, *last = &info;
    if (tb[BRIDGE_VLANDB_ENTRY_RANGE]) {
        info.flags |= BRIDGE_VLAN_INFO_RANGE_BEGIN;
        range_end.vid = nla_get_u16(tb[BRIDGE_VLANDB_ENTRY_RANGE]);
        // The end takes over the flags of the start, so both ends ask for the same kind of
        // membership.
        range_end.flags = (u16)((info.flags & ~BRIDGE_VLAN_INFO_RANGE_BEGIN) | BRIDGE_VLAN_INFO_RANGE_END);
        if (!vid_valid(range_end.vid)) {
            set_msg(extack, "bridge: Vlan id is invalid");
            return -EINVAL;
        }
        // A group has a single PVID, so a range of them makes no sense.
        if (info.flags & BRIDGE_VLAN_INFO_PVID) {
            set_msg(extack, "bridge: Pvid isn't allowed in a range");
            return -EINVAL;
        }
        // The shortest range is two VLANs: 10 to 11 passes, 10 to 10 is refused and has to be sent
        // without the range attribute.
        if (range_end.vid <= info.vid) {
            set_msg(extack, "bridge: End vlan id is less than or equal to start vlan id");
            return -EINVAL;
        }
        start = &info;
        last = &range_end;
    }
    int cmd;
    bool skip = false;
    if (msgtype == RTM_NEWVLAN) {
        cmd = RTM_SETLINK_CMD;
        // With this flag the membership is left alone and only the options of existing VLANs are
        // set.
        skip = info.flags & BRIDGE_VLAN_INFO_ONLY_OPTS;
    } else {
        cmd = RTM_DELLINK_CMD;
    }
    if (!skip) {
        bool changed = false;
        // The step gets the address of a copy and may rewrite it; start must survive, since it
        // tells further down whether the entry was a range.
        const bridge_vlan_info *pending = start;
        err = br_vlan_range_step(br, p, cmd, last, &pending, &changed, extack);
        // Comes before the error check because a range can fail after some of its VLANs have
        // already changed.
        if (changed)
            br_link_notify(cmd, br, p);
        if (err)
            return err;
    }
    if (msgtype == RTM_NEWVLAN) {
        // Looked up only after the step, so VLANs just added are found. A missing one stays null
        // and is refused by br_vlan_options_apply.
        bridge_vlan *vstart = br_vlan_find_entry(vg, info.vid);
        bridge_vlan *vend = start ? br_vlan_find_entry(vg, range_end.vid) : vstart;
        err = br_vlan_options_apply(br, p, vstart, vend, tb, extack);
    }
    return err;
}

// Handles both RTM_NEWVLAN and RTM_DELVLAN. Entries are carried out in message order, and the
// first failure ends the request without undoing the entries before it.
int br_vlan_rtm_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    if (nlmsg_len(nlh) < (int)sizeof(br_vlan_msg)) {
        set_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    const netlink_attribute *head = nlmsg_attrdata(nlh, sizeof(br_vlan_msg));
    const int len = nlmsg_attrlen(nlh, sizeof(br_vlan_msg));
    int err = __nla_validate(head, len, BRIDGE_VLANDB_ENTRY, request_policy, NLV_TRAILING | NLV_MAXTYPE, extack);
    if (err < 0)
        return err;
    const auto *bvm = static_cast<const br_vlan_msg *>(nlmsg_data(nlh));
    net_device *dev = __dev_get_by_index(sock_net(skb->sk), (int)bvm->ifindex);
    if (!dev)
        return -ENODEV;
    if (!is_bridge_or_port(dev)) {
        set_msg(extack, "bridge: The device is not a valid bridge or bridge port");
        return -EINVAL;
    }
    int vlans = 0;
    const netlink_attribute *attr;
    int rem;
    nla_for_each_attr(attr, head, len, rem)
    {
        if (nla_type(attr) != BRIDGE_VLANDB_ENTRY)
            continue;
        vlans++;
        err = process_entry(dev, attr, nlh->nlmsg_type, extack);
        if (err)
            return err;
    }
    // Other attribute types are skipped above, so a message may hold attributes and still no
    // entry.
    if (!vlans) {
        set_msg(extack, "bridge: No vlans found to process");
        return -EINVAL;
    }
    return 0;
}

} // namespace

// Tells whether v can extend a range that ends at range_end, so the arguments are not
// interchangeable. Only the stored flags are compared, which is why the callers test for the PVID
// themselves.
bool br_vlan_range_mergeable(const bridge_vlan_group *, const bridge_vlan *v, const bridge_vlan *range_end)
{
    return v->vid == range_end->vid + 1 && v->flags == range_end->flags && br_vlan_options_equal(v, range_end);
}

// Writes one entry nest or nothing: a failure cancels the nest and leaves earlier entries intact.
// The options come from v, which stands for the whole range; a null v leaves them out, as in the
// announcement of a deleted VLAN.
bool br_vlan_fill_entry(skbuff *skb, u16 vid, u16 vid_range, const bridge_vlan *v, u16 flags, bool dump_stats)
{
    netlink_attribute *nest = nla_nest_start(skb, BRIDGE_VLANDB_ENTRY);
    if (!nest)
        return false;
    bridge_vlan_info info = {};
    info.vid = vid;
    info.flags = flags & (BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_PVID);
    if (nla_put(skb, BRIDGE_VLANDB_ENTRY_INFO, sizeof(info), &info))
        goto fail;
    // The range attribute appears only for a real range, so a vid_range of 0 or one equal to vid
    // describes a single VLAN.
    if (vid_range && vid < vid_range && !(flags & BRIDGE_VLAN_INFO_PVID) &&
        nla_put_u16(skb, BRIDGE_VLANDB_ENTRY_RANGE, vid_range))
        goto fail;
    if (v) {
        if (!br_vlan_options_fill(skb, v))
            goto fail;
        if (dump_stats && !fill_stats(skb, v))
            goto fail;
    }
    nla_nest_end(skb, nest);
    return true;
fail:
    nla_nest_cancel(skb, nest);
    return false;
}

// Announces a VLAN or range of a port, or of the bridge itself when p is null. The caller must
// pass a range whose entries share flags and options, because only the first entry is read.
// Nothing is returned: a failure is reported to the group's listeners as a socket error.
void br_vlan_send_notify(bridge_priv *br, bridge_port *p, u16 vid, u16 vid_range, int cmd)
{
    ASSERT_RTNL();
    net_device *dev = p ? p->dev : br->dev;
    bridge_vlan_group *vg = p ? rtnl_dereference(p->vlan_group) : rtnl_dereference(br->vlan_group);
    net_namespace *net = dev_net(dev);
    const bridge_vlan *v = nullptr;
    u16 flags = 0;
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(NOTIFY_PAYLOAD, GFP_KERNEL);
    if (!skb)
        goto out_err;
    {
        err = -EMSGSIZE;
        nlmsghdr *nlh = nlmsg_put(skb, 0, 0, cmd, sizeof(br_vlan_msg), 0);
        if (!nlh)
            goto out_err_free;
        auto *bvm = static_cast<br_vlan_msg *>(nlmsg_data(nlh));
        *bvm = {};
        bvm->family = AF_BRIDGE;
        bvm->ifindex = (u32)dev->ifindex;
        switch (cmd) {
        case RTM_NEWVLAN:
            v = br_vlan_find_entry(vg, vid);
            // The entry may be gone or not in use; there is nothing to announce then, and this is
            // not treated as an error.
            if (!v || !br_vlan_should_use(v))
                goto out_free;
            flags = entry_flags(v, br_get_pvid(vg));
            break;
        // The entry is not looked up for a deletion, so v stays null and the message carries only
        // the ids.
        case RTM_DELVLAN:
            break;
        default:
            goto out_free;
        }
        if (!br_vlan_fill_entry(skb, vid, vid_range, v, flags, false))
            goto out_err_free;
        nlmsg_end(skb, nlh);
        // The buffer now belongs to the notification and must not be freed here, hence the return
        // ahead of the cleanup labels.
        rtnl_notify(skb, net, 0, RTNLGRP_BRVLAN, nullptr, GFP_KERNEL);
        return;
    }
out_err_free:
    kfree_skb(skb);
out_err:
    rtnl_set_sk_err(net, RTNLGRP_BRVLAN, err);
    return;
out_free:
    kfree_skb(skb);
}

// RTM_GETVLAN has a dump handler only, so a single VLAN cannot be queried; the two changing
// messages share one handler that looks at the type.
void br_vlan_rtm_register()
{
    rtnl_register_builtin(AF_BRIDGE, RTM_NEWVLAN, br_vlan_rtm_request, nullptr, 0);
    rtnl_register_builtin(AF_BRIDGE, RTM_DELVLAN, br_vlan_rtm_request, nullptr, 0);
    rtnl_register_builtin(AF_BRIDGE, RTM_GETVLAN, nullptr, br_vlan_dump_all, 0);
}
