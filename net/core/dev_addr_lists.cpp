// Device address lists: a device's own addresses and the unicast and
// multicast addresses it must receive, counted per holder, pushed into
// lower devices and mirrored into hardware filters.
#include <morvu/netdevice.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>

// On one processor without preemption the address-list lock is the bottom
// half mask in its _bh form and nothing in its plain and nested forms.
static void addr_lock_bh(net_device *) { local_bh_disable(); }
static void addr_unlock_bh(net_device *) { local_bh_enable(); }

void __hw_addr_init(hw_addr_list *list)
{
    INIT_LIST_HEAD(&list->list);
    list->count = 0;
}

// Callers may run with bottom halves masked, as under addr_lock_bh, so the allocation is
// GFP_ATOMIC and can fail with -ENOMEM, leaving the list untouched. The address is copied, so the
// caller keeps its own buffer.
static int hw_addr_entry_new(hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char type,
                             bool global, bool sync)
{
    auto *ha = static_cast<hw_addr_entry *>(kmalloc(sizeof(hw_addr_entry), GFP_ATOMIC));
    if (!ha)
        return -ENOMEM;
    memcpy(ha->addr, addr, (size_t)addr_len);
    ha->type = type;
    // The creator holds the first reference. synced counts the references that came from another
    // list pushing into this one, while sync_cnt counts how often this entry has itself been
    // pushed onward.
    ha->refcount = 1;
    ha->global_use = global;
    ha->synced = sync ? 1 : 0;
    ha->sync_cnt = 0;
    list_add_tail(&ha->list, &list->list);
    list->count++;
    return 0;
}

// Takes one reference on the entry matching both address and type, creating it if there is none.
// The same address under two types gives two entries.
static int hw_addr_list_add(hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char type,
                            bool global, bool sync, int sync_count)
{
    if (addr_len > MAX_ADDR_LEN)
        return -EINVAL;
    hw_addr_entry *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (ha->type != type || memcmp(ha->addr, addr, (size_t)addr_len))
            continue;
        // The global flag is worth a single reference however often it is requested: a second
        // global add returns 0 with refcount unchanged, so one global delete undoes both.
        if (global) {
            if (ha->global_use)
                return 0;
            ha->global_use = true;
        }
        if (sync) {
            // sync_count is the source entry's sync_cnt. Nonzero means the source was already
            // pushed somewhere, and if this entry is also synced the push is reported as a repeat.
            // With zero, a second source list sharing the address still gets its own count.
            if (ha->synced && sync_count)
                return -EEXIST;
            ha->synced++;
        }
        ha->refcount++;
        return 0;
    }
    return hw_addr_entry_new(list, addr, addr_len, type, global, sync);
}

static void hw_addr_free_rcu(rcu_callback_node *head) { kfree(container_of(head, hw_addr_entry, rcu)); }

// Drops one reference of the stated kind and unlinks the entry when the last one goes. The kind is
// checked before anything changes, so a caller cannot release a global or synced reference that
// was not taken, and -ENOENT leaves the entry as it was.
static int hw_addr_entry_put(hw_addr_list *list, hw_addr_entry *ha, bool global, bool sync)
{
    if (global && !ha->global_use)
        return -ENOENT;
    if (sync && !ha->synced)
        return -ENOENT;
    if (global)
        ha->global_use = false;
    if (sync)
        ha->synced--;
    if (--ha->refcount)
        return 0;
    list_del(&ha->list);
    call_rcu(&ha->rcu, hw_addr_free_rcu);
    list->count--;
    return 0;
}

// A type of zero matches an entry of any type, and the first match in list order is taken. The
// loop returns straight after the put, so it does not step on from an entry that may have been
// unlinked.
static int hw_addr_list_del(hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char type,
                            bool global, bool sync)
{
    hw_addr_entry *ha;
    list_for_each_entry(ha, &list->list, list)
        if (!memcmp(ha->addr, addr, (size_t)addr_len) && (ha->type == type || !type))
            return hw_addr_entry_put(list, ha, global, sync);
    return -ENOENT;
}

// Every successful push adds one to both sync_cnt and refcount of the source entry, so refcount
// minus sync_cnt is the number of holders apart from the pushes. A fresh entry at refcount 1,
// sync_cnt 0 becomes 2 and 1.
static int hw_addr_push_one(hw_addr_list *to, hw_addr_entry *ha, int addr_len)
{
    int err = hw_addr_list_add(to, ha->addr, addr_len, ha->type, false, true, ha->sync_cnt);
    // A repeated push is success for the caller but must not be counted again, or a later pull
    // would leave references behind.
    if (err && err != -EEXIST)
        return err;
    if (!err) {
        ha->sync_cnt++;
        ha->refcount++;
    }
    return 0;
}

