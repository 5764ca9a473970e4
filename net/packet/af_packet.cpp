// Packet sockets: creation, binding, the per-socket protocol hook, release,
// device events, the membership list, the operation tables,
// /proc/net/packet and start-up.
#include <net/af_packet.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <net/rtnetlink.h>
#include <net/ethernet.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

namespace {

// The namespace's packet sockets, new ones at the tail.
struct packet_net {
    // Serialises the list changes made by socket creation and release.
    sleep_mutex sklist_lock;
    list_head sklist;
};
// Filled in through packet_net_ops when the per-namespace data is registered; packet_pernet gives
// nothing usable before that.
unsigned int packet_net_id;

packet_net *packet_pernet(const net_namespace *net) { return static_cast<packet_net *>(net_generic(net, packet_net_id)); }

constinit proto packet_proto = [] {
    proto p{};
    const char name[] = "PACKET";
    // The copy runs at compile time and includes the terminating zero, because sizeof counts it.
    for (unsigned int i = 0; i < sizeof name; i++)
        p.name[i] = name[i];
    // Makes sk_alloc reserve a whole packet_socket rather than a bare sock, which pkt_sk depends
    // on.
    p.obj_size = sizeof(packet_socket);
    return p;
}();

// Runs as sk_destruct once the last reference is gone. packet_socket_release has already emptied
// the receive queue, so after the error queue is purged both memory counters are expected to be
// zero.
void packet_socket_destroy(sock *sk)
{
    skb_queue_purge(&sk->sk_error_queue);
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON(refcount_read(&sk->sk_wmem_alloc));
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_err("Attempt to release alive packet socket: %p\n", sk);
        return;
    }
}

// ENETDOWN pending on the socket; called with the bind lock held.
void packet_report_down(sock *sk)
{
    sk->sk_err = ENETDOWN;
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_error_report(sk);
}

} // namespace

// The caller holds the bind lock. Calling it on a running hook does nothing; otherwise it takes a
// socket reference that packet_hook_detach drops, so the socket can't be freed while the hook
// still points at it.
void packet_hook_attach(sock *sk)
{
    packet_socket *po = pkt_sk(sk);
    if (po->running)
        return;
    // A fanout member is fed by its group, so its own hook is not registered with the device
    // layer.
    if (po->fanout)
        __fanout_link(sk, po);
    else
        dev_add_pack(&po->prot_hook);
    sock_hold(sk);
    po->running = 1;
}

// The caller holds the bind lock and has checked that the hook is running, since this function
// does not test it. The reference is dropped without a final free, so the caller must hold another
// one. With sync the bind lock is given up for a while and taken again, and other holders can run
// in between.
void packet_hook_detach(sock *sk, bool sync)
{
    packet_socket *po = pkt_sk(sk);
    po->running = 0;
    if (po->fanout)
        __fanout_unlink(sk, po);
    else
        __dev_remove_pack(&po->prot_hook);
    __sock_put(sk);
    if (sync) {
        // In-flight receive handlers finish before the hook is reused.
        spin_unlock(&po->bind_lock);
        // Waiting can sleep, which is not allowed while a spinlock is held.
        synchronize_net();
        spin_lock(&po->bind_lock);
    }
}

// Applies one membership to the device when what is positive and takes it back when negative. For
// promiscuous and all-multicast mode the value is passed on as the change to the device's counter,
// so additions and removals have to balance. An unknown type succeeds without effect.
int membership_apply(net_device *dev, packet_membership *i, int what)
{
    switch (i->type) {
    case PACKET_MR_MULTICAST:
    case PACKET_MR_UNICAST:
        // The address list functions below take no length and go by the device's own address
        // length, so an entry of another length is refused first.
        if (i->alen != dev->addr_len)
            return -EINVAL;
        if (i->type == PACKET_MR_MULTICAST)
            return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
        return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
    case PACKET_MR_PROMISC:
        return dev_set_promiscuity(dev, what);
    case PACKET_MR_ALLMULTI:
        return dev_set_allmulti(dev, what);
    default:
        return 0;
    }
}

