// Ethtool name tables and the helpers both interfaces, the drivers and the
// PHY library share.
#include <net/ethtool.h>
#include <net/ethtool_flow.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/phy.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <morvu/byteorder.h>

// An empty operations table. A device that uses it passes through the helpers' tests of single
// operations and gets -EOPNOTSUPP, with no need for a null test on the table itself.
constinit const ethtool_ops default_ethtool_ops = {};

// Indexed by link mode bit, so entries must not be moved. The names are also parsed for speed and
// duplex by build_link_mode_params(): changing the leading number or the ending of a name changes
// the parameters of that mode.
constexpr char link_mode_names[__ETHTOOL_LINK_MODE_MASK_NBITS][ETH_GSTRING_LEN] = {
    "10baseT/Half", "10baseT/Full", "100baseT/Half", "100baseT/Full", "1000baseT/Half", "1000baseT/Full",
    "Autoneg", "TP", "AUI", "MII", "FIBRE", "BNC", "10000baseT/Full", "Pause", "Asym_Pause",
    "2500baseX/Full", "Backplane", "1000baseKX/Full", "10000baseKX4/Full", "10000baseKR/Full",
    "10000baseR_FEC", "20000baseMLD2/Full", "20000baseKR2/Full", "40000baseKR4/Full", "40000baseCR4/Full",
    "40000baseSR4/Full", "40000baseLR4/Full", "56000baseKR4/Full", "56000baseCR4/Full", "56000baseSR4/Full",
    "56000baseLR4/Full", "25000baseCR/Full", "25000baseKR/Full", "25000baseSR/Full", "50000baseCR2/Full",
    "50000baseKR2/Full", "100000baseKR4/Full", "100000baseSR4/Full", "100000baseCR4/Full",
    "100000baseLR4_ER4/Full", "50000baseSR2/Full", "1000baseX/Full", "10000baseCR/Full", "10000baseSR/Full",
    "10000baseLR/Full", "10000baseLRM/Full", "10000baseER/Full", "2500baseT/Full", "5000baseT/Full", "None",
    "RS", "BASER", "50000baseKR/Full", "50000baseSR/Full", "50000baseCR/Full", "50000baseLR_ER_FR/Full",
    "50000baseDR/Full", "100000baseKR2/Full", "100000baseSR2/Full", "100000baseCR2/Full",
    "100000baseLR2_ER2_FR2/Full", "100000baseDR2/Full", "200000baseKR4/Full", "200000baseSR4/Full",
    "200000baseLR4_ER4_FR4/Full", "200000baseDR4/Full", "200000baseCR4/Full", "100baseT1/Full",
    "1000baseT1/Full", "400000baseKR8/Full", "400000baseSR8/Full", "400000baseLR8_ER8_FR8/Full",
    "400000baseDR8/Full", "400000baseCR8/Full", "LLRS", "100000baseKR/Full", "100000baseSR/Full",
    "100000baseLR_ER_FR/Full", "100000baseCR/Full", "100000baseDR/Full", "200000baseKR2/Full",
    "200000baseSR2/Full", "200000baseLR2_ER2_FR2/Full", "200000baseDR2/Full", "200000baseCR2/Full",
    "400000baseKR4/Full", "400000baseSR4/Full", "400000baseLR4_ER4_FR4/Full", "400000baseDR4/Full",
    "400000baseCR4/Full", "100baseFX/Half", "100baseFX/Full",
};

// The position of a name is its number. The counts of these three tables are repeated in
// ethtool_string_sets and ethtool_string_set_count(), so a new name needs a change in all of these
// places.
const char rss_hash_func_names[3][ETH_GSTRING_LEN] = {"toeplitz", "xor", "crc32"};
const char tunable_names[4][ETH_GSTRING_LEN] = {"Unspec", "rx-copybreak", "tx-copybreak", "pfc-prevention-tout"};
const char phy_tunable_names[4][ETH_GSTRING_LEN] = {"Unspec", "phy-downshift", "phy-fast-link-down",
                                                     "phy-energy-detect-power-down"};
const char netif_msg_class_names[15][ETH_GSTRING_LEN] = {
    "drv", "probe", "link", "timer", "ifdown", "ifup", "rx_err", "tx_err",
    "tx_queued", "intr", "tx_done", "rx_status", "pktdata", "hw", "wol",
};
const char wol_mode_names[8][ETH_GSTRING_LEN] = {"phy", "ucast", "mcast", "bcast",
                                                  "arp", "magic", "magicsecure", "filter"};
