// Link messages: one network device described to user space, its size
// estimate, and the get and dump handlers of type 18.
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/sch_generic.h>
#include <morvu/netdevice.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/bug.h>

// Describes a network device as a netlink message and answers requests for one device or for all
// of them. A get sizes a buffer with rtnl_link_msg_size, fills it through rtnl_fill_link_msg and
// sends it; a dump calls the same filler once per device and keeps its place in cb->args between
// calls. The filler hands groups of attributes to small helpers, and a failure in one of them
// discards the whole message. The two lists, link kinds and address-family records, supply
// callbacks that add their own parts. The filler asserts the RTNL mutex, and the size estimate has
// to follow each change made to it.
LIST_HEAD(rtnl_link_kinds);
LIST_HEAD(rtnl_af_records);

namespace {
// The entry is zeroed first, so a field that is not set here is 0, and a length of 0 is what
// entries without an explicit limit carry.
constexpr nla_policy pol(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}
constexpr nla_policy p_u8 = pol(NLA_TYPE_U8);
constexpr nla_policy p_u32 = pol(NLA_TYPE_U32);
constexpr nla_policy p_s32 = pol(NLA_TYPE_S32);
constexpr nla_policy p_nested = pol(NLA_TYPE_NESTED);
// n counts characters without the terminating zero, which is why the entry for the device name
// passes IFNAMSIZ - 1.
constexpr nla_policy p_string(u16 n) { return pol(NLA_TYPE_STRING, n); }
constexpr nla_policy p_binary(u16 n) { return pol(NLA_TYPE_BINARY, n); }
} // namespace

// Indexed by attribute type, so the slot of an entry is its meaning: a new one belongs at its IFLA
// number, which the trailing comments count along. The get, dump, delete, property and new-link
// requests all parse against this table. An empty entry names no type or length to check. The
// reject entry covers the permanent address, which rtnl_fill_link_msg reports but a client may not
// send.
constinit const nla_policy rtnl_link_policy[IFLA_MAX + 1] = {
    {}, // 0 unspec
    p_binary(32), // 1 address
    p_binary(32), // 2 broadcast
    p_string(IFNAMSIZ - 1), // 3 ifname
    p_u32, // 4 mtu
    p_u32, // 5 link
    {}, // 6 qdisc
    {}, // 7 stats
    {}, // 8 cost
    {}, // 9 priority
    p_u32, // 10 master
    {}, // 11 wireless
    {}, // 12 protinfo
    p_u32, // 13 txqlen
    pol(NLA_TYPE_UNSPEC, 32), // 14 map
    p_u32, // 15 weight
    p_u8, // 16 operstate
    p_u8, // 17 linkmode
    p_nested, // 18 linkinfo
    p_u32, // 19 net_ns_pid
    p_binary(255), // 20 ifalias
    {}, // 21 num_vf
    p_nested, // 22 vfinfo_list
    {}, // 23 stats64
    p_nested, // 24 vf_ports
    p_nested, // 25 port_self
    p_nested, // 26 af_spec
    p_u32, // 27 group
    p_u32, // 28 net_ns_fd
    p_u32, // 29 ext_mask
    p_u32, // 30 promiscuity
    p_u32, // 31 num_tx_queues
    p_u32, // 32 num_rx_queues
    p_u8, // 33 carrier
    p_binary(32), // 34 phys_port_id
    p_u32, // 35 carrier_changes
    p_binary(32), // 36 phys_switch_id
    p_s32, // 37 link_netnsid
    {}, // 38 phys_port_name
    p_u8, // 39 proto_down
    p_u32, // 40 gso_max_segs
    p_u32, // 41 gso_max_size
    {}, // 42 pad
    p_nested, // 43 xdp
    p_u32, // 44 event
    {}, // 45 new_netnsid
    p_s32, // 46 target_netnsid
    p_u32, // 47 carrier_up_count
    p_u32, // 48 carrier_down_count
    {}, // 49 new_ifindex
    p_u32, // 50 min_mtu
    p_u32, // 51 max_mtu
    p_nested, // 52 prop_list
    p_string(127), // 53 alt_ifname
    pol(NLA_TYPE_REJECT), // 54 perm_address
    p_nested, // 55 proto_down_reason
};

// The same slot rule one level down, for the attributes nested in IFLA_LINKINFO. The two data
// entries are checked only as nests here, because their contents depend on the kind; the new-link
// path parses them again with the policy of the kind or of the master's kind.
constinit const nla_policy rtnl_link_info_policy[IFLA_INFO_MAX + 1] = {
    {},
    pol(NLA_TYPE_STRING), // kind
    p_nested,             // kind data
    {},                   // kind statistics
    pol(NLA_TYPE_STRING), // kind of the master
    p_nested,             // port data
};

// Walks the list for an exact match; null means that no kind of that name is registered. The list
// has no lock of its own: callers rely on the RTNL mutex, and once that has been dropped the
// pointer has to be looked up again, as the new-link path does after asking for a module.
const rtnl_link_kind *rtnl_link_kind_find(const char *kind)
{
    const rtnl_link_kind *k;
    list_for_each_entry(k, &rtnl_link_kinds, list)
        if (!strcmp(k->kind, kind))
            return k;
    return nullptr;
}