namespace {

int packet_no_connect(socket *so, void *addr, int len, int flags)
{
    return sock_no_connect(so, static_cast<sockaddr *>(addr), len, flags);
}

ssize_t packet_sendpage(socket *so, page *pg, int offset, size_t size, int flags)
{
    return sock_no_sendpage(so, pg, offset, size, flags);
}

const sock_family_ops packet_ops = {
    .family = AF_PACKET,
    .owner = nullptr,
    .release = packet_socket_release,
    .bind = packet_socket_bind,
    .connect = packet_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_socket_getname,
    .poll = packet_socket_poll,
    .ioctl = packet_socket_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = packet_socket_setsockopt,
    .getsockopt = packet_socket_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = packet_socket_sendmsg,
    .recvmsg = packet_socket_recvmsg,
    .mmap = packet_ring_mmap,
    .sendpage = packet_sendpage,
};

// The table for old-type sockets: addresses use the 16-byte form with a device name, there are no
// socket option handlers, and mapping a ring is refused, which is why plain datagram_poll is
// enough.
const sock_family_ops packet_ops_old = {
    .family = AF_PACKET,
    .owner = nullptr,
    .release = packet_socket_release,
    .bind = packet_socket_bind_old,
    .connect = packet_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_socket_getname_old,
    .poll = datagram_poll,
    .ioctl = packet_socket_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = nullptr,
    .getsockopt = nullptr,
    .show_fdinfo = nullptr,
    .sendmsg = packet_socket_sendmsg_old,
    .recvmsg = packet_socket_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = packet_sendpage,
};

} // namespace

