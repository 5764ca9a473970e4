// Stand-in for the device-layer calls of the packet-buffer code until the
// packet path exists: the checksum-fault report, the deferred free of
// buffers released with interrupts masked, the network-protocol lookup
// and the receive-timestamp user count.
#include <morvu/netdevice_standin.h>
#include <morvu/skbuff.h>
#include <morvu/interrupt.h>
#include <morvu/irqflags.h>
#include <morvu/printk.h>
#include <morvu/net_utils.h>
#include <net/sock.h>

void netdev_rx_csum_fault(net_device *dev, skbuff *skb)
{
    if (net_ratelimit()) {
        pr_err("%s: hw csum failure\n", dev ? dev->name : "");
        skb_dump(KERN_ERR, skb, true);
    }
}

// Buffers freed from hard-interrupt context wait here for the tasklet.
static skbuff *completion_queue;

static void completion_queue_run(tasklet *)
{
    skbuff *list;
    {
        irq_save_guard irq;
        list = completion_queue;
        completion_queue = nullptr;
    }
    while (list) {
        skbuff *next = list->next;
        __kfree_skb(list);
        list = next;
    }
}

static constinit tasklet completion_tasklet = {
    nullptr, 0, ATOMIC_INIT(0), true, {.callback = completion_queue_run}, 0,
};

void __dev_kfree_skb_irq(skbuff *skb, int)
{
    if (!skb)
        return;
    if (refcount_read(&skb->users) != 1 && !refcount_dec_and_test(&skb->users))
        return;
    {
        irq_save_guard irq;
        skb->next = completion_queue;
        completion_queue = skb;
    }
    tasklet_schedule(&completion_tasklet);
}

u16 skb_network_type(skbuff *skb)
{
    u16 type = skb->protocol;
    // In-band tags after the link header.
    int depth = skb->link_hdr_len >= VLAN_HLEN ? skb->link_hdr_len - VLAN_HLEN : ETH_HLEN;
    for (int tags = 0; eth_type_vlan(type); tags++) {
        u16 encap;
        if (tags == 8 || skb_copy_bits(skb, depth + 2, &encap, 2))
            return 0;
        type = encap;
        depth += VLAN_HLEN;
    }
    return type;
}

static int timestamp_users;

void net_enable_timestamp() { __atomic_add_fetch(&timestamp_users, 1, __ATOMIC_RELAXED); }
void net_disable_timestamp() { __atomic_sub_fetch(&timestamp_users, 1, __ATOMIC_RELAXED); }

// No NAPI context exists yet: nothing to poll.
void napi_busy_loop(unsigned int, bool (*)(void *, unsigned long), void *) {}

// No packet has been received: every counter of the receive path is 0.
void softnet_counters_read(unsigned int, softnet_counters *out) { *out = {}; }
