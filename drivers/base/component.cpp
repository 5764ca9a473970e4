// Aggregate components. One mutex covers every list and every bind and
// unbind callback, which run under it.
#include <morvu/component.h>
#include <morvu/device.h>
#include <morvu/devres.h>
#include <morvu/sysfs.h>
#include <morvu/seq_file.h>
#include <morvu/fs.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/init.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>

namespace {
struct component;

struct component_match_entry {
    void *data;
    int (*compare)(device *, void *);
    int (*compare_typed)(device *, int, void *);
    void (*release)(device *, void *);
    component *comp;
    bool duplicate;
};

struct component_master {
    list_head node;
    bool bound;
    const component_master_ops *ops;
    device *parent;
    component_match *match;
    dentry *debugfs;
};

struct component {
    list_head node;
    component_master *master;
    bool bound;
    const component_ops *ops;
    int subcomponent;
    device *dev;
};
} // namespace

struct component_match {
    size_t alloc;
    size_t num;
    component_match_entry *compare;
};

namespace {
DEFINE_MUTEX(component_lock);
constinit LIST_HEAD(component_list);
constinit LIST_HEAD(component_master_list);
dentry *component_debugfs_dir;


component_master *master_find(device *parent, const component_master_ops *ops)
{
    for (list_head *pos = component_master_list.next; pos != &component_master_list; pos = pos->next) {
        auto *m = container_of(pos, component_master, node);
        if (m->parent == parent && (!ops || m->ops == ops))
            return m;
    }
    return nullptr;
}

component *find_component(component_master *master, component_match_entry *mc)
{
    for (list_head *pos = component_list.next; pos != &component_list; pos = pos->next) {
        auto *c = container_of(pos, component, node);
        if (c->master && c->master != master)
            continue;
        if (mc->compare && mc->compare(c->dev, mc->data))
            return c;
        if (mc->compare_typed && mc->compare_typed(c->dev, c->subcomponent, mc->data))
            return c;
    }
    return nullptr;
}

int find_components(component_master *master)
{
    component_match *match = master->match;
    // Parts are matched in order; a match stays until the part is removed.
    for (size_t i = 0; i < match->num; i++) {
        component_match_entry *mc = &match->compare[i];
        if (match->compare[i].comp)
            continue;
        component *c = find_component(master, mc);
        if (!c)
            return -ENXIO;
        match->compare[i].duplicate = !!c->master;
        match->compare[i].comp = c;
        c->master = master;
    }
    return 0;
}

// Clears the entries of master that point at c.
void remove_component(component_master *master, component *c)
{
    for (size_t i = 0; i < master->match->num; i++)
        if (master->match->compare[i].comp == c)
            master->match->compare[i].comp = nullptr;
}

int try_to_bring_up_master(component_master *master, component *comp)
{
    if (master->bound)
        return 0;
    if (find_components(master))
        return 0;
    if (comp && comp->master != master)
        return 0;
    if (!devres_open_group(master->parent, nullptr, GFP_KERNEL))
        return -ENOMEM;
    int ret = master->ops->bind(master->parent);
    if (ret < 0) {
        (void)devres_release_group(master->parent, nullptr);
        if (ret != -EPROBE_DEFER)
            _dev_info(master->parent, "master bind failed: %d\n", ret);
        return ret;
    }
    master->bound = true;
    return 1;
}

int try_to_bring_up_masters(component *c)
{
    for (list_head *pos = component_master_list.next; pos != &component_master_list; pos = pos->next) {
        auto *m = container_of(pos, component_master, node);
        if (m->bound)
            continue;
        int ret = try_to_bring_up_master(m, c);
        if (ret != 0)
            return ret;
    }
    return 0;
}

void take_down_master(component_master *master)
{
    if (master->bound) {
        master->ops->unbind(master->parent);
        (void)devres_release_group(master->parent, nullptr);
        master->bound = false;
    }
}

void component_match_cleanup(device *dev, void *data)
{
    auto *match = static_cast<component_match *>(data);
    for (size_t i = 0; i < match->num; i++)
        if (match->compare[i].release)
            match->compare[i].release(dev, match->compare[i].data);
    kfree(match->compare);
}

int component_match_resize(component_match *match, size_t num)
{
    if (match->alloc == num)
        return 0;
    size_t bytes;
    if (__builtin_mul_overflow(num, sizeof(component_match_entry), &bytes))
        return -ENOMEM;
    auto *n = static_cast<component_match_entry *>(kmalloc(bytes, GFP_KERNEL));
    if (!n)
        return -ENOMEM;
    if (match->compare) {
        memcpy(n, match->compare, sizeof(*n) * min(match->num, num));
        kfree(match->compare);
    }
    match->compare = n;
    match->alloc = num;
    return 0;
}

void component_match_append(device *master, component_match **matchptr, void (*release)(device *, void *),
                            int (*compare)(device *, void *), int (*compare_typed)(device *, int, void *),
                            void *compare_data)
{
    component_match *match = *matchptr;
    if (IS_ERR(match))
        return;
    if (!match) {
        match = static_cast<component_match *>(
            devres_alloc(component_match_cleanup, sizeof(component_match), GFP_KERNEL));
        if (!match) {
            *matchptr = ERR_PTR<component_match>(-ENOMEM);
            return;
        }
        devres_add(master, match);
        *matchptr = match;
    }
    if (match->num == match->alloc && component_match_resize(match, match->alloc + 16)) {
        *matchptr = ERR_PTR<component_match>(-ENOMEM);
        return;
    }
    match->compare[match->num] = {compare_data, compare, compare_typed, release, nullptr, false};
    match->num++;
}

void component_master_free(component_master *master)
{
    debugfs_remove(master->debugfs);
    list_del(&master->node);
    component_match *match = master->match;
    for (size_t i = 0; i < match->num; i++)
        if (component *c = match->compare[i].comp)
            c->master = nullptr;
    kfree(master);
}

int component_bind(component *comp, component_master *master, void *data)
{
    // The master's group collects what the master itself takes for this
    // part; the part's own group (its id is the component) what it takes.
    if (!devres_open_group(master->parent, nullptr, GFP_KERNEL))
        return -ENOMEM;
    if (!devres_open_group(comp->dev, comp, GFP_KERNEL)) {
        (void)devres_release_group(master->parent, nullptr);
        return -ENOMEM;
    }
    int ret = comp->ops->bind(comp->dev, master->parent, data);
    if (!ret) {
        comp->bound = true;
        devres_close_group(comp->dev, nullptr);
        devres_remove_group(master->parent, nullptr);
        _dev_info(master->parent, "bound %s (ops %ps)\n", dev_name(comp->dev), comp->ops);
    } else {
        (void)devres_release_group(comp->dev, nullptr);
        (void)devres_release_group(master->parent, nullptr);
        if (ret != -EPROBE_DEFER)
            _dev_err(master->parent, "failed to bind %s (ops %ps): %d\n", dev_name(comp->dev), comp->ops, ret);
    }
    return ret;
}

void component_unbind(component *comp, component_master *master, void *data)
{
    WARN_ON(!comp->bound);
    if (comp->ops && comp->ops->unbind)
        comp->ops->unbind(comp->dev, master->parent, data);
    comp->bound = false;
    (void)devres_release_group(comp->dev, comp);
}

int component_add_internal(device *dev, const component_ops *ops, int subcomponent)
{
    auto *comp = static_cast<component *>(kzalloc(sizeof(component), GFP_KERNEL));
    if (!comp)
        return -ENOMEM;
    comp->ops = ops;
    comp->dev = dev;
    comp->subcomponent = subcomponent;
    mutex_lock(&component_lock);
    list_add_tail(&comp->node, &component_list);
    int ret = try_to_bring_up_masters(comp);
    if (ret < 0) {
        if (comp->master)
            remove_component(comp->master, comp);
        list_del(&comp->node);
        kfree(comp);
    }
    mutex_unlock(&component_lock);
    return ret < 0 ? ret : 0;
}

int component_devices_show(seq_file *s, component_master *m)
{
    seq_printf(s, "%-40s %20s\n", "master name", "status");
    seq_printf(s, "%.61s\n", "-------------------------------------------------------------");
    seq_printf(s, "%-40s %20s\n\n", dev_name(m->parent), m->bound ? "bound" : "not bound");
    seq_printf(s, "%-40s %20s\n", "device name", "status");
    seq_printf(s, "%.61s\n", "-------------------------------------------------------------");
    for (size_t i = 0; i < m->match->num; i++) {
        component *c = m->match->compare[i].comp;
        if (c)
            seq_printf(s, "%-40s %20s\n", dev_name(c->dev), c->bound ? "bound" : "not bound");
        else
            seq_printf(s, "%-40s %20s\n", "(unknown)", "not registered");
    }
    return 0;
}
} // namespace

