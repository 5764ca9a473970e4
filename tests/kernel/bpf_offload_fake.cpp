// The fake offloading driver of the in-kernel suites (see the header).
#include "bpf_offload_fake.h"
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/skbuff.h>
#include <net/dev_path.h>
#include <net/rtnetlink.h>
#include <net/xdp.h>
#include "ktest_netdev.h"

namespace {

// One fake at a time: the driver's state for the slots that get no
// private pointer.
bpf_offload_fake *current_fake;

// Returning 0 accepts the instruction. The program hooks dereference current_fake unchecked, so
// they may run only between start and stop.
int fake_insn_hook(bpf_verify_ctx *, int, int)
{
    current_fake->insn_hooks++;
    return 0;
}

int fake_prepare(bpf_prog *)
{
    current_fake->prepares++;
    // A test sets this to an error to have the program refused; start zeroes it, which accepts.
    return current_fake->refuse_prepare;
}

int fake_translate(bpf_prog *)
{
    current_fake->translates++;
    return 0;
}

void fake_destroy(bpf_prog *) { current_fake->destroys++; }

constexpr offload_prog_ops fake_prog_ops = {
    .insn_hook = fake_insn_hook,
    .prepare = fake_prepare,
    .translate = fake_translate,
    .destroy = fake_destroy,
};

int slot_of(bpf_offload_fake *f, u32 key)
{
    // The used flag must be tested with the key, because a deleted slot keeps its old key and an
    // empty one holds key 0.
    for (unsigned i = 0; i < BPF_OFFLOAD_FAKE_SLOTS; i++)
        if (f->used[i] && f->keys[i] == key)
            return (int)i;
    return -1;
}

int fake_lookup(offloaded_map *map, void *key, void *value)
{
    auto *f = static_cast<bpf_offload_fake *>(map->dev_priv);
    const int i = slot_of(f, *static_cast<u32 *>(key));
    if (i < 0)
        return -ENOENT;
    memcpy(value, &f->values[i], 4);
    return 0;
}

// A key already present keeps its slot and has its value replaced. Otherwise the loop takes the
// first free slot, and it stops at once when i is no longer negative. With four keys stored, a
// fifth gets -E2BIG while the existing four can still be updated. The flags argument is ignored.
int fake_update(offloaded_map *map, void *key, void *value, u64)
{
    auto *f = static_cast<bpf_offload_fake *>(map->dev_priv);
    u32 k;
    memcpy(&k, key, 4);
    int i = slot_of(f, k);
    for (unsigned s = 0; i < 0 && s < BPF_OFFLOAD_FAKE_SLOTS; s++)
        if (!f->used[s])
            i = (int)s;
    if (i < 0)
        return -E2BIG;
    f->used[i] = true;
    f->keys[i] = k;
    memcpy(&f->values[i], value, 4);
    return 0;
}

int fake_delete(offloaded_map *map, void *key)
{
    auto *f = static_cast<bpf_offload_fake *>(map->dev_priv);
    const int i = slot_of(f, *static_cast<u32 *>(key));
    if (i < 0)
        return -ENOENT;
    // Clearing the flag is enough to delete; the next update that takes the slot overwrites key
    // and value.
    f->used[i] = false;
    return 0;
}

// Iteration ends at once, even when the table holds elements.
int fake_next_key(offloaded_map *, void *, void *) { return -ENOENT; }

constexpr offload_map_dev_ops fake_map_ops = {
    .map_get_next_key = fake_next_key,
    .map_lookup_elem = fake_lookup,
    .map_update_elem = fake_update,
    .map_delete_elem = fake_delete,
};

int fake_ndo_bpf(net_device *, void *request)
{
    // The command is the first word of the request, so it can be read before the type is known.
    // The cast below happens only for the two map commands.
    const u32 command = *static_cast<u32 *>(request);
    if (command != BPF_OFFLOAD_MAP_ALLOC && command != BPF_OFFLOAD_MAP_FREE)
        return -EINVAL;
    auto *req = static_cast<offload_map_request *>(request);
    if (command == BPF_OFFLOAD_MAP_ALLOC) {
        // The slots are u32 and the copies above are fixed at four bytes, so other sizes must be
        // refused here.
        if (req->offmap->map.key_size != 4 || req->offmap->map.value_size != 4)
            return -EINVAL;
        req->offmap->dev_ops = &fake_map_ops;
        req->offmap->dev_priv = current_fake;
        current_fake->map_allocs++;
    } else {
        current_fake->map_frees++;
    }
    return 0;
}

int fake_xmit(skbuff *skb, net_device *)
{
    // The transmit hook owns the packet it is given, so it frees it and reports it sent.
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

constexpr netdev_ops fake_netdev_ops = {
    .ndo_start_xmit = fake_xmit,
    .ndo_bpf = fake_ndo_bpf,
};

} // namespace

// On failure whatever was set up stays recorded in fake, and bpf_offload_fake_stop can take down
// such a partial state because all other fields are still zero.
bool bpf_offload_fake_start(bpf_offload_fake *fake)
{
    memset(fake, 0, sizeof(*fake));
    current_fake = fake;
    bpf_offload_dev *offdev = bpf_offload_dev_create(&fake_prog_ops, fake);
    if (IS_ERR(offdev))
        return false;
    fake->offdev = offdev;
    for (unsigned i = 0; i < BPF_OFFLOAD_FAKE_DEVS; i++) {
        net_device *dev = ktnet_alloc(1, 1);
        if (!dev)
            return false;
        dev->dev_ops = &fake_netdev_ops;
        if (register_netdev(dev)) {
            // A device that failed to register is freed directly and never stored, so stop will
            // not try to unregister it.
            free_netdev(dev);
            return false;
        }
        // Stored before the offload registration, so that stop still removes the network device if
        // that step fails.
        fake->devs[i] = dev;
        if (bpf_offload_dev_netdev_register(offdev, dev))
            return false;
        fake->registered[i] = true;
    }
    return true;
}

void bpf_offload_fake_drop(bpf_offload_fake *fake, unsigned i)
{
    // Makes a repeated drop do nothing, so stop can run after a test has dropped a device itself.
    if (!fake->registered[i])
        return;
    // The lock is taken here and is not recursive, so the caller must not hold it.
    rtnl_lock();
    bpf_offload_dev_netdev_unregister(fake->offdev, fake->devs[i]);
    rtnl_unlock();
    fake->registered[i] = false;
}

void bpf_offload_fake_stop(bpf_offload_fake *fake)
{
    for (unsigned i = 0; i < BPF_OFFLOAD_FAKE_DEVS; i++) {
        // Each device leaves the offload device before it is unregistered, and the offload device
        // is destroyed only once both are off it.
        bpf_offload_fake_drop(fake, i);
        if (fake->devs[i])
            ktnet_unregister(fake->devs[i]);
        fake->devs[i] = nullptr;
    }
    if (fake->offdev)
        bpf_offload_dev_destroy(fake->offdev);
    fake->offdev = nullptr;
    // Cleared last, because the destroy and map-free hooks still count through it while things are
    // taken down.
    current_fake = nullptr;
}
