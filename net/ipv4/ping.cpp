// Ping sockets: echo requests from members of the name space's ping group
// without raw-socket rights. The local port is the echo identifier; one
// table of 64 lists holds the sockets of every name space and both
// families, and replies and errors are matched by identifier, name space,
// bound address and device.
#include <net/ping.h>
#include <net/af_inet.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/udp.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <uapi/route_msg.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <morvu/checksum.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

// The lock guards the lists, the identifier held by a hashed socket and the rover below. A socket
// enters through ping_get_port, which takes a reference for the table, and leaves through
// ping_unhash, which drops it. A socket found in a list under the lock is therefore still alive,
// and ping_lookup_ident can take a further reference on it.
constinit ping_table ping_sock_table = {};
// The IPv6 services, null until the IPv6 start-up fills them; kept here so
// that the shared code links without IPv6.
constinit pingv6_hooks pingv6_ops = {};
// The last identifier handed out automatically; under the table lock.
static constinit u16 ping_port_rover = 0;

static constexpr u8 ICMPV6_ECHO_REQUEST = 128;
static constexpr u8 SK_ESTABLISHED = 1;
static constexpr unsigned int MSG_DONTROUTE_FLAG = 0x4;

// Mixing in hash_mix spreads equal identifiers of different name spaces over the lists: identifier
// 100 lands in list 36 with a mix of 0 and in list 41 with a mix of 5. The mask works only while
// the table size is a power of two. Two name spaces may still meet in one list, so walkers must
// compare the name space too.
static unsigned int ping_hashfn(const net_namespace *net, unsigned int num)
{
    return (num + net->hash_mix) & (PING_HTABLE_SIZE - 1);
}

static sock *ping_sk_of(hlist_node *n) { return n ? hlist_entry(n, sock, sk_node) : nullptr; }

static bool ipv4_is_multicast(__be32 a) { return (be32_to_cpu(a) & 0xf0000000u) == 0xe0000000u; }

// --- Identifiers --------------------------------------------------------------------

// Another socket of the name space holding ident in head, unless the two may
// share it: both reusable and owned by the same user, so that one user can
// never take another's replies.
static bool ping_ident_taken(const hlist_head *head, const sock *sk, unsigned short ident, bool for_rover)
{
    // The caller holds the table lock and passes the list that ident hashes to. Family and bound
    // address are not compared, so an IPv4 and an IPv6 socket of one name space also compete for
    // the same identifier.
    for (hlist_node *n = head->first; n; n = n->next) {
        const sock *o = ping_sk_of(n);
        if (o == sk || o->skc_num != ident || sock_net(o) != sock_net(sk))
            continue;
        // The automatic search wants an identifier nobody holds, so even a holder that would agree
        // to share rules the candidate out.
        if (for_rover)
            return true;
        if (!(sk->sk_reuse && o->sk_reuse && sk->sk_uid == o->sk_uid))
            return true;
    }
    return false;
}

// Returns 0 when sk holds an identifier and 1 when none could be had; the caller turns that into
// an errno. An ident of 0 asks for an automatic choice, other values are taken as given or
// refused.
int ping_get_port(sock *sk, unsigned short ident)
{
    net_namespace *net = sock_net(sk);
    int result = 1;
    // ping_lookup_ident takes the same lock on the receive path. With bottom halves left on, a
    // packet arriving on this CPU while the lock is held would spin on it for ever.
    local_bh_disable();
    spin_lock(&ping_sock_table.lock);
    if (ident == 0) {
        u16 candidate = ping_port_rover;
        bool found = false;
        // The 65536 rounds cover the 65535 usable identifiers at least once, starting just after
        // the last one handed out. From a rover of 65535 the addition wraps to 0, which is moved
        // on to 1.
        for (u32 i = 0; i < 65536; i++) {
            candidate = (u16)(candidate + 1);
            // Zero is never handed out, because an skc_num of 0 means that the socket has no
            // identifier.
            if (candidate == 0)
                candidate = 1;
            if (!ping_ident_taken(&ping_sock_table.hash[ping_hashfn(net, candidate)], sk, candidate, true)) {
                found = true;
                break;
            }
        }
        if (!found)
            goto out;
        // The rover moves only on success, so the next search goes on from here and a released
        // identifier is not picked again at once.
        ping_port_rover = candidate;
        ident = candidate;
    } else if (ping_ident_taken(&ping_sock_table.hash[ping_hashfn(net, ident)], sk, ident, false)) {
        goto out;
    }
    sk->skc_num = ident;
    // The reference and the in-use count belong to the table entry and are taken just once, when
    // the socket goes in. ping_unhash undoes both under the same test.
    if (hlist_unhashed(&sk->sk_node)) {
        sock_hold(sk);
        hlist_add_head(&sk->sk_node, &ping_sock_table.hash[ping_hashfn(net, ident)]);
        sock_prot_inuse_add(net, sk->sk_prot, 1);
    }
    result = 0;
out:
    spin_unlock(&ping_sock_table.lock);
    local_bh_enable();
    return result;
}

// Sockets enter the table only through ping_get_port.
int ping_hash(sock *) { return 0; }

