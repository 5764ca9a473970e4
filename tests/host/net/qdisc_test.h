// Shared set-up of the queueing-discipline tests: a test device from the
// packet-path fixture, qdiscs made on its queues under the configuration
// lock, packets with a chosen length, hash and priority, and readers of a
// qdisc's dumped statistics.
#pragma once
#include <vector>
#include "path_test.h"
#include "base/device_fixture_bus.h"
#include <net/proc_net.h>
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <net/pkt_cls.h>
#include <net/gen_stats.h>
#include <net/codel.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/module.h>

// The start-up calls the image runs at its levels, once for all suites.
inline void qdisc_host_start()
{
    static bool started;
    if (started)
        return;
    started = true;
    // Each name space's /proc/net first, as start-up makes it: the
    // scheduler's file goes into every one.
    dm_start_once();
    if (dev_boot_phase) {
        proc_netdir_init();
        EXPECT_EQ(netdev_core_start(), 0);
    }
    // Registering the message handlers takes the configuration lock.
    EXPECT_EQ(pktsched_init(), 0);
    EXPECT_EQ(tc_filter_init(), 0);
    rtnl_lock();
    EXPECT_EQ(blackhole_kind_init(), 0);
    EXPECT_EQ(fq_codel_kind_init(), 0);
    EXPECT_EQ(qdisc_default_init(), 0);
    rtnl_unlock();
}

struct qdisc_env : path_env {
    std::vector<Qdisc *> made;
    void (*saved_deactivate_sleep)() = nullptr;

    void SetUp() override
    {
        path_env::SetUp();
        qdisc_host_start();
        // Deactivation waits for the transmit softirq to take scheduled
        // qdiscs off the list; the host has no scheduler to sleep in, so
        // the wait runs that softirq itself.
        saved_deactivate_sleep = dev_deactivate_sleep;
        dev_deactivate_sleep = [] { net_tx_softirq(nullptr); };
    }

    void TearDown() override
    {
        dev_deactivate_sleep = saved_deactivate_sleep;
        rtnl_lock();
        for (Qdisc *q : made)
            qdisc_put(q);
        rtnl_unlock();
        made.clear();
        rcu_barrier();
        path_env::TearDown();
        // What the devices' release left for after a grace period goes
        // now, before the next suite counts its objects.
        rcu_barrier();
    }

    Qdisc *make(net_device *dev, const qdisc_kind_ops *ops, const netlink_attribute *opt = nullptr,
                unsigned int txq = 0, u32 handle = 0)
    {
        rtnl_lock();
        Qdisc *q = qdisc_instance_alloc(&dev->_tx[txq], ops, nullptr);
        EXPECT_FALSE(IS_ERR(q));
        q->parent = QDISC_HANDLE_ROOT;
        q->handle = handle;
        (void)try_module_get(ops->owner);
        int err = ops->init ? ops->init(q, opt, nullptr) : 0;
        rtnl_unlock();
        EXPECT_EQ(err, 0);
        made.push_back(q);
        return q;
    }

    // A packet of len bytes with a carried flow hash.
    static skbuff *pkt(unsigned int len, u32 hash = 1, u32 priority = 0)
    {
        skbuff *skb = linear(len);
        skb->hash = hash;
        skb->hash_l4 = 1;
        skb->priority = priority;
        qdisc_cb(skb)->pkt_len = len;
        return skb;
    }

    // Enqueues and frees what the qdisc dropped; the count of those.
    static int enqueue(Qdisc *q, skbuff *skb, int *freed = nullptr)
    {
        skbuff *to_free = nullptr;
        int ret = q->enqueue(skb, q, &to_free);
        int n = 0;
        for (skbuff *s = to_free; s; s = s->next)
            n++;
        kfree_skb_list(to_free);
        if (freed)
            *freed = n;
        return ret;
    }

    // Dequeues everything and frees it; the count.
    static int drain(Qdisc *q)
    {
        int n = 0;
        while (skbuff *skb = q->dequeue(q)) {
            kfree_skb(skb);
            n++;
        }
        return n;
    }

    // An attribute written as little-endian bytes, turned into the host's
    // order: the header, and a u32 payload when asked.
    static std::vector<u8> le_attr(std::vector<u8> v, bool u32_payload = false)
    {
        netlink_attribute a = {(u16)(v[0] | v[1] << 8), (u16)(v[2] | v[3] << 8)};
        memcpy(v.data(), &a, sizeof(a));
        if (u32_payload && v.size() >= 8) {
            const u32 x = (u32)v[4] | (u32)v[5] << 8 | (u32)v[6] << 16 | (u32)v[7] << 24;
            memcpy(v.data() + 4, &x, 4);
        }
        return v;
    }

    // An options nest of u32 attributes.
    struct opts {
        std::vector<u8> buf;
        opts() { put_hdr(TC_ATTR_OPTIONS | NLA_F_NESTED, 0); }
        void put_hdr(int type, int len)
        {
            netlink_attribute a = {(u16)(NLA_HDRLEN + len), (u16)type};
            append(&a, sizeof(a));
        }
        // resize and copy: GCC 12 misreads an insert into an empty vector
        // as an overflow on 32-bit targets.
        void append(const void *p, size_t n)
        {
            const size_t at = buf.size();
            buf.resize(at + n);
            memcpy(buf.data() + at, p, n);
        }
        opts &u32v(int type, u32 v)
        {
            put_hdr(type, 4);
            append(&v, 4);
            reinterpret_cast<netlink_attribute *>(buf.data())->len = (u16)buf.size();
            return *this;
        }
        const netlink_attribute *attr() const { return reinterpret_cast<const netlink_attribute *>(buf.data()); }
    };

    // The attributes inside a dumped nest, by type.
    static std::vector<const netlink_attribute *> nest_attrs(const netlink_attribute *nest)
    {
        std::vector<const netlink_attribute *> out;
        int rem = nla_len(nest);
        for (auto *a = static_cast<const netlink_attribute *>(nla_data(nest)); nla_ok(a, rem); a = nla_next(a, &rem))
            out.push_back(a);
        return out;
    }
    static const netlink_attribute *find(const std::vector<const netlink_attribute *> &v, int type)
    {
        for (auto *a : v)
            if (nla_type(a) == type)
                return a;
        return nullptr;
    }
};
