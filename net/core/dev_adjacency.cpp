// Stacking links between devices: each link kept as an upper entry on the
// lower device and a lower entry on the upper device, counted, depth
// limited, mirrored as sysfs links; walks over the graph; the receive hook.
#include <morvu/netdevice.h>
#include <net/net_namespace.h>
#include <morvu/slab.h>
#include <morvu/sysfs.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/bug.h>

static netdev_adjacency *adj_find(net_device *adj_dev, list_head *adj_list)
{
    netdev_adjacency *adj;
    list_for_each_entry(adj, adj_list, list)
        if (adj->dev == adj_dev)
            return adj;
    return nullptr;
}

static void adj_link_name(char *buf, const char *prefix, const char *name)
{
    snprintf(buf, IFNAMSIZ + 7, "%s%s", prefix, name);
}

static bool is_own_list(net_device *dev, list_head *list)
{
    return list == &dev->adj_list.upper || list == &dev->adj_list.lower;
}

static const char *list_prefix(net_device *dev, list_head *list)
{
    return list == &dev->adj_list.upper ? "upper_" : "lower_";
}

static int adj_sysfs_link(net_device *dev, net_device *adj_dev, list_head *list)
{
    char name[IFNAMSIZ + 7];
    adj_link_name(name, list_prefix(dev, list), adj_dev->name);
    return sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, name);
}

static void adj_sysfs_unlink(net_device *dev, const char *adj_name, list_head *list)
{
    char name[IFNAMSIZ + 7];
    adj_link_name(name, list_prefix(dev, list), adj_name);
    sysfs_remove_link(&dev->dev.kobj, name);
}

// Links are only mirrored while both devices have sysfs objects.
static bool adj_has_sysfs(net_device *dev, net_device *adj_dev)
{
    return net_eq(dev_net(dev), dev_net(adj_dev)) && dev->dev.kobj.state_in_sysfs &&
           adj_dev->dev.kobj.state_in_sysfs;
}

static int adj_insert(net_device *dev, net_device *adj_dev, list_head *dev_list, void *private_, bool master)
{
    netdev_adjacency *adj = adj_find(adj_dev, dev_list);
    if (adj) {
        adj->ref_nr++;
        return 0;
    }
    adj = static_cast<netdev_adjacency *>(kmalloc(sizeof(*adj), GFP_KERNEL));
    if (!adj)
        return -ENOMEM;
    adj->dev = adj_dev;
    adj->master = master;
    adj->ref_nr = 1;
    adj->private_ = private_;
    adj->ignore = false;
    dev_hold(adj_dev);

    int ret;
    bool linked = false;
    if (is_own_list(dev, dev_list) && adj_has_sysfs(dev, adj_dev)) {
        ret = adj_sysfs_link(dev, adj_dev, dev_list);
        if (ret)
            goto free_adj;
        linked = true;
    }
    if (master) {
        if (dev->dev.kobj.state_in_sysfs) {
            ret = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, "master");
            if (ret)
                goto remove_symlinks;
        }
        list_add(&adj->list, dev_list);
    } else {
        list_add_tail(&adj->list, dev_list);
    }
    return 0;

remove_symlinks:
    if (linked)
        adj_sysfs_unlink(dev, adj_dev->name, dev_list);
free_adj:
    dev_put(adj_dev);
    kfree(adj);
    return ret;
}

static void adj_free_rcu(rcu_callback_node *head) { kfree(container_of(head, netdev_adjacency, rcu)); }

static void adj_remove(net_device *dev, net_device *adj_dev, u16 ref_nr, list_head *dev_list)
{
    netdev_adjacency *adj = adj_find(adj_dev, dev_list);
    if (!adj) {
        pr_err("Adjacency does not exist for device %s from %s\n", dev->name, adj_dev->name);
        WARN_ON(1);
        return;
    }
    if (adj->ref_nr > ref_nr) {
        adj->ref_nr = (u16)(adj->ref_nr - ref_nr);
        return;
    }
    if (adj->master && dev->dev.kobj.state_in_sysfs)
        sysfs_remove_link(&dev->dev.kobj, "master");
    if (is_own_list(dev, dev_list) && adj_has_sysfs(dev, adj_dev))
        adj_sysfs_unlink(dev, adj_dev->name, dev_list);
    list_del(&adj->list);
    dev_put(adj_dev);
    call_rcu(&adj->rcu, adj_free_rcu);
}

