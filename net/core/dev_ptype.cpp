// Protocol handlers and offload records, the taps that see every packet,
// the single-handler delivery step and the switches of the optional
// packet-path stages.
#include <net/dev_path.h>
#include <net/sock.h>
#include <morvu/byteorder.h>
#include <morvu/timekeeping.h>
#include <morvu/net_utils.h>
#include <morvu/printk.h>

constinit list_head ptype_all = LIST_HEAD_INIT(ptype_all);
constinit list_head ptype_base[PTYPE_HASH_SIZE] = {
    LIST_HEAD_INIT(ptype_base[0]),  LIST_HEAD_INIT(ptype_base[1]),  LIST_HEAD_INIT(ptype_base[2]),
    LIST_HEAD_INIT(ptype_base[3]),  LIST_HEAD_INIT(ptype_base[4]),  LIST_HEAD_INIT(ptype_base[5]),
    LIST_HEAD_INIT(ptype_base[6]),  LIST_HEAD_INIT(ptype_base[7]),  LIST_HEAD_INIT(ptype_base[8]),
    LIST_HEAD_INIT(ptype_base[9]),  LIST_HEAD_INIT(ptype_base[10]), LIST_HEAD_INIT(ptype_base[11]),
    LIST_HEAD_INIT(ptype_base[12]), LIST_HEAD_INIT(ptype_base[13]), LIST_HEAD_INIT(ptype_base[14]),
    LIST_HEAD_INIT(ptype_base[15]),
};
static_assert(PTYPE_HASH_SIZE == 16);
constinit list_head offload_base = LIST_HEAD_INIT(offload_base);

// Writers of either registry; readers walk without it.
static constinit DEFINE_SPINLOCK(ptype_lock);
static constinit DEFINE_SPINLOCK(offload_lock);

constinit static_key netstamp_needed_key = STATIC_KEY_INIT_FALSE;
constinit static_key ingress_needed_key = STATIC_KEY_INIT_FALSE;
constinit static_key egress_needed_key = STATIC_KEY_INIT_FALSE;

void net_enable_timestamp() { static_key_slow_inc(&netstamp_needed_key); }
void net_disable_timestamp() { static_key_slow_dec(&netstamp_needed_key); }
void net_inc_ingress_queue() { static_key_slow_inc(&ingress_needed_key); }
void net_dec_ingress_queue() { static_key_slow_dec(&ingress_needed_key); }
void net_inc_egress_queue() { static_key_slow_inc(&egress_needed_key); }
void net_dec_egress_queue() { static_key_slow_dec(&egress_needed_key); }

static list_head *ptype_head(const ptype_handler *pt)
{
    if (pt->type == cpu_to_be16(ETH_P_ALL))
        return pt->dev ? &pt->dev->ptype_all : &ptype_all;
    return pt->dev ? &pt->dev->ptype_specific : &ptype_base[be16_to_cpu(pt->type) & (PTYPE_HASH_SIZE - 1)];
}

void dev_add_pack(ptype_handler *pt)
{
    list_head *head = ptype_head(pt);
    spin_lock(&ptype_lock);
    list_add(&pt->list, head);
    spin_unlock(&ptype_lock);
}

void __dev_remove_pack(ptype_handler *pt)
{
    list_head *head = ptype_head(pt);
    spin_lock(&ptype_lock);
    ptype_handler *p;
    list_for_each_entry(p, head, list) {
        if (p == pt) {
            // Readers on the record keep their way forward.
            list_head *next = pt->list.next;
            list_del(&pt->list);
            pt->list.next = next;
            spin_unlock(&ptype_lock);
            return;
        }
    }
    spin_unlock(&ptype_lock);
    pr_warn("dev_remove_pack: %p not found\n", pt);
}

void dev_remove_pack(ptype_handler *pt)
{
    __dev_remove_pack(pt);
    synchronize_net();
}

void dev_add_offload(offload_handler *po)
{
    spin_lock(&offload_lock);
    offload_handler *elem;
    list_head *before = &offload_base;
    list_for_each_entry(elem, &offload_base, list) {
        if (po->priority < elem->priority) {
            before = &elem->list;
            break;
        }
    }
    list_add_tail(&po->list, before);
    spin_unlock(&offload_lock);
}

void dev_remove_offload(offload_handler *po)
{
    bool found = false;
    spin_lock(&offload_lock);
    offload_handler *p;
    list_for_each_entry(p, &offload_base, list) {
        if (p == po) {
            list_head *next = po->list.next;
            list_del(&po->list);
            po->list.next = next;
            found = true;
            break;
        }
    }
    spin_unlock(&offload_lock);
    if (!found)
        pr_warn("dev_remove_offload: %p not found\n", po);
    synchronize_net();
}

offload_handler *gro_find_receive_by_type(u16 type)
{
    offload_handler *p;
    list_for_each_entry(p, &offload_base, list)
        if (p->type == type && p->gro_receive)
            return p;
    return nullptr;
}

offload_handler *gro_find_complete_by_type(u16 type)
{
    offload_handler *p;
    list_for_each_entry(p, &offload_base, list)
        if (p->type == type && p->gro_complete)
            return p;
    return nullptr;
}


int ptype_deliver(skbuff *skb, ptype_handler *pt, net_device *orig_dev)
{
    if (unlikely(skb_own_frags(skb, GFP_ATOMIC)))
        return -ENOMEM;
    refcount_inc(&skb->users);
    return pt->func(skb, skb->dev, pt, orig_dev);
}

// A tap is not shown the packets of its own socket.
static bool skb_loop_sk(ptype_handler *pt, skbuff *skb)
{
    if (!pt->af_packet_priv || !skb->sk)
        return false;
    if (pt->id_match)
        return pt->id_match(pt, skb->sk);
    return pt->af_packet_priv == static_cast<void *>(skb->sk);
}

void dev_queue_xmit_nit(skbuff *skb, net_device *dev)
{
    list_head *lists[2] = {&ptype_all, &dev->ptype_all};
    ptype_handler *pt_prev = nullptr;
    skbuff *clone = nullptr;

    for (list_head *head : lists) {
        ptype_handler *pt;
        list_for_each_entry(pt, head, list) {
            if (pt->ignore_outgoing)
                continue;
            if (skb_loop_sk(pt, skb))
                continue;
            if (pt_prev) {
                (void)ptype_deliver(clone, pt_prev, skb->dev);
                pt_prev = pt;
                continue;
            }
            clone = skb_clone(skb, GFP_ATOMIC);
            if (!clone)
                return;
            clone->tstamp = static_key_enabled(&netstamp_needed_key) ? ktime_get_real_ns() : 0;
            skb_reset_mac_header(clone);
            if (skb_network_header(clone) < clone->data || skb_network_header(clone) > clone->tail) {
                if (net_ratelimit())
                    pr_crit("protocol %04x is buggy, dev %s\n", be16_to_cpu(clone->protocol), dev->name);
                skb_reset_network_header(clone);
            }
            clone->trans_hdr = clone->net_hdr;
            clone->pkttype = PACKET_OUTGOING;
            pt_prev = pt;
        }
    }
    if (pt_prev) {
        if (!skb_own_frags(clone, GFP_ATOMIC))
            pt_prev->func(clone, clone->dev, pt_prev, skb->dev);
        else
            kfree_skb(clone);
    }
}
