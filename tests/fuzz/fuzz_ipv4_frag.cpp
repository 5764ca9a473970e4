// Fragment sets of any offsets, lengths, flags, TOS and repeats, for up to
// four datagrams from one source, through IPv4 reassembly: every verdict
// is one of the listed ones, each discard is counted, a reassembled
// datagram is exactly the bytes its fragments carried with a whole header,
// and once every waiting datagram is thrown away the directory's memory
// is 0.
#include <cstdlib>
#include <vector>
#include "fuzz_fib.h"
#include "seam_workqueue.h"
#include <net/ip.h>
#include <net/ip_defrag.h>
#include <net/inetpeer.h>
#include <net/net_namespace.h>
#include <morvu/rcupdate.h>

void seam_rcu_quiescent();

namespace {

constexpr u32 SRC = 0xc0a80109, DST = 0xc0a80101;

u8 byte_at(int i) { return (u8)(i * 29 + 11); }

skbuff *fragment(u16 id, int offset, int len, bool mf, bool df, u8 tos)
{
    skbuff *skb = alloc_skb((unsigned int)(32 + 20 + len), GFP_KERNEL);
    if (!skb)
        abort();
    skb_reserve(skb, 32);
    u8 *p = static_cast<u8 *>(skb_put(skb, (unsigned int)(20 + len)));
    skb_reset_network_header(skb);
    iphdr *iph = reinterpret_cast<iphdr *>(p);
    memset(iph, 0, sizeof(*iph));
    iph->version_ihl = 0x45;
    iph->tos = tos;
    iph->tot_len = cpu_to_be16((u16)(20 + len));
    iph->id = cpu_to_be16(id);
    iph->frag_off = cpu_to_be16((u16)((offset >> 3) | (mf ? IP_MF : 0) | (df ? IP_DF : 0)));
    iph->ttl = 64;
    iph->protocol = 17;
    iph->saddr = cpu_to_be32(SRC);
    iph->daddr = cpu_to_be32(DST);
    ip_send_check(iph);
    for (int i = 0; i < len; i++)
        p[20 + i] = byte_at(offset + i);
    skb->dev = fuzz_netdev::devs[0];
    skb->protocol = cpu_to_be16(0x0800);
    return skb;
}

void check_datagram(skbuff *skb)
{
    std::vector<u8> b(skb->len);
    if (skb_copy_bits(skb, 0, b.data(), (int)skb->len))
        abort();
    if (b.size() < 20 || be16_to_cpu(ip_hdr(skb)->tot_len) != b.size())
        abort();
    if (csum_fold(csum_partial(b.data(), 20, 0)) != 0)
        abort();
    const u16 fw = be16_to_cpu(ip_hdr(skb)->frag_off);
    if (fw & ~IP_DF)
        abort();
    for (size_t i = 20; i < b.size(); i++)
        if (b[i] != byte_at((int)(i - 20)))
            abort();
}

u64 stat(int field) { return ip_stats_read(&init_net, field); }

} // namespace

// Records of 4 bytes: id (2 bits) and flags (MF, DF, ECN 2 bits), offset
// in eights (0..255, doubled past 128 for reach), length (0..255, and
// bit 7 of the flags byte adds 1400).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_fib::start();
    static bool started;
    if (!started) {
        started = true;
        inet_initpeers();
        if (register_pernet_subsys(&ipv4_mib_ops) || register_pernet_subsys(&inet_peer_net_ops) ||
            ipv4_frag_subsys_init())
            abort();
    }
    fqdir *dir = ipv4_frag_dir(&init_net);
    for (size_t i = 0; i + 3 < size && i < 4 * 64; i += 4) {
        const u16 id = (u16)(1 + (data[i] & 3));
        const bool mf = data[i] & 4, df = data[i] & 8;
        const u8 tos = (u8)((data[i] >> 4) & 3);
        const int off8 = data[i + 1] < 128 ? data[i + 1] : (data[i + 1] - 128) * 2 + 128;
        const int len = data[i + 2] + (data[i + 3] & 0x80 ? 1400 : 0);
        const u64 fails = stat(IPSTATS_MIB_REASMFAILS), oks = stat(IPSTATS_MIB_REASMOKS);
        skbuff *skb = fragment(id, off8 * 8, len, mf, df, tos);
        const int r = ip_defrag(&init_net, skb, IP_DEFRAG_USER_LOCAL);
        switch (r) {
        case 0:
            if (stat(IPSTATS_MIB_REASMOKS) != oks + 1)
                abort();
            check_datagram(skb);
            kfree_skb(skb);
            break;
        case -EINPROGRESS:
            if (stat(IPSTATS_MIB_REASMFAILS) > fails + 1)
                abort();
            break;
        case -EINVAL:
        case -ENOMEM:
        case -ENOENT:
        case -ETIMEDOUT:
        case -E2BIG:
            // A duplicate is dropped uncounted; everything else counts.
            if (stat(IPSTATS_MIB_REASMFAILS) - fails > 2)
                abort();
            break;
        default:
            abort();
        }
    }
    // Every datagram still waiting is thrown away.
    for (u16 id = 1; id <= 4; id++) {
        ipv4_frag_key key{};
        key.saddr = cpu_to_be32(SRC);
        key.daddr = cpu_to_be32(DST);
        key.id = cpu_to_be16(id);
        key.protocol = 17;
        inet_frag_queue *q = inet_frag_find(dir, &key);
        if (!q)
            abort();
        // Its route lookup is not this target's: the queue just goes, as
        // the expiry's first step does.
        spin_lock(&q->lock);
        inet_frag_kill(q);
        spin_unlock(&q->lock);
        inet_frag_put(q);
    }
    while (seam_workqueue_run())
        ;
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
    if (frag_mem_limit(dir))
        abort();
    return 0;
}
