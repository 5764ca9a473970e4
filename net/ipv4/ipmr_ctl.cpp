// Control of the IPv4 multicast router: the daemon's socket options and
// counter ioctls on its raw IGMP socket, the control socket's life, the
// family-128 routing-netlink messages and the two /proc files.
#include <net/mroute.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/proc_net.h>
#include <morvu/netdevice.h>
#include <morvu/seq_file.h>
#include <morvu/uaccess.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/hardirq.h>
#include <morvu/proc_fs.h>
#include <uapi/route_msg.h>

namespace {

// Lets user space steer and inspect the IPv4 multicast tables. Socket options and route messages
// are checked and turned into request structures, which go on to the slot and entry functions with
// a flag saying whether the request counts as the daemon's. A table has at most one control
// socket, set by MRT_INIT and cleared by the destructor registered with it, and the namespace's
// forwarding count rises and falls with that socket. Changes by socket option run under the rtnl
// lock, which the destructor takes for itself. Replies, notifications and route dumps share one
// message builder.
constexpr int NETCONFA_MC_FORWARDING = 4;
constexpr int NETCONFA_IFINDEX_ALL = -1;
constexpr u32 RTNLGRP_IPV4_MROUTE = 6;
// The protocol field tells who owns a route: this value marks the daemon's entries and the next
// one static entries. Other values are refused in route changes.
constexpr u8 RTPROT_MROUTED = 17;
constexpr u8 RTPROT_STATIC = 4;

// Valid only for an mr_mfc embedded in an ipmr_mfc_entry, since it steps back from the member to
// the structure around it.
inline ipmr_mfc_entry *entry_of(mr_mfc *c) { return container_of(c, ipmr_mfc_entry, _c); }

inline u32 raw_sk_table_id(const sock *sk)
{
    const u32 id = raw_sk(sk)->ipmr_table;
    // Zero means the socket never chose a table with MRT_TABLE, so it works on the default one.
    return id ? id : RT_TABLE_DEFAULT;
}

// Counts control sockets rather than storing a switch: with two tables under control the value is
// 2, and losing one leaves 1, so forwarding still reads as on. Listeners are told of each change.
void ipmr_all_mc_forwarding(net_namespace *net, int delta)
{
    in_device_conf *all = ipv4_devconf_all(net);
    if (!all)
        return;
    // Setting numbers start at one and the array at zero, hence the step back.
    all->data[IPV4_DEVCONF_MC_FORWARDING - 1] += delta;
    ipv4_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL, all);
}

bool is_mroute_socket(const sock *sk)
{
    // For a raw socket skc_num holds the protocol number, not a port.
    return sk->sk_type == RAW_SOCKET_TYPE && sk->skc_num == IPPROTO_IGMP;
}

int ipmr_copy_int(int *val, sock_option_pointer optval, unsigned int optlen)
{
    if (optlen != sizeof(int))
        return -EINVAL;
    return sockopt_copy_in(val, optval, sizeof(int)) ? -EFAULT : 0;
}

} // namespace

// Undoes MRT_INIT, whether the socket is closed or gives up control by MRT_DONE. It takes the rtnl
// lock itself, so it must not be reached with that lock held. Tables are matched by their control
// socket, not by the table number stored in the socket.
void ipmr_ctl_sock_destroy(sock *sk)
{
    net_namespace *net = sock_net(sk);
    rtnl_lock();
    for (mr_table *mrt = ipmr_table_iter_next(net, nullptr); mrt; mrt = ipmr_table_iter_next(net, mrt)) {
        if (sk != mrt->mroute_sk)
            continue;
        ipmr_all_mc_forwarding(net, -1);
        // The table gives up the socket before the flush, so it no longer names a socket that is
        // going away.
        WRITE_ONCE(mrt->mroute_sk, nullptr);
        ipmr_table_flush(mrt, MRT_FLUSH_VIFS | MRT_FLUSH_MFC);
    }
    rtnl_unlock();
}

