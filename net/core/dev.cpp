// Network devices: the record and its allocation, the per-name-space name
// and index registry, registration and the two-phase teardown, name-space
// moves, and the administrative state changes of a registered device.
#include <net/devlink.h>
#include <net/dev_xdp.h>
#include <morvu/netdevice.h>
#include <net/netpoll.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <morvu/slab.h>
#include <morvu/vmalloc.h>
#include <morvu/mm_util.h>
#include <morvu/namei.h>
#include <uapi/socket.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/random.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/delay.h>
#include <morvu/wait.h>
#include <morvu/sched.h>
#include <morvu/mutex.h>
#include <morvu/net_utils.h>
#include <morvu/page_alloc.h>
#include <morvu/bitops.h>
#include <morvu/kobject.h>
#include <net/dev_path.h>
#include <net/netlink.h>
#include <net/ethtool.h>
#include <morvu/bitmap.h>

// Keeps the registry of network devices and drives each device from allocation through
// registration to release. alloc_netdev_mqs builds the record, register_netdevice names and
// numbers it and enters it in its name space's list and two hashes, and unregister_netdevice_many
// takes it out again. The second teardown phase, netdev_process_todo, waits outside the rtnl lock
// until the reference count is zero. Entering and leaving the registry requires the rtnl lock,
// while several lookups run under RCU, which is why removals are followed by grace periods. The
// state changes further down alter the device first and then tell notifiers and netlink listeners.
static void netdev_ack_msg(netlink_ack_info *ack, const char *msg)
{
    if (ack)
        ack->msg = msg;
}

// Taken with bottom halves off around the list and hash updates in netdev_list_add,
// netdev_list_remove and dev_rename_apply.
DEFINE_SPINLOCK(dev_base_lock);
// Held for writing while dev_rename rewrites dev->name, so dev_name_by_index cannot copy a mix of
// the old and new names.
DECLARE_RWSEM(devnet_rename_sem);
// Pairs dev_set_mac_address_user with dev_get_mac_address, so a reader does not see a half-written
// address. dev_set_mac_address itself does not take it.
DECLARE_RWSEM(dev_addr_sem);
// Orders alias writers, so that each replaced record is picked up, and later freed, by one of
// them.
static DEFINE_MUTEX(ifalias_mutex);
// register_netdevice and unregister_netdevice_many hit a BUG_ON while this is true, so it must be
// cleared before the first device is registered.
bool dev_boot_phase = true;

// Devices that have been through the first teardown phase and wait for netdev_process_todo.
static LIST_HEAD(net_todo_list);
// Woken after each completed teardown; netdev_namespace_batch_exit sleeps here until its name
// spaces have none pending.
static DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);

static void default_wait_sleep(unsigned int ms) { msleep(ms); }
static unsigned long default_wait_now() { return jiffies; }
// netdev_wait_allrefs sleeps and reads time through these two pointers, so both can be replaced
// without touching its loop.
void (*netdev_wait_sleep)(unsigned int ms) = default_wait_sleep;
unsigned long (*netdev_wait_now)() = default_wait_now;

static constexpr unsigned int NETDEV_HASHBITS = 8;
// Must stay a power of two: dev_index_hash uses the size minus one as a mask, and
// dev_name_hash_len derives its shift from the bit count.
static constexpr unsigned int NETDEV_HASHENTRIES = 1u << NETDEV_HASHBITS;

// Text appended to device names in messages.
const char *netdev_reg_state(const net_device *dev)
{
    // A registered device gets an empty string, so its messages carry no suffix. The other strings
    // begin with a space because they are appended directly to the name.
    switch (dev->reg_state) {
    case NETREG_UNINITIALIZED: return " (uninitialized)";
    case NETREG_REGISTERED: return "";
    case NETREG_UNREGISTERING: return " (unregistering)";
    case NETREG_UNREGISTERED: return " (unregistered)";
    case NETREG_RELEASED: return " (released)";
    case NETREG_DUMMY: return " (dummy)";
    }
    WARN_ONCE(1, "%s: unknown reg_state %d\n", dev->name, dev->reg_state);
    return " (unknown)";
}

const char *netdev_name(const net_device *dev)
{
    // A '%' means the name is still a pattern such as "eth%d" that registration has not yet
    // numbered.
    if (!dev->name[0] || strchr(dev->name, '%'))
        return "(unnamed net_device)";
    return dev->name;
}

// Hashes.

static unsigned int name_len(const char *name)
{
    // Stops at IFNAMSIZ, so a 16-byte array without a terminator gives 16 and is not read past its
    // end.
    unsigned int len = 0;
    while (len < IFNAMSIZ && name[len])
        len++;
    return len;
}

static hlist_head *dev_name_hash_len(net_namespace *net, const char *name, unsigned int len)
{
    u32 h = full_name_hash(net, name, len);
    // The multiplication spreads the hash over the high bits and the shift by 24 keeps the top
    // eight, giving a bucket from 0 to 255.
    return &net->dev_name_head[(u32)(h * 0x61C88647u) >> (32 - NETDEV_HASHBITS)];
}

static hlist_head *dev_name_hash(net_namespace *net, const char *name)
{
    return dev_name_hash_len(net, name, name_len(name));
}

static hlist_head *dev_index_hash(net_namespace *net, int ifindex)
{
    // Consecutive indexes fall into consecutive buckets; 257 shares bucket 1 with index 1, so
    // lookups still compare the full index.
    return &net->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)];
}

// Stores the pointer, not a copy, so the string must outlive the node. The primary node points at
// dev->name itself, which means that writing dev->name changes the key of a node that may be
// hashed.
static device_name_node *netdev_name_node_alloc(net_device *dev, const char *name)
{
    auto *node = static_cast<device_name_node *>(kmalloc(sizeof(device_name_node), GFP_KERNEL));
    if (!node)
        return nullptr;
    INIT_HLIST_NODE(&node->hlist);
    node->dev = dev;
    node->name = name;
    return node;
}

// In the primary node, list is the head of the device's alternative names; in an alternative node
// the same field is the link.
static device_name_node *netdev_name_node_head_alloc(net_device *dev)
{
    device_name_node *node = netdev_name_node_alloc(dev, dev->name);
    if (node)
        INIT_LIST_HEAD(&node->list);
    return node;
}

static void netdev_name_node_free(device_name_node *node) { kfree(node); }

static void netdev_name_node_add(net_namespace *net, device_name_node *node)
{
    hlist_add_head(&node->hlist, dev_name_hash(net, node->name));
}

// The _init form leaves the node marked as unhashed, so a second removal does nothing. Alternative
// names that dev_change_net_namespace had to leave off the hash depend on this when they are
// flushed later.
static void netdev_name_node_del(device_name_node *node) { hlist_del_init(&node->hlist); }

static device_name_node *netdev_name_node_lookup(net_namespace *net, const char *name)
{
    // A name space whose tables are not allocated, or already freed, is treated as having no
    // names.
    if (!net->dev_name_head)
        return nullptr;
    unsigned int len = name_len(name);
    hlist_head *bucket = dev_name_hash_len(net, name, len);
    device_name_node *node;
    hlist_for_each_entry(node, bucket, hlist) {
        // Up to and with the terminator (none at 16 bytes); a shorter
        // stored name differs at its own terminator, so no byte past it
        // is read.
        unsigned int i = 0;
        while (i < len && node->name[i] == name[i])
            i++;
        // Looking up "eth1" against a stored "eth10" matches four characters, then fails here
        // because the stored fifth character is '0' and not the terminator.
        if (i == len && (len == IFNAMSIZ || node->name[len] == '\0'))
            return node;
    }
    return nullptr;
}

static bool netdev_name_in_use(net_namespace *net, const char *name)
{
    return netdev_name_node_lookup(net, name) != nullptr;
}

// On success the node takes over the string, which netdev_name_node_alt_free later passes to
// kfree, so it must be a kmalloc allocation. On error it still belongs to the caller. The device
// needs its primary node already, because the new node is linked to that node's list.
int netdev_name_node_alt_create(net_device *dev, const char *name)
{
    net_namespace *net = dev_net(dev);
    if (netdev_name_node_lookup(net, name))
        return -EEXIST;
    device_name_node *node = netdev_name_node_alloc(dev, name);
    if (!node)
        return -ENOMEM;
    netdev_name_node_add(net, node);
    list_add_tail(&node->list, &dev->name_node->list);
    return 0;
}

static void netdev_name_node_alt_free(device_name_node *node)
{
    list_del(&node->list);
    kfree(node->name);
    netdev_name_node_free(node);
}

int netdev_name_node_alt_destroy(net_device *dev, const char *name)
{
    // The lookup covers the whole name space, so it can find a name that belongs to another
    // device. That case is refused with -EINVAL, while a name nobody has gives -ENOENT.
    device_name_node *node = netdev_name_node_lookup(dev_net(dev), name);
    if (!node)
        return -ENOENT;
    // The primary name goes only with the device.
    if (node == dev->name_node || node->dev != dev)
        return -EINVAL;
    netdev_name_node_del(node);
    // Readers that found the node before it was unhashed may still be comparing its name, so the
    // free has to wait for them.
    synchronize_rcu();
    netdev_name_node_alt_free(node);
    return 0;
}

static void netdev_name_node_alt_flush(net_device *dev)
{
    device_name_node *node, *tmp;
    list_for_each_entry_safe(node, tmp, &dev->name_node->list, list) {
        netdev_name_node_del(node);
        netdev_name_node_alt_free(node);
    }
}

// Registry list.

static void dev_base_seq_inc(net_namespace *net)
{
    // When the counter wraps to 0 the loop runs once more and leaves 1, so 0 is not a value a
    // change can produce.
    while (++net->dev_base_seq == 0) {
    }
}