namespace {
// The alternative names of a device hang off its primary name node.
unsigned int rtnl_alt_name_count(const net_device *dev)
{
    // Without a name node there is no list head to walk. The walk counts the entries hanging off
    // the primary node and not the node itself, so a device with its own name and two alternatives
    // gives 2.
    if (!dev->name_node)
        return 0;
    unsigned int n = 0;
    const device_name_node *node;
    list_for_each_entry(node, &dev->name_node->list, list)
        n++;
    return n;
}

unsigned int rtnl_vf_count(const net_device *dev)
{
    // A device without a parent, a parent without a bus and a bus without the callback all count
    // as 0. The size estimate and the writers of the VF blocks take their number from here, so the
    // room reserved and the nests written follow one source.
    const device *parent = dev->dev.parent;
    if (parent && parent->bus && parent->bus->num_vf)
        return (unsigned int)parent->bus->num_vf(const_cast<device *>(parent));
    return 0;
}

} // namespace

// Estimates the bytes that rtnl_fill_link_msg will write for this device and mask: a fixed base
// plus parts that depend on the device. A get allocates exactly this much; if it is too little,
// the fill fails with -EMSGSIZE and the get handler warns. Whoever adds an attribute to the filler
// has to add its room here.
size_t rtnl_link_msg_size(const net_device *dev, u32 mask)
{
    size_t size = (mask & RTEXT_FILTER_VF) ? 1076 : 1072;
    const bool vf = dev->dev.parent && (mask & RTEXT_FILTER_VF);
    // The same two conditions that rtnl_fill_vf_list and rtnl_fill_port_blocks test before they
    // write anything.
    if (vf) {
        const size_t n = rtnl_vf_count(dev);
        // Two VFs with statistics add 4 + 392 + 200 = 596 bytes; with RTEXT_FILTER_SKIP_STATS in
        // the mask it is 396.
        size += 4 + 196 * n;
        if (!(mask & RTEXT_FILTER_SKIP_STATS))
            size += 100 * n;
    }
    if (vf && dev->dev_ops && dev->dev_ops->ndo_get_vf_port) {
        const size_t n = rtnl_vf_count(dev);
        // Three VFs give 124 + 348 = 472. With none, only the device's own block is counted, since
        // rtnl_fill_port_blocks returns before it opens the per-VF list.
        size += n ? 124 + 116 * n : 116;
    }
    if (const rtnl_link_kind *k = dev->rtnl_link_ops) {
        // Four bytes of attribute header plus the string and its terminator, rounded up to a
        // multiple of four. A kind of five letters needs 4 + 6 = 10 bytes, and (5 + 8) & ~3 gives
        // 12.
        size += (strlen(k->kind) + 8) & ~(size_t)3;
        size += k->get_size ? 16 + k->get_size(dev) : 8;
        // The callback gives a bare payload size; adding 7 before the mask covers both the header
        // and the rounding, so a payload of 10 counts as 16.
        if (k->get_xstats_size)
            size += (k->get_xstats_size(dev) + 7) & ~(size_t)3;
        net_device *master = netdev_master_upper_dev_get(const_cast<net_device *>(dev));
        if (master && master->rtnl_link_ops && master->rtnl_link_ops->get_slave_size)
            size += 8 + master->rtnl_link_ops->get_slave_size(master, dev);
    }
    size += 8;
    const rtnl_af_record *af;
    // A record without get_link_af_size adds no room, so a family whose fill_link_af writes
    // something has to report its size as well.
    list_for_each_entry(af, &rtnl_af_records, list)
        if (af->get_link_af_size)
            size += 8 + af->get_link_af_size(dev, mask);
    size += dev->proto_down_reason ? 20 : 8;
    // Each name is counted at its largest, four bytes of header and 128 for up to 127 characters
    // with the terminator. Three names give 4 + 396 = 400.
    if (const unsigned int n = rtnl_alt_name_count(dev))
        size += 4 + 132 * n;
    return size;
}