// Reverses one push. If the destination has no synced reference for the address, the source counts
// stay as they are. The put on the source may unlink ha, so callers walk with the _safe iterator.
static void hw_addr_pull_one(hw_addr_list *to, hw_addr_list *from, hw_addr_entry *ha, int addr_len)
{
    if (hw_addr_list_del(to, ha->addr, addr_len, ha->type, false, true))
        return;
    ha->sync_cnt--;
    (void)hw_addr_entry_put(from, ha, false, false);
}

static void hw_addr_list_flush(hw_addr_list *list)
{
    hw_addr_entry *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        list_del(&ha->list);
        call_rcu(&ha->rcu, hw_addr_free_rcu);
    }
    list->count = 0;
}

// Meant for a single destination: an entry with a nonzero sync_cnt is not pushed again, so a
// second lower list would not receive it. After a push the counts are refcount 2, sync_cnt 1; once
// the holder deletes the address they are 1 and 1, and the next call pulls it from the destination
// and frees it here. On error, entries already pushed stay pushed.
int __hw_addr_sync(hw_addr_list *to, hw_addr_list *from, int addr_len)
{
    hw_addr_entry *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from->list, list) {
        if (!ha->sync_cnt) {
            int err = hw_addr_push_one(to, ha, addr_len);
            if (err)
                return err;
        } else if (ha->refcount == 1) {
            hw_addr_pull_one(to, from, ha, addr_len);
        }
    }
    return 0;
}

void __hw_addr_unsync(hw_addr_list *to, hw_addr_list *from, int addr_len)
{
    hw_addr_entry *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from->list, list)
        if (ha->sync_cnt)
            hw_addr_pull_one(to, from, ha, addr_len);
}

// Supports several destinations by comparing the two counts. One holder pushed to two lower lists
// gives refcount 3, sync_cnt 2, and a repeated push to either is absorbed as -EEXIST. When the
// holder leaves, the counts are 2 and 2, so the next call for each destination pulls its copy, and
// the last pull removes the source entry.
static int hw_addr_sync_multi(hw_addr_list *to, hw_addr_list *from, int addr_len)
{
    hw_addr_entry *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from->list, list) {
        if (ha->sync_cnt == ha->refcount) {
            hw_addr_pull_one(to, from, ha, addr_len);
        } else {
            int err = hw_addr_push_one(to, ha, addr_len);
            if (err)
                return err;
        }
    }
    return 0;
}

// Here the hardware is the destination and holds one reference per entry, whatever the number of
// other holders. Stale entries go first, so their addresses are released before new ones are
// requested. If sync fails, the entries done so far keep their sync_cnt and a later call resumes
// with the rest.
int __hw_addr_sync_dev(hw_addr_list *list, net_device *dev, hw_addr_sync_fn sync, hw_addr_sync_fn unsync)
{
    hw_addr_entry *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (!ha->sync_cnt || ha->refcount != 1)
            continue;
        // A failed unsync keeps the entry and its counts, so the next call tries again. A null
        // unsync counts as success.
        if (unsync && unsync(dev, ha->addr))
            continue;
        ha->sync_cnt--;
        (void)hw_addr_entry_put(list, ha, false, false);
    }
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (ha->sync_cnt)
            continue;
        int err = sync(dev, ha->addr);
        if (err)
            return err;
        ha->sync_cnt++;
        ha->refcount++;
    }
    return 0;
}

// Like __hw_addr_sync_dev, but the callbacks also receive the number of holders. When list and
// hardware agree, refcount is twice sync_cnt: one half for the holders, the other for what the
// hardware was told.
int __hw_addr_ref_sync_dev(hw_addr_list *list, net_device *dev, hw_addr_ref_sync_fn sync,
                           hw_addr_ref_sync_fn unsync)
{
    hw_addr_entry *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        // More was reported than is now held. From 4 and 2, one holder leaving gives refcount 3,
        // sync_cnt 2, so ref_cnt is 1.
        if (2 * ha->sync_cnt <= ha->refcount)
            continue;
        int ref_cnt = ha->refcount - ha->sync_cnt;
        if (unsync && unsync(dev, ha->addr, ref_cnt))
            continue;
        // The extra one is consumed by the put below: 3 becomes 2 with sync_cnt 1. With no holders
        // left ref_cnt is 0, refcount is set to 1, and the same put removes the entry.
        ha->refcount = 2 * ref_cnt + 1;
        ha->sync_cnt = ref_cnt;
        (void)hw_addr_entry_put(list, ha, false, false);
    }
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        // Holders were added since the last report. From 4 and 2, a new one gives refcount 5,
        // ref_cnt 3, and the entry settles at 6 and 3.
        if (2 * ha->sync_cnt >= ha->refcount)
            continue;
        int ref_cnt = ha->refcount - ha->sync_cnt;
        int err = sync(dev, ha->addr, ref_cnt);
        if (err)
            return err;
        ha->refcount = ref_cnt << 1;
        ha->sync_cnt = ref_cnt;
    }
    return 0;
}

