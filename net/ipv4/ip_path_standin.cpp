// Stand-in for IPv4 receive and forwarding until they exist: every packet
// handed to them is dropped, and nothing is counted; the layer's start-up
// starts the route layer and the peer records.
#include <net/ip_path_standin.h>
#include <morvu/skbuff.h>
#include <net/inetpeer.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <morvu/printk.h>
#include <morvu/list.h>

int ipv4_local_deliver_entry(skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}

int ip_forward_packet(skbuff *skb)
{
    kfree_skb(skb);
    return 1;
}

int ip_mr_input(skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}


int ip_rcv_packet(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    kfree_skb(skb);
    return 1;
}

void ip_rcv_packet_list(list_head *skbs, ptype_handler *, net_device *)
{
    while (skbs->next != skbs) {
        skbuff *skb = reinterpret_cast<skbuff *>(skbs->next);
        list_del(reinterpret_cast<list_head *>(skb));
        skb->next = nullptr;
        kfree_skb(skb);
    }
}

void ip_subsys_init()
{
    if (ip_rt_init())
        pr_crit("%s: can't initialize the route layer\n", "ip_subsys_init");
    inet_initpeers();
    if (register_pernet_subsys(&inet_peer_net_ops))
        pr_crit("%s: can't register the peer records\n", "ip_subsys_init");
}
