// The old socket ioctls for bridges: creating and deleting bridges, adding
// and removing ports, and the device-private command set that reads and
// sets the spanning tree and reads the forwarding table. Argument words are
// the caller's native 32-bit words.
#include <net/br_private.h>
#include <net/dev_ioctl.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/uaccess.h>
#include <morvu/cred.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>

namespace {

// Decodes the legacy bridge ioctls and carries them out through the port, spanning tree and
// forwarding table code. br_deviceless_ioctl serves requests made without a bridge device:
// version, listing, creation and deletion. br_dev_ioctl_entry runs under rtnl for one bridge and
// hands the old command set to old_dev_command, where the first argument word picks the command
// and the others are values or user addresses. Replies are gathered in kernel memory and copied
// out once the RCU section is over. Changes need CAP_NET_ADMIN, while the reads do not.
enum : u32 {
    BRCTL_GET_VERSION = 0,
    BRCTL_GET_BRIDGES = 1,
    BRCTL_ADD_BRIDGE = 2,
    BRCTL_DEL_BRIDGE = 3,
    BRCTL_ADD_IF = 4,
    BRCTL_DEL_IF = 5,
    BRCTL_GET_BRIDGE_INFO = 6,
    BRCTL_GET_PORT_LIST = 7,
    BRCTL_SET_BRIDGE_FORWARD_DELAY = 8,
    BRCTL_SET_BRIDGE_HELLO_TIME = 9,
    BRCTL_SET_BRIDGE_MAX_AGE = 10,
    BRCTL_SET_AGEING_TIME = 11,
    BRCTL_SET_GC_INTERVAL = 12,
    BRCTL_GET_PORT_INFO = 13,
    BRCTL_SET_BRIDGE_STP_STATE = 14,
    BRCTL_SET_BRIDGE_PRIORITY = 15,
    BRCTL_SET_PORT_PRIORITY = 16,
    BRCTL_SET_PATH_COST = 17,
    BRCTL_GET_FDB_ENTRIES = 18,
};
constexpr int BRCTL_VERSION = 1;

constexpr unsigned int SIOCGIFBR = 0x8940;
constexpr unsigned int SIOCSIFBR = 0x8941;
constexpr unsigned int SIOCBRADDBR = 0x89A0;
constexpr unsigned int SIOCBRDELBR = 0x89A1;
constexpr unsigned int SIOCBRADDIF = 0x89A2;
constexpr unsigned int SIOCBRDELIF = 0x89A3;
constexpr unsigned int SIOCDEVPRIVATE = 0x89F0;

constexpr u32 BR_MAX_BRIDGES_LISTED = 2048;
constexpr long BR_PORT_LIST_DEFAULT = 256;
constexpr long BR_PORT_LIST_MAX = 1024;
constexpr unsigned long BR_FDB_RECORDS_MAX = 256; // one page of records

// User space reads this layout, so order and widths are fixed. Two 8-byte ids and seven words put
// topology_change at 16 + 28 = 44; four single bytes and six words then end the record at 72.
struct bridge_info_record {
    bridge_id designated_root;
    bridge_id bridge_id_;
    u32 root_path_cost;
    u32 max_age;
    u32 hello_time;
    u32 forward_delay;
    u32 bridge_max_age;
    u32 bridge_hello_time;
    u32 bridge_forward_delay;
    u8 topology_change;
    u8 topology_change_detected;
    u8 root_port;
    u8 stp_enabled;
    u32 ageing_time;
    u32 gc_interval;
    u32 hello_timer_value;
    u32 tcn_timer_value;
    u32 topology_change_timer_value;
    u32 gc_timer_value;
};
static_assert(sizeof(bridge_info_record) == 72);
static_assert(offsetof(bridge_info_record, topology_change) == 44);
static_assert(offsetof(bridge_info_record, gc_timer_value) == 68);

// Also a fixed layout: 16 bytes of ids, two halfwords and two words put state at 28. The unused
// fields hold their places so that the record comes to 48 bytes.
struct port_info_record {
    bridge_id designated_root;
    bridge_id designated_bridge;
    u16 port_id;
    u16 designated_port;
    u32 path_cost;
    u32 designated_cost;
    u8 state;
    u8 top_change_ack;
    u8 config_pending;
    u8 unused0;
    u32 message_age_timer_value;
    u32 forward_delay_timer_value;
    u32 hold_timer_value;
    u32 unused1;
};
static_assert(sizeof(port_info_record) == 48);
static_assert(offsetof(port_info_record, state) == 28);

// The word is unsigned, so it widens with zeros: 0x80000000 stays that address on a 64-bit kernel
// and does not gain a set upper half.
void __user *user_ptr(u32 word) { return reinterpret_cast<void __user *>((uintptr_t)word); }

// Asks for the capability in the user namespace that owns the network namespace, so a container's
// administrator can manage the bridges inside it.
bool net_admin(const net_namespace *net) { return ns_capable(net->user_ns, CAP_NET_ADMIN); }

bridge_priv *br_of(net_device *dev) { return static_cast<bridge_priv *>(netdev_priv(dev)); }

// Stops quietly once num slots are filled, so a result equal to num can mean that more bridges
// exist.
int get_bridge_ifindices(net_namespace *net, int *indices, u32 num)
{
    u32 i = 0;
    rcu_read_lock();
    for (net_device *dev : list_items(&net->dev_base_head, &net_device::dev_list)) {
        if (i >= num)
            break;
        if (netif_is_bridge_master(dev))
            indices[i++] = dev->ifindex;
    }
    rcu_read_unlock();
    return (int)i;
}

int get_bridges(net_namespace *net, const u32 *args)
{
    // The limit is exclusive: a request for 2047 is served and one for 2048 is refused. The check
    // also bounds the allocation below.
    if (args[2] >= BR_MAX_BRIDGES_LISTED)
        return -ENOMEM;
    // A count of zero still allocates one slot, but nothing is written to it and the call returns
    // 0.
    auto *indices = static_cast<int *>(kcalloc(args[2] ? args[2] : 1, sizeof(int), GFP_KERNEL));
    if (!indices)
        return -ENOMEM;
    int count = get_bridge_ifindices(net, indices, args[2]);
    int ret = count;
    if (_copy_to_user(user_ptr(args[1]), indices, (unsigned long)count * sizeof(int)))
        ret = -EFAULT;
    kfree(indices);
    return ret;
}

// The name is taken as 16 bytes with the last forced to the terminator.
int add_del_bridge(net_namespace *net, unsigned int cmd, const void __user *uname)
{
    if (!net_admin(net))
        return -EPERM;
    char name[IFNAMSIZ];
    if (_copy_from_user(name, uname, IFNAMSIZ))
        return -EFAULT;
    name[IFNAMSIZ - 1] = 0;
    if (cmd == SIOCBRADDBR) {
        // br_bridge_create expects rtnl to be held, while br_bridge_delete_by_name takes it
        // itself. Holding it around both would deadlock the delete.
        rtnl_lock();
        int err = br_bridge_create(net, name);
        rtnl_unlock();
        return err;
    }
    return br_bridge_delete_by_name(net, name);
}

// The whole record is cleared first, so that no old stack contents are copied out with it.
void fill_bridge_info(bridge_priv *br, bridge_info_record *b)
{
    memset(b, 0, sizeof(*b));
    rcu_read_lock();
    b->designated_root = br->root_id;
    b->bridge_id_ = br->bridge_id_;
    b->root_path_cost = br->root_path_cost;
    b->max_age = jiffies_to_clock_t((u32)br->max_age);
    b->hello_time = jiffies_to_clock_t((u32)br->hello_time);
    b->forward_delay = (u32)br->forward_delay;
    b->bridge_max_age = (u32)br->bridge_max_age;
    b->bridge_hello_time = (u32)br->bridge_hello_time;
    b->bridge_forward_delay = jiffies_to_clock_t((u32)br->bridge_forward_delay);
    b->topology_change = br->topology_change;
    b->topology_change_detected = br->topology_change_detected;
    // The record has one byte for the port number, so port 258 is reported as 2.
    b->root_port = (u8)(br->root_port & 0xff);
    b->stp_enabled = br->stp_state != BR_NO_STP;
    b->ageing_time = jiffies_to_clock_t((u32)br->ageing_time);
    b->hello_timer_value = (u32)br_timer_remaining(&br->hello_timer);
    b->tcn_timer_value = (u32)br_timer_remaining(&br->tcn_timer);
    b->topology_change_timer_value = (u32)br_timer_remaining(&br->topology_change_timer);
    b->gc_timer_value = (u32)br_timer_remaining(&br->gc_timer.timer);
    rcu_read_unlock();
}

// The caller's RCU section keeps p alive while it is read. Timers are given as time remaining.
void fill_port_info(const bridge_port *p, port_info_record *r)
{
    memset(r, 0, sizeof(*r));
    r->designated_root = p->designated_root;
    r->designated_bridge = p->designated_bridge;
    r->port_id = p->port_id;
    r->designated_port = p->designated_port;
    r->path_cost = p->path_cost;
    r->designated_cost = p->designated_cost;
    r->state = p->state;
    r->top_change_ack = p->change_ack;
    r->config_pending = p->config_pending;
    r->message_age_timer_value = (u32)br_timer_remaining(&p->message_age_timer);
    r->forward_delay_timer_value = (u32)br_timer_remaining(&p->forward_delay_timer);
    r->hold_timer_value = (u32)br_timer_remaining(&p->hold_timer);
}

// The array is indexed by port number, not packed: ports 1 and 3 fill slots 1 and 3, and slots 0
// and 2 stay zero. The return value is the number of slots copied, not of ports found.
int get_port_list(bridge_priv *br, const u32 *args)
{
    // Read as signed, so 0xffffffff is refused as -1 instead of being cut to the maximum.
    long num = (s32)args[2];
    if (num < 0)
        return -EINVAL;
    if (num == 0)
        num = BR_PORT_LIST_DEFAULT;
    if (num > BR_PORT_LIST_MAX)
        num = BR_PORT_LIST_MAX;
    auto *indices = static_cast<int *>(kcalloc((size_t)num, sizeof(int), GFP_KERNEL));
    if (!indices)
        return -ENOMEM;
    rcu_read_lock();
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        // Keeps the write inside the array when the caller asked for fewer slots than the highest
        // port number needs; such ports are left out.
        if (p->port_no < num)
            indices[p->port_no] = p->dev->ifindex;
    }
    rcu_read_unlock();
    int ret = (int)num;
    if (_copy_to_user(user_ptr(args[1]), indices, (unsigned long)num * sizeof(int)))
        ret = -EFAULT;
    kfree(indices);
    return ret;
}

