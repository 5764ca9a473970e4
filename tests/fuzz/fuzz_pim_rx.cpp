// PIM registers of any length and bytes from 192.0.2.2 on fz0: version 2
// as protocol 103 and version 1 inside IGMP, with the PIM switch on or off
// and the checksum fixed up or not, to a router whose slot 0 is fz0 and
// slot 1 the register device. The handlers always consume; a message is
// decapsulated onto the register device exactly when it is a whole
// register (kind, null bit, checksum, an inner group destination and a
// length that fits) and, for version 1, the switch is on; the slots and the
// entry stay as they were.
#include "fuzz_fib.h"
#include "fuzz_neigh_seeds.h"
#include <net/mroute.h>
#include <net/igmp.h>
#include <net/raw.h>
#include <net/ip.h>
#include <net/dev_path.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/hardirq.h>
#include <morvu/rcupdate.h>
#include <uapi/route_msg.h>

namespace {

using namespace std::string_view_literals;

// A knobs byte, then the message. Bit 0: PIM switch on; bit 1: version 1
// inside IGMP; bit 2: the checksum is fixed up.
const std::string_view seeds[] = {
    // v2 register of a UDP datagram to 239.1.1.1, and with the null bit
    "\x04\x21\x00\x00\x00\x00\x00\x00\x00\x45\x00\x00\x1c\x00\x00\x00\x00\x10\x11\x00\x00\xcb\x00\x71\x05"
    "\xef\x01\x01\x01\x00\x00\x00\x00\x00\x08\x00\x00"sv,
    "\x04\x21\x00\x00\x00\x40\x00\x00\x00\x45\x00\x00\x1c\x00\x00\x00\x00\x10\x11\x00\x00\xcb\x00\x71\x05"
    "\xef\x01\x01\x01\x00\x00\x00\x00\x00\x08\x00\x00"sv,
    // v1 register, switch on and off
    "\x07\x14\x01\x00\x00\x10\x00\x00\x00\x45\x00\x00\x1c\x00\x00\x00\x00\x10\x11\x00\x00\xcb\x00\x71\x05"
    "\xef\x01\x01\x01\x00\x00\x00\x00\x00\x08\x00\x00"sv,
    "\x06\x14\x01\x00\x00\x10\x00\x00\x00\x45\x00\x00\x1c\x00\x00\x00\x00\x10\x11\x00\x00\xcb\x00\x71\x05"
    "\xef\x01\x01\x01\x00\x00\x00\x00\x00\x08\x00\x00"sv,
    // an inner unicast destination, an inner length past the end
    "\x04\x21\x00\x00\x00\x00\x00\x00\x00\x45\x00\x00\x1c\x00\x00\x00\x00\x10\x11\x00\x00\xcb\x00\x71\x05"
    "\xc6\x33\x64\x09\x00\x00\x00\x00\x00\x08\x00\x00"sv,
    "\x04\x21\x00\x00\x00\x00\x00\x00\x00\x45\x00\x00\x2c\x00\x00\x00\x00\x10\x11\x00\x00\xcb\x00\x71\x05"
    "\xef\x01\x01\x01\x00\x00\x00\x00\x00\x08\x00\x00"sv,
};

constexpr __be32 GROUP = cpu_to_be32(0xef010101);
constexpr __be32 INNER_SRC = cpu_to_be32(0xcb007105);
constexpr u32 PEER = 0xc0000202, LOCAL = 0xc0a80101;

u16 sum16(const u8 *p, size_t n)
{
    u32 s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += (u32)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += (u32)(p[n - 1] << 8);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)~s;
}

