// Offload features: the four feature words as bitsets, and the set request
// that answers with what it could not do.
#include "netlink.h"
#include <morvu/errno.h>

namespace {

enum { A_HW = 2, A_WANTED, A_ACTIVE, A_NOCHANGE };
constexpr unsigned int NFEAT = NETDEV_FEATURE_COUNT;
// Ones in the low NFEAT bits; three features would give binary 111. The shift is defined while
// NFEAT is below 64.
constexpr netdev_features_t all_features = (1ull << NFEAT) - 1;

struct feature_words {
    u32 w[2];
};
// Low word first: feature bit 33 becomes bit 1 of w[1]. from_words is the exact inverse, and the
// bitset helpers work on this u32 layout.
feature_words to_words(netdev_features_t f) { return {{(u32)f, (u32)(f >> 32)}}; }
netdev_features_t from_words(const u32 *w) { return (netdev_features_t)w[0] | (netdev_features_t)w[1] << 32; }

// base stays first for the casts in the callbacks. The all word is not sent as its own attribute;
// it serves as the mask of the hw bitset.
struct features_reply {
    ethnl_reply_base base;
    feature_words hw, wanted, active, nochange, all;
};

// Copies the device's feature words without calling the driver, so no ops begin/complete pair is
// needed and nothing here can fail.
int features_prepare(const ethnl_request_info *, ethnl_reply_base *rb, genl_request_info *)
{
    auto *d = reinterpret_cast<features_reply *>(rb);
    net_device *dev = rb->dev;
    d->hw = to_words(dev->hw_features);
    d->wanted = to_words(dev->wanted_features);
    d->active = to_words(dev->features);
    d->nochange = to_words(NETIF_F_NEVER_CHANGE);
    d->all = to_words(all_features);
    return 0;
}

// The four terms mirror the four puts in features_fill, including the mask on the first one, and
// have to be changed together with them.
int features_size(const ethnl_request_info *req, const ethnl_reply_base *rb)
{
    const auto *d = reinterpret_cast<const features_reply *>(rb);
    const bool compact = req->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    return ethnl_bitset_encoded_size(d->hw.w, d->all.w, NFEAT, netdev_feature_names, compact) +
           ethnl_bitset_encoded_size(d->wanted.w, nullptr, NFEAT, netdev_feature_names, compact) +
           ethnl_bitset_encoded_size(d->active.w, nullptr, NFEAT, netdev_feature_names, compact) +
           ethnl_bitset_encoded_size(d->nochange.w, nullptr, NFEAT, netdev_feature_names, compact);
}

int features_fill(skbuff *skb, const ethnl_request_info *req, const ethnl_reply_base *rb)
{
    const auto *d = reinterpret_cast<const features_reply *>(rb);
    const bool compact = req->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    int ret = ethnl_bitset_put(skb, A_HW, d->hw.w, d->all.w, NFEAT, netdev_feature_names, compact);
    if (!ret)
        ret = ethnl_bitset_put(skb, A_WANTED, d->wanted.w, nullptr, NFEAT, netdev_feature_names, compact);
    if (!ret)
        ret = ethnl_bitset_put(skb, A_ACTIVE, d->active.w, nullptr, NFEAT, netdev_feature_names, compact);
    if (!ret)
        ret = ethnl_bitset_put(skb, A_NOCHANGE, d->nochange.w, nullptr, NFEAT, netdev_feature_names, compact);
    return ret;
}

// Answers a set request with two value/mask pairs: where the wish and the result differ, and which
// active features changed. It owns the reply buffer until genlmsg_reply takes it, so a failed put
// frees it here.
int send_features_reply(net_device *dev, genl_request_info *info, netdev_features_t wanted_mask,
                        netdev_features_t wanted_val, netdev_features_t active_mask, netdev_features_t active_val,
                        bool compact)
{
    const feature_words wm = to_words(wanted_mask), wv = to_words(wanted_val), am = to_words(active_mask),
                        av = to_words(active_val);
    const int len = ethnl_reply_header_size() +
                    ethnl_bitset_encoded_size(wv.w, wm.w, NFEAT, netdev_feature_names, compact) +
                    ethnl_bitset_encoded_size(av.w, am.w, NFEAT, netdev_feature_names, compact);
    void *ehdr = nullptr;
    skbuff *rskb = ethnl_new_reply(len, dev, ETHTOOL_MSG_FEATURES_SET_REPLY, ETHTOOL_A_HEADER, info, &ehdr);
    if (!rskb)
        return -ENOMEM;
    int ret = ethnl_bitset_put(rskb, A_WANTED, wv.w, wm.w, NFEAT, netdev_feature_names, compact);
    if (!ret)
        ret = ethnl_bitset_put(rskb, A_ACTIVE, av.w, am.w, NFEAT, netdev_feature_names, compact);
    // -EMSGSIZE means the length computed above was too small for what was written, so it is
    // logged once with that length.
    if (ret < 0) {
        if (ret == -EMSGSIZE)
            printk_once(KERN_WARNING "calculated message payload length (%d) not sufficient\n", len);
        kfree_skb(rskb);
        ethnl_set_msg(info->extack, "failed to send reply message");
        return ret;
    }
    genlmsg_end(rskb, ehdr);
    ret = genlmsg_reply(rskb, info);
    if (ret < 0)
        ethnl_set_msg(info->extack, "failed to send reply message");
    return ret;
}

} // namespace