// A request above 256 is cut to 256 records, so a large table takes several calls. The return
// value is the number of records copied.
int get_fdb_entries(bridge_priv *br, const u32 *args)
{
    unsigned long maxnum = args[2] < BR_FDB_RECORDS_MAX ? args[2] : BR_FDB_RECORDS_MAX;
    void *buf = kcalloc(maxnum ? maxnum : 1, sizeof(bridge_fdb_legacy), GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    int num = br_fdb_copy_entries(br, buf, maxnum, args[3]);
    // Zero or an error from the table walk copies nothing and is returned as it is.
    if (num > 0 && _copy_to_user(user_ptr(args[1]), buf, (unsigned long)num * sizeof(bridge_fdb_legacy)))
        num = -EFAULT;
    kfree(buf);
    return num;
}

// Serves both port setters; args[1] is the port number and args[2] the new value.
int set_port_value(bridge_priv *br, u32 cmd, const u32 *args)
{
    br_lock_bh(br);
    int ret;
    bridge_port *p = br_port_by_number(br, (u16)args[1]);
    // The lookup takes 16 bits, so the full word is compared again: 65537 would narrow to 1 and
    // find port 1, but 1 != 65537 gives -EINVAL.
    if (!p || p->port_no != args[1])
        ret = -EINVAL;
    else if (cmd == BRCTL_SET_PORT_PRIORITY)
        ret = br_set_port_priority(p, args[2]);
    else
        ret = br_set_port_path_cost(p, args[2]);
    br_unlock_bh(br);
    // p is still valid after the unlock because br_dev_ioctl_entry holds rtnl, and ports are
    // removed only under it.
    if (!ret)
        br_link_notify(RTM_NEWLINK, br, p);
    return ret;
}

int old_dev_command(net_device *dev, const void __user *data)
{
    bridge_priv *br = br_of(dev);
    // All four words are read even for commands that use fewer, so the caller must provide 16
    // readable bytes.
    u32 args[4];
    if (_copy_from_user(args, data, sizeof(args)))
        return -EFAULT;
    const bool admin = net_admin(dev_net(dev));
    int ret;
    switch (args[0]) {
    // args[1] is the interface index. The privilege check is in br_ioctl_add_del_port, which
    // SIOCBRADDIF and SIOCBRDELIF reach as well.
    case BRCTL_ADD_IF:
    case BRCTL_DEL_IF:
        return br_ioctl_add_del_port(br, (int)args[1], args[0] == BRCTL_ADD_IF);
    case BRCTL_GET_BRIDGE_INFO: {
        bridge_info_record b;
        fill_bridge_info(br, &b);
        return _copy_to_user(user_ptr(args[1]), &b, sizeof(b)) ? -EFAULT : 0;
    }
    case BRCTL_GET_PORT_LIST:
        return get_port_list(br, args);
    case BRCTL_GET_PORT_INFO: {
        port_info_record r;
        rcu_read_lock();
        // The range check comes before the narrowing, or 65537 would be answered with port 1.
        // After the RCU section p is only compared with null, not followed.
        bridge_port *p = args[2] <= 0xffff ? br_port_by_number(br, (u16)args[2]) : nullptr;
        if (p)
            fill_port_info(p, &r);
        rcu_read_unlock();
        if (!p)
            return -EINVAL;
        return _copy_to_user(user_ptr(args[1]), &r, sizeof(r)) ? -EFAULT : 0;
    }
    case BRCTL_GET_FDB_ENTRIES:
        return get_fdb_entries(br, args);
    case BRCTL_SET_BRIDGE_FORWARD_DELAY:
    case BRCTL_SET_BRIDGE_HELLO_TIME:
    case BRCTL_SET_BRIDGE_MAX_AGE:
    case BRCTL_SET_AGEING_TIME:
        if (!admin)
            return -EPERM;
        if (args[0] == BRCTL_SET_BRIDGE_FORWARD_DELAY)
            ret = br_set_forward_delay(br, args[1]);
        else if (args[0] == BRCTL_SET_BRIDGE_HELLO_TIME)
            ret = br_set_hello_time(br, args[1]);
        else if (args[0] == BRCTL_SET_BRIDGE_MAX_AGE)
            ret = br_set_max_age(br, args[1]);
        else
            ret = br_set_ageing_time(br, args[1]);
        break;
    case BRCTL_SET_BRIDGE_STP_STATE:
        if (!admin)
            return -EPERM;
        // There is no place for a message in this interface, so the caller learns of a refusal by
        // the error code alone.
        ret = br_stp_set_mode(br, args[1], nullptr);
        break;
    case BRCTL_SET_BRIDGE_PRIORITY:
        if (!admin)
            return -EPERM;
        br_set_bridge_priority(br, (u16)args[1]);
        ret = 0;
        break;
    case BRCTL_SET_PORT_PRIORITY:
    case BRCTL_SET_PATH_COST:
        if (!admin)
            return -EPERM;
        // The port's own notification replaces the bridge's.
        return set_port_value(br, args[0], args);
    default:
        return -EOPNOTSUPP;
    }
    // Only the bridge setters get this far, and listeners are told of a change only when it was
    // accepted.
    if (!ret)
        netdev_state_change(dev);
    return ret;
}

} // namespace

