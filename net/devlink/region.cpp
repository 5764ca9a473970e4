// Devlink regions: named memory areas of a device, each with a bounded list
// of snapshots labelled by ids that are allocated per instance and may label
// snapshots in several regions. User space lists regions, takes and deletes
// snapshots and reads them in chunks of at most 256 bytes.
#include <net/devlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// genlmsg_new adds the netlink and generic netlink headers back on top of this payload, so both
// are subtracted here to keep the whole message within NLMSG_GOODSIZE.
constexpr size_t DEVLINK_MSG_PAYLOAD = NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN;

void region_set_msg(netlink_ack_details *extack, const char *msg)
{
    if (extack)
        extack->msg = msg;
}

// The kind structure lives in port_ops for a port region and in ops otherwise, so region->port
// must be tested before either is read. The same test guards the snapshot and destructor callbacks
// elsewhere.
const char *region_name(const devlink_region_rec *region)
{
    return region->port ? region->port_ops->name : region->ops->name;
}

devlink_region_rec *region_find_name(list_head *list, const char *name)
{
    devlink_region_rec *r;
    list_for_each_entry(r, list, list)
        if (!strcmp(region_name(r), name))
            return r;
    return nullptr;
}

// Lookup by a name taken from a request. nla_strcmp compares within the attribute's length,
// whereas region_find_name takes an ordinary C string.
devlink_region_rec *region_find_attr(list_head *list, const netlink_attribute *name)
{
    devlink_region_rec *r;
    list_for_each_entry(r, list, list)
        if (!nla_strcmp(name, region_name(r)))
            return r;
    return nullptr;
}

devlink_snapshot_rec *snapshot_find(devlink_region_rec *region, u32 id)
{
    devlink_snapshot_rec *s;
    list_for_each_entry(s, &region->snapshot_list, list)
        if (s->id == id)
            return s;
    return nullptr;
}

// The region a request names: with a port index, among that port's.
// -ENODEV for an unknown port, -EINVAL for an unknown name.
devlink_region_rec *region_from_attrs(devlink_instance *devlink, const netlink_attribute *const *attrs)
{
    list_head *list = &devlink->region_list;
    if (attrs[DEVLINK_ATTR_PORT_INDEX]) {
        devlink_port_record *port = devlink_port_get_by_index(devlink, nla_get_u32(attrs[DEVLINK_ATTR_PORT_INDEX]));
        if (!port)
            return ERR_PTR<devlink_region_rec>(-ENODEV);
        // The port's list replaces the instance list instead of being searched as well. Names are
        // unique within one list, so a port region cannot be found without its port index, and the
        // same name may exist on several ports.
        list = &port->region_list;
    }
    devlink_region_rec *r = region_find_attr(list, attrs[DEVLINK_ATTR_REGION_NAME]);
    return r ? r : ERR_PTR<devlink_region_rec>(-EINVAL);
}

int region_head_put(skbuff *msg, devlink_region_rec *region)
{
    const char *name = region_name(region);
    if (devlink_msg_add_handle(msg, region->devlink))
        return -EMSGSIZE;
    if (region->port && nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, region->port->index))
        return -EMSGSIZE;
    // The length counts the terminating NUL, so the reader receives a complete C string.
    return nla_put(msg, DEVLINK_ATTR_REGION_NAME, (int)strlen(name) + 1, name) ? -EMSGSIZE : 0;
}

