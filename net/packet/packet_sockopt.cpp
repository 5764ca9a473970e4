// Socket options of level 263 for raw and datagram packet sockets:
// memberships, delivery extras, frame-format settings, statistics and the
// transmit function.
#include <net/af_packet.h>
#include <net/rtnetlink.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

namespace {

int packet_mc_add(sock *sk, const membership_request *mreq)
{
    packet_socket *po = pkt_sk(sk);
    int err;
    rtnl_lock();
    net_device *dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);
    err = -ENODEV;
    if (!dev)
        goto done;
    err = -EINVAL;
    if (mreq->mr_alen > dev->addr_len)
        goto done;
    {
        auto *i = static_cast<packet_membership *>(kmalloc(sizeof(packet_membership), GFP_KERNEL));
        err = -ENOBUFS;
        if (!i)
            goto done;
        err = 0;
        for (packet_membership *ml = po->mclist; ml; ml = ml->next) {
            if (ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
                !memcmp(ml->addr, mreq->mr_address, ml->alen)) {
                ml->count++;
                kfree(i);
                goto done;
            }
        }
        i->type = mreq->mr_type;
        i->ifindex = mreq->mr_ifindex;
        i->alen = mreq->mr_alen;
        memset(i->addr, 0, sizeof i->addr);
        memcpy(i->addr, mreq->mr_address, i->alen);
        i->count = 1;
        i->next = po->mclist;
        po->mclist = i;
        err = membership_apply(dev, i, 1);
        if (err) {
            po->mclist = i->next;
            kfree(i);
        }
    }
done:
    rtnl_unlock();
    return err;
}

void packet_mc_drop(sock *sk, const membership_request *mreq)
{
    rtnl_lock();
    for (packet_membership **mlp = &pkt_sk(sk)->mclist; *mlp; mlp = &(*mlp)->next) {
        packet_membership *ml = *mlp;
        if (ml->ifindex != mreq->mr_ifindex || ml->type != mreq->mr_type || ml->alen != mreq->mr_alen ||
            memcmp(ml->addr, mreq->mr_address, ml->alen))
            continue;
        if (--ml->count == 0) {
            *mlp = ml->next;
            if (net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex))
                (void)membership_apply(dev, ml, -1);
            kfree(ml);
        }
        break;
    }
    rtnl_unlock();
}

void flag_set(packet_socket *po, unsigned int bit, int val)
{
    if (val)
        __atomic_fetch_or(&po->flags, 1ul << bit, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&po->flags, ~(1ul << bit), __ATOMIC_RELAXED);
}

} // namespace