// Undoes ping_get_port. A socket that is not in the table is left alone, and since hlist_del_init
// marks the node as unhashed, a second call does nothing.
void ping_unhash(sock *sk)
{
    local_bh_disable();
    spin_lock(&ping_sock_table.lock);
    if (!hlist_unhashed(&sk->sk_node)) {
        hlist_del_init(&sk->sk_node);
        // This lowers the count without freeing the socket, so the caller must hold a reference of
        // its own.
        __sock_put(sk);
        // With the number back at 0, ping_bind accepts the socket again.
        sk->skc_num = 0;
        inet_sk(sk)->inet_sport = 0;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    }
    spin_unlock(&ping_sock_table.lock);
    local_bh_enable();
}

// Gives the two device indexes a bound socket may match. The first is the input interface recorded
// in the route, or failing that the index of skb->dev, or 0 without a device. The second is set
// only when the device is a slave of a layer 3 master, and is 0 otherwise.
static void ping_packet_ifindexes(const skbuff *skb, int *dif, int *sdif)
{
    const dst *d = skb_dst(skb);
    *dif = (d && dst_rtable(d)->rt_iif) ? dst_rtable(d)->rt_iif : (skb->dev ? skb->dev->ifindex : 0);
    *sdif = 0;
    if (skb->dev && netif_is_l3_slave(skb->dev))
        *sdif = IPCB(skb)->iif;
}

// The socket owning ident for the packet's family, referenced, or null.
static sock *ping_lookup_ident(net_namespace *net, skbuff *skb, u16 ident)
{
    const bool v6 = skb->protocol == cpu_to_be16(ETH_P_IPV6);
    if (!v6 && skb->protocol != cpu_to_be16(ETH_P_IP))
        return nullptr;
    int dif, sdif;
    if (v6) {
        dif = IP6CB(skb)->iif;
        sdif = 0;
    } else {
        ping_packet_ifindexes(skb, &dif, &sdif);
    }
    static constexpr u8 any6[16] = {};
    sock *found = nullptr;
    spin_lock(&ping_sock_table.lock);
    // The first match wins. New sockets go in at the head, so among several sharing an identifier
    // and passing the tests below, the one added last gets the packet.
    for (hlist_node *n = ping_sock_table.hash[ping_hashfn(net, ident)].first; n; n = n->next) {
        sock *sk = ping_sk_of(n);
        // The family must be compared before the addresses, as the two families keep their bound
        // address in different fields.
        if (sk->skc_num != ident || sock_net(sk) != net || sk->sk_family != (v6 ? AF_INET6 : AF_INET))
            continue;
        if (v6) {
            // An all-zero bound address accepts packets to any local address; otherwise all 16
            // bytes must equal the destination.
            if (memcmp(sk->sk_v6_rcv_saddr, any6, 16) &&
                memcmp(sk->sk_v6_rcv_saddr, ipv6_hdr(skb)->daddr.s6_addr, 16))
                continue;
        } else if (sk->skc_rcv_saddr && sk->skc_rcv_saddr != ip_hdr(skb)->daddr) {
            continue;
        }
        const int bound = sk->sk_bound_dev_if;
        // A socket without a bound device takes packets from all of them. One bound to device 3
        // matches a packet with dif 5 and sdif 3, but not one with dif 5 and sdif 0.
        if (bound && bound != dif && bound != sdif)
            continue;
        // Taken before the lock is dropped, or ping_unhash and the last put could free the socket
        // in between. The caller must give it back with sock_put.
        sock_hold(sk);
        found = sk;
        break;
    }
    spin_unlock(&ping_sock_table.lock);
    return found;
}

// --- Creation and bind --------------------------------------------------------------

bool ping_group_allows(kgid_t low, kgid_t high, kgid_t egid, const group_list *groups)
{
    // A range whose low end is above its high end is empty and lets nobody in: with 1 and 0, even
    // group 0 is refused.
    if (low > high)
        return false;
    // Both ends belong to the range, so 100 to 200 admits groups 100 and 200. The effective group
    // is tried first, then the supplementary ones.
    if (egid >= low && egid <= high)
        return true;
    if (!groups)
        return false;
    for (int i = 0; i < groups->ngroups; i++)
        if (groups->gid[i] >= low && groups->gid[i] <= high)
            return true;
    return false;
}

// The two ends must come from the same write. The sequence count is read before and checked after,
// and the copy is repeated if a writer came between; otherwise a new low end could be paired with
// an old high end.
static void ping_group_range_read(net_namespace *net, kgid_t *low, kgid_t *high)
{
    ipv4_net_state *st = ipv4_net(net);
    unsigned seq;
    do {
        seq = read_seqcount_begin(&st->ping_group_range_seq);
        *low = st->ping_group_range[0];
        *high = st->ping_group_range[1];
    } while (read_seqcount_retry(&st->ping_group_range_seq, seq));
}

// Lets the socket be created only if the caller's effective or a supplementary group lies in the
// range of the socket's name space; otherwise the answer is -EACCES.
int ping_init_sock(sock *sk)
{
    // Lookup matches the socket family against the packet family, so an IPv6 ping socket never
    // sees IPv4 packets and is marked accordingly.
    if (sk->sk_family == AF_INET6)
        sk->sk_ipv6only = 1;
    kgid_t low, high;
    ping_group_range_read(sock_net(sk), &low, &high);
    const credentials *cred = current_cred();
    // The list is held while it is searched.
    group_list *groups = cred->groups ? get_group_list(cred->groups) : nullptr;
    const bool ok = ping_group_allows(low, high, cred->egid, groups);
    if (groups)
        put_group_list(groups);
    return ok ? 0 : -EACCES;
}

