// UDP-Lite over IPv6: the UDP code with its own table, counters, record,
// switch entry, next-header handler and /proc/net/udplite6.
#include <net/udp6.h>
#include <net/ipv6_datagram.h>
#include <net/af_inet.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/proc_net.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <morvu/proc_fs.h>

namespace {

int udplite6_sock_init(sock *sk)
{
    udp6_sock_init(sk);
    udp_sk(sk)->pcflag = UDPLITE_BIT;
    return 0;
}

void udplite6_close(sock *sk, long) { sk_common_release(sk); }

} // namespace

int udplite6_rcv(skbuff *skb) { return udp6_rcv_common(skb, &udplite_table, IPPROTO_UDPLITE_PROTO); }

int udplite6_err(skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info)
{
    return udp6_err_common(skb, opt, type, code, offset, info, &udplite_table);
}

namespace {

constinit const inet6_protocol udplitev6_protocol = {
    udplite6_rcv,
    udplite6_err,
    INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

} // namespace

constinit proto udplitev6_prot = [] {
    proto p{};
    p.close = udplite6_close;
    p.connect = ip6_datagram_connect;
    p.disconnect = udp_disconnect;
    p.ioctl = udp_ioctl;
    p.init = udplite6_sock_init;
    p.destroy = udp6_destroy_sock;
    p.setsockopt = udp6_setsockopt;
    p.getsockopt = udp6_getsockopt;
    p.sendmsg = udp6_sendmsg;
    p.recvmsg = udp6_recvmsg;
    p.hash = udp_hash_forbidden;
    p.unhash = udp_lib_unhash;
    p.rehash = udp6_rehash;
    p.get_port = udp6_get_port;
    p.memory_allocated = &udp_memory_allocated;
    p.sysctl_mem = sysctl_udp_mem;
    p.sysctl_wmem_get = udp_wmem_min_of;
    p.sysctl_rmem_get = udp_rmem_min_of;
    p.obj_size = sizeof(udp6_socket);
    p.h = &udplite_table;
    const char name[] = "UDPLITEv6";
    static_assert(sizeof(name) <= sizeof(p.name));
    for (unsigned int i = 0; i < sizeof(name); i++)
        p.name[i] = name[i];
    return p;
}();

static constinit inet_protocol_switch udplitev6_protosw = {
    {nullptr, nullptr},      DGRAM_SOCKET_TYPE, IPPROTO_UDPLITE_PROTO, &udplitev6_prot, &inet6_dgram_ops,
    INET_PROTOSW_PERMANENT,
};

// --- /proc/net/udplite6 -------------------------------------------------------------

static constinit udp_seq_family_info udplite6_seq_afinfo = {AF_INET6, &udplite_table};

static int udplite6_proc_net_init(net_namespace *net)
{
    if (!proc_create_net_data("udplite6", 0444, net->proc_net, &udp6_seq_ops, sizeof(udp_seq_state),
                              &udplite6_seq_afinfo))
        return -ENOMEM;
    return 0;
}

static void udplite6_proc_net_exit(net_namespace *net) { remove_proc_entry("udplite6", net->proc_net); }

static constinit pernet_ops udplite6_proc_ops = {
    .init = udplite6_proc_net_init,
    .exit = udplite6_proc_net_exit,
};

int udplite6_proc_subsys_init()
{
    udp6_seq_ops_fill();
    return register_pernet_subsys(&udplite6_proc_ops) ? -ENOMEM : 0;
}

void udplite6_proc_exit() { unregister_pernet_subsys(&udplite6_proc_ops); }

// --- Start-up -----------------------------------------------------------------------

int udplite6_init()
{
    int err = inet6_add_protocol(&udplitev6_protocol, IPPROTO_UDPLITE_PROTO);
    if (err)
        return err;
    err = inet6_register_protosw(&udplitev6_protosw);
    if (err)
        inet6_del_protocol(&udplitev6_protocol, IPPROTO_UDPLITE_PROTO);
    return err;
}

void udplite6_exit()
{
    inet6_unregister_protosw(&udplitev6_protosw);
    inet6_del_protocol(&udplitev6_protocol, IPPROTO_UDPLITE_PROTO);
}
