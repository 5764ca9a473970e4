// Device offload: the registry of network devices that offloading drivers
// registered, the bindings of programs and maps to those devices, and the
// forwarding of verification, translation and map work to the driver.
// offload_devs_lock guards the registry, every binding and the offload
// members of all programs; the network configuration lock, where both are
// needed, is taken first. Everything here may sleep.
#include <morvu/bpf_offload.h>
#include <morvu/bpf_map.h>
#include <morvu/bpf_prog.h>
#include <morvu/bpf_verifier.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/idr.h>
#include <morvu/irqflags.h>
#include <morvu/netdevice.h>
#include <morvu/nsproxy.h>
#include <morvu/rhashtable.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

// Maps each registered network device to an offload_netdev entry, whose lists hold the programs
// and maps bound to it. offload_prog_init and offload_map_alloc make a binding; later calls reach
// the driver through the offload device's ops for programs and through the map's own dev_ops for
// maps. Unregistering a network device moves its bindings to another one of the same offload
// device or, if none is left, destroys them and clears prog->aux->offload or offmap->netdev. Later
// calls therefore take the lock and test that pointer before using it. A driver creates its
// offload device, registers network devices on it, and unregisters them all before destroying it.
constinit DECLARE_RWSEM(offload_devs_lock);

// One registered network device. It sits in the offdevs table through l and in its offload
// device's netdevs list through offdev_netdevs; progs and maps head the lists of bindings that
// name this device.
struct offload_netdev {
    rhash_link l;
    net_device *netdev;
    bpf_offload_dev *offdev;
    list_head progs;
    list_head maps;
    list_head offdev_netdevs;
};