void ping_close(sock *sk, long) { sk_common_release(sk); }

static int ping_check_bind_addr_v4(sock *sk, const sockaddr_in *addr, int addr_len)
{
    if (addr_len < (int)sizeof(*addr))
        return -EINVAL;
    // A family of 0 is accepted only together with the any address, so a zeroed sockaddr_in still
    // binds.
    if (addr->sin_family != AF_INET && !(addr->sin_family == 0 && addr->sin_addr.s_addr == 0))
        return -EAFNOSUPPORT;
    if (addr->sin_addr.s_addr == 0)
        return 0;
    net_namespace *net = sock_net(sk);
    // The address is looked up in the local table unless the socket is bound to a device with a
    // layer 3 master table of its own. A table number of 0 from that query falls back to the local
    // table.
    u32 tb_id = RT_TABLE_LOCAL;
    if (sk->sk_bound_dev_if)
        tb_id = l3mdev_fib_table_by_index(net, sk->sk_bound_dev_if) ?: tb_id;
    const unsigned int chk = inet_addr_type_table(net, addr->sin_addr.s_addr, tb_id);
    // This comes before the non-local test on purpose: freebind, transparent and the sysctl let a
    // foreign unicast address through, but not a multicast or broadcast one.
    if (chk == RTN_MULTICAST || chk == RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    const inet_sock *inet = inet_sk(sk);
    const bool nonlocal = READ_ONCE(ipv4_net(net)->sysctl_ip_nonlocal_bind) || inet->freebind || inet->transparent;
    if (chk != RTN_LOCAL && !nonlocal)
        return -EADDRNOTAVAIL;
    return 0;
}

// The IPv6 rules: a unicast or the any address, a scope for a scoped one,
// and an address of this host unless non-local binds are allowed.
static int ping_check_bind_addr_v6(sock *sk, const sockaddr_in6 *addr, int addr_len)
{
    // The shorter RFC 2133 form of the address, which ends before the scope, is long enough here.
    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    if (addr->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;
    const int addr_type = ipv6_addr_type(&addr->sin6_addr);
    const bool scoped = ipv6_addr_needs_scope(addr_type);
    // The scope is read only when the caller's length covers it; the short form counts as scope 0.
    // A link-local address such as fe80::1 in the short form therefore fails with -EINVAL below.
    const u32 scope_id = addr_len >= (int)sizeof(sockaddr_in6) ? addr->sin6_scope_id : 0;
    if ((addr_type != IPV6_ADDR_ANY && !(addr_type & IPV6_ADDR_UNICAST)) || (scoped && !scope_id))
        return -EINVAL;
    net_namespace *net = sock_net(sk);
    // The device pointer is only good inside the read section, so the section has to last until
    // the address check that uses it is over.
    rcu_read_lock();
    net_device *dev = nullptr;
    if (scope_id) {
        dev = dev_get_by_index_rcu(net, (int)scope_id);
        if (!dev) {
            rcu_read_unlock();
            return -ENODEV;
        }
    }
    // Without a scope in the address, the device the socket is already bound to narrows the check.
    if (!dev && sk->sk_bound_dev_if) {
        dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
        if (!dev) {
            rcu_read_unlock();
            return -ENODEV;
        }
    }
    const int has_addr = pingv6_ops.ipv6_chk_addr(net, &addr->sin6_addr, dev, scoped);
    rcu_read_unlock();
    const inet_sock *inet = inet_sk(sk);
    const bool nonlocal = inet->freebind || inet->transparent;
    if (!(nonlocal || has_addr > 0 || addr_type == IPV6_ADDR_ANY))
        return -EADDRNOTAVAIL;
    // A scoped address has meaning on one link only, so the bind also ties the socket to that
    // device. ping_bind saves the earlier value and puts it back if a later step fails.
    if (scoped)
        sk->sk_bound_dev_if = (int)scope_id;
    return 0;
}

// Checks the address, then takes the identifier, then records address, locks and source port under
// the socket lock. The port in the address is the wanted echo identifier, with 0 for an automatic
// one. The socket comes out with no peer.
int ping_bind(sock *sk, void *uaddr, int addr_len)
{
    inet_sock *inet = inet_sk(sk);
    const sockaddr_in *addr = static_cast<const sockaddr_in *>(uaddr);
    const sockaddr_in6 *addr6 = static_cast<const sockaddr_in6 *>(uaddr);
    const bool v6 = sk->sk_family == AF_INET6;
    if (!v6 && sk->sk_family != AF_INET)
        return -EAFNOSUPPORT;
    // Saved before the check, because the IPv6 rules may change the bound device and the failures
    // below have to restore it.
    const int old_dif = sk->sk_bound_dev_if;
    int err = v6 ? ping_check_bind_addr_v6(sk, addr6, addr_len) : ping_check_bind_addr_v4(sk, addr, addr_len);
    if (err)
        return err;

    lock_sock(sk);
    err = -EINVAL;
    // A socket that already holds an identifier cannot be bound again until ping_unhash clears it.
    if (sk->skc_num) {
        sk->sk_bound_dev_if = old_dif;
        goto out;
    }
    {
        // Both families keep the port at the same place.
        const unsigned short snum = be16_to_cpu(addr->sin_port);
        if (ping_get_port(sk, snum)) {
            sk->sk_bound_dev_if = old_dif;
            err = -EADDRINUSE;
            goto out;
        }
        if (v6) {
            memcpy(sk->sk_v6_rcv_saddr, addr6->sin6_addr.s6_addr, 16);
            inet6_sk(sk)->saddr = addr6->sin6_addr;
            if (!ipv6_addr_any(&addr6->sin6_addr))
                sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
        } else {
            sk->skc_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
            if (sk->skc_rcv_saddr)
                sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
        }
        // The test is on what the caller asked for, not on skc_num, so an automatically chosen
        // identifier leaves the port unlocked.
        if (snum)
            sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
        // Kept in network order, because ping_send_v4 copies it straight into the echo header as
        // the identifier.
        inet->inet_sport = cpu_to_be16(sk->skc_num);
        sk->skc_daddr = 0;
        sk->skc_dport = 0;
        // The cached route was chosen under the old address and device, so it is dropped and its
        // reference given back.
        if (dst *old = sk->sk_dst_cache) {
            sk->sk_dst_cache = nullptr;
            dst_release(old);
        }
        err = 0;
    }
out:
    release_sock(sk);
    return err;
}

// --- Send ---------------------------------------------------------------------------

int ping_echo_header_check(int family, const u8 *hdr)
{
    // Byte 0 is the type and byte 1 the code in both families. Only an echo request with code 0
    // passes, type 8 for IPv4 and 128 for IPv6, so an echo reply or an error message cannot be
    // sent through a ping socket.
    if (family == AF_INET)
        return hdr[0] == ICMP_ECHO && hdr[1] == 0 ? 0 : -EINVAL;
    if (family == AF_INET6)
        return hdr[0] == ICMPV6_ECHO_REQUEST && hdr[1] == 0 ? 0 : -EINVAL;
    return -EINVAL;
}

// len counts the ICMP header as well as the payload, so it must be at least icmph_len and at most
// 65535.
int ping_common_sendmsg(int family, msg_header *msg, size_t len, void *user_icmph, size_t icmph_len)
{
    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (len < icmph_len)
        return -EINVAL;
    if (msg->msg_flags & MSG_OOB_FLAG)
        return -EOPNOTSUPP;
    // This moves the iterator past the header, which is why ping_getfrag later reads payload only.
    if (!_copy_from_iter_full(user_icmph, icmph_len, &msg->msg_iter))
        return -EFAULT;
    return ping_echo_header_check(family, static_cast<const u8 *>(user_icmph));
}

// Called by the append code for each piece of the message, with offset counted from the start of
// the ICMP header. It copies payload and adds its sum to pfh->wcheck, which
// ping_v4_push_pending_frames finishes.
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, skbuff *)
{
    (void)odd;
    ping_fake_header *pfh = static_cast<ping_fake_header *>(from);
    const int hlen = (int)sizeof(pfh->icmph);
    u32 sum = 0;
    if (offset == 0) {
        // The header goes in once the whole payload is summed.
        if (fraglen < hlen)
            return -EINVAL;
        // The room for the header is left unwritten: of a first piece of 1480 bytes, 1472 come
        // from the user and go in 8 bytes further on.
        if (!csum_and_copy_from_iter_full(to + hlen, (size_t)(fraglen - hlen), &sum, &pfh->msg->msg_iter))
            return -EFAULT;
        pfh->wcheck = csum_block_add(pfh->wcheck, sum, 0);
        return 0;
    }
    // The first piece has to hold the whole header, so a later one cannot start inside it.
    if (offset < hlen)
        return -EINVAL;
    if (!csum_and_copy_from_iter_full(to, (size_t)fraglen, &sum, &pfh->msg->msg_iter))
        return -EFAULT;
    // The sum of the message from its start, whatever the fragment's parity.
    pfh->wcheck = csum_block_add(pfh->wcheck, sum, (size_t)offset);
    return 0;
}

// Completes the checksum over payload and header and sends the queue. The header can only go in
// now because its checksum depends on the payload, which is summed while it is copied.
static int ping_v4_push_pending_frames(sock *sk, ping_fake_header *pfh, ipv4_flow_key *fl4)
{
    skbuff *skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return 0;
    // The checksum field must still be 0 here, as ping_send_v4 leaves it, or it would be counted
    // in its own sum.
    pfh->wcheck = csum_partial(&pfh->icmph, (int)sizeof(pfh->icmph), pfh->wcheck);
    pfh->icmph.checksum = csum_fold(pfh->wcheck);
    memcpy(skb_transport_header(skb), &pfh->icmph, sizeof(pfh->icmph));
    // The sum is complete, so the device has nothing left to compute.
    skb->ip_summed = ip_summed_none;
    return ip_push_pending(sk, fl4);
}

// Takes the header from the user, works out destination, options and route, then builds and sends
// the datagram under the socket lock. Returns len, header included, or a negative errno.
int ping_send_v4(sock *sk, msg_header *msg, size_t len)
{
    inet_sock *inet = inet_sk(sk);
    net_namespace *net = sock_net(sk);
    icmp_header user_icmph;
    int err = ping_common_sendmsg(AF_INET, msg, len, &user_icmph, sizeof(user_icmph));
    if (err)
        return err;

    __be32 daddr;
    if (msg->msg_namelen) {
        const sockaddr_in *usin = static_cast<const sockaddr_in *>(msg->msg_name);
        if (msg->msg_namelen < (int)sizeof(*usin))
            return -EINVAL;
        if (usin->sin_family != AF_INET)
            return -EAFNOSUPPORT;
        daddr = usin->sin_addr.s_addr;
    } else {
        // Without an address in the message the peer set by connect is used, so the socket must
        // have one.
        if (sk->sk_state != SK_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = sk->skc_daddr;
    }

    // The socket's own settings go in first so that control messages can override them for this
    // one datagram.
    ip_send_params ipc;
    ipcm_init(&ipc);
    ipc.mark = sk->sk_mark;
    ipc.tsflags = sk->sk_tsflags;
    ipc.oif = sk->sk_bound_dev_if;
    ipc.addr = inet->inet_saddr;
    ipc.protocol = IPPROTO_ICMP;
    bool free_opt = false;
    if (msg->msg_controllen) {
        err = ip_cmsg_send_parse(sk, msg, &ipc, false);
        if (err) {
            // Parsing may have allocated options before it failed, so they are freed on this path
            // too.
            kfree(ipc.opt);
            return err;
        }
        if (ipc.opt)
            free_opt = true;
    }
    // Options from a control message win over those of the socket. The socket's are copied, since
    // they are only good inside the read section and are needed until the datagram is built; the
    // allocation must not sleep there, hence GFP_ATOMIC.
    if (!ipc.opt) {
        rcu_read_lock();
        ip_options_record *inet_opt = rcu_dereference(inet->inet_opt);
        if (inet_opt) {
            ipc.opt = static_cast<ip_options_record *>(kmalloc(sizeof(*inet_opt) + inet_opt->opt.optlen, GFP_ATOMIC));
            if (ipc.opt) {
                memcpy(ipc.opt, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen);
                free_opt = true;
            }
        }
        rcu_read_unlock();
    }

    // ipc.addr changes its meaning here: up to now it held the source address, from the next step
    // on it holds the final destination for the append code.
    __be32 saddr = ipc.addr;
    __be32 faddr = daddr;
    ipc.addr = daddr;
    ipv4_route *rt = nullptr;
    ipv4_flow_key fl4 = {};
    ping_fake_header pfh;
    int tos;
    // With a source route the packet is first routed to the address in the options, while ipc.addr
    // keeps the real destination. A zero destination is refused.
    if (ipc.opt && ipc.opt->opt.srr) {
        err = -EINVAL;
        if (!daddr)
            goto out;
        faddr = ipc.opt->opt.faddr;
    }
    // A negative ipc.tos means that no control message set one, and the socket's value is used.
    tos = (ipc.tos >= 0 ? ipc.tos : inet->tos) & IPTOS_RT_MASK;
    if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE_FLAG) ||
        (ipc.opt && (ipc.opt->opt.state & IPOPT_STATE_IS_STRICTROUTE)))
        tos |= RTO_ONLINK;

    // The multicast device and source are defaults only: a bound device or a source already chosen
    // stays in force.
    if (ipv4_is_multicast(daddr)) {
        if (!ipc.oif)
            ipc.oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
    } else if (!ipc.oif) {
        ipc.oif = inet->uc_index;
    }

    fl4.flowi4_oif = ipc.oif;
    fl4.flowi4_mark = ipc.mark;
    fl4.flowi4_tos = (u8)tos;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_proto = IPPROTO_ICMP;
    // Lets the route lookup accept a source address that is not one of this host's.
    fl4.flowi4_flags = (u8)(inet->transparent || inet->hdrincl ? FLOWI_FLAG_ANYSRC : 0);
    fl4.daddr = faddr;
    fl4.saddr = saddr;
    fl4.flowi4_uid = sk->sk_uid;
    fl4.uli.icmpt.type = user_icmph.type;
    fl4.uli.icmpt.code = user_icmph.code;

    rt = ip_route_output_flow(net, &fl4, sk);
    if (IS_ERR(rt)) {
        err = (int)PTR_ERR(rt);
        // The error pointer must not reach the release of the route at the end, so it is replaced
        // by null.
        rt = nullptr;
        if (err == -ENETUNREACH)
            IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
        goto out;
    }
    err = -EACCES;
    // Sending to a broadcast address needs the socket's explicit consent through SO_BROADCAST.
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
        goto out;

    if ((msg->msg_flags & MSG_CONFIRM_FLAG) && (msg->msg_flags & MSG_PROBE_FLAG)) {
        if (rt->dst.ops->confirm_neigh)
            rt->dst.ops->confirm_neigh(&rt->dst, &fl4.daddr);
        if (!len) {
            // Nothing is built, so the corking code counts nothing.
            icmp_count_out(net, user_icmph.type);
            err = 0;
            goto out;
        }
    }

    pfh.icmph.type = user_icmph.type;
    pfh.icmph.code = user_icmph.code;
    pfh.icmph.checksum = 0;
    // The identifier is the socket's own, whatever the user put in the header, so replies find
    // their way back through ping_lookup_ident. Only the sequence number is the user's choice.
    pfh.icmph.id = inet->inet_sport;
    pfh.icmph.sequence = user_icmph.un.echo.sequence;
    pfh.msg = msg;
    pfh.wcheck = 0;
    pfh.family = AF_INET;

    // For a zero destination, the one left in the flow key by the route lookup is used.
    if (!ipc.addr)
        ipc.addr = fl4.daddr;
    // The pieces collect on the socket's write queue, so the lock is held from the first append
    // until the queue is sent or flushed.
    lock_sock(sk);
    {
        dst *d = &rt->dst;
        err = ip_append_data_sock(sk, &fl4, ping_getfrag, &pfh, (int)len, 0, &ipc, &d, msg->msg_flags);
        // The append code gets the address of d and may take the route over. rt follows what is
        // left there, so a route that has been handed on is not released a second time.
        rt = d ? dst_rtable(d) : nullptr;
    }
    if (err)
        ip_flush_pending(sk);
    else
        err = ping_v4_push_pending_frames(sk, &pfh, &fl4);
    release_sock(sk);

out:
    if (free_opt)
        kfree(ipc.opt);
    ip_rt_put(rt);
    // The datagram's outgoing message count is taken where it is built.
    return err < 0 ? err : (int)len;
}

