// The link kind "vlan": validation, creation and change of VLAN devices
// from routing netlink attributes, and their description. All under
// rtnl_lock.
#include <net/if_vlan.h>
#include <net/ethernet.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <morvu/slab.h>
#include <morvu/errno.h>

namespace {

// Turns routing netlink attributes into the private record of a VLAN device and back again. The
// table at the end hands these callbacks to rtnetlink: vlan_validate checks the form of a request,
// vlan_newlink fills the record, and vlan_changelink applies flags and priority maps both to a
// device being created and to an existing one. In the other direction, vlan_get_size reserves the
// room that vlan_fill_info then uses, so the two have to change together. The state they share is
// the vlan_dev_info behind vlan_dev_priv.
constexpr nla_policy at_least(u16 len)
{
    nla_policy p{};
    p.type = NLA_TYPE_UNSPEC;
    p.len = len;
    return p;
}

constexpr nla_policy typed(u8 type)
{
    nla_policy p{};
    p.type = type;
    return p;
}

// Indexed by attribute number, so the order of the entries carries the meaning. The flags entry
// demands a full structure because vlan_validate and vlan_changelink copy that many bytes without
// looking at the length.
constinit const nla_policy vlan_policy[IFLA_VLAN_MAX + 1] = {
    {},
    typed(NLA_TYPE_U16),
    at_least(sizeof(ifla_vlan_flags)),
    typed(NLA_TYPE_NESTED),
    typed(NLA_TYPE_NESTED),
    typed(NLA_TYPE_U16),
};

constinit const nla_policy vlan_map_policy[IFLA_VLAN_QOS_MAX + 1] = {
    {},
    at_least(sizeof(ifla_vlan_qos_mapping)),
};

// A missing map is valid. A present one has its payload walked as a stream of attributes of its
// own.
int validate_qos(const netlink_attribute *attr, netlink_ack_info *ack)
{
    if (!attr)
        return 0;
    return __nla_validate(static_cast<const netlink_attribute *>(nla_data(attr)), nla_len(attr), IFLA_VLAN_QOS_MAX,
                          vlan_map_policy, 0, ack);
}

// The first nonzero result of fn ends the walk and is returned; mappings handled before it stay
// applied.
template <typename Fn> int for_each_mapping(const netlink_attribute *nest, Fn fn)
{
    int rem = nla_len(nest);
    for (const netlink_attribute *a = static_cast<const netlink_attribute *>(nla_data(nest)); nla_ok(a, rem);
         a = nla_next(a, &rem)) {
        // Foreign or short entries are skipped, which keeps the copy below inside the payload.
        if (nla_type(a) != IFLA_VLAN_QOS_MAPPING || nla_len(a) < (int)sizeof(ifla_vlan_qos_mapping))
            continue;
        ifla_vlan_qos_mapping m;
        memcpy(&m, nla_data(a), sizeof m);
        if (int err = fn(m))
            return err;
    }
    return 0;
}

// A missing id passes here, since a change need not name one; vlan_newlink insists on it.
int vlan_validate(const netlink_attribute *tb[], const netlink_attribute *data[], netlink_ack_info *ack)
{
    if (tb[IFLA_ADDRESS]) {
        if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN) {
            ack->msg = "8021q: Invalid link address";
            return -EINVAL;
        }
        if (!is_valid_ether_addr(static_cast<const u8 *>(nla_data(tb[IFLA_ADDRESS])))) {
            ack->msg = "8021q: Invalid link address";
            return -EADDRNOTAVAIL;
        }
    }
    if (!data) {
        ack->msg = "8021q: VLAN properties not specified";
        return -EINVAL;
    }
    if (data[IFLA_VLAN_PROTOCOL]) {
        const u16 proto = nla_get_u16(data[IFLA_VLAN_PROTOCOL]);
        // The attribute holds the protocol in network byte order, so the constants are converted
        // and not the value.
        if (proto != cpu_to_be16(ETH_P_8021Q) && proto != cpu_to_be16(ETH_P_8021AD)) {
            ack->msg = "8021q: Invalid VLAN protocol";
            return -EPROTONOSUPPORT;
        }
    }
    // The mask is 4095, so 0 to 4094 pass and 4095 is refused.
    if (data[IFLA_VLAN_ID] && nla_get_u16(data[IFLA_VLAN_ID]) >= VLAN_VID_MASK) {
        ack->msg = "8021q: Invalid VLAN id";
        return -ERANGE;
    }
    if (data[IFLA_VLAN_FLAGS]) {
        ifla_vlan_flags f;
        memcpy(&f, nla_data(data[IFLA_VLAN_FLAGS]), sizeof f);
        // A flag bit counts only where the mask selects it: an unknown bit in flags with a clear
        // mask bit is let through.
        if ((f.flags & f.mask) & ~VLAN_FLAGS_ALL) {
            ack->msg = "8021q: Invalid VLAN flags";
            return -EINVAL;
        }
    }
    if (int err = validate_qos(data[IFLA_VLAN_INGRESS_QOS], ack)) {
        ack->msg = "8021q: Invalid ingress QOS map";
        return err;
    }
    if (int err = validate_qos(data[IFLA_VLAN_EGRESS_QOS], ack)) {
        ack->msg = "8021q: Invalid egress QOS map";
        return err;
    }
    return 0;
}

