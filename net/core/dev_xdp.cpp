// XDP programs on a device: attachment by descriptor and through links in
// the generic, driver and hardware modes with their checks, the generic
// mode's install, and generic XDP itself: the program run on a packet
// buffer at the start of the receive core, its verdict, and transmitting
// its packets back out of their device.
#include <net/dev_xdp.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/xdp_maps.h>
#include <morvu/bpf.h>
#include <morvu/bpf_prog.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/mutex.h>
#include <morvu/netdevice.h>
#include <morvu/nsproxy.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>

static_key generic_xdp_needed_key;

namespace {

void set_msg(netlink_ack_info *extack, const char *msg)
{
    if (extack)
        extack->msg = msg;
}

void assert_config_lock(int line)
{
    static bool warned;
    if (rtnl_is_locked() || warned)
        return;
    warned = true;
    pr_warn("RTNL: assertion failed at %s (%d)\n", "net/core/dev", line);
}

bpf_op_t mode_op(const net_device *dev, xdp_mode mode)
{
    if (mode == XDP_MODE_SKB)
        return xdp_generic_install;
    return dev->dev_ops ? dev->dev_ops->ndo_bpf : nullptr;
}

xdp_attach_link *mode_link(const net_device *dev, xdp_mode mode)
{
    return static_cast<xdp_attach_link *>(dev->xdp_state[mode].link);
}

int attached_modes(const net_device *dev)
{
    int n = 0;
    for (int m = 0; m < XDP_MODE_COUNT; m++)
        if (dev->xdp_state[m].prog || dev->xdp_state[m].link)
            n++;
    return n;
}

} // namespace

xdp_mode xdp_mode_of(const net_device *dev, u32 flags)
{
    if (flags & XDP_FLAGS_HW_MODE)
        return XDP_MODE_HW;
    if (flags & XDP_FLAGS_DRV_MODE)
        return XDP_MODE_DRV;
    if (flags & XDP_FLAGS_SKB_MODE)
        return XDP_MODE_SKB;
    return dev->dev_ops && dev->dev_ops->ndo_bpf ? XDP_MODE_DRV : XDP_MODE_SKB;
}

bpf_prog *xdp_mode_prog(const net_device *dev, xdp_mode mode)
{
    if (xdp_attach_link *link = mode_link(dev, mode))
        return link->link.prog;
    return dev->xdp_state[mode].prog;
}

int xdp_install_in_mode(net_device *dev, xdp_mode mode, bpf_op_t op, netlink_ack_info *extack, u32 flags,
                        bpf_prog *prog)
{
    netdev_bpf req = {};
    req.command = mode == XDP_MODE_HW ? XDP_SETUP_PROG_HW : XDP_SETUP_PROG;
    req.extack = extack;
    req.flags = flags;
    req.prog = prog;
    // The receiver takes this reference over.
    if (prog)
        bpf_prog_inc(prog);
    const int err = op(dev, &req);
    if (err) {
        if (prog)
            bpf_prog_put(prog);
        return err;
    }
    if (mode != XDP_MODE_HW)
        xdp_dispatcher_switch(xdp_mode_prog(dev, mode), prog);
    return 0;
}