void __hw_addr_unsync_dev(hw_addr_list *list, net_device *dev, hw_addr_sync_fn unsync)
{
    hw_addr_entry *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (!ha->sync_cnt)
            continue;
        if (unsync && unsync(dev, ha->addr))
            continue;
        ha->sync_cnt--;
        (void)hw_addr_entry_put(list, ha, false, false);
    }
}

// Gives back all the hardware's references at once. Counts of 4 and 2 become 2 and 0 and the entry
// stays for its holders; 1 and 1 become 0 and 0 and it is unlinked.
void __hw_addr_ref_unsync_dev(hw_addr_list *list, net_device *dev, hw_addr_ref_sync_fn unsync)
{
    hw_addr_entry *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (!ha->sync_cnt)
            continue;
        if (unsync && unsync(dev, ha->addr, ha->sync_cnt))
            continue;
        ha->refcount -= ha->sync_cnt;
        ha->sync_cnt = 0;
        if (ha->refcount <= 0) {
            list_del(&ha->list);
            call_rcu(&ha->rcu, hw_addr_free_rcu);
            list->count--;
        }
    }
}

// Own addresses; the configuration lock is held.

int dev_addr_init(net_device *dev)
{
    unsigned char addr[MAX_ADDR_LEN] = {};
    __hw_addr_init(&dev->dev_addrs);
    int err = hw_addr_list_add(&dev->dev_addrs, addr, MAX_ADDR_LEN, NETDEV_HW_ADDR_T_LAN, false, false, 0);
    // dev_addr points into the first list entry rather than at a copy, so it is valid only while
    // that entry lives. This is why dev_addr_flush clears it.
    if (!err)
        dev->dev_addr = list_first_entry(&dev->dev_addrs.list, hw_addr_entry, list)->addr;
    return err;
}

void dev_addr_flush(net_device *dev)
{
    hw_addr_list_flush(&dev->dev_addrs);
    dev->dev_addr = nullptr;
}

int dev_addr_add(net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
    ASSERT_RTNL();
    // Listeners are asked before the list is touched, so a refusal needs no undoing.
    int err = dev_pre_changeaddr_notify(dev, reinterpret_cast<const char *>(addr), nullptr);
    if (err)
        return err;
    err = hw_addr_list_add(&dev->dev_addrs, addr, dev->addr_len, addr_type, false, false, 0);
    if (!err)
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}

int dev_addr_del(net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
    ASSERT_RTNL();
    // The primary address is never removed.
    hw_addr_entry *ha = list_first_entry(&dev->dev_addrs.list, hw_addr_entry, list);
    // With further references on the first entry, the delete below merely lowers refcount and
    // dev_addr still points at a live entry.
    if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == addr_type && ha->refcount == 1)
        return -ENOENT;
    int err = hw_addr_list_del(&dev->dev_addrs, addr, dev->addr_len, addr_type, false, false);
    if (!err)
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}

// Unicast and multicast.

void dev_uc_init(net_device *dev)
{
    __hw_addr_init(&dev->uc);
}

void dev_mc_init(net_device *dev)
{
    __hw_addr_init(&dev->mc);
}

// Unlike the counting add, an address already present is refused with -EEXIST. The new entry is
// marked global, so a later global add of the same address and type takes no further reference.
static int dev_add_excl(net_device *dev, hw_addr_list *list, const unsigned char *addr, unsigned char type)
{
    addr_lock_bh(dev);
    int err = 0;
    hw_addr_entry *ha;
    list_for_each_entry(ha, &list->list, list)
        if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == type) {
            err = -EEXIST;
            break;
        }
    if (!err)
        err = hw_addr_entry_new(list, addr, dev->addr_len, type, true, false);
    if (!err)
        dev_apply_rx_mode(dev);
    addr_unlock_bh(dev);
    return err;
}

int dev_uc_add_excl(net_device *dev, const unsigned char *addr)
{
    return dev_add_excl(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST);
}