namespace {
// Payload of IFLA_MAP as user space receives it, so the order and width of the members are fixed.
// They add up to 24 + 2 + 1 + 1 + 4 = 32 bytes. The explicit pad leaves no unnamed hole whose
// bytes could go out unset, and the assertion stops the build if the size changes.
struct rtnl_link_ifmap {
    u64 mem_start;
    u64 mem_end;
    u64 base_addr;
    u16 irq;
    u8 dma;
    u8 port;
    u8 pad[4];
};
static_assert(sizeof(rtnl_link_ifmap) == 32);

// Filled by the device's ndo_get_vf_stats. rtnl_fill_one_vf picks the members by name when it
// writes them, so their order here does not reach the message.
struct rtnl_vf_stats {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, broadcast, multicast, rx_dropped, tx_dropped;
};

int rtnl_fill_stats(skbuff *skb, net_device *dev)
{
    // May put an IFLA_PAD attribute in front, so that the 64-bit counters start on an eight-byte
    // boundary.
    netlink_attribute *a = nla_reserve_64bit(skb, IFLA_STATS64, sizeof(rtnl_link_stats64), IFLA_PAD);
    if (!a)
        return -EMSGSIZE;
    auto *sp = static_cast<rtnl_link_stats64 *>(nla_data(a));
    rtnl_link_stats64 st;
    // One snapshot feeds both attributes; asking the device twice could give a reader two sets of
    // counters that disagree.
    dev_get_stats(dev, &st);
    memcpy(sp, &st, sizeof(st));
    // The narrow form repeats the first 24 counters in the order of the wide structure, so that
    // order fixes what each slot means. Only the low 32 bits survive: 4294967301 is sent as 5, and
    // a reader of this form sees the counters wrap.
    a = nla_reserve(skb, IFLA_STATS, 24 * sizeof(u32));
    if (!a)
        return -EMSGSIZE;
    const u64 *in = reinterpret_cast<const u64 *>(&st);
    u32 *out = static_cast<u32 *>(nla_data(a));
    for (int i = 0; i < 24; i++)
        out[i] = (u32)in[i];
    return 0;
}

int rtnl_fill_one_vf(skbuff *skb, net_device *dev, int n, u32 mask)
{
    rtnl_vf_config ivi = {};
    // Set before the device is asked, so a driver that leaves one of these three alone reports all
    // ones instead of a 0 that would look like a real setting.
    ivi.spoofchk = ivi.rss_query_en = ivi.trusted = 0xffffffffu;
    ivi.vlan_proto = 0x8100;
    // A VF the device cannot describe is left out.
    if (dev->dev_ops->ndo_get_vf_config(dev, n, &ivi))
        return 0;
    const u32 vf = (u32)n;
    // From here on a failure has to leave through cancel, which cuts the message back to the start
    // of this nest, so that no half-described VF stays behind.
    netlink_attribute *vfn = nla_nest_start(skb, 1);
    if (!vfn)
        return -EMSGSIZE;
    struct {
        u32 vf;
        u8 mac[32];
    } mac = {vf, {}};
    memcpy(mac.mac, ivi.mac, sizeof mac.mac);
    u8 bcast[32] = {};
    // Takes the device's address length but at most 32 bytes. The attribute always has the full
    // 32, so a 6-byte address is followed by 26 zero bytes.
    memcpy(bcast, dev->broadcast, dev->addr_len < 32 ? dev->addr_len : 32);
    const u32 vlan[3] = {vf, ivi.vlan, ivi.qos};
    const u32 rate[3] = {vf, ivi.min_tx_rate, ivi.max_tx_rate};
    // The maximum rate goes out under two attribute types, here alone and above together with the
    // minimum, so a reader of either one finds it.
    const u32 txrate[2] = {vf, ivi.max_tx_rate};
    const u32 spoof[2] = {vf, ivi.spoofchk};
    const u32 link[2] = {vf, ivi.linkstate};
    const u32 rss[2] = {vf, ivi.rss_query_en};
    const u32 trust[2] = {vf, ivi.trusted};
    if (nla_put(skb, 1, sizeof mac, &mac) || nla_put(skb, 13, sizeof bcast, bcast) ||
        nla_put(skb, 2, sizeof vlan, vlan) || nla_put(skb, 6, sizeof rate, rate) ||
        nla_put(skb, 3, sizeof txrate, txrate) || nla_put(skb, 4, sizeof spoof, spoof) ||
        nla_put(skb, 5, sizeof link, link) || nla_put(skb, 7, sizeof rss, rss) ||
        nla_put(skb, 9, sizeof trust, trust))
        goto cancel;
    if (dev->dev_ops->ndo_get_vf_guid) {
        // The pad is a named member set to 0. Left out, the alignment of the 64-bit guid would
        // still open a gap there, with bytes nobody has written.
        struct {
            u32 vf;
            u32 pad;
            u64 guid;
        } node = {vf, 0, 0}, port = {vf, 0, 0};
        // An error from the device drops only the two GUID attributes and the VF stays in the
        // list; a full buffer cancels the whole VF.
        if (!dev->dev_ops->ndo_get_vf_guid(dev, n, &node.guid, &port.guid) &&
            (nla_put(skb, 10, sizeof node, &node) || nla_put(skb, 11, sizeof port, &port)))
            goto cancel;
    }
    {
        netlink_attribute *vl = nla_nest_start(skb, 12);
        if (!vl)
            goto cancel;
        struct {
            u32 vf, vlan, qos;
            u16 proto;
            u16 pad;
        } info = {vf, ivi.vlan, ivi.qos, ivi.vlan_proto, 0};
        if (nla_put(skb, 1, sizeof info, &info))
            goto cancel;
        nla_nest_end(skb, vl);
    }
    if (!(mask & RTEXT_FILTER_SKIP_STATS)) {
        // Zeroed because the nest below is written even for a device without a statistics
        // callback, which then reports eight zeros.
        rtnl_vf_stats vs = {};
        if (dev->dev_ops->ndo_get_vf_stats)
            dev->dev_ops->ndo_get_vf_stats(dev, n, &vs);
        netlink_attribute *st = nla_nest_start(skb, 8);
        if (!st)
            goto cancel;
        const u64 v[8] = {vs.rx_packets, vs.tx_packets, vs.rx_bytes, vs.tx_bytes,
                          vs.broadcast,  vs.multicast,  vs.rx_dropped, vs.tx_dropped};
        // Type 6 is left out of the run because it is passed below as the padding type. So v[6],
        // rx_dropped, goes out as type 7 and v[7] as type 8.
        static constexpr int types[8] = {0, 1, 2, 3, 4, 5, 7, 8};
        for (int i = 0; i < 8; i++)
            if (nla_put_u64_64bit(skb, types[i], v[i], 6))
                goto cancel;
        nla_nest_end(skb, st);
    }
    nla_nest_end(skb, vfn);
    return 0;
cancel:
    nla_nest_cancel(skb, vfn);
    return -EMSGSIZE;
}

int rtnl_fill_vf_list(skbuff *skb, net_device *dev, u32 mask)
{
    // Nothing is written unless the client asked for VFs and the device has a parent. After that
    // the count goes out even when it is 0 or when the device cannot describe its VFs; the list
    // follows only if there is a config callback.
    if (!dev->dev.parent || !(mask & RTEXT_FILTER_VF))
        return 0;
    const int num = (int)rtnl_vf_count(dev);
    if (nla_put_u32(skb, IFLA_NUM_VF, (u32)num))
        return -EMSGSIZE;
    if (!dev->dev_ops || !dev->dev_ops->ndo_get_vf_config)
        return 0;
    netlink_attribute *list = nla_nest_start(skb, IFLA_VFINFO_LIST);
    if (!list)
        return -EMSGSIZE;
    // A skipped VF also returns 0, so the list can hold fewer entries than IFLA_NUM_VF says.
    // Nonzero here means that the buffer is full.
    for (int i = 0; i < num; i++)
        if (rtnl_fill_one_vf(skb, dev, i, mask)) {
            nla_nest_cancel(skb, list);
            return -EMSGSIZE;
        }
    nla_nest_end(skb, list);
    return 0;
}

// What the device's port operation writes, for itself and per VF.
int rtnl_fill_port_blocks(skbuff *skb, net_device *dev, u32 mask)
{
    if (!dev->dev_ops || !dev->dev_ops->ndo_get_vf_port || !dev->dev.parent || !(mask & RTEXT_FILTER_VF))
        return 0;
    netlink_attribute *self = nla_nest_start(skb, IFLA_PORT_SELF);
    if (!self)
        return -EMSGSIZE;
    // The number -1 asks for the device's own port data. On 0 the nest is kept, on -EMSGSIZE the
    // whole message is given up, and on another error only this block is dropped and the VFs are
    // still tried. The loop below treats each VF the same way.
    int err = dev->dev_ops->ndo_get_vf_port(dev, -1, skb);
    if (err == -EMSGSIZE) {
        nla_nest_cancel(skb, self);
        return err;
    }
    if (err)
        nla_nest_cancel(skb, self);
    else
        nla_nest_end(skb, self);
    const int num = (int)rtnl_vf_count(dev);
    if (!num)
        return 0;
    netlink_attribute *ports = nla_nest_start(skb, IFLA_VF_PORTS);
    if (!ports)
        return -EMSGSIZE;
    for (int vf = 0; vf < num; vf++) {
        netlink_attribute *port = nla_nest_start(skb, 1);
        if (!port || nla_put_u32(skb, 1, (u32)vf))
            goto full;
        err = dev->dev_ops->ndo_get_vf_port(dev, vf, skb);
        if (err == -EMSGSIZE)
            goto full;
        if (err)
            nla_nest_cancel(skb, port);
        else
            nla_nest_end(skb, port);
    }
    nla_nest_end(skb, ports);
    return 0;
full:
    // Also removes the inner nest that was being written, because it lies behind the start of this
    // one.
    nla_nest_cancel(skb, ports);
    return -EMSGSIZE;
}

// No program loader exists, so only the attachment mode can be told: the
// program slots stay empty.
int rtnl_fill_xdp(skbuff *skb, net_device *dev)
{
    ASSERT_RTNL();
    netlink_attribute *x = nla_nest_start(skb, IFLA_XDP);
    if (!x)
        return -EMSGSIZE;
    static constexpr u8 modes[3] = {2, 1, 3}; // generic, driver, hardware
    u8 mode = 0;
    int attached = 0;
    // The last occupied slot decides the mode while attached counts them. A program in the
    // hardware slot alone gives 3; generic and driver together would leave 1, so a count above one
    // replaces it with 4. With no program the mode stays 0, and the attribute is written all the
    // same.
    for (int i = 0; i < 3; i++)
        if (dev->xdp_state[i].prog) {
            mode = modes[i];
            attached++;
        }
    if (attached > 1)
        mode = 4;
    if (nla_put_u8(skb, IFLA_XDP_ATTACHED, mode)) {
        nla_nest_cancel(skb, x);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, x);
    return 0;
}

int rtnl_fill_link_info(skbuff *skb, net_device *dev)
{
    const rtnl_link_kind *k = dev->rtnl_link_ops;
    net_device *master = netdev_master_upper_dev_get(dev);
    const rtnl_link_kind *mk = master ? master->rtnl_link_ops : nullptr;
    // Either side is enough: a device without a kind of its own still gets the port part when its
    // master has one.
    if (!k && !mk)
        return 0;
    netlink_attribute *li = nla_nest_start(skb, IFLA_LINKINFO);
    if (!li)
        return -EMSGSIZE;
    int err = -EMSGSIZE;
    if (k) {
        if (nla_put(skb, IFLA_INFO_KIND, (int)strlen(k->kind) + 1, k->kind))
            goto out;
        if (k->fill_xstats && (err = k->fill_xstats(skb, dev)) < 0)
            goto out;
        if (k->fill_info) {
            netlink_attribute *d = nla_nest_start(skb, IFLA_INFO_DATA);
            // A successful fill_xstats has left err at 0 or above. Without this reset, a nest that
            // cannot be opened would leave through out with a success code.
            err = -EMSGSIZE;
            if (!d || (err = k->fill_info(skb, dev)) < 0)
                goto out;
            nla_nest_end(skb, d);
        }
    }
    if (mk) {
        // Needed again because fill_info may have left a success code in err. This one assignment
        // covers both the kind string and the nest below.
        err = -EMSGSIZE;
        if (nla_put(skb, IFLA_INFO_SLAVE_KIND, (int)strlen(mk->kind) + 1, mk->kind))
            goto out;
        if (mk->fill_slave_info) {
            netlink_attribute *d = nla_nest_start(skb, IFLA_INFO_SLAVE_DATA);
            // The callback belongs to the master's kind but describes this device as one of its
            // ports, so it is given both.
            if (!d || (err = mk->fill_slave_info(skb, master, dev)) < 0)
                goto out;
            nla_nest_end(skb, d);
        }
    }
    nla_nest_end(skb, li);
    return 0;
out:
    nla_nest_cancel(skb, li);
    return err;
}

int rtnl_fill_af_spec(skbuff *skb, net_device *dev, u32 mask)
{
    netlink_attribute *spec = nla_nest_start(skb, IFLA_AF_SPEC);
    if (!spec)
        return -EMSGSIZE;
    const rtnl_af_record *af;
    list_for_each_entry(af, &rtnl_af_records, list) {
        if (!af->fill_link_af)
            continue;
        // The family number serves as attribute type. rtnl_check_link_attrs relies on the same
        // rule for incoming requests when it looks the record up by nla_type.
        netlink_attribute *a = nla_nest_start(skb, af->family);
        if (!a)
            goto fail;
        const int err = af->fill_link_af(skb, dev, mask);
        if (err == -ENODATA) {
            // Nothing to say: no empty nest left behind.
            nla_nest_cancel(skb, a);
            continue;
        }
        if (err < 0)
            goto fail;
        nla_nest_end(skb, a);
    }
    nla_nest_end(skb, spec);
    return 0;
fail:
    // Cancelling the outer nest also drops families that were already complete. The caller sees
    // -EMSGSIZE whichever negative code the callback gave.
    nla_nest_cancel(skb, spec);
    return -EMSGSIZE;
}

int rtnl_fill_alt_names(skbuff *skb, net_device *dev)
{
    // Keeps an empty nest out of the message and also guards the walk below, which follows
    // name_node: a device without that node counts 0 and leaves here.
    if (!rtnl_alt_name_count(dev))
        return 0;
    netlink_attribute *prop = nla_nest_start(skb, IFLA_PROP_LIST);
    if (!prop)
        return -EMSGSIZE;
    const device_name_node *node;
    list_for_each_entry(node, &dev->name_node->list, list)
        if (nla_put(skb, IFLA_ALT_IFNAME, (int)strlen(node->name) + 1, node->name)) {
            nla_nest_cancel(skb, prop);
            return -EMSGSIZE;
        }
    nla_nest_end(skb, prop);
    return 0;
}

// The terminator is sent too, so "eth0" has a payload of 5 bytes.
int rtnl_put_string(skbuff *skb, int type, const char *s) { return nla_put(skb, type, (int)strlen(s) + 1, s); }

bool rtnl_any_nonzero(const u8 *p, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++)
        if (p[i])
            return true;
    return false;
}