// Everything between the lock and out_unlock reports through ret, so that a single exit releases
// the lock. MRT_DONE is the exception, as it has to unlock early.
int ipv4_mroute_sockopt_set(sock *sk, int optname, sock_option_pointer optval, unsigned int optlen)
{
    net_namespace *net = sock_net(sk);
    if (!is_mroute_socket(sk))
        return -EOPNOTSUPP;
    rtnl_lock();
    int ret = 0;
    mr_table *mrt = ipmr_get_table(net, raw_sk_table_id(sk));
    // Besides granting access, this flag travels on to the slot and entry functions to tell the
    // daemon's additions from an administrator's.
    const bool is_ctl = mrt && sk == mrt->mroute_sk;
    if (!mrt) {
        ret = -ENOENT;
        goto out_unlock;
    }
    // Every change, becoming the control socket included, needs the
    // administrator unless it comes from the table's control socket.
    if (!is_ctl && !ns_capable(net->user_ns, CAP_NET_ADMIN)) {
        ret = -EACCES;
        goto out_unlock;
    }
    switch (optname) {
    case MRT_INIT: {
        // Only the length is checked, because the value itself is not used.
        if (optlen != sizeof(int)) {
            ret = -EINVAL;
            break;
        }
        // A second MRT_INIT fails even when it comes from the socket that already has control.
        if (mrt->mroute_sk) {
            ret = -EADDRINUSE;
            break;
        }
        // Registration comes first because it can fail. The table and the forwarding count change
        // only on success, which leaves nothing to roll back, and the destructor given here later
        // reverses both.
        ret = ip_router_alert_ctl(sk, true, ipmr_ctl_sock_destroy);
        if (ret == 0) {
            WRITE_ONCE(mrt->mroute_sk, sk);
            ipmr_all_mc_forwarding(net, 1);
        }
        break;
    }
    case MRT_DONE:
        // Being an administrator is not enough here, since only the control socket can give up its
        // own role.
        if (!is_ctl) {
            ret = -EACCES;
            break;
        }
        // The destructor takes the lock itself.
        rtnl_unlock();
        // Returns directly because the lock is already released, and leaving by the common exit
        // would release it twice.
        return ip_router_alert_ctl(sk, false, nullptr);
    case MRT_ADD_VIF:
    case MRT_DEL_VIF: {
        mroute_vif_request vif;
        // Deletion takes the same full structure as addition, although only the slot number is
        // read from it.
        if (optlen != sizeof(vif)) {
            ret = -EINVAL;
            break;
        }
        if (sockopt_copy_in(&vif, optval, sizeof(vif))) {
            ret = -EFAULT;
            break;
        }
        // Slot numbers index a fixed array of MAXVIFS entries, so MAXVIFS itself is already out of
        // range.
        if (vif.vifc_vifi >= MAXVIFS) {
            ret = -ENFILE;
            break;
        }
        if (optname == MRT_ADD_VIF)
            ret = ipmr_vif_add(net, mrt, &vif, is_ctl);
        else
            ret = ipmr_vif_delete(mrt, vif.vifc_vifi, false, nullptr);
        break;
    }
    case MRT_ADD_MFC:
    case MRT_DEL_MFC:
    case MRT_ADD_MFC_PROXY:
    case MRT_DEL_MFC_PROXY: {
        mroute_mfc_request mfc;
        if (optlen != sizeof(mfc)) {
            ret = -EINVAL;
            break;
        }
        if (sockopt_copy_in(&mfc, optval, sizeof(mfc))) {
            ret = -EFAULT;
            break;
        }
        // The plain options ignore the parent in the request and pass -1, the value
        // mr_mfc_find_parent takes for any parent. The proxy options pass the requested slot, so
        // entries that differ only by parent can be told apart.
        const int parent = (optname == MRT_ADD_MFC || optname == MRT_DEL_MFC) ? -1 : mfc.mfcc_parent;
        if (optname == MRT_DEL_MFC || optname == MRT_DEL_MFC_PROXY)
            ret = ipmr_mfc_del(mrt, &mfc, parent);
        else
            ret = ipmr_mfc_insert(net, mrt, &mfc, is_ctl, parent);
        break;
    }
    case MRT_FLUSH: {
        int val;
        ret = ipmr_copy_int(&val, optval, optlen);
        // The value is a mask of the same flags the destructor combines to clear slots and
        // entries.
        if (!ret)
            ipmr_table_flush(mrt, val);
        break;
    }
    case MRT_ASSERT: {
        int val;
        ret = ipmr_copy_int(&val, optval, optlen);
        if (!ret)
            mrt->mroute_do_assert = val != 0;
        break;
    }
    case MRT_PIM: {
        int val;
        ret = ipmr_copy_int(&val, optval, optlen);
        if (ret)
            break;
        const bool do_wrvifwhole = val == IGMPMSG_WRVIFWHOLE;
        const bool on = val != 0;
        // Only switching on or off changes anything, and it drags the assert setting along. Asking
        // for IGMPMSG_WRVIFWHOLE while PIM is off sets all three switches; asking for it while PIM
        // is already on returns 0 and leaves them as they were. To change that mode, PIM must be
        // switched off first.
        if (on != mrt->mroute_do_pim) {
            mrt->mroute_do_pim = on;
            mrt->mroute_do_assert = on;
            mrt->mroute_do_wrvifwhole = do_wrvifwhole;
        }
        break;
    }
    case MRT_TABLE: {
        u32 uval;
        if (optlen != sizeof(uval)) {
            ret = -EINVAL;
            break;
        }
        if (sockopt_copy_in(&uval, optval, sizeof(uval))) {
            ret = -EFAULT;
            break;
        }
        // A control socket cannot move, because the old table would still point at it while its
        // options went to another table.
        if (sk == READ_ONCE(mrt->mroute_sk)) {
            ret = -EBUSY;
            break;
        }
        // The table is obtained before the socket is switched, so on failure the socket keeps its
        // former table.
        mr_table *n = ipmr_new_table(net, uval);
        if (IS_ERR(n))
            ret = (int)PTR_ERR(n);
        else
            raw_sk(sk)->ipmr_table = uval;
        break;
    }
    default:
        ret = -ENOPROTOOPT;
        break;
    }
out_unlock:
    rtnl_unlock();
    return ret;
}