// Writes one region with its size and the ids of its snapshots as a single message. It either fits
// whole or returns -EMSGSIZE with nothing of it left in the buffer. A dump relies on that, because
// msg may already hold earlier regions.
int region_fill(skbuff *msg, devlink_region_rec *region, u8 cmd, u32 portid, u32 seq, int flags)
{
    void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    // Declared without initialisers ahead of the first goto, since C++ does not let a jump pass an
    // initialised declaration in the same scope.
    netlink_attribute *list;
    devlink_snapshot_rec *s;
    if (region_head_put(msg, region) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_REGION_SIZE, region->size, DEVLINK_ATTR_PAD))
        goto fail;
    // The outer nest is written even for a region without snapshots, which then shows up as an
    // empty list.
    list = devlink_nest_open(msg, DEVLINK_ATTR_REGION_SNAPSHOTS);
    if (!list)
        goto fail;
    list_for_each_entry(s, &region->snapshot_list, list)
    {
        netlink_attribute *one = devlink_nest_open(msg, DEVLINK_ATTR_REGION_SNAPSHOT);
        if (!one || nla_put_u32(msg, DEVLINK_ATTR_REGION_SNAPSHOT_ID, s->id))
            goto fail;
        nla_nest_end(msg, one);
    }
    nla_nest_end(msg, list);
    genlmsg_end(msg, hdr);
    return 0;
fail:
    // Trims the message back to where this header began, which also drops nests that are still
    // open.
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// A notification: the region with its size, or one snapshot with its id.
skbuff *devlink_region_msg_build(devlink_region_rec *region, devlink_snapshot_rec *snapshot, u8 cmd, u32 portid,
                                 u32 seq)
{
    skbuff *msg = genlmsg_new(DEVLINK_MSG_PAYLOAD, GFP_KERNEL);
    if (!msg)
        return ERR_PTR<skbuff>(-ENOMEM);
    void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, 0, cmd);
    if (!hdr || region_head_put(msg, region))
        goto fail;
    if (snapshot) {
        if (nla_put_u32(msg, DEVLINK_ATTR_REGION_SNAPSHOT_ID, snapshot->id))
            goto fail;
    } else if (nla_put_u64_64bit(msg, DEVLINK_ATTR_REGION_SIZE, region->size, DEVLINK_ATTR_PAD)) {
        goto fail;
    }
    genlmsg_end(msg, hdr);
    return msg;
fail:
    // Unlike region_fill, this function allocated the buffer itself, so it frees all of it and
    // hands back an error pointer.
    kfree_skb(msg);
    return ERR_PTR<skbuff>(-EMSGSIZE);
}

// Notifications are best effort: if the message cannot be built or sent, the change to the region
// or snapshot still stands. The region's name, port and devlink must be set by now, because they
// are written into the message.
void devlink_region_announce(devlink_region_rec *region, devlink_snapshot_rec *snapshot, u8 cmd)
{
    skbuff *msg = devlink_region_msg_build(region, snapshot, cmd, 0, 0);
    if (IS_ERR(msg))
        return;
    (void)genlmsg_multicast_netns(&devlink_family, region->devlink->net, msg, 0, 0, GFP_KERNEL);
}

// The xarray maps an id to a count of its holders, stored as a value entry. A new id starts at 1,
// which is the caller's own hold, to be given back through devlink_snapshot_id_release. Example:
// allocate (1), add snapshots to two regions (3), release the caller's hold (2), then remove both
// snapshots (1, then erased).
int snapshot_id_alloc(devlink_instance *devlink, u32 *id)
{
    return xa_alloc(&devlink->snapshot_ids, id, xa_mk_value(1), xa_limit_32b, GFP_KERNEL);
}

// Drops one hold and erases the id with the last one, making it available again. The load and the
// store are separate steps, so callers must not run concurrently for one instance;
// devlink_region_snapshot_id_put takes devlink->lock around it.
void devlink_snapshot_id_release(devlink_instance *devlink, u32 id)
{
    void *entry = xa_load(&devlink->snapshot_ids, id);
    if (WARN_ON(!entry) || WARN_ON(!xa_is_value(entry)))
        return;
    const unsigned long count = xa_to_value(entry);
    // A count of 0, as left by a request that chose its own id and then failed, is erased just
    // like a count of 1.
    if (count > 1)
        (void)xa_store(&devlink->snapshot_ids, id, xa_mk_value(count - 1), GFP_KERNEL);
    else
        (void)xa_erase(&devlink->snapshot_ids, id);
}