// dev->nd_net, dev->ifindex and dev->name_node must be final before this call, because they select
// the list and the hash buckets. Once it returns, lookups can find the device.
void netdev_list_add(net_device *dev)
{
    net_namespace *net = dev_net(dev);
    ASSERT_RTNL();
    local_bh_disable();
    spin_lock(&dev_base_lock);
    list_add_tail(&dev->dev_list, &net->dev_base_head);
    netdev_name_node_add(net, dev->name_node);
    hlist_add_head(&dev->index_hlist, dev_index_hash(net, dev->ifindex));
    spin_unlock(&dev_base_lock);
    local_bh_enable();
    dev_base_seq_inc(net);
}

// Readers that already found the device may go on using it, so callers wait for a grace period
// before they free anything or change the fields used as keys. Alternative names stay hashed and
// are handled separately.
void netdev_list_remove(net_device *dev)
{
    ASSERT_RTNL();
    local_bh_disable();
    spin_lock(&dev_base_lock);
    list_del_init(&dev->dev_list);
    netdev_name_node_del(dev->name_node);
    hlist_del_init(&dev->index_hlist);
    spin_unlock(&dev_base_lock);
    local_bh_enable();
    dev_base_seq_inc(dev_net(dev));
}

// Lookups.

net_device *__dev_get_by_name(net_namespace *net, const char *name)
{
    // Matches alternative names as well as the primary one. No reference is taken, so the result
    // holds only while the caller keeps the rtnl lock or stays in an RCU read section.
    device_name_node *node = netdev_name_node_lookup(net, name);
    return node ? node->dev : nullptr;
}

net_device *dev_get_by_name_rcu(net_namespace *net, const char *name) { return __dev_get_by_name(net, name); }

net_device *dev_get_by_name(net_namespace *net, const char *name)
{
    rcu_read_lock();
    net_device *dev = dev_get_by_name_rcu(net, name);
    // The reference has to be taken inside the read section; after it ends, nothing else would
    // keep the device from being freed. The caller owns this reference and must drop it.
    dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

net_device *__dev_get_by_index(net_namespace *net, int ifindex)
{
    if (!net->dev_index_head)
        return nullptr;
    net_device *dev;
    hlist_for_each_entry(dev, dev_index_hash(net, ifindex), index_hlist)
        if (dev->ifindex == ifindex)
            return dev;
    return nullptr;
}

net_device *dev_get_by_index_rcu(net_namespace *net, int ifindex) { return __dev_get_by_index(net, ifindex); }

net_device *dev_get_by_index(net_namespace *net, int ifindex)
{
    rcu_read_lock();
    net_device *dev = dev_get_by_index_rcu(net, ifindex);
    // As in dev_get_by_name, the hold comes before the end of the read section, and the caller has
    // to release it.
    dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

// The ha buffer must hold at least as many bytes as the addr_len of any device of this type. A
// device with addr_len 0 matches on its type alone.
net_device *dev_getbyhwaddr_rcu(net_namespace *net, unsigned short type, const char *ha)
{
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list)
        if (dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len))
            return dev;
    return nullptr;
}

// The first match in list order wins, and devices are appended to the list as they are registered
// or moved in.
net_device *__dev_getfirstbyhwtype(net_namespace *net, unsigned short type)
{
    ASSERT_RTNL();
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list)
        if (dev->type == type)
            return dev;
    return nullptr;
}

net_device *dev_getfirstbyhwtype(net_namespace *net, unsigned short type)
{
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list)
        if (dev->type == type) {
            dev_hold(dev);
            return dev;
        }
    return nullptr;
}

// The exclusive or marks the flags that differ and the mask keeps those the caller cares about.
// With dev->flags 0x43, if_flags 0x01 and mask 0x01, the difference is 0x42, the masked result is
// 0 and the device matches. A mask of 0 matches the first device.
net_device *__dev_get_by_flags(net_namespace *net, unsigned short if_flags, unsigned short mask)
{
    ASSERT_RTNL();
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list)
        if (((dev->flags ^ if_flags) & mask) == 0)
            return dev;
    return nullptr;
}

// A device whose driver names no underlying link reports its own index.
int dev_get_iflink(const net_device *dev)
{
    if (dev->dev_ops && dev->dev_ops->ndo_get_iflink)
        return dev->dev_ops->ndo_get_iflink(dev);
    return dev->ifindex;
}

// The name buffer must have room for IFNAMSIZ bytes; it is left untouched when -ENODEV is
// returned.
int dev_name_by_index(net_namespace *net, char *name, int ifindex)
{
    down_read(&devnet_rename_sem);
    net_device *dev = dev_get_by_index_rcu(net, ifindex);
    if (!dev) {
        up_read(&devnet_rename_sem);
        return -ENODEV;
    }
    (void)strscpy(name, dev->name, IFNAMSIZ);
    up_read(&devnet_rename_sem);
    return 0;
}

// Names.

bool dev_valid_name(const char *name)
{
    if (*name == '\0')
        return false;
    // The terminator has to fit as well, so the longest accepted name has 15 characters.
    if (strnlen(name, IFNAMSIZ) == IFNAMSIZ)
        return false;
    // Device names become directory names in sysfs, where these two and any '/' would be taken as
    // path syntax.
    if (!strcmp(name, ".") || !strcmp(name, ".."))
        return false;
    for (; *name; name++) {
        // Without the cast, byte 160 would be negative where char is signed, and the comparison
        // below would miss it.
        unsigned char c = (unsigned char)*name;
        // Codes 9 to 13 and 32 are the ASCII white space. '%' is let through on purpose, since
        // patterns are checked here too.
        if (c == '/' || c == ':' || (c >= 9 && c <= 13) || c == 32 || c == 160)
            return false;
    }
    return true;
}

// Reads the number a name carries in the pattern's "%d" place; false when
// the name does not have the pattern's shape.
static bool parse_pattern_number(const char *pattern, const char *name, long *out)
{
    // The pattern must contain a '%'; dev_alloc_name_in_ns checks that before it scans any names.
    const char *pct = strchr(pattern, '%');
    size_t pre = (size_t)(pct - pattern);
    if (strncmp(name, pattern, pre))
        return false;
    const char *p = name + pre;
    bool neg = false;
    if (*p == '-' || *p == '+')
        neg = *p++ == '-';
    if (*p < '0' || *p > '9')
        return false;
    long v = 0;
    // The bound keeps a long run of digits from overflowing: "1234567" stops at 123456, which
    // mark_name_number then rejects as out of range.
    while (*p >= '0' && *p <= '9' && v < 100000)
        v = v * 10 + (*p++ - '0');
    *out = neg ? -v : v;
    return true;
}

static void mark_name_number(unsigned long *inuse, const char *pattern, const char *name)
{
    long i;
    if (!parse_pattern_number(pattern, name, &i) || i < 0 || i >= 32768)
        return;
    char buf[IFNAMSIZ];
    // Printing the number back rejects names that merely parse. With the pattern "eth%d", "eth007"
    // yields 7 but prints as "eth7", and "eth1x" yields 1 but prints as "eth1", so neither marks a
    // number as used.
    snprintf(buf, IFNAMSIZ, pattern, (int)i);
    if (!strncmp(buf, name, IFNAMSIZ))
        __set_bit((unsigned long)i, inuse);
}

// Writes the chosen name to dev->name and returns the number used, or 0 for a name without a
// pattern. Success can therefore be positive, and callers must test for a negative result. The
// name is not reserved until the device is hashed.
int dev_alloc_name_in_ns(net_namespace *net, net_device *dev, const char *name)
{
    if (!dev_valid_name(name))
        return -EINVAL;
    char buf[IFNAMSIZ];
    int i = 0;
    const char *p = strchr(name, '%');
    if (p) {
        // The name is passed to snprintf as its format with a single int argument, so exactly one
        // "%d" is allowed; another conversion would read an argument that was not passed.
        if (p[1] != 'd' || strchr(p + 2, '%'))
            return -EINVAL;
        // One bit for each number: a 4096-byte page holds 32768 of them, the same limit
        // mark_name_number applies before it sets a bit.
        constexpr unsigned long max_netdevices = 8 * PAGE_SIZE;
        auto *inuse = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_ATOMIC));
        if (!inuse)
            return -ENOMEM;
        net_device *d;
        // Alternative names share the hash with primary ones, so both kinds use up numbers.
        list_for_each_entry(d, &net->dev_base_head, dev_list) {
            device_name_node *alt;
            if (d->name_node)
                list_for_each_entry(alt, &d->name_node->list, list)
                    mark_name_number(inuse, name, alt->name);
            mark_name_number(inuse, name, d->name);
        }
        // The lowest gap is taken: with eth0, eth1 and eth3 present, "eth%d" gives 2.
        i = (int)find_first_zero_bit(inuse, max_netdevices);
        kfree(inuse);
    }
    snprintf(buf, IFNAMSIZ, name, i);
    // A free number can still produce a taken name when the result is cut to 15 characters: a
    // 13-character prefix followed by 100 is cut to the same text as the name for 10. A plain name
    // without a pattern is also checked here.
    if (netdev_name_in_use(net, buf))
        return -ENFILE;
    (void)strscpy(dev->name, buf, IFNAMSIZ);
    return i;
}

int dev_alloc_name(net_device *dev, const char *name) { return dev_alloc_name_in_ns(dev_net(dev), dev, name); }

// Accepts either a finished name or a pattern, and for a pattern passes on the number, which may
// be positive. dev->name is written only on success, so after an error the old name still stands.
int dev_check_and_set_name(net_namespace *net, net_device *dev, const char *want)
{
    if (!dev_valid_name(want))
        return -EINVAL;
    if (strchr(want, '%'))
        return dev_alloc_name_in_ns(net, dev, want);
    // A device being registered passes its own dev->name here; it is not hashed yet, so it does
    // not collide with itself.
    if (netdev_name_in_use(net, want))
        return -EEXIST;
    // Skips copying the buffer onto itself when want is dev->name.
    if (want != dev->name)
        (void)strscpy(dev->name, want, IFNAMSIZ);
    return 0;
}