// Reads three values from the socket's table. An unknown option is refused before the caller's
// length is looked at.
int ipv4_mroute_sockopt_get(sock *sk, int optname, char __user *optval, int __user *optlen)
{
    if (!is_mroute_socket(sk))
        return -EOPNOTSUPP;
    mr_table *mrt = ipmr_get_table(sock_net(sk), raw_sk_table_id(sk));
    if (!mrt)
        return -ENOENT;
    int val;
    switch (optname) {
    case MRT_VERSION:
        val = 0x0305;
        break;
    case MRT_PIM:
        val = mrt->mroute_do_pim;
        break;
    case MRT_ASSERT:
        val = mrt->mroute_do_assert;
        break;
    default:
        return -ENOPROTOOPT;
    }
    int olr;
    if (_copy_from_user(&olr, optlen, sizeof(olr)))
        return -EFAULT;
    if (olr < 0)
        return -EINVAL;
    // The caller gets at most one int and learns the size used. A length of 100 is cut to 4 and
    // written back as 4, while a length of 2 stays 2 and only two bytes of the value are copied.
    if (olr > (int)sizeof(int))
        olr = sizeof(int);
    if (_copy_to_user(optlen, &olr, sizeof(olr)) || _copy_to_user(optval, &val, (unsigned long)olr))
        return -EFAULT;
    return 0;
}

