// Stand-in for the transports and files that join the family later: their
// start-up steps succeed doing nothing, and the shared datagram disconnect
// lives here until UDP brings it.
#include <net/inet_later_standin.h>
#include <net/inet_sock.h>
#include <morvu/errno.h>

int udp_start() { return 0; }
int udplite4_register() { return 0; }
int udp4_proc_register() { return 0; }
void udp4_proc_unregister() {}
int udp4_offload_register() { return 0; }
int ip_mr_init() { return 0; }

int __udp_disconnect(sock *sk, int)
{
    inet_sock *inet = inet_sk(sk);
    sk->sk_state = TCP_CLOSE_STATE;
    sk->skc_daddr = 0;
    sk->skc_dport = 0;
    sk->sk_bound_dev_if = 0;
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
        inet->inet_saddr = 0;
        sk->skc_rcv_saddr = 0;
    }
    if (dst *d = sk->sk_dst_cache) {
        sk->sk_dst_cache = nullptr;
        dst_release(d);
    }
    return 0;
}

int ip_tunnel_encap_register() { return 0; }