// Walks. An explicit stack keeps the depth bounded by the nesting limit.

using walk_fn = int (*)(net_device *dev, void *priv);

static int walk_all(net_device *dev, bool upper, bool honour_ignore, walk_fn fn, void *priv)
{
    struct frame {
        net_device *dev;
        list_head *iter;
    } stack[MAX_NEST_DEV + 1];
    int cur = 0;
    net_device *now = dev;
    list_head *iter = upper ? &dev->adj_list.upper : &dev->adj_list.lower;
    for (;;) {
        if (now != dev) {
            int ret = fn(now, priv);
            if (ret)
                return ret;
        }
        list_head *head = upper ? &now->adj_list.upper : &now->adj_list.lower;
        net_device *next = nullptr;
        while (iter->next != head) {
            netdev_adjacency *adj = list_entry(iter->next, netdev_adjacency, list);
            iter = iter->next;
            if (honour_ignore && adj->ignore)
                continue;
            next = adj->dev;
            break;
        }
        if (!next) {
            if (!cur)
                return 0;
            cur--;
            now = stack[cur].dev;
            iter = stack[cur].iter;
            // Back at a device: visit it again, as a depth-first walk does.
            continue;
        }
        if (cur >= MAX_NEST_DEV)
            return 0;
        stack[cur++] = {now, iter};
        now = next;
        iter = upper ? &now->adj_list.upper : &now->adj_list.lower;
    }
}

int netdev_walk_all_upper_dev_rcu(net_device *dev, walk_fn fn, void *priv) { return walk_all(dev, true, false, fn, priv); }
int netdev_walk_all_lower_dev_rcu(net_device *dev, walk_fn fn, void *priv) { return walk_all(dev, false, false, fn, priv); }
int netdev_walk_all_lower_dev(net_device *dev, walk_fn fn, void *priv) { return walk_all(dev, false, false, fn, priv); }

static int match_dev(net_device *dev, void *data) { return dev == data; }

bool netdev_has_upper_dev(net_device *dev, net_device *upper_dev)
{
    ASSERT_RTNL();
    return walk_all(dev, true, false, match_dev, upper_dev);
}

static bool has_upper_ignore(net_device *dev, net_device *upper_dev)
{
    return walk_all(dev, true, true, match_dev, upper_dev);
}

bool netdev_has_upper_dev_all_rcu(net_device *dev, net_device *upper_dev)
{
    return walk_all(dev, true, false, match_dev, upper_dev);
}

bool netdev_has_any_upper_dev(net_device *dev) { return !list_empty(&dev->adj_list.upper); }
bool netdev_has_any_lower_dev(net_device *dev) { return !list_empty(&dev->adj_list.lower); }

net_device *netdev_master_upper_dev_get(net_device *dev)
{
    ASSERT_RTNL();
    if (list_empty(&dev->adj_list.upper))
        return nullptr;
    netdev_adjacency *upper = list_first_entry(&dev->adj_list.upper, netdev_adjacency, list);
    return upper->master ? upper->dev : nullptr;
}

net_device *netdev_master_upper_dev_get_rcu(net_device *dev)
{
    list_head *first = READ_ONCE(dev->adj_list.upper.next);
    if (first == &dev->adj_list.upper)
        return nullptr;
    netdev_adjacency *upper = list_entry(first, netdev_adjacency, list);
    return upper->master ? upper->dev : nullptr;
}

static netdev_adjacency *next_lower(net_device *dev, list_head **iter)
{
    list_head *next = (*iter)->next;
    if (next == &dev->adj_list.lower)
        return nullptr;
    *iter = next;
    return list_entry(next, netdev_adjacency, list);
}

net_device *netdev_next_lower_dev_rcu(net_device *dev, list_head **iter)
{
    netdev_adjacency *lower = next_lower(dev, iter);
    return lower ? lower->dev : nullptr;
}

void *netdev_lower_get_next_private(net_device *dev, list_head **iter)
{
    netdev_adjacency *lower = next_lower(dev, iter);
    return lower ? lower->private_ : nullptr;
}

void *netdev_lower_get_next_private_rcu(net_device *dev, list_head **iter)
{
    return netdev_lower_get_next_private(dev, iter);
}

void *netdev_lower_get_first_private_rcu(net_device *dev)
{
    list_head *iter = &dev->adj_list.lower;
    return netdev_lower_get_next_private(dev, &iter);
}