// Each request structure carries the key in and the counters out, so it is read, completed and
// written back whole.
int ipmr_sock_ioctl(sock *sk, unsigned int cmd, void __user *arg)
{
    mr_table *mrt = ipmr_get_table(sock_net(sk), raw_sk_table_id(sk));
    if (!mrt)
        return -ENOENT;
    switch (cmd) {
    case SIOCGETVIFCNT: {
        mroute_vif_counters vr;
        if (_copy_from_user(&vr, arg, sizeof(vr)))
            return -EFAULT;
        if (vr.vifi >= mrt->maxvif)
            return -EINVAL;
        rcu_read_lock();
        const vif_device *vif = &mrt->vif_table[vr.vifi];
        if (!vif_dev_in_use(mrt, vr.vifi)) {
            rcu_read_unlock();
            return -EADDRNOTAVAIL;
        }
        vr.icount = READ_ONCE(vif->pkt_in);
        vr.ocount = READ_ONCE(vif->pkt_out);
        vr.ibytes = READ_ONCE(vif->bytes_in);
        vr.obytes = READ_ONCE(vif->bytes_out);
        rcu_read_unlock();
        // The copy to user space may fault and sleep, so it waits until the read section has
        // ended. The counters were gathered in a local structure for that reason.
        return _copy_to_user(arg, &vr, sizeof(vr)) ? -EFAULT : 0;
    }
    case SIOCGETSGCNT: {
        mroute_sg_counters sr;
        if (_copy_from_user(&sr, arg, sizeof(sr)))
            return -EFAULT;
        // The entry found is used only inside this read section, so its counters must be copied
        // out before the unlock.
        rcu_read_lock();
        ipmr_mfc_entry *c = ipmr_cache_find(mrt, sr.src, sr.grp);
        if (!c) {
            rcu_read_unlock();
            return -EADDRNOTAVAIL;
        }
        sr.pktcnt = c->_c.mfc_un.res.pkt;
        sr.bytecnt = c->_c.mfc_un.res.bytes;
        sr.wrong_if = c->_c.mfc_un.res.wrong_if;
        rcu_read_unlock();
        return _copy_to_user(arg, &sr, sizeof(sr)) ? -EFAULT : 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

// --- Route messages --------------------------------------------------------------

int ipmr_route_msg_fill(mr_table *mrt, skbuff *skb, u32 portid, u32 seq, ipmr_mfc_entry *c, int cmd, int flags)
{
    // With no room even for the header nothing has been added, so there is nothing to cancel yet.
    nlmsg_header *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(rtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
    rtm->rtm_family = RTNL_FAMILY_IPMR;
    rtm->rtm_dst_len = 32;
    rtm->rtm_src_len = 32;
    rtm->rtm_tos = 0;
    // The header field has only 8 bits, so table 300 shows up as 44. The full number goes into the
    // RTA_TABLE attribute, which is the one to rely on.
    rtm->rtm_table = (u8)mrt->id;
    rtm->rtm_type = RTN_MULTICAST;
    rtm->rtm_scope = RT_SCOPE_UNIVERSE;
    rtm->rtm_protocol = (c->_c.mfc_flags & MFC_STATIC) ? RTPROT_STATIC : RTPROT_MROUTED;
    // Must be cleared before mr_fill_mroute, which adds the unresolved and offload bits to it.
    rtm->rtm_flags = 0;
    if (nla_put_u32(skb, RTA_TABLE, mrt->id) || nla_put(skb, RTA_SRC, 4, &c->mfc_origin) ||
        nla_put(skb, RTA_DST, 4, &c->mfc_mcastgrp))
        goto nla_put_failure;
    {
        // The braces around this variable are needed because the jump to the failure label above
        // may not cross its initialisation.
        const int err = mr_fill_mroute(mrt, skb, &c->_c, rtm);
        // An unresolved entry carries no forwarding attributes.
        if (err < 0 && err != -ENOENT)
            goto nla_put_failure;
    }
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    // Cuts the message back to where it began, including attributes mr_fill_mroute had written
    // before it ran out of room. Earlier messages in the same buffer stay intact.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

namespace {

// Gives the family's builder the shape the shared dump code expects, which knows only the embedded
// mr_mfc.
int ipmr_route_msg_fill_cb(mr_table *mrt, skbuff *skb, u32 portid, u32 seq, mr_mfc *c, int cmd, int flags)
{
    return ipmr_route_msg_fill(mrt, skb, portid, seq, entry_of(c), cmd, flags);
}

// An upper bound that must grow with every attribute the builder gains, or notifications fail for
// lack of room. An unresolved entry needs 12 bytes of header and three attributes of 8, which
// makes 36. A resolved one adds 68 fixed bytes and one hop record for each slot below maxvif, used
// or not. The two bare eights leave room for aligning the 64-bit attributes.
size_t mroute_msgsize(bool unresolved, int maxvif)
{
    size_t len = (size_t)nlmsg_align(sizeof(rtmsg)) + (size_t)nla_total_size(4) /* table */ +
                 (size_t)nla_total_size(4) + (size_t)nla_total_size(4);
    if (!unresolved)
        len += (size_t)nla_total_size(4) + (size_t)nla_total_size(0) +
               (size_t)maxvif * (size_t)NLA_ALIGN(sizeof(route_nexthop_entry)) + (size_t)nla_total_size(24) + 8 +
               (size_t)nla_total_size(8) + 8;
    return len;
}

} // namespace

// Allocates without sleeping, so callers may hold a spinlock. The message answers no request,
// which is why port and sequence number are zero.
void ipmr_route_notify(mr_table *mrt, ipmr_mfc_entry *c, int cmd)
{
    net_namespace *net = mrt->net;
    skbuff *skb = nlmsg_new(mroute_msgsize(c->_c.mfc_parent >= MAXVIFS, mrt->maxvif), GFP_ATOMIC);
    int err = -ENOBUFS;
    if (!skb)
        goto errout;
    err = ipmr_route_msg_fill(mrt, skb, 0, 0, c, cmd, 0);
    if (err < 0) {
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_IPV4_MROUTE, nullptr, GFP_ATOMIC);
    return;
errout:
    // Listeners of the group get the error on their sockets, so they can tell that an event was
    // lost and read the routes again.
    rtnl_set_sk_err(net, RTNLGRP_IPV4_MROUTE, err);
}

namespace {

constexpr nla_policy mr_pol(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}

constexpr nla_policy rtm_ipmr_policy_first()
{
    nla_policy p{};
    p.strict_start_type = RTA_ROUTE_MAX + 1;
    return p;
}

// The position in the list is the attribute number, so the empty entries are needed to keep 9 and
// 15 in place. The hops inside the multipath attribute are checked separately by
// ipmr_nla_get_ttls.
constexpr nla_policy rtm_ipmr_policy[RTA_ROUTE_MAX + 1] = {
    rtm_ipmr_policy_first(),
    mr_pol(NLA_TYPE_U32),    // 1 group
    mr_pol(NLA_TYPE_U32),    // 2 origin
    mr_pol(NLA_TYPE_U32),    // 3 input interface
    {}, {}, {}, {}, {},
    mr_pol(NLA_TYPE_UNSPEC, sizeof(route_nexthop_entry)), // 9 multipath
    {}, {}, {}, {}, {},
    mr_pol(NLA_TYPE_U32),    // 15 table
};

bool ipmr_rtm_validate_proto(u8 p) { return p == RTPROT_MROUTED || p == RTPROT_STATIC; }

// The hops carry no slot number: the first one sets the TTL of slot 0, the second that of slot 1,
// and so on. The interface index in a hop is not read. Slots without a hop keep the zero the
// caller filled in.
int ipmr_nla_get_ttls(const netlink_attribute *nla, mroute_mfc_request *mfcc)
{
    int remaining = nla_len(nla);
    const auto *rtnh = static_cast<const u8 *>(nla_data(nla));
    int vifi = 0;
    while (remaining >= (int)sizeof(route_nexthop_entry)) {
        route_nexthop_entry nh;
        memcpy(&nh, rtnh, sizeof(nh));
        // The stated length must cover the fixed part and stay within what is left. The lower
        // bound also keeps the loop moving, since a length of zero would never advance it.
        if (nh.rtnh_len < sizeof(nh) || nh.rtnh_len > remaining)
            return -EINVAL;
        if (vifi >= MAXVIFS)
            return -EINVAL;
        mfcc->mfcc_ttls[vifi++] = nh.rtnh_hops;
        // Alignment can carry the step past the end: a last hop of 10 bytes steps by 12 and leaves
        // -2. The signed comparison ends the loop then, and only a positive rest counts as an
        // error.
        const int step = RTNH_ALIGN(nh.rtnh_len);
        remaining -= step;
        rtnh += step;
    }
    return remaining > 0 ? -EINVAL : 0;
}

// Turns a route message into the same request the socket options use. Returns 1 if the request is
// tied to one parent, 0 if not, and a negative error otherwise. The table and daemon flag are
// stored only once the table has been found.
int rtm_to_ipmr_mfcc(net_namespace *net, nlmsg_header *nlh, mroute_mfc_request *mfcc, bool *mrtsock,
                     mr_table **mrtret, netlink_ack_info *extack)
{
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(rtmsg)))
        return -EINVAL;
    const netlink_attribute *tb[RTA_ROUTE_MAX + 1] = {};
    // The parsed array is not used afterwards. This call checks the attributes against the policy,
    // and the loop below reads them straight from the message.
    int ret = __nla_parse(tb, RTA_ROUTE_MAX, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                          rtm_ipmr_policy, 0, extack);
    if (ret < 0)
        return ret;
    const auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
    if (rtm->rtm_family != RTNL_FAMILY_IPMR || rtm->rtm_dst_len != 32 || rtm->rtm_type != RTN_MULTICAST ||
        rtm->rtm_scope != RT_SCOPE_UNIVERSE || !ipmr_rtm_validate_proto(rtm->rtm_protocol))
        return -EINVAL;
    memset(mfcc, 0, sizeof(*mfcc));
    // Stands for "no input device given" and is replaced at the end if the message names one.
    mfcc->mfcc_parent = 0xffff;
    u32 tblid = RT_TABLE_DEFAULT;
    net_device *dev = nullptr;
    bool parent_specific = false;
    const netlink_attribute *attr;
    int rem;
    nla_for_each_attr(attr, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)), rem) {
        switch (nla_type(attr)) {
        case RTA_SRC:
            mfcc->mfcc_origin = (__be32)nla_get_u32(attr);
            break;
        case RTA_DST:
            mfcc->mfcc_mcastgrp = (__be32)nla_get_u32(attr);
            break;
        case RTA_IIF:
            // No reference is taken on the device, so it may be used only while the caller's
            // locking keeps it in place.
            dev = __dev_get_by_index(net, (int)nla_get_u32(attr));
            if (!dev)
                return -ENODEV;
            break;
        case RTA_MULTIPATH:
            if (ipmr_nla_get_ttls(attr, mfcc) < 0)
                return -EINVAL;
            break;
        case RTA_PREFSRC:
            // The mere presence of this attribute counts, and its content is ignored.
            parent_specific = true;
            break;
        case RTA_TABLE:
            tblid = nla_get_u32(attr);
            break;
        default:
            break;
        }
    }
    // The table is looked up only after the loop, because its attribute may come after the others.
    // The input device has to wait as well, since its slot number depends on the table.
    mr_table *mrt = ipmr_get_table(net, tblid);
    if (!mrt)
        return -ENOENT;
    *mrtret = mrt;
    *mrtsock = rtm->rtm_protocol == RTPROT_MROUTED;
    if (dev)
        mfcc->mfcc_parent = (u16)ipmr_find_vif(mrt, dev);
    return parent_specific ? 1 : 0;
}

} // namespace

int ipmr_rtm_route_change(skbuff *skb, nlmsg_header *nlh, netlink_ack_info *extack)
{
    net_namespace *net = sock_net(skb->sk);
    mroute_mfc_request mfcc;
    bool mrtsock = false;
    mr_table *mrt = nullptr;
    const int ret = rtm_to_ipmr_mfcc(net, nlh, &mfcc, &mrtsock, &mrt, extack);
    if (ret < 0)
        return ret;
    // Without the parent mark the stored parent must not narrow the match, so -1 is passed
    // instead. With the mark and an input device on slot 2, the value is 2.
    const int parent = ret ? (int)mfcc.mfcc_parent : -1;
    if (nlh->nlmsg_type == RTM_NEWROUTE)
        return ipmr_mfc_insert(net, mrt, &mfcc, mrtsock, parent);
    return ipmr_mfc_del(mrt, &mfcc, parent);
}

// Answers with a single entry, found by source and group. The strict mode requires zeros in the
// header fields that play no part in the lookup, while the other mode checks only the header size
// and the attributes.
int ipmr_rtm_get_route(skbuff *in_skb, nlmsg_header *nlh, netlink_ack_info *extack)
{
    net_namespace *net = sock_net(in_skb->sk);
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(rtmsg))) {
        extack->msg = "ipv4: Invalid header for multicast route get request";
        return -EINVAL;
    }
    const netlink_attribute *tb[RTA_ROUTE_MAX + 1] = {};
    const auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
    int err;
    if (!netlink_strict_get_check(in_skb)) {
        err = __nla_parse(tb, RTA_ROUTE_MAX, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                          rtm_ipmr_policy, 0, extack);
        if (err < 0)
            return err;
    } else {
        if ((rtm->rtm_src_len && rtm->rtm_src_len != 32) || (rtm->rtm_dst_len && rtm->rtm_dst_len != 32) ||
            rtm->rtm_tos || rtm->rtm_table || rtm->rtm_protocol || rtm->rtm_scope || rtm->rtm_type ||
            rtm->rtm_flags) {
            extack->msg = "ipv4: Invalid values in header for multicast route get request";
            return -EINVAL;
        }
        err = __nla_parse(tb, RTA_ROUTE_MAX, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                          rtm_ipmr_policy, NLV_STRICT, extack);
        if (err < 0)
            return err;
        // The lengths were already limited to 0 or 32 above, so a non-zero length here means 32.
        // An address attribute without its length is refused.
        if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
            extack->msg = "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4";
            return -EINVAL;
        }
        for (int i = 0; i <= RTA_ROUTE_MAX; i++) {
            if (!tb[i])
                continue;
            // Known attributes that the lookup would ignore are refused, so the caller does not
            // take them for a working filter.
            if (i != RTA_SRC && i != RTA_DST && i != RTA_TABLE) {
                extack->msg = "ipv4: Unsupported attribute in multicast route get request";
                return -EINVAL;
            }
        }
    }
    // An address left out becomes zero and is passed to the lookup like that, and the same goes
    // for the group.
    const __be32 src = tb[RTA_SRC] ? (__be32)nla_get_u32(tb[RTA_SRC]) : 0;
    const __be32 grp = tb[RTA_DST] ? (__be32)nla_get_u32(tb[RTA_DST]) : 0;
    u32 tableid = tb[RTA_TABLE] ? nla_get_u32(tb[RTA_TABLE]) : 0;
    mr_table *mrt = ipmr_get_table(net, tableid ? tableid : RT_TABLE_DEFAULT);
    if (!mrt)
        return -ENOENT;
    ipmr_mfc_entry *cache = ipmr_cache_find(mrt, src, grp);
    if (!cache)
        return -ENOENT;
    // Sized for a resolved entry with a hop in every slot, so the length does not depend on the
    // entry found.
    skbuff *skb = nlmsg_new(mroute_msgsize(false, mrt->maxvif), GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    // The requester's port and sequence number are repeated so that it can match the reply to its
    // request.
    err = ipmr_route_msg_fill(mrt, skb, netlink_cb(in_skb)->portid, nlh->nlmsg_seq, cache, RTM_NEWROUTE, 0);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    // The buffer is handed over here and must not be freed afterwards, even when sending fails.
    return rtnl_unicast(skb, net, netlink_cb(in_skb)->portid);
}

