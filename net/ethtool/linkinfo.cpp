// Link information: port, PHY address and MDI-X settings of the link.
#include "netlink.h"
#include <morvu/errno.h>

namespace {

// Reads and changes the port, PHY address and MDI-X control of a link over ethtool netlink. For a
// get, the shared request path calls the prepare, size and fill hooks in
// ethnl_linkinfo_request_ops in that order, and they pass one linkinfo_reply along. A set reads
// the driver's current settings, overlays the attributes that were sent, writes the whole
// structure back and then announces the change through the same get hooks.
enum { A_PORT = 2, A_PHYADDR, A_TP_MDIX, A_TP_MDIX_CTRL, A_TRANSCEIVER };

struct linkinfo_reply {
    // Must stay the first member: the hooks receive a pointer to this base and cast it back to
    // linkinfo_reply.
    ethnl_reply_base base;
    link_mode_settings ksettings;
};

int linkinfo_prepare(const ethnl_request_info *, ethnl_reply_base *rb, genl_request_info *info)
{
    net_device *dev = rb->dev;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ret = __ethtool_get_link_ksettings(dev, &reinterpret_cast<linkinfo_reply *>(rb)->ksettings);
    // info is null for dumps and notifications, which have no extack to fill here.
    if (ret < 0 && info)
        ethnl_set_msg(info->extack, "failed to retrieve link settings");
    // Also runs after a failed read, because ethnl_ops_begin has already succeeded and needs its
    // counterpart.
    ethnl_ops_complete(dev);
    return ret;
}

// A one-byte attribute takes 8 bytes with its 4-byte header and padding, so the five need 40.
int linkinfo_size(const ethnl_request_info *, const ethnl_reply_base *) { return 5 * nla_total_size(sizeof(u8)); }

int linkinfo_fill(skbuff *skb, const ethnl_request_info *, const ethnl_reply_base *rb)
{
    const ioc_link_settings &b = reinterpret_cast<const linkinfo_reply *>(rb)->ksettings.base;
    if (nla_put_u8(skb, A_PORT, b.port) || nla_put_u8(skb, A_PHYADDR, b.phy_address) ||
        nla_put_u8(skb, A_TP_MDIX, b.eth_tp_mdix) || nla_put_u8(skb, A_TP_MDIX_CTRL, b.eth_tp_mdix_ctrl) ||
        nla_put_u8(skb, A_TRANSCEIVER, b.transceiver))
        return -EMSGSIZE;
    return 0;
}

} // namespace

const ethnl_request_ops ethnl_linkinfo_request_ops = {
    .request_cmd = ETHTOOL_MSG_LINKINFO_GET,
    .reply_cmd = ETHTOOL_MSG_LINKINFO_GET_REPLY,
    .hdr_attr = ETHTOOL_A_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(linkinfo_reply),
    .allow_nodev_do = false,
    .parse_request = nullptr,
    .prepare_data = linkinfo_prepare,
    .reply_size = linkinfo_size,
    .fill_reply = linkinfo_fill,
    .cleanup_data = nullptr,
};

// Indexed by attribute number. Slot 4, the MDI-X status, is rejected because it can be read but
// not set. The table ends at 5, so A_TRANSCEIVER (6) is outside the range that tb covers in
// ethnl_set_linkinfo.
const nla_policy ethnl_linkinfo_set_policy[6] = {
    {},
    pol_nested(ethnl_header_policy, ETHTOOL_A_HEADER_MAX),
    pol_type(NLA_TYPE_U8),
    pol_type(NLA_TYPE_U8),
    pol_type(NLA_TYPE_REJECT),
    pol_type(NLA_TYPE_U8),
};

int ethnl_set_linkinfo(skbuff *, genl_request_info *info)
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
        link_mode_settings ks;
        ret = __ethtool_get_link_ksettings(dev, &ks);
        if (ret < 0) {
            ethnl_set_msg(info->extack, "failed to retrieve link settings");
            goto out_ops;
        }
        bool mod = false;
        ethnl_update_u8(&ks.base.port, tb[A_PORT], &mod);
        ethnl_update_u8(&ks.base.phy_address, tb[A_PHYADDR], &mod);
        ethnl_update_u8(&ks.base.eth_tp_mdix_ctrl, tb[A_TP_MDIX_CTRL], &mod);
        ret = 0;
        // Without a change the driver is not called and no notification goes out.
        if (!mod)
            goto out_ops;
        ret = ops->write_link_settings(dev, &ks);
        if (ret < 0)
            ethnl_set_msg(info->extack, "link settings update failed");
        else
            ethtool_notify(dev, ETHTOOL_MSG_LINKINFO_NTF, nullptr);
    }
out_ops:
    ethnl_set_unlock(&ctx);
out_dev:
    ethnl_set_release(&ctx);
    return ret < 0 ? ret : 0;
}