// Steps run in the order flags, ingress, egress. An error returns at once and leaves the earlier
// steps in force.
int vlan_changelink(net_device *dev, const netlink_attribute *[], const netlink_attribute *data[],
                    netlink_ack_info *)
{
    if (data[IFLA_VLAN_FLAGS]) {
        ifla_vlan_flags f;
        memcpy(&f, nla_data(data[IFLA_VLAN_FLAGS]), sizeof f);
        if (int err = vlan_dev_set_flags(dev, f.flags, f.mask))
            return err;
    }
    // The two directions mirror each other: ingress maps a VLAN priority (from) to a packet
    // priority (to), egress the reverse, hence the swapped arguments below.
    if (data[IFLA_VLAN_INGRESS_QOS])
        (void)for_each_mapping(data[IFLA_VLAN_INGRESS_QOS], [&](const ifla_vlan_qos_mapping &m) {
            vlan_dev_set_ingress_map(dev, m.to, (u16)m.from);
            return 0;
        });
    // Setting an egress mapping can fail, so here the setter's result stops the walk and reaches
    // the caller.
    if (data[IFLA_VLAN_EGRESS_QOS])
        return for_each_mapping(data[IFLA_VLAN_EGRESS_QOS], [&](const ifla_vlan_qos_mapping &m) {
            return vlan_dev_set_egress_map(dev, m.from, (u16)m.to);
        });
    return 0;
}

// The head moves on before its node is freed, so the lists end up empty. Nodes go at once, without
// a grace period, so no reader may still be walking them.
void free_egress_maps(net_device *dev)
{
    for (vlan_egress_mapping *&head : vlan_dev_priv(dev)->egress_map)
        while (vlan_egress_mapping *pm = head) {
            head = pm->next;
            kfree(pm);
        }
}

int vlan_newlink(net_namespace *src_net, net_device *dev, const netlink_attribute *tb[],
                 const netlink_attribute *data[], netlink_ack_info *ack)
{
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    if (!data[IFLA_VLAN_ID]) {
        ack->msg = "8021q: VLAN id not specified";
        return -EINVAL;
    }
    if (!tb[IFLA_LINK]) {
        ack->msg = "8021q: link not specified";
        return -EINVAL;
    }
    // This lookup takes no reference; rtnl_lock keeps the lower device in place meanwhile.
    net_device *real = __dev_get_by_index(src_net, (int)nla_get_u32(tb[IFLA_LINK]));
    if (!real) {
        ack->msg = "8021q: link does not exist";
        return -ENODEV;
    }
    const u16 proto = data[IFLA_VLAN_PROTOCOL] ? nla_get_u16(data[IFLA_VLAN_PROTOCOL]) : cpu_to_be16(ETH_P_8021Q);
    vlan->vlan_proto = proto;
    vlan->vlan_id = nla_get_u16(data[IFLA_VLAN_ID]);
    vlan->real_dev = real;
    dev->priv_flags |= real->priv_flags & IFF_XMIT_DST_RELEASE;
    vlan->flags = VLAN_FLAG_REORDER_HDR;

    int err = vlan_real_dev_check(real, proto, vlan->vlan_id, ack);
    if (err < 0)
        return err;
    // With the reduced-MTU flag the tag has to fit into the lower device's MTU: 1500 leaves 1496.
    unsigned int max_mtu = real->mtu;
    if (real->priv_flags & IFF_VLAN_REDUCED_MTU)
        max_mtu -= VLAN_HLEN;
    if (!tb[IFLA_MTU])
        dev->mtu = max_mtu;
    else if (dev->mtu > max_mtu)
        return -EINVAL;

    // Flags and maps go in before registration, so the device appears with its settings complete.
    err = vlan_changelink(dev, tb, data, ack);
    if (!err)
        err = vlan_dev_register(dev, ack);
    // Egress mappings are separate allocations that may exist by now, even when only some of them
    // were set.
    if (err)
        free_egress_maps(dev);
    return err;
}