// A table named by the filter is dumped alone, and otherwise all tables are walked. The filter
// stays empty unless strict checking is on, so other requests get the full dump.
int ipmr_rtm_dump_routes(skbuff *skb, netlink_dump_context *cb)
{
    fib_route_dump_filter filter{};
    if (cb->strict_check) {
        const int err = ip_valid_fib_dump_req(sock_net(skb->sk), cb->nlh, &filter, cb);
        if (err < 0)
            return err;
    }
    if (filter.table_id) {
        mr_table *mrt = ipmr_get_table(sock_net(skb->sk), filter.table_id);
        if (!mrt) {
            // When the request was for another family, a missing multicast table just means this
            // family has nothing to add. Only a request made for this family gets the error.
            if (nlmsg_len(cb->nlh) >= (int)sizeof(rtmsg) &&
                static_cast<const rtmsg *>(nlmsg_data(cb->nlh))->rtm_family != RTNL_FAMILY_IPMR)
                return (int)skb->len;
            if (cb->extack)
                reinterpret_cast<netlink_ack_info *>(cb->extack)->msg = "ipv4: MR table does not exist";
            return -ENOENT;
        }
        const int err = mr_table_dump(mrt, skb, cb, ipmr_route_msg_fill_cb, &mfc_unres_lock, &filter);
        // Data already in the buffer wins over an error, because it has to be sent before the dump
        // goes on. Once the table is finished, the stored index skips every entry, the buffer
        // stays empty and the resulting zero ends the dump.
        return skb->len ? (int)skb->len : err;
    }
    return mr_rtm_dumproute(skb, cb, ipmr_table_iter_next, ipmr_route_msg_fill_cb, &mfc_unres_lock, &filter);
}

