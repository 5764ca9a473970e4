// The "ethtool" generic netlink family: request and reply headers, the
// common do/dump/notification path of the get kinds, and the family's
// registration with its device-event hook.
#include "netlink.h"
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/list.h>
#include <morvu/notifier.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Runs the ethtool generic netlink family, from parsing request headers to registering the family.
// The command number picks an ethnl_request_ops table, whose hooks prepare, size and fill a reply;
// single requests, dumps and notifications share those hooks but differ in locking and buffer
// handling. Set handlers instead use the ethnl_set_ helpers in the order parse, lock, unlock,
// release. Device data is read under the RTNL, and device references taken by header parsing are
// dropped by whoever parsed. ethnl_ready holds back notifications until the family is registered.
constinit bool ethnl_ready = false;
// Shared by all notifications and incremented without a lock of its own, so callers have to be
// serialised; ethtool_notify asserts the RTNL.
constinit u32 ethnl_broadcast_seq = 0;

const nla_policy ethnl_header_policy[ETHTOOL_A_HEADER_MAX + 1] = {
    {},
    pol_type(NLA_TYPE_U32),
    pol_len(NLA_TYPE_NUL_STRING, 127),
    pol_mask(NLA_TYPE_U32, 0x3),
};

// Same as ethnl_header_policy except that the flags mask allows one more bit, 0x7 instead of 0x3.
// Only the pause get policy uses it here.
const nla_policy ethnl_header_policy_stats[ETHTOOL_A_HEADER_MAX + 1] = {
    {},
    pol_type(NLA_TYPE_U32),
    pol_len(NLA_TYPE_NUL_STRING, 127),
    pol_mask(NLA_TYPE_U32, 0x7),
};

const nla_policy ethnl_get_header_only_policy[2] = {
    {},
    pol_nested(ethnl_header_policy, ETHTOOL_A_HEADER_MAX),
};

const nla_policy ethnl_pause_get_policy[2] = {
    {},
    pol_nested(ethnl_header_policy_stats, ETHTOOL_A_HEADER_MAX),
};

// On success req->dev holds a device reference the caller must drop, or is null when require_dev
// is false and the header names no device. On failure no reference is kept and req->dev is not
// written, so the caller has nothing to release.
int ethnl_parse_request_header(ethnl_request_info *req, const netlink_attribute *header, net_namespace *net,
                               netlink_ack_info *extack, bool require_dev)
{
    if (!header) {
        ethnl_set_msg(extack, "request header missing");
        return -EINVAL;
    }
    if (!(header->type & NLA_F_NESTED)) {
        ethnl_set_msg(extack, "NLA_F_NESTED is missing", header);
        return -EINVAL;
    }
    const netlink_attribute *tb[ETHTOOL_A_HEADER_MAX + 1];
    // Parsed without a policy, so attribute lengths are not validated by this call. That is why
    // the integer attributes below are tested for at least 4 bytes before being read; a shorter
    // one is treated as absent.
    int ret = __nla_parse(tb, ETHTOOL_A_HEADER_MAX, static_cast<const netlink_attribute *>(nla_data(header)),
                          nla_len(header), nullptr, 0, extack);
    if (ret < 0)
        return ret;
    req->flags = tb[ETHTOOL_A_HEADER_FLAGS] && nla_len(tb[ETHTOOL_A_HEADER_FLAGS]) >= 4
                     ? nla_get_u32(tb[ETHTOOL_A_HEADER_FLAGS])
                     : 0;
    net_device *dev = nullptr;
    const netlink_attribute *name = tb[ETHTOOL_A_HEADER_DEV_NAME];
    if (tb[ETHTOOL_A_HEADER_DEV_INDEX] && nla_len(tb[ETHTOOL_A_HEADER_DEV_INDEX]) >= 4) {
        const u32 ifindex = nla_get_u32(tb[ETHTOOL_A_HEADER_DEV_INDEX]);
        dev = dev_get_by_index(net, (int)ifindex);
        if (!dev) {
            ethnl_set_msg(extack, "no device matches ifindex", tb[ETHTOOL_A_HEADER_DEV_INDEX]);
            return -ENODEV;
        }
        // The index decides which device is meant; a name sent along with it only has to agree.
        // The reference from the index lookup is dropped on a mismatch.
        if (name && strncmp(static_cast<const char *>(nla_data(name)), dev->name,
                            (size_t)nla_len(name) < IFNAMSIZ ? (size_t)nla_len(name) : IFNAMSIZ) != 0) {
            dev_put(dev);
            ethnl_set_msg(extack, "ifindex and name do not match", header);
            return -ENODEV;
        }
    } else if (name) {
        char ifname[IFNAMSIZ];
        // The copy is cut to fit ifname. With IFNAMSIZ at 16, a 19-character name would otherwise
        // be looked up by its first 15 characters and could hit a different device; strnlen gives
        // 19, so dev becomes null instead.
        nla_strlcpy(ifname, name, sizeof(ifname));
        // A name longer than a device name matches no device.
        dev = (size_t)nla_len(name) <= IFNAMSIZ || strnlen(static_cast<const char *>(nla_data(name)),
                                                           (size_t)nla_len(name)) < IFNAMSIZ
                  ? dev_get_by_name(net, ifname)
                  : nullptr;
        if (!dev) {
            ethnl_set_msg(extack, "no device matches name", name);
            return -ENODEV;
        }
    } else if (require_dev) {
        ethnl_set_msg(extack, "neither ifindex nor name specified", header);
        return -EINVAL;
    }
    // A device that is registered but currently detached is refused here, before any driver
    // callback can run on it.
    if (dev && !netif_device_present(dev)) {
        dev_put(dev);
        ethnl_set_msg(extack, "device not present");
        return -ENODEV;
    }
    req->dev = dev;
    return 0;
}

