// Devlink shared buffers: buffers whose pools the ports of a device share.
// The core keeps each buffer's shape; pool sizes, per-port thresholds,
// traffic-class bindings and occupancy are read and written through the
// driver's shared-buffer slots.
#include <net/devlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/slab.h>

namespace {

// Answers the shared-buffer commands by checking the request's attributes against the registered
// buffer's counts and then asking or telling the driver. Single reads go through sb_reply, which
// allocates a message, lets a fill function write it and sends it. Dumps use the same fill
// functions through sb_dump, which walks instances, buffers and items under the registry mutex and
// the instance's lock, and resumes by a running item number. Set, snapshot and clear commands end
// in a driver callback and leave the buffer records unchanged.
constexpr size_t DEVLINK_MSG_PAYLOAD = NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN;

// Returns null when no buffer has this index. Registration keeps indexes unique within an
// instance, so the first match is the only one.
devlink_sb_record *sb_find(devlink_instance *devlink, u32 index)
{
    devlink_sb_record *sb;
    list_for_each_entry(sb, &devlink->sb_list, list)
        if (sb->index == index)
            return sb;
    return nullptr;
}

// One index range covers both directions: 4 ingress and 4 egress pools give 8, and the valid
// indexes are 0 to 7.
u16 sb_pool_count(const devlink_sb_record *sb) { return (u16)(sb->ingress_pools_count + sb->egress_pools_count); }

// The argument checks, each in the order the commands apply them.
int sb_from_info(devlink_instance *devlink, genl_request_info *info, devlink_sb_record **sb)
{
    // A missing attribute gives -EINVAL and an unknown buffer -ENODEV. After an error *sb is
    // either unset or null, so it may be used only when 0 is returned.
    const netlink_attribute *a = info->attrs[DEVLINK_ATTR_SB_INDEX];
    if (!a)
        return -EINVAL;
    *sb = sb_find(devlink, nla_get_u32(a));
    return *sb ? 0 : -ENODEV;
}

// The output is written before the range check, so it is meaningful only when 0 is returned.
int sb_pool_index_get(const devlink_sb_record *sb, genl_request_info *info, u16 *pool)
{
    const netlink_attribute *a = info->attrs[DEVLINK_ATTR_SB_POOL_INDEX];
    if (!a)
        return -EINVAL;
    *pool = nla_get_u16(a);
    return *pool < sb_pool_count(sb) ? 0 : -EINVAL;
}

// Refusing larger values here is what lets later code treat a type that is not ingress as egress.
int sb_pool_type_get(genl_request_info *info, u8 *type)
{
    const netlink_attribute *a = info->attrs[DEVLINK_ATTR_SB_POOL_TYPE];
    if (!a)
        return -EINVAL;
    *type = nla_get_u8(a);
    return *type <= DEVLINK_SB_POOL_TYPE_EGRESS ? 0 : -EINVAL;
}

// type must have passed sb_pool_type_get, because it chooses the count to compare with. With 8
// ingress and 4 egress classes, class 5 is valid for ingress and refused for egress.
int sb_tc_index_get(const devlink_sb_record *sb, genl_request_info *info, u8 type, u16 *tc)
{
    const netlink_attribute *a = info->attrs[DEVLINK_ATTR_SB_TC_INDEX];
    if (!a)
        return -EINVAL;
    *tc = nla_get_u16(a);
    const u16 count = type == DEVLINK_SB_POOL_TYPE_INGRESS ? sb->ingress_tc_count : sb->egress_tc_count;
    return *tc < count ? 0 : -EINVAL;
}

int sb_u32_get(genl_request_info *info, int attr, u32 *v)
{
    const netlink_attribute *a = info->attrs[attr];
    if (!a)
        return -EINVAL;
    *v = nla_get_u32(a);
    return 0;
}

// Leaves no partial message, as the other fill functions do: once the header is in, a failure
// cancels it. A dump can therefore still send the entries that fitted before.
int devlink_sb_fill(skbuff *msg, devlink_instance *devlink, devlink_sb_record *sb, u8 cmd, u32 portid, u32 seq,
                    int flags)
{
    void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_msg_add_handle(msg, devlink) || nla_put_u32(msg, DEVLINK_ATTR_SB_INDEX, sb->index) ||
        nla_put_u32(msg, DEVLINK_ATTR_SB_SIZE, sb->size) ||
        nla_put_u16(msg, DEVLINK_ATTR_SB_INGRESS_POOL_COUNT, sb->ingress_pools_count) ||
        nla_put_u16(msg, DEVLINK_ATTR_SB_EGRESS_POOL_COUNT, sb->egress_pools_count) ||
        nla_put_u16(msg, DEVLINK_ATTR_SB_INGRESS_TC_COUNT, sb->ingress_tc_count) ||
        nla_put_u16(msg, DEVLINK_ATTR_SB_EGRESS_TC_COUNT, sb->egress_tc_count)) {
        genlmsg_cancel(msg, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(msg, hdr);
    return 0;
}

int devlink_sb_pool_fill(skbuff *msg, devlink_instance *devlink, devlink_sb_record *sb, u16 pool, u8 cmd,
                         u32 portid, u32 seq, int flags)
{
    devlink_pool_description d{};
    // The driver is asked before the header is written, so its error can be returned with nothing
    // to cancel.
    int err = devlink->ops->sb_pool_get(devlink, sb->index, pool, &d);
    if (err)
        return err;
    void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_msg_add_handle(msg, devlink) || nla_put_u32(msg, DEVLINK_ATTR_SB_INDEX, sb->index) ||
        nla_put_u16(msg, DEVLINK_ATTR_SB_POOL_INDEX, pool) ||
        nla_put_u8(msg, DEVLINK_ATTR_SB_POOL_TYPE, (u8)d.pool_type) ||
        nla_put_u32(msg, DEVLINK_ATTR_SB_POOL_SIZE, d.size) ||
        nla_put_u8(msg, DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE, (u8)d.threshold_type) ||
        nla_put_u32(msg, DEVLINK_ATTR_SB_POOL_CELL_SIZE, d.cell_size)) {
        genlmsg_cancel(msg, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(msg, hdr);
    return 0;
}

// Occupancy is optional: the driver's -EOPNOTSUPP leaves it out.
int sb_occ_put(skbuff *msg, int err, u32 cur, u32 max)
{
    if (err == -EOPNOTSUPP)
        return 0;
    if (err)
        return err;
    // If the second value does not fit, the first is already in the message; the callers remove it
    // by cancelling from the header.
    if (nla_put_u32(msg, DEVLINK_ATTR_SB_OCC_CUR, cur) || nla_put_u32(msg, DEVLINK_ATTR_SB_OCC_MAX, max))
        return -EMSGSIZE;
    return 0;
}

int devlink_sb_port_pool_fill(skbuff *msg, devlink_instance *devlink, devlink_port_record *port,
                              devlink_sb_record *sb, u16 pool, u8 cmd, u32 portid, u32 seq, int flags)
{
    const devlink_driver_ops *ops = devlink->ops;
    u32 threshold = 0;
    int err = ops->sb_port_pool_get(port, sb->index, pool, &threshold);
    if (err)
        return err;
    void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_msg_add_handle(msg, devlink) || nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, port->index) ||
        nla_put_u32(msg, DEVLINK_ATTR_SB_INDEX, sb->index) || nla_put_u16(msg, DEVLINK_ATTR_SB_POOL_INDEX, pool) ||
        nla_put_u32(msg, DEVLINK_ATTR_SB_THRESHOLD, threshold)) {
        err = -EMSGSIZE;
        goto fail;
    }
    if (ops->sb_occ_port_pool_get) {
        u32 cur = 0, max = 0;
        // This query comes after the header, so an error other than -EOPNOTSUPP has to go through
        // fail to take back what was written.
        err = ops->sb_occ_port_pool_get(port, sb->index, pool, &cur, &max);
        err = sb_occ_put(msg, err, cur, max);
        if (err)
            goto fail;
    }
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return err;
}

int devlink_sb_tc_bind_fill(skbuff *msg, devlink_instance *devlink, devlink_port_record *port,
                            devlink_sb_record *sb, u16 tc, u8 type, u8 cmd, u32 portid, u32 seq, int flags)
{
    const devlink_driver_ops *ops = devlink->ops;
    u16 pool = 0;
    u32 threshold = 0;
    // The pool and threshold of a binding are not kept in the buffer record, so the driver
    // supplies both. As in the other fills, it is asked before anything is written.
    int err = ops->sb_tc_pool_bind_get(port, sb->index, tc, type, &pool, &threshold);
    if (err)
        return err;
    void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_msg_add_handle(msg, devlink) || nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, port->index) ||
        nla_put_u32(msg, DEVLINK_ATTR_SB_INDEX, sb->index) || nla_put_u16(msg, DEVLINK_ATTR_SB_TC_INDEX, tc) ||
        nla_put_u8(msg, DEVLINK_ATTR_SB_POOL_TYPE, type) || nla_put_u16(msg, DEVLINK_ATTR_SB_POOL_INDEX, pool) ||
        nla_put_u32(msg, DEVLINK_ATTR_SB_THRESHOLD, threshold)) {
        err = -EMSGSIZE;
        goto fail;
    }
    if (ops->sb_occ_tc_port_bind_get) {
        u32 cur = 0, max = 0;
        err = ops->sb_occ_tc_port_bind_get(port, sb->index, tc, type, &cur, &max);
        err = sb_occ_put(msg, err, cur, max);
        if (err)
            goto fail;
    }
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return err;
}