// The search continues from the last number handed out, so a freed index is not reused at once:
// after 7, with 8 taken, the result is 9. Past 0x7fffffff it starts again at 1, which keeps
// indexes positive. Nothing reserves the number until the device is hashed, so the rtnl lock has
// to be held until then.
int netdev_next_ifindex(net_namespace *net)
{
    int ifindex = net->ifindex;
    for (;;) {
        ifindex = ifindex >= 0x7fffffff || ifindex <= 0 ? 1 : ifindex + 1;
        if (!__dev_get_by_index(net, ifindex))
            break;
    }
    net->ifindex = ifindex;
    return ifindex;
}

// Alias.

static void ifalias_free_rcu(rcu_callback_node *head)
{
    kfree(container_of(head, dev_alias_record, rcu));
}

// A length of 0 removes the alias. The text need not be terminated, since len bytes are copied and
// a terminator is added; the result on success is len.
int dev_set_alias(net_device *dev, const char *alias, size_t len)
{
    if (len >= IFALIASZ)
        return -EINVAL;
    dev_alias_record *rec = nullptr;
    if (len) {
        rec = static_cast<dev_alias_record *>(kmalloc(sizeof(*rec) + len + 1, GFP_KERNEL));
        if (!rec)
            return -ENOMEM;
        memcpy(rec->text, alias, len);
        rec->text[len] = 0;
    }
    mutex_lock(&ifalias_mutex);
    dev_alias_record *old = dev->ifalias;
    // The record is complete before it is published, so an RCU reader sees either the whole old
    // alias or the whole new one.
    rcu_assign_pointer(dev->ifalias, rec);
    mutex_unlock(&ifalias_mutex);
    // A reader in dev_read_alias may still be copying the old text, so it is freed only after a
    // grace period.
    if (old)
        call_rcu(&old->rcu, ifalias_free_rcu);
    return (int)len;
}

int dev_read_alias(const net_device *dev, char *name, size_t len)
{
    int ret = 0;
    rcu_read_lock();
    dev_alias_record *rec = rcu_dereference(dev->ifalias);
    // Without an alias the result is 0 and the buffer is not written. Otherwise snprintf returns
    // the full length, so a result of len or more means that the text was cut.
    if (rec)
        ret = snprintf(name, len, "%s", rec->text);
    rcu_read_unlock();
    return ret;
}

// Identity queries. The devlink compatibility queries answer "not
// supported" until devlink exists.

int dev_get_phys_port_id(net_device *dev, netdev_phys_item_id *ppid)
{
    if (!dev->dev_ops->ndo_get_phys_port_id)
        return -EOPNOTSUPP;
    return dev->dev_ops->ndo_get_phys_port_id(dev, ppid);
}

int dev_get_phys_port_name(net_device *dev, char *name, size_t len)
{
    if (dev->dev_ops->ndo_get_phys_port_name) {
        int err = dev->dev_ops->ndo_get_phys_port_name(dev, name, len);
        // Only -EOPNOTSUPP passes the question on to devlink; success or any other error from the
        // driver is the final answer.
        if (err != -EOPNOTSUPP)
            return err;
    }
    return devlink_legacy_port_name(dev, name, len);
}

// Asks the driver first, then devlink, and with recurse set the devices below this one. A device
// stacked on two ports of the same switch reports that switch's id; if the ports belong to
// different switches, no common parent exists and the result is -EOPNOTSUPP.
int dev_get_port_parent_id(net_device *dev, netdev_phys_item_id *ppid, bool recurse)
{
    if (dev->dev_ops->ndo_get_port_parent_id) {
        int err = dev->dev_ops->ndo_get_port_parent_id(dev, ppid);
        if (err != -EOPNOTSUPP)
            return err;
    }
    devlink_parent_id switch_id = {};
    int err = devlink_legacy_parent_id(dev, &switch_id);
    if (err != -EOPNOTSUPP) {
        if (!err) {
            static_assert(sizeof(ppid->id) == sizeof(switch_id.id));
            memcpy(ppid->id, switch_id.id, sizeof(ppid->id));
            ppid->id_len = switch_id.id_len;
        }
        return err;
    }
    if (!recurse)
        return -EOPNOTSUPP;
    netdev_phys_item_id first = {};
    bool have = false;
    list_head *iter = &dev->adj_list.lower;
    net_device *lower;
    while ((lower = netdev_lower_get_next(dev, &iter))) {
        // Cleared for each device because the whole structure is compared below, including the
        // bytes past id_len.
        netdev_phys_item_id id = {};
        int err = dev_get_port_parent_id(lower, &id, true);
        // One lower device without an answer is enough to leave the stacked device without one.
        if (err)
            return err;
        if (!have) {
            first = id;
            have = true;
        } else if (memcmp(&first, &id, sizeof(id))) {
            return -EOPNOTSUPP;
        }
    }
    if (!have)
        return -EOPNOTSUPP;
    *ppid = first;
    return 0;
}

bool netdev_port_same_parent_id(net_device *a, net_device *b)
{
    netdev_phys_item_id a_id = {}, b_id = {};
    // If either device has no parent id the two count as different, even when both lack one.
    if (dev_get_port_parent_id(a, &a_id, true) || dev_get_port_parent_id(b, &b_id, true))
        return false;
    return a_id.id_len == b_id.id_len && !memcmp(a_id.id, b_id.id, a_id.id_len);
}

// Messages.

static void netdev_emit_message(const char *level, const net_device *dev, va_format *vaf)
{
    if (dev && dev->dev.parent) {
        // KERN_ level strings are a marker byte followed by a digit, so level[1] - '0' turns
        // KERN_ERR into 3. The %pV conversion expands the caller's format and arguments in place.
        dev_printk_emit(level[1] - '0', dev->dev.parent, "%s %s %s%s: %pV", dev_driver_string(dev->dev.parent),
                        dev_name(dev->dev.parent), netdev_name(dev), netdev_reg_state(dev), vaf);
    } else if (dev) {
        printk("%s%s%s: %pV", level, netdev_name(dev), netdev_reg_state(dev), vaf);
    } else {
        printk("%s(NULL net_device): %pV", level, vaf);
    }
}

void netdev_printk(const char *level, const net_device *dev, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The structure only points at the arguments, so the message must be printed before va_end.
    va_format vaf = {fmt, &args};
    netdev_emit_message(level, dev, &vaf);
    va_end(args);
}

// Each level gets its own variadic function because C++ cannot pass a "..." list on to
// netdev_printk; each one wraps its arguments in a va_format instead.
#define DEFINE_NETDEV_LEVEL(func, lvl)                                  \
    void func(const net_device *dev, const char *fmt, ...)              \
    {                                                                   \
        va_list args;                                                   \
        va_start(args, fmt);                                            \
        va_format vaf = {fmt, &args};                                   \
        netdev_emit_message(lvl, dev, &vaf);                            \
        va_end(args);                                                   \
    }
DEFINE_NETDEV_LEVEL(netdev_emerg, KERN_EMERG)
DEFINE_NETDEV_LEVEL(netdev_alert, KERN_ALERT)
DEFINE_NETDEV_LEVEL(netdev_crit, KERN_CRIT)
DEFINE_NETDEV_LEVEL(netdev_err, KERN_ERR)
DEFINE_NETDEV_LEVEL(netdev_warn, KERN_WARNING)
DEFINE_NETDEV_LEVEL(netdev_notice, KERN_NOTICE)
DEFINE_NETDEV_LEVEL(netdev_info, KERN_INFO)

const char *netdev_parent_driver_name(const net_device *dev)
{
    if (!dev->dev.parent || !dev->dev.parent->driver || !dev->dev.parent->driver->name)
        return "";
    return dev->dev.parent->driver->name;
}

// Allocation.

void netdev_set_default_ethtool_ops(net_device *dev, const ethtool_ops *ops)
{
    // Only the built-in default table is replaced; a table the driver chose itself stays.
    if (dev->ethtool_table == &default_ethtool_ops)
        dev->ethtool_table = ops;
}

// Prepares a caller-owned record for NAPI use without registration: it gets no queues, reference
// counter or hash entries. The NETREG_DUMMY state makes register_netdevice stop at its BUG_ON.
int init_dummy_netdev(net_device *dev)
{
    memset(dev, 0, sizeof(*dev));
    dev->reg_state = NETREG_DUMMY;
    INIT_LIST_HEAD(&dev->napi_list);
    dev->state |= (1ul << __LINK_STATE_PRESENT) | (1ul << __LINK_STATE_START);
    dev->nd_net = &init_net;
    return 0;
}

static void netdev_init_one_queue(net_device *dev, netdev_queue *q)
{
    q->dev = dev;
    // CPU numbers start at 0, so -1 stands for no owner.
    q->xmit_lock_owner = -1;
    dql_init(&q->dql, HZ);
}

