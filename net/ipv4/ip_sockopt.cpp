// IP-level socket state: the error queue and the control messages a send
// may carry.
#include <net/netfilter.h>
#include <net/mroute.h>
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/scm.h>
#include <net/socket.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/mutex.h>
#include <morvu/rcupdate.h>
#include <morvu/uaccess.h>
#include <morvu/cred.h>
#include <net/xfrm.h>
#include <morvu/netdevice.h>
#include <net/net_namespace.h>
#include <net/dst.h>
#include <net/inetdevice.h>
#include <net/igmp.h>
#include <net/rtnetlink.h>
#include <uapi/in.h>

// Moves IPv4 settings between callers and a socket: option writes and reads by number, per-send
// overrides parsed from control messages, and locally raised errors queued for the socket's owner.
// ip_setsockopt and ip_getsockopt call their core functions first and turn to netfilter when the
// core answers -ENOPROTOOPT. The settings sit in inet_sock and are changed under the socket lock;
// options that touch multicast membership take the rtnl lock before it, and that order must hold.
// The router-alert chain belongs to the network namespace, has its own mutex and is freed through
// RCU, as are replaced IP options.
void ip_error_queue_local(sock *sk, int err, __be32 daddr, __be16 port, u32 info)
{
    // Without recverr nothing is allocated or queued, so the error is dropped here without a
    // trace.
    if (!inet_sk(sk)->recverr)
        return;
    // The buffer holds no real packet, just a blank IPv4 header that gives the destination address
    // a place to live. GFP_ATOMIC keeps the allocation from sleeping.
    skbuff *skb = alloc_skb(sizeof(iphdr), GFP_ATOMIC);
    if (!skb)
        return;
    skb_put(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    memset(iph, 0, sizeof(*iph));
    iph->daddr = daddr;

    skb_err_record *serr = skb_err(skb);
    serr->ee = {};
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    serr->ee.ee_info = info;
    // The address is recorded as an offset from the network header, not as a pointer. With the
    // standard IPv4 header layout the offset of daddr is 16.
    serr->addr_offset = (u16)(reinterpret_cast<u8 *>(&iph->daddr) - skb_network_header(skb));
    serr->port = port;

    // Pulling everything up to the tail leaves a payload length of zero, so a reader gets no data
    // bytes. The header bytes stay in the buffer and addr_offset still reaches them.
    __skb_pull(skb, (unsigned int)(skb->tail - skb->data));
    skb_reset_transport_header(skb);
    // A nonzero result means the queue did not take the buffer, so it is still owned here and has
    // to be freed.
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

// The IPv6 packet-info record an IPv4-mapped send may carry.
struct ip_cmsg_in6_pktinfo {
    u8 addr[16];
    s32 ifindex;
};
// Twelve bytes in the user's layout. A send uses ifindex and spec_dst; addr is read in with the
// rest but ignored.
struct ip_cmsg_pktinfo {
    s32 ifindex;
    __be32 spec_dst;
    __be32 addr;
};

// Gives the cmsg_len a message must carry for a payload of this many bytes, without the padding
// that follows it.
static constexpr size_t cmsg_len_of(size_t data) { return CMSG_HDR_LEN + data; }

static bool ipv6_addr_v4mapped(const u8 *a)
{
    static constexpr u8 prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return !memcmp(a, prefix, sizeof(prefix));
}

// Walks the control buffer and writes each recognised message into ipc, so the last of several
// messages for one field wins. Returns 0 or a negative error; on an error, values already stored
// by earlier messages stay in ipc.
int ip_cmsg_send_parse(sock *sk, msg_header *msg, ip_send_params *ipc, bool allow_ipv6)
{
    const u8 *buf = static_cast<const u8 *>(msg->msg_control);
    const size_t total = msg->msg_controllen;
    // The first test keeps the subtraction from wrapping when the buffer is shorter than one
    // header. Comparing off with total minus the header, instead of adding to off, leaves no sum
    // that could overflow. An empty buffer returns 0.
    for (size_t off = 0; total >= CMSG_HDR_LEN && off <= total - CMSG_HDR_LEN;) {
        cmsg_header cmsg;
        // The header is copied out because its place in the byte buffer need not be aligned for
        // the struct.
        memcpy(&cmsg, buf + off, sizeof(cmsg));
        // The stated length must cover its own header and end inside the buffer. The subtraction
        // of the header length below and the payload reads depend on both tests.
        if (cmsg.cmsg_len < CMSG_HDR_LEN || cmsg.cmsg_len > total - off)
            return -EINVAL;
        const u8 *data = buf + off + CMSG_HDR_LEN;
        const size_t dlen = cmsg.cmsg_len - CMSG_HDR_LEN;
        // The step is taken before the message is handled, so each continue below already points
        // at the next one. With 8-byte alignment a length of 20 advances by 24. Padding may carry
        // off past total, which simply ends the loop.
        off += cmsg_align(cmsg.cmsg_len);

        // Reached only when the caller allows IPv6 messages; otherwise this level is skipped like
        // other foreign levels. A longer record is accepted here, unlike the exact match for the
        // IPv4 form.
        if (allow_ipv6 && cmsg.cmsg_level == SOL_IPV6_LEVEL && cmsg.cmsg_type == IPV6_PKTINFO_TYPE) {
            if (cmsg.cmsg_len < cmsg_len_of(sizeof(ip_cmsg_in6_pktinfo)))
                return -EINVAL;
            ip_cmsg_in6_pktinfo info;
            memcpy(&info, data, sizeof(info));
            if (!ipv6_addr_v4mapped(info.addr))
                return -EINVAL;
            // Index zero means no interface was named, so an oif set earlier is kept.
            if (info.ifindex)
                ipc->oif = info.ifindex;
            // The last four of the sixteen bytes are the IPv4 address, already in network order.
            memcpy(&ipc->addr, info.addr + 12, 4);
            continue;
        }
        if (cmsg.cmsg_level == SOL_SOCKET_LEVEL) {
            // The cookie starts from the current ipc values, so a message that changes one of them
            // writes the other two back unchanged. Nothing is copied back when the call fails.
            send_cookie cookie = {ipc->transmit_time, ipc->mark, ipc->tsflags};
            const int err = __sock_cmsg_send(sk, msg, reinterpret_cast<const cmsg_header *>(data - CMSG_HDR_LEN),
                                             &cookie);
            if (err)
                return err;
            ipc->transmit_time = cookie.transmit_time;
            ipc->mark = cookie.mark;
            ipc->tsflags = cookie.tsflags;
            continue;
        }
        // Messages for other levels are skipped without an error, while an unknown type at the IP
        // level fails the whole send.
        if (cmsg.cmsg_level != SOL_IP_LEVEL)
            continue;

        switch (cmsg.cmsg_type) {
        case IP_RETOPTS: {
            // The payload is kernel memory by now, hence the sockopt_kernel wrapper. Its length is
            // cut to MAX_IP_OPTIONS, so an overlong message is truncated instead of refused.
            const int err = ip_options_from_user(sk->sk_net, &ipc->opt, sockopt_kernel(data),
                                                 (int)(dlen < MAX_IP_OPTIONS ? dlen : MAX_IP_OPTIONS));
            if (err)
                return err;
            break;
        }
        case IP_PKTINFO: {
            if (cmsg.cmsg_len != cmsg_len_of(sizeof(ip_cmsg_pktinfo)))
                return -EINVAL;
            ip_cmsg_pktinfo info;
            memcpy(&info, data, sizeof(info));
            if (info.ifindex)
                ipc->oif = info.ifindex;
            ipc->addr = info.spec_dst;
            break;
        }
        case IP_TTL: {
            if (cmsg.cmsg_len != cmsg_len_of(sizeof(int)))
                return -EINVAL;
            int val;
            memcpy(&val, data, sizeof(val));
            // Zero is refused: a send can override the TTL with 1 to 255, and the -1 that the
            // socket option takes for the default has no counterpart here.
            if (val < 1 || val > 255)
                return -EINVAL;
            ipc->ttl = (u8)val;
            break;
        }
        case IP_TOS: {
            int val;
            // Both an int and a single byte are accepted. The byte form widens without a sign, so
            // 0xb8 arrives as 184.
            if (cmsg.cmsg_len == cmsg_len_of(sizeof(int)))
                memcpy(&val, data, sizeof(val));
            else if (cmsg.cmsg_len == cmsg_len_of(1))
                val = data[0];
            else
                return -EINVAL;
            if (val < 0 || val > 255)
                return -EINVAL;
            ipc->tos = (s16)val;
            // Bits 1 to 4 of the TOS select one of sixteen table entries: 0x10 shifted right gives
            // 8, so entry 8 supplies the priority.
            ipc->priority = (s8)ip_tos2prio[(val >> 1) & 15];
            break;
        }
        case IP_PROTOCOL: {
            if (cmsg.cmsg_len != cmsg_len_of(sizeof(int)))
                return -EINVAL;
            int val;
            memcpy(&val, data, sizeof(val));
            if (val < 1 || val > 255)
                return -EINVAL;
            ipc->protocol = (u8)val;
            break;
        }
        default:
            return -EINVAL;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The router-alert chain of raw sockets.

static void ip_router_alert_free_rcu(rcu_callback_node *head)
{
    // Runs after the RCU grace period, when readers can no longer hold this entry. saved_sk is
    // used because sk was cleared at removal; the put drops the reference taken when the entry was
    // added.
    ip_ra_chain *ra = container_of(head, ip_ra_chain, rcu);
    sock_put(ra->saved_sk);
    kfree(ra);
}

// Adds the socket to the namespace's chain or takes it off. A socket can be on the chain once:
// adding it again gives -EADDRINUSE, and removing one that is absent gives -ENOBUFS. May sleep.
int ip_router_alert_ctl(sock *sk, bool on, void (*destructor)(sock *sk))
{
    net_namespace *net = sk->sk_net;
    if (sk->sk_type != RAW_SOCKET_TYPE || sk->skc_num == IPPROTO_RAW_PROTO)
        return -EINVAL;
    ip_ra_chain *new_ra = nullptr;
    // The entry is allocated before the mutex is taken, so the lock is not held across an
    // allocation that may sleep. Each path that does not link the entry has to free it.
    if (on) {
        new_ra = static_cast<ip_ra_chain *>(kmalloc(sizeof(ip_ra_chain), GFP_KERNEL));
        if (!new_ra)
            return -ENOMEM;
    }
    mutex_lock(&net->ra_mutex);
    ip_ra_chain **rap = &ipv4_net(net)->ra_chain;
    // rap points at the link that leads to the current entry, so unlinking needs no separate
    // previous pointer. If the loop runs out, rap is the null link at the end, where a new entry
    // is attached.
    for (ip_ra_chain *ra; (ra = *rap) != nullptr; rap = &ra->next) {
        if (ra->sk != sk)
            continue;
        if (on) {
            mutex_unlock(&net->ra_mutex);
            kfree(new_ra);
            return -EADDRINUSE;
        }
        // Readers may still be standing on this entry. Clearing sk first lets them see that it is
        // going away, and the entry's own next pointer is left intact so they can walk on.
        WRITE_ONCE(ra->sk, nullptr);
        rcu_assign_pointer(*rap, ra->next);
        mutex_unlock(&net->ra_mutex);
        // The destructor runs after the mutex is released, so it is not called with the chain
        // locked.
        if (ra->destructor)
            ra->destructor(sk);
        // The entry keeps the socket here until the callback drops its reference, which holds the
        // socket alive for readers that fetched the pointer earlier.
        ra->saved_sk = sk;
        call_rcu(&ra->rcu, ip_router_alert_free_rcu);
        return 0;
    }
    // Getting here without a new entry means a removal found no match for the socket.
    if (!new_ra) {
        mutex_unlock(&net->ra_mutex);
        return -ENOBUFS;
    }
    new_ra->sk = sk;
    new_ra->destructor = destructor;
    new_ra->next = nullptr;
    // The reference is taken and every field is filled in before the entry is published, since a
    // reader may follow the pointer at once.
    sock_hold(sk);
    rcu_assign_pointer(*rap, new_ra);
    mutex_unlock(&net->ra_mutex);
    return 0;
}

// ---------------------------------------------------------------------------
// Level-0 options.

static bool ip_is_int_option(int optname)
{
    // Options listed here have their value fetched into val before any lock is taken. An option
    // missing from the list reaches the switch with val still 0 and must read optval itself.
    switch (optname) {
    case 1: case 2: case 3: case 5: case 6: case 7: case 8: case 10: case 11: case 12: case 13: case 15:
    case 18: case 19: case 20: case 21: case 22: case 23: case 24: case 25: case 26: case 33: case 34:
    case 49: case 50:
        return true;
    default:
        return false;
    }
}

static void ip_cmsg_flag_set(inet_sock *inet, u16 bit, int val)
{
    if (val)
        inet->cmsg_flags |= bit;
    else
        inet->cmsg_flags &= (u16)~bit;
}

static void ip_options_record_free_rcu(rcu_callback_node *head)
{
    kfree(container_of(head, ip_options_record, rcu));
}

// The caller must already hold the socket lock, because the cached route is swapped here with no
// other protection.
void ip_sock_set_tos_locked(sock *sk, int val)
{
    inet_sock *inet = inet_sk(sk);
    if (sk->sk_type == STREAM_SOCKET_TYPE) {
        // On a stream socket the two ECN bits are not the user's to change. With a current TOS of
        // 0x02, a request for 0x11 becomes 0x10 and then 0x12.
        val &= ~INET_ECN_MASK_BITS;
        val |= inet->tos & INET_ECN_MASK_BITS;
    }
    if (inet->tos != val) {
        inet->tos = (u8)val;
        sk->sk_priority = ip_tos2prio[(val >> 1) & 15];
        // The cached route was looked up under the old TOS, so it is dropped and the next send has
        // to find one again. The pointer is cleared before the reference is released, so the
        // socket does not point at a released route.
        dst *old = sk->sk_dst_cache;
        sk->sk_dst_cache = nullptr;
        if (old)
            dst_release(old);
    }
}

// Setters for kernel callers: each takes the socket's lock around the write
// the option would make.
void ip_sock_set_tos(sock *sk, int val)
{
    lock_sock(sk);
    ip_sock_set_tos_locked(sk, val);
    release_sock(sk);
}

void ip_sock_set_freebind(sock *sk)
{
    lock_sock(sk);
    inet_sk(sk)->freebind = 1;
    release_sock(sk);
}

// From here on ip_error_queue_local queues errors for this socket. Unlike the user option, this
// setter can only switch the feature on.
void ip_sock_set_recverr(sock *sk)
{
    lock_sock(sk);
    inet_sk(sk)->recverr = 1;
    release_sock(sk);
}

void ip_sock_set_pktinfo(sock *sk)
{
    lock_sock(sk);
    inet_sk(sk)->cmsg_flags |= IP_CMSG_PKTINFO;
    release_sock(sk);
}

int ip_sock_set_mtu_discover(sock *sk, int val)
{
    // The check reads only the argument, so a bad value is refused without taking the lock.
    if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT)
        return -EINVAL;
    lock_sock(sk);
    inet_sk(sk)->pmtudisc = (u8)val;
    release_sock(sk);
    return 0;
}

// Multicast records of the protocol-independent options: a 32-bit index,
// then 128-byte socket-address storages.
constexpr unsigned int GROUP_REQ_SIZE = 4 + SOCKADDR_STORAGE_SIZE;
// An index followed by two addresses, group first and then source: 4 + 2 * 128 = 260 bytes.
constexpr unsigned int GROUP_SOURCE_REQ_SIZE = 4 + 2 * SOCKADDR_STORAGE_SIZE;
// Four bytes for each source times this limit is 4294967280, sixteen below 2^32, so a count under
// it cannot wrap the 32-bit size arithmetic.
constexpr u32 IP_MSFILTER_NUMSRC_LIMIT = 1073741820u;
// The same bound for 128-byte entries: 33554431 * 128 is 4294967168, which is 128 below 2^32.
constexpr u32 MCAST_MSFILTER_NUMSRC_LIMIT = 33554431u;

static u16 ss_family(const u8 *ss)
{
    // Copied bytewise because the storage lies at arbitrary offsets inside byte buffers, where a
    // direct u16 read could be misaligned.
    u16 family;
    memcpy(&family, ss, sizeof(family));
    return family;
}

static __be32 ss_in_addr(const u8 *ss)
{
    // In an IPv4 socket address two bytes of family and two of port come first, so the address
    // starts at byte 4. The caller checks the family beforehand.
    __be32 a;
    memcpy(&a, ss + 4, sizeof(a));
    return a;
}

// The four source options in their IPv4 form; the index comes from the
// protocol-independent ones.
static int ip_mc_source_option(sock *sk, int optname, const ip_mc_source_request *mreqs, int ifindex)
{
    // add tells whether the source is put on the list or taken off. omode is the filter mode the
    // list belongs to: exclude for block and unblock, include for source memberships.
    int add;
    u32 omode;
    switch (optname) {
    case IP_BLOCK_SOURCE:
        omode = MCAST_EXCLUDE;
        add = 1;
        break;
    case IP_UNBLOCK_SOURCE:
        omode = MCAST_EXCLUDE;
        add = 0;
        break;
    case IP_ADD_SOURCE_MEMBERSHIP: {
        ip_mc_request mreq = {mreqs->imr_multiaddr, mreqs->imr_interface, ifindex};
        const int err = ip_mc_join_group_mode(sk, &mreq, MCAST_INCLUDE);
        // Being a member already is no failure here, since a second source for the same group
        // arrives with the membership in place. Any other join error stops before the source list
        // is touched.
        if (err && err != -EADDRINUSE)
            return err;
        omode = MCAST_INCLUDE;
        add = 1;
        break;
    }
    case IP_DROP_SOURCE_MEMBERSHIP:
        omode = MCAST_INCLUDE;
        add = 0;
        break;
    default:
        return -ENOPROTOOPT;
    }
    return ip_mc_socket_source_change(add, omode, sk, mreqs, ifindex);
}

static int ip_msfilter_set(sock *sk, sock_option_pointer optval, unsigned int optlen)
{
    if (optlen < IP_MSFILTER_HDR)
        return -EINVAL;
    // The length comes from the user and sizes a kernel allocation, so it is capped by the option
    // memory limit first.
    if (optlen > (unsigned int)READ_ONCE(sysctl_optmem_max))
        return -ENOBUFS;
    // optlen may be as small as the bare header, so the allocation is raised to the full record
    // size.
    const size_t alloc = optlen > sizeof(ip_msfilter_record) ? optlen : sizeof(ip_msfilter_record);
    auto *msf = static_cast<ip_msfilter_record *>(kmalloc(alloc, GFP_KERNEL));
    if (!msf)
        return -ENOBUFS;
    int err;
    // The count is readable only after the copy has succeeded, and its limits are tested before
    // the size computed from it is compared with optlen. Keep the tests in this order.
    if (sockopt_copy_in(msf, optval, optlen)) {
        err = -EFAULT;
    } else if (msf->imsf_numsrc >= IP_MSFILTER_NUMSRC_LIMIT ||
               msf->imsf_numsrc > (u32)READ_ONCE(ipv4_net(sk->sk_net)->sysctl_igmp_max_msf)) {
        err = -ENOBUFS;
    } else if (ip_msfilter_size(msf->imsf_numsrc) > optlen) {
        err = -EINVAL;
    } else {
        err = ip_mc_socket_filter_set(sk, msf, 0);
    }
    kfree(msf);
    return err;
}

// Rewrites the protocol-independent filter, with its 128-byte addresses, into the compact IPv4
// record and passes that on. Two buffers are live at once, and every exit after the first
// allocation goes through out.
static int mcast_msfilter_set(sock *sk, sock_option_pointer optval, unsigned int optlen)
{
    if (optlen < GROUP_FILTER_HDR)
        return -EINVAL;
    if (optlen > (unsigned int)READ_ONCE(sysctl_optmem_max))
        return -ENOBUFS;
    auto *buf = static_cast<u8 *>(kmalloc(optlen, GFP_KERNEL));
    if (!buf)
        return -ENOBUFS;
    int err = 0;
    ip_msfilter_record *msf = nullptr;
    group_filter_record gsf;
    if (sockopt_copy_in(buf, optval, optlen)) {
        err = -EFAULT;
        goto out;
    }
    memcpy(&gsf, buf, sizeof(gsf));
    if (gsf.gf_numsrc >= MCAST_MSFILTER_NUMSRC_LIMIT ||
        gsf.gf_numsrc > (u32)READ_ONCE(ipv4_net(sk->sk_net)->sysctl_igmp_max_msf)) {
        err = -ENOBUFS;
        goto out;
    }
    // The claimed sources must fit in what was copied in, or the loop below would read past buf.
    // Two sources need 256 bytes beyond the header.
    if (GROUP_FILTER_HDR + SOCKADDR_STORAGE_SIZE * gsf.gf_numsrc > optlen) {
        err = -EINVAL;
        goto out;
    }
    // A filter with no sources still gets room for one, so the record is not allocated smaller
    // than that.
    msf = static_cast<ip_msfilter_record *>(kmalloc(ip_msfilter_size(gsf.gf_numsrc ? gsf.gf_numsrc : 1), GFP_KERNEL));
    if (!msf) {
        err = -ENOBUFS;
        goto out;
    }
    if (ss_family(gsf.gf_group) != AF_INET) {
        err = -EADDRNOTAVAIL;
        goto out;
    }
    msf->imsf_multiaddr = ss_in_addr(gsf.gf_group);
    // The interface is named by index in this form, so the address field stays zero and
    // gf_interface goes along as the last argument below.
    msf->imsf_interface = 0;
    msf->imsf_fmode = gsf.gf_fmode;
    msf->imsf_numsrc = gsf.gf_numsrc;
    for (u32 i = 0; i < gsf.gf_numsrc; i++) {
        const u8 *ss = buf + GROUP_FILTER_SLIST_OFFSET + SOCKADDR_STORAGE_SIZE * i;
        if (ss_family(ss) != AF_INET) {
            err = -EADDRNOTAVAIL;
            goto out;
        }
        msf->imsf_slist[i] = ss_in_addr(ss);
    }
    err = ip_mc_socket_filter_set(sk, msf, (int)gsf.gf_interface);
// msf is still null when an early check fails, which kfree accepts.
out:
    kfree(msf);
    kfree(buf);
    return err;
}

// The two filter reads, under the configuration lock and then the socket's.
static int ip_getsockopt_msfilter(sock *sk, int optname, char __user *optval, int __user *optlen)
{
    int len;
    if (_copy_from_user(&len, optlen, sizeof(len)))
        return -EFAULT;
    // The length is signed, so a negative one is refused before it is compared with header sizes
    // or cast.
    if (len < 0)
        return -EINVAL;
    int err;
    rtnl_lock();
    lock_sock(sk);
    if (optname == IP_MSFILTER) {
        ip_msfilter_record msf = {};
        if (len < (int)IP_MSFILTER_HDR)
            err = -EINVAL;
        else if (_copy_from_user(&msf, optval, IP_MSFILTER_HDR))
            err = -EFAULT;
        else
            err = ip_mc_socket_filter_get(sk, &msf, optval, optlen);
    } else {
        group_filter_record gsf;
        if (len < (int)GROUP_FILTER_HDR) {
            err = -EINVAL;
        } else if (_copy_from_user(&gsf, optval, GROUP_FILTER_HDR)) {
            err = -EFAULT;
        } else {
            // Remembered now because the call below may overwrite gf_numsrc in the same record.
            const u32 asked = gsf.gf_numsrc;
            err = ip_mc_socket_group_filter_get(sk, &gsf, optval, GROUP_FILTER_SLIST_OFFSET);
            if (!err) {
                // The length covers only entries the user had room for. If 2 were asked for and
                // gsf holds 5 afterwards, the length is the header plus 256, while the header
                // copied back still says 5.
                const u32 n = asked < gsf.gf_numsrc ? asked : gsf.gf_numsrc;
                len = (int)(GROUP_FILTER_HDR + SOCKADDR_STORAGE_SIZE * n);
                if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &gsf, GROUP_FILTER_HDR))
                    err = -EFAULT;
            }
        }
    }
    release_sock(sk);
    rtnl_unlock();
    return err;
}

// Applies one option. Integer values are fetched first, then the locks are taken, and each case
// leaves its result in err and breaks so that the locks are released at the end. Returning
// directly from inside the switch would leave them held.
int ip_setsockopt_core(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen)
{
    inet_sock *inet = inet_sk(sk);
    int val = 0;
    if (level != SOL_IP_LEVEL)
        return -ENOPROTOOPT;
    // Multicast routing options are handed over before any lock is taken here.
    if (optname >= MRT_BASE && optname <= MRT_MAX)
        return ipv4_mroute_sockopt_set(sk, optname, optval, optlen);
    if (ip_is_int_option(optname)) {
        // Callers may pass an int or a single byte. A zero length leaves val at 0 without an
        // error, so options that insist on a value test optlen below 1 in their own case.
        if (optlen >= sizeof(int)) {
            if (sockopt_copy_in(&val, optval, sizeof(val)))
                return -EFAULT;
        } else if (optlen >= 1) {
            u8 ucval;
            if (sockopt_copy_in(&ucval, optval, 1))
                return -EFAULT;
            val = ucval;
        }
    }
    // Handled ahead of the socket lock, as the chain is guarded by its own mutex and not by that
    // lock.
    if (optname == IP_ROUTER_ALERT)
        return ip_router_alert_ctl(sk, val != 0, nullptr);

    int err = 0;
    // A range test on the option number, covering the multicast membership and filter options. A
    // new option that needs the rtnl lock must fall inside it or be added here.
    const bool needs_rtnl = optname >= IP_ADD_MEMBERSHIP && optname <= MCAST_MSFILTER;
    if (needs_rtnl)
        rtnl_lock();
    lock_sock(sk);
    switch (optname) {
    case IP_PKTINFO:
        ip_cmsg_flag_set(inet, IP_CMSG_PKTINFO, val);
        break;
    case IP_RECVTTL:
        ip_cmsg_flag_set(inet, IP_CMSG_TTL, val);
        break;
    case IP_RECVTOS:
        ip_cmsg_flag_set(inet, IP_CMSG_TOS, val);
        break;
    case IP_RECVOPTS:
        ip_cmsg_flag_set(inet, IP_CMSG_RECVOPTS, val);
        break;
    case IP_RETOPTS:
        ip_cmsg_flag_set(inet, IP_CMSG_RETOPTS, val);
        break;
    case IP_PASSSEC:
        ip_cmsg_flag_set(inet, IP_CMSG_PASSSEC, val);
        break;
    case IP_RECVORIGDSTADDR:
        ip_cmsg_flag_set(inet, IP_CMSG_ORIGDSTADDR, val);
        break;
    case IP_CHECKSUM:
        // convert_csum is a counter, so it moves only when the flag really changes. Setting the
        // option twice adds one, and one clear takes it away again.
        if (val) {
            if (!(inet->cmsg_flags & IP_CMSG_CHECKSUM)) {
                inet->convert_csum++;
                inet->cmsg_flags |= IP_CMSG_CHECKSUM;
            }
        } else if (inet->cmsg_flags & IP_CMSG_CHECKSUM) {
            if (inet->convert_csum > 0)
                inet->convert_csum--;
            inet->cmsg_flags &= (u16)~IP_CMSG_CHECKSUM;
        }
        break;
    case IP_RECVFRAGSIZE:
        if (sk->sk_type != DGRAM_SOCKET_TYPE && sk->sk_type != RAW_SOCKET_TYPE)
            err = -EINVAL;
        else
            ip_cmsg_flag_set(inet, IP_CMSG_RECVFRAGSIZE, val);
        break;
    case IP_TOS:
        ip_sock_set_tos_locked(sk, val);
        break;
    case IP_TTL:
        // -1 is stored as it is and means the namespace default, which the getter looks up at read
        // time. Zero is refused.
        if (optlen < 1 || (val != -1 && (val < 1 || val > 255)))
            err = -EINVAL;
        else
            inet->uc_ttl = (s16)val;
        break;
    case IP_HDRINCL:
        if (sk->sk_type != RAW_SOCKET_TYPE)
            err = -ENOPROTOOPT;
        else
            inet->hdrincl = val ? 1 : 0;
        break;
    case IP_NODEFRAG:
        if (sk->sk_type != RAW_SOCKET_TYPE)
            err = -ENOPROTOOPT;
        else
            inet->nodefrag = val ? 1 : 0;
        break;
    case IP_BIND_ADDRESS_NO_PORT:
        inet->bind_address_no_port = val ? 1 : 0;
        break;
    case IP_MTU_DISCOVER:
        if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT)
            err = -EINVAL;
        else
            inet->pmtudisc = (u8)val;
        break;
    case IP_RECVERR:
        inet->recverr = val ? 1 : 0;
        // Switching the option off also discards errors that are already queued.
        if (!val)
            skb_queue_purge(&sk->sk_error_queue);
        break;
    case IP_RECVERR_RFC4884:
        if (val < 0 || val > 1)
            err = -EINVAL;
        else
            inet->recverr_rfc4884 = (u8)val;
        break;
    case IP_MULTICAST_TTL:
        if (sk->sk_type == STREAM_SOCKET_TYPE || optlen < 1) {
            err = -EINVAL;
            break;
        }
        // -1 asks for the default, which for multicast is a TTL of 1. Zero is allowed here, unlike
        // for the unicast TTL.
        if (val == -1)
            val = 1;
        if (val < 0 || val > 255)
            err = -EINVAL;
        else
            inet->mc_ttl = (u8)val;
        break;
    case IP_MULTICAST_LOOP:
        if (optlen < 1)
            err = -EINVAL;
        else
            inet->mc_loop = val ? 1 : 0;
        break;
    case IP_MULTICAST_ALL:
        if (optlen < 1 || (val != 0 && val != 1))
            err = -EINVAL;
        else
            inet->mc_all = (u8)val;
        break;
    case IP_FREEBIND:
        if (optlen < 1)
            err = -EINVAL;
        else
            inet->freebind = val ? 1 : 0;
        break;
    case IP_IPSEC_POLICY:
    case IP_XFRM_POLICY:
        err = xfrm_user_policy(sk, optname, optval, optlen);
        break;
    case IP_TRANSPARENT:
        // The privilege is needed only to switch this on; any caller may switch it off.
        if (val && !sk_capable(sk, CAP_NET_RAW) && !sk_capable(sk, CAP_NET_ADMIN))
            err = -EPERM;
        else if (optlen < 1)
            err = -EINVAL;
        else
            inet->transparent = val ? 1 : 0;
        break;
    case IP_MINTTL:
        if (optlen < 1 || val < 0 || val > 255)
            err = -EINVAL;
        else
            inet->min_ttl = (u8)val;
        break;
    case IP_UNICAST_IF:
        if (optlen != sizeof(int)) {
            err = -EINVAL;
            break;
        }
        // Zero removes the preference and needs no device lookup.
        if (!val) {
            inet->uc_index = 0;
            break;
        }
        {
            net_device *dev = dev_get_by_index(sk->sk_net, val);
            if (!dev) {
                err = -EADDRNOTAVAIL;
                break;
            }
            // The lookup only proves that the device exists. Its reference is given back at once,
            // since the socket stores the number and not the device.
            dev_put(dev);
            // No layer-3 master exists, so a bound socket takes only its own device.
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != val)
                err = -EINVAL;
            else
                inet->uc_index = val;
        }
        break;
    case IP_MULTICAST_IF: {
        if (sk->sk_type == STREAM_SOCKET_TYPE || optlen < sizeof(__be32)) {
            err = -EINVAL;
            break;
        }
        // Group, interface address and index; the shorter forms drop the tail.
        struct {
            __be32 group;
            __be32 addr;
            s32 ifindex;
        } mreq = {};
        // Twelve bytes fill all three fields and eight fill group and address. A four-byte value
        // is the interface address alone, so it goes into addr and not into the first field.
        if (optlen >= sizeof(mreq))
            err = sockopt_copy_in(&mreq, optval, sizeof(mreq));
        else if (optlen >= 8)
            err = sockopt_copy_in(&mreq, optval, 8);
        else
            err = sockopt_copy_in(&mreq.addr, optval, sizeof(mreq.addr));
        // Whatever the copy helper returned, the user sees -EFAULT.
        if (err) {
            err = -EFAULT;
            break;
        }
        if (!mreq.ifindex) {
            // With neither index nor address given, the socket goes back to having no chosen
            // multicast interface.
            if (!mreq.addr) {
                inet->mc_index = 0;
                inet->mc_addr = 0;
                break;
            }
            net_device *dev = __ip_dev_find(sk->sk_net, mreq.addr, false);
            if (!dev) {
                err = -EADDRNOTAVAIL;
                break;
            }
            mreq.ifindex = dev->ifindex;
        } else {
            net_device *dev = dev_get_by_index(sk->sk_net, mreq.ifindex);
            if (!dev) {
                err = -EADDRNOTAVAIL;
                break;
            }
            dev_put(dev);
        }
        // No layer-3 master exists, so a bound socket takes only its own device.
        if (sk->sk_bound_dev_if && mreq.ifindex != sk->sk_bound_dev_if) {
            err = -EINVAL;
            break;
        }
        inet->mc_index = mreq.ifindex;
        inet->mc_addr = mreq.addr;
        break;
    }
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP: {
        if (inet->is_icsk) {
            err = -EPROTO;
            break;
        }
        if (optlen < 8) {
            err = -EINVAL;
            break;
        }
        ip_mc_request mreq = {};
        // The older eight-byte form ends before the index, which then stays 0 from the
        // initialiser.
        if (sockopt_copy_in(&mreq, optval, optlen >= sizeof(mreq) ? sizeof(mreq) : 8)) {
            err = -EFAULT;
            break;
        }
        err = optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
        break;
    }
    case IP_MSFILTER:
        err = ip_msfilter_set(sk, optval, optlen);
        break;
    case IP_BLOCK_SOURCE:
    case IP_UNBLOCK_SOURCE:
    case IP_ADD_SOURCE_MEMBERSHIP:
    case IP_DROP_SOURCE_MEMBERSHIP: {
        // The length must match exactly, whereas the membership options above accept a longer
        // buffer.
        if (optlen != sizeof(ip_mc_source_request)) {
            err = -EINVAL;
            break;
        }
        ip_mc_source_request mreqs;
        if (sockopt_copy_in(&mreqs, optval, sizeof(mreqs))) {
            err = -EFAULT;
            break;
        }
        err = ip_mc_source_option(sk, optname, &mreqs, 0);
        break;
    }
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP: {
        if (optlen < GROUP_REQ_SIZE) {
            err = -EINVAL;
            break;
        }
        // The index takes the first four bytes and the group's socket address the remaining 128.
        u8 greq[GROUP_REQ_SIZE];
        if (sockopt_copy_in(greq, optval, sizeof(greq))) {
            err = -EFAULT;
            break;
        }
        if (ss_family(greq + 4) != AF_INET) {
            err = -EINVAL;
            break;
        }
        u32 ifindex;
        memcpy(&ifindex, greq, sizeof(ifindex));
        // The interface address is zero, so the interface is chosen by index alone.
        ip_mc_request mreq = {ss_in_addr(greq + 4), 0, (int)ifindex};
        err = optname == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
        break;
    }
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE:
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP: {
        if (optlen != GROUP_SOURCE_REQ_SIZE) {
            err = -EINVAL;
            break;
        }
        u8 gsreq[GROUP_SOURCE_REQ_SIZE];
        if (sockopt_copy_in(gsreq, optval, sizeof(gsreq))) {
            err = -EFAULT;
            break;
        }
        const u8 *group = gsreq + 4;
        const u8 *source = group + SOCKADDR_STORAGE_SIZE;
        // Both addresses must be IPv4; here a wrong family gives -EADDRNOTAVAIL, while the plain
        // group join gives -EINVAL.
        if (ss_family(group) != AF_INET || ss_family(source) != AF_INET) {
            err = -EADDRNOTAVAIL;
            break;
        }
        u32 ifindex;
        memcpy(&ifindex, gsreq, sizeof(ifindex));
        const ip_mc_source_request mreqs = {ss_in_addr(group), 0, ss_in_addr(source)};
        // MCAST_LEAVE_GROUP sits between them in the numbering.
        static constexpr int as_ip[] = {IP_BLOCK_SOURCE, IP_UNBLOCK_SOURCE, 0, IP_ADD_SOURCE_MEMBERSHIP,
                                        IP_DROP_SOURCE_MEMBERSHIP};
        // MCAST_JOIN_SOURCE_GROUP lies three above MCAST_BLOCK_SOURCE and so picks
        // IP_ADD_SOURCE_MEMBERSHIP. The 0 entry belongs to MCAST_LEAVE_GROUP, which the case
        // labels keep out.
        err = ip_mc_source_option(sk, as_ip[optname - MCAST_BLOCK_SOURCE], &mreqs, (int)ifindex);
        break;
    }
    case MCAST_MSFILTER:
        err = mcast_msfilter_set(sk, optval, optlen);
        break;
    case IP_OPTIONS:
        if (optlen > MAX_IP_OPTIONS)
            err = -EINVAL;
        else {
            ip_options_record *opt = nullptr;
            err = ip_options_from_user(sk->sk_net, &opt, optval, (int)optlen);
            // The old options are replaced only after the new ones have parsed, so a failed call
            // leaves the socket as it was.
            if (!err) {
                // Senders read the options under RCU without the lock.
                ip_options_record *old = inet->inet_opt;
                rcu_assign_pointer(inet->inet_opt, opt);
                if (old)
                    call_rcu(&old->rcu, ip_options_record_free_rcu);
            }
        }
        break;
    default:
        err = -ENOPROTOOPT;
        break;
    }
    // Released in the reverse of the order they were taken.
    release_sock(sk);
    if (needs_rtnl)
        rtnl_unlock();
    return err;
}

