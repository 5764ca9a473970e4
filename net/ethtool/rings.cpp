// Ring sizes: read through the common get path, changed by the set request.
#include "netlink.h"
#include <net/rtnetlink.h>
#include <morvu/errno.h>

namespace {

enum { A_RX_MAX = 2, A_RX_MINI_MAX, A_RX_JUMBO_MAX, A_TX_MAX, A_RX, A_RX_MINI, A_RX_JUMBO, A_TX };

struct rings_reply {
    ethnl_reply_base base;
    ioc_ring_sizes ring;
};

int rings_prepare(const ethnl_request_info *, ethnl_reply_base *rb, genl_request_info *)
{
    auto *data = reinterpret_cast<rings_reply *>(rb);
    net_device *dev = rb->dev;
    if (!dev->ethtool_table->read_ring_sizes)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    dev->ethtool_table->read_ring_sizes(dev, &data->ring);
    ethnl_ops_complete(dev);
    return 0;
}

int rings_size(const ethnl_request_info *, const ethnl_reply_base *) { return 8 * nla_total_size(sizeof(u32)); }

int rings_fill(skbuff *skb, const ethnl_request_info *, const ethnl_reply_base *rb)
{
    const ioc_ring_sizes &r = reinterpret_cast<const rings_reply *>(rb)->ring;
    if ((r.rx_max_pending && (nla_put_u32(skb, A_RX_MAX, r.rx_max_pending) || nla_put_u32(skb, A_RX, r.rx_pending))) ||
        (r.rx_mini_max_pending && (nla_put_u32(skb, A_RX_MINI_MAX, r.rx_mini_max_pending) ||
                                   nla_put_u32(skb, A_RX_MINI, r.rx_mini_pending))) ||
        (r.rx_jumbo_max_pending && (nla_put_u32(skb, A_RX_JUMBO_MAX, r.rx_jumbo_max_pending) ||
                                    nla_put_u32(skb, A_RX_JUMBO, r.rx_jumbo_pending))) ||
        (r.tx_max_pending && (nla_put_u32(skb, A_TX_MAX, r.tx_max_pending) || nla_put_u32(skb, A_TX, r.tx_pending))))
        return -EMSGSIZE;
    return 0;
}

} // namespace

const ethnl_request_ops ethnl_rings_request_ops = {
    .request_cmd = ETHTOOL_MSG_RINGS_GET,
    .reply_cmd = ETHTOOL_MSG_RINGS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(rings_reply),
    .allow_nodev_do = false,
    .parse_request = nullptr,
    .prepare_data = rings_prepare,
    .reply_size = rings_size,
    .fill_reply = rings_fill,
    .cleanup_data = nullptr,
};

const nla_policy ethnl_rings_set_policy[10] = {
    {},
    pol_nested(ethnl_header_policy, ETHTOOL_A_HEADER_MAX),
    pol_type(NLA_TYPE_REJECT),
    pol_type(NLA_TYPE_REJECT),
    pol_type(NLA_TYPE_REJECT),
    pol_type(NLA_TYPE_REJECT),
    pol_type(NLA_TYPE_U32),
    pol_type(NLA_TYPE_U32),
    pol_type(NLA_TYPE_U32),
    pol_type(NLA_TYPE_U32),
};

int ethnl_set_rings(skbuff *, genl_request_info *info)
{
    ethnl_set_context ctx;
    int ret = ethnl_set_parse(&ctx, info);
    if (ret < 0)
        return ret;
    net_device *dev = ctx.req.dev;
    const ethtool_ops *ops = dev->ethtool_table;
    const netlink_attribute **tb = info->attrs;
    if (!ops->read_ring_sizes || !ops->write_ring_sizes) {
        ret = -EOPNOTSUPP;
        goto out_dev;
    }
    ret = ethnl_set_lock(&ctx);
    if (ret < 0)
        goto out_dev;
    {
        ioc_ring_sizes r = {};
        ops->read_ring_sizes(dev, &r);
        bool mod = false;
        ethnl_update_u32(&r.rx_pending, tb[A_RX], &mod);
        ethnl_update_u32(&r.rx_mini_pending, tb[A_RX_MINI], &mod);
        ethnl_update_u32(&r.rx_jumbo_pending, tb[A_RX_JUMBO], &mod);
        ethnl_update_u32(&r.tx_pending, tb[A_TX], &mod);
        ret = 0;
        if (!mod)
            goto out_ops;
        const struct {
            u32 val, max;
            int attr;
        } checks[] = {{r.rx_pending, r.rx_max_pending, A_RX},
                      {r.rx_mini_pending, r.rx_mini_max_pending, A_RX_MINI},
                      {r.rx_jumbo_pending, r.rx_jumbo_max_pending, A_RX_JUMBO},
                      {r.tx_pending, r.tx_max_pending, A_TX}};
        for (const auto &c : checks) {
            if (c.val > c.max) {
                // Only a size this request carried refuses it.
                if (tb[c.attr]) {
                    ethnl_set_msg(info->extack, "requested ring size exceeds maximum", tb[c.attr]);
                    ret = -EINVAL;
                    goto out_ops;
                }
                break;
            }
        }
        ret = ops->write_ring_sizes(dev, &r);
        if (ret >= 0)
            ethtool_notify(dev, ETHTOOL_MSG_RINGS_NTF, nullptr);
    }
out_ops:
    ethnl_set_unlock(&ctx);
out_dev:
    ethnl_set_release(&ctx);
    return ret < 0 ? ret : 0;
}