// Returns an unregistered device, or null with everything released. The name may be a pattern;
// register_netdevice turns it into a real name.
net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs)
{
    BUG_ON(strlen(name) >= IFNAMSIZ);
    if (txqs < 1) {
        pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
        return nullptr;
    }
    if (rxqs < 1) {
        pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
        return nullptr;
    }
    if (txqs > 65535)
        return nullptr;
    // The record is rounded up to a multiple of 32 bytes so that the private area behind it is
    // aligned too, and 31 spare bytes leave room to align the start.
    size_t alloc_size = ((sizeof(net_device) + 31) & ~(size_t)31) + (size_t)sizeof_priv + 31;
    void *p = kvzalloc(alloc_size, GFP_KERNEL | __GFP_NOWARN | __GFP_RETRY_MAYFAIL);
    if (!p)
        return nullptr;
    // If the allocator returns an address ending in 0x10, the record starts 16 bytes further on
    // and needed_alignment is 16, which netdev_free_record subtracts again.
    auto *dev = reinterpret_cast<net_device *>(((uintptr_t)p + 31) & ~(uintptr_t)31);
    dev->needed_alignment = (unsigned short)((char *)dev - (char *)p);

    dev->pcpu_refcnt = static_cast<int *>(kzalloc(sizeof(int), GFP_KERNEL));
    if (!dev->pcpu_refcnt) {
        kvfree(p);
        return nullptr;
    }
    if (dev_addr_init(dev)) {
        kfree(dev->pcpu_refcnt);
        kvfree(p);
        return nullptr;
    }
    dev_mc_init(dev);
    dev_uc_init(dev);

    dev->nd_net = &init_net;
    dev->gso_max_size = 65536;
    dev->gso_max_segs = 65535;
    dev->upper_level = 1;
    dev->lower_level = 1;
    INIT_LIST_HEAD(&dev->napi_list);
    INIT_LIST_HEAD(&dev->unreg_list);
    INIT_LIST_HEAD(&dev->close_list);
    INIT_LIST_HEAD(&dev->link_watch_list);
    INIT_LIST_HEAD(&dev->adj_list.upper);
    INIT_LIST_HEAD(&dev->adj_list.lower);
    INIT_LIST_HEAD(&dev->ptype_all);
    INIT_LIST_HEAD(&dev->ptype_specific);
    INIT_LIST_HEAD(&dev->net_notifier_list);
    INIT_LIST_HEAD(&dev->dev_list);
    INIT_LIST_HEAD(&dev->todo_list);
    INIT_HLIST_NODE(&dev->index_hlist);
    for (auto &h : dev->qdisc_hash)
        INIT_HLIST_HEAD(&h);
    // Set before setup runs, so that a driver's setup can clear these flags.
    dev->priv_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
    // The queue arrays do not exist yet, so setup must not touch them. What it leaves in
    // tx_queue_len and ethtool_table is read below.
    setup(dev);
    if (!dev->tx_queue_len) {
        // A length of 0 after setup means the device wants no queue. The flag records that before
        // the length is replaced with 1000.
        dev->priv_flags |= IFF_NO_QUEUE;
        dev->tx_queue_len = 1000;
    }

    dev->num_tx_queues = dev->real_num_tx_queues = txqs;
    dev->_tx = static_cast<netdev_queue *>(kvzalloc(txqs * sizeof(netdev_queue), GFP_KERNEL | __GFP_RETRY_MAYFAIL));
    if (!dev->_tx) {
        // From here on free_netdev does the cleanup; it accepts a device whose _tx or _rx is still
        // null.
        free_netdev(dev);
        return nullptr;
    }
    for (unsigned int i = 0; i < txqs; i++)
        netdev_init_one_queue(dev, &dev->_tx[i]);

    dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
    dev->_rx = static_cast<netdev_rx_queue *>(kvzalloc(rxqs * sizeof(netdev_rx_queue), GFP_KERNEL | __GFP_RETRY_MAYFAIL));
    if (!dev->_rx) {
        free_netdev(dev);
        return nullptr;
    }
    for (unsigned int i = 0; i < rxqs; i++) {
        dev->_rx[i].dev = dev;
        if (xdp_rxq_info_reg(&dev->_rx[i].xdp_rxq, dev, i) < 0) {
            free_netdev(dev);
            return nullptr;
        }
    }

    (void)strscpy(dev->name, name, IFNAMSIZ);
    dev->name_assign_type = name_assign_type;
    dev->group = 0;
    if (!dev->ethtool_table)
        dev->ethtool_table = &default_ethtool_ops;
    dev->nf_hooks_ingress = nullptr;
    return dev;
}

void netdev_free_record(net_device *dev)
{
    // kvfree needs the address the allocator returned, not the aligned one inside it.
    kvfree((char *)dev - dev->needed_alignment);
}

// What happens depends on reg_state. A device still unregistering is only marked, one that was
// never registered is freed at once, and an unregistered one gives up its parts here while its
// record stays until the device object is released.
void free_netdev(net_device *dev)
{
    if (dev->reg_state == NETREG_UNREGISTERING) {
        ASSERT_RTNL();
        // The device is between the two teardown phases and may still be referenced;
        // netdev_process_todo sees this flag and calls back here after the wait.
        dev->needs_free_netdev = true;
        return;
    }
    kvfree(dev->_tx);
    dev->_tx = nullptr;
    if (dev->_rx) {
        // Needs num_rx_queues and the array itself, so it has to come before the array is freed.
        for (unsigned int i = 0; i < dev->num_rx_queues; i++)
            xdp_rxq_info_unreg(&dev->_rx[i].xdp_rxq);
    }
    kvfree(dev->_rx);
    dev->_rx = nullptr;
    kfree(dev->xdp_bulkq);
    dev->xdp_bulkq = nullptr;
    kfree(dev->ingress_queue);
    dev->ingress_queue = nullptr;
    dev_addr_flush(dev);
    kfree(dev->pcpu_refcnt);
    dev->pcpu_refcnt = nullptr;
    if (dev->reg_state == NETREG_UNINITIALIZED) {
        // No device object was ever set up for this record, so there is no reference to wait for.
        netdev_free_record(dev);
        return;
    }
    BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
    dev->reg_state = NETREG_RELEASED;
    put_device(&dev->dev);
}

int netdev_refcnt_read(const net_device *dev)
{
    // A relaxed snapshot that may be out of date at once. Zero is conclusive only after the device
    // has left the registry, when lookups can no longer add references. A counter already freed
    // reads as 0.
    return dev->pcpu_refcnt ? __atomic_load_n(dev->pcpu_refcnt, __ATOMIC_RELAXED) : 0;
}

void synchronize_net() { synchronize_rcu(); }

// Registration.

int register_netdevice(net_device *dev)
{
    // Failures come in two kinds. Until the device is listed, its setup is undone here and the
    // state allows the caller to free it. Once it is listed, a refusal goes through the normal
    // unregistration, and the device still has its second teardown phase ahead.
    net_namespace *net = dev_net(dev);
    BUG_ON(dev_boot_phase);
    ASSERT_RTNL();
    BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
    BUG_ON(!net);

    int ret = ethtool_ops_validate(dev->ethtool_table);
    if (ret)
        return ret;
    ret = dev_check_and_set_name(net, dev, dev->name);
    // A pattern such as "eth%d" yields the number it was given, so only negative values are
    // errors.
    if (ret < 0)
        return ret;
    dev->name_node = netdev_name_node_head_alloc(dev);
    if (!dev->name_node)
        return -ENOMEM;

    if (dev->dev_ops->ndo_init) {
        ret = dev->dev_ops->ndo_init(dev);
        if (ret) {
            // A positive value is not an errno, so it is reported as -EIO.
            if (ret > 0)
                ret = -EIO;
            netdev_name_node_free(dev->name_node);
            dev->name_node = nullptr;
            return ret;
        }
    }

    // A device offering VLAN filtering must be able to both add and remove an id, so one missing
    // callback is enough to refuse it.
    if (((dev->hw_features | dev->features) & NETIF_F_HW_VLAN_CTAG_FILTER) &&
        (!dev->dev_ops->ndo_vlan_rx_add_vid || !dev->dev_ops->ndo_vlan_rx_kill_vid)) {
        pr_warn("netdevice: %s%s: Buggy VLAN acceleration in driver!\n", netdev_name(dev), netdev_reg_state(dev));
        ret = -EINVAL;
        goto err_uninit;
    }

    // A non-zero index is the caller's own request and must be free in this name space; 0 asks for
    // the next free one.
    if (dev->ifindex) {
        if (__dev_get_by_index(net, dev->ifindex)) {
            ret = -EBUSY;
            goto err_uninit;
        }
    } else {
        dev->ifindex = netdev_next_ifindex(net);
    }

    // GSO and GRO are switched on as well as made switchable, while GRO_FRAGLIST is only made
    // switchable here.
    dev->hw_features |= NETIF_F_GSO | NETIF_F_GRO | NETIF_F_GRO_FRAGLIST;
    dev->features |= NETIF_F_GSO | NETIF_F_GRO;
    if (dev->dev_ops->ndo_udp_tunnel_add) {
        dev->features |= NETIF_F_RX_UDP_TUNNEL_PORT;
        dev->hw_features |= NETIF_F_RX_UDP_TUNNEL_PORT;
    }
    // Computed before NOCACHE_COPY joins hw_features, so that addition does not affect the wanted
    // set.
    dev->wanted_features = dev->features & dev->hw_features;
    if (!(dev->flags & IFF_LOOPBACK))
        dev->hw_features |= NETIF_F_NOCACHE_COPY;
    if (dev->hw_features & NETIF_F_TSO)
        dev->hw_features |= NETIF_F_TSO_MANGLEID;
    if (dev->vlan_features & NETIF_F_TSO)
        dev->vlan_features |= NETIF_F_TSO_MANGLEID;
    if (dev->mpls_features & NETIF_F_TSO)
        dev->mpls_features |= NETIF_F_TSO_MANGLEID;
    if (dev->hw_enc_features & NETIF_F_TSO)
        dev->hw_enc_features |= NETIF_F_TSO_MANGLEID;
    dev->vlan_features |= NETIF_F_HIGHDMA;
    dev->hw_enc_features |= NETIF_F_SG | NETIF_F_GSO_PARTIAL;
    dev->mpls_features |= NETIF_F_SG;

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
    if (ret)
        goto err_uninit;

    ret = netdev_sysfs_add(dev);
    if (ret) {
        // Sends a later free_netdev down the put_device path, so the record goes with the device
        // object's last reference and is not freed directly.
        dev->reg_state = NETREG_UNREGISTERED;
        goto err_uninit;
    }

    // Set before the device is listed, so a lookup cannot return one still marked uninitialized.
    dev->reg_state = NETREG_REGISTERED;
    (void)netdev_recompute_features(dev);
    set_bit(__LINK_STATE_PRESENT, &dev->state);
    linkwatch_apply_initial(dev);
    dev_qdisc_init_noop(dev);

    // The registry's own reference; unregister_netdevice_many drops it after its last grace
    // period.
    dev_ref_take(dev);
    netdev_list_add(dev);

    add_device_randomness(dev->dev_addr, dev->addr_len);
    // An address that was made up or set by hand is not recorded as the permanent one.
    if (dev->addr_assign_type == NET_ADDR_PERM)
        memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
    if (ret) {
        // The caller frees the record itself, after the second phase.
        dev->needs_free_netdev = false;
        unregister_netdevice_queue(dev, nullptr);
        return ret;
    }
    // Devices of a link type that are not yet marked initialized are not announced here.
    // unregister_netdevice_many applies the same test, so one that stays in that state gets no
    // removal message either.
    if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
        rtmsg_link_notify(RTM_NEWLINK, dev, ~0u, GFP_KERNEL);
    return 0;

// Reached only after ndo_init has succeeded or was absent, so the driver's ndo_uninit and
// priv_destructor both run. The record remains the caller's to free.
err_uninit:
    if (dev->dev_ops->ndo_uninit)
        dev->dev_ops->ndo_uninit(dev);
    if (dev->priv_destructor)
        dev->priv_destructor(dev);
    netdev_name_node_free(dev->name_node);
    dev->name_node = nullptr;
    return ret;
}