int dev_mc_add_excl(net_device *dev, const unsigned char *addr)
{
    return dev_add_excl(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST);
}

int dev_uc_add(net_device *dev, const unsigned char *addr)
{
    addr_lock_bh(dev);
    int err = hw_addr_list_add(&dev->uc, addr, dev->addr_len, NETDEV_HW_ADDR_T_UNICAST, false, false, 0);
    // The receive mode is reapplied after any successful add, even one that only raised a
    // refcount.
    if (!err)
        dev_apply_rx_mode(dev);
    addr_unlock_bh(dev);
    return err;
}

int dev_uc_del(net_device *dev, const unsigned char *addr)
{
    addr_lock_bh(dev);
    int err = hw_addr_list_del(&dev->uc, addr, dev->addr_len, NETDEV_HW_ADDR_T_UNICAST, false, false);
    if (!err)
        dev_apply_rx_mode(dev);
    addr_unlock_bh(dev);
    return err;
}

static int dev_mc_add_common(net_device *dev, const unsigned char *addr, bool global)
{
    addr_lock_bh(dev);
    int err = hw_addr_list_add(&dev->mc, addr, dev->addr_len, NETDEV_HW_ADDR_T_MULTICAST, global, false, 0);
    if (!err)
        dev_apply_rx_mode(dev);
    addr_unlock_bh(dev);
    return err;
}

int dev_mc_add(net_device *dev, const unsigned char *addr) { return dev_mc_add_common(dev, addr, false); }
int dev_mc_add_global(net_device *dev, const unsigned char *addr) { return dev_mc_add_common(dev, addr, true); }

static int dev_mc_del_common(net_device *dev, const unsigned char *addr, bool global)
{
    addr_lock_bh(dev);
    int err = hw_addr_list_del(&dev->mc, addr, dev->addr_len, NETDEV_HW_ADDR_T_MULTICAST, global, false);
    if (!err)
        dev_apply_rx_mode(dev);
    addr_unlock_bh(dev);
    return err;
}

int dev_mc_del(net_device *dev, const unsigned char *addr) { return dev_mc_del_common(dev, addr, false); }
int dev_mc_del_global(net_device *dev, const unsigned char *addr) { return dev_mc_del_common(dev, addr, true); }

// Takes no address-list lock itself, unlike dev_list_unsync, so it relies on the caller for that.
// If a push fails midway, the receive mode of the destination is not reapplied, though earlier
// entries are already in its list.
static int dev_list_sync(net_device *to, hw_addr_list *to_list, net_device *from, hw_addr_list *from_list,
                         bool multiple)
{
    if (to->addr_len != from->addr_len)
        return -EINVAL;
    int err = multiple ? hw_addr_sync_multi(to_list, from_list, to->addr_len)
                       : __hw_addr_sync(to_list, from_list, to->addr_len);
    if (!err)
        dev_apply_rx_mode(to);
    return err;
}

int dev_uc_sync(net_device *to, net_device *from) { return dev_list_sync(to, &to->uc, from, &from->uc, false); }
int dev_uc_sync_multiple(net_device *to, net_device *from) { return dev_list_sync(to, &to->uc, from, &from->uc, true); }
int dev_mc_sync(net_device *to, net_device *from) { return dev_list_sync(to, &to->mc, from, &from->mc, false); }
int dev_mc_sync_multiple(net_device *to, net_device *from) { return dev_list_sync(to, &to->mc, from, &from->mc, true); }

static void dev_list_unsync(net_device *to, hw_addr_list *to_list, net_device *from, hw_addr_list *from_list)
{
    if (to->addr_len != from->addr_len)
        return;
    addr_lock_bh(from);
    __hw_addr_unsync(to_list, from_list, to->addr_len);
    dev_apply_rx_mode(to);
    addr_unlock_bh(from);
}

void dev_uc_unsync(net_device *to, net_device *from) { dev_list_unsync(to, &to->uc, from, &from->uc); }
void dev_mc_unsync(net_device *to, net_device *from) { dev_list_unsync(to, &to->mc, from, &from->mc); }

// Drops entries regardless of their refcount and does not reapply the receive mode.
void dev_uc_flush(net_device *dev)
{
    addr_lock_bh(dev);
    hw_addr_list_flush(&dev->uc);
    addr_unlock_bh(dev);
}

void dev_mc_flush(net_device *dev)
{
    addr_lock_bh(dev);
    hw_addr_list_flush(&dev->mc);
    addr_unlock_bh(dev);
}