// Link dump: one message per table with its switches and slots.
namespace {

// User space reads these numbers, and they follow from the position in the list. A new attribute
// belongs at the end, as inserting one would renumber those after it. The same holds for the slot
// attributes below.
enum : int {
    IPMRA_TABLE = 1,
    IPMRA_TABLE_CACHE_RES_QUEUE_LEN,
    IPMRA_TABLE_MROUTE_REG_VIF_NUM,
    IPMRA_TABLE_MROUTE_DO_ASSERT,
    IPMRA_TABLE_MROUTE_DO_PIM,
    IPMRA_TABLE_VIFS,
    IPMRA_TABLE_MROUTE_DO_WRVIFWHOLE,
};
enum : int {
    IPMRA_VIFA_IFINDEX = 1,
    IPMRA_VIFA_VIF_ID,
    IPMRA_VIFA_FLAGS,
    IPMRA_VIFA_BYTES_IN,
    IPMRA_VIFA_BYTES_OUT,
    IPMRA_VIFA_PACKETS_IN,
    IPMRA_VIFA_PACKETS_OUT,
    IPMRA_VIFA_LOCAL_ADDR,
    IPMRA_VIFA_REMOTE_ADDR,
    IPMRA_VIFA_PAD,
};
constexpr int IFLA_INET_MR = 26;
constexpr int IPMRA_VIF = 1;

bool ipmr_fill_table(mr_table *mrt, skbuff *skb)
{
    const u32 queue_len = (u32)atomic_read(&mrt->cache_resolve_queue_len);
    // The chain stops at the first value that does not fit and gives false. Values already written
    // are left for the caller to cancel.
    return !(nla_put_u32(skb, IPMRA_TABLE, mrt->id) || nla_put_u32(skb, IPMRA_TABLE_CACHE_RES_QUEUE_LEN, queue_len) ||
             nla_put_s32(skb, IPMRA_TABLE_MROUTE_REG_VIF_NUM, mrt->mroute_reg_vif_num) ||
             nla_put_u8(skb, IPMRA_TABLE_MROUTE_DO_ASSERT, mrt->mroute_do_assert) ||
             nla_put_u8(skb, IPMRA_TABLE_MROUTE_DO_PIM, mrt->mroute_do_pim) ||
             nla_put_u8(skb, IPMRA_TABLE_MROUTE_DO_WRVIFWHOLE, mrt->mroute_do_wrvifwhole));
}

// The slot must have a device, because its index is read without a test, and the caller skips
// unused slots. A slot is written whole or not at all.
bool ipmr_fill_vif(mr_table *mrt, int vifid, skbuff *skb)
{
    const vif_device *vif = &mrt->vif_table[vifid];
    netlink_attribute *vif_nest = nla_nest_start(skb, IPMRA_VIF);
    if (!vif_nest)
        return false;
    if (nla_put_u32(skb, IPMRA_VIFA_IFINDEX, (u32)vif->dev->ifindex) || nla_put_u32(skb, IPMRA_VIFA_VIF_ID, (u32)vifid) ||
        nla_put_u16(skb, IPMRA_VIFA_FLAGS, vif->flags) ||
        nla_put_u64_64bit(skb, IPMRA_VIFA_BYTES_IN, vif->bytes_in, IPMRA_VIFA_PAD) ||
        nla_put_u64_64bit(skb, IPMRA_VIFA_BYTES_OUT, vif->bytes_out, IPMRA_VIFA_PAD) ||
        nla_put_u64_64bit(skb, IPMRA_VIFA_PACKETS_IN, vif->pkt_in, IPMRA_VIFA_PAD) ||
        nla_put_u64_64bit(skb, IPMRA_VIFA_PACKETS_OUT, vif->pkt_out, IPMRA_VIFA_PAD) ||
        nla_put(skb, IPMRA_VIFA_LOCAL_ADDR, 4, &vif->local) || nla_put(skb, IPMRA_VIFA_REMOTE_ADDR, 4, &vif->remote)) {
        // Takes back the half-written slot, so the message can still be closed with the slots
        // before it.
        nla_nest_cancel(skb, vif_nest);
        return false;
    }
    nla_nest_end(skb, vif_nest);
    return true;
}

// Header of the link messages, used for checking requests and for writing replies. The size check
// ensures that the fields add up to 16 bytes with no hidden padding.
struct ifinfo_hdr16 {
    u8 ifi_family;
    u8 pad;
    u16 ifi_type;
    s32 ifi_index;
    u32 ifi_flags;
    u32 ifi_change;
};
static_assert(sizeof(ifinfo_hdr16) == 16);

} // namespace

