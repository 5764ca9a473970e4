// Driver private flags, named by the driver's string set 2.
#include "netlink.h"
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/slab.h>

namespace {

enum { A_FLAGS = 2 };

struct privflags_reply {
    ethnl_reply_base base;
    char (*names)[ETH_GSTRING_LEN];
    unsigned int n_flags;
    u32 flags;
};

// The flag count and, when asked, an owned copy of the names.
int privflags_info(net_device *dev, unsigned int *count, char (**names)[ETH_GSTRING_LEN])
{
    const ethtool_ops *ops = dev->ethtool_table;
    int n = ops->string_set_size(dev, ETH_SS_PRIV_FLAGS);
    if (n < 0)
        return n;
    if (n > 32) {
        const char *name = dev->name[0] && !strchr(dev->name, '%') ? dev->name : "(unnamed net_device)";
        printk_once(KERN_WARNING "device %s reports more than 32 private flags (%d)\n", name, n);
    }
    if (names) {
        auto *buf = static_cast<char(*)[ETH_GSTRING_LEN]>(kcalloc((size_t)n ? (size_t)n : 1, ETH_GSTRING_LEN, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        ops->fill_strings(dev, ETH_SS_PRIV_FLAGS, reinterpret_cast<u8 *>(buf));
        *names = buf;
    }
    *count = n > 32 ? 32 : (unsigned int)n;
    return 0;
}

int privflags_prepare(const ethnl_request_info *, ethnl_reply_base *rb, genl_request_info *)
{
    auto *d = reinterpret_cast<privflags_reply *>(rb);
    net_device *dev = rb->dev;
    const ethtool_ops *ops = dev->ethtool_table;
    if (!ops->read_private_flags || !ops->string_set_size || !ops->fill_strings)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    ret = privflags_info(dev, &d->n_flags, &d->names);
    if (!ret)
        d->flags = ops->read_private_flags(dev);
    ethnl_ops_complete(dev);
    return ret;
}

u32 low_bits(unsigned int n) { return n >= 32 ? ~0u : (1u << n) - 1; }

int privflags_size(const ethnl_request_info *req, const ethnl_reply_base *rb)
{
    const auto *d = reinterpret_cast<const privflags_reply *>(rb);
    const u32 mask = low_bits(d->n_flags);
    return ethnl_bitset_encoded_size(&d->flags, &mask, d->n_flags, d->names,
                                     req->flags & ETHTOOL_FLAG_COMPACT_BITSETS);
}

int privflags_fill(skbuff *skb, const ethnl_request_info *req, const ethnl_reply_base *rb)
{
    const auto *d = reinterpret_cast<const privflags_reply *>(rb);
    const u32 mask = low_bits(d->n_flags);
    return ethnl_bitset_put(skb, A_FLAGS, &d->flags, &mask, d->n_flags, d->names,
                            req->flags & ETHTOOL_FLAG_COMPACT_BITSETS);
}

void privflags_cleanup(ethnl_reply_base *rb)
{
    auto *d = reinterpret_cast<privflags_reply *>(rb);
    kfree(d->names);
    d->names = nullptr;
}

} // namespace

const ethnl_request_ops ethnl_privflags_request_ops = {
    .request_cmd = ETHTOOL_MSG_PRIVFLAGS_GET,
    .reply_cmd = ETHTOOL_MSG_PRIVFLAGS_GET_REPLY,
    .hdr_attr = ETHTOOL_A_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(privflags_reply),
    .allow_nodev_do = false,
    .parse_request = nullptr,
    .prepare_data = privflags_prepare,
    .reply_size = privflags_size,
    .fill_reply = privflags_fill,
    .cleanup_data = privflags_cleanup,
};

const nla_policy ethnl_privflags_set_policy[3] = {
    {},
    pol_nested(ethnl_header_policy, ETHTOOL_A_HEADER_MAX),
    pol_nested(ethnl_bitset_policy, ETHTOOL_A_BITSET_MAX),
};

int ethnl_set_privflags(skbuff *, genl_request_info *info)
{
    const netlink_attribute **tb = info->attrs;
    if (!tb[A_FLAGS])
        return -EINVAL;
    bool compact;
    int ret = ethnl_bitset_kind(tb[A_FLAGS], &compact);
    if (ret < 0)
        return ret;
    ethnl_set_context ctx;
    ret = ethnl_set_parse(&ctx, info);
    if (ret < 0)
        return ret;
    net_device *dev = ctx.req.dev;
    const ethtool_ops *ops = dev->ethtool_table;
    char (*names)[ETH_GSTRING_LEN] = nullptr;
    if (!ops->read_private_flags || !ops->write_private_flags || !ops->string_set_size || !ops->fill_strings) {
        ret = -EOPNOTSUPP;
        goto out_dev;
    }
    ret = ethnl_set_lock(&ctx);
    if (ret < 0)
        goto out_dev;
    {
        unsigned int n;
        ret = privflags_info(dev, &n, compact ? nullptr : &names);
        if (ret < 0)
            goto out_ops;
        u32 flags = ops->read_private_flags(dev);
        bool mod = false;
        ret = ethnl_bitset_apply(&flags, n, tb[A_FLAGS], names, info->extack, &mod);
        if (ret < 0 || !mod)
            goto out_ops;
        ret = ops->write_private_flags(dev, flags);
        if (ret >= 0)
            ethtool_notify(dev, ETHTOOL_MSG_PRIVFLAGS_NTF, nullptr);
    }
out_ops:
    ethnl_set_unlock(&ctx);
out_dev:
    kfree(names);
    ethnl_set_release(&ctx);
    return ret < 0 ? ret : 0;
}
