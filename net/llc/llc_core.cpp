// LLC service access points: open, lookup with a reference, close after
// the last one, and the handler hooks of the station, SAP and connection
// layers (none of which this system registers).
#include <net/llc.h>
#include <morvu/netdevice.h>
#include <morvu/hardirq.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>
#include <morvu/init.h>

LIST_HEAD(llc_sap_list);
static DEFINE_SPINLOCK(llc_sap_list_lock);

static llc_sap *__llc_sap_find(unsigned char sap_value)
{
    llc_sap *sap;
    list_for_each_entry(sap, &llc_sap_list, node)
    {
        if (sap->laddr.lsap == sap_value)
            return sap;
    }
    return nullptr;
}

llc_sap *llc_sap_find(unsigned char sap_value)
{
    rcu_read_lock();
    local_bh_disable();
    llc_sap *sap = __llc_sap_find(sap_value);
    if (sap && !refcount_inc_not_zero(&sap->refcnt))
        sap = nullptr;
    local_bh_enable();
    rcu_read_unlock();
    return sap;
}

llc_sap *llc_sap_open(unsigned char lsap, llc_rcv_func func)
{
    llc_sap *sap = nullptr;
    local_bh_disable();
    spin_lock(&llc_sap_list_lock);
    if (__llc_sap_find(lsap))
        goto out;
    sap = static_cast<llc_sap *>(kzalloc(sizeof(*sap), GFP_ATOMIC));
    if (!sap)
        goto out;
    sap->state = LLC_SAP_STATE_ACTIVE;
    memcpy(sap->laddr.mac, "\0\0\0\0\0\0", 6);
    for (int i = 0; i < LLC_SK_LADDR_HASH_ENTRIES; i++)
        sap->sk_laddr_hash[i].first = ((unsigned long)i << 1) | 1;
    for (int i = 0; i < LLC_SK_DEV_HASH_ENTRIES; i++)
        INIT_LIST_HEAD(&sap->sk_dev_hash[i]);
    refcount_set(&sap->refcnt, 1);
    sap->laddr.lsap = lsap;
    sap->rcv_func = func;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    list_add_tail(&sap->node, &llc_sap_list);
out:
    spin_unlock(&llc_sap_list_lock);
    local_bh_enable();
    return sap;
}

static void llc_sap_free_rcu(rcu_callback_node *head)
{
    kfree(container_of(head, llc_sap, rcu));
}

void llc_sap_close(llc_sap *sap)
{
    WARN_ON(sap->sk_count);
    local_bh_disable();
    spin_lock(&llc_sap_list_lock);
    // Readers still on it follow its next link.
    sap->node.prev->next = sap->node.next;
    sap->node.next->prev = sap->node.prev;
    spin_unlock(&llc_sap_list_lock);
    local_bh_enable();
    call_rcu(&sap->rcu, llc_sap_free_rcu);
}

// The 802.2 packet handler first, then the SNAP SAP on top of it.
static int llc_startup()
{
    (void)llc_init();
    return snap_init();
}
device_startup_call(llc_startup);
