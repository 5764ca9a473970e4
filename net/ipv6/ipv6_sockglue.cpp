// Level-41 socket options of every IPv6 socket: hop limits, multicast
// output and memberships, the receive-option bits, path-MTU and
// fragmentation settings, traffic class and source preferences.
#include <net/ipv6_sock.h>
#include <net/ipv6_mcast.h>
#include <net/ipv6_flowlabel.h>
#include <net/ipv6.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/rtnetlink.h>
#include <net/netns_ipv6.h>
#include <net/net_namespace.h>
#include <morvu/cred.h>
#include <net/xfrm.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

namespace {

// Moves level-41 option values between a caller and the fields of a socket, mostly in
// ipv6_sock_info and partly in inet_sock and the sock itself. Setting first copies an integer
// where the option takes one, then branches: memberships run under the rtnl and socket locks,
// sticky headers and flow labels go to helpers called without the socket lock, and the rest is a
// switch under that lock. Getting reads the caller's length first and has separate paths for the
// source filter, sticky headers and flow labels before the plain integers. Both directions share
// rxopt_bit, so a receive option is mapped to its bit in one place.
constexpr int AF_INET6_FAMILY = 10;
constexpr int IPV6_DEFAULT_MCASTHOPS = 1;

// The receive-option bit an option name sets, or 0.
u16 rxopt_bit(int optname)
{
    switch (optname) {
    case IPV6_RECVPKTINFO:
    case IPV6_2292PKTINFO:
        return IPV6_RXOPT_PKTINFO;
    case IPV6_RECVHOPLIMIT:
    case IPV6_2292HOPLIMIT:
        return IPV6_RXOPT_HOPLIMIT;
    case IPV6_RECVHOPOPTS:
    case IPV6_2292HOPOPTS:
        return IPV6_RXOPT_HOPOPTS;
    case IPV6_RECVDSTOPTS:
    case IPV6_2292DSTOPTS:
        return IPV6_RXOPT_DSTOPTS;
    case IPV6_RECVRTHDR:
    case IPV6_2292RTHDR:
        return IPV6_RXOPT_SRCRT;
    case IPV6_FLOWINFO:
        return IPV6_RXOPT_RXFLOW;
    case IPV6_RECVTCLASS:
        return IPV6_RXOPT_RXTCLASS;
    case IPV6_RECVPATHMTU:
        return IPV6_RXOPT_RXPMTU;
    case IPV6_ORIGDSTADDR:
        return IPV6_RXOPT_RXORIGDSTADDR;
    case IPV6_RECVFRAGSIZE:
        return IPV6_RXOPT_RECVFRAGSIZE;
    default:
        return 0;
    }
}

// Decides whether ipv6_setsockopt demands and copies an int before its switch runs. An option that
// reads val there has to be listed here or have a receive bit; otherwise val stays 0 and the
// caller's number is silently ignored.
bool is_int_option(int optname)
{
    if (rxopt_bit(optname))
        return true;
    switch (optname) {
    case IPV6_V6ONLY:
    case IPV6_UNICAST_HOPS:
    case IPV6_MULTICAST_HOPS:
    case IPV6_MULTICAST_LOOP:
    case IPV6_MULTICAST_IF:
    case IPV6_UNICAST_IF:
    case IPV6_MTU_DISCOVER:
    case IPV6_MTU:
    case IPV6_RECVERR:
    case IPV6_RECVERR_RFC4884:
    case IPV6_DONTFRAG:
    case IPV6_FLOWINFO_SEND:
    case IPV6_TCLASS:
    case IPV6_ADDR_PREFERENCES:
    case IPV6_MULTICAST_ALL:
    case IPV6_AUTOFLOWLABEL:
    case IPV6_FREEBIND:
    case IPV6_TRANSPARENT:
        return true;
    default:
        return false;
    }
}

// The IPv6 group of a socket-address area, or null when it is of another
// family.
const in6_addr *ss_in6(const sockaddr_storage_record *ss)
{
    if (ss->ss_family != AF_INET6_FAMILY)
        return nullptr;
    // sin6_addr lies 8 bytes into the address.
    return reinterpret_cast<const in6_addr *>(reinterpret_cast<const u8 *>(ss) + 8);
}

// Runs with the rtnl and socket locks held by ipv6_setsockopt. The fixed-size requests may be
// longer than their structure, and the excess is not read; a shorter one gives -EINVAL before
// anything is copied. An option number inside the caller's range but without a case here ends in
// -ENOPROTOOPT.
int set_membership(sock *sk, int optname, sock_option_pointer optval, unsigned int optlen)
{
    switch (optname) {
    case IPV6_ADD_MEMBERSHIP:
    case IPV6_DROP_MEMBERSHIP: {
        if (optlen < sizeof(ipv6_mreq))
            return -EINVAL;
        ipv6_mreq mreq;
        if (sockopt_copy_in(&mreq, optval, sizeof(mreq)))
            return -EFAULT;
        if (optname == IPV6_ADD_MEMBERSHIP)
            return ipv6_sock_mc_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
        return ipv6_sock_mc_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
    }
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP: {
        if (optlen < sizeof(group_req))
            return -EINVAL;
        group_req greq;
        if (sockopt_copy_in(&greq, optval, sizeof(greq)))
            return -EFAULT;
        const in6_addr *group = ss_in6(&greq.gr_group);
        if (!group)
            return -EADDRNOTAVAIL;
        if (optname == MCAST_JOIN_GROUP)
            return ipv6_sock_mc_join(sk, (int)greq.gr_interface, group);
        return ipv6_sock_mc_drop(sk, (int)greq.gr_interface, group);
    }
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP:
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE: {
        if (optlen < sizeof(group_source_req))
            return -EINVAL;
        group_source_req greqs;
        if (sockopt_copy_in(&greqs, optval, sizeof(greqs)))
            return -EFAULT;
        const in6_addr *group = ss_in6(&greqs.gsr_group);
        if (!group || !ss_in6(&greqs.gsr_source))
            return -EADDRNOTAVAIL;
        // The four source options come down to two flags: omode picks the filter mode and add says
        // whether the source goes into or out of the list. Blocking is (0, 1), unblocking (0, 0),
        // joining a source (1, 1) and leaving it (1, 0).
        int omode, add;
        if (optname == MCAST_BLOCK_SOURCE) {
            omode = 0; // exclude
            add = 1;
        } else if (optname == MCAST_UNBLOCK_SOURCE) {
            omode = 0;
            add = 0;
        } else if (optname == MCAST_JOIN_SOURCE_GROUP) {
            // The group is joined first, in include mode; an existing
            // membership is fine.
            const int err = ipv6_sock_mc_join_mode(sk, (int)greqs.gsr_interface, group, MLD_MODE_INCLUDE);
            // Joining a second source of the same group meets -EADDRINUSE here, which has to pass
            // so that the source can still be added.
            if (err && err != -EADDRINUSE)
                return err;
            omode = 1; // include
            add = 1;
        } else {
            omode = 1;
            add = 0;
        }
        return ipv6_sock_mc_source(add, (u32)omode, sk, reinterpret_cast<const group_source_req_record *>(&greqs));
    }
    case MCAST_MSFILTER: {
        // The size of the request without its source list, and so the shortest valid one: a filter
        // with no sources.
        constexpr unsigned int head = offsetof(group_filter, gf_slist);
        if (optlen < head)
            return -EINVAL;
        // The source list as the request's count says, within the limit.
        if (optlen > head + sizeof(sockaddr_storage_record) * (unsigned int)IPV6_MLD_MAX_MSF)
            return -ENOBUFS;
        // A request with an empty list can be shorter than the whole structure, so the buffer is
        // never smaller than group_filter, through which it is read.
        auto *gsf = static_cast<group_filter *>(kmalloc(optlen < sizeof(group_filter) ? sizeof(group_filter) : optlen,
                                                        GFP_KERNEL));
        if (!gsf)
            return -ENOBUFS;
        int err = -EFAULT;
        if (!sockopt_copy_in(gsf, optval, optlen)) {
            // The count comes from the caller, so it is bounded before it is multiplied; a huge
            // value cannot wrap the product and slip past the length test. A count of 3 with room
            // for only 2 entries passes the first test and fails the second with -EINVAL.
            if (gsf->gf_numsrc >= 0x1ffffffu || gsf->gf_numsrc > (u32)IPV6_MLD_MAX_MSF)
                err = -ENOBUFS;
            else if (head + gsf->gf_numsrc * sizeof(sockaddr_storage_record) > optlen)
                err = -EINVAL;
            else
                err = ipv6_sock_mc_set_filter(sk, reinterpret_cast<const group_filter_record *>(gsf),
                                              reinterpret_cast<const u8 *>(gsf->gf_slist));
        }
        // Reached by the failed copy, the refused counts and the finished call alike, so the
        // buffer is released once on each path.
        kfree(gsf);
        return err;
    }
    default:
        return -ENOPROTOOPT;
    }
}

} // namespace

