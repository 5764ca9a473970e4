// The rdma controller: per cgroup and per registered device, limits and
// usages of device handles and objects. A pool exists only while it holds
// a usage or a limit other than "max".
#include <morvu/cgroup.h>
#include <morvu/cgroup_rdma.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/kernfs.h>
#include <morvu/kstrtox.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

// Charges device handles and objects at each level from a cgroup up to and including the root, and
// rolls back when a level refuses. The counts live in pools, one per pair of cgroup and device,
// created by the first charge or limit write that needs them. rdma_cgroup_lock guards the device
// list, both pool lists and the pool contents. A successful charge also keeps a reference on the
// cgroup state, which rdmacg_uncharge drops, so charge and uncharge must pair up with the same
// state, device and kind.
constexpr int RDMA_MAX = 2147483647;

static constexpr const char *rdma_kind_names[RDMACG_RESOURCE_MAX] = {"hca_handle", "hca_object"};

struct rdma_cgroup_state {
    cgroup_controller_state css;
    list_head rpools;
};

// usage_sum adds up the usage of all kinds, and num_max_cnt counts the kinds whose max is
// RDMA_MAX. Together they tell without a scan whether the pool still holds anything.
struct rdma_resource_pool {
    rdma_cgroup_device *device;
    struct {
        int max;
        int usage;
    } resources[RDMACG_RESOURCE_MAX];
    // Each pool sits on two lists: this one serves lookups by cgroup, dev_node lets
    // rdmacg_unregister_device find the pools of its device.
    list_head cg_node;
    list_head dev_node;
    u64 usage_sum;
    int num_max_cnt;
};

static constinit list_head rdma_device_list = LIST_HEAD_INIT(rdma_device_list);
// A mutex fits because pools are allocated with GFP_KERNEL, which may sleep, while it is held.
static constinit DEFINE_MUTEX(rdma_cgroup_lock);

rdma_cgroup_state *rdmacg_of(cgroup_controller_state *css)
{
    return css ? container_of(css, rdma_cgroup_state, css) : nullptr;
}

static rdma_cgroup_state *rdmacg_parent(rdma_cgroup_state *cg) { return rdmacg_of(cg->css.parent); }

// Later changes of max go through here to keep num_max_cnt right: from 5 to RDMA_MAX adds 1, from
// RDMA_MAX to 5 subtracts 1, from 5 to 7 changes nothing.
static void pool_set_max(rdma_resource_pool *rpool, int kind, int value)
{
    const bool was_max = rpool->resources[kind].max == RDMA_MAX;
    rpool->resources[kind].max = value;
    const bool is_max = value == RDMA_MAX;
    rpool->num_max_cnt += static_cast<int>(is_max) - static_cast<int>(was_max);
}

static void pool_free(rdma_resource_pool *rpool)
{
    list_del(&rpool->cg_node);
    list_del(&rpool->dev_node);
    kfree(rpool);
}

// Call with the lock held, and do not touch rpool afterwards, as it may be gone.
static void pool_free_if_unused(rdma_resource_pool *rpool)
{
    if (rpool->usage_sum == 0 && rpool->num_max_cnt == RDMACG_RESOURCE_MAX)
        pool_free(rpool);
}

// Null means that the cgroup has no usage and no limit for this device.
static rdma_resource_pool *pool_find_locked(rdma_cgroup_state *cg, rdma_cgroup_device *device)
{
    rdma_resource_pool *rpool;
    list_for_each_entry(rpool, &cg->rpools, cg_node)
        if (rpool->device == device)
            return rpool;
    return nullptr;
}

static rdma_resource_pool *rdma_pool_get_locked(rdma_cgroup_state *cg, rdma_cgroup_device *device)
{
    if (rdma_resource_pool *rpool = pool_find_locked(cg, device))
        return rpool;
    auto *rpool = static_cast<rdma_resource_pool *>(kzalloc(sizeof(rdma_resource_pool), GFP_KERNEL));
    if (!rpool)
        return nullptr;
    rpool->device = device;
    for (auto &r : rpool->resources)
        r.max = RDMA_MAX;
    // Must agree with the loop above, which sets max directly and not through pool_set_max.
    rpool->num_max_cnt = RDMACG_RESOURCE_MAX;
    list_add_tail(&rpool->cg_node, &cg->rpools);
    list_add_tail(&rpool->dev_node, &device->rpools);
    return rpool;
}