// A do reply built by fill into a fresh buffer.
template <typename F> int sb_reply(genl_request_info *info, F fill)
{
    skbuff *msg = genlmsg_new(DEVLINK_MSG_PAYLOAD, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    // The message belongs to this one reply, so an error from fill frees the buffer whole. On
    // success genlmsg_reply takes it over.
    const int err = fill(msg);
    if (err) {
        kfree_skb(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

// What one dump walks: every buffer of every instance of the requester's
// namespace, and what each command sends for a buffer.
enum class sb_walk { buffers, pools, port_pools, tc_binds };

// start is the item number to resume from and stays fixed during a call. idx runs on across
// buffers and instances and is not reset for each.
struct sb_dump_pos {
    long start, idx;
    u32 portid, seq;
};

// One item: skipped below the resume point, else filled. 1 when the rest
// of this buffer is to be skipped, 0 to go on, or an error.
template <typename F> int sb_dump_item(sb_dump_pos *p, F fill)
{
    // Skipped items must advance idx too, or it would never reach start. With start 5, items 0 to
    // 4 are counted without asking the driver.
    if (p->idx < p->start) {
        p->idx++;
        return 0;
    }
    const int err = fill();
    // 1 cannot be mistaken for a negative error code; the callers turn it into 0 so that the walk
    // moves on to the next buffer.
    if (err == -EOPNOTSUPP)
        return 1;
    if (err)
        return err;
    // Counting comes after a successful fill, so an item that did not fit keeps its number and is
    // the first one filled in the next call.
    p->idx++;
    return 0;
}

// Returns 0 when the walk may go on to the next buffer. Items must come in the same order in each
// call, because the resume point is nothing but a count.
int sb_dump_buffer(skbuff *msg, devlink_instance *devlink, devlink_sb_record *sb, sb_walk what, sb_dump_pos *p)
{
    const u16 pools = sb_pool_count(sb);
    int err = 0;
    switch (what) {
    case sb_walk::buffers:
        if (p->idx < p->start) {
            p->idx++;
            return 0;
        }
        err = devlink_sb_fill(msg, devlink, sb, DEVLINK_CMD_SB_NEW, p->portid, p->seq, NLM_F_MULTI);
        if (!err)
            p->idx++;
        return err;
    case sb_walk::pools:
        for (u16 pool = 0; pool < pools; pool++) {
            err = sb_dump_item(p, [&] {
                return devlink_sb_pool_fill(msg, devlink, sb, pool, DEVLINK_CMD_SB_POOL_NEW, p->portid, p->seq,
                                            NLM_F_MULTI);
            });
            if (err)
                return err > 0 ? 0 : err;
        }
        return 0;
    case sb_walk::port_pools: {
        devlink_port_record *port;
        // Pools run fastest: with 8 pools, pool 3 of the second port is item 11 of this buffer,
        // counted from 0.
        list_for_each_entry(port, &devlink->port_list, list)
            for (u16 pool = 0; pool < pools; pool++) {
                err = sb_dump_item(p, [&] {
                    return devlink_sb_port_pool_fill(msg, devlink, port, sb, pool, DEVLINK_CMD_SB_PORT_POOL_NEW,
                                                     p->portid, p->seq, NLM_F_MULTI);
                });
                if (err)
                    return err > 0 ? 0 : err;
            }
        return 0;
    }
    case sb_walk::tc_binds: {
        devlink_port_record *port;
        // A port lists its ingress classes, then its egress ones. With 8 and 4 of them it takes 12
        // items, and egress class 1 of the first port is item 9, counted from 0.
        list_for_each_entry(port, &devlink->port_list, list)
            for (u8 type = 0; type <= DEVLINK_SB_POOL_TYPE_EGRESS; type++) {
                const u16 tcs = type == DEVLINK_SB_POOL_TYPE_INGRESS ? sb->ingress_tc_count : sb->egress_tc_count;
                for (u16 tc = 0; tc < tcs; tc++) {
                    err = sb_dump_item(p, [&] {
                        return devlink_sb_tc_bind_fill(msg, devlink, port, sb, tc, type,
                                                       DEVLINK_CMD_SB_TC_POOL_BIND_NEW, p->portid, p->seq,
                                                       NLM_F_MULTI);
                    });
                    if (err)
                        return err > 0 ? 0 : err;
                }
            }
        return 0;
    }
    }
    return 0;
}

// The fill functions call these slots without testing them, so an instance lacking the one needed
// has to be left out of the dump.
bool sb_walk_supported(const devlink_driver_ops *ops, sb_walk what)
{
    switch (what) {
    case sb_walk::buffers:
        return true;
    case sb_walk::pools:
        return ops->sb_pool_get;
    case sb_walk::port_pools:
        return ops->sb_port_pool_get;
    case sb_walk::tc_binds:
        return ops->sb_tc_pool_bind_get;
    }
    return false;
}

int sb_dump(skbuff *msg, netlink_dump_context *cb, sb_walk what)
{
    // args[0] holds the item number where the previous call stopped and becomes start; idx counts
    // again from 0.
    sb_dump_pos p = {cb->args[0], 0, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq};
    net_namespace *net = devlink_dump_net(cb);
    int err = 0;
    mutex_lock(&devlink_registry_mutex);
    devlink_instance *devlink;
    list_for_each_entry(devlink, &devlink_registry, list)
    {
        if (!net_eq(devlink->net, net) || !sb_walk_supported(devlink->ops, what))
            continue;
        // The registry mutex is taken first and the instance's lock inside it; code that needs
        // both must keep this order. The inner lock keeps buffers from being registered or
        // unregistered during the walk.
        mutex_lock(&devlink->lock);
        devlink_sb_record *sb;
        list_for_each_entry(sb, &devlink->sb_list, list)
        {
            err = sb_dump_buffer(msg, devlink, sb, what, &p);
            if (err)
                break;
        }
        // The break above leaves just the buffer loop, so the lock is released here before the
        // error ends the outer walk.
        mutex_unlock(&devlink->lock);
        if (err)
            break;
    }
    mutex_unlock(&devlink_registry_mutex);
    cb->args[0] = p.idx;
    if (err && err != -EMSGSIZE)
        return err;
    // A positive length makes netlink call again, which is needed after a full buffer. The buffer
    // walk returns the length at its end as well and finishes when a further call adds nothing and
    // returns 0; the other walks finish with 0 at once.
    if (err || what == sb_walk::buffers)
        return (int)msg->len;
    return 0;
}

devlink_instance *info_devlink(genl_request_info *info) { return static_cast<devlink_instance *>(info->user_ptr[0]); }
// user_ptr[1] must hold the port; just the port-pool and class-binding commands read it.
devlink_port_record *info_port(genl_request_info *info)
{
    return static_cast<devlink_port_record *>(info->user_ptr[1]);
}

} // namespace

int devlink_sb_register(devlink_instance *devlink, u32 sb_index, u32 size, u16 ingress_pools_count,
                        u16 egress_pools_count, u16 ingress_tc_count, u16 egress_tc_count)
{
    int err = 0;
    mutex_lock(&devlink->lock);
    // The duplicate check and the insertion happen under one hold of the lock, so two
    // registrations cannot both claim an index.
    if (sb_find(devlink, sb_index)) {
        err = -EEXIST;
    } else {
        auto *sb = static_cast<devlink_sb_record *>(kzalloc(sizeof(devlink_sb_record), GFP_KERNEL));
        if (!sb) {
            err = -ENOMEM;
        } else {
            sb->index = sb_index;
            sb->size = size;
            sb->ingress_pools_count = ingress_pools_count;
            sb->egress_pools_count = egress_pools_count;
            sb->ingress_tc_count = ingress_tc_count;
            sb->egress_tc_count = egress_tc_count;
            // The record is linked once its fields are filled in. Its counts are the bounds for
            // later index checks, and no command here changes them.
            list_add_tail(&sb->list, &devlink->sb_list);
        }
    }
    mutex_unlock(&devlink->lock);
    return err;
}

void devlink_sb_unregister(devlink_instance *devlink, u32 sb_index)
{
    mutex_lock(&devlink->lock);
    devlink_sb_record *sb = sb_find(devlink, sb_index);
    if (WARN_ON(!sb)) {
        mutex_unlock(&devlink->lock);
        return;
    }
    // Unlinking needs the lock, because dumps walk this list under it. The free comes after the
    // unlock, when sb_find can no longer return the record.
    list_del(&sb->list);
    mutex_unlock(&devlink->lock);
    kfree(sb);
}

int devlink_sb_get_doit(skbuff *, genl_request_info *info)
{
    devlink_instance *devlink = info_devlink(info);
    devlink_sb_record *sb;
    int err = sb_from_info(devlink, info, &sb);
    if (err)
        return err;
    return sb_reply(info, [&](skbuff *msg) {
        return devlink_sb_fill(msg, devlink, sb, DEVLINK_CMD_SB_NEW, info->snd_portid, info->snd_seq, 0);
    });
}

int devlink_sb_get_dumpit(skbuff *msg, netlink_dump_context *cb) { return sb_dump(msg, cb, sb_walk::buffers); }

int devlink_sb_pool_get_doit(skbuff *, genl_request_info *info)
{
    devlink_instance *devlink = info_devlink(info);
    devlink_sb_record *sb;
    u16 pool;
    int err = sb_from_info(devlink, info, &sb);
    // A later check runs only while err is 0, so the first failure is the one returned and pool is
    // set whenever the code gets past the return below.
    if (!err)
        err = sb_pool_index_get(sb, info, &pool);
    if (err)
        return err;
    // The driver's slot is tested after the attributes, so a bad request gets -EINVAL or -ENODEV
    // even when the driver lacks the callback.
    if (!devlink->ops->sb_pool_get)
        return -EOPNOTSUPP;
    return sb_reply(info, [&](skbuff *msg) {
        return devlink_sb_pool_fill(msg, devlink, sb, pool, DEVLINK_CMD_SB_POOL_NEW, info->snd_portid,
                                    info->snd_seq, 0);
    });
}

int devlink_sb_pool_get_dumpit(skbuff *msg, netlink_dump_context *cb) { return sb_dump(msg, cb, sb_walk::pools); }

int devlink_sb_pool_set_doit(skbuff *, genl_request_info *info)
{
    devlink_instance *devlink = info_devlink(info);
    devlink_sb_record *sb;
    u16 pool;
    u32 size;
    int err = sb_from_info(devlink, info, &sb);
    if (!err)
        err = sb_pool_index_get(sb, info, &pool);
    if (!err) {
        const netlink_attribute *t = info->attrs[DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE];
        // A missing type and one above the highest known both give -EINVAL. This test is also what
        // allows the driver call below to read the same attribute again without a null check.
        err = t && nla_get_u8(t) <= DEVLINK_SB_THRESHOLD_TYPE_DYNAMIC ? 0 : -EINVAL;
    }
    if (!err)
        err = sb_u32_get(info, DEVLINK_ATTR_SB_POOL_SIZE, &size);
    if (err)
        return err;
    if (!devlink->ops->sb_pool_set)
        return -EOPNOTSUPP;
    // The new size goes to the driver and is not recorded here; a later get asks the driver again.
    return devlink->ops->sb_pool_set(devlink, sb->index, pool, size,
                                     nla_get_u8(info->attrs[DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE]), info->extack);
}

int devlink_sb_port_pool_get_doit(skbuff *, genl_request_info *info)
{
    devlink_instance *devlink = info_devlink(info);
    devlink_port_record *port = info_port(info);
    devlink_sb_record *sb;
    u16 pool;
    int err = sb_from_info(devlink, info, &sb);
    if (!err)
        err = sb_pool_index_get(sb, info, &pool);
    if (err)
        return err;
    if (!devlink->ops->sb_port_pool_get)
        return -EOPNOTSUPP;
    return sb_reply(info, [&](skbuff *msg) {
        return devlink_sb_port_pool_fill(msg, devlink, port, sb, pool, DEVLINK_CMD_SB_PORT_POOL_NEW,
                                         info->snd_portid, info->snd_seq, 0);
    });
}

int devlink_sb_port_pool_get_dumpit(skbuff *msg, netlink_dump_context *cb)
{
    return sb_dump(msg, cb, sb_walk::port_pools);
}

int devlink_sb_port_pool_set_doit(skbuff *, genl_request_info *info)
{
    devlink_instance *devlink = info_devlink(info);
    devlink_sb_record *sb;
    u16 pool;
    u32 threshold;
    int err = sb_from_info(devlink, info, &sb);
    if (!err)
        err = sb_pool_index_get(sb, info, &pool);
    // The threshold is read last, so pool and threshold are both set when the driver is called.
    if (!err)
        err = sb_u32_get(info, DEVLINK_ATTR_SB_THRESHOLD, &threshold);
    if (err)
        return err;
    if (!devlink->ops->sb_port_pool_set)
        return -EOPNOTSUPP;
    return devlink->ops->sb_port_pool_set(info_port(info), sb->index, pool, threshold, info->extack);
}

int devlink_sb_tc_bind_get_doit(skbuff *, genl_request_info *info)
{
    devlink_instance *devlink = info_devlink(info);
    devlink_port_record *port = info_port(info);
    devlink_sb_record *sb;
    u8 type;
    u16 tc;
    int err = sb_from_info(devlink, info, &sb);
    // The type has to come first, since the range of the class index depends on it.
    if (!err)
        err = sb_pool_type_get(info, &type);
    if (!err)
        err = sb_tc_index_get(sb, info, type, &tc);
    if (err)
        return err;
    if (!devlink->ops->sb_tc_pool_bind_get)
        return -EOPNOTSUPP;
    return sb_reply(info, [&](skbuff *msg) {
        return devlink_sb_tc_bind_fill(msg, devlink, port, sb, tc, type, DEVLINK_CMD_SB_TC_POOL_BIND_NEW,
                                       info->snd_portid, info->snd_seq, 0);
    });
}

int devlink_sb_tc_bind_get_dumpit(skbuff *msg, netlink_dump_context *cb) { return sb_dump(msg, cb, sb_walk::tc_binds); }

int devlink_sb_tc_bind_set_doit(skbuff *, genl_request_info *info)
{
    devlink_instance *devlink = info_devlink(info);
    devlink_sb_record *sb;
    u8 type;
    u16 tc, pool;
    u32 threshold;
    // The inputs are read in order of dependence: the buffer supplies the counts, the direction
    // picks the class count, and then class and pool are checked against their bounds before the
    // threshold is read.
    int err = sb_from_info(devlink, info, &sb);
    if (!err)
        err = sb_pool_type_get(info, &type);
    if (!err)
        err = sb_tc_index_get(sb, info, type, &tc);
    if (!err)
        err = sb_pool_index_get(sb, info, &pool);
    if (!err)
        err = sb_u32_get(info, DEVLINK_ATTR_SB_THRESHOLD, &threshold);
    if (err)
        return err;
    if (!devlink->ops->sb_tc_pool_bind_set)
        return -EOPNOTSUPP;
    // The driver's return code goes straight back as the command's result, and it gets extack for
    // a message of its own.
    return devlink->ops->sb_tc_pool_bind_set(info_port(info), sb->index, tc, type, pool, threshold, info->extack);
}

int devlink_sb_occ_snapshot_doit(skbuff *, genl_request_info *info)
{
    devlink_instance *devlink = info_devlink(info);
    devlink_sb_record *sb;
    int err = sb_from_info(devlink, info, &sb);
    if (err)
        return err;
    if (!devlink->ops->sb_occ_snapshot)
        return -EOPNOTSUPP;
    // The core stores no occupancy itself, so the driver is given the buffer's index and its
    // result is returned.
    return devlink->ops->sb_occ_snapshot(devlink, sb->index);
}

int devlink_sb_occ_max_clear_doit(skbuff *, genl_request_info *info)
{
    devlink_instance *devlink = info_devlink(info);
    devlink_sb_record *sb;
    int err = sb_from_info(devlink, info, &sb);
    if (err)
        return err;
    if (!devlink->ops->sb_occ_max_clear)
        return -EOPNOTSUPP;
    // Acts on a whole buffer: no port, pool or class is read from the request.
    return devlink->ops->sb_occ_max_clear(devlink, sb->index);
}