// Builds the socket, attaches its hook if a protocol is given, and puts it on the namespace's
// list. The protocol is in network byte order. The fields are filled in before the hook is
// attached, because frames can reach the handler from that moment on.
int packet_socket_create(net_namespace *net, socket *so, int protocol, int kern)
{
    (void)kern;
    // The capability is checked in the user namespace that owns the network namespace, so a
    // container's administrator can open packet sockets inside that container.
    if (!ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;
    if (so->type != SOCK_DGRAM && so->type != SOCK_RAW_TYPE && so->type != SOCK_PACKET_TYPE)
        return -ESOCKTNOSUPPORT;
    so->state = SS_UNCONNECTED_STATE;
    struct sock *sk = sk_alloc(net, AF_PACKET, GFP_KERNEL, &packet_proto, kern);
    if (!sk)
        return -ENOBUFS;
    so->ops = so->type == SOCK_PACKET_TYPE ? &packet_ops_old : &packet_ops;
    sock_init_data(so, sk);

    packet_socket *po = pkt_sk(sk);
    po->fanout = nullptr;
    po->rollover = nullptr;
    po->stats = {};
    po->copy_thresh = 0;
    po->running = 0;
    po->flags = 0;
    po->has_vnet_hdr = po->tp_loss = po->tp_tx_has_off = 0;
    po->pressure = 0;
    po->ifindex = 0;
    po->mclist = nullptr;
    po->tp_version = 0;
    po->tp_hdrlen = 0;
    po->tp_reserve = 0;
    po->tp_tstamp = 0;
    atomic_set(&po->drops, 0);
    po->rx_ring = {};
    po->tx_ring = {};
    atomic_set(&po->mapped, 0);
    init_completion(&po->skb_completion);
    sk->sk_family = AF_PACKET;
    po->num = (u16)protocol;
    po->xmit = dev_queue_xmit;
    po->cached_dev = nullptr;
    sk->sk_destruct = packet_socket_destroy;
    spin_lock_init(&po->bind_lock);
    mutex_init(&po->pg_vec_lock);
    po->prot_hook = {};
    // The two handlers leave different records in the control block, and packet_socket_recvmsg
    // tells them apart by socket type, so handler and type have to match.
    po->prot_hook.func = so->type == SOCK_PACKET_TYPE ? packet_queue_rcv_old : packet_queue_rcv;
    po->prot_hook.af_packet_priv = sk;
    po->prot_hook.af_packet_net = net;
    INIT_LIST_HEAD(&po->prot_hook.list);
    po->receive_type_mask = PACKET_RECV_TYPE_ALL;

    // With protocol 0 the socket stays without a hook and receives nothing until a bind names a
    // protocol.
    if (protocol) {
        po->prot_hook.type = (u16)protocol;
        spin_lock(&po->bind_lock);
        packet_hook_attach(sk);
        spin_unlock(&po->bind_lock);
    }

    packet_net *pn = packet_pernet(net);
    mutex_lock(&pn->sklist_lock);
    // This reference belongs to the list and is dropped in packet_socket_release when the socket
    // is taken off it.
    sock_hold(sk);
    list_add_tail(&po->sklist_node, &pn->sklist);
    mutex_unlock(&pn->sklist_lock);
    sock_prot_inuse_add(net, &packet_proto, 1);
    return 0;
}

namespace {

// Moves the hook to another device or protocol. The device is given by name or by index; with
// neither, the hook is tied to no device. Locks are taken in the order socket lock, bind lock,
// RCU.
int packet_bind_common(sock *sk, const char *name, int ifindex, u16 proto)
{
    packet_socket *po = pkt_sk(sk);
    net_device *dev = nullptr;
    bool need_rehook, unlisted = false;

    lock_sock(sk);
    spin_lock(&po->bind_lock);
    rcu_read_lock();
    // Zero keeps the current protocol, which is what packet_socket_bind_old relies on. If that is
    // zero too, the device is stored but no hook is attached.
    if (!proto)
        proto = po->num;
    // Members of a fanout group can't be rebound, since the group receives on their behalf.
    if (po->fanout) {
        rcu_read_unlock();
        spin_unlock(&po->bind_lock);
        release_sock(sk);
        return -EINVAL;
    }
    if (name) {
        dev = dev_get_by_name_rcu(sock_net(sk), name);
    } else if (ifindex) {
        dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
    }
    // Only a device that was asked for and not found is an error; a null dev is otherwise a valid
    // choice.
    if ((name || ifindex) && !dev) {
        rcu_read_unlock();
        spin_unlock(&po->bind_lock);
        release_sock(sk);
        return -ENODEV;
    }
    // The reference keeps the device's memory valid while RCU and the bind lock are released
    // during the detach.
    dev_hold(dev);
    net_device *prev = po->prot_hook.dev;
    // Binding again to the same device and protocol leaves a running hook in place, so no frames
    // are missed.
    need_rehook = prev != dev || po->num != proto;
    if (need_rehook) {
        if (po->running) {
            rcu_read_unlock();
            // A device-up event meanwhile must not attach the old hook again.
            po->num = 0;
            packet_hook_detach(sk, true);
            if (dev) {
                rcu_read_lock();
                // The bind lock was free during the detach, so the device may have been
                // unregistered meanwhile. The reference keeps its memory, but only a new lookup
                // shows whether the namespace still has it.
                unlisted = !dev_get_by_index_rcu(sock_net(sk), dev->ifindex);
                rcu_read_unlock();
            }
            rcu_read_lock();
        }
        po->num = proto;
        po->prot_hook.type = proto;
        if (unlisted) {
            dev_put(dev);
            po->prot_hook.dev = nullptr;
            // No device has index -1, so later device events pass this socket by.
            po->ifindex = -1;
            po->cached_dev = nullptr;
        } else {
            po->prot_hook.dev = dev;
            po->ifindex = dev ? dev->ifindex : 0;
            po->cached_dev = dev;
        }
    }
    // The hook keeps the new reference (or none); the old one goes.
    if (need_rehook)
        dev_put(prev);
    else
        dev_put(dev);

    if (proto && need_rehook) {
        // Without a device the hook can run at once. With a device that is down the bind still
        // succeeds and leaves ENETDOWN pending; packet_device_event attaches the hook when the
        // device comes up.
        if (!unlisted && (!dev || (dev->flags & IFF_UP)))
            packet_hook_attach(sk);
        else
            packet_report_down(sk);
    }
    rcu_read_unlock();
    spin_unlock(&po->bind_lock);
    release_sock(sk);
    return 0;
}

} // namespace

int packet_socket_bind(socket *so, void *addr, int len)
{
    const auto *sll = static_cast<const packet_address *>(addr);
    // The length is tested first, because a shorter address may not contain the fields read after
    // it.
    if (len < (int)sizeof(packet_address) || sll->sll_family != AF_PACKET)
        return -EINVAL;
    sock *sk = so->sk;
    return packet_bind_common(sk, nullptr, sll->sll_ifindex, sll->sll_protocol ? sll->sll_protocol : pkt_sk(sk)->num);
}

// The address is 2 bytes of family followed by 14 bytes of device name. The name may fill all 14
// without a terminator, hence the fifteenth byte.
int packet_socket_bind_old(socket *so, void *addr, int len)
{
    if (len != 16)
        return -EINVAL;
    char name[15];
    memcpy(name, static_cast<const u8 *>(addr) + 2, 14);
    name[14] = 0;
    return packet_bind_common(so->sk, name, 0, 0);
}

// Returns the length of the address: the 12 fixed bytes plus the hardware address, so 18 for a
// 6-byte address and 12 when no device is found.
int packet_socket_getname(socket *so, void *addr, int peer)
{
    if (peer)
        return -EOPNOTSUPP;
    sock *sk = so->sk;
    packet_socket *po = pkt_sk(sk);
    auto *sll = static_cast<packet_address *>(addr);
    memset(sll, 0, sizeof *sll);
    sll->sll_family = AF_PACKET;
    // The index is read once, so the value reported and the device looked up agree even if a bind
    // changes it meanwhile.
    const int ifindex = READ_ONCE(po->ifindex);
    sll->sll_ifindex = ifindex;
    sll->sll_protocol = READ_ONCE(po->num);
    sll->sll_pkttype = 0;
    rcu_read_lock();
    // An index of -1, left behind when the device was unregistered, is reported to the caller but
    // not looked up.
    net_device *dev = ifindex > 0 ? dev_get_by_index_rcu(sock_net(sk), ifindex) : nullptr;
    if (dev) {
        sll->sll_hatype = dev->type;
        // The address field continues into the caller's storage.
        sll->sll_halen = dev->addr_len;
        memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len);
    }
    rcu_read_unlock();
    return 12 + sll->sll_halen;
}

