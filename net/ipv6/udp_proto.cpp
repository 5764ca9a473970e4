// UDP over IPv6 as a socket protocol: the "UDPv6" record and its switch
// entry, creation and teardown, the option dispatch, reading datagrams,
// the encapsulation switch, /proc/net/udp6 and the start-up step.
#include <net/udp6.h>
#include <morvu/cgroup_bpf.h>
#include <net/ipv6_datagram.h>
#include <net/netns_ipv6.h>
#include <net/af_inet.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/proc_net.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/socket.h>
#include <net/net_namespace.h>
#include <uapi/in.h>
#include <morvu/atomic.h>
#include <morvu/errno.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/string.h>

// Connects UDP to the IPv6 socket layer. udp6_init registers the proc file, the packet handlers
// and the socket type; socket calls then arrive through the udpv6_prot table, which leads to
// creation, options, reading and teardown here. This counter is shared state: udpv6_encap_enable
// raises it and teardown of a socket with encap_enabled lowers it. While it is zero, receive
// coalescing skips its socket lookup and teardown skips the encapsulation steps.
constinit atomic_t udpv6_encap_needed_key = {0};

void udp6_count(const net_namespace *net, int field, bool lite)
{
    // Without ready IPv6 state in the namespace the event is not counted, and udp6_count_read
    // returns 0.
    ipv6_net_state *st = ipv6_net_if_ready(net);
    if (st)
        atomic_inc(lite ? &st->udplite_stats_in6[field] : &st->udp_stats_in6[field]);
}

unsigned int udp6_count_read(const net_namespace *net, int field, bool lite)
{
    const ipv6_net_state *st = ipv6_net_if_ready(net);
    if (!st)
        return 0;
    return (unsigned int)atomic_read(lite ? &st->udplite_stats_in6[field] : &st->udp_stats_in6[field]);
}

void udpv6_encap_enable() { atomic_inc(&udpv6_encap_needed_key); }

// --- Life cycle ---------------------------------------------------------------------

namespace {

void udp6_sock_destruct(sock *sk)
{
    udp_destruct_common(sk);
    inet6_sock_destruct(sk);
}

void udp6_flush_pending(sock *sk)
{
    udp_socket *up = udp_sk(sk);
    // An IPv6 socket may have corked data for an IPv4 destination, and those frames belong to the
    // IPv4 queueing code. A zero value means nothing is pending.
    if (up->pending == AF_INET) {
        udp_flush_pending_frames(sk);
    } else if (up->pending) {
        up->len = 0;
        WRITE_ONCE(up->pending, 0);
        ip6_flush_pending_frames(sk);
    }
}

} // namespace

int udp6_sock_init(sock *sk)
{
    // udp6_recvmsg hands this queue to its drop path, so it must be set up before the socket is
    // used.
    skb_queue_head_init(&udp_sk(sk)->reader_queue);
    sk->sk_destruct = udp6_sock_destruct;
    return 0;
}

void udp6_destroy_sock(sock *sk)
{
    udp_socket *up = udp_sk(sk);
    lock_sock(sk);
    sock_set_flag(sk, SOCK_DEAD);
    udp6_flush_pending(sk);
    release_sock(sk);
    if (atomic_read(&udpv6_encap_needed_key)) {
        if (up->encap_type) {
            // Read once, so the pointer tested is the pointer called. The hook runs after
            // release_sock, without the socket lock held here.
            void (*encap_destroy)(sock *) = READ_ONCE(up->encap_destroy);
            if (encap_destroy)
                encap_destroy(sk);
        }
        // Gives back this socket's count on the IPv6 switch and also calls the UDP core's disable,
        // so enabling must have raised both.
        if (up->encap_enabled) {
            atomic_dec(&udpv6_encap_needed_key);
            udp_encap_disable();
        }
    }
}

void udp6_close(sock *sk, long) { sk_common_release(sk); }