void component_match_add_release(device *master, component_match **matchptr, void (*release)(device *, void *),
                                 int (*compare)(device *, void *), void *compare_data)
{
    component_match_append(master, matchptr, release, compare, nullptr, compare_data);
}

void component_match_add_typed(device *master, component_match **matchptr,
                               int (*compare_typed)(device *, int, void *), void *compare_data)
{
    component_match_append(master, matchptr, nullptr, nullptr, compare_typed, compare_data);
}

namespace {

int component_debug_open(inode *in, file *f) { return single_open(f, component_debug_show, in->i_private); }

constexpr file_operations component_debug_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = component_debug_open,
    .release = single_release,
};

} // namespace

int component_master_add_with_match(device *parent, const component_master_ops *ops, component_match *match)
{
    // The match may hold the error an add call stored, or nothing at all.
    if (IS_ERR(match))
        return (int)PTR_ERR(match);
    if (!match)
        return -EINVAL;
    int ret = component_match_resize(match, match->num);
    if (ret)
        return ret;
    auto *master = static_cast<component_master *>(kzalloc(sizeof(component_master), GFP_KERNEL));
    if (!master)
        return -ENOMEM;
    master->parent = parent;
    master->ops = ops;
    master->match = match;
    master->debugfs = debugfs_create_file(dev_name(parent), 0444, component_debugfs_dir, master, &component_debug_fops);
    mutex_lock(&component_lock);
    list_add(&master->node, &component_master_list);
    ret = try_to_bring_up_master(master, nullptr);
    if (ret < 0)
        component_master_free(master);
    mutex_unlock(&component_lock);
    return ret < 0 ? ret : 0;
}