int packet_socket_getname_old(socket *so, void *addr, int peer)
{
    if (peer)
        return -EOPNOTSUPP;
    sock *sk = so->sk;
    auto *b = static_cast<u8 *>(addr);
    const u16 family = AF_PACKET;
    memcpy(b, &family, 2);
    // The name stays all zero when there is no device. A longer name is cut to 13 characters and a
    // terminator.
    memset(b + 2, 0, 14);
    rcu_read_lock();
    net_device *dev = dev_get_by_index_rcu(sock_net(sk), READ_ONCE(pkt_sk(sk)->ifindex));
    if (dev)
        (void)strscpy(reinterpret_cast<char *>(b + 2), dev->name, 14);
    rcu_read_unlock();
    return 16;
}

int packet_socket_ioctl(socket *so, unsigned int cmd, unsigned long arg)
{
    sock *sk = so->sk;
    int amount;
    switch (cmd) {
    // Answers with the length of the first queued packet, not the sum of the queue.
    // packet_queue_rcv also changes the queue with interrupts off, so it can't interfere between
    // the peek and the read.
    case 0x4004667F: {
        local_bh_disable();
        unsigned long flags = arch_local_irq_save();
        skbuff *skb = skb_peek(&sk->sk_receive_queue);
        amount = skb ? (int)skb->len : 0;
        arch_local_irq_restore(flags);
        local_bh_enable();
        break;
    }
    case 0x40047473:
        // The counter starts at one for the socket itself, so one is subtracted to leave the bytes
        // held by unsent packets.
        amount = (int)refcount_read(&sk->sk_wmem_alloc) - 1;
        break;
    default:
        return -ENOIOCTLCMD;
    }
    return _copy_to_user(reinterpret_cast<int __user *>(arg), &amount, sizeof amount) ? -EFAULT : 0;
}

