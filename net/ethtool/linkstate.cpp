// Link state: link, PHY signal quality and the extended link-down reason.
#include "netlink.h"
#include <morvu/errno.h>
#include <morvu/phy.h>
#include <morvu/mutex.h>

namespace {

// Reports whether the link is up, the PHY's signal quality and its maximum, and the extended
// reason for a link being down. There is no set side: the hooks in ethnl_linkstate_request_ops
// serve gets and dumps. linkstate_prepare collects the values with the RTNL held by its caller,
// and stores -EOPNOTSUPP or a clear flag for what the device cannot tell, which linkstate_fill
// then leaves out.
enum { A_LINK = 2, A_SQI, A_SQI_MAX, A_EXT_STATE, A_EXT_SUBSTATE };

struct linkstate_reply {
    ethnl_reply_base base;
    int link;
    int sqi;
    int sqi_max;
    bool ext_state_provided;
    link_extended_state ext;
};

int phy_sqi(net_device *dev, bool max)
{
    phy_device *phydev = dev->phydev;
    if (!phydev)
        return -EOPNOTSUPP;
    // Held over both the drv check and the callback, so the driver cannot be unbound between them.
    mutex_lock(&phydev->lock);
    int ret;
    if (!phydev->drv || !(max ? phydev->drv->get_sqi_max : phydev->drv->get_sqi))
        ret = -EOPNOTSUPP;
    else
        ret = max ? phydev->drv->get_sqi_max(phydev) : phydev->drv->get_sqi(phydev);
    mutex_unlock(&phydev->lock);
    return ret;
}

int linkstate_prepare(const ethnl_request_info *, ethnl_reply_base *rb, genl_request_info *)
{
    auto *data = reinterpret_cast<linkstate_reply *>(rb);
    net_device *dev = rb->dev;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    data->link = ethtool_link_query(dev);
    ret = phy_sqi(dev, false);
    if (ret < 0 && ret != -EOPNOTSUPP)
        goto out;
    // May store -EOPNOTSUPP on purpose: linkstate_fill takes it as the sign to omit the attribute.
    // Other errors have already ended the request.
    data->sqi = ret;
    ret = phy_sqi(dev, true);
    if (ret < 0 && ret != -EOPNOTSUPP)
        goto out;
    data->sqi_max = ret;
    // ret can still be the maximum or -EOPNOTSUPP here, and neither may become the result.
    ret = 0;
    if ((dev->flags & IFF_UP) && dev->ethtool_table->read_link_extended_state) {
        ret = dev->ethtool_table->read_link_extended_state(dev, &data->ext);
        if (ret == 0)
            data->ext_state_provided = true;
        else if (ret > 0 || ret == -EOPNOTSUPP || ret == -ENODATA)
            ret = 0;
    }
out:
    ethnl_ops_complete(dev);
    return ret;
}

// Upper bound with every attribute present: 8 + 2 * 8 + 2 * 8 = 40 bytes, padding included.
int linkstate_size(const ethnl_request_info *, const ethnl_reply_base *)
{
    return nla_total_size(sizeof(u8)) + 2 * nla_total_size(sizeof(u32)) + 2 * nla_total_size(sizeof(u8));
}

int linkstate_fill(skbuff *skb, const ethnl_request_info *, const ethnl_reply_base *rb)
{
    const auto *d = reinterpret_cast<const linkstate_reply *>(rb);
    // A negative link value means the state is unknown, so the attribute is dropped; any positive
    // value is reported as 1.
    if (d->link >= 0 && nla_put_u8(skb, A_LINK, d->link ? 1 : 0))
        return -EMSGSIZE;
    if (d->sqi != -EOPNOTSUPP && nla_put_u32(skb, A_SQI, (u32)d->sqi))
        return -EMSGSIZE;
    if (d->sqi_max != -EOPNOTSUPP && nla_put_u32(skb, A_SQI_MAX, (u32)d->sqi_max))
        return -EMSGSIZE;
    if (d->ext_state_provided) {
        if (nla_put_u8(skb, A_EXT_STATE, (u8)d->ext.state))
            return -EMSGSIZE;
        if (d->ext.sub_state && nla_put_u8(skb, A_EXT_SUBSTATE, d->ext.sub_state))
            return -EMSGSIZE;
    }
    return 0;
}

} // namespace

const ethnl_request_ops ethnl_linkstate_request_ops = {
    .request_cmd = ETHTOOL_MSG_LINKSTATE_GET,
    .reply_cmd = ETHTOOL_MSG_LINKSTATE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(linkstate_reply),
    .allow_nodev_do = false,
    .parse_request = nullptr,
    .prepare_data = linkstate_prepare,
    .reply_size = linkstate_size,
    .fill_reply = linkstate_fill,
    .cleanup_data = nullptr,
};