// --- Receive ------------------------------------------------------------------------

int ping_recvmsg(sock *sk, msg_header *msg, size_t len, int noblock, int flags, int *addr_len)
{
    inet_sock *inet = inet_sk(sk);
    const int family = sk->sk_family;
    if (flags & (int)MSG_OOB_FLAG)
        return -EOPNOTSUPP;
    // Queued errors are read by the family's own reader and never mixed with data.
    if (flags & (int)MSG_ERRQUEUE_FLAG) {
        if (family == AF_INET)
            return ip_error_queue_read(sk, msg, (int)len, addr_len);
        if (family == AF_INET6)
            return pingv6_ops.ipv6_recv_error(sk, msg, (int)len, addr_len);
        return -EINVAL;
    }
    if (family != AF_INET && family != AF_INET6)
        return -EAFNOSUPPORT;

    int err;
    skbuff *skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    // A 64-byte reply read into 40 bytes returns 40 with the truncation flag set.
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC_FLAG;
        copied = len;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
    if (!err) {
        sock_recv_timestamp(msg, sk, skb);
        if (family == AF_INET6) {
            // A caller that wants no address passes no name, and *addr_len is then left untouched.
            if (sockaddr_in6 *sin6 = static_cast<sockaddr_in6 *>(msg->msg_name)) {
                const ipv6hdr *ip6 = ipv6_hdr(skb);
                memset(sin6, 0, sizeof(*sin6));
                sin6->sin6_family = AF_INET6;
                sin6->sin6_addr = ip6->saddr;
                // A link-local source says nothing without its link, so the receiving interface
                // goes along as the scope.
                if (ipv6_addr_needs_scope(ipv6_addr_type(&ip6->saddr)))
                    sin6->sin6_scope_id = (u32)IP6CB(skb)->iif;
                *addr_len = (int)sizeof(*sin6);
            }
            if (inet6_sk(sk)->rxopt)
                pingv6_ops.ip6_datagram_recv_common_ctl(sk, msg, skb);
            if (skb->protocol == cpu_to_be16(ETH_P_IPV6) && inet6_sk(sk)->rxopt)
                pingv6_ops.ip6_datagram_recv_specific_ctl(sk, msg, skb);
        } else if (sockaddr_in *sin = static_cast<sockaddr_in *>(msg->msg_name)) {
            sin->sin_family = AF_INET;
            // ICMP has no ports, so the field is zero.
            sin->sin_port = 0;
            sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
            memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
            *addr_len = (int)sizeof(*sin);
        }
        if (family == AF_INET && inet->cmsg_flags)
            ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
        err = (int)copied;
    }
    // Reached after a failed copy as well, so the buffer is given back on both paths.
    skb_free_datagram(sk, skb);
    return err;
}

