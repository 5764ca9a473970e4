// Pause settings and, on request, the pause-frame counters.
#include "netlink.h"
#include <morvu/errno.h>

namespace {

// Numbering starts after ETHTOOL_A_HEADER, giving A_RX 3, A_TX 4 and A_STATS 5.
enum { A_AUTONEG = 2, A_RX, A_TX, A_STATS };
enum { A_STATS_PAD = 1, A_STATS_TX_FRAMES, A_STATS_RX_FRAMES };

struct pause_reply {
    // Must stay first, because the callbacks cast between the base pointer and this record.
    ethnl_reply_base base;
    ioc_pause pause;
    pause_counters stats;
};

int pause_prepare(const ethnl_request_info *req, ethnl_reply_base *rb, genl_request_info *)
{
    auto *data = reinterpret_cast<pause_reply *>(rb);
    net_device *dev = rb->dev;
    const ethtool_ops *ops = dev->ethtool_table;
    if (!ops->read_pause)
        return -EOPNOTSUPP;
    // Marks both counters as unreported before the driver runs, so one it leaves alone can be told
    // from a real count of zero.
    data->stats.tx_pause_frames = PAUSE_STAT_NOT_SET;
    data->stats.rx_pause_frames = PAUSE_STAT_NOT_SET;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ops->read_pause(dev, &data->pause);
    if ((req->flags & ETHTOOL_FLAG_STATS) && ops->read_pause_statistics)
        ops->read_pause_statistics(dev, &data->stats);
    ethnl_ops_complete(dev);
    return 0;
}

int pause_size(const ethnl_request_info *req, const ethnl_reply_base *)
{
    // A u8 attribute takes 8 bytes with header and alignment, giving 24. Statistics add 4 for the
    // nest and 12 per counter, 52 in total.
    int n = 3 * nla_total_size(sizeof(u8));
    if (req->flags & ETHTOOL_FLAG_STATS)
        n += nla_total_size(0) + 2 * nla_total_size(sizeof(u64)); // no 64-bit padding here
    return n;
}

int pause_fill(skbuff *skb, const ethnl_request_info *req, const ethnl_reply_base *rb)
{
    const auto *data = reinterpret_cast<const pause_reply *>(rb);
    if (nla_put_u8(skb, A_AUTONEG, data->pause.autoneg ? 1 : 0) || nla_put_u8(skb, A_RX, data->pause.rx_pause ? 1 : 0) ||
        nla_put_u8(skb, A_TX, data->pause.tx_pause ? 1 : 0))
        return -EMSGSIZE;
    // If the driver supplies no counters, the nest is still sent, but empty.
    if (req->flags & ETHTOOL_FLAG_STATS) {
        netlink_attribute *nest = nla_nest_start(skb, A_STATS);
        if (!nest)
            return -EMSGSIZE;
        if ((data->stats.tx_pause_frames != PAUSE_STAT_NOT_SET &&
             nla_put_u64_64bit(skb, A_STATS_TX_FRAMES, data->stats.tx_pause_frames, A_STATS_PAD)) ||
            (data->stats.rx_pause_frames != PAUSE_STAT_NOT_SET &&
             nla_put_u64_64bit(skb, A_STATS_RX_FRAMES, data->stats.rx_pause_frames, A_STATS_PAD))) {
            // Removes the partly written nest before reporting that the buffer is full.
            nla_nest_cancel(skb, nest);
            return -EMSGSIZE;
        }
        nla_nest_end(skb, nest);
    }
    return 0;
}

} // namespace

const ethnl_request_ops ethnl_pause_request_ops = {
    .request_cmd = ETHTOOL_MSG_PAUSE_GET,
    .reply_cmd = ETHTOOL_MSG_PAUSE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(pause_reply),
    .allow_nodev_do = false,
    .parse_request = nullptr,
    .prepare_data = pause_prepare,
    .reply_size = pause_size,
    .fill_reply = pause_fill,
    .cleanup_data = nullptr,
};

// The table ends at A_TX, index 4, so A_STATS lies outside what a set request can carry.
const nla_policy ethnl_pause_set_policy[5] = {
    {},
    pol_nested(ethnl_header_policy, ETHTOOL_A_HEADER_MAX),
    pol_type(NLA_TYPE_U8),
    pol_type(NLA_TYPE_U8),
    pol_type(NLA_TYPE_U8),
};

int ethnl_set_pause(skbuff *, genl_request_info *info)
{
    ethnl_set_context ctx;
    int ret = ethnl_set_parse(&ctx, info);
    if (ret < 0)
        return ret;
    net_device *dev = ctx.req.dev;
    const ethtool_ops *ops = dev->ethtool_table;
    const netlink_attribute **tb = info->attrs;
    // Reading is required as well as writing, because the request is merged into the current
    // settings. The device is already held here, so failure leaves through out_dev.
    if (!ops->read_pause || !ops->write_pause) {
        ret = -EOPNOTSUPP;
        goto out_dev;
    }
    ret = ethnl_set_lock(&ctx);
    if (ret < 0)
        goto out_dev;
    {
        // The block keeps p and mod out of the scope of out_dev; C++ forbids a goto that jumps
        // past their initialisation into that scope.
        ioc_pause p = {};
        p.cmd = ETHTOOL_GPAUSEPARAM;
        // Starts from the driver's current values, so attributes missing from the request are
        // written back unchanged.
        ops->read_pause(dev, &p);
        bool mod = false;
        ethnl_update_bool32(&p.autoneg, tb[A_AUTONEG], &mod);
        ethnl_update_bool32(&p.rx_pause, tb[A_RX], &mod);
        ethnl_update_bool32(&p.tx_pause, tb[A_TX], &mod);
        ret = 0;
        // A request that changes nothing succeeds without a driver write or a notification.
        if (!mod)
            goto out_ops;
        ret = ops->write_pause(dev, &p);
        // Listeners are notified only after the driver accepts the change, and while the lock is
        // still held.
        if (ret >= 0)
            ethtool_notify(dev, ETHTOOL_MSG_PAUSE_NTF, nullptr);
    }
out_ops:
    ethnl_set_unlock(&ctx);
out_dev:
    ethnl_set_release(&ctx);
    // A positive driver result counts as success and is returned as 0.
    return ret < 0 ? ret : 0;
}
