// Wake-on-LAN modes and the SecureOn password, which only a request (never
// a notification) shows.
#include "netlink.h"
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

enum { A_MODES = 2, A_SOPASS };
constexpr unsigned int WOL_MODE_COUNT = 8;

struct wol_reply {
    ethnl_reply_base base;
    ioc_wake_on_lan wol;
    bool show_sopass;
};

int wol_prepare(const ethnl_request_info *, ethnl_reply_base *rb, genl_request_info *info)
{
    auto *data = reinterpret_cast<wol_reply *>(rb);
    net_device *dev = rb->dev;
    if (!dev->ethtool_table->read_wake_on_lan)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    data->wol.cmd = ETHTOOL_GWOL;
    dev->ethtool_table->read_wake_on_lan(dev, &data->wol);
    ethnl_ops_complete(dev);
    data->show_sopass = info && (data->wol.supported & WAKE_MAGICSECURE);
    return 0;
}

int wol_size(const ethnl_request_info *req, const ethnl_reply_base *rb)
{
    const auto *data = reinterpret_cast<const wol_reply *>(rb);
    int len = ethnl_bitset_encoded_size(&data->wol.wolopts, &data->wol.supported, WOL_MODE_COUNT, wol_mode_names,
                                        req->flags & ETHTOOL_FLAG_COMPACT_BITSETS);
    if (data->show_sopass)
        len += nla_total_size(SOPASS_MAX);
    return len;
}

int wol_fill(skbuff *skb, const ethnl_request_info *req, const ethnl_reply_base *rb)
{
    const auto *data = reinterpret_cast<const wol_reply *>(rb);
    int ret = ethnl_bitset_put(skb, A_MODES, &data->wol.wolopts, &data->wol.supported, WOL_MODE_COUNT, wol_mode_names,
                               req->flags & ETHTOOL_FLAG_COMPACT_BITSETS);
    if (ret < 0)
        return ret;
    if (data->show_sopass && nla_put(skb, A_SOPASS, SOPASS_MAX, data->wol.sopass))
        return -EMSGSIZE;
    return 0;
}

} // namespace

const ethnl_request_ops ethnl_wol_request_ops = {
    .request_cmd = ETHTOOL_MSG_WOL_GET,
    .reply_cmd = ETHTOOL_MSG_WOL_GET_REPLY,
    .hdr_attr = ETHTOOL_A_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(wol_reply),
    .allow_nodev_do = false,
    .parse_request = nullptr,
    .prepare_data = wol_prepare,
    .reply_size = wol_size,
    .fill_reply = wol_fill,
    .cleanup_data = nullptr,
};

const nla_policy ethnl_wol_set_policy[4] = {
    {},
    pol_nested(ethnl_header_policy, ETHTOOL_A_HEADER_MAX),
    pol_nested(ethnl_bitset_policy, ETHTOOL_A_BITSET_MAX),
    pol_len(NLA_TYPE_BINARY, SOPASS_MAX),
};

int ethnl_set_wol(skbuff *, genl_request_info *info)
{
    ethnl_set_context ctx;
    int ret = ethnl_set_parse(&ctx, info);
    if (ret < 0)
        return ret;
    net_device *dev = ctx.req.dev;
    const ethtool_ops *ops = dev->ethtool_table;
    const netlink_attribute **tb = info->attrs;
    if (!ops->read_wake_on_lan || !ops->write_wake_on_lan) {
        ret = -EOPNOTSUPP;
        goto out_dev;
    }
    ret = ethnl_set_lock(&ctx);
    if (ret < 0)
        goto out_dev;
    {
        ioc_wake_on_lan wol = {};
        wol.cmd = ETHTOOL_GWOL;
        ops->read_wake_on_lan(dev, &wol);
        bool mod = false;
        ret = ethnl_bitset_apply(&wol.wolopts, WOL_MODE_COUNT, tb[A_MODES], wol_mode_names, info->extack, &mod);
        if (ret < 0)
            goto out_ops;
        if (wol.wolopts & ~wol.supported) {
            ethnl_set_msg(info->extack, "cannot enable unsupported WoL mode", tb[A_MODES]);
            ret = -EINVAL;
            goto out_ops;
        }
        if (tb[A_SOPASS]) {
            if (!(wol.supported & WAKE_MAGICSECURE)) {
                ethnl_set_msg(info->extack, "magicsecure not supported, cannot set password", tb[A_SOPASS]);
                ret = -EINVAL;
                goto out_ops;
            }
            const int n = nla_len(tb[A_SOPASS]) < SOPASS_MAX ? nla_len(tb[A_SOPASS]) : SOPASS_MAX;
            if (memcmp(wol.sopass, nla_data(tb[A_SOPASS]), (size_t)n) != 0) {
                memcpy(wol.sopass, nla_data(tb[A_SOPASS]), (size_t)n);
                mod = true;
            }
        }
        ret = 0;
        if (!mod)
            goto out_ops;
        wol.cmd = ETHTOOL_SWOL;
        ret = ops->write_wake_on_lan(dev, &wol);
        if (ret)
            goto out_ops;
        dev->wol_enabled = wol.wolopts != 0;
        ethtool_notify(dev, ETHTOOL_MSG_WOL_NTF, nullptr);
    }
out_ops:
    ethnl_set_unlock(&ctx);
out_dev:
    ethnl_set_release(&ctx);
    return ret < 0 ? ret : 0;
}
