// ICMPv6 echo sockets: the IPv6 protocol record and send call over the
// echo-socket code both families share, the IPv6 services that code
// calls, /proc/net/icmp6 and the start-up step.
#include <net/ping.h>
#include <net/rawv6.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_datagram.h>
#include <net/ipv6.h>
#include <net/icmpv6.h>
#include <net/ip6_core_calls.h>
#include <net/af_inet.h>
#include <net/inet_sock.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/l3mdev.h>
#include <net/netns_ipv6.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <net/sock.h>
#include <net/socket.h>
#include <net/udp.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/string.h>

namespace {

// The hooks' values after the undo of a failed start-up.
int pingv6_undo_recv_error(sock *, msg_header *, int, int *) { return -EAFNOSUPPORT; }
// One empty function stands in for both control-message hooks, which share this signature, so
// nothing is added to the message.
void pingv6_undo_ctl(sock *, msg_header *, skbuff *) {}
int pingv6_undo_err_convert(u8, u8, int *) { return -EAFNOSUPPORT; }
void pingv6_undo_icmp_error(sock *, skbuff *, int, __be16, u32, u8 *) {}
int pingv6_undo_chk_addr(net_namespace *, const void *, const void *, int) { return 0; }

// Adapts ipv6_chk_addr to the hook's untyped signature. Nothing checks the casts, so the caller
// must pass a real in6_addr and either a net_device or whatever ipv6_chk_addr accepts in its
// place.
int pingv6_chk_addr(net_namespace *net, const void *addr, const void *dev, int strict)
{
    return ipv6_chk_addr(net, static_cast<const in6_addr *>(addr)->s6_addr, static_cast<const net_device *>(dev),
                         strict);
}

} // namespace