int register_netdev(net_device *dev)
{
    // A killed waiter returns -EINTR with the device untouched, so the caller still has to free
    // it.
    if (rtnl_lock_killable())
        return -EINTR;
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

void unregister_netdevice_queue(net_device *dev, list_head *head)
{
    ASSERT_RTNL();
    // With a list, the device is only queued, and the caller later passes the whole list to
    // unregister_netdevice_many, which lets many devices share its grace periods. Moving rather
    // than adding keeps a device that is queued twice from being linked twice.
    if (head) {
        list_move_tail(&dev->unreg_list, head);
    } else {
        LIST_HEAD(single);
        list_add(&dev->unreg_list, &single);
        unregister_netdevice_many(&single);
    }
}

void unregister_netdev(net_device *dev)
{
    rtnl_lock();
    unregister_netdevice_queue(dev, nullptr);
    rtnl_unlock();
}

// First teardown phase for a batch: close, remove from the registry, let users detach, then queue
// for netdev_process_todo. Each step covers the whole list before the next grace period, so the
// number of those waits does not grow with the batch.
void unregister_netdevice_many(list_head *head)
{
    BUG_ON(dev_boot_phase);
    ASSERT_RTNL();
    if (list_empty(head))
        return;

    net_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, head, unreg_list) {
        // A device that was never registered has nothing to undo; it is dropped from the batch
        // with a warning and the others go on.
        if (dev->reg_state == NETREG_UNINITIALIZED) {
            pr_debug("unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
            WARN_ON(1);
            list_del(&dev->unreg_list);
            continue;
        }
        dev->dismantle = true;
        BUG_ON(dev->reg_state != NETREG_REGISTERED);
    }

    // Closing works on close_list, so the batch stays intact on unreg_list. Devices that are
    // already down are sorted out by dev_close_many.
    LIST_HEAD(close_head);
    list_for_each_entry(dev, head, unreg_list)
        list_add_tail(&dev->close_list, &close_head);
    dev_close_many(&close_head, true);

    list_for_each_entry(dev, head, unreg_list) {
        // Unlisting comes first so that no new lookup succeeds; the grace period below then waits
        // for readers that had already found the device.
        netdev_list_remove(dev);
        dev->reg_state = NETREG_UNREGISTERING;
    }
    // Packets waiting in the backlog must not outlive their device.
    backlog_flush_unregistering(nullptr);
    synchronize_net();

    list_for_each_entry(dev, head, unreg_list) {
        // Built while the device is still whole, sent once it is shut down.
        skbuff *dellink = nullptr;
        if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
            dellink = rtmsg_link_build(RTM_DELLINK, dev, ~0u, 0, GFP_KERNEL, nullptr, 0);
        dev_qdisc_shutdown(dev);
        xdp_detach_all_modes(dev);
        // Listeners drop their references here, while the addresses, names and driver state still
        // exist; all of these are taken apart in the lines that follow.
        call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
        dev_uc_flush(dev);
        dev_mc_flush(dev);
        netdev_name_node_alt_flush(dev);
        netdev_name_node_free(dev->name_node);
        dev->name_node = nullptr;
        if (dev->dev_ops->ndo_uninit)
            dev->dev_ops->ndo_uninit(dev);
        if (dellink)
            rtmsg_link_send(dellink, dev, GFP_KERNEL);
        // By now the notifiers and ndo_uninit must have removed every link to stacked devices.
        WARN_ON(netdev_has_any_upper_dev(dev));
        WARN_ON(netdev_has_any_lower_dev(dev));
        netdev_sysfs_remove(dev);
    }
    // A second grace period, for readers that picked up state taken apart in the loop above,
    // before the registry's reference is dropped.
    synchronize_net();

    list_for_each_entry(dev, head, unreg_list) {
        dev_ref_drop(dev);
        list_add_tail(&dev->todo_list, &net_todo_list);
        // Makes netdev_namespace_batch_exit wait for this device; netdev_process_todo takes the
        // count back down.
        dev_net(dev)->dev_unreg_count++;
    }
    // The head is often on the caller's stack and may be used again, so it is left empty.
    INIT_LIST_HEAD(head);
}

// Waits for the last reference, re-announcing the unregistration every
// second and complaining every ten.
static void netdev_wait_allrefs(net_device *dev)
{
    // A pending link-watch entry would keep the device referenced, so it is dropped before the
    // count is read.
    linkwatch_drop_dev(dev);
    unsigned long rebroadcast_time = netdev_wait_now(), warning_time = rebroadcast_time;
    unsigned int wait = 0;
    int refcnt = netdev_refcnt_read(dev);
    while (refcnt != 0) {
        if (time_after((u32)netdev_wait_now(), (u32)(rebroadcast_time + HZ))) {
            // The rtnl lock is taken only for the announcement; holding it during the wait would
            // block users that need it to let go of the device.
            rtnl_lock();
            call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
            rtnl_unlock_and_free_deferred();
            // References may be dropped from RCU callbacks, so those already queued are allowed to
            // finish.
            rcu_barrier();
            rtnl_lock();
            if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
                linkwatch_flush_events();
            rtnl_unlock_and_free_deferred();
            rebroadcast_time = netdev_wait_now();
        }
        rcu_barrier();
        // The first round does not sleep. After that the sleeps double from 1 to 2, 4 and so on up
        // to 128 ms, then stay at 250.
        if (!wait) {
            wait = 1;
        } else {
            netdev_wait_sleep(wait);
            wait = min(wait << 1, 250u);
        }
        refcnt = netdev_refcnt_read(dev);
        if (refcnt && time_after((u32)netdev_wait_now(), (u32)(warning_time + 10 * HZ))) {
            pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name, refcnt);
            warning_time = netdev_wait_now();
        }
    }
}

void netdev_process_todo()
{
    LIST_HEAD(list);
    // The pending devices are taken over while the rtnl lock is still held, so the caller must
    // hold it; it is released on the next line. Devices queued later belong to a later call.
    list_replace_init(&net_todo_list, &list);
    rtnl_unlock_and_free_deferred();
    // Callbacks queued during the first phase may still use these devices.
    if (!list_empty(&list))
        rcu_barrier();

    while (!list_empty(&list)) {
        net_device *dev = list_first_entry(&list, net_device, todo_list);
        list_del_init(&dev->todo_list);
        // A device in any other state is reported and left as it is, neither waited for nor freed.
        if (unlikely(dev->reg_state != NETREG_UNREGISTERING)) {
            pr_err("network todo '%s' but state %d\n", dev->name, dev->reg_state);
            dump_stack();
            continue;
        }
        // Must precede the free below: free_netdev would otherwise see NETREG_UNREGISTERING and
        // only set its flag again.
        dev->reg_state = NETREG_UNREGISTERED;
        netdev_wait_allrefs(dev);

        // A packet handler still attached would point at a device about to be freed.
        BUG_ON(!list_empty(&dev->ptype_all));
        BUG_ON(!list_empty(&dev->ptype_specific));
        WARN_ON(dev->ip_ptr);
        WARN_ON(dev->ip6_ptr);

        net_namespace *net = dev_net(dev);
        // The destructor may use the private area, so it runs before the free.
        if (dev->priv_destructor)
            dev->priv_destructor(dev);
        if (dev->needs_free_netdev)
            free_netdev(dev);

        rtnl_lock();
        // Changed under the rtnl lock because batch_has_pending reads it under the same lock. The
        // wake-up follows, so a woken waiter sees the new value.
        net->dev_unreg_count--;
        rtnl_unlock_and_free_deferred();
        wake_up_all(&netdev_unregistering_wq);

        // The record goes with the device object's last reference.
        put_device(&dev->dev);
    }
}

// Name-space moves.