const ethnl_request_ops ethnl_features_request_ops = {
    .request_cmd = ETHTOOL_MSG_FEATURES_GET,
    .reply_cmd = ETHTOOL_MSG_FEATURES_GET_REPLY,
    .hdr_attr = ETHTOOL_A_HEADER,
    .req_info_size = sizeof(ethnl_request_info),
    .reply_data_size = sizeof(features_reply),
    .allow_nodev_do = false,
    .parse_request = nullptr,
    .prepare_data = features_prepare,
    .reply_size = features_size,
    .fill_reply = features_fill,
    .cleanup_data = nullptr,
};

const nla_policy ethnl_features_set_policy[4] = {
    {},
    pol_nested(ethnl_header_policy, ETHTOOL_A_HEADER_MAX),
    pol_type(NLA_TYPE_REJECT),
    pol_nested(ethnl_bitset_policy, ETHTOOL_A_BITSET_MAX),
};

// Stores the new wish, lets the core recompute the active set, then reports the difference. The
// wanted bitset is mandatory and is checked before the parse, when there is nothing yet to
// release.
int ethnl_set_features(skbuff *, genl_request_info *info)
{
    const netlink_attribute **tb = info->attrs;
    if (!tb[A_WANTED])
        return -EINVAL;
    ethnl_set_context ctx;
    int ret = ethnl_set_parse(&ctx, info);
    if (ret < 0)
        return ret;
    net_device *dev = ctx.req.dev;
    ret = ethnl_set_lock(&ctx);
    if (ret < 0)
        goto out_dev;
    {
        // Both words are saved before the change, because the request is merged into the old wish
        // and the reply compares old and new active sets.
        const netdev_features_t old_active = dev->features, old_wanted = dev->wanted_features;
        u32 val[2], mask[2];
        ret = ethnl_bitset_read(val, mask, NFEAT, tb[A_WANTED], netdev_feature_names, info->extack);
        if (ret < 0)
            goto out_ops;
        const netdev_features_t v = from_words(val), m = from_words(mask);
        // The mask alone decides: naming a never-change feature is refused even if the value asked
        // for equals the present one.
        if (m & NETIF_F_NEVER_CHANGE) {
            ethnl_set_msg(info->extack, "attempt to change non-ethtool features");
            ret = -EINVAL;
            goto out_ops;
        }
        // Masked bits come from the request, the others from the old wish. With old wish 0110,
        // value 0001 and mask 0011 the result is 0101.
        const netdev_features_t requested = (v & m) | (old_wanted & ~m);
        if (requested != old_wanted) {
            // Only bits the hardware lets users toggle are replaced; wishes outside hw_features
            // stay as they were.
            dev->wanted_features = (dev->wanted_features & ~dev->hw_features) | (requested & dev->hw_features);
            (void)netdev_recompute_features(dev);
        }
        const netdev_features_t new_active = dev->features;
        ret = 0;
        if (!(ctx.req.flags & ETHTOOL_FLAG_OMIT_REPLY)) {
            // Marks features named in the request whose active state is not what was asked. If bit
            // 0 was asked on and stayed off, wmask has bit 0 set and its value is 1.
            const netdev_features_t wmask = m & (requested ^ new_active);
            const netdev_features_t amask = old_active ^ new_active;
            ret = send_features_reply(dev, info, wmask, requested & wmask, amask, new_active & amask,
                                      ctx.req.flags & ETHTOOL_FLAG_COMPACT_BITSETS);
        }
        // Sent even if the reply failed, because the features have already changed by then.
        if (old_active != new_active)
            netdev_features_change(dev);
    }
out_ops:
    ethnl_set_unlock(&ctx);
out_dev:
    ethnl_set_release(&ctx);
    return ret < 0 ? ret : 0;
}