int udp6_pre_connect(sock *sk, void *uaddr, int addr_len)
{
    // The family field takes two bytes and must be present before it is read.
    if (addr_len < 2)
        return -EINVAL;
    const sockaddr_in6 *sin6 = static_cast<const sockaddr_in6 *>(uaddr);
    // An IPv4 address on an IPv6 socket is handled by the IPv4 path, unless the socket is
    // restricted to IPv6.
    if (sin6->sin6_family == AF_INET) {
        if (sk->sk_ipv6only)
            return -EAFNOSUPPORT;
        return udp_pre_connect(sk, uaddr, addr_len);
    }
    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    // The program may rewrite the address in place, and the socket lock is held while it runs.
    lock_sock(sk);
    const int err = __cgroup_bpf_run_filter_sock_addr(sk, static_cast<sockaddr *>(uaddr), BPF_CGROUP_INET6_CONNECT,
                                                      nullptr);
    release_sock(sk);
    return err;
}

int udp6_setsockopt(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen)
{
    // The push function is passed along so that uncorking through an option sends the queued data
    // by the IPv6 path.
    if (level == SOL_UDP_LEVEL || level == SOL_UDPLITE_LEVEL)
        return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp6_push_pending_frames);
    return ipv6_setsockopt(sk, level, optname, optval, optlen);
}

int udp6_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
    if (level == SOL_UDP_LEVEL || level == SOL_UDPLITE_LEVEL)
        return udp_lib_getsockopt(sk, level, optname, optval, optlen);
    return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

// --- Reading ------------------------------------------------------------------------

namespace {

bool udp6_csum_known_good(const skbuff *skb)
{
    // Partial marks a locally produced packet whose checksum was left to be filled in later, so
    // there is no finished sum to verify.
    return skb->ip_summed == ip_summed_unnecessary || skb->ip_summed == ip_summed_partial || skb->csum_valid;
}

} // namespace