// Needs rtnl, which br_port_enslave asserts. It also keeps dev from being unregistered between the
// lookup and its use, as no reference is taken here.
int br_ioctl_add_del_port(bridge_priv *br, int ifindex, bool add)
{
    net_namespace *net = dev_net(br->dev);
    if (!net_admin(net))
        return -EPERM;
    net_device *dev = __dev_get_by_index(net, ifindex);
    if (!dev)
        return -EINVAL;
    return add ? br_port_enslave(br, dev, nullptr) : br_port_release(br, dev);
}

int br_deviceless_ioctl(net_namespace *net, unsigned int cmd, void __user *uarg)
{
    switch (cmd) {
    // Both commands are treated alike: the first of three words picks the operation, whichever of
    // the two was issued.
    case SIOCGIFBR:
    case SIOCSIFBR: {
        u32 args[3];
        if (_copy_from_user(args, uarg, sizeof(args)))
            return -EFAULT;
        switch (args[0]) {
        case BRCTL_GET_VERSION:
            return BRCTL_VERSION;
        case BRCTL_GET_BRIDGES:
            return get_bridges(net, args);
        case BRCTL_ADD_BRIDGE:
        case BRCTL_DEL_BRIDGE:
            // The old command numbers are mapped to the newer ones, so both forms share one path.
            // Here the name is reached through args[1], while the newer commands pass its address
            // directly.
            return add_del_bridge(net, args[0] == BRCTL_ADD_BRIDGE ? SIOCBRADDBR : SIOCBRDELBR, user_ptr(args[1]));
        default:
            return -EOPNOTSUPP;
        }
    }
    case SIOCBRADDBR:
    case SIOCBRDELBR:
        return add_del_bridge(net, cmd, uarg);
    default:
        return -EOPNOTSUPP;
    }
}

int br_dev_ioctl_entry(net_device *dev, ifreq_record *ifr, int cmd)
{
    ASSERT_RTNL();
    switch ((unsigned int)cmd) {
    case SIOCBRADDIF:
    case SIOCBRDELIF: {
        s32 ifindex;
        // ifr_data is raw storage, so the index is copied out instead of being read through a cast
        // pointer.
        memcpy(&ifindex, ifr->ifr_data, sizeof(ifindex));
        return br_ioctl_add_del_port(br_of(dev), ifindex, (unsigned int)cmd == SIOCBRADDIF);
    }
    case SIOCDEVPRIVATE: {
        // This word is itself a 32-bit user address, pointing to the four argument words that
        // old_dev_command reads.
        u32 data;
        memcpy(&data, ifr->ifr_data, sizeof(data));
        return old_dev_command(dev, user_ptr(data));
    }
    default:
        return -EOPNOTSUPP;
    }
}
