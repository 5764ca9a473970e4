// Devlink resources: a tree of sizes a driver registers and the
// administrator may change within limits. A new size takes effect when the
// driver reads it back; a reload is refused while the requested sizes of a
// node's children add up to more than the node's own.
#include <net/devlink.h>
#include "list_reply.h"
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// Keeps two sizes for each resource, the one in use and the requested one, in a tree hanging off
// the instance. Registration links nodes under devlink->lock. A set request changes the requested
// size and refreshes the cached size_valid of the node and its parent, which
// devlink_resources_check_sizes reads over the whole tree before a reload. When the driver asks
// for a size, the requested one becomes the one in use. The dump writes a top-level resource with
// its whole subtree as one nested attribute.
void resource_set_msg(netlink_ack_details *extack, const char *msg)
{
    if (extack)
        extack->msg = msg;
}

// The children's requested sizes fit the node's own requested size.
bool resource_children_fit(const devlink_resource_node *resource)
{
    u64 sum = 0;
    const devlink_resource_node *child;
    list_for_each_entry(child, &resource->resource_list, list)
    {
        // A sum that wraps does not fit anything.
        if (sum + child->size_new < sum)
            return false;
        sum += child->size_new;
    }
    // Equal is allowed: children of 600 and 400 fit in 1000, while 600 and 500 do not.
    return sum <= resource->size_new;
}

void resource_size_valid_update(devlink_resource_node *resource)
{
    resource->size_valid = list_empty(&resource->resource_list) || resource_children_fit(resource);
}

// Recursive: a node nests its children inside itself. A failure at any depth makes the levels
// above cancel their nests too, so the message never keeps half a subtree.
int resource_nest_put(skbuff *msg, devlink_resource_node *resource)
{
    netlink_attribute *nest = devlink_nest_open(msg, DEVLINK_ATTR_RESOURCE);
    if (!nest)
        return -EMSGSIZE;
    const devlink_resource_limits &l = resource->size_params;
    const char *name = resource->name;
    if (nla_put(msg, DEVLINK_ATTR_RESOURCE_NAME, (int)strlen(name) + 1, name) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_RESOURCE_SIZE, resource->size, DEVLINK_ATTR_PAD) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_RESOURCE_ID, resource->id, DEVLINK_ATTR_PAD))
        goto fail;
    // The requested size is sent only while it differs from the one in use, which ends when the
    // driver reads it.
    if (resource->size != resource->size_new &&
        nla_put_u64_64bit(msg, DEVLINK_ATTR_RESOURCE_SIZE_NEW, resource->size_new, DEVLINK_ATTR_PAD))
        goto fail;
    if (resource->occ_get &&
        nla_put_u64_64bit(msg, DEVLINK_ATTR_RESOURCE_OCC, resource->occ_get(resource->occ_get_priv),
                          DEVLINK_ATTR_PAD))
        goto fail;
    if (nla_put_u64_64bit(msg, DEVLINK_ATTR_RESOURCE_SIZE_GRAN, l.size_granularity, DEVLINK_ATTR_PAD) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_RESOURCE_SIZE_MAX, l.size_max, DEVLINK_ATTR_PAD) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_RESOURCE_SIZE_MIN, l.size_min, DEVLINK_ATTR_PAD) ||
        nla_put_u8(msg, DEVLINK_ATTR_RESOURCE_UNIT, (u8)l.unit))
        goto fail;
    if (!list_empty(&resource->resource_list)) {
        if (nla_put_u8(msg, DEVLINK_ATTR_RESOURCE_SIZE_VALID, resource->size_valid))
            goto fail;
        // This inner nest needs no cancel of its own, because cancelling the outer one cuts off
        // everything after its start.
        netlink_attribute *children = devlink_nest_open(msg, DEVLINK_ATTR_RESOURCE_LIST);
        if (!children)
            goto fail;
        devlink_resource_node *child;
        list_for_each_entry(child, &resource->resource_list, list)
            if (resource_nest_put(msg, child))
                goto fail;
        nla_nest_end(msg, children);
    }
    nla_nest_end(msg, nest);
    return 0;