// From cg up to, not including, stop; the caller's reference on cg goes.
static void rdma_uncharge_chain(rdma_cgroup_state *cg, rdma_cgroup_device *device, rdma_cgroup_state *stop, int kind)
{
    mutex_lock(&rdma_cgroup_lock);
    for (rdma_cgroup_state *p = cg; p != stop; p = rdmacg_parent(p)) {
        rdma_resource_pool *rpool = pool_find_locked(p, device);
        // Unregistering a device frees its pools even with usage in them, so a late uncharge can
        // arrive here. The remaining levels and the reference are still handled.
        if (!rpool) {
            pr_warn("Invalid device %p or rdma cgroup %p\n", static_cast<void *>(device), static_cast<void *>(p));
            continue;
        }
        WARN_ON_ONCE(--rpool->resources[kind].usage < 0);
        rpool->usage_sum--;
        // May free rpool; the walk goes on through the cgroup's parent and does not need it.
        pool_free_if_unused(rpool);
    }
    mutex_unlock(&rdma_cgroup_lock);
    // Dropped last, because the walk above reads cg and its ancestors.
    css_ref_put(&cg->css);
}

// On success each level up to the root is charged and one reference on cg stays with the charge.
// On failure both are given back. The caller must keep cg alive until the reference is taken here.
int rdmacg_try_charge_state(rdma_cgroup_state *cg, rdma_cgroup_device *device, int kind)
{
    if (kind < 0 || kind >= RDMACG_RESOURCE_MAX)
        return -EINVAL;
    css_ref_get(&cg->css);
    int ret = 0;
    rdma_cgroup_state *p;
    mutex_lock(&rdma_cgroup_lock);
    for (p = cg; p; p = rdmacg_parent(p)) {
        rdma_resource_pool *rpool = rdma_pool_get_locked(p, device);
        if (!rpool) {
            ret = -ENOMEM;
            break;
        }
        // A usage equal to max is allowed: with max 2 the second charge passes and the third gives
        // -EAGAIN. The test comes before the increment, so the refusing level itself needs no
        // rollback.
        if (rpool->resources[kind].usage + 1 > rpool->resources[kind].max) {
            ret = -EAGAIN;
            break;
        }
        rpool->resources[kind].usage++;
        rpool->usage_sum++;
    }
    mutex_unlock(&rdma_cgroup_lock);
    if (!ret)
        return 0;
    // A pool made for the refusing level holds nothing: let it go again.
    if (p) {
        mutex_lock(&rdma_cgroup_lock);
        if (rdma_resource_pool *rpool = pool_find_locked(p, device))
            pool_free_if_unused(rpool);
        mutex_unlock(&rdma_cgroup_lock);
    }
    // p is the level that failed and was not charged, so the rollback stops before it. If cg
    // itself failed, the walk is empty and only the reference is dropped.
    rdma_uncharge_chain(cg, device, p, kind);
    return ret;
}

int rdmacg_try_charge(rdma_cgroup_state **rdmacg, rdma_cgroup_device *device, int kind)
{
    if (kind < 0 || kind >= RDMACG_RESOURCE_MAX)
        return -EINVAL;
    rdma_cgroup_state *cg;
    // A state going away is looked up again until a live one answers.
    while (true) {
        rcu_read_lock();
        cgroup_controller_state *css = task_css_bundle(get_current())->subsys[rdma_cgrp_id];
        // The RCU section keeps css valid between reading it from the task's bundle and taking the
        // reference.
        const bool live = css_ref_tryget_online(css);
        rcu_read_unlock();
        if (live) {
            cg = rdmacg_of(css);
            break;
        }
        cond_resched();
    }
    int ret = rdmacg_try_charge_state(cg, device, kind);
    // Drops only the lookup's reference. After a successful charge the one taken in
    // rdmacg_try_charge_state still keeps cg alive for the caller.
    css_ref_put(&cg->css);
    // The output is written on success only; after an error the caller's pointer is unchanged.
    if (!ret)
        *rdmacg = cg;
    return ret;
}