int xdp_attach_to_device(net_device *dev, netlink_ack_info *extack, xdp_attach_link *link, bpf_prog *new_prog,
                         bpf_prog *old_prog, u32 flags)
{
    assert_config_lock(__LINE__);
    if (link && (new_prog || old_prog))
        return -EINVAL;
    if (link && (flags & ~XDP_FLAGS_MODES)) {
        set_msg(extack, "Invalid XDP flags for BPF link attachment");
        return -EINVAL;
    }
    const u32 modes = flags & XDP_FLAGS_MODES;
    if (modes & (modes - 1)) {
        set_msg(extack, "Only one XDP mode flag can be set");
        return -EINVAL;
    }
    if (!modes && attached_modes(dev) > 1) {
        set_msg(extack, "More than one program loaded, unset mode is ambiguous");
        return -EINVAL;
    }
    if (old_prog && !(flags & XDP_FLAGS_REPLACE)) {
        set_msg(extack, "XDP_FLAGS_REPLACE is not specified");
        return -EINVAL;
    }
    const xdp_mode mode = xdp_mode_of(dev, flags);
    if (mode_link(dev, mode)) {
        set_msg(extack, "Can't replace active BPF XDP link");
        return -EBUSY;
    }
    bpf_prog *cur_prog = xdp_mode_prog(dev, mode);
    if (link && cur_prog) {
        set_msg(extack, "Can't replace active XDP program with BPF link");
        return -EBUSY;
    }
    if ((flags & XDP_FLAGS_REPLACE) && cur_prog != old_prog) {
        set_msg(extack, "Active program does not match expected");
        return -EEXIST;
    }
    if (link)
        new_prog = link->link.prog;
    if (new_prog) {
        const xdp_mode other = mode == XDP_MODE_SKB ? XDP_MODE_DRV : XDP_MODE_SKB;
        if ((flags & XDP_FLAGS_UPDATE_IF_NOEXIST) && cur_prog) {
            set_msg(extack, "XDP program already attached");
            return -EBUSY;
        }
        if (mode != XDP_MODE_HW && xdp_mode_prog(dev, other)) {
            set_msg(extack, "Native and generic XDP can't be active at the same time");
            return -EEXIST;
        }
        if (mode != XDP_MODE_HW && new_prog->aux && new_prog->aux->dev_bound) {
            set_msg(extack, "Using device-bound program without HW_MODE flag is not supported");
            return -EINVAL;
        }
        if (new_prog->expected_attach == BPF_XDP_DEVMAP) {
            set_msg(extack, "BPF_XDP_DEVMAP programs can not be attached to a device");
            return -EINVAL;
        }
        if (new_prog->expected_attach == BPF_XDP_CPUMAP) {
            set_msg(extack, "BPF_XDP_CPUMAP programs can not be attached to a device");
            return -EINVAL;
        }
    }
    if (new_prog != cur_prog) {
        const bpf_op_t op = mode_op(dev, mode);
        if (!op) {
            set_msg(extack, "Underlying driver does not support XDP in native mode");
            return -EOPNOTSUPP;
        }
        const int err = xdp_install_in_mode(dev, mode, op, extack, flags, new_prog);
        if (err)
            return err;
    }
    if (link) {
        dev->xdp_state[mode].link = link;
        dev->xdp_state[mode].prog = nullptr;
    } else {
        dev->xdp_state[mode].link = nullptr;
        dev->xdp_state[mode].prog = new_prog;
    }
    if (cur_prog)
        bpf_prog_put(cur_prog);
    return 0;
}

int dev_xdp_set_by_fd(net_device *dev, netlink_ack_info *extack, int fd, int expected_fd, u32 flags)
{
    assert_config_lock(__LINE__);
    const xdp_mode mode = xdp_mode_of(dev, flags);
    const bool dev_bound_ok = mode != XDP_MODE_SKB;
    bpf_prog *new_prog = nullptr, *old_prog = nullptr;
    if (fd != -1) {
        new_prog = bpf_prog_get_type_dev(fd, BPF_PROG_TYPE_XDP, dev_bound_ok);
        if (IS_ERR(new_prog))
            return PTR_ERR(new_prog);
    }
    if (expected_fd != -1) {
        old_prog = bpf_prog_get_type_dev(expected_fd, BPF_PROG_TYPE_XDP, dev_bound_ok);
        if (IS_ERR(old_prog)) {
            if (new_prog)
                bpf_prog_put(new_prog);
            return PTR_ERR(old_prog);
        }
    }
    const int err = xdp_attach_to_device(dev, extack, nullptr, new_prog, old_prog, flags);
    if (err && new_prog)
        bpf_prog_put(new_prog);
    if (old_prog)
        bpf_prog_put(old_prog);
    return err;
}