// Attaches data to the region under an id that must already be in snapshot_ids, and adds the
// snapshot's own hold on it. On success the region owns data and frees it through the destructor.
// On error data is untouched and still belongs to the caller, and neither the list nor the counter
// has changed.
int devlink_region_snapshot_add(devlink_region_rec *region, u8 *data, u32 id)
{
    devlink_instance *devlink = region->devlink;
    // cur_snapshots moves together with the list, so equality means full. A region created with a
    // maximum of 0 refuses every snapshot.
    if (region->cur_snapshots == region->max_snapshots)
        return -ENOSPC;
    if (snapshot_find(region, id))
        return -EEXIST;
    auto *s = static_cast<devlink_snapshot_rec *>(kzalloc(sizeof(devlink_snapshot_rec), GFP_KERNEL));
    if (!s)
        return -ENOMEM;
    void *entry = xa_load(&devlink->snapshot_ids, id);
    if (WARN_ON(!entry || !xa_is_value(entry))) {
        kfree(s);
        return -EINVAL;
    }
    const unsigned long count = xa_to_value(entry) + 1;
    WARN_ON(count > 2147483647ul);
    // The new count is stored before the snapshot is linked, so a failed store needs no more
    // undoing than freeing s.
    const int err = xa_err(xa_store(&devlink->snapshot_ids, id, xa_mk_value(count), GFP_KERNEL));
    if (err) {
        kfree(s);
        return err;
    }
    s->region = region;
    s->data = data;
    s->id = id;
    list_add_tail(&s->list, &region->snapshot_list);
    region->cur_snapshots++;
    devlink_region_announce(region, s, DEVLINK_CMD_REGION_NEW);
    return 0;
}

// Undoes devlink_region_snapshot_add. The announcement comes first, while the snapshot is intact,
// and s is freed last because its data and id are still needed for the destructor and the release.
// Callers walking the list need the safe iterator.
void devlink_region_snapshot_remove(devlink_region_rec *region, devlink_snapshot_rec *s)
{
    devlink_region_announce(region, s, DEVLINK_CMD_REGION_DEL);
    region->cur_snapshots--;
    list_del(&s->list);
    if (region->port)
        region->port_ops->destructor(s->data);
    else
        region->ops->destructor(s->data);
    devlink_snapshot_id_release(region->devlink, s->id);
    kfree(s);
}

// Shared by instance and port regions: list decides where the name must be unique, and ops must be
// of the kind that matches port, since it is cast on that basis.
devlink_region_rec *region_new(devlink_instance *devlink, devlink_port_record *port, list_head *list,
                               const char *name, const void *ops, u32 max_snapshots, u64 size)
{
    if (region_find_name(list, name))
        return ERR_PTR<devlink_region_rec>(-EEXIST);
    auto *region = static_cast<devlink_region_rec *>(kzalloc(sizeof(devlink_region_rec), GFP_KERNEL));
    if (!region)
        return ERR_PTR<devlink_region_rec>(-ENOMEM);
    region->devlink = devlink;
    region->port = port;
    if (port)
        region->port_ops = static_cast<const devlink_port_region_kind *>(ops);
    else
        region->ops = static_cast<const devlink_region_kind *>(ops);
    INIT_LIST_HEAD(&region->snapshot_list);
    region->max_snapshots = max_snapshots;
    region->size = size;
    // The region is linked and announced once its fields are filled in, because the announcement
    // reads its name and size.
    list_add_tail(&region->list, list);
    devlink_region_announce(region, nullptr, DEVLINK_CMD_REGION_NEW);
    return region;
}