u32 be32_at(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

sock *ctl;
net_device *reg;

int opt(int name, const void *v, unsigned int len)
{
    return ipv4_mroute_sockopt_set(ctl, name, sockopt_kernel(const_cast<void *>(v)), len);
}

void add_entry()
{
    mroute_mfc_request m = {};
    m.mfcc_origin = INNER_SRC;
    m.mfcc_mcastgrp = GROUP;
    m.mfcc_parent = 1;
    m.mfcc_ttls[0] = 1;
    if (opt(MRT_ADD_MFC, &m, sizeof m))
        abort();
}

void start()
{
    fuzz_fib::start();
    static bool started;
    if (started)
        return;
    started = true;
    if (!softnet.backlog.poll)
        softnet_start();
    if (register_pernet_subsys(&ipv4_mib_ops) || ip_mr_init())
        abort();
    static proto prot = [] {
        proto p{};
        p.obj_size = sizeof(raw_sock);
        return p;
    }();
    ctl = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
    sock_init_data(nullptr, ctl);
    ctl->sk_type = RAW_SOCKET_TYPE;
    ctl->skc_num = IPPROTO_IGMP;
    raw_sk(ctl)->ipmr_table = 0;
    const int one = 1;
    if (opt(MRT_INIT, &one, 4))
        abort();
    mroute_vif_request v = {};
    v.vifc_flags = VIFF_USE_IFINDEX;
    v.vifc_lcl_ifindex = fuzz_netdev::devs[0]->ifindex;
    if (opt(MRT_ADD_VIF, &v, sizeof v))
        abort();
    v = {};
    v.vifc_vifi = 1;
    v.vifc_flags = VIFF_REGISTER;
    if (opt(MRT_ADD_VIF, &v, sizeof v))
        abort();
    mr_table *mrt = ipmr_get_table(&init_net, RT_TABLE_DEFAULT);
    if (!mrt || mrt->mroute_reg_vif_num != 1 || !(reg = mrt->vif_table[1].dev))
        abort();
    add_entry();
}

// Whether the bytes make a register the router takes.
bool decapsulates(const u8 *b, size_t size, bool v1, bool pim_on)
{
    if (size < 28)
        return false;
    if (v1) {
        if (sum16(b, size) != 0 || b[0] != 0x14 || !pim_on || b[1] != 1 || be32_at(b + 4) != 0x10000000u)
            return false;
    } else {
        if (b[0] != 0x21 || (be32_at(b + 4) & 0x40000000u) || (sum16(b, 8) != 0 && sum16(b, size) != 0))
            return false;
    }
    const unsigned inner_len = (unsigned)b[10] << 8 | b[11];
    return (b[24] & 0xf0) == 0xe0 && inner_len != 0 && inner_len + 8 <= size;
}

int one_input(const uint8_t *data, size_t size)
{
    start();
    if (size < 1 || size > 1400)
        return 0;
    const u8 knobs = data[0];
    const bool pim_on = knobs & 1, v1 = knobs & 2;
    data++;
    size--;
    u8 buf[1400];
    memcpy(buf, data, size);
    if ((knobs & 4) && size >= 4) {
        buf[2] = buf[3] = 0;
        const u16 c = sum16(buf, v1 ? size : (size < 8 ? size : 8));
        buf[2] = (u8)(c >> 8);
        buf[3] = (u8)c;
    }
    const int pim = pim_on;
    if (opt(MRT_PIM, &pim, 4))
        abort();
    mr_table *mrt = ipmr_get_table(&init_net, RT_TABLE_DEFAULT);
    const bool want = decapsulates(buf, size, v1, pim_on);
    const u64 rx0 = reg->stats.rx_packets;

    skbuff *skb = alloc_skb(2048, GFP_KERNEL);
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    u8 *p = static_cast<u8 *>(skb_put(skb, (unsigned int)(20 + size)));
    iphdr *iph = reinterpret_cast<iphdr *>(p);
    *iph = {};
    iph->version_ihl = 0x45;
    iph->tot_len = cpu_to_be16((u16)(20 + size));
    iph->ttl = 64;
    iph->protocol = v1 ? IPPROTO_IGMP : 103;
    iph->saddr = cpu_to_be32(PEER);
    iph->daddr = cpu_to_be32(LOCAL);
    ip_send_check(iph);
    memcpy(p + 20, buf, size);
    __skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    skb->dev = fuzz_netdev::devs[0];
    skb->protocol = cpu_to_be16(ETH_P_IP);
    rcu_read_lock();
    const int ret = v1 ? igmp_receive(skb) : pim_v2_rcv(skb);
    rcu_read_unlock();
    if (ret != 0)
        abort();
    if (reg->stats.rx_packets - rx0 != (want ? 1u : 0u))
        abort();
    while (softnet.backlog.state)
        softnet.backlog.poll(&softnet.backlog, 64);
    irq_stat.__softirq_pending = 0;

    // The slots and the entry as they were set up.
    if (mrt->maxvif != 2 || mrt->mroute_reg_vif_num != 1 || mrt->vif_table[0].dev != fuzz_netdev::devs[0] ||
        mrt->vif_table[1].dev != reg)
        abort();
    ipmr_mfc_entry *c = ipmr_cache_find(mrt, INNER_SRC, GROUP);
    if (!c || c->_c.mfc_parent != 1 || c->_c.mfc_un.res.ttls[0] != 1 || c->_c.mfc_un.res.ttls[1] != 255)
        abort();
    // What a forwarded copy may have left: upcalls and held flows.
    skb_queue_purge(&ctl->sk_receive_queue);
    rtnl_lock();
    ipmr_table_flush(mrt, MRT_FLUSH_MFC);
    rtnl_unlock();
    rcu_barrier();
    add_entry();
    return 0;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_run_seeds_once(seeds, one_input);
    return one_input(data, size);
}