int udp6_recvmsg(sock *sk, msg_header *msg, size_t len, int noblock, int flags, int *addr_len)
{
    ipv6_sock_info *np = inet6_sk(sk);
    inet_sock *inet = inet_sk(sk);
    const bool is_lite = udp_is_lite(sk);
    const bool peeking = flags & (int)MSG_PEEK_FLAG;

    if (flags & (int)MSG_ERRQUEUE_FLAG)
        return ipv6_recv_error(sk, msg, (int)len, addr_len);
    if (READ_ONCE(np->rxpmtu) && (np->rxopt & IPV6_RXOPT_RXPMTU))
        return ipv6_sock_recv_pmtu_notice(sk, msg, (int)len, addr_len);

    for (;;) {
        // A negative peek offset means the feature is off, so reading starts at 0. The receive
        // call may change off to the position inside the datagram it returns.
        int off = peeking ? READ_ONCE(sk->sk_peek_off) : 0;
        if (off < 0)
            off = 0;
        int err;
        skbuff *skb = __skb_recv_udp(sk, (unsigned int)flags, noblock, &off, &err);
        if (!skb)
            return err;
        const unsigned int ulen = skb->len;
        unsigned int copied = (unsigned int)len;
        // For a 60-byte datagram a 100-byte buffer gets 60 bytes, and a 40-byte buffer gets 40
        // plus MSG_TRUNC. With a peek offset of 20, the 100-byte buffer gets the remaining 40.
        if (copied > ulen - (unsigned int)off)
            copied = ulen - (unsigned int)off;
        else if (copied < ulen)
            msg->msg_flags |= MSG_TRUNC_FLAG;

        // An IPv6 socket can also receive IPv4 datagrams, and those are counted in the IPv4
        // statistics.
        const bool is_udp4 = skb->protocol == cpu_to_be16(ETH_P_IP);
        auto count = [&](int field) {
            if (is_udp4)
                udp_count(sock_net(sk), field, is_lite);
            else
                udp6_count(sock_net(sk), field, is_lite);
        };

        bool checksum_valid = false;
        int ret;
        // A copy that leaves out part of the datagram cannot verify the sum on the way, so it is
        // completed first. Peeks and partially covered UDP-Lite datagrams are also checked up
        // front.
        if (copied < ulen || peeking || (is_lite && UDP_SKB_CB(skb)->partial_cov)) {
            checksum_valid = !udp_lib_checksum_complete(skb);
            if (!checksum_valid)
                goto csum_copy_err;
        }
        if (checksum_valid || udp6_csum_known_good(skb)) {
            err = skb_copy_datagram_iter(skb, off, &msg->msg_iter, (int)copied);
        } else {
            // Copies and sums in one pass. -EINVAL means the sum was wrong; other errors, such as
            // a bad user buffer, are handled below.
            err = skb_copy_and_csum_datagram_msg(skb, off, msg);
            if (err == -EINVAL)
                goto csum_copy_err;
        }
        if (err) {
            // The datagram has already left the queue and is lost, so it counts as a drop; a
            // peeked one is still queued.
            if (!peeking) {
                atomic_inc(&sk->sk_drops);
                count(UDP_MIB_INERRORS);
            }
            kfree_skb(skb);
            return err;
        }
        if (!peeking)
            count(UDP_MIB_INDATAGRAMS);
        // The time, wireless status and drop count, each once.
        __sock_recv_ts_and_drops(msg, sk, skb);

        if (sockaddr_in6 *sin6 = static_cast<sockaddr_in6 *>(msg->msg_name)) {
            memset(sin6, 0, sizeof(*sin6));
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = udp_hdr(skb)->source;
            if (is_udp4) {
                const __be32 saddr = ip_hdr(skb)->saddr;
                sin6->sin6_addr.s6_addr[10] = sin6->sin6_addr.s6_addr[11] = 0xff;
                memcpy(sin6->sin6_addr.s6_addr + 12, &saddr, 4);
            } else {
                sin6->sin6_addr = ipv6_hdr(skb)->saddr;
                if (ipv6_addr_needs_scope(ipv6_addr_type(&sin6->sin6_addr)))
                    sin6->sin6_scope_id = (u32)IP6CB(skb)->iif;
            }
            *addr_len = (int)sizeof(*sin6);
        }
        // Tells the reader where to cut coalesced data: 3600 bytes with a gso_size of 1200 are
        // three datagrams.
        if (udp_sk(sk)->gro_enabled && skb_is_gso(skb) && (skb_sinfo(skb)->gso_type & SKB_GSO_UDP_L4)) {
            const int gso_size = skb_sinfo(skb)->gso_size;
            (void)put_cmsg(msg, SOL_UDP_LEVEL, UDP_GRO, sizeof(gso_size), &gso_size);
        }
        if (np->rxopt)
            ip6_dgram_recv_ctl_common(sk, msg, skb);
        if (is_udp4) {
            if (inet->cmsg_flags)
                ip_cmsg_recv_offset(msg, sk, skb, (int)sizeof(udphdr), off);
        } else if (np->rxopt) {
            ip6_dgram_recv_ctl_specific(sk, msg, skb);
        }

        ret = (int)copied;
        // With MSG_TRUNC requested, the full length is returned even if less was copied: 60 for
        // the 40-byte buffer above.
        if (flags & (int)MSG_TRUNC_FLAG)
            ret = (int)ulen;
        // The negative length marks a peek, which must not be accounted as a removal.
        skb_consume_udp(sk, skb, peeking ? -ret : ret);
        return ret;

    csum_copy_err:
        // 0: this read dropped it (a peeked one may have gone already).
        if (!__sk_queue_drop_skb(sk, &udp_sk(sk)->reader_queue, skb, (unsigned int)flags, udp_skb_destructor)) {
            count(UDP_MIB_CSUMERRORS);
            count(UDP_MIB_INERRORS);
        }
        kfree_skb(skb);
        cond_resched();
        // The flag described the discarded datagram; left set, it would wrongly mark the next one.
        // The loop then tries again.
        msg->msg_flags &= ~MSG_TRUNC_FLAG;
    }
}

// --- Records ------------------------------------------------------------------------

constinit proto udpv6_prot = [] {
    proto p{};
    p.close = udp6_close;
    p.pre_connect = udp6_pre_connect;
    p.connect = ip6_datagram_connect;
    p.disconnect = udp_disconnect;
    p.ioctl = udp_ioctl;
    p.init = udp6_sock_init;
    p.destroy = udp6_destroy_sock;
    p.setsockopt = udp6_setsockopt;
    p.getsockopt = udp6_getsockopt;
    p.sendmsg = udp6_sendmsg;
    p.recvmsg = udp6_recvmsg;
    p.release_cb = ip6_datagram_release_cb;
    // Sockets enter the tables through get_port, which chooses the port and its chain together, so
    // the plain hash operation is not a valid entry.
    p.hash = udp_hash_forbidden;
    p.unhash = udp_lib_unhash;
    p.rehash = udp6_rehash;
    p.get_port = udp6_get_port;
    p.memory_allocated = &udp_memory_allocated;
    p.sysctl_mem = sysctl_udp_mem;
    p.sysctl_wmem_get = udp_wmem_min_of;
    p.sysctl_rmem_get = udp_rmem_min_of;
    p.obj_size = sizeof(udp6_socket);
    p.h = &udp_table;
    p.diag_destroy = udp_abort;
    const char name[] = "UDPv6";
    static_assert(sizeof(name) <= sizeof(p.name));
    for (unsigned int i = 0; i < sizeof(name); i++)
        p.name[i] = name[i];
    return p;
}();