void rdmacg_uncharge(rdma_cgroup_state *rdmacg, rdma_cgroup_device *device, int kind)
{
    if (kind < 0 || kind >= RDMACG_RESOURCE_MAX)
        return;
    // A null stop takes the walk through the root, matching a complete charge.
    rdma_uncharge_chain(rdmacg, device, nullptr, kind);
}

void rdmacg_register_device(rdma_cgroup_device *device)
{
    // Both list heads must be ready before the device becomes visible on rdma_device_list.
    INIT_LIST_HEAD(&device->dev_node);
    INIT_LIST_HEAD(&device->rpools);
    mutex_lock(&rdma_cgroup_lock);
    list_add_tail(&device->dev_node, &rdma_device_list);
    mutex_unlock(&rdma_cgroup_lock);
}

void rdmacg_unregister_device(rdma_cgroup_device *device)
{
    mutex_lock(&rdma_cgroup_lock);
    list_del_init(&device->dev_node);
    rdma_resource_pool *rpool, *tmp;
    // The safe form is needed because pool_free unlinks and frees the entry that the loop stands
    // on.
    list_for_each_entry_safe(rpool, tmp, &device->rpools, dev_node)
        pool_free(rpool);
    mutex_unlock(&rdma_cgroup_lock);
}

// ---- files ----

static int rdma_value_parse(char *value, int *out)
{
    // 2147483647 parses as a number but equals RDMA_MAX, so it also means no limit.
    if (!kstrtoint(value, 10, out))
        return *out < 0 ? -EINVAL : 0;
    // Any initial part of "max", the empty one included.
    if (strlen(value) <= 3 && !strncmp(value, "max", strlen(value))) {
        *out = RDMA_MAX;
        return 0;
    }
    return -EINVAL;
}

// Takes a device name followed by items such as "hca_handle=2 hca_object=max". All items are
// parsed before the lock is taken, so a bad one leaves the limits untouched. text is cut up in
// place.
int rdmacg_limits_write(rdma_cgroup_state *cg, char *text)
{
    text = strim(text);
    char *dev_name = strsep(&text, " ");
    if (!dev_name || !*dev_name)
        return -EINVAL;
    int limits[RDMACG_RESOURCE_MAX];
    bool given[RDMACG_RESOURCE_MAX] = {};
    char *item;
    // strsep returns an empty item between two adjacent spaces, which is skipped. If a kind is
    // given twice, the last value wins.
    while ((item = strsep(&text, " "))) {
        if (!*item)
            continue;
        char *value = strchr(item, '=');
        if (!value)
            return -EINVAL;
        *value++ = 0;
        int kind = -1;
        for (int k = 0; k < RDMACG_RESOURCE_MAX; k++)
            if (!strcmp(item, rdma_kind_names[k]))
                kind = k;
        if (kind < 0 || rdma_value_parse(value, &limits[kind]))
            return -EINVAL;
        given[kind] = true;
    }
    mutex_lock(&rdma_cgroup_lock);
    rdma_cgroup_device *device = nullptr, *d;
    list_for_each_entry(d, &rdma_device_list, dev_node)
        if (!strcmp(d->name, dev_name)) {
            device = d;
            break;
        }
    int ret = 0;
    if (!device) {
        ret = -ENODEV;
    } else if (rdma_resource_pool *rpool = rdma_pool_get_locked(cg, device)) {
        // Kinds not named in the text keep their limit. A new max below the current usage is
        // accepted and only blocks further charges.
        for (int k = 0; k < RDMACG_RESOURCE_MAX; k++)
            if (given[k])
                pool_set_max(rpool, k, limits[k]);
        // Setting the last limit back to max, or naming a device without items, can leave a pool
        // that holds nothing.
        pool_free_if_unused(rpool);
    } else {
        ret = -ENOMEM;
    }
    mutex_unlock(&rdma_cgroup_lock);
    return ret;
}