int ip_setsockopt(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen)
{
    if (level != SOL_IP_LEVEL)
        return -ENOPROTOOPT;
    // -ENOPROTOOPT is also a real answer for some known options, such as IP_HDRINCL on a socket
    // that is not raw. Those are excluded below so that their error reaches the caller unchanged.
    int err = ip_setsockopt_core(sk, level, optname, optval, optlen);
    // What the core does not know may be a netfilter module's option.
    if (err == -ENOPROTOOPT && optname != IP_HDRINCL && optname != IP_IPSEC_POLICY && optname != IP_XFRM_POLICY &&
        !(optname >= MRT_BASE && optname <= MRT_MAX))
        err = nf_setsockopt(sk, NFPROTO_IPV4, optname, optval, optlen);
    return err;
}

// The integer answer of getsockopt: one byte for a short buffer holding a
// small value, else the first bytes of the int.
static int ip_getsockopt_put_int(int val, char __user *optval, int __user *optlen, int len)
{
    // A value of 64 asked for with a length of 1 to 3 comes back as one byte with the length set
    // to 1. A value of 300 or -1 does not fit a byte and takes the path below.
    if (len < (int)sizeof(int) && len > 0 && val >= 0 && val <= 255) {
        const u8 ucval = (u8)val;
        len = 1;
        if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &ucval, 1))
            return -EFAULT;
        return 0;
    }
    // The answer is cut to the user's length, never padded. A length of 0 reports 0 and copies no
    // value.
    if (len > (int)sizeof(int))
        len = sizeof(int);
    if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &val, (unsigned long)len))
        return -EFAULT;
    return 0;
}