// Takes over skb in both outcomes: queued, or freed with -1 returned. The caller must not touch it
// afterwards. It also serves as backlog_rcv, for packets that arrived while the socket was locked.
int ping_queue_rcv_skb(sock *sk, skbuff *skb)
{
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        kfree_skb(skb);
        return -1;
    }
    return 0;
}

bool ping_rcv(skbuff *skb)
{
    net_namespace *net = dev_net(skb->dev);
    // Put the echo header back in front of the payload.
    skb_push(skb, (unsigned int)sizeof(icmp_header));
    const icmp_header *icmph = reinterpret_cast<const icmp_header *>(skb->data);
    // The identifier in the reply is the one ping_send_v4 wrote, which makes it the key of the
    // socket.
    sock *sk = ping_lookup_ident(net, skb, be16_to_cpu(icmph->un.echo.id));
    if (!sk)
        return false;
    bool queued = false;
    // The socket gets a clone because ping_queue_rcv_skb takes its buffer over, while skb itself
    // stays with the caller. The result is true only if the clone was made and queued.
    if (skbuff *clone = skb_clone(skb, GFP_ATOMIC))
        queued = ping_queue_rcv_skb(sk, clone) == 0;
    sock_put(sk);
    return queued;
}

// An ICMPv6 error about an echo request of sk: converted by the IPv6
// hooks, queued when the socket asked for errors.
static void ping_err_v6(sock *sk, skbuff *skb, const icmp_header *quoted, u8 type, u8 code, u32 info)
{
    if (!pingv6_ops.icmpv6_err_convert || !pingv6_ops.ipv6_icmp_error)
        return;
    int err = 0;
    const bool harderr = pingv6_ops.icmpv6_err_convert(type, code, &err) != 0;
    const ipv6_sock_info *np = inet6_sk(sk);
    if (!np)
        return;
    // A socket that did not ask for errors hears only of hard ones, and only when connected. One
    // that did ask gets soft errors too, each also put on its error queue.
    if (!np->recverr) {
        if (!harderr || sk->sk_state != SK_ESTABLISHED)
            return;
    } else {
        pingv6_ops.ipv6_icmp_error(sk, skb, err, 0, info, const_cast<u8 *>(reinterpret_cast<const u8 *>(quoted)));
    }
    sk->sk_err = err;
    sk->sk_error_report(sk);
}