int rdmacg_print(rdma_cgroup_state *cg, bool limits, char *buf, unsigned long len)
{
    size_t n = 0;
    mutex_lock(&rdma_cgroup_lock);
    rdma_cgroup_device *device;
    list_for_each_entry(device, &rdma_device_list, dev_node) {
        // scnprintf returns the characters really stored, so n stays below len and output that
        // does not fit is cut off.
        n += scnprintf(buf + n, len - n, "%s ", device->name);
        rdma_resource_pool *rpool = pool_find_locked(cg, device);
        for (int k = 0; k < RDMACG_RESOURCE_MAX; k++) {
            // A missing pool reads as "max" for limits and 0 for usage, the same as an empty pool
            // would.
            int v = rpool ? (limits ? rpool->resources[k].max : rpool->resources[k].usage) : (limits ? RDMA_MAX : 0);
            if (v == RDMA_MAX)
                n += scnprintf(buf + n, len - n, "%s=max ", rdma_kind_names[k]);
            else
                n += scnprintf(buf + n, len - n, "%s=%d ", rdma_kind_names[k], v);
        }
        n += scnprintf(buf + n, len - n, "\n");
    }
    mutex_unlock(&rdma_cgroup_lock);
    return static_cast<int>(n);
}

static int rdma_file_show(seq_file *sf, void *)
{
    auto *of = static_cast<kernfs_open_handle *>(sf->private_data);
    auto *cft = static_cast<cgroup_file_type *>(of->kn->priv);
    char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    rdmacg_print(rdmacg_of(of_css(of)), cft->private_value == 0, buf, 4096);
    seq_puts(sf, buf);
    kfree(buf);
    return 0;
}

static ssize_t rdma_file_max_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    int ret = rdmacg_limits_write(rdmacg_of(of_css(of)), buf);
    return ret ? ret : static_cast<ssize_t>(nbytes);
}

static cgroup_controller_state *rdma_state_alloc(cgroup_controller_state *)
{
    auto *cg = static_cast<rdma_cgroup_state *>(kzalloc(sizeof(rdma_cgroup_state), GFP_KERNEL));
    if (!cg)
        return ERR_PTR<cgroup_controller_state>(-ENOMEM);
    // A zeroed list head is not an empty list; lookups on the new state would follow a null
    // pointer.
    INIT_LIST_HEAD(&cg->rpools);
    return &cg->css;
}

static void rdma_state_offline(cgroup_controller_state *css)
{
    rdma_cgroup_state *cg = rdmacg_of(css);
    mutex_lock(&rdma_cgroup_lock);
    rdma_resource_pool *rpool;
    list_for_each_entry(rpool, &cg->rpools, cg_node)
        for (int k = 0; k < RDMACG_RESOURCE_MAX; k++)
            pool_set_max(rpool, k, RDMA_MAX);
    mutex_unlock(&rdma_cgroup_lock);
}

static void rdma_state_free(cgroup_controller_state *css) { kfree(rdmacg_of(css)); }

static constinit cgroup_file_type rdma_files[] = {
    {.name = "max", .private_value = 0, .flags = CFTYPE_NOT_ON_ROOT, .seq_show = rdma_file_show,
     .write = rdma_file_max_write},
    {.name = "current", .private_value = 1, .flags = CFTYPE_NOT_ON_ROOT, .seq_show = rdma_file_show},
    {},
};

constinit cgroup_subsys rdma_cgrp_subsys = {
    .css_alloc = rdma_state_alloc,
    .css_offline = rdma_state_offline,
    .css_free = rdma_state_free,
    .dfl_cftypes = rdma_files,
    .legacy_cftypes = rdma_files,
};