void *netdev_adjacent_get_private(list_head *adj_list) { return list_entry(adj_list, netdev_adjacency, list)->private_; }

void *netdev_lower_dev_get_private(net_device *dev, net_device *lower_dev)
{
    if (!lower_dev)
        return nullptr;
    netdev_adjacency *lower = adj_find(lower_dev, &dev->adj_list.lower);
    return lower ? lower->private_ : nullptr;
}

net_device *netdev_get_xmit_slave(net_device *dev, skbuff *skb, bool all_slaves)
{
    if (!dev->dev_ops->ndo_get_xmit_slave)
        return nullptr;
    return dev->dev_ops->ndo_get_xmit_slave(dev, skb, all_slaves);
}

net_device *netdev_lower_get_next(net_device *dev, list_head **iter)
{
    list_head *next = (*iter)->next;
    if (next == &dev->adj_list.lower)
        return nullptr;
    *iter = next;
    return list_entry(next, netdev_adjacency, list)->dev;
}

net_device *netdev_upper_get_next_dev_rcu(net_device *dev, list_head **iter)
{
    list_head *next = (*iter)->next;
    if (next == &dev->adj_list.upper)
        return nullptr;
    *iter = next;
    return list_entry(next, netdev_adjacency, list)->dev;
}

// Levels.

static u8 upper_level_of(net_device *dev)
{
    u8 max = 0;
    netdev_adjacency *adj;
    list_for_each_entry(adj, &dev->adj_list.upper, list)
        if (!adj->ignore && adj->dev->upper_level > max)
            max = adj->dev->upper_level;
    return (u8)(max + 1);
}

static u8 lower_level_of(net_device *dev)
{
    u8 max = 0;
    netdev_adjacency *adj;
    list_for_each_entry(adj, &dev->adj_list.lower, list)
        if (!adj->ignore && adj->dev->lower_level > max)
            max = adj->dev->lower_level;
    return (u8)(max + 1);
}

static int update_upper_level(net_device *dev, void *)
{
    dev->upper_level = upper_level_of(dev);
    return 0;
}

static int update_lower_level(net_device *dev, void *)
{
    dev->lower_level = lower_level_of(dev);
    return 0;
}

static void update_levels(net_device *dev, net_device *upper_dev)
{
    update_upper_level(dev, nullptr);
    walk_all(dev, false, true, update_upper_level, nullptr);
    update_lower_level(upper_dev, nullptr);
    walk_all(upper_dev, true, true, update_lower_level, nullptr);
}

// Local address masks.

static void mask_collect(net_device *dev, net_device *upper, unsigned char *mask, int depth)
{
    if (depth > MAX_NEST_DEV)
        return;
    netdev_adjacency *adj;
    list_for_each_entry(adj, &upper->adj_list.upper, list) {
        for (unsigned int i = 0; i < dev->addr_len; i++)
            mask[i] |= adj->dev->dev_addr[i] ^ dev->dev_addr[i];
        mask_collect(dev, adj->dev, mask, depth + 1);
    }
}

static void mask_recompute(net_device *dev, int depth)
{
    if (depth > MAX_NEST_DEV)
        return;
    unsigned char mask[MAX_ADDR_LEN] = {};
    BUG_ON(dev->addr_len > MAX_ADDR_LEN);
    if (dev->dev_addr)
        mask_collect(dev, dev, mask, 0);
    memcpy(dev->local_addr_mask, mask, dev->addr_len);
    netdev_adjacency *adj;
    list_for_each_entry(adj, &dev->adj_list.lower, list)
        mask_recompute(adj->dev, depth + 1);
}

void dev_addr_mask_recompute(net_device *dev) { mask_recompute(dev, 0); }

// Linking.

static int adj_link(net_device *dev, net_device *upper_dev, void *private_, bool master)
{
    int ret = adj_insert(dev, upper_dev, &dev->adj_list.upper, private_, master);
    if (ret)
        return ret;
    ret = adj_insert(upper_dev, dev, &upper_dev->adj_list.lower, private_, false);
    if (ret) {
        adj_remove(dev, upper_dev, 1, &dev->adj_list.upper);
        return ret;
    }
    return 0;
}

static void adj_unlink(net_device *dev, net_device *upper_dev)
{
    adj_remove(dev, upper_dev, 1, &dev->adj_list.upper);
    adj_remove(upper_dev, dev, 1, &upper_dev->adj_list.lower);
}