// Command 44 once the region is known.
int region_snapshot_on_request(devlink_region_rec *region, genl_request_info *info)
{
    devlink_instance *devlink = region->devlink;
    netlink_ack_details *extack = info->extack;
    const netlink_attribute *id_attr = info->attrs[DEVLINK_ATTR_REGION_SNAPSHOT_ID];
    // The snapshot callback is optional, unlike the destructor, which both create functions insist
    // on.
    const bool has_snapshot = region->port ? region->port_ops->snapshot != nullptr : region->ops->snapshot != nullptr;
    if (!has_snapshot) {
        region_set_msg(extack, "devlink: The requested region does not support taking an immediate snapshot");
        return -EOPNOTSUPP;
    }
    // devlink_region_snapshot_add checks this again, but testing here avoids capturing data that
    // could not be stored.
    if (region->cur_snapshots == region->max_snapshots) {
        region_set_msg(extack, "devlink: The region has reached the maximum number of stored snapshots");
        return -ENOSPC;
    }
    u32 id;
    int err;
    if (id_attr) {
        id = nla_get_u32(id_attr);
        if (snapshot_find(region, id)) {
            region_set_msg(extack, "devlink: The requested snapshot id is already in use");
            return -EEXIST;
        }
        // A chosen id must be unused in the whole instance, not just in this region, so an id
        // labelling a snapshot elsewhere also gives -EEXIST. It is inserted with count 0: that is
        // still a non-null value entry, so the add accepts it and raises it to 1, the snapshot's
        // own hold. The request therefore has no hold of its own to drop on success.
        err = xa_insert(&devlink->snapshot_ids, id, xa_mk_value(0), GFP_KERNEL);
        if (err)
            return err == -EBUSY ? -EEXIST : err;
    } else {
        err = snapshot_id_alloc(devlink, &id);
        if (err) {
            region_set_msg(extack, "devlink: Failed to allocate a new snapshot id");
            return err;
        }
    }
    u8 *data = nullptr;
    if (region->port)
        err = region->port_ops->snapshot(region->port, region->port_ops, extack, &data);
    else
        err = region->ops->snapshot(devlink, region->ops, extack, &data);
    // A failed capture hands over no data to destroy, so just the id is given back: a count of 0
    // or 1 is erased either way.
    if (err) {
        devlink_snapshot_id_release(devlink, id);
        return err;
    }
    err = devlink_region_snapshot_add(region, data, id);
    if (err) {
        // The add did not take ownership, so the captured data has to be destroyed here before the
        // id is released.
        if (region->port)
            region->port_ops->destructor(data);
        else
            region->ops->destructor(data);
        devlink_snapshot_id_release(devlink, id);
        return err;
    }
    // With a chosen id the count is already exactly the snapshot's hold, and the requester knows
    // the id, so no reply is built.
    if (id_attr)
        return 0;
    // The requester learns the id it got from the reply.
    devlink_snapshot_rec *s = snapshot_find(region, id);
    skbuff *msg = devlink_region_msg_build(region, s, DEVLINK_CMD_REGION_NEW, info->snd_portid, info->snd_seq);
    err = IS_ERR(msg) ? (int)PTR_ERR(msg) : genlmsg_reply(msg, info);
    // If the requester cannot be told the id, the snapshot is taken away again. The count goes 1
    // (allocated), 2 (added), 1 (removed here), and the release below erases it. When the reply
    // succeeds, the release leaves 1 for the snapshot.
    if (err)
        devlink_region_snapshot_remove(region, s);
    // The snapshot holds the id now; this request's own hold goes, so that
    // deleting the snapshot frees the id.
    devlink_snapshot_id_release(devlink, id);
    return err;
}

// Writes the regions of one list from position start on. idx runs on across lists, so one number
// identifies a place in the whole dump. With start 3, positions 0 to 2 are counted but skipped. On
// an error idx stays at the region that did not fit, which is where the next call resumes.
int region_dump_list(skbuff *msg, list_head *list, long start, long *idx, u32 portid, u32 seq)
{
    devlink_region_rec *r;
    list_for_each_entry(r, list, list)
    {
        if (*idx < start) {
            (*idx)++;
            continue;
        }
        const int err = region_fill(msg, r, DEVLINK_CMD_REGION_GET, portid, seq, NLM_F_MULTI);
        if (err)
            return err;
        (*idx)++;
    }
    return 0;
}