int ping_err(skbuff *skb, int offset, u32 info)
{
    const bool v6 = skb->protocol == cpu_to_be16(ETH_P_IPV6);
    if (!v6 && skb->protocol != cpu_to_be16(ETH_P_IP))
        return 0;
    // The whole quoted header must lie in the linear part: an offset of 20 needs 28 bytes. The
    // negative test comes first, as the comparison is done unsigned.
    if (offset < 0 || skb_headlen(skb) < (unsigned int)offset + sizeof(icmp_header))
        return 0;
    const icmp_header *quoted = reinterpret_cast<const icmp_header *>(skb->data + offset);
    // An echo request of the packet's family: 8 for IPv4, 128 for IPv6.
    if (quoted->type != (v6 ? 128 : ICMP_ECHO))
        return 0;
    const icmp_header *outer = reinterpret_cast<const icmp_header *>(skb_transport_header(skb));
    // Two headers are in play: the outer one says what went wrong, the quoted one which request,
    // and so which socket, it is about.
    const int type = outer->type;
    const int code = outer->code;
    net_namespace *net = dev_net(skb->dev);
    sock *sk = ping_lookup_ident(net, skb, be16_to_cpu(quoted->un.echo.id));
    if (!sk)
        return 0;
    if (v6) {
        ping_err_v6(sk, skb, quoted, (u8)type, (u8)code, info);
        sock_put(sk);
        return 0;
    }
    inet_sock *inet = inet_sk(sk);
    int err = 0;
    bool harderr = false;
    switch (type) {
    // Unknown types are treated like an expired time to live: host unreachable, as a soft error.
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        err = EREMOTEIO;
        break;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        if (code == ICMP_FRAG_NEEDED) {
            // The path MTU is updated whatever the socket's mode. With discovery switched off that
            // is all that happens, and the socket is not told.
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet->pmtudisc != IP_PMTUDISC_DONT) {
                err = EMSGSIZE;
                harderr = true;
            } else {
                goto out;
            }
        } else if (code <= NR_ICMP_UNREACH) {
            err = icmp_err_convert[code].errnum;
            harderr = icmp_err_convert[code].fatal;
        } else {
            err = EHOSTUNREACH;
        }
        break;
    case ICMP_REDIRECT:
        // The route is corrected first; the error stays soft, so it reaches only sockets that
        // asked for errors.
        ipv4_sk_redirect(skb, sk);
        err = EREMOTEIO;
        break;
    }

    // For example, a time exceeded message is dropped here for a socket without recverr, even a
    // connected one, while a fatal unreachable code sets sk_err on a connected one.
    if (!inet->recverr) {
        if (!harderr || sk->sk_state != SK_ESTABLISHED)
            goto out;
    } else {
        ip_error_queue_icmp(sk, skb, err, 0, info, const_cast<u8 *>(reinterpret_cast<const u8 *>(quoted)));
    }
    sk->sk_err = err;
    sk->sk_error_report(sk);