static constexpr rhashtable_params offdevs_params = {
    .nelem_hint = 4,
    .key_len = sizeof(net_device *),
    .key_offset = offsetof(offload_netdev, netdev),
    .head_offset = offsetof(offload_netdev, l),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

static constinit rhashtable offdevs = {};
// Set under the write lock once the table exists and not cleared again, so the table outlives the
// offload device that caused its creation. Until then netdev_lookup answers null without touching
// the table.
static constinit bool offdevs_inited = false;

namespace {

constexpr u32 BPF_PROG_TYPE_SCHED_CLS = 3, BPF_PROG_TYPE_XDP = 6;

offload_netdev *netdev_lookup(net_device *netdev)
{
    if (!offdevs_inited)
        return nullptr;
    // The key is the pointer value itself, hence the address of the local variable: the table
    // compares those bytes with the netdev field of each entry.
    return static_cast<offload_netdev *>(rhashtable_lookup_fast(&offdevs, &netdev, offdevs_params));
}

net_namespace *current_netns() { return get_current()->ns_proxy->net_ns; }

// Ids are taken with interrupts masked on this processor.
void prog_id_withdraw(bpf_prog *prog)
{
    if (!prog->aux->prog_id)
        return;
    const unsigned long flags = arch_local_irq_save();
    (void)idr_remove(&bpf_prog_idr, prog->aux->prog_id);
    // Zero marks the id as gone, so a second withdrawal returns early instead of removing an id
    // that may by then belong to another program.
    prog->aux->prog_id = 0;
    arch_local_irq_restore(flags);
}

void map_id_withdraw(bpf_map *map)
{
    if (!map->id)
        return;
    const unsigned long flags = arch_local_irq_save();
    (void)idr_remove(&bpf_map_idr, map->id);
    map->id = 0;
    arch_local_irq_restore(flags);
}

// Write lock held.
void prog_offload_destroy(prog_offload *offload)
{
    bpf_prog *prog = offload->prog;
    if (offload->dev_state)
        offload->offdev->ops->destroy(prog);
    prog_id_withdraw(prog);
    list_del_init(&offload->offloads);
    kfree(offload);
    prog->aux->offload = nullptr;
}

int map_offload_ndo(offloaded_map *offmap, u32 cmd)
{
    ASSERT_RTNL();
    net_device *netdev = offmap->netdev;
    // The request lives on this stack frame, so its address is valid only until ndo_bpf returns.
    offload_map_request req = {cmd, offmap};
    return netdev->dev_ops->ndo_bpf(netdev, &req);
}

// Both locks held.
void map_offload_destroy(offloaded_map *offmap)
{
    // A driver error is reported but does not stop the teardown: the map still loses its id, its
    // list entry and its device. The memory stays, since offload_map_free releases it later.
    WARN_ON(map_offload_ndo(offmap, BPF_OFFLOAD_MAP_FREE));
    map_id_withdraw(&offmap->map);
    list_del_init(&offmap->offloads);
    offmap->netdev = nullptr;
}

offloaded_map *to_offmap(const bpf_map *map)
{
    // Valid only for a map embedded in an offloaded_map; for any other map the computed address
    // would be meaningless. offload_prog_map_match therefore tests bpf_map_is_offloaded first.
    return container_of(const_cast<bpf_map *>(map), offloaded_map, map);
}

// The program entry of a device-bound program: it never runs here.
u32 bpf_prog_warn_on_exec(const void *, const bpf_insn *)
{
    WARN(true, "attempt to execute device eBPF program on the host!");
    return 0;
}

} // namespace

// ---- offload devices ----

bpf_offload_dev *bpf_offload_dev_create(const offload_prog_ops *ops, void *priv)
{
    // The lock spans both the test and the initialization, so two drivers starting at once cannot
    // both set up the table.
    down_write(&offload_devs_lock);
    if (!offdevs_inited) {
        const int err = rhashtable_init(&offdevs, &offdevs_params);
        if (err) {
            up_write(&offload_devs_lock);
            return ERR_PTR<bpf_offload_dev>(err);
        }
        offdevs_inited = true;
    }
    up_write(&offload_devs_lock);
    auto *offdev = static_cast<bpf_offload_dev *>(kzalloc(sizeof(bpf_offload_dev), GFP_KERNEL));
    if (!offdev)
        return ERR_PTR<bpf_offload_dev>(-ENOMEM);
    offdev->ops = ops;
    offdev->priv = priv;
    INIT_LIST_HEAD(&offdev->netdevs);
    return offdev;
}

void bpf_offload_dev_destroy(bpf_offload_dev *offdev)
{
    // Entries keep a plain pointer to offdev, so one still registered here would be left pointing
    // to freed memory.
    WARN_ON(!list_empty(&offdev->netdevs));
    kfree(offdev);
}

void *bpf_offload_dev_priv(bpf_offload_dev *offdev) { return offdev->priv; }

int bpf_offload_dev_netdev_register(bpf_offload_dev *offdev, net_device *netdev)
{
    auto *ondev = static_cast<offload_netdev *>(kzalloc(sizeof(offload_netdev), GFP_KERNEL));
    if (!ondev)
        return -ENOMEM;
    ondev->netdev = netdev;
    ondev->offdev = offdev;
    INIT_LIST_HEAD(&ondev->progs);
    INIT_LIST_HEAD(&ondev->maps);
    down_write(&offload_devs_lock);
    // Lookup and insertion are one step: a device already in the table is refused, which keeps it
    // tied to a single offload device. On failure the new entry is on no list yet and can simply
    // be freed.
    const int err = rhashtable_lookup_insert_fast(&offdevs, &ondev->l);
    if (err) {
        netdev_warn(netdev, "failed to register for BPF offload\n");
        up_write(&offload_devs_lock);
        kfree(ondev);
        return err;
    }
    list_add(&ondev->offdev_netdevs, &offdev->netdevs);
    up_write(&offload_devs_lock);
    return 0;
}

void bpf_offload_dev_netdev_unregister(bpf_offload_dev *offdev, net_device *netdev)
{
    ASSERT_RTNL();
    down_write(&offload_devs_lock);
    offload_netdev *ondev = netdev_lookup(netdev);
    if (WARN_ON(!ondev)) {
        up_write(&offload_devs_lock);
        return;
    }
    WARN_ON(rhashtable_remove_fast(&offdevs, &ondev->l));
    // Must come before the list_empty test below, or the departing entry would count as its own
    // replacement.
    list_del(&ondev->offdev_netdevs);
    if (!list_empty(&offdev->netdevs)) {
        // Another device of the same hardware takes the bindings over.
        offload_netdev *altdev = list_first_entry(&offdev->netdevs, offload_netdev, offdev_netdevs);
        prog_offload *offload;
        // Only netdev needs rewriting, as both entries share one offdev. With ports A and B
        // registered and two programs on A, unregistering A leaves both programs naming B and
        // linked in B's list.
        list_for_each_entry(offload, &ondev->progs, offloads)
            offload->netdev = altdev->netdev;
        list_splice_init(&ondev->progs, &altdev->progs);
        offloaded_map *offmap;
        list_for_each_entry(offmap, &ondev->maps, offloads)
            offmap->netdev = altdev->netdev;
        list_splice_init(&ondev->maps, &altdev->maps);
    } else {
        prog_offload *offload, *ptmp;
        // The safe iterator is needed because the body unlinks and frees the current element.
        list_for_each_entry_safe(offload, ptmp, &ondev->progs, offloads)
            prog_offload_destroy(offload);
        offloaded_map *offmap, *mtmp;
        list_for_each_entry_safe(offmap, mtmp, &ondev->maps, offloads)
            map_offload_destroy(offmap);
    }
    WARN_ON(!list_empty(&ondev->progs));
    WARN_ON(!list_empty(&ondev->maps));
    up_write(&offload_devs_lock);
    kfree(ondev);
}

// Caller holds offload_devs_lock. A program fits its own device and any other registered under the
// same offload device: bound to port A, it matches port B if both entries have the same offdev,
// but not a port of another offdev.
static bool offload_dev_match_locked(const bpf_prog *prog, net_device *netdev)
{
    const prog_offload *offload = prog->aux->offload;
    if (!offload)
        return false;
    if (offload->netdev == netdev)
        return true;
    const offload_netdev *ondev1 = netdev_lookup(offload->netdev);
    const offload_netdev *ondev2 = netdev_lookup(netdev);
    return ondev1 && ondev2 && ondev1->offdev == ondev2->offdev;
}

bool bpf_offload_dev_match(const bpf_prog *prog, net_device *netdev)
{
    if (!prog->aux->dev_bound)
        return false;
    down_read(&offload_devs_lock);
    const bool ret = offload_dev_match_locked(prog, netdev);
    up_read(&offload_devs_lock);
    return ret;
}

// ---- programs ----

int offload_prog_init(bpf_prog *prog, const bpf_cmd_attr *attr)
{
    const u32 type = bpf_attr_u32(attr, bpf_load_off::prog_type);
    if (type != BPF_PROG_TYPE_SCHED_CLS && type != BPF_PROG_TYPE_XDP)
        return -EINVAL;
    if (bpf_attr_u32(attr, bpf_load_off::prog_flags))
        return -EINVAL;
    auto *offload = static_cast<prog_offload *>(kzalloc(sizeof(prog_offload), GFP_USER));
    if (!offload)
        return -ENOMEM;
    offload->prog = prog;
    INIT_LIST_HEAD(&offload->offloads);
    // This reference is held only until dev_put below. The binding keeps a bare pointer, which
    // stays usable because bpf_offload_dev_netdev_unregister redirects or destroys it.
    net_device *netdev = dev_get_by_index(current_netns(), (int)bpf_attr_u32(attr, bpf_load_off::prog_ifindex));
    // Remains the answer both when no interface has this index and when the device has ndo_bpf but
    // is not registered for offload.
    int err = -EINVAL;
    if (netdev && !netdev->dev_ops->ndo_bpf)
        err = -EOPNOTSUPP;
    if (netdev && netdev->dev_ops->ndo_bpf) {
        down_write(&offload_devs_lock);
        offload_netdev *ondev = netdev_lookup(netdev);
        if (ondev) {
            offload->netdev = netdev;
            offload->offdev = ondev->offdev;
            // Set only on the path that ends with err at 0, so the kfree on failure never leaves
            // the program pointing to a freed binding.
            prog->aux->offload = offload;
            list_add_tail(&offload->offloads, &ondev->progs);
            err = 0;
        }
        up_write(&offload_devs_lock);
    }
    dev_put(netdev);
    if (err)
        kfree(offload);
    return err;
}

int offload_verifier_prep(bpf_prog *prog)
{
    int ret = -ENODEV;
    down_read(&offload_devs_lock);
    prog_offload *offload = prog->aux->offload;
    if (offload) {
        ret = offload->offdev->ops->prepare(prog);
        // Records whether there is driver state to destroy: prepare returning 0 gives true, any
        // error gives false.
        offload->dev_state = !ret;
    }
    up_read(&offload_devs_lock);
    return ret;
}

int offload_verify_insn(bpf_verify_ctx *env, int insn_idx, int prev_insn_idx)
{
    int ret = -ENODEV;
    down_read(&offload_devs_lock);
    prog_offload *offload = env->prog->aux->offload;
    if (offload)
        ret = offload->offdev->ops->insn_hook(env, insn_idx, prev_insn_idx);
    up_read(&offload_devs_lock);
    return ret;
}

int offload_finalize(bpf_verify_ctx *env)
{
    int ret = -ENODEV;
    down_read(&offload_devs_lock);
    prog_offload *offload = env->prog->aux->offload;
    // A driver without finalize has nothing to add, which counts as success; a missing prepare or
    // insn_hook is not tolerated in this way.
    if (offload)
        ret = offload->offdev->ops->finalize ? offload->offdev->ops->finalize(env) : 0;
    up_read(&offload_devs_lock);
    return ret;
}

void offload_replace_insn(bpf_verify_ctx *env, u32 off, bpf_insn *insn)
{
    down_read(&offload_devs_lock);
    prog_offload *offload = env->prog->aux->offload;
    // opt_failed is sticky: after one failed or unsupported rewrite the driver's copy may differ
    // from the host's instructions, so further rewrites are no longer forwarded. The caller gets
    // no error, only the flag records it.
    if (offload && !offload->opt_failed) {
        const offload_prog_ops *ops = offload->offdev->ops;
        const int ret = ops->replace_insn ? ops->replace_insn(env, off, insn) : -EOPNOTSUPP;
        offload->opt_failed |= ret != 0;
    }
    up_read(&offload_devs_lock);
}

void offload_remove_insns(bpf_verify_ctx *env, u32 off, u32 cnt)
{
    down_read(&offload_devs_lock);
    prog_offload *offload = env->prog->aux->offload;
    // Shares opt_failed with offload_replace_insn, so a failure in either stops both.
    if (offload && !offload->opt_failed) {
        const offload_prog_ops *ops = offload->offdev->ops;
        const int ret = ops->remove_insns ? ops->remove_insns(env, off, cnt) : -EOPNOTSUPP;
        offload->opt_failed |= ret != 0;
    }
    up_read(&offload_devs_lock);
}

int offload_prog_compile(bpf_prog *prog)
{
    // Set before translation and whatever its result, so a host call to the program warns and
    // returns 0.
    prog->run_entry = bpf_prog_warn_on_exec;
    int ret = -ENODEV;
    down_read(&offload_devs_lock);
    prog_offload *offload = prog->aux->offload;
    if (offload)
        ret = offload->offdev->ops->translate(prog);
    up_read(&offload_devs_lock);
    return ret;
}

void offload_prog_destroy(bpf_prog *prog)
{
    down_write(&offload_devs_lock);
    // Tested under the lock because unregistering the device may already have destroyed the
    // binding.
    if (prog->aux->offload)
        prog_offload_destroy(prog->aux->offload);
    up_write(&offload_devs_lock);
}

bool offload_prog_map_match(const bpf_prog *prog, const bpf_map *map)
{
    // A map that lives on the host is accepted only if its type is 4, whatever device the program
    // is bound to.
    if (!bpf_map_is_offloaded(map))
        return map->map_type == 4;
    down_read(&offload_devs_lock);
    // Null once the map's device has gone without a replacement; such a map matches no program.
    net_device *netdev = to_offmap(map)->netdev;
    const bool ret = netdev && offload_dev_match_locked(prog, netdev);
    up_read(&offload_devs_lock);
    return ret;
}

// ---- maps ----

static bpf_map *offload_map_alloc(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    if (!capable(CAP_SYS_ADMIN))
        return ERR_PTR<bpf_map>(-EPERM);
    const u32 type = bpf_attr_u32(attr, map_type);
    if (type != 1 && type != 2)
        return ERR_PTR<bpf_map>(-EINVAL);
    auto *offmap = static_cast<offloaded_map *>(kzalloc(sizeof(offloaded_map), GFP_USER));
    if (!offmap)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_init_from_create_attr(&offmap->map, attr);
    INIT_LIST_HEAD(&offmap->offloads);
    // map_offload_ndo asserts this lock, and __dev_get_by_index takes no reference, so the lock
    // also keeps the device in place until the map is linked.
    rtnl_lock();
    down_write(&offload_devs_lock);
    int err = -EINVAL;
    offmap->netdev = __dev_get_by_index(current_netns(), (int)bpf_attr_u32(attr, map_ifindex));
    offload_netdev *ondev = nullptr;
    if (offmap->netdev && !offmap->netdev->dev_ops->ndo_bpf)
        err = -EOPNOTSUPP;
    else if (offmap->netdev)
        ondev = netdev_lookup(offmap->netdev);
    if (ondev) {
        err = map_offload_ndo(offmap, BPF_OFFLOAD_MAP_ALLOC);
        // Linked only after the driver accepted the map, so on error kfree alone undoes everything
        // done here.
        if (!err)
            list_add_tail(&offmap->offloads, &ondev->maps);
    }
    up_write(&offload_devs_lock);
    rtnl_unlock();
    if (err) {
        kfree(offmap);
        return ERR_PTR<bpf_map>(err);
    }
    return &offmap->map;
}

static void offload_map_free(bpf_map *map)
{
    offloaded_map *offmap = to_offmap(map);
    rtnl_lock();
    down_write(&offload_devs_lock);
    // A null netdev means unregistering already sent the free request and withdrew the id; only
    // the memory is left to release.
    if (offmap->netdev)
        map_offload_destroy(offmap);
    up_write(&offload_devs_lock);
    rtnl_unlock();
    kfree(offmap);
}

int offload_map_lookup(bpf_map *map, void *key, void *value)
{
    offloaded_map *offmap = to_offmap(map);
    int ret = -ENODEV;
    down_read(&offload_devs_lock);
    // The read lock is held across the driver call, so the device cannot be unregistered in the
    // middle of it.
    if (offmap->netdev)
        ret = offmap->dev_ops->map_lookup_elem(offmap, key, value);
    up_read(&offload_devs_lock);
    return ret;
}

int offload_map_update(bpf_map *map, void *key, void *value, u64 flags)
{
    offloaded_map *offmap = to_offmap(map);
    // Checked before the lock and the device, so flags of 3 give -EINVAL even when the device is
    // gone.
    if (flags > 2)
        return -EINVAL;
    int ret = -ENODEV;
    down_read(&offload_devs_lock);
    if (offmap->netdev)
        ret = offmap->dev_ops->map_update_elem(offmap, key, value, flags);
    up_read(&offload_devs_lock);
    return ret;
}

int offload_map_delete(bpf_map *map, void *key)
{
    offloaded_map *offmap = to_offmap(map);
    int ret = -ENODEV;
    down_read(&offload_devs_lock);
    if (offmap->netdev)
        ret = offmap->dev_ops->map_delete_elem(offmap, key);
    up_read(&offload_devs_lock);
    return ret;
}

int offload_map_next_key(bpf_map *map, void *key, void *next_key)
{
    offloaded_map *offmap = to_offmap(map);
    int ret = -ENODEV;
    down_read(&offload_devs_lock);
    if (offmap->netdev)
        ret = offmap->dev_ops->map_get_next_key(offmap, key, next_key);
    up_read(&offload_devs_lock);
    return ret;
}

// This and the next two adapt the const signatures of the operations table to the driver calls,
// which take non-const pointers.
static int offload_map_next_key_op(bpf_map *map, const void *key, void *next_key)
{
    return offload_map_next_key(map, const_cast<void *>(key), next_key);
}

static int offload_map_update_op(bpf_map *map, const void *key, const void *value, u64 flags)
{
    return offload_map_update(map, const_cast<void *>(key), const_cast<void *>(value), flags);
}

static int offload_map_delete_op(bpf_map *map, const void *key)
{
    return offload_map_delete(map, const_cast<void *>(key));
}

// Lookups copy through offload_map_lookup: the value lives on the device.
constexpr bpf_map_operations bpf_map_offload_ops = {
    .map_create = offload_map_alloc,
    .map_free = offload_map_free,
    .map_next_key = offload_map_next_key_op,
    .map_update = offload_map_update_op,
    .map_delete = offload_map_delete_op,
};