// Builds the answer from two stored bits, naming one side of each pair. With srcprefs 0 it reports
// public, home and non-CGA, so a socket left at the default reads back as public.
int ipv6_addr_preferences_get(const ipv6_sock_info *np)
{
    int val = 0;
    val |= (np->srcprefs & IPV6_PREFER_SRC_TMP) ? IPV6_PREFER_SRC_TMP : IPV6_PREFER_SRC_PUBLIC;
    val |= (np->srcprefs & IPV6_PREFER_SRC_COA) ? IPV6_PREFER_SRC_COA : IPV6_PREFER_SRC_HOME;
    // No address is generated cryptographically.
    val |= IPV6_PREFER_SRC_NONCGA;
    return val;
}

// Collects the bits to set in pref and the bits to keep in prefmask, and stores only after each
// group has been checked, so a refused value changes nothing. A group not mentioned in val keeps
// its earlier choice: with TMP and COA stored, a val of PUBLIC clears TMP, sets PUBLIC and leaves
// COA in place.
int ipv6_addr_preferences_set(ipv6_sock_info *np, int val)
{
    unsigned int pref = 0, prefmask = ~0u;
    // Temporary against public: at most one of the pair, or the default.
    switch (val & (IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBTMP_DEFAULT)) {
    case IPV6_PREFER_SRC_PUBLIC:
        pref |= IPV6_PREFER_SRC_PUBLIC;
        prefmask &= ~(unsigned int)(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP);
        break;
    case IPV6_PREFER_SRC_TMP:
        pref |= IPV6_PREFER_SRC_TMP;
        prefmask &= ~(unsigned int)(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP);
        break;
    // Clears both bits and sets neither, which is how the default is stored.
    case IPV6_PREFER_SRC_PUBTMP_DEFAULT:
        prefmask &= ~(unsigned int)(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP);
        break;
    case 0:
        break;
    default:
        return -EINVAL;
    }
    switch (val & (IPV6_PREFER_SRC_HOME | IPV6_PREFER_SRC_COA)) {
    // Home has no stored bit of its own; it is the absence of COA.
    case IPV6_PREFER_SRC_HOME:
        prefmask &= ~(unsigned int)IPV6_PREFER_SRC_COA;
        break;
    case IPV6_PREFER_SRC_COA:
        pref |= IPV6_PREFER_SRC_COA;
        break;
    case 0:
        break;
    default:
        return -EINVAL;
    }
    // Cryptographic addresses are not supported: asking for one fails.
    switch (val & (IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA)) {
    case IPV6_PREFER_SRC_CGA:
    case IPV6_PREFER_SRC_NONCGA:
    case 0:
        break;
    default:
        return -EINVAL;
    }
    np->srcprefs = (u8)((np->srcprefs & prefmask) | pref);
    return 0;
}