const char sof_timestamping_names[15][ETH_GSTRING_LEN] = {
    "hardware-transmit", "software-transmit", "hardware-receive", "software-receive",
    "software-system-clock", "hardware-legacy-clock", "hardware-raw-clock", "option-id",
    "sched-transmit", "ack-transmit", "option-cmsg", "option-tsonly",
    "option-stats", "option-pktinfo", "option-tx-swhw",
};
const char ts_tx_type_names[4][ETH_GSTRING_LEN] = {"off", "on", "onestep-sync", "onestep-p2p"};
const char ts_rx_filter_names[16][ETH_GSTRING_LEN] = {
    "none", "all", "some", "ptpv1-l4-event", "ptpv1-l4-sync", "ptpv1-l4-delay-req",
    "ptpv2-l4-event", "ptpv2-l4-sync", "ptpv2-l4-delay-req", "ptpv2-l2-event", "ptpv2-l2-sync",
    "ptpv2-l2-delay-req", "ptpv2-event", "ptpv2-sync", "ptpv2-delay-req", "ntp-all",
};
const char udp_tunnel_type_names[3][ETH_GSTRING_LEN] = {"vxlan", "geneve", "vxlan-gpe"};

namespace {

// Speed and duplex from a mode's name: "<speed>base..." with "/Half" at the
// end for half duplex; modes without a leading number have neither.
constexpr link_mode_parameters mode_params_from_name(const char *name)
{
    u32 speed = 0;
    int i = 0;
    // "10baseT/Half" gives speed 10 and stops with i at 2, on the 'b'.
    while (name[i] >= '0' && name[i] <= '9')
        speed = speed * 10 + (u32)(name[i++] - '0');
    // Names such as "Autoneg" or "RS" stop at i = 0 and end here.
    if (i == 0 || name[i] != 'b')
        return {ETHTOOL_SPEED_UNKNOWN, ETHTOOL_DUPLEX_UNKNOWN};
    int len = 0;
    while (name[len])
        len++;
    // "/Half" is five characters long, so its slash sits at len - 5; the length test keeps that
    // index from going negative. A name with no ending, such as "10000baseR_FEC", counts as full
    // duplex.
    const bool half = len >= 5 && name[len - 5] == '/' && name[len - 4] == 'H';
    return {speed, (u8)(half ? DUPLEX_HALF : DUPLEX_FULL)};
}

// Wraps the array because a function cannot return a bare one.
struct link_mode_param_table {
    link_mode_parameters v[__ETHTOOL_LINK_MODE_MASK_NBITS];
};

constexpr link_mode_param_table build_link_mode_params()
{
    link_mode_param_table t = {};
    for (int i = 0; i < __ETHTOOL_LINK_MODE_MASK_NBITS; i++)
        t.v[i] = mode_params_from_name(link_mode_names[i]);
    return t;
}

constexpr link_mode_param_table link_mode_param_values = build_link_mode_params();
// These cover the three outcomes: a speed with no duplex ending at 20, no speed at 6 and half
// duplex at 90. They also stop the build if a name inserted earlier in the list shifts these
// entries.
static_assert(link_mode_param_values.v[20].speed == 10000 && link_mode_param_values.v[20].duplex == DUPLEX_FULL);
static_assert(link_mode_param_values.v[6].speed == ETHTOOL_SPEED_UNKNOWN);
static_assert(link_mode_param_values.v[90].speed == 100 && link_mode_param_values.v[90].duplex == DUPLEX_HALF);

} // namespace

// Written out element by element, as an array cannot be copied in an initialiser: eleven groups of
// eight cover 0 to 87, the last row 88 to 91. A mode added without extending this list would get a
// zeroed entry, not an unknown speed.
constinit const link_mode_parameters link_mode_params[__ETHTOOL_LINK_MODE_MASK_NBITS] = {
#define P(i) link_mode_param_values.v[i]
#define P8(i) P(i), P(i + 1), P(i + 2), P(i + 3), P(i + 4), P(i + 5), P(i + 6), P(i + 7)
    P8(0), P8(8), P8(16), P8(24), P8(32), P8(40), P8(48), P8(56), P8(64), P8(72), P8(80),
    P(88), P(89), P(90), P(91),
#undef P8
#undef P
};