// The optional item ids: -EOPNOTSUPP leaves the attribute out.
int rtnl_fill_phys_ids(skbuff *skb, net_device *dev)
{
    netdev_phys_item_id id;
    int err = dev_get_phys_port_id(dev, &id);
    // Each of the three queries has the same outcomes: success writes the attribute, -EOPNOTSUPP
    // moves on to the next query, and another error is handed up.
    if (err && err != -EOPNOTSUPP)
        return err;
    if (!err && nla_put(skb, IFLA_PHYS_PORT_ID, id.id_len, id.id))
        return -EMSGSIZE;
    char name[IFNAMSIZ];
    err = dev_get_phys_port_name(dev, name, sizeof name);
    if (err && err != -EOPNOTSUPP)
        return err;
    if (!err && rtnl_put_string(skb, IFLA_PHYS_PORT_NAME, name))
        return -EMSGSIZE;
    // Overwrites id, so the port id must already be in the message at this point.
    err = dev_get_port_parent_id(dev, &id, false);
    if (err && err != -EOPNOTSUPP)
        return err;
    if (!err && nla_put(skb, IFLA_PHYS_SWITCH_ID, id.id_len, id.id))
        return -EMSGSIZE;
    return 0;
}
} // namespace

// Appends one complete message for dev, or returns -EMSGSIZE whatever the cause and takes back
// what it wrote. The RTNL mutex must be held. Ids of other name spaces are given as src_net sees
// them. A tgt_netnsid below 0, an event of 0, a null new_nsid and a new_ifindex of 0 each leave
// their attribute out. gfp serves only the allocation of a peer id.
int rtnl_fill_link_msg(skbuff *skb, net_device *dev, net_namespace *src_net, int type, u32 pid, u32 seq,
                       u32 change, unsigned int flags, u32 mask, u32 event, const int *new_nsid, int new_ifindex,
                       int tgt_netnsid, gfp_t gfp)
{
    ASSERT_RTNL();
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ifinfomsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(nlh));
    ifm->ifi_family = 0;
    ifm->ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = change;

    net_device *master = netdev_master_upper_dev_get(dev);
    // Each counter is read once, so the sum sent as IFLA_CARRIER_CHANGES matches its two parts in
    // the same message: 3 up and 2 down give 5.
    const u32 up = (u32)atomic_read(&dev->carrier_up_count);
    const u32 down = (u32)atomic_read(&dev->carrier_down_count);
    const rtnl_link_kind *k = dev->rtnl_link_ops;
    bool wrote_link_netnsid = false;

    if (tgt_netnsid >= 0 && nla_put_s32(skb, IFLA_TARGET_NETNSID, tgt_netnsid))
        goto cancel;
    // The stored operstate counts only while the device runs; a stopped device is reported as
    // IF_OPER_DOWN whatever is stored.
    if (rtnl_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_TXQLEN, dev->tx_queue_len) ||
        nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN) ||
        nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u32(skb, IFLA_MIN_MTU, dev->min_mtu) || nla_put_u32(skb, IFLA_MAX_MTU, dev->max_mtu) ||
        nla_put_u32(skb, IFLA_GROUP, (u32)dev->group) || nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
        nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
        nla_put_u32(skb, IFLA_GSO_MAX_SEGS, dev->gso_max_segs) ||
        nla_put_u32(skb, IFLA_GSO_MAX_SIZE, dev->gso_max_size) ||
        (master && nla_put_u32(skb, IFLA_MASTER, (u32)master->ifindex)) ||
        nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev) ? 1 : 0))
        goto cancel;
    if (dev->root_qdisc && rtnl_put_string(skb, IFLA_QDISC, dev->root_qdisc->ops->id))
        goto cancel;
    // An alias that is absent or empty is left out instead of being sent as a lone terminator.
    if (dev->ifalias && dev->ifalias->text[0] && rtnl_put_string(skb, IFLA_IFALIAS, dev->ifalias->text))
        goto cancel;
    if (nla_put_u32(skb, IFLA_CARRIER_CHANGES, up + down) || nla_put_u32(skb, IFLA_CARRIER_UP_COUNT, up) ||
        nla_put_u32(skb, IFLA_CARRIER_DOWN_COUNT, down) || nla_put_u8(skb, IFLA_PROTO_DOWN, dev->proto_down))
        goto cancel;
    if (dev->proto_down_reason) {
        netlink_attribute *r = nla_nest_start(skb, IFLA_PROTO_DOWN_REASON);
        if (!r || nla_put_u32(skb, IFLA_PROTO_DOWN_REASON_VALUE, dev->proto_down_reason))
            goto cancel;
        nla_nest_end(skb, r);
    }
    if (event && nla_put_u32(skb, IFLA_EVENT, event))
        goto cancel;
    {
        rtnl_link_ifmap map = {};
        map.mem_start = dev->mem_start;
        map.mem_end = dev->mem_end;
        map.base_addr = dev->base_addr;
        map.irq = (u16)dev->irq;
        map.dma = dev->dma;
        map.port = dev->if_port;
        if (nla_put_64bit(skb, IFLA_MAP, sizeof map, &map, IFLA_PAD))
            goto cancel;
    }
    if (dev->addr_len && (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
                          nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast)))
        goto cancel;
    if (rtnl_fill_phys_ids(skb, dev) || rtnl_fill_stats(skb, dev) || rtnl_fill_vf_list(skb, dev, mask) ||
        rtnl_fill_port_blocks(skb, dev, mask) || rtnl_fill_xdp(skb, dev) || rtnl_fill_link_info(skb, dev))
        goto cancel;
    if (k && k->get_link_net) {
        net_namespace *link_net = k->get_link_net(dev);
        // The id is sent only when the two name spaces differ, so its absence tells the reader
        // that the link lies in the device's own. peernet2id_alloc may have to create the id
        // first.
        if (!net_eq(dev_net(dev), link_net)) {
            const int id = peernet2id_alloc(src_net, link_net, gfp);
            if (nla_put_s32(skb, IFLA_LINK_NETNSID, id))
                goto cancel;
            wrote_link_netnsid = true;
        }
    }
    // A link index equal to the device's own normally says that there is no other device behind
    // it, and is left out. Across name spaces equal numbers can be chance: device 3 here on top of
    // device 3 there would look unlinked, so wrote_link_netnsid forces the attribute.
    if ((dev->ifindex != dev_get_iflink(dev) || wrote_link_netnsid) &&
        nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev)))
        goto cancel;
    if (new_nsid && nla_put_s32(skb, IFLA_NEW_NETNSID, *new_nsid))
        goto cancel;
    if (new_ifindex && nla_put_s32(skb, IFLA_NEW_IFINDEX, new_ifindex))
        goto cancel;
    // An address that is all zeros or has length 0 counts as not set.
    if (rtnl_any_nonzero(dev->perm_addr, dev->addr_len) &&
        nla_put(skb, IFLA_PERM_ADDRESS, dev->addr_len, dev->perm_addr))
        goto cancel;
    if (rtnl_fill_af_spec(skb, dev, mask) || rtnl_fill_alt_names(skb, dev))
        goto cancel;
    nlmsg_end(skb, nlh);
    return 0;