// The order of the branches matters. Options that take other locks or lock the socket themselves
// are handled and returned from before the common lock_sock below; what remains changes fields
// under that lock and leaves through the one release at the end. Values are checked before they
// are stored, so a refused option leaves its field as it was.
int ipv6_setsockopt(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen)
{
    if (level != SOL_IPV6_LEVEL)
        return -ENOPROTOOPT;
    ipv6_sock_info *np = inet6_sk(sk);
    inet_sock *inet = inet_sk(sk);
    net_namespace *net = sock_net(sk);
    int val = 0;
    if (is_int_option(optname)) {
        // A longer buffer is accepted and its first four bytes are used; IPV6_UNICAST_IF is
        // stricter and tests the exact length itself.
        if (optlen < sizeof(int))
            return -EINVAL;
        if (sockopt_copy_in(&val, optval, sizeof(val)))
            return -EFAULT;
    }
    const bool valbool = val != 0;

    if ((optname >= IPV6_ADD_MEMBERSHIP && optname <= IPV6_DROP_MEMBERSHIP) ||
        (optname >= MCAST_JOIN_GROUP && optname <= MCAST_MSFILTER)) {
        if (sk->sk_type == STREAM_SOCKET_TYPE)
            return -ENOPROTOOPT;
        // The rtnl lock is taken outside the socket lock and released after it. Taking them the
        // other way round on another path could deadlock against this one.
        rtnl_lock();
        lock_sock(sk);
        const int err = set_membership(sk, optname, optval, optlen);
        release_sock(sk);
        rtnl_unlock();
        return err;
    }

    // ipv6_set_opt_hdr takes the socket lock itself, so it has to be called before lock_sock
    // below.
    if (ipv6_is_sticky_option(optname))
        return ipv6_set_opt_hdr(sk, optname, optval, optlen);

    // The manager keeps its own locks.
    if (optname == IPV6_FLOWLABEL_MGR)
        return ip6_flowlabel_setopt(sk, optval, optlen > 0x7fffffffu ? 0 : (int)optlen);

    int err = 0;
    lock_sock(sk);
    // Receive options need no case in the switch: any non-zero value sets the bit, and zero clears
    // it without touching the others.
    if (const u16 bit = rxopt_bit(optname)) {
        np->rxopt = (u16)(valbool ? (np->rxopt | bit) : (np->rxopt & ~bit));
        goto out;
    }
    switch (optname) {
    case IPV6_V6ONLY:
        // Fixed once the socket has a port.
        if (sk->skc_num)
            err = -EINVAL;
        else
            sk->sk_ipv6only = valbool;
        break;
    case IPV6_UNICAST_HOPS:
        // Here -1 is stored as it is and means no fixed limit; ipv6_getsockopt looks up a value
        // when it finds a negative one. An explicit 0 is accepted.
        if (val > 255 || val < -1)
            err = -EINVAL;
        else
            WRITE_ONCE(np->hop_limit, (s16)val);
        break;
    case IPV6_MULTICAST_HOPS:
        if (sk->sk_type == STREAM_SOCKET_TYPE)
            err = -EINVAL;
        else if (val > 255 || val < -1)
            err = -EINVAL;
        else
            WRITE_ONCE(np->mcast_hops, (s16)(val == -1 ? IPV6_DEFAULT_MCASTHOPS : val));
        break;
    case IPV6_MULTICAST_LOOP:
        // Accepts only 0 and 1: a value of 2 makes valbool 1, the two differ, and the call fails.
        if (val != (int)valbool)
            err = -EINVAL;
        else
            np->mc_loop = valbool;
        break;
    case IPV6_UNICAST_IF: {
        // Only an exact int is taken. Index 3 arrives as the bytes 0, 0, 0, 3, which a
        // little-endian machine reads as 0x03000000 and the conversion below turns back into 3.
        // Zero removes the choice without a device lookup.
        if (optlen != sizeof(int)) {
            err = -EINVAL;
            break;
        }
        // The index travels in network order.
        const int ifindex = (int)be32_to_cpu((__be32)val);
        if (ifindex == 0) {
            WRITE_ONCE(np->ucast_oif, 0);
            break;
        }
        // The lookup only proves that the index exists. The pointer is compared with null after
        // the read section but never followed, and the socket keeps the index, not a reference to
        // the device.
        rcu_read_lock();
        net_device *dev = dev_get_by_index_rcu(net, ifindex);
        rcu_read_unlock();
        if (!dev)
            err = -EADDRNOTAVAIL;
        else if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != ifindex)
            err = -EINVAL;
        else
            WRITE_ONCE(np->ucast_oif, ifindex);
        break;
    }
    case IPV6_MULTICAST_IF:
        if (sk->sk_type == STREAM_SOCKET_TYPE) {
            err = -EINVAL;
            break;
        }
        // This index is in host order, unlike the unicast one. Zero skips both checks and clears
        // the choice, even on a bound socket; any other index must match the bound device, if
        // there is one, and must exist.
        if (val) {
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != val) {
                err = -EINVAL;
                break;
            }
            rcu_read_lock();
            net_device *dev = dev_get_by_index_rcu(net, val);
            rcu_read_unlock();
            if (!dev) {
                err = -ENODEV;
                break;
            }
        }
        WRITE_ONCE(np->mcast_oif, val);
        break;
    case IPV6_MTU_DISCOVER:
        if (val < IPV6_PMTUDISC_DONT || val > IPV6_PMTUDISC_OMIT)
            err = -EINVAL;
        else
            WRITE_ONCE(np->pmtudisc, (u8)val);
        break;
    case IPV6_MTU:
        // Zero is stored without the minimum test; any other value must be at least IPV6_MIN_MTU,
        // which also refuses negative ones.
        if (val && val < (int)IPV6_MIN_MTU)
            err = -EINVAL;
        else
            WRITE_ONCE(np->frag_size, val);
        break;
    case IPV6_RECVERR:
        np->recverr = valbool;
        // Switching the option off drops the errors already queued, so that none is left over for
        // a later read.
        if (!val)
            skb_queue_purge(&sk->sk_error_queue);
        break;
    case IPV6_RECVERR_RFC4884:
        if (val < 0 || val > 1)
            err = -EINVAL;
        else
            np->recverr_rfc4884 = valbool;
        break;
    case IPV6_DONTFRAG:
        np->dontfrag = valbool;
        break;
    case IPV6_FLOWINFO_SEND:
        np->sndflow = valbool;
        break;
    case IPV6_TCLASS:
        // -1 resets the class to 0, and 0 to 255 are stored as given. The test has to precede the
        // cast to u8, which would turn 256 into 0.
        if (val < -1 || val > 0xff)
            err = -EINVAL;
        else
            np->tclass = (u8)(val == -1 ? 0 : val);
        break;
    case IPV6_ADDR_PREFERENCES:
        err = ipv6_addr_preferences_set(np, val);
        break;
    case IPV6_MULTICAST_ALL:
        np->mcast_all = valbool;
        break;
    case IPV6_AUTOFLOWLABEL:
        np->autoflowlabel = valbool;
        // Records that the socket made its own choice; without this mark ipv6_getsockopt reports 1
        // whatever the field holds.
        np->autoflowlabel_set = 1;
        break;
    case IPV6_FREEBIND:
        inet->freebind = valbool;
        break;
    case IPV6_IPSEC_POLICY:
    case IPV6_XFRM_POLICY:
        err = xfrm_user_policy(sk, optname, optval, optlen);
        break;
    case IPV6_TRANSPARENT:
        // Only switching it on needs one of the two capabilities, judged in the user namespace
        // that owns the socket's network namespace. Switching it off is open to every caller.
        if (valbool && !ns_capable(net->user_ns, CAP_NET_RAW) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
            err = -EPERM;
        else
            inet->transparent = valbool;
        break;
    default:
        err = -ENOPROTOOPT;
        break;
    }