// Writes one link message per table. When the buffer fills up, a table whose basic values did not
// fit is dropped whole, while one that ran out among its slots is closed and sent with those
// already written.
int ipmr_rtm_dump_link(skbuff *skb, netlink_dump_context *cb)
{
    net_namespace *net = sock_net(skb->sk);
    const unsigned int s_t = (unsigned int)cb->args[0];
    const unsigned int s_e = (unsigned int)cb->args[1];
    unsigned int t = 0, e = 0;
    auto *extack = reinterpret_cast<netlink_ack_info *>(cb->extack);
    if (cb->strict_check) {
        const nlmsg_header *nlh = cb->nlh;
        if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ifinfo_hdr16))) {
            if (extack)
                extack->msg = "ipv4: Invalid header for ipmr link dump";
            return -EINVAL;
        }
        // Together with the test before it this allows exactly the bare header, so attributes in a
        // strict request are refused rather than ignored.
        if (nlh->nlmsg_len > (u32)nlmsg_msg_size(sizeof(ifinfo_hdr16))) {
            if (extack)
                extack->msg = "Invalid data after header in ipmr link dump";
            return -EINVAL;
        }
        const auto *ifm = static_cast<const ifinfo_hdr16 *>(nlmsg_data(nlh));
        if (ifm->pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change || ifm->ifi_index) {
            if (extack)
                extack->msg = "Invalid values in header for ipmr link dump request";
            return -EINVAL;
        }
    }
    for (mr_table *mrt = ipmr_table_iter_next(net, nullptr); mrt; mrt = ipmr_table_iter_next(net, mrt)) {
        if (t < s_t)
            goto skip_table;
        {
            // This block limits the scope of its variables, since the jump to skip_table may not
            // cross their initialisation.
            nlmsg_header *nlh = nlmsg_put(skb, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWLINK,
                                          sizeof(ifinfo_hdr16), 2 /* multi-part */);
            if (!nlh)
                break;
            auto *hdr = static_cast<ifinfo_hdr16 *>(nlmsg_data(nlh));
            memset(hdr, 0, sizeof(*hdr));
            hdr->ifi_family = RTNL_FAMILY_IPMR;
            netlink_attribute *af = nla_nest_start(skb, IFLA_INET_MR);
            if (!af || !ipmr_fill_table(mrt, skb)) {
                // The table counter has not moved yet, so the next call begins with this table
                // again.
                nlmsg_cancel(skb, nlh);
                goto out;
            }
            netlink_attribute *vifs = nla_nest_start(skb, IPMRA_TABLE_VIFS);
            if (!vifs) {
                nla_nest_end(skb, af);
                nlmsg_end(skb, nlh);
                goto out;
            }
            for (int i = 0; i < mrt->maxvif; i++) {
                // Unused slots are not counted in e, so it is not a slot index: with slots 0 and 3
                // in use, slot 3 has the count 1.
                if (!vif_dev_in_use(mrt, i))
                    continue;
                if (e < s_e)
                    goto skip_entry;
                if (!ipmr_fill_vif(mrt, i, skb)) {
                    // The nests must be closed from the inside out, as each one takes its length
                    // from the current end of the message.
                    nla_nest_end(skb, vifs);
                    nla_nest_end(skb, af);
                    nlmsg_end(skb, nlh);
                    goto out;
                }
            skip_entry:
                e++;
            }
            nla_nest_end(skb, vifs);
            nla_nest_end(skb, af);
            nlmsg_end(skb, nlh);
            e = 0;
        }
    skip_table:
        t++;
    }