void component_master_del(device *parent, const component_master_ops *ops)
{
    mutex_lock(&component_lock);
    if (component_master *master = master_find(parent, ops)) {
        take_down_master(master);
        component_master_free(master);
    }
    mutex_unlock(&component_lock);
}

int component_add(device *dev, const component_ops *ops) { return component_add_internal(dev, ops, 0); }

int component_add_typed(device *dev, const component_ops *ops, int subcomponent)
{
    if (WARN_ON(subcomponent == 0))
        return -EINVAL;
    return component_add_internal(dev, ops, subcomponent);
}

void component_del(device *dev, const component_ops *ops)
{
    component *comp = nullptr;
    mutex_lock(&component_lock);
    for (list_head *pos = component_list.next; pos != &component_list; pos = pos->next) {
        auto *c = container_of(pos, component, node);
        if (c->dev == dev && c->ops == ops) {
            list_del(&c->node);
            comp = c;
            break;
        }
    }
    if (comp && comp->master) {
        take_down_master(comp->master);
        remove_component(comp->master, comp);
    }
    mutex_unlock(&component_lock);
    WARN_ON(!comp);
    kfree(comp);
}

int component_bind_all(device *parent, void *data)
{
    WARN_ON(!mutex_is_locked(&component_lock));
    component_master *master = master_find(parent, nullptr);
    if (!master)
        return -EINVAL;
    size_t i;
    int ret = 0;
    for (i = 0; i < master->match->num; i++) {
        if (master->match->compare[i].duplicate)
            continue;
        ret = component_bind(master->match->compare[i].comp, master, data);
        if (ret)
            break;
    }
    if (ret) {
        while (i-- > 0)
            if (!master->match->compare[i].duplicate)
                component_unbind(master->match->compare[i].comp, master, data);
    }
    return ret;
}

void component_unbind_all(device *parent, void *data)
{
    WARN_ON(!mutex_is_locked(&component_lock));
    component_master *master = master_find(parent, nullptr);
    if (!master)
        return;
    for (size_t i = master->match->num; i-- > 0;)
        if (!master->match->compare[i].duplicate)
            component_unbind(master->match->compare[i].comp, master, data);
}

int component_debug_show(seq_file *s, void *)
{
    auto *m = static_cast<component_master *>(s->private_data);
    mutex_lock(&component_lock);
    int ret = component_devices_show(s, m);
    mutex_unlock(&component_lock);
    return ret;
}

int component_debug_show_for(seq_file *s, device *parent)
{
    mutex_lock(&component_lock);
    component_master *m = master_find(parent, nullptr);
    int ret = m ? component_devices_show(s, m) : -ENODEV;
    mutex_unlock(&component_lock);
    return ret;
}

int __init component_debug_start()
{
    component_debugfs_dir = debugfs_create_dir("device_component", nullptr);
    return 0;
}
core_startup_call(component_debug_start);