// The nest takes 4 bytes, the index 8 and the name 4 + 16 = 20, which makes 32. It assumes the
// longest name, so it is an upper bound for ethnl_put_reply_header.
int ethnl_reply_header_size()
{
    return nla_total_size(0) + nla_total_size(sizeof(u32)) + nla_total_size(IFNAMSIZ);
}

// Without a device there is no header to write and this counts as success. If an attribute does
// not fit, the half-written nest is removed again.
int ethnl_put_reply_header(skbuff *skb, net_device *dev, u16 attrtype)
{
    if (!dev)
        return 0;
    netlink_attribute *nest = nla_nest_start(skb, attrtype);
    if (!nest)
        return -EMSGSIZE;
    if (nla_put_u32(skb, ETHTOOL_A_HEADER_DEV_INDEX, (u32)dev->ifindex) ||
        nla_put(skb, ETHTOOL_A_HEADER_DEV_NAME, (int)strnlen(dev->name, IFNAMSIZ - 1) + 1, dev->name)) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

// Returns a message with the reply header already in place, or null with an extack message set.
// payload must include the header size from ethnl_reply_header_size when dev is given.
skbuff *ethnl_new_reply(int payload, net_device *dev, u8 cmd, u16 hdr_attr, genl_request_info *info, void **ehdrp)
{
    skbuff *skb = genlmsg_new((size_t)payload, GFP_KERNEL);
    if (!skb)
        goto err;
    {
        void *ehdr = genlmsg_put(skb, info->snd_portid, info->snd_seq, &ethnl_family, 0, cmd);
        if (!ehdr)
            goto err;
        if (ehdrp)
            *ehdrp = ehdr;
        if (dev && ethnl_put_reply_header(skb, dev, hdr_attr))
            goto err;
        return skb;
    }
err:
    if (skb)
        kfree_skb(skb);
    ethnl_set_msg(info->extack, "failed to setup reply message");
    return nullptr;
}

// Dump replies carry the port id and sequence number of the original request, so that the reader
// can match them, and NLM_F_MULTI because more messages follow.
void *ethnl_put_dump_header(skbuff *skb, netlink_dump_context *cb, u8 cmd)
{
    return genlmsg_put(skb, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, &ethnl_family, NLM_F_MULTI, cmd);
}

// Notifications answer no request, hence port id 0 and a sequence number of their own. The counter
// wraps at 32 bits.
void *ethnl_put_broadcast_header(skbuff *skb, u8 cmd)
{
    return genlmsg_put(skb, 0, ++ethnl_broadcast_seq, &ethnl_family, 0, cmd);
}

// Group 0 is the index of "monitor" in ethtool_nl_mcgrps, and the message stays within the
// device's network namespace.
int ethnl_send_multicast(skbuff *skb, net_device *dev)
{
    return genlmsg_multicast_netns(&ethnl_family, dev_net(dev), skb, 0, 0, GFP_KERNEL);
}

// Each success must be matched by ethnl_ops_complete. After a failure the complete hook must not
// be called, since the driver did not begin anything. A device on its way out of registration is
// refused before its driver is reached.
int ethnl_ops_begin(net_device *dev)
{
    if (!dev)
        return -ENODEV;
    if (ethnl_unregistering(dev))
        return -ENODEV;
    if (dev->ethtool_table->request_begin)
        return dev->ethtool_table->request_begin(dev);
    return 0;
}

void ethnl_ops_complete(net_device *dev)
{
    if (dev->ethtool_table->request_complete)
        dev->ethtool_table->request_complete(dev);
}

// After success the caller owes an ethnl_set_release on each path; after failure it can simply
// return.
int ethnl_set_parse(ethnl_set_context *ctx, genl_request_info *info)
{
    ctx->req = {};
    return ethnl_parse_request_header(&ctx->req, info->attrs[ETHTOOL_A_HEADER], info->net, info->extack, true);
}

// On failure the RTNL has already been dropped again, so callers skip ethnl_set_unlock and go
// straight to ethnl_set_release.
int ethnl_set_lock(ethnl_set_context *ctx)
{
    rtnl_lock();
    int ret = ethnl_ops_begin(ctx->req.dev);
    if (ret < 0)
        rtnl_unlock();
    return ret;
}

void ethnl_set_unlock(ethnl_set_context *ctx)
{
    // Undoes ethnl_set_lock in reverse: the driver's complete hook still runs under the RTNL.
    ethnl_ops_complete(ctx->req.dev);
    rtnl_unlock();
}

void ethnl_set_release(ethnl_set_context *ctx)
{
    dev_put(ctx->req.dev);
    ctx->req.dev = nullptr;
}

namespace {

// Indexed by request command, so the order is fixed by the command numbers: linkinfo get is 2, its
// set is 3 and therefore null. Null slots are commands that have their own handler.
const ethnl_request_ops *const ethnl_default_requests[ETHTOOL_MSG_USER_MAX + 1] = {
    nullptr,
    &ethnl_strset_request_ops,
    &ethnl_linkinfo_request_ops,
    nullptr,
    &ethnl_linkmodes_request_ops,
    nullptr,
    &ethnl_linkstate_request_ops,
    &ethnl_debug_request_ops,
    nullptr,
    &ethnl_wol_request_ops,
    nullptr,
    &ethnl_features_request_ops,
    nullptr,
    &ethnl_privflags_request_ops,
    nullptr,
    &ethnl_rings_request_ops,
    nullptr,
    &ethnl_channels_request_ops,
    nullptr,
    &ethnl_coalesce_request_ops,
    nullptr,
    &ethnl_pause_request_ops,
    nullptr,
    &ethnl_eee_request_ops,
    nullptr,
    &ethnl_tsinfo_request_ops,
    nullptr,
    nullptr,
    nullptr,
};

// Indexed by kernel message number, which differs from the request numbering. The non-null slots
// have to match the cases in ethnl_default_notified, otherwise a notification is either refused or
// never reaches its table entry.
const ethnl_request_ops *const ethnl_default_notify_ops[ETHTOOL_MSG_KERNEL_MAX + 1] = {
    nullptr, nullptr, nullptr,
    &ethnl_linkinfo_request_ops,
    nullptr,
    &ethnl_linkmodes_request_ops,
    nullptr, nullptr,
    &ethnl_debug_request_ops,
    nullptr,
    &ethnl_wol_request_ops,
    nullptr, nullptr,
    &ethnl_features_request_ops,
    nullptr,
    &ethnl_privflags_request_ops,
    nullptr,
    &ethnl_rings_request_ops,
    nullptr,
    &ethnl_channels_request_ops,
    nullptr,
    &ethnl_coalesce_request_ops,
    nullptr,
    &ethnl_pause_request_ops,
    nullptr,
    &ethnl_eee_request_ops,
    nullptr, nullptr, nullptr, nullptr,
};

const ethnl_request_ops *ethnl_request_for(u8 cmd)
{
    if (cmd > ETHTOOL_MSG_USER_MAX || !ethnl_default_requests[cmd]) {
        printk_once(KERN_WARNING "cmd %u has no ethnl_request_ops\n", cmd);
        return nullptr;
    }
    return ethnl_default_requests[cmd];
}

void warn_payload_size(int len)
{
    printk_once(KERN_WARNING "calculated message payload length (%d) not sufficient\n", len);
}

struct ethnl_records {
    ethnl_request_info *req;
    ethnl_reply_base *reply;
};

// The request record is zeroed but the reply is not, so callers must clear the reply before a hook
// sees it. If one of the two allocations fails the other is freed, and the caller owns nothing.
bool alloc_records(const ethnl_request_ops *ops, ethnl_records *r)
{
    r->req = static_cast<ethnl_request_info *>(kzalloc(ops->req_info_size, GFP_KERNEL));
    r->reply = static_cast<ethnl_reply_base *>(kmalloc(ops->reply_data_size, GFP_KERNEL));
    if (!r->req || !r->reply) {
        kfree(r->req);
        kfree(r->reply);
        return false;
    }
    return true;
}

// Takes the RTNL itself, so it must not be called with it held. reply->dev borrows the reference
// owned by req.
int ethnl_prepare(const ethnl_request_ops *ops, ethnl_request_info *req, ethnl_reply_base *reply,
                  genl_request_info *info)
{
    memset(reply, 0, ops->reply_data_size);
    reply->dev = req->dev;
    rtnl_lock();
    int ret = ops->prepare_data(req, reply, info);
    rtnl_unlock();
    return ret;
}

} // namespace

int ethnl_do_request(skbuff *, genl_request_info *info)
{
    const ethnl_request_ops *ops = ethnl_request_for(info->genlhdr->cmd);
    if (!ops)
        return -EOPNOTSUPP;
    ethnl_records r;
    if (!alloc_records(ops, &r))
        return -ENOMEM;
    ethnl_request_info *req = r.req;
    ethnl_reply_base *reply = r.reply;
    // Declared ahead of the gotos, which may not jump past an initialisation.
    skbuff *rskb = nullptr;
    int reply_len = 0;
    int ret = ethnl_parse_request_header(req, info->attrs[ops->hdr_attr], info->net, info->extack,
                                         !ops->allow_nodev_do);
    if (ret < 0)
        goto err_free;
    if (ops->parse_request) {
        ret = ops->parse_request(req, info->attrs, info->extack);
        // Goes past cleanup_data, because the reply record is still uninitialised until
        // ethnl_prepare has cleared it.
        if (ret < 0)
            goto err_dev;
    }
    ret = ethnl_prepare(ops, req, reply, info);
    // cleanup_data runs even when prepare_data failed, so it has to cope with a reply that is
    // zeroed or partly filled.
    if (ret < 0)
        goto err_cleanup;
    ret = ops->reply_size(req, reply);
    if (ret < 0)
        goto err_cleanup;
    // reply_size covers the payload alone; room for the device header is added when there is a
    // device.
    reply_len = ret + (req->dev ? ethnl_reply_header_size() : 0);
    rskb = ethnl_new_reply(reply_len, req->dev, ops->reply_cmd, ops->hdr_attr, info, nullptr);
    if (!rskb) {
        ret = -ENOMEM;
        goto err_cleanup;
    }
    {
        // The netlink header sits at the start of the fresh buffer. It is remembered so that
        // nlmsg_end can set the final length after the fill.
        nlmsg_header *nlh = reinterpret_cast<nlmsg_header *>(rskb->data);
        ret = ops->fill_reply(rskb, req, reply);
        if (ret < 0) {
            // The size estimate was too small for what fill_reply wrote, which points to a
            // reply_size hook that does not match its fill hook.
            if (ret == -EMSGSIZE)
                warn_payload_size(reply_len);
            kfree_skb(rskb);
            goto err_cleanup;
        }
        nlmsg_end(rskb, nlh);
    }
    if (ops->cleanup_data)
        ops->cleanup_data(reply);
    dev_put(req->dev);
    kfree(reply);
    kfree(req);
    // The reply now belongs to the netlink layer, so it is not freed here even if sending fails.
    return genlmsg_reply(rskb, info);

err_cleanup:
    if (ops->cleanup_data)
        ops->cleanup_data(reply);
err_dev:
    dev_put(req->dev);
err_free:
    kfree(reply);
    kfree(req);
    return ret;
}

namespace {

ethnl_dump_position *dump_position(netlink_dump_context *cb)
{
    ethnl_dump_position *pos;
    // cb->ctx is raw storage that keeps just the pointer between calls; ethnl_dump_start puts it
    // there.
    memcpy(&pos, cb->ctx, sizeof(pos));
    return pos;
}

// Writes one device's reply into the dump buffer.
int ethnl_dump_one(skbuff *skb, net_device *dev, netlink_dump_context *cb, ethnl_dump_position *pos)
{
    const ethnl_request_ops *ops = pos->ops;
    void *ehdr = ethnl_put_dump_header(skb, cb, ops->reply_cmd);
    if (!ehdr)
        return -EMSGSIZE;
    // ehdr points behind the generic netlink header, so the message start lies GENL_HDRLEN +
    // NLMSG_HDRLEN before it, 4 + 16 = 20 bytes. This relies on the family's hdrsize being 0.
    nlmsg_header *nlh = reinterpret_cast<nlmsg_header *>((u8 *)ehdr - GENL_HDRLEN - NLMSG_HDRLEN);
    memset(pos->reply_data, 0, ops->reply_data_size);
    pos->reply_data->dev = dev;
    pos->req_info->dev = dev;
    rtnl_lock();
    // The null info tells the hook that there is no request to attach error text to.
    int ret = ops->prepare_data(pos->req_info, pos->reply_data, nullptr);
    rtnl_unlock();
    if (ret < 0)
        goto out;
    ret = ethnl_put_reply_header(skb, dev, ops->hdr_attr);
    if (ret < 0)
        goto out;
    ret = ops->fill_reply(skb, pos->req_info, pos->reply_data);
out:
    if (ops->cleanup_data)
        ops->cleanup_data(pos->reply_data);
    // The records outlive this device, whose reference belongs to ethnl_dump_step, so no pointer
    // to it may remain.
    pos->reply_data->dev = nullptr;
    pos->req_info->dev = nullptr;
    if (ret < 0)
        nlmsg_cancel(skb, nlh);
    else
        nlmsg_end(skb, nlh);
    return ret;
}

} // namespace

// Allocates state that lasts for the whole dump and is freed by ethnl_dump_finish. On any failure
// everything is freed here, since cb->ctx has not been set yet.
int ethnl_dump_start(netlink_dump_context *cb)
{
    const genl_dump_info *info = genl_dumpit_info(cb);
    const genl_message_header *ghdr = static_cast<const genl_message_header *>(nlmsg_data(cb->nlh));
    const ethnl_request_ops *ops = ethnl_request_for(ghdr->cmd);
    if (!ops)
        return -EOPNOTSUPP;
    auto *pos = static_cast<ethnl_dump_position *>(kzalloc(sizeof(ethnl_dump_position), GFP_KERNEL));
    if (!pos)
        return -ENOMEM;
    ethnl_records r;
    if (!alloc_records(ops, &r)) {
        kfree(pos);
        return -ENOMEM;
    }
    memset(r.reply, 0, ops->reply_data_size);
    const netlink_attribute *hdr = info->attrs ? info->attrs[ops->hdr_attr] : nullptr;
    // The header is required for a dump too, but it need not name a device. One that is named
    // still has to exist, or the dump fails.
    int ret = ethnl_parse_request_header(r.req, hdr, sock_net(cb->skb->sk), cb->extack, false);
    if (ret < 0) {
        kfree(r.req);
        kfree(r.reply);
        kfree(pos);
        return ret;
    }
    // A dump covers every device; only the flags count.
    dev_put(r.req->dev);
    r.req->dev = nullptr;
    pos->ops = ops;
    pos->req_info = r.req;
    pos->reply_data = r.reply;
    pos->pos_hash = 0;
    pos->pos_idx = 0;
    memcpy(cb->ctx, &pos, sizeof(pos));
    return 0;
}

namespace {

// The i-th device of a bucket, walked from its head so that a list that
// changed while unlocked is resumed by position.
net_device *nth_device(hlist_head *head, int i)
{
    net_device *dev;
    hlist_for_each_entry(dev, head, index_hlist) {
        // The count is tested before it is lowered: i = 2 passes two devices and returns the
        // third. An index past the end yields null, which ends the bucket in ethnl_dump_step.
        if (i-- == 0)
            return dev;
    }
    return nullptr;
}

void mark_last_interrupted(skbuff *skb)
{
    nlmsg_header *last = nullptr;
    int rem = (int)skb->len;
    auto *n = reinterpret_cast<nlmsg_header *>(skb->data);
    // Each step checks that a whole message is left. Rounding the last step up can make rem
    // negative, which also ends the loop.
    while (rem >= NLMSG_HDRLEN && n->nlmsg_len >= (u32)NLMSG_HDRLEN && (int)n->nlmsg_len <= rem) {
        last = n;
        const int step = nlmsg_align((int)n->nlmsg_len);
        rem -= step;
        n = reinterpret_cast<nlmsg_header *>((u8 *)n + step);
    }
    // Tells the reader that the device list changed during the dump and the result may be
    // inconsistent.
    if (last)
        last->nlmsg_flags |= NLM_F_DUMP_INTR;
}

} // namespace

// Resumes at the saved bucket and position and continues until the buffer is full or all 256
// buckets are done. A finished walk leaves ret at 0 and pos_hash at 256, so a further call would
// visit no bucket.
int ethnl_dump_step(skbuff *skb, netlink_dump_context *cb)
{
    ethnl_dump_position *pos = dump_position(cb);
    net_namespace *net = sock_net(skb->sk);
    int h = pos->pos_hash;
    int idx = 0;
    int ret = 0;
    rtnl_lock();
    for (; h < 256; h++) {
        // The saved index applies only to the bucket where the last call stopped; later buckets
        // start at 0.
        int i = h == pos->pos_hash ? pos->pos_idx : 0;
        cb->seq = net->dev_base_seq;
        for (;; i++) {
            net_device *dev = nth_device(&net->dev_index_head[h], i);
            if (!dev)
                break;
            // ethnl_dump_one takes the RTNL itself, so it is released around the call. The
            // reference keeps the device alive meanwhile, though the list may change.
            dev_hold(dev);
            rtnl_unlock();
            ret = ethnl_dump_one(skb, dev, cb, pos);
            rtnl_lock();
            dev_put(dev);
            // A device that does not support the request is skipped rather than ending the dump.
            // Any other error stops this round, and it reaches the caller only if the buffer is
            // still empty.
            if (ret < 0 && ret != -EOPNOTSUPP) {
                // Retry this device in the next buffer when this one holds
                // something.
                if (skb->len)
                    ret = (int)skb->len;
                idx = i;
                goto out;
            }
            ret = 0;
        }
    }
out:
    rtnl_unlock();
    // After an early stop this is the device that failed; after a full walk idx is 0.
    pos->pos_hash = h;
    pos->pos_idx = idx;
    if (cb->prev_seq && cb->seq != cb->prev_seq && skb->len)
        mark_last_interrupted(skb);
    return ret;
}

int ethnl_dump_finish(netlink_dump_context *cb)
{
    ethnl_dump_position *pos = dump_position(cb);
    if (pos) {
        kfree(pos->req_info);
        kfree(pos->reply_data);
        kfree(pos);
    }
    // With the pointer cleared, a repeated call finds null and frees nothing twice.
    memset(cb->ctx, 0, sizeof(pos));
    return 0;
}

namespace {

// Runs with the RTNL held by the caller, so it calls prepare_data directly instead of
// ethnl_prepare, which would lock again. The device is borrowed from the caller and no reference
// is taken. Errors are dropped, as nobody is waiting for a result.
void ethnl_default_notify(net_device *dev, unsigned int cmd)
{
    const ethnl_request_ops *ops = cmd <= ETHTOOL_MSG_KERNEL_MAX ? ethnl_default_notify_ops[cmd] : nullptr;
    if (!ops) {
        printk_once(KERN_WARNING "unexpected notification type %u\n", cmd);
        return;
    }
    ethnl_records r;
    if (!alloc_records(ops, &r))
        return;
    r.req->dev = dev;
    // No request chose a format, so bitsets go out in the compact form. Set before reply_size
    // because size and fill both depend on the flag.
    r.req->flags |= ETHTOOL_FLAG_COMPACT_BITSETS;
    memset(r.reply, 0, ops->reply_data_size);
    r.reply->dev = dev;
    int reply_len = 0;
    skbuff *skb = nullptr;
    int ret = ops->prepare_data(r.req, r.reply, nullptr);
    if (ret < 0)
        goto out;
    ret = ops->reply_size(r.req, r.reply);
    if (ret < 0)
        goto out;
    reply_len = ret + ethnl_reply_header_size();
    skb = genlmsg_new((size_t)reply_len, GFP_KERNEL);
    if (!skb)
        goto out;
    {
        void *ehdr = ethnl_put_broadcast_header(skb, (u8)cmd);
        if (!ehdr)
            goto err_skb;
        ret = ethnl_put_reply_header(skb, dev, ops->hdr_attr);
        if (ret < 0)
            goto err_skb;
        ret = ops->fill_reply(skb, r.req, r.reply);
        if (ret < 0) {
            if (ret == -EMSGSIZE)
                warn_payload_size(reply_len);
            goto err_skb;
        }
        if (ops->cleanup_data)
            ops->cleanup_data(r.reply);
        // Sending hands the buffer over, so the success path frees only the two records and
        // returns before the err_skb label.
        genlmsg_end(skb, ehdr);
        (void)ethnl_send_multicast(skb, dev);
        kfree(r.reply);
        kfree(r.req);
        return;
    }
err_skb:
    kfree_skb(skb);
out:
    if (ops->cleanup_data)
        ops->cleanup_data(r.reply);
    kfree(r.reply);
    kfree(r.req);
}

// Lists the message numbers that have an entry in ethnl_default_notify_ops; a new notification
// needs both.
bool ethnl_default_notified(unsigned int cmd)
{
    switch (cmd) {
    case 3: case 5: case 8: case 10: case 13: case 15: case 17: case 19: case 21: case 23: case 25:
        return true;
    default:
        return false;
    }
}

} // namespace

// Must be called with the RTNL held. Before the family is registered the call does nothing, since
// there is no group to send to. The last argument is ignored.
void ethtool_notify(net_device *dev, unsigned int cmd, const void *)
{
    if (!ethnl_ready)
        return;
    ASSERT_RTNL();
    if (ethnl_default_notified(cmd)) {
        ethnl_default_notify(dev, cmd);
        return;
    }
    // A name with a percent sign is still a template such as "eth%d" and not a real device name.
    const char *name = dev->name[0] && !strchr(dev->name, '%') ? dev->name : "(unnamed net_device)";
    printk_once(KERN_WARNING "notification %u not implemented (dev=%s)\n", cmd, name);
}

namespace {

// Feature changes made outside a netlink set are announced too. The other events are ignored, and
// NOTIFY_DONE lets the chain go on.
int ethnl_netdev_event(notifier_entry *, unsigned long event, void *ptr)
{
    if (event == NETDEV_FEAT_CHANGE)
        ethtool_notify(netdev_notifier_info_to_dev(ptr), ETHTOOL_MSG_FEATURES_NTF, nullptr);
    return NOTIFY_DONE;
}

constinit notifier_entry ethnl_netdev_notifier = {.notifier_call = ethnl_netdev_event, .next = nullptr, .priority = 0};

constexpr u8 ADMIN = GENL_UNS_ADMIN_PERM;

// Takes maxattr from the size of the policy, so pol must be the array itself and not a pointer.
// The header-only policy has 2 entries and gives maxattr 1.
#define GET_OP(cmdv, pol)                                                                                  \
    {.doit = ethnl_do_request, .start = ethnl_dump_start, .dumpit = ethnl_dump_step, .done = ethnl_dump_finish, \
     .policy = pol, .maxattr = sizeof(pol) / sizeof(pol[0]) - 1, .cmd = cmdv, .internal_flags = 0, .flags = 0,   \
     .validate = 0}
// Differs from GET_OP in needing admin permission even for reading; used for wake-on-LAN.
#define GET_OP_ADMIN(cmdv, pol)                                                                            \
    {.doit = ethnl_do_request, .start = ethnl_dump_start, .dumpit = ethnl_dump_step, .done = ethnl_dump_finish, \
     .policy = pol, .maxattr = sizeof(pol) / sizeof(pol[0]) - 1, .cmd = cmdv, .internal_flags = 0,              \
     .flags = ADMIN, .validate = 0}
// For commands that act on one device: there are no dump callbacks, and admin permission is
// required.
#define SET_OP(cmdv, fn, pol)                                                                              \
    {.doit = fn, .start = nullptr, .dumpit = nullptr, .done = nullptr, .policy = pol,                         \
     .maxattr = sizeof(pol) / sizeof(pol[0]) - 1, .cmd = cmdv, .internal_flags = 0, .flags = ADMIN, .validate = 0}

const genl_op_record ethtool_genl_ops[] = {
    GET_OP(ETHTOOL_MSG_STRSET_GET, ethnl_strset_get_policy),
    GET_OP(ETHTOOL_MSG_LINKINFO_GET, ethnl_get_header_only_policy),
    SET_OP(ETHTOOL_MSG_LINKINFO_SET, ethnl_set_linkinfo, ethnl_linkinfo_set_policy),
    GET_OP(ETHTOOL_MSG_LINKMODES_GET, ethnl_get_header_only_policy),
    SET_OP(ETHTOOL_MSG_LINKMODES_SET, ethnl_set_linkmodes, ethnl_linkmodes_set_policy),
    GET_OP(ETHTOOL_MSG_LINKSTATE_GET, ethnl_get_header_only_policy),
    GET_OP(ETHTOOL_MSG_DEBUG_GET, ethnl_get_header_only_policy),
    SET_OP(ETHTOOL_MSG_DEBUG_SET, ethnl_set_debug, ethnl_debug_set_policy),
    GET_OP_ADMIN(ETHTOOL_MSG_WOL_GET, ethnl_get_header_only_policy),
    SET_OP(ETHTOOL_MSG_WOL_SET, ethnl_set_wol, ethnl_wol_set_policy),
    GET_OP(ETHTOOL_MSG_FEATURES_GET, ethnl_get_header_only_policy),
    SET_OP(ETHTOOL_MSG_FEATURES_SET, ethnl_set_features, ethnl_features_set_policy),
    GET_OP(ETHTOOL_MSG_PRIVFLAGS_GET, ethnl_get_header_only_policy),
    SET_OP(ETHTOOL_MSG_PRIVFLAGS_SET, ethnl_set_privflags, ethnl_privflags_set_policy),
    GET_OP(ETHTOOL_MSG_RINGS_GET, ethnl_get_header_only_policy),
    SET_OP(ETHTOOL_MSG_RINGS_SET, ethnl_set_rings, ethnl_rings_set_policy),
    GET_OP(ETHTOOL_MSG_CHANNELS_GET, ethnl_get_header_only_policy),
    SET_OP(ETHTOOL_MSG_CHANNELS_SET, ethnl_set_channels, ethnl_channels_set_policy),
    GET_OP(ETHTOOL_MSG_COALESCE_GET, ethnl_get_header_only_policy),
    SET_OP(ETHTOOL_MSG_COALESCE_SET, ethnl_set_coalesce, ethnl_coalesce_set_policy),
    GET_OP(ETHTOOL_MSG_PAUSE_GET, ethnl_pause_get_policy),
    SET_OP(ETHTOOL_MSG_PAUSE_SET, ethnl_set_pause, ethnl_pause_set_policy),
    GET_OP(ETHTOOL_MSG_EEE_GET, ethnl_get_header_only_policy),
    SET_OP(ETHTOOL_MSG_EEE_SET, ethnl_set_eee, ethnl_eee_set_policy),
    GET_OP(ETHTOOL_MSG_TSINFO_GET, ethnl_get_header_only_policy),
    SET_OP(ETHTOOL_MSG_CABLE_TEST_ACT, ethnl_cable_test_request, ethnl_cable_test_act_policy),
    SET_OP(ETHTOOL_MSG_CABLE_TEST_TDR_ACT, ethnl_cable_test_tdr_request, ethnl_cable_test_tdr_act_policy),
    {.doit = ethnl_tunnel_ports_request,
     .start = ethnl_tunnel_ports_dump_begin,
     .dumpit = ethnl_tunnel_ports_dump,
     .done = nullptr,
     .policy = ethnl_get_header_only_policy,
     .maxattr = 1,
     .cmd = ETHTOOL_MSG_TUNNEL_INFO_GET,
     .internal_flags = 0,
     .flags = 0,
     .validate = 0},
};
// Catches a command added without an operation, or the reverse. It compares the count only, not
// the command numbers.
static_assert(sizeof(ethtool_genl_ops) / sizeof(ethtool_genl_ops[0]) == ETHTOOL_MSG_USER_MAX);

#undef GET_OP
#undef GET_OP_ADMIN
#undef SET_OP

constexpr genl_mcast_group_record ethtool_nl_mcgrps[] = {{"monitor", 0, 0}};

} // namespace

// The id of 0 is replaced when the family is registered. parallel_ops lets handlers run at the
// same time, so they depend on the RTNL and not on a family-wide lock. Policies are set per
// operation, which is why the family has none.
genl_family_record ethnl_family = {
    .id = 0,
    .hdrsize = 0,
    .name = "ethtool",
    .version = 1,
    .maxattr = 0,
    .mcgrp_offset = 0,
    .netnsok = 1,
    .parallel_ops = 1,
    .n_ops = sizeof(ethtool_genl_ops) / sizeof(ethtool_genl_ops[0]),
    .n_small_ops = 0,
    .n_mcgrps = 1,
    .policy = nullptr,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .ops = ethtool_genl_ops,
    .small_ops = nullptr,
    .mcgrps = ethtool_nl_mcgrps,
    .module = nullptr,
};

int ethnl_startup()
{
    int ret = genl_register_family(&ethnl_family);
    if (ret < 0) {
        pr_warn("ethtool: genetlink family registration failed\n");
        return ret;
    }
    // Set after registration, because notifications need the family's id and group, and before the
    // notifier is added, so that its events are not dropped.
    ethnl_ready = true;
    ret = register_netdevice_notifier(&ethnl_netdev_notifier);
    if (ret < 0) {
        pr_warn("ethtool: net device notifier registration failed\n");
        return ret;
    }
    return 0;
}
subsys_startup_call(ethnl_startup);
