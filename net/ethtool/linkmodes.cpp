// Link modes: autonegotiation, our and the partner's modes, speed, duplex
// and master/slave configuration.
#include "netlink.h"
#include <morvu/errno.h>
#include <morvu/phy.h>

namespace {

// Reports and changes autonegotiation, link mode masks, speed, duplex and master/slave
// configuration. A get goes through the hooks in ethnl_linkmodes_request_ops: prepare takes a
// snapshot of the driver's settings, then size and fill both work from that snapshot. A set reads
// the current settings, merges the attributes that were sent, may derive the advertised modes from
// speed and duplex, and writes the result back under the RTNL. A successful write is announced
// with a notification built by the same get hooks.
enum { A_AUTONEG = 2, A_OURS, A_PEER, A_SPEED, A_DUPLEX, A_MASTER_SLAVE_CFG, A_MASTER_SLAVE_STATE };
constexpr unsigned int NMODES = __ETHTOOL_LINK_MODE_MASK_NBITS;

struct linkmodes_reply {
    ethnl_reply_base base;
    link_mode_settings ksettings;
    // Worked out once in linkmodes_prepare so that size and fill agree on whether A_PEER is part
    // of the reply.
    bool peer_empty;
};

int linkmodes_prepare(const ethnl_request_info *, ethnl_reply_base *rb, genl_request_info *info)
{
    auto *data = reinterpret_cast<linkmodes_reply *>(rb);
    net_device *dev = rb->dev;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ret = __ethtool_get_link_ksettings(dev, &data->ksettings);
    if (ret < 0 && info)
        ethnl_set_msg(info->extack, "failed to retrieve link settings");
    ethnl_ops_complete(dev);
    // The partner mask is examined only after a successful read; on failure its contents mean
    // nothing.
    if (ret < 0)
        return ret;
    data->peer_empty = linkmode_empty(data->ksettings.partner_modes.words);
    return 0;
}

// The conditions here have to mirror linkmodes_fill, or the buffer can turn out too small and the
// fill ends in -EMSGSIZE. Autoneg, speed and duplex take 8 bytes each with header and padding, 24
// in total; the bitsets and the master/slave attributes come on top.
int linkmodes_size(const ethnl_request_info *req, const ethnl_reply_base *rb)
{
    const auto *data = reinterpret_cast<const linkmodes_reply *>(rb);
    const link_mode_settings &k = data->ksettings;
    const bool compact = req->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    int len = nla_total_size(sizeof(u8)) + nla_total_size(sizeof(u32)) + nla_total_size(sizeof(u8));
    len += ethnl_bitset_encoded_size(k.advertised_modes.words, k.supported_modes.words, NMODES, link_mode_names,
                                     compact);
    if (!data->peer_empty)
        len += ethnl_bitset_encoded_size(k.partner_modes.words, nullptr, NMODES, link_mode_names, compact);
    if (k.base.master_slave_cfg)
        len += nla_total_size(sizeof(u8));
    if (k.base.master_slave_state)
        len += nla_total_size(sizeof(u8));
    return len;
}

int linkmodes_fill(skbuff *skb, const ethnl_request_info *req, const ethnl_reply_base *rb)
{
    const auto *data = reinterpret_cast<const linkmodes_reply *>(rb);
    const link_mode_settings &k = data->ksettings;
    const bool compact = req->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    if (nla_put_u8(skb, A_AUTONEG, k.base.autoneg))
        return -EMSGSIZE;
    // The advertised modes are the values and the supported modes the mask. The partner's modes
    // below have no mask, hence the null pointer there.
    int ret = ethnl_bitset_put(skb, A_OURS, k.advertised_modes.words, k.supported_modes.words, NMODES,
                               link_mode_names, compact);
    if (ret < 0)
        return ret;
    if (!data->peer_empty) {
        ret = ethnl_bitset_put(skb, A_PEER, k.partner_modes.words, nullptr, NMODES, link_mode_names, compact);
        if (ret < 0)
            return ret;
    }
    if (nla_put_u32(skb, A_SPEED, k.base.speed) || nla_put_u8(skb, A_DUPLEX, k.base.duplex))
        return -EMSGSIZE;
    // Zero stands for no master/slave support, so the attribute is left out. ethnl_set_linkmodes
    // relies on the same meaning when it refuses a configuration.
    if (k.base.master_slave_cfg && nla_put_u8(skb, A_MASTER_SLAVE_CFG, k.base.master_slave_cfg))
        return -EMSGSIZE;
    if (k.base.master_slave_state && nla_put_u8(skb, A_MASTER_SLAVE_STATE, k.base.master_slave_state))
        return -EMSGSIZE;
    return 0;
}

// Advertise exactly the supported modes that match the given speed and
// duplex; modes without a speed stay as they are.
bool auto_advertise(link_mode_settings *k, bool req_speed, bool req_duplex)
{
    // Kept for the comparison at the end, which tells the caller whether the mask really changed.
    link_mode_mask old = k->advertised_modes;
    for (unsigned int i = 0; i < NMODES; i++) {
        const link_mode_parameters &p = link_mode_params[i];
        if (p.speed == ETHTOOL_SPEED_UNKNOWN)
            continue;
        // With req_speed set, req_duplex clear and speed 1000, each supported 1000 mode is
        // switched on whatever its duplex, while a 100 mode is switched off. If no supported mode
        // matches, all modes with a known speed end up cleared.
        const bool on = linkmode_test_bit((int)i, k->supported_modes.words) &&
                        (!req_speed || p.speed == k->base.speed) && (!req_duplex || p.duplex == k->base.duplex);
        linkmode_mod_bit((int)i, k->advertised_modes.words, on);
    }
    return !linkmode_equal(old.words, k->advertised_modes.words);
}

} // namespace

