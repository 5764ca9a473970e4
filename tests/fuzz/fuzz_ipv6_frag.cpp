// Fragment streams of any offsets, lengths, flags, ECN values, interfaces,
// scopes and unfragmentable parts, for up to four datagrams, through IPv6
// reassembly: every verdict is one of the listed ones, a reassembled
// datagram is exactly the bytes its fragments carried behind a header
// chain without the fragment header, the directory's memory stays bounded
// while fragments arrive, and once every waiting datagram is thrown away
// it is 0.
#include <cstdlib>
#include <vector>
#include "fuzz_fib.h"
#include "seam_workqueue.h"
#include <net/ipv6.h>
#include <net/ipv6_frag.h>
#include <net/netns_ipv6.h>
#include <net/net_namespace.h>
#include <morvu/rcupdate.h>

void seam_rcu_quiescent();

namespace {

u8 byte_at(int i) { return (u8)(i * 29 + 11); }

void set_addr(in6_addr *a, bool linklocal, u8 last)
{
    memset(a, 0, sizeof(*a));
    a->s6_addr[0] = linklocal ? 0xfe : 0x20;
    a->s6_addr[1] = linklocal ? 0x80 : 0x01;
    a->s6_addr[15] = last;
}

struct spec {
    u32 id;
    int offset, len;
    bool mf, linklocal, dstopts;
    u8 ecn;
    net_device *dev;
};

skbuff *fragment(const spec &f)
{
    const unsigned int before = f.dstopts ? 8 : 0;
    skbuff *skb = alloc_skb(64 + 40 + before + 8 + (unsigned int)f.len, GFP_KERNEL);
    if (!skb)
        abort();
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    auto *h = static_cast<ipv6hdr *>(skb_put_zero(skb, 40));
    h->version_tclass = 0x60;
    h->flow_lbl[0] = (u8)(f.ecn << 4);
    h->payload_len = cpu_to_be16((u16)(before + 8 + (unsigned int)f.len));
    h->nexthdr = before ? NEXTHDR_DEST : NEXTHDR_FRAGMENT;
    h->hop_limit = 64;
    set_addr(&h->saddr, f.linklocal, 9);
    set_addr(&h->daddr, f.linklocal, 1);
    if (before) {
        const u8 opts[8] = {NEXTHDR_FRAGMENT, 0, IPV6_TLV_PADN, 4, 0, 0, 0, 0};
        skb_put_data(skb, opts, 8);
    }
    auto *fh = static_cast<frag_hdr *>(skb_put_zero(skb, 8));
    fh->nexthdr = NEXTHDR_UDP;
    fh->frag_off = cpu_to_be16((u16)(f.offset | (f.mf ? IP6_MF : 0)));
    fh->identification = cpu_to_be32(f.id);
    u8 *d = static_cast<u8 *>(skb_put(skb, (unsigned int)f.len));
    for (int i = 0; i < f.len; i++)
        d[i] = byte_at(f.offset + i);
    skb_set_transport_header(skb, 40 + (int)before);
    __skb_pull(skb, 40 + before);
    memset(IP6CB(skb), 0, sizeof(ip6_skb_parm));
    IP6CB(skb)->nhoff = before ? 40 : 6;
    skb->dev = f.dev;
    IP6CB(skb)->iif = f.dev->ifindex;
    skb->pkttype = PACKET_HOST;
    skb->protocol = cpu_to_be16(0x86dd);
    return skb;
}

void check_datagram(skbuff *skb, bool atomic)
{
    std::vector<u8> b(skb->len);
    if (skb_copy_bits(skb, 0, b.data(), (int)skb->len))
        abort();
    const int netoff = skb_network_offset(skb);
    if (netoff < 0 && !atomic)
        abort();
    const u8 *nh = skb_network_header(skb);
    const ipv6hdr *h = ipv6_hdr(skb);
    const u16 nhoff = IP6CB(skb)->nhoff;
    if (!(IP6CB(skb)->flags & IP6SKB_FRAGMENTED))
        abort();
    if (atomic) {
        // The fragment header stays; the chain goes on behind it.
        if (nh[nhoff] != NEXTHDR_UDP || skb_transport_header(skb) != nh + nhoff + 8)
            abort();
        return;
    }
    if (netoff != 0 || be16_to_cpu(h->payload_len) + 40u != b.size())
        abort();
    if (nh[nhoff] != NEXTHDR_UDP)
        abort();
    const size_t start = (size_t)(skb_transport_header(skb) - nh);
    if (start != 40 && start != 48)
        abort();
    for (size_t i = start; i < b.size(); i++)
        if (b[i] != byte_at((int)(i - start)))
            abort();
}

u64 stat(int field) { return ipv6_net(&init_net)->ip_stats[field]; }

} // namespace