int xdp_generic_install(net_device *dev, void *request)
{
    auto *xdp = static_cast<netdev_bpf *>(request);
    bpf_prog *new_prog = xdp->prog;
    if (new_prog) {
        // Programs of map entries cannot run from a packet buffer.
        bpf_prog_auxrec *aux = new_prog->aux;
        bool refused = false;
        if (aux) {
            mutex_lock(&aux->used_maps_mutex);
            for (u32 i = 0; i < aux->bound_map_cnt; i++)
                if (devmap_allows_program(aux->bound_maps[i]) || cpumap_allows_program(aux->bound_maps[i]))
                    refused = true;
            mutex_unlock(&aux->used_maps_mutex);
        }
        if (refused)
            return -EINVAL;
    }
    if (xdp->command != XDP_SETUP_PROG)
        return -EINVAL;
    bpf_prog *old = dev->xdp_prog;
    __atomic_store_n(&dev->xdp_prog, new_prog, __ATOMIC_RELEASE);
    if (old)
        bpf_prog_put(old);
    if (old && !new_prog) {
        static_key_slow_dec(&generic_xdp_needed_key);
    } else if (new_prog && !old) {
        static_key_slow_inc(&generic_xdp_needed_key);
        dev_disable_lro(dev);
        dev->wanted_features &= ~NETIF_F_GRO_HW;
        netdev_update_features(dev);
        if (dev->features & NETIF_F_GRO_HW)
            pr_warn("netdevice: %s%s: failed to disable GRO_HW!\n", netdev_name(dev), netdev_reg_state(dev));
    }
    return 0;
}

void xdp_detach_all_modes(net_device *dev)
{
    for (int m = 0; m < XDP_MODE_COUNT; m++) {
        const xdp_mode mode = (xdp_mode)m;
        bpf_prog *prog = xdp_mode_prog(dev, mode);
        const bpf_op_t op = mode_op(dev, mode);
        if (!prog || !op)
            continue;
        WARN_ON(xdp_install_in_mode(dev, mode, op, nullptr, 0, nullptr));
        if (xdp_attach_link *link = mode_link(dev, mode))
            link->dev = nullptr; // the link lives on, detached
        else
            bpf_prog_put(prog);
        dev->xdp_state[mode].link = nullptr;
        dev->xdp_state[mode].prog = nullptr;
    }
}

// ---- links ----

namespace {

xdp_attach_link *to_xdp_link(const bpf_attach_link *l)
{
    return const_cast<xdp_attach_link *>(reinterpret_cast<const xdp_attach_link *>(l));
}

// Configuration lock held.
void xdp_link_detach_locked(xdp_attach_link *link)
{
    net_device *dev = link->dev;
    if (!dev)
        return;
    const xdp_mode mode = xdp_mode_of(dev, link->flags);
    if (WARN_ON(mode_link(dev, mode) != link))
        return;
    if (const bpf_op_t op = mode_op(dev, mode))
        WARN_ON(xdp_install_in_mode(dev, mode, op, nullptr, link->flags, nullptr));
    dev->xdp_state[mode].link = nullptr;
    link->dev = nullptr;
}

void xdp_link_release(bpf_attach_link *l)
{
    rtnl_lock();
    xdp_link_detach_locked(to_xdp_link(l));
    rtnl_unlock();
}

int xdp_link_detach(bpf_attach_link *l)
{
    xdp_link_release(l);
    return 0;
}

void xdp_link_free(bpf_attach_link *l) { kfree(to_xdp_link(l)); }

int xdp_link_update_prog(bpf_attach_link *l, bpf_prog *new_prog, bpf_prog *old_prog)
{
    xdp_attach_link *link = to_xdp_link(l);
    int err = 0;
    rtnl_lock();
    if (!link->dev) {
        err = -ENOLINK;
        goto out;
    }
    if (old_prog && link->link.prog != old_prog) {
        err = -EPERM;
        goto out;
    }
    if (new_prog->prog_type != link->link.prog->prog_type ||
        new_prog->expected_attach != link->link.prog->expected_attach) {
        err = -EINVAL;
        goto out;
    }
    if (new_prog == link->link.prog) {
        // The link holds this program already.
        bpf_prog_put(new_prog);
        goto out;
    }
    {
        const xdp_mode mode = xdp_mode_of(link->dev, link->flags);
        const bpf_op_t op = mode_op(link->dev, mode);
        err = op ? xdp_install_in_mode(link->dev, mode, op, nullptr, link->flags, new_prog) : -EOPNOTSUPP;
        if (err)
            goto out;
    }
    bpf_prog_put(__atomic_exchange_n(&link->link.prog, new_prog, __ATOMIC_SEQ_CST));
out:
    rtnl_unlock();
    return err;
}

u32 link_ifindex(const xdp_attach_link *link)
{
    rtnl_lock();
    const u32 ifindex = link->dev ? (u32)link->dev->ifindex : 0;
    rtnl_unlock();
    return ifindex;
}

void xdp_link_show_fdinfo(const bpf_attach_link *l, seq_file *m)
{
    seq_printf(m, "ifindex:\t%u\n", link_ifindex(to_xdp_link(l)));
}

int xdp_link_fill_info(const bpf_attach_link *l, bpf_cmd_attr *info)
{
    bpf_attr_set_u32(info, 16, link_ifindex(to_xdp_link(l)));
    return 0;
}

} // namespace