cancel:
    // Cuts back to the start of this message only; in a dump the devices written earlier into the
    // same buffer stay.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

net_device *rtnl_find_dev_by_name(net_namespace *ns, const netlink_attribute *ifname,
                                  const netlink_attribute *altifname, const char *name)
{
    // Declared outside the branches because name may point into it until the lookup at the end. It
    // holds the 127 characters that the policy allows for an alternative name, plus the
    // terminator.
    char buf[128];
    // An explicit name wins over IFLA_IFNAME, and that wins over IFLA_ALT_IFNAME. With none of
    // them the result is null, just as for a name that matches nothing, so callers test the
    // attributes first when they need to tell the two apart.
    if (!name) {
        if (ifname) {
            nla_strlcpy(buf, ifname, IFNAMSIZ);
        } else if (altifname) {
            nla_strlcpy(buf, altifname, sizeof buf);
        } else {
            return nullptr;
        }
        name = buf;
    }
    return __dev_get_by_name(ns, name);
}

int rtnl_link_get_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack)
{
    net_namespace *net = sock_net(skb->sk);
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ifinfomsg))) {
        ack->msg = "Invalid header for get link";
        return -EINVAL;
    }
    const auto *ifm = static_cast<const ifinfomsg *>(nlmsg_data(nlh));
    const netlink_attribute *tb[IFLA_MAX + 1];
    const netlink_attribute *attrs = nlmsg_attrdata(nlh, sizeof(ifinfomsg));
    const int attrlen = nlmsg_attrlen(nlh, sizeof(ifinfomsg));
    int err;
    // Sockets with strict checking get an error for header fields that should be zero, for
    // trailing bytes, for unknown types and for attributes other than the four listed below. For
    // other sockets the header fields are not looked at and additional attributes do not stop the
    // request.
    if (netlink_strict_get_check(skb)) {
        if (ifm->ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
            ack->msg = "Invalid values in header for get link request";
            return -EINVAL;
        }
        err = __nla_parse(tb, IFLA_MAX, attrs, attrlen, rtnl_link_policy, NLV_TRAILING | NLV_MAXTYPE, ack);
        if (err)
            return err;
        for (int i = 0; i <= IFLA_MAX; i++) {
            if (!tb[i] || i == IFLA_IFNAME || i == IFLA_EXT_MASK || i == IFLA_TARGET_NETNSID ||
                i == IFLA_ALT_IFNAME)
                continue;
            ack->msg = "Unsupported attribute in get link request";
            return -EINVAL;
        }
    } else {
        err = __nla_parse(tb, IFLA_MAX, attrs, attrlen, rtnl_link_policy, 0, ack);
        if (err)
            return err;
    }
    // Only requests without strict checking get this far with one of these, since the loop above
    // refuses both.
    if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
        ack->msg = "specified netns attribute not supported";
        return -EOPNOTSUPP;
    }
    net_namespace *tgt = net;
    int netnsid = -1;
    if (tb[IFLA_TARGET_NETNSID]) {
        // netnsid doubles as the mark that tgt carries a reference. It stays -1 while tgt is just
        // the socket's own name space, and out then has nothing to put.
        netnsid = nla_get_s32(tb[IFLA_TARGET_NETNSID]);
        tgt = rtnl_get_net_ns_capable(netlink_cb(skb)->sk, netnsid);
        if (IS_ERR(tgt))
            return (int)PTR_ERR(tgt);
    }
    const u32 mask = tb[IFLA_EXT_MASK] ? nla_get_u32(tb[IFLA_EXT_MASK]) : 0;
    net_device *dev = nullptr;
    // err is set ahead of each test that can leave: neither index nor name gives -EINVAL, an index
    // or name without a device gives -ENODEV. A positive index wins over the names.
    err = -EINVAL;
    if (ifm->ifi_index > 0)
        dev = __dev_get_by_index(tgt, ifm->ifi_index);
    else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME])
        dev = rtnl_find_dev_by_name(tgt, tb[IFLA_IFNAME], tb[IFLA_ALT_IFNAME], nullptr);
    else
        goto out;
    err = -ENODEV;
    if (!dev)
        goto out;
    {
        // The estimate and the fill have to get the same mask, because it decides whether the VF
        // parts are counted and written.
        skbuff *nskb = nlmsg_new(rtnl_link_msg_size(dev, mask), GFP_KERNEL);
        err = -ENOBUFS;
        if (!nskb)
            goto out;
        err = rtnl_fill_link_msg(nskb, dev, net, RTM_NEWLINK, netlink_cb(skb)->portid, nlh->nlmsg_seq, 0, 0, mask,
                                 0, nullptr, 0, netnsid, GFP_KERNEL);
        if (err < 0) {
            // The estimate was too small for this device.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(nskb);
        } else {
            // Sending takes over nskb whether or not delivery works, so it is freed here only
            // after a failed fill.
            err = rtnl_unicast(nskb, net, netlink_cb(skb)->portid);
        }
    }