// Undoes creation and binding in stages. Receive handlers may still be running after the hook is
// detached here, so the memory they use is freed only after the synchronize_net further down.
int packet_socket_release(socket *so)
{
    sock *sk = so->sk;
    if (!sk)
        return 0;
    packet_socket *po = pkt_sk(sk);
    net_namespace *net = sock_net(sk);
    packet_net *pn = packet_pernet(net);

    mutex_lock(&pn->sklist_lock);
    list_del(&po->sklist_node);
    __sock_put(sk); // the list's reference
    mutex_unlock(&pn->sklist_lock);
    sock_prot_inuse_add(net, &packet_proto, -1);

    spin_lock(&po->bind_lock);
    // No wait is needed at this point, as one later wait covers both the hook and the fanout
    // group.
    if (po->running)
        packet_hook_detach(sk, false);
    po->cached_dev = nullptr;
    dev_put(po->prot_hook.dev);
    po->prot_hook.dev = nullptr;
    spin_unlock(&po->bind_lock);

    if (po->mclist) {
        // Device address lists and mode counters are changed under the RTNL lock.
        rtnl_lock();
        while (packet_membership *ml = po->mclist) {
            po->mclist = ml->next;
            // The device may have gone already; the entry is then simply freed.
            if (net_device *dev = __dev_get_by_index(net, ml->ifindex))
                (void)membership_apply(dev, ml, -1);
            kfree(ml);
        }
        rtnl_unlock();
    }

    lock_sock(sk);
    for (int tx = 0; tx < 2; tx++) {
        if ((tx ? po->tx_ring : po->rx_ring).pg_vec) {
            // A request with all sizes zero asks for no ring, which releases the one in place.
            ring_request req = {};
            (void)packet_ring_setup(sk, &req, true, tx);
        }
    }
    release_sock(sk);

    fanout_group *f = fanout_release(sk);
    // A handler that found the hook or the group just before its removal may still be reading the
    // rollover state and the group, so both are freed after this wait.
    synchronize_net();
    kfree(po->rollover);
    po->rollover = nullptr;
    if (f) {
        fanout_release_data(f);
        kfree(f);
    }
    // packet_socket_destroy checks this flag and complains about a socket that reaches it without.
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    so->sk = nullptr;
    skb_queue_purge(&sk->sk_receive_queue);
    // Drops the creation reference. The memory stays until other holders, such as packets still
    // being sent, let go too.
    sock_put(sk);
    return 0;
}

