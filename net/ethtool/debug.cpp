// Driver message level as a bitset of the fifteen message classes.
#include "netlink.h"
#include <morvu/errno.h>

namespace {

// Attribute index of the mask in both the reply and the set request. It has to agree with the slot
// order of ethnl_debug_set_policy, where entry 1 is the header and entry 2 the bitset.
enum { A_MSGMASK = 2 };
constexpr unsigned int MSG_CLASS_COUNT = 15;

// base has to stay the first member, because the callbacks below receive an ethnl_reply_base
// pointer and cast it straight back to this type.
struct debug_reply {
    ethnl_reply_base base;
    u32 msg_mask;
};

// Refuses a driver without the read op before ethnl_ops_begin, so that path has nothing to
// complete. Once begin has succeeded, complete follows the read.
int debug_prepare(const ethnl_request_info *, ethnl_reply_base *rb, genl_request_info *)
{
    net_device *dev = rb->dev;
    if (!dev->ethtool_table->read_message_level)
        return -EOPNOTSUPP;
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    reinterpret_cast<debug_reply *>(rb)->msg_mask = dev->ethtool_table->read_message_level(dev);
    ethnl_ops_complete(dev);
    return 0;
}

// The bitset arguments have to match those in debug_fill; if they drifted apart, the size worked
// out here would no longer cover what is written there.
int debug_size(const ethnl_request_info *req, const ethnl_reply_base *rb)
{
    return ethnl_bitset_encoded_size(&reinterpret_cast<const debug_reply *>(rb)->msg_mask, nullptr, MSG_CLASS_COUNT,
                                     netif_msg_class_names, req->flags & ETHTOOL_FLAG_COMPACT_BITSETS);
}

int debug_fill(skbuff *skb, const ethnl_request_info *req, const ethnl_reply_base *rb)
{
    return ethnl_bitset_put(skb, A_MSGMASK, &reinterpret_cast<const debug_reply *>(rb)->msg_mask, nullptr,
                            MSG_CLASS_COUNT, netif_msg_class_names, req->flags & ETHTOOL_FLAG_COMPACT_BITSETS);
}

} // namespace

const ethnl_request_ops ethnl_debug_request_ops = {
    .request_cmd = ETHTOOL_MSG_DEBUG_GET,
    .reply_cmd = ETHTOOL_MSG_DEBUG_GET_REPLY,
    .hdr_attr = ETHTOOL_A_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(debug_reply),
    .allow_nodev_do = false,
    .parse_request = nullptr,
    .prepare_data = debug_prepare,
    .reply_size = debug_size,
    .fill_reply = debug_fill,
    .cleanup_data = nullptr,
};

const nla_policy ethnl_debug_set_policy[3] = {
    {},
    pol_nested(ethnl_header_policy, ETHTOOL_A_HEADER_MAX),
    pol_nested(ethnl_bitset_policy, ETHTOOL_A_BITSET_MAX),
};

// Changes the level by read, modify and write, and needs both driver ops for it. A failed parse
// returns directly; after a good one, the exits run through out_dev so that the context is
// released.
int ethnl_set_debug(skbuff *, genl_request_info *info)
{
    ethnl_set_context ctx;
    int ret = ethnl_set_parse(&ctx, info);
    if (ret < 0)
        return ret;
    net_device *dev = ctx.req.dev;
    const ethtool_ops *ops = dev->ethtool_table;
    if (!ops->read_message_level || !ops->write_message_level) {
        ret = -EOPNOTSUPP;
        goto out_dev;
    }
    ret = ethnl_set_lock(&ctx);
    if (ret < 0)
        goto out_dev;
    {
        u32 mask = ops->read_message_level(dev);
        bool mod = false;
        // mask starts as the current level and is edited in place. If nothing changed, mod stays
        // false and both the driver write and the notification are skipped.
        ret = ethnl_bitset_apply(&mask, MSG_CLASS_COUNT, info->attrs[A_MSGMASK], netif_msg_class_names, info->extack,
                                 &mod);
        if (ret < 0 || !mod)
            goto out_ops;
        ops->write_message_level(dev, mask);
        ethtool_notify(dev, ETHTOOL_MSG_DEBUG_NTF, nullptr);
    }
// The labels unwind in reverse order of setup: unlock first, then release. A failed lock jumps
// past the unlock.
out_ops:
    ethnl_set_unlock(&ctx);
out_dev:
    ethnl_set_release(&ctx);
    return ret < 0 ? ret : 0;
}