out:
    if (netnsid >= 0)
        put_net(tgt);
    return err;
}

namespace {
constexpr unsigned int RTNL_INDEX_BUCKETS = 256;
} // namespace

// Netlink calls this again and again until a call writes nothing. The place is kept as a pair:
// args[0] is the hash bucket and args[1] the number of devices in it already dealt with. The
// filters are not kept, so each call parses the request anew and takes its own reference on the
// target name space.
int rtnl_link_dump_request(skbuff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    netlink_ack_info *ack = cb->extack;
    net_namespace *net = sock_net(skb->sk);
    net_namespace *tgt = net;
    const netlink_attribute *tb[IFLA_MAX + 1] = {};
    const rtnl_link_kind *kind_filter = nullptr;
    int master_idx = 0;
    u32 mask = 0;
    int netnsid = -1;
    unsigned int flags = NLM_F_MULTI;
    int err;

    if (cb->strict_check) {
        if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ifinfomsg))) {
            ack->msg = "Invalid header for link dump";
            return -EINVAL;
        }
        const auto *ifm = static_cast<const ifinfomsg *>(nlmsg_data(nlh));
        if (ifm->ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
            ack->msg = "Invalid values in header for link dump request";
            return -EINVAL;
        }
        if (ifm->ifi_index) {
            ack->msg = "Filter by device index not supported for link dumps";
            return -EINVAL;
        }
        err = __nla_parse(tb, IFLA_MAX, nlmsg_attrdata(nlh, sizeof(ifinfomsg)),
                          nlmsg_attrlen(nlh, sizeof(ifinfomsg)), rtnl_link_policy, NLV_TRAILING | NLV_MAXTYPE, ack);
        if (err < 0)
            return err;
    } else {
        // Older clients send only the family byte.
        const int hdrlen = nlmsg_len(nlh) < (int)sizeof(ifinfomsg) ? 1 : (int)sizeof(ifinfomsg);
        // A message without even that one byte is not refused: tb was zeroed where it is declared,
        // so the dump runs unfiltered.
        if (nlmsg_len(nlh) < hdrlen) {
            ack->msg = "Invalid header length";
        } else if (__nla_parse(tb, IFLA_MAX, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen),
                               rtnl_link_policy, 0, ack) < 0) {
            // A bad filter is no filter.
            memset(tb, 0, sizeof tb);
        }
    }
    for (int i = 0; i <= IFLA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case IFLA_MASTER:
            // An index of 0 is the same as no filter.
            master_idx = (int)nla_get_u32(tb[i]);
            break;
        case IFLA_LINKINFO: {
            const netlink_attribute *li[IFLA_INFO_MAX + 1];
            kind_filter = nullptr;
            if (__nla_parse(li, IFLA_INFO_MAX, static_cast<const netlink_attribute *>(nla_data(tb[i])),
                            nla_len(tb[i]), rtnl_link_info_policy, 0, nullptr) >= 0 &&
                li[IFLA_INFO_KIND]) {
                char kind[60];
                nla_strlcpy(kind, li[IFLA_INFO_KIND], sizeof kind);
                // An unregistered kind gives null, and a null filter lets devices of other kinds
                // through as well.
                kind_filter = rtnl_link_kind_find(kind);
            }
            break;
        }
        case IFLA_EXT_MASK:
            mask = nla_get_u32(tb[i]);
            break;
        case IFLA_TARGET_NETNSID:
            netnsid = nla_get_s32(tb[i]);
            tgt = rtnl_get_net_ns_capable(netlink_cb(cb->skb)->sk, netnsid);
            // A failed lookup holds no reference, so this can return directly. Unlike a filter
            // that does not parse, it ends the dump even without strict checking.
            if (IS_ERR(tgt)) {
                ack->msg = "Invalid target network namespace id";
                return (int)PTR_ERR(tgt);
            }
            break;
        default:
            // Leaves through out_err because an earlier round of this loop may have taken a
            // reference on the target name space. Without strict checking the attribute is passed
            // over.
            if (cb->strict_check) {
                ack->msg = "Unsupported attribute in link dump request";
                err = -EINVAL;
                goto out_err;
            }
        }
    }
    // Tells the reader that the list leaves devices out on purpose.
    if (master_idx || kind_filter)
        flags |= NLM_F_DUMP_FILTERED;

    {
        unsigned int h = (unsigned int)cb->args[0];
        const long s_idx = cb->args[1];
        long idx = 0;
        bool first_written = false;
        for (; h < RTNL_INDEX_BUCKETS; h++, idx = 0) {
            net_device *dev;
            idx = 0;
            hlist_for_each_entry(dev, &tgt->dev_index_head[h], index_hlist) {
                // Passes over what earlier calls have handled. If the last one stopped in bucket 5
                // after two devices, this one starts with h = 5 and s_idx = 2 and skips idx 0 and
                // 1; in later buckets h no longer matches.
                if (h == (unsigned int)cb->args[0] && idx < s_idx) {
                    idx++;
                    continue;
                }
                bool pass = true;
                if (master_idx) {
                    net_device *m = netdev_master_upper_dev_get(dev);
                    pass = m && m->ifindex == master_idx;
                }
                if (pass && kind_filter)
                    pass = dev->rtnl_link_ops == kind_filter;
                if (pass) {
                    err = rtnl_fill_link_msg(skb, dev, net, RTM_NEWLINK, netlink_cb(cb->skb)->portid,
                                             nlh->nlmsg_seq, 0, flags, mask, 0, nullptr, 0, netnsid, GFP_KERNEL);
                    // idx still names the device that did not fit, so the next call tries it again
                    // with an empty buffer. If the buffer is empty already, more room is not to be
                    // expected, and returning 0 would look like the end of the dump, hence the
                    // error.
                    if (err < 0) {
                        if (!skb->len)
                            goto out_err;
                        goto out;
                    }
                    first_written = true;
                }
                // Devices that a filter left out count too, because the skip test above counts
                // entries of the bucket and not messages.
                idx++;
            }
            // Only the first bucket walked resumes inside itself.
            cb->args[1] = 0;
        }
    out:
        (void)first_written;
        // After the last bucket h is 256, so the next call walks nothing and the dump ends.
        cb->args[0] = (long)h;
        cb->args[1] = h < RTNL_INDEX_BUCKETS ? idx : 0;
    }
    cb->seq = net->dev_base_seq;
    // A counter that differs from the previous call's means that the list moved in between and the
    // reader may have missed a device or seen one twice. The first header in the buffer then
    // carries NLM_F_DUMP_INTR. A prev_seq of 0 is the first call, and an empty buffer has no
    // header to mark.
    if (cb->prev_seq && cb->seq != cb->prev_seq && skb->len)
        reinterpret_cast<nlmsghdr *>(skb->data)->nlmsg_flags |= NLM_F_DUMP_INTR;
    cb->prev_seq = cb->seq;
    if (netnsid >= 0)
        put_net(tgt);
    return (int)skb->len;
out_err:
    if (netnsid >= 0)
        put_net(tgt);
    return err;
}