// Indexed by string set number, so the row order is fixed. Rows with a null pointer hold no names,
// and the counts must agree with the table bounds above and with ethtool_string_set_count().
const string_set_record ethtool_string_sets[ETH_SS_COUNT] = {
    {true, 0, nullptr},
    {true, 0, nullptr},
    {true, 0, nullptr},
    {false, 0, nullptr},
    {false, NETDEV_FEATURE_COUNT, netdev_feature_names},
    {false, 3, rss_hash_func_names},
    {false, 4, tunable_names},
    {true, 0, nullptr},
    {false, 4, phy_tunable_names},
    {false, __ETHTOOL_LINK_MODE_MASK_NBITS, link_mode_names},
    {false, 15, netif_msg_class_names},
    {false, 8, wol_mode_names},
    {false, 15, sof_timestamping_names},
    {false, 4, ts_tx_type_names},
    {false, 16, ts_rx_filter_names},
    {false, 3, udp_tunnel_type_names},
};

// Null until hooks are registered, so users have to test it, and to do so under the configuration
// lock.
constinit const ethtool_phy_hooks *ethtool_phy_ops = nullptr;

// Taking the lock waits for a holder such as cable_test_common() to finish with the old hooks.
// Passing null withdraws them, and later requests then get -EOPNOTSUPP.
void ethtool_set_ethtool_phy_ops(const ethtool_phy_hooks *ops)
{
    rtnl_lock();
    ethtool_phy_ops = ops;
    rtnl_unlock();
}

// Returns the number of strings in a set for this device or a negative errno. Fixed sets are
// answered from constants, PHY statistics possibly by the PHY hooks, and what remains by the
// driver.
int ethtool_string_set_count(net_device *dev, int set)
{
    const ethtool_ops *ops = dev->ethtool_table;
    switch (set) {
    case ETH_SS_FEATURES:
        return NETDEV_FEATURE_COUNT;
    case ETH_SS_RSS_HASH_FUNCS:
        return 3;
    case ETH_SS_TUNABLES:
    case ETH_SS_PHY_TUNABLES:
        return 4;
    case ETH_SS_LINK_MODES:
        return __ETHTOOL_LINK_MODE_MASK_NBITS;
    default:
        break;
    }
    // The hooks are asked only if the driver has no PHY statistics of its own; otherwise the count
    // would come from one source and the values from the other.
    if (set == ETH_SS_PHY_STATS && dev->phydev && !ops->fill_phy_statistics && ethtool_phy_ops &&
        ethtool_phy_ops->get_sset_count)
        return ethtool_phy_ops->get_sset_count(dev->phydev);
    // Both operations are required, since a count is of no use without the names to go with it.
    if (ops->string_set_size && ops->fill_strings)
        return ops->string_set_size(dev, set);
    return -EOPNOTSUPP;
}

// Converts the old fixed-size settings. out is filled in either case; false reports that maxtxpkt
// or maxrxpkt was set, which are not carried over.
bool ethtool_legacy_to_link_settings(link_mode_settings *out, const ioc_legacy_settings *in)
{
    memset(out, 0, sizeof(*out));
    ethtool_convert_legacy_u32_to_link_mode(&out->supported_modes, in->supported);
    ethtool_convert_legacy_u32_to_link_mode(&out->advertised_modes, in->advertising);
    ethtool_convert_legacy_u32_to_link_mode(&out->partner_modes, in->lp_advertising);
    // The old layout splits the speed in two 16-bit halves: 100000 arrives as speed 34464 and
    // speed_hi 1, and 1 << 16 | 34464 gives 100000 again.
    out->base.speed = (u32)in->speed | (u32)in->speed_hi << 16;
    out->base.duplex = in->duplex;
    out->base.port = in->port;
    out->base.phy_address = in->phy_address;
    out->base.autoneg = in->autoneg;
    out->base.mdio_support = in->mdio_support;
    out->base.eth_tp_mdix = in->eth_tp_mdix;
    out->base.eth_tp_mdix_ctrl = in->eth_tp_mdix_ctrl;
    return in->maxtxpkt == 0 && in->maxrxpkt == 0;
}

