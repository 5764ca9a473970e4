// Sequences of the multicast router's socket options (200 to 212) with any
// length and bytes on a raw IGMP socket, with reads of 206 to 208: every
// result is 0 or a listed error, a read never reports more than it was
// given, and after each option every table keeps its rules (maxvif one
// past the highest slot in use, the register slot a register device, every
// entry's window holding all its thresholds and the entry findable by its
// key). Closing the socket leaves no dynamic slot or entry behind.
#include <cstdlib>
#include "fuzz_fib.h"
#include <net/mroute.h>
#include <net/raw.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <uapi/route_msg.h>

static bool listed(int err)
{
    switch (err) {
    case 0: case -EINVAL: case -ENOPROTOOPT: case -EFAULT: case -EADDRNOTAVAIL: case -EADDRINUSE:
    case -ENOBUFS: case -ENOMEM: case -ENFILE: case -ENOENT: case -EACCES: case -EBUSY:
        return true;
    default:
        return false;
    }
}

static void check_table(mr_table *mrt)
{
    int top = -1;
    for (int i = 0; i < MAXVIFS; i++)
        if (mrt->vif_table[i].dev)
            top = i;
    if (mrt->maxvif != top + 1)
        abort();
    const int reg = mrt->mroute_reg_vif_num;
    if (reg != -1 && (reg < 0 || reg >= MAXVIFS || !mrt->vif_table[reg].dev ||
                      !(mrt->vif_table[reg].flags & VIFF_REGISTER)))
        abort();
    mr_mfc *c;
    list_for_each_entry(c, &mrt->mfc_cache_list, list) {
        if (c->mfc_parent >= MAXVIFS)
            abort();
        for (int i = 0; i < MAXVIFS; i++) {
            const bool in = i >= c->mfc_un.res.minvif && i < c->mfc_un.res.maxvif;
            if (c->mfc_un.res.ttls[i] == 0 || (c->mfc_un.res.ttls[i] < 255 && !in))
                abort();
        }
        const ipmr_mfc_entry *e = container_of(c, ipmr_mfc_entry, _c);
        __be32 k[2] = {e->mfc_mcastgrp, e->mfc_origin};
        bool found = false;
        for (rhlist_head *n = mr_mfc_hash_lookup(mrt, k); n; n = n->next)
            found |= n == &c->mnode;
        if (!found)
            abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_fib::start();
    static bool started;
    if (!started) {
        started = true;
        if (register_pernet_subsys(&ipv4_mib_ops) || ip_mr_init())
            abort();
    }
    static proto prot = [] {
        proto p{};
        p.obj_size = sizeof(raw_sock);
        return p;
    }();
    sock *sk = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
    sock_init_data(nullptr, sk);
    sk->sk_type = RAW_SOCKET_TYPE;
    sk->skc_num = IPPROTO_IGMP;
    raw_sk(sk)->ipmr_table = 0;

    static const u32 table_ids[] = {0, 1, 2, 253, 999999999, 1000000000, 0xffffffffu, 7};
    static uint8_t val[64];
    size_t pos = 0;
    for (int steps = 0; steps < 24 && pos + 2 <= size; steps++) {
        const int opt = MRT_BASE + data[pos] % 13;
        const unsigned int optlen = data[pos + 1] % 64;
        pos += 2;
        memset(val, 0, sizeof val);
        const size_t have = size - pos < optlen ? size - pos : optlen;
        memcpy(val, data + pos, have);
        pos += have;
        if (opt == MRT_TABLE && optlen == 4) {
            // A few ids, so tables do not pile up over a run.
            const u32 id = table_ids[val[0] % 8];
            memcpy(val, &id, 4);
        }
        const int err = ipv4_mroute_sockopt_set(sk, opt, sockopt_kernel(val), optlen);
        if (!listed(err))
            abort();
        if (opt == MRT_VERSION && err != -ENOPROTOOPT && err != -ENOENT)
            abort();
        for (mr_table *mrt = ipmr_table_iter_next(&init_net, nullptr); mrt;
             mrt = ipmr_table_iter_next(&init_net, mrt))
            check_table(mrt);
    }
    // Reads of the three readable options with a short buffer.
    for (int opt = MRT_VERSION; opt <= MRT_PIM; opt++) {
        uint8_t out[8];
        memset(out, 0xa5, sizeof out);
        int len = size ? data[0] % 6 : 2;
        const int asked = len;
        const int err = ipv4_mroute_sockopt_get(sk, opt, reinterpret_cast<char *>(out), &len);
        if (err && err != -ENOENT)
            abort();
        if (!err) {
            if (len > asked || len > 4)
                abort();
            for (int i = len; i < 8; i++)
                if (out[i] != 0xa5)
                    abort();
        }
    }

    // Closing: the daemon's slots and entries go, static ones stay.
    (void)ip_router_alert_ctl(sk, false, nullptr);
    rcu_barrier();
    rtnl_lock();
    for (mr_table *mrt = ipmr_table_iter_next(&init_net, nullptr); mrt; mrt = ipmr_table_iter_next(&init_net, mrt)) {
        if (mrt->mroute_sk == sk)
            abort();
        for (int i = 0; i < mrt->maxvif; i++)
            if (mrt->vif_table[i].dev && !(mrt->vif_table[i].flags & VIFF_STATIC))
                abort();
        mr_mfc *c;
        list_for_each_entry(c, &mrt->mfc_cache_list, list)
            if (!(c->mfc_flags & MFC_STATIC))
                abort();
        ipmr_table_flush(mrt, MRT_FLUSH_VIFS | MRT_FLUSH_VIFS_STATIC | MRT_FLUSH_MFC | MRT_FLUSH_MFC_STATIC);
        mrt->mroute_do_assert = mrt->mroute_do_pim = mrt->mroute_do_wrvifwhole = false;
    }
    rtnl_unlock();
    rcu_barrier();
    if (ipv4_net(&init_net)->ra_chain)
        abort();
    if (refcount_read(&sk->sk_refcnt) != 1)
        abort();
    sock_put(sk);
    return 0;
}