namespace {

// A device going down only detaches the hook and keeps the binding, so that a later up event can
// attach it again. Unregistering also removes the socket's memberships on that device and ends the
// binding.
int packet_device_event(notifier_entry *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    net_namespace *net = dev_net(dev);
    if (event != NETDEV_UNREGISTER && event != NETDEV_DOWN && event != NETDEV_UP)
        return NOTIFY_DONE;
    rcu_read_lock();
    packet_socket *po;
    list_for_each_entry(po, &packet_pernet(net)->sklist, sklist_node) {
        sock *sk = &po->sk;
        if (event == NETDEV_UNREGISTER) {
            // Walking by the address of the link lets the first entry and later ones be unlinked
            // the same way; pml moves on only past entries that stay.
            packet_membership **pml = &po->mclist;
            while (packet_membership *ml = *pml) {
                if (ml->ifindex != dev->ifindex) {
                    pml = &ml->next;
                    continue;
                }
                (void)membership_apply(dev, ml, -1);
                *pml = ml->next;
                kfree(ml);
            }
        }
        if (event == NETDEV_UP) {
            if (dev->ifindex == po->ifindex) {
                spin_lock(&po->bind_lock);
                // With no protocol set there is nothing to receive. For a hook that is already
                // running the attach returns without doing anything.
                if (po->num)
                    packet_hook_attach(sk);
                spin_unlock(&po->bind_lock);
            }
            continue;
        }
        if (dev->ifindex != po->ifindex)
            continue;
        spin_lock(&po->bind_lock);
        // The error is raised only if the hook was running, so a down event followed by
        // unregistering reports ENETDOWN once.
        if (po->running) {
            packet_hook_detach(sk, false);
            packet_report_down(sk);
        }
        if (event == NETDEV_UNREGISTER) {
            po->cached_dev = nullptr;
            po->ifindex = -1;
            dev_put(po->prot_hook.dev);
            po->prot_hook.dev = nullptr;
        }
        spin_unlock(&po->bind_lock);
    }
    rcu_read_unlock();
    return NOTIFY_DONE;
}

notifier_entry packet_netdev_notifier = {packet_device_event, nullptr, 0};

// /proc/net/packet

net_namespace *seq_net_of(seq_file *m) { return static_cast<net_seq_private_area *>(m->private_data)->net; }

// Position 0 is the heading and position 1 the first socket. Each call counts from the head of the
// list again, so nothing has to be remembered between steps.
void *packet_seq_at(seq_file *m, loff_t pos)
{
    if (pos == 0)
        return SEQ_START_TOKEN;
    loff_t n = 1;
    packet_socket *po;
    list_for_each_entry(po, &packet_pernet(seq_net_of(m))->sklist, sklist_node)
        if (n++ == pos)
            return po;
    return nullptr;
}

void *packet_seq_start(seq_file *m, loff_t *pos)
{
    // Held across the following show and next calls until packet_seq_stop, which seq_file also
    // calls when start returns null.
    rcu_read_lock();
    return packet_seq_at(m, *pos);
}

void *packet_seq_next(seq_file *m, void *, loff_t *pos)
{
    ++*pos;
    return packet_seq_at(m, *pos);
}

void packet_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

int packet_seq_show(seq_file *m, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(m, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
        return 0;
    }
    packet_socket *po = static_cast<packet_socket *>(v);
    sock *s = &po->sk;
    // User ids are shown as the user namespace of the file's opener sees them, with the initial
    // namespace as the fallback.
    user_namespace *ns = m->file && m->file->f_creds ? m->file->f_creds->user_ns : &init_user_ns;
    seq_printf(m, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s, (int)refcount_read(&s->sk_refcnt),
               (int)s->sk_type, (unsigned int)be16_to_cpu(po->num), po->ifindex, po->running ? 1 : 0,
               (unsigned int)atomic_read(&s->sk_rmem_alloc), from_kuid_munged(ns, sock_i_uid(s)), sock_i_ino(s));
    return 0;
}

const seq_operations packet_seq_ops = {packet_seq_start, packet_seq_stop, packet_seq_next, packet_seq_show};

// The lock and the list are set up before the /proc entry appears, because it can be read as soon
// as it exists.
int packet_net_init(net_namespace *net)
{
    packet_net *pn = packet_pernet(net);
    mutex_init(&pn->sklist_lock);
    INIT_LIST_HEAD(&pn->sklist);
    if (!proc_create_net_data("packet", 0444, net->proc_net, &packet_seq_ops, sizeof(net_seq_private_area), nullptr))
        return -ENOMEM;
    return 0;
}

void packet_net_exit(net_namespace *net)
{
    // The entry goes first so that no new reader can start on the list; by now every socket of the
    // namespace should have been released.
    remove_proc_entry("packet", net->proc_net);
    WARN_ON_ONCE(!list_empty(&packet_pernet(net)->sklist));
}

pernet_ops packet_net_ops = {
    .init = packet_net_init, .exit = packet_net_exit, .id = &packet_net_id, .size = sizeof(packet_net)};

const sock_family_record packet_family = {AF_PACKET, packet_socket_create, nullptr};

} // namespace

// The failure labels fall through into one another, so a failing step undoes exactly the
// registrations made before it, in reverse order.
int __init packet_socket_init()
{
    int rc = proto_register(&packet_proto, 0);
    if (rc)
        return rc;
    rc = sock_register(&packet_family);
    if (rc)
        goto out_proto;
    rc = register_pernet_subsys(&packet_net_ops);
    if (rc)
        goto out_sock;
    rc = register_netdevice_notifier(&packet_netdev_notifier);
    if (rc)
        goto out_pernet;
    return 0;
out_pernet:
    unregister_pernet_subsys(&packet_net_ops);
out_sock:
    sock_unregister(AF_PACKET);
out_proto:
    proto_unregister(&packet_proto);
    return rc;
}
device_startup_call(packet_socket_init);