constexpr bpf_link_operations xdp_link_ops = {
    .release = xdp_link_release,
    .dealloc = xdp_link_free,
    .detach = xdp_link_detach,
    .replace_prog = xdp_link_update_prog,
    .print_fdinfo = xdp_link_show_fdinfo,
    .fill_info = xdp_link_fill_info,
};

int xdp_link_create(const bpf_cmd_attr *attr, bpf_prog *prog)
{
    net_namespace *net = get_current()->ns_proxy->net_ns;
    const int ifindex = (int)bpf_attr_u32(attr, 4);
    const u32 flags = bpf_attr_u32(attr, 12);
    rtnl_lock();
    net_device *dev = dev_get_by_index(net, ifindex);
    if (!dev) {
        rtnl_unlock();
        return -EINVAL;
    }
    int err;
    auto *link = static_cast<xdp_attach_link *>(kzalloc(sizeof(xdp_attach_link), GFP_USER));
    if (!link) {
        err = -ENOMEM;
        goto unlock;
    }
    bpf_link_setup(&link->link, BPF_LINK_TYPE_XDP, &xdp_link_ops, prog);
    link->dev = dev;
    link->flags = flags;
    bpf_link_pending pending;
    err = bpf_link_prepare(&link->link, &pending);
    if (err) {
        kfree(link);
        goto unlock;
    }
    err = xdp_attach_to_device(dev, nullptr, link, nullptr, nullptr, flags);
    rtnl_unlock();
    if (err) {
        // The abort leaves the program with the caller; the release then
        // finds no device.
        link->dev = nullptr;
        bpf_link_abort(&pending);
        dev_put(dev);
        return err;
    }
    dev_put(dev);
    return bpf_link_publish(&pending);
unlock:
    rtnl_unlock();
    dev_put(dev);
    return err;
}

// ---- generic XDP ----