fail:
    nla_nest_cancel(msg, nest);
    return -EMSGSIZE;
}

// Frees the descendants but not the node passed in, which stays the caller's to unlink and free.
// The safe iterator is needed because the current entry is freed inside the loop.
void resources_free(devlink_resource_node *resource)
{
    devlink_resource_node *child, *tmp;
    list_for_each_entry_safe(child, tmp, &resource->resource_list, list)
    {
        resources_free(child);
        list_del(&child->list);
        kfree(child);
    }
}

} // namespace

// Searches depth-first below root, or through the whole device when root is null. It takes no lock
// itself; the register and size functions call it with devlink->lock held.
devlink_resource_node *devlink_resource_lookup(devlink_instance *devlink, devlink_resource_node *root, u64 id)
{
    list_head *list = root ? &root->resource_list : &devlink->resource_list;
    devlink_resource_node *r;
    list_for_each_entry(r, list, list)
    {
        if (r->id == id)
            return r;
        devlink_resource_node *found = devlink_resource_lookup(devlink, r, id);
        if (found)
            return found;
    }
    return nullptr;
}

// A parent id of 0 means top level. resource_name is stored as a pointer, so the string must
// outlive the resource, while size_params is copied.
int devlink_resource_register(devlink_instance *devlink, const char *resource_name, u64 resource_size,
                              u64 resource_id, u64 parent_resource_id, const devlink_resource_limits *size_params)
{
    mutex_lock(&devlink->lock);
    int err = 0;
    devlink_resource_node *parent = nullptr;
    list_head *list = &devlink->resource_list;
    auto *r = static_cast<devlink_resource_node *>(nullptr);
    // Ids must be unique over the whole tree, not just among siblings, because lookups go by id
    // alone.
    if (devlink_resource_lookup(devlink, nullptr, resource_id)) {
        err = -EINVAL;
        goto out;
    }
    r = static_cast<devlink_resource_node *>(kzalloc(sizeof(devlink_resource_node), GFP_KERNEL));
    if (!r) {
        err = -ENOMEM;
        goto out;
    }
    if (parent_resource_id) {
        parent = devlink_resource_lookup(devlink, nullptr, parent_resource_id);
        if (!parent) {
            kfree(r);
            err = -EINVAL;
            goto out;
        }
        list = &parent->resource_list;
    }
    r->name = resource_name;
    r->id = resource_id;
    r->size = resource_size;
    r->size_new = resource_size;
    r->size_valid = true;
    r->parent = parent;
    r->size_params = *size_params;
    INIT_LIST_HEAD(&r->resource_list);
    list_add_tail(&r->list, list);
out:
    mutex_unlock(&devlink->lock);
    return err;
}

void devlink_resources_unregister(devlink_instance *devlink, devlink_resource_node *resource)
{
    // With a node given, its descendants go and the node itself stays; this branch takes no lock.
    // A null node clears the whole device under devlink->lock.
    if (resource) {
        resources_free(resource);
        return;
    }
    mutex_lock(&devlink->lock);
    devlink_resource_node *r, *tmp;
    list_for_each_entry_safe(r, tmp, &devlink->resource_list, list)
    {
        resources_free(r);
        list_del(&r->list);
        kfree(r);
    }
    mutex_unlock(&devlink->lock);
}

// Reading also commits: with size 1000 and size_new 2000, the driver gets 2000 and size becomes
// 2000. An unknown id gives -EINVAL and leaves the output untouched.
int devlink_resource_size_get(devlink_instance *devlink, u64 resource_id, u64 *p_resource_size)
{
    mutex_lock(&devlink->lock);
    devlink_resource_node *r = devlink_resource_lookup(devlink, nullptr, resource_id);
    int err = -EINVAL;
    if (r) {
        *p_resource_size = r->size_new;
        r->size = r->size_new;
        err = 0;
    }
    mutex_unlock(&devlink->lock);
    return err;
}

