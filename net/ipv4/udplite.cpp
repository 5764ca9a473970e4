// UDP-Lite over IPv4: the UDP implementation with its own table, protocol
// record, handlers, counters and /proc/net/udplite.
#include <net/udp.h>
#include <net/af_inet.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/raw.h>
#include <net/protocol.h>
#include <net/proc_net.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <uapi/in.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>

int udplite_sock_init(sock *sk)
{
    (void)udp_sock_init(sk);
    udp_sk(sk)->pcflag = UDPLITE_BIT;
    return 0;
}

int udplite4_protocol_rcv(skbuff *skb) { return udp4_receive(skb, &udplite_table, IPPROTO_UDPLITE_PROTO); }

int udplite4_icmp_error(skbuff *skb, u32 info) { return udp4_handle_icmp_error(skb, info, &udplite_table); }

static void udplite_close(sock *sk, long) { sk_common_release(sk); }

static int udplite_hash_forbidden(sock *sk) { return udp_hash_forbidden(sk); }

constinit proto udplite_prot = [] {
    proto p{};
    p.close = udplite_close;
    p.connect = ip4_datagram_connect;
    p.disconnect = udp_disconnect;
    p.ioctl = udp_ioctl;
    p.init = udplite_sock_init;
    p.destroy = udp_sock_destroy;
    p.setsockopt = udp4_setsockopt;
    p.getsockopt = udp4_getsockopt;
    p.sendmsg = udp_sendmsg;
    p.recvmsg = udp_recv_datagram;
    p.sendpage = udp_send_page;
    p.hash = udplite_hash_forbidden;
    p.unhash = udp_lib_unhash;
    p.rehash = udp4_rehash;
    p.get_port = udp4_bind_port;
    p.memory_allocated = &udp_memory_allocated;
    p.sysctl_mem = sysctl_udp_mem;
    p.sysctl_wmem_get = udp_wmem_min_of;
    p.sysctl_rmem_get = udp_rmem_min_of;
    p.obj_size = sizeof(udp_socket);
    p.h = &udplite_table;
    const char name[] = "UDP-Lite";
    for (unsigned int i = 0; i < sizeof(name); i++)
        p.name[i] = name[i];
    return p;
}();

static constexpr net_protocol udplite_protocol = {
    .handler = udplite4_protocol_rcv,
    .err_handler = udplite4_icmp_error,
    .flags = NET_PROTO_NO_POLICY | NET_PROTO_NETNS_OK,
};

static constinit inet_protocol_switch udplite4_protosw = {
    {nullptr, nullptr}, DGRAM_SOCKET_TYPE, IPPROTO_UDPLITE_PROTO, &udplite_prot, &inet_dgram_ops,
    INET_PROTOSW_PERMANENT};

static constinit udp_seq_family_info udplite4_seq_afinfo = {AF_INET, &udplite_table};

static int udplite4_proc_net_init(net_namespace *net)
{
    if (!proc_create_net_data("udplite", 0444, net->proc_net, &udp_seq_ops, sizeof(udp_seq_state),
                              &udplite4_seq_afinfo))
        return -ENOMEM;
    return 0;
}

static void udplite4_proc_net_exit(net_namespace *net) { remove_proc_entry("udplite", net->proc_net); }

static constinit pernet_ops udplite4_net_ops = {
    .init = udplite4_proc_net_init,
    .exit = udplite4_proc_net_exit,
};

int udplite4_register()
{
    udp_table_setup(&udplite_table, "UDP-Lite");
    if (proto_register(&udplite_prot, 1)) {
        pr_crit("UDPLite: %s: Cannot add UDP-Lite protocol\n", "udplite4_register");
        return -1;
    }
    if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE_PROTO) < 0) {
        proto_unregister(&udplite_prot);
        pr_crit("UDPLite: %s: Cannot add UDP-Lite protocol\n", "udplite4_register");
        return -1;
    }
    inet_register_protosw(&udplite4_protosw);
    if (register_pernet_subsys(&udplite4_net_ops))
        pr_err("UDPLite: %s: Cannot register /proc!\n", "udplite4_register");
    return 0;
}