out:
    cb->args[1] = (long)e;
    cb->args[0] = (long)t;
    return (int)skb->len;
}

// --- /proc -------------------------------------------------------------------------

int ipmr_proc_vif_show(seq_file *seq, void *)
{
    net_namespace *net = static_cast<net_namespace *>(seq->private_data);
    mr_table *mrt = ipmr_get_table(net, RT_TABLE_DEFAULT);
    if (!mrt)
        return -ENOENT;
    seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n");
    rcu_read_lock();
    for (int i = 0; i < mrt->maxvif; i++) {
        const vif_device *vif = &mrt->vif_table[i];
        // The pointer is read once, so the test and the name below use the same device even if the
        // slot is cleared meanwhile. The read section keeps that device from being freed.
        const net_device *vif_dev = READ_ONCE(vif->dev);
        if (!vif_dev)
            continue;
        seq_printf(seq, "%2d %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n", i, vif_dev->name, (long)vif->bytes_in,
                   (long)vif->pkt_in, (long)vif->bytes_out, (long)vif->pkt_out, (unsigned int)vif->flags,
                   (unsigned int)vif->local, (unsigned int)vif->remote);
    }
    rcu_read_unlock();
    return 0;
}

int ipmr_proc_mfc_show(seq_file *seq, void *)
{
    net_namespace *net = static_cast<net_namespace *>(seq->private_data);
    mr_table *mrt = ipmr_get_table(net, RT_TABLE_DEFAULT);
    if (!mrt)
        return -ENOENT;
    seq_puts(seq, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
    rcu_read_lock();
    mr_mfc *c;
    list_for_each_entry(c, &mrt->mfc_cache_list, list) {
        const ipmr_mfc_entry *mfc = entry_of(c);
        // The parent is printed as a signed short, so 0xffff would appear as -1, the value the
        // unresolved lines below print as well.
        seq_printf(seq, "%08X %08X %-3hd", (unsigned int)mfc->mfc_mcastgrp, (unsigned int)mfc->mfc_origin,
                   (short)c->mfc_parent);
        seq_printf(seq, " %8lu %8lu %8lu", (unsigned long)c->mfc_un.res.pkt, (unsigned long)c->mfc_un.res.bytes,
                   (unsigned long)c->mfc_un.res.wrong_if);
        for (int n = c->mfc_un.res.minvif; n < c->mfc_un.res.maxvif; n++) {
            // Only slots the entry really forwards to are listed, each as its number and TTL. The
            // upper limit maxvif is not itself included.
            if (vif_dev_in_use(mrt, n) && c->mfc_un.res.ttls[n] < 255)
                seq_printf(seq, " %2d:%-3d", n, c->mfc_un.res.ttls[n]);
        }
        seq_putc(seq, '\n');
    }
    rcu_read_unlock();
    // The unresolved queue has its own spinlock, so the read section is left first and bottom
    // halves are switched off before the lock is taken.
    local_bh_disable();
    spin_lock(&mfc_unres_lock);
    list_for_each_entry(c, &mrt->mfc_unres_queue, list) {
        const ipmr_mfc_entry *mfc = entry_of(c);
        // No input slot or counters are read from a waiting entry. Fixed values fill the columns
        // so that both kinds of line can be parsed alike.
        seq_printf(seq, "%08X %08X %-3hd", (unsigned int)mfc->mfc_mcastgrp, (unsigned int)mfc->mfc_origin, (short)-1);
        seq_printf(seq, " %8lu %8lu %8lu\n", 0ul, 0ul, 0ul);
    }
    spin_unlock(&mfc_unres_lock);
    local_bh_enable();
    return 0;
}

int ipmr_proc_init(net_namespace *net)
{
    if (!proc_create_net_single("ip_mr_vif", 0444, net->proc_net, ipmr_proc_vif_show, nullptr))
        return -ENOMEM;
    if (!proc_create_net_single("ip_mr_cache", 0444, net->proc_net, ipmr_proc_mfc_show, nullptr)) {
        // Either both entries exist or neither does, so a failed namespace set-up leaves no entry
        // behind.
        remove_proc_entry("ip_mr_vif", net->proc_net);
        return -ENOMEM;
    }
    return 0;
}

// Expects that ipmr_proc_init succeeded, and removes the entries in the reverse of their creation
// order.
void ipmr_proc_exit(net_namespace *net)
{
    remove_proc_entry("ip_mr_cache", net->proc_net);
    remove_proc_entry("ip_mr_vif", net->proc_net);
}
