// Time-stamping capabilities: three bitsets and the hardware clock.
#include "netlink.h"
#include <morvu/errno.h>

namespace {

enum { A_TIMESTAMPING = 2, A_TX_TYPES, A_RX_FILTERS, A_PHC_INDEX };

struct tsinfo_reply {
    ethnl_reply_base base;
    ioc_timestamping ts;
};

int tsinfo_prepare(const ethnl_request_info *, ethnl_reply_base *rb, genl_request_info *)
{
    net_device *dev = rb->dev;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ret = ethtool_timestamping_query(dev, &reinterpret_cast<tsinfo_reply *>(rb)->ts);
    ethnl_ops_complete(dev);
    return ret;
}

int tsinfo_size(const ethnl_request_info *req, const ethnl_reply_base *rb)
{
    const ioc_timestamping &t = reinterpret_cast<const tsinfo_reply *>(rb)->ts;
    const bool compact = req->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    int len = 0;
    if (t.so_timestamping)
        len += ethnl_bitset_encoded_size(&t.so_timestamping, nullptr, 15, sof_timestamping_names, compact);
    if (t.tx_types)
        len += ethnl_bitset_encoded_size(&t.tx_types, nullptr, 4, ts_tx_type_names, compact);
    if (t.rx_filters)
        len += ethnl_bitset_encoded_size(&t.rx_filters, nullptr, 16, ts_rx_filter_names, compact);
    if (t.phc_index >= 0)
        len += nla_total_size(sizeof(u32));
    return len;
}

int tsinfo_fill(skbuff *skb, const ethnl_request_info *req, const ethnl_reply_base *rb)
{
    const ioc_timestamping &t = reinterpret_cast<const tsinfo_reply *>(rb)->ts;
    const bool compact = req->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    if ((t.so_timestamping &&
         ethnl_bitset_put(skb, A_TIMESTAMPING, &t.so_timestamping, nullptr, 15, sof_timestamping_names, compact)) ||
        (t.tx_types && ethnl_bitset_put(skb, A_TX_TYPES, &t.tx_types, nullptr, 4, ts_tx_type_names, compact)) ||
        (t.rx_filters && ethnl_bitset_put(skb, A_RX_FILTERS, &t.rx_filters, nullptr, 16, ts_rx_filter_names, compact)) ||
        (t.phc_index >= 0 && nla_put_u32(skb, A_PHC_INDEX, (u32)t.phc_index)))
        return -EMSGSIZE;
    return 0;
}

} // namespace

const ethnl_request_ops ethnl_tsinfo_request_ops = {
    .request_cmd = ETHTOOL_MSG_TSINFO_GET,
    .reply_cmd = ETHTOOL_MSG_TSINFO_GET_REPLY,
    .hdr_attr = ETHTOOL_A_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(tsinfo_reply),
    .allow_nodev_do = false,
    .parse_request = nullptr,
    .prepare_data = tsinfo_prepare,
    .reply_size = tsinfo_size,
    .fill_reply = tsinfo_fill,
    .cleanup_data = nullptr,
};