static constinit inet_protocol_switch udpv6_protosw = {
    {nullptr, nullptr}, DGRAM_SOCKET_TYPE, IPPROTO_UDP_PROTO, &udpv6_prot, &inet6_dgram_ops, INET_PROTOSW_PERMANENT,
};

constinit const inet6_protocol udpv6_protocol = {
    udp6_rcv,
    udp6_err,
    INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

// --- /proc/net/udp6 -----------------------------------------------------------------

// The UDP core's walk with the IPv6 line; filled before any file exists.
constinit seq_operations udp6_seq_ops = {};

int udp6_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, IP6_DGRAM_PROC_HEADER);
        return 0;
    }
    sock *sp = static_cast<sock *>(v);
    const int bucket = static_cast<udp_seq_state *>(seq->private_data)->bucket;
    // Readers defer returning some of the memory they have consumed, so that part is subtracted:
    // 4096 allocated with 1024 deferred shows 3072. A negative difference is shown as 0.
    const int rqueue = atomic_read(&sp->sk_rmem_alloc) - udp_sk(sp)->forward_deficit;
    ip6_dgram_proc_row_show(seq, sp, be16_to_cpu(inet_sk(sp)->inet_sport), be16_to_cpu(sp->skc_dport), bucket,
                            rqueue < 0 ? 0 : rqueue);
    return 0;
}

void udp6_seq_ops_fill()
{
    udp6_seq_ops.start = udp_seq_ops.start;
    udp6_seq_ops.next = udp_seq_ops.next;
    udp6_seq_ops.stop = udp_seq_ops.stop;
    udp6_seq_ops.show = udp6_seq_show;
}

// The table also holds IPv4 sockets, so the family tells the shared walk which ones to show.
static constinit udp_seq_family_info udp6_seq_afinfo = {AF_INET6, &udp_table};

int udp6_proc_net_init(net_namespace *net)
{
    if (!proc_create_net_data("udp6", 0444, net->proc_net, &udp6_seq_ops, sizeof(udp_seq_state), &udp6_seq_afinfo))
        return -ENOMEM;
    return 0;
}

void udp6_proc_net_exit(net_namespace *net) { remove_proc_entry("udp6", net->proc_net); }

static constinit pernet_ops udp6_proc_ops = {
    .init = udp6_proc_net_init,
    .exit = udp6_proc_net_exit,
};

// --- Start-up -----------------------------------------------------------------------

int udp6_init()
{
    // Must come first: registering the namespace operations creates the file for existing
    // namespaces, and the file uses this table.
    udp6_seq_ops_fill();
    int err = register_pernet_subsys(&udp6_proc_ops);
    if (err)
        return err;
    err = inet6_add_protocol(&udpv6_protocol, IPPROTO_UDP_PROTO);
    if (err) {
        unregister_pernet_subsys(&udp6_proc_ops);
        return err;
    }
    err = inet6_register_protosw(&udpv6_protosw);
    // Each failure undoes the earlier registrations in reverse order, so an error leaves none of
    // them behind. The return below serves success and failure alike.
    if (err) {
        inet6_del_protocol(&udpv6_protocol, IPPROTO_UDP_PROTO);
        unregister_pernet_subsys(&udp6_proc_ops);
    }
    return err;
}

void udp6_exit()
{
    // Takes things down in the reverse order of udp6_init, starting with the entry through which
    // new sockets are created.
    inet6_unregister_protosw(&udpv6_protosw);
    inet6_del_protocol(&udpv6_protocol, IPPROTO_UDP_PROTO);
    unregister_pernet_subsys(&udp6_proc_ops);
}