int packet_socket_setsockopt(socket *so, int level, int optname, sock_option_pointer optval, unsigned int optlen)
{
    sock *sk = so->sk;
    packet_socket *po = pkt_sk(sk);
    int val = 0;
    if (level != SOL_PACKET)
        return -ENOPROTOOPT;

    switch (optname) {
    case PACKET_ADD_MEMBERSHIP:
    case PACKET_DROP_MEMBERSHIP: {
        membership_request mreq = {};
        if (optlen < 16)
            return -EINVAL;
        const unsigned int len = optlen < sizeof mreq ? optlen : (unsigned int)sizeof mreq;
        if (sockopt_copy_in(&mreq, optval, len))
            return -EFAULT;
        if (len < mreq.mr_alen + 8u)
            return -EINVAL;
        if (optname == PACKET_ADD_MEMBERSHIP)
            return packet_mc_add(sk, &mreq);
        packet_mc_drop(sk, &mreq);
        return 0;
    }
    case PACKET_RX_RING:
    case PACKET_TX_RING: {
        ring_request req = {};
        int ret;
        lock_sock(sk);
        const unsigned int len = po->tp_version == TPACKET_V3 ? sizeof req : 16;
        if (optlen < len || sockopt_copy_in(&req, optval, len))
            ret = -EINVAL;
        else
            ret = packet_ring_setup(sk, &req, false, optname == PACKET_TX_RING);
        release_sock(sk);
        return ret;
    }
    case PACKET_COPY_THRESH:
        if (optlen != sizeof val)
            return -EINVAL;
        if (sockopt_copy_in(&val, optval, sizeof val))
            return -EFAULT;
        WRITE_ONCE(po->copy_thresh, val);
        return 0;
    case PACKET_AUXDATA:
    case PACKET_ORIGDEV:
        if (optlen < sizeof val)
            return -EINVAL;
        if (sockopt_copy_in(&val, optval, sizeof val))
            return -EFAULT;
        flag_set(po, optname == PACKET_AUXDATA ? PACKET_SOCK_AUXDATA : PACKET_SOCK_ORIGDEV, val);
        return 0;
    case PACKET_VERSION:
    case PACKET_RESERVE:
    case PACKET_LOSS:
    case PACKET_TX_HAS_OFF: {
        if (optlen != sizeof val)
            return -EINVAL;
        if (sockopt_copy_in(&val, optval, sizeof val))
            return -EFAULT;
        if (optname == PACKET_VERSION && (val < 0 || val > 2))
            return -EINVAL;
        if (optname == PACKET_RESERVE && (unsigned int)val > 2147483647u)
            return -EINVAL;
        lock_sock(sk);
        if (po->rx_ring.pg_vec || po->tx_ring.pg_vec) {
            // A ring fixes the frame format; the send-offset option is
            // taken and ignored.
            release_sock(sk);
            return optname == PACKET_TX_HAS_OFF ? 0 : -EBUSY;
        }
        if (optname == PACKET_VERSION) {
            po->tp_version = (unsigned int)val;
        } else if (optname == PACKET_RESERVE) {
            po->tp_reserve = (unsigned int)val;
        } else if (optname == PACKET_LOSS) {
            po->tp_loss = !!val;
        } else {
            po->tp_tx_has_off = !!val;
        }
        release_sock(sk);
        return 0;
    }
    case PACKET_FANOUT: {
        u32 req[2] = {0, 0};
        if (optlen != 4 && optlen != 8)
            return -EINVAL;
        if (sockopt_copy_in(req, optval, optlen))
            return -EFAULT;
        return fanout_add(sk, (u16)(req[0] & 0xffff), (u16)(req[0] >> 16), req[1]);
    }
    case PACKET_FANOUT_DATA:
        return fanout_set_data(po, optval, optlen);
    case PACKET_VNET_HDR:
        if (so->type != SOCK_RAW_TYPE)
            return -EINVAL;
        if (optlen < sizeof val)
            return -EINVAL;
        if (sockopt_copy_in(&val, optval, sizeof val))
            return -EFAULT;
        lock_sock(sk);
        if (po->rx_ring.pg_vec || po->tx_ring.pg_vec) {
            release_sock(sk);
            return -EBUSY;
        }
        po->has_vnet_hdr = !!val;
        release_sock(sk);
        return 0;
    case PACKET_TIMESTAMP:
        if (optlen != sizeof val)
            return -EINVAL;
        if (sockopt_copy_in(&val, optval, sizeof val))
            return -EFAULT;
        WRITE_ONCE(po->tp_tstamp, (unsigned int)val);
        return 0;
    case PACKET_QDISC_BYPASS:
        if (optlen != sizeof val)
            return -EINVAL;
        if (sockopt_copy_in(&val, optval, sizeof val))
            return -EFAULT;
        WRITE_ONCE(po->xmit, val ? packet_direct_send : dev_queue_xmit);
        return 0;
    case PACKET_IGNORE_OUTGOING:
        if (optlen != sizeof val)
            return -EINVAL;
        if (sockopt_copy_in(&val, optval, sizeof val))
            return -EFAULT;
        if (val < 0 || val > 1)
            return -EINVAL;
        WRITE_ONCE(po->prot_hook.ignore_outgoing, (u8)val);
        return 0;
    case PACKET_RECV_TYPE:
        if (optlen != sizeof val)
            return -EINVAL;
        if (sockopt_copy_in(&val, optval, sizeof val))
            return -EFAULT;
        WRITE_ONCE(po->receive_type_mask, (u32)val & PACKET_RECV_TYPE_ALL);
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

int packet_socket_getsockopt(socket *so, int level, int optname, char __user *optval, int __user *optlen)
{
    sock *sk = so->sk;
    packet_socket *po = pkt_sk(sk);
    int len, val = 0, lv = sizeof(int);
    packet_stats st;
    u64 rstats[3];
    const void *data = &val;

    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    if (_copy_from_user(&len, optlen, sizeof len))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    switch (optname) {
    case PACKET_STATISTICS: {
        local_bh_disable();
        unsigned long flags = arch_local_irq_save();
        st = po->stats;
        po->stats = {};
        arch_local_irq_restore(flags);
        local_bh_enable();
        const u32 drops = (u32)atomic_xchg(&po->drops, 0);
        st.drops = drops;
        st.packets += drops;
        lv = po->tp_version == 2 ? 12 : 8;
        data = &st;
        break;
    }
    case PACKET_AUXDATA:
        val = test_bit(PACKET_SOCK_AUXDATA, &po->flags) ? 1 : 0;
        break;
    case PACKET_ORIGDEV:
        val = test_bit(PACKET_SOCK_ORIGDEV, &po->flags) ? 1 : 0;
        break;
    case PACKET_VERSION:
        val = (int)po->tp_version;
        break;
    case PACKET_HDRLEN:
        if (len < (int)sizeof(int))
            return -EINVAL;
        if (len > (int)sizeof(int))
            len = sizeof(int);
        if (_copy_from_user(&val, optval, sizeof val))
            return -EFAULT;
        switch (val) {
        case 0:
            val = 24;
            break;
        case 1:
            val = 32;
            break;
        case 2:
            val = 48;
            break;
        default:
            return -EINVAL;
        }
        break;
    case PACKET_RESERVE:
        val = (int)po->tp_reserve;
        break;
    case PACKET_LOSS:
        val = po->tp_loss;
        break;
    case PACKET_VNET_HDR:
        val = po->has_vnet_hdr;
        break;
    case PACKET_TIMESTAMP:
        val = (int)po->tp_tstamp;
        break;
    case PACKET_FANOUT:
        if (const fanout_group *f = po->fanout)
            val = (int)((u32)f->id | (u32)f->type << 16 | (u32)f->flags << 24);
        break;
    case PACKET_TX_HAS_OFF:
        val = po->tp_tx_has_off;
        break;
    case PACKET_QDISC_BYPASS:
        val = READ_ONCE(po->xmit) == packet_direct_send ? 1 : 0;
        break;
    case PACKET_IGNORE_OUTGOING:
        val = po->prot_hook.ignore_outgoing;
        break;
    case PACKET_RECV_TYPE:
        val = (int)READ_ONCE(po->receive_type_mask);
        break;
    case PACKET_ROLLOVER_STATS:
        if (!po->rollover)
            return -EINVAL;
        // The 32-bit counters are widened unsigned so large counts stay positive.
        rstats[0] = (u32)atomic_read(&po->rollover->num);
        rstats[1] = (u32)atomic_read(&po->rollover->num_huge);
        rstats[2] = (u32)atomic_read(&po->rollover->num_failed);
        data = rstats;
        lv = sizeof rstats;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (len > lv)
        len = lv;
    if (_copy_to_user(optlen, &len, sizeof len))
        return -EFAULT;
    if (_copy_to_user(optval, data, (unsigned long)len))
        return -EFAULT;
    return 0;
}