int dev_change_net_namespace(net_device *dev, net_namespace *net, const char *pat)
{
    // Moves a registered device by taking it out of one registry and entering it in another.
    // Everything that can refuse the move comes before dev_close; after that point errors are only
    // warned about and the move goes on.
    ASSERT_RTNL();
    if (dev->features & NETIF_F_NETNS_LOCAL)
        return -EINVAL;
    if (dev->reg_state != NETREG_REGISTERED)
        return -EINVAL;
    net_namespace *net_old = dev_net(dev);
    if (net_eq(net_old, net))
        return 0;
    // The current name is kept if it is free in the target. Otherwise pat supplies a name or a
    // pattern, and without one the move fails with -EEXIST.
    if (netdev_name_in_use(net, dev->name)) {
        if (!pat)
            return -EEXIST;
        int err = dev_check_and_set_name(net, dev, pat);
        if (err < 0)
            return err;
    }

    dev_close(dev);
    netdev_list_remove(dev);
    // Readers in the old name space must be done with the device before its keys change.
    synchronize_net();
    dev_qdisc_shutdown(dev);
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    rcu_barrier();

    // The index is kept if the target has no device with that number.
    int new_ifindex = dev->ifindex;
    if (__dev_get_by_index(net, new_ifindex))
        new_ifindex = netdev_next_ifindex(net);
    // Sent before dev->nd_net changes, while the device still belongs to the name space it is
    // leaving.
    rtmsg_link_notify(RTM_DELLINK, dev, ~0u, GFP_KERNEL);

    dev_uc_flush(dev);
    dev_mc_flush(dev);
    kobject_uevent(&dev->dev.kobj, KOBJ_REMOVE);
    netdev_adjacent_del_links(dev);

    // Alternative names stay hashed in the old name space; move them along.
    device_name_node *alt;
    list_for_each_entry(alt, &dev->name_node->list, list)
        netdev_name_node_del(alt);
    move_netdevice_notifiers_dev_net(dev, net);

    // The name space and index select the hash buckets, so they change only now, with the primary
    // and alternative names and the index all unhashed.
    dev->nd_net = net;
    dev->ifindex = new_ifindex;
    list_for_each_entry(alt, &dev->name_node->list, list) {
        if (netdev_name_node_lookup(net, alt->name))
            continue; // taken there: the name stays off the hash
        netdev_name_node_add(net, alt);
    }

    kobject_uevent(&dev->dev.kobj, KOBJ_ADD);
    netdev_adjacent_add_links(dev);
    // Gives the device object the name that pat may have produced above.
    int err = device_rename(&dev->dev, dev->name);
    WARN_ON(err);
    err = netdev_sysfs_chown(dev, net_old, net);
    WARN_ON(err);

    // Makes the device visible in the new name space, after its keys, links and sysfs ownership
    // are settled.
    netdev_list_add(dev);
    call_netdevice_notifiers(NETDEV_REGISTER, dev);
    rtmsg_link_notify(RTM_NEWLINK, dev, ~0u, GFP_KERNEL);
    synchronize_net();
    return 0;
}

static void default_device_exit(net_namespace *net)
{
    rtnl_lock();
    net_device *dev, *aux;
    list_for_each_entry_safe(dev, aux, &net->dev_base_head, dev_list) {
        // Devices bound to their name space, and link types that do not ask to be handed back,
        // stay on the list; netdev_namespace_batch_exit deals with what is left.
        if (dev->features & NETIF_F_NETNS_LOCAL)
            continue;
        if (dev->rtnl_link_ops && !rtnl_link_kind_netns_refund(dev->rtnl_link_ops))
            continue;
        char fb_name[IFNAMSIZ];
        // A fallback used only if the current name is taken in init_net. A device with index 5 is
        // offered "dev5"; if that is taken too, "dev%%d" prints as the pattern "dev%d", which the
        // move numbers itself.
        snprintf(fb_name, IFNAMSIZ, "dev%d", dev->ifindex);
        if (netdev_name_in_use(&init_net, fb_name))
            snprintf(fb_name, IFNAMSIZ, "dev%%d");
        int err = dev_change_net_namespace(dev, &init_net, fb_name);
        if (err)
            pr_emerg("%s: failed to move %s to init_net: %d\n", __func__, dev->name, err);
    }
    rtnl_unlock();
}

static bool batch_has_pending(list_head *net_list)
{
    net_namespace *net;
    list_for_each_entry(net, net_list, exit_list)
        if (net->dev_unreg_count > 0)
            return true;
    return false;
}