// The read loop of command 46 once the message head is in place.
int region_read_chunks(skbuff *msg, const u8 *data, u64 *offset, u64 end)
{
    // Returns how many chunks were written; running out of room is not an error here. offset moves
    // on only after a chunk is complete, so it names the first byte not yet delivered.
    int put = 0;
    while (*offset < end) {
        // The last chunk may be short: with 1000 bytes from offset 0, three chunks of 256 are
        // followed by one of 232.
        const u32 len = (u32)(end - *offset < DEVLINK_REGION_READ_CHUNK_SIZE ? end - *offset
                                                                              : DEVLINK_REGION_READ_CHUNK_SIZE);
        netlink_attribute *chunk = devlink_nest_open(msg, DEVLINK_ATTR_REGION_CHUNK);
        if (!chunk)
            break;
        if (nla_put(msg, DEVLINK_ATTR_REGION_CHUNK_DATA, (int)len, data + *offset) ||
            nla_put_u64_64bit(msg, DEVLINK_ATTR_REGION_CHUNK_ADDR, *offset, DEVLINK_ATTR_PAD)) {
            // Removes just the chunk that did not fit, keeping the complete ones before it.
            nla_nest_cancel(msg, chunk);
            break;
        }
        nla_nest_end(msg, chunk);
        *offset += len;
        put++;
    }
    return put;
}

} // namespace

devlink_region_rec *devlink_region_create(devlink_instance *devlink, const devlink_region_kind *ops,
                                          u32 region_max_snapshots, u64 region_size)
{
    // The destructor is mandatory because snapshot removal calls it without checking.
    if (WARN_ON(!ops) || WARN_ON(!ops->destructor))
        return ERR_PTR<devlink_region_rec>(-EINVAL);
    mutex_lock(&devlink->lock);
    devlink_region_rec *r =
        region_new(devlink, nullptr, &devlink->region_list, ops->name, ops, region_max_snapshots, region_size);
    mutex_unlock(&devlink->lock);
    return r;
}

devlink_region_rec *devlink_port_region_create(devlink_port_record *port, const devlink_port_region_kind *ops,
                                               u32 region_max_snapshots, u64 region_size)
{
    if (WARN_ON(!ops) || WARN_ON(!ops->destructor))
        return ERR_PTR<devlink_region_rec>(-EINVAL);
    devlink_instance *devlink = port->devlink;
    mutex_lock(&devlink->lock);
    devlink_region_rec *r =
        region_new(devlink, port, &port->region_list, ops->name, ops, region_max_snapshots, region_size);
    mutex_unlock(&devlink->lock);
    return r;
}

// Removes the snapshots first, so their data is destroyed and their id holds are dropped while the
// region still exists. The region is then unlinked and announced as deleted, and freed last. The
// pointer is invalid afterwards.
void devlink_region_destroy(devlink_region_rec *region)
{
    devlink_instance *devlink = region->devlink;
    mutex_lock(&devlink->lock);
    devlink_snapshot_rec *s, *tmp;
    list_for_each_entry_safe(s, tmp, &region->snapshot_list, list)
        devlink_region_snapshot_remove(region, s);
    list_del(&region->list);
    devlink_region_announce(region, nullptr, DEVLINK_CMD_REGION_DEL);
    mutex_unlock(&devlink->lock);
    kfree(region);
}

// Gives the caller an id with one hold, to label snapshots in one or more regions. The caller
// pairs it with devlink_region_snapshot_id_put; snapshots added meanwhile keep the id alive
// through their own holds.
int devlink_region_snapshot_id_get(devlink_instance *devlink, u32 *id)
{
    mutex_lock(&devlink->lock);
    const int err = snapshot_id_alloc(devlink, id);
    mutex_unlock(&devlink->lock);
    return err;
}

void devlink_region_snapshot_id_put(devlink_instance *devlink, u32 id)
{
    mutex_lock(&devlink->lock);
    devlink_snapshot_id_release(devlink, id);
    mutex_unlock(&devlink->lock);
}

