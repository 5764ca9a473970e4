// Channel counts: read through the common get path, changed by the set
// request with the count and indirection-table checks.
#include "netlink.h"
#include <morvu/errno.h>

namespace {

// Counting on from 2, the maxima take 2 to 5 and the current counts 6 to 9.
// ethnl_channels_set_policy is laid out by these numbers.
enum { A_RX_MAX = 2, A_TX_MAX, A_OTHER_MAX, A_COMBINED_MAX, A_RX, A_TX, A_OTHER, A_COMBINED };

// base must stay the first member, because the callbacks receive a pointer to it and cast that to
// channels_reply.
struct channels_reply {
    ethnl_reply_base base;
    ioc_channels ch;
};

int channels_prepare(const ethnl_request_info *, ethnl_reply_base *rb, genl_request_info *)
{
    net_device *dev = rb->dev;
    if (!dev->ethtool_table->read_channels)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    dev->ethtool_table->read_channels(dev, &reinterpret_cast<channels_reply *>(rb)->ch);
    ethnl_ops_complete(dev);
    return 0;
}

// An upper bound of four maxima and four counts; channels_fill() may use less.
int channels_size(const ethnl_request_info *, const ethnl_reply_base *) { return 8 * nla_total_size(sizeof(u32)); }

// A channel kind with a maximum of 0 is left out, count included. A device with only max_combined
// 8 and combined_count 4 yields two attributes, 8 and 4.
int channels_fill(skbuff *skb, const ethnl_request_info *, const ethnl_reply_base *rb)
{
    const ioc_channels &c = reinterpret_cast<const channels_reply *>(rb)->ch;
    if ((c.max_rx && (nla_put_u32(skb, A_RX_MAX, c.max_rx) || nla_put_u32(skb, A_RX, c.rx_count))) ||
        (c.max_tx && (nla_put_u32(skb, A_TX_MAX, c.max_tx) || nla_put_u32(skb, A_TX, c.tx_count))) ||
        (c.max_other && (nla_put_u32(skb, A_OTHER_MAX, c.max_other) || nla_put_u32(skb, A_OTHER, c.other_count))) ||
        (c.max_combined &&
         (nla_put_u32(skb, A_COMBINED_MAX, c.max_combined) || nla_put_u32(skb, A_COMBINED, c.combined_count))))
        return -EMSGSIZE;
    return 0;
}

} // namespace

const ethnl_request_ops ethnl_channels_request_ops = {
    .request_cmd = ETHTOOL_MSG_CHANNELS_GET,
    .reply_cmd = ETHTOOL_MSG_CHANNELS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(channels_reply),
    .allow_nodev_do = false,
    .parse_request = nullptr,
    .prepare_data = channels_prepare,
    .reply_size = channels_size,
    .fill_reply = channels_fill,
    .cleanup_data = nullptr,
};

// The empty slots 2 to 5 are the maxima, which ethnl_set_channels() takes from the driver and not
// from the request.
const nla_policy ethnl_channels_set_policy[10] = {
    {},
    pol_nested(ethnl_header_policy, ETHTOOL_A_HEADER_MAX),
    {}, {}, {}, {},
    pol_type(NLA_TYPE_U32),
    pol_type(NLA_TYPE_U32),
    pol_type(NLA_TYPE_U32),
    pol_type(NLA_TYPE_U32),
};

// Overlays the requested counts on the current ones, checks the outcome and writes it back if
// something changed. A positive driver result is returned as 0.
int ethnl_set_channels(skbuff *, genl_request_info *info)
{
    ethnl_set_context ctx;
    int ret = ethnl_set_parse(&ctx, info);
    if (ret < 0)
        return ret;
    net_device *dev = ctx.req.dev;
    const ethtool_ops *ops = dev->ethtool_table;
    const netlink_attribute **tb = info->attrs;
    if (!ops->read_channels || !ops->write_channels) {
        ret = -EOPNOTSUPP;
        goto out_dev;
    }
    ret = ethnl_set_lock(&ctx);
    if (ret < 0)
        goto out_dev;
    {
        // Read under the lock, so that counts missing from the request keep their present value
        // and the limits belong to the same state.
        ioc_channels c = {};
        ops->read_channels(dev, &c);
        // Changes to the combined count are tracked apart so that the error below can point at the
        // attribute that caused it.
        bool mod = false, mod_combined = false;
        ethnl_update_u32(&c.rx_count, tb[A_RX], &mod);
        ethnl_update_u32(&c.tx_count, tb[A_TX], &mod);
        ethnl_update_u32(&c.other_count, tb[A_OTHER], &mod);
        ethnl_update_u32(&c.combined_count, tb[A_COMBINED], &mod_combined);
        mod |= mod_combined;
        ret = 0;
        if (!mod)
            goto out_ops;
        const struct {
            u32 val, max;
            int attr;
        } checks[] = {{c.rx_count, c.max_rx, A_RX},
                      {c.tx_count, c.max_tx, A_TX},
                      {c.other_count, c.max_other, A_OTHER},
                      {c.combined_count, c.max_combined, A_COMBINED}};
        for (const auto &k : checks) {
            if (k.val > k.max) {
                ethnl_set_msg(info->extack, "requested channel count exceeds maximum", tb[k.attr]);
                ret = -EINVAL;
                goto out_ops;
            }
        }
        // Both directions need a channel, and a combined one serves both. Combined 0, rx 4 and tx
        // 0 is refused and blamed on A_TX, or on A_COMBINED if the request changed that.
        if (!c.combined_count && (!c.rx_count || !c.tx_count)) {
            const int other = !c.rx_count ? A_RX : A_TX;
            ethnl_set_msg(info->extack,
                          "requested channel counts would result in no RX or TX channel being configured",
                          mod_combined ? tb[A_COMBINED] : tb[other]);
            ret = -EINVAL;
            goto out_ops;
        }
        u32 highest;
        // Rings count from 0, so a table that uses ring 7 needs 8 receiving channels: combined 4
        // plus rx 3 gives 7 and is refused, 4 plus 4 passes. highest is set only when the helper
        // returns 0, so the comparison has to come last.
        if ((dev->priv_flags & IFF_RXFH_CONFIGURED) && !ethtool_rss_highest_ring(dev, &highest) &&
            c.combined_count + c.rx_count <= highest) {
            ethnl_set_msg(info->extack, "requested channel counts are too low for existing indirection table settings");
            ret = -EINVAL;
            goto out_ops;
        }
        ret = ops->write_channels(dev, &c);
        if (ret >= 0)
            ethtool_notify(dev, ETHTOOL_MSG_CHANNELS_NTF, nullptr);
    }
// Reached with the lock held, while out_dev is for exits before it was taken; both end in the
// release.
out_ops:
    ethnl_set_unlock(&ctx);
out_dev:
    ethnl_set_release(&ctx);
    return ret < 0 ? ret : 0;
}