// Three mappings need 8 + 3 * 12 = 44 bytes. An empty map needs none, as vlan_fill_info then
// writes no nest.
size_t vlan_qos_map_size(unsigned int n)
{
    return n ? 8 + n * (size_t)nla_total_size(sizeof(ifla_vlan_qos_mapping)) : 0;
}

size_t vlan_get_size(const net_device *dev)
{
    const vlan_dev_info *vlan = vlan_dev_priv(dev);
    return nla_total_size(2) + nla_total_size(2) + nla_total_size(sizeof(ifla_vlan_flags)) +
           vlan_qos_map_size(vlan->ingress_map_count) + vlan_qos_map_size(vlan->egress_map_count);
}

// A nest whose header carries no nested flag, as readers of these maps expect.
netlink_attribute *plain_nest_start(skbuff *skb, int type)
{
    // The header lands at the current tail, so the position is taken before the put; nla_nest_end
    // later computes the length from it.
    auto *start = reinterpret_cast<netlink_attribute *>(skb->tail);
    return nla_put(skb, type, 0, nullptr) ? nullptr : start;
}

int vlan_fill_info(skbuff *skb, const net_device *dev)
{
    const vlan_dev_info *vlan = vlan_dev_priv(dev);
    if (nla_put_u16(skb, IFLA_VLAN_PROTOCOL, vlan->vlan_proto) || nla_put_u16(skb, IFLA_VLAN_ID, vlan->vlan_id))
        return -EMSGSIZE;
    if (vlan->flags) {
        // A full mask tells the reader that every flag bit is stated, the clear ones included.
        const ifla_vlan_flags f = {vlan->flags, ~0u};
        if (nla_put(skb, IFLA_VLAN_FLAGS, sizeof f, &f))
            return -EMSGSIZE;
    }
    if (vlan->ingress_map_count) {
        netlink_attribute *nest = plain_nest_start(skb, IFLA_VLAN_INGRESS_QOS);
        if (!nest)
            return -EMSGSIZE;
        for (u32 i = 0; i < 8; i++) {
            if (!vlan->ingress_map[i])
                continue;
            const ifla_vlan_qos_mapping m = {i, vlan->ingress_map[i]};
            if (nla_put(skb, IFLA_VLAN_QOS_MAPPING, sizeof m, &m))
                return -EMSGSIZE;
        }
        nla_nest_end(skb, nest);
    }
    if (vlan->egress_map_count) {
        netlink_attribute *nest = plain_nest_start(skb, IFLA_VLAN_EGRESS_QOS);
        if (!nest)
            return -EMSGSIZE;
        for (const vlan_egress_mapping *pm : vlan->egress_map)
            for (; pm; pm = pm->next) {
                // Mappings to priority 0 are left out. The others hold the priority in the top
                // three bits of the tag: 0xA000 >> 13 gives 5.
                if (!pm->tci_bits)
                    continue;
                const ifla_vlan_qos_mapping m = {pm->priority, (u32)((pm->tci_bits >> VLAN_PRIO_SHIFT) & 0x7)};
                if (nla_put(skb, IFLA_VLAN_QOS_MAPPING, sizeof m, &m))
                    return -EMSGSIZE;
            }
        nla_nest_end(skb, nest);
    }
    return 0;
}

// This can differ from the VLAN device's own name space, because vlan_newlink looks the link up in
// src_net.
net_namespace *vlan_get_link_net(const net_device *dev) { return dev_net(vlan_dev_priv(dev)->real_dev); }

} // namespace

constinit rtnl_link_kind vlan_link_kind = {
    .kind = "vlan",
    .priv_size = sizeof(vlan_dev_info),
    .setup = vlan_dev_setup,
    .maxtype = IFLA_VLAN_MAX,
    .policy = vlan_policy,
    .validate = vlan_validate,
    .newlink = vlan_newlink,
    .changelink = vlan_changelink,
    .dellink = vlan_dev_unregister,
    .get_size = vlan_get_size,
    .fill_info = vlan_fill_info,
    .get_link_net = vlan_get_link_net,
};