void devlink_resource_occ_get_register(devlink_instance *devlink, u64 resource_id,
                                       devlink_resource_occ_get_t *occ_get, void *occ_get_priv)
{
    mutex_lock(&devlink->lock);
    devlink_resource_node *r = devlink_resource_lookup(devlink, nullptr, resource_id);
    // A callback already present draws a warning and is replaced all the same; an unknown id draws
    // one and changes nothing.
    if (!WARN_ON(!r)) {
        WARN_ON(r->occ_get);
        r->occ_get = occ_get;
        r->occ_get_priv = occ_get_priv;
    }
    mutex_unlock(&devlink->lock);
}

void devlink_resource_occ_get_unregister(devlink_instance *devlink, u64 resource_id)
{
    mutex_lock(&devlink->lock);
    devlink_resource_node *r = devlink_resource_lookup(devlink, nullptr, resource_id);
    if (!WARN_ON(!r)) {
        WARN_ON(!r->occ_get);
        r->occ_get = nullptr;
        r->occ_get_priv = nullptr;
    }
    mutex_unlock(&devlink->lock);
}

// Relies on the cached flags and does not add sizes up again. A given node's own flag is not
// tested, just those below it.
int devlink_resources_check_sizes(devlink_instance *devlink, devlink_resource_node *resource)
{
    list_head *list = resource ? &resource->resource_list : &devlink->resource_list;
    devlink_resource_node *child;
    list_for_each_entry(child, list, list)
        if (!child->size_valid || devlink_resources_check_sizes(devlink, child))
            return -EINVAL;
    return 0;
}

int devlink_resource_set_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    const netlink_attribute *id = info->attrs[DEVLINK_ATTR_RESOURCE_ID];
    const netlink_attribute *size_attr = info->attrs[DEVLINK_ATTR_RESOURCE_SIZE];
    if (!id || !size_attr)
        return -EINVAL;
    devlink_resource_node *r = devlink_resource_lookup(devlink, nullptr, nla_get_u64(id));
    if (!r)
        return -EINVAL;
    const u64 size = nla_get_u64(size_attr);
    const devlink_resource_limits &l = r->size_params;
    bool ok = true;
    // Every check runs; the message is that of the last one failing.
    if (size > l.size_max) {
        resource_set_msg(info->extack, "devlink: Size larger than maximum");
        ok = false;
    }
    if (size < l.size_min) {
        resource_set_msg(info->extack, "devlink: Size smaller than minimum");
        ok = false;
    }
    // Dividing by a granularity of 0 would trap; only 0 is a multiple of 0.
    if (l.size_granularity ? size % l.size_granularity != 0 : size != 0) {
        resource_set_msg(info->extack, "devlink: Wrong granularity");
        ok = false;
    }
    if (!ok)
        return -EINVAL;
    // The new size counts twice: as room for the node's children and as a share of its parent's.
    // Higher ancestors need no update, since the parent's own requested size has not changed. A
    // total that does not fit is still stored; it turns size_valid false and so blocks a reload.
    r->size_new = size;
    resource_size_valid_update(r);
    if (r->parent)
        resource_size_valid_update(r->parent);
    return 0;
}

int devlink_resource_dump_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    if (list_empty(&devlink->resource_list))
        return -EOPNOTSUPP;
    devlink_list_reply reply{info, devlink, DEVLINK_CMD_RESOURCE_DUMP, DEVLINK_ATTR_RESOURCE_LIST};
    // The position is captured by reference, so it carries over from one call of the lambda to the
    // next.
    list_head *pos = devlink->resource_list.next;
    return reply.run([&](skbuff *msg) {
        if (pos == &devlink->resource_list)
            return 1;
        // pos stays on a resource that did not fit, so another call would try the same one again.
        if (resource_nest_put(msg, list_entry(pos, devlink_resource_node, list)))
            return -EMSGSIZE;
        pos = pos->next;
        return 0;
    });
}