// Every path after the family split has to leave through here to give back the reference from
// ping_lookup_ident.
out:
    sock_put(sk);
    return 0;
}

// --- Protocol record ----------------------------------------------------------------

constinit proto ping_prot = [] {
    // Everything not set below stays zero, which also ends the name after its four letters.
    proto p{};
    p.close = ping_close;
    // Connecting and disconnecting use the shared datagram code: they only set or clear the peer,
    // and nothing is exchanged with it.
    p.connect = ip4_datagram_connect;
    p.disconnect = __udp_disconnect;
    p.init = ping_init_sock;
    p.setsockopt = ip_setsockopt;
    p.getsockopt = ip_getsockopt;
    p.sendmsg = ping_send_v4;
    p.recvmsg = ping_recvmsg;
    p.bind = ping_bind;
    p.backlog_rcv = ping_queue_rcv_skb;
    p.release_cb = ip4_datagram_release_cb;
    p.hash = ping_hash;
    p.unhash = ping_unhash;
    p.get_port = ping_get_port;
    p.obj_size = sizeof(inet_sock);
    p.name[0] = 'P';
    p.name[1] = 'I';
    p.name[2] = 'N';
    p.name[3] = 'G';
    return p;
}();

// --- /proc/net/icmp -----------------------------------------------------------------

struct ping_iter_state {
    // Holds the name space whose sockets are listed; nothing here sets it, so it must be filled in
    // before ping_seq_start runs.
    net_seq_private_area p;
    // The list being walked, which is also the number printed in the first column.
    int bucket;
    u16 family;
};

static ping_iter_state *ping_state(seq_file *seq) { return static_cast<ping_iter_state *>(seq->private_data); }