// Has three outcomes, 1 for up, 0 for down and -EOPNOTSUPP, so a caller must look for the negative
// value before using the result as a truth value.
int ethtool_link_query(net_device *dev)
{
    if (!dev->ethtool_table->read_link_up)
        return -EOPNOTSUPP;
    // An interface that is not running is reported as down without asking the driver.
    if (!netif_running(dev))
        return 0;
    return dev->ethtool_table->read_link_up(dev) ? 1 : 0;
}

// Finds the highest ring number in the receive indirection table, which ethnl_set_channels() holds
// against the new channel count. *max is written only when 0 is returned.
int ethtool_rss_highest_ring(net_device *dev, u32 *max)
{
    const ethtool_ops *ops = dev->ethtool_table;
    if (!ops->rss_table_size || !ops->read_rss)
        return -EOPNOTSUPP;
    const u32 size = ops->rss_table_size(dev);
    if (!size)
        return -EOPNOTSUPP;
    // Keeps the byte count within 32 bits: up to 1073741823 entries of four bytes pass.
    if (size > ~0u / sizeof(u32))
        return -ENOMEM;
    u32 *table = static_cast<u32 *>(kcalloc(size, sizeof(u32), GFP_USER));
    if (!table)
        return -ENOMEM;
    int err = ops->read_rss(dev, table, nullptr, nullptr);
    if (!err) {
        u32 highest = 0;
        for (u32 i = 0; i < size; i++)
            if (table[i] > highest)
                highest = table[i];
        *max = highest;
    }
    kfree(table);
    return err;
}

// ethnl_set_coalesce() refuses parameters whose bit is missing from the mask, so a write operation
// with an empty mask could not be given a single change.
int ethtool_ops_validate(const ethtool_ops *ops)
{
    if (ops->write_coalescing && !ops->coalesce_params_supported) {
        pr_warn("ethtool: driver offers coalescing writes but no supported parameters\n");
        return -EINVAL;
    }
    return 0;
}

// The structure is cleared and cmd set before the driver is called, so a driver need only fill in
// what it supports.
int ethtool_timestamping_query(net_device *dev, ioc_timestamping *info)
{
    memset(info, 0, sizeof(*info));
    info->cmd = ETHTOOL_GET_TS_INFO;
    // No PHY time stamper of this system offers a capability operation.
    if (dev->ethtool_table->read_timestamping_info)
        return dev->ethtool_table->read_timestamping_info(dev, info);
    // Answer for drivers without the operation. The clock index is -1 because 0 would name an
    // existing clock.
    info->so_timestamping = 0x18;
    info->phc_index = -1;
    return 0;
}

u32 ethtool_op_get_link(net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }

// Ready-made operation for drivers. It sets two fields and relies on the caller having cleared the
// others, as ethtool_timestamping_query() does. The value is the fallback's 0x18 with 0x02 added.
int ethtool_op_get_ts_info(net_device *, ioc_timestamping *info)
{
    info->so_timestamping = 0x1a;
    info->phc_index = -1;
    return 0;
}

// Leaves in dst the modes that both sides have. partner_modes and the base settings of dst are not
// touched.
void ethtool_intersect_link_masks(link_mode_settings *dst, const link_mode_settings *src)
{
    for (int i = 0; i < LINKMODE_WORDS; i++) {
        dst->supported_modes.words[i] &= src->supported_modes.words[i];
        dst->advertised_modes.words[i] &= src->advertised_modes.words[i];
    }
}

// The caller must hold the configuration lock. Without it a warning is logged once and the read
// goes on.
int __ethtool_get_link_ksettings(net_device *dev, link_mode_settings *settings)
{
    if (!rtnl_is_locked())
        pr_warn_once("ethtool: link settings read without the configuration lock\n");
    if (!dev->ethtool_table->read_link_settings)
        return -EOPNOTSUPP;
    // Fields that the driver does not set are then read as 0, not as leftovers of the caller's
    // memory.
    memset(settings, 0, sizeof(*settings));
    return dev->ethtool_table->read_link_settings(dev, settings);
}

// The old 32 bits are modes 0 to 31 at the same positions. The upper words are cleared, so dst
// need not be initialised.
void ethtool_convert_legacy_u32_to_link_mode(link_mode_mask *dst, u32 legacy)
{
    dst->words[0] = legacy;
    dst->words[1] = 0;
    dst->words[2] = 0;
}

