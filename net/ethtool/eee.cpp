// Energy-Efficient Ethernet: the legacy 32-bit mode masks as bitsets over
// the first 32 link-mode names, and the idle settings.
#include "netlink.h"
#include <morvu/errno.h>

namespace {

// These indexes number the reply attributes and also the slots of ethnl_eee_set_policy and of the
// attrs table in the set request, so inserting a value means changing the policy array as well.
enum { A_MODES_OURS = 2, A_MODES_PEER, A_ACTIVE, A_ENABLED, A_TX_LPI_ENABLED, A_TX_LPI_TIMER };

// base has to come first, since the callbacks cast between ethnl_reply_base and this record.
struct eee_reply {
    ethnl_reply_base base;
    ioc_eee eee;
};

// The driver fills the record in place. Its result is kept across ethnl_ops_complete, so a failed
// read still ends the begin/complete pair before the error is returned.
int eee_prepare(const ethnl_request_info *, ethnl_reply_base *rb, genl_request_info *)
{
    net_device *dev = rb->dev;
    if (!dev->ethtool_table->read_eee)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ret = dev->ethtool_table->read_eee(dev, &reinterpret_cast<eee_reply *>(rb)->eee);
    ethnl_ops_complete(dev);
    return ret;
}

// Has to count the same attributes that eee_fill writes. The fixed part is three u8 values and one
// u32; with netlink's four-byte header and four-byte alignment each takes 8 bytes, 32 in total.
int eee_size(const ethnl_request_info *req, const ethnl_reply_base *rb)
{
    const ioc_eee &e = reinterpret_cast<const eee_reply *>(rb)->eee;
    const bool compact = req->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    int len = ethnl_bitset_encoded_size(&e.advertised, &e.supported, 32, link_mode_names, compact);
    len += ethnl_bitset_encoded_size(&e.lp_advertised, nullptr, 32, link_mode_names, compact);
    return len + 3 * nla_total_size(sizeof(u8)) + nla_total_size(sizeof(u32));
}

// The supported modes go in as the mask of the advertised ones, while the peer's modes have no
// mask. The chain stops at the first put that fails, and whatever that error was, the caller sees
// -EMSGSIZE.
int eee_fill(skbuff *skb, const ethnl_request_info *req, const ethnl_reply_base *rb)
{
    const ioc_eee &e = reinterpret_cast<const eee_reply *>(rb)->eee;
    const bool compact = req->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    if (ethnl_bitset_put(skb, A_MODES_OURS, &e.advertised, &e.supported, 32, link_mode_names, compact) ||
        ethnl_bitset_put(skb, A_MODES_PEER, &e.lp_advertised, nullptr, 32, link_mode_names, compact) ||
        nla_put_u8(skb, A_ACTIVE, e.eee_active ? 1 : 0) || nla_put_u8(skb, A_ENABLED, e.eee_enabled ? 1 : 0) ||
        nla_put_u8(skb, A_TX_LPI_ENABLED, e.tx_lpi_enabled ? 1 : 0) || nla_put_u32(skb, A_TX_LPI_TIMER, e.tx_lpi_timer))
        return -EMSGSIZE;
    return 0;
}

} // namespace

const ethnl_request_ops ethnl_eee_request_ops = {
    .request_cmd = ETHTOOL_MSG_EEE_GET,
    .reply_cmd = ETHTOOL_MSG_EEE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(eee_reply),
    .allow_nodev_do = false,
    .parse_request = nullptr,
    .prepare_data = eee_prepare,
    .reply_size = eee_size,
    .fill_reply = eee_fill,
    .cleanup_data = nullptr,
};

// The peer's modes and the active state are reported by the get side but rejected in a set
// request; the own modes and the three idle settings are accepted.
const nla_policy ethnl_eee_set_policy[8] = {
    {},
    pol_nested(ethnl_header_policy, ETHTOOL_A_HEADER_MAX),
    pol_nested(ethnl_bitset_policy, ETHTOOL_A_BITSET_MAX),
    pol_type(NLA_TYPE_REJECT),
    pol_type(NLA_TYPE_REJECT),
    pol_type(NLA_TYPE_U8),
    pol_type(NLA_TYPE_U8),
    pol_type(NLA_TYPE_U32),
};

// Merges the request into the settings the driver reports now, so attributes left out of the
// request keep their current value. This is why the read op is required as well as the write op.
int ethnl_set_eee(skbuff *, genl_request_info *info)
{
    ethnl_set_context ctx;
    int ret = ethnl_set_parse(&ctx, info);
    if (ret < 0)
        return ret;
    net_device *dev = ctx.req.dev;
    const ethtool_ops *ops = dev->ethtool_table;
    const netlink_attribute **tb = info->attrs;
    if (!ops->read_eee || !ops->write_eee) {
        ret = -EOPNOTSUPP;
        goto out_dev;
    }
    ret = ethnl_set_lock(&ctx);
    if (ret < 0)
        goto out_dev;
    {
        ioc_eee e = {};
        ret = ops->read_eee(dev, &e);
        if (ret < 0)
            goto out_ops;
        // One flag gathers changes from the bitset and the three scalar updates. If it is still
        // false after them, the driver is not called and the request succeeds.
        bool mod = false;
        ret = ethnl_bitset_apply(&e.advertised, 32, tb[A_MODES_OURS], link_mode_names, info->extack, &mod);
        if (ret < 0)
            goto out_ops;
        ethnl_update_bool32(&e.eee_enabled, tb[A_ENABLED], &mod);
        ethnl_update_bool32(&e.tx_lpi_enabled, tb[A_TX_LPI_ENABLED], &mod);
        ethnl_update_u32(&e.tx_lpi_timer, tb[A_TX_LPI_TIMER], &mod);
        ret = 0;
        if (!mod)
            goto out_ops;
        // Listeners are notified after the driver has accepted the new settings, still under the
        // lock taken above.
        ret = ops->write_eee(dev, &e);
        if (ret >= 0)
            ethtool_notify(dev, ETHTOOL_MSG_EEE_NTF, nullptr);
    }
// Reached with the lock held; a request that failed to get the lock enters at out_dev instead.
out_ops:
    ethnl_set_unlock(&ctx);
out_dev:
    ethnl_set_release(&ctx);
    return ret < 0 ? ret : 0;
}