// Records of 4 bytes: id (2 bits), MF, link-local, device, destination
// options, ECN (2 bits); offset in eights (0..255, stretched past 128 to
// reach the 65535 limit); length in eights; a last byte whose bit 7 adds
// 1224, bit 6 adds its low 3 bits (odd sizes) and bit 5 makes a tiny
// fragment of the length byte's low 4 bits.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_fib::start();
    static bool started;
    if (!started) {
        started = true;
        if (register_pernet_subsys(&ipv6_net_ops) || ip6_frag_subsys_init())
            abort();
    }
    fqdir *dir = ip6_frag_dir(&init_net);
    // A small limit lets old datagrams be thrown out.
    dir->high_thresh = 256 * 1024;
    dir->low_thresh = 192 * 1024;
    long worst = 0;
    int frags = 0;
    for (size_t i = 0; i + 3 < size && i < 4 * 64; i += 4) {
        spec f;
        f.id = 1 + (data[i] & 3);
        f.mf = data[i] & 4;
        f.linklocal = data[i] & 8;
        f.dev = fuzz_netdev::devs[(data[i] >> 4) & 1];
        f.dstopts = data[i] & 0x20;
        f.ecn = (u8)(data[i] >> 6);
        const int off8 = data[i + 1] < 128 ? data[i + 1] : (data[i + 1] - 128) * 62 + 128;
        f.offset = off8 * 8;
        f.len = (data[i + 2] & ~7) + (data[i + 3] & 0x80 ? 1224 : 0) + (data[i + 3] & 0x40 ? (data[i + 3] & 7) : 0);
        if (data[i + 3] & 0x20)
            f.len = data[i + 2] & 15;
        const u64 fails = stat(IPSTATS_MIB_REASMFAILS), oks = stat(IPSTATS_MIB_REASMOKS);
        skbuff *skb = fragment(f);
        worst = (long)skb->charged_size > worst ? (long)skb->charged_size : worst;
        frags++;
        const bool atomic = f.offset == 0 && !f.mf;
        const int r = ip6_reasm_rcv(skb);
        switch (r) {
        case 1:
            if (stat(IPSTATS_MIB_REASMOKS) != oks + 1)
                abort();
            check_datagram(skb, atomic);
            kfree_skb(skb);
            break;
        case -EINPROGRESS:
            if (atomic || stat(IPSTATS_MIB_REASMFAILS) > fails + 1)
                abort();
            break;
        case -EINVAL:
        case -ENOMEM:
        case -ENOENT:
        case -1:
            // A duplicate is dropped uncounted; a parameter problem counts
            // a header error instead; everything else counts.
            if (stat(IPSTATS_MIB_REASMFAILS) - fails > 2)
                abort();
            break;
        default:
            abort();
        }
        // What is charged stays within the limit plus what already
        // waiting datagrams may still take.
        if (frag_mem_limit(dir) > dir->high_thresh + frags * (worst + (long)sizeof(ip6_reasm_queue)))
            abort();
    }
    // Every datagram still waiting is thrown away.
    for (u32 id = 1; id <= 4; id++) {
        for (int ll = 0; ll < 2; ll++) {
            for (int d = 0; d < (ll ? 2 : 1); d++) {
                ipv6_frag_key key{};
                in6_addr a;
                set_addr(&a, ll, 9);
                memcpy(key.saddr, a.s6_addr, 16);
                set_addr(&a, ll, 1);
                memcpy(key.daddr, a.s6_addr, 16);
                key.id = cpu_to_be32(id);
                key.iif = ll ? (u32)fuzz_netdev::devs[d]->ifindex : 0;
                inet_frag_queue *q = inet_frag_find(dir, &key);
                if (!q)
                    continue; // over the limit: nothing was waiting under this key
                spin_lock(&q->lock);
                inet_frag_kill(q);
                spin_unlock(&q->lock);
                inet_frag_put(q);
            }
        }
    }
    while (seam_workqueue_run())
        ;
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
    if (frag_mem_limit(dir))
        abort();
    return 0;
}
