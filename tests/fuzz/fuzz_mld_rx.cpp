// MLD queries and reports of any length into mld_query_rcv and
// mld_report_rcv on a host interface, with groups joined in exclude or
// include mode beforehand and the version forced or not; then the timers
// run, so the reports they cause are built. The receivers answer 0,
// -EINVAL or -ENODEV; every report sent fits the MTU and parses whole;
// the interface values stay in range; leaving every group restores the
// state before the run.
#include "fuzz_skb.h"
#include "../host/seam/seam.h"
#include "../host/seam/seam_random.h"
#include <net/ipv6_mcast.h>
#include <net/mld.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/netns_ipv6.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

net_device the_dev;
inet6_dev the_idev;
constexpr in6_addr GROUP = {{0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}};
constexpr in6_addr GROUP2 = {{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}};
constexpr in6_addr SOURCE = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
constexpr in6_addr PEER_LL = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    fuzz_skb_memory();
    strcpy(the_dev.name, "mld0");
    the_dev.mtu = 1500;
    the_dev.flags = IFF_UP | IFF_MULTICAST | IFF_BROADCAST;
    the_dev.ifindex = 2;
    the_idev.ifdev = &the_dev;
    INIT_LIST_HEAD(&the_idev.addresses);
    INIT_LIST_HEAD(&the_idev.temp_addresses);
    refcount_set(&the_idev.refs, 1);
    ipv6_devconf_defaults(&the_idev.settings);
    the_idev.settings.mldv1_unsolicited_report_interval = 1000;
    the_idev.settings.mldv2_unsolicited_report_interval = 100;
    ipv6_mc_init_idev(&the_idev);
    the_dev.ip6_ptr = &the_idev;
}

bool v2_report_sound(const u8 *p, size_t n)
{
    if (n < 56 || n > the_dev.mtu)
        return false;
    const size_t len = n - 48;
    const unsigned ngrec = (unsigned)(p[54] << 8 | p[55]);
    size_t off = 8;
    for (unsigned i = 0; i < ngrec; i++) {
        if (off + 20 > len)
            return false;
        const unsigned ns = (unsigned)(p[48 + off + 2] << 8 | p[48 + off + 3]);
        if (p[48 + off] < 1 || p[48 + off] > 6)
            return false;
        off += 20 + 16 * ns;
    }
    return off == len;
}

void check_groups()
{
    for (ipv6_mc_group *mc = the_idev.mcast_groups; mc; mc = mc->next) {
        if (mc->users < 1 || mc->idev != &the_idev || mc->filter_mode > 1)
            abort();
        for (ipv6_mc_source *s = mc->sources; s; s = s->next)
            if (!s->count[0] && !s->count[1])
                abort();
        if (!ipv6_mc_listening(&the_dev, &mc->group, nullptr))
            abort();
    }
    if (the_idev.mld_robustness < 1 || the_idev.mld_robustness > 7 || !the_idev.mld_max_delay)
        abort();
}

int one_input(const uint8_t *data, size_t size)
{
    start();
    if (size < 1 || size > 1400)
        return 0;
    // Bit 0: GROUP joined in exclude mode; bit 1: GROUP2 in include mode
    // with SOURCE; bits 2-3: forced version 0, 1, 2 or 0; bit 4: a report
    // rather than a query; bit 5: received as link multicast; bit 6: hop
    // limit 2; bit 7: no Router Alert.
    const u8 knobs = data[0];
    data++;
    size--;
    rtnl_lock();
    if (knobs & 1)
        (void)ipv6_dev_mc_inc(&the_dev, &GROUP);
    if (knobs & 2) {
        (void)ipv6_dev_mc_inc(&the_dev, &GROUP2);
        (void)mld_src_add(&the_idev, &GROUP2, MLD_MODE_INCLUDE, 1, &SOURCE, 0);
        (void)mld_src_del(&the_idev, &GROUP2, MLD_MODE_EXCLUDE, 0, nullptr, 0);
    }
    const int forced = (knobs >> 2) & 3;
    the_idev.settings.force_mld_version = forced == 3 ? 0 : forced;
    rtnl_unlock();

    skbuff *skb = alloc_skb((unsigned int)(64 + 48 + size), GFP_KERNEL);
    if (!skb)
        abort();
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    auto *h = static_cast<ipv6hdr *>(skb_put_zero(skb, 40));
    h->version_tclass = 0x60;
    h->payload_len = cpu_to_be16((u16)(8 + size));
    h->nexthdr = 0;
    h->hop_limit = (knobs & 0x40) ? 2 : 1;
    h->saddr = PEER_LL;
    h->daddr.s6_addr[0] = 0xff;
    h->daddr.s6_addr[1] = 2;
    h->daddr.s6_addr[15] = 1;
    memcpy(skb_put(skb, 8), MLD_HOPOPT, 8);
    skb_set_transport_header(skb, 48);
    if (size)
        memcpy(skb_put(skb, (unsigned int)size), data, size);
    // As ICMPv6 receive leaves it: past the 8-byte ICMPv6 header when there is one.
    __skb_pull(skb, size >= 8 ? 56 : 48);
    skb->dev = &the_dev;
    skb->pkttype = (knobs & 0x20) ? PACKET_MULTICAST : PACKET_HOST;
    IP6CB(skb)->flags = (knobs & 0x80) ? IP6SKB_HOPBYHOP : IP6SKB_HOPBYHOP | IP6SKB_ROUTERALERT;
    IP6CB(skb)->ra = 0;
    rcu_read_lock();
    const int err = (knobs & 0x10) ? mld_report_rcv(skb) : mld_query_rcv(skb);
    rcu_read_unlock();
    kfree_skb(skb);
    if (err != 0 && err != -EINVAL && err != -ENODEV)
        abort();
    check_groups();
    // Every timer the message armed runs, and those they arm after it.
    for (int i = 0; i < 3; i++) {
        seam_jiffies_advance(40000);
        (void)seam_timers_fire_due();
    }
    check_groups();

    rtnl_lock();
    if (knobs & 2) {
        (void)mld_src_add(&the_idev, &GROUP2, MLD_MODE_EXCLUDE, 0, nullptr, 0);
        (void)mld_src_del(&the_idev, &GROUP2, MLD_MODE_INCLUDE, 1, &SOURCE, 0);
        (void)ipv6_dev_mc_dec(&the_dev, &GROUP2);
    }
    if (knobs & 1)
        (void)ipv6_dev_mc_dec(&the_dev, &GROUP);
    ipv6_mc_down_dev(&the_idev);
    mld_tomb_clear(&the_idev);
    the_idev.settings.force_mld_version = 0;
    ipv6_mc_up_dev(&the_idev);
    rtnl_unlock();
    seam_rcu_quiescent();
    if (the_idev.mcast_groups || the_idev.mcast_leaving || refcount_read(&the_idev.refs) != 1)
        abort();
    return 0;
}

} // namespace

void mld_xmit(inet6_dev *, skbuff *skb, u8 type)
{
    const u8 *p = skb->data;
    if (skb->len < 72 || p[6] != 0 || p[7] != 1 || memcmp(p + 40, MLD_HOPOPT, 8))
        abort();
    if (type == ICMPV6_MLD2_REPORT ? !v2_report_sound(p, skb->len) : skb->len != 72)
        abort();
    kfree_skb(skb);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return one_input(data, size); }
