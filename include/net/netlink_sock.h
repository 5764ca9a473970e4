// The netlink socket record, the per-protocol table and what the message
// helpers and generic netlink need of the socket family.
#pragma once
#include <net/netlink.h>
#include <net/sock.h>
#include <morvu/mutex.h>
#include <morvu/rhashtable.h>
#include <morvu/wait.h>
#include <morvu/workqueue.h>

// The port-table key: name space, then port id.
struct netlink_port_key {
    net_namespace *net;
    u32 portid;
};
constexpr u32 NETLINK_PORT_KEY_LEN = offsetof(netlink_port_key, portid) + sizeof(u32);

struct netlink_socket_record {
    sock sk; // first: the record is the sock's allocation
    netlink_port_key key; // key.portid is the bound port; 0 for kernel sockets
    u32 dst_portid;
    u32 dst_group;
    u32 flags;
    u32 subscriptions;
    u32 ngroups;
    u32 *groups; // bit g-1 for group g
    unsigned long state; // bit 0 congested
    u32 max_recvmsg_len;
    wait_queue wait;
    bool bound;
    bool cb_running;
    int dump_done_errno;
    netlink_dump_context cb;
    sleep_mutex *cb_mutex;
    sleep_mutex cb_def_mutex;
    void (*netlink_rcv)(skbuff *skb);
    int (*netlink_bind)(net_namespace *net, int group);
    void (*netlink_unbind)(net_namespace *net, int group);
    struct module *module;
    rhash_link node;
    list_head member_node; // on the protocol's member list while subscribed
    work_item work; // the final free, when a dump's done function may sleep
};

inline netlink_socket_record *nlk_sk(sock *sk) { return reinterpret_cast<netlink_socket_record *>(sk); }
inline const netlink_socket_record *nlk_sk(const sock *sk)
{
    return reinterpret_cast<const netlink_socket_record *>(sk);
}

constexpr unsigned long NETLINK_S_CONGESTED = 0;

struct netlink_listener_mask {
    rcu_callback_node rcu;
    u32 masks[];
};

struct netlink_table_entry {
    rhashtable hash;
    list_head members;
    netlink_listener_mask *listeners;
    u32 flags;
    u32 groups;
    sleep_mutex *cb_mutex;
    struct module *module;
    int (*bind)(net_namespace *net, int group);
    void (*unbind)(net_namespace *net, int group);
    u32 registered;
};

extern netlink_table_entry *nl_table;

// Shared section (readers, may nest in softirq context) and exclusive
// section (membership and registration changes).
void netlink_table_grab();
void netlink_table_ungrab();
void netlink_lock_table();
void netlink_unlock_table();
inline void netlink_table_exclusive_enter() { netlink_table_grab(); }
inline void netlink_table_exclusive_leave() { netlink_table_ungrab(); }

sock *netlink_port_lookup(netlink_table_entry *table, u32 portid, net_namespace *net);
// With a reference, or null.
sock *netlink_getsockbyportid(sock *ssk, u32 portid);
[[nodiscard]] int netlink_port_insert(sock *sk, u32 portid);
[[nodiscard]] int netlink_assign_port(socket *sock);
[[nodiscard]] int netlink_grow_membership(sock *sk);
void netlink_recompute_listeners(sock *sk);
void netlink_update_membership(sock *sk, unsigned int subscriptions);

// Delivery into a user socket's queue, the buffer already charged.
int netlink_queue_to_socket(sock *sk, skbuff *skb);
void netlink_charge_receiver(skbuff *skb, sock *sk);
int netlink_attach_wait(sock *sk, skbuff *skb, long *timeo, sock *ssk);
int netlink_deliver_and_put(sock *sk, skbuff *skb);
void netlink_detach_buffer(sock *sk, skbuff *skb);
sock *netlink_socket_from_file(file *filp);

// Taps: monitor devices (type 824) that get a copy of the traffic of the
// routing, user-socket, diagnostics, forwarding-lookup and generic
// protocols (and 5, 6, 12) of their name space.
constexpr unsigned short ARPHRD_NETLINK = 824;
struct netlink_tap_entry {
    net_device *dev;
    struct module *module;
    list_head list;
};
[[nodiscard]] int netlink_add_tap(netlink_tap_entry *nt);
[[nodiscard]] int netlink_remove_tap(netlink_tap_entry *nt);
// Copies skb, charged to its owner, to every tap of the owner's name space.
void netlink_mirror_to_taps(skbuff *skb);
// The taps' per-name-space records, registered at start-up.
[[nodiscard]] int netlink_tap_init();

// Generic netlink's count of its sockets being destroyed.
void genl_sock_destroy_begin();
void genl_sock_destroy_end();
int genetlink_init();