// Sends one echo message: header check, destination, interface, route, then queue and push under
// the socket lock. Returns len on success or a negative error. Until the route lookup succeeds
// nothing is held, so the early returns have nothing to release.
int ping6_sock_sendmsg(sock *sk, msg_header *msg, size_t len)
{
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    icmp6hdr user_icmph;
    // Fills user_icmph, whose type, code and data are read further down, so an error has to leave
    // here.
    int err = ping_common_sendmsg(AF_INET6, msg, len, &user_icmph, sizeof(user_icmph));
    if (err)
        return err;

    in6_addr daddr;
    int oif = 0;
    if (msg->msg_name) {
        const sockaddr_in6 *u = static_cast<const sockaddr_in6 *>(msg->msg_name);
        // The length is tested before the family is read, because a shorter name would leave the
        // fields beyond its end undefined.
        if (msg->msg_namelen < (int)sizeof(*u))
            return -EINVAL;
        if (u->sin6_family != AF_INET6)
            return -EAFNOSUPPORT;
        daddr = u->sin6_addr;
        // Only an address whose type needs a scope takes its interface from the name. For other
        // addresses the scope id is ignored.
        if (ipv6_addr_needs_scope(ipv6_addr_type(&daddr)))
            oif = (int)u->sin6_scope_id;
    } else {
        // Without a name the stored peer is the destination, and it counts only while the socket
        // is in state 1.
        if (sk->sk_state != 1)
            return -EDESTADDRREQ;
        ipv6_addr_copy(daddr.s6_addr, sk->sk_v6_daddr);
    }
    const int addr_type = ipv6_addr_type(&daddr);
    // The first non-zero index wins: scope id, bound device, sticky packet info, then the
    // multicast or unicast default. With scope 0, no bound device, sticky index 4 and ucast_oif 7,
    // oif becomes 4.
    if (!oif)
        oif = sk->sk_bound_dev_if;
    if (!oif)
        oif = np->sticky_pktinfo_ifindex;
    if (!oif)
        oif = (addr_type & IPV6_ADDR_MULTICAST) ? np->mcast_oif : np->ucast_oif;

    // A scoped address means nothing without an interface, and a v4-mapped one names an IPv4 host,
    // which this path does not serve.
    if ((ipv6_addr_needs_scope(addr_type) && !oif) || ipv6_addr_v4mapped(&daddr))
        return -EINVAL;
    // An unset oif has already taken the bound index, so a mismatch here can come only from the
    // caller's scope id.
    if (oif && sk->sk_bound_dev_if && oif != sk->sk_bound_dev_if) {
        // Only a device enslaved to the bound layer-3 master may differ.
        rcu_read_lock();
        const net_device *dev = dev_get_by_index_rcu(sock_net(sk), oif);
        // An unknown index gives master 0, which cannot equal the non-zero bound index, so it is
        // refused as well. Only the number is used after the unlock, not the device pointer.
        const int master = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
        rcu_read_unlock();
        if (master != sk->sk_bound_dev_if)
            return -EINVAL;
    }

    ipv6_flow_key fl6;

    // Cleared first, since the lookup receives the whole record and not just the fields set below.
    ipv6_record_clear(&fl6);
    fl6.flowi6_proto = NEXTHDR_ICMP;
    ipv6_addr_copy(fl6.saddr, np->saddr.s6_addr);
    ipv6_addr_copy(fl6.daddr, daddr.s6_addr);
    fl6.flowi6_oif = oif;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.flowi6_uid = sk->sk_uid;
    // The type and code are the flow's ports of ICMPv6.
    fl6.uli.ports.sport = (u16)user_icmph.icmp6_type;
    fl6.uli.ports.dport = (u16)user_icmph.icmp6_code;
    // The traffic class sits above the 20 label bits. Class 0xb8 with label 0x12345 gives
    // 0x0b812345, stored in network order.
    fl6.flowlabel = cpu_to_be32((u32)np->tclass << 20) | (np->flow_label & cpu_to_be32(0xfffff));

    ipcm6_cookie ipc6;
    // The defaults must come first, as the socket's own settings then overwrite some of them.
    ipcm6_init(&ipc6);
    ipc6.mark = sk->sk_mark;
    ipc6.tsflags = sk->sk_tsflags;
    ipc6.tclass = np->tclass;
    ipc6.dontfrag = (s8)np->dontfrag;

    // Naming the peer's own address counts the same as giving no name, but the lookup is told so
    // only when the socket is also in state 1.
    const bool connected = !msg->msg_name || !memcmp(daddr.s6_addr, sk->sk_v6_daddr, 16);
    dst *d = ip6_sk_dst_lookup_flow(sk, &fl6, nullptr, connected && sk->sk_state == 1);
    if (IS_ERR(d))
        return (int)PTR_ERR(d);
    if (!fl6.flowi6_oif)
        fl6.flowi6_oif = (addr_type & IPV6_ADDR_MULTICAST) ? np->mcast_oif : np->ucast_oif;
    // A negative setting means no choice was made, and the route decides. A hop_limit of 5 is used
    // as it is, while -1 leads to ip6_dst_hoplimit.
    ipc6.hlimit = (s16)((addr_type & IPV6_ADDR_MULTICAST) ? np->mcast_hops : np->hop_limit);
    if (ipc6.hlimit < 0)
        ipc6.hlimit = (s16)ip6_dst_hoplimit(d);

    ping_fake_header pfh;
    pfh.icmph.type = user_icmph.icmp6_type;
    pfh.icmph.code = user_icmph.icmp6_code;
    // The checksum field must be zero while the sum is taken, or its old content would be counted
    // in.
    pfh.icmph.checksum = 0;
    // The identifier in the user's header is ignored and the socket's own port is sent instead, so
    // a caller cannot pick another one per message.
    pfh.icmph.id = inet->inet_sport;
    // The sequence is the second half of the user's data word.
    memcpy(&pfh.icmph.sequence, reinterpret_cast<const u8 *>(&user_icmph.icmp6_data) + 2, 2);
    pfh.msg = msg;
    pfh.wcheck = 0;
    pfh.family = AF_INET6;

    // The pending frames belong to the socket, so append and push or flush form one locked unit.
    // Otherwise two senders could mix their data.
    lock_sock(sk);
    // The no-wait flag is added whatever the caller asked for. pfh lives on this stack and is
    // handed to ping_getfrag, and its wcheck is read only after this call.
    err = ip6_append_data(sk, ping_getfrag, &pfh, (int)len, 0, &ipc6, &fl6, d, msg->msg_flags | MSG_DONTWAIT_FLAG);
    if (err) {
        inet6_dev *idev = d->dev ? __in6_dev_get(d->dev) : nullptr;
        icmp6_stats_inc(sock_net(sk), idev, ICMP6_MIB_OUTERRORS);
        // Drops whatever was queued before the failure, so that it cannot go out with the next
        // message.
        ip6_flush_pending_frames(sk);
    } else if (!(msg->msg_flags & MSG_PROBE_FLAG)) {
        // A probe that appends without error skips this push and still returns len.
        err = icmpv6_finish_and_push(sk, &fl6, reinterpret_cast<const u8 *>(&pfh.icmph), pfh.wcheck, (int)len);
    }
    release_sock(sk);
    // Gives back the route reference from the lookup, on the success and error paths alike.
    dst_release(d);
    return err < 0 ? err : (int)len;
}