// Together with the size below, this lets code outside use the iterator without knowing its
// layout.
int ping_seq_bucket(seq_file *seq) { return ping_state(seq)->bucket; }
unsigned int ping_seq_private_size() { return sizeof(ping_iter_state); }

static bool ping_seq_wanted(seq_file *seq, const sock *sk)
{
    return sock_net(sk) == ping_state(seq)->p.net && sk->sk_family == ping_state(seq)->family;
}

// Finds the first wanted socket from list start onwards and leaves bucket on its list, where
// ping_get_next picks up. When nothing is left, bucket equals the table size. The table lock must
// be held.
static sock *ping_get_first(seq_file *seq, int start)
{
    ping_iter_state *state = ping_state(seq);
    for (state->bucket = start; state->bucket < PING_HTABLE_SIZE; ++state->bucket) {
        for (hlist_node *n = ping_sock_table.hash[state->bucket].first; n; n = n->next) {
            sock *sk = ping_sk_of(n);
            if (ping_seq_wanted(seq, sk))
                return sk;
        }
    }
    return nullptr;
}

static sock *ping_get_next(seq_file *seq, sock *sk)
{
    for (hlist_node *n = sk->sk_node.next; n; n = n->next) {
        sock *s = ping_sk_of(n);
        if (ping_seq_wanted(seq, s))
            return s;
    }
    // The current list is used up, so the search goes on with the next one; after list 63 the loop
    // ends at once and gives null.
    return ping_get_first(seq, ping_state(seq)->bucket + 1);
}

// Position 0 is the heading and position n the nth matching socket: for 3, the first is found and
// two steps follow. The lock is taken before any return and stays held, even when the result is
// null, until ping_seq_stop releases it.
void *ping_seq_start(seq_file *seq, loff_t *pos, u16 family)
{
    ping_state(seq)->family = family;
    local_bh_disable();
    spin_lock(&ping_sock_table.lock);
    if (!*pos)
        return SEQ_START_TOKEN;
    sock *sk = ping_get_first(seq, 0);
    for (loff_t n = *pos - 1; sk && n; n--)
        sk = ping_get_next(seq, sk);
    return sk;
}

void *ping_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    // Only the heading needs a fresh search; otherwise the walk goes on from the socket last
    // shown, which the held lock keeps in its list.
    return v == SEQ_START_TOKEN ? ping_get_first(seq, 0) : ping_get_next(seq, static_cast<sock *>(v));
}

void ping_seq_stop(seq_file *, void *)
{
    spin_unlock(&ping_sock_table.lock);
    local_bh_enable();
}

static void *ping_v4_seq_start(seq_file *seq, loff_t *pos) { return ping_seq_start(seq, pos, AF_INET); }

static int ping_v4_seq_show(seq_file *seq, void *v)
{
    // Each line is filled up to 127 characters and closed with a newline by seq_pad, so records
    // normally have a fixed length of 128.
    seq->pad_until = seq->count + 127;
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                      "inode ref pointer drops");
    } else {
        sock *sp = static_cast<sock *>(v);
        // The owner is shown as the opener of the file would see it, falling back to the initial
        // user name space.
        user_namespace *ns = seq->file && seq->file->f_creds ? seq->file->f_creds->user_ns : &init_user_ns;
        seq_printf(seq, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u",
                   ping_state(seq)->bucket, (unsigned int)sp->skc_rcv_saddr,
                   (unsigned int)be16_to_cpu(inet_sk(sp)->inet_sport), (unsigned int)sp->skc_daddr,
                   (unsigned int)be16_to_cpu(sp->skc_dport), (unsigned int)sp->sk_state,
                   (unsigned int)(refcount_read(&sp->sk_wmem_alloc) - 1),
                   (unsigned int)atomic_read(&sp->sk_rmem_alloc), 0u, 0ul, 0u,
                   from_kuid_munged(ns, sock_i_uid(sp)), 0, sock_i_ino(sp), (int)refcount_read(&sp->sk_refcnt), sp,
                   (unsigned int)atomic_read(&sp->sk_drops));
    }
    seq_pad(seq, '\n');
    return 0;
}

// The entries go by position: start, stop, next, show.
static const seq_operations ping_v4_seq_ops = {ping_v4_seq_start, ping_seq_stop, ping_seq_next, ping_v4_seq_show};

static int ping_proc_net_init(net_namespace *net)
{
    if (!proc_create_net_data("icmp", 0444, net->proc_net, &ping_v4_seq_ops, sizeof(ping_iter_state), nullptr))
        return -ENOMEM;
    return 0;
}

static void ping_proc_net_exit(net_namespace *net) { remove_proc_entry("icmp", net->proc_net); }

static constinit pernet_ops ping_proc_ops = {
    .init = ping_proc_net_init,
    .exit = ping_proc_net_exit,
};

// Registering creates the entry in each existing name space and in those made later; unregistering
// removes them again.
int ping_proc_register() { return register_pernet_subsys(&ping_proc_ops); }
void ping_proc_unregister() { unregister_pernet_subsys(&ping_proc_ops); }

// Empties the lists without dropping references, so it has to run before the first socket is
// bound.
int ping_subsys_init()
{
    for (hlist_head &h : ping_sock_table.hash)
        h.first = nullptr;
    return 0;
}