out:
    release_sock(sk);
    return err;
}

// The length word is both input and output: it gives the room at optval and is overwritten with
// the size of the answer. A negative length is refused before any branch, since later code
// compares it with sizes and casts it to unsigned.
int ipv6_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
    if (level != SOL_IPV6_LEVEL)
        return -ENOPROTOOPT;
    const ipv6_sock_info *np = inet6_sk(sk);
    const inet_sock *inet = inet_sk(sk);
    int len;
    if (_copy_from_user(&len, optlen, sizeof(len)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    if (optname == MCAST_MSFILTER) {
        constexpr int head = (int)offsetof(group_filter, gf_slist);
        if (len < head)
            return -EINVAL;
        // Only the fixed head is kept on the stack. The sources go straight to the caller's memory
        // behind it, so their number needs no kernel buffer.
        group_filter gsf;
        if (_copy_from_user(&gsf, optval, (unsigned long)head))
            return -EFAULT;
        if (!ss_in6(&gsf.gf_group))
            return -EADDRNOTAVAIL;
        // No more sources than the caller has room for.
        const u32 room = (u32)(len - head) / (u32)sizeof(sockaddr_storage_record);
        if (gsf.gf_numsrc > room)
            gsf.gf_numsrc = room;
        // Remembered because the call below works on the same record and may change the count.
        // With room for 2 sources, asked is at most 2; should the record come back with 5, the
        // caller sees 5 in the head while the returned length covers only 2.
        const u32 asked = gsf.gf_numsrc;
        lock_sock(sk);
        const int err = ipv6_sock_mc_get_filter(sk, reinterpret_cast<group_filter_record *>(&gsf),
                                                reinterpret_cast<u8 __user *>(optval) + head);
        release_sock(sk);
        if (err)
            return err;
        const u32 copied = gsf.gf_numsrc < asked ? gsf.gf_numsrc : asked;
        len = head + (int)(copied * sizeof(sockaddr_storage_record));
        if (_copy_to_user(optval, &gsf, (unsigned long)head) || _copy_to_user(optlen, &len, sizeof(len)))
            return -EFAULT;
        return 0;
    }

    if (ipv6_is_sticky_option(optname)) {
        // The helper locks the socket and returns the bytes copied, or a negative error. A header
        // that is not set gives length 0 and success.
        len = ipv6_get_opt_hdr(sk, optname, optval, len);
        if (len < 0)
            return len;
        return _copy_to_user(optlen, &len, sizeof(len)) ? -EFAULT : 0;
    }

    if (optname == IPV6_FLOWLABEL_MGR) {
        in6_flowlabel_req freq;
        if (len < (int)sizeof(freq))
            return -EINVAL;
        if (_copy_from_user(&freq, optval, sizeof(freq)))
            return -EFAULT;
        if (freq.flr_action != IPV6_FL_A_GET)
            return -EINVAL;
        // The request is wiped before the lookup so that nothing the caller put in other fields
        // comes back as if it were an answer; only the flags are carried over.
        const u16 flags = freq.flr_flags;
        memset(&freq, 0, sizeof(freq));
        freq.flr_flags = flags;
        const int err = ip6_flowlabel_getopt(sk, &freq, flags);
        if (err)
            return err;
        len = (int)sizeof(freq);
        if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &freq, sizeof(freq)))
            return -EFAULT;
        return 0;
    }

    int val;
    if (const u16 bit = rxopt_bit(optname)) {
        val = (np->rxopt & bit) != 0;
    } else {
        switch (optname) {
        case IPV6_V6ONLY:
            val = sk->sk_ipv6only;
            break;
        case IPV6_UNICAST_HOPS:
        case IPV6_MULTICAST_HOPS: {
            val = optname == IPV6_UNICAST_HOPS ? READ_ONCE(np->hop_limit) : READ_ONCE(np->mcast_hops);
            if (val < 0) {
                // The route's, else the namespace's default.
                dst *d = sk->sk_dst_cache;
                val = d ? ip6_dst_hoplimit(d) : -1;
                if (val < 0) {
                    // Last resort for a limit still negative: the namespace's "all" record, or the
                    // built-in constant when that state is not ready.
                    const ipv6_net_state *st = ipv6_net_if_ready(sock_net(sk));
                    val = st ? st->devconf_all.hop_limit : IPV6_DEFAULT_HOPLIMIT;
                }
            }
            break;
        }
        case IPV6_MULTICAST_LOOP:
            val = np->mc_loop;
            break;
        case IPV6_MULTICAST_IF:
            val = READ_ONCE(np->mcast_oif);
            break;
        case IPV6_UNICAST_IF:
            val = (int)cpu_to_be32((u32)READ_ONCE(np->ucast_oif));
            break;
        case IPV6_MTU_DISCOVER:
            val = np->pmtudisc;
            break;
        case IPV6_MTU: {
            dst *d = sk->sk_dst_cache;
            if (!d)
                return -ENOTCONN;
            val = (int)dst_mtu(d);
            break;
        }
        case IPV6_RECVERR:
            val = np->recverr;
            break;
        case IPV6_RECVERR_RFC4884:
            val = np->recverr_rfc4884;
            break;
        case IPV6_DONTFRAG:
            val = np->dontfrag;
            break;
        case IPV6_FLOWINFO_SEND:
            val = np->sndflow;
            break;
        case IPV6_TCLASS:
            val = np->tclass;
            break;
        case IPV6_ADDR_PREFERENCES:
            val = ipv6_addr_preferences_get(np);
            break;
        case IPV6_MULTICAST_ALL:
            val = np->mcast_all;
            break;
        case IPV6_AUTOFLOWLABEL:
            val = np->autoflowlabel_set ? np->autoflowlabel : 1;
            break;
        case IPV6_FREEBIND:
            val = inet->freebind;
            break;
        case IPV6_TRANSPARENT:
            val = inet->transparent;
            break;
        default:
            return -ENOPROTOOPT;
        }
    }
    // A short buffer gets the leading bytes of the int, and the reported length shrinks with it.
    // With a length of 2, two bytes are copied and 2 is returned; with 0 the call still succeeds.
    len = len < (int)sizeof(int) ? len : (int)sizeof(int);
    if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &val, (unsigned long)len))
        return -EFAULT;
    return 0;
}