bool ethtool_convert_link_mode_to_legacy_u32(u32 *legacy, const link_mode_mask *src)
{
    *legacy = src->words[0];
    // False means that a mode above 31 was dropped, although *legacy is still filled with the
    // lower ones. 25000baseCR/Full is bit 31 and fits, 25000baseKR/Full is bit 32 and does not.
    // The mask keeps unused bits of the last word out of the answer.
    return src->words[1] == 0 && (src->words[2] & LINK_MODE_LAST_WORD_MASK) == 0;
}

// Serves virtual devices, for which speed and duplex are just values to remember. The outputs are
// written after all checks have passed, so a refused request leaves them as they were.
int ethtool_virtdev_set_link_ksettings(net_device *, const link_mode_settings *cmd, u32 *speed, u8 *duplex)
{
    const u32 s = cmd->base.speed;
    const u8 d = cmd->base.duplex;
    if (!(s <= 0x7fffffffu || s == ETHTOOL_SPEED_UNKNOWN))
        return -EINVAL;
    if (d != DUPLEX_HALF && d != DUPLEX_FULL && d != ETHTOOL_DUPLEX_UNKNOWN)
        return -EINVAL;
    // Builds the base settings as they look when nothing but speed and duplex is requested, then
    // compares all bytes. A request that also sets autoneg or a PHY address is refused, and so is
    // one with a port other than ETHTOOL_PORT_OTHER.
    ioc_link_settings expect = {};
    expect.cmd = cmd->base.cmd;
    expect.speed = s;
    expect.duplex = d;
    expect.port = ETHTOOL_PORT_OTHER;
    expect.link_mode_masks_nwords = cmd->base.link_mode_masks_nwords;
    if (memcmp(&expect, &cmd->base, sizeof(expect)) != 0)
        return -EINVAL;
    // Supported and partner modes describe a link and cannot be requested, so they must be empty.
    // The advertised modes take no part in this test.
    for (int i = 0; i < LINKMODE_WORDS; i++)
        if (cmd->supported_modes.words[i] || cmd->partner_modes.words[i])
            return -EINVAL;
    *speed = s;
    *duplex = d;
    return 0;
}

namespace {

// Tells whether a mask has a bit set, for IPv4 and IPv6 addresses and MAC arrays alike. An
// all-zero mask means that the field does not matter.
template <typename T> bool any_set(const T &v)
{
    const auto *p = reinterpret_cast<const u8 *>(&v);
    for (size_t i = 0; i < sizeof(v); i++)
        if (p[i])
            return true;
    return false;
}

// Records that a key takes part in the match and where it lies. One offset serves the key and the
// mask, which have the same layout.
void mark_key(flow_dissector_desc *d, int key, size_t offset)
{
    d->used_keys |= 1u << key;
    d->offset[key] = (u16)offset;
}

// The addresses, ports and TOS of a TCP or UDP rule over IPv4 or IPv6.
template <typename Spec, typename Addr>
void copy_ip_fields(ethtool_rx_flow_match *m, const Spec &v, const Spec &mk, const Addr &src, const Addr &msrc,
                    const Addr &dst, const Addr &mdst, u8 Spec::*tos, bool v6)
{
    // A field is copied only if its mask is not empty. Otherwise key and mask keep the zeros from
    // kzalloc() and the field matches whatever arrives.
    bool addrs = false;
    // v6 chooses the destination while the type of src sets the number of bytes copied, so the
    // flag and Addr must agree.
    u8 *ksrc = v6 ? m->key.ipv6.src : reinterpret_cast<u8 *>(&m->key.ipv4.src);
    u8 *msrc_out = v6 ? m->mask.ipv6.src : reinterpret_cast<u8 *>(&m->mask.ipv4.src);
    u8 *kdst = v6 ? m->key.ipv6.dst : reinterpret_cast<u8 *>(&m->key.ipv4.dst);
    u8 *mdst_out = v6 ? m->mask.ipv6.dst : reinterpret_cast<u8 *>(&m->mask.ipv4.dst);
    if (any_set(msrc)) {
        memcpy(ksrc, &src, sizeof(src));
        memcpy(msrc_out, &msrc, sizeof(msrc));
        addrs = true;
    }
    if (any_set(mdst)) {
        memcpy(kdst, &dst, sizeof(dst));
        memcpy(mdst_out, &mdst, sizeof(mdst));
        addrs = true;
    }
    // Source and destination share one key, so a mask on either marks it; the other one keeps its
    // zero mask.
    if (addrs)
        mark_key(&m->dissector, v6 ? FLOW_DISSECTOR_KEY_IPV6_ADDRS : FLOW_DISSECTOR_KEY_IPV4_ADDRS,
                 __builtin_offsetof(ethtool_rx_flow_key, ipv4));
    bool ports = false;
    if (mk.psrc) {
        m->key.tp.src = v.psrc;
        m->mask.tp.src = mk.psrc;
        ports = true;
    }
    if (mk.pdst) {
        m->key.tp.dst = v.pdst;
        m->mask.tp.dst = mk.pdst;
        ports = true;
    }
    if (ports)
        mark_key(&m->dissector, FLOW_DISSECTOR_KEY_PORTS, __builtin_offsetof(ethtool_rx_flow_key, tp));
    // The member has a different name in the two specs, tos and tclass, hence the member pointer.
    // Both end up in ip.tos.
    if (mk.*tos) {
        m->key.ip.tos = v.*tos;
        m->mask.ip.tos = mk.*tos;
        mark_key(&m->dissector, FLOW_DISSECTOR_KEY_IP, __builtin_offsetof(ethtool_rx_flow_key, ip));
    }
}

} // namespace