static int __netdev_upper_dev_link(net_device *dev, net_device *upper_dev, bool master, void *upper_priv,
                                   void *upper_info, netlink_ack_info *extack)
{
    ASSERT_RTNL();
    if (dev == upper_dev)
        return -EBUSY;
    if (has_upper_ignore(upper_dev, dev))
        return -EBUSY;
    if (dev->lower_level + upper_dev->upper_level > MAX_NEST_DEV)
        return -EMLINK;
    if (master) {
        net_device *m = netdev_master_upper_dev_get(dev);
        if (m)
            return m == upper_dev ? -EEXIST : -EBUSY;
    } else if (has_upper_ignore(dev, upper_dev)) {
        return -EEXIST;
    }

    netdev_notifier_changeupper_info info = {{dev, extack}, upper_dev, master, true, upper_info};
    int ret = notifier_to_errno(call_netdevice_notifiers_record(NETDEV_PRECHANGEUPPER, &info.info));
    if (ret)
        return ret;
    ret = adj_link(dev, upper_dev, upper_priv, master);
    if (ret)
        return ret;
    dev_addr_mask_recompute(dev);
    ret = notifier_to_errno(call_netdevice_notifiers_record(NETDEV_CHANGEUPPER, &info.info));
    if (ret) {
        adj_unlink(dev, upper_dev);
        return ret;
    }
    update_levels(dev, upper_dev);
    return 0;
}

int netdev_upper_dev_link(net_device *dev, net_device *upper_dev, netlink_ack_info *extack)
{
    return __netdev_upper_dev_link(dev, upper_dev, false, nullptr, nullptr, extack);
}

int netdev_master_upper_dev_link(net_device *dev, net_device *upper_dev, void *upper_priv, void *upper_info,
                                 netlink_ack_info *extack)
{
    return __netdev_upper_dev_link(dev, upper_dev, true, upper_priv, upper_info, extack);
}

void netdev_upper_dev_unlink(net_device *dev, net_device *upper_dev)
{
    ASSERT_RTNL();
    netdev_notifier_changeupper_info info = {{dev, nullptr}, upper_dev,
                                             netdev_master_upper_dev_get(dev) == upper_dev, false, nullptr};
    (void)call_netdevice_notifiers_record(NETDEV_PRECHANGEUPPER, &info.info);
    adj_unlink(dev, upper_dev);
    dev_addr_mask_recompute(dev);
    (void)call_netdevice_notifiers_record(NETDEV_CHANGEUPPER, &info.info);
    update_levels(dev, upper_dev);
}

// Replacing one lower device by another.

static void adjacent_set_ignore(net_device *dev, net_device *upper_dev, bool val)
{
    if (netdev_adjacency *a = adj_find(upper_dev, &dev->adj_list.upper))
        a->ignore = val;
    if (netdev_adjacency *a = adj_find(dev, &upper_dev->adj_list.lower))
        a->ignore = val;
}

int netdev_adjacent_change_prepare(net_device *old_dev, net_device *new_dev, net_device *dev,
                                   netlink_ack_info *extack)
{
    if (!new_dev)
        return 0;
    if (old_dev && new_dev != old_dev)
        adjacent_set_ignore(old_dev, dev, true);
    int err = netdev_upper_dev_link(new_dev, dev, extack);
    if (err && old_dev && new_dev != old_dev)
        adjacent_set_ignore(old_dev, dev, false);
    return err;
}

void netdev_adjacent_change_commit(net_device *old_dev, net_device *new_dev, net_device *dev)
{
    if (!new_dev || !old_dev || new_dev == old_dev)
        return;
    adjacent_set_ignore(old_dev, dev, false);
    netdev_upper_dev_unlink(old_dev, dev);
}

void netdev_adjacent_change_abort(net_device *old_dev, net_device *new_dev, net_device *dev)
{
    if (!new_dev)
        return;
    if (old_dev && new_dev != old_dev)
        adjacent_set_ignore(old_dev, dev, false);
    netdev_upper_dev_unlink(new_dev, dev);
}

// Forward paths for flow offload.

