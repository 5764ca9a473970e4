// Interrupt coalescing: the 22 parameters as attributes 2 to 23; two of
// them are flags carried as u8.
#include "netlink.h"
#include <morvu/errno.h>

namespace {

// Parameter i travels as attribute i + 2, so 0 becomes 2 and 21 becomes 23. The reply, the policy
// and the set request share this mapping, which makes the parameter order part of the user
// interface.
constexpr int A_FIRST = 2;
// Flags are stored as u32 like the rest and differ only in the message, so the policy, the reply
// and the update must all ask this function.
constexpr bool is_flag_param(int i) { return i == COAL_USE_ADAPTIVE_RX || i == COAL_USE_ADAPTIVE_TX; }

// base comes first because the callbacks cast its pointer to coalesce_reply. supported is a mask
// with one coal_bit() per parameter.
struct coalesce_reply {
    ethnl_reply_base base;
    ioc_coalescing coal;
    u32 supported;
};

int coalesce_prepare(const ethnl_request_info *, ethnl_reply_base *rb, genl_request_info *)
{
    auto *data = reinterpret_cast<coalesce_reply *>(rb);
    net_device *dev = rb->dev;
    if (!dev->ethtool_table->read_coalescing)
        return -EOPNOTSUPP;
    data->supported = dev->ethtool_table->coalesce_params_supported;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ret = dev->ethtool_table->read_coalescing(dev, &data->coal);
    ethnl_ops_complete(dev);
    return ret;
}

int coalesce_size(const ethnl_request_info *, const ethnl_reply_base *)
{
    return 20 * nla_total_size(sizeof(u32)) + 2 * nla_total_size(sizeof(u8));
}

int coalesce_fill(skbuff *skb, const ethnl_request_info *, const ethnl_reply_base *rb)
{
    const auto *data = reinterpret_cast<const coalesce_reply *>(rb);
    for (int i = 0; i < COAL_PARAM_COUNT; i++) {
        const u32 v = data->coal.param[i];
        // Left out only if both zero and unsupported: a supported parameter is reported even at 0,
        // and a nonzero value even without its bit.
        if (!v && !(data->supported & coal_bit(i)))
            continue;
        // A flag is reduced to 0 or 1 first, since a value such as 256 would become 0 when cut to
        // a u8.
        const int ret = is_flag_param(i) ? nla_put_u8(skb, A_FIRST + i, v ? 1 : 0) : nla_put_u32(skb, A_FIRST + i, v);
        if (ret)
            return -EMSGSIZE;
    }
    return 0;
}

struct coalesce_policy_table {
    nla_policy p[24];
};
// Runs at compile time. Slot 0 belongs to no attribute and stays empty.
constexpr coalesce_policy_table build_policy()
{
    coalesce_policy_table t = {};
    t.p[ETHTOOL_A_HEADER] = pol_nested(ethnl_header_policy, ETHTOOL_A_HEADER_MAX);
    for (int i = 0; i < COAL_PARAM_COUNT; i++)
        t.p[A_FIRST + i] = pol_type(is_flag_param(i) ? NLA_TYPE_U8 : NLA_TYPE_U32);
    return t;
}
constexpr coalesce_policy_table coalesce_policy = build_policy();

} // namespace

const ethnl_request_ops ethnl_coalesce_request_ops = {
    .request_cmd = ETHTOOL_MSG_COALESCE_GET,
    .reply_cmd = ETHTOOL_MSG_COALESCE_GET_REPLY,
    .hdr_attr = ETHTOOL_A_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(coalesce_reply),
    .allow_nodev_do = false,
    .parse_request = nullptr,
    .prepare_data = coalesce_prepare,
    .reply_size = coalesce_size,
    .fill_reply = coalesce_fill,
    .cleanup_data = nullptr,
};

// An array cannot be initialised from another array, so the 24 slots, two plus the 22 parameters,
// are listed one by one.
#define P(i) coalesce_policy.p[i]
const nla_policy ethnl_coalesce_set_policy[24] = {
    P(0), P(1), P(2), P(3), P(4), P(5), P(6), P(7), P(8), P(9), P(10), P(11),
    P(12), P(13), P(14), P(15), P(16), P(17), P(18), P(19), P(20), P(21), P(22), P(23),
};
#undef P

int ethnl_set_coalesce(skbuff *, genl_request_info *info)
{
    ethnl_set_context ctx;
    int ret = ethnl_set_parse(&ctx, info);
    if (ret < 0)
        return ret;
    net_device *dev = ctx.req.dev;
    const ethtool_ops *ops = dev->ethtool_table;
    const netlink_attribute **tb = info->attrs;
    if (!ops->read_coalescing || !ops->write_coalescing) {
        ret = -EOPNOTSUPP;
        goto out_dev;
    }
    // An unsupported parameter is refused by its presence, even with an unchanged value. This runs
    // before the lock is taken, so it leaves through out_dev.
    for (int i = 0; i < COAL_PARAM_COUNT; i++) {
        if (tb[A_FIRST + i] && !(ops->coalesce_params_supported & coal_bit(i))) {
            ethnl_set_msg(info->extack, "cannot modify an unsupported parameter", tb[A_FIRST + i]);
            ret = -EINVAL;
            goto out_dev;
        }
    }
    ret = ethnl_set_lock(&ctx);
    if (ret < 0)
        goto out_dev;
    {
        // Starting from the driver's present values lets a request name one parameter and leave
        // the others as they are.
        ioc_coalescing c = {};
        c.cmd = ETHTOOL_GCOALESCE;
        ret = ops->read_coalescing(dev, &c);
        if (ret < 0)
            goto out_ops;
        bool mod = false;
        for (int i = 0; i < COAL_PARAM_COUNT; i++) {
            if (is_flag_param(i))
                ethnl_update_bool32(&c.param[i], tb[A_FIRST + i], &mod);
            else
                ethnl_update_u32(&c.param[i], tb[A_FIRST + i], &mod);
        }
        // A request that repeats the present values succeeds without a driver write or a
        // notification.
        ret = 0;
        if (!mod)
            goto out_ops;
        ret = ops->write_coalescing(dev, &c);
        if (ret >= 0)
            ethtool_notify(dev, ETHTOOL_MSG_COALESCE_NTF, nullptr);
    }
out_ops:
    ethnl_set_unlock(&ctx);
out_dev:
    ethnl_set_release(&ctx);
    return ret < 0 ? ret : 0;
}