static void netdev_namespace_batch_exit(list_head *net_list)
{
    wait_entry wait;
    init_wait_entry(&wait, 0);
    wait.callback = woken_wake_function;
    // Joining the queue before the count is tested means that a wake-up between the test and the
    // sleep is remembered and not lost.
    add_wait_queue(&netdev_unregistering_wq, &wait);
    for (;;) {
        rtnl_lock();
        // Leaves the loop with the rtnl lock held, so no new teardown can start before the
        // remaining devices are queued below.
        if (!batch_has_pending(net_list))
            break;
        rtnl_unlock_and_free_deferred();
        wait_woken(&wait, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
    }
    remove_wait_queue(&netdev_unregistering_wq, &wait);

    LIST_HEAD(dev_kill_list);
    net_namespace *net;
    list_for_each_entry(net, net_list, exit_list) {
        net_device *dev, *aux;
        list_for_each_entry_safe(dev, aux, &net->dev_base_head, dev_list) {
            // A link type with its own delete routine fills the kill list itself; other devices
            // are queued directly. All name spaces share one list and so one teardown pass.
            if (dev->rtnl_link_ops && rtnl_link_kind_dellink(dev->rtnl_link_ops, dev, &dev_kill_list))
                continue;
            unregister_netdevice_queue(dev, &dev_kill_list);
        }
    }
    unregister_netdevice_many(&dev_kill_list);
    rtnl_unlock();
}

constinit pernet_ops default_device_ops = {
    .exit = default_device_exit,
    .exit_batch = netdev_namespace_batch_exit,
};

// Per-name-space registry.

static hlist_head *netdev_hash_table_alloc()
{
    auto *hash = static_cast<hlist_head *>(kzalloc(NETDEV_HASHENTRIES * sizeof(hlist_head), GFP_KERNEL));
    return hash;
}

static int netdev_namespace_init(net_namespace *net)
{
    // init_net is left out, so its device list must be initialised before this runs.
    if (net != &init_net)
        INIT_LIST_HEAD(&net->dev_base_head);
    net->dev_name_head = netdev_hash_table_alloc();
    if (!net->dev_name_head)
        return -ENOMEM;
    net->dev_index_head = netdev_hash_table_alloc();
    if (!net->dev_index_head) {
        // Frees the first table when the second fails, so a name space has either both tables or
        // neither.
        kfree(net->dev_name_head);
        net->dev_name_head = nullptr;
        return -ENOMEM;
    }
    net->netdev_chain.head = nullptr;
    return 0;
}

static void netdev_namespace_exit(net_namespace *net)
{
    kfree(net->dev_name_head);
    kfree(net->dev_index_head);
    // Lookups take a null table to mean an empty registry.
    net->dev_name_head = net->dev_index_head = nullptr;
    if (net != &init_net)
        WARN_ONCE(!list_empty(&net->dev_base_head), "net %p: devices left at exit\n", net);
}

constinit pernet_ops netdev_net_ops = {
    .init = netdev_namespace_init,
    .exit = netdev_namespace_exit,
};

// State changes.

unsigned int dev_get_flags(const net_device *dev)
{
    // Promiscuous and all-multicast modes are reported from gflags, which holds what was asked for
    // through dev_change_flags. If a kernel user raised the count with dev_set_promiscuity, the
    // mode is on but does not show here. The link bits are worked out afresh, and only for a
    // running device.
    unsigned int flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
                         (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
    if (netif_running(dev)) {
        if (netif_oper_up(dev))
            flags |= IFF_RUNNING;
        if (netif_carrier_ok(dev))
            flags |= IFF_LOWER_UP;
        if (netif_dormant(dev))
            flags |= IFF_DORMANT;
    }
    return flags;
}

static int __dev_open(net_device *dev, netlink_ack_info *extack)
{
    const netdev_ops *ops = dev->dev_ops;
    ASSERT_RTNL();
    if (!netif_device_present(dev))
        return -ENODEV;
    // No netpoll servicing while the driver opens.
    netpoll_poll_disable(dev);
    int ret = notifier_to_errno(call_netdevice_notifiers_extack(NETDEV_PRE_UP, dev, extack));
    if (ret) {
        netpoll_poll_enable(dev);
        return ret;
    }
    // Set before the driver opens, so its callbacks already see a running device; it is cleared
    // again if either callback fails.
    set_bit(__LINK_STATE_START, &dev->state);
    if (ops->ndo_validate_addr)
        ret = ops->ndo_validate_addr(dev);
    if (!ret && ops->ndo_open)
        ret = ops->ndo_open(dev);
    netpoll_poll_enable(dev);
    if (ret) {
        clear_bit(__LINK_STATE_START, &dev->state);
        return ret;
    }
    // Marked up only after the driver has succeeded, and before dev_apply_rx_mode, which does
    // nothing for a device that is down.
    dev->flags |= IFF_UP;
    dev_apply_rx_mode(dev);
    dev_activate(dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

int dev_open(net_device *dev, netlink_ack_info *extack)
{
    // Opening a device that is already up succeeds without a message or a notifier call.
    if (dev->flags & IFF_UP)
        return 0;
    int ret = __dev_open(dev, extack);
    if (ret < 0)
        return ret;
    rtmsg_link_notify(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
    call_netdevice_notifiers(NETDEV_UP, dev);
    return ret;
}

static void __dev_close_many(list_head *head)
{
    ASSERT_RTNL();
    net_device *dev;
    list_for_each_entry(dev, head, close_list) {
        netpoll_poll_disable(dev);
        // Listeners hear of the closing while the device still works.
        call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
        clear_bit(__LINK_STATE_START, &dev->state);
    }
    // Transmission stops on every device in the list before any driver's ndo_stop runs.
    dev_deactivate_list(head);
    list_for_each_entry(dev, head, close_list) {
        // The driver's result is ignored: a close cannot be refused.
        if (dev->dev_ops->ndo_stop)
            dev->dev_ops->ndo_stop(dev);
        dev->flags &= ~IFF_UP;
        netpoll_poll_enable(dev);
    }
}

// Sends neither the netlink message nor NETDEV_DOWN. __dev_change_flags uses it because
// dev_change_flags reports the change afterwards through __dev_notify_flags.
static void __dev_close(net_device *dev)
{
    LIST_HEAD(single);
    list_add(&dev->close_list, &single);
    __dev_close_many(&single);
    // Unlinks the list head, which is on this stack, so that dev->close_list does not keep
    // pointing at it after the return.
    list_del(&single);
}

void dev_close_many(list_head *head, bool unlink)
{
    net_device *dev, *tmp;
    // Devices that are already down leave the list first, so they are neither stopped nor
    // announced a second time.
    list_for_each_entry_safe(dev, tmp, head, close_list)
        if (!(dev->flags & IFF_UP))
            list_del_init(&dev->close_list);
    __dev_close_many(head);
    list_for_each_entry_safe(dev, tmp, head, close_list) {
        rtmsg_link_notify(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
        call_netdevice_notifiers(NETDEV_DOWN, dev);
        // With unlink false the closed devices stay on the caller's list, which then holds just
        // those that were really up.
        if (unlink)
            list_del_init(&dev->close_list);
    }
}

void dev_close(net_device *dev)
{
    if (dev->flags & IFF_UP) {
        LIST_HEAD(single);
        list_add(&dev->close_list, &single);
        dev_close_many(&single, true);
        list_del(&single);
    }
}

static void dev_change_rx_flags(net_device *dev, int flags)
{
    if (dev->dev_ops->ndo_change_rx_flags)
        dev->dev_ops->ndo_change_rx_flags(dev, flags);
}

static void __dev_notify_flags(net_device *dev, unsigned int old_flags, unsigned int gchanges)
{
    // gchanges selects the netlink message, while notifiers follow the real difference in
    // dev->flags. If a device came up and another lasting flag changed too, NETDEV_UP is followed
    // by NETDEV_CHANGE; for a device that is down, NETDEV_CHANGE is not sent.
    unsigned int changes = dev->flags ^ old_flags;
    if (gchanges)
        rtmsg_link_notify(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC);
    if (changes & IFF_UP)
        call_netdevice_notifiers(dev->flags & IFF_UP ? NETDEV_UP : NETDEV_DOWN, dev);
    if ((dev->flags & IFF_UP) && (changes & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE_BITS))) {
        netdev_notifier_change_info info = {{dev, nullptr}, changes};
        call_netdevice_notifiers_record(NETDEV_CHANGE, &info.info);
    }
}

static int __dev_set_promiscuity(net_device *dev, int inc, bool notify)
{
    unsigned int old_flags = dev->flags;
    dev->flags |= IFF_PROMISC;
    // The field counts the users that want the mode, and the flag stays set while the count is
    // above 0. Going from 1 by -1 reaches 0 and clears the flag. Going from 0xffffffff by +1 also
    // reaches 0, but as an overflow, so the count is restored and -EOVERFLOW returned.
    dev->promiscuity += (unsigned int)inc;
    if (dev->promiscuity == 0) {
        if (inc < 0) {
            dev->flags &= ~IFF_PROMISC;
        } else {
            dev->promiscuity -= (unsigned int)inc;
            pr_warn("%s: promiscuity touches roof, set promiscuity failed. promiscuity feature of device might be broken.\n",
                    dev->name);
            return -EOVERFLOW;
        }
    }
    // The driver hears only of the first user arriving and the last one leaving, not of each
    // change in the count.
    if (dev->flags != old_flags) {
        pr_info("device %s %s promiscuous mode\n", dev->name, dev->flags & IFF_PROMISC ? "entered" : "left");
        dev_change_rx_flags(dev, IFF_PROMISC);
    }
    if (notify)
        __dev_notify_flags(dev, old_flags, IFF_PROMISC);
    return 0;
}

int dev_set_promiscuity(net_device *dev, int inc)
{
    unsigned int old_flags = dev->flags;
    int err = __dev_set_promiscuity(dev, inc, true);
    if (err < 0)
        return err;
    // The receive filter is reprogrammed only when the flag really flipped.
    if (dev->flags != old_flags)
        dev_apply_rx_mode(dev);
    return err;
}

static int __dev_set_allmulti(net_device *dev, int inc, bool notify)
{
    unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
    dev->flags |= IFF_ALLMULTI;
    // Counts users in the same way as promiscuity, with the same distinction between a last user
    // leaving and a counter that overflowed.
    dev->allmulti += (unsigned int)inc;
    if (dev->allmulti == 0) {
        if (inc < 0) {
            dev->flags &= ~IFF_ALLMULTI;
        } else {
            dev->allmulti -= (unsigned int)inc;
            pr_warn("%s: allmulti touches roof, set allmulti failed. allmulti feature of device might be broken.\n",
                    dev->name);
            return -EOVERFLOW;
        }
    }
    if (dev->flags ^ old_flags) {
        dev_change_rx_flags(dev, IFF_ALLMULTI);
        dev_apply_rx_mode(dev);
        if (notify)
            __dev_notify_flags(dev, old_flags, dev->gflags ^ old_gflags);
    }
    return 0;
}

int dev_set_allmulti(net_device *dev, int inc) { return __dev_set_allmulti(dev, inc, true); }

void dev_apply_rx_mode(net_device *dev)
{
    // Nothing is lost for a device that is down: __dev_open calls this again once IFF_UP is set.
    if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
        return;
    local_bh_disable();
    // Without a unicast filter the device can receive for extra addresses only in promiscuous
    // mode. uc_promisc remembers that this function holds one count, so a second address does not
    // add another, and removing the last address gives back exactly one.
    if (!(dev->priv_flags & IFF_UNICAST_FLT)) {
        if (!list_empty(&dev->uc.list) && !dev->uc_promisc) {
            (void)__dev_set_promiscuity(dev, 1, false);
            dev->uc_promisc = true;
        } else if (list_empty(&dev->uc.list) && dev->uc_promisc) {
            (void)__dev_set_promiscuity(dev, -1, false);
            dev->uc_promisc = false;
        }
    }
    if (dev->dev_ops->ndo_set_rx_mode)
        dev->dev_ops->ndo_set_rx_mode(dev);
    local_bh_enable();
}

static int __dev_change_flags(net_device *dev, unsigned int flags, netlink_ack_info *extack)
{
    unsigned int old_flags = dev->flags;
    ASSERT_RTNL();
    // The caller controls only the settable bits; the preserved ones keep their current value
    // whatever the request says. The up, promiscuous and all-multicast bits are compared with the
    // request separately below.
    dev->flags = (flags & IFF_USER_SETTABLE) | (dev->flags & IFF_PRESERVED);
    if ((old_flags ^ flags) & IFF_MULTICAST)
        dev_change_rx_flags(dev, IFF_MULTICAST);
    dev_apply_rx_mode(dev);

    int ret = 0;
    if ((old_flags ^ flags) & IFF_UP) {
        if (old_flags & IFF_UP)
            __dev_close(dev);
        else
            ret = __dev_open(dev, extack);
    }
    if ((flags ^ dev->gflags) & IFF_PROMISC) {
        // A request through the flags counts as one user, remembered in gflags. If a kernel user
        // already holds the count at 1, setting the flag gives 2 and clearing it gives 1, so the
        // device stays promiscuous for the other user.
        int inc = (flags & IFF_PROMISC) ? 1 : -1;
        unsigned int old = dev->flags;
        dev->gflags ^= IFF_PROMISC;
        if (__dev_set_promiscuity(dev, inc, false) >= 0 && dev->flags != old)
            dev_apply_rx_mode(dev);
    }
    if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
        int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
        dev->gflags ^= IFF_ALLMULTI;
        (void)__dev_set_allmulti(dev, inc, false);
    }
    return ret;
}

int dev_change_flags(net_device *dev, unsigned int flags, netlink_ack_info *extack)
{
    unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
    int ret = __dev_change_flags(dev, flags, extack);
    if (ret < 0)
        return ret;
    // Reported once, after all the changes, which is why the inner helpers are called without
    // notification.
    __dev_notify_flags(dev, old_flags, (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags));
    return ret;
}

int __dev_set_mtu(net_device *dev, int new_mtu)
{
    // A driver with its own callback is responsible for storing the new value. Bounds and
    // notifiers are left to dev_set_mtu_checked.
    if (dev->dev_ops->ndo_change_mtu)
        return dev->dev_ops->ndo_change_mtu(dev, new_mtu);
    WRITE_ONCE(dev->mtu, (unsigned int)new_mtu);
    return 0;
}

int dev_check_mtu_bounds(const net_device *dev, int new_mtu, netlink_ack_info *extack)
{
    // The sign is tested first because the cast would turn -1 into 4294967295, which passes any
    // minimum.
    if (new_mtu < 0 || (unsigned int)new_mtu < dev->min_mtu) {
        netdev_ack_msg(extack, "mtu less than device minimum");
        return -EINVAL;
    }
    // A max_mtu of 0 means that there is no upper limit.
    if (dev->max_mtu > 0 && (unsigned int)new_mtu > dev->max_mtu) {
        netdev_ack_msg(extack, "mtu greater than device maximum");
        return -EINVAL;
    }
    return 0;
}

// Listeners can object twice: to NETDEV_PRECHANGEMTU before anything is changed, and to
// NETDEV_CHANGEMTU afterwards, which causes a rollback. Setting the current value succeeds without
// a check or a notice.
int dev_set_mtu_checked(net_device *dev, int new_mtu, netlink_ack_info *extack)
{
    if ((unsigned int)new_mtu == dev->mtu)
        return 0;
    int err = dev_check_mtu_bounds(dev, new_mtu, extack);
    if (err)
        return err;
    if (!netif_device_present(dev))
        return -ENODEV;
    err = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRECHANGEMTU, dev));
    if (err)
        return err;
    unsigned int orig_mtu = dev->mtu;
    err = __dev_set_mtu(dev, new_mtu);
    if (err)
        return err;
    err = notifier_to_errno(call_netdevice_notifiers_mtu(NETDEV_CHANGEMTU, dev, orig_mtu));
    if (err) {
        // Roll back and tell everyone who saw the change.
        (void)__dev_set_mtu(dev, (int)orig_mtu);
        // The value passed is the one being left: after a refused change from 1500 to 9000,
        // listeners are told 9000 here and read 1500 from the device.
        call_netdevice_notifiers_mtu(NETDEV_CHANGEMTU, dev, (u32)new_mtu);
    }
    return err;
}

int dev_set_mtu(net_device *dev, int new_mtu)
{
    netlink_ack_info extack = {nullptr, nullptr, nullptr};
    int err = dev_set_mtu_checked(dev, new_mtu, &extack);
    // There is no netlink requester to receive the explanation, so it goes to the log, rate
    // limited.
    if (err && extack.msg && net_ratelimit())
        netdev_err(dev, "%s\n", extack.msg);
    return err;
}

int dev_set_tx_queue_length(net_device *dev, unsigned long new_len)
{
    unsigned int orig_len = dev->tx_queue_len;
    // Rejects lengths that do not fit the 32-bit field; 0x100000000 would otherwise be stored as
    // 0.
    if (new_len != (unsigned int)new_len)
        return -ERANGE;
    if (new_len == orig_len)
        return 0;
    // Stored before anyone is told, since notifiers and the qdisc code may read it from the
    // device. A refusal by either one restores the old length.
    dev->tx_queue_len = (unsigned int)new_len;
    int res = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
    if (!res)
        res = dev_qdisc_tx_queue_len_changed(dev);
    if (res) {
        netdev_err(dev, "refused to change device tx_queue_len\n");
        dev->tx_queue_len = orig_len;
    }
    return res;
}

void dev_set_group(net_device *dev, int new_group) { dev->group = new_group; }

int dev_set_mac_address(net_device *dev, sockaddr *sa, netlink_ack_info *extack)
{
    const netdev_ops *ops = dev->dev_ops;
    if (!ops->ndo_set_mac_address)
        return -EOPNOTSUPP;
    // In this structure sa_family carries the hardware type of the device, not a protocol family.
    if (sa->sa_family != dev->type)
        return -EINVAL;
    if (!netif_device_present(dev))
        return -ENODEV;
    // Listeners can veto the new address here, before the driver has changed anything.
    int err = dev_pre_changeaddr_notify(dev, sa->sa_data, extack);
    if (err)
        return err;
    err = ops->ndo_set_mac_address(dev, sa);
    if (err)
        return err;
    // The address no longer counts as permanent; register_netdevice tests this before it fills
    // perm_addr.
    dev->addr_assign_type = NET_ADDR_SET;
    dev_addr_mask_recompute(dev);
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

int dev_set_mac_address_user(net_device *dev, sockaddr *sa, netlink_ack_info *extack)
{
    down_write(&dev_addr_sem);
    int ret = dev_set_mac_address(dev, sa, extack);
    up_write(&dev_addr_sem);
    return ret;
}

int dev_get_mac_address(sockaddr *sa, net_namespace *net, char *dev_name)
{
    size_t size = sizeof(sa->sa_data);
    int ret = 0;
    // The semaphore is taken outside the RCU read section because waiting for it may sleep.
    down_read(&dev_addr_sem);
    rcu_read_lock();
    net_device *dev = dev_get_by_name_rcu(net, dev_name);
    if (!dev) {
        ret = -ENODEV;
    } else {
        // Fills all of sa_data with zeros for a device without an address. An address longer than
        // sa_data is cut to fit, and the bytes after a shorter one are left as the caller had
        // them.
        if (!dev->addr_len)
            memset(sa->sa_data, 0, size);
        else
            memcpy(sa->sa_data, dev->dev_addr, min(size, (size_t)dev->addr_len));
        sa->sa_family = dev->type;
    }
    rcu_read_unlock();
    up_read(&dev_addr_sem);
    return ret;
}

int dev_change_carrier(net_device *dev, bool new_carrier)
{
    if (!dev->dev_ops->ndo_change_carrier)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return dev->dev_ops->ndo_change_carrier(dev, new_carrier);
}

int dev_change_proto_down(net_device *dev, bool proto_down)
{
    if (!dev->dev_ops->ndo_change_proto_down)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return dev->dev_ops->ndo_change_proto_down(dev, proto_down);
}

void dev_change_proto_down_generic(net_device *dev, bool proto_down)
{
    // The carrier follows the setting, so the link appears down to the stack while proto_down is
    // set.
    if (proto_down)
        netif_carrier_off(dev);
    else
        netif_carrier_on(dev);
    dev->proto_down = proto_down;
}

void dev_change_proto_down_reason(net_device *dev, unsigned long mask, u32 value)
{
    // A mask of 0 replaces the whole word; otherwise only the masked bits change. With reason
    // 0101, mask 0011 and value 0010, in binary, bit 0 is cleared, bit 1 is set and the result is
    // 0110.
    if (!mask) {
        dev->proto_down_reason = value;
        return;
    }
    for (unsigned int b = 0; b < 32; b++) {
        if (!(mask & (1ul << b)))
            continue;
        if (value & (1u << b))
            dev->proto_down_reason |= 1u << b;
        else
            dev->proto_down_reason &= ~(1u << b);
    }
}

// Renames the device object and re-hashes the primary name.
static int dev_rename_apply(net_device *dev, const char *oldname)
{
    // Called with devnet_rename_sem held for writing and dev->name already changed. On success the
    // semaphore is released here, on failure it is still held, so callers release it only after an
    // error.
    int ret = device_rename(&dev->dev, dev->name);
    if (ret)
        return ret;
    up_write(&devnet_rename_sem);
    netdev_adjacent_rename_links(dev, oldname);
    local_bh_disable();
    spin_lock(&dev_base_lock);
    netdev_name_node_del(dev->name_node);
    spin_unlock(&dev_base_lock);
    local_bh_enable();
    // The node moves to the bucket of its new name. Without the wait, a reader still on the old
    // chain could follow the node into the new one and miss the rest of its own. Until the node is
    // added back, a lookup by either name misses the device.
    synchronize_rcu();
    local_bh_disable();
    spin_lock(&dev_base_lock);
    netdev_name_node_add(dev_net(dev), dev->name_node);
    spin_unlock(&dev_base_lock);
    local_bh_enable();
    return 0;
}

int dev_rename(net_device *dev, const char *newname)
{
    ASSERT_RTNL();
    net_namespace *net = dev_net(dev);
    BUG_ON(!net);
    // A running device keeps its name unless it is flagged as able to change it live.
    if ((dev->flags & IFF_UP) && !(dev->priv_flags & IFF_LIVE_RENAME_OK))
        return -EBUSY;

    down_write(&devnet_rename_sem);
    if (!strncmp(newname, dev->name, IFNAMSIZ)) {
        up_write(&devnet_rename_sem);
        return 0;
    }
    char oldname[IFNAMSIZ];
    memcpy(oldname, dev->name, IFNAMSIZ);
    // The new name may be a pattern, in which case the result is a number and not an error.
    int err = dev_check_and_set_name(net, dev, newname);
    if (err < 0) {
        up_write(&devnet_rename_sem);
        return err;
    }
    // An old name that was empty or still a pattern was never in use, so there is nothing to
    // report.
    if (oldname[0] && !strchr(oldname, '%'))
        netdev_info(dev, "renamed from %s\n", oldname);
    unsigned char old_assign_type = dev->name_assign_type;
    dev->name_assign_type = NET_NAME_RENAMED;

    int ret = dev_rename_apply(dev, oldname);
    if (ret) {
        // The semaphore is still held after this failure, so the old name goes back before any
        // reader under it can look.
        memcpy(dev->name, oldname, IFNAMSIZ);
        dev->name_assign_type = old_assign_type;
        up_write(&devnet_rename_sem);
        return ret;
    }

    int res = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
    if (res) {
        // Reverse the rename once; a refusal of the reversal is only reported.
        err = res;
        down_write(&devnet_rename_sem);
        char refused[IFNAMSIZ];
        // The rejected name is now the old one, and dev_rename_apply needs it to rename the links
        // back.
        memcpy(refused, dev->name, IFNAMSIZ);
        memcpy(dev->name, oldname, IFNAMSIZ);
        dev->name_assign_type = old_assign_type;
        if (dev_rename_apply(dev, refused)) {
            up_write(&devnet_rename_sem);
        } else {
            res = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
            if (res)
                pr_err("%s: name change rollback failed: %d\n", dev->name, res);
        }
    }
    // Returns the first refusal even when the reversal succeeded, so the caller knows the new name
    // did not take effect.
    return err;
}

// Driver-side calls, any context.

void netif_tx_stop_all_queues(net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        set_bit(__QUEUE_STATE_DRV_XOFF, &dev->_tx[i].state);
}

void netif_device_detach(net_device *dev)
{
    // Only the call that actually clears the bit stops the queues, so detaching twice has no
    // further effect. Without the bit, opening the device or changing its MTU or address fails
    // with -ENODEV.
    if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev))
        netif_tx_stop_all_queues(dev);
}

void netif_device_attach(net_device *dev)
{
    if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
        // Only queues that were really stopped are scheduled again, to send what piled up in the
        // meantime. The watchdog is restarted after the queues are released.
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &dev->_tx[i].state))
                __netif_schedule(dev->_tx[i].qdisc_current);
        __netdev_watchdog_up(dev);
    }
}

void netif_stacked_transfer_operstate(const net_device *rootdev, net_device *dev)
{
    // Each condition is set or cleared explicitly, so a state the lower device has left does not
    // linger on the stacked one: when the lower device goes from dormant to up, the dormant mark
    // is removed here.
    if (rootdev->operstate == IF_OPER_DORMANT)
        netif_dormant_on(dev);
    else
        netif_dormant_off(dev);
    if (rootdev->operstate == IF_OPER_TESTING)
        netif_testing_on(dev);
    else
        netif_testing_off(dev);
    if (netif_carrier_ok(rootdev))
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
}