// Translates an ethtool flow spec into a flow rule with one action: the switch handles addresses,
// ports and protocol, then come the VLAN and MAC extensions, then the action. On failure it
// returns an error pointer and not null, with nothing left allocated. The result is released with
// ethtool_rx_flow_rule_destroy().
flow_rule_holder *ethtool_rx_flow_rule_create(const flow_spec_input *input)
{
    const ioc_flow_spec *fs = input->fs;
    auto *flow = static_cast<flow_rule_holder *>(kzalloc(sizeof(flow_rule_holder), GFP_KERNEL));
    if (!flow)
        return ERR_PTR<flow_rule_holder>(-ENOMEM);
    flow->rule = flow_rule_alloc(1);
    if (!flow->rule) {
        kfree(flow);
        return ERR_PTR<flow_rule_holder>(-ENOMEM);
    }
    ethtool_rx_flow_match *m = &flow->match;
    // The rule points into the holder, so the holder must not be copied or freed while the rule is
    // in use.
    flow->rule->match.dissector = &m->dissector;
    flow->rule->match.key = &m->key;
    flow->rule->match.mask = &m->mask;
    // All ones read the same in both byte orders, so no conversion is needed.
    m->mask.basic.n_proto = 0xffff;

    // The flag bits are removed so that TCP_V4_FLOW | FLOW_EXT still finds its case. They are
    // tested later on fs->flow_type itself.
    const u32 kind = fs->flow_type & ~(FLOW_EXT | FLOW_MAC_EXT | FLOW_RSS);
    switch (kind) {
    // TCP and UDP use the same spec and share a case; the protocol number set after the switch
    // tells them apart.
    case TCP_V4_FLOW:
    case UDP_V4_FLOW: {
        m->key.basic.n_proto = cpu_to_be16(0x0800);
        const flow_ip4_spec &v = fs->h_u.ip4, &mk = fs->m_u.ip4;
        copy_ip_fields(m, v, mk, v.ip4src, mk.ip4src, v.ip4dst, mk.ip4dst, &flow_ip4_spec::tos, false);
        break;
    }
    case TCP_V6_FLOW:
    case UDP_V6_FLOW: {
        m->key.basic.n_proto = cpu_to_be16(0x86dd);
        const flow_ip6_spec &v = fs->h_u.ip6, &mk = fs->m_u.ip6;
        copy_ip_fields(m, v, mk, v.ip6src, mk.ip6src, v.ip6dst, mk.ip6dst, &flow_ip6_spec::tclass, true);
        break;
    }
    case ETHER_FLOW: {
        const flow_eth_spec &v = fs->h_u.eth, &mk = fs->m_u.eth;
        bool addrs = false;
        if (any_set(mk.h_source)) {
            memcpy(m->key.eth_addrs.src, v.h_source, 6);
            memcpy(m->mask.eth_addrs.src, mk.h_source, 6);
            addrs = true;
        }
        if (any_set(mk.h_dest)) {
            memcpy(m->key.eth_addrs.dst, v.h_dest, 6);
            memcpy(m->mask.eth_addrs.dst, mk.h_dest, 6);
            addrs = true;
        }
        if (addrs)
            mark_key(&m->dissector, FLOW_DISSECTOR_KEY_ETH_ADDRS,
                     __builtin_offsetof(ethtool_rx_flow_key, eth_addrs));
        if (mk.h_proto) {
            m->key.basic.n_proto = v.h_proto;
            m->mask.basic.n_proto = mk.h_proto;
        }
        break;
    }
    default:
        kfree(flow->rule);
        kfree(flow);
        return ERR_PTR<flow_rule_holder>(-EINVAL);
    }

    // 6 and 17 are the IP protocol numbers of TCP and UDP. The full mask makes the protocol an
    // exact match.
    if (kind == TCP_V4_FLOW || kind == TCP_V6_FLOW || kind == UDP_V4_FLOW || kind == UDP_V6_FLOW) {
        m->key.basic.ip_proto = (kind == TCP_V4_FLOW || kind == TCP_V6_FLOW) ? 6 : 17;
        m->mask.basic.ip_proto = 0xff;
    }
    mark_key(&m->dissector, FLOW_DISSECTOR_KEY_BASIC, __builtin_offsetof(ethtool_rx_flow_key, basic));

    if (fs->flow_type & FLOW_EXT) {
        const flow_ext_spec &v = fs->h_ext, &mk = fs->m_ext;
        bool vlan = false;
        if (mk.vlan_etype) {
            m->key.vlan.vlan_tpid = v.vlan_etype;
            m->mask.vlan.vlan_tpid = mk.vlan_etype;
            vlan = true;
        }
        if (mk.vlan_tci) {
            // The tag is converted to host order before it is split. 0x6064 gives VLAN 100 from
            // the low 12 bits, DEI 0 from bit 12 and priority 3 from the top three bits; the mask
            // is split in the same way.
            const u16 kt = be16_to_cpu(v.vlan_tci), mt = be16_to_cpu(mk.vlan_tci);
            m->key.vlan.vlan_id = kt & 0xfff;
            m->key.vlan.vlan_dei = (kt >> 12) & 1;
            m->key.vlan.vlan_priority = (kt >> 13) & 7;
            m->mask.vlan.vlan_id = mt & 0xfff;
            m->mask.vlan.vlan_dei = (mt >> 12) & 1;
            m->mask.vlan.vlan_priority = (mt >> 13) & 7;
            vlan = true;
        }
        if (vlan)
            mark_key(&m->dissector, FLOW_DISSECTOR_KEY_VLAN, __builtin_offsetof(ethtool_rx_flow_key, vlan));
    }
    // Runs after the switch, so for an ETHER_FLOW rule with this flag the extension's destination
    // replaces the one copied there.
    if (fs->flow_type & FLOW_MAC_EXT) {
        memcpy(m->key.eth_addrs.dst, fs->h_ext.h_dest, 6);
        memcpy(m->mask.eth_addrs.dst, fs->m_ext.h_dest, 6);
        mark_key(&m->dissector, FLOW_DISSECTOR_KEY_ETH_ADDRS, __builtin_offsetof(ethtool_rx_flow_key, eth_addrs));
    }

    flow_action_entry *act = &flow->rule->action.entries[0];
    // The drop and wake values are compared as a whole first, because the last branch would take
    // them apart as ring numbers.
    if (fs->ring_cookie == RX_CLS_FLOW_DISC) {
        act->id = FLOW_ACTION_DROP;
    } else if (fs->ring_cookie == RX_CLS_FLOW_WAKE) {
        act->id = FLOW_ACTION_WAKE;
    } else {
        act->id = FLOW_ACTION_QUEUE;
        // The low 32 bits are the queue and the next 8 the virtual function: 0x200000005 is queue
        // 5 of function 2.
        act->queue.index = (u32)fs->ring_cookie;
        act->queue.vf = (u8)(fs->ring_cookie >> 32);
        // The context number comes from the input beside the spec and counts only if the spec
        // carries the RSS flag.
        if (fs->flow_type & FLOW_RSS)
            act->queue.ctx = input->rss_ctx;
    }
    return flow;
}

// The rule goes first, because its pointer is kept in the holder. The caller must sort out error
// pointers from ethtool_rx_flow_rule_create() beforehand, as flow is dereferenced at once.
void ethtool_rx_flow_rule_destroy(flow_rule_holder *flow)
{
    kfree(flow->rule);
    kfree(flow);
}