const ethnl_request_ops ethnl_linkmodes_request_ops = {
    .request_cmd = ETHTOOL_MSG_LINKMODES_GET,
    .reply_cmd = ETHTOOL_MSG_LINKMODES_GET_REPLY,
    .hdr_attr = ETHTOOL_A_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(linkmodes_reply),
    .allow_nodev_do = false,
    .parse_request = nullptr,
    .prepare_data = linkmodes_prepare,
    .reply_size = linkmodes_size,
    .fill_reply = linkmodes_fill,
    .cleanup_data = nullptr,
};

// Indexed by attribute number. The partner's modes in slot 4 are rejected as read-only, and
// A_MASTER_SLAVE_STATE (8) lies past the last slot.
const nla_policy ethnl_linkmodes_set_policy[8] = {
    {},
    pol_nested(ethnl_header_policy, ETHTOOL_A_HEADER_MAX),
    pol_type(NLA_TYPE_U8),
    pol_nested(ethnl_bitset_policy, ETHTOOL_A_BITSET_MAX),
    pol_type(NLA_TYPE_REJECT),
    pol_type(NLA_TYPE_U32),
    pol_type(NLA_TYPE_U8),
    pol_type(NLA_TYPE_U8),
};

int ethnl_set_linkmodes(skbuff *, genl_request_info *info)
{
    ethnl_set_context ctx;
    int ret = ethnl_set_parse(&ctx, info);
    if (ret < 0)
        return ret;
    net_device *dev = ctx.req.dev;
    const ethtool_ops *ops = dev->ethtool_table;
    const netlink_attribute **tb = info->attrs;
    if (!ops->read_link_settings || !ops->write_link_settings) {
        ret = -EOPNOTSUPP;
        goto out_dev;
    }
    ret = ethnl_set_lock(&ctx);
    if (ret < 0)
        goto out_dev;
    {
        // The block keeps ks and mod out of scope at the labels, since C++ does not allow a goto
        // to jump into the scope of an initialised variable.
        link_mode_settings ks;
        ret = __ethtool_get_link_ksettings(dev, &ks);
        if (ret < 0) {
            ethnl_set_msg(info->extack, "failed to retrieve link settings");
            goto out_ops;
        }
        // Checked before ks is modified, because the current master_slave_cfg shows whether the
        // device supports the setting at all.
        if (tb[A_MASTER_SLAVE_CFG]) {
            const u8 cfg = nla_get_u8(tb[A_MASTER_SLAVE_CFG]);
            if (!ks.base.master_slave_cfg) {
                ethnl_set_msg(info->extack, "master/slave configuration not supported by device",
                              tb[A_MASTER_SLAVE_CFG]);
                ret = -EOPNOTSUPP;
                goto out_ops;
            }
            // Only 2 to 5 can be requested; 0 and 1 are refused here even though the policy lets
            // any u8 through.
            if (cfg < 2 || cfg > 5) {
                ethnl_set_msg(info->extack, "master/slave value is invalid", tb[A_MASTER_SLAVE_CFG]);
                ret = -EOPNOTSUPP;
                goto out_ops;
            }
        }
        bool mod = false;
        ethnl_update_u8(&ks.base.autoneg, tb[A_AUTONEG], &mod);
        ret = ethnl_bitset_apply(ks.advertised_modes.words, NMODES, tb[A_OURS], link_mode_names, info->extack, &mod);
        if (ret < 0)
            goto out_ops;
        ethnl_update_u32(&ks.base.speed, tb[A_SPEED], &mod);
        ethnl_update_u8(&ks.base.duplex, tb[A_DUPLEX], &mod);
        ethnl_update_u8(&ks.base.master_slave_cfg, tb[A_MASTER_SLAVE_CFG], &mod);
        // Has to follow the updates above, as auto_advertise compares against the new speed and
        // duplex and autoneg must be the requested value. An explicit A_OURS wins: the caller's
        // mode list is then not recomputed.
        if (!tb[A_OURS] && ks.base.autoneg && (tb[A_SPEED] || tb[A_DUPLEX]) &&
            auto_advertise(&ks, tb[A_SPEED] != nullptr, tb[A_DUPLEX] != nullptr))
            mod = true;
        ret = 0;
        if (!mod)
            goto out_ops;
        ret = ops->write_link_settings(dev, &ks);
        if (ret < 0)
            ethnl_set_msg(info->extack, "link settings update failed");
        else
            ethtool_notify(dev, ETHTOOL_MSG_LINKMODES_NTF, nullptr);
    }
out_ops:
    ethnl_set_unlock(&ctx);
out_dev:
    ethnl_set_release(&ctx);
    // A positive value from the driver counts as success and is returned as 0.
    return ret < 0 ? ret : 0;
}