int dev_fill_forward_path(const net_device *dev, const u8 *daddr, net_device_path_stack *stack)
{
    net_device_path_ctx ctx = {};
    ctx.dev = dev;
    memcpy(ctx.daddr, daddr, sizeof(ctx.daddr));
    stack->num_paths = 0;
    int ret = 0;
    while (ctx.dev && ctx.dev->dev_ops->ndo_fill_forward_path) {
        const net_device *last_dev = ctx.dev;
        if (stack->num_paths >= (int)NET_DEVICE_PATH_STACK_MAX) {
            WARN_ON_ONCE(1);
            return -1;
        }
        net_device_path *path = &stack->path[stack->num_paths++];
        memset(path, 0, sizeof(*path));
        ret = ctx.dev->dev_ops->ndo_fill_forward_path(&ctx, path);
        if (ret < 0)
            return -1;
        if (WARN_ON_ONCE(last_dev == ctx.dev))
            return -1;
    }
    if (!ctx.dev)
        return ret;
    if (stack->num_paths >= (int)NET_DEVICE_PATH_STACK_MAX)
        return -1;
    net_device_path *path = &stack->path[stack->num_paths++];
    memset(path, 0, sizeof(*path));
    path->type = 0;
    path->dev = ctx.dev;
    return ret;
}

// Sysfs links on rename and name-space moves.

void netdev_adjacent_rename_links(net_device *dev, const char *oldname)
{
    netdev_adjacency *iter;
    list_for_each_entry(iter, &dev->adj_list.upper, list) {
        if (!adj_has_sysfs(dev, iter->dev))
            continue;
        adj_sysfs_unlink(iter->dev, oldname, &iter->dev->adj_list.lower);
        (void)adj_sysfs_link(iter->dev, dev, &iter->dev->adj_list.lower);
    }
    list_for_each_entry(iter, &dev->adj_list.lower, list) {
        if (!adj_has_sysfs(dev, iter->dev))
            continue;
        adj_sysfs_unlink(iter->dev, oldname, &iter->dev->adj_list.upper);
        (void)adj_sysfs_link(iter->dev, dev, &iter->dev->adj_list.upper);
    }
}

void netdev_adjacent_del_links(net_device *dev)
{
    netdev_adjacency *iter;
    list_for_each_entry(iter, &dev->adj_list.upper, list) {
        if (!adj_has_sysfs(dev, iter->dev))
            continue;
        adj_sysfs_unlink(iter->dev, dev->name, &iter->dev->adj_list.lower);
        adj_sysfs_unlink(dev, iter->dev->name, &dev->adj_list.upper);
    }
    list_for_each_entry(iter, &dev->adj_list.lower, list) {
        if (!adj_has_sysfs(dev, iter->dev))
            continue;
        adj_sysfs_unlink(iter->dev, dev->name, &iter->dev->adj_list.upper);
        adj_sysfs_unlink(dev, iter->dev->name, &dev->adj_list.lower);
    }
}

void netdev_adjacent_add_links(net_device *dev)
{
    netdev_adjacency *iter;
    list_for_each_entry(iter, &dev->adj_list.upper, list) {
        if (!adj_has_sysfs(dev, iter->dev))
            continue;
        (void)adj_sysfs_link(iter->dev, dev, &iter->dev->adj_list.lower);
        (void)adj_sysfs_link(dev, iter->dev, &dev->adj_list.upper);
    }
    list_for_each_entry(iter, &dev->adj_list.lower, list) {
        if (!adj_has_sysfs(dev, iter->dev))
            continue;
        (void)adj_sysfs_link(iter->dev, dev, &iter->dev->adj_list.upper);
        (void)adj_sysfs_link(dev, iter->dev, &dev->adj_list.lower);
    }
}

// Receive hook.

bool netdev_is_rx_handler_busy(net_device *dev)
{
    ASSERT_RTNL();
    return dev && rcu_dereference_protected(dev->rx_handler, 1);
}

int netdev_rx_handler_register(net_device *dev, int (*rx_handler)(skbuff **), void *data)
{
    if (netdev_is_rx_handler_busy(dev))
        return -EBUSY;
    if (dev->priv_flags & IFF_NO_RX_HANDLER)
        return -EINVAL;
    rcu_assign_pointer(dev->rx_handler_data, data);
    rcu_assign_pointer(dev->rx_handler, rx_handler);
    return 0;
}

void netdev_rx_handler_unregister(net_device *dev)
{
    ASSERT_RTNL();
    dev->rx_handler = nullptr;
    synchronize_net();
    dev->rx_handler_data = nullptr;
}
