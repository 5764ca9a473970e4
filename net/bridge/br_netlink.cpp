// The "bridge" link kind: the attributes of a bridge and of its ports as
// routing netlink sets and shows them, the size estimates, and the
// extended statistics of bridges and ports. Requests hold rtnl_lock.
#include <net/br_private.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/hardirq.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <net/if_vlan.h>
#include <net/ethernet.h>
#include <morvu/string.h>

namespace {

// These numbers are the wire protocol with user space and also the index into br_link_policy and
// the data[] arrays below, so a value must not be renumbered or reused. IFLA_BR_PAD carries no
// setting; it is the filler type handed to the 64-bit put helpers.
enum : unsigned int {
    IFLA_BR_FORWARD_DELAY = 1,
    IFLA_BR_HELLO_TIME = 2,
    IFLA_BR_MAX_AGE = 3,
    IFLA_BR_AGEING_TIME = 4,
    IFLA_BR_STP_STATE = 5,
    IFLA_BR_PRIORITY = 6,
    IFLA_BR_VLAN_FILTERING = 7,
    IFLA_BR_VLAN_PROTOCOL = 8,
    IFLA_BR_GROUP_FWD_MASK = 9,
    IFLA_BR_ROOT_ID = 10,
    IFLA_BR_BRIDGE_ID = 11,
    IFLA_BR_ROOT_PORT = 12,
    IFLA_BR_ROOT_PATH_COST = 13,
    IFLA_BR_TOPOLOGY_CHANGE = 14,
    IFLA_BR_TOPOLOGY_CHANGE_DETECTED = 15,
    IFLA_BR_HELLO_TIMER = 16,
    IFLA_BR_TCN_TIMER = 17,
    IFLA_BR_TOPOLOGY_CHANGE_TIMER = 18,
    IFLA_BR_GC_TIMER = 19,
    IFLA_BR_GROUP_ADDR = 20,
    IFLA_BR_FDB_FLUSH = 21,
    IFLA_BR_MCAST_ROUTER = 22,
    IFLA_BR_MCAST_SNOOPING = 23,
    IFLA_BR_MCAST_QUERY_USE_IFADDR = 24,
    IFLA_BR_MCAST_QUERIER = 25,
    IFLA_BR_MCAST_HASH_ELASTICITY = 26,
    IFLA_BR_MCAST_HASH_MAX = 27,
    IFLA_BR_MCAST_LAST_MEMBER_CNT = 28,
    IFLA_BR_MCAST_STARTUP_QUERY_CNT = 29,
    IFLA_BR_MCAST_LAST_MEMBER_INTVL = 30,
    IFLA_BR_MCAST_MEMBERSHIP_INTVL = 31,
    IFLA_BR_MCAST_QUERIER_INTVL = 32,
    IFLA_BR_MCAST_QUERY_INTVL = 33,
    IFLA_BR_MCAST_QUERY_RESPONSE_INTVL = 34,
    IFLA_BR_MCAST_STARTUP_QUERY_INTVL = 35,
    IFLA_BR_NF_CALL_IPTABLES = 36,
    IFLA_BR_NF_CALL_IP6TABLES = 37,
    IFLA_BR_NF_CALL_ARPTABLES = 38,
    IFLA_BR_VLAN_DEFAULT_PVID = 39,
    IFLA_BR_PAD = 40,
    IFLA_BR_VLAN_STATS_ENABLED = 41,
    IFLA_BR_MCAST_STATS_ENABLED = 42,
    IFLA_BR_MCAST_IGMP_VERSION = 43,
    IFLA_BR_MCAST_MLD_VERSION = 44,
    IFLA_BR_VLAN_STATS_PER_PORT = 45,
    IFLA_BR_MULTI_BOOLOPT = 46,
};
// br_link_policy has BR_LINK_MAXTYPE + 1 entries, so a new highest attribute must raise that
// constant too. Without this check the enum could grow past the table and the parsed arrays.
static_assert(IFLA_BR_MULTI_BOOLOPT == BR_LINK_MAXTYPE);

// Same contract as the bridge attributes: the value is both the wire type and the index into
// br_port_policy and tb[]. Number 11 is left out on purpose of the numbering, and the policy table
// keeps an empty entry for it so that later entries stay at their own index.
enum : unsigned int {
    IFLA_BRPORT_STATE = 1,
    IFLA_BRPORT_PRIORITY = 2,
    IFLA_BRPORT_COST = 3,
    IFLA_BRPORT_MODE = 4,
    IFLA_BRPORT_GUARD = 5,
    IFLA_BRPORT_PROTECT = 6,
    IFLA_BRPORT_FAST_LEAVE = 7,
    IFLA_BRPORT_LEARNING = 8,
    IFLA_BRPORT_UNICAST_FLOOD = 9,
    IFLA_BRPORT_PROXYARP = 10,
    IFLA_BRPORT_PROXYARP_WIFI = 12,
    IFLA_BRPORT_ROOT_ID = 13,
    IFLA_BRPORT_BRIDGE_ID = 14,
    IFLA_BRPORT_DESIGNATED_PORT = 15,
    IFLA_BRPORT_DESIGNATED_COST = 16,
    IFLA_BRPORT_ID = 17,
    IFLA_BRPORT_NO = 18,
    IFLA_BRPORT_TOPOLOGY_CHANGE_ACK = 19,
    IFLA_BRPORT_CONFIG_PENDING = 20,
    IFLA_BRPORT_MESSAGE_AGE_TIMER = 21,
    IFLA_BRPORT_FORWARD_DELAY_TIMER = 22,
    IFLA_BRPORT_HOLD_TIMER = 23,
    IFLA_BRPORT_FLUSH = 24,
    IFLA_BRPORT_MULTICAST_ROUTER = 25,
    IFLA_BRPORT_PAD = 26,
    IFLA_BRPORT_MCAST_FLOOD = 27,
    IFLA_BRPORT_MCAST_TO_UCAST = 28,
    IFLA_BRPORT_VLAN_TUNNEL = 29,
    IFLA_BRPORT_BCAST_FLOOD = 30,
    IFLA_BRPORT_GROUP_FWD_MASK = 31,
    IFLA_BRPORT_NEIGH_SUPPRESS = 32,
    IFLA_BRPORT_ISOLATED = 33,
    IFLA_BRPORT_BACKUP_PORT = 34,
    IFLA_BRPORT_MRP_RING_OPEN = 35,
    IFLA_BRPORT_MRP_IN_OPEN = 36,
    IFLA_BRPORT_BPDU_FILTER = 37,
};
static_assert(IFLA_BRPORT_BPDU_FILTER == BR_PORT_MAXTYPE);

// Inside the extended statistics of a bridge or port.
enum : int {
    // LINK_XSTATS_TYPE_BRIDGE is the type of the outer nest, while the BRIDGE_XSTATS_ values are
    // types inside that nest. That is why two of the names can share the value 1 without a clash.
    LINK_XSTATS_TYPE_BRIDGE = 1,
    BRIDGE_XSTATS_VLAN = 1,
    BRIDGE_XSTATS_MCAST = 2,
    BRIDGE_XSTATS_PAD = 3,
    BRIDGE_XSTATS_STP = 4,
};
// These two select whose statistics are wanted: the first treats the device as a bridge, the
// second as a port of one. br_link_xstats_size and br_link_xstats_fill must branch on them in the
// same way, or the size and the content disagree.
constexpr int IFLA_STATS_LINK_XSTATS_BR = 2;
constexpr int IFLA_STATS_LINK_XSTATS_SLAVE_BR = 3;

// One VLAN's counters as they are copied to user space, so the field order and widths are fixed.
// The four u64 counters take 32 bytes and vid, flags and pad2 the other 8, which leaves no hidden
// padding that could carry stale memory out.
struct bridge_vlan_xstats {
    u64 rx_bytes;
    u64 rx_packets;
    u64 tx_bytes;
    u64 tx_packets;
    u16 vid;
    u16 flags;
    u32 pad2;
};
static_assert(sizeof(bridge_vlan_xstats) == 40);

// Builds a policy entry with a type and an optional len; len stays 0 for the integer types, whose
// size follows from the type. It is constexpr so that the constinit tables below need no code at
// start-up.
constexpr nla_policy typed(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}

// Equal lower and upper bounds pin the payload to one length. typed(NLA_TYPE_BINARY, len) does not
// set such a range, which is why the group address gets its own length check in br_link_changelink
// while the boolean options are copied there without one.
constexpr nla_policy exact_binary(u16 len)
{
    nla_policy p{};
    p.type = NLA_TYPE_BINARY;
    p.check = NLA_CHECK_RANGE;
    p.min = (s16)len;
    p.max = (s16)len;
    return p;
}

// Valid only for a device that is itself a bridge, since the private area is cast without a check.
// For a port, use br_port_get_rtnl and go through its br pointer.
bridge_priv *br_of(const net_device *dev) { return static_cast<bridge_priv *>(netdev_priv(dev)); }

// Joins the two bytes high byte first, which gives host order on any CPU: prio {0x80, 0x00}
// becomes 0x8000, or 32768.
u16 priority_of(const bridge_id *id) { return (u16)((id->prio[0] << 8) | id->prio[1]); }

// The port flags the flag attributes set and show.
struct port_flag_attr {
    unsigned int attr;
    u32 flag;
};
// Changelink applies them in this order.
constexpr port_flag_attr port_flag_set_order[] = {
    {IFLA_BRPORT_MODE, BR_HAIRPIN_MODE},
    {IFLA_BRPORT_GUARD, BR_BPDU_GUARD},
    {IFLA_BRPORT_FAST_LEAVE, BR_MULTICAST_FAST_LEAVE},
    {IFLA_BRPORT_PROTECT, BR_ROOT_BLOCK},
    {IFLA_BRPORT_LEARNING, BR_LEARNING},
    {IFLA_BRPORT_UNICAST_FLOOD, BR_FLOOD},
    {IFLA_BRPORT_MCAST_FLOOD, BR_MCAST_FLOOD},
    {IFLA_BRPORT_MCAST_TO_UCAST, BR_MULTICAST_TO_UNICAST},
    {IFLA_BRPORT_BCAST_FLOOD, BR_BCAST_FLOOD},
    {IFLA_BRPORT_PROXYARP, BR_PROXYARP},
    {IFLA_BRPORT_PROXYARP_WIFI, BR_PROXYARP_WIFI},
    {IFLA_BRPORT_BPDU_FILTER, BR_BPDU_FILTER},
    {IFLA_BRPORT_VLAN_TUNNEL, BR_VLAN_TUNNEL},
};
// Two more port flags, BR_NEIGH_SUPPRESS and BR_ISOLATED, are kept out of this table because
// br_port_apply_attrs sets them later, and only when no earlier attribute failed.
static_assert(sizeof(port_flag_set_order) / sizeof(port_flag_set_order[0]) == 13);

// An absent attribute leaves the flag as it is, so a request changes just the flags it names. The
// caller compares the flags before and after to find out what really changed; nothing is reported
// from here.
void port_flag_apply(bridge_port *p, const netlink_attribute *attr, u32 flag)
{
    if (!attr)
        return;
    // Any nonzero byte sets the flag. The updates are atomic so that a change to another bit of
    // the same word is not lost. The flag is widened before it is inverted: inverting it as a u32
    // would give zeros in the upper half of a 64-bit word and clear the flags there.
    if (nla_get_u8(attr))
        __atomic_fetch_or(&p->flags, (unsigned long)flag, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&p->flags, ~(unsigned long)flag, __ATOMIC_RELAXED);
}

int put_flag(skbuff *skb, unsigned int attr, const bridge_port *p, u32 flag)
{
    return nla_put_u8(skb, (int)attr, br_port_has(p, flag) ? 1 : 0);
}

// Sends the time left on the timer, not its configured length. The pad type differs between the
// bridge and the port attribute sets, so the caller has to pass the one that belongs to its own
// set.
int put_timer(skbuff *skb, unsigned int attr, const wheel_timer *t, int pad)
{
    return nla_put_u64_64bit(skb, (int)attr, br_timer_remaining(t), pad);
}

// Accepts the link-local group prefix with a last byte of 0 or 4 to 15. A last byte of 0x00 or
// 0x0e passes, 0x02 fails the range test, and 0x10 fails the upper bound. The caller must have
// checked that six bytes are there to read.
bool group_addr_allowed(const u8 *addr)
{
    static constexpr u8 prefix[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
    // 1 (MAC control), 2 (slow protocols) and 3 (port authentication) are
    // not spanning-tree groups.
    return !memcmp(addr, prefix, sizeof prefix) && addr[5] <= 0x0f && (addr[5] < 1 || addr[5] > 3);
}

} // namespace

// The position in this list is the attribute number, so each empty entry counts: removing one
// would shift every later type onto the wrong attribute. The ten empty entries in a row stand for
// numbers 10 to 19.
constinit const nla_policy br_link_policy[BR_LINK_MAXTYPE + 1] = {
    {},
    typed(NLA_TYPE_U32), // 1 forward delay
    typed(NLA_TYPE_U32), // 2 hello time
    typed(NLA_TYPE_U32), // 3 max age
    typed(NLA_TYPE_U32), // 4 ageing time
    typed(NLA_TYPE_U32), // 5 spanning-tree mode
    typed(NLA_TYPE_U16), // 6 priority
    typed(NLA_TYPE_U8), // 7 VLAN filtering
    typed(NLA_TYPE_U16), // 8 VLAN protocol
    typed(NLA_TYPE_U16), // 9 group forward mask
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, // 10-19 only sent
    typed(NLA_TYPE_BINARY, ETH_ALEN), // 20 group address
    {}, // 21 flush: any payload
    typed(NLA_TYPE_U8), // 22
    typed(NLA_TYPE_U8), // 23
    typed(NLA_TYPE_U8), // 24
    typed(NLA_TYPE_U8), // 25
    typed(NLA_TYPE_U32), // 26
    typed(NLA_TYPE_U32), // 27
    typed(NLA_TYPE_U32), // 28
    typed(NLA_TYPE_U32), // 29
    typed(NLA_TYPE_U64), // 30
    typed(NLA_TYPE_U64), // 31
    typed(NLA_TYPE_U64), // 32
    typed(NLA_TYPE_U64), // 33
    typed(NLA_TYPE_U64), // 34
    typed(NLA_TYPE_U64), // 35
    typed(NLA_TYPE_U8), // 36
    typed(NLA_TYPE_U8), // 37
    typed(NLA_TYPE_U8), // 38
    typed(NLA_TYPE_U16), // 39 default PVID
    {}, // 40 padding
    typed(NLA_TYPE_U8), // 41
    typed(NLA_TYPE_U8), // 42
    typed(NLA_TYPE_U8), // 43
    typed(NLA_TYPE_U8), // 44
    typed(NLA_TYPE_U8), // 45
    exact_binary(sizeof(br_boolopt_multi)), // 46
};

// Indexed by attribute number like the bridge table. The eleven empty entries in a row cover 13 to
// 23, and the separate ones at 11, 24 and 26 hold their places. Both the port link request and
// br_port_apply_attrs rely on these types when they read values without checking lengths.
constinit const nla_policy br_port_policy[BR_PORT_MAXTYPE + 1] = {
    {},
    typed(NLA_TYPE_U8), // 1 state
    typed(NLA_TYPE_U16), // 2 priority
    typed(NLA_TYPE_U32), // 3 cost
    typed(NLA_TYPE_U8), // 4 hairpin
    typed(NLA_TYPE_U8), // 5 BPDU guard
    typed(NLA_TYPE_U8), // 6 root block
    typed(NLA_TYPE_U8), // 7 fast leave
    typed(NLA_TYPE_U8), // 8 learning
    typed(NLA_TYPE_U8), // 9 unicast flood
    typed(NLA_TYPE_U8), // 10 proxy ARP
    {}, // 11
    typed(NLA_TYPE_U8), // 12 proxy ARP for wifi
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, // 13-23 only sent
    {}, // 24 flush: any payload
    typed(NLA_TYPE_U8), // 25 multicast router
    {}, // 26 padding
    typed(NLA_TYPE_U8), // 27 multicast flood
    typed(NLA_TYPE_U8), // 28 multicast to unicast
    typed(NLA_TYPE_U8), // 29 VLAN tunnel
    typed(NLA_TYPE_U8), // 30 broadcast flood
    typed(NLA_TYPE_U16), // 31 group forward mask
    typed(NLA_TYPE_U8), // 32 neighbour suppression
    typed(NLA_TYPE_U8), // 33 isolated
    typed(NLA_TYPE_U32), // 34 backup port
    {}, {}, // 35, 36 only sent
    typed(NLA_TYPE_U8), // 37 BPDU filter
};

// Lets user space set a port state when the kernel's own spanning tree is not running on the
// bridge. It is reached through br_port_apply_attrs, which br_port_changelink calls with the
// bridge lock held.
int br_port_state_request(bridge_port *p, u8 state)
{
    // BR_STATE_BLOCKING is the highest state accepted, so this one comparison rejects all unknown
    // values before they reach the port.
    if (state > BR_STATE_BLOCKING)
        return -EINVAL;
    // The kernel engine owns the port states.
    if (p->br->stp_state == BR_KERNEL_STP)
        return -EBUSY;
    // A device that is not running refuses every state, even disabled. One that is running but not
    // operationally up accepts only BR_STATE_DISABLED, so a port without a working link cannot be
    // put into forwarding.
    if (!netif_running(p->dev) || (state != BR_STATE_DISABLED && !netif_oper_up(p->dev)))
        return -ENETDOWN;
    br_set_port_state(p, state);
    // Runs after the new state is stored, so that the selection over the bridge starts from the
    // requested state and not from the old one.
    br_select_port_states(p->br);
    return 0;
}

// Checks values without changing anything, and accepts a request with no attributes at all. Either
// array may be null, so each is tested before it is indexed. The length check on the hardware
// address is what lets br_link_newlink use the payload directly.
int br_link_validate(const netlink_attribute *tb[], const netlink_attribute *data[], netlink_ack_info *)
{
    if (tb && tb[IFLA_ADDRESS]) {
        if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
            return -EINVAL;
        if (!is_valid_ether_addr(static_cast<const u8 *>(nla_data(tb[IFLA_ADDRESS]))))
            return -EADDRNOTAVAIL;
    }
    if (!data)
        return 0;
    if (data[IFLA_BR_VLAN_PROTOCOL]) {
        // The value is compared in network order, so the constants are converted and the attribute
        // is not. br_link_changelink passes the same unconverted value on to br_vlan_proto_set.
        const u16 proto = nla_get_u16(data[IFLA_BR_VLAN_PROTOCOL]); // network order as sent
        if (proto != cpu_to_be16(ETH_P_8021Q) && proto != cpu_to_be16(ETH_P_8021AD))
            return -EPROTONOSUPPORT;
    }
    // VLAN_N_VID is 4096, so 4095 and above are refused and 4094 is the highest id that passes.
    // Zero passes as well. br_link_changelink tests the same limit again and adds a message.
    if (data[IFLA_BR_VLAN_DEFAULT_PVID] && nla_get_u16(data[IFLA_BR_VLAN_DEFAULT_PVID]) >= VLAN_N_VID - 1)
        return -EINVAL;
    return 0;
}

// Creates the bridge in a fixed order: register the device, take over a requested address, then
// apply the options through br_link_changelink, the same path a later change uses. If registration
// fails, nothing has been set up here that needs undoing.
int br_link_newlink(net_namespace *, net_device *dev, const netlink_attribute *tb[], const netlink_attribute *data[],
                    netlink_ack_info *extack)
{
    int err = register_netdevice(dev);
    if (err)
        return err;
    bridge_priv *br = br_of(dev);
    if (tb && tb[IFLA_ADDRESS]) {
        // The device is already registered at this point, so others can reach the bridge and the
        // address has to change under its lock.
        br_lock_bh(br);
        br_change_bridge_address(br, static_cast<const u8 *>(nla_data(tb[IFLA_ADDRESS])));
        br_unlock_bh(br);
    }
    err = br_link_changelink(dev, tb, data, extack);
    if (err) {
        // The device is unregistering now: the caller's free only marks it.
        br_bridge_destroy(dev, nullptr);
    }
    return err;
}

// Applies the attributes in the order written here, not in the order sent, and stops at the first
// one refused. Those handled before it keep their new values. Each condition first tests that the
// attribute is present, then stores the setter's result in err and tests it.
int br_link_changelink(net_device *dev, const netlink_attribute *[], const netlink_attribute *data[],
                       netlink_ack_info *extack)
{
    if (!data)
        return 0;
    bridge_priv *br = br_of(dev);
    int err;
    if (data[IFLA_BR_FORWARD_DELAY] && (err = br_set_forward_delay(br, nla_get_u32(data[IFLA_BR_FORWARD_DELAY]))))
        return err;
    if (data[IFLA_BR_HELLO_TIME] && (err = br_set_hello_time(br, nla_get_u32(data[IFLA_BR_HELLO_TIME]))))
        return err;
    if (data[IFLA_BR_MAX_AGE] && (err = br_set_max_age(br, nla_get_u32(data[IFLA_BR_MAX_AGE]))))
        return err;
    if (data[IFLA_BR_AGEING_TIME] && (err = br_set_ageing_time(br, nla_get_u32(data[IFLA_BR_AGEING_TIME]))))
        return err;
    if (data[IFLA_BR_STP_STATE] && (err = br_stp_set_mode(br, nla_get_u32(data[IFLA_BR_STP_STATE]), extack)))
        return err;
    if (data[IFLA_BR_PRIORITY])
        br_set_bridge_priority(br, nla_get_u16(data[IFLA_BR_PRIORITY]));
    if (data[IFLA_BR_VLAN_FILTERING] && (err = br_vlan_filter_set(br, nla_get_u8(data[IFLA_BR_VLAN_FILTERING]))))
        return err;
    if (data[IFLA_BR_VLAN_PROTOCOL] && (err = br_vlan_proto_set(br, nla_get_u16(data[IFLA_BR_VLAN_PROTOCOL]))))
        return err;
    if (data[IFLA_BR_VLAN_DEFAULT_PVID]) {
        const u16 pvid = nla_get_u16(data[IFLA_BR_VLAN_DEFAULT_PVID]);
        if (pvid >= VLAN_N_VID - 1) {
            if (extack)
                extack->msg = "bridge: Invalid default pvid";
            return -EINVAL;
        }
        // Asking for the PVID already in use is a success that does no work, so the VLAN code is
        // not run for a request that merely repeats the current settings.
        if (pvid != br->default_pvid && (err = br_vlan_default_pvid_set(br, pvid, extack)))
            return err;
    }
    if (data[IFLA_BR_VLAN_STATS_ENABLED] &&
        (err = br_vlan_stats_set(br, nla_get_u8(data[IFLA_BR_VLAN_STATS_ENABLED]))))
        return err;
    if (data[IFLA_BR_VLAN_STATS_PER_PORT] &&
        (err = br_vlan_stats_per_port_set(br, nla_get_u8(data[IFLA_BR_VLAN_STATS_PER_PORT]))))
        return err;
    if (data[IFLA_BR_GROUP_FWD_MASK]) {
        const u16 mask = nla_get_u16(data[IFLA_BR_GROUP_FWD_MASK]);
        // STP, MAC control and LACP stay link-local.
        if (mask & 0x7)
            return -EINVAL;
        br->group_fwd_mask = mask;
    }
    if (data[IFLA_BR_GROUP_ADDR]) {
        const netlink_attribute *a = data[IFLA_BR_GROUP_ADDR];
        if (nla_len(a) != ETH_ALEN || !group_addr_allowed(static_cast<const u8 *>(nla_data(a))))
            return -EINVAL;
        // The six bytes are copied under the bridge lock so that code holding it never sees a
        // half-written address. The option bit and the forwarding mask are updated afterwards,
        // once the new address is in place.
        br_lock_bh(br);
        memcpy(br->group_addr, nla_data(a), ETH_ALEN);
        br_unlock_bh(br);
        br_opt_toggle(br, BROPT_GROUP_ADDR_SET, true);
        br_vlan_fwd_mask_update(br);
    }
    // Presence alone triggers the flush; the payload is never read, so even a value of 0 flushes.
    if (data[IFLA_BR_FDB_FLUSH])
        br_fdb_flush_dynamic(br);
    if (data[IFLA_BR_MCAST_ROUTER] && (err = br_mcast_set_bridge_router(br, nla_get_u8(data[IFLA_BR_MCAST_ROUTER]))))
        return err;
    if (data[IFLA_BR_MCAST_SNOOPING] && (err = br_mcast_set_snooping(br, nla_get_u8(data[IFLA_BR_MCAST_SNOOPING]))))
        return err;
    if (data[IFLA_BR_MCAST_QUERY_USE_IFADDR])
        br_opt_toggle(br, BROPT_MULTICAST_QUERY_USE_IFADDR, nla_get_u8(data[IFLA_BR_MCAST_QUERY_USE_IFADDR]));
    if (data[IFLA_BR_MCAST_QUERIER] && (err = br_mcast_set_querier(br, nla_get_u8(data[IFLA_BR_MCAST_QUERIER]))))
        return err;
    // The attribute is accepted so that older tools keep working, but its value is not stored.
    // br_link_fill always reports 16.
    if (data[IFLA_BR_MCAST_HASH_ELASTICITY])
        pr_warn("%s: the hash_elasticity option has been deprecated and is always %u\n", dev->name, 16u);
    if (data[IFLA_BR_MCAST_HASH_MAX])
        br->mc.hash_max = nla_get_u32(data[IFLA_BR_MCAST_HASH_MAX]);
    if (data[IFLA_BR_MCAST_LAST_MEMBER_CNT])
        br->mc.last_member_count = nla_get_u32(data[IFLA_BR_MCAST_LAST_MEMBER_CNT]);
    if (data[IFLA_BR_MCAST_STARTUP_QUERY_CNT])
        br->mc.startup_query_count = nla_get_u32(data[IFLA_BR_MCAST_STARTUP_QUERY_CNT]);
    {
        // Ticks and jiffies are the same length.
        static constexpr struct {
            unsigned int attr;
            u32 br_mcast_bridge::*field;
        } intervals[] = {
            {IFLA_BR_MCAST_LAST_MEMBER_INTVL, &br_mcast_bridge::last_member_interval},
            {IFLA_BR_MCAST_MEMBERSHIP_INTVL, &br_mcast_bridge::membership_interval},
            {IFLA_BR_MCAST_QUERIER_INTVL, &br_mcast_bridge::querier_interval},
            {IFLA_BR_MCAST_QUERY_INTVL, &br_mcast_bridge::query_interval},
            {IFLA_BR_MCAST_QUERY_RESPONSE_INTVL, &br_mcast_bridge::query_response_interval},
            {IFLA_BR_MCAST_STARTUP_QUERY_INTVL, &br_mcast_bridge::startup_query_interval},
        };
        // Each row pairs an attribute with the field it sets through a pointer to member. A new
        // interval needs a row here and one in the matching table in br_link_fill, or it could be
        // set but not shown.
        for (const auto &iv : intervals)
            if (data[iv.attr])
                br->mc.*iv.field = (u32)nla_get_u64(data[iv.attr]);
    }
    if (data[IFLA_BR_MCAST_STATS_ENABLED])
        br_opt_toggle(br, BROPT_MULTICAST_STATS_ENABLED, nla_get_u8(data[IFLA_BR_MCAST_STATS_ENABLED]));
    if (data[IFLA_BR_MCAST_IGMP_VERSION] &&
        (err = br_mcast_set_igmp_version(br, nla_get_u8(data[IFLA_BR_MCAST_IGMP_VERSION]))))
        return err;
    if (data[IFLA_BR_MCAST_MLD_VERSION] &&
        (err = br_mcast_set_mld_version(br, nla_get_u8(data[IFLA_BR_MCAST_MLD_VERSION]))))
        return err;
    static constexpr struct {
        unsigned int attr;
        unsigned int bit;
    } nf_bits[] = {
        {IFLA_BR_NF_CALL_IPTABLES, BROPT_NF_CALL_IPTABLES},
        {IFLA_BR_NF_CALL_IP6TABLES, BROPT_NF_CALL_IP6TABLES},
        {IFLA_BR_NF_CALL_ARPTABLES, BROPT_NF_CALL_ARPTABLES},
    };
    for (const auto &nb : nf_bits)
        if (data[nb.attr])
            br_opt_toggle(br, nb.bit, nla_get_u8(data[nb.attr]));
    // The fixed-size copy depends on the exact length set in br_link_policy. Copying into a local
    // also avoids reading the structure in place, where the payload has only netlink's 4-byte
    // alignment.
    if (data[IFLA_BR_MULTI_BOOLOPT]) {
        br_boolopt_multi bm;
        memcpy(&bm, nla_data(data[IFLA_BR_MULTI_BOOLOPT]), sizeof(bm));
        if ((err = br_boolopt_set_multi(br, &bm, extack)))
            return err;
    }
    return 0;
}

// Sum of what br_link_fill puts, with a 4-byte header per attribute and payloads rounded up to 4.
// The 30 attributes of one u8, u16 or u32 take 8 bytes each (240), the ten 64-bit times 12 each
// (120), and the two bridge ids, the group address and the boolean options 12 each (48), giving
// 408. A new attribute there must raise this number.
size_t br_link_get_size(const net_device *) { return 408; }

// Puts the full set of bridge attributes and returns -EMSGSIZE as soon as one does not fit,
// leaving what was already written in the buffer for the caller to deal with. The chained
// conditions stop at the first failing put.
int br_link_fill(skbuff *skb, const net_device *dev)
{
    bridge_priv *br = br_of(dev);
    const u16 priority = priority_of(&br->bridge_id_);
    br_boolopt_multi bm;
    br_boolopt_get_all(br, &bm);
    if (put_timer(skb, IFLA_BR_HELLO_TIMER, &br->hello_timer, IFLA_BR_PAD) ||
        put_timer(skb, IFLA_BR_TCN_TIMER, &br->tcn_timer, IFLA_BR_PAD) ||
        put_timer(skb, IFLA_BR_TOPOLOGY_CHANGE_TIMER, &br->topology_change_timer, IFLA_BR_PAD) ||
        put_timer(skb, IFLA_BR_GC_TIMER, &br->gc_timer.timer, IFLA_BR_PAD))
        return -EMSGSIZE;
    if (nla_put_u32(skb, IFLA_BR_FORWARD_DELAY, (u32)br->forward_delay) ||
        nla_put_u32(skb, IFLA_BR_HELLO_TIME, (u32)br->hello_time) ||
        nla_put_u32(skb, IFLA_BR_MAX_AGE, (u32)br->max_age) ||
        nla_put_u32(skb, IFLA_BR_AGEING_TIME, (u32)br->ageing_time) ||
        nla_put_u32(skb, IFLA_BR_STP_STATE, br->stp_state) || nla_put_u16(skb, IFLA_BR_PRIORITY, priority) ||
        nla_put_u8(skb, IFLA_BR_VLAN_FILTERING, br_opt_get(br, BROPT_VLAN_ENABLED) ? 1 : 0) ||
        nla_put_u16(skb, IFLA_BR_GROUP_FWD_MASK, br->group_fwd_mask) ||
        nla_put(skb, IFLA_BR_BRIDGE_ID, sizeof(bridge_id), &br->bridge_id_) ||
        nla_put(skb, IFLA_BR_ROOT_ID, sizeof(bridge_id), &br->root_id) ||
        nla_put_u16(skb, IFLA_BR_ROOT_PORT, br->root_port) ||
        nla_put_u32(skb, IFLA_BR_ROOT_PATH_COST, br->root_path_cost) ||
        nla_put_u8(skb, IFLA_BR_TOPOLOGY_CHANGE, br->topology_change) ||
        nla_put_u8(skb, IFLA_BR_TOPOLOGY_CHANGE_DETECTED, br->topology_change_detected) ||
        nla_put(skb, IFLA_BR_GROUP_ADDR, ETH_ALEN, br->group_addr) ||
        nla_put(skb, IFLA_BR_MULTI_BOOLOPT, sizeof(bm), &bm))
        return -EMSGSIZE;
    // The VLAN protocol goes out just as it is stored, without a byte-order conversion, in line
    // with br_link_changelink, which takes it without one.
    if (nla_put_u16(skb, IFLA_BR_VLAN_PROTOCOL, br->vlan_proto) ||
        nla_put_u16(skb, IFLA_BR_VLAN_DEFAULT_PVID, br->default_pvid) ||
        nla_put_u8(skb, IFLA_BR_VLAN_STATS_ENABLED, br_opt_get(br, BROPT_VLAN_STATS_ENABLED) ? 1 : 0) ||
        nla_put_u8(skb, IFLA_BR_VLAN_STATS_PER_PORT, br_opt_get(br, BROPT_VLAN_STATS_PER_PORT) ? 1 : 0))
        return -EMSGSIZE;
    const br_mcast_bridge &mc = br->mc;
    if (nla_put_u8(skb, IFLA_BR_MCAST_ROUTER, mc.router) ||
        nla_put_u8(skb, IFLA_BR_MCAST_SNOOPING, br_opt_get(br, BROPT_MULTICAST_ENABLED) ? 1 : 0) ||
        nla_put_u8(skb, IFLA_BR_MCAST_QUERY_USE_IFADDR, br_opt_get(br, BROPT_MULTICAST_QUERY_USE_IFADDR) ? 1 : 0) ||
        nla_put_u8(skb, IFLA_BR_MCAST_QUERIER, br_opt_get(br, BROPT_MULTICAST_QUERIER) ? 1 : 0) ||
        nla_put_u8(skb, IFLA_BR_MCAST_STATS_ENABLED, br_opt_get(br, BROPT_MULTICAST_STATS_ENABLED) ? 1 : 0) ||
        nla_put_u32(skb, IFLA_BR_MCAST_HASH_ELASTICITY, 16) ||
        nla_put_u32(skb, IFLA_BR_MCAST_HASH_MAX, mc.hash_max) ||
        nla_put_u32(skb, IFLA_BR_MCAST_LAST_MEMBER_CNT, mc.last_member_count) ||
        nla_put_u32(skb, IFLA_BR_MCAST_STARTUP_QUERY_CNT, mc.startup_query_count) ||
        nla_put_u8(skb, IFLA_BR_MCAST_IGMP_VERSION, mc.igmp_version) ||
        nla_put_u8(skb, IFLA_BR_MCAST_MLD_VERSION, mc.mld_version))
        return -EMSGSIZE;
    const struct {
        unsigned int attr;
        u32 ticks;
    } intervals[] = {
        {IFLA_BR_MCAST_LAST_MEMBER_INTVL, mc.last_member_interval},
        {IFLA_BR_MCAST_MEMBERSHIP_INTVL, mc.membership_interval},
        {IFLA_BR_MCAST_QUERIER_INTVL, mc.querier_interval},
        {IFLA_BR_MCAST_QUERY_INTVL, mc.query_interval},
        {IFLA_BR_MCAST_QUERY_RESPONSE_INTVL, mc.query_response_interval},
        {IFLA_BR_MCAST_STARTUP_QUERY_INTVL, mc.startup_query_interval},
    };
    for (const auto &iv : intervals)
        if (nla_put_u64_64bit(skb, (int)iv.attr, iv.ticks, IFLA_BR_PAD))
            return -EMSGSIZE;
    if (nla_put_u8(skb, IFLA_BR_NF_CALL_IPTABLES, br_opt_get(br, BROPT_NF_CALL_IPTABLES) ? 1 : 0) ||
        nla_put_u8(skb, IFLA_BR_NF_CALL_IP6TABLES, br_opt_get(br, BROPT_NF_CALL_IP6TABLES) ? 1 : 0) ||
        nla_put_u8(skb, IFLA_BR_NF_CALL_ARPTABLES, br_opt_get(br, BROPT_NF_CALL_ARPTABLES) ? 1 : 0))
        return -EMSGSIZE;
    return 0;
}

// Applies port attributes in three stages: the flag table, then the attributes that can fail, then
// the reaction to all flag changes. The caller holds the bridge lock, as br_port_changelink shows.
// Once err is set the remaining attributes are skipped, but control still reaches the flag
// reaction at the end.
int br_port_apply_attrs(bridge_port *p, const netlink_attribute *tb[], netlink_ack_info *)
{
    // Taken before any flag is touched; both the tunnel check and the final comparison need the
    // earlier value.
    const unsigned long old_flags = p->flags;
    for (const auto &fa : port_flag_set_order)
        port_flag_apply(p, tb[fa.attr], fa.flag);
    // Only a change from on to off flushes the tunnel mappings. Repeating an off request, or
    // turning the flag on, leaves them alone.
    if ((old_flags & BR_VLAN_TUNNEL) && !br_port_has(p, BR_VLAN_TUNNEL))
        br_vlan_tunnel_map_flush(p);
    int err = 0;
    if (tb[IFLA_BRPORT_COST])
        err = br_set_port_path_cost(p, nla_get_u32(tb[IFLA_BRPORT_COST]));
    if (!err && tb[IFLA_BRPORT_PRIORITY])
        err = br_set_port_priority(p, nla_get_u16(tb[IFLA_BRPORT_PRIORITY]));
    if (!err && tb[IFLA_BRPORT_STATE])
        err = br_port_state_request(p, nla_get_u8(tb[IFLA_BRPORT_STATE]));
    if (!err && tb[IFLA_BRPORT_FLUSH])
        br_fdb_remove_port_entries(p->br, p, 0, false);
    if (!err && tb[IFLA_BRPORT_MULTICAST_ROUTER])
        err = br_mcast_set_port_router(p, nla_get_u8(tb[IFLA_BRPORT_MULTICAST_ROUTER]));
    if (!err && tb[IFLA_BRPORT_GROUP_FWD_MASK]) {
        const u16 mask = nla_get_u16(tb[IFLA_BRPORT_GROUP_FWD_MASK]);
        // Bit 1 is MAC control: pause frames are never forwarded.
        if (mask & (1u << 1))
            err = -EINVAL;
        else
            p->group_fwd_mask = mask;
    }
    if (!err) {
        // These two flags change only if everything before them succeeded, unlike the table flags,
        // which are set before anything can fail.
        port_flag_apply(p, tb[IFLA_BRPORT_NEIGH_SUPPRESS], BR_NEIGH_SUPPRESS);
        port_flag_apply(p, tb[IFLA_BRPORT_ISOLATED], BR_ISOLATED);
    }
    if (!err && tb[IFLA_BRPORT_BACKUP_PORT]) {
        const u32 ifindex = nla_get_u32(tb[IFLA_BRPORT_BACKUP_PORT]);
        net_device *backup = nullptr;
        // Index 0 means no backup port: backup stays null and is passed on to clear the setting. A
        // nonzero index must name a device in the port's own namespace. The lookup takes no
        // reference, so the pointer is good only while the rtnl lock is held.
        if (ifindex) {
            backup = __dev_get_by_index(dev_net(p->dev), (int)ifindex);
            if (!backup)
                err = -ENOENT;
        }
        if (!err)
            err = br_port_set_backup(p, backup);
    }
    // Flags changed before a failing attribute stay changed: their
    // reaction runs all the same, so counts and promiscuity follow them.
    const u32 changed = (u32)(old_flags ^ p->flags);
    // The exclusive or keeps just the bits that differ. If learning and flood were set and now
    // flood and isolated are, changed holds learning and isolated. A flag written with the value
    // it already had gives no bit, so a request that changes nothing causes no reaction.
    if (changed)
        br_port_flags_changed(p, changed);
    return err;
}

int br_port_changelink(net_device *br_dev, net_device *dev, const netlink_attribute *[],
                       const netlink_attribute *data[], netlink_ack_info *extack)
{
    if (!data)
        return 0;
    bridge_port *p = br_port_get_rtnl(dev);
    // The device must be a port, and a port of the bridge named in the request; otherwise a
    // request aimed at one bridge could alter a port of another.
    if (!p || p->br != br_of(br_dev))
        return -EINVAL;
    // Held across the whole attribute run, so port state, cost and priority change as one step for
    // others that take this lock. Anything called from br_port_apply_attrs must therefore neither
    // sleep nor take the lock again.
    br_lock_bh(p->br);
    int err = br_port_apply_attrs(p, data, extack);
    br_unlock_bh(p->br);
    return err;
}

// The 284 bytes match br_port_fill_attrs: 28 small attributes at 8 bytes (224), two bridge ids at
// 12 (24) and three timers at 12 (36). The backup port adds a 4-byte header and a 4-byte index,
// hence 8. A device that is no port still gets the fixed part.
size_t br_port_get_slave_size(const net_device *, const net_device *port_dev)
{
    const bridge_port *p = br_port_get_rtnl(port_dev);
    // The backup port's index is not in the fixed estimate.
    return 284 + (p && rtnl_dereference(p->backup_port) ? 8 : 0);
}

// Writes the port's settings and its current spanning-tree values, and gives -EMSGSIZE if any of
// it does not fit. An attribute added here must also be counted in br_port_get_slave_size.
int br_port_fill_attrs(skbuff *skb, const bridge_port *p)
{
    if (nla_put_u8(skb, IFLA_BRPORT_STATE, p->state) || nla_put_u16(skb, IFLA_BRPORT_PRIORITY, p->priority) ||
        nla_put_u32(skb, IFLA_BRPORT_COST, p->path_cost) || put_flag(skb, IFLA_BRPORT_MODE, p, BR_HAIRPIN_MODE) ||
        put_flag(skb, IFLA_BRPORT_GUARD, p, BR_BPDU_GUARD) || put_flag(skb, IFLA_BRPORT_PROTECT, p, BR_ROOT_BLOCK) ||
        put_flag(skb, IFLA_BRPORT_FAST_LEAVE, p, BR_MULTICAST_FAST_LEAVE) ||
        put_flag(skb, IFLA_BRPORT_MCAST_TO_UCAST, p, BR_MULTICAST_TO_UNICAST) ||
        put_flag(skb, IFLA_BRPORT_LEARNING, p, BR_LEARNING) || put_flag(skb, IFLA_BRPORT_UNICAST_FLOOD, p, BR_FLOOD) ||
        put_flag(skb, IFLA_BRPORT_MCAST_FLOOD, p, BR_MCAST_FLOOD) ||
        put_flag(skb, IFLA_BRPORT_BCAST_FLOOD, p, BR_BCAST_FLOOD) ||
        put_flag(skb, IFLA_BRPORT_PROXYARP, p, BR_PROXYARP) ||
        put_flag(skb, IFLA_BRPORT_PROXYARP_WIFI, p, BR_PROXYARP_WIFI) ||
        nla_put(skb, IFLA_BRPORT_ROOT_ID, sizeof(bridge_id), &p->designated_root) ||
        nla_put(skb, IFLA_BRPORT_BRIDGE_ID, sizeof(bridge_id), &p->designated_bridge) ||
        nla_put_u16(skb, IFLA_BRPORT_DESIGNATED_PORT, p->designated_port) ||
        nla_put_u16(skb, IFLA_BRPORT_DESIGNATED_COST, (u16)p->designated_cost) ||
        nla_put_u16(skb, IFLA_BRPORT_ID, p->port_id) || nla_put_u16(skb, IFLA_BRPORT_NO, p->port_no) ||
        nla_put_u8(skb, IFLA_BRPORT_TOPOLOGY_CHANGE_ACK, p->change_ack) ||
        nla_put_u8(skb, IFLA_BRPORT_CONFIG_PENDING, p->config_pending) ||
        put_flag(skb, IFLA_BRPORT_VLAN_TUNNEL, p, BR_VLAN_TUNNEL) ||
        nla_put_u16(skb, IFLA_BRPORT_GROUP_FWD_MASK, p->group_fwd_mask) ||
        put_flag(skb, IFLA_BRPORT_NEIGH_SUPPRESS, p, BR_NEIGH_SUPPRESS) ||
        put_flag(skb, IFLA_BRPORT_MRP_RING_OPEN, p, 1u << 18) || put_flag(skb, IFLA_BRPORT_MRP_IN_OPEN, p, 1u << 19) ||
        put_flag(skb, IFLA_BRPORT_ISOLATED, p, BR_ISOLATED) ||
        put_flag(skb, IFLA_BRPORT_BPDU_FILTER, p, BR_BPDU_FILTER))
        return -EMSGSIZE;
    if (put_timer(skb, IFLA_BRPORT_MESSAGE_AGE_TIMER, &p->message_age_timer, IFLA_BRPORT_PAD) ||
        put_timer(skb, IFLA_BRPORT_FORWARD_DELAY_TIMER, &p->forward_delay_timer, IFLA_BRPORT_PAD) ||
        put_timer(skb, IFLA_BRPORT_HOLD_TIMER, &p->hold_timer, IFLA_BRPORT_PAD) ||
        nla_put_u8(skb, IFLA_BRPORT_MULTICAST_ROUTER, READ_ONCE(p->mc.router)))
        return -EMSGSIZE;
    // The read section keeps the backup port and its device from being freed between loading the
    // pointer and reading the index. With no backup port the attribute is left out instead of
    // being sent as 0.
    rcu_read_lock();
    const bridge_port *backup = rcu_dereference(p->backup_port);
    const int err = backup ? nla_put_u32(skb, IFLA_BRPORT_BACKUP_PORT, (u32)backup->dev->ifindex) : 0;
    rcu_read_unlock();
    return err ? -EMSGSIZE : 0;
}

// A device that is not a port is no error: nothing is written and 0 is returned.
int br_port_fill_slave_info(skbuff *skb, const net_device *, const net_device *port_dev)
{
    const bridge_port *p = br_port_get_rtnl(port_dev);
    return p ? br_port_fill_attrs(skb, p) : 0;
}

// Must cover the most that br_link_xstats_fill can write. Each VLAN costs 44 bytes, a 4-byte
// header and the 40-byte record; 244 is for the multicast counters, 52 for the spanning-tree
// counters of a port, and the last 4 for the nest header. With three VLANs a bridge needs 132 +
// 244 + 4 = 380 bytes and a port 432.
size_t br_link_xstats_size(const net_device *dev, int which)
{
    const bridge_vlan_group *vg = nullptr;
    const bridge_port *p = nullptr;
    if (which == IFLA_STATS_LINK_XSTATS_BR) {
        vg = rtnl_dereference(br_of(dev)->vlan_group);
    } else if (which == IFLA_STATS_LINK_XSTATS_SLAVE_BR) {
        p = br_port_get_rtnl(dev);
        if (!p)
            return 0;
        vg = rtnl_dereference(p->vlan_group);
    } else {
        return 0;
    }
    size_t vlans = 0;
    if (vg) {
        const bridge_vlan *v;
        list_for_each_entry(v, &vg->sorted_list, list)
            vlans++;
    }
    return 44 * vlans + 244 + (p ? 52 : 0) + 4;
}

// Writes the statistics as one nest and can continue across messages. *prividx holds the 1-based
// position to resume from, 0 for a fresh start; it is set back to 0 on completion and to the entry
// that did not fit when the buffer is full. The caller has to keep it between calls.
int br_link_xstats_fill(skbuff *skb, const net_device *dev, int *prividx, int which)
{
    const bridge_vlan_group *vg;
    const br_mcast_counters *mc_src;
    const bridge_port *p = nullptr;
    if (which == IFLA_STATS_LINK_XSTATS_BR) {
        const bridge_priv *br = br_of(dev);
        vg = rtnl_dereference(br->vlan_group);
        mc_src = br->mc.counters;
    } else if (which == IFLA_STATS_LINK_XSTATS_SLAVE_BR) {
        p = br_port_get_rtnl(dev);
        if (!p)
            return 0;
        vg = rtnl_dereference(p->vlan_group);
        mc_src = p->mc.counters;
    } else {
        return -EINVAL;
    }
    netlink_attribute *nest = nla_nest_start_noflag(skb, LINK_XSTATS_TYPE_BRIDGE);
    if (!nest)
        return -EMSGSIZE;
    int idx = 0;
    if (vg) {
        const bridge_vlan *v;
        list_for_each_entry(v, &vg->sorted_list, list)
        {
            // The count rises before the test, so the first VLAN is entry 1. If entry 3 did not
            // fit, *prividx is 3, and the next call skips 1 and 2 and writes 3 again from the
            // start. This needs the list to keep the same order between calls.
            if (++idx < *prividx)
                continue;
            // Space is reserved first and filled only once it is known to exist, so a full buffer
            // never leaves a half-written record.
            netlink_attribute *a = nla_reserve_64bit(skb, BRIDGE_XSTATS_VLAN, sizeof(bridge_vlan_xstats),
                                                     BRIDGE_XSTATS_PAD);
            if (!a)
                goto full;
            bridge_vlan_counters c;
            br_vlan_counters_read(v, &c);
            bridge_vlan_xstats vx = {};
            vx.rx_bytes = c.rx_bytes;
            vx.rx_packets = c.rx_packets;
            vx.tx_bytes = c.tx_bytes;
            vx.tx_packets = c.tx_packets;
            vx.vid = v->vid;
            vx.flags = v->flags;
            // The PVID is a property of the group, not of the VLAN entry's own flags, so it is
            // added to the outgoing copy only.
            if (v->vid == vg->pvid)
                vx.flags |= BRIDGE_VLAN_INFO_PVID;
            memcpy(nla_data(a), &vx, sizeof(vx));
        }
    }
    // The multicast counters take the position after the last VLAN: entry 4 with three VLANs,
    // entry 1 when there is no VLAN group.
    if (++idx >= *prividx) {
        netlink_attribute *a =
            nla_reserve_64bit(skb, BRIDGE_XSTATS_MCAST, sizeof(br_mcast_counters), BRIDGE_XSTATS_PAD);
        if (!a)
            goto full;
        br_mcast_counters c;
        br_mcast_counters_read(mc_src, &c);
        memcpy(nla_data(a), &c, sizeof(c));
    }
    if (p) {
        netlink_attribute *a = nla_reserve_64bit(skb, BRIDGE_XSTATS_STP, sizeof(p->stp_counters), BRIDGE_XSTATS_PAD);
        if (!a)
            goto full;
        bridge_priv *br = p->br;
        // The lock keeps the counters still during the copy, so the set sent is consistent in
        // itself.
        br_lock_bh(br);
        memcpy(nla_data(a), p->stp_counters, sizeof(p->stp_counters));
        br_unlock_bh(br);
    }
    nla_nest_end(skb, nest);
    *prividx = 0;
    return 0;
full:
    // The nest is closed, not cancelled, so the entries that did fit stay in the message as valid
    // data. The error tells the caller that more remains, starting at the saved position.
    nla_nest_end(skb, nest);
    *prividx = idx;
    return -EMSGSIZE;
}