u32 generic_xdp_run(skbuff *skb, xdp_buffer *xdp, bpf_prog *prog)
{
    // Reinjected by traffic control: past this stage once already.
    if (skb->redirected)
        return XDP_PASS;
    // The program sees a private, linear packet with full headroom.
    if (skb_data_shared(skb) || skb_is_nonlinear(skb) || skb_headroom(skb) < XDP_PACKET_HEADROOM) {
        const int hroom = (int)XDP_PACKET_HEADROOM - (int)skb_headroom(skb);
        const long troom = (long)(skb->tail - skb->end) + (long)skb->paged_len;
        const int nhead = hroom > 0 ? (hroom + 63) & ~63 : 0;
        const int ntail = troom > 0 ? (int)troom + 128 : 0;
        if (pskb_expand_head(skb, nhead, ntail, GFP_ATOMIC) || skb_linearize(skb)) {
            kfree_skb(skb);
            return XDP_DROP;
        }
    }
    const int mac_len = (int)(skb->data - skb_mac_header(skb));
    const unsigned int hlen = skb_headlen(skb) + (unsigned int)mac_len;
    xdp->data = skb->data - mac_len;
    xdp->data_meta = xdp->data;
    xdp->data_end = xdp->data + hlen;
    xdp->data_hard_start = skb->head;
    xdp->frame_sz = (u32)(skb->end - skb->head) + XDP_SHINFO_ROOM;

    u8 *const orig_data = xdp->data, *const orig_data_end = xdp->data_end;
    // A link header too short to read counts as unchanged.
    const bool has_eth = hlen >= ETH_HLEN;
    const u8 orig_group = has_eth ? orig_data[0] & 1 : 0;
    const u16 orig_type = has_eth ? (u16)(orig_data[12] << 8 | orig_data[13]) : 0;

    net_device *dev = skb->dev;
    u32 index = 0;
    if (skb->queue_index) {
        index = (u32)skb->queue_index - 1;
        if (index >= dev->real_num_rx_queues) {
            static bool warned;
            if (dev->real_num_rx_queues > 1 && !warned) {
                warned = true;
                pr_warn("%s received packet on queue %u, but number of RX queues is %u\n", dev->name, index,
                        dev->real_num_rx_queues);
            }
            index = 0;
        }
    }
    xdp->rxq = &dev->_rx[index].xdp_rxq;

    const u32 act = bpf_prog_run_xdp(prog, xdp);

    const long off = xdp->data - orig_data;
    if (off > 0)
        __skb_pull(skb, (unsigned int)off);
    else if (off < 0)
        __skb_push(skb, (unsigned int)-off);
    if (off) {
        skb->mac_hdr = (u16)(skb->mac_hdr + off);
        skb_reset_network_header(skb);
    }
    const long tail_off = xdp->data_end - orig_data_end;
    if (tail_off) {
        skb->tail = xdp->data_end;
        skb->len = (u32)((long)skb->len + tail_off);
    }
    if (xdp->data_end - xdp->data >= ETH_HLEN) {
        const u8 *eth = xdp->data;
        const u16 type = (u16)(eth[12] << 8 | eth[13]);
        if (!has_eth || type != orig_type || (eth[0] & 1) != orig_group) {
            __skb_push(skb, ETH_HLEN);
            skb->protocol = eth_type_trans(skb, skb->dev);
        }
    }

    switch (act) {
    case XDP_REDIRECT:
    case XDP_TX:
        __skb_push(skb, (unsigned int)mac_len);
        break;
    case XDP_PASS: {
        const long metalen = xdp->data - xdp->data_meta;
        if (metalen > 0)
            skb_sinfo(skb)->metadata_len = (u8)metalen;
        break;
    }
    default:
        bpf_warn_invalid_xdp_action(act);
        [[fallthrough]];
    case XDP_ABORTED:
    case XDP_DROP:
        kfree_skb(skb);
        break;
    }
    return act;
}

void xdp_generic_xmit_skb(skbuff *skb, bpf_prog *)
{
    net_device *dev = skb->dev;
    netdev_queue *txq = xmit_pick_queue(dev, skb, nullptr);
    bool consumed = false;
    const bool lockless = dev->features & NETIF_F_LLTX;
    if (!lockless)
        txq->xmit_lock_owner = 0;
    if (!netif_xmit_stopped(txq)) {
        softnet.xmit_more = 0;
        const int rc = dev->dev_ops->ndo_start_xmit(skb, dev);
        if (rc == NETDEV_TX_OK)
            txq->trans_timeout = jiffies;
        consumed = dev_xmit_complete(rc);
    }
    if (!lockless)
        txq->xmit_lock_owner = -1;
    if (!consumed)
        kfree_skb(skb);
}

int do_xdp_generic(bpf_prog *prog, skbuff *skb)
{
    if (!prog)
        return XDP_PASS;
    xdp_buffer xdp;
    const u32 act = generic_xdp_run(skb, &xdp, prog);
    if (act == XDP_PASS)
        return XDP_PASS;
    if (act == XDP_REDIRECT) {
        if (xdp_generic_redirect(skb->dev, skb, &xdp, prog))
            kfree_skb(skb);
    } else if (act == XDP_TX) {
        xdp_generic_xmit_skb(skb, prog);
    }
    return XDP_DROP;
}