// Reads one option. Most cases set val and break to the common release at the end; those that
// return on their own must release the socket lock themselves first.
int ip_getsockopt_core(sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
    inet_sock *inet = inet_sk(sk);
    if (level != SOL_IP_LEVEL)
        return -EOPNOTSUPP;
    if (optname >= MRT_BASE && optname <= MRT_MAX)
        return ipv4_mroute_sockopt_get(sk, optname, optval, optlen);
    // Sent off before the lock below, because the helper takes the rtnl lock first and the socket
    // lock second.
    if (optname == IP_MSFILTER || optname == MCAST_MSFILTER)
        return ip_getsockopt_msfilter(sk, optname, optval, optlen);
    int len;
    if (_copy_from_user(&len, optlen, sizeof(len)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    int val;
    lock_sock(sk);
    switch (optname) {
    case IP_TOS:
        val = inet->tos;
        break;
    case IP_TTL:
        // A stored -1 is shown as the namespace's current default, so the caller sees the TTL in
        // effect and not the marker.
        val = inet->uc_ttl == -1 ? READ_ONCE(ipv4_net(sk->sk_net)->sysctl_ip_default_ttl) : inet->uc_ttl;
        break;
    case IP_MINTTL:
        val = inet->min_ttl;
        break;
    case IP_HDRINCL:
        val = inet->hdrincl;
        break;
    case IP_NODEFRAG:
        val = inet->nodefrag;
        break;
    case IP_BIND_ADDRESS_NO_PORT:
        val = inet->bind_address_no_port;
        break;
    case IP_MTU_DISCOVER:
        val = inet->pmtudisc;
        break;
    case IP_RECVERR:
        val = inet->recverr;
        break;
    case IP_RECVERR_RFC4884:
        val = inet->recverr_rfc4884;
        break;
    case IP_MULTICAST_TTL:
        val = inet->mc_ttl;
        break;
    case IP_MULTICAST_LOOP:
        val = inet->mc_loop;
        break;
    case IP_MULTICAST_ALL:
        val = inet->mc_all;
        break;
    case IP_UNICAST_IF:
        val = inet->uc_index;
        break;
    case IP_PROTOCOL:
        val = sk->skc_num;
        break;
    case IP_FREEBIND:
        val = inet->freebind;
        break;
    case IP_TRANSPARENT:
        val = inet->transparent;
        break;
    case IP_PKTINFO:
        val = (inet->cmsg_flags & IP_CMSG_PKTINFO) != 0;
        break;
    case IP_RECVTTL:
        val = (inet->cmsg_flags & IP_CMSG_TTL) != 0;
        break;
    case IP_RECVTOS:
        val = (inet->cmsg_flags & IP_CMSG_TOS) != 0;
        break;
    case IP_RECVOPTS:
        val = (inet->cmsg_flags & IP_CMSG_RECVOPTS) != 0;
        break;
    case IP_RETOPTS:
        val = (inet->cmsg_flags & IP_CMSG_RETOPTS) != 0;
        break;
    case IP_PASSSEC:
        val = (inet->cmsg_flags & IP_CMSG_PASSSEC) != 0;
        break;
    case IP_RECVORIGDSTADDR:
        val = (inet->cmsg_flags & IP_CMSG_ORIGDSTADDR) != 0;
        break;
    case IP_CHECKSUM:
        val = (inet->cmsg_flags & IP_CMSG_CHECKSUM) != 0;
        break;
    case IP_RECVFRAGSIZE:
        val = (inet->cmsg_flags & IP_CMSG_RECVFRAGSIZE) != 0;
        break;
    case IP_MTU: {
        // The MTU comes from the cached route. With no route there is nothing to report and the
        // answer is -ENOTCONN.
        dst *d = sk->sk_dst_cache;
        val = d ? (int)dst_mtu(d) : 0;
        if (!val) {
            release_sock(sk);
            return -ENOTCONN;
        }
        break;
    }
    case IP_OPTIONS: {
        // A copy: turning the options back into the user's bytes undoes
        // what the parser moved.
        struct {
            ip_options opt;
            u8 data[MAX_IP_OPTIONS];
        } copy;
        memset(&copy.opt, 0, sizeof(copy.opt));
        // The copy takes the fixed part plus optlen option bytes, which run on into data. With no
        // options set, the zeroed optlen marks the copy as empty.
        if (const ip_options_record *rec = inet->inet_opt)
            memcpy(&copy, &rec->opt, sizeof(ip_options) + rec->opt.optlen);
        // The private copy is complete, so the lock can go before the user copies, which may fault
        // and sleep.
        release_sock(sk);
        if (!copy.opt.optlen) {
            len = 0;
            return _copy_to_user(optlen, &len, sizeof(len)) ? -EFAULT : 0;
        }
        const u8 *raw = ip_options_restore_user(&copy.opt);
        // The length is only lowered: a short buffer gets the first bytes, and a long one learns
        // the real size.
        if (len > copy.opt.optlen)
            len = copy.opt.optlen;
        if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, raw, (unsigned long)len))
            return -EFAULT;
        return 0;
    }
    case IP_MULTICAST_IF: {
        // Taken while the lock is held, because the copy to the user happens after the release.
        const __be32 addr = inet->mc_addr;
        release_sock(sk);
        if (len > (int)sizeof(addr))
            len = sizeof(addr);
        if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &addr, (unsigned long)len))
            return -EFAULT;
        return 0;
    }
    default:
        release_sock(sk);
        return -ENOPROTOOPT;
    }
    release_sock(sk);
    return ip_getsockopt_put_int(val, optval, optlen, len);
}

int ip_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
    int err = ip_getsockopt_core(sk, level, optname, optval, optlen);
    // Only an option at the IP level that the core did not recognise goes on to netfilter.
    // Multicast routing options keep their own answer.
    if (level != SOL_IP_LEVEL || err != -ENOPROTOOPT || (optname >= MRT_BASE && optname <= MRT_MAX))
        return err;
    // What the core does not know may be a netfilter module's option.
    int len;
    // The length is read from the user again because the core took it into a local of its own.
    if (_copy_from_user(&len, optlen, sizeof(len)))
        return -EFAULT;
    // len goes in as the room available and is written back to the user only on success, so a
    // failed call leaves the user's length as it was.
    err = nf_getsockopt(sk, NFPROTO_IPV4, optname, optval, &len);
    if (err >= 0 && _copy_to_user(optlen, &len, sizeof(len)))
        err = -EFAULT;
    return err;
}
