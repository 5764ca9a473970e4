// Host fake of the delivery half of the netlink socket family (the image
// has net/netlink/af_netlink.cpp): deliveries are recorded, not queued.
#include "seam_netlink.h"
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/socket.h>
#include <morvu/err.h>

seam_netlink_sent seam_netlink_log[SEAM_NETLINK_LOG];
int seam_netlink_count;
int seam_netlink_broadcast_result;

namespace {
struct port {
    sock *sk;
    u32 portid;
};
port ports[8];
int nports;

void keep(int kind, skbuff *skb, u32 portid, u32 group)
{
    if (seam_netlink_count == SEAM_NETLINK_LOG)
        return;
    seam_netlink_sent &e = seam_netlink_log[seam_netlink_count++];
    e.kind = kind;
    e.portid = portid;
    e.group = group;
    e.len = skb->len;
    memcpy(e.bytes, skb->data, skb->len < sizeof e.bytes ? skb->len : sizeof e.bytes);
}
} // namespace

void seam_netlink_add_port(sock *sk, u32 portid)
{
    if (nports < 8)
        ports[nports++] = {sk, portid};
}

void seam_netlink_clear()
{
    nports = 0;
    seam_netlink_count = 0;
    seam_netlink_broadcast_result = 0;
}

int netlink_unicast(sock *, skbuff *skb, u32 portid, int)
{
    keep(0, skb, portid, 0);
    const int len = (int)skb->len;
    kfree_skb(skb);
    return len;
}

extern "C" void *malloc(size_t);
extern "C" void free(void *);

namespace {
struct uevent_record {
    char *msg;
    size_t len;
};
uevent_record uevents[SEAM_NETLINK_UEVENT_KEEP];
unsigned long uevent_count;

// The copies are the host's memory, not the kernel's: the ring's filling
// up would otherwise show in the cases' counts of live kernel objects,
// and depend on how many uevents earlier cases sent.
void keep_uevent(const skbuff *skb)
{
    uevent_record &slot = uevents[uevent_count % SEAM_NETLINK_UEVENT_KEEP];
    free(slot.msg);
    slot.msg = static_cast<char *>(malloc(skb->len));
    slot.len = slot.msg ? skb->len : 0;
    if (slot.msg)
        memcpy(slot.msg, skb->data, skb->len);
    uevent_count++;
}
} // namespace

namespace {
seam_uevent_delivery deliveries[SEAM_UEVENT_DELIVERY_KEEP];
unsigned long delivery_count;
} // namespace

unsigned long seam_uevent_delivery_total() { return delivery_count; }

const seam_uevent_delivery *seam_uevent_delivery_at(unsigned int n)
{
    if (n >= SEAM_UEVENT_DELIVERY_KEEP || n >= delivery_count)
        return nullptr;
    return &deliveries[(delivery_count - 1 - n) % SEAM_UEVENT_DELIVERY_KEEP];
}

unsigned long seam_netlink_uevent_total() { return uevent_count; }

const char *seam_netlink_uevent_message(unsigned int n, size_t *len)
{
    if (n >= SEAM_NETLINK_UEVENT_KEEP || n >= uevent_count)
        return nullptr;
    const uevent_record &slot = uevents[(uevent_count - 1 - n) % SEAM_NETLINK_UEVENT_KEEP];
    *len = slot.len;
    return slot.msg;
}

int netlink_broadcast(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t)
{
    if (ssk && ssk->sk_protocol == NETLINK_KOBJECT_UEVENT && group == 1) {
        const netlink_buffer_params *parms = netlink_cb(skb);
        deliveries[delivery_count++ % SEAM_UEVENT_DELIVERY_KEEP] = {sock_net(ssk), parms->creds.uid,
                                                                     parms->creds.gid};
        if (sock_net(ssk) == &init_net)
            keep_uevent(skb);
        kfree_skb(skb);
        return 0;
    }
    keep(1, skb, portid, group);
    kfree_skb(skb);
    return seam_netlink_broadcast_result;
}

sock *netlink_getsockbyportid(sock *, u32 portid)
{
    for (int i = 0; i < nports; i++)
        if (ports[i].portid == portid) {
            sock_hold(ports[i].sk);
            return ports[i].sk;
        }
    return nullptr;
}

void netlink_charge_receiver(skbuff *skb, sock *sk) { skb->sk = sk; }

int netlink_queue_to_socket(sock *, skbuff *skb)
{
    keep(2, skb, 0, 0);
    const int len = (int)skb->len;
    skb->sk = nullptr;
    kfree_skb(skb);
    return len;
}

// Kernel sockets: a fixed pool; the input function is kept so a test can
// feed a request to it.
namespace {
struct kernel_sock_slot {
    sock sk;
    bool used;
    void (*input)(skbuff *skb);
};
// Every namespace holds its uevent socket here until its teardown runs.
kernel_sock_slot kernel_socks[64];
} // namespace

sock *__netlink_kernel_create(net_namespace *net, int unit, module *, const netlink_kernel_config *cfg)
{
    for (kernel_sock_slot &s : kernel_socks) {
        if (s.used)
            continue;
        s.sk = sock{};
        s.sk.sk_net = net;
        s.sk.sk_protocol = (u16)unit;
        s.used = true;
        s.input = cfg ? cfg->input : nullptr;
        return &s.sk;
    }
    return nullptr;
}

void netlink_kernel_release(sock *sk)
{
    for (kernel_sock_slot &s : kernel_socks)
        if (&s.sk == sk)
            s.used = false;
}

void seam_netlink_kernel_input(sock *sk, skbuff *skb)
{
    for (kernel_sock_slot &s : kernel_socks) {
        if (s.used && &s.sk == sk && s.input) {
            skb->sk = sk;
            s.input(skb);
        }
    }
}

// What generic netlink's family registration asks of the socket family:
// the table lock and the multicast group bookkeeping, which no fake
// socket here uses.
void netlink_table_grab() {}
void netlink_table_ungrab() {}
int netlink_set_group_count(sock *, unsigned int) { return 0; }
int netlink_set_group_count_locked(sock *, unsigned int) { return 0; }
void netlink_clear_group_members(sock *, unsigned int) {}

// Attaching a buffer to a user socket (a message queue's thread-style
// registration): the socket lookup as the family does it, a receiver that
// is full for the first seam_netlink_attach_full tries, and a count of the
// buffers attached and not yet delivered or detached.
int seam_netlink_attach_full;
int seam_netlink_attached;
int seam_netlink_delivered;

sock *netlink_socket_from_file(file *filp)
{
    int err;
    socket *so = sock_from_file(filp, &err);
    if (!so)
        return ERR_PTR<sock>(-ENOTSOCK);
    sock *sk = so->sk;
    if (sk->sk_family != AF_NETLINK)
        return ERR_PTR<sock>(-EINVAL);
    sock_hold(sk);
    return sk;
}

int netlink_attach_wait(sock *sk, skbuff *skb, long *, sock *)
{
    if (seam_netlink_attach_full > 0) {
        seam_netlink_attach_full--;
        sock_put(sk);
        return 1;
    }
    netlink_charge_receiver(skb, sk);
    seam_netlink_attached++;
    return 0;
}

int netlink_deliver_and_put(sock *sk, skbuff *skb)
{
    seam_netlink_attached--;
    seam_netlink_delivered++;
    const int len = netlink_queue_to_socket(sk, skb);
    sock_put(sk);
    return len;
}

void netlink_detach_buffer(sock *sk, skbuff *skb)
{
    seam_netlink_attached--;
    skb->sk = nullptr;
    kfree_skb(skb);
    sock_put(sk);
}