// The id must be held, normally from devlink_region_snapshot_id_get; an unknown one triggers a
// warning and -EINVAL. If this fails, the caller still has to free data.
int devlink_region_snapshot_create(devlink_region_rec *region, u8 *data, u32 snapshot_id)
{
    devlink_instance *devlink = region->devlink;
    mutex_lock(&devlink->lock);
    const int err = devlink_region_snapshot_add(region, data, snapshot_id);
    mutex_unlock(&devlink->lock);
    return err;
}

int devlink_region_get_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    if (!info->attrs[DEVLINK_ATTR_REGION_NAME])
        return -EINVAL;
    devlink_region_rec *region = region_from_attrs(devlink, info->attrs);
    if (IS_ERR(region))
        return (int)PTR_ERR(region);
    skbuff *msg = genlmsg_new(DEVLINK_MSG_PAYLOAD, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    // The single reply must hold the full list of snapshot ids, otherwise the request fails with
    // -EMSGSIZE.
    const int err = region_fill(msg, region, DEVLINK_CMD_REGION_GET, info->snd_portid, info->snd_seq, 0);
    if (err) {
        kfree_skb(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

// Lists the regions of all instances in the requester's namespace, instance regions before port
// regions, over as many calls as needed. args[0] carries the position between calls. Once
// everything has been skipped nothing is written, and the returned length of 0 ends the dump.
int devlink_region_get_dumpit(skbuff *msg, netlink_dump_context *cb)
{
    const long start = cb->args[0];
    long idx = 0;
    int err = 0;
    net_namespace *net = devlink_dump_net(cb);
    const u32 portid = netlink_cb(cb->skb)->portid;
    const u32 seq = cb->nlh->nlmsg_seq;
    mutex_lock(&devlink_registry_mutex);
    devlink_instance *devlink;
    list_for_each_entry(devlink, &devlink_registry, list)
    {
        if (!net_eq(devlink->net, net))
            continue;
        mutex_lock(&devlink->lock);
        err = region_dump_list(msg, &devlink->region_list, start, &idx, portid, seq);
        devlink_port_record *port;
        list_for_each_entry(port, &devlink->port_list, list)
        {
            // Also catches an error from the instance's own list above, so that no port region is
            // written after a region that did not fit.
            if (err)
                break;
            err = region_dump_list(msg, &port->region_list, start, &idx, portid, seq);
        }
        mutex_unlock(&devlink->lock);
        if (err)
            break;
    }
    mutex_unlock(&devlink_registry_mutex);
    cb->args[0] = idx;
    return (int)msg->len;
}

int devlink_region_new_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    if (!info->attrs[DEVLINK_ATTR_REGION_NAME]) {
        region_set_msg(info->extack, "devlink: No region name provided");
        return -EINVAL;
    }
    devlink_region_rec *region = region_from_attrs(devlink, info->attrs);
    if (IS_ERR(region)) {
        // Only an unknown name gets this text; -ENODEV for an unknown port is passed on without
        // one.
        if (PTR_ERR(region) == -EINVAL)
            region_set_msg(info->extack, "devlink: The requested region does not exist");
        return (int)PTR_ERR(region);
    }
    return region_snapshot_on_request(region, info);
}

int devlink_region_del_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    if (!info->attrs[DEVLINK_ATTR_REGION_NAME] || !info->attrs[DEVLINK_ATTR_REGION_SNAPSHOT_ID])
        return -EINVAL;
    devlink_region_rec *region = region_from_attrs(devlink, info->attrs);
    if (IS_ERR(region))
        return (int)PTR_ERR(region);
    devlink_snapshot_rec *s = snapshot_find(region, nla_get_u32(info->attrs[DEVLINK_ATTR_REGION_SNAPSHOT_ID]));
    if (!s)
        return -EINVAL;
    devlink_region_snapshot_remove(region, s);
    return 0;
}

// Each call fills one message with chunks and stores the next offset in cb->ctx; a later call that
// finds nothing left returns 0 and ends the dump. The registry mutex is taken before
// devlink->lock, the same order as in devlink_region_get_dumpit, so the two cannot deadlock
// against each other.
int devlink_region_read_dumpit(skbuff *msg, netlink_dump_context *cb)
{
    const netlink_attribute *const *attrs = genl_dumpit_info(cb)->attrs;
    mutex_lock(&devlink_registry_mutex);
    devlink_instance *devlink = devlink_find_by_handle(devlink_dump_net(cb), attrs);
    if (IS_ERR(devlink)) {
        mutex_unlock(&devlink_registry_mutex);
        return (int)PTR_ERR(devlink);
    }
    mutex_lock(&devlink->lock);
    int err = -EINVAL;
    devlink_region_rec *region = nullptr;
    const netlink_attribute *name = attrs[DEVLINK_ATTR_REGION_NAME];
    const netlink_attribute *addr = attrs[DEVLINK_ATTR_REGION_CHUNK_ADDR];
    const netlink_attribute *len = attrs[DEVLINK_ATTR_REGION_CHUNK_LEN];
    u64 next, start, end;
    void *hdr;
    netlink_attribute *chunks;
    devlink_snapshot_rec *s;
    if (!name || !attrs[DEVLINK_ATTR_REGION_SNAPSHOT_ID])
        goto out;
    region = region_from_attrs(devlink, attrs);
    if (IS_ERR(region)) {
        err = (int)PTR_ERR(region);
        goto out;
    }
    // The next offset lives in the dump state as 64 bits on every machine.
    memcpy(&next, cb->ctx, sizeof(next));
    // Without both an address and a length the whole region is read; one of them alone is ignored.
    end = region->size;
    start = next;
    if (addr && len) {
        const u64 a = nla_get_u64(addr);
        const u64 sum = a + nla_get_u64(len);
        // The end is clamped to the region. Example: size 1000, address 100, length 600 gives end
        // 700, read as 256 bytes at 100, 256 at 356 and 88 at 612. If the sum wraps around 64 bits
        // it lies below the address, so the first call has start above end and is refused below.
        end = sum > region->size ? region->size : sum;
        // A stored offset of 0 marks the first call, as a successful call has always moved past at
        // least one byte. Later calls continue from the stored offset and not from the requested
        // address.
        if (!next)
            start = a;
    }
    // Reached when the previous call delivered the last byte, and also on a first call for an
    // empty range.
    if (start == end) {
        err = 0;
        goto out;
    }
    hdr = genlmsg_put(msg, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, &devlink_family,
                      NLM_F_ACK | NLM_F_MULTI, DEVLINK_CMD_REGION_READ);
    if (!hdr) {
        err = -EMSGSIZE;
        goto out;
    }
    if (devlink_msg_add_handle(msg, devlink) ||
        (region->port && nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, region->port->index)) ||
        nla_put(msg, DEVLINK_ATTR_REGION_NAME, nla_len(name), nla_data(name))) {
        genlmsg_cancel(msg, hdr);
        err = -EMSGSIZE;
        goto out;
    }
    chunks = devlink_nest_open(msg, DEVLINK_ATTR_REGION_CHUNKS);
    if (!chunks) {
        genlmsg_cancel(msg, hdr);
        err = -EMSGSIZE;
        goto out;
    }
    s = snapshot_find(region, nla_get_u32(attrs[DEVLINK_ATTR_REGION_SNAPSHOT_ID]));
    // A call must make progress: if not even one chunk fits, returning the message would have the
    // dump repeat at the same offset forever. A start beyond the end, such as address 500 in a
    // region of 400 bytes, fails here too.
    if (!s || start >= end || !region_read_chunks(msg, s->data, &start, end)) {
        genlmsg_cancel(msg, hdr);
        err = -EINVAL;
        goto out;
    }
    memcpy(cb->ctx, &start, sizeof(start));
    nla_nest_end(msg, chunks);
    genlmsg_end(msg, hdr);
    err = (int)msg->len;
out:
    mutex_unlock(&devlink->lock);
    mutex_unlock(&devlink_registry_mutex);
    return err;
}