// Built at compile time, so the record is complete before any start-up code runs. Most operations
// are the shared echo ones; the options, connect and send calls are specific to IPv6.
constinit proto pingv6_prot = [] {
    proto p{};
    p.close = ping_close;
    p.connect = ip6_datagram_connect_v6_only;
    p.disconnect = __udp_disconnect;
    p.init = ping_init_sock;
    p.setsockopt = ipv6_setsockopt;
    p.getsockopt = ipv6_getsockopt;
    p.sendmsg = ping6_sock_sendmsg;
    p.recvmsg = ping_recvmsg;
    p.bind = ping_bind;
    p.backlog_rcv = ping_queue_rcv_skb;
    p.hash = ping_hash;
    p.unhash = ping_unhash;
    p.get_port = ping_get_port;
    // Sockets are allocated with this size, so it must cover the largest layout that the IPv6
    // calls expect behind the sock pointer.
    p.obj_size = sizeof(raw6_socket);
    const char name[] = "PINGv6";
    // sizeof counts the terminator, so seven bytes are copied for the six letters.
    for (unsigned int i = 0; i < sizeof(name); i++)
        p.name[i] = name[i];
    return p;
}();

// Maps a datagram socket of protocol NEXTHDR_ICMP to pingv6_prot, while the socket-level calls are
// those of IPv6 raw sockets.
static constinit inet_protocol_switch pingv6_protosw = {
    {nullptr, nullptr}, DGRAM_SOCKET_TYPE, NEXTHDR_ICMP, &pingv6_prot, &ipv6_raw_sock_ops, INET_PROTOSW_REUSE,
};

// --- /proc/net/icmp6 ----------------------------------------------------------------

namespace {

void *ping_v6_seq_start(seq_file *seq, loff_t *pos) { return ping_seq_start(seq, pos, AF_INET6); }

// The start token yields the column header, and any other value is a socket. Ports are stored in
// network order and converted for printing.
int ping_v6_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, IP6_DGRAM_PROC_HEADER);
        return 0;
    }
    sock *sp = static_cast<sock *>(v);
    ip6_dgram_proc_row_show(seq, sp, be16_to_cpu(inet_sk(sp)->inet_sport), be16_to_cpu(sp->skc_dport),
                            ping_seq_bucket(seq));
    return 0;
}

const seq_operations ping_v6_seq_ops = {ping_v6_seq_start, ping_seq_stop, ping_seq_next, ping_v6_seq_show};

} // namespace

int ping6_proc_net_init(net_namespace *net)
{
    // The iterator state belongs to the shared ping_seq calls, so its size is asked from them and
    // not computed here.
    if (!proc_create_net_data("icmp6", 0444, net->proc_net, &ping_v6_seq_ops, ping_seq_private_size(), nullptr))
        return -ENOMEM;
    return 0;
}

void ping6_proc_net_exit(net_namespace *net) { remove_proc_entry("icmp6", net->proc_net); }

static constinit pernet_ops ping6_proc_ops = {
    .init = ping6_proc_net_init,
    .exit = ping6_proc_net_exit,
};

// The protocol switch entry is registered last, so the hooks are already in place when the first
// IPv6 echo socket can be created. A failed /proc registration returns before any hook has
// changed.
int pingv6_subsys_init()
{
    int err = register_pernet_subsys(&ping6_proc_ops);
    if (err)
        return err;
    pingv6_ops.ipv6_recv_error = ipv6_recv_error;
    pingv6_ops.ip6_datagram_recv_common_ctl = ip6_dgram_recv_ctl_common;
    pingv6_ops.ip6_datagram_recv_specific_ctl = ip6_dgram_recv_ctl_specific;
    pingv6_ops.icmpv6_err_convert = icmpv6_err_convert;
    pingv6_ops.ipv6_icmp_error = ipv6_sock_icmp_error_queue;
    pingv6_ops.ipv6_chk_addr = pingv6_chk_addr;
    return inet6_register_protosw(&pingv6_protosw);
}

// The hooks go back to stubs and not to null, so a call through the table still lands on a
// function.
void pingv6_subsys_exit()
{
    pingv6_ops.ipv6_recv_error = pingv6_undo_recv_error;
    pingv6_ops.ip6_datagram_recv_common_ctl = pingv6_undo_ctl;
    pingv6_ops.ip6_datagram_recv_specific_ctl = pingv6_undo_ctl;
    pingv6_ops.icmpv6_err_convert = pingv6_undo_err_convert;
    pingv6_ops.ipv6_icmp_error = pingv6_undo_icmp_error;
    pingv6_ops.ipv6_chk_addr = pingv6_undo_chk_addr;
    unregister_pernet_subsys(&ping6_proc_ops);
    inet6_unregister_protosw(&pingv6_protosw);
}
